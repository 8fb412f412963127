// The High Precision Event Timer block at 0xfed00000: a 64-bit main counter at 100 MHz from the
// virtual clock and three one-shot or periodic, 32- or 64-bit comparators routed to a GSI line,
// or to IRQ 0 and IRQ 8 in legacy replacement mode (which takes over from the PIT and the RTC).
// Level-triggered interrupts and FSB delivery are not modelled (the FSB route is stored only).
#pragma once

#include <cstdint>

#include "hw/core/irq.h"

struct ClockTimer;
struct HpetState;

constexpr uint64_t HPET_BASE = 0xfed00000;
constexpr uint32_t HPET_WINDOW_SIZE = 0x400;
constexpr int HPET_NUM_TIMERS = 3;
constexpr uint64_t HPET_CAPABILITY = 0x009896808086a201ull;  // 10 ns period, 3 timers, legacy capable
constexpr uint64_t HPET_CFG_ENABLE = 0x1, HPET_CFG_LEGACY = 0x2;
constexpr uint64_t HPET_TN_LEVEL = 0x002, HPET_TN_ENABLE = 0x004, HPET_TN_PERIODIC = 0x008;
constexpr uint64_t HPET_TN_SETVAL = 0x040, HPET_TN_32BIT = 0x100;
constexpr uint64_t HPET_TN_CFG_WRITE_MASK = 0x3f4e;

struct HpetTimer {
    uint8_t tn;
    uint64_t config;
    uint64_t cmp;
    uint64_t fsb;
    uint64_t period;
    uint8_t wrap_flag;       // the next expiry of a 32-bit one-shot is the counter's wrap
    // A periodic comparator whose interrupt is off is left unarmed after an expiry: its
    // comparator and expiry are brought up to date (timer_wake in hpet.cpp) before anything
    // can see them.
    uint8_t dormant;
    ClockTimer *orva_timer;
    HpetState *state;
};

struct HpetState {
    int64_t hpet_offset;     // added to the virtual clock while the counter runs
    IrqLine **irqs;          // the board's 24 GSI lines
    HpetTimer timer[HPET_NUM_TIMERS];
    uint64_t capability;
    uint64_t config;
    uint64_t isr;
    uint64_t hpet_counter;   // the counter while halted
    int reset_count;
};

// The system's HPET; none unless created.
extern HpetState *hpet_statep;

// ---- hpet.cpp ----
HpetState *hpet_create(IrqLine **gsi);
// HPET_CFG_LEGACY when the system's HPET is in legacy replacement mode, else 0.
int hpet_in_legacy_mode();
void hpet_reset(void *opaque);
