// The CPU execution loop's services to the CPU core: the current CPU, the CPU list, exit and
// interrupt requests and the long jump back into the loop.
#pragma once

#include <cstdint>

#include "exec/cpu-common.h"

struct X86CPUState;

// The CPU inside cpu_run_loop; none outside it. Run-time helpers reach the running CPU through it.
extern X86CPUState *cpu_current;

// Head of the CPU list (linked through cpu_next).
extern X86CPUState *first_cpu;

// Asks the CPU to leave its loop; safe in signal handlers.
void cpu_request_exit(X86CPUState *cpu);
