// The HPET: the counter from virtual time, the comparators with their one-shot, periodic and
// 32-bit wrap expiries, legacy replacement routing, the register window, saved state and reset.
#include "hw/pc/hpet.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "core/cutils.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/i8254.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

HpetState *hpet_statep;

namespace {

constexpr int64_t NS_PER_TICK = 10;
constexpr uint64_t HPET_TN_CFG_RESET = 0x0000000400000030ull;  // route capability IRQ 2, 64-bit and periodic capable

int64_t now_ns() { return clock_read(vm_clock); }

bool enabled(const HpetState *s) { return s->config & HPET_CFG_ENABLE; }

// Unsigned sums: a guest may write any counter value, and the offset then wraps rather than
// overflowing.
uint64_t ticks_at(const HpetState *s, int64_t t) { return (uint64_t(t) + uint64_t(s->hpet_offset)) / NS_PER_TICK; }

int64_t offset_for(uint64_t counter, int64_t now) { return int64_t(counter * NS_PER_TICK - uint64_t(now)); }

uint64_t counter_now(const HpetState *s) { return enabled(s) ? ticks_at(s, now_ns()) : s->hpet_counter; }

bool is_32bit(const HpetTimer *t) { return t->config & HPET_TN_32BIT; }
bool is_periodic(const HpetTimer *t) { return t->config & HPET_TN_PERIODIC; }

// Ticks from c to the comparator, 0 when the comparator is already behind.
uint64_t ticks_to_cmp(const HpetTimer *t, uint64_t c)
{
    if (is_32bit(t)) {
        uint32_t d = uint32_t(t->cmp) - uint32_t(c);
        return int32_t(d) < 0 ? 0 : d;
    }
    uint64_t d = t->cmp - c;
    return int64_t(d) < 0 ? 0 : d;
}

// The expiry ticks ahead of now; far-future comparators are kept within the clock's range.
void arm_ticks_ahead(HpetTimer *t, uint64_t ticks)
{
    constexpr uint64_t limit = uint64_t(INT64_MAX / 4 / NS_PER_TICK);
    if (ticks > limit)
        ticks = limit;
    timer_arm(t->orva_timer, now_ns() + int64_t(ticks) * NS_PER_TICK);
}

void timer_set(HpetTimer *t)
{
    t->dormant = 0;
    uint64_t cur = ticks_at(t->state, now_ns());
    t->wrap_flag = 0;
    uint64_t d = ticks_to_cmp(t, cur);
    if (is_32bit(t) && !is_periodic(t)) {
        uint64_t until_wrap = 0xffffffffu - uint32_t(cur);
        if (until_wrap < d) {
            d = until_wrap;
            t->wrap_flag = 1;
        }
    }
    arm_ticks_ahead(t, d);
}

// Moves a periodic comparator to its first period boundary after cur and gives the ticks from
// cur to it. Computed by division: a short period far behind the counter would otherwise take
// one step per missed period. The distance is the comparator's own, unsigned: a period of more
// than half the counter's range puts the next match that far ahead, which ticks_to_cmp would
// take for a comparator behind the counter, arming the timer at the current time for ever.
uint64_t catch_up(HpetTimer *t, uint64_t cur)
{
    if (is_32bit(t)) {
        uint32_t cmp = uint32_t(t->cmp), c = uint32_t(cur), period = uint32_t(t->period);
        if (period && int32_t(cmp - c) <= 0) {
            uint32_t behind = c - cmp;
            cmp += (behind / period + 1) * period;
        }
        t->cmp = cmp;
        return uint32_t(cmp - c) ? uint32_t(cmp - c) : uint64_t(1) << 32;
    }
    if (int64_t(t->cmp - cur) <= 0) {
        uint64_t behind = cur - t->cmp;
        t->cmp += (behind / t->period + 1) * t->period;
    }
    return t->cmp - cur;
}

// A dormant comparator made what its missed expiries would have made it: advanced past the
// current tick and armed at its next match.
void timer_wake(HpetTimer *t)
{
    if (!t->dormant)
        return;
    t->dormant = 0;
    arm_ticks_ahead(t, catch_up(t, ticks_at(t->state, now_ns())));
}

void timer_expired(void *opaque)
{
    auto *t = static_cast<HpetTimer *>(opaque);
    HpetState *s = t->state;
    uint64_t cur = ticks_at(s, now_ns());
    if (is_periodic(t) && t->period) {
        uint64_t ahead = catch_up(t, cur);
        // With its interrupt off the next expiries would only move the comparator on, and
        // would wake the host every period for nothing (Linux leaves the HPET's periodic tick
        // so once the local APIC timer takes over): it waits for the next access instead.
        if (t->config & HPET_TN_ENABLE)
            arm_ticks_ahead(t, ahead);
        else
            t->dormant = 1;
    } else if (is_32bit(t) && t->wrap_flag) {
        arm_ticks_ahead(t, ticks_to_cmp(t, cur));
        t->wrap_flag = 0;
    }
    IrqLine *line = nullptr;
    if ((s->config & HPET_CFG_LEGACY) && t->tn < 2) {
        line = s->irqs ? s->irqs[t->tn == 0 ? 0 : 8] : nullptr;
    } else {
        unsigned route = unsigned(t->config >> 9) & 0x1f;
        if (route < 24 && s->irqs)
            line = s->irqs[route];
    }
    if ((t->config & HPET_TN_ENABLE) && enabled(s))
        irq_pulse(line);
}

void timer_out_of_range()
{
    printf("orva: timer id out of range\n");
    fflush(stdout);
}

// The timer whose registers hold addr, or none (the message has been printed) beyond timer 2.
HpetTimer *timer_of(HpetState *s, uint64_t addr)
{
    unsigned n = unsigned(addr - 0x100) / 0x20;
    if (n >= HPET_NUM_TIMERS) {
        timer_out_of_range();
        return nullptr;
    }
    return &s->timer[n];
}

uint32_t hpet_read(void *opaque, uint64_t addr)
{
    auto *s = static_cast<HpetState *>(opaque);
    addr &= HPET_WINDOW_SIZE - 1;
    if (addr >= 0x100) {
        HpetTimer *t = timer_of(s, addr);
        if (!t)
            return 0;
        timer_wake(t);
        switch (addr & 0x1f) {
        case 0x00: return uint32_t(t->config);
        case 0x04: return uint32_t(t->config >> 32);
        case 0x08: return uint32_t(t->cmp);
        case 0x0c: return uint32_t(t->cmp >> 32);
        case 0x10: return uint32_t(t->fsb >> 32);
        default: return 0;
        }
    }
    switch (addr) {
    case 0x000: return uint32_t(s->capability);
    case 0x004: return uint32_t(s->capability >> 32);
    case 0x010: return uint32_t(s->config);
    case 0x020: return uint32_t(s->isr);
    case 0x0f0: return uint32_t(counter_now(s));
    case 0x0f4: return uint32_t(counter_now(s) >> 32);
    default: return 0;
    }
}

void set_low(uint64_t *v, uint32_t low) { *v = (*v & ~0xffffffffull) | low; }
void set_high(uint64_t *v, uint32_t high) { *v = (*v & 0xffffffffull) | uint64_t(high) << 32; }

void config_write(HpetState *s, uint32_t value)
{
    for (HpetTimer &t : s->timer)
        timer_wake(&t);
    uint64_t old = s->config;
    s->config = (old & ~uint64_t(3)) | (value & 3);
    uint64_t changed = old ^ s->config;
    if (changed & HPET_CFG_ENABLE) {
        if (enabled(s)) {
            s->hpet_offset = offset_for(s->hpet_counter, now_ns());
            for (HpetTimer &t : s->timer)
                if (t.cmp != ~uint64_t(0))
                    timer_set(&t);
        } else {
            s->hpet_counter = ticks_at(s, now_ns());
            for (HpetTimer &t : s->timer)
                timer_cancel(t.orva_timer);
        }
    }
    if (changed & HPET_CFG_LEGACY) {
        if (s->config & HPET_CFG_LEGACY)
            pit_channel0_irq_disable();
        else
            pit_channel0_irq_enable();
    }
}

void timer_register_write(HpetState *s, HpetTimer *t, uint64_t addr, uint32_t value)
{
    timer_wake(t);
    uint32_t period_mask = is_32bit(t) ? 0x7fffffff : 0xffffffff;
    switch (addr & 0x1f) {
    case 0x00:
        // Only edge interrupts exist: a guest asking for level ones is told so and keeps edge
        // ones, rather than ending orva.
        if (value & HPET_TN_LEVEL) {
            printf("orva: level-triggered hpet not supported\n");
            fflush(stdout);
            value &= ~uint32_t(HPET_TN_LEVEL);
        }
        set_low(&t->config, uint32_t((t->config & ~HPET_TN_CFG_WRITE_MASK) | (value & HPET_TN_CFG_WRITE_MASK)));
        if (value & HPET_TN_32BIT) {
            t->cmp &= 0xffffffffu;
            t->period &= 0xffffffffu;
        }
        break;
    case 0x08:
        // A periodic timer's comparator write sets the period, and the comparator too only
        // with set-value.
        if (!is_periodic(t) || (t->config & HPET_TN_SETVAL))
            set_low(&t->cmp, value);
        if (is_periodic(t))
            set_low(&t->period, value & period_mask);
        t->config &= ~HPET_TN_SETVAL;
        if (enabled(s))
            timer_set(t);
        break;
    case 0x0c:
        if (!is_periodic(t) || (t->config & HPET_TN_SETVAL))
            set_high(&t->cmp, value);
        else
            set_high(&t->period, value & period_mask);
        t->config &= ~HPET_TN_SETVAL;
        if (enabled(s))
            timer_set(t);
        break;
    default:
        break;
    }
}

void hpet_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *s = static_cast<HpetState *>(opaque);
    addr &= HPET_WINDOW_SIZE - 1;
    if (addr >= 0x100) {
        if (HpetTimer *t = timer_of(s, addr))
            timer_register_write(s, t, addr, value);
        return;
    }
    switch (addr) {
    case 0x010:
        config_write(s, value);
        break;
    case 0x0f0:
    case 0x0f4:
        if (enabled(s)) {
            printf("orva: Writing counter while HPET enabled!\n");
            fflush(stdout);
        }
        if (addr == 0x0f0)
            set_low(&s->hpet_counter, value);
        else
            set_high(&s->hpet_counter, value);
        break;
    default:
        break;
    }
}

void hpet_pre_save(void *opaque)
{
    auto *s = static_cast<HpetState *>(opaque);
    for (HpetTimer &t : s->timer)
        timer_wake(&t);  // the stream holds the comparator and expiry as an armed timer has them
    s->hpet_counter = counter_now(s);
}

int hpet_post_load(void *opaque, int)
{
    auto *s = static_cast<HpetState *>(opaque);
    for (HpetTimer &t : s->timer)
        t.dormant = 0;  // the stream's timers are armed as saved
    s->hpet_offset = offset_for(s->hpet_counter, now_ns());
    return 0;
}

using namespace pcfield;
const StateField hpet_timer_fields[] = {
    u8("tn", offsetof(HpetTimer, tn)),
    u64("config", offsetof(HpetTimer, config)),
    u64("cmp", offsetof(HpetTimer, cmp)),
    u64("fsb", offsetof(HpetTimer, fsb)),
    u64("period", offsetof(HpetTimer, period)),
    u8("wrap_flag", offsetof(HpetTimer, wrap_flag)),
    timer("orva_timer", offsetof(HpetTimer, orva_timer)),
    {},
};

const StateDescription vmstate_hpet_timer = {
    .name = "hpet_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .fields = hpet_timer_fields,
};

const StateField hpet_fields[] = {
    u64("config", offsetof(HpetState, config)),
    u64("isr", offsetof(HpetState, isr)),
    u64("hpet_counter", offsetof(HpetState, hpet_counter)),
    structs("timer", offsetof(HpetState, timer), sizeof(HpetTimer), HPET_NUM_TIMERS, &vmstate_hpet_timer),
    {},
};

const StateDescription vmstate_hpet = {
    .name = "hpet",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .pre_load = nullptr,
    .post_load = hpet_post_load,
    .pre_save = hpet_pre_save,
    .fields = hpet_fields,
};

void reset_fields(HpetState *s)
{
    for (int i = 0; i < HPET_NUM_TIMERS; i++) {
        HpetTimer *t = &s->timer[i];
        timer_cancel(t->orva_timer);
        t->tn = uint8_t(i);
        t->cmp = ~uint64_t(0);
        t->config = HPET_TN_CFG_RESET;
        t->period = 0;
        t->wrap_flag = 0;
        t->dormant = 0;
    }
    s->hpet_counter = 0;
    s->hpet_offset = 0;
    s->capability = HPET_CAPABILITY;
    s->config = 0;
}

}  // namespace

void hpet_reset(void *opaque)
{
    auto *s = static_cast<HpetState *>(opaque);
    reset_fields(s);
    // A guest that left legacy replacement on gets the PIT back after a reset.
    if (s->reset_count++ > 0)
        pit_channel0_irq_enable();
}

HpetState *hpet_create(IrqLine **gsi)
{
    auto *s = mem_new_zeroed<HpetState>();
    s->irqs = gsi;
    hpet_statep = s;
    for (HpetTimer &t : s->timer) {
        t.state = s;
        t.orva_timer = timer_alloc(vm_clock, timer_expired, &t);
    }
    reset_fields(s);
    vmstate_register_description(-1, &vmstate_hpet, s);
    reset_handler_add(hpet_reset, s);
    const IoMemReadFn reads[3] = {nullptr, nullptr, hpet_read};
    const IoMemWriteFn writes[3] = {nullptr, nullptr, hpet_write};
    int slot = io_mem_register(reads, writes, s);
    if (slot >= 0)
        phys_mem_register_range(HPET_BASE, HPET_WINDOW_SIZE, uint32_t(slot), 0);
    return s;
}

int hpet_in_legacy_mode()
{
    return hpet_statep ? int(hpet_statep->config & HPET_CFG_LEGACY) : 0;
}
