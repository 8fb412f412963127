// Test helpers for USB: a controller stand-in with root ports on its own bus, a recording device
// kind whose answers the test chooses (also asynchronous ones), and the host's side of packets
// and control transfers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "core/module.h"
#include "hw/usb/usb.h"
#include "pci_test_util.h"

namespace usbtest {

// A host controller without registers: root ports that just hold their device.
struct RootPorts {
    USBBusState bus{};
    std::vector<USBPortSlot> ports;

    explicit RootPorts(int count) : ports(size_t(count))
    {
        pcitest::register_device_kinds();
        usb_bus_new(&bus, nullptr);
        for (int i = 0; i < count; i++)
            usb_register_port(&bus, &ports[size_t(i)], this, i, attach);
    }
    ~RootPorts()
    {
        odev_bus_free(&bus.qbus);
        usb_bus_release(&bus);
    }
    RootPorts(const RootPorts &) = delete;
    RootPorts &operator=(const RootPorts &) = delete;

    static void attach(USBPortSlot *port, USBDeviceState *dev)
    {
        if (dev) {
            port->dev = dev;
            usb_send_msg(dev, USB_MSG_ATTACH);
        } else if (port->dev) {
            usb_send_msg(port->dev, USB_MSG_DETACH);
            port->dev = nullptr;
        }
    }
    USBDeviceState *create(const char *kind) { return usb_create_simple(&bus, kind); }
    // The port that holds dev, or null.
    USBPortSlot *port_of(USBDeviceState *dev)
    {
        for (USBPortSlot *p = bus.used_ports; p; p = p->next)
            if (p->dev == dev)
                return p;
        return nullptr;
    }
};

// "usb-test-recorder": answers control requests and data packets as the test tells it.
struct Recorder {
    USBDeviceState dev;
    struct Call {
        int request, value, index, length;
        std::vector<uint8_t> data;
    };
    std::vector<Call> *calls;
    int control_result;
    std::function<int(USBRequestPacket *)> *on_data;  // null: NAK
    int resets;
};

inline int recorder_control(USBDeviceState *dev, int request, int value, int index, int length, uint8_t *data)
{
    auto *r = odev_outer<Recorder>(&dev->odev);
    if (r->calls)
        r->calls->push_back({request, value, index, length, std::vector<uint8_t>(data, data + length)});
    if (request == (USB_DEVICE_REQUEST_OUT | USB_REQ_SET_ADDRESS)) {
        dev->addr = uint8_t(value);
        return 0;
    }
    for (int i = 0; i < r->control_result && i < USB_DATA_BUF_SIZE; i++)
        data[i] = uint8_t(i);
    return r->control_result;
}

inline int recorder_data(USBDeviceState *dev, USBRequestPacket *p)
{
    auto *r = odev_outer<Recorder>(&dev->odev);
    return r->on_data ? (*r->on_data)(p) : USB_RET_NAK;
}

inline void recorder_reset(USBDeviceState *dev) { odev_outer<Recorder>(&dev->odev)->resets++; }

inline int recorder_init(USBDeviceState *dev)
{
    dev->speed = USB_SPEED_FULL;
    return 0;
}

inline void register_recorder()
{
    static USBDeviceKind kind = {
        .odev = {.name = "usb-test-recorder", .size = sizeof(Recorder)},
        .init = recorder_init,
        .handle_packet = usb_generic_handle_packet,
        .handle_reset = recorder_reset,
        .handle_control = recorder_control,
        .handle_data = recorder_data,
        .product_desc = "Test Recorder",
    };
    if (!odev_find_kind(kind.odev.name))
        usb_device_kind_register(&kind);
}

inline Recorder *recorder_of(USBDeviceState *dev) { return odev_outer<Recorder>(&dev->odev); }

// One packet to a device, as a controller hands it over.
inline int packet(USBDeviceState *dev, int pid, int addr, int ep, uint8_t *data, int len)
{
    USBRequestPacket p{};
    p.pid = pid;
    p.devaddr = uint8_t(addr);
    p.devep = uint8_t(ep);
    p.data = data;
    p.len = len;
    return dev->info->handle_packet(dev, &p);
}

inline std::vector<uint8_t> setup_bytes(int type, int request, int value, int index, int length)
{
    return {uint8_t(type), uint8_t(request), uint8_t(value), uint8_t(value >> 8),
            uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
}

struct ControlResult {
    int status;                 // the last stage's result, or the first failure
    std::vector<uint8_t> data;  // what came back in a device-to-host data stage
};

// A whole control transfer on endpoint 0 with packets of max_packet bytes.
inline ControlResult control(USBDeviceState *dev, int addr, int type, int request, int value, int index,
                             int length, std::vector<uint8_t> out = {}, int max_packet = 8)
{
    std::vector<uint8_t> setup = setup_bytes(type, request, value, index, length);
    int ret = packet(dev, USB_TOKEN_SETUP, addr, 0, setup.data(), 8);
    if (ret < 0)
        return {ret, {}};
    ControlResult r{0, {}};
    if (type & USB_DIR_IN) {
        for (;;) {
            uint8_t buf[64];
            int n = packet(dev, USB_TOKEN_IN, addr, 0, buf, max_packet);
            if (n < 0)
                return {n, r.data};
            r.data.insert(r.data.end(), buf, buf + n);
            if (n < max_packet || int(r.data.size()) >= length)
                break;
        }
        r.status = packet(dev, USB_TOKEN_OUT, addr, 0, nullptr, 0);
    } else {
        for (size_t pos = 0; pos < out.size(); pos += size_t(max_packet)) {
            int n = int(std::min(out.size() - pos, size_t(max_packet)));
            ret = packet(dev, USB_TOKEN_OUT, addr, 0, out.data() + pos, n);
            if (ret < 0)
                return {ret, {}};
        }
        r.status = packet(dev, USB_TOKEN_IN, addr, 0, nullptr, 0);
    }
    return r;
}

}  // namespace usbtest
