// The i386 back-end as the register allocator sees it: byte emitters, moves, loads, stores,
// the per-op emitter, calls and the prologue (defined in tcg-target.cpp).
#pragma once

#include <cstring>

#include "tcg/tcg.h"

inline void tcg_out8(TcgState *s, uint8_t v)
{
    *s->code_ptr++ = v;
}

inline void tcg_out32(TcgState *s, uint32_t v)
{
    memcpy(s->code_ptr, &v, 4);
    s->code_ptr += 4;
}

void tcg_target_init(TcgState *s);
void tcg_out_prologue(TcgState *s);

void tcg_out_mov(TcgState *s, int dst, int src);
void tcg_out_movi(TcgState *s, int reg, uint32_t value);
void tcg_out_ld(TcgState *s, int reg, int base, int32_t offset);
void tcg_out_st(TcgState *s, int reg, int base, int32_t offset);
void tcg_out_sti(TcgState *s, uint32_t value, int base, int32_t offset);
void tcg_out_add_imm(TcgState *s, int reg, int32_t value);
void tcg_out_call(TcgState *s, uint32_t target, bool is_const);

// Emits one op with the registers (or constants, where const_args is set) the allocator chose.
void tcg_out_op(TcgState *s, int opc, const uint32_t *args, const int *const_args);

// Emits the out-of-line miss path of a guest access at the code cursor and patches the probe's
// jump to it; tcg_out_slow_paths emits all of those recorded so far and forgets them.
void tcg_out_slow_path(TcgState *s, const TcgSlowPath *p);
// Brings the listed globals' memory homes up to date from their registers or constants.
void tcg_out_write_backs(TcgState *s, const TcgWriteBack *list, int n);
// Whether the probe of a guest access with this memory-index argument leaves eax alone (its
// hit path uses edx only).
bool tcg_target_access_keeps_eax(const TcgState *s, uint32_t mem_index);
void tcg_out_slow_paths(TcgState *s);

// The back-end's argument-rule table: op number, then one rule string per output and input;
// ends with op number -1.
struct TcgTargetRuleRow {
    int op;
    const char *rules[6];
};
extern const TcgTargetRuleRow tcg_target_rules[];

// Parses a rule table into the op table's rules and sorted orders (regalloc.cpp).
void tcg_add_target_rules(const TcgTargetRuleRow *rows);
