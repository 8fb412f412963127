// The PCI PC's I/O APIC (version 0x11) at 0xfec00000: 24 input pins, each turned into a message
// for the local APICs by its 64-bit redirection entry. There is no remote-IRR bit and no EOI
// from the local APICs: a level-triggered pin still high is delivered again at every service.
#pragma once

#include <cstdint>

#include "hw/core/irq.h"

constexpr uint64_t IOAPIC_BASE = 0xfec00000;
constexpr int IOAPIC_NUM_PINS = 24;
constexpr uint64_t IOAPIC_LVT_MASKED = 1u << 16, IOAPIC_LVT_LEVEL = 1u << 15;

struct IoApicState {
    uint8_t id;
    uint8_t ioregsel;
    uint32_t irr;
    uint64_t ioredtbl[IOAPIC_NUM_PINS];
};

// ---- ioapic.cpp ----
// Creates the I/O APIC and returns its 24 input lines.
IrqLine **ioapic_create();
void ioapic_set_input(void *ioapic, int n, int level);
void ioapic_reset(void *ioapic);
