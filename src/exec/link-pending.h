// Functions the engine calls that belong to parts of the system still being built (the CPU
// core's SMM entry). They are referenced weakly so that every program links while those parts
// land; an entry goes as soon as its definition is in the tree. Callers test the address where running without the part is possible.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cpu-x86/cpu.h"

void x86_smm_enter(X86CPUState *env) __attribute__((weak));
