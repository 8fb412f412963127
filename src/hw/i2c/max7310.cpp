// The MAX7310 8-line GPIO expander: a command byte selects one of five registers, the next byte
// writes it; outputs drive the board's lines, inputs follow the lines the board drives.
#include <cstddef>

#include "core/module.h"
#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "hw/i2c/i2c-devices.h"
#include "hw/pc/state-fields.h"

namespace {

using namespace pcfield;

MAX7310State *max7310_of(i2c_slave *dev) { return odev_outer<MAX7310State>(&dev->odev); }

// Reading never moves command, so repeated reads in one transfer return the same register until a
// write transfer selects another.
int max7310_read_register(i2c_slave *dev)
{
    MAX7310State *s = max7310_of(dev);
    switch (s->command) {
    case 0x00:
        return s->level ^ s->polarity;
    case 0x01:
        return s->level & ~s->direction;
    case 0x02:
        return s->polarity;
    case 0x03:
        return s->direction;
    case 0x04:
        return s->status;
    default:
        return 0xff;
    }
}

int max7310_write_byte(i2c_slave *dev, uint8_t value)
{
    MAX7310State *s = max7310_of(dev);
    // len counts bytes since the last bus event, so the command and one data byte pass and a third
    // byte is refused with 1.
    if (s->len++ > 1)
        return 1;
    if (s->i2c_command_byte) {
        s->command = value;
        s->i2c_command_byte = 0;
        return 0;
    }
    switch (s->command) {
    case 0x00:
        break;
    case 0x01:
        for (uint8_t diff = uint8_t((value ^ s->level) & ~s->direction); diff;) {
            int line = __builtin_ctz(diff);
            diff &= uint8_t(diff - 1);
            if (s->handler[line])
                irq_set_level(s->handler[line], (value >> line) & 1);
        }
        s->level = uint8_t((s->level & s->direction) | (value & ~s->direction));
        break;
    case 0x02:
        s->polarity = value;
        break;
    case 0x03:
        // Lines that switch direction start at level 0, and the XOR needs the old direction, so
        // this comes before the assignment.
        s->level &= uint8_t(~(s->direction ^ value));
        s->direction = value;
        break;
    case 0x04:
        s->status = value;
        break;
    default:
        return 1;
    }
    return 0;
}

// Only a send start expects a command byte; a receive start keeps command, which lets a master
// select a register and then read it.
void max7310_transfer_event(i2c_slave *dev, int event)
{
    MAX7310State *s = max7310_of(dev);
    s->len = 0;
    if (event == I2C_START_SEND)
        s->i2c_command_byte = 1;
}

void max7310_input_changed(void *opaque, int line, int level)
{
    auto *s = static_cast<MAX7310State *>(opaque);
    if (line < 0 || line >= 8)
        hardware_error_abort("bad GPIO line");
    // A level arriving on a line set as output is dropped, so it cannot overwrite the value the
    // master wrote.
    if (s->direction & (1 << line))
        s->level = uint8_t(level ? s->level | (1 << line) : s->level & ~(1 << line));
}

int max7310_init(i2c_slave *dev)
{
    MAX7310State *s = max7310_of(dev);
    s->gpio_in = irq_allocate_lines(max7310_input_changed, s, 8);
    max7310_reset(dev);
    return 0;
}

int max7310_exit(DeviceState *dev)
{
    irq_free_lines(max7310_of(i2c_from_odev(dev))->gpio_in);
    return 0;
}

const StateField max7310_fields[] = {
    i32("i2c_command_byte", offsetof(MAX7310State, i2c_command_byte)),
    i32("len", offsetof(MAX7310State, len)),
    u8("level", offsetof(MAX7310State, level)),
    u8("direction", offsetof(MAX7310State, direction)),
    u8("polarity", offsetof(MAX7310State, polarity)),
    u8("status", offsetof(MAX7310State, status)),
    u8("command", offsetof(MAX7310State, command)),
    structs("i2c", offsetof(MAX7310State, i2c), sizeof(i2c_slave), 1, &vmstate_i2c_slave),
    {},
};

I2CSlaveKind max7310_kind = {
    .odev = {.name = "max7310", .size = sizeof(MAX7310State), .vmsd = &vmstate_max7310, .exit = max7310_exit},
    .init = max7310_init,
    .event = max7310_transfer_event,
    .recv = max7310_read_register,
    .send = max7310_write_byte,
};

void max7310_register() { i2c_register_slave(&max7310_kind); }

__attribute__((constructor)) void max7310_module() { module_init_add(max7310_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_max7310 = {
    .name = "max7310", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .fields = max7310_fields};

void max7310_reset(i2c_slave *dev)
{
    MAX7310State *s = max7310_of(dev);
    // Clears the output bits but keeps what the inputs last saw, so it must run before every line
    // becomes an input. Level 0x3c with direction 0x0f becomes 0x0c.
    s->level &= s->direction;
    s->direction = 0xff;
    s->polarity = 0xf0;
    s->status = 0x01;
    s->command = 0x00;
}

IrqLine **max7310_input_lines(i2c_slave *dev) { return max7310_of(dev)->gpio_in; }

// An output may stay unconnected: the register write skips lines whose handler is null.
void max7310_connect_output(i2c_slave *dev, int line, IrqLine *irq)
{
    if (line < 0 || line >= 8)
        hardware_error_abort("bad GPIO line");
    max7310_of(dev)->handler[line] = irq;
}
