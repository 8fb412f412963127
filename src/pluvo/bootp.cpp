// The stack's BOOTP/DHCP server: 16 leases handed out by MAC address and never expired, and the
// OFFER, ACK and NAK replies that configure the guest for the virtual network.
#include <arpa/inet.h>
#include <cstring>

#include "pluvo/stack.h"

// The message after the IP and UDP headers, by byte offset.
enum : int {
    BOOTP_OP = 0,
    BOOTP_HTYPE = 1,
    BOOTP_HLEN = 2,
    BOOTP_XID = 4,
    BOOTP_CIADDR = 12,
    BOOTP_YIADDR = 16,
    BOOTP_SIADDR = 20,
    BOOTP_CHADDR = 28,
    BOOTP_FILE = 108,
    BOOTP_VEND = 236,
    // Counts the 4 cookie bytes, so 308 are left for options.
    BOOTP_VEND_LEN = 312,
    BOOTP_SIZE = BOOTP_VEND + BOOTP_VEND_LEN,   // 548
};
static_assert(BOOTP_SIZE == 548);

// PAD and END are single bytes; the other options carry a length byte and then that many bytes of
// value.
enum : uint8_t {
    DHCP_OPT_PAD = 0,
    DHCP_OPT_NETMASK = 1,
    DHCP_OPT_ROUTER = 3,
    DHCP_OPT_DNS = 6,
    DHCP_OPT_HOSTNAME = 12,
    DHCP_OPT_REQUESTED = 50,
    DHCP_OPT_LEASE_TIME = 51,
    DHCP_OPT_TYPE = 53,
    DHCP_OPT_SERVER_ID = 54,
    DHCP_OPT_MESSAGE = 56,
    DHCP_OPT_END = 255,
};
enum : int { DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5, DHCPNAK = 6 };

// Options are read only from a vendor area that starts with these bytes, and replies start theirs
// the same way.
static const uint8_t bootp_cookie[4] = {99, 130, 83, 99};
// In seconds, 24 hours. It is only told to the client; no lease is taken back when it has passed.
constexpr uint32_t DHCP_LEASE_TIME = 86400;
constexpr int BOOTP_SERVER = 67;
constexpr int BOOTP_CLIENT = 68;
static const char dhcp_nak_text[] = "requested address not available";

// The address of lease i, counted on from the start with carry.
static struct in_addr lease_addr(const PluvoInstance *p, int i)
{
    struct in_addr a;
    a.s_addr = htonl(ntohl(p->dhcp_start.s_addr) + uint32_t(i));
    return a;
}

// A lease whose address is the stack's own, the name server's, the network's or its broadcast,
// or lies outside the network, is never handed out.
static bool lease_usable(const PluvoInstance *p, int i)
{
    struct in_addr a = lease_addr(p, i);
    uint32_t host_part = a.s_addr & ~p->netmask.s_addr;
    return pluvo_in_network(p, a) && a.s_addr != p->host_addr.s_addr && a.s_addr != p->dns_addr.s_addr &&
           host_part != 0 && host_part != ~p->netmask.s_addr;
}

static bool lease_free_or_own(const PluvoLease &l, const uint8_t *mac)
{
    return !l.allocated || !memcmp(l.mac, mac, 6);
}

// The lease of a requested address, when that one may go to this MAC; -1 otherwise.
static int lease_requested(PluvoInstance *p, struct in_addr want, const uint8_t *mac)
{
    uint32_t index = ntohl(want.s_addr) - ntohl(p->dhcp_start.s_addr);
    if (index >= uint32_t(PLUVO_LEASES) || !lease_usable(p, int(index)) ||
        !lease_free_or_own(p->leases[index], mac))
        return -1;
    // Only marks the lease as taken; pluvo_bootp_input records the MAC afterwards. The same holds
    // for the other two lookups.
    p->leases[index].allocated = 1;
    return int(index);
}

// A lease already held by this MAC counts as free, so a repeated DISCOVER gets the same one again
// unless a free lease comes before it.
static int lease_first_free(PluvoInstance *p, const uint8_t *mac)
{
    for (int i = 0; i < PLUVO_LEASES; i++)
        if (lease_usable(p, i) && lease_free_or_own(p->leases[i], mac)) {
            p->leases[i].allocated = 1;
            return i;
        }
    return -1;
}

static int lease_of_mac(PluvoInstance *p, const uint8_t *mac)
{
    for (int i = 0; i < PLUVO_LEASES; i++)
        if (lease_usable(p, i) && !memcmp(p->leases[i].mac, mac, 6)) {
            p->leases[i].allocated = 1;
            return i;
        }
    return -1;
}

// Reads the message type and requested address from the vendor area; an option that would run
// past the area ends the scan.
static void bootp_scan_options(const uint8_t *msg, int *type, struct in_addr *requested)
{
    *type = 0;
    requested->s_addr = 0;
    if (memcmp(msg + BOOTP_VEND, bootp_cookie, 4))
        return;
    const uint8_t *p = msg + BOOTP_VEND + 4, *end = msg + BOOTP_SIZE;
    while (p < end) {
        uint8_t code = *p++;
        if (code == DHCP_OPT_PAD)
            continue;
        // The second test catches a code in the last byte, which has no length byte after it.
        if (code == DHCP_OPT_END || p >= end)
            break;
        int len = *p++;
        if (len > end - p)
            break;
        if (code == DHCP_OPT_TYPE && len >= 1)
            *type = p[0];
        else if (code == DHCP_OPT_REQUESTED && len >= 4)
            memcpy(&requested->s_addr, p, 4);
        p += len;
    }
}

// Returns the next write position and does not check for space. The longest reply, with a
// 32-character host name, uses 72 of the 312 bytes, cookie and END included.
static uint8_t *put_option(uint8_t *q, uint8_t code, const void *value, int len)
{
    *q++ = code;
    *q++ = uint8_t(len);
    memcpy(q, value, size_t(len));
    return q + len;
}

void pluvo_bootp_input(PluvoBuf *b)
{
    PluvoInstance *p = b->instance;
    // Clients send 300-byte messages: what arrived is read into a zero-filled full-size copy.
    uint8_t msg[BOOTP_SIZE] = {};
    // The 8 is the UDP header, which follows an IP header of variable length.
    int hdrs = pluvo_ip_hlen(pluvo_ip_header(b)) + 8;
    int arrived = b->len - hdrs;
    if (arrived <= 0)
        return;
    memcpy(msg, b->data + hdrs, size_t(arrived < BOOTP_SIZE ? arrived : BOOTP_SIZE));
    if (msg[BOOTP_OP] != 1)
        return;

    int type;
    struct in_addr requested;
    bootp_scan_options(msg, &type, &requested);
    // Has to precede the plain BOOTP case below: such a client has no message type, so its CIADDR
    // is not taken as a request and its lease is found by MAC.
    if (type == DHCPREQUEST && !requested.s_addr)
        memcpy(&requested.s_addr, msg + BOOTP_CIADDR, 4);   // a renewing client names only that
    if (!type)
        type = DHCPREQUEST;   // plain BOOTP
    // Other types, a release among them, are dropped without a reply and leave the leases as they
    // are.
    if (type != DHCPDISCOVER && type != DHCPREQUEST)
        return;
    const uint8_t *mac = msg + BOOTP_CHADDR;
    memcpy(p->client_mac, mac, 6);

    // Obtained before a lease is chosen, so a lack of buffers costs no lease; the early returns
    // below must free it.
    PluvoBuf *r = pluvo_buf_get(p);
    if (!r)
        return;
    r->data = pluvo_buf_storage(r) + PLUVO_BUF_HEADROOM;
    // Clears 20 bytes for the IP header, 8 for UDP and the message, then steps past the headers.
    // Fields not set below, such as YIADDR in a NAK, therefore go out as zero.
    memset(r->data, 0, 28 + BOOTP_SIZE);
    r->data += 28;
    r->len = BOOTP_SIZE;
    uint8_t *reply = r->data;

    int lease = -1;
    int reply_type;
    if (type == DHCPDISCOVER) {
        if (requested.s_addr)
            lease = lease_requested(p, requested, mac);
        // A DISCOVER whose wish cannot be met is offered another address, whereas a REQUEST in the
        // same position gets a NAK.
        if (lease < 0)
            lease = lease_first_free(p, mac);
        if (lease < 0) {
            pluvo_buf_free(r);
            return;
        }
        reply_type = DHCPOFFER;
    } else {
        reply_type = DHCPACK;
        if (requested.s_addr) {
            lease = lease_requested(p, requested, mac);
            if (lease < 0)
                reply_type = DHCPNAK;
        } else {
            lease = lease_of_mac(p, mac);
            if (lease < 0)
                lease = lease_first_free(p, mac);
            if (lease < 0) {
                pluvo_buf_free(r);
                return;
            }
        }
    }
    // Ties the lease to the client from the OFFER on, so other MACs cannot be given it; -1 occurs
    // here only for a NAK.
    if (lease >= 0)
        memcpy(p->leases[lease].mac, mac, 6);

    reply[BOOTP_OP] = 2;
    reply[BOOTP_HTYPE] = 1;
    reply[BOOTP_HLEN] = 6;
    memcpy(reply + BOOTP_XID, msg + BOOTP_XID, 4);
    memcpy(reply + BOOTP_CHADDR, mac, 6);
    if (lease >= 0) {
        struct in_addr a = lease_addr(p, lease);
        memcpy(reply + BOOTP_YIADDR, &a.s_addr, 4);
    }
    memcpy(reply + BOOTP_SIADDR, &p->host_addr.s_addr, 4);
    uint8_t *q = reply + BOOTP_VEND;
    memcpy(q, bootp_cookie, 4);
    q += 4;
    uint8_t t = uint8_t(reply_type);
    q = put_option(q, DHCP_OPT_TYPE, &t, 1);
    if (reply_type == DHCPNAK) {
        q = put_option(q, DHCP_OPT_MESSAGE, dhcp_nak_text, int(sizeof dhcp_nak_text - 1));
    } else {
        if (p->boot_filename) {
            // The field has 128 bytes (236 - 108): up to 127 characters and a terminator.
            strncpy(reinterpret_cast<char *>(reply + BOOTP_FILE), p->boot_filename, 127);
            reply[BOOTP_FILE + 127] = 0;
        }
        q = put_option(q, DHCP_OPT_SERVER_ID, &p->host_addr.s_addr, 4);
        q = put_option(q, DHCP_OPT_NETMASK, &p->netmask.s_addr, 4);
        // A restricted guest is told of no router and no name server.
        if (!p->restricted) {
            q = put_option(q, DHCP_OPT_ROUTER, &p->host_addr.s_addr, 4);
            q = put_option(q, DHCP_OPT_DNS, &p->dns_addr.s_addr, 4);
        }
        uint32_t lease_time = htonl(DHCP_LEASE_TIME);
        q = put_option(q, DHCP_OPT_LEASE_TIME, &lease_time, 4);
        size_t name_len = strnlen(p->client_hostname, 32);
        if (name_len)
            q = put_option(q, DHCP_OPT_HOSTNAME, p->client_hostname, int(name_len));
    }
    *q = DHCP_OPT_END;

    struct sockaddr_in src, dst;
    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr = p->host_addr;
    src.sin_port = htons(BOOTP_SERVER);
    // Broadcast, because the guest may not have an address yet.
    dst.sin_addr.s_addr = INADDR_BROADCAST;
    dst.sin_port = htons(BOOTP_CLIENT);
    pluvo_udp_output2(nullptr, r, &src, &dst, 0x10);
}
