// The floating-point layer and the x87 helpers: conversions and NaN tests, the register stack,
// arithmetic against the host's own x87, zero divide and FWAIT, FXAM/FXTRACT, transcendental
// and remainder instructions, compares, and the environment, state, FXSAVE and BCD images.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "cpu-x86/cpu.h"
#include "test-support.h"

namespace {

// Reinterprets raw bits by copying, which avoids aliasing problems. It reads sizeof(T) bytes from
// b, so B must be at least as large as T.
template <class T, class B> T from_bits(B b)
{
    T t;
    memcpy(&t, &b, sizeof(t));
    return t;
}

TEST(FpLayer, ConversionsComparesAndNanTests)
{
    FpStatus s{};
    // 2^31 is one past the largest int32 and gives the integer indefinite value INT32_MIN. The
    // next check reaches the same bits with a value that does fit.
    EXPECT_EQ(fp80_to_i32(2147483648.0L, &s), INT32_MIN);
    EXPECT_EQ(fp80_to_i32(-2147483648.0L, &s), INT32_MIN);
    EXPECT_EQ(fp80_to_i32(std::numeric_limits<Fp80>::quiet_NaN(), &s), INT32_MIN);
    EXPECT_EQ(fp64_to_i32_trunc(-1.9, &s), -1);
    EXPECT_EQ(fp64_to_i32(2.5, &s), 2);
    fp_set_rounding_mode(FP_ROUND_UP, &s);
    EXPECT_EQ(fp64_to_i32(2.5, &s), 3);
    // Rounding up is in force here, yet the truncating form ignores it and still gives -1.
    EXPECT_EQ(fp64_to_i32_trunc(-1.9, &s), -1);
    fp_set_rounding_mode(FP_ROUND_TOWARD_ZERO, &s);
    EXPECT_EQ(fp32_to_i32(-2.7f, &s), -2);  // the SSE forms follow the same direction
    fp_set_rounding_mode(FP_ROUND_NEAREST, &s);
    // The two zeros compare equal although their sign bits differ.
    EXPECT_EQ(fp80_compare(0.0L, -0.0L, &s), FP_EQUAL);
    EXPECT_EQ(fp80_compare(std::numeric_limits<Fp80>::quiet_NaN(), 1.0L, &s), FP_UNORDERED);
    EXPECT_EQ(fp80_compare(1.0L, 2.0L, &s), FP_LESS);
    EXPECT_EQ(fp64_compare(3.0, 2.0, &s), FP_GREATER);
    EXPECT_EQ(fp32_is_nan(from_bits<Fp32>(0xbf800000u)), 0);
    EXPECT_EQ(fp32_is_nan(from_bits<Fp32>(0xffc00000u)), 1);
    // A NaN is signalling when the top fraction bit is clear: 0x7f800001 lacks it and 0x7fc00000
    // has it.
    EXPECT_EQ(fp32_is_signaling_nan(from_bits<Fp32>(0x7f800001u)), 1);
    EXPECT_EQ(fp32_is_signaling_nan(from_bits<Fp32>(0x7fc00000u)), 0);
    EXPECT_EQ(fp64_is_signaling_nan(from_bits<Fp64>(0x7ff0000000000001ull)), 1);
    // An all-ones exponent with a zero fraction is infinity, not a NaN. In the 80-bit format
    // infinity also has the explicit integer bit set, as the mantissa 0x8000000000000000 below
    // shows.
    EXPECT_EQ(fp64_is_nan(from_bits<Fp64>(0x7ff0000000000000ull)), 0);
    EXPECT_EQ(fp80_is_nan(fp80_join(0x8000000000000000ull, 0x7fff)), 0);
    EXPECT_EQ(fp80_is_nan(fp80_join(0xc000000000000000ull, 0xffff)), 1);
    EXPECT_EQ(fp80_is_signaling_nan(fp80_join(0x8000000000000001ull, 0x7fff)), 1);
    // Unsigned conversions clamp: negative input gives 0, and input above the range gives the
    // largest value.
    EXPECT_EQ(fp32_to_u32_trunc(-3.0f, &s), 0u);
    EXPECT_EQ(fp32_to_u32_trunc(5e9f, &s), 0xffffffffu);
    EXPECT_EQ(fp32_to_u32_trunc(1e30f, &s), 0xffffffffu);
    // The input is 2^63 + 2048, the next double after 2^63. It is too large for a signed 64-bit
    // conversion, so the upper half of the range needs its own handling.
    EXPECT_EQ(fp64_to_u64_trunc(9223372036854777856.0, &s), 0x8000000000000800ull);
    EXPECT_EQ(fp64_to_u64_trunc(-1.0, &s), 0u);
    // 2^64 - 1 has more significant bits than a double can hold and rounds up to 2^64.
    EXPECT_EQ(fp_u64_to_fp64(~0ull, &s), 18446744073709551616.0);
    uint64_t nan_bits = from_bits<uint64_t>(fp64_sqrt(-4.0, &s));
    EXPECT_EQ(nan_bits, 0xfff8000000000000ull);  // the default NaN
    // An equality test cannot tell -0 from +0, so the sign bit is checked separately.
    EXPECT_TRUE(std::signbit(fp64_sqrt(-0.0, &s)));
    EXPECT_EQ(fp64_sqrt(-0.0, &s), 0.0);
}

// Fixture for the x87 helpers, which work on the current CPU's register stack. fninit() puts TOP
// at 0, so the first push lands in physical register 7.
class X87 : public testing::Test {
protected:
    X86CPUState *env;
    void SetUp() override
    {
        test_ram_ensure();
        env = test_cpu_start("coreduo");
        fninit();
    }
    void TearDown() override
    {
        // Several tests end with another rounding direction selected, so nearest is put back while
        // env is still the current CPU.
        fp_set_rounding_mode(FP_ROUND_NEAREST, &env->x87_fpstatus);
        cpu_current = nullptr;
    }
    // Maps a stack position to a physical register modulo 8: with TOP at 6, ST(3) is register 1.
    Fp80 &st(int n) { return env->fpregs[(env->fptop + n) & 7].d; }
    void push(Fp80 v)
    {
        // TOP has to move first. Storing before fpush() would overwrite the old top of the stack
        // instead of the new one.
        fpush();
        st(0) = v;
    }
};

TEST_F(X87, StackWrapsWithoutFaults)
{
    for (int i = 0; i < 9; i++)
        fildl_ST0(i + 1);
    // Eight pushes bring TOP back to 0 and the ninth moves it to 7, the register that held the
    // first value. ST(7) is then register 6, written by the second push.
    EXPECT_EQ(env->fptop, 7u);  // nine pushes from 0: wrapped once
    EXPECT_EQ(st(0), 9.0L);
    EXPECT_EQ(st(7), 2.0L);  // the first value was overwritten
    EXPECT_EQ(env->fpus, 0);
    fldcw(0x037f);
    fninit();
    fpush();
    fpush();
    fpush();
    // TOP is kept in fptop and only merged into bits 11 to 13 of the status word when it is read;
    // three pushes from 0 leave it at 5.
    EXPECT_EQ((fnstsw() >> 11) & 7, 5u);
    fpop();
    // A tag of 1 means empty: the pop frees register 5 and then TOP moves up to 6.
    EXPECT_EQ(env->fptags[5], 1);
    EXPECT_EQ(env->fptop, 6u);
}

TEST_F(X87, ArithmeticMatchesHost)
{
    const Fp80 values[] = {1.0L, -2.5L, 3.0e300L, 1e-300L, 0.1L, -7.0L, 1.0L / 3.0L, 123456789.125L};
    for (Fp80 a : values)
        for (Fp80 b : values) {
            struct {
                void (*helper)();
                Fp80 want;
                const char *name;
            } ops[] = {
                {fadd_ST0_FT0, a + b, "add"}, {fmul_ST0_FT0, a * b, "mul"}, {fsub_ST0_FT0, a - b, "sub"},
                {fsubr_ST0_FT0, b - a, "subr"}, {fdiv_ST0_FT0, a / b, "div"}, {fdivr_ST0_FT0, b / a, "divr"},
            };
            for (auto &op : ops) {
                fninit();
                push(a);
                env->ft0 = b;
                op.helper();
                // Only 10 bytes of the 80-bit value are significant. The rest of a long double is
                // padding and may differ between equal numbers.
                EXPECT_EQ(memcmp(&st(0), &op.want, 10), 0) << op.name << " " << (double)a << " " << (double)b;
            }
            fninit();
            push(b);
            push(a);
            // b was pushed first, so it sits in ST1 with a in ST0, and the expected result is b -
            // a.
            fsub_STN_ST0(1);  // ST1 = ST1 - ST0
            Fp80 want = b - a;
            EXPECT_EQ(memcmp(&st(1), &want, 10), 0);
        }
    // Stores in every rounding direction agree with the host's own FIST.
    for (int rc : {0x000, 0x400, 0x800, 0xc00}) {
        fldcw(0x037f | (uint32_t)rc);
        for (Fp80 v : {2.5L, -2.5L, 3.7L, -3.7L, 1e10L, -0.5L}) {
            st(0) = v;
            int32_t host;
            // The host instruction rounds by the host's own control word, so the results agree
            // only if fldcw passes its direction on to the host unit. It also pops its operand,
            // hence the "st" clobber.
            asm("fistpl %0" : "=m"(host) : "t"(v) : "st");
            EXPECT_EQ(fistl_ST0(), host) << "rc " << rc << " value " << (double)v;
        }
    }
}

TEST_F(X87, ConversionsAndStores)
{
    push(40000.0L);
    // 40000 does not fit in 16 bits and gives the 16-bit indefinite value. The -32768.4 below
    // rounds to the same number but is in range.
    EXPECT_EQ(fist_ST0(), -32768);
    st(0) = -32768.4L;
    EXPECT_EQ(fist_ST0(), -32768);
    st(0) = 2.5L;
    EXPECT_EQ(fistl_ST0(), 2);
    // Rounding control 0x800 selects up, so the 2.5 still in ST0 now stores as 3. The store does
    // not pop.
    fldcw(0x0b7f);
    EXPECT_EQ(fistl_ST0(), 3);
    st(0) = -2.7L;
    EXPECT_EQ(fisttl_ST0(), -2);
    EXPECT_EQ(fistt_ST0(), -2);
    EXPECT_EQ(fisttll_ST0(), -2);
    st(0) = 1e30L;
    EXPECT_EQ(fistll_ST0(), INT64_MIN);
    fldcw(0x037f);
    // The operand is the raw bit pattern of a float and it replaces ST0 without a push.
    flds_ST0(0x3fc00000);  // 1.5f
    EXPECT_EQ(st(0), 1.5L);
    EXPECT_EQ(fsts_ST0(), 0x3fc00000u);
    fldl_ST0(0x400921fb54442d18ull);  // pi as a double
    EXPECT_EQ(fstl_ST0(), 0x400921fb54442d18ull);
    fildll_ST0(-1234567890123ll);
    EXPECT_EQ(fistll_ST0(), -1234567890123ll);
    struct {
        void (*helper)();
        uint64_t mant;
        uint16_t exp;
    } constants[] = {
        {fld1_ST0, 0x8000000000000000ull, 0x3fff}, {fldl2t_ST0, 0xd49a784bcd1b8afeull, 0x4000},
        {fldl2e_ST0, 0xb8aa3b295c17f0bcull, 0x3fff}, {fldpi_ST0, 0xc90fdaa22168c235ull, 0x4000},
        {fldlg2_ST0, 0x9a209a84fbcff799ull, 0x3ffd}, {fldln2_ST0, 0xb17217f7d1cf79acull, 0x3ffe},
        {fldz_ST0, 0, 0},
    };
    // Truncation is selected on purpose. Pi cut off at 64 bits would end in c234, while the table
    // expects the nearest value, c235.
    fldcw(0x0f7f);  // the constants do not depend on the rounding control
    for (auto &c : constants) {
        fpush();
        c.helper();
        EXPECT_EQ(env->fpregs[env->fptop].bits.mant, c.mant);
        EXPECT_EQ(env->fpregs[env->fptop].bits.exp, c.exp);
    }
}

TEST_F(X87, ZeroDivideAndWait)
{
    push(1.0L);
    // The sign of a zero divisor counts: 1 / -0 is negative infinity.
    env->ft0 = -0.0L;
    fdiv_ST0_FT0();
    EXPECT_TRUE(std::isinf(st(0)) && std::signbit(st(0)));
    EXPECT_EQ(env->fpus, 0x0004);  // ZE, masked: no ES/B
    fninit();
    // 0x037b clears mask bit 2, so a zero divide becomes an unmasked exception that also sets the
    // summary bit ES and the busy bit B.
    fldcw(0x037b);
    push(0.0L);
    env->ft0 = 0.0L;
    fdiv_ST0_FT0();
    EXPECT_TRUE(std::isnan(st(0)));
    EXPECT_EQ(env->fpus & 0x80ff, 0x8084);  // ZE (not IE) with ES and B
    // CR0.NE decides how fwait() reports the pending exception: with it set EXCP10_COPR is raised,
    // with it clear the call simply returns.
    env->cr[0] |= CR0_NE_MASK;
    EXPECT_EQ(catch_raise(env, [] { fwait(); }).pending, EXCP10_COPR);
    env->cr[0] &= ~CR0_NE_MASK;
    EXPECT_FALSE(catch_raise(env, [] { fwait(); }).jumped);
    env->fpus |= 0x4100;
    fclex();
    EXPECT_EQ(env->fpus, 0x4100);  // C0-C3 kept
    env->ft0 = std::numeric_limits<Fp80>::quiet_NaN();
    // A NaN divisor is not zero, so ZE stays clear after the fclex() above.
    fdiv_ST0_FT0();
    EXPECT_EQ(env->fpus & 0x0004, 0);
}

TEST_F(X87, ExamineAndExtract)
{
    // The expected codes combine C3 (0x4000), C2 (0x0400), C1 (0x0200) and C0 (0x0100). C1 carries
    // the sign, so -0 gives C3 with C1, 0x4200.
    struct {
        Fp80 v;
        uint16_t codes;
    } cases[] = {
        {-0.0L, 0x4200},
        {1.0L, 0x0400},
        {-std::numeric_limits<Fp80>::infinity(), 0x0700},
        {std::numeric_limits<Fp80>::quiet_NaN(), 0x0100},
        {fp80_join(1, 0), 0x4400},             // denormal
        {fp80_join(0x4000000000000000ull, 0x4000), 0x0400},  // unnormal still counts as normal
    };
    for (auto &c : cases) {
        fninit();
        push(c.v);
        // Setting the four condition bits first shows that fxam_ST0() also clears the ones that do
        // not apply.
        env->fpus |= 0x4700;
        fxam_ST0();
        EXPECT_EQ(env->fpus & 0x4700, c.codes) << (double)c.v;
    }
    struct {
        // A value equals significand times 2 to the exponent, as in -6 = -1.5 * 2^2. The exponent
        // replaces ST0 and the significand is pushed above it.
        Fp80 v, exponent, significand;
    } ext[] = {{0.5L, -1.0L, 1.0L}, {1024.0L, 10.0L, 1.0L}, {-6.0L, 2.0L, -1.5L}};
    for (auto &e : ext) {
        fninit();
        push(e.v);
        fxtract();
        EXPECT_EQ(st(1), e.exponent);
        EXPECT_EQ(st(0), e.significand);
        EXPECT_EQ(env->fptop, 6u);
    }
}

TEST_F(X87, TranscendentalAndScale)
{
    // The trigonometric helpers accept magnitudes up to and including 2^63. Beyond that they set
    // C2 and leave the operand unchanged, so the guest can reduce it and try again.
    push(18446744073709551616.0L);  // 2^64
    fsin();
    EXPECT_EQ(env->fpus & 0x0400, 0x0400);
    EXPECT_EQ(st(0), 18446744073709551616.0L);
    st(0) = 9223372036854775808.0L;  // exactly 2^63 is computed
    fsin();
    EXPECT_EQ(env->fpus & 0x0400, 0);
    fninit();
    push(0.0L);
    fsincos();
    EXPECT_EQ(st(0), 1.0L);
    EXPECT_EQ(st(1), 0.0L);
    EXPECT_EQ(env->fptop, 6u);
    fninit();
    push(M_PI / 4);
    // The tangent replaces the operand and a constant 1.0 is pushed on top, so the result is read
    // from ST1.
    fptan();
    EXPECT_EQ(st(0), 1.0L);
    EXPECT_NEAR((double)st(1), 1.0, 1e-15);

    fninit();
    push(2.0L);
    push(8.0L);
    // Computes ST1 * log2(ST0) and pops once: 2 * log2(8) = 6.
    fyl2x();
    EXPECT_EQ(st(0), 6.0L);
    EXPECT_EQ(env->fptop, 7u);
    push(0.0L);
    fyl2x();
    EXPECT_EQ(env->fpus & 0x4700, 0x0400);
    EXPECT_EQ(env->fptop, 6u);  // no pop
    // The logarithm is taken of ST0 + 1, which is 0 here, so the helper reports C2 as fyl2x() did.
    st(0) = -1.0L;
    env->fpus = 0;
    fyl2xp1();
    EXPECT_EQ(env->fpus & 0x0400, 0x0400);

    for (auto [n, want] : {std::pair{3.9L, 8.0L}, {-1.5L, 0.5L}, {std::numeric_limits<Fp80>::infinity(), 0.0L}}) {
        fninit();
        // The scale goes in first and ends up in ST1. fscale() truncates it toward zero, so 3.9
        // multiplies by 2^3 and -1.5 by 2^-1.
        push(n);
        push(1.0L);
        fscale();
        EXPECT_EQ(st(0), want) << (double)n;
    }
    fninit();
    push(-4.0L);
    fsqrt();
    EXPECT_EQ(env->fpus & 0x4700, 0x0400);
    EXPECT_TRUE(std::isnan(st(0)));
    fninit();
    push(-0.0L);
    fsqrt();
    // Minus zero is a valid operand for the square root and keeps its sign without setting a
    // status bit.
    EXPECT_EQ(env->fpus, 0);
    EXPECT_TRUE(std::signbit(st(0)));
    fldcw(0x077f);  // round down
    st(0) = 2.5L;
    frndint();
    EXPECT_EQ(st(0), 2.0L);
}

TEST_F(X87, PartialRemainders)
{
    struct {
        bool nearest;
        Fp80 x, y, r;
        // The low three quotient bits are spread over C0 (bit 2), C3 (bit 1) and C1 (bit 0). For 7
        // / 2, fprem truncates to 3 and sets C3 and C1, while fprem1 rounds to 4 and sets C0 with
        // remainder 7 - 8 = -1.
        uint16_t codes;  // C3 C2 C1 C0
    } cases[] = {
        {false, 7, 2, 1, 0x4200},   // Q = 3
        {true, 7, 2, -1, 0x0100},   // q = 4 (3.5 ties to even)
        {false, -7, 2, -1, 0x4200},
        {false, 1, 3, 1, 0x0000},   // d = -1
        {false, 5, 0, 0, 0x0000},   // zero divisor: default NaN
    };
    for (auto &c : cases) {
        fninit();
        // The divisor is pushed first because the remainder is taken of ST0 by ST1.
        push(c.y);
        push(c.x);
        env->fpus |= 0x4700;
        c.nearest ? fprem1() : fprem();
        EXPECT_EQ(env->fpus & 0x4700, c.codes) << (double)c.x << " " << (double)c.y;
        if (c.y == 0)
            EXPECT_TRUE(std::isnan(st(0)));
        else
            EXPECT_EQ(st(0), c.r) << (double)c.x << " " << (double)c.y;
    }
    // A large quotient takes several calls, each reporting C2 until the last.
    fninit();
    push(3.0L);
    push(ldexpl(1.0L, 100));
    int calls = 0;
    // C2 means the reduction is incomplete. The limit of 10 calls makes a helper that never clears
    // it fail the check below instead of hanging.
    do {
        fprem();
        calls++;
    } while ((env->fpus & 0x0400) && calls < 10);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(env->fpus & 0x0400, 0);
    EXPECT_EQ(st(0), fmodl(ldexpl(1.0L, 100), 3.0L));
}

TEST_F(X87, Compares)
{
    push(1.0L);
    env->ft0 = 2.0L;
    // The old condition bits are preset: C3 and C2 must be cleared by the "less than" result,
    // while C1 must survive.
    env->fpus = 0x0200 | 0x4400;
    fcom_ST0_FT0();
    EXPECT_EQ(env->fpus & 0x4700, 0x0300);  // C0, C1 kept
    env->ft0 = std::numeric_limits<Fp80>::quiet_NaN();
    fucom_ST0_FT0();
    EXPECT_EQ(env->fpus & 0x4500, 0x4500);
    env->ft0 = 1.0L;
    env->cc_op = CC_OP_EFLAGS;
    // The fcomi family writes ZF, PF and CF into cc_src and leaves OF, SF and AF alone. Equal
    // operands set ZF and clear the other two, and a greater ST0 clears the three.
    env->cc_src = CC_O | CC_S | CC_A | CC_C | CC_P;
    fucomi_ST0_FT0();
    EXPECT_EQ(env->cc_src, CC_O | CC_S | CC_A | CC_Z);
    env->ft0 = 0.5L;
    fcomi_ST0_FT0();
    EXPECT_EQ(env->cc_src, CC_O | CC_S | CC_A);
}

TEST_F(X87, EnvironmentAndStateImages)
{
    const uint32_t a = 0x20000;
    test_ram_clear(a, a + 0x1000);
    // The second argument selects the 32-bit layout, with the tag word at offset 8; the 16-bit
    // layout has it at offset 4.
    fstenv(a, 1);
    EXPECT_EQ(phys_load_u32(a + 8), 0xffffu);  // all empty
    env->fpregs[7].d = 1.0L;
    env->fptags[7] = 0;
    fstenv(a, 0);
    // Each register has two tag bits, register 7 at the top. Empty is 3 and valid is 0, so 0xffff
    // becomes 0x3fff.
    EXPECT_EQ(phys_load_u16(a + 4), 0x3fffu);
    fninit();
    env->fpregs[0].d = 0.0L;
    env->fptags[0] = 0;
    env->fpregs[1].d = std::numeric_limits<Fp80>::quiet_NaN();
    env->fptags[1] = 0;
    // The exponent is nonzero but the integer bit is clear, so the register is stored as special
    // (2), like the NaN. Zero has code 1, and the low tag byte becomes 11 10 10 01, or 0xe9.
    env->fpregs[2].bits = {0x4000000000000000ull, 0x4000};  // unnormal
    env->fptags[2] = 0;
    fldcw(0x0c7f);
    env->fptop = 3;
    env->fpus = 0x4001;
    fstenv(a, 1);
    EXPECT_EQ(phys_load_u32(a + 8), 0xffe9u);  // codes 1, 2, 2 for registers 0-2
    EXPECT_EQ(phys_load_u32(a + 4), 0x4001u | (3 << 11));
    EXPECT_EQ(phys_load_u32(a + 12), 0u);

    fninit();
    fldenv(a, 1);
    EXPECT_EQ(env->fpuc, 0x0c7f);
    EXPECT_EQ(env->fptop, 3u);
    // The stored status word held TOP in bits 11 to 13. Loading splits it off into fptop and
    // leaves the rest in fpus.
    EXPECT_EQ(env->fpus, 0x4001);
    EXPECT_EQ(env->x87_fpstatus.rounding_mode, FP_ROUND_TOWARD_ZERO);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(env->fptags[i], i < 3 ? 0 : 1) << i;

    // FSAVE and FRSTOR keep all eight registers in stack order with TOP not 0.
    fninit();
    // Eight pushes leave register k holding 107 - k. The two fincstp() calls then move TOP to 2,
    // so ST(0) is 105, ST(5) is 100 and ST(7) is 106.
    for (int i = 0; i < 8; i++)
        fildl_ST0(100 + i);
    fincstp();
    fincstp();
    fsave(a, 0);
    // Saving also reinitializes the unit, so the control word, status, tags and rounding direction
    // are back at their fninit() values.
    EXPECT_EQ(env->fpuc, 0x037f);
    EXPECT_EQ(env->fpus, 0);
    EXPECT_EQ(env->fptags[3], 1);
    EXPECT_EQ(env->x87_fpstatus.rounding_mode, FP_ROUND_NEAREST);
    // The registers are wiped so that the values checked below can only come from the memory
    // image.
    for (int k = 0; k < 8; k++)
        env->fpregs[k].d = 0;
    frstor(a, 0);
    EXPECT_EQ(env->fptop, 2u);
    EXPECT_EQ(st(0), 105.0L);
    EXPECT_EQ(st(5), 100.0L);
    EXPECT_EQ(st(7), 106.0L);
}

TEST_F(X87, FxsaveAndMemoryForms)
{
    const uint32_t a = 0x21000;
    test_ram_clear(a, a + 0x1000);
    env->fptags[0] = 0;
    env->fptags[7] = 0;
    env->xmm_regs[1].q[0] = 0x1111222233334444ull;
    fxsave(a, 0);
    // The FXSAVE tag byte has one bit per physical register, set when it is in use: registers 0
    // and 7 give 0x81.
    EXPECT_EQ(phys_load_u8(a + 4), 0x81u);
    EXPECT_EQ(phys_load_u32(a + 24), 0u);  // OSFXSR clear: no MXCSR, no XMM
    // The XMM registers start at offset 160 with 16 bytes each, so XMM1 is at 176.
    EXPECT_EQ(phys_load_u64(a + 176), 0u);
    env->cr[4] |= CR4_OSFXSR_MASK;
    fxsave(a, 0);
    EXPECT_EQ(phys_load_u32(a + 24), 0x1f80u);
    EXPECT_EQ(phys_load_u32(a + 28), 0xffffu);
    EXPECT_EQ(phys_load_u64(a + 176), 0x1111222233334444ull);
    // Both the XMM value and a tag are spoiled, so fxrstor() has to bring them back from the
    // image.
    env->xmm_regs[1].q[0] = 0;
    env->fptags[0] = 1;
    fxrstor(a, 0);
    EXPECT_EQ(env->xmm_regs[1].q[0], 0x1111222233334444ull);
    EXPECT_EQ(env->fptags[0], 0);
    EXPECT_EQ(env->fptags[3], 1);
    // The image must lie on a 16-byte boundary. Address 0x21008 does not, and the fault has to
    // come before anything is written.
    Raised r = catch_raise(env, [] { fxsave(0x21008, 0); });
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(phys_load_u32(0x21008), 0u);

    // Packed BCD both ways.
    fninit();
    push(-1234.0L);
    fbst_ST0(a + 0x100);
    // Each byte holds two decimal digits, least significant pair first, and bit 7 of the last byte
    // is the sign.
    const uint8_t want[10] = {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x80};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(phys_load_u8(a + 0x100 + i), want[i]) << i;
    fbld_ST0(a + 0x100);
    EXPECT_EQ(st(0), -1234.0L);
    // One half rounds to the even integer 0 under the default rounding mode, so ten zero bytes are
    // stored.
    st(0) = 0.5L;
    fbst_ST0(a + 0x100);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(phys_load_u8(a + 0x100 + i), 0u) << i;
    st(0) = 1e18L;
    fbst_ST0(a + 0x100);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(phys_load_u8(a + 0x100 + i), 0u) << i;

    // 80-bit form: a signalling NaN goes through unchanged.
    phys_store_u64(a + 0x200, 0x8000000000000001ull);
    phys_store_u16(a + 0x208, 0x7fff);
    fldt_ST0(a + 0x200);
    // The raw bits are compared because a NaN is unequal even to itself. A conversion on the way
    // would have set the quiet bit and changed the mantissa.
    EXPECT_EQ(env->fpregs[env->fptop].bits.mant, 0x8000000000000001ull);
    fstt_ST0(a + 0x210);
    EXPECT_EQ(phys_load_u64(a + 0x210), 0x8000000000000001ull);
    EXPECT_EQ(phys_load_u16(a + 0x218), 0x7fffu);
}

} // namespace
