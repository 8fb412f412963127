// The TMP105 temperature sensor: a pointer register selects the temperature, the configuration
// or one of the two alert limits; the alert output follows the comparator or interrupt mode.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "core/module.h"
#include "hw/i2c/i2c-devices.h"
#include "hw/pc/state-fields.h"

namespace {

using namespace pcfield;

TMP105State *tmp105_of(i2c_slave *dev) { return odev_outer<TMP105State>(&dev->odev); }

void tmp105_interrupt_update(TMP105State *s)
{
    // Config bit 2 selects the polarity. While it is clear the pin is the inverse of alarm, so an
    // alarm of 1 drives 0; while it is set the pin equals alarm.
    irq_set_level(s->pin, s->alarm ^ ((~s->config >> 2) & 1));
}

void tmp105_alarm_update(TMP105State *s)
{
    if (s->config & 1) {  // shutdown: only a one-shot conversion updates the alarm
        if (!(s->config & 0x80))
            return;
        // The one-shot bit is used up by this evaluation: config 0x81 becomes 0x01, and the next
        // call returns early.
        s->config &= 0x7f;
    }
    if (s->config & 2) {  // interrupt mode: set here, cleared by a read
        if (s->temperature >= s->limit[1] || s->temperature < s->limit[0])
            s->alarm = 1;
    } else {
        // Between the limits neither branch runs, which gives hysteresis. With limits of 75 and 80
        // degrees the alarm sets at 80, holds at 77 and clears only below 75.
        if (s->temperature >= s->limit[1])
            s->alarm = 1;
        else if (s->temperature < s->limit[0])
            s->alarm = 0;
    }
    tmp105_interrupt_update(s);
}

// Runs when a receive starts and fills buf before tmp105_rx hands it out. In interrupt mode
// reading whichever register is selected clears the alarm.
void tmp105_read(TMP105State *s)
{
    if (s->config & 2) {
        s->alarm = 0;
        tmp105_interrupt_update(s);
    }
    switch (s->pointer & 3) {
    case 0: {
        static constexpr uint8_t resolution_mask[4] = {0x80, 0xc0, 0xe0, 0xf0};
        s->buf[0] = uint8_t(uint16_t(s->temperature) >> 8);
        // Config bits 5-6 choose how many fraction bits show. Temperature 0x1990 (25.5625 degrees)
        // reads as 0x1980 (25.5) at setting 0 and in full at setting 3.
        s->buf[1] = uint8_t(s->temperature) & resolution_mask[(s->config >> 5) & 3];
        break;
    }
    case 1:
        s->buf[0] = s->config;
        break;
    default: {
        // Pointer 2 selects limit[0], the lower limit, and pointer 3 selects limit[1], the upper
        // one.
        uint16_t limit = uint16_t(s->limit[s->pointer & 1]);
        s->buf[0] = uint8_t(limit >> 8);
        s->buf[1] = uint8_t(limit);
        break;
    }
    }
}

void tmp105_write(TMP105State *s)
{
    switch (s->pointer & 3) {
    case 0:
        break;
    case 1:
        if ((s->buf[0] & ~s->config) & 1)
            printf("%s: TMP105 shutdown\n", "tmp105_write");
        s->config = s->buf[0];
        tmp105_alarm_update(s);
        break;
    default:
        // len is 3 only once the pointer and both data bytes are in, so a half-written limit is
        // never stored.
        if (s->len >= 3)
            s->limit[s->pointer & 1] = int16_t((s->buf[0] << 8) | s->buf[1]);
        tmp105_alarm_update(s);
        break;
    }
}

int tmp105_rx(i2c_slave *dev)
{
    TMP105State *s = tmp105_of(dev);
    if (s->len < 2)
        return s->buf[s->len++];
    return 0xff;
}

int tmp105_tx(i2c_slave *dev, uint8_t data)
{
    TMP105State *s = tmp105_of(dev);
    // len counts the pointer byte too, so data byte n goes to buf[n - 1]. A transfer with only the
    // pointer byte changes no register and just selects what the next receive returns.
    if (s->len == 0) {
        s->pointer = data;
        s->len = 1;
        return 0;
    }
    // Bytes after the second data byte are counted no further and not stored.
    if (s->len < 3)
        s->buf[s->len++ - 1] = data;
    tmp105_write(s);
    return 0;
}

void tmp105_event(i2c_slave *dev, int event)
{
    TMP105State *s = tmp105_of(dev);
    if (event == I2C_START_RECV)
        tmp105_read(s);
    // len is the write count in tmp105_tx and the read index in tmp105_rx, so each bus event
    // restarts it.
    s->len = 0;
}

int tmp105_post_load(void *opaque, int)
{
    auto *s = static_cast<TMP105State *>(opaque);
    if (s->len > 3)  // pointer plus two data bytes at most
        return -EINVAL;
    // The pin level is not in the saved fields, so it is driven again from the restored alarm and
    // config.
    tmp105_interrupt_update(s);
    return 0;
}

int tmp105_init(i2c_slave *dev)
{
    TMP105State *s = tmp105_of(dev);
    odev_init_gpio_out(&dev->odev, &s->pin, 1);
    s->temperature = 0;
    s->pointer = 0;
    s->config = 0;
    s->alarm = 0;
    // Needs the pin set up above. With config and alarm both 0 it drives the idle level, 1.
    tmp105_interrupt_update(s);
    return 0;
}

const StateField tmp105_fields[] = {
    u8("len", offsetof(TMP105State, len)),
    array("buf", offsetof(TMP105State, buf), 1, 2, &vmstate_info_uint8),
    u8("pointer", offsetof(TMP105State, pointer)),
    u8("config", offsetof(TMP105State, config)),
    scalar("temperature", offsetof(TMP105State, temperature), 2, &vmstate_info_int16),
    array("limit", offsetof(TMP105State, limit), 2, 2, &vmstate_info_int16),
    u8("alarm", offsetof(TMP105State, alarm)),
    structs("i2c", offsetof(TMP105State, i2c), sizeof(i2c_slave), 1, &vmstate_i2c_slave),
    {},
};

I2CSlaveKind tmp105_kind = {
    .odev = {.name = "tmp105", .size = sizeof(TMP105State), .vmsd = &vmstate_tmp105},
    .init = tmp105_init,
    .event = tmp105_event,
    .recv = tmp105_rx,
    .send = tmp105_tx,
};

void tmp105_register() { i2c_register_slave(&tmp105_kind); }

__attribute__((constructor)) void tmp105_module() { module_init_add(tmp105_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_tmp105 = {
    .name = "TMP105", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = tmp105_post_load, .fields = tmp105_fields};

void tmp105_set(i2c_slave *dev, int millidegrees)
{
    TMP105State *s = tmp105_of(dev);
    if (millidegrees >= 128000 || millidegrees < -128000) {
        fprintf(stderr, "%s: values is out of range (%i.%03i C)\n", "tmp105_set", millidegrees / 1000,
                millidegrees % 1000);
        exit(-1);
    }
    // Stores 1/256 degree units in steps of 1/16 degree, rounding toward zero: 25500 gives 408,
    // then 6528 (0x1980). The range check keeps the result within int16_t, from -32768 to 32752.
    s->temperature = int16_t((millidegrees * 2048 / 128000) << 4);
    // In shutdown the new temperature is stored, but the alarm waits for a one-shot conversion.
    tmp105_alarm_update(s);
}
