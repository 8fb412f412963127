// The stacks' part of every main-loop pass, as a poll source of the event loop: which host
// descriptors are watched, the fast timer (delayed acknowledgements, at the next pass) and the
// slow (499 ms) one, serving what select found ready; and the connection listing.
#include "core/event-loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "core/timer.h"
#include "monitor/monitor-io.h"
#include "pluvo/stack.h"

uint32_t pluvo_now;
uint32_t pluvo_fast_timer_since;
uint32_t pluvo_slow_timer_last;
int pluvo_slow_timer_needed;
fd_set *pluvo_readfds, *pluvo_writefds, *pluvo_xfds;

void pluvo_now_update() { pluvo_now = uint32_t(clock_read(rt_clock)); }

static PluvoInstance *instance_of(PluvoLink *l) { return reinterpret_cast<PluvoInstance *>(l); }

static void watch(int fd, fd_set *set, int *nfds)
{
    FD_SET(fd, set);
    if (fd > *nfds)
        *nfds = fd;
}

void pluvo_fill_fd_sets(int *nfds, fd_set *readfds, fd_set *writefds, fd_set *xfds)
{
    pluvo_slow_timer_needed = 0;
    for (PluvoLink *il = pluvo_instances.next; il != &pluvo_instances; il = il->next) {
        PluvoInstance *p = instance_of(il);
        if (!pluvo_list_empty(&p->tcp_sockets) || !pluvo_list_empty(&p->reass_queue))
            pluvo_slow_timer_needed = 1;
        for (PluvoLink *l = p->tcp_sockets.next; l != &p->tcp_sockets; l = l->next) {
            PluvoSocket *so = pluvo_sock_of(l);
            if (!pluvo_fast_timer_since && so->tcpcb && (so->tcpcb->conn_flags & CF_DELAYED_ACK))
                pluvo_fast_timer_since = pluvo_now ? pluvo_now : 1;
            if ((so->state & SOCK_NO_FD) || so->fd < 0)
                continue;
            if (so->state & SOCK_LISTENING) {
                watch(so->fd, readfds, nfds);
                continue;
            }
            if (so->state & SOCK_CONNECTING) {
                watch(so->fd, writefds, nfds);
                continue;
            }
            if (pluvo_sock_can_send_host(so) && so->to_host.count)
                watch(so->fd, writefds, nfds);
            if (pluvo_sock_can_recv_host(so) && so->to_guest.count < so->to_guest.capacity / 2) {
                watch(so->fd, readfds, nfds);
                watch(so->fd, xfds, nfds);
            }
        }
        PluvoLink *l = p->udp_sockets.next;
        while (l != &p->udp_sockets) {
            PluvoSocket *so = pluvo_sock_of(l);
            l = l->next;
            if (so->expire) {
                if (int32_t(so->expire - pluvo_now) <= 0) {
                    pluvo_udp_detach(so);
                    continue;
                }
                pluvo_slow_timer_needed = 1;
            }
            if ((so->state & SOCK_CONNECTED) && so->queued <= PLUVO_UDP_MAX_QUEUED && so->fd >= 0)
                watch(so->fd, readfds, nfds);
        }
    }
}

static void poll_instance(PluvoInstance *p)
{
    PluvoLink *l = p->tcp_sockets.next;
    while (l != &p->tcp_sockets) {
        PluvoSocket *so = pluvo_sock_of(l);
        l = l->next;
        if ((so->state & SOCK_NO_FD) || so->fd < 0)
            continue;
        int fd = so->fd;
        p->tcp_polled_socket = so;
        if (FD_ISSET(fd, pluvo_xfds)) {
            pluvo_sock_read_urgent(so);
        } else if (FD_ISSET(fd, pluvo_readfds)) {
            if (so->state & SOCK_LISTENING) {
                pluvo_tcp_accept(so);
                continue;
            }
            if (pluvo_sock_read(so) > 0 && so->tcpcb)
                pluvo_tcp_output(so->tcpcb);
        }
        // The handlers above may have shut the socket, or closed and freed the connection.
        if (!p->tcp_polled_socket)
            continue;
        p->tcp_polled_socket = nullptr;
        if (so->fd < 0 || !pluvo_writefds || !FD_ISSET(fd, pluvo_writefds))
            continue;
        if (so->state & SOCK_CONNECTING) {
            // The connect finished one way or the other; a zero-length send tells which.
            so->state &= ~SOCK_CONNECTING;
            if (send(fd, "", 0, MSG_NOSIGNAL) < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == ENOTCONN) {
                    so->state |= SOCK_CONNECTING;
                    continue;
                }
                so->state = (so->state & SOCK_PERSISTENT_MASK) | SOCK_NO_FD;
            }
            pluvo_tcp_input(nullptr, 0, so);
        } else {
            pluvo_sock_write(so);
        }
    }
    l = p->udp_sockets.next;
    while (l != &p->udp_sockets) {
        PluvoSocket *so = pluvo_sock_of(l);
        l = l->next;
        if (so->fd >= 0 && FD_ISSET(so->fd, pluvo_readfds))
            pluvo_udp_recvfrom(so);
    }
    if (p->out_queued)
        pluvo_queue_start(p);
}

void pluvo_poll_sockets(fd_set *readfds, fd_set *writefds, fd_set *xfds, int select_error)
{
    pluvo_now_update();
    pluvo_readfds = readfds;
    pluvo_writefds = writefds;
    pluvo_xfds = xfds;
    // Delayed acknowledgements go out once the pass that saw them has waited, not 2 ms later:
    // the guest's next segments would otherwise wait on them whenever its window runs out.
    if (pluvo_fast_timer_since) {
        for (PluvoLink *il = pluvo_instances.next; il != &pluvo_instances; il = il->next)
            pluvo_tcp_fasttimo(instance_of(il));
        pluvo_fast_timer_since = 0;
    }
    if (pluvo_slow_timer_needed && pluvo_now - pluvo_slow_timer_last >= 499) {
        for (PluvoLink *il = pluvo_instances.next; il != &pluvo_instances; il = il->next) {
            pluvo_ip_timer(instance_of(il));
            pluvo_tcp_slowtimo(instance_of(il));
        }
        pluvo_slow_timer_last = pluvo_now;
    }
    if (!select_error) {
        PluvoLink *il = pluvo_instances.next;
        while (il != &pluvo_instances) {
            PluvoLink *next = il->next;
            poll_instance(instance_of(il));
            il = next;
        }
    }
    pluvo_readfds = pluvo_writefds = pluvo_xfds = nullptr;
}

// ---- the listing ----

static void print_line(Monitor *mon, const char *label, int fd, struct in_addr src, uint16_t src_port,
                       struct in_addr dst, uint16_t dst_port, const PluvoSocket *so)
{
    char src_text[16], dst_text[16];
    if (src.s_addr)
        inet_ntop(AF_INET, &src, src_text, sizeof src_text);
    else
        strcpy(src_text, "*");
    inet_ntop(AF_INET, &dst, dst_text, sizeof dst_text);
    monitor_printf(mon, "%-19.19s %3d %15s %5d ", label, fd, src_text, ntohs(src_port));
    monitor_printf(mon, "%15s %5d %5d %5d\n", dst_text, ntohs(dst_port), so->to_host.count, so->to_guest.count);
}

static bool bound_name(const PluvoSocket *so, struct in_addr *addr, uint16_t *port)
{
    struct sockaddr_in s;
    socklen_t len = sizeof s;
    memset(&s, 0, sizeof s);
    if (so->fd < 0 || getsockname(so->fd, reinterpret_cast<sockaddr *>(&s), &len) < 0)
        return false;
    *addr = s.sin_addr;
    *port = s.sin_port;
    return true;
}

void pluvo_connection_info(PluvoInstance *p, Monitor *mon)
{
    monitor_printf(mon, "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\n");
    char label[64];
    for (PluvoLink *l = p->tcp_sockets.next; l != &p->tcp_sockets; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        const char *state;
        if (so->state & SOCK_HOST_FORWARD)
            state = "HOST_FORWARD";
        else if (so->tcpcb && so->tcpcb->conn_state >= 0 && so->tcpcb->conn_state < TCPS_COUNT)
            state = pluvo_tcp_state_names[so->tcpcb->conn_state];
        else
            state = "NONE";
        snprintf(label, sizeof label, "  TCP[%s]", state);
        struct in_addr src = so->guest_addr, dst = so->peer_addr;
        uint16_t sport = so->guest_port, dport = so->peer_port;
        if (so->state & (SOCK_HOST_FORWARD | SOCK_INCOMING)) {
            src = {};
            sport = 0;
            bound_name(so, &src, &sport);
            dst = so->guest_addr;
            dport = so->guest_port;
        }
        print_line(mon, label, so->fd, src, sport, dst, dport, so);
    }
    for (PluvoLink *l = p->udp_sockets.next; l != &p->udp_sockets; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        struct in_addr src = so->guest_addr, dst = so->peer_addr;
        uint16_t sport = so->guest_port, dport = so->peer_port;
        if (so->state & SOCK_HOST_FORWARD) {
            snprintf(label, sizeof label, "  UDP[HOST_FORWARD]");
            src = {};
            sport = 0;
            bound_name(so, &src, &sport);
            dst = so->guest_addr;
            dport = so->guest_port;
        } else {
            snprintf(label, sizeof label, "  UDP[%d sec]", int32_t(so->expire - pluvo_now) / 1000);
        }
        print_line(mon, label, so->fd, src, sport, dst, dport, so);
    }
}

namespace {

// Every stack's descriptors join each event-loop pass (core/event-loop.h).
void poll_source_fill(void *, int *nfds, fd_set *readfds, fd_set *writefds, fd_set *xfds)
{
    pluvo_fill_fd_sets(nfds, readfds, writefds, xfds);
}

void poll_source_poll(void *, fd_set *readfds, fd_set *writefds, fd_set *xfds, int select_error)
{
    pluvo_poll_sockets(readfds, writefds, xfds, select_error);
}

PollSource pluvo_poll_source = {.fill = poll_source_fill, .poll = poll_source_poll};

__attribute__((constructor)) void pluvo_poll_source_register() { poll_source_add(&pluvo_poll_source); }

} // namespace
