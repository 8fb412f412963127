// The floating-point operations layer: the rounding direction of the host floating-point unit
// (shared by the x87, SSE and 3DNow! helpers), conversions, comparison, NaN tests, square root,
// remainder and rounding to an integral value, all on the host's own floating types.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu-x86/cpu.h"

namespace {

// Copying the bytes with memcpy is well defined where reading v through a cast pointer would break
// the aliasing rules. The 32-bit and 64-bit NaN tests use it; the 80-bit ones go through
// fp80_split, since an Fp80 has no integer type of matching size here.
template <class To, class From> To bits_of(From v)
{
    static_assert(sizeof(To) == sizeof(From));
    To t;
    memcpy(&t, &v, sizeof(t));
    return t;
}

// Signed conversions give the integer indefinite outside the range, for infinities and NaNs;
// the range test is done on the value already made integral.
template <class I> I to_signed(Fp80 integral)
{
    // A power of two, so it is exact in Fp80. For int32_t it is 2147483648: the lower bound is
    // inclusive and the upper one exclusive.
    constexpr Fp80 limit = (Fp80)((uint64_t)1 << (sizeof(I) * 8 - 1));
    // The test is written negated so that a NaN, which fails both comparisons, lands here too. The
    // cast below is undefined for anything outside the range.
    if (!(integral >= -limit && integral < limit))
        return (I)((uint64_t)1 << (sizeof(I) * 8 - 1));
    return (I)integral;
}

Fp80 round_current(Fp80 v)
{
    // Follows the host mode that fp_set_rounding_mode installed: 2.5 gives 2 under
    // round-to-nearest and 3 under round-up.
    return nearbyintl(v);
}

// Unsigned 32-bit results saturate: below zero or NaN gives 0, above the range the maximum.
uint32_t to_u32_saturating(Fp80 integral)
{
    // Negated to catch NaN as well; -0.0 passes and converts to 0.
    if (!(integral >= 0))
        return 0;
    if (integral > 4294967295.0L)
        return 0xffffffffu;
    return (uint32_t)integral;
}

// Unlike the 32-bit version this does not saturate: NaN, negative values and values from 2^64 up
// all give 0.
uint64_t to_u64(Fp80 integral)
{
    if (!(integral >= 0) || integral >= 18446744073709551616.0L)
        return 0;
    return (uint64_t)integral;
}

// Goes through the signed conversion and corrects it: all ones reads as -1, and adding 2^64 gives
// 18446744073709551615. The 64-bit significand holds each step exactly, so rounding happens only
// when the caller narrows the result.
Fp80 u64_value(uint64_t v)
{
    Fp80 r = (Fp80)(int64_t)v;
    if ((int64_t)v < 0)
        r += 18446744073709551616.0L;
    return r;
}

template <class F> int compare(F a, F b)
{
    if (a < b)
        return FP_LESS;
    if (a == b)
        return FP_EQUAL;
    // A NaN fails both tests above, so it must be caught before the fall-through to greater. Zeros
    // of opposite sign have already compared equal.
    if (a != a || b != b)
        return FP_UNORDERED;
    return FP_GREATER;
}

// The host type a value computes in: float and double for the guest's holders.
template <class F> struct HostOf { using type = F; };
// Unwraps a holder so that numeric_limits is asked about a real floating type; its unspecialized
// template would return a value-initialized object instead of a NaN.
template <class H, class B> struct HostOf<FpHolder<H, B>> { using type = H; };

template <class F> F sqrt_of(F v)
{
    using H = typename HostOf<F>::type;
    // -0.0 and NaN are not below zero, so both go on to sqrtl, which returns them as -0.0 and NaN.
    if (v < 0)
        return -std::numeric_limits<H>::quiet_NaN();  // the default NaN has its sign set
    return (H)sqrtl((Fp80)v);
}

} // namespace

// The operations below ignore their status argument and obey the host's mode, so the recorded and
// live modes have to change together. Writing rounding_mode alone would not affect any result
// here.
void fp_set_rounding_mode(int32_t mode, FpStatus *status)
{
    // The x87 RC values are the host's own fesetround arguments.
    status->rounding_mode = mode;
    fesetround(mode);
}

Fp32 fp_i32_to_fp32(int32_t v, FpStatus *) { return (Fp32)v; }
Fp32 fp_u32_to_fp32(uint32_t v, FpStatus *) { return (Fp32)v; }
Fp64 fp_i32_to_fp64(int32_t v, FpStatus *) { return (Fp64)v; }
Fp64 fp_u32_to_fp64(uint32_t v, FpStatus *) { return (Fp64)v; }
Fp80 fp_i32_to_fp80(int32_t v, FpStatus *) { return (Fp80)v; }
// Fp80 holds every 64-bit integer exactly, so the value is rounded once, in the final narrowing.
Fp32 fp_i64_to_fp32(int64_t v, FpStatus *) { return (Fp32)(Fp80)v; }
Fp32 fp_u64_to_fp32(uint64_t v, FpStatus *) { return (Fp32)u64_value(v); }
Fp64 fp_i64_to_fp64(int64_t v, FpStatus *) { return (Fp64)(Fp80)v; }
Fp64 fp_u64_to_fp64(uint64_t v, FpStatus *) { return (Fp64)u64_value(v); }
Fp80 fp_i64_to_fp80(int64_t v, FpStatus *) { return (Fp80)v; }

Fp64 fp32_to_fp64(Fp32 v, FpStatus *) { return (Fp64)v; }
Fp80 fp32_to_fp80(Fp32 v, FpStatus *) { return (Fp80)v; }
Fp80 fp64_to_fp80(Fp64 v, FpStatus *) { return (Fp80)v; }
Fp32 fp64_to_fp32(Fp64 v, FpStatus *) { return (Fp32)v; }
Fp32 fp80_to_fp32(Fp80 v, FpStatus *) { return (Fp32)v; }
Fp64 fp80_to_fp64(Fp80 v, FpStatus *) { return (Fp64)v; }

// Rounding comes before the range test, so it can push a value out of range: 2147483647.5 rounds
// to nearest as 2147483648 and gives 0x80000000, while the truncating form gives 2147483647.
int32_t fp32_to_i32(Fp32 v, FpStatus *) { return to_signed<int32_t>(round_current(v)); }
int32_t fp64_to_i32(Fp64 v, FpStatus *) { return to_signed<int32_t>(round_current(v)); }
int32_t fp80_to_i32(Fp80 v, FpStatus *) { return to_signed<int32_t>(round_current(v)); }
int32_t fp32_to_i32_trunc(Fp32 v, FpStatus *) { return to_signed<int32_t>(truncl(v)); }
int32_t fp64_to_i32_trunc(Fp64 v, FpStatus *) { return to_signed<int32_t>(truncl(v)); }
int32_t fp80_to_i32_trunc(Fp80 v, FpStatus *) { return to_signed<int32_t>(truncl(v)); }
int64_t fp32_to_i64(Fp32 v, FpStatus *) { return to_signed<int64_t>(round_current(v)); }
int64_t fp64_to_i64(Fp64 v, FpStatus *) { return to_signed<int64_t>(round_current(v)); }
int64_t fp80_to_i64(Fp80 v, FpStatus *) { return to_signed<int64_t>(round_current(v)); }
int64_t fp32_to_i64_trunc(Fp32 v, FpStatus *) { return to_signed<int64_t>(truncl(v)); }
int64_t fp64_to_i64_trunc(Fp64 v, FpStatus *) { return to_signed<int64_t>(truncl(v)); }
int64_t fp80_to_i64_trunc(Fp80 v, FpStatus *) { return to_signed<int64_t>(truncl(v)); }
uint32_t fp32_to_u32(Fp32 v, FpStatus *) { return to_u32_saturating(round_current(v)); }
uint32_t fp64_to_u32(Fp64 v, FpStatus *) { return to_u32_saturating(round_current(v)); }
uint32_t fp32_to_u32_trunc(Fp32 v, FpStatus *) { return to_u32_saturating(truncl(v)); }
uint32_t fp64_to_u32_trunc(Fp64 v, FpStatus *) { return to_u32_saturating(truncl(v)); }
uint64_t fp64_to_u64(Fp64 v, FpStatus *) { return to_u64(round_current(v)); }
uint64_t fp64_to_u64_trunc(Fp64 v, FpStatus *) { return to_u64(truncl(v)); }

int fp32_compare(Fp32 a, Fp32 b, FpStatus *) { return compare(a, b); }
int fp32_compare_quiet(Fp32 a, Fp32 b, FpStatus *) { return compare(a, b); }
int fp64_compare(Fp64 a, Fp64 b, FpStatus *) { return compare(a, b); }
int fp64_compare_quiet(Fp64 a, Fp64 b, FpStatus *) { return compare(a, b); }
int fp80_compare(Fp80 a, Fp80 b, FpStatus *) { return compare(a, b); }
int fp80_compare_quiet(Fp80 a, Fp80 b, FpStatus *) { return compare(a, b); }

// The mask drops the sign. Infinity is exactly 0x7f800000, so anything larger has a full exponent
// and a nonzero fraction.
int fp32_is_nan(Fp32 v) { return (bits_of<uint32_t>(v) & 0x7fffffffu) > 0x7f800000u; }
int fp32_is_signaling_nan(Fp32 v)
{
    uint32_t b = bits_of<uint32_t>(v);
    // The nine bits are the exponent and the quiet bit, and 0x1fe means a full exponent with the
    // quiet bit clear. The remaining fraction must be nonzero, or the value is an infinity:
    // 0x7f800001 passes, 0x7f800000 and 0x7fc00000 do not.
    return ((b >> 22) & 0x1ff) == 0x1fe && (b & 0x3fffff) != 0;
}
int fp64_is_nan(Fp64 v) { return (bits_of<uint64_t>(v) << 1) > 0xffe0000000000000ull; }
int fp64_is_signaling_nan(Fp64 v)
{
    uint64_t b = bits_of<uint64_t>(v);
    return ((b >> 51) & 0xfff) == 0xffe && (b & 0x7ffffffffffffull) != 0;
}
int fp80_is_nan(Fp80 v)
{
    uint64_t mant;
    uint16_t exp;
    fp80_split(v, &mant, &exp);
    // The shift discards the explicit integer bit, which is set in an infinity too; without it,
    // infinity would count as a NaN.
    return (exp & 0x7fff) == 0x7fff && (mant << 1) != 0;
}
int fp80_is_signaling_nan(Fp80 v)
{
    uint64_t mant;
    uint16_t exp;
    fp80_split(v, &mant, &exp);
    // Bit 62 is the quiet bit and has to be clear, with some lower bit set: a significand of
    // 0x8000000000000001 qualifies, 0x8000000000000000 is infinity.
    return (exp & 0x7fff) == 0x7fff && !(mant & (1ull << 62)) && ((mant & ~(1ull << 62)) << 1) != 0;
}

Fp32 fp32_sqrt(Fp32 v, FpStatus *) { return sqrt_of(v); }
Fp64 fp64_sqrt(Fp64 v, FpStatus *) { return sqrt_of(v); }
Fp80 fp80_sqrt(Fp80 v, FpStatus *) { return sqrt_of(v); }
// The implied quotient is rounded to nearest, ties to even, whatever the current mode, so the
// result can be negative for positive operands: 5 and 3 give -1, not 2.
Fp32 fp32_remainder(Fp32 a, Fp32 b, FpStatus *) { return remainderf(a, b); }
Fp64 fp64_remainder(Fp64 a, Fp64 b, FpStatus *) { return remainder(a, b); }
Fp80 fp80_remainder(Fp80 a, Fp80 b, FpStatus *) { return remainderl(a, b); }
Fp32 fp32_round_to_int(Fp32 v, FpStatus *) { return nearbyintf(v); }
Fp64 fp64_round_to_int(Fp64 v, FpStatus *) { return nearbyint(v); }
Fp80 fp80_round_to_int(Fp80 v, FpStatus *) { return nearbyintl(v); }
Fp64 fp64_trunc_to_int(Fp64 v) { return trunc(v); }

void fp80_split(Fp80 v, uint64_t *mant, uint16_t *exp)
{
    // The object is larger than the ten bytes that carry the value: eight of significand, then two
    // holding the exponent with the sign in bit 15.
    uint8_t raw[sizeof(Fp80)];
    memcpy(raw, &v, sizeof(raw));
    memcpy(mant, raw, 8);
    memcpy(exp, raw + 8, 2);
}

Fp80 fp80_join(uint64_t mant, uint16_t exp)
{
    // Zeroed so that the padding past the tenth byte has a defined value when the whole object is
    // copied out.
    uint8_t raw[sizeof(Fp80)] = {};
    memcpy(raw, &mant, 8);
    memcpy(raw + 8, &exp, 2);
    Fp80 v;
    memcpy(&v, raw, sizeof(v));
    return v;
}
