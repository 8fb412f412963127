// Guest RAM for the CPU-core tests: one block mapped at physical 0, set up once per process.
#pragma once

#include <cstdint>

#include "exec/memory.h"

constexpr uint32_t TEST_RAM_SIZE = 16 << 20;

inline void test_ram_ensure()
{
    static bool ready;
    if (!ready) {
        uint32_t offset = ram_block_alloc(TEST_RAM_SIZE);
        phys_mem_register_range(0, TEST_RAM_SIZE, offset, 0);
        ready = true;
    }
}

// Zeroes [start, end) of guest RAM, a page at a time.
inline void test_ram_clear(uint32_t start, uint32_t end)
{
    static const uint8_t zero[4096] = {};
    for (uint32_t a = start; a < end; a += sizeof(zero))
        phys_mem_write(a, zero, (int)(end - a < sizeof(zero) ? end - a : sizeof(zero)));
}
