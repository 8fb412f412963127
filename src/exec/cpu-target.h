// What the engine asks of the guest CPU it runs: the page walk behind a soft-TLB miss and a code
// fetch, the fault that follows a failed one, interrupt delivery and the other requests the CPU
// loop serves, the flags folded back at the loop's exit, the state dump and the "cpu" section's
// fields. The CPU's subsystem installs its record at start-up (x86: cpu-x86/target-hooks.cpp);
// the engine runs no CPU before that.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cpu-x86/cpu.h"

struct StateDescription;

struct CpuTargetHooks {
    // A soft-TLB miss: fills the entry and returns 0, or records the fault (pending_exception,
    // exc_error_code) and returns nonzero.
    int (*page_walk)(X86CPUState *cpu, uint32_t addr, int access, int mmu_idx);
    // The walk alone, for a fetch that must not fault; nothing recorded in the CPU.
    X86PageTranslation (*page_translate)(X86CPUState *cpu, uint32_t addr, int access, int mmu_idx);
    // The physical address of a linear one for the debugger and the monitor, -1 when unmapped.
    uint64_t (*debug_page_walk)(X86CPUState *cpu, uint32_t addr);
    // Leaves for the loop with the exception (a fault page_walk recorded); never returns.
    void (*raise_exception_err)(X86CPUState *cpu, int vector, int error_code);
    void (*deliver_interrupt)(X86CPUState *cpu, int vector, int is_int, int error_code, uint32_t next_eip,
                              int is_hw);
    // The intercept of a nested guest for exit_code, when one is set.
    void (*svm_check_intercept)(X86CPUState *cpu, uint32_t exit_code, uint64_t param);
    void (*handle_init)(X86CPUState *cpu);
    void (*deliver_sipi)(X86CPUState *cpu);
    void (*smm_enter)(X86CPUState *cpu);
    // The arithmetic flags of the lazy record of kind op.
    uint32_t (*cc_compute_all)(const X86CPUState *cpu, uint32_t op);
    void (*dump_state)(X86CPUState *cpu, FILE *stream, CpuPrintFn print, int flags);
    // The fields of the "cpu" saved-state section.
    const StateDescription *saved_state;
};

// cpu-loop.cpp: null until the CPU's subsystem installs its record.
extern const CpuTargetHooks *cpu_target_hooks;
