// The CPU's board hooks as a CPU without a board has them.
#include "exec/board-hooks.h"

#include "core/timer.h"
#include "cpu-x86/cpu.h"

namespace {

int no_interrupt(X86CPUState *) { return -1; }
uint64_t guest_ticks(X86CPUState *) { return static_cast<uint64_t>(guest_tsc_read()); }
void nothing(X86CPUState *) {}
// Nothing else would ever take the request.
void drop_sipi(X86CPUState *cpu) { cpu->interrupt_request &= ~INTREQ_SIPI; }
uint64_t no_apic_base(X86CPUState *) { return 0; }
void no_apic_set_base(X86CPUState *, uint64_t) {}
uint32_t no_apic_tpr(X86CPUState *) { return 0; }
void no_apic_set_tpr(X86CPUState *, uint32_t) {}

const CpuBoardHooks no_board = {
    .get_interrupt = no_interrupt,
    .read_tsc = guest_ticks,
    .raise_ferr = nothing,
    .smm_changed = nothing,
    .apic_reset_for_init = nothing,
    .apic_startup_ipi = drop_sipi,
    .apic_base = no_apic_base,
    .apic_set_base = no_apic_set_base,
    .apic_tpr = no_apic_tpr,
    .apic_set_tpr = no_apic_set_tpr,
};

} // namespace

const CpuBoardHooks *cpu_board_hooks = &no_board;
