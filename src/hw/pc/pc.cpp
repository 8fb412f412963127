// The PC board.
#include "hw/pc/pc.h"

#include "core/timer.h"

uint64_t pc_cpu_read_tsc(X86CPUState *)
{
    return (uint64_t)guest_tsc_read();
}
