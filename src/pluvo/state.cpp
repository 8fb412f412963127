// The "pluvo" saved-state section of a stack instance: the TCP connections of guest-forward
// services (their other end is a character device that exists on both sides), the IP
// identification counter and the DHCP leases. Other connections and UDP flows are not saved.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "pluvo/stack.h"
#include "state/savevm.h"
#include "state/state-stream.h"

// The number gates the tail of the section: loading reads the IP identification only from version
// 2 on and the leases only from version 3 on. Connection records have one layout for every
// accepted version, so changing them needs a new number and a matching test on the load side.
constexpr int PLUVO_STATE_VERSION = 3;
// Written ahead of each connection record; a zero byte in the same place ends the list.
constexpr int PLUVO_STATE_CONNECTION = 42;
// No ring of a connection is ever this large; a saved one that claims to be is refused.
constexpr uint32_t PLUVO_STATE_RING_MAX = 1u << 20;

// Addresses and ports are kept in network order and written as the number their bytes form read
// as a little-endian integer (so their bytes appear reversed in the stream).
static uint32_t addr_word(struct in_addr a)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&a.s_addr);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
static struct in_addr word_addr(uint32_t w)
{
    struct in_addr a;
    uint8_t *b = reinterpret_cast<uint8_t *>(&a.s_addr);
    for (int i = 0; i < 4; i++)
        b[i] = uint8_t(w >> (8 * i));
    return a;
}
static unsigned port_word(uint16_t p)
{
    // Port 80 is held as the bytes 00 50 and becomes 0x5000.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
    return unsigned(b[0]) | unsigned(b[1]) << 8;
}
static uint16_t word_port(unsigned w)
{
    uint16_t p;
    uint8_t *b = reinterpret_cast<uint8_t *>(&p);
    b[0] = uint8_t(w);
    b[1] = uint8_t(w >> 8);
    return p;
}

static void save_ring(StateStream *s, const PluvoRing *r)
{
    // Positions go out as offsets because the pointers mean nothing in another process. The whole
    // storage follows, not just the bytes in use, so load_ring can put everything back at the same
    // offsets.
    stream_put_be32(s, r->count);
    stream_put_be32(s, r->capacity);
    // A ring without storage writes zero offsets, the only ones load_ring accepts for zero
    // capacity.
    stream_put_be32(s, r->storage ? unsigned(r->write_pos - r->storage) : 0);
    stream_put_be32(s, r->storage ? unsigned(r->read_pos - r->storage) : 0);
    if (r->capacity)
        stream_put_bytes(s, r->storage, int(r->capacity));
}

// The control block in the stream: these fields in this order, each big-endian in its own width.
struct TcpcbField {
    size_t offset;
    size_t width;
};
// Offset and width come from the struct itself, so moving a member in PluvoTcpcb leaves the stream
// alone, while changing its type does not.
#define TCPCB_FIELD(f) TcpcbField{offsetof(PluvoTcpcb, f), sizeof(PluvoTcpcb::f)}
// The order here is the format. The reassembly links, the socket pointer and the header template
// are left out: attaching makes a fresh block and the template is rebuilt from the endpoints.
static constexpr TcpcbField tcpcb_fields[] = {
    TCPCB_FIELD(conn_state), TCPCB_FIELD(timers[0]), TCPCB_FIELD(timers[1]), TCPCB_FIELD(timers[2]),
    TCPCB_FIELD(timers[3]), TCPCB_FIELD(backoff_shift), TCPCB_FIELD(rexmt_timeout), TCPCB_FIELD(dup_ack_count),
    TCPCB_FIELD(max_segment), TCPCB_FIELD(force_send), TCPCB_FIELD(conn_flags), TCPCB_FIELD(snd_una),
    TCPCB_FIELD(snd_nxt), TCPCB_FIELD(snd_up), TCPCB_FIELD(snd_wl1), TCPCB_FIELD(snd_wl2), TCPCB_FIELD(iss),
    TCPCB_FIELD(snd_wnd), TCPCB_FIELD(rcv_wnd), TCPCB_FIELD(rcv_nxt), TCPCB_FIELD(rcv_up), TCPCB_FIELD(irs),
    TCPCB_FIELD(rcv_adv_edge), TCPCB_FIELD(snd_highest), TCPCB_FIELD(cwnd), TCPCB_FIELD(ssthresh),
    TCPCB_FIELD(idle_ticks), TCPCB_FIELD(rtt_ticks), TCPCB_FIELD(rtt_seq), TCPCB_FIELD(srtt_x8),
    TCPCB_FIELD(rttvar_x4), TCPCB_FIELD(rexmt_min), TCPCB_FIELD(max_peer_window), TCPCB_FIELD(oob_state),
    TCPCB_FIELD(oob_byte), TCPCB_FIELD(soft_error), TCPCB_FIELD(snd_wscale), TCPCB_FIELD(rcv_wscale),
    TCPCB_FIELD(req_rcv_wscale), TCPCB_FIELD(req_snd_wscale), TCPCB_FIELD(ts_peer), TCPCB_FIELD(ts_peer_age),
    TCPCB_FIELD(ack_last_sent),
};
#undef TCPCB_FIELD
static constexpr size_t tcpcb_stream_size()
{
    size_t n = 0;
    for (const TcpcbField &f : tcpcb_fields)
        n += f.width;
    return n;
}
// Stops the build when a changed type or a new entry alters the total. Swapping two entries keeps
// the sum and passes unnoticed.
static_assert(tcpcb_stream_size() == 119);

static void save_tcpcb(StateStream *s, const PluvoTcpcb *tp)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(tp);
    // Any width other than 1 or 2 is handled as 4, so an eight-byte field would need its own
    // branch here and in load_tcpcb.
    for (const TcpcbField &f : tcpcb_fields) {
        if (f.width == 1)
            stream_put_u8(s, base[f.offset]);
        else if (f.width == 2)
            stream_put_be16(s, *reinterpret_cast<const uint16_t *>(base + f.offset));
        else
            stream_put_be32(s, *reinterpret_cast<const uint32_t *>(base + f.offset));
    }
}

// load_connection reads these fields back in exactly this order. The socket must have a control
// block; the descriptor and device pointer are not written, since the loading side sets its own.
static void save_connection(StateStream *s, const PluvoSocket *so)
{
    stream_put_u8(s, PLUVO_STATE_CONNECTION);
    stream_put_be32(s, uint32_t(so->urgent_count));
    stream_put_be32(s, addr_word(so->peer_addr));
    stream_put_be32(s, addr_word(so->guest_addr));
    stream_put_be16(s, port_word(so->peer_port));
    stream_put_be16(s, port_word(so->guest_port));
    stream_put_u8(s, so->tos);
    stream_put_u8(s, so->emulation);
    stream_put_u8(s, so->kind);
    stream_put_be32(s, uint32_t(so->state));
    save_ring(s, &so->to_host);
    save_ring(s, &so->to_guest);
    save_tcpcb(s, so->tcpcb);
}

static void pluvo_state_save(StateStream *s, void *opaque)
{
    PluvoInstance *p = static_cast<PluvoInstance *>(opaque);
    for (PluvoExecEntry *e = p->exec_list; e; e = e->next) {
        if (e->kind != PLUVO_EXEC_CHARDEV)
            continue;
        for (PluvoLink *l = p->tcp_sockets.next; l != &p->tcp_sockets; l = l->next) {
            PluvoSocket *so = pluvo_sock_of(l);
            // Sockets without a control block are passed over because save_connection dereferences
            // it. Both ports are in network order and compare directly.
            if (so->tcpcb && so->peer_addr.s_addr == e->addr.s_addr && so->peer_port == e->port) {
                save_connection(s, so);
                // One connection at most is written for each exec entry, the first match in list
                // order.
                break;
            }
        }
    }
    stream_put_u8(s, 0);
    stream_put_be16(s, p->ip_id);
    for (const PluvoLease &l : p->leases) {
        stream_put_be16(s, l.allocated);
        stream_put_bytes(s, l.mac, 6);
    }
}

// A saved ring: its capacity, count and positions must describe a ring this stack could hold.
static int load_ring(StateStream *s, PluvoRing *r)
{
    // The declarators are evaluated left to right, so the reads follow the order save_ring wrote.
    uint32_t count = stream_get_be32(s), capacity = stream_get_be32(s);
    uint32_t write_off = stream_get_be32(s), read_off = stream_get_be32(s);
    // Checked before anything is allocated; the limit also keeps read_off + count below from
    // overflowing.
    if (stream_has_error(s) || capacity > PLUVO_STATE_RING_MAX || count > capacity)
        return -EINVAL;
    // The write position must lie count bytes past the read position, modulo capacity: with
    // capacity 100, read 90 and count 30 it must be 20. A full ring has both positions equal, as
    // an empty one does, and only count tells them apart.
    if (capacity ? write_off >= capacity || read_off >= capacity || (read_off + count) % capacity != write_off
                 : write_off || read_off)
        return -EINVAL;
    pluvo_ring_reserve(r, capacity);
    // The reserve call returns nothing, so the capacity it left shows whether it worked.
    if (r->capacity != capacity)
        return -ENOMEM;
    if (capacity && stream_get_bytes(s, r->storage, int(capacity)) != int(capacity))
        return -EINVAL;
    r->count = count;
    r->write_pos = r->storage + write_off;
    r->read_pos = r->storage + read_off;
    return 0;
}

static int load_tcpcb(StateStream *s, PluvoTcpcb *tp)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(tp);
    for (const TcpcbField &f : tcpcb_fields) {
        if (f.width == 1)
            base[f.offset] = uint8_t(stream_get_u8(s));
        else if (f.width == 2)
            *reinterpret_cast<uint16_t *>(base + f.offset) = uint16_t(stream_get_be16(s));
        else
            *reinterpret_cast<uint32_t *>(base + f.offset) = stream_get_be32(s);
    }
    // The state indexes tables and the segment size divides and sizes what is sent.
    if (stream_has_error(s) || tp->conn_state < 0 || tp->conn_state >= TCPS_COUNT || !tp->max_segment ||
        tp->max_segment > PLUVO_TCP_MSS)
        return -EINVAL;
    return 0;
}

static void free_loaded(PluvoSocket *so)
{
    // Also works on a half-read connection, whose rings may still be zero-filled. The socket goes
    // last because the rings are part of it; freeing it also unlinks it from tcp_sockets.
    pluvo_tcp_free(so);
    pluvo_ring_release(&so->to_host);
    pluvo_ring_release(&so->to_guest);
    pluvo_sock_free(so);
}

static int load_connection(StateStream *s, PluvoInstance *p, std::vector<PluvoSocket *> *loaded)
{
    PluvoSocket *so = pluvo_sock_create(p);
    if (!so)
        return -ENOMEM;
    if (pluvo_tcp_attach(so) < 0) {
        // Not yet in the loaded list, so it is freed here. Once it is pushed, a failure just
        // returns and the caller frees it.
        pluvo_sock_free(so);
        return -ENOMEM;
    }
    loaded->push_back(so);

    so->urgent_count = int(stream_get_be32(s));
    so->peer_addr = word_addr(stream_get_be32(s));
    so->guest_addr = word_addr(stream_get_be32(s));
    so->peer_port = word_port(stream_get_be16(s));
    so->guest_port = word_port(stream_get_be16(s));
    so->tos = uint8_t(stream_get_u8(s));
    so->emulation = uint8_t(stream_get_u8(s));
    so->kind = uint8_t(stream_get_u8(s));
    so->state = int(stream_get_be32(s));
    int ret = load_ring(s, &so->to_host);
    if (!ret)
        ret = load_ring(s, &so->to_guest);
    if (!ret)
        ret = load_tcpcb(s, so->tcpcb);
    if (ret)
        return ret;
    if (!pluvo_in_network(p, so->peer_addr))
        return -EINVAL;
    // Needs the addresses and ports read above, since the template is built from them.
    pluvo_tcp_template(so->tcpcb);
    // The service must exist on this side too: the connection goes on with its device.
    for (PluvoExecEntry *e = p->exec_list; e; e = e->next)
        if (e->kind == PLUVO_EXEC_CHARDEV && e->addr.s_addr == so->peer_addr.s_addr && e->port == so->peer_port) {
            // With no descriptor and extra set, pluvo_sock_send writes to the character device
            // instead of a host socket.
            so->extra = e->target;
            so->fd = -1;
            return 0;
        }
    // No matching service on this side: the whole load is refused, not just this connection.
    return -EINVAL;
}

static int pluvo_state_load(StateStream *s, void *opaque, int version)
{
    PluvoInstance *p = static_cast<PluvoInstance *>(opaque);
    if (version < 1 || version > PLUVO_STATE_VERSION)
        return -EINVAL;
    // Each socket is linked into the instance as soon as it is created, so this list records which
    // ones to take out again on failure.
    std::vector<PluvoSocket *> loaded;
    int ret = 0;
    for (;;) {
        int tag = stream_get_u8(s);
        if (stream_has_error(s)) {
            ret = -EINVAL;
            break;
        }
        if (!tag)
            break;
        ret = load_connection(s, p, &loaded);
        if (ret)
            break;
    }
    if (!ret && version >= 2)
        p->ip_id = uint16_t(stream_get_be16(s));
    if (!ret && version >= 3)
        for (PluvoLease &l : p->leases) {
            l.allocated = uint16_t(stream_get_be16(s));
            stream_get_bytes(s, l.mac, 6);
        }
    if (!ret && stream_has_error(s))
        ret = -EINVAL;
    // A refused stream leaves no half-loaded connection behind.
    if (ret)
        for (PluvoSocket *so : loaded)
            free_loaded(so);
    return ret;
}

void pluvo_state_register(PluvoInstance *p)
{
    // The first stack takes instance 0, later ones the next free number.
    savevm_register_section("pluvo", -1, PLUVO_STATE_VERSION, pluvo_state_save, pluvo_state_load, p);
}

// Every stack shares the section name, so the pointer given at registration is passed again to
// tell them apart.
void pluvo_state_unregister(PluvoInstance *p) { savevm_unregister_section("pluvo", p); }
