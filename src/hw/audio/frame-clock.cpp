// The sound cards' frame clock.
#include "hw/audio/frame-clock.h"

#include <algorithm>
#include <climits>

#include "core/timer.h"

namespace {

constexpr uint32_t NS_PER_SECOND = 1000000000;
constexpr uint32_t MAX_OWED_DIVISOR = 10;  // a tenth of a second

}  // namespace

void frame_clock_restart(FrameClock *c)
{
    c->start = clock_read(vm_clock);
    c->moved = 0;
}

int frame_clock_due(FrameClock *c, uint32_t rate, uint32_t frame_bytes)
{
    int64_t ran = clock_read(vm_clock) - c->start;
    uint64_t used = ran > 0 ? u64_mul_div(static_cast<uint64_t>(ran), rate, NS_PER_SECOND) * frame_bytes : 0;
    if (used <= c->moved)
        return 0;
    uint64_t most = uint64_t(rate / MAX_OWED_DIVISOR) * frame_bytes;
    // Moving the counter forward forgets the excess for good. At 44100 frames a second and 4 bytes
    // each, most is 4410 * 4 = 17640, so a longer backlog is cut to 17640 bytes.
    if (used - c->moved > most)
        c->moved = used - most;
    return static_cast<int>(std::min<uint64_t>(used - c->moved, INT_MAX));
}

int64_t frame_clock_time_of(const FrameClock *c, uint32_t rate, uint32_t frame_bytes, uint64_t more)
{
    // Rounds up to whole frames, since frame_clock_due counts a frame only once it is fully used:
    // 401 bytes of 4-byte frames need 101.
    uint64_t frames = (c->moved + more + frame_bytes - 1) / frame_bytes;
    // One nanosecond on, so that the last frame is due by then.
    return c->start + static_cast<int64_t>(u64_mul_div(frames, NS_PER_SECOND, rate)) + 1;
}

void frame_clock_arm(const FrameClock *c, ClockTimer *timer, uint32_t rate, uint32_t frame_bytes, uint64_t more)
{
    // The test for 0 also keeps the rate from reaching the division in frame_clock_time_of.
    int64_t at = rate ? frame_clock_time_of(c, rate, frame_bytes, more) : 0;
    if (at > clock_read(vm_clock))
        timer_arm(timer, at);
    else
        timer_cancel(timer);
}
