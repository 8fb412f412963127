// A socket's byte movement against a real host socket pair (guest data gathered for one send
// or kept until the host takes it, urgent data, host data into to_guest in MSS-sized segments), which
// descriptors the loop watches, and the expiry of UDP flows on a clock the test moves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/timer.h"
#include "stack_bench.h"

namespace {

// A connected stream socket of the stack with its host end in a socket pair.
struct PairedSocket {
    PluvoSocket *so;
    int far;   // the host program's end
    PairedSocket(PluvoInstance *p, uint32_t ring)
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        so = pluvo_sock_create(p);
        so->fd = sv[0];
        far = sv[1];
        so->state = SOCK_CONNECTED;
        pluvo_ring_reserve(&so->to_host, ring);
        pluvo_ring_reserve(&so->to_guest, ring);
        pluvo_list_insert_after(&p->tcp_sockets, &so->link);
    }
    ~PairedSocket()
    {
        close(so->fd);
        close(far);
        pluvo_ring_release(&so->to_host);
        pluvo_ring_release(&so->to_guest);
        pluvo_sock_free(so);
    }
    void append(PluvoInstance *p, const Bytes &data)
    {
        PluvoBuf *b = pluvo_buf_get(p);
        memcpy(b->data, data.data(), data.size());
        b->len = int(data.size());
        pluvo_sock_append(so, b);
    }
    Bytes drain()
    {
        Bytes got;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(far, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
        return got;
    }
};

TEST(PluvoSocketIo, GuestDataGathersForOneSendOrWaitsForTheHost)
{
    StackBench s;
    PairedSocket ps(s.pluvo(), 8192);
    // Segments below half the ring wait for the loop's pass, which sends them in one go.
    ps.append(s.pluvo(), pattern(100));
    ps.append(s.pluvo(), pattern(200));
    EXPECT_EQ(ps.so->to_host.count, 300u);
    EXPECT_TRUE(ps.drain().empty());
    EXPECT_EQ(pluvo_sock_write(ps.so), 300);
    Bytes both = pattern(100);
    Bytes second = pattern(200);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(ps.drain(), both);
    // Half the ring waiting leaves at once.
    Bytes five;
    for (int i = 0; i < 5; i++) {
        Bytes chunk = pattern(1000);
        chunk[0] = uint8_t(i);
        ps.append(s.pluvo(), chunk);
        five.insert(five.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(ps.so->to_host.count, 0u);
    EXPECT_EQ(ps.drain(), five);

    // Fill the host side until it refuses, then what is left waits in to_host.
    int sndbuf = 4096;
    setsockopt(ps.so->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    Bytes sent;
    for (int i = 0; i < 200 && !ps.so->to_host.count; i++) {
        Bytes chunk = pattern(1000);
        chunk[0] = uint8_t(i);
        ps.append(s.pluvo(), chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        pluvo_sock_write(ps.so);   // the loop's pass
    }
    ASSERT_GT(ps.so->to_host.count, 0u);
    // Later data queues behind it, never ahead.
    Bytes tail = pattern(50);
    ps.append(s.pluvo(), tail);
    sent.insert(sent.end(), tail.begin(), tail.end());
    Bytes got = ps.drain();
    while (ps.so->to_host.count) {
        EXPECT_GT(pluvo_sock_write(ps.so), 0);
        Bytes more = ps.drain();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(pluvo_sock_write(ps.so), 0);

    // Draining then shutting: the write side closes once to_host is empty.
    ps.so->state |= SOCK_DRAIN_THEN_SHUT;
    pluvo_sock_drain_or_shut(ps.so);
    EXPECT_TRUE(ps.so->state & SOCK_HOST_SHUT);
    uint8_t c;
    EXPECT_EQ(read(ps.far, &c, 1), 0);   // end of stream at the host program
}

TEST(PluvoSocketIo, UrgentBytesLeaveOutOfBand)
{
    StackBench s;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int far = accept(l, nullptr, nullptr);
    PluvoSocket *so = pluvo_sock_create(s.pluvo());
    so->fd = c;
    so->state = SOCK_CONNECTED;
    pluvo_ring_reserve(&so->to_host, 8192);
    so->urgent_count = 3;
    PluvoBuf *b = pluvo_buf_get(s.pluvo());
    memcpy(b->data, "abc", 3);
    b->len = 3;
    pluvo_sock_append(so, b);
    EXPECT_EQ(so->urgent_count, 0);
    EXPECT_EQ(so->to_host.count, 0u);
    char buf[8];
    ASSERT_EQ(recv(far, buf, sizeof buf, 0), 2);   // the last byte sent out of band is the mark
    EXPECT_EQ(std::string(buf, 2), "ab");
    ASSERT_EQ(recv(far, buf, 1, MSG_OOB), 1);
    EXPECT_EQ(buf[0], 'c');
    close(far);
    close(c);
    close(l);
    pluvo_ring_release(&so->to_host);
    pluvo_sock_free(so);
}

TEST(PluvoSocketIo, RoomForTheGuestComesInWholeSegments)
{
    StackBench s;
    PairedSocket ps(s.pluvo(), 8192);
    PluvoTcpcb *tp = pluvo_tcp_newcb(ps.so);
    tp->max_segment = 1000;
    tp->conn_state = TCPS_ESTABLISHED;   // a host side failing later ends it with a FIN, not at once
    pluvo_tcp_template(tp);
    PluvoSegment seg[2];
    int count;
    // Empty ring: one segment to the end of the storage, cut to a multiple of the segment size.
    EXPECT_EQ(pluvo_sock_prepare_read(ps.so, seg, &count), 8000);
    EXPECT_EQ(count, 1);
    // Wrapped free space: two segments, the second shortened so the total is whole segments.
    PluvoRing *r = &ps.so->to_guest;
    r->read_pos = r->write_pos = r->storage + 6000;
    EXPECT_EQ(pluvo_sock_prepare_read(ps.so, seg, &count), 8000);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(seg[0].len, 2192);
    EXPECT_EQ(seg[1].len, 5808);
    // A second segment shorter than the excess goes, and the first is shortened.
    r->read_pos = r->write_pos = r->storage + 100;
    r->count = 0;
    EXPECT_EQ(pluvo_sock_prepare_read(ps.so, seg, &count), 8000);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(seg[0].len, 8000);

    // Host data lands in to_guest; a full ring offers nothing.
    r->read_pos = r->write_pos = r->storage;
    Bytes data = pattern(3000);
    ASSERT_EQ(write(ps.far, data.data(), data.size()), 3000);
    EXPECT_EQ(pluvo_sock_read(ps.so), 3000);
    EXPECT_EQ(r->count, 3000u);
    uint8_t out[3000];
    pluvo_ring_copy_out(r, 0, 3000, out);
    EXPECT_EQ(Bytes(out, out + 3000), data);
    r->count = 8192;
    EXPECT_EQ(pluvo_sock_prepare_read(ps.so, seg, &count), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(soreadbuf(ps.so, data.data(), 10), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "soreadbuf buffer to small");
    EXPECT_TRUE(ps.so->state & SOCK_HOST_EOF);
    pluvo_tcp_free(ps.so);
}

// Which descriptors one pass of the loop watches.
struct Watched {
    fd_set r, w, x;
    int nfds = -1;
    Watched()
    {
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&x);
        pluvo_fill_fd_sets(&nfds, &r, &w, &x);
    }
};

TEST(PluvoSocketIo, TheLoopWatchesWhatCanMove)
{
    StackBench s;
    PairedSocket ps(s.pluvo(), 8192);
    int fd = ps.so->fd;
    {
        Watched w;
        EXPECT_TRUE(FD_ISSET(fd, &w.r) && FD_ISSET(fd, &w.x));
        EXPECT_FALSE(FD_ISSET(fd, &w.w));
        EXPECT_GE(w.nfds, fd);
    }
    // Half a ring for the guest already: the host socket is not read until the guest takes some.
    ps.so->to_guest.count = 4096;
    ps.so->to_host.count = 1;
    {
        Watched w;
        EXPECT_FALSE(FD_ISSET(fd, &w.r));
        EXPECT_TRUE(FD_ISSET(fd, &w.w));
    }
    ps.so->to_guest.count = ps.so->to_host.count = 0;
    ps.so->state = SOCK_CONNECTING;
    {
        Watched w;
        EXPECT_TRUE(FD_ISSET(fd, &w.w));
        EXPECT_FALSE(FD_ISSET(fd, &w.r));
    }
    ps.so->state = SOCK_NO_FD;
    {
        Watched w;
        EXPECT_FALSE(FD_ISSET(fd, &w.r) || FD_ISSET(fd, &w.w) || FD_ISSET(fd, &w.x));
    }

    // A UDP flow with more than four datagrams waiting for the guest is not read.
    PluvoSocket *u = pluvo_sock_create(s.pluvo());
    ASSERT_GE(pluvo_udp_attach(u), 0);
    u->state = SOCK_CONNECTED;
    u->queued = 4;
    {
        Watched w;
        EXPECT_TRUE(FD_ISSET(u->fd, &w.r));
    }
    u->queued = 5;
    {
        Watched w;
        EXPECT_FALSE(FD_ISSET(u->fd, &w.r));
    }
    u->queued = 0;
    pluvo_udp_detach(u);
}

void pass_at(int64_t ms)
{
    fake_ns = ms * 1000000;
    fd_set r, w, x;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    pluvo_poll_sockets(&r, &w, &x, 0);   // reads the clock
    int nfds = -1;
    pluvo_fill_fd_sets(&nfds, &r, &w, &x);
}

TEST(PluvoSocketIo, UdpFlowsExpireAfterTheirIdleTime)
{
    StackBench s;
    host_time_source_set(&fake_clock);
    pass_at(5000000);
    // A name-server flow lasts 10 s after its last answer, other flows 240 s after their last datagram.
    PluvoSocket *dns = pluvo_sock_create(s.pluvo()), *other = pluvo_sock_create(s.pluvo());
    ASSERT_GE(pluvo_udp_attach(dns), 0);
    ASSERT_GE(pluvo_udp_attach(other), 0);
    dns->peer_port = htons(53);
    dns->peer_addr.s_addr = ip4("10.0.2.3");
    other->peer_port = htons(9);
    other->peer_addr.s_addr = ip4("10.0.2.2");
    for (PluvoSocket *so : {dns, other})
        so->state = SOCK_CONNECTED;
    int answer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(dns->fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(dns->fd, reinterpret_cast<sockaddr *>(&a), &len);
    sendto(answer, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    usleep(10000);
    pluvo_udp_recvfrom(dns);   // the answer renews its expiry to 10 s
    EXPECT_EQ(dns->expire, 5000000u + 10000);
    EXPECT_EQ(other->expire, 5000000u + 240000);

    auto alive = [&](PluvoSocket *so) {
        for (PluvoLink *l = s.pluvo()->udp_sockets.next; l != &s.pluvo()->udp_sockets; l = l->next)
            if (pluvo_sock_of(l) == so)
                return true;
        return false;
    };
    pass_at(5000000 + 9999);
    EXPECT_TRUE(alive(dns));
    pass_at(5000000 + 10000);
    EXPECT_FALSE(alive(dns));
    pass_at(5000000 + 239999);
    EXPECT_TRUE(alive(other));
    pass_at(5000000 + 240000);
    EXPECT_FALSE(alive(other));
    host_time_source_set(nullptr);
    close(answer);
}

} // namespace
