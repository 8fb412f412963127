// The 8254 interval timer: counts, output levels and transitions from elapsed virtual time, the
// control word with latches and read-back, the counter ports, gates, saved state and reset.
#include "hw/pc/i8254.h"

#include <cerrno>
#include <cstddef>

#include "core/cutils.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"
#include "state/timer-state.h"

PitState *pit_state;

namespace {

constexpr uint32_t NS_PER_SECOND = 1000000000;

// Ticks of the 1193182 Hz input since counting (re)started.
uint64_t elapsed_ticks(const PitChannel *c, int64_t now)
{
    if (now <= c->count_load_time)
        return 0;
    return u64_mul_div(uint64_t(now) - uint64_t(c->count_load_time), PIT_FREQ, NS_PER_SECOND);
}

// The first nanosecond at which `ticks` ticks have elapsed, so that an expiry lands on the
// transition itself rather than just before it.
int64_t ticks_to_ns(uint64_t ticks)
{
    uint64_t ns = u64_mul_div(ticks, NS_PER_SECOND, PIT_FREQ);
    if (u64_mul_div(ns, PIT_FREQ, NS_PER_SECOND) < ticks)
        ns++;
    return int64_t(ns);
}

uint32_t current_count(const PitChannel *c, int64_t now)
{
    uint64_t d = elapsed_ticks(c, now);
    uint32_t count = uint32_t(c->count);
    switch (c->mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        return uint32_t(count - d) & 0xffff;
    case 3:
        return count - uint32_t((2 * d) % count);
    default:
        return count - uint32_t(d % count);
    }
}

int output_at(const PitChannel *c, int64_t now)
{
    uint64_t d = elapsed_ticks(c, now);
    uint64_t count = uint32_t(c->count);
    switch (c->mode) {
    case 1:
        return d < count;
    case 2:
        return d % count == 0 && d != 0;
    case 3:
        return d % count < (count + 1) / 2;
    case 4:
    case 5:
        return d == count;
    default:
        return d >= count;
    }
}

// Virtual time of the next output change after now, -1 when the output stays as it is.
int64_t next_transition(const PitChannel *c, int64_t now)
{
    uint64_t d = elapsed_ticks(c, now);
    uint64_t count = uint32_t(c->count);
    uint64_t ticks;
    switch (c->mode) {
    case 2: {
        // High for the one tick at each multiple of the count.
        uint64_t base = d / count * count;
        ticks = (d - base == 0 && d != 0) ? d + 1 : base + count;
        break;
    }
    case 3: {
        uint64_t base = d / count * count, half = (count + 1) / 2;
        ticks = d - base < half ? base + half : base + count;
        break;
    }
    case 4:
    case 5:
        if (d < count)
            ticks = count;
        else if (d == count)
            ticks = count + 1;
        else
            return -1;
        break;
    default:
        if (d >= count)
            return -1;
        ticks = count;
        break;
    }
    int64_t t = c->count_load_time + ticks_to_ns(ticks);
    return t <= now ? now + 1 : t;
}

// Only a channel with an interrupt timer (channel 0) has an update to do.
void channel_update(PitChannel *c, int64_t now)
{
    if (!c->irq_timer)
        return;
    int64_t next = next_transition(c, now);
    irq_set_level(c->irq, output_at(c, now));
    c->next_transition_time = next;
    if (next != -1)
        timer_arm(c->irq_timer, next);
    else
        timer_cancel(c->irq_timer);
}

// From the scheduled time, so the interrupts keep their rate whatever the timer's latency. A
// schedule far behind the clock (the virtual clock moved under the timer, as loading a stream's
// clock does) restarts from now instead of catching up one transition per callback.
void channel_timer_expired(void *opaque)
{
    auto *c = static_cast<PitChannel *>(opaque);
    int64_t now = clock_read(vm_clock);
    channel_update(c, c->next_transition_time < now - NS_PER_SECOND ? now : c->next_transition_time);
}

void load_count(PitChannel *c, uint32_t value)
{
    c->count = value ? int32_t(value) : 0x10000;
    c->count_load_time = clock_read(vm_clock);
    channel_update(c, c->count_load_time);
}

void latch_count(PitChannel *c)
{
    if (c->count_latched)
        return;
    c->latched_count = uint16_t(current_count(c, clock_read(vm_clock)));
    c->count_latched = c->rw_mode;
}

void control_write(PitState *pit, uint8_t v)
{
    int channel = v >> 6;
    if (channel == 3) {
        // Read-back: bit 5 clear latches the counts, bit 4 clear the status bytes.
        for (int i = 0; i < 3; i++) {
            if (!(v & (2 << i)))
                continue;
            PitChannel *c = &pit->channels[i];
            if (!(v & 0x20))
                latch_count(c);
            if (!(v & 0x10) && !c->status_latched) {
                c->status = uint8_t(output_at(c, clock_read(vm_clock)) << 7 | c->rw_mode << 4 | c->mode << 1 | c->bcd);
                c->status_latched = 1;
            }
        }
        return;
    }
    PitChannel *c = &pit->channels[channel];
    int access = (v >> 4) & 3;
    if (access == 0) {
        latch_count(c);
        return;
    }
    c->rw_mode = uint8_t(access);
    c->read_state = uint8_t(access);
    c->write_state = uint8_t(access);
    c->mode = (v >> 1) & 7;
    c->bcd = v & 1;
}

void pit_port_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *pit = static_cast<PitState *>(opaque);
    uint8_t v = uint8_t(value);
    int index = int((port - pit->base) & 3);
    if (index == 3) {
        control_write(pit, v);
        return;
    }
    PitChannel *c = &pit->channels[index];
    switch (c->write_state) {
    case 2:
        load_count(c, uint32_t(v) << 8);
        break;
    case 3:
        c->write_latch = v;
        c->write_state = 4;
        break;
    case 4:
        load_count(c, c->write_latch | uint32_t(v) << 8);
        c->write_state = 3;
        break;
    default:
        load_count(c, v);
        break;
    }
}

uint32_t pit_port_read(void *opaque, uint32_t port)
{
    auto *pit = static_cast<PitState *>(opaque);
    unsigned index = (port - pit->base) & 3;
    if (index > 2)
        return 0xff;  // only reachable through a mistaken registration; the control word reads nothing
    PitChannel *c = &pit->channels[index];
    if (c->status_latched) {
        c->status_latched = 0;
        return c->status;
    }
    switch (c->count_latched) {
    case 0:
        break;
    case 2:
        c->count_latched = 0;
        return c->latched_count >> 8;
    case 3:
        c->count_latched = 2;
        return c->latched_count & 0xff;
    default:
        c->count_latched = 0;
        return c->latched_count & 0xff;
    }
    uint32_t count = current_count(c, clock_read(vm_clock));
    switch (c->read_state) {
    case 2:
        return (count >> 8) & 0xff;
    case 3:
        c->read_state = 4;
        return count & 0xff;
    case 4:
        c->read_state = 3;
        return (count >> 8) & 0xff;
    default:
        return count & 0xff;
    }
}

// How far back a load time may lie: transition times from it stay inside the clock's range.
constexpr uint64_t PIT_LOAD_AGE_LIMIT = 1ULL << 60;

// A stream's count outside 1..0x10000 would divide by zero or index past the counter's range.
// The interrupt timer re-arms from its own schedule, one transition per callback: a schedule far
// behind the virtual clock (a crafted stream, or a crafted clock) would have it catch up for as
// long as the gap lasts, so the pending transition is worked out again from now. A load time
// after now or too far back to count from is taken as now.
int pit_post_load(void *opaque, int)
{
    int64_t now = clock_read(vm_clock);
    for (PitChannel &c : static_cast<PitState *>(opaque)->channels) {
        if (c.count < 1 || c.count > 0x10000)
            c.count = 0x10000;
        if (c.count_load_time > now || uint64_t(now) - uint64_t(c.count_load_time) > PIT_LOAD_AGE_LIMIT)
            c.count_load_time = now;
        if (c.irq_timer && timer_is_armed(c.irq_timer) && c.next_transition_time < now - NS_PER_SECOND)
            channel_update(&c, now);
    }
    return 0;
}

// Version 1: the same values without descriptions, the transition time and timer only for
// channel 0.
int pit_load_old(StateStream *s, void *opaque, int version_id)
{
    if (version_id != 1)
        return -EINVAL;
    auto *pit = static_cast<PitState *>(opaque);
    for (int i = 0; i < 3; i++) {
        PitChannel *c = &pit->channels[i];
        c->count = int32_t(stream_get_be32(s));
        c->latched_count = uint16_t(stream_get_be16(s));
        uint8_t *bytes[] = {&c->count_latched, &c->status_latched, &c->status, &c->read_state, &c->write_state,
                            &c->write_latch, &c->rw_mode, &c->mode, &c->bcd, &c->gate};
        for (uint8_t *b : bytes)
            *b = uint8_t(stream_get_u8(s));
        c->count_load_time = int64_t(stream_get_be64(s));
        if (c->irq_timer) {
            c->next_transition_time = int64_t(stream_get_be64(s));
            timer_load_expiry(s, c->irq_timer);
        }
    }
    return pit_post_load(opaque, version_id);
}

using namespace pcfield;
const StateField pit_channel_fields[] = {
    i32("count", offsetof(PitChannel, count)),
    u16("latched_count", offsetof(PitChannel, latched_count)),
    u8("count_latched", offsetof(PitChannel, count_latched)),
    u8("status_latched", offsetof(PitChannel, status_latched)),
    u8("status", offsetof(PitChannel, status)),
    u8("read_state", offsetof(PitChannel, read_state)),
    u8("write_state", offsetof(PitChannel, write_state)),
    u8("write_latch", offsetof(PitChannel, write_latch)),
    u8("rw_mode", offsetof(PitChannel, rw_mode)),
    u8("mode", offsetof(PitChannel, mode)),
    u8("bcd", offsetof(PitChannel, bcd)),
    u8("gate", offsetof(PitChannel, gate)),
    i64("count_load_time", offsetof(PitChannel, count_load_time)),
    i64("next_transition_time", offsetof(PitChannel, next_transition_time)),
    {},
};

const StateDescription vmstate_pit_channel = {
    .name = "pit channel",
    .version_id = 2,
    .minimum_version_id = 2,
    .minimum_version_id_old = 2,
    .fields = pit_channel_fields,
};

const StateField pit_fields[] = {
    structs("channels", offsetof(PitState, channels), sizeof(PitChannel), 3, &vmstate_pit_channel),
    timer("channels[0].irq_timer", offsetof(PitState, channels[0].irq_timer)),
    {},
};

const StateDescription vmstate_pit = {
    .name = "i8254",
    .version_id = 2,
    .minimum_version_id = 2,
    .minimum_version_id_old = 1,
    .load_state_old = pit_load_old,
    .post_load = pit_post_load,
    .fields = pit_fields,
};

}  // namespace

void pit_reset(void *opaque)
{
    auto *pit = static_cast<PitState *>(opaque);
    for (int i = 0; i < 3; i++) {
        PitChannel *c = &pit->channels[i];
        c->mode = 3;
        c->gate = i != 2;
        load_count(c, 0);
    }
}

PitState *pit_create(uint32_t base, IrqLine *irq)
{
    auto *pit = mem_new_zeroed<PitState>();
    pit->base = base;
    PitChannel *c0 = &pit->channels[0];
    c0->irq_timer = timer_alloc(vm_clock, channel_timer_expired, c0);
    c0->irq = irq;
    for (PitChannel &c : pit->channels)
        c.next_transition_time = -1;
    // Counting starts at creation too, so the counters are valid before the first reset.
    pit_reset(pit);
    vmstate_register_description(int(base), &vmstate_pit, pit);
    reset_handler_add(pit_reset, pit);
    register_ioport_write(base, 4, 1, pit_port_write, pit);
    register_ioport_read(base, 3, 1, pit_port_read, pit);
    if (!pit_state)
        pit_state = pit;
    return pit;
}

int pit_channel_gate(PitState *pit, int channel) { return pit->channels[channel].gate; }
int pit_channel_count(PitState *pit, int channel) { return pit->channels[channel].count; }
int pit_channel_mode(PitState *pit, int channel) { return pit->channels[channel].mode; }

int pit_channel_output(PitState *pit, int channel, int64_t now)
{
    return output_at(&pit->channels[channel], now);
}

void pit_channel_set_gate(PitState *pit, int channel, int level)
{
    PitChannel *c = &pit->channels[channel];
    switch (c->mode) {
    case 1:
    case 2:
    case 3:
    case 5:
        if (c->gate < level) {
            c->count_load_time = clock_read(vm_clock);
            channel_update(c, c->count_load_time);
        }
        break;
    default:
        break;
    }
    c->gate = uint8_t(level);
}

void pit_channel0_irq_disable()
{
    if (pit_state)
        timer_cancel(pit_state->channels[0].irq_timer);
}

void pit_channel0_irq_enable()
{
    if (!pit_state)
        return;
    PitChannel *c = &pit_state->channels[0];
    c->mode = 3;
    c->gate = 1;
    load_count(c, 0);
}
