// The PC board: machine types and the hooks through which a CPU reaches its board.
#pragma once

#include <cstdint>

struct X86CPUState;

// ---- pc.cpp ----
// The machine's CPU tick counter, read by RDTSC and RDTSCP.
uint64_t pc_cpu_read_tsc(X86CPUState *cpu);
// Raises the board's FPU-error interrupt line (the legacy FERR# path of FWAIT).
void pc_cpu_raise_ferr(X86CPUState *cpu);
// The first CPU's SMM flag changed: the chipset maps or unmaps its SMRAM window.
void pc_cpu_smm_changed(X86CPUState *cpu);
