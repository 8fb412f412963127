// SSSE3 helpers in both widths, the SSE4.1 and SSE4.2 integer, blend, dot-product and string
// compare helpers, and the SSE4a bit fields.
#include <cstring>
#include <limits>

#include "cpu-x86/cpu.h"
#include "cpu-x86/simd-internal.h"
#include "cpu-x86/sse-rounding.h"
#include "exec/cpu-loop.h"

namespace {

// Carries out the integer, shuffle, blend, dot-product and string-compare operations on 64-bit and
// 128-bit registers. The entry points at the end are thin wrappers: they choose a lane type and an
// operation for simd_map2, horizontal or another template here, which reads d and s and writes the
// result over d. Some helpers also touch the current CPU: blend_by_xmm0 reads XMM0, test_bits
// writes the flags, and string_compare reads its lengths from registers and writes flags plus ECX
// or XMM0. Inputs are copied, or results built in a local, before the destination is stored, so d
// and s may be the same register.
int16_t sat_s16(int v)
{
    // Takes an int so that the caller's sum is still exact when it is clamped: 30000 + 10000
    // arrives as 40000 and leaves as 32767.
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

template <class V> void shuffle_bytes(V *d, const V *s)
{
    constexpr int n = (int)sizeof(V);
    V r;
    // Bit 7 of a control byte clears the result byte; otherwise the index wraps to the register
    // size. Control 0x0b picks byte 11 of an XMM register but byte 3 of an MMX one.
    for (int i = 0; i < n; i++)
        r.b[i] = (s->b[i] & 0x80) ? 0 : d->b[s->b[i] & (n - 1)];
    *d = r;
}

// Pairwise sums or differences: d's pairs fill the low half, s's the high half.
template <class T, class V, class F> void horizontal(V *d, const V *s, F f)
{
    constexpr int n = simd_lanes<T, V>;
    T a[n], b[n], r[n];
    memcpy(a, d, sizeof(a));
    memcpy(b, s, sizeof(b));
    for (int k = 0; k < n / 2; k++) {
        // The lower element of the pair is the first argument, which fixes the sign for the
        // subtracting forms. With four lanes, d = {9, 4, 1, 2} gives differences 5 and -1.
        r[k] = (T)f(a[2 * k], a[2 * k + 1]);
        r[n / 2 + k] = (T)f(b[2 * k], b[2 * k + 1]);
    }
    memcpy(d, r, sizeof(r));
}

template <class V> void multiply_add_bytes(V *d, const V *s)
{
    V r;
    // Bytes of d are unsigned and bytes of s signed. The sum can leave the 16-bit range, as 255 *
    // 127 * 2 = 64770 shows, so it is clamped to 32767.
    for (int k = 0; k < simd_lanes<uint16_t, V>; k++)
        r.sw[k] = sat_s16(d->b[2 * k] * s->sb[2 * k] + d->b[2 * k + 1] * s->sb[2 * k + 1]);
    *d = r;
}

// The bytes from imm on of the concatenation s (low) : d (high); past its end reads 0.
template <class V> void align_right(V *d, const V *s, int imm)
{
    constexpr int n = (int)sizeof(V);
    uint8_t cat[2 * n];
    memcpy(cat, s, n);
    memcpy(cat + n, d, n);
    V r;
    // In the 16-byte form imm = 4 gives bytes 4-15 of s followed by bytes 0-3 of d, and from imm =
    // 32 on the result is all zero. Only the upper end is tested, so imm must not be negative.
    for (int i = 0; i < n; i++)
        r.b[i] = imm + i < 2 * n ? cat[imm + i] : 0;
    *d = r;
}

template <class T> void blend_by_xmm0(X86Vec128 *d, const X86Vec128 *s)
{
    constexpr int n = simd_lanes<T, X86Vec128>;
    T a[n], b[n], m[n];
    memcpy(a, d, 16);
    memcpy(b, s, 16);
    // The mask is copied before d is written, since d may itself be XMM0.
    memcpy(m, &cpu_current->xmm_regs[0], 16);
    for (int i = 0; i < n; i++)
        if (m[i] >> (sizeof(T) * 8 - 1))
            a[i] = b[i];
    memcpy(d, a, 16);
}

template <class T> void blend_by_imm(X86Vec128 *d, const X86Vec128 *s, int imm)
{
    constexpr int n = simd_lanes<T, X86Vec128>;
    T a[n], b[n];
    memcpy(a, d, 16);
    memcpy(b, s, 16);
    // Bit i of imm stands for lane i, and bits past the lane count are ignored: the two-lane form
    // looks at bits 0 and 1 only.
    for (int i = 0; i < n; i++)
        if ((imm >> i) & 1)
            a[i] = b[i];
    memcpy(d, a, 16);
}

// Zero means d and s share no set bit, carry means every bit set in s is also set in d. An
// all-zero s sets both. The other condition flags become 0, and neither operand changes.
void test_bits(const X86Vec128 *d, const X86Vec128 *s)
{
    bool zero = !((d->q[0] & s->q[0]) | (d->q[1] & s->q[1]));
    bool carry = !((s->q[0] & ~d->q[0]) | (s->q[1] & ~d->q[1]));
    cpu_current->cc_src = (zero ? CC_Z : 0) | (carry ? CC_C : 0);
}

template <class From, class To> void extend(X86Vec128 *d, const X86Vec128 *s)
{
    // The destination lane count decides how much of s is read: bytes widened to quadwords use
    // only its low two bytes.
    constexpr int n = simd_lanes<To, X86Vec128>;
    From in[n];
    memcpy(in, s, sizeof(in));
    To out[n];
    // The signedness of From selects the extension: byte 0x80 becomes 0xff80 as int8_t and 0x0080
    // as uint8_t.
    for (int i = 0; i < n; i++)
        out[i] = (To)in[i];
    memcpy(d, out, 16);
}

void multiply_signed_dwords(X86Vec128 *d, const X86Vec128 *s)
{
    X86Vec128 r;
    // Uses dwords 0 and 2 and ignores 1 and 3. One factor is widened first, so the product is
    // formed in 64 bits and cannot overflow.
    for (int k = 0; k < 2; k++)
        r.sq[k] = (int64_t)d->sl[2 * k] * s->sl[2 * k];
    *d = r;
}

void pack_unsigned_dwords(X86Vec128 *d, const X86Vec128 *s)
{
    // The input is signed: -5 becomes 0 and 70000 becomes 65535.
    auto sat_u16 = [](int32_t v) { return (uint16_t)(v < 0 ? 0 : v > 0xffff ? 0xffff : v); };
    X86Vec128 r;
    for (int i = 0; i < 4; i++) {
        r.w[i] = sat_u16(d->sl[i]);
        r.w[4 + i] = sat_u16(s->sl[i]);
    }
    *d = r;
}

void min_position(X86Vec128 *d, const X86Vec128 *s)
{
    int best = 0;
    // The strict comparison keeps the lowest index on a tie: words {7, 3, 9, 3, 8, 8, 8, 8} give
    // value 3 at index 1.
    for (int i = 1; i < 8; i++)
        if (s->w[i] < s->w[best])
            best = i;
    // Zeroed because the result fills two words and the rest of the register must read 0.
    X86Vec128 r{};
    r.w[0] = s->w[best];
    r.w[1] = (uint16_t)best;
    *d = r;
}

// Each selected product and each partial sum is rounded to the lane format, the sums pairing
// lanes 0+1 and 2+3 as the hardware does; unselected products are +0.0.
template <class F> void dot_product(X86Vec128 *d, const X86Vec128 *s, int imm)
{
    SseRounding rounding;
    constexpr int n = simd_lanes<F, X86Vec128>;
    F a[n], b[n], p[n];
    memcpy(a, d, 16);
    memcpy(b, s, 16);
    // Bits from 4 up choose the products. An unselected pair is never multiplied, so a NaN in it
    // does not reach the sum.
    for (int i = 0; i < n; i++)
        p[i] = ((imm >> (4 + i)) & 1) ? F(sse_mul(a[i], b[i])) : F(0.0);
    F result = sse_add(p[0], p[1]);
    if constexpr (n == 4)
        result = sse_add(result, sse_add(p[2], p[3]));
    F r[n];
    // The low bits of imm choose which lanes receive the sum; the others become 0 rather than
    // keeping d. With imm = 0x31 in the four-lane form, products 0 and 1 are added and stored in
    // lane 0.
    for (int i = 0; i < n; i++)
        r[i] = ((imm >> i) & 1) ? result : (F)0.0;
    memcpy(d, r, 16);
}

void multiple_sad(X86Vec128 *d, const X86Vec128 *s, int imm)
{
    // m picks one four-byte block of s and o the starting byte in d. For imm = 6 they are 2 and 4,
    // so bytes 8-11 of s are compared with windows of d that start at bytes 4 to 11.
    const int m = imm & 3, o = ((imm >> 2) & 1) * 4;
    X86Vec128 r;
    for (int j = 0; j < 8; j++) {
        int sum = 0;
        for (int k = 0; k < 4; k++) {
            // The highest index into d is 4 + 7 + 3 = 14, inside the register. A sum is at most 4
            // * 255 = 1020 and fits its word.
            int diff = (int)d->b[o + j + k] - (int)s->b[4 * m + k];
            sum += diff < 0 ? -diff : diff;
        }
        r.w[j] = (uint16_t)sum;
    }
    *d = r;
}

// One element of a string operand in the control byte's format.
int element(const X86Vec128 *v, int fmt, int i)
{
    // Returning int lets signed and unsigned elements be compared with the same operators. The
    // index must stay below 16 for bytes and 8 for words.
    switch (fmt) {
    case 0: return v->b[i];
    case 1: return v->w[i];
    case 2: return v->sb[i];
    default: return v->sw[i];
    }
}

int explicit_length(uint32_t reg, int n)
{
    int32_t v = (int32_t)reg;
    // Widened before negation, because the most negative int32 has no positive counterpart in 32
    // bits. A length of -5 counts as 5, and anything above n is cut to n.
    int64_t a = v < 0 ? -(int64_t)v : v;
    return a > n ? n : (int)a;
}

int implicit_length(const X86Vec128 *v, int fmt, int n)
{
    // The length is the index of the first zero element, so a leading zero gives an empty string
    // and no zero at all gives n.
    for (int i = 0; i < n; i++)
        if (element(v, fmt, i) == 0)
            return i;
    return n;
}

// Works in stages: find both lengths, build one result bit for each element of s, apply the
// polarity, set the flags, then deliver an index in ECX or a mask in XMM0. The four entry points
// differ only in the two bool arguments.
void string_compare(X86Vec128 *d, X86Vec128 *s, int c, bool explicit_lengths, bool mask_out)
{
    X86CPUState *env = cpu_current;
    // Bit 0 of the format means words, so there are 8 elements instead of 16.
    const int fmt = c & 3, n = (fmt & 1) ? 8 : 16;
    const int ld = explicit_lengths ? explicit_length(env->regs[R_EAX], n) : implicit_length(d, fmt, n);
    const int ls = explicit_lengths ? explicit_length(env->regs[R_EDX], n) : implicit_length(s, fmt, n);
    // The sign flag reports that d ends early and the zero flag that s does; both come from the
    // lengths alone.
    uint32_t flags = (ld < n ? CC_S : 0) | (ls < n ? CC_Z : 0);

    uint32_t r = 0;
    for (int j = 0; j < n; j++) {
        bool bit = false;
        const bool sv = j < ls;
        switch ((c >> 2) & 3) {
        case 0:
            // Bit j is set when element j of s occurs anywhere in the valid part of d. An element
            // past the end of s leaves the bit clear.
            for (int k = 0; sv && k < ld && !bit; k++)
                bit = element(d, fmt, k) == element(s, fmt, j);
            break;
        case 1:
            // d is read as pairs of inclusive lower and upper bounds; a last bound without a
            // partner is skipped. With d = "az", the letters a to z match.
            for (int k = 0; sv && 2 * k + 1 < ld && !bit; k++)
                bit = element(d, fmt, 2 * k) <= element(s, fmt, j) && element(s, fmt, j) <= element(d, fmt, 2 * k + 1);
            break;
        case 2: {
            const bool dv = j < ld;
            // Two elements past their ends count as equal, one valid against one ended does not.
            bit = (sv && dv) ? element(d, fmt, j) == element(s, fmt, j) : (!sv && !dv);
            break;
        }
        default:
            bit = true;
            // Searches for d as a substring starting at j. Positions past the end of d match
            // freely, so an empty d matches everywhere, and a match cut off by the register's end
            // still counts. With s = "cab" and d = "ab" only bit 1 is set.
            for (int k = 0; k < n - j && bit; k++)
                if (k < ld)
                    bit = j + k < ls && element(s, fmt, j + k) == element(d, fmt, k);
            break;
        }
        r |= (uint32_t)bit << j;
    }
    const uint32_t all = (1u << n) - 1;
    switch ((c >> 4) & 3) {
    case 1: r ^= all; break;
    // Inverts just the bits of valid elements in s, while case 1 inverts all n. With ls = 3, r = 2
    // becomes 5.
    case 3: r ^= (1u << ls) - 1; break;
    default: break;
    }
    // Carry and overflow are taken after the polarity step, so they describe the final bits.
    if (r)
        flags |= CC_C;
    if (r & 1)
        flags |= CC_O;
    env->cc_src = flags;

    if (!mask_out) {
        // An empty result gives n as the index. It is handled apart because the count builtins are
        // undefined for 0.
        if (!r)
            env->regs[R_ECX] = (uint32_t)n;
        else
            env->regs[R_ECX] = (c & 0x40) ? 31 - (uint32_t)__builtin_clz(r) : (uint32_t)__builtin_ctz(r);
        return;
    }
    X86Vec128 m{};
    // Here the same control bit chooses between a full mask for each element and the packed bits
    // in the low dword.
    if (c & 0x40) {
        for (int j = 0; j < n; j++)
            if ((r >> j) & 1) {
                if (n == 16)
                    m.b[j] = 0xff;
                else
                    m.w[j] = 0xffff;
            }
    } else {
        m.l[0] = r;
    }
    // Written last, as d or s may be XMM0 and had to be read first.
    env->xmm_regs[0] = m;
}

uint64_t field_mask(unsigned length)
{
    length &= 0xff;
    // Length 0 stands for the full 64 bits and needs its own case, because a 64-bit shift by 64 is
    // undefined. A length of 8 gives 0xff.
    return length == 0 ? ~0ull : (length & 63) == 0 ? 0 : (1ull << (length & 63)) - 1;
}

} // namespace

void pshufb_mmx(X86Vec64 *d, X86Vec64 *s) { shuffle_bytes(d, s); }
void pshufb_xmm(X86Vec128 *d, X86Vec128 *s) { shuffle_bytes(d, s); }
// The sum is formed in int and then cut to 16 bits, so it wraps: 32767 + 1 gives -32768.
void phaddw_mmx(X86Vec64 *d, X86Vec64 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return (int16_t)(a + b); }); }
void phaddw_xmm(X86Vec128 *d, X86Vec128 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return (int16_t)(a + b); }); }
// Adding in 64 bits avoids signed overflow; the low 32 bits are the wrapped sum.
void phaddd_mmx(X86Vec64 *d, X86Vec64 *s) { horizontal<int32_t>(d, s, [](int64_t a, int64_t b) { return (int32_t)(uint32_t)(a + b); }); }
void phaddd_xmm(X86Vec128 *d, X86Vec128 *s) { horizontal<int32_t>(d, s, [](int64_t a, int64_t b) { return (int32_t)(uint32_t)(a + b); }); }
void phaddsw_mmx(X86Vec64 *d, X86Vec64 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return sat_s16(a + b); }); }
void phaddsw_xmm(X86Vec128 *d, X86Vec128 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return sat_s16(a + b); }); }
void phsubw_mmx(X86Vec64 *d, X86Vec64 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return (int16_t)(a - b); }); }
void phsubw_xmm(X86Vec128 *d, X86Vec128 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return (int16_t)(a - b); }); }
void phsubd_mmx(X86Vec64 *d, X86Vec64 *s) { horizontal<int32_t>(d, s, [](int64_t a, int64_t b) { return (int32_t)(uint32_t)(a - b); }); }
void phsubd_xmm(X86Vec128 *d, X86Vec128 *s) { horizontal<int32_t>(d, s, [](int64_t a, int64_t b) { return (int32_t)(uint32_t)(a - b); }); }
void phsubsw_mmx(X86Vec64 *d, X86Vec64 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return sat_s16(a - b); }); }
void phsubsw_xmm(X86Vec128 *d, X86Vec128 *s) { horizontal<int16_t>(d, s, [](int a, int b) { return sat_s16(a - b); }); }
void pmaddubsw_mmx(X86Vec64 *d, X86Vec64 *s) { multiply_add_bytes(d, s); }
void pmaddubsw_xmm(X86Vec128 *d, X86Vec128 *s) { multiply_add_bytes(d, s); }
// Adding 0x4000 before the shift rounds the scaled product: 0x4000 * 0x4000 gives 0x2000. The
// product of -32768 with itself gives 32768, which wraps back to -32768.
void pmulhrsw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(((int32_t)a * b + 0x4000) >> 15); }); }
void pmulhrsw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(((int32_t)a * b + 0x4000) >> 15); }); }
// The old lane of d is ignored. -128 has no positive counterpart in a byte and stays -128.
void pabsb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int8_t>(d, s, [](int8_t, int8_t b) { return (int8_t)(b < 0 ? -(int)b : b); }); }
void pabsb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t, int8_t b) { return (int8_t)(b < 0 ? -(int)b : b); }); }
void pabsw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t, int16_t b) { return (int16_t)(b < 0 ? -(int)b : b); }); }
void pabsw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t, int16_t b) { return (int16_t)(b < 0 ? -(int)b : b); }); }
// Negates in unsigned arithmetic, since negating the most negative int32 would overflow a signed
// type.
void pabsd_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int32_t>(d, s, [](int32_t, int32_t b) { return (int32_t)(b < 0 ? 0u - (uint32_t)b : (uint32_t)b); }); }
void pabsd_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int32_t>(d, s, [](int32_t, int32_t b) { return (int32_t)(b < 0 ? 0u - (uint32_t)b : (uint32_t)b); }); }
// The sign of s negates, clears or keeps the lane of d.
void psignb_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return (int8_t)(b < 0 ? -(int)a : b == 0 ? 0 : a); }); }
void psignb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return (int8_t)(b < 0 ? -(int)a : b == 0 ? 0 : a); }); }
void psignw_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(b < 0 ? -(int)a : b == 0 ? 0 : a); }); }
void psignw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int16_t>(d, s, [](int16_t a, int16_t b) { return (int16_t)(b < 0 ? -(int)a : b == 0 ? 0 : a); }); }
void psignd_mmx(X86Vec64 *d, X86Vec64 *s) { simd_map2<int32_t>(d, s, [](int32_t a, int32_t b) { return (int32_t)(b < 0 ? 0u - (uint32_t)a : b == 0 ? 0u : (uint32_t)a); }); }
void psignd_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int32_t>(d, s, [](int32_t a, int32_t b) { return (int32_t)(b < 0 ? 0u - (uint32_t)a : b == 0 ? 0u : (uint32_t)a); }); }
void palignr_mmx(X86Vec64 *d, X86Vec64 *s, int imm) { align_right(d, s, imm); }
void palignr_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { align_right(d, s, imm); }
void pblendvb_xmm(X86Vec128 *d, X86Vec128 *s) { blend_by_xmm0<uint8_t>(d, s); }
void blendvps_xmm(X86Vec128 *d, X86Vec128 *s) { blend_by_xmm0<uint32_t>(d, s); }
void blendvpd_xmm(X86Vec128 *d, X86Vec128 *s) { blend_by_xmm0<uint64_t>(d, s); }
void ptest_xmm(X86Vec128 *d, X86Vec128 *s) { test_bits(d, s); }
void pmovsxbw_xmm(X86Vec128 *d, X86Vec128 *s) { extend<int8_t, int16_t>(d, s); }
void pmovsxbd_xmm(X86Vec128 *d, X86Vec128 *s) { extend<int8_t, int32_t>(d, s); }
void pmovsxbq_xmm(X86Vec128 *d, X86Vec128 *s) { extend<int8_t, int64_t>(d, s); }
void pmovsxwd_xmm(X86Vec128 *d, X86Vec128 *s) { extend<int16_t, int32_t>(d, s); }
void pmovsxwq_xmm(X86Vec128 *d, X86Vec128 *s) { extend<int16_t, int64_t>(d, s); }
void pmovsxdq_xmm(X86Vec128 *d, X86Vec128 *s) { extend<int32_t, int64_t>(d, s); }
void pmovzxbw_xmm(X86Vec128 *d, X86Vec128 *s) { extend<uint8_t, uint16_t>(d, s); }
void pmovzxbd_xmm(X86Vec128 *d, X86Vec128 *s) { extend<uint8_t, uint32_t>(d, s); }
void pmovzxbq_xmm(X86Vec128 *d, X86Vec128 *s) { extend<uint8_t, uint64_t>(d, s); }
void pmovzxwd_xmm(X86Vec128 *d, X86Vec128 *s) { extend<uint16_t, uint32_t>(d, s); }
void pmovzxwq_xmm(X86Vec128 *d, X86Vec128 *s) { extend<uint16_t, uint64_t>(d, s); }
void pmovzxdq_xmm(X86Vec128 *d, X86Vec128 *s) { extend<uint32_t, uint64_t>(d, s); }
void pmuldq_xmm(X86Vec128 *d, X86Vec128 *s) { multiply_signed_dwords(d, s); }
void pcmpeqq_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a == b ? ~0ull : 0ull; }); }
void packusdw_xmm(X86Vec128 *d, X86Vec128 *s) { pack_unsigned_dwords(d, s); }
void pminsb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return a < b ? a : b; }); }
void pminsd_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int32_t>(d, s, [](int32_t a, int32_t b) { return a < b ? a : b; }); }
void pminuw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return a < b ? a : b; }); }
void pminud_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a < b ? a : b; }); }
void pmaxsb_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int8_t>(d, s, [](int8_t a, int8_t b) { return a > b ? a : b; }); }
void pmaxsd_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int32_t>(d, s, [](int32_t a, int32_t b) { return a > b ? a : b; }); }
void pmaxuw_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint16_t>(d, s, [](uint16_t a, uint16_t b) { return a > b ? a : b; }); }
void pmaxud_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a > b ? a : b; }); }
// Unsigned multiplication wraps without undefined behaviour, and its low 32 bits are the same for
// signed operands.
void pmulld_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a * b; }); }
void phminposuw_xmm(X86Vec128 *d, X86Vec128 *s) { min_position(d, s); }
void pcmpgtq_xmm(X86Vec128 *d, X86Vec128 *s) { simd_map2<int64_t>(d, s, [](int64_t a, int64_t b) { return a > b ? (int64_t)-1 : (int64_t)0; }); }
void blendps_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { blend_by_imm<uint32_t>(d, s, imm); }
void blendpd_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { blend_by_imm<uint64_t>(d, s, imm); }
void pblendw_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { blend_by_imm<uint16_t>(d, s, imm); }
void dpps_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { dot_product<Fp32>(d, s, imm); }
void dppd_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { dot_product<Fp64>(d, s, imm); }
void mpsadbw_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { multiple_sad(d, s, imm); }
void pcmpestri_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { string_compare(d, s, imm, true, false); }
void pcmpestrm_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { string_compare(d, s, imm, true, true); }
void pcmpistri_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { string_compare(d, s, imm, false, false); }
void pcmpistrm_xmm(X86Vec128 *d, X86Vec128 *s, int imm) { string_compare(d, s, imm, false, true); }

void extrq_r(X86Vec128 *d, X86Vec128 *s)
{
    // The length is in byte 0 of s and the start bit in byte 1. With both 8, 0x12345678 gives
    // 0x56. The high quadword of d is not touched.
    d->q[0] = (d->q[0] >> (s->b[1] & 63)) & field_mask(s->b[0]);
}

void extrq_i(X86Vec128 *d, int index, int length)
{
    d->q[0] = (d->q[0] >> (index & 63)) & field_mask((unsigned)length);
}

void insertq_r(X86Vec128 *d, X86Vec128 *s)
{
    const uint64_t mask = field_mask(s->b[8]);
    const unsigned index = s->b[9] & 63;
    // Clears the field in d, then puts the low bits of s there. With length and index 8, d =
    // 0x11223344 and s = 0xab give 0x1122ab44; bits shifted past bit 63 are lost.
    d->q[0] = (d->q[0] & ~(mask << index)) | ((s->q[0] & mask) << index);
}

void insertq_i(X86Vec128 *d, int index, int length)
{
    // Only the destination reaches this form, so the field comes from its own low bits.
    const uint64_t mask = field_mask((unsigned)length);
    const unsigned i = (unsigned)index & 63;
    d->q[0] = (d->q[0] & ~(mask << i)) | ((d->q[0] & mask) << i);
}
