// Profiling aid: naming translated blocks for the host's perf (see perf-map.cpp).
#pragma once

#include <cstdint>

#ifdef ORVA_PERF_MAP
void perf_map_note_block(const void *host_code, unsigned size, uint32_t guest_pc);
#else
inline void perf_map_note_block(const void *, unsigned, uint32_t) {}
#endif
