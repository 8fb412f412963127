// MMX and SSE integer helpers against the host's own MMX and SSE2 instructions on random and
// edge-case operands, with aliased operands, plus the byte shifts, shuffles and MMX switching.
#include <gtest/gtest.h>

#include <cstring>
#include <emmintrin.h>
#include <mmintrin.h>
#include <random>
#include <xmmintrin.h>

#include "cpu-x86/cpu.h"
#include "test-support.h"

namespace {

// Runs the emulated SIMD helpers and the host's intrinsics on the same bits and compares the
// results byte for byte. Two tables pair each helper with a host function, and operands supplies
// the values, crossed with themselves; vec128 and host128 carry the bits between the emulator's
// type and the compiler's. The helpers work in place, overwriting their first operand, so the
// loops hand them copies and keep the inputs for the host and the failure message. Operations that
// need a constant immediate on the host are checked lane by lane against worked values, and the
// last test follows the x87 state that MMX shares.
X86Vec128 vec128(__m128i v)
{
    X86Vec128 r;
    memcpy(&r, &v, 16);
    return r;
}

// The inverse of vec128. Copying with memcpy avoids any assumption about the alignment of
// X86Vec128 or about reading one type through a pointer to another.
__m128i host128(const X86Vec128 &v)
{
    __m128i r;
    memcpy(&r, &v, 16);
    return r;
}

// Returns 67 vectors: nine edge values for the low half times three for the high half, then 40
// random ones. The order matters, since XmmFamilyMatchesHost picks entry 20 by index.
std::vector<X86Vec128> operands()
{
    std::vector<X86Vec128> v;
    // The fixed seed gives the same operands on every run of a build, so a reported failure can be
    // reproduced.
    std::mt19937 rng(77);
    // Besides sign and saturation limits, the list holds values that matter as shift counts. For
    // word shifts 15 is the last count that leaves a bit and 16 clears the lane. 0x100000000 has
    // its low 32 bits clear, so a helper that read just those bits would shift by 0, where the
    // 64-bit count calls for an empty result.
    const uint64_t edge[] = {0, ~0ull, 0x8000800080008000ull, 0x7fff7fff7fff7fffull, 0x0100ff00017f8081ull,
                             0x00000000ffffffffull, 0x000000000000000full, 0x0000000000000010ull, 0x100000000ull};
    // Varying the high half shows that a shift takes its count from the low 64 bits alone, and
    // gives the high lanes extreme values too.
    for (uint64_t a : edge)
        for (uint64_t b : {edge[0], edge[1], edge[4]})
            v.push_back(X86Vec128{.q = {a, b}});
    for (int i = 0; i < 40; i++) {
        X86Vec128 x;
        // The generator yields 32 bits at a time, so two draws fill one 64-bit half. The cast must
        // come before the shift, which would otherwise be done in a narrower type.
        x.q[0] = ((uint64_t)rng() << 32) | rng();
        x.q[1] = ((uint64_t)rng() << 32) | rng();
        v.push_back(x);
    }
    return v;
}

// One row pairs a helper with its host equivalent. The helper's first pointer is both an input and
// the destination; the host function takes the same two operands in the same order and returns the
// result.
struct XmmCase {
    const char *name;
    void (*helper)(X86Vec128 *, X86Vec128 *);
    __m128i (*host)(__m128i, __m128i);
};

TEST(SimdHelpers, XmmFamilyMatchesHost)
{
    // Operand order counts for the subtractions, compares, packs and unpacks, and for pandn, which
    // inverts its first operand: a is the destination throughout. Lambdas without captures turn
    // into plain function pointers, which gives the table something to store for each intrinsic.
    const XmmCase cases[] = {
        {"psrlw", psrlw_xmm, [](__m128i a, __m128i b) { return _mm_srl_epi16(a, b); }},
        {"psraw", psraw_xmm, [](__m128i a, __m128i b) { return _mm_sra_epi16(a, b); }},
        {"psllw", psllw_xmm, [](__m128i a, __m128i b) { return _mm_sll_epi16(a, b); }},
        {"psrld", psrld_xmm, [](__m128i a, __m128i b) { return _mm_srl_epi32(a, b); }},
        {"psrad", psrad_xmm, [](__m128i a, __m128i b) { return _mm_sra_epi32(a, b); }},
        {"pslld", pslld_xmm, [](__m128i a, __m128i b) { return _mm_sll_epi32(a, b); }},
        {"psrlq", psrlq_xmm, [](__m128i a, __m128i b) { return _mm_srl_epi64(a, b); }},
        {"psllq", psllq_xmm, [](__m128i a, __m128i b) { return _mm_sll_epi64(a, b); }},
        {"paddb", paddb_xmm, [](__m128i a, __m128i b) { return _mm_add_epi8(a, b); }},       {"paddw", paddw_xmm, [](__m128i a, __m128i b) { return _mm_add_epi16(a, b); }},
        {"paddl", paddl_xmm, [](__m128i a, __m128i b) { return _mm_add_epi32(a, b); }},      {"paddq", paddq_xmm, [](__m128i a, __m128i b) { return _mm_add_epi64(a, b); }},
        {"psubb", psubb_xmm, [](__m128i a, __m128i b) { return _mm_sub_epi8(a, b); }},       {"psubw", psubw_xmm, [](__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }},
        {"psubl", psubl_xmm, [](__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }},      {"psubq", psubq_xmm, [](__m128i a, __m128i b) { return _mm_sub_epi64(a, b); }},
        {"paddusb", paddusb_xmm, [](__m128i a, __m128i b) { return _mm_adds_epu8(a, b); }},  {"paddsb", paddsb_xmm, [](__m128i a, __m128i b) { return _mm_adds_epi8(a, b); }},
        {"psubusb", psubusb_xmm, [](__m128i a, __m128i b) { return _mm_subs_epu8(a, b); }},  {"psubsb", psubsb_xmm, [](__m128i a, __m128i b) { return _mm_subs_epi8(a, b); }},
        {"paddusw", paddusw_xmm, [](__m128i a, __m128i b) { return _mm_adds_epu16(a, b); }}, {"paddsw", paddsw_xmm, [](__m128i a, __m128i b) { return _mm_adds_epi16(a, b); }},
        {"psubusw", psubusw_xmm, [](__m128i a, __m128i b) { return _mm_subs_epu16(a, b); }}, {"psubsw", psubsw_xmm, [](__m128i a, __m128i b) { return _mm_subs_epi16(a, b); }},
        {"pminub", pminub_xmm, [](__m128i a, __m128i b) { return _mm_min_epu8(a, b); }},     {"pmaxub", pmaxub_xmm, [](__m128i a, __m128i b) { return _mm_max_epu8(a, b); }},
        {"pminsw", pminsw_xmm, [](__m128i a, __m128i b) { return _mm_min_epi16(a, b); }},    {"pmaxsw", pmaxsw_xmm, [](__m128i a, __m128i b) { return _mm_max_epi16(a, b); }},
        {"pand", pand_xmm, [](__m128i a, __m128i b) { return _mm_and_si128(a, b); }},        {"pandn", pandn_xmm, [](__m128i a, __m128i b) { return _mm_andnot_si128(a, b); }},
        {"por", por_xmm, [](__m128i a, __m128i b) { return _mm_or_si128(a, b); }},           {"pxor", pxor_xmm, [](__m128i a, __m128i b) { return _mm_xor_si128(a, b); }},
        {"pcmpgtb", pcmpgtb_xmm, [](__m128i a, __m128i b) { return _mm_cmpgt_epi8(a, b); }}, {"pcmpgtw", pcmpgtw_xmm, [](__m128i a, __m128i b) { return _mm_cmpgt_epi16(a, b); }},
        {"pcmpgtl", pcmpgtl_xmm, [](__m128i a, __m128i b) { return _mm_cmpgt_epi32(a, b); }}, {"pcmpeqb", pcmpeqb_xmm, [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); }},
        {"pcmpeqw", pcmpeqw_xmm, [](__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }}, {"pcmpeql", pcmpeql_xmm, [](__m128i a, __m128i b) { return _mm_cmpeq_epi32(a, b); }},
        {"pmullw", pmullw_xmm, [](__m128i a, __m128i b) { return _mm_mullo_epi16(a, b); }},  {"pmulhuw", pmulhuw_xmm, [](__m128i a, __m128i b) { return _mm_mulhi_epu16(a, b); }},
        {"pmulhw", pmulhw_xmm, [](__m128i a, __m128i b) { return _mm_mulhi_epi16(a, b); }},  {"pavgb", pavgb_xmm, [](__m128i a, __m128i b) { return _mm_avg_epu8(a, b); }},
        {"pavgw", pavgw_xmm, [](__m128i a, __m128i b) { return _mm_avg_epu16(a, b); }},      {"pmuludq", pmuludq_xmm, [](__m128i a, __m128i b) { return _mm_mul_epu32(a, b); }},
        {"pmaddwd", pmaddwd_xmm, [](__m128i a, __m128i b) { return _mm_madd_epi16(a, b); }}, {"psadbw", psadbw_xmm, [](__m128i a, __m128i b) { return _mm_sad_epu8(a, b); }},
        {"packsswb", packsswb_xmm, [](__m128i a, __m128i b) { return _mm_packs_epi16(a, b); }}, {"packuswb", packuswb_xmm, [](__m128i a, __m128i b) { return _mm_packus_epi16(a, b); }},
        {"packssdw", packssdw_xmm, [](__m128i a, __m128i b) { return _mm_packs_epi32(a, b); }},
        {"punpcklbw", punpcklbw_xmm, [](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); }}, {"punpcklwd", punpcklwd_xmm, [](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }},
        {"punpckldq", punpckldq_xmm, [](__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }}, {"punpcklqdq", punpcklqdq_xmm, [](__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }},
        {"punpckhbw", punpckhbw_xmm, [](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); }}, {"punpckhwd", punpckhwd_xmm, [](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }},
        {"punpckhdq", punpckhdq_xmm, [](__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }}, {"punpckhqdq", punpckhqdq_xmm, [](__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }},
    };
    const auto ops = operands();
    int failures = 0;
    for (const XmmCase &c : cases) {
        for (const X86Vec128 &a : ops)
            for (const X86Vec128 &b : ops) {
                // Fresh copies for each pair, because the helper overwrites d and the next pair
                // needs a and b as they were.
                X86Vec128 d = a, s = b;
                c.helper(&d, &s);
                X86Vec128 want = vec128(c.host(host128(a), host128(b)));
                // The count goes up on a mismatch alone, because && skips it otherwise. Reports
                // stop after ten across the whole table, but those ten have already failed the
                // test.
                if (memcmp(&d, &want, 16) != 0 && failures++ < 10)
                    ADD_FAILURE() << c.name << std::hex << " d=" << a.q[1] << ":" << a.q[0] << " s=" << b.q[1] << ":"
                                  << b.q[0] << " got " << d.q[1] << ":" << d.q[0] << " want " << want.q[1] << ":"
                                  << want.q[0];
            }
        // The same register as both operands.
        X86Vec128 x = ops[20];
        // Entry 20 has 0xf in its low half and 0x0100ff00017f8081 in its high half, so in the
        // shifts the register is its own count, 15. For psrlw the low lanes become 0; a helper
        // that read the count again after writing them would shift the high lanes by 0 and leave
        // 0xff00 where 1 belongs.
        c.helper(&x, &x);
        X86Vec128 want = vec128(c.host(host128(ops[20]), host128(ops[20])));
        EXPECT_EQ(memcmp(&x, &want, 16), 0) << c.name << " aliased";
    }
}

// The 64-bit counterpart of XmmCase, with the same in-place convention.
struct MmxCase {
    const char *name;
    void (*helper)(X86Vec64 *, X86Vec64 *);
    __m64 (*host)(__m64, __m64);
};

TEST(SimdHelpers, MmxFamilyMatchesHost)
{
    // In packuswb the host intrinsic is named for its unsigned result; the inputs are signed
    // words, as in the 128-bit version.
    const MmxCase cases[] = {
        {"psrlw", psrlw_mmx, [](__m64 a, __m64 b) { return _mm_srl_pi16(a, b); }}, {"psraw", psraw_mmx, [](__m64 a, __m64 b) { return _mm_sra_pi16(a, b); }}, {"psllw", psllw_mmx, [](__m64 a, __m64 b) { return _mm_sll_pi16(a, b); }},
        {"psrld", psrld_mmx, [](__m64 a, __m64 b) { return _mm_srl_pi32(a, b); }}, {"psrad", psrad_mmx, [](__m64 a, __m64 b) { return _mm_sra_pi32(a, b); }}, {"pslld", pslld_mmx, [](__m64 a, __m64 b) { return _mm_sll_pi32(a, b); }},
        {"psrlq", psrlq_mmx, [](__m64 a, __m64 b) { return _mm_srl_si64(a, b); }}, {"psllq", psllq_mmx, [](__m64 a, __m64 b) { return _mm_sll_si64(a, b); }},
        {"paddb", paddb_mmx, [](__m64 a, __m64 b) { return _mm_add_pi8(a, b); }}, {"paddw", paddw_mmx, [](__m64 a, __m64 b) { return _mm_add_pi16(a, b); }}, {"paddl", paddl_mmx, [](__m64 a, __m64 b) { return _mm_add_pi32(a, b); }},
        {"paddq", paddq_mmx, [](__m64 a, __m64 b) { return _mm_add_si64(a, b); }}, {"psubb", psubb_mmx, [](__m64 a, __m64 b) { return _mm_sub_pi8(a, b); }}, {"psubw", psubw_mmx, [](__m64 a, __m64 b) { return _mm_sub_pi16(a, b); }},
        {"psubl", psubl_mmx, [](__m64 a, __m64 b) { return _mm_sub_pi32(a, b); }}, {"psubq", psubq_mmx, [](__m64 a, __m64 b) { return _mm_sub_si64(a, b); }},
        {"paddusb", paddusb_mmx, [](__m64 a, __m64 b) { return _mm_adds_pu8(a, b); }}, {"paddsb", paddsb_mmx, [](__m64 a, __m64 b) { return _mm_adds_pi8(a, b); }},
        {"psubusb", psubusb_mmx, [](__m64 a, __m64 b) { return _mm_subs_pu8(a, b); }}, {"psubsb", psubsb_mmx, [](__m64 a, __m64 b) { return _mm_subs_pi8(a, b); }},
        {"paddusw", paddusw_mmx, [](__m64 a, __m64 b) { return _mm_adds_pu16(a, b); }}, {"paddsw", paddsw_mmx, [](__m64 a, __m64 b) { return _mm_adds_pi16(a, b); }},
        {"psubusw", psubusw_mmx, [](__m64 a, __m64 b) { return _mm_subs_pu16(a, b); }}, {"psubsw", psubsw_mmx, [](__m64 a, __m64 b) { return _mm_subs_pi16(a, b); }},
        {"pminub", pminub_mmx, [](__m64 a, __m64 b) { return _mm_min_pu8(a, b); }}, {"pmaxub", pmaxub_mmx, [](__m64 a, __m64 b) { return _mm_max_pu8(a, b); }},
        {"pminsw", pminsw_mmx, [](__m64 a, __m64 b) { return _mm_min_pi16(a, b); }}, {"pmaxsw", pmaxsw_mmx, [](__m64 a, __m64 b) { return _mm_max_pi16(a, b); }},
        {"pand", pand_mmx, [](__m64 a, __m64 b) { return _mm_and_si64(a, b); }}, {"pandn", pandn_mmx, [](__m64 a, __m64 b) { return _mm_andnot_si64(a, b); }}, {"por", por_mmx, [](__m64 a, __m64 b) { return _mm_or_si64(a, b); }},
        {"pxor", pxor_mmx, [](__m64 a, __m64 b) { return _mm_xor_si64(a, b); }}, {"pcmpgtb", pcmpgtb_mmx, [](__m64 a, __m64 b) { return _mm_cmpgt_pi8(a, b); }},
        {"pcmpgtw", pcmpgtw_mmx, [](__m64 a, __m64 b) { return _mm_cmpgt_pi16(a, b); }}, {"pcmpgtl", pcmpgtl_mmx, [](__m64 a, __m64 b) { return _mm_cmpgt_pi32(a, b); }},
        {"pcmpeqb", pcmpeqb_mmx, [](__m64 a, __m64 b) { return _mm_cmpeq_pi8(a, b); }}, {"pcmpeqw", pcmpeqw_mmx, [](__m64 a, __m64 b) { return _mm_cmpeq_pi16(a, b); }},
        {"pcmpeql", pcmpeql_mmx, [](__m64 a, __m64 b) { return _mm_cmpeq_pi32(a, b); }}, {"pmullw", pmullw_mmx, [](__m64 a, __m64 b) { return _mm_mullo_pi16(a, b); }},
        {"pmulhuw", pmulhuw_mmx, [](__m64 a, __m64 b) { return _mm_mulhi_pu16(a, b); }}, {"pmulhw", pmulhw_mmx, [](__m64 a, __m64 b) { return _mm_mulhi_pi16(a, b); }},
        {"pavgb", pavgb_mmx, [](__m64 a, __m64 b) { return _mm_avg_pu8(a, b); }}, {"pavgw", pavgw_mmx, [](__m64 a, __m64 b) { return _mm_avg_pu16(a, b); }},
        {"pmuludq", pmuludq_mmx, [](__m64 a, __m64 b) { return _mm_mul_su32(a, b); }}, {"pmaddwd", pmaddwd_mmx, [](__m64 a, __m64 b) { return _mm_madd_pi16(a, b); }},
        {"psadbw", psadbw_mmx, [](__m64 a, __m64 b) { return _mm_sad_pu8(a, b); }}, {"packsswb", packsswb_mmx, [](__m64 a, __m64 b) { return _mm_packs_pi16(a, b); }},
        {"packuswb", packuswb_mmx, [](__m64 a, __m64 b) { return _mm_packs_pu16(a, b); }}, {"packssdw", packssdw_mmx, [](__m64 a, __m64 b) { return _mm_packs_pi32(a, b); }},
        {"punpcklbw", punpcklbw_mmx, [](__m64 a, __m64 b) { return _mm_unpacklo_pi8(a, b); }}, {"punpcklwd", punpcklwd_mmx, [](__m64 a, __m64 b) { return _mm_unpacklo_pi16(a, b); }},
        {"punpckldq", punpckldq_mmx, [](__m64 a, __m64 b) { return _mm_unpacklo_pi32(a, b); }}, {"punpckhbw", punpckhbw_mmx, [](__m64 a, __m64 b) { return _mm_unpackhi_pi8(a, b); }},
        {"punpckhwd", punpckhwd_mmx, [](__m64 a, __m64 b) { return _mm_unpackhi_pi16(a, b); }}, {"punpckhdq", punpckhdq_mmx, [](__m64 a, __m64 b) { return _mm_unpackhi_pi32(a, b); }},
    };
    const auto ops = operands();
    int failures = 0;
    for (const MmxCase &c : cases)
        for (const X86Vec128 &a128 : ops)
            for (const X86Vec128 &b128 : ops) {
                // Just the low halves are used, so an edge value turns up three times here, once
                // for each high half it was paired with.
                X86Vec64 a{.q = {a128.q[0]}}, b{.q = {b128.q[0]}}, d = a, s = b;
                c.helper(&d, &s);
                __m64 ha, hb;
                // The host gets a and b, not d and s, since the helper has already replaced d.
                memcpy(&ha, &a, 8);
                memcpy(&hb, &b, 8);
                __m64 hr = c.host(ha, hb);
                uint64_t want;
                memcpy(&want, &hr, 8);
                // Host MMX code can occupy the x87 registers, and until they are released x87
                // arithmetic elsewhere in the process may fail. The result is copied into an
                // integer first, so nothing is left in an MMX register by then.
                _mm_empty();
                if (d.q[0] != want && failures++ < 10)
                    ADD_FAILURE() << c.name << std::hex << " d=" << a.q[0] << " s=" << b.q[0] << " got " << d.q[0]
                                  << " want " << want;
            }
}

TEST(SimdHelpers, ByteShiftsShufflesAndMasks)
{
    X86Vec128 x, count{};
    // Bytes run from 1 to 16, so none is zero and a zero in a result must have been shifted in.
    for (int i = 0; i < 16; i++)
        x.b[i] = (uint8_t)(i + 1);
    // The shift is in bytes. 15 leaves a single byte, and 16 and above clear the register, with no
    // wrap to a smaller count.
    for (uint32_t n : {0u, 1u, 5u, 15u, 16u, 255u}) {
        X86Vec128 r = x, l = x;
        count.l[0] = n;
        psrldq_xmm(&r, &count);
        pslldq_xmm(&l, &count);
        for (uint32_t i = 0; i < 16; i++) {
            // For n = 5, byte 0 of the right shift is x.b[5] = 6, byte 10 is x.b[15] = 16, and
            // bytes 11 to 15 are zero. The left shift mirrors this: bytes 0 to 4 are zero and byte
            // 5 is x.b[0] = 1.
            EXPECT_EQ(r.b[i], i + n < 16 ? x.b[i + n] : 0) << n;
            EXPECT_EQ(l.b[i], n <= i && n < 16 ? x.b[i - n] : 0) << n;
        }
    }
    X86Vec128 y = {.l = {1, 2, 3, 4}};
    // 0x1b selects lanes 3, 2, 1, 0 and so reverses them. Source and destination are the same
    // register; a helper that wrote lane 0 before reading it for lane 3 would leave 4 there in
    // place of 1.
    pshufd_xmm(&y, &y, 0x1b);
    EXPECT_EQ(y.l[0], 4u);
    EXPECT_EQ(y.l[3], 1u);
    // Two bits per lane, lowest lane first: 0x00 repeats lane 0, 0x1b reverses, 0xe4 keeps the
    // order, and 0x93 rotates, taking lanes 3, 0, 1, 2.
    for (int imm : {0x00, 0x1b, 0xe4, 0x93}) {
        // The _mm_set functions take the highest lane first, so d.l[0] is 0x4444 and s.w[0] is 8.
        X86Vec128 d = vec128(_mm_set_epi32(0x1111, 0x2222, 0x3333, 0x4444)), s = vec128(_mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8));
        X86Vec128 r = d;
        pshuflw_xmm(&r, &s, imm);
        // The host's shuffles take only constant immediates: the lanes are checked directly.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(r.w[k], s.w[(imm >> (2 * k)) & 3]);
        // The upper half comes from the source; the old contents of the destination are not kept.
        EXPECT_EQ(r.q[1], s.q[1]);
        r = d;
        // The two low lanes are picked from the destination and the two high ones from the source.
        // With 0x93, lane 0 is d.l[3] = 0x1111 and lane 3 is s.l[2].
        shufps(&r, &s, imm);
        EXPECT_EQ(r.l[0], d.l[imm & 3]);
        EXPECT_EQ(r.l[3], s.l[(imm >> 6) & 3]);
    }
    X86Vec128 sh = vec128(_mm_set_epi64x(0x2222, 0x1111)), other = vec128(_mm_set_epi64x(0x4444, 0x3333));
    // Bit 0 of the immediate picks the low result from sh and bit 1 the high result from other.
    // The value 2 therefore keeps sh.q[0] and takes other.q[1].
    shufpd(&sh, &other, 2);
    EXPECT_EQ(sh.q[0], 0x1111u);
    EXPECT_EQ(sh.q[1], 0x4444u);
    X86Vec64 m{.q = {0x0123456789abcdefull}};
    X86Vec64 w = m;
    // Reverses the four words in place, with the same overlap of source and destination as in the
    // pshufd check.
    pshufw_mmx(&w, &w, 0x1b);
    EXPECT_EQ(w.q[0], 0xcdef89ab45670123ull);
    // One bit per byte, taken from its sign, lowest byte first. The bytes ef, cd, ab and 89 have
    // it set and 67, 45, 23 and 01 do not, which gives 0x0f.
    EXPECT_EQ(pmovmskb_mmx(&m), 0x0fu);
    // Both -1 and -128 count as negative while 1, 2 and 3 do not. The set bits are 15, 13, 8 and
    // 0, so the mask is 0xa101.
    X86Vec128 b = vec128(_mm_set_epi8(-1, 0, -1, 0, 1, 2, 3, -128, 0, 0, 0, 0, 0, 0, 0, -1));
    EXPECT_EQ(pmovmskb_xmm(&b), (uint32_t)_mm_movemask_epi8(host128(b)));
    // Starts with all bits set, so that the clearing of the upper 96 bits by the 32-bit move can
    // be seen.
    X86Vec128 t{.q = {~0ull, ~0ull}};
    movl_mm_T0_xmm(&t, 0x5a);
    EXPECT_EQ(t.q[0], 0x5au);
    EXPECT_EQ(t.q[1], 0u);
}

TEST(SimdHelpers, MmxUseOfTheX87Registers)
{
    X86CPUState *env = test_cpu_start("coreduo");
    // A nonzero top, so that its reset by enter_mmx shows. MMX registers are fixed slots, and with
    // the top at 0 slot 2 is both mm2 and ST(2).
    env->fptop = 5;
    // A marker in the part of the slot above the 64 bits that MMX uses.
    env->fpregs[2].bits.exp = 0x1234;
    enter_mmx();
    EXPECT_EQ(env->fptop, 0u);
    // Tag 0 means the slot is in use and 1 that it is empty. Entering MMX marks all slots used,
    // and emms below marks them empty again so that x87 code can push.
    for (uint8_t t : env->fptags)
        EXPECT_EQ(t, 0);
    X86Vec64 one{.q = {1}};
    paddq_mmx(&env->fpregs[2].mmx, &one);
    EXPECT_EQ(env->fpregs[2].bits.exp, 0x1234);  // only the low 8 bytes of the slot change
    emms();
    for (uint8_t t : env->fptags)
        EXPECT_EQ(t, 1);
    EXPECT_EQ(env->fptop, 0u);
    // The move runs after emms, which changed the tags and the top but not the way the slots are
    // addressed.
    movq(&env->fpregs[3].mmx, &env->fpregs[2].mmx);
    EXPECT_EQ(env->fpregs[3].mmx.q[0], env->fpregs[2].mmx.q[0]);
    // This test has no fixture to tidy up after it, so it clears the current CPU itself.
    cpu_current = nullptr;
}

} // namespace
