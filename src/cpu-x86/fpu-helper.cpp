// x87 helpers: the register stack and FT0, loads, stores and arithmetic, control and status,
// FXAM/FXTRACT, the transcendental, rounding, remainder and compare instructions, and the
// environment, state, 80-bit and packed-BCD memory images.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu-x86/cpu.h"
#include "exec/board-hooks.h"
#include "exec/cpu-loop.h"
#include "exec/softmmu.h"

namespace {

// FPUS_ES_B joins the error summary bit 7 and the busy bit 15, which are set together.
// FPUS_CC_CLEAR keeps everything except C0 to C3, bits 8, 9, 10 and 14.
constexpr uint32_t FPUS_ZE = 0x0004, FPUS_ES_B = 0x8080, FPUS_C0 = 0x0100, FPUS_C1 = 0x0200, FPUS_C2 = 0x0400,
                   FPUS_C3 = 0x4000, FPUS_CC_CLEAR = 0xb8ff;

Fp80 &st(X86CPUState *env, int n)
{
    // Stack positions count from fptop and wrap: with fptop 6, ST3 is physical register 1. The
    // reference is tied to that register, so a later push or pop changes which ST number it has.
    return env->fpregs[(env->fptop + (unsigned)n) & 7].d;
}

// Gives the whole register, so that callers can reach the raw mantissa and exponent as well as the
// value.
X86FpReg &st_reg(X86CPUState *env, int n)
{
    return env->fpregs[(env->fptop + (unsigned)n) & 7];
}

void push(X86CPUState *env, Fp80 v)
{
    // The top moves down and wraps from 0 to 7. Taking v by value lets a caller pass something
    // computed from the old ST0. A tag of 0 marks the register as occupied.
    env->fptop = (env->fptop - 1) & 7;
    env->fpregs[env->fptop].d = v;
    env->fptags[env->fptop] = 0;
}

void clear_cc(X86CPUState *env)
{
    env->fpus &= FPUS_CC_CLEAR;
}

Fp80 divide(X86CPUState *env, Fp80 a, Fp80 b)
{
    // The comparison also holds for negative zero. The flag is only recorded; the quotient is
    // still computed and returned.
    if (b == 0.0L)
        x87_set_exception(env, FPUS_ZE);
    return a / b;
}

Fp80 fp32_value(uint32_t bits)
{
    Fp32 f;
    memcpy(&f, &bits, 4);
    return fp32_to_fp80(f, nullptr);
}

Fp80 fp64_value(uint64_t bits)
{
    Fp64 d;
    memcpy(&d, &bits, 8);
    return fp64_to_fp80(d, nullptr);
}

uint16_t exponent_word(Fp80 v)
{
    // The result has the sign in bit 15 above the biased exponent, so callers that want the
    // exponent alone mask with 0x7fff.
    uint64_t m;
    uint16_t e;
    fp80_split(v, &m, &e);
    return e;
}

int32_t to_i16(int32_t v)
{
    // Values that do not fit become -32768, the 16-bit integer indefinite: 40000 gives -32768, not
    // a wrapped -25536.
    return v < -32768 || v > 32767 ? -32768 : v;
}

// Compare-result tables, indexed by the result plus one.
constexpr uint16_t fcom_codes[4] = {FPUS_C0, FPUS_C3, 0, FPUS_C3 | FPUS_C2 | FPUS_C0};
// Below sets carry, equal sets zero, above sets nothing and unordered sets all three, matching
// what an unsigned integer compare would leave for the ordered cases.
constexpr uint32_t fcomi_flags[4] = {CC_C, CC_Z, 0, CC_Z | CC_P | CC_C};

int mem_mode(const X86CPUState *env)
{
    return x86_mmu_index(env);
}

// Tag code of physical register i for the environment images.
unsigned tag_code(X86CPUState *env, int i)
{
    // The stored tag only tells empty from occupied; the finer codes 0 valid, 1 zero and 2 special
    // are worked out from the contents when an image is written.
    if (env->fptags[i])
        return 3;
    const uint64_t mant = env->fpregs[i].bits.mant;
    const unsigned exp = env->fpregs[i].bits.exp & 0x7fff;
    if (exp == 0 && mant == 0)
        return 1;
    // Denormals, infinities and NaNs are special, and so is a number whose explicit integer bit,
    // bit 63 of the mantissa, is clear.
    if (exp == 0 || exp == 0x7fff || !(mant >> 63))
        return 2;
    return 0;
}

void store_fp80(uint32_t addr, const X86FpReg &r, int mode)
{
    // The image is ten bytes: the mantissa first, then sign and exponent at offset 8.
    mmu_store_u64(addr, r.bits.mant, mode);
    mmu_store_u16(addr + 8, r.bits.exp, mode);
}

Fp80 load_fp80(uint32_t addr, int mode)
{
    uint64_t mant = mmu_load_u64(addr, mode);
    uint16_t exp = (uint16_t)mmu_load_u16(addr + 8, mode);
    return fp80_join(mant, exp);
}

void load_status_word(X86CPUState *env, uint32_t fsw)
{
    // The top pointer lives in fptop and not in fpus, so bits 11 to 13 are split off: a status
    // word of 0x3000 gives fptop 6 and fpus 0.
    env->fptop = (fsw >> 11) & 7;
    env->fpus = (uint16_t)(fsw & ~0x3800u);
}

void reinit(X86CPUState *env)
{
    env->fpus = 0;
    env->fptop = 0;
    // All six exceptions masked, 64-bit precision, rounding to nearest.
    env->fpuc = 0x37f;
    // The registers are only marked empty; their contents stay.
    for (uint8_t &t : env->fptags)
        t = 1;
    // The rounding mode is kept apart from fpuc, so each change of the control word has to be
    // passed on to x87_fpstatus.
    fp_set_rounding_mode(FP_ROUND_NEAREST, &env->x87_fpstatus);
}

} // namespace

void x87_set_exception(X86CPUState *env, uint32_t bits)
{
    env->fpus |= (uint16_t)bits;
    // The flags and their masks share bits 0 to 5. Division by zero, 0x04, stays silent under
    // control word 0x37f, but under 0x37b it sets the summary and busy bits, which fwait then acts
    // on.
    if (env->fpus & ~env->fpuc & 0x3f)
        env->fpus |= FPUS_ES_B;
}

// Claims a register without giving it a value, so ST0 has to be written afterwards.
void fpush()
{
    X86CPUState *env = cpu_current;
    env->fptop = (env->fptop - 1) & 7;
    env->fptags[env->fptop] = 0;
}

void fpop()
{
    X86CPUState *env = cpu_current;
    // The tag must be set before fptop moves, or the wrong register would be marked empty. The
    // value itself is not erased.
    env->fptags[env->fptop] = 1;
    env->fptop = (env->fptop + 1) & 7;
}

// Only rotates the stack: no tag changes, unlike fpush.
void fdecstp()
{
    X86CPUState *env = cpu_current;
    env->fptop = (env->fptop - 1) & 7;
    env->fpus &= 0xb8ff;
}

// The old top keeps its tag, so this does not free a register as fpop does.
void fincstp()
{
    X86CPUState *env = cpu_current;
    env->fptop = (env->fptop + 1) & 7;
    env->fpus &= 0xb8ff;
}

void ffree_STN(int n)
{
    X86CPUState *env = cpu_current;
    env->fptags[(env->fptop + (unsigned)n) & 7] = 1;
}

// Register moves copy the 80-bit pattern, so a signalling NaN stays signalling.
void fmov_ST0_FT0()
{
    X86CPUState *env = cpu_current;
    st_reg(env, 0).d = env->ft0;
}
void fmov_FT0_STN(int n)
{
    X86CPUState *env = cpu_current;
    env->ft0 = st_reg(env, n).d;
}
void fmov_ST0_STN(int n)
{
    X86CPUState *env = cpu_current;
    st_reg(env, 0) = st_reg(env, n);
}
void fmov_STN_ST0(int n)
{
    X86CPUState *env = cpu_current;
    st_reg(env, n) = st_reg(env, 0);
}
void fxchg_ST0_STN(int n)
{
    X86CPUState *env = cpu_current;
    X86FpReg t = st_reg(env, 0);
    st_reg(env, 0) = st_reg(env, n);
    st_reg(env, n) = t;
}

// The ST0 loaders push a new entry; the FT0 loaders fill the scratch operand for a following
// arithmetic or compare helper and leave the stack alone.
void flds_ST0(uint32_t bits) { push(cpu_current, fp32_value(bits)); }
void flds_FT0(uint32_t bits) { cpu_current->ft0 = fp32_value(bits); }
void fldl_ST0(uint64_t bits) { push(cpu_current, fp64_value(bits)); }
void fldl_FT0(uint64_t bits) { cpu_current->ft0 = fp64_value(bits); }
void fildl_ST0(int32_t v) { push(cpu_current, fp_i32_to_fp80(v, nullptr)); }
void fildl_FT0(int32_t v) { cpu_current->ft0 = fp_i32_to_fp80(v, nullptr); }
void fildll_ST0(int64_t v) { push(cpu_current, fp_i64_to_fp80(v, nullptr)); }
void fldz_FT0() { cpu_current->ft0 = 0.0L; }

// These constant loaders overwrite the current ST0 and do not push, so fpush has to come first.
// The mantissa has an explicit integer bit and the exponent is biased by 0x3fff, so this one is
// exactly 1.0.
void fld1_ST0() { st(cpu_current, 0) = fp80_join(0x8000000000000000ull, 0x3fff); }
void fldl2t_ST0() { st(cpu_current, 0) = fp80_join(0xd49a784bcd1b8afeull, 0x4000); }
void fldl2e_ST0() { st(cpu_current, 0) = fp80_join(0xb8aa3b295c17f0bcull, 0x3fff); }
void fldpi_ST0() { st(cpu_current, 0) = fp80_join(0xc90fdaa22168c235ull, 0x4000); }
void fldlg2_ST0() { st(cpu_current, 0) = fp80_join(0x9a209a84fbcff799ull, 0x3ffd); }
void fldln2_ST0() { st(cpu_current, 0) = fp80_join(0xb17217f7d1cf79acull, 0x3ffe); }
void fldz_ST0() { st(cpu_current, 0) = 0.0L; }

uint32_t fsts_ST0()
{
    // The conversion receives x87_fpstatus, which carries the rounding mode set by fldcw. The
    // stack is not popped.
    Fp32 f = fp80_to_fp32(st(cpu_current, 0), &cpu_current->x87_fpstatus);
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

uint64_t fstl_ST0()
{
    Fp64 d = fp80_to_fp64(st(cpu_current, 0), &cpu_current->x87_fpstatus);
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

int32_t fistl_ST0() { return fp80_to_i32(st(cpu_current, 0), &cpu_current->x87_fpstatus); }
// Converts to 32 bits first and narrows afterwards, so 100000.0 is stored as -32768.
int32_t fist_ST0() { return to_i16(fp80_to_i32(st(cpu_current, 0), &cpu_current->x87_fpstatus)); }
int64_t fistll_ST0() { return fp80_to_i64(st(cpu_current, 0), &cpu_current->x87_fpstatus); }
// The truncating forms serve FISTTP, which rounds toward zero whatever the control word says.
int32_t fisttl_ST0() { return fp80_to_i32_trunc(st(cpu_current, 0), &cpu_current->x87_fpstatus); }
int32_t fistt_ST0() { return to_i16(fp80_to_i32_trunc(st(cpu_current, 0), &cpu_current->x87_fpstatus)); }
int64_t fisttll_ST0() { return fp80_to_i64_trunc(st(cpu_current, 0), &cpu_current->x87_fpstatus); }

void fadd_ST0_FT0() { st(cpu_current, 0) += cpu_current->ft0; }
void fmul_ST0_FT0() { st(cpu_current, 0) *= cpu_current->ft0; }
void fsub_ST0_FT0() { st(cpu_current, 0) -= cpu_current->ft0; }
void fsubr_ST0_FT0() { st(cpu_current, 0) = cpu_current->ft0 - st(cpu_current, 0); }
// Both operand orders go through divide, so a zero divisor is recorded in the status word.
void fdiv_ST0_FT0() { st(cpu_current, 0) = divide(cpu_current, st(cpu_current, 0), cpu_current->ft0); }
void fdivr_ST0_FT0() { st(cpu_current, 0) = divide(cpu_current, cpu_current->ft0, st(cpu_current, 0)); }
void fadd_STN_ST0(int n) { st(cpu_current, n) += st(cpu_current, 0); }
void fmul_STN_ST0(int n) { st(cpu_current, n) *= st(cpu_current, 0); }
void fsub_STN_ST0(int n) { st(cpu_current, n) -= st(cpu_current, 0); }
void fsubr_STN_ST0(int n) { st(cpu_current, n) = st(cpu_current, 0) - st(cpu_current, n); }
void fdiv_STN_ST0(int n) { st(cpu_current, n) = divide(cpu_current, st(cpu_current, n), st(cpu_current, 0)); }
void fdivr_STN_ST0(int n) { st(cpu_current, n) = divide(cpu_current, st(cpu_current, 0), st(cpu_current, n)); }
// Sign changes work on the bit pattern, so they also apply to zeros and NaNs and do no arithmetic
// on a signalling NaN.
void fchs_ST0() { st_reg(cpu_current, 0).bits.exp ^= 0x8000; }
void fabs_ST0() { st_reg(cpu_current, 0).bits.exp &= 0x7fff; }

// The raw fpus lacks the top pointer, so the full word has to come from x86_fpu_status_word.
uint32_t fnstsw() { return x86_fpu_status_word(cpu_current); }
uint32_t fnstcw() { return cpu_current->fpuc; }

void fldcw(uint32_t value)
{
    X86CPUState *env = cpu_current;
    env->fpuc = (uint16_t)value;
    // The rounding control bits are passed in place, not shifted down.
    fp_set_rounding_mode((int32_t)(value & 0xc00), &env->x87_fpstatus);
}

// Drops the low byte with its exception and summary bits as well as the busy bit 15, and keeps the
// condition codes.
void fclex() { cpu_current->fpus &= 0x7f00; }
void fninit() { reinit(cpu_current); }

void fwait()
{
    X86CPUState *env = cpu_current;
    if (!(env->fpus & 0x0080))
        return;
    // CR0.NE selects the native coprocessor exception; with it clear the error goes out to the
    // board, as on a PC that reports it through an external interrupt.
    if (env->cr[0] & CR0_NE_MASK)
        raise_exception(EXCP10_COPR);
    cpu_board_hooks->raise_ferr(env);
}

void fxam_ST0()
{
    X86CPUState *env = cpu_current;
    const X86FpReg &r = st_reg(env, 0);
    // The codes are ORed in below, so stale ones have to go first.
    clear_cc(env);
    if (r.bits.exp & 0x8000)
        env->fpus |= FPUS_C1;
    // Works on the bits, so no operand can raise an exception: 1.0 gives C2, zero C3, a denormal
    // C3 and C2, infinity C0 and C2, a NaN C0 alone.
    const unsigned exp = r.bits.exp & 0x7fff;
    if (exp == 0x7fff)
        env->fpus |= r.bits.mant == 0x8000000000000000ull ? (FPUS_C0 | FPUS_C2) : FPUS_C0;
    else if (exp == 0)
        env->fpus |= r.bits.mant == 0 ? FPUS_C3 : (FPUS_C3 | FPUS_C2);
    else
        env->fpus |= FPUS_C2;
}

void fxtract()
{
    X86CPUState *env = cpu_current;
    // A copy is needed because ST0 is overwritten with the exponent before the significand is
    // built.
    X86FpReg old = st_reg(env, 0);
    st(env, 0) = (Fp80)((int)(old.bits.exp & 0x7fff) - 16383);
    X86FpReg sig = old;
    // With the exponent field set to the bias, the value lies in [1, 2) and keeps its sign: 8.0
    // splits into 3 in ST1 and 1.0 in ST0.
    sig.bits.exp = (uint16_t)((old.bits.exp & 0x8000) | 0x3fff);
    push(env, sig.d);
}

void fsqrt()
{
    X86CPUState *env = cpu_current;
    Fp80 &x = st(env, 0);
    if (x < 0) {
        clear_cc(env);
        env->fpus |= FPUS_C2;
    }
    x = fp64_sqrt(fp80_to_fp64(x, &env->x87_fpstatus), &env->x87_fpstatus);
}

namespace {

// Trigonometric operands beyond 2^63 are reported through C2 and left alone.
bool trig_out_of_range(X86CPUState *env)
{
    Fp80 x = st(env, 0);
    // A NaN fails both comparisons and goes on to the function; exactly 2^63 is still accepted.
    if (x > 9223372036854775808.0L || x < -9223372036854775808.0L) {
        env->fpus |= FPUS_C2;
        return true;
    }
    return false;
}

// The transcendental helpers compute in double precision, and this is where their operands are
// narrowed.
Fp64 st0_as_double(X86CPUState *env, int n = 0)
{
    return fp80_to_fp64(st(env, n), &env->x87_fpstatus);
}

constexpr Fp64 LN2 = 0.69314718055994530942;  // the Fp64 0x3FE62E42FEFA39EF

void log2_times_st1(X86CPUState *env, Fp80 x)
{
    if (x > 0) {
        // The product goes into ST1 and the pop then makes it ST0: with 8 in ST0 and 2 in ST1 the
        // result is 3 x 2 = 6.
        st(env, 1) *= (Fp80)(log((Fp64)x) / LN2);
        fpop();
    } else {
        clear_cc(env);
        env->fpus |= FPUS_C2;
    }
}

void partial_remainder(X86CPUState *env, bool nearest)
{
    const Fp80 x = st(env, 0), y = st(env, 1);
    // An infinite divisor is not refused: the reduction below then returns a finite dividend
    // unchanged with quotient 0.
    if (std::isinf(x) || std::isnan(x) || std::isnan(y) || y == 0.0L) {
        st(env, 0) = -std::numeric_limits<Fp80>::quiet_NaN();
        clear_cc(env);
        return;
    }
    // The bias cancels, leaving roughly the number of quotient bits.
    const int d = (int)(exponent_word(x) & 0x7fff) - (int)(exponent_word(y) & 0x7fff);
    if (d <= 52) {
        // The complete reduction is exact, as the hardware's: the remainder with the dividend's
        // sign (a zero one included), and the quotient, an integer below 2^53, recovered from it.
        // A quotient rounded from x / y could be one off near an integer boundary. A divisor
        // with the larger exponent leaves FPREM's dividend as it is, while FPREM1 still
        // subtracts it once when the dividend is more than half of it.
        const Fp80 r = nearest ? remainderl(x, y) : fmodl(x, y);
        const Fp64 q = (Fp64)roundl((x - r) / y);
        st(env, 0) = r;
        // This also clears C2, which tells the guest that the reduction is complete.
        clear_cc(env);
        const uint64_t quotient = (uint64_t)fabs(q);
        // Quotient bits 2, 1 and 0 go to C0, C3 and C1. For 17 and 3, FPREM leaves 2 with quotient
        // 5, setting C0 and C1; FPREM1 leaves -1 with quotient 6, setting C0 and C3.
        if (quotient & 4)
            env->fpus |= FPUS_C0;
        if (quotient & 2)
            env->fpus |= FPUS_C3;
        if (quotient & 1)
            env->fpus |= FPUS_C1;
        return;
    }
    // C2 asks the guest to run the instruction again on the partly reduced value.
    env->fpus |= FPUS_C2;
    // Chooses the unit in which the quotient is cut off. For a difference of 100, FPREM uses 2^64,
    // so only the leading bits of the quotient are removed in this pass, while FPREM1 uses 2^50.
    const int e = nearest ? d - 50 : (d & ~31) - 32;
    const Fp64 t = pow(2.0, (Fp64)e);
    const Fp64 f = trunc((Fp64)((x / y) / (Fp80)t));
    st(env, 0) = x - y * (Fp80)f * (Fp80)t;
}

} // namespace

namespace {

void trig(double (*fn)(double))
{
    X86CPUState *env = cpu_current;
    if (trig_out_of_range(env))
        return;
    st(env, 0) = fn(st0_as_double(env));
    env->fpus &= ~FPUS_C2;
}

} // namespace

void fsin() { trig(sin); }
void fcos() { trig(cos); }

void fsincos()
{
    X86CPUState *env = cpu_current;
    if (trig_out_of_range(env))
        return;
    // Read once before ST0 is overwritten, because the cosine needs the original angle too. The
    // sine ends up in ST1 below the cosine.
    const Fp64 x = st0_as_double(env);
    st(env, 0) = sin(x);
    push(env, cos(x));
    env->fpus &= ~FPUS_C2;
}

void fptan()
{
    X86CPUState *env = cpu_current;
    if (trig_out_of_range(env))
        return;
    st(env, 0) = tan(st0_as_double(env));
    // FPTAN leaves the tangent in ST1 with a 1.0 above it.
    push(env, 1.0L);
    env->fpus &= ~FPUS_C2;
}

void fpatan()
{
    X86CPUState *env = cpu_current;
    // ST1 is the ordinate and ST0 the abscissa, and the signs of both choose the quadrant. The
    // result replaces them after the pop.
    st(env, 1) = atan2(st0_as_double(env, 1), st0_as_double(env, 0));
    fpop();
}

void f2xm1()
{
    X86CPUState *env = cpu_current;
    st(env, 0) = pow(2.0, st0_as_double(env)) - 1.0;
}

void fyl2x()
{
    X86CPUState *env = cpu_current;
    log2_times_st1(env, st(env, 0));
}

void fyl2xp1()
{
    X86CPUState *env = cpu_current;
    log2_times_st1(env, st(env, 0) + 1.0L);
}

void fscale()
{
    X86CPUState *env = cpu_current;
    // The scale is cut toward zero: 3 in ST0 and 2.7 in ST1 give 3 x 4 = 12. ST1 stays on the
    // stack.
    const int32_t n = fp80_to_i32_trunc(st(env, 1), &env->x87_fpstatus);
    st(env, 0) = ldexp(st0_as_double(env), n);
}

void frndint()
{
    X86CPUState *env = cpu_current;
    st(env, 0) = fp80_round_to_int(st(env, 0), &env->x87_fpstatus);
}

void fprem() { partial_remainder(cpu_current, false); }
void fprem1() { partial_remainder(cpu_current, true); }

void fcom_ST0_FT0()
{
    X86CPUState *env = cpu_current;
    int r = fp80_compare(st(env, 0), env->ft0, &env->x87_fpstatus);
    // The mask 0x4500 covers C0, C2 and C3, so C1 and the exception flags are kept.
    env->fpus = (uint16_t)((env->fpus & ~0x4500) | fcom_codes[r + 1]);
}

void fucom_ST0_FT0()
{
    X86CPUState *env = cpu_current;
    // The quiet comparison differs from fcom_ST0_FT0 in not treating a quiet NaN as an invalid
    // operand.
    int r = fp80_compare_quiet(st(env, 0), env->ft0, &env->x87_fpstatus);
    env->fpus = (uint16_t)((env->fpus & ~0x4500) | fcom_codes[r + 1]);
}

void fcomi_ST0_FT0()
{
    X86CPUState *env = cpu_current;
    int r = fp80_compare(st(env, 0), env->ft0, &env->x87_fpstatus);
    // The pending flags are computed first so that the ones outside Z, P and C survive. The result
    // is a plain flags image in cc_src; cc_op is not touched here.
    env->cc_src = (x86_cc_compute_all(env, env->cc_op) & ~(CC_Z | CC_P | CC_C)) | fcomi_flags[r + 1];
}

void fucomi_ST0_FT0()
{
    X86CPUState *env = cpu_current;
    int r = fp80_compare_quiet(st(env, 0), env->ft0, &env->x87_fpstatus);
    env->cc_src = (x86_cc_compute_all(env, env->cc_op) & ~(CC_Z | CC_P | CC_C)) | fcomi_flags[r + 1];
}

void fstenv(uint32_t addr, int data32)
{
    X86CPUState *env = cpu_current;
    const int mode = mem_mode(env);
    uint32_t tags = 0;
    // Runs from 7 down so that physical register 0 lands in bits 0 and 1. If only register 7 holds
    // an ordinary number, the word is 0x3fff.
    for (int i = 7; i >= 0; i--)
        tags = (tags << 2) | tag_code(env, i);
    // The last four fields are the instruction and data pointers, written as zero. The image takes
    // 28 bytes with 32-bit data and 14 with 16-bit data.
    const uint32_t fields[7] = {env->fpuc, x86_fpu_status_word(env), tags, 0, 0, 0, 0};
    for (int i = 0; i < 7; i++) {
        if (data32)
            mmu_store_u32(addr + 4 * i, fields[i], mode);
        else
            mmu_store_u16(addr + 2 * i, fields[i], mode);
    }
}

void fldenv(uint32_t addr, int data32)
{
    X86CPUState *env = cpu_current;
    const int mode = mem_mode(env);
    const uint32_t step = data32 ? 4 : 2;
    env->fpuc = (uint16_t)mmu_load_u16(addr, mode);
    uint32_t fsw = mmu_load_u16(addr + step, mode);
    uint32_t tags = mmu_load_u16(addr + 2 * step, mode);
    load_status_word(env, fsw);
    // Only code 3, empty, matters; the other codes are derived again from the register contents by
    // tag_code.
    for (int i = 0; i < 8; i++)
        env->fptags[i] = ((tags >> (2 * i)) & 3) == 3;
    fp_set_rounding_mode(env->fpuc & 0xc00, &env->x87_fpstatus);
}

void fsave(uint32_t addr, int data32)
{
    X86CPUState *env = cpu_current;
    const int mode = mem_mode(env);
    fstenv(addr, data32);
    const uint32_t regs = addr + (data32 ? 28 : 14);
    // Registers are stored in stack order from ST0, not in physical order like the tags, so fptop
    // must still be the old one.
    for (int k = 0; k < 8; k++)
        store_fp80(regs + 10 * k, st_reg(env, k), mode);
    // Comes after the last store, so a page fault halfway leaves the FPU state intact for a
    // restart.
    reinit(env);
}

void frstor(uint32_t addr, int data32)
{
    X86CPUState *env = cpu_current;
    const int mode = mem_mode(env);
    // Must come before the registers are loaded, since it sets the fptop by which st places them.
    fldenv(addr, data32);
    const uint32_t regs = addr + (data32 ? 28 : 14);
    for (int k = 0; k < 8; k++)
        st(env, k) = load_fp80(regs + 10 * k, mode);
}

void fxsave(uint32_t addr, int)
{
    X86CPUState *env = cpu_current;
    if (addr & 15)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    const int mode = mem_mode(env);
    uint32_t abridged = 0;
    // One bit per physical register, set when occupied: the reverse of fptags, where nonzero means
    // empty.
    for (int i = 0; i < 8; i++)
        abridged |= (env->fptags[i] == 0) << i;
    mmu_store_u16(addr, env->fpuc, mode);
    mmu_store_u16(addr + 2, x86_fpu_status_word(env), mode);
    mmu_store_u16(addr + 4, abridged, mode);
    for (uint32_t off : {8u, 12u, 16u, 20u})
        mmu_store_u32(addr + off, 0, mode);
    // Each register has a 16-byte slot, of which the ten value bytes are written.
    for (int k = 0; k < 8; k++)
        store_fp80(addr + 32 + 16 * k, st_reg(env, k), mode);
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        mmu_store_u32(addr + 24, env->mxcsr, mode);
        // This is the mask of MXCSR bits the guest may set.
        mmu_store_u32(addr + 28, 0x0000ffff, mode);
        for (int i = 0; i < 8; i++) {
            mmu_store_u64(addr + 160 + 16 * i, env->xmm_regs[i].q[0], mode);
            mmu_store_u64(addr + 168 + 16 * i, env->xmm_regs[i].q[1], mode);
        }
    }
}

void fxrstor(uint32_t addr, int)
{
    X86CPUState *env = cpu_current;
    if (addr & 15)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    const int mode = mem_mode(env);
    env->fpuc = (uint16_t)mmu_load_u16(addr, mode);
    // Sets fptop, on which the placing of the registers below depends.
    load_status_word(env, mmu_load_u16(addr + 2, mode));
    const uint32_t abridged = mmu_load_u16(addr + 4, mode) & 0xff;
    for (int i = 0; i < 8; i++)
        env->fptags[i] = !((abridged >> i) & 1);
    for (int k = 0; k < 8; k++)
        st(env, k) = load_fp80(addr + 32 + 16 * k, mode);
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        env->mxcsr = mmu_load_u32(addr + 24, mode);
        for (int i = 0; i < 8; i++) {
            env->xmm_regs[i].q[0] = mmu_load_u64(addr + 160 + 16 * i, mode);
            env->xmm_regs[i].q[1] = mmu_load_u64(addr + 168 + 16 * i, mode);
        }
    }
    fp_set_rounding_mode(env->fpuc & 0xc00, &env->x87_fpstatus);
}

void fldt_ST0(uint32_t addr)
{
    X86CPUState *env = cpu_current;
    // The memory is read before push runs, so a page fault leaves the stack as it was.
    push(env, load_fp80(addr, mem_mode(env)));
}

void fstt_ST0(uint32_t addr)
{
    X86CPUState *env = cpu_current;
    store_fp80(addr, st_reg(env, 0), mem_mode(env));
}

void fbld_ST0(uint32_t addr)
{
    X86CPUState *env = cpu_current;
    const int mode = mem_mode(env);
    uint64_t v = 0;
    // Starts at the most significant byte: 0x12 at offset 1 and 0x34 at offset 0 give 12 x 100 +
    // 34 = 1234. Eighteen decimal digits fit easily into 64 bits.
    for (int k = 8; k >= 0; k--) {
        uint32_t b = mmu_load_u8(addr + (uint32_t)k, mode);
        v = v * 100 + (b >> 4) * 10 + (b & 0xf);
    }
    Fp80 value = (Fp80)v;
    // The sign is kept apart from the digits, so a zero with the sign bit set loads as negative
    // zero.
    if (mmu_load_u8(addr + 9, mode) & 0x80)
        value = -value;
    push(env, value);
}

void fbst_ST0(uint32_t addr)
{
    X86CPUState *env = cpu_current;
    const int mode = mem_mode(env);
    int64_t s = fp80_to_i64(st(env, 0), &env->x87_fpstatus);
    uint64_t v = (uint64_t)s;
    uint8_t sign = 0;
    if (s < 0) {
        sign = 0x80;
        // Negating as unsigned is well defined even for the smallest 64-bit integer, whose
        // magnitude has no signed form.
        v = 0 - v;
    }
    mmu_store_u8(addr + 9, sign, mode);
    for (uint32_t k = 0; k < 9; k++) {
        // Two digits per byte, lowest first: 1234 stores 0x34 and then 0x12, and the remaining
        // bytes become zero.
        uint32_t d = (uint32_t)(v % 100);
        v /= 100;
        mmu_store_u8(addr + k, (d / 10) * 16 + d % 10, mode);
    }
}
