// The MAX1110 (8 inputs) and MAX1111 (4 inputs) serial 8-bit converters on an SSI bus: a control
// byte selects a channel and mode, the next two bytes clock out the result; the board sets the
// input levels.
#pragma once

#include <cstdint>

#include "hw/core/ssi.h"

struct MAX111xState {
    SSISlave ssi;
    IrqLine *interrupt;
    uint8_t tb1, rb2, rb3;
    int cycle;
    int input[8];
    int inputs;
    int com;
};
ODEV_CHECK_EMBEDDED(MAX111xState, ssi);

// max111x.cpp
void max111x_set_input(SSISlave *dev, int line, uint8_t value);
