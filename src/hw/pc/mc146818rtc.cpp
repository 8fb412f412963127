// The MC146818 RTC: time registers in the current data mode, the once-a-second update in two
// halves (UIP visible for the first 10 ms), the periodic interrupt and its drift fix, register C,
// the ports, saved state, reset and the "mc146818rtc" device kind.
#include "hw/pc/mc146818rtc.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/module.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/pc/apic.h"
#include "hw/pc/hpet.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr uint32_t RTC_FREQ = 32768;
// Re-injections on register C reads allowed between two periodic ticks.
constexpr uint32_t RTC_REINJECT_ON_ACK_LIMIT = 20;

bool binary_mode(const RtcState *s) { return s->cmos_data[RTC_REG_B] & REG_B_DM; }

uint8_t to_reg(const RtcState *s, int v)
{
    if (binary_mode(s))
        return uint8_t(v);
    return uint8_t((v / 10) << 4 | v % 10);
}

int from_reg(const RtcState *s, uint8_t r)
{
    if (binary_mode(s))
        return r;
    return (r & 0x0f) + (r >> 4) * 10;
}

uint8_t hours_reg(const RtcState *s, int hours)
{
    if (s->cmos_data[RTC_REG_B] & REG_B_24H)
        return to_reg(s, hours);
    return uint8_t(to_reg(s, hours % 12) | (hours >= 12 ? 0x80 : 0));
}

bool irq_silenced() { return hpet_in_legacy_mode() != 0; }

void copy_time_to_registers(RtcState *s)
{
    const struct tm *tm = &s->current_tm;
    uint8_t *r = s->cmos_data;
    r[RTC_SECONDS] = to_reg(s, tm->tm_sec);
    r[RTC_MINUTES] = to_reg(s, tm->tm_min);
    r[RTC_HOURS] = hours_reg(s, tm->tm_hour);
    r[RTC_DAY_OF_WEEK] = to_reg(s, tm->tm_wday + 1);
    r[RTC_DAY_OF_MONTH] = to_reg(s, tm->tm_mday);
    r[RTC_MONTH] = to_reg(s, tm->tm_mon + 1);
    int year = (tm->tm_year - s->base_year) % 100;
    if (year < 0)
        year += 100;
    r[RTC_YEAR] = to_reg(s, year);
}

void copy_registers_to_time(RtcState *s)
{
    struct tm *tm = &s->current_tm;
    const uint8_t *r = s->cmos_data;
    tm->tm_sec = from_reg(s, r[RTC_SECONDS]);
    tm->tm_min = from_reg(s, r[RTC_MINUTES]);
    tm->tm_hour = from_reg(s, r[RTC_HOURS] & 0x7f);
    if (!(r[RTC_REG_B] & REG_B_24H) && (r[RTC_HOURS] & 0x80))
        tm->tm_hour += 12;
    tm->tm_wday = from_reg(s, r[RTC_DAY_OF_WEEK]) - 1;
    tm->tm_mday = from_reg(s, r[RTC_DAY_OF_MONTH]);
    tm->tm_mon = from_reg(s, r[RTC_MONTH]) - 1;
    tm->tm_year = from_reg(s, r[RTC_YEAR]) + s->base_year - 1900;
}

int days_in_month(int month, int year)
{
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11)
        return 31;
    if (month == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return days[month];
}

void advance_one_day(struct tm *tm)
{
    if (++tm->tm_wday >= 7)
        tm->tm_wday = 0;
    int days = days_in_month(tm->tm_mon, tm->tm_year + 1900);
    tm->tm_mday++;
    if (tm->tm_mday < 1) {
        tm->tm_mday = 1;
    } else if (tm->tm_mday > days) {
        tm->tm_mday = 1;
        if (++tm->tm_mon >= 12) {
            tm->tm_mon = 0;
            tm->tm_year++;
        }
    }
}

void advance_one_second(struct tm *tm)
{
    if (++tm->tm_sec < 60)
        return;
    tm->tm_sec = 0;
    if (++tm->tm_min < 60)
        return;
    tm->tm_min = 0;
    if (++tm->tm_hour < 24)
        return;
    tm->tm_hour = 0;
    advance_one_day(tm);
}

// Many seconds at once: the part of a day second by second (which also brings fields a guest
// wrote out of range back into it), then whole days.
void advance_seconds(struct tm *tm, uint64_t seconds)
{
    constexpr uint64_t SECONDS_PER_DAY = 86400;
    for (uint64_t i = 0; i < seconds % SECONDS_PER_DAY; i++)
        advance_one_second(tm);
    for (uint64_t d = 0; d < seconds / SECONDS_PER_DAY; d++)
        advance_one_day(tm);
}

// The 32768 Hz cycle count at a clock time; the 96-bit intermediate keeps a time-of-day clock's
// nanoseconds (about 2^61) from overflowing the product.
uint64_t ns_to_cycles(int64_t ns) { return ns > 0 ? u64_mul_div(uint64_t(ns), RTC_FREQ, NS_PER_SECOND) : 0; }
int64_t cycles_to_ns(uint64_t cycles) { return int64_t(u64_mul_div(cycles, NS_PER_SECOND, RTC_FREQ)); }

void coalesced_timer_update(RtcState *s)
{
    if (!s->coalesced_timer)
        return;
    if (s->irq_coalesced == 0) {
        timer_cancel(s->coalesced_timer);
        return;
    }
    uint32_t pending = s->irq_coalesced < 7 ? s->irq_coalesced : 7;
    int64_t delay = cycles_to_ns(s->period / (pending + 1));
    timer_arm(s->coalesced_timer, clock_read(rtc_clock) + delay);
}

void coalesced_timer_tick(void *opaque)
{
    auto *s = static_cast<RtcState *>(opaque);
    if (s->irq_coalesced != 0) {
        apic_irq_delivered_reset();
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (!irq_silenced())
            irq_raise(s->irq);
        if (apic_irq_delivered_get())
            s->irq_coalesced--;
    }
    coalesced_timer_update(s);
}

void periodic_timer_update(RtcState *s, int64_t now)
{
    int p = s->cmos_data[RTC_REG_A] & 0x0f;
    uint8_t b = s->cmos_data[RTC_REG_B];
    if (p != 0 && (((b & REG_B_PIE) && !irq_silenced()) || ((b & REG_B_SQWE) && s->sqw_irq))) {
        if (p <= 2)
            p += 7;
        uint32_t period = 1u << (p - 1);
        if (period != s->period) {
            if (s->period)
                s->irq_coalesced = uint32_t(uint64_t(s->irq_coalesced) * s->period / period);
            s->period = period;
        }
        uint64_t cur = ns_to_cycles(now);
        uint64_t next = (cur & ~uint64_t(period - 1)) + period;
        s->next_periodic_time = cycles_to_ns(next) + 1;
        timer_arm(s->periodic_timer, s->next_periodic_time);
    } else {
        s->irq_coalesced = 0;
        timer_cancel(s->periodic_timer);
    }
}

void periodic_timer_tick(void *opaque)
{
    auto *s = static_cast<RtcState *>(opaque);
    // From the scheduled time, so the rate does not drift with timer latency; from now when the
    // clock has moved far past it (a host clock stepped, a long stop), where one callback for
    // each missed tick would hold the main loop. The drift fix counts the ticks skipped as missed.
    int64_t now = clock_read(rtc_clock);
    int64_t from = s->next_periodic_time;
    if (from < now - NS_PER_SECOND) {
        if (s->coalesced_timer && s->period && (s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
            uint64_t missed = (ns_to_cycles(now) - ns_to_cycles(from)) / s->period;
            s->irq_coalesced = uint32_t(std::min<uint64_t>(uint64_t(s->irq_coalesced) + missed, UINT32_MAX));
        }
        from = now;
    }
    periodic_timer_update(s, from);
    if (s->cmos_data[RTC_REG_B] & REG_B_PIE) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (s->coalesced_timer) {
            if (s->reinject_on_ack_count >= RTC_REINJECT_ON_ACK_LIMIT)
                s->reinject_on_ack_count = 0;
            apic_irq_delivered_reset();
            if (!irq_silenced())
                irq_raise(s->irq);
            if (!apic_irq_delivered_get()) {
                s->irq_coalesced++;
                coalesced_timer_update(s);
            }
        } else if (!irq_silenced()) {
            irq_raise(s->irq);
        }
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_SQWE)
        irq_pulse(s->sqw_irq);
}

bool alarm_matches(const RtcState *s)
{
    const uint8_t *r = s->cmos_data;
    auto match = [](uint8_t alarm, uint8_t now) { return alarm >= 0xc0 || alarm == now; };
    return match(r[RTC_SECONDS_ALARM], to_reg(s, s->current_tm.tm_sec)) &&
           match(r[RTC_MINUTES_ALARM], to_reg(s, s->current_tm.tm_min)) &&
           match(r[RTC_HOURS_ALARM], hours_reg(s, s->current_tm.tm_hour));
}

bool divider_running(const RtcState *s) { return (s->cmos_data[RTC_REG_A] & 0x70) == 0x20; }

// A second schedule more than a second behind now (a loaded stream's, a host clock stepped, a
// long stop) moves up by the whole seconds missed, which the calendar takes in one step: one
// callback for each would hold the main loop for as long as the gap lasts.
void skip_missed_seconds(RtcState *s, int64_t now, bool catch_up_calendar)
{
    if (s->next_second_time >= now - NS_PER_SECOND)
        return;
    uint64_t gap = uint64_t(now) - uint64_t(s->next_second_time);
    if (catch_up_calendar && divider_running(s))
        advance_seconds(&s->current_tm, gap / NS_PER_SECOND);
    s->next_second_time = now - int64_t(gap % NS_PER_SECOND);
}

// First half of the second: advance the time and show the update in progress.
void second_timer_tick(void *opaque)
{
    auto *s = static_cast<RtcState *>(opaque);
    skip_missed_seconds(s, clock_read(rtc_clock), true);
    if (!divider_running(s)) {
        // The divider is not at 32.768 kHz: the clock stands still.
        s->next_second_time += NS_PER_SECOND;
        timer_arm(s->second_timer, s->next_second_time);
        return;
    }
    advance_one_second(&s->current_tm);
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET))
        s->cmos_data[RTC_REG_A] |= REG_A_UIP;
    timer_arm(s->second_timer2, s->next_second_time + NS_PER_SECOND / 100);
}

// Second half: the registers change, then the alarm and update-ended interrupts.
void second_timer2_tick(void *opaque)
{
    auto *s = static_cast<RtcState *>(opaque);
    uint8_t *r = s->cmos_data;
    if (!(r[RTC_REG_B] & REG_B_SET))
        copy_time_to_registers(s);
    if ((r[RTC_REG_B] & REG_B_AIE) && alarm_matches(s)) {
        r[RTC_REG_C] |= REG_C_IRQF | REG_C_AF;
        if (!irq_silenced())
            irq_raise(s->irq);
    }
    r[RTC_REG_C] |= REG_C_UF;
    if (r[RTC_REG_B] & REG_B_UIE) {
        r[RTC_REG_C] |= REG_C_IRQF | REG_C_UF;
        if (!irq_silenced())
            irq_raise(s->irq);
    }
    r[RTC_REG_A] &= ~REG_A_UIP;
    s->next_second_time += NS_PER_SECOND;
    timer_arm(s->second_timer, s->next_second_time);
}

uint8_t read_register_c(RtcState *s)
{
    uint8_t value = s->cmos_data[RTC_REG_C];
    irq_lower(s->irq);
    if (s->irq_coalesced != 0 && s->reinject_on_ack_count < RTC_REINJECT_ON_ACK_LIMIT) {
        // Hand the guest one of the ticks it missed; the flags stay for it to read again.
        s->reinject_on_ack_count++;
        apic_irq_delivered_reset();
        irq_raise(s->irq);
        if (apic_irq_delivered_get())
            s->irq_coalesced--;
    } else {
        s->cmos_data[RTC_REG_C] = 0;
    }
    return value;
}

void cmos_port_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *s = static_cast<RtcState *>(opaque);
    uint8_t v = uint8_t(value);
    if (!(port & 1)) {
        s->cmos_index = v & 0x7f;
        return;
    }
    uint8_t *r = s->cmos_data;
    switch (s->cmos_index) {
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
        r[s->cmos_index] = v;
        if (!(r[RTC_REG_B] & REG_B_SET))
            copy_registers_to_time(s);
        break;
    case RTC_REG_A:
        r[RTC_REG_A] = uint8_t((v & 0x7f) | (r[RTC_REG_A] & REG_A_UIP));
        periodic_timer_update(s, clock_read(rtc_clock));
        break;
    case RTC_REG_B:
        if (v & REG_B_SET) {
            r[RTC_REG_A] &= ~REG_A_UIP;
            v &= ~REG_B_UIE;
        } else if (r[RTC_REG_B] & REG_B_SET) {
            // The guest has set the time while the clock was held: take it.
            copy_registers_to_time(s);
        }
        r[RTC_REG_B] = v;
        periodic_timer_update(s, clock_read(rtc_clock));
        break;
    case RTC_REG_C:
    case RTC_REG_D:
        break;
    default:
        r[s->cmos_index] = v;
        break;
    }
}

uint32_t cmos_port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<RtcState *>(opaque);
    if (!(port & 1))
        return 0xff;
    if (s->cmos_index == RTC_REG_C)
        return read_register_c(s);
    return s->cmos_data[s->cmos_index];
}

void rtc_reset(DeviceState *dev)
{
    auto *s = odev_outer<RtcState>(dev);
    s->cmos_data[RTC_REG_B] &= ~(REG_B_PIE | REG_B_AIE | REG_B_SQWE);
    s->cmos_data[RTC_REG_C] &= ~(REG_C_IRQF | REG_C_PF | REG_C_AF | REG_C_UF);
    irq_lower(s->irq);
    if (s->coalesced_timer)
        s->irq_coalesced = 0;
}

// No guest makes a time field this far out (a register gives at most 165, the year that past the
// base year); arithmetic on a crafted one would run past the integer's range.
constexpr int RTC_FIELD_LIMIT = 1 << 24;

bool time_fields_in_range(const struct tm *tm)
{
    for (int v : {tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_wday, tm->tm_mday, tm->tm_mon, tm->tm_year})
        if (v > RTC_FIELD_LIMIT || v < -RTC_FIELD_LIMIT)
            return false;
    return true;
}

// A loaded schedule far from now (a snapshot taken long ago, or a crafted stream with 0 there):
// the calendar takes the missed whole seconds in one step, and both schedules start again near
// now.
void rtc_rebase_schedules(RtcState *s, bool catch_up_calendar)
{
    int64_t now = clock_read(rtc_clock);
    int64_t next = s->next_second_time;
    if (next < now - NS_PER_SECOND) {
        skip_missed_seconds(s, now, catch_up_calendar);
        timer_cancel(s->second_timer2);
        timer_arm(s->second_timer, s->next_second_time);
    } else if (next > now + NS_PER_SECOND) {
        s->next_second_time = now + NS_PER_SECOND * 99 / 100;
        timer_cancel(s->second_timer);
        timer_arm(s->second_timer2, s->next_second_time);
    }
    if (timer_is_armed(s->periodic_timer) &&
        (s->next_periodic_time < now - NS_PER_SECOND || s->next_periodic_time > now + NS_PER_SECOND))
        periodic_timer_update(s, now);
}

int rtc_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<RtcState *>(opaque);
    s->cmos_index &= 0x7f;  // a stream's index must stay inside the RAM
    // Refused, the state still leaves no timer far from now, and the time is read back from the
    // registers, which hold only what a guest can write.
    bool time_ok = time_fields_in_range(&s->current_tm);
    if (!time_ok)
        copy_registers_to_time(s);
    rtc_rebase_schedules(s, time_ok);
    if (!time_ok)
        return -EINVAL;
    if (version_id >= 2 && s->coalesced_timer)
        coalesced_timer_update(s);
    return 0;
}

using namespace pcfield;
const StateField rtc_fields[] = {
    buffer("cmos_data", offsetof(RtcState, cmos_data), 128),
    u8("cmos_index", offsetof(RtcState, cmos_index)),
    i32("current_tm.tm_sec", offsetof(RtcState, current_tm.tm_sec)),
    i32("current_tm.tm_min", offsetof(RtcState, current_tm.tm_min)),
    i32("current_tm.tm_hour", offsetof(RtcState, current_tm.tm_hour)),
    i32("current_tm.tm_wday", offsetof(RtcState, current_tm.tm_wday)),
    i32("current_tm.tm_mday", offsetof(RtcState, current_tm.tm_mday)),
    i32("current_tm.tm_mon", offsetof(RtcState, current_tm.tm_mon)),
    i32("current_tm.tm_year", offsetof(RtcState, current_tm.tm_year)),
    timer("periodic_timer", offsetof(RtcState, periodic_timer)),
    i64("next_periodic_time", offsetof(RtcState, next_periodic_time)),
    i64("next_second_time", offsetof(RtcState, next_second_time)),
    timer("second_timer", offsetof(RtcState, second_timer)),
    timer("second_timer2", offsetof(RtcState, second_timer2)),
    u32("irq_coalesced", offsetof(RtcState, irq_coalesced), 2),
    u32("period", offsetof(RtcState, period), 2),
    {},
};
static_assert(sizeof(int) == sizeof(int32_t), "the broken-down time's fields are saved as int32");

const StateDescription vmstate_rtc = {
    .name = "mc146818rtc",
    .version_id = 2,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .post_load = rtc_post_load,
    .fields = rtc_fields,
};

int rtc_initfn(ISADeviceState *dev)
{
    auto *s = reinterpret_cast<RtcState *>(dev);
    isa_init_irq(dev, &s->irq, 8);
    uint8_t *r = s->cmos_data;
    r[RTC_REG_A] = 0x26;
    r[RTC_REG_B] = 0x02;
    r[RTC_REG_C] = 0;
    r[RTC_REG_D] = 0x80;

    struct tm tm;
    rtc_broken_down_now(&tm, 0);
    rtc_set_date(s, &tm);
    uint8_t century = to_reg(s, s->current_tm.tm_year / 100 + 19);
    r[0x32] = century;
    r[0x37] = century;

    s->periodic_timer = timer_alloc(rtc_clock, periodic_timer_tick, s);
    if (settings.rtc_td_hack)
        s->coalesced_timer = timer_alloc(rtc_clock, coalesced_timer_tick, s);
    s->second_timer = timer_alloc(rtc_clock, second_timer_tick, s);
    s->second_timer2 = timer_alloc(rtc_clock, second_timer2_tick, s);
    s->next_second_time = clock_read(rtc_clock) + NS_PER_SECOND * 99 / 100;
    timer_arm(s->second_timer2, s->next_second_time);

    register_ioport_write(0x70, 2, 1, cmos_port_write, s);
    register_ioport_read(0x70, 2, 1, cmos_port_read, s);
    vmstate_register_description(0x70, &vmstate_rtc, s);
    return 0;
}

// Undoes rtc_initfn (the bus gives back the interrupt).
int rtc_exitfn(ISADeviceState *dev)
{
    auto *s = reinterpret_cast<RtcState *>(dev);
    for (ClockTimer *t : {s->periodic_timer, s->coalesced_timer, s->second_timer, s->second_timer2})
        timer_release(t);
    ioport_reset_range(0x70, 2);
    vmstate_unregister_description(&vmstate_rtc, s);
    return 0;
}

const DeviceProperty rtc_props[] = {
    ODEV_PROP("base_year", prop_type_int32, RtcState, base_year, &odev_default<int32_t, 1980>),
    ODEV_PROP_END,
};

ISADeviceKind rtc_kind = {
    .odev = {
        .name = "mc146818rtc",
        .size = sizeof(RtcState),
        .props = rtc_props,
        .reset = rtc_reset,
    },
    .init = rtc_initfn,
    .exit = rtc_exitfn,
};

void rtc_register() { isa_register_kind(&rtc_kind); }

__attribute__((constructor)) void rtc_module() { module_init_add(rtc_register, MODULE_INIT_DEVICE); }

}  // namespace

RtcState *rtc_create(int base_year)
{
    ISADeviceState *dev = isa_new_device("mc146818rtc");
    odev_prop_set_int32(&dev->odev, "base_year", base_year);
    odev_init_or_exit(&dev->odev);
    return reinterpret_cast<RtcState *>(dev);
}

void rtc_cmos_write(RtcState *s, int index, int value)
{
    if (index >= 0 && index < 128)
        s->cmos_data[index] = uint8_t(value);
}

void rtc_set_date(RtcState *s, const struct tm *tm)
{
    s->current_tm = *tm;
    copy_time_to_registers(s);
}
