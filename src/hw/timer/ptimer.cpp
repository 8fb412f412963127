// The periodic down-counter: loads, underflows and the count read back from the time of the next
// underflow, in 32.32 fixed-point nanoseconds per count.
#include "hw/timer/ptimer.h"

#include <cstdio>

#include "core/event-loop.h"
#include "core/timer.h"
#include "state/timer-state.h"

namespace {

void ptimer_trigger(PeriodicTimer *s)
{
    if (s->bh)
        bh_schedule(s->bh);
}

// The time from a load to its underflow, in nanoseconds: delta periods of 32.32 fixed point.
int64_t time_to_underflow(const PeriodicTimer *s)
{
    int64_t ns = int64_t(s->delta * uint64_t(s->period));
    if (s->period_frac)
        ns += int64_t((uint64_t(s->period_frac) * s->delta) >> 32);
    return ns;
}

void ptimer_reload(PeriodicTimer *s)
{
    if (s->delta == 0) {
        ptimer_trigger(s);
        s->delta = s->limit;
    }
    if (s->delta == 0 || s->period == 0) {
        fprintf(stderr, "Timer with period zero, disabling\n");
        s->enabled = 0;
        return;
    }
    s->last_event = s->next_event;
    s->next_event = s->last_event + time_to_underflow(s);
    // A clock that moved far past the schedule (a loaded stream's, or a host that fell behind a
    // short period) starts the next period from now: the underflows missed would reach the guest
    // as one bottom half anyway, and one callback for each would hold the main loop.
    int64_t now = clock_read(vm_clock);
    if (s->next_event <= now) {
        s->last_event = now;
        s->next_event = now + time_to_underflow(s);
    }
    timer_arm(s->timer, s->next_event);
}

void ptimer_tick(void *opaque)
{
    auto *s = static_cast<PeriodicTimer *>(opaque);
    ptimer_trigger(s);
    s->delta = 0;
    if (s->enabled == 2)
        s->enabled = 0;
    else
        ptimer_reload(s);
}

// A new rate or count while running takes effect from now.
void ptimer_restart_if_running(PeriodicTimer *s)
{
    if (s->enabled) {
        s->next_event = clock_read(vm_clock);
        ptimer_reload(s);
    }
}

int clz64(uint64_t v) { return v ? __builtin_clzll(v) : 64; }

int ptimer_field_get(StateStream *f, void *element, size_t)
{
    ptimer_get(f, static_cast<PeriodicTimer *>(element));
    return 0;
}

void ptimer_field_put(StateStream *f, void *element, size_t) { ptimer_put(f, static_cast<PeriodicTimer *>(element)); }

}  // namespace

const StateFieldType vmstate_info_ptimer = {"ptimer", ptimer_field_get, ptimer_field_put};

PeriodicTimer *ptimer_create(BottomHalf *bh)
{
    auto *s = new PeriodicTimer{};
    s->bh = bh;
    s->timer = timer_alloc(vm_clock, ptimer_tick, s);
    return s;
}

void ptimer_free(PeriodicTimer *s)
{
    timer_cancel(s->timer);
    timer_release(s->timer);
    delete s;
}

uint64_t ptimer_get_count(PeriodicTimer *s)
{
    if (!s->enabled)
        return s->delta;
    int64_t now = clock_read(vm_clock);
    // An overdue underflow shows as 0, never as a wrapped count.
    if (now - s->next_event > 0 || s->period == 0)
        return 0;
    uint64_t rem = uint64_t(s->next_event - now);
    uint64_t div = uint64_t(s->period);
    int shift = clz64(rem) < clz64(div) ? clz64(rem) : clz64(div);
    // Both are scaled up as far as they go, so the fraction of the period counts too; the
    // divisor is rounded up, so the count never goes backwards between reads.
    rem <<= shift;  // div is not 0, so shift is below 64
    div <<= shift;
    if (shift >= 32) {
        div |= uint64_t(s->period_frac) << (shift - 32);
    } else {
        if (shift > 0)
            div |= s->period_frac >> (32 - shift);
        if (uint32_t(uint64_t(s->period_frac) << shift))
            div += 1;
    }
    return rem / div;
}

void ptimer_set_count(PeriodicTimer *s, uint64_t count)
{
    s->delta = count;
    ptimer_restart_if_running(s);
}

void ptimer_run(PeriodicTimer *s, int oneshot)
{
    if (s->enabled)
        return;
    if (s->period == 0) {
        fprintf(stderr, "Timer with period zero, disabling\n");
        return;
    }
    s->enabled = oneshot ? 2 : 1;
    s->next_event = clock_read(vm_clock);
    ptimer_reload(s);
}

void ptimer_stop(PeriodicTimer *s)
{
    if (!s->enabled)
        return;
    s->delta = ptimer_get_count(s);
    timer_cancel(s->timer);
    s->enabled = 0;
}

void ptimer_set_period(PeriodicTimer *s, int64_t ns)
{
    s->period = ns;
    s->period_frac = 0;
    ptimer_restart_if_running(s);
}

void ptimer_set_freq(PeriodicTimer *s, uint32_t hz)
{
    s->period = 1000000000LL / hz;
    s->period_frac = uint32_t((1000000000ULL << 32) / hz);
    ptimer_restart_if_running(s);
}

void ptimer_set_limit(PeriodicTimer *s, uint64_t limit, int reload)
{
    s->limit = limit;
    if (reload) {
        s->delta = limit;
        ptimer_restart_if_running(s);
    }
}

void ptimer_put(StateStream *f, PeriodicTimer *s)
{
    stream_put_u8(f, s->enabled);
    stream_put_be64(f, s->limit);
    stream_put_be64(f, s->delta);
    stream_put_be32(f, s->period_frac);
    stream_put_be64(f, uint64_t(s->period));
    stream_put_be64(f, uint64_t(s->last_event));
    stream_put_be64(f, uint64_t(s->next_event));
    timer_save_expiry(f, s->timer);
}

void ptimer_get(StateStream *f, PeriodicTimer *s)
{
    s->enabled = stream_get_u8(f);
    s->limit = stream_get_be64(f);
    s->delta = stream_get_be64(f);
    s->period_frac = stream_get_be32(f);
    s->period = int64_t(stream_get_be64(f));
    s->last_event = int64_t(stream_get_be64(f));
    s->next_event = int64_t(stream_get_be64(f));
    timer_load_expiry(f, s->timer);
}
