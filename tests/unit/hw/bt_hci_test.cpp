// The emulated HCI controller driven through its BtHciInterface with HCI packets as bytes, and
// the events it answers compared byte by byte: the command checks, inquiry in virtual time,
// paging between two controllers both ways, ACL data, hold mode and disconnects; and the
// devices and links of a scatternet.
#include <gtest/gtest.h>

#include <cstring>

#include "bt_test_util.h"
#include "pc_test_util.h"

using namespace bttest;

namespace {

constexpr int64_t INQUIRY_UNIT = 1280000000;

// What a paging test device was answered: the link, and the reason it found in its record.
BtLink *answered_link;
int answered_reason = -1;
void record_answer(BtLink *link)
{
    answered_link = link;
    answered_reason = link->host->reject_reason;
}

struct BtHci : ::testing::Test {
    ManualVirtualClock clock;
    BtScatternet net{};
    BtHciInterface *iface = bt_hci_create(&net);
    Host host{iface};
};

TEST(BtDevices, DefaultAddressesCallbacksAndListOrder)
{
    BtScatternet net{};
    BtDevice a, b;
    bt_device_setup(&a, &net);
    bt_device_setup(&b, &net);
    // The count runs over every device the process set up, those of the tests before too.
    EXPECT_EQ(Bytes(a.bd_addr + 2, a.bd_addr + 6), (Bytes{0xd0, 0xba, 0xbe, 0xba}));
    EXPECT_EQ(Bytes(b.bd_addr + 2, b.bd_addr + 6), (Bytes{0xd0, 0xba, 0xbe, 0xba}));
    EXPECT_EQ(b.bd_addr[0] | b.bd_addr[1] << 8, (a.bd_addr[0] | a.bd_addr[1] << 8) + 1);
    EXPECT_EQ(net.slaves, &b);   // newest first
    EXPECT_EQ(b.next, &a);
    EXPECT_EQ(bt_scatternet_find_slave(&net, a.bd_addr), &a);
    a.page_scan = 0;
    EXPECT_EQ(bt_scatternet_find_slave(&net, a.bd_addr), nullptr);

    // A plain device accepts every page at once with a link of its own.
    BtDevice master;
    bt_device_setup(&master, &net);
    master.lmp_connection_complete = record_answer;
    BtLink req{&b, &master, 0, 0, 0};
    b.lmp_connection_request(&req);
    ASSERT_NE(answered_link, nullptr);
    EXPECT_EQ(answered_reason, 0);
    EXPECT_NE(answered_link, &req);
    EXPECT_EQ(answered_link->slave, &b);
    b.lmp_disconnect_slave(answered_link);   // frees it

    bt_device_done(&b);
    EXPECT_EQ(net.slaves, &master);
    EXPECT_EXIT(bt_device_done(&b), ::testing::ExitedWithCode(255), "bt_device_done: bad bt device \"\\(null\\)\"");
}

TEST_F(BtHci, ResetAddressAndScanEnable)
{
    host.cmd(0x0c19);   // Read Scan Enable: nothing answers after creation
    EXPECT_EQ(host.event(), cc(0x0c19, {0, 0}));
    host.cmd(0x0c15);
    EXPECT_EQ(host.event(), cc(0x0c15, {0, 0x40, 0x1f}));   // 8000 slots

    // Reset answers with Command Status and opcode 0, then the Command Complete hosts wait for.
    host.cmd(0x0c03);
    EXPECT_EQ(host.event(), cs(0, 0x0000));
    EXPECT_EQ(host.event(), cc(0x0c03, {0}));
    const uint8_t addr[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    EXPECT_EQ(iface->bdaddr_set(iface, addr), 0);
    host.cmd(0x1009);
    EXPECT_EQ(host.event(), cc(0x1009, {0, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    host.cmd(0x0c1a, {0x03});
    EXPECT_EQ(host.event(), cc(0x0c1a, {0}));
    host.cmd(0x0c19);
    EXPECT_EQ(host.event(), cc(0x0c19, {0, 3}));

    host.cmd(0x0c03);
    EXPECT_EQ(host.event(), cs(0, 0));
    EXPECT_EQ(host.event(), cc(0x0c03, {0}));
    std::string err = output_of(2, [&] { host.raw({0x01, 0x0c}); });
    EXPECT_EQ(err, "bt_submit_hci: HCI packet too short (2B)\n");
    EXPECT_EQ(host.event(), cs(0x12, 0x0000));
    host.raw({0x00, 0x00, 0x00});         // NOP
    host.raw({0x09, 0x10, 0x05, 0x00});   // length byte beyond the packet
    EXPECT_TRUE(host.events.empty());
}

// Command checks: each row is a command and the whole reply it draws.
TEST_F(BtHci, CommandParameterChecks)
{
    struct Row {
        uint16_t opcode;
        Bytes params;
        std::vector<Bytes> replies;
    } rows[] = {
        {0x0c16, {0x01, 0x00}, {cc(0x0c16, {0})}},
        {0x0c16, {0x40, 0xb5}, {cc(0x0c16, {0})}},
        {0x0c16, {0x00, 0x00}, {cc(0x0c16, {0x12})}},
        {0x0c16, {0x41, 0xb5}, {cc(0x0c16, {0x12})}},
        {0x0401, {0x33, 0x8b, 0x9e, 0x00, 0x00}, {cc(0x0401, {0x12})}},   // inquiry length 0
        {0x1004, {0x01}, {cc(0x1004, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
        {0x1004, {0x00}, {cc(0x1004, {0, 0, 0, 0x5f, 0x35, 0x85, 0x7e, 0x9b, 0x19, 0x00, 0x80})}},
        {0x0c45, {0x02}, {cc(0x0c45, {0x12})}},
        {0x0c45, {0x01}, {cc(0x0c45, {0})}},
        {0x0c44, {}, {cc(0x0c44, {0, 1})}},
        {0x0c35, {0x02, 0x21, 0x00, 0x22, 0x00}, {cc(0x0c35, {0x12}), cc(0x0c35, {0x12})}},
        {0x1005, {}, {cc(0x1005, {0, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00})}},
        {0x1001, {}, {cc(0x1001, {0, 3, 0x07, 0xa6, 3, 0x00, 0xa0, 0x07, 0xa6})}},
        {0x0c24, {0x04, 0x01, 0x3e}, {cc(0x0c24, {0})}},
        {0x0c23, {}, {cc(0x0c23, {0, 0x04, 0x01, 0x3e})}},
        {0x0402, {}, {cc(0x0402, {0x0c})}},   // no inquiry running
        {0x0406, {0x21, 0x00, 0x13}, {cs(0x02, 0x0406)}},
        {0x0809, {0x21, 0x00}, {cc(0x0809, {0x02, 0x21, 0x00, 0x01})}},
        {0x0801, {0x21, 0x00, 0x02, 0xff, 0x02, 0x00}, {cs(0x12, 0x0801)}},   // max above 0xff00
        {0x0801, {0x21, 0x00, 0x00, 0xff, 0x02, 0x00}, {cs(0x02, 0x0801)}},   // limits pass, no link
        {0x0805, {0x21, 0x00, 0x20, 0x00, 0x0c, 0x00}, {cs(0x12, 0x0805)}},   // beacon min 0x0c
        {0x0420, {0x21, 0x00}, {cc(0x0420, {0x02, 0x21, 0x00, 0, 0, 0, 0, 0})}},
        {0x1403, {0x21, 0x00}, {cc(0x1403, {0x02, 0x21, 0x00, 0xff})}},
        {0x0c08, {0x21, 0x00}, {cc(0x0c08, {0x02, 0x21, 0x00})}},
        {0x0c05, {0x01}, {cs(0x12, 0x0c05)}},   // a filter type needs its condition byte
        {0x0c05, {0x00}, {cc(0x0c05, {0})}},
        {0x0405, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x18, 0xcc, 0x01, 0x00, 0x00, 0x00, 0x00},
         {cs(0, 0x0405), cat({{0x03, 11, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01, 0x00}})}},
        {0x0c7f, {}, {cs(0x01, 0x0c7f)}},   // not in the command set
    };
    for (const Row &r : rows) {
        std::string err = output_of(2, [&] { host.cmd(r.opcode, r.params); });
        for (const Bytes &want : r.replies)
            EXPECT_EQ(host.event(), want) << "opcode " << std::hex << r.opcode << " " << err;
        EXPECT_TRUE(host.events.empty()) << "opcode " << std::hex << r.opcode;
        host.events.clear();
    }
}

TEST_F(BtHci, ShortCommandsAndNames)
{
    std::string err = output_of(2, [&] { host.cmd(0x0401, {0x33, 0x8b}); });
    EXPECT_EQ(err, "bt_submit_hci: HCI packet too short (2B)\n");
    EXPECT_EQ(host.event(), cs(0x12, 0x0401));

    Bytes name(248, 0);
    memcpy(name.data(), "guest adapter", 13);
    host.cmd(0x0c13, name);
    EXPECT_EQ(host.event(), cc(0x0c13, {0}));
    host.cmd(0x0c14);
    EXPECT_EQ(host.event(), cc(0x0c14, cat({{0}, name})));
    // A remote name request for the controller itself finds it once it accepts pages.
    host.cmd(0x0c1a, {0x02});
    host.event();
    BtDevice *self = net.slaves;
    host.cmd(0x0419, cat({Bytes(self->bd_addr, self->bd_addr + 6), {0x01, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(host.event(), cs(0, 0x0419));
    EXPECT_EQ(host.event(), cat({{0x07, 255, 0}, Bytes(self->bd_addr, self->bd_addr + 6), name}));
}

TEST_F(BtHci, InquiryInVirtualTimeAndPeriodic)
{
    BtDevice hidden, shown;
    bt_device_setup(&hidden, &net);
    bt_device_setup(&shown, &net);
    hidden.inquiry_scan = 0;
    const uint8_t cls[3] = {0x0c, 0x02, 0x5a};
    memcpy(shown.dev_class, cls, 3);
    host.cmd(0x0401, {0x33, 0x8b, 0x9e, 0x02, 0x00});   // 2.56 s, unlimited responses
    EXPECT_EQ(host.event(), cs(0, 0x0401));
    EXPECT_EQ(host.event(), cat({{0x02, 15, 1}, Bytes(shown.bd_addr, shown.bd_addr + 6), {0, 0, 0},
                                 {0x0c, 0x02, 0x5a}, {0, 0}}));
    EXPECT_TRUE(host.events.empty());
    clock.advance(2 * INQUIRY_UNIT - 1);
    EXPECT_TRUE(host.events.empty());
    clock.advance(1);
    EXPECT_EQ(host.event(), (Bytes{0x01, 1, 0}));

    // With RSSI; one response ends the pass at once.
    host.cmd(0x0c45, {0x01});
    host.event();
    host.cmd(0x0401, {0x33, 0x8b, 0x9e, 0x05, 0x01});
    EXPECT_EQ(host.event(), cs(0, 0x0401));
    EXPECT_EQ(host.event(), cat({{0x22, 15, 1}, Bytes(shown.bd_addr, shown.bd_addr + 6), {0, 0},
                                 {0x0c, 0x02, 0x5a}, {0, 0}, {20}}));
    EXPECT_EQ(host.event(), (Bytes{0x01, 1, 0}));

    // Periodic inquiry: passes every max period; Inquiry Cancel is refused meanwhile.
    host.cmd(0x0403, {0x06, 0x00, 0x04, 0x00, 0x33, 0x8b, 0x9e, 0x02, 0x00});
    EXPECT_EQ(host.event(), cc(0x0403, {0}));
    EXPECT_EQ(host.event()[0], 0x22);
    std::string err = output_of(2, [&] { host.cmd(0x0402); });
    EXPECT_NE(err.find("Inquiry Cancel should only be issued after the Inquiry command has been issued"),
              std::string::npos);
    EXPECT_EQ(host.event(), cc(0x0402, {0x0c}));
    clock.advance(2 * INQUIRY_UNIT);
    EXPECT_EQ(host.event(), (Bytes{0x01, 1, 0}));
    clock.advance(4 * INQUIRY_UNIT);
    EXPECT_EQ(host.event()[0], 0x22);   // the next pass
    host.cmd(0x0404);
    EXPECT_EQ(host.event(), cc(0x0404, {0}));
    clock.advance(20 * INQUIRY_UNIT);
    EXPECT_TRUE(host.events.empty());
    bt_device_done(&hidden);
    bt_device_done(&shown);
}

// Two controllers on one scatternet: a page, the peer host accepting it, ACL data both ways,
// hold mode with its timer, and a disconnect seen from both sides.
TEST_F(BtHci, PagingBetweenControllersDataHoldAndDisconnect)
{
    BtHciInterface *peer_iface = bt_hci_create(&net);
    Host peer{peer_iface};
    const uint8_t a_addr[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0xaa};
    const uint8_t b_addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xbb};
    iface->bdaddr_set(iface, a_addr);
    peer_iface->bdaddr_set(peer_iface, b_addr);
    Bytes a(a_addr, a_addr + 6), b(b_addr, b_addr + 6);

    // Not accepting pages yet: nobody answers.
    host.cmd(0x0405, cat({b, {0x18, 0xcc, 0x01, 0x00, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(host.event(), cs(0, 0x0405));
    EXPECT_EQ(host.event(), cat({{0x03, 11, 0x02, 0x00, 0x00}, b, {1, 0}}));

    peer.cmd(0x0c1a, {0x02});
    peer.event();
    host.cmd(0x0405, cat({b, {0x18, 0xcc, 0x01, 0x00, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(host.event(), cs(0, 0x0405));
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(peer.event(), cat({{0x04, 10}, a, {0, 0, 0}, {1}}));
    // A second page while the first waits is refused without disturbing it.
    BtDevice third;
    bt_device_setup(&third, &net);
    third.lmp_connection_complete = record_answer;
    BtLink req{bt_scatternet_find_slave(&net, b_addr), &third, 0, 0, 0};
    req.slave->lmp_connection_request(&req);
    EXPECT_EQ(answered_reason, 0x0d);
    EXPECT_TRUE(peer.events.empty());

    peer.cmd(0x0409, cat({a, {0x01}}));
    EXPECT_EQ(peer.event(), cs(0, 0x0409));
    EXPECT_EQ(peer.event(), cat({{0x03, 11, 0x00, 0x21, 0x00}, a, {1, 0}}));
    EXPECT_EQ(host.event(), cat({{0x03, 11, 0x00, 0x21, 0x00}, b, {1, 0}}));

    host.cmd(0x0809, {0x21, 0x00});
    EXPECT_EQ(host.event(), cc(0x0809, {0, 0x21, 0x00, 0}));
    peer.cmd(0x0809, {0x21, 0x00});
    EXPECT_EQ(peer.event(), cc(0x0809, {0, 0x21, 0x00, 1}));

    host.send_acl(0x21, {1, 2, 3, 4, 5});
    EXPECT_EQ(host.event(), (Bytes{0x13, 5, 1, 0x21, 0x00, 0x01, 0x00}));
    ASSERT_EQ(peer.acl.size(), 1u);
    EXPECT_EQ(peer.acl.front(), (Bytes{0x21, 0x20, 5, 0, 1, 2, 3, 4, 5}));
    peer.acl.clear();
    peer.send_acl(0x21, {9, 8}, 1);   // a continuation
    peer.event();
    ASSERT_EQ(host.acl.size(), 1u);
    EXPECT_EQ(host.acl.front(), (Bytes{0x21, 0x10, 2, 0, 9, 8}));
    host.acl.clear();

    // Number Of Completed Packets comes even with every event masked.
    host.cmd(0x0c01, Bytes(8, 0));
    EXPECT_TRUE(host.events.empty());   // its own Command Complete is masked already
    host.send_acl(0x21, {7});
    EXPECT_EQ(host.event(), (Bytes{0x13, 5, 1, 0x21, 0x00, 0x01, 0x00}));
    host.cmd(0x0c01, {0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x00, 0x00});
    EXPECT_EQ(host.event(), cc(0x0c01, {0}));
    peer.acl.clear();

    // Only the master holds; the slave sees the mode change; the timer ends it.
    peer.cmd(0x0801, {0x21, 0x00, 0x00, 0x01, 0x02, 0x00});
    EXPECT_EQ(peer.event(), cs(0x02, 0x0801));
    host.cmd(0x0801, {0x21, 0x00, 0x00, 0x01, 0x02, 0x00});   // 256 slots
    EXPECT_EQ(host.event(), cs(0, 0x0801));
    EXPECT_EQ(host.event(), (Bytes{0x14, 6, 0, 0x21, 0x00, 1, 0x00, 0x01}));
    EXPECT_EQ(peer.event(), (Bytes{0x14, 6, 0, 0x21, 0x00, 1, 0x00, 0x01}));
    host.cmd(0x0801, {0x21, 0x00, 0x00, 0x01, 0x02, 0x00});
    EXPECT_EQ(host.event(), cs(0x0c, 0x0801));
    clock.advance(256 * 625000);
    EXPECT_EQ(host.event(), (Bytes{0x14, 6, 0, 0x21, 0x00, 0, 0x00, 0x00}));
    EXPECT_EQ(peer.event(), (Bytes{0x14, 6, 0, 0x21, 0x00, 0, 0x00, 0x00}));

    // A payload from the peer longer than one ACL packet for the host is refused.
    Bytes big(4093, 0x5a);
    std::string err = output_of(2, [&] { peer.send_acl(0x21, big); });
    EXPECT_EQ(err, "bt_hci_lmp_acl_data: can't take ACL packets 4093 bytes long\n");
    EXPECT_TRUE(host.acl.empty());
    big.pop_back();
    peer.send_acl(0x21, big);
    ASSERT_EQ(host.acl.size(), 1u);
    EXPECT_EQ(host.acl.front().size(), 4096u);
    host.acl.clear();
    peer.events.clear();

    // The slave side disconnects: both hosts hear of it, with the reason on the master's side.
    peer.cmd(0x0406, {0x21, 0x00, 0x13});
    EXPECT_EQ(peer.event(), cs(0, 0x0406));
    EXPECT_EQ(peer.event(), (Bytes{0x05, 4, 0, 0x21, 0x00, 0x16}));
    EXPECT_EQ(host.event(), (Bytes{0x05, 4, 0, 0x21, 0x00, 0x13}));
    EXPECT_EQ(output_of(2, [&] { host.send_acl(0x21, {1}); }), "bt_submit_acl: invalid ACL handle 021\n");
    EXPECT_TRUE(host.events.empty());
    bt_device_done(&third);
}

TEST_F(BtHci, BadAclAndScoPackets)
{
    struct Row {
        Bytes packet;
        const char *message;
    } rows[] = {
        {{0x21, 0x20, 0x00}, "bt_submit_acl: ACL packet too short (3B)\n"},
        {{0x21, 0x20, 0x00, 0x00}, "bt_submit_acl: invalid ACL handle 021\n"},
    };
    for (const Row &r : rows) {
        std::string err = output_of(2, [&] { iface->acl_send(iface, r.packet.data(), int(r.packet.size())); });
        EXPECT_EQ(err, r.message);
    }
    const uint8_t sco[] = {0x21, 0x00, 0x03, 0x00};
    EXPECT_EQ(output_of(2, [&] { iface->sco_send(iface, sco, 4); }), "bt_submit_sco: invalid SCO handle 021\n");
    EXPECT_EQ(output_of(2, [&] { iface->sco_send(iface, sco, 2); }), "");
    EXPECT_TRUE(host.events.empty());
}

}  // namespace
