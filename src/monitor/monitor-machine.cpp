// Machine control, device and status commands: the command history, audio capture, and the
// least form of the handlers still to come, each saying that its command is not available yet.
#include "monitor/monitor-machine.h"

#include "audio/audio.h"
#include "core/cutils.h"
#include "json/odict.h"
#include "monitor/line-editor.h"
#include "monitor/monitor.h"

namespace {

void not_available(Monitor *mon, const char *command)
{
    monitor_printf(mon, "%s: not available yet\n", command);
}

} // namespace

namespace {
CaptureState *capture_list;   // newest first
}

void do_wav_capture(Monitor *mon, const ODict *args)
{
    auto *s = mem_new_zeroed<CaptureState>();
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

void do_stop_capture(Monitor *, const ODict *args)
{
    int64_t n = odict_get_int64(args, "n");
    CaptureState **link = &capture_list;
    for (int64_t i = 0; *link && i < n; i++)
        link = &(*link)->next;
    if (CaptureState *s = *link) {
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
    for (unsigned i = 0;; i++) {
        const char *entry = line_editor_history_entry(mon->line_editor, i);
        if (!entry)
            break;
        monitor_printf(mon, "%d: '%s'\n", i, entry);
    }
}

void do_commit(Monitor *mon, const ODict *) { not_available(mon, "commit"); }
void do_screen_dump(Monitor *mon, const ODict *) { not_available(mon, "screendump"); }
void do_logfile(Monitor *mon, const ODict *) { not_available(mon, "logfile"); }
void do_log(Monitor *mon, const ODict *) { not_available(mon, "log"); }
void do_loadvm(Monitor *mon, const ODict *) { not_available(mon, "loadvm"); }
void do_singlestep(Monitor *mon, const ODict *) { not_available(mon, "singlestep"); }
void do_sendkey(Monitor *mon, const ODict *) { not_available(mon, "sendkey"); }
void do_cpu_set(Monitor *mon, const ODict *) { not_available(mon, "cpu"); }
void do_mouse_move(Monitor *mon, const ODict *) { not_available(mon, "mouse_move"); }
void do_mouse_button(Monitor *mon, const ODict *) { not_available(mon, "mouse_button"); }
void do_boot_set(Monitor *mon, const ODict *) { not_available(mon, "boot_set"); }
void do_inject_nmi(Monitor *mon, const ODict *) { not_available(mon, "nmi"); }
void do_watchdog_action(Monitor *mon, const ODict *) { not_available(mon, "watchdog_action"); }
void do_acl_show(Monitor *mon, const ODict *) { not_available(mon, "acl_show"); }
void do_acl_policy(Monitor *mon, const ODict *) { not_available(mon, "acl_policy"); }
void do_acl_add(Monitor *mon, const ODict *) { not_available(mon, "acl_add"); }
void do_acl_remove(Monitor *mon, const ODict *) { not_available(mon, "acl_remove"); }
void do_acl_reset(Monitor *mon, const ODict *) { not_available(mon, "acl_reset"); }
void do_inject_mce(Monitor *mon, const ODict *) { not_available(mon, "mce"); }
void do_quit(Monitor *mon, const ODict *, OObject **) { not_available(mon, "quit"); }
void do_eject(Monitor *mon, const ODict *, OObject **) { not_available(mon, "eject"); }
void do_change(Monitor *mon, const ODict *, OObject **) { not_available(mon, "change"); }
void do_stop(Monitor *mon, const ODict *, OObject **) { not_available(mon, "stop"); }
void do_cont(Monitor *mon, const ODict *, OObject **) { not_available(mon, "cont"); }
void do_system_reset(Monitor *mon, const ODict *, OObject **) { not_available(mon, "system_reset"); }
void do_system_powerdown(Monitor *mon, const ODict *, OObject **) { not_available(mon, "system_powerdown"); }
void do_balloon(Monitor *mon, const ODict *, OObject **) { not_available(mon, "balloon"); }
void do_block_set_passwd(Monitor *mon, const ODict *, OObject **) { not_available(mon, "block_passwd"); }
void do_info_numa(Monitor *mon) { not_available(mon, "info numa"); }
void do_info_profile(Monitor *mon) { not_available(mon, "info profile"); }
void do_info_version(Monitor *mon, OObject **) { not_available(mon, "info version"); }
void do_info_version_print(Monitor *, const OObject *) {}
void do_info_hpet(Monitor *mon, OObject **) { not_available(mon, "info hpet"); }
void do_info_hpet_print(Monitor *, const OObject *) {}
void do_info_kvm(Monitor *mon, OObject **) { not_available(mon, "info kvm"); }
void do_info_kvm_print(Monitor *, const OObject *) {}
void do_info_status(Monitor *mon, OObject **) { not_available(mon, "info status"); }
void do_info_status_print(Monitor *, const OObject *) {}
void do_info_name(Monitor *mon, OObject **) { not_available(mon, "info name"); }
void do_info_name_print(Monitor *, const OObject *) {}
void do_info_uuid(Monitor *mon, OObject **) { not_available(mon, "info uuid"); }
void do_info_uuid_print(Monitor *, const OObject *) {}
void do_info_balloon(Monitor *mon, OObject **) { not_available(mon, "info balloon"); }
void do_info_balloon_print(Monitor *, const OObject *) {}
