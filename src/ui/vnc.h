// VNC server. Not built yet: the monitor's "info vnc" says so, and a password or a display
// cannot be set, so both report failure.
#pragma once

struct Monitor;
struct OObject;

// vnc.cpp
void do_info_vnc(Monitor *mon, OObject **ret_data);
void do_info_vnc_print(Monitor *mon, const OObject *data);
// Sets the server's password (its first 8 characters); negative on failure.
int vnc_set_password(const char *password);
// Reopens the server on a display text; negative on failure.
int vnc_open_display(const char *display);
