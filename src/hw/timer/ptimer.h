// The periodic down-counter of timer peripherals: counts from a loaded value to zero at a set
// rate against the virtual clock, schedules its owner's bottom half at each underflow and then
// reloads from its limit (periodic) or stops (one-shot). The count is computed when read, never
// stepped. Saved through the state field type "ptimer".
#pragma once

#include <cstdint>

#include "state/savevm.h"

struct BottomHalf;
struct ClockTimer;

struct PeriodicTimer {
    int enabled;  // 0 stopped, 1 periodic, 2 one-shot
    uint64_t limit;
    uint64_t delta;  // the count at the last (re)load, or the count frozen by a stop
    uint32_t period_frac;  // nanoseconds per count, 32.32 fixed point: period + period_frac / 2^32
    int64_t period;
    int64_t last_event;
    int64_t next_event;
    BottomHalf *bh;
    ClockTimer *timer;
};

// ptimer.cpp
PeriodicTimer *ptimer_create(BottomHalf *bh);
void ptimer_free(PeriodicTimer *s);
void ptimer_set_freq(PeriodicTimer *s, uint32_t hz);  // hz must not be 0
void ptimer_set_period(PeriodicTimer *s, int64_t ns);
void ptimer_set_limit(PeriodicTimer *s, uint64_t limit, int reload);
void ptimer_set_count(PeriodicTimer *s, uint64_t count);
void ptimer_run(PeriodicTimer *s, int oneshot);
void ptimer_stop(PeriodicTimer *s);
uint64_t ptimer_get_count(PeriodicTimer *s);
void ptimer_put(StateStream *f, PeriodicTimer *s);
void ptimer_get(StateStream *f, PeriodicTimer *s);

// The field type: the element is the PeriodicTimer itself (the field follows the record's pointer).
extern const StateFieldType vmstate_info_ptimer;
