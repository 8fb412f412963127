// The use-counted cache of metadata tables that the copy-on-write formats share: each slot
// records the file position of the table it holds (0 = empty) and a use count. A hit counts up,
// and all counts halve when one saturates; a miss replaces the least-used slot, the lowest one
// among equals.
#pragma once

#include <cstdint>

// The slot holding the table at offset (never 0), counted as used; -1 when none does.
template <typename Offset, int Slots>
int table_cache_hit(const Offset (&offsets)[Slots], uint32_t (&counts)[Slots], Offset offset)
{
    for (int i = 0; i < Slots; i++)
        if (offsets[i] == offset) {
            if (++counts[i] == 0xffffffff)
                for (int j = 0; j < Slots; j++)
                    counts[j] >>= 1;
            return i;
        }
    return -1;
}

template <int Slots>
int table_cache_victim(const uint32_t (&counts)[Slots])
{
    uint32_t min_count = 0xffffffff;
    int min_index = 0;
    for (int i = 0; i < Slots; i++)
        if (counts[i] < min_count) {
            min_count = counts[i];
            min_index = i;
        }
    return min_index;
}
