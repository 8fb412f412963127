// The M48Txx timekeeping NVRAM: M48T02 (type 2, 2 KB), M48T08 (type 8, 8 KB) and M48T59 (type 59,
// 8 KB with an alarm and a watchdog). A byte array with the time-of-day registers at its top end,
// reached through a memory window (system-bus kind "m48t59"), through three I/O ports (ISA kind
// "m48t59_isa", or either kind with "io_base"), or by board code.
#pragma once

#include <cstdint>
#include <ctime>

#include "hw/core/isa.h"
#include "hw/core/sysbus.h"

struct ClockTimer;

struct M48t59State {
    uint32_t type;
    IrqLine *irq;
    uint32_t io_base;
    uint32_t size;
    int64_t time_offset;  // seconds: clock minus host time
    int64_t stop_time;    // host seconds when the clock was stopped, 0 while it runs
    struct tm alarm;
    ClockTimer *alrm_timer;
    ClockTimer *wd_timer;
    uint8_t lock;
    uint16_t addr;
    uint8_t *buffer;
};

struct M48t59SysBusState {
    SysBusDevice busdev;
    M48t59State state;
    int mem_slot;
};
ODEV_CHECK_EMBEDDED(M48t59SysBusState, busdev);

struct M48t59ISAState {
    ISADeviceState busdev;
    M48t59State state;
};
ODEV_CHECK_EMBEDDED(M48t59ISAState, busdev);

// m48t59.cpp
M48t59State *m48t59_create(IrqLine *irq, uint64_t mem_base, uint32_t io_base, uint16_t size, int type);
M48t59State *m48t59_create_isa(uint32_t io_base, uint16_t size, int type);
uint32_t m48t59_read(M48t59State *s, uint32_t addr);
void m48t59_write(M48t59State *s, uint32_t addr, uint32_t val);
void m48t59_set_addr(M48t59State *s, uint32_t addr);
void m48t59_toggle_lock(M48t59State *s, int lock);
