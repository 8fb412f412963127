// TCP segments from the guest: checks, socket lookup, the connect-first handling of a SYN, the
// state machine with header prediction, trimming, acknowledgement and window processing, urgent
// data, the reassembly queue and the FIN.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pluvo/tcp.h"

namespace {

PluvoReassSeg *seg_of(PluvoLink *l) { return reinterpret_cast<PluvoReassSeg *>(l); }

// In-order bytes for the host: through the rewriting when the connection has one.
void deliver(PluvoSocket *so, PluvoBuf *b)
{
    if (so->emulation) {
        if (pluvo_tcp_emu(so, b))
            pluvo_sock_append(so, b);
    } else {
        pluvo_sock_append(so, b);
    }
}

// In-order data was taken (rcv_nxt moved past it). It is acknowledged at once when eight
// full-sized segments wait for it, or half the window the last acknowledgement offered, whichever
// comes first; the rest waits for the delayed acknowledgement, which the event loop sends at its
// next pass. A guest sending at full speed hands over bursts of segments, and every
// acknowledgement is a frame its driver and stack take in: one for every second segment was a
// tenth of its work where it sends.
constexpr uint32_t ACK_EVERY_SEGMENTS = 8;

void ack_in_order_data(PluvoTcpcb *tp)
{
    const uint32_t waiting = tp->rcv_nxt - tp->ack_last_sent;
    if (waiting >= ACK_EVERY_SEGMENTS * tp->max_segment || 2 * waiting >= tp->rcv_adv_edge - tp->ack_last_sent)
        tp->conn_flags |= CF_ACK_NOW;
    else
        tp->conn_flags |= CF_DELAYED_ACK;
}

// Hands over the queued segments that now follow rcv_nxt; the FIN flag of the last one.
int reass_present(PluvoTcpcb *tp)
{
    PluvoSocket *so = tp->sock;
    if (tp->conn_state < TCPS_ESTABLISHED)
        return 0;
    int fin = 0;
    while (!pluvo_list_empty(&tp->reass)) {
        PluvoReassSeg *q = seg_of(tp->reass.next);
        if (q->seq != tp->rcv_nxt)
            break;
        tp->rcv_nxt += uint32_t(q->len);
        fin = q->fin;
        pluvo_list_remove(&q->link);
        PluvoBuf *b = q->buf;
        free(q);
        if (so->state & SOCK_HOST_SHUT)
            pluvo_buf_free(b);
        else
            deliver(so, b);
        // The rewriting may have ended the connection's socket: nothing of it is left to read.
        if (!so->tcpcb)
            return 0;
    }
    return fin;
}

// Queues an out-of-order segment (trimmed against its neighbours), then presents what follows.
int reass_insert(PluvoTcpcb *tp, uint32_t seq, int len, int fin, PluvoBuf *b)
{
    PluvoLink *head = &tp->reass;
    PluvoLink *q = head->next;
    while (q != head && seq_leq(seg_of(q)->seq, seq))
        q = q->next;
    if (q->prev != head) {
        PluvoReassSeg *pre = seg_of(q->prev);
        int32_t held = int32_t(pre->seq + uint32_t(pre->len) - seq);
        if (held > 0) {
            if (held >= len) {
                pluvo_buf_free(b);
                return reass_present(tp);
            }
            pluvo_buf_trim(b, held);
            len -= held;
            seq += uint32_t(held);
        }
    }
    while (q != head) {
        PluvoReassSeg *next = seg_of(q);
        int32_t covered = int32_t(seq + uint32_t(len) - next->seq);
        if (covered <= 0)
            break;
        if (covered < next->len) {
            next->seq += uint32_t(covered);
            next->len -= covered;
            pluvo_buf_trim(next->buf, covered);
            break;
        }
        // Entirely covered: the new segment carries its FIN on if it had one.
        fin |= next->fin;
        q = q->next;
        pluvo_list_remove(&next->link);
        pluvo_buf_free(next->buf);
        free(next);
    }
    PluvoReassSeg *e = static_cast<PluvoReassSeg *>(malloc(sizeof(PluvoReassSeg)));
    if (!e) {
        pluvo_buf_free(b);
        return reass_present(tp);
    }
    e->seq = seq;
    e->len = len;
    e->fin = fin;
    e->buf = b;
    pluvo_list_insert_after(q->prev, &e->link);
    return reass_present(tp);
}

// Applies the SYN's options (only the maximum segment size matters); never reads past them.
void do_options(PluvoTcpcb *tp, const uint8_t *cp, int cnt, int flags)
{
    while (cnt > 0) {
        int opt = cp[0];
        if (opt == 0)
            break;
        int optlen = 1;
        if (opt != 1) {
            if (cnt < 2)
                break;
            optlen = cp[1];
            if (optlen <= 0 || optlen > cnt)
                break;
        }
        if (opt == 2 && optlen == 4 && (flags & PLUVO_TH_SYN))
            pluvo_tcp_mss(tp, unsigned((cp[2] << 8) | cp[3]));
        cp += optlen;
        cnt -= optlen;
    }
}

int free_space(const PluvoRing *r)
{
    return r->capacity > r->count ? int(r->capacity - r->count) : 0;
}

} // namespace

void pluvo_tcp_input(PluvoBuf *b, int hlen, PluvoSocket *inso)
{
    PluvoInstance *p;
    PluvoSocket *so = nullptr;
    PluvoTcpcb *tp = nullptr;
    PluvoTcpIpHeader *ti;
    PluvoIpHeader saved_ip;
    int tiflags, tlen, off, optlen = 0;
    const uint8_t *optp = nullptr;
    uint32_t tiwin;
    uint32_t iss = 0;
    int needoutput = 0, ourfinisacked, esc_first = 0;
    int32_t todrop, acked;

    if (!b) {
        // The host connect of a kept SYN finished: carry on with that SYN.
        so = inso;
        p = so->instance;
        tp = so->tcpcb;
        b = so->saved_buf;
        ti = static_cast<PluvoTcpIpHeader *>(so->saved_header);
        so->saved_buf = nullptr;
        so->saved_header = nullptr;
        if (!b || !tp || !ti) {
            pluvo_buf_free(b);
            return;
        }
        tlen = ti->ip.len;
        tiflags = ti->tcp.flags;
        tiwin = ti->tcp.win;
        off = (ti->tcp.off >> 4) << 2;
        if (off > int(sizeof(PluvoTcpHeader))) {
            optp = reinterpret_cast<uint8_t *>(ti + 1);
            optlen = off - int(sizeof(PluvoTcpHeader));
        }
        memset(&saved_ip, 0, sizeof saved_ip);
        goto cont_conn;
    }
    p = b->instance;

    if (hlen > int(sizeof(PluvoIpHeader))) {
        pluvo_ip_strip_options(b);
        hlen = int(sizeof(PluvoIpHeader));
    }
    if (b->len < int(sizeof(PluvoTcpIpHeader)))
        goto drop;
    saved_ip = *pluvo_ip_header(b);
    ti = reinterpret_cast<PluvoTcpIpHeader *>(b->data);
    tlen = saved_ip.total_len;   // the IP layer left the payload length there
    if (tlen < int(sizeof(PluvoTcpHeader)) || tlen > b->len - hlen)
        goto drop;
    memset(ti->ip.zero, 0, sizeof ti->ip.zero);
    ti->ip.len = htons(uint16_t(tlen));
    if (pluvo_checksum(b, hlen + tlen) != 0)
        goto drop;

    off = (ti->tcp.off >> 4) << 2;
    if (off < int(sizeof(PluvoTcpHeader)) || off > tlen)
        goto drop;
    tlen -= off;
    ti->ip.len = uint16_t(tlen);
    if (off > int(sizeof(PluvoTcpHeader))) {
        optlen = off - int(sizeof(PluvoTcpHeader));
        optp = reinterpret_cast<uint8_t *>(ti + 1);
    }
    tiflags = ti->tcp.flags;
    ti->tcp.seq = ntohl(ti->tcp.seq);
    ti->tcp.ack = ntohl(ti->tcp.ack);
    ti->tcp.win = ntohs(ti->tcp.win);
    ti->tcp.urp = ntohs(ti->tcp.urp);
    b->data += int(sizeof(PluvoIpHeader)) + off;
    b->len = tlen;

    if (p->restricted && !pluvo_exec_find(p, ti->ip.dst, ti->tcp.dport))
        goto drop;

findso:
    so = p->tcp_last_socket;
    if (!so || so->guest_port != ti->tcp.sport || so->peer_port != ti->tcp.dport ||
        so->guest_addr.s_addr != ti->ip.src.s_addr || so->peer_addr.s_addr != ti->ip.dst.s_addr) {
        so = pluvo_sock_lookup(&p->tcp_sockets, ti->ip.src, ti->tcp.sport, ti->ip.dst, ti->tcp.dport);
        if (so)
            p->tcp_last_socket = so;
    }
    if (!so) {
        if ((tiflags & (PLUVO_TH_SYN | PLUVO_TH_FIN | PLUVO_TH_RST | PLUVO_TH_URG | PLUVO_TH_ACK)) != PLUVO_TH_SYN)
            goto dropwithreset;
        so = pluvo_sock_create(p);
        if (!so)
            goto dropwithreset;
        if (pluvo_tcp_attach(so) < 0) {
            pluvo_sock_free(so);
            so = nullptr;
            goto dropwithreset;
        }
        pluvo_ring_reserve(&so->to_host, PLUVO_TCP_TO_HOST_RING);
        pluvo_ring_reserve(&so->to_guest, PLUVO_TCP_SOCKBUF);
        so->guest_addr = ti->ip.src;
        so->guest_port = ti->tcp.sport;
        so->peer_addr = ti->ip.dst;
        so->peer_port = ti->tcp.dport;
        so->tos = pluvo_tcp_tos(so);
        if (!so->tos)
            so->tos = saved_ip.tos;
        tp = so->tcpcb;
        tp->conn_state = TCPS_LISTEN;
    }
    if (so->state & SOCK_CONNECTING)
        goto drop;
    tp = so->tcpcb;
    if (!tp)
        goto dropwithreset;
    if (tp->conn_state == TCPS_CLOSED)
        goto drop;
    tiwin = ti->tcp.win;

    tp->idle_ticks = 0;
    tp->timers[TCPT_KEEP] = PLUVO_TCPTV_KEEP_IDLE;

    if (optp && tp->conn_state != TCPS_LISTEN)
        do_options(tp, optp, optlen, tiflags);

    // Header prediction: the common cases of a pure acknowledgement and of in-order data.
    if (tp->conn_state == TCPS_ESTABLISHED &&
        (tiflags & (PLUVO_TH_SYN | PLUVO_TH_FIN | PLUVO_TH_RST | PLUVO_TH_URG | PLUVO_TH_ACK)) == PLUVO_TH_ACK && ti->tcp.seq == tp->rcv_nxt &&
        tiwin && tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_highest) {
        if (tlen == 0) {
            if (seq_gt(ti->tcp.ack, tp->snd_una) && seq_leq(ti->tcp.ack, tp->snd_highest) && tp->cwnd >= tp->snd_wnd) {
                if (tp->rtt_ticks && seq_gt(ti->tcp.ack, tp->rtt_seq))
                    pluvo_tcp_xmit_timer(tp, tp->rtt_ticks);
                acked = int32_t(ti->tcp.ack - tp->snd_una);
                pluvo_ring_drop(&so->to_guest, uint32_t(acked));
                tp->snd_una = ti->tcp.ack;
                pluvo_buf_free(b);
                if (tp->snd_una == tp->snd_highest)
                    tp->timers[TCPT_REXMT] = 0;
                else if (tp->timers[TCPT_PERSIST] == 0)
                    tp->timers[TCPT_REXMT] = tp->rexmt_timeout;
                if (so->to_guest.count)
                    pluvo_tcp_output(tp);
                return;
            }
        } else if (ti->tcp.ack == tp->snd_una && pluvo_list_empty(&tp->reass) && tlen <= free_space(&so->to_host)) {
            tp->rcv_nxt += uint32_t(tlen);
            ack_in_order_data(tp);
            deliver(so, b);
            // Output only for an acknowledgement due now or data for the guest: its window
            // test would otherwise take the bytes just taken for a window opened by as much
            // (the ring towards the host is larger than the window) and acknowledge them.
            if (so->tcpcb && ((tp->conn_flags & CF_ACK_NOW) || so->to_guest.count))
                pluvo_tcp_output(tp);
            return;
        }
    }

    {
        int win = free_space(&so->to_host);
        int32_t adv = int32_t(tp->rcv_adv_edge - tp->rcv_nxt);
        tp->rcv_wnd = uint32_t(win > adv ? win : (adv > 0 ? adv : 0));
    }

    switch (tp->conn_state) {
    case TCPS_LISTEN:
        if (tiflags & PLUVO_TH_RST)
            goto drop;
        if (tiflags & PLUVO_TH_ACK)
            goto dropwithreset;
        if (!(tiflags & PLUVO_TH_SYN))
            goto drop;
        // A service of the exec list answers the guest itself: no host connection.
        if (pluvo_in_network(p, so->peer_addr) && so->peer_addr.s_addr != p->host_addr.s_addr &&
            so->peer_addr.s_addr != p->dns_addr.s_addr && pluvo_exec_find(p, so->peer_addr, so->peer_port)) {
            so->state |= SOCK_CONTROL;
            goto cont_input;
        }
        if (so->emulation & 0x10) {
            so->emulation &= uint8_t(~0x10);
            goto cont_input;
        }
        if (pluvo_tcp_fconnect(so) < 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) {
            int err = errno;
            if (err == ECONNREFUSED) {
                pluvo_tcp_respond(tp, ti, b, ti->tcp.seq + 1, 0, PLUVO_TH_RST | PLUVO_TH_ACK);
            } else {
                // The ICMP error quotes the SYN as the guest sent it.
                uint32_t seq = htonl(ti->tcp.seq);
                saved_ip.total_len = uint16_t(saved_ip.total_len + sizeof(PluvoIpHeader));
                memcpy(ti, &saved_ip, sizeof saved_ip);
                ti->tcp.seq = seq;
                ti->tcp.ack = htonl(ti->tcp.ack);
                ti->tcp.win = htons(uint16_t(ti->tcp.win));
                ti->tcp.urp = htons(ti->tcp.urp);
                b->data = reinterpret_cast<uint8_t *>(ti);
                b->len = saved_ip.total_len;
                pluvo_icmp_error(b, PLUVO_ICMP_UNREACH, err == EHOSTUNREACH ? PLUVO_ICMP_UNREACH_HOST
                                                                            : PLUVO_ICMP_UNREACH_NET,
                                 0, strerror(err));
                pluvo_buf_free(b);
            }
            pluvo_tcp_close(tp);
            return;
        }
        // Answered once the connect is done (the event loop calls back with no buffer).
        so->saved_buf = b;
        so->saved_header = ti;
        tp->timers[TCPT_KEEP] = PLUVO_TCPTV_KEEP_INIT;
        tp->conn_state = TCPS_SYN_RCVD;
        return;

    cont_conn:
        if (so->state & SOCK_NO_FD) {
            pluvo_tcp_close(tp);
            tp = nullptr;
            so = nullptr;
            goto dropwithreset;
        }
    cont_input:
        pluvo_tcp_template(tp);
        if (optp)
            do_options(tp, optp, optlen, tiflags);
        tp->iss = iss ? iss : p->tcp_iss;
        p->tcp_iss += PLUVO_TCP_ISS_INCR / 2;
        tp->irs = ti->tcp.seq;
        pluvo_tcp_send_seq_init(tp);
        tp->rcv_nxt = tp->rcv_adv_edge = tp->irs + 1;
        tp->conn_flags |= CF_ACK_NOW;
        tp->conn_state = TCPS_SYN_RCVD;
        tp->timers[TCPT_KEEP] = PLUVO_TCPTV_KEEP_INIT;
        goto trimthenstep6;

    case TCPS_SYN_SENT:
        if ((tiflags & PLUVO_TH_ACK) && (seq_leq(ti->tcp.ack, tp->iss) || seq_gt(ti->tcp.ack, tp->snd_highest)))
            goto dropwithreset;
        if (tiflags & PLUVO_TH_RST) {
            if (tiflags & PLUVO_TH_ACK) {
                pluvo_tcp_drop(tp, ECONNREFUSED);
                tp = nullptr;
            }
            goto drop;
        }
        if (!(tiflags & PLUVO_TH_SYN))
            goto drop;
        if (tiflags & PLUVO_TH_ACK) {
            tp->snd_una = ti->tcp.ack;
            if (seq_lt(tp->snd_nxt, tp->snd_una))
                tp->snd_nxt = tp->snd_una;
        }
        tp->timers[TCPT_REXMT] = 0;
        tp->irs = ti->tcp.seq;
        tp->rcv_nxt = tp->rcv_adv_edge = tp->irs + 1;
        tp->conn_flags |= CF_ACK_NOW;
        if ((tiflags & PLUVO_TH_ACK) && seq_gt(tp->snd_una, tp->iss)) {
            pluvo_sock_set_connected(so);
            tp->conn_state = TCPS_ESTABLISHED;
            reass_present(tp);
            if (!so->tcpcb) {
                pluvo_buf_free(b);
                return;
            }
            if (tp->rtt_ticks)
                pluvo_tcp_xmit_timer(tp, tp->rtt_ticks);
        } else {
            tp->conn_state = TCPS_SYN_RCVD;
        }

    trimthenstep6:
        // The SYN takes one sequence number; data beyond the window goes.
        ti->tcp.seq++;
        if (uint32_t(tlen) > tp->rcv_wnd) {
            todrop = tlen - int32_t(tp->rcv_wnd);
            pluvo_buf_trim(b, -todrop);
            tlen = int32_t(tp->rcv_wnd);
            tiflags &= ~PLUVO_TH_FIN;
        }
        tp->snd_wl1 = ti->tcp.seq - 1;
        tp->rcv_up = ti->tcp.seq;
        goto step6;
    }

    // Trim what lies before rcv_nxt.
    todrop = int32_t(tp->rcv_nxt - ti->tcp.seq);
    if (todrop > 0) {
        if (tiflags & PLUVO_TH_SYN) {
            tiflags &= ~PLUVO_TH_SYN;
            ti->tcp.seq++;
            if (ti->tcp.urp > 1)
                ti->tcp.urp--;
            else
                tiflags &= ~PLUVO_TH_URG;
            todrop--;
        }
        if (todrop > tlen || (todrop == tlen && !(tiflags & PLUVO_TH_FIN))) {
            // Entirely old: acknowledge to resynchronise, keep processing RST and ACK.
            tiflags &= ~PLUVO_TH_FIN;
            tp->conn_flags |= CF_ACK_NOW;
            todrop = tlen;
        }
        if (todrop > 0) {
            pluvo_buf_trim(b, todrop);
            ti->tcp.seq += uint32_t(todrop);
            tlen -= todrop;
            if (ti->tcp.urp > todrop) {
                ti->tcp.urp = uint16_t(ti->tcp.urp - todrop);
            } else {
                tiflags &= ~PLUVO_TH_URG;
                ti->tcp.urp = 0;
            }
        }
    }

    // Data for a host side that is gone: the connection ends.
    if ((so->state & SOCK_NO_FD) && tp->conn_state > TCPS_CLOSE_WAIT && tlen) {
        pluvo_tcp_close(tp);
        tp = nullptr;
        so = nullptr;
        goto dropwithreset;
    }

    // Trim what lies beyond the window.
    todrop = int32_t(ti->tcp.seq + uint32_t(tlen) - (tp->rcv_nxt + tp->rcv_wnd));
    if (todrop > 0) {
        if (todrop >= tlen) {
            // A new SYN for a connection in TIME_WAIT starts a new connection.
            if ((tiflags & PLUVO_TH_SYN) && tp->conn_state == TCPS_TIME_WAIT && seq_gt(ti->tcp.seq, tp->rcv_nxt)) {
                iss = tp->rcv_nxt + PLUVO_TCP_ISS_INCR;
                pluvo_tcp_close(tp);
                tp = nullptr;
                goto findso;
            }
            if (tp->rcv_wnd == 0 && ti->tcp.seq == tp->rcv_nxt)
                tp->conn_flags |= CF_ACK_NOW;   // a probe of the closed window
            else
                goto dropafterack;
        }
        if (todrop > tlen)
            todrop = tlen;
        pluvo_buf_trim(b, -todrop);
        tlen -= todrop;
        tiflags &= ~(PLUVO_TH_PUSH | PLUVO_TH_FIN);
    }

    if (tiflags & PLUVO_TH_RST) {
        switch (tp->conn_state) {
        case TCPS_SYN_RCVD:
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
            tp->conn_state = TCPS_CLOSED;
            pluvo_tcp_close(tp);
            goto drop;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
        case TCPS_TIME_WAIT:
            pluvo_tcp_close(tp);
            goto drop;
        }
    }

    if (tiflags & PLUVO_TH_SYN) {
        pluvo_tcp_drop(tp, 0);
        tp = nullptr;
        so = nullptr;
        goto dropwithreset;
    }
    if (!(tiflags & PLUVO_TH_ACK))
        goto drop;

    switch (tp->conn_state) {
    case TCPS_SYN_RCVD:
        if (seq_gt(tp->snd_una, ti->tcp.ack) || seq_gt(ti->tcp.ack, tp->snd_highest))
            goto dropwithreset;
        tp->conn_state = TCPS_ESTABLISHED;
        tp->snd_una = ti->tcp.ack;
        if (so->state & SOCK_CONTROL) {
            int ret = pluvo_tcp_ctl(so);
            if (ret == 1) {
                pluvo_sock_set_connected(so);
                so->state &= ~SOCK_CONTROL;
            } else if (ret == 2) {
                so->state = (so->state & SOCK_PERSISTENT_MASK) | SOCK_NO_FD;
            } else {
                needoutput = 1;
                tp->conn_state = TCPS_FIN_WAIT_1;
            }
        } else {
            pluvo_sock_set_connected(so);
        }
        reass_present(tp);
        if (!so->tcpcb) {
            pluvo_buf_free(b);
            return;
        }
        tp->snd_wl1 = ti->tcp.seq - 1;
        goto synrx_to_est;

    case TCPS_ESTABLISHED:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
    case TCPS_CLOSE_WAIT:
    case TCPS_CLOSING:
    case TCPS_LAST_ACK:
    case TCPS_TIME_WAIT:
        if (seq_leq(ti->tcp.ack, tp->snd_una)) {
            if (tlen == 0 && tiwin == tp->snd_wnd) {
                // A duplicate acknowledgement: three in a row resend the missing segment.
                if (tp->timers[TCPT_REXMT] == 0 || ti->tcp.ack != tp->snd_una) {
                    tp->dup_ack_count = 0;
                } else if (++tp->dup_ack_count == PLUVO_TCP_DUP_ACK_THRESHOLD) {
                    uint32_t onxt = tp->snd_nxt;
                    uint32_t win = (tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd) / 2 / tp->max_segment;
                    if (win < 2)
                        win = 2;
                    tp->ssthresh = win * tp->max_segment;
                    tp->timers[TCPT_REXMT] = 0;
                    tp->rtt_ticks = 0;
                    tp->snd_nxt = ti->tcp.ack;
                    tp->cwnd = tp->max_segment;
                    pluvo_tcp_output(tp);
                    tp->cwnd = tp->ssthresh + uint32_t(tp->max_segment) * uint32_t(tp->dup_ack_count);
                    if (seq_gt(onxt, tp->snd_nxt))
                        tp->snd_nxt = onxt;
                    goto drop;
                } else if (tp->dup_ack_count > PLUVO_TCP_DUP_ACK_THRESHOLD) {
                    tp->cwnd += tp->max_segment;
                    pluvo_tcp_output(tp);
                    goto drop;
                }
            } else {
                tp->dup_ack_count = 0;
            }
            break;
        }
    synrx_to_est:
        if (tp->dup_ack_count > PLUVO_TCP_DUP_ACK_THRESHOLD && tp->cwnd > tp->ssthresh)
            tp->cwnd = tp->ssthresh;
        tp->dup_ack_count = 0;
        if (seq_gt(ti->tcp.ack, tp->snd_highest))
            goto dropafterack;
        acked = int32_t(ti->tcp.ack - tp->snd_una);
        if (acked < 0)
            acked = 0;
        if (tp->rtt_ticks && seq_gt(ti->tcp.ack, tp->rtt_seq))
            pluvo_tcp_xmit_timer(tp, tp->rtt_ticks);
        if (ti->tcp.ack == tp->snd_highest) {
            tp->timers[TCPT_REXMT] = 0;
            needoutput = 1;
        } else if (tp->timers[TCPT_PERSIST] == 0) {
            tp->timers[TCPT_REXMT] = tp->rexmt_timeout;
        }
        {
            // Slow start below the threshold, congestion avoidance above it.
            uint32_t cw = tp->cwnd, incr = tp->max_segment;
            if (cw > tp->ssthresh)
                incr = incr * incr / (cw ? cw : 1);
            uint32_t limit = PLUVO_TCP_MAX_WIN << tp->snd_wscale;
            tp->cwnd = cw + incr < limit ? cw + incr : limit;
        }
        if (uint32_t(acked) > so->to_guest.count) {
            tp->snd_wnd = tp->snd_wnd > so->to_guest.count ? tp->snd_wnd - so->to_guest.count : 0;
            pluvo_ring_drop(&so->to_guest, so->to_guest.count);
            ourfinisacked = 1;
        } else {
            pluvo_ring_drop(&so->to_guest, uint32_t(acked));
            tp->snd_wnd = tp->snd_wnd > uint32_t(acked) ? tp->snd_wnd - uint32_t(acked) : 0;
            ourfinisacked = 0;
        }
        tp->snd_una = ti->tcp.ack;
        if (seq_lt(tp->snd_nxt, tp->snd_una))
            tp->snd_nxt = tp->snd_una;

        switch (tp->conn_state) {
        case TCPS_FIN_WAIT_1:
            if (ourfinisacked) {
                // The host side has ended already: do not wait forever for the guest's FIN.
                if (so->state & SOCK_HOST_EOF)
                    tp->timers[TCPT_2MSL] = PLUVO_TCPTV_MAX_IDLE;
                tp->conn_state = TCPS_FIN_WAIT_2;
            }
            break;
        case TCPS_CLOSING:
            if (ourfinisacked) {
                tp->conn_state = TCPS_TIME_WAIT;
                pluvo_tcp_canceltimers(tp);
                tp->timers[TCPT_2MSL] = PLUVO_TCPTV_MSL2;
            }
            break;
        case TCPS_LAST_ACK:
            if (ourfinisacked) {
                pluvo_tcp_close(tp);
                goto drop;
            }
            break;
        case TCPS_TIME_WAIT:
            tp->timers[TCPT_2MSL] = PLUVO_TCPTV_MSL2;
            goto dropafterack;
        }
        break;
    }

step6:
    // Window update from a newer segment.
    if ((tiflags & PLUVO_TH_ACK) &&
        (seq_lt(tp->snd_wl1, ti->tcp.seq) ||
         (tp->snd_wl1 == ti->tcp.seq &&
          (seq_lt(tp->snd_wl2, ti->tcp.ack) || (tp->snd_wl2 == ti->tcp.ack && tiwin > tp->snd_wnd))))) {
        tp->snd_wnd = tiwin;
        tp->snd_wl1 = ti->tcp.seq;
        tp->snd_wl2 = ti->tcp.ack;
        if (tp->snd_wnd > tp->max_peer_window)
            tp->max_peer_window = tp->snd_wnd;
        needoutput = 1;
    }

    // Urgent data: those bytes go to the host out of band.
    if ((tiflags & PLUVO_TH_URG) && ti->tcp.urp && !tcp_have_received_fin(tp->conn_state)) {
        if (uint64_t(ti->tcp.urp) + so->to_host.count > so->to_host.capacity) {
            ti->tcp.urp = 0;
            tiflags &= ~PLUVO_TH_URG;
        } else if (seq_gt(ti->tcp.seq + ti->tcp.urp, tp->rcv_up)) {
            tp->rcv_up = ti->tcp.seq + ti->tcp.urp;
            so->urgent_count = int(so->to_host.count + seq_span(tp->rcv_up, tp->rcv_nxt));
        }
    } else if (seq_gt(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }

    // Data and FIN.
    esc_first = tlen > 0 && tlen <= 5 && b->data[0] == 27;
    if ((tlen || (tiflags & PLUVO_TH_FIN)) && !tcp_have_received_fin(tp->conn_state)) {
        if (ti->tcp.seq == tp->rcv_nxt && pluvo_list_empty(&tp->reass) && tp->conn_state == TCPS_ESTABLISHED) {
            tp->rcv_nxt += uint32_t(tlen);
            ack_in_order_data(tp);
            tiflags &= PLUVO_TH_FIN;
            deliver(so, b);
        } else {
            tiflags = reass_insert(tp, ti->tcp.seq, tlen, tiflags & PLUVO_TH_FIN, b) ? PLUVO_TH_FIN : 0;
            tp->conn_flags |= CF_ACK_NOW;
        }
        b = nullptr;
        // The rewriting may have closed the connection meanwhile.
        if (!so->tcpcb)
            return;
        // The urgent bytes counted above never exceed what the ring holds.
        if (so->urgent_count > int(so->to_host.count))
            so->urgent_count = int(so->to_host.count);
    } else {
        pluvo_buf_free(b);
        b = nullptr;
        tiflags &= ~PLUVO_TH_FIN;
    }

    if (tiflags & PLUVO_TH_FIN) {
        if (!tcp_have_received_fin(tp->conn_state)) {
            pluvo_sock_drain_or_shut(so);
            tp->conn_flags |= CF_ACK_NOW;
            tp->rcv_nxt++;
        }
        switch (tp->conn_state) {
        case TCPS_SYN_RCVD:
        case TCPS_ESTABLISHED:
            tp->conn_state = so->emulation == 1 ? TCPS_LAST_ACK : TCPS_CLOSE_WAIT;
            break;
        case TCPS_FIN_WAIT_1:
            tp->conn_state = TCPS_CLOSING;
            break;
        case TCPS_FIN_WAIT_2:
            tp->conn_state = TCPS_TIME_WAIT;
            pluvo_tcp_canceltimers(tp);
            tp->timers[TCPT_2MSL] = PLUVO_TCPTV_MSL2;
            break;
        case TCPS_TIME_WAIT:
            tp->timers[TCPT_2MSL] = PLUVO_TCPTV_MSL2;
            break;
        }
    }

    // A lone escape (a small interactive segment) is acknowledged at once.
    if (esc_first)
        tp->conn_flags |= CF_ACK_NOW;
    if (needoutput || (tp->conn_flags & CF_ACK_NOW))
        pluvo_tcp_output(tp);
    return;

dropafterack:
    if (tiflags & PLUVO_TH_RST)
        goto drop;
    pluvo_buf_free(b);
    tp->conn_flags |= CF_ACK_NOW;
    pluvo_tcp_output(tp);
    return;

dropwithreset:
    if (tiflags & PLUVO_TH_RST)
        goto drop;
    if (tiflags & PLUVO_TH_ACK) {
        pluvo_tcp_respond(tp, ti, b, 0, ti->tcp.ack, PLUVO_TH_RST);
    } else {
        if (tiflags & PLUVO_TH_SYN)
            tlen++;
        pluvo_tcp_respond(tp, ti, b, ti->tcp.seq + uint32_t(tlen), 0, PLUVO_TH_RST | PLUVO_TH_ACK);
    }
    return;

drop:
    pluvo_buf_free(b);
}
