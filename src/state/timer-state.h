// The timers' saved state: a timer's expiry as eight bytes (all ones for an unarmed timer), and
// the "timer" section's description of the tick state (TimersState, version 2). The "timer"
// field type is declared with the others in state/savevm.h.
#pragma once

struct ClockTimer;
struct StateDescription;
struct StateStream;

// timer-state.cpp
void timer_save_expiry(StateStream *s, ClockTimer *timer);
void timer_load_expiry(StateStream *s, ClockTimer *timer);
extern const StateDescription vmstate_timers;
