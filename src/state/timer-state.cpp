// The timers' saved state: a timer's expiry in a stream, the "timer" field type that saves one
// through a pointer, and the "timer" section's description of the tick state.
#include "state/timer-state.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/timer.h"
#include "state/savevm.h"
#include "state/state-stream.h"

void timer_save_expiry(StateStream *s, ClockTimer *timer)
{
    stream_put_be64(s, timer_is_armed(timer) ? (uint64_t)timer->expiry : UINT64_MAX);
}

void timer_load_expiry(StateStream *s, ClockTimer *timer)
{
    int64_t expiry = (int64_t)stream_get_be64(s);
    if (expiry == -1)
        timer_cancel(timer);
    else
        timer_arm(timer, expiry);
}

// Field type "timer": the element is the ClockTimer itself (the field follows a pointer).
static int timer_field_get(StateStream *s, void *element, size_t)
{
    timer_load_expiry(s, static_cast<ClockTimer *>(element));
    return 0;
}

static void timer_field_put(StateStream *s, void *element, size_t)
{
    timer_save_expiry(s, static_cast<ClockTimer *>(element));
}

const StateFieldType vmstate_info_timer = {"timer", timer_field_get, timer_field_put};

static const StateField timer_fields[] = {
    {.name = "cpu_ticks_offset", .offset = offsetof(TimersState, cpu_ticks_offset), .size = sizeof(int64_t),
     .type = &vmstate_info_int64, .flags = FIELD_SINGLE},
    // Written as the stored 0, read and thrown away: a load never puts a value there.
    {.name = "dummy", .offset = offsetof(TimersState, dummy), .size = sizeof(int64_t),
     .type = &vmstate_info_unused_buffer, .flags = FIELD_BUFFER},
    {.name = "cpu_clock_offset", .offset = offsetof(TimersState, cpu_clock_offset), .size = sizeof(int64_t),
     .type = &vmstate_info_int64, .flags = FIELD_SINGLE, .first_version = 2},
    {},
};

// A stopped machine keeps its virtual time and guest ticks in the offsets, and reading a clock
// adds the host's time to them: a stream's offsets beyond 2^62 either way would overflow the
// reads. Refused ones are put back as they were before the load.
static constexpr int64_t TIMERS_OFFSET_LIMIT = int64_t(1) << 62;
static TimersState timers_before_load;

static int timers_pre_load(void *opaque)
{
    timers_before_load = *static_cast<TimersState *>(opaque);
    return 0;
}

static int timers_post_load(void *opaque, int)
{
    auto *t = static_cast<TimersState *>(opaque);
    for (int64_t v : {t->cpu_ticks_offset, t->cpu_clock_offset})
        if (v < -TIMERS_OFFSET_LIMIT || v > TIMERS_OFFSET_LIMIT) {
            *t = timers_before_load;
            return -EINVAL;
        }
    return 0;
}

const StateDescription vmstate_timers = {
    .name = "timer",
    .version_id = 2,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .pre_load = timers_pre_load,
    .post_load = timers_post_load,
    .fields = timer_fields,
};
