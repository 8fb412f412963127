// Clocks and timers: the real-time, virtual and host clocks, the ClockTimer lists the event-loop
// pass runs, the guest time-stamp counter and the instruction clock of -icount (their saved
// state is in state/timer-state.h). The host time source can be replaced (tests drive time by
// hand).
#pragma once

#include <cstdint>

enum : int {
    CLOCK_KIND_REALTIME = 0,   // milliseconds of monotonic host time
    CLOCK_KIND_VIRTUAL = 1,    // nanoseconds of guest time
    CLOCK_KIND_HOST = 2,       // nanoseconds of host time of day
};

struct Clock {
    int kind;
};

using TimerOperation = void (*)(void *opaque);

struct ClockTimer {
    Clock *clock;
    int64_t expiry;            // in the clock's unit
    TimerOperation op;
    void *opaque;
    ClockTimer *next;          // link in the clock's active list
};

// The tick state, saved as the "timer" section (state/timer-state.h; fields in this order).
struct TimersState {
    int64_t cpu_ticks_prev;     // host time-stamp counter value last read
    int64_t cpu_ticks_offset;   // added to the host counter; while disabled, the frozen guest ticks
    int64_t cpu_clock_offset;   // added to host_clock_ns; while disabled, the frozen virtual time
    int32_t cpu_ticks_enabled;
    int64_t dummy;              // always 0
};

// Where host time comes from. The default reads the monotonic clock (or the time of day when the
// monotonic clock cannot be read), gettimeofday and the host time-stamp counter.
struct HostTimeSource {
    int64_t (*monotonic_ns)();     // may return -1: not available (time of day is used instead)
    int64_t (*time_of_day_ns)();
    int64_t (*tsc)();
};

// Clocks (timer.cpp)
extern Clock *rt_clock;
extern Clock *vm_clock;
extern Clock *host_clock;
extern Clock *rtc_clock;        // the clock the emulated RTC follows (host unless -rtc clock=vm)
extern TimersState timers_state;

void clocks_init();             // probes the host time source and creates the three clocks
void host_time_source_set(const HostTimeSource *source);   // none: back to the host's own
// The main thread's CPU time in ns (-1: unknown); none for a replaced host time source, which
// may give one here. The main loop reports the host time it waited deliberately (every processor
// idle): host_wait_begin at the wait's start, which pays what is owed at once up to the earliest
// virtual timer (true when the alarm should be armed again: that timer is now due, and what is
// owed is paid back faster while waiting), and host_wait_done with its length.
void thread_cpu_source_set(int64_t (*source)());
bool host_wait_begin(int64_t host_ns);
void host_wait_done(int64_t ns);
// The virtual clock, while it runs without instruction counting, leaves out the time the host did
// not run us: it is held at most 2 ms past its earliest armed timer, and the main thread's CPU
// time finds the rest of what the host took; both are taken out of the clock and tick offsets
// (main thread only), and paid back later, virtual time then gaining 3 ns (the catch-up rate;
// clocks_init sets it, 0 pays nothing back) on each ns of host time waited, and an eighth of a
// ns on each ns run. vm_realtime_read, the plain sum with what the next read pays back, is what
// the signal handler may read.
int64_t clock_read(Clock *clock);
void vm_clock_catch_up_set(int rate);
int64_t host_clock_ns();
int64_t host_monotonic_ns();   // the host's own monotonic clock, whatever time source is set (-1: none)
int64_t vm_realtime_read();
int64_t guest_tsc_read();
void ticks_enable();
void ticks_disable();
uint64_t u64_mul_div(uint64_t a, uint32_t b, uint32_t c);

// Timers (timer.cpp)
ClockTimer *timer_alloc(Clock *clock, TimerOperation op, void *opaque);
void timer_arm(ClockTimer *timer, int64_t expiry);
void timer_cancel(ClockTimer *timer);
void timer_release(ClockTimer *timer);  // cancels it first when armed
int timer_is_armed(ClockTimer *timer);
// Time from its clock's now to the timer's expiry in the clock's unit, 0 when it is due; without
// overflow whatever the expiry (a loaded one may lie anywhere in the range), at most INT32_MAX.
int64_t timer_time_left(const ClockTimer *timer);
int timer_is_due(ClockTimer *timer, int64_t time);
// Runs the expired timers of one clock (the event-loop pass calls it for the virtual, the
// real-time and the host clock, in that order).
void timers_run_expired(Clock *clock);
// The earliest armed timer of a clock, or none.
ClockTimer *clock_first_timer(Clock *clock);
// Nanoseconds until the earliest virtual or host timer, whichever is sooner (2,147,483,647 when
// neither list holds a timer), negative taken as 0.
int64_t timers_next_deadline_ns();
int timers_any_armed();

// Instruction counting (timer.cpp)
enum : int { ICOUNT_OFF = 0, ICOUNT_FIXED = 1, ICOUNT_ADAPTIVE = 2 };
extern int icount_mode;
extern int icount_time_shift;   // ns per instruction = 2^shift; -1 until start-up makes "auto" adaptive
extern int64_t icount_bias;
extern int64_t icount_counter;  // instructions granted to CPUs so far, unused budget included
extern int64_t icount_last_lead;
extern ClockTimer *icount_rt_timer;
extern ClockTimer *icount_vm_timer;

int64_t icount_clock_read();
void icount_adjust();
void icount_adjust_rt_tick(void *opaque);
void icount_adjust_vm_tick(void *opaque);
// Adaptive mode from "-icount auto": shift 3 and the two adjustment timers, armed.
void icount_start_adaptive();
// Nanoseconds to instructions, rounded up: (ns + 2^shift - 1) >> shift.
int64_t icount_ns_to_insns(int64_t ns);
