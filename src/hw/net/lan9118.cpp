// The LAN9118: register window, receive and transmit FIFOs, the receive filter, the MAC and PHY
// registers, the EEPROM commands, reset and the board's creator.
#include "hw/net/lan9118.h"

#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "core/module.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/net/sysbus-nic.h"

namespace {

// Bit 8 of irq_cfg gates the whole interrupt line. It is the one bit a write to LAN9118_IRQ_CFG
// stores, and card_reset leaves it as it was.
constexpr uint32_t IRQ_EN = 0x100;
constexpr uint32_t MAC_CR_RXALL = 0x80000000, MAC_CR_MCPAS = 0x00080000, MAC_CR_PRMS = 0x00040000,
                   MAC_CR_INVFILT = 0x00020000, MAC_CR_HO = 0x00008000, MAC_CR_HPFILT = 0x00002000,
                   MAC_CR_BCAST = 0x00000800, MAC_CR_RXEN = 0x00000004;
// These bits of command A are all inside the mask that tx_data_push applies when it stores the
// word. A bit added here has to be added to that mask too.
constexpr uint32_t CMD_A_FIRST_SEG = 0x2000, CMD_A_LAST_SEG = 0x1000, CMD_A_IOC = 0x80000000;
// Must stay a power of two, because the memory handlers use WINDOW - 1 as an address mask.
constexpr uint32_t WINDOW = 256;

// MAC registers sit behind an index: the low four bits written to LAN9118_MAC_CSR_CMD select one,
// and the value travels through mac_data.
enum : int { MAC_CR = 1, MAC_ADDRH = 2, MAC_ADDRL = 3, MAC_HASHH = 4, MAC_HASHL = 5, MAC_MII_ACC = 6,
             MAC_MII_DATA = 7, MAC_FLOW = 8 };

// The cast relies on the VLANClientState being the first part of its NICState. opaque is the card
// passed to orva_new_nic in lan9118_init1.
Lan9118Card *card_of(VLANClientState *nc)
{
    return static_cast<Lan9118Card *>(reinterpret_cast<NICState *>(nc)->opaque);
}

uint32_t frame_crc(const uint8_t *buf, size_t size) { return uint32_t(crc32(~0ul, buf, uInt(size))); }

// The line is a pure function of irq_cfg, int_sts and int_en, so this has to run after a change to
// any of them. Causes latch in int_sts even while masked, so enabling one later raises the line at
// once.
void update_irq(Lan9118Card *s)
{
    irq_set_level(s->irq, (s->irq_cfg & IRQ_EN) && (s->int_sts & s->int_en));
}

// nic is null once lan9118_cleanup has run, hence the test.
void update_info_string(Lan9118Card *s)
{
    if (s->nic)
        net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
}

// Sets or clears bits 2 and 5 of PHY register 1 together, the MII link and
// autonegotiation-complete bits. A card without a nic counts as having its link up.
void link_changed(Lan9118Card *s)
{
    if (s->nic && s->nic->nc.link_down)
        s->phy_status &= ~0x0024u;
    else
        s->phy_status |= 0x0024;
}

// link_changed has to come last because the constant already contains bit 2. The status ends as
// 0x7825 with the link up and 0x7801 with it down.
void phy_reset(Lan9118Card *s)
{
    s->phy_status = 0x7805;
    s->phy_control = 0x3000;
    s->phy_advertise = 0x01e1;
    link_changed(s);
}

// Byte 0 must be 0xa5 for bytes 1 to 6 to count as a MAC address; otherwise the current address
// stays. A successful reload replaces whatever mac_write put in conf.macaddr.
void eeprom_reload(Lan9118Card *s)
{
    if (s->eeprom[0] != 0xa5) {
        s->e2p_cmd &= ~0x10u;
        return;
    }
    memcpy(s->conf.macaddr, s->eeprom + 1, 6);
    update_info_string(s);
    s->e2p_cmd |= 0x10;
}

// Abandons a half-written packet, so the next word pushed is taken as a command A. len and cmd_b
// keep their old values here; the next first segment sets both.
void clear_tx_packet(Lan9118Card *s)
{
    s->tx.state = LAN9118_TX_IDLE;
    s->tx.words_used = 0;
    s->tx.cmd_a = 0xffffffff;
    s->tx.dropped = false;
}

// ---- receive ----

bool receive_filter(Lan9118Card *s, const uint8_t *addr)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The tests run from widest to narrowest and the first that applies decides, so promiscuous
    // mode overrides the broadcast bit and the inverse filter.
    if (s->mac_cr & MAC_CR_PRMS)
        return true;
    // MAC_CR_BCAST set means broadcasts are refused. The return comes before the multicast test,
    // so MAC_CR_MCPAS does not let them back in.
    if (!memcmp(addr, broadcast, 6))
        return !(s->mac_cr & MAC_CR_BCAST);
    bool group = addr[0] & 1;
    if (group && (s->mac_cr & MAC_CR_MCPAS))
        return true;
    // Group and individual addresses each have their own bit choosing the hash table over an exact
    // comparison. MAC_CR_INVFILT reverses only the exact comparison, not the hash result.
    if (group ? !(s->mac_cr & MAC_CR_HPFILT) : !(s->mac_cr & MAC_CR_HO)) {
        bool match = !memcmp(addr, s->conf.macaddr, 6);
        return (s->mac_cr & MAC_CR_INVFILT) ? !match : match;
    }
    // The top six bits of the checksum index a 64-bit table held in two registers. For hash 37
    // (0x25), bit 5 selects mac_hashh and the low five bits select its bit 5.
    uint32_t hash = frame_crc(addr, 6) >> 26;
    uint32_t table = (hash & 0x20) ? s->mac_hashh : s->mac_hashl;
    return (table >> (hash & 0x1f)) & 1;
}

// The caller must have checked for room. Head and count are then both below the capacity, so one
// subtraction is enough to wrap: with capacity 2640, head 2600 and count 100, the word goes to
// slot 60.
void push_rx_word(Lan9118Card *s, uint32_t word)
{
    int at = s->rx_data_head + s->rx_data_count;
    if (at >= s->rx_data_capacity)
        at -= s->rx_data_capacity;
    s->rx_data[at] = word;
    s->rx_data_count++;
}

// Puts a frame into three queues that must stay in step: its word count in rx_lengths, its words
// in rx_data and its status in rx_status. Every refusal comes before the first queue is touched,
// so a refused frame leaves no trace. send_packet also calls this for PHY loopback.
ssize_t lan9118_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    Lan9118Card *s = card_of(nc);
    if (!(s->mac_cr & MAC_CR_RXEN))
        return -1;
    if (size >= LAN9118_FRAME_SIZE || size < 14)
        return -1;
    if (s->rx_status_count == s->rx_status_capacity)
        return -1;
    // The filter runs even under MAC_CR_RXALL, because a frame that fails it is then stored with
    // bit 30 set in its status. Without RXALL the frame is discarded but its full size is
    // returned, as for an accepted one.
    bool passed = receive_filter(s, buf);
    if (!passed && !(s->mac_cr & MAC_CR_RXALL))
        return ssize_t(size);
    // The receive offset is a byte count in rx_cfg bits 8 to 12. Only its remainder modulo 4 is
    // stored with the data; rx_data_pop supplies the whole words. An offset of 6 gives two pad
    // bytes here and one word there.
    int n = int((s->rx_cfg >> 8) & 0x1f) & 3;   // leading pad bytes
    // Must equal the number of push_rx_word calls below, since rx_data_pop trusts it to find the
    // packet's end. A 60-byte frame with n = 2 gives 65 / 4 + 1 = 17: fifteen full words, then two
    // that share the tail and the CRC.
    int words = (int(size) + n + 3) / 4 + 1;    // and a word for the CRC
    if (s->rx_data_capacity - s->rx_data_count < words)
        return -1;
    // The fill and drain indexes both step downwards through the ring. A zero entry means that no
    // packet is waiting, so this count must not be zero; the CRC word ensures that.
    s->rx_lengths[s->rx_length_fill] = uint32_t(words);
    s->rx_length_fill = (s->rx_length_fill + LAN9118_LENGTH_RING - 1) % LAN9118_LENGTH_RING;

    uint32_t crc = __builtin_bswap32(frame_crc(buf, size));
    uint32_t word = 0;
    for (size_t i = 0; i < size; i++) {
        // Bytes enter at the top and move down, so the earliest byte of a word ends in its low
        // bits. Because n starts at the pad count and word at zero, the pad bytes come out as
        // zeros.
        word = word >> 8 | uint32_t(buf[i]) << 24;
        if (++n == 4) {
            n = 0;
            push_rx_word(s, word);
        }
    }
    // The last n data bytes are moved to the bottom of the word and the CRC continues straight
    // after them. With n = 2, the CRC's low half fills this word and its high half the next. The n
    // = 0 case is separate because it would shift by 32 bits, which is undefined.
    if (n) {
        word >>= (4 - n) * 8;
        push_rx_word(s, word | crc << (n * 8));
        push_rx_word(s, crc >> ((4 - n) * 8));
    } else {
        push_rx_word(s, crc);
    }

    // The length in the status includes the four CRC bytes but no padding: a 60-byte frame gives
    // 64 << 16, or 0x00400000.
    uint32_t status = uint32_t(size + 4) << 16;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!memcmp(buf, broadcast, 6))
        status |= 0x00002000;
    else if (buf[0] & 1)
        status |= 0x00000400;
    if (!passed)
        status |= 0x40000000;
    int at = s->rx_status_head + s->rx_status_count;
    if (at >= s->rx_status_capacity)
        at -= s->rx_status_capacity;
    s->rx_status[at] = status;
    s->rx_status_count++;
    // The count must exceed the level, not just reach it. card_reset leaves the level at 0, so the
    // first frame already latches the cause.
    if (uint32_t(s->rx_status_count) > (s->fifo_int & 0xff))
        s->int_sts |= LAN9118_INT_RSFL;
    update_irq(s);
    return ssize_t(size);
}

// Each read returns one word of a packet in three phases: offset words, stored words, end padding.
// Offset and padding words read as 0 and take no room in rx_data, so only the middle phase moves
// the head and the count.
uint32_t rx_data_pop(Lan9118Card *s)
{
    // The next length is fetched only when data and padding have both run out. Testing the data
    // alone would start a new packet before the padding had been read.
    if (s->read_size_words == 0 && s->read_pad_words == 0) {
        uint32_t words = s->rx_lengths[s->rx_length_drain];
        s->rx_lengths[s->rx_length_drain] = 0;
        if (words) {
            s->rx_length_drain = (s->rx_length_drain + LAN9118_LENGTH_RING - 1) % LAN9118_LENGTH_RING;
            s->read_size_words = int(words);
            s->read_offset_words = int((s->rx_cfg >> 10) & 7);
            // Pads the packet, offset included, up to a multiple of 4 or 8 words. A total of 17
            // gives 3 pad words in the first case and 7 in the second.
            int total = s->read_offset_words + s->read_size_words;
            switch (s->rx_cfg >> 30) {
            case 1: s->read_pad_words = (-total) & 3; break;
            case 2: s->read_pad_words = (-total) & 7; break;
            default: s->read_pad_words = 0; break;
            }
        }
    }
    uint32_t val = 0;
    if (s->read_offset_words > 0) {
        s->read_offset_words--;
    } else if (s->read_size_words > 0) {
        s->read_size_words--;
        val = s->rx_data[s->rx_data_head++];
        if (s->rx_data_head >= s->rx_data_capacity)
            s->rx_data_head -= s->rx_data_capacity;
        s->rx_data_count--;
    } else if (s->read_pad_words > 0) {
        s->read_pad_words--;
    } else {
        s->int_sts |= LAN9118_INT_RXE;   // read past the data
    }
    update_irq(s);
    return val;
}

// RX_DP_CTRL: the rest of the current packet is dropped from the data FIFO.
void skip_rx_packet(Lan9118Card *s)
{
    s->read_pad_words = 0;
    s->read_offset_words = 0;
    // Zero here means no packet is under way, so the pop below loads the next length. That pop
    // also consumes one word; if it was a data word, head and count have already moved and
    // read_size_words holds just the rest. With nothing queued it latches LAN9118_INT_RXE and the
    // steps below move nothing.
    if (s->read_size_words == 0) {
        rx_data_pop(s);   // starts the next packet
        s->read_pad_words = 0;
        s->read_offset_words = 0;
    }
    // The skipped words leave the FIFO, so that it does not fill up with them.
    s->rx_data_head += s->read_size_words;
    if (s->rx_data_head >= s->rx_data_capacity)
        s->rx_data_head -= s->rx_data_capacity;
    s->rx_data_count -= s->read_size_words;
    s->read_size_words = 0;
}

// Serves both the status port and its peek port, which passes pop = false. On an empty FIFO the
// indexes stay put and the value is whatever the head slot last held.
uint32_t rx_status_pop(Lan9118Card *s, bool pop)
{
    uint32_t val = s->rx_status[s->rx_status_head];
    if (pop && s->rx_status_count) {
        s->rx_status_count--;
        if (++s->rx_status_head >= s->rx_status_capacity)
            s->rx_status_head = 0;
    }
    return val;
}

// ---- transmit ----

void send_packet(Lan9118Card *s)
{
    if (!s->tx.dropped && s->tx.len) {
        // Bit 14 of PHY register 0 is MII loopback. The frame goes through lan9118_receive, so it
        // still needs MAC_CR_RXEN and must pass the filter.
        if (s->phy_control & 0x4000) {
            if (s->nic)
                lan9118_receive(&s->nic->nc, s->tx.data, size_t(s->tx.len));
        } else if (s->nic) {
            net_send_packet(&s->nic->nc, s->tx.data, s->tx.len);
        }
    }
    // The whole data FIFO counts as free once the packet ends. A dropped or empty packet also gets
    // here and still produces a status entry.
    s->tx.words_used = 0;
    s->tx.dropped = false;
    // With the status FIFO full, this packet's status is discarded; the frame itself has already
    // been handed on.
    if (s->tx_status_count == LAN9118_TX_STATUS_ENTRIES)
        return;
    int at = (s->tx_status_head + s->tx_status_count) % LAN9118_TX_STATUS_ENTRIES;
    // Only the upper half of the first segment's command B, the driver's tag, is returned.
    s->tx_status[at] = s->tx.cmd_b & 0xffff0000u;
    if (++s->tx_status_count == LAN9118_TX_STATUS_ENTRIES)
        s->int_sts |= LAN9118_INT_TSFF;
}

// End alignment (command A bits 24-25): the pad words after this buffer's data words.
int end_pad_words(const Lan9118TxPacket &p)
{
    // The offset counts towards the alignment and the sum is rounded up to words. A 70-byte buffer
    // with no offset takes 18 words, so the pad is 2 words for a multiple of 4 and 6 for a
    // multiple of 8.
    int n = (p.buffer_size + p.offset + 3) / 4;
    switch ((p.cmd_a >> 24) & 3) {
    case 1: return (-n) & 3;
    case 2: return (-n) & 7;
    default: return 0;
    }
}

// A state machine fed one word at a time: command A, command B, then data until the buffer's size
// and padding are used up. A packet may span several buffers, each with its own pair of commands;
// len and data accumulate across them until the segment marked last.
void tx_data_push(Lan9118Card *s, uint32_t val)
{
    Lan9118TxPacket &p = s->tx;
    // A word that finds the FIFO full is discarded without advancing the state.
    if (p.words_used >= s->tx_data_fifo_size) {
        s->int_sts |= LAN9118_INT_TDFO;
        return;
    }
    switch (p.state) {
    case LAN9118_TX_IDLE:
        p.cmd_a = val & 0x831f37ff;
        p.words_used++;
        p.state = LAN9118_TX_B;
        return;
    case LAN9118_TX_B:
        // Every buffer's command A gives its size and offset; the first one's command B the tag.
        p.buffer_size = int(p.cmd_a & 0x7ff);
        p.offset = int((p.cmd_a >> 16) & 0x1f);
        p.pad = end_pad_words(p);
        // Only the first segment resets len, so later segments append to the frame.
        if (p.cmd_a & CMD_A_FIRST_SEG) {
            p.cmd_b = val;
            p.len = 0;
        }
        p.words_used++;
        p.state = LAN9118_TX_DATA_STATE;
        // Leaves the switch instead of returning, so that a buffer of size 0 without padding
        // completes in the check below and does not wait for a data word.
        break;
    default:
        // Whole offset words are skipped here and the remaining 0 to 3 bytes are shifted out
        // below. An offset of 6 skips one word, then drops the two low bytes of the next and takes
        // its upper two.
        if (p.offset >= 4) {
            p.offset -= 4;
        } else if (p.buffer_size <= 0 && p.pad) {
            p.pad--;
        } else {
            int n = 4;
            for (; p.offset; p.offset--, n--)
                val >>= 8;
            // Stops at the buffer's size, so spare bytes in its last word are ignored. buffer_size
            // also falls for bytes that no longer fit the frame; otherwise the next command A
            // would be taken for data.
            for (; n && p.buffer_size > 0; n--, val >>= 8, p.buffer_size--) {
                if (p.len < LAN9118_FRAME_SIZE) {
                    p.data[p.len++] = uint8_t(val);
                } else if (!p.dropped) {
                    p.dropped = true;   // past the frame: the packet is dropped
                    s->int_sts |= LAN9118_INT_TDFO;
                }
            }
            p.words_used++;
        }
        break;
    }
    if (p.buffer_size <= 0 && p.pad == 0) {
        if (p.cmd_a & CMD_A_LAST_SEG)
            send_packet(s);
        // The completion interrupt belongs to the buffer, so a segment that is not the last can
        // request it as well.
        if (p.cmd_a & CMD_A_IOC)
            s->int_sts |= LAN9118_INT_TX_IOC;
        p.state = LAN9118_TX_IDLE;
    }
}

uint32_t tx_status_pop(Lan9118Card *s, bool pop)
{
    uint32_t val = s->tx_status[s->tx_status_head];
    if (pop && s->tx_status_count) {
        s->tx_status_count--;
        s->tx_status_head = (s->tx_status_head + 1) % LAN9118_TX_STATUS_ENTRIES;
    }
    return val;
}

// ---- PHY and MAC registers ----

uint32_t phy_read(Lan9118Card *s, int reg)
{
    // Registers 0, 1 and 4 are live state; the identifier and link-partner values are constants.
    switch (reg) {
    case 0: return s->phy_control;
    case 1: return s->phy_status;
    case 2: return 0x0007;
    case 3: return 0xc0d1;
    case 4: return s->phy_advertise;
    case 5: return 0x0f71;
    case 6: return 0x0001;
    default:
        fprintf(stderr, "lan9118: error: PHY read reg %d\n", reg);
        return 0;
    }
}

void phy_write(Lan9118Card *s, int reg, uint32_t val)
{
    switch (reg) {
    case 0:
        // A reset request overrides the other bits of the same write.
        if (val & 0x8000) {
            phy_reset(s);
            break;
        }
        // The mask keeps bit 14, which send_packet tests for loopback, and drops bit 9, the MII
        // restart request, so that bit reads back as 0.
        s->phy_control = val & 0x7980;
        if (val & 0x1000)
            s->phy_status |= 0x0020;   // autonegotiation completes at once
        break;
    // Bit 7 is forced on whatever the driver writes.
    case 4: s->phy_advertise = (val & 0x2d7f) | 0x80; break;
    default: fprintf(stderr, "lan9118: error: PHY write reg %d = 0x%04x\n", reg, val); break;
    }
}

void mac_write(Lan9118Card *s, int reg, uint32_t val)
{
    switch (reg) {
    case MAC_CR:
        // Compares with the old mac_cr, so it must come before the assignment. Only a change from
        // enabled to disabled latches the cause.
        if ((s->mac_cr & MAC_CR_RXEN) && !(val & MAC_CR_RXEN))
            s->int_sts |= LAN9118_INT_RXSTOP;
        s->mac_cr = val & 0x80bfbdec;
        break;
    case MAC_ADDRH:
        s->conf.macaddr[4] = uint8_t(val);
        s->conf.macaddr[5] = uint8_t(val >> 8);
        update_info_string(s);
        break;
    // The address is stored lowest byte first across both registers: 52:54:00:12:34:56 is
    // 0x12005452 here and 0x5634 in MAC_ADDRH.
    case MAC_ADDRL:
        for (int i = 0; i < 4; i++)
            s->conf.macaddr[i] = uint8_t(val >> (8 * i));
        break;
    case MAC_HASHH: s->mac_hashh = val; break;
    case MAC_HASHL: s->mac_hashl = val; break;
    case MAC_MII_ACC:
        // The PHY access finishes within this write and bit 0 is not stored, so it reads back as
        // 0. For a PHY write, MAC_MII_DATA must have been loaded beforehand.
        s->mac_mii_acc = val & 0xffc2;
        if (val & 2)
            phy_write(s, int((val >> 6) & 0x1f), s->mac_mii_data);
        else
            s->mac_mii_data = phy_read(s, int((val >> 6) & 0x1f));
        break;
    case MAC_MII_DATA: s->mac_mii_data = val & 0xffff; break;
    case MAC_FLOW: s->mac_flow = val & 0xffff0000; break;
    default: fprintf(stderr, "lan9118: Unimplemented MAC register write: %d = 0x%x\n", reg, val); break;
    }
}

uint32_t mac_read(Lan9118Card *s, int reg)
{
    // The address registers have no storage of their own, so an address reloaded from the EEPROM
    // shows up here too.
    const uint8_t *m = s->conf.macaddr;
    switch (reg) {
    case MAC_CR: return s->mac_cr;
    case MAC_ADDRH: return uint32_t(m[4] | m[5] << 8);
    case MAC_ADDRL: return uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
    case MAC_HASHH: return s->mac_hashh;
    case MAC_HASHL: return s->mac_hashl;
    case MAC_MII_ACC: return s->mac_mii_acc;
    case MAC_MII_DATA: return s->mac_mii_data;
    case MAC_FLOW: return s->mac_flow;
    default:
        fprintf(stderr, "lan9118: Unimplemented MAC register read: %d\n", reg);
        return 0;
    }
}

void eeprom_command(Lan9118Card *s, uint32_t val)
{
    s->e2p_cmd = (s->e2p_cmd & 0x10) | (val & 0x700000ff);
    uint32_t addr = val & 0xff;
    // The EEPROM holds 128 bytes; an 8-bit address above names none of them.
    bool in_range = addr < LAN9118_EEPROM_SIZE;
    // Bits 28 to 30 hold the operation, which completes at once. Writes and erases take effect
    // only after operation 2 has enabled them; operation 1 and a card reset disable them again.
    switch ((val >> 28) & 7) {
    case 0:
        if (in_range)
            s->e2p_data = s->eeprom[addr];
        break;
    case 1: s->eeprom_write_enabled = 0; break;
    case 2: s->eeprom_write_enabled = 1; break;
    case 3:
        // Writing can only clear bits: 0x0f written over 0xff gives 0x0f, but over 0xf0 it gives
        // 0x00. A byte has to be erased to 0xff first to take any value.
        if (s->eeprom_write_enabled && in_range)
            s->eeprom[addr] &= uint8_t(s->e2p_data);
        break;
    case 4:
        if (s->eeprom_write_enabled)
            for (uint8_t &b : s->eeprom)
                b &= uint8_t(s->e2p_data);
        break;
    case 5:
        if (s->eeprom_write_enabled && in_range)
            s->eeprom[addr] = 0xff;
        break;
    case 6:
        if (s->eeprom_write_enabled)
            memset(s->eeprom, 0xff, sizeof(s->eeprom));
        break;
    case 7: eeprom_reload(s); break;
    }
}

// The counter wraps at 32 bits. Readers subtract free_run_base in unsigned arithmetic, which stays
// right across the wrap: base 0xfffffff0 and now 0x10 give 0x20.
uint32_t free_run_now() { return uint32_t(clock_read(vm_clock) / 40); }

// Serves both the device reset and the soft reset through LAN9118_HW_CFG. The EEPROM contents and
// word_swap survive it.
void card_reset(Lan9118Card *s)
{
    s->irq_cfg &= ~0x11u;
    s->int_sts = 0;
    s->int_en = 0;
    s->fifo_int = 0x48000000;
    s->rx_cfg = 0;
    s->tx_cfg = 0;
    s->hw_cfg = 0x00050000;
    s->pmt_ctrl &= 0x45;
    s->gpio_cfg = 0;
    clear_tx_packet(s);
    s->tx.cmd_b = 0xffffffff;
    s->tx.len = 0;
    s->tx.buffer_size = s->tx.offset = s->tx.pad = 0;
    s->tx_data_fifo_size = 4608;
    s->tx_status_count = s->tx_status_head = 0;
    // The ring capacities are set here and not in lan9118_init1, so the card needs a reset before
    // it can hold a frame.
    s->rx_status_capacity = 176;
    s->rx_status_count = s->rx_status_head = 0;
    s->rx_data_capacity = 2640;
    s->rx_data_count = s->rx_data_head = 0;
    memset(s->rx_lengths, 0, sizeof(s->rx_lengths));
    s->rx_length_fill = s->rx_length_drain = 0;
    s->read_offset_words = s->read_size_words = s->read_pad_words = 0;
    s->mac_cmd = s->mac_data = s->afc_cfg = s->e2p_cmd = s->e2p_data = 0;
    s->free_run_base = free_run_now();
    // Promiscuous but with MAC_CR_RXEN clear, so lan9118_receive refuses frames until the driver
    // enables reception.
    s->mac_cr = MAC_CR_PRMS;
    s->mac_hashh = s->mac_hashl = 0;
    s->mac_mii_acc = s->mac_mii_data = 0;
    s->mac_flow = 0;
    phy_reset(s);
    s->eeprom_write_enabled = 0;
    eeprom_reload(s);
}

// Reports ready even when the card is not; lan9118_receive makes the real decision.
int lan9118_can_receive(VLANClientState *) { return 1; }

void lan9118_cleanup(VLANClientState *nc) { card_of(nc)->nic = nullptr; }

void lan9118_link_status_changed(VLANClientState *nc) { link_changed(card_of(nc)); }

NetClientKind lan9118_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = lan9118_receive,
    .can_receive = lan9118_can_receive,
    .cleanup = lan9118_cleanup,
    .link_status_changed = lan9118_link_status_changed,
};

uint32_t mmio_read(void *opaque, uint64_t addr)
{
    return lan9118_readl(static_cast<Lan9118Card *>(opaque), uint32_t(addr & (WINDOW - 1)));
}
void mmio_write(void *opaque, uint64_t addr, uint32_t val)
{
    lan9118_writel(static_cast<Lan9118Card *>(opaque), uint32_t(addr & (WINDOW - 1)), val);
}

int lan9118_init1(SysBusDevice *dev)
{
    auto *s = odev_outer<Lan9118Card>(&dev->odev);
    static constexpr IoMemReadFn reads[3] = {mmio_read, mmio_read, mmio_read};
    // All entries share one handler, so a register access has its full side effects whichever
    // entry is used.
    static constexpr IoMemWriteFn writes[3] = {mmio_write, mmio_write, mmio_write};
    s->mmio_slot = io_mem_register(reads, writes, s);
    sysbus_init_mmio(dev, WINDOW, s->mmio_slot);
    sysbus_init_irq(dev, &s->irq);
    // The address must be settled before the NIC is created and before it is copied to the EEPROM
    // below.
    net_set_default_macaddr(s->conf.macaddr);
    s->nic = orva_new_nic(&lan9118_client_kind, &s->conf, dev->odev.info->name, dev->odev.id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
    // Gives the EEPROM the marker and address that eeprom_reload looks for, so a reset restores
    // the configured address.
    s->eeprom[0] = 0xa5;
    memcpy(s->eeprom + 1, s->conf.macaddr, 6);
    // Bit 0 stays set from here on: the reset mask 0x45 keeps it and the write mask 0x34e does not
    // reach it.
    s->pmt_ctrl = 1;
    return 0;
}

SysBusDeviceKind lan9118_kind = {
    .odev = {.name = "lan9118",
             .size = sizeof(Lan9118Card),
             .props = sysbus_nic_props<Lan9118Card>,
             .reset = lan9118_reset,
             .exit = sysbus_nic_exit<Lan9118Card>},
    .init = lan9118_init1,
};

void lan9118_register() { sysbus_register_withprop(&lan9118_kind); }

__attribute__((constructor)) void lan9118_module() { module_init_add(lan9118_register, MODULE_INIT_DEVICE); }

void bad_read(uint32_t offset) { fprintf(stderr, "lan9118_read: Bad reg 0x%x\n", offset); }

}  // namespace

void lan9118_reset(DeviceState *dev) { card_reset(odev_outer<Lan9118Card>(dev)); }

uint32_t lan9118_readl(Lan9118Card *s, uint32_t offset)
{
    // All offsets below 0x20 are the same receive port, and each read consumes a word.
    if (offset < 0x20)
        return rx_data_pop(s);
    switch (offset) {
    case LAN9118_RX_STATUS: return rx_status_pop(s, true);
    case LAN9118_RX_STATUS_PEEK: return rx_status_pop(s, false);
    case LAN9118_TX_STATUS: return tx_status_pop(s, true);
    case LAN9118_TX_STATUS_PEEK: return tx_status_pop(s, false);
    case LAN9118_ID_REV: return 0x01180001;
    case LAN9118_IRQ_CFG: return s->irq_cfg;
    case LAN9118_INT_STS: return s->int_sts;
    case LAN9118_INT_EN: return s->int_en;
    case LAN9118_BYTE_TEST: return 0x87654321;
    case LAN9118_FIFO_INT: return s->fifo_int;
    case LAN9118_RX_CFG: return s->rx_cfg;
    case LAN9118_TX_CFG: return s->tx_cfg;
    case LAN9118_HW_CFG: return s->hw_cfg | 0x4;
    case LAN9118_RX_DP_CTRL: return 0;
    // Statuses are counted in entries and data in bytes: 2 statuses and 34 words read as
    // 0x00020088.
    case LAN9118_RX_FIFO_INF: return uint32_t(s->rx_status_count) << 16 | uint32_t(s->rx_data_count) * 4;
    case LAN9118_TX_FIFO_INF:
        return uint32_t(s->tx_status_count) << 16 | uint32_t(s->tx_data_fifo_size - s->tx.words_used);
    case LAN9118_PMT_CTRL: return s->pmt_ctrl;
    case LAN9118_GPIO_CFG: return s->gpio_cfg;
    case LAN9118_WORD_SWAP: return s->word_swap;
    case LAN9118_FREE_RUN: return free_run_now() - s->free_run_base;
    case LAN9118_RX_DROP: return 0;
    case LAN9118_MAC_CSR_CMD: return s->mac_cmd;
    case LAN9118_MAC_CSR_DATA: return s->mac_data;
    case LAN9118_AFC_CFG: return s->afc_cfg;
    case LAN9118_E2P_CMD: return s->e2p_cmd;
    case LAN9118_E2P_DATA: return s->e2p_data;
    default: bad_read(offset); return 0;
    }
}

void lan9118_writel(Lan9118Card *s, uint32_t offset, uint32_t val)
{
    // All offsets from 0x20 to 0x3f feed the transmit FIFO. This path returns early, so it has to
    // update the line itself.
    if (offset >= 0x20 && offset < 0x40) {
        tx_data_push(s, val);
        update_irq(s);
        return;
    }
    switch (offset) {
    case LAN9118_IRQ_CFG: s->irq_cfg = val & IRQ_EN; break;
    // Writing a 1 clears that cause and writing a 0 leaves it alone.
    case LAN9118_INT_STS: s->int_sts &= ~val; break;
    case LAN9118_INT_EN:
        s->int_en = val & 0x83ffefff;
        // Writing the software interrupt bit also latches its cause, which is how a driver
        // interrupts itself.
        s->int_sts |= val & LAN9118_INT_SW;
        break;
    case LAN9118_FIFO_INT: s->fifo_int = val; break;
    case LAN9118_RX_CFG:
        // Data, lengths, statuses and the packet being read are cleared together, since each
        // describes the others. The mask below drops bit 15, so the request reads back as 0.
        if (val & 0x8000) {
            s->rx_status_count = s->rx_status_head = 0;
            s->rx_data_count = s->rx_data_head = 0;
            memset(s->rx_lengths, 0, sizeof(s->rx_lengths));
            s->rx_length_fill = s->rx_length_drain = 0;
            s->read_offset_words = s->read_size_words = s->read_pad_words = 0;
        }
        s->rx_cfg = val & 0xcfff1ff0;
        break;
    case LAN9118_TX_CFG:
        if (val & 0x8000)
            s->tx_status_count = s->tx_status_head = 0;
        if (val & 0x4000)
            clear_tx_packet(s);
        s->tx_cfg = val & 6;
        break;
    case LAN9118_HW_CFG:
        if (val & 1)
            card_reset(s);
        else
            s->hw_cfg = val & 0x3f300;
        break;
    case LAN9118_RX_DP_CTRL:
        if (val & 0x80000000)
            skip_rx_packet(s);
        break;
    case LAN9118_PMT_CTRL:
        if (val & 0x400)
            phy_reset(s);
        // Bits outside 0x34e keep their value, and the PHY reset request in bit 10 is not stored.
        s->pmt_ctrl = (s->pmt_ctrl & ~0x34eu) | (val & 0x34e);
        break;
    case LAN9118_GPIO_CFG: s->gpio_cfg = val & 0x7777071f; break;
    case LAN9118_WORD_SWAP: s->word_swap = val; break;
    case LAN9118_MAC_CSR_CMD:
        s->mac_cmd = val & 0x4000000f;
        // Bit 31 starts the access and bit 30 makes it a read. 0x80000001 copies mac_data into
        // MAC_CR, so the data must be written first; 0xc0000001 fetches MAC_CR into mac_data. Bit
        // 31 is not stored, so the access reads back as finished.
        if (val & 0x80000000) {
            if (val & 0x40000000)
                s->mac_data = mac_read(s, int(val & 0xf));
            else
                mac_write(s, int(val & 0xf), s->mac_data);
        }
        break;
    case LAN9118_MAC_CSR_DATA: s->mac_data = val; break;
    case LAN9118_AFC_CFG: s->afc_cfg = val & 0xffffff; break;
    case LAN9118_E2P_CMD: eeprom_command(s, val); break;
    case LAN9118_E2P_DATA: s->e2p_data = val & 0xff; break;
    default: fprintf(stderr, "lan9118_write: Bad reg 0x%x = %x\n", offset, val); break;
    }
    update_irq(s);
}

DeviceState *lan9118_init(LegacyNicSlot *nd, uint64_t base, IrqLine *irq)
{
    // The name must match the one in lan9118_kind.
    return sysbus_nic_create("lan9118", nd, base, irq);
}
