// The interrupt path end to end on a bench wired as the PC wires it: the PIT's IRQ 0 through the
// i8259 pair and the bootstrap CPU's LINT0, or through the I/O APIC's pin 2 to a fixed vector,
// with a stand-in for the CPU that takes each request, asks for the vector and ends it.
#include <gtest/gtest.h>

#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "hw/pc/apic.h"
#include "hw/pc/i8254.h"
#include "hw/pc/i8259.h"
#include "hw/pc/ioapic.h"
#include "pc_test_util.h"

namespace {

X86CPUState **cpus;
IrqLine **ioapic_pins;

// The i8259 output goes to every CPU whose APIC takes PIC interrupts.
void cpu_line(void *, int, int level)
{
    for (int i = 0; i < TEST_CPU_COUNT; i++)
        if (apic_accept_pic_interrupt(cpus[i]) > 0)
            apic_deliver_pic_interrupt(cpus[i], level);
}

IrqLine **pic_inputs;

// ISA IRQ n is GSI n: the i8259 input and the I/O APIC input.
void gsi_line(void *, int n, int level)
{
    if (n < 16)
        irq_set_level(pic_inputs[n], level);
    irq_set_level(ioapic_pins[n], level);
}

// What the CPU does when it takes a hard interrupt: the APIC's vector first, else the PIC's.
int take_interrupt(X86CPUState *cpu)
{
    cpu->interrupt_request &= ~INTREQ_HARD;
    int v = apic_next_vector(cpu);
    if (v >= 0) {
        pic_update_output(isa_pic);
        return v;
    }
    if (apic_accept_pic_interrupt(cpu) > 0)
        return pic_acknowledge(isa_pic);
    return -1;
}

struct InterruptBench : ::testing::Test {
    ManualVirtualClock clock;
    IrqLine **cpu_irq = nullptr;
    IrqLine **gsi = nullptr;
    PitState *pit = nullptr;

    static void SetUpTestSuite()
    {
        cpus = test_cpus_with_apics();
        ioapic_pins = test_ioapic_pins();
    }
    void SetUp() override
    {
        for (int i = 0; i < TEST_CPU_COUNT; i++) {
            apic_reset(apic_of(cpus[i]));
            cpus[i]->interrupt_request = 0;
        }
        ioapic_reset(ioapic_pins[0]->opaque);
        cpu_irq = irq_allocate_lines(cpu_line, nullptr, 1);
        pic_inputs = i8259_create(cpu_irq[0]);
        gsi = irq_allocate_lines(gsi_line, nullptr, 24);
        pit = pit_create(0x40, gsi[0]);
        // The firmware's set-up of the pair.
        for (auto [port, value] : {std::pair{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01},
                                   {0xa0, 0x11}, {0xa1, 0x70}, {0xa1, 0x02}, {0xa1, 0x01}})
            ioport_write_byte(uint32_t(port), uint32_t(value));
    }
    void TearDown() override
    {
        pit_release_for_test(pit, 0x40);
        pic_release_for_test(isa_pic, pic_inputs);
        irq_free_lines(gsi);
        irq_free_lines(cpu_irq);
    }
    // Runs for ns in 100 us steps, taking every interrupt CPU 0 is asked for; the handler ends
    // each with an EOI to the PIC and the APIC.
    std::vector<int> run_taking_interrupts(int64_t ns)
    {
        std::vector<int> vectors;
        int64_t end = ManualVirtualClock::now() + ns;
        while (ManualVirtualClock::now() < end) {
            ManualVirtualClock::advance(100000);
            while (cpus[0]->interrupt_request & INTREQ_HARD) {
                int v = take_interrupt(cpus[0]);
                if (v < 0)
                    break;
                vectors.push_back(v);
                ioport_write_byte(0x20, 0x20);
                cpu_current = cpus[0];
                phys_store_u32(APIC_WINDOW_BASE + 0xb0, 0);
                cpu_current = nullptr;
            }
        }
        return vectors;
    }
};

TEST_F(InterruptBench, PitTicksReachTheBootstrapCpuThroughThePicAndLint0)
{
    // 100 Hz rate generator.
    ioport_write_byte(0x43, 0x34);
    ioport_write_byte(0x40, 11932 & 0xff);
    ioport_write_byte(0x40, 11932 >> 8);
    std::vector<int> vectors = run_taking_interrupts(1001000000);  // 100 counts take 1.0000016 s
    EXPECT_EQ(vectors.size(), 100u);
    for (int v : vectors)
        EXPECT_EQ(v, 0x08);
    // CPU 1's LINT0 is masked: it never sees the PIC.
    EXPECT_EQ(cpus[1]->interrupt_request & INTREQ_HARD, 0u);
}

TEST_F(InterruptBench, PitTicksThroughTheIoApicPinTwoWithThePicMasked)
{
    ioport_write_byte(0x21, 0xff);
    cpu_current = cpus[0];
    phys_store_u32(APIC_WINDOW_BASE + 0xf0, 0x1ff);           // software enable
    phys_store_u32(APIC_WINDOW_BASE + 0x350, APIC_LVT_MASKED);  // LINT0 off
    cpu_current = nullptr;
    phys_store_u32(IOAPIC_BASE, 0x10 + 2 * 2);
    phys_store_u32(IOAPIC_BASE + 0x10, 0x31);  // pin 2: vector 0x31, fixed, edge, APIC 0
    // Default PIT state: mode 3, full count, about 18.2 Hz. The edge of the PIT's start, held
    // while the pin was masked, arrives when the pin is unmasked: 1 + 18 in the first second.
    std::vector<int> vectors = run_taking_interrupts(1000000000);
    EXPECT_EQ(vectors.size(), 19u);
    for (int v : vectors)
        EXPECT_EQ(v, 0x31);
}

}  // namespace
