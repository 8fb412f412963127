// The TWL92230 power-management companion: stored regulator and sleep settings, a 12-bit
// interrupt mask and status, three GPIO lines, the MMC-slot block, a power-button input and a
// battery-backed clock (host time plus an offset) with a 1 Hz tick on the real-time clock,
// periodic tick interrupts, an alarm and hourly drift compensation. A register pointer set by the
// first byte of each write advances after every data byte.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "core/module.h"
#include "core/registry.h"
#include "core/timer.h"
#include "hw/i2c/i2c-devices.h"
#include "hw/pc/state-fields.h"

namespace {

using namespace pcfield;

// These bits lie in the upper status byte, so the master reads them at register 0x1a and clears
// them through 0x1c, where INT_TICK is bit 0 and INT_PWRBTN is bit 3.
constexpr uint16_t INT_TICK = 0x100;
constexpr uint16_t INT_ALARM = 0x200;
constexpr uint16_t INT_UPDATE_ERROR = 0x400;
constexpr uint16_t INT_PWRBTN = 0x800;
constexpr int CALENDAR_BASE = 2000;  // staged and alarm years are calendar years from here on

MenelausState *menelaus_of(i2c_slave *dev) { return odev_outer<MenelausState>(&dev->odev); }

// Holds for 0 to 99: 37 becomes 0x37.
uint8_t to_bcd(int n)
{
    uint8_t v = uint8_t(n);
    return uint8_t(((v / 10) << 4) | (v % 10));
}
// Digits are not checked, so 0x1f gives 10 + 15 = 25; callers that need a range must test the
// result.
int from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0f); }

// out[3] is the interrupt line, high while some status bit has its mask bit clear. Code that
// changes status or mask has to call this afterwards, or the line keeps its old level.
void menelaus_update(MenelausState *s) { irq_set_level(s->out[3], (s->status & ~s->mask) != 0); }

// rtc.next has two meanings: the milliseconds left to the next tick while the clock is stopped,
// and an absolute rt_clock deadline while it runs. This turns the first into the second, so it may
// run only on a stopped clock; a second call would add the clock reading twice.
void menelaus_rtc_start(MenelausState *s)
{
    s->rtc.next += clock_read(rt_clock);
    timer_arm(s->rtc.hz_tm, s->rtc.next);
}

// The reverse of menelaus_rtc_start: a deadline of 10400 stopped at 10150 leaves 250, which a
// later start resumes. An overdue tick would leave zero or less, so the delay is held at 1 or
// more.
void menelaus_rtc_stop(MenelausState *s)
{
    timer_cancel(s->rtc.hz_tm);
    s->rtc.next -= clock_read(rt_clock);
    if (s->rtc.next < 1)
        s->rtc.next = 1;
}

void menelaus_rtc_update(MenelausState *s) { rtc_broken_down_now(&s->rtc.tm, int(s->rtc.sec_offset)); }

// Seconds from now until a time held with a calendar year.
int64_t menelaus_seconds_until(const struct tm *calendar)
{
    // Works on a copy because the caller's year must stay a calendar year, while struct tm counts
    // from 1900: 2004 becomes 104 here.
    struct tm t = *calendar;
    t.tm_year -= 1900;
    return rtc_seconds_until_now(&t);
}

// Turns the alarm time into a count of ticks, and only while the clock runs (bit 0) with the alarm
// enabled (bit 1). The offset is taken off because the device clock is host time plus sec_offset:
// an alarm 100 s ahead of host time on a clock running 40 s ahead is 60 ticks away.
void menelaus_alm_update(MenelausState *s)
{
    if ((s->rtc.ctrl & 3) == 3)
        s->rtc.alm_sec = menelaus_seconds_until(&s->rtc.alm) - s->rtc.sec_offset;
}

// The once-a-second handler: it counts down the alarm and the compensation interval, rearms
// itself, then collects status bits and updates the interrupt line once at the end.
void menelaus_rtc_hz(void *opaque)
{
    auto *s = static_cast<MenelausState *>(opaque);
    s->rtc.next_comp--;
    s->rtc.alm_sec--;
    // Steps from the previous deadline and not from the current time, so a late callback does not
    // push later ticks back.
    s->rtc.next += 1000;
    timer_arm(s->rtc.hz_tm, s->rtc.next);
    // Tick modes: 0 every second, 1 every minute, 2 every hour, 3 through the first hour of a day.
    switch ((s->rtc.ctrl >> 3) & 3) {
    case 0:
        s->status |= INT_TICK;
        break;
    case 1:
        menelaus_rtc_update(s);
        if (!s->rtc.tm.tm_sec)
            s->status |= INT_TICK;
        break;
    case 2:
        menelaus_rtc_update(s);
        if (!s->rtc.tm.tm_min)
            s->status |= INT_TICK;
        break;
    default:
        menelaus_rtc_update(s);
        if (!s->rtc.tm.tm_hour)
            s->status |= INT_TICK;
        break;
    }
    // The count goes on below zero, so this matches on one tick only, and an alarm time already
    // past does not fire.
    if ((s->rtc.ctrl & 2) && s->rtc.alm_sec == 0)
        s->status |= INT_ALARM;
    if (s->rtc.next_comp <= 0) {
        // comp is a signed number of 1/32768 second units: 328 brings the deadline forward by 10
        // ms, and a negative value delays it. The timer is already armed for the next tick, so the
        // shift shows in the tick after that one. Only the tick deadline moves; the calendar
        // offset stays.
        s->rtc.next -= int64_t(int16_t(s->rtc.comp)) * 1000 / 0x8000;
        s->rtc.next_comp = 3600;
    }
    menelaus_update(s);
}

// Shared by device init and by the reset bit of register 0x14. Input levels, the power-button
// state and the staged time are left alone, since they are not set here.
void menelaus_reset_state(MenelausState *s)
{
    static constexpr uint8_t vcore[5] = {0x0c, 0x05, 0x02, 0x0c, 0x03};
    static constexpr uint8_t dcdc[3] = {0x33, 0x03, 0x00};
    static constexpr uint8_t ldo[8] = {0x95, 0x7e, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    static constexpr uint8_t mmc_ctrl[3] = {0x03, 0xc0, 0x00};
    // menelaus_tx advances reg before it calls the write, so after a reset by register this 0
    // stands and the next data byte of the same transfer goes to register 0.
    s->reg = 0;
    std::copy(std::begin(vcore), std::end(vcore), s->vcore);
    std::copy(std::begin(dcdc), std::end(dcdc), s->dcdc);
    std::copy(std::begin(ldo), std::end(ldo), s->ldo);
    s->sleep[0] = s->sleep[1] = 0;
    s->osc = 0x01;
    s->detect = 0x09;
    s->mask = 0x0fff;
    s->status = 0;
    s->dir = 0x07;
    s->outputs = 0;
    s->bbsms = 0;
    std::fill(std::begin(s->pull), std::end(s->pull), 0);
    std::copy(std::begin(mmc_ctrl), std::end(mmc_ctrl), s->mmc_ctrl);
    s->mmc_debounce = 0x05;
    // Bit 0 of ctrl tells whether the timer is armed, so the clock must be stopped before ctrl is
    // cleared; otherwise the old timer would still fire.
    if (s->rtc.ctrl & 1)
        menelaus_rtc_stop(s);
    s->rtc.ctrl = 0;
    s->rtc.comp = 0;
    // Replaces the remainder that the stop left behind, so the first tick after a start comes a
    // full second later.
    s->rtc.next = 1000;
    s->rtc.sec_offset = 0;
    s->rtc.next_comp = 1800;
    s->rtc.alm_sec = 1800;
    s->rtc.alm = {};
    s->rtc.alm.tm_mday = 1;
    s->rtc.alm.tm_year = 2004;
    menelaus_update(s);
}

void menelaus_gpio_in(void *opaque, int line, int level)
{
    auto *s = static_cast<MenelausState *>(opaque);
    // The level is recorded whatever the line's direction is, and it raises no interrupt; the
    // master sees it by reading register 0x1e.
    s->inputs = uint8_t((s->inputs & ~(1 << line)) | ((level ? 1 : 0) << line));
}

void menelaus_pwrbtn(void *opaque, int, int level)
{
    auto *s = static_cast<MenelausState *>(opaque);
    // Only the change from released to pressed sets the status bit, so holding the button does not
    // set it again after the master clears it.
    if (!s->pwrbtn_state && level) {
        s->status |= INT_PWRBTN;
        menelaus_update(s);
    }
    s->pwrbtn_state = uint8_t(level);
}

// Ctrl bit 2 selects the 12-hour form, with bit 7 marking the second half of the day. Hour 15
// gives 15 % 12 + 1 = 4 and reads as 0x84; menelaus_hour_write turns 0x84 back into 3 + 12 = 15.
int menelaus_hour_read(const MenelausState *s, int hour)
{
    if (s->rtc.ctrl & 0x04)
        return to_bcd(hour % 12 + 1) | (hour > 11 ? 0x80 : 0);
    return to_bcd(hour);
}

int menelaus_hour_write(const MenelausState *s, uint8_t value)
{
    if (s->rtc.ctrl & 0x04)
        return std::min(from_bcd(value & 0x3f), 12) - 1 + ((value & 0x80) ? 12 : 0);
    return from_bcd(value & 0x3f);
}

// The time registers 0x23-0x29 (current and staged) and 0x2a-0x2f (alarm) in one layout.
int menelaus_tm_read(const MenelausState *s, const struct tm *t, int field, int year_base)
{
    switch (field) {
    case 0:
        return to_bcd(t->tm_sec);
    case 1:
        return to_bcd(t->tm_min);
    case 2:
        return menelaus_hour_read(s, t->tm_hour);
    case 3:
        return to_bcd(t->tm_mday);
    case 4:
        return to_bcd(t->tm_mon + 1);
    case 5:
        return to_bcd(t->tm_year - year_base);
    default:
        return to_bcd(t->tm_wday);
    }
}

// Stores fields mostly as they come; for the staged time the checks on hour, day and month wait
// until menelaus_clock_update applies them.
void menelaus_tm_write(const MenelausState *s, struct tm *t, int field, uint8_t value)
{
    switch (field) {
    case 0:
        t->tm_sec = from_bcd(value & 0x7f);
        break;
    case 1:
        t->tm_min = from_bcd(value & 0x7f);
        break;
    case 2:
        t->tm_hour = menelaus_hour_write(s, value);
        break;
    case 3:
        t->tm_mday = from_bcd(value);
        break;
    case 4:
        // The register counts months from 1 and struct tm from 0: 0x12 becomes 11. A written 0 is
        // taken as January.
        t->tm_mon = std::max(1, from_bcd(value)) - 1;
        break;
    case 5:
        t->tm_year = CALENDAR_BASE + from_bcd(value);
        break;
    default:
        t->tm_wday = from_bcd(value);
        break;
    }
}

// Applies staged fields to the running clock. The low four bits of value pick a single field (1-7)
// or all but the weekday (8). It starts from the current device time, so fields not picked keep
// their values, and the result is kept only as a new offset from host time.
void menelaus_clock_update(MenelausState *s, uint8_t value)
{
    menelaus_rtc_update(s);
    struct tm tm = s->rtc.tm;
    const struct tm &n = s->rtc.new_tm;
    bool bad = false;
    switch (value & 0xf) {
    case 0:
        break;
    case 1:
        tm.tm_sec = n.tm_sec;
        break;
    case 2:
        tm.tm_min = n.tm_min;
        break;
    case 3:
        bad = n.tm_hour > 23;
        if (!bad)
            tm.tm_hour = n.tm_hour;
        break;
    case 4:
        bad = n.tm_mday < 1;
        if (!bad)
            tm.tm_mday = n.tm_mday;
        break;
    case 5:
        bad = n.tm_mon < 0 || n.tm_mon > 11;
        if (!bad)
            tm.tm_mon = n.tm_mon;
        break;
    case 6:
        tm.tm_year = n.tm_year - 1900;
        break;
    case 7:
        tm.tm_wday = n.tm_wday;
        break;
    case 8:
        // All checks come before the first copy, so a rejected set leaves no field half applied.
        bad = n.tm_hour > 23 || n.tm_mday < 1 || n.tm_mon < 0 || n.tm_mon > 11;
        if (!bad) {
            tm.tm_sec = n.tm_sec;
            tm.tm_min = n.tm_min;
            tm.tm_hour = n.tm_hour;
            tm.tm_mday = n.tm_mday;
            tm.tm_mon = n.tm_mon;
            tm.tm_year = n.tm_year - 1900;
        }
        break;
    default:
        bad = true;
        break;
    }
    if (bad) {
        fprintf(stderr, "%s: bad RTC_UPDATE value %02x\n", "menelaus_write", value);
        s->status |= INT_UPDATE_ERROR;
        menelaus_update(s);
    }
    // Also reached after a rejected value; tm is then still the current device time, so the offset
    // works out as before.
    s->rtc.sec_offset = rtc_seconds_until_now(&tm);
}

// Drives the GPIO lines whose state a write changed, each with its new level (an input reads
// low on this side).
void menelaus_gpio_drive(MenelausState *s, uint8_t old_dir, uint8_t old_outputs)
{
    for (int line = 0; line < 3; line++) {
        int was = !((old_dir >> line) & 1) && ((old_outputs >> line) & 1);
        int now = !((s->dir >> line) & 1) && ((s->outputs >> line) & 1);
        if (was != now || ((old_dir ^ s->dir) >> line) & 1)
            irq_set_level(s->out[line], now);
    }
}

void menelaus_unknown(const char *fn, int reg) { printf("%s: unknown register %02x\n", fn, reg); }

uint8_t menelaus_read(MenelausState *s, int reg)
{
    switch (reg) {
    case 0x01:
        return 0x22;
    case 0x02 ... 0x06:
        return s->vcore[reg - 0x02];
    case 0x07 ... 0x09:
        return s->dcdc[reg - 0x07];
    case 0x0a ... 0x11:
        return s->ldo[reg - 0x0a];
    case 0x12 ... 0x13:
        return s->sleep[reg - 0x12];
    case 0x14:
        return 0;
    case 0x15:
        return s->osc | 0x80;
    case 0x16:
        return s->detect;
    case 0x17:
        return uint8_t(s->mask);
    case 0x18:
        return uint8_t(s->mask >> 8);
    case 0x19:
        return uint8_t(s->status);
    case 0x1a:
        return uint8_t(s->status >> 8);
    case 0x1b:
    case 0x1c:
        return 0;
    case 0x1d:
        return s->dir;
    case 0x1e:
        // Combines driven outputs with the recorded inputs: dir 0x06, outputs 0x01 and inputs 0x04
        // read as 0x05.
        return uint8_t((~s->dir & s->outputs) | s->inputs);
    case 0x1f:
        return s->outputs;
    case 0x20:
        return s->bbsms;
    case 0x21:
        return s->rtc.ctrl;
    case 0x22:
        return 0;
    case 0x23 ... 0x29:
        // rtc.tm is only a scratch copy, so it is worked out afresh for each time byte read.
        menelaus_rtc_update(s);
        return uint8_t(menelaus_tm_read(s, &s->rtc.tm, reg - 0x23, 100));
    case 0x2a ... 0x2f:
        return uint8_t(menelaus_tm_read(s, &s->rtc.alm, reg - 0x2a, CALENDAR_BASE));
    case 0x30:
        return uint8_t(s->rtc.comp >> 8);
    case 0x31:
        return uint8_t(s->rtc.comp);
    case 0x32 ... 0x35:
        return s->pull[reg - 0x32];
    case 0x36 ... 0x38:
        return s->mmc_ctrl[reg - 0x36];
    case 0x39:
        return 0;
    case 0x3a:
        return s->mmc_debounce;
    default:
        menelaus_unknown("menelaus_read", reg);
        return 0;
    }
}

void menelaus_write(MenelausState *s, int reg, uint8_t value)
{
    // Taken before the switch because menelaus_gpio_drive compares the old direction and outputs
    // with the new ones.
    uint8_t old_dir = s->dir, old_outputs = s->outputs;
    switch (reg) {
    case 0x02:
        s->vcore[0] = uint8_t((value & 0x0e) | std::min(value & 0x1f, 0x12));
        break;
    case 0x03:
        s->vcore[1] = value;
        break;
    case 0x04:
    case 0x05:
        // Keeps five bits and caps them at 0x12, so a written 0x1f is stored as 0x12.
        s->vcore[reg - 0x02] = uint8_t(std::min(value & 0x1f, 0x12));
        break;
    case 0x06:
        s->vcore[4] = value & 3;
        break;
    case 0x07:
        s->dcdc[0] = value & 0x3f;
        break;
    case 0x08:
    case 0x09:
        s->dcdc[reg - 0x07] = value & 7;
        break;
    case 0x0a:
        s->ldo[0] = value;
        break;
    case 0x0b:
        s->ldo[1] = value & 0x7f;
        break;
    case 0x0c ... 0x11:
        s->ldo[reg - 0x0a] = value & 3;
        break;
    case 0x12:
    case 0x13:
        s->sleep[reg - 0x12] = value;
        break;
    case 0x14:
        if (value & 1)
            menelaus_reset_state(s);
        break;
    case 0x15:
        s->osc = value & 7;
        break;
    case 0x16:
        s->detect = value & 0x7f;
        break;
    case 0x17:
        s->mask = uint16_t((s->mask & 0xf00) | value);
        menelaus_update(s);
        break;
    case 0x18:
        s->mask = uint16_t((s->mask & 0xff) | value << 8);
        menelaus_update(s);
        break;
    case 0x1b:
        // Writing a 1 clears the matching status bit and a 0 leaves it. Register 0x1c does the
        // same for the upper byte, where 0x08 clears INT_PWRBTN. The interrupt line drops once no
        // unmasked bit is left.
        s->status &= uint16_t(~value);
        menelaus_update(s);
        break;
    case 0x1c:
        s->status &= uint16_t(~(value << 8));
        menelaus_update(s);
        break;
    case 0x1d:
        s->dir = value & 0x67;
        menelaus_gpio_drive(s, old_dir, old_outputs);
        break;
    case 0x1f:
        s->outputs = value & 7;
        menelaus_gpio_drive(s, old_dir, old_outputs);
        break;
    case 0x20:
        s->bbsms = 0x0d;
        break;
    case 0x21:
        // Starts or stops only when bit 0 really changes, because rewriting ctrl with the clock
        // already running must not convert rtc.next again.
        if ((s->rtc.ctrl ^ value) & 1) {
            if (value & 1)
                menelaus_rtc_start(s);
            else
                menelaus_rtc_stop(s);
        }
        s->rtc.ctrl = value & 0x1f;
        // Comes after ctrl is stored, since the alarm count is computed only if the new value has
        // both the run and alarm bits set.
        menelaus_alm_update(s);
        break;
    case 0x22:
        menelaus_clock_update(s, value);
        break;
    case 0x23 ... 0x29:
        // These bytes are only staged; the running clock changes when register 0x22 is written.
        menelaus_tm_write(s, &s->rtc.new_tm, reg - 0x23, value);
        break;
    case 0x2a ... 0x2f:
        menelaus_tm_write(s, &s->rtc.alm, reg - 0x2a, value);
        // Each alarm byte recomputes the count, so during a multi-byte write it follows the partly
        // updated time until the last byte arrives.
        menelaus_alm_update(s);
        break;
    case 0x30:
        s->rtc.comp = uint16_t((s->rtc.comp & 0xff) | value << 8);
        break;
    case 0x31:
        s->rtc.comp = uint16_t((s->rtc.comp & 0xff00) | value);
        break;
    case 0x32:
    case 0x34:
        s->pull[reg - 0x32] = value;
        break;
    case 0x33:
    case 0x35:
        s->pull[reg - 0x32] = value & 0x1f;
        break;
    case 0x36:
        s->mmc_ctrl[0] = value & 0x7f;
        break;
    case 0x37:
        s->mmc_ctrl[1] = value;
        break;
    case 0x38:
        s->mmc_ctrl[2] = value & 0x0f;
        break;
    case 0x3a:
        s->mmc_debounce = value & 0x3f;
        break;
    default:
        menelaus_unknown("menelaus_write", reg);
        break;
    }
}

// A receive start leaves the register pointer alone, so a master can write the pointer and then
// read from that register onward.
void menelaus_event(i2c_slave *dev, int event)
{
    if (event == I2C_START_SEND)
        menelaus_of(dev)->firstbyte = 1;
}

int menelaus_tx(i2c_slave *dev, uint8_t data)
{
    MenelausState *s = menelaus_of(dev);
    if (s->firstbyte) {
        s->reg = data;
        s->firstbyte = 0;
    } else {
        menelaus_write(s, s->reg++, data);
    }
    // Each byte is accepted, even for an unknown register, which menelaus_write only reports on
    // stdout.
    return 0;
}

int menelaus_rx(i2c_slave *dev)
{
    MenelausState *s = menelaus_of(dev);
    return menelaus_read(s, s->reg++);
}

// "int32_as_uint16": an int field saved as a big-endian 16-bit value.
int int32_as_uint16_get(StateStream *f, void *element, size_t)
{
    *static_cast<int *>(element) = int(stream_get_be16(f));
    return 0;
}
void int32_as_uint16_put(StateStream *f, void *element, size_t)
{
    // Only the low 16 bits go out, so a value must lie in 0 to 65535 to come back the same;
    // calendar years such as 2004 fit.
    stream_put_be16(f, unsigned(*static_cast<int *>(element)) & 0xffff);
}
const StateFieldType vmstate_info_int32_as_uint16 = {"int32_as_uint16", int32_as_uint16_get, int32_as_uint16_put};

constexpr StateField tm_field(const char *name, size_t offset)
{
    // sizeof(int) is the element's size in memory; the stream carries two bytes for it.
    return scalar(name, offset, sizeof(int), &vmstate_info_int32_as_uint16);
}

// The month goes where earlier streams repeated the minute, so a restore keeps the staged and
// alarm months; the layout and the version stay.
const StateField menelaus_tm_fields[] = {
    tm_field("tm_sec", offsetof(struct tm, tm_sec)),
    tm_field("tm_min", offsetof(struct tm, tm_min)),
    tm_field("tm_hour", offsetof(struct tm, tm_hour)),
    tm_field("tm_mday", offsetof(struct tm, tm_mday)),
    tm_field("tm_mon", offsetof(struct tm, tm_mon)),
    tm_field("tm_year", offsetof(struct tm, tm_year)),
    {},
};
const StateDescription vmstate_menelaus_tm = {
    .name = "menelaus_tm", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .fields = menelaus_tm_fields};

// An rt_clock deadline means nothing to another run, so the time left is saved instead: a deadline
// of 10400 at clock 10150 saves 250. The clamp fits it into 16 bits and keeps it at least 1.
// rtc.next itself is untouched, so the clock goes on running after a save.
void menelaus_pre_save(void *opaque)
{
    auto *s = static_cast<MenelausState *>(opaque);
    // While stopped, next already holds the delay.
    int64_t delay = (s->rtc.ctrl & 1) ? s->rtc.next - clock_read(rt_clock) : s->rtc.next;
    s->rtc_next_vmstate = uint16_t(std::clamp<int64_t>(delay, 1, 0xffff));
}

int menelaus_post_load(void *opaque, int)
{
    auto *s = static_cast<MenelausState *>(opaque);
    // A tick may still be armed from before the load, so it is cancelled before rtc.next takes the
    // saved delay.
    timer_cancel(s->rtc.hz_tm);
    s->rtc.next = s->rtc_next_vmstate;
    // The alarm countdown is not among the saved fields, so it is derived again from the restored
    // alarm time.
    menelaus_alm_update(s);
    menelaus_update(s);
    // rtc.next holds a delay at this point, as menelaus_rtc_start expects; a stopped clock keeps
    // it that way.
    if (s->rtc.ctrl & 1)
        menelaus_rtc_start(s);
    return 0;
}

// The member path also becomes the field's name in the stream, so M_U8(rtc.ctrl) is saved as
// "rtc.ctrl", and renaming a member would rename its field.
#define M_U8(f) u8(#f, offsetof(MenelausState, f))
#define M_ARR(f, n) array(#f, offsetof(MenelausState, f), 1, n, &vmstate_info_uint8)

// The timer and the lines are not listed: init creates them, and menelaus_post_load arms the timer
// again.
const StateField menelaus_fields[] = {
    i32("firstbyte", offsetof(MenelausState, firstbyte)),
    M_U8(reg),
    M_ARR(vcore, 5),
    M_ARR(dcdc, 3),
    M_ARR(ldo, 8),
    M_ARR(sleep, 2),
    M_U8(osc),
    M_U8(detect),
    u16("mask", offsetof(MenelausState, mask)),
    u16("status", offsetof(MenelausState, status)),
    M_U8(dir),
    M_U8(inputs),
    M_U8(outputs),
    M_U8(bbsms),
    M_ARR(pull, 4),
    M_ARR(mmc_ctrl, 3),
    M_U8(mmc_debounce),
    M_U8(rtc.ctrl),
    u16("rtc.comp", offsetof(MenelausState, rtc.comp)),
    u16("rtc_next_vmstate", offsetof(MenelausState, rtc_next_vmstate)),
    structs("rtc.new", offsetof(MenelausState, rtc.new_tm), sizeof(struct tm), 1, &vmstate_menelaus_tm),
    structs("rtc.alm", offsetof(MenelausState, rtc.alm), sizeof(struct tm), 1, &vmstate_menelaus_tm),
    M_U8(pwrbtn_state),
    structs("i2c", offsetof(MenelausState, i2c), sizeof(i2c_slave), 1, &vmstate_i2c_slave),
    {},
};

#undef M_U8
#undef M_ARR

int twl92230_init(i2c_slave *dev)
{
    MenelausState *s = menelaus_of(dev);
    s->rtc.hz_tm = timer_alloc(rt_clock, menelaus_rtc_hz, s);
    odev_init_gpio_out(&dev->odev, s->out, 4);
    s->in = irq_allocate_lines(menelaus_gpio_in, s, 3);
    s->pwrbtn = irq_allocate_lines(menelaus_pwrbtn, s, 1)[0];
    // Runs last because the reset already drives out[3] through menelaus_update.
    menelaus_reset_state(s);
    return 0;
}

int twl92230_exit(DeviceState *dev)
{
    MenelausState *s = menelaus_of(i2c_from_odev(dev));
    // The timer is cancelled before its release, so no tick can arrive with a state that is going
    // away.
    timer_cancel(s->rtc.hz_tm);
    timer_release(s->rtc.hz_tm);
    irq_free_lines(s->in);
    return 0;
}

I2CSlaveKind twl92230_kind = {
    .odev = {.name = "twl92230", .size = sizeof(MenelausState), .vmsd = &vmstate_menelaus, .exit = twl92230_exit},
    .init = twl92230_init,
    .event = menelaus_event,
    .recv = menelaus_rx,
    .send = menelaus_tx,
};

void twl92230_register() { i2c_register_slave(&twl92230_kind); }

__attribute__((constructor)) void twl92230_module() { module_init_add(twl92230_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_menelaus = {
    .name = "menelaus", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .pre_load = nullptr, .post_load = menelaus_post_load, .pre_save = menelaus_pre_save,
    .fields = menelaus_fields};

// Driving this line lands in menelaus_pwrbtn, where a nonzero level means pressed.
IrqLine *twl92230_pwrbtn_line(i2c_slave *dev) { return menelaus_of(dev)->pwrbtn; }
