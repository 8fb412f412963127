// The MC146818 RTC through ports 0x70/0x71, IRQ 8 and a virtual RTC clock the test moves: data
// and hour modes, the second update with UIP, the calendar, SET, periodic rates, alarm and
// update interrupts, register C, the divider, the drift fix, HPET silencing and saved state.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/module.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "hw/pc/hpet.h"
#include "hw/pc/mc146818rtc.h"
#include "pc_test_util.h"

namespace {

// The RTC follows the virtual clock here (as with -rtc clock=vm), started at a time-of-day sized
// value so the 32768 Hz conversions run on numbers as large as the host clock gives.
constexpr int64_t RTC_EPOCH = 1700000000LL * 1000000000LL;
constexpr int64_t MS = 1000000;

uint8_t cmos_read(int index)
{
    ioport_write_byte(0x70, uint32_t(index));
    return uint8_t(ioport_read_byte(0x71));
}

void cmos_write(int index, int value)
{
    ioport_write_byte(0x70, uint32_t(index));
    ioport_write_byte(0x71, uint32_t(value));
}

struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec, int wday)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_wday = wday;
    return tm;
}

// A fresh RTC for every test (its drift fix is chosen when it is made), on the process's ISA
// bus; destroyed with the test, it gives back its ports, timers and interrupt.
struct IsaRtc {
    RtcState *rtc = nullptr;
    int saved_drift_fix = settings.rtc_td_hack;

    explicit IsaRtc(int drift_fix)
    {
        rtc_clock = vm_clock;
        if (!odev_find_kind("mc146818rtc"))
            module_init_run(MODULE_INIT_DEVICE);
        if (!isa_bus_get()) {
            isa_bus_create(nullptr);
            static IrqLine **board_lines = irq_allocate_lines([](void *, int, int) {}, nullptr, ISA_NUM_IRQ);
            isa_bus_set_irqs(board_lines);
        }
        settings.rtc_td_hack = drift_fix;
        rtc = rtc_create(2000);
    }
    ~IsaRtc()
    {
        odev_destroy(&rtc->dev.odev);
        settings.rtc_td_hack = saved_drift_fix;
    }
};

struct RtcBench : ::testing::Test {
    ManualVirtualClock clock{RTC_EPOCH};
    LineRecorder irq{1};
    std::unique_ptr<IsaRtc> isa;
    RtcState *s = nullptr;
    virtual int drift_fix() const { return 0; }

    void SetUp() override
    {
        isa = std::make_unique<IsaRtc>(drift_fix());
        s = isa->rtc;
        s->irq = irq.lines[0];
        hpet_statep = nullptr;
        s->irq_coalesced = 0;
        cmos_write(RTC_REG_A, 0x26);
        cmos_write(RTC_REG_B, 0x02);
        // Finish an update already in progress (creation starts with the second half).
        if (timer_is_armed(s->second_timer2))
            ManualVirtualClock::run_until(s->second_timer2->expiry);
        cmos_read(RTC_REG_C);
        irq.changes.clear();
    }
    void TearDown() override { isa.reset(); }
    // Runs through the next second: the advance, then the register update 10 ms later.
    void next_update()
    {
        ManualVirtualClock::run_until(s->next_second_time);
        ManualVirtualClock::run_until(s->second_timer2->expiry);
    }
};

TEST_F(RtcBench, CreationSetsRegistersCenturyAndIndexPort)
{
    EXPECT_EQ(s->base_year, 2000);
    EXPECT_EQ(cmos_read(RTC_REG_A) & 0x7f, 0x26);
    EXPECT_EQ(cmos_read(RTC_REG_D), 0x80);
    EXPECT_EQ(ioport_read_byte(0x70), 0xffu);
    EXPECT_EQ(s->cmos_data[0x32], s->cmos_data[0x37]);
    EXPECT_EQ(s->cmos_data[0x32], 0x20);  // BCD century of today's date
    // Register D and C ignore writes; the index port drops bit 7.
    cmos_write(RTC_REG_D, 0);
    EXPECT_EQ(cmos_read(RTC_REG_D), 0x80);
    cmos_write(0x80 | 0x40, 0x5a);
    EXPECT_EQ(s->cmos_data[0x40], 0x5a);
    rtc_cmos_write(s, 0x41, 0x1a5);
    rtc_cmos_write(s, 200, 1);
    EXPECT_EQ(cmos_read(0x41), 0xa5);
}

TEST_F(RtcBench, TimeRegistersInEachDataAndHourMode)
{
    struct Case {
        uint8_t reg_b;
        int hour;
        uint8_t hours, minutes, year, month;
    };
    const Case cases[] = {
        {0x02, 13, 0x13, 0x05, 0x09, 0x12},  // 24-hour BCD
        {0x00, 13, 0x81, 0x05, 0x09, 0x12},  // 12-hour BCD: 1 PM
        {0x00, 0, 0x00, 0x05, 0x09, 0x12},   // 12-hour BCD: 00:05 shows hour 0
        {0x00, 12, 0x80, 0x05, 0x09, 0x12},
        {0x06, 13, 13, 5, 9, 12},            // 24-hour binary
        {0x04, 23, 0x80 | 11, 5, 9, 12},     // 12-hour binary
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "B=" << int(c.reg_b) << " hour " << c.hour);
        cmos_write(RTC_REG_B, c.reg_b);
        struct tm tm = make_tm(2009, 12, 31, c.hour, 5, 59, 4);
        rtc_set_date(s, &tm);
        EXPECT_EQ(cmos_read(RTC_HOURS), c.hours);
        EXPECT_EQ(cmos_read(RTC_MINUTES), c.minutes);
        EXPECT_EQ(cmos_read(RTC_YEAR), c.year);
        EXPECT_EQ(cmos_read(RTC_MONTH), c.month);
        EXPECT_EQ(cmos_read(RTC_DAY_OF_WEEK), 5);
        // Writing the hour register back gives the same time of day.
        cmos_write(RTC_HOURS, c.hours);
        EXPECT_EQ(s->current_tm.tm_hour, c.hour);
    }
    // With base year 2000, year register 0x10 (BCD) is 2010.
    cmos_write(RTC_REG_B, 0x02);
    cmos_write(RTC_YEAR, 0x10);
    EXPECT_EQ(s->current_tm.tm_year, 110);
}

TEST_F(RtcBench, UpdateInProgressForTenMillisecondsThenTheRegistersChange)
{
    struct tm tm = make_tm(2010, 6, 15, 10, 20, 30, 2);
    rtc_set_date(s, &tm);
    next_update();
    uint8_t sec = cmos_read(RTC_SECONDS);
    int64_t second = s->next_second_time;  // the next update starts here
    ManualVirtualClock::run_until(second - 1);
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, 0);
    ManualVirtualClock::run_until(second);
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, REG_A_UIP);
    EXPECT_EQ(cmos_read(RTC_SECONDS), sec);  // not yet changed
    ManualVirtualClock::run_until(second + 10 * MS - 1);
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, REG_A_UIP);
    ManualVirtualClock::run_until(second + 10 * MS);
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, 0);
    EXPECT_EQ(cmos_read(RTC_SECONDS), sec + 1);
    EXPECT_EQ(s->next_second_time, second + 1000 * MS);
    // UIP cannot be written.
    cmos_write(RTC_REG_A, 0xa6);
    EXPECT_EQ(cmos_read(RTC_REG_A), 0x26);
}

TEST_F(RtcBench, CalendarRollsOverMonthsYearsAndLeapDays)
{
    struct Case {
        struct tm from;
        int year, mon, mday, wday;
    };
    const Case cases[] = {
        {make_tm(2100, 2, 28, 23, 59, 59, 0), 2100, 3, 1, 1},   // 2100 is not a leap year
        {make_tm(2004, 2, 28, 23, 59, 59, 6), 2004, 2, 29, 0},  // 2004 is
        {make_tm(2000, 2, 28, 23, 59, 59, 1), 2000, 2, 29, 2},  // so is 2000
        {make_tm(2009, 12, 31, 23, 59, 59, 4), 2010, 1, 1, 5},
        {make_tm(2010, 4, 30, 23, 59, 59, 5), 2010, 5, 1, 6},
        {make_tm(2010, 1, -1, 23, 59, 59, 3), 2010, 1, 1, 4},   // a day below 1 becomes 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.tm_year + 1900 << "-" << c.from.tm_mon + 1 << "-" << c.from.tm_mday);
        next_update();
        rtc_set_date(s, &c.from);
        next_update();
        EXPECT_EQ(s->current_tm.tm_year + 1900, c.year);
        EXPECT_EQ(s->current_tm.tm_mon + 1, c.mon);
        EXPECT_EQ(s->current_tm.tm_mday, c.mday);
        EXPECT_EQ(s->current_tm.tm_wday, c.wday);
        EXPECT_EQ(s->current_tm.tm_hour, 0);
        EXPECT_EQ(cmos_read(RTC_DAY_OF_MONTH), uint8_t((c.mday / 10) << 4 | c.mday % 10));
    }
}

TEST_F(RtcBench, SetHoldsTheRegistersAndTheGuestsTimeIsTakenWhenReleased)
{
    struct tm tm = make_tm(2010, 6, 15, 10, 20, 30, 2);
    rtc_set_date(s, &tm);
    next_update();
    cmos_write(RTC_REG_B, 0x82 | REG_B_UIE);
    EXPECT_EQ(cmos_read(RTC_REG_B), 0x82);  // UIE dropped with SET
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, 0);
    uint8_t sec = cmos_read(RTC_SECONDS);
    next_update();
    next_update();
    EXPECT_EQ(cmos_read(RTC_SECONDS), sec);       // frozen
    EXPECT_EQ(s->current_tm.tm_sec, 33);          // still counting
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, 0);
    cmos_write(RTC_HOURS, 0x07);
    cmos_write(RTC_MINUTES, 0x45);
    cmos_write(RTC_SECONDS, 0x00);
    EXPECT_EQ(s->current_tm.tm_hour, 10);         // not taken while SET
    cmos_write(RTC_REG_B, 0x02);
    EXPECT_EQ(s->current_tm.tm_hour, 7);
    EXPECT_EQ(s->current_tm.tm_min, 45);
    EXPECT_EQ(s->current_tm.tm_sec, 0);
    next_update();
    EXPECT_EQ(cmos_read(RTC_SECONDS), 0x01);
}

TEST_F(RtcBench, PeriodicRatesFromRegisterA)
{
    struct Case {
        uint8_t reg_a;
        int64_t period_ns;
    };
    const Case cases[] = {
        {0x2f, 500000000},  // 2 Hz
        {0x26, 976562},     // 1024 Hz
        {0x23, 122070},     // 8192 Hz
        {0x21, 3906250},    // rate 1 acts as rate 8: 256 Hz
        {0x22, 7812500},    // rate 2 as 9: 128 Hz
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.reg_a));
        cmos_write(RTC_REG_A, c.reg_a);
        cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
        ASSERT_TRUE(timer_is_armed(s->periodic_timer));
        int64_t first = s->next_periodic_time;
        EXPECT_GT(first, ManualVirtualClock::now());
        EXPECT_LE(first - ManualVirtualClock::now(), c.period_ns + 2);
        // Eight ticks, each taken by reading register C.
        for (int i = 0; i < 8; i++) {
            ManualVirtualClock::run_until(s->next_periodic_time);
            EXPECT_EQ(irq.level[0], 1);
            EXPECT_EQ(cmos_read(RTC_REG_C) & 0xc0, 0xc0);
            EXPECT_EQ(irq.level[0], 0);
        }
        EXPECT_NEAR(double(s->next_periodic_time - first), double(8 * c.period_ns), 9.0);
        cmos_write(RTC_REG_B, 0x02);
        EXPECT_FALSE(timer_is_armed(s->periodic_timer));
    }
    // Rate 0 stops the periodic interrupt even with PIE set.
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
    cmos_write(RTC_REG_A, 0x20);
    EXPECT_FALSE(timer_is_armed(s->periodic_timer));
}

TEST_F(RtcBench, AlarmAndUpdateEndedInterrupts)
{
    struct tm tm = make_tm(2010, 6, 15, 13, 20, 30, 2);
    rtc_set_date(s, &tm);
    next_update();  // 13:20:31
    ioport_write_byte(0x70, RTC_REG_C);
    EXPECT_EQ(ioport_read_byte(0x71), uint32_t(REG_C_UF));  // UF is set without UIE, no IRQ
    EXPECT_EQ(irq.rises(0), 0);

    cmos_write(RTC_SECONDS_ALARM, 0x33);
    cmos_write(RTC_MINUTES_ALARM, 0xc0);  // don't care
    cmos_write(RTC_HOURS_ALARM, 0x13);
    cmos_write(RTC_REG_B, 0x02 | REG_B_AIE);
    next_update();  // :32, no match
    EXPECT_EQ(cmos_read(RTC_REG_C), REG_C_UF);
    next_update();  // :33
    EXPECT_EQ(irq.level[0], 1);
    EXPECT_EQ(cmos_read(RTC_REG_C), REG_C_IRQF | REG_C_AF | REG_C_UF);
    EXPECT_EQ(irq.level[0], 0);
    EXPECT_EQ(cmos_read(RTC_REG_C), 0);  // the read cleared it

    // In 12-hour mode the alarm compares with the hour register's 12-hour form.
    cmos_write(RTC_REG_B, 0x00);
    cmos_write(RTC_HOURS, 0x81);
    cmos_write(RTC_SECONDS_ALARM, 0xff);
    cmos_write(RTC_HOURS_ALARM, 0x81);
    cmos_write(RTC_REG_B, REG_B_AIE);
    next_update();
    EXPECT_EQ(cmos_read(RTC_REG_C) & REG_C_AF, REG_C_AF);

    cmos_write(RTC_REG_B, 0x02 | REG_B_UIE);
    irq.changes.clear();
    next_update();
    EXPECT_EQ(irq.rises(0), 1);
    EXPECT_EQ(cmos_read(RTC_REG_C), REG_C_IRQF | REG_C_UF);
}

TEST_F(RtcBench, DividerOtherThan32kHzStopsTheClock)
{
    struct tm tm = make_tm(2010, 6, 15, 10, 20, 30, 2);
    rtc_set_date(s, &tm);
    cmos_write(RTC_REG_A, 0x66);  // divider 110: held in reset
    ManualVirtualClock::advance(3500 * MS);
    EXPECT_EQ(s->current_tm.tm_sec, 30);
    EXPECT_EQ(cmos_read(RTC_REG_A) & REG_A_UIP, 0);
    cmos_write(RTC_REG_A, 0x26);
    ManualVirtualClock::advance(2000 * MS);
    EXPECT_EQ(s->current_tm.tm_sec, 32);
}

TEST_F(RtcBench, HpetLegacyModeSilencesTheRtcsInterrupts)
{
    HpetState legacy{};
    legacy.config = HPET_CFG_LEGACY;
    hpet_statep = &legacy;
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE | REG_B_UIE);
    EXPECT_FALSE(timer_is_armed(s->periodic_timer));  // no PIE ticks while silenced
    next_update();
    EXPECT_EQ(irq.rises(0), 0);
    EXPECT_EQ(cmos_read(RTC_REG_C), REG_C_IRQF | REG_C_UF);  // the flags are still kept
    hpet_statep = nullptr;
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
    EXPECT_TRUE(timer_is_armed(s->periodic_timer));
}

TEST_F(RtcBench, ResetClearsInterruptEnablesAndSavedStateRoundTrips)
{
    struct tm tm = make_tm(2011, 3, 4, 5, 6, 7, 5);
    rtc_set_date(s, &tm);
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE | REG_B_AIE | REG_B_SQWE | REG_B_UIE);
    cmos_write(0x50, 0x77);
    ManualVirtualClock::run_until(s->next_periodic_time);
    SavevmSection *se = section_of("mc146818rtc", s);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->instance_id, 0x70);
    EXPECT_EQ(se->version_id, 2);
    StateBytes st;
    st.save(se->vmsd, s);
    EXPECT_EQ(st.bytes.size(), 128u + 1 + 7 * 4 + 5 * 8 + 4 + 4);

    RtcState saved = *s;
    s->irq->handler(s->irq->opaque, s->irq->n, 1);
    s->dev.odev.info->reset(&s->dev.odev);
    EXPECT_EQ(cmos_read(RTC_REG_B), 0x02 | REG_B_UIE);
    EXPECT_EQ(irq.level[0], 0);
    ioport_write_byte(0x70, RTC_REG_C);
    EXPECT_EQ(ioport_read_byte(0x71), 0u);

    cmos_write(0x50, 0);
    ASSERT_EQ(st.load(se->vmsd, s, 2), 0);
    EXPECT_EQ(0, memcmp(s->cmos_data, saved.cmos_data, 128));
    EXPECT_EQ(s->current_tm.tm_mday, 4);
    EXPECT_EQ(s->next_periodic_time, saved.next_periodic_time);
    EXPECT_EQ(s->periodic_timer->expiry, saved.periodic_timer->expiry);
    EXPECT_EQ(s->second_timer2->expiry, saved.second_timer2->expiry);
    // A version 1 stream has neither coalesced count nor period.
    StateBytes v1;
    v1.bytes.assign(st.bytes.begin(), st.bytes.end() - 8);
    ASSERT_EQ(v1.load(se->vmsd, s, 1), 0);
    cmos_write(RTC_REG_B, 0x02);
}

// Seconds from one broken-down time to another, in 64 bits (the host's time_t is 32).
int64_t seconds_between(const struct tm &a, const struct tm &b)
{
    auto days = [](const struct tm &t) {   // days since 1970-01-01 of a proleptic Gregorian date
        int64_t y = int64_t(t.tm_year) + 1900 - (t.tm_mon < 2), m = t.tm_mon < 2 ? t.tm_mon + 13 : t.tm_mon + 1;
        int64_t era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
        int64_t doy = (153 * (m - 3) + 2) / 5 + t.tm_mday - 1, doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    auto secs = [&](const struct tm &t) { return days(t) * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; };
    return secs(b) - secs(a);
}

// A loaded schedule far from now: the calendar takes the missed whole seconds at once (none
// while the divider holds the clock), and the second and periodic timers start again near now,
// instead of catching up one callback per step for as long as the gap lasts (for ever for 0).
TEST_F(RtcBench, LoadedSchedulesFarFromNowAreRebasedAndTheCalendarCatchesUp)
{
    constexpr int64_t DAY = 86400LL * 1000 * MS;
    struct Case {
        const char *what;
        int64_t next_second_time;   // relative to now, or INT64_MIN for a stream's 0
        uint8_t reg_a;
        int64_t seconds_gained;     // -1: the gap from 0 to now
    };
    const Case cases[] = {
        {"a crafted 0", INT64_MIN, 0x26, -1},
        {"three days old", -3 * DAY + 400 * MS, 0x26, 3 * 86400 - 1},
        {"held by the divider", -3 * DAY, 0x76, 0},
        {"an hour ahead", 3600 * 1000 * MS, 0x26, 0},
        {"in time", 500 * MS, 0x26, 0},
    };
    SavevmSection *se = section_of("mc146818rtc", s);
    ASSERT_NE(se, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct tm from = make_tm(2011, 3, 4, 5, 6, 7, 5);
        rtc_set_date(s, &from);
        cmos_write(RTC_REG_A, c.reg_a);
        cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
        int64_t now = ManualVirtualClock::now();
        int64_t next = c.next_second_time == INT64_MIN ? 0 : now + c.next_second_time;
        s->next_second_time = next;
        s->next_periodic_time = 0;
        timer_arm(s->second_timer, next);
        timer_arm(s->periodic_timer, 0);
        StateBytes st;
        st.save(se->vmsd, s);
        ASSERT_EQ(st.load(se->vmsd, s, 2), 0);

        int64_t gained = c.seconds_gained < 0 ? now / (1000 * MS) : c.seconds_gained;
        EXPECT_EQ(seconds_between(from, s->current_tm), gained);
        EXPECT_GE(s->next_second_time, now - 1000 * MS);
        EXPECT_LE(s->next_second_time, now + 1000 * MS);
        int64_t second = timer_is_armed(s->second_timer) ? s->second_timer->expiry : s->second_timer2->expiry;
        EXPECT_GE(second, now - 1000 * MS);
        EXPECT_GT(s->periodic_timer->expiry, now);
        EXPECT_LE(s->periodic_timer->expiry, now + 1000 * MS);
        ManualVirtualClock::advance(2000 * MS);   // the clock goes on from there, a second a second
        int64_t more = seconds_between(from, s->current_tm) - gained;
        if (c.reg_a == 0x26) {
            EXPECT_GE(more, 1);
            EXPECT_LE(more, 3);
        } else {
            EXPECT_EQ(more, 0);
        }
    }
    cmos_write(RTC_REG_A, 0x26);
    cmos_write(RTC_REG_B, 0x02);
}

// The clock moved far under running timers (the virtual clock of a loaded stream under -rtc
// clock=vm, or a step of the host's time of day): the calendar takes the missed seconds at once
// and the second and periodic timers go on from now, instead of one callback per missed second
// and per missed periodic tick (for a day at 1024 Hz, 88 million callbacks with the main loop held).
TEST_F(RtcBench, ClockMovedFarUnderTheTimersGoesOnFromNow)
{
    constexpr int64_t JUMP = 1000LL * 1000 * MS + 300 * MS;
    struct tm from = make_tm(2011, 3, 4, 5, 6, 7, 5);
    rtc_set_date(s, &from);
    cmos_write(RTC_REG_A, 0x26);   // 1024 Hz
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
    next_update();
    int64_t gained_before = seconds_between(from, s->current_tm);
    TimerCallbackCounter periodic(s->periodic_timer), second(s->second_timer), second2(s->second_timer2);
    timers_state.cpu_clock_offset += JUMP;   // no timer runs on the way
    ManualVirtualClock::advance(0);
    EXPECT_LE(periodic.calls, 2);
    EXPECT_LE(second.calls + second2.calls, 4);
    EXPECT_EQ(seconds_between(from, s->current_tm) - gained_before, 1000);
    int64_t now = ManualVirtualClock::now();
    EXPECT_GT(s->periodic_timer->expiry, now);
    EXPECT_LE(s->periodic_timer->expiry, now + MS);
    // And from there at the usual pace.
    periodic.calls = 0;
    ManualVirtualClock::advance(2000 * MS);
    EXPECT_GE(periodic.calls, 2047);
    EXPECT_LE(periodic.calls, 2049);
    int64_t more = seconds_between(from, s->current_tm) - gained_before - 1000;
    EXPECT_GE(more, 1);
    EXPECT_LE(more, 3);
    cmos_write(RTC_REG_B, 0x02);
}

// A crafted time field beyond anything the registers give is refused; it leaves no timer far
// from now, and the time is taken from the registers, so the clock goes on from a real date.
TEST_F(RtcBench, LoadedTimeFieldsOutOfAnyRangeAreRefused)
{
    SavevmSection *se = section_of("mc146818rtc", s);
    ASSERT_NE(se, nullptr);
    struct tm date = make_tm(2011, 3, 4, 5, 6, 7, 5);
    using Field = int tm::*;
    for (Field field : {&tm::tm_year, &tm::tm_wday, &tm::tm_sec}) {
        for (int crafted : {INT32_MAX, INT32_MIN}) {
            rtc_set_date(s, &date);
            s->current_tm.*field = crafted;
            s->next_second_time = 0;
            timer_arm(s->second_timer, 0);
            StateBytes st;
            st.save(se->vmsd, s);
            EXPECT_EQ(st.load(se->vmsd, s, 2), -EINVAL);
            EXPECT_GE(s->next_second_time, ManualVirtualClock::now() - 1000 * MS);
            EXPECT_EQ(s->current_tm.tm_year, 111);
            EXPECT_EQ(s->current_tm.tm_mday, 4);
            next_update();   // the sanitizer build sees any overflow on the way
            EXPECT_EQ(cmos_read(RTC_YEAR), 0x11);
        }
    }
}

// The drift fix: periodic ticks that no local APIC took are counted and handed out again.
struct RtcDriftBench : RtcBench {
    int drift_fix() const override { return 1; }
};

TEST_F(RtcDriftBench, MissedPeriodicTicksAreReinjected)
{
    ASSERT_NE(s->coalesced_timer, nullptr);
    cmos_write(RTC_REG_A, 0x26);
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
    // No APIC exists, so no tick is seen as delivered.
    for (int i = 0; i < 3; i++)
        ManualVirtualClock::run_until(s->next_periodic_time);
    EXPECT_EQ(s->irq_coalesced, 3u);
    EXPECT_TRUE(timer_is_armed(s->coalesced_timer));
    // A register C read while ticks are owed re-raises the line and keeps the flags.
    EXPECT_EQ(cmos_read(RTC_REG_C) & 0xc0, REG_C_IRQF | REG_C_PF);
    EXPECT_EQ(irq.level[0], 1);
    EXPECT_EQ(cmos_read(RTC_REG_C) & 0xc0, REG_C_IRQF | REG_C_PF);
    // A faster rate scales the count owed: 1024 Hz to 8192 Hz is eight times as many ticks.
    uint32_t owed = s->irq_coalesced;
    cmos_write(RTC_REG_A, 0x23);
    EXPECT_EQ(s->irq_coalesced, owed * 8);
    // Stopping the periodic interrupt forgets them.
    cmos_write(RTC_REG_B, 0x02);
    EXPECT_EQ(s->irq_coalesced, 0u);
    ManualVirtualClock::advance(10 * MS);
    EXPECT_FALSE(timer_is_armed(s->coalesced_timer));
}

// A clock that moved far under the periodic timer goes on from now in one callback, and the
// ticks it skipped are owed like any other missed tick.
TEST_F(RtcDriftBench, TicksSkippedByAClockMovedFarAreOwed)
{
    cmos_write(RTC_REG_A, 0x26);   // 1024 Hz
    cmos_write(RTC_REG_B, 0x02 | REG_B_PIE);
    ManualVirtualClock::run_until(s->next_periodic_time);
    ASSERT_EQ(s->irq_coalesced, 1u);
    TimerCallbackCounter periodic(s->periodic_timer);
    timers_state.cpu_clock_offset += 100LL * 1000 * MS;   // no timer runs on the way
    ManualVirtualClock::advance(0);
    EXPECT_LE(periodic.calls, 2);
    EXPECT_GE(s->irq_coalesced, 1u + 102399);
    EXPECT_LE(s->irq_coalesced, 1u + 102401);
    cmos_write(RTC_REG_B, 0x02);
}

}  // namespace
