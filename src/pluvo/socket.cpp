// The stack's sockets: the record pairing a guest endpoint with a host socket (or a character
// device), its state changes, and the byte movement between the host and its two rings.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

#include "chardev/chardev.h"
#include "monitor/monitor-io.h"
#include "pluvo/stack.h"

PluvoSocket *pluvo_sock_create(PluvoInstance *pluvo)
{
    PluvoSocket *so = static_cast<PluvoSocket *>(calloc(1, sizeof(PluvoSocket)));
    if (!so)
        return nullptr;
    so->fd = -1;
    so->state = SOCK_NO_FD;
    so->instance = pluvo;
    return so;
}

void pluvo_sock_free(PluvoSocket *so)
{
    PluvoInstance *p = so->instance;
    if (p->tcp_last_socket == so)
        p->tcp_last_socket = nullptr;
    if (p->udp_last_socket == so)
        p->udp_last_socket = nullptr;
    if (p->tcp_polled_socket == so)
        p->tcp_polled_socket = nullptr;
    // Buffers still queued for the guest keep flowing, they just no longer belong to a flow.
    for (PluvoLink *q : {&p->out_fast_queue, &p->out_batch_queue})
        for (PluvoLink *l = q->next; l != q; l = l->next) {
            PluvoBuf *e = pluvo_buf_of(l);
            PluvoBuf *m = e;
            do {
                if (m->owner == so)
                    m->owner = nullptr;
                m = m->next_pkt;
            } while (m && m != e);
        }
    pluvo_buf_free(so->saved_buf);
    if (so->link.next)
        pluvo_list_remove(&so->link);
    free(so);
}

PluvoSocket *pluvo_sock_lookup(PluvoLink *head, struct in_addr guest_addr, uint16_t guest_port,
                               struct in_addr peer_addr, uint16_t peer_port)
{
    for (PluvoLink *l = head->next; l != head; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        if (so->guest_addr.s_addr == guest_addr.s_addr && so->guest_port == guest_port &&
            so->peer_addr.s_addr == peer_addr.s_addr && so->peer_port == peer_port)
            return so;
    }
    return nullptr;
}

int pluvo_fd_check(int fd)
{
    // select cannot watch a descriptor this high; refusing it beats corrupting the sets.
    if (fd >= FD_SETSIZE) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

void pluvo_sock_set_connecting(PluvoSocket *so)
{
    so->state &= ~(SOCK_NO_FD | SOCK_CONNECTED | SOCK_HOST_EOF | SOCK_HOST_SHUT | SOCK_DRAIN_THEN_SHUT);
    so->state |= SOCK_CONNECTING;
}

void pluvo_sock_set_connected(PluvoSocket *so)
{
    so->state &= ~(SOCK_CONNECTING | SOCK_DRAIN_THEN_SHUT | SOCK_NO_FD);
    so->state |= SOCK_CONNECTED;
}

void pluvo_sock_host_eof(PluvoSocket *so)
{
    if (!(so->state & SOCK_NO_FD) && so->fd >= 0) {
        shutdown(so->fd, SHUT_RD);
        if (pluvo_writefds)
            FD_CLR(so->fd, pluvo_writefds);
    }
    so->state &= ~SOCK_CONNECTING;
    if (so->state & SOCK_HOST_SHUT)
        so->state = (so->state & SOCK_PERSISTENT_MASK) | SOCK_NO_FD;
    else
        so->state |= SOCK_HOST_EOF;
}

void pluvo_sock_shut_write(PluvoSocket *so)
{
    if (!(so->state & SOCK_NO_FD) && so->fd >= 0) {
        shutdown(so->fd, SHUT_WR);
        if (pluvo_readfds)
            FD_CLR(so->fd, pluvo_readfds);
        if (pluvo_xfds)
            FD_CLR(so->fd, pluvo_xfds);
    }
    so->state &= ~SOCK_CONNECTING;
    if (so->state & SOCK_HOST_EOF)
        so->state = (so->state & SOCK_PERSISTENT_MASK) | SOCK_NO_FD;
    else
        so->state |= SOCK_HOST_SHUT;
}

void pluvo_sock_drain_or_shut(PluvoSocket *so)
{
    if (so->to_host.count)
        so->state |= SOCK_DRAIN_THEN_SHUT;
    else
        pluvo_sock_shut_write(so);
}

int pluvo_sock_send(PluvoSocket *so, const uint8_t *bytes, int n, int flags)
{
    if (so->fd < 0 && so->extra) {
        chardev_write(static_cast<CharDevice *>(so->extra), bytes, n);
        return n;
    }
    return int(send(so->fd, bytes, size_t(n), flags | MSG_NOSIGNAL));
}

// Sends what to_host holds (in two parts where it wraps) and drops what the host took: the
// bytes sent, or the failed send's -1 with errno.
static int send_ring(PluvoSocket *so)
{
    PluvoRing *r = &so->to_host;
    uint8_t *start = r->read_pos;
    uint32_t first = uint32_t(r->storage + r->capacity - start);
    if (first > r->count)
        first = r->count;
    uint32_t second = r->count - first;
    int sent = pluvo_sock_send(so, start, int(first), 0);
    if (sent == int(first) && second > 0) {
        int more = pluvo_sock_send(so, r->storage, int(second), 0);
        if (more > 0)
            sent += more;
    }
    if (sent > 0)
        pluvo_ring_drop(r, uint32_t(sent));
    return sent;
}

void pluvo_sock_append(PluvoSocket *so, PluvoBuf *b)
{
    if (b->len <= 0) {
        pluvo_buf_free(b);
        return;
    }
    if (so->urgent_count) {
        pluvo_ring_put(&so->to_host, b->data, uint32_t(b->len));
        pluvo_buf_free(b);
        pluvo_sock_send_urgent(so);
        return;
    }
    if (so->fd < 0) {
        // A character device takes what comes at once; the ring keeps only what it refused.
        int sent = so->to_host.count ? 0 : pluvo_sock_send(so, b->data, b->len, 0);
        if (sent < b->len)
            pluvo_ring_put(&so->to_host, b->data + (sent > 0 ? sent : 0), uint32_t(b->len - (sent > 0 ? sent : 0)));
        pluvo_buf_free(b);
        return;
    }
    // A host socket gets the guest's segments gathered: they wait in the ring for the event loop's
    // next pass, which watches the socket for writing while the ring holds bytes, or leave once
    // half the ring is waiting, so the window the guest is offered never falls below that. A send
    // a segment made the host's TCP and its reader work once per 1460 bytes.
    pluvo_ring_put(&so->to_host, b->data, uint32_t(b->len));
    pluvo_buf_free(b);
    if (so->to_host.count >= so->to_host.capacity / 2)
        send_ring(so);
}

int pluvo_sock_send_urgent(PluvoSocket *so)
{
    if (so->urgent_count > PLUVO_URGENT_MAX)
        so->urgent_count = PLUVO_URGENT_MAX;
    // Gather what is urgent into one block; what the host does not take stays in the ring, counted
    // as still urgent, so the ring and the count agree whatever the send did.
    uint8_t area[PLUVO_URGENT_MAX];
    uint32_t n = pluvo_ring_copy_out(&so->to_host, 0, uint32_t(so->urgent_count), area);
    if (!n) {
        so->urgent_count = 0;
        return 0;
    }
    int sent = pluvo_sock_send(so, area, int(n), MSG_OOB);
    if (sent <= 0)
        return 0;
    pluvo_ring_drop(&so->to_host, uint32_t(sent));
    so->urgent_count -= sent;
    if (so->urgent_count < 0)
        so->urgent_count = 0;
    return sent;
}

int pluvo_sock_write(PluvoSocket *so)
{
    if (so->urgent_count) {
        pluvo_sock_send_urgent(so);
        if (!so->to_host.count)
            return 0;
    }
    PluvoRing *r = &so->to_host;
    if (!r->count)
        return 0;
    int sent = send_ring(so);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (sent <= 0) {
        pluvo_sock_shut_write(so);
        if (so->tcpcb)
            pluvo_tcp_sockclosed(so->tcpcb);
        return -1;
    }
    if ((so->state & SOCK_DRAIN_THEN_SHUT) && !r->count)
        pluvo_sock_shut_write(so);
    return sent;
}

int pluvo_sock_prepare_read(PluvoSocket *so, PluvoSegment seg[2], int *count)
{
    PluvoRing *r = &so->to_guest;
    int mss = so->tcpcb ? so->tcpcb->max_segment : PLUVO_TCP_MSS;
    if (mss <= 0)
        mss = PLUVO_TCP_MSS;
    int free_space = int(r->capacity - r->count);
    *count = 0;
    if (free_space <= 0)
        return 0;
    if (r->write_pos < r->read_pos) {
        int len = int(r->read_pos - r->write_pos);
        if (len > free_space)
            len = free_space;
        if (len > mss)
            len -= len % mss;
        seg[0] = {r->write_pos, len};
        *count = 1;
        return len;
    }
    int first = int(r->storage + r->capacity - r->write_pos);
    if (first > free_space)
        first = free_space;
    seg[0] = {r->write_pos, first};
    *count = 1;
    int total = first;
    if (free_space > first) {
        int second = int(r->read_pos - r->storage);
        if (second > free_space - first)
            second = free_space - first;
        seg[1] = {r->storage, second};
        *count = 2;
        total += second;
        if (total > mss) {
            int excess = total % mss;
            if (second > excess) {
                seg[1].len -= excess;
            } else {
                *count = 1;
                seg[0].len -= excess - second;
            }
            total -= excess;
        }
        return total;
    }
    if (first > mss) {
        seg[0].len -= first % mss;
        total = seg[0].len;
    }
    return total;
}

// Stores bytes into to_guest through the offered segments; bytes beyond what they hold are
// counted by the caller, never written.
static void ring_store(PluvoRing *r, const PluvoSegment seg[2], int count, const uint8_t *bytes, int n)
{
    int done = 0;
    for (int i = 0; i < count && done < n; i++) {
        int part = seg[i].len < n - done ? seg[i].len : n - done;
        memcpy(seg[i].base, bytes + done, size_t(part));
        done += part;
    }
    r->count += uint32_t(done);
    uint32_t off = uint32_t(r->write_pos - r->storage) + uint32_t(done);
    r->write_pos = r->storage + (r->capacity ? off % r->capacity : 0);
}

int soreadbuf(PluvoSocket *so, const uint8_t *bytes, int n)
{
    PluvoSegment seg[2];
    int count;
    int room = pluvo_sock_prepare_read(so, seg, &count);
    if (room < n) {
        pluvo_sock_host_eof(so);
        if (so->tcpcb)
            pluvo_tcp_sockclosed(so->tcpcb);
        fprintf(stderr, "soreadbuf buffer to small");
        return -1;
    }
    ring_store(&so->to_guest, seg, count, bytes, n);
    return n;
}

static void host_read_failed(PluvoSocket *so)
{
    pluvo_sock_host_eof(so);
    if (so->tcpcb)
        pluvo_tcp_sockclosed(so->tcpcb);
}

int pluvo_sock_read(PluvoSocket *so)
{
    PluvoSegment seg[2];
    int count;
    pluvo_sock_prepare_read(so, seg, &count);
    if (!count || seg[0].len <= 0)
        return 0;
    ssize_t n = recv(so->fd, seg[0].base, size_t(seg[0].len), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0) {
        host_read_failed(so);
        return -1;
    }
    if (count == 2 && n == seg[0].len && seg[1].len > 0) {
        ssize_t m = recv(so->fd, seg[1].base, size_t(seg[1].len), 0);
        if (m > 0)
            n += m;
    }
    PluvoRing *r = &so->to_guest;
    r->count += uint32_t(n);
    uint32_t off = uint32_t(r->write_pos - r->storage) + uint32_t(n);
    r->write_pos = r->storage + off % r->capacity;
    return int(n);
}

void pluvo_sock_read_urgent(PluvoSocket *so)
{
    if (pluvo_sock_read(so) < 0 || !so->tcpcb)
        return;
    so->tcpcb->snd_up = so->tcpcb->snd_una + so->to_guest.count;
    so->tcpcb->force_send = 1;
    pluvo_tcp_output(so->tcpcb);
    so->tcpcb->force_send = 0;
}

void pluvo_monitor_print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (current_monitor)
        monitor_vprintf(current_monitor, fmt, ap);
    va_end(ap);
}
