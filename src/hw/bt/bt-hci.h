// The emulated HCI controller's record and the controller operations its command set uses
// (shared by bt-hci.cpp and bt-hci-commands.cpp only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/bt/bt.h"

struct ClockTimer;

constexpr int BT_HCI_HANDLES = 16;
constexpr uint16_t BT_HCI_HANDLE_OFFSET = 0x20;
constexpr int BT_HCI_ACL_MAX = 4092;   // payload bytes of one ACL packet for the host

// HCI status and reason codes.
enum : uint8_t {
    HCI_SUCCESS = 0x00,
    HCI_UNKNOWN_COMMAND = 0x01,
    HCI_NO_CONNECTION = 0x02,
    HCI_ACL_CONNECTION_EXISTS = 0x0b,
    HCI_COMMAND_DISALLOWED = 0x0c,
    HCI_REJECTED_LIMITED_RESOURCES = 0x0d,
    HCI_UNSUPPORTED_FEATURE = 0x11,
    HCI_INVALID_PARAMETERS = 0x12,
    HCI_OE_POWER_OFF = 0x15,
    HCI_CONNECTION_TERMINATED = 0x16,
};

// HCI event codes.
enum : uint8_t {
    EVT_INQUIRY_COMPLETE = 0x01,
    EVT_INQUIRY_RESULT = 0x02,
    EVT_CONN_COMPLETE = 0x03,
    EVT_CONN_REQUEST = 0x04,
    EVT_DISCONN_COMPLETE = 0x05,
    EVT_AUTH_COMPLETE = 0x06,
    EVT_REMOTE_NAME_REQ_COMPLETE = 0x07,
    EVT_ENCRYPT_CHANGE = 0x08,
    EVT_READ_REMOTE_FEATURES_COMPLETE = 0x0b,
    EVT_READ_REMOTE_VERSION_COMPLETE = 0x0c,
    EVT_CMD_COMPLETE = 0x0e,
    EVT_CMD_STATUS = 0x0f,
    EVT_FLUSH_OCCURRED = 0x11,
    EVT_NUM_COMP_PKTS = 0x13,
    EVT_MODE_CHANGE = 0x14,
    EVT_READ_CLOCK_OFFSET_COMPLETE = 0x1c,
    EVT_INQUIRY_RESULT_WITH_RSSI = 0x22,
    EVT_READ_REMOTE_EXT_FEATURES_COMPLETE = 0x23,
};

struct BtHciHandle {
    BtLink *link;
    void (*lmp_acl_data)(BtLink *link, const uint8_t *data, int start, int len);
    ClockTimer *acl_mode_timer;   // master side only
};

// The controller's side of a link another device opened: this controller is its slave.
struct BtHciSlaveLink {
    BtLink link;
    uint16_t handle;
};

struct BtHciState {
    uint8_t event_buffer[257];
    uint8_t acl_out[4 + 4096];
    uint16_t asb_handle, psb_handle;
    uint16_t last_opcode;
    BtDevice *pending_requester;
    int inquiry_active, inquiry_periodic;
    int responses_left, responses_seen;
    ClockTimer *inquiry_done_timer, *inquiry_next_timer;
    int inquiry_length;   // units of 1.28 s
    int inquiry_period;
    int inquiry_mode;
    BtHciHandle handles[BT_HCI_HANDLES];
    uint32_t master_bitmap;
    int last_handle;
    int awaiting_count;
    uint8_t awaiting[BT_HCI_HANDLES][6];
    uint8_t event_mask[8];
    uint16_t voice_setting;
    uint16_t accept_timeout;
    ClockTimer *accept_timer;
    BtHciInterface iface;
    BtDevice device;
};

inline BtHciState *bt_hci_from_device(BtDevice *dev)
{
    return reinterpret_cast<BtHciState *>(reinterpret_cast<char *>(dev) - offsetof(BtHciState, device));
}
inline BtHciState *bt_hci_from_iface(BtHciInterface *iface)
{
    return reinterpret_cast<BtHciState *>(reinterpret_cast<char *>(iface) - offsetof(BtHciState, iface));
}
inline void put_le16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline unsigned get_le16(const uint8_t *p) { return unsigned(p[0] | p[1] << 8); }

// bt-hci.cpp
bool bt_hci_handle_valid(const BtHciState *hci, unsigned handle);
bool bt_hci_role_master(const BtHciState *hci, unsigned handle);
BtDevice *bt_hci_handle_peer(const BtHciState *hci, unsigned handle);
void bt_hci_reset(BtHciState *hci);
// An event of that code with those parameters, when the event mask lets it through.
void bt_hci_event(BtHciState *hci, uint8_t code, const uint8_t *params, int len);
void bt_hci_event_status(BtHciState *hci, uint8_t status);
void bt_hci_event_complete(BtHciState *hci, const uint8_t *params, int len);
void bt_hci_event_complete_status(BtHciState *hci, uint8_t status);
void bt_hci_report_connection_failed(BtHciState *hci, const uint8_t *addr);
void bt_hci_connect(BtHciState *hci, BtDevice *target);
void bt_hci_connection_accept(BtHciState *hci, BtDevice *requester);
void bt_hci_connection_reject(BtHciState *hci, BtDevice *requester, uint8_t reason);
void bt_hci_link_disconnect(BtHciState *hci, unsigned handle, uint8_t reason);
// Hold and park: -1 for a handle that is invalid or where this controller is not master.
int bt_hci_link_mode_start(BtHciState *hci, unsigned handle, int interval, int mode);
void bt_hci_link_mode_set(BtHciState *hci, BtLink *link, int mode, int interval);
void bt_hci_inquiry_pass(BtHciState *hci, int length);

// bt-hci-commands.cpp
void bt_submit_hci(BtHciInterface *iface, const uint8_t *data, int len);
