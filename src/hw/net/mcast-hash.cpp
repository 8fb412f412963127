// The multicast hash filter index of the DP8390, 8255x and RTL8139 cards.
#include "hw/net/mcast-hash.h"

unsigned nic_mcast_index(const uint8_t *addr)
{
    constexpr uint32_t POLYNOMIAL = 0x04C11DB6;
    uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; i++) {
        uint8_t b = addr[i];
        for (int j = 0; j < 8; j++) {
            uint32_t carry = (crc >> 31) ^ (b & 1u);
            crc <<= 1;
            b >>= 1;
            if (carry)
                crc = (crc ^ POLYNOMIAL) | carry;
        }
    }
    return crc >> 26;
}
