// Bluetooth creation calls in the form they take while no Bluetooth model exists.
#include "hw/bt/bt.h"

BtHciInterface *bt_hci_create(BtScatternet *) { return nullptr; }

BtHciInterface *bt_host_hci_open(const char *) { return nullptr; }

void bt_vhci_attach(BtHciInterface *) {}

BtDevice *bt_keyboard_create(BtScatternet *) { return nullptr; }
