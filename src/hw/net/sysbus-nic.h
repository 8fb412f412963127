// The board creation shared by the system-bus network cards: a card of one model for a NIC slot,
// its window mapped and its interrupt wired.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

struct IrqLine;
struct LegacyNicSlot;

// ---- sysbus-nic.cpp ----
// The slot's model must be `model` ("?" lists it and exits 0, another exits 1).
DeviceState *sysbus_nic_create(const char *model, LegacyNicSlot *nd, uint64_t base, IrqLine *irq);
