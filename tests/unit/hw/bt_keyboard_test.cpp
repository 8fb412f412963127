// The HID keyboard reached through an emulated controller as a host stack would reach it: a page,
// L2CAP signalling over ACL (information, connection, both configure exchanges, echo), the SDP
// record walked through its continuations, the HID channels with a key press arriving as an
// input report, HID control transactions, retransmission-mode frames and the disconnect.
#include <gtest/gtest.h>

#include <cstring>

#include "bt_test_util.h"
#include "pc_test_util.h"
#include "ui/input.h"
#include "usb_test_util.h"

using namespace bttest;

namespace {

Bytes be16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }

constexpr unsigned HANDLE = 0x21;

struct BtKeyboard : ::testing::Test {
    ManualVirtualClock clock;
    usbtest::RootPorts ports{4};
    BtScatternet net{};
    BtHciInterface *iface = bt_hci_create(&net);
    Host host{iface};
    BtDevice *kbd = nullptr;
    uint8_t host_id = 0x80;   // identifiers of the host's signalling commands

    void SetUp() override
    {
        kbd = bt_keyboard_create(&net);
        host.cmd(0x0c03);
        EXPECT_EQ(host.event(), cs(0, 0));
        EXPECT_EQ(host.event(), cc(0x0c03, {0}));
    }
    Bytes kbd_addr() const { return Bytes(kbd->bd_addr, kbd->bd_addr + 6); }

    void connect()
    {
        host.cmd(0x0405, cat({kbd_addr(), {0x18, 0xcc, 0x01, 0x00, 0x00, 0x00, 0x00}}));
        EXPECT_EQ(host.event(), cs(0, 0x0405));
        EXPECT_EQ(host.event(), cat({{0x03, 11, 0x00, 0x21, 0x00}, kbd_addr(), {1, 0}}));
    }
    void send(unsigned cid, const Bytes &payload) { host.send_frame(HANDLE, cid, payload); }
    // The payload of the next frame from the keyboard, which must be on cid.
    Bytes recv(unsigned cid)
    {
        Bytes f = host.acl_frame(HANDLE);
        if (f.size() < 4) {
            ADD_FAILURE() << "short frame";
            return {};
        }
        EXPECT_EQ(f[0] | f[1] << 8, int(f.size() - 4));
        EXPECT_EQ(unsigned(f[2] | f[3] << 8), cid);
        return Bytes(f.begin() + 4, f.end());
    }
    // Opens a channel from the host's scid; returns the keyboard's CID after both configure
    // exchanges (an MTU option when mtu is set).
    unsigned open_channel(unsigned psm, unsigned scid, unsigned mtu = 0)
    {
        uint8_t id = host_id++;
        send(1, sig(0x02, id, cat({le16(psm), le16(scid)})));
        Bytes rsp = recv(1);
        unsigned dcid = rsp.size() >= 6 ? unsigned(rsp[4] | rsp[5] << 8) : 0;
        EXPECT_EQ(rsp, sig(0x03, id, cat({le16(dcid), le16(scid), le16(0), le16(0)})));
        uint8_t conf_id = uint8_t(id + 1);
        EXPECT_EQ(recv(1), sig(0x04, conf_id, cat({le16(scid), le16(0)})));
        uint8_t req = host_id++;
        Bytes opts = mtu ? cat({{0x01, 0x02}, le16(mtu)}) : Bytes{};
        send(1, sig(0x04, req, cat({le16(dcid), le16(0), opts})));
        EXPECT_EQ(recv(1), sig(0x05, req, cat({le16(scid), le16(0), le16(0)})));
        send(1, sig(0x05, conf_id, cat({le16(dcid), le16(0), le16(0)})));
        EXPECT_TRUE(host.acl.empty());
        return dcid;
    }
};

TEST_F(BtKeyboard, InquiryPageSignallingSdpKeysAndDisconnect)
{
    host.cmd(0x0c1a, {0x03});
    host.event();
    host.cmd(0x0401, {0x33, 0x8b, 0x9e, 0x03, 0x00});
    EXPECT_EQ(host.event(), cs(0, 0x0401));
    EXPECT_EQ(host.event(), cat({{0x02, 15, 1}, kbd_addr(), {0, 0, 0}, {0x40, 0x25, 0x08}, {0, 0}}));
    clock.advance(3LL * 1280000000);
    EXPECT_EQ(host.event(), (Bytes{0x01, 1, 0}));

    connect();
    // Information Request: extended features.
    send(1, sig(0x0a, 0x01, le16(2)));
    EXPECT_EQ(recv(1), sig(0x0b, 0x01, cat({le16(2), le16(0), {0x03, 0x00, 0x00, 0x00}})));
    // Connection Request on PSM 1 with both configure exchanges; our MTU is 96.
    unsigned sdp = open_channel(1, 0x0040, 96);
    EXPECT_EQ(sdp, 0x40u);
    // A 100-byte Echo: the answer carries what fits the 48-byte signalling MTU.
    Bytes echo(100);
    for (size_t i = 0; i < echo.size(); i++)
        echo[i] = uint8_t(i);
    send(1, sig(0x08, 0x05, echo));
    EXPECT_EQ(recv(1), sig(0x09, 0x05, Bytes(echo.begin(), echo.begin() + 44)));

    // Service search attribute for UUID 0x1124, all attributes, walked through the continuations.
    Bytes answer, cont = {0};
    int responses = 0;
    for (unsigned tid = 1; tid < 50; tid++) {
        Bytes params = cat({{0x35, 0x03, 0x19, 0x11, 0x24}, be16(0xffff), {0x35, 0x05, 0x0a, 0x00, 0x00, 0xff, 0xff},
                            cont});
        send(sdp, cat({{0x06}, be16(tid), be16(unsigned(params.size())), params}));
        Bytes rsp = recv(0x0040);
        ASSERT_GE(rsp.size(), 8u);
        EXPECT_LE(rsp.size(), 96u);
        EXPECT_EQ(rsp[0], 0x07);
        EXPECT_EQ(Bytes(rsp.begin() + 1, rsp.begin() + 3), be16(tid));
        EXPECT_EQ(size_t(rsp[3] << 8 | rsp[4]), rsp.size() - 5);
        size_t count = size_t(rsp[5] << 8 | rsp[6]);
        EXPECT_LE(count, 86u);
        answer.insert(answer.end(), rsp.begin() + 7, rsp.begin() + 7 + long(count));
        cont.assign(rsp.begin() + 7 + long(count), rsp.end());
        responses++;
        if (cont == Bytes{0})
            break;
        ASSERT_EQ(cont.size(), 5u);
        EXPECT_EQ(cont[0], 4);
    }
    EXPECT_GT(responses, 3);
    // One sequence holding the HID record's sequence, its attributes in ascending order.
    ASSERT_GE(answer.size(), 6u);
    ASSERT_EQ(answer[0], 0x36);
    EXPECT_EQ(size_t(answer[1] << 8 | answer[2]), answer.size() - 3);
    ASSERT_EQ(answer[3], 0x36);
    EXPECT_EQ(size_t(answer[4] << 8 | answer[5]), answer.size() - 6);
    std::vector<unsigned> ids;
    size_t pos = 6;
    while (pos + 3 <= answer.size()) {
        ASSERT_EQ(answer[pos], 0x09);
        ids.push_back(unsigned(answer[pos + 1] << 8 | answer[pos + 2]));
        pos += 3;
        uint8_t d = answer[pos];
        int size = d & 7;
        size_t len = (d >> 3) == 0 ? 0 : size < 5 ? size_t(1) << size : 0;
        size_t hdr = 1;
        if (size >= 5) {
            int n = 1 << (size - 5);
            for (int i = 0; i < n; i++)
                len = len << 8 | answer[pos + 1 + size_t(i)];
            hdr += size_t(n);
        }
        if (ids.back() == 0x0001) {   // the service class: UUID 0x1124 in its 128-bit form
            EXPECT_EQ(Bytes(answer.begin() + long(pos), answer.begin() + long(pos + hdr + len)),
                      (Bytes{0x35, 0x11, 0x1c, 0x00, 0x00, 0x11, 0x24, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00,
                             0x80, 0x5f, 0x9b, 0x34, 0xfb}));
        }
        if (ids.back() == 0x0000) {
            EXPECT_EQ(Bytes(answer.begin() + long(pos), answer.begin() + long(pos + 5)),
                      (Bytes{0x0a, 0x00, 0x00, 0x00, 0x01}));
        }
        pos += hdr + len;
    }
    EXPECT_EQ(pos, answer.size());
    EXPECT_EQ(ids, (std::vector<unsigned>{0x0000, 0x0001, 0x0002, 0x0004, 0x0005, 0x0006, 0x0009, 0x000a, 0x0100,
                                          0x0101, 0x0102, 0x0200, 0x0201, 0x0202, 0x0203, 0x0204, 0x0205, 0x0206,
                                          0x0207, 0x0208, 0x0209, 0x020a, 0x020b, 0x020c, 0x020d, 0x020e}));

    // The HID channels; with both open the keyboard hides.
    unsigned control = open_channel(0x11, 0x0041);
    EXPECT_TRUE(kbd->inquiry_scan);
    unsigned interrupt = open_channel(0x13, 0x0042);
    EXPECT_NE(control, interrupt);
    EXPECT_FALSE(kbd->inquiry_scan);
    EXPECT_FALSE(kbd->page_scan);
    input_put_scancode(0x1e);   // 'a' down
    EXPECT_EQ(recv(0x0042), (Bytes{0xa1, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    input_put_scancode(0x9e);
    EXPECT_EQ(recv(0x0042), (Bytes{0xa1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // Disconnect: the keyboard answers inquiries again.
    host.cmd(0x0406, {0x21, 0x00, 0x13});
    EXPECT_EQ(host.event(), cs(0, 0x0406));
    EXPECT_EQ(host.event(), (Bytes{0x05, 4, 0, 0x21, 0x00, 0x16}));
    EXPECT_TRUE(kbd->inquiry_scan);
    host.cmd(0x0401, {0x33, 0x8b, 0x9e, 0x01, 0x01});
    EXPECT_EQ(host.event(), cs(0, 0x0401));
    EXPECT_EQ(host.event(), cat({{0x02, 15, 1}, kbd_addr(), {0, 0, 0}, {0x40, 0x25, 0x08}, {0, 0}}));
    EXPECT_EQ(host.event(), (Bytes{0x01, 1, 0}));
    input_put_scancode(0x1e);
    EXPECT_TRUE(host.acl.empty());
}

TEST_F(BtKeyboard, SignallingEdges)
{
    connect();
    // A frame in three ACL fragments is dispatched once, with the last.
    Bytes f = frame(1, sig(0x0a, 0x07, le16(1)));
    host.send_acl(HANDLE, Bytes(f.begin(), f.begin() + 3), 2);
    host.send_acl(HANDLE, Bytes(f.begin() + 3, f.begin() + 6), 1);
    EXPECT_TRUE(host.acl.empty());
    host.send_acl(HANDLE, Bytes(f.begin() + 6, f.end()), 1);
    EXPECT_EQ(recv(1), sig(0x0b, 0x07, cat({le16(1), le16(0), le16(0xfffd)})));
    host.events.clear();

    // Two commands in one frame, both answered in order; then unknown ones rejected.
    send(1, cat({sig(0x08, 0x10, {1, 2}), sig(0x0a, 0x11, le16(9))}));
    EXPECT_EQ(recv(1), sig(0x09, 0x10, {1, 2}));
    EXPECT_EQ(recv(1), sig(0x0b, 0x11, cat({le16(9), le16(1)})));
    send(1, sig(0x0c, 0x12, {}));
    EXPECT_EQ(recv(1), sig(0x01, 0x12, le16(0)));
    send(1, cat({{0x02, 0x13}, le16(10), {1, 2}}));   // length past the frame
    EXPECT_EQ(recv(1), sig(0x01, 0x13, le16(0)));

    // An unregistered PSM: result 2 with the CID that would have been used.
    send(1, sig(0x02, 0x20, cat({le16(0x0003), le16(0x0050)})));
    EXPECT_EQ(recv(1), sig(0x03, 0x20, cat({le16(0x40), le16(0x50), le16(2), le16(0)})));
    // An MTU below the PSM's minimum is answered with result 1 and the value it accepts.
    send(1, sig(0x02, 0x21, cat({le16(0x0011), le16(0x0051)})));
    EXPECT_EQ(recv(1), sig(0x03, 0x21, cat({le16(0x40), le16(0x51), le16(0), le16(0)})));
    EXPECT_EQ(recv(1), sig(0x04, 0x22, cat({le16(0x51), le16(0)})));
    send(1, sig(0x04, 0x23, cat({le16(0x40), le16(0), {0x01, 0x02}, le16(40)})));
    EXPECT_EQ(recv(1), sig(0x05, 0x23, cat({le16(0x51), le16(0), le16(1), {0x01, 0x02}, le16(48)})));
    // Unknown options, a bad CID and a second control channel.
    send(1, sig(0x04, 0x24, cat({le16(0x40), le16(0), {0x07, 0x01, 0x00}})));
    EXPECT_EQ(recv(1), sig(0x05, 0x24, cat({le16(0x51), le16(0), le16(3), {0x07, 0x01, 0x00}})));
    send(1, sig(0x04, 0x25, cat({le16(0x99), le16(0)})));
    EXPECT_EQ(recv(1), sig(0x01, 0x25, cat({le16(2), le16(0x99), le16(0)})));
    send(1, sig(0x02, 0x26, cat({le16(0x0011), le16(0x0052)})));
    EXPECT_EQ(recv(1), sig(0x03, 0x26, cat({le16(0x41), le16(0x52), le16(4), le16(0)})));
    std::string err = output_of(2, [&] { send(0x77, {1, 2, 3}); });
    EXPECT_EQ(err, "l2cap_frame_in: frame addressed to a non-existent L2CAP channel 0077 received.\n");
    // Disconnection of the channel, then of an unknown one.
    send(1, sig(0x06, 0x27, cat({le16(0x40), le16(0x51)})));
    EXPECT_EQ(recv(1), sig(0x07, 0x27, cat({le16(0x40), le16(0x51)})));
    send(1, sig(0x06, 0x28, cat({le16(0x40), le16(0x51)})));
    EXPECT_EQ(recv(1), sig(0x07, 0x28, cat({le16(0x40), le16(0x51)})));
}

TEST_F(BtKeyboard, AllDynamicChannelsInUse)
{
    connect();
    for (unsigned i = 0; i < 192; i++) {
        send(1, sig(0x02, uint8_t(0x40 + (i & 0x3f)), cat({le16(1), le16(0x100 + i)})));
        Bytes rsp = recv(1);
        ASSERT_EQ(rsp.size(), 12u);
        EXPECT_EQ(rsp[4] | rsp[5] << 8, int(0x40 + i));
        recv(1);   // its Configure Request
    }
    send(1, sig(0x02, 0x30, cat({le16(1), le16(0x300)})));
    EXPECT_EQ(recv(1), sig(0x03, 0x30, cat({le16(0), le16(0x300), le16(4), le16(0)})));
}

// CRC-16 with x^16 + x^15 + x^2 + 1, reflected, initial value 0: its check value.
TEST(BtL2cap, FrameCheckSequence)
{
    const char *check = "123456789";
    EXPECT_EQ(l2cap_fcs16(reinterpret_cast<const uint8_t *>(check), 9), 0xbb3d);
}

Bytes iframe(unsigned cid, unsigned control, const Bytes &data)
{
    Bytes f = cat({le16(unsigned(data.size() + 4)), le16(cid), le16(control), data});
    return cat({f, le16(l2cap_fcs16(f.data(), int(f.size())))});
}

TEST_F(BtKeyboard, RetransmissionModeSegments)
{
    connect();
    send(1, sig(0x02, 0x40, cat({le16(1), le16(0x60)})));
    recv(1);
    recv(1);
    // Mode 1, TxWindow 10, MaxTransmit 3, timeouts 2000 and 12000, MPS 100.
    send(1, sig(0x04, 0x41, cat({le16(0x40), le16(0), {0x04, 0x09, 0x01, 10, 3}, le16(2000), le16(12000), le16(100)})));
    EXPECT_EQ(recv(1), sig(0x05, 0x41, cat({le16(0x60), le16(0), le16(0)})));

    Bytes params = {0x35, 0x03, 0x19, 0x12, 0x00, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x00, 0x00};
    Bytes pdu = cat({{0x06}, be16(7), be16(unsigned(params.size())), params});
    Bytes start = cat({le16(unsigned(pdu.size())), Bytes(pdu.begin(), pdu.begin() + 8)});
    Bytes end(pdu.begin() + 8, pdu.end());
    auto send_raw = [&](const Bytes &f) {
        host.send_acl(HANDLE, f);
        host.events.clear();
    };
    Bytes bad = iframe(0x40, 0x4000, start);
    bad.back() ^= 1;
    send_raw(bad);   // FCS mismatch: dropped
    send_raw(iframe(0x40, 0x8000, end));   // an end without a start: dropped
    EXPECT_TRUE(host.acl.empty());
    send_raw(iframe(0x40, 0x4000, start));
    EXPECT_TRUE(host.acl.empty());
    send_raw(iframe(0x40, 0x8000, end));
    Bytes rsp = recv(0x60);
    ASSERT_GE(rsp.size(), 7u);
    EXPECT_EQ(rsp[0], 0x07);   // the PnP record's handle attribute
    EXPECT_EQ(Bytes(rsp.begin() + 5, rsp.end()),
              (Bytes{0x00, 0x0e, 0x36, 0x00, 0x0b, 0x36, 0x00, 0x08, 0x09, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x02, 0x00}));
    // An unsegmented frame is delivered as it is.
    send_raw(iframe(0x40, 0x0000, pdu));
    EXPECT_EQ(recv(0x60), rsp);
}

TEST_F(BtKeyboard, SdpErrors)
{
    connect();
    unsigned sdp = open_channel(1, 0x0040);
    struct Row {
        Bytes pdu;
        Bytes answer;
    } rows[] = {
        // Service attribute for record handle 3.
        {{0x04, 0x00, 0x01, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x03, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x00, 0x00},
         {0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02}},
        // A maximum byte count of 6.
        {{0x04, 0x00, 0x02, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x35, 0x03, 0x09, 0x00, 0x00, 0x00},
         {0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03}},
        // A parameter length that is not the PDU's.
        {{0x06, 0x00, 0x03, 0x00, 0x09, 0x00}, {0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x04}},
        // A 128-bit UUID not based on the base UUID matches nothing.
        {cat({{0x06, 0x00, 0x04, 0x00, 0x1b, 0x35, 0x11, 0x1c, 0x00, 0x00, 0x11, 0x24},
              Bytes(12, 0x77), {0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x00, 0x00}}),
         {0x07, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00}},
        // A continuation offset past the answer.
        {{0x06, 0x00, 0x05, 0x00, 0x11, 0x35, 0x03, 0x19, 0x11, 0x24, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x00,
          0x04, 0xff, 0xff, 0x00, 0x00},
         {0x01, 0x00, 0x05, 0x00, 0x02, 0x00, 0x03}},
        // Service search for 0x1002 (every record's browse group).
        {{0x02, 0x00, 0x06, 0x00, 0x08, 0x35, 0x03, 0x19, 0x10, 0x02, 0x00, 0x05, 0x00},
         {0x03, 0x00, 0x06, 0x00, 0x11, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x02, 0x00}},
    };
    for (const Row &r : rows) {
        output_of(2, [&] { send(sdp, r.pdu); });
        EXPECT_EQ(recv(0x40), r.answer);
    }
    EXPECT_EQ(output_of(2, [&] { send(sdp, {0x02, 0x00}); }), "bt_l2cap_sdp_sdu_in: short SDP PDU (2B).\n");
    EXPECT_TRUE(host.acl.empty());
}

TEST_F(BtKeyboard, HidControlTransactions)
{
    connect();
    unsigned control = open_channel(0x11, 0x0041);
    unsigned interrupt = open_channel(0x13, 0x0042);
    input_put_scancode(0x1e);
    recv(0x42);
    struct Row {
        Bytes sdu;
        Bytes answer;   // empty: no answer
    } rows[] = {
        {{0x49, 0x04, 0x00}, {0xa1, 0x00, 0x00, 0x04, 0x00}},   // GET_REPORT input, buffer size 4
        {{0x40}, {0x04}},                                        // report type 0
        {{0x72}, {0x04}},                                        // SET_PROTOCOL 2
        {{0x70}, {0x00}},                                        // SET_PROTOCOL boot
        {{0x60}, {0x00}},                                        // GET_PROTOCOL: boot
        {{0x90, 0x05}, {0x00}},                                  // SET_IDLE
        {{0x80}, {0x05}},                                        // GET_IDLE
        {{0x20}, {0x03}},                                        // an obsolete type
        {{0xa1, 0x00}, {0x04}},                                  // DATA on the control channel
        {{0x10}, {}},                                            // NOP
        {{0x14}, {0x04}},                                        // exit suspend while not suspended
    };
    for (const Row &r : rows) {
        send(control, r.sdu);
        if (r.answer.empty())
            EXPECT_TRUE(host.acl.empty());
        else
            EXPECT_EQ(recv(0x41), r.answer) << int(r.sdu[0]);
    }
    // A 48-byte SET_REPORT (feature) and a 10-byte DATC make one 56-byte report.
    Bytes first(48, 0x11), more(10, 0x22);
    first[0] = 0x53;
    more[0] = 0xb3;
    send(control, first);
    send(control, more);
    EXPECT_TRUE(host.acl.empty());
    send(control, {0x43});
    EXPECT_EQ(recv(0x41), cat({{0xa3}, Bytes(47, 0x11), Bytes(9, 0x22)}));
    // DATC beyond the 1024-byte report is refused with handshake 4.
    send(control, first);
    Bytes datc(48, 0x33);
    datc[0] = 0xb3;
    for (int i = 0; i < 21; i++)
        send(control, datc);
    EXPECT_EQ(recv(0x41), (Bytes{0x04}));
    // Suspended, a key press resumes the device and sends the report.
    send(control, {0x13});
    EXPECT_TRUE(host.acl.empty());
    input_put_scancode(0x9e);
    EXPECT_EQ(recv(0x42), (Bytes{0xa1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    send(control, {0x14});
    EXPECT_EQ(recv(0x41), (Bytes{0x04}));   // no longer suspended
    // Interrupt-channel transactions other than output data are refused with the message.
    EXPECT_EQ(output_of(2, [&] { send(interrupt, {0xb2, 0x01}); }),
              "bt_hid_interrupt_sdu: bad transaction on Interrupt channel.\n");
    // A reset keeps the keyboard findable under its address, name and class.
    Bytes addr = kbd_addr();
    send(control, {0x11});
    EXPECT_EQ(kbd_addr(), addr);
    EXPECT_STREQ(kbd->lmp_name, "ORVA USB Keyboard");
    EXPECT_EQ(Bytes(kbd->dev_class, kbd->dev_class + 3), (Bytes{0x40, 0x25, 0x08}));
    EXPECT_EQ(net.slaves, kbd);
}

}  // namespace
