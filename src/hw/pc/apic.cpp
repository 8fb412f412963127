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
