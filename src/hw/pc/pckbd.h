// The i8042 keyboard controller: data and status/command registers over one PS/2 keyboard and
// one PS/2 mouse, keyboard bytes delivered ahead of mouse bytes on IRQ 1 and IRQ 12, the output
// port carrying the A20 gate and the reset line, as the ISA device "i8042" at 0x60/0x64 and as a
// memory-mapped variant. Both make the vmmouse on their PS/2 mouse. Not modelled: the input
// port, the password and test-input commands (they print the unsupported-command message).
#pragma once

#include <cstdint>

#include "hw/core/isa.h"

struct IrqLine;
struct PS2Keyboard;
struct PS2Mouse;
struct StateDescription;

enum : uint8_t {
    KBD_STAT_OBF = 0x01,
    KBD_STAT_SELFTEST = 0x04,
    KBD_STAT_CMD = 0x08,
    KBD_STAT_UNLOCKED = 0x10,
    KBD_STAT_MOUSE_OBF = 0x20,
};

enum : uint8_t {
    KBD_MODE_KBD_INT = 0x01,
    KBD_MODE_MOUSE_INT = 0x02,
    KBD_MODE_DISABLE_KBD = 0x10,
    KBD_MODE_DISABLE_MOUSE = 0x20,
    KBD_MODE_KCC = 0x40,  // scancode translation
};

enum : uint8_t { KBD_PENDING_KBD = 0x01, KBD_PENDING_AUX = 0x02 };

struct KbdControllerState {
    uint8_t write_cmd;  // command awaiting its data byte, 0 for none
    uint8_t status;
    uint8_t mode;
    uint8_t pending;
    PS2Keyboard *kbd;
    PS2Mouse *mouse;
    IrqLine *irq_kbd;
    IrqLine *irq_mouse;
    uint64_t mask;  // memory-mapped variant: address bits selecting the status/command register
};

// The "i8042" ISA device record.
struct ISAKBDState {
    ISADeviceState dev;
    KbdControllerState kbd;
};
ODEV_CHECK_EMBEDDED(ISAKBDState, dev);

// ---- pckbd.cpp ----
extern const StateDescription vmstate_kbd;

// The registers as the ports and the memory window reach them.
uint32_t i8042_read_data(void *opaque, uint32_t addr);
void i8042_write_data(void *opaque, uint32_t addr, uint32_t value);
uint32_t i8042_read_status(void *opaque, uint32_t addr);
void i8042_write_command(void *opaque, uint32_t addr, uint32_t value);
// The PS/2 devices' callbacks: keyboard, respectively mouse, has bytes (level 1) or not.
void i8042_kbd_line(void *opaque, int level);
void i8042_aux_line(void *opaque, int level);
void i8042_reset(void *opaque);

// The memory-mapped controller (at most one per process): data at every address without a
// bit of mask, status/command at the others.
void i8042_mm_create(IrqLine *kbd_irq, IrqLine *mouse_irq, uint64_t base, uint32_t size, uint64_t mask);

// The first CPU's A20 gate: 0 or 1 (port 0x92 and the controller's output port share it).
int pc_get_a20();
void pc_set_a20(int enable);
