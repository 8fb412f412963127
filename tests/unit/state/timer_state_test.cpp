// The timers' saved state: a timer's expiry in both directions and the "timer" section of the
// tick state with its version-1 form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "../core/fake_host_time.h"
#include "../core/memory_transport.h"
#include "core/timer.h"
#include "state/savevm.h"
#include "state/timer-state.h"

namespace {

struct TimerState : ::testing::Test {
    void SetUp() override
    {
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
        timers_state = {};
    }
    void TearDown() override { host_time_source_set(nullptr); }
};

TEST_F(TimerState, ExpirySaveAndLoad)
{
    ClockTimer *timer = timer_alloc(vm_clock, [](void *) {}, nullptr);
    MemoryTransport m;
    StateStream *w = m.writer();
    timer_save_expiry(w, timer);   // unarmed
    timer_arm(timer, 0x0102030405060708LL);
    timer_save_expiry(w, timer);
    stream_close(w);
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8}));

    StateStream *r = m.reader();
    timer_load_expiry(r, timer);   // -1: cancelled
    EXPECT_FALSE(timer_is_armed(timer));
    timer_load_expiry(r, timer);
    EXPECT_TRUE(timer_is_armed(timer));
    EXPECT_EQ(timer->expiry, 0x0102030405060708LL);
    stream_close(r);
    timer_cancel(timer);
    timer_release(timer);
}

TEST_F(TimerState, TimerSectionCarriesOffsetsAndIgnoresDummy)
{
    timers_state.cpu_ticks_offset = 0x1111;
    timers_state.cpu_clock_offset = -2;
    MemoryTransport m;
    StateStream *w = m.writer();
    vmstate_save_fields(w, &vmstate_timers, &timers_state);
    stream_close(w);
    ASSERT_EQ(m.bytes.size(), 24u);
    EXPECT_EQ(m.bytes[7], 0x11);
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(m.bytes[i], 0) << "dummy is written as 0";

    m.bytes[15] = 0x55;   // a stream's dummy is read and thrown away
    TimersState loaded{};
    StateStream *r = m.reader();
    EXPECT_EQ(vmstate_load_fields(r, &vmstate_timers, &loaded, 2), 0);
    stream_close(r);
    EXPECT_EQ(loaded.cpu_ticks_offset, 0x1111);
    EXPECT_EQ(loaded.cpu_clock_offset, -2);
    EXPECT_EQ(loaded.dummy, 0);

    // Version 1 streams have no clock offset.
    MemoryTransport v1;
    v1.bytes.assign(m.bytes.begin(), m.bytes.begin() + 16);
    TimersState old{};
    old.cpu_clock_offset = 77;
    r = v1.reader();
    EXPECT_EQ(vmstate_load_fields(r, &vmstate_timers, &old, 1), 0);
    stream_close(r);
    EXPECT_EQ(old.cpu_ticks_offset, 0x1111);
    EXPECT_EQ(old.cpu_clock_offset, 77);
    EXPECT_STREQ(vmstate_timers.name, "timer");
    EXPECT_EQ(vmstate_timers.version_id, 2);
}

// Offsets past 2^62 either way would overflow every clock read: such a stream is refused and the
// offsets stay as they were.
TEST_F(TimerState, TimerSectionOffsetsOutOfRangeAreRefused)
{
    for (int which = 0; which < 2; which++) {
        for (int64_t crafted : {INT64_MAX, INT64_MIN, (int64_t(1) << 62) + 1}) {
            SCOPED_TRACE(testing::Message() << which << " " << crafted);
            TimersState crafted_state{};
            crafted_state.cpu_ticks_offset = which == 0 ? crafted : 5;
            crafted_state.cpu_clock_offset = which == 1 ? crafted : 6;
            MemoryTransport m;
            StateStream *w = m.writer();
            vmstate_save_fields(w, &vmstate_timers, &crafted_state);
            stream_close(w);
            TimersState loaded{};
            loaded.cpu_ticks_offset = 0x1234;
            loaded.cpu_clock_offset = 0x5678;
            StateStream *r = m.reader();
            EXPECT_EQ(vmstate_load_fields(r, &vmstate_timers, &loaded, 2), -EINVAL);
            stream_close(r);
            EXPECT_EQ(loaded.cpu_ticks_offset, 0x1234);
            EXPECT_EQ(loaded.cpu_clock_offset, 0x5678);
        }
    }
}

} // namespace
