// "usb-bt-dongle": the USB transport of HCI in front of any BtHciInterface. Commands arrive as
// class control requests, events leave on interrupt IN 1, ACL data on bulk endpoints 2 and SCO
// data on isochronous endpoints 3; packets from the guest are reassembled, packets to it wait
// in three FIFOs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/module.h"
#include "hw/bt/bt.h"
#include "hw/usb/usb.h"

namespace {

constexpr int FIFO_DATA = 8192;
constexpr int FIFO_WRAP = 4096;
constexpr int FIFO_PACKETS = 256;
constexpr int OUT_BUFFER = 4096;

struct UsbBtFifo {
    uint8_t data[FIFO_DATA];
    struct {
        int start;   // offset in data
        int len;
    } packets[FIFO_PACKETS];
    int start, len, dsize;
    int pstart, plen;
};

struct UsbBtOut {
    uint8_t data[OUT_BUFFER];
    int len;
    int skip;   // bytes still to drop of a packet too long for data
};

struct UsbBtDongle {
    USBDeviceState dev;
    BtHciInterface *hci;
    int altsetting;
    int config;
    UsbBtFifo evt_fifo, acl_fifo, sco_fifo;
    UsbBtOut out_cmd, out_acl, out_sco;
};
ODEV_CHECK_EMBEDDED(UsbBtDongle, dev);

UsbBtDongle *dongle_of(USBDeviceState *dev) { return odev_outer<UsbBtDongle>(&dev->odev); }

constexpr uint8_t bt_device_descriptor[] = {
    0x12, 0x01, 0x10, 0x01, 0xe0, 0x01, 0x01, 0x40, 0x12, 0x0a,
    0x01, 0x00, 0x58, 0x19, 0x00, 0x00, 0x00, 0x01,
};

// Interface 1's alternates 0 to 5 and the isochronous packet size each offers.
constexpr uint8_t bt_sco_packet_sizes[6] = {0x00, 0x09, 0x11, 0x19, 0x21, 0x31};

constexpr auto bt_config_descriptor = [] {
    struct {
        uint8_t bytes[177];
    } d{};
    const uint8_t head[] = {
        0x09, 0x02, 0xb1, 0x00, 0x02, 0x01, 0x00, 0xc0, 0x00,   // two interfaces, self-powered
        0x09, 0x04, 0x00, 0x00, 0x03, 0xe0, 0x01, 0x01, 0x00,   // HCI commands, events and ACL
        0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x02,               // interrupt IN 1
        0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x0a,               // bulk OUT 2
        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x0a,               // bulk IN 2
    };
    size_t pos = 0;
    for (uint8_t b : head)
        d.bytes[pos++] = b;
    for (uint8_t alt = 0; alt < 6; alt++) {   // SCO over isochronous OUT 3 and IN 3
        const uint8_t m = bt_sco_packet_sizes[alt];
        const uint8_t iface[] = {0x09, 0x04, 0x01, alt, 0x02, 0xe0, 0x01, 0x01, 0x00,
                                 0x07, 0x05, 0x03, 0x01, m, 0x00, 0x01,
                                 0x07, 0x05, 0x83, 0x01, m, 0x00, 0x01};
        for (uint8_t b : iface)
            d.bytes[pos++] = b;
    }
    return d;
}();

void usb_bt_fifo_reset(UsbBtFifo *fifo)
{
    fifo->start = fifo->len = 0;
    fifo->dsize = FIFO_WRAP;
    fifo->pstart = fifo->plen = 0;
}

void usb_bt_fifo_enqueue(UsbBtFifo *fifo, const uint8_t *data, int len)
{
    int off = fifo->start + fifo->len;
    int at;
    bool fits;
    if (off >= FIFO_WRAP) {
        at = off - fifo->dsize;
        fits = fifo->len + len <= fifo->dsize;
    } else {
        at = off;
        fits = off + len <= FIFO_DATA;
    }
    if (!fits || len < 0 || fifo->plen >= FIFO_PACKETS) {
        // The guest is not reading: the packet is lost, the emulation goes on.
        fprintf(stderr, "%s: can't alloc %i bytes\n", "usb_bt_fifo_enqueue", len);
        return;
    }
    if (off < FIFO_WRAP && off + len > FIFO_WRAP)
        fifo->dsize = off + len;
    memcpy(fifo->data + at, data, size_t(len));
    int slot = (fifo->pstart + fifo->plen) % FIFO_PACKETS;
    fifo->packets[slot].start = at;
    fifo->packets[slot].len = len;
    fifo->plen++;
    fifo->len += len;
}

int usb_bt_fifo_dequeue(UsbBtFifo *fifo, USBRequestPacket *p)
{
    if (!fifo->plen)
        return USB_RET_STALL;
    auto &pkt = fifo->packets[fifo->pstart];
    int n = std::min(std::max(p->len, 0), pkt.len);
    memcpy(p->data, fifo->data + pkt.start, size_t(n));
    if (n == p->len) {
        // The transfer is full: the rest (possibly nothing) comes in the next one.
        pkt.start += n;
        pkt.len -= n;
    } else {
        fifo->pstart = (fifo->pstart + 1) % FIFO_PACKETS;
        fifo->plen--;
    }
    fifo->start += n;
    fifo->len -= n;
    if (fifo->start >= fifo->dsize) {
        fifo->start = 0;
        fifo->dsize = FIFO_WRAP;
    }
    return n;
}

void usb_bt_out_hci_packet_event(void *opaque, const uint8_t *data, int len)
{
    usb_bt_fifo_enqueue(&static_cast<UsbBtDongle *>(opaque)->evt_fifo, data, len);
}

void usb_bt_out_hci_packet_acl(void *opaque, const uint8_t *data, int len)
{
    usb_bt_fifo_enqueue(&static_cast<UsbBtDongle *>(opaque)->acl_fifo, data, len);
}

// The whole length of an HCI packet from its header (hlen bytes, data length at byte 2).
int usb_bt_packet_len(const uint8_t *d, int hlen) { return hlen + (hlen == 4 ? (d[2] | d[3] << 8) : d[2]); }

// Collects a guest's transfers until they hold a whole packet, then sends everything collected.
// A packet longer than the buffer is dropped, with the rest of its bytes as they come.
using UsbBtSend = void (*BtHciInterface::*)(BtHciInterface *, const uint8_t *, int);

void usb_bt_hci_packet(UsbBtDongle *s, UsbBtOut *out, const uint8_t *data, int len, int hlen, UsbBtSend send)
{
    if (!s->hci)
        return;   // made by "-device" without a controller behind it: nothing takes the packets
    if (out->skip) {
        int n = std::min(out->skip, len);
        out->skip -= n;
        data += n;
        len -= n;
        if (!len)
            return;
    }
    auto complete = [hlen](const uint8_t *d, int n) { return n >= hlen && n >= usb_bt_packet_len(d, hlen); };
    if (!out->len && complete(data, len)) {
        (s->hci->*send)(s->hci, data, len);
        return;
    }
    int n = std::min(len, OUT_BUFFER - out->len);
    memcpy(out->data + out->len, data, size_t(n));
    out->len += n;
    if (complete(out->data, out->len)) {
        int collected = out->len;
        out->len = 0;
        (s->hci->*send)(s->hci, out->data, collected);
    } else if (out->len == OUT_BUFFER) {
        int total = usb_bt_packet_len(out->data, hlen);
        fprintf(stderr, "%s: a %i-byte HCI packet dropped\n", "usb_bt_hci_packet", total);
        out->skip = total - out->len - (len - n);
        out->len = 0;
    }
}

void usb_bt_reset_buffers(UsbBtDongle *s)
{
    usb_bt_fifo_reset(&s->evt_fifo);
    usb_bt_fifo_reset(&s->acl_fifo);
    usb_bt_fifo_reset(&s->sco_fifo);
    for (UsbBtOut *out : {&s->out_cmd, &s->out_acl, &s->out_sco})
        out->len = out->skip = 0;
}

void usb_bt_handle_reset(USBDeviceState *dev)
{
    UsbBtDongle *s = dongle_of(dev);
    usb_bt_reset_buffers(s);
    s->altsetting = 0;
}

int usb_bt_handle_control(USBDeviceState *dev, int request, int value, int index, int length, uint8_t *data)
{
    UsbBtDongle *s = dongle_of(dev);
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_STATUS:
    case USB_INTERFACE_REQUEST_IN | USB_REQ_GET_STATUS:
    case 0x8200 | USB_REQ_GET_STATUS:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_CLEAR_FEATURE:
    case 0x0100 | USB_REQ_CLEAR_FEATURE:
    case 0x0200 | USB_REQ_CLEAR_FEATURE:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_FEATURE:
    case 0x0100 | USB_REQ_SET_FEATURE:
    case 0x0200 | USB_REQ_SET_FEATURE:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_ADDRESS: {
        // Status and remote wake-up answer alike for the device, its interfaces and endpoints.
        bool handled;
        return usb_standard_request(dev, request & ~0x0300, value, data, &handled);
    }
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_CONFIGURATION:
        if (value != 0 && value != 1) {
            printf("%s: Wrong SET_CONFIGURATION request (%i)\n", "usb_bt_handle_control", value);
            return USB_RET_STALL;
        }
        s->config = 1;
        usb_bt_fifo_reset(&s->evt_fifo);
        usb_bt_fifo_reset(&s->acl_fifo);
        usb_bt_fifo_reset(&s->sco_fifo);
        return 0;
    case 0x0100 | USB_REQ_SET_INTERFACE:
        if ((index == 0 && value == 0) || (index == 1 && value >= 0 && value <= 4)) {
            if (length == 0) {
                s->altsetting = value;
                return 0;
            }
        }
        printf("%s: Wrong SET_INTERFACE request (%i, %i)\n", "usb_bt_handle_control", index, value);
        return USB_RET_STALL;
    case 0x2000:   // an HCI command
        if (s->config)
            usb_bt_hci_packet(s, &s->out_cmd, data, length, 3, &BtHciInterface::cmd_send);
        return 0;
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        switch (value >> 8) {
        case USB_DT_DEVICE:
            return usb_descriptor_copy(data, bt_device_descriptor);
        case USB_DT_CONFIG:
            return usb_descriptor_copy(data, bt_config_descriptor.bytes);
        case USB_DT_STRING: {
            static constexpr const char *strings[] = {""};   // the language list only
            return usb_string_from_table(data, strings, value & 0xff);
        }
        default:
            return USB_RET_STALL;
        }
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_CONFIGURATION:
        data[0] = 1;
        return 1;
    case USB_INTERFACE_REQUEST_IN | USB_REQ_GET_INTERFACE:
        if (value != 0 || (index != 0 && index != 1) || length != 1)
            return USB_RET_STALL;
        data[0] = uint8_t(index == 1 ? s->altsetting : 0);
        return 1;
    default:
        return USB_RET_STALL;
    }
}

int usb_bt_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbBtDongle *s = dongle_of(dev);
    if (!s->config)
        return USB_RET_STALL;
    if (p->pid == USB_TOKEN_IN) {
        switch (p->devep & 0xf) {
        case 1: return usb_bt_fifo_dequeue(&s->evt_fifo, p);
        case 2: return usb_bt_fifo_dequeue(&s->acl_fifo, p);
        case 3: return usb_bt_fifo_dequeue(&s->sco_fifo, p);
        default: return USB_RET_STALL;
        }
    }
    if (p->pid == USB_TOKEN_OUT) {
        switch (p->devep & 0xf) {
        case 2:
            usb_bt_hci_packet(s, &s->out_acl, p->data, p->len, 4, &BtHciInterface::acl_send);
            return 0;
        case 3:
            usb_bt_hci_packet(s, &s->out_sco, p->data, p->len, 3, &BtHciInterface::sco_send);
            return 0;
        default:
            return USB_RET_STALL;
        }
    }
    return USB_RET_STALL;
}

int usb_bt_initfn(USBDeviceState *dev)
{
    dev->speed = USB_SPEED_HIGH;
    return 0;
}

// The controller stays; it just has no one to deliver to.
void usb_bt_handle_destroy(USBDeviceState *dev)
{
    UsbBtDongle *s = dongle_of(dev);
    if (s->hci) {
        s->hci->opaque = nullptr;
        s->hci->evt_recv = nullptr;
        s->hci->acl_recv = nullptr;
    }
}

USBDeviceKind usb_bt_kind = {
    .odev = {.name = "usb-bt-dongle", .size = sizeof(UsbBtDongle)},
    .init = usb_bt_initfn,
    .handle_packet = usb_generic_handle_packet,
    .handle_destroy = usb_bt_handle_destroy,
    .handle_reset = usb_bt_handle_reset,
    .handle_control = usb_bt_handle_control,
    .handle_data = usb_bt_handle_data,
    .product_desc = "ORVA BT dongle",
};

void usb_bt_register() { usb_device_kind_register(&usb_bt_kind); }

__attribute__((constructor)) void usb_bt_module() { module_init_add(usb_bt_register, MODULE_INIT_DEVICE); }

}  // namespace

USBDeviceState *usb_bt_dongle_create(BtHciInterface *hci)
{
    if (!hci)
        return nullptr;
    USBDeviceState *dev = usb_create_simple(nullptr, "usb-bt-dongle");
    UsbBtDongle *s = dongle_of(dev);
    s->hci = hci;
    hci->opaque = s;
    hci->evt_recv = usb_bt_out_hci_packet_event;
    hci->acl_recv = usb_bt_out_hci_packet_acl;
    usb_bt_reset_buffers(s);
    s->altsetting = 0;
    return dev;
}
