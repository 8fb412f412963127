// SSSE3, SSE4.1 and SSE4.2 helpers against the host's own instructions (this file is compiled for
// a host with them and skips itself elsewhere), the string compares on worked cases, and SSE4a.
#pragma GCC target("ssse3,sse4.1,sse4.2")
#include <gtest/gtest.h>

#include <cstring>
#include <nmmintrin.h>
#include <random>
#include <smmintrin.h>
#include <tmmintrin.h>

#include "cpu-x86/cpu.h"
#include "test-support.h"

namespace {

// Runs the emulator's SSSE3 and SSE4 helpers and the host's matching intrinsics on the same
// operands and compares the results bit for bit. The vec and host functions copy 16 bytes between
// the emulator's vector type and the host's, and a table pairs helpers with intrinsics over the
// cross product of the operand list. The string compares also pass lengths, index and flags
// through the CPU state, so cpu_current has to be set before they run. The last test uses fixed
// expected values and needs no host support.
X86Vec128 vec(__m128i v)
{
    X86Vec128 r;
    memcpy(&r, &v, 16);
    return r;
}

__m128i host(const X86Vec128 &v)
{
    __m128i r;
    memcpy(&r, &v, 16);
    return r;
}

// Gates the tests that execute the intrinsics: on a host without these extensions they would stop
// the process with an illegal instruction instead of reporting a skip.
bool host_ok()
{
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2");
}

// Gives 25 pairs of edge patterns followed by 30 random vectors, 55 in all, so a table entry is
// tried on 3025 operand pairs. The order matters to callers that index the list: entry 7 is
// edge[1] in the low half and edge[2] in the high half.
std::vector<X86Vec128> operands()
{
    std::vector<X86Vec128> v;
    std::mt19937 rng(11);
    const uint64_t edge[] = {0, ~0ull, 0x8000800080008000ull, 0x7fff7fff80000001ull, 0x0f8f1f9f2faf3fbfull};
    for (uint64_t a : edge)
        for (uint64_t b : edge)
            v.push_back(X86Vec128{.q = {a, b}});
    for (int i = 0; i < 30; i++)
        v.push_back(X86Vec128{.q = {((uint64_t)rng() << 32) | rng(), ((uint64_t)rng() << 32) | rng()}});
    return v;
}

struct Case {
    const char *name;
    void (*helper)(X86Vec128 *, X86Vec128 *);
    __m128i (*host)(__m128i, __m128i);
};

TEST(Sse4Helpers, MatchHost)
{
    if (!host_ok())
        GTEST_SKIP() << "the host lacks SSSE3/SSE4";
// Builds a table row from the helper's base name: the name as text, the function with _xmm
// appended, and a lambda without captures, which converts to a plain function pointer. Here a is
// the destination operand and b the source; one-operand instructions use b alone, hence the cast
// that silences a.
#define H(n, expr) {#n, n##_xmm, [](__m128i a, __m128i b) { (void)a; return expr; }}
    const Case cases[] = {
        H(pshufb, _mm_shuffle_epi8(a, b)),      H(phaddw, _mm_hadd_epi16(a, b)),
        H(phaddd, _mm_hadd_epi32(a, b)),        H(phaddsw, _mm_hadds_epi16(a, b)),
        H(phsubw, _mm_hsub_epi16(a, b)),        H(phsubd, _mm_hsub_epi32(a, b)),
        H(phsubsw, _mm_hsubs_epi16(a, b)),      H(pmaddubsw, _mm_maddubs_epi16(a, b)),
        H(pmulhrsw, _mm_mulhrs_epi16(a, b)),    H(pabsb, _mm_abs_epi8(b)),
        H(pabsw, _mm_abs_epi16(b)),             H(pabsd, _mm_abs_epi32(b)),
        H(psignb, _mm_sign_epi8(a, b)),         H(psignw, _mm_sign_epi16(a, b)),
        H(psignd, _mm_sign_epi32(a, b)),        H(pmovsxbw, _mm_cvtepi8_epi16(b)),
        H(pmovsxbd, _mm_cvtepi8_epi32(b)),      H(pmovsxbq, _mm_cvtepi8_epi64(b)),
        H(pmovsxwd, _mm_cvtepi16_epi32(b)),     H(pmovsxwq, _mm_cvtepi16_epi64(b)),
        H(pmovsxdq, _mm_cvtepi32_epi64(b)),     H(pmovzxbw, _mm_cvtepu8_epi16(b)),
        H(pmovzxbd, _mm_cvtepu8_epi32(b)),      H(pmovzxbq, _mm_cvtepu8_epi64(b)),
        H(pmovzxwd, _mm_cvtepu16_epi32(b)),     H(pmovzxwq, _mm_cvtepu16_epi64(b)),
        H(pmovzxdq, _mm_cvtepu32_epi64(b)),     H(pmuldq, _mm_mul_epi32(a, b)),
        H(pcmpeqq, _mm_cmpeq_epi64(a, b)),      H(packusdw, _mm_packus_epi32(a, b)),
        H(pminsb, _mm_min_epi8(a, b)),          H(pminsd, _mm_min_epi32(a, b)),
        H(pminuw, _mm_min_epu16(a, b)),         H(pminud, _mm_min_epu32(a, b)),
        H(pmaxsb, _mm_max_epi8(a, b)),          H(pmaxsd, _mm_max_epi32(a, b)),
        H(pmaxuw, _mm_max_epu16(a, b)),         H(pmaxud, _mm_max_epu32(a, b)),
        H(pmulld, _mm_mullo_epi32(a, b)),       H(phminposuw, _mm_minpos_epu16(b)),
        H(pcmpgtq, _mm_cmpgt_epi64(a, b)),
    };
#undef H
    const auto ops = operands();
    int failures = 0;
    for (const Case &c : cases)
        for (const X86Vec128 &a : ops)
            for (const X86Vec128 &b : ops) {
                // The helper overwrites its destination, so it works on copies and the originals
                // stay available for the host call and the message.
                X86Vec128 d = a, s = b;
                c.helper(&d, &s);
                X86Vec128 want = vec(c.host(host(a), host(b)));
                // The counter only moves on a mismatch, and it limits the output to the first ten
                // messages for the whole table.
                if (memcmp(&d, &want, 16) != 0 && failures++ < 10)
                    ADD_FAILURE() << c.name << std::hex << " d=" << a.q[1] << ":" << a.q[0] << " s=" << b.q[1] << ":"
                                  << b.q[0] << " got " << d.q[1] << ":" << d.q[0] << " want " << want.q[1] << ":"
                                  << want.q[0];
            }
    // Aliased operands and the immediate forms at a few immediates.
    for (const X86Vec128 &a : ops) {
        X86Vec128 x = a;
        // Widening in place is the hard case: writing word 0 covers bytes 0 and 1, so byte 1 must
        // have been read before that store.
        pmovsxbw_xmm(&x, &x);
        X86Vec128 want = vec(_mm_cvtepi8_epi16(host(a)));
        EXPECT_EQ(memcmp(&x, &want, 16), 0);
        X86Vec128 d = a, s = ops[7];
        palignr_xmm(&d, &s, 8);
        want = vec(_mm_alignr_epi8(host(a), host(ops[7]), 8));
        EXPECT_EQ(memcmp(&d, &want, 16), 0);
        d = a;
        // Immediate 5 is binary 101: bit 2 starts the destination window at byte 4, and the low
        // two bits pick the source block at byte 4.
        mpsadbw_xmm(&d, &s, 5);
        want = vec(_mm_mpsadbw_epu8(host(a), host(ops[7]), 5));
        EXPECT_EQ(memcmp(&d, &want, 16), 0);
        d = a;
        // The bits set in 0xa5 are 0, 2, 5 and 7, so those words come from the source and the
        // others stay.
        pblendw_xmm(&d, &s, 0xa5);
        want = vec(_mm_blend_epi16(host(a), host(ops[7]), 0xa5));
        EXPECT_EQ(memcmp(&d, &want, 16), 0);
    }
}

TEST(Sse4Helpers, StringComparesMatchHost)
{
    if (!host_ok())
        GTEST_SKIP() << "the host lacks SSE4.2";
    X86CPUState *env = x86_cpu_create("n270");
    x86_cpu_reset(env);
    cpu_current = env;
    std::mt19937 rng(3);
    int failures = 0;
    for (int i = 0; i < 400; i++) {
        X86Vec128 a, b;
        for (int k = 0; k < 16; k++) {
            // The nine choices include a zero byte, which ends an implicit-length string, and 0x80
            // and 0x81, which order differently as signed and unsigned bytes.
            a.b[k] = (uint8_t)("abcxyz\0\x80\x81"[rng() % 9]);
            b.b[k] = (uint8_t)("abcxyz\0\x80\x81"[rng() % 9]);
        }
        // Lengths run from -2 to 17. The explicit forms use the absolute value and cap it at the
        // element count, so both ends are exercised.
        const int la = (int)(rng() % 20) - 2, lb = (int)(rng() % 20) - 2;
        env->regs[R_EAX] = (uint32_t)la;
        env->regs[R_EDX] = (uint32_t)lb;
        X86Vec128 d = a, s = b;
        auto check = [&](const char *what, uint32_t got_ecx, int want_ecx, uint32_t got_flags, int cf, int zf) {
            if ((got_ecx != (uint32_t)want_ecx || bool(got_flags & CC_C) != bool(cf) || bool(got_flags & CC_Z) != bool(zf)) &&
                failures++ < 10)
                ADD_FAILURE() << what << " ecx " << got_ecx << " want " << want_ecx << " flags " << got_flags;
        };
// A macro rather than a loop, since the intrinsics need a compile-time immediate. The helper must
// run first, because the check then reads the ECX and cc_src it left behind.
#define EXPLICIT(c)                                                                                       \
    pcmpestri_xmm(&d, &s, c);                                                                             \
    check("estri " #c, env->regs[R_ECX], _mm_cmpestri(host(a), la, host(b), lb, c), env->cc_src,          \
          _mm_cmpestrc(host(a), la, host(b), lb, c), _mm_cmpestrz(host(a), la, host(b), lb, c));
#define IMPLICIT(c)                                                                                       \
    pcmpistri_xmm(&d, &s, c);                                                                             \
    check("istri " #c, env->regs[R_ECX], _mm_cmpistri(host(a), host(b), c), env->cc_src,                  \
          _mm_cmpistrc(host(a), host(b), c), _mm_cmpistrz(host(a), host(b), c));
        EXPLICIT(0x00) EXPLICIT(0x04) EXPLICIT(0x08) EXPLICIT(0x0c) EXPLICIT(0x40) EXPLICIT(0x14) EXPLICIT(0x3a)
        EXPLICIT(0x1d) EXPLICIT(0x4c) IMPLICIT(0x00) IMPLICIT(0x04) IMPLICIT(0x08) IMPLICIT(0x0c) IMPLICIT(0x34)
        IMPLICIT(0x42) IMPLICIT(0x0d)
#undef EXPLICIT
#undef IMPLICIT
        pcmpestrm_xmm(&d, &s, 0x40);
        X86Vec128 want = vec(_mm_cmpestrm(host(a), la, host(b), lb, 0x40));
        EXPECT_EQ(memcmp(&env->xmm_regs[0], &want, 16), 0);
        pcmpistrm_xmm(&d, &s, 0x0c);
        want = vec(_mm_cmpistrm(host(a), host(b), 0x0c));
        EXPECT_EQ(memcmp(&env->xmm_regs[0], &want, 16), 0);
    }
    cpu_current = nullptr;
}

TEST(Sse4Helpers, WorkedCasesAndBitFields)
{
    X86CPUState *env = x86_cpu_create("n270");
    x86_cpu_reset(env);
    cpu_current = env;
    X86Vec128 d{}, s{};
    memcpy(d.b, "az", 2);
    memcpy(s.b, "xyzabcxxxxxxxxxx", 16);
    env->regs[R_EAX] = 2;
    env->regs[R_EDX] = 16;
    // Matches any character of the set {a, z}: in "xyzabc..." the first hit is z at index 2, and
    // with bit 6 set the last hit is a at index 3.
    pcmpestri_xmm(&d, &s, 0x00);
    EXPECT_EQ(env->regs[R_ECX], 2u);
    EXPECT_TRUE(env->cc_src & CC_C);
    pcmpestri_xmm(&d, &s, 0x40);
    EXPECT_EQ(env->regs[R_ECX], 3u);
    // A negative explicit length counts by its absolute value, so -5 covers the five bytes of
    // "abcde".
    env->regs[R_EAX] = (uint32_t)-5;
    memcpy(d.b, "abcde", 5);
    pcmpestri_xmm(&d, &s, 0x0c);  // "abcde" is not in s: R empty
    EXPECT_EQ(env->regs[R_ECX], 16u);

    X86Vec128 a{.l = {1, 2, 3, 4}}, b{.l = {1, 2, 3, 4}};
    // Carry means that source AND NOT destination is zero, and zero means that source AND
    // destination is zero. Equal nonzero operands set only carry; two zero operands set both.
    ptest_xmm(&a, &b);
    EXPECT_EQ(env->cc_src, CC_C);
    X86Vec128 z{};
    ptest_xmm(&z, &z);
    EXPECT_EQ(env->cc_src, CC_C | CC_Z);
    X86Vec128 f{.fs = {1, 2, 3, 4}}, ones{.fs = {1, 1, 1, 1}};
    // The high nibble of 0xf1 multiplies all four lanes, giving 1+2+3+4 = 10, and the low nibble
    // stores the sum in lane 0 and zeroes the rest.
    dpps_xmm(&f, &ones, 0xf1);
    EXPECT_EQ(f.fs[0], 10.0f);
    EXPECT_EQ(f.l[1], 0u);
    X86Vec128 x{.q = {0x1234, 0x5555}}, len{};
    len.b[0] = 8;
    len.b[1] = 4;
    // Length 8 at bit 4: 0x1234 >> 4 is 0x123, and its low 8 bits are 0x23. A length of 0, tried
    // below, means all 64 bits.
    extrq_r(&x, &len);
    EXPECT_EQ(x.q[0], 0x23u);
    EXPECT_EQ(x.q[1], 0x5555u);
    x.q[0] = 0xabcd;
    extrq_i(&x, 0, 0);
    EXPECT_EQ(x.q[0], 0xabcdu);
    X86Vec128 ins{.q = {0xffff0000ffff0000ull, 0}}, src{.q = {0x5, 0}};
    src.b[8] = 4;
    src.b[9] = 8;
    // The field description sits in the source's upper half: 4 bits at position 8, so the 5
    // replaces bits 8 to 11.
    insertq_r(&ins, &src);
    EXPECT_EQ(ins.q[0], 0xffff0000ffff0500ull);
    X86Vec64 m{.q = {0x80}};
    // The absolute value of -128 does not fit a signed byte, so 0x80 stays as it is.
    pabsb_mmx(&m, &m);
    EXPECT_EQ(m.q[0], 0x80u);
    X86Vec64 h{.w = {0x4000, 0, 0, 0}}, h2{.w = {0x4000, 0, 0, 0}};
    // 0x4000 * 0x4000 = 0x10000000; shifted right by 14, plus 1, then halved, it gives 0x2000.
    pmulhrsw_mmx(&h, &h2);
    EXPECT_EQ(h.w[0], 0x2000);
    X86Vec128 p{};
    for (int i = 0; i < 16; i++)
        p.b[i] = (uint8_t)i;
    X86Vec128 sel{};
    // Bit 7 of a selector byte forces a zero, whatever the index; without it only the low four
    // bits count, so 0x1f selects byte 15.
    sel.b[0] = 0x8f;
    sel.b[1] = 0x1f;
    pshufb_xmm(&p, &sel);
    EXPECT_EQ(p.b[0], 0);
    EXPECT_EQ(p.b[1], 15);
    X86Vec128 l{.q = {1, 2}}, r{.q = {3, 4}};
    palignr_xmm(&l, &r, 32);
    EXPECT_EQ(l.q[0] | l.q[1], 0u);
    cpu_current = nullptr;
}

} // namespace
