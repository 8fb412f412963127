// The DP8390 core of the NE2000 card: register pages, remote DMA through the data port,
// transmit from packet memory, the receive ring with its filter, and the core's saved state.
#include "hw/net/ne2000.h"

#include <cstring>

#include "exec/ioport.h"
#include "hw/core/irq.h"
#include "hw/net/mcast-hash.h"
#include "hw/pc/state-fields.h"

namespace {

constexpr int MIN_BUF_SIZE = 60;
constexpr uint8_t ENRSR_RXOK = 0x01, ENRSR_PHY = 0x20;
constexpr uint8_t ENTSR_PTX = 0x01;
constexpr uint8_t RXCR_BROADCAST = 0x04, RXCR_MULTICAST = 0x08, RXCR_PROMISC = 0x10;

Ne2000Core *core_of(VLANClientState *nc) { return static_cast<Ne2000Core *>(reinterpret_cast<NICState *>(nc)->opaque); }

void update_irq(Ne2000Core *s) { irq_set_level(s->irq, (s->isr & s->imr & 0x7f) != 0); }

// A ring whose bounds the guest left unusable (start not below stop, stop past the card memory,
// the current page outside the ring) has no room: nothing is stored into it.
bool ring_usable(const Ne2000Core *s)
{
    uint32_t index = uint32_t(s->curpag) << 8;
    return s->start < s->stop && s->stop <= NE2000_MEM_SIZE && index >= s->start && index < s->stop;
}

// Pages a frame of `size` bytes takes in the ring with its header, as its next-page pointer
// counts them.
uint32_t frame_pages(size_t size) { return uint32_t((size + 8 + 255) >> 8); }

// Whether a frame of `pages` pages fits between the current page and the boundary. The card never
// moves the current page onto the boundary: a driver that keeps the boundary one page behind its
// next frame reads current == boundary as a full ring, one that keeps it on its next frame as an
// empty one, and only a writer that stops short of the boundary serves both. A boundary one page
// below start is the page before stop; any other outside the ring leaves no room.
bool ring_has_room(const Ne2000Core *s, uint32_t pages)
{
    if (!ring_usable(s))
        return false;
    uint32_t first = s->start >> 8, count = (s->stop - s->start) >> 8;
    uint32_t boundary = s->boundary < first ? s->boundary + count : s->boundary;
    if (boundary < first || boundary >= first + count)
        return false;
    uint32_t free_pages = (boundary + count - s->curpag) % count;
    return free_pages == 0 || free_pages > pages;
}

void send_from_memory(Ne2000Core *s)
{
    uint32_t index = uint32_t(s->tpsr) << 8;
    if (index >= NE2000_MEM_SIZE)   // pages 0xC0 and up are the packet memory 32 KiB lower
        index -= 0x8000;
    // An empty frame is not sent: a receiver taking 0 bytes reads as "not now" to the packet
    // queue, which would then hold back every later frame.
    if (s->tcnt && index + s->tcnt <= NE2000_MEM_SIZE && s->nic)
        net_send_packet(&s->nic->nc, s->mem + index, s->tcnt);
    s->tsr = ENTSR_PTX;
    s->isr |= ENISR_TX;
    s->cmd &= uint8_t(~E8390_TRANS);
    update_irq(s);
}

// Whether n bytes at addr lie in the PROM or the packet memory.
bool dma_in_range(uint32_t addr, uint32_t n)
{
    return (addr < NE2000_PROM_SIZE && n <= NE2000_PROM_SIZE - addr) ||
           (addr >= NE2000_PMEM_START && addr < NE2000_MEM_SIZE && n <= NE2000_MEM_SIZE - addr);
}

uint32_t dma_load(Ne2000Core *s, uint32_t addr, uint32_t n)
{
    if (!dma_in_range(addr, n))
        return n == 4 ? 0xffffffffu : (1u << (8 * n)) - 1;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= uint32_t(s->mem[addr + i]) << (8 * i);
    return v;
}

void dma_store(Ne2000Core *s, uint32_t addr, uint32_t n, uint32_t v)
{
    if (!dma_in_range(addr, n))
        return;
    for (uint32_t i = 0; i < n; i++)
        s->mem[addr + i] = uint8_t(v >> (8 * i));
}

void dma_advance(Ne2000Core *s, uint32_t n)
{
    s->rsar += n;
    if (s->rsar == s->stop)
        s->rsar = s->start;
    if (s->rcnt <= n) {
        s->rcnt = 0;
        s->isr |= ENISR_RDC;
        update_irq(s);
    } else {
        s->rcnt = uint16_t(s->rcnt - n);
    }
}

uint32_t dma_width(const Ne2000Core *s) { return (s->dcfg & 1) ? 2 : 1; }

// The address a transfer of n bytes uses: words and longs start on an even byte.
uint32_t dma_address(const Ne2000Core *s, uint32_t n) { return n == 1 ? s->rsar : s->rsar & ~1u; }

void dma_write(Ne2000Core *s, uint32_t n, uint32_t val)
{
    if (!s->rcnt)
        return;
    dma_store(s, dma_address(s, n), n, val);
    dma_advance(s, n);
}

uint32_t dma_read(Ne2000Core *s, uint32_t n)
{
    uint32_t v = dma_load(s, dma_address(s, n), n);
    dma_advance(s, n);
    return v;
}

// The largest run of size-byte transfers from the remote address that goes as one copy: it keeps
// the byte count above size (the transfer's last element raises its interrupt alone), ends at
// stop where the address reaches it exactly (so the wrap to start comes after it), and stays in
// one of the memories. 0 where the next element must go alone.
uint32_t dma_run(const Ne2000Core *s, uint32_t size, uint32_t count)
{
    if (s->rcnt <= size)
        return 0;
    uint32_t n = uint32_t(s->rcnt - 1) / size;
    n = count < n ? count : n;
    if (s->rsar < s->stop && (s->stop - s->rsar) % size == 0 && (s->stop - s->rsar) / size < n)
        n = (s->stop - s->rsar) / size;
    return dma_in_range(dma_address(s, size), n * size) ? n : 0;
}

// Runs of data-port accesses of the width the card transfers (the long port always takes four
// bytes, the others the width DCR selects), as many single accesses would make them.
bool dma_block_width(const Ne2000Core *s, uint32_t size) { return size == 4 || size == dma_width(s); }

// count data-port accesses of size bytes between ram and the card, towards the card when
// ToCard: runs as one copy each (dma_run keeps the count above them, so dma_advance raises
// nothing), an element that must go alone as its single access, which ends the block where it
// ends the transfer.
template <bool ToCard, typename Byte>
uint32_t dma_block(Ne2000Core *s, uint32_t size, Byte *ram, uint32_t count)
{
    if (!dma_block_width(s, size))
        return 0;
    if (ToCard && !s->rcnt)
        return count;   // writes with no transfer set up are dropped
    uint32_t done = 0;
    while (done < count) {
        Byte *at = ram + done * size;
        if (const uint32_t n = dma_run(s, size, count - done)) {
            if constexpr (ToCard)
                memcpy(s->mem + dma_address(s, size), at, n * size);
            else
                memcpy(at, s->mem + dma_address(s, size), n * size);
            dma_advance(s, n * size);
            done += n;
            continue;
        }
        const bool last = s->rcnt <= size;
        if constexpr (ToCard) {
            uint32_t v = 0;
            memcpy(&v, at, size);
            dma_write(s, size, v);
        } else {
            const uint32_t v = dma_read(s, size);
            memcpy(at, &v, size);
        }
        if (++done, last)
            break;
    }
    return done;
}

uint32_t dma_read_block(void *opaque, uint32_t, uint32_t size, uint8_t *dst, uint32_t count)
{
    return dma_block<false>(static_cast<Ne2000Core *>(opaque), size, dst, count);
}

uint32_t dma_write_block(void *opaque, uint32_t, uint32_t size, const uint8_t *src, uint32_t count)
{
    return dma_block<true>(static_cast<Ne2000Core *>(opaque), size, src, count);
}

// ---- ports ----

void ioport_write(void *opaque, uint32_t port, uint32_t val) { ne2000_ioport_write(static_cast<Ne2000Core *>(opaque), port, val); }
uint32_t ioport_read(void *opaque, uint32_t port) { return ne2000_ioport_read(static_cast<Ne2000Core *>(opaque), port); }
void asic_write(void *opaque, uint32_t, uint32_t val) { ne2000_asic_write(static_cast<Ne2000Core *>(opaque), val); }
uint32_t asic_read(void *opaque, uint32_t) { return ne2000_asic_read(static_cast<Ne2000Core *>(opaque)); }
void asic_writel(void *opaque, uint32_t, uint32_t val) { ne2000_asic_writel(static_cast<Ne2000Core *>(opaque), val); }
uint32_t asic_readl(void *opaque, uint32_t) { return ne2000_asic_readl(static_cast<Ne2000Core *>(opaque)); }
void reset_write(void *, uint32_t, uint32_t) {}
uint32_t reset_read(void *opaque, uint32_t)
{
    ne2000_reset(static_cast<Ne2000Core *>(opaque));
    return 0;
}

void ne2000_cleanup(VLANClientState *nc) { core_of(nc)->nic = nullptr; }

NetClientKind ne2000_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = ne2000_receive,
    .can_receive = ne2000_can_receive,
    .cleanup = ne2000_cleanup,
};

// ---- saved state ----

int ne2000_post_load(void *opaque, int version_id)
{
    if (version_id < 2)
        static_cast<Ne2000Core *>(opaque)->rxcr = 0x0c;
    return 0;
}

using namespace pcfield;
#define NE_FIELD(kind, f) kind(#f, offsetof(Ne2000Core, f))

const StateField ne2000_core_fields[] = {
    scalar("rxcr", offsetof(Ne2000Core, rxcr), 1, &vmstate_info_uint8, 2),
    NE_FIELD(u8, cmd), NE_FIELD(u32, start), NE_FIELD(u32, stop), NE_FIELD(u8, boundary), NE_FIELD(u8, tsr),
    NE_FIELD(u8, tpsr), NE_FIELD(u16, tcnt), NE_FIELD(u16, rcnt), NE_FIELD(u32, rsar), NE_FIELD(u8, rsr),
    NE_FIELD(u8, isr), NE_FIELD(u8, dcfg), NE_FIELD(u8, imr),
    buffer("phys", offsetof(Ne2000Core, phys), 6),
    NE_FIELD(u8, curpag),
    buffer("mult", offsetof(Ne2000Core, mult), 8),
    {.name = "unused", .offset = 0, .size = 4, .type = &vmstate_info_unused_buffer, .flags = FIELD_BUFFER},
    buffer("mem", offsetof(Ne2000Core, mem), NE2000_MEM_SIZE),
    {},
};

#undef NE_FIELD

}  // namespace

const StateDescription vmstate_ne2000 = {
    .name = "ne2000", .version_id = 2, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = ne2000_post_load, .fields = ne2000_core_fields};

void ne2000_reset(Ne2000Core *s)
{
    s->isr = ENISR_RESET;
    memcpy(s->mem, s->conf.macaddr, 6);
    s->mem[14] = 0x57;
    s->mem[15] = 0x57;
    // Every PROM byte stands twice, as a word-mode read returns it.
    for (int i = 15; i >= 0; i--) {
        s->mem[2 * i] = s->mem[i];
        s->mem[2 * i + 1] = s->mem[i];
    }
}

void ne2000_ioport_write(Ne2000Core *s, uint32_t addr, uint32_t val)
{
    addr &= 0xf;
    uint8_t v = uint8_t(val);
    if (addr == 0) {
        s->cmd = v;
        if (v & E8390_STOP)
            return;
        s->isr &= uint8_t(~ENISR_RESET);
        if ((v & (E8390_RREAD | E8390_RWRITE)) && s->rcnt == 0) {
            s->isr |= ENISR_RDC;
            update_irq(s);
        }
        if (v & E8390_TRANS)
            send_from_memory(s);
        return;
    }
    uint32_t offset = addr | (uint32_t(s->cmd >> 6) << 4);
    switch (offset) {
    case 0x01: s->start = uint32_t(v) << 8; break;
    case 0x02: s->stop = uint32_t(v) << 8; break;
    case 0x03:
        s->boundary = v;
        if (s->nic)
            net_flush_queued_packets(&s->nic->nc);   // a waiting frame may fit now
        break;
    case 0x04: s->tpsr = v; break;
    case 0x05: s->tcnt = uint16_t((s->tcnt & 0xff00) | v); break;
    case 0x06: s->tcnt = uint16_t((s->tcnt & 0x00ff) | v << 8); break;
    case 0x07:
        s->isr &= uint8_t(~(v & 0x7f));
        update_irq(s);
        // A frame still waiting comes again, as the wire's next frame would: a driver that read
        // part of a full ring and acknowledged its interrupts hears of it once more.
        if (s->nic)
            net_flush_queued_packets(&s->nic->nc);
        break;
    case 0x08: s->rsar = (s->rsar & 0xff00) | v; break;
    case 0x09: s->rsar = (s->rsar & 0x00ff) | uint32_t(v) << 8; break;
    case 0x0a: s->rcnt = uint16_t((s->rcnt & 0xff00) | v); break;
    case 0x0b: s->rcnt = uint16_t((s->rcnt & 0x00ff) | v << 8); break;
    case 0x0c: s->rxcr = v; break;
    case 0x0e: s->dcfg = v; break;
    case 0x0f:
        s->imr = v;
        update_irq(s);
        break;
    case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: s->phys[offset - 0x11] = v; break;
    case 0x17: s->curpag = v; break;
    case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f:
        s->mult[offset - 0x18] = v;
        break;
    default: break;   // page 2 and 3 registers are read-only here
    }
}

uint32_t ne2000_ioport_read(Ne2000Core *s, uint32_t addr)
{
    addr &= 0xf;
    if (addr == 0)
        return s->cmd;
    uint32_t offset = addr | (uint32_t(s->cmd >> 6) << 4);
    switch (offset) {
    case 0x03: return s->boundary;
    case 0x04: return s->tsr;
    case 0x07: return s->isr;
    case 0x08: return s->rsar & 0xff;
    case 0x09: return (s->rsar >> 8) & 0xff;
    case 0x0a: return 0x50;   // RTL8029 identification, "P"
    case 0x0b: return 0x43;   // "C"
    case 0x0c: return s->rsr;
    case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: return s->phys[offset - 0x11];
    case 0x17: return s->curpag;
    case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f:
        return s->mult[offset - 0x18];
    case 0x21: return s->start >> 8;
    case 0x22: return s->stop >> 8;
    case 0x35: case 0x36: return 0x40;
    default: return 0;
    }
}

void ne2000_asic_write(Ne2000Core *s, uint32_t val) { dma_write(s, dma_width(s), val); }
uint32_t ne2000_asic_read(Ne2000Core *s) { return dma_read(s, dma_width(s)); }
void ne2000_asic_writel(Ne2000Core *s, uint32_t val) { dma_write(s, 4, val); }
uint32_t ne2000_asic_readl(Ne2000Core *s) { return dma_read(s, 4); }

void ne2000_register_ports(Ne2000Core *s, uint32_t base, bool with_long)
{
    register_ioport_write(base, 16, 1, ioport_write, s);
    register_ioport_read(base, 16, 1, ioport_read, s);
    register_ioport_write(base + 0x10, 1, 1, asic_write, s);
    register_ioport_read(base + 0x10, 1, 1, asic_read, s);
    register_ioport_write(base + 0x10, 2, 2, asic_write, s);
    register_ioport_read(base + 0x10, 2, 2, asic_read, s);
    if (with_long) {
        register_ioport_write(base + 0x10, 4, 4, asic_writel, s);
        register_ioport_read(base + 0x10, 4, 4, asic_readl, s);
    }
    register_ioport_read_block(base + 0x10, dma_read_block, s);
    register_ioport_write_block(base + 0x10, dma_write_block, s);
    register_ioport_write(base + 0x1f, 1, 1, reset_write, s);
    register_ioport_read(base + 0x1f, 1, 1, reset_read, s);
}

void ne2000_core_init(Ne2000Core *s, DeviceState *dev)
{
    net_set_default_macaddr(s->conf.macaddr);
    ne2000_reset(s);
    s->nic = orva_new_nic(&ne2000_client_kind, &s->conf, dev->info->name, dev->id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
}

void ne2000_core_exit(Ne2000Core *s)
{
    if (s->nic)
        net_delete_client(&s->nic->nc);
}

// A stopped card takes frames and drops them; a started one with a usable ring takes them too,
// even when full: the frame then waits for the guest and raises the receive interrupt, which is
// how the guest learns of it (a driver that acknowledged its last receive interrupt just as the
// ring filled would otherwise never look at the ring again).
int ne2000_can_receive(VLANClientState *nc)
{
    Ne2000Core *s = core_of(nc);
    return (s->cmd & E8390_STOP) || ring_usable(s);
}

ssize_t ne2000_receive(VLANClientState *nc, const uint8_t *buf, size_t size_)
{
    Ne2000Core *s = core_of(nc);
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if ((s->cmd & E8390_STOP) || !ring_usable(s))
        return -1;
    if (size_ < 6)
        return -1;   // no destination to filter on (and 0 would read as "not now")
    if (!(s->rxcr & RXCR_PROMISC)) {
        if (!memcmp(buf, broadcast, 6)) {
            if (!(s->rxcr & RXCR_BROADCAST))
                return ssize_t(size_);
        } else if (buf[0] & 1) {
            if (!(s->rxcr & RXCR_MULTICAST))
                return ssize_t(size_);
            unsigned index = nic_mcast_index(buf);
            if (!(s->mult[index >> 3] & (1 << (index & 7))))
                return ssize_t(size_);
        } else {
            const uint8_t *prom = s->mem;
            for (int i = 0; i < 6; i++)
                if (buf[i] != prom[2 * i])
                    return ssize_t(size_);
        }
    }

    uint8_t padded[MIN_BUF_SIZE];
    size_t size = size_;
    if (size < MIN_BUF_SIZE) {
        memcpy(padded, buf, size);
        memset(padded + size, 0, MIN_BUF_SIZE - size);
        buf = padded;
        size = MIN_BUF_SIZE;
    }

    // A frame larger than the whole ring is lost; one that does not fit now waits (0 is "not
    // now" to the packet queue) until the guest moves the boundary. The guest is told that the
    // ring holds frames to read (it may have acknowledged their interrupt before reading them
    // all), not that one was lost: a Linux driver answers the overwrite warning by stopping the
    // card and waiting 10 ms, which at a full window of segments was every burst.
    uint32_t pages = frame_pages(size);
    if (pages >= (s->stop - s->start) >> 8)
        return -1;
    if (!ring_has_room(s, pages)) {
        s->isr |= ENISR_RX;
        update_irq(s);
        return 0;
    }

    // The ring is usable here: start < stop <= the card memory, the current page inside it.
    uint32_t ring = s->stop - s->start;
    uint32_t index = uint32_t(s->curpag) << 8;
    uint32_t total = uint32_t(size) + 4;
    uint32_t next = s->start + (index - s->start + (pages << 8)) % ring;
    uint8_t *p = s->mem + index;
    p[0] = ENRSR_RXOK;
    if (buf[0] & 1)
        p[0] |= ENRSR_PHY;
    s->rsr = p[0];
    p[1] = uint8_t(next >> 8);
    p[2] = uint8_t(total);
    p[3] = uint8_t(total >> 8);
    // Pages are 256 bytes, so the header never straddles stop; the data wraps to start.
    uint32_t at = index + 4;
    size_t done = 0;
    while (done < size) {
        if (at >= s->stop)
            at = s->start;
        size_t n = s->stop - at;
        if (n > size - done)
            n = size - done;
        memcpy(s->mem + at, buf + done, n);
        done += n;
        at += uint32_t(n);
    }
    s->curpag = uint8_t(next >> 8);
    s->isr |= ENISR_RX;
    update_irq(s);
    return ssize_t(size_);
}
