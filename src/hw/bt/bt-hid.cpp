// The Bluetooth HID keyboard: an L2CAP device with the SDP server, a control channel on PSM
// 0x11 and an interrupt channel on PSM 0x13, which relays the HID protocol to an internal
// "usb-kbd" device through the USB device operations.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "hw/bt/bt.h"
#include "hw/usb/usb.h"

namespace {

// Counts the header byte too, so one packet carries at most 47 report bytes. A packet of exactly
// 48 bytes tells the receiver that a DATC packet follows.
constexpr int BT_HID_MTU = 48;
constexpr int BT_HID_BUFFER = 1024;

// Transaction types, the high nibble of a packet's first byte. The low nibble is a parameter whose
// meaning depends on the type.
enum : int {
    BT_HANDSHAKE = 0,
    BT_HID_CONTROL = 1,
    BT_GET_REPORT = 4,
    BT_SET_REPORT = 5,
    BT_GET_PROTOCOL = 6,
    BT_SET_PROTOCOL = 7,
    BT_GET_IDLE = 8,
    BT_SET_IDLE = 9,
    BT_DATA = 10,
    BT_DATC = 11,
};

enum : uint8_t { BT_HS_SUCCESSFUL = 0, BT_HS_ERR_UNSUPPORTED_REQUEST = 3, BT_HS_ERR_INVALID_PARAMETER = 4 };
enum : int { BT_HC_NOP = 0, BT_HC_HARD_RESET = 1, BT_HC_SOFT_RESET = 2, BT_HC_SUSPEND = 3,
             BT_HC_EXIT_SUSPEND = 4, BT_HC_VIRTUAL_CABLE_UNPLUG = 5 };
enum : int { BT_DATA_OTHER = 0, BT_DATA_INPUT = 1, BT_DATA_OUTPUT = 2, BT_DATA_FEATURE = 3 };
// TRANSACTION lasts from a completely full SET_REPORT packet until a shorter DATC ends it. SUSPEND
// is left by an exit-suspend request, by new keyboard input or by a reset.
enum : int { BT_STATE_READY = 0, BT_STATE_TRANSACTION = 1, BT_STATE_SUSPEND = 2 };

// HID class requests to the keyboard model, as bmRequestType << 8 | bRequest.
constexpr int USB_GET_IDLE = 0xa102;
constexpr int USB_SET_IDLE = 0x210a;
constexpr int USB_SET_PROTOCOL = 0x210b;

struct BtHidReport {
    int len;
    uint8_t buffer[BT_HID_BUFFER];
};

// btdev must stay the first member, since hid_of() and bt_hid_destroy() reach this record by
// casting the device pointer. A null channel pointer means that channel is closed.
struct BtHidDevice {
    BtL2capDevice btdev;
    BtL2capChannelParams *control;
    BtL2capChannelParams *interrupt;
    // Owned by this record: created in bt_keyboard_create() and destroyed in bt_hid_destroy().
    USBDeviceState *usbdev;
    // HID protocol number as the host sends it: 0 is boot, 1 is report. Both a reset and a new
    // connection return it to 1.
    int protocol;
    int connected;
    int data_type;
    int intr_continues;
    // The first three hold the latest report of each kind, which GET_REPORT answers from.
    // intr_buffer collects an output report arriving in pieces, so a half-received one does not
    // show in output.
    BtHidReport input, output, feature, intr_buffer;
    int state;
};

BtHidDevice *hid_of(BtL2capDevice *dev) { return reinterpret_cast<BtHidDevice *>(dev); }

bool bt_hid_connected(const BtHidDevice *s) { return s->control && s->interrupt; }

// Called after either channel pointer changes. The keyboard is reset only on the step from not
// connected to connected, so a further call while both stay open leaves its state alone.
void bt_hid_connected_update(BtHidDevice *s)
{
    int prev = s->connected;
    s->connected = bt_hid_connected(s);
    // The keyboard hides while a host holds both channels.
    s->btdev.device.inquiry_scan = !s->connected;
    s->btdev.device.page_scan = !s->connected;
    if (s->connected && !prev) {
        s->usbdev->info->handle_reset(s->usbdev);
        s->protocol = 1;
    }
}

// DATA (then DATC) packets of at most remote_mtu - 1 payload bytes; a packet that is exactly
// full is followed by another, empty if nothing is left.
void bt_hid_send_data(BtL2capChannelParams *ch, int type, const uint8_t *data, int len)
{
    int header = BT_DATA << 4 | type;
    // One byte of each packet is the header. With a remote MTU of 48, 100 bytes go out as 47, 47
    // and 6, and 94 bytes as 47, 47 and an empty DATC. The room must be positive or the loop would
    // not end; the L2CAP side ensures this by refusing an MTU below its minimum.
    int room = ch->remote_mtu - 1;
    for (;;) {
        int n = std::min(len, room);
        uint8_t *pkt = ch->new_sdu(ch, n + 1);
        pkt[0] = uint8_t(header);
        memcpy(pkt + 1, data, size_t(n));
        ch->sdu_out(ch);
        data += n;
        len -= n;
        header = BT_DATC << 4 | type;
        if (n < room)
            return;
    }
}

// Needs an open control channel, as the pointer is used unchecked. new_sdu and sdu_out form a pair
// around one shared frame buffer, so nothing else may be built between them.
void bt_hid_send_control(BtHidDevice *s, uint8_t byte)
{
    uint8_t *pkt = s->control->new_sdu(s->control, 1);
    pkt[0] = byte;
    s->control->sdu_out(s->control);
}

void bt_hid_send_handshake(BtHidDevice *s, uint8_t result) { bt_hid_send_control(s, BT_HANDSHAKE << 4 | result); }

// Hands the stored output report to the keyboard model as a USB OUT transfer on endpoint 1. The
// model's return value becomes the stored length, so a later GET_REPORT for output shows what the
// model took.
void bt_hid_deliver_output(BtHidDevice *s)
{
    USBRequestPacket p{};
    p.pid = USB_TOKEN_OUT;
    p.devep = 1;
    p.data = s->output.buffer;
    p.len = s->output.len;
    int ret = s->usbdev->info->handle_data(s->usbdev, &p);
    // A refused report leaves nothing stored (the model answers with a negative code).
    s->output.len = std::max(ret, 0);
}

void bt_hid_deliver(BtHidDevice *s)
{
    if (s->data_type == BT_DATA_OUTPUT)
        bt_hid_deliver_output(s);
    // Feature reports are only kept.
}

// Appends to a report; false when its 1024 bytes cannot take the payload.
bool bt_hid_append(BtHidReport *r, const uint8_t *data, int len)
{
    if (r->len + len > BT_HID_BUFFER)
        return false;
    memcpy(r->buffer + r->len, data, size_t(len));
    r->len += len;
    return true;
}

// The two-bit report type 0 has no buffer and gives null, which GET_REPORT turns into an
// invalid-parameter answer.
BtHidReport *bt_hid_report_of(BtHidDevice *s, int type)
{
    switch (type) {
    case BT_DATA_INPUT: return &s->input;
    case BT_DATA_OUTPUT: return &s->output;
    case BT_DATA_FEATURE: return &s->feature;
    default: return nullptr;
    }
}

void bt_hid_reset(BtHidDevice *s)
{
    BtDevice *dev = &s->btdev.device;
    // Setting the Bluetooth part up again keeps what the device was created with.
    uint8_t addr[6], dev_class[3];
    memcpy(addr, dev->bd_addr, 6);
    memcpy(dev_class, dev->dev_class, 3);
    char *name = dev->lmp_name;
    // bt_l2cap_device_setup() installs its own destroy handler. Without this copy the HID one
    // would be lost, and with it the release of the USB keyboard and of this record.
    void (*destroy)(BtDevice *) = dev->handle_destroy;
    BtScatternet *net = dev->net;
    bt_device_done(dev);
    bt_l2cap_device_setup(&s->btdev, net);
    memcpy(dev->bd_addr, addr, 6);
    memcpy(dev->dev_class, dev_class, 3);
    dev->lmp_name = name;
    dev->handle_destroy = destroy;
    // Setup has just rewritten the device part, so visibility is derived again from the
    // connection, which a reset does not close.
    dev->inquiry_scan = dev->page_scan = !s->connected;

    s->usbdev->info->handle_reset(s->usbdev);
    s->protocol = 1;
    s->state = BT_STATE_READY;
    s->intr_continues = 0;
    s->input.len = s->output.len = s->feature.len = s->intr_buffer.len = 0;
}

// Handles one control packet, which must hold at least its header byte. Branches that refuse a
// request set invalid, and a single handshake at the end reports it, so a branch must not send its
// own error as well.
void bt_hid_control_transaction(BtHidDevice *s, const uint8_t *data, int len)
{
    int type = data[0] >> 4, parameter = data[0] & 0x0f;
    bool invalid = false;
    switch (type) {
    case BT_HANDSHAKE:
    case BT_DATA:
        invalid = true;
        break;
    case BT_HID_CONTROL:
        if (len != 1) {
            invalid = true;
            break;
        }
        // Tested before the transaction check, so an unplug is accepted in any state, even between
        // the pieces of a SET_REPORT.
        if (parameter == BT_HC_VIRTUAL_CABLE_UNPLUG)
            break;   // the channels close when the host drops them
        if (s->state == BT_STATE_TRANSACTION) {
            invalid = true;
            break;
        }
        switch (parameter) {
        case BT_HC_NOP:
            break;
        case BT_HC_HARD_RESET:
        case BT_HC_SOFT_RESET:
            bt_hid_reset(s);
            break;
        case BT_HC_SUSPEND:
            if (s->state == BT_STATE_READY)
                s->state = BT_STATE_SUSPEND;
            else
                invalid = true;
            break;
        case BT_HC_EXIT_SUSPEND:
            if (s->state == BT_STATE_SUSPEND)
                s->state = BT_STATE_READY;
            else
                invalid = true;
            break;
        default:
            invalid = true;
        }
        break;
    case BT_GET_REPORT: {
        // Bit 3 of the parameter says that a two-byte size limit follows. The request 49 08 00 has
        // parameter 9: it is sized, names report type 1 (input) and limits the answer to 8 bytes.
        bool sized = parameter & 8;
        if ((sized ? len != 3 : len != 1) || s->state != BT_STATE_READY) {
            invalid = true;
            break;
        }
        int limit = sized ? int(data[1] | data[2] << 8) : BT_HID_BUFFER;
        BtHidReport *r = bt_hid_report_of(s, parameter & 3);
        if (!r) {
            invalid = true;
            break;
        }
        // Answers from the stored copy without polling the keyboard. An empty report still
        // produces one packet holding just the header.
        bt_hid_send_data(s->control, parameter & 3, r->buffer, std::min(r->len, limit));
        break;
    }
    case BT_SET_REPORT:
        if (len < 2 || len > BT_HID_MTU || s->state != BT_STATE_READY ||
            ((parameter & 3) != BT_DATA_OUTPUT && (parameter & 3) != BT_DATA_FEATURE)) {
            invalid = true;
            break;
        }
        // Kept because the DATC packets that may follow are appended to the report chosen here;
        // their own low nibble is not looked at.
        s->data_type = parameter & 3;
        {
            BtHidReport *r = bt_hid_report_of(s, s->data_type);
            // A new SET_REPORT replaces the old contents. The length check above leaves at most 47
            // bytes, well inside the buffer.
            r->len = len - 1;
            memcpy(r->buffer, data + 1, size_t(len - 1));
        }
        // A full packet means more is coming. A 48-byte packet stores 47 bytes and waits; a
        // 10-byte DATC then adds 9, and the 56-byte report is delivered.
        if (len == BT_HID_MTU)
            s->state = BT_STATE_TRANSACTION;
        else
            bt_hid_deliver(s);
        break;
    case BT_DATC:
        if (len > BT_HID_MTU || s->state != BT_STATE_TRANSACTION) {
            invalid = true;
            break;
        }
        // On overflow the transaction is abandoned, so further DATC packets are refused until a
        // new SET_REPORT. With full packets this happens at the 22nd, since 21 × 47 is 987 and
        // another 47 would pass 1024.
        if (!bt_hid_append(bt_hid_report_of(s, s->data_type), data + 1, len - 1)) {
            s->state = BT_STATE_READY;
            invalid = true;
            break;
        }
        if (len < BT_HID_MTU) {
            bt_hid_deliver(s);
            s->state = BT_STATE_READY;
        }
        break;
    case BT_GET_PROTOCOL:
        if (len != 1 || s->state == BT_STATE_TRANSACTION) {
            invalid = true;
            break;
        }
        bt_hid_send_control(s, uint8_t(s->protocol));
        break;
    case BT_SET_PROTOCOL:
        if (len != 1 || s->state == BT_STATE_TRANSACTION || parameter > 1) {
            invalid = true;
            break;
        }
        s->protocol = parameter;
        s->usbdev->info->handle_control(s->usbdev, USB_SET_PROTOCOL, parameter, 0, 0, s->usbdev->data_buf);
        bt_hid_send_handshake(s, BT_HS_SUCCESSFUL);
        break;
    case BT_GET_IDLE: {
        if (len != 1 || s->state == BT_STATE_TRANSACTION) {
            invalid = true;
            break;
        }
        uint8_t *buf = s->usbdev->data_buf;
        // Cleared first so that the host reads 0 if the model writes nothing.
        buf[0] = 0;
        s->usbdev->info->handle_control(s->usbdev, USB_GET_IDLE, 0, 0, 1, buf);
        bt_hid_send_control(s, buf[0]);
        break;
    }
    case BT_SET_IDLE:
        if (len != 2 || s->state == BT_STATE_TRANSACTION) {
            invalid = true;
            break;
        }
        // The idle rate goes in the high byte of the request value and 0 in the low byte: a rate
        // of 0x7d is passed as 0x7d00.
        if (s->usbdev->info->handle_control(s->usbdev, USB_SET_IDLE, data[1] << 8, 0, 0, s->usbdev->data_buf) < 0)
            invalid = true;
        else
            bt_hid_send_handshake(s, BT_HS_SUCCESSFUL);
        break;
    default:   // reserved types, and the obsolete 2 and 3
        bt_hid_send_handshake(s, BT_HS_ERR_UNSUPPORTED_REQUEST);
        break;
    }
    if (invalid)
        bt_hid_send_handshake(s, BT_HS_ERR_INVALID_PARAMETER);
}

void bt_hid_control_sdu(void *opaque, const uint8_t *data, int len)
{
    // The transaction handler reads the header byte unconditionally, so an empty SDU is dropped
    // here.
    if (len > 0)
        bt_hid_control_transaction(static_cast<BtHidDevice *>(opaque), data, len);
}

void bt_hid_bad_interrupt()
{
    fprintf(stderr, "%s: bad transaction on Interrupt channel.\n", "bt_hid_interrupt_sdu");
}

void bt_hid_interrupt_sdu(void *opaque, const uint8_t *data, int len)
{
    auto *s = static_cast<BtHidDevice *>(opaque);
    // Only output reports are taken on this channel. Errors are just logged, with no handshake
    // sent back.
    if (len < 1 || len > BT_HID_MTU || (data[0] & 3) != BT_DATA_OUTPUT) {
        bt_hid_bad_interrupt();
        return;
    }
    int type = data[0] >> 4;
    // A report starts with DATA while none is in progress and goes on with DATC while one is. Any
    // other combination is dropped, leaving the pieces gathered so far in place.
    if (type == BT_DATA && !s->intr_continues) {
        s->data_type = BT_DATA_OUTPUT;
        s->intr_buffer.len = 0;
    } else if (!(type == BT_DATC && s->intr_continues)) {
        bt_hid_bad_interrupt();
        return;
    }
    if (!bt_hid_append(&s->intr_buffer, data + 1, len - 1)) {
        s->intr_continues = 0;
        s->intr_buffer.len = 0;
        bt_hid_bad_interrupt();
        return;
    }
    // As on the control channel, a full packet promises another. The report is copied to output
    // and delivered once a shorter one arrives.
    s->intr_continues = len == BT_HID_MTU;
    if (!s->intr_continues) {
        s->output.len = s->intr_buffer.len;
        memcpy(s->output.buffer, s->intr_buffer.buffer, size_t(s->intr_buffer.len));
        bt_hid_deliver_output(s);
    }
}

// Closing either channel ends the connection.
template <BtL2capChannelParams *BtHidDevice::*Channel>
void bt_hid_channel_close(void *opaque)
{
    auto *s = static_cast<BtHidDevice *>(opaque);
    s->*Channel = nullptr;
    bt_hid_connected_update(s);
}

// A second channel of either kind is refused while one is open.
template <BtL2capChannelParams *BtHidDevice::*Channel, void (*SduIn)(void *, const uint8_t *, int)>
int bt_hid_new_channel(BtL2capDevice *dev, BtL2capChannelParams *params)
{
    BtHidDevice *s = hid_of(dev);
    // A nonzero result makes the L2CAP side free params and refuse the connection, so the pointer
    // must not be stored before this check.
    if (s->*Channel)
        return 1;
    s->*Channel = params;
    params->opaque = s;
    params->sdu_in = SduIn;
    params->close = bt_hid_channel_close<Channel>;
    bt_hid_connected_update(s);
    return 0;
}

// The keyboard model's input changed: its report goes out on the interrupt channel.
void bt_hid_datain(void *opaque)
{
    auto *s = static_cast<BtHidDevice *>(opaque);
    if (s->state == BT_STATE_SUSPEND)
        s->state = BT_STATE_READY;   // a key press wakes the device
    USBRequestPacket p{};
    p.pid = USB_TOKEN_IN;
    p.devep = 1;
    p.data = s->input.buffer;
    p.len = BT_HID_BUFFER;
    int ret = s->usbdev->info->handle_data(s->usbdev, &p);
    // Nothing to report or an error: the previous input report stays stored for GET_REPORT.
    if (ret <= 0)
        return;
    s->input.len = ret;
    // The report was stored first, so a host with just the control channel open can still fetch
    // it.
    if (s->interrupt)
        bt_hid_send_data(s->interrupt, BT_DATA_INPUT, s->input.buffer, s->input.len);
}

void bt_hid_destroy(BtDevice *dev)
{
    BtHidDevice *s = hid_of(reinterpret_cast<BtL2capDevice *>(dev));
    // connected implies that the control channel is open, which the send relies on. The notice
    // must go out before the Bluetooth part is taken down.
    if (s->connected)
        bt_hid_send_control(s, BT_HID_CONTROL << 4 | BT_HC_VIRTUAL_CABLE_UNPLUG);
    bt_l2cap_device_done(&s->btdev);
    s->usbdev->info->handle_destroy(s->usbdev);
    mem_free(s);
}

}  // namespace

BtDevice *bt_keyboard_create(BtScatternet *net)
{
    USBDeviceState *usbdev = usb_create_simple(nullptr, "usb-kbd");
    // Zeroed memory is the valid starting state: no channels, state READY and empty reports.
    auto *s = mem_new_zeroed<BtHidDevice>();
    s->usbdev = usbdev;
    bt_l2cap_device_setup(&s->btdev, net);
    bt_l2cap_sdp_init(&s->btdev);
    bt_l2cap_psm_register(&s->btdev, 0x11, BT_HID_MTU, bt_hid_new_channel<&BtHidDevice::control, bt_hid_control_sdu>);
    bt_l2cap_psm_register(&s->btdev, 0x13, BT_HID_MTU,
                          bt_hid_new_channel<&BtHidDevice::interrupt, bt_hid_interrupt_sdu>);
    s->btdev.device.lmp_name = str_dup(usbdev->product_desc);
    usb_hid_datain_cb(usbdev, s, bt_hid_datain);
    // Must follow bt_l2cap_device_setup(), which sets a destroy handler of its own.
    s->btdev.device.handle_destroy = bt_hid_destroy;
    const uint8_t keyboard_class[3] = {0x40, 0x25, 0x08};   // peripheral, keyboard; limited discoverable
    memcpy(s->btdev.device.dev_class, keyboard_class, 3);
    return &s->btdev.device;
}
