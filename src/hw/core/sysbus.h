// The system bus ("System"): memory-mapped devices outside any expansion bus, each with up to 32
// MMIO regions mapped by board code and up to 256 interrupt outputs. The main system bus, root of
// the device tree, is of this kind.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

constexpr int SYSBUS_MAX_MMIO = 32;
constexpr int SYSBUS_MAX_IRQ = 256;
constexpr uint64_t SYSBUS_UNMAPPED = ~uint64_t(0);

struct SysBusDevice;
using SysBusMapFn = void (*)(SysBusDevice *dev, uint64_t addr);

struct SysBusMmioRegion {
    uint64_t addr;    // SYSBUS_UNMAPPED when not mapped
    uint64_t size;
    SysBusMapFn map;  // registers what it needs itself; else iofunc is mapped
    int iofunc;       // I/O memory slot value
};

struct SysBusDevice {
    DeviceState odev;
    int num_irq;
    IrqLine **irqp[SYSBUS_MAX_IRQ];  // where each output's connected line is stored
    int num_mmio;
    SysBusMmioRegion mmio[SYSBUS_MAX_MMIO];
};
ODEV_CHECK_EMBEDDED(SysBusDevice, odev);

struct SysBusDeviceKind {
    DeviceKind odev;
    int (*init)(SysBusDevice *dev);
};
ODEV_CHECK_EMBEDDED(SysBusDeviceKind, odev);

extern BusKind system_bus_kind;

inline SysBusDevice *sysbus_from_odev(DeviceState *dev) { return odev_outer<SysBusDevice>(dev); }

// sysbus.cpp
void sysbus_register_withprop(SysBusDeviceKind *kind);
void sysbus_register_kind(const char *name, size_t size, int (*init)(SysBusDevice *dev));
int sysbus_device_init(DeviceState *dev, DeviceKind *kind);
void sysbus_init_mmio(SysBusDevice *dev, uint64_t size, int iofunc);
void sysbus_init_mmio_cb(SysBusDevice *dev, uint64_t size, SysBusMapFn map);
void sysbus_init_irq(SysBusDevice *dev, IrqLine **place);
void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target);
void sysbus_connect_irq(SysBusDevice *dev, int n, IrqLine *line);
void sysbus_mmio_map(SysBusDevice *dev, int n, uint64_t addr);
// Creates, initialises and maps region 0 (unless addr is SYSBUS_UNMAPPED), then connects
// outputs 0, 1, ... to the lines up to the first null one.
DeviceState *sysbus_create_with_irqs(const char *name, uint64_t addr, IrqLine *const *lines);
template <typename... Lines> DeviceState *sysbus_create_varargs(const char *name, uint64_t addr, Lines... lines)
{
    IrqLine *list[] = {lines..., nullptr};
    return sysbus_create_with_irqs(name, addr, list);
}
inline DeviceState *sysbus_create_simple(const char *name, uint64_t addr, IrqLine *irq)
{
    return sysbus_create_varargs(name, addr, irq);
}
