// Writes the seed corpus of the usb-devices harness: what a host's drivers do with each device
// after a port reset (address, descriptors, configuration, then the class's own requests and
// transfers: HID reports, mass-storage commands with their data and status, serial settings and
// data, CDC and RNDIS messages with frames, HCI commands and ACL data, hub port features), in the
// harness's action encoding. Usage: make_usb_seeds CORPUS_DIR (tests/fuzz/corpus).
#include <cstdint>
#include <string>
#include <vector>

#include "guest_board.h"
#include "hw/usb/usb.h"
#include "seeds.h"

using fuzzboard::ActionWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// The harness's device list and its controller's commands.
enum : int { MOUSE, TABLET, KEYBOARD, WACOM, STORAGE, CDROM, SERIAL, NET, BT_DONGLE, HUB };
enum : uint32_t { CMD_SETUP = 0, CMD_IN = 1, CMD_OUT = 2, CMD_RESET = 3, CMD_CANCEL = 4 };
constexpr uint32_t SETUP_BUF = 0x100, OUT_BUF = 0x800, IN_BUF = 0x4000;

struct Host {
    ActionWriter w;
    int dev;
    void packet(uint32_t command, int ep, uint32_t len, uint32_t buffer, int slot = 0)
    {
        w.write(0, 0, uint32_t(dev), 1);
        w.write(0, 1, uint32_t(ep), 1);
        w.write(0, 2, len, 2);
        w.write(0, 4, buffer, 4);
        w.write(0, 8, command | uint32_t(slot) << 3, 1);
        w.read(0, 12, 4);
    }
    void setup(uint32_t type, uint32_t request, uint32_t value, uint32_t index, uint32_t length)
    {
        w.ram(SETUP_BUF, {uint8_t(type), uint8_t(request), uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                          uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)});
        packet(CMD_SETUP, 0, 8, SETUP_BUF);
    }
    void in(int ep, uint32_t len, int slot = 0) { packet(CMD_IN, ep, len, IN_BUF, slot); }
    void out(int ep, const Bytes &data, int slot = 0)
    {
        if (!data.empty())
            w.ram(OUT_BUF, data);
        packet(CMD_OUT, ep, uint32_t(data.size()), OUT_BUF, slot);
    }
    void control_in(uint32_t type, uint32_t request, uint32_t value, uint32_t index, uint32_t length)
    {
        setup(type, request, value, index, length);
        for (uint32_t done = 0; done < length; done += 64)
            in(0, 64);
        out(0, {});
    }
    void control_out(uint32_t type, uint32_t request, uint32_t value, uint32_t index, const Bytes &data)
    {
        setup(type, request, value, index, uint32_t(data.size()));
        if (!data.empty())
            out(0, data);
        in(0, 0);
    }
    // Reset, the device descriptor at address 0, an address, the configuration descriptor,
    // strings and the configuration.
    void enumerate(uint32_t configuration = 1)
    {
        packet(CMD_RESET, 0, 0, 0);
        control_in(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
        control_out(0x00, USB_REQ_SET_ADDRESS, 5, 0, {});
        control_in(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255);
        control_in(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8, 0, 255);
        control_in(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | 2, 0x0409, 255);
        control_out(0x00, USB_REQ_SET_CONFIGURATION, configuration, 0, {});
        control_in(0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
        control_in(0x80, USB_REQ_GET_STATUS, 0, 0, 2);
    }
};

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

void hid_seeds(const std::string &dir)
{
    for (int dev : {MOUSE, TABLET, KEYBOARD, WACOM}) {
        Host h{{}, dev};
        h.enumerate();
        h.control_in(0x81, USB_REQ_GET_DESCRIPTOR, 0x22 << 8, 0, 255);  // the report descriptor
        h.control_out(0x21, 0x0a, 0, 0, {});                             // SET_IDLE
        h.control_out(0x21, 0x0b, 0, 0, {});                             // SET_PROTOCOL boot
        h.control_in(0xa1, 0x01, 0x0100, 0, 8);                          // GET_REPORT
        h.control_out(0x21, 0x09, 0x0200, 0, {0x01});                    // SET_REPORT (the LEDs)
        h.control_in(0xa1, 0x03, 0, 0, 1);                               // GET_PROTOCOL
        for (int i = 0; i < 3; i++)
            h.w.time(), h.in(1, 8);
        const char *names[] = {"mouse", "tablet", "keyboard", "wacom"};
        write_seed(dir, std::string("hid-") + names[dev], h.w.bytes);
    }
}

// A command block wrapper: tag, data length, direction, LUN 0, then the CDB.
Bytes cbw(uint32_t tag, uint32_t length, bool in, const Bytes &cdb)
{
    Bytes b = {'U', 'S', 'B', 'C'};
    append(b, le32(tag));
    append(b, le32(length));
    b.push_back(in ? 0x80 : 0x00);
    b.push_back(0);
    b.push_back(uint8_t(cdb.size()));
    Bytes padded = cdb;
    padded.resize(16);
    append(b, padded);
    return b;
}

void storage_seeds(const std::string &dir)
{
    struct Case {
        const char *name;
        int dev;
        Bytes cdb;
        uint32_t length;
        bool in;
    };
    const Case cases[] = {
        {"storage-inquiry", STORAGE, {0x12, 0, 0, 0, 36, 0}, 36, true},
        {"storage-read10", STORAGE, {0x28, 0, 0, 0, 0, 2, 0, 0, 4, 0}, 2048, true},
        {"storage-write10", STORAGE, {0x2a, 0, 0, 0, 0, 8, 0, 0, 2, 0}, 1024, false},
        {"storage-mode-sense", STORAGE, {0x1a, 0, 0x3f, 0, 192, 0}, 192, true},
        {"storage-read-capacity", STORAGE, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true},
        {"cdrom-read-toc", CDROM, {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804, true},
        {"cdrom-read10", CDROM, {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, 2048, true},
        {"cdrom-request-sense", CDROM, {0x03, 0, 0, 0, 18, 0}, 18, true},
    };
    for (const Case &c : cases) {
        Host h{{}, c.dev};
        h.enumerate();
        h.control_in(0xa1, 0xfe, 0, 0, 1);    // GET_MAX_LUN
        h.control_out(0x21, 0xff, 0, 0, {});  // Bulk-Only reset
        h.out(2, cbw(1, c.length, c.in, c.cdb));
        h.w.time();
        for (uint32_t done = 0; done < c.length; done += 512) {
            if (c.in)
                h.in(1, 512);
            else
                h.out(2, Bytes(512, 0x5a));
            h.w.time();
        }
        h.in(1, 13);  // the status
        h.w.time();
        // Another command left waiting for its data, and cancelled.
        h.out(2, cbw(2, 512, true, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 1);
        h.in(1, 64, 1);
        h.packet(CMD_CANCEL, 1, 0, 0, 1);
        write_seed(dir, c.name, h.w.bytes);
    }
}

void serial_seed(const std::string &dir)
{
    Host h{{}, SERIAL};
    h.enumerate();
    h.control_out(0x40, 0x00, 0, 0, {});       // reset
    h.control_out(0x40, 0x03, 0x4138, 0, {});  // 9600 baud
    h.control_out(0x40, 0x04, 0x0008, 0, {});  // 8N1
    h.control_out(0x40, 0x01, 0x0303, 0, {});  // DTR and RTS
    h.control_out(0x40, 0x02, 0, 0, {});       // no flow control
    h.control_out(0x40, 0x09, 16, 0, {});      // latency
    h.control_in(0xc0, 0x05, 0, 0, 2);         // modem status
    h.control_in(0xc0, 0x0a, 0, 0, 1);         // latency
    h.out(2, {'h', 'e', 'l', 'l', 'o'});
    h.in(1, 64);
    h.w.time();
    h.in(1, 64);
    write_seed(dir, "serial", h.w.bytes);
}

Bytes ethernet_frame()
{
    Bytes f(64, 0);
    for (int i = 0; i < 6; i++)
        f[size_t(i)] = 0xff, f[size_t(6 + i)] = uint8_t(0x52 + i);
    f[12] = 0x08, f[13] = 0x06;
    return f;
}

void net_seeds(const std::string &dir)
{
    {
        // CDC Ethernet (configuration 1): a frame out, one in from the network.
        Host h{{}, NET};
        h.enumerate(1);
        h.control_out(0x01, USB_REQ_SET_INTERFACE, 1, 1, {});
        h.control_out(0x21, 0x43, 0x000e, 0, {});  // packet filter
        h.out(2, ethernet_frame());
        h.w.frame(ethernet_frame());
        h.in(2, 64), h.in(1, 16);
        write_seed(dir, "net-cdc", h.w.bytes);
    }
    {
        // RNDIS (configuration 2): initialise, query, set the filter, keep-alive, a data packet.
        Host h{{}, NET};
        h.enumerate(2);
        auto message = [&](uint32_t type, const Bytes &body) {
            Bytes m = le32(type);
            append(m, le32(uint32_t(8 + body.size())));
            append(m, body);
            h.control_out(0x21, 0x00, 0, 0, m);  // SEND_ENCAPSULATED_COMMAND
            h.in(1, 8);
            h.control_in(0xa1, 0x01, 0, 0, 1024);  // GET_ENCAPSULATED_RESPONSE
        };
        Bytes init = le32(1);
        append(init, le32(1)), append(init, le32(0)), append(init, le32(0x4000));
        message(2, init);
        Bytes query = le32(2);
        append(query, le32(0x00010202)), append(query, le32(0)), append(query, le32(20)), append(query, le32(0));
        message(4, query);
        Bytes set = le32(3);
        append(set, le32(0x0001010e)), append(set, le32(4)), append(set, le32(20)), append(set, le32(0));
        append(set, le32(0x0f));
        message(5, set);
        message(8, le32(4));
        Bytes packet = le32(1);
        Bytes f = ethernet_frame();
        append(packet, le32(uint32_t(44 + f.size()))), append(packet, le32(36)), append(packet, le32(uint32_t(f.size())));
        packet.resize(44);
        append(packet, f);
        h.out(2, packet);
        h.w.frame(ethernet_frame());
        h.in(2, 128);
        message(6, le32(0));
        message(3, le32(5));
        write_seed(dir, "net-rndis", h.w.bytes);
    }
}

// HCI commands by the control pipe: reset, read the address, scan, a connection to the
// keyboard; events from endpoint 1, then L2CAP signalling over ACL on endpoint 2.
void bt_seed(const std::string &dir)
{
    Host h{{}, BT_DONGLE};
    h.enumerate();
    auto command = [&](uint16_t opcode, const Bytes &params) {
        Bytes c = {uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
        append(c, params);
        h.control_out(0x20, 0x00, 0, 0, c);
        h.w.time();
        h.in(1, 64), h.in(1, 64);
    };
    command(0x0c03, {});                                       // Reset
    command(0x1009, {});                                       // Read BD_ADDR
    command(0x1001, {});                                       // Read local version
    command(0x0c1a, {0x03});                                   // Write scan enable
    command(0x0401, {0x33, 0x8b, 0x9e, 0x08, 0x00});           // Inquiry
    h.w.time(255);
    h.in(1, 64), h.in(1, 64), h.in(1, 64);
    command(0x0405, {0, 0, 0, 0, 0, 0, 0x18, 0xcc, 0x01, 0x00, 0x00, 0x00, 0x01});  // Create connection
    h.w.time(255);
    h.in(1, 64), h.in(1, 64);
    // ACL on handle 0x0001: an L2CAP connection request for PSM 1 (SDP), then an SDP search.
    Bytes acl = {0x01, 0x20, 12, 0, 8, 0, 1, 0, 0x02, 0x01, 4, 0, 0x01, 0x00, 0x40, 0x00};
    h.out(2, acl);
    h.w.time();
    h.in(2, 64), h.in(1, 64);
    Bytes sdp = {0x01, 0x20, 17, 0, 13, 0, 0x40, 0, 0x02, 0, 1, 0, 8, 0x35, 3, 0x19, 0x11, 0x24, 0, 0x10, 0};
    h.out(2, sdp);
    h.w.time();
    h.in(2, 64);
    command(0x0406, {0x01, 0x00, 0x13});  // Disconnect
    write_seed(dir, "bt-dongle", h.w.bytes);
}

void hub_seed(const std::string &dir)
{
    Host h{{}, HUB};
    h.enumerate();
    h.control_in(0xa0, 0x06, 0x2900, 0, 64);  // hub descriptor
    h.control_in(0xa0, 0x00, 0, 0, 4);        // hub status
    for (uint32_t port = 1; port <= 8; port++) {
        h.control_out(0x23, 0x03, 8, port, {});   // PORT_POWER
        h.control_in(0xa3, 0x00, 0, port, 4);
        h.control_out(0x23, 0x03, 4, port, {});   // PORT_RESET
        h.control_in(0xa3, 0x00, 0, port, 4);
        h.control_out(0x23, 0x01, 20, port, {});  // C_PORT_RESET
    }
    h.in(1, 1);
    h.control_out(0x23, 0x01, 1, 1, {});          // PORT_ENABLE cleared
    write_seed(dir, "hub", h.w.bytes);
}

// A request waiting for its data stage, then a SETUP refused for its length, then a data packet of
// the most a descriptor carries: in both directions, on the serial adapter.
void refused_setup_regression(const std::string &dir)
{
    Host h{{}, SERIAL};
    h.packet(CMD_RESET, 0, 0, 0);
    h.setup(0x40, 0x01, 0, 0, 4);
    h.setup(0x40, 0x01, 0, 0, 0xffff);
    h.w.ram(OUT_BUF, Bytes(2047, 0x41));
    h.packet(CMD_OUT, 0, 2047, OUT_BUF);
    h.setup(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
    h.setup(0xc0, 0x77, 0, 0, 0xffff);
    h.packet(CMD_IN, 0, 2047, IN_BUF);
    write_seed(dir, "regress-refused-setup-data-stage", h.w.bytes);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return seeds::usage("make_usb_seeds CORPUS_DIR");
    std::string dir = std::string(argv[1]) + "/usb-devices";
    hid_seeds(dir);
    storage_seeds(dir);
    serial_seed(dir);
    net_seeds(dir);
    bt_seed(dir);
    hub_seed(dir);
    refused_setup_regression(dir);
    return 0;
}
