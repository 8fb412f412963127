// The stack's UDP from a fake guest NIC to peers in a child process: length and checksum rules,
// the source addresses the guest sees, large datagrams in fragments both ways, ICMP errors for
// failed sends, restricted mode, and, in network and mount namespaces of the test's own, one
// guest port talking to two peers, the name server behind 10.0.2.3 and the expiry of flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <sys/mount.h>
#include <sys/select.h>

#include "core/timer.h"
#include "netns.h"
#include "udp_peer.h"

namespace {

constexpr uint16_t GUEST_PORT = 4000;

std::vector<Seen> take_udp(StackBench &s, size_t want, int seconds = 3)
{
    std::vector<Seen> got;
    pump_until([&] {
        for (Seen &x : s.take_ip())
            got.push_back(x);
        return got.size() >= want;
    }, seconds);
    return got;
}

// A stack whose guest talks to a peer on the host's loopback (10.0.2.2 for the guest).
struct PluvoUdpLoopback : ::testing::Test {
    UdpPeer peer;
    uint16_t port = 0;
    StackBench s;
    void SetUp() override
    {
        ASSERT_TRUE(peer.start({{"127.0.0.1", 0}}));
        port = peer.ports[0];
        s.learn_mac();
    }
};

TEST_F(PluvoUdpLoopback, LengthAndChecksumRulesAndTheSourcesTheGuestSees)
{
    uint32_t guest = ip4("10.0.2.15"), host = ip4("10.0.2.2");
    auto datagram = [&](const Bytes &u, const char *dst = "10.0.2.2") {
        IpFields f;
        f.proto = 17;
        f.dst = ip4(dst);
        return ipv4(f, u);
    };
    Bytes bad = udp(4001, port, text_bytes("bad-sum"));
    bad[6] ^= 0x40;
    Bytes longer = udp(4002, port, text_bytes("too-long"));
    put16(longer, 4, unsigned(longer.size() + 1));
    Bytes trimmed = udp(4003, port, text_bytes("trimmed"));
    trimmed.insert(trimmed.end(), {'j', 'u', 'n', 'k'});
    Bytes tiny = udp(4004, port, text_bytes("tiny"));
    put16(tiny, 4, 4);
    tiny[6] = tiny[7] = 0;
    struct {
        Bytes ip;
        const char *delivered;   // what the peer gets, null for nothing
    } cases[] = {
        {datagram(udp(4000, port, text_bytes("summed"))), "summed"},
        {datagram(udp(4005, port, text_bytes("no-sum"), guest, host, false)), "no-sum"},
        {datagram(bad), nullptr},
        {datagram(longer), nullptr},
        {datagram(trimmed), "trimmed"},
        {datagram(tiny), nullptr},
        // The network's broadcast form reaches the host too, and answers come from the host address.
        {datagram(udp(4006, port, text_bytes("broadcast"), guest, ip4("10.0.2.255")), "10.0.2.255"), "broadcast"},
    };
    std::vector<std::string> want;
    for (const auto &c : cases) {
        s.send_ip(c.ip);
        if (c.delivered)
            want.push_back(c.delivered);
    }
    std::vector<std::string> got = peer.all();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    std::vector<Seen> echoes = take_udp(s, want.size());
    ASSERT_EQ(echoes.size(), want.size());
    for (const Seen &e : echoes) {
        ASSERT_TRUE(e.is_udp());
        // A host program on 127.0.0.1 answers as 10.0.2.2, from its own port.
        EXPECT_EQ(e.src(), host);
        EXPECT_EQ(e.dst(), guest);
        EXPECT_EQ(e.sport(), port);
        EXPECT_NE(e.udp_checksum(), 0u);
        EXPECT_TRUE(e.udp_checksum_ok());
    }
}

TEST_F(PluvoUdpLoopback, AChecksumOfZeroIsSentAsAllOnes)
{
    // The payload's last two bytes make the echo's sum come out as zero.
    Bytes payload = text_bytes("zero-sum..");
    payload[8] = payload[9] = 0;
    uint16_t fill = udp_sum(ip4("10.0.2.2"), ip4("10.0.2.15"), udp(port, GUEST_PORT, payload, 0, 0, false));
    put16(payload, 8, fill);
    s.send_udp(GUEST_PORT, "10.0.2.2", port, payload);
    std::vector<Seen> got = take_udp(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload(), payload);
    EXPECT_EQ(got[0].udp_checksum(), 0xffffu);
    EXPECT_TRUE(got[0].udp_checksum_ok());
}

TEST_F(PluvoUdpLoopback, LargeDatagramsAreReassembledAndFragmentedBothWays)
{
    Bytes payload = pattern(3000);
    Bytes u = udp(GUEST_PORT, port, payload);
    for (size_t off = 0; off < u.size(); off += 1480) {
        IpFields f;
        f.proto = 17;
        f.frag = uint16_t(off / 8 | (off + 1480 < u.size() ? 0x2000 : 0));
        s.send_ip(ipv4(f, Bytes(u.begin() + long(off), u.begin() + long(std::min(u.size(), off + 1480)))));
    }
    int index;
    Bytes got;
    ASSERT_TRUE(peer.next(&index, &got));
    EXPECT_EQ(got, payload);

    // The echo comes back in fragments of at most 1500 bytes that make the datagram again.
    std::vector<Seen> frags = take_udp(s, 3);
    ASSERT_EQ(frags.size(), 3u);
    std::sort(frags.begin(), frags.end(),
              [](const Seen &a, const Seen &b) { return (a.frag() & 0x1fff) < (b.frag() & 0x1fff); });
    Bytes whole;
    for (const Seen &f : frags) {
        EXPECT_LE(f.ip.size(), 1500u);
        EXPECT_EQ((f.frag() & 0x1fff) * 8u, whole.size());
        whole.insert(whole.end(), f.ip.begin() + 20, f.ip.end());
    }
    EXPECT_EQ(frags.back().frag() & 0x2000, 0u);
    ASSERT_EQ(whole.size(), 8 + payload.size());
    EXPECT_EQ(Bytes(whole.begin() + 8, whole.end()), payload);
    EXPECT_EQ(udp_sum(ip4("10.0.2.2"), ip4("10.0.2.15"), whole), 0);
}

TEST(PluvoUdp, AFailedSendIsAnsweredWithUnreachable)
{
    StackBench s;
    s.learn_mac();
    // The limited broadcast cannot be sent from the host socket: network unreachable.
    s.send_udp(GUEST_PORT, "255.255.255.255", 9, text_bytes("everyone"));
    // A socket of this process is refused as a closed port.
    int own = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(own, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(own, reinterpret_cast<sockaddr *>(&a), &len);
    s.send_udp(GUEST_PORT + 1, "10.0.2.2", ntohs(a.sin_port), text_bytes("myself"));
    std::vector<Seen> got = s.take_ip();
    ASSERT_EQ(got.size(), 2u);
    unsigned codes[2] = {0, 3};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got[i].ip[9], 1u);
        EXPECT_EQ(got[i].type(), 3u);
        EXPECT_EQ(got[i].code(), codes[i]);
        EXPECT_EQ(got[i].src(), ip4("10.0.2.2"));
        EXPECT_EQ(get16(got[i].ip, 28 + 20), GUEST_PORT + unsigned(i));   // the quoted UDP source port
    }
    char junk[64];
    EXPECT_LT(recv(own, junk, sizeof junk, MSG_DONTWAIT), 0);
    close(own);
}

TEST(PluvoUdp, RestrictedModeDropsAllButDhcp)
{
    UdpPeer peer;
    ASSERT_TRUE(peer.start({{"127.0.0.1", 0}}));
    char root[] = "/tmp/orva-tftp-XXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    StackBench s(std::string("user,restrict=y,tftp=") + root);
    s.learn_mac();
    s.send_udp(GUEST_PORT, "10.0.2.2", peer.ports[0], text_bytes("let me out"));
    s.send_udp(GUEST_PORT, "10.0.2.3", 53, text_bytes("query"));
    Bytes rrq = {0, 1};
    for (const char *t : {"file", "octet"})
        rrq.insert(rrq.end(), t, t + strlen(t) + 1);
    s.send_udp(GUEST_PORT, "10.0.2.2", 69, rrq);
    EXPECT_TRUE(peer.all(300).empty());
    pump_until([] { return false; }, 0);
    EXPECT_TRUE(s.take_ip().empty());
    EXPECT_TRUE(pluvo_list_empty(&s.pluvo()->udp_sockets));
    rmdir(root);
}

// ---- in namespaces of the test's own ----

// One pass of the stack's part of the main loop at a time of the test's choosing, with a real
// select that waits a little for the peers.
void poll_at(int64_t ms)
{
    fake_ns = ms * 1000000;
    fd_set r, w, x;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    pluvo_poll_sockets(&r, &w, &x, 1);   // the stack reads the new time first
    int nfds = -1;
    pluvo_fill_fd_sets(&nfds, &r, &w, &x);
    timeval tv = {0, 20000};
    int n = select(nfds + 1, &r, &w, &x, &tv);
    pluvo_poll_sockets(&r, &w, &x, n < 0);
}

std::vector<Seen> take_at(StackBench &s, int64_t ms, size_t want)
{
    std::vector<Seen> got;
    for (int i = 0; i < 100 && got.size() < want; i++) {
        poll_at(ms);
        for (Seen &x : s.take_ip())
            got.push_back(x);
    }
    return got;
}

PluvoSocket *flow_of(PluvoInstance *p, uint16_t guest_port)
{
    for (PluvoLink *l = p->udp_sockets.next; l != &p->udp_sockets; l = l->next)
        if (pluvo_sock_of(l)->guest_port == htons(guest_port))
            return pluvo_sock_of(l);
    return nullptr;
}

[[noreturn]] void namespace_scenario()
{
    std::string conf = enter_test_namespace("nameserver 127.0.0.1\n");
    UdpPeer peer;
    CHILD_CHECK(peer.start({{"10.9.9.9", 7}, {"10.9.9.10", 7}, {"127.0.0.1", 53}}));
    pluvo_dns_forget();
    host_time_source_set(&fake_clock);
    const int64_t t0 = 7000000;
    poll_at(t0);

    StackBench s;
    s.learn_mac();
    // One guest port, two servers: one host socket, answers with their real addresses.
    s.send_udp(GUEST_PORT, "10.9.9.9", 7, text_bytes("to nine"));
    s.send_udp(GUEST_PORT, "10.9.9.10", 7, text_bytes("to ten"));
    std::vector<Seen> got = take_at(s, t0, 2);
    CHILD_CHECK(got.size() == 2);
    int from_nine = got[0].src() == ip4("10.9.9.9") ? 0 : 1;
    CHILD_CHECK(got[from_nine].src() == ip4("10.9.9.9") && got[from_nine].payload() == text_bytes("to nine"));
    CHILD_CHECK(got[1 - from_nine].src() == ip4("10.9.9.10") && got[1 - from_nine].payload() == text_bytes("to ten"));
    for (const Seen &g : got)
        CHILD_CHECK(g.sport() == 7 && g.dport() == GUEST_PORT && g.dst() == ip4("10.0.2.15"));
    int flows = 0;
    for (PluvoLink *l = s.pluvo()->udp_sockets.next; l != &s.pluvo()->udp_sockets; l = l->next)
        flows++;
    CHILD_CHECK(flows == 1);

    // The name server behind 10.0.2.3 is the resolv.conf one, and it answers as 10.0.2.3:53.
    s.send_udp(GUEST_PORT + 1, "10.0.2.3", 53, text_bytes("query"));
    got = take_at(s, t0, 1);
    CHILD_CHECK(got.size() == 1);
    CHILD_CHECK(got[0].src() == ip4("10.0.2.3") && got[0].sport() == 53 && got[0].dport() == GUEST_PORT + 1);
    CHILD_CHECK(got[0].tos() == 0x10);   // the name server's flow asks for low delay
    CHILD_CHECK(got[0].payload() == text_bytes("query"));
    int index = -1;
    Bytes seen;
    std::vector<int> indices;
    while (peer.next(&index, &seen, 200))
        indices.push_back(index);
    CHILD_CHECK((indices == std::vector<int>{0, 1, 2}) || (indices == std::vector<int>{1, 0, 2}));

    // A name-server flow lasts 10 s after its answer, others 240 s after their last datagram.
    PluvoSocket *dns = flow_of(s.pluvo(), GUEST_PORT + 1);
    CHILD_CHECK(dns && dns->expire == uint32_t(t0 + 10000));
    CHILD_CHECK(flow_of(s.pluvo(), GUEST_PORT)->expire == uint32_t(t0 + 240000));
    poll_at(t0 + 9999);
    CHILD_CHECK(flow_of(s.pluvo(), GUEST_PORT + 1));
    poll_at(t0 + 10000);
    CHILD_CHECK(!flow_of(s.pluvo(), GUEST_PORT + 1));
    poll_at(t0 + 239999);
    CHILD_CHECK(flow_of(s.pluvo(), GUEST_PORT));
    poll_at(t0 + 240000);
    CHILD_CHECK(!flow_of(s.pluvo(), GUEST_PORT));

    host_time_source_set(nullptr);
    umount("/etc/resolv.conf");
    unlink(conf.c_str());
    _exit(0);
}

TEST(PluvoUdp, TwoPeersOneSocketTheNameServerAndExpiryInNamespaces)
{
    run_namespace_scenario(namespace_scenario);
}

} // namespace
