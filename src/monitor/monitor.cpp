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
#include "core/error.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "json/oerror.h"
#include "monitor/line-editor.h"
#include "monitor/monitor-machine.h"

// Connects a monitor to a character device and carries its input to the command runner.
// monitor_create picks one of two handler sets by flag; the human set feeds bytes to the line
// editor, which calls monitor_line_entered with each finished line, or takes whole commands when
// there is no editor. Device events drive the banner, the prompt and the hold on input while the
// multiplexer shows something else. Password prompts borrow the same line editor and hand it back
// afterwards. current_monitor names the monitor being served and is shared by these paths.
Monitor *monitor_list;

namespace {

constexpr const char MONITOR_PROMPT[] = "(orva) ";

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
    // An empty list means this is the first monitor, so the sendkey timer is created once however
    // many monitors follow. The test has to come before the new monitor is linked in below.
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
    // The first monitor becomes current even without MONITOR_FLAG_DEFAULT; a later one takes over
    // only with the flag.
    if (!current_monitor || (flags & MONITOR_FLAG_DEFAULT))
        current_monitor = mon;
    return mon;
}

int monitor_input_ready(void *opaque)
{
    // Any outstanding hold makes this 0, whether it came from a running command or from the
    // multiplexer.
    return static_cast<Monitor *>(opaque)->suspend_count == 0 ? 1 : 0;
}

void monitor_human_input(void *opaque, const uint8_t *buf, int size)
{
    auto *mon = static_cast<Monitor *>(opaque);
    // The previous monitor is put back on return, so input handled while another monitor is
    // current does not change which one that is.
    Monitor *previous = current_monitor;
    current_monitor = mon;
    if (mon->line_editor) {
        // Without a line editor the buffer must hold one whole command with its terminating zero
        // byte. Testing size first keeps an empty buffer from being read at index -1.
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
    // Input stays held while the command runs, so what is typed meanwhile is not taken as a
    // further line in the middle of it.
    monitor_input_hold(mon);
    monitor_run_command_line(mon, line);
    monitor_input_release(mon);
}

void monitor_human_event(void *opaque, int event)
{
    auto *mon = static_cast<Monitor *>(opaque);
    switch (event) {
    case CHR_EVENT_OPENED:
        monitor_print_banner(mon);
        // A monitor that is switched away prints its banner but no prompt.
        if (!mon->muxed_away && mon->line_editor)
            line_editor_show_prompt(mon->line_editor);
        mon->banner_shown = 1;
        break;
    case CHR_EVENT_MUX_OUT:
        // Before the banner has been shown there is no output to finish, so only the count is
        // raised, and the matching branch of CHR_EVENT_MUX_IN sets it back to 0.
        if (mon->banner_shown) {
            // The newline ends the prompt line the operator was on; with input already held, no
            // prompt is waiting there.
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
    // The choice is remembered per monitor. If none was made, the list is searched for the CPU
    // numbered 0, which need not be its head, and the result is stored; a null result is stored
    // too, so the next call searches again.
    if (current_monitor && current_monitor->cpu)
        return current_monitor->cpu;
    X86CPUState *cpu = first_cpu;
    while (cpu && cpu->cpu_number != 0)
        cpu = cpu->cpu_next;
    if (current_monitor)
        current_monitor->cpu = cpu;
    return cpu;
}

// ---- the monitor as error target ----

static void monitor_error_vprint(void *opaque, const char *fmt, va_list ap)
{
    monitor_vprintf(static_cast<Monitor *>(opaque), fmt, ap);
}

// The first error of a command is the one reported; a later one does not replace it.
static ErrorOffer monitor_error_offer(void *opaque, OObject *error)
{
    auto *mon = static_cast<Monitor *>(opaque);
    if (mon->pending_error)
        return ERROR_OFFER_DROPPED;
    mon->pending_error = oobject_as_oerror(error);
    return ERROR_OFFER_KEPT;
}

static const ErrorTargetOps monitor_error_target = {monitor_error_vprint, monitor_error_offer};

void error_sink_push_monitor(Monitor *mon) { error_sink_push(&monitor_error_target, mon); }

// ---- password prompts ----

int monitor_read_password(Monitor *mon, MonitorLineCallback callback, void *opaque)
{
    if (mon->control) {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_MISSING_PARAMETER, "password");
        return -EINVAL;
    }
    // The 1 in place of the usual 0 marks this as a password line. The editor keeps this prompt
    // and callback until line_editor_start is called again, so the callback has to restore the
    // normal ones.
    if (mon->line_editor) {
        line_editor_start(mon->line_editor, "Password: ", 1, callback, opaque);
        return 0;
    }
    monitor_printf(mon, "terminal does not support password prompting\n");
    return -ENOTTY;
}

// Runs once for the line typed at the password prompt. A wrong key is reported and passed on as
// status -1 without asking again.
static void monitor_block_password_entered(Monitor *mon, const char *password, void *opaque)
{
    auto *bs = static_cast<BlockDeviceState *>(opaque);
    int status = 0;
    if (bdrv_set_key(bs, password) != 0) {
        monitor_printf(mon, "invalid password\n");
        status = -1;
    }
    // Completion and argument were stored in the monitor by monitor_read_bdrv_key_start, which
    // leaves room for one pending key prompt per monitor.
    if (mon->password_done)
        mon->password_done(mon->password_arg, status);
    line_editor_start(mon->line_editor, MONITOR_PROMPT, 0, monitor_line_entered, nullptr);
    line_editor_show_prompt(mon->line_editor);
}

int monitor_read_bdrv_key_start(Monitor *mon, BlockDeviceState *bs, MonitorPasswordDone completion,
                                void *opaque)
{
    // With no key needed, the completion runs before this function returns.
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
    // A return of 0 here means only that the prompt has started; the completion follows once the
    // line is entered. If prompting is impossible, as with -ENOTTY when there is no line editor,
    // the completion gets that error at once.
    int err = monitor_read_password(mon, monitor_block_password_entered, bs);
    if (err && completion)
        completion(opaque, err);
    return err;
}

// The floors below the monitor reach its key prompt through monitor_hooks (monitor-io.h).
static void monitor_show_prompt(Monitor *mon) { line_editor_show_prompt(mon->line_editor); }

static const MonitorHooks monitor_proper_hooks = {monitor_read_bdrv_key_start, monitor_show_prompt};

// Being a constructor, this runs before main, so the hooks are in place without any start-up code
// calling it.
__attribute__((constructor)) static void monitor_hooks_install() { monitor_hooks = &monitor_proper_hooks; }

// A character device opened with "mux=on" carries a human monitor (chardev/chardev.h).
static void monitor_mux_attach(CharDevice *chr) { monitor_create(chr, MONITOR_FLAG_LINE_EDITOR); }

static const ChardevMonitorHooks monitor_chardev_hooks = {monitor_mux_attach};

__attribute__((constructor)) static void monitor_chardev_hooks_install()
{
    chardev_monitor_hooks = &monitor_chardev_hooks;
}
