// The CPU execution loop and the engine's per-CPU services.
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

X86CPUState *cpu_current;
X86CPUState *first_cpu;

// The least form until the execution loop exists: no CPU runs translated code yet, so only the
// request flag matters. The loop also unchains the current block under its try-lock.
void cpu_request_exit(X86CPUState *cpu)
{
    cpu->exit_requested = 1;
}
