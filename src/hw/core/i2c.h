// The I2C bus ("I2C"): one master (board code) and slaves selected by a 7-bit address. The
// master opens a transfer to an address, sends or receives bytes one at a time and finishes it.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

struct I2CSlaveKind;
struct i2c_slave;

enum I2CEvent : int {
    I2C_START_RECV = 0,  // the master will read
    I2C_START_SEND = 1,  // the master will write
    I2C_FINISH = 2,
    I2C_NACK = 3,        // the master does not acknowledge the byte it just received
};

struct i2c_bus {
    DeviceBus odev;
    i2c_slave *current_dev;  // target of the open transfer
    uint8_t saved_address;   // only for the saved state
};
ODEV_CHECK_EMBEDDED(i2c_bus, odev);

struct i2c_slave {
    DeviceState odev;
    I2CSlaveKind *info;
    uint8_t address;  // the bus kind's property "address"
};
ODEV_CHECK_EMBEDDED(i2c_slave, odev);

struct I2CSlaveKind {
    DeviceKind odev;
    int (*init)(i2c_slave *dev);
    void (*event)(i2c_slave *dev, int event);
    int (*recv)(i2c_slave *dev);
    int (*send)(i2c_slave *dev, uint8_t data);  // 0 acknowledged, non-zero not
};
ODEV_CHECK_EMBEDDED(I2CSlaveKind, odev);

extern BusKind i2c_bus_kind;
// A slave's saved state embeds this description ("i2c_slave", version 1: the address).
extern const StateDescription vmstate_i2c_slave;

inline i2c_slave *i2c_from_odev(DeviceState *dev) { return odev_outer<i2c_slave>(dev); }
inline i2c_bus *i2c_bus_of(i2c_slave *dev) { return odev_outer<i2c_bus>(dev->odev.parent_bus); }

// i2c.cpp
i2c_bus *i2c_bus_create(DeviceState *parent, const char *name);
void i2c_register_slave(I2CSlaveKind *kind);
int i2c_slave_init(DeviceState *dev, DeviceKind *kind);
DeviceState *i2c_create_slave(i2c_bus *bus, const char *name, uint8_t address);
void i2c_set_address(i2c_slave *dev, uint8_t address);
int i2c_bus_busy(i2c_bus *bus);
// 0, or 1 when no slave has the address (the bus then has no current slave).
int i2c_begin_transfer(i2c_bus *bus, int address, int recv);
void i2c_finish_transfer(i2c_bus *bus);
int i2c_send_byte(i2c_bus *bus, uint8_t data);
int i2c_recv_byte(i2c_bus *bus);
void i2c_nack(i2c_bus *bus);
