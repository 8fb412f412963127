// What a CPU asks of the board it sits on: the external interrupt to take, the tick counter RDTSC
// reads, the FPU error line, the SMM change, and the local APIC's side of INIT, the start-up IPI,
// the APIC base MSR and CR8. The board installs its record (the PC: hw/pc/pc.cpp); until then a
// CPU sits on no board: no external interrupt, the guest tick counter, no APIC.
#pragma once

#include <cstdint>

struct X86CPUState;

struct CpuBoardHooks {
    // Acknowledges the highest-priority external interrupt: its vector, or -1 for none.
    int (*get_interrupt)(X86CPUState *cpu);
    uint64_t (*read_tsc)(X86CPUState *cpu);
    // An unmasked x87 exception with CR0.NE clear: the board's FPU error line.
    void (*raise_ferr)(X86CPUState *cpu);
    // The CPU entered or left SMM (hflags tell which).
    void (*smm_changed)(X86CPUState *cpu);
    // The local APIC after INIT; the start-up IPI that waiting APIC takes (the request is cleared
    // either way).
    void (*apic_reset_for_init)(X86CPUState *cpu);
    void (*apic_startup_ipi)(X86CPUState *cpu);
    uint64_t (*apic_base)(X86CPUState *cpu);
    void (*apic_set_base)(X86CPUState *cpu, uint64_t value);
    uint32_t (*apic_tpr)(X86CPUState *cpu);
    void (*apic_set_tpr)(X86CPUState *cpu, uint32_t value);
};

// board-hooks.cpp: never null; the board-less record until a board installs its own.
extern const CpuBoardHooks *cpu_board_hooks;
