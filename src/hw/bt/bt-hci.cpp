// The emulated HCI controller: creation and reset, the event path with its event mask,
// connection handles, paging in both directions, ACL data both ways, disconnects, hold and park
// timers, inquiry passes on the virtual clock and teardown.
#include "hw/bt/bt-hci.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/cutils.h"
#include "core/timer.h"

namespace {

constexpr int64_t INQUIRY_UNIT_NS = 1280000000;   // 1.28 s
// One slot is 625 microseconds; link mode intervals are counted in slots.
constexpr int64_t SLOT_NS = 625000;

// The LMP features: 3-slot and 5-slot packets, encryption, slot offset, timing accuracy, role
// switch, hold, sniff, park, power control, CQDDR, SCO and the rest a 2.0 controller lists.
constexpr uint8_t bt_hci_lmp_caps[8] = {0x5f, 0x35, 0x85, 0x7e, 0x9b, 0x19, 0x00, 0x80};

// Bit n stands for event code n + 1. Five full bytes and 0x1f let codes 1 to 45 through and hold
// back 46 to 64.
constexpr uint8_t bt_hci_default_event_mask[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x00, 0x00};

void put_addr(uint8_t *p, const uint8_t *addr) { memcpy(p, addr, 6); }

// Reports one device an event, hence the leading count of 1. inquiry_mode must be 0 or 1 by now,
// since any other value ends the whole process.
void bt_hci_inquiry_result(BtHciState *hci, BtDevice *slave)
{
    uint8_t p[15] = {1};
    put_addr(p + 1, slave->bd_addr);
    switch (hci->inquiry_mode) {
    case 0:   // page scan repetition, period and scan modes 0
        memcpy(p + 10, slave->dev_class, 3);
        put_le16(p + 13, slave->clkoff);
        bt_hci_event(hci, EVT_INQUIRY_RESULT, p, 15);
        break;
    case 1:
        // This layout has one mode byte less than the plain one, so the class and clock offset sit
        // one byte earlier. The RSSI fills the freed last byte, and both forms are 15 bytes long.
        memcpy(p + 9, slave->dev_class, 3);
        put_le16(p + 12, slave->clkoff);
        p[14] = 20;   // RSSI
        bt_hci_event(hci, EVT_INQUIRY_RESULT_WITH_RSSI, p, 15);
        break;
    default:
        fprintf(stderr, "%s: bad inquiry mode %02x\n", "bt_hci_inquiry_result", hci->inquiry_mode);
        exit(-1);
    }
}

void bt_hci_inquiry_complete(BtHciState *hci)
{
    // A periodic inquiry stays active between passes; only a single one ends here.
    if (!hci->inquiry_periodic)
        hci->inquiry_active = 0;
    uint8_t status = HCI_SUCCESS;
    bt_hci_event(hci, EVT_INQUIRY_COMPLETE, &status, 1);
}

void bt_hci_inquiry_done(void *opaque) { bt_hci_inquiry_complete(static_cast<BtHciState *>(opaque)); }

void bt_hci_inquiry_next(void *opaque)
{
    auto *hci = static_cast<BtHciState *>(opaque);
    // Gives the new pass its full allowance back: with 5 allowed and 2 found, 3 are left, and 3 +
    // 2 makes 5 again.
    hci->responses_left += hci->responses_seen;
    hci->responses_seen = 0;
    bt_hci_inquiry_pass(hci, hci->inquiry_length);
}

// The next free handle index in rotation, or -1 when all 16 are taken; last_handle is left at
// the last index examined.
int bt_hci_handle_new(BtHciState *hci)
{
    for (int i = 0; i < BT_HCI_HANDLES; i++) {
        // The search starts after the index examined last, so a handle just released is not the
        // first to be reused. Handles tied to a broadcast are passed over even when they have no
        // link.
        hci->last_handle = (hci->last_handle + 1) % BT_HCI_HANDLES;
        unsigned handle = BT_HCI_HANDLE_OFFSET | unsigned(hci->last_handle);
        if (!hci->handles[hci->last_handle].link && handle != hci->asb_handle && handle != hci->psb_handle)
            return hci->last_handle;
    }
    return -1;
}

// Fills the handle field of a failed connection event after bt_hci_handle_new has returned -1.
unsigned last_handle_examined(const BtHciState *hci) { return BT_HCI_HANDLE_OFFSET | unsigned(hci->last_handle); }

void bt_hci_connection_complete_event(BtHciState *hci, uint8_t status, unsigned handle, const uint8_t *addr)
{
    uint8_t p[11];
    p[0] = status;
    put_le16(p + 1, handle);
    put_addr(p + 3, addr);
    p[9] = 1;   // ACL
    p[10] = 0;  // no encryption
    bt_hci_event(hci, EVT_CONN_COMPLETE, p, 11);
}

void bt_hci_disconnection_complete(BtHciState *hci, unsigned handle, uint8_t reason)
{
    uint8_t p[4] = {HCI_SUCCESS};
    put_le16(p + 1, handle);
    p[3] = reason;
    bt_hci_event(hci, EVT_DISCONN_COMPLETE, p, 4);
}

void bt_hci_mode_change_event(BtHciState *hci, unsigned handle, int mode, int interval)
{
    uint8_t p[6] = {HCI_SUCCESS};
    put_le16(p + 1, handle);
    p[3] = uint8_t(mode);
    put_le16(p + 4, unsigned(interval));
    bt_hci_event(hci, EVT_MODE_CHANGE, p, 6);
}

// Forgets the link but does not free it; that is left to the callers. The handle is invalid from
// here on, as its link pointer is null.
void bt_hci_handle_clear(BtHciState *hci, unsigned handle)
{
    BtHciHandle &h = hci->handles[handle & ~BT_HCI_HANDLE_OFFSET];
    // Only the master end of a link has a mode timer. It must be stopped before the entry is
    // wiped, or nothing could reach it any more.
    if (h.acl_mode_timer) {
        timer_cancel(h.acl_mode_timer);
        timer_release(h.acl_mode_timer);
    }
    h = {};
    hci->master_bitmap &= ~(1u << (handle & ~BT_HCI_HANDLE_OFFSET));
}

// ---- link-manager callbacks of the controller's device ----

void bt_hci_on_connection_request(BtLink *link)
{
    BtHciState *hci = bt_hci_from_device(link->slave);
    BtDevice *requester = link->host;
    if (hci->pending_requester) {
        // One page at a time; the one already waiting for the host stays undisturbed.
        BtLink tmp{&hci->device, requester, 0, 0, 0};
        // The temporary link lives on the stack. That works because bt_hci_on_connection_complete
        // returns before storing the link whenever a reject reason is set.
        requester->reject_reason = HCI_REJECTED_LIMITED_RESOURCES;
        requester->lmp_connection_complete(&tmp);
        return;
    }
    hci->pending_requester = requester;
    uint8_t p[10];
    put_addr(p, requester->bd_addr);
    memcpy(p + 6, requester->dev_class, 3);
    p[9] = 1;   // ACL
    bt_hci_event(hci, EVT_CONN_REQUEST, p, 10);
}

void bt_hci_on_connection_complete(BtLink *link)
{
    BtHciState *hci = bt_hci_from_device(link->host);
    // Fetched up front because lmp_disconnect_slave may free the link, while the address is still
    // needed for the event afterwards.
    BtDevice *slave = link->slave;
    int found = -1;
    for (int i = 0; i < hci->awaiting_count; i++)
        if (!memcmp(hci->awaiting[i], slave->bd_addr, 6))
            found = i;
    if (found < 0) {   // the host cancelled the page meanwhile
        // With no reject reason the peer has accepted and holds a link of its own, so it must be
        // told to drop it. After a refusal there is nothing to undo.
        if (!hci->device.reject_reason)
            slave->lmp_disconnect_slave(link);
        bt_hci_connection_complete_event(hci, HCI_NO_CONNECTION, 0, slave->bd_addr);
        return;
    }
    // The last entry fills the gap, so the order of the list is not kept: with three waiting and a
    // match at 0, entry 2 moves to 0 and the count becomes 2.
    memcpy(hci->awaiting[found], hci->awaiting[--hci->awaiting_count], 6);
    if (hci->device.reject_reason) {
        bt_hci_connection_complete_event(hci, hci->device.reject_reason, 0, slave->bd_addr);
        return;
    }
    int index = bt_hci_handle_new(hci);
    if (index < 0) {
        slave->lmp_disconnect_slave(link);
        bt_hci_connection_complete_event(hci, HCI_NO_CONNECTION, last_handle_examined(hci), slave->bd_addr);
        return;
    }
    unsigned handle = BT_HCI_HANDLE_OFFSET | unsigned(index);
    // The link is shared by both ends. This field holds the master's handle; the slave keeps its
    // own in BtHciSlaveLink.
    link->handle = uint16_t(handle);
    link->acl_mode = BT_ACL_ACTIVE;
    BtHciHandle &h = hci->handles[index];
    h.link = link;
    // Each end stores the function that reaches its peer, lmp_acl_data here and lmp_acl_resp on
    // the slave, so bt_submit_acl needs no test of the role.
    h.lmp_acl_data = slave->lmp_acl_data;
    // Ends a hold or park period by putting the link back to active. The timer carries the bare
    // link pointer, so it must not outlive the link; bt_hci_handle_clear sees to that.
    h.acl_mode_timer = timer_alloc(vm_clock, [](void *opaque) {
        auto *l = static_cast<BtLink *>(opaque);
        bt_hci_link_mode_set(bt_hci_from_device(l->host), l, BT_ACL_ACTIVE, 0);
    }, link);
    hci->master_bitmap |= 1u << index;
    bt_hci_connection_complete_event(hci, HCI_SUCCESS, handle, slave->bd_addr);
}

// The slave end is closing the link. It has left its reason in this device's reject_reason and
// frees the link itself once this returns.
void bt_hci_on_disconnect_master(BtLink *link)
{
    BtHciState *hci = bt_hci_from_device(link->host);
    unsigned handle = link->handle;
    bt_hci_handle_clear(hci, handle);
    bt_hci_disconnection_complete(hci, handle, hci->device.reject_reason);
}

// The master end is closing the link. The slave allocated it in bt_hci_connection_accept and so
// frees it here, after its handle has been read. The cast relies on the BtLink being the first
// member of BtHciSlaveLink.
void bt_hci_on_disconnect_slave(BtLink *link)
{
    BtHciState *hci = bt_hci_from_device(link->slave);
    unsigned handle = reinterpret_cast<BtHciSlaveLink *>(link)->handle;
    mem_free(link);
    bt_hci_handle_clear(hci, handle);
    bt_hci_disconnection_complete(hci, handle, hci->device.reject_reason);
}

void bt_hci_lmp_acl_data(BtHciState *hci, unsigned handle, const uint8_t *data, int start, int len)
{
    if (len > BT_HCI_ACL_MAX) {
        fprintf(stderr, "%s: can't take ACL packets %i bytes long\n", "bt_hci_lmp_acl_data", len);
        return;
    }
    // The bits above the 12-bit handle mark a first fragment (0x2000) or a continuing one
    // (0x1000).
    put_le16(hci->acl_out, handle | (start ? 0x2000u : 0x1000u));
    put_le16(hci->acl_out + 2, unsigned(len));
    memcpy(hci->acl_out + 4, data, size_t(len));
    if (hci->iface.acl_recv)
        hci->iface.acl_recv(hci->iface.opaque, hci->acl_out, len + 4);
}

// Data from the master arrives here, on the slave, so the handle comes from the enclosing
// BtHciSlaveLink; link->handle would be the master's number.
void bt_hci_on_acl_data(BtLink *link, const uint8_t *data, int start, int len)
{
    bt_hci_lmp_acl_data(bt_hci_from_device(link->slave), reinterpret_cast<BtHciSlaveLink *>(link)->handle, data,
                        start, len);
}

void bt_hci_on_acl_resp(BtLink *link, const uint8_t *data, int start, int len)
{
    bt_hci_lmp_acl_data(bt_hci_from_device(link->host), link->handle, data, start, len);
}

void bt_hci_on_mode_change(BtLink *link)
{
    BtHciState *hci = bt_hci_from_device(link->slave);
    bt_hci_mode_change_event(hci, reinterpret_cast<BtHciSlaveLink *>(link)->handle, link->acl_mode,
                             link->acl_interval);
}

void bt_hci_on_destroy(BtDevice *dev)
{
    BtHciState *hci = bt_hci_from_device(dev);
    bt_device_done(dev);
    mem_free(dev->lmp_name);
    dev->lmp_name = nullptr;
    if (hci->pending_requester) {
        bt_hci_connection_reject(hci, hci->pending_requester, HCI_OE_POWER_OFF);
        return;
    }
    // Peers are told while the controller still exists, because each disconnect clears its table
    // entry, stops its mode timer and raises an event. The memory can go only after that.
    for (unsigned i = 0; i < BT_HCI_HANDLES; i++)
        if (hci->handles[i].link)
            bt_hci_link_disconnect(hci, BT_HCI_HANDLE_OFFSET | i, HCI_OE_POWER_OFF);
    for (ClockTimer *t : {hci->inquiry_done_timer, hci->inquiry_next_timer, hci->accept_timer}) {
        timer_cancel(t);
        timer_release(t);
    }
    mem_free(hci);
}

int bt_hci_set_address(BtHciInterface *iface, const uint8_t *addr)
{
    memcpy(bt_hci_from_iface(iface)->device.bd_addr, addr, 6);
    return 0;
}

// SCO data from the host is checked and dropped: the controller has no SCO links.
void bt_submit_sco(BtHciInterface *iface, const uint8_t *data, int len)
{
    BtHciState *hci = bt_hci_from_iface(iface);
    // The header is a two-byte handle and a one-byte length.
    if (len < 3)
        return;
    unsigned handle = get_le16(data) & 0x0fff;
    if (!bt_hci_handle_valid(hci, handle)) {
        fprintf(stderr, "%s: invalid SCO handle %03x\n", "bt_submit_sco", handle);
        return;
    }
    if (data[2] > len - 3)
        fprintf(stderr, "%s: SCO packet too short (%iB < %iB)\n", "bt_submit_sco", len - 3, data[2]);
}

void bt_submit_acl(BtHciInterface *iface, const uint8_t *data, int len)
{
    BtHciState *hci = bt_hci_from_iface(iface);
    if (len < 4) {
        fprintf(stderr, "%s: ACL packet too short (%iB)\n", "bt_submit_acl", len);
        return;
    }
    // The low 12 bits are the handle, bits 12 and 13 the fragment mark, bits 14 and 15 the
    // broadcast kind. 0x6021 is handle 0x021, first fragment, active broadcast.
    unsigned flags = get_le16(data);
    unsigned handle = flags & 0x0fff;
    if (!bt_hci_handle_valid(hci, handle)) {
        fprintf(stderr, "%s: invalid ACL handle %03x\n", "bt_submit_acl", handle);
        return;
    }
    int declared = int(get_le16(data + 2));
    if (declared > len - 4) {
        fprintf(stderr, "%s: ACL packet too short (%iB < %iB)\n", "bt_submit_acl", len - 4, declared);
        return;
    }
    unsigned broadcast = (flags >> 14) & 3;
    if (broadcast == 1 || broadcast == 2) {
        // The first broadcast of each kind fixes its handle until the next reset; later ones on
        // another handle are dropped. Zero means that none has been seen.
        uint16_t &seen = broadcast == 1 ? hci->asb_handle : hci->psb_handle;
        if (!seen) {
            seen = uint16_t(handle);
        } else if (seen != handle) {
            fprintf(stderr, broadcast == 1 ? "%s: Bad handle %03x in Active Slave Broadcast\n"
                                           : "%s: Bad handle %03x in Parked Slave Broadcast\n",
                    "bt_submit_acl", handle);
            return;
        }
    }
    // One handle entry with one finished packet. No packet is queued here, so the host gets its
    // buffer credit back at once, before the data goes to the peer.
    uint8_t done[5] = {1};
    put_le16(done + 1, handle);
    put_le16(done + 3, 1);
    bt_hci_event(hci, EVT_NUM_COMP_PKTS, done, 5);
    const BtHciHandle &h = hci->handles[handle & ~BT_HCI_HANDLE_OFFSET];
    h.lmp_acl_data(h.link, data + 4, ((flags >> 12) & 3) == 2, len - 4);
}

}  // namespace

// The range tests come before the table lookup. bt_hci_role_master and bt_hci_handle_peer index by
// the handle without checks of their own, so an outside handle must pass here first.
bool bt_hci_handle_valid(const BtHciState *hci, unsigned handle)
{
    return (handle & BT_HCI_HANDLE_OFFSET) && handle <= 0x2f && hci->handles[handle & ~BT_HCI_HANDLE_OFFSET].link;
}

bool bt_hci_role_master(const BtHciState *hci, unsigned handle)
{
    return hci->master_bitmap & (1u << (handle & ~BT_HCI_HANDLE_OFFSET));
}

// The handle must have a link, since the pointer is followed without a test.
BtDevice *bt_hci_handle_peer(const BtHciState *hci, unsigned handle)
{
    const BtLink *link = hci->handles[handle & ~BT_HCI_HANDLE_OFFSET].link;
    return bt_hci_role_master(hci, handle) ? link->slave : link->host;
}

// Cancels the timers, so they must be allocated before the first call, as bt_hci_create does.
void bt_hci_reset(BtHciState *hci)
{
    mem_free(hci->device.lmp_name);
    hci->device.lmp_name = nullptr;
    hci->last_opcode = 0;
    hci->awaiting_count = 0;
    memcpy(hci->event_mask, bt_hci_default_event_mask, 8);
    hci->device.inquiry_scan = 0;
    hci->device.page_scan = 0;
    memset(hci->device.dev_class, 0, 3);
    hci->voice_setting = 0;
    hci->accept_timeout = 0x1f40;
    hci->inquiry_mode = 0;
    hci->asb_handle = hci->psb_handle = 0;
    timer_cancel(hci->inquiry_done_timer);
    timer_cancel(hci->inquiry_next_timer);
    timer_cancel(hci->accept_timer);
}

// An event that the host has masked out is dropped without notice to the caller. Completed-packet
// events ignore the mask, as the host's flow control depends on them. Parameters are limited to
// 255 bytes by the one-byte length.
void bt_hci_event(BtHciState *hci, uint8_t code, const uint8_t *params, int len)
{
    // Code 34 becomes bit 33, which is bit 1 of mask byte 4. The mask has 64 bits, so a code
    // tested here must lie between 1 and 64.
    int bit = code - 1;
    if (code != EVT_NUM_COMP_PKTS && !(hci->event_mask[bit >> 3] & (1 << (bit & 7))))
        return;
    // One buffer serves all events, so a receiver has to copy what it wants to keep before it
    // returns.
    hci->event_buffer[0] = code;
    hci->event_buffer[1] = uint8_t(len);
    memcpy(hci->event_buffer + 2, params, size_t(len));
    if (hci->iface.evt_recv)
        hci->iface.evt_recv(hci->iface.opaque, hci->event_buffer, len + 2);
}

// Answers the command in last_opcode, which must therefore be set before a handler reports. The 1
// lets the host send one more command.
void bt_hci_event_status(BtHciState *hci, uint8_t status)
{
    uint8_t p[4] = {status, 1};
    put_le16(p + 2, hci->last_opcode);
    bt_hci_event(hci, EVT_CMD_STATUS, p, 4);
}

// The count and opcode take 3 of the 255 bytes, so at most 252 are left for the results.
void bt_hci_event_complete(BtHciState *hci, const uint8_t *params, int len)
{
    uint8_t p[255] = {1};
    put_le16(p + 1, hci->last_opcode);
    memcpy(p + 3, params, size_t(len));
    bt_hci_event(hci, EVT_CMD_COMPLETE, p, len + 3);
}

void bt_hci_event_complete_status(BtHciState *hci, uint8_t status) { bt_hci_event_complete(hci, &status, 1); }

void bt_hci_report_connection_failed(BtHciState *hci, const uint8_t *addr)
{
    bt_hci_connection_complete_event(hci, HCI_NO_CONNECTION, 0, addr);
}

// The address is recorded before the request goes out, because the target may refuse within the
// call, and bt_hci_on_connection_complete would then take the page for a cancelled one. The caller
// must leave room in awaiting.
void bt_hci_connect(BtHciState *hci, BtDevice *target)
{
    memcpy(hci->awaiting[hci->awaiting_count++], target->bd_addr, 6);
    BtLink link{target, &hci->device, 0, 0, 0};
    target->lmp_connection_request(&link);
}

// The slave end allocates the link. It gets its handle entry and tells its own host first, and
// only then answers the requester.
void bt_hci_connection_accept(BtHciState *hci, BtDevice *requester)
{
    hci->pending_requester = nullptr;
    int index = bt_hci_handle_new(hci);
    if (index < 0) {
        BtLink tmp{&hci->device, requester, 0, 0, 0};
        requester->reject_reason = HCI_REJECTED_LIMITED_RESOURCES;
        requester->lmp_connection_complete(&tmp);
        bt_hci_connection_complete_event(hci, HCI_NO_CONNECTION, last_handle_examined(hci), requester->bd_addr);
        return;
    }
    unsigned handle = BT_HCI_HANDLE_OFFSET | unsigned(index);
    auto *link = mem_new_zeroed<BtHciSlaveLink>();
    link->link.slave = &hci->device;
    link->link.host = requester;
    link->handle = uint16_t(handle);
    // The entry must be complete before the requester is called: if its host has cancelled the
    // page, it disconnects within that call, and bt_hci_on_disconnect_slave frees the link and
    // clears this entry.
    BtHciHandle &h = hci->handles[index];
    h.link = &link->link;
    h.lmp_acl_data = requester->lmp_acl_resp;
    h.acl_mode_timer = nullptr;
    hci->master_bitmap &= ~(1u << index);
    bt_hci_connection_complete_event(hci, HCI_SUCCESS, handle, requester->bd_addr);
    // A reason left from an earlier refusal would make the requester read this acceptance as
    // another one.
    requester->reject_reason = 0;
    requester->lmp_connection_complete(&link->link);
}

// Both hosts hear of the refusal: the requester's with the given reason, this one's with
// HCI_NO_CONNECTION.
void bt_hci_connection_reject(BtHciState *hci, BtDevice *requester, uint8_t reason)
{
    hci->pending_requester = nullptr;
    BtLink tmp{&hci->device, requester, 0, 0, 0};
    requester->reject_reason = reason;
    requester->lmp_connection_complete(&tmp);
    bt_hci_report_connection_failed(hci, requester->bd_addr);
}

void bt_hci_link_disconnect(BtHciState *hci, unsigned handle, uint8_t reason)
{
    // Link and role are read before bt_hci_handle_clear, which wipes both.
    BtLink *link = hci->handles[handle & ~BT_HCI_HANDLE_OFFSET].link;
    bool master = bt_hci_role_master(hci, handle);
    // The mode timer points at the link, which the peer may free: stop it first.
    bt_hci_handle_clear(hci, handle);
    if (master) {
        link->slave->reject_reason = reason;
        // The slave's callback may free the link, so it is not touched after this call. In the
        // other branch this end is the slave and does the freeing.
        link->slave->lmp_disconnect_slave(link);
    } else {
        link->host->reject_reason = reason;
        link->host->lmp_disconnect_master(link);
        mem_free(link);
    }
    bt_hci_disconnection_complete(hci, handle, HCI_CONNECTION_TERMINATED);
}

// Returns -1 without an event when the handle is invalid or this end is not the master. On 0 a
// status event has gone out, which may itself be a refusal because the link is not active.
int bt_hci_link_mode_start(BtHciState *hci, unsigned handle, int interval, int mode)
{
    if (!bt_hci_handle_valid(hci, handle) || !bt_hci_role_master(hci, handle))
        return -1;
    BtHciHandle &h = hci->handles[handle & ~BT_HCI_HANDLE_OFFSET];
    if (h.link->acl_mode != BT_ACL_ACTIVE) {
        bt_hci_event_status(hci, HCI_COMMAND_DISALLOWED);
        return 0;
    }
    bt_hci_event_status(hci, HCI_SUCCESS);
    // An interval of 1600 slots brings the link back to active after one second.
    timer_arm(h.acl_mode_timer, clock_read(vm_clock) + int64_t(interval) * SLOT_NS);
    bt_hci_link_mode_set(hci, h.link, mode, interval);
    return 0;
}

// Must run on the master's controller, because link->handle is the master's number. The link is
// updated first, since the slave's callback reads mode and interval from it for its own host's
// event.
void bt_hci_link_mode_set(BtHciState *hci, BtLink *link, int mode, int interval)
{
    link->acl_mode = mode;
    link->acl_interval = uint16_t(interval);
    bt_hci_mode_change_event(hci, link->handle, mode, interval);
    link->slave->lmp_mode_change(link);
}

// Reports the scanning devices at once, up to the allowance. If some of it is left, completion
// waits until the inquiry time is over; a used-up allowance completes right away. A length of 8
// waits 10.24 seconds.
void bt_hci_inquiry_pass(BtHciState *hci, int length)
{
    hci->inquiry_length = length;
    for (BtDevice *slave = hci->device.net->slaves; slave && hci->responses_left > 0; slave = slave->next) {
        if (slave == &hci->device || !slave->inquiry_scan)
            continue;
        hci->responses_left--;
        hci->responses_seen++;
        bt_hci_inquiry_result(hci, slave);
    }
    if (hci->responses_left)
        timer_arm(hci->inquiry_done_timer, clock_read(vm_clock) + int64_t(length) * INQUIRY_UNIT_NS);
    else
        bt_hci_inquiry_complete(hci);
    // The next pass is timed from the start of this one, not from its completion.
    if (hci->inquiry_periodic)
        timer_arm(hci->inquiry_next_timer, clock_read(vm_clock) + int64_t(hci->inquiry_period) * INQUIRY_UNIT_NS);
}

BtHciInterface *bt_hci_create(BtScatternet *net)
{
    auto *hci = mem_new_zeroed<BtHciState>();
    hci->inquiry_done_timer = timer_alloc(vm_clock, bt_hci_inquiry_done, hci);
    hci->inquiry_next_timer = timer_alloc(vm_clock, bt_hci_inquiry_next, hci);
    hci->accept_timer = timer_alloc(vm_clock, [](void *) {}, hci);
    BtDevice *dev = &hci->device;
    bt_device_setup(dev, net);
    // A device can be either end of a link. Request, disconnect_slave, acl_data and mode_change
    // run when it is the slave; complete, disconnect_master and acl_resp when it is the host.
    dev->lmp_connection_request = bt_hci_on_connection_request;
    dev->lmp_connection_complete = bt_hci_on_connection_complete;
    dev->lmp_disconnect_master = bt_hci_on_disconnect_master;
    dev->lmp_disconnect_slave = bt_hci_on_disconnect_slave;
    dev->lmp_acl_data = bt_hci_on_acl_data;
    dev->lmp_acl_resp = bt_hci_on_acl_resp;
    dev->lmp_mode_change = bt_hci_on_mode_change;
    dev->handle_destroy = bt_hci_on_destroy;
    memcpy(&dev->lmp_caps, bt_hci_lmp_caps, 8);   // the host is little-endian, like the report
    bt_hci_reset(hci);
    hci->iface.bdaddr_set = bt_hci_set_address;
    hci->iface.cmd_send = bt_submit_hci;
    hci->iface.sco_send = bt_submit_sco;
    hci->iface.acl_send = bt_submit_acl;
    // The interface is part of the controller state, so it stays valid only until
    // bt_hci_on_destroy frees that state.
    return &hci->iface;
}
