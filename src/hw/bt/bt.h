// Bluetooth: scatternets, the HCI interface between a controller and its host-side transport, and
// the creation calls the -bt option uses.
#pragma once

#include <cstdint>

struct BtDevice;

struct BtScatternet {
    BtDevice *slaves;   // the scatternet's devices, newest first
    int vlan_id;
    BtScatternet *next;
};

struct BtHciInterface {
    int (*bdaddr_set)(BtHciInterface *iface, const uint8_t *addr);
    void (*cmd_send)(BtHciInterface *iface, const uint8_t *data, int len);
    void (*sco_send)(BtHciInterface *iface, const uint8_t *data, int len);
    void (*acl_send)(BtHciInterface *iface, const uint8_t *data, int len);
    void *opaque;
    void (*evt_recv)(void *opaque, const uint8_t *data, int len);
    void (*acl_recv)(void *opaque, const uint8_t *data, int len);
};

// bt.cpp. No controller, host bridge or device model is built yet: creation gives none.
BtHciInterface *bt_hci_create(BtScatternet *net);
BtHciInterface *bt_host_hci_open(const char *id);
void bt_vhci_attach(BtHciInterface *hci);
BtDevice *bt_keyboard_create(BtScatternet *net);
