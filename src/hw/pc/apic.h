// The local APIC of each CPU.
#pragma once

struct X86CPUState;

// ---- apic.cpp ----
// INIT: the APIC's registers to their INIT values; a CPU other than the bootstrap processor then
// waits, halted, for a start-up IPI.
void apic_reset_for_init(X86CPUState *cpu);
// Start-up IPI: a CPU waiting for one starts in real mode at sipi_vector << 8 : 0.
void apic_startup_ipi(X86CPUState *cpu);
