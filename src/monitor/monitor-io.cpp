// What a monitor offers the floors below it: the current monitor, holding its input, the
// descriptors passed to it (getfd, closefd) and the hook to the monitor proper.
#include "monitor/monitor-io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "json/odict.h"
#include "json/oerror.h"

// Counts the holds on a monitor's input and keeps a list of named descriptors handed to it. Holds
// nest, and the last release calls through monitor_hooks, so the hooks must be installed before a
// monitor with a line editor is released. do_getfd files a duplicate descriptor under a name; the
// entry leaves the list through do_closefd, which closes the descriptor, or
// monitor_take_passed_fd, which gives it away.
Monitor *current_monitor;
const MonitorHooks *monitor_hooks;

int monitor_input_hold(Monitor *mon)
{
    if (!mon->line_editor)
        return -ENOTTY;
    mon->suspend_count++;
    return 0;
}

void monitor_input_release(Monitor *mon)
{
    if (!mon->line_editor)
        return;
    if (--mon->suspend_count == 0)
        monitor_hooks->show_prompt(mon);
}

// ---- passed descriptors ----

static PassedDescriptor **passed_fd_find(Monitor *mon, const char *name)
{
    // Returns the link that points at the match, or the final null link, so callers can unlink an
    // entry without a special case for the head.
    PassedDescriptor **link = &mon->passed_fds;
    while (*link && strcmp((*link)->name, name) != 0)
        link = &(*link)->next;
    return link;
}

void do_getfd(Monitor *mon, const ODict *args, OObject **)
{
    const char *name = odict_get_string(args, "fdname");
    int fd = chardev_get_msgfd(mon->chardev);
    if (fd == -1) {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_FD_NOT_SUPPLIED);
        return;
    }
    if (name[0] >= '0' && name[0] <= '9') {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_INVALID_PARAMETER, "fdname");
        return;
    }
    // The list holds its own duplicate, so closing that later leaves the device's descriptor open.
    fd = dup(fd);
    if (fd == -1) {
        if (errno == EMFILE)
            orva_error_internal(__FILE__, __LINE__, __func__, OERR_TOO_MANY_FILES);
        else
            orva_error_internal(__FILE__, __LINE__, __func__, OERR_UNDEFINED_ERROR);
        return;
    }
    PassedDescriptor **link = passed_fd_find(mon, name);
    // A name already listed has its old descriptor closed and replaced, which keeps names unique.
    if (*link) {
        close((*link)->fd);
        (*link)->fd = fd;
        return;
    }
    auto *entry = static_cast<PassedDescriptor *>(mem_alloc_zeroed(sizeof(PassedDescriptor)));
    entry->name = str_dup(name);
    entry->fd = fd;
    entry->next = mon->passed_fds;
    mon->passed_fds = entry;
}

void do_closefd(Monitor *mon, const ODict *args, OObject **)
{
    const char *name = odict_get_string(args, "fdname");
    PassedDescriptor **link = passed_fd_find(mon, name);
    if (!*link) {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_FD_NOT_FOUND, name);
        return;
    }
    PassedDescriptor *entry = *link;
    *link = entry->next;
    close(entry->fd);
    mem_free(entry->name);
    mem_free(entry);
}

int monitor_take_passed_fd(Monitor *mon, const char *name)
{
    PassedDescriptor **link = passed_fd_find(mon, name);
    if (!*link)
        return -1;
    PassedDescriptor *entry = *link;
    // Saved before the entry is freed, and left open for the caller.
    int fd = entry->fd;
    *link = entry->next;
    mem_free(entry->name);
    mem_free(entry);
    return fd;
}
