// UDP flows through host datagram sockets: attach, send to the translated peer, receive (with
// the emulated ping's answer), expiry times, and the datagram listeners of host forwards.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/osdep.h"
#include "pluvo/stack.h"

// Gives a guest's UDP flow a host socket of its own and moves datagrams both ways, and opens the
// listeners through which the host reaches a guest port. Attaching sets an expiry time that
// traffic pushes forward, while an expiry of 0 is left alone and so marks a flow without one.
// Datagrams that arrive from the host go on to pluvo_udp_output, which settles the sender the
// guest sees from the peer stored in the socket. Both listen functions undo their setup on a
// failed bind and leave its errno for the caller.
int pluvo_udp_attach(PluvoSocket *so)
{
    int fd = socket_cloexec(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0)
        fd = pluvo_fd_check(fd);
    so->fd = fd;
    if (fd < 0)
        return -1;
    // Read only when select says so, but a datagram dropped in between must not block the loop.
    fd_set_nonblocking(fd);
    so->expire = pluvo_now + PLUVO_UDP_EXPIRE;
    pluvo_list_insert_after(&so->instance->udp_sockets, &so->link);
    return fd;
}

// Frees the socket as well, so the caller must not touch it afterwards.
void pluvo_udp_detach(PluvoSocket *so)
{
    if (so->fd >= 0)
        close(so->fd);
    so->fd = -1;
    pluvo_sock_free(so);
}

int pluvo_udp_sendto(PluvoSocket *so, PluvoBuf *b)
{
    struct sockaddr_in dst;
    pluvo_translate_peer(so->instance, so->peer_addr, so->peer_port, &dst);
    // Datagrams for a socket of this process are refused as a closed port would refuse them.
    if (pluvo_is_own_socket(&dst, 1)) {
        // pluvo_udp_input turns this errno into a port unreachable message for the guest, and
        // other failures into network unreachable.
        errno = ECONNREFUSED;
        return -1;
    }
    if (sendto(so->fd, b->data, size_t(b->len), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) < 0)
        return -1;
    if (so->expire)
        so->expire = pluvo_now + PLUVO_UDP_EXPIRE;
    so->state = (so->state & SOCK_PERSISTENT_MASK) | SOCK_CONNECTED;
    return 0;
}

void pluvo_udp_recvfrom(PluvoSocket *so)
{
    struct sockaddr_in from;
    socklen_t fromlen = sizeof from;
    // A ping flow lives for one answer: whether it brings a reply or an error, the socket is
    // detached. EAGAIN and EINTR leave it waiting.
    if (so->kind == PLUVO_SOCK_KIND_ICMP) {
        uint8_t reply[256];
        ssize_t n = recvfrom(so->fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        int err = errno;
        if (n > 0) {
            // The guest's answer is made from its own saved request, not from the bytes received.
            // The buffer is handed on, so the pointer is cleared before the socket is freed.
            pluvo_icmp_reflect(so->saved_buf);
            so->saved_buf = nullptr;
        } else {
            pluvo_icmp_error(so->saved_buf, PLUVO_ICMP_UNREACH, pluvo_icmp_unreach_code(n < 0 ? err : 0), 0,
                             strerror(err));
        }
        pluvo_udp_detach(so);
        return;
    }
    PluvoBuf *b = pluvo_buf_get(so->instance);
    if (!b)
        return;
    b->data = pluvo_buf_storage(b) + PLUVO_BUF_HEADROOM;
    int waiting = 0;
    // recvfrom discards what does not fit of a datagram, so the buffer must be large enough
    // beforehand. The new size also counts the bytes in front of data: 100 of those and 3000
    // waiting ask for 3101.
    ioctl(so->fd, FIONREAD, &waiting);
    if (waiting > pluvo_buf_room(b))
        pluvo_buf_grow(b, int(b->data - pluvo_buf_storage(b)) + waiting + 1);
    ssize_t n = recvfrom(so->fd, b->data, size_t(pluvo_buf_room(b)), 0, reinterpret_cast<sockaddr *>(&from),
                         &fromlen);
    if (n < 0) {
        int err = errno;
        if (err != EAGAIN && err != EINTR)
            pluvo_icmp_error(so->saved_buf, PLUVO_ICMP_UNREACH, pluvo_icmp_unreach_code(err), 0, strerror(err));
        pluvo_buf_free(b);
        return;
    }
    b->len = int(n);
    if (so->expire)
        so->expire = pluvo_now + (so->peer_port == htons(53) ? PLUVO_UDP_DNS_EXPIRE : PLUVO_UDP_EXPIRE);
    pluvo_udp_output(so, b, &from);
}

// The bound address and port of a listener decide what the guest sees as its peer.
static void listener_peer(PluvoSocket *so)
{
    struct sockaddr_in bound;
    socklen_t len = sizeof bound;
    memset(&bound, 0, sizeof bound);
    // Reading the address back yields the real port even when port 0 let the kernel choose one. A
    // listener on the wildcard or loopback address shows the guest host_addr as its peer.
    getsockname(so->fd, reinterpret_cast<sockaddr *>(&bound), &len);
    so->peer_port = bound.sin_port;
    if (bound.sin_addr.s_addr == 0 || bound.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        so->peer_addr = so->instance->host_addr;
    else
        so->peer_addr = bound.sin_addr;
}

PluvoSocket *pluvo_udp_listen(PluvoInstance *pluvo, uint32_t host_addr, uint16_t host_port, uint32_t guest_addr,
                              uint16_t guest_port, int flags)
{
    PluvoSocket *so = pluvo_sock_create(pluvo);
    if (!so)
        return nullptr;
    // A failed attach has not put the socket on the list, so it is freed directly instead of
    // detached.
    if (pluvo_udp_attach(so) < 0) {
        pluvo_sock_free(so);
        return nullptr;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = host_addr;
    addr.sin_port = host_port;
    if (bind(so->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // Detaching closes the descriptor, which may change errno.
        int err = errno;
        pluvo_udp_detach(so);
        errno = err;
        return nullptr;
    }
    int one = 1;
    setsockopt(so->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listener_peer(so);
    so->guest_addr.s_addr = guest_addr;
    so->guest_port = guest_port;
    if (flags != SOCK_ACCEPT_ONCE)
        so->expire = 0;
    so->state = (so->state & SOCK_PERSISTENT_MASK) | SOCK_CONNECTED | flags;
    return so;
}

PluvoSocket *pluvo_tcp_listen(PluvoInstance *pluvo, uint32_t host_addr, uint16_t host_port, uint32_t guest_addr,
                              uint16_t guest_port, int flags)
{
    PluvoSocket *so = pluvo_sock_create(pluvo);
    if (!so)
        return nullptr;
    if (!pluvo_tcp_newcb(so)) {
        pluvo_sock_free(so);
        return nullptr;
    }
    pluvo_list_insert_after(&pluvo->tcp_sockets, &so->link);
    if (flags & SOCK_ACCEPT_ONCE)
        so->tcpcb->timers[TCPT_KEEP] = PLUVO_TCP_ACCEPT_ONCE_TICKS;
    so->state = (so->state & SOCK_PERSISTENT_MASK) | flags | SOCK_LISTENING;
    so->guest_addr.s_addr = guest_addr;
    so->guest_port = guest_port;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = host_addr;
    addr.sin_port = host_port;
    int one = 1;
    int fd = socket_cloexec(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0)
        fd = pluvo_fd_check(fd);
    // The steps run in this order and stop at the first failure. SO_REUSEADDR has to precede bind
    // to let a port be bound again while old connections sit in TIME_WAIT.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 1) < 0) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        pluvo_tcp_free(so);
        pluvo_sock_free(so);
        errno = err;
        return nullptr;
    }
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    so->fd = fd;
    // Needs the bound descriptor in so->fd, since getsockname reads it from there.
    listener_peer(so);
    return so;
}
