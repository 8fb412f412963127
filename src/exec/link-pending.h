// Functions the engine calls that belong to parts of the system still being built (the code
// generator, the CPU core's paging, exceptions and SMM, the PC board). They are referenced weakly
// so that every program links while those parts land; an entry goes as soon as its definition
// is in the tree. Callers test the address where running without the part is possible.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cpu-x86/cpu.h"
#include "exec/tb.h"

int x86_page_walk(X86CPUState *env, uint32_t addr, int access, int mmu_idx) __attribute__((weak));
uint64_t x86_debug_page_walk(X86CPUState *env, uint32_t addr) __attribute__((weak));
[[noreturn]] void x86_raise_exception_err(X86CPUState *env, int vector, int error_code) __attribute__((weak));
void x86_cpu_dump_state(X86CPUState *env, FILE *stream, CpuPrintFn print, int flags) __attribute__((weak));
void x86_deliver_interrupt(X86CPUState *env, int vector, int is_int, int error_code, uint32_t next_eip,
                           int is_hw) __attribute__((weak));
void x86_cpu_handle_init(X86CPUState *env) __attribute__((weak));
void x86_cpu_deliver_sipi(X86CPUState *env) __attribute__((weak));
void x86_smm_enter(X86CPUState *env) __attribute__((weak));
void x86_svm_check_intercept(X86CPUState *env, uint32_t exit_code, uint64_t param) __attribute__((weak));
int pc_cpu_get_interrupt(X86CPUState *env) __attribute__((weak));

// The engine's own users of the code generator (translate-all.cpp), which lands with it.
TranslatedBlock *tb_generate(X86CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags, uint32_t cflags)
    __attribute__((weak));
int tb_restore_state(TranslatedBlock *tb, X86CPUState *cpu, uintptr_t host_pc) __attribute__((weak));
uintptr_t tb_enter(X86CPUState *cpu, TranslatedBlock *tb) __attribute__((weak));
