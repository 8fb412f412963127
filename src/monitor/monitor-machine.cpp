// Machine control, device and status commands: running and stopping the machine, reset and
// power-down, key, mouse, NMI and machine-check injection, media and drive keys, logging and
// single-stepping, access lists, audio capture, and the simple info items.
#include "monitor/monitor-machine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "block/block.h"
#include "block/drive.h"
#include "core/boot-order.h"
#include "core/cutils.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-common.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "hw/pc/watchdog.h"
#include "json/json-parser.h"
#include "json/obool.h"
#include "json/odict.h"
#include "json/oerror.h"
#include "json/oint.h"
#include "json/olist.h"
#include "json/ostring.h"
#include "monitor/line-editor.h"
#include "monitor/monitor.h"
#include "state/snapshot.h"
#include "ui/acl.h"
#include "ui/console.h"
#include "ui/input.h"
#include "ui/vnc.h"

// Carries out the monitor commands that change or report the state of the machine and its devices.
// Handlers take their arguments from an ODict and report failures either as text on the monitor or
// as an error object through MONITOR_ERROR. Several info items come in pairs: one function builds
// a JSON object, and its _print partner turns that object into text, so the keys and value types
// of both must agree. Some work outlives its command: key prompts and password entry finish in
// callbacks, and do_sendkey leaves keys down for a timer to release. Captures, pending keys and
// mouse buttons are kept in file-level variables shared by all monitors.
#define MONITOR_ERROR(...) orva_error_internal(__FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {
CaptureState *capture_list;   // newest first
}

void do_wav_capture(Monitor *mon, const ODict *args)
{
    auto *s = mem_new_zeroed<CaptureState>();
    // A nonzero result means the capture did not start, and the record is freed here. On success
    // capture_list owns it until do_stop_capture. Omitted arguments give 44100 Hz, 16 bits and 2
    // channels.
    if (wav_capture_start(s, odict_get_string(args, "path"), (int)odict_get_int64_default(args, "freq", 44100),
                          (int)odict_get_int64_default(args, "bits", 16),
                          (int)odict_get_int64_default(args, "nchannels", 2))) {
        monitor_printf(mon, "Faied to add wave capture\n");
        mem_free(s);
        return;
    }
    s->next = capture_list;
    capture_list = s;
}

// The number is the position that do_info_capture prints. New captures go to the head, so
// positions shift: after another start, capture 0 becomes 1. A number past the end stops nothing.
void do_stop_capture(Monitor *, const ODict *args)
{
    int64_t n = odict_get_int64(args, "n");
    CaptureState **link = &capture_list;
    for (int64_t i = 0; *link && i < n; i++)
        link = &(*link)->next;
    if (CaptureState *s = *link) {
        // The capture is shut down first, while its record is still intact; the record is freed
        // only after its next pointer has been read to close the gap in the list.
        s->destroy(s->opaque);
        *link = s->next;
        mem_free(s);
    }
}

void do_info_capture(Monitor *mon)
{
    int i = 0;
    for (CaptureState *s = capture_list; s; s = s->next, i++) {
        monitor_printf(mon, "[%d]: ", i);
        s->info(s->opaque);
    }
}

void do_info_history(Monitor *mon)
{
    if (!mon->line_editor)
        return;
    // The history has no count to ask for, so the loop runs until the editor returns null for an
    // index.
    for (unsigned i = 0;; i++) {
        const char *entry = line_editor_history_entry(mon->line_editor, i);
        if (!entry)
            break;
        monitor_printf(mon, "%d: '%s'\n", i, entry);
    }
}


// ---- machine control ----

void do_quit(Monitor *, const ODict *, OObject **) { exit(0); }

void do_stop(Monitor *, const ODict *, OObject **) { vm_stop(EXIT_REQUESTED); }

namespace {

// Carried through the walk over the block devices. A nonzero err records that a key is missing and
// has already been asked for.
struct ContContext {
    Monitor *mon;
    int err;
};

void monitor_cont_key_done(void *opaque, int status);

void encrypted_bdrv_iterator(void *opaque, BlockDeviceState *bs)
{
    auto *ctx = static_cast<ContContext *>(opaque);
    // The callback has no way to end the walk, so err makes the later devices do nothing. Only the
    // first drive without its key is asked for, which keeps prompts from piling up on one monitor.
    if (ctx->err == 0 && bdrv_key_required(bs)) {
        ctx->err = -EBUSY;
        monitor_read_bdrv_key_start(ctx->mon, bs, monitor_cont_key_done, ctx->mon);
    }
}

// Asks for the first missing key; the machine starts once none is missing.
void monitor_cont_run(Monitor *mon)
{
    ContContext ctx{mon, 0};
    bdrv_foreach_device(encrypted_bdrv_iterator, &ctx);
    if (ctx.err == 0)
        vm_start();
}

// Runs the whole check again after each accepted key. With two encrypted drives, cont asks for the
// first key, this call asks for the second, and the next call finds none missing and starts the
// machine. A nonzero status ends the sequence without starting it.
void monitor_cont_key_done(void *opaque, int status)
{
    if (status == 0)
        monitor_cont_run(static_cast<Monitor *>(opaque));
}

} // namespace

void do_cont(Monitor *mon, const ODict *, OObject **) { monitor_cont_run(mon); }

void do_system_reset(Monitor *, const ODict *, OObject **) { request_reset(); }

void do_system_powerdown(Monitor *, const ODict *, OObject **) { request_powerdown(); }

void do_loadvm(Monitor *mon, const ODict *args)
{
    // Must be read before vm_stop, which changes the run state. The machine resumes only if it was
    // running and the snapshot loaded; after a failed load it stays stopped.
    int saved_running = vm_running;
    vm_stop(0);
    if (loadvm_snapshot(mon, odict_get_string(args, "name")) >= 0 && saved_running)
        vm_start();
}

void do_singlestep(Monitor *mon, const ODict *args)
{
    const char *option = odict_try_get_string(args, "option");
    // Without an option the command switches single-stepping on.
    if (!option || !strcmp(option, "on"))
        settings.singlestep = 1;
    else if (!strcmp(option, "off"))
        settings.singlestep = 0;
    else
        monitor_printf(mon, "unexpected option %s\n", option);
}

namespace {

// Compares against cpu_number rather than the position in the list, and returns null for an
// unknown index, which callers must check.
X86CPUState *cpu_by_index(int64_t index)
{
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        if (cpu->cpu_number == index)
            return cpu;
    return nullptr;
}

} // namespace

void do_cpu_set(Monitor *mon, const ODict *args)
{
    X86CPUState *cpu = cpu_by_index(odict_get_int64(args, "index"));
    if (!cpu) {
        monitor_printf(mon, "Invalid CPU index\n");
        return;
    }
    // The choice is stored in the monitor whose input is being handled, so each monitor keeps a
    // CPU of its own.
    if (current_monitor)
        current_monitor->cpu = cpu;
}

void do_inject_nmi(Monitor *, const ODict *args)
{
    // An index that matches no CPU is ignored without a message.
    if (X86CPUState *cpu = cpu_by_index(odict_get_int64(args, "cpu_index")))
        cpu_request_interrupt(cpu, INTREQ_NMI);
}

void do_inject_mce(Monitor *, const ODict *args)
{
    X86CPUState *cpu = cpu_by_index(odict_get_int64(args, "cpu_index"));
    // A CPU whose mcg_cap is zero reports no machine-check support, so nothing is injected into
    // it.
    if (cpu && cpu->mcg_cap)
        x86_inject_mce(cpu, (int)odict_get_int64(args, "bank"), (uint64_t)odict_get_int64(args, "status"),
                       (uint64_t)odict_get_int64(args, "mcg_status"), (uint64_t)odict_get_int64(args, "addr"),
                       (uint64_t)odict_get_int64(args, "misc"));
}

void do_boot_set(Monitor *mon, const ODict *args)
{
    const char *order = odict_get_string(args, "bootdevice");
    // Three outcomes are told apart by sign: zero is success, a positive value a failed change,
    // and a negative one that no function is there to take the list.
    int res = boot_order_change(order);
    if (res == 0)
        monitor_printf(mon, "boot device list now set to %s\n", order);
    else if (res > 0)
        monitor_printf(mon, "setting boot device list failed\n");
    else
        monitor_printf(mon, "no function defined to set boot device list for this architecture\n");
}

void do_watchdog_action(Monitor *mon, const ODict *args)
{
    const char *action = odict_get_string(args, "action");
    if (watchdog_parse_action(action) == -1)
        monitor_printf(mon, "Unknown watchdog action '%s'\n", action);
}

void do_balloon(Monitor *, const ODict *args, OObject **)
{
    // A size of zero stands for no active balloon device, so the target is set only when the query
    // returns something else.
    if (!balloon_query_size()) {
        MONITOR_ERROR(OERR_DEVICE_NOT_ACTIVE, "balloon");
        return;
    }
    balloon_set_target((uint64_t)odict_get_int64(args, "value"));
}

// ---- input injection ----

namespace {

constexpr int SENDKEY_MAX_KEYS = 16;
// Keys pressed by sendkey and not yet released; the first sendkey_count entries are valid.
int sendkey_pending[SENDKEY_MAX_KEYS];
int sendkey_count;
ClockTimer *sendkey_timer;
// Kept between commands so that do_mouse_move repeats the buttons last set, and a drag is not
// broken by a movement.
int mouse_button_state;

// Bit 7 of a keycode marks a key with the 0xe0 prefix and is not sent as such; in the byte sent,
// bit 7 means release. Keycode 0xc8 is pressed as e0 48 and released as e0 c8.
void sendkey_put(int keycode, int release)
{
    if (keycode & 0x80)
        input_put_scancode(0xe0);
    input_put_scancode((keycode & 0x7f) | (release ? 0x80 : 0));
}

} // namespace

// Releases in the reverse order of pressing, so modifiers typed first come up last. It leaves the
// count at zero, which makes a second call harmless. It serves both as the timer's callback and as
// a direct call from do_sendkey.
void sendkey_release_keys(void *)
{
    while (sendkey_count > 0)
        sendkey_put(sendkey_pending[--sendkey_count], 1);
}

void monitor_sendkey_timer_create()
{
    // May be called repeatedly: it creates the timer once, and does nothing while vm_clock does
    // not exist yet.
    if (!sendkey_timer && vm_clock)
        sendkey_timer = timer_alloc(vm_clock, sendkey_release_keys, nullptr);
}

void do_sendkey(Monitor *mon, const ODict *args)
{
    monitor_sendkey_timer_create();
    // Keys from an earlier sendkey are released now instead of at their deadline, because the new
    // keys will overwrite sendkey_pending from the start. This happens before parsing, so even a
    // rejected string lets the old keys go.
    if (sendkey_count > 0) {
        if (sendkey_timer)
            timer_cancel(sendkey_timer);
        sendkey_release_keys(nullptr);
    }
    int64_t hold_time = odict_get_int64_default(args, "hold_time", 100);
    // Names are collected here first and pressed only when the whole string has parsed, so an
    // error in the last name leaves no key down.
    int keys[SENDKEY_MAX_KEYS];
    int count = 0;
    const char *p = odict_get_string(args, "string");
    // Splits at each '-': "ctrl-alt-f1" yields three names. Empty pieces are skipped, so "a--b"
    // yields two.
    while (*p) {
        const char *end = strchr(p, '-');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            char name[16];
            // Leaves room for the terminating zero: a name of 15 characters fits, one of 16 is
            // refused before the copy.
            if (len > sizeof(name) - 1) {
                monitor_printf(mon, "invalid key: '%.15s...'\n", p);
                return;
            }
            // Tested before the store below, as keys has exactly this many slots; a seventeenth
            // name is refused.
            if (count == SENDKEY_MAX_KEYS) {
                monitor_printf(mon, "too many keys\n");
                return;
            }
            memcpy(name, p, len);
            name[len] = 0;
            int keycode = keyname_to_scancode(name);
            if (keycode < 0) {
                monitor_printf(mon, "unknown key: '%s'\n", name);
                return;
            }
            keys[count++] = keycode;
        }
        p += len;
        if (*p == '-')
            p++;
    }
    // Presses in the order typed and records each key for its release.
    for (int i = 0; i < count; i++) {
        sendkey_put(keys[i], 0);
        sendkey_pending[i] = keys[i];
    }
    sendkey_count = count;
    // The hold time is in milliseconds and scaled to nanoseconds: the default 100 becomes
    // 100000000. Without a timer the keys stay in sendkey_pending until something else calls
    // sendkey_release_keys.
    if (sendkey_timer)
        timer_arm(sendkey_timer, clock_read(vm_clock) + (int64_t)u64_mul_div((uint64_t)hold_time, 1000000000, 1000));
}

void do_mouse_move(Monitor *, const ODict *args)
{
    const char *dz = odict_try_get_string(args, "dz_str");
    // Base 0 lets the operator type decimal, 0x hexadecimal or 0 octal, with a sign: "-0x10" moves
    // by -16. Text that is no number counts as 0, as does a missing dz.
    input_put_mouse_event((int)strtol(odict_get_string(args, "dx_str"), nullptr, 0),
                          (int)strtol(odict_get_string(args, "dy_str"), nullptr, 0),
                          dz ? (int)strtol(dz, nullptr, 0) : 0, mouse_button_state);
}

// The state is in the input layer's bits (1 left, 2 right, 4 middle), as the front-ends and
// the guest mice read them.
void do_mouse_button(Monitor *, const ODict *args)
{
    // Stored before the event is sent, so later movements report the same buttons.
    mouse_button_state = (int)odict_get_int64(args, "button_state");
    input_put_mouse_event(0, 0, 0, mouse_button_state);
}

// ---- media and drive keys ----

namespace {

// Returns 0 once the drive is empty, including when it already was. On -1 the error has been
// raised here, so callers add none of their own. With force set, neither the removable nor the
// locked check applies.
int eject_device(int force, BlockDeviceState *bs)
{
    if (bdrv_is_inserted(bs)) {
        if (!force) {
            if (!bdrv_is_removable(bs)) {
                MONITOR_ERROR(OERR_DEVICE_NOT_REMOVABLE, bdrv_get_device_name(bs));
                return -1;
            }
            if (bdrv_is_locked(bs)) {
                MONITOR_ERROR(OERR_DEVICE_LOCKED, bdrv_get_device_name(bs));
                return -1;
            }
        }
        bdrv_close(bs);
    }
    return 0;
}

// A failure the handler reports itself: text on a human monitor, UndefinedError in control mode.
void report_failure(Monitor *mon, const char *fmt, const char *name, int err)
{
    // The format must take two strings, the name and the error text. err is a positive errno
    // value, which is why callers pass -ret.
    if (mon->control)
        MONITOR_ERROR(OERR_UNDEFINED_ERROR);
    else
        monitor_printf(mon, fmt, name, strerror(err));
}

void do_change_block(Monitor *mon, const char *device, const char *filename, const char *fmt)
{
    BlockDeviceState *bs = bdrv_find(device);
    if (!bs) {
        MONITOR_ERROR(OERR_DEVICE_NOT_FOUND, device);
        return;
    }
    BlockDriver *drv = nullptr;
    // The format name is resolved before the eject, so an unknown one leaves the current medium in
    // place. Without a name, drv stays null.
    if (fmt) {
        drv = bdrv_find_allowed_format(fmt);
        if (!drv) {
            MONITOR_ERROR(OERR_INVALID_BLOCK_FORMAT, fmt);
            return;
        }
    }
    // Never forced: a locked or fixed drive keeps its medium, and eject_device has already raised
    // the error.
    if (eject_device(0, bs) < 0)
        return;
    int ret = bdrv_open_fmt(bs, filename, 0, drv);
    if (ret < 0) {
        // The medium did not open: the drive stays empty rather than half-open.
        bdrv_close(bs);
        report_failure(mon, "Could not open '%s': %s\n", filename, -ret);
        return;
    }
    // Asked for only after the new medium is open. No callback is given, as nothing here continues
    // once the key is entered.
    monitor_read_bdrv_key_start(mon, bs, nullptr, nullptr);
}

void change_vnc_password(Monitor *mon, const char *password, void *)
{
    if (vnc_set_password(nullptr, password) < 0)
        MONITOR_ERROR(OERR_SET_PASSWD_FAILED);
    // Reading the password took over the line editor, so the command handler and prompt must be
    // put back whether or not the password was accepted; otherwise the next line would not be
    // treated as a command.
    line_editor_start(mon->line_editor, "(orva) ", 0, monitor_line_entered, nullptr);
    line_editor_show_prompt(mon->line_editor);
}

// The target is either the word passwd or password, which changes the password, or the display to
// open. Without arg the password is asked for, and the work finishes in change_vnc_password after
// this function has returned.
void do_change_vnc(Monitor *mon, const char *target, const char *arg)
{
    if (!strcmp(target, "passwd") || !strcmp(target, "password")) {
        if (arg) {
            // Holds 8 characters and the terminating zero, the length VNC authentication uses. A
            // longer argument is cut: "secretword" becomes "secretwo".
            char password[9];
            snprintf(password, sizeof(password), "%s", arg);
            if (vnc_set_password(nullptr, password) < 0)
                MONITOR_ERROR(OERR_SET_PASSWD_FAILED);
        } else {
            monitor_read_password(mon, change_vnc_password, nullptr);
        }
    } else if (vnc_open_display(nullptr, target) < 0) {
        MONITOR_ERROR(OERR_VNC_SERVER_FAILED, target);
    }
}

} // namespace

void do_eject(Monitor *, const ODict *args, OObject **)
{
    const char *device = odict_get_string(args, "device");
    BlockDeviceState *bs = bdrv_find(device);
    if (!bs) {
        MONITOR_ERROR(OERR_DEVICE_NOT_FOUND, device);
        return;
    }
    // The result can be dropped because eject_device raises its own errors. Without a force
    // argument the checks apply.
    eject_device((int)odict_get_int64_default(args, "force", 0), bs);
}

void do_change(Monitor *mon, const ODict *args, OObject **)
{
    const char *device = odict_get_string(args, "device");
    const char *target = odict_get_string(args, "target");
    const char *arg = odict_try_get_string(args, "arg");
    // The name "vnc" is taken before any drive lookup. The meaning of arg depends on the branch: a
    // password for VNC, an image format for a drive.
    if (!strcmp(device, "vnc"))
        do_change_vnc(mon, target, arg);
    else
        do_change_block(mon, device, target, arg);
}

void do_block_set_passwd(Monitor *, const ODict *args, OObject **)
{
    const char *device = odict_get_string(args, "device");
    BlockDeviceState *bs = bdrv_find(device);
    if (!bs) {
        MONITOR_ERROR(OERR_DEVICE_NOT_FOUND, device);
        return;
    }
    if (bdrv_set_key(bs, odict_get_string(args, "password")) < 0)
        MONITOR_ERROR(OERR_INVALID_PASSWORD);
}

void do_commit(Monitor *mon, const ODict *args)
{
    const char *device = odict_get_string(args, "device");
    int all = !strcmp(device, "all");
    for (DriveConfig *d = drive_list_first(); d; d = d->next) {
        // A named device skips the others; "all" lets each drive through.
        if (!all && strcmp(bdrv_get_device_name(d->bdrv), device) != 0)
            continue;
        int ret = bdrv_commit(d->bdrv);
        // A drive without a medium or without an image below it has nothing to commit.
        bool nothing = ret == -ENOTSUP || ret == -ENOMEDIUM || (ret == -EACCES && !d->bdrv->backing_device);
        // A real failure is reported and the loop goes on, so with "all" one bad drive does not
        // keep the next from being committed.
        if (ret < 0 && !nothing)
            report_failure(mon, "Failed to commit '%s': %s\n", bdrv_get_device_name(d->bdrv), -ret);
    }
}

void do_screen_dump(Monitor *, const ODict *args) { console_screen_dump(odict_get_string(args, "filename")); }

// ---- logging ----

void do_logfile(Monitor *mon, const ODict *args)
{
    const char *name = odict_get_string(args, "filename");
    // Typed at run time, a log file that cannot be opened leaves logging off; only start-up
    // ends the process over it.
    if (log_set_filename(name, 0) < 0)
        monitor_printf(mon, "%s: %s\n", name, strerror(errno));
}

void do_log(Monitor *mon, const ODict *args)
{
    const char *items = odict_get_string(args, "items");
    int mask = 0;
    if (strcmp(items, "none") != 0) {
        // A zero mask from the parser means that the items were not understood, since "none" is
        // handled before it. The help is shown and the current mask stays as it was.
        mask = log_items_parse(items);
        if (!mask) {
            monitor_print_help(mon, "log");
            return;
        }
    }
    if (log_set_mask(mask, 0) < 0)
        monitor_printf(mon, "%s: %s\n", log_filename(), strerror(errno));
}

// ---- access lists ----

namespace {

// Reports an unknown list itself, so callers simply return on null.
AccessList *find_acl(Monitor *mon, const char *name)
{
    AccessList *acl = acl_find(name);
    if (!acl)
        monitor_printf(mon, "acl: unknown list '%s'\n", name);
    return acl;
}

// "allow" 0, "deny" 1, else -1 after saying so.
int parse_policy(Monitor *mon, const char *policy)
{
    if (!strcmp(policy, "allow"))
        return 0;
    if (!strcmp(policy, "deny"))
        return 1;
    monitor_printf(mon, "acl: unknown policy '%s', expected 'deny' or 'allow'\n", policy);
    return -1;
}

} // namespace

void do_acl_show(Monitor *mon, const ODict *args)
{
    AccessList *acl = find_acl(mon, odict_get_string(args, "aclname"));
    if (!acl)
        return;
    monitor_printf(mon, "policy: %s\n", acl->defaultDeny ? "deny" : "allow");
    int i = 0;
    // Rules are numbered from 1 in list order, because i is incremented before it is printed.
    for (AccessListEntry *e = acl->first; e; e = e->next)
        monitor_printf(mon, "%d: %s %s\n", ++i, e->deny ? "deny" : "allow", e->match);
}

void do_acl_reset(Monitor *mon, const ODict *args)
{
    AccessList *acl = find_acl(mon, odict_get_string(args, "aclname"));
    if (!acl)
        return;
    acl_clear(acl);
    monitor_printf(mon, "acl: removed all rules\n");
}

void do_acl_policy(Monitor *mon, const ODict *args)
{
    AccessList *acl = find_acl(mon, odict_get_string(args, "aclname"));
    if (!acl)
        return;
    const char *policy = odict_get_string(args, "policy");
    // The word is checked before the list is touched, so an unknown policy changes nothing. The 0
    // or 1 returned is stored directly as defaultDeny.
    int deny = parse_policy(mon, policy);
    if (deny < 0)
        return;
    acl->defaultDeny = deny;
    monitor_printf(mon, "acl: policy set to '%s'\n", policy);
}

void do_acl_add(Monitor *mon, const ODict *args)
{
    AccessList *acl = find_acl(mon, odict_get_string(args, "aclname"));
    if (!acl)
        return;
    int deny = parse_policy(mon, odict_get_string(args, "policy"));
    if (deny < 0)
        return;
    const char *match = odict_get_string(args, "match");
    // The presence of index chooses between inserting at a position and appending. Either call
    // returns the rule's position, or a negative value on failure.
    int ret = odict_has_key(args, "index")
                  ? acl_insert_entry(acl, deny, match, (int)odict_get_int64(args, "index"))
                  : acl_append_entry(acl, deny, match);
    if (ret < 0)
        monitor_printf(mon, "acl: unable to add acl entry\n");
    else
        monitor_printf(mon, "acl: added rule at position %d\n", ret);
}

void do_acl_remove(Monitor *mon, const ODict *args)
{
    AccessList *acl = find_acl(mon, odict_get_string(args, "aclname"));
    if (!acl)
        return;
    int ret = acl_remove_match(acl, odict_get_string(args, "match"));
    if (ret < 0)
        monitor_printf(mon, "acl: no matching acl entry\n");
    else
        monitor_printf(mon, "acl: removed rule at position %d\n", ret);
}

// ---- info items ----

void do_info_version(Monitor *, OObject **ret_data)
{
    *ret_data = json_parse_formatted("{ 'orva': %s, 'package': %s }", ORVA_VERSION, "");
}

void do_info_version_print(Monitor *mon, const OObject *data)
{
    const ODict *d = oobject_as_odict(const_cast<OObject *>(data));
    monitor_printf(mon, "%s%s\n", odict_get_string(d, "orva"), odict_get_string(d, "package"));
}

void do_info_name(Monitor *, OObject **ret_data)
{
    *ret_data = settings.guest_name ? json_parse_formatted("{ 'name': %s }", settings.guest_name) : oobject_of(odict_create());
}

void do_info_name_print(Monitor *mon, const OObject *data)
{
    const ODict *d = oobject_as_odict(const_cast<OObject *>(data));
    // The name is absent when the guest has none, because do_info_name then returns an empty
    // object; in that case nothing is printed.
    if (const char *name = odict_try_get_string(d, "name"))
        monitor_printf(mon, "%s\n", name);
}

void do_info_uuid(Monitor *, OObject **ret_data)
{
    const uint8_t *u = orva_uuid;
    // Sixteen bytes make 32 hex digits, and 4 dashes and the terminating zero bring the text to
    // 37.
    char text[37];
    snprintf(text, sizeof(text),
             "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
             u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    *ret_data = json_parse_formatted("{ 'UUID': %s }", text);
}

void do_info_uuid_print(Monitor *mon, const OObject *data)
{
    monitor_printf(mon, "%s\n", odict_get_string(oobject_as_odict(const_cast<OObject *>(data)), "UUID"));
}

// The %i values come out as booleans, which is how do_info_status_print reads them back.
void do_info_status(Monitor *, OObject **ret_data)
{
    *ret_data = json_parse_formatted("{ 'running': %i, 'singlestep': %i }", vm_running, settings.singlestep);
}

void do_info_status_print(Monitor *mon, const OObject *data)
{
    const ODict *d = oobject_as_odict(const_cast<OObject *>(data));
    monitor_printf(mon, "VM status: ");
    if (odict_get_boolean(d, "running")) {
        monitor_printf(mon, "running");
        // Single-step mode is mentioned only while the machine runs; a paused machine prints just
        // "paused".
        if (odict_get_boolean(d, "singlestep"))
            monitor_printf(mon, " (single step mode)");
    } else {
        monitor_printf(mon, "paused");
    }
    monitor_printf(mon, "\n");
}

void do_info_chardev_print(Monitor *mon, const OObject *data)
{
    olist_foreach(
        oobject_as_olist(const_cast<OObject *>(data)),
        [](OObject *elem, void *opaque) {
            ODict *d = oobject_as_odict(elem);
            monitor_printf(static_cast<Monitor *>(opaque), "%s: filename=%s\n", odict_get_string(d, "label"),
                           odict_get_string(d, "filename"));
        },
        mon);
}

// One listing for both outputs: the monitor's "info pcmcia" and a stdio stream.
template <typename Print>
static void pcmcia_list(Print print)
{
    // The row function captures nothing, so it can serve as a plain callback; the address of print
    // travels as opaque and stays valid for the whole walk.
    auto row = [](void *opaque, const PcmciaSocket *socket) {
        (*static_cast<Print *>(opaque))("%s: %s\n", socket->slot_string,
                                        socket->attached ? socket->card_string : "Empty");
    };
    // A zero result means no socket was visited. The two null arguments only fill print's
    // parameters, as this format has no conversions to use them.
    if (!pcmcia_sockets_foreach(row, &print))
        print("No PCMCIA sockets\n", nullptr, nullptr);
}

void pcmcia_info_print(FILE *out)
{
    pcmcia_list([out](const char *fmt, const char *a, const char *b) { fprintf(out, fmt, a, b); });
}

void do_info_pcmcia(Monitor *mon)
{
    pcmcia_list([mon](const char *fmt, const char *a, const char *b) { monitor_printf(mon, fmt, a, b); });
}

void do_info_kvm(Monitor *, OObject **ret_data)
{
    *ret_data = json_parse_formatted("{ 'enabled': %i, 'present': %i }", 0, 0);
}

void do_info_kvm_print(Monitor *mon, const OObject *data)
{
    const ODict *d = oobject_as_odict(const_cast<OObject *>(data));
    monitor_printf(mon, "kvm support: ");
    // With do_info_kvm above reporting present as 0, this prints "not compiled"; enabled matters
    // only when present is true.
    if (odict_get_boolean(d, "present"))
        monitor_printf(mon, "%s\n", odict_get_boolean(d, "enabled") ? "enabled" : "disabled");
    else
        monitor_printf(mon, "not compiled\n");
}

void do_info_hpet(Monitor *, OObject **ret_data)
{
    *ret_data = json_parse_formatted("{ 'enabled': %i }", !settings.no_hpet);
}

void do_info_hpet_print(Monitor *mon, const OObject *data)
{
    monitor_printf(mon, "HPET is %s by ORVA\n",
                   odict_get_boolean(oobject_as_odict(const_cast<OObject *>(data)), "enabled") ? "enabled" : "disabled");
}

void do_info_balloon(Monitor *, OObject **ret_data)
{
    uint64_t actual = balloon_query_size();
    // Zero means no active balloon. The error is raised and ret_data is left untouched.
    if (actual == 0) {
        MONITOR_ERROR(OERR_DEVICE_NOT_ACTIVE, "balloon");
        return;
    }
    *ret_data = json_parse_formatted("{ 'balloon': %lld }", (long long)actual);
}

void do_info_balloon_print(Monitor *mon, const OObject *data)
{
    // The object carries bytes, and the shift turns them into megabytes for display: 536870912
    // prints as 512.
    monitor_printf(mon, "balloon: actual=%lld\n",
                   (long long)(odict_get_int64(oobject_as_odict(const_cast<OObject *>(data)), "balloon") >> 20));
}

void do_info_profile(Monitor *mon) { monitor_printf(mon, "Internal profiler not compiled\n"); }

void do_info_numa(Monitor *mon)
{
    monitor_printf(mon, "%d nodes\n", settings.nb_numa_nodes);
    for (int i = 0; i < settings.nb_numa_nodes; i++) {
        monitor_printf(mon, "node %d cpus:", i);
        // Walks the full CPU list once per node, so a node without CPUs still gets its line, with
        // nothing after the colon.
        for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
            if (cpu->numa_node_id == i)
                monitor_printf(mon, " %d", cpu->cpu_number);
        monitor_printf(mon, "\n");
        monitor_printf(mon, "node %d size: %lld MB\n", i, (long long)(settings.numa_nodes[i].mem >> 20));
    }
}
