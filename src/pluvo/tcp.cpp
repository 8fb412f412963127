// TCP of the user-mode stack: the control block and the entry points the other layers call.
// Segment processing, output and timers are not built yet: the guest's TCP segments are
// dropped, and a connection accepted on a host forward is closed at once.
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "core/osdep.h"
#include "pluvo/stack.h"

const char *const pluvo_tcp_state_names[TCPS_COUNT] = {
    "CLOSED",      "LISTEN",     "SYN_SENT", "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
    "FIN_WAIT_1",  "CLOSING",    "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT",
};

void pluvo_tcp_input(PluvoBuf *b, int, PluvoSocket *)
{
    pluvo_buf_free(b);
}

PluvoTcpcb *pluvo_tcp_newtcpcb(PluvoSocket *so)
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

void pluvo_tcp_free(PluvoSocket *so)
{
    free(so->tcpcb);
    so->tcpcb = nullptr;
}

int pluvo_tcp_output(PluvoTcpcb *)
{
    return 0;
}

void pluvo_tcp_sockclosed(PluvoTcpcb *) {}

void pluvo_tcp_accept(PluvoSocket *listener)
{
    int fd = accept_cloexec(listener->fd, nullptr, nullptr);
    if (fd >= 0)
        close(fd);
}

void pluvo_tcp_fasttimo(PluvoInstance *) {}

void pluvo_tcp_slowtimo(PluvoInstance *pluvo)
{
    pluvo->tcp_iss += 64000;
    pluvo->tcp_now++;
}
