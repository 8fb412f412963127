// Host USB pass-through, in the form it takes while it is not built: no host device is ever
// found or opened, so "host:" names fail, and "info usbhost" says so.
#include "hw/usb/usb.h"
#include "monitor/monitor.h"

USBDeviceState *usb_host_legacy_parse(const char *) { return nullptr; }

int usb_host_close_by_name(const char *) { return -1; }

void usb_host_info(Monitor *mon) { monitor_printf(mon, "info usbhost: host USB pass-through is not built yet\n"); }
