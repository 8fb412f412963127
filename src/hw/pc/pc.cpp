// The PC board.
#include "hw/pc/pc.h"

#include "core/timer.h"

uint64_t pc_cpu_read_tsc(X86CPUState *)
{
    return (uint64_t)guest_tsc_read();
}

void pc_cpu_raise_ferr(X86CPUState *)
{
    // The board's FPU-error line is wired up with the interrupt controllers; until then there is
    // no line to raise.
}

void pc_cpu_smm_changed(X86CPUState *)
{
    // The host bridge's SMRAM window comes with the chipset model; until then nothing is mapped.
}
