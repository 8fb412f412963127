// State of the translated-block cache shared between the cache's own files.
#pragma once

#include "exec/tb.h"

// Links a freshly generated block into the hash and its pages, and resets its jumps.
void tb_link(TranslatedBlock *tb, uint32_t phys, uint32_t phys2);
// Points exit n's jump back at its own return point.
void tb_reset_jump(TranslatedBlock *tb, int n);
// Forgets the state restores kept by host address: code there is about to change (a flush,
// the newest block taken back).
void tb_forget_restores();
// Runs the block's host code; returns the value of the exit it left by.
uintptr_t tb_enter(X86CPUState *cpu, TranslatedBlock *tb);
