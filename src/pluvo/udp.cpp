// UDP of the user-mode stack: datagrams from the guest checked, handed to the DHCP and TFTP
// servers or relayed through one host socket per guest endpoint, and answers built towards it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "pluvo/stack.h"

struct UdpHeader {
    uint16_t src_port;
    uint16_t dst_port;
    uint16_t len;
    uint16_t checksum;
};
static_assert(sizeof(UdpHeader) == 8);

constexpr int UDP_HEADERS = int(sizeof(PluvoIpHeader) + sizeof(UdpHeader));
constexpr uint16_t UDP_PORT_DNS = 53;
constexpr uint16_t UDP_PORT_BOOTP = 67;
constexpr uint16_t UDP_PORT_TFTP = 69;

// Peer ports whose flows get their own type of service towards the guest.
struct UdpTosRow {
    uint16_t port;
    uint8_t tos;
    uint8_t emulation;
};
static constexpr UdpTosRow udp_tos_table[] = {
    {UDP_PORT_DNS, 0x10, 0},
};

static const UdpTosRow *udp_tos_row(uint16_t port)
{
    for (const UdpTosRow &r : udp_tos_table)
        if (r.port == port)
            return &r;
    return nullptr;
}

// Overlays the IP header with the pseudo header the checksum covers (zeroes, protocol, UDP
// length, addresses stay where they are).
static void udp_pseudo_header(uint8_t *ip, uint16_t udp_len)
{
    memset(ip, 0, 9);
    ip[9] = IPPROTO_UDP;
    ip[10] = uint8_t(udp_len >> 8);
    ip[11] = uint8_t(udp_len);
}

static PluvoSocket *udp_find_flow(PluvoInstance *p, struct in_addr addr, uint16_t port)
{
    PluvoSocket *so = p->udp_last_socket;
    if (so && so->guest_addr.s_addr == addr.s_addr && so->guest_port == port)
        return so;
    for (PluvoLink *l = p->udp_sockets.next; l != &p->udp_sockets; l = l->next) {
        so = pluvo_sock_of(l);
        if (so->guest_addr.s_addr == addr.s_addr && so->guest_port == port) {
            p->udp_last_socket = so;
            return so;
        }
    }
    return nullptr;
}

void pluvo_udp_input(PluvoBuf *b, int hlen)
{
    PluvoInstance *p = b->instance;
    if (hlen > int(sizeof(PluvoIpHeader))) {
        pluvo_ip_strip_options(b);
        hlen = int(sizeof(PluvoIpHeader));
    }
    PluvoIpHeader *ip = pluvo_ip_header(b);
    int payload = ip->total_len;
    if (payload < int(sizeof(UdpHeader)) || b->len < hlen + payload) {
        pluvo_buf_free(b);
        return;
    }
    UdpHeader *uh = reinterpret_cast<UdpHeader *>(b->data + hlen);
    int ulen = ntohs(uh->len);
    if (ulen != payload) {
        // A datagram claiming more than arrived is cut; trailing bytes beyond its length go.
        if (ulen > payload || ulen < int(sizeof(UdpHeader))) {
            pluvo_buf_free(b);
            return;
        }
        pluvo_buf_trim(b, -(payload - ulen));
        ip->total_len = uint16_t(ulen);
    }
    PluvoIpHeader saved = *ip;
    saved.total_len = uint16_t(ulen + hlen);   // the whole datagram again, as ICMP errors quote it
    if (uh->checksum) {
        udp_pseudo_header(b->data, uint16_t(ulen));
        if (pluvo_checksum(b, hlen + ulen) != 0) {
            pluvo_buf_free(b);
            return;
        }
    }
    *ip = saved;

    uint16_t dport = ntohs(uh->dst_port);
    if (dport == UDP_PORT_BOOTP) {
        pluvo_bootp_input(b);
        pluvo_buf_free(b);
        return;
    }
    if (p->restricted) {
        pluvo_buf_free(b);
        return;
    }
    if (dport == UDP_PORT_TFTP) {
        pluvo_tftp_input(b);
        pluvo_buf_free(b);
        return;
    }

    PluvoSocket *so = udp_find_flow(p, ip->src, uh->src_port);
    if (!so) {
        so = pluvo_sock_create(p);
        if (!so) {
            pluvo_buf_free(b);
            return;
        }
        if (pluvo_udp_attach(so) < 0) {
            pluvo_sock_free(so);
            pluvo_buf_free(b);
            return;
        }
        so->guest_addr = ip->src;
        so->guest_port = uh->src_port;
        const UdpTosRow *row = udp_tos_row(dport);
        so->tos = row ? row->tos : ip->tos;
        so->emulation = row ? row->emulation : 0;
    }
    so->peer_addr = ip->dst;
    so->peer_port = uh->dst_port;

    b->data += UDP_HEADERS;
    b->len -= UDP_HEADERS;
    int sent = pluvo_udp_sendto(so, b);
    int err = errno;
    b->data -= UDP_HEADERS;
    b->len += UDP_HEADERS;
    *pluvo_ip_header(b) = saved;
    if (sent < 0) {
        // A socket of this process is refused as a closed port; any other failure says the
        // network cannot be reached.
        int code = err == ECONNREFUSED ? PLUVO_ICMP_UNREACH_PORT : PLUVO_ICMP_UNREACH_NET;
        pluvo_icmp_error(b, PLUVO_ICMP_UNREACH, code, 0, strerror(err));
    }
    // The datagram stays with the flow, for the ICMP errors its later answers may cause.
    pluvo_buf_free(so->saved_buf);
    so->saved_buf = b;
}

void pluvo_udp_output(PluvoSocket *so, PluvoBuf *b, const struct sockaddr_in *sender)
{
    PluvoInstance *p = so->instance;
    struct sockaddr_in src = *sender;
    if (pluvo_in_network(p, so->peer_addr)) {
        if ((so->peer_addr.s_addr & ~p->netmask.s_addr) == ~p->netmask.s_addr)
            src.sin_addr = p->host_addr;
        else if (sender->sin_addr.s_addr == htonl(INADDR_LOOPBACK) || so->peer_addr.s_addr != p->host_addr.s_addr)
            src.sin_addr = so->peer_addr;
    }
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_addr = so->guest_addr;
    dst.sin_port = so->guest_port;
    pluvo_udp_output2(so, b, &src, &dst, so->tos);
}

int pluvo_udp_output2(PluvoSocket *so, PluvoBuf *b, const struct sockaddr_in *src, const struct sockaddr_in *dst,
                      int tos)
{
    b->data -= UDP_HEADERS;
    b->len += UDP_HEADERS;
    uint16_t udp_len = uint16_t(b->len - int(sizeof(PluvoIpHeader)));
    PluvoIpHeader *ip = pluvo_ip_header(b);
    memset(ip, 0, sizeof *ip);
    udp_pseudo_header(b->data, udp_len);
    ip->src = src->sin_addr;
    ip->dst = dst->sin_addr;
    UdpHeader *uh = reinterpret_cast<UdpHeader *>(b->data + sizeof(PluvoIpHeader));
    uh->src_port = src->sin_port;
    uh->dst_port = dst->sin_port;
    uh->len = htons(udp_len);
    uh->checksum = 0;
    uh->checksum = pluvo_checksum(b, b->len);
    // 0 would say "no checksum": the same sum in its other form is sent.
    if (!uh->checksum)
        uh->checksum = 0xffff;
    ip->protocol = IPPROTO_UDP;
    ip->total_len = uint16_t(b->len);
    ip->ttl = PLUVO_IP_DEFAULT_TTL;
    ip->tos = uint8_t(tos);
    return pluvo_ip_output(so, b);
}
