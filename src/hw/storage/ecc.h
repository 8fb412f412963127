// The 3-byte Hamming ECC that NAND controllers attach to 256-byte data blocks, accumulated a byte
// at a time: a column parity over bit positions and two line parities over byte positions.
#pragma once

#include <cstdint>

struct StateStream;

struct ECCState {
    uint8_t cp;      // column parity
    uint16_t lp[2];  // line parities
    uint16_t count;  // bytes fed
};

void ecc_clear(ECCState *s);
// Adds the byte to the parities; returns it, so a controller can feed bytes as they pass.
uint8_t ecc_feed(ECCState *s, uint8_t sample);
void ecc_state_put(StateStream *f, const ECCState *s);
void ecc_state_get(StateStream *f, ECCState *s);
