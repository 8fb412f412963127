// The CPU execution loop and the engine's per-CPU services: the CPU list, the current CPU, exit
// and interrupt requests (safe in signal handlers), the long jumps back into the loop, the fatal
// abort, and instruction-counting recompilation.
#pragma once

#include <cstdint>

#include "exec/cpu-common.h"

struct X86CPUState;

// The CPU inside cpu_run_loop; none outside it. Run-time helpers reach the running CPU through it.
extern X86CPUState *cpu_current;

// Head of the CPU list (linked through cpu_next).
extern X86CPUState *first_cpu;

// ---- cpu-loop.cpp ----
// Runs the CPU until an exit request, a halt, a debug stop or the end of its instruction budget;
// returns one of the EXIT_ codes.
int cpu_run_loop(X86CPUState *cpu);
// Asks the CPU to leave its loop; safe in signal handlers.
void cpu_request_exit(X86CPUState *cpu);
// Unchains the block the CPU runs and the blocks it is chained into, so that it leaves for the
// loop at its next chained jump; for a change under running code (a new memory map) after which
// the TLB flush forgets the running block, and with it the way requests reach chained code.
void cpu_unchain_current(X86CPUState *cpu);
// ORs interrupt-request bits in and makes the CPU leave host code soon; safe in signal handlers.
void cpu_request_interrupt(X86CPUState *cpu, uint32_t bits);
void cpu_clear_interrupt(X86CPUState *cpu, uint32_t bits);
// NMI, INIT or SIPI pending, or a hard interrupt with EFLAGS.IF set.
int cpu_has_pending_work(X86CPUState *cpu);
// Whether a CPU other than this one is running, or halted with work pending.
bool cpu_others_have_work(const X86CPUState *cpu);
// Appends a new CPU to the list and registers its saved state ("cpu_common" and "cpu").
void cpu_register_new(X86CPUState *cpu);
// Takes a CPU off the list and drops its saved-state sections: a process that builds one machine
// after another (the unit tests) puts the list back as it found it. The CPU's memory stays the caller's.
void cpu_unregister(X86CPUState *cpu);
X86CPUState *cpu_find_by_number(int n);
// Back to the top of the loop with no pending exception / with pending_exception as it is.
[[noreturn]] void cpu_restart_loop(X86CPUState *cpu);
[[noreturn]] void cpu_exit_to_loop();
// "orva: fatal: " and the message, the register dump, also to the log file; aborts.
[[noreturn]] void cpu_fatal_abort(X86CPUState *cpu, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "orva: hardware error: " and the message, then every CPU's registers; aborts.
[[noreturn]] void hardware_error_abort(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies the -smp cores-per-socket and threads-per-core counts into a new CPU.
void cpu_apply_topology(X86CPUState *cpu);
// Installs the function called with the CPU on every EXIT_DEBUG; returns the previous one.
using CpuDebugExceptionHook = void (*)(X86CPUState *cpu);
CpuDebugExceptionHook cpu_set_debug_exception_hook(CpuDebugExceptionHook hook);
// For translated code leaving a block for a computed EIP: the host code of the next block when
// the jump cache holds it and the loop would have nothing to do before entering it (no request
// to serve, no exit requested), else the code generator's exit_to_loop (exit_tb 0). The block
// jumps to what it answers. Sets current_block.
uintptr_t cpu_next_block_code();
// For the unchained exit n of a direct jump onto another page (exit = block | n): the next
// block's host code as above, which it also chains to the block found as the loop would, or 0.
__attribute__((regparm(1))) uintptr_t cpu_next_block_chained(uintptr_t exit);
// A memory-mapped I/O access in the middle of a block under -icount: regenerates the block so
// that this instruction ends it, and restarts it.
[[noreturn]] void cpu_io_recompile(X86CPUState *cpu, uintptr_t host_pc);
// Leaves the block holding host_pc, its state restored to the instruction there, and makes it
// again without page groups (a group's span found on two pages, or on one it cannot use).
[[noreturn]] void cpu_recompile_without_page_groups(X86CPUState *cpu, uintptr_t host_pc);
