// MMX, SSE, SSE2, SSE3, SSSE3, SSE4.1, SSE4.2 and SSE4a instructions run in the engine and on the
// host CPU from the same registers and memory (random, raw and edge vectors: NaNs, infinities,
// denormals, saturation limits; the string compares' control bytes), for every extension the
// host reports. Also: the decoder's gating and table rules, memory operands that end at a page
// followed by a missing one, MXCSR's rounding direction against the x87 one, and 3DNow!, which
// the host lacks, against values computed here from the instruction definitions.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/simd.h"
#include "exec/cpu-loop.h"
#include "harness.h"

namespace {

enum Isa { ISA_MMX, ISA_SSE, ISA_SSE2, ISA_SSE3, ISA_SSSE3, ISA_SSE41, ISA_SSE42, ISA_SSE4A };
const char *const isa_names[] = {"MMX", "SSE", "SSE2", "SSE3", "SSSE3", "SSE4.1", "SSE4.2", "SSE4a"};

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
        return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 6));
    }
    return false;
}

// The engine's CPU model reports the three-byte maps' extensions (and 3DNow! where asked) for
// the life of the guard.
class EngineFeatures {
public:
    explicit EngineFeatures(bool amd3dnow = false)
        : env_(harness_cpu()), ecx_(env_->cpuid_ext_features), ext2_(env_->cpuid_ext2_features)
    {
        env_->cpuid_ext_features |= CPUID_EXT_SSSE3 | CPUID_EXT_SSE41 | CPUID_EXT_SSE42;
        if (amd3dnow)
            env_->cpuid_ext2_features |= CPUID_EXT2_3DNOW;
    }
    ~EngineFeatures()
    {
        env_->cpuid_ext_features = ecx_;
        env_->cpuid_ext2_features = ext2_;
    }

private:
    X86CPUState *env_;
    uint32_t ecx_, ext2_;
};

// ---- Start states ----

enum Vectors { V_FLOATS, V_RAW, V_EDGE };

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
    f.mxcsr = 0x1f80 | rounding << 13;
    std::mt19937 rng(seed);
    static const uint32_t edge32[] = {
        0x7fc00000, 0xffc00000, 0x7f800001, 0x7fa00000, 0x7f800000, 0xff800000, 0x00000000, 0x80000000,
        0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbfc00000, 0x4f000000,
        0xcf000000, 0x4effffff, 0x3f000000, 0x40490fdb, 0x00007fff, 0x00008000, 0x7fff8000, 0x80007fff,
        0xff80ff7f, 0x017f80ff, 0xffffffff, 0x7fffffff, 0x3fc00000, 0xbf000000, 0x4b000001, 0xc0200000};
    static const uint64_t edge64[] = {
        0x7ff8000000000000, 0xfff8000000000000, 0x7ff0000000000001, 0x7ff0000000000000,
        0xfff0000000000000, 0x0000000000000000, 0x8000000000000000, 0x0000000000000001,
        0x800fffffffffffff, 0x0010000000000000, 0x7fefffffffffffff, 0x3ff0000000000000,
        0xbff8000000000000, 0x41e0000000000000, 0xc1e0000000000000, 0x41dfffffffc00000,
        0x3fe0000000000000, 0x400921fb54442d18, 0x47efffffe0000000, 0x36a0000000000000,
        0xc1e0000000100000, 0x3fe0000000000001, 0x4004000000000000, 0xc004000000000000};
    for (int i = 0; i < 8; i++) {
        for (int k = 0; k < 4; k++) {
            uint32_t v = uint32_t(rng());
            if (kind == V_FLOATS && i < 4) {
                // Moderate exponents with the odd small integer, so sums and products round.
                float x = std::ldexp(float(int32_t(rng() % 2000001) - 1000000) / 1000.0f, int(rng() % 40) - 20);
                v = rng() % 5 ? f32_bits(x) : f32_bits(float(int(rng() % 9) - 4) + 0.5f);
            } else if (kind == V_EDGE && i < 4) {
                v = edge32[(i * 4 + k + seed) % (sizeof(edge32) / 4)];
            }
            f.xmm[i][k] = v;
        }
        if (i >= 4 && kind != V_RAW) {
            for (int q = 0; q < 2; q++) {
                uint64_t v;
                if (kind == V_FLOATS)
                    v = f64_bits(std::ldexp(double(int64_t(rng() % 2000000001) - 1000000000) / 1e6, int(rng() % 80) - 40));
                else
                    v = edge64[(i * 2 + q + seed) % (sizeof(edge64) / 8)];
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
    memcpy(mem.data(), f.xmm[2], 64);
    memcpy(mmx.data(), f.xmm[0], 64);
    const uint64_t counts[8] = {5, 0, 16, 0, uint64_t(1) << 32, 0, 3, 0};
    std::vector<uint8_t> cnt(64);
    memcpy(cnt.data(), counts, 64);
    return {{0x100, mem}, {0x140, cnt}, {0x300, mmx}};
}

// ---- Snippets ----

#define MM_PRELUDE                                                                                   \
    "movq mm0, [esi]\n movq mm1, [esi+8]\n movq mm2, [esi+16]\n movq mm3, [esi+24]\n"               \
    "movq mm4, [esi+32]\n movq mm5, [esi+40]\n movq mm6, [esi+48]\n movq mm7, [esi+56]\n"
#define MM2(op) MM_PRELUDE op " mm1, mm2\n" op " mm3, [ebx]\n" op " mm4, mm4\n" op " mm7, mm0\n" op " mm5, [ebx+13]\n"
#define MMI(op, i) MM_PRELUDE op " mm1, mm2, " i "\n" op " mm3, [ebx], " i "\n" op " mm4, mm4, " i "\n"
#define MMSH(op) MM_PRELUDE op " mm1, mm2\n" op " mm3, [ebx+0x40]\n" op " mm4, [ebx+0x50]\n" op " mm5, [ebx+0x60]\n" \
    op " mm6, [ebx+0x70]\n" op " mm7, 3\n" op " mm0, 200\n" op " mm2, 15\n"
#define XX(op) op " xmm1, xmm2\n" op " xmm3, [ebx]\n" op " xmm4, xmm4\n" op " xmm7, xmm0\n" op " xmm5, [ebx+16]\n" \
    op " xmm6, xmm5\n"
#define XXI(op, i) op " xmm1, xmm2, " i "\n" op " xmm3, [ebx], " i "\n" op " xmm4, xmm4, " i "\n" op " xmm6, xmm5, " i "\n"
#define XXSH(op) op " xmm1, xmm2\n" op " xmm3, [ebx+0x40]\n" op " xmm4, [ebx+0x50]\n" op " xmm5, [ebx+0x60]\n" \
    op " xmm6, [ebx+0x70]\n" op " xmm7, 3\n" op " xmm0, 200\n" op " xmm2, 31\n"
#define CMP8(op) op " xmm1, xmm2, 0\n" op " xmm2, xmm3, 1\n" op " xmm3, xmm0, 2\n" op " xmm0, [ebx], 3\n" \
    op " xmm4, xmm5, 4\n" op " xmm5, xmm6, 5\n" op " xmm6, [ebx+16], 6\n" op " xmm7, xmm4, 7\n"
#define FLAGCMP(op) op " xmm1, xmm2\n pushfd\n" op " xmm3, [ebx]\n pushfd\n" op " xmm0, xmm0\n pushfd\n" \
    op " xmm4, xmm5\n pushfd\n" op " xmm6, xmm7\n pushfd\n" op " xmm5, [ebx+16]\n"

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
    X(SSE41, u_mpsadbw, XXI("mpsadbw", "5") "mpsadbw xmm0, xmm7, 2\n mpsadbw xmm7, xmm6, 7\n", 0) \
    X(SSE41, u_extract, "pextrb eax, xmm1, 3\n pextrb [ebx+0x20], xmm2, 17\n pextrw ecx, xmm3, 6\n" \
      "pextrw [ebx+0x22], xmm4, 1\n pextrd edx, xmm5, 2\n pextrd [ebx+0x24], xmm6, 7\n extractps esi, xmm7, 1\n" \
      "extractps [ebx+0x28], xmm0, 3\n", 0) \
    X(SSE41, u_insert, "pinsrb xmm1, ecx, 0x11\n pinsrb xmm2, [ebx+3], 15\n pinsrd xmm3, edx, 2\n pinsrd xmm4, [ebx+4], 1\n" \
      "insertps xmm5, xmm6, 0x1e\n insertps xmm6, [ebx+8], 0x90\n insertps xmm7, xmm0, 0xc3\n insertps xmm0, xmm7, 0x60\n", 0) \
    X(SSE42, v_pcmpgtq, XX("pcmpgtq"), 0) \
    X(SSE42, v_crc32, "crc32 eax, cl\n crc32 eax, ah\n crc32 ecx, word ptr [ebx]\n crc32 edx, dword ptr [ebx+4]\n" \
      "crc32 esi, byte ptr [ebx+1]\n crc32 edi, ebx\n crc32 ebp, dx\n", 0) \
    X(SSE4A, w_extrq, "extrq xmm1, 8, 4\n extrq xmm2, 0, 0\n extrq xmm3, 16, 40\n extrq xmm4, 1, 63\n" \
      "movq xmm7, [ebx+0x80]\n extrq xmm5, xmm7\n" SSE4A_LOW, 0) \
    X(SSE4A, w_insertq, "insertq xmm1, xmm2, 8, 4\n insertq xmm3, xmm4, 0, 0\n insertq xmm5, xmm6, 20, 44\n" \
      "movdqu xmm7, [ebx+0x80]\n insertq xmm0, xmm7\n" SSE4A_LOW, 0) \
    X(SSE4A, w_movnt, "movntss [ebx+0x20], xmm1\n movntsd [ebx+0x28], xmm2\n", 0)

#define DEFINE_SNIPPET(isa, id, text, fp) HARNESS_SNIPPET(id, text);
SIMD_ROWS(DEFINE_SNIPPET)
#undef DEFINE_SNIPPET

struct SimdRow {
    Isa isa;
    const Snippet &code;
    bool fp;
};

#define ROW(isa, id, text, fp) {ISA_##isa, id, fp != 0},
const SimdRow simd_rows[] = {SIMD_ROWS(ROW)};
#undef ROW

// The SSE4a register forms' field bytes at [ebx+0x80]: lengths and indexes whose sum stays
// within the quadword (longer fields are undefined).
const std::vector<uint8_t> field_bytes = {0x3d, 0x15, 0xaa, 0x55, 0x01, 0x23, 0x45, 0x67,
                                          12, 30, 0, 0, 0, 0, 0, 0};

HarnessCase simd_case(const SimdRow &row, const HarnessFpu &fpu)
{
    HarnessCase c{.name = row.code.name, .code = row.code};
    c.fpu = &fpu;
    c.data = data_for(fpu);
    c.data.push_back({0x180, field_bytes});
    if (row.fp)
        c.mxcsr_mask = ~0x3fu; // no exception flags are recorded in MXCSR
    return c;
}

void run_isa(Isa isa)
{
    if (!host_has(isa))
        GTEST_SKIP() << "the host CPU lacks " << isa_names[isa] << ": nothing to compare against";
    EngineFeatures features;
    // Integer rows run from three states; floating-point rows also under MXCSR's other
    // rounding directions.
    std::vector<HarnessFpu> states = {make_fpu(V_FLOATS, 1), make_fpu(V_RAW, 2), make_fpu(V_EDGE, 3),
                                      make_fpu(V_EDGE, 17)};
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

TEST(SimdHost, Mmx) { run_isa(ISA_MMX); }
TEST(SimdHost, Sse) { run_isa(ISA_SSE); }
TEST(SimdHost, Sse2) { run_isa(ISA_SSE2); }
TEST(SimdHost, Sse3) { run_isa(ISA_SSE3); }
TEST(SimdHost, Ssse3) { run_isa(ISA_SSSE3); }
TEST(SimdHost, Sse41) { run_isa(ISA_SSE41); }
TEST(SimdHost, Sse42) { run_isa(ISA_SSE42); }
TEST(SimdHost, Sse4a) { run_isa(ISA_SSE4A); }

} // namespace
