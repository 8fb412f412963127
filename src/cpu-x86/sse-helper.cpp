// SSE floating-point helpers: packed and scalar arithmetic, minimum and maximum, square roots and
// reciprocals, horizontal and alternating sums, the compare predicates and the flag-setting
// compares, sign masks, the conversions between integers and both float formats, and rounding.
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu-x86/cpu.h"
#include "cpu-x86/sse-rounding.h"
#include "exec/cpu-loop.h"

namespace {

// Carries out SSE floating-point operations on the lanes of 128-bit operands, leaving the result
// in the first operand, in the flags or in a returned integer. The arithmetic, minimum, compare
// and rounding entry points only choose a lane type, a packed or scalar width and an operation for
// the templates in the unnamed namespace. Where the guest's rounding direction matters, an
// SseRounding guard installs it on the host and in the status block returned here, so the guard
// must exist before the first lane is computed. Results are built in temporaries or lane by lane,
// which lets d and s be the same register.
FpStatus *sse_status()
{
    return &cpu_current->sse_fpstatus;
}

// A packed form computes every lane, a scalar form lane 0 only and keeps the others.
template <class F, bool Scalar, class Op> void binary(X86Vec128 *d, const X86Vec128 *s, Op op)
{
    // Held for the whole loop so that op runs in the guest's direction. When the caller already
    // has a guard, this one changes nothing.
    SseRounding rounding;
    constexpr int n = Scalar ? 1 : (int)(16 / sizeof(F));
    // Both arrays hold the full register even in the scalar form: the lanes the loop skips are
    // then written back from a unchanged.
    F a[16 / sizeof(F)], b[16 / sizeof(F)];
    memcpy(a, d, 16);
    memcpy(b, s, 16);
    for (int i = 0; i < n; i++)
        a[i] = op(a[i], b[i]);
    memcpy(d, a, 16);
}

// MIN and MAX copy the chosen operand's bits: s unless d is strictly smaller (larger), which
// also makes s the answer for NaNs and for equal operands.
template <class F, bool Scalar, bool Min> void select(X86Vec128 *d, const X86Vec128 *s)
{
    // No rounding guard is needed, as nothing is computed.
    constexpr int n = Scalar ? 1 : (int)(16 / sizeof(F));
    for (int i = 0; i < n; i++) {
        F a, b;
        memcpy(&a, d->b + i * sizeof(F), sizeof(F));
        memcpy(&b, s->b + i * sizeof(F), sizeof(F));
        // The test is negated rather than turned round so that a NaN on either side selects s.
        // With d = NaN and s = 1 the result is 1; with the operands swapped it is NaN. For +0
        // against -0, which compare equal, the sign of s wins.
        if (!(Min ? a < b : a > b))
            memcpy(d->b + i * sizeof(F), s->b + i * sizeof(F), sizeof(F));
    }
}

template <class F, bool Scalar, class Op> void unary(X86Vec128 *d, const X86Vec128 *s, Op op)
{
    // The old lane of d is ignored as an input, but a scalar form still keeps d's upper lanes, not
    // those of s.
    binary<F, Scalar>(d, s, [&](F, F b) { return op(b); });
}

// One rounding to single precision of the exact reciprocal.
Fp32 reciprocal(Fp32 v)
{
    // A zero gives an infinity of the same sign, and an infinity gives a zero.
    return (Fp32)(1.0L / (Fp80)v);
}

Fp32 reciprocal_sqrt(Fp32 v)
{
    // Negative inputs get a quiet NaN with its sign bit set, the default NaN of x86. Minus zero is
    // not below zero, so it goes on to the division and gives minus infinity; a NaN input also
    // fails this test and propagates.
    if (v < 0)
        return -std::numeric_limits<float>::quiet_NaN();
    return (Fp32)(1.0L / sqrtl((Fp80)v));
}

template <class F> bool predicate(int which, F a, F b)
{
    // A NaN is the one value that differs from itself, so this is true when either operand is a
    // NaN.
    const bool unordered = a != a || b != b;
    switch (which) {
    case 0: return a == b;
    case 1: return a < b;
    case 2: return a <= b;
    case 3: return unordered;
    // Predicates 4 to 6 negate 0 to 2 instead of using the opposite operator, because they must be
    // true for NaNs: with a = NaN, !(a < b) holds while a >= b does not.
    case 4: return !(a == b);
    case 5: return !(a < b);
    case 6: return !(a <= b);
    default: return !unordered;
    }
}

template <class F, bool Scalar, int Which> void compare(X86Vec128 *d, const X86Vec128 *s)
{
    // An integer as wide as the lane, so the all-ones result is stored as a bit pattern and never
    // handled as a float, which it would encode as a NaN.
    typedef typename std::conditional<sizeof(F) == 4, uint32_t, uint64_t>::type Mask;
    constexpr int n = Scalar ? 1 : (int)(16 / sizeof(F));
    F a[16 / sizeof(F)], b[16 / sizeof(F)];
    Mask r[16 / sizeof(F)];
    memcpy(a, d, 16);
    memcpy(b, s, 16);
    // Starts from d so that the scalar form keeps the lanes above 0.
    memcpy(r, d, 16);
    for (int i = 0; i < n; i++)
        r[i] = predicate<F>(Which, a[i], b[i]) ? ~(Mask)0 : 0;
    memcpy(d, r, 16);
}

// Indexed by the comparison result plus one: -1 less, 0 equal, 1 greater, 2 unordered. Less sets
// carry, equal sets zero, greater sets nothing and unordered sets all three.
constexpr uint32_t compare_flag_table[4] = {CC_C, CC_Z, 0, CC_Z | CC_P | CC_C};

// Looks at lane 0 and writes neither operand. Quiet only chooses which comparison routine is
// called; the mapping to flags is the same for both.
template <class F, bool Quiet> void compare_flags(const X86Vec128 *d, const X86Vec128 *s)
{
    F a, b;
    memcpy(&a, d, sizeof(F));
    memcpy(&b, s, sizeof(F));
    int r;
    if constexpr (sizeof(F) == 4)
        r = Quiet ? fp32_compare_quiet(a, b, sse_status()) : fp32_compare(a, b, sse_status());
    else
        r = Quiet ? fp64_compare_quiet(a, b, sse_status()) : fp64_compare(a, b, sse_status());
    // Replaces the whole flag word, so flags outside the table's entry become 0. cc_op is left as
    // it was.
    cpu_current->cc_src = compare_flag_table[r + 1];
}

// ROUNDxx: the direction from imm bits 1-0 unless bit 2 asks for the current one.
template <class F, bool Scalar> void round_lanes(X86Vec128 *d, const X86Vec128 *s, int imm)
{
    // Must come before the mode is saved below, since an outermost guard first copies the MXCSR
    // direction into the status block.
    SseRounding rounding;
    static const int32_t directions[4] = {FP_ROUND_NEAREST, FP_ROUND_DOWN, FP_ROUND_UP, FP_ROUND_TOWARD_ZERO};
    FpStatus *st = sse_status();
    const int32_t saved = st->rounding_mode;
    // With imm = 3 the lanes are truncated, so -2.7 becomes -2; with imm = 4 bits 1-0 are ignored
    // and the MXCSR direction stays.
    const bool set = !(imm & 4);
    if (set)
        fp_set_rounding_mode(directions[imm & 3], st);
    // unary reaches binary, which makes a second guard. Because the one above is still alive, the
    // inner one returns early and does not overwrite the direction just set.
    if constexpr (sizeof(F) == 4)
        unary<F, Scalar>(d, s, [&](F v) { return fp32_round_to_int(v, st); });
    else
        unary<F, Scalar>(d, s, [&](F v) { return fp64_round_to_int(v, st); });
    if (set)
        fp_set_rounding_mode(saved, st);
}

// Float lanes of s to 32-bit integers in the low lanes of d; an XMM destination's other lanes
// become 0, an MMX destination has no others.
template <class F, int N, class D> void to_ints(D *d, const X86Vec128 *s, int32_t (*conv)(F, FpStatus *))
{
    // Needed by the converters that round in the current direction; the truncating ones share this
    // path.
    SseRounding rounding;
    F v[N];
    memcpy(v, s, sizeof(v));
    // The zero start clears the lanes past N: two doubles converted into an XMM register leave its
    // upper two integers 0.
    D r{};
    for (int i = 0; i < N; i++)
        r.sl[i] = conv(v[i], sse_status());
    *d = r;
}

} // namespace

// Addition goes through sse_add to fix which operand's NaN survives, here the one from d.
void addps(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, false>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return sse_add(a, b); });
}

void addss(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, true>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return sse_add(a, b); });
}

void addpd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, false>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return sse_add(a, b); });
}

void addsd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, true>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return sse_add(a, b); });
}

// Subtraction is not commutative, so the plain operator already keeps d as the first operand.
void subps(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, false>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a - b; });
}

void subss(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, true>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a - b; });
}

void subpd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, false>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return a - b; });
}

void subsd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, true>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return a - b; });
}

// Multiplication has the same operand-order concern as addition, hence sse_mul.
void mulps(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, false>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return sse_mul(a, b); });
}

void mulss(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, true>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return sse_mul(a, b); });
}

void mulpd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, false>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return sse_mul(a, b); });
}

void mulsd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, true>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return sse_mul(a, b); });
}

// Division keeps its order like subtraction. A zero divisor is not tested for; the host's
// floating-point rules supply the infinity or NaN.
void divps(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, false>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a / b; });
}

void divss(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp32, true>(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a / b; });
}

void divpd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, false>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return a / b; });
}

void divsd(X86Vec128 *d, X86Vec128 *s)
{
    binary<Fp64, true>(d, s, [](Fp64 a, Fp64 b) -> Fp64 { return a / b; });
}

// The template arguments after the lane type are Scalar and then Min, so the maximum forms pass
// false last.
void minps(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp32, false, true>(d, s);
}

void minss(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp32, true, true>(d, s);
}

void minpd(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp64, false, true>(d, s);
}

void minsd(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp64, true, true>(d, s);
}

void maxps(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp32, false, false>(d, s);
}

void maxss(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp32, true, false>(d, s);
}

void maxpd(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp64, false, false>(d, s);
}

void maxsd(X86Vec128 *d, X86Vec128 *s)
{
    select<Fp64, true, false>(d, s);
}

// The status is fetched inside the loop of binary, after its guard has stored the guest's
// direction there.
void sqrtps(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp32, false>(d, s, [](Fp32 v) { return fp32_sqrt(v, sse_status()); });
}

void sqrtss(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp32, true>(d, s, [](Fp32 v) { return fp32_sqrt(v, sse_status()); });
}

void sqrtpd(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp64, false>(d, s, [](Fp64 v) { return fp64_sqrt(v, sse_status()); });
}

void sqrtsd(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp64, true>(d, s, [](Fp64 v) { return fp64_sqrt(v, sse_status()); });
}

// Computed to full single precision rather than as a short table estimate.
void rcpps(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp32, false>(d, s, reciprocal);
}

void rsqrtps(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp32, false>(d, s, reciprocal_sqrt);
}

void rcpss(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp32, true>(d, s, reciprocal);
}

void rsqrtss(X86Vec128 *d, X86Vec128 *s)
{
    unary<Fp32, true>(d, s, reciprocal_sqrt);
}

// The last template argument is the predicate number, 0 to 7, in the order equal, less,
// less-or-equal, unordered, then their four negations.
void cmpeqps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 0>(d, s);
}

void cmpeqss(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 0>(d, s);
}

void cmpeqpd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 0>(d, s);
}

void cmpeqsd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 0>(d, s);
}

void cmpltps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 1>(d, s);
}

void cmpltss(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 1>(d, s);
}

void cmpltpd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 1>(d, s);
}

void cmpltsd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 1>(d, s);
}

void cmpleps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 2>(d, s);
}

void cmpless(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 2>(d, s);
}

void cmplepd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 2>(d, s);
}

void cmplesd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 2>(d, s);
}

void cmpunordps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 3>(d, s);
}

void cmpunordss(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 3>(d, s);
}

void cmpunordpd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 3>(d, s);
}

void cmpunordsd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 3>(d, s);
}

void cmpneqps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 4>(d, s);
}

void cmpneqss(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 4>(d, s);
}

void cmpneqpd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 4>(d, s);
}

void cmpneqsd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 4>(d, s);
}

// True also when a lane holds a NaN, which sets it apart from a greater-or-equal test.
void cmpnltps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 5>(d, s);
}

void cmpnltss(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 5>(d, s);
}

void cmpnltpd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 5>(d, s);
}

void cmpnltsd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 5>(d, s);
}

void cmpnleps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 6>(d, s);
}

void cmpnless(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 6>(d, s);
}

void cmpnlepd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 6>(d, s);
}

void cmpnlesd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 6>(d, s);
}

void cmpordps(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, false, 7>(d, s);
}

void cmpordss(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp32, true, 7>(d, s);
}

void cmpordpd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, false, 7>(d, s);
}

void cmpordsd(X86Vec128 *d, X86Vec128 *s)
{
    compare<Fp64, true, 7>(d, s);
}

void comiss(X86Vec128 *d, X86Vec128 *s)
{
    compare_flags<Fp32, false>(d, s);
}

void ucomiss(X86Vec128 *d, X86Vec128 *s)
{
    compare_flags<Fp32, true>(d, s);
}

void comisd(X86Vec128 *d, X86Vec128 *s)
{
    compare_flags<Fp64, false>(d, s);
}

void ucomisd(X86Vec128 *d, X86Vec128 *s)
{
    compare_flags<Fp64, true>(d, s);
}
// The pairs of d fill the low half and those of s the high half: d = {1, 2, 3, 4} and s = {5, 6,
// 7, 8} give {3, 7, 11, 15}. The temporary keeps s intact when it is the same register as d.
void haddps(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    r.fs[0] = sse_add(d->fs[0], d->fs[1]);
    r.fs[1] = sse_add(d->fs[2], d->fs[3]);
    r.fs[2] = sse_add(s->fs[0], s->fs[1]);
    r.fs[3] = sse_add(s->fs[2], s->fs[3]);
    *d = r;
}

// The higher lane of each pair is taken from the lower one, so a pair {5, 2} gives 3.
void hsubps(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    r.fs[0] = d->fs[0] - d->fs[1];
    r.fs[1] = d->fs[2] - d->fs[3];
    r.fs[2] = s->fs[0] - s->fs[1];
    r.fs[3] = s->fs[2] - s->fs[3];
    *d = r;
}

void haddpd(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    r.fd[0] = sse_add(d->fd[0], d->fd[1]);
    r.fd[1] = sse_add(s->fd[0], s->fd[1]);
    *d = r;
}

void hsubpd(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    r.fd[0] = d->fd[0] - d->fd[1];
    r.fd[1] = s->fd[0] - s->fd[1];
    *d = r;
}

// Even lanes subtract and odd lanes add.
void addsubps(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    r.fs[0] = d->fs[0] - s->fs[0];
    r.fs[1] = sse_add(d->fs[1], s->fs[1]);
    r.fs[2] = d->fs[2] - s->fs[2];
    r.fs[3] = sse_add(d->fs[3], s->fs[3]);
    *d = r;
}

void addsubpd(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    r.fd[0] = d->fd[0] - s->fd[0];
    r.fd[1] = sse_add(d->fd[1], s->fd[1]);
    *d = r;
}

uint32_t movmskps(X86Vec128 *s)
{
    uint32_t m = 0;
    // Works on the raw sign bits, so minus zero and negative NaNs count. Lanes with signs -, +, -,
    // + give 5.
    for (int i = 0; i < 4; i++)
        m |= (s->l[i] >> 31) << i;
    return m;
}

uint32_t movmskpd(X86Vec128 *s)
{
    return (uint32_t)(s->q[0] >> 63) | (uint32_t)(s->q[1] >> 63) << 1;
}

// An int32 can exceed the 24 significant bits of a single, so the direction matters: 16777217
// becomes 16777216 to nearest and 16777218 upwards.
void cvtsi2ss(X86Vec128 *d, int32_t v) { SseRounding rounding; d->fs[0] = fp_i32_to_fp32(v, sse_status()); }
// A double holds every int32 exactly, so no guard is needed.
void cvtsi2sd(X86Vec128 *d, int32_t v) { d->fd[0] = fp_i32_to_fp64(v, sse_status()); }

// Only the low two lanes change; the upper two of d are kept.
void cvtpi2ps(X86Vec128 *d, X86Vec64 *s)
{
    SseRounding rounding;
    const int32_t a = s->sl[0], b = s->sl[1];
    d->fs[0] = fp_i32_to_fp32(a, sse_status());
    d->fs[1] = fp_i32_to_fp32(b, sse_status());
}

void cvtpi2pd(X86Vec128 *d, X86Vec64 *s)
{
    const int32_t a = s->sl[0], b = s->sl[1];
    d->fd[0] = fp_i32_to_fp64(a, sse_status());
    d->fd[1] = fp_i32_to_fp64(b, sse_status());
}

void cvtdq2ps(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    X86Vec128 r;
    for (int i = 0; i < 4; i++)
        r.fs[i] = fp_i32_to_fp32(s->sl[i], sse_status());
    *d = r;
}

void cvtdq2pd(X86Vec128 *d, X86Vec128 *s)
{
    // Writing the first double straight into d would destroy the second source integer when d and
    // s are the same register.
    X86Vec128 r;
    r.fd[0] = fp_i32_to_fp64(s->sl[0], sse_status());
    r.fd[1] = fp_i32_to_fp64(s->sl[1], sse_status());
    *d = r;
}

// Widening to double is exact, so there is no guard; narrowing in cvtsd2ss rounds and has one.
void cvtss2sd(X86Vec128 *d, X86Vec128 *s) { d->fd[0] = fp32_to_fp64(s->fs[0], sse_status()); }
void cvtsd2ss(X86Vec128 *d, X86Vec128 *s) { SseRounding rounding; d->fs[0] = fp64_to_fp32(s->fd[0], sse_status()); }

void cvtps2pd(X86Vec128 *d, X86Vec128 *s)
{
    X86Vec128 r;
    r.fd[0] = fp32_to_fp64(s->fs[0], sse_status());
    r.fd[1] = fp32_to_fp64(s->fs[1], sse_status());
    *d = r;
}

void cvtpd2ps(X86Vec128 *d, X86Vec128 *s)
{
    SseRounding rounding;
    // Zeroed because just two of the four single lanes receive a value.
    X86Vec128 r{};
    r.fs[0] = fp64_to_fp32(s->fd[0], sse_status());
    r.fs[1] = fp64_to_fp32(s->fd[1], sse_status());
    *d = r;
}

// The cast keeps the bit pattern of a negative result: -1 is returned as 0xffffffff.
uint32_t cvtss2si(X86Vec128 *s) { SseRounding rounding; return (uint32_t)fp32_to_i32(s->fs[0], sse_status()); }
uint32_t cvtsd2si(X86Vec128 *s) { SseRounding rounding; return (uint32_t)fp64_to_i32(s->fd[0], sse_status()); }
// Truncation has a fixed direction, so MXCSR need not be installed.
uint32_t cvttss2si(X86Vec128 *s) { return (uint32_t)fp32_to_i32_trunc(s->fs[0], sse_status()); }
uint32_t cvttsd2si(X86Vec128 *s) { return (uint32_t)fp64_to_i32_trunc(s->fd[0], sse_status()); }

// The second template argument is the number of source lanes; the destination type decides whether
// there are further lanes to clear.
void cvtps2pi(X86Vec64 *d, X86Vec128 *s) { to_ints<Fp32, 2>(d, s, fp32_to_i32); }
void cvttps2pi(X86Vec64 *d, X86Vec128 *s) { to_ints<Fp32, 2>(d, s, fp32_to_i32_trunc); }
void cvtpd2pi(X86Vec64 *d, X86Vec128 *s) { to_ints<Fp64, 2>(d, s, fp64_to_i32); }
void cvttpd2pi(X86Vec64 *d, X86Vec128 *s) { to_ints<Fp64, 2>(d, s, fp64_to_i32_trunc); }
void cvtps2dq(X86Vec128 *d, X86Vec128 *s) { to_ints<Fp32, 4>(d, s, fp32_to_i32); }
void cvttps2dq(X86Vec128 *d, X86Vec128 *s) { to_ints<Fp32, 4>(d, s, fp32_to_i32_trunc); }
void cvtpd2dq(X86Vec128 *d, X86Vec128 *s) { to_ints<Fp64, 2>(d, s, fp64_to_i32); }
void cvttpd2dq(X86Vec128 *d, X86Vec128 *s) { to_ints<Fp64, 2>(d, s, fp64_to_i32_trunc); }

void roundps_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { round_lanes<Fp32, false>(d, s, imm); }
// The scalar forms round lane 0 of s and keep the upper lanes of d.
void roundss_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { round_lanes<Fp32, true>(d, s, imm); }
void roundpd_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { round_lanes<Fp64, false>(d, s, imm); }
void roundsd_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { round_lanes<Fp64, true>(d, s, imm); }
