// Clients, hubs and the packet queue, driven through fake clients: who receives a frame, in
// which order kept frames come back, and what each send reports.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_client.h"

namespace {

using Bench = FakeBench;

std::string result_text(ssize_t r)
{
    return std::to_string(r);
}

struct HubCase {
    const char *name;
    std::function<std::string(Bench &)> run;   // returns the send results, space separated
    const char *results;
    const char *log;
};

const HubCase hub_cases[] = {
    {"three members: every other one gets the frame, never the sender",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         b.add("b", 0);
         b.add("c", 0);
         return result_text(Bench::send(a, "f1"));
     },
     "2", "b:f1 c:f1"},
    {"a refusal keeps the frame and disables the receiver until it flushes, then all come in order",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         auto *r = b.add("b", 0);
         b.of(r).answers = {0};
         std::string out = result_text(Bench::send(a, "f1"));
         out += " " + result_text(Bench::send(a, "f2"));
         EXPECT_TRUE(r->receive_disabled);
         b.note("flush");
         net_flush_queued_packets(r);
         EXPECT_FALSE(r->receive_disabled);
         return out;
     },
     "0 0", "b:f1? flush b:f1 b:f2"},
    {"a send from inside a receive is taken at once and delivered after the frame in hand",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         auto *r = b.add("b", 0);
         b.of(r).on_receive = [&b, r] { b.note("sent=" + result_text(Bench::send(r, "echo"))); };
         return result_text(Bench::send(a, "f1"));
     },
     "2", "b:f1 sent=4 a:echo"},
    {"the sender's link down swallows the frame; a receiver's down link takes it unseen",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         auto *r = b.add("b", 0);
         a->link_down = 1;
         std::string out = result_text(Bench::send(a, "f1"));
         a->link_down = 0;
         r->link_down = 1;
         return out + " " + result_text(Bench::send(a, "f22"));
     },
     "2 3", ""},
    {"a member that took the frame does not get it again when another member refused it",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         b.add("b", 0);
         auto *c = b.add("c", 0);
         b.of(c).answers = {0};
         std::string out = result_text(Bench::send(a, "f1"));
         b.note("flush");
         net_flush_queued_packets(c);
         return out + " " + result_text(Bench::send(a, "f2"));
     },
     "2 2", "b:f1 c:f1? flush b:f2 c:f2"},
    {"a refusal by every member keeps the frame; the first member to flush takes it, and the other one,\n"
     "still refusing, misses it rather than anybody getting it twice",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         auto *r = b.add("b", 0);
         auto *c = b.add("c", 0);
         b.of(r).answers = {0};
         b.of(c).answers = {0};
         std::string out = result_text(Bench::send(a, "f1"));
         net_flush_queued_packets(r);
         b.note("flush");
         net_flush_queued_packets(c);
         return out;
     },
     "0", "b:f1? c:f1? b:f1 flush"},
    {"purging one sender leaves the other senders' frames in their order",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         auto *d = b.add("d", 0);
         auto *r = b.add("b", 0);
         b.of(a).answers = {0};
         b.of(d).answers = {0};
         b.of(r).answers = {0};
         std::string out = result_text(Bench::send(a, "a1"));
         out += " " + result_text(Bench::send(d, "d1"));
         out += " " + result_text(Bench::send(a, "a2"));
         out += " " + result_text(Bench::send(d, "d2"));
         net_purge_queued_packets(a);
         b.note("flush");
         net_flush_queued_packets(r);
         return out;
     },
     "0 0 0 0", "d:a1? b:a1? a:d1? flush b:d1 b:d2"},
    {"a second kept frame refused in a flush stays at the head with the third behind it",
     [](Bench &b) {
         auto *a = b.add("a", 0);
         auto *r = b.add("b", 0);
         b.of(r).answers = {0, 5, 0};
         Bench::send(a, "f1");
         Bench::send(a, "f2");
         Bench::send(a, "f3");
         b.note("flush");
         net_flush_queued_packets(r);
         b.note("flush");
         net_flush_queued_packets(r);
         return std::string();
     },
     "", "b:f1? flush b:f1 b:f2? flush b:f2 b:f3"},
    {"a hub whose only member is the sender answers -1",
     [](Bench &b) { return result_text(Bench::send(b.add("a", 3), "f1")); }, "-1", ""},
};

class HubTable : public ::testing::TestWithParam<HubCase> {};

TEST_P(HubTable, Delivery)
{
    Bench bench;
    std::string results = GetParam().run(bench);
    EXPECT_EQ(results, GetParam().results) << GetParam().name;
    EXPECT_EQ(bench.log, GetParam().log) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Net, HubTable, ::testing::ValuesIn(hub_cases));

std::vector<std::pair<VLANClientState *, ssize_t>> sent_calls;
void record_sent(VLANClientState *sender, ssize_t result)
{
    sent_calls.push_back({sender, result});
}

TEST(NetQueue, SentCallbackRunsWhenAKeptFrameIsFinallyTaken)
{
    Bench b;
    sent_calls.clear();
    auto *nic = b.add_standalone("nic");
    auto *tap = b.add_standalone("tap", nic);
    EXPECT_EQ(nic->peer, tap);
    b.of(nic).answers = {0, 7};
    const uint8_t frame[4] = {'f', 'r', 'm', '1'};
    EXPECT_EQ(net_send_packet_async(tap, frame, 4, record_sent), 0);
    EXPECT_EQ(net_can_send_packet(tap), 0);   // the peer is disabled
    EXPECT_TRUE(sent_calls.empty());
    net_flush_queued_packets(nic);
    ASSERT_EQ(sent_calls.size(), 1u);
    EXPECT_EQ(sent_calls[0].first, tap);
    EXPECT_EQ(sent_calls[0].second, 7);
    EXPECT_EQ(b.log, "nic:frm1? nic:frm1");
    EXPECT_EQ(net_can_send_packet(tap), 1);
}

TEST(NetQueue, KeptVectorComesBackFlatAndCompatGathersLongVectorsWhole)
{
    Bench b;
    auto *a = b.add("a", 0);
    auto *r = b.add("b", 0);
    b.of(r).answers = {0};
    // An empty buffer without an address (a guest's zero-length descriptor) keeps nothing of it.
    char one[] = "ab", two[] = "cde", three[] = "f";
    struct iovec iov[4] = {{one, 2}, {nullptr, 0}, {two, 3}, {three, 1}};
    EXPECT_EQ(net_sendv_packet(a, iov, 4), 0);
    net_flush_queued_packets(r);
    EXPECT_EQ(b.log, "b:abcdef? b:abcdef");

    // A 6000-byte vector reaches a receiver without receive_iov whole.
    std::vector<uint8_t> big(6000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 7);
    struct iovec parts[2] = {{big.data(), 4000}, {big.data() + 4000, 2000}};
    b.log.clear();
    EXPECT_EQ(net_sendv_packet(a, parts, 2), 6000);
    ASSERT_EQ(b.log.size(), 2 + 6000u);
    EXPECT_EQ(0, memcmp(b.log.data() + 2, big.data(), big.size()));
    // Either side of the size gathered without a heap buffer.
    for (size_t n : {2047u, 2048u, 2049u}) {
        struct iovec halves[2] = {{big.data(), 1000}, {big.data() + 1000, n - 1000}};
        b.log.clear();
        EXPECT_EQ(net_sendv_packet(a, halves, 2), ssize_t(n));
        ASSERT_EQ(b.log.size(), 2 + n);
        EXPECT_EQ(0, memcmp(b.log.data() + 2, big.data(), n)) << n << " bytes";
    }
}

TEST(NetQueue, FramesWithoutSentCallbackAreKeptUpToTheLimit)
{
    Bench b;
    auto *a = b.add("a", 0);
    auto *r = b.add("b", 0);
    b.of(r).answers = {0};
    for (int i = 0; i < NET_QUEUE_MAX_UNTRACKED + 5; i++)
        Bench::send(a, "x");
    EXPECT_EQ(a->vlan->send_queue->nq_count, NET_QUEUE_MAX_UNTRACKED);
    // A frame whose sender waits for its callback is never dropped.
    const uint8_t frame[1] = {'y'};
    sent_calls.clear();
    EXPECT_EQ(net_send_packet_async(a, frame, 1, record_sent), 0);
    b.log.clear();
    net_flush_queued_packets(r);
    EXPECT_EQ(b.log.size(), (NET_QUEUE_MAX_UNTRACKED + 1) * 4u - 1);
    EXPECT_EQ(b.log.substr(b.log.size() - 3), "b:y");
    EXPECT_EQ(sent_calls.size(), 1u);
}

TEST(NetClients, DeletingAPeerLeavesTheOtherWithoutDestination)
{
    Bench b;
    sent_calls.clear();
    auto *nic = b.add_standalone("nic");
    auto *tap = b.add_standalone("tap", nic);
    b.of(tap).answers = {0};
    const uint8_t frame[2] = {'h', 'i'};
    EXPECT_EQ(net_send_packet_async(nic, frame, 2, record_sent), 0);
    // The deleted sender's kept frame goes with it: no callback names a freed client later.
    net_delete_client(nic);
    EXPECT_EQ(tap->peer, nullptr);
    EXPECT_EQ(tap->send_queue->packets_head, nullptr);
    EXPECT_EQ(net_can_send_packet(tap), 1);
    EXPECT_EQ(Bench::send(tap, "lost"), 4);
    EXPECT_TRUE(sent_calls.empty());
    EXPECT_EQ(net_find_netdev_by_id("nic"), nullptr);
    EXPECT_EQ(net_find_netdev_by_id("tap"), tap);
}

TEST(NetClients, DeletingTheLastHubMemberKeepsTheListUsable)
{
    Bench b;
    auto *a = b.add("a", 0);
    auto *r = b.add("b", 0);
    net_delete_client(r);
    b.add("c", 0);
    EXPECT_EQ(Bench::send(a, "f"), 1);
    EXPECT_EQ(b.log, "c:f");
}

TEST(NetClients, CanSendAsksTheOtherMembers)
{
    Bench b;
    auto *a = b.add("a", 0, &Bench::polled_kind);
    auto *r = b.add("b", 0, &Bench::polled_kind);
    EXPECT_EQ(net_can_send_packet(a), 1);
    b.of(r).can_receive = 0;
    EXPECT_EQ(net_can_send_packet(a), 0);
    b.add("c", 0);   // no can_receive: always ready
    EXPECT_EQ(net_can_send_packet(a), 1);
    EXPECT_EQ(net_can_send_packet(b.add("alone", 9, &Bench::polled_kind)), 0);
}

NetClientKind nic_kind = {.type = NET_CLIENT_TYPE_NIC, .size = sizeof(NICState), .receive = FakeBench::receive};

TEST(NetClients, NamesCountHubMembersOfTheModelAndNicsAreWalkedStandAloneFirst)
{
    Bench b;
    NicProperties on_hub = {.vlan = net_find_or_create_vlan(0, 1)};
    NicProperties other_hub = {.vlan = net_find_or_create_vlan(1, 1)};
    NICState *n0 = orva_new_nic(&nic_kind, &on_hub, "e1000", nullptr, nullptr);
    auto *tap = b.add_standalone("tap0");
    NicProperties paired = {.peer = tap};
    NICState *alone = orva_new_nic(&nic_kind, &paired, "e1000", nullptr, nullptr);
    NICState *n1 = orva_new_nic(&nic_kind, &other_hub, "e1000", nullptr, nullptr);
    EXPECT_STREQ(n0->nc.name, "e1000.0");
    EXPECT_STREQ(alone->nc.name, "e1000.1");   // a stand-alone client is not counted...
    EXPECT_STREQ(n1->nc.name, "e1000.1");      // ...so the next hub member gets the same number
    EXPECT_EQ(tap->peer, &alone->nc);
    std::vector<NICState *> walked;
    net_for_each_nic_client([](NICState *nic, void *opaque) { static_cast<std::vector<NICState *> *>(opaque)->push_back(nic); },
                            &walked);
    EXPECT_EQ(walked, (std::vector<NICState *>{alone, n0, n1}));

    net_format_nic_info_str(&n0->nc, (const uint8_t[6]){0x52, 0x54, 0, 0xab, 0xcd, 0xef});
    EXPECT_STREQ(n0->nc.info_str, "model=e1000,macaddr=52:54:00:ab:cd:ef");

    testing::internal::CaptureStderr();
    net_warn_unconnected_clients();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    net_delete_client(&alone->nc);
    testing::internal::CaptureStderr();
    net_warn_unconnected_clients();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: netdev tap0 has no peer\n");
}

TEST(NetClients, DefaultMacAddressesCountUpAndOthersAreKept)
{
    uint8_t mac[6] = {};
    net_set_default_macaddr(mac);
    EXPECT_EQ(mac[5], 0x56);
    EXPECT_EQ(0, memcmp(mac, "\x52\x54\x00\x12\x34", 5));
    uint8_t next[6] = {};
    net_set_default_macaddr(next);
    EXPECT_EQ(next[5], 0x57);
    uint8_t given[6] = {2, 0, 0, 0, 0, 1};
    net_set_default_macaddr(given);
    EXPECT_EQ(given[0], 2);
    EXPECT_EQ(given[5], 1);
}

TEST(NetClientsDeath, CreationRulesAreInternalErrors)
{
    NetClientKind small = {.type = NET_CLIENT_TYPE_NIC, .size = 4, .receive = FakeBench::receive};
    EXPECT_DEATH(orva_new_net_client(&small, nullptr, nullptr, "x", nullptr), "info->size >= sizeof\\(VLANClientState\\)");
    NicProperties conf = {};
    EXPECT_DEATH(orva_new_nic(&FakeBench::kind, &conf, "x", nullptr, nullptr), "info->type == NET_CLIENT_TYPE_NIC");
    NetVlan *vlan = net_find_or_create_vlan(5, 1);
    VLANClientState peer = {};
    EXPECT_DEATH(orva_new_net_client(&FakeBench::kind, vlan, &peer, "x", nullptr), "!peer");
    VLANClientState *a = orva_new_net_client(&FakeBench::kind, vlan, nullptr, "x", nullptr);
    orva_new_net_client(&FakeBench::kind, vlan, nullptr, "x", nullptr);
    char byte[1] = {0};
    struct iovec iov = {byte, 1};
    EXPECT_DEATH(net_queue_send_iov(vlan->send_queue, a, NET_PACKET_FLAG_RAW, &iov, 1, nullptr),
                 "!\\(flags & \\(1<<0\\)\\)");
}

}  // namespace
