// "usb-bt-dongle" driven as the guest's btusb driver drives it: descriptors and interface
// settings, HCI commands in class control transfers (also split), events read from interrupt
// IN 1 in pieces, ACL and SCO reassembly from bulk and isochronous OUT, and floods of packets
// the guest does not read.
#include <gtest/gtest.h>

#include <cstring>

#include "bt_test_util.h"
#include "pc_test_util.h"
#include "usb_test_util.h"

using namespace bttest;
using namespace usbtest;

namespace {

// A controller stand-in that records what the dongle hands it.
struct FakeHci {
    BtHciInterface iface{};
    std::vector<Bytes> cmds, acls, scos;

    FakeHci()
    {
        iface.cmd_send = [](BtHciInterface *i, const uint8_t *d, int n) { of(i)->cmds.emplace_back(d, d + n); };
        iface.acl_send = [](BtHciInterface *i, const uint8_t *d, int n) { of(i)->acls.emplace_back(d, d + n); };
        iface.sco_send = [](BtHciInterface *i, const uint8_t *d, int n) { of(i)->scos.emplace_back(d, d + n); };
    }
    static FakeHci *of(BtHciInterface *i) { return reinterpret_cast<FakeHci *>(i); }
    void event(const Bytes &e) { iface.evt_recv(iface.opaque, e.data(), int(e.size())); }
    void acl(const Bytes &a) { iface.acl_recv(iface.opaque, a.data(), int(a.size())); }
};

struct UsbBtDongle : ::testing::Test {
    ManualVirtualClock clock;
    RootPorts ports{2};
    FakeHci fake;
    USBDeviceState *dev = nullptr;

    void SetUp() override
    {
        dev = usb_bt_dongle_create(&fake.iface);
        ASSERT_NE(dev, nullptr);
        usb_send_msg(dev, USB_MSG_RESET);
    }
    ControlResult hci_command(const Bytes &part)
    {
        return control(dev, 0, 0x20, 0x00, 0, 0, int(part.size()), part);
    }
    void configure() { EXPECT_EQ(control(dev, 0, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, 0); }
    int in(int ep, uint8_t *buf, int len) { return packet(dev, USB_TOKEN_IN, 0, ep, buf, len); }
    int out(int ep, const Bytes &data)
    {
        Bytes copy = data;
        return packet(dev, USB_TOKEN_OUT, 0, ep, copy.data(), int(copy.size()));
    }
    // The transfers an endpoint gives with packets of len bytes until it stalls.
    std::vector<Bytes> drain(int ep, int len)
    {
        std::vector<Bytes> got;
        for (;;) {
            uint8_t buf[64];
            int n = in(ep, buf, len);
            if (n < 0) {
                EXPECT_EQ(n, USB_RET_STALL);
                return got;
            }
            got.emplace_back(buf, buf + n);
        }
    }
};

TEST_F(UsbBtDongle, DescriptorsAndInterfaces)
{
    EXPECT_EQ(dev->speed, USB_SPEED_HIGH);
    ControlResult d = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18, {}, 64);
    EXPECT_EQ(d.data, (Bytes{0x12, 0x01, 0x10, 0x01, 0xe0, 0x01, 0x01, 0x40, 0x12, 0x0a, 0x01, 0x00, 0x58, 0x19,
                             0x00, 0x00, 0x00, 0x01}));
    ControlResult c = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255, {}, 64);
    ASSERT_EQ(c.data.size(), 177u);
    EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + 9), (Bytes{0x09, 0x02, 0xb1, 0x00, 0x02, 0x01, 0x00, 0xc0, 0x00}));
    EXPECT_EQ(Bytes(c.data.begin() + 18, c.data.begin() + 25), (Bytes{0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x02}));
    EXPECT_EQ(Bytes(c.data.end() - 23, c.data.end()),
              (Bytes{0x09, 0x04, 0x01, 0x05, 0x02, 0xe0, 0x01, 0x01, 0x00, 0x07, 0x05, 0x03, 0x01, 0x31, 0x00, 0x01,
                     0x07, 0x05, 0x83, 0x01, 0x31, 0x00, 0x01}));
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8, 0, 255, {}, 64).data,
              (Bytes{0x04, 0x03, 0x09, 0x04}));
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | 1, 0, 255).status, USB_RET_STALL);

    EXPECT_EQ(control(dev, 0, 0x01, USB_REQ_SET_INTERFACE, 3, 1, 0).status, 0);
    EXPECT_EQ(control(dev, 0, 0x81, USB_REQ_GET_INTERFACE, 0, 1, 1).data, (Bytes{3}));
    EXPECT_EQ(control(dev, 0, 0x81, USB_REQ_GET_INTERFACE, 0, 0, 1).data, (Bytes{0}));
    std::string msg = output_of(1, [&] {
        EXPECT_EQ(control(dev, 0, 0x01, USB_REQ_SET_INTERFACE, 5, 1, 0).status, USB_RET_STALL);
        EXPECT_EQ(control(dev, 0, 0x00, USB_REQ_SET_CONFIGURATION, 2, 0, 0).status, USB_RET_STALL);
    });
    EXPECT_EQ(msg, "usb_bt_handle_control: Wrong SET_INTERFACE request (1, 5)\n"
                   "usb_bt_handle_control: Wrong SET_CONFIGURATION request (2)\n");
    EXPECT_EQ(control(dev, 0, 0x00, USB_REQ_SET_FEATURE, 1, 0, 0).status, 0);
    EXPECT_EQ(control(dev, 0, 0x82, USB_REQ_GET_STATUS, 0, 0x81, 2).data, (Bytes{3, 0}));
    EXPECT_EQ(control(dev, 0, 0x02, USB_REQ_CLEAR_FEATURE, 0, 0x81, 0).status, USB_RET_STALL);
}

TEST_F(UsbBtDongle, CommandsEventsAndData)
{
    uint8_t buf[64];
    EXPECT_EQ(hci_command({0x03, 0x0c, 0x00}).status, 0);   // ignored until configured
    EXPECT_TRUE(fake.cmds.empty());
    EXPECT_EQ(in(1, buf, 16), USB_RET_STALL);
    configure();
    EXPECT_EQ(in(1, buf, 16), USB_RET_STALL);   // nothing queued yet

    // A command split over two control transfers reaches the controller once, complete.
    hci_command({0x01, 0x0c});
    EXPECT_TRUE(fake.cmds.empty());
    hci_command({0x01, 0x02});
    ASSERT_EQ(fake.cmds.size(), 1u);
    EXPECT_EQ(fake.cmds[0], (Bytes{0x01, 0x0c, 0x01, 0x02}));

    // A 64-byte event read with 64-byte transfers takes two, the second empty.
    Bytes ev(64);
    ev[0] = 0x0e;
    ev[1] = 62;
    for (size_t i = 2; i < 64; i++)
        ev[i] = uint8_t(i);
    fake.event(ev);
    fake.event({0x0f, 0x04, 0x00, 0x01, 0x03, 0x0c});
    std::vector<Bytes> got = drain(1, 64);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], ev);
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], (Bytes{0x0f, 0x04, 0x00, 0x01, 0x03, 0x0c}));
    // With 16-byte transfers an event comes in pieces.
    fake.event(ev);
    got = drain(1, 16);
    ASSERT_EQ(got.size(), 5u);
    Bytes joined;
    for (const Bytes &g : got)
        joined.insert(joined.end(), g.begin(), g.end());
    EXPECT_EQ(joined, ev);

    // ACL over bulk OUT 2 in 64-byte pieces, ACL to the guest on bulk IN 2, SCO on OUT 3.
    Bytes acl = cat({{0x21, 0x20}, le16(100), Bytes(100, 0x5a)});
    out(2, Bytes(acl.begin(), acl.begin() + 64));
    EXPECT_TRUE(fake.acls.empty());
    out(2, Bytes(acl.begin() + 64, acl.end()));
    ASSERT_EQ(fake.acls.size(), 1u);
    EXPECT_EQ(fake.acls[0], acl);
    out(3, {0x21, 0x00, 0x02, 0x01, 0x02});
    ASSERT_EQ(fake.scos.size(), 1u);
    fake.acl({0x21, 0x20, 0x02, 0x00, 0xaa, 0xbb});
    EXPECT_EQ(drain(2, 64), (std::vector<Bytes>{{0x21, 0x20, 0x02, 0x00, 0xaa, 0xbb}}));
    EXPECT_EQ(in(3, buf, 64), USB_RET_STALL);
    EXPECT_EQ(in(4, buf, 64), USB_RET_STALL);

    // A port reset empties the queues and keeps the configuration.
    fake.event({0x01, 0x01, 0x00});
    usb_send_msg(dev, USB_MSG_RESET);
    EXPECT_EQ(in(1, buf, 16), USB_RET_STALL);
    fake.event({0x01, 0x01, 0x00});
    EXPECT_EQ(in(1, buf, 16), 3);
}

TEST_F(UsbBtDongle, FloodsAndOverlongPacketsAreDropped)
{
    configure();
    // More packets than the ring holds: the rest are dropped with a message, and the guest reads
    // the 256 that were kept.
    std::string err = output_of(2, [&] {
        for (int i = 0; i < 300; i++)
            fake.event({0x13, 0x05, 0x01, 0x21, 0x00, 0x01, uint8_t(i)});
    });
    EXPECT_NE(err.find("usb_bt_fifo_enqueue: can't alloc 7 bytes\n"), std::string::npos);
    std::vector<Bytes> got = drain(1, 16);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got[255].back(), 255);
    // More bytes than the ring holds.
    Bytes big = cat({{0x21, 0x20}, le16(3000), Bytes(3000, 1)});
    err = output_of(2, [&] {
        for (int i = 0; i < 3; i++)
            fake.acl(big);
    });
    EXPECT_EQ(err, "usb_bt_fifo_enqueue: can't alloc 3004 bytes\n");
    EXPECT_EQ(drain(2, 64).size(), 2u * (3004 / 64 + 1));
    fake.acl(big);   // room again after the reads, also across the wrap point
    fake.acl(big);
    EXPECT_EQ(drain(2, 64).size(), 2u * (3004 / 64 + 1));

    // A guest packet longer than the reassembly buffer is dropped.
    Bytes head = cat({{0x21, 0x20}, le16(5000)});
    err = output_of(2, [&] {
        out(2, cat({head, Bytes(60, 0)}));
        for (int i = 0; i < 70; i++)
            out(2, Bytes(64, 0));
    });
    EXPECT_NE(err.find("dropped"), std::string::npos);
    EXPECT_TRUE(fake.acls.empty());
}

// A dongle made by name, with no controller behind it, takes the guest's packets and drops them.
TEST_F(UsbBtDongle, WithoutController)
{
    USBDeviceState *d = usb_create_simple(&ports.bus, "usb-bt-dongle");
    usb_send_msg(d, USB_MSG_RESET);
    EXPECT_EQ(control(d, 0, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, 0);
    EXPECT_EQ(control(d, 0, 0x20, 0x00, 0, 0, 3, {0x03, 0x0c, 0x00}).status, 0);
    uint8_t acl[] = {0x21, 0x20, 0x00, 0x00};
    EXPECT_EQ(packet(d, USB_TOKEN_OUT, 0, 2, acl, 4), 0);
    uint8_t buf[16];
    EXPECT_EQ(packet(d, USB_TOKEN_IN, 0, 1, buf, 16), USB_RET_STALL);
}

// The dongle in front of an emulated controller: Reset and Read BD_ADDR as the guest sends them.
TEST_F(UsbBtDongle, EmulatedController)
{
    BtScatternet net{};
    BtHciInterface *hci = bt_hci_create(&net);
    USBDeviceState *d = usb_bt_dongle_create(hci);
    usb_send_msg(d, USB_MSG_RESET);
    EXPECT_EQ(control(d, 0, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, 0);
    EXPECT_EQ(control(d, 0, 0x20, 0x00, 0, 0, 3, {0x03, 0x0c, 0x00}).status, 0);
    EXPECT_EQ(control(d, 0, 0x20, 0x00, 0, 0, 3, {0x09, 0x10, 0x00}).status, 0);
    uint8_t buf[16];
    std::vector<Bytes> got;
    for (int n; (n = packet(d, USB_TOKEN_IN, 0, 1, buf, 16)) >= 0;)
        got.emplace_back(buf, buf + n);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], cs(0, 0));
    EXPECT_EQ(got[1], cc(0x0c03, {0}));
    EXPECT_EQ(got[2], cc(0x1009, cat({{0}, Bytes(net.slaves->bd_addr, net.slaves->bd_addr + 6)})));
}

}  // namespace
