// Host USB pass-through, in the form it takes while it is not built: no host device is ever
// found or opened, so "host:" names fail.
#include "hw/usb/usb.h"

USBDeviceState *usb_host_legacy_parse(const char *) { return nullptr; }

int usb_host_close_by_name(const char *) { return -1; }
