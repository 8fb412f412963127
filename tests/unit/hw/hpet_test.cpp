// The HPET through its 32-bit register window at 0xfed00000, the 24 GSI lines and the virtual
// clock, with a PIT beside it for legacy replacement: reset values, the counter, one-shot and
// periodic comparators, the 32-bit wrap, catch-up after a long stall, legacy routing, the
// out-of-range and refused configurations, reset and saved state.
#include <gtest/gtest.h>

#include "exec/memory.h"
#include "hw/pc/hpet.h"
#include "pc_test_util.h"

namespace {

LineRecorder *gsi;
HpetState *hpet;

uint32_t rd(uint32_t off) { return phys_load_u32(HPET_BASE + off); }
void wr(uint32_t off, uint32_t v) { phys_store_u32(HPET_BASE + off, v); }
uint32_t timer_reg(int n, uint32_t reg) { return 0x100 + 0x20 * uint32_t(n) + reg; }

struct HpetBench : ::testing::Test {
    ManualVirtualClock clock;
    LineRecorder pit_irq{1};
    PitState *pit = nullptr;

    static void SetUpTestSuite()
    {
        if (!hpet) {
            gsi = new LineRecorder(24);
            hpet = hpet_create(gsi->lines);
        }
    }
    void SetUp() override
    {
        pit = pit_create(0x40, pit_irq.lines[0]);
        hpet_reset(hpet);
        gsi->changes.clear();
    }
    void TearDown() override
    {
        wr(0x10, 0);
        pit_release_for_test(pit, 0x40);
    }
    static uint64_t counter() { return rd(0xf0) | uint64_t(rd(0xf4)) << 32; }
    static int64_t ticks(uint64_t n) { return int64_t(n) * 10; }
};

TEST_F(HpetBench, ResetValues)
{
    EXPECT_EQ(rd(0x000), 0x8086a201u);
    EXPECT_EQ(rd(0x004), 0x00989680u);
    EXPECT_EQ(rd(0x010), 0u);
    EXPECT_EQ(rd(0x014), 0u);
    EXPECT_EQ(counter(), 0u);
    for (int n = 0; n < HPET_NUM_TIMERS; n++) {
        EXPECT_EQ(rd(timer_reg(n, 0x00)), 0x00000030u);
        EXPECT_EQ(rd(timer_reg(n, 0x04)), 0x00000004u);
        EXPECT_EQ(rd(timer_reg(n, 0x08)), 0xffffffffu);
        EXPECT_EQ(rd(timer_reg(n, 0x0c)), 0xffffffffu);
    }
    // Read-only registers ignore writes.
    wr(0x000, 0);
    wr(timer_reg(0, 0x04), 0);
    EXPECT_EQ(rd(0x000), 0x8086a201u);
    EXPECT_EQ(rd(timer_reg(0, 0x04)), 4u);
    EXPECT_EQ(hpet_in_legacy_mode(), 0);
}

TEST_F(HpetBench, CounterRunsAt100MHzOnlyWhileEnabled)
{
    wr(0xf0, 0x1234);
    wr(0xf4, 0x1);
    ManualVirtualClock::advance(5000);
    EXPECT_EQ(counter(), 0x100001234u);  // halted
    wr(0x10, 1);
    ManualVirtualClock::advance(1000);
    EXPECT_EQ(counter(), 0x100001234u + 100);
    wr(0x10, 0);
    ManualVirtualClock::advance(1000);
    EXPECT_EQ(counter(), 0x100001234u + 100);
    wr(0x10, 1);
    ManualVirtualClock::advance(30);
    EXPECT_EQ(counter(), 0x100001234u + 103);

    testing::internal::CaptureStdout();
    wr(0xf0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "orva: Writing counter while HPET enabled!\n");
}

TEST_F(HpetBench, OneShotComparatorFiresOnceAtTheMatch)
{
    wr(timer_reg(2, 0x00), 5 << 9 | HPET_TN_ENABLE);  // route GSI 5
    wr(timer_reg(2, 0x08), 1000);
    wr(timer_reg(2, 0x0c), 0);
    int64_t t0 = ManualVirtualClock::now();
    wr(0x10, 1);
    ManualVirtualClock::run_until(t0 + ticks(1000) - 1);
    EXPECT_EQ(gsi->rises(5), 0);
    ManualVirtualClock::run_until(t0 + ticks(1000));
    EXPECT_EQ(gsi->rises(5), 1);
    EXPECT_EQ(gsi->level[5], 0);  // a pulse
    ManualVirtualClock::advance(ticks(100000));
    EXPECT_EQ(gsi->rises(5), 1);

    // Interrupt enable off: the comparator matches silently.
    wr(timer_reg(2, 0x00), 5 << 9);
    wr(timer_reg(2, 0x08), uint32_t(counter() + 50));
    ManualVirtualClock::advance(ticks(100));
    EXPECT_EQ(gsi->rises(5), 1);
}

TEST_F(HpetBench, PeriodicComparatorAndItsSetValueBit)
{
    wr(timer_reg(0, 0x00), 3 << 9 | HPET_TN_SETVAL | HPET_TN_PERIODIC | HPET_TN_ENABLE);
    wr(timer_reg(0, 0x08), 500);  // with set-value: comparator and period
    EXPECT_EQ(rd(timer_reg(0, 0x00)) & HPET_TN_SETVAL, 0u);
    EXPECT_EQ(rd(timer_reg(0, 0x08)), 500u);
    EXPECT_EQ(hpet->timer[0].period, 500u);
    wr(timer_reg(0, 0x0c), 0);    // still with set-value cleared: this high word is the period's
    wr(timer_reg(0, 0x08), 700);  // without: only the period
    EXPECT_EQ(rd(timer_reg(0, 0x08)), 500u);
    EXPECT_EQ(hpet->timer[0].period, 700u);
    EXPECT_EQ(rd(timer_reg(0, 0x0c)), 0xffffffffu);  // the comparator's high word was never written
    wr(timer_reg(0, 0x00), 3 << 9 | HPET_TN_SETVAL | HPET_TN_PERIODIC | HPET_TN_ENABLE);
    wr(timer_reg(0, 0x0c), 0);
    EXPECT_EQ(rd(timer_reg(0, 0x0c)), 0u);

    int64_t t0 = ManualVirtualClock::now();
    wr(0x10, 1);
    ManualVirtualClock::run_until(t0 + ticks(500 + 3 * 700));
    std::vector<int64_t> rises = gsi->rise_times(3);
    ASSERT_EQ(rises.size(), 4u);
    for (size_t i = 0; i < rises.size(); i++)
        EXPECT_EQ(rises[i] - t0, ticks(500 + 700 * i));
}

TEST_F(HpetBench, PeriodicCatchUpFarBehindIsOneStep)
{
    const uint32_t cfg = 4 << 9 | HPET_TN_PERIODIC | HPET_TN_ENABLE;
    wr(timer_reg(1, 0x00), cfg | HPET_TN_SETVAL);
    wr(timer_reg(1, 0x08), 1);  // comparator 1, a period of one tick
    wr(timer_reg(1, 0x00), cfg | HPET_TN_SETVAL);
    wr(timer_reg(1, 0x0c), 0);
    // The counter is an hour of ticks past the comparator when the block starts.
    const uint64_t hour = 3600ull * 100000000ull;
    wr(0xf0, uint32_t(hour));
    wr(0xf4, uint32_t(hour >> 32));
    wr(0x10, 1);
    timers_run_expired(vm_clock);
    EXPECT_EQ(gsi->rises(4), 1);
    EXPECT_EQ(hpet->timer[1].cmp, hour + 1);
    ManualVirtualClock::advance(ticks(3));
    EXPECT_EQ(gsi->rises(4), 4);
}

// A period of more than half the counter's range puts the next match more than half the range
// ahead: the comparator moves on by one period and waits that long, rather than being taken for
// one behind the counter and expiring again at once, for ever.
TEST_F(HpetBench, PeriodicComparatorWithAPeriodBeyondHalfTheRangeWaitsForIt)
{
    struct Case {
        const char *what;
        uint32_t period_low, period_high;  // the high word written without set-value
        bool then_32bit;
        uint32_t next_cmp_low;
    } cases[] = {
        {"64-bit, a period of 2^63 + 10", 10, 0x80000000u, false, 20},
        {"a 64-bit period of 2^31 + 10 kept in 32-bit mode", 0x8000000au, 0, true, 0x80000014u},
        {"32-bit, a period whose low word is zero", 0, 1, true, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hpet_reset(hpet);
        gsi->changes.clear();
        const uint32_t cfg = 7 << 9 | HPET_TN_PERIODIC | HPET_TN_ENABLE;
        wr(timer_reg(0, 0x00), cfg | HPET_TN_SETVAL);
        wr(timer_reg(0, 0x08), 10);  // comparator 10, and the period's low word
        wr(timer_reg(0, 0x00), cfg | HPET_TN_SETVAL);
        wr(timer_reg(0, 0x0c), 0);
        wr(timer_reg(0, 0x08), c.period_low);
        if (c.period_high)
            wr(timer_reg(0, 0x0c), c.period_high);
        if (c.then_32bit) {
            wr(timer_reg(0, 0x00), cfg | HPET_TN_32BIT);
            if (c.period_high)
                wr(timer_reg(0, 0x0c), c.period_high);
        }
        int64_t t0 = ManualVirtualClock::now();
        wr(0x10, 1);
        ManualVirtualClock::run_until(t0 + ticks(1000));
        EXPECT_EQ(gsi->rises(7), 1);
        EXPECT_EQ(rd(timer_reg(0, 0x08)), c.next_cmp_low);
        ClockTimer *expiry = hpet->timer[0].orva_timer;
        ASSERT_TRUE(timer_is_armed(expiry));
        EXPECT_GT(expiry->expiry, t0 + ticks(0x7fffffff));
        wr(0x10, 0);
    }
}

// With its interrupt off a periodic comparator's expiries would only move it on: after one it
// stays unarmed, and a read, a write or a save finds it where those expiries would have left it.
TEST_F(HpetBench, PeriodicComparatorWithItsInterruptOffWaitsForTheNextAccess)
{
    const uint32_t cfg = 3 << 9 | HPET_TN_PERIODIC;
    wr(timer_reg(0, 0x00), cfg | HPET_TN_SETVAL | HPET_TN_ENABLE);
    wr(timer_reg(0, 0x08), 100);  // comparator and period 100
    wr(timer_reg(0, 0x00), cfg | HPET_TN_SETVAL | HPET_TN_ENABLE);
    wr(timer_reg(0, 0x0c), 0);
    int64_t t0 = ManualVirtualClock::now();
    wr(0x10, 1);
    ManualVirtualClock::run_until(t0 + ticks(250));
    EXPECT_EQ(gsi->rises(3), 2);
    ClockTimer *expiry = hpet->timer[0].orva_timer;

    wr(timer_reg(0, 0x00), cfg);  // interrupt off
    ManualVirtualClock::run_until(t0 + ticks(1050));
    EXPECT_EQ(gsi->rises(3), 2);
    EXPECT_FALSE(timer_is_armed(expiry)) << "no expiry after the one at 300";
    EXPECT_EQ(rd(timer_reg(0, 0x08)), 1100u) << "the comparator as ten expiries would leave it";
    EXPECT_TRUE(timer_is_armed(expiry));
    EXPECT_EQ(expiry->expiry, t0 + ticks(1100));

    // Asleep again, then the interrupt back on: the next match pulses on time.
    ManualVirtualClock::run_until(t0 + ticks(1150));
    EXPECT_FALSE(timer_is_armed(expiry));
    ManualVirtualClock::run_until(t0 + ticks(1320));
    wr(timer_reg(0, 0x00), cfg | HPET_TN_ENABLE);
    ManualVirtualClock::run_until(t0 + ticks(1400));
    EXPECT_EQ(gsi->rise_times(3).back() - t0, ticks(1400));
    EXPECT_EQ(gsi->rises(3), 3);

    // A save brings an asleep comparator and its expiry up to date first.
    wr(timer_reg(0, 0x00), cfg);
    ManualVirtualClock::run_until(t0 + ticks(1780));
    EXPECT_FALSE(timer_is_armed(expiry));
    StateBytes st;
    st.save(section_of("hpet", hpet)->vmsd, hpet);
    EXPECT_EQ(hpet->timer[0].cmp, 1800u);
    EXPECT_EQ(expiry->expiry, t0 + ticks(1800));
}

TEST_F(HpetBench, ThirtyTwoBitOneShotExpiresAtTheWrapAndAgainAtTheMatch)
{
    wr(0xf0, 0xfffffff0);
    wr(timer_reg(2, 0x00), 6 << 9 | HPET_TN_32BIT | HPET_TN_ENABLE);
    wr(timer_reg(2, 0x08), 0x10);
    EXPECT_EQ(rd(timer_reg(2, 0x0c)), 0u);  // 32-bit mode cleared the high word
    int64_t t0 = ManualVirtualClock::now();
    wr(0x10, 1);
    EXPECT_EQ(hpet->timer[2].wrap_flag, 1);
    ManualVirtualClock::run_until(t0 + ticks(40));
    std::vector<int64_t> rises = gsi->rise_times(6);
    ASSERT_EQ(rises.size(), 2u);
    EXPECT_EQ(rises[0] - t0, ticks(15));
    EXPECT_EQ(rises[1] - t0, ticks(15 + 17));
    EXPECT_EQ(hpet->timer[2].wrap_flag, 0);
}

TEST_F(HpetBench, LegacyReplacementTakesIrqZeroAndEightFromThePitAndRtc)
{
    ASSERT_TRUE(timer_is_armed(pit->channels[0].irq_timer));
    wr(timer_reg(0, 0x00), HPET_TN_ENABLE);
    wr(timer_reg(0, 0x08), 100);
    wr(timer_reg(0, 0x0c), 0);
    wr(timer_reg(1, 0x00), HPET_TN_ENABLE);
    wr(timer_reg(1, 0x08), 200);
    wr(timer_reg(1, 0x0c), 0);
    wr(0x10, 3);
    EXPECT_EQ(hpet_in_legacy_mode(), 2);
    EXPECT_FALSE(timer_is_armed(pit->channels[0].irq_timer));
    pit_irq.changes.clear();
    ManualVirtualClock::advance(ticks(300));
    EXPECT_EQ(gsi->rises(0), 1);
    EXPECT_EQ(gsi->rises(8), 1);
    EXPECT_EQ(gsi->rises(2), 0);  // their own route (IRQ 2) is not used
    EXPECT_EQ(pit_irq.changes.size(), 0u);

    // Legacy replacement off: the PIT is back in mode 3 with the full count.
    pit->channels[0].mode = 0;
    wr(0x10, 1);
    EXPECT_EQ(hpet_in_legacy_mode(), 0);
    EXPECT_EQ(pit_channel_mode(pit, 0), 3);
    EXPECT_EQ(pit_channel_count(pit, 0), 0x10000);
    EXPECT_TRUE(timer_is_armed(pit->channels[0].irq_timer));
}

TEST_F(HpetBench, OutOfRangeTimersAndRefusedLevelTrigger)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(rd(0x160), 0u);
    wr(0x3fc, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "orva: timer id out of range\norva: timer id out of range\n");
    EXPECT_EQ(rd(0x0c0), 0u);  // an unused register in the general block

    // A level-triggered timer is refused with its message; the rest of the write is taken and
    // the timer interrupts on edges as before.
    testing::internal::CaptureStdout();
    wr(timer_reg(1, 0x00), HPET_TN_LEVEL | HPET_TN_ENABLE | (5u << 9));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "orva: level-triggered hpet not supported\n");
    EXPECT_EQ(rd(timer_reg(1, 0x00)), 0x30u | HPET_TN_ENABLE | (5u << 9));
    wr(timer_reg(1, 0x08), 100);
    wr(timer_reg(1, 0x0c), 0);
    wr(0x10, 1);
    ManualVirtualClock::advance(ticks(100));
    EXPECT_EQ(gsi->rises(5), 1);
    EXPECT_EQ(gsi->level[5], 0);  // a pulse
}

TEST_F(HpetBench, ResetsAfterTheFirstGiveThePitBack)
{
    HpetState fresh{};
    for (HpetTimer &t : fresh.timer)
        t.orva_timer = timer_alloc(vm_clock, [](void *) {}, nullptr);
    pit->channels[0].mode = 2;
    hpet_reset(&fresh);  // the start-up reset leaves the PIT alone
    EXPECT_EQ(pit_channel_mode(pit, 0), 2);
    EXPECT_EQ(fresh.capability, HPET_CAPABILITY);
    hpet_reset(&fresh);
    EXPECT_EQ(pit_channel_mode(pit, 0), 3);
    for (HpetTimer &t : fresh.timer)
        timer_release(t.orva_timer);
}

TEST_F(HpetBench, SavedStateCarriesTheRunningCounter)
{
    wr(timer_reg(2, 0x00), 7 << 9 | HPET_TN_ENABLE);
    wr(timer_reg(2, 0x08), 5000);
    wr(timer_reg(2, 0x0c), 0);
    wr(0x10, 1);
    ManualVirtualClock::advance(ticks(1234));
    SavevmSection *se = section_of("hpet", hpet);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->version_id, 1);
    StateBytes st;
    st.save(se->vmsd, hpet);
    EXPECT_EQ(st.bytes.size(), 3u * 8 + 3 * (1 + 4 * 8 + 1 + 8));
    int64_t expiry = hpet->timer[2].orva_timer->expiry;

    hpet_reset(hpet);
    ManualVirtualClock::advance(ticks(50));
    ASSERT_EQ(st.load(se->vmsd, hpet, 1), 0);
    EXPECT_EQ(counter(), 1234u);  // resumes from the saved count
    EXPECT_EQ(hpet->timer[2].cmp, 5000u);
    EXPECT_EQ(hpet->timer[2].orva_timer->expiry, expiry);
    ManualVirtualClock::advance(ticks(10));
    EXPECT_EQ(counter(), 1244u);
}

}  // namespace
