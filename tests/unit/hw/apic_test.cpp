// The local APICs of three CPUs through the register window at 0xfee00000 (accessed as the
// CPU that runs), the CPUs' interrupt requests and the virtual clock: reset values, the timer
// in both modes with every divider, IPIs by destination, shorthand and delivery mode, INIT and
// start-up, priorities and acknowledge, MSI messages, the base MSR, the PIC input, saved state.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "hw/pc/apic.h"
#include "hw/pci/msix.h"
#include "pc_test_util.h"

namespace {

constexpr int NCPU = TEST_CPU_COUNT;
X86CPUState **cpus;

// Register index n as the running CPU c sees it.
uint32_t rd(int c, unsigned n)
{
    cpu_current = cpus[c];
    uint32_t v = phys_load_u32(APIC_WINDOW_BASE + n * 16);
    cpu_current = nullptr;
    return v;
}

void wr(int c, unsigned n, uint32_t v)
{
    cpu_current = cpus[c];
    phys_store_u32(APIC_WINDOW_BASE + n * 16, v);
    cpu_current = nullptr;
}

ApicState *apic(int c) { return apic_of(cpus[c]); }
bool irr_has(int c, int v) { return apic(c)->irr[v >> 5] & (1u << (v & 31)); }
bool isr_has(int c, int v) { return apic(c)->isr[v >> 5] & (1u << (v & 31)); }

struct ApicBench : ::testing::Test {
    ManualVirtualClock clock;

    static void SetUpTestSuite() { cpus = test_cpus_with_apics(); }
    void SetUp() override
    {
        for (int i = 0; i < NCPU; i++) {
            apic_reset(apic(i));
            cpus[i]->interrupt_request = 0;
            wr(i, 0x0f, 0x1ff);  // software enable, spurious vector 0xff
        }
    }
    uint32_t requests(int c) const { return cpus[c]->interrupt_request; }
};

TEST_F(ApicBench, ResetValuesAndTheBootstrapCpusLint0)
{
    apic_reset(apic(0));
    apic_reset(apic(1));
    EXPECT_EQ(rd(0, 0x03), 0x50011u);
    EXPECT_EQ(rd(0, 0x02), 0u);
    EXPECT_EQ(rd(2, 0x02), 2u << 24);
    EXPECT_EQ(rd(0, 0x35), 0x700u);        // LINT0: ExtINT, unmasked
    EXPECT_EQ(rd(1, 0x35), 0x10000u);      // masked on the others
    EXPECT_EQ(rd(1, 0x32), 0x10000u);
    EXPECT_EQ(rd(0, 0x0f), 0xffu);
    EXPECT_EQ(rd(0, 0x0e), 0xf0000000u);  // flat model
    EXPECT_EQ(cpu_apic_base(cpus[0]), 0xfee00900u);
    EXPECT_EQ(cpu_apic_base(cpus[1]), 0xfee00800u);
    EXPECT_EQ(cpus[0]->halted, 0u);
    EXPECT_EQ(cpus[1]->halted, 1u);        // waits for a start-up IPI
    EXPECT_EQ(apic_accept_pic_interrupt(cpus[0]), 1);
    EXPECT_EQ(apic_accept_pic_interrupt(cpus[1]), 0);
    // Without a CPU running, the window reads 0 and ignores register writes.
    EXPECT_EQ(phys_load_u32(APIC_WINDOW_BASE + 0x30), 0u);
    phys_store_u32(APIC_WINDOW_BASE + 0x80, 0x20);
    EXPECT_EQ(rd(0, 0x08), 0u);
    // Narrow accesses read 0.
    cpu_current = cpus[0];
    EXPECT_EQ(phys_load_u16(APIC_WINDOW_BASE + 0x30), 0u);
    cpu_current = nullptr;
}

TEST_F(ApicBench, TimerOneShotAndPeriodicWithEachDivider)
{
    struct Divider {
        uint32_t conf;
        int shift;
    };
    const Divider dividers[] = {{0x0b, 0}, {0x00, 1}, {0x01, 2}, {0x02, 3},
                                {0x03, 4}, {0x08, 5}, {0x09, 6}, {0x0a, 7}};
    for (const Divider &d : dividers) {
        SCOPED_TRACE(testing::Message() << "divide configuration " << d.conf);
        wr(0, 0x3e, d.conf);
        EXPECT_EQ(rd(0, 0x3e), d.conf);
        // One-shot, vector 0x40.
        wr(0, 0x32, 0x40);
        wr(0, 0x38, 1000);
        int64_t t0 = ManualVirtualClock::now();
        ManualVirtualClock::run_until(t0 + (300 << d.shift));
        EXPECT_EQ(rd(0, 0x39), 700u);
        ManualVirtualClock::run_until(t0 + (1001 << d.shift) - 1);
        EXPECT_FALSE(irr_has(0, 0x40));
        ManualVirtualClock::run_until(t0 + (1001 << d.shift));
        EXPECT_TRUE(irr_has(0, 0x40));
        EXPECT_TRUE(requests(0) & INTREQ_HARD);
        EXPECT_EQ(rd(0, 0x39), 0u);
        EXPECT_FALSE(timer_is_armed(apic(0)->timer));
        EXPECT_EQ(apic_next_vector(cpus[0]), 0x40);
        wr(0, 0x0b, 0);

        // Periodic, vector 0x41: an expiry every initial count + 1 divided ticks.
        wr(0, 0x32, APIC_LVT_TIMER_PERIODIC | 0x41);
        wr(0, 0x38, 99);
        t0 = ManualVirtualClock::now();
        for (int k = 1; k <= 3; k++) {
            ManualVirtualClock::run_until(t0 + (100 * k << d.shift) - 1);
            EXPECT_FALSE(irr_has(0, 0x41));
            ManualVirtualClock::run_until(t0 + (100 * k << d.shift));
            EXPECT_TRUE(irr_has(0, 0x41));
            EXPECT_EQ(apic_next_vector(cpus[0]), 0x41);
            wr(0, 0x0b, 0);
        }
        ManualVirtualClock::run_until(t0 + (330 << d.shift));
        EXPECT_EQ(rd(0, 0x39), 99u - 30);
        wr(0, 0x32, APIC_LVT_MASKED | APIC_LVT_TIMER_PERIODIC | 0x41);
        EXPECT_FALSE(timer_is_armed(apic(0)->timer));
    }
}

TEST_F(ApicBench, PeriodicTimerWithTheLargestInitialCountKeepsItsPeriod)
{
    wr(0, 0x3e, 0x0b);
    wr(0, 0x32, APIC_LVT_TIMER_PERIODIC | 0x42);
    wr(0, 0x38, 0xffffffff);
    int64_t t0 = ManualVirtualClock::now();
    ASSERT_TRUE(timer_is_armed(apic(0)->timer));
    EXPECT_EQ(apic(0)->next_time, t0 + (int64_t(1) << 32));
    ManualVirtualClock::run_until(t0 + 5);
    EXPECT_EQ(rd(0, 0x39), 0xffffffffu - 5);
    // A zero count stops a periodic timer.
    wr(0, 0x38, 0);
    EXPECT_FALSE(timer_is_armed(apic(0)->timer));
}

// The virtual clock moved far under a periodic timer (a loaded stream's clock): the next period
// is counted from now, not caught up one expiry per callback (a thousand seconds at a period of
// a millisecond would be a million of them).
TEST_F(ApicBench, ClockMovedFarUnderThePeriodicTimerGoesOnFromNow)
{
    constexpr int64_t PERIOD = 1000000;   // divided by 1: a nanosecond a count
    wr(0, 0x3e, 0x0b);
    wr(0, 0x32, APIC_LVT_TIMER_PERIODIC | 0x43);
    wr(0, 0x38, PERIOD - 1);
    ManualVirtualClock::advance(3 * PERIOD / 2);
    TimerCallbackCounter counter(apic(0)->timer);
    timers_state.cpu_clock_offset += 1000LL * 1000000000 + PERIOD / 3;   // no timer runs on the way
    ManualVirtualClock::advance(0);
    EXPECT_LE(counter.calls, 2);
    EXPECT_TRUE(irr_has(0, 0x43));
    int64_t now = ManualVirtualClock::now();
    EXPECT_GT(apic(0)->next_time, now);
    EXPECT_LE(apic(0)->next_time, now + PERIOD);
    counter.calls = 0;
    ManualVirtualClock::advance(10 * PERIOD);
    EXPECT_GE(counter.calls, 9);
    EXPECT_LE(counter.calls, 11);
    wr(0, 0x32, APIC_LVT_MASKED | APIC_LVT_TIMER_PERIODIC | 0x43);
}

TEST_F(ApicBench, TimerDeliveryModesReachTheCpuRequests)
{
    struct Case {
        uint32_t lvt;
        uint32_t request;
    };
    const Case cases[] = {{APIC_DM_NMI << 8, INTREQ_NMI}, {APIC_DM_SMI << 8, INTREQ_SMI},
                          {APIC_DM_EXTINT << 8, INTREQ_HARD}};
    for (const Case &c : cases) {
        cpus[1]->interrupt_request = 0;
        wr(1, 0x3e, 0x0b);
        wr(1, 0x32, c.lvt);
        wr(1, 0x38, 10);
        ManualVirtualClock::advance(20);
        EXPECT_EQ(requests(1) & (INTREQ_NMI | INTREQ_SMI | INTREQ_HARD), c.request);
        for (uint32_t w : apic(1)->irr)
            EXPECT_EQ(w, 0u);
    }
}

TEST_F(ApicBench, IpiDestinationsShorthandsAndDeliveryModes)
{
    auto send = [](int from, uint8_t dest, uint32_t low) {
        wr(from, 0x31, uint32_t(dest) << 24);
        wr(from, 0x30, low);
    };
    auto clear_all = [] {
        for (int i = 0; i < NCPU; i++) {
            for (uint32_t &w : apic(i)->irr)
                w = 0;
            cpus[i]->interrupt_request = 0;
        }
    };
    // Logical set-up: CPU 0 and 2 in flat bits 0x01 and 0x04; CPU 1 in flat bit 0x02.
    wr(0, 0x0d, 0x01u << 24);
    wr(1, 0x0d, 0x02u << 24);
    wr(2, 0x0d, 0x04u << 24);
    struct Case {
        const char *what;
        int from;
        uint8_t dest;
        uint32_t low;
        bool got[NCPU];
    };
    const Case cases[] = {
        {"physical 1", 0, 1, 0x0051, {false, true, false}},
        {"physical broadcast", 0, 0xff, 0x0051, {true, true, true}},
        {"physical nobody", 0, 9, 0x0051, {false, false, false}},
        {"logical 0x05", 1, 0x05, 0x0851, {true, false, true}},
        {"self", 1, 0, 0x40051, {false, true, false}},
        {"all", 1, 0, 0x80051, {true, true, true}},
        {"all but self", 1, 0, 0xc0051, {true, false, true}},
        {"lowest priority among 0x06", 0, 0x06, 0x0951, {false, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_all();
        send(c.from, c.dest, c.low);
        for (int i = 0; i < NCPU; i++) {
            EXPECT_EQ(irr_has(i, 0x51), c.got[i]) << "CPU " << i;
            EXPECT_EQ((requests(i) & INTREQ_HARD) != 0, c.got[i]) << "CPU " << i;
        }
    }
    EXPECT_EQ(rd(0, 0x30), 0x0951u);
    EXPECT_EQ(rd(0, 0x31), 0x06u << 24);

    // Cluster model: high nibble is the cluster, low nibble the members.
    wr(2, 0x0e, 0x0fffffff);
    wr(2, 0x0d, 0x31u << 24);
    clear_all();
    send(0, 0x31, 0x0851);
    EXPECT_TRUE(irr_has(2, 0x51));
    EXPECT_TRUE(irr_has(0, 0x51));  // flat bit 0x01 matches as well
    clear_all();
    send(0, 0x21, 0x0851);
    EXPECT_FALSE(irr_has(2, 0x51));

    // Level trigger sets the TMR bit.
    clear_all();
    send(0, 1, 0xc052);
    EXPECT_TRUE(apic(1)->tmr[0x52 >> 5] & (1u << (0x52 & 31)));

    // NMI, SMI and INIT raise the CPU's requests.
    struct Mode {
        uint32_t low;
        uint32_t request;
    };
    for (Mode m : {Mode{0x0400, INTREQ_NMI}, Mode{0x0200, INTREQ_SMI}, Mode{0x4500, INTREQ_INIT}}) {
        clear_all();
        send(0, 2, m.low);
        EXPECT_EQ(requests(2), m.request);
        EXPECT_EQ(requests(1), 0u);
    }
    // INIT level de-assert only copies the IDs into the arbitration IDs.
    apic(1)->arb_id = 7;
    clear_all();
    send(0, 0, 0xc8500);
    EXPECT_EQ(apic(1)->arb_id, 1);
    EXPECT_EQ(requests(1), 0u);
}

TEST_F(ApicBench, StartupIpiStartsEveryOtherCpuAtItsVector)
{
    for (int i = 1; i < NCPU; i++)
        ASSERT_EQ(cpus[i]->halted, 1u);
    wr(0, 0x30, 0xc0600 | 0x9a);  // all but self, start-up, vector 0x9a
    EXPECT_EQ(requests(0) & INTREQ_SIPI, 0u);
    for (int i = 1; i < NCPU; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(requests(i) & INTREQ_SIPI);
        apic_startup_ipi(cpus[i]);
        EXPECT_EQ(requests(i) & INTREQ_SIPI, 0u);
        EXPECT_EQ(cpus[i]->halted, 0u);
        EXPECT_EQ(cpus[i]->eip, 0u);
        EXPECT_EQ(cpus[i]->segs[R_CS].selector, 0x9a00u);
        EXPECT_EQ(cpus[i]->segs[R_CS].base, 0x9a000u);
        // A second start-up finds the CPU running and changes nothing.
        cpus[i]->eip = 0x1234;
        apic_startup_ipi(cpus[i]);
        EXPECT_EQ(cpus[i]->eip, 0x1234u);
    }
    // INIT puts a non-bootstrap CPU back to waiting.
    apic_reset_for_init(cpus[1]);
    EXPECT_EQ(cpus[1]->halted, 1u);
    EXPECT_EQ(rd(1, 0x0f), 0xffu);
    apic_reset_for_init(cpus[0]);
    EXPECT_EQ(cpus[0]->halted, 0u);
}

TEST_F(ApicBench, PrioritiesAcknowledgeAndEoi)
{
    // TPR 0x50: a pending 0x45 gives the spurious vector and stays pending; 0x65 is taken.
    wr(0, 0x08, 0x50);
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x45, 0, 0);
    EXPECT_EQ(requests(0) & INTREQ_HARD, 0u);
    EXPECT_EQ(apic_next_vector(cpus[0]), 0xff);
    EXPECT_TRUE(irr_has(0, 0x45));
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x65, 0, 0);
    EXPECT_TRUE(requests(0) & INTREQ_HARD);
    EXPECT_EQ(apic_next_vector(cpus[0]), 0x65);
    EXPECT_TRUE(isr_has(0, 0x65));
    EXPECT_EQ(rd(0, 0x0a), 0x60u);  // PPR from the vector in service
    EXPECT_EQ(rd(0, 0x10 + (0x65 >> 5)), 1u << (0x65 & 31));
    // A higher class preempts: 0x70 over 0x65 in service; the same class does not.
    cpus[0]->interrupt_request = 0;
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x68, 0, 0);
    EXPECT_EQ(requests(0) & INTREQ_HARD, 0u);
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x70, 0, 0);
    EXPECT_TRUE(requests(0) & INTREQ_HARD);
    EXPECT_EQ(apic_next_vector(cpus[0]), 0x70);
    wr(0, 0x0b, 0);  // EOI ends 0x70, the highest in service
    EXPECT_FALSE(isr_has(0, 0x70));
    EXPECT_TRUE(isr_has(0, 0x65));
    wr(0, 0x0b, 0);
    EXPECT_EQ(apic_next_vector(cpus[0]), 0x68);

    // CR8 sees the priority class.
    cpu_apic_set_tpr(cpus[0], 0x3);
    EXPECT_EQ(rd(0, 0x08), 0x30u);
    EXPECT_EQ(cpu_apic_tpr(cpus[0]), 3u);

    // A software-disabled APIC gives nothing.
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x80, 0, 0);
    wr(0, 0x0f, 0x0ff);
    EXPECT_EQ(apic_next_vector(cpus[0]), -1);
    EXPECT_EQ(apic_next_vector(nullptr), -1);
}

TEST_F(ApicBench, MsiMessagesAndUndefinedRegisters)
{
    // Offset 0x1000 addresses APIC ID 1; the data holds vector 0x61, fixed, edge.
    phys_store_u32(APIC_WINDOW_BASE + 0x1000, 0x0061);
    EXPECT_TRUE(irr_has(1, 0x61));
    EXPECT_FALSE(irr_has(0, 0x61));
    // Logical destination 0x04 (offset bit 2) reaches CPU 2 in the flat model.
    wr(2, 0x0d, 0x04u << 24);
    phys_store_u32(APIC_WINDOW_BASE + 0x4004, 0x0062);
    EXPECT_TRUE(irr_has(2, 0x62));
    // Index 0 is an MSI too (to APIC ID 0).
    phys_store_u32(APIC_WINDOW_BASE, 0x0063);
    EXPECT_TRUE(irr_has(0, 0x63));

    EXPECT_EQ(rd(0, 0x28), 0u);
    EXPECT_EQ(rd(0, 0x3a), 0u);
    EXPECT_EQ(rd(0, 0x28), 0x80u);
    apic(0)->esr = 0;
    wr(0, 0x04, 1);
    EXPECT_EQ(rd(0, 0x28), 0x80u);
    // Read-only registers ignore writes.
    wr(0, 0x03, 0);
    wr(0, 0x20 + (0x63 >> 5), 0);
    EXPECT_EQ(rd(0, 0x03), 0x50011u);
    EXPECT_TRUE(irr_has(0, 0x63));
}

TEST_F(ApicBench, BaseMsrDisableIsForGood)
{
    uint32_t features = cpus[1]->cpuid_features;
    ASSERT_TRUE(features & CPUID_APIC);
    cpu_apic_set_base(cpus[1], 0xfee00000);  // enable bit clear
    EXPECT_EQ(cpu_apic_base(cpus[1]), 0xfee00000u);
    EXPECT_EQ(cpus[1]->cpuid_features & CPUID_APIC, 0u);
    EXPECT_EQ(rd(1, 0x0f) & APIC_SV_ENABLE, 0u);
    EXPECT_EQ(apic_accept_pic_interrupt(cpus[1]), 1);
    cpu_apic_set_base(cpus[1], 0xfed00800);
    EXPECT_EQ(cpu_apic_base(cpus[1]), 0xfed00000u);  // the base moves, enable stays clear
    cpus[1]->cpuid_features = features;
    // No APIC: the services answer as for a CPU without one.
    X86CPUState bare{};
    EXPECT_EQ(cpu_apic_base(&bare), 0u);
    EXPECT_EQ(apic_accept_pic_interrupt(&bare), -1);
    cpu_apic_set_base(&bare, 0);
    cpu_apic_set_tpr(&bare, 5);
    EXPECT_EQ(cpu_apic_tpr(&bare), 0u);
}

TEST_F(ApicBench, PicInputThroughLint0)
{
    // ExtINT: the level drives the hard-interrupt request directly.
    apic_deliver_pic_interrupt(cpus[0], 1);
    EXPECT_TRUE(requests(0) & INTREQ_HARD);
    apic_deliver_pic_interrupt(cpus[0], 0);
    EXPECT_EQ(requests(0) & INTREQ_HARD, 0u);
    // Fixed level-triggered LINT0: IRR follows the line.
    wr(0, 0x35, APIC_LVT_LEVEL_TRIGGER | 0x58);
    apic_deliver_pic_interrupt(cpus[0], 1);
    EXPECT_TRUE(irr_has(0, 0x58));
    EXPECT_TRUE(apic(0)->tmr[0x58 >> 5] & (1u << (0x58 & 31)));
    apic_deliver_pic_interrupt(cpus[0], 0);
    EXPECT_FALSE(irr_has(0, 0x58));
    EXPECT_EQ(requests(0) & INTREQ_HARD, 0u);
    // Masked: nothing, and the APIC does not take PIC interrupts.
    wr(0, 0x35, APIC_LVT_MASKED | 0x58);
    EXPECT_EQ(apic_accept_pic_interrupt(cpus[0]), 0);
    apic_deliver_pic_interrupt(cpus[0], 1);
    EXPECT_FALSE(irr_has(0, 0x58));
    // NMI through LINT0.
    wr(0, 0x35, APIC_DM_NMI << 8);
    apic_deliver_pic_interrupt(cpus[0], 1);
    EXPECT_TRUE(requests(0) & INTREQ_NMI);
}

TEST_F(ApicBench, DeliveredCountSeesOnlyNewRequests)
{
    apic_irq_delivered_reset();
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x71, 0, 0);
    EXPECT_EQ(apic_irq_delivered_get(), 1);
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x71, 0, 0);  // already pending
    EXPECT_EQ(apic_irq_delivered_get(), 1);
    apic_irq_delivered_reset();
    EXPECT_EQ(apic_irq_delivered_get(), 0);
}

TEST_F(ApicBench, SavedStateRoundTripsAndOldVersionsAreRead)
{
    wr(1, 0x08, 0x20);
    wr(1, 0x3e, 0x03);
    wr(1, 0x32, APIC_LVT_TIMER_PERIODIC | 0x44);
    wr(1, 0x38, 5000);
    apic_deliver_irq(1, 0, APIC_DM_FIXED, 0x90, 0, 1);
    SavevmSection *se = section_of("apic", apic(1));
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->instance_id, 1);
    EXPECT_EQ(se->version_id, 3);
    StateBytes st;
    st.save(se->vmsd, apic(1));
    EXPECT_EQ(st.bytes.size(), 4u + 3 + 4 + 2 + 3 * 32 + 24 + 4 + 8 + 4 + 4 + 4 + 8 + 8 + 8);
    ApicState saved = *apic(1);
    int64_t expiry = apic(1)->timer->expiry;
    apic_reset(apic(1));
    ASSERT_EQ(st.load(se->vmsd, apic(1), 3), 0);
    EXPECT_EQ(apic(1)->tpr, 0x20);
    EXPECT_EQ(apic(1)->count_shift, saved.count_shift);
    EXPECT_EQ(0, memcmp(apic(1)->irr, saved.irr, sizeof(saved.irr)));
    EXPECT_EQ(0, memcmp(apic(1)->lvt, saved.lvt, sizeof(saved.lvt)));
    EXPECT_EQ(apic(1)->timer->expiry, expiry);

    // Version 2: the register words interleaved, then the timer.
    StateBytes old;
    auto be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            old.bytes.push_back(uint8_t(v >> (8 * i)));
    };
    be(0xfee00800, 4);
    old.bytes.insert(old.bytes.end(), {1, 1, 0x30});
    be(0x1ff, 4);
    old.bytes.insert(old.bytes.end(), {0, 0xf});
    for (int i = 0; i < 8; i++) {
        be(i == 2 ? 0x10 : 0, 4);  // ISR: vector 0x44
        be(0, 4);
        be(i == 3 ? 1 : 0, 4);     // IRR: vector 0x60
    }
    for (int i = 0; i < 6; i++)
        be(0x10000, 4);
    for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 0u})
        be(v, 4);
    be(0, 8);
    be(0, 8);
    be(uint64_t(-1), 8);
    ASSERT_EQ(old.load(se->vmsd, apic(1), 2), 0);
    EXPECT_EQ(apic(1)->tpr, 0x30);
    EXPECT_TRUE(isr_has(1, 0x44));
    EXPECT_TRUE(irr_has(1, 0x60));
    EXPECT_EQ(apic(1)->count_shift, 1);
    EXPECT_FALSE(timer_is_armed(apic(1)->timer));
    EXPECT_EQ(old.load(se->vmsd, apic(1), 4), -EINVAL);
}

// The table of APICs stays full for the rest of a process, so a child fills it.
TEST_F(ApicBench, NoMoreThan255Apics)
{
    EXPECT_EXIT(
        {
            static X86CPUState spare{};
            int made = 0;
            while (apic_create(&spare) == 0)
                made++;
            EXPECT_EQ(made, MAX_APICS - NCPU);
            EXPECT_EQ(apic_create(&spare), -1);
            EXPECT_NE(apic_by_index(254), nullptr);
            EXPECT_EQ(apic_by_index(255), nullptr);
            EXPECT_EQ(msix_available, 1);
            exit(testing::Test::HasFailure());
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
