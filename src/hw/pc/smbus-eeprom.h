// "smbus-eeprom": a 256-byte serial EEPROM on an SMBus (the memory modules' SPD EEPROMs), whose
// contents live in a buffer its creator owns and hands over through the "data" property.
#pragma once

#include <cstdint>

#include "hw/core/smbus.h"

struct SMBusEEPROMDevice {
    SMBusDevice smbusdev;
    uint8_t *data;   // 256 bytes, owned by the creator
    uint8_t offset;  // the current address; wraps from 255 to 0
};
ODEV_CHECK_EMBEDDED(SMBusEEPROMDevice, smbusdev);
