// What every USB device kind shares: port messages, string descriptors and the generic control
// pipe that turns SETUP, IN and OUT packets on endpoint 0 into control requests.
#include "hw/usb/usb.h"

#include <algorithm>
#include <cstring>
#include <span>

// Drives a USB device from the packets it is sent: port messages change its state, tokens on
// endpoint 0 run control transfers, and other endpoints go to handle_data. A control transfer
// lives in setup_state, setup_buf, setup_len, setup_index and data_buf, which carry it from one
// packet to the next. A device-to-host request calls handle_control at SETUP and then sends out
// the stored answer. A host-to-device request collects its bytes first and calls handle_control at
// the status stage. Devices reach the shared answers by calling usb_standard_request from their
// own handler.
void usb_send_msg(USBDeviceState *dev, int msg)
{
    USBRequestPacket packet{};
    packet.pid = msg;
    dev->info->handle_packet(dev, &packet);
}

void usb_packet_complete(USBRequestPacket *packet) { packet->complete_cb(packet, packet->complete_opaque); }

// Each character takes two bytes, the second 0, so "1" gives a length of 4. The buffer needs 2 *
// len + 2 bytes, and the length byte can describe at most 126 characters.
int usb_set_string_descriptor(uint8_t *buf, const char *text)
{
    int len = int(strlen(text));
    buf[0] = uint8_t(2 * len + 2);
    buf[1] = USB_DT_STRING;
    for (int i = 0; i < len; i++) {
        buf[2 + 2 * i] = uint8_t(text[i]);
        buf[3 + 2 * i] = 0;
    }
    return 2 * len + 2;
}

// A known request with a bad value and an unknown request both return a stall; handled is what
// tells them apart.
int usb_standard_request(USBDeviceState *dev, int request, int value, uint8_t *data, bool *handled)
{
    *handled = true;
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_STATUS:
        // The shift binds tighter than the OR, so remote wakeup on gives 3 and off gives 1.
        data[0] = uint8_t(1 | dev->remote_wakeup << 1);   // self-powered
        data[1] = 0;
        return 2;
    case USB_DEVICE_REQUEST_OUT | USB_REQ_CLEAR_FEATURE:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_FEATURE:
        if (value != USB_DEVICE_REMOTE_WAKEUP)
            return USB_RET_STALL;
        // Both requests share this code; the low byte tells which one came.
        dev->remote_wakeup = (request & 0xff) == USB_REQ_SET_FEATURE;
        return 0;
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_ADDRESS:
        // This runs at the status stage, after usb_generic_handle_packet has matched that packet
        // against the old address. The new address counts from the next packet on.
        dev->addr = uint8_t(value);
        return 0;
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_CONFIGURATION:
        data[0] = 1;
        return 1;
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_CONFIGURATION:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_INTERFACE:
        return 0;
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_INTERFACE:
        data[0] = 0;
        return 1;
    default:
        *handled = false;
        return USB_RET_STALL;
    }
}

// Copies the whole descriptor whatever length the host asked for; usb_token_setup cuts the answer
// afterwards. The buffer must have room for all of it.
int usb_descriptor_copy(uint8_t *data, std::span<const uint8_t> desc)
{
    memcpy(data, desc.data(), desc.size());
    return int(desc.size());
}

int usb_string_from_table(uint8_t *data, std::span<const char *const> strings, int index)
{
    if (index < 0 || size_t(index) >= strings.size())
        return USB_RET_STALL;
    if (index == 0) {   // the language list: English (United States)
        static constexpr uint8_t languages[] = {4, USB_DT_STRING, 0x09, 0x04};
        return usb_descriptor_copy(data, languages);
    }
    return usb_set_string_descriptor(data, strings[size_t(index)]);
}

// The request type goes in the high byte, so setup bytes 0x80, 0x06 become 0x8006, the form the
// case labels use.
static int usb_control_request(const USBDeviceState *dev) { return dev->setup_buf[0] << 8 | dev->setup_buf[1]; }
// Value and index arrive low byte first: 0x00, 0x01 is 0x0100.
static int usb_control_value(const USBDeviceState *dev) { return dev->setup_buf[3] << 8 | dev->setup_buf[2]; }
static int usb_control_index(const USBDeviceState *dev) { return dev->setup_buf[5] << 8 | dev->setup_buf[4]; }
static bool usb_control_is_in(const USBDeviceState *dev) { return dev->setup_buf[0] & USB_DIR_IN; }

static int usb_token_setup(USBDeviceState *dev, USBRequestPacket *p)
{
    if (p->len != 8)
        return USB_RET_STALL;
    // A new request ends the one before it, also when it is refused below: a data stage must
    // never run on the refused request's direction and length.
    dev->setup_state = USB_SETUP_IDLE;
    memcpy(dev->setup_buf, p->data, 8);
    dev->setup_len = dev->setup_buf[7] << 8 | dev->setup_buf[6];
    dev->setup_index = 0;
    if (!usb_control_is_in(dev)) {
        // The data stage collects into data_buf: a longer one is refused now, not overrun later.
        if (dev->setup_len > USB_DATA_BUF_SIZE)
            return USB_RET_STALL;
        // Without a data stage the request goes straight to the status stage, where it is run.
        dev->setup_state = dev->setup_len ? USB_SETUP_DATA : USB_SETUP_ACK;
        return 0;
    }
    int asked = dev->setup_len < USB_DATA_BUF_SIZE ? dev->setup_len : USB_DATA_BUF_SIZE;
    int ret = dev->info->handle_control(dev, usb_control_request(dev), usb_control_value(dev),
                                        usb_control_index(dev), asked, dev->data_buf);
    if (ret < 0)
        return ret;
    if (ret > USB_DATA_BUF_SIZE)
        ret = USB_DATA_BUF_SIZE;
    // An answer shorter than asked ends the data stage early: 18 bytes for a request of 255 set
    // setup_len to 18. A longer one is cut, since setup_len then keeps the smaller length asked
    // for.
    if (ret < dev->setup_len)
        dev->setup_len = ret;
    dev->setup_state = USB_SETUP_DATA;
    return ret;
}

// One packet of a data stage, into the packet (in) or into data_buf. A packet against the
// request's direction stalls and ends the request.
static int usb_data_stage(USBDeviceState *dev, USBRequestPacket *p, bool in)
{
    if (usb_control_is_in(dev) != in) {
        dev->setup_state = USB_SETUP_IDLE;
        return USB_RET_STALL;
    }
    // Moves what is left of the request or what the packet holds, whichever is less. An 18-byte
    // answer in 8-byte packets goes as 8, 8 and 2, and the last one moves the state on to the
    // status stage.
    int len = std::clamp(dev->setup_len - dev->setup_index, 0, std::max(p->len, 0));
    if (in)
        memcpy(p->data, dev->data_buf + dev->setup_index, size_t(len));
    else
        memcpy(dev->data_buf + dev->setup_index, p->data, size_t(len));
    dev->setup_index += len;
    if (dev->setup_index >= dev->setup_len)
        dev->setup_state = USB_SETUP_ACK;
    return len;
}

static int usb_token_in(USBDeviceState *dev, USBRequestPacket *p)
{
    if (p->devep != 0)
        return dev->info->handle_data ? dev->info->handle_data(dev, p) : USB_RET_STALL;
    switch (dev->setup_state) {
    case USB_SETUP_ACK:
        if (!usb_control_is_in(dev)) {
            // A host-to-device request runs at its status stage, with the bytes collected.
            dev->setup_state = USB_SETUP_IDLE;
            int ret = dev->info->handle_control(dev, usb_control_request(dev), usb_control_value(dev),
                                                usb_control_index(dev), dev->setup_len, dev->data_buf);
            // The status stage carries no data, so a positive count becomes 0 and error codes pass
            // through. The state is already idle, so a second IN stalls and does not run the
            // request again.
            return ret > 0 ? 0 : ret;
        }
        return 0;
    case USB_SETUP_DATA:
        return usb_data_stage(dev, p, true);
    default:
        return USB_RET_STALL;
    }
}

static int usb_token_out(USBDeviceState *dev, USBRequestPacket *p)
{
    if (p->devep != 0)
        return dev->info->handle_data ? dev->info->handle_data(dev, p) : USB_RET_STALL;
    switch (dev->setup_state) {
    case USB_SETUP_ACK:
        // A host-to-device request stays in this state, because the IN token that runs it is still
        // to come.
        if (usb_control_is_in(dev))
            dev->setup_state = USB_SETUP_IDLE;   // the status stage of a device-to-host request
        return 0;
    case USB_SETUP_DATA:
        return usb_data_stage(dev, p, false);
    default:
        return USB_RET_STALL;
    }
}

// Returns false for a pid that is not a port message, which tells the caller to treat the packet
// as a token.
bool usb_handle_port_message(USBDeviceState *dev, int pid)
{
    switch (pid) {
    case USB_MSG_ATTACH:
        dev->state = USB_STATE_ATTACHED;
        return true;
    case USB_MSG_DETACH:
        dev->state = USB_STATE_NOTATTACHED;
        return true;
    case USB_MSG_RESET:
        // After a reset the device answers at address 0 until SET_ADDRESS gives it a new one, and
        // a control transfer in progress is dropped.
        dev->remote_wakeup = 0;
        dev->addr = 0;
        dev->state = USB_STATE_DEFAULT;
        dev->setup_state = USB_SETUP_IDLE;
        if (dev->info->handle_reset)
            dev->info->handle_reset(dev);
        return true;
    default:
        return false;
    }
}

int usb_generic_handle_packet(USBDeviceState *dev, USBRequestPacket *p)
{
    // Messages come before the state and address checks: they must work on a device that is not
    // yet reset, and usb_send_msg leaves devaddr at 0.
    if (usb_handle_port_message(dev, p->pid))
        return 0;
    // An attached device stays silent until a reset brings it to USB_STATE_DEFAULT.
    if (dev->state < USB_STATE_DEFAULT || p->devaddr != dev->addr)
        return USB_RET_NODEV;
    switch (p->pid) {
    case USB_TOKEN_SETUP: return usb_token_setup(dev, p);
    case USB_TOKEN_IN: return usb_token_in(dev, p);
    case USB_TOKEN_OUT: return usb_token_out(dev, p);
    default: return USB_RET_STALL;
    }
}
