// IPv4 of the user-mode stack: checks on what the guest sends, restricted mode, fragment
// reassembly with its timer, and output cut into fragments of 1480 payload bytes.
#include <arpa/inet.h>
#include <cstring>
#include <new>

#include "core/checksum.h"
#include "net/net.h"
#include "pluvo/stack.h"

// The result is in network order and can be stored in a header as it is. Run over data that
// includes a correct checksum, it returns 0, which is how the input paths verify.
uint16_t pluvo_checksum_bytes(const uint8_t *p, int n)
{
    return htons(net_checksum_finish(net_checksum_add(n, p)));
}

uint16_t pluvo_checksum(PluvoBuf *b, int n)
{
    return pluvo_checksum_bytes(b->data, n < b->len ? n : b->len);
}

// ---- reassembly ----

// One received fragment: its buffer holds just the payload (the header stays in front of it).
struct PluvoFrag {
    // The list runs in ascending offset without overlaps; reass_add trims or drops pieces to keep
    // it so.
    PluvoFrag *next;
    PluvoBuf *buf;
    int off;    // payload byte offset in the datagram
    // Lets the finished datagram step back from the payload to the header of its first fragment.
    int hlen;   // header bytes in front of data
    // The fragment's MF bit; a datagram can only be complete when its last piece has this clear.
    bool more;
};

struct PluvoReass {
    // Must stay the first member, because queue links are cast straight to PluvoReass.
    PluvoLink link;   // reass_queue
    // Counts calls of pluvo_ip_timer, not hops.
    uint8_t ttl;
    uint8_t protocol;
    uint16_t id;
    struct in_addr src, dst;
    PluvoFrag *frags;   // ordered by offset
    // Payload bytes held in frags. The instance's reass_bytes is the sum over all entries, so both
    // change together.
    int bytes;
};

// The caller must have unlinked f already. The lengths are subtracted first because freeing the
// buffer ends access to them.
static void reass_drop_frag(PluvoInstance *p, PluvoReass *r, PluvoFrag *f)
{
    r->bytes -= f->buf->len;
    p->reass_bytes -= f->buf->len;
    pluvo_buf_free(f->buf);
    delete f;
}

static void reass_free(PluvoInstance *p, PluvoReass *r)
{
    while (PluvoFrag *f = r->frags) {
        r->frags = f->next;
        reass_drop_frag(p, r, f);
    }
    pluvo_list_remove(&r->link);
    p->reass_count--;
    delete r;
}

void pluvo_reass_free_all(PluvoInstance *p)
{
    // Each reass_free unlinks its entry, so the head is read afresh every time.
    while (!pluvo_list_empty(&p->reass_queue))
        reass_free(p, reinterpret_cast<PluvoReass *>(p->reass_queue.next));
}

static PluvoReass *reass_lookup(PluvoInstance *p, const PluvoIpHeader *ip)
{
    for (PluvoLink *l = p->reass_queue.next; l != &p->reass_queue; l = l->next) {
        PluvoReass *r = reinterpret_cast<PluvoReass *>(l);
        // These four fields together identify a datagram, so equal ids from different protocols or
        // hosts are not mixed. The id is compared in host order on both sides.
        if (r->id == ip->id && r->src.s_addr == ip->src.s_addr && r->dst.s_addr == ip->dst.s_addr &&
            r->protocol == ip->protocol)
            return r;
    }
    return nullptr;
}

// Adds one fragment (its header's total length already the payload length). Returns the whole
// datagram when this fragment completed it, else null (the fragment is kept or dropped).
static PluvoBuf *reass_add(PluvoInstance *p, PluvoReass *r, PluvoBuf *b)
{
    PluvoIpHeader *ip = pluvo_ip_header(b);
    int hlen = pluvo_ip_hlen(ip);
    // The field counts units of 8 bytes: 185 means byte 1480.
    int off = (ip->frag_off & PLUVO_IP_OFFMASK) << 3;
    int len = ip->total_len;
    bool more = ip->frag_off & PLUVO_IP_MF;
    // A datagram that would end beyond 65535 bytes is no datagram at all: all of it goes.
    if (off + len + hlen > PLUVO_IP_MAX_DATAGRAM) {
        // A piece at offset 65528 with 8 bytes and a 20-byte header would end at 65556, for
        // example.
        pluvo_buf_free(b);
        if (r)
            reass_free(p, r);
        return nullptr;
    }
    // Over the byte budget only this fragment is lost; what its datagram has collected so far
    // stays and may still complete or time out.
    if (p->reass_bytes + len > PLUVO_REASS_MAX_BYTES) {
        pluvo_buf_free(b);
        return nullptr;
    }
    if (!r) {
        // The entry limit applies to new datagrams only, so those already started can still finish
        // at the limit.
        if (p->reass_count >= PLUVO_REASS_MAX_ENTRIES) {
            pluvo_buf_free(b);
            return nullptr;
        }
        r = new (std::nothrow) PluvoReass{};
        if (!r) {
            pluvo_buf_free(b);
            return nullptr;
        }
        r->ttl = PLUVO_REASS_TTL;
        r->protocol = ip->protocol;
        r->id = ip->id;
        r->src = ip->src;
        r->dst = ip->dst;
        pluvo_list_insert_after(&p->reass_queue, &r->link);
        p->reass_count++;
    }
    // The header stays in the buffer in front of data, where the finished datagram picks it up
    // again.
    b->data += hlen;
    b->len = len;

    PluvoFrag **pos = &r->frags;
    PluvoFrag *prev = nullptr;
    // Finds the insertion point behind every piece starting at or before this one, so prev is the
    // only earlier piece that can overlap it.
    while (*pos && (*pos)->off <= off) {
        prev = *pos;
        pos = &(*pos)->next;
    }
    if (prev) {
        int overlap = prev->off + prev->buf->len - off;
        if (overlap > 0) {
            // Nothing new in it, as with an exact duplicate.
            if (overlap >= len) {
                pluvo_buf_free(b);
                return nullptr;
            }
            // Earlier data wins at the front: with bytes 0 to 1479 held, a piece at 1472 of 100
            // bytes loses 8 and becomes 92 bytes at 1480.
            pluvo_buf_trim(b, overlap);
            off += overlap;
            len -= overlap;
        }
    }
    // Towards later pieces the new one wins. A new piece covering 1480 to 2959 cuts 960 bytes off
    // the front of one at 2000 with 1480 bytes, leaving 520 at 2960; a piece covered completely is
    // dropped.
    while (PluvoFrag *q = *pos) {
        int overlap = off + len - q->off;
        if (overlap <= 0)
            break;
        if (overlap < q->buf->len) {
            pluvo_buf_trim(q->buf, overlap);
            q->off += overlap;
            r->bytes -= overlap;
            p->reass_bytes -= overlap;
            break;
        }
        *pos = q->next;
        // Already unlinked at this point, so pos now leads to the next candidate.
        reass_drop_frag(p, r, q);
    }
    PluvoFrag *f = new (std::nothrow) PluvoFrag{*pos, b, off, hlen, more};
    if (!f) {
        pluvo_buf_free(b);
        return nullptr;
    }
    *pos = f;
    r->bytes += len;
    p->reass_bytes += len;

    // Complete means that the first piece starts at 0, each next one starts where the previous
    // ended, and the last has no MF. Any gap ends the call with the fragment kept.
    int expect = 0;
    PluvoFrag *last = nullptr;
    for (PluvoFrag *q = r->frags; q; q = q->next) {
        if (q->off != expect)
            return nullptr;
        expect += q->buf->len;
        last = q;
    }
    if (!last || last->more)
        return nullptr;

    // The first piece's buffer becomes the whole datagram. The counters are lowered by hand here
    // because the payload leaves the queue without going through reass_drop_frag.
    PluvoFrag *first = r->frags;
    PluvoBuf *whole = first->buf;
    int first_hlen = first->hlen;
    r->frags = first->next;
    r->bytes -= whole->len;
    p->reass_bytes -= whole->len;
    delete first;
    while (PluvoFrag *q = r->frags) {
        r->frags = q->next;
        r->bytes -= q->buf->len;
        p->reass_bytes -= q->buf->len;
        pluvo_buf_cat(whole, q->buf);
        delete q;
    }
    // This relies on the first payload never having been trimmed in front: a front trim raises the
    // offset above 0, and this piece has offset 0.
    whole->data -= first_hlen;
    whole->len += first_hlen;
    PluvoIpHeader *wip = pluvo_ip_header(whole);
    // Payload length without the header, the same form pluvo_ip_input gives to unfragmented
    // datagrams.
    wip->total_len = uint16_t(expect);
    wip->src = r->src;
    wip->dst = r->dst;
    wip->frag_off &= uint16_t(~(PLUVO_IP_MF | PLUVO_IP_OFFMASK));
    // The list is empty by now, so this releases only the entry; src and dst had to be read before
    // it.
    reass_free(p, r);
    return whole;
}

void pluvo_ip_timer(PluvoInstance *p)
{
    PluvoLink *l = p->reass_queue.next;
    while (l != &p->reass_queue) {
        PluvoReass *r = reinterpret_cast<PluvoReass *>(l);
        // Step on before the entry may be freed.
        l = l->next;
        if (--r->ttl == 0)
            reass_free(p, r);
    }
}

// ---- input ----

void pluvo_ip_input(PluvoBuf *b)
{
    // Consumes b on every path. Lengths are checked before the fields that depend on them are
    // read, and multi-byte fields turn to host order on the way.
    PluvoInstance *p = b->instance;
    if (b->len < int(sizeof(PluvoIpHeader))) {
        pluvo_buf_free(b);
        return;
    }
    PluvoIpHeader *ip = pluvo_ip_header(b);
    int hlen = pluvo_ip_hlen(ip);
    // The header length must be known to fit the buffer before the checksum runs over it, and the
    // checksum needs the bytes still in wire order.
    if ((ip->ver_ihl >> 4) != 4 || hlen < 20 || hlen > b->len || pluvo_checksum(b, hlen) != 0) {
        pluvo_buf_free(b);
        return;
    }
    ip->total_len = ntohs(ip->total_len);
    // The total must cover at least the header and must not promise more than arrived; extra bytes
    // are allowed and cut later.
    if (ip->total_len < hlen || b->len < ip->total_len) {
        pluvo_buf_free(b);
        return;
    }
    ip->id = ntohs(ip->id);
    ip->frag_off = ntohs(ip->frag_off);

    if (p->restricted && !pluvo_in_network(p, ip->dst)) {
        // Only the limited broadcast (DHCP) and the network's own services may be reached.
        bool keep;
        // INADDR_BROADCAST is all ones and thus the same in either byte order. The next test drops
        // other addresses whose host bits are all ones, and whatever remains needs a matching exec
        // entry.
        if (ip->dst.s_addr == INADDR_BROADCAST)
            keep = ip->protocol == IPPROTO_UDP;
        else if ((ip->dst.s_addr & ~p->netmask.s_addr) == ~p->netmask.s_addr)
            keep = false;
        else
            keep = pluvo_exec_has_addr(p, ip->dst);
        if (!keep) {
            pluvo_buf_free(b);
            return;
        }
    }

    // Short Ethernet frames are padded: a 40-byte datagram can arrive with 46 bytes. A negative
    // count trims from the end.
    if (b->len > ip->total_len)
        pluvo_buf_trim(b, -(b->len - ip->total_len));

    // Must come before total_len loses the header, since the error quotes the full datagram.
    // pluvo_icmp_error does not free b, so that is done here.
    if (ip->ttl <= 1) {
        pluvo_icmp_error(b, PLUVO_ICMP_TIMXCEED, 0, 0, "ttl");
        pluvo_buf_free(b);
        return;
    }

    if ((ip->frag_off & PLUVO_IP_MF) || (ip->frag_off & PLUVO_IP_OFFMASK)) {
        PluvoReass *r = reass_lookup(p, ip);
        ip->total_len = uint16_t(ip->total_len - hlen);
        // b is given up here whatever happens; a non-null result is the completed datagram,
        // possibly in another buffer, so ip and hlen are read again.
        b = reass_add(p, r, b);
        if (!b)
            return;
        ip = pluvo_ip_header(b);
        hlen = pluvo_ip_hlen(ip);
    } else {
        // A whole datagram with the same identity makes the collected pieces obsolete.
        if (PluvoReass *r = reass_lookup(p, ip))
            reass_free(p, r);
        ip->total_len = uint16_t(ip->total_len - hlen);
    }

    // On both paths total_len is now the payload length, while data still points at the IP header.
    switch (ip->protocol) {
    case IPPROTO_ICMP: pluvo_icmp_input(b, hlen); break;
    case IPPROTO_TCP: pluvo_tcp_input(b, hlen, nullptr); break;
    case IPPROTO_UDP: pluvo_udp_input(b, hlen); break;
    default: pluvo_buf_free(b); break;
    }
}

// Changes only the buffer length and the header length field; total_len and the checksum are left
// to the caller.
void pluvo_ip_strip_options(PluvoBuf *b)
{
    PluvoIpHeader *ip = pluvo_ip_header(b);
    int olen = pluvo_ip_hlen(ip) - int(sizeof(PluvoIpHeader));
    if (olen <= 0)
        return;
    uint8_t *opts = b->data + sizeof(PluvoIpHeader);
    // Source and destination can overlap, hence memmove. With a 24-byte header and 88 bytes in
    // all, 64 bytes move down by 4.
    memmove(opts, opts + olen, size_t(b->len - int(sizeof(PluvoIpHeader)) - olen));
    b->len -= olen;
    ip->ver_ihl = uint8_t((ip->ver_ihl & 0xf0) | 5);
}

// ---- output ----

static void ip_finish_header(PluvoIpHeader *ip, int total_len, uint16_t frag_off)
{
    // Takes host-order values and stores them in wire order, with the checksum last because it
    // covers both.
    ip->total_len = htons(uint16_t(total_len));
    ip->frag_off = htons(frag_off);
    ip->checksum = 0;
    ip->checksum = pluvo_checksum_bytes(reinterpret_cast<uint8_t *>(ip), int(sizeof(PluvoIpHeader)));
}

// Takes over b and returns 0 once it is queued or -1 after freeing it. The caller supplies
// total_len in host order including the header, plus ttl, protocol and addresses. Options must be
// gone already, as the header is declared to be 20 bytes.
int pluvo_ip_output(PluvoSocket *flow, PluvoBuf *b)
{
    PluvoInstance *p = b->instance;
    PluvoIpHeader *ip = pluvo_ip_header(b);
    ip->ver_ihl = 0x45;
    // Drops offset and MF left over from input and keeps only the sender's DF.
    ip->frag_off &= PLUVO_IP_DF;
    // One id per datagram; the fragments copy it with the header, so the receiver can match them.
    ip->id = htons(p->ip_id++);
    int total = ip->total_len;
    if (total > b->len || total < int(sizeof(PluvoIpHeader))) {
        pluvo_buf_free(b);
        return -1;
    }
    if (total <= PLUVO_IP_MTU) {
        ip_finish_header(ip, total, ip->frag_off);
        pluvo_queue_output(flow, b);
        return 0;
    }
    // Too large and not allowed to be split: dropped, and only the return value tells.
    if (ip->frag_off & PLUVO_IP_DF) {
        pluvo_buf_free(b);
        return -1;
    }
    int payload = total - int(sizeof(PluvoIpHeader));
    uint16_t own = ip->frag_off;
    PluvoBuf *chain = nullptr, *tail = nullptr;
    // Starts at the second piece because b itself will carry the first. All the others are built
    // before anything is queued, so a failed allocation drops the datagram whole.
    for (int off = PLUVO_IP_FRAG_PAYLOAD; off < payload; off += PLUVO_IP_FRAG_PAYLOAD) {
        int chunk = payload - off < PLUVO_IP_FRAG_PAYLOAD ? payload - off : PLUVO_IP_FRAG_PAYLOAD;
        PluvoBuf *f = pluvo_buf_get(p);
        if (f) {
            f->data = pluvo_buf_storage(f) + PLUVO_BUF_HEADROOM;
            f->len = 0;
        }
        if (!f || pluvo_buf_room(f) < int(sizeof(PluvoIpHeader)) + chunk) {
            pluvo_buf_free(f);
            while (chain) {
                PluvoBuf *n = chain->next_pkt;
                pluvo_buf_free(chain);
                chain = n;
            }
            pluvo_buf_free(b);
            return -1;
        }
        memcpy(f->data, ip, sizeof(PluvoIpHeader));
        f->len = int(sizeof(PluvoIpHeader));
        pluvo_buf_copy(f, b, int(sizeof(PluvoIpHeader)) + off, chunk);
        bool last = off + chunk >= payload;
        // With 3000 payload bytes the pieces start at 0, 1480 and 2960, giving offset fields 0,
        // 185 and 370; the last holds 40 bytes and has no MF.
        uint16_t field = uint16_t((off >> 3) + (own & ~PLUVO_IP_MF));
        if (!last || (own & PLUVO_IP_MF))
            field |= PLUVO_IP_MF;
        ip_finish_header(pluvo_ip_header(f), int(sizeof(PluvoIpHeader)) + chunk, field);
        f->next_pkt = nullptr;
        if (tail)
            tail->next_pkt = f;
        else
            chain = f;
        tail = f;
    }
    // Only now may b be shortened, as the loop above copied the later payload out of it.
    pluvo_buf_trim(b, -(b->len - PLUVO_IP_MTU));
    ip_finish_header(ip, PLUVO_IP_MTU, uint16_t(own | PLUVO_IP_MF));
    // Queueing can send and free the buffer at once, so neither b nor ip may be used afterwards.
    pluvo_queue_output(flow, b);
    while (chain) {
        // Read before queueing, which reuses next_pkt for the flow's ring and may free the buffer.
        PluvoBuf *n = chain->next_pkt;
        pluvo_queue_output(flow, chain);
        chain = n;
    }
    return 0;
}
