// The SIMD instruction set's vocabulary: the opcode tables that map the second opcode byte and
// the prefix class (and the three-byte maps, the shifts by immediate, the compare predicates and
// the 3DNow! suffixes) to run-time helpers, and the one emitter template every cell calls.
#pragma once

#include <array>
#include <cstdint>

#include "cpu-x86/translate/translate.h"

// An emitter appends the call of its helper with the argument temporaries it is given; the
// temporaries stay the caller's. Every emitter takes three slots and uses as many as its helper
// has arguments; a helper with a result gets the result temporary in the first slot.
using SseEmitter = void (*)(int a, int b, int c);

enum SseCellKind : uint8_t {
    SIMD_EMPTY = 0,     // no such instruction: #UD
    SIMD_SPECIAL = 1,   // decoded by the row's own code
    SIMD_NO_HELPER = 2, // valid, with no helper of its own (FEMMS, 3DNow!, EMMS)
    SIMD_EMITTER = 3,
};

struct SseCell {
    SseCellKind kind;
    X86Helper helper; // SIMD_EMITTER cells only
    SseEmitter emit;
};

struct SSEOpEntry {
    SseCell mmx, xmm; // prefix class 0 and 1 (66)
    uint32_t ext_mask; // CPUID leaf 1 ECX bits of which one must be reported
};

// (destination, source [, immediate]) helpers: nargs 2 or 3.
template <X86Helper H, int NArgs> void emit_sse_call(int a, int b, int c)
{
    const int args[3] = {a, b, c};
    emit_helper_call(H, -1, NArgs, args);
}

// One-argument helpers with a 32-bit result: (result, source).
template <X86Helper H> void emit_sse_result(int result, int src, int)
{
    emit_helper_call(H, result, 1, &src);
}

// ---- simd-tables.cpp ----

template <size_t Rows, size_t Cols> using SseTable = std::array<std::array<SseCell, Cols>, Rows>;
extern const SseTable<256, 4> sse_prefix_op_table;     // [b][prefix class]
extern const SseTable<24, 2> sse_shift_imm_op_table;   // [group * 8 + modrm reg][MMX, XMM]
extern const SseTable<3, 4> sse_int_convert_op_table;  // [0F 2A, 2C, 2D][F3, F2, -, -]
extern const std::array<SSEOpEntry, 256> sse_0f38_op_table;
extern const std::array<SSEOpEntry, 256> sse_0f3a_op_table;
extern const std::array<SseCell, 256> amd3dnow_op_table;
extern const SseTable<8, 4> sse_cmp_op_table;          // [predicate][prefix class]

// ---- simd.cpp ----

// Translates the MMX, SSE to SSE4.2, SSE4a and 3DNow! instruction whose second opcode byte is b
// (0x00-0xff) and whose prefixes are in the context.
void x86_translate_simd(X86DecodeContext &s, int b, uint32_t pc_start);
