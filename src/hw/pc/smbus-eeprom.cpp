// The "smbus-eeprom" device: its five SMBus operations over the creator's 256-byte buffer.
#include "hw/pc/smbus-eeprom.h"

#include <cstddef>
#include <cstdio>

#include "core/module.h"

namespace {

SMBusEEPROMDevice *eeprom_of(SMBusDevice *dev) { return reinterpret_cast<SMBusEEPROMDevice *>(dev); }

void eeprom_quick_cmd(SMBusDevice *, uint8_t) {}

void eeprom_send_byte(SMBusDevice *dev, uint8_t val) { eeprom_of(dev)->offset = val; }

uint8_t eeprom_receive_byte(SMBusDevice *dev)
{
    SMBusEEPROMDevice *e = eeprom_of(dev);
    return e->data[e->offset++];
}

void eeprom_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    SMBusEEPROMDevice *e = eeprom_of(dev);
    // Bytes past address 255 continue at 0; the current address stays where it was.
    for (int i = 0; i < len; i++)
        e->data[uint8_t(cmd + i)] = buf[i];
}

uint8_t eeprom_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    SMBusEEPROMDevice *e = eeprom_of(dev);
    if (n == 0)
        e->offset = cmd;
    return eeprom_receive_byte(dev);
}

// Only board code can hand over the contents; a device made without them (by "-device", which
// cannot set a pointer) has nothing to serve and is refused.
int eeprom_init(SMBusDevice *dev)
{
    SMBusEEPROMDevice *e = eeprom_of(dev);
    if (!e->data) {
        fprintf(stderr, "smbus-eeprom: no contents: \"data\" is set only by the board\n");
        return -1;
    }
    e->offset = 0;
    return 0;
}

const DeviceProperty eeprom_props[] = {
    ODEV_PROP("data", prop_type_ptr, SMBusEEPROMDevice, data, nullptr),
    ODEV_PROP_END,
};

SMBusDeviceKind eeprom_kind = {
    .i2c = {.odev = {.name = "smbus-eeprom", .size = sizeof(SMBusEEPROMDevice), .props = eeprom_props}},
    .init = eeprom_init,
    .quick_cmd = eeprom_quick_cmd,
    .send_byte = eeprom_send_byte,
    .receive_byte = eeprom_receive_byte,
    .write_data = eeprom_write_data,
    .read_data = eeprom_read_data,
};

void eeprom_register() { smbus_register_device(&eeprom_kind); }

__attribute__((constructor)) void eeprom_module() { module_init_add(eeprom_register, MODULE_INIT_DEVICE); }

}  // namespace
