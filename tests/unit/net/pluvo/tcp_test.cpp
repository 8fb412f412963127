// The stack's TCP against a guest scripted in C++ and host peers in a network namespace of the
// test's own: connect-first SYN handling, resets and ICMP errors, data reaching the host once and
// in order, host forwards, and the timers stepped by the test (persist backoff, segment halving,
// establishment timeout).
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>

#include "tcp_bench.h"

namespace {


uint16_t bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

void settle() { pump_until([] { return false; }, 0); }

// In the peer namespace: a listener of the "outside" host 10.9.9.9 on port 8080.
int outside_listener()
{
    enter_peer_namespace();
    int l = tcp_listener("10.9.9.9", 8080);
    CHILD_CHECK(l >= 0);
    return l;
}

// A host peer on 10.9.9.9:8080 that accepts one connection and reads it to its end.
struct SinkPeer {
    int report = -1;
    pid_t pid = -1;

    SinkPeer()
    {
        int l = outside_listener();
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        pid = spawn_peer([&] {
            int c = accept(l, nullptr, nullptr);
            write_all(fds[1], read_all(c));
            close(c);
        });
        close(l);   // the stack's process must not hold the peer's listener
        close(fds[1]);
        report = fds[0];
    }
    // Everything the peer read, once the guest's connection has ended.
    Bytes received()
    {
        pollfd pf = {report, POLLIN, 0};
        pump_until([&] { return poll(&pf, 1, 0) > 0; }, 5);
        Bytes got = read_all(report);
        waitpid(pid, nullptr, 0);
        return got;
    }
};

// A guest connection to a sink peer, opened.
struct SinkConnection {
    SinkPeer peer;
    StackBench s;
    GuestConn g{s, "10.9.9.9", 8080};

    SinkConnection()
    {
        s.learn_mac();
        CHILD_CHECK(g.open());
    }
};

TEST(PluvoTcp, SynAckOnlyAfterTheHostConnectAndResetsAndUnreachables)
{
    run_namespace_scenario([] {
        SinkPeer peer;

        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 8080);
        g.send(SYN, {}, -1, {2, 4, 0x05, 0xb4});
        // Nothing before the host connect has been seen through.
        CHILD_CHECK(g.take().empty());
        Seg sa = g.wait_for(SYN | ACK);
        CHILD_CHECK(sa.valid && sa.ack == 1001);
        CHILD_CHECK(sa.opts.size() == 4 && sa.opts[0] == 2 && get16(sa.opts, 2) == 1460);
        CHILD_CHECK(sa.win == 65535);   // the whole of to_host, at most what the field holds
        CHILD_CHECK(sa.src == ip4("10.9.9.9") && sa.dst == ip4("10.0.2.15"));
        g.rcv = sa.seq + 1;
        g.send(ACK, Bytes{'h', 'i'});   // the ACK of the SYN+ACK carries data
        g.send(FIN | ACK);
        pump_until([&] {
            g.take();
            return g.rcv == sa.seq + 1 && !g.seen.empty() && g.seen.back().ack == g.snd;
        }, 5);
        CHILD_CHECK(peer.received() == (Bytes{'h', 'i'}));

        // A closed port of a reachable host: RST+ACK acknowledging the SYN.
        GuestConn closed(s, "10.9.9.9", 8081, 40001);
        closed.send(SYN);
        Seg r = closed.wait_for(RST);
        CHILD_CHECK(r.valid && (r.flags & ACK) && r.ack == 1001 && r.seq == 0);

        // A network with no route: ICMP destination unreachable, code 0, quoting the SYN.
        GuestConn far(s, "192.0.2.1", 80, 40002);
        far.send(SYN);
        std::vector<Seen> icmp;
        pump_until([&] {
            for (Seen &x : s.take_ip())
                if (x.ip[9] == 1)
                    icmp.push_back(x);
            return !icmp.empty();
        }, 5);
        CHILD_CHECK(icmp.size() == 1 && icmp[0].type() == 3 && icmp[0].code() == 0);
        CHILD_CHECK(icmp[0].src() == ip4("10.0.2.2"));
        const Bytes &q = icmp[0].ip;   // quoted IP header at 28, TCP ports and sequence at 48
        CHILD_CHECK(q.size() >= 56 && get16(q, 48) == 40002 && get16(q, 50) == 80 && get16(q, 52) == 0 &&
                    get16(q, 54) == 1000);

        // The emulator's own listener behind the host's loopback is a closed port.
        int own = tcp_listener("127.0.0.1", 0);
        uint16_t own_port = bound_port(own);
        GuestConn me(s, "10.0.2.2", own_port, 40003);
        me.send(SYN);
        r = me.wait_for(RST);
        CHILD_CHECK(r.valid && r.ack == 1001);
        fcntl(own, F_SETFL, O_NONBLOCK);
        CHILD_CHECK(accept(own, nullptr, nullptr) < 0);   // nobody ever connected
        close(own);

        // No connection: a RST is dropped without answer, an ACK is answered with a RST.
        GuestConn none(s, "10.9.9.9", 9999, 40004);
        none.send(RST);
        settle();
        CHILD_CHECK(none.take().empty());
        none.rcv = 5;
        none.send(ACK, {}, 77);
        r = none.wait_for(RST);
        CHILD_CHECK(r.valid && !(r.flags & ACK) && r.seq == 5);
    });
}

TEST(PluvoTcp, OverlappingDuplicateAndReorderedDataReachTheHostOnceInOrder)
{
    run_namespace_scenario([] {
        SinkConnection c;
        GuestConn &g = c.g;
        Bytes data = pattern(4000);
        auto piece = [&](size_t from, size_t to) { return Bytes(data.begin() + from, data.begin() + to); };
        uint32_t base = g.snd;
        // Out of order, overlapping both neighbours, a duplicate, then the gap filled.
        g.send(ACK, piece(3000, 4000), base + 3000);
        g.send(ACK, piece(1000, 2000), base + 1000);
        g.send(ACK, piece(1500, 3200), base + 1500);
        g.send(ACK, piece(1000, 2000), base + 1000);
        // Every out-of-order segment is acknowledged at once with what is still missing.
        std::vector<Seg> acks = g.take();
        CHILD_CHECK(acks.size() == 4);
        for (const Seg &a : acks)
            CHILD_CHECK(a.ack == base);
        g.send(ACK, piece(0, 1200), base);
        acks = g.take();
        CHILD_CHECK(!acks.empty() && acks.back().ack == base + 4000);
        // Old data again after it was delivered changes nothing.
        g.send(ACK, piece(0, 1000), base);
        g.snd = base + 4000;
        g.send(FIN | ACK);
        CHILD_CHECK(c.peer.received() == data);
    });
}

// In-order data: every second full segment is acknowledged at once, and the one left over at the
// event loop's next pass, with the clock standing still (it does not wait 2 ms for the delayed
// acknowledgement, which would hold the guest up whenever its window runs out).
// Eight full segments wait for an acknowledgement, the rest for the event loop's next pass: the
// segments between take no frame back, whatever window the ring towards the host could offer.
TEST(PluvoTcp, InOrderDataIsAcknowledgedEveryEighthSegmentAndTheRestAtTheNextPass)
{
    run_namespace_scenario([] {
        SinkConnection c;
        GuestConn &g = c.g;
        g.take();
        constexpr int every = 8, segments = 2 * every + 1;
        const Bytes data = pattern(segments * PLUVO_TCP_MSS);
        auto segment = [&](int k) {
            return Bytes(data.begin() + k * PLUVO_TCP_MSS, data.begin() + (k + 1) * PLUVO_TCP_MSS);
        };
        fake_ns = 1000000000000LL;
        host_time_source_set(&fake_clock);
        main_loop_wait(0);   // the stack notes the time
        g.take();
        for (int k = 0; k < segments; k++) {
            g.send(ACK, segment(k));
            std::vector<Seg> acks = g.take();
            if ((k + 1) % every)
                CHILD_CHECK(acks.empty());
            else
                CHILD_CHECK(acks.size() == 1 && acks[0].ack == g.snd && acks[0].data.empty());
        }
        main_loop_wait(0);
        std::vector<Seg> acks = g.take();
        host_time_source_set(nullptr);
        CHILD_CHECK(acks.size() == 1 && acks[0].ack == g.snd && acks[0].data.empty());

        g.send(FIN | ACK);
        CHILD_CHECK(c.peer.received() == data);
    });
}

TEST(PluvoTcp, HostDataReachesTheGuestWithinItsWindowAndPersistProbesBackOff)
{
    run_namespace_scenario([] {
        int l = outside_listener();
        Bytes data = pattern(6000);
        int done[2];
        CHILD_CHECK(pipe(done) == 0);
        pid_t peer = spawn_peer([&] {
            int c = accept(l, nullptr, nullptr);
            write_all(c, data);
            char x;
            if (read(done[0], &x, 1) < 0) {
            }
            close(c);
        });
        close(l);

        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 8080);
        g.win = 2920;   // two whole segments
        CHILD_CHECK(g.open());
        // The stack sends at most the guest's window.
        PluvoSocket *so = s.pluvo()->tcp_last_socket;
        CHILD_CHECK(so && so->tcpcb);
        pump_until([&] {
            g.take();
            return g.received.size() >= 2920;
        }, 5);
        CHILD_CHECK(g.received.size() == 2920);
        // The guest closes its window: the rest waits in to_guest, and persist probes go out.
        g.win = 0;
        g.send(ACK);
        pump_until([&] { return so->to_guest.count >= 3080; }, 5);
        g.take();
        CHILD_CHECK(so->to_guest.count == 3080);
        PluvoTcpcb *tp = so->tcpcb;
        std::vector<int> gaps;
        int since = 0;
        for (int tick = 0; tick < 1200 && gaps.size() < 8; tick++) {
            pluvo_tcp_slowtimo(s.pluvo());
            since++;
            for (const Seg &x : g.take()) {
                CHILD_CHECK(x.data.size() == 1);   // one byte into the closed window
                gaps.push_back(since);
                since = 0;
            }
        }
        CHILD_CHECK(gaps.size() == 8);
        CHILD_CHECK(gaps[0] >= 10 && gaps[0] <= 120);
        for (size_t i = 1; i < gaps.size(); i++)
            CHILD_CHECK(gaps[i] >= gaps[i - 1] && gaps[i] <= 120);
        CHILD_CHECK(gaps.back() == 120);
        CHILD_CHECK(tp->timers[TCPT_PERSIST] > 0 && tp->timers[TCPT_REXMT] == 0);
        // The window opens: the rest of the data follows, in order.
        g.win = 8192;
        g.received.resize(2920);
        g.rcv = tp->snd_una;
        g.send(ACK);
        pump_until([&] {
            g.take();
            if (!g.seen.empty() && g.seen.back().seq + g.seen.back().data.size() == g.rcv)
                g.send(ACK);
            return g.received.size() >= 6000;
        }, 5);
        CHILD_CHECK(g.received == data);
        if (write(done[1], "x", 1) < 0) {
        }
        waitpid(peer, nullptr, 0);
    });
}

TEST(PluvoTcp, UnacknowledgedSegmentsHalveTheirSizeUntilTheConnectionDrops)
{
    run_namespace_scenario([] {
        int l = outside_listener();
        pid_t peer = spawn_peer([&] {
            int c = accept(l, nullptr, nullptr);
            write_all(c, pattern(3000));
            pause();
        });
        close(l);

        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 8080);
        CHILD_CHECK(g.open());
        PluvoSocket *so = s.pluvo()->tcp_last_socket;
        pump_until([&] { return so->to_guest.count == 3000; }, 5);
        g.take();
        // Never acknowledged: count the retransmissions and their sizes until the reset.
        std::vector<size_t> sizes;
        bool reset = false;
        for (int tick = 0; tick < 5000 && !reset; tick++) {
            pluvo_tcp_slowtimo(s.pluvo());
            for (const Seg &x : g.take()) {
                if (x.flags & RST)
                    reset = true;
                else if (!x.data.empty())
                    sizes.push_back(x.data.size());
            }
        }
        CHILD_CHECK(reset);
        CHILD_CHECK(sizes.size() > 13);
        for (int i = 0; i < 12; i++)
            CHILD_CHECK(sizes[i] == 1460);
        CHILD_CHECK(sizes[12] == 730);   // the 13th retransmission, at half size
        CHILD_CHECK(sizes.back() < 64 && sizes.back() >= 32);   // dropped only below 32
        CHILD_CHECK(pluvo_list_empty(&s.pluvo()->tcp_sockets));
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    });
}

TEST(PluvoTcp, UnansweredSynAckEndsTheConnectionAfter150Ticks)
{
    run_namespace_scenario([] {
        int l = outside_listener();
        pid_t peer = spawn_peer([] { pause(); });
        close(l);
        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 8080);
        g.send(SYN);
        CHILD_CHECK(g.wait_for(SYN | ACK).valid);
        int ticks = 0;
        while (!pluvo_list_empty(&s.pluvo()->tcp_sockets) && ticks < 400) {
            pluvo_tcp_slowtimo(s.pluvo());
            ticks++;
        }
        // (a real tick of the loop may have come while the test waited for the SYN+ACK)
        CHILD_CHECK(ticks >= 148 && ticks <= 150);
        // The SYN+ACK was retransmitted meanwhile, and a reset ends it.
        std::vector<Seg> after = g.take();
        CHILD_CHECK(after.size() >= 3 && (after.back().flags & RST));
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    });
}

// ---- host forwards (no namespace needed: the host side is this process) ----

int connect_to(uint16_t port)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    fcntl(c, F_SETFL, O_NONBLOCK);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return c;
}

uint16_t free_port()
{
    int fd = tcp_listener("127.0.0.1", 0);
    uint16_t p = bound_port(fd);
    close(fd);
    return p;
}

// The guest's side of a connection the stack opens towards it: the SYN and the SYN+ACK.
GuestConn accept_in_guest(StackBench &s, uint16_t guest_port, Seg *syn)
{
    GuestConn g(s, "10.0.2.2", 0, guest_port);
    *syn = wait_syn_to(s, guest_port);
    g.peer = syn->src;
    g.peer_port = syn->sport;
    g.rcv = syn->seq + 1;
    g.send(SYN | ACK);
    return g;
}

// What a host socket delivers while the loop runs, until done(bytes so far) holds.
Bytes host_read_until(int fd, const std::function<bool(const Bytes &)> &done)
{
    Bytes got;
    pump_until([&] {
        Bytes more = read_all(fd);
        got.insert(got.end(), more.begin(), more.end());
        return done(got);
    }, 5);
    return got;
}

TEST(PluvoTcp, HostForwardOpensTowardsTheGuestAndCarriesBothWays)
{
    uint16_t port = free_port();
    StackBench s("user,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:22");
    ASSERT_NE(s.user, nullptr);
    s.learn_mac();
    int c = connect_to(port);
    Seg syn;
    GuestConn g = accept_in_guest(s, 22, &syn);
    ASSERT_TRUE(syn.valid);
    EXPECT_EQ(syn.dst, ip4("10.0.2.15"));
    EXPECT_EQ(syn.src, ip4("10.0.2.2"));   // a client on 127.0.0.1 is seen as the host address
    ASSERT_EQ(syn.opts.size(), 4u);
    EXPECT_EQ(get16(syn.opts, 2), 1460u);
    EXPECT_EQ(syn.win, 65535u);   // the whole of to_host, at most what the field holds
    Seg ack = g.wait_for(ACK);
    EXPECT_EQ(ack.ack, g.snd);
    // Guest to host, and host to guest.
    g.send(ACK | PSH, Bytes{'S', 'S', 'H'});
    EXPECT_EQ(host_read_until(c, [](const Bytes &b) { return b.size() >= 3; }), (Bytes{'S', 'S', 'H'}));
    write_all(c, pattern(100));
    pump_until([&] {
        g.take();
        return g.received.size() >= 100;
    }, 5);
    EXPECT_EQ(g.received, pattern(100));
    close(c);
}

// A host client that leaves while the stack's SYN towards the guest is still unanswered, on a
// socket the poll watches (here marked connected by the test, as nothing else does before the
// guest's answer): the connection is closed and freed from inside the poll's read, and the poll
// must not touch it again (the sanitizer build sees any use after the free); the forward goes
// on serving.
TEST(PluvoTcp, HostForwardClientLeavingBeforeTheGuestAnswersIsFreedOnce)
{
    uint16_t port = free_port();
    StackBench s("user,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:22");
    ASSERT_NE(s.user, nullptr);
    s.learn_mac();
    auto connections = [&] {
        int n = 0;
        for (PluvoLink *l = s.pluvo()->tcp_sockets.next; l != &s.pluvo()->tcp_sockets; l = l->next)
            n++;
        return n;
    };
    int listening = connections();
    int c = connect_to(port);
    Seg syn = wait_syn_to(s, 22);
    ASSERT_TRUE(syn.valid);
    ASSERT_EQ(connections(), listening + 1);
    PluvoSocket *pending = pluvo_sock_of(s.pluvo()->tcp_sockets.next);
    if (pending->state & SOCK_HOST_FORWARD)
        pending = pluvo_sock_of(s.pluvo()->tcp_sockets.next->next);
    ASSERT_EQ(pending->tcpcb->conn_state, TCPS_SYN_SENT);
    pluvo_sock_set_connected(pending);
    close(c);
    pump_until([&] { return connections() == listening; }, 5);
    EXPECT_EQ(connections(), listening);
    int c2 = connect_to(port);
    Seg syn2;
    GuestConn g = accept_in_guest(s, 22, &syn2);
    ASSERT_TRUE(syn2.valid);
    g.send(ACK | PSH, Bytes{'o', 'k'});
    EXPECT_EQ(host_read_until(c2, [](const Bytes &b) { return b.size() >= 2; }), (Bytes{'o', 'k'}));
    close(c2);
}

// A client that gave up while its SYN towards the guest was unanswered (the guest not up yet,
// or no server there) is gone: the retransmission must not hand the guest a connection that
// nobody reads, which a one-shot server would take in place of the client's next try.
TEST(PluvoTcp, HostForwardClientGoneBeforeTheGuestAnswersGetsNoMoreSyns)
{
    uint16_t port = free_port();
    StackBench s("user,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:22");
    ASSERT_NE(s.user, nullptr);
    s.learn_mac();
    PluvoLink *head = &s.pluvo()->tcp_sockets;
    auto connections = [&] {
        int n = 0;
        for (PluvoLink *l = head->next; l != head; l = l->next)
            n++;
        return n;
    };
    int listening = connections();
    int c = connect_to(port);
    ASSERT_TRUE(wait_syn_to(s, 22).valid);
    close(c);
    int syns = 0;
    for (int tick = 0; tick < 40 && connections() > listening; tick++) {
        pluvo_tcp_slowtimo(s.pluvo());
        for (const Seen &x : s.take_ip()) {
            Seg t = parse_tcp(x.ip);
            syns += t.valid && (t.flags & SYN) && t.dport == 22;
        }
    }
    EXPECT_EQ(syns, 0);
    EXPECT_EQ(connections(), listening);
}

TEST(PluvoTcp, PassiveModeReplyOfAGuestFtpServerIsRewritten)
{
    uint16_t port = free_port();
    StackBench s("user,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:21");
    ASSERT_NE(s.user, nullptr);
    s.learn_mac();
    int c = connect_to(port);
    Seg syn;
    GuestConn g = accept_in_guest(s, 21, &syn);
    ASSERT_TRUE(syn.valid);
    g.wait_for(ACK);
    std::string reply = "227 Entering Passive Mode (10,0,2,15,4,2)\r\n";
    g.send(ACK | PSH, Bytes(reply.begin(), reply.end()));
    Bytes line = host_read_until(c, [](const Bytes &b) { return std::count(b.begin(), b.end(), '\n') > 0; });
    std::string got(line.begin(), line.end());
    unsigned a, b, cc, d, p1, p2;
    ASSERT_EQ(sscanf(got.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", &a, &b, &cc, &d, &p1, &p2), 6)
        << got;
    EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(cc) + "." + std::to_string(d),
              "10.0.2.2");
    uint16_t data_port = uint16_t(p1 * 256 + p2);
    // The client's data connection reaches the guest's port 1026, once.
    int dc = connect_to(data_port);
    Seg dsyn;
    GuestConn dg = accept_in_guest(s, 1026, &dsyn);
    ASSERT_TRUE(dsyn.valid);
    dg.wait_for(ACK);
    dg.send(ACK | PSH, Bytes{'d'});
    Bytes data = host_read_until(dc, [](const Bytes &b) { return !b.empty(); });
    EXPECT_EQ(data, Bytes{'d'});
    // The listener is gone after its one connection.
    int again = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(data_port);
    EXPECT_LT(connect(again, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(again);
    close(dc);
    close(c);
}

} // namespace

namespace {

TEST(PluvoTcp, RloginIsAcceptedWithoutAHostAndAnEscapeIsAcknowledgedAtOnce)
{
    StackBench s;
    s.learn_mac();
    for (uint16_t port : {513, 514}) {
        GuestConn g(s, "192.0.2.1", port, uint16_t(40000 + port));
        // Answered at once, with no host connection behind it.
        g.send(SYN);
        std::vector<Seg> sa = g.take();
        ASSERT_EQ(sa.size(), 1u) << port;
        EXPECT_EQ(sa[0].flags, SYN | ACK);
        EXPECT_EQ(sa[0].tos, 0x10);
        EXPECT_LT(pluvo_sock_of(s.pluvo()->tcp_sockets.next)->fd, 0);   // the newest socket
        g.rcv = sa[0].seq + 1;
        g.send(ACK);
        EXPECT_TRUE(g.take().empty());
        // A lone ESC is acknowledged at once; other small segments wait for the fast timer.
        // (Each changes the window, so header prediction, which acknowledges at once, is passed.)
        g.win = 8000;
        g.send(ACK | PSH, Bytes{27});
        std::vector<Seg> now = g.take();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].ack, g.snd);
        g.win = 7000;
        g.send(ACK | PSH, Bytes{'a', 'b'});
        EXPECT_TRUE(g.take().empty());
        pluvo_tcp_fasttimo(s.pluvo());
        std::vector<Seg> later = g.take();
        ASSERT_EQ(later.size(), 1u);
        EXPECT_EQ(later[0].ack, g.snd);
    }
}

} // namespace

namespace {

TEST(PluvoTcp, AHostConnectThatNeverCompletesEndsSilentlyAfter150Ticks)
{
    run_namespace_scenario([] {
        enter_peer_namespace();
        // A listener whose one-entry queue is full drops further SYNs: connects stay pending.
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip4("10.9.9.9");
        a.sin_port = htons(8090);
        CHILD_CHECK(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(l, 0) == 0);
        int fill[2];
        for (int &f : fill) {
            f = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(f, F_SETFL, O_NONBLOCK);
            connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        pid_t peer = spawn_peer([] { pause(); });
        close(l);   // held by the peer only
        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 8090);
        g.send(SYN);
        settle();
        CHILD_CHECK(!pluvo_list_empty(&s.pluvo()->tcp_sockets));
        PluvoSocket *so = pluvo_sock_of(s.pluvo()->tcp_sockets.next);
        CHILD_CHECK(so->state & SOCK_CONNECTING);
        int ticks = 0;
        while (!pluvo_list_empty(&s.pluvo()->tcp_sockets) && ticks < 400) {
            pluvo_tcp_slowtimo(s.pluvo());
            ticks++;
        }
        CHILD_CHECK(ticks >= 148 && ticks <= 150);
        CHILD_CHECK(s.take_ip().empty());   // never answered, not even with a reset
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    });
}

} // namespace
