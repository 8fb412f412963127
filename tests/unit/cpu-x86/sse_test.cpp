// SSE floating-point helpers against the host's own SSE and SSE2 instructions (arithmetic, min/max,
// square roots, compares, conversions), plus the flag compares, reciprocals and rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <random>
#include <xmmintrin.h>

#include "cpu-x86/cpu.h"
#include "test-support.h"

namespace {

// Runs the floating-point SSE helpers on vectors full of special values and compares them with
// host intrinsics or with fixed results. The small conversion functions copy raw bits between the
// emulator's vector type and the host's register types, so NaN payloads and signed zeros survive.
// The fixture starts the CPU and fills two operand lists, one of floats and one of doubles, that
// the table test and the conversion test walk. The rounding direction is shared state: tests
// change it through set_sse_rounding, and TearDown puts nearest back.
X86Vec128 vec(__m128i v)
{
    X86Vec128 r;
    memcpy(&r, &v, 16);
    return r;
}

// The caller names the register type, __m128, __m128d or __m128i, and gets the same 16 bytes in
// it; no value is converted.
template <class H> H host(const X86Vec128 &v)
{
    H r;
    memcpy(&r, &v, 16);
    return r;
}

template <class H> X86Vec128 vec_of(H v)
{
    X86Vec128 r;
    memcpy(&r, &v, 16);
    return r;
}

// The SSE rounding direction lives in MXCSR's RC field; the status record follows it.
void set_sse_rounding(X86CPUState *env, int mode)
{
    // RC occupies bits 13 and 14 of MXCSR. The shift by 3 shows that the mode constants already
    // sit at bits 10 and 11, so they double as the x87 control-word encoding.
    env->mxcsr = (env->mxcsr & ~0x6000u) | uint32_t(mode) << 3;
    fp_set_rounding_mode(mode, &env->sse_fpstatus);
}

// Compares bits and not values: +0 and -0 differ here, while NaNs with the same payload are equal.
bool same16(const X86Vec128 &a, const X86Vec128 &b)
{
    return memcmp(&a, &b, 16) == 0;
}

class Sse : public testing::Test {
protected:
    X86CPUState *env;
    std::vector<X86Vec128> ps, pd;

    void SetUp() override
    {
        env = test_cpu_start("coreduo");
        // The values are picked to reach the edges: 3.0e38 + 3.0e38 overflows a float to infinity,
        // and 1e-40 is a denormal. The doubles do the same with 1e308 and 1e-310.
        const float fvals[] = {0.0f, -0.0f, 1.0f, -1.5f, 3.0e38f, 1e-40f, INFINITY, -INFINITY, NAN, 2.5f, 0.1f, -7.25f};
        const double dvals[] = {0.0, -0.0, 1.0, -1.5, 1e308, 1e-310, INFINITY, NAN, 2.5, 0.1};
        std::mt19937 rng(5);
        for (int i = 0; i < 60; i++) {
            X86Vec128 v;
            // The modulus must equal the number of entries in fvals, as the 10 below must for
            // dvals; a larger one would read past the array.
            for (int k = 0; k < 4; k++)
                v.fs[k] = fvals[rng() % 12];
            ps.push_back(v);
            X86Vec128 w;
            for (int k = 0; k < 2; k++)
                w.fd[k] = dvals[rng() % 10];
            pd.push_back(w);
        }
    }
    void TearDown() override
    {
        // RoundingHelpers ends with rounding up in force, so the direction is reset while env is
        // still the current CPU.
        set_sse_rounding(env, FP_ROUND_NEAREST);
        cpu_current = nullptr;
    }
};

TEST_F(Sse, PackedAndScalarMatchHost)
{
    struct Case {
        const char *name;
        void (*helper)(X86Vec128 *, X86Vec128 *);
        X86Vec128 (*host)(const X86Vec128 &, const X86Vec128 &);
        // Chooses the operand list and the lane width: two 64-bit lanes when true, four 32-bit
        // lanes when false.
        bool dbl;
    };
// The row's lambda rebuilds host registers from both operands, applies the intrinsic and converts
// back, which gives all rows one signature. For the scalar forms this also checks that the upper
// lanes pass through from the destination.
#define PS(n, h) {#n, n, [](const X86Vec128 &a, const X86Vec128 &b) { return vec_of(h(host<__m128>(a), host<__m128>(b))); }, false}
#define PD(n, h) {#n, n, [](const X86Vec128 &a, const X86Vec128 &b) { return vec_of(h(host<__m128d>(a), host<__m128d>(b))); }, true}
    const Case cases[] = {
        PS(addps, _mm_add_ps), PS(addss, _mm_add_ss), PS(subps, _mm_sub_ps), PS(subss, _mm_sub_ss),
        PS(mulps, _mm_mul_ps), PS(mulss, _mm_mul_ss), PS(divps, _mm_div_ps), PS(divss, _mm_div_ss),
        PS(minps, _mm_min_ps), PS(minss, _mm_min_ss), PS(maxps, _mm_max_ps), PS(maxss, _mm_max_ss),
        PS(cmpeqps, _mm_cmpeq_ps), PS(cmpltps, _mm_cmplt_ps), PS(cmpleps, _mm_cmple_ps),
        PS(cmpunordps, _mm_cmpunord_ps), PS(cmpneqps, _mm_cmpneq_ps), PS(cmpnltps, _mm_cmpnlt_ps),
        PS(cmpnleps, _mm_cmpnle_ps), PS(cmpordps, _mm_cmpord_ps), PS(cmpeqss, _mm_cmpeq_ss),
        PS(cmpnless, _mm_cmpnle_ss),
        PD(addpd, _mm_add_pd), PD(addsd, _mm_add_sd), PD(subpd, _mm_sub_pd), PD(subsd, _mm_sub_sd),
        PD(mulpd, _mm_mul_pd), PD(mulsd, _mm_mul_sd), PD(divpd, _mm_div_pd), PD(divsd, _mm_div_sd),
        PD(minpd, _mm_min_pd), PD(minsd, _mm_min_sd), PD(maxpd, _mm_max_pd), PD(maxsd, _mm_max_sd),
        PD(cmpeqpd, _mm_cmpeq_pd), PD(cmpltpd, _mm_cmplt_pd), PD(cmplepd, _mm_cmple_pd),
        PD(cmpunordpd, _mm_cmpunord_pd), PD(cmpneqpd, _mm_cmpneq_pd), PD(cmpnltpd, _mm_cmpnlt_pd),
        PD(cmpnlepd, _mm_cmpnle_pd), PD(cmpordpd, _mm_cmpord_pd), PD(cmpunordsd, _mm_cmpunord_sd),
    };
#undef PS
#undef PD
    int failures = 0;
    for (const Case &c : cases) {
        const auto &vals = c.dbl ? pd : ps;
        for (const X86Vec128 &a : vals)
            for (const X86Vec128 &b : vals) {
                X86Vec128 d = a, s = b;
                c.helper(&d, &s);
                X86Vec128 want = c.host(a, b);
                // The payload of a NaN produced by arithmetic is left open; NaN lanes compare as NaN.
                bool same = true;
                for (int k = 0; k < (c.dbl ? 2 : 4); k++) {
                    // Both sides must be NaN for the lane to pass this way; a NaN against a number
                    // still fails.
                    bool lane_nan = c.dbl ? std::isnan(want.fd[k]) && std::isnan(d.fd[k])
                                          : std::isnan(want.fs[k]) && std::isnan(d.fs[k]);
                    bool lane_same = c.dbl ? d.q[k] == want.q[k] : d.l[k] == want.l[k];
                    same &= lane_same || lane_nan;
                }
                if (!same && failures++ < 10)
                    ADD_FAILURE() << c.name << std::hex << " d=" << a.q[1] << ":" << a.q[0] << " s=" << b.q[1]
                                  << ":" << b.q[0] << " got " << d.q[1] << ":" << d.q[0] << " want " << want.q[1]
                                  << ":" << want.q[0];
            }
    }
}

TEST_F(Sse, MinMaxAndNaNs)
{
    X86Vec128 d{}, s{};
    d.fs[0] = NAN;
    s.fs[0] = 1.0f;
    // MINPS is not symmetric: when either lane is NaN, or both are zeros, the result is the source
    // operand. So NaN against 1.0 gives 1.0, and -0.0 against a source of +0.0 gives +0.0.
    minps(&d, &s);
    EXPECT_EQ(d.fs[0], 1.0f);
    d.fs[0] = 1.0f;
    s.l[0] = 0x7fa00000;  // a signalling NaN is copied as it is
    minps(&d, &s);
    EXPECT_EQ(d.l[0], 0x7fa00000u);
    d.fs[0] = -0.0f;
    s.fs[0] = 0.0f;
    minps(&d, &s);
    EXPECT_EQ(d.l[0], 0u);
    d.fs[0] = 0.0f;
    s.fs[0] = -0.0f;
    d.fs[1] = 7.0f;
    // The same rule for the maximum: with two zeros the source's -0.0 wins. The scalar form leaves
    // lane 1 at 7.0.
    maxss(&d, &s);
    EXPECT_EQ(d.l[0], 0x80000000u);
    EXPECT_EQ(d.fs[1], 7.0f);
    s.fs[0] = -4.0f;
    // The root of a negative number is the default quiet NaN, whose sign bit is set: 0xffc00000.
    sqrtss(&d, &s);
    EXPECT_EQ(d.l[0], 0xffc00000u);
    X86Vec128 x{.fd = {1.0, 5.0}}, y{.fd = {-0.0, 0}};
    divsd(&x, &y);
    EXPECT_TRUE(std::isinf(x.fd[0]) && x.fd[0] < 0);
    EXPECT_EQ(x.fd[1], 5.0);
    X86Vec128 r{}, four{.fs = {4.0f, 16.0f, 0.0f, -1.0f}};
    // Real RCPPS and RSQRTPS only approximate, with low bits that vary between processors, so the
    // expectations are exact numbers and not host results: 1/4 is 0.25 and 1/sqrt(16) is 0.25.
    rcpps(&r, &four);
    EXPECT_EQ(r.fs[0], 0.25f);
    EXPECT_TRUE(std::isinf(r.fs[2]));
    rsqrtps(&r, &four);
    EXPECT_EQ(r.fs[0], 0.5f);
    EXPECT_EQ(r.fs[1], 0.25f);
    EXPECT_EQ(r.l[3], 0xffc00000u);
}

TEST_F(Sse, FlagCompares)
{
    struct {
        float a, b;
        // Expected flags: 0x45 sets zero, parity and carry for unordered operands, 0x01 is carry
        // for less, 0x40 is zero for equal, and 0 means greater.
        uint32_t flags;
    } cases[] = {{1.0f, NAN, 0x45}, {2.0f, 1.0f, 0}, {1.0f, 2.0f, 0x01}, {3.0f, 3.0f, 0x40}, {-0.0f, 0.0f, 0x40}};
    for (auto &c : cases) {
        X86Vec128 d{.fs = {c.a}}, s{.fs = {c.b}};
        ucomiss(&d, &s);
        EXPECT_EQ(env->cc_src, c.flags) << c.a << " " << c.b;
        // COMISS differs from UCOMISS only in signalling invalid for quiet NaNs, so the same flags
        // are expected.
        comiss(&d, &s);
        EXPECT_EQ(env->cc_src, c.flags);
        X86Vec128 dd{.fd = {c.a}}, sd{.fd = {c.b}};
        ucomisd(&dd, &sd);
        EXPECT_EQ(env->cc_src, c.flags);
        comisd(&dd, &sd);
        EXPECT_EQ(env->cc_src, c.flags);
    }
    X86Vec128 m{.l = {0x80000000, 1, 0xffffffff, 0x80000000}};
    // Lanes 0, 2 and 3 have the sign bit set, giving 1 + 4 + 8 = 0xd. Seen as doubles only the
    // upper one is negative, giving 2.
    EXPECT_EQ(movmskps(&m), 0xdu);
    EXPECT_EQ(movmskpd(&m), 0x2u);
}

TEST_F(Sse, ConversionsMatchHost)
{
    for (int mode : {FP_ROUND_NEAREST, FP_ROUND_DOWN, FP_ROUND_UP, FP_ROUND_TOWARD_ZERO}) {
        // The intrinsics round in the host's current direction, so values such as 2.5 agree only
        // while the host and the emulated CPU use the same mode.
        set_sse_rounding(env, mode);
        for (const X86Vec128 &v : ps) {
            X86Vec128 d = v, s = v;
            cvtps2dq(&d, &s);
            EXPECT_TRUE(same16(d, vec(_mm_cvtps_epi32(host<__m128>(v))))) << mode;
            d = v;
            cvttps2dq(&d, &s);
            EXPECT_TRUE(same16(d, vec(_mm_cvttps_epi32(host<__m128>(v))))) << mode;
            EXPECT_EQ(cvtss2si(&s), (uint32_t)_mm_cvtss_si32(host<__m128>(v)));
            EXPECT_EQ(cvttss2si(&s), (uint32_t)_mm_cvttss_si32(host<__m128>(v)));
            d = v;
            cvtps2pd(&d, &s);
            X86Vec128 want = vec_of(_mm_cvtps_pd(host<__m128>(v)));
            // Only the low double is compared, and any NaN matches any other.
            EXPECT_TRUE(d.q[0] == want.q[0] || (std::isnan(d.fd[0]) && std::isnan(want.fd[0])));
        }
        for (const X86Vec128 &v : pd) {
            X86Vec128 d = v, s = v;
            // Two doubles yield two integers and the upper half becomes zero. Since d starts as a
            // copy of the operand, stale upper bits would fail the 16-byte compare.
            cvtpd2dq(&d, &s);
            EXPECT_TRUE(same16(d, vec(_mm_cvtpd_epi32(host<__m128d>(v))))) << mode;
            d = v;
            cvttpd2dq(&d, &s);
            EXPECT_TRUE(same16(d, vec(_mm_cvttpd_epi32(host<__m128d>(v))))) << mode;
            EXPECT_EQ(cvtsd2si(&s), (uint32_t)_mm_cvtsd_si32(host<__m128d>(v)));
            d = v;
            cvtpd2ps(&d, &s);
            X86Vec128 want = vec_of(_mm_cvtpd_ps(host<__m128d>(v)));
            for (int k = 0; k < 4; k++)
                EXPECT_TRUE(d.l[k] == want.l[k] || (std::isnan(d.fs[k]) && std::isnan(want.fs[k]))) << k;
        }
        // 0x7fffffff needs more than a float's 24 significant bits, so its result depends on the
        // mode; the other three convert exactly.
        X86Vec128 ints{.l = {0x7fffffff, 0x80000000, 12345679, 3}}, d = ints;
        cvtdq2ps(&d, &ints);
        EXPECT_TRUE(same16(d, vec_of(_mm_cvtepi32_ps(host<__m128i>(ints)))));
    }
    // The loop leaves truncation in force, under which 3.5 below would convert to 3 and not to 4.
    set_sse_rounding(env, FP_ROUND_NEAREST);
    X86Vec128 f{.fs = {2.5e9f}};
    // 2.5e9 exceeds the signed 32-bit range, which yields the integer indefinite value 0x80000000.
    EXPECT_EQ(cvttss2si(&f), 0x80000000u);
    f.fs[0] = -1.7f;
    EXPECT_EQ(cvttss2si(&f), (uint32_t)-1);
    f.fs[0] = 3.5f;
    EXPECT_EQ(cvtss2si(&f), 4u);
    X86Vec128 keep{.l = {0, 1, 2, 3}}, src{.fd = {1.5, 0}};
    cvtsd2ss(&keep, &src);
    EXPECT_EQ(keep.fs[0], 1.5f);
    EXPECT_EQ(keep.l[3], 3u);
    X86Vec64 mm{.sl = {-3, 7}};
    X86Vec128 to{.l = {9, 9, 9, 9}};
    // Converts the two MMX integers into lanes 0 and 1 and must leave lanes 2 and 3 alone.
    cvtpi2ps(&to, &mm);
    EXPECT_EQ(to.fs[0], -3.0f);
    EXPECT_EQ(to.fs[1], 7.0f);
    EXPECT_EQ(to.l[2], 9u);
}

TEST_F(Sse, RoundingHelpers)
{
    struct {
        double v;
        // The low two bits choose nearest-even (0), down (1), up (2) or truncation (3), so 2.5
        // becomes 2, 2, 3 and 2.
        int imm;
        double want;
    } cases[] = {{2.5, 0, 2.0}, {2.5, 1, 2.0}, {2.5, 2, 3.0}, {2.5, 3, 2.0}, {-2.5, 3, -2.0}, {-2.5, 1, -3.0}};
    for (auto &c : cases) {
        X86Vec128 d{.fd = {0, 42.0}}, s{.fd = {c.v, 0}};
        roundsd_xmm(&d, &s, c.imm);
        EXPECT_EQ(d.fd[0], c.want) << c.v << " imm " << c.imm;
        EXPECT_EQ(d.fd[1], 42.0);
    }
    // The direction in force before a rounding instruction is in force after it.
    set_sse_rounding(env, FP_ROUND_UP);
    X86Vec128 d{}, s{.fs = {1.5f, 2.5f, -1.5f, 0.5f}};
    roundps_xmm(&d, &s, 1);
    EXPECT_EQ(d.fs[1], 2.0f);
    X86Vec128 t{.fs = {2.1f}};
    // Rounding 2.1 to 3 shows that up is in force again after the instruction above rounded down.
    EXPECT_EQ(cvtss2si(&t), 3u);
    roundps_xmm(&d, &s, 4);  // bit 2: the current direction (up)
    EXPECT_EQ(d.fs[0], 2.0f);
    EXPECT_EQ(d.fs[2], -1.0f);
    EXPECT_EQ(env->sse_fpstatus.rounding_mode, FP_ROUND_UP);
}

} // namespace
