// The DS1338 real-time clock: a 56-byte register file whose first seven bytes show the host time
// plus the device's offset in BCD, refreshed at the start of each read transfer; writes to them
// set the clock. The register pointer wraps at the end of the file.
#include "core/module.h"
#include "core/registry.h"
#include "hw/i2c/i2c-devices.h"

namespace {

DS1338State *ds1338_of(i2c_slave *dev) { return odev_outer<DS1338State>(&dev->odev); }

uint8_t to_bcd(int n) { return uint8_t(((n / 10) << 4) | (n % 10)); }
int from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0f); }

void ds1338_refresh(DS1338State *s)
{
    rtc_broken_down_now(&s->now, int(s->offset));
    s->nvram[0] = to_bcd(s->now.tm_sec);
    s->nvram[1] = to_bcd(s->now.tm_min);
    if (s->nvram[2] & 0x40) {
        uint8_t hour = to_bcd(s->now.tm_hour % 12 + 1) | 0x40;
        if (s->now.tm_hour >= 12)
            hour |= 0x20;
        s->nvram[2] = hour;
    } else {
        s->nvram[2] = to_bcd(s->now.tm_hour);
    }
    s->nvram[3] = to_bcd(s->now.tm_wday + 1);
    s->nvram[4] = to_bcd(s->now.tm_mday);
    s->nvram[5] = to_bcd(s->now.tm_mon + 1);
    s->nvram[6] = to_bcd(s->now.tm_year - 100);
}

// A byte written to time register reg changes that field of the current time, the inverse of
// the read encoding; the offset then keeps the new time.
void ds1338_set_time(DS1338State *s, int reg, uint8_t v)
{
    rtc_broken_down_now(&s->now, int(s->offset));
    switch (reg) {
    case 0:
        s->now.tm_sec = from_bcd(v & 0x7f);
        break;
    case 1:
        s->now.tm_min = from_bcd(v & 0x7f);
        break;
    case 2:
        if (v & 0x40)
            s->now.tm_hour = (from_bcd(v & 0x1f) - 1) % 12 + ((v & 0x20) ? 12 : 0);
        else
            s->now.tm_hour = from_bcd(v & 0x3f);
        break;
    case 3:
        s->now.tm_wday = from_bcd(v & 0x07) - 1;
        break;
    case 4:
        s->now.tm_mday = from_bcd(v & 0x3f);
        break;
    case 5:
        s->now.tm_mon = from_bcd(v & 0x1f) - 1;
        break;
    case 6:
        s->now.tm_year = from_bcd(v) + 100;
        break;
    }
    s->offset = rtc_seconds_until_now(&s->now);
}

void ds1338_event(i2c_slave *dev, int event)
{
    DS1338State *s = ds1338_of(dev);
    if (event == I2C_START_RECV)
        ds1338_refresh(s);
    else if (event == I2C_START_SEND)
        s->addr_byte = 1;
}

int ds1338_recv(i2c_slave *dev)
{
    DS1338State *s = ds1338_of(dev);
    uint8_t v = s->nvram[s->reg_pointer];
    s->reg_pointer = (s->reg_pointer + 1) % DS1338_NVRAM_SIZE;
    return v;
}

int ds1338_send(i2c_slave *dev, uint8_t data)
{
    DS1338State *s = ds1338_of(dev);
    if (s->addr_byte) {
        s->reg_pointer = data % DS1338_NVRAM_SIZE;
        s->addr_byte = 0;
        return 0;
    }
    s->nvram[s->reg_pointer] = data;
    if (s->reg_pointer < 7)
        ds1338_set_time(s, s->reg_pointer, data);
    s->reg_pointer = (s->reg_pointer + 1) % DS1338_NVRAM_SIZE;
    return 0;
}

int ds1338_init(i2c_slave *) { return 0; }

I2CSlaveKind ds1338_kind = {
    .odev = {.name = "ds1338", .size = sizeof(DS1338State)},
    .init = ds1338_init,
    .event = ds1338_event,
    .recv = ds1338_recv,
    .send = ds1338_send,
};

void ds1338_register() { i2c_register_slave(&ds1338_kind); }

__attribute__((constructor)) void ds1338_module() { module_init_add(ds1338_register, MODULE_INIT_DEVICE); }

}  // namespace
