// VNC server: what the monitor asks of it while the server is not built.
#include "ui/vnc.h"

#include "monitor/monitor.h"

void do_info_vnc(Monitor *mon, OObject **) { monitor_printf(mon, "info vnc: not available yet\n"); }

void do_info_vnc_print(Monitor *, const OObject *) {}

// There is no server whose password or display could change.
int vnc_set_password(const char *) { return -1; }

int vnc_open_display(const char *) { return -1; }
