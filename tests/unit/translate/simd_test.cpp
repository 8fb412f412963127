// MMX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2 and SSE4a instructions run in the engine and on the
// host CPU from the same registers and memory (random, raw and edge vectors: NaNs, infinities,
// denormals, saturation limits; the string compares' control bytes), for every extension the
// host reports. Also: the decoder's gating and table rules, memory operands that end at a page
// followed by a missing one, MXCSR's rounding direction against the x87 one, and 3DNow!, which
// the host lacks, against values computed here from the instruction definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cpuid.h>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/simd.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

// The values index isa_names, so both lists keep the same order. The part after ISA_ is also what
// SIMD_ROWS uses as its first column: ROW pastes the two together, so a new extension needs an
// enumerator, a name at the same position, a case in host_has and a TEST of its own.
enum Isa { ISA_MMX, ISA_SSE, ISA_SSE2, ISA_SSE3, ISA_SSSE3, ISA_SSE41, ISA_SSE42, ISA_SSE4A };
const char *const isa_names[] = {"MMX", "SSE", "SSE2", "SSE3", "SSSE3", "SSE4.1", "SSE4.2", "SSE4a"};

// Reads the feature bits of CPUID leaf 1, and for SSE4a those of extended leaf 0x80000001. The
// four words start at zero so that a leaf the CPU does not offer reads as no feature at all.
bool host_has(Isa isa)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    switch (isa) {
    case ISA_MMX: return d & (1u << 23);
    case ISA_SSE: return d & (1u << 25);
    case ISA_SSE2: return d & (1u << 26);
    case ISA_SSE3: return c & 1u;
    case ISA_SSSE3: return c & (1u << 9);
    case ISA_SSE41: return c & (1u << 19);
    case ISA_SSE42: return c & (1u << 20);
    case ISA_SSE4A:
        // The second query overwrites the leaf 1 words, which is harmless as this case returns at
        // once. __get_cpuid gives 0 for a leaf above the CPU's maximum, and the && then keeps the
        // bit test from deciding on leaf 1's ECX.
        return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 6));
    }
    return false;
}

// The engine's CPU model reports the three-byte maps' extensions (and 3DNow! where asked) for
// the life of the guard.
class EngineFeatures {
public:
    // Both feature words are saved even when 3DNow! is not asked for, so the destructor can
    // restore them without knowing which were changed. The bits are ORed in, so whatever the model
    // already reported stays reported.
    explicit EngineFeatures(bool amd3dnow = false)
        : env_(harness_cpu()), ecx_(env_->cpuid_ext_features), ext2_(env_->cpuid_ext2_features)
    {
        env_->cpuid_ext_features |= CPUID_EXT_SSSE3 | CPUID_EXT_SSE41 | CPUID_EXT_SSE42;
        if (amd3dnow)
            env_->cpuid_ext2_features |= CPUID_EXT2_3DNOW;
    }
    // Puts back the saved words, also when a test leaves early through an ASSERT or a skip. Guards
    // that are nested unwind in reverse order, so the outer one's state is in force again after
    // the inner one ends.
    ~EngineFeatures()
    {
        env_->cpuid_ext_features = ecx_;
        env_->cpuid_ext2_features = ext2_;
    }

private:
    // env_ has to stay declared before the saved words: members are initialised in declaration
    // order, and the initialisers of ecx_ and ext2_ read through env_.
    X86CPUState *env_;
    uint32_t ecx_, ext2_;
};

// ---- Start states ----

enum Vectors { V_FLOATS, V_RAW, V_EDGE };

// Copying the bytes keeps a NaN's payload and sign as they are and avoids reading a float through
// a pointer to another type, which the language leaves undefined.
uint32_t f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

uint64_t f64_bits(double f)
{
    uint64_t u;
    memcpy(&u, &f, 8);
    return u;
}

// xmm0-3 hold single-precision lanes, xmm4-7 double-precision ones (for V_FLOATS and V_EDGE).
HarnessFpu make_fpu(Vectors kind, uint32_t seed, uint32_t rounding = 0)
{
    HarnessFpu f;
    // 0x1f80 masks the six floating-point exceptions, so NaN, overflow and inexact inputs give
    // results instead of trapping. The direction goes to bits 13-14: 0 is nearest, 1 down, 2 up
    // and 3 toward zero, so rounding 3 gives 0x7f80.
    f.mxcsr = 0x1f80 | rounding << 13;
    // The generator is seeded from the argument alone, so a row that fails for one state fails
    // again on the next run. Adding or removing a draw below changes the values that follow it.
    std::mt19937 rng(seed);
    // Besides NaNs, infinities, zeros and denormals there are values around a conversion's limits:
    // 0x4f000000 is 2^31, the first float too large for a signed 32-bit integer, and 0x4effffff is
    // the float just below it. The same words are also read as packed integers by the integer
    // rows.
    static const uint32_t edge32[] = {
        0x7fc00000, 0xffc00000, 0x7f800001, 0x7fa00000, 0x7f800000, 0xff800000, 0x00000000, 0x80000000,
        0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbfc00000, 0x4f000000,
        0xcf000000, 0x4effffff, 0x3f000000, 0x40490fdb, 0x00007fff, 0x00008000, 0x7fff8000, 0x80007fff,
        0xff80ff7f, 0x017f80ff, 0xffffffff, 0x7fffffff, 0x3fc00000, 0xbf000000, 0x4b000001, 0xc0200000};
    // 0x41dfffffffc00000 is 2147483647, the largest value that converts to a signed 32-bit
    // integer. 0xc1e0000000100000 is -2147483648.5, where the rounding direction decides whether
    // the conversion still fits: down leaves the range, toward zero does not. 0x36a0000000000000
    // is 2^-149, the smallest float denormal, for the narrowing conversions.
    static const uint64_t edge64[] = {
        0x7ff8000000000000, 0xfff8000000000000, 0x7ff0000000000001, 0x7ff0000000000000,
        0xfff0000000000000, 0x0000000000000000, 0x8000000000000000, 0x0000000000000001,
        0x800fffffffffffff, 0x0010000000000000, 0x7fefffffffffffff, 0x3ff0000000000000,
        0xbff8000000000000, 0x41e0000000000000, 0xc1e0000000000000, 0x41dfffffffc00000,
        0x3fe0000000000000, 0x400921fb54442d18, 0x47efffffe0000000, 0x36a0000000000000,
        0xc1e0000000100000, 0x3fe0000000000001, 0x4004000000000000, 0xc004000000000000};
    for (int i = 0; i < 8; i++) {
        for (int k = 0; k < 4; k++) {
            // A word is drawn whatever the kind, and V_RAW simply keeps it in all eight registers.
            // For the other kinds it stays in none: lanes of xmm0-3 are replaced here, and those
            // of xmm4-7 by the quadword loop further down.
            uint32_t v = uint32_t(rng());
            if (kind == V_FLOATS && i < 4) {
                // Moderate exponents with the odd small integer, so sums and products round.
                float x = std::ldexp(float(int32_t(rng() % 2000001) - 1000000) / 1000.0f, int(rng() % 40) - 20);
                // Four times in five the lane is the scaled value, up to 1000 in magnitude times a
                // power of two from 2^-20 to 2^19. Otherwise it is a small number ending in .5,
                // from -3.5 to 4.5, an exact tie for the conversions and ROUNDPS, where rounding
                // to nearest must pick the even neighbour.
                v = rng() % 5 ? f32_bits(x) : f32_bits(float(int(rng() % 9) - 4) + 0.5f);
            } else if (kind == V_EDGE && i < 4) {
                // The sixteen lanes take consecutive entries, starting at the seed and wrapping at
                // the table's end. Seed 3 puts entry 3, 0x7fa00000, in lane 0 of xmm0 and entry
                // 18, 0x3f000000, in lane 3 of xmm3, so another seed pairs other operands with
                // each other.
                v = edge32[(i * 4 + k + seed) % (sizeof(edge32) / 4)];
            }
            f.xmm[i][k] = v;
        }
        // Doubles are written over the words drawn above. With V_EDGE the index runs on from i *
        // 2, so seed 3 gives xmm4 entry 11 (1.0) in its low quadword and entry 12 in its high one.
        if (i >= 4 && kind != V_RAW) {
            for (int q = 0; q < 2; q++) {
                uint64_t v;
                if (kind == V_FLOATS)
                    v = f64_bits(std::ldexp(double(int64_t(rng() % 2000000001) - 1000000000) / 1e6, int(rng() % 80) - 40));
                else
                    v = edge64[(i * 2 + q + seed) % (sizeof(edge64) / 8)];
                // The low half goes to the lower lane, which is the order in which x86 keeps a
                // quadword in a register and in memory.
                f.xmm[i][2 * q] = uint32_t(v);
                f.xmm[i][2 * q + 1] = uint32_t(v >> 32);
            }
        }
    }
    return f;
}

// Memory the snippets read: [ebx] holds copies of xmm2-xmm5 (so memory operands carry the same
// kind of values as registers), [ebx+0x40] shift counts 16 bytes apart (the host requires
// aligned 16-byte operands, which the engine does not check), [esi] the MMX registers' start
// values.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> data_for(const HarnessFpu &f)
{
    std::vector<uint8_t> mem(64), mmx(64);
    // The copy runs past xmm[2] on purpose: 64 bytes are four registers of 16, which relies on the
    // xmm rows lying one after the other. The next line takes xmm0-xmm3 the same way and yields
    // the eight quadwords MM_PRELUDE loads.
    memcpy(mem.data(), f.xmm[2], 64);
    memcpy(mmx.data(), f.xmm[0], 64);
    // Pairs of quadwords, the count in the low one: 5, 16, 2^32 and 3 at [ebx+0x40], +0x50, +0x60
    // and +0x70. 16 empties a word lane but not a longer one. 2^32 has a zero low half, so code
    // that looked at 32 bits of the count would shift by nothing where the whole lane has to be
    // shifted out.
    const uint64_t counts[8] = {5, 0, 16, 0, uint64_t(1) << 32, 0, 3, 0};
    std::vector<uint8_t> cnt(64);
    memcpy(cnt.data(), counts, 64);
    // The offsets mirror the registers the snippets use: 0x100 is where EBX points, 0x140 is
    // [ebx+0x40], and 0x300 is where ESI points. Moving a block here means changing the
    // displacements in the snippet texts.
    return {{0x100, mem}, {0x140, cnt}, {0x300, mmx}};
}

// ---- Snippets ----

#define MM_PRELUDE                                                                                   \
    "movq mm0, [esi]\n movq mm1, [esi+8]\n movq mm2, [esi+16]\n movq mm3, [esi+24]\n"               \
    "movq mm4, [esi+32]\n movq mm5, [esi+40]\n movq mm6, [esi+48]\n movq mm7, [esi+56]\n"
// Five uses of an op: two registers, memory, one register as both operands, a second register
// pair, and memory at an odd address, which MMX operands may have. No destination is read by a
// later use, so each result is still there to compare at the end.
#define MM2(op) MM_PRELUDE op " mm1, mm2\n" op " mm3, [ebx]\n" op " mm4, mm4\n" op " mm7, mm0\n" op " mm5, [ebx+13]\n"
#define MMI(op, i) MM_PRELUDE op " mm1, mm2, " i "\n" op " mm3, [ebx], " i "\n" op " mm4, mm4, " i "\n"
// Shift counts from a register, from the four prepared quadwords and as immediates; 200 lies
// beyond any lane width. mm2 supplies the first count, so it is shifted last; moving that line up
// would change what the first shift does.
#define MMSH(op) MM_PRELUDE op " mm1, mm2\n" op " mm3, [ebx+0x40]\n" op " mm4, [ebx+0x50]\n" op " mm5, [ebx+0x60]\n" \
    op " mm6, [ebx+0x70]\n" op " mm7, 3\n" op " mm0, 200\n" op " mm2, 15\n"
// Like MM2 with 16-byte operands, so the memory ones stay at multiples of 16 as the host demands.
// The last use takes xmm5 after it has been written, so an op also runs on its own output.
#define XX(op) op " xmm1, xmm2\n" op " xmm3, [ebx]\n" op " xmm4, xmm4\n" op " xmm7, xmm0\n" op " xmm5, [ebx+16]\n" \
    op " xmm6, xmm5\n"
#define XXI(op, i) op " xmm1, xmm2, " i "\n" op " xmm3, [ebx], " i "\n" op " xmm4, xmm4, " i "\n" op " xmm6, xmm5, " i "\n"
#define XXSH(op) op " xmm1, xmm2\n" op " xmm3, [ebx+0x40]\n" op " xmm4, [ebx+0x50]\n" op " xmm5, [ebx+0x60]\n" \
    op " xmm6, [ebx+0x70]\n" op " xmm7, 3\n" op " xmm0, 200\n" op " xmm2, 31\n"
// One use for each of the eight predicates, in an order that lets most operands be read before
// they are overwritten. The last one reads xmm4 after predicate 4 has turned it into a mask; a
// lane of all ones is a NaN, so the ordered compare meets NaNs whatever the start state.
#define CMP8(op) op " xmm1, xmm2, 0\n" op " xmm2, xmm3, 1\n" op " xmm3, xmm0, 2\n" op " xmm0, [ebx], 3\n" \
    op " xmm4, xmm5, 4\n" op " xmm5, xmm6, 5\n" op " xmm6, [ebx+16], 6\n" op " xmm7, xmm4, 7\n"
// Five compares have their flags pushed, since the next compare would overwrite them; the sixth
// leaves its own in EFLAGS. Comparing xmm0 with itself gives equal for numbers and unordered for a
// NaN, so it tells these two apart.
#define FLAGCMP(op) op " xmm1, xmm2\n pushfd\n" op " xmm3, [ebx]\n pushfd\n" op " xmm0, xmm0\n pushfd\n" \
    op " xmm4, xmm5\n pushfd\n" op " xmm6, xmm7\n pushfd\n" op " xmm5, [ebx+16]\n"

// The four string compares with one control byte over prepared strings at [ebx+0xc0] ("az",
// "xyzabc" and ten 'x', ranges "aAzZ09", word strings with a zero word), explicit lengths
// in and out of range, and random registers; each result is kept (flags and ECX pushed, the
// masks copied out of XMM0).
#define STRCMP_ONE(x, y, len_a, len_d, c)                                                            \
    "mov eax, " len_a "\n mov edx, " len_d "\n"                                                      \
    "pcmpestri " x ", " y ", " c "\n pushfd\n push ecx\n pcmpistri " x ", " y ", " c "\n pushfd\n push ecx\n" \
    "pcmpestrm " x ", " y ", " c "\n pushfd\n movdqu [esp-0x40], xmm0\n pcmpistrm " x ", " y ", " c "\n pushfd\n" \
    "movdqu [esp-0x20], xmm0\n sub esp, 0x40\n"
// xmm0 is no operand here because the mask forms write their result to it, and ECX is pushed
// because the index forms write theirs there. Each of the seven STRCMP_ONE uses takes 88 bytes of
// stack: six pushes, then 64 for the two masks, which are stored below ESP first and covered by
// the SUB afterwards. Explicit lengths count by absolute value and saturate, so -5 is 5 and
// 0x80000000 is the full length.
#define STRCMP(c)                                                                                    \
    "movdqu xmm1, [ebx+0xc0]\n movdqu xmm2, [ebx+0xd0]\n movdqu xmm3, [ebx+0xe0]\n movdqu xmm4, [ebx+0xf0]\n" \
    STRCMP_ONE("xmm1", "xmm2", "2", "16", c) STRCMP_ONE("xmm3", "xmm2", "-5", "7", c)                  \
    STRCMP_ONE("xmm1", "[ebx+0xe0]", "0x80000000", "3", c) STRCMP_ONE("xmm4", "xmm3", "6", "-16", c)  \
    STRCMP_ONE("xmm5", "xmm6", "17", "9", c) STRCMP_ONE("xmm2", "xmm2", "16", "16", c)                \
    STRCMP_ONE("xmm4", "xmm4", "3", "8", c)

// The bit-field instructions leave their destination's upper quadword undefined: compare the
// low ones only.
#define SSE4A_LOW "movq xmm0, xmm0\n movq xmm1, xmm1\n movq xmm2, xmm2\n movq xmm3, xmm3\n movq xmm4, xmm4\n movq xmm5, xmm5\n"

// Each row: extension, snippet name, text, whether MXCSR's exception flags are left out (the
// floating-point helpers record none).
#define SIMD_ROWS(X)                                                                                 \
    X(MMX, m_paddb, MM2("paddb"), 0) X(MMX, m_paddw, MM2("paddw"), 0) X(MMX, m_paddd, MM2("paddd"), 0) \
    X(MMX, m_psubb, MM2("psubb"), 0) X(MMX, m_psubw, MM2("psubw"), 0) X(MMX, m_psubd, MM2("psubd"), 0) \
    X(MMX, m_paddusb, MM2("paddusb"), 0) X(MMX, m_paddusw, MM2("paddusw"), 0) X(MMX, m_paddsb, MM2("paddsb"), 0) \
    X(MMX, m_paddsw, MM2("paddsw"), 0) X(MMX, m_psubusb, MM2("psubusb"), 0) X(MMX, m_psubusw, MM2("psubusw"), 0) \
    X(MMX, m_psubsb, MM2("psubsb"), 0) X(MMX, m_psubsw, MM2("psubsw"), 0) X(MMX, m_pand, MM2("pand"), 0) \
    X(MMX, m_pandn, MM2("pandn"), 0) X(MMX, m_por, MM2("por"), 0) X(MMX, m_pxor, MM2("pxor"), 0) \
    X(MMX, m_pcmpeqb, MM2("pcmpeqb"), 0) X(MMX, m_pcmpeqw, MM2("pcmpeqw"), 0) X(MMX, m_pcmpeqd, MM2("pcmpeqd"), 0) \
    X(MMX, m_pcmpgtb, MM2("pcmpgtb"), 0) X(MMX, m_pcmpgtw, MM2("pcmpgtw"), 0) X(MMX, m_pcmpgtd, MM2("pcmpgtd"), 0) \
    X(MMX, m_pmullw, MM2("pmullw"), 0) X(MMX, m_pmulhw, MM2("pmulhw"), 0) X(MMX, m_pmaddwd, MM2("pmaddwd"), 0) \
    X(MMX, m_packsswb, MM2("packsswb"), 0) X(MMX, m_packssdw, MM2("packssdw"), 0) X(MMX, m_packuswb, MM2("packuswb"), 0) \
    X(MMX, m_punpcklbw, MM2("punpcklbw"), 0) X(MMX, m_punpcklwd, MM2("punpcklwd"), 0) \
    X(MMX, m_punpckldq, MM2("punpckldq"), 0) X(MMX, m_punpckhbw, MM2("punpckhbw"), 0) \
    X(MMX, m_punpckhwd, MM2("punpckhwd"), 0) X(MMX, m_punpckhdq, MM2("punpckhdq"), 0) \
    X(MMX, m_psllw, MMSH("psllw"), 0) X(MMX, m_pslld, MMSH("pslld"), 0) X(MMX, m_psllq, MMSH("psllq"), 0) \
    X(MMX, m_psrlw, MMSH("psrlw"), 0) X(MMX, m_psrld, MMSH("psrld"), 0) X(MMX, m_psrlq, MMSH("psrlq"), 0) \
    X(MMX, m_psraw, MMSH("psraw"), 0) X(MMX, m_psrad, MMSH("psrad"), 0) \
    X(MMX, m_moves, MM_PRELUDE "movd mm1, eax\n movd mm2, [ebx]\n movd ecx, mm3\n movd [ebx+0x10], mm4\n" \
      "movq mm5, [ebx+8]\n movq [ebx+0x18], mm6\n movq mm7, mm1\n movd edx, mm7\n", 0) \
    X(MMX, m_emms, MM_PRELUDE "paddb mm1, mm2\n emms\n", 0) \
    X(SSE, m_pavgb, MM2("pavgb"), 0) X(SSE, m_pavgw, MM2("pavgw"), 0) X(SSE, m_pminub, MM2("pminub"), 0) \
    X(SSE, m_pmaxub, MM2("pmaxub"), 0) X(SSE, m_pminsw, MM2("pminsw"), 0) X(SSE, m_pmaxsw, MM2("pmaxsw"), 0) \
    X(SSE, m_pmulhuw, MM2("pmulhuw"), 0) X(SSE, m_psadbw, MM2("psadbw"), 0) \
    X(SSE, m_pshufw, MMI("pshufw", "0x1b") "pshufw mm6, mm7, 0xe4\n pshufw mm0, mm0, 0x93\n", 0) \
    X(SSE, m_words, MM_PRELUDE "pinsrw mm1, eax, 5\n pinsrw mm2, word ptr [ebx], 2\n pextrw ecx, mm3, 3\n" \
      "pextrw edx, mm4, 6\n pmovmskb eax, mm5\n", 0) \
    X(SSE, m_maskmovq, MM_PRELUDE "lea edi, [ebx+0x20]\n maskmovq mm1, mm2\n lea edi, [ebx+0x30]\n maskmovq mm3, mm0\n", 0) \
    X(SSE, m_maskmovq_seg, MM_PRELUDE "mov edi, 0x40\n .byte 0x64\n maskmovq mm1, mm2\n mov edi, 0xffff0050\n" \
      ".byte 0x67, 0x64\n maskmovq mm3, mm0\n", 0) \
    X(SSE, m_movntq, MM_PRELUDE "movntq [ebx+0x28], mm3\n", 0) \
    X(SSE2, m_paddq, MM2("paddq"), 0) X(SSE2, m_psubq, MM2("psubq"), 0) X(SSE2, m_pmuludq, MM2("pmuludq"), 0) \
    X(SSE2, x_paddb, XX("paddb"), 0) X(SSE2, x_paddw, XX("paddw"), 0) X(SSE2, x_paddd, XX("paddd"), 0) \
    X(SSE2, x_paddq, XX("paddq"), 0) X(SSE2, x_psubb, XX("psubb"), 0) X(SSE2, x_psubw, XX("psubw"), 0) \
    X(SSE2, x_psubd, XX("psubd"), 0) X(SSE2, x_psubq, XX("psubq"), 0) X(SSE2, x_paddusb, XX("paddusb"), 0) \
    X(SSE2, x_paddusw, XX("paddusw"), 0) X(SSE2, x_paddsb, XX("paddsb"), 0) X(SSE2, x_paddsw, XX("paddsw"), 0) \
    X(SSE2, x_psubusb, XX("psubusb"), 0) X(SSE2, x_psubusw, XX("psubusw"), 0) X(SSE2, x_psubsb, XX("psubsb"), 0) \
    X(SSE2, x_psubsw, XX("psubsw"), 0) X(SSE2, x_pand, XX("pand"), 0) X(SSE2, x_pandn, XX("pandn"), 0) \
    X(SSE2, x_por, XX("por"), 0) X(SSE2, x_pxor, XX("pxor"), 0) X(SSE2, x_pcmpeqb, XX("pcmpeqb"), 0) \
    X(SSE2, x_pcmpeqw, XX("pcmpeqw"), 0) X(SSE2, x_pcmpeqd, XX("pcmpeqd"), 0) X(SSE2, x_pcmpgtb, XX("pcmpgtb"), 0) \
    X(SSE2, x_pcmpgtw, XX("pcmpgtw"), 0) X(SSE2, x_pcmpgtd, XX("pcmpgtd"), 0) X(SSE2, x_pmullw, XX("pmullw"), 0) \
    X(SSE2, x_pmulhw, XX("pmulhw"), 0) X(SSE2, x_pmulhuw, XX("pmulhuw"), 0) X(SSE2, x_pmaddwd, XX("pmaddwd"), 0) \
    X(SSE2, x_pmuludq, XX("pmuludq"), 0) X(SSE2, x_pavgb, XX("pavgb"), 0) X(SSE2, x_pavgw, XX("pavgw"), 0) \
    X(SSE2, x_pminub, XX("pminub"), 0) X(SSE2, x_pmaxub, XX("pmaxub"), 0) X(SSE2, x_pminsw, XX("pminsw"), 0) \
    X(SSE2, x_pmaxsw, XX("pmaxsw"), 0) X(SSE2, x_psadbw, XX("psadbw"), 0) \
    X(SSE2, x_packsswb, XX("packsswb"), 0) X(SSE2, x_packssdw, XX("packssdw"), 0) X(SSE2, x_packuswb, XX("packuswb"), 0) \
    X(SSE2, x_punpcklbw, XX("punpcklbw"), 0) X(SSE2, x_punpcklwd, XX("punpcklwd"), 0) \
    X(SSE2, x_punpckldq, XX("punpckldq"), 0) X(SSE2, x_punpcklqdq, XX("punpcklqdq"), 0) \
    X(SSE2, x_punpckhbw, XX("punpckhbw"), 0) X(SSE2, x_punpckhwd, XX("punpckhwd"), 0) \
    X(SSE2, x_punpckhdq, XX("punpckhdq"), 0) X(SSE2, x_punpckhqdq, XX("punpckhqdq"), 0) \
    X(SSE2, x_psllw, XXSH("psllw"), 0) X(SSE2, x_pslld, XXSH("pslld"), 0) X(SSE2, x_psllq, XXSH("psllq"), 0) \
    X(SSE2, x_psrlw, XXSH("psrlw"), 0) X(SSE2, x_psrld, XXSH("psrld"), 0) X(SSE2, x_psrlq, XXSH("psrlq"), 0) \
    X(SSE2, x_psraw, XXSH("psraw"), 0) X(SSE2, x_psrad, XXSH("psrad"), 0) \
    X(SSE2, x_bytes, "pslldq xmm1, 3\n pslldq xmm2, 16\n pslldq xmm5, 0\n psrldq xmm3, 5\n psrldq xmm4, 200\n" \
      "psrldq xmm6, 15\n", 0) \
    X(SSE2, x_pshufd, XXI("pshufd", "0x1b") "pshufd xmm0, xmm0, 0x93\n", 0) \
    X(SSE2, x_pshuflw, XXI("pshuflw", "0x1b") "pshuflw xmm0, xmm0, 0x4e\n", 0) \
    X(SSE2, x_pshufhw, XXI("pshufhw", "0x1b") "pshufhw xmm0, xmm0, 0x4e\n", 0) \
    X(SSE2, x_moves, "movdqa xmm1, [ebx]\n movdqu xmm2, [ebx+3]\n movdqa [ebx+0x20], xmm3\n movdqu [ebx+0x31], xmm4\n" \
      "movdqa xmm5, xmm6\n movdqu xmm7, xmm0\n movq xmm0, [ebx+8]\n movq xmm6, xmm1\n movq [ebx+0x48], xmm2\n" \
      "movd xmm3, eax\n movd xmm4, [ebx+4]\n movd ecx, xmm5\n movd [ebx+0x50], xmm6\n movntdq [ebx+0x60], xmm7\n", 0) \
    X(SSE2, x_mmx_xmm, MM_PRELUDE "movq2dq xmm1, mm2\n movdq2q mm3, xmm4\n", 0) \
    X(SSE2, x_words, "pinsrw xmm1, eax, 5\n pinsrw xmm2, word ptr [ebx], 0x0b\n pextrw ecx, xmm3, 7\n" \
      "pextrw edx, xmm4, 2\n pmovmskb eax, xmm5\n pmovmskb esi, xmm6\n", 0) \
    X(SSE2, x_string_scan, "pxor xmm0, xmm0\n movdqu xmm1, [ebx+3]\n pcmpeqb xmm1, xmm0\n pmovmskb eax, xmm1\n" \
      "movd xmm2, ecx\n punpcklbw xmm2, xmm2\n punpcklwd xmm2, xmm2\n pshufd xmm2, xmm2, 0\n movdqa xmm3, [ebx+16]\n" \
      "pcmpeqb xmm3, xmm2\n por xmm3, xmm1\n pmovmskb edx, xmm3\n pminub xmm4, xmm5\n psubb xmm4, xmm6\n" \
      "pcmpeqb xmm4, xmm0\n pmovmskb esi, xmm4\n psrldq xmm5, 3\n pslldq xmm6, 1\n pandn xmm7, xmm6\n" \
      "pcmpeqd xmm6, xmm6\n pcmpeqw xmm5, [ebx+32]\n pand xmm5, xmm6\n pmovmskb edi, xmm5\n", 0) \
    X(SSE2, x_maskmovdqu, "lea edi, [ebx+0x20]\n maskmovdqu xmm1, xmm2\n lea edi, [ebx+0x28]\n maskmovdqu xmm3, xmm0\n", 0) \
    X(SSE, f_addps, XX("addps"), 1) X(SSE, f_addss, XX("addss"), 1) X(SSE, f_subps, XX("subps"), 1) \
    X(SSE, f_subss, XX("subss"), 1) X(SSE, f_mulps, XX("mulps"), 1) X(SSE, f_mulss, XX("mulss"), 1) \
    X(SSE, f_divps, XX("divps"), 1) X(SSE, f_divss, XX("divss"), 1) X(SSE, f_minps, XX("minps"), 1) \
    X(SSE, f_minss, XX("minss"), 1) X(SSE, f_maxps, XX("maxps"), 1) X(SSE, f_maxss, XX("maxss"), 1) \
    X(SSE, f_sqrtps, XX("sqrtps"), 1) X(SSE, f_sqrtss, XX("sqrtss"), 1) X(SSE, f_andps, XX("andps"), 1) \
    X(SSE, f_andnps, XX("andnps"), 1) X(SSE, f_orps, XX("orps"), 1) X(SSE, f_xorps, XX("xorps"), 1) \
    X(SSE, f_unpcklps, XX("unpcklps"), 1) X(SSE, f_unpckhps, XX("unpckhps"), 1) \
    X(SSE, f_shufps, XXI("shufps", "0x1b") "shufps xmm0, xmm7, 0xe4\n", 1) \
    X(SSE, f_cmpps, CMP8("cmpps"), 1) X(SSE, f_cmpss, CMP8("cmpss"), 1) \
    X(SSE, f_comiss, FLAGCMP("comiss"), 1) X(SSE, f_ucomiss, FLAGCMP("ucomiss"), 1) \
    X(SSE, f_cvt_mm, MM_PRELUDE "cvtpi2ps xmm1, mm2\n cvtpi2ps xmm2, [ebx]\n cvtps2pi mm3, xmm0\n cvtps2pi mm4, [ebx+8]\n" \
      "cvttps2pi mm5, xmm2\n cvttps2pi mm6, [ebx+16]\n cvtps2pi mm7, xmm4\n", 1) \
    X(SSE, f_cvt_gpr, "cvtsi2ss xmm1, eax\n cvtsi2ss xmm2, dword ptr [ebx]\n cvtss2si eax, xmm0\n cvtss2si ecx, [ebx+4]\n" \
      "cvttss2si edx, xmm3\n cvttss2si esi, [ebx+8]\n cvtss2si edi, xmm2\n cvttss2si ebp, xmm1\n", 1) \
    X(SSE, f_moves, "movaps xmm1, [ebx]\n movups xmm2, [ebx+5]\n movaps [ebx+0x20], xmm3\n movups [ebx+0x33], xmm4\n" \
      "movaps xmm5, xmm0\n movups xmm6, xmm1\n movss xmm7, [ebx+8]\n movss xmm0, xmm3\n movss [ebx+0x50], xmm4\n" \
      "movlps xmm1, [ebx+0x10]\n movlps [ebx+0x58], xmm2\n movhps xmm3, [ebx+0x18]\n movhps [ebx+0x60], xmm5\n" \
      "movhlps xmm4, xmm6\n movlhps xmm5, xmm7\n movmskps eax, xmm0\n movmskps ecx, xmm5\n movntps [ebx+0x70], xmm2\n", 0) \
    X(SSE2, d_addpd, XX("addpd"), 1) X(SSE2, d_addsd, XX("addsd"), 1) X(SSE2, d_subpd, XX("subpd"), 1) \
    X(SSE2, d_subsd, XX("subsd"), 1) X(SSE2, d_mulpd, XX("mulpd"), 1) X(SSE2, d_mulsd, XX("mulsd"), 1) \
    X(SSE2, d_divpd, XX("divpd"), 1) X(SSE2, d_divsd, XX("divsd"), 1) X(SSE2, d_minpd, XX("minpd"), 1) \
    X(SSE2, d_minsd, XX("minsd"), 1) X(SSE2, d_maxpd, XX("maxpd"), 1) X(SSE2, d_maxsd, XX("maxsd"), 1) \
    X(SSE2, d_sqrtpd, XX("sqrtpd"), 1) X(SSE2, d_sqrtsd, XX("sqrtsd"), 1) X(SSE2, d_andpd, XX("andpd"), 1) \
    X(SSE2, d_andnpd, XX("andnpd"), 1) X(SSE2, d_orpd, XX("orpd"), 1) X(SSE2, d_xorpd, XX("xorpd"), 1) \
    X(SSE2, d_unpcklpd, XX("unpcklpd"), 1) X(SSE2, d_unpckhpd, XX("unpckhpd"), 1) \
    X(SSE2, d_shufpd, XXI("shufpd", "1") "shufpd xmm0, xmm7, 2\n shufpd xmm5, xmm6, 3\n", 1) \
    X(SSE2, d_cmppd, CMP8("cmppd"), 1) X(SSE2, d_cmpsd, CMP8("cmpsd"), 1) \
    X(SSE2, d_comisd, FLAGCMP("comisd"), 1) X(SSE2, d_ucomisd, FLAGCMP("ucomisd"), 1) \
    X(SSE2, d_cvtpd2ps, XX("cvtpd2ps"), 1) X(SSE2, d_cvtps2pd, XX("cvtps2pd"), 1) \
    X(SSE2, d_cvtsd2ss, XX("cvtsd2ss"), 1) X(SSE2, d_cvtss2sd, XX("cvtss2sd"), 1) \
    X(SSE2, d_cvtdq2ps, XX("cvtdq2ps"), 1) X(SSE2, d_cvtps2dq, XX("cvtps2dq"), 1) \
    X(SSE2, d_cvttps2dq, XX("cvttps2dq"), 1) X(SSE2, d_cvtdq2pd, XX("cvtdq2pd"), 1) \
    X(SSE2, d_cvtpd2dq, XX("cvtpd2dq"), 1) X(SSE2, d_cvttpd2dq, XX("cvttpd2dq"), 1) \
    X(SSE2, d_cvt_mm, MM_PRELUDE "cvtpi2pd xmm1, mm2\n cvtpi2pd xmm2, [ebx]\n cvtpd2pi mm3, xmm4\n cvtpd2pi mm4, [ebx+16]\n" \
      "cvttpd2pi mm5, xmm6\n cvttpd2pi mm6, [ebx]\n", 1) \
    X(SSE2, d_cvt_gpr, "cvtsi2sd xmm1, eax\n cvtsi2sd xmm2, dword ptr [ebx]\n cvtsd2si eax, xmm4\n cvtsd2si ecx, [ebx+16]\n" \
      "cvttsd2si edx, xmm5\n cvttsd2si esi, [ebx+24]\n cvtsd2si edi, xmm6\n cvttsd2si ebp, xmm7\n", 1) \
    X(SSE2, d_moves, "movapd xmm1, [ebx]\n movupd xmm2, [ebx+7]\n movapd [ebx+0x20], xmm3\n movupd [ebx+0x31], xmm4\n" \
      "movsd xmm7, [ebx+8]\n movsd xmm0, xmm3\n movsd [ebx+0x50], xmm4\n movlpd xmm1, [ebx+0x10]\n" \
      "movlpd [ebx+0x58], xmm2\n movhpd xmm3, [ebx+0x18]\n movhpd [ebx+0x60], xmm5\n movmskpd eax, xmm4\n" \
      "movmskpd ecx, xmm5\n movntpd [ebx+0x70], xmm2\n", 0) \
    X(SSE3, s3_addsubps, XX("addsubps"), 1) X(SSE3, s3_addsubpd, XX("addsubpd"), 1) \
    X(SSE3, s3_haddps, XX("haddps"), 1) X(SSE3, s3_haddpd, XX("haddpd"), 1) X(SSE3, s3_hsubps, XX("hsubps"), 1) \
    X(SSE3, s3_hsubpd, XX("hsubpd"), 1) X(SSE3, s3_movsldup, XX("movsldup"), 0) X(SSE3, s3_movshdup, XX("movshdup"), 0) \
    X(SSE3, s3_movddup, XX("movddup"), 0) X(SSE3, s3_lddqu, "lddqu xmm1, [ebx+1]\n lddqu xmm2, [ebx]\n", 0) \
    X(SSSE3, t_pshufb, MM2("pshufb") XX("pshufb"), 0) X(SSSE3, t_phaddw, MM2("phaddw") XX("phaddw"), 0) \
    X(SSSE3, t_phaddd, MM2("phaddd") XX("phaddd"), 0) X(SSSE3, t_phaddsw, MM2("phaddsw") XX("phaddsw"), 0) \
    X(SSSE3, t_pmaddubsw, MM2("pmaddubsw") XX("pmaddubsw"), 0) X(SSSE3, t_phsubw, MM2("phsubw") XX("phsubw"), 0) \
    X(SSSE3, t_phsubd, MM2("phsubd") XX("phsubd"), 0) X(SSSE3, t_phsubsw, MM2("phsubsw") XX("phsubsw"), 0) \
    X(SSSE3, t_psignb, MM2("psignb") XX("psignb"), 0) X(SSSE3, t_psignw, MM2("psignw") XX("psignw"), 0) \
    X(SSSE3, t_psignd, MM2("psignd") XX("psignd"), 0) X(SSSE3, t_pmulhrsw, MM2("pmulhrsw") XX("pmulhrsw"), 0) \
    X(SSSE3, t_pabsb, MM2("pabsb") XX("pabsb"), 0) X(SSSE3, t_pabsw, MM2("pabsw") XX("pabsw"), 0) \
    X(SSSE3, t_pabsd, MM2("pabsd") XX("pabsd"), 0) \
    X(SSSE3, t_palignr, MMI("palignr", "3") "palignr mm5, mm6, 9\n palignr mm6, mm7, 17\n" XXI("palignr", "5") \
      "palignr xmm0, xmm7, 20\n palignr xmm7, xmm5, 33\n palignr xmm2, xmm3, 16\n", 0) \
    X(SSE41, u_blendv, "pblendvb xmm1, xmm2, xmm0\n blendvps xmm3, [ebx], xmm0\n blendvpd xmm4, xmm5, xmm0\n" \
      "pblendvb xmm6, [ebx+16], xmm0\n", 1) \
    X(SSE41, u_ptest, FLAGCMP("ptest"), 0) \
    X(SSE41, u_pmovsxbw, XX("pmovsxbw"), 0) X(SSE41, u_pmovsxbd, XX("pmovsxbd"), 0) \
    X(SSE41, u_pmovsxbq, XX("pmovsxbq"), 0) X(SSE41, u_pmovsxwd, XX("pmovsxwd"), 0) \
    X(SSE41, u_pmovsxwq, XX("pmovsxwq"), 0) X(SSE41, u_pmovsxdq, XX("pmovsxdq"), 0) \
    X(SSE41, u_pmovzxbw, XX("pmovzxbw"), 0) X(SSE41, u_pmovzxbd, XX("pmovzxbd"), 0) \
    X(SSE41, u_pmovzxbq, XX("pmovzxbq"), 0) X(SSE41, u_pmovzxwd, XX("pmovzxwd"), 0) \
    X(SSE41, u_pmovzxwq, XX("pmovzxwq"), 0) X(SSE41, u_pmovzxdq, XX("pmovzxdq"), 0) \
    X(SSE41, u_pmuldq, XX("pmuldq"), 0) X(SSE41, u_pcmpeqq, XX("pcmpeqq"), 0) X(SSE41, u_packusdw, XX("packusdw"), 0) \
    X(SSE41, u_pminsb, XX("pminsb"), 0) X(SSE41, u_pminsd, XX("pminsd"), 0) X(SSE41, u_pminuw, XX("pminuw"), 0) \
    X(SSE41, u_pminud, XX("pminud"), 0) X(SSE41, u_pmaxsb, XX("pmaxsb"), 0) X(SSE41, u_pmaxsd, XX("pmaxsd"), 0) \
    X(SSE41, u_pmaxuw, XX("pmaxuw"), 0) X(SSE41, u_pmaxud, XX("pmaxud"), 0) X(SSE41, u_pmulld, XX("pmulld"), 0) \
    X(SSE41, u_phminposuw, XX("phminposuw"), 0) \
    X(SSE41, u_movntdqa, "movntdqa xmm1, [ebx]\n movntdqa xmm7, [ebx+0x10]\n", 0) \
    X(SSE41, u_roundps, XXI("roundps", "0") XXI("roundps", "1") XXI("roundps", "6") "roundps xmm0, xmm7, 3\n", 1) \
    X(SSE41, u_roundpd, XXI("roundpd", "0") XXI("roundpd", "2") XXI("roundpd", "4") "roundpd xmm0, xmm7, 3\n", 1) \
    X(SSE41, u_roundss, XXI("roundss", "0") XXI("roundss", "1") XXI("roundss", "7") "roundss xmm0, xmm7, 3\n", 1) \
    X(SSE41, u_roundsd, XXI("roundsd", "0") XXI("roundsd", "2") XXI("roundsd", "5") "roundsd xmm0, xmm7, 3\n", 1) \
    X(SSE41, u_blendps, XXI("blendps", "0x5") "blendps xmm0, xmm7, 0xa\n", 0) \
    X(SSE41, u_blendpd, XXI("blendpd", "1") "blendpd xmm0, xmm7, 2\n", 0) \
    X(SSE41, u_pblendw, XXI("pblendw", "0x5a") "pblendw xmm0, xmm7, 0xff\n", 0) \
    X(SSE41, u_dpps, XXI("dpps", "0xf1") XXI("dpps", "0x3c") "dpps xmm0, xmm7, 0xff\n dpps xmm2, xmm3, 0x0f\n", 1) \
    X(SSE41, u_dppd, XXI("dppd", "0x31") XXI("dppd", "0x22") "dppd xmm0, xmm7, 0xff\n dppd xmm5, xmm6, 0x13\n", 1) \
    X(SSE41, u_mpsadbw, XXI("mpsadbw", "5") "mpsadbw xmm0, xmm7, 2\n mpsadbw xmm7, xmm6, 7\n", 0) \
    X(SSE41, u_extract, "pextrb eax, xmm1, 3\n pextrb [ebx+0x20], xmm2, 17\n pextrw ecx, xmm3, 6\n" \
      "pextrw [ebx+0x22], xmm4, 1\n pextrd edx, xmm5, 2\n pextrd [ebx+0x24], xmm6, 7\n extractps esi, xmm7, 1\n" \
      "extractps [ebx+0x28], xmm0, 3\n", 0) \
    X(SSE41, u_insert, "pinsrb xmm1, ecx, 0x11\n pinsrb xmm2, [ebx+3], 15\n pinsrd xmm3, edx, 2\n pinsrd xmm4, [ebx+4], 1\n" \
      "insertps xmm5, xmm6, 0x1e\n insertps xmm6, [ebx+8], 0x90\n insertps xmm7, xmm0, 0xc3\n insertps xmm0, xmm7, 0x60\n", 0) \
    X(SSE42, v_pcmpgtq, XX("pcmpgtq"), 0) \
    X(SSE42, v_str00, STRCMP("0x00"), 0) X(SSE42, v_str01, STRCMP("0x01"), 0) X(SSE42, v_str02, STRCMP("0x02"), 0) \
    X(SSE42, v_str03, STRCMP("0x03"), 0) X(SSE42, v_str04, STRCMP("0x04"), 0) X(SSE42, v_str05, STRCMP("0x05"), 0) \
    X(SSE42, v_str06, STRCMP("0x06"), 0) X(SSE42, v_str07, STRCMP("0x07"), 0) X(SSE42, v_str08, STRCMP("0x08"), 0) \
    X(SSE42, v_str09, STRCMP("0x09"), 0) X(SSE42, v_str0c, STRCMP("0x0c"), 0) X(SSE42, v_str0d, STRCMP("0x0d"), 0) \
    X(SSE42, v_str0e, STRCMP("0x0e"), 0) X(SSE42, v_str10, STRCMP("0x10"), 0) X(SSE42, v_str14, STRCMP("0x14"), 0) \
    X(SSE42, v_str18, STRCMP("0x18"), 0) X(SSE42, v_str1c, STRCMP("0x1c"), 0) X(SSE42, v_str30, STRCMP("0x30"), 0) \
    X(SSE42, v_str34, STRCMP("0x34"), 0) X(SSE42, v_str38, STRCMP("0x38"), 0) X(SSE42, v_str3c, STRCMP("0x3c"), 0) \
    X(SSE42, v_str40, STRCMP("0x40"), 0) X(SSE42, v_str41, STRCMP("0x41"), 0) X(SSE42, v_str44, STRCMP("0x44"), 0) \
    X(SSE42, v_str48, STRCMP("0x48"), 0) X(SSE42, v_str4c, STRCMP("0x4c"), 0) X(SSE42, v_str4d, STRCMP("0x4d"), 0) \
    X(SSE42, v_str72, STRCMP("0x72"), 0) X(SSE42, v_str7a, STRCMP("0x7a"), 0) X(SSE42, v_str7f, STRCMP("0x7f"), 0) \
    X(SSE42, v_crc32, "crc32 eax, cl\n crc32 eax, ah\n crc32 ecx, word ptr [ebx]\n crc32 edx, dword ptr [ebx+4]\n" \
      "crc32 esi, byte ptr [ebx+1]\n crc32 edi, ebx\n crc32 ebp, dx\n", 0) \
    X(SSE4A, w_extrq, "extrq xmm1, 8, 4\n extrq xmm2, 0, 0\n extrq xmm3, 16, 40\n extrq xmm4, 1, 63\n" \
      "movq xmm7, [ebx+0x80]\n extrq xmm5, xmm7\n" SSE4A_LOW, 0) \
    X(SSE4A, w_insertq, "insertq xmm1, xmm2, 8, 4\n insertq xmm3, xmm4, 0, 0\n insertq xmm5, xmm6, 20, 44\n" \
      "movdqu xmm7, [ebx+0x80]\n insertq xmm0, xmm7\n" SSE4A_LOW, 0) \
    X(SSE4A, w_movnt, "movntss [ebx+0x20], xmm1\n movntsd [ebx+0x28], xmm2\n", 0)

// SIMD_ROWS is expanded twice, here to define a snippet for each row and below to fill simd_rows.
// A row is therefore written once and cannot end up in the table without its code, or the other
// way round.
#define DEFINE_SNIPPET(isa, id, text, fp) HARNESS_SNIPPET(id, text);
SIMD_ROWS(DEFINE_SNIPPET)
#undef DEFINE_SNIPPET

struct SimdRow {
    // The extension selects the rows a test runs and is also what the host must have. One row can
    // hold MMX and XMM forms together, as the SSSE3 ones do, so it stands for the feature and not
    // for the register size.
    Isa isa;
    const Snippet &code;
    // Set for rows whose MXCSR exception flags are not comparable. It has a second effect in
    // run_isa: such a row also runs under the three other rounding directions.
    bool fp;
};

// X(SSE41, u_ptest, ..., 0) becomes {ISA_SSE41, u_ptest, false}: the text is dropped, as the
// snippet defined from it is referred to by name.
#define ROW(isa, id, text, fp) {ISA_##isa, id, fp != 0},
const SimdRow simd_rows[] = {SIMD_ROWS(ROW)};
#undef ROW

// The SSE4a register forms' field bytes at [ebx+0x80]: lengths and indexes whose sum stays
// within the quadword (longer fields are undefined).
const std::vector<uint8_t> field_bytes = {0x3d, 0x15, 0xaa, 0x55, 0x01, 0x23, 0x45, 0x67,
                                          12, 30, 0, 0, 0, 0, 0, 0};

// Four 16-byte strings. "az" and the ranges are followed by the vector's zeros, so the
// implicit-length compares stop after 2 and 6 bytes. The second string fills its 16 bytes with no
// zero in them and so has the maximum length; copying exactly 16 keeps the literal's own
// terminator out of the next slot.
std::vector<uint8_t> string_bytes()
{
    std::vector<uint8_t> b(64, 0);
    memcpy(&b[0], "az", 2);
    memcpy(&b[16], "xyzabcxxxxxxxxxx", 16);
    memcpy(&b[32], "aAzZ09", 6);
    // The zero at index 5 ends the word string after five words. Read as bytes, the same data ends
    // after one, since 0x0061 is stored as 61 00. 0x8000, 0x7fff and 0xffff order differently as
    // signed and as unsigned words, which the range compares depend on.
    const uint16_t words[8] = {0x0061, 0x8000, 0x7fff, 0x0102, 0x0061, 0, 0xffff, 0x0041};
    memcpy(&b[48], words, 16);
    return b;
}

// The case keeps a pointer to fpu, not a copy, so the state has to outlive the run. The blocks
// added here land at [ebx+0x80] and [ebx+0xc0], behind the two that data_for places, and are
// supplied to every row whether it reads them or not.
HarnessCase simd_case(const SimdRow &row, const HarnessFpu &fpu)
{
    HarnessCase c{.name = row.code.name, .code = row.code};
    c.fpu = &fpu;
    c.data = data_for(fpu);
    c.data.push_back({0x180, field_bytes});
    c.data.push_back({0x1c0, string_bytes()});
    // Clears the six sticky exception bits from the comparison. The rounding direction and the
    // exception masks in the bits above them are still compared, so an instruction that disturbed
    // those would fail.
    if (row.fp)
        c.mxcsr_mask = ~0x3fu; // no exception flags are recorded in MXCSR
    return c;
}

// Compares the rows of one extension with the host, state by state. A host without the extension
// leads to a skip before any engine state is touched, so the test shows up as not run instead of
// as passed.
void run_isa(Isa isa)
{
    if (!host_has(isa))
        GTEST_SKIP() << "the host CPU lacks " << isa_names[isa] << ": nothing to compare against";
    EngineFeatures features;
    // Integer rows run from three states; floating-point rows also under MXCSR's other
    // rounding directions.
    std::vector<HarnessFpu> states = {make_fpu(V_FLOATS, 1), make_fpu(V_RAW, 2), make_fpu(V_EDGE, 3),
                                      make_fpu(V_EDGE, 17)};
    // The floating-point rows get seven states, these four and one for each direction other than
    // nearest. The integer rows stay at four, as the rounding direction has no effect on them.
    // Both vectors are complete before the loop, which matters because each case points at an
    // element.
    std::vector<HarnessFpu> fp_states = states;
    fp_states.push_back(make_fpu(V_FLOATS, 4, 1));
    fp_states.push_back(make_fpu(V_FLOATS, 5, 2));
    fp_states.push_back(make_fpu(V_EDGE, 6, 3));
    for (const SimdRow &row : simd_rows) {
        if (row.isa != isa)
            continue;
        for (const HarnessFpu &fpu : row.fp ? fp_states : states)
            EXPECT_TRUE(harness_check(simd_case(row, fpu))) << row.code.name;
    }
}

// One test for each extension, so that a skip names the extension the host lacks and the remaining
// ones still run.
TEST(SimdHost, Mmx) { run_isa(ISA_MMX); }
TEST(SimdHost, Sse) { run_isa(ISA_SSE); }
TEST(SimdHost, Sse2) { run_isa(ISA_SSE2); }
TEST(SimdHost, Sse3) { run_isa(ISA_SSE3); }
TEST(SimdHost, Ssse3) { run_isa(ISA_SSSE3); }
TEST(SimdHost, Sse41) { run_isa(ISA_SSE41); }
TEST(SimdHost, Sse42) { run_isa(ISA_SSE42); }
TEST(SimdHost, Sse4a) { run_isa(ISA_SSE4A); }


// ---- Decoding rules the host does not show ----

struct GateRow {
    const char *name;
    std::vector<uint8_t> bytes;
    // Both masks may be given at once, as in the CRC32 row that sets TS and EM and clears OSFXSR.
    // A bit named in both would end up clear, since run_bytes applies clear last.
    uint32_t set, clear; // hflags changed for the run
    int vector;          // -1: runs to its end
    // The default lets most rows leave the last field out; false takes the three extensions away
    // for that run, which turns a valid encoding into #UD.
    bool features = true; // the CPU model reports SSSE3, SSE4.1 and SSE4.2
};

// Runs raw bytes, which allows encodings an assembler would refuse to produce. The Snippet points
// into row.bytes, so the row must stay alive and unchanged until the run is over.
HarnessResult run_bytes(const GateRow &row)
{
    const Snippet code = {row.name, row.bytes.data(), row.bytes.data() + row.bytes.size(), row.name};
    HarnessCase c{.name = row.name, .code = code};
    X86CPUState *env = harness_cpu();
    const uint32_t ecx = env->cpuid_ext_features;
    if (!row.features)
        env->cpuid_ext_features &= ~(CPUID_EXT_SSSE3 | CPUID_EXT_SSE41 | CPUID_EXT_SSE42);
    // Preparing and running are separate steps here so that hflags can be changed in between. The
    // feature word is altered before both and restored after the run, which leaves the caller's
    // EngineFeatures guard in force for the next row.
    harness_prepare_engine(c);
    env->hflags = (env->hflags | row.set) & ~row.clear;
    HarnessResult r = harness_finish_engine();
    env->cpuid_ext_features = ecx;
    return r;
}

TEST(SimdDecode, GatingAndInvalidForms)
{
    EngineFeatures features;
    // Vector 6 is #UD and 7 is #NM. The rows with CR0.TS fix the order of the tests: an encoding
    // that does not exist gives #UD even with TS set, while a valid one gives #NM. Forms with mod
    // 0 where a register is required come in two sorts: some are refused, others are taken as
    // registers and must not read a displacement.
    const GateRow rows[] = {
        {"ADDPS with CR0.TS: #NM", {0x0f, 0x58, 0xca}, HFLAG_TS, 0, 7},
        {"66 0F 77 has no cell: #UD before the TS test", {0x66, 0x0f, 0x77}, HFLAG_TS, 0, 6},
        {"EMMS with CR0.TS: #NM", {0x0f, 0x77}, HFLAG_TS, 0, 7},
        {"PADDB mm with CR0.EM: #UD", {0x0f, 0xfc, 0xca}, HFLAG_EM, 0, 6},
        {"ADDPS without CR4.OSFXSR: #UD", {0x0f, 0x58, 0xca}, 0, HFLAG_OSFXSR, 6},
        {"PADDB mm without CR4.OSFXSR runs", {0x0f, 0xfc, 0xca}, 0, HFLAG_OSFXSR, -1},
        {"PSHUFB mm without CR4.OSFXSR runs", {0x0f, 0x38, 0x00, 0xca}, 0, HFLAG_OSFXSR, -1},
        {"PSHUFB xmm without CR4.OSFXSR: #UD", {0x66, 0x0f, 0x38, 0x00, 0xca}, 0, HFLAG_OSFXSR, 6},
        {"CRC32 with CR0.TS and CR0.EM runs", {0xf2, 0x0f, 0x38, 0xf1, 0xc1}, HFLAG_TS | HFLAG_EM, HFLAG_OSFXSR, -1},
        {"CRC32 without SSE4.2: #UD", {0xf2, 0x0f, 0x38, 0xf0, 0xc1}, 0, 0, 6, false},
        {"PMINSB without SSE4.1: #UD", {0x66, 0x0f, 0x38, 0x38, 0xca}, 0, 0, 6, false},
        {"66 F2 0F 38 00: #UD", {0x66, 0xf2, 0x0f, 0x38, 0x00, 0xca}, 0, 0, 6},
        {"66 F2 0F 38 F1 is CRC32 r32, r/m16", {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc1}, 0, 0, -1},
        {"LOCK ADDPS: #UD", {0xf0, 0x0f, 0x58, 0xca}, 0, 0, 6},
        {"CMPPS predicate 8: #UD", {0x0f, 0xc2, 0xca, 0x08}, 0, 0, 6},
        {"CMPPS predicate 7 runs", {0x0f, 0xc2, 0xca, 0x07}, 0, 0, -1},
        {"0F 73 /3 on MMX: #UD", {0x0f, 0x73, 0xda, 0x02}, 0, 0, 6},
        {"66 0F 73 /3 runs", {0x66, 0x0f, 0x73, 0xda, 0x02}, 0, 0, -1},
        {"66 0F 52: #UD", {0x66, 0x0f, 0x52, 0xca}, 0, 0, 6},
        {"F2 0F 53: #UD", {0xf2, 0x0f, 0x53, 0xca}, 0, 0, 6},
        {"0F 38 10 without 66: #UD", {0x0f, 0x38, 0x10, 0xca}, 0, 0, 6},
        {"MASKMOVQ with a memory operand: #UD", {0x0f, 0xf7, 0x0b}, 0, 0, 6},
        {"PEXTRW with a memory operand: #UD", {0x0f, 0xc5, 0x0b, 0x01}, 0, 0, 6},
        {"PMOVMSKB with a memory operand: #UD", {0x66, 0x0f, 0xd7, 0x0b}, 0, 0, 6},
        {"MOVNTDQA register form: #UD", {0x66, 0x0f, 0x38, 0x2a, 0xca}, 0, 0, 6},
        {"MOVNTPS register form: #UD", {0x0f, 0x2b, 0xca}, 0, 0, 6},
        {"LDDQU register form: #UD", {0xf2, 0x0f, 0xf0, 0xca}, 0, 0, 6},
        {"EXTRQ imm with modrm reg 1: #UD", {0x66, 0x0f, 0x78, 0xca, 0x08, 0x04}, 0, 0, 6},
        {"EXTRQ register form with memory: #UD", {0x66, 0x0f, 0x79, 0x0b}, 0, 0, 6},
        {"FEMMS without 3DNow!: #UD", {0x0f, 0x0e}, 0, 0, 6},
        {"3DNow! without 3DNow!: #UD", {0x0f, 0x0f, 0xca, 0x9e}, 0, 0, 6},
        {"MOVMSKPS with mod 0 reads no displacement", {0x0f, 0x50, 0x05, 0x90}, 0, 0, -1},
        {"PSRLW mm, imm with mod 0 reads no displacement", {0x0f, 0x71, 0x12, 0x03, 0x90}, 0, 0, -1},
        {"MOVQ2DQ with mod 0 reads no displacement", {0xf3, 0x0f, 0xd6, 0x0a}, 0, 0, -1},
        {"MOVAPS from an unaligned address loads", {0x0f, 0x28, 0x4b, 0x01}, 0, 0, -1},
        {"MOVDQA to an unaligned address stores", {0x66, 0x0f, 0x7f, 0x4b, 0x03}, 0, 0, -1},
    };
    for (const GateRow &row : rows) {
        const HarnessResult r = run_bytes(row);
        EXPECT_EQ(r.vector, row.vector) << row.name;
        if (row.vector >= 0) {
            // Both exceptions are faults, so EIP has to stay at the instruction, prefixes
            // included, for a handler to be able to restart it.
            EXPECT_EQ(r.eip, HARNESS_CODE) << row.name << ": the exception is raised at the instruction";
        } else {
            // The end address checks the decoded length. 0F 50 05 is followed by a NOP: ModRM 05
            // would normally call for a 4-byte displacement, so a decoder that read one would run
            // past the four bytes and stop elsewhere.
            EXPECT_EQ(r.eip, HARNESS_CODE + row.bytes.size()) << row.name << ": the instruction's length";
        }
    }
}

HARNESS_SNIPPET(plain_addpd, "addpd xmm1, xmm2");
HARNESS_SNIPPET(plain_addss, "addss xmm1, xmm2");

// Prefix classes: 66 wins over F3 and F2, F3 over F2, whatever their order; 66 is ignored for
// 0F 0F. Checked by running the plain form natively and the prefixed one in the engine.
TEST(SimdDecode, PrefixClasses)
{
    EngineFeatures features;
    const HarnessFpu fpu = make_fpu(V_FLOATS, 9);
    struct Row {
        const char *name;
        std::vector<uint8_t> prefixed;
        const Snippet &plain;
    };
    const Row rows[] = {
        {"66 F3 0F 58 is ADDPD", {0x66, 0xf3, 0x0f, 0x58, 0xca}, plain_addpd},
        {"F3 66 0F 58 is ADDPD", {0xf3, 0x66, 0x0f, 0x58, 0xca}, plain_addpd},
        {"F2 F3 0F 58 is ADDSS", {0xf2, 0xf3, 0x0f, 0x58, 0xca}, plain_addss},
        {"F3 F2 0F 58 is ADDSS", {0xf3, 0xf2, 0x0f, 0x58, 0xca}, plain_addss},
    };
    for (const Row &row : rows) {
        const Snippet code = {row.name, row.prefixed.data(), row.prefixed.data() + row.prefixed.size(), row.name};
        // The two sides run different bytes on purpose: the engine gets the doubled prefixes and
        // the host the plain form, since what is tested is which instruction the engine picks.
        // ADDPD changes the whole of xmm1 and ADDSS its low lane, so a wrong pick shows in the
        // register comparison.
        const HarnessResult e = harness_run_engine({.name = row.name, .code = code, .fpu = &fpu});
        const HarnessResult n = harness_run_native({.name = row.name, .code = row.plain, .fpu = &fpu});
        EXPECT_EQ(e.vector, -1) << row.name;
        EXPECT_EQ(memcmp(e.fpu.xmm, n.fpu.xmm, sizeof(e.fpu.xmm)), 0) << row.name;
    }
}

// One form from each three-byte map, 0F 38 and 0F 3A, and one followed by EMMS, so that entering
// MMX use and leaving it are both seen.
HARNESS_SNIPPET(pshufb_mm, "pshufb mm1, mm2");
HARNESS_SNIPPET(palignr_mm, "palignr mm1, mm2, 3");
HARNESS_SNIPPET(pshufb_emms, "pshufb mm1, mm2\n emms");

// The MMX forms of the three-byte maps switch the x87 registers to MMX use like every other
// MMX instruction (stack top 0, all tags valid), and EMMS empties them again.
TEST(SimdDecode, ThreeByteMmxFormsEnterMmxState)
{
    EngineFeatures features;
    HarnessFpu fpu;
    fpu.depth = 3; // ST0-ST2 in use, so the stack top is 5
    fpu.st[0] = 1.0L;
    fpu.st[1] = 2.0L;
    fpu.st[2] = 3.0L;
    for (const Snippet *s : {&pshufb_mm, &palignr_mm, &pshufb_emms}) {
        // The comparison needs a host with SSSE3, but the engine run after it does not, so the tag
        // and stack-top checks hold on any host.
        if (host_has(ISA_SSSE3)) {
            EXPECT_TRUE(harness_check({.name = s->name, .code = *s, .fpu = &fpu})) << s->name;
        }
        const HarnessResult r = harness_run_engine({.name = s->name, .code = *s, .fpu = &fpu});
        const bool emptied = s == &pshufb_emms;
        // One bit for each register, 1 for in use: 0xff after an MMX instruction, 0 after EMMS.
        // The start state has three registers in use, so neither value can be left over from it.
        EXPECT_EQ(r.fpu.ftw, emptied ? 0x00 : 0xff) << s->name;
        // Bits 11-13 of the status word are the stack top. It starts at 5 and must have become 0;
        // EMMS empties the tags but does not move the top, so the same value is expected in the
        // third case.
        EXPECT_EQ((r.fpu.fsw >> 11) & 7, 0) << s->name;
    }
}

// These snippets address memory through ECX, which the test sets to HARNESS_HOLE minus the
// operand's width. Reading even one byte more than that width would touch the missing page.
HARNESS_SNIPPET(pe_ucomiss, "ucomiss xmm1, [ecx]");
HARNESS_SNIPPET(pe_comisd, "comisd xmm1, [ecx]");
HARNESS_SNIPPET(pe_addss, "addss xmm1, [ecx]");
HARNESS_SNIPPET(pe_cmpsd, "cmpsd xmm1, [ecx], 1");
HARNESS_SNIPPET(pe_cvtps2pd, "cvtps2pd xmm1, [ecx]");
HARNESS_SNIPPET(pe_cvtdq2pd, "cvtdq2pd xmm1, [ecx]");
HARNESS_SNIPPET(pe_roundss, "roundss xmm1, [ecx], 1");
HARNESS_SNIPPET(pe_roundsd, "roundsd xmm1, [ecx], 1");
HARNESS_SNIPPET(pe_cvtps2pi, "cvtps2pi mm1, [ecx]");
HARNESS_SNIPPET(pe_cvttss2si, "cvttss2si eax, [ecx]");
HARNESS_SNIPPET(pe_punpcklbw, "punpcklbw mm1, [ecx]");
HARNESS_SNIPPET(pe_pmovzxbq, "pmovzxbq xmm1, [ecx]");
HARNESS_SNIPPET(pe_pmovsxwd, "pmovsxwd xmm1, [ecx]");
HARNESS_SNIPPET(pe_insertps, "insertps xmm1, [ecx], 0x10");
HARNESS_SNIPPET(pe_movss, "movss xmm1, [ecx]");
HARNESS_SNIPPET(pe_movhps, "movhps xmm1, [ecx]");
HARNESS_SNIPPET(pe_pinsrb, "pinsrb xmm1, [ecx], 3");
HARNESS_SNIPPET(pe_addps, "addps xmm1, [ecx]");
HARNESS_SNIPPET(pe_cvtpd2pi, "cvtpd2pi mm1, [ecx]");
HARNESS_SNIPPET(pe_movups, "movups xmm1, [ecx]");

// A memory operand narrower than 16 bytes that ends at a page followed by a missing one reads
// its own bytes only; a 16-byte operand there faults on the missing page.
TEST(SimdDecode, NarrowMemoryOperandsStopAtTheirWidth)
{
    EngineFeatures features;
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t width; // the operand ends at HARNESS_HOLE
        bool faults;
    };
    // The width is that of the memory operand, not of the register: PMOVZXBQ reads 2 bytes to fill
    // 16. The three faulting rows need 16 bytes and are given 8, so their operand straddles the
    // boundary.
    const Row rows[] = {
        {"UCOMISS m32", pe_ucomiss, 4, false},     {"COMISD m64", pe_comisd, 8, false},
        {"ADDSS m32", pe_addss, 4, false},         {"CMPSD m64", pe_cmpsd, 8, false},
        {"CVTPS2PD m64", pe_cvtps2pd, 8, false},   {"CVTDQ2PD m64", pe_cvtdq2pd, 8, false},
        {"ROUNDSS m32", pe_roundss, 4, false},     {"ROUNDSD m64", pe_roundsd, 8, false},
        {"CVTPS2PI m64", pe_cvtps2pi, 8, false},   {"CVTTSS2SI m32", pe_cvttss2si, 4, false},
        {"PUNPCKLBW mm, m32", pe_punpcklbw, 4, false}, {"PMOVZXBQ m16", pe_pmovzxbq, 2, false},
        {"PMOVSXWD m64", pe_pmovsxwd, 8, false},   {"INSERTPS m32", pe_insertps, 4, false},
        {"MOVSS m32", pe_movss, 4, false},         {"MOVHPS m64", pe_movhps, 8, false},
        {"PINSRB m8", pe_pinsrb, 1, false},        {"ADDPS m128", pe_addps, 8, true},
        {"CVTPD2PI m128", pe_cvtpd2pi, 8, true},   {"MOVUPS m128", pe_movups, 8, true},
    };
    for (const Row &row : rows) {
        const HarnessCase c{.name = row.name, .code = row.code, .regs = {.ecx = HARNESS_HOLE - row.width}, .paging = true};
        const HarnessResult r = harness_run_engine(c);
        if (row.faults) {
            // The reported address is the first missing byte, not the operand's start 8 bytes
            // earlier, and EIP stays at the instruction so that it can run again once the page is
            // there.
            EXPECT_EQ(r.vector, 14) << row.name;
            EXPECT_EQ(r.fault_address, HARNESS_HOLE) << row.name;
            EXPECT_EQ(r.eip, HARNESS_CODE) << row.name;
        } else {
            EXPECT_EQ(r.vector, -1) << row.name;
        }
    }
}

// Covers results that depend on the direction in several ways: packed and scalar, conversions to
// integer and from it, a memory operand, and ROUNDPS with immediate 4, which tells it to use
// MXCSR's direction and not one of its own. CVTSD2SI reads xmm7 before CVTSI2SS overwrites its low
// lane.
HARNESS_SNIPPET(rounded, "addps xmm1, xmm2\n mulps xmm3, [ebx]\n divps xmm0, xmm1\n subpd xmm4, xmm5\n"
                         "cvtps2dq xmm6, xmm2\n cvtsd2si eax, xmm7\n sqrtsd xmm5, xmm4\n haddps xmm2, xmm3\n"
                         "cvtsi2ss xmm7, ecx\n roundps xmm3, xmm2, 4\n");

// The SSE helpers round as MXCSR says even when the x87 side last set another direction (the
// two share the host's rounding setting), and leave the x87 direction in place.
TEST(SimdRounding, MxcsrDirectionHoldsAgainstTheX87One)
{
    EngineFeatures features;
    // Direction 0 is left out: it is round to nearest, which is also what the x87 side is set to
    // below, so a mix-up of the two would not show.
    for (uint32_t rc : {1u, 2u, 3u}) {
        const HarnessFpu fpu = make_fpu(V_FLOATS, 20 + rc, rc);
        HarnessCase c{.name = "rounded", .code = rounded, .fpu = &fpu, .mxcsr_mask = ~0x3fu};
        c.data = data_for(fpu);
        EXPECT_TRUE(harness_check(c));
        const HarnessResult n = harness_run_native(c);
        // The order matters. The x87 direction is set after the preparation and before the run, so
        // that it is the last one set when the first SSE instruction starts. harness_check above
        // covers the same code without that conflict, which separates a plain rounding error from
        // this one.
        harness_prepare_engine(c);
        X86CPUState *env = harness_cpu();
        fp_set_rounding_mode(FP_ROUND_NEAREST, &env->x87_fpstatus); // as FLDCW would
        const HarnessResult e = harness_finish_engine();
        EXPECT_EQ(memcmp(e.fpu.xmm, n.fpu.xmm, sizeof(e.fpu.xmm)), 0) << "RC " << rc;
        EXPECT_EQ(e.regs[R_EAX], n.regs[R_EAX]) << "RC " << rc;
        // Reads the host's own rounding setting after the run. A helper that switched it to
        // MXCSR's direction and did not switch back would leave x87 code rounding the wrong way.
        EXPECT_EQ(fegetround(), FE_TONEAREST) << "the x87 direction is back";
    }
}

// A masked store reaching a missing page stores the bytes before it, then faults at the
// instruction with the missing page's address; a zero mask stores nothing and cannot fault.
HARNESS_SNIPPET(maskmov_hole, "pcmpeqb xmm1, xmm1\n mov eax, 1\n maskmovdqu xmm2, xmm1\n mov eax, 2");
// With an all-zero mask EDI may point straight at the missing page, and the run must still get to
// the final MOV.
HARNESS_SNIPPET(maskmov_none, "pxor xmm1, xmm1\n maskmovdqu xmm2, xmm1\n mov eax, 2");

TEST(SimdMaskedStore, FaultsOnTheMissingPageAfterTheEarlierBytes)
{
    const HarnessFpu fpu = make_fpu(V_RAW, 30);
    // EDI lies 4 bytes before the hole and the mask selects all 16 bytes, so bytes 0-3 fit and
    // byte 4 is the first to hit the missing page.
    HarnessCase c{.name = "MASKMOVDQU across the hole", .code = maskmov_hole, .regs = {.edi = HARNESS_HOLE - 4},
                  .paging = true, .fpu = &fpu};
    const HarnessResult r = harness_run_engine(c);
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.fault_address, HARNESS_HOLE);
    // PCMPEQB takes 4 bytes and MOV EAX, imm32 takes 5, so the masked store starts at offset 9.
    // EAX tells the same story: it holds 1 from the MOV before the store, and the MOV of 2 after
    // it must not have run.
    EXPECT_EQ(r.eip, HARNESS_CODE + 9) << "the fault is the masked store's";
    EXPECT_EQ(r.regs[R_EAX], 1u);
    uint8_t stored[4];
    harness_read_guest(HARNESS_HOLE - 4, stored, 4);
    EXPECT_EQ(memcmp(stored, fpu.xmm[2], 4), 0) << "bytes 0-3 are stored before the fault";

    // The second case would fault on its first byte if the address were touched at all; EAX = 2
    // shows that the store was passed and the code ran on.
    HarnessCase none{.name = "MASKMOVDQU with no byte selected", .code = maskmov_none, .regs = {.edi = HARNESS_HOLE},
                     .paging = true, .fpu = &fpu};
    const HarnessResult n = harness_run_engine(none);
    EXPECT_EQ(n.vector, -1);
    EXPECT_EQ(n.regs[R_EAX], 2u);
}

// The op list of one block made of bytes (flat protected mode, CPL 0, the three-byte maps'
// extensions reported).
std::string simd_block_ops(const std::vector<uint8_t> &bytes)
{
    // Nothing is executed here: the bytes are written to guest memory and translated, and the
    // listing is returned as text. The mode is entered first because x86_block_flags reads the CPU
    // state, and the block's flags have to describe the mode the bytes are decoded in.
    EngineFeatures features;
    X86CPUState *cpu = harness_cpu();
    harness_enter_flat_mode(false, 0);
    harness_write_guest(HARNESS_CODE, bytes.data(), uint32_t(bytes.size()));
    TranslatedBlock tb = {};
    tb.pc = HARNESS_CODE;
    tb.flags = x86_block_flags(cpu);
    return harness_translate_block_ops(tb);
}

// A plain search for the name behind a $ sign, so a helper whose name merely begins with the given
// text is found as well. Pass the full name, suffix included, as ptest_xmm does.
bool calls(const std::string &ops, const char *helper) { return ops.find(std::string("$") + helper) != std::string::npos; }

// Which helpers an instruction calls: the flag-setting compares leave the flags complete in
// cc_src (the lazy-flags kind is CC_OP_EFLAGS for the branch after them), MMX instructions and the MMX forms of the three-byte maps
// switch to MMX use, XMM ones do not. The integer, logic, shuffle and unpack rows the host runs
// alike are its own instruction on the state's XMM slots (vec_i128, with the host's prefix and
// opcode, and for the shifts by an immediate the immediate and the reg field), the masks and
// bit scans its own too: no call at all.
TEST(SimdDecode, HelperCallsOfTheOpList)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        // Either may be null, which leaves that check out. A not_calls of "$" is special: it
        // stands for no call of any kind, and the test then looks for the word call in place of a
        // helper's name.
        const char *calls, *not_calls;
        bool eflags = false; // the flags are complete in cc_src afterwards
        const char *op = nullptr; // an op the list has
    };
    // The first operand of vec_i128 packs the encoding: 0x66fc is prefix 66 with opcode FC, and in
    // 0x211b6670 the low bytes are opcode 70, prefix 66 and immediate 1B. The comma closing each
    // pattern keeps a short constant such as 0x54 from matching the start of a longer one.
    const Row rows[] = {
        {"UCOMISS then JB", {0x0f, 0x2e, 0xca, 0x72, 0x00}, "ucomiss", nullptr, true},
        {"PTEST then JZ", {0x66, 0x0f, 0x38, 0x17, 0xca, 0x74, 0x00}, "ptest_xmm", nullptr, true},
        {"PCMPISTRI then JC", {0x66, 0x0f, 0x3a, 0x63, 0xca, 0x0c, 0x72, 0x00}, "pcmpistri_xmm", nullptr, true},
        {"PADDB mm enters MMX use", {0x0f, 0xfc, 0xca}, "enter_mmx", nullptr},
        {"PSHUFB mm enters MMX use", {0x0f, 0x38, 0x00, 0xca}, "enter_mmx", nullptr},
        {"PALIGNR mm enters MMX use", {0x0f, 0x3a, 0x0f, 0xca, 0x03}, "enter_mmx", nullptr},
        {"PMOVMSKB mm calls pmovmskb_mmx", {0x0f, 0xd7, 0xc1}, "pmovmskb_mmx", nullptr},
        {"PADDB xmm does not", {0x66, 0x0f, 0xfc, 0xca}, nullptr, "$", false, "vec_i128 $0x66fc,"},
        {"PCMPEQB xmm, m128", {0x66, 0x0f, 0x74, 0x08}, nullptr, "$", false, "vec_i128 $0x6674,"},
        {"PXOR xmm", {0x66, 0x0f, 0xef, 0xc0}, nullptr, "$", false, "vec_i128 $0x66ef,"},
        {"PMINUB xmm", {0x66, 0x0f, 0xda, 0xca}, nullptr, "$", false, "vec_i128 $0x66da,"},
        {"ANDPS", {0x0f, 0x54, 0xca}, nullptr, "$", false, "vec_i128 $0x54,"},
        {"ANDPD", {0x66, 0x0f, 0x54, 0xca}, nullptr, "$", false, "vec_i128 $0x6654,"},
        {"UNPCKLPS", {0x0f, 0x14, 0xca}, nullptr, "$", false, "vec_i128 $0x14,"},
        {"PSHUFD writes only", {0x66, 0x0f, 0x70, 0xca, 0x1b}, nullptr, "$", false, "vec_i128 $0x211b6670,"},
        {"PSHUFLW", {0xf2, 0x0f, 0x70, 0xca, 0x1b}, nullptr, "$", false, "vec_i128 $0x211bf270,"},
        {"SHUFPS reads its destination", {0x0f, 0xc6, 0xca, 0x1b}, nullptr, "$", false, "vec_i128 $0x11b00c6,"},
        {"66 0F 73 /3 (PSRLDQ)", {0x66, 0x0f, 0x73, 0xda, 0x02}, nullptr, "$", false, "vec_i128 $0xf026673,"},
        {"PMOVMSKB xmm", {0x66, 0x0f, 0xd7, 0xc1}, nullptr, "$", false, "vec_mask_i32 "},
        {"MOVMSKPS", {0x0f, 0x50, 0xc1}, nullptr, "$", false, "vec_mask_i32 "},
        {"MOVD xmm, r32", {0x66, 0x0f, 0x6e, 0xc8}, nullptr, "$"},
        {"BSF", {0x0f, 0xbc, 0xc1}, nullptr, "$", false, "bsf_i32 "},
        {"BSR", {0x0f, 0xbd, 0xc1}, nullptr, "$", false, "bsr_i32 "},
        {"MOVAPS calls no helper", {0x0f, 0x28, 0xca}, nullptr, "$"},
    };
    for (const Row &row : rows) {
        std::vector<uint8_t> bytes = row.bytes;
        // Works on a copy of the row's bytes. EB 00 jumps to the address right after it, so the
        // translation has a definite end and does not run on into whatever follows in guest
        // memory.
        bytes.insert(bytes.end(), {0xeb, 0x00}); // a jump ends the block
        const std::string ops = simd_block_ops(bytes);
        if (row.calls) {
            EXPECT_TRUE(calls(ops, row.calls)) << row.name << "\n" << ops;
        }
        if (row.op) {
            EXPECT_NE(ops.find(row.op), std::string::npos) << row.name << "\n" << ops;
        }
        char eflags_kind[48];
        snprintf(eflags_kind, sizeof(eflags_kind), "movi_i32 cc_op,$0x%x\n", unsigned(CC_OP_EFLAGS));
        // Compared for equality, so the check works both ways: rows marked eflags must set the
        // lazy-flags kind to CC_OP_EFLAGS, and the others must not. The newline in the pattern
        // keeps the constant from matching a longer one.
        EXPECT_EQ(ops.find(eflags_kind) != std::string::npos, row.eflags) << row.name << "\n" << ops;
        if (row.not_calls && std::string(row.not_calls) == "$") {
            EXPECT_EQ(ops.find("call"), std::string::npos) << row.name << "\n" << ops;
        } else if (row.not_calls) {
            EXPECT_FALSE(calls(ops, row.not_calls)) << row.name << "\n" << ops;
        }
    }
}

// ---- 3DNow! against the instruction definitions ----

float f32_of(uint32_t u)
{
    // The reverse of f32_bits, again by copying bytes, so a NaN can be tested without changing its
    // bits.
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// In these snippets mm1 is the destination and first operand and mm2 the source. That order
// matters for PFSUB and PFSUBR, and for PFACC, whose low lane comes from mm1 and whose high lane
// comes from mm2.
HARNESS_SNIPPET(n_pfadd, "pfadd mm1, mm2");
HARNESS_SNIPPET(n_pfsub, "pfsub mm1, mm2");
HARNESS_SNIPPET(n_pfsubr, "pfsubr mm1, mm2");
HARNESS_SNIPPET(n_pfmul, "pfmul mm1, mm2");
HARNESS_SNIPPET(n_pfacc, "pfacc mm1, mm2");
HARNESS_SNIPPET(n_pfnacc, "pfnacc mm1, mm2");
HARNESS_SNIPPET(n_pfpnacc, "pfpnacc mm1, mm2");
HARNESS_SNIPPET(n_pfmin, "pfmin mm1, mm2");
HARNESS_SNIPPET(n_pfmax, "pfmax mm1, mm2");
HARNESS_SNIPPET(n_pfcmpeq, "pfcmpeq mm1, mm2");
HARNESS_SNIPPET(n_pfcmpge, "pfcmpge mm1, mm2");
HARNESS_SNIPPET(n_pfcmpgt, "pfcmpgt mm1, mm2");
HARNESS_SNIPPET(n_pfrcp, "pfrcp mm1, mm2");
HARNESS_SNIPPET(n_pfrsqrt, "pfrsqrt mm1, mm2");
HARNESS_SNIPPET(n_pfrcpit1, "pfrcpit1 mm1, mm2");
HARNESS_SNIPPET(n_pfrsqit1, "pfrsqit1 mm1, mm2");
HARNESS_SNIPPET(n_pfrcpit2, "pfrcpit2 mm1, mm2");
HARNESS_SNIPPET(n_pf2id, "pf2id mm1, mm2");
HARNESS_SNIPPET(n_pf2iw, "pf2iw mm1, mm2");
HARNESS_SNIPPET(n_pi2fd, "pi2fd mm1, mm2");
HARNESS_SNIPPET(n_pi2fw, "pi2fw mm1, mm2");
HARNESS_SNIPPET(n_pswapd, "pswapd mm1, mm2");
HARNESS_SNIPPET(n_pmulhrw, "pmulhrw mm1, mm2");
HARNESS_SNIPPET(n_pavgusb, "pavgusb mm1, mm2");
HARNESS_SNIPPET(n_femms, "pfadd mm1, mm2\n femms");

TEST(Simd3dnow, AgainstTheDefinitions)
{
    EngineFeatures features(true);
    struct Pair {
        float a[2], b[2]; // mm1 (destination), mm2 (source)
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Each pair aims at an edge: 3e38 + 3e38 overflows to infinity, the zeros differ in sign, NaN
    // appears on either side, 1e-40 is a denormal, 40000 does not fit a signed word, and a source
    // of -0.0 makes the reciprocal minus infinity.
    const Pair pairs[] = {
        {{1.5f, -2.25f}, {0.5f, 4.0f}},
        {{3e38f, -0.0f}, {3e38f, 0.0f}},
        {{nan, 7.0f}, {1.0f, nan}},
        {{-inf, 1e-40f}, {2.0f, -4.0f}},
        {{40000.0f, -40000.0f}, {1.9f, 3e9f}},
        {{-1.0f, 2.0f}, {-0.0f, -4.0f}},
    };
    struct Op {
        const char *name;
        const Snippet &code;
        // Takes both operands twice, as floats and as raw words, followed by the two result words.
        // The integer ops and the copies use the raw words, so no bit pattern has to pass through
        // a float on its way to the expected value.
        std::function<void(const float *, const float *, const uint32_t *, const uint32_t *, uint32_t *)> want;
    };
    auto bits = [](float f) { return f32_bits(f); };
    auto cmp = [](bool c) { return c ? 0xffffffffu : 0u; };
    // The test is written in the negative so that NaN, which fails any comparison, takes the same
    // way out as a value beyond the range; C++ leaves such a conversion undefined. -2147483904 is
    // the float next below -2^31, so the strict comparison still lets -2^31 itself through.
    auto trunc32 = [](float f) -> int32_t {
        if (!(f > -2147483904.0f && f < 2147483648.0f))
            return INT32_MIN;
        return int32_t(f);
    };
    // The comparisons in PFMIN and PFMAX are false when either lane is a NaN or when the two are
    // zeros of different sign, so the destination's lane is kept then. PFRCP and PFRSQRT read the
    // source's low lane and write their result to both lanes.
    const Op ops[] = {
        {"PFADD", n_pfadd, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(a[k] + b[k]); }},
        {"PFSUB", n_pfsub, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(a[k] - b[k]); }},
        {"PFSUBR", n_pfsubr, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(b[k] - a[k]); }},
        {"PFMUL", n_pfmul, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(a[k] * b[k]); }},
        {"PFACC", n_pfacc, [&](auto a, auto b, auto, auto, uint32_t *r) { r[0] = bits(a[0] + a[1]); r[1] = bits(b[0] + b[1]); }},
        {"PFNACC", n_pfnacc, [&](auto a, auto b, auto, auto, uint32_t *r) { r[0] = bits(a[0] - a[1]); r[1] = bits(b[0] - b[1]); }},
        {"PFPNACC", n_pfpnacc, [&](auto a, auto b, auto, auto, uint32_t *r) { r[0] = bits(a[0] - a[1]); r[1] = bits(b[0] + b[1]); }},
        {"PFMIN", n_pfmin, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(a[k] > b[k] ? b[k] : a[k]); }},
        {"PFMAX", n_pfmax, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(b[k] > a[k] ? b[k] : a[k]); }},
        {"PFCMPEQ", n_pfcmpeq, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = cmp(a[k] == b[k]); }},
        {"PFCMPGE", n_pfcmpge, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = cmp(a[k] >= b[k]); }},
        {"PFCMPGT", n_pfcmpgt, [&](auto a, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = cmp(a[k] > b[k]); }},
        {"PFRCP", n_pfrcp, [&](auto, auto b, auto, auto, uint32_t *r) { r[0] = r[1] = bits(float(1.0L / (long double)b[0])); }},
        {"PFRSQRT", n_pfrsqrt, [&](auto, auto b, auto, auto, uint32_t *r) {
             // The root is taken of the magnitude and the sign put back afterwards, so a negative
             // source gives a negative result and not a NaN. -0.0 gives 1/0, infinity, which then
             // becomes minus infinity.
             r[0] = r[1] = bits(std::copysign(float(1.0L / sqrtl(fabsl((long double)b[0]))), b[0]));
         }},
        {"PFRCPIT1 copies", n_pfrcpit1, [&](auto, auto, auto, auto sb, uint32_t *r) { r[0] = sb[0]; r[1] = sb[1]; }},
        {"PFRSQIT1 copies", n_pfrsqit1, [&](auto, auto, auto, auto sb, uint32_t *r) { r[0] = sb[0]; r[1] = sb[1]; }},
        {"PFRCPIT2 copies", n_pfrcpit2, [&](auto, auto, auto, auto sb, uint32_t *r) { r[0] = sb[0]; r[1] = sb[1]; }},
        {"PF2ID", n_pf2id, [&](auto, auto b, auto, auto, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = uint32_t(trunc32(b[k])); }},
        {"PF2IW", n_pf2iw, [&](auto, auto b, auto, auto, uint32_t *r) {
             for (int k = 0; k < 2; k++)
                 r[k] = uint32_t(std::clamp(trunc32(b[k]), -32768, 32767));
         }},
        {"PI2FD", n_pi2fd, [&](auto, auto, auto, auto sb, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(float(int32_t(sb[k]))); }},
        {"PI2FW", n_pi2fw, [&](auto, auto, auto, auto sb, uint32_t *r) { for (int k = 0; k < 2; k++) r[k] = bits(float(int16_t(sb[k]))); }},
        {"PSWAPD", n_pswapd, [&](auto, auto, auto, auto sb, uint32_t *r) { r[0] = sb[1]; r[1] = sb[0]; }},
        {"PMULHRW", n_pmulhrw, [&](auto, auto, auto da, auto sb, uint32_t *r) {
             uint16_t w[4];
             for (int i = 0; i < 4; i++) {
                 // i / 2 picks the doubleword and i & 1 its half. Adding 0x8000 rounds the high
                 // word: 200 * 200 is 40000, whose high word is 0, but 72768 >> 16 is 1. The
                 // product of two words stays within 2^30, so the sum cannot overflow.
                 const int16_t x = int16_t(da[i / 2] >> (16 * (i & 1))), y = int16_t(sb[i / 2] >> (16 * (i & 1)));
                 w[i] = uint16_t((int32_t(x) * y + 0x8000) >> 16);
             }
             memcpy(r, w, 8);
         }},
        {"PAVGUSB", n_pavgusb, [&](auto, auto, auto da, auto sb, uint32_t *r) {
             uint8_t x[8], y[8], z[8];
             memcpy(x, da, 8);
             memcpy(y, sb, 8);
             // The bytes are widened to int before the addition, so 255 + 255 + 1 = 511 does not
             // wrap and gives 255. The added 1 rounds halves up.
             for (int i = 0; i < 8; i++)
                 z[i] = uint8_t((x[i] + y[i] + 1) >> 1);
             memcpy(r, z, 8);
         }},
    };
    for (const Pair &p : pairs) {
        std::vector<uint8_t> mm(16);
        memcpy(mm.data(), p.a, 8);
        memcpy(mm.data() + 8, p.b, 8);
        // The same 16 bytes once more as integers, for the ops that do not treat their operands as
        // floats.
        uint32_t da[2], sb[2];
        memcpy(da, p.a, 8);
        memcpy(sb, p.b, 8);
        for (const Op &op : ops) {
            // mm1 and mm2 come from [esi]; the snippet follows.
            std::vector<uint8_t> bytes = {0x0f, 0x6f, 0x0e, 0x0f, 0x6f, 0x56, 0x08};
            // The two loads, MOVQ mm1, [esi] and MOVQ mm2, [esi+8], come before the op's own
            // bytes. The append has to happen before the Snippet is built, as growing the vector
            // can move the storage its pointers refer to.
            bytes.insert(bytes.end(), op.code.begin, op.code.end);
            const Snippet code = {op.name, bytes.data(), bytes.data() + bytes.size(), op.code.source};
            HarnessCase c{.name = op.name, .code = code};
            c.data = {{0x300, mm}};
            const HarnessResult r = harness_run_engine(c);
            // Stops the test at an exception, because the registers compared below would then hold
            // nothing the instruction produced.
            ASSERT_EQ(r.vector, -1) << op.name;
            uint32_t want[2], got[2];
            op.want(p.a, p.b, da, sb, want);
            // An MMX register is the low 64 bits of an x87 register, so the first 8 bytes of the
            // entry hold both lanes.
            memcpy(got, r.fpu.st[1], 8); // mm1: the stack top is 0 after an MMX instruction
            for (int k = 0; k < 2; k++) {
                // The exemption applies to names that start with PF but not with PF2: PF2ID and
                // PF2IW produce integers, for which a bit pattern that happens to look like a NaN
                // still has to match exactly.
                const bool both_nan = std::isnan(f32_of(want[k])) && std::isnan(f32_of(got[k])) &&
                                      std::string(op.name).rfind("PF", 0) == 0 && op.name[2] != '2';
                // Which NaN an invalid float operation gives is not part of the definitions.
                if (!both_nan) {
                    EXPECT_EQ(got[k], want[k]) << op.name << " lane " << k << " of " << p.a[k] << ", " << p.b[k];
                }
            }
            EXPECT_EQ(r.fpu.ftw, 0xff) << op.name;
        }
        // The snippet runs PFADD before FEMMS, so the registers have been switched to MMX use and
        // the zero tag word shows that FEMMS emptied them.
        HarnessCase c{.name = "FEMMS", .code = n_femms};
        c.data = {{0x300, mm}};
        EXPECT_EQ(harness_run_engine(c).fpu.ftw, 0x00) << "FEMMS empties the x87 registers";
        // 66 (and F3, F2) before 0F 0F are ignored: still PFADD.
        static const uint8_t prefixed[] = {0x0f, 0x6f, 0x0e, 0x0f, 0x6f, 0x56, 0x08, 0x66, 0xf3, 0x0f, 0x0f, 0xca, 0x9e};
        const Snippet ps = {"66 F3 PFADD", prefixed, prefixed + sizeof(prefixed), "66 f3 pfadd mm1, mm2"};
        HarnessCase pc{.name = "66 F3 PFADD", .code = ps};
        pc.data = {{0x300, mm}};
        const HarnessResult pr = harness_run_engine(pc);
        uint32_t got[2];
        memcpy(got, pr.fpu.st[1], 8);
        for (int k = 0; k < 2; k++) {
            const float sum = p.a[k] + p.b[k];
            // A NaN sum is passed over for the same reason as above; the other lanes must match to
            // the bit.
            if (!std::isnan(sum)) {
                EXPECT_EQ(got[k], f32_bits(sum)) << "66 F3 0F 0F is PFADD";
            }
        }
    }
}

// ---- The tables ----

// Every cell names a helper that is built, with an emitter for it; the SIMD_SPECIAL and
// SIMD_NO_HELPER cells sit where the decoder handles them.
TEST(SimdTables, EveryCellNamesABuiltHelper)
{
    // Collects each helper once, however many cells name it, for the total checked at the end.
    std::set<int> helpers;
    auto check = [&](const SseCell &cell, const char *table, int index) {
        // Cells of the other kinds carry no emitter to check. They are passed over here, and the
        // SIMD_SPECIAL ones are counted by the loop over the prefix table.
        if (cell.kind != SIMD_EMITTER)
            return;
        EXPECT_NE(cell.emit, nullptr) << table << " " << index;
        EXPECT_NE(x86_helper_address(cell.helper), 0u) << table << " " << index << " " << x86_helper_name(cell.helper);
        helpers.insert(cell.helper);
    };
    int special_rows = 0;
    // A row is an opcode byte and a column a prefix class. The number in a failure message is row
    // * 4 + column, so dividing by 4 gives the opcode. A row counts as special once, even if
    // several of its columns are.
    for (int b = 0; b < 256; b++) {
        bool special = false;
        for (int c = 0; c < 4; c++) {
            check(sse_prefix_op_table[b][c], "prefix", b * 4 + c);
            special |= sse_prefix_op_table[b][c].kind == SIMD_SPECIAL;
        }
        special_rows += special;
    }
    for (int i = 0; i < 24; i++)
        for (int c = 0; c < 2; c++)
            check(sse_shift_imm_op_table[i][c], "shift", i * 2 + c);
    for (int i = 0; i < 3; i++)
        for (int c = 0; c < 4; c++)
            check(sse_int_convert_op_table[i][c], "convert", i * 4 + c);
    for (int t = 0; t < 256; t++) {
        check(sse_0f38_op_table[t].mmx, "0f38 mmx", t);
        check(sse_0f38_op_table[t].xmm, "0f38 xmm", t);
        check(sse_0f3a_op_table[t].mmx, "0f3a mmx", t);
        check(sse_0f3a_op_table[t].xmm, "0f3a xmm", t);
        check(amd3dnow_op_table[t], "3dnow", t);
        const bool has = sse_0f38_op_table[t].xmm.kind || sse_0f38_op_table[t].mmx.kind;
        // Holds in both directions: a row with a cell but no feature would be decoded whatever the
        // CPU model reports, and a feature on an empty row would point to a cell that was lost.
        EXPECT_EQ(has, sse_0f38_op_table[t].ext_mask != 0) << "0F 38 " << t << ": a row has its feature";
    }
    for (int p = 0; p < 8; p++)
        for (int c = 0; c < 4; c++)
            check(sse_cmp_op_table[p][c], "compare", p * 4 + c);
    // Exact totals, so a cell that is dropped or pointed at another helper by mistake does not
    // pass unnoticed. A deliberate change to the tables has to update them.
    EXPECT_EQ(helpers.size(), 311u) << "distinct helpers named by the tables";
    EXPECT_EQ(special_rows, 29) << "rows decoded by code of their own";
    // Samples of cells that share a helper: ANDPS and ANDPD are the same bitwise operation as
    // PAND, and UNPCKLPS moves its lanes as PUNPCKLDQ does. The 3DNow! entry B6 is PFRCPIT2, a
    // plain copy, as the value test above expects.
    EXPECT_EQ(sse_prefix_op_table[0x54][1].helper, HELPER_pand_xmm);
    EXPECT_EQ(sse_prefix_op_table[0x54][0].helper, HELPER_pand_xmm);
    EXPECT_EQ(sse_prefix_op_table[0x14][0].helper, HELPER_punpckldq_xmm);
    EXPECT_EQ(amd3dnow_op_table[0xb6].helper, HELPER_movq);
    EXPECT_EQ(sse_cmp_op_table[7][0].helper, HELPER_cmpordps);
}

} // namespace
