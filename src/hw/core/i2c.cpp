// The I2C bus: slave registration and creation, transfers, and the bus's and slaves' saved state.
#include "hw/core/i2c.h"

#include <cstddef>

#include "state/savevm.h"

static const DeviceProperty i2c_bus_props[] = {
    ODEV_PROP("address", prop_type_uint8, i2c_slave, address, &odev_default<uint8_t, 0>),
    ODEV_PROP_END,
};

BusKind i2c_bus_kind = {
    .name = "I2C",
    .size = sizeof(i2c_bus),
    .props = i2c_bus_props,
};

static void i2c_bus_pre_save(void *opaque)
{
    auto *bus = static_cast<i2c_bus *>(opaque);
    bus->saved_address = bus->current_dev ? bus->current_dev->address : 255;
}

static int i2c_bus_post_load(void *opaque, int)
{
    static_cast<i2c_bus *>(opaque)->current_dev = nullptr;
    return 0;
}

static const StateField i2c_bus_fields[] = {
    {.name = "saved_address", .offset = offsetof(i2c_bus, saved_address), .size = sizeof(uint8_t),
     .type = &vmstate_info_uint8, .flags = FIELD_SINGLE},
    {},
};

static const StateDescription vmstate_i2c_bus = {
    .name = "i2c_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .post_load = i2c_bus_post_load,
    .pre_save = i2c_bus_pre_save,
    .fields = i2c_bus_fields,
};

// A loaded slave becomes its bus's current slave when the bus was saved addressing it.
static int i2c_slave_post_load(void *opaque, int)
{
    auto *dev = static_cast<i2c_slave *>(opaque);
    i2c_bus *bus = i2c_bus_of(dev);
    if (bus->saved_address == dev->address)
        bus->current_dev = dev;
    return 0;
}

static const StateField i2c_slave_fields[] = {
    {.name = "address", .offset = offsetof(i2c_slave, address), .size = sizeof(uint8_t),
     .type = &vmstate_info_uint8, .flags = FIELD_SINGLE},
    {},
};

const StateDescription vmstate_i2c_slave = {
    .name = "i2c_slave",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .post_load = i2c_slave_post_load,
    .fields = i2c_slave_fields,
};

i2c_bus *i2c_bus_create(DeviceState *parent, const char *name)
{
    auto *bus = odev_outer<i2c_bus>(odev_bus_create(&i2c_bus_kind, parent, name));
    vmstate_register_description(-1, &vmstate_i2c_bus, bus);
    return bus;
}

int i2c_slave_init(DeviceState *dev, DeviceKind *kind)
{
    auto *k = reinterpret_cast<I2CSlaveKind *>(kind);
    i2c_slave *s = i2c_from_odev(dev);
    s->info = k;
    return k->init(s);
}

void i2c_register_slave(I2CSlaveKind *kind)
{
    if (kind->odev.size < sizeof(i2c_slave))
        odev_internal_failure("I2C kind %s: instance size %zu is below the I2C slave record", kind->odev.name,
                              kind->odev.size);
    kind->odev.init = i2c_slave_init;
    kind->odev.bus_info = &i2c_bus_kind;
    odev_register(&kind->odev);
}

DeviceState *i2c_create_slave(i2c_bus *bus, const char *name, uint8_t address)
{
    DeviceState *dev = odev_create(&bus->odev, name);
    odev_prop_set_uint8(dev, "address", address);
    odev_init_or_exit(dev);
    return dev;
}

void i2c_set_address(i2c_slave *dev, uint8_t address) { dev->address = address; }

int i2c_bus_busy(i2c_bus *bus) { return bus->current_dev != nullptr; }

int i2c_begin_transfer(i2c_bus *bus, int address, int recv)
{
    i2c_slave *slave = nullptr;
    for (DeviceState *d = bus->odev.children; d; d = d->sibling) {
        if (i2c_from_odev(d)->address == static_cast<uint8_t>(address)) {
            slave = i2c_from_odev(d);
            break;
        }
    }
    // Without an answering slave the bytes that follow must go nowhere, not to the slave of an
    // earlier transfer.
    bus->current_dev = slave;
    if (!slave)
        return 1;
    if (slave->info->event)
        slave->info->event(slave, recv ? I2C_START_RECV : I2C_START_SEND);
    return 0;
}

void i2c_finish_transfer(i2c_bus *bus)
{
    i2c_slave *dev = bus->current_dev;
    if (!dev)
        return;
    if (dev->info->event)
        dev->info->event(dev, I2C_FINISH);
    bus->current_dev = nullptr;
}

int i2c_send_byte(i2c_bus *bus, uint8_t data)
{
    i2c_slave *dev = bus->current_dev;
    if (!dev)
        return -1;
    return dev->info->send ? dev->info->send(dev, data) : -1;
}

int i2c_recv_byte(i2c_bus *bus)
{
    i2c_slave *dev = bus->current_dev;
    if (!dev)
        return -1;
    return dev->info->recv ? dev->info->recv(dev) : -1;
}

void i2c_nack(i2c_bus *bus)
{
    i2c_slave *dev = bus->current_dev;
    if (dev && dev->info->event)
        dev->info->event(dev, I2C_NACK);
}
