// Breakpoints, watchpoints and single step: per-CPU lists honoured by the translator (code
// breakpoints) and by the soft TLB's watch slot (data watchpoints).
#pragma once

#include <cstdint>

struct X86CPUState;

enum : int {
    BP_WATCH_READ = 0x01,
    BP_WATCH_WRITE = 0x02,
    BP_WATCHPOINT_HIT = 0x08,
    BP_GDB = 0x10,     // inserted by the debugger stub (goes to the head of the list)
    BP_CPU = 0x20,     // inserted by the debug-register emulation
};
constexpr int WATCH_KIND_READ = 1, WATCH_KIND_WRITE = 2;

struct BreakpointRecord {
    uint32_t pc;
    int flags;
    BreakpointRecord *next;
    BreakpointRecord **prev_link;
};

struct WatchpointRecord {
    uint32_t address;
    uint32_t length_mask;  // -length
    int flags;
    WatchpointRecord *next;
    WatchpointRecord **prev_link;
};

// ---- breakpoint.cpp ----
int breakpoint_insert(X86CPUState *cpu, uint32_t pc, int flags, BreakpointRecord **out);
int breakpoint_remove(X86CPUState *cpu, uint32_t pc, int flags);
void breakpoint_remove_ref(X86CPUState *cpu, BreakpointRecord *bp);
void breakpoint_remove_all(X86CPUState *cpu, int mask);
int watchpoint_insert(X86CPUState *cpu, uint32_t address, uint32_t length, int flags, WatchpointRecord **out);
int watchpoint_remove(X86CPUState *cpu, uint32_t address, uint32_t length, int flags);
void watchpoint_remove_ref(X86CPUState *cpu, WatchpointRecord *wp);
void watchpoint_remove_all(X86CPUState *cpu, int mask);
// Whether any CPU has a watchpoint (blocks are shared between CPUs).
bool watchpoints_exist();
// Called by the watch slot's handlers for the current CPU's access.
void check_watchpoint(uint32_t offset, uint32_t length_mask, int kind);
void cpu_set_single_step(X86CPUState *cpu, int mode);
