// The e1000 card through its registers, with its rings in guest memory and a recording client on
// its VLAN: interrupts, EEPROM, PHY, receive filters and ring, transmit offloads and the bounds
// on guest-programmed rings and chains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/net/e1000.h"
#include "net_test_util.h"
#include "pc_test_util.h"

using namespace pcitest;
using namespace nettest;

namespace {

constexpr uint64_t RX_RING = 0x10000, TX_RING = 0x20000, RX_BUFS = 0x30000, TX_BUFS = 0x80000;

struct E1000 : ::testing::Test, NicBench {
    E1000State *s = nullptr;

    void SetUp() override
    {
        create("e1000");
        s = odev_outer<E1000State>(&dev->odev);
    }
    void TearDown() override { destroy(); }

    uint32_t rd(uint32_t off) { return e1000_mmio_readl(s, off); }
    void wr(uint32_t off, uint32_t v) { e1000_mmio_writel(s, off, v); }

    // A receive ring of n descriptors, each with a 2 KB buffer, all handed to the card.
    void rx_ring(unsigned n, uint32_t rctl_extra = 0)
    {
        for (unsigned i = 0; i < n; i++)
            put_le(RX_RING + 16 * i, RX_BUFS + 2048 * i, 8);
        wr(E1000_RDBAL, uint32_t(RX_RING));
        wr(E1000_RDLEN, n * 16);
        wr(E1000_RDH, 0);
        wr(E1000_RDT, n - 1);
        wr(E1000_RA, uint32_t(mac[0] | mac[1] << 8 | mac[2] << 16 | mac[3] << 24));
        wr(E1000_RA + 4, uint32_t(mac[4] | mac[5] << 8) | 0x80000000);
        wr(E1000_RCTL, 0x2 | rctl_extra);   // EN, 2048-byte buffers
    }
    std::string frame_to(const uint8_t *dst, size_t size)
    {
        std::string f(size, '\0');
        memcpy(f.data(), dst, 6);
        for (size_t i = 12; i < size; i++)
            f[i] = char(i);
        f[12] = 0x08;
        f[13] = 0x00;
        return f;
    }

    // The transmit ring at TX_RING with n slots; descriptors are added with tx_desc.
    unsigned tx_next = 0;
    void tx_ring(unsigned n)
    {
        wr(E1000_TDBAL, uint32_t(TX_RING));
        wr(E1000_TDLEN, n * 16);
        wr(E1000_TDH, 0);
        wr(E1000_TDT, 0);
        wr(E1000_TCTL, 0x2);
        tx_next = 0;
    }
    void tx_desc(uint64_t addr, uint32_t lower, uint32_t upper)
    {
        uint64_t d = TX_RING + 16 * tx_next++;
        put_le(d, addr, 8);
        put_le(d + 8, lower, 4);
        put_le(d + 12, upper, 4);
    }
    void tx_context(uint8_t ipcss, uint8_t ipcso, uint16_t ipcse, uint8_t tucss, uint8_t tucso, uint16_t tucse,
                    uint32_t cmd_len, uint8_t hdr_len, uint16_t mss)
    {
        uint64_t d = TX_RING + 16 * tx_next++;
        uint8_t b[16] = {ipcss, ipcso, uint8_t(ipcse), uint8_t(ipcse >> 8), tucss, tucso, uint8_t(tucse),
                         uint8_t(tucse >> 8)};
        memcpy(ram + d, b, 8);
        put_le(d + 8, cmd_len, 4);
        ram[d + 12] = 0;
        ram[d + 13] = hdr_len;
        put_le(d + 14, mss, 2);
    }
    void tx_go() { wr(E1000_TDT, tx_next); }
};

TEST_F(E1000, ResetValuesAndInterruptCauses)
{
    EXPECT_EQ(rd(E1000_CTRL), 0x00140240u);
    EXPECT_EQ(rd(E1000_STATUS), 0x80080783u);
    EXPECT_EQ(rd(E1000_LEDCTL), 0x602u);
    EXPECT_EQ(rd(E1000_PBA), 0x00100030u);
    EXPECT_EQ(rd(E1000_MANC), 0x00222300u);
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 4), 0x100E8086u);
    EXPECT_EQ(cfg_read(dev, PCI_REVISION_ID, 1), 0x03u);

    wr(E1000_IMS, E1000_ICR_RXT0);
    wr(E1000_ICS, E1000_ICR_RXT0 | E1000_ICR_TXDW);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(rd(E1000_ICS), 0x80000081u);
    EXPECT_EQ(rd(E1000_ICR), 0x80000081u);   // reading returns the causes, clears them and lowers the line
    EXPECT_EQ(rd(E1000_ICR), 0u);
    EXPECT_EQ(rd(E1000_ICS), 0u);
    EXPECT_EQ(line(), 0);

    // A cause the mask leaves out does not raise the line; unmasking it does, and a write of
    // 0 to ICS re-asserts a line that something lowered.
    wr(E1000_ICS, E1000_ICR_TXDW);
    EXPECT_EQ(line(), 0);
    wr(E1000_IMS, E1000_ICR_TXDW);
    EXPECT_EQ(line(), 1);
    wr(E1000_IMC, E1000_ICR_TXDW);
    EXPECT_EQ(line(), 0);
    EXPECT_EQ(rd(E1000_IMC), 0u);
    wr(E1000_IMS, E1000_ICR_TXDW);
    irq_set_level(dev->intx[0], 0);
    EXPECT_EQ(line(), 0);
    wr(E1000_ICS, 0);
    EXPECT_EQ(line(), 1);

    // A byte write reaches the 32-bit register with the other bytes zero.
    constexpr uint32_t BAR = 0xfebc0000;
    cfg_write(dev, PCI_BASE_ADDRESS_0, BAR, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    wr(E1000_RCTL, 0xffffffff);
    uint8_t byte = 0x5a;
    phys_mem_write(BAR + E1000_RCTL + 3, &byte, 1);
    EXPECT_EQ(rd(E1000_RCTL), 0x5a000000u);
    uint16_t half = 0;
    phys_mem_read(BAR + E1000_STATUS + 2, &half, 2);
    EXPECT_EQ(half, 0x8008);
    EXPECT_EQ(rd(0x5B54), 0u);   // beyond the register file
    wr(E1000_CTRL, 0xffffffff);
    EXPECT_EQ(rd(E1000_CTRL), 0xffffffffu & ~(1u << 26));
}

TEST_F(E1000, EepromByReadRegisterAndBitBangAndPhyThroughMdic)
{
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 64; i++) {
        wr(E1000_EERD, i << 8 | 1);
        uint32_t v = rd(E1000_EERD);
        EXPECT_EQ(v & 0x10, 0x10u);
        sum = uint16_t(sum + (v >> 16));
        if (i < 3) {
            EXPECT_EQ(v >> 16, uint32_t(mac[2 * i] | mac[2 * i + 1] << 8));
        }
    }
    EXPECT_EQ(sum, 0xBABA);
    wr(E1000_EERD, 64u << 8 | 1);
    EXPECT_EQ(rd(E1000_EERD), 64u << 8 | 0x10);

    // Microwire read of word 1: opcode 110, address 000001, then 16 bits out.
    auto clock = [&](uint32_t bits) {
        wr(E1000_EECD, bits);
        wr(E1000_EECD, bits | 1);
        wr(E1000_EECD, bits);
    };
    wr(E1000_EECD, 0x2);
    for (uint32_t b : {1u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 1u})
        clock(0x2 | (b ? 4 : 0));
    uint32_t word = 0;
    for (int i = 0; i < 16; i++) {
        wr(E1000_EECD, 0x3);
        word = word << 1 | ((rd(E1000_EECD) >> 3) & 1);
        wr(E1000_EECD, 0x2);
    }
    EXPECT_EQ(word, uint32_t(mac[2] | mac[3] << 8));
    EXPECT_EQ(rd(E1000_EECD) & 0x180, 0x180u);

    struct Case {
        uint32_t mdic, expect;
    } cases[] = {
        {0x08000000 | 1u << 21 | 2u << 16, 0x10000000 | 0x08000000 | 1u << 21 | 2u << 16 | 0x0141},
        {0x04000000 | 1u << 21 | 4u << 16 | 0x01e1, 0x14000000 | 1u << 21 | 4u << 16 | 0x01e1},
        {0x08000000 | 1u << 21 | 4u << 16, 0x18000000 | 1u << 21 | 4u << 16 | 0x01e1},
        {0x04000000 | 1u << 21 | 1u << 16 | 0x1234, 0x54000000 | 1u << 21 | 1u << 16 | 0x1234},  // read only
        {0x08000000 | 1u << 21 | 7u << 16, 0x58000000 | 1u << 21 | 7u << 16},                    // no access
    };
    for (const Case &c : cases) {
        wr(E1000_MDIC, c.mdic);
        EXPECT_EQ(rd(E1000_MDIC), c.expect) << std::hex << c.mdic;
    }
    uint32_t before = rd(E1000_MDIC);
    wr(E1000_MDIC, 0x08000000 | 2u << 21 | 2u << 16);   // no PHY at address 2
    EXPECT_EQ(rd(E1000_MDIC), before | 0x40000000 | 0x10000000);
    EXPECT_TRUE(rd(E1000_ICR) & E1000_ICR_MDAC);
}

TEST_F(E1000, ReceiveFiltersStoresWithRoomAndStripsTags)
{
    rx_ring(8);
    wr(E1000_IMS, E1000_ICR_RXT0);
    std::string f = frame_to(mac, 100);
    EXPECT_EQ(deliver(f), 104);
    EXPECT_EQ(get_le(RX_RING + 8, 2), 104u);
    EXPECT_EQ(ram[RX_RING + 12], 0x07);   // DD, EOP, IXSM
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ram + RX_BUFS), 100), f);
    EXPECT_EQ(get_le(RX_BUFS + 100, 4), 0u);
    EXPECT_EQ(rd(E1000_RDH), 1u);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(rd(E1000_GPRC), 1u);
    EXPECT_EQ(rd(E1000_GPRC), 0u);
    EXPECT_EQ(rd(E1000_TORL), 104u);

    // Filters: another unicast address is consumed without a descriptor; broadcast needs BAM,
    // group addresses MPE or their hash bit, anything UPE.
    const uint8_t other[6] = {0x52, 0x54, 0, 0, 0, 1}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                  group[6] = {0x01, 0, 0x5e, 0, 0x12, 0x34};
    uint32_t f_hash = ((uint32_t(0x34) << 8 | 0x12) >> 4) & 0xfff;
    struct Case {
        const uint8_t *dst;
        uint32_t rctl;
        uint32_t mta_bit;   // 1: set the hash bit
        bool stored;
    } cases[] = {
        {other, 0, 0, false}, {other, 1u << 3, 0, true},  {bcast, 0, 0, false},
        {bcast, 1u << 15, 0, true}, {group, 0, 0, false}, {group, 1u << 4, 0, true}, {group, 0, 1, true},
    };
    for (const Case &c : cases) {
        uint32_t rdh = rd(E1000_RDH);
        for (int i = 0; i < 128; i++)
            wr(E1000_MTA + 4 * uint32_t(i), 0);
        if (c.mta_bit)
            wr(E1000_MTA + 4 * (f_hash >> 5), 1u << (f_hash & 31));
        wr(E1000_RCTL, 0x2 | c.rctl);
        wr(E1000_RDT, (rdh + 7) % 8);
        EXPECT_EQ(deliver(frame_to(c.dst, 60)), c.stored ? 64 : 60);   // a rejected frame is consumed
        EXPECT_EQ(rd(E1000_RDH) != rdh, c.stored) << int(c.dst[0]) << " rctl " << std::hex << c.rctl;
    }

    // VLAN strip: the tag leaves the frame and goes to the descriptor.
    wr(E1000_RCTL, 0x2);
    wr(E1000_VET, 0x8100);
    wr(E1000_CTRL, rd(E1000_CTRL) | 1u << 30);
    uint32_t slot = rd(E1000_RDH);
    wr(E1000_RDT, (slot + 7) % 8);
    std::string tagged = frame_to(mac, 64);
    tagged[12] = char(0x81);
    tagged[13] = 0;
    tagged[14] = 0x20;
    tagged[15] = 0x05;
    EXPECT_EQ(deliver(tagged), 64);   // 4 bytes shorter, 4 bytes of room
    uint64_t d = RX_RING + 16 * slot;
    EXPECT_EQ(get_le(d + 14, 2), 0x2005u);
    EXPECT_EQ(ram[d + 12] & 0x08, 0x08);
    EXPECT_EQ(get_le(d + 8, 2), 64u);
    uint64_t b = get_le(d, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ram + b), 60), tagged.substr(0, 12) + tagged.substr(16));

    // VFE: a VLAN missing from the table is consumed.
    wr(E1000_RCTL, 0x2 | 1u << 18);
    wr(E1000_RDT, (rd(E1000_RDH) + 7) % 8);
    slot = rd(E1000_RDH);
    EXPECT_EQ(deliver(tagged), 64);
    EXPECT_EQ(rd(E1000_RDH), slot);
    wr(E1000_VFTA + 4 * (0x005 >> 5), 1u << 5);
    EXPECT_EQ(deliver(tagged), 64);
    EXPECT_EQ(rd(E1000_RDH), (slot + 1) % 8);
}

TEST_F(E1000, ReceiveHoldsFramesBackWhileNoDescriptorIsPostedAndRingsTheGuestGotWrong)
{
    rx_ring(8);
    wr(E1000_RDT, 0);   // RDH == RDT right after the write: the next frame is still stored
    // ... though the card tells senders that ask that it has no room, as the hardware would.
    VLANClientState *nc = &s->nic->nc;
    EXPECT_EQ(nc->info->can_receive(nc), 0);
    std::string f = frame_to(mac, 60);
    EXPECT_EQ(deliver(f), 64);   // the frame and its 4 bytes of room
    EXPECT_EQ(rd(E1000_RDH), 1u);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(deliver(f), 64);
    EXPECT_EQ(rd(E1000_RDH), 0u);
    rd(E1000_ICR);
    // Back at RDT once a descriptor was used: the card has no room, says so, and the frames wait
    // in the network core (no overrun, nothing lost) until the guest posts descriptors, then come
    // in at once and in order.
    EXPECT_EQ(nc->info->can_receive(nc), 0);
    const std::string held[2] = {frame_to(mac, 61), frame_to(mac, 62)};
    for (const std::string &h : held)
        EXPECT_EQ(deliver(h), 0);
    EXPECT_EQ(rd(E1000_RDH), 0u);
    EXPECT_EQ(rd(E1000_ICR), 0u);
    wr(E1000_IMS, E1000_ICR_RXT0);
    wr(E1000_RDT, 4);
    EXPECT_EQ(rd(E1000_RDH), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(get_le(RX_RING + 16 * uint64_t(i) + 8, 2), held[i].size() + 4) << i;
        EXPECT_EQ(mem(RX_BUFS + 2048 * uint64_t(i), held[i].size()), held[i]) << i;
    }
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(rd(E1000_ICR) & (E1000_ICR_RXT0 | E1000_ICR_RXO), E1000_ICR_RXT0);
    EXPECT_EQ(nc->info->can_receive(nc), 1);
    wr(E1000_IMC, E1000_ICR_RXT0);
    wr(E1000_RDH, 0);
    rd(E1000_GPRC);

    // A frame whose 4 bytes of room would pass the buffer is dropped; the largest that fits is
    // stored.
    wr(E1000_RDT, 3);
    memset(ram + RX_BUFS, 0xee, 2048 + 16);
    EXPECT_EQ(deliver(frame_to(mac, 2045)), -1);
    EXPECT_EQ(rd(E1000_RDH), 0u);
    EXPECT_EQ(deliver(frame_to(mac, 2044)), 2048);
    EXPECT_EQ(rd(E1000_RDH), 1u);
    EXPECT_EQ(ram[RX_BUFS + 2048], 0xee);

    // A ring of no descriptors, a head outside the ring and a ring whose every buffer address is
    // zero end at once with an overrun.
    struct Case {
        uint32_t rdlen, rdh, rdt;
        bool zero_buffers;
    } cases[] = {{0, 0, 5, false}, {8 * 16, 9, 2, false}, {8 * 16, 0, 7, true}};
    rd(E1000_GPRC);
    for (const Case &c : cases) {
        if (c.zero_buffers)
            for (int i = 0; i < 8; i++)
                put_le(RX_RING + 16 * uint64_t(i), 0, 8);
        wr(E1000_RDLEN, c.rdlen);
        wr(E1000_RDH, c.rdh);
        wr(E1000_RDT, c.rdt);
        rd(E1000_ICR);
        EXPECT_EQ(deliver(f), -1);
        EXPECT_TRUE(rd(E1000_ICR) & E1000_ICR_RXO);
        EXPECT_EQ(rd(E1000_GPRC), 0u);
    }
}

TEST_F(E1000, TransmitLegacyAndChecksumOffloadAndVlanInsertion)
{
    tx_ring(8);
    wr(E1000_IMS, E1000_ICR_TXDW);
    // Legacy: two fragments of one frame, report status on the last.
    std::string f = frame_to(mac, 80);
    memcpy(ram + TX_BUFS, f.data(), 80);
    tx_desc(TX_BUFS, 30, 0);
    tx_desc(TX_BUFS + 30, 50 | 0x01000000 | 0x08000000, 0);
    tx_go();
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(ram[TX_RING + 16 + 12] & 0xf, 0x1);
    EXPECT_EQ(rd(E1000_TDH), 2u);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(rd(E1000_ICR) & 3, 3u);

    // An IPv4/UDP frame with both checksums inserted by the card.
    uint8_t pkt[14 + 20 + 8 + 32] = {};
    memcpy(pkt, mac, 6);
    pkt[12] = 0x08;
    uint8_t *ip = pkt + 14;
    ip[0] = 0x45;
    ip[2] = 0;
    ip[3] = 60;
    ip[8] = 64;
    ip[9] = 17;
    uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    memcpy(ip + 12, addrs, 8);
    uint8_t *udp = ip + 20;
    udp[5] = 40;
    for (int i = 0; i < 32; i++)
        udp[8 + i] = uint8_t(i * 7);
    uint16_t pseudo = fold_sum(addrs, 8, 17 + 40);
    udp[6] = uint8_t(pseudo >> 8);
    udp[7] = uint8_t(pseudo);
    memcpy(ram + TX_BUFS, pkt, sizeof(pkt));
    tx_context(14, 24, 33, 34, 40, 0, 0x20000000 | 0x02000000, 0, 0);
    tx_desc(TX_BUFS, sizeof(pkt) | 0x20000000 | 0x00100000 | 0x01000000, 0x03u << 8);
    tx_go();
    ASSERT_EQ(Peer::frames().size(), 2u);
    const auto *out = reinterpret_cast<const uint8_t *>(Peer::frames()[1].data());
    EXPECT_EQ(fold_sum(out + 14, 20), 0xffff);
    EXPECT_EQ(fold_sum(out + 34, 40, fold_sum(addrs, 8, 17 + 40)), 0xffff);

    // A checksum field or start outside the frame is left alone.
    memcpy(ram + TX_BUFS, pkt, sizeof(pkt));
    tx_context(14, 24, 33, 200, 250, 0, 0x20000000 | 0x02000000, 0, 0);
    tx_desc(TX_BUFS, sizeof(pkt) | 0x20000000 | 0x00100000 | 0x01000000, 0x02u << 8);
    tx_go();
    ASSERT_EQ(Peer::frames().size(), 3u);
    EXPECT_EQ(Peer::frames()[2], std::string(reinterpret_cast<char *>(pkt), sizeof(pkt)));

    // VLAN insertion puts the tag after the addresses.
    wr(E1000_CTRL, rd(E1000_CTRL) | 1u << 30);
    wr(E1000_VET, 0x8100);
    wr(E1000_TDH, 0);
    tx_next = 0;
    memcpy(ram + TX_BUFS, f.data(), 80);
    tx_desc(TX_BUFS, 80 | 0x01000000 | 0x40000000, 0x0123u << 16);
    tx_go();
    ASSERT_EQ(Peer::frames().size(), 4u);
    EXPECT_EQ(Peer::frames()[3], f.substr(0, 12) + std::string("\x81\x00\x01\x23", 4) + f.substr(12));
}

// A TCP stream of payload bytes in one TSO chain: header descriptor, then the payload split
// over descriptors of the given lengths.
TEST_F(E1000, SegmentationTable)
{
    struct Case {
        uint16_t mss;
        uint32_t payload;
        std::vector<uint32_t> fragments;   // payload split over data descriptors
    } cases[] = {
        {1460, 4000, {4000}},
        {1000, 3000, {1000, 1000, 1000}},
        {536, 1000, {300, 700}},
        {1460, 100, {100}},
    };
    for (const Case &c : cases) {
        Peer::frames().clear();
        tx_ring(16);
        uint8_t hdr[54] = {};
        memcpy(hdr, mac, 6);
        hdr[12] = 0x08;
        uint8_t *ip = hdr + 14;
        ip[0] = 0x45;
        ip[4] = 0x12;
        ip[5] = 0x30;   // identification 0x1230
        ip[8] = 64;
        ip[9] = 6;
        uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
        memcpy(ip + 12, addrs, 8);
        uint8_t *tcp = ip + 20;
        tcp[4] = 0x10;   // sequence 0x10000000
        tcp[12] = 0x50;
        tcp[13] = 0x18 | 0x01;   // ACK, PSH, FIN
        uint16_t pseudo = fold_sum(addrs, 8, 6);   // without length: the card adds it
        tcp[16] = uint8_t(pseudo >> 8);
        tcp[17] = uint8_t(pseudo);
        memcpy(ram + TX_BUFS, hdr, sizeof(hdr));
        for (uint32_t i = 0; i < c.payload; i++)
            ram[TX_BUFS + 0x100 + i] = uint8_t(i * 13 + 1);

        tx_context(14, 24, 33, 34, 50, 0, 0x20000000 | 0x04000000 | 0x03000000 | c.payload, 54, c.mss);
        uint32_t dcmd = 0x20000000 | 0x00100000 | 0x04000000;
        tx_desc(TX_BUFS, 54 | dcmd, 0x03u << 8);
        uint32_t off = 0;
        for (size_t i = 0; i < c.fragments.size(); i++) {
            bool last = i + 1 == c.fragments.size();
            tx_desc(TX_BUFS + 0x100 + off, c.fragments[i] | dcmd | (last ? 0x09000000 : 0), 0x03u << 8);
            off += c.fragments[i];
        }
        tx_go();

        uint32_t segments = (c.payload + c.mss - 1) / c.mss;
        ASSERT_EQ(Peer::frames().size(), segments) << "mss " << c.mss;
        uint32_t sent = 0;
        for (uint32_t k = 0; k < segments; k++) {
            const std::string &fr = Peer::frames()[k];
            uint32_t len = std::min<uint32_t>(c.mss, c.payload - sent);
            const auto *o = reinterpret_cast<const uint8_t *>(fr.data());
            SCOPED_TRACE("mss " + std::to_string(c.mss) + " segment " + std::to_string(k));
            ASSERT_EQ(fr.size(), 54 + len);
            EXPECT_LE(fr.size(), 1514u);
            EXPECT_EQ(be16(fr, 16), 40 + len);            // IP total length
            EXPECT_EQ(be16(fr, 18), 0x1230 + k);          // identification
            EXPECT_EQ(be32(fr, 38), 0x10000000 + sent);   // sequence number
            bool last = k + 1 == segments;
            EXPECT_EQ(o[47] & 0x09, last ? 0x09 : 0);     // PSH and FIN on the last only
            EXPECT_EQ(fold_sum(o + 14, 20), 0xffff);
            EXPECT_EQ(fold_sum(o + 34, 20 + len, fold_sum(addrs, 8, 6 + 20 + len)), 0xffff);
            for (uint32_t i = 0; i < len; i++)
                ASSERT_EQ(o[54 + i], uint8_t((sent + i) * 13 + 1));
            sent += len;
        }
    }
}

TEST_F(E1000, TransmitBoundsOnRingsAndChains)
{
    // A ring of no descriptors or a head outside the ring sends nothing.
    tx_ring(8);
    memcpy(ram + TX_BUFS, frame_to(mac, 60).data(), 60);
    tx_desc(TX_BUFS, 60 | 0x01000000, 0);
    wr(E1000_TDLEN, 0x70);   // below the 128-byte granule: no ring
    wr(E1000_TDT, 1);
    wr(E1000_TDLEN, 8 * 16);
    wr(E1000_TDH, 9);
    wr(E1000_TDT, 1);
    EXPECT_TRUE(Peer::frames().empty());

    // A tail outside the ring: the walk goes round once and stops.
    wr(E1000_TDH, 0);
    testing::internal::CaptureStderr();
    wr(E1000_TDT, 9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "e1000: TDH wraparound @0, TDT 9, TDLEN 80\n");
    EXPECT_EQ(Peer::frames().size(), 1u);

    // Chains that would pass the assembly buffer are dropped whole, and the next frame is whole.
    struct Case {
        const char *what;
        uint8_t hdr_len;
        uint16_t mss;
        bool tso;
    } cases[] = {
        {"header plus mss past 64 KB", 255, 65535, true},
        {"zero mss", 54, 0, true},
        {"legacy chain past 64 KB", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer::frames().clear();
        tx_ring(64);
        if (c.tso) {
            tx_context(14, 24, 33, 34, 50, 0, 0x20000000 | 0x04000000 | 0x03000000 | 100000, c.hdr_len, c.mss);
            tx_desc(TX_BUFS, 60000 | 0x20000000 | 0x00100000 | 0x04000000, 0);
            tx_desc(TX_BUFS, 60000 | 0x20000000 | 0x00100000 | 0x04000000 | 0x01000000, 0);
        } else {
            for (int i = 0; i < 5; i++)
                tx_desc(TX_BUFS, 16000, 0);
            tx_desc(TX_BUFS, 16000 | 0x01000000, 0);
        }
        std::string f = frame_to(mac, 70);
        memcpy(ram + 0xf0000, f.data(), 70);
        tx_context(0, 0, 0, 0, 0, 0, 0x20000000, 0, 0);
        tx_desc(0xf0000, 70 | 0x01000000, 0);
        tx_go();
        ASSERT_EQ(Peer::frames().size(), 1u);
        EXPECT_EQ(Peer::frames()[0], f);
        EXPECT_EQ(rd(E1000_TDH), tx_next);
    }

    // Data with TSE but no TSO context is reported and skipped.
    Peer::frames().clear();
    tx_ring(8);
    tx_context(0, 0, 0, 0, 0, 0, 0x20000000, 0, 0);
    tx_desc(TX_BUFS, 60 | 0x20000000 | 0x00100000 | 0x04000000 | 0x01000000, 0);
    testing::internal::CaptureStderr();
    tx_go();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "e1000: TCP segmentaion Error\n");
}

TEST_F(E1000, SavedStateRoundTrips)
{
    rx_ring(8);
    wr(E1000_IMS, 0x80);
    wr(E1000_MTA + 8, 0x1234);
    wr(E1000_VFTA + 12, 0x55);
    wr(E1000_EERD, 0x300);
    deliver(frame_to(mac, 60));
    StateBytes bytes;
    bytes.save(&vmstate_e1000, s);

    PCIDevice *other = another("e1000");
    auto *copy = odev_outer<E1000State>(&other->odev);
    ASSERT_EQ(bytes.load(&vmstate_e1000, copy, 2), 0);
    for (uint32_t reg : std::initializer_list<uint32_t>{E1000_CTRL, E1000_STATUS, E1000_RCTL, E1000_RDH, E1000_RDT, E1000_RDLEN, E1000_IMS,
                         E1000_ICR, E1000_EERD, E1000_TORL, E1000_MTA + 8, E1000_VFTA + 12, E1000_RA + 4})
        EXPECT_EQ(copy->mac_reg[reg >> 2], s->mac_reg[reg >> 2]) << std::hex << reg;
    EXPECT_EQ(copy->rxbuf_size, 2048u);
    EXPECT_EQ(memcmp(copy->eeprom_data, s->eeprom_data, sizeof(s->eeprom_data)), 0);
    EXPECT_EQ(memcmp(copy->phy_reg, s->phy_reg, sizeof(s->phy_reg)), 0);

    // Both receive the next frame into the same slot of the same ring.
    std::string f = frame_to(mac, 70);
    deliver(f);
    EXPECT_EQ(copy->mac_reg[E1000_RDH >> 2], s->mac_reg[E1000_RDH >> 2]);
    odev_destroy(&other->odev);
}

}  // namespace
