// "usb-net" between a host driver's packets and a VLAN with recording peers: RNDIS control
// messages and OIDs, frames wrapped in packet messages, CDC frames with the zero-length packet,
// frames queued while the host still reads one, and the bounds on what the host can make it keep.
#include <gtest/gtest.h>

#include <string>

#include "net_test_util.h"
#include "usb_test_util.h"

using namespace usbtest;

namespace {

// Used as the adapter's configured address, as the destination of the test frames and as the
// expected answer to the address query, so the three stay in step.
const uint8_t MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Lays out 32-bit words lowest byte first, as RNDIS messages want them: {2, 24} becomes 02 00 00
// 00 18 00 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> out;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// The inverse of words(). The index counts words and not bytes, so word(b, 9) reads bytes 36 to
// 39. There is no bounds check, so tests assert the size first where it matters.
uint32_t word(const std::vector<uint8_t> &b, size_t i)
{
    return uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24;
}

// One usb-net adapter and one recording peer on VLAN 0. deliver() sends a frame from the VLAN
// side, read_transfer() and write_transfer() act as the host on the bulk endpoints, and command()
// and response() carry the RNDIS control messages.
struct UsbNet : testing::Test {
    RootPorts root{2};
    USBDeviceState *dev = nullptr;
    VLANClientState *peer = nullptr;

    void SetUp() override
    {
        if (!vm_clock)
            clocks_init();
        // Clients and lists are global, so they are cleared before the VLAN is made; a client left
        // by another test would take frames meant for these.
        net_delete_all_clients();
        net_reset_lists();
        NetVlan *vlan = net_find_or_create_vlan(0, 1);
        dev = usb_create(&root.bus, "usb-net");
        odev_prop_set_vlan(&dev->odev, "vlan", vlan);
        odev_prop_set_macaddr(&dev->odev, "mac", MAC);
        ASSERT_EQ(odev_init(&dev->odev), 0);
        peer = nettest::Peer::join(vlan);
        usb_send_msg(dev, USB_MSG_RESET);
    }
    void TearDown() override
    {
        // The device goes first, while the client lists it was connected through still exist.
        odev_destroy(&dev->odev);
        net_delete_all_clients();
        net_reset_lists();
    }
    // Sends one encapsulated RNDIS message as a class request. The result is only the USB status;
    // the RNDIS answer is queued in the device and has to be fetched with response().
    int command(const std::vector<uint8_t> &msg)
    {
        return control(dev, 0, 0x21, 0x00, 0, 0, int(msg.size()), msg, 64).status;
    }
    std::vector<uint8_t> response()
    {
        ControlResult r = control(dev, 0, 0xa1, 0x01, 0, 0, 1024, {}, 64);
        EXPECT_GE(r.status, 0);
        return r.data;
    }
    // Bulk IN of 64-byte packets until a short one ends the transfer; NAK gives what came.
    std::string read_transfer()
    {
        std::string out;
        for (;;) {
            uint8_t buf[64];
            int n = packet(dev, USB_TOKEN_IN, 0, 2, buf, 64);
            // A NAK means that nothing is queued, so an idle adapter gives an empty string.
            if (n < 0)
                return out;
            out.append(reinterpret_cast<char *>(buf), size_t(n));
            // Zero counts as short too, which is how a transfer of an exact multiple of 64 bytes
            // ends.
            if (n < 64)
                return out;
        }
    }
    void write_transfer(const std::string &bytes)
    {
        size_t pos = 0;
        // The loop ends with a packet shorter than 64 bytes, so a multiple of 64 gets an empty one
        // at the end: 128 bytes go out as 64, 64 and 0. The test is at the bottom so that even an
        // empty string sends one packet.
        do {
            size_t n = std::min<size_t>(64, bytes.size() - pos);
            EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 2, reinterpret_cast<uint8_t *>(const_cast<char *>(bytes.data() + pos)),
                             int(n)),
                      int(n));
            pos += n;
            if (n < 64)
                break;
        } while (pos <= bytes.size());
    }
    ssize_t deliver(VLANClientState *from, const std::string &f)
    {
        return net_send_packet_async(from, reinterpret_cast<const uint8_t *>(f.data()), int(f.size()), nullptr);
    }
};

TEST_F(UsbNet, DescriptorsStringsAndConfigurations)
{
    // String 3 is the address in text form. The loop starts after the two header bytes and takes
    // the low byte of each 16-bit character.
    ControlResult s = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0303, 0, 255, {}, 64);
    std::string mac;
    for (size_t i = 2; i < s.data.size(); i += 2)
        mac += char(s.data[i]);
    EXPECT_EQ(mac, "405400123456");   // the first byte always shows as 40
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255, {}, 64).data.size(), 67u);
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0201, 0, 255, {}, 64).data.size(), 80u);
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0202, 0, 255, {}, 64).status, USB_RET_STALL);
    // The adapter is in configuration 2 without having been told so; the RNDIS tests rely on this
    // and select nothing.
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1).data, std::vector<uint8_t>{2});
    EXPECT_EQ(control(dev, 0, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, 0);
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1).data, std::vector<uint8_t>{1});
    testing::internal::CaptureStderr();
    // The rejected value leaves configuration 1 selected, which is what makes the command after it
    // stall.
    EXPECT_EQ(control(dev, 0, 0x00, USB_REQ_SET_CONFIGURATION, 3, 0, 0).status, USB_RET_STALL);
    // The encapsulated commands belong to the RNDIS configuration.
    EXPECT_EQ(command(words({2, 24, 1, 1, 0, 0x4000})), USB_RET_STALL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("usbnet: failed control transaction: request 0x9 value 0x3 index 0x0 length 0x0\n"),
              std::string::npos) << err;
    uint8_t buf[8];
    testing::internal::CaptureStderr();
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 3, buf, 8), USB_RET_STALL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "usbnet: failed data transaction: pid 0xe1 ep 0x3 len 0x8\n");
}

TEST_F(UsbNet, RndisInitializeQueryAndSet)
{
    uint8_t note[8];
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 1, note, 8), USB_RET_NAK);   // nothing to fetch
    // An INITIALIZE message: type 2, 24 bytes (six words), request id 5, version 1.0 and the
    // host's largest transfer. The version and size are the host's side; the answer brings the
    // adapter's own.
    ASSERT_EQ(command(words({2, 24, 5, 1, 0, 0x4000})), 0);
    ASSERT_EQ(packet(dev, USB_TOKEN_IN, 0, 1, note, 8), 8);
    EXPECT_EQ(note[0], 1);
    std::vector<uint8_t> init = response();
    ASSERT_EQ(init.size(), 52u);
    // A completion has the type of its request with the top bit set, so 2 is answered by
    // 0x80000002.
    EXPECT_EQ(word(init, 0), 0x80000002u);
    EXPECT_EQ(word(init, 2), 5u);          // request id
    EXPECT_EQ(word(init, 3), 0u);          // success
    EXPECT_EQ(word(init, 9), 1580u);       // max transfer size

    // A QUERY carries the OID in its fourth word. The answer has a 24-byte header and 28 OIDs of
    // four bytes, 112 in all.
    ASSERT_EQ(command(words({4, 28, 6, 0x00010101, 0, 20, 0})), 0);
    std::vector<uint8_t> list = response();
    ASSERT_EQ(list.size(), 24u + 112);
    EXPECT_EQ(word(list, 4), 112u);
    // RNDIS counts this offset from the request id at byte 8, so 16 means byte 8 + 16 = 24.
    EXPECT_EQ(word(list, 5), 16u);
    EXPECT_EQ(word(list, 6), 0x00010101u);   // the list itself at offset 24
    EXPECT_EQ(word(list, 6 + 27), 0x01020103u);

    ASSERT_EQ(command(words({4, 28, 7, 0x01010102, 0, 20, 0})), 0);
    std::vector<uint8_t> addr = response();
    ASSERT_EQ(addr.size(), 30u);
    EXPECT_EQ(std::vector<uint8_t>(addr.begin() + 24, addr.end()), std::vector<uint8_t>(MAC, MAC + 6));

    testing::internal::CaptureStderr();
    // An unknown OID is no USB error: the request goes through, and the completion reports success
    // with no data, so only the line on stderr tells.
    ASSERT_EQ(command(words({4, 28, 8, 0x00012345, 0, 20, 0})), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "usbnet: unknown OID 0x00012345\n");
    std::vector<uint8_t> unknown = response();
    ASSERT_EQ(unknown.size(), 24u);
    EXPECT_EQ(word(unknown, 3), 0u);
    EXPECT_EQ(word(unknown, 4), 0u);
    EXPECT_EQ(word(unknown, 5), 0u);

    // A SET with its value behind the header: offset 20 from byte 8 is byte 28, the eighth word,
    // which holds 0x0f. The query after it reads the same value back.
    ASSERT_EQ(command(words({5, 32, 9, 0x0001010e, 4, 20, 0, 0x0f})), 0);
    std::vector<uint8_t> set = response();
    ASSERT_EQ(set.size(), 16u);
    EXPECT_EQ(word(set, 0), 0x80000005u);
    EXPECT_EQ(word(set, 3), 0u);
    ASSERT_EQ(command(words({4, 28, 10, 0x0001010e, 0, 20, 0})), 0);
    EXPECT_EQ(word(response(), 6), 0x0fu);
    // An OID that cannot be set is refused inside the completion by a status word, while the
    // control transfer itself succeeds.
    ASSERT_EQ(command(words({5, 32, 11, 0x00010107, 4, 20, 0, 1})), 0);
    EXPECT_EQ(word(response(), 3), 0xc00000bbu);

    // An information buffer beyond the message stalls; an empty queue answers one zero byte.
    EXPECT_EQ(command(words({4, 28, 12, 0x00010101, 64, 20, 0})), USB_RET_STALL);
    // The stalled query queued no completion, so there is nothing to fetch.
    EXPECT_EQ(response(), std::vector<uint8_t>{0});
    ASSERT_EQ(command(words({8, 12, 13})), 0);
    EXPECT_EQ(word(response(), 0), 0x80000008u);
}

TEST_F(UsbNet, RndisFramesTravelInPacketMessages)
{
    std::string frame = nettest::frame_to(MAC, 60);
    ASSERT_EQ(deliver(peer, frame), 60);
    std::string msg = read_transfer();
    // A packet message is a 44-byte header plus the frame: 44 + 60 = 104.
    ASSERT_EQ(msg.size(), 104u);
    std::vector<uint8_t> head(msg.begin(), msg.begin() + 16);
    EXPECT_EQ(word(head, 0), 1u);
    EXPECT_EQ(word(head, 1), 104u);
    // The data offset is counted from byte 8, so 36 puts the frame at byte 44.
    EXPECT_EQ(word(head, 2), 36u);
    EXPECT_EQ(word(head, 3), 60u);
    EXPECT_EQ(msg.substr(44), frame);

    std::string out = nettest::frame_to(MAC, 100);
    std::vector<uint8_t> hdr = words({1, 144, 36, 100, 0, 0, 0, 0, 0, 0, 0});
    // The recorded frames are static and shared by all peers, so the list is emptied before
    // counting.
    nettest::Peer::frames().clear();
    // The 144 bytes arrive as packets of 64, 64 and 16, so the adapter must collect them until the
    // length in the header is reached before it passes the frame on.
    write_transfer(std::string(hdr.begin(), hdr.end()) + out);
    ASSERT_EQ(nettest::Peer::frames().size(), 1u);
    EXPECT_EQ(nettest::Peer::frames()[0], out);

    // A length no message can have drops what was collected; the next message still goes.
    std::vector<uint8_t> bad = words({1, 4, 0, 0});
    write_transfer(std::string(bad.begin(), bad.end()));
    write_transfer(std::string(hdr.begin(), hdr.end()) + out);
    // One frame from before and one from the message after the bad one.
    EXPECT_EQ(nettest::Peer::frames().size(), 2u);
}

TEST_F(UsbNet, CdcFramesWithTheZeroLengthPacket)
{
    ASSERT_EQ(control(dev, 0, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, 0);
    std::string f128 = nettest::frame_to(MAC, 128);
    // 128 is two full packets, so only an empty third one can tell the host that the frame is
    // over. The 100-byte frame below ends by itself with 36 bytes.
    ASSERT_EQ(deliver(peer, f128), 128);
    uint8_t buf[64];
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 2, buf, 64), 64);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 2, buf, 64), 64);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 2, buf, 64), 0);   // the frame's end
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 2, buf, 64), USB_RET_NAK);
    ASSERT_EQ(deliver(peer, nettest::frame_to(MAC, 100)), 100);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 2, buf, 64), 64);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 2, buf, 64), 36);

    std::string big = nettest::frame_to(MAC, 1514);   // 23 packets of 64 and one of 42
    nettest::Peer::frames().clear();
    // In this configuration there is no header with a length: the short packet of 42 bytes is what
    // marks the frame as complete.
    write_transfer(big);
    ASSERT_EQ(nettest::Peer::frames().size(), 1u);
    EXPECT_EQ(nettest::Peer::frames()[0], big);
}

TEST_F(UsbNet, FramesWaitWhileTheHostReadsOne)
{
    ASSERT_EQ(control(dev, 0, 0x00, USB_REQ_SET_CONFIGURATION, 1, 0, 0).status, 0);
    // Two sending cards that take no frames themselves: the hub keeps a frame for the adapter
    // only when no member took it.
    static NetClientKind sender_kind = {
        .type = NET_CLIENT_TYPE_NIC, .size = sizeof(VLANClientState),
        .receive = [](VLANClientState *, const uint8_t *, size_t) -> ssize_t { return -1; }};
    NetVlan *vlan = net_find_or_create_vlan(0, 1);
    // The recording peer would take the frames itself, and then the hub would not keep them for
    // the adapter.
    net_delete_client(peer);
    peer = orva_new_net_client(&sender_kind, vlan, nullptr, "sender", "a");
    VLANClientState *second = orva_new_net_client(&sender_kind, vlan, nullptr, "sender", "b");
    // Two senders, interleaved, while the host has not read anything yet.
    std::vector<std::string> sent;
    // The lengths run from 70 to 75 and byte 20 holds the index, so a lost, repeated or swapped
    // frame shows in the comparison. Each frame takes two packets to read, which leaves room for
    // others to wait.
    for (int i = 0; i < 6; i++) {
        std::string f = nettest::frame_to(MAC, size_t(70 + i));
        f[20] = char(i);
        sent.push_back(f);
        deliver(i % 2 ? second : peer, f);
    }
    std::vector<std::string> got;
    // The limit of 10 is above the 6 frames sent, so surplus frames would be seen, while an
    // adapter that keeps repeating one cannot hang the test.
    for (int i = 0; i < 10; i++) {
        std::string f = read_transfer();
        if (f.empty())
            break;
        got.push_back(f);
    }
    EXPECT_EQ(got, sent);
}

TEST_F(UsbNet, ResponseQueueKeepsTheNewest)
{
    // Each keepalive queues a completion that is not fetched. With 40 sent and 32 kept the oldest
    // 8 are dropped, so the ids left run from 9 to 40.
    for (uint32_t id = 1; id <= 40; id++)
        ASSERT_EQ(command(words({8, 12, id})), 0);
    std::vector<uint32_t> ids;
    for (;;) {
        std::vector<uint8_t> r = response();
        // A keepalive completion has 16 bytes, while an empty queue answers with one, so a shorter
        // answer ends the loop.
        if (r.size() < 16)
            break;
        ids.push_back(word(r, 2));
    }
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.front(), 9u);
    EXPECT_EQ(ids.back(), 40u);

    // RESET empties the queue first and answers with its own completion.
    ASSERT_EQ(command(words({8, 12, 41})), 0);
    // The completion of keepalive 41 is still waiting at this point; it must be gone afterwards,
    // leaving the reset's own answer as the only one.
    ASSERT_EQ(command(words({6, 12, 42})), 0);
    std::vector<uint8_t> r = response();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(word(r, 0), 0x80000006u);
    EXPECT_EQ(word(r, 3), 1u);   // addressing reset
    EXPECT_EQ(response(), std::vector<uint8_t>{0});
}

}  // namespace
