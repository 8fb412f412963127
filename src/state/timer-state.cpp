// The timers' saved state: a timer's expiry in a stream, the "timer" field type that saves one
// through a pointer, and the "timer" section's description of the tick state.
#include "state/timer-state.h"

#include <cstddef>
#include <cstdint>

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

const StateDescription vmstate_timers = {
    .name = "timer",
    .version_id = 2,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .fields = timer_fields,
};
