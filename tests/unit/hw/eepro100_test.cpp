// The 8255x cards through their SCB registers, with command blocks and receive frame descriptors
// in guest memory and a recording peer on the hub: the twelve PCI headers, the command unit
// (transmit in both modes, EL with I, S, statistics), interrupts with acknowledge and mask, the
// receive unit's descriptors, PORT, MDI, the EEPROM wires, and lists a guest can make hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec/ioport.h"
#include "hw/net/eepro100.h"
#include "net_test_util.h"
#include "pc_test_util.h"

using namespace nettest;
using namespace pcitest;

namespace {

constexpr uint32_t IO = 0xC200;
constexpr uint64_t CB = 0x10000, DATA = 0x20000, TBDS = 0x30000, RFD = 0x40000, STATS = 0x50000;

struct Eepro100 : ::testing::Test, NicBench {
    Eepro100Card *s = nullptr;

    void make(const char *kind)
    {
        create(kind);
        s = odev_outer<Eepro100Card>(&dev->odev);
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, IO, 4);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    }
    void SetUp() override { make("i82559er"); }
    void TearDown() override { destroy(); }

    uint8_t ack() { return uint8_t(ioport_read_byte(IO + 1)); }
    int cu_state() { return ioport_read_byte(IO) >> 6; }
    int ru_state() { return (ioport_read_byte(IO) >> 2) & 0xf; }
    void command(uint8_t cmd, uint32_t pointer)
    {
        ioport_write_long(IO + 4, pointer);
        ioport_write_byte(IO + 2, cmd);
    }
    // A command block header at addr.
    void block(uint64_t addr, uint16_t cmd, uint32_t link)
    {
        put_le(addr, 0, 2);
        put_le(addr + 2, cmd, 2);
        put_le(addr + 4, link, 4);
    }
    void tcb(uint64_t addr, uint16_t cmd, uint32_t link, uint32_t tbd_array, uint16_t bytes, uint8_t tbd_number)
    {
        block(addr, cmd, link);
        put_le(addr + 8, tbd_array, 4);
        put_le(addr + 12, bytes, 2);
        put_le(addr + 14, 0xe0, 1);
        put_le(addr + 15, tbd_number, 1);
    }
    void tbd(uint64_t addr, uint32_t buffer, uint16_t size, uint16_t flags)
    {
        put_le(addr, buffer, 4);
        put_le(addr + 4, size, 2);
        put_le(addr + 6, flags, 2);
    }
    void rfd(uint64_t addr, uint16_t cmd, uint32_t link, uint16_t size)
    {
        block(addr, cmd, link);
        put_le(addr + 8, 0, 4);
        put_le(addr + 12, 0, 2);
        put_le(addr + 14, size, 2);
    }
    uint32_t mdi(uint32_t op, uint32_t phy, uint32_t reg, uint16_t data = 0)
    {
        ioport_write_long(IO + 16, op << 26 | phy << 21 | reg << 16 | data);
        return ioport_read_long(IO + 16);
    }
};

TEST_F(Eepro100, TheTwelveKindsAndTheirPciHeaders)
{
    const struct {
        const char *name;
        uint16_t device, status;
        uint8_t revision, cap;
        bool pm;
    } kinds[] = {
        {"i82550", 0x1209, 0x2800, 0x0E, 0xDC, true},   {"i82551", 0x1209, 0x2800, 0x0F, 0xDC, true},
        {"i82557a", 0x1229, 0x2800, 0x01, 0, false},    {"i82557b", 0x1229, 0x2800, 0x02, 0, false},
        {"i82557c", 0x1229, 0x2800, 0x03, 0, false},    {"i82558a", 0x1229, 0x0290, 0x04, 0xDC, true},
        {"i82558b", 0x1229, 0x0290, 0x05, 0xDC, true},  {"i82559a", 0x1229, 0x0290, 0x06, 0xDC, true},
        {"i82559b", 0x1229, 0x0290, 0x07, 0xDC, true},  {"i82559c", 0x1229, 0x0290, 0x0C, 0xDC, false},
        {"i82559er", 0x1209, 0x0290, 0x09, 0xDC, true}, {"i82562", 0x1209, 0x2800, 0x0E, 0xDC, true},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        TearDown();
        make(k.name);
        const uint8_t *c = dev->config;
        EXPECT_EQ(pci_get_word(c + PCI_VENDOR_ID), 0x8086);
        EXPECT_EQ(pci_get_word(c + PCI_DEVICE_ID), k.device);
        EXPECT_EQ(pci_get_word(c + PCI_STATUS), k.status);
        EXPECT_EQ(c[PCI_REVISION_ID], k.revision);
        EXPECT_EQ(pci_get_word(c + PCI_CLASS_DEVICE), 0x0200);
        EXPECT_EQ(c[PCI_CAPABILITY_LIST], k.cap);
        EXPECT_EQ(c[PCI_LATENCY_TIMER], 0x20);
        EXPECT_EQ(c[0x3E], 0x08);
        EXPECT_EQ(c[0x3F], 0x18);
        EXPECT_EQ(c[0xDC], k.pm ? 0x01 : 0x00);
        EXPECT_EQ(pci_get_word(c + 0xDE), k.pm ? 0x7E21 : 0);
        if (!strcmp(k.name, "i82559c")) {
            EXPECT_EQ(pci_get_word(c + PCI_SUBSYSTEM_VENDOR_ID), 0x8086);
            EXPECT_EQ(pci_get_word(c + PCI_SUBSYSTEM_ID), 0x0040);
        }
        // Saved under the model's own name; the EEPROM saves itself.
        SavevmSection *se = section_of(k.name, s);
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(se->vmsd->version_id, 3);
        EXPECT_NE(section_of("eeprom", s->eeprom), nullptr);
        EXPECT_EQ(eeprom93xx_data(s->eeprom)[5], !strcmp(k.name, "i82557b") || !strcmp(k.name, "i82557c") ? 0x0100 : 0);
    }
}

TEST_F(Eepro100, ASimplifiedTransmitWithElAndICompletesRaisesCxAndCnaAndIdlesTheCu)
{
    std::string f = frame_to(mac, 60);
    memcpy(ram + DATA, f.data(), 60);
    tcb(CB, 0xA004, 0, 0xFFFFFFFF, 60, 0);
    put_le(CB + 16, DATA, 4);   // the (address, size) pair after the header
    put_le(CB + 20, 60, 2);
    command(0x60, 0);        // CU base 0
    command(0x10, uint32_t(CB));
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(get_le(CB, 2), 0xA000u);
    EXPECT_EQ(ack(), EEPRO100_INT_CX | EEPRO100_INT_CNA);
    EXPECT_EQ(cu_state(), EEPRO100_CU_IDLE);
    EXPECT_EQ(ioport_read_byte(IO + 2), 0u);   // the command byte is taken
    EXPECT_EQ(line(), 1);

    // A 16-bit write of 0xFF00 at 0 acknowledges every cause.
    ioport_write_word(IO, 0xFF00);
    EXPECT_EQ(ack(), 0);
    EXPECT_EQ(line(), 0);

    // With the mask's bit 0 the line stays low while a cause is pending; clearing it raises it.
    ioport_write_byte(IO + 3, 0x01);
    command(0x10, uint32_t(CB));
    EXPECT_EQ(ack(), EEPRO100_INT_CX | EEPRO100_INT_CNA);
    EXPECT_EQ(line(), 0);
    ioport_write_byte(IO + 3, 0x00);
    EXPECT_EQ(line(), 1);
    // Acknowledging one cause keeps the line for the other.
    ioport_write_byte(IO + 1, EEPRO100_INT_CX);
    EXPECT_EQ(ack(), EEPRO100_INT_CNA);
    EXPECT_EQ(line(), 1);
    ioport_write_byte(IO + 1, EEPRO100_INT_CNA);
    EXPECT_EQ(line(), 0);
    // Bit 1 of the mask asks for the software interrupt.
    ioport_write_byte(IO + 3, 0x02);
    EXPECT_EQ(ack(), EEPRO100_INT_SWI);
    EXPECT_EQ(line(), 1);
}

TEST_F(Eepro100, FlexibleTransmitGathersTbdsAndAListRunsUntilSuspend)
{
    std::string f = frame_to(mac, 100);
    memcpy(ram + DATA, f.data(), 30);
    memcpy(ram + DATA + 0x100, f.data() + 30, 70);
    // Standard blocks (configuration byte 6 bit 4), so only the array's descriptors count.
    block(CB, 0x0002, uint32_t(CB + 0x40));   // configure
    ram[CB + 8 + 6] = 0x30;
    tcb(CB + 0x40, 0x0004, uint32_t(CB + 0x80), uint32_t(TBDS), 0, 3);
    tbd(TBDS, uint32_t(DATA), 30, 0);
    tbd(TBDS + 8, uint32_t(DATA + 0x100), 70, 1);   // the last one
    tbd(TBDS + 16, uint32_t(DATA), 99, 0);          // never reached
    block(CB + 0x80, 0x4000, uint32_t(CB + 0xC0));                  // NOP with S
    block(CB + 0xC0, 0x8000, 0);
    command(0x10, uint32_t(CB));
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(cu_state(), EEPRO100_CU_SUSPENDED);
    EXPECT_EQ(ack(), EEPRO100_INT_CNA);             // no I on any block
    EXPECT_EQ(get_le(CB + 0x80, 2), 0xA000u);
    EXPECT_EQ(get_le(CB + 0xC0, 2), 0u);
    command(0x20, 0);                                // resume: the next block runs
    EXPECT_EQ(get_le(CB + 0xC0, 2), 0xA000u);
    EXPECT_EQ(cu_state(), EEPRO100_CU_IDLE);

    // Extended blocks: the two descriptors inside the block come first.
    ram[CB + 8 + 6] = 0x20;
    block(CB, 0x0002, uint32_t(CB + 0x40));
    tcb(CB + 0x40, 0x8004, 0, uint32_t(TBDS + 8), 0, 1);
    tbd(CB + 0x40 + 16, uint32_t(DATA), 30, 1);
    command(0x10, uint32_t(CB));
    ASSERT_EQ(Peer::frames().size(), 2u);
    EXPECT_EQ(Peer::frames()[1], f);
    // A transmit with NC set fails its block: C without OK.
    tcb(CB, 0x8014, 0, 0xFFFFFFFF, 0, 0);
    testing::internal::CaptureStderr();
    command(0x10, uint32_t(CB));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "eepro100: feature is missing in this emulation: CmdTx: NC = 0\n");
    EXPECT_EQ(get_le(CB, 2), 0x8000u);
    EXPECT_EQ(Peer::frames().size(), 2u);
}

TEST_F(Eepro100, ReceiveFillsTheRfdAndStopsAtElOrS)
{
    EXPECT_EQ(eepro100_can_receive(&s->nic->nc), 0);
    rfd(RFD, 0, uint32_t(RFD + 0x100), 1518);
    rfd(RFD + 0x100, 0x8000, 0, 1518);
    command(0x06, 0);                  // RU base 0
    command(0x01, uint32_t(RFD));      // RU start
    EXPECT_EQ(ru_state(), EEPRO100_RU_READY);
    std::string f = frame_to(mac, 42);
    EXPECT_EQ(deliver(f), 42);
    EXPECT_EQ(get_le(RFD, 2), 0xA080u);   // C, OK, short
    EXPECT_EQ(get_le(RFD + 12, 2), 42u);
    EXPECT_EQ(memcmp(ram + RFD + 16, f.data(), 42), 0);
    EXPECT_EQ(ack(), EEPRO100_INT_FR);
    EXPECT_EQ(line(), 1);

    // Multicast other than broadcast is consumed: the hash filter stays empty.
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    EXPECT_EQ(deliver(frame_to(group, 80)), 80);
    EXPECT_EQ(get_le(RFD + 0x100, 2), 0u);
    const uint8_t other[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    EXPECT_EQ(deliver(frame_to(other, 80)), 80);
    EXPECT_EQ(get_le(RFD + 0x100, 2), 0u);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(deliver(frame_to(bcast, 100)), 100);
    EXPECT_EQ(get_le(RFD + 0x100, 2), 0xA002u);
    EXPECT_EQ(get_le(RFD + 0x100 + 12, 2), 100u);
    // EL: no resources, and RNR says the unit left the ready state.
    EXPECT_EQ(ru_state(), EEPRO100_RU_NO_RESOURCES);
    EXPECT_EQ(ack(), EEPRO100_INT_FR | EEPRO100_INT_RNR);
    EXPECT_EQ(eepro100_can_receive(&s->nic->nc), 0);
    // Not ready: counted as a resource error and refused.
    std::string g = frame_to(mac, 60);
    EXPECT_EQ(eepro100_receive(&s->nic->nc, reinterpret_cast<const uint8_t *>(g.data()), g.size()), -1);
    EXPECT_EQ(s->statistics.rx_resource_errors, 1u);
    // A frame longer than the descriptor's room is cut to it.
    rfd(RFD, 0x8000, 0, 50);
    command(0x01, uint32_t(RFD));
    EXPECT_EQ(eepro100_receive(&s->nic->nc, reinterpret_cast<const uint8_t *>(g.data()), g.size()), 50);
    EXPECT_EQ(get_le(RFD + 12, 2), 50u);
    EXPECT_EQ(ram[RFD + 16 + 50], 0);
    // S: suspended, with RNR too.
    ioport_write_byte(IO + 1, 0xff);
    rfd(RFD, 0x4000, 0, 1518);
    command(0x01, uint32_t(RFD));
    EXPECT_EQ(deliver(g), 60);
    EXPECT_EQ(ru_state(), EEPRO100_RU_SUSPENDED);
    EXPECT_EQ(ack(), EEPRO100_INT_FR | EEPRO100_INT_RNR);
    // A descriptor without room that is not the list's end still takes the frame (0 would mean
    // "not now" to the queue).
    rfd(RFD, 0, uint32_t(RFD + 0x100), 0);
    rfd(RFD + 0x100, 0x8000, 0, 0);
    command(0x01, uint32_t(RFD));
    EXPECT_EQ(eepro100_receive(&s->nic->nc, reinterpret_cast<const uint8_t *>(g.data()), g.size()), 60);
    EXPECT_EQ(get_le(RFD, 2), 0xA080u);
    EXPECT_EQ(get_le(RFD + 12, 2), 0u);
    EXPECT_EQ(ru_state(), EEPRO100_RU_READY);
    // The list's end without room, where Linux's e100 holds the unit while it refills: the unit
    // stops there without completing it, counts the frame as a resource error and raises RNR.
    ioport_write_byte(IO + 1, 0xff);
    EXPECT_EQ(eepro100_receive(&s->nic->nc, reinterpret_cast<const uint8_t *>(g.data()), g.size()), -1);
    EXPECT_EQ(get_le(RFD + 0x100, 2), 0u);
    EXPECT_EQ(ru_state(), EEPRO100_RU_NO_RESOURCES);
    EXPECT_EQ(ack(), EEPRO100_INT_RNR);
    EXPECT_EQ(s->statistics.rx_resource_errors, 2u);
    // Started again at a descriptor with room, it takes frames again.
    rfd(RFD, 0x8000, 0, 1518);
    command(0x01, uint32_t(RFD));
    EXPECT_EQ(deliver(g), 60);
    EXPECT_EQ(get_le(RFD + 12, 2), 60u);
}

TEST_F(Eepro100, MdiReadsAndWritesThePhy)
{
    uint32_t v = mdi(2, 1, 1);
    EXPECT_EQ(v & 0xffff, 0x782Du);    // link and autonegotiation complete
    EXPECT_NE(v & 0x10000000, 0u);     // ready
    EXPECT_EQ(mdi(2, 1, 5) & 0xffff, 0x41FEu);
    EXPECT_EQ(mdi(2, 1, 6) & 0xffff, 0x0001u);
    EXPECT_EQ(mdi(2, 1, 2) & 0xffff, 0x02A8u);
    EXPECT_EQ(mdi(2, 2, 1) & 0xffff, 0u);   // another PHY
    EXPECT_EQ(mdi(2, 1, 7) & 0xffff, 0u);   // beyond register 6
    mdi(1, 1, 4, 0x01E1);
    EXPECT_EQ(mdi(2, 1, 4) & 0xffff, 0x01E1u);
    mdi(1, 1, 0, 0x1200);                   // bit 9 (restart) does not stay
    EXPECT_EQ(mdi(2, 1, 0) & 0xffff, 0x1000u);
    mdi(1, 1, 0, 0x8000);                   // reset: registers 0 and 1 to their defaults
    EXPECT_EQ(mdi(2, 1, 0) & 0xffff, 0x3000u);
    // Bit 29 asks for the MDI interrupt.
    ioport_write_long(IO + 16, 1u << 29 | 2u << 26 | 1u << 21 | 1u << 16);
    EXPECT_EQ(ack() & EEPRO100_INT_MDI, EEPRO100_INT_MDI);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(ioport_read_byte(IO + 29), 0x07u);
}

TEST_F(Eepro100, StatisticsDumpAndReset)
{
    tcb(CB, 0x8004, 0, 0xFFFFFFFF, 60, 0);
    put_le(CB + 16, DATA, 4);
    put_le(CB + 20, 60, 2);
    command(0x10, uint32_t(CB));
    command(0x40, uint32_t(STATS));
    memset(ram + STATS, 0xee, 0x80);
    command(0x50, 0);
    EXPECT_EQ(get_le(STATS, 4), 1u);              // tx_good_frames
    EXPECT_EQ(get_le(STATS + 36, 4), 0u);         // rx_good_frames
    EXPECT_EQ(get_le(STATS + 64, 4), 0xA005u);    // after 64 bytes of counters
    EXPECT_EQ(ram[STATS + 68], 0xee);
    command(0x70, 0);
    EXPECT_EQ(get_le(STATS + 64, 4), 0xA007u);
    EXPECT_EQ(get_le(STATS, 4), 1u);
    command(0x50, 0);
    EXPECT_EQ(get_le(STATS, 4), 0u);
}

TEST_F(Eepro100, PortSelfTestEepromAndReset)
{
    ioport_write_long(IO + 8, uint32_t(DATA) | 1);
    EXPECT_EQ(get_le(DATA, 4), 0xFFFFFFFFu);
    EXPECT_EQ(get_le(DATA + 4, 4), 0u);
    // The EEPROM through its wires at offset 14: word 1 holds MAC bytes 2 and 3.
    auto wires = [](int cs, int sk, int di) { ioport_write_byte(IO + 14, uint32_t(cs << 1 | sk | di << 2)); };
    auto clock = [&](int di) {
        wires(1, 0, di);
        wires(1, 1, di);
    };
    wires(1, 0, 0);
    for (int b : {1, 1, 0, 0, 0, 0, 0, 0, 1})   // start, read, address 1
        clock(b);
    uint16_t word = 0;
    for (int i = 0; i < 16; i++) {
        clock(0);
        word = uint16_t(word << 1 | ((ioport_read_byte(IO + 14) >> 3) & 1));
    }
    wires(0, 0, 0);
    EXPECT_EQ(word, mac[2] | mac[3] << 8);
    uint16_t sum = 0;
    for (int i = 0; i < 64; i++)
        sum = uint16_t(sum + eeprom93xx_data(s->eeprom)[i]);
    EXPECT_EQ(sum, 0xBABA);
    // A software reset clears the window and any pending cause.
    ioport_write_byte(IO + 3, 0x02);
    EXPECT_EQ(line(), 1);
    ioport_write_long(IO + 8, 0);
    EXPECT_EQ(ack(), 0);
    EXPECT_EQ(line(), 0);
    EXPECT_EQ(ioport_read_long(IO + 16), 0x10200000u);
}

// Lists a guest can build that would otherwise never end or write past the frame buffer.
TEST_F(Eepro100, HostileListsAreBounded)
{
    // A NOP linked to itself without EL or S: the CU suspends after its bound, as if S were set.
    block(CB, 0x0000, uint32_t(CB));
    command(0x10, uint32_t(CB));
    EXPECT_EQ(cu_state(), EEPRO100_CU_SUSPENDED);
    EXPECT_EQ(ack(), EEPRO100_INT_CNA);
    EXPECT_EQ(get_le(CB, 2), 0xA000u);

    // Simplified-mode pairs of size 0 with a byte count to collect: the walk ends, and the empty
    // frame is not sent.
    tcb(CB, 0x8004, 0, 0xFFFFFFFF, 2600, 0);
    command(0x10, uint32_t(CB));
    EXPECT_EQ(cu_state(), EEPRO100_CU_IDLE);
    EXPECT_EQ(get_le(CB, 2), 0xA000u);
    EXPECT_EQ(Peer::frames().size(), 0u);

    // Descriptors far larger than the buffer, in both modes: the frame stops at 2600 bytes.
    for (uint32_t array : {0xFFFFFFFFu, uint32_t(TBDS)}) {
        SCOPED_TRACE(array);
        tcb(CB, 0x8004, 0, array, 0x3fff, 255);
        for (int i = 0; i < 4; i++) {
            put_le(CB + 16 + 8 * uint64_t(i), DATA, 4);
            put_le(CB + 20 + 8 * uint64_t(i), 0xffff, 2);
            tbd(TBDS + 8 * uint64_t(i), uint32_t(DATA), 0xffff, 0);
        }
        command(0x10, uint32_t(CB));
        EXPECT_EQ(Peer::frames().back().size(), size_t(EEPRO100_TX_BUFFER));
    }

    // A transmit linked to itself whose every pass reads 255 one-byte descriptors (two in the
    // block, the rest from the array): the CU suspends once the command has read its bound of
    // descriptors, 64 passes of 256, instead of running thousands of passes in one write.
    tcb(CB, 0x0004, uint32_t(CB), uint32_t(TBDS), 0, 255);
    for (uint64_t i = 0; i < 255; i++)
        tbd(i < 2 ? CB + 16 + 8 * i : TBDS + 8 * (i - 2), uint32_t(DATA), 1, 0);
    size_t before = Peer::frames().size();
    command(0x10, uint32_t(CB));
    EXPECT_EQ(cu_state(), EEPRO100_CU_SUSPENDED);
    EXPECT_EQ(Peer::frames().size() - before, size_t(EEPRO100_MAX_DESCRIPTORS / 256));
    EXPECT_EQ(Peer::frames().back().size(), 255u);
}

}  // namespace

namespace {

// The state named after the model goes into a fresh card and both run on alike.
TEST_F(Eepro100, SavedStateRoundTripIntoAFreshCard)
{
    tcb(CB, 0x8004, 0, 0xFFFFFFFF, 60, 0);
    put_le(CB + 16, DATA, 4);
    put_le(CB + 20, 60, 2);
    command(0x60, 0);
    command(0x10, uint32_t(CB));
    rfd(RFD, 0, uint32_t(RFD + 0x100), 1518);
    rfd(RFD + 0x100, 0x8000, 0, 1518);
    command(0x01, uint32_t(RFD));
    ASSERT_EQ(deliver(frame_to(mac, 70)), 70);
    mdi(1, 1, 4, 0x0101);

    SavevmSection *se = section_of("i82559er", s);
    ASSERT_NE(se, nullptr);
    StateBytes m;
    m.save(se->vmsd, s);
    PCIDevice *other = another("i82559er");
    auto *t = odev_outer<Eepro100Card>(&other->odev);
    ASSERT_EQ(m.load(se->vmsd, t, 3), 0);
    EXPECT_EQ(memcmp(t->mem, s->mem, sizeof(s->mem)), 0);
    EXPECT_EQ(memcmp(t->mdimem, s->mdimem, sizeof(s->mdimem)), 0);
    EXPECT_EQ(memcmp(t->conf.macaddr, s->conf.macaddr, 6), 0);
    EXPECT_EQ(t->ru_offset, s->ru_offset);
    EXPECT_EQ(t->statistics.tx_good_frames, 1u);
    EXPECT_EQ(t->statistics.rx_good_frames, 1u);
    EXPECT_EQ(memcmp(t->configuration, s->configuration, sizeof(s->configuration)), 0);
    // The loaded card takes the next frame into the second descriptor, as the first would.
    std::string f = frame_to(mac, 80);
    EXPECT_EQ(eepro100_receive(&t->nic->nc, reinterpret_cast<const uint8_t *>(f.data()), f.size()), 80);
    EXPECT_EQ(get_le(RFD + 0x100, 2), 0xA000u);
    EXPECT_EQ(get_le(RFD + 0x100 + 12, 2), 80u);
    EXPECT_NE(m.load(se->vmsd, t, 1), 0);   // older than the oldest it reads
    odev_destroy(&other->odev);
}

}  // namespace
