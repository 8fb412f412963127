// VNC server. Not built yet: only the monitor's "info vnc", which says so.
#pragma once

struct Monitor;
struct OObject;

// vnc.cpp
void do_info_vnc(Monitor *mon, OObject **ret_data);
void do_info_vnc_print(Monitor *mon, const OObject *data);
