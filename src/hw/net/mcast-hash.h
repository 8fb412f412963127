// The multicast hash filter index that several cards share: the top 6 bits of the Ethernet
// CRC-32 of a destination address.
#pragma once

#include <cstdint>

// ---- mcast-hash.cpp ----
// The CRC of the 6 bytes (each taken least significant bit first) shifted most significant bit
// first with polynomial 0x04C11DB6 from 0xFFFFFFFF, bits 26-31: bit (index & 7) of byte
// (index >> 3) of the card's 8-byte filter decides.
unsigned nic_mcast_index(const uint8_t *addr);
