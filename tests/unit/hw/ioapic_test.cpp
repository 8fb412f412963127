// The I/O APIC through its index/window registers at 0xfec00000 and its 24 input lines, with
// the local APICs of three CPUs as the receivers: version, reset, redirection and masking, edge
// and level pins, pin 2 for input 0, logical and ExtINT delivery, saved state.
#include <gtest/gtest.h>

#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "hw/pc/i8259.h"
#include "hw/pc/ioapic.h"
#include "pc_test_util.h"

namespace {

X86CPUState **cpus;
IrqLine **pins;

IoApicState *ioapic() { return static_cast<IoApicState *>(pins[0]->opaque); }

uint32_t reg_read(uint8_t sel)
{
    phys_store_u32(IOAPIC_BASE, sel);
    return phys_load_u32(IOAPIC_BASE + 0x10);
}

void reg_write(uint8_t sel, uint32_t v)
{
    phys_store_u32(IOAPIC_BASE, sel);
    phys_store_u32(IOAPIC_BASE + 0x10, v);
}

void redirect(int pin, uint64_t entry)
{
    reg_write(uint8_t(0x11 + 2 * pin), uint32_t(entry >> 32));
    reg_write(uint8_t(0x10 + 2 * pin), uint32_t(entry));
}

bool irr_has(int c, int v)
{
    ApicState *s = apic_of(cpus[c]);
    return s->irr[v >> 5] & (1u << (v & 31));
}

// Takes vector v out of CPU c's IRR, as an acknowledge and EOI would.
void retire(int c, int v)
{
    ApicState *s = apic_of(cpus[c]);
    s->irr[v >> 5] &= ~(1u << (v & 31));
}

struct IoApicBench : ::testing::Test {
    static void SetUpTestSuite()
    {
        cpus = test_cpus_with_apics();
        pins = test_ioapic_pins();
    }
    void SetUp() override
    {
        for (int i = 0; i < TEST_CPU_COUNT; i++) {
            apic_reset(apic_of(cpus[i]));
            cpus[i]->interrupt_request = 0;
            apic_of(cpus[i])->spurious_vec = 0x1ff;
        }
        for (int n = 0; n < IOAPIC_NUM_PINS; n++)
            irq_lower(pins[n]);
        ioapic_reset(ioapic());
    }
};

TEST_F(IoApicBench, VersionIdAndResetEntries)
{
    EXPECT_EQ(reg_read(0x01), 0x170011u);
    EXPECT_EQ(reg_read(0x02), 0u);
    reg_write(0x00, 0x0a000000);
    EXPECT_EQ(reg_read(0x00), 0x0a000000u);
    EXPECT_EQ(phys_load_u32(IOAPIC_BASE), 0x00u);  // the select register reads back
    for (int pin = 0; pin < IOAPIC_NUM_PINS; pin++) {
        EXPECT_EQ(reg_read(uint8_t(0x10 + 2 * pin)), 0x00010000u);
        EXPECT_EQ(reg_read(uint8_t(0x11 + 2 * pin)), 0u);
    }
    EXPECT_EQ(reg_read(0x40), 0u);  // past the table
    EXPECT_EQ(phys_load_u32(IOAPIC_BASE + 0x20), 0u);
    // Byte accesses act as 32-bit ones.
    phys_store_u8(IOAPIC_BASE, 0x01);
    EXPECT_EQ(phys_load_u32(IOAPIC_BASE + 0x10), 0x170011u);
}

TEST_F(IoApicBench, EdgePinsDeliverOnceAndMaskedPinsWait)
{
    redirect(5, uint64_t(1) << 56 | 0x35);  // physical APIC 1, fixed, edge
    irq_raise(pins[5]);
    EXPECT_TRUE(irr_has(1, 0x35));
    EXPECT_FALSE(irr_has(0, 0x35));
    EXPECT_TRUE(cpus[1]->interrupt_request & INTREQ_HARD);
    retire(1, 0x35);
    irq_raise(pins[5]);  // another raise is another edge
    EXPECT_TRUE(irr_has(1, 0x35));
    retire(1, 0x35);
    irq_lower(pins[5]);
    EXPECT_FALSE(irr_has(1, 0x35));

    // A masked edge waits in IRR until the entry is unmasked.
    redirect(6, IOAPIC_LVT_MASKED | 0x36);
    irq_raise(pins[6]);
    EXPECT_FALSE(irr_has(0, 0x36));
    EXPECT_EQ(ioapic()->irr & (1u << 6), 1u << 6);
    irq_lower(pins[6]);
    redirect(6, 0x36);
    EXPECT_TRUE(irr_has(0, 0x36));
    EXPECT_EQ(ioapic()->irr & (1u << 6), 0u);

    // Input 0 is pin 2; inputs past 23 go nowhere.
    redirect(0, 0x30);
    redirect(2, 0x32);
    irq_raise(pins[0]);
    EXPECT_TRUE(irr_has(0, 0x32));
    EXPECT_FALSE(irr_has(0, 0x30));
    ioapic_set_input(ioapic(), 24, 1);
    EXPECT_EQ(ioapic()->irr, 0u);
}

TEST_F(IoApicBench, LevelPinsStayPendingWhileHigh)
{
    redirect(10, IOAPIC_LVT_MASKED | IOAPIC_LVT_LEVEL | uint64_t(2) << 56 | 0x4a);
    irq_raise(pins[10]);
    EXPECT_FALSE(irr_has(2, 0x4a));
    // Unmasking a level entry whose input is high delivers at once.
    redirect(10, IOAPIC_LVT_LEVEL | uint64_t(2) << 56 | 0x4a);
    EXPECT_TRUE(irr_has(2, 0x4a));
    EXPECT_TRUE(apic_of(cpus[2])->tmr[0x4a >> 5] & (1u << (0x4a & 31)));
    retire(2, 0x4a);
    // Still high: the next service (any entry write) delivers again.
    redirect(11, IOAPIC_LVT_MASKED);
    EXPECT_TRUE(irr_has(2, 0x4a));
    retire(2, 0x4a);
    irq_lower(pins[10]);
    redirect(11, IOAPIC_LVT_MASKED);
    EXPECT_FALSE(irr_has(2, 0x4a));
}

TEST_F(IoApicBench, HalvesLogicalDestinationsAndExtInt)
{
    redirect(3, uint64_t(0x02) << 56 | IOAPIC_LVT_MASKED);
    reg_write(0x10 + 6, 0x0853);  // low half: logical, vector 0x53; the destination stays
    EXPECT_EQ(reg_read(0x11 + 6), 0x02000000u);
    apic_of(cpus[1])->log_dest = 0x02;
    irq_raise(pins[3]);
    EXPECT_TRUE(irr_has(1, 0x53));
    EXPECT_FALSE(irr_has(0, 0x53));

    // ExtINT takes the vector from the i8259's acknowledge.
    PicPair pic{};
    pic.pics[0].pair = &pic;
    pic.pics[1].pair = &pic;
    pic.pics[0].irq_base = 0x20;
    pic.pics[0].irr = 0x02;
    PicPair *board_pic = isa_pic;
    isa_pic = &pic;
    redirect(4, APIC_DM_EXTINT << 8);
    irq_raise(pins[4]);
    isa_pic = board_pic;
    EXPECT_TRUE(irr_has(0, 0x21));
    EXPECT_EQ(pic.pics[0].isr, 0x02);
}

TEST_F(IoApicBench, SavedStateKeepsTheTableButNotThePendingPins)
{
    reg_write(0x00, 0x05000000);
    redirect(7, uint64_t(0xab) << 56 | IOAPIC_LVT_MASKED | 0x47);
    irq_raise(pins[7]);
    phys_store_u32(IOAPIC_BASE, 0x1e);
    SavevmSection *se = section_of("ioapic", ioapic());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->instance_id, 0);
    EXPECT_EQ(se->version_id, 1);
    StateBytes st;
    st.save(se->vmsd, ioapic());
    EXPECT_EQ(st.bytes.size(), 2u + 24 * 8);
    ioapic_reset(ioapic());
    ASSERT_EQ(st.load(se->vmsd, ioapic(), 1), 0);
    EXPECT_EQ(ioapic()->id, 0x05);
    EXPECT_EQ(ioapic()->ioregsel, 0x1e);
    EXPECT_EQ(ioapic()->ioredtbl[7], uint64_t(0xab) << 56 | IOAPIC_LVT_MASKED | 0x47);
    EXPECT_EQ(ioapic()->irr, 0u);
}

}  // namespace
