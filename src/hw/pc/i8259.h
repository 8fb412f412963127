// The PC's cascaded pair of 8259A interrupt controllers (master at 0x20/0x4d0, slave at
// 0xa0/0x4d1 on master input 2): initialisation and operation command words, rotation, automatic
// EOI, special mask, special fully nested and poll modes, per-line edge or level triggering
// through the ELCR. The ICW1 level-triggered mode bit is not modelled (the ELCR is).
#pragma once

#include <cstdint>

#include "hw/core/irq.h"

struct Monitor;
struct PicPair;

struct PicState {
    uint8_t last_irr;      // line levels last seen, for edge detection
    uint8_t irr;
    uint8_t imr;
    uint8_t isr;
    uint8_t priority_add;  // the highest-priority line
    uint8_t irq_base;
    uint8_t read_reg_select;
    uint8_t poll;
    uint8_t special_mask;
    uint8_t init_state;    // 0 ready, 1-3 expecting ICW2-ICW4
    uint8_t auto_eoi;
    uint8_t rotate_on_auto_eoi;
    uint8_t special_fully_nested_mode;
    uint8_t init4;
    uint8_t single_mode;
    uint8_t elcr;          // bit n: line n level-triggered
    uint8_t elcr_mask;
    PicPair *pair;
};

struct PicPair {
    PicState pics[2];  // master, slave
    IrqLine *irq;      // towards the CPU (or the local APICs' LINT0)
};

// The board's pair, kept for interrupt acknowledge and the monitor; none until i8259_create.
extern PicPair *isa_pic;

// ---- i8259.cpp ----
// Creates the pair driving output, registers its ports, saved state and reset, makes it the
// board's pair and returns its 16 input lines (line n: controller n / 8, input n mod 8).
IrqLine **i8259_create(IrqLine *output);
void pic_set_input(void *pair, int n, int level);
void pic_update_output(PicPair *pair);
// Interrupt acknowledge: the vector of the highest-priority request (base + 7 when spurious).
int pic_acknowledge(PicPair *pair);
// Acknowledge through a poll-style register read (boards without an acknowledge cycle):
// the line number 0-15.
int pic_acknowledge_by_read(PicPair *pair);
void pic_reset(void *pic);
// The monitor's "info pic" and "info irq".
void pic_info(Monitor *mon);
void irq_info(Monitor *mon);
