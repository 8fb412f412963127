// The PC board: machine types and the hooks through which a CPU reaches its board.
#pragma once

#include <cstdint>

struct X86CPUState;

// ---- pc.cpp ----
// The machine's CPU tick counter, read by RDTSC and RDTSCP.
uint64_t pc_cpu_read_tsc(X86CPUState *cpu);
