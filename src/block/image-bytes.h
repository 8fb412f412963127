// Byte-order access to image headers and tables: loads and stores of 16-, 32- and 64-bit fields
// at any alignment, big-endian and little-endian.
#pragma once

#include <cstdint>
#include <cstring>

// Reads and writes fixed-width integers in raw image bytes. memcpy makes any alignment valid where
// a pointer cast would not. The 32- and 64-bit big-endian helpers swap bytes and the little-endian
// ones copy them as they are, so both assume a little-endian host. load_be16 instead builds its
// value by shifting: bytes 0x12, 0x34 give 0x1234.
inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

inline uint16_t load_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline uint16_t load_le16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void store_le32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline void store_le64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
inline void store_le16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
