// The SIMD opcode tables: which helper each MMX, SSE, SSE2, SSE3, SSSE3, SSE4, SSE4a and 3DNow!
// instruction calls, by opcode byte and prefix class. Every cell names its helper once; the
// emitter is the instantiation of the call template for that helper.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/simd.h"

namespace {

// The two-operand cell: the decoder passes a destination pointer, the source (a pointer, or the
// integer itself for cvtsi2ss and cvtsi2sd) and -1 for the unused third operand. The one template
// parameter keeps the helper number and the emitter in step.
template <X86Helper H> constexpr SseCell E2 = {SIMD_EMITTER, H, &emit_sse_call<H, 2>};
// The third operand is a temporary holding the immediate byte, or the store address in A0 for
// opcode F7. Such a cell may therefore stand only where the decoder supplies one: rows 70, C6 and
// F7, and the 0F 3A map.
template <X86Helper H> constexpr SseCell E3 = {SIMD_EMITTER, H, &emit_sse_call<H, 3>};
// Here the first operand is the temporary that receives the helper's result and the second is the
// source pointer; the decoder then writes that temporary to a general register.
template <X86Helper H> constexpr SseCell ER = {SIMD_EMITTER, H, &emit_sse_result<H>};
// The decoder emits these forms itself. The emitter is null, so the kind must be tested before
// emit is called.
constexpr SseCell SP = {SIMD_SPECIAL, X86Helper(0), nullptr};
// Keeps the slot from being taken for an illegal opcode although no helper is named: the decoder
// handles 0E and 77 directly and finds the helper for 0F by its suffix byte.
constexpr SseCell NH = {SIMD_NO_HELPER, X86Helper(0), nullptr};
constexpr SseCell __ = {};

// The names are pasted only to spell the helper pairs a row calls.
#define MX(n) E2<HELPER_##n##_mmx>, E2<HELPER_##n##_xmm>, __, __
// The order ps, pd, ss, sd has to match prefix classes 0 to 3, because the decoder uses the class
// as the column index: F3 0F 58 is class 2 and picks addss.
#define FP(n) E2<HELPER_##n##ps>, E2<HELPER_##n##pd>, E2<HELPER_##n##ss>, E2<HELPER_##n##sd>
#define MX2(n) E2<HELPER_##n##_mmx>, E2<HELPER_##n##_xmm>

// One two-byte opcode, b being the byte after 0F. When several prefixes are present the decoder
// takes 66 before F3 and F3 before F2, so 66 with F2 lands in column 1.
struct PrefixRow {
    uint8_t b;
    SseCell cells[4]; // no prefix, 66, F3, F2
};

// An empty cell raises an illegal opcode before the modrm byte is read, so forms resolved
// elsewhere still need a filled one: 38 has its F2 cell for CRC32, and C2 names the cmpeq helpers
// though the predicate byte picks the real one from sse_cmp_op_table. For many XMM rows the
// decoder emits a host vector instruction and does not call the helper named here.
constexpr PrefixRow prefix_rows[] = {
    {0x0e, {NH, __, __, __}}, {0x0f, {NH, __, __, __}},
    {0x10, {SP, SP, SP, SP}}, {0x11, {SP, SP, SP, SP}}, {0x12, {SP, SP, SP, SP}},
    {0x13, {SP, SP, __, __}},
    {0x14, {E2<HELPER_punpckldq_xmm>, E2<HELPER_punpcklqdq_xmm>, __, __}},
    {0x15, {E2<HELPER_punpckhdq_xmm>, E2<HELPER_punpckhqdq_xmm>, __, __}},
    {0x16, {SP, SP, SP, __}}, {0x17, {SP, SP, __, __}},
    {0x28, {SP, SP, __, __}}, {0x29, {SP, SP, __, __}},
    {0x2a, {SP, SP, SP, SP}}, {0x2b, {SP, SP, SP, SP}}, {0x2c, {SP, SP, SP, SP}}, {0x2d, {SP, SP, SP, SP}},
    {0x2e, {E2<HELPER_ucomiss>, E2<HELPER_ucomisd>, __, __}},
    {0x2f, {E2<HELPER_comiss>, E2<HELPER_comisd>, __, __}},
    {0x38, {SP, SP, __, SP}}, {0x3a, {SP, SP, __, __}},
    {0x50, {SP, SP, __, __}},
    {0x51, {FP(sqrt)}},
    {0x52, {E2<HELPER_rsqrtps>, __, E2<HELPER_rsqrtss>, __}},
    {0x53, {E2<HELPER_rcpps>, __, E2<HELPER_rcpss>, __}},
    {0x54, {E2<HELPER_pand_xmm>, E2<HELPER_pand_xmm>, __, __}},
    {0x55, {E2<HELPER_pandn_xmm>, E2<HELPER_pandn_xmm>, __, __}},
    {0x56, {E2<HELPER_por_xmm>, E2<HELPER_por_xmm>, __, __}},
    {0x57, {E2<HELPER_pxor_xmm>, E2<HELPER_pxor_xmm>, __, __}},
    {0x58, {FP(add)}}, {0x59, {FP(mul)}},
    {0x5a, {E2<HELPER_cvtps2pd>, E2<HELPER_cvtpd2ps>, E2<HELPER_cvtss2sd>, E2<HELPER_cvtsd2ss>}},
    {0x5b, {E2<HELPER_cvtdq2ps>, E2<HELPER_cvtps2dq>, E2<HELPER_cvttps2dq>, __}},
    {0x5c, {FP(sub)}}, {0x5d, {FP(min)}}, {0x5e, {FP(div)}}, {0x5f, {FP(max)}},
    {0x60, {MX(punpcklbw)}}, {0x61, {MX(punpcklwd)}}, {0x62, {MX(punpckldq)}}, {0x63, {MX(packsswb)}},
    {0x64, {MX(pcmpgtb)}}, {0x65, {MX(pcmpgtw)}}, {0x66, {MX(pcmpgtl)}}, {0x67, {MX(packuswb)}},
    {0x68, {MX(punpckhbw)}}, {0x69, {MX(punpckhwd)}}, {0x6a, {MX(punpckhdq)}}, {0x6b, {MX(packssdw)}},
    {0x6c, {__, E2<HELPER_punpcklqdq_xmm>, __, __}}, {0x6d, {__, E2<HELPER_punpckhqdq_xmm>, __, __}},
    {0x6e, {SP, SP, __, __}}, {0x6f, {SP, SP, SP, __}},
    {0x70, {E3<HELPER_pshufw_mmx>, E3<HELPER_pshufd_xmm>, E3<HELPER_pshufhw_xmm>, E3<HELPER_pshuflw_xmm>}},
    {0x71, {SP, SP, __, __}}, {0x72, {SP, SP, __, __}}, {0x73, {SP, SP, __, __}},
    {0x74, {MX(pcmpeqb)}}, {0x75, {MX(pcmpeqw)}}, {0x76, {MX(pcmpeql)}},
    {0x77, {NH, __, __, __}},
    {0x78, {__, SP, __, SP}},
    {0x79, {__, E2<HELPER_extrq_r>, __, E2<HELPER_insertq_r>}},
    {0x7c, {__, E2<HELPER_haddpd>, __, E2<HELPER_haddps>}},
    {0x7d, {__, E2<HELPER_hsubpd>, __, E2<HELPER_hsubps>}},
    {0x7e, {SP, SP, SP, __}}, {0x7f, {SP, SP, SP, __}},
    {0xc2, {FP(cmpeq)}},
    {0xc4, {SP, SP, __, __}}, {0xc5, {SP, SP, __, __}},
    {0xc6, {E3<HELPER_shufps>, E3<HELPER_shufpd>, __, __}},
    {0xd0, {__, E2<HELPER_addsubpd>, __, E2<HELPER_addsubps>}},
    {0xd1, {MX(psrlw)}}, {0xd2, {MX(psrld)}}, {0xd3, {MX(psrlq)}}, {0xd4, {MX(paddq)}}, {0xd5, {MX(pmullw)}},
    {0xd6, {__, SP, SP, SP}}, {0xd7, {SP, SP, __, __}},
    {0xd8, {MX(psubusb)}}, {0xd9, {MX(psubusw)}}, {0xda, {MX(pminub)}}, {0xdb, {MX(pand)}},
    {0xdc, {MX(paddusb)}}, {0xdd, {MX(paddusw)}}, {0xde, {MX(pmaxub)}}, {0xdf, {MX(pandn)}},
    {0xe0, {MX(pavgb)}}, {0xe1, {MX(psraw)}}, {0xe2, {MX(psrad)}}, {0xe3, {MX(pavgw)}},
    {0xe4, {MX(pmulhuw)}}, {0xe5, {MX(pmulhw)}},
    {0xe6, {__, E2<HELPER_cvttpd2dq>, E2<HELPER_cvtdq2pd>, E2<HELPER_cvtpd2dq>}},
    {0xe7, {SP, SP, __, __}},
    {0xe8, {MX(psubsb)}}, {0xe9, {MX(psubsw)}}, {0xea, {MX(pminsw)}}, {0xeb, {MX(por)}},
    {0xec, {MX(paddsb)}}, {0xed, {MX(paddsw)}}, {0xee, {MX(pmaxsw)}}, {0xef, {MX(pxor)}},
    {0xf0, {__, __, __, SP}},
    {0xf1, {MX(psllw)}}, {0xf2, {MX(pslld)}}, {0xf3, {MX(psllq)}}, {0xf4, {MX(pmuludq)}},
    {0xf5, {MX(pmaddwd)}}, {0xf6, {MX(psadbw)}},
    {0xf7, {E3<HELPER_maskmov_mmx>, E3<HELPER_maskmov_xmm>, __, __}},
    {0xf8, {MX(psubb)}}, {0xf9, {MX(psubw)}}, {0xfa, {MX(psubl)}}, {0xfb, {MX(psubq)}},
    {0xfc, {MX(paddb)}}, {0xfd, {MX(paddw)}}, {0xfe, {MX(paddl)}},
};

struct ShiftRow {
    uint8_t b, reg;
    // No prefix, then 66. Two columns are enough because prefix_rows leaves F3 and F2 empty for 71
    // to 73, which stops the decoder before it could index here with class 2 or 3.
    SseCell cells[2];
};

// The unprefixed cells are called with the count placed in the MMX scratch slot. In the 66 column
// the decoder tests only the cell's kind and then emits the host's own shift, so those cells mark
// which forms exist.
constexpr ShiftRow shift_rows[] = {
    {0x71, 2, {MX2(psrlw)}}, {0x71, 4, {MX2(psraw)}}, {0x71, 6, {MX2(psllw)}},
    {0x72, 2, {MX2(psrld)}}, {0x72, 4, {MX2(psrad)}}, {0x72, 6, {MX2(pslld)}},
    {0x73, 2, {MX2(psrlq)}}, {0x73, 3, {__, E2<HELPER_psrldq_xmm>}},
    {0x73, 6, {MX2(psllq)}}, {0x73, 7, {__, E2<HELPER_pslldq_xmm>}},
};

struct MapRow {
    uint8_t t;
    // The MMX cell, the XMM cell and the feature mask, which is tested against CPUID leaf 1 ECX; a
    // zero mask would raise #UD on every CPU.
    SSEOpEntry entry;
};

constexpr uint32_t SSSE3 = CPUID_EXT_SSSE3, SSE41 = CPUID_EXT_SSE41, SSE42 = CPUID_EXT_SSE42;

#define SSSE3_PAIR(n) {E2<HELPER_##n##_mmx>, E2<HELPER_##n##_xmm>, SSSE3}
// The empty MMX cell makes the form without a 66 prefix raise #UD.
#define SSE41_XMM(n) {__, E2<HELPER_##n##_xmm>, SSE41}
#define SSE41_IMM(n) {__, E3<HELPER_##n##_xmm>, SSE41}
#define SSE42_IMM(n) {__, E3<HELPER_##n##_xmm>, SSE42}

// The decoder also keys on t outside this list: map_0f38_source_bytes gives the width of a memory
// source, 16 unless listed there, and 17 marks the flags as set. A new row that reads less or
// changes flags needs an entry there too.
constexpr MapRow map_0f38_rows[] = {
    {0x00, SSSE3_PAIR(pshufb)}, {0x01, SSSE3_PAIR(phaddw)}, {0x02, SSSE3_PAIR(phaddd)},
    {0x03, SSSE3_PAIR(phaddsw)}, {0x04, SSSE3_PAIR(pmaddubsw)}, {0x05, SSSE3_PAIR(phsubw)},
    {0x06, SSSE3_PAIR(phsubd)}, {0x07, SSSE3_PAIR(phsubsw)}, {0x08, SSSE3_PAIR(psignb)},
    {0x09, SSSE3_PAIR(psignw)}, {0x0a, SSSE3_PAIR(psignd)}, {0x0b, SSSE3_PAIR(pmulhrsw)},
    {0x1c, SSSE3_PAIR(pabsb)}, {0x1d, SSSE3_PAIR(pabsw)}, {0x1e, SSSE3_PAIR(pabsd)},
    {0x10, SSE41_XMM(pblendvb)}, {0x14, SSE41_XMM(blendvps)}, {0x15, SSE41_XMM(blendvpd)},
    {0x17, SSE41_XMM(ptest)},
    {0x20, SSE41_XMM(pmovsxbw)}, {0x21, SSE41_XMM(pmovsxbd)}, {0x22, SSE41_XMM(pmovsxbq)},
    {0x23, SSE41_XMM(pmovsxwd)}, {0x24, SSE41_XMM(pmovsxwq)}, {0x25, SSE41_XMM(pmovsxdq)},
    {0x28, SSE41_XMM(pmuldq)}, {0x29, SSE41_XMM(pcmpeqq)}, {0x2a, {__, SP, SSE41}},
    {0x2b, SSE41_XMM(packusdw)},
    {0x30, SSE41_XMM(pmovzxbw)}, {0x31, SSE41_XMM(pmovzxbd)}, {0x32, SSE41_XMM(pmovzxbq)},
    {0x33, SSE41_XMM(pmovzxwd)}, {0x34, SSE41_XMM(pmovzxwq)}, {0x35, SSE41_XMM(pmovzxdq)},
    {0x37, {__, E2<HELPER_pcmpgtq_xmm>, SSE42}},
    {0x38, SSE41_XMM(pminsb)}, {0x39, SSE41_XMM(pminsd)}, {0x3a, SSE41_XMM(pminuw)},
    {0x3b, SSE41_XMM(pminud)}, {0x3c, SSE41_XMM(pmaxsb)}, {0x3d, SSE41_XMM(pmaxsd)},
    {0x3e, SSE41_XMM(pmaxuw)}, {0x3f, SSE41_XMM(pmaxud)}, {0x40, SSE41_XMM(pmulld)},
    {0x41, SSE41_XMM(phminposuw)},
};

// The special rows go to insert_extract, which fetches its own immediate and treats any t other
// than 14 to 17, 20 and 21 as 22, so a further special row needs its own case there.
constexpr MapRow map_0f3a_rows[] = {
    {0x08, SSE41_IMM(roundps)}, {0x09, SSE41_IMM(roundpd)}, {0x0a, SSE41_IMM(roundss)},
    {0x0b, SSE41_IMM(roundsd)}, {0x0c, SSE41_IMM(blendps)}, {0x0d, SSE41_IMM(blendpd)},
    {0x0e, SSE41_IMM(pblendw)},
    {0x0f, {E3<HELPER_palignr_mmx>, E3<HELPER_palignr_xmm>, SSSE3}},
    {0x14, {__, SP, SSE41}}, {0x15, {__, SP, SSE41}}, {0x16, {__, SP, SSE41}}, {0x17, {__, SP, SSE41}},
    {0x20, {__, SP, SSE41}}, {0x21, {__, SP, SSE41}}, {0x22, {__, SP, SSE41}},
    {0x40, SSE41_IMM(dpps)}, {0x41, SSE41_IMM(dppd)}, {0x42, SSE41_IMM(mpsadbw)},
    {0x60, SSE42_IMM(pcmpestrm)}, {0x61, SSE42_IMM(pcmpestri)}, {0x62, SSE42_IMM(pcmpistrm)},
    {0x63, SSE42_IMM(pcmpistri)},
};

struct SuffixRow {
    uint8_t suffix;
    SseCell cell;
};

// The suffix comes after the modrm and address bytes, so the operands are already set up when the
// cell is looked up. An unlisted suffix raises #UD.
constexpr SuffixRow amd3dnow_rows[] = {
    {0x0c, E2<HELPER_pi2fw>}, {0x0d, E2<HELPER_pi2fd>}, {0x1c, E2<HELPER_pf2iw>}, {0x1d, E2<HELPER_pf2id>},
    {0x8a, E2<HELPER_pfnacc>}, {0x8e, E2<HELPER_pfpnacc>}, {0x90, E2<HELPER_pfcmpge>},
    {0x94, E2<HELPER_pfmin>}, {0x96, E2<HELPER_pfrcp>}, {0x97, E2<HELPER_pfrsqrt>},
    {0x9a, E2<HELPER_pfsub>}, {0x9e, E2<HELPER_pfadd>}, {0xa0, E2<HELPER_pfcmpgt>},
    {0xa4, E2<HELPER_pfmax>}, {0xa6, E2<HELPER_movq>}, {0xa7, E2<HELPER_movq>},
    {0xaa, E2<HELPER_pfsubr>}, {0xae, E2<HELPER_pfacc>}, {0xb0, E2<HELPER_pfcmpeq>},
    {0xb4, E2<HELPER_pfmul>}, {0xb6, E2<HELPER_movq>}, {0xb7, E2<HELPER_pmulhrw_mmx>},
    {0xbb, E2<HELPER_pswapd>}, {0xbf, E2<HELPER_pavgb_mmx>},
};

#undef MX
#undef FP
#undef MX2
#undef SSSE3_PAIR
#undef SSE41_XMM
#undef SSE41_IMM
#undef SSE42_IMM

// Expands a sparse row list into a directly indexed table. If two rows name the same slot, the
// later one silently replaces the earlier.
template <class Table, class Rows, class Place> constexpr Table spread(const Rows &rows, Place place)
{
    // Value-initialised, so slots that no row fills equal the __ cell and count as absent.
    Table t{};
    for (const auto &r : rows)
        place(t, r);
    return t;
}

} // namespace

const SseTable<256, 4> sse_prefix_op_table = spread<SseTable<256, 4>>(prefix_rows, [](auto &t, const PrefixRow &r) {
    for (int c = 0; c < 4; c++)
        t[r.b][c] = r.cells[c];
});

const SseTable<24, 2> sse_shift_imm_op_table = spread<SseTable<24, 2>>(shift_rows, [](auto &t, const ShiftRow &r) {
    // The decoder repeats this index formula, so both must change together. 71, 72 and 73 give
    // groups 0, 1 and 2: 73 /7 lands at 2 * 8 + 7 = 23, the last slot.
    t[((r.b - 1) & 3) * 8 + r.reg] = {r.cells[0], r.cells[1]};
});

// Row 0 converts from an integer, row 1 is opcode 2C and row 2 is 2D. The column is the prefix
// class minus 2, so F2 0F 2D reads row 2, column 1, cvtsd2si; the last two columns are not
// indexed.
const SseTable<3, 4> sse_int_convert_op_table = {{
    {E2<HELPER_cvtsi2ss>, E2<HELPER_cvtsi2sd>, __, __},
    {ER<HELPER_cvttss2si>, ER<HELPER_cvttsd2si>, __, __},
    {ER<HELPER_cvtss2si>, ER<HELPER_cvtsd2si>, __, __},
}};

const std::array<SSEOpEntry, 256> sse_0f38_op_table = spread<std::array<SSEOpEntry, 256>>(
    map_0f38_rows, [](auto &t, const MapRow &r) { t[r.t] = r.entry; });

const std::array<SSEOpEntry, 256> sse_0f3a_op_table = spread<std::array<SSEOpEntry, 256>>(
    map_0f3a_rows, [](auto &t, const MapRow &r) { t[r.t] = r.entry; });

const std::array<SseCell, 256> amd3dnow_op_table = spread<std::array<SseCell, 256>>(
    amd3dnow_rows, [](auto &t, const SuffixRow &r) { t[r.suffix] = r.cell; });

#define CMP_ROW(p) {E2<HELPER_cmp##p##ps>, E2<HELPER_cmp##p##pd>, E2<HELPER_cmp##p##ss>, E2<HELPER_cmp##p##sd>}
// The row is the immediate predicate, so this order is fixed; the decoder rejects values above 7
// before indexing. 66 0F C2 with immediate 5 reads row 5, column 1, cmpnltpd.
const SseTable<8, 4> sse_cmp_op_table = {{
    CMP_ROW(eq), CMP_ROW(lt), CMP_ROW(le), CMP_ROW(unord), CMP_ROW(neq), CMP_ROW(nlt), CMP_ROW(nle), CMP_ROW(ord),
}};
#undef CMP_ROW
