// The NE2000 card through its ports: the doubled PROM, remote DMA in byte, word and dword, the
// receive ring with its headers and wrap, a full ring holding its frames back, transmit from the
// packet memory, rings a guest left unusable, the ISA front from a NIC slot and the PCI front's
// saved state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec/ioport.h"
#include "hw/core/isa.h"
#include "hw/net/ne2000.h"
#include "net_test_util.h"
#include "pc_test_util.h"

using namespace nettest;
using namespace pcitest;

namespace {

constexpr uint32_t BASE = 0xC100;
const uint8_t MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

struct Ne2000Pci : ::testing::Test, NicBench {
    Ne2000Core *s = nullptr;

    void SetUp() override
    {
        create("ne2k_pci");
        s = reinterpret_cast<Ne2000Core *>(reinterpret_cast<uint8_t *>(dev) + sizeof(PCIDevice));
        cfg_write(dev, PCI_BASE_ADDRESS_0, BASE, 4);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    }
    void TearDown() override { destroy(); }

    void out(uint32_t reg, uint32_t v) { ioport_write_byte(BASE + reg, v); }
    uint32_t in(uint32_t reg) { return ioport_read_byte(BASE + reg); }

    void remote(uint32_t addr, uint32_t count, uint8_t cmd)
    {
        out(0x08, addr & 0xff);
        out(0x09, addr >> 8);
        out(0x0a, count & 0xff);
        out(0x0b, count >> 8);
        out(0x00, cmd);
    }
    std::vector<uint8_t> read_bytes(uint32_t addr, uint32_t n)
    {
        out(0x0e, 0x00);   // byte-wide
        remote(addr, n, 0x0a);
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < n; i++)
            v.push_back(uint8_t(in(0x10)));
        return v;
    }
    void write_bytes(uint32_t addr, const std::string &data)
    {
        out(0x0e, 0x00);
        remote(addr, uint32_t(data.size()), 0x12);
        for (char c : data)
            out(0x10, uint8_t(c));
    }
    // A started card with the ring [start, stop) pages, current page and boundary.
    void ring(uint8_t start, uint8_t stop, uint8_t curpag, uint8_t boundary, uint8_t rxcr = 0x04)
    {
        out(0x00, 0x21);   // page 0, stopped
        out(0x01, start);
        out(0x02, stop);
        out(0x03, boundary);
        out(0x0c, rxcr);
        out(0x0f, 0x7f);
        out(0x00, 0x61);   // page 1
        out(0x07, curpag);
        out(0x00, 0x22);   // page 0, started
        out(0x07, 0xff);
    }
};

TEST_F(Ne2000Pci, IdsAndTheDoubledPromInByteWordAndDword)
{
    EXPECT_EQ(pci_get_word(dev->config + PCI_VENDOR_ID), 0x10EC);
    EXPECT_EQ(pci_get_word(dev->config + PCI_DEVICE_ID), 0x8029);
    EXPECT_EQ(pci_get_word(dev->config + PCI_CLASS_DEVICE), 0x0200);
    EXPECT_EQ(in(0x1f), 0u);   // the reset port
    EXPECT_EQ(in(0x07), 0x80u);
    EXPECT_EQ(in(0x0a), 0x50u);
    EXPECT_EQ(in(0x0b), 0x43u);
    std::vector<uint8_t> prom = read_bytes(0, 32);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(prom[size_t(2 * i)], MAC[i]);
        EXPECT_EQ(prom[size_t(2 * i + 1)], MAC[i]);
    }
    for (int i = 28; i < 32; i++)
        EXPECT_EQ(prom[size_t(i)], 0x57);
    EXPECT_EQ(in(0x07) & 0x40, 0x40u);   // the count ran out: remote DMA complete

    out(0x0e, 0x01);   // word-wide
    remote(1, 4, 0x0a);   // an odd address is taken even
    EXPECT_EQ(ioport_read_word(BASE + 0x10), uint32_t(MAC[0] | MAC[0] << 8));
    EXPECT_EQ(ioport_read_long(BASE + 0x10), uint32_t(MAC[1] | MAC[1] << 8 | MAC[2] << 16 | MAC[2] << 24));
    // Outside the PROM and the packet memory reads are all ones, also a dword at the end.
    remote(0x100, 2, 0x0a);
    EXPECT_EQ(ioport_read_word(BASE + 0x10), 0xffffu);
    remote(0xbffe, 4, 0x0a);
    EXPECT_EQ(ioport_read_long(BASE + 0x10), 0xffffffffu);
    // Writes with no count left are ignored.
    out(0x0e, 0x00);
    remote(0x4000, 0, 0x12);
    EXPECT_EQ(in(0x07) & 0x40, 0x40u);   // RDC at once with a zero count
    out(0x10, 0xaa);
    EXPECT_EQ(s->mem[0x4000], 0);
}

// Remote DMA through the data port's block reader and writer (what REP INS and OUTS take) against
// the same accesses one at a time: the data, the card memory, the remote address and count, the
// interrupt status, and the first call ending at the element that completes the transfer.
TEST_F(Ne2000Pci, DataPortBlocksDoWhatSingleAccessesDo)
{
    struct Case {
        const char *name;
        bool write;
        uint32_t size;
        uint8_t dcr, pstart, pstop;
        uint32_t rsar, rcnt, count;
    };
    const Case cases[] = {
        {"long reads past the count's end", false, 4, 0x01, 0x46, 0x50, 0x4000, 400, 200},
        {"word reads across stop to start", false, 2, 0x01, 0x46, 0x50, 0x4ff0, 64, 32},
        {"long reads from an odd address over stop", false, 4, 0x01, 0x46, 0x50, 0x4fe1, 100, 25},
        {"byte reads from the PROM into the gap", false, 1, 0x00, 0x46, 0x50, 0x10, 64, 64},
        {"long reads over the memory's end", false, 4, 0x01, 0x46, 0x50, 0xbff8, 16, 4},
        {"word reads while byte-wide", false, 2, 0x00, 0x46, 0x50, 0x4000, 16, 8},
        {"long reads with no count", false, 4, 0x01, 0x46, 0x50, 0x4000, 0, 3},
        {"long writes ending with the count", true, 4, 0x01, 0x46, 0x50, 0x4000, 256, 64},
        {"word writes across stop, then past the count", true, 2, 0x01, 0x46, 0x50, 0x4ff8, 32, 20},
        {"byte writes from the PROM into the gap", true, 1, 0x00, 0x46, 0x50, 0x1c, 16, 16},
        {"long writes with no transfer", true, 4, 0x01, 0x46, 0x50, 0x4000, 0, 8},
    };
    const uint32_t port = BASE + 0x10;
    struct Outcome {
        std::vector<uint8_t> data, mem;
        uint32_t rsar, rcnt, isr, first;
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> source(c.count * c.size);
        for (size_t i = 0; i < source.size(); i++)
            source[i] = uint8_t(i * 13 + 5);
        auto setup = [&] {
            for (uint32_t a = NE2000_PMEM_START; a < NE2000_MEM_SIZE; a++)
                s->mem[a] = uint8_t(a * 7 + (a >> 8));
            out(0x00, 0x21);
            out(0x0e, c.dcr);
            out(0x01, c.pstart);
            out(0x02, c.pstop);
            remote(c.rsar, c.rcnt, c.write ? 0x12 : 0x0a);
            out(0x07, 0xff);
        };
        auto finish = [&](Outcome &o) {
            o.mem.assign(s->mem, s->mem + NE2000_MEM_SIZE);
            o.rsar = s->rsar;
            o.rcnt = s->rcnt;
            o.isr = s->isr;
        };
        // One access of the element at p: written from it, or read into it.
        auto access = [&](uint8_t *p) {
            uint32_t v = 0;
            memcpy(&v, p, c.size);
            if (c.write)
                c.size == 1 ? ioport_write_byte(port, v) : c.size == 2 ? ioport_write_word(port, v) : ioport_write_long(port, v);
            else
                v = c.size == 1 ? ioport_read_byte(port) : c.size == 2 ? ioport_read_word(port) : ioport_read_long(port);
            memcpy(p, &v, c.size);
        };
        Outcome single{}, block{};
        setup();
        single.first = (c.size == 4 || c.size == (c.dcr & 1 ? 2u : 1u)) ? c.count : 0;
        single.data = source;
        for (uint32_t i = 0; i < c.count; i++) {
            access(single.data.data() + i * c.size);
            if ((s->isr & ENISR_RDC) && single.first > i + 1)
                single.first = i + 1;
        }
        finish(single);

        setup();
        void *opaque = nullptr;
        IoPortReadBlockFn reader = ioport_read_block_fn(port, c.size, &opaque);
        IoPortWriteBlockFn writer = ioport_write_block_fn(port, c.size, &opaque);
        ASSERT_TRUE(c.write ? writer != nullptr : reader != nullptr) << c.name;
        EXPECT_EQ(opaque, s) << c.name;
        block.data = source;
        for (uint32_t done = 0, calls = 0; done < c.count; calls++) {
            uint8_t *at = block.data.data() + done * c.size;
            uint32_t n = c.write ? writer(opaque, port, c.size, at, c.count - done) : reader(opaque, port, c.size, at, c.count - done);
            if (calls == 0)
                block.first = n;
            ASSERT_LE(n, c.count - done) << c.name;
            if (n == 0) {   // the single access takes the element
                access(at);
                n = 1;
            }
            done += n;
        }
        finish(block);
        EXPECT_EQ(block.first, single.first) << c.name << ": elements of the first call";
        EXPECT_EQ(block.data, single.data) << c.name;
        EXPECT_TRUE(block.mem == single.mem) << c.name << ": card memory";
        EXPECT_EQ(block.rsar, single.rsar) << c.name;
        EXPECT_EQ(block.rcnt, single.rcnt) << c.name;
        EXPECT_EQ(block.isr, single.isr) << c.name;
    }
}

TEST_F(Ne2000Pci, ReceivePadsTheFrameWritesItsHeaderAndFiltersByAddress)
{
    ring(0x46, 0x80, 0x46, 0x46);
    EXPECT_EQ(deliver(frame_to(MAC, 42)), 42);
    EXPECT_EQ(s->mem[0x4600], 0x01);    // RXOK
    EXPECT_EQ(s->mem[0x4601], 0x47);    // next page
    EXPECT_EQ(s->mem[0x4602] | s->mem[0x4603] << 8, 64);
    EXPECT_EQ(memcmp(s->mem + 0x4604, MAC, 6), 0);
    EXPECT_EQ(s->mem[0x4604 + 41], uint8_t(41 * 7));
    for (int i = 42; i < 60; i++)
        EXPECT_EQ(s->mem[0x4604 + i], 0) << i;
    out(0x00, 0x62);
    EXPECT_EQ(in(0x07), 0x47u);
    out(0x00, 0x22);
    EXPECT_EQ(in(0x07) & 0x01, 0x01u);
    EXPECT_EQ(line(), 1);
    out(0x07, 0x01);
    EXPECT_EQ(line(), 0);

    const uint8_t other[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    EXPECT_EQ(deliver(frame_to(other, 60)), 60);   // consumed, not stored
    EXPECT_EQ(s->curpag, 0x47);
    EXPECT_EQ(deliver(frame_to(group, 60)), 60);   // multicast not enabled
    EXPECT_EQ(s->curpag, 0x47);
    EXPECT_EQ(deliver(frame_to(bcast, 60)), 60);
    EXPECT_EQ(s->curpag, 0x48);
    EXPECT_EQ(s->mem[0x4700], 0x21);    // RXOK | PHY: a group address
    // Multicast takes the frame when its hash bit is set (01:00:5e:00:00:01 hashes to 0x39 here).
    out(0x0c, 0x0c);
    out(0x00, 0x62);
    for (int i = 0; i < 8; i++)
        out(0x08 + uint32_t(i), 0xff);
    out(0x00, 0x22);
    EXPECT_EQ(deliver(frame_to(group, 60)), 60);
    EXPECT_EQ(s->curpag, 0x49);
    // Promiscuous takes anything.
    out(0x0c, 0x10);
    EXPECT_EQ(deliver(frame_to(other, 100)), 100);
    EXPECT_EQ(s->curpag, 0x4a);
}

TEST_F(Ne2000Pci, AFrameRunningPastStopContinuesAtStart)
{
    ring(0x46, 0x50, 0x4f, 0x4e);
    std::string f = frame_to(MAC, 600);
    ASSERT_EQ(deliver(f), 600);
    EXPECT_EQ(s->mem[0x4f01], 0x48);    // next page modulo the ring: 0x4f + 3 - 10
    EXPECT_EQ(s->mem[0x4f02] | s->mem[0x4f03] << 8, 604);
    EXPECT_EQ(memcmp(s->mem + 0x4f04, f.data(), 252), 0);
    EXPECT_EQ(memcmp(s->mem + 0x4600, f.data() + 252, 348), 0);
    EXPECT_EQ(s->curpag, 0x48);
    EXPECT_EQ(s->mem[0x5000], 0);       // nothing past stop
}

TEST_F(Ne2000Pci, TransmitFromPageC0IsTaken32KLowerAndStopRefusesFrames)
{
    std::string f = frame_to(MAC, 60);
    write_bytes(0x4000, f);
    out(0x04, 0xc0);
    out(0x05, 60);
    out(0x06, 0);
    out(0x0f, 0x7f);
    out(0x00, 0x26);
    ASSERT_EQ(Peer::frames().size(), 1u);
    EXPECT_EQ(Peer::frames()[0], f);
    EXPECT_EQ(in(0x04), 0x01u);   // PTX
    EXPECT_EQ(in(0x00) & 0x04, 0u);
    EXPECT_EQ(in(0x07) & 0x02, 0x02u);
    // A transmit that would run past the card memory sends nothing and still completes.
    out(0x04, 0xbf);
    out(0x05, 0x00);
    out(0x06, 0x02);
    out(0x00, 0x26);
    EXPECT_EQ(Peer::frames().size(), 1u);

    out(0x00, 0x21);
    EXPECT_EQ(ne2000_can_receive(&s->nic->nc), 1);
    EXPECT_EQ(ne2000_receive(&s->nic->nc, reinterpret_cast<const uint8_t *>(f.data()), f.size()), -1);
}

// Ring bounds a guest can program that leave no room: nothing is stored, nothing is read past
// the card memory, and the frame waits.
TEST_F(Ne2000Pci, HostileRingsCountAsFull)
{
    struct Case {
        uint8_t start, stop, curpag, boundary;
    } cases[] = {
        {0x60, 0x60, 0x60, 0x60},   // empty ring
        {0x70, 0x60, 0x65, 0x60},   // start above stop
        {0x46, 0xff, 0x46, 0x46},   // stop past the card memory
        {0x46, 0x80, 0x90, 0x46},   // current page beyond stop
        {0x46, 0x80, 0x10, 0x46},   // current page below start
    };
    std::string f = frame_to(MAC, 1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.start) << " " << int(c.stop) << " " << int(c.curpag));
        ring(c.start, c.stop, c.curpag, c.boundary);
        std::vector<uint8_t> before(s->mem, s->mem + NE2000_MEM_SIZE);
        EXPECT_EQ(ne2000_can_receive(&s->nic->nc), 0);
        EXPECT_EQ(ne2000_receive(&s->nic->nc, reinterpret_cast<const uint8_t *>(f.data()), f.size()), -1);
        EXPECT_EQ(std::vector<uint8_t>(s->mem, s->mem + NE2000_MEM_SIZE), before);
    }
}

// A ring kept the way drivers keep it, the boundary one page behind the next frame to read. The
// current page never lands on the boundary (that reads as empty and the next frame would
// overwrite unread ones); a frame that does not fit waits, raises the receive interrupt (the ring
// holds frames to read) even when the guest acknowledged it already, raises it again each time
// the guest acknowledges while the frame still waits, and is stored as soon as the guest reads a
// frame and moves the boundary. No overwrite warning: nothing was lost.
TEST_F(Ne2000Pci, AFullRingKeepsUnreadFramesAndTheWaitingFrameComesWhenTheBoundaryMoves)
{
    ring(0x40, 0x4d, 0x40, 0x4c);   // 13 pages, empty
    std::string f1 = frame_to(MAC, 1514), f2 = f1, f3 = f1;   // 6 pages each
    f2[100] = 2;
    f3[100] = 3;
    ASSERT_EQ(deliver(f1), 1514);
    EXPECT_EQ(s->curpag, 0x46);
    out(0x07, 0xff);                // the guest acknowledged the receive interrupt
    EXPECT_EQ(ne2000_can_receive(&s->nic->nc), 1);
    EXPECT_EQ(deliver(f2), 0);      // 6 free pages: storing it would end on the boundary
    EXPECT_EQ(deliver(f3), 0);
    EXPECT_EQ(s->curpag, 0x46);
    EXPECT_EQ(memcmp(s->mem + 0x4004, f1.data(), 1514), 0);
    EXPECT_EQ(in(0x07), 0x01u);     // frames to read, no overwrite warning
    EXPECT_EQ(line(), 1);
    out(0x07, 0x01);
    EXPECT_EQ(in(0x07), 0x01u);     // acknowledged while the frame still waits: raised again
    EXPECT_EQ(line(), 1);

    out(0x03, 0x45);                // frame 1 read
    EXPECT_EQ(s->curpag, 0x4c);
    EXPECT_EQ(s->mem[0x4601], 0x4c);
    EXPECT_EQ(memcmp(s->mem + 0x4604, f2.data(), 1514), 0);
    EXPECT_EQ(in(0x07), 0x01u);     // frame 3 still waits
    out(0x03, 0x4b);                // frame 2 read
    EXPECT_EQ(s->curpag, 0x45);     // frame 3 wrapped past stop
    EXPECT_EQ(s->mem[0x4c01], 0x45);
    EXPECT_EQ(memcmp(s->mem + 0x4c04, f3.data(), 252), 0);
    EXPECT_EQ(memcmp(s->mem + 0x4000, f3.data() + 252, 1514 - 252), 0);
    out(0x07, 0x11);
    EXPECT_EQ(in(0x07), 0x00u);     // nothing waits any more
    EXPECT_EQ(line(), 0);
    // A frame larger than the whole ring could never fit: it is dropped, not held.
    EXPECT_EQ(deliver(frame_to(MAC, 13 * 256)), -1);
}

TEST_F(Ne2000Pci, SavedStateRoundTrip)
{
    ring(0x46, 0x80, 0x46, 0x46);
    ASSERT_EQ(deliver(frame_to(MAC, 80)), 80);
    SavevmSection *se = section_of("ne2000", dev);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->vmsd->version_id, 3);
    StateBytes m;
    m.save(se->vmsd, dev);
    Ne2000Core saved = *s;
    memset(s->mem, 0, sizeof(s->mem));
    s->curpag = 0;
    s->rxcr = 0;
    ASSERT_EQ(m.load(se->vmsd, dev, 3), 0);
    EXPECT_EQ(memcmp(s->mem, saved.mem, sizeof(s->mem)), 0);
    EXPECT_EQ(s->curpag, saved.curpag);
    EXPECT_EQ(s->rxcr, saved.rxcr);
    EXPECT_EQ(s->stop, saved.stop);
    EXPECT_NE(m.load(se->vmsd, dev, 2), 0);
}

TEST(Ne2000Isa, TheBoardMakesTheSlotsCardAtItsBaseAndIrq)
{
    // The card takes the ISA bus's interrupt for good (a bus never gives one back) and the bus
    // may be an earlier test's, with that test's lines: the board is made in a fresh image of
    // the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        register_device_kinds();
        net_delete_all_clients();
        net_reset_lists();
        static int level[ISA_NUM_IRQ];
        if (!isa_bus_get()) {
            isa_bus_create(nullptr);
            isa_bus_set_irqs(irq_allocate_lines([](void *, int n, int l) { level[n] = l; }, nullptr, ISA_NUM_IRQ));
        }
        LegacyNicSlot nd = {};
        memcpy(nd.macaddr, MAC, 6);
        nd.model = const_cast<char *>("ne2k_isa");
        nd.vlan = net_find_or_create_vlan(0, 1);
        ne2k_isa_create(0x300, 9, &nd);
        // The PROM through the ports at 0x300.
        ioport_write_byte(0x300 + 0x0e, 0x00);
        ioport_write_byte(0x300 + 0x08, 0);
        ioport_write_byte(0x300 + 0x09, 0);
        ioport_write_byte(0x300 + 0x0a, 12);
        ioport_write_byte(0x300 + 0x0b, 0);
        ioport_write_byte(0x300 + 0x00, 0x0a);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(ioport_read_byte(0x310), MAC[i]);
            EXPECT_EQ(ioport_read_byte(0x310), MAC[i]);
        }
        // The remote DMA completion reaches ISA IRQ 9 once unmasked.
        EXPECT_EQ(level[9], 0);
        ioport_write_byte(0x300 + 0x0f, 0x40);
        EXPECT_EQ(level[9], 1);
        ioport_write_byte(0x300 + 0x07, 0x40);
        EXPECT_EQ(level[9], 0);
        exit(testing::Test::HasFailure());
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

}  // namespace
