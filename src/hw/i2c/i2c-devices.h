// Small I2C slaves of other boards: the MAX7310 GPIO expander, the TMP105 temperature sensor,
// the DS1338 real-time clock, the LM8323 keypad controller and the TWL92230 power-management
// companion. No PC board creates them; a board puts them on its I2C bus by kind name and uses the
// functions below. Each kind is registered from a start-up constructor.
#pragma once

#include <cstdint>
#include <ctime>

#include "hw/core/i2c.h"

struct ClockTimer;

// max7310.cpp
struct MAX7310State {
    i2c_slave i2c;
    int32_t i2c_command_byte;
    int32_t len;
    uint8_t level;
    uint8_t direction;  // 1: input
    uint8_t polarity;
    uint8_t status;
    uint8_t command;
    IrqLine *handler[8];
    IrqLine **gpio_in;
};
ODEV_CHECK_EMBEDDED(MAX7310State, i2c);
extern const StateDescription vmstate_max7310;
void max7310_reset(i2c_slave *dev);
IrqLine **max7310_input_lines(i2c_slave *dev);
void max7310_connect_output(i2c_slave *dev, int line, IrqLine *irq);

// tmp105.cpp
struct TMP105State {
    i2c_slave i2c;
    uint8_t len;
    uint8_t buf[2];
    IrqLine *pin;
    uint8_t pointer;
    uint8_t config;
    int16_t temperature;
    int16_t limit[2];
    uint8_t alarm;
};
ODEV_CHECK_EMBEDDED(TMP105State, i2c);
extern const StateDescription vmstate_tmp105;
void tmp105_set(i2c_slave *dev, int millidegrees);

// ds1338.cpp
constexpr int DS1338_NVRAM_SIZE = 56;
struct DS1338State {
    i2c_slave i2c;
    int64_t offset;  // seconds between the clock and the host time
    struct tm now;
    uint8_t nvram[DS1338_NVRAM_SIZE];
    int32_t reg_pointer;
    int32_t addr_byte;
};
ODEV_CHECK_EMBEDDED(DS1338State, i2c);

// lm8323.cpp
struct LM8323State {
    i2c_slave i2c;
    uint8_t i2c_dir;
    uint8_t i2c_cycle;
    uint8_t reg;
    IrqLine *nirq;
    uint16_t model;
    IrqLine *mux_out[2];
    uint8_t config;
    uint8_t status;
    uint8_t acttime;
    uint8_t error;
    uint8_t clock;
    struct {
        uint16_t pull;
        uint16_t mask;
        uint16_t dir;
        uint16_t level;
    } gpio;
    struct {
        uint8_t dbnctime;
        uint8_t size;
        uint8_t start;
        uint8_t len;
        uint8_t fifo[16];
    } kbd;
    struct {
        uint16_t file[256];
        uint8_t faddr;
        uint8_t addr[3];
        ClockTimer *tm[3];
    } pwm;
};
ODEV_CHECK_EMBEDDED(LM8323State, i2c);
extern const StateDescription vmstate_lm8323;
void lm8323_key_event(i2c_slave *dev, int key, int released);

// twl92230.cpp
struct MenelausState {
    i2c_slave i2c;
    int32_t firstbyte;
    uint8_t reg;
    uint8_t vcore[5];
    uint8_t dcdc[3];
    uint8_t ldo[8];
    uint8_t sleep[2];
    uint8_t osc;
    uint8_t detect;
    uint16_t mask;
    uint16_t status;
    uint8_t dir;
    uint8_t inputs;
    uint8_t outputs;
    uint8_t bbsms;
    uint8_t pull[4];
    uint8_t mmc_ctrl[3];
    uint8_t mmc_debounce;
    struct {
        uint8_t ctrl;
        uint16_t comp;
        ClockTimer *hz_tm;
        int64_t next;  // ms of the real-time clock; while stopped, the delay to the next tick
        struct tm tm;
        struct tm new_tm;  // staged by the time registers
        struct tm alm;
        int64_t sec_offset;
        int64_t alm_sec;
        int64_t next_comp;
    } rtc;
    uint16_t rtc_next_vmstate;
    IrqLine *out[4];  // GPIO 0-2, then the interrupt line
    IrqLine **in;     // GPIO inputs 0-2
    IrqLine *pwrbtn;
    uint8_t pwrbtn_state;
};
ODEV_CHECK_EMBEDDED(MenelausState, i2c);
extern const StateDescription vmstate_menelaus;
// The power-button input line of a "twl92230".
IrqLine *twl92230_pwrbtn_line(i2c_slave *dev);
