// The ISA NE2000 network card. Not built yet: asking for one stops start-up.
#pragma once

#include <cstdint>

struct LegacyNicSlot;

// ---- ne2000-isa.cpp ----
// A card for the configured NIC at that I/O base and ISA IRQ.
void ne2k_isa_create(uint32_t base, int irq, LegacyNicSlot *nd);
