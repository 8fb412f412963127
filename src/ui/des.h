// DES (FIPS 46) for VNC authentication: one process-wide key schedule, set before each use.
#pragma once

#include <cstdint>

enum : int { DES_ENCRYPT = 0, DES_DECRYPT = 1 };

// des.cpp. Key bytes in the standard's bit order (bit 7 of byte 0 is key bit 1; parity ignored).
void des_set_key(const uint8_t key[8], int mode);
void des_encrypt_block(const uint8_t in[8], uint8_t out[8]);
// The 16 round keys of the schedule, two 24-bit halves each.
void des_get_key_schedule(uint32_t schedule[32]);
void des_use_key_schedule(const uint32_t schedule[32]);
