// Clocks and timers against a host time source moved by hand: list order, callbacks that re-arm
// and cancel, frozen virtual time, guest ticks and the instruction clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/alarm-timer.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "fake_host_time.h"
#include "state/timer-state.h"

namespace {

struct TimerFixture : ::testing::Test {
    std::vector<ClockTimer *> timers;
    std::vector<std::string> log;

    void SetUp() override
    {
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
        timers_state = {};
        icount_mode = ICOUNT_OFF;
        icount_time_shift = 0;
        icount_bias = 0;
        icount_counter = 0;
        icount_last_lead = 0;
        vm_running = 0;
        alarm_timer = nullptr;
    }
    void TearDown() override
    {
        for (ClockTimer *t : timers) {
            timer_cancel(t);
            timer_release(t);
        }
        vm_running = 0;
        host_time_source_set(nullptr);
    }

    struct Named {
        TimerFixture *fx;
        std::string name;
        ClockTimer *timer = nullptr;
        std::function<void()> extra;
    };
    std::vector<std::unique_ptr<Named>> named;

    static void record(void *opaque)
    {
        auto *n = static_cast<Named *>(opaque);
        n->fx->log.push_back(n->name);
        if (n->extra)
            n->extra();
    }
    Named *make(Clock *clock, const std::string &name)
    {
        named.push_back(std::make_unique<Named>(Named{this, name}));
        Named *n = named.back().get();
        n->timer = timer_alloc(clock, record, n);
        timers.push_back(n->timer);
        return n;
    }
};

TEST_F(TimerFixture, ExpiredTimersRunInExpiryThenArmingOrder)
{
    struct Case {
        const char *name;
        int64_t expiry;
    };
    // Equal expiries run in the order they were armed; B is re-armed to move behind D.
    const Case cases[] = {{"A", 30}, {"B", 10}, {"C", 20}, {"D", 20}, {"E", 1000}};
    for (const Case &c : cases)
        timer_arm(make(rt_clock, c.name)->timer, clock_read(rt_clock) + c.expiry);
    timer_arm(named[1]->timer, clock_read(rt_clock) + 20);

    EXPECT_EQ(clock_first_timer(rt_clock), named[2]->timer);
    FakeHostTime::advance_ns(30 * 1000000LL);
    timers_run_expired(rt_clock);
    EXPECT_EQ(log, (std::vector<std::string>{"C", "D", "B", "A"}));
    // A timer that fired is unarmed; the one not yet due stays armed.
    EXPECT_FALSE(timer_is_armed(named[0]->timer));
    EXPECT_TRUE(timer_is_armed(named[4]->timer));
    EXPECT_TRUE(timer_is_due(named[4]->timer, named[4]->timer->expiry));
    EXPECT_FALSE(timer_is_due(named[4]->timer, named[4]->timer->expiry - 1));
    EXPECT_FALSE(timer_is_due(nullptr, INT64_MAX));
}

TEST_F(TimerFixture, CallbacksMayRearmAndCancel)
{
    Named *self = make(host_clock, "self");
    Named *victim = make(host_clock, "victim");
    Named *later = make(host_clock, "later");
    int64_t now = clock_read(host_clock);
    int runs = 0;
    // Re-armed at a time already reached: it runs again in the same pass, twice in all.
    self->extra = [&] {
        if (++runs < 2)
            timer_arm(self->timer, now);
        timer_cancel(victim->timer);
    };
    timer_arm(self->timer, now);
    timer_arm(victim->timer, now + 1);
    timer_arm(later->timer, now + 5);
    FakeHostTime::advance_ns(10);
    timers_run_expired(host_clock);
    EXPECT_EQ(log, (std::vector<std::string>{"self", "self", "later"}));
    EXPECT_FALSE(timer_is_armed(victim->timer));

    // A callback that arms its own timer in the future leaves it armed for the next pass.
    log.clear();
    self->extra = [&] { timer_arm(self->timer, clock_read(host_clock) + 100); };
    timer_arm(self->timer, clock_read(host_clock));
    timers_run_expired(host_clock);
    EXPECT_EQ(log, (std::vector<std::string>{"self"}));
    EXPECT_TRUE(timer_is_armed(self->timer));
}

TEST_F(TimerFixture, ClockUnitsAndSources)
{
    EXPECT_EQ(clock_read(rt_clock), FakeHostTime::monotonic / 1000000);
    EXPECT_EQ(clock_read(host_clock), FakeHostTime::time_of_day);
    Clock odd{7};   // any other kind reads as virtual
    EXPECT_EQ(clock_read(&odd), clock_read(vm_clock));

    // Without a monotonic clock, host_clock_ns falls back to the time of day.
    FakeHostTime::monotonic_available = false;
    host_time_source_set(&FakeHostTime::source);
    EXPECT_EQ(host_clock_ns(), FakeHostTime::time_of_day);
    FakeHostTime::monotonic_available = true;
    host_time_source_set(&FakeHostTime::source);
    EXPECT_EQ(host_clock_ns(), FakeHostTime::monotonic);
}

TEST_F(TimerFixture, VirtualTimeStandsStillWhileStopped)
{
    int64_t v0 = clock_read(vm_clock);
    FakeHostTime::advance_ns(5000);
    EXPECT_EQ(clock_read(vm_clock), v0);

    vm_start();
    FakeHostTime::advance_ns(700);
    EXPECT_EQ(clock_read(vm_clock), v0 + 700);
    int64_t tsc_running = guest_tsc_read();

    vm_stop(0);
    int64_t frozen = clock_read(vm_clock);
    FakeHostTime::advance_ns(1000000);
    EXPECT_EQ(clock_read(vm_clock), frozen);
    EXPECT_EQ(guest_tsc_read(), tsc_running);

    vm_start();
    FakeHostTime::advance_ns(40);
    EXPECT_EQ(clock_read(vm_clock), frozen + 40);
    EXPECT_EQ(guest_tsc_read(), tsc_running + 40);
}

TEST_F(TimerFixture, GuestTicksNeverGoBackwards)
{
    vm_start();
    int64_t a = guest_tsc_read();
    FakeHostTime::tsc -= 1000;   // the host counter jumps back
    int64_t b = guest_tsc_read();
    EXPECT_GE(b, a);
    FakeHostTime::tsc += 10;
    EXPECT_EQ(guest_tsc_read(), b + 10);
    vm_stop(0);
}

// A host that did not run the process for 100 ms, with a virtual timer due 1 ms into that time:
// virtual time and guest ticks come back at most 2 ms past the timer, as if the machine had been
// stopped for the rest, so the timer's interrupt is not merged with the ones after it. Guest
// ticks here run at three host counter ticks a nanosecond, the rate measured beforehand.
TEST_F(TimerFixture, AStalledHostIsHiddenPastTheNextTimer)
{
    vm_clock_catch_up_set(0);   // what is taken out alone; PaidBackAfterAStall pays it back
    auto advance = [](int64_t ns) {
        FakeHostTime::monotonic += ns;
        FakeHostTime::tsc += 3 * ns;
    };
    vm_start();
    int64_t v0 = clock_read(vm_clock), tsc0 = guest_tsc_read();
    advance(10000000);   // no timer armed: all of it shows
    EXPECT_EQ(clock_read(vm_clock), v0 + 10000000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 30000000);

    Named *tick = make(vm_clock, "tick");
    timer_arm(tick->timer, v0 + 11000000);
    advance(100000000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 13000000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 13000000);
    timers_run_expired(vm_clock);
    EXPECT_EQ(log, std::vector<std::string>{"tick"});
    // Then time runs on from there, and a later stall is measured against the next timer.
    advance(500000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 13500000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 13500000);
    timer_arm(tick->timer, v0 + 14000000);
    advance(1500000);    // 1 ms late: within the bound, nothing is taken out
    EXPECT_EQ(clock_read(vm_clock), v0 + 15000000);
    advance(50000000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 16000000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 16000000);

    // A timer armed in the past holds time where the guest last saw it until it runs, and
    // never takes it back.
    timers_run_expired(vm_clock);
    timer_arm(tick->timer, v0 + 1000000);
    advance(10000000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 16000000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 16000000);

    // Stopped, the machine's time stands; the offsets it resumes from carry what was taken out.
    timer_cancel(tick->timer);
    vm_stop(0);
    advance(1000000);
    vm_start();
    advance(1000000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 17000000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 17000000);
    vm_stop(0);
}

// The main thread's CPU time tells time the host took before any timer is due: host time that
// passed without it, and outside the main loop's waits, is taken out when it shows as a gap
// between two reads; running, and waiting in the main loop, show in full.
TEST_F(TimerFixture, HostTimeNotRunIsTakenOutBeforeTheNextTimer)
{
    vm_clock_catch_up_set(0);
    static int64_t cpu;
    cpu = 0;
    thread_cpu_source_set([] { return cpu; });
    vm_start();
    int64_t v0 = clock_read(vm_clock), tsc0 = guest_tsc_read();
    Named *tick = make(vm_clock, "tick");
    timer_arm(tick->timer, v0 + 100000000);
    FakeHostTime::advance_ns(10000000);   // run for 2 ms of it, right after the start
    cpu += 2000000;
    EXPECT_EQ(clock_read(vm_clock), v0 + 2000000);
    FakeHostTime::advance_ns(10000000);   // running all of it
    cpu += 10000000;
    EXPECT_EQ(clock_read(vm_clock), v0 + 12000000);
    FakeHostTime::advance_ns(20000000);   // run for 1 ms of it
    cpu += 1000000;
    EXPECT_EQ(guest_tsc_read(), tsc0 + 13000000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 13000000);
    FakeHostTime::advance_ns(15000000);   // waited for in the main loop
    host_wait_done(15000000);
    EXPECT_EQ(clock_read(vm_clock), v0 + 28000000);
    FakeHostTime::advance_ns(50000);      // a gap too small to look at shows in full
    EXPECT_EQ(clock_read(vm_clock), v0 + 28050000);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 28050000);
    FakeHostTime::advance_ns(300000);     // a short stop between two reads is taken out too
    EXPECT_EQ(clock_read(vm_clock), v0 + 28050000);
    vm_stop(0);
    thread_cpu_source_set(nullptr);
}

// What a stall took out is paid back: while guest code runs, virtual time and guest ticks gain an
// eighth of the host time run (a rate the guest cannot tell from its own progress); while the main
// loop waits, every processor idle, three times the host time waited, the wait shortened to a
// quarter of a timer's virtual time. Never past 2 ms beyond the earliest armed timer (what passes
// it is owed again); once all is paid, virtual time is back level with the host's.
TEST_F(TimerFixture, PaidBackAfterAStall)
{
    auto advance = [](int64_t ns) {
        FakeHostTime::monotonic += ns;
        FakeHostTime::tsc += 3 * ns;
    };
    constexpr int64_t ms = 1000000;
    vm_start();
    int64_t v0 = clock_read(vm_clock), tsc0 = guest_tsc_read();
    Named *tick = make(vm_clock, "tick");
    timer_arm(tick->timer, v0 + 1 * ms);
    advance(100 * ms);   // 97 ms taken out
    EXPECT_EQ(clock_read(vm_clock), v0 + 3 * ms);
    timers_run_expired(vm_clock);

    advance(8 * ms);     // running, nothing armed: 8 ms and 1 of the 97 owed
    EXPECT_EQ(clock_read(vm_clock), v0 + 12 * ms);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 12 * ms);
    timer_arm(tick->timer, v0 + 32 * ms);
    EXPECT_EQ(timers_next_deadline_ns(), 20 * ms * 8 / 9);

    // Waiting, no guest code sees the rate: 20 of the 96 owed are paid at once, up to the timer.
    EXPECT_TRUE(host_wait_begin(FakeHostTime::monotonic));
    EXPECT_EQ(timers_next_deadline_ns(), 0);
    EXPECT_EQ(clock_read(vm_clock), v0 + 32 * ms);
    advance(10 * ms);    // waited: 40 ms due, held at the bound
    host_wait_done(10 * ms);
    EXPECT_EQ(clock_read(vm_clock), v0 + 34 * ms);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 34 * ms);
    timers_run_expired(vm_clock);
    EXPECT_EQ(log, (std::vector<std::string>{"tick", "tick"}));

    EXPECT_TRUE(host_wait_begin(FakeHostTime::monotonic));
    EXPECT_EQ(clock_read(vm_clock), v0 + 118 * ms) << "nothing armed: all that is owed at once";
    advance(30 * ms);    // waited, nothing armed: 30 ms and the last 84 owed
    host_wait_done(30 * ms);
    EXPECT_EQ(clock_read(vm_clock), v0 + 148 * ms);
    EXPECT_EQ(guest_tsc_read(), tsc0 + 3 * 148 * ms);
    EXPECT_FALSE(host_wait_begin(FakeHostTime::monotonic));
    host_wait_done(0);
    advance(1 * ms);
    EXPECT_EQ(clock_read(vm_clock), v0 + 149 * ms);
    timer_arm(tick->timer, v0 + 159 * ms);
    EXPECT_EQ(timers_next_deadline_ns(), 10 * ms);
    timer_cancel(tick->timer);
    vm_stop(0);
}

TEST(U64MulDiv, Table)
{
    struct Case {
        uint64_t a;
        uint32_t b, c;
        uint64_t want;
    };
    const Case cases[] = {
        {1000000000000000000ULL, 3, 7, 428571428571428571ULL},
        {0, 12345, 7, 0},
        {UINT64_MAX, 1, 1, UINT64_MAX},
        {UINT64_MAX, 0xffffffffu, 0xffffffffu, UINT64_MAX},
        {1000000000ULL * 3600, 1193182, 1000000000, 1193182ULL * 3600},   // an hour of PIT ticks
        {123456789012345ULL, 32768, 1000000000, 123456789012345ULL * 32768 / 1000000000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(u64_mul_div(c.a, c.b, c.c), c.want) << c.a << " * " << c.b << " / " << c.c;
}

TEST_F(TimerFixture, InstructionClockConversions)
{
    icount_mode = ICOUNT_FIXED;
    struct Case {
        int shift;
        int64_t counter, bias;
        int64_t want_clock;
        int64_t ns, want_insns;
    };
    const Case cases[] = {
        {0, 100, 0, 100, 7, 7},
        {3, 100, 5, 805, 7, 1},      // 8 ns per instruction: 7 ns still costs one instruction
        {3, 0, -20, -20, 16, 2},
        {10, 2, 0, 2048, 1025, 2},
    };
    for (const Case &c : cases) {
        icount_time_shift = c.shift;
        icount_counter = c.counter;
        icount_bias = c.bias;
        EXPECT_EQ(icount_clock_read(), c.want_clock);
        EXPECT_EQ(clock_read(vm_clock), c.want_clock);
        EXPECT_EQ(guest_tsc_read(), c.want_clock);
        EXPECT_EQ(icount_ns_to_insns(c.ns), c.want_insns);
    }
}

TEST_F(TimerFixture, AdaptiveShiftFollowsTheLeadAndStaysInRange)
{
    icount_start_adaptive();
    timers.push_back(icount_rt_timer);
    timers.push_back(icount_vm_timer);
    EXPECT_EQ(icount_time_shift, 3);
    EXPECT_TRUE(timer_is_armed(icount_rt_timer));
    EXPECT_TRUE(timer_is_armed(icount_vm_timer));

    // Stopped: nothing changes.
    icount_counter = 1000000000;
    icount_adjust();
    EXPECT_EQ(icount_time_shift, 3);

    vm_start();
    // The guest runs far ahead of real time: the shift falls one step per adjustment, to 0.
    for (int i = 0; i < 20; i++) {
        icount_counter += 1000000000;
        icount_last_lead = 0;
        icount_adjust();
        EXPECT_GE(icount_time_shift, 0);
    }
    EXPECT_EQ(icount_time_shift, 0);
    // The bias keeps the virtual clock continuous across the change.
    int64_t v = clock_read(vm_clock);
    EXPECT_EQ(v, icount_bias + icount_counter);

    // Far behind: the shift rises, never past 10.
    for (int i = 0; i < 30; i++) {
        FakeHostTime::advance_ns(10000000000LL);
        icount_last_lead = 0;
        icount_adjust();
        EXPECT_LE(icount_time_shift, 10);
    }
    EXPECT_EQ(icount_time_shift, 10);

    // The adjustment ticks re-arm themselves: 1000 ms real time, 100 ms virtual time.
    icount_adjust_rt_tick(nullptr);
    EXPECT_EQ(icount_rt_timer->expiry, clock_read(rt_clock) + 1000);
    icount_adjust_vm_tick(nullptr);
    EXPECT_EQ(icount_vm_timer->expiry, clock_read(vm_clock) + 100000000);
    vm_stop(0);
}

// A loaded expiry may lie anywhere in the 64-bit range: the time left to it, and so the next
// deadline the alarm is set for, is worked out without overflow (the sanitizer build sees one).
TEST_F(TimerFixture, TimeLeftHoldsForExpiriesAtTheEndsOfTheRange)
{
    Named *v = make(vm_clock, "v"), *h = make(host_clock, "h");
    struct Case {
        int64_t expiry;
        int64_t left;
    } cases[] = {
        {INT64_MIN, 0}, {-1000, 0}, {0, 0}, {INT64_MAX, INT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expiry);
        for (Named *n : {v, h}) {
            timer_arm(n->timer, c.expiry);
            EXPECT_EQ(timer_time_left(n->timer), c.left);
        }
        EXPECT_EQ(timers_next_deadline_ns(), c.left);
    }
    timer_arm(v->timer, clock_read(vm_clock) + 5000);
    timer_arm(h->timer, INT64_MAX);
    EXPECT_EQ(timers_next_deadline_ns(), 5000);
}

// A dynamic-ticks alarm timer that counts its rearms.
int fake_rearms;
void fake_rearm(AlarmTimer *) { fake_rearms++; }

TEST_F(TimerFixture, OnlyANewHeadRearmsTheAlarm)
{
    AlarmTimer fake = {"fake", ALARM_FLAG_DYNTICKS, nullptr, nullptr, fake_rearm, 0};
    alarm_timer = &fake;
    fake_rearms = 0;
    Named *a = make(rt_clock, "a");
    Named *b = make(rt_clock, "b");
    timer_arm(a->timer, 100);
    EXPECT_EQ(fake_rearms, 1);
    timer_arm(b->timer, 200);   // behind the head
    EXPECT_EQ(fake_rearms, 1);
    fake.flags |= ALARM_FLAG_EXPIRED;
    timer_arm(b->timer, 50);    // new head, but the alarm already fired: the pass rearms it
    EXPECT_EQ(fake_rearms, 1);
    fake.flags &= ~ALARM_FLAG_EXPIRED;
    timer_arm(a->timer, 10);
    EXPECT_EQ(fake_rearms, 2);
    alarm_timer = nullptr;
}

} // namespace
