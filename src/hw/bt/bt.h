// Bluetooth: scatternets of emulated devices that page each other through link-manager
// callbacks (no radio is modelled), the emulated HCI controller, L2CAP devices with their SDP
// server, the HID keyboard, the CSR-style UART transport and the bridges to the host's stack.
// Main thread only; every callback runs synchronously inside its caller.
#pragma once

#include <cstdint>

struct BtDevice;
struct CharDevice;
struct IrqLine;

struct BtScatternet {
    BtDevice *slaves;   // the scatternet's devices, newest first
    int vlan_id;
    BtScatternet *next;
};

// One ACL link between a master (host) and a slave. A device kind may allocate a larger record
// that begins with this one.
struct BtLink {
    BtDevice *slave;
    BtDevice *host;
    uint16_t handle;        // the master side's connection handle
    uint16_t acl_interval;  // slots of 625 us
    int acl_mode;
};

enum : int { BT_ACL_ACTIVE = 0, BT_ACL_HOLD = 1, BT_ACL_SNIFF = 2, BT_ACL_PARKED = 3 };

// The common part of every Bluetooth device. Before a peer's lmp_connection_complete,
// lmp_disconnect_master or lmp_disconnect_slave is called, the caller stores the HCI status or
// reason in the reject_reason of the device that receives the call (0: accepted).
struct BtDevice {
    uint8_t bd_addr[6];     // least significant byte first
    BtScatternet *net;
    uint8_t dev_class[3];   // class of device, least significant byte first
    uint8_t reject_reason;
    uint64_t lmp_caps;
    char *lmp_name;         // owned by the device, or null
    void (*lmp_connection_request)(BtLink *link);
    void (*lmp_connection_complete)(BtLink *link);
    void (*lmp_disconnect_master)(BtLink *link);
    void (*lmp_disconnect_slave)(BtLink *link);
    // start is 1 for the first fragment of an upper-layer packet, 0 for a continuation.
    void (*lmp_acl_data)(BtLink *link, const uint8_t *data, int start, int len);
    void (*lmp_acl_resp)(BtLink *link, const uint8_t *data, int start, int len);
    void (*lmp_mode_change)(BtLink *link);
    void (*handle_destroy)(BtDevice *device);
    BtDevice *next;
    int inquiry_scan;
    int page_scan;
    uint16_t clkoff;
};

// The meeting point of a controller and a host-side transport.
struct BtHciInterface {
    int (*bdaddr_set)(BtHciInterface *iface, const uint8_t *addr);
    void (*cmd_send)(BtHciInterface *iface, const uint8_t *data, int len);
    void (*sco_send)(BtHciInterface *iface, const uint8_t *data, int len);
    void (*acl_send)(BtHciInterface *iface, const uint8_t *data, int len);
    void *opaque;
    void (*evt_recv)(void *opaque, const uint8_t *data, int len);
    void (*acl_recv)(void *opaque, const uint8_t *data, int len);
};

// ---- bt.cpp: devices, links and the default link-manager callbacks ----
// Zeroes the record, enables both scans, gives the next default address ba:be:ba:d0:hh:ll and
// the default callbacks, and puts the device at the head of net's list.
void bt_device_setup(BtDevice *device, BtScatternet *net);
void bt_device_done(BtDevice *device);
// The device of net with this address that accepts pages, or null.
BtDevice *bt_scatternet_find_slave(BtScatternet *net, const uint8_t *addr);

// ---- bt-hci.cpp, bt-hci-commands.cpp: the emulated controller ----
BtHciInterface *bt_hci_create(BtScatternet *net);

// ---- bt-l2cap.cpp: L2CAP devices ----
// What an upper layer sees of a channel: it asks new_sdu for an output buffer of len bytes and
// sends it with sdu_out (one SDU at a time); SDUs arrive through sdu_in.
struct BtL2capChannelParams {
    uint8_t *(*new_sdu)(BtL2capChannelParams *ch, int len);
    void (*sdu_out)(BtL2capChannelParams *ch);
    int remote_mtu;
    void *opaque;
    void (*sdu_in)(void *opaque, const uint8_t *data, int len);
    void (*close)(void *opaque);
};

struct BtL2capDevice;
// Returns 0 to accept the channel (after filling the upper-layer members), non-zero to refuse.
using BtL2capNewChannel = int (*)(BtL2capDevice *device, BtL2capChannelParams *params);

struct BtL2capPsm {
    int psm;
    int min_mtu;
    BtL2capNewChannel new_channel;
    BtL2capPsm *next;
};

struct BtL2capDevice {
    BtDevice device;
    BtL2capPsm *psms;   // newest first
};

void bt_l2cap_device_setup(BtL2capDevice *dev, BtScatternet *net);
void bt_l2cap_device_done(BtL2capDevice *dev);
void bt_l2cap_psm_register(BtL2capDevice *dev, int psm, int min_mtu, BtL2capNewChannel new_channel);
// CRC-16 (x^16 + x^15 + x^2 + 1, least significant bit first) of retransmission-mode frames.
uint16_t l2cap_fcs16(const uint8_t *data, int len);

// ---- bt-sdp.cpp: the SDP server on PSM 1 ----
void bt_l2cap_sdp_init(BtL2capDevice *dev);

// ---- bt-hid.cpp: the HID keyboard ----
BtDevice *bt_keyboard_create(BtScatternet *net);

// ---- bt-host.cpp: bridges to the host's Bluetooth stack (H4 framing) ----
BtHciInterface *bt_host_hci_open(const char *id);
void bt_vhci_attach(BtHciInterface *hci);
// The bridges over a descriptor that is already open (a raw HCI socket, a virtual HCI device).
BtHciInterface *bt_host_hci_from_fd(int fd);
void *bt_vhci_attach_fd(BtHciInterface *hci, int fd);   // returns the bridge, for bt_vhci_read
// One pass of the descriptor handlers: reads what is there and delivers it.
void bt_host_hci_read(void *opaque);
void bt_vhci_read(void *opaque);

// ---- bt-options.cpp: the -bt option ----
// 0 on success, non-zero on failure (the message is printed).
int bt_option_parse(const char *text);
BtHciInterface *bt_hci_from_spec(const char *spec);
// The -bt hci controllers in creation order, then the null controller.
BtHciInterface *bt_next_hci();
// Creates the -bt devices parsed by bt_option_parse, in command-line order; they need the USB bus.
void bt_devices_create();
// The scatternet with that number, created on first use.
BtScatternet *bt_scatternet_find(int id);

// ---- bt-hci-csr.cpp: the CSR-style UART transport ----
CharDevice *csrhci_create();
IrqLine **csrhci_get_pins(CharDevice *chr);
