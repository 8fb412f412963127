// The NAND ECC accumulator: a table of per-byte parities and the running parities over a block.
#include "hw/storage/ecc.h"

#include <array>
#include <bit>

#include "state/state-stream.h"

namespace {

// For byte b: bits 0-5 the parities of b & 0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0; bit 6 of all of b.
constexpr std::array<uint8_t, 256> parity_table()
{
    std::array<uint8_t, 256> t{};
    const unsigned masks[6] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0};
    for (unsigned b = 0; b < 256; b++) {
        unsigned e = 0;
        for (int i = 0; i < 6; i++)
            e |= unsigned(std::popcount(b & masks[i]) & 1) << i;
        e |= unsigned(std::popcount(b) & 1) << 6;
        t[b] = uint8_t(e);
    }
    return t;
}

constexpr std::array<uint8_t, 256> parities = parity_table();
static_assert(parities[1] == 0x55 && parities[3] == 0x03);

}  // namespace

void ecc_clear(ECCState *s)
{
    s->cp = 0;
    s->lp[0] = 0;
    s->lp[1] = 0;
    s->count = 0;
}

uint8_t ecc_feed(ECCState *s, uint8_t sample)
{
    uint8_t entry = parities[sample];
    s->cp ^= entry & 0x3f;
    if (entry & 0x40) {
        s->lp[0] ^= uint16_t(~s->count);
        s->lp[1] ^= s->count;
    }
    s->count++;
    return sample;
}

void ecc_state_put(StateStream *f, const ECCState *s)
{
    stream_put_u8(f, s->cp);
    stream_put_be16(f, s->lp[0]);
    stream_put_be16(f, s->lp[1]);
    stream_put_be16(f, s->count);
}

void ecc_state_get(StateStream *f, ECCState *s)
{
    s->cp = uint8_t(stream_get_u8(f));
    s->lp[0] = uint16_t(stream_get_be16(f));
    s->lp[1] = uint16_t(stream_get_be16(f));
    s->count = uint16_t(stream_get_be16(f));
}
