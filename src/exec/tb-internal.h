// State of the translated-block cache shared between the cache's own files.
#pragma once

#include <vector>

#include "exec/tb.h"

// Links a freshly generated block into the hash and its pages, and resets its jumps.
void tb_link(TranslatedBlock *tb, uint32_t phys, uint32_t phys2);
// Points exit n's jump back at its own return point.
void tb_reset_jump(TranslatedBlock *tb, int n);
// Forgets the state restores kept by host address: code there is about to change (a flush,
// the newest block taken back).
void tb_forget_restores();
// The next block's code starts at the 16-byte boundary past the size bytes just written at
// the buffer's end.
inline void tb_code_taken(uint32_t size)
{
    tb_cache.code_ptr = reinterpret_cast<uint8_t *>((uintptr_t(tb_cache.code_ptr) + size + 15) & ~uintptr_t(15));
}
// Runs the block's host code; returns the value of the exit it left by.
uintptr_t tb_enter(X86CPUState *cpu, TranslatedBlock *tb);

// ---- tb-share.cpp: user code copied to another virtual address instead of made again ----
// Whether a block wanted with these properties may be a copy, or the source of copies.
bool tb_share_candidate(const X86CPUState *cpu, uint32_t cs_base, uint32_t flags, uint32_t cflags);
// A linked copy at pc of the block made from RAM offset phys with these flags at another
// address, its guest and host addresses moved; null when there is none to copy (or no room).
TranslatedBlock *tb_share_copy(X86CPUState *cpu, uint32_t pc, uint32_t phys, uint32_t flags, uint32_t cflags);
// Notes a block just made and linked (code_size bytes of host code) as a source of copies, or
// compares it with the source made at another address to learn the words a copy moves.
void tb_share_note(TranslatedBlock *tb, uint32_t phys, uint32_t flags, uint32_t cflags, uint32_t code_size);
// The words (offset << 2 | kind: 0 guest address, 1 block record, 2 host displacement out of the
// block) by which made's code_size bytes of host code differ from source's, each moved by the
// distance of its kind; false where a difference is no such word or could be two of them.
bool tb_share_learn_relocs(const TranslatedBlock *source, const TranslatedBlock *made, uint32_t code_size,
                           std::vector<uint32_t> &out);
// The block goes: it is no source any more.
void tb_share_forget(const TranslatedBlock *tb);
// Every block goes.
void tb_share_flush();
