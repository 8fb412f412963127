// Input devices of other boards: the ADS7846 touch-screen converter (an SSI slave), the TSC2005
// touch-screen controller (fed serial words by its board) and the keyboard-driven gamepad buttons.
// They take the host's pointer or keys through the core's input hooks; no PC board creates them.
#pragma once

#include <cstdint>

#include "hw/core/ssi.h"

struct ClockTimer;
struct MouseHandlerEntry;

// ads7846.cpp
struct ADS7846State {
    SSISlave ssi;
    IrqLine *interrupt;  // low while touching
    int input[8];
    int pressure;
    int noise;
    int cycle;
    int output;
    MouseHandlerEntry *mouse;
};
ODEV_CHECK_EMBEDDED(ADS7846State, ssi);

// tsc2005.cpp
struct TSC2005Calibration {
    int x, y;
    int a[7];
};

struct TSC2005Controller {
    IrqLine *pint;
    ClockTimer *timer;
    uint16_t model;
    int32_t x, y;
    int pressure;
    int state, reg, irq, command;
    uint16_t data, dav;
    int busy, enabled, host_mode;
    int function, nextfunction;
    int precision, nextprecision;
    int filter, pin_func;
    int timing[2];
    int noise, reset, pdst, pnd0;
    uint16_t temp_thr[2], aux_thr[2];
    int tr[8];
    MouseHandlerEntry *mouse;
};

TSC2005Controller *tsc2005_create(IrqLine *pint);
void tsc2005_free(TSC2005Controller *s);
uint32_t tsc2005_txrx(TSC2005Controller *s, uint32_t value, int bits);
// A zero divisor of the calibration (a0 or a4, or a1 or a3) is refused: -1, the transform kept.
int tsc2005_set_transform(TSC2005Controller *s, const TSC2005Calibration *info);

// gamepad.cpp
struct GamepadButton {
    IrqLine *irq;
    int keycode;
    int pressed;
};

struct GamepadState {
    GamepadButton *buttons;
    int num_buttons;
    int extension;
};

GamepadState *gamepad_create(int count, IrqLine **lines, const int *keycodes);
