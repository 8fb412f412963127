// USB services the deferred-device code uses, in the form they take while no USB model exists.
#include "hw/usb/usb.h"

USBDevice *usb_legacy_device_add(const char *) { return nullptr; }

USBDevice *usb_host_legacy_parse(const char *) { return nullptr; }

int usb_host_close_by_name(const char *) { return -1; }

int usb_delete_by_address(int, int) { return -1; }   // there is no USB bus yet

USBDevice *usb_bt_dongle_create(BtHciInterface *) { return nullptr; }
