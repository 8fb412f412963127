// TCP timers of the user-mode stack: the delayed acknowledgement (fast timer), the slow tick
// with retransmission, persist, connection-establishment/keep-alive and 2MSL timers, and the
// round-trip estimator.
#include <cerrno>
#include <sys/socket.h>

#include "pluvo/tcp.h"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Whether the host client of a forwarded connection still being opened towards the guest has
// closed or reset its end. Its descriptor is not watched until the guest answers, so this is
// asked before the SYN goes out again.
bool host_client_gone(const PluvoSocket *so)
{
    if (!so || so->fd < 0 || !(so->state & SOCK_INCOMING))
        return false;
    char byte;
    ssize_t n = recv(so->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One expired timer; null when its action closed the connection.
PluvoTcpcb *timer_fired(PluvoTcpcb *tp, int which)
{
    switch (which) {
    case TCPT_REXMT: {
        // Offered again, the guest would take a connection nobody reads (and a one-shot
        // server would take it in place of the client's next try).
        if (tp->conn_state == TCPS_SYN_SENT && host_client_gone(tp->sock))
            return pluvo_tcp_close(tp);
        if (++tp->backoff_shift > PLUVO_TCP_MAX_BACKOFF) {
            // Thirteen unanswered tries: smaller segments may get through; below 32 bytes, give up.
            int old = tp->max_segment;
            tp->max_segment = uint16_t(old >> 1);
            if (old < 2 * PLUVO_TCP_MIN_MSS) {
                tp->backoff_shift = PLUVO_TCP_MAX_BACKOFF;
                return pluvo_tcp_drop(tp, tp->soft_error);
            }
            tp->backoff_shift = 6;
        }
        int rexmt = ((tp->srtt_x8 >> 3) + tp->rttvar_x4) * pluvo_tcp_backoff(tp->backoff_shift);
        tp->rexmt_timeout = int16_t(clamp(rexmt, tp->rexmt_min, PLUVO_TCPTV_MAX_REXMT));
        tp->timers[TCPT_REXMT] = tp->rexmt_timeout;
        if (tp->backoff_shift > 3) {
            tp->rttvar_x4 = int16_t(tp->rttvar_x4 + (tp->srtt_x8 >> 3));
            tp->srtt_x8 = 0;
        }
        tp->snd_nxt = tp->snd_una;
        tp->rtt_ticks = 0;
        uint32_t win = (tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd) / 2 / (tp->max_segment ? tp->max_segment : 1);
        if (win < 2)
            win = 2;
        tp->cwnd = tp->max_segment;
        tp->ssthresh = win * tp->max_segment;
        tp->dup_ack_count = 0;
        pluvo_tcp_output(tp);
        return tp;
    }
    case TCPT_PERSIST:
        pluvo_tcp_setpersist(tp);
        tp->force_send = 1;
        pluvo_tcp_output(tp);
        tp->force_send = 0;
        return tp;
    case TCPT_KEEP:
        // Still not set up (host connect, SYN+ACK unanswered, a listener nobody used): give up.
        // An established connection is never probed.
        if (tp->conn_state < TCPS_ESTABLISHED)
            return pluvo_tcp_drop(tp, ETIMEDOUT);
        tp->timers[TCPT_KEEP] = PLUVO_TCPTV_KEEP_IDLE;
        return tp;
    case TCPT_2MSL:
        if (tp->conn_state != TCPS_TIME_WAIT && tp->idle_ticks <= PLUVO_TCPTV_MAX_IDLE) {
            tp->timers[TCPT_2MSL] = PLUVO_TCPTV_KEEP_INTVL;
            return tp;
        }
        return pluvo_tcp_close(tp);
    }
    return tp;
}

} // namespace

void pluvo_tcp_fasttimo(PluvoInstance *pluvo)
{
    PluvoLink *l = pluvo->tcp_sockets.next;
    while (l != &pluvo->tcp_sockets) {
        PluvoSocket *so = pluvo_sock_of(l);
        l = l->next;
        PluvoTcpcb *tp = so->tcpcb;
        if (tp && (tp->conn_flags & CF_DELAYED_ACK)) {
            tp->conn_flags &= uint16_t(~CF_DELAYED_ACK);
            tp->conn_flags |= CF_ACK_NOW;
            pluvo_tcp_output(tp);
        }
    }
}

void pluvo_tcp_slowtimo(PluvoInstance *pluvo)
{
    PluvoLink *l = pluvo->tcp_sockets.next;
    while (l != &pluvo->tcp_sockets) {
        PluvoSocket *so = pluvo_sock_of(l);
        l = l->next;
        PluvoTcpcb *tp = so->tcpcb;
        if (!tp)
            continue;
        for (int i = 0; i < TCPT_COUNT && tp; i++)
            if (tp->timers[i] && --tp->timers[i] == 0)
                tp = timer_fired(tp, i);
        if (!tp)
            continue;
        tp->idle_ticks++;
        if (tp->rtt_ticks)
            tp->rtt_ticks++;
    }
    pluvo->tcp_iss += PLUVO_TCP_ISS_INCR / 2;
    pluvo->tcp_now++;
}

void pluvo_tcp_xmit_timer(PluvoTcpcb *tp, int ticks)
{
    if (tp->srtt_x8 != 0) {
        int delta = ticks - 1 - (tp->srtt_x8 >> 3);
        int srtt = tp->srtt_x8 + delta;
        tp->srtt_x8 = int16_t(srtt <= 0 ? 1 : srtt);
        if (delta < 0)
            delta = -delta;
        int var = tp->rttvar_x4 + delta - (tp->rttvar_x4 >> 2);
        tp->rttvar_x4 = int16_t(var <= 0 ? 1 : var);
    } else {
        tp->srtt_x8 = int16_t(ticks << 3);
        tp->rttvar_x4 = int16_t(ticks << 1);
    }
    tp->rtt_ticks = 0;
    tp->backoff_shift = 0;
    tp->rexmt_timeout = int16_t(clamp((tp->srtt_x8 >> 3) + tp->rttvar_x4, tp->rexmt_min, PLUVO_TCPTV_MAX_REXMT));
    tp->soft_error = 0;
}
