// The local APIC.
#include "hw/pc/apic.h"

#include "cpu-x86/cpu.h"

void apic_reset_for_init(X86CPUState *)
{
    // No APIC model yet: there are no APIC registers, and no CPU waits for a start-up IPI.
}

void apic_startup_ipi(X86CPUState *cpu)
{
    // Without an APIC no CPU is waiting for a start-up IPI, so the request is only dropped.
    cpu->interrupt_request &= ~INTREQ_SIPI;
}

// Without an APIC model every CPU behaves as one without a local APIC.
uint64_t cpu_apic_base(X86CPUState *)
{
    return 0;
}

void cpu_apic_set_base(X86CPUState *, uint64_t) {}

uint32_t cpu_apic_tpr(X86CPUState *)
{
    return 0;
}

void cpu_apic_set_tpr(X86CPUState *, uint32_t) {}
