// MMX and SSE integer helpers: lane-wise arithmetic, saturation, compares, shifts, multiplies,
// averages and sums of differences, shuffles, packs and unpacks, sign masks, moves, and the
// switch of the x87 register file to MMX use. Each is written once over the register width.
#include <cstring>
#include <limits>

#include "cpu-x86/cpu.h"
#include "cpu-x86/simd-internal.h"
#include "exec/cpu-loop.h"

namespace {

// Implements the packed-integer instructions as thin exported wrappers, in _mmx (64-bit) and _xmm
// (128-bit) forms, over a few templates that take the lane type and derive the lane count from the
// register type. The lane type carries meaning: its signedness decides between arithmetic and
// logical shifts, and which bounds saturation uses. Results overwrite the first operand, d, and
// the templates build them in local copies, so d and s may be the same register. The last two
// functions act instead on the x87 top and tags in the current CPU state.
template <class T> T sat(int64_t v)
{
    // The caller passes the exact result, computed in a wider type, so that the overflow is still
    // visible: 300 clamps to 255 for uint8_t, and -5 to 0.
    if (v < (int64_t)std::numeric_limits<T>::min())
        return std::numeric_limits<T>::min();
    if (v > (int64_t)std::numeric_limits<T>::max())
        return std::numeric_limits<T>::max();
    return (T)v;
}

enum class Shift { Left, Right, Arith };

// The count is the whole low quadword of the source.
template <class T, Shift K, class V> void shift(V *d, const V *s)
{
    // Shifting by the full lane width or more is undefined in C++, so larger counts are handled
    // apart: a count of 20 on words clears the lane, while an arithmetic shift uses 15 and leaves
    // copies of the sign, 0x8000 becoming 0xffff.
    constexpr unsigned limit = sizeof(T) * 8 - 1;
    // Read before d is written, since both may be one register. All 64 bits count, so a set high
    // dword also makes the count too large.
    uint64_t count = s->q[0];
    constexpr int n = simd_lanes<T, V>;
    T a[n];
    memcpy(a, d, sizeof(a));
    for (int i = 0; i < n; i++) {
        if (K == Shift::Arith)
            a[i] = (T)(a[i] >> (count > limit ? limit : count));
        else if (count > limit)
            a[i] = 0;
        else if (K == Shift::Left)
            a[i] = (T)(a[i] << count);
        else
            a[i] = (T)(a[i] >> count);
    }
    memcpy(d, a, sizeof(a));
}

// Moves whole bytes across the full register and fills with zeros. For a left shift by 4, result
// byte 4 comes from d's byte 0 and bytes 0 to 3 stay zero.
template <bool Left> void byte_shift(X86Vec128 *d, const X86Vec128 *s)
{
    // Clamping to 16 yields an all-zero result for larger counts and also keeps i + n from
    // wrapping around below.
    uint32_t n = s->l[0] > 16 ? 16 : s->l[0];
    X86Vec128 r{};
    for (uint32_t i = 0; i < 16; i++) {
        if (Left && i >= n)
            r.b[i] = d->b[i - n];
        else if (!Left && i + n < 16)
            r.b[i] = d->b[i + n];
    }
    *d = r;
}

// The destination's lanes fill the low half of the result, the source's the high half.
template <class From, class To, class V> void pack(V *d, const V *s)
{
    constexpr int n = simd_lanes<From, V>;
    // Both inputs are copied out first, because the result covers the whole of d and s may alias
    // it.
    From a[n], b[n];
    To r[2 * n];
    memcpy(a, d, sizeof(a));
    memcpy(b, s, sizeof(b));
    for (int i = 0; i < n; i++) {
        // From is signed in all the packs here, so a negative word packed to unsigned bytes
        // becomes 0 rather than 255.
        r[i] = sat<To>(a[i]);
        r[n + i] = sat<To>(b[i]);
    }
    memcpy(d, r, sizeof(r));
}

// Interleaves one half of each operand, d's lanes in the even places and s's in the odd. With four
// words the low form gives d0 s0 d1 s1, the high form d2 s2 d3 s3.
template <class T, bool High, class V> void unpack(V *d, const V *s)
{
    constexpr int n = simd_lanes<T, V>, half = n / 2;
    T a[n], b[n], r[n];
    memcpy(a, d, sizeof(a));
    memcpy(b, s, sizeof(b));
    for (int i = 0; i < half; i++) {
        r[2 * i] = a[i + (High ? half : 0)];
        r[2 * i + 1] = b[i + (High ? half : 0)];
    }
    memcpy(d, r, sizeof(r));
}

// Only the even dwords take part. Widening one factor before the multiplication keeps the full
// 64-bit product.
template <class V> void multiply_unsigned_dwords(V *d, const V *s)
{
    V r = *d;
    for (int k = 0; k < simd_lanes<uint64_t, V>; k++)
        r.q[k] = (uint64_t)d->l[2 * k] * s->l[2 * k];
    *d = r;
}

// Each pair of adjacent signed words yields one dword. The products fit in int, but their sum may
// not: four factors of -32768 give 2^30 + 2^30, so the addition is done unsigned and wraps to
// 0x80000000.
template <class V> void multiply_add_words(V *d, const V *s)
{
    V r = *d;
    for (int k = 0; k < simd_lanes<uint32_t, V>; k++)
        r.l[k] = (uint32_t)((int32_t)d->sw[2 * k] * s->sw[2 * k]) + (uint32_t)((int32_t)d->sw[2 * k + 1] * s->sw[2 * k + 1]);
    *d = r;
}

// Each group of eight bytes gives one total of at most 8 * 255 = 2040, stored as a quadword so
// that the bits above it are zero.
template <class V> void sum_abs_differences(V *d, const V *s)
{
    V r{};
    for (int h = 0; h < simd_lanes<uint64_t, V>; h++) {
        uint32_t sum = 0;
        for (int i = 0; i < 8; i++) {
            // The bytes are widened to int first, so the difference can go negative before its
            // sign is removed.
            int diff = (int)d->b[8 * h + i] - (int)s->b[8 * h + i];
            sum += (uint32_t)(diff < 0 ? -diff : diff);
        }
        r.q[h] = sum;
    }
    *d = r;
}

// Bit i of the result is the top bit of byte i, giving 8 bits for an MMX register and 16 for an
// XMM one, with zeros above.
template <class V> uint32_t sign_mask(const V *s)
{
    uint32_t m = 0;
    for (int i = 0; i < (int)sizeof(V); i++)
        m |= (uint32_t)(s->b[i] >> 7) << i;
    return m;
}

// Extracts the k-th two-bit lane selector of a shuffle immediate. For 0x1b, k = 0 to 3 yields 3,
// 2, 1, 0, which reverses four lanes.
unsigned field(int imm, int k)
{
    return (unsigned)(imm >> (2 * k)) & 3;
}

} // namespace

void psrlw_mmx(X86Vec64 *d, X86Vec64 *s) { shift<uint16_t, Shift::Right>(d, s); }
void psrlw_xmm(X86Vec128 *d, X86Vec128 *s) { shift<uint16_t, Shift::Right>(d, s); }
// The signed lane type makes the right shift copy the sign bit; the logical shifts use unsigned
// types for the opposite reason.
void psraw_mmx(X86Vec64 *d, X86Vec64 *s) { shift<int16_t, Shift::Arith>(d, s); }
void psraw_xmm(X86Vec128 *d, X86Vec128 *s) { shift<int16_t, Shift::Arith>(d, s); }
void psllw_mmx(X86Vec64 *d, X86Vec64 *s) { shift<uint16_t, Shift::Left>(d, s); }
void psllw_xmm(X86Vec128 *d, X86Vec128 *s) { shift<uint16_t, Shift::Left>(d, s); }
void psrld_mmx(X86Vec64 *d, X86Vec64 *s) { shift<uint32_t, Shift::Right>(d, s); }
void psrld_xmm(X86Vec128 *d, X86Vec128 *s) { shift<uint32_t, Shift::Right>(d, s); }
void psrad_mmx(X86Vec64 *d, X86Vec64 *s) { shift<int32_t, Shift::Arith>(d, s); }
void psrad_xmm(X86Vec128 *d, X86Vec128 *s) { shift<int32_t, Shift::Arith>(d, s); }
void pslld_mmx(X86Vec64 *d, X86Vec64 *s) { shift<uint32_t, Shift::Left>(d, s); }
void pslld_xmm(X86Vec128 *d, X86Vec128 *s) { shift<uint32_t, Shift::Left>(d, s); }
void psrlq_mmx(X86Vec64 *d, X86Vec64 *s) { shift<uint64_t, Shift::Right>(d, s); }
void psrlq_xmm(X86Vec128 *d, X86Vec128 *s) { shift<uint64_t, Shift::Right>(d, s); }
void psllq_mmx(X86Vec64 *d, X86Vec64 *s) { shift<uint64_t, Shift::Left>(d, s); }
void psllq_xmm(X86Vec128 *d, X86Vec128 *s) { shift<uint64_t, Shift::Left>(d, s); }
// The sum is formed in int and cut back to the lane, so 0xff + 1 wraps to 0. Wrapping gives the
// same bits for signed and unsigned lanes, so one helper serves both.
void paddb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)(a + b); }); }
void paddb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)(a + b); }); }
void paddw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(a + b); }); }
void paddw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(a + b); }); }
void paddl_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a + b; }); }
void paddl_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a + b; }); }
void paddq_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a + b; }); }
void paddq_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a + b; }); }
// Differences wrap as the sums do: 0 - 1 gives 0xff.
void psubb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)(a - b); }); }
void psubb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)(a - b); }); }
void psubw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(a - b); }); }
void psubw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(a - b); }); }
void psubl_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a - b; }); }
void psubl_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a - b; }); }
void psubq_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a - b; }); }
void psubq_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a - b; }); }
// Integer promotion keeps the true sum for sat to clamp: 200 + 100 reaches it as 300 and becomes
// 255.
void paddusb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return sat<uint8_t>(a + b); }); }
void paddusb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return sat<uint8_t>(a + b); }); }
// Clamps at both ends: 100 + 100 gives 127, and -100 + -100 gives -128.
void paddsb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return sat<int8_t>(a + b); }); }
void paddsb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return sat<int8_t>(a + b); }); }
// A difference below zero stops at 0, so 5 - 10 gives 0 instead of 251.
void psubusb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return sat<uint8_t>(a - b); }); }
void psubusb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return sat<uint8_t>(a - b); }); }
void psubsb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return sat<int8_t>(a - b); }); }
void psubsb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return sat<int8_t>(a - b); }); }
void paddusw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return sat<uint16_t>(a + b); }); }
void paddusw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return sat<uint16_t>(a + b); }); }
// 30000 + 10000 gives 32767 here, where the wrapping paddw would give a negative word.
void paddsw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return sat<int16_t>(a + b); }); }
void paddsw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return sat<int16_t>(a + b); }); }
void psubusw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return sat<uint16_t>(a - b); }); }
void psubusw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return sat<uint16_t>(a - b); }); }
void psubsw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return sat<int16_t>(a - b); }); }
void psubsw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return sat<int16_t>(a - b); }); }
// Bytes compare unsigned, so 0x80 counts as larger than 0x7f.
void pminub_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return a < b ? a : b; }); }
void pminub_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return a < b ? a : b; }); }
void pmaxub_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return a > b ? a : b; }); }
void pmaxub_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return a > b ? a : b; }); }
// Words compare signed, so 0x8000 counts as the smallest value.
void pminsw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return a < b ? a : b; }); }
void pminsw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return a < b ? a : b; }); }
void pmaxsw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return a > b ? a : b; }); }
void pmaxsw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return a > b ? a : b; }); }
// Lane width does not matter to bitwise operations, so these four use the widest lane.
void pand_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a & b; }); }
void pand_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a & b; }); }
// The complement applies to the first operand, not the second, so swapping the operands changes
// the result.
void pandn_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return ~a & b; }); }
void pandn_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return ~a & b; }); }
void por_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a | b; }); }
void por_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a | b; }); }
void pxor_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a ^ b; }); }
void pxor_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a ^ b; }); }
// The comparison is signed: 0x80 is -128 and not above 0x7f. A true lane becomes all ones, so the
// result can serve directly as a mask for pand and pandn.
void pcmpgtb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return (int8_t)(a > b ? -1 : 0); }); }
void pcmpgtb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return (int8_t)(a > b ? -1 : 0); }); }
void pcmpgtw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(a > b ? -1 : 0); }); }
void pcmpgtw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(a > b ? -1 : 0); }); }
void pcmpgtl_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int32_t>(d, s, [](int32_t a, int32_t b) { return a > b ? -1 : 0; }); }
void pcmpgtl_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int32_t>(d, s, [](int32_t a, int32_t b) { return a > b ? -1 : 0; }); }
// Equality does not depend on sign, so unsigned lanes do, with all ones again meaning true.
void pcmpeqb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)(a == b ? 0xff : 0); }); }
void pcmpeqb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)(a == b ? 0xff : 0); }); }
void pcmpeqw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(a == b ? 0xffff : 0); }); }
void pcmpeqw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(a == b ? 0xffff : 0); }); }
void pcmpeql_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a == b ? 0xffffffffu : 0; }); }
void pcmpeql_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a == b ? 0xffffffffu : 0; }); }
// Keeps the low 16 bits of the product, which are the same for signed and unsigned factors: 300 *
// 300 = 0x15f90 gives 0x5f90.
void pmullw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(a * b); }); }
void pmullw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(a * b); }); }
// Without the cast both factors would promote to signed int, and 0xffff * 0xffff would overflow
// it. Done unsigned, the product is 0xfffe0001 and the result 0xfffe.
void pmulhuw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(((uint32_t)a * b) >> 16); }); }
void pmulhuw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)(((uint32_t)a * b) >> 16); }); }
// The signed high half differs from the unsigned one: 0xffff times 1 is -1 here and gives 0xffff,
// while pmulhuw gives 0.
void pmulhw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)((a * b) >> 16); }); }
void pmulhw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)((a * b) >> 16); }); }
// The added 1 rounds halves up, so 1 and 2 average to 2. The sum is held in int, so 255 and 255
// still give 255.
void pavgb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)((a + b + 1) >> 1); }); }
void pavgb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint8_t>(d, s, [](uint8_t a, uint8_t b) { return (uint8_t)((a + b + 1) >> 1); }); }
void pavgw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)((a + b + 1) >> 1); }); }
void pavgw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return (uint16_t)((a + b + 1) >> 1); }); }
void pmuludq_mmx(X86Vec64 *d, X86Vec64 *s) { multiply_unsigned_dwords(d, s); }
void pmuludq_xmm(X86Vec128 *d, X86Vec128 *s) { multiply_unsigned_dwords(d, s); }
void pmaddwd_mmx(X86Vec64 *d, X86Vec64 *s) { multiply_add_words(d, s); }
void pmaddwd_xmm(X86Vec128 *d, X86Vec128 *s) { multiply_add_words(d, s); }
void psadbw_mmx(X86Vec64 *d, X86Vec64 *s) { sum_abs_differences(d, s); }
void psadbw_xmm(X86Vec128 *d, X86Vec128 *s) { sum_abs_differences(d, s); }
void packsswb_mmx(X86Vec64 *d, X86Vec64 *s) { pack<int16_t, int8_t>(d, s); }
void packsswb_xmm(X86Vec128 *d, X86Vec128 *s) { pack<int16_t, int8_t>(d, s); }
// Only the target type differs from packsswb: a word of 200 stays 200 here but is clamped to 127
// there.
void packuswb_mmx(X86Vec64 *d, X86Vec64 *s) { pack<int16_t, uint8_t>(d, s); }
void packuswb_xmm(X86Vec128 *d, X86Vec128 *s) { pack<int16_t, uint8_t>(d, s); }
void packssdw_mmx(X86Vec64 *d, X86Vec64 *s) { pack<int32_t, int16_t>(d, s); }
void packssdw_xmm(X86Vec128 *d, X86Vec128 *s) { pack<int32_t, int16_t>(d, s); }
void punpcklbw_mmx(X86Vec64 *d, X86Vec64 *s) { unpack<uint8_t, false>(d, s); }
void punpcklbw_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint8_t, false>(d, s); }
void punpcklwd_mmx(X86Vec64 *d, X86Vec64 *s) { unpack<uint16_t, false>(d, s); }
void punpcklwd_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint16_t, false>(d, s); }
void punpckldq_mmx(X86Vec64 *d, X86Vec64 *s) { unpack<uint32_t, false>(d, s); }
void punpckldq_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint32_t, false>(d, s); }
void punpckhbw_mmx(X86Vec64 *d, X86Vec64 *s) { unpack<uint8_t, true>(d, s); }
void punpckhbw_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint8_t, true>(d, s); }
void punpckhwd_mmx(X86Vec64 *d, X86Vec64 *s) { unpack<uint16_t, true>(d, s); }
void punpckhwd_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint16_t, true>(d, s); }
void punpckhdq_mmx(X86Vec64 *d, X86Vec64 *s) { unpack<uint32_t, true>(d, s); }
void punpckhdq_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint32_t, true>(d, s); }
// The template flag means left, so false selects the right shift, toward byte 0.
void psrldq_xmm(X86Vec128 *d, X86Vec128 *s) { byte_shift<false>(d, s); }
void pslldq_xmm(X86Vec128 *d, X86Vec128 *s) { byte_shift<true>(d, s); }
// With two quadword lanes each half is a single lane: the result is the low quadword of d followed
// by that of s.
void punpcklqdq_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint64_t, false>(d, s); }
// Takes the high quadword of each operand, d's ending up in the low half.
void punpckhqdq_xmm(X86Vec128 *d, X86Vec128 *s) { unpack<uint64_t, true>(d, s); }

void pshufw_mmx(X86Vec64 *d, X86Vec64 *s, int imm)
{
    // The result is built apart because d may be s, and a lane written early could still be needed
    // as a source. An immediate of 0xe4 leaves the order unchanged.
    X86Vec64 r;
    for (int k = 0; k < 4; k++)
        r.w[k] = s->w[field(imm, k)];
    *d = r;
}

// One source lane may be chosen repeatedly: an immediate of 0 copies dword 0 into all four lanes.
void pshufd_xmm(X86Vec128 *d, X86Vec128 *s, int imm)
{
    X86Vec128 r;
    for (int k = 0; k < 4; k++)
        r.l[k] = s->l[field(imm, k)];
    *d = r;
}

void pshuflw_xmm(X86Vec128 *d, X86Vec128 *s, int imm)
{
    X86Vec128 r;
    for (int k = 0; k < 4; k++)
        r.w[k] = s->w[field(imm, k)];
    // The untouched half comes from the source, not from the old destination, so the whole of d is
    // replaced.
    r.q[1] = s->q[1];
    *d = r;
}

void pshufhw_xmm(X86Vec128 *d, X86Vec128 *s, int imm)
{
    X86Vec128 r;
    r.q[0] = s->q[0];
    // The selectors count from word 4, so they can reach only the high half of the source.
    for (int k = 0; k < 4; k++)
        r.w[4 + k] = s->w[4 + field(imm, k)];
    *d = r;
}

// The low two lanes are picked from d and the high two from s. An immediate of 0x4e gives d2, d3,
// s0, s1.
void shufps(X86Vec128 *d, X86Vec128 *s, int imm)
{
    // Needed even when d and s differ, since d is itself a source and its lanes would be
    // overwritten while still in use.
    X86Vec128 r;
    r.l[0] = d->l[field(imm, 0)];
    r.l[1] = d->l[field(imm, 1)];
    r.l[2] = s->l[field(imm, 2)];
    r.l[3] = s->l[field(imm, 3)];
    *d = r;
}

void shufpd(X86Vec128 *d, X86Vec128 *s, int imm)
{
    X86Vec128 r;
    // One bit per lane suffices here: bit 0 picks from d and bit 1 from s, and higher bits are
    // ignored. An immediate of 1 gives d1, s0.
    r.q[0] = d->q[imm & 1];
    r.q[1] = s->q[(imm >> 1) & 1];
    *d = r;
}

uint32_t pmovmskb_mmx(X86Vec64 *s) { return sign_mask(s); }
uint32_t pmovmskb_xmm(X86Vec128 *s) { return sign_mask(s); }

void movq(X86Vec64 *d, X86Vec64 *s) { d->q[0] = s->q[0]; }

void movl_mm_T0_mmx(X86Vec64 *d, uint32_t value)
{
    d->l[0] = value;
    // The upper half is cleared rather than kept, so the register holds the zero-extended value.
    d->l[1] = 0;
}

void movl_mm_T0_xmm(X86Vec128 *d, uint32_t value)
{
    d->l[0] = value;
    // Clears the remaining 96 bits, so nothing of the old register survives.
    d->l[1] = d->l[2] = d->l[3] = 0;
}

// MMX registers share storage with the x87 stack, so use of MMX resets the top to 0 and marks all
// registers as in use; a tag of 0 means occupied.
void enter_mmx()
{
    X86CPUState *env = cpu_current;
    env->fptop = 0;
    for (uint8_t &t : env->fptags)
        t = 0;
}

// Marks every x87 register empty, so that later floating-point code finds a free stack. The
// register contents and fptop are left alone.
void emms()
{
    for (uint8_t &t : cpu_current->fptags)
        t = 1;
}
