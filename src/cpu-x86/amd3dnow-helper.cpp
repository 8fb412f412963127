// 3DNow! helpers on two single-precision floats in an MMX register, PMULHRW and PSWAPD, and the
// masked byte stores MASKMOVQ and MASKMOVDQU.
#include <cmath>
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/softmmu.h"

namespace {

// The four integer/float conversions pass this status; the other arithmetic here uses plain Fp32
// operators and never consults it.
FpStatus *mmx_status()
{
    return &cpu_current->mmx_fpstatus;
}

template <class F> void each(X86Vec64 *d, const X86Vec64 *s, F f)
{
    X86Vec64 r;
    for (int k = 0; k < 2; k++)
        r.fs[k] = f(d->fs[k], s->fs[k]);
    *d = r;
}

// A true lane becomes all ones and a false one zero. An unordered comparison is false in C++, so a
// NaN in either operand gives 0 for >=, > and == alike.
template <class F> void each_mask(X86Vec64 *d, const X86Vec64 *s, F pred)
{
    X86Vec64 r;
    for (int k = 0; k < 2; k++)
        r.l[k] = pred(d->fs[k], s->fs[k]) ? 0xffffffffu : 0;
    *d = r;
}

void both_lanes(X86Vec64 *d, Fp32 v)
{
    d->fs[0] = v;
    d->fs[1] = v;
}

// Bytes with bit 7 of their mask byte set are stored one by one, in ascending order.
template <int N> void masked_store(const uint8_t *data, const uint8_t *mask, uint32_t addr)
{
    // A byte whose mask bit is clear causes no memory access, so an all-clear mask stores nothing.
    // The address sum is 32-bit and wraps past 0xffffffff to 0.
    const int mode = x86_mmu_index(cpu_current);
    for (int i = 0; i < N; i++)
        if (mask[i] & 0x80)
            mmu_store_u8(addr + (uint32_t)i, data[i], mode);
}

} // namespace

void pi2fw(X86Vec64 *d, X86Vec64 *s)
{
    // Only signed words 0 and 2 are converted; words 1 and 3 of the source have no effect.
    const int16_t a = s->sw[0], b = s->sw[2];
    d->fs[0] = fp_i32_to_fp32(a, mmx_status());
    d->fs[1] = fp_i32_to_fp32(b, mmx_status());
}

void pi2fd(X86Vec64 *d, X86Vec64 *s)
{
    const int32_t a = s->sl[0], b = s->sl[1];
    d->fs[0] = fp_i32_to_fp32(a, mmx_status());
    d->fs[1] = fp_i32_to_fp32(b, mmx_status());
}

void pf2iw(X86Vec64 *d, X86Vec64 *s)
{
    X86Vec64 r;
    for (int k = 0; k < 2; k++) {
        int32_t v = fp32_to_i32_trunc(s->fs[k], mmx_status());
        // Saturates to the 16-bit range but stores a sign-extended 32-bit lane: 40000.0 gives
        // 32767, -40000.0 gives 0xffff8000.
        r.sl[k] = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
    }
    *d = r;
}

void pf2id(X86Vec64 *d, X86Vec64 *s)
{
    X86Vec64 r;
    for (int k = 0; k < 2; k++)
        r.sl[k] = fp32_to_i32_trunc(s->fs[k], mmx_status());
    *d = r;
}

void pfnacc(X86Vec64 *d, X86Vec64 *s)
{
    // Lane 0 comes from the destination's pair, lane 1 from the source's: d = (5, 2), s = (7, 3)
    // gives (3, 4). The temporary matters when d and s are the same register, since writing lane 0
    // first would spoil the second difference.
    X86Vec64 r;
    r.fs[0] = d->fs[0] - d->fs[1];
    r.fs[1] = s->fs[0] - s->fs[1];
    *d = r;
}

void pfpnacc(X86Vec64 *d, X86Vec64 *s)
{
    X86Vec64 r;
    r.fs[0] = d->fs[0] - d->fs[1];
    r.fs[1] = s->fs[0] + s->fs[1];
    *d = r;
}

void pfacc(X86Vec64 *d, X86Vec64 *s)
{
    X86Vec64 r;
    r.fs[0] = d->fs[0] + d->fs[1];
    r.fs[1] = s->fs[0] + s->fs[1];
    *d = r;
}

void pfcmpge(X86Vec64 *d, X86Vec64 *s) { each_mask(d, s, [](Fp32 a, Fp32 b) { return a >= b; }); }
void pfcmpgt(X86Vec64 *d, X86Vec64 *s) { each_mask(d, s, [](Fp32 a, Fp32 b) { return a > b; }); }
void pfcmpeq(X86Vec64 *d, X86Vec64 *s) { each_mask(d, s, [](Fp32 a, Fp32 b) { return a == b; }); }

// The destination lane is kept unless the comparison strictly favours the source.
void pfmin(X86Vec64 *d, X86Vec64 *s)
{
    // Equal lanes and lanes with a NaN fail the test, so the destination stays.
    for (int k = 0; k < 2; k++)
        if (d->fs[k] > s->fs[k])
            d->l[k] = s->l[k];
}

void pfmax(X86Vec64 *d, X86Vec64 *s)
{
    for (int k = 0; k < 2; k++)
        if (s->fs[k] > d->fs[k])
            d->l[k] = s->l[k];
}

void pfrcp(X86Vec64 *d, X86Vec64 *s)
{
    // Only the source's low lane is used: 4.0 puts 0.25 in both lanes.
    both_lanes(d, (Fp32)(1.0L / (Fp80)s->fs[0]));
}

void pfrsqrt(X86Vec64 *d, X86Vec64 *s)
{
    // The root is taken of the magnitude and the sign put back afterwards, so -4.0 gives -0.5
    // rather than a NaN. signbit also catches -0.0, which x < 0 would miss.
    const Fp32 x = s->fs[0];
    Fp32 r = (Fp32)(1.0L / sqrtl(fabsl((Fp80)x)));
    both_lanes(d, std::signbit(x) ? Fp32(-r) : r);
}

void pfsub(X86Vec64 *d, X86Vec64 *s) { each(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a - b; }); }
void pfsubr(X86Vec64 *d, X86Vec64 *s) { each(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return b - a; }); }
void pfadd(X86Vec64 *d, X86Vec64 *s) { each(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a + b; }); }
void pfmul(X86Vec64 *d, X86Vec64 *s) { each(d, s, [](Fp32 a, Fp32 b) -> Fp32 { return a * b; }); }

void pmulhrw_mmx(X86Vec64 *d, X86Vec64 *s)
{
    X86Vec64 r;
    // Adding 0x8000 rounds the high half: 0x100 * 0x80 = 0x8000 gives 1, where plain truncation
    // gives 0. The largest product, 0x40000000, leaves room for it in int32_t.
    for (int k = 0; k < 4; k++)
        r.w[k] = (uint16_t)(((int32_t)d->sw[k] * s->sw[k] + 0x8000) >> 16);
    *d = r;
}

void pswapd(X86Vec64 *d, X86Vec64 *s)
{
    X86Vec64 r;
    r.l[0] = s->l[1];
    r.l[1] = s->l[0];
    *d = r;
}

void maskmov_mmx(X86Vec64 *data, X86Vec64 *mask, uint32_t addr)
{
    masked_store<8>(data->b, mask->b, addr);
}

void maskmov_xmm(X86Vec128 *data, X86Vec128 *mask, uint32_t addr)
{
    masked_store<16>(data->b, mask->b, addr);
}
