// The physical memory map, RAM blocks and dirty bytes, I/O slots with split pages, the port
// tables, guest physical access and DMA mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/cpu-target.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/softmmu.h"

namespace {

// A device that records every access it sees and answers reads with a pattern of the address.
struct Recorder {
    struct Access {
        char dir;
        unsigned size;
        uint64_t addr;
        uint32_t value;
        bool operator==(const Access &) const = default;
    };
    std::vector<Access> log;
    uint32_t base = 0xa0000000;
};

template <unsigned Size>
uint32_t rec_read(void *opaque, uint64_t addr)
{
    auto *r = static_cast<Recorder *>(opaque);
    uint32_t v = uint32_t(r->base + addr) & (Size == 4 ? 0xffffffffu : (1u << (8 * Size)) - 1);
    r->log.push_back({'r', Size, addr, v});
    return v;
}

template <unsigned Size>
void rec_write(void *opaque, uint64_t addr, uint32_t value)
{
    static_cast<Recorder *>(opaque)->log.push_back({'w', Size, addr, value});
}

constexpr IoMemReadFn rec_reads[3] = {rec_read<1>, rec_read<2>, rec_read<4>};
constexpr IoMemWriteFn rec_writes[3] = {rec_write<1>, rec_write<2>, rec_write<4>};

std::vector<std::pair<uint64_t, uint32_t>> mapped_ram;

uint32_t map_ram(uint64_t start, uint32_t size)
{
    uint32_t off = ram_block_alloc(size);
    phys_mem_register_range(start, size, off | PHYS_RAM, 0);
    mapped_ram.emplace_back(start, size);
    return off;
}

// RAM is process-wide: each test gives back the blocks and guest ranges it took, so the tests
// after it (in this file or another) see the RAM they set up and nothing else.
struct RamTest : ::testing::Test {
    uint32_t ram_mark = ram_total_size();
    void TearDown() override
    {
        for (auto [start, size] : mapped_ram)
            phys_mem_register_range(start, size, PHYS_UNASSIGNED, 0);
        mapped_ram.clear();
        ram_blocks_release_from(ram_mark);
    }
};
using RamBlocks = RamTest;
using PhysMap = RamTest;
using PhysAccess = RamTest;
// The soft TLB's tests walk with paging off, as the CPU would: every page maps to itself. The
// CPU itself is a floor above the engine; the walk is the engine's hook.
uint32_t last_walk = ~0u;
int unpaged_walk(X86CPUState *cpu, uint32_t addr, int, int mode)
{
    last_walk = addr & PHYS_PAGE_MASK;
    tlb_install_entry(cpu, last_walk, last_walk, TLB_PROT_READ | TLB_PROT_WRITE, mode);
    return 0;
}
const CpuTargetHooks unpaged_cpu = {.page_walk = unpaged_walk};

struct SoftTlb : RamTest {
    const CpuTargetHooks *installed = cpu_target_hooks;
    void SetUp() override { cpu_target_hooks = &unpaged_cpu; }
    void TearDown() override
    {
        cpu_target_hooks = installed;
        RamTest::TearDown();
    }
};
using DmaMap = RamTest;

TEST_F(RamBlocks, OffsetsAreContiguousAndPagesStartFullyDirty)
{
    uint32_t a = ram_block_alloc(1);
    uint32_t b = ram_block_alloc(0x2000);
    EXPECT_EQ(b, a + 4096);
    EXPECT_EQ(ram_total_size(), b + 0x2000);
    for (uint32_t off : {a, b, b + 4096})
        EXPECT_EQ(ram_dirty_get(off), 0xff);
    uint8_t *h = ram_offset_to_host(b + 0x1234);
    EXPECT_EQ(ram_host_to_offset(h), b + 0x1234);
    EXPECT_EQ(uintptr_t(ram_offset_to_host(b)) % 4096, 0u);
}

TEST(RamBlocksDeathTest, UnknownOffsetAndPointerAbort)
{
    EXPECT_DEATH(ram_offset_to_host(ram_total_size() + 0x10000), "Bad ram offset");
    int local;
    EXPECT_DEATH(ram_host_to_offset(&local), "Bad ram pointer");
}

TEST_F(RamBlocks, LargeGuestRamIsOneMapping)
{
    // The biggest guest RAM must fit in this 32-bit process.
    uint32_t off = ram_block_alloc(2047u << 20);
    uint8_t *h = ram_offset_to_host(off);
    h[0] = 1;
    h[(2047u << 20) - 1] = 2;
    EXPECT_EQ(ram_offset_to_host(off + (2047u << 20) - 1), h + (2047u << 20) - 1);
}

TEST_F(PhysMap, RamRoundsUpToPagesAndHighBitsAreIgnored)
{
    EXPECT_EQ(phys_page_lookup(0x123456789000ull), PHYS_UNASSIGNED);
    uint32_t off = map_ram(0x10100000, 0x1800);
    EXPECT_EQ(phys_page_lookup(0x10100000), off);
    EXPECT_EQ(phys_page_lookup(0x10101000), off + 4096);
    EXPECT_EQ(phys_page_lookup(0x10102000), PHYS_UNASSIGNED);
    EXPECT_EQ(phys_page_lookup(0x10100000ull | (1ull << 50)), off);
    uint8_t buf[3] = {1, 2, 3};
    phys_mem_rw(0x10100ffe, buf, 3, 1);
    EXPECT_EQ(ram_offset_to_host(off)[0xfff], 2);
    EXPECT_EQ(ram_offset_to_host(off + 4096)[0], 3);
}

// The window generated code reads RAM through without paging: RAM from 1 MB up, one block's,
// page after page; every registration that touches it moves its end.
TEST_F(PhysMap, DirectWindowFollowsTheRamFromOneMegabyte)
{
    static X86CPUState cpu;
    memset(&cpu, 0, sizeof(cpu));
    cpu.a20_mask = ~0;
    X86CPUState *others = first_cpu;
    first_cpu = nullptr;
    cpu_register_new(&cpu);

    const uint32_t start = PHYS_DIRECT_WINDOW_START;
    const uint32_t off = map_ram(start, 0x400000);
    EXPECT_EQ(phys_direct_window_size, 0x400000u);
    EXPECT_EQ(phys_direct_window_addend + start, uint32_t(uintptr_t(ram_offset_to_host(off))));
    // The CPU's limit leaves room for an 8-byte load before the window's end, and is 0 while
    // A20 is masked.
    EXPECT_EQ(cpu.direct_ram_limit, 0x400000u - 7);
    EXPECT_EQ(cpu.direct_ram_addend, phys_direct_window_addend);
    // (The CPU's A20 gate sets the mask and flushes its TLB, as here.)
    cpu.a20_mask = ~(1 << 20);
    tlb_flush_all(&cpu);
    EXPECT_EQ(cpu.direct_ram_limit, 0u);
    cpu.a20_mask = ~0;
    tlb_flush_all(&cpu);
    EXPECT_EQ(cpu.direct_ram_limit, 0x400000u - 7);

    Recorder d;
    const int slot = io_mem_register(rec_reads, rec_writes, &d);
    phys_mem_register_range(start + 0x200000, 0x100, uint32_t(slot), 0); // part of one page
    EXPECT_EQ(phys_direct_window_size, 0x200000u) << "a device page ends it";
    phys_mem_register_range(start + 0x200000, 0x1000, (off + 0x200000) | PHYS_RAM, 0);
    EXPECT_EQ(phys_direct_window_size, 0x400000u) << "the RAM page given back";
    phys_mem_register_range(start + 0x100000, 0x1000, (off + 0x300000) | PHYS_RAM, 0);
    EXPECT_EQ(phys_direct_window_size, 0x100000u) << "RAM of another offset ends it";
    phys_mem_register_range(start + 0x100000, 0x1000, (off + 0x100000) | PHYS_RAM, 0);

    // The next block may well follow at the next offset, but not in host memory.
    const uint32_t next = map_ram(start + 0x400000, 0x1000);
    EXPECT_EQ(phys_page_lookup(start + 0x400000), next);
    EXPECT_EQ(phys_direct_window_size, 0x400000u) << "another block's RAM does not join it";

    phys_mem_register_range(start, 0x1000, off | PHYS_ROM, 0);
    EXPECT_EQ(phys_direct_window_size, 0u) << "no RAM at 1 MB, no window";
    phys_mem_register_range(start, 0x1000, off | PHYS_RAM, 0);
    EXPECT_EQ(phys_direct_window_size, 0x400000u);
    phys_mem_register_range(start, 0x500000, PHYS_UNASSIGNED, 0);
    EXPECT_EQ(phys_direct_window_size, 0u);
    EXPECT_EQ(cpu.direct_ram_limit, 0u);
    first_cpu = others;
}

TEST_F(PhysMap, SplitPageReachesEachSlotWithItsOffsets)
{
    Recorder d1, d2;
    int s1 = io_mem_register(rec_reads, rec_writes, &d1);
    int s2 = io_mem_register(rec_reads, rec_writes, &d2);
    ASSERT_GE(s1, 6 << 3);
    EXPECT_EQ(s1 & 7, 0);
    phys_mem_register_range(0x10200800, 0x100, uint32_t(s1), 0);
    uint32_t word = phys_page_lookup(0x10200000);
    EXPECT_TRUE(word & PHYS_SUBPAGE);
    phys_mem_register_range(0x10200c00, 0x10, uint32_t(s2), 0x5000);
    EXPECT_EQ(phys_page_lookup(0x10200000), word) << "the second slot reuses the page's map";

    EXPECT_EQ(phys_load_u32(0x10200804), 0xa0000804u);  // offset in page + region offset 0
    EXPECT_EQ(phys_load_u8(0x10200c01), (0xa0000000u + 0x5c01) & 0xff);
    EXPECT_EQ(phys_load_u32(0x10200400), 0u) << "the rest of the page stays unassigned";
    EXPECT_EQ(d1.log.size(), 1u);
    EXPECT_EQ(d2.log.size(), 1u);
}

TEST_F(PhysMap, RemapWithoutSplitKeepsRegionOffset)
{
    Recorder d1, d2;
    int s1 = io_mem_register(rec_reads, rec_writes, &d1);
    int s2 = io_mem_register(rec_reads, rec_writes, &d2);
    phys_mem_register_range(0x10300000, 0x2000, uint32_t(s1), 0);
    phys_mem_register_range(0x10301000, 0x1000, uint32_t(s2), 0);
    phys_store_u32(0x10301008, 7);
    ASSERT_EQ(d2.log.size(), 1u);
    EXPECT_EQ(d2.log[0], (Recorder::Access{'w', 4, 0x1008, 7}));
}

TEST_F(PhysMap, UnalignedRangeCoversItsLastPartialPage)
{
    Recorder d;
    int s = io_mem_register(rec_reads, rec_writes, &d);
    phys_mem_register_range(0x10380800, 0x1000, uint32_t(s), 0);
    EXPECT_NE(phys_page_lookup(0x10381000), PHYS_UNASSIGNED);
    phys_load_u8(0x103817ff);
    phys_load_u8(0x10381800);
    ASSERT_EQ(d.log.size(), 1u);
    EXPECT_EQ(d.log[0].addr, 0x17ffu);
}

TEST_F(PhysMap, MissingWidthsGoThroughSplitPageAndReadAsUnassigned)
{
    Recorder d;
    const IoMemReadFn reads[3] = {rec_read<1>, nullptr, nullptr};
    const IoMemWriteFn writes[3] = {rec_write<1>, nullptr, nullptr};
    int s = io_mem_register(reads, writes, &d);
    EXPECT_TRUE(s & PHYS_SUBWIDTH);
    phys_mem_register_range(0x10400000, 0x1000, uint32_t(s), 0);
    EXPECT_TRUE(phys_page_lookup(0x10400000) & PHYS_SUBPAGE);
    EXPECT_EQ(phys_load_u8(0x10400003), 0x03u);
    EXPECT_EQ(phys_load_u32(0x10400004), 0u);  // no long handler: unassigned, never a null call
    phys_store_u32(0x10400004, 1);
    EXPECT_EQ(d.log.size(), 1u);
}

TEST_F(PhysMap, UnregisteredSlotReadsZeroAndIgnoresWrites)
{
    Recorder d;
    int s = io_mem_register(rec_reads, rec_writes, &d);
    phys_mem_register_range(0x10480000, 0x1000, uint32_t(s), 0);
    io_mem_unregister(s);
    EXPECT_EQ(phys_load_u32(0x10480000), 0u);
    phys_store_u32(0x10480000, 5);
    EXPECT_TRUE(d.log.empty());
    // The freed slot is handed out again, lowest first.
    EXPECT_EQ(io_mem_register(rec_reads, rec_writes, &d), s);
}

unsigned slots_in_use()
{
    unsigned n = 0;
    for (const IoMemSlot &slot : io_mem_slots)
        n += slot.in_use;
    return n;
}

// A small region moved from page to page, the old place unmapped each time as a PCI BAR is:
// each split page goes with its region, so the slots and the map stay as they were.
TEST_F(PhysMap, SplitPagesGiveTheirSlotsBackWhenTheirRegionsGo)
{
    Recorder d;
    int s = io_mem_register(rec_reads, rec_writes, &d);
    const unsigned before = slots_in_use();
    uint64_t at = 0;
    for (unsigned i = 0; i < 2 * IO_MEM_SLOT_COUNT; i++) {
        uint64_t next = 0x20000100 + uint64_t(i % 700) * 0x1000;
        ASSERT_EQ(phys_mem_register_range(next, 0x100, uint32_t(s), 0), 0) << "move " << i;
        if (at) {
            ASSERT_EQ(phys_mem_register_range(at, 0x100, PHYS_UNASSIGNED, 0), 0);
        }
        at = next;
    }
    EXPECT_EQ(slots_in_use(), before + 1) << "only the page it is on now is split";
    EXPECT_EQ(phys_load_u32(at + 4), 0xa0000104u);
    phys_mem_register_range(at, 0x100, PHYS_UNASSIGNED, 0);
    EXPECT_EQ(slots_in_use(), before);
    EXPECT_EQ(phys_page_lookup(at), PHYS_UNASSIGNED);

    // A whole page mapped over a split one takes its slot too; part of an empty page made
    // unassigned splits nothing.
    phys_mem_register_range(0x20400800, 0x10, uint32_t(s), 0);
    uint32_t ram = ram_block_alloc(0x1000);
    phys_mem_register_range(0x20400000, 0x1000, ram | PHYS_RAM, 0);
    phys_mem_register_range(0x20500800, 0x10, PHYS_UNASSIGNED, 0);
    EXPECT_EQ(slots_in_use(), before);
    EXPECT_EQ(phys_page_lookup(0x20500000), PHYS_UNASSIGNED);
    io_mem_unregister(s);
}

// With every slot taken, a mapping that needs a split page fails and changes nothing; so does
// the -1 of a failed registration.
TEST_F(PhysMap, MappingsThatFindNoSlotFailAndLeaveTheMapAsItWas)
{
    Recorder d;
    int s = io_mem_register(rec_reads, rec_writes, &d);
    ASSERT_EQ(phys_mem_register_range(0x20600000, 0x1000, uint32_t(s), 0), 0);
    std::vector<int> taken;
    for (int t; (t = io_mem_register(rec_reads, rec_writes, &d)) >= 0;)
        taken.push_back(t);
    EXPECT_EQ(phys_mem_register_range(0x20601000, 0x1800, uint32_t(s), 0), -1)
        << "the second page is split and the first is not: neither may change";
    EXPECT_EQ(phys_page_lookup(0x20601000), PHYS_UNASSIGNED);
    EXPECT_EQ(phys_page_lookup(0x20602000), PHYS_UNASSIGNED);
    EXPECT_EQ(phys_mem_register_range(0x20600800, 0x10, PHYS_UNASSIGNED, 0), -1);
    EXPECT_EQ(phys_page_lookup(0x20600000), uint32_t(s));
    EXPECT_EQ(phys_mem_register_range(0x20700000, 0x1000, 0xffffffffu, 0), -1);
    EXPECT_EQ(phys_page_lookup(0x20700000), PHYS_UNASSIGNED);
    EXPECT_EQ(phys_mem_register_range(0x20700000, 0x1000, uint32_t(s), 0), 0) << "a whole page needs no slot";

    io_mem_unregister(taken.back());
    taken.pop_back();
    EXPECT_EQ(phys_mem_register_range(0x20600800, 0x10, PHYS_UNASSIGNED, 0), 0);
    EXPECT_EQ(phys_load_u32(0x20600800), 0u);
    EXPECT_EQ(phys_load_u32(0x20600000), 0xa0000000u);
    for (int t : taken)
        io_mem_unregister(t);
    phys_mem_register_range(0x20600000, 0x1000, PHYS_UNASSIGNED, 0);
    phys_mem_register_range(0x20700000, 0x1000, PHYS_UNASSIGNED, 0);
    io_mem_unregister(s);
}

// Every access size through phys_mem_rw reaches the device with the widest aligned access.
TEST_F(PhysAccess, DeviceAccessesUseTheWidestAlignedSize)
{
    Recorder d;
    int s = io_mem_register(rec_reads, rec_writes, &d);
    phys_mem_register_range(0x10600000, 0x1000, uint32_t(s), 0x10000);
    struct Case {
        uint64_t addr;
        int len;
        std::vector<Recorder::Access> expect;
    };
    const Case cases[] = {
        {0x10600002, 6, {{'w', 2, 0x10002, 0x0201}, {'w', 4, 0x10004, 0x06050403}}},
        {0x10600001, 3, {{'w', 1, 0x10001, 0x01}, {'w', 2, 0x10002, 0x0302}}},
        {0x10600008, 8, {{'w', 4, 0x10008, 0x04030201}, {'w', 4, 0x1000c, 0x08070605}}},
    };
    for (const Case &c : cases) {
        d.log.clear();
        uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        phys_mem_rw(c.addr, buf, c.len, 1);
        EXPECT_EQ(d.log, c.expect) << std::hex << c.addr;
    }
    d.log.clear();
    EXPECT_EQ(phys_load_u16(0x10600006), 0x0006u + 0x0000);
    EXPECT_EQ(phys_load_u64(0x10600010), (uint64_t(0xa0010014) << 32) | 0xa0010010);
    phys_store_u64(0x10600020, 0x1122334455667788ull);
    EXPECT_EQ(d.log.back(), (Recorder::Access{'w', 4, 0x10024, 0x11223344}));
}

TEST_F(PhysAccess, RomIgnoresNormalWritesButTakesRomWrites)
{
    uint32_t off = ram_block_alloc(0x1000);
    memset(ram_offset_to_host(off), 0x5a, 0x1000);
    phys_mem_register_range(0x10700000, 0x1000, off | PHYS_ROM, 0);
    uint8_t v = 1;
    phys_mem_rw(0x10700010, &v, 1, 1);
    phys_store_u32(0x10700020, 0xdeadbeef);
    phys_store_u16(0x10700030, 0xbeef);
    EXPECT_EQ(phys_load_u8(0x10700010), 0x5au);
    EXPECT_EQ(phys_load_u32(0x10700020), 0x5a5a5a5au);
    EXPECT_EQ(phys_load_u16(0x10700030), 0x5a5au);
    const uint8_t img[4] = {1, 2, 3, 4};
    phys_mem_write_rom(0x10700ffe, img, 4);  // the second half runs into unassigned space
    EXPECT_EQ(phys_load_u16(0x10700ffe), 0x0201u);
    EXPECT_EQ(phys_load_u8(0x10701000), 0u);
}

TEST_F(PhysAccess, WritesSetDirtyBytesAndResetClearsThem)
{
    uint32_t off = map_ram(0x10800000, 0x2000);
    ram_dirty_reset_range(off, off + 0x2000, DIRTY_DISPLAY | DIRTY_MIGRATION);
    EXPECT_EQ(ram_dirty_get(off), 0xf6);
    EXPECT_EQ(ram_dirty_get(off + 0x1000), 0xf6);
    phys_store_u16(0x10800ffe, 0x1234);
    EXPECT_EQ(ram_dirty_get(off), 0xff);
    EXPECT_EQ(ram_dirty_get(off + 0x1000), 0xf6);
    phys_store_u16(0x10801010, 0x5678);   // inside one page
    EXPECT_EQ(ram_dirty_get(off + 0x1000), 0xff);
    EXPECT_EQ(phys_load_u16(0x10801010), 0x5678u);
    ram_dirty_reset_range(off + 0x1000, off + 0x2000, DIRTY_DISPLAY | DIRTY_MIGRATION);

    // Page-table bit updates leave dirty bytes alone unless migration tracks them.
    ram_dirty_reset_range(off + 0x1000, off + 0x1001, DIRTY_MIGRATION);
    phys_store_u32_notdirty(0x10801000, 0x21);
    EXPECT_EQ(ram_dirty_get(off + 0x1000), 0xf6);
    EXPECT_EQ(phys_load_u32(0x10801000), 0x21u);
    phys_dirty_tracking_set(1);
    phys_store_u32_notdirty(0x10801004, 0x63);
    phys_dirty_tracking_set(0);
    EXPECT_EQ(ram_dirty_get(off + 0x1000), 0xff);
}

TEST_F(PhysAccess, DirtyResetMarksEveryCpuTlbWriteEntry)
{
    static X86CPUState cpu;  // large: keep it off the stack
    memset(&cpu, 0, sizeof(cpu));
    X86CPUState *others = first_cpu;
    first_cpu = nullptr;
    cpu_register_new(&cpu);
    uint32_t off = map_ram(0x10900000, 0x1000);
    tlb_flush_all(&cpu);
    tlb_install_entry(&cpu, 0x40000000, 0x10900000, TLB_PROT_READ | TLB_PROT_WRITE, 0);
    const SoftTlbEntry &e = cpu.tlb[0][0];
    EXPECT_EQ(e.write_tag, 0x40000000u);
    EXPECT_EQ(e.read_tag, 0x40000000u);
    EXPECT_EQ(e.code_tag, 0xffffffffu);
    EXPECT_EQ(uint32_t(e.addend) + 0x40000000u, uint32_t(uintptr_t(ram_offset_to_host(off))));
    ram_dirty_reset_range(off, off + 4096, DIRTY_CODE);
    EXPECT_NE(ram_dirty_get(off), 0xff);
    EXPECT_EQ(e.write_tag, 0x40000000u | TLB_NOTDIRTY);
    first_cpu = others;
}

// Two pages whose numbers agree in the bits that index the table take the same slot: the one pushed
// out is found again among the victim entries (with paging off a walk would map the address to
// itself, where nothing is), and a flush of the page or a dirty reset reaches it there too.
TEST_F(SoftTlb, PagesSharingASlotComeBackFromTheVictims)
{
    static X86CPUState cpu;
    memset(&cpu, 0, sizeof(cpu));
    X86CPUState *others = first_cpu, *current = cpu_current;
    first_cpu = nullptr;
    cpu_register_new(&cpu);
    cpu_current = &cpu;
    const uint32_t off = map_ram(0x10a00000, 0x2000);
    uint32_t one = 0x11111111, two = 0x22222222;
    memcpy(ram_offset_to_host(off), &one, 4);
    memcpy(ram_offset_to_host(off + 0x1000), &two, 4);
    tlb_flush_all(&cpu);
    const uint32_t va = 0x40000000, vb = 0x40000000 + SOFT_TLB_SIZE * 0x1000; // both slot 0
    tlb_install_entry(&cpu, va, 0x10a00000, TLB_PROT_READ | TLB_PROT_WRITE, 0);
    tlb_install_entry(&cpu, vb, 0x10a01000, TLB_PROT_READ | TLB_PROT_WRITE, 0);
    EXPECT_EQ(cpu.tlb[0][0].read_tag, vb);
    EXPECT_EQ(mmu_load_u32(va, 0), one);
    EXPECT_EQ(cpu.tlb[0][0].read_tag, va) << "the victim came back into its slot";
    EXPECT_EQ(mmu_load_u32(vb, 0), two);
    mmu_store_u32(va, 0x33333333, 0);
    memcpy(&one, ram_offset_to_host(off), 4);
    EXPECT_EQ(one, 0x33333333u);

    // A refill of a page leaves no older copy of it among the victims.
    tlb_install_entry(&cpu, va, 0x10a00000, TLB_PROT_READ | TLB_PROT_WRITE, 0);
    tlb_install_entry(&cpu, vb, 0x10a01000, TLB_PROT_READ, 0);
    int copies = 0;
    for (const SoftTlbEntry &v : cpu.tlb_victim[0])
        copies += v.read_tag == vb;
    EXPECT_EQ(copies, 0);

    // The dirty reset marks a victim's write tag; a page flush drops the victim.
    ram_dirty_reset_range(off, off + 0x1000, DIRTY_CODE);
    bool marked = false;
    for (const SoftTlbEntry &v : cpu.tlb_victim[0])
        marked |= v.write_tag == (va | TLB_NOTDIRTY);
    EXPECT_TRUE(marked);
    tlb_flush_one_page(&cpu, va);
    mmu_load_u32(vb, 0);
    last_walk = ~0u;
    EXPECT_NE(mmu_load_u32(va, 0), 0x33333333u) << "a flushed page is walked again";
    EXPECT_EQ(last_walk, va);
    cpu_current = current;
    first_cpu = others;
}

// A full flush rewrites only what was filled since the one before: whatever slots and modes a
// round used, and whatever a zero fill left (tags of 0 would match page 0), none survives it.
TEST_F(SoftTlb, FullFlushEmptiesEverythingFilledSinceTheLastOne)
{
    static X86CPUState cpu;
    memset(&cpu, 0, sizeof(cpu));
    std::fill(std::begin(cpu.jump_cache), std::end(cpu.jump_cache), reinterpret_cast<TranslatedBlock *>(1));
    X86CPUState *others = first_cpu;
    first_cpu = nullptr;
    cpu_register_new(&cpu);
    map_ram(0x10a00000, 0x1000);
    auto expect_all_empty = [&](int round) {
        int tags = 0, blocks = 0;
        for (const auto &mode : cpu.tlb)
            for (const SoftTlbEntry &e : mode)
                tags += e.read_tag != 0xffffffffu || e.write_tag != 0xffffffffu || e.code_tag != 0xffffffffu;
        for (const auto &mode : cpu.tlb_victim)
            for (const SoftTlbEntry &e : mode)
                tags += e.read_tag != 0xffffffffu || e.write_tag != 0xffffffffu || e.code_tag != 0xffffffffu;
        for (const auto &mode : cpu.page_memo)
            for (const SoftTlbEntry &e : mode)
                tags += e.read_tag != 0xffffffffu || e.write_tag != 0xffffffffu;
        for (TranslatedBlock *tb : cpu.jump_cache)
            blocks += tb != nullptr;
        EXPECT_EQ(tags, 0) << "round " << round;
        EXPECT_EQ(blocks, 0) << "round " << round;
    };
    tlb_flush_all(&cpu);
    expect_all_empty(0);
    const uint32_t rounds[][6] = {{0, 31, 32, 100, 255, 0x300},
                                  {1, 2, 63, 64, 200, 0x5000},
                                  {255, 254, 128, 127, 0, 0x12345}};
    for (int r = 0; r < 3; r++) {
        for (uint32_t slot : rounds[r]) {
            for (int mode = 0; mode < SOFT_TLB_MODES; mode++) {
                // Slots taken twice over push their first page to the victims.
                for (uint32_t high : {0x40000000u, 0x40100000u + (rounds[r][5] << 12)}) {
                    uint32_t va = high | (slot & 0xff) << 12;
                    tlb_install_entry(&cpu, va, 0x10a00000, TLB_PROT_READ | TLB_PROT_EXEC, mode);
                }
            }
        }
        tlb_flush_all(&cpu);
        expect_all_empty(r + 1);
    }
    first_cpu = others;
}

TEST_F(DmaMap, RamMapsDirectlyAndStopsAtDevicePages)
{
    uint32_t off = map_ram(0x10a00000, 0x2000);
    Recorder d;
    phys_mem_register_range(0x10a02000, 0x1000, uint32_t(io_mem_register(rec_reads, rec_writes, &d)), 0);
    uint64_t len = 0x3000;
    void *p = phys_mem_map(0x10a00000, &len, 1);
    EXPECT_EQ(p, ram_offset_to_host(off));
    EXPECT_EQ(len, 0x2000u);
    ram_dirty_reset_range(off, off + 0x2000, DIRTY_DISPLAY);
    phys_mem_unmap(p, len, 1, 0x1001);
    EXPECT_EQ(ram_dirty_get(off), 0xff);
    EXPECT_EQ(ram_dirty_get(off + 0x1000), 0xff);
}

int client_calls;
void count_client(void *opaque) { client_calls += *static_cast<int *>(opaque); }

TEST_F(DmaMap, BounceBufferIsSharedAndClientsAreCalledOnRelease)
{
    Recorder d;
    phys_mem_register_range(0x10b00000, 0x2000, uint32_t(io_mem_register(rec_reads, rec_writes, &d)), 0);
    uint64_t len = 8;
    uint8_t *p = static_cast<uint8_t *>(phys_mem_map(0x10b00010, &len, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(p[0], 0x10);  // filled through the device's long reads
    uint64_t len2 = 4;
    EXPECT_EQ(phys_mem_map(0x10b01000, &len2, 1), nullptr);
    EXPECT_EQ(len2, 0u);
    int one = 1, ten = 10;
    phys_map_client_register(&one, count_client);
    phys_map_client_unregister(phys_map_client_register(&ten, count_client));
    phys_map_client_register(&ten, count_client);
    client_calls = 0;
    phys_mem_unmap(p, 8, 0, 8);
    EXPECT_EQ(client_calls, 11);
    len2 = 4;
    phys_mem_unmap(phys_mem_map(0x10b01000, &len2, 1), 4, 1, 4);
    EXPECT_EQ(client_calls, 11) << "clients are called once";

    // A write mapping of ROM copies back through ROM's slot, which drops it.
    uint32_t rom = ram_block_alloc(0x1000);
    ram_offset_to_host(rom)[0] = 0x77;
    phys_mem_register_range(0x10b10000, 0x1000, rom | PHYS_ROM, 0);
    len = 4;
    uint8_t *q = static_cast<uint8_t *>(phys_mem_map(0x10b10000, &len, 1));
    ASSERT_NE(q, nullptr);
    q[0] = 0x11;
    phys_mem_unmap(q, 4, 1, 4);
    EXPECT_EQ(phys_load_u8(0x10b10000), 0x77u);
}

// Ports: a small device that only handles bytes on 0x60-0x64.
struct PortDev {
    std::string trace;
};
uint32_t port_read(void *opaque, uint32_t port)
{
    static_cast<PortDev *>(opaque)->trace += "r" + std::to_string(port) + " ";
    return port & 0xff;
}
void port_write(void *opaque, uint32_t port, uint32_t value)
{
    static_cast<PortDev *>(opaque)->trace += "w" + std::to_string(port) + "=" + std::to_string(value) + " ";
}

TEST(IoPorts, DefaultsAndByteFallbacks)
{
    PortDev dev;
    register_ioport_read(0x60, 5, 1, port_read, &dev);
    register_ioport_write(0x60, 5, 1, port_write, &dev);
    EXPECT_EQ(ioport_read_byte(0x70), 0xffu);
    EXPECT_EQ(ioport_read_word(0x60), 0x6160u);
    EXPECT_EQ(ioport_read_long(0x60), 0xffffffffu);
    EXPECT_EQ(ioport_read_word(0x64), 0xff64u);
    dev.trace.clear();
    ioport_write_word(0x63, 0xabcd);
    ioport_write_long(0x60, 1);
    EXPECT_EQ(dev.trace, "w99=205 w100=171 ");
    register_ioport_write(0, 1, 1, port_write, &dev);
    dev.trace.clear();
    ioport_write_word(0xffff, 0x1234);
    EXPECT_EQ(dev.trace, "w0=18 ") << "the high byte of a word at 0xffff goes to port 0";
    ioport_reset_range(0x60, 5);
    EXPECT_EQ(ioport_read_byte(0x60), 0xffu);
}

TEST(IoPorts, SizedRegistrationAndRefusedPorts)
{
    PortDev dev;
    register_ioport_read(0x1f0, 8, 2, port_read, &dev);
    for (uint32_t p = 0x1f0; p < 0x1f8; p++)
        EXPECT_EQ(ioport_read_word(p), p % 2 ? 0xffffu : (p & 0xff)) << p;
    EXPECT_EQ(register_ioport_read(0x1f0, 8, 2, port_read, &dev), 0) << "the same opaque again is fine";
    EXPECT_EQ(register_ioport_read(0xfffe, 4, 1, port_read, &dev), -1);
    EXPECT_EQ(ioport_read_byte(0xffff), 0xffu);
    EXPECT_EQ(ioport_read_byte(0), 0xffu) << "nothing wrapped to port 0";
}

TEST(IoPortsDeathTest, BadSizeIsFatal)
{
    PortDev a;
    EXPECT_DEATH(register_ioport_read(0x300, 1, 3, port_read, &a), "register_ioport_read: invalid size");
}

// A guest can program an I/O BAR over ports another device owns: the owner keeps them, the
// other ports of the range are still registered, and the machine goes on.
TEST(IoPorts, PortsOfAnotherDeviceKeepTheirOwner)
{
    PortDev a, b;
    register_ioport_write(0x311, 1, 1, port_write, &a);
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_ioport_write(0x310, 4, 1, port_write, &b), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("port 0x311 already belongs to another device"),
              std::string::npos);
    ioport_write_byte(0x311, 1);
    ioport_write_byte(0x312, 2);
    EXPECT_EQ(a.trace, "w785=1 ");
    EXPECT_EQ(b.trace, "w786=2 ");
}

} // namespace
