// The "pluvo" saved-state section: an instance without forwards, older versions, a guest-forward
// connection saved and loaded into a fresh stack, and crafted streams refused with -22 without
// leaving half-loaded connections behind.
#include <gtest/gtest.h>

#include <cerrno>

#include "../../core/memory_transport.h"
#include "chardev/chardev.h"
#include "state/savevm.h"
#include "state/state-stream.h"
#include "tcp_bench.h"

namespace {

Bytes save_stack()
{
    SavevmSection *se = savevm_find_section("pluvo", 0);
    MemoryTransport m;
    StateStream *s = m.writer();
    se->save_state(s, se->opaque);
    stream_close(s);
    return m.bytes;
}

int load_stack(const Bytes &bytes, int version = 3)
{
    SavevmSection *se = savevm_find_section("pluvo", 0);
    MemoryTransport m{bytes};
    StateStream *s = m.reader();
    int ret = se->load_state(s, se->opaque, version);
    stream_close(s);
    return ret;
}

int tcp_socket_count(PluvoInstance *p)
{
    int n = 0;
    for (PluvoLink *l = p->tcp_sockets.next; l != &p->tcp_sockets; l = l->next)
        n++;
    return n;
}

void set_leases(PluvoInstance *p)
{
    p->ip_id = 0x1234;
    p->leases[0] = {1, {0x52, 0x54, 0, 0x12, 0x34, 0x56}};
    p->leases[15] = {1, {2, 0, 0, 0, 0, 0x0f}};
}

TEST(PluvoState, WithoutForwardsTheSectionHoldsTheIdAndTheLeases)
{
    Bytes saved;
    {
        StackBench s;
        set_leases(s.pluvo());
        saved = save_stack();
    }
    ASSERT_EQ(saved.size(), 131u);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 11), (Bytes{0, 0x12, 0x34, 0, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56}));
    EXPECT_EQ(Bytes(saved.end() - 8, saved.end()), (Bytes{0, 1, 2, 0, 0, 0, 0, 0x0f}));

    StackBench fresh;
    PluvoInstance *p = fresh.pluvo();
    EXPECT_EQ(load_stack(saved), 0);
    EXPECT_EQ(p->ip_id, 0x1234);
    EXPECT_EQ(p->leases[15].allocated, 1);
    EXPECT_EQ(p->leases[15].mac[5], 0x0f);
    EXPECT_EQ(save_stack(), saved);

    // Version 1 holds the connections only, version 2 adds the identification counter.
    p->ip_id = 7;
    p->leases[0] = {};
    EXPECT_EQ(load_stack({0}, 1), 0);
    EXPECT_EQ(p->ip_id, 7);
    EXPECT_EQ(load_stack({0, 0xab, 0xcd}, 2), 0);
    EXPECT_EQ(p->ip_id, 0xabcd);
    EXPECT_EQ(p->leases[0].allocated, 0);
    // Unknown versions and cut streams are refused.
    EXPECT_EQ(load_stack(saved, 4), -EINVAL);
    EXPECT_EQ(load_stack(saved, 0), -EINVAL);
    EXPECT_EQ(load_stack(Bytes(saved.begin(), saved.end() - 1)), -EINVAL);
    EXPECT_EQ(load_stack({}), -EINVAL);
}

constexpr uint32_t RING = 64;

// A stack with the guest-forward service 10.0.2.100:4321 on a null device. A forward's device
// outlives its stack, so later stacks are given the one already open.
struct ForwardBench : StackBench {
    ForwardBench() : StackBench(chardev_find("guestfwd.tcp:4321") ? "user" : "user,guestfwd=tcp:10.0.2.100:4321-null")
    {
        if (!pluvo()->exec_list) {
            in_addr a{ip4("10.0.2.100")};
            pluvo_add_exec(pluvo(), PLUVO_EXEC_CHARDEV, chardev_find("guestfwd.tcp:4321"), &a, 4321);
        }
    }
};

// A connection of the guest to its forward service, with distinct values in every saved field.
PluvoSocket *forward_connection(PluvoInstance *p)
{
    PluvoSocket *so = pluvo_sock_create(p);
    EXPECT_NE(pluvo_tcp_newcb(so), nullptr);
    pluvo_list_insert_after(&p->tcp_sockets, &so->link);
    so->urgent_count = 3;
    so->peer_addr.s_addr = ip4("10.0.2.100");
    so->peer_port = htons(4321);
    so->guest_addr.s_addr = ip4("10.0.2.15");
    so->guest_port = htons(40000);
    so->tos = 0x10;
    so->emulation = 0;
    so->kind = 0;
    so->state = SOCK_CONNECTED;
    so->extra = p->exec_list->target;
    pluvo_ring_reserve(&so->to_host, RING);
    pluvo_ring_reserve(&so->to_guest, RING);
    // to_guest wraps round its end.
    Bytes fill = pattern(RING);
    pluvo_ring_put(&so->to_host, fill.data(), 10);
    pluvo_ring_put(&so->to_guest, fill.data(), 60);
    pluvo_ring_drop(&so->to_guest, 50);
    pluvo_ring_put(&so->to_guest, fill.data(), 20);
    PluvoTcpcb *tp = so->tcpcb;
    tp->conn_state = TCPS_ESTABLISHED;
    for (int i = 0; i < TCPT_COUNT; i++)
        tp->timers[i] = int16_t(10 + i);
    tp->backoff_shift = 2;
    tp->rexmt_timeout = 6;
    tp->dup_ack_count = 1;
    tp->max_segment = 1400;
    tp->force_send = 1;
    tp->conn_flags = CF_DELAYED_ACK;
    uint32_t v = 0x10000001;
    for (uint32_t *f : {&tp->snd_una, &tp->snd_nxt, &tp->snd_up, &tp->snd_wl1, &tp->snd_wl2, &tp->iss, &tp->snd_wnd,
                        &tp->rcv_wnd, &tp->rcv_nxt, &tp->rcv_up, &tp->irs, &tp->rcv_adv_edge, &tp->snd_highest,
                        &tp->cwnd, &tp->ssthresh, &tp->rtt_seq, &tp->max_peer_window, &tp->ts_peer,
                        &tp->ts_peer_age, &tp->ack_last_sent})
        *f = v += 0x01010101;
    tp->idle_ticks = 5;
    tp->rtt_ticks = 4;
    tp->srtt_x8 = 40;
    tp->rttvar_x4 = 12;
    tp->rexmt_min = 2;
    tp->oob_state = 1;
    tp->oob_byte = 'u';
    tp->soft_error = 113;
    tp->snd_wscale = 1;
    tp->rcv_wscale = 2;
    tp->req_rcv_wscale = 3;
    tp->req_snd_wscale = 4;
    return so;
}

// Where things are in a section holding one such connection.
enum : size_t {
    REC = 0,                      // the 42
    PEER = REC + 5,
    PORTS = REC + 13,
    TO_HOST = REC + 24,           // count, capacity, write and read offsets, storage
    TO_GUEST = TO_HOST + 16 + RING,
    TCPCB = TO_GUEST + 16 + RING,
    MAX_SEGMENT = TCPCB + 16,
    END = TCPCB + 119,            // the 0 after the records
};

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

Bytes saved_connection()
{
    ForwardBench s;
    set_leases(s.pluvo());
    forward_connection(s.pluvo());
    // A connection to anything else is not saved.
    PluvoSocket *other = forward_connection(s.pluvo());
    other->peer_addr.s_addr = ip4("10.0.2.2");
    return save_stack();
}

TEST(PluvoState, AGuestForwardConnectionIsLoadedIntoAFreshStack)
{
    Bytes saved = saved_connection();
    ASSERT_EQ(saved.size(), END + 131);
    EXPECT_EQ(saved[REC], 42);
    // 10.0.2.100 and port 4321 with their bytes reversed, 10.0.2.15 and 40000 likewise.
    EXPECT_EQ(Bytes(saved.begin() + PEER, saved.begin() + PEER + 8), (Bytes{100, 2, 0, 10, 15, 2, 0, 10}));
    EXPECT_EQ(Bytes(saved.begin() + PORTS, saved.begin() + PORTS + 4), (Bytes{0xe1, 0x10, 0x40, 0x9c}));
    EXPECT_EQ(Bytes(saved.begin() + TO_GUEST, saved.begin() + TO_GUEST + 16),
              (Bytes{0, 0, 0, 30, 0, 0, 0, 64, 0, 0, 0, 16, 0, 0, 0, 50}));
    EXPECT_EQ(saved[END], 0);

    ForwardBench fresh;
    PluvoInstance *p = fresh.pluvo();
    ASSERT_EQ(load_stack(saved), 0);
    ASSERT_EQ(tcp_socket_count(p), 1);
    PluvoSocket *so = pluvo_sock_of(p->tcp_sockets.next);
    EXPECT_EQ(so->fd, -1);
    EXPECT_EQ(so->extra, p->exec_list->target);   // this side's device
    EXPECT_EQ(so->peer_port, htons(4321));
    EXPECT_EQ(so->guest_addr.s_addr, ip4("10.0.2.15"));
    EXPECT_EQ(so->to_guest.count, 30u);
    EXPECT_EQ(so->tcpcb->max_segment, 1400);
    EXPECT_EQ(so->tcpcb->ack_last_sent, 0x10000001u + 20 * 0x01010101u);
    uint8_t held[30];
    ASSERT_EQ(pluvo_ring_copy_out(&so->to_guest, 0, 30, held), 30u);
    Bytes fill = pattern(RING);
    EXPECT_EQ(Bytes(held, held + 10), Bytes(fill.begin() + 50, fill.begin() + 60));
    EXPECT_EQ(Bytes(held + 10, held + 30), Bytes(fill.begin(), fill.begin() + 20));
    EXPECT_EQ(save_stack(), saved);
    // The device side sees the connection: room for it in whole segments of the saved size.
    EXPECT_EQ(pluvo_socket_can_recv(p, so->peer_addr, 4321), 34u);
}

TEST(PluvoState, CraftedConnectionsAreRefusedAndLeaveNothingBehind)
{
    Bytes good = saved_connection();
    struct {
        const char *what;
        size_t at;
        uint32_t value;
        int width;   // bytes written at `at` (big-endian)
    } cases[] = {
        {"ring larger than any", TO_HOST + 4, 1u << 21, 4},
        {"count above capacity", TO_HOST, RING + 1, 4},
        {"write offset outside", TO_HOST + 8, RING, 4},
        {"read offset outside", TO_HOST + 12, RING + 5, 4},
        {"positions disagree with the count", TO_GUEST + 8, 17, 4},
        {"no such state", TCPCB, 11, 2},
        {"negative state", TCPCB, 0xffff, 2},
        {"no segment size", MAX_SEGMENT, 0, 2},
        {"segment size too large", MAX_SEGMENT, 1461, 2},
        {"peer outside the network", PEER, 0x0a000309, 4},   // 9.3.0.10
        {"no forward on that port", PORTS, 0xe2100000, 2},
    };
    {
        ForwardBench fresh;
        PluvoInstance *p = fresh.pluvo();
        for (const auto &c : cases) {
            Bytes bad = good;
            for (int i = 0; i < c.width; i++)
                bad[c.at + size_t(i)] = uint8_t(c.value >> (8 * (c.width - 1 - i)));
            EXPECT_EQ(load_stack(bad), -EINVAL) << c.what;
            EXPECT_EQ(tcp_socket_count(p), 0) << c.what;
        }
        // A bad second record takes the good first one with it.
        Bytes two(good.begin(), good.begin() + END);
        Bytes second(good.begin(), good.begin() + END);
        put32(second, TO_HOST, RING + 1);
        two.insert(two.end(), second.begin(), second.end());
        two.insert(two.end(), good.begin() + END, good.end());
        EXPECT_EQ(load_stack(two), -EINVAL);
        EXPECT_EQ(tcp_socket_count(p), 0);
        // A stream cut inside a ring's storage.
        EXPECT_EQ(load_stack(Bytes(good.begin(), good.begin() + TO_GUEST + 20)), -EINVAL);
        EXPECT_EQ(tcp_socket_count(p), 0);
    }
    // The forward must exist on the loading side.
    StackBench plain;
    EXPECT_EQ(load_stack(good), -EINVAL);
    EXPECT_EQ(tcp_socket_count(plain.pluvo()), 0);
}

// A connection the guest opened through the stack's TCP to a service on a socket device: saved,
// dropped, loaded again, it goes on both ways with the sequence numbers it had.
TEST(PluvoState, ARealConnectionGoesOnAfterItsLoad)
{
    UnixDevice device;
    StackBench s("user,guestfwd=tcp:10.0.2.100:5678-unix:" + device.path);
    ASSERT_NE(s.user, nullptr);
    ASSERT_TRUE(device.accept_device());
    int dev = device.dev;
    s.learn_mac();
    GuestConn g(s, "10.0.2.100", 5678);
    ASSERT_TRUE(g.open());
    auto device_gets = [&](size_t n) {
        Bytes got;
        pump_until([&] {
            Bytes more = read_all(dev);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= n;
        }, 5);
        return got;
    };
    auto guest_gets = [&](size_t n) {
        pump_until([&] {
            g.take();
            return g.received.size() >= n;
        }, 5);
        return g.received;
    };
    g.send(ACK | PSH, text_bytes("before"));
    EXPECT_EQ(device_gets(6), text_bytes("before"));
    write_all(dev, text_bytes("hello"));
    EXPECT_EQ(guest_gets(5), text_bytes("hello"));
    g.send(ACK);
    pump_until([] { return false; }, 0);

    PluvoInstance *p = s.pluvo();
    ASSERT_EQ(tcp_socket_count(p), 1);
    PluvoSocket *before = pluvo_sock_of(p->tcp_sockets.next);
    uint32_t snd_nxt = before->tcpcb->snd_nxt, rcv_nxt = before->tcpcb->rcv_nxt;
    Bytes saved = save_stack();
    ASSERT_GT(saved.size(), 131u);
    EXPECT_EQ(saved[0], 42);
    pluvo_tcp_close(before->tcpcb);
    ASSERT_EQ(tcp_socket_count(p), 0);

    ASSERT_EQ(load_stack(saved), 0);
    ASSERT_EQ(tcp_socket_count(p), 1);
    PluvoSocket *after = pluvo_sock_of(p->tcp_sockets.next);
    EXPECT_EQ(after->tcpcb->snd_nxt, snd_nxt);
    EXPECT_EQ(after->tcpcb->rcv_nxt, rcv_nxt);
    EXPECT_EQ(save_stack(), saved);
    g.send(ACK | PSH, text_bytes("after"));
    EXPECT_EQ(device_gets(5), text_bytes("after"));
    write_all(dev, text_bytes(" again"));
    EXPECT_EQ(guest_gets(11), text_bytes("hello again"));
}

} // namespace
