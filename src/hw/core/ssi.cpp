// The SSI bus: its single slave's registration, creation and word transfers.
#include "hw/core/ssi.h"

#include "core/run-state.h"
#include "exec/cpu-loop.h"

BusKind ssi_bus_kind = {
    .name = "SSI",
    .size = sizeof(DeviceBus),
};

DeviceBus *ssi_bus_create(DeviceState *parent, const char *name)
{
    return odev_bus_create(&ssi_bus_kind, parent, name);
}

int ssi_slave_init(DeviceState *dev, DeviceKind *kind)
{
    DeviceBus *bus = dev->parent_bus;
    if (bus->children != dev || dev->sibling)
        hardware_error_abort("Too many devices on SSI bus");
    auto *k = reinterpret_cast<SSISlaveKind *>(kind);
    auto *s = odev_outer<SSISlave>(dev);
    s->info = k;
    return k->init(s);
}

void ssi_register_slave(SSISlaveKind *kind)
{
    if (kind->odev.size < sizeof(SSISlave))
        odev_internal_failure("SSI kind %s: instance size %zu is below the SSI slave record", kind->odev.name,
                              kind->odev.size);
    kind->odev.init = ssi_slave_init;
    kind->odev.bus_info = &ssi_bus_kind;
    odev_register(&kind->odev);
}

DeviceState *ssi_create_slave(DeviceBus *bus, const char *name)
{
    DeviceState *dev = odev_create(bus, name);
    odev_init_or_exit(dev);
    return dev;
}

uint32_t ssi_transfer(DeviceBus *bus, uint32_t value)
{
    DeviceState *dev = bus->children;
    if (!dev)
        return 0;
    auto *s = odev_outer<SSISlave>(dev);
    return s->info->transfer(s, value);
}
