// The periodic down-counter on the manual virtual clock: underflow times in 32.32 arithmetic, the
// count read between them, one-shot and periodic runs, the zero-period refusals, and its "ptimer"
// saved form.
#include <gtest/gtest.h>

#include <cstddef>

#include "core/event-loop.h"
#include "hw/pc/state-fields.h"
#include "hw/timer/ptimer.h"
#include "pc_test_util.h"

namespace {

struct PtimerBench : ::testing::Test {
    ManualVirtualClock clock;
    int underflows = 0;
    BottomHalf *bh = nullptr;
    PeriodicTimer *t = nullptr;

    static void count(void *opaque) { ++static_cast<PtimerBench *>(opaque)->underflows; }
    void SetUp() override
    {
        bh = bh_new(count, this);
        t = ptimer_create(bh);
    }
    void TearDown() override
    {
        ptimer_free(t);
        bh_delete(bh);
        bh_run_pending();
    }
    // Moves the clock by ns and runs the bottom halves the timer scheduled.
    void advance(int64_t ns)
    {
        clock.advance(ns);
        bh_run_pending();
    }
};

TEST_F(PtimerBench, PeriodicUnderflowsAndTheCountBetween)
{
    ptimer_set_freq(t, 1000000);
    EXPECT_EQ(t->period, 1000);
    EXPECT_EQ(t->period_frac, 0u);
    ptimer_set_limit(t, 1000, 1);
    ptimer_run(t, 0);
    int64_t start = clock.now();
    EXPECT_EQ(t->next_event, start + 1000000);
    advance(500000);
    EXPECT_EQ(ptimer_get_count(t), 500u);
    advance(500000);
    EXPECT_EQ(underflows, 1);
    EXPECT_EQ(ptimer_get_count(t), 1000u);
    for (int i = 0; i < 3; i++)
        advance(1000000);  // one bottom-half run per underflow
    EXPECT_EQ(underflows, 4);
    EXPECT_EQ(t->next_event, start + 5000000);
    EXPECT_EQ(t->last_event, start + 4000000);
    ptimer_stop(t);
    EXPECT_EQ(t->enabled, 0);
    EXPECT_EQ(t->delta, 1000u);
    advance(10000000);
    EXPECT_EQ(underflows, 4);
    EXPECT_EQ(ptimer_get_count(t), 1000u);
}

// The virtual clock moved far under a running timer (a loaded stream's clock): the next period
// starts from now instead of every missed period taking a callback of its own.
TEST_F(PtimerBench, ClockMovedFarUnderThePeriodicTimerGoesOnFromNow)
{
    ptimer_set_freq(t, 1000000);
    ptimer_set_limit(t, 1000, 1);   // a millisecond a period
    ptimer_run(t, 0);
    advance(1500000);
    TimerCallbackCounter counter(t->timer);
    timers_state.cpu_clock_offset += 1000LL * 1000000000 + 300000;   // no timer runs on the way
    advance(0);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(underflows, 2);
    int64_t now = clock.now();
    EXPECT_EQ(t->last_event, now);
    EXPECT_EQ(t->next_event, now + 1000000);
    advance(10000000);
    EXPECT_EQ(counter.calls, 11);
    ptimer_stop(t);
}

TEST_F(PtimerBench, FractionalPeriodFollowsTheFixedPointArithmetic)
{
    ptimer_set_freq(t, 3);
    EXPECT_EQ(t->period, 333333333);
    EXPECT_EQ(t->period_frac, 0x55555555u);
    ptimer_set_limit(t, 3, 1);
    int64_t start = clock.now();
    ptimer_run(t, 0);
    EXPECT_EQ(t->next_event, start + 999999999);  // (0x55555555 x 3) >> 32 adds 0
    ptimer_set_limit(t, 1000, 1);
    start = clock.now();
    // 1000 x 333333333 plus (0x55555555 x 1000) >> 32 = 333.
    EXPECT_EQ(t->next_event, start + 333333333000LL + 333);
    // Reads never go up between two times and stay within the period's rounding.
    uint64_t last = ptimer_get_count(t);
    EXPECT_EQ(last, 999u);  // the divisor is rounded up, so a full count reads one less
    for (int i = 1; i <= 20; i++) {
        clock.advance(16666666);
        uint64_t c = ptimer_get_count(t);
        EXPECT_LE(c, last);
        last = c;
    }
    EXPECT_EQ(last, 999u);  // 333,333,320 ns: just short of one whole count
    clock.advance(16666666);
    EXPECT_EQ(ptimer_get_count(t), 998u);
}

TEST_F(PtimerBench, OneShotFiresOnceThenReadsZero)
{
    ptimer_set_period(t, 10);
    ptimer_set_count(t, 50);
    ptimer_run(t, 1);
    ptimer_run(t, 0);  // already running: no effect
    EXPECT_EQ(t->enabled, 2);
    advance(499);
    EXPECT_EQ(underflows, 0);
    EXPECT_EQ(ptimer_get_count(t), 0u);  // 1 ns left: less than one count
    advance(1);
    EXPECT_EQ(underflows, 1);
    EXPECT_EQ(t->enabled, 0);
    EXPECT_EQ(ptimer_get_count(t), 0u);
    advance(100000);
    EXPECT_EQ(underflows, 1);
}

TEST_F(PtimerBench, ZeroPeriodAndZeroLimitAreRefused)
{
    std::string err = output_of(2, [&] { ptimer_run(t, 0); });
    EXPECT_EQ(err, "Timer with period zero, disabling\n");
    EXPECT_EQ(t->enabled, 0);
    EXPECT_FALSE(timer_is_armed(t->timer));

    ptimer_set_period(t, 100);
    ptimer_set_limit(t, 10, 1);
    ptimer_run(t, 0);
    err = output_of(2, [&] { ptimer_set_limit(t, 0, 1); });
    EXPECT_EQ(err, "Timer with period zero, disabling\n");
    EXPECT_EQ(t->enabled, 0);
    bh_run_pending();
    EXPECT_EQ(underflows, 1);  // the zero count was an underflow first

    // A periodic timer whose limit became 0 stops at its next underflow.
    ptimer_set_limit(t, 10, 1);
    ptimer_run(t, 0);
    ptimer_set_limit(t, 0, 0);
    err = output_of(2, [&] { advance(1000); });
    EXPECT_EQ(err, "Timer with period zero, disabling\n");
    EXPECT_EQ(t->enabled, 0);
}

TEST_F(PtimerBench, CountIsZeroWhenTheUnderflowIsOverdue)
{
    ptimer_set_period(t, 1000);
    ptimer_set_count(t, 5);
    ptimer_run(t, 1);
    // Past the underflow, before its timer ran.
    timers_state.cpu_clock_offset += 5001;
    EXPECT_EQ(ptimer_get_count(t), 0u);
    advance(0);
    EXPECT_EQ(underflows, 1);
}

struct Owner {
    uint32_t before;
    PeriodicTimer *timer;
    uint32_t after;
};
const StateField owner_fields[] = {
    pcfield::u32("before", offsetof(Owner, before)),
    {.name = "timer", .offset = offsetof(Owner, timer), .size = sizeof(PeriodicTimer),
     .type = &vmstate_info_ptimer, .flags = FIELD_SINGLE | FIELD_POINTER},
    pcfield::u32("after", offsetof(Owner, after)),
    {},
};
const StateDescription owner_vmsd = {.name = "ptimer-owner", .fields = owner_fields};

TEST_F(PtimerBench, SavedFormRoundTrip)
{
    ptimer_set_freq(t, 3);
    ptimer_set_limit(t, 7, 1);
    ptimer_run(t, 0);
    advance(500000000);
    Owner a{0x11111111, t, 0x22222222};
    StateBytes m;
    m.save(&owner_vmsd, &a);
    // enabled byte, six 64-bit and one 32-bit value, the expiry, and the two neighbours.
    EXPECT_EQ(m.bytes.size(), 1u + 8 + 8 + 4 + 8 + 8 + 8 + 8 + 4 + 4);
    EXPECT_EQ(m.bytes[4], 1);

    PeriodicTimer *u = ptimer_create(bh);
    Owner b{0, u, 0};
    ASSERT_EQ(m.load(&owner_vmsd, &b, 0), 0);
    EXPECT_EQ(b.after, 0x22222222u);
    EXPECT_EQ(u->enabled, 1);
    EXPECT_EQ(u->limit, 7u);
    EXPECT_EQ(u->period_frac, 0x55555555u);
    EXPECT_EQ(u->next_event, t->next_event);
    ASSERT_TRUE(timer_is_armed(u->timer));
    for (int i = 0; i < 4; i++) {
        advance(700000000);
        EXPECT_EQ(ptimer_get_count(u), ptimer_get_count(t));
        EXPECT_EQ(u->next_event, t->next_event);
    }
    ptimer_free(u);
}

}  // namespace
