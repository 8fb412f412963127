// The local APIC of each CPU.
#pragma once

#include <cstdint>

struct X86CPUState;

// ---- apic.cpp ----
// INIT: the APIC's registers to their INIT values; a CPU other than the bootstrap processor then
// waits, halted, for a start-up IPI.
void apic_reset_for_init(X86CPUState *cpu);
// Start-up IPI: a CPU waiting for one starts in real mode at sipi_vector << 8 : 0.
void apic_startup_ipi(X86CPUState *cpu);
// The APIC base MSR (0 without a local APIC) and its write.
uint64_t cpu_apic_base(X86CPUState *cpu);
void cpu_apic_set_base(X86CPUState *cpu, uint64_t value);
// The task priority as CR8 sees it (0..15, 0 without an APIC) and its write from CR8.
uint32_t cpu_apic_tpr(X86CPUState *cpu);
void cpu_apic_set_tpr(X86CPUState *cpu, uint32_t value);
