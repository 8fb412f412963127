// Machine control, device and status commands of the monitor: running and stopping, reset and
// power-down, input injection, media, drive keys, logging, access lists, audio capture and the
// simple info items (gdbserver is the gdb stub's, in gdbstub.cpp).
#pragma once

#include <cstdio>

struct Monitor;
struct ODict;
struct OObject;

// monitor-machine.cpp
// The sendkey release timer on the VM clock (made with the first monitor, once the clock is
// there); the release of the keys still held, also the timer's callback.
void monitor_sendkey_timer_create();
void sendkey_release_keys(void *opaque);
void do_info_history(Monitor *mon);
void do_commit(Monitor *mon, const ODict *args);
void do_screen_dump(Monitor *mon, const ODict *args);
void do_logfile(Monitor *mon, const ODict *args);
void do_log(Monitor *mon, const ODict *args);
void do_loadvm(Monitor *mon, const ODict *args);
void do_singlestep(Monitor *mon, const ODict *args);
void do_gdbserver(Monitor *mon, const ODict *args);   // gdbstub.cpp
void do_sendkey(Monitor *mon, const ODict *args);
void do_cpu_set(Monitor *mon, const ODict *args);
void do_mouse_move(Monitor *mon, const ODict *args);
void do_mouse_button(Monitor *mon, const ODict *args);
void do_wav_capture(Monitor *mon, const ODict *args);
void do_stop_capture(Monitor *mon, const ODict *args);
void do_boot_set(Monitor *mon, const ODict *args);
void do_inject_nmi(Monitor *mon, const ODict *args);
void do_watchdog_action(Monitor *mon, const ODict *args);
void do_acl_show(Monitor *mon, const ODict *args);
void do_acl_policy(Monitor *mon, const ODict *args);
void do_acl_add(Monitor *mon, const ODict *args);
void do_acl_remove(Monitor *mon, const ODict *args);
void do_acl_reset(Monitor *mon, const ODict *args);
void do_inject_mce(Monitor *mon, const ODict *args);
void do_quit(Monitor *mon, const ODict *args, OObject **ret_data);
void do_eject(Monitor *mon, const ODict *args, OObject **ret_data);
void do_change(Monitor *mon, const ODict *args, OObject **ret_data);
void do_stop(Monitor *mon, const ODict *args, OObject **ret_data);
void do_cont(Monitor *mon, const ODict *args, OObject **ret_data);
void do_system_reset(Monitor *mon, const ODict *args, OObject **ret_data);
void do_system_powerdown(Monitor *mon, const ODict *args, OObject **ret_data);
void do_balloon(Monitor *mon, const ODict *args, OObject **ret_data);
void do_block_set_passwd(Monitor *mon, const ODict *args, OObject **ret_data);
void do_info_numa(Monitor *mon);
void do_info_profile(Monitor *mon);
void do_info_capture(Monitor *mon);
void do_info_version(Monitor *mon, OObject **ret_data);
void do_info_version_print(Monitor *mon, const OObject *data);
void do_info_hpet(Monitor *mon, OObject **ret_data);
void do_info_hpet_print(Monitor *mon, const OObject *data);
// "info chardev": the listing of do_info_chardev (chardev/chardev.h), one "label: filename=" line each.
void do_info_chardev_print(Monitor *mon, const OObject *data);
// The PCMCIA sockets the board registered, as "info pcmcia" shows them and on a stdio stream.
void do_info_pcmcia(Monitor *mon);
void pcmcia_info_print(FILE *out);
void do_info_kvm(Monitor *mon, OObject **ret_data);
void do_info_kvm_print(Monitor *mon, const OObject *data);
void do_info_status(Monitor *mon, OObject **ret_data);
void do_info_status_print(Monitor *mon, const OObject *data);
void do_info_name(Monitor *mon, OObject **ret_data);
void do_info_name_print(Monitor *mon, const OObject *data);
void do_info_uuid(Monitor *mon, OObject **ret_data);
void do_info_uuid_print(Monitor *mon, const OObject *data);
void do_info_balloon(Monitor *mon, OObject **ret_data);
void do_info_balloon_print(Monitor *mon, const OObject *data);
