// The PCnet card through its ports, with its initialisation block and rings in guest memory in
// each descriptor style and a recording client on its VLAN: the PROM, word and dword I/O, init,
// receive filters and chains, transmit chains, loopback, and the bounds on what the guest
// programs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/net/pcnet.h"
#include "net_test_util.h"
#include "pc_test_util.h"

using namespace pcitest;
using namespace nettest;

namespace {

constexpr uint32_t INIT_BLOCK = 0x1000, RX_RING = 0x2000, TX_RING = 0x3000, RX_BUFS = 0x10000, TX_BUFS = 0x40000;
constexpr uint16_t OWN = 0x8000, STP = 0x0200, ENP = 0x0100, ERR = 0x4000;
// Receive status: frame matched our address, the logical filter, broadcast; overflow, buffer.
constexpr uint16_t PAM = 0x0040, LAFM = 0x0020, BAM = 0x0010, OFLO = 0x1000, BUFF = 0x0400;

struct Pcnet : ::testing::Test, NicBench {
    PcnetCore *s = nullptr;
    int style = 2;

    void SetUp() override
    {
        create("pcnet");
        s = &odev_outer<PcnetPciDevice>(&dev->odev)->state;
    }
    void TearDown() override { destroy(); }

    // Word I/O: RDP 0x0, RAP 0x2, RESET 0x4, BDP 0x6 of the register ports.
    uint32_t csr(uint32_t n)
    {
        pcnet_ioport_write(s, 0x2, n, 2);
        return pcnet_ioport_read(s, 0x0, 2);
    }
    void set_csr(uint32_t n, uint32_t v)
    {
        pcnet_ioport_write(s, 0x2, n, 2);
        pcnet_ioport_write(s, 0x0, v, 2);
    }
    uint32_t bcr(uint32_t n)
    {
        pcnet_ioport_write(s, 0x2, n, 2);
        return pcnet_ioport_read(s, 0x6, 2);
    }
    void set_bcr(uint32_t n, uint32_t v)
    {
        pcnet_ioport_write(s, 0x2, n, 2);
        pcnet_ioport_write(s, 0x6, v, 2);
    }

    uint32_t desc_size() const { return style ? 16 : 8; }
    // A descriptor in the layout of the current style: address, byte count (as the negative
    // count with the ONES bits), status and the message-length / misc word.
    void put_desc(uint32_t at, uint32_t addr, uint32_t bytes, uint16_t status, uint32_t word = 0)
    {
        uint16_t len = uint16_t(0xf000 | ((4096 - bytes) & 0xfff));
        if (style == 0) {
            put_le(at, (addr & 0xffffff) | uint32_t(status & 0xff00) << 16, 4);
            put_le(at + 4, len, 2);
            put_le(at + 6, word, 2);
            return;
        }
        put_le(at + (style == 3 ? 8 : 0), addr, 4);
        put_le(at + 4, len, 2);
        put_le(at + 6, status, 2);
        put_le(at + (style == 3 ? 0 : 8), word, 4);
    }
    uint16_t desc_status(uint32_t at)
    {
        return style == 0 ? uint16_t(get_le(at + 2, 2) & 0xff00) : uint16_t(get_le(at + 6, 2));
    }
    uint32_t desc_word(uint32_t at) { return uint32_t(style == 0 ? get_le(at + 6, 2) : get_le(at + (style == 3 ? 0 : 8), 4)); }

    // Stopped card, software style, init block, rings of rx/tx descriptors (powers of two), the
    // receive descriptors owned by the card with buffers of rx_bytes; then INIT and STRT with INEA.
    void start(int sw_style, unsigned rx = 4, unsigned tx = 4, uint32_t rx_bytes = 1536, uint16_t mode = 0,
               const uint16_t *ladrf = nullptr)
    {
        pcnet_ioport_read(s, 0x4, 2);   // software reset: stopped, counters cleared
        style = sw_style;
        set_bcr(20, uint32_t(style));
        unsigned rlen = unsigned(__builtin_ctz(rx)), tlen = unsigned(__builtin_ctz(tx));
        uint8_t *ib = ram + INIT_BLOCK;
        memset(ib, 0, 28);
        if (style) {
            put_le(INIT_BLOCK, mode, 2);
            ib[2] = uint8_t(rlen << 4);
            ib[3] = uint8_t(tlen << 4);
            memcpy(ib + 4, mac, 6);
            for (int i = 0; ladrf && i < 4; i++)
                put_le(INIT_BLOCK + 12 + 2 * uint32_t(i), ladrf[i], 2);
            put_le(INIT_BLOCK + 20, RX_RING, 4);
            put_le(INIT_BLOCK + 24, TX_RING, 4);
        } else {
            put_le(INIT_BLOCK, mode, 2);
            memcpy(ib + 2, mac, 6);
            for (int i = 0; ladrf && i < 4; i++)
                put_le(INIT_BLOCK + 8 + 2 * uint32_t(i), ladrf[i], 2);
            put_le(INIT_BLOCK + 16, RX_RING | rlen << 29, 4);
            put_le(INIT_BLOCK + 20, TX_RING | tlen << 29, 4);
        }
        for (unsigned i = 0; i < rx; i++)
            put_desc(RX_RING + desc_size() * i, RX_BUFS + 0x1000 * i, rx_bytes, OWN);
        set_csr(1, INIT_BLOCK & 0xffff);
        set_csr(2, INIT_BLOCK >> 16);
        set_csr(0, 0x0001);
        ASSERT_TRUE(csr(0) & 0x0100);   // IDON
        set_csr(0, 0x0042);              // STRT, INEA
        tx_next = 0;
    }
    unsigned tx_next = 0;
    void tx_desc(uint32_t buf, uint32_t bytes, uint16_t flags)
    {
        put_desc(TX_RING + desc_size() * tx_next++, buf, bytes, uint16_t(OWN | flags));
    }
    void tx_frame(const std::string &f, uint32_t at = TX_BUFS)
    {
        memcpy(ram + at, f.data(), f.size());
        tx_desc(at, uint32_t(f.size()), STP | ENP);
    }
    void tx_demand() { set_csr(0, 0x0048); }   // TDMD with INEA

    std::string frame_to(const uint8_t *dst, size_t size)
    {
        std::string f(size, '\0');
        memcpy(f.data(), dst, 6);
        for (size_t i = 6; i < size; i++)
            f[i] = char(i * 11 + 3);
        return f;
    }
};

TEST_F(Pcnet, ConfigurationPromAndRegisterPorts)
{
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 4), 0x20001022u);
    EXPECT_EQ(cfg_read(dev, PCI_STATUS, 2), 0x0280u);
    EXPECT_EQ(cfg_read(dev, PCI_REVISION_ID, 1), 0x10u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0200u);
    EXPECT_EQ(cfg_read(dev, 0x3e, 2), 0xff06u);

    // PROM: the address, a byte sum over all 16 bytes in 12-13 (bytes 6-11 are zero), "WW".
    unsigned sum = 0xAE;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(pcnet_aprom_read(s, uint32_t(i)), mac[i]);
        sum += mac[i];
    }
    EXPECT_EQ(pcnet_aprom_read(s, 12) | pcnet_aprom_read(s, 13) << 8, sum);
    EXPECT_EQ(pcnet_aprom_read(s, 14), 0x57u);
    EXPECT_EQ(pcnet_aprom_read(s, 15), 0x57u);
    pcnet_aprom_write(s, 6, 0x99);
    EXPECT_EQ(pcnet_aprom_read(s, 6), 0u);
    set_bcr(2, bcr(2) | 0x80);   // APROMWE
    pcnet_aprom_write(s, 6, 0x99);
    EXPECT_EQ(pcnet_aprom_read(s, 6), 0x99u);
    // The memory window shows the same PROM at any width.
    constexpr uint32_t BAR = 0xfebf0000;
    cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, BAR, 4);
    cfg_write(dev, PCI_COMMAND, 0x0007, 2);
    uint32_t word = 0;
    phys_mem_read(BAR + 4, &word, 4);
    EXPECT_EQ(word, uint32_t(mac[4] | mac[5] << 8 | 0x99 << 16));

    // After a reset: stopped, the chip id in CSR88/89, link up in BCR4, CSR12-14 from the PROM.
    EXPECT_EQ(pcnet_ioport_read(s, 0x4, 2), 0u);
    EXPECT_EQ(csr(0), 0x0004u);
    EXPECT_EQ(csr(88), 0x1003u);
    EXPECT_EQ(csr(89), 0x0262u);
    EXPECT_EQ(bcr(4), 0x80C0u);
    EXPECT_EQ(csr(12), uint32_t(mac[0] | mac[1] << 8));
    EXPECT_EQ(pcnet_ioport_read(s, 0x2, 2), 12u);
    EXPECT_EQ(pcnet_ioport_read(s, 0x8, 2), 0xFFFFu);   // no port there
    EXPECT_EQ(pcnet_ioport_read(s, 0x0, 4), 0xFFFFFFFFu);   // the other mode's width

    // Software styles: 2 reads back with SSIZE32 and 32-bit descriptors; an unknown one says so.
    struct Case {
        uint32_t style, reads;
    } styles[] = {{0, 0x0200}, {1, 0x0101}, {2, 0x0302}, {3, 0x0303}};
    for (const Case &c : styles) {
        set_bcr(20, c.style);
        EXPECT_EQ(bcr(20), c.reads);
        EXPECT_EQ(csr(58), c.reads);
    }
    testing::internal::CaptureStdout();
    set_bcr(20, 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad SWSTYLE=0x05\n");
    EXPECT_EQ(bcr(20), 0x0200u);

    // Stored only while stopped: CSR15 after a start keeps its value, CSR3 always takes one.
    set_csr(15, 0x0080);
    set_csr(0, 0x0002);
    EXPECT_TRUE(csr(0) & 0x0002);
    set_csr(15, 0x1234);
    set_bcr(20, 2);
    set_csr(3, 0x5F00);
    EXPECT_EQ(csr(15), 0x0080u);
    EXPECT_EQ(bcr(20), 0x0200u);
    EXPECT_EQ(csr(3), 0x5F00u);
    // STOP, STRT and INIT together only stop.
    set_csr(0, 0x0007);
    EXPECT_EQ(csr(0) & 0x0107, 0x0004u);

    // A 32-bit write to RDP in word mode switches to dword I/O: 16-bit accesses then read -1,
    // the ports are 4 bytes apart and CSR88 reads as 32 bits; a reset goes back to word I/O.
    pcnet_ioport_write(s, 0x0, 0, 4);
    EXPECT_EQ(bcr(18), 0xFFFFu);
    pcnet_ioport_write(s, 0x4, 88, 4);
    EXPECT_EQ(pcnet_ioport_read(s, 0x4, 4), 88u);
    EXPECT_EQ(pcnet_ioport_read(s, 0x0, 4), 0x02621003u);
    pcnet_ioport_write(s, 0x4, 18, 4);
    EXPECT_EQ(pcnet_ioport_read(s, 0xC, 4), 0x9081u);
    EXPECT_EQ(pcnet_ioport_read(s, 0x8, 4), 0u);
    EXPECT_EQ(pcnet_ioport_read(s, 0x2, 2), 0u);   // word I/O again, RAP back to 0
    EXPECT_EQ(bcr(18), 0x9001u);
}

TEST_F(Pcnet, InitBlocksInBothFormsAndTheInterrupt)
{
    // The 16-bit block: each ring's length code in the top 3 bits of its address.
    style = 0;
    put_le(INIT_BLOCK, 0x0080, 2);
    memcpy(ram + INIT_BLOCK + 2, mac, 6);
    put_le(INIT_BLOCK + 8, 0xABCD, 2);
    put_le(INIT_BLOCK + 16, 0x123456 | 7u << 29, 4);
    put_le(INIT_BLOCK + 20, 0x234567 | 3u << 29, 4);
    set_csr(1, INIT_BLOCK);
    set_csr(2, 0);
    set_csr(0, 0x0041);   // INIT with INEA
    EXPECT_EQ(csr(76), 128u);
    EXPECT_EQ(csr(78), 8u);
    EXPECT_EQ(csr(72), 128u);
    EXPECT_EQ(csr(74), 8u);
    EXPECT_EQ(csr(6), 0x3700u);
    EXPECT_EQ(csr(15), 0x0080u);
    EXPECT_EQ(csr(8), 0xABCDu);
    EXPECT_EQ(csr(13), uint32_t(mac[2] | mac[3] << 8));
    EXPECT_EQ(s->rdra, 0x123456u);
    EXPECT_EQ(s->tdra, 0x234567u);
    EXPECT_EQ(csr(0) & 0x0185, 0x0181u);   // IDON, INTR and INIT; no longer stopped
    EXPECT_EQ(line(), 1);
    set_csr(0, 0x0100 | 0x0040);           // IDON written as 1 clears it
    EXPECT_EQ(line(), 0);

    // The 32-bit block has 4-bit codes: 9 and above give 512 descriptors.
    for (uint32_t code : {9u, 15u}) {
        set_csr(0, 0x0004);
        set_bcr(20, 2);
        memset(ram + INIT_BLOCK, 0, 28);
        ram[INIT_BLOCK + 2] = uint8_t(code << 4);
        ram[INIT_BLOCK + 3] = 0x20;
        put_le(INIT_BLOCK + 20, 0x0a123450, 4);
        put_le(INIT_BLOCK + 24, TX_RING, 4);
        set_csr(0, 0x0001);
        EXPECT_EQ(csr(76), 512u) << code;
        EXPECT_EQ(csr(78), 4u) << code;
        EXPECT_EQ(s->rdra, 0x0a123450u);   // taken as it is, all 32 bits
    }

    // MISS shows ERR in CSR0.
    s->csr[0] |= 0x1000;
    EXPECT_EQ(csr(0) & 0x9000, 0x9000u);
}

TEST_F(Pcnet, TransmitAndReceiveInEveryDescriptorStyle)
{
    for (int sw : {0, 2, 3}) {
        SCOPED_TRACE("style " + std::to_string(sw));
        set_csr(0, 0x0004);
        memset(ram, 0, 0x80000);
        Peer::frames().clear();
        start(sw);
        std::string f = frame_to(mac, 100);
        // A frame over three descriptors goes out once, assembled, each descriptor given back.
        memcpy(ram + TX_BUFS, f.data(), 100);
        tx_desc(TX_BUFS, 30, STP);
        tx_desc(TX_BUFS + 30, 30, 0);
        tx_desc(TX_BUFS + 60, 40, ENP);
        tx_demand();
        ASSERT_EQ(Peer::frames().size(), 1u);
        EXPECT_EQ(Peer::frames()[0], f);
        for (uint32_t i = 0; i < 3; i++)
            EXPECT_EQ(desc_status(TX_RING + desc_size() * i) & OWN, 0);
        EXPECT_EQ(csr(0) & 0x0208, 0x0200u);   // TINT, TDMD done
        EXPECT_EQ(line(), 1);
        set_csr(0, 0x7f40);
        EXPECT_EQ(line(), 0);

        // Receive: the frame, four check bytes, MCNT, STP and ENP, the match bit, RINT.
        EXPECT_EQ(deliver(f), 100);
        EXPECT_EQ(mem(RX_BUFS, 100), f);
        uint16_t st = desc_status(RX_RING);
        EXPECT_EQ(st & (OWN | STP | ENP), STP | ENP);
        if (sw) {
            EXPECT_EQ(st & PAM, PAM);   // the 16-bit style has no room for the low status byte
        }
        EXPECT_EQ(desc_word(RX_RING) & 0xfff, 104u);
        EXPECT_TRUE(csr(0) & 0x0400);
        EXPECT_EQ(line(), 1);
        EXPECT_EQ(csr(72), 3u);   // the next descriptor
    }
}

TEST_F(Pcnet, ReceiveFiltersChainsOverflowAndMissedFrames)
{
    // The logical address filter: bit (crc >> 26) of the group address's reflected CRC.
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                  other[6] = {0x52, 0x54, 0, 0, 0, 9};
    uint32_t crc = 0xffffffff;
    for (uint8_t b : group)
        for (int i = 0; i < 8; i++, b >>= 1)
            crc = (crc >> 1) ^ (((crc ^ b) & 1) ? 0xedb88320u : 0);
    uint32_t index = crc >> 26;
    uint16_t ladrf[4] = {};
    ladrf[index >> 4] = uint16_t(1u << (index & 15));

    struct Case {
        const char *what;
        const uint8_t *dst;
        uint16_t mode;
        uint16_t match;   // 0xffff: not stored
    } cases[] = {
        {"our address", mac, 0, PAM},
        {"our address, refused by DRCVPA", mac, 0x2000, 0xffff},
        {"broadcast", bcast, 0, BAM},
        {"broadcast refused by DRCVBC", bcast, 0x4000, 0xffff},
        {"group in the filter", group, 0, LAFM},
        {"another address", other, 0, 0xffff},
        {"promiscuous: no match bit", other, 0x8000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_csr(0, 0x0004);
        memset(ram + RX_RING, 0, 0x100);
        start(2, 4, 4, 1536, c.mode, ladrf);
        EXPECT_EQ(deliver(frame_to(c.dst, 60)), 60);
        uint16_t st = desc_status(RX_RING);
        if (c.match == 0xffff) {
            EXPECT_EQ(st & OWN, OWN);
        } else {
            EXPECT_EQ(st & (OWN | PAM | LAFM | BAM), c.match);
        }
    }

    // A frame larger than one buffer spreads over up to three descriptors; the last has ENP.
    set_csr(0, 0x0004);
    start(2, 8, 4, 64);
    std::string big = frame_to(mac, 150);
    EXPECT_EQ(deliver(big), 150);
    EXPECT_EQ(mem(RX_BUFS, 64) + mem(RX_BUFS + 0x1000, 64) + mem(RX_BUFS + 0x2000, 22), big);
    EXPECT_EQ(desc_status(RX_RING) & (STP | ENP | OWN), STP);
    EXPECT_EQ(desc_status(RX_RING + 16) & (STP | ENP | OWN), 0);
    EXPECT_EQ(desc_status(RX_RING + 32) & (STP | ENP | OWN), ENP);
    EXPECT_EQ(desc_word(RX_RING + 32) & 0xfff, 154u);
    // One that three buffers do not hold ends in an overflow.
    EXPECT_EQ(deliver(frame_to(mac, 300)), 300);
    EXPECT_EQ(desc_status(RX_RING + 80) & (OFLO | BUFF | ERR | ENP), OFLO | BUFF | ERR);

    // No descriptor left for the card: the frame is held back, not missed, and comes in at the
    // first register access after the guest hands a descriptor back.
    set_csr(0, 0x0004);
    start(2, 2, 4, 1536);
    deliver(frame_to(mac, 60));
    deliver(frame_to(mac, 61));
    EXPECT_EQ(deliver(frame_to(mac, 62)), 0);
    EXPECT_EQ(csr(112), 0u);
    EXPECT_EQ(csr(0) & 0x9000, 0u);
    EXPECT_EQ(desc_status(RX_RING) & OWN, 0);
    put_le(RX_RING + 6, OWN, 2);   // the first descriptor back to the card
    csr(0);
    EXPECT_EQ(desc_status(RX_RING) & (OWN | STP | ENP), STP | ENP);
    EXPECT_EQ(desc_word(RX_RING) & 0xfff, 66u);   // the third frame and its 4 check bytes
    // Without a ring the receiver misses frames and counts them.
    set_csr(0, 0x0004);
    start(2, 2, 4, 1536);
    s->csr[76] = 0;
    EXPECT_EQ(deliver(frame_to(mac, 60)), 60);
    EXPECT_EQ(csr(112), 1u);
    EXPECT_EQ(csr(0) & 0x9000, 0x9000u);   // MISS, and ERR with it
    // Frames held back when a loaded state leaves no ring: the next access finds none owned.
    s->rx_held = true;
    s->csr[72] = 0;
    EXPECT_EQ(csr(0) & 0x9000, 0x9000u);

    // A frame and its check bytes past the 4096-byte staging buffer are missed, not staged.
    set_csr(0, 0x0004);
    start(2, 4, 4, 4096);
    memset(ram + RX_BUFS, 0xee, 0x5000);
    EXPECT_EQ(deliver(frame_to(mac, 4093)), 4093);
    EXPECT_EQ(csr(112), 1u);
    EXPECT_EQ(ram[RX_BUFS], 0xee);
    EXPECT_EQ(deliver(frame_to(mac, 4092)), 4092);
    EXPECT_EQ(desc_word(RX_RING) & 0xfff, 0u);   // 4096 bytes: MCNT wraps to 0 in its 12 bits
    EXPECT_EQ(desc_status(RX_RING) & (ENP | OWN), ENP);

    // A receive ring length of 0 written while stopped is no ring: frames are missed.
    set_csr(0, 0x0004);
    start(2);
    set_csr(0, 0x0004);
    set_csr(76, 0);
    set_csr(0, 0x0002);
    EXPECT_EQ(deliver(frame_to(mac, 60)), 60);
    EXPECT_EQ(csr(112), 1u);
    // A stopped card refuses frames.
    set_csr(0, 0x0004);
    EXPECT_EQ(deliver(frame_to(mac, 60)), -1);
}

TEST_F(Pcnet, TransmitBoundsAndUnderflow)
{
    start(2, 4, 8);
    // A chain past the 4096-byte buffer is dropped: BUFF and ERR in its first descriptor,
    // nothing sent; the next frame goes out whole.
    tx_desc(TX_BUFS, 4000, STP);
    tx_desc(TX_BUFS, 4000, 0);
    tx_desc(TX_BUFS, 100, ENP);
    std::string f = frame_to(mac, 70);
    tx_frame(f, 0x70000);
    tx_demand();
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(desc_status(TX_RING) & (ERR | OWN), ERR);
    EXPECT_EQ(desc_word(TX_RING) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(csr(74), 4u);

    // A frame whose ring runs dry before its end: underflow in its first descriptor, the
    // transmitter off.
    Peer::frames().clear();
    tx_desc(TX_BUFS, 60, STP);
    tx_demand();
    EXPECT_TRUE(Peer::frames().empty());
    EXPECT_EQ(desc_word(TX_RING + 16 * 4) & 0xC0000000u, 0xC0000000u);
    EXPECT_EQ(desc_status(TX_RING + 16 * 4) & (ERR | OWN), ERR);
    EXPECT_EQ(csr(0) & 0x0010, 0u);

}

// The reflected CRC-32 register the card appends in loopback, most significant byte first.
std::string loop_fcs(const std::string &f)
{
    uint32_t crc = 0xffffffff;
    for (char ch : f) {
        uint8_t b = uint8_t(ch);
        for (int i = 0; i < 8; i++, b >>= 1)
            crc = (crc >> 1) ^ (((crc ^ b) & 1) ? 0xedb88320u : 0);
    }
    return std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
}

// Loopback: the frame comes back into the card's own ring, never onto the VLAN, its check bytes
// appended by the card or, with DXMTFCS and no FCS asked for, taken from the frame and checked.
TEST_F(Pcnet, LoopbackAppendsOrChecksTheFrameCheckSequence)
{
    constexpr uint16_t LOOP = 0x0004, DXMTFCS = 0x0008, FCS_BIT = 0x2000;   // ADD_FCS; NOFCS in style 1
    std::string f = frame_to(mac, 70);
    struct Case {
        const char *what;
        int style;
        uint16_t mode, fcs_bit;
        bool frame_has_fcs, bad_fcs;
        bool appended, crc_error;
    } cases[] = {
        {"ADD_FCS", 2, LOOP, FCS_BIT, false, false, true, false},
        {"no ADD_FCS, no DXMTFCS", 2, LOOP, 0, false, false, true, false},
        {"DXMTFCS, frame's own FCS good", 2, LOOP | DXMTFCS, 0, true, false, false, false},
        {"DXMTFCS, frame's own FCS bad", 2, LOOP | DXMTFCS, 0, true, true, false, true},
        {"style 1, NOFCS", 1, LOOP | DXMTFCS, FCS_BIT, true, false, false, false},
        {"style 1, FCS", 1, LOOP | DXMTFCS, 0, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer::frames().clear();
        start(c.style, 4, 4, 1536, c.mode);
        std::string sent = f;
        if (c.frame_has_fcs)
            sent += loop_fcs(f);
        if (c.bad_fcs)
            sent.back() = char(sent.back() ^ 1);
        memcpy(ram + TX_BUFS, sent.data(), sent.size());
        tx_desc(TX_BUFS, uint32_t(sent.size()), STP | ENP | c.fcs_bit);
        tx_demand();
        EXPECT_TRUE(Peer::frames().empty());
        size_t stored = c.appended ? sent.size() + 4 : sent.size();
        EXPECT_EQ(desc_word(RX_RING) & 0xfff, stored);
        EXPECT_EQ(mem(RX_BUFS, stored), c.appended ? sent + loop_fcs(sent) : sent);
        EXPECT_EQ(desc_status(RX_RING) & (ENP | ERR | 0x0800), ENP | (c.crc_error ? ERR | 0x0800 : 0));
    }
}

// Without a transmit demand the poll timer finds a descriptor handed to the card, about every
// 2 ms of virtual time; DPOLL turns the polling off.
TEST_F(Pcnet, PollTimerFindsDescriptorsWithoutADemand)
{
    ManualVirtualClock clock;
    start(2);
    std::string f = frame_to(mac, 64);
    tx_frame(f);
    EXPECT_TRUE(Peer::frames().empty());
    clock.advance(3000000);
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);

    set_csr(4, csr(4) | 0x1000);   // DPOLL
    tx_frame(f);
    clock.advance(10000000);
    EXPECT_EQ(Peer::frames().size(), 1u);
    tx_demand();
    EXPECT_EQ(Peer::frames().size(), 2u);
}

TEST_F(Pcnet, SavedStateRoundTripsAndRefusesBadIndexes)
{
    start(2);
    deliver(frame_to(mac, 80));
    set_csr(3, 0x0400);
    StateBytes bytes;
    bytes.save(&vmstate_pcnet_pci, odev_outer<PcnetPciDevice>(&dev->odev));

    PCIDevice *other = another("pcnet");
    auto *copy = &odev_outer<PcnetPciDevice>(&other->odev)->state;
    ASSERT_EQ(bytes.load(&vmstate_pcnet_pci, odev_outer<PcnetPciDevice>(&other->odev), 3), 0);
    EXPECT_EQ(memcmp(copy->csr, s->csr, sizeof(s->csr)), 0);
    EXPECT_EQ(memcmp(copy->bcr, s->bcr, sizeof(s->bcr)), 0);
    EXPECT_EQ(copy->rdra, s->rdra);
    EXPECT_EQ(copy->rap, s->rap);
    EXPECT_EQ(memcmp(copy->prom, s->prom, 16), 0);

    struct Case {
        int32_t *field;
        int32_t value;
    } bad[] = {{&s->rap, 128}, {&s->rap, -1}, {&s->xmit_pos, 4097}, {&s->xmit_pos, -2}};
    for (const Case &c : bad) {
        int32_t keep = *c.field;
        *c.field = c.value;
        StateBytes b;
        b.save(&vmstate_pcnet_pci, odev_outer<PcnetPciDevice>(&dev->odev));
        *c.field = keep;
        EXPECT_LT(b.load(&vmstate_pcnet_pci, odev_outer<PcnetPciDevice>(&other->odev), 3), 0) << c.value;
    }
    odev_destroy(&other->odev);
}

}  // namespace
