// The 8254 interval timer: three 16-bit counters at 1193182 Hz in modes 0-5, computed on demand
// from the virtual clock (never stepped). Channel 0 drives its interrupt line through one timer
// per output transition; channel 2's gate and output belong to the PC speaker. Counting is
// binary even when the BCD bit is set (the bit is stored and reported).
#pragma once

#include <cstdint>

#include "hw/core/irq.h"

struct ClockTimer;

constexpr uint32_t PIT_FREQ = 1193182;

struct PitChannel {
    int32_t count;            // 0x10000 for a written 0
    uint16_t latched_count;
    uint8_t count_latched;    // 0, or the access mode in force when latched
    uint8_t status_latched;
    uint8_t status;
    uint8_t read_state;
    uint8_t write_state;
    uint8_t write_latch;
    uint8_t rw_mode;
    uint8_t mode;
    uint8_t bcd;
    uint8_t gate;
    int64_t count_load_time;
    int64_t next_transition_time;  // -1: none
    ClockTimer *irq_timer;         // channel 0 only
    IrqLine *irq;
};

struct PitState {
    PitChannel channels[3];
    uint32_t base;  // first port
};

// The PC's PIT, the one that legacy replacement switches (the first created).
extern PitState *pit_state;

// ---- i8254.cpp ----
PitState *pit_create(uint32_t base, IrqLine *irq);
int pit_channel_gate(PitState *pit, int channel);
int pit_channel_count(PitState *pit, int channel);
int pit_channel_mode(PitState *pit, int channel);
int pit_channel_output(PitState *pit, int channel, int64_t now);
void pit_channel_set_gate(PitState *pit, int channel, int level);
// Legacy replacement: channel 0 stops interrupting (until a count load or reset) / restarts in
// mode 3 with the full count.
void pit_channel0_irq_disable();
void pit_channel0_irq_enable();
void pit_reset(void *pit);
