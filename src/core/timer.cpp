// Clocks, ClockTimer lists, guest ticks and the instruction clock.
#include "core/timer.h"

#include <algorithm>
#include <ctime>
#include <x86intrin.h>

#include "core/alarm-timer.h"
#include "core/run-state.h"

int64_t host_monotonic_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

namespace {

// Time of day at microsecond resolution (seconds x 10^9 + microseconds x 1000), read with
// clock_gettime because the alarm signal handler reads it and gettimeofday is not
// async-signal-safe.
int64_t host_time_of_day_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec / 1000 * 1000;
}

int64_t host_tsc() { return (int64_t)__rdtsc(); }

constexpr HostTimeSource host_time_default = {host_monotonic_ns, host_time_of_day_ns, host_tsc};

const HostTimeSource *time_source = &host_time_default;
bool use_monotonic = true;

// CPU time of the calling (main) thread: host time that passed without it, outside the main
// loop's waits, is time the host did not run us.
int64_t host_thread_cpu_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return -1;
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t (*thread_cpu_source)() = host_thread_cpu_ns;

Clock clock_objects[3] = {{CLOCK_KIND_REALTIME}, {CLOCK_KIND_VIRTUAL}, {CLOCK_KIND_HOST}};

// One active list per clock kind, sorted by expiry, earliest first. The alarm signal handler
// reads the heads, so they are only ever replaced by one pointer store.
ClockTimer *active_timers[3];

// A host that did not run us for a while (the process descheduled or stopped, the main loop held
// up) must not make guest time leap over the virtual timers that were due meanwhile: they would
// all fire at once, their interrupts would merge into one, and a guest that counts timer ticks
// against the time-stamp counter or another clock (Linux's check of its timer interrupt, its
// local APIC timer calibration) finds ticks lost. So virtual time runs at most this far past the
// earliest armed virtual timer; what lies beyond is taken out of the clock and tick offsets
// together, as if the machine had been stopped for that long.
constexpr int64_t VM_CLOCK_MAX_LATENESS_NS = 2000000;

// Past that bound, what the host took is found by the main thread's CPU time: when more than
// this passed between two reads of the running virtual clock, the host time since the last such
// look that was neither run nor waited for in the main loop is taken out, up to that gap (what a
// read already showed stays). Small enough for the stops a loaded host makes between two clock
// reads of a guest that checks them against each other: Linux's clocksource watchdog reads HPET,
// TSC and HPET back to back and complains of a read-back delay past 125 us, and from 1 ms up only
// the host's longer stops were found.
constexpr int64_t VM_CLOCK_GAP_NS = 100000;

// What was taken out is owed to the guest: on a machine, the guest's clock keeps up with the world
// (with the RTC, which follows host time, and with the host's clock). So while any is owed,
// virtual time runs faster than the host's until it is paid back, still never past the bound
// above. Without it, the guest's clock fell behind by what a loaded host took (seconds a
// minute), and kept falling.
// How much faster depends on whether the guest can see it. While every processor waits (the main
// loop's wait), none can: as the wait begins, what is owed is paid at once up to the earliest
// virtual timer, and during the wait virtual time gains this many times the host time waited.
// While guest code runs, a faster clock makes that code look slower on a machine's own clocks:
// the kernel reads its clocksources back to back with interrupts off and skips its clocksource
// watchdog (or finds the interval between its runs too long) when the reads lie more than a few
// tens of microseconds apart, and at three times the rate a few microseconds of translation
// looked like that. So while running, virtual time gains one part in
// 2^VM_CLOCK_RUN_CATCH_UP_SHIFT of the host time run, a change of rate that no such check sees.
constexpr int64_t VM_CLOCK_CATCH_UP_RATE = 3;
constexpr int VM_CLOCK_RUN_CATCH_UP_SHIFT = 3;
int64_t vm_clock_catch_up_rate = VM_CLOCK_CATCH_UP_RATE;
int64_t vm_clock_owed;

// The virtual time and guest ticks handed out last, which a catch-up never goes below, and a host
// counter and clock reading from which the counter's rate is measured, to take out the ticks that
// match the time taken out.
int64_t vm_clock_last;
int64_t vm_clock_started = INT64_MIN;   // virtual time when ticks were last enabled
int64_t guest_ticks_last;
int64_t host_ticks_ref;
int64_t host_ns_ref = -1;

// The host time of the last read, the host and thread CPU time of the last look at the CPU time
// (-1: none yet) and the main loop's waits since then.
int64_t read_host_ns = -1;
int64_t look_host_ns, look_cpu_ns = -1;
int64_t waited_ns;

// The main loop's waits since the last read, and the start of the one under way (-1: none).
int64_t waited_since_read_ns;
int64_t wait_start_ns = -1;

// What of the owed time run ns of host time running and waited ns waiting pay back.
int64_t catch_up_due(int64_t run, int64_t waited)
{
    if (vm_clock_owed <= 0 || vm_clock_catch_up_rate == 0)
        return 0;
    int64_t gain = std::max<int64_t>(waited, 0) * vm_clock_catch_up_rate +
                   (std::max<int64_t>(run, 0) >> VM_CLOCK_RUN_CATCH_UP_SHIFT);
    return std::min(vm_clock_owed, gain);
}

// Host time in which virtual time, paying back what is owed, moves by delta ns: at the waiting
// rate during the main loop's wait, at the running rate otherwise.
int64_t catch_up_host_ns(int64_t delta)
{
    if (vm_clock_owed <= 0 || vm_clock_catch_up_rate == 0)
        return delta;
    int64_t host = wait_start_ns >= 0 ? delta / (1 + vm_clock_catch_up_rate)
                                      : (delta << VM_CLOCK_RUN_CATCH_UP_SHIFT) / ((1 << VM_CLOCK_RUN_CATCH_UP_SHIFT) + 1);
    return std::max(host, delta - vm_clock_owed);
}

// From now: the first gap after a start is measured too.
void run_time_reset()
{
    read_host_ns = look_host_ns = host_clock_ns();
    look_cpu_ns = thread_cpu_source ? thread_cpu_source() : -1;
    waited_ns = 0;
    waited_since_read_ns = 0;
    wait_start_ns = -1;
}

void catch_up_reset()
{
    vm_clock_owed = 0;
    vm_clock_last = INT64_MIN;
    guest_ticks_last = INT64_MIN;
    host_ns_ref = -1;
    run_time_reset();
}

ClockTimer **list_of(Clock *clock)
{
    int kind = clock->kind;
    if (kind != CLOCK_KIND_REALTIME && kind != CLOCK_KIND_HOST)
        kind = CLOCK_KIND_VIRTUAL;
    return &active_timers[kind];
}

} // namespace

Clock *rt_clock = &clock_objects[CLOCK_KIND_REALTIME];
Clock *vm_clock = &clock_objects[CLOCK_KIND_VIRTUAL];
Clock *host_clock = &clock_objects[CLOCK_KIND_HOST];
Clock *rtc_clock = &clock_objects[CLOCK_KIND_HOST];
TimersState timers_state;

int icount_mode;
int icount_time_shift;
int64_t icount_bias;
int64_t icount_counter;
int64_t icount_last_lead;
ClockTimer *icount_rt_timer;
ClockTimer *icount_vm_timer;

void host_time_source_set(const HostTimeSource *source)
{
    time_source = source ? source : &host_time_default;
    // A replaced host clock has no CPU time to go with it unless one is given.
    thread_cpu_source = source ? nullptr : host_thread_cpu_ns;
    use_monotonic = time_source->monotonic_ns() >= 0;
    catch_up_reset();
}

void thread_cpu_source_set(int64_t (*source)())
{
    thread_cpu_source = source;
    run_time_reset();
}

void host_wait_done(int64_t ns)
{
    waited_ns += ns;
    waited_since_read_ns += ns;
    wait_start_ns = -1;
}

void vm_clock_catch_up_set(int rate)
{
    vm_clock_catch_up_rate = rate;
}

void clocks_init()
{
    use_monotonic = time_source->monotonic_ns() >= 0;
    vm_clock_catch_up_rate = VM_CLOCK_CATCH_UP_RATE;
    catch_up_reset();
    rt_clock = &clock_objects[CLOCK_KIND_REALTIME];
    vm_clock = &clock_objects[CLOCK_KIND_VIRTUAL];
    host_clock = &clock_objects[CLOCK_KIND_HOST];
    rtc_clock = host_clock;
}

int64_t host_clock_ns()
{
    if (use_monotonic) {
        int64_t t = time_source->monotonic_ns();
        if (t >= 0)
            return t;
    }
    return time_source->time_of_day_ns();
}

int64_t vm_realtime_read()
{
    if (!timers_state.cpu_ticks_enabled)
        return timers_state.cpu_clock_offset;
    // With what the next read pays back, so that a timer due by it is due by this too.
    int64_t host_ns = host_clock_ns();
    int64_t gap = read_host_ns < 0 ? 0 : host_ns - read_host_ns;
    int64_t waited = std::min(gap, waited_since_read_ns + (wait_start_ns >= 0 ? host_ns - wait_start_ns : 0));
    return host_ns + timers_state.cpu_clock_offset + catch_up_due(gap - waited, waited);
}

int64_t icount_clock_read()
{
    int64_t counter = icount_counter;
    if (const CpuRunHooks *hooks = cpu_run_hooks)
        counter -= hooks->insns_unspent();
    return icount_bias + (counter << icount_time_shift);
}

namespace {

// The host counter and clock read at one moment: a stall between the two reads would put its
// time into one of them only, so a pair that took longer than that to read is read again.
constexpr int64_t HOST_SAMPLE_MAX_NS = 100000;

struct HostSample {
    int64_t ticks, ns;
};

HostSample host_sample()
{
    for (;;) {
        int64_t before = host_clock_ns();
        int64_t ticks = time_source->tsc();
        int64_t ns = host_clock_ns();
        if (ns - before <= HOST_SAMPLE_MAX_NS)
            return {ticks, ns};
    }
}

// Running virtual time (ticks enabled, no instruction counting), held back as described at
// VM_CLOCK_MAX_LATENESS_NS; host is the moment to read it at, or none for now. Main thread only:
// it moves the offsets.
// Takes excess nanoseconds out of virtual time and the matching ticks out of guest ticks.
// Put back (a negative amount) takes in what was owed.
void take_out(int64_t excess, const HostSample &sample)
{
    double ticks_per_ns = double(sample.ticks - host_ticks_ref) / double(sample.ns - host_ns_ref);
    timers_state.cpu_clock_offset -= excess;
    timers_state.cpu_ticks_offset -= int64_t(double(excess) * ticks_per_ns);
    vm_clock_owed += excess;
}

// Host time since the last look at the thread's CPU time that it neither ran nor waited in the
// main loop (0 when unknown).
int64_t host_time_taken(int64_t host_ns)
{
    int64_t cpu = thread_cpu_source ? thread_cpu_source() : -1;
    if (cpu < 0)
        return 0;
    int64_t taken = look_cpu_ns < 0 ? 0 : (host_ns - look_host_ns) - (cpu - look_cpu_ns) - waited_ns;
    look_host_ns = host_ns;
    look_cpu_ns = cpu;
    waited_ns = 0;
    return taken;
}

int64_t vm_clock_running(const HostSample *host)
{
    int64_t host_ns = host ? host->ns : host_clock_ns();
    int64_t gap = read_host_ns < 0 ? 0 : host_ns - read_host_ns;
    int64_t waited = std::min(gap, waited_since_read_ns);
    read_host_ns = host_ns;
    waited_since_read_ns = 0;
    bool measured = host_ns_ref >= 0 && host_ns - host_ns_ref >= 1000000;
    int64_t taken = 0;
    if (gap > VM_CLOCK_GAP_NS && measured) {
        taken = std::min(host_time_taken(host_ns), gap);
        int64_t seen = vm_clock_last == INT64_MIN ? 0 : host_ns + timers_state.cpu_clock_offset - vm_clock_last;
        taken = std::min(taken, seen);
        if (taken > 0)
            take_out(taken, host ? *host : host_sample());
    }
    // Paid back from the host time we had; the bound below takes out again what passes it.
    if (int64_t repay = measured ? catch_up_due(gap - waited - std::max<int64_t>(taken, 0), waited) : 0)
        take_out(-repay, host ? *host : host_sample());
    int64_t now = host_ns + timers_state.cpu_clock_offset;
    ClockTimer *head = active_timers[CLOCK_KIND_VIRTUAL];
    // Saturated: a loaded expiry may lie at the very end of the range.
    int64_t late = head && head->expiry > INT64_MAX - VM_CLOCK_MAX_LATENESS_NS ? INT64_MAX
                   : head                                                    ? head->expiry + VM_CLOCK_MAX_LATENESS_NS
                                                                             : now;
    int64_t limit = head ? std::max({late, vm_clock_last, vm_clock_started}) : now;
    if (now > limit || host_ns_ref < 0) {
        HostSample sample = host ? *host : host_sample();
        now = sample.ns + timers_state.cpu_clock_offset;
        if (host_ns_ref < 0) {
            host_ticks_ref = sample.ticks;
            host_ns_ref = sample.ns;
        }
        // The counter's rate needs a millisecond of measure; until then nothing is held back.
        if (now > limit && sample.ns - host_ns_ref >= 1000000) {
            take_out(now - limit, sample);
            now = limit;
        }
    }
    vm_clock_last = std::max(vm_clock_last, now);
    return now;
}

} // namespace

bool host_wait_begin(int64_t host_ns)
{
    wait_start_ns = host_ns;
    if (vm_clock_owed <= 0 || vm_clock_catch_up_rate == 0)
        return false;
    // No guest code runs before the wait ends, so none sees how fast virtual time goes meanwhile:
    // what is owed is paid back at once, up to the earliest virtual timer (which then ends the
    // wait, so each of the guest's timer interrupts is still taken on its own). Paying back only
    // at the waiting rate, held at the bound past each timer, a guest that works and sleeps on a
    // loaded host paid back less in its sleep than it had been owed in its work, and its clock
    // fell seconds behind the RTC.
    if (timers_state.cpu_ticks_enabled && !icount_mode) {
        HostSample host = host_sample();
        int64_t now = vm_clock_running(&host);
        ClockTimer *head = active_timers[CLOCK_KIND_VIRTUAL];
        int64_t ahead = head ? head->expiry - now : vm_clock_owed;
        if (ahead > 0)
            take_out(-std::min(ahead, vm_clock_owed), host);
    }
    return true;
}

int64_t clock_read(Clock *clock)
{
    switch (clock->kind) {
    case CLOCK_KIND_REALTIME:
        return host_clock_ns() / 1000000;
    case CLOCK_KIND_HOST:
        return time_source->time_of_day_ns();
    default:
        if (icount_mode)
            return icount_clock_read();
        return timers_state.cpu_ticks_enabled ? vm_clock_running(nullptr) : timers_state.cpu_clock_offset;
    }
}

int64_t guest_tsc_read()
{
    if (icount_mode)
        return icount_clock_read();
    if (!timers_state.cpu_ticks_enabled)
        return timers_state.cpu_ticks_offset;
    // Guest ticks are held back with virtual time, from the same host moment.
    HostSample host = host_sample();
    vm_clock_running(&host);
    int64_t t = host.ticks;
    // A host counter that went backwards (another core, a resume) must not take guest ticks back.
    if (timers_state.cpu_ticks_prev > t)
        timers_state.cpu_ticks_offset += timers_state.cpu_ticks_prev - t;
    timers_state.cpu_ticks_prev = t;
    // Nor may the measured rate of a catch-up by a tick or two.
    guest_ticks_last = std::max(guest_ticks_last, t + timers_state.cpu_ticks_offset);
    return guest_ticks_last;
}

void ticks_enable()
{
    if (timers_state.cpu_ticks_enabled)
        return;
    int64_t frozen = timers_state.cpu_clock_offset;
    int64_t host_ticks = time_source->tsc(), host_ns = host_clock_ns();
    if (host_ns_ref < 0) {
        host_ticks_ref = host_ticks;
        host_ns_ref = host_ns;
    }
    timers_state.cpu_ticks_offset -= host_ticks;
    timers_state.cpu_clock_offset -= host_ns;
    timers_state.cpu_ticks_enabled = 1;
    // The frozen values are the new truth (a loaded snapshot may lie in the past), and the time
    // stopped was not taken by the host. Virtual time goes on from the frozen value: holding it
    // back to a timer that was already overdue then (a loaded one may lie anywhere before it)
    // would turn the clock back.
    vm_clock_last = INT64_MIN;
    vm_clock_started = frozen;
    vm_clock_owed = 0;
    guest_ticks_last = INT64_MIN;
    run_time_reset();
}

void ticks_disable()
{
    if (!timers_state.cpu_ticks_enabled)
        return;
    timers_state.cpu_ticks_offset = guest_tsc_read();
    timers_state.cpu_clock_offset = vm_realtime_read();
    timers_state.cpu_ticks_enabled = 0;
}

uint64_t u64_mul_div(uint64_t a, uint32_t b, uint32_t c)
{
    uint64_t lo = (uint64_t)(uint32_t)a * b;
    uint64_t hi = (a >> 32) * b + (lo >> 32);
    uint64_t res_hi = (uint32_t)(hi / c);
    uint64_t res_lo = (((hi % c) << 32) + (uint32_t)lo) / c;
    return (res_hi << 32) | (uint32_t)res_lo;
}

ClockTimer *timer_alloc(Clock *clock, TimerOperation op, void *opaque)
{
    auto *timer = new ClockTimer{};
    timer->clock = clock;
    timer->op = op;
    timer->opaque = opaque;
    return timer;
}

// A timer released while armed leaves its clock's list first, so a destroyed owner never runs.
void timer_release(ClockTimer *timer)
{
    if (!timer)
        return;
    timer_cancel(timer);
    delete timer;
}

void timer_cancel(ClockTimer *timer)
{
    for (ClockTimer **pt = list_of(timer->clock); *pt; pt = &(*pt)->next) {
        if (*pt == timer) {
            *pt = timer->next;
            timer->next = nullptr;
            return;
        }
    }
}

void timer_arm(ClockTimer *timer, int64_t expiry)
{
    timer_cancel(timer);
    ClockTimer **head = list_of(timer->clock);
    ClockTimer **pt = head;
    // Past every timer due at or before the new expiry: equal expiries run in arming order.
    while (*pt && (*pt)->expiry <= expiry)
        pt = &(*pt)->next;
    timer->expiry = expiry;
    timer->next = *pt;
    *pt = timer;
    if (pt == head) {
        // A new earliest deadline: the alarm must fire for it, unless it already fired and
        // the event-loop pass is about to rearm it anyway.
        if (alarm_timer && !(alarm_timer->flags & ALARM_FLAG_EXPIRED))
            alarm_timer_rearm(alarm_timer);
        if (icount_mode)
            main_loop_kick_cpu();
    }
}

int timer_is_armed(ClockTimer *timer)
{
    for (ClockTimer *t = *list_of(timer->clock); t; t = t->next)
        if (t == timer)
            return 1;
    return 0;
}

int timer_is_due(ClockTimer *timer, int64_t time) { return timer && timer->expiry <= time; }

ClockTimer *clock_first_timer(Clock *clock) { return *list_of(clock); }

int timers_any_armed()
{
    return active_timers[0] || active_timers[1] || active_timers[2];
}

void timers_run_expired(Clock *clock)
{
    ClockTimer **head = list_of(clock);
    int64_t now = clock_read(clock);
    for (;;) {
        ClockTimer *t = *head;
        if (!t || t->expiry > now)
            break;
        *head = t->next;
        t->next = nullptr;
        t->op(t->opaque);
    }
}

int64_t timer_time_left(const ClockTimer *timer)
{
    int64_t now = clock_read(timer->clock);
    if (timer->expiry <= now)
        return 0;
    uint64_t left = uint64_t(timer->expiry) - uint64_t(now);
    return left > uint64_t(INT32_MAX) ? INT32_MAX : int64_t(left);
}

int64_t timers_next_deadline_ns()
{
    int64_t delta = INT32_MAX;
    if (ClockTimer *t = active_timers[CLOCK_KIND_VIRTUAL])
        delta = icount_mode ? timer_time_left(t) : catch_up_host_ns(timer_time_left(t));
    if (ClockTimer *t = active_timers[CLOCK_KIND_HOST]) {
        int64_t hdelta = timer_time_left(t);
        if (hdelta < delta)
            delta = hdelta;
    }
    return delta;
}

int64_t icount_ns_to_insns(int64_t ns)
{
    return (ns + (1LL << icount_time_shift) - 1) >> icount_time_shift;
}

void icount_adjust()
{
    if (!vm_running)
        return;
    int64_t cur_time = clock_read(vm_clock);
    int64_t lead = cur_time - vm_realtime_read();
    if (lead > 0 && icount_last_lead + 100000000 < lead * 2 && icount_time_shift > 0)
        icount_time_shift--;    // the guest runs ahead: less time per instruction
    if (lead < 0 && icount_last_lead - 100000000 > lead * 2 && icount_time_shift < 10)
        icount_time_shift++;    // the guest falls behind
    icount_last_lead = lead;
    icount_bias = cur_time - (icount_counter << icount_time_shift);
}

void icount_adjust_rt_tick(void *)
{
    timer_arm(icount_rt_timer, clock_read(rt_clock) + 1000);
    icount_adjust();
}

void icount_adjust_vm_tick(void *)
{
    timer_arm(icount_vm_timer, clock_read(vm_clock) + 100000000);
    icount_adjust();
}

void icount_start_adaptive()
{
    icount_mode = ICOUNT_ADAPTIVE;
    icount_time_shift = 3;
    icount_rt_timer = timer_alloc(rt_clock, icount_adjust_rt_tick, nullptr);
    timer_arm(icount_rt_timer, clock_read(rt_clock) + 1000);
    icount_vm_timer = timer_alloc(vm_clock, icount_adjust_vm_tick, nullptr);
    timer_arm(icount_vm_timer, clock_read(vm_clock) + 100000000);
}
