// The ISA bus ("ISA"): at most one, carrying the board's 16 ISA interrupt lines; each ISA
// interrupt number is claimed by one device or board component only, and given back only when
// the device that claimed it is destroyed.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

constexpr int ISA_NUM_IRQ = 16;

struct ISABus {
    DeviceBus odev;
    IrqLine **irqs;       // the board's 16 lines
    uint32_t assigned;    // bit n: ISA interrupt n is claimed
};
ODEV_CHECK_EMBEDDED(ISABus, odev);

struct ISADeviceState {
    DeviceState odev;
    int isairq[2];  // -1 when unassigned
    int nirqs;
};
ODEV_CHECK_EMBEDDED(ISADeviceState, odev);

struct ISADeviceKind {
    DeviceKind odev;
    int (*init)(ISADeviceState *dev);
    int (*exit)(ISADeviceState *dev);  // or none; the bus's own exit then gives back the interrupts
};
ODEV_CHECK_EMBEDDED(ISADeviceKind, odev);

extern BusKind isa_bus_kind;

inline ISADeviceState *isa_from_odev(DeviceState *dev) { return odev_outer<ISADeviceState>(dev); }

// isa.cpp
// Null, after "Can't create a second ISA bus", when one exists. Without a bridge an
// "isabus-bridge" on the main system bus becomes its parent.
ISABus *isa_bus_create(DeviceState *bridge);
ISABus *isa_bus_get();
// Frees the ISA bus with its devices (and the bridge isa_bus_create made for it), so a process
// that builds one board after another (the unit tests) can create the next one.
void isa_bus_free();
void isa_bus_set_irqs(IrqLine **lines);
void isa_register_kind(ISADeviceKind *kind);
int isa_device_init(DeviceState *dev, DeviceKind *kind);
ISADeviceState *isa_new_device(const char *name);
ISADeviceState *isa_new_device_init(const char *name);
// Assigns ISA interrupt number to dev, storing the bus's line into place. A bad or claimed
// number stops the program with status 1.
void isa_init_irq(ISADeviceState *dev, IrqLine **place, int number);
IrqLine *isa_claim_irq(int number);
