// The USB Bluetooth dongle, in the form it takes while it is not built: none can be created.
#include "hw/usb/usb.h"

USBDeviceState *usb_bt_dongle_create(BtHciInterface *) { return nullptr; }
