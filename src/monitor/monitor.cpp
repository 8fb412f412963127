// Monitor core: creation on a character device, input and its suspension, the device's events
// (opened, multiplexer focus), the error-sink stack, passed descriptors and password prompts.
#include "monitor/monitor.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "block/block.h"
#include "chardev/chardev.h"
#include "core/cutils.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "json/oerror.h"
#include "monitor/line-editor.h"
#include "monitor/monitor-machine.h"

Monitor *monitor_list;
Monitor *current_monitor;

namespace {

constexpr const char MONITOR_PROMPT[] = "(orva) ";

// One entry of the error-sink stack: a stdio stream or a monitor.
struct ErrorTarget {
    enum Kind { STREAM = 0, MONITOR = 1 } kind;
    FILE *stream;
    Monitor *mon;
    ErrorTarget *next;
};

ErrorTarget *error_sinks;

void error_sink_push(ErrorTarget::Kind kind, FILE *stream, Monitor *mon)
{
    auto *t = static_cast<ErrorTarget *>(mem_alloc_zeroed(sizeof(ErrorTarget)));
    t->kind = kind;
    t->stream = stream;
    t->mon = mon;
    t->next = error_sinks;
    error_sinks = t;
}

void monitor_print_banner(Monitor *mon)
{
    monitor_printf(mon, "ORVA %s monitor - type 'help' for more information\n", ORVA_VERSION);
}

} // namespace

Monitor *monitor_create(CharDevice *chr, int flags)
{
    auto *mon = static_cast<Monitor *>(mem_alloc_zeroed(sizeof(Monitor)));
    mon->chardev = chr;
    mon->flags = flags;
    if (!monitor_list)
        monitor_sendkey_timer_create();
    if (flags & MONITOR_FLAG_CONTROL) {
        mon->control = mem_new_zeroed<MonitorControlState>();
        chardev_set_handlers(chr, monitor_control_input_ready, monitor_control_input, monitor_control_event, mon);
    } else {
        if (flags & MONITOR_FLAG_LINE_EDITOR) {
            mon->line_editor = line_editor_create(mon, monitor_complete_line);
            line_editor_start(mon->line_editor, MONITOR_PROMPT, 0, monitor_line_entered, nullptr);
        }
        chardev_set_handlers(chr, monitor_input_ready, monitor_human_input, monitor_human_event, mon);
    }
    mon->next = monitor_list;
    monitor_list = mon;
    if (!current_monitor || (flags & MONITOR_FLAG_DEFAULT))
        current_monitor = mon;
    return mon;
}

int monitor_input_ready(void *opaque)
{
    return static_cast<Monitor *>(opaque)->suspend_count == 0 ? 1 : 0;
}

void monitor_human_input(void *opaque, const uint8_t *buf, int size)
{
    auto *mon = static_cast<Monitor *>(opaque);
    Monitor *previous = current_monitor;
    current_monitor = mon;
    if (mon->line_editor) {
        for (int i = 0; i < size; i++)
            line_editor_feed_byte(mon->line_editor, buf[i]);
    } else if (size == 0 || buf[size - 1] != 0) {
        monitor_printf(mon, "corrupted command\n");
    } else {
        monitor_run_command_line(mon, reinterpret_cast<const char *>(buf));
    }
    current_monitor = previous;
}

void monitor_line_entered(Monitor *mon, const char *line, void *)
{
    monitor_input_hold(mon);
    monitor_run_command_line(mon, line);
    monitor_input_release(mon);
}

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
        line_editor_show_prompt(mon->line_editor);
}

void monitor_human_event(void *opaque, int event)
{
    auto *mon = static_cast<Monitor *>(opaque);
    switch (event) {
    case CHR_EVENT_OPENED:
        monitor_print_banner(mon);
        if (!mon->muxed_away && mon->line_editor)
            line_editor_show_prompt(mon->line_editor);
        mon->banner_shown = 1;
        break;
    case CHR_EVENT_MUX_OUT:
        if (mon->banner_shown) {
            if (mon->suspend_count == 0)
                monitor_printf(mon, "\n");
            monitor_flush_output(mon);
            monitor_input_hold(mon);
        } else {
            mon->suspend_count++;
        }
        mon->muxed_away = 1;
        break;
    case CHR_EVENT_MUX_IN:
        mon->muxed_away = 0;
        if (mon->banner_shown) {
            if (mon->line_editor)
                line_editor_clear(mon->line_editor);
            // What was held goes out before the prompt, so a full buffer cannot swallow it.
            monitor_flush_output(mon);
            monitor_input_release(mon);
            monitor_flush_output(mon);
        } else {
            mon->suspend_count = 0;
        }
        break;
    default:
        break;
    }
}

X86CPUState *monitor_selected_cpu()
{
    if (current_monitor && current_monitor->cpu)
        return current_monitor->cpu;
    X86CPUState *cpu = first_cpu;
    while (cpu && cpu->cpu_number != 0)
        cpu = cpu->cpu_next;
    if (current_monitor)
        current_monitor->cpu = cpu;
    return cpu;
}

// ---- error sinks ----

void error_sink_push_stderr(FILE *stream) { error_sink_push(ErrorTarget::STREAM, stream, nullptr); }

void error_sink_push_monitor(Monitor *mon) { error_sink_push(ErrorTarget::MONITOR, nullptr, mon); }

void orva_errors_to_previous()
{
    ORVA_ASSERT(error_sinks);
    ErrorTarget *t = error_sinks;
    error_sinks = t->next;
    mem_free(t);
}

// Start-up pushes standard error first; code that runs before it (or in a unit test that
// pushed nothing) still gets its message on standard error rather than losing it.
void orva_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (error_sinks && error_sinks->kind == ErrorTarget::MONITOR)
        monitor_vprintf(error_sinks->mon, fmt, ap);
    else
        vfprintf(error_sinks ? error_sinks->stream : stderr, fmt, ap);
    va_end(ap);
}

void orva_error_internal(const char *file, int linenr, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    OError *err = oerror_create_from_format(file, linenr, func, fmt, &ap);
    va_end(ap);
    if (error_sinks && error_sinks->kind == ErrorTarget::MONITOR) {
        Monitor *mon = error_sinks->mon;
        // The first error of a command is the one reported; a later one does not replace it.
        if (!mon->pending_error) {
            mon->pending_error = err;
            return;
        }
    } else {
        oerror_print(err);
    }
    oobject_decref(&err->base);
}

// ---- passed descriptors ----

static PassedDescriptor **passed_fd_find(Monitor *mon, const char *name)
{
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
    fd = dup(fd);
    if (fd == -1) {
        if (errno == EMFILE)
            orva_error_internal(__FILE__, __LINE__, __func__, OERR_TOO_MANY_FILES);
        else
            orva_error_internal(__FILE__, __LINE__, __func__, OERR_UNDEFINED_ERROR);
        return;
    }
    PassedDescriptor **link = passed_fd_find(mon, name);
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
    int fd = entry->fd;
    *link = entry->next;
    mem_free(entry->name);
    mem_free(entry);
    return fd;
}

// ---- password prompts ----

int monitor_read_password(Monitor *mon, MonitorLineCallback callback, void *opaque)
{
    if (mon->control) {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_MISSING_PARAMETER, "password");
        return -EINVAL;
    }
    if (mon->line_editor) {
        line_editor_start(mon->line_editor, "Password: ", 1, callback, opaque);
        return 0;
    }
    monitor_printf(mon, "terminal does not support password prompting\n");
    return -ENOTTY;
}

static void monitor_block_password_entered(Monitor *mon, const char *password, void *opaque)
{
    auto *bs = static_cast<BlockDeviceState *>(opaque);
    int status = 0;
    if (bdrv_set_key(bs, password) != 0) {
        monitor_printf(mon, "invalid password\n");
        status = -1;
    }
    if (mon->password_done)
        mon->password_done(mon->password_arg, status);
    line_editor_start(mon->line_editor, MONITOR_PROMPT, 0, monitor_line_entered, nullptr);
    line_editor_show_prompt(mon->line_editor);
}

int monitor_read_bdrv_key_start(Monitor *mon, BlockDeviceState *bs, MonitorPasswordDone completion, void *opaque)
{
    if (!bdrv_key_required(bs)) {
        if (completion)
            completion(opaque, 0);
        return 0;
    }
    if (mon->control) {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_DEVICE_ENCRYPTED, bdrv_get_device_name(bs));
        return -1;
    }
    monitor_printf(mon, "%s (%s) is encrypted.\n", bdrv_get_device_name(bs), bdrv_encrypted_name(bs));
    mon->password_done = completion;
    mon->password_arg = opaque;
    int err = monitor_read_password(mon, monitor_block_password_entered, bs);
    if (err && completion)
        completion(opaque, err);
    return err;
}
