// Functions the engine calls that belong to parts of the system still being built (the CPU
// core's SMM entry and "cpu" state description, the PC board's interrupt acknowledge). They are referenced weakly
// so that every program links while those parts land; an entry goes as soon as its definition
// is in the tree. Callers test the address where running without the part is possible.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cpu-x86/cpu.h"

void x86_smm_enter(X86CPUState *env) __attribute__((weak));
int pc_cpu_get_interrupt(X86CPUState *env) __attribute__((weak));
// The CPU core's description of the "cpu" saved-state section; the section is registered for
// each new CPU once the description exists.
struct StateDescription;
extern const StateDescription vmstate_x86_cpu __attribute__((weak));
