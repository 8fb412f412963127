// The stack's link layer, IPv4 and ICMP driven from a fake guest NIC: ARP answers and MAC
// learning, echo replies, input checks, reassembly and its timer, fragmentation, and the
// output queues' order.
#include <gtest/gtest.h>

#include "core/timer.h"
#include "stack_bench.h"

namespace {

TEST(PluvoArp, AnsweredOnlyForTheStacksOwnAddresses)
{
    StackBench s("user,guestfwd=tcp:10.0.2.100:1234-null");
    ASSERT_NE(s.user, nullptr);
    struct {
        const char *target;
        bool answered;
    } cases[] = {
        {"10.0.2.2", true}, {"10.0.2.3", true}, {"10.0.2.100", true},
        {"10.0.2.7", false}, {"10.0.3.2", false}, {"192.168.1.1", false},
    };
    for (const auto &c : cases) {
        s.send(eth(StackBench::ETH_BCAST, GUEST_MAC, 0x0806,
                   arp(1, GUEST_MAC, ip4("10.0.2.15"), StackBench::ETH_ZERO, ip4(c.target))));
        std::vector<Bytes> got = s.take();
        if (!c.answered) {
            EXPECT_TRUE(got.empty()) << c.target;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.target;
        const Bytes &r = got[0];
        ASSERT_EQ(r.size(), 42u);
        uint32_t t = ip4(c.target);
        uint8_t mac[6] = {0x52, 0x55};
        memcpy(mac + 2, &t, 4);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(GUEST_MAC, GUEST_MAC + 6));
        EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), Bytes(mac, mac + 6)) << c.target;
        EXPECT_EQ(r, eth(GUEST_MAC, mac, 0x0806, arp(2, mac, t, GUEST_MAC, ip4("10.0.2.15"))));
    }
    // A request cut short of its 28 bytes is not read at all.
    Bytes whole = eth(StackBench::ETH_BCAST, GUEST_MAC, 0x0806,
                      arp(1, GUEST_MAC, ip4("10.0.2.15"), StackBench::ETH_ZERO, ip4("10.0.2.2")));
    s.send(Bytes(whole.begin(), whole.begin() + 41));
    s.send(Bytes(whole.begin(), whole.begin() + 13));
    EXPECT_TRUE(s.take().empty());
}

TEST(PluvoArp, UnknownMacGivesARequestAndTheReplyTeachesIt)
{
    StackBench s;
    ASSERT_NE(s.user, nullptr);
    Bytes ping = ipv4({}, icmp_echo(1, 1, pattern(32)));
    s.send_ip(ping);
    std::vector<Bytes> got = s.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], eth(StackBench::ETH_BCAST, StackBench::ETH_STACK, 0x0806,
                          arp(1, StackBench::ETH_STACK, ip4("10.0.2.2"), StackBench::ETH_ZERO, ip4("10.0.2.15"))));
    // A reply from another address teaches nothing; the one asked for does.
    const uint8_t other_mac[6] = {2, 0, 0, 0, 0, 9};
    s.send(eth(StackBench::ETH_STACK, other_mac, 0x0806,
               arp(2, other_mac, ip4("10.0.2.16"), StackBench::ETH_STACK, ip4("10.0.2.2"))));
    s.send(eth(StackBench::ETH_STACK, GUEST_MAC, 0x0806,
               arp(2, GUEST_MAC, ip4("10.0.2.15"), StackBench::ETH_STACK, ip4("10.0.2.2"))));
    EXPECT_EQ(memcmp(s.pluvo()->client_mac, GUEST_MAC, 6), 0);
    s.send_ip(ping);
    got = s.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 6), Bytes(GUEST_MAC, GUEST_MAC + 6));
    EXPECT_EQ(get16(got[0], 12), 0x0800u);
}

TEST(PluvoIcmp, EchoToTheHostAddressIsAnswered)
{
    StackBench s;
    s.learn_mac();
    Bytes data = pattern(56);
    IpFields f;
    f.id = 77;
    s.send_ip(ipv4(f, icmp_echo(0x4242, 9, data)));
    std::vector<Seen> got = s.take_ip();
    ASSERT_EQ(got.size(), 1u);
    const Seen &r = got[0];
    EXPECT_EQ(r.src(), ip4("10.0.2.2"));
    EXPECT_EQ(r.dst(), ip4("10.0.2.15"));
    EXPECT_EQ(r.ip[8], 255);
    EXPECT_EQ(sum16(r.ip.data(), 20), 0);
    EXPECT_EQ(r.type(), 0u);
    EXPECT_EQ(sum16(r.ip.data() + 20, r.ip.size() - 20), 0);
    Bytes rest = {0x42, 0x42, 0, 9};
    rest.insert(rest.end(), data.begin(), data.end());
    EXPECT_EQ(Bytes(r.ip.begin() + 24, r.ip.end()), rest);
}

TEST(PluvoIp, TtlOneGivesTimeExceededQuotingTheDatagram)
{
    StackBench s;
    s.learn_mac();
    IpFields f;
    f.ttl = 1;
    f.dst = ip4("192.0.2.1");
    Bytes dg = ipv4(f, icmp_echo(5, 5, pattern(100)));
    s.send_ip(dg);
    std::vector<Seen> got = s.take_ip();
    ASSERT_EQ(got.size(), 1u);
    const Seen &r = got[0];
    EXPECT_EQ(r.type(), 11u);
    EXPECT_EQ(r.code(), 0u);
    EXPECT_EQ(r.src(), ip4("10.0.2.2"));
    EXPECT_EQ(r.ip[1], 0xc0);
    EXPECT_EQ(sum16(r.ip.data() + 20, r.ip.size() - 20), 0);
    // The whole offending datagram is quoted as it was on the wire.
    EXPECT_EQ(Bytes(r.ip.begin() + 28, r.ip.end()), dg);
    // No error is made about an error.
    Bytes err = ipv4(f, icmp_echo(0, 0, pattern(28), 3));
    s.send_ip(err);
    EXPECT_TRUE(s.take_ip().empty());
}

TEST(PluvoIp, MalformedDatagramsAreDroppedWithoutReply)
{
    StackBench s;
    s.learn_mac();
    Bytes good = ipv4({}, icmp_echo(1, 2, pattern(20)));
    Bytes bad_sum = good;
    bad_sum[10] ^= 0x55;
    Bytes v6 = good;
    v6[0] = 0x65;
    put16(v6, 10, 0);
    put16(v6, 10, sum16(v6.data(), 20));
    Bytes short_hlen = good;
    short_hlen[0] = 0x44;
    put16(short_hlen, 10, 0);
    put16(short_hlen, 10, sum16(short_hlen.data(), 20));
    Bytes too_long = good;   // claims more than the frame holds
    put16(too_long, 2, unsigned(good.size() + 40));
    put16(too_long, 10, 0);
    put16(too_long, 10, sum16(too_long.data(), 20));
    Bytes bad_icmp = good;
    bad_icmp[25] ^= 1;
    for (const Bytes *b : {&bad_sum, &v6, &short_hlen, &too_long, &bad_icmp}) {
        s.send_ip(*b);
        EXPECT_TRUE(s.take_ip().empty());
    }
    s.send(Bytes(14, 0));   // an Ethernet header and nothing else
    s.send(eth(StackBench::ETH_STACK, GUEST_MAC, 0x0800, {}));
    EXPECT_TRUE(s.take().empty());
    s.send_ip(good);   // the stack still answers
    EXPECT_EQ(s.take_ip().size(), 1u);
}

// The fragments of one datagram: (payload offset, length) slices of the whole payload.
std::vector<Bytes> fragments(const IpFields &base, const Bytes &payload, std::vector<std::pair<int, int>> slices)
{
    std::vector<Bytes> out;
    for (auto [off, len] : slices) {
        IpFields f = base;
        bool last = off + len >= int(payload.size());
        f.frag = uint16_t((off >> 3) | (last ? 0 : 0x2000));
        out.push_back(ipv4(f, Bytes(payload.begin() + off, payload.begin() + off + len)));
    }
    return out;
}

TEST(PluvoIp, FragmentsInAnyOrderAreDeliveredOnce)
{
    StackBench s;
    s.learn_mac();
    Bytes msg = icmp_echo(3, 4, pattern(200));   // 208 bytes
    struct {
        const char *what;
        std::vector<std::pair<int, int>> slices;
    } cases[] = {
        {"reversed", {{160, 48}, {80, 80}, {0, 80}}},
        {"duplicated", {{0, 80}, {80, 80}, {80, 80}, {160, 48}}},
        {"overlapping", {{0, 96}, {80, 88}, {64, 40}, {152, 56}}},
        {"covering", {{80, 16}, {96, 16}, {64, 64}, {0, 80}, {120, 88}}},
    };
    uint16_t id = 100;
    for (const auto &c : cases) {
        IpFields f;
        f.id = id++;
        for (const Bytes &frag : fragments(f, msg, c.slices))
            s.send_ip(frag);
        std::vector<Seen> got = s.take_ip();
        ASSERT_EQ(got.size(), 1u) << c.what;
        Bytes expect = msg;
        expect[0] = 0;
        put16(expect, 2, 0);
        put16(expect, 2, sum16(expect.data(), expect.size()));
        EXPECT_EQ(Bytes(got[0].ip.begin() + 20, got[0].ip.end()), expect) << c.what;
        EXPECT_EQ(s.pluvo()->reass_count, 0) << c.what;
    }
}

TEST(PluvoIp, LargeEchoIsReassembledAndAnsweredInFragments)
{
    StackBench s;
    s.learn_mac();
    Bytes msg = icmp_echo(8, 1, pattern(2972));   // a 3000-byte datagram
    IpFields f;
    for (const Bytes &frag : fragments(f, msg, {{0, 1480}, {1480, 1480}, {2960, 20}}))
        s.send_ip(frag);
    std::vector<Seen> got = s.take_ip();
    ASSERT_EQ(got.size(), 3u);
    const unsigned offsets[] = {0, 185, 370};
    const size_t lengths[] = {1500, 1500, 40};
    Bytes joined;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].frag() & 0x1fff, offsets[i]);
        EXPECT_EQ(bool(got[i].frag() & 0x2000), i < 2);
        EXPECT_EQ(got[i].ip.size(), lengths[i]);
        EXPECT_EQ(get16(got[i].ip, 2), lengths[i]);
        EXPECT_EQ(sum16(got[i].ip.data(), 20), 0);
        EXPECT_EQ(get16(got[i].ip, 4), get16(got[0].ip, 4));
        joined.insert(joined.end(), got[i].ip.begin() + 20, got[i].ip.end());
    }
    ASSERT_EQ(joined.size(), 2980u);
    EXPECT_EQ(joined[0], 0);
    EXPECT_EQ(sum16(joined.data(), joined.size()), 0);
    EXPECT_EQ(Bytes(joined.begin() + 8, joined.end()), Bytes(msg.begin() + 8, msg.end()));
}

TEST(PluvoIp, OversizedAndUnboundedReassemblyIsRefused)
{
    StackBench s;
    s.learn_mac();
    // A fragment ending beyond 65535 bytes drops its whole datagram.
    IpFields f;
    f.id = 1;
    s.send_ip(fragments(f, pattern(64), {{0, 32}})[0]);
    EXPECT_EQ(s.pluvo()->reass_count, 1);
    f.frag = uint16_t(65528 >> 3);
    s.send_ip(ipv4(f, pattern(16)));
    EXPECT_EQ(s.pluvo()->reass_count, 0);
    // Only a bounded number of datagrams are held at once.
    for (int i = 0; i < PLUVO_REASS_MAX_ENTRIES + 10; i++) {
        IpFields g;
        g.id = uint16_t(1000 + i);
        s.send_ip(fragments(g, pattern(64), {{0, 32}})[0]);
    }
    EXPECT_EQ(s.pluvo()->reass_count, PLUVO_REASS_MAX_ENTRIES);
    EXPECT_TRUE(s.take_ip().empty());
}

// A host clock the test moves by hand, so the slow timer ticks on demand.
int64_t fake_ns;
int64_t fake_monotonic() { return fake_ns; }
int64_t fake_tod() { return fake_ns; }
int64_t fake_tsc() { return fake_ns; }
const HostTimeSource fake_clock = {fake_monotonic, fake_tod, fake_tsc};

// One main-loop pass of the stacks, with empty descriptor sets.
void stack_pass()
{
    fd_set r, w, x;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    int nfds = -1;
    pluvo_fill_fd_sets(&nfds, &r, &w, &x);
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    pluvo_poll_sockets(&r, &w, &x, 0);
}

TEST(PluvoIp, IncompleteDatagramsExpireAfterSixtySlowTicksInEveryStack)
{
    StackBench s("user");
    ASSERT_EQ(add_client("user,vlan=1,net=10.0.5.0/24"), 0);
    PluvoInstance *second = usernet_first_stack()->next->pluvo;
    s.learn_mac();
    IpFields f;
    s.send_ip(fragments(f, pattern(64), {{0, 32}})[0]);
    // The second stack gets its fragment straight from the link layer.
    IpFields g;
    g.src = ip4("10.0.5.15");
    g.dst = ip4("10.0.5.2");
    Bytes frame = eth(StackBench::ETH_STACK, GUEST_MAC, 0x0800, fragments(g, pattern(64), {{0, 32}})[0]);
    pluvo_input(second, frame.data(), int(frame.size()));
    ASSERT_EQ(s.pluvo()->reass_count, 1);
    ASSERT_EQ(second->reass_count, 1);

    fake_ns = 1000000000000LL;
    host_time_source_set(&fake_clock);
    stack_pass();   // the first pass notes the time
    int ticks = 0;
    while (s.pluvo()->reass_count && ticks < 100) {
        fake_ns += 500000000LL;
        stack_pass();
        ticks++;
        EXPECT_EQ(second->reass_count, s.pluvo()->reass_count) << ticks;
    }
    host_time_source_set(nullptr);
    // The first pass may already have ticked once.
    EXPECT_GE(ticks, PLUVO_REASS_TTL - 1);
    EXPECT_LE(ticks, PLUVO_REASS_TTL);
    EXPECT_EQ(second->reass_count, 0);
}

// ---- output queues ----

// A datagram from peer to the guest, queued for the guest on flow so.
void queue_datagram(PluvoInstance *p, PluvoSocket *so, uint8_t tag)
{
    PluvoBuf *b = pluvo_buf_get(p);
    b->data = pluvo_buf_storage(b) + PLUVO_BUF_HEADROOM;
    IpFields f;
    f.src = ip4("10.0.2.2");
    f.dst = ip4("10.0.2.15");
    f.proto = 17;
    f.id = tag;
    Bytes d = ipv4(f, Bytes(8, tag));
    memcpy(b->data, d.data(), d.size());
    b->len = int(d.size());
    pluvo_queue_output(so, b);
}

TEST(PluvoQueues, LowDelayFirstThenFlowsTakeTurns)
{
    StackBench s("user", &FakeBench::polled_kind);
    s.learn_mac();
    PluvoInstance *p = s.pluvo();
    PluvoSocket *bulk_a = pluvo_sock_create(p), *bulk_b = pluvo_sock_create(p), *fast = pluvo_sock_create(p);
    fast->tos = 0x10;
    s.bench.of(s.guest).can_receive = 0;
    for (int i = 0; i < 3; i++) {
        queue_datagram(p, bulk_a, uint8_t(0xa0 + i));
        queue_datagram(p, bulk_b, uint8_t(0xb0 + i));
    }
    queue_datagram(p, fast, 0xf0);
    queue_datagram(p, fast, 0xf1);
    queue_datagram(p, nullptr, 0xc0);
    EXPECT_TRUE(s.take_ip().empty());
    EXPECT_EQ(p->out_queued, 9);
    EXPECT_EQ(bulk_a->queued, 3);

    s.bench.of(s.guest).can_receive = 1;
    pluvo_queue_start(p);
    std::string order;
    char hex[4];
    for (const Seen &seen : s.take_ip()) {
        snprintf(hex, sizeof hex, "%02x ", seen.ip[20]);
        order += hex;
    }
    EXPECT_EQ(order, "f0 f1 a0 b0 c0 a1 b1 a2 b2 ");
    EXPECT_EQ(p->out_queued, 0);
    EXPECT_EQ(bulk_a->queued, 0);
    EXPECT_EQ(bulk_a->burst, 0);
    for (PluvoSocket *so : {bulk_a, bulk_b, fast})
        pluvo_sock_free(so);
}

TEST(PluvoQueues, DatagramsBeyondTheLargestFrameAreDropped)
{
    StackBench s;
    s.learn_mac();
    PluvoInstance *p = s.pluvo();
    for (int len : {1586, 1587}) {
        PluvoBuf *b = pluvo_buf_get(p);
        pluvo_buf_grow(b, 2048);
        IpFields f;
        f.dst = ip4("10.0.2.15");
        f.proto = 17;
        Bytes d = ipv4(f, Bytes(size_t(len - 20), 1));
        memcpy(b->data, d.data(), d.size());
        b->len = len;
        pluvo_queue_output(nullptr, b);
        EXPECT_EQ(s.take_ip().size(), len == 1586 ? 1u : 0u) << len;
    }
}

} // namespace
