// The M48Txx NVRAM and clock: plain bytes with two lockable ranges, the BCD time-of-day
// registers over the host time plus an offset, and on the M48T59 the alarm and the watchdog,
// timed on the virtual clock.
#include "hw/timer/m48t59.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/module.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "state/savevm.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000000000LL;

// Tens go in the high nibble and units in the low one, so 59 becomes 0x59. The result is only
// meaningful for 0 to 99.
uint8_t to_bcd(int n) { return uint8_t(((n / 10) << 4) | (n % 10)); }
// The nibbles are not checked for being decimal digits: 0xff gives 165. Callers mask off the
// control bits first and then range-check the result.
int from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0f); }

// Whole seconds of the host clock, used to measure how long the clock was stopped.
int64_t host_seconds() { return clock_read(host_clock) / NS_PER_SEC; }

// The byte kept at addr; a small type reached beyond its array (through the ports) keeps nothing
// there and reads 0xff.
uint8_t stored(const M48t59State *s, uint32_t addr) { return addr < s->size ? s->buffer[addr] : 0xff; }

// Counterpart of stored(): a register address beyond the array is dropped silently, so the
// register code can run for a small type without checking the size itself.
void store(M48t59State *s, uint32_t addr, uint8_t v)
{
    if (addr < s->size)
        s->buffer[addr] = v;
}

// The clock is never kept as a running value. Each read derives it from the host time plus
// time_offset, so setting the clock means changing only the offset.
void get_time(M48t59State *s, struct tm *tm) { rtc_broken_down_now(tm, int(s->time_offset)); }

// Seconds from the clock's now until tm (a clock time).
int64_t clock_seconds_until(M48t59State *s, struct tm *tm) { return rtc_seconds_until_now(tm) - s->time_offset; }

// The next time the clock shows the alarm second, minute, hour and date: this month or a later
// one (a date the month lacks rolls over).
void set_alarm(M48t59State *s)
{
    // Only type 59 gets an alarm timer; for the other types the alarm registers have nothing to
    // drive.
    if (!s->alrm_timer)
        return;
    // Cancelled before the new time is worked out, so the old alarm cannot fire if no future match
    // is found below.
    timer_cancel(s->alrm_timer);
    struct tm now, t;
    get_time(s, &now);
    t = now;
    t.tm_sec = s->alarm.tm_sec;
    t.tm_min = s->alarm.tm_min;
    t.tm_hour = s->alarm.tm_hour;
    t.tm_mday = s->alarm.tm_mday;
    int64_t diff = clock_seconds_until(s, &t);
    // A match that is now or already past moves to a later month. With the clock at noon on the
    // 10th and an alarm for noon on the 5th, the first difference is minus five days, and the try
    // with one month added is the one used. Each try is rebuilt from now, so nothing the previous
    // conversion did to t carries over.
    for (int months = 1; diff <= 0 && months <= 12; months++) {
        t = now;
        t.tm_sec = s->alarm.tm_sec;
        t.tm_min = s->alarm.tm_min;
        t.tm_hour = s->alarm.tm_hour;
        t.tm_mday = s->alarm.tm_mday;
        t.tm_mon += months;
        diff = clock_seconds_until(s, &t);
    }
    // The difference is in clock seconds, while the timer runs on the virtual clock, so it is
    // added to that clock's current value as nanoseconds.
    if (diff > 0)
        timer_arm(s->alrm_timer, clock_read(vm_clock) + diff * NS_PER_SEC);
}

// Signals the alarm and arms the next one. Bit 7 of the date, hour, minute and second registers
// forms a four-bit repeat code, date highest: 0 repeats monthly, 8 daily, 12 hourly, 14 each
// minute, and other codes each second.
void alarm_cb(void *opaque)
{
    auto *s = static_cast<M48t59State *>(opaque);
    irq_raise(s->irq);
    int repeat = (stored(s, 0x1ff5) & 0x80 ? 8 : 0) | (stored(s, 0x1ff4) & 0x80 ? 4 : 0) |
                 (stored(s, 0x1ff3) & 0x80 ? 2 : 0) | (stored(s, 0x1ff2) & 0x80 ? 1 : 0);
    int64_t next;
    switch (repeat) {
    case 0: {  // once a month
        struct tm tm;
        // Months differ in length, so the interval is measured to the same clock time one month on
        // instead of being a constant.
        get_time(s, &tm);
        tm.tm_mon++;
        next = clock_seconds_until(s, &tm);
        break;
    }
    case 8:
        next = 24 * 60 * 60;
        break;
    case 12:
        next = 60 * 60;
        break;
    case 14:
        next = 60;
        break;
    default:
        next = 1;
        break;
    }
    // At least one second ahead, so a zero or negative interval cannot make the callback fire
    // again at once.
    timer_arm(s->alrm_timer, clock_read(vm_clock) + (next > 0 ? next : 1) * NS_PER_SEC);
    // The line is up only for the length of this callback; the guest has nothing to acknowledge.
    irq_lower(s->irq);
}

// Records the expiry in bit 7 of 0x1ff0, then lets bit 7 of the watchdog register choose between a
// machine reset and an interrupt pulse. It does not rearm itself: that takes another access to
// 0x1ff7.
void watchdog_cb(void *opaque)
{
    auto *s = static_cast<M48t59State *>(opaque);
    store(s, 0x1ff0, stored(s, 0x1ff0) | 0x80);
    if (stored(s, 0x1ff7) & 0x80) {
        // Cleared before the reset is requested, because a read of 0x1ff7 restarts the watchdog
        // from the stored value; zero leaves it off.
        store(s, 0x1ff7, 0);
        store(s, 0x1ffc, stored(s, 0x1ffc) & ~0x40);
        request_reset();
    } else {
        irq_pulse(s->irq);
    }
}

// Restarts the watchdog from a register value, clearing the expiry flag and any pending timeout
// first. A value of 0 just turns it off.
void set_up_watchdog(M48t59State *s, uint8_t value)
{
    if (!s->wd_timer)
        return;
    store(s, 0x1ff0, stored(s, 0x1ff0) & ~0x80);
    timer_cancel(s->wd_timer);
    if (value) {
        // Bits 2 to 6 are a count and bits 0 and 1 its unit: 1/16, 1/4, 1 or 4 seconds. For 0x0a
        // the count is 2 and the unit code 2, so 2 << 4 = 32 sixteenths, or two seconds. The
        // longest timeout is 31 << 6 sixteenths, 124 seconds.
        int64_t sixteenths = int64_t((value >> 2) & 0x1f) << (2 * (value & 3));
        timer_arm(s->wd_timer, clock_read(vm_clock) + sixteenths * NS_PER_SEC / 16);
    }
}

// A clock field replaced; the offset keeps the new time.
template <typename Set> void set_clock_field(M48t59State *s, Set set)
{
    struct tm tm;
    get_time(s, &tm);
    set(tm);
    // The distance from host time to the edited time is the new offset. With the host at 10:00:00
    // and offset 0, setting the hour to 12 gives 7200.
    s->time_offset = rtc_seconds_until_now(&tm);
    // The alarm timer holds a delay computed from the old clock, so it must be worked out again.
    set_alarm(s);
}

// Lock bit 0 covers 0x20 to 0x2f and bit 1 covers 0x30 to 0x3f. A locked byte reads 0xff and
// ignores writes.
bool nvram_locked(const M48t59State *s, uint32_t addr)
{
    return (addr >= 0x20 && addr <= 0x2f && (s->lock & 1)) || (addr >= 0x30 && addr <= 0x3f && (s->lock & 2));
}

// Below this address everything is plain memory. Reads and writes test it before their switch,
// which lets the 0x7f8 and 0x1ff8 register sets share case labels: on type 59, 0x7f9 is an
// ordinary byte and never reaches the seconds case.
uint32_t first_clock_address(const M48t59State *s)
{
    return s->type == 2 ? 0x7f8 : s->type == 8 ? 0x1ff8 : 0x1ff0;
}

// ---- memory window and ports ----

template <int Bytes> uint32_t m48t59_mem_read(void *opaque, uint64_t addr)
{
    auto *s = static_cast<M48t59State *>(opaque);
    uint32_t v = 0;
    // Wide accesses are split into byte accesses, most significant byte at the lowest address, so
    // each byte gets its own lock check and register side effects.
    for (int i = 0; i < Bytes; i++)
        v = v << 8 | m48t59_read(s, uint32_t(addr) + uint32_t(i));
    return v;
}

template <int Bytes> void m48t59_mem_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *s = static_cast<M48t59State *>(opaque);
    // Same byte order as the read: a 16-bit write of 0x1234 at 0x10 puts 0x12 at 0x10 and 0x34 at
    // 0x11.
    for (int i = 0; i < Bytes; i++)
        m48t59_write(s, uint32_t(addr) + uint32_t(i), (value >> (8 * (Bytes - 1 - i))) & 0xff);
}

// Offsets 0 and 1 set the low and high halves of the address latch, and offset 3 moves the data.
// Offset 2 is ignored.
void nvram_port_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *s = static_cast<M48t59State *>(opaque);
    switch (port - s->io_base) {
    case 0:
        s->addr = uint16_t((s->addr & 0xff00) | (value & 0xff));
        break;
    case 1:
        s->addr = uint16_t((s->addr & 0x00ff) | (value & 0xff) << 8);
        break;
    case 3:
        m48t59_write(s, s->addr, value & 0xff);
        // A data write clears the latch, so the address must be set again before the next access.
        // A data read leaves it alone.
        s->addr = 0;
        break;
    default:
        break;
    }
}

uint32_t nvram_port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<M48t59State *>(opaque);
    return port - s->io_base == 3 ? m48t59_read(s, s->addr) : 0xff;
}

// The load must take the fields in this same order. No length is written, so both sides need the
// same "size".
void m48t59_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<M48t59State *>(opaque);
    stream_put_u8(f, s->lock);
    stream_put_be16(f, s->addr);
    stream_put_bytes(f, s->buffer, int(s->size));
}

int m48t59_load(StateStream *f, void *opaque, int version_id)
{
    auto *s = static_cast<M48t59State *>(opaque);
    if (version_id != 1)
        return -EINVAL;
    s->lock = uint8_t(stream_get_u8(f));
    s->addr = uint16_t(stream_get_be16(f));
    stream_get_bytes(f, s->buffer, int(s->size));
    return 0;
}

// Shared by both kinds. The memory contents and the time offset are left as they are, so stored
// bytes and the set time survive a machine reset.
void m48t59_reset_common(M48t59State *s)
{
    s->addr = 0;
    s->lock = 0;
    if (s->alrm_timer)
        timer_cancel(s->alrm_timer);
    if (s->wd_timer)
        timer_cancel(s->wd_timer);
}

// "size" and "type" have no usable defaults: a device made without them (or with a type other
// than 2, 8 and 59, or a size the 16-bit address cannot reach) is refused.
int m48t59_init_common(M48t59State *s)
{
    if (s->type != 2 && s->type != 8 && s->type != 59) {
        fprintf(stderr, "m48t59: \"type\" must be 2, 8 or 59\n");
        return -1;
    }
    // This also catches an unset size, whose default of 0xffffffff is far above the limit.
    if (s->size == 0 || s->size > 0x10000) {
        fprintf(stderr, "m48t59: \"size\" must be given, at most 65536 bytes\n");
        return -1;
    }
    // The trailing parentheses zero the array, so memory and register bytes start at 0.
    s->buffer = new uint8_t[s->size]();
    // The other types keep null timers, which is why the alarm, watchdog, reset and exit code test
    // the pointers.
    if (s->type == 59) {
        s->alrm_timer = timer_alloc(vm_clock, alarm_cb, s);
        s->wd_timer = timer_alloc(vm_clock, watchdog_cb, s);
    }
    rtc_broken_down_now(&s->alarm, 0);
    // An io_base of 0 means no ports; exit makes the same test before giving them back.
    if (s->io_base) {
        register_ioport_read(s->io_base, 4, 1, nvram_port_read, s);
        register_ioport_write(s->io_base, 4, 1, nvram_port_write, s);
    }
    savevm_register_section("m48t59", -1, 1, m48t59_save, m48t59_load, s);
    return 0;
}

// The callbacks, ports and saved-state section all use the buffer, so they are taken down before
// it is deleted.
void m48t59_exit_common(M48t59State *s)
{
    savevm_unregister_section("m48t59", s);
    for (ClockTimer *t : {s->alrm_timer, s->wd_timer}) {
        if (t) {
            timer_cancel(t);
            timer_release(t);
        }
    }
    if (s->io_base)
        ioport_reset_range(s->io_base, 4);
    delete[] s->buffer;
}

int m48t59_sysbus_init(SysBusDevice *dev)
{
    auto *d = odev_outer<M48t59SysBusState>(&dev->odev);
    // Refusal comes before anything is allocated or registered, so there is nothing to undo here.
    if (m48t59_init_common(&d->state) < 0)
        return -1;
    sysbus_init_irq(dev, &d->state.irq);
    // One handler per access width, in the order 1, 2 and 4 bytes.
    static const IoMemReadFn reads[3] = {m48t59_mem_read<1>, m48t59_mem_read<2>, m48t59_mem_read<4>};
    static const IoMemWriteFn writes[3] = {m48t59_mem_write<1>, m48t59_mem_write<2>, m48t59_mem_write<4>};
    d->mem_slot = io_mem_register(reads, writes, &d->state);
    sysbus_init_mmio(dev, d->state.size, d->mem_slot);
    return 0;
}

int m48t59_sysbus_exit(DeviceState *dev)
{
    auto *d = odev_outer<M48t59SysBusState>(dev);
    m48t59_exit_common(&d->state);
    io_mem_unregister(d->mem_slot);
    return 0;
}

void m48t59_sysbus_reset(DeviceState *dev) { m48t59_reset_common(&odev_outer<M48t59SysBusState>(dev)->state); }

int m48t59_isa_init(ISADeviceState *dev)
{
    auto *d = odev_outer<M48t59ISAState>(&dev->odev);
    if (m48t59_init_common(&d->state) < 0)
        return -1;
    // The ISA kind is tied to interrupt 8, whereas the system-bus kind leaves the line for its
    // creator to connect.
    isa_init_irq(dev, &d->state.irq, 8);
    return 0;
}

int m48t59_isa_exit(ISADeviceState *dev)
{
    m48t59_exit_common(&odev_outer<M48t59ISAState>(&dev->odev)->state);
    return 0;
}

void m48t59_isa_reset(DeviceState *dev) { m48t59_reset_common(&odev_outer<M48t59ISAState>(dev)->state); }

// Default for "size" and "type" that both checks in m48t59_init_common reject, which forces the
// creator to set them.
constexpr uint32_t NO_VALUE = 0xffffffff;

const DeviceProperty m48t59_sysbus_props[] = {
    ODEV_PROP("size", prop_type_uint32, M48t59SysBusState, state.size, &odev_default<uint32_t, NO_VALUE>),
    ODEV_PROP("type", prop_type_uint32, M48t59SysBusState, state.type, &odev_default<uint32_t, NO_VALUE>),
    ODEV_PROP("io_base", prop_type_hex32, M48t59SysBusState, state.io_base, &odev_default<uint32_t, 0>),
    ODEV_PROP_END,
};

const DeviceProperty m48t59_isa_props[] = {
    ODEV_PROP("size", prop_type_uint32, M48t59ISAState, state.size, &odev_default<uint32_t, NO_VALUE>),
    ODEV_PROP("type", prop_type_uint32, M48t59ISAState, state.type, &odev_default<uint32_t, NO_VALUE>),
    ODEV_PROP("io_base", prop_type_hex32, M48t59ISAState, state.io_base, &odev_default<uint32_t, 0>),
    ODEV_PROP_END,
};

SysBusDeviceKind m48t59_sysbus_kind = {
    .odev = {.name = "m48t59", .size = sizeof(M48t59SysBusState), .props = m48t59_sysbus_props, .no_user = 1,
             .reset = m48t59_sysbus_reset, .exit = m48t59_sysbus_exit},
    .init = m48t59_sysbus_init,
};

ISADeviceKind m48t59_isa_kind = {
    .odev = {.name = "m48t59_isa", .size = sizeof(M48t59ISAState), .props = m48t59_isa_props, .no_user = 1,
             .reset = m48t59_isa_reset},
    .init = m48t59_isa_init,
    .exit = m48t59_isa_exit,
};

void m48t59_register()
{
    sysbus_register_withprop(&m48t59_sysbus_kind);
    isa_register_kind(&m48t59_isa_kind);
}

// Runs before main and only queues the registration; the kinds are registered when the device
// modules are initialised.
__attribute__((constructor)) void m48t59_module() { module_init_add(m48t59_register, MODULE_INIT_DEVICE); }

}  // namespace

uint32_t m48t59_read(M48t59State *s, uint32_t addr)
{
    if (addr < first_clock_address(s))
        return addr < s->size && !nvram_locked(s, addr) ? s->buffer[addr] : 0xff;
    struct tm tm;
    switch (addr) {
    case 0x1ff0:
    case 0x1ff2 ... 0x1ff6:
    case 0x1ff8:
    case 0x07f8:
        return stored(s, addr);
    case 0x1ff1:
        return 0;
    case 0x1ff7:
        // Reading the watchdog register has a side effect: it restarts the timeout from the stored
        // value and clears the expiry flag, which is how a guest keeps the watchdog from firing.
        set_up_watchdog(s, stored(s, addr));
        return stored(s, addr);
    case 0x1ff9:
    case 0x07f9:
        get_time(s, &tm);
        // Bit 7 is the stored stop bit; the seconds themselves come from the clock.
        return (stored(s, addr) & 0x80) | to_bcd(tm.tm_sec);
    case 0x1ffa:
    case 0x07fa:
        get_time(s, &tm);
        return to_bcd(tm.tm_min);
    case 0x1ffb:
    case 0x07fb:
        get_time(s, &tm);
        return to_bcd(tm.tm_hour);
    case 0x1ffc:
    case 0x07fc:
        get_time(s, &tm);
        return uint8_t(stored(s, addr) | tm.tm_wday);
    case 0x1ffd:
    case 0x07fd:
        get_time(s, &tm);
        return to_bcd(tm.tm_mday);
    case 0x1ffe:
    case 0x07fe:
        get_time(s, &tm);
        return to_bcd(tm.tm_mon + 1);
    case 0x1fff:
    case 0x07ff:
        get_time(s, &tm);
        // Type 8 counts years from 1968: in 2010 tm_year is 110, so the register reads 0x42.
        return to_bcd(s->type == 8 ? tm.tm_year - 68 : tm.tm_year);
    default:
        return addr < s->size ? s->buffer[addr] : 0xff;
    }
}

void m48t59_write(M48t59State *s, uint32_t addr, uint32_t val)
{
    uint8_t v = uint8_t(val);
    if (addr < first_clock_address(s)) {
        if (addr < s->size && !nvram_locked(s, addr))
            s->buffer[addr] = v;
        return;
    }
    int n;
    switch (addr) {
    // Writes here are ignored; the flag in 0x1ff0 changes only through the watchdog code.
    case 0x1ff0:
    case 0x1ff1:
        break;
    case 0x1ff2:
    case 0x1ff3:
        // Bit 7 is the repeat bit, so it is masked out of the number, but the whole byte is stored
        // because alarm_cb reads that bit back. An out-of-range value changes neither the alarm
        // nor the register.
        n = from_bcd(v & 0x7f);
        if (n <= 59) {
            (addr == 0x1ff2 ? s->alarm.tm_sec : s->alarm.tm_min) = n;
            store(s, addr, v);
            set_alarm(s);
        }
        break;
    case 0x1ff4:
        n = from_bcd(v & 0x3f);
        if (n <= 23) {
            s->alarm.tm_hour = n;
            store(s, addr, v);
            set_alarm(s);
        }
        break;
    case 0x1ff5:
        // A date needs six bits of BCD (up to 0x31); bit 6 and the repeat bit 7 are not part of it.
        n = from_bcd(v & 0x3f);
        // Dates start at 1, so 0 is refused as well.
        if (n != 0 && n <= 31) {
            s->alarm.tm_mday = n;
            store(s, addr, v);
            set_alarm(s);
        }
        break;
    case 0x1ff6:
        store(s, addr, v);
        break;
    case 0x1ff7:
        store(s, addr, v);
        set_up_watchdog(s, v);
        break;
    case 0x1ff8:
    case 0x07f8:
        // Whatever is written, bits 7 and 4 read back set and bit 5 clear: 0x00 is kept as 0x90
        // and 0xff as 0xdf.
        store(s, addr, uint8_t((v & 0x5f) | 0x90));
        break;
    case 0x1ff9:
    case 0x07f9:
        n = from_bcd(v & 0x7f);
        if (n <= 59)
            set_clock_field(s, [n](struct tm &tm) { tm.tm_sec = n; });
        // Only a change of the stop bit counts, so writing the same state again does not move
        // stop_time or the offset.
        if ((v ^ stored(s, addr)) & 0x80) {
            if (v & 0x80) {
                s->stop_time = host_seconds();
            } else {
                // Takes the stopped time out of the offset: stopped at host second 100 and
                // restarted at 130, the clock loses 30 seconds against the host.
                s->time_offset += s->stop_time - host_seconds();
                s->stop_time = 0;
            }
        }
        // Stored last because the test above needs the old bit. The seconds are not kept here, as
        // reads derive them from the clock.
        store(s, addr, v & 0x80);
        break;
    case 0x1ffa:
    case 0x07fa:
        n = from_bcd(v & 0x7f);
        if (n <= 59)
            set_clock_field(s, [n](struct tm &tm) { tm.tm_min = n; });
        break;
    case 0x1ffb:
    case 0x07fb:
        n = from_bcd(v & 0x3f);
        if (n <= 23)
            set_clock_field(s, [n](struct tm &tm) { tm.tm_hour = n; });
        break;
    case 0x1ffc:
    case 0x07fc:
        set_clock_field(s, [v](struct tm &tm) { tm.tm_wday = v & 7; });
        store(s, addr, v & 0x40);
        break;
    case 0x1ffd:
    case 0x07fd:
        n = from_bcd(v & 0x3f);
        if (n != 0 && n <= 31)
            set_clock_field(s, [n](struct tm &tm) { tm.tm_mday = n; });
        break;
    case 0x1ffe:
    case 0x07fe:
        n = from_bcd(v & 0x1f);
        if (n >= 1 && n <= 12)
            set_clock_field(s, [n](struct tm &tm) { tm.tm_mon = n - 1; });
        break;
    case 0x1fff:
    case 0x07ff:
        n = from_bcd(v);
        if (n <= 99) {
            // Inverse of the read for type 8: register 0x42 gives 42 + 68 = 110, the year 2010.
            int year = s->type == 8 ? n + 68 : n;
            set_clock_field(s, [year](struct tm &tm) { tm.tm_year = year; });
        }
        break;
    default:
        if (addr < s->size && !nvram_locked(s, addr))
            s->buffer[addr] = v;
        break;
    }
}

void m48t59_set_addr(M48t59State *s, uint32_t addr) { s->addr = uint16_t(addr); }

// Flips a lock bit, so a second call with the same number unlocks the range again. Number 0 is the
// range at 0x20, 1 the one at 0x30.
void m48t59_toggle_lock(M48t59State *s, int lock) { s->lock ^= uint8_t(1 << lock); }

// Builds the system-bus kind for board code. The properties must be set before the device is
// initialised, since init checks them and sizes the buffer from them. The returned state is
// embedded in the device and lives only as long as it does.
M48t59State *m48t59_create(IrqLine *irq, uint64_t mem_base, uint32_t io_base, uint16_t size, int type)
{
    DeviceState *dev = odev_create(odev_main_system_bus(), "m48t59");
    odev_prop_set_uint32(dev, "type", uint32_t(type));
    odev_prop_set_uint32(dev, "size", size);
    odev_prop_set_uint32(dev, "io_base", io_base);
    odev_init_or_exit(dev);
    SysBusDevice *sb = sysbus_from_odev(dev);
    sysbus_connect_irq(sb, 0, irq);
    // A base of 0 leaves the memory window unmapped, for boards that use only the ports or direct
    // calls.
    if (mem_base)
        sysbus_mmio_map(sb, 0, mem_base);
    return &odev_outer<M48t59SysBusState>(dev)->state;
}

// Takes no interrupt line or memory base: the ISA init picks the line, and this kind has no memory
// window.
M48t59State *m48t59_create_isa(uint32_t io_base, uint16_t size, int type)
{
    ISADeviceState *dev = isa_new_device("m48t59_isa");
    odev_prop_set_uint32(&dev->odev, "type", uint32_t(type));
    odev_prop_set_uint32(&dev->odev, "size", size);
    odev_prop_set_uint32(&dev->odev, "io_base", io_base);
    odev_init_or_exit(&dev->odev);
    return &odev_outer<M48t59ISAState>(&dev->odev)->state;
}
