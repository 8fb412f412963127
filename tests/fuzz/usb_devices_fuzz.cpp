// Harness: the USB devices themselves, each sent the packets a UHCI controller would hand it
// (SETUP, IN and OUT on any endpoint, up to the 2047 bytes a transfer descriptor allows, several
// outstanding at once, cancelled, port resets between): the HID mouse, tablet and keyboard, the
// Wacom tablet, mass storage with a disk and with a CD-ROM (CBW, data and CSW), the serial
// adapter, the network adapter (CDC Ethernet and RNDIS, with frames arriving) and the Bluetooth
// dongle (HCI commands, ACL data to a Bluetooth keyboard's L2CAP and SDP), and the hub they sit
// behind: every control request with its lengths. The packets come from a small controller of
// the harness's own at PACKET_PORT, which takes data from and puts data into guest RAM:
//   +0 device (index into the list), +1 endpoint, +2 length (u16), +4 buffer address (u32),
//   +8 command: bits 0-2 SETUP, IN, OUT, port reset, cancel; bits 3-4 the packet's slot;
//   +12 the slot's last result (read).
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "guest_board.h"
#include "hw/bt/bt.h"
#include "hw/core/odev.h"
#include "hw/usb/usb.h"

namespace fuzzboard {

namespace {

constexpr uint32_t PACKET_PORT = 0xc100;
constexpr int MAX_LEN = 2047, SLOTS = 4;

struct Slot {
    USBRequestPacket packet;
    USBDeviceState *dev;
    uint32_t buffer;
    int result;
    bool pending;
    uint8_t data[MAX_LEN];
};

std::vector<USBDeviceState *> devices;
Slot slots[SLOTS];
uint8_t regs[16];

USBDeviceState *usb_add(const char *kind, void (*props)(DeviceState *) = nullptr)
{
    USBDeviceState *dev = usb_create(usb_bus_find(-1), kind);
    if (props)
        props(&dev->odev);
    if (odev_init(&dev->odev) != 0)
        abort();
    return dev;
}

void finish(Slot &slot, int result)
{
    slot.result = result;
    slot.pending = false;
    if (slot.packet.pid == USB_TOKEN_IN && result > 0)
        phys_mem_write(slot.buffer, slot.data, std::min(result, MAX_LEN));
}

void completed(USBRequestPacket *packet, void *opaque)
{
    finish(*static_cast<Slot *>(opaque), packet->len);
}

void cancel(Slot &slot)
{
    if (slot.pending && slot.packet.cancel_cb)
        slot.packet.cancel_cb(&slot.packet, slot.packet.cancel_opaque);
    slot.pending = false;
}

void run_command(uint8_t command)
{
    USBDeviceState *dev = devices[regs[0] % devices.size()];
    Slot &slot = slots[(command >> 3) % SLOTS];
    static constexpr int pids[3] = {USB_TOKEN_SETUP, USB_TOKEN_IN, USB_TOKEN_OUT};
    switch (command & 7) {
    case 0:
    case 1:
    case 2: {
        // A slot still waiting is given up first, as the controller does when its descriptor goes.
        cancel(slot);
        int len = std::min<int>(regs[2] | regs[3] << 8, MAX_LEN);
        memcpy(&slot.buffer, regs + 4, 4);
        slot.dev = dev;
        slot.packet = {.pid = pids[command & 7], .devaddr = dev->addr, .devep = uint8_t(regs[1] & 15),
                       .data = slot.data, .len = len, .complete_cb = completed, .complete_opaque = &slot};
        if (slot.packet.pid != USB_TOKEN_IN)
            phys_mem_read(slot.buffer, slot.data, len);
        int ret = dev->info->handle_packet(dev, &slot.packet);
        if (ret == USB_RET_ASYNC)
            slot.pending = true;
        else
            finish(slot, ret);
        break;
    }
    case 3:
        for (Slot &s : slots)
            if (s.dev == dev)
                cancel(s);
        usb_send_msg(dev, USB_MSG_RESET);
        break;
    case 4: cancel(slot); break;
    default: break;
    }
}

void port_write(void *, uint32_t port, uint32_t value, int width)
{
    uint32_t at = port - PACKET_PORT;
    for (int i = 0; i < width && at + uint32_t(i) < 12; i++)
        regs[at + uint32_t(i)] = uint8_t(value >> (8 * i));
    if (at <= 8 && 8 < at + uint32_t(width))
        run_command(regs[8]);
}

uint32_t port_read(void *, uint32_t port, int width)
{
    uint32_t at = port - PACKET_PORT;
    int32_t result = slots[(regs[8] >> 3) % SLOTS].result;
    uint8_t bytes[16];
    memcpy(bytes, regs, 12);
    memcpy(bytes + 12, &result, 4);
    uint32_t v = 0;
    for (int i = 0; i < width && at + uint32_t(i) < 16; i++)
        v |= uint32_t(bytes[at + uint32_t(i)]) << (8 * i);
    return v;
}

template <int Width> void port_write_n(void *o, uint32_t port, uint32_t value) { port_write(o, port, value, Width); }
template <int Width> uint32_t port_read_n(void *o, uint32_t port) { return port_read(o, port, Width); }

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] { settings.usb_enabled = 1; };
    spec.after_board = [] {
        static DriveConfig *disk = drive_image(IF_NONE, 0, 0, 2048);
        static DriveConfig *cd = drive_image(IF_NONE, 0, 1, 300, true);
        devices = {usb_add("usb-mouse"), usb_add("usb-tablet"), usb_add("usb-kbd"), usb_add("usb-wacom-tablet")};
        devices.push_back(usb_add("usb-storage", [](DeviceState *d) { odev_prop_set_drive(d, "drive", disk); }));
        devices.push_back(usb_add("usb-storage", [](DeviceState *d) { odev_prop_set_drive(d, "drive", cd); }));
        devices.push_back(usb_add("usb-serial", [](DeviceState *d) {
            odev_prop_set_chr(d, "chardev", chardev_open("fuzz-serial", "null", nullptr));
        }));
        devices.push_back(usb_add("usb-net", [](DeviceState *d) {
            static const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
            odev_prop_set_vlan(d, "vlan", vlan());
            odev_prop_set_macaddr(d, "mac", mac);
        }));
        BtScatternet *net = bt_scatternet_find(0);
        bt_keyboard_create(net);
        devices.push_back(usb_bt_dongle_create(bt_hci_create(net)));
        // The hub the framework put in front once the root ports ran out.
        for (USBPortSlot *p = usb_bus_find(-1)->used_ports; p; p = p->next)
            if (p->dev && !strcmp(p->dev->info->odev.name, "usb-hub"))
                devices.push_back(p->dev);
        static constexpr IoPortWriteFn writes[3] = {port_write_n<1>, port_write_n<2>, port_write_n<4>};
        static constexpr IoPortReadFn reads[3] = {port_read_n<1>, port_read_n<2>, port_read_n<4>};
        for (int i = 0; i < 3; i++) {
            register_ioport_write(PACKET_PORT, 16, 1 << i, writes[i], nullptr);
            register_ioport_read(PACKET_PORT, 16, 1 << i, reads[i], nullptr);
        }
    };
    // Every input starts with its devices reset and no packet outstanding.
    spec.place = [] {
        for (Slot &s : slots) {
            cancel(s);
            s.dev = nullptr;
            s.result = 0;
        }
        memset(regs, 0, sizeof regs);
        for (USBDeviceState *dev : devices)
            usb_send_msg(dev, USB_MSG_RESET);
    };
    spec.regions = {{Space::PORT, PACKET_PORT, 16}};
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
