// TCP control blocks of the user-mode stack and connection setup: creation and teardown, the
// header template, segment size, bare replies, the host connect for a guest's SYN and the accept
// of a host connection towards the guest.
#include "pluvo/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/osdep.h"

const char *const pluvo_tcp_state_names[TCPS_COUNT] = {
    "CLOSED",      "LISTEN",     "SYN_SENT", "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1",  "CLOSING",    "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT",
};

PluvoTcpcb *pluvo_tcp_newcb(PluvoSocket *so)
{
    PluvoTcpcb *tp = static_cast<PluvoTcpcb *>(calloc(1, sizeof(PluvoTcpcb)));
    if (!tp)
        return nullptr;
    pluvo_list_init(&tp->reass);
    tp->conn_state = TCPS_CLOSED;
    tp->max_segment = PLUVO_TCP_MSS;
    tp->rexmt_timeout = 12;
    tp->rttvar_x4 = 24;
    tp->rexmt_min = 2;
    tp->cwnd = tp->ssthresh = 0x3fffc000;
    tp->sock = so;
    so->tcpcb = tp;
    return tp;
}

int pluvo_tcp_attach(PluvoSocket *so)
{
    if (!pluvo_tcp_newcb(so))
        return -1;
    pluvo_list_insert_after(&so->instance->tcp_sockets, &so->link);
    return 0;
}

void pluvo_tcp_free(PluvoSocket *so)
{
    PluvoTcpcb *tp = so->tcpcb;
    if (!tp)
        return;
    while (!pluvo_list_empty(&tp->reass)) {
        PluvoReassSeg *q = reinterpret_cast<PluvoReassSeg *>(tp->reass.next);
        pluvo_list_remove(&q->link);
        pluvo_buf_free(q->buf);
        free(q);
    }
    free(tp);
    so->tcpcb = nullptr;
}

PluvoTcpcb *pluvo_tcp_close(PluvoTcpcb *tp)
{
    PluvoSocket *so = tp->sock;
    pluvo_tcp_free(so);
    if (so->fd >= 0)
        close(so->fd);
    so->fd = -1;
    pluvo_ring_release(&so->to_host);
    pluvo_ring_release(&so->to_guest);
    pluvo_sock_free(so);
    return nullptr;
}

PluvoTcpcb *pluvo_tcp_drop(PluvoTcpcb *tp, int error)
{
    // A guest SYN whose host connect is still pending was never answered: it ends in silence.
    if (tp->conn_state >= TCPS_SYN_RCVD && !(tp->sock->state & SOCK_CONNECTING)) {
        tp->conn_state = TCPS_CLOSED;
        pluvo_tcp_output(tp);
    }
    if (error)
        tp->soft_error = int16_t(error);
    return pluvo_tcp_close(tp);
}

void pluvo_tcp_sockclosed(PluvoTcpcb *tp)
{
    switch (tp->conn_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        tp->conn_state = TCPS_CLOSED;
        tp = pluvo_tcp_close(tp);
        break;
    case TCPS_SYN_RCVD:
    case TCPS_ESTABLISHED:
        tp->conn_state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->conn_state = TCPS_LAST_ACK;
        break;
    }
    if (tp)
        pluvo_tcp_output(tp);
}

void pluvo_tcp_canceltimers(PluvoTcpcb *tp)
{
    for (int16_t &t : tp->timers)
        t = 0;
}

// Reserving a ring empties it, so one that holds bytes keeps its size.
static void reserve_if_empty(PluvoRing *r, uint32_t n)
{
    if (!r->count)
        pluvo_ring_reserve(r, n);
}

int pluvo_tcp_mss(PluvoTcpcb *tp, unsigned offer)
{
    PluvoSocket *so = tp->sock;
    int mss = PLUVO_TCP_MSS;
    if (offer && int(offer) < mss)
        mss = int(offer);
    if (mss < PLUVO_TCP_MIN_MSS)
        mss = PLUVO_TCP_MIN_MSS;
    if (mss < tp->max_segment || offer)
        tp->max_segment = uint16_t(mss);
    tp->cwnd = uint32_t(mss);
    auto whole_segments = [mss](int n) { return uint32_t(n + (n % mss ? mss - n % mss : 0)); };
    reserve_if_empty(&so->to_guest, whole_segments(PLUVO_TCP_SOCKBUF));
    reserve_if_empty(&so->to_host, whole_segments(PLUVO_TCP_TO_HOST_RING));
    return mss;
}

void pluvo_tcp_template(PluvoTcpcb *tp)
{
    PluvoSocket *so = tp->sock;
    PluvoTcpIpHeader *n = tcp_template_of(tp);
    memset(n, 0, sizeof *n);
    n->ip.protocol = IPPROTO_TCP;
    n->ip.len = htons(sizeof(PluvoTcpHeader));
    n->ip.src = so->peer_addr;
    n->ip.dst = so->guest_addr;
    n->tcp.sport = so->peer_port;
    n->tcp.dport = so->guest_port;
    n->tcp.off = 5 << 4;
}

void pluvo_tcp_send_seq_init(PluvoTcpcb *tp)
{
    tp->snd_una = tp->snd_nxt = tp->snd_highest = tp->snd_up = tp->iss;
}

static int free_space(const PluvoRing *r)
{
    return r->capacity > r->count ? int(r->capacity - r->count) : 0;
}

void pluvo_tcp_respond(PluvoTcpcb *tp, PluvoTcpIpHeader *ti, PluvoBuf *b, uint32_t ack, uint32_t seq, int flags)
{
    int win = tp ? free_space(&tp->sock->to_host) : 0;
    if (!b) {
        if (!tp)
            return;
        b = pluvo_buf_get(tp->sock->instance);
        if (!b)
            return;
        b->data = pluvo_buf_storage(b) + PLUVO_BUF_HEADROOM;
        memcpy(b->data, ti, sizeof *ti);
        ti = reinterpret_cast<PluvoTcpIpHeader *>(b->data);
        flags = PLUVO_TH_ACK;
    } else {
        b->data = reinterpret_cast<uint8_t *>(ti);
        struct in_addr a = ti->ip.dst;
        ti->ip.dst = ti->ip.src;
        ti->ip.src = a;
        uint16_t port = ti->tcp.dport;
        ti->tcp.dport = ti->tcp.sport;
        ti->tcp.sport = port;
    }
    b->len = int(sizeof *ti);
    memset(ti->ip.zero, 0, sizeof ti->ip.zero);
    ti->ip.protocol = IPPROTO_TCP;
    ti->ip.len = htons(sizeof(PluvoTcpHeader));
    ti->tcp.seq = htonl(seq);
    ti->tcp.ack = htonl(ack);
    ti->tcp.off = 5 << 4;
    ti->tcp.flags = uint8_t(flags);
    ti->tcp.win = htons(uint16_t(tp ? win >> tp->rcv_wscale : win));
    ti->tcp.urp = 0;
    ti->tcp.sum = 0;
    ti->tcp.sum = pluvo_checksum(b, int(sizeof *ti));
    PluvoIpHeader *ip = pluvo_ip_header(b);
    ip->total_len = sizeof *ti;
    ip->ttl = (flags & PLUVO_TH_RST) ? 255 : PLUVO_IP_DEFAULT_TTL;
    pluvo_ip_output(nullptr, b);
}

int pluvo_tcp_fconnect(PluvoSocket *so)
{
    int fd = socket_cloexec(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0)
        fd = pluvo_fd_check(fd);
    if (fd < 0)
        return -1;
    fd_set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    struct sockaddr_in dst;
    pluvo_translate_peer(so->instance, so->peer_addr, so->peer_port, &dst);
    so->fd = fd;
    pluvo_sock_set_connecting(so);
    // The guest never reaches the emulator's own listeners (monitor, stub, forwards): as closed.
    if (pluvo_is_own_socket(&dst, 0)) {
        errno = ECONNREFUSED;
        return -1;
    }
    return connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
}

// The host connection on fd becomes the socket's; the SYN towards the guest goes out.
static void connect_towards_guest(PluvoSocket *so, int fd, const struct sockaddr_in *from)
{
    PluvoInstance *p = so->instance;
    PluvoTcpcb *tp = so->tcpcb;
    fd_set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    so->peer_port = from->sin_port;
    so->peer_addr = from->sin_addr;
    if (!from->sin_addr.s_addr || from->sin_addr.s_addr == pluvo_loopback_addr.s_addr)
        so->peer_addr = p->host_addr;
    // Not watched until the guest's SYN+ACK makes the socket connected.
    so->fd = fd;
    so->state |= SOCK_INCOMING;
    so->tos = pluvo_tcp_tos(so);
    pluvo_tcp_template(tp);
    tp->conn_state = TCPS_SYN_SENT;
    tp->timers[TCPT_KEEP] = PLUVO_TCPTV_KEEP_INIT;
    tp->iss = p->tcp_iss;
    p->tcp_iss += PLUVO_TCP_ISS_INCR / 2;
    pluvo_tcp_send_seq_init(tp);
    pluvo_tcp_output(tp);
}

void pluvo_tcp_accept(PluvoSocket *inso)
{
    struct sockaddr_in addr;
    socklen_t addrlen = sizeof addr;
    if (inso->state & SOCK_ACCEPT_ONCE) {
        // The listener itself becomes the connection.
        int fd = accept_cloexec(inso->fd, reinterpret_cast<sockaddr *>(&addr), &addrlen);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // A listener opened for one peer's back connection is not anybody else's to take.
        if (fd >= 0 && inso->accept_from.s_addr && addr.sin_addr.s_addr != inso->accept_from.s_addr) {
            close(fd);
            return;
        }
        if (fd >= 0)
            fd = pluvo_fd_check(fd);
        if (fd < 0 || !inso->tcpcb) {
            if (fd >= 0)
                close(fd);
            if (inso->tcpcb)
                pluvo_tcp_close(inso->tcpcb);
            return;
        }
        pluvo_tcp_mss(inso->tcpcb, 0);
        close(inso->fd);
        inso->fd = -1;
        inso->state = SOCK_NO_FD;
        inso->accept_from.s_addr = 0;
        connect_towards_guest(inso, fd, &addr);
        return;
    }
    PluvoSocket *so = pluvo_sock_create(inso->instance);
    if (!so || pluvo_tcp_attach(so) < 0) {
        if (so)
            pluvo_sock_free(so);
        int fd = accept_cloexec(inso->fd, nullptr, nullptr);
        if (fd >= 0)
            close(fd);
        return;
    }
    so->guest_addr = inso->guest_addr;
    so->guest_port = inso->guest_port;
    pluvo_tcp_mss(so->tcpcb, 0);
    int fd = accept_cloexec(inso->fd, reinterpret_cast<sockaddr *>(&addr), &addrlen);
    if (fd >= 0)
        fd = pluvo_fd_check(fd);
    if (fd < 0) {
        pluvo_tcp_close(so->tcpcb);
        return;
    }
    connect_towards_guest(so, fd, &addr);
}
