// SMBus devices and host commands. An SMBus device is an I2C slave whose byte stream a shared
// protocol engine turns into SMBus commands (quick command, send/receive byte, write/read data
// with a command code); the host commands drive an I2C bus the way an SMBus controller does.
#pragma once

#include <cstdint>

#include "hw/core/i2c.h"

constexpr int SMBUS_BUF_LEN = 34;  // command code, count and up to 32 data bytes
constexpr int SMBUS_BLOCK_MAX = 32;

enum SMBusMode : int {
    SMBUS_IDLE = 0,
    SMBUS_WRITE_DATA = 1,
    SMBUS_RECV_BYTE = 2,
    SMBUS_READ_DATA = 3,
    SMBUS_DONE = 4,
    SMBUS_CONFUSED = -1,  // a protocol error was seen; only a finish returns to idle
};

struct SMBusDevice {
    i2c_slave i2c;
    int mode;
    int data_len;
    uint8_t data_buf[SMBUS_BUF_LEN];
    uint8_t command;
    // The open write came from the host's block write: its second byte is the count, not data.
    uint8_t block_write;
};
ODEV_CHECK_EMBEDDED(SMBusDevice, i2c);

// Every operation is optional: a missing one is skipped, a missing read yields 0. write_data
// receives the data bytes after the command code (a block write's count left out).
struct SMBusDeviceKind {
    I2CSlaveKind i2c;
    int (*init)(SMBusDevice *dev);
    void (*quick_cmd)(SMBusDevice *dev, uint8_t read);
    void (*send_byte)(SMBusDevice *dev, uint8_t val);
    uint8_t (*receive_byte)(SMBusDevice *dev);
    void (*write_data)(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len);
    uint8_t (*read_data)(SMBusDevice *dev, uint8_t cmd, int n);
};
ODEV_CHECK_EMBEDDED(SMBusDeviceKind, i2c);

inline SMBusDevice *smbus_from_odev(DeviceState *dev) { return odev_outer<SMBusDevice>(dev); }

// smbus.cpp: devices and the protocol engine.
void smbus_register_device(SMBusDeviceKind *kind);
int smbus_device_init(i2c_slave *dev);
void smbus_i2c_event(i2c_slave *dev, int event);
int smbus_i2c_recv(i2c_slave *dev);
int smbus_i2c_send(i2c_slave *dev, uint8_t data);

// smbus.cpp: host commands. None checks that a slave answered; receives then yield -1 bytes.
void smbus_host_quick_command(i2c_bus *bus, uint8_t addr, int read);
void smbus_host_send_byte(i2c_bus *bus, uint8_t addr, uint8_t data);
uint8_t smbus_host_receive_byte(i2c_bus *bus, uint8_t addr);
void smbus_host_write_byte(i2c_bus *bus, uint8_t addr, uint8_t command, uint8_t data);
uint8_t smbus_host_read_byte(i2c_bus *bus, uint8_t addr, uint8_t command);
void smbus_host_write_word(i2c_bus *bus, uint8_t addr, uint8_t command, uint16_t data);
uint16_t smbus_host_read_word(i2c_bus *bus, uint8_t addr, uint8_t command);
void smbus_host_write_block(i2c_bus *bus, uint8_t addr, uint8_t command, const uint8_t *data, int len);
// data must hold SMBUS_BLOCK_MAX bytes; returns the count read.
int smbus_host_read_block(i2c_bus *bus, uint8_t addr, uint8_t command, uint8_t *data);
