// The RTL8139 card through its registers, with its rings in guest memory and a recording client on
// its VLAN: the EEPROM, ring-buffer and C+ receive, transmit slots and loopback, the C+ transmit
// ring with its checksum and large-send offloads, the tally dump, and the bounds on what the
// guest programs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "exec/ioport.h"
#include "hw/net/rtl8139.h"
#include "net_test_util.h"
#include "pc_test_util.h"

using namespace pcitest;
using namespace nettest;

namespace {

constexpr uint64_t RX_RING = 0x100000, CP_RX = 0x20000, CP_TX = 0x30000, TX_BUFS = 0x80000, RX_BUFS = 0x200000;

struct Rtl8139 : ::testing::Test, NicBench {
    Rtl8139Card *s = nullptr;

    void SetUp() override
    {
        create("rtl8139");
        s = odev_outer<Rtl8139Card>(&dev->odev);
    }
    void TearDown() override { destroy(); }

    uint32_t rb(uint32_t a) { return rtl8139_readb(s, a); }
    uint32_t rw(uint32_t a) { return rtl8139_readw(s, a); }
    uint32_t rl(uint32_t a) { return rtl8139_readl(s, a); }
    void wb(uint32_t a, uint32_t v) { rtl8139_writeb(s, a, v); }
    void ww(uint32_t a, uint32_t v) { rtl8139_writew(s, a, v); }
    void wl(uint32_t a, uint32_t v) { rtl8139_writel(s, a, v); }

    std::string frame_to(const uint8_t *dst, size_t size)
    {
        std::string f(size, '\0');
        memcpy(f.data(), dst, 6);
        for (size_t i = 6; i < size; i++)
            f[i] = char(i * 7);
        return f;
    }
    uint32_t crc_of(const std::string &f)
    {
        return uint32_t(crc32(0, reinterpret_cast<const uint8_t *>(f.data()), uInt(f.size())));
    }

    // Ring-buffer receive of the given size code (8 KiB << code) accepting frames to our address
    // and broadcasts.
    void ring_mode(uint32_t code = 0, uint32_t rxconfig = 0x0a)
    {
        wl(RTL8139_RX_BUF, uint32_t(RX_RING));
        wl(RTL8139_RX_CONFIG, rxconfig | code << 11);
        wb(RTL8139_CHIP_CMD, RTL8139_CMD_RE | RTL8139_CMD_TE);
    }

    // The C+ receive ring of n descriptors with 2 KiB buffers (EOR on the last) and the
    // transmit ring, both on.
    void cplus_mode(unsigned rx_descs = 4)
    {
        for (unsigned i = 0; i < rx_descs; i++) {
            uint64_t d = CP_RX + 16 * i;
            put_le(d, RTL8139_DESC_OWN | (i + 1 == rx_descs ? RTL8139_DESC_EOR : 0) | 2048, 4);
            put_le(d + 8, RX_BUFS + 2048 * i, 8);
        }
        ww(RTL8139_CP_CMD, RTL8139_CP_RX | RTL8139_CP_TX);
        wl(RTL8139_RX_RING_ADDR_LO, uint32_t(CP_RX));
        wl(RTL8139_RX_RING_ADDR_HI, 0);
        wl(RTL8139_TX_ADDR0, uint32_t(CP_TX));
        wl(RTL8139_TX_ADDR0 + 4, 0);
        wl(RTL8139_RX_CONFIG, 0x0a);
        wb(RTL8139_CHIP_CMD, RTL8139_CMD_RE | RTL8139_CMD_TE);
    }
    unsigned tx_next = 0;
    void tx_desc(uint64_t buf, uint32_t flags_len)
    {
        uint64_t d = CP_TX + 16 * tx_next++;
        put_le(d, RTL8139_DESC_OWN | flags_len, 4);
        put_le(d + 4, 0, 4);
        put_le(d + 8, buf, 8);
    }
    // One frame in one descriptor from TX_BUFS.
    void tx_frame(const std::string &f, uint32_t flags = 0)
    {
        memcpy(ram + TX_BUFS, f.data(), f.size());
        tx_desc(TX_BUFS, RTL8139_DESC_FS | RTL8139_DESC_LS | flags | uint32_t(f.size()));
    }
    void tx_poll() { wb(RTL8139_TX_POLL, 0x40); }

    // A bit-banged EEPROM read as the Linux drivers do it: command 110 and a 6-bit address after
    // two leading zeros, then 16 bits out, most significant first.
    uint16_t eeprom_read(uint32_t address, uint32_t command = 6)
    {
        constexpr uint32_t ENB = 0x80 | 0x08, CLK = 0x04, DI = 0x02;
        wb(RTL8139_CFG9346, 0x80);
        wb(RTL8139_CFG9346, ENB);
        uint32_t cmd = address | command << 6;
        for (int i = 10; i >= 0; i--) {
            uint32_t d = (cmd & (1u << i)) ? DI : 0;
            wb(RTL8139_CFG9346, ENB | d);
            wb(RTL8139_CFG9346, ENB | d | CLK);
        }
        wb(RTL8139_CFG9346, ENB);
        uint16_t v = 0;
        for (int i = 0; i < 16; i++) {
            wb(RTL8139_CFG9346, ENB | CLK);
            v = uint16_t(v << 1 | (rb(RTL8139_CFG9346) & 1));
            wb(RTL8139_CFG9346, ENB);
        }
        wb(RTL8139_CFG9346, 0);
        return v;
    }

    // The tally record dumped to addr (64-byte aligned).
    std::string tally(uint64_t addr)
    {
        wl(RTL8139_TX_STATUS0 + 4, 0);
        wl(RTL8139_TX_STATUS0, uint32_t(addr) | 0x08);
        EXPECT_EQ(rl(RTL8139_TX_STATUS0) & 0x08, 0u);
        return mem(addr, 64);
    }
};

TEST_F(Rtl8139, ResetValuesWindowWidthsAndConfigurationLock)
{
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 4), 0x813910ECu);
    EXPECT_EQ(cfg_read(dev, PCI_REVISION_ID, 1), 0x20u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0200u);
    EXPECT_EQ(cfg_read(dev, PCI_COMMAND, 2), 0x05u);
    EXPECT_EQ(cfg_read(dev, PCI_CAPABILITY_LIST, 1), 0xDCu);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 1u);

    struct Case {
        uint32_t addr;
        int width;
        uint32_t value;
    } resets[] = {
        {RTL8139_TX_CONFIG, 4, 0x74800000}, {RTL8139_TX_CONFIG + 3, 1, 0x74}, {RTL8139_CHIP_CMD, 1, 0x11},
        {RTL8139_BASIC_MODE_CTRL, 2, 0x1000}, {RTL8139_BASIC_MODE_STATUS, 2, 0x782D}, {RTL8139_NWAY_ADVERT, 2, 0x05E1},
        {RTL8139_NWAY_LPAR, 2, 0x05E1}, {RTL8139_NWAY_EXPANSION, 2, 1}, {RTL8139_CSCR, 2, 0x0340},
        {RTL8139_CONFIG1, 1, 0x0C}, {RTL8139_CONFIG3, 1, 0x01}, {RTL8139_MEDIA_STATUS, 1, 0xD0},
        {RTL8139_HLT_CLK, 1, 1}, {RTL8139_PCI_REVISION, 1, 0x20}, {RTL8139_TSAD, 2, 0x000F},
        {RTL8139_TX_STATUS0 + 8, 4, 0x2000}, {RTL8139_CAPR, 2, 0xFFF0}, {RTL8139_IDR0, 2, 0x5452},
        {RTL8139_IDR0 + 2, 4, 0x56341200}, {RTL8139_TX_POLL, 1, 0}, {RTL8139_INTR_MITIGATE, 2, 0},
    };
    for (const Case &c : resets) {
        uint32_t v = c.width == 1 ? rb(c.addr) : c.width == 2 ? rw(c.addr) : rl(c.addr);
        EXPECT_EQ(v, c.value) << std::hex << c.addr << " width " << c.width;
    }

    // The same window through the I/O BAR and the memory BAR.
    constexpr uint32_t IO = 0xc100, MEM = 0xfebf1000;
    cfg_write(dev, PCI_BASE_ADDRESS_0, IO, 4);
    cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, MEM, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    EXPECT_EQ(ioport_read_word(IO + RTL8139_BASIC_MODE_STATUS), 0x782Du);
    EXPECT_EQ(ioport_read_long(IO + RTL8139_TX_CONFIG), 0x74800000u);
    ioport_write_byte(IO + RTL8139_TX_THRESH, 0x3c);
    uint8_t byte = 0;
    phys_mem_read(MEM + RTL8139_TX_THRESH, &byte, 1);
    EXPECT_EQ(byte, 0x3c);
    uint32_t word = 0x12345678;
    phys_mem_write(MEM + RTL8139_TIMER_INT, &word, 4);
    EXPECT_EQ(ioport_read_long(IO + RTL8139_TIMER_INT), 0x12345678u);

    // A 32-bit write to the address registers goes in as four bytes, the two past IDR5 dropped.
    wl(RTL8139_IDR0, 0x44332211);
    wl(RTL8139_IDR0 + 4, 0x88776655);
    EXPECT_EQ(rl(RTL8139_IDR0), 0x44332211u);
    EXPECT_EQ(rl(RTL8139_IDR0 + 4), 0x6655u);
    EXPECT_EQ(rw(0x100 + RTL8139_IDR0 + 4), 0x6655u);   // only the low 8 address bits count

    // Configuration registers take writes only while Cfg9346 unlocks them; Config5 always.
    wb(RTL8139_CONFIG1, 0xFF);
    wb(RTL8139_CONFIG5, 0xFF);
    EXPECT_EQ(rb(RTL8139_CONFIG1), 0x0Cu);
    EXPECT_EQ(rb(RTL8139_CONFIG5), 0x7Fu);
    wb(RTL8139_CFG9346, 0xC0);
    wb(RTL8139_CONFIG1, 0xF3);
    wb(RTL8139_CONFIG0, 0xFF);
    wb(RTL8139_CONFIG3, 0xFF);
    EXPECT_EQ(rb(RTL8139_CONFIG1), 0xFFu);
    EXPECT_EQ(rb(RTL8139_CONFIG0), 0x07u);
    EXPECT_EQ(rb(RTL8139_CONFIG3), 0x71u);

    // Interrupts: the mask's bits 9-12 are read-only, status bits clear when written as 1.
    ww(RTL8139_INTR_MASK, 0xFFFF);
    EXPECT_EQ(rw(RTL8139_INTR_MASK), 0xE1FFu);
    s->IntrStatus = RTL8139_INT_ROK | RTL8139_INT_TOK | 0x0200;
    rtl8139_update_irq(s);
    EXPECT_EQ(line(), 1);
    ww(RTL8139_INTR_STATUS, RTL8139_INT_ROK | 0x0200);
    EXPECT_EQ(rw(RTL8139_INTR_STATUS), uint32_t(RTL8139_INT_TOK | 0x0200));
    EXPECT_EQ(line(), 1);
    ww(RTL8139_INTR_STATUS, 0xFFFF);
    EXPECT_EQ(line(), 0);

    // The clock halts and restarts on "H" and "R"; TxConfig changes only with the transmitter on.
    wb(RTL8139_HLT_CLK, 'H');
    EXPECT_EQ(rb(RTL8139_HLT_CLK), 0u);
    wb(RTL8139_HLT_CLK, 'x');
    EXPECT_EQ(rb(RTL8139_HLT_CLK), 0u);
    wb(RTL8139_HLT_CLK, 'R');
    EXPECT_EQ(rb(RTL8139_HLT_CLK), 1u);
    wl(RTL8139_TX_CONFIG, 0x03000600);
    EXPECT_EQ(rl(RTL8139_TX_CONFIG), 0x74800000u);
    wb(RTL8139_CHIP_CMD, RTL8139_CMD_TE);
    wl(RTL8139_TX_CONFIG, 0xFFFFFFFF);
    EXPECT_EQ(rl(RTL8139_TX_CONFIG), 0x74800000u | 0x030F07F0u);

    // Cfg9346 in mode 0x40 resets the card and reads back 0; a reset on CR reads back clear.
    wb(RTL8139_CFG9346, 0x40);
    EXPECT_EQ(rb(RTL8139_CFG9346), 0u);
    EXPECT_EQ(rl(RTL8139_TX_CONFIG), 0x74800000u);
    EXPECT_EQ(rl(RTL8139_IDR0), uint32_t(mac[0] | mac[1] << 8 | mac[2] << 16 | mac[3] << 24));
    EXPECT_EQ(rb(RTL8139_CHIP_CMD), uint32_t(RTL8139_CMD_RST | RTL8139_CMD_BUFE));
    wb(RTL8139_CHIP_CMD, RTL8139_CMD_RST);
    EXPECT_EQ(rb(RTL8139_CHIP_CMD), uint32_t(RTL8139_CMD_BUFE));
}

TEST_F(Rtl8139, EepromReadsTheStationAddressAndIgnoresWrites)
{
    EXPECT_EQ(eeprom_read(0), 0x8129);
    EXPECT_EQ(eeprom_read(1), 0x10EC);
    EXPECT_EQ(eeprom_read(2), 0x8139);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(eeprom_read(7 + i), mac[2 * i] | mac[2 * i + 1] << 8);
    eeprom_read(7, 5);   // a write command: its data is not taken
    EXPECT_EQ(eeprom_read(7), mac[0] | mac[1] << 8);
    // Bits 0, 4 and 5 keep their value on a write.
    wb(RTL8139_CFG9346, 0x01);
    EXPECT_EQ(rb(RTL8139_CFG9346), 0u);
}

TEST_F(Rtl8139, RingReceiveStoresHeaderFrameAndCrcAndFilters)
{
    ring_mode();
    ww(RTL8139_INTR_MASK, RTL8139_INT_ROK);
    EXPECT_EQ(rb(RTL8139_CHIP_CMD) & 1, 1u);

    // A short frame is padded to 60 bytes and stored with its CRC; the header counts 64.
    std::string f = frame_to(mac, 42);
    EXPECT_EQ(deliver(f), 42);
    std::string padded = f + std::string(18, '\0');
    EXPECT_EQ(get_le(RX_RING, 4), 0x4001u | 64u << 16);
    EXPECT_EQ(mem(RX_RING + 4, 60), padded);
    EXPECT_EQ(get_le(RX_RING + 64, 4), crc_of(padded));
    EXPECT_EQ(rw(RTL8139_CBR), 68u);
    EXPECT_EQ(rb(RTL8139_CHIP_CMD) & 1, 0u);
    EXPECT_EQ(line(), 1);
    EXPECT_TRUE(rw(RTL8139_INTR_STATUS) & RTL8139_INT_ROK);

    // The driver reads it and moves CAPR to the write pointer (minus 16): empty again. CAPR
    // 0xFFF0 is the start of an 8 KiB ring.
    ww(RTL8139_CAPR, 68 - 16);
    EXPECT_EQ(rb(RTL8139_CHIP_CMD) & 1, 1u);
    ww(RTL8139_CAPR, 0xFFF0);
    EXPECT_EQ(s->RxBufPtr, 0u);
    ww(RTL8139_CAPR, 68 - 16);

    // Filters: the header says how the frame matched; what no rule takes is consumed unstored.
    const uint8_t other[6] = {0x52, 0x54, 0, 0, 0, 1}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                  group[6] = {0x01, 0, 0x5e, 0, 0x12, 0x34};
    struct Case {
        const char *what;
        const uint8_t *dst;
        uint32_t rxconfig;
        bool hash_bit;
        uint32_t status;   // 0: not stored
    } cases[] = {
        {"other unicast", other, 0x0a, false, 0},
        {"other unicast, accept all", other, 0x01, false, 0x0001},
        {"broadcast refused", bcast, 0x02, false, 0},
        {"broadcast", bcast, 0x0a, false, 0x2001},
        {"multicast without its hash bit", group, 0x0e, false, 0},
        {"multicast", group, 0x0e, true, 0x8001},
        {"multicast refused", group, 0x0a, true, 0},
        {"our address refused", mac, 0x08, false, 0},
    };
    // The hash index of the group address: the top 6 bits of its big-endian-style Ethernet CRC.
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; i++)
        for (int b = 0, byte = group[i]; b < 8; b++, byte >>= 1) {
            uint32_t carry = (crc >> 31) ^ uint32_t(byte & 1);
            crc = (crc << 1) ^ (carry ? 0x04c11db7u : 0);
        }
    uint32_t index = crc >> 26;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t i = 0; i < 8; i++)
            wb(RTL8139_MAR0 + i, 0);
        if (c.hash_bit)
            wb(RTL8139_MAR0 + (index >> 3), 1u << (index & 7));
        wl(RTL8139_RX_CONFIG, c.rxconfig);   // also back to the start of the ring
        memset(ram + RX_RING, 0, 16);
        EXPECT_EQ(deliver(frame_to(c.dst, 60)), 60);
        EXPECT_EQ(get_le(RX_RING, 2), c.status);
        EXPECT_EQ(rw(RTL8139_CBR), c.status ? 68u : 0u);
    }

    // A halted card or a stopped receiver refuses frames (they are dropped, not kept).
    wb(RTL8139_HLT_CLK, 'H');
    EXPECT_EQ(deliver(frame_to(mac, 60)), -1);
    wb(RTL8139_HLT_CLK, 'R');
    wb(RTL8139_CHIP_CMD, 0);
    EXPECT_EQ(deliver(frame_to(mac, 60)), -1);
}

TEST_F(Rtl8139, RingWrapOverflowAndFramesLargerThanTheRing)
{
    ring_mode();
    ww(RTL8139_INTR_MASK, RTL8139_INT_RXOVW);
    // Near the end of the ring a frame wraps to its start.
    s->RxBufAddr = s->RxBufPtr = 8192 - 40;
    std::string f = frame_to(mac, 100);
    EXPECT_EQ(deliver(f), 100);
    std::string stored = mem(RX_RING + 8192 - 40, 40) + mem(RX_RING, 68);
    EXPECT_EQ(stored.substr(0, 4), std::string("\x01\x40\x68\x00", 4));
    EXPECT_EQ(stored.substr(4, 100), f);
    EXPECT_EQ(get_le(RX_RING + 64, 4), crc_of(f));
    EXPECT_EQ(rw(RTL8139_CBR), 68u);
    EXPECT_EQ(get_le(RX_RING + 8192, 8), 0u);   // nothing past the ring

    // With WRAP set the frame runs on past the end instead.
    wl(RTL8139_RX_CONFIG, 0x0a | 0x80);
    s->RxBufAddr = s->RxBufPtr = 8192 - 40;
    deliver(f);
    EXPECT_EQ(mem(RX_RING + 8192 - 36, 100), f);
    EXPECT_EQ(rw(RTL8139_CBR), 68u);

    // A frame that would reach the read pointer is an overflow and is dropped; so is one larger
    // than the whole ring even when the ring is empty.
    wl(RTL8139_RX_CONFIG, 0x0a);
    ww(RTL8139_CAPR, 200 - 16);
    EXPECT_FALSE(net_can_send_packet(peer));
    EXPECT_EQ(deliver(frame_to(mac, 192)), 192);
    EXPECT_EQ(rw(RTL8139_CBR), 0u);
    EXPECT_EQ(rl(RTL8139_RX_MISSED), 1u);
    EXPECT_EQ(line(), 1);
    ww(RTL8139_INTR_STATUS, 0xFFFF);
    wl(RTL8139_RX_MISSED, 0);
    EXPECT_EQ(rl(RTL8139_RX_MISSED), 0u);
    ww(RTL8139_CAPR, 0xFFF0);
    EXPECT_TRUE(net_can_send_packet(peer));
    memset(ram + RX_RING, 0xee, 0x10000);
    EXPECT_EQ(deliver(frame_to(mac, 8190)), 8190);
    EXPECT_EQ(rl(RTL8139_RX_MISSED), 1u);
    EXPECT_EQ(rw(RTL8139_CBR), 0u);
    EXPECT_EQ(ram[RX_RING], 0xee);
    EXPECT_EQ(deliver(frame_to(mac, 8100)), 8100);   // that one fits
    EXPECT_EQ(rw(RTL8139_CBR), 8108u);
    EXPECT_EQ(ram[RX_RING + 8192], 0xee);
}

TEST_F(Rtl8139, TransmitSlotsAndLoopback)
{
    ring_mode();
    ww(RTL8139_INTR_MASK, RTL8139_INT_TOK);
    std::string f = frame_to(mac, 90);
    for (uint32_t slot = 0; slot < 5; slot++) {
        uint32_t n = slot % 4;
        memcpy(ram + TX_BUFS + 0x1000 * n, f.data(), f.size());
        f[20] = char(slot);
        memcpy(ram + TX_BUFS + 0x1000 * n + 20, &f[20], 1);
        wl(RTL8139_TX_ADDR0 + 4 * n, uint32_t(TX_BUFS + 0x1000 * n));
        wl(RTL8139_TX_STATUS0 + 4 * n, uint32_t(f.size()));
        ASSERT_EQ(Peer::frames().size(), slot + 1);
        EXPECT_EQ(Peer::frames()[slot], f);
        EXPECT_EQ(rl(RTL8139_TX_STATUS0 + 4 * n), 0xA000u | uint32_t(f.size()));
        EXPECT_EQ(line(), 1);
        ww(RTL8139_INTR_STATUS, 0xFFFF);
    }
    EXPECT_EQ(rw(RTL8139_TSAD), 0xF00Fu);
    // A slot the host still owns (write without clearing bit 13) sends nothing.
    wl(RTL8139_TX_STATUS0 + 4, 0x2000 | 60);
    EXPECT_EQ(Peer::frames().size(), 5u);

    // Loopback: the frame comes back into the card's own ring and never reaches the VLAN.
    Peer::frames().clear();
    wl(RTL8139_TX_CONFIG, 3u << 17);
    s->currTxDesc = 0;
    wl(RTL8139_TX_STATUS0, uint32_t(f.size()));
    EXPECT_TRUE(Peer::frames().empty());
    EXPECT_EQ(get_le(RX_RING, 4), 0x4001u | uint32_t(f.size() + 4) << 16);
    EXPECT_EQ(mem(RX_RING + 4, f.size()), f);
}

TEST_F(Rtl8139, CplusReceiveDescriptors)
{
    cplus_mode(2);
    ww(RTL8139_INTR_MASK, RTL8139_INT_ROK | RTL8139_INT_RXOVW);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::string a = frame_to(mac, 100), b = frame_to(bcast, 42);
    EXPECT_EQ(deliver(a), 100);
    EXPECT_EQ(get_le(CP_RX, 4), uint32_t(RTL8139_DESC_FS | RTL8139_DESC_LS | 1u << 25 | 104));
    EXPECT_EQ(mem(RX_BUFS, 100), a);
    EXPECT_EQ(get_le(RX_BUFS + 100, 4), crc_of(a));
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(deliver(b), 42);
    EXPECT_EQ(get_le(CP_RX + 16, 4),
              uint32_t(RTL8139_DESC_EOR | RTL8139_DESC_FS | RTL8139_DESC_LS | 1u << 24 | 64));
    EXPECT_EQ(s->currCPlusRxDesc, 0u);   // EOR wraps the ring

    // Descriptor 0 is the driver's again: no OWN means no room, counted as missed.
    ww(RTL8139_INTR_STATUS, 0xFFFF);
    EXPECT_EQ(deliver(a), 100);
    EXPECT_EQ(rl(RTL8139_RX_MISSED), 1u);
    EXPECT_TRUE(rw(RTL8139_INTR_STATUS) & RTL8139_INT_RXOVW);
    // A buffer smaller than the frame and its CRC is no room either.
    put_le(CP_RX, RTL8139_DESC_OWN | 103, 4);
    EXPECT_EQ(deliver(a), 100);
    EXPECT_EQ(rl(RTL8139_RX_MISSED), 2u);
    EXPECT_EQ(get_le(CP_RX, 4), uint32_t(RTL8139_DESC_OWN | 103));
    put_le(CP_RX, RTL8139_DESC_OWN | 104, 4);
    EXPECT_EQ(deliver(a), 100);
    EXPECT_EQ(get_le(CP_RX, 4) & RTL8139_DESC_OWN, 0u);

    tally(0x7000);
    EXPECT_EQ(get_le(0x7000 + 8, 8), 3u);    // RxOk
    EXPECT_EQ(get_le(0x7000 + 24, 4), 2u);   // RxERR
    EXPECT_EQ(get_le(0x7000 + 28, 2), 2u);   // MissPkt
    EXPECT_EQ(get_le(0x7000 + 40, 8), 4u);   // RxOkPhy: matched, also when there was no room
    EXPECT_EQ(get_le(0x7000 + 48, 8), 1u);   // RxOkBrd
}

TEST_F(Rtl8139, CplusTransmitRingAssemblyAndBounds)
{
    cplus_mode();
    ww(RTL8139_INTR_MASK, RTL8139_INT_TOK);
    // A frame over three descriptors goes out once, assembled; OWN is cleared on each.
    std::string f = frame_to(mac, 300);
    memcpy(ram + TX_BUFS, f.data(), 300);
    tx_desc(TX_BUFS, RTL8139_DESC_FS | 100);
    tx_desc(TX_BUFS + 100, 150 | 0x00F00000);   // error bits are cleared on completion
    tx_desc(TX_BUFS + 250, RTL8139_DESC_LS | 50);
    tx_poll();
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(get_le(CP_TX + 16, 4), 150u);
    EXPECT_EQ(get_le(CP_TX + 32, 4), uint32_t(RTL8139_DESC_LS | 50));
    EXPECT_EQ(s->currCPlusTxDesc, 3u);
    EXPECT_EQ(line(), 1);

    // With no descriptor owned nothing happens, not even the interrupt.
    ww(RTL8139_INTR_STATUS, 0xFFFF);
    tx_poll();
    EXPECT_EQ(line(), 0);
    EXPECT_EQ(rw(RTL8139_INTR_STATUS), 0u);

    // Descriptor 63 without EOR is followed by descriptor 0.
    Peer::frames().clear();
    s->currCPlusTxDesc = 63;
    tx_next = 63;
    tx_frame(f.substr(0, 60));
    tx_next = 0;
    tx_frame(f.substr(0, 61));
    tx_poll();
    ASSERT_EQ(Peer::frames().size(), 2u);
    EXPECT_EQ(Peer::frames()[1].size(), 61u);
    EXPECT_EQ(s->currCPlusTxDesc, 1u);

    // A ring in ROM keeps OWN set whatever the card writes back: one poll takes 64 descriptors
    // and stops.
    constexpr uint64_t ROM_RING = 0x500000;
    uint32_t rom = ram_block_alloc(4096);
    phys_mem_register_range(ROM_RING, 4096, rom | PHYS_ROM, 0);
    uint8_t d[16] = {};
    uint32_t w0 = RTL8139_DESC_OWN | RTL8139_DESC_FS | RTL8139_DESC_LS | 60;
    memcpy(d, &w0, 4);
    uint64_t buf = TX_BUFS;
    memcpy(d + 8, &buf, 8);
    for (int i = 0; i < 64; i++)
        phys_mem_write_rom(ROM_RING + 16 * uint64_t(i), d, 16);
    Peer::frames().clear();
    wl(RTL8139_TX_ADDR0, uint32_t(ROM_RING));
    tx_poll();
    EXPECT_EQ(Peer::frames().size(), 64u);
    tx_poll();
    EXPECT_EQ(Peer::frames().size(), 128u);

    // A chain past 64 KiB is dropped whole and counted as aborted; the next frame is whole.
    wl(RTL8139_TX_ADDR0, uint32_t(CP_TX));
    s->currCPlusTxDesc = 0;
    tx_next = 0;
    Peer::frames().clear();
    tx_desc(TX_BUFS, RTL8139_DESC_FS | 40000);
    tx_desc(TX_BUFS, 30000);
    tx_desc(TX_BUFS, RTL8139_DESC_LS | 100);
    tx_next = 3;
    memcpy(ram + 0x90000, f.data(), 80);
    tx_desc(0x90000, RTL8139_DESC_FS | RTL8139_DESC_LS | 80);
    tx_poll();
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f.substr(0, 80));
    EXPECT_EQ(s->currCPlusTxDesc, 4u);
    tally(0x7000);
    EXPECT_EQ(get_le(0x7000 + 16, 8), 1u);   // TxERR
    EXPECT_EQ(get_le(0x7000 + 60, 2), 1u);   // TxAbt
    EXPECT_EQ(get_le(0x7000, 8), 128u + 2u + 1u + 1u);   // TxOk

    // The transmitter or the C+ transmit bit off: the ring is not walked.
    tx_next = 4;
    tx_frame(f.substr(0, 60));
    ww(RTL8139_CP_CMD, RTL8139_CP_RX);
    tx_poll();
    EXPECT_EQ(Peer::frames().size(), 1u);
}

TEST_F(Rtl8139, CplusChecksumOffloadStaysInsideTheFrame)
{
    cplus_mode();
    constexpr uint32_t IPCS = 1u << 18, UDPCS = 1u << 17, TCPCS = 1u << 16;
    struct Case {
        const char *what;
        uint8_t protocol;
        uint32_t flags;
        int corrupt;   // 0 none, 1 IP header length past the frame, 2 IP total length past it
        bool ip_ok, transport_ok;
    } cases[] = {
        {"TCP, both", 6, IPCS | TCPCS, 0, true, true},
        {"UDP, both", 17, IPCS | UDPCS, 0, true, true},
        {"UDP checksum asked for TCP", 6, UDPCS, 0, false, false},
        {"IP only", 17, IPCS, 0, true, false},
        {"header length past the frame", 6, IPCS | TCPCS, 1, false, false},
        {"total length past the frame", 6, IPCS | TCPCS, 2, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer::frames().clear();
        std::string f = ip_frame(mac, c.protocol, 37);
        if (c.corrupt == 1)
            f[14] = 0x4f;   // 60-byte header, in a frame of 14 + 20 + transport + 37
        if (c.corrupt == 2)
            f[17] = char(uint8_t(f[17]) + 1);
        if (c.corrupt == 1)
            f.resize(14 + 50);
        tx_frame(f, c.flags);
        tx_poll();
        ASSERT_EQ(Peer::frames().size(), 1u);
        const std::string &o = Peer::frames()[0];
        ASSERT_EQ(o.size(), f.size());
        const auto *p = reinterpret_cast<const uint8_t *>(o.data());
        EXPECT_EQ(fold_sum(p + 14, 20) == 0xffff, c.ip_ok);
        uint32_t tlen = uint32_t(f.size()) - 34;
        bool transport_ok = fold_sum(p + 34, tlen, fold_sum(IP_ADDRS, 8, c.protocol + tlen)) == 0xffff;
        if (c.corrupt != 1) {
            EXPECT_EQ(transport_ok, c.transport_ok);
        }
        // Apart from the checksum fields the frame is unchanged.
        std::string a = o, b = f;
        for (std::string *x : {&a, &b}) {
            (*x)[24] = (*x)[25] = 0;
            size_t field = c.protocol == 6 ? 34 + 16 : 34 + 6;
            (*x)[field] = (*x)[field + 1] = 0;
        }
        EXPECT_EQ(a, b);
    }
}

// Large send of one TCP frame: segments that fit 1500 bytes, numbered, with their own lengths,
// identifications, sequence numbers and checksums.
TEST_F(Rtl8139, LargeSendTable)
{
    cplus_mode();
    constexpr uint32_t LGSEN = 1u << 27;
    struct Case {
        uint32_t payload;
        int ip_hlen, tcp_hlen;
        std::vector<uint32_t> segments;
    } cases[] = {
        {4000, 20, 20, {1460, 1460, 1080}},
        {1460, 20, 20, {1460}},
        {1461, 20, 20, {1460, 1}},
        {3000, 20, 32, {1448, 1448, 104}},
        {2000, 24, 20, {1456, 544}},
        {100, 20, 20, {100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("payload " + std::to_string(c.payload) + " tcp header " + std::to_string(c.tcp_hlen));
        Peer::frames().clear();
        std::string f = ip_frame(mac, 6, c.payload, c.ip_hlen, c.tcp_hlen, 0x1230);
        // The driver splits the frame over two descriptors, with the MSS in bits 16-26.
        memcpy(ram + TX_BUFS, f.data(), f.size());
        uint32_t head = uint32_t(14 + c.ip_hlen + c.tcp_hlen);
        tx_desc(TX_BUFS, RTL8139_DESC_FS | LGSEN | 1460u << 16 | head);
        tx_desc(TX_BUFS + head, RTL8139_DESC_LS | LGSEN | 1460u << 16 | uint32_t(f.size() - head));
        tx_poll();
        ASSERT_EQ(Peer::frames().size(), c.segments.size());
        uint32_t sent = 0;
        for (size_t k = 0; k < c.segments.size(); k++) {
            const std::string &o = Peer::frames()[k];
            const auto *p = reinterpret_cast<const uint8_t *>(o.data());
            uint32_t len = c.segments[k];
            SCOPED_TRACE("segment " + std::to_string(k));
            ASSERT_EQ(o.size(), head + len);
            EXPECT_LE(o.size(), 1514u);
            EXPECT_EQ(be16(o, 16), uint32_t(c.ip_hlen + c.tcp_hlen) + len);   // IP total length
            EXPECT_EQ(be16(o, 18), 0x1230 + k);                                // identification
            size_t tcp = 14 + size_t(c.ip_hlen);
            EXPECT_EQ(be32(o, tcp + 4), 0x10000000 + sent);                    // sequence number
            bool last = k + 1 == c.segments.size();
            EXPECT_EQ(p[tcp + 13], last ? 0x19 : 0x10);                        // PSH, FIN on the last only
            EXPECT_EQ(fold_sum(p + 14, size_t(c.ip_hlen)), 0xffff);
            uint32_t tlen = uint32_t(c.tcp_hlen) + len;
            EXPECT_EQ(fold_sum(p + tcp, tlen, fold_sum(IP_ADDRS, 8, 6 + tlen)), 0xffff);
            EXPECT_EQ(o.substr(head), f.substr(head + sent, len));
            EXPECT_EQ(o.substr(0, 16), f.substr(0, 16));
            sent += len;
        }
        EXPECT_EQ(sent, c.payload);
    }
}

TEST_F(Rtl8139, SavedStateRoundTripsAndRefusesBadIndexes)
{
    ring_mode(1);
    ww(RTL8139_INTR_MASK, 0x55);
    wb(RTL8139_MAR0 + 3, 0x80);
    deliver(frame_to(mac, 60));
    s->currTxDesc = 2;
    StateBytes bytes;
    bytes.save(&vmstate_rtl8139, s);

    PCIDevice *other = another("rtl8139");
    auto *copy = odev_outer<Rtl8139Card>(&other->odev);
    int slot = copy->rtl8139_mmio_io_addr;
    ASSERT_EQ(bytes.load(&vmstate_rtl8139, copy, 4), 0);
    EXPECT_EQ(copy->rtl8139_mmio_io_addr, slot);
    EXPECT_EQ(memcmp(copy->phys, s->phys, 6), 0);
    EXPECT_EQ(copy->mult[3], 0x80);
    EXPECT_EQ(copy->RxBufferSize, 16384u);
    EXPECT_EQ(copy->RxBufAddr, s->RxBufAddr);
    EXPECT_EQ(copy->IntrMask, 0x55);
    EXPECT_EQ(copy->currTxDesc, 2u);
    EXPECT_EQ(copy->tally_counters.RxOkPhy, 1u);
    EXPECT_EQ(memcmp(copy->eeprom.contents, s->eeprom.contents, sizeof(s->eeprom.contents)), 0);
    // Both store the next frame at the same place.
    deliver(frame_to(mac, 70));
    EXPECT_EQ(copy->RxBufAddr, s->RxBufAddr);

    // A slot index beyond the four slots, or a ring size no configuration gives, fails the load.
    struct Case {
        uint32_t *field;
        uint32_t value;
    } bad[] = {{&s->currTxDesc, 4}, {&s->RxBufferSize, 12288}};
    for (const Case &c : bad) {
        uint32_t keep = *c.field;
        *c.field = c.value;
        StateBytes b;
        b.save(&vmstate_rtl8139, s);
        *c.field = keep;
        EXPECT_LT(b.load(&vmstate_rtl8139, copy, 4), 0) << c.value;
    }
    odev_destroy(&other->odev);
}

}  // namespace
