// TCP inside the user-mode stack: the segment header and its 40-byte IP overlay, sequence
// arithmetic, the constants, and the calls the TCP files and the rewriting make on each other.
#pragma once

#include "pluvo/stack.h"

struct PluvoTcpHeader {
    uint16_t sport;
    uint16_t dport;
    uint32_t seq;
    uint32_t ack;
    uint8_t off;     // data offset in words, high nibble
    uint8_t flags;
    uint16_t win;
    uint16_t sum;
    uint16_t urp;
};
static_assert(sizeof(PluvoTcpHeader) == 20);

// The IP header as TCP sees it: the fields outside the checksum's pseudo header are zero, and
// where the IP checksum was sits the TCP length.
struct PluvoIpOverlay {
    uint8_t zero[9];
    uint8_t protocol;
    uint16_t len;
    struct in_addr src;
    struct in_addr dst;
};
static_assert(sizeof(PluvoIpOverlay) == 20);

struct PluvoTcpIpHeader {
    PluvoIpOverlay ip;
    PluvoTcpHeader tcp;
};
static_assert(sizeof(PluvoTcpIpHeader) == 40);

// One out-of-order segment waiting in a control block's queue (its buffer holds the payload).
struct PluvoReassSeg {
    PluvoLink link;
    uint32_t seq;
    int len;
    int fin;
    PluvoBuf *buf;
};

enum : uint8_t { PLUVO_TH_FIN = 0x01, PLUVO_TH_SYN = 0x02, PLUVO_TH_RST = 0x04, PLUVO_TH_PUSH = 0x08, PLUVO_TH_ACK = 0x10, PLUVO_TH_URG = 0x20 };

inline bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seq_leq(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool seq_geq(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
// A sequence difference that sizes a copy: never below 0.
inline uint32_t seq_span(uint32_t to, uint32_t from) { return int32_t(to - from) > 0 ? to - from : 0; }

constexpr int PLUVO_TCP_MIN_MSS = 32;
constexpr uint32_t PLUVO_TCP_ISS_INCR = 128000;
constexpr int PLUVO_TCPTV_KEEP_INIT = 150;    // connection establishment
constexpr int PLUVO_TCPTV_KEEP_IDLE = 14400;
constexpr int PLUVO_TCPTV_KEEP_INTVL = 150;
constexpr int PLUVO_TCPTV_MAX_IDLE = 1200;
constexpr int PLUVO_TCPTV_MSL2 = 20;
constexpr int PLUVO_TCPTV_MIN_PERSIST = 10;
constexpr int PLUVO_TCPTV_MAX_PERSIST = 120;
constexpr int PLUVO_TCPTV_MAX_REXMT = 24;
constexpr int PLUVO_TCP_MAX_BACKOFF = 12;
constexpr int PLUVO_TCP_DUP_ACK_THRESHOLD = 3;
constexpr uint32_t PLUVO_TCP_MAX_WIN = 65535;

// States from which on the guest's FIN has been received.
inline bool tcp_have_received_fin(int state)
{
    return state == TCPS_CLOSE_WAIT || state == TCPS_CLOSING || state == TCPS_LAST_ACK || state == TCPS_TIME_WAIT;
}

inline PluvoTcpIpHeader *tcp_template_of(PluvoTcpcb *tp)
{
    return reinterpret_cast<PluvoTcpIpHeader *>(tp->header_template);
}

// tcp.cpp
void pluvo_tcp_respond(PluvoTcpcb *tp, PluvoTcpIpHeader *ti, PluvoBuf *b, uint32_t ack, uint32_t seq, int flags);
int pluvo_tcp_fconnect(PluvoSocket *so);
void pluvo_tcp_send_seq_init(PluvoTcpcb *tp);

// tcp-output.cpp
void pluvo_tcp_setpersist(PluvoTcpcb *tp);
int pluvo_tcp_backoff(int shift);   // the backoff multiplier of a shift (limited to 0..12)

// tcp-timer.cpp
void pluvo_tcp_xmit_timer(PluvoTcpcb *tp, int ticks);

// tcp-emu.cpp
uint8_t pluvo_tcp_tos(PluvoSocket *so);
int pluvo_tcp_emu(PluvoSocket *so, PluvoBuf *b);

// exec-list.cpp
int pluvo_tcp_ctl(PluvoSocket *so);
const PluvoExecEntry *pluvo_exec_find(const PluvoInstance *pluvo, struct in_addr addr, uint16_t port);
