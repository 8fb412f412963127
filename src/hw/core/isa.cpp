// The ISA bus: creation (with its "isabus-bridge" parent when the board has no PCI-to-ISA
// bridge), kind registration and the claims on the 16 ISA interrupt numbers.
#include "hw/core/isa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/module.h"
#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "hw/core/sysbus.h"
#include "monitor/monitor-io.h"

static ISABus *isa_bus;

static void isa_print_dev(Monitor *mon, DeviceState *dev, int indent)
{
    ISADeviceState *d = isa_from_odev(dev);
    if (d->isairq[1] != -1)
        monitor_printf(mon, "%*sisa irqs %d,%d\n", indent, "", d->isairq[0], d->isairq[1]);
    else if (d->isairq[0] != -1)
        monitor_printf(mon, "%*sisa irq %d\n", indent, "", d->isairq[0]);
}

BusKind isa_bus_kind = {
    .name = "ISA",
    .size = sizeof(ISABus),
    .print_dev = isa_print_dev,
};

ISABus *isa_bus_create(DeviceState *bridge)
{
    if (isa_bus) {
        fprintf(stderr, "Can't create a second ISA bus\n");
        return nullptr;
    }
    if (!bridge) {
        bridge = odev_create(nullptr, "isabus-bridge");
        odev_init_or_exit(bridge);
    }
    isa_bus = odev_outer<ISABus>(odev_bus_create(&isa_bus_kind, bridge, nullptr));
    return isa_bus;
}

ISABus *isa_bus_get() { return isa_bus; }

void isa_bus_free()
{
    if (!isa_bus)
        return;
    DeviceState *bridge = isa_bus->odev.parent;
    ISABus *bus = isa_bus;
    isa_bus = nullptr;
    if (bridge && !strcmp(bridge->info->name, "isabus-bridge"))
        odev_destroy(bridge);
    else
        odev_bus_free(&bus->odev);
}

void isa_bus_set_irqs(IrqLine **lines)
{
    if (!isa_bus)
        odev_internal_failure("ISA interrupt lines given with no ISA bus");
    isa_bus->irqs = lines;
}

int isa_device_init(DeviceState *dev, DeviceKind *kind)
{
    ISADeviceState *d = isa_from_odev(dev);
    d->isairq[0] = -1;
    d->isairq[1] = -1;
    return reinterpret_cast<ISADeviceKind *>(kind)->init(d);
}

static int isa_device_exit(DeviceState *dev)
{
    ISADeviceState *d = isa_from_odev(dev);
    auto *kind = reinterpret_cast<ISADeviceKind *>(dev->info);
    int rc = kind->exit ? kind->exit(d) : 0;
    auto *bus = odev_outer<ISABus>(dev->parent_bus);
    for (int i = 0; i < d->nirqs; i++)
        bus->assigned &= ~(1u << d->isairq[i]);
    d->nirqs = 0;
    return rc;
}

void isa_register_kind(ISADeviceKind *kind)
{
    kind->odev.init = isa_device_init;
    kind->odev.exit = isa_device_exit;
    kind->odev.bus_info = &isa_bus_kind;
    if (kind->odev.size < sizeof(ISADeviceState))
        odev_internal_failure("ISA kind %s: instance size %zu is below the ISA device record", kind->odev.name,
                              kind->odev.size);
    odev_register(&kind->odev);
}

ISADeviceState *isa_new_device(const char *name)
{
    if (!isa_bus)
        hardware_error_abort("Tried to create isa device %s with no isa bus present.\n", name);
    return isa_from_odev(odev_create(&isa_bus->odev, name));
}

ISADeviceState *isa_new_device_init(const char *name)
{
    ISADeviceState *d = isa_new_device(name);
    odev_init_or_exit(&d->odev);
    return d;
}

// Checks and marks an ISA interrupt number; a bad or taken one ends the program.
static IrqLine *isa_take_irq(int number)
{
    if (!isa_bus)
        odev_internal_failure("ISA interrupt %d taken with no ISA bus", number);
    if (static_cast<unsigned>(number) >= ISA_NUM_IRQ) {
        fprintf(stderr, "isa irq %d invalid\n", number);
        exit(1);
    }
    if (isa_bus->assigned & (1u << number)) {
        fprintf(stderr, "isa irq %d already assigned\n", number);
        exit(1);
    }
    isa_bus->assigned |= 1u << number;
    return isa_bus->irqs ? isa_bus->irqs[number] : nullptr;
}

void isa_init_irq(ISADeviceState *dev, IrqLine **place, int number)
{
    if (dev->nirqs >= 2)
        odev_internal_failure("ISA device %s assigns more than two interrupts", dev->odev.info->name);
    IrqLine *line = isa_take_irq(number);
    dev->isairq[dev->nirqs++] = number;
    *place = line;
}

IrqLine *isa_claim_irq(int number)
{
    return isa_take_irq(number);
}

// "isabus-bridge": a system-bus device that only parents an ISA bus.
static int isabus_bridge_init(SysBusDevice *) { return 0; }

static SysBusDeviceKind isabus_bridge_kind = {
    .odev = {
        .name = "isabus-bridge",
        .size = sizeof(SysBusDevice),
        .no_user = 1,
    },
    .init = isabus_bridge_init,
};

static void isabus_bridge_register() { sysbus_register_withprop(&isabus_bridge_kind); }

__attribute__((constructor)) static void isabus_bridge_module()
{
    module_init_add(isabus_bridge_register, MODULE_INIT_DEVICE);
}
