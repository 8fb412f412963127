// The RTL8139 card's register window, EEPROM, receive paths (ring buffer and C+ descriptors),
// transmit slots, tally dump, saved state and PCI function. The C+ transmit ring is in
// rtl8139-cplus.cpp.
#include "hw/net/rtl8139.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "core/module.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/net/mcast-hash.h"
#include "hw/pc/state-fields.h"

namespace {

// Receive configuration and header bits.
constexpr uint32_t RX_ACCEPT_ALL_PHYS = 0x01, RX_ACCEPT_MY_PHYS = 0x02, RX_ACCEPT_MULTICAST = 0x04,
                   RX_ACCEPT_BROADCAST = 0x08, RX_WRAP = 0x80;
// These bits make up the low half of the status word stored in front of a ring-mode frame. The C+
// path reuses the three address-class bits to pick the matching descriptor bits.
constexpr uint32_t RX_STATUS_OK = 0x0001, RX_BROADCAST = 0x2000, RX_PHYSICAL = 0x4000, RX_MULTICAST = 0x8000;
// C+ receive descriptor bits.
constexpr uint32_t RXD_MAR = 1u << 26, RXD_PAM = 1u << 25, RXD_BAR = 1u << 24, RXD_SIZE = 0x1fff,
                   RXD_TAVA = 1u << 16;
// Transmit slot status bits.
constexpr uint32_t TX_HOST_OWNS = 0x2000, TX_UNDERRUN = 0x4000, TX_STAT_OK = 0x8000, TX_ABORTED = 0x40000000;
// Loopback is on only when both bits are set. rtl8139_transfer_frame compares against the whole
// mask, so one bit alone still sends to the network.
constexpr uint32_t TX_LOOPBACK = 3u << 17;
constexpr uint32_t TALLY_DUMP = 0x08;

// Takes the bits selected by from_val from val and the others from old. With old 0x1000, val
// 0xffff and from_val 0x8200 the result is 0x9200, which is how registers with read-only bits take
// a write.
constexpr uint16_t bit_mask(uint16_t old, uint16_t val, uint16_t from_val)
{
    return uint16_t((val & from_val) | (old & ~from_val));
}

bool receiver_enabled(const Rtl8139Card *s) { return (s->bChipCmdState & RTL8139_CMD_RE) != 0; }
bool transmitter_enabled(const Rtl8139Card *s) { return (s->bChipCmdState & RTL8139_CMD_TE) != 0; }
bool cplus_rx_enabled(const Rtl8139Card *s) { return (s->CpCmd & RTL8139_CP_RX) != 0; }
// Equal pointers mean empty, never full, and the free-space computations below treat a difference
// of 0 the same way.
bool rx_ring_empty(const Rtl8139Card *s) { return s->RxBufAddr == s->RxBufPtr; }

// Descriptors, ring headers and CRCs lie in guest memory in little-endian order, so they are built
// byte by byte whatever the host's order is.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Serves device reset, the reset bit of the command register and mode 0x40 of Cfg9346. Registers
// not assigned here, such as RxConfig, TxAddr and Cfg9346, keep their values.
void rtl8139_reset(Rtl8139Card *s)
{
    // Restores the configured address, undoing whatever the guest wrote through the IDR registers.
    memcpy(s->phys, s->conf.macaddr, 6);
    s->IntrStatus = 0;
    s->IntrMask = 0;
    // Runs after both interrupt registers are zero, so it lowers a line that was still raised.
    rtl8139_update_irq(s);

    s->eeprom.contents[0] = 0x8129;
    s->eeprom.contents[1] = 0x10ec;
    s->eeprom.contents[2] = 0x8139;
    // The station address takes words 7 to 9, low byte first: an address starting 52:54 gives
    // 0x5452 in word 7.
    for (int i = 0; i < 3; i++)
        s->eeprom.contents[7 + i] = uint16_t(s->conf.macaddr[2 * i] | s->conf.macaddr[2 * i + 1] << 8);

    // Every slot starts out owned by the host, so transmit_slot sends nothing until the guest
    // writes a status with that bit clear.
    for (uint32_t &st : s->TxStatus)
        st = TX_HOST_OWNS;
    s->currTxDesc = 0;
    s->currCPlusRxDesc = 0;
    s->currCPlusTxDesc = 0;
    s->RxRingAddrLO = s->RxRingAddrHI = 0;
    s->RxBuf = 0;
    s->RxBufferSize = 8192;
    s->RxBufPtr = s->RxBufAddr = 0;
    s->TxConfig = 0x74800000;   // RTL8139C+ hardware version bits
    s->clock_enabled = 1;
    s->bChipCmdState = RTL8139_CMD_RST;
    s->Config0 = 0;
    s->Config1 = 0x0c;
    s->Config3 = 0x01;
    s->Config5 = 0;
    s->CSCR = 0x0340;
    s->CpCmd = 0;
    s->cplus_enabled = 0;
    s->BasicModeCtrl = 0x1000;     // autonegotiation on
    s->BasicModeStatus = 0x782d;   // link up, autonegotiation done
    s->NWayAdvert = 0x05e1;
    s->NWayLPAR = 0x05e1;
    s->NWayExpansion = 0x0001;
    s->TCTR = s->TimerInt = 0;
    s->TCTR_base = 0;
    memset(&s->tally_counters, 0, sizeof(s->tally_counters));
}

// ---- EEPROM ----

void eeprom_shift_clock(Rtl8139Eeprom &e)
{
    // One rising clock edge of the serial EEPROM. Mode 0 ignores input until the next chip select,
    // mode 1 waits for a start bit, mode 2 collects the command and mode 3 shifts a word out; tick
    // counts the edges since the last change of phase.
    int bit = e.eedi ? 1 : 0;
    e.tick++;
    switch (e.mode) {
    case 1:
        // Zeros ahead of the start bit are skipped. The start bit itself is not stored, so input
        // will hold just the eight command bits.
        if (bit) {
            e.mode = 2;
            e.tick = 0;
            e.input = 0;
        }
        break;
    case 2:
        // Bits arrive highest first: two of opcode, then six of address. After 1, 0, 0, 0, 0, 1,
        // 1, 1 input is 0x87, a read of word 7, the first word of the station address.
        e.input = uint16_t(e.input << 1 | bit);
        if (e.tick == 8) {
            e.address = e.input & 0x3f;
            switch (e.input & 0xc0) {
            case 0x80:   // read
                e.output = e.contents[e.address];
                // The data line goes to 0 before the first data bit, which appears on the next
                // clock edge.
                e.eedo = 0;
                e.tick = 0;
                e.mode = 3;
                break;
            case 0x40:   // write: its data is not taken
                e.input = 0;
                e.tick = 0;
                e.mode = 0;
                break;
            default: e.mode = 0; break;
            }
        }
        break;
    case 3:
        // The word leaves highest bit first, one bit for each edge, and the sixteenth edge ends
        // it.
        e.eedo = (e.output & 0x8000) ? 1 : 0;
        e.output = uint16_t(e.output << 1);
        if (e.tick == 16) {
            // Drivers read word after word without a chip-select cycle between them.
            e.mode = 1;
            e.input = 0;
            e.tick = 0;
        }
        break;
    default: break;
    }
}

void eeprom_set_wires(Rtl8139Eeprom &e, uint8_t eecs, uint8_t eesk, uint8_t eedi)
{
    // The old levels must be kept before the new ones are stored, since edges are found by
    // comparing the two. The data wire is stored before the clock edge is handled because
    // eeprom_shift_clock reads it from there.
    uint8_t old_eecs = e.eecs, old_eesk = e.eesk;
    e.eecs = eecs;
    e.eesk = eesk;
    e.eedi = eedi;
    // A rising chip select starts a fresh command and abandons whatever an earlier one left half
    // done.
    if (!old_eecs && eecs) {
        e.tick = 0;
        e.input = 0;
        e.output = 0;
        e.mode = 1;
    }
    // With the chip not selected, clock edges are ignored and the state stays as it is until the
    // next select.
    if (!eecs)
        return;
    if (!old_eesk && eesk)
        eeprom_shift_clock(e);
}

void cfg9346_write(Rtl8139Card *s, uint32_t val)
{
    // Bits 0, 4 and 5 cannot be written and keep their old value; bit 0 is replaced by the
    // EEPROM's output when the register is read.
    val = (val & ~0x31u & 0xff) | (s->Cfg9346 & 0x31u);
    uint32_t mode = val & 0xc0;
    if (mode == 0x80) {
        // In this mode the guest drives the wires by hand: 0x88 selects the chip, 0x8a puts a 1 on
        // the data line and 0x8e raises the clock to shift it in.
        eeprom_set_wires(s->eeprom, (val & 0x08) ? 1 : 0, (val & 0x04) ? 1 : 0, (val & 0x02) ? 1 : 0);
    } else if (mode == 0x40) {
        // The mode returns to 0 after the reset, so the command is not left standing, and the
        // locked configuration registers are locked again.
        rtl8139_reset(s);
        val = 0;
    }
    s->Cfg9346 = uint8_t(val);
}

uint32_t cfg9346_read(Rtl8139Card *s)
{
    uint32_t v = s->Cfg9346;
    // Bit 0 carries the EEPROM's data line only in programming mode and while the chip is
    // selected. It reads 0 if the chip is deselected.
    if ((v & 0xc0) == 0x80)
        v = (v & ~1u) | ((s->eeprom.eecs && s->eeprom.eedo) ? 1 : 0);
    return v;
}

// The configuration registers: the bits a write sets, and whether Cfg9346 must unlock them.
struct ConfigRegister {
    // The member pointer lets one loop serve all five registers. Bits outside writable keep their
    // current value on a write.
    uint32_t offset;
    uint8_t Rtl8139Card::*reg;
    uint8_t writable;
    bool locked;
};
constexpr ConfigRegister config_registers[] = {
    {RTL8139_CONFIG0, &Rtl8139Card::Config0, 0x07, true}, {RTL8139_CONFIG1, &Rtl8139Card::Config1, 0xf3, true},
    {RTL8139_CONFIG3, &Rtl8139Card::Config3, 0x70, true}, {RTL8139_CONFIG4, &Rtl8139Card::Config4, 0xf5, true},
    {RTL8139_CONFIG5, &Rtl8139Card::Config5, 0x7f, false},
};

void config_write(Rtl8139Card *s, uint32_t addr, uint32_t val)
{
    // Either mode bit of Cfg9346 unlocks, so the EEPROM programming mode does so as well. A locked
    // register ignores the write silently.
    bool unlocked = (s->Cfg9346 & 0xc0) != 0;
    for (const ConfigRegister &c : config_registers) {
        if (c.offset != addr || (c.locked && !unlocked))
            continue;
        uint8_t &reg = s->*c.reg;
        // For Config3, which is 0x01 after reset, a write of 0xff gives 0x71: the three writable
        // bits are set and bit 0 stays.
        reg = uint8_t((val & c.writable) | (reg & ~c.writable));
    }
}

// ---- receive ----

void overflow(Rtl8139Card *s)
{
    // Shared by both receive modes for a frame that found no room. It updates the line itself
    // because its callers return at once, even when they were asked not to interrupt.
    s->IntrStatus |= RTL8139_INT_RXOVW;
    s->RxMissed++;
    rtl8139_update_irq(s);
}

// One part of a ring-mode frame at the write pointer, wrapping at the end of the ring unless
// the guest asked for frames to run past it.
void ring_write(Rtl8139Card *s, const void *buf, uint32_t size)
{
    // A write that would leave the ring is split: with a ring of 8192, a write pointer of 8100 and
    // 200 bytes, 92 go to the end and 108 to the start. The caller must already have checked that
    // the free part holds the whole frame.
    const auto *p = static_cast<const uint8_t *>(buf);
    if (s->RxBufAddr + size > s->RxBufferSize) {
        uint32_t wrapped = (s->RxBufAddr + size) % s->RxBufferSize;
        // A 64 KB ring is split whatever RX_WRAP says. In smaller rings that bit lets the bytes
        // run on beyond the ring's end, so the guest's buffer needs room there.
        if (wrapped && !(s->RxBufferSize < 65536 && (s->RxConfig & RX_WRAP))) {
            uint32_t first = size - wrapped;
            phys_mem_write(s->RxBuf + s->RxBufAddr, p, int(first));
            phys_mem_write(s->RxBuf, p + first, int(wrapped));
            s->RxBufAddr = wrapped;
            return;
        }
    }
    phys_mem_write(s->RxBuf + s->RxBufAddr, p, int(size));
    // The pointer may now equal or pass the ring size. do_receive reduces it once the frame is
    // complete; between the parts of a frame it must stay unreduced, or a frame running past the
    // end would jump back to the start.
    s->RxBufAddr += size;
}

// zlib's crc32 uses the Ethernet polynomial, so the result stored in little-endian order is the
// frame check sequence as a driver expects it.
uint32_t frame_crc(const uint8_t *buf, uint32_t size) { return uint32_t(crc32(0, buf, size)); }

// Takes frames from the network and, in loopback, from the transmit paths. A stopped card returns
// -1; every later outcome, a dropped frame included, returns the caller's length and not the
// padded one. With do_interrupt false the status bit is still set, and the caller has to update
// the line.
ssize_t do_receive(Rtl8139Card *s, const uint8_t *buf_in, size_t size_in, bool do_interrupt)
{
    if (!s->clock_enabled || !receiver_enabled(s))
        return -1;
    // Short frames are padded before anything looks at them: the filter reads the addresses.
    uint8_t padded[60];
    const uint8_t *buf = buf_in;
    uint32_t size = uint32_t(size_in);
    if (size < 60) {
        memset(padded, 0, sizeof(padded));
        memcpy(padded, buf_in, size);
        buf = padded;
        size = 60;
    }

    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint32_t header = 0;
    // The order of the tests matters. Accept-all comes first and records no address class, and
    // broadcast comes before multicast because the broadcast address also has the group bit set.
    if (s->RxConfig & RX_ACCEPT_ALL_PHYS) {
        header = RX_STATUS_OK;
    } else if (!memcmp(buf, bcast, 6)) {
        if (!(s->RxConfig & RX_ACCEPT_BROADCAST))
            goto rejected;
        header |= RX_BROADCAST;
        s->tally_counters.RxOkBrd++;
    } else if (buf[0] & 1) {
        if (!(s->RxConfig & RX_ACCEPT_MULTICAST))
            goto rejected;
        {
            // The hash picks one of the 64 bits in mult: index 42 is bit 2 of byte 5. The
            // enclosing block keeps index out of scope at the rejected label, since C++ forbids a
            // goto into the scope of an initialised variable.
            uint32_t index = nic_mcast_index(buf);
            if (!(s->mult[index >> 3] & (1 << (index & 7))))
                goto rejected;
        }
        header |= RX_MULTICAST;
        s->tally_counters.RxOkMul++;
    } else if (!memcmp(buf, s->phys, 6)) {
        if (!(s->RxConfig & RX_ACCEPT_MY_PHYS))
            goto rejected;
        header |= RX_PHYSICAL;
        s->tally_counters.RxOkPhy++;
    } else {
        goto rejected;
    }

    if (cplus_rx_enabled(s)) {
        // Descriptors are 16 bytes each, so index 3 lies 48 bytes after the ring's base.
        uint64_t desc_addr = (uint64_t(s->RxRingAddrHI) << 32 | s->RxRingAddrLO) + 16ull * s->currCPlusRxDesc;
        uint8_t desc[16];
        phys_mem_read(desc_addr, desc, 16);
        uint32_t w0 = get_le32(desc), w1 = get_le32(desc + 4);
        uint64_t rx_addr = uint64_t(get_le32(desc + 12)) << 32 | get_le32(desc + 8);
        // A frame must fit one descriptor together with its CRC; it is never spread over several.
        // A 60-byte frame needs a buffer size of at least 64. On failure the descriptor and the
        // index stay untouched, so the next frame tries the same descriptor.
        if (!(w0 & RTL8139_DESC_OWN) || (w0 & RXD_SIZE) < size + 4) {
            s->tally_counters.RxERR++;
            s->tally_counters.MissPkt++;
            overflow(s);
            return ssize_t(size_in);
        }
        phys_mem_write(rx_addr, buf, int(size));
        uint8_t crc[4];
        put_le32(crc, frame_crc(buf, size));
        phys_mem_write(rx_addr + size, crc, 4);

        // Clearing OWN hands the descriptor back to the guest, and the size field changes from the
        // buffer's capacity to the length received with the CRC. EOR is not cleared and is tested
        // again below.
        w0 &= ~(RTL8139_DESC_OWN | RXD_MAR | RXD_PAM | RXD_BAR | RXD_SIZE);
        // First and last segment are both set because the frame lies whole in this one buffer.
        w0 |= RTL8139_DESC_FS | RTL8139_DESC_LS | (size + 4);
        if (header & RX_BROADCAST)
            w0 |= RXD_BAR;
        if (header & RX_MULTICAST)
            w0 |= RXD_MAR;
        if (header & RX_PHYSICAL)
            w0 |= RXD_PAM;
        // No VLAN tag is taken out of the frame, so the tag-available bit must not survive from
        // the guest's own value.
        w1 &= ~RXD_TAVA;
        put_le32(desc, w0);
        put_le32(desc + 4, w1);
        // Written after the data and CRC, so a guest that sees OWN clear finds the frame complete.
        // The 8 bytes leave the buffer address in the second half of the descriptor alone.
        phys_mem_write(desc_addr, desc, 8);
        s->tally_counters.RxOk++;
        // The ring has no length register here: the descriptor marked EOR sends the index back to
        // 0.
        if (w0 & RTL8139_DESC_EOR)
            s->currCPlusRxDesc = 0;
        else
            s->currCPlusRxDesc++;
    } else {
        // Header, frame and CRC must fit the free part of the ring; an empty ring has all of it
        // free, and a frame larger than that would overwrite itself.
        uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
        // With a ring of 8192, a read pointer of 100 and a write pointer of 8000, 292 bytes are
        // free. The sum adds the ring size first so that the unsigned subtraction cannot go below
        // zero, which relies on both pointers staying below that size.
        uint32_t free = avail ? avail : s->RxBufferSize;
        // The 8 bytes are the header word and the CRC. With 292 bytes free, a frame of 284 is
        // already refused.
        if (size + 8 >= free) {
            overflow(s);
            return ssize_t(size_in);
        }
        uint8_t word[4];
        // The length in the upper half counts the CRC but not this header: a 60-byte broadcast
        // frame gets 0x00402001.
        put_le32(word, header | RX_STATUS_OK | (size + 4) << 16);
        ring_write(s, word, 4);
        ring_write(s, buf, size);
        put_le32(word, frame_crc(buf, size));
        ring_write(s, word, 4);
        // The next header starts on a 4-byte boundary, so 69 becomes 72. The modulo also brings
        // back a pointer that ran beyond the ring: 8308 in a ring of 8192 becomes 116.
        s->RxBufAddr = ((s->RxBufAddr + 3) & ~3u) % s->RxBufferSize;
    }

    // Reached by both receive modes, but only for a frame that was stored; overflowing and
    // rejected ones have returned or jumped away.
    s->IntrStatus |= RTL8139_INT_ROK;
    if (do_interrupt)
        rtl8139_update_irq(s);
    return ssize_t(size_in);

rejected:
    // A frame the address filter turns down is counted here, raises no interrupt and still reports
    // its full length as taken.
    s->tally_counters.RxERR++;
    return ssize_t(size_in);
}

Rtl8139Card *card_of(VLANClientState *nc)
{
    // The cast from the client to its NICState holds only while the client is the first member of
    // that structure.
    return static_cast<Rtl8139Card *>(reinterpret_cast<NICState *>(nc)->opaque);
}

ssize_t rtl8139_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    return do_receive(card_of(nc), buf, size, true);
}

int rtl8139_can_receive(VLANClientState *nc)
{
    Rtl8139Card *s = card_of(nc);
    // A halted card or a stopped receiver takes frames and drops them.
    if (!s->clock_enabled || !receiver_enabled(s) || cplus_rx_enabled(s))
        return 1;
    // Ring mode holds frames back until a full-size one of 1514 bytes has room, or the ring is
    // empty. C+ mode has answered already, so a missing descriptor is counted as a miss in
    // do_receive.
    uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
    return avail == 0 || avail >= 1514;
}

// Clearing the pointer makes rtl8139_transfer_frame drop frames and rtl8139_exit skip the deletion
// once the client is gone.
void rtl8139_cleanup(VLANClientState *nc) { card_of(nc)->nic = nullptr; }

NetClientKind rtl8139_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = rtl8139_receive,
    .can_receive = rtl8139_can_receive,
    .cleanup = rtl8139_cleanup,
};

// ---- transmit slots and the tally dump ----

void transmit_slot(Rtl8139Card *s)
{
    // Looks at the slot whose turn it is, not the one just written, and sends at most one frame
    // for each call. Slots are used in the order 0, 1, 2, 3, 0.
    uint32_t d = s->currTxDesc;
    if (!transmitter_enabled(s) || (s->TxStatus[d] & TX_HOST_OWNS))
        return;
    // The 13-bit length is at most 8191, so it always fits the buffer below.
    int size = int(s->TxStatus[d] & 0x1fff);
    uint8_t buf[8192];
    phys_mem_read(s->TxAddr[d], buf, size);
    // A slot written as 0x3c, a 60-byte frame, reads 0xa03c afterwards: owned by the host again,
    // with the transmission reported good.
    s->TxStatus[d] |= TX_HOST_OWNS | TX_STAT_OK;
    // No interrupt is asked for, since a looped-back frame only sets its status bit and the update
    // below covers both receive and transmit.
    rtl8139_transfer_frame(s, buf, size, false);
    s->IntrStatus |= RTL8139_INT_TOK;
    rtl8139_update_irq(s);
    s->currTxDesc = (d + 1) % 4;
}

void tally_dump(Rtl8139Card *s)
{
    // Packs the counters into the 64-byte little-endian record of the C+ tally dump. The offsets
    // and widths are the layout the guest reads, so they must not follow changes to the structure.
    const Rtl8139Tally &t = s->tally_counters;
    uint8_t rec[64] = {};
    auto put = [&](int off, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            rec[off + i] = uint8_t(v >> (8 * i));
    };
    put(0, t.TxOk, 8);
    put(8, t.RxOk, 8);
    put(16, t.TxERR, 8);
    put(24, t.RxERR, 4);
    put(28, t.MissPkt, 2);
    put(30, t.FAE, 2);
    put(32, t.Tx1Col, 4);
    put(36, t.TxMCol, 4);
    put(40, t.RxOkPhy, 8);
    put(48, t.RxOkBrd, 8);
    put(56, t.RxOkMul, 4);
    put(60, t.TxAbt, 2);
    put(62, t.TxUndrn, 2);
    // In C+ mode the first two status registers hold the record's address. The low six bits of the
    // first carry the command, so the address is a multiple of 64.
    uint64_t addr = uint64_t(s->TxStatus[1]) << 32 | (s->TxStatus[0] & ~0x3fu);
    phys_mem_write(addr, rec, sizeof(rec));
}

void tx_status_write(Rtl8139Card *s, uint32_t n, uint32_t val)
{
    // Once C+ mode has been entered, these registers no longer start slot transmissions. The guest
    // has to write the high half in register 1 first, because the write to register 0 with the
    // dump bit starts the copy.
    if (s->cplus_enabled) {
        s->TxStatus[n] = val;
        if (n == 0 && (val & TALLY_DUMP)) {
            tally_dump(s);
            // The bit drops only after the record has been written, so a guest polling it knows
            // the counters have arrived.
            s->TxStatus[0] &= ~TALLY_DUMP;
        }
        return;
    }
    // Bits 14, 15 and 24 to 31 report results and are cleared for the new frame. Bit 13 comes from
    // the guest: writing it as 0 hands the slot to the card.
    val &= ~0xff00c000u;
    val |= s->TxStatus[n] & 0x00c00000u;
    s->TxStatus[n] = val;
    transmit_slot(s);
}

uint32_t tsad_read(const Rtl8139Card *s)
{
    // Gathers four flags of all four slots into one word, one nibble for each flag. After reset it
    // reads 0x000f, every slot owned by the host; slot 1 sent alone contributes 0x2002.
    uint32_t v = 0;
    for (int n = 0; n < 4; n++) {
        uint32_t st = s->TxStatus[n];
        v |= ((st & TX_STAT_OK) ? 1u << (12 + n) : 0) | ((st & TX_UNDERRUN) ? 1u << (8 + n) : 0) |
             ((st & TX_ABORTED) ? 1u << (4 + n) : 0) | ((st & TX_HOST_OWNS) ? 1u << n : 0);
    }
    return v;
}

// ---- registers ----

void command_write(Rtl8139Card *s, uint32_t val)
{
    val &= 0xff;
    if (val & RTL8139_CMD_RST)
        rtl8139_reset(s);
    // Each write with an enable bit set rewinds the matching C+ ring to its first descriptor, even
    // if that side was already enabled.
    if (val & RTL8139_CMD_RE)
        s->currCPlusRxDesc = 0;
    if (val & RTL8139_CMD_TE)
        s->currCPlusTxDesc = 0;
    // Only the two enable bits come from the guest. The mask on the old value also removes the
    // reset bit that rtl8139_reset leaves set, so a guest polling it sees the reset finished.
    s->bChipCmdState = uint8_t((val & 0x0c) | (s->bChipCmdState & 0xe3));
}

void tx_config_write(Rtl8139Card *s, uint32_t val)
{
    // The transmitter must be enabled first; until then the write is ignored, loopback bits
    // included.
    if (!transmitter_enabled(s))
        return;
    // The mask leaves out the hardware version bits, so drivers that identify the chip by them
    // find them unchanged.
    s->TxConfig = (val & 0x030f07f0u) | (s->TxConfig & ~0x030f07f0u);
}

void rx_config_write(Rtl8139Card *s, uint32_t val)
{
    s->RxConfig = (val & 0x0f03ffbfu) | (s->RxConfig & ~0x0f03ffbfu);
    // Bits 11 and 12 choose 8, 16, 32 or 64 KB: the value 2 there gives 32768. Other code relies
    // on the size being one of these four.
    s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
    // Both pointers restart because the old positions may lie outside a smaller ring. Frames not
    // yet read are given up.
    s->RxBufPtr = s->RxBufAddr = 0;
}

void intr_status_write(Rtl8139Card *s, uint32_t val)
{
    // Writing a 1 clears that cause: status 0x0005 with 0x0001 written leaves 0x0004. The bits in
    // 0x1e00 are not affected by the write.
    uint16_t next = bit_mask(uint16_t(s->IntrStatus & ~val), s->IntrStatus, 0x1e00);
    // The line is lowered for a moment and then set from what is left, so a cause still pending
    // produces a new rising edge.
    s->IntrStatus = 0;
    rtl8139_update_irq(s);
    s->IntrStatus = next;
    rtl8139_update_irq(s);
}

// ---- the PCI function ----

Rtl8139Card *card_of_port(void *opaque) { return static_cast<Rtl8139Card *>(opaque); }

template <unsigned Bytes> uint32_t port_read(void *opaque, uint32_t port)
{
    Rtl8139Card *s = card_of_port(opaque);
    // Port handlers receive the absolute port number, so the base stored by rtl8139_io_map is
    // taken off first.
    uint32_t addr = port - s->io_base;
    return Bytes == 1 ? rtl8139_readb(s, addr) : Bytes == 2 ? rtl8139_readw(s, addr) : rtl8139_readl(s, addr);
}
template <unsigned Bytes> void port_write(void *opaque, uint32_t port, uint32_t val)
{
    Rtl8139Card *s = card_of_port(opaque);
    uint32_t addr = port - s->io_base;
    if (Bytes == 1)
        rtl8139_writeb(s, addr, val);
    else if (Bytes == 2)
        rtl8139_writew(s, addr, val);
    else
        rtl8139_writel(s, addr, val);
}
template <unsigned Bytes> uint32_t mmio_read(void *opaque, uint64_t addr)
{
    // No base is subtracted here; the register functions look at the low 8 bits of the address
    // only.
    Rtl8139Card *s = card_of_port(opaque);
    return Bytes == 1 ? rtl8139_readb(s, uint32_t(addr)) : Bytes == 2 ? rtl8139_readw(s, uint32_t(addr))
                                                                      : rtl8139_readl(s, uint32_t(addr));
}
template <unsigned Bytes> void mmio_write(void *opaque, uint64_t addr, uint32_t val)
{
    Rtl8139Card *s = card_of_port(opaque);
    if (Bytes == 1)
        rtl8139_writeb(s, uint32_t(addr), val);
    else if (Bytes == 2)
        rtl8139_writew(s, uint32_t(addr), val);
    else
        rtl8139_writel(s, uint32_t(addr), val);
}

void rtl8139_io_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    auto *s = odev_outer<Rtl8139Card>(&dev->odev);
    // Set before the handlers are registered, since each of them computes its register offset from
    // it.
    s->io_base = uint32_t(addr);
    register_ioport_write(s->io_base, 0x100, 1, port_write<1>, s);
    register_ioport_read(s->io_base, 0x100, 1, port_read<1>, s);
    register_ioport_write(s->io_base, 0x100, 2, port_write<2>, s);
    register_ioport_read(s->io_base, 0x100, 2, port_read<2>, s);
    register_ioport_write(s->io_base, 0x100, 4, port_write<4>, s);
    register_ioport_read(s->io_base, 0x100, 4, port_read<4>, s);
}

void rtl8139_mmio_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    auto *s = odev_outer<Rtl8139Card>(&dev->odev);
    phys_mem_register_range(addr, 0x100, uint32_t(s->rtl8139_mmio_io_addr), 0);
}

void rtl8139_device_reset(DeviceState *d) { rtl8139_reset(odev_outer<Rtl8139Card>(d)); }

int rtl8139_init(PCIDevice *dev)
{
    auto *s = odev_outer<Rtl8139Card>(&dev->odev);
    uint8_t *cfg = dev->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x10ec);
    pci_set_word(cfg + PCI_DEVICE_ID, 0x8139);
    pci_set_word(cfg + PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER);
    cfg[PCI_REVISION_ID] = 0x20;   // the C+ revision
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0200);
    cfg[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    cfg[PCI_CAPABILITY_LIST] = 0xdc;
    cfg[PCI_INTERRUPT_PIN] = 1;

    static constexpr IoMemReadFn reads[3] = {mmio_read<1>, mmio_read<2>, mmio_read<4>};
    static constexpr IoMemWriteFn writes[3] = {mmio_write<1>, mmio_write<2>, mmio_write<4>};
    // The memory slot must exist before the memory window is mapped, because rtl8139_mmio_map
    // passes it on.
    s->rtl8139_mmio_io_addr = io_mem_register(reads, writes, s);
    pci_declare_bar(dev, 0, 0x100, PCI_BAR_SPACE_IO, rtl8139_io_map);
    pci_declare_bar(dev, 1, 0x100, 0, rtl8139_mmio_map);

    // Must come before the reset, which copies the address into phys and the EEPROM.
    net_set_default_macaddr(s->conf.macaddr);
    rtl8139_reset(s);
    s->nic = orva_new_nic(&rtl8139_client_kind, &s->conf, dev->odev.info->name, dev->odev.id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
    // The assembly buffer is allocated by the first C+ transmission that needs it, so a card used
    // only through its slots never has one.
    s->tx_assembly = nullptr;
    s->tx_assembly_len = s->tx_assembly_offset = 0;
    return 0;
}

int rtl8139_exit(PCIDevice *dev)
{
    auto *s = odev_outer<Rtl8139Card>(&dev->odev);
    io_mem_unregister(s->rtl8139_mmio_io_addr);
    free(s->tx_assembly);
    s->tx_assembly = nullptr;
    if (s->nic)
        net_delete_client(&s->nic->nc);
    return 0;
}

// ---- saved state ----

using namespace pcfield;

// The member's name serves both as field name and for the offset, so renaming a member also
// renames its field in the saved state.
#define CARD(kind, f) kind(#f, offsetof(Rtl8139Card, f))
#define TALLY(kind, f) kind(#f, offsetof(Rtl8139Tally, f))

const StateField tally_fields[] = {
    TALLY(u64, TxOk), TALLY(u64, RxOk), TALLY(u64, TxERR), TALLY(u32, RxERR), TALLY(u16, MissPkt),
    TALLY(u16, FAE), TALLY(u32, Tx1Col), TALLY(u32, TxMCol), TALLY(u64, RxOkPhy), TALLY(u64, RxOkBrd),
    TALLY(u16, TxAbt), TALLY(u16, TxUndrn), {},
};

const StateDescription vmstate_tally_counters = {
    .name = "tally_counters", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = tally_fields};

constexpr StateField reserved_bytes()
{
    return {.name = "reserved", .offset = offsetof(Rtl8139Card, TxThresh) + 1, .size = 4,
            .type = &vmstate_info_unused_buffer, .flags = FIELD_BUFFER};
}

// The order of the entries is the order in the saved stream, and the empty entry ends the list. A
// new field needs a version of its own, as cplus_enabled has with 4.
const StateField rtl8139_fields[] = {
    structs("dev", offsetof(Rtl8139Card, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    buffer("phys", offsetof(Rtl8139Card, phys), 6),
    buffer("mult", offsetof(Rtl8139Card, mult), 8),
    array("TxStatus", offsetof(Rtl8139Card, TxStatus), 4, 4, &vmstate_info_uint32),
    array("TxAddr", offsetof(Rtl8139Card, TxAddr), 4, 4, &vmstate_info_uint32),
    CARD(u32, RxBuf), CARD(u32, RxBufferSize), CARD(u32, RxBufPtr), CARD(u32, RxBufAddr),
    CARD(u16, IntrStatus), CARD(u16, IntrMask),
    CARD(u32, TxConfig), CARD(u32, RxConfig), CARD(u32, RxMissed), CARD(u16, CSCR),
    CARD(u8, Cfg9346), CARD(u8, Config0), CARD(u8, Config1), CARD(u8, Config3), CARD(u8, Config4),
    CARD(u8, Config5), CARD(u8, clock_enabled), CARD(u8, bChipCmdState),
    CARD(u16, MultiIntr), CARD(u16, BasicModeCtrl), CARD(u16, BasicModeStatus), CARD(u16, NWayAdvert),
    CARD(u16, NWayLPAR), CARD(u16, NWayExpansion), CARD(u16, CpCmd), CARD(u8, TxThresh),
    reserved_bytes(),
    buffer("conf.macaddr", offsetof(Rtl8139Card, conf.macaddr), 6),
    i32("rtl8139_mmio_io_addr", offsetof(Rtl8139Card, saved_mmio_io_addr)),
    CARD(u32, currTxDesc), CARD(u32, currCPlusRxDesc), CARD(u32, currCPlusTxDesc),
    CARD(u32, RxRingAddrLO), CARD(u32, RxRingAddrHI),
    array("eeprom.contents", offsetof(Rtl8139Card, eeprom.contents), 2, RTL8139_EEPROM_WORDS,
          &vmstate_info_uint16),
    CARD(i32, eeprom.mode), CARD(u32, eeprom.tick), CARD(u8, eeprom.address), CARD(u16, eeprom.input),
    CARD(u16, eeprom.output), CARD(u8, eeprom.eecs), CARD(u8, eeprom.eesk), CARD(u8, eeprom.eedi),
    CARD(u8, eeprom.eedo),
    CARD(u32, TCTR), CARD(u32, TimerInt), CARD(i64, TCTR_base),
    structs("tally_counters", offsetof(Rtl8139Card, tally_counters), sizeof(Rtl8139Tally), 1,
            &vmstate_tally_counters),
    u32("cplus_enabled", offsetof(Rtl8139Card, cplus_enabled), 4),
    {},
};

#undef CARD
#undef TALLY

// The memory slot in the stream is what the saving process had; this one keeps its own.
void rtl8139_pre_save(void *opaque)
{
    auto *s = static_cast<Rtl8139Card *>(opaque);
    s->saved_mmio_io_addr = s->rtl8139_mmio_io_addr;
}

// A slot index past the four slots would index past TxStatus, and a ring size the receive
// configuration cannot give would make the ring arithmetic meaningless: such a stream fails.
int rtl8139_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<Rtl8139Card *>(opaque);
    // Streams before version 4 do not carry this flag, so it is derived: a nonzero C+ command
    // register means the guest had turned the mode on.
    if (version_id < 4)
        s->cplus_enabled = s->CpCmd != 0;
    if (s->currTxDesc > 3)
        return -EINVAL;
    uint32_t size = s->RxBufferSize;
    if (size != 8192 && size != 16384 && size != 32768 && size != 65536)
        return -EINVAL;
    // Brings both pointers below the ring size, as the free-space arithmetic requires; a pointer
    // of 8192 in a ring of 8192 becomes 0.
    s->RxBufPtr %= size;
    s->RxBufAddr %= size;
    return 0;
}

const DeviceProperty rtl8139_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, Rtl8139Card, conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, Rtl8139Card, conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, Rtl8139Card, conf.peer, nullptr),
    ODEV_PROP_END,
};

PCIDeviceKind rtl8139_kind = {
    .odev = {.name = "rtl8139", .size = sizeof(Rtl8139Card), .props = rtl8139_props, .reset = rtl8139_device_reset,
             .vmsd = &vmstate_rtl8139},
    .pci_init = rtl8139_init,
    .pci_exit = rtl8139_exit,
    .default_romfile = "pxe-rtl8139.bin",
};

void rtl8139_register() { pci_register_kind(&rtl8139_kind); }

// Runs before main and only queues the registration; the device kind is registered when the device
// modules are initialised.
__attribute__((constructor)) void rtl8139_module() { module_init_add(rtl8139_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_rtl8139 = {
    .name = "rtl8139", .version_id = 4, .minimum_version_id = 3, .minimum_version_id_old = 3,
    .post_load = rtl8139_post_load, .pre_save = rtl8139_pre_save, .fields = rtl8139_fields};

void rtl8139_update_irq(Rtl8139Card *s)
{
    // The line follows the two registers as a level, so every change to either must be followed by
    // a call here or the guest sees a stale line.
    irq_set_level(s->dev.intx[0], (s->IntrStatus & s->IntrMask) != 0);
}

void rtl8139_transfer_frame(Rtl8139Card *s, const uint8_t *buf, int size, bool do_interrupt)
{
    // A large send has already sent its segments and passes size 0 here, which must not become an
    // empty frame.
    if (!size)
        return;
    // In loopback the frame goes through the card's own address filter and receive mode and never
    // reaches the network. Without a client the frame is dropped silently.
    if ((s->TxConfig & TX_LOOPBACK) == TX_LOOPBACK)
        do_receive(s, buf, size_t(size), do_interrupt);
    else if (s->nic)
        net_send_packet(&s->nic->nc, buf, size);
}

uint32_t rtl8139_readb(Rtl8139Card *s, uint32_t addr)
{
    addr &= 0xff;
    switch (addr) {
    case RTL8139_IDR0 ... RTL8139_IDR0 + 5: return s->phys[addr - RTL8139_IDR0];
    case RTL8139_MAR0 ... RTL8139_MAR0 + 7: return s->mult[addr - RTL8139_MAR0];
    // The buffer-empty bit is not stored but computed from the ring pointers at each read.
    case RTL8139_CHIP_CMD: return s->bChipCmdState | (rx_ring_empty(s) ? RTL8139_CMD_BUFE : 0);
    case RTL8139_CFG9346: return cfg9346_read(s);
    case RTL8139_CONFIG0: return s->Config0;
    case RTL8139_CONFIG1: return s->Config1;
    case RTL8139_CONFIG3: return s->Config3;
    case RTL8139_CONFIG4: return s->Config4;
    case RTL8139_CONFIG5: return s->Config5;
    case RTL8139_MEDIA_STATUS: return 0xd0;
    case RTL8139_HLT_CLK: return s->clock_enabled;
    case RTL8139_PCI_REVISION: return 0x20;
    case RTL8139_TX_THRESH: return s->TxThresh;
    case RTL8139_TX_CONFIG: return s->TxConfig & 0xff;
    case RTL8139_TX_CONFIG + 3: return s->TxConfig >> 24;
    default: return 0;   // including TPPoll, which reads 0
    }
}

uint32_t rtl8139_readw(Rtl8139Card *s, uint32_t addr)
{
    addr &= 0xff;
    switch (addr) {
    case RTL8139_INTR_MASK: return s->IntrMask;
    case RTL8139_INTR_STATUS: return s->IntrStatus;
    case RTL8139_MULTI_INTR: return s->MultiIntr;
    // The register holds the read pointer minus 16, so a pointer of 0 reads as 0xfff0. The write
    // below adds the 16 back.
    case RTL8139_CAPR: return (s->RxBufPtr - 16) & 0xffff;
    case RTL8139_CBR: return s->RxBufAddr & 0xffff;
    case RTL8139_BASIC_MODE_CTRL: return s->BasicModeCtrl;
    case RTL8139_BASIC_MODE_STATUS: return s->BasicModeStatus;
    case RTL8139_NWAY_ADVERT: return s->NWayAdvert;
    case RTL8139_NWAY_LPAR: return s->NWayLPAR;
    case RTL8139_NWAY_EXPANSION: return s->NWayExpansion;
    case RTL8139_CP_CMD: return s->CpCmd;
    case RTL8139_INTR_MITIGATE: return 0;
    case RTL8139_TSAD: return tsad_read(s);
    case RTL8139_CSCR: return s->CSCR;
    // Other registers are read as two bytes, the lower address in the low half. The same fallback
    // serves a word that starts in the middle of a register.
    default: return rtl8139_readb(s, addr) | rtl8139_readb(s, addr + 1) << 8;
    }
}

uint32_t rtl8139_readl(Rtl8139Card *s, uint32_t addr)
{
    addr &= 0xff;
    switch (addr) {
    case RTL8139_RX_MISSED: return s->RxMissed;
    case RTL8139_TX_CONFIG: return s->TxConfig;
    case RTL8139_RX_CONFIG: return s->RxConfig;
    case RTL8139_TX_STATUS0: case RTL8139_TX_STATUS0 + 4: case RTL8139_TX_STATUS0 + 8: case RTL8139_TX_STATUS0 + 12:
        return s->TxStatus[(addr - RTL8139_TX_STATUS0) / 4];
    case RTL8139_TX_ADDR0: case RTL8139_TX_ADDR0 + 4: case RTL8139_TX_ADDR0 + 8: case RTL8139_TX_ADDR0 + 12:
        return s->TxAddr[(addr - RTL8139_TX_ADDR0) / 4];
    case RTL8139_RX_BUF: return s->RxBuf;
    case RTL8139_RX_RING_ADDR_LO: return s->RxRingAddrLO;
    case RTL8139_RX_RING_ADDR_HI: return s->RxRingAddrHI;
    case RTL8139_TCTR: return s->TCTR;
    case RTL8139_TIMER_INT: return s->TimerInt;
    default: {
        uint32_t v = 0;
        // Starts with the highest byte, so the byte at addr ends up lowest.
        for (int i = 3; i >= 0; i--)
            v = v << 8 | rtl8139_readb(s, addr + uint32_t(i));
        return v;
    }
    }
}

void rtl8139_writeb(Rtl8139Card *s, uint32_t addr, uint32_t val)
{
    addr &= 0xff;
    val &= 0xff;
    switch (addr) {
    // Changes the address the receive filter compares with, but not the configured one, which
    // returns at the next reset.
    case RTL8139_IDR0 ... RTL8139_IDR0 + 5: s->phys[addr - RTL8139_IDR0] = uint8_t(val); break;
    case RTL8139_MAR0 ... RTL8139_MAR0 + 7: s->mult[addr - RTL8139_MAR0] = uint8_t(val); break;
    case RTL8139_CHIP_CMD: command_write(s, val); break;
    case RTL8139_CFG9346: cfg9346_write(s, val); break;
    // The byte is merged into the current value so that the shared function applies its mask and
    // its transmitter check.
    case RTL8139_TX_CONFIG: tx_config_write(s, (s->TxConfig & ~0xffu) | val); break;
    case RTL8139_CONFIG0: case RTL8139_CONFIG1: case RTL8139_CONFIG3: case RTL8139_CONFIG4: case RTL8139_CONFIG5:
        config_write(s, addr, val);
        break;
    case RTL8139_HLT_CLK:
        // Only these two letters act; other values leave the clock as it is. A halted clock stops
        // reception but not register access.
        if (val == 'R')
            s->clock_enabled = 1;
        else if (val == 'H')
            s->clock_enabled = 0;
        break;
    case RTL8139_TX_THRESH: s->TxThresh = uint8_t(val); break;
    case RTL8139_TX_POLL:
        // This bit starts a pass over the C+ ring at once, within the register write.
        if (val & 0x40)
            rtl8139_cplus_transmit(s);
        break;
    default: break;
    }
}

void rtl8139_writew(Rtl8139Card *s, uint32_t addr, uint32_t val)
{
    addr &= 0xff;
    val &= 0xffff;
    switch (addr) {
    case RTL8139_INTR_MASK:
        s->IntrMask = bit_mask(s->IntrMask, uint16_t(val), 0xe1ff);
        rtl8139_update_irq(s);
        break;
    case RTL8139_INTR_STATUS: intr_status_write(s, val); break;
    case RTL8139_MULTI_INTR: s->MultiIntr = bit_mask(s->MultiIntr, uint16_t(val), 0x0fff); break;
    // Drivers write the position minus 16, so 0xfff0 gives 0x10000, which the modulo turns into 0.
    // The modulo also keeps the pointer inside the ring whatever is written.
    case RTL8139_CAPR: s->RxBufPtr = (val + 16) % s->RxBufferSize; break;
    case RTL8139_BASIC_MODE_CTRL: s->BasicModeCtrl = bit_mask(s->BasicModeCtrl, uint16_t(val), 0x8200); break;
    case RTL8139_BASIC_MODE_STATUS:
        s->BasicModeStatus = bit_mask(s->BasicModeStatus, uint16_t(val), 0x00c0);
        break;
    case RTL8139_NWAY_ADVERT: s->NWayAdvert = uint16_t(val); break;
    case RTL8139_NWAY_EXPANSION: s->NWayExpansion = uint16_t(val); break;
    case RTL8139_CP_CMD:
        // Any write here, even of 0, enters C+ mode for the status registers, and only a reset
        // leaves it.
        s->cplus_enabled = 1;
        s->CpCmd = bit_mask(s->CpCmd, uint16_t(val), 0x007b);
        break;
    // Writes to these registers are swallowed here; the default case would pass them on as two
    // byte writes.
    case RTL8139_CBR: case RTL8139_NWAY_LPAR: case RTL8139_INTR_MITIGATE: break;
    default:
        rtl8139_writeb(s, addr, val & 0xff);
        rtl8139_writeb(s, addr + 1, val >> 8);
        break;
    }
}

void rtl8139_writel(Rtl8139Card *s, uint32_t addr, uint32_t val)
{
    addr &= 0xff;
    switch (addr) {
    // Any value written clears the missed-frame counter.
    case RTL8139_RX_MISSED: s->RxMissed = 0; break;
    case RTL8139_TX_CONFIG: tx_config_write(s, val); break;
    case RTL8139_RX_CONFIG: rx_config_write(s, val); break;
    case RTL8139_TX_STATUS0: case RTL8139_TX_STATUS0 + 4: case RTL8139_TX_STATUS0 + 8: case RTL8139_TX_STATUS0 + 12:
        tx_status_write(s, (addr - RTL8139_TX_STATUS0) / 4, val);
        break;
    case RTL8139_TX_ADDR0: case RTL8139_TX_ADDR0 + 4: case RTL8139_TX_ADDR0 + 8: case RTL8139_TX_ADDR0 + 12:
        s->TxAddr[(addr - RTL8139_TX_ADDR0) / 4] = val;
        break;
    case RTL8139_RX_BUF: s->RxBuf = val; break;
    case RTL8139_RX_RING_ADDR_LO: s->RxRingAddrLO = val; break;
    case RTL8139_RX_RING_ADDR_HI: s->RxRingAddrHI = val; break;
    case RTL8139_TCTR:
        // The written value is ignored: the counter restarts from 0 and the current virtual time
        // becomes its base.
        s->TCTR = 0;
        s->TCTR_base = clock_read(vm_clock);
        break;
    case RTL8139_TIMER_INT: s->TimerInt = val; break;
    default:
        // The bytes go out from the lowest address up, each with its own side effects, so a dword
        // covering several byte registers acts on them in that order.
        for (uint32_t i = 0; i < 4; i++)
            rtl8139_writeb(s, addr + i, (val >> (8 * i)) & 0xff);
        break;
    }
}
