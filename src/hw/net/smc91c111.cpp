// The SMC91C111: banked registers, the packet MMU with its FIFOs, transmit, receive with the
// frame's CRC and control bytes, and the board's creator.
#include "hw/net/smc91c111.h"

#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "core/module.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/net/sysbus-nic.h"

namespace {

// The bits of the control registers that change behaviour here; the other bits are stored and read
// back. TCR_TXEN gates do_tx, RCR_RXEN gates receive, and CTR_AUTO_RELEASE decides whether a sent
// packet is freed at once or listed as done for the guest.
constexpr uint16_t TCR_TXEN = 0x0001, TCR_PAD_EN = 0x0080;
constexpr uint16_t RCR_RXEN = 0x0100, RCR_STRIP_CRC = 0x0200, RCR_SOFT_RST = 0x8000;
constexpr uint16_t CTR_AUTO_RELEASE = 0x0800;
constexpr uint16_t PTR_AUTOINCR = 0x4000, PTR_RCV = 0x8000;
// Must stay a power of two, since addresses are reduced with WINDOW - 1.
constexpr uint32_t WINDOW = 16;

// The cast relies on the client state sitting at the start of NICState; opaque is the card handed
// to orva_new_nic in smc91c111_init1.
Smc91c111Card *card_of(VLANClientState *nc)
{
    return static_cast<Smc91c111Card *>(reinterpret_cast<NICState *>(nc)->opaque);
}

// The registers are 16 bits wide but written a byte at a time, so each helper keeps the other
// half: with 0x1210 in reg, set_low of 0x34 gives 0x1234 and set_high of 0x56 gives 0x5610.
void set_low(uint16_t &reg, uint32_t v) { reg = uint16_t((reg & 0xff00) | (v & 0xff)); }
void set_high(uint16_t &reg, uint32_t v) { reg = uint16_t((reg & 0x00ff) | (v & 0xff) << 8); }

// Recomputes the interrupt line, and has to run after a change to int_status, int_mask or the
// transmit counts. The two transmit causes follow the queues: while tx_count is 0 or tx_done_count
// is not, an acknowledged cause is set again here. This function only adds causes; clearing them
// is left to the callers.
void update(Smc91c111Card *s)
{
    if (s->tx_count == 0)
        s->int_status |= SMC91C111_INT_TX_EMPTY;
    if (s->tx_done_count != 0)
        s->int_status |= SMC91C111_INT_TX;
    irq_set_level(s->irq, (s->int_status & s->int_mask) != 0);
}

// Takes the lowest free packet, bit i of allocated_mask standing for packet i: a mask of 0b0101
// returns 1 and becomes 0b0111. Transmit and receive draw on this same pool.
int allocate_packet(Smc91c111Card *s)
{
    for (int i = 0; i < SMC91C111_PACKETS; i++) {
        if (!(s->allocated_mask & (1 << i))) {
            s->allocated_mask |= 1 << i;
            return i;
        }
    }
    return SMC91C111_NONE;
}

void tx_alloc(Smc91c111Card *s)
{
    // On failure alloc_result stays SMC91C111_NONE, which doubles as the mark of a request still
    // waiting; release_packet looks for it.
    s->alloc_result = allocate_packet(s);
    if (s->alloc_result != SMC91C111_NONE) {
        s->int_status |= SMC91C111_INT_ALLOC;
        update(s);
    }
}

// Drops the oldest received entry without freeing its packet, which is why MMU command 4 calls
// release_packet as well. The receive cause then tracks whether anything is left. Popping an empty
// FIFO is harmless and just clears the cause.
void pop_rx_fifo(Smc91c111Card *s)
{
    if (s->rx_count) {
        s->rx_count--;
        // The count is already lowered, so it equals the number of entries to shift: {2, 0, 1}
        // becomes {0, 1} by moving two.
        memmove(s->rx_queue, s->rx_queue + 1, sizeof(int) * size_t(s->rx_count));
    }
    if (s->rx_count)
        s->int_status |= SMC91C111_INT_RCV;
    else
        s->int_status &= uint8_t(~SMC91C111_INT_RCV);
    update(s);
}

// Leaves the interrupt line alone; the caller runs update afterwards.
void pop_tx_done_fifo(Smc91c111Card *s)
{
    if (!s->tx_done_count)
        return;
    s->tx_done_count--;
    memmove(s->tx_done_queue, s->tx_done_queue + 1, sizeof(int) * size_t(s->tx_done_count));
}

// Needs n in 0 to 3, which the callers check or take from a queue. With all four packets in use
// and a request waiting, releasing 2 turns the mask from 0xf to 0xb, and tx_alloc at once hands 2
// out again and raises the allocation cause. Only bookkeeping changes: the packet's bytes stay as
// they were.
void release_packet(Smc91c111Card *s, int n)
{
    s->allocated_mask &= ~(1 << n);
    if (s->alloc_result == SMC91C111_NONE)
        tx_alloc(s);   // a pending transmit allocation gets the packet
    update(s);
}

// Sends the whole transmit queue in order. With the transmitter off the entries stay queued, and a
// later queue_tx that finds TCR_TXEN set sends them along with its own. A packet holds two status
// bytes, a two-byte little-endian count, the data and a control byte; the count covers the data
// and six bytes more.
void do_tx(Smc91c111Card *s)
{
    if (!(s->tcr & TCR_TXEN))
        return;
    for (int i = 0; i < s->tx_count; i++) {
        int n = s->tx_queue[i];
        uint8_t *p = s->packet_memory[n];
        p[0] = 0x01;   // status 0x4001
        p[1] = 0x40;
        // The byte count comes from the guest: it is kept to the buffer, so that the control
        // byte and the frame lie inside it.
        int count = p[2] | p[3] << 8;
        if (count < 6)
            count = 6;
        if (count > SMC91C111_PACKET_SIZE)
            count = SMC91C111_PACKET_SIZE;
        uint8_t *data = p + 4;
        int len = count - 6;
        // With a count of 70, len is 64, data[64] is the possible odd byte and data[65] the
        // control byte; bit 0x20 there makes the frame 65 bytes. This test has to come before the
        // padding, which can overwrite the control byte.
        if (data[len + 1] & 0x20)
            len++;   // odd length: the last byte sits before the control byte
        if (len < 64 && (s->tcr & TCR_PAD_EN)) {
            memset(data + len, 0, size_t(64 - len));
            len = 64;
        }
        // A released packet is not listed as done, as its number may already belong to a new
        // allocation. Its bytes are still in place for the send below.
        if (s->ctr & CTR_AUTO_RELEASE)
            release_packet(s, n);
        else if (s->tx_done_count < SMC91C111_PACKETS)
            s->tx_done_queue[s->tx_done_count++] = n;
        // nic is null once smc91c111_cleanup has run; the queue is still drained then.
        if (s->nic && len)
            net_send_packet(&s->nic->nc, data, len);
    }
    // Cleared only after the loop, so the updates made by release_packet do not report an empty
    // queue while frames remain.
    s->tx_count = 0;
    update(s);
}

void queue_tx(Smc91c111Card *s, int n)
{
    // The queue can fill only while the transmitter is off, since do_tx otherwise empties it; a
    // further packet is then ignored.
    if (s->tx_count == SMC91C111_PACKETS)
        return;
    s->tx_queue[s->tx_count++] = n;
    do_tx(s);
}

// Used at creation and for a soft reset. Clearing rcr also drops the RCR_SOFT_RST bit that asked
// for the reset, and the zero mask makes update lower the line. The gpr register, the station
// address and the packet memory are left alone.
void card_reset(Smc91c111Card *s)
{
    s->bank = 0;
    s->tx_count = s->rx_count = s->tx_done_count = 0;
    s->allocated_mask = 0;
    s->packet_number = 0;
    s->alloc_result = 0;
    s->tcr = 0;
    s->rcr = 0;
    s->cr = 0xA0B1;
    s->ctr = 0x1210;
    s->ptr = 0;
    s->early_rx = 0x1F;
    s->int_status = SMC91C111_INT_TX_EMPTY;
    s->int_mask = 0;
    update(s);
}

// The command is the top three bits of the byte: 0x20 is command 1, 0xC0 is command 6. The caller
// passes at most 0xff, so the switch covers every value.
void mmu_command(Smc91c111Card *s, uint32_t val)
{
    switch (val >> 5) {
    case 0: break;
    case 1:
        // The old result and cause are withdrawn and the line updated before the new attempt, so a
        // raised allocation cause belongs to this request. If no packet is free, the request stays
        // pending.
        s->alloc_result = SMC91C111_NONE;
        s->int_status &= uint8_t(~SMC91C111_INT_ALLOC);
        update(s);
        tx_alloc(s);
        break;
    case 2:
        s->allocated_mask = 0;
        s->tx_count = s->rx_count = s->tx_done_count = 0;
        // A result other than SMC91C111_NONE also ends a pending request.
        s->alloc_result = 0;
        break;
    case 3: pop_rx_fifo(s); break;
    case 4:
        // The release must come first: the pop shifts another entry into rx_queue[0].
        if (s->rx_count)
            release_packet(s, s->rx_queue[0]);
        pop_rx_fifo(s);
        break;
    case 5:
        if (s->packet_number < SMC91C111_PACKETS)   // other numbers name no packet
            release_packet(s, s->packet_number);
        break;
    case 6:
        if (s->packet_number < SMC91C111_PACKETS)
            queue_tx(s, s->packet_number);
        break;
    case 7:
        // Only the queues are emptied; the packets they named stay allocated.
        s->tx_count = 0;
        s->tx_done_count = 0;
        break;
    }
}

// The packet byte the data register at offset reaches, or null for a packet number above 3.
uint8_t *data_byte(Smc91c111Card *s, uint32_t offset)
{
    int n = (s->ptr & PTR_RCV) ? s->rx_queue[0] : s->packet_number;
    uint32_t p = s->ptr & 0x7ff;
    // With auto-increment the register offset is ignored and each byte access moves the pointer,
    // wrapping within 11 bits: 0x4010 reaches byte 0x010 and becomes 0x4011, 0x47ff becomes
    // 0x4000. Otherwise the offset selects the byte: pointer 0x0010 at offset 10 reaches 0x012.
    // The pointer advances even when null is returned.
    if (s->ptr & PTR_AUTOINCR)
        s->ptr = uint16_t((s->ptr & ~0x7ff) | ((s->ptr + 1) & 0x7ff));
    else
        p = (p + (offset & 3)) & 0x7ff;
    if (n < 0 || n >= SMC91C111_PACKETS)
        return nullptr;
    return &s->packet_memory[n][p];
}

void bad_reg_write(Smc91c111Card *s, uint32_t offset)
{
    fprintf(stderr, "smc91c111_write: Bad reg %d:%x\n", s->bank, offset);
}

void writeb(Smc91c111Card *s, uint32_t offset, uint32_t value)
{
    // The bank select answers in every bank, so the guest can leave even a bank number that has no
    // registers.
    if (offset == 14) {
        s->bank = int(value & 0xff);
        return;
    }
    if (offset == 15)
        return;
    // Registers whose writes are ignored return silently; a break leads to the bad-register
    // message at the end.
    switch (s->bank) {
    case 0:
        switch (offset) {
        case 0: set_low(s->tcr, value); return;
        case 1: set_high(s->tcr, value); return;
        case 4: set_low(s->rcr, value); return;
        case 5:
            set_high(s->rcr, value);
            if (s->rcr & RCR_SOFT_RST)
                card_reset(s);
            return;
        case 10: case 11: return;
        default: break;
        }
        break;
    case 1:
        switch (offset) {
        case 0: set_low(s->cr, value); return;
        case 1: set_high(s->cr, value); return;
        case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: return;
        case 10: set_low(s->gpr, value); return;
        case 11: set_high(s->gpr, value); return;
        case 12:
            if (value & 1)
                fprintf(stderr, "smc91c111:EEPROM store not implemented\n");
            if (value & 2)
                fprintf(stderr, "smc91c111:EEPROM reload not implemented\n");
            // The two EEPROM command bits are not stored, so they read back as 0.
            set_low(s->ctr, value & ~3u);
            return;
        case 13: set_high(s->ctr, value); return;
        default: break;
        }
        break;
    case 2:
        switch (offset) {
        case 0: mmu_command(s, value & 0xff); return;
        case 1: return;
        case 2: s->packet_number = int(value & 0xff); return;
        case 3: case 4: case 5: return;
        case 6: set_low(s->ptr, value); return;
        case 7: set_high(s->ptr, value); return;
        case 8: case 9: case 10: case 11:
            if (uint8_t *p = data_byte(s, offset))
                *p = uint8_t(value);
            return;
        case 12:
            // Causes outside 0xd6 cannot be acknowledged: writing 0xff over a status of 0x0f
            // leaves 0x09. Acknowledging the transmit cause also retires one finished packet, and
            // update then raises the cause again if more are waiting.
            s->int_status &= uint8_t(~(value & 0xd6));
            if (value & SMC91C111_INT_TX)
                pop_tx_done_fifo(s);
            update(s);
            return;
        case 13:
            s->int_mask = uint8_t(value);
            update(s);
            return;
        default: break;
        }
        break;
    case 3:
        switch (offset) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 13: return;
        case 12: s->early_rx = uint16_t(value & 0x1f); return;
        default: break;
        }
        break;
    default: break;
    }
    bad_reg_write(s, offset);
}

// Not free of side effects: reading the data registers moves the pointer when auto-increment is
// on.
uint32_t readb(Smc91c111Card *s, uint32_t offset)
{
    if (offset == 14)
        return uint32_t(s->bank);
    if (offset == 15)
        return 0x33;
    switch (s->bank) {
    case 0:
        switch (offset) {
        case 0: return s->tcr & 0xff;
        case 1: return s->tcr >> 8;
        case 2: return 0;
        case 3: return 0x40;
        case 4: return s->rcr & 0xff;
        case 5: return s->rcr >> 8;
        case 6: case 7: return 0;
        case 8: return SMC91C111_PACKETS;
        case 9: return uint32_t(__builtin_popcount(unsigned(s->allocated_mask)));
        case 10: case 11: return 0;
        default: break;
        }
        break;
    case 1:
        switch (offset) {
        case 0: return s->cr & 0xff;
        case 1: return s->cr >> 8;
        case 2: case 3: return 0;
        // Offsets 4 to 9 map to address bytes 0 to 5. Guest writes there are ignored, so the
        // configured address stays in force.
        case 4: case 5: case 6: case 7: case 8: case 9: return s->conf.macaddr[offset - 4];
        case 10: return s->gpr & 0xff;
        case 11: return s->gpr >> 8;
        case 12: return s->ctr & 0xff;
        case 13: return s->ctr >> 8;
        default: break;
        }
        break;
    case 2:
        switch (offset) {
        case 0: case 1: return 0;
        case 2: return uint32_t(s->packet_number) & 0xff;
        case 3: return uint32_t(s->alloc_result) & 0xff;
        // An empty FIFO reads as SMC91C111_NONE rather than a stale entry.
        case 4: return s->tx_done_count ? uint32_t(s->tx_done_queue[0]) : SMC91C111_NONE;
        case 5: return s->rx_count ? uint32_t(s->rx_queue[0]) : SMC91C111_NONE;
        case 6: return s->ptr & 0xff;
        case 7: return (s->ptr >> 8) & 0xf7;
        case 8: case 9: case 10: case 11: {
            uint8_t *p = data_byte(s, offset);
            return p ? *p : 0;
        }
        case 12: return s->int_status;
        case 13: return s->int_mask;
        default: break;
        }
        break;
    case 3:
        switch (offset) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: return 0;
        case 8: return 0x30;
        case 9: return 0x33;
        case 10: return 0x91;
        case 11: return 0x33;
        case 12: return s->early_rx;
        case 13: return 0;
        default: break;
        }
        break;
    default: break;
    }
    fprintf(stderr, "smc91c111_read: Bad reg %d:%x\n", s->bank, offset);
    return 0;
}

int smc91c111_can_receive(VLANClientState *nc)
{
    Smc91c111Card *s = card_of(nc);
    if ((s->rcr & RCR_SOFT_RST) || !(s->rcr & RCR_RXEN))
        return 1;   // taken, then refused by receive
    // With four packets the full mask is 0xf; one clear bit is enough to accept a frame.
    return s->allocated_mask != (1 << SMC91C111_PACKETS) - 1;
}

// Stores one frame in a free packet in the layout do_tx reads: status, count, data, optional CRC,
// then the last two bytes. Every refusal comes before or at the allocation, so a refused frame
// never holds a packet.
ssize_t smc91c111_receive(VLANClientState *nc, const uint8_t *buf, size_t size_)
{
    Smc91c111Card *s = card_of(nc);
    if ((s->rcr & RCR_SOFT_RST) || !(s->rcr & RCR_RXEN))
        return -1;
    if (size_ > SMC91C111_PACKET_SIZE)
        return -1;
    int size = int(size_);
    // The even part of the data, at least 64 bytes, plus four header bytes and two closing ones;
    // an odd last byte lives in the closing pair. A 61-byte frame uses 70 and a 101-byte frame
    // 106, each four more when the CRC is kept.
    int use = (size < 64 ? 64 : size & ~1) + 6;
    if (!(s->rcr & RCR_STRIP_CRC))
        use += 4;
    if (use > SMC91C111_PACKET_SIZE)
        return -1;
    // A packet released by the guest while still in the receive FIFO could otherwise come back
    // into it a second time, past its four entries.
    if (s->rx_count == SMC91C111_PACKETS)
        return -1;
    int n = allocate_packet(s);
    if (n == SMC91C111_NONE)
        return -1;
    s->rx_queue[s->rx_count++] = n;
    uint8_t *p = s->packet_memory[n];
    uint16_t status = 0;
    if (size > 1518)
        status |= 0x0800;
    if (size & 1)
        status |= 0x1000;
    p[0] = uint8_t(status);
    p[1] = uint8_t(status >> 8);
    p[2] = uint8_t(use);
    p[3] = uint8_t(use >> 8);
    uint8_t *data = p + 4;
    memcpy(data, buf, size_t(size & ~1));
    data += size & ~1;
    // A short frame keeps its odd byte with the data and is padded to 64, counting as 64.
    if (size < 64) {
        // For 61 bytes, 60 are already copied and pad is 4: the odd byte and three zeros. Setting
        // size to 64 then sends the frame down the even branch at the end.
        int pad = 64 - (size & ~1);
        if (size & 1)
            *data = buf[size - 1];
        memset(data + (size & 1), 0, size_t(pad - (size & 1)));
        data += pad;
        size = 64;
    }
    if (!(s->rcr & RCR_STRIP_CRC)) {
        uint32_t crc = uint32_t(crc32(~0ul, p + 4, uInt(size)));
        for (int i = 0; i < 4; i++)
            *data++ = uint8_t(crc >> (8 * i));
    }
    // The closing control byte carries 0x20 when the byte before it is data, the same bit do_tx
    // tests.
    if (size & 1) {
        *data++ = buf[size - 1];
        *data++ = 0x60;
    } else {
        *data++ = 0x00;
        *data++ = 0x40;
    }
    s->int_status |= SMC91C111_INT_RCV;
    update(s);
    // A short frame reports its padded length, 64.
    return ssize_t(size);
}

// Clearing nic is what makes do_tx stop sending.
void smc91c111_cleanup(VLANClientState *nc) { card_of(nc)->nic = nullptr; }

NetClientKind smc91c111_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = smc91c111_receive,
    .can_receive = smc91c111_can_receive,
    .cleanup = smc91c111_cleanup,
};

// One instance per access width, passing the width on as Size. The mask makes the 16-byte window
// repeat if a higher address arrives.
template <int Size> uint32_t mmio_read(void *opaque, uint64_t addr)
{
    return smc91c111_read(static_cast<Smc91c111Card *>(opaque), uint32_t(addr & (WINDOW - 1)), Size);
}
template <int Size> void mmio_write(void *opaque, uint64_t addr, uint32_t val)
{
    smc91c111_write(static_cast<Smc91c111Card *>(opaque), uint32_t(addr & (WINDOW - 1)), val, Size);
}

int smc91c111_init1(SysBusDevice *dev)
{
    auto *s = odev_outer<Smc91c111Card>(&dev->odev);
    static constexpr IoMemReadFn reads[3] = {mmio_read<1>, mmio_read<2>, mmio_read<4>};
    static constexpr IoMemWriteFn writes[3] = {mmio_write<1>, mmio_write<2>, mmio_write<4>};
    s->mmio_slot = io_mem_register(reads, writes, s);
    sysbus_init_mmio(dev, WINDOW, s->mmio_slot);
    sysbus_init_irq(dev, &s->irq);
    net_set_default_macaddr(s->conf.macaddr);
    // Reset drives the interrupt line through update, so it follows sysbus_init_irq. The address
    // is settled before the network client and its info string are made from it.
    card_reset(s);
    s->nic = orva_new_nic(&smc91c111_client_kind, &s->conf, dev->odev.info->name, dev->odev.id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
    return 0;
}

SysBusDeviceKind smc91c111_kind = {
    .odev = {.name = "smc91c111",
             .size = sizeof(Smc91c111Card),
             .props = sysbus_nic_props<Smc91c111Card>,
             .exit = sysbus_nic_exit<Smc91c111Card>},
    .init = smc91c111_init1,
};

void smc91c111_register() { sysbus_register_withprop(&smc91c111_kind); }

// The constructor attribute runs this before main; it only queues smc91c111_register for the
// device stage.
__attribute__((constructor)) void smc91c111_module() { module_init_add(smc91c111_register, MODULE_INIT_DEVICE); }

}  // namespace

// Builds the value from byte reads, lowest offset in the low bits: 0x34 then 0x12 gives 0x1234.
// The ascending order matters at the data register, where each byte can advance the pointer.
// Offsets wrap within the window.
uint32_t smc91c111_read(Smc91c111Card *s, uint32_t offset, int size)
{
    uint32_t v = 0;
    for (int i = 0; i < size; i++)
        v |= readb(s, (offset + uint32_t(i)) & (WINDOW - 1)) << (8 * i);
    return v;
}

void smc91c111_write(Smc91c111Card *s, uint32_t offset, uint32_t val, int size)
{
    // A 32-bit write at 12 reaches only the bank select: the interrupt acknowledge below it is
    // left alone.
    if (size == 4 && offset == 12) {
        // Offset 14 is the third byte of the word, so 0x00020000 selects bank 2.
        writeb(s, 14, (val >> 16) & 0xff);
        writeb(s, 15, val >> 24);
        return;
    }
    // Bytes go out lowest first, matching smc91c111_read, so wide data writes land in packet
    // memory in little-endian order.
    for (int i = 0; i < size; i++)
        writeb(s, (offset + uint32_t(i)) & (WINDOW - 1), (val >> (8 * i)) & 0xff);
}

DeviceState *smc91c111_init(LegacyNicSlot *nd, uint64_t base, IrqLine *irq)
{
    return sysbus_nic_create("smc91c111", nd, base, irq);
}
