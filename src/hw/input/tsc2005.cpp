// The TSC2005 touch-screen controller: command bytes start conversions that take 1/128 s of
// virtual time, register accesses read results and set thresholds and configuration, and the
// pen/data-available output follows the pin function. The host's absolute pointer (a pressed
// button touches the panel) gives the coordinates.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/run-state.h"
#include "core/timer.h"
#include "hw/input/input-devices.h"
#include "state/savevm.h"
#include "state/timer-state.h"
#include "ui/input.h"

namespace {

constexpr int64_t TSC_CONVERSION_NS = 7812500;  // 1/128 s

// Indexed by the function that ran; the timer tick ORs the entry into dav. Function 1 sets 0xc000,
// the two bits that reads of registers 0 and 1 clear.
constexpr uint16_t mode_regs[16] = {0xf000, 0xc000, 0x8000, 0x4000, 0x3000, 0x0800, 0x0400, 0x0200,
                                    0x0800, 0x0040, 0x0020, 0x0080, 0, 0, 0, 0};

// Readings are computed with four extra low bits: 700 << 4 is 11200, which gives 700 with
// precision set and 175 without.
int tsc_cut(const TSC2005Controller *s, int v) { return s->precision ? v >> 4 : v >> 6; }

// Reading has side effects: a result register clears its dav bit, so the caller must run
// tsc2005_pin_update afterwards to bring the output up to date.
uint16_t tsc2005_read(TSC2005Controller *s, int reg)
{
    uint16_t ret;
    switch (reg) {
    case 0x0:
        s->dav &= ~0x8000;
        // tr[2] here and tr[6] in the next register are divisors, so tsc2005_load and
        // tsc2005_set_transform refuse zero for them.
        return uint16_t(tsc_cut(s, (s->y * s->tr[0] - s->x * s->tr[1]) / s->tr[2] + s->tr[3]) + (s->noise & 3));
    case 0x1:
        s->dav &= ~0x4000;
        s->noise++;
        return uint16_t(tsc_cut(s, (s->y * s->tr[4] - s->x * s->tr[5]) / s->tr[6] + s->tr[7]) ^ (s->noise & 3));
    case 0x2:
        s->dav &= 0xdfff;
        return uint16_t(tsc_cut(s, (400 - (s->x >> 7) + (s->pressure << 10)) << 4) - (s->noise & 3));
    case 0x3:
        s->dav &= 0xefff;
        return uint16_t(tsc_cut(s, (4000 + (s->y >> 7) - (s->pressure << 10)) << 4) | (s->noise & 3));
    case 0x4:
        s->dav &= 0xf7ff;
        return uint16_t(tsc_cut(s, 700 << 4));
    case 0x5:
        s->dav &= 0xfbff;
        return uint16_t(tsc_cut(s, 1264 << 4) - (s->noise & 5));
    case 0x6:
        s->dav &= 0xfdff;
        return uint16_t(tsc_cut(s, 1531 << 4) ^ (s->noise & 3));
    case 0x7:
        // The word is built before the flags change, so the first read after a reset shows bit 7
        // as 0 and later ones show 1, unless dav sets that bit. The dav bits cleared here are
        // those that no result register clears.
        ret = uint16_t(s->dav | (s->reset << 7) | (s->pdst << 2) | 0x0);
        s->dav &= ~0x00e0;
        s->reset = 1;
        return ret;
    case 0x8:
        return s->aux_thr[1];
    case 0x9:
        return s->aux_thr[0];
    case 0xa:
        return s->temp_thr[1];
    case 0xb:
        return s->temp_thr[0];
    case 0xc:
        // The top two bits differ from what was written: they give the pen state and idleness,
        // while a write puts the host mode and the stop bit there.
        return uint16_t((s->pressure << 15) | ((!s->busy) << 14) | (s->nextprecision << 13) | s->timing[0]);
    case 0xd:
        return uint16_t(s->timing[1]);
    case 0xe:
        return uint16_t((s->pin_func << 14) | s->filter);
    default:  // 0xf: the running function
        return s->function >= 0 ? uint16_t(1 << s->function) : 0;
    }
}

// Both values are 0 or 1, so turning sensing off also clears busy and cancels the running
// conversion; turning it on leaves a running one alone. fn only names the caller in the message.
void tsc2005_sense(TSC2005Controller *s, int enabled, const char *fn)
{
    if (s->enabled != enabled)
        fprintf(stderr, "%s: touchscreen sense %sabled\n", fn, enabled ? "en" : "dis");
    s->enabled = enabled;
    s->busy &= s->enabled;
    if (!s->busy)
        timer_cancel(s->timer);
}

void tsc2005_write(TSC2005Controller *s, int reg, uint16_t data)
{
    switch (reg) {
    case 0x8:
        s->aux_thr[1] = data;
        break;
    case 0x9:
        s->aux_thr[0] = data;
        break;
    case 0xa:
        s->temp_thr[1] = data;
        break;
    case 0xb:
        s->temp_thr[0] = data;
        break;
    case 0xc:
        s->host_mode = data >> 15;
        // Bit 14 set means stop. The precision goes to nextprecision, so a running conversion
        // keeps its own; a value of 0x2000 turns sensing on and asks for the higher precision
        // next.
        tsc2005_sense(s, !(data & 0x4000), "tsc2005_write");
        s->nextprecision = (data >> 13) & 1;
        s->timing[0] = data & 0x1fff;
        if ((s->timing[0] >> 11) == 3)
            fprintf(stderr, "%s: illegal conversion clock setting\n", "tsc2005_write");
        break;
    case 0xd:
        s->timing[1] = data & 0xf07;
        break;
    case 0xe:
        s->pin_func = (data >> 14) & 3;
        s->filter = data & 0x3fff;
        break;
    default:
        fprintf(stderr, "%s: write into read-only register %x\n", "tsc2005_write", reg);
        break;
    }
}

// Does two jobs after a change of pen, data or configuration: sets the output level, then starts
// the next conversion if the selected function allows one. With pin function 2 the output is low
// while the pen is down; with 1 and 3 it is low while any dav bit is set.
void tsc2005_pin_update(TSC2005Controller *s)
{
    int level;
    switch (s->pin_func) {
    case 0:
        level = !s->pressure && !!s->dav;
        break;
    case 2:
        level = !s->pressure;
        break;
    default:
        level = !s->dav;
        break;
    }
    if (level != s->irq) {
        s->irq = level;
        irq_set_level(s->pint, level);
    }
    // Functions 0 to 4 start only with the pen down. Waiting data turns sensing off for 2 to 7 and
    // 9 to 11, and for 0 and 1 outside host mode. Function 8 has neither condition and repeats
    // while sensing is on; 12 to 15 never start.
    switch (s->nextfunction) {
    case 0:
    case 1:
        if (!s->host_mode && s->dav)
            s->enabled = 0;
        if (!s->pressure)
            return;
        break;
    case 2:
    case 3:
    case 4:
        if (!s->pressure)
            return;
        [[fallthrough]];
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
        if (s->dav)
            s->enabled = 0;
        break;
    case 8:
        break;
    default:
        return;
    }
    if (!s->enabled || s->busy)
        return;
    s->busy = 1;
    // Settings are latched at the start, so a command that arrives during a conversion changes
    // only the next one.
    s->precision = s->nextprecision;
    s->function = s->nextfunction;
    s->pdst = !s->pnd0;
    timer_arm(s->timer, clock_read(vm_clock) + TSC_CONVERSION_NS);
}

// The pen state, coordinates, noise and transform survive a reset. A timer still armed does no
// harm to the new state, since its tick returns when busy is 0.
void tsc2005_reset(void *opaque)
{
    auto *s = static_cast<TSC2005Controller *>(opaque);
    s->state = 0;
    s->pin_func = 0;
    s->enabled = 0;
    s->busy = 0;
    s->nextprecision = 0;
    s->nextfunction = 0;
    s->timing[0] = 0;
    s->timing[1] = 0;
    s->irq = 0;
    s->dav = 0;
    s->reset = 0;
    s->pdst = 1;
    s->pnd0 = 0;
    s->function = -1;
    s->temp_thr[0] = 0x000;
    s->temp_thr[1] = 0xfff;
    s->aux_thr[0] = 0x000;
    s->aux_thr[1] = 0xfff;
    tsc2005_pin_update(s);
}

// state counts the bytes of a register access: command, high byte, low byte. A command with bit 7
// set is complete in one byte, and a zero byte in command position is ignored.
uint8_t tsc2005_txrx_word(TSC2005Controller *s, uint8_t value)
{
    uint8_t ret = 0;
    switch (s->state++) {
    case 0:
        if (value & 0x80) {
            if (value & (1 << 1)) {
                tsc2005_reset(s);
            } else {
                // For example, 0x8C selects function 1 with the higher precision and turns sensing
                // on.
                s->nextfunction = (value >> 3) & 0xf;
                s->nextprecision = (value >> 2) & 1;
                tsc2005_sense(s, !(value & 1), "tsc2005_txrx_word");
                tsc2005_pin_update(s);
            }
            s->state = 0;
        } else if (value) {
            // 0x61 reads register 0xc, and 0x60 writes it with the next two bytes.
            s->reg = (value >> 3) & 0xf;
            s->pnd0 = (value >> 1) & 1;
            s->command = value & 1;
            if (s->command) {
                // The register is read at the command byte and the result held in data, so both
                // halves sent afterwards come from the same reading.
                s->data = tsc2005_read(s, s->reg);
                tsc2005_pin_update(s);
            } else {
                s->data = 0;
            }
        } else {
            s->state = 0;
        }
        break;
    case 1:
        if (s->command)
            ret = uint8_t(s->data >> 8);
        else
            s->data |= uint16_t(value << 8);
        break;
    default:
        if (s->command) {
            ret = uint8_t(s->data);
        } else {
            s->data |= value;
            tsc2005_write(s, s->reg, s->data);
            tsc2005_pin_update(s);
        }
        s->state = 0;
        break;
    }
    return ret;
}

void tsc2005_timer_tick(void *opaque)
{
    auto *s = static_cast<TSC2005Controller *>(opaque);
    if (!s->busy)
        return;
    s->busy = 0;
    // Only functions 0 to 11 are ever started, so the index is within the table. The pin update
    // below may start the next conversion at once, which is why busy and function are cleared
    // before it.
    s->dav |= mode_regs[s->function];
    s->function = -1;
    tsc2005_pin_update(s);
}

void tsc2005_touch_event(void *opaque, int x, int y, int, int buttons)
{
    auto *s = static_cast<TSC2005Controller *>(opaque);
    int p = s->pressure;
    if (buttons) {
        // Coordinates follow the pointer only while a button is down, so a release keeps the last
        // position. Only a change of pen state updates the pin.
        s->x = x;
        s->y = y;
    }
    s->pressure = !!buttons;
    if (p != s->pressure)
        tsc2005_pin_update(s);
}

// busy is not written, because the load derives it from the timer. A function of -1 goes out as
// 0xff and comes back through int8_t.
void tsc2005_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<TSC2005Controller *>(opaque);
    stream_put_be16(f, unsigned(s->x));
    stream_put_be16(f, unsigned(s->y));
    stream_put_u8(f, s->pressure);
    stream_put_u8(f, s->state);
    stream_put_u8(f, s->reg);
    stream_put_u8(f, s->command);
    stream_put_u8(f, s->irq);
    stream_put_be16(f, s->dav);
    stream_put_be16(f, s->data);
    timer_save_expiry(f, s->timer);
    stream_put_u8(f, s->enabled);
    stream_put_u8(f, s->host_mode);
    stream_put_u8(f, s->function);
    stream_put_u8(f, s->nextfunction);
    stream_put_u8(f, s->precision);
    stream_put_u8(f, s->nextprecision);
    stream_put_be16(f, unsigned(s->filter));
    stream_put_u8(f, s->pin_func);
    stream_put_be16(f, unsigned(s->timing[0]));
    stream_put_be16(f, unsigned(s->timing[1]));
    stream_put_be16(f, s->temp_thr[0]);
    stream_put_be16(f, s->temp_thr[1]);
    stream_put_be16(f, s->aux_thr[0]);
    stream_put_be16(f, s->aux_thr[1]);
    stream_put_be32(f, unsigned(s->noise));
    stream_put_u8(f, s->reset);
    stream_put_u8(f, s->pdst);
    stream_put_u8(f, s->pnd0);
    for (int v : s->tr)
        stream_put_be32(f, unsigned(v));
}

// The byte counter, register and functions index tables: values outside them are refused.
int tsc2005_load(StateStream *f, void *opaque, int)
{
    auto *s = static_cast<TSC2005Controller *>(opaque);
    s->x = int16_t(stream_get_be16(f));
    s->y = int16_t(stream_get_be16(f));
    s->pressure = stream_get_u8(f);
    s->state = stream_get_u8(f);
    s->reg = stream_get_u8(f);
    s->command = stream_get_u8(f);
    s->irq = stream_get_u8(f);
    s->dav = uint16_t(stream_get_be16(f));
    s->data = uint16_t(stream_get_be16(f));
    timer_load_expiry(f, s->timer);
    s->enabled = stream_get_u8(f);
    s->host_mode = stream_get_u8(f);
    s->function = int8_t(stream_get_u8(f));
    s->nextfunction = stream_get_u8(f);
    s->precision = stream_get_u8(f);
    s->nextprecision = stream_get_u8(f);
    s->filter = int(stream_get_be16(f));
    s->pin_func = stream_get_u8(f);
    s->timing[0] = int(stream_get_be16(f));
    s->timing[1] = int(stream_get_be16(f));
    s->temp_thr[0] = uint16_t(stream_get_be16(f));
    s->temp_thr[1] = uint16_t(stream_get_be16(f));
    s->aux_thr[0] = uint16_t(stream_get_be16(f));
    s->aux_thr[1] = uint16_t(stream_get_be16(f));
    s->noise = int(stream_get_be32(f));
    s->reset = stream_get_u8(f);
    s->pdst = stream_get_u8(f);
    s->pnd0 = stream_get_u8(f);
    for (int &v : s->tr)
        v = int(stream_get_be32(f));
    s->busy = timer_is_armed(s->timer);
    if (s->state > 2 || s->reg > 0xf || s->function < -1 || s->function > 15 || s->nextfunction > 15 ||
        (s->busy && s->function < 0)) {
        // A refused stream leaves an idle controller, since a pending tick would otherwise use a
        // bad function as an index into mode_regs.
        timer_cancel(s->timer);
        s->busy = 0;
        s->function = -1;
        s->state = 0;
        s->reg = 0;
        s->nextfunction = 0;
        return -EINVAL;
    }
    if (s->tr[2] == 0 || s->tr[6] == 0)  // a divisor of the transform
        return -EINVAL;
    tsc2005_pin_update(s);
    return 0;
}

}  // namespace

TSC2005Controller *tsc2005_create(IrqLine *pint)
{
    auto *s = new TSC2005Controller{};
    s->x = 400;
    s->y = 240;
    s->pressure = 0;
    s->precision = s->nextprecision = 0;
    s->timer = timer_alloc(vm_clock, tsc2005_timer_tick, s);
    s->pint = pint;
    s->model = 0x2005;
    // The reading formulas divide by entries 2 and 6, so they are set to 1 before any register can
    // be read.
    static constexpr int identity[8] = {0, 1, 1, 0, 1, 0, 1, 0};
    for (int i = 0; i < 8; i++)
        s->tr[i] = identity[i];
    tsc2005_reset(s);
    s->mouse = input_add_mouse_handler(tsc2005_touch_event, s, 1, "ORVA TSC2005-driven Touchscreen");
    reset_handler_add(tsc2005_reset, s);
    savevm_register_section("tsc2005", -1, 0, tsc2005_save, tsc2005_load, s);
    return s;
}

// Each hook holds a pointer to the controller, so all of them go before the delete.
void tsc2005_free(TSC2005Controller *s)
{
    savevm_unregister_section("tsc2005", s);
    reset_handler_remove(tsc2005_reset, s);
    input_remove_mouse_handler(s->mouse);
    timer_cancel(s->timer);
    timer_release(s->timer);
    delete s;
}

// Sends whole bytes, highest first, and puts each reply where its byte was; bits is rounded down
// to a multiple of 8. From an idle state, 0x610000 with 24 bits returns register 0xc in the low 16
// bits.
uint32_t tsc2005_txrx(TSC2005Controller *s, uint32_t value, int bits)
{
    uint32_t ret = 0;
    for (bits &= ~7; bits > 0; bits -= 8)
        ret |= uint32_t(tsc2005_txrx_word(s, uint8_t(value >> (bits - 8)))) << (bits - 8);
    return ret;
}

int tsc2005_set_transform(TSC2005Controller *s, const TSC2005Calibration *info)
{
    const int *a = info->a;
    int tr[8];
    // The larger of the first two coefficients becomes the divisor and decides which host axis
    // feeds which result. Equal sizes take the second branch, which refuses zero. The work is done
    // on a local copy, so a refusal leaves the old transform in place.
    if (abs(a[0]) > abs(a[1])) {
        if (a[0] == 0 || a[4] == 0)
            return -1;
        tr[0] = 0;
        // The minus cancels the one in the tsc2005_read formula, which subtracts x times this
        // entry.
        tr[1] = -a[6] * info->x;
        tr[2] = a[0];
        tr[3] = -a[2] / a[0];
        tr[4] = a[6] * info->y;
        tr[5] = 0;
        tr[6] = a[4];
        tr[7] = -a[5] / a[4];
    } else {
        if (a[1] == 0 || a[3] == 0)
            return -1;
        tr[0] = a[6] * info->y;
        tr[1] = 0;
        tr[2] = a[1];
        tr[3] = -a[2] / a[1];
        tr[4] = 0;
        tr[5] = -a[6] * info->x;
        tr[6] = a[3];
        tr[7] = -a[5] / a[3];
    }
    // The shifts give the four extra low bits that tsc_cut removes. Factors lose 15 bits of host
    // coordinate scale and gain 4, hence 11: 65536 times 800 becomes 25600. An offset of 100
    // becomes 1600.
    tr[0] >>= 11;
    tr[1] >>= 11;
    tr[3] <<= 4;
    tr[4] >>= 11;
    tr[5] >>= 11;
    tr[7] <<= 4;
    for (int i = 0; i < 8; i++)
        s->tr[i] = tr[i];
    return 0;
}
