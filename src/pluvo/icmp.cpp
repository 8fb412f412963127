// ICMP of the user-mode stack: echo replies from the stack's own address, echo requests to
// other hosts emulated through a UDP socket to their echo port, and error messages.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "pluvo/stack.h"

// Goes out as the UDP payload of an emulated ping; the guest's own ICMP data is not sent to the
// remote host.
static const char pluvo_ping_text[] =
    "This is a pseudo-PING packet used by Pluvo to emulate ICMP ECHO-REQUEST packets.\n";
// Pins the payload at 81 bytes without the terminating NUL, which sendto leaves out as well.
static_assert(sizeof pluvo_ping_text - 1 == 81);

// These 8 bytes follow the IP header. id and seq are never byte-swapped, so a reply returns them
// exactly as the guest sent them.
struct IcmpHeader {
    uint8_t type;
    uint8_t code;
    uint16_t checksum;
    uint16_t id;
    uint16_t seq;
};

// Which messages may be answered with an error: never an error about an error.
static bool icmp_may_cause_error(int type)
{
    // Type 0 has to pass: pluvo_icmp_input turns a request into an echo reply before
    // icmp_emulate_ping can fail, so a failed ping reaches this test as type 0. Error types such
    // as 3 and 11 are refused.
    return type == 0 || type == 8 || (type >= 13 && type <= 18);
}

int pluvo_icmp_unreach_code(int error)
{
    if (error == EHOSTUNREACH)
        return PLUVO_ICMP_UNREACH_HOST;
    if (error == ENETUNREACH)
        return PLUVO_ICMP_UNREACH_NET;
    // Any other errno, ECONNREFUSED for instance, is reported as an unreachable port.
    return PLUVO_ICMP_UNREACH_PORT;
}

// Sends the guest's echo request on to the real host's echo port; the answer is reflected by
// the socket layer when it comes.
static void icmp_emulate_ping(PluvoBuf *b)
{
    PluvoInstance *p = b->instance;
    PluvoIpHeader *ip = pluvo_ip_header(b);
    PluvoSocket *so = pluvo_sock_create(p);
    if (!so) {
        pluvo_buf_free(b);
        return;
    }
    if (pluvo_udp_attach(so) < 0) {
        pluvo_sock_free(so);
        pluvo_buf_free(b);
        return;
    }
    // From here the socket holds the request, so the later exits detach the socket and do not free
    // b themselves.
    so->saved_buf = b;
    so->peer_addr = ip->dst;
    so->peer_port = htons(7);
    so->guest_addr = ip->src;
    so->guest_port = htons(9);
    so->tos = ip->tos;
    so->kind = PLUVO_SOCK_KIND_ICMP;
    so->state = SOCK_CONNECTED;

    struct sockaddr_in dst;
    // The address really sent to may differ from peer_addr, so the check and the sendto below both
    // use dst.
    pluvo_translate_peer(p, so->peer_addr, so->peer_port, &dst);
    if (pluvo_is_own_socket(&dst, 1)) {
        // The error is built before the detach because it quotes b, which the socket still holds
        // as saved_buf.
        pluvo_icmp_error(b, PLUVO_ICMP_UNREACH, PLUVO_ICMP_UNREACH_PORT, 0, "own socket");
        pluvo_udp_detach(so);
        return;
    }
    if (sendto(so->fd, pluvo_ping_text, sizeof pluvo_ping_text - 1, 0, reinterpret_cast<sockaddr *>(&dst),
               sizeof dst) < 0) {
        pluvo_icmp_error(b, PLUVO_ICMP_UNREACH, PLUVO_ICMP_UNREACH_NET, 0, strerror(errno));
        pluvo_udp_detach(so);
    }
}

// Takes over b. On entry total_len is in host order and already excludes the IP header, as
// pluvo_ip_input leaves it.
void pluvo_icmp_input(PluvoBuf *b, int hlen)
{
    PluvoInstance *p = b->instance;
    PluvoIpHeader *ip = pluvo_ip_header(b);
    int icmplen = ip->total_len;
    // The length is tested first so that a header's worth of message exists. Summing a message
    // together with its stored checksum gives 0 when it is intact.
    if (icmplen < int(sizeof(IcmpHeader)) ||
        pluvo_checksum_bytes(b->data + hlen, icmplen) != 0) {
        pluvo_buf_free(b);
        return;
    }
    IcmpHeader *icp = reinterpret_cast<IcmpHeader *>(b->data + hlen);
    if (icp->type != PLUVO_ICMP_ECHO) {
        pluvo_buf_free(b);
        return;
    }
    // The request becomes the reply in place; its checksum is stale until pluvo_icmp_reflect
    // recomputes it.
    icp->type = PLUVO_ICMP_ECHOREPLY;
    // Restores the full datagram length, which both paths below expect: 64 ICMP bytes behind a
    // 20-byte header give 84.
    ip->total_len = uint16_t(ip->total_len + hlen);
    if (ip->dst.s_addr == p->host_addr.s_addr)
        pluvo_icmp_reflect(b);
    else
        icmp_emulate_ping(b);
}

void pluvo_icmp_reflect(PluvoBuf *b)
{
    PluvoIpHeader *ip = pluvo_ip_header(b);
    // Read before the options go, since stripping them resets the header length to 20.
    int hlen = pluvo_ip_hlen(ip);
    int icmplen = ip->total_len - hlen;
    IcmpHeader *icp = reinterpret_cast<IcmpHeader *>(b->data + hlen);
    icp->checksum = 0;
    icp->checksum = pluvo_checksum_bytes(b->data + hlen, icmplen);
    if (hlen > int(sizeof(PluvoIpHeader))) {
        pluvo_ip_strip_options(b);
        // Stripping shortens b->len only, so total_len must follow: a 24-byte header and 64 ICMP
        // bytes go from 88 to 84.
        ip->total_len = uint16_t(ip->total_len - (hlen - int(sizeof(PluvoIpHeader))));
    }
    ip->ttl = 255;
    struct in_addr t = ip->dst;
    ip->dst = ip->src;
    ip->src = t;
    pluvo_ip_output(nullptr, b);
}

// Builds a new datagram around a copy of the offending one, which stays the caller's to free. When
// no error may be sent it returns silently.
void pluvo_icmp_error(PluvoBuf *offending, int type, int code, int min_size, const char *)
{
    if ((type != PLUVO_ICMP_UNREACH && type != PLUVO_ICMP_TIMXCEED) || !offending)
        return;
    PluvoInstance *p = offending->instance;
    PluvoIpHeader *oip = pluvo_ip_header(offending);
    int ohlen = pluvo_ip_hlen(oip);
    // Only the first fragment of a datagram, offset 0, may cause an error.
    if (oip->frag_off & PLUVO_IP_OFFMASK)
        return;
    if (oip->protocol == IPPROTO_ICMP) {
        // The type byte must be present before it is read.
        if (offending->len < ohlen + 1)
            return;
        if (!icmp_may_cause_error(offending->data[ohlen]))
            return;
    }
    int olen = oip->total_len;
    if (olen > offending->len)
        olen = offending->len;
    // A nonzero min_size limits the quote to the header and 8 bytes, and its actual value does not
    // matter. Otherwise as much as possible is quoted, up to 548 bytes, for a datagram of at most
    // 20 + 8 + 548 = 576.
    int quoted = min_size ? ohlen + 8 : olen;
    if (quoted > 548)
        quoted = 548;
    // Header plus 8 can exceed a short datagram: with 24 bytes in the buffer, 28 is cut to 24.
    if (quoted > offending->len)
        quoted = offending->len;

    PluvoBuf *m = pluvo_buf_get(p);
    if (!m)
        return;
    int total = int(sizeof(PluvoIpHeader)) + int(sizeof(IcmpHeader)) + quoted;
    if (pluvo_buf_room(m) < PLUVO_BUF_HEADROOM + total)
        pluvo_buf_grow(m, PLUVO_BUF_HEADROOM + total);
    // The headroom lets pluvo_link_output write the Ethernet header in front without copying.
    m->data = pluvo_buf_storage(m) + PLUVO_BUF_HEADROOM;
    m->len = total;
    PluvoIpHeader *ip = pluvo_ip_header(m);
    IcmpHeader *icp = reinterpret_cast<IcmpHeader *>(m->data + sizeof(PluvoIpHeader));
    uint8_t *quote = m->data + sizeof(PluvoIpHeader) + sizeof(IcmpHeader);
    memcpy(quote, offending->data, size_t(quoted));
    // The quoted header goes back to what was on the wire.
    PluvoIpHeader *qip = reinterpret_cast<PluvoIpHeader *>(quote);
    if (quoted >= int(sizeof(PluvoIpHeader))) {
        qip->total_len = htons(qip->total_len);
        qip->id = htons(qip->id);
        qip->frag_off = htons(qip->frag_off);
    }
    icp->type = uint8_t(type);
    icp->code = uint8_t(code);
    icp->checksum = 0;
    icp->id = 0;
    icp->seq = 0;
    // Computed last because it covers the ICMP header and the whole quote, including the fields
    // just swapped back.
    icp->checksum = pluvo_checksum_bytes(reinterpret_cast<uint8_t *>(icp), int(sizeof(IcmpHeader)) + quoted);

    // Version, id and header checksum stay zero here; pluvo_ip_output fills them in.
    memset(ip, 0, sizeof *ip);
    ip->total_len = uint16_t(total);
    ip->tos = uint8_t((oip->tos & 0x1e) | 0xc0);
    ip->ttl = 255;
    ip->protocol = IPPROTO_ICMP;
    ip->dst = oip->src;
    ip->src = p->host_addr;
    pluvo_ip_output(nullptr, m);
}
