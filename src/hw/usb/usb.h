// USB: what the deferred-device code asks of the USB models, the host pass-through and the bus.
#pragma once

struct BtHciInterface;
struct USBDevice;

// usb.cpp. No USB model, bus or host pass-through is built yet: nothing can be created or found.
USBDevice *usb_legacy_device_add(const char *name);       // the kind with that legacy name
USBDevice *usb_host_legacy_parse(const char *spec);       // the text after "host:"
int usb_host_close_by_name(const char *spec);             // always -1
int usb_delete_by_address(int bus, int addr);              // 0, or -1 without such a bus or device
USBDevice *usb_bt_dongle_create(BtHciInterface *hci);
