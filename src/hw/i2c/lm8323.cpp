// The LM8323 keypad controller: a command byte then its parameters or its response bytes, a
// 16-entry key-event ring, an active-low interrupt output while any status bit is set, and GPIO,
// clock and PWM settings that are stored but drive nothing.
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "core/module.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "hw/i2c/i2c-devices.h"
#include "hw/pc/state-fields.h"

namespace {

using namespace pcfield;

constexpr uint8_t INT_KEYPAD = 0x01;
constexpr uint8_t INT_ERROR = 0x08;
constexpr uint8_t INT_NOINIT = 0x10;
constexpr uint8_t ERR_BADPAR = 0x01;
constexpr uint8_t ERR_CMDUNK = 0x02;
constexpr uint8_t ERR_FIFOOVR = 0x40;
constexpr uint8_t CMD_DONE = 0xff;

LM8323State *lm_of(i2c_slave *dev) { return odev_outer<LM8323State>(&dev->odev); }

void lm_kbd_irq_update(LM8323State *s) { irq_set_level(s->nirq, s->status == 0); }

void lm8323_error(LM8323State *s, uint8_t bits)
{
    s->error |= bits;
    s->status |= INT_ERROR;
    lm_kbd_irq_update(s);
}

void lm8323_reset_state(LM8323State *s)
{
    s->config = 0x80;
    s->status = INT_NOINIT;
    s->acttime = 125;
    s->kbd.dbnctime = 3;
    s->kbd.size = 0x33;
    s->clock = 0x08;
    lm_kbd_irq_update(s);
}

void lm8323_reset(void *opaque) { lm8323_reset_state(static_cast<LM8323State *>(opaque)); }

void lm8323_pwm_idle(void *) {}

// A PWM script address: engine bits 0-1 (1 to 3), address bits 2-7 (at most 59).
bool lm_pwm_address_bad(uint8_t value) { return (value & 3) == 0 || (value >> 2) > 59; }

uint8_t lm_kbd_read(LM8323State *s, uint8_t reg, int byte)
{
    uint32_t ret;
    switch (reg) {
    case 0x80:
        ret = 0x0400;
        break;
    case 0x82:
        ret = s->status;
        if (!(s->status & INT_NOINIT)) {
            s->status = 0;
            lm_kbd_irq_update(s);
        }
        break;
    case 0x87:
        ret = s->gpio.dir;
        break;
    case 0x88:
        ret = s->gpio.mask;
        break;
    case 0x89:
        if (s->kbd.len < 2)
            return 0;
        s->kbd.start = (s->kbd.start + 1) & 15;
        s->kbd.len--;
        return s->kbd.fifo[s->kbd.start];
    case 0x8a:
        return byte < s->kbd.len ? s->kbd.fifo[(s->kbd.start + byte) & 15] : 0;
    case 0x8c:
        ret = s->error;
        break;
    case 0x8e:
        ret = 0;
        break;
    case 0x91:
        ret = s->kbd.size;
        break;
    case 0x92:
        ret = s->config & 0x0f;
        break;
    case 0x94:
        ret = (s->clock & 0xfc) | 2;
        break;
    default:
        lm8323_error(s, ERR_CMDUNK);
        fprintf(stderr, "%s: unknown command %02x\n", "lm_kbd_read", reg);
        return 0;
    }
    return byte < 4 ? uint8_t(ret >> (8 * byte)) : 0;
}

void lm_kbd_write(LM8323State *s, int reg, int byte, uint8_t value)
{
    switch (reg) {
    case 0x81:
        s->config = value;
        // Neither multiplexer input is ever driven, so output 0 follows a low input.
        if (value & 0x02)
            irq_set_level(s->mux_out[0], 0);
        if (value & 0x08)
            irq_set_level(s->mux_out[0], 0);
        s->status = 0;
        lm_kbd_irq_update(s);
        s->kbd.len = 0;
        s->kbd.start = 0;
        s->reg = CMD_DONE;
        break;
    case 0x83:
        if (value == 0xaa)
            lm8323_reset_state(s);
        else
            lm8323_error(s, ERR_BADPAR);
        s->reg = CMD_DONE;
        break;
    case 0x84:
    case 0x85:
    case 0x86: {
        uint16_t *field = reg == 0x84 ? &s->gpio.pull : reg == 0x85 ? &s->gpio.dir : &s->gpio.mask;
        if (byte == 0) {
            *field = value;
        } else {
            *field |= uint16_t(value << 8);
            s->reg = CMD_DONE;
        }
        break;
    }
    case 0x8b:
        s->acttime = value;
        s->reg = CMD_DONE;
        break;
    case 0x8f:
        s->kbd.dbnctime = value;
        s->reg = CMD_DONE;
        if (!value)
            lm8323_error(s, ERR_BADPAR);
        break;
    case 0x90:
        s->kbd.size = value;
        s->reg = CMD_DONE;
        if ((value & 0xf) < 3 || (value & 0xf) > 12 || (value >> 4) < 3 || (value >> 4) > 8)
            lm8323_error(s, ERR_BADPAR);
        break;
    case 0x93:
        s->clock = value;
        s->reg = CMD_DONE;
        if ((value & 3) == 1 || (value & 3) == 2) {
            lm8323_error(s, ERR_BADPAR);
            fprintf(stderr, "%s: invalid clock setting in RCPWM\n", "lm_kbd_write");
        }
        break;
    case 0x95:
        if (byte == 0) {
            if (lm_pwm_address_bad(value)) {
                lm8323_error(s, ERR_BADPAR);
                s->reg = CMD_DONE;
                break;
            }
            s->pwm.faddr = value;
            s->pwm.file[value] = 0;
        } else if (byte == 1) {
            s->pwm.file[s->pwm.faddr] |= uint16_t(value << 8);
        } else if (byte == 2) {
            s->pwm.file[s->pwm.faddr] |= value;
            s->reg = CMD_DONE;
        }
        break;
    case 0x96:
        s->reg = CMD_DONE;
        if (lm_pwm_address_bad(value))
            lm8323_error(s, ERR_BADPAR);
        else
            s->pwm.addr[(value & 3) - 1] = uint8_t(value >> 2);
        break;
    case 0x97:
        s->reg = CMD_DONE;
        if ((value & 3) == 0)
            lm8323_error(s, ERR_BADPAR);
        else
            timer_cancel(s->pwm.tm[(value & 3) - 1]);
        break;
    case CMD_DONE:
        lm8323_error(s, ERR_BADPAR);
        break;
    default:
        lm8323_error(s, ERR_CMDUNK);
        fprintf(stderr, "%s: unknown command %02x\n", "lm_kbd_write", reg);
        break;
    }
}

void lm_i2c_event(i2c_slave *dev, int event)
{
    LM8323State *s = lm_of(dev);
    if (event == I2C_START_RECV || event == I2C_START_SEND) {
        s->i2c_cycle = 0;
        s->i2c_dir = event == I2C_START_SEND;
    }
}

int lm_i2c_rx(i2c_slave *dev)
{
    LM8323State *s = lm_of(dev);
    return lm_kbd_read(s, s->reg, s->i2c_cycle++);
}

int lm_i2c_tx(i2c_slave *dev, uint8_t data)
{
    LM8323State *s = lm_of(dev);
    if (!s->i2c_cycle)
        s->reg = data;
    else
        lm_kbd_write(s, s->reg, s->i2c_cycle - 1, data);
    s->i2c_cycle++;
    return 0;
}

int lm8323_post_load(void *opaque, int)
{
    auto *s = static_cast<LM8323State *>(opaque);
    if (s->kbd.start >= 16 || s->kbd.len > 16)
        return -EINVAL;
    lm_kbd_irq_update(s);
    return 0;
}

int lm8323_init(i2c_slave *dev)
{
    LM8323State *s = lm_of(dev);
    s->model = 0x8323;
    for (ClockTimer *&t : s->pwm.tm)
        t = timer_alloc(vm_clock, lm8323_pwm_idle, s);
    odev_init_gpio_out(&dev->odev, &s->nirq, 1);
    lm8323_reset_state(s);
    reset_handler_add(lm8323_reset, s);
    return 0;
}


int lm8323_exit(DeviceState *dev)
{
    LM8323State *s = lm_of(i2c_from_odev(dev));
    reset_handler_remove(lm8323_reset, s);
    for (ClockTimer *t : s->pwm.tm) {
        timer_cancel(t);
        timer_release(t);
    }
    return 0;
}

const StateField lm8323_fields[] = {
    structs("i2c", offsetof(LM8323State, i2c), sizeof(i2c_slave), 1, &vmstate_i2c_slave),
    u8("i2c_dir", offsetof(LM8323State, i2c_dir)),
    u8("i2c_cycle", offsetof(LM8323State, i2c_cycle)),
    u8("reg", offsetof(LM8323State, reg)),
    u8("config", offsetof(LM8323State, config)),
    u8("status", offsetof(LM8323State, status)),
    u8("acttime", offsetof(LM8323State, acttime)),
    u8("error", offsetof(LM8323State, error)),
    u8("clock", offsetof(LM8323State, clock)),
    u16("gpio.pull", offsetof(LM8323State, gpio.pull)),
    u16("gpio.mask", offsetof(LM8323State, gpio.mask)),
    u16("gpio.dir", offsetof(LM8323State, gpio.dir)),
    u16("gpio.level", offsetof(LM8323State, gpio.level)),
    u8("kbd.dbnctime", offsetof(LM8323State, kbd.dbnctime)),
    u8("kbd.size", offsetof(LM8323State, kbd.size)),
    u8("kbd.start", offsetof(LM8323State, kbd.start)),
    u8("kbd.len", offsetof(LM8323State, kbd.len)),
    buffer("kbd.fifo", offsetof(LM8323State, kbd.fifo), 16),
    array("pwm.file", offsetof(LM8323State, pwm.file), 2, 256, &vmstate_info_uint16),
    u8("pwm.faddr", offsetof(LM8323State, pwm.faddr)),
    buffer("pwm.addr", offsetof(LM8323State, pwm.addr), 3),
    timer("pwm.tm[0]", offsetof(LM8323State, pwm.tm[0])),
    timer("pwm.tm[1]", offsetof(LM8323State, pwm.tm[1])),
    timer("pwm.tm[2]", offsetof(LM8323State, pwm.tm[2])),
    {},
};

I2CSlaveKind lm8323_kind = {
    .odev = {.name = "lm8323", .size = sizeof(LM8323State), .vmsd = &vmstate_lm8323, .exit = lm8323_exit},
    .init = lm8323_init,
    .event = lm_i2c_event,
    .recv = lm_i2c_rx,
    .send = lm_i2c_tx,
};

void lm8323_register() { i2c_register_slave(&lm8323_kind); }

__attribute__((constructor)) void lm8323_module() { module_init_add(lm8323_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_lm8323 = {
    .name = "LM8323", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = lm8323_post_load, .fields = lm8323_fields};

void lm8323_key_event(i2c_slave *dev, int key, int released)
{
    LM8323State *s = lm_of(dev);
    if ((s->status & INT_ERROR) && (s->error & ERR_FIFOOVR))
        return;
    if (s->kbd.len >= 16) {
        lm8323_error(s, ERR_FIFOOVR);
        return;
    }
    s->kbd.fifo[(s->kbd.start + s->kbd.len++) & 15] = uint8_t(key | (released & 1) << 7);
    s->status |= INT_KEYPAD;
    lm_kbd_irq_update(s);
}
