// "usb-hub": a full-speed hub with eight downstream ports on its own bus, their status and
// change bits, the status-change endpoint, the hub class requests, and the forwarding of
// packets to the devices behind it.
#include "core/module.h"
#include "hw/usb/usb.h"

namespace {

constexpr int HUB_PORTS = 8;

constexpr uint16_t PORT_STAT_CONNECTION = 0x0001;
constexpr uint16_t PORT_STAT_ENABLE = 0x0002;
constexpr uint16_t PORT_STAT_SUSPEND = 0x0004;
constexpr uint16_t PORT_STAT_POWER = 0x0100;
constexpr uint16_t PORT_STAT_LOW_SPEED = 0x0200;

// Bits of wPortChange. Once set, a bit stays until the guest clears it through
// hub_clear_port_feature.
constexpr uint16_t PORT_STAT_C_CONNECTION = 0x0001;
constexpr uint16_t PORT_STAT_C_ENABLE = 0x0002;
constexpr uint16_t PORT_STAT_C_SUSPEND = 0x0004;
constexpr uint16_t PORT_STAT_C_OVERCURRENT = 0x0008;
constexpr uint16_t PORT_STAT_C_RESET = 0x0010;

// Feature selectors as a port request carries them in its value. They are plain numbers, not
// masks; the set and clear functions map them to the bits above.
enum HubPortFeature : int {
    PORT_ENABLE = 1,
    PORT_SUSPEND = 2,
    PORT_RESET = 4,
    PORT_POWER = 8,
    C_PORT_CONNECTION = 16,
    C_PORT_ENABLE = 17,
    C_PORT_SUSPEND = 18,
    C_PORT_OVER_CURRENT = 19,
    C_PORT_RESET = 20,
};

// Hub class requests as bmRequestType << 8 | bRequest.
constexpr int GET_HUB_STATUS = 0xa000;
constexpr int GET_HUB_DESCRIPTOR = 0xa006;
constexpr int CLEAR_HUB_FEATURE = 0x2001;
constexpr int SET_HUB_FEATURE = 0x2003;
constexpr int GET_PORT_STATUS = 0xa300;
constexpr int CLEAR_PORT_FEATURE = 0x2301;
constexpr int SET_PORT_FEATURE = 0x2303;
constexpr int CLEAR_ENDPOINT_FEATURE = USB_ENDPOINT_REQUEST_OUT | USB_REQ_CLEAR_FEATURE;

struct UsbHubPort {
    // Must stay the first member, since hub_port_attach casts the slot it is given to the
    // UsbHubPort around it.
    USBPortSlot port;
    uint16_t wPortStatus;
    uint16_t wPortChange;
};

struct UsbHubState {
    USBDeviceState dev;
    int nb_ports;
    UsbHubPort ports[HUB_PORTS];
};
ODEV_CHECK_EMBEDDED(UsbHubState, dev);

UsbHubState *hub_of(USBDeviceState *dev) { return odev_outer<UsbHubState>(&dev->odev); }

constexpr int STATUS_BYTES = (HUB_PORTS + 8) / 8;   // bit 0 (the hub) and one bit per port

constexpr uint8_t hub_device_descriptor[] = {
    0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x08, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x03, 0x02, 0x01, 0x01,
};

constexpr uint8_t hub_config_descriptor[] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,   // one interface, self-powered, 0 mA
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,   // class 9, one endpoint
    0x07, 0x05, 0x81, 0x03, STATUS_BYTES, 0x00, 0xff,       // interrupt IN 1, interval 255
};

constexpr const char *hub_strings[] = {"", "314159", "ORVA USB Hub", "ORVA 0.12.5"};

// The hub descriptor up to its port count's bitmaps, which follow at byte 7.
constexpr uint8_t hub_descriptor_head[] = {0x00, 0x29, HUB_PORTS, 0x0a, 0x00, 0x01, 0x00};

// Puts dev into a port, or empties the port when dev is null; emptying a free port does nothing.
// Both record a connection change, which the guest learns of through hub_handle_data. A new device
// is connected but not enabled until the guest resets the port.
void hub_port_attach(USBPortSlot *slot, USBDeviceState *dev)
{
    auto *port = reinterpret_cast<UsbHubPort *>(slot);
    if (dev) {
        if (slot->dev)
            usb_attach_port(slot, nullptr);
        port->wPortStatus |= PORT_STAT_CONNECTION;
        port->wPortChange |= PORT_STAT_C_CONNECTION;
        if (dev->speed == USB_SPEED_LOW)
            port->wPortStatus |= PORT_STAT_LOW_SPEED;
        else
            port->wPortStatus &= uint16_t(~PORT_STAT_LOW_SPEED);
        slot->dev = dev;
        usb_send_msg(dev, USB_MSG_ATTACH);
    } else if (USBDeviceState *old = slot->dev) {
        port->wPortStatus &= uint16_t(~PORT_STAT_CONNECTION);
        port->wPortChange |= PORT_STAT_C_CONNECTION;
        // A device that leaves before its port was enabled reports only the connection change.
        if (port->wPortStatus & PORT_STAT_ENABLE) {
            port->wPortStatus &= uint16_t(~PORT_STAT_ENABLE);
            port->wPortChange |= PORT_STAT_C_ENABLE;
        }
        usb_send_msg(old, USB_MSG_DETACH);
        slot->dev = nullptr;
    }
}

// Adds the ports to the bus the hub itself sits on. They count from 0 here but from 1 in class
// requests, and are powered from the start.
int hub_init(USBDeviceState *dev)
{
    UsbHubState *s = hub_of(dev);
    dev->speed = USB_SPEED_FULL;
    s->nb_ports = HUB_PORTS;
    for (int i = 0; i < s->nb_ports; i++) {
        usb_register_port(usb_bus_from_device(dev), &s->ports[i].port, s, i, hub_port_attach);
        s->ports[i].wPortStatus = PORT_STAT_POWER;
        s->ports[i].wPortChange = 0;
    }
    return 0;
}

void hub_destroy(USBDeviceState *dev)
{
    UsbHubState *s = hub_of(dev);
    for (int i = 0; i < s->nb_ports; i++)
        usb_unregister_port(usb_bus_from_device(dev), &s->ports[i].port);
}

// The port a class request's index names, or null (index 0 and beyond the last port stall).
UsbHubPort *hub_port_at(UsbHubState *s, int index)
{
    // Index 1 gives ports[0], 8 gives ports[7], and 0 or 9 gives null. hub_handle_control calls
    // this for class requests of every kind, so null is an error only to those that need a port.
    int n = index - 1;
    return n >= 0 && n < s->nb_ports ? &s->ports[n] : nullptr;
}

int hub_set_port_feature(UsbHubPort *port, int feature)
{
    switch (feature) {
    case PORT_SUSPEND:
        port->wPortStatus |= PORT_STAT_SUSPEND;
        return 0;
    case PORT_RESET:
        // A reset of an empty port is accepted but changes nothing, so such a port never becomes
        // enabled.
        if (USBDeviceState *dev = port->port.dev) {
            usb_send_msg(dev, USB_MSG_RESET);
            port->wPortChange |= PORT_STAT_C_RESET;
            port->wPortStatus |= PORT_STAT_ENABLE;   // a reset port comes up enabled at once
        }
        return 0;
    // Ports are powered from hub_init on, so there is nothing to switch.
    case PORT_POWER:
        return 0;
    default:
        return USB_RET_STALL;
    }
}

int hub_clear_port_feature(UsbHubPort *port, int feature)
{
    switch (feature) {
    // This cuts the device off, as hub_handle_packet forwards only to enabled ports; another port
    // reset brings it back.
    case PORT_ENABLE: port->wPortStatus &= uint16_t(~PORT_STAT_ENABLE); return 0;
    case PORT_SUSPEND: port->wPortStatus &= uint16_t(~PORT_STAT_SUSPEND); return 0;
    case C_PORT_CONNECTION: port->wPortChange &= uint16_t(~PORT_STAT_C_CONNECTION); return 0;
    case C_PORT_ENABLE: port->wPortChange &= uint16_t(~PORT_STAT_C_ENABLE); return 0;
    case C_PORT_SUSPEND: port->wPortChange &= uint16_t(~PORT_STAT_C_SUSPEND); return 0;
    case C_PORT_OVER_CURRENT: port->wPortChange &= uint16_t(~PORT_STAT_C_OVERCURRENT); return 0;
    case C_PORT_RESET: port->wPortChange &= uint16_t(~PORT_STAT_C_RESET); return 0;
    default: return USB_RET_STALL;
    }
}

// usb_standard_request gets each request first and tells through standard whether it has dealt
// with it; the rest is answered here. The result is the number of bytes put into data, or a
// USB_RET_ code.
int hub_handle_control(USBDeviceState *dev, int request, int value, int index, int, uint8_t *data)
{
    UsbHubState *s = hub_of(dev);
    bool standard;
    int ret = usb_standard_request(dev, request, value, data, &standard);
    if (standard)
        return ret;
    UsbHubPort *port = hub_port_at(s, index);
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        switch (value >> 8) {
        case USB_DT_DEVICE: return usb_descriptor_copy(data, hub_device_descriptor);
        case USB_DT_CONFIG: return usb_descriptor_copy(data, hub_config_descriptor);
        case USB_DT_STRING: return usb_string_from_table(data, hub_strings, value & 0xff);
        default: return USB_RET_STALL;
        }
    case CLEAR_ENDPOINT_FEATURE:
        // Feature 0 is the endpoint halt, accepted only for the hub's status endpoint 0x81.
        return value == 0 && index != 0x81 ? USB_RET_STALL : 0;
    case GET_HUB_STATUS:
        data[0] = data[1] = data[2] = data[3] = 0;
        return 4;
    case GET_HUB_DESCRIPTOR: {
        // For 8 ports the head's 7 bytes are followed by (8 + 1 + 7) / 8 = 2 bytes and (8 + 7) / 8
        // = 1 byte, so len ends at 10. The length byte in the head is 0 until it is filled in at
        // the end.
        int len = usb_descriptor_copy(data, hub_descriptor_head);
        for (int i = 0; i < (s->nb_ports + 1 + 7) / 8; i++)
            data[len++] = 0x00;   // DeviceRemovable: every device is removable
        for (int i = 0; i < (s->nb_ports + 7) / 8; i++)
            data[len++] = 0xff;   // PortPwrCtrlMask
        data[0] = uint8_t(len);
        return len;
    }
    case CLEAR_HUB_FEATURE:
    case SET_HUB_FEATURE:
        return value == 0 || value == 1 ? 0 : USB_RET_STALL;   // local power, over-current change
    case GET_PORT_STATUS:
        if (!port)
            return USB_RET_STALL;
        // Low byte first: a connected, enabled and powered port has status 0x0103 and sends 0x03,
        // 0x01, followed by the change bits in the same way.
        data[0] = uint8_t(port->wPortStatus);
        data[1] = uint8_t(port->wPortStatus >> 8);
        data[2] = uint8_t(port->wPortChange);
        data[3] = uint8_t(port->wPortChange >> 8);
        return 4;
    case SET_PORT_FEATURE:
        return port ? hub_set_port_feature(port, value) : USB_RET_STALL;
    case CLEAR_PORT_FEATURE:
        return port ? hub_clear_port_feature(port, value) : USB_RET_STALL;
    default:
        return USB_RET_STALL;
    }
}

// The status-change endpoint: one bit per port with a pending change.
int hub_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbHubState *s = hub_of(dev);
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    // A change on port 3 sets bit 3, one on port 8 sets bit 8, which is the lowest bit of the
    // second byte. Reading clears nothing, so the report repeats until the guest has cleared the
    // change bits.
    unsigned status = 0;
    for (int i = 0; i < s->nb_ports; i++)
        if (s->ports[i].wPortChange)
            status |= 1u << (i + 1);
    if (!status)
        return USB_RET_NAK;
    int n = (s->nb_ports + 8) / 8;
    // A one-byte read gets the first byte alone, which covers ports 1 to 7. Other lengths below
    // the full 2 bytes are answered as babble.
    if (p->len == 1)
        n = 1;
    else if (n > p->len)
        return USB_RET_BABBLE;
    for (int i = 0; i < n; i++, status >>= 8)
        p->data[i] = uint8_t(status);
    return n;
}

int hub_handle_packet(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbHubState *s = hub_of(dev);
    bool token = p->pid == USB_TOKEN_SETUP || p->pid == USB_TOKEN_IN || p->pid == USB_TOKEN_OUT;
    // Once the hub has an address, packets for other addresses belong to the devices behind it.
    if (dev->state == USB_STATE_DEFAULT && dev->addr != 0 && p->devaddr != dev->addr && token) {
        for (int i = 0; i < s->nb_ports; i++) {
            UsbHubPort *port = &s->ports[i];
            USBDeviceState *child = port->port.dev;
            // Devices not yet given an address all answer to 0. Skipping ports that are not
            // enabled lets the guest reach them one at a time, by resetting one port and assigning
            // an address before the next.
            if (!child || !(port->wPortStatus & PORT_STAT_ENABLE))
                continue;
            // USB_RET_NODEV means the packet was not for this child. Any other result, a NAK or a
            // pending transfer included, ends the search. A hub among the children forwards in the
            // same way.
            int ret = child->info->handle_packet(child, p);
            if (ret != USB_RET_NODEV)
                return ret;
        }
        return USB_RET_NODEV;
    }
    // What is left is the hub's own: port messages, packets for its address, and those that come
    // while its address is still 0.
    return usb_generic_handle_packet(dev, p);
}

void hub_handle_reset(USBDeviceState *) {}

USBDeviceKind hub_kind = {
    .odev = {.name = "usb-hub", .size = sizeof(UsbHubState)},
    .init = hub_init,
    .handle_packet = hub_handle_packet,
    .handle_destroy = hub_destroy,
    .handle_reset = hub_handle_reset,
    .handle_control = hub_handle_control,
    .handle_data = hub_handle_data,
    .product_desc = "ORVA USB Hub",
};

void hub_register() { usb_device_kind_register(&hub_kind); }

__attribute__((constructor)) void hub_module() { module_init_add(hub_register, MODULE_INIT_DEVICE); }

}  // namespace
