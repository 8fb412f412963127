// The e1000 card's register file, EEPROM, PHY, interrupts, receive path, saved state and PCI
// function. Transmit is in e1000-tx.cpp.
#include "hw/net/e1000.h"

#include <algorithm>
#include <cstring>

#include "core/module.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"

namespace {

// Models the card around one array, mac_reg, indexed by byte offset / 4. Guest accesses enter
// through e1000_mmio_readl and e1000_mmio_writel, which either touch the array directly or call a
// helper for registers with side effects. Frames from the network enter through e1000_receive,
// which filters them, copies them into guest buffers named by the receive ring and advances the
// head; a guest write to the tail lets held frames in. Events from every path end in
// set_interrupt_cause, which sets the interrupt line from the pending causes and the mask. Init
// must fill the EEPROM and create the network client before the guest runs, and reset brings back
// the register defaults.
constexpr uint32_t REG_LIMIT = 0x16D4;   // indexes above this (offset 0x5B50) are not registers

// Register index of a byte offset.
constexpr uint32_t R(uint32_t offset) { return offset >> 2; }

constexpr uint32_t CTRL_RST = 1u << 26, CTRL_VME = 1u << 30;
constexpr uint32_t STATUS_LU = 1u << 1;
constexpr uint32_t RCTL_EN = 1u << 1, RCTL_UPE = 1u << 3, RCTL_MPE = 1u << 4, RCTL_BAM = 1u << 15,
                   RCTL_VFE = 1u << 18, RCTL_BSEX = 1u << 25;
constexpr uint32_t EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8, EECD_PRES = 0x100,
                   EECD_GNT = 0x80;
constexpr uint32_t EERD_START = 0x1, EERD_DONE = 0x10;
constexpr uint32_t MDIC_OP_WRITE = 0x04000000, MDIC_OP_READ = 0x08000000, MDIC_READY = 0x10000000,
                   MDIC_ERROR = 0x40000000;
constexpr uint8_t RXD_DD = 0x01, RXD_EOP = 0x02, RXD_IXSM = 0x04, RXD_VP = 0x08;
constexpr uint32_t RAH_AV = 0x80000000;

// Words 0 to 2 and the last word are placeholders: e1000_init overwrites them with the MAC address
// and the checksum, so an edit to the other words needs no checksum change here.
constexpr uint16_t eeprom_template[E1000_EEPROM_WORDS] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xffff, 0x0000, 0x0000, 0x0000,
    0x3000, 0x1000, 0x6403, 0x100e, 0x8086, 0x100e, 0x8086, 0x3040,
    0x0008, 0x2000, 0x7e14, 0x0048, 0x1000, 0x00d8, 0x0000, 0x2700,
    0x6cc9, 0x3150, 0x0722, 0x040b, 0x0984, 0x0000, 0xc000, 0x0706,
    0x1008, 0x0000, 0x0f04, 0x7fff, 0x4d01, 0xffff, 0xffff, 0xffff,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
    0x0100, 0x4000, 0x121c, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000,
};

constexpr uint16_t phy_reset[E1000_PHY_REGS] = {
    0x1140, 0x796d, 0x0141, 0x0c20, 0x0de1, 0x01e0, 0, 0, 0, 0x0e00, 0x3c00, 0, 0, 0, 0, 0,
    0x0360, 0xac00, 0, 0, 0x0d60,
};

enum : uint8_t { PHY_R = 1, PHY_W = 2, PHY_RW = 3 };
// Indexed by PHY register number. An entry of 0 makes mdic_write report an error for both reads
// and writes of that register.
constexpr uint8_t phy_access[E1000_PHY_REGS] = {
    PHY_RW, PHY_R, PHY_R, PHY_R, PHY_RW, PHY_R, 0, 0, 0, PHY_RW, PHY_R, 0, 0, 0, 0, 0,
    PHY_RW, PHY_R, 0, 0, PHY_RW, PHY_R,
};

// Takes the complete new set of causes, not an addition; e1000_set_ics is the one that merges. The
// line is a level, high while any cause is also set in IMS, so callers that change the mask must
// call this again with the current ICR to bring the line up to date.
void set_interrupt_cause(E1000State *s, uint32_t val)
{
    if (val)
        val |= E1000_ICR_INT_ASSERTED;
    s->mac_reg[R(E1000_ICR)] = s->mac_reg[R(E1000_ICS)] = val;
    irq_set_level(s->dev.intx[0], (s->mac_reg[R(E1000_IMS)] & val) != 0);
}

void set_rx_control(E1000State *s, uint32_t val)
{
    s->mac_reg[R(E1000_RCTL)] = val;
    // The row is picked by RCTL_BSEX and the column by bits 16 and 17: with BSEX set and a field
    // of 1 the buffer is 16384 bytes, without BSEX 1024.
    static constexpr uint32_t sizes[2][4] = {{2048, 1024, 512, 256}, {2048, 16384, 8192, 4096}};
    s->rxbuf_size = sizes[(val & RCTL_BSEX) ? 1 : 0][(val >> 16) & 3];
    // Used in e1000_receive as a shift of the ring length: field values 0, 1 and 2 put the
    // low-descriptor threshold at a half, a quarter and an eighth of the ring.
    s->rxbuf_min_shift = ((val >> 8) & 3) + 1;
}

// ---- EEPROM ----

void eecd_write(E1000State *s, uint32_t val)
{
    // Bit-banged serial EEPROM: the guest toggles SK through this register, data in is sampled on
    // the rising edge and the output position moves on the falling edge. Everything between edges
    // is just remembered in old_eecd, which eecd_read hands back.
    E1000EepromState &e = s->eecd_state;
    uint32_t oldval = e.old_eecd;
    e.old_eecd = val & 0x77;   // SK, CS, DI, FWE, REQ
    if (!((val ^ oldval) & EECD_SK))
        return;
    if (!(val & EECD_SK)) {
        // Moving on the falling edge keeps the output bit steady while the clock is high, which is
        // when a driver can sample it.
        e.bitnum_out++;
        return;
    }
    // A rising clock without chip select ends the command: the shift register and counters return
    // to zero, ready for a new opcode.
    if (!(val & EECD_CS)) {
        e.val_in = 0;
        e.bitnum_in = e.bitnum_out = e.reading = 0;
        e.old_eecd = EECD_SK;   // the next write is not a clock edge
        return;
    }
    e.val_in = e.val_in << 1 | ((val & EECD_DI) ? 1 : 0);
    // A command is nine bits, three of opcode and six of word address. For a read of word 3 the
    // bits are 110 000011, so bitnum_out becomes 3 * 16 - 1 = 47 and the falling edge that follows
    // moves it to 48, the top bit of word 3. For word 0 the value wraps to 0xffff and the same
    // edge brings it to 0.
    if (++e.bitnum_in == 9 && !e.reading) {
        e.bitnum_out = uint16_t((e.val_in & 0x3f) * 16 - 1);
        e.reading = ((e.val_in >> 6) & 7) == 6;
    }
}

uint32_t eecd_read(E1000State *s)
{
    const E1000EepromState &e = s->eecd_state;
    // Presence and grant are reported on every read, so a guest that requests access and polls for
    // the grant does not wait.
    uint32_t v = e.old_eecd | EECD_PRES | EECD_GNT;
    // Bits leave each word from the top: bitnum_out 48 selects word 3 and bit 15, 63 the same
    // word's bit 0. The index is masked to 6 bits, so reading past the last word wraps to the
    // first. With no read in progress the data line is high.
    if (!e.reading || ((s->eeprom_data[(e.bitnum_out >> 4) & 0x3f] >> (15 - (e.bitnum_out & 15))) & 1))
        v |= EECD_DO;
    return v;
}

uint32_t eerd_read(E1000State *s)
{
    uint32_t v = s->mac_reg[R(E1000_EERD)];
    // The lookup happens on the read, not when the guest writes EERD; the stored value keeps its
    // start bit, so each read repeats the lookup.
    if (!(v & EERD_START))
        return v;
    uint32_t r = v & ~EERD_START;
    // Nothing masks the bits above the address, so a value with any of them set counts as out of
    // range and returns done without data. An index that passes the check leaves the upper half of
    // r zero, free for the data word.
    uint32_t index = r >> 8;
    if (index >= E1000_EEPROM_WORDS)
        return r | EERD_DONE;
    return r | EERD_DONE | uint32_t(s->eeprom_data[index]) << 16;
}

void mdic_write(E1000State *s, uint32_t val)
{
    uint32_t data = val & 0xffff, addr = (val >> 16) & 0x1f;
    // Only PHY address 1 exists. For another address the old register value is kept and returned
    // with the error bit, and no PHY register is touched.
    if (((val >> 21) & 0x1f) != 1) {
        val = s->mac_reg[R(E1000_MDIC)] | MDIC_ERROR;
    } else if (val & MDIC_OP_READ) {
        // XOR with its own low 16 bits clears the data field, so the register value can be merged
        // in. When both operation bits are set, the read wins.
        if (phy_access[addr] & PHY_R)
            val = (val ^ data) | s->phy_reg[addr];
        else
            val |= MDIC_ERROR;
    } else if (val & MDIC_OP_WRITE) {
        if (phy_access[addr] & PHY_W)
            s->phy_reg[addr] = uint16_t(data);
        else
            val |= MDIC_ERROR;
    }
    // The operation finishes at once: ready is set in every case, errors included, so a polling
    // driver does not hang, and the interrupt cause serves those that wait for it.
    s->mac_reg[R(E1000_MDIC)] = val | MDIC_READY;
    e1000_set_ics(s, E1000_ICR_MDAC);
}

// ---- receive ----

bool vlan_enabled(E1000State *s) { return (s->mac_reg[R(E1000_CTRL)] & CTRL_VME) != 0; }
bool is_vlan_frame(E1000State *s, const uint8_t *buf)
{
    // The type is compared with the guest-programmed VET register, not a fixed 0x8100. It reads
    // bytes 12 and 13, so callers check the size first.
    return uint32_t(buf[12] << 8 | buf[13]) == (s->mac_reg[R(E1000_VET)] & 0xffff);
}

bool receive_filter(E1000State *s, const uint8_t *buf, size_t size)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr int mta_shift[4] = {4, 3, 2, 0};
    uint32_t rctl = s->mac_reg[R(E1000_RCTL)];
    // The VLAN table is consulted ahead of every accepting rule, so a frame it rejects is dropped
    // even in promiscuous mode.
    if (size >= 16 && is_vlan_frame(s, buf) && (rctl & RCTL_VFE)) {
        uint32_t vid = uint32_t(buf[14] << 8 | buf[15]);
        // The mask drops the priority bits above the 12-bit VLAN number. A tag of 0x2064 is VLAN
        // 100 and tests bit 4 of word 3, as 100 = 3 * 32 + 4.
        uint32_t vfta = s->mac_reg[R(E1000_VFTA) + ((vid >> 5) & 0x7f)];
        if (!(vfta & (1u << (vid & 31))))
            return false;
    }
    if (rctl & RCTL_UPE)
        return true;
    if ((buf[0] & 1) && (rctl & RCTL_MPE))
        return true;
    if ((rctl & RCTL_BAM) && !memcmp(buf, bcast, 6))
        return true;
    for (int i = 0; i < 16; i++) {
        // Each address takes two registers: the low one holds its first four bytes, lowest byte
        // first, and the high one the last two plus the valid bit.
        uint32_t lo = s->mac_reg[R(E1000_RA) + 2 * i], hi = s->mac_reg[R(E1000_RA) + 2 * i + 1];
        if (!(hi & RAH_AV))
            continue;
        uint8_t ra[6] = {uint8_t(lo), uint8_t(lo >> 8), uint8_t(lo >> 16), uint8_t(lo >> 24), uint8_t(hi),
                         uint8_t(hi >> 8)};
        if (!memcmp(buf, ra, 6))
            return true;
    }
    // Last resort: 12 bits taken from the final two address bytes pick one of 4096 table bits.
    // With shift 4, 01:00:5e:00:00:01 gives 0x0100 >> 4 = 0x10, bit 16 of word 0. No group bit is
    // tested, so a unicast address can match too.
    uint32_t f = (((uint32_t(buf[5]) << 8) | buf[4]) >> mta_shift[(rctl >> 12) & 3]) & 0xfff;
    return (s->mac_reg[R(E1000_MTA) + (f >> 5)] & (1u << (f & 31))) != 0;
}

// Whether the ring has a descriptor for the next frame: its head is short of the tail, or the
// tail was written since the last frame (which then goes in at the head).
bool rx_ring_has_room(E1000State *s)
{
    const uint32_t *mac = s->mac_reg;
    // rx_overrun_armed tells the two meanings of head equal to tail apart. It is set once a
    // descriptor is used, when equality means the ring has run out, and cleared by a tail write.
    return mac[R(E1000_RDH)] != mac[R(E1000_RDT)] || !s->rx_overrun_armed;
}

// The card's FIFO holds frames while receive is off or the guest has posted no descriptors, so
// the network core keeps them (and back-ends stop reading) instead of their being dropped. Here
// a head at the tail is no room even right after a tail write, as on the hardware: Linux's
// driver turns receive on with both at 0 and posts its buffers after, and a frame let in between
// (by receive's rule) would pass over every empty descriptor and mark it done.
int e1000_can_receive(VLANClientState *nc)
{
    auto *s = static_cast<E1000State *>(reinterpret_cast<NICState *>(nc)->opaque);
    if ((s->mac_reg[R(E1000_RCTL)] & RCTL_EN) && s->mac_reg[R(E1000_RDH)] != s->mac_reg[R(E1000_RDT)])
        return 1;
    // Without this mark the next tail write would not flush the queue, and the refused frames
    // would stay there.
    s->rx_held = true;
    return 0;
}

// Descriptors were posted: frames held back come in now, and the main loop comes round so that
// back-ends that stopped (the user-mode stack's queues, a tap) go on. Turning receive on lets
// nothing in: a driver does that before it posts its buffers, so a frame let in then would find
// a ring of empty descriptors.
void rx_posted(E1000State *s)
{
    if (!s->rx_held || !s->nic)
        return;
    // Cleared ahead of the flush, so that a frame refused during the flush can set it again for
    // the next tail write.
    s->rx_held = false;
    net_flush_queued_packets(&s->nic->nc);
    main_loop_kick_cpu();
}

uint64_t rx_desc_base(E1000State *s)
{
    return (uint64_t(s->mac_reg[R(E1000_RDBAH)]) << 32) + s->mac_reg[R(E1000_RDBAL)];
}

// The result tells the network core what became of the frame: negative for refused, 0 for keep it
// and retry later, positive for consumed. A frame the filter rejects counts as consumed, since
// retrying it would not help.
ssize_t e1000_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = static_cast<E1000State *>(reinterpret_cast<NICState *>(nc)->opaque);
    uint32_t *mac = s->mac_reg;
    if (!(mac[R(E1000_RCTL)] & RCTL_EN))
        return -1;
    // The 4 bytes of room for a frame check sequence go to the guest's buffer too.
    if (size + 4 > s->rxbuf_size)
        return -1;
    if (size < 14 || !receive_filter(s, buf, size))
        return ssize_t(size);

    uint16_t special = 0;
    uint8_t vlan_status = 0;
    const uint8_t *frame = buf;
    size_t frame_size = size;
    uint8_t stripped[12];
    if (vlan_enabled(s) && size >= 16 && is_vlan_frame(s, buf)) {
        special = uint16_t(buf[14] << 8 | buf[15]);
        // Stripping avoids a copy of the payload: the 12 address bytes are set aside and frame
        // points 4 bytes in, so that frame + 12 is the type field behind the tag. A tagged 64-byte
        // frame becomes 60 bytes, and total is 64 again with the check sequence.
        memcpy(stripped, buf, 12);
        frame = buf + 4;
        frame_size -= 4;
        vlan_status = RXD_VP;
    }
    uint32_t total = uint32_t(frame_size) + 4;

    // The walk visits each descriptor of the ring at most once; a ring of no descriptors, or a
    // head outside it, has no room.
    uint32_t ring = mac[R(E1000_RDLEN)] / 16;
    if (!ring || mac[R(E1000_RDH)] >= ring) {
        e1000_set_ics(s, E1000_ICR_RXO);
        return -1;
    }
    // No descriptor for it yet: the network core keeps the frame until the guest posts some.
    if (!rx_ring_has_room(s)) {
        s->rx_held = true;
        return 0;
    }
    uint32_t start = mac[R(E1000_RDH)];
    uint64_t buffer_addr;
    do {
        // The first pass cannot stop here, as room was just checked; this ends a walk that has run
        // through descriptors without a buffer and caught up with the tail.
        if (mac[R(E1000_RDH)] == mac[R(E1000_RDT)] && s->rx_overrun_armed) {
            e1000_set_ics(s, E1000_ICR_RXO);
            return -1;
        }
        uint64_t desc_addr = rx_desc_base(s) + 16ull * mac[R(E1000_RDH)];
        uint8_t desc[16];
        phys_mem_read(desc_addr, desc, 16);
        memcpy(&buffer_addr, desc, 8);
        desc[14] = uint8_t(special);
        desc[15] = uint8_t(special >> 8);
        // Set for a descriptor with a null buffer address too. Such a descriptor goes back to the
        // guest as done but without EOP or a length, and the walk moves on to the next.
        desc[12] |= vlan_status | RXD_DD;
        if (buffer_addr) {
            if (frame != buf) {
                phys_mem_write(buffer_addr, stripped, 12);
                phys_mem_write(buffer_addr + 12, frame + 12, int(frame_size - 12));
            } else {
                phys_mem_write(buffer_addr, frame, int(frame_size));
            }
            static const uint8_t fcs[4] = {};
            // No check sequence is computed: four zero bytes stand in its place, and the length
            // given to the guest includes them.
            phys_mem_write(buffer_addr + frame_size, fcs, 4);
            desc[8] = uint8_t(total);
            desc[9] = uint8_t(total >> 8);
            desc[12] |= RXD_EOP | RXD_IXSM;
        }
        // Written after the frame data, so a guest that sees the done bit finds the buffer already
        // filled.
        phys_mem_write(desc_addr, desc, 16);
        if (++mac[R(E1000_RDH)] >= ring)
            mac[R(E1000_RDH)] = 0;
        s->rx_overrun_armed = 1;
        if (mac[R(E1000_RDH)] == start) {
            e1000_set_ics(s, E1000_ICR_RXO);
            return -1;
        }
    } while (!buffer_addr);

    mac[R(E1000_GPRC)]++;
    mac[R(E1000_TPR)]++;
    e1000_count_octets(s, E1000_TORL, total);

    uint32_t causes = E1000_ICR_RXT0;
    uint32_t rdh = mac[R(E1000_RDH)], rdt = mac[R(E1000_RDT)];
    // Unwraps the tail when it lies behind the head. With 256 descriptors, head 250 and tail 10,
    // this gives 10 + 256 - 250 = 16 free, or 256 bytes of ring; at shift 1 the threshold is 4096
    // >> 1 = 2048, so the low-descriptor cause is raised.
    uint32_t free_desc = (rdt < rdh ? rdt + mac[R(E1000_RDLEN)] / 16 : rdt) - rdh;
    if (free_desc * 16 <= (mac[R(E1000_RDLEN)] >> s->rxbuf_min_shift))
        causes |= E1000_ICR_RXDMT0;
    e1000_set_ics(s, causes);
    return ssize_t(total);
}

void e1000_cleanup(VLANClientState *nc)
{
    // The client can go away before the device does; the null pointer is what transmit, rx_posted
    // and e1000_exit test before using it.
    static_cast<E1000State *>(reinterpret_cast<NICState *>(nc)->opaque)->nic = nullptr;
}

void e1000_link_status_changed(VLANClientState *nc)
{
    auto *s = static_cast<E1000State *>(reinterpret_cast<NICState *>(nc)->opaque);
    uint32_t old = s->mac_reg[R(E1000_STATUS)];
    if (nc->link_down)
        s->mac_reg[R(E1000_STATUS)] &= ~STATUS_LU;
    else
        s->mac_reg[R(E1000_STATUS)] |= STATUS_LU;
    // Raised on a real change only, so a repeated notification of the same link state does not
    // interrupt the guest.
    if (s->mac_reg[R(E1000_STATUS)] != old)
        e1000_set_ics(s, E1000_ICR_LSC);
}

NetClientKind e1000_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = e1000_receive,
    .can_receive = e1000_can_receive,
    .cleanup = e1000_cleanup,
    .link_status_changed = e1000_link_status_changed,
};

// ---- register access ----

uint32_t read_and_clear(uint32_t &reg)
{
    uint32_t v = reg;
    reg = 0;
    return v;
}

template <unsigned Bytes>
uint32_t mmio_read_narrow(void *opaque, uint64_t addr)
{
    // Goes through the full 32-bit read, side effects included: reading one byte of ICR clears all
    // of its causes.
    uint32_t v = e1000_mmio_readl(opaque, addr & ~3ull) >> ((addr & 3) * 8);
    return v & ((1u << (Bytes * 8)) - 1);
}

template <unsigned Bytes>
void mmio_write_narrow(void *opaque, uint64_t addr, uint32_t val)
{
    // Bytes must be 1 or 2, since 4 would shift by the full width of the type. The rest of the
    // 32-bit word is written as zero, not merged with the register's old contents.
    val &= (1u << (Bytes * 8)) - 1;
    e1000_mmio_writel(opaque, addr & ~3ull, val << ((addr & 3) * 8));
}

void e1000_mmio_map(PCIDevice *dev, int, uint64_t addr, uint64_t size, int)
{
    auto *s = odev_outer<E1000State>(&dev->odev);
    phys_mem_register_range(addr, uint32_t(size), uint32_t(s->mmio_slot), 0);
    // Only a few registers have side effects a translated block must see at once.
    static constexpr uint32_t registers[] = {E1000_MDIC, E1000_ICR, E1000_ICS, E1000_IMS,
                                             E1000_IMC, E1000_TCTL, E1000_TDT};
    uint32_t from = 0;
    for (uint32_t reg : registers) {
        mmio_range_hint_add(addr + from, reg - from);
        from = reg + 4;
    }
    mmio_range_hint_add(addr + from, uint32_t(size) - from);
}

// The I/O window has no registers.
void e1000_io_map(PCIDevice *, int, uint64_t, uint64_t, int) {}

void e1000_reset(DeviceState *d)
{
    auto *s = odev_outer<E1000State>(d);
    memcpy(s->phy_reg, phy_reset, sizeof(s->phy_reg));
    // This also turns the receiver off. rxbuf_size needs no reset value, because e1000_receive
    // tests RCTL_EN before it, and setting that bit goes through set_rx_control.
    memset(s->mac_reg, 0, sizeof(s->mac_reg));
    s->mac_reg[R(E1000_CTRL)] = 0x00140240;
    s->mac_reg[R(E1000_STATUS)] = 0x80080783;
    s->mac_reg[R(E1000_LEDCTL)] = 0x00000602;
    s->mac_reg[R(E1000_PBA)] = 0x00100030;
    s->mac_reg[R(E1000_MANC)] = 0x00222300;
    s->rxbuf_min_shift = 1;
    s->rx_overrun_armed = 0;
    memset(&s->tx, 0, sizeof(s->tx));
}

// ---- saved state ----

using namespace pcfield;

bool is_version_1(void *, int version_id) { return version_id == 1; }

#define E1000_FIELD(kind, f) kind(#f, offsetof(E1000State, f))
#define E1000_REG(r) u32("mac_reg[" #r "]", offsetof(E1000State, mac_reg) + 4 * R(E1000_##r))

// A version 1 stream carries one more unused 4-byte word than version 2, so the field table lists
// this twice, once for version 1 alone and once for both.
constexpr StateField reserved_word(bool only_v1)
{
    return {.name = "reserved", .offset = offsetof(E1000State, reserved), .size = 4,
            .type = &vmstate_info_unused_buffer, .flags = FIELD_BUFFER,
            .exists = only_v1 ? is_version_1 : nullptr};
}

// The order here is the layout of the saved stream, so moving, adding or removing an entry breaks
// loading of existing states unless the version changes with it. The transmit data starts 4 bytes
// into tx.frame; those leading bytes are room for a VLAN tag and are not saved.
const StateField e1000_fields[] = {
    structs("dev", offsetof(E1000State, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    reserved_word(true),
    reserved_word(false),
    E1000_FIELD(u32, rxbuf_size), E1000_FIELD(u32, rxbuf_min_shift),
    E1000_FIELD(u32, eecd_state.val_in), E1000_FIELD(u16, eecd_state.bitnum_in),
    E1000_FIELD(u16, eecd_state.bitnum_out), E1000_FIELD(u16, eecd_state.reading),
    E1000_FIELD(u32, eecd_state.old_eecd),
    E1000_FIELD(u8, tx.ipcss), E1000_FIELD(u8, tx.ipcso), E1000_FIELD(u16, tx.ipcse),
    E1000_FIELD(u8, tx.tucss), E1000_FIELD(u8, tx.tucso), E1000_FIELD(u16, tx.tucse),
    E1000_FIELD(u32, tx.paylen), E1000_FIELD(u8, tx.hdr_len), E1000_FIELD(u16, tx.mss),
    E1000_FIELD(u16, tx.size), E1000_FIELD(u16, tx.tso_frames), E1000_FIELD(u8, tx.sum_needed),
    scalar("tx.ip", offsetof(E1000State, tx.ip), 1, &vmstate_info_int8),
    scalar("tx.tcp", offsetof(E1000State, tx.tcp), 1, &vmstate_info_int8),
    buffer("tx.header", offsetof(E1000State, tx.header), E1000_TX_HEADER),
    buffer("tx.data", offsetof(E1000State, tx.frame) + 4, E1000_TX_DATA),
    array("eeprom_data", offsetof(E1000State, eeprom_data), 2, E1000_EEPROM_WORDS, &vmstate_info_uint16),
    array("phy_reg", offsetof(E1000State, phy_reg), 2, E1000_PHY_REGS, &vmstate_info_uint16),
    E1000_REG(CTRL), E1000_REG(EECD), E1000_REG(EERD), E1000_REG(GPRC), E1000_REG(GPTC), E1000_REG(ICR),
    E1000_REG(ICS), E1000_REG(IMC), E1000_REG(IMS), E1000_REG(LEDCTL), E1000_REG(MANC), E1000_REG(MDIC),
    E1000_REG(MPC), E1000_REG(PBA), E1000_REG(RCTL), E1000_REG(RDBAH), E1000_REG(RDBAL), E1000_REG(RDH),
    E1000_REG(RDLEN), E1000_REG(RDT), E1000_REG(STATUS), E1000_REG(SWSM), E1000_REG(TCTL), E1000_REG(TDBAH),
    E1000_REG(TDBAL), E1000_REG(TDH), E1000_REG(TDLEN), E1000_REG(TDT), E1000_REG(TORH), E1000_REG(TORL),
    E1000_REG(TOTH), E1000_REG(TOTL), E1000_REG(TPR), E1000_REG(TPT), E1000_REG(TXDCTL), E1000_REG(WUFC),
    E1000_REG(VET),
    array("mac_reg[RA]", offsetof(E1000State, mac_reg) + 4 * R(E1000_RA), 4, 32, &vmstate_info_uint32),
    array("mac_reg[MTA]", offsetof(E1000State, mac_reg) + 4 * R(E1000_MTA), 4, 128, &vmstate_info_uint32),
    array("mac_reg[VFTA]", offsetof(E1000State, mac_reg) + 4 * R(E1000_VFTA), 4, 128, &vmstate_info_uint32),
    {},
};

#undef E1000_FIELD
#undef E1000_REG

// A loaded size beyond the assembly buffer cannot occur (it is 16 bits wide); the receive buffer
// size and threshold shift are recomputed from the loaded RCTL so a crafted stream cannot set
// values the register could not give.
int e1000_post_load(void *opaque, int)
{
    auto *s = static_cast<E1000State *>(opaque);
    set_rx_control(s, s->mac_reg[R(E1000_RCTL)]);
    // The ring positions get the same 16-bit limit that a register write applies, since loading
    // bypasses e1000_mmio_writel.
    s->mac_reg[R(E1000_RDH)] &= 0xffff;
    s->mac_reg[R(E1000_RDT)] &= 0xffff;
    s->mac_reg[R(E1000_TDH)] &= 0xffff;
    s->mac_reg[R(E1000_TDT)] &= 0xffff;
    return 0;
}

// ---- the PCI function ----

int e1000_init(PCIDevice *dev)
{
    auto *s = odev_outer<E1000State>(&dev->odev);
    uint8_t *cfg = dev->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x8086);
    pci_set_word(cfg + PCI_DEVICE_ID, 0x100E);
    pci_set_word(cfg + PCI_STATUS, 0x0010);
    cfg[PCI_REVISION_ID] = 0x03;
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0200);
    cfg[PCI_CACHE_LINE_SIZE] = 0x10;
    // Pin 1 is INTA, matching intx[0], the line set_interrupt_cause drives.
    cfg[PCI_INTERRUPT_PIN] = 1;

    // Ordered by access width: one, two, then four bytes.
    static constexpr IoMemReadFn reads[3] = {mmio_read_narrow<1>, mmio_read_narrow<2>, e1000_mmio_readl};
    static constexpr IoMemWriteFn writes[3] = {mmio_write_narrow<1>, mmio_write_narrow<2>, e1000_mmio_writel};
    s->mmio_slot = io_mem_register(reads, writes, s);
    pci_declare_bar(dev, 0, 0x20000, 0, e1000_mmio_map);
    pci_declare_bar(dev, 1, 0x40, PCI_BAR_SPACE_IO, e1000_io_map);

    memcpy(s->eeprom_data, eeprom_template, sizeof(s->eeprom_data));
    net_set_default_macaddr(s->conf.macaddr);
    // Each word holds two address bytes, the earlier one in the low half: an address starting
    // 52:54 gives 0x5452 in word 0.
    for (int i = 0; i < 3; i++)
        s->eeprom_data[i] = uint16_t(s->conf.macaddr[2 * i + 1] << 8 | s->conf.macaddr[2 * i]);
    uint16_t sum = 0;
    for (int i = 0; i < E1000_EEPROM_WORDS - 1; i++)
        sum = uint16_t(sum + s->eeprom_data[i]);
    // Makes all 64 words add up to 0xBABA modulo 65536, the sum drivers test for, so it has to
    // come after the address is stored. If the others sum to 0xC000, the word wraps to 0xFABA.
    s->eeprom_data[E1000_EEPROM_WORDS - 1] = uint16_t(0xBABA - sum);

    s->nic = orva_new_nic(&e1000_client_kind, &s->conf, dev->odev.info->name, dev->odev.id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
    e1000_reset(&dev->odev);
    return 0;
}

int e1000_exit(PCIDevice *dev)
{
    auto *s = odev_outer<E1000State>(&dev->odev);
    io_mem_unregister(s->mmio_slot);
    // nic is null here if e1000_cleanup has already run.
    if (s->nic)
        net_delete_client(&s->nic->nc);
    return 0;
}

const DeviceProperty e1000_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, E1000State, conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, E1000State, conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, E1000State, conf.peer, nullptr),
    ODEV_PROP_END,
};

PCIDeviceKind e1000_kind = {
    .odev = {.name = "e1000", .desc = "Intel Gigabit Ethernet", .size = sizeof(E1000State), .props = e1000_props,
             .reset = e1000_reset, .vmsd = &vmstate_e1000},
    .pci_init = e1000_init,
    .pci_exit = e1000_exit,
    .default_romfile = "pxe-e1000.bin",
};

void e1000_register() { pci_register_kind(&e1000_kind); }

__attribute__((constructor)) void e1000_module() { module_init_add(e1000_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_e1000 = {
    .name = "e1000", .version_id = 2, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .post_load = e1000_post_load, .fields = e1000_fields};

void e1000_set_ics(E1000State *s, uint32_t causes)
{
    set_interrupt_cause(s, s->mac_reg[R(E1000_ICR)] | causes);
}

void e1000_count_octets(E1000State *s, uint32_t low_reg, uint32_t bytes)
{
    uint32_t &lo = s->mac_reg[R(low_reg)];
    lo += bytes;
    // The sum is smaller than what was added exactly when it wrapped: 0xffffffc0 + 0x80 leaves
    // 0x40, and the carry goes to the next register, so the high half must directly follow the low
    // one.
    if (lo < bytes)
        s->mac_reg[R(low_reg) + 1]++;
}

uint32_t e1000_mmio_readl(void *opaque, uint64_t addr)
{
    auto *s = static_cast<E1000State *>(opaque);
    uint32_t index = uint32_t(addr & 0x1fffc) >> 2;
    if (index > REG_LIMIT)
        return 0;
    uint32_t *mac = s->mac_reg;
    uint32_t offset = index << 2;
    switch (offset) {
    case E1000_EECD: return eecd_read(s);
    case E1000_EERD: return eerd_read(s);
    case E1000_ICR: {
        uint32_t v = mac[index];
        // Reading ICR acknowledges everything: the causes are cleared and the line drops, so the
        // value is taken first.
        set_interrupt_cause(s, 0);
        return v;
    }
    case E1000_IMC: return 0;
    case E1000_GPRC: case E1000_GPTC: case E1000_TPR: case E1000_TPT: return read_and_clear(mac[index]);
    case E1000_TORH: case E1000_TOTH: {
        uint32_t v = mac[index];
        // Reading the high half clears both, so a guest that wants the full 64-bit count reads the
        // low half first.
        mac[index] = mac[index - 1] = 0;
        return v;
    }
    case E1000_CTRL: case E1000_STATUS: case E1000_MDIC: case E1000_VET: case E1000_ICS: case E1000_IMS:
    case E1000_RCTL: case E1000_TCTL: case E1000_LEDCTL: case E1000_PBA: case E1000_RDBAL: case E1000_RDBAH:
    case E1000_RDLEN: case E1000_RDH: case E1000_RDT: case E1000_TDBAL: case E1000_TDBAH: case E1000_TDLEN:
    case E1000_TDH: case E1000_TDT: case E1000_TXDCTL: case E1000_TORL: case E1000_TOTL: case E1000_WUFC:
    case E1000_MANC: case E1000_SWSM:
        return mac[index];
    default:
        break;
    }
    if ((offset >= E1000_CRCERRS && offset <= E1000_MPC) || (offset >= E1000_MTA && offset < E1000_MTA + 512) ||
        (offset >= E1000_RA && offset < E1000_RA + 128) || (offset >= E1000_VFTA && offset < E1000_VFTA + 512))
        return mac[index];
    return 0;
}

void e1000_mmio_writel(void *opaque, uint64_t addr, uint32_t val)
{
    auto *s = static_cast<E1000State *>(opaque);
    uint32_t index = uint32_t(addr & 0x1fffc) >> 2;
    if (index > REG_LIMIT)
        return;
    uint32_t *mac = s->mac_reg;
    uint32_t offset = index << 2;
    switch (offset) {
    // The reset bit is dropped, so it reads back as 0; the write does not call e1000_reset.
    case E1000_CTRL: mac[index] = val & ~CTRL_RST; return;
    case E1000_EECD: eecd_write(s, val); return;
    case E1000_MDIC: mdic_write(s, val); return;
    // Writing a 1 clears that cause; zeros leave theirs pending.
    case E1000_ICR: set_interrupt_cause(s, mac[index] & ~val); return;
    case E1000_ICS: e1000_set_ics(s, val); return;
    case E1000_IMS:
        mac[R(E1000_IMS)] |= val;
        // The causes stay the same; the call recomputes the line, so unmasking a cause that is
        // already pending raises the interrupt at once.
        set_interrupt_cause(s, mac[R(E1000_ICR)]);
        return;
    case E1000_IMC:
        mac[R(E1000_IMS)] &= ~val;
        set_interrupt_cause(s, mac[R(E1000_ICR)]);
        return;
    case E1000_RCTL: set_rx_control(s, val); return;
    // Either write can start transmission: a new tail posts descriptors, and enabling the
    // transmitter sends those already posted. The guest's write returns after the ring has been
    // processed.
    case E1000_TCTL: case E1000_TDT:
        mac[index] = val;
        mac[R(E1000_TDT)] &= 0xffff;
        e1000_start_xmit(s);
        return;
    // Rounds down to 128 bytes, 8 descriptors. The largest length, 0xfff80, is 65528 descriptors,
    // so every index in the ring fits the 16-bit head and tail.
    case E1000_RDLEN: case E1000_TDLEN: mac[index] = val & 0xfff80; return;
    case E1000_RDH: case E1000_TDH: mac[index] = val & 0xffff; return;
    case E1000_RDT:
        mac[index] = val & 0xffff;
        // The tail is stored and the overrun state disarmed before frames are let in, because
        // receive reads both to decide whether there is room.
        s->rx_overrun_armed = 0;
        rx_posted(s);
        return;
    case E1000_EERD: case E1000_VET: case E1000_LEDCTL: case E1000_PBA: case E1000_RDBAL: case E1000_RDBAH:
    case E1000_TDBAL: case E1000_TDBAH: case E1000_TXDCTL: case E1000_WUFC: case E1000_SWSM:
        mac[index] = val;
        return;
    default:
        break;
    }
    // The filter tables are plain storage that receive_filter reads for each frame. Writes to any
    // other offset, such as STATUS or the counters, are ignored.
    if ((offset >= E1000_MTA && offset < E1000_MTA + 512) || (offset >= E1000_RA && offset < E1000_RA + 128) ||
        (offset >= E1000_VFTA && offset < E1000_VFTA + 512))
        mac[index] = val;
}
