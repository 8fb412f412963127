// Alarm timers: -clock selection, the choice at start, the dynamic-ticks deadline and the alarm
// signal handler's decision to act.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/alarm-timer.h"
#include "core/event-loop.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "fake_host_time.h"

namespace {

struct AlarmFixture : ::testing::Test {
    AlarmTimer saved[ALARM_TIMER_ROWS + 1];
    std::vector<ClockTimer *> timers;

    void SetUp() override
    {
        memcpy(saved, alarm_timers, sizeof(saved));
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
        timers_state = {};
        icount_mode = ICOUNT_OFF;
        vm_running = 0;
        alarm_timer = nullptr;
    }
    void TearDown() override
    {
        alarm_timer_quit();
        for (ClockTimer *t : timers) {
            timer_cancel(t);
            timer_release(t);
        }
        memcpy(alarm_timers, saved, sizeof(saved));
        host_time_source_set(nullptr);
        event_notify_wfd = -1;
    }
    static void nothing(void *) {}
    ClockTimer *armed(Clock *clock, int64_t expiry)
    {
        ClockTimer *t = timer_alloc(clock, nothing, nullptr);
        timers.push_back(t);
        timer_arm(t, expiry);
        return t;
    }
    static std::vector<std::string> names()
    {
        std::vector<std::string> v;
        for (AlarmTimer *t = alarm_timers; t->name; t++)
            v.push_back(t->name);
        return v;
    }
};

TEST_F(AlarmFixture, ClockSelection)
{
    struct Case {
        std::vector<const char *> args;   // successive -clock options
        int last_result;
        std::vector<std::string> rows;
        const char *stderr_text;
    };
    const Case cases[] = {
        {{"unix,dynticks"}, 0, {"unix", "dynticks"}, ""},
        {{"rtc"}, 0, {"rtc"}, ""},
        {{",,hpet,,"}, 0, {"hpet"}, ""},
        {{"unix,unix,rtc"}, 0, {"unix", "rtc"}, ""},
        {{"bogus"}, -1, {"dynticks", "hpet", "rtc", "unix"}, "Unknown clock bogus\n"},
        {{"bogus,unix"}, 0, {"unix"}, "Unknown clock bogus\n"},
        {{""}, -1, {"dynticks", "hpet", "rtc", "unix"}, ""},
        // A second option only sees what the first one left.
        {{"unix,rtc", "dynticks,rtc"}, 0, {"rtc"}, "Unknown clock dynticks\n"},
    };
    for (const Case &c : cases) {
        memcpy(alarm_timers, saved, sizeof(saved));
        testing::internal::CaptureStderr();
        int r = 0;
        for (const char *arg : c.args)
            r = alarm_timer_select(arg);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.last_result) << c.args.back();
        EXPECT_EQ(names(), c.rows) << c.args.back();
        EXPECT_EQ(err, c.stderr_text) << c.args.back();
    }
}

TEST_F(AlarmFixture, ListPrintsRowsInOrder)
{
    testing::internal::CaptureStdout();
    alarm_timer_list_print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Available alarm timers, in order of precedence:\ndynticks\nhpet\nrtc\nunix\n");
}

TEST_F(AlarmFixture, StartTakesTheFirstRowThatWorks)
{
    ASSERT_EQ(alarm_timer_init(), 0);
    if (access("/dev/hpet", F_OK) != 0 && access("/dev/rtc", F_OK) != 0) {
        EXPECT_STREQ(alarm_timer->name, "dynticks");
    }
    alarm_timer_quit();
    EXPECT_EQ(alarm_timer, nullptr);

    // Without the devices their rows fail and the next row is tried.
    if (access("/dev/hpet", F_OK) == 0 || access("/dev/rtc", F_OK) == 0)
        GTEST_SKIP() << "this host has /dev/hpet or /dev/rtc";
    ASSERT_EQ(alarm_timer_select("hpet,rtc,unix"), 0);
    ASSERT_EQ(alarm_timer_init(), 0);
    EXPECT_STREQ(alarm_timer->name, "unix");
    alarm_timer_quit();
    ASSERT_EQ(alarm_timer_select("rtc"), 0);
    EXPECT_EQ(alarm_timer_init(), -1);
    EXPECT_EQ(alarm_timer, nullptr);
}

TEST_F(AlarmFixture, DynticksDeadline)
{
    struct Case {
        const char *what;
        int64_t rt_ms, vm_ns, host_ns;   // -1: no timer on that clock
        long turn_us;                    // the running processor's turn limit, 0: none
        long want_us;
    };
    const Case cases[] = {
        {"real-time timer in 2 ms", 2, -1, -1, 0, 2000},
        {"virtual timer in 100 ns hits the floor", -1, 100, -1, 0, 250},
        {"virtual timer in 1000001 ns rounds up", -1, 1000001, -1, 0, 1001},
        {"host timer sooner than virtual", -1, 9000000, 3000000, 0, 3000},
        {"overdue virtual timer", -1, -50000, -1, 0, 250},
        {"real-time timer sooner than virtual", 1, 5000000, -1, 0, 1000},
        {"nothing on virtual or host", 100, -1, -1, 0, 100000},
        {"a turn limit sooner than the timers", -1, 9000000, -1, 600, 600},
        {"a turn limit later than the timers", 2, -1, -1, 5000, 2000},
        {"a turn limit with nothing armed", -1, -1, -1, 250, 250},
    };
    for (const Case &c : cases) {
        for (ClockTimer *t : timers)
            timer_cancel(t);
        if (c.rt_ms >= 0)
            armed(rt_clock, clock_read(rt_clock) + c.rt_ms);
        if (c.vm_ns != -1)
            armed(vm_clock, clock_read(vm_clock) + c.vm_ns);
        if (c.host_ns >= 0)
            armed(host_clock, clock_read(host_clock) + c.host_ns);
        alarm_turn_limit_us = c.turn_us;
        EXPECT_EQ(dynticks_deadline_us(), c.want_us) << c.what;
    }
    alarm_turn_limit_us = 0;
    // Under instruction counting the virtual and host clocks give no deadline.
    for (ClockTimer *t : timers)
        timer_cancel(t);
    icount_mode = ICOUNT_FIXED;
    armed(vm_clock, 100);
    EXPECT_EQ(dynticks_deadline_us(), INT32_MAX);
    icount_mode = ICOUNT_OFF;
}

TEST_F(AlarmFixture, DynticksProgramsTheHostTimer)
{
    AlarmTimer *t = &alarm_timers[0];
    ASSERT_STREQ(t->name, "dynticks");
    ASSERT_EQ(t->start(t), 0);
    alarm_timer = t;
    struct itimerspec its;
    // Nothing armed: the host timer stays off.
    dynticks_rearm(t);
    ASSERT_EQ(timer_gettime((timer_t)t->priv, &its), 0);
    EXPECT_EQ(its.it_value.tv_sec, 0);
    EXPECT_EQ(its.it_value.tv_nsec, 0);

    // A real-time timer 2 s ahead (far enough that the host timer has not fired when we look).
    armed(rt_clock, clock_read(rt_clock) + 2000);
    ASSERT_EQ(timer_gettime((timer_t)t->priv, &its), 0);
    int64_t left_us = its.it_value.tv_sec * 1000000LL + its.it_value.tv_nsec / 1000;
    EXPECT_GT(left_us, 1900000);
    EXPECT_LE(left_us, 2000000);
    EXPECT_EQ(its.it_interval.tv_sec, 0);
    EXPECT_EQ(its.it_interval.tv_nsec, 0);

    // A later deadline leaves the sooner one in place.
    armed(host_clock, clock_read(host_clock) + 5000000000LL);
    dynticks_rearm(t);
    ASSERT_EQ(timer_gettime((timer_t)t->priv, &its), 0);
    EXPECT_LE(its.it_value.tv_sec * 1000000LL + its.it_value.tv_nsec / 1000, 2000000);

    // A sooner one moves it earlier.
    ClockTimer *soon = armed(rt_clock, clock_read(rt_clock) + 1000);
    ASSERT_EQ(timer_gettime((timer_t)t->priv, &its), 0);
    left_us = its.it_value.tv_sec * 1000000LL + its.it_value.tv_nsec / 1000;
    EXPECT_GT(left_us, 900000);
    EXPECT_LE(left_us, 1000000);

    // Once the host timer has fired, a deadline later than the one it fired for sets it again.
    timer_arm(soon, clock_read(rt_clock));   // due now: the host timer fires after the 250 us floor
    alarm_pending = 0;
    for (int i = 0; i < 2000 && !alarm_pending; i++) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    ASSERT_EQ(alarm_pending, 1) << "the host timer fired";
    t->flags &= ~ALARM_FLAG_EXPIRED;
    timer_cancel(soon);
    dynticks_rearm(t);
    ASSERT_EQ(timer_gettime((timer_t)t->priv, &its), 0);
    left_us = its.it_value.tv_sec * 1000000LL + its.it_value.tv_nsec / 1000;
    EXPECT_GT(left_us, 1900000);
    EXPECT_LE(left_us, 2000000);
    signal(SIGALRM, SIG_DFL);
}

TEST_F(AlarmFixture, HandlerActsOnlyWhenSomethingIsDue)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    event_notify_wfd = fds[1];
    AlarmTimer unix_row = {"unix", 0, nullptr, nullptr, nullptr, 0};
    alarm_timer = &unix_row;
    alarm_pending = 0;
    char buf[8];

    // The periodic ticks of a non-dynamic timer with nothing due do nothing.
    ClockTimer *later = armed(rt_clock, clock_read(rt_clock) + 10);
    alarm_signal_handler(SIGALRM);
    EXPECT_EQ(alarm_pending, 0);
    EXPECT_EQ(read(fds[0], buf, sizeof(buf)), -1);
    EXPECT_FALSE(unix_row.flags & ALARM_FLAG_EXPIRED);

    // A due timer: one byte, the expired flag and the pending flag.
    timer_arm(later, clock_read(rt_clock));
    alarm_signal_handler(SIGALRM);
    EXPECT_EQ(alarm_pending, 1);
    EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 1);
    EXPECT_TRUE(unix_row.flags & ALARM_FLAG_EXPIRED);

    // A due virtual timer is ignored under instruction counting.
    timer_cancel(later);
    alarm_pending = 0;
    icount_mode = ICOUNT_FIXED;
    icount_time_shift = 0;
    armed(vm_clock, INT64_MIN);
    alarm_signal_handler(SIGALRM);
    EXPECT_EQ(alarm_pending, 0);
    icount_mode = ICOUNT_OFF;
    alarm_signal_handler(SIGALRM);
    EXPECT_EQ(alarm_pending, 1);

    // A dynamic-ticks timer always acts.
    for (ClockTimer *t : timers)
        timer_cancel(t);
    AlarmTimer dyn = {"dynticks", ALARM_FLAG_DYNTICKS, nullptr, nullptr, nullptr, 0};
    alarm_timer = &dyn;
    alarm_pending = 0;
    alarm_signal_handler(SIGALRM);
    EXPECT_EQ(alarm_pending, 1);
    alarm_timer = nullptr;
    close(fds[0]);
    close(fds[1]);
}

} // namespace

namespace {

int alarm_callback_runs;
void count_run(void *) { alarm_callback_runs++; }

// With SIGALRM and with another signal named for the timer (a process keeping SIGALRM for
// itself): the other leaves SIGALRM's disposition alone, and the interval timer, which can raise
// only SIGALRM, is not started.
TEST(AlarmTimerLive, DynticksWakesTheEventLoopForATimer)
{
    host_time_source_set(nullptr);
    clocks_init();
    ASSERT_EQ(event_notify_init(), 0);
    for (int signo : {SIGALRM, SIGRTMIN}) {
        SCOPED_TRACE(signo);
        alarm_timer_signal = signo;
        AlarmTimer *t = &alarm_timers[0];
        ASSERT_STREQ(t->name, "dynticks");
        ASSERT_EQ(t->start(t), 0);
        alarm_timer = t;
        alarm_pending = 0;
        alarm_callback_runs = 0;
        struct sigaction alrm;
        sigaction(SIGALRM, nullptr, &alrm);
        EXPECT_EQ(alrm.sa_handler == alarm_signal_handler, signo == SIGALRM);
        AlarmTimer *unix_row = &alarm_timers[ALARM_TIMER_ROWS - 1];
        ASSERT_STREQ(unix_row->name, "unix");
        if (signo != SIGALRM) {
            EXPECT_EQ(unix_row->start(unix_row), -1);
        }

        ClockTimer *timer = timer_alloc(rt_clock, count_run, nullptr);
        timer_arm(timer, clock_read(rt_clock) + 20);
        // One pass with a long timeout: the alarm signal, not the timeout, ends the wait, and the
        // pass then runs the timer.
        for (int i = 0; i < 3 && !alarm_callback_runs; i++)
            main_loop_wait(5000);
        EXPECT_EQ(alarm_callback_runs, 1);
        EXPECT_EQ(alarm_pending, 1) << "set by the signal handler";
        EXPECT_FALSE(timer_is_armed(timer));

        timer_release(timer);
        alarm_timer_quit();
        signal(signo, SIG_DFL);
    }
    alarm_timer_signal = SIGALRM;
}

} // namespace
