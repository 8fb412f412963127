// The SSI bus ("SSI"): a synchronous serial link with exactly one slave, exchanging one word per
// transfer. The bus record is a plain DeviceBus.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

struct SSISlaveKind;

struct SSISlave {
    DeviceState odev;
    SSISlaveKind *info;
};
ODEV_CHECK_EMBEDDED(SSISlave, odev);

struct SSISlaveKind {
    DeviceKind odev;
    int (*init)(SSISlave *dev);
    uint32_t (*transfer)(SSISlave *dev, uint32_t value);
};
ODEV_CHECK_EMBEDDED(SSISlaveKind, odev);

extern BusKind ssi_bus_kind;

// ssi.cpp
DeviceBus *ssi_bus_create(DeviceState *parent, const char *name);
void ssi_register_slave(SSISlaveKind *kind);
int ssi_slave_init(DeviceState *dev, DeviceKind *kind);
DeviceState *ssi_create_slave(DeviceBus *bus, const char *name);
// The slave's answer, or 0 when the bus has no device.
uint32_t ssi_transfer(DeviceBus *bus, uint32_t value);
