// The ESCC (Z8530-family) dual serial controller on the system bus: each channel a serial port on
// a character device, a Sun-type keyboard on the core's keyboard handler, or a Sun-type mouse on
// the core's mouse handlers. A pointer-selected bank of write and read registers per channel,
// a data register, and receive, transmit and break interrupts. No PC board creates one.
#pragma once

#include <cstdint>

#include "hw/core/sysbus.h"

struct CharDevice;
struct MouseHandlerEntry;

enum : uint32_t { ESCC_SERIAL = 0, ESCC_KBD = 1, ESCC_MOUSE = 2 };
constexpr int ESCC_SERIO_QUEUE_SIZE = 256;
constexpr int ESCC_SERIAL_REGS = 16;

struct ESCCChannel {
    IrqLine *irq;
    uint32_t reg;
    uint32_t rxint, txint, rxint_under_svc, txint_under_svc;
    int chn;  // 0 channel A, 1 channel B
    uint32_t type;
    ESCCChannel *otherchn;
    uint8_t rx, tx;
    uint8_t wregs[ESCC_SERIAL_REGS];
    uint8_t rregs[ESCC_SERIAL_REGS];
    struct {
        uint8_t data[ESCC_SERIO_QUEUE_SIZE];
        int rptr, wptr, count;
    } queue;
    CharDevice *chr;
    int e0_mode, led_mode, caps_lock_mode, num_lock_mode;
    int disabled;
    int clock;
    uint32_t vmstate_dummy;
};

struct ESCCState {
    SysBusDevice busdev;
    ESCCChannel chn[2];  // [0] channel B, [1] channel A
    uint32_t it_shift;
    int mmio_index;
    uint32_t disabled;
    uint32_t frequency;
    MouseHandlerEntry *mouse;
};
ODEV_CHECK_EMBEDDED(ESCCState, busdev);

// escc.cpp
extern const StateDescription vmstate_escc;
int escc_create(uint64_t base, IrqLine *irqA, IrqLine *irqB, CharDevice *chrA, CharDevice *chrB, int clock,
                int it_shift);
void escc_create_sun_input(uint64_t base, IrqLine *irq, int disabled, int clock, int it_shift);
