// The hardware task switch through a TSS descriptor or task gate.
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

void x86_switch_tss(X86CPUState *env, uint32_t selector, uint32_t, uint32_t, int source, uint32_t)
{
    // Hardware task switching is not modelled yet: stop with the state rather than run on wrongly.
    cpu_fatal_abort(env, "hardware task switch to selector 0x%04x (kind %d) is not modelled", selector, source);
}
