// The SMBus protocol engine behind every SMBus device, and the host-side commands.
#include "hw/core/smbus.h"

#include <cstdio>

static SMBusDeviceKind *smbus_kind(SMBusDevice *dev)
{
    return reinterpret_cast<SMBusDeviceKind *>(dev->i2c.info);
}

static SMBusDevice *smbus_of(i2c_slave *dev) { return reinterpret_cast<SMBusDevice *>(dev); }

int smbus_device_init(i2c_slave *dev)
{
    SMBusDevice *s = smbus_of(dev);
    SMBusDeviceKind *k = smbus_kind(s);
    return k->init ? k->init(s) : 0;
}

void smbus_register_device(SMBusDeviceKind *kind)
{
    if (kind->i2c.odev.size < sizeof(SMBusDevice))
        odev_internal_failure("SMBus kind %s: instance size %zu is below the SMBus device record",
                              kind->i2c.odev.name, kind->i2c.odev.size);
    kind->i2c.init = smbus_device_init;
    kind->i2c.event = smbus_i2c_event;
    kind->i2c.recv = smbus_i2c_recv;
    kind->i2c.send = smbus_i2c_send;
    i2c_register_slave(&kind->i2c);
}

// The bytes of a finished write: nothing is a quick write, one byte a send byte, more a command
// code followed by its data (after the count, in a block write).
static void smbus_do_write(SMBusDevice *dev)
{
    SMBusDeviceKind *k = smbus_kind(dev);
    if (dev->data_len == 0) {
        if (k->quick_cmd)
            k->quick_cmd(dev, 0);
    } else if (dev->data_len == 1) {
        if (k->send_byte)
            k->send_byte(dev, dev->data_buf[0]);
    } else {
        dev->command = dev->data_buf[0];
        int skip = dev->block_write ? 2 : 1;
        if (k->write_data)
            k->write_data(dev, dev->command, dev->data_buf + skip, dev->data_len - skip);
    }
}

void smbus_i2c_event(i2c_slave *slave, int event)
{
    SMBusDevice *dev = smbus_of(slave);
    SMBusDeviceKind *k = smbus_kind(dev);
    switch (event) {
    case I2C_START_SEND:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_WRITE_DATA;
        } else {
            fprintf(stderr, "smbus: error: Unexpected send start condition in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_START_RECV:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_RECV_BYTE;
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            if (dev->data_len == 0) {
                fprintf(stderr, "smbus: error: Read after write with no data\n");
                dev->mode = SMBUS_CONFUSED;
            } else {
                if (dev->data_len == 1)
                    dev->command = dev->data_buf[0];
                else
                    smbus_do_write(dev);
                dev->data_len = 0;
                dev->mode = SMBUS_READ_DATA;
            }
        } else {
            fprintf(stderr, "smbus: error: Unexpected recv start condition in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_FINISH:
        if (dev->mode == SMBUS_WRITE_DATA)
            smbus_do_write(dev);
        else if (dev->mode == SMBUS_RECV_BYTE) {
            if (k->quick_cmd)
                k->quick_cmd(dev, 1);
        } else if (dev->mode == SMBUS_READ_DATA)
            fprintf(stderr, "smbus: error: Unexpected stop during receive\n");
        dev->mode = SMBUS_IDLE;
        dev->data_len = 0;
        dev->block_write = 0;
        break;
    case I2C_NACK:
        if (dev->mode == SMBUS_READ_DATA || dev->mode == SMBUS_DONE) {
            dev->mode = SMBUS_DONE;
        } else {
            fprintf(stderr, "smbus: error: Unexpected NACK in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    }
}

int smbus_i2c_recv(i2c_slave *slave)
{
    SMBusDevice *dev = smbus_of(slave);
    SMBusDeviceKind *k = smbus_kind(dev);
    switch (dev->mode) {
    case SMBUS_RECV_BYTE:
        dev->mode = SMBUS_DONE;
        return k->receive_byte ? k->receive_byte(dev) : 0;
    case SMBUS_READ_DATA:
        if (!k->read_data)
            return 0;
        return k->read_data(dev, dev->command, dev->data_len++);
    default:
        fprintf(stderr, "smbus: error: Unexpected read in state %d\n", dev->mode);
        dev->mode = SMBUS_CONFUSED;
        return 0;
    }
}

int smbus_i2c_send(i2c_slave *slave, uint8_t data)
{
    SMBusDevice *dev = smbus_of(slave);
    if (dev->mode != SMBUS_WRITE_DATA) {
        fprintf(stderr, "smbus: error: Unexpected write in state %d\n", dev->mode);
        return 0;
    }
    // A write longer than any SMBus command is cut at the buffer and the extra bytes are refused.
    if (dev->data_len >= SMBUS_BUF_LEN)
        return 1;
    dev->data_buf[dev->data_len++] = data;
    return 0;
}

// Writes the command code, then turns the transfer around for the master to read.
static void smbus_host_start_read(i2c_bus *bus, uint8_t addr, uint8_t command)
{
    i2c_begin_transfer(bus, addr, 0);
    i2c_send_byte(bus, command);
    i2c_begin_transfer(bus, addr, 1);
}

// The master NACKs the last byte it read and stops.
static void smbus_host_end_read(i2c_bus *bus)
{
    i2c_nack(bus);
    i2c_finish_transfer(bus);
}

void smbus_host_quick_command(i2c_bus *bus, uint8_t addr, int read)
{
    i2c_begin_transfer(bus, addr, read);
    i2c_finish_transfer(bus);
}

void smbus_host_send_byte(i2c_bus *bus, uint8_t addr, uint8_t data)
{
    i2c_begin_transfer(bus, addr, 0);
    i2c_send_byte(bus, data);
    i2c_finish_transfer(bus);
}

uint8_t smbus_host_receive_byte(i2c_bus *bus, uint8_t addr)
{
    i2c_begin_transfer(bus, addr, 1);
    int data = i2c_recv_byte(bus);
    smbus_host_end_read(bus);
    return static_cast<uint8_t>(data);
}

void smbus_host_write_byte(i2c_bus *bus, uint8_t addr, uint8_t command, uint8_t data)
{
    i2c_begin_transfer(bus, addr, 0);
    i2c_send_byte(bus, command);
    i2c_send_byte(bus, data);
    i2c_finish_transfer(bus);
}

uint8_t smbus_host_read_byte(i2c_bus *bus, uint8_t addr, uint8_t command)
{
    smbus_host_start_read(bus, addr, command);
    int data = i2c_recv_byte(bus);
    smbus_host_end_read(bus);
    return static_cast<uint8_t>(data);
}

void smbus_host_write_word(i2c_bus *bus, uint8_t addr, uint8_t command, uint16_t data)
{
    i2c_begin_transfer(bus, addr, 0);
    i2c_send_byte(bus, command);
    i2c_send_byte(bus, data & 0xff);
    i2c_send_byte(bus, data >> 8);
    i2c_finish_transfer(bus);
}

uint16_t smbus_host_read_word(i2c_bus *bus, uint8_t addr, uint8_t command)
{
    smbus_host_start_read(bus, addr, command);
    int lo = i2c_recv_byte(bus);
    int hi = i2c_recv_byte(bus);
    smbus_host_end_read(bus);
    return static_cast<uint16_t>(lo | hi << 8);
}

void smbus_host_write_block(i2c_bus *bus, uint8_t addr, uint8_t command, const uint8_t *data, int len)
{
    if (len > SMBUS_BLOCK_MAX)
        len = SMBUS_BLOCK_MAX;
    if (len < 0)
        len = 0;
    i2c_begin_transfer(bus, addr, 0);
    // The wire carries the count; an SMBus device's engine is told to leave it out of the data.
    i2c_slave *slave = bus->current_dev;
    if (slave && slave->info->event == smbus_i2c_event)
        smbus_of(slave)->block_write = 1;
    i2c_send_byte(bus, command);
    i2c_send_byte(bus, static_cast<uint8_t>(len));
    for (int i = 0; i < len; i++)
        i2c_send_byte(bus, data[i]);
    i2c_finish_transfer(bus);
}

int smbus_host_read_block(i2c_bus *bus, uint8_t addr, uint8_t command, uint8_t *data)
{
    smbus_host_start_read(bus, addr, command);
    int len = i2c_recv_byte(bus);
    if (len > SMBUS_BLOCK_MAX || len < 0)
        len = 0;
    for (int i = 0; i < len; i++)
        data[i] = static_cast<uint8_t>(i2c_recv_byte(bus));
    smbus_host_end_read(bus);
    return len;
}
