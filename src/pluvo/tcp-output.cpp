// TCP segments towards the guest: what to send and when (window, retransmission, the FIN, the
// persist probe of a closed window), and the segment built from the template and to_guest.
#include <arpa/inet.h>
#include <cstring>

#include "pluvo/tcp.h"

namespace {

constexpr uint8_t out_flags[TCPS_COUNT] = {
    PLUVO_TH_RST | PLUVO_TH_ACK, 0, PLUVO_TH_SYN, PLUVO_TH_SYN | PLUVO_TH_ACK, PLUVO_TH_ACK, PLUVO_TH_ACK, PLUVO_TH_FIN | PLUVO_TH_ACK, PLUVO_TH_FIN | PLUVO_TH_ACK,
    PLUVO_TH_FIN | PLUVO_TH_ACK, PLUVO_TH_ACK, PLUVO_TH_ACK,
};

constexpr int backoff[PLUVO_TCP_MAX_BACKOFF + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

} // namespace

int pluvo_tcp_backoff(int shift) { return backoff[clamp(shift, 0, PLUVO_TCP_MAX_BACKOFF)]; }

void pluvo_tcp_setpersist(PluvoTcpcb *tp)
{
    int t = ((tp->srtt_x8 >> 2) + tp->rttvar_x4) >> 1;
    tp->timers[TCPT_PERSIST] = int16_t(clamp(t * pluvo_tcp_backoff(tp->backoff_shift), PLUVO_TCPTV_MIN_PERSIST,
                                             PLUVO_TCPTV_MAX_PERSIST));
    if (tp->backoff_shift < PLUVO_TCP_MAX_BACKOFF)
        tp->backoff_shift++;
}

int pluvo_tcp_output(PluvoTcpcb *tp)
{
    PluvoSocket *so = tp->sock;
    PluvoInstance *p = so->instance;
    bool idle = tp->snd_highest == tp->snd_una;
    if (idle && tp->idle_ticks >= tp->rexmt_timeout)
        tp->cwnd = tp->max_segment;   // restart slow start after an idle time
    for (;;) {
        bool sendalot = false;
        int32_t off = int32_t(tp->snd_nxt - tp->snd_una);
        if (off < 0)
            off = 0;
        int32_t count = int32_t(so->to_guest.count);
        uint32_t w = tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd;
        int32_t win = w > 0x7fffffff ? 0x7fffffff : int32_t(w);
        int flags = out_flags[tp->conn_state];
        if (tp->force_send) {
            if (win == 0) {
                if (off < count)
                    flags &= ~PLUVO_TH_FIN;
                win = 1;
            } else {
                tp->timers[TCPT_PERSIST] = 0;
                tp->backoff_shift = 0;
            }
        }
        int32_t len = (count < win ? count : win) - off;
        if (len < 0) {
            len = 0;
            if (win == 0) {
                tp->timers[TCPT_REXMT] = 0;
                tp->snd_nxt = tp->snd_una;
                off = 0;
            }
        }
        if (len > tp->max_segment) {
            len = tp->max_segment;
            sendalot = true;
        }
        if (seq_lt(tp->snd_nxt + uint32_t(len), tp->snd_una + uint32_t(count)))
            flags &= ~PLUVO_TH_FIN;
        int32_t rwin = int32_t(so->to_host.capacity) - int32_t(so->to_host.count);
        if (rwin < 0)
            rwin = 0;

        bool send = false;
        if (len) {
            if (len == tp->max_segment || off + len >= count || tp->force_send ||
                (tp->max_peer_window && uint32_t(len) >= tp->max_peer_window / 2) ||
                seq_lt(tp->snd_nxt, tp->snd_highest))
                send = true;
        }
        if (!send && rwin > 0) {
            int32_t limit = int32_t(PLUVO_TCP_MAX_WIN << tp->rcv_wscale);
            int32_t adv = (rwin < limit ? rwin : limit) - int32_t(tp->rcv_adv_edge - tp->rcv_nxt);
            if (adv >= 2 * int32_t(tp->max_segment) || 2 * adv >= int32_t(so->to_host.capacity))
                send = true;
        }
        if (!send && ((tp->conn_flags & CF_ACK_NOW) || (flags & (PLUVO_TH_SYN | PLUVO_TH_RST)) ||
                      seq_gt(tp->snd_up, tp->snd_una) ||
                      ((flags & PLUVO_TH_FIN) && (!(tp->conn_flags & CF_SENT_FIN) || tp->snd_nxt == tp->snd_una))))
            send = true;
        if (!send) {
            if (count && !tp->timers[TCPT_REXMT] && !tp->timers[TCPT_PERSIST]) {
                tp->backoff_shift = 0;
                pluvo_tcp_setpersist(tp);
            }
            return 0;
        }

        uint8_t opt[4];
        int optlen = 0;
        if (flags & PLUVO_TH_SYN) {
            tp->snd_nxt = tp->iss;
            if (!(tp->conn_flags & CF_NO_OPTIONS)) {
                int mss = pluvo_tcp_mss(tp, 0);
                opt[0] = 2;
                opt[1] = 4;
                opt[2] = uint8_t(mss >> 8);
                opt[3] = uint8_t(mss);
                optlen = 4;
            }
        }
        int hdrlen = int(sizeof(PluvoTcpIpHeader)) + optlen;
        if (len > tp->max_segment - optlen) {
            len = tp->max_segment - optlen;
            sendalot = true;
        }

        PluvoBuf *b = pluvo_buf_get(p);
        if (!b)
            return 1;
        b->data = pluvo_buf_storage(b) + PLUVO_BUF_HEADROOM;
        b->len = hdrlen;
        if (len) {
            if (pluvo_buf_room(b) < hdrlen + len)
                pluvo_buf_grow(b, PLUVO_BUF_HEADROOM + hdrlen + len);
            b->len += int(pluvo_ring_copy_out(&so->to_guest, uint32_t(off), uint32_t(len), b->data + hdrlen));
            len = b->len - hdrlen;
            if (off + len == count)
                flags |= PLUVO_TH_PUSH;
        }
        PluvoTcpIpHeader *ti = reinterpret_cast<PluvoTcpIpHeader *>(b->data);
        memcpy(ti, tp->header_template, sizeof *ti);

        // A FIN sent before and now resent takes the sequence number it had.
        if ((flags & PLUVO_TH_FIN) && (tp->conn_flags & CF_SENT_FIN) && tp->snd_nxt == tp->snd_highest)
            tp->snd_nxt--;
        uint32_t seq = (len || (flags & (PLUVO_TH_SYN | PLUVO_TH_FIN)) || tp->timers[TCPT_PERSIST]) ? tp->snd_nxt
                                                                                           : tp->snd_highest;
        ti->tcp.seq = htonl(seq);
        ti->tcp.ack = htonl(tp->rcv_nxt);
        if (optlen) {
            memcpy(ti + 1, opt, size_t(optlen));
            ti->tcp.off = uint8_t(((sizeof(PluvoTcpHeader) + optlen) >> 2) << 4);
        }
        ti->tcp.flags = uint8_t(flags);

        if (rwin < int32_t(so->to_host.capacity / 4) && rwin < int32_t(tp->max_segment))
            rwin = 0;
        if (rwin > int32_t(PLUVO_TCP_MAX_WIN << tp->rcv_wscale))
            rwin = int32_t(PLUVO_TCP_MAX_WIN << tp->rcv_wscale);
        if (rwin < int32_t(tp->rcv_adv_edge - tp->rcv_nxt))
            rwin = int32_t(tp->rcv_adv_edge - tp->rcv_nxt);
        ti->tcp.win = htons(uint16_t(rwin >> tp->rcv_wscale));

        if (seq_gt(tp->snd_up, tp->snd_una)) {
            uint32_t urp = tp->snd_up - seq;
            ti->tcp.urp = htons(uint16_t(urp > 0xffff ? 0xffff : urp));
            ti->tcp.flags |= PLUVO_TH_URG;
        } else {
            tp->snd_up = tp->snd_una;
        }

        ti->ip.len = htons(uint16_t(sizeof(PluvoTcpHeader) + optlen + len));
        ti->tcp.sum = 0;
        ti->tcp.sum = pluvo_checksum(b, hdrlen + len);

        if (!tp->force_send || !tp->timers[TCPT_PERSIST]) {
            uint32_t startseq = tp->snd_nxt;
            if (flags & PLUVO_TH_SYN)
                tp->snd_nxt++;
            if (flags & PLUVO_TH_FIN) {
                tp->snd_nxt++;
                tp->conn_flags |= CF_SENT_FIN;
            }
            tp->snd_nxt += uint32_t(len);
            if (seq_gt(tp->snd_nxt, tp->snd_highest)) {
                tp->snd_highest = tp->snd_nxt;
                if (tp->rtt_ticks == 0) {
                    tp->rtt_ticks = 1;
                    tp->rtt_seq = startseq;
                }
            }
            if (tp->timers[TCPT_REXMT] == 0 && tp->snd_nxt != tp->snd_una) {
                tp->timers[TCPT_REXMT] = tp->rexmt_timeout;
                if (tp->timers[TCPT_PERSIST]) {
                    tp->timers[TCPT_PERSIST] = 0;
                    tp->backoff_shift = 0;
                }
            }
        } else if (seq_gt(tp->snd_nxt + uint32_t(len), tp->snd_highest)) {
            tp->snd_highest = tp->snd_nxt + uint32_t(len);
        }

        PluvoIpHeader *ip = pluvo_ip_header(b);
        ip->total_len = uint16_t(hdrlen + len);
        ip->ttl = PLUVO_IP_DEFAULT_TTL;
        ip->tos = so->tos;
        int error = pluvo_ip_output(so, b);
        if (error)
            return error;

        if (rwin > 0 && seq_gt(tp->rcv_nxt + uint32_t(rwin), tp->rcv_adv_edge))
            tp->rcv_adv_edge = tp->rcv_nxt + uint32_t(rwin);
        tp->ack_last_sent = tp->rcv_nxt;
        tp->conn_flags &= uint16_t(~(CF_ACK_NOW | CF_DELAYED_ACK));
        if (!sendalot)
            return 0;
    }
}
