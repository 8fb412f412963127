// The device seed programs' helpers beside write_seed: the usage line, little-endian fields in a
// byte buffer and an Ethernet frame for the network cards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "seed_files.h"

namespace seeds {

using Bytes = std::vector<uint8_t>;

inline int usage(const char *line)
{
    fprintf(stderr, "usage: %s\n", line);
    return 2;
}

// n bytes of v at `at`, the buffer grown to hold them.
inline void le(Bytes &b, size_t at, uint64_t v, int n)
{
    if (b.size() < at + size_t(n))
        b.resize(at + size_t(n));
    for (int i = 0; i < n; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An Ethernet frame from the peer to the cards' address (or to all), with an IPv4/UDP body.
inline Bytes frame(bool broadcast, size_t size = 64)
{
    Bytes f(size, 0);
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    for (int i = 0; i < 6; i++) {
        f[size_t(i)] = broadcast ? 0xff : mac[i];
        f[size_t(6 + i)] = uint8_t(0x10 + i);
    }
    f[12] = 0x08, f[14] = 0x45, f[23] = 17;  // IPv4, UDP
    for (size_t i = 42; i < size; i++)
        f[i] = uint8_t(i);
    return f;
}

} // namespace seeds
