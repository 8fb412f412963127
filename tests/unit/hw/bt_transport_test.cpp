// The H4 bridges to the host's stack over a socket pair standing in for the raw HCI socket and
// the virtual HCI device, and the CSR-style UART transport driven as a guest UART would: pins,
// pacing at the baud rate, chip packets and H4 traffic to an emulated controller.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "bt_test_util.h"
#include "chardev/chardev.h"
#include "hw/bt/bt.h"
#include "hw/core/irq.h"
#include "pc_test_util.h"

using namespace bttest;

namespace {

struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
    ~SocketPair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void put(const Bytes &b) { EXPECT_EQ(write(fd[1], b.data(), b.size()), ssize_t(b.size())); }
    Bytes get()
    {
        uint8_t buf[8192];
        ssize_t n = read(fd[1], buf, sizeof buf);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
};

TEST(BtHostBridge, FramingBothWays)
{
    SocketPair sp;
    BtHciInterface *iface = bt_host_hci_from_fd(sp.fd[0]);
    Host host{iface};
    EXPECT_EQ(iface->bdaddr_set(iface, nullptr), -95);
    // An event then an ACL packet in one read, both delivered in order.
    sp.put({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00, 0x02, 0x21, 0x20, 0x02, 0x00, 0xaa, 0xbb});
    bt_host_hci_read(iface);
    EXPECT_EQ(host.event(), (Bytes{0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
    ASSERT_EQ(host.acl.size(), 1u);
    EXPECT_EQ(host.acl.front(), (Bytes{0x21, 0x20, 0x02, 0x00, 0xaa, 0xbb}));
    // SCO is dropped silently; a type the adapter does not send is reported once and the next
    // byte read as a type; a truncated event comes with the bytes there.
    std::string err = output_of(2, [&] {
        sp.put({0x03, 0x21, 0x00, 0x01, 0x55, 0x01, 0x04, 0x05, 0x02, 0x00});
        bt_host_hci_read(iface);
    });
    EXPECT_EQ(err, "orva: bad HCI packet type 01\n");
    EXPECT_EQ(host.event(), (Bytes{0x05, 0x02, 0x00}));
    // Commands, ACL and SCO from the guest side get their type bytes.
    const uint8_t cmd[] = {0x03, 0x0c, 0x00};
    iface->cmd_send(iface, cmd, 3);
    EXPECT_EQ(sp.get(), (Bytes{0x01, 0x03, 0x0c, 0x00}));
    iface->acl_send(iface, cmd, 3);
    EXPECT_EQ(sp.get(), (Bytes{0x02, 0x03, 0x0c, 0x00}));
    iface->sco_send(iface, cmd, 3);
    EXPECT_EQ(sp.get(), (Bytes{0x03, 0x03, 0x0c, 0x00}));
}

TEST(BtHostBridge, NoAdapter)
{
    std::string err = output_of(2, [] { EXPECT_EQ(bt_host_hci_open("hci0"), nullptr); });
    EXPECT_EQ(err, "orva: `hci0' not available\n");
}

TEST(BtVhci, HostStackDrivesTheController)
{
    ManualVirtualClock clock;
    SocketPair sp;
    BtScatternet net{};
    BtHciInterface *hci = bt_hci_create(&net);
    void *vhci = bt_vhci_attach_fd(hci, sp.fd[0]);
    sp.put({0x01, 0x03, 0x0c, 0x00, 0x01, 0x09, 0x10, 0x00});   // Reset and Read BD_ADDR in one read
    bt_vhci_read(vhci);
    EXPECT_EQ(sp.get(), (Bytes{0x04, 0x0f, 0x04, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(sp.get(), cat({{0x04}, cc(0x0c03, {0})}));
    EXPECT_EQ(sp.get(), cat({{0x04}, cc(0x1009, cat({{0}, Bytes(net.slaves->bd_addr, net.slaves->bd_addr + 6)}))}));
    std::string err = output_of(2, [&] {
        sp.put({0x04, 0x02, 0x21, 0x00, 0x00, 0x00});
        bt_vhci_read(vhci);
    });
    EXPECT_EQ(err, "orva: bad HCI packet type 04\nbt_submit_acl: invalid ACL handle 021\n");
}

struct CsrUart : ::testing::Test {
    ManualVirtualClock clock;
    CharDevice *chr = nullptr;
    IrqLine **pins = nullptr;
    Bytes output;
    int room = 1;

    void SetUp() override
    {
        ASSERT_EQ(bt_option_parse("hci"), 0);   // the controller csrhci_create takes
        chr = csrhci_create();
        pins = csrhci_get_pins(chr);
        chardev_set_handlers(
            chr, [](void *o) { return static_cast<CsrUart *>(o)->room; },
            [](void *o, const uint8_t *b, int n) { static_cast<CsrUart *>(o)->output.insert(static_cast<CsrUart *>(o)->output.end(), b, b + n); },
            nullptr, this);
    }
    void enable()
    {
        irq_raise(pins[0]);
        irq_raise(pins[1]);
    }
    void write(const Bytes &b) { chardev_write(chr, b.data(), int(b.size())); }
    // Everything the chip sends within the next seconds of virtual time.
    Bytes take(int64_t ns = 100000000)
    {
        clock.advance(ns);
        Bytes out = output;
        output.clear();
        return out;
    }
};

TEST_F(CsrUart, PinsPacingAndChipPackets)
{
    write({0x07, 0x02, 0x55, 0x00});   // before both pins are high: dropped
    EXPECT_TRUE(take().empty());
    enable();
    SerialSetParams params = {115200, 'N', 8, 1};
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
    write({0x07, 0x02, 0x55, 0x00});
    EXPECT_EQ(output, (Bytes{0x07}));   // the first byte at once, then one each 8680 ns
    clock.advance(8679);
    EXPECT_EQ(output.size(), 1u);
    clock.advance(1);
    EXPECT_EQ(output.size(), 2u);
    EXPECT_EQ(take(), (Bytes{0x07, 0x02, 0xcc, 0x00}));
    write({0x06, 0x0a, 0x00, 0xa0, 0x01, 0x00, 0x00, 0x4c, 0x00, 0x96, 0x00, 0x00});
    EXPECT_EQ(take(), (Bytes{0x06, 0x0a, 0x20, 0xa0, 0x01, 0x00, 0x00, 0x4c, 0x00, 0x96, 0xff, 0xff}));
    std::string err = output_of(2, [&] {
        write({0x07, 0x02, 0x56, 0x00});
        write({0x06, 0x01, 0x00});
        write({0x04, 0x0e, 0x00});
        write({0x09, 0x07, 0x02, 0x55, 0x00});   // an unknown type byte is skipped
    });
    EXPECT_EQ(err, "csrhci_in_packet: got a bad ALIVE packet\ncsrhci_in_packet: got a bad NEG packet\n"
                   "csrhci_in_packet: got a bad packet\n");
    EXPECT_EQ(take(), (Bytes{0x07, 0x02, 0xcc, 0x00}));
    // A front end without room holds the output back.
    room = 0;
    write({0x07, 0x02, 0x55, 0x00});
    EXPECT_TRUE(take().empty());
    room = 1;
    EXPECT_EQ(take(), (Bytes{0x07, 0x02, 0xcc, 0x00}));
    // Speed 0 keeps the delay; the modem lines: CTS goes with RTS.
    params.speed = 0;
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
    int lines = CHR_TIOCM_RTS | CHR_TIOCM_CTS;
    chardev_ioctl(chr, CHR_IOCTL_SERIAL_SET_TIOCM, &lines);
    lines = CHR_TIOCM_DTR;
    chardev_ioctl(chr, CHR_IOCTL_SERIAL_SET_TIOCM, &lines);
    chardev_ioctl(chr, CHR_IOCTL_SERIAL_GET_TIOCM, &lines);
    EXPECT_EQ(lines, CHR_TIOCM_DTR);
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_READ_DATA, &lines), -95);
    // A low reset pin stops the chip until both pins are high again.
    irq_lower(pins[0]);
    write({0x07, 0x02, 0x55, 0x00});
    EXPECT_TRUE(take().empty());
    chardev_ioctl(chr, CHR_IOCTL_SERIAL_GET_TIOCM, &lines);
    EXPECT_EQ(lines, CHR_TIOCM_CTS);
    irq_raise(pins[0]);
    write({0x07, 0x02, 0x55, 0x00});
    EXPECT_EQ(take(2000000000LL * 4), (Bytes{0x07, 0x02, 0xcc, 0x00}));   // a byte a second after reset
}

TEST_F(CsrUart, HciTrafficAndTheFirmwareAddress)
{
    enable();
    SerialSetParams params = {1000000, 'N', 8, 1};
    chardev_ioctl(chr, CHR_IOCTL_SERIAL_SET_PARAMS, &params);
    // A command one byte per write is forwarded once, when its last byte arrives; the event
    // {04, 0f 04 00 01 00 00} is padded to an even length.
    for (uint8_t b : {0x01, 0x03, 0x0c, 0x00}) {
        EXPECT_TRUE(take().empty());
        write({b});
    }
    EXPECT_EQ(take(), cat({{0x04, 0x0f, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x04}, cc(0x0c03, {0}), {0x00}}));
    // The firmware download's address record sets the controller's address.
    Bytes vendor(30, 0);
    vendor[0] = 0x01;
    vendor[1] = 0x00;
    vendor[2] = 0xfc;
    vendor[3] = 26;
    vendor[16] = 1;
    vendor[17] = 0;
    vendor[29] = 0x11, vendor[28] = 0x22, vendor[26] = 0x33, vendor[22] = 0x44, vendor[25] = 0x55, vendor[24] = 0x66;
    std::string err = output_of(2, [&] { write(vendor); });
    EXPECT_EQ(err, "csrhci_in_packet_vendor: bd_address loaded from firmware: 11:22:33:44:55:66\n");
    EXPECT_EQ(take(), cat({{0x04, 0xff, 0x0b}, Bytes(11, 0)}));
    write({0x01, 0x09, 0x10, 0x00});
    EXPECT_EQ(take(), cat({{0x04}, cc(0x1009, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), {0x00}}));
    EXPECT_EQ(output_of(2, [&] { write({0x01, 0x01, 0xfc, 0x00}); }),
              "csrhci_in_packet_vendor: got a bad CMD packet\n");
    // An ACL packet too long for the input buffer is dropped whole; what follows still works.
    Bytes acl = cat({{0x02, 0x21, 0x20}, le16(5000), Bytes(5000, 0x07)});
    output_of(2, [&] { write(acl); });
    write({0x07, 0x02, 0x55, 0x00});
    EXPECT_EQ(take(), (Bytes{0x07, 0x02, 0xcc, 0x00}));
}

}  // namespace
