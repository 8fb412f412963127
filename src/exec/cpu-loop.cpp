// The CPU execution loop and the engine's per-CPU services.
#include "exec/cpu-loop.h"

X86CPUState *cpu_current;
