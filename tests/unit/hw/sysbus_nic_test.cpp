// The two system-bus cards, the SMC91C111 and the LAN9118, mapped on the system bus with an
// interrupt line each and driven by small drivers written here (the guest kernel has none):
// both on one hub with a dump client exchange frames each way, and the edge cases of their
// packet memory, FIFOs, registers and EEPROM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "core/option.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/net/lan9118.h"
#include "hw/net/smc91c111.h"
#include "net_test_util.h"
#include "pci_test_util.h"

using namespace nettest;

namespace {

constexpr uint64_t SMC_BASE = 0xF1000000, LAN_BASE = 0xF2000000;
const uint8_t SMC_MAC[6] = {0x52, 0x54, 0x00, 0x00, 0x91, 0x11};
const uint8_t LAN_MAC[6] = {0x52, 0x54, 0x00, 0x00, 0x91, 0x18};
const uint8_t PEER_MAC[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x99};

uint32_t bus_read(uint64_t addr, int size)
{
    uint8_t b[4] = {};
    phys_mem_read(addr, b, size);
    return uint32_t(b[0] | b[1] << 8 | b[2] << 16) | uint32_t(b[3]) << 24;
}

void bus_write(uint64_t addr, uint32_t v, int size)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    phys_mem_write(addr, b, size);
}

// A frame from src to dst with an IPv4 type and a recognisable body.
std::string frame(const uint8_t *dst, const uint8_t *src, size_t size, char seed)
{
    std::string f(size, '\0');
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    for (size_t i = 14; i < size; i++)
        f[i] = char(seed + char(i));
    return f;
}

// A driver of the SMC91C111 through its banked window.
struct SmcDriver {
    uint64_t base;
    void bank(int b) { bus_write(base + 14, uint32_t(b), 2); }
    void wr8(int off, uint32_t v) { bus_write(base + uint64_t(off), v, 1); }
    void wr16(int off, uint32_t v) { bus_write(base + uint64_t(off), v, 2); }
    uint32_t rd8(int off) { return bus_read(base + uint64_t(off), 1); }
    uint32_t rd16(int off) { return bus_read(base + uint64_t(off), 2); }
    void start()
    {
        bank(0);
        wr16(0, 0x0081);    // TCR: TXEN, PAD_EN
        wr16(4, 0x0100);    // RCR: RXEN, the CRC kept
        bank(2);
        wr8(13, 0x03);      // RCV and TX
    }
    void send(const std::string &f)
    {
        bank(2);
        wr8(0, 1 << 5);     // allocate for transmit
        int n = int(rd8(3));
        ASSERT_LT(n, 4);
        wr8(2, uint32_t(n));
        wr16(6, 0x4000);    // autoincrement from 0
        size_t even = f.size() & ~size_t(1);
        wr16(8, 0);         // status
        wr16(8, uint32_t(even + 6));
        for (size_t i = 0; i < f.size(); i++)
            wr8(8, uint8_t(f[i]));
        if (f.size() & 1) {
            wr8(8, 0x20);   // odd: the control byte follows the last data byte
        } else {
            wr8(8, 0);
            wr8(8, 0);
        }
        wr8(0, 6 << 5);     // enqueue for transmit
    }
    // The frame at the head of the receive FIFO (without its CRC), then released.
    std::string receive()
    {
        bank(2);
        if (rd8(5) == 0x80)
            return "";
        wr16(6, 0xC000);    // the receive FIFO's packet, autoincrement
        uint32_t status = rd16(8);
        uint32_t count = rd16(8);
        std::string data;
        for (uint32_t i = 0; i < count - 6 - 4; i++)
            data += char(rd8(8));
        for (int i = 0; i < 4; i++)
            rd8(8);   // CRC
        rd8(8);
        uint32_t control = rd8(8);
        if (status & 0x1000) {
            EXPECT_EQ(control, 0x60u);
        }
        wr8(0, 4 << 5);     // remove and release
        return data;
    }
};

// A driver of the LAN9118 through its FIFOs and MAC registers.
struct LanDriver {
    uint64_t base;
    uint32_t rd(uint32_t off) { return bus_read(base + off, 4); }
    void wr(uint32_t off, uint32_t v) { bus_write(base + off, v, 4); }
    void mac_write(int reg, uint32_t v)
    {
        wr(LAN9118_MAC_CSR_DATA, v);
        wr(LAN9118_MAC_CSR_CMD, 0x80000000u | uint32_t(reg));
    }
    uint32_t mac_read(int reg)
    {
        wr(LAN9118_MAC_CSR_CMD, 0xC0000000u | uint32_t(reg));
        return rd(LAN9118_MAC_CSR_DATA);
    }
    void start()
    {
        mac_write(1, 0x0000000C);   // MAC_CR: RXEN, TXEN; the perfect filter
        wr(LAN9118_IRQ_CFG, 0x100);
        wr(LAN9118_INT_EN, LAN9118_INT_RSFL | LAN9118_INT_TX_IOC);
        wr(LAN9118_FIFO_INT, 0);
    }
    void push_bytes(const std::string &bytes)
    {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t w = 0;
            for (size_t j = 0; j < 4 && i + j < bytes.size(); j++)
                w |= uint32_t(uint8_t(bytes[i + j])) << (8 * j);
            wr(LAN9118_TX_DATA, w);
        }
    }
    void send(const std::string &f, uint16_t tag)
    {
        wr(LAN9118_TX_DATA, 0x80003000u | uint32_t(f.size()));   // IOC, first and last segment
        wr(LAN9118_TX_DATA, uint32_t(tag) << 16 | uint32_t(f.size()));
        push_bytes(f);
    }
    std::string receive()
    {
        if (!(rd(LAN9118_RX_FIFO_INF) >> 16))
            return "";
        uint32_t status = rd(LAN9118_RX_STATUS);
        uint32_t len = status >> 16;
        std::string data;
        for (uint32_t i = 0; i < (len + 3) / 4; i++) {
            uint32_t w = rd(LAN9118_RX_DATA);
            for (int j = 0; j < 4; j++)
                data += char(w >> (8 * j));
        }
        return data.substr(0, len - 4);
    }
};

struct SysbusNics : ::testing::Test {
    Smc91c111Card *smc = nullptr;
    Lan9118Card *lan = nullptr;
    VLANClientState *peer = nullptr;
    SmcDriver sd{SMC_BASE};
    LanDriver ld{LAN_BASE};
    IrqLine **lines = nullptr;
    int level[2] = {};
    std::string dump_file;

    static void record(void *opaque, int n, int l) { static_cast<SysbusNics *>(opaque)->level[n] = l; }

    void SetUp() override
    {
        if (!vm_clock)
            clocks_init();
        pcitest::register_device_kinds();
        net_delete_all_clients();
        net_reset_lists();
        Peer::frames().clear();
        char dir[] = "/tmp/orva-nics-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dump_file = std::string(dir) + "/nics.pcap";
        OptionSet *opts = orva_opts_parse(&orva_net_opts, ("dump,vlan=0,file=" + dump_file).c_str(), "type");
        ASSERT_NE(opts, nullptr);
        ASSERT_EQ(net_init_client_from_opts(nullptr, opts, 0), 0);
        lines = irq_allocate_lines(record, this, 2);
        LegacyNicSlot a{}, b{};
        memcpy(a.macaddr, SMC_MAC, 6);
        a.model = strdup("smc91c111");
        a.vlan = net_find_or_create_vlan(0, 1);
        memcpy(b.macaddr, LAN_MAC, 6);
        b.model = strdup("lan9118");
        b.vlan = a.vlan;
        smc = odev_outer<Smc91c111Card>(smc91c111_init(&a, SMC_BASE, lines[0]));
        DeviceState *ldev = lan9118_init(&b, LAN_BASE, lines[1]);
        lan9118_reset(ldev);   // what the machine's reset does before the guest runs
        lan = odev_outer<Lan9118Card>(ldev);
        peer = Peer::join(a.vlan);
    }
    void TearDown() override
    {
        odev_destroy(&smc->busdev.odev);
        odev_destroy(&lan->busdev.odev);
        net_delete_all_clients();
        net_reset_lists();
        while (orva_net_opts.head)
            orva_opts_del(orva_net_opts.head);
        irq_free_lines(lines);
        std::string cmd = "rm -rf " + dump_file.substr(0, dump_file.rfind('/'));
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A frame handed to one card's receive, as the hub would.
    static ssize_t to(NICState *nic, const std::string &f)
    {
        return nic->nc.info->receive(&nic->nc, reinterpret_cast<const uint8_t *>(f.data()), f.size());
    }
    ssize_t smc_rx(const std::string &f) { return to(smc->nic, f); }
    ssize_t lan_rx(const std::string &f) { return to(lan->nic, f); }
};

TEST_F(SysbusNics, BothCardsExchangeFramesEachWayAndTheDumpShowsThem)
{
    sd.start();
    ld.start();
    std::string to_lan = frame(LAN_MAC, SMC_MAC, 101, 'a');
    std::string to_smc = frame(SMC_MAC, LAN_MAC, 200, 'b');
    sd.send(to_lan);
    EXPECT_EQ(level[1], 1);   // the LAN9118's status FIFO passed its level
    EXPECT_EQ(ld.receive(), to_lan);
    EXPECT_EQ(level[0], 1);   // the SMC91C111's transmit-done FIFO
    bus_write(SMC_BASE + 12, 0x02, 1);   // acknowledge TX, dropping its done entry
    EXPECT_EQ(sd.rd8(4), 0x80u);
    EXPECT_EQ(level[0], 0);

    ld.send(to_smc, 0x1234);
    EXPECT_EQ(ld.rd(LAN9118_TX_STATUS), 0x12340000u);
    EXPECT_EQ(sd.receive(), to_smc);
    EXPECT_EQ(Peer::frames(), (std::vector<std::string>{to_lan, to_smc}));

    // The dump client on the hub saw both frames, and tcpdump reads its file.
    FILE *p = popen(("tcpdump -nn -e -r " + dump_file + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> rows;
    char line[512];
    while (fgets(line, sizeof line, p))
        rows.emplace_back(line);
    pclose(p);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find("52:54:00:00:91:11 > 52:54:00:00:91:18"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("length 101"), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find("52:54:00:00:91:18 > 52:54:00:00:91:11"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("length 200"), std::string::npos) << rows[1];
}

TEST_F(SysbusNics, SmcResetStateAllocationAndTheBankSelectWrite)
{
    sd.bank(2);
    EXPECT_EQ(sd.rd8(12), 0x04u);   // TX_EMPTY
    EXPECT_EQ(level[0], 0);
    sd.wr8(13, 0x04);
    EXPECT_EQ(level[0], 1);
    sd.wr8(13, 0x00);
    EXPECT_EQ(sd.rd8(15), 0x33u);
    bus_write(SMC_BASE + 14, 3, 2);
    EXPECT_EQ(sd.rd8(10), 0x91u);   // revision

    // Four allocations succeed; the fifth gives 0x80 and no ALLOC until a packet is released.
    sd.bank(2);
    for (int i = 0; i < 4; i++) {
        sd.wr8(0, 1 << 5);
        EXPECT_EQ(sd.rd8(3), uint32_t(i));
        EXPECT_EQ(sd.rd8(12) & 0x08, 0x08u);
    }
    sd.wr8(0, 1 << 5);
    EXPECT_EQ(sd.rd8(3), 0x80u);
    EXPECT_EQ(sd.rd8(12) & 0x08, 0u);
    sd.bank(0);
    EXPECT_EQ(sd.rd8(9), 4u);       // memory in use
    sd.bank(2);
    sd.wr8(2, 2);
    sd.wr8(0, 5 << 5);              // release packet 2: the pending allocation takes it
    EXPECT_EQ(sd.rd8(3), 2u);
    EXPECT_EQ(sd.rd8(12) & 0x08, 0x08u);

    // A 32-bit write of 0x00020000 at 12 selects bank 2 and leaves the interrupt status alone.
    sd.bank(0);
    bus_write(SMC_BASE + 12, 0x00020000, 4);
    EXPECT_EQ(bus_read(SMC_BASE + 14, 1), 2u);
    EXPECT_EQ(sd.rd8(12) & 0x08, 0x08u);
}

TEST_F(SysbusNics, SmcStoresAShortOddFrameWithPaddingCrcAndControl)
{
    sd.start();
    std::string f = frame(SMC_MAC, PEER_MAC, 61, 'c');
    EXPECT_EQ(smc_rx(f), 64);    // counted as 64 long
    const uint8_t *p = smc->packet_memory[0];
    EXPECT_EQ(p[0] | p[1] << 8, 0x1000);   // odd
    EXPECT_EQ(p[2] | p[3] << 8, 74);        // 64 + 6 + 4
    EXPECT_EQ(memcmp(p + 4, f.data(), 61), 0);
    for (int i = 61; i < 64; i++)
        EXPECT_EQ(p[4 + i], 0) << i;
    uint8_t padded[64] = {};
    memcpy(padded, f.data(), 61);
    uint32_t crc = uint32_t(crc32(~0ul, padded, 64));
    EXPECT_EQ(uint32_t(p[68] | p[69] << 8 | p[70] << 16) | uint32_t(p[71]) << 24, crc);
    EXPECT_EQ(p[72], 0x00);
    EXPECT_EQ(p[73], 0x40);
    EXPECT_EQ(level[0], 1);         // RCV

    // Receive is refused once every packet is taken, and while RXEN is off.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(smc_rx(frame(SMC_MAC, PEER_MAC, 100, 'd')), 100);
    EXPECT_EQ(smc->allocated_mask, 0xf);
    EXPECT_EQ(smc->nic->nc.info->can_receive(&smc->nic->nc), 0);
    EXPECT_EQ(smc_rx(frame(SMC_MAC, PEER_MAC, 100, 'e')), -1);
    sd.bank(0);
    sd.wr16(4, 0);
    EXPECT_EQ(smc->nic->nc.info->can_receive(&smc->nic->nc), 1);
    EXPECT_EQ(smc_rx(frame(SMC_MAC, PEER_MAC, 100, 'e')), -1);
}

// Packet numbers and byte counts come from the guest: numbers above 3 name no packet and a
// count past the buffer is cut to it; the bad-register reports leave the machine running.
TEST_F(SysbusNics, SmcHostilePacketNumbersCountsAndRegisters)
{
    sd.start();
    sd.bank(2);
    sd.wr8(2, 0x47);
    sd.wr16(6, 0x4000);
    sd.wr8(8, 0xaa);                // nowhere to go
    EXPECT_EQ(sd.rd8(8), 0u);
    sd.wr8(0, 5 << 5);              // release of no packet
    sd.wr8(0, 6 << 5);              // enqueue of no packet
    EXPECT_TRUE(Peer::frames().empty());

    sd.wr8(0, 1 << 5);
    sd.wr8(2, sd.rd8(3));
    sd.wr16(6, 0x0002);             // byte count 0xffff
    sd.wr16(8, 0xffff);
    sd.wr8(0, 6 << 5);
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_LE(Peer::frames()[0].size(), size_t(SMC91C111_PACKET_SIZE - 4));

    // A packet released while it sits in the receive FIFO is not queued there a second time.
    sd.wr8(0, 2 << 5);              // MMU reset
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(smc_rx(frame(SMC_MAC, PEER_MAC, 80, 'r')), 80);
    sd.wr8(2, 0);
    sd.wr8(0, 5 << 5);
    EXPECT_EQ(smc_rx(frame(SMC_MAC, PEER_MAC, 80, 's')), -1);
    EXPECT_EQ(smc->rx_count, 4);

    testing::internal::CaptureStderr();
    sd.bank(3);
    sd.wr8(10, 1);
    sd.bank(5);
    EXPECT_EQ(sd.rd8(0), 0u);
    sd.bank(1);
    sd.wr8(12, 0x03);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "smc91c111_write: Bad reg 3:a\nsmc91c111_read: Bad reg 5:0\n"
              "smc91c111:EEPROM store not implemented\nsmc91c111:EEPROM reload not implemented\n");
    EXPECT_EQ(sd.rd8(12), 0x00u);   // both bits dropped
}

TEST_F(SysbusNics, LanIdentityResetFilterAndReceiveLayout)
{
    EXPECT_EQ(ld.rd(LAN9118_BYTE_TEST), 0x87654321u);
    EXPECT_EQ(ld.rd(LAN9118_ID_REV), 0x01180001u);
    // After reset: promiscuous, RXEN off, every frame refused.
    EXPECT_EQ(ld.mac_read(1), 0x00040000u);
    std::string f = frame(LAN_MAC, PEER_MAC, 60, 'f');
    EXPECT_EQ(lan_rx(f), -1);
    EXPECT_EQ(ld.rd(LAN9118_RX_FIFO_INF), 0u);
    ld.mac_write(1, 0x00040004);
    EXPECT_EQ(lan_rx(f), 60);
    // 60 bytes: 15 words of data and one of CRC; the status gives 64 bytes.
    EXPECT_EQ(ld.rd(LAN9118_RX_FIFO_INF), 1u << 16 | 16 * 4);
    EXPECT_EQ(ld.rd(LAN9118_RX_STATUS_PEEK), 64u << 16);
    EXPECT_EQ(ld.receive(), f);
    uint32_t crc_word = lan->rx_data[15];
    EXPECT_EQ(crc_word, __builtin_bswap32(uint32_t(crc32(~0ul, reinterpret_cast<const uint8_t *>(f.data()), 60))));
    EXPECT_EQ(ld.rd(LAN9118_RX_FIFO_INF), 0u);
    // Reading past the data gives 0 and raises RXE.
    EXPECT_EQ(ld.rd(LAN9118_RX_DATA), 0u);
    EXPECT_NE(ld.rd(LAN9118_INT_STS) & LAN9118_INT_RXE, 0u);
    EXPECT_EQ(ld.rd(LAN9118_BYTE_TEST), 0x87654321u);
    EXPECT_EQ(ld.rd(LAN9118_ID_REV), 0x01180001u);

    // The perfect filter: another address is consumed; broadcast passes with its status bit.
    ld.mac_write(1, 0x00000004);
    EXPECT_EQ(lan_rx(frame(PEER_MAC, PEER_MAC, 80, 'g')), 80);
    EXPECT_EQ(ld.rd(LAN9118_RX_FIFO_INF), 0u);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(lan_rx(frame(bcast, PEER_MAC, 80, 'h')), 80);
    EXPECT_EQ(ld.rd(LAN9118_RX_STATUS), 84u << 16 | 0x2000);

    // RX_DP_CTRL skips the rest of a packet; the next one reads whole.
    std::string a = frame(LAN_MAC, PEER_MAC, 100, 'i'), b = frame(LAN_MAC, PEER_MAC, 70, 'j');
    ld.rd(LAN9118_RX_DATA);   // the broadcast frame's data is still queued: skip it first
    ld.wr(LAN9118_RX_DP_CTRL, 0x80000000);
    ASSERT_EQ(lan_rx(a), 100);
    ASSERT_EQ(lan_rx(b), 70);
    ld.rd(LAN9118_RX_STATUS);
    ld.rd(LAN9118_RX_DATA);
    ld.wr(LAN9118_RX_DP_CTRL, 0x80000000);
    EXPECT_EQ(ld.receive(), b);
    EXPECT_EQ(ld.rd(LAN9118_RX_FIFO_INF), 0u);
}

TEST_F(SysbusNics, LanTwoSegmentTransmitAndOversizedFrames)
{
    ld.start();
    std::string f = frame(PEER_MAC, LAN_MAC, 60, 'k');
    ld.wr(LAN9118_TX_DATA, 0x00002000u | 30);               // first segment
    ld.wr(LAN9118_TX_DATA, 0xBEEF0000u | 60);
    ld.push_bytes(f.substr(0, 30));
    EXPECT_TRUE(Peer::frames().empty());
    ld.wr(LAN9118_TX_DATA, 0x80001000u | 30);               // last segment, IOC
    ld.wr(LAN9118_TX_DATA, 0xBEEF0000u | 60);
    ld.push_bytes(f.substr(30));
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(ld.rd(LAN9118_TX_FIFO_INF), 1u << 16 | 4608);
    EXPECT_EQ(ld.rd(LAN9118_TX_STATUS), 0xBEEF0000u);
    EXPECT_NE(ld.rd(LAN9118_INT_STS) & LAN9118_INT_TX_IOC, 0u);
    EXPECT_EQ(level[1], 1);

    // Two 2047-byte buffers make a frame past the 2048-byte buffer: dropped, with TDFO.
    std::string big(2047, 'z');
    ld.wr(LAN9118_TX_DATA, 0x00002000u | 2047);
    ld.wr(LAN9118_TX_DATA, 2 << 16);
    ld.push_bytes(big);
    ld.wr(LAN9118_TX_DATA, 0x00001000u | 2047);
    ld.wr(LAN9118_TX_DATA, 2 << 16);
    ld.push_bytes(big);
    EXPECT_EQ(Peer::frames().size(), 1u);
    EXPECT_NE(ld.rd(LAN9118_INT_STS) & LAN9118_INT_TDFO, 0u);
    EXPECT_EQ(ld.rd(LAN9118_TX_STATUS), 0x00020000u);
    // The next frame goes out whole.
    ld.send(f, 3);
    ASSERT_EQ(Peer::frames().size(), 2u);
    EXPECT_EQ(Peer::frames()[1], f);
}

TEST_F(SysbusNics, LanEepromCommandsReloadAndBadRegisters)
{
    EXPECT_EQ(ld.rd(LAN9118_E2P_CMD) & 0x10, 0x10u);        // loaded at reset
    ld.wr(LAN9118_E2P_CMD, 0x00000003);                      // read byte 3
    EXPECT_EQ(ld.rd(LAN9118_E2P_DATA), uint32_t(LAN_MAC[2]));
    ld.wr(LAN9118_E2P_DATA, 0x5a);
    ld.wr(LAN9118_E2P_CMD, 0x000000C8);                      // address 200: names no byte
    EXPECT_EQ(ld.rd(LAN9118_E2P_DATA), 0x5au);
    ld.wr(LAN9118_E2P_CMD, 0x500000C8);                      // erase there: nothing happens
    ld.wr(LAN9118_E2P_CMD, 0x50000000);                      // erase byte 0 while disabled
    EXPECT_EQ(lan->eeprom[0], 0xa5);
    ld.wr(LAN9118_E2P_CMD, 0x20000000);                      // write enable
    ld.wr(LAN9118_E2P_CMD, 0x50000000);
    EXPECT_EQ(lan->eeprom[0], 0xff);
    ld.wr(LAN9118_E2P_CMD, 0x70000000);                      // reload without the signature
    EXPECT_EQ(ld.rd(LAN9118_E2P_CMD) & 0x10, 0u);
    EXPECT_EQ(memcmp(lan->conf.macaddr, LAN_MAC, 6), 0);
    // A new address in the EEPROM, then a reload takes it.
    const uint8_t bytes[7] = {0xa5, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int i = 0; i < 7; i++) {
        ld.wr(LAN9118_E2P_CMD, 0x50000000u | uint32_t(i));   // erase, then write (AND)
        ld.wr(LAN9118_E2P_DATA, bytes[i]);
        ld.wr(LAN9118_E2P_CMD, 0x30000000u | uint32_t(i));
    }
    ld.wr(LAN9118_E2P_CMD, 0x70000000);
    EXPECT_EQ(ld.rd(LAN9118_E2P_CMD) & 0x10, 0x10u);
    EXPECT_EQ(memcmp(lan->conf.macaddr, bytes + 1, 6), 0);
    EXPECT_EQ(ld.mac_read(2), 0x5544u);
    EXPECT_EQ(ld.mac_read(3), 0x33221102u);

    // The PHY behind MII: status with the link up and autonegotiation done.
    ld.mac_write(6, 1 << 6);
    EXPECT_EQ(ld.mac_read(7), 0x7825u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ld.rd(0x20), 0u);
    ld.wr(LAN9118_RX_STATUS, 5);
    EXPECT_EQ(ld.mac_read(9), 0u);
    ld.mac_write(6, 9 << 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lan9118_read: Bad reg 0x20\nlan9118_write: Bad reg 0x40 = 5\n"
              "lan9118: Unimplemented MAC register read: 9\nlan9118: error: PHY read reg 9\n");
    EXPECT_EQ(ld.rd(LAN9118_BYTE_TEST), 0x87654321u);
}

}  // namespace
