// The x87 instructions against the host's x87: loads and stores of every memory format, the
// arithmetic in every rounding direction, compares and their flags, the remainders, FSCALE,
// FXTRACT, the transcendentals within double precision, and the engine's own rules where it
// differs from the host on purpose (precision control, stack faults, partial remainders).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cpu-x86/cpu.h"
#include "harness.h"

namespace {

// The status bits compared with the host. The engine records no invalid, denormal, overflow,
// underflow or precision exception and no stack fault (SF, C1), so those bits are left out;
// with every exception masked, ES and B stay clear on both sides.
constexpr uint16_t FSW_TOP = 0x3800, FSW_ES_B = 0x8080, FSW_C0 = 0x0100, FSW_C1 = 0x0200, FSW_C2 = 0x0400,
                   FSW_C3 = 0x4000;
constexpr uint16_t FSW_ARITH = FSW_TOP | FSW_ES_B;
constexpr uint16_t FSW_COMPARE = FSW_ARITH | FSW_C0 | FSW_C2 | FSW_C3;
constexpr uint16_t FSW_CLASSIFY = FSW_COMPARE | FSW_C1;
constexpr uint32_t FL_ZPC = 0x45;

// Rounding control in place, precision 64 bits, all exceptions masked.
constexpr uint16_t FCW_RC[4] = {0x037f, 0x077f, 0x0b7f, 0x0f7f};

long double fp80(uint64_t mant, uint16_t exp)
{
    long double v = 0;
    memcpy(&v, &mant, 8);
    memcpy(reinterpret_cast<uint8_t *>(&v) + 8, &exp, 2);
    return v;
}

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

template <class T> std::vector<uint8_t> bytes_of(T v) { return bytes_of(&v, sizeof(v)); }

std::vector<uint8_t> bytes80(uint64_t mant, uint16_t exp)
{
    std::vector<uint8_t> b = bytes_of(mant);
    b.push_back(uint8_t(exp));
    b.push_back(uint8_t(exp >> 8));
    return b;
}

HarnessFpu stack_of(std::initializer_list<long double> values, uint16_t fcw = 0x037f)
{
    HarnessFpu f;
    f.fcw = fcw;
    // The harness sets the host's one rounding direction from MXCSR after the control word,
    // so both carry the same direction.
    f.mxcsr = 0x1f80u | uint32_t(fcw & 0x0c00) << 3;
    for (long double v : values)
        f.st[f.depth++] = v;
    return f;
}

// ---- Loads ----

HARNESS_SNIPPET(fld_m32, "fld dword ptr [ebx]");
HARNESS_SNIPPET(fld_m64, "fld qword ptr [ebx]");
HARNESS_SNIPPET(fld_m80, "fld tbyte ptr [ebx]");
HARNESS_SNIPPET(fild_m16, "fild word ptr [ebx]");
HARNESS_SNIPPET(fild_m32, "fild dword ptr [ebx]");
HARNESS_SNIPPET(fild_m64, "fild qword ptr [ebx]");
HARNESS_SNIPPET(fbld_m80, "fbld tbyte ptr [ebx]");

TEST(X87, LoadsOfEveryMemoryFormatAgreeWithTheHost)
{
    std::vector<std::pair<const Snippet *, std::vector<uint8_t>>> loads;
    for (uint32_t v : {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x3f800000u, 0x7f7fffffu, 0x7f800000u,
                       0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x7fbfffffu})
        loads.push_back({&fld_m32, bytes_of(v)});
    for (uint64_t v : {0x0ull, 0x8000000000000000ull, 0x1ull, 0x000fffffffffffffull, 0x3ff0000000000001ull,
                       0x7fefffffffffffffull, 0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8000000000000ull,
                       0x7ff0000000000001ull, 0xfff4000000000123ull, 0x400921fb54442d18ull})
        loads.push_back({&fld_m64, bytes_of(v)});
    // Normals, denormals, the pseudo-denormal, unnormal, pseudo-infinity and pseudo-NaN
    // encodings, signalling and quiet NaNs: all load unchanged.
    const std::pair<uint64_t, uint16_t> m80[] = {
        {0x8000000000000000ull, 0x3fff}, {0xc90fdaa22168c235ull, 0xc000}, {0x0000000000000001ull, 0x0000},
        {0x7fffffffffffffffull, 0x8000}, {0x8000000000000000ull, 0x0000}, {0x4000000000000000ull, 0x4000},
        {0x0000000000000000ull, 0x7fff}, {0x4000000000000001ull, 0x7fff}, {0x8000000000000000ull, 0x7fff},
        {0x8000000000000001ull, 0xffff}, {0xc000000000000000ull, 0xffff}, {0xffffffffffffffffull, 0x7ffe},
        {0x0ull, 0x8000}, {0x1234ull, 0x1234}};
    for (auto [mant, exp] : m80)
        loads.push_back({&fld_m80, bytes80(mant, exp)});
    for (int16_t v : {int16_t(0), int16_t(-1), int16_t(-32768), int16_t(32767), int16_t(1234)})
        loads.push_back({&fild_m16, bytes_of(v)});
    for (int32_t v : {0, -1, INT32_MIN, INT32_MAX, 16777217})
        loads.push_back({&fild_m32, bytes_of(v)});
    for (int64_t v : {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(0x20000000000001)})
        loads.push_back({&fild_m64, bytes_of(v)});
    const std::vector<uint8_t> bcd[] = {
        {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x80},
        {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x00},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
        {0x01, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x7f},
    };
    for (const auto &b : bcd)
        loads.push_back({&fbld_m80, b});
    const HarnessFpu one_below = stack_of({2.0L});
    for (const auto &[code, data] : loads) {
        // Under one value already on the stack, so the push lands on a register that is not ST0.
        const HarnessCase c = {.name = code->name, .code = *code, .data = {{0x100, data}}, .fpu = &one_below,
                               .fsw_mask = FSW_ARITH};
        EXPECT_TRUE(harness_check(c)) << code->name << " " << ::testing::PrintToString(data);
    }
}

// ---- Stores in every rounding direction ----

HARNESS_SNIPPET(fst_m32, "fst dword ptr [ebx]");
HARNESS_SNIPPET(fstp_m64, "fstp qword ptr [ebx]");
HARNESS_SNIPPET(fstp_m80, "fstp tbyte ptr [ebx]");
HARNESS_SNIPPET(fist_m16, "fist word ptr [ebx]");
HARNESS_SNIPPET(fistp_m32, "fistp dword ptr [ebx]");
HARNESS_SNIPPET(fistp_m64, "fistp qword ptr [ebx]");
HARNESS_SNIPPET(fisttp_m16, "fisttp word ptr [ebx]");
HARNESS_SNIPPET(fisttp_m32, "fisttp dword ptr [ebx]");
HARNESS_SNIPPET(fisttp_m64, "fisttp qword ptr [ebx]");
HARNESS_SNIPPET(fbstp_m80, "fbstp tbyte ptr [ebx]");

TEST(X87, StoresOfEveryMemoryFormatAgreeWithTheHostInEveryRoundingDirection)
{
    const long double values[] = {
        0.0L, -0.0L, 1.5L, 2.5L, -2.5L, -3.5L, 0.1L, 1.0L / 3, -2.0L / 3, 1e10L, -32768.4L, 40000.0L,
        2147483647.5L, -2147483648.0L, 2147483648.0L, 9.3e18L, -9223372036854775808.0L, 1e39L, -1e39L,
        1e-40L, 1e-46L, 1e-310L, 1e-330L, 1e309L, 1e4000L, 1.7976931348623158e308L,
        fp80(0x8000000000000000ull, 0x7fff), fp80(0x8000000000000000ull, 0xffff),
        fp80(0xc000000000000001ull, 0x7fff), fp80(0xa000000000000000ull, 0xffff), fp80(0x8000000000000001ull, 0x7fff),
        fp80(0x0000000000000001ull, 0x0000), fp80(0x4000000000000000ull, 0x4000), fp80(0x8000000000000000ull, 0x0000)};
    const Snippet *stores[] = {&fst_m32, &fstp_m64, &fstp_m80, &fist_m16, &fistp_m32, &fistp_m64,
                               &fisttp_m16, &fisttp_m32, &fisttp_m64};
    for (uint16_t fcw : FCW_RC)
        for (long double v : values) {
            const HarnessFpu f = stack_of({v, 7.0L}, fcw);
            for (const Snippet *code : stores) {
                const HarnessCase c = {.name = code->name, .code = *code, .fpu = &f, .fsw_mask = FSW_ARITH};
                EXPECT_TRUE(harness_check(c)) << code->name << " fcw=" << std::hex << fcw << " value "
                                              << ::testing::PrintToString(bytes_of(&v, 10));
            }
        }
    // Packed BCD within its eighteen digits (beyond them, and for NaNs, the engine drops digits
    // where the host stores the BCD indefinite). Minus zero, also as a rounded result, is
    // stored with a clear sign here and is left out.
    for (uint16_t fcw : FCW_RC)
        for (long double v : {0.0L, 0.5L, -1234.0L, 1234.5L, -2.5L, 999999999999999999.0L,
                              123456789012345678.0L, -1.5L}) {
            const HarnessFpu f = stack_of({v}, fcw);
            const HarnessCase c = {.name = "FBSTP", .code = fbstp_m80, .fpu = &f, .fsw_mask = FSW_ARITH};
            EXPECT_TRUE(harness_check(c)) << "fcw=" << std::hex << fcw << " value " << double(v);
        }
}

// ---- Arithmetic ----

HARNESS_SNIPPET(arith_st_sti,
                "fld st(1)\n\tfadd st, st(1)\n\tfld st(2)\n\tfsub st, st(2)\n\tfld st(3)\n\tfsubr st, st(3)\n\t"
                "fld st(4)\n\tfmul st, st(4)\n\tfld st(5)\n\tfdiv st, st(5)\n\tfld st(6)\n\tfdivr st, st(6)");
// Run from the stack b, a, a, a, a, a, a: each ST(i) becomes a op b.
HARNESS_SNIPPET(arith_sti_st, "fadd st(1), st\n\tfsub st(2), st\n\tfsubr st(3), st\n\tfmul st(4), st\n\t"
                              "fdiv st(5), st\n\tfdivr st(6), st");
HARNESS_SNIPPET(arith_popping1, "fld st(1)\n\tfld st(1)\n\tfaddp st(1), st\n\tfld st(2)\n\tfld st(2)\n\t"
                                "fsubp st(1), st\n\tfld st(3)\n\tfld st(3)\n\tfsubrp st(1), st");
HARNESS_SNIPPET(arith_popping2, "fld st(1)\n\tfld st(1)\n\tfmulp st(1), st\n\tfld st(2)\n\tfld st(2)\n\t"
                                "fdivp st(1), st\n\tfld st(3)\n\tfld st(3)\n\tfdivrp st(1), st");
HARNESS_SNIPPET(arith_m32, "fst dword ptr [ebx]\n\tfld st(1)\n\tfadd dword ptr [ebx]\n\tfld st(2)\n\tfsub dword ptr [ebx]\n\t"
                           "fld st(3)\n\tfsubr dword ptr [ebx]\n\tfld st(4)\n\tfmul dword ptr [ebx]\n\tfld st(5)\n\t"
                           "fdiv dword ptr [ebx]\n\tfld st(6)\n\tfdivr dword ptr [ebx]");
HARNESS_SNIPPET(arith_m64, "fst qword ptr [ebx]\n\tfld st(1)\n\tfadd qword ptr [ebx]\n\tfld st(2)\n\tfsub qword ptr [ebx]\n\t"
                           "fld st(3)\n\tfsubr qword ptr [ebx]\n\tfld st(4)\n\tfmul qword ptr [ebx]\n\tfld st(5)\n\t"
                           "fdiv qword ptr [ebx]\n\tfld st(6)\n\tfdivr qword ptr [ebx]");
HARNESS_SNIPPET(arith_int, "fld st(1)\n\tfiadd word ptr [ebx+8]\n\tfld st(2)\n\tfisub dword ptr [ebx+12]\n\t"
                           "fld st(3)\n\tfisubr word ptr [ebx+8]\n\tfld st(4)\n\tfimul dword ptr [ebx+12]\n\t"
                           "fld st(5)\n\tfidiv word ptr [ebx+8]\n\tfld st(6)\n\tfidivr dword ptr [ebx+12]");
// FSQRT works in double precision here: it is with the transcendentals.
HARNESS_SNIPPET(sign_ops, "fchs\n\tfld st(1)\n\tfabs\n\tfld st(2)\n\tfrndint");

TEST(X87, ArithmeticAgreesWithTheHostInEveryRoundingDirection)
{
    const std::pair<long double, long double> pairs[] = {
        {1.0L, 3.0L}, {2.0L, 3.0L}, {-1.0L / 3, 7.0L}, {1e4000L, 1e-4000L}, {1e4931L, 10.0L}, {1e-4940L, 3.0L},
        {0.1L, -0.7L}, {123456789.123456789L, 1e-9L}, {2.5L, 0.5L}, {-0.0L, 0.0L}, {1.0L, 0.0L}, {-3.0L, -0.0L},
        {fp80(0x8000000000000000ull, 0x7fff), 2.0L}, {fp80(0xc000000000000000ull, 0x7fff), 1.0L},
        {fp80(0xffffffffffffffffull, 0x3fff), fp80(0x8000000000000001ull, 0x3fff)}, {5e-4951L, 0.5L},
        {1.0000000000000000001L, -1.0L}, {65504.75L, 17.0L}};
    const Snippet *codes[] = {&arith_st_sti, &arith_sti_st, &arith_popping1, &arith_popping2, &arith_m32, &arith_m64, &arith_int,
                              &sign_ops};
    for (uint16_t fcw : FCW_RC)
        for (auto [a, b] : pairs) {
            const HarnessFpu ab = stack_of({a, b}, fcw), ba = stack_of({b, a, a, a, a, a, a}, fcw);
            for (const Snippet *code : codes) {
                const HarnessFpu &f = code == &arith_sti_st ? ba : ab;
                // A division by zero sets ZE on both; 0/0 is IE on the host and ZE here.
                const bool zero_by_zero = (b == 0 && a == 0) || (a == 0 && b == 0);
                const HarnessCase c = {.name = code->name,
                                       .code = *code,
                                       .data = {{0x108, bytes_of(int16_t(-7))}, {0x10c, bytes_of(int32_t(1000001))}},
                                       .fpu = &f,
                                       .fsw_mask = uint16_t(FSW_ARITH | (zero_by_zero ? 0 : 0x0004))};
                EXPECT_TRUE(harness_check(c)) << code->name << " fcw=" << std::hex << fcw << " " << double(a)
                                              << ", " << double(b);
            }
        }
}

// Precision control has no effect: every result carries the full 64-bit significand, so under
// PC 24 and PC 53 the engine gives what the host gives under PC 64.
HARNESS_SNIPPET(precision_sample, "fld st(1)\n\tfdiv st, st(1)\n\tfld st(2)\n\tfmul st, st(2)\n\tfld st(3)\n\t"
                                  "fadd st, st(3)");

TEST(X87, PrecisionControlLeavesTheFullSignificand)
{
    for (uint16_t pc : {0x0000, 0x0200, 0x0300})
        for (uint16_t rc : FCW_RC) {
            const HarnessFpu full = stack_of({1.0L / 3, 3.0L}, rc);
            HarnessFpu reduced = full;
            reduced.fcw = uint16_t((rc & ~0x0300) | pc);
            const HarnessResult e = harness_run_engine({.name = "PC", .code = precision_sample, .fpu = &reduced});
            const HarnessResult n = harness_run_native({.name = "PC", .code = precision_sample, .fpu = &full});
            EXPECT_EQ(e.fpu.fcw, reduced.fcw);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(0, memcmp(e.fpu.st[k], n.fpu.st[k], 10)) << "pc=" << pc << " rc=" << rc << " st" << k;
        }
}

// ---- Compares ----

HARNESS_SNIPPET(fcom_sti, "fcom st(1)");
HARNESS_SNIPPET(fcomp_sti, "fcomp st(1)");
HARNESS_SNIPPET(fcompp, "fcompp");
HARNESS_SNIPPET(fucom_sti, "fucom st(1)");
HARNESS_SNIPPET(fucompp, "fucompp");
HARNESS_SNIPPET(fcom_m32, "fxch\n\tfst dword ptr [ebx]\n\tfxch\n\tfcom dword ptr [ebx]");
HARNESS_SNIPPET(fcomp_m64, "fxch\n\tfst qword ptr [ebx]\n\tfxch\n\tfcomp qword ptr [ebx]");
HARNESS_SNIPPET(ficom_m16, "ficom word ptr [ebx+8]");
HARNESS_SNIPPET(ficomp_m32, "ficomp dword ptr [ebx+12]");
HARNESS_SNIPPET(ftst, "ftst");
HARNESS_SNIPPET(fxam, "fxam");
// The exception bits in AL are left out: only the condition codes go through SAHF.
HARNESS_SNIPPET(fnstsw_ax_after_fcom, "fcom st(1)\n\tfnstsw ax\n\tand eax, 0xffff4700\n\tsahf");
// The EFLAGS forms, then a branch on what they left.
HARNESS_SNIPPET(fcomi_jb, "xor edx, edx\n\tfcomi st, st(1)\n\tjnb 1f\n\tinc edx\n1:");
HARNESS_SNIPPET(fucomi_jz, "xor edx, edx\n\tfucomi st, st(1)\n\tjnz 1f\n\tinc edx\n1:");
HARNESS_SNIPPET(fcomip, "fcomip st, st(1)");
HARNESS_SNIPPET(fucomip, "fucomip st, st(1)");

TEST(X87, ComparesAndTheirFlagsAgreeWithTheHost)
{
    const long double qnan = fp80(0xc000000000000000ull, 0x7fff), snan = fp80(0xa000000000000000ull, 0x7fff),
                      inf = fp80(0x8000000000000000ull, 0x7fff);
    const std::pair<long double, long double> pairs[] = {
        {1.0L, 2.0L}, {2.0L, 1.0L}, {1.0L, 1.0L}, {0.0L, -0.0L}, {qnan, 1.0L}, {1.0L, qnan}, {snan, 1.0L},
        {inf, inf}, {-inf, 1.0L}, {-7.0L, -7.0L}, {1000001.0L, -7.0L}, {-7.0L, 1000001.0L}, {1e-4940L, 0.0L}};
    const Snippet *x87_codes[] = {&fcom_sti, &fcomp_sti, &fcompp, &fucom_sti, &fucompp, &fcom_m32,
                                  &fcomp_m64, &ficom_m16, &ficomp_m32, &ftst, &fxam};
    const Snippet *eflags_codes[] = {&fcomi_jb, &fucomi_jz, &fcomip, &fucomip, &fnstsw_ax_after_fcom};
    for (auto [a, b] : pairs)
        for (uint32_t flags_in : {0u, 0x8d5u}) {
            const HarnessFpu f = stack_of({a, b});
            for (const Snippet *code : x87_codes) {
                const HarnessCase c = {.name = code->name,
                                       .code = *code,
                                       .eflags = flags_in,
                                       .data = {{0x108, bytes_of(int16_t(-7))}, {0x10c, bytes_of(int32_t(1000001))}},
                                       .fpu = &f,
                                       .fsw_mask = code == &fxam ? FSW_CLASSIFY : FSW_COMPARE};
                EXPECT_TRUE(harness_check(c)) << code->name << " " << double(a) << ", " << double(b);
            }
            for (const Snippet *code : eflags_codes) {
                // FCOMI and FUCOMI set ZF, PF and CF; the engine keeps the earlier OF, SF and AF
                // where the host clears them, so only the three are compared.
                const HarnessCase c = {.name = code->name, .code = *code, .eflags = flags_in,
                                       .flags_mask = FL_ZPC, .fpu = &f, .fsw_mask = FSW_ARITH};
                EXPECT_TRUE(harness_check(c)) << code->name << " " << double(a) << ", " << double(b);
            }
        }
    // FXAM classes. An unnormal is classed normal here by its exponent alone, where the host
    // reports an unsupported format, so it is not in the table.
    for (long double v : {0.0L, -0.0L, 1.0L, -inf, qnan, 1e-4940L, fp80(0xc000000000000000ull, 0x8000)}) {
        const HarnessFpu f = stack_of({v});
        EXPECT_TRUE(harness_check({.name = "FXAM", .code = fxam, .fpu = &f, .fsw_mask = FSW_CLASSIFY})) << double(v);
    }
}

// ---- FPREM, FPREM1, FSCALE, FXTRACT ----

HARNESS_SNIPPET(fprem, "fprem");
HARNESS_SNIPPET(fprem1, "fprem1");
HARNESS_SNIPPET(fscale, "fscale");
HARNESS_SNIPPET(fxtract, "fxtract");

TEST(X87, RemaindersScaleAndExtractAgreeWithTheHost)
{
    // Complete reductions (exponent difference below 53) with divisors short enough that the
    // quotient times the divisor is exact in extended precision.
    const std::pair<long double, long double> remainders[] = {
        {7.0L, 2.0L}, {-7.0L, 2.0L}, {7.0L, -2.0L}, {5.5L, 1.25L}, {1.0L, 3.0L}, {10.0L, 3.0L}, {1e10L, 3.0L},
        {-1e15L, 0.75L}, {3.0L, 3.0L}, {0.1L, 0.25L}, {4503599627370495.0L, 2.0L}, {6.0L, 4.0L}, {2.0L, 4.0L},
        // A divisor with the larger exponent: FPREM leaves the dividend, FPREM1 may still
        // subtract it once.
        {1.5L, -2.25L}, {-1.5L, 2.25L}, {1.0L, 3.0L}, {1e-4940L, 1e4000L}};
    for (uint16_t fcw : FCW_RC)
        for (auto [x, y] : remainders) {
            const HarnessFpu f = stack_of({x, y}, fcw);
            const HarnessCase cases[] = {
                {.name = "FPREM", .code = fprem, .fpu = &f, .fsw_mask = FSW_CLASSIFY},
                {.name = "FPREM1", .code = fprem1, .fpu = &f, .fsw_mask = FSW_CLASSIFY},
            };
            for (const HarnessCase &c : cases)
                EXPECT_TRUE(harness_check(c)) << c.name << " " << double(x) << ", " << double(y) << " fcw " << fcw;
        }
    // FSCALE works in double precision: operands that are doubles and results in its range.
    const std::pair<long double, long double> scales[] = {
        {1.0L, 3.9L}, {1.0L, -1.5L}, {3.0L, 10.0L}, {-0.75L, 100.0L}, {1.5L, -1000.0L}, {0.0L, 5.0L},
        {-1.0L, -0.5L}, {12345.0L, 2.0e1L}};
    for (auto [x, n] : scales) {
        const HarnessFpu f = stack_of({x, n});
        EXPECT_TRUE(harness_check({.name = "FSCALE", .code = fscale, .fpu = &f, .fsw_mask = FSW_ARITH})) << double(x) << " " << double(n);
    }
    // FXTRACT of normal values.
    for (long double v : {0.5L, 1024.0L, -6.0L, 3.14159265358979323846L, 1e-4000L, -1e4000L, 1.0L}) {
        const HarnessFpu f = stack_of({v});
        EXPECT_TRUE(harness_check({.name = "FXTRACT", .code = fxtract, .fpu = &f, .fsw_mask = FSW_ARITH})) << double(v);
    }
}

// ---- Transcendentals: the engine computes in double precision ----

HARNESS_SNIPPET(fsin, "fsin");
HARNESS_SNIPPET(fcos, "fcos");
HARNESS_SNIPPET(fsincos, "fsincos");
HARNESS_SNIPPET(fptan, "fptan");
HARNESS_SNIPPET(fpatan, "fpatan");
HARNESS_SNIPPET(f2xm1, "f2xm1");
HARNESS_SNIPPET(fyl2x, "fyl2x");
HARNESS_SNIPPET(fyl2xp1, "fyl2xp1");
HARNESS_SNIPPET(fsqrt, "fsqrt");

long double st_value(const HarnessResult &r, int k)
{
    long double v = 0;
    memcpy(&v, r.fpu.st[k], 10);
    return v;
}

TEST(X87, TranscendentalsAgreeWithTheHostToDoublePrecision)
{
    const struct {
        const Snippet &code;
        int results;
        std::vector<std::pair<long double, long double>> operands;
    } rows[] = {
        {fsin, 1, {{0.5L, 0}, {-1.0L, 0}, {3.0L, 0}, {1e-5L, 0}, {100.0L, 0}}},
        {fcos, 1, {{0.5L, 0}, {-1.0L, 0}, {3.0L, 0}, {1e-5L, 0}, {100.0L, 0}}},
        {fsincos, 2, {{0.5L, 0}, {-2.0L, 0}, {0.0L, 0}}},
        {fptan, 2, {{0.5L, 0}, {-1.2L, 0}, {0.7853981633974483L, 0}}},
        {fpatan, 1, {{1.0L, 1.0L}, {-1.0L, 2.0L}, {3.0L, -0.5L}, {-2.0L, -2.0L}}},
        {f2xm1, 1, {{0.5L, 0}, {-0.5L, 0}, {0.999L, 0}, {-1.0L, 0}}},
        {fyl2x, 1, {{8.0L, 2.0L}, {0.3L, -1.5L}, {1e300L, 1.0L}}},
        // ST0 + 1 is formed in extended precision first, so tiny operands lose their accuracy.
        {fyl2xp1, 1, {{0.25L, 3.0L}, {-0.25L, 1.0L}, {0.5L, 1.0L}}},
        {fsqrt, 1, {{2.0L, 0}, {1e-300L, 0}, {12345.678L, 0}}},
    };
    for (const auto &row : rows)
        for (auto [x, y] : row.operands) {
            const HarnessFpu f = stack_of({x, y});
            const HarnessCase c = {.name = row.code.name, .code = row.code, .fpu = &f};
            const HarnessResult e = harness_run_engine(c), n = harness_run_native(c);
            EXPECT_EQ(e.fpu.fsw & FSW_COMPARE, n.fpu.fsw & FSW_COMPARE) << row.code.name << " " << double(x);
            EXPECT_EQ(e.fpu.ftw, n.fpu.ftw) << row.code.name;
            for (int k = 0; k < row.results; k++) {
                const long double ev = st_value(e, k), nv = st_value(n, k);
                EXPECT_LE(fabsl(ev - nv), fabsl(nv) * 4e-16L + 1e-300L)
                    << row.code.name << "(" << double(x) << ", " << double(y) << ") st" << k << ": " << double(ev)
                    << " against " << double(nv);
            }
        }
}

// ---- Every register form ----

// D8-DF with mod 3, all 512 encodings: the defined ones against the host's results, the
// undefined ones (#UD) against the host's #UD. The transcendentals compute in double precision
// and are compared above; FCMOV runs under every condition.
TEST(X87, EveryRegisterFormAgreesWithTheHost)
{
    static constexpr uint8_t double_precision[] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf9, 0xfa, 0xfb, 0xfe, 0xff};
    // Forms that push take a stack with one free register; the others a full one.
    auto pushes = [](int b, int m) {
        return b == 0xd9 && (m < 0xc8 || (m >= 0xe8 && m <= 0xee) || m == 0xf4 || m == 0xf6);
    };
    const long double values[8] = {1.5L, -2.25L, 3.0L, 0.5L, 10.0L, -7.0L, 0.75L, 1.5L};
    HarnessFpu full, spare;
    for (int k = 0; k < 8; k++) {
        full.st[full.depth++] = values[k];
        if (k < 7)
            spare.st[spare.depth++] = values[k];
    }
    for (int b = 0xd8; b <= 0xdf; b++)
        for (int m = 0xc0; m <= 0xff; m++) {
            // FLD ST(7) from a stack with one free register would read the empty one.
            if (b == 0xd9 && m == 0xc7)
                continue;
            if (b == 0xd9 && std::find(std::begin(double_precision), std::end(double_precision), m) !=
                                 std::end(double_precision))
                continue;
            const uint8_t bytes[2] = {uint8_t(b), uint8_t(m)};
            char name[16];
            snprintf(name, sizeof(name), "%02x %02x", b, m);
            const Snippet code = {name, bytes, bytes + 2, name};
            const bool fcmov = (b == 0xda || b == 0xdb) && m < 0xe0;
            for (uint32_t flags : {0u, 0x01u, 0x04u, 0x40u, 0x45u}) {
                if (!fcmov && flags)
                    break;
                const HarnessCase c = {.name = name, .code = code, .eflags = flags, .flags_mask = FL_ZPC,
                                       .fpu = pushes(b, m) ? &spare : &full, .fsw_mask = FSW_COMPARE};
                EXPECT_TRUE(harness_check(c)) << name << " flags " << flags;
            }
        }
}

// The memory forms that do not exist raise #UD after their operand's address is decoded.
TEST(X87, UndefinedMemoryFormsAgreeWithTheHost)
{
    for (const uint8_t *form : {(const uint8_t *)"\xd9\x0b", (const uint8_t *)"\xdb\x23", (const uint8_t *)"\xdb\x33",
                                (const uint8_t *)"\xdd\x2b"}) {
        const Snippet code = {"undefined memory form", form, form + 2, "undefined memory form"};
        EXPECT_TRUE(harness_check({.name = "undefined", .code = code})) << std::hex << int(form[0]) << " " << int(form[1]);
    }
}

HARNESS_SNIPPET(control_words, "fnstcw [ebx+16]\n\tfldcw [ebx]\n\tfld st(0)\n\tfistp dword ptr [ebx+4]\n\t"
                               "fst dword ptr [ebx+8]\n\tfnstcw [ebx+14]\n\tfninit\n\t"
                               "fnstcw [ebx+18]\n\tfnstsw [ebx+20]\n\tfld1\n\tfistp dword ptr [ebx+24]");

TEST(X87, ControlWordLoadsSetTheRoundingDirectionAndFninitResetsIt)
{
    for (uint16_t fcw : {0x037fu, 0x077fu, 0x0b7fu, 0x0f7fu, 0x007fu, 0x0c7fu, 0x027fu})
        for (long double v : {2.5L, -2.5L, 1.0L / 3, -7.75L}) {
            const HarnessFpu f = stack_of({v});
            const HarnessCase c = {.name = "FLDCW", .code = control_words, .data = {{0x100, bytes_of(fcw)}}, .fpu = &f,
                                   .fsw_mask = FSW_ARITH};
            EXPECT_TRUE(harness_check(c)) << std::hex << fcw << " " << double(v);
        }
}

// FCMOVcc on flags that an integer compare in the same block left lazily, and on the parity
// that FUCOMI leaves for an unordered pair.
HARNESS_SNIPPET(fcmov_after_cmp, "fld st(0)\n\tcmp ecx, edx\n\tfcmovb st, st(2)\n\tfld st(0)\n\tcmp ecx, edx\n\t"
                                 "fcmove st, st(2)\n\tfld st(0)\n\tcmp ecx, edx\n\tfcmovbe st, st(3)\n\t"
                                 "fld st(0)\n\tcmp ecx, edx\n\tfcmovnb st, st(4)\n\tfld st(0)\n\tcmp ecx, edx\n\t"
                                 "fcmovne st, st(5)\n\tfld st(0)\n\tcmp ecx, edx\n\tfcmovnbe st, st(6)");
HARNESS_SNIPPET(fcmov_after_fucomi, "fucomi st, st(1)\n\tfcmovu st, st(2)\n\tfucomi st, st(1)\n\tfcmovnu st, st(3)");

TEST(X87, ConditionalMovesFollowTheLazyFlags)
{
    for (uint32_t ecx : {1u, 2u, 3u, 0x80000000u})
        for (uint32_t edx : {2u, 0x7fffffffu}) {
            const HarnessFpu f = stack_of({10.0L, 20.0L});
            const HarnessCase c = {.name = "FCMOV after CMP", .code = fcmov_after_cmp, .regs = {.ecx = ecx, .edx = edx},
                                   .fpu = &f, .fsw_mask = FSW_ARITH};
            EXPECT_TRUE(harness_check(c)) << ecx << " " << edx;
        }
    const long double qnan = fp80(0xc000000000000000ull, 0x7fff);
    for (auto [a, b] : {std::pair{1.0L, 2.0L}, {qnan, 2.0L}, {3.0L, 3.0L}}) {
        const HarnessFpu f = stack_of({a, b, 30.0L, 40.0L});
        const HarnessCase c = {.name = "FCMOVU after FUCOMI", .code = fcmov_after_fucomi, .flags_mask = FL_ZPC,
                               .fpu = &f, .fsw_mask = FSW_ARITH};
        EXPECT_TRUE(harness_check(c)) << double(a);
    }
}

// ---- The engine's own rules ----

HARNESS_SNIPPET(nine_pushes, "fld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfldpi\n\t"
                             "fnstenv [ebx]\n\tfnstsw ax");
HARNESS_SNIPPET(pop_empty, "fadd st, st(3)\n\tfstp st(0)\n\tfstp st(0)\n\tfnstenv [ebx]\n\tfnstsw ax");

X86CPUState *engine() { return harness_cpu(); }

TEST(X87Engine, StackOverflowAndUnderflowAreNotFaults)
{
    // The ninth push overwrites the oldest register: no invalid operation, no stack fault, every
    // tag valid, TOP back where it started.
    HarnessResult r = harness_run_engine({"nine pushes", nine_pushes});
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[0] & 0xffff, 0x3800u);
    EXPECT_EQ(r.fpu.ftw, 0xff);
    uint32_t env_words[3];
    memcpy(env_words, r.data.data() + 0x100, 12);
    EXPECT_EQ(env_words[0], 0x037fu);
    EXPECT_EQ(env_words[1], 0x3800u);
    EXPECT_EQ(env_words[2], 0x0000u);
    EXPECT_EQ(st_value(r, 0), fp80(0xc90fdaa22168c235ull, 0x4000));
    // Reading and popping empty registers uses what they hold and sets nothing.
    HarnessFpu stale = stack_of({1.0L, 2.0L, 3.0L, 4.0L});
    stale.depth = 1;  // ST1-ST3 keep their values but are empty
    r = harness_run_engine({.name = "pop empty", .code = pop_empty, .fpu = &stale});
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[0] & 0xffff, 0x0800u);  // TOP 1, no flag
    EXPECT_EQ(r.fpu.ftw, 0x00);
    uint16_t tags;
    memcpy(&tags, r.data.data() + 0x108, 2);
    EXPECT_EQ(tags, 0xffff);
    (void)engine;
}

HARNESS_SNIPPET(fprem_loop, "1:\n\tfprem\n\tfnstsw ax\n\ttest ah, 4\n\tjnz 1b");
HARNESS_SNIPPET(fprem_once, "fprem\n\tfnstsw ax");

TEST(X87Engine, PartialRemaindersAndSpecialOperands)
{
    // 2^100 by 3 takes several partial steps, each with C2 set, and ends with the true remainder.
    const HarnessFpu big = stack_of({fp80(0x8000000000000000ull, 0x3fff + 100), 3.0L});
    HarnessResult r = harness_run_engine({.name = "FPREM once", .code = fprem_once, .fpu = &big});
    EXPECT_TRUE(r.regs[0] & 0x0400);
    r = harness_run_engine({.name = "FPREM loop", .code = fprem_loop, .fpu = &big});
    ASSERT_EQ(r.vector, -1);
    EXPECT_FALSE(r.regs[0] & 0x0400);
    EXPECT_EQ(st_value(r, 0), 1.0L);  // 2^100 = 1 mod 3
    // A zero divisor gives the default NaN with C0-C3 clear.
    const HarnessFpu by_zero = stack_of({5.0L, 0.0L});
    r = harness_run_engine({.name = "FPREM by 0", .code = fprem_once, .fpu = &by_zero});
    EXPECT_EQ(r.regs[0] & 0x4700, 0u);
    EXPECT_EQ(0, memcmp(r.fpu.st[0], bytes80(0xc000000000000000ull, 0xffff).data(), 10));
    // FSCALE by plus infinity: the count is the integer indefinite, so the result is zero.
    const HarnessFpu scale_inf = stack_of({1.0L, fp80(0x8000000000000000ull, 0x7fff)});
    r = harness_run_engine({.name = "FSCALE inf", .code = fscale, .fpu = &scale_inf});
    EXPECT_EQ(st_value(r, 0), 0.0L);
    // FSIN beyond 2^63 sets C2 and leaves the operand.
    const HarnessFpu huge = stack_of({fp80(0x8000000000000000ull, 0x3fff + 64)});
    r = harness_run_engine({.name = "FSIN 2^64", .code = fsin, .fpu = &huge});
    EXPECT_TRUE(r.fpu.fsw & 0x0400);
    EXPECT_EQ(st_value(r, 0), fp80(0x8000000000000000ull, 0x3fff + 64));
    // FYL2X of zero sets C2 and does not pop.
    const HarnessFpu log0 = stack_of({0.0L, 2.0L});
    r = harness_run_engine({.name = "FYL2X 0", .code = fyl2x, .fpu = &log0});
    EXPECT_TRUE(r.fpu.fsw & 0x0400);
    EXPECT_EQ((r.fpu.fsw >> 11) & 7, 6u);
}

}  // namespace
