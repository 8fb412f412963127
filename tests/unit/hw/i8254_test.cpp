// The 8254 through its ports, IRQ 0 and the virtual clock: counts and output levels in every
// mode, latches, read-back, access modes, gates, the interrupt period, legacy replacement's
// switch and the saved state in both stream versions.
#include <gtest/gtest.h>

#include "core/run-state.h"
#include "exec/ioport.h"
#include "hw/pc/i8254.h"
#include "pc_test_util.h"

namespace {

// Virtual nanoseconds after which exactly `ticks` input ticks have elapsed.
int64_t ns_for_ticks(uint64_t ticks)
{
    return int64_t((ticks * 1000000000ull + PIT_FREQ - 1) / PIT_FREQ);
}

struct PitBench : ::testing::Test {
    ManualVirtualClock clock;
    LineRecorder irq{1};
    PitState *pit = nullptr;

    void SetUp() override { pit = pit_create(0x40, irq.lines[0]); }
    void TearDown() override { pit_release_for_test(pit, 0x40); }
    // Programs channel c in mode m, word access, with count n; returns the load time.
    int64_t program(int c, int m, uint32_t n)
    {
        ioport_write_byte(0x43, uint32_t(c << 6 | 0x30 | m << 1));
        ioport_write_byte(0x40 + c, n & 0xff);
        ioport_write_byte(0x40 + c, (n >> 8) & 0xff);
        return ManualVirtualClock::now();
    }
    uint32_t latched(int c)
    {
        ioport_write_byte(0x43, uint32_t(c << 6));
        uint32_t lo = ioport_read_byte(0x40 + c);
        return lo | ioport_read_byte(0x40 + c) << 8;
    }
};

TEST_F(PitBench, CountAndOutputInEachModeFollowTheElapsedTicks)
{
    struct Case {
        int mode;
        uint32_t count;
        uint64_t ticks;
        uint32_t expect_count;
        int expect_out;
    };
    const Case cases[] = {
        {0, 5, 0, 5, 0},        {0, 5, 4, 1, 0},       {0, 5, 5, 0, 1},        {0, 5, 7, 0xfffe, 1},
        {1, 100, 30, 70, 1},    {1, 100, 100, 0, 0},   {2, 100, 99, 1, 0},     {2, 100, 100, 100, 1},
        {2, 100, 101, 99, 0},   {2, 100, 250, 50, 0},  {3, 100, 10, 80, 1},    {3, 100, 49, 2, 1},
        {3, 100, 50, 100, 0},   {3, 101, 50, 1, 1},    {3, 101, 51, 100, 0},    {4, 10, 9, 1, 0},
        {4, 10, 10, 0, 1},      {4, 10, 11, 0xffff, 0}, {5, 10, 10, 0, 1},     {5, 10, 3, 7, 0},
        {0, 0, 65535, 1, 0},    {0, 0, 65536, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " count " << c.count << " ticks " << c.ticks);
        int64_t t0 = program(1, c.mode, c.count);
        ManualVirtualClock::run_until(t0 + ns_for_ticks(c.ticks));
        EXPECT_EQ(latched(1), c.expect_count);
        EXPECT_EQ(pit_channel_output(pit, 1, ManualVirtualClock::now()), c.expect_out);
        // The direct read agrees with the latched one in word access.
        uint32_t lo = ioport_read_byte(0x41);
        EXPECT_EQ(lo | ioport_read_byte(0x41) << 8, c.expect_count);
    }
}

TEST_F(PitBench, ModeTwoRaisesIrqZeroOnceEveryCount)
{
    ioport_write_byte(0x43, 0x34);
    ioport_write_byte(0x40, 0x9c);
    ioport_write_byte(0x40, 0x2e);
    int64_t t0 = ManualVirtualClock::now();
    EXPECT_EQ(pit_channel_count(pit, 0), 0x2e9c);
    EXPECT_EQ(pit_channel_mode(pit, 0), 2);
    irq.changes.clear();
    ManualVirtualClock::run_until(t0 + ns_for_ticks(0x2e9c * 10ull) + 1000);
    std::vector<int64_t> rises = irq.rise_times(0);
    ASSERT_EQ(rises.size(), 10u);
    for (size_t i = 0; i < rises.size(); i++)
        EXPECT_NEAR(double(rises[i] - t0), double(ns_for_ticks(0x2e9c * (i + 1))), 2.0);
    // Each pulse lasts one tick.
    ASSERT_GE(irq.changes.size(), 2u);
    EXPECT_NEAR(double(irq.changes[1].time - irq.changes[0].time), 1e9 / PIT_FREQ, 2.0);
}

TEST_F(PitBench, ResetStateIsTheFullPeriodSquareWave)
{
    pit_reset(pit);
    int64_t t0 = ManualVirtualClock::now();
    EXPECT_EQ(pit_channel_count(pit, 0), 0x10000);
    EXPECT_EQ(pit_channel_mode(pit, 0), 3);
    EXPECT_EQ(pit_channel_gate(pit, 0), 1);
    EXPECT_EQ(pit_channel_gate(pit, 1), 1);
    EXPECT_EQ(pit_channel_gate(pit, 2), 0);
    EXPECT_EQ(irq.level[0], 1);
    irq.changes.clear();
    ManualVirtualClock::run_until(t0 + 1000000000);
    std::vector<int64_t> rises = irq.rise_times(0);
    ASSERT_EQ(rises.size(), 18u);  // 18.2 Hz
    EXPECT_NEAR(double(rises[1] - rises[0]), double(ns_for_ticks(65536)), 2.0);
}

TEST_F(PitBench, LatchesHoldTheirValueAcrossLoadsAndSecondLatches)
{
    int64_t t0 = program(0, 2, 1000);
    ManualVirtualClock::run_until(t0 + ns_for_ticks(100));
    ioport_write_byte(0x43, 0x00);  // latch: 900
    ManualVirtualClock::run_until(t0 + ns_for_ticks(300));
    ioport_write_byte(0x43, 0x00);  // ignored while a count is latched
    ioport_write_byte(0x40, 0x34);  // a new count load (word access: low, high)
    ioport_write_byte(0x40, 0x12);
    EXPECT_EQ(ioport_read_byte(0x40), 900u & 0xff);
    EXPECT_EQ(ioport_read_byte(0x40), 900u >> 8);
    EXPECT_EQ(pit_channel_count(pit, 0), 0x1234);

    // A latch in high-byte-only access gives one byte and clears.
    ioport_write_byte(0x43, 0x64);  // channel 1, high byte only, mode 2
    ioport_write_byte(0x41, 0x10);  // count 0x1000
    int64_t t1 = ManualVirtualClock::now();
    ManualVirtualClock::run_until(t1 + ns_for_ticks(0x100));
    ioport_write_byte(0x43, 0x40);
    EXPECT_EQ(ioport_read_byte(0x41), 0x0fu);
    EXPECT_EQ(ioport_read_byte(0x41), 0x0fu);  // direct read, high byte again
    // Low byte only.
    ioport_write_byte(0x43, 0x54);
    ioport_write_byte(0x41, 0x80);
    EXPECT_EQ(pit_channel_count(pit, 1), 0x80);
    EXPECT_EQ(ioport_read_byte(0x41), 0x80u);
}

TEST_F(PitBench, ReadBackReturnsStatusThenCountsResume)
{
    int64_t t0 = program(0, 3, 200);
    ManualVirtualClock::run_until(t0 + ns_for_ticks(20));
    ioport_write_byte(0x43, 0xe2);  // status only, channel 0
    EXPECT_EQ(ioport_read_byte(0x40), 0x80u | 0x30 | 3 << 1);  // output high, word, mode 3
    EXPECT_EQ(ioport_read_byte(0x40), 160u);                    // 200 - 2 * 20
    EXPECT_EQ(ioport_read_byte(0x40), 0u);

    ManualVirtualClock::run_until(t0 + ns_for_ticks(120));  // second half: output low
    ioport_write_byte(0x43, 0xc2);  // count and status
    ioport_write_byte(0x43, 0xc2);  // both already waiting: nothing changes
    EXPECT_EQ(ioport_read_byte(0x40), 0x30u | 3 << 1);
    EXPECT_EQ(ioport_read_byte(0x40), 160u);  // 200 - (240 mod 200)
    EXPECT_EQ(ioport_read_byte(0x40), 0u);
}

TEST_F(PitBench, ModeZeroEndsWithoutFurtherTransitions)
{
    int64_t t0 = program(0, 0, 5);
    EXPECT_EQ(irq.level[0], 0);
    ManualVirtualClock::run_until(t0 + ns_for_ticks(4));
    EXPECT_EQ(irq.level[0], 0);
    ManualVirtualClock::run_until(t0 + ns_for_ticks(6));
    EXPECT_EQ(irq.level[0], 1);
    EXPECT_FALSE(timer_is_armed(pit->channels[0].irq_timer));
    EXPECT_EQ(pit->channels[0].next_transition_time, -1);
}

TEST_F(PitBench, RisingGateRestartsCountingInModesOneTwoThreeAndFive)
{
    int64_t t0 = program(2, 3, 1000);
    ManualVirtualClock::run_until(t0 + ns_for_ticks(300));
    EXPECT_EQ(latched(2), 1000u - 600);
    pit_channel_set_gate(pit, 2, 1);  // rising: restart
    EXPECT_EQ(latched(2), 1000u);
    ManualVirtualClock::run_until(ManualVirtualClock::now() + ns_for_ticks(100));
    pit_channel_set_gate(pit, 2, 1);  // no edge
    EXPECT_EQ(latched(2), 800u);
    EXPECT_EQ(pit_channel_gate(pit, 2), 1);

    // Mode 0 ignores the gate.
    int64_t t1 = program(2, 0, 1000);
    pit_channel_set_gate(pit, 2, 0);
    ManualVirtualClock::run_until(t1 + ns_for_ticks(10));
    pit_channel_set_gate(pit, 2, 1);
    EXPECT_EQ(latched(2), 990u);
}

TEST_F(PitBench, LegacyReplacementSwitchesChannelZerosInterrupt)
{
    program(0, 2, 100);
    pit_channel0_irq_disable();
    irq.changes.clear();
    ManualVirtualClock::advance(ns_for_ticks(1000));
    EXPECT_EQ(irq.rises(0), 0);
    pit_channel0_irq_enable();
    EXPECT_EQ(pit_channel_mode(pit, 0), 3);
    EXPECT_EQ(pit_channel_count(pit, 0), 0x10000);
    irq.changes.clear();
    ManualVirtualClock::advance(ns_for_ticks(65536 * 2));
    EXPECT_EQ(irq.rises(0), 2);
}

TEST_F(PitBench, SavedStateRoundTripsAndVersionOneIsRead)
{
    int64_t t0 = program(0, 2, 500);
    program(2, 4, 77);
    ioport_write_byte(0x43, 0x80);  // latch channel 2
    ManualVirtualClock::run_until(t0 + ns_for_ticks(120));
    SavevmSection *se = section_of("i8254", pit);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->instance_id, 0x40);
    EXPECT_EQ(se->version_id, 2);
    StateBytes st;
    st.save(se->vmsd, pit);
    EXPECT_EQ(st.bytes.size(), 3u * 32 + 8);
    int64_t expiry = pit->channels[0].irq_timer->expiry;

    pit_reset(pit);
    ASSERT_EQ(st.load(se->vmsd, pit, 2), 0);
    EXPECT_EQ(pit->channels[0].count, 500);
    EXPECT_EQ(pit->channels[2].mode, 4);
    EXPECT_EQ(pit->channels[2].count_latched, 3);
    EXPECT_EQ(pit->channels[0].irq_timer->expiry, expiry);
    EXPECT_EQ(latched(0), 500u - 120);

    // Version 1: plain big-endian values, channel 0's transition time and timer only.
    StateBytes old;
    auto be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            old.bytes.push_back(uint8_t(v >> (8 * i)));
    };
    for (int c = 0; c < 3; c++) {
        be(uint32_t(100 + c), 4);
        be(0, 2);
        const uint8_t fields[10] = {0, 0, 0, 3, 3, 0, 3, uint8_t(c == 0 ? 2 : 0), 0, 1};
        old.bytes.insert(old.bytes.end(), fields, fields + 10);
        be(uint64_t(t0), 8);
        if (c == 0) {
            be(uint64_t(t0 + 12345), 8);
            be(uint64_t(t0 + 12345), 8);
        }
    }
    ASSERT_EQ(old.load(se->vmsd, pit, 1), 0);
    EXPECT_EQ(pit->channels[0].count, 100);
    EXPECT_EQ(pit->channels[2].count, 102);
    EXPECT_EQ(pit->channels[0].mode, 2);
    EXPECT_EQ(pit->channels[0].next_transition_time, t0 + 12345);
    EXPECT_EQ(pit->channels[0].irq_timer->expiry, t0 + 12345);
    EXPECT_EQ(old.load(se->vmsd, pit, 3), -EINVAL);
}

// A schedule far behind the virtual clock (a stream loaded after the clock jumped ten years, or
// a crafted load time at the bottom of the range): the pending transition is worked out again
// from now instead of the timer catching up one transition per callback, and the channel then
// interrupts at its rate.
TEST_F(PitBench, LoadedScheduleFarBehindTheClockRestartsFromNow)
{
    constexpr int64_t TEN_YEARS = 10LL * 365 * 86400 * 1000000000LL;
    for (bool crafted : {false, true}) {
        SCOPED_TRACE(crafted ? "crafted load time" : "clock ten years on");
        int64_t t0 = program(0, 2, 500);
        ManualVirtualClock::run_until(t0 + ns_for_ticks(120));
        if (crafted)
            pit->channels[0].count_load_time = INT64_MIN + 1;
        StateBytes st;
        st.save(section_of("i8254", pit)->vmsd, pit);
        if (!crafted)
            timers_state.cpu_clock_offset += TEN_YEARS;   // no timer runs on the way
        else
            timers_state.cpu_clock_offset += 2 * 1000000000LL;
        int64_t now = ManualVirtualClock::now();
        ASSERT_EQ(st.load(section_of("i8254", pit)->vmsd, pit, 2), 0);
        int64_t expiry = pit->channels[0].irq_timer->expiry;
        ASSERT_GT(expiry, now);   // else the run below would catch up for years
        ASSERT_LE(expiry, now + ns_for_ticks(500));
        EXPECT_EQ(pit->channels[0].next_transition_time, expiry);
        irq.changes.clear();
        ManualVirtualClock::advance(ns_for_ticks(500 * 10));
        EXPECT_GE(irq.rises(0), 9);
        EXPECT_LE(irq.rises(0), 11);
    }
}

// The virtual clock moved ten years under a running channel (a stream's clock loaded alone):
// the channel goes on at its rate from now.
TEST_F(PitBench, ClockMovedFarUnderTheTimerGoesOnFromNow)
{
    program(0, 2, 500);
    ManualVirtualClock::advance(ns_for_ticks(1200));
    timers_state.cpu_clock_offset += 10LL * 365 * 86400 * 1000000000LL;
    irq.changes.clear();
    ManualVirtualClock::advance(ns_for_ticks(500 * 10));
    EXPECT_GE(irq.rises(0), 10);
    EXPECT_LE(irq.rises(0), 12);
}

TEST_F(PitBench, LoadedIntoASecondTimerBothRunAlike)
{
    int64_t t0 = program(0, 2, 300);
    program(1, 3, 1000);
    program(2, 4, 50);
    ManualVirtualClock::run_until(t0 + ns_for_ticks(123));
    StateBytes st;
    st.save(section_of("i8254", pit)->vmsd, pit);

    // Another timer on ports 0x48-0x4b, which are not aligned like the PC's.
    LineRecorder other_irq{1};
    PitState *other = pit_create(0x49, other_irq.lines[0]);
    ASSERT_EQ(st.load(section_of("i8254", other)->vmsd, other, 2), 0);
    irq.changes.clear();
    other_irq.changes.clear();
    for (uint64_t step : {7u, 300u, 1234u}) {
        ManualVirtualClock::advance(ns_for_ticks(step));
        for (uint32_t c = 0; c < 3; c++) {
            SCOPED_TRACE(testing::Message() << "channel " << c << " after " << step);
            ioport_write_byte(0x43, c << 6);
            ioport_write_byte(0x4c, c << 6);
            EXPECT_EQ(ioport_read_byte(0x40 + c), ioport_read_byte(0x49 + c));
            EXPECT_EQ(ioport_read_byte(0x40 + c), ioport_read_byte(0x49 + c));
        }
    }
    EXPECT_EQ(irq.rise_times(0), other_irq.rise_times(0));
    EXPECT_GT(irq.rises(0), 3);
    pit_release_for_test(other, 0x49);
}

}  // namespace
