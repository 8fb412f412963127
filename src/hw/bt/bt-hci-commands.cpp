// The emulated controller's command set: the packet checks, then one case per supported
// command (link control, link policy, controller and baseband, informational and status),
// answered with Command Status, Command Complete and the command's own events.
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "core/timer.h"
#include "hw/bt/bt-hci.h"

namespace {

// Opcodes as OGF << 10 | OCF.
enum : uint16_t {
    // Executes the HCI commands a host sends to the emulated Bluetooth controller. bt_submit_hci
    // checks the header, records the opcode and runs one switch case, which checks its parameters,
    // acts on the controller state or its links and answers. The answers go out through the small
    // helpers that lay out status, handle or address before the payload. The recorded last_opcode
    // is shared with the reply functions, so it has to be set before a reply is sent. Commands
    // that finish through an event send Command Status first and the event after it.
    OP_INQUIRY = 0x0401,
    OP_INQUIRY_CANCEL = 0x0402,
    OP_PERIODIC_INQUIRY = 0x0403,
    OP_EXIT_PERIODIC_INQUIRY = 0x0404,
    OP_CREATE_CONN = 0x0405,
    OP_DISCONNECT = 0x0406,
    OP_CREATE_CONN_CANCEL = 0x0408,
    OP_ACCEPT_CONN_REQ = 0x0409,
    OP_REJECT_CONN_REQ = 0x040a,
    OP_AUTH_REQUESTED = 0x0411,
    OP_SET_CONN_ENCRYPT = 0x0413,
    OP_REMOTE_NAME_REQ = 0x0419,
    OP_REMOTE_NAME_REQ_CANCEL = 0x041a,
    OP_READ_REMOTE_FEATURES = 0x041b,
    OP_READ_REMOTE_EXT_FEATURES = 0x041c,
    OP_READ_REMOTE_VERSION = 0x041d,
    OP_READ_CLOCK_OFFSET = 0x041f,
    OP_READ_LMP_HANDLE = 0x0420,
    OP_HOLD_MODE = 0x0801,
    OP_PARK_MODE = 0x0805,
    OP_EXIT_PARK_MODE = 0x0806,
    OP_ROLE_DISCOVERY = 0x0809,
    OP_SET_EVENT_MASK = 0x0c01,
    OP_RESET = 0x0c03,
    OP_SET_EVENT_FILTER = 0x0c05,
    OP_FLUSH = 0x0c08,
    OP_CHANGE_LOCAL_NAME = 0x0c13,
    OP_READ_LOCAL_NAME = 0x0c14,
    OP_READ_CONN_ACCEPT_TIMEOUT = 0x0c15,
    OP_WRITE_CONN_ACCEPT_TIMEOUT = 0x0c16,
    OP_READ_SCAN_ENABLE = 0x0c19,
    OP_WRITE_SCAN_ENABLE = 0x0c1a,
    OP_READ_CLASS_OF_DEV = 0x0c23,
    OP_WRITE_CLASS_OF_DEV = 0x0c24,
    OP_READ_VOICE_SETTING = 0x0c25,
    OP_WRITE_VOICE_SETTING = 0x0c26,
    OP_HOST_NUM_COMP_PKTS = 0x0c35,
    OP_READ_INQUIRY_MODE = 0x0c44,
    OP_WRITE_INQUIRY_MODE = 0x0c45,
    OP_READ_LOCAL_VERSION = 0x1001,
    OP_READ_LOCAL_COMMANDS = 0x1002,
    OP_READ_LOCAL_FEATURES = 0x1003,
    OP_READ_LOCAL_EXT_FEATURES = 0x1004,
    OP_READ_BUFFER_SIZE = 0x1005,
    OP_READ_COUNTRY_CODE = 0x1007,
    OP_READ_BD_ADDR = 0x1009,
    OP_GET_LINK_QUALITY = 0x1403,
};

// The size of a name on the wire. A name that fills it has no terminating zero, so code reading
// one must bound its length.
constexpr int NAME_LEN = 248;
// Stands in for a requested response count of 0, which means no limit.
constexpr int INQUIRY_RESPONSES_UNLIMITED = 0x7fffffff;
constexpr unsigned HCI_VERSION = 3, LMP_VERSION = 3;   // Bluetooth 2.0
constexpr unsigned HCI_REVISION = 0xa607, LMP_SUBVERSION = 0xa607, MANUFACTURER = 0xa000;

// The initialiser gives 16 bytes and the language zeroes the other 48. In HCI each bit announces
// one supported command, so a command added to the switch needs its bit set here as well.
constexpr uint8_t local_commands[64] = {0xbf, 0x80, 0xf9, 0x03, 0xb2, 0xc0, 0x03, 0xc3,
                                        0x00, 0x0f, 0x80, 0x00, 0xc0, 0x00, 0xe8, 0x13};

// Reports the parameter bytes present, without the three header bytes, and refuses the command.
void short_packet(BtHciState *hci, int present)
{
    fprintf(stderr, "%s: HCI packet too short (%iB)\n", "bt_submit_hci", present);
    bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
}

// An event of {status 0, handle, extra...}, after Command Status 0.
void handle_event(BtHciState *hci, uint8_t code, unsigned handle, const uint8_t *extra, int extra_len,
                  uint8_t status = HCI_SUCCESS)
{
    // Status and handle take 3 of the 16 bytes, so extra may have at most 13; the longest passed
    // here is 10.
    uint8_t p[16] = {status};
    put_le16(p + 1, handle);
    memcpy(p + 3, extra, size_t(extra_len));
    // The command itself was accepted, so this is success even when the event that follows carries
    // an error in status.
    bt_hci_event_status(hci, HCI_SUCCESS);
    bt_hci_event(hci, code, p, 3 + extra_len);
}

// Command Complete {status, handle, extra...}.
void complete_handle(BtHciState *hci, uint8_t status, unsigned handle, const uint8_t *extra = nullptr,
                     int extra_len = 0)
{
    // The same layout and limit as in handle_event: at most 13 extra bytes.
    uint8_t p[16] = {status};
    put_le16(p + 1, handle);
    // extra is null by default, and memcpy must not be given a null pointer even for a length of
    // 0.
    if (extra_len)
        memcpy(p + 3, extra, size_t(extra_len));
    bt_hci_event_complete(hci, p, 3 + extra_len);
}

void complete_addr(BtHciState *hci, uint8_t status, const uint8_t *addr)
{
    uint8_t p[7] = {status};
    memcpy(p + 1, addr, 6);
    bt_hci_event_complete(hci, p, 7);
}

// Success followed by the payload. The buffer leaves room for 254 bytes after the status; the
// longest payload here is the 248-byte local name.
void complete_bytes(BtHciState *hci, const uint8_t *bytes, int len)
{
    uint8_t p[255] = {HCI_SUCCESS};
    memcpy(p + 1, bytes, size_t(len));
    bt_hci_event_complete(hci, p, 1 + len);
}

// The value goes out low byte first, as HCI sends its numbers: 0x1234 becomes 34 12.
void complete_u16(BtHciState *hci, unsigned v)
{
    uint8_t b[2];
    put_le16(b, v);
    complete_bytes(hci, b, 2);
}

void name_field(uint8_t *out, const char *name)
{
    // Clearing the whole field first keeps stack contents out of the event. At most 247 bytes are
    // then copied, so the field ends in a zero, and a null name gives an empty one.
    memset(out, 0, NAME_LEN);
    if (name)
        memcpy(out, name, size_t(str_nlen(name, NAME_LEN - 1)));
}

// Sets the counters that an inquiry pass works with, so callers run it before bt_hci_inquiry_pass.
void start_inquiry(BtHciState *hci, int periodic, int responses)
{
    hci->inquiry_active = 1;
    hci->inquiry_periodic = periodic;
    hci->responses_left = responses ? responses : INQUIRY_RESPONSES_UNLIMITED;
    hci->responses_seen = 0;
}

// Looks for an address among the connections still being set up, and takes it off the list if
// remove is set.
bool address_awaited(BtHciState *hci, const uint8_t *addr, bool remove)
{
    for (int i = 0; i < hci->awaiting_count; i++) {
        if (!memcmp(hci->awaiting[i], addr, 6)) {
            // The last entry fills the gap, which changes the order: removing A from A, B, C
            // leaves C, B.
            if (remove)
                memcpy(hci->awaiting[i], hci->awaiting[--hci->awaiting_count], 6);
            return true;
        }
    }
    return false;
}

// Tells whether a link exists to this address with us as master. Bit i of master_bitmap belongs to
// handle slot i, and the peer is then the slave end of the link.
bool master_of(BtHciState *hci, const uint8_t *addr)
{
    for (unsigned i = 0; i < BT_HCI_HANDLES; i++) {
        const BtLink *link = hci->handles[i].link;
        if (link && (hci->master_bitmap & (1u << i)) && !memcmp(link->slave->bd_addr, addr, 6))
            return true;
    }
    return false;
}

// Hold and park intervals: even slot counts within the command's limits.
bool mode_interval_ok(unsigned max, unsigned min, unsigned least, unsigned most)
{
    // With limits 2 and 0xff00, a minimum of 0x0400 and maximum of 0x0800 pass, while a minimum of
    // 0x0401 fails for being odd.
    return min <= max && min >= least && max <= most && !(min & 1) && !(max & 1);
}

// Shared by hold and park. The parameters are handle, maximum and minimum interval, two bytes
// each; the maximum is the one the link is given.
void mode_command(BtHciState *hci, const uint8_t *p, int mode, unsigned least, unsigned most)
{
    unsigned max = get_le16(p + 2), min = get_le16(p + 4);
    if (!mode_interval_ok(max, min, least, most)) {
        bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
        return;
    }
    // A negative result is answered here as a missing connection; on success this function sends
    // nothing itself.
    if (bt_hci_link_mode_start(hci, get_le16(p), int(max), mode) < 0)
        bt_hci_event_status(hci, HCI_NO_CONNECTION);
}

}  // namespace

// Handles one complete command packet: two opcode bytes, one length byte, then the parameters. It
// returns after the command has been answered or dropped.
void bt_submit_hci(BtHciInterface *iface, const uint8_t *data, int len)
{
    BtHciState *hci = bt_hci_from_iface(iface);
    if (len < 3) {
        fprintf(stderr, "%s: HCI packet too short (%iB)\n", "bt_submit_hci", len);
        bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
        return;
    }
    uint16_t opcode = uint16_t(get_le16(data));
    // The replies carry this opcode, so it is stored before any case runs.
    hci->last_opcode = opcode;
    // The group is the top six bits and the command the low ten: 0x0c03 is group 3, command 3. A
    // zero in either is dropped without a reply.
    if ((opcode >> 10) == 0 || (opcode & 0x3ff) == 0)
        return;
    // A packet that promises more parameter bytes than it brings is dropped without a reply;
    // surplus bytes are accepted.
    if (data[2] > len - 3)
        return;
    const uint8_t *p = data + 3;
    const int n = len - 3;   // the bytes present, whatever the length byte says
    // Sends the error reply itself when bytes are missing, so a case just returns on false. Each
    // case must call it before it reads its parameters.
    auto needs = [&](int min) {
        if (n >= min)
            return true;
        short_packet(hci, n);
        return false;
    };
    // Commands on a handle: false (after the reply the command gives) when it is not valid.
    auto valid = [&](unsigned handle) { return bt_hci_handle_valid(hci, handle); };
    BtScatternet *net = hci->device.net;

    switch (opcode) {
    case OP_INQUIRY:
        if (!needs(5))
            return;
        // The first three bytes, the access code, are not looked at; p[3] is the inquiry length
        // and p[4] the response limit.
        if (p[3] == 0) {
            bt_hci_event_complete_status(hci, HCI_INVALID_PARAMETERS);
            return;
        }
        start_inquiry(hci, 0, p[4]);
        // The status has to precede the inquiry results that the pass may produce.
        bt_hci_event_status(hci, HCI_SUCCESS);
        bt_hci_inquiry_pass(hci, p[3]);
        return;
    case OP_INQUIRY_CANCEL:
        // A periodic inquiry is not ended by this command; it has its own exit command below.
        if (hci->inquiry_active && !hci->inquiry_periodic) {
            hci->inquiry_active = 0;
            // Without this the timer would still announce the end of an inquiry that was
            // cancelled.
            timer_cancel(hci->inquiry_done_timer);
            bt_hci_event_complete_status(hci, HCI_SUCCESS);
        } else {
            fprintf(stderr, "%s: Inquiry Cancel should only be issued after the Inquiry command has been "
                            "issued, a Command Status event has been received for the Inquiry command, and "
                            "before the Inquiry Complete event occurs",
                    "bt_submit_hci");
            bt_hci_event_complete_status(hci, HCI_COMMAND_DISALLOWED);
        }
        return;
    case OP_PERIODIC_INQUIRY: {
        if (!needs(9))
            return;
        unsigned max = get_le16(p), min = get_le16(p + 2), length = p[7];
        // The rule is length < min < max. The smallest accepted set is length 1, min 2 and max 3,
        // so the last two tests already follow from the others.
        if (!(length < min && min < max && length >= 1 && min >= 2 && max >= 3)) {
            bt_hci_event_complete_status(hci, HCI_INVALID_PARAMETERS);
            return;
        }
        start_inquiry(hci, 1, p[8]);
        // The period is fixed at the maximum given; the minimum serves for the check alone.
        hci->inquiry_period = int(max);
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        bt_hci_inquiry_pass(hci, int(length));
        return;
    }
    case OP_EXIT_PERIODIC_INQUIRY:
        if (hci->inquiry_active && hci->inquiry_periodic) {
            hci->inquiry_active = 0;
            // Two timers can be pending, one for the end of the running pass and one for the start
            // of the next, and both must be stopped.
            timer_cancel(hci->inquiry_done_timer);
            timer_cancel(hci->inquiry_next_timer);
            bt_hci_event_complete_status(hci, HCI_SUCCESS);
        } else {
            bt_hci_event_complete_status(hci, HCI_COMMAND_DISALLOWED);
        }
        return;
    case OP_CREATE_CONN: {
        if (!needs(13))
            return;
        // Refused before anything is started, which bounds the list of awaited addresses by the
        // number of handles.
        if (hci->awaiting_count >= BT_HCI_HANDLES) {
            bt_hci_event_status(hci, HCI_REJECTED_LIMITED_RESOURCES);
            return;
        }
        // From here on the outcome, good or bad, is reported by an event, so the status is sent
        // before the target is looked up.
        bt_hci_event_status(hci, HCI_SUCCESS);
        BtDevice *target = bt_scatternet_find_slave(net, p);
        // An unknown address and the controller's own one both end as a failed connection.
        if (!target || target == &hci->device)
            bt_hci_report_connection_failed(hci, p);
        else
            bt_hci_connect(hci, target);
        return;
    }
    case OP_DISCONNECT:
        if (!needs(3))
            return;
        if (!valid(get_le16(p))) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            return;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        // The third byte is the reason the host gives for the disconnection.
        bt_hci_link_disconnect(hci, get_le16(p), p[2]);
        return;
    case OP_CREATE_CONN_CANCEL:
        if (!needs(6))
            return;
        // Cancelling works while the address is still awaited. Later the error tells the host
        // whether the connection already exists or was never there.
        if (address_awaited(hci, p, true))
            complete_addr(hci, HCI_SUCCESS, p);
        else
            complete_addr(hci, master_of(hci, p) ? HCI_ACL_CONNECTION_EXISTS : HCI_NO_CONNECTION, p);
        return;
    case OP_ACCEPT_CONN_REQ:
    case OP_REJECT_CONN_REQ: {
        if (!needs(7))
            return;
        // The answer must name the device that is asking right now; with no request pending, or
        // another address, it is refused.
        BtDevice *requester = hci->pending_requester;
        if (!requester || memcmp(requester->bd_addr, p, 6)) {
            bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
            return;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        if (opcode == OP_ACCEPT_CONN_REQ)
            bt_hci_connection_accept(hci, requester);   // the role byte is ignored: we stay slave
        else
            bt_hci_connection_reject(hci, requester, p[6]);
        return;
    }
    // These four share the handle check and the reply pattern of status and event, and differ in
    // the event's payload.
    case OP_AUTH_REQUESTED:
    case OP_READ_REMOTE_FEATURES:
    case OP_READ_REMOTE_VERSION:
    case OP_READ_CLOCK_OFFSET: {
        if (!needs(2))
            return;
        unsigned handle = get_le16(p);
        if (!valid(handle)) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            return;
        }
        // Looked up after the validity check, as an unknown handle has no peer.
        BtDevice *peer = bt_hci_handle_peer(hci, handle);
        uint8_t extra[8];
        switch (opcode) {
        // Authentication succeeds at once, with no key exchange; the length of 0 means that
        // nothing is read from the unset extra array.
        case OP_AUTH_REQUESTED:
            handle_event(hci, EVT_AUTH_COMPLETE, handle, extra, 0);
            break;
        case OP_READ_REMOTE_FEATURES:
            memcpy(extra, &peer->lmp_caps, 8);
            handle_event(hci, EVT_READ_REMOTE_FEATURES_COMPLETE, handle, extra, 8);
            break;
        // The peer is reported with the same constants that this controller gives for itself: 1 +
        // 2 + 2 bytes.
        case OP_READ_REMOTE_VERSION:
            extra[0] = LMP_VERSION;
            put_le16(extra + 1, MANUFACTURER);
            put_le16(extra + 3, LMP_SUBVERSION);
            handle_event(hci, EVT_READ_REMOTE_VERSION_COMPLETE, handle, extra, 5);
            break;
        // The clock offset command, the one of the four that has no label here.
        default:
            put_le16(extra, peer->clkoff);
            handle_event(hci, EVT_READ_CLOCK_OFFSET_COMPLETE, handle, extra, 2);
            break;
        }
        return;
    }
    case OP_SET_CONN_ENCRYPT:
        if (!needs(3))
            return;
        if (!valid(get_le16(p))) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            return;
        }
        // The requested on/off byte is echoed as the new encryption state; nothing is encrypted
        // here.
        handle_event(hci, EVT_ENCRYPT_CHANGE, get_le16(p), p + 2, 1);
        return;
    case OP_READ_REMOTE_EXT_FEATURES: {
        if (!needs(3))
            return;
        if (!valid(get_le16(p))) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            return;
        }
        const uint8_t extra[10] = {};   // page 0, maximum page 0, no features
        // The command is accepted with a success status, and the refusal is carried by the event.
        handle_event(hci, EVT_READ_REMOTE_EXT_FEATURES_COMPLETE, get_le16(p), extra, 10, HCI_UNSUPPORTED_FEATURE);
        return;
    }
    case OP_REMOTE_NAME_REQ: {
        if (!needs(10))
            return;
        BtDevice *slave = bt_scatternet_find_slave(net, p);
        if (!slave) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            return;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        // 1 + 6 + 248 makes 255 bytes, the most that the one-byte length of an HCI event can
        // describe. The name field cannot grow.
        uint8_t ev[1 + 6 + NAME_LEN] = {HCI_SUCCESS};
        memcpy(ev + 1, p, 6);
        name_field(ev + 7, slave->lmp_name);
        bt_hci_event(hci, EVT_REMOTE_NAME_REQ_COMPLETE, ev, sizeof ev);
        return;
    }
    case OP_REMOTE_NAME_REQ_CANCEL:
        if (!needs(6))
            return;
        // A name request is answered in full within its own case, so there is never one left to
        // cancel.
        complete_addr(hci, HCI_INVALID_PARAMETERS, p);
        return;
    case OP_READ_LMP_HANDLE: {
        if (!needs(2))
            return;
        const uint8_t extra[5] = {};
        // No LMP handle is offered for any connection handle; the five extra bytes are zero and
        // keep the reply at its full length.
        complete_handle(hci, HCI_NO_CONNECTION, get_le16(p), extra, 5);
        return;
    }
    case OP_HOLD_MODE:
        if (needs(6))
            mode_command(hci, p, BT_ACL_HOLD, 2, 0xff00);
        return;
    case OP_PARK_MODE:
        // Since both intervals must be even, the largest that passes is 0xfffe, although the limit
        // is 0xffff.
        if (needs(6))
            mode_command(hci, p, BT_ACL_PARKED, 0x0e, 0xffff);
        return;
    case OP_EXIT_PARK_MODE: {
        if (!needs(2))
            return;
        unsigned handle = get_le16(p);
        // Leaving park is accepted from the master of the link; a slave gets the same error as for
        // an unknown handle.
        if (!valid(handle) || !bt_hci_role_master(hci, handle)) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            return;
        }
        // Handles seen by the host have BT_HCI_HANDLE_OFFSET added, and clearing it gives the
        // table index. This relies on the validity check above.
        BtHciHandle &h = hci->handles[handle & ~BT_HCI_HANDLE_OFFSET];
        if (h.link->acl_mode != BT_ACL_PARKED) {
            bt_hci_event_status(hci, HCI_COMMAND_DISALLOWED);
            return;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        // A timer left over from the park command would otherwise fire on a link that is active
        // again.
        timer_cancel(h.acl_mode_timer);
        bt_hci_link_mode_set(hci, h.link, BT_ACL_ACTIVE, 0);
        return;
    }
    case OP_ROLE_DISCOVERY: {
        if (!needs(2))
            return;
        unsigned handle = get_le16(p);
        // Role 1 is slave and 0 is master; the reply for an unknown handle carries the 1 as
        // filler.
        uint8_t role = 1;
        if (!valid(handle)) {
            complete_handle(hci, HCI_NO_CONNECTION, handle, &role, 1);
            return;
        }
        role = bt_hci_role_master(hci, handle) ? 0 : 1;
        complete_handle(hci, HCI_SUCCESS, handle, &role, 1);
        return;
    }
    case OP_SET_EVENT_MASK:
        if (!needs(8))
            return;
        memcpy(hci->event_mask, p, 8);
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    case OP_RESET:
        // Done before the replies, so that they leave from a controller already in its reset
        // state.
        bt_hci_reset(hci);
        bt_hci_event_status(hci, HCI_SUCCESS);   // opcode 0, as CSR controllers answer
        // Current host stacks wait for the completion the core specification gives Reset.
        hci->last_opcode = OP_RESET;
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        // Back to the value that the reset left, so that the Reset opcode does not stick to later
        // replies.
        hci->last_opcode = 0;
        return;
    case OP_SET_EVENT_FILTER:
        // Filter type 0 clears the filters and has no further parameter; other types bring at
        // least a condition byte.
        if (!needs(1) || (p[0] && !needs(2)))
            return;
        bt_hci_event_complete_status(hci, HCI_SUCCESS);   // no filter is applied
        return;
    case OP_FLUSH: {
        if (!needs(2))
            return;
        unsigned handle = get_le16(p);
        if (!valid(handle)) {
            complete_handle(hci, HCI_NO_CONNECTION, handle);
            return;
        }
        uint8_t ev[2];
        put_le16(ev, handle);
        // The event comes before the completion and reports the flush as done; no data is
        // discarded in this case.
        bt_hci_event(hci, EVT_FLUSH_OCCURRED, ev, 2);
        complete_handle(hci, HCI_SUCCESS, handle);
        return;
    }
    case OP_CHANGE_LOCAL_NAME:
        if (!needs(NAME_LEN))
            return;
        // The device owns its name, so the old copy is released before the new one is made. The
        // copy is bounded because a 248-byte name from the host may lack its zero.
        mem_free(hci->device.lmp_name);
        hci->device.lmp_name = str_dup_bounded(reinterpret_cast<const char *>(p), NAME_LEN);
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    case OP_READ_LOCAL_NAME: {
        uint8_t name[NAME_LEN];
        memset(name, 0, sizeof name);
        if (hci->device.lmp_name)
            memcpy(name, hci->device.lmp_name, size_t(str_nlen(hci->device.lmp_name, NAME_LEN)));
        complete_bytes(hci, name, NAME_LEN);
        return;
    }
    case OP_READ_CONN_ACCEPT_TIMEOUT:
        complete_u16(hci, hci->accept_timeout);
        return;
    case OP_WRITE_CONN_ACCEPT_TIMEOUT: {
        if (!needs(2))
            return;
        unsigned v = get_le16(p);
        // Accepts 1 to 0xb540; a refused value leaves the old timeout in place.
        if (v == 0 || v > 0xb540) {
            bt_hci_event_complete_status(hci, HCI_INVALID_PARAMETERS);
            return;
        }
        hci->accept_timeout = uint16_t(v);
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    }
    case OP_READ_SCAN_ENABLE: {
        // Bit 0 is inquiry scan and bit 1 page scan, so 3 means that both are on. The write
        // command below splits the byte the same way and ignores the higher bits.
        uint8_t scan = uint8_t((hci->device.inquiry_scan ? 1 : 0) | (hci->device.page_scan ? 2 : 0));
        complete_bytes(hci, &scan, 1);
        return;
    }
    case OP_WRITE_SCAN_ENABLE:
        if (!needs(1))
            return;
        hci->device.inquiry_scan = p[0] & 1;
        hci->device.page_scan = (p[0] >> 1) & 1;
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    case OP_READ_CLASS_OF_DEV:
        complete_bytes(hci, hci->device.dev_class, 3);
        return;
    case OP_WRITE_CLASS_OF_DEV:
        if (!needs(3))
            return;
        memcpy(hci->device.dev_class, p, 3);
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    case OP_READ_VOICE_SETTING:
        complete_u16(hci, hci->voice_setting);
        return;
    case OP_WRITE_VOICE_SETTING:
        if (!needs(2))
            return;
        hci->voice_setting = uint16_t(get_le16(p));
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    case OP_HOST_NUM_COMP_PKTS:
        // The count byte has to be known to be present before it is used: a count of 2 then asks
        // for 5 bytes.
        if (!needs(1) || !needs(2 * p[0] + 1))
            return;
        // With valid handles the command gets no reply at all, as HCI lays down for it; each
        // invalid handle produces an error.
        for (int i = 0; i < p[0]; i++)
            if (!valid(get_le16(p + 1 + 2 * i)))
                bt_hci_event_complete_status(hci, HCI_INVALID_PARAMETERS);
        return;
    case OP_READ_INQUIRY_MODE: {
        uint8_t mode = uint8_t(hci->inquiry_mode);
        complete_bytes(hci, &mode, 1);
        return;
    }
    case OP_WRITE_INQUIRY_MODE:
        if (!needs(1))
            return;
        // Modes 0 and 1 are accepted; the mode is left as it was for anything higher.
        if (p[0] > 1) {
            bt_hci_event_complete_status(hci, HCI_INVALID_PARAMETERS);
            return;
        }
        hci->inquiry_mode = p[0];
        bt_hci_event_complete_status(hci, HCI_SUCCESS);
        return;
    case OP_READ_LOCAL_VERSION: {
        // Laid out as 1 + 2 + 1 + 2 + 2 bytes, with the two-byte numbers low byte first.
        uint8_t v[8];
        v[0] = HCI_VERSION;
        put_le16(v + 1, HCI_REVISION);
        v[3] = LMP_VERSION;
        put_le16(v + 4, MANUFACTURER);
        put_le16(v + 6, LMP_SUBVERSION);
        complete_bytes(hci, v, 8);
        return;
    }
    case OP_READ_LOCAL_COMMANDS:
        complete_bytes(hci, local_commands, 64);
        return;
    case OP_READ_LOCAL_FEATURES:
        complete_bytes(hci, reinterpret_cast<const uint8_t *>(&hci->device.lmp_caps), 8);
        return;
    case OP_READ_LOCAL_EXT_FEATURES: {
        if (!needs(1))
            return;
        // The page asked for is echoed, followed by a highest page of 0. Pages other than 0 are
        // answered with success and zeroed features.
        uint8_t v[10] = {p[0], 0};
        if (p[0] == 0)
            memcpy(v + 2, &hci->device.lmp_caps, 8);
        complete_bytes(hci, v, 10);
        return;
    }
    case OP_READ_BUFFER_SIZE: {
        // ACL length (2), SCO length (1), ACL count (2) and SCO count (2). With a count of 1 the
        // host may have a single ACL packet of up to 512 bytes outstanding.
        uint8_t v[7] = {};
        put_le16(v, 0x0200);   // ACL packet length; SCO packet length 0
        put_le16(v + 3, 1);    // ACL packets; SCO packets 0
        complete_bytes(hci, v, 7);
        return;
    }
    case OP_READ_COUNTRY_CODE: {
        uint8_t code = 0;
        complete_bytes(hci, &code, 1);
        return;
    }
    case OP_READ_BD_ADDR:
        complete_bytes(hci, hci->device.bd_addr, 6);
        return;
    case OP_GET_LINK_QUALITY: {
        if (!needs(2))
            return;
        // The highest quality is reported whatever the link; for an unknown handle the status
        // alone tells the difference.
        uint8_t quality = 0xff;
        unsigned handle = get_le16(p);
        complete_handle(hci, valid(handle) ? HCI_SUCCESS : HCI_NO_CONNECTION, handle, &quality, 1);
        return;
    }
    default:
        // A command without a case still gets an answer, so that the host does not wait for one.
        bt_hci_event_status(hci, HCI_UNKNOWN_COMMAND);
        return;
    }
}
