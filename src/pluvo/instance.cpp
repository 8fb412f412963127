// A stack instance's life, and its link layer: Ethernet framing both ways and the ARP responder
// and requester that learn the guest's MAC address.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/cutils.h"
#include "pluvo/stack.h"

PluvoLink pluvo_instances = {&pluvo_instances, &pluvo_instances};

namespace {
void no_owner_output(void *, const uint8_t *, int) {}
int no_owner_can_output(void *) { return 0; }
const PluvoOwnerHooks no_owner = {no_owner_output, no_owner_can_output};
} // namespace

const PluvoOwnerHooks *pluvo_owner_hooks = &no_owner;
struct in_addr pluvo_loopback_addr;

in_addr pluvo_network_host(const PluvoInstance *p, uint32_t host_part)
{
    in_addr a;
    a.s_addr = p->network_addr.s_addr | (htonl(host_part) & ~p->netmask.s_addr);
    return a;
}

PluvoInstance *pluvo_init(int restricted, struct in_addr network, struct in_addr netmask, struct in_addr host,
                          const char *hostname, const char *tftp_root, const char *bootfile,
                          struct in_addr dhcp_start, struct in_addr dns, void *opaque)
{
    PluvoInstance *p = static_cast<PluvoInstance *>(calloc(1, sizeof(PluvoInstance)));
    if (!p)
        abort();
    static bool loopback_set;
    if (!loopback_set) {
        pluvo_loopback_addr.s_addr = htonl(INADDR_LOOPBACK);
        loopback_set = true;
    }
    p->restricted = restricted;
    pluvo_list_init(&p->out_fast_queue);
    pluvo_list_init(&p->out_batch_queue);
    p->out_next = &p->out_batch_queue;
    pluvo_list_init(&p->reass_queue);
    pluvo_list_init(&p->tcp_sockets);
    pluvo_list_init(&p->udp_sockets);
    pluvo_list_init(&p->buf_free_list);
    pluvo_list_init(&p->buf_used_list);
    p->tcp_iss = 1;
    p->network_addr = network;
    p->netmask = netmask;
    p->host_addr = host;
    p->dhcp_start = dhcp_start;
    p->dns_addr = dns;
    if (hostname)
        snprintf(p->client_hostname, sizeof p->client_hostname, "%s", hostname);
    if (tftp_root)
        p->tftp_root = str_dup(tftp_root);
    if (bootfile)
        p->boot_filename = str_dup(bootfile);
    p->opaque = opaque;
    // Sockets the guest opens before the loop's first pass take their expiry from this clock:
    // left at its start-up 0, the first pass would find them long expired.
    pluvo_now_update();
    pluvo_state_register(p);
    pluvo_list_insert_after(pluvo_instances.prev, &p->list);
    return p;
}

static void free_socket_list(PluvoLink *head)
{
    while (!pluvo_list_empty(head)) {
        PluvoSocket *so = pluvo_sock_of(head->next);
        if (so->fd >= 0)
            close(so->fd);
        so->fd = -1;
        pluvo_tcp_free(so);
        pluvo_ring_release(&so->to_host);
        pluvo_ring_release(&so->to_guest);
        pluvo_sock_free(so);
    }
}

static void free_buffer_list(PluvoLink *head)
{
    while (!pluvo_list_empty(head)) {
        PluvoBuf *b = pluvo_buf_of(head->next);
        pluvo_list_remove(&b->link);
        if (b->flags & BUF_EXTERNAL)
            free(b->external);
        free(b);
    }
}

// Queued entries carry their flow rings: every packet of each ring goes.
static void free_queue(PluvoLink *head)
{
    while (!pluvo_list_empty(head)) {
        PluvoBuf *b = pluvo_buf_of(head->next);
        pluvo_list_remove(&b->link);
        PluvoBuf *p = b->next_pkt;
        while (p && p != b) {
            PluvoBuf *n = p->next_pkt;
            if (p->flags & BUF_EXTERNAL)
                free(p->external);
            free(p);
            p = n;
        }
        if (b->flags & BUF_EXTERNAL)
            free(b->external);
        free(b);
    }
}

void pluvo_reass_free_all(PluvoInstance *pluvo);

void pluvo_cleanup(PluvoInstance *pluvo)
{
    pluvo_list_remove(&pluvo->list);
    pluvo_state_unregister(pluvo);
    // The stack's host sockets go with it: a removed network leaves no listener behind.
    free_socket_list(&pluvo->tcp_sockets);
    free_socket_list(&pluvo->udp_sockets);
    pluvo_reass_free_all(pluvo);
    free_queue(&pluvo->out_fast_queue);
    free_queue(&pluvo->out_batch_queue);
    free_buffer_list(&pluvo->buf_used_list);
    free_buffer_list(&pluvo->buf_free_list);
    pluvo_exec_free_all(pluvo);
    pluvo_tftp_free_all(pluvo);
    free(pluvo->tftp_root);
    free(pluvo->boot_filename);
    free(pluvo);
}

// ---- link layer ----

static void own_mac(uint8_t mac[6], struct in_addr a)
{
    mac[0] = 0x52;
    mac[1] = 0x55;
    memcpy(mac + 2, &a.s_addr, 4);
}

// The fixed 28 bytes of an IPv4-over-Ethernet ARP message after the Ethernet header.
struct ArpBody {
    uint8_t htype[2], ptype[2], hlen, plen, op[2];
    uint8_t sha[6], spa[4], tha[6], tpa[4];
};
static_assert(sizeof(ArpBody) == 28);

static void arp_frame(uint8_t frame[42], const uint8_t dst[6], const uint8_t src[6], int op, const uint8_t sha[6],
                      struct in_addr spa, const uint8_t tha[6], const uint8_t tpa[4])
{
    memcpy(frame, dst, 6);
    memcpy(frame + 6, src, 6);
    frame[12] = PLUVO_ETH_P_ARP >> 8;
    frame[13] = PLUVO_ETH_P_ARP & 0xff;
    ArpBody *a = reinterpret_cast<ArpBody *>(frame + PLUVO_ETH_HLEN);
    a->htype[0] = 0, a->htype[1] = 1;
    a->ptype[0] = 0x08, a->ptype[1] = 0;
    a->hlen = 6, a->plen = 4;
    a->op[0] = 0, a->op[1] = uint8_t(op);
    memcpy(a->sha, sha, 6);
    memcpy(a->spa, &spa.s_addr, 4);
    memcpy(a->tha, tha, 6);
    memcpy(a->tpa, tpa, 4);
}

static void arp_input(PluvoInstance *p, const uint8_t *frame, int length)
{
    // The whole ARP message must be there: shorter frames are dropped unread.
    if (length < PLUVO_ETH_HLEN + int(sizeof(ArpBody)))
        return;
    const ArpBody *a = reinterpret_cast<const ArpBody *>(frame + PLUVO_ETH_HLEN);
    int op = (a->op[0] << 8) | a->op[1];
    struct in_addr target;
    memcpy(&target.s_addr, a->tpa, 4);
    if (op == 1) {
        if (!pluvo_in_network(p, target))
            return;
        if (target.s_addr != p->dns_addr.s_addr && target.s_addr != p->host_addr.s_addr &&
            !pluvo_exec_has_addr(p, target))
            return;
        memcpy(p->client_mac, frame + 6, 6);
        uint8_t reply[42], mac[6];
        own_mac(mac, target);
        arp_frame(reply, frame + 6, mac, 2, mac, target, a->sha, a->spa);
        pluvo_owner_hooks->output(p->opaque, reply, sizeof reply);
    } else if (op == 2) {
        static const uint8_t zero[6] = {};
        struct in_addr sender;
        memcpy(&sender.s_addr, a->spa, 4);
        if (!memcmp(p->client_mac, zero, 6) && sender.s_addr == p->client_ip.s_addr)
            memcpy(p->client_mac, a->sha, 6);
    }
}

void pluvo_input(PluvoInstance *p, const uint8_t *frame, int length)
{
    if (length < PLUVO_ETH_HLEN)
        return;
    int type = (frame[12] << 8) | frame[13];
    if (type == PLUVO_ETH_P_ARP) {
        arp_input(p, frame, length);
        return;
    }
    if (type != PLUVO_ETH_P_IP)
        return;
    PluvoBuf *b = pluvo_buf_get(p);
    if (!b)
        return;
    if (pluvo_buf_room(b) < length + 2)
        pluvo_buf_grow(b, length + 2);
    // Two bytes in, so the IP header after the 14-byte Ethernet header is 4-byte aligned.
    memcpy(pluvo_buf_storage(b) + 2, frame, size_t(length));
    b->data = pluvo_buf_storage(b) + 2 + PLUVO_ETH_HLEN;
    b->len = length - PLUVO_ETH_HLEN;
    pluvo_ip_input(b);
}

// The datagram in b goes out behind an Ethernet header to the guest. Outgoing datagrams start
// past a headroom, so the header is written in front of them in the buffer itself and the frame
// leaves without a copy; a buffer without the room is copied into a frame here.
void pluvo_link_output(PluvoInstance *p, PluvoBuf *b)
{
    const uint8_t *datagram = b->data;
    const int length = b->len;
    if (PLUVO_ETH_HLEN + length > PLUVO_MAX_FRAME || length < int(sizeof(PluvoIpHeader)))
        return;
    uint8_t src[6];
    own_mac(src, p->host_addr);
    static const uint8_t zero[6] = {};
    if (!memcmp(p->client_mac, zero, 6)) {
        // Until the guest's MAC is known, the datagram is replaced by a request for its owner.
        static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const PluvoIpHeader *ip = reinterpret_cast<const PluvoIpHeader *>(datagram);
        uint8_t req[42];
        arp_frame(req, broadcast, src, 1, src, p->host_addr, zero, reinterpret_cast<const uint8_t *>(&ip->dst));
        p->client_ip = ip->dst;
        pluvo_owner_hooks->output(p->opaque, req, sizeof req);
        return;
    }
    uint8_t copy[PLUVO_MAX_FRAME];
    uint8_t *frame = copy;
    if (b->data - pluvo_buf_storage(b) >= PLUVO_ETH_HLEN)
        frame = b->data - PLUVO_ETH_HLEN;
    else
        memcpy(frame + PLUVO_ETH_HLEN, datagram, size_t(length));
    memcpy(frame, p->client_mac, 6);
    memcpy(frame + 6, src, 6);
    frame[12] = PLUVO_ETH_P_IP >> 8;
    frame[13] = PLUVO_ETH_P_IP & 0xff;
    pluvo_owner_hooks->output(p->opaque, frame, PLUVO_ETH_HLEN + length);
}
