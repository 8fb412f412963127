// The exec list: guest-visible address:port pairs behind which the stack runs a host command
// or connects a character device, and the device side of such a connection.
#include <arpa/inet.h>
#include <cstdlib>

#include "core/cutils.h"
#include "pluvo/stack.h"

int pluvo_add_exec(PluvoInstance *pluvo, int kind, const void *target, struct in_addr *addr, int port)
{
    if (!addr->s_addr)
        *addr = pluvo_network_host(pluvo, 0x00000204);
    if (!pluvo_in_network(pluvo, *addr) || addr->s_addr == pluvo->host_addr.s_addr ||
        addr->s_addr == pluvo->dns_addr.s_addr)
        return -1;
    uint16_t nport = htons(uint16_t(port));
    for (PluvoExecEntry *e = pluvo->exec_list; e; e = e->next)
        if (e->port == nport && e->addr.s_addr == addr->s_addr)
            return -1;
    PluvoExecEntry *e = static_cast<PluvoExecEntry *>(calloc(1, sizeof(PluvoExecEntry)));
    if (!e)
        abort();
    e->kind = kind;
    e->addr = *addr;
    e->port = nport;
    e->target = kind == PLUVO_EXEC_CHARDEV ? const_cast<void *>(target)
                                           : str_dup(static_cast<const char *>(target));
    e->next = pluvo->exec_list;
    pluvo->exec_list = e;
    return 0;
}

bool pluvo_exec_has_addr(const PluvoInstance *pluvo, struct in_addr addr)
{
    for (PluvoExecEntry *e = pluvo->exec_list; e; e = e->next)
        if (e->addr.s_addr == addr.s_addr)
            return true;
    return false;
}

void pluvo_exec_free_all(PluvoInstance *pluvo)
{
    while (PluvoExecEntry *e = pluvo->exec_list) {
        pluvo->exec_list = e->next;
        if (e->kind != PLUVO_EXEC_CHARDEV)
            free(e->target);
        free(e);
    }
}

static PluvoSocket *service_socket(PluvoInstance *pluvo, struct in_addr addr, int port)
{
    for (PluvoLink *l = pluvo->tcp_sockets.next; l != &pluvo->tcp_sockets; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        if (so->peer_addr.s_addr == addr.s_addr && so->peer_port == htons(uint16_t(port)))
            return so;
    }
    return nullptr;
}

size_t pluvo_socket_can_recv(PluvoInstance *pluvo, struct in_addr addr, int port)
{
    PluvoSocket *so = service_socket(pluvo, addr, port);
    if (!so || (so->state & SOCK_NO_FD) || !pluvo_sock_can_recv_host(so) ||
        so->to_guest.count >= so->to_guest.capacity / 2)
        return 0;
    PluvoSegment seg[2];
    int count;
    return size_t(pluvo_sock_prepare_read(so, seg, &count));
}

void pluvo_socket_recv(PluvoInstance *pluvo, struct in_addr addr, int port, const uint8_t *buf, int size)
{
    PluvoSocket *so = service_socket(pluvo, addr, port);
    if (!so)
        return;
    if (soreadbuf(so, buf, size) > 0 && so->tcpcb)
        pluvo_tcp_output(so->tcpcb);
}
