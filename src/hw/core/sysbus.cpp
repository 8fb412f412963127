// The system bus: kind registration, MMIO regions and interrupt outputs.
#include "hw/core/sysbus.h"

#include <cinttypes>
#include <cstring>

#include "core/cutils.h"
#include "exec/memory.h"
#include "monitor/monitor-io.h"

static void sysbus_print_dev(Monitor *mon, DeviceState *dev, int indent)
{
    SysBusDevice *s = sysbus_from_odev(dev);
    for (int i = 0; i < s->num_mmio; i++)
        monitor_printf(mon, "%*smmio %016" PRIx64 "/%016" PRIx64 "\n", indent, "", s->mmio[i].addr,
                       s->mmio[i].size);
}

BusKind system_bus_kind = {
    .name = "System",
    .size = sizeof(DeviceBus),
    .print_dev = sysbus_print_dev,
};

int sysbus_device_init(DeviceState *dev, DeviceKind *kind)
{
    return reinterpret_cast<SysBusDeviceKind *>(kind)->init(sysbus_from_odev(dev));
}

void sysbus_register_withprop(SysBusDeviceKind *kind)
{
    kind->odev.init = sysbus_device_init;
    kind->odev.bus_info = &system_bus_kind;
    if (kind->odev.size < sizeof(SysBusDevice))
        odev_internal_failure("system-bus kind %s: instance size %zu is below the system-bus record",
                              kind->odev.name, kind->odev.size);
    odev_register(&kind->odev);
}

void sysbus_register_kind(const char *name, size_t size, int (*init)(SysBusDevice *dev))
{
    auto *kind = static_cast<SysBusDeviceKind *>(mem_alloc_zeroed(sizeof(SysBusDeviceKind)));
    kind->odev.name = str_dup(name);
    kind->odev.size = size;
    kind->init = init;
    sysbus_register_withprop(kind);
}

static SysBusMmioRegion *sysbus_next_region(SysBusDevice *dev, uint64_t size)
{
    if (dev->num_mmio >= SYSBUS_MAX_MMIO)
        odev_internal_failure("device %s declares more than %d MMIO regions", dev->odev.info->name, SYSBUS_MAX_MMIO);
    SysBusMmioRegion *r = &dev->mmio[dev->num_mmio++];
    r->addr = SYSBUS_UNMAPPED;
    r->size = size;
    r->map = nullptr;
    r->iofunc = 0;
    return r;
}

void sysbus_init_mmio(SysBusDevice *dev, uint64_t size, int iofunc)
{
    sysbus_next_region(dev, size)->iofunc = iofunc;
}

void sysbus_init_mmio_cb(SysBusDevice *dev, uint64_t size, SysBusMapFn map)
{
    sysbus_next_region(dev, size)->map = map;
}

void sysbus_init_irq(SysBusDevice *dev, IrqLine **place)
{
    if (dev->num_irq >= SYSBUS_MAX_IRQ)
        odev_internal_failure("device %s declares more than %d interrupt outputs", dev->odev.info->name,
                              SYSBUS_MAX_IRQ);
    dev->irqp[dev->num_irq++] = place;
}

void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target)
{
    if (dev->num_irq)
        odev_internal_failure("device %s passes its outputs after declaring its own", dev->odev.info->name);
    dev->num_irq = target->num_irq;
    memcpy(dev->irqp, target->irqp, sizeof(dev->irqp[0]) * target->num_irq);
}

void sysbus_connect_irq(SysBusDevice *dev, int n, IrqLine *line)
{
    if (n < 0 || n >= dev->num_irq)
        odev_internal_failure("device %s has no interrupt output %d", dev->odev.info->name, n);
    if (dev->irqp[n])
        *dev->irqp[n] = line;
}

void sysbus_mmio_map(SysBusDevice *dev, int n, uint64_t addr)
{
    if (n < 0 || n >= dev->num_mmio)
        odev_internal_failure("device %s has no MMIO region %d", dev->odev.info->name, n);
    SysBusMmioRegion *r = &dev->mmio[n];
    if (r->addr == addr)
        return;
    if (r->addr != SYSBUS_UNMAPPED)
        phys_mem_register_range(r->addr, static_cast<uint32_t>(r->size), PHYS_UNASSIGNED, 0);
    r->addr = addr;
    if (r->map)
        r->map(dev, addr);
    else
        phys_mem_register_range(addr, static_cast<uint32_t>(r->size), static_cast<uint32_t>(r->iofunc), 0);
}

DeviceState *sysbus_create_with_irqs(const char *name, uint64_t addr, IrqLine *const *lines)
{
    DeviceState *dev = odev_create(nullptr, name);
    odev_init_or_exit(dev);
    SysBusDevice *s = sysbus_from_odev(dev);
    if (addr != SYSBUS_UNMAPPED)
        sysbus_mmio_map(s, 0, addr);
    for (int n = 0; lines && lines[n]; n++)
        sysbus_connect_irq(s, n, lines[n]);
    return dev;
}
