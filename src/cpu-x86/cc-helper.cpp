// Lazy condition codes: evaluation of the six arithmetic flags from cc_op/cc_src/cc_dst, the
// CF-only evaluation, and the run-time helpers that read EFLAGS.
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

namespace {

// PF is set for an even count of one bits: 3 gives CC_P, 1 gives 0, and 0 gives CC_P.
constexpr uint8_t parity_of(unsigned v)
{
    unsigned n = 0;
    for (; v; v >>= 1)
        n += v & 1;
    return (n & 1) ? 0 : CC_P;
}

constexpr std::array<uint8_t, 256> make_parity_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++)
        t[i] = parity_of(i);
    return t;
}
constexpr std::array<uint8_t, 256> parity_values = make_parity_table();

template <int Bits> struct Width;
template <> struct Width<8> { typedef uint8_t U; };
template <> struct Width<16> { typedef uint16_t U; };
template <> struct Width<32> { typedef uint32_t U; };

template <int Bits> constexpr uint32_t sign_mask = 1u << (Bits - 1);

// Moves bit Bits-1 of x to OF (bit 11).
template <int Bits> constexpr uint32_t of_from_sign(uint32_t x)
{
    // Bit 7 moves left by 4, bit 15 right by 4 and bit 31 right by 20. if constexpr discards the
    // other branch, whose shift count would be negative.
    if constexpr (Bits <= 12)
        return (x << (12 - Bits)) & CC_O;
    else
        return (x >> (Bits - 12)) & CC_O;
}

// ZF, SF and PF from the result alone.
template <int Bits> inline uint32_t result_flags(uint32_t dst)
{
    typedef typename Width<Bits>::U U;
    // PF looks at the low byte at each width, while ZF must ignore bits above the operand, hence
    // the cast to U.
    return parity_values[dst & 0xff] | ((U)dst == 0 ? CC_Z : 0) | ((dst & sign_mask<Bits>) ? CC_S : 0);
}

enum class Group { Mul, Add, Adc, Sub, Sbb, Logic, Inc, Dec, Shl, Sar };

// CF from the saved pair. For the add and subtract groups src is the second operand and dst the
// result; the first operand is not stored and is recovered by undoing the operation.
template <Group G, int Bits> uint32_t carry_of(uint32_t src, uint32_t dst)
{
    typedef typename Width<Bits>::U U;
    switch (G) {
    case Group::Mul: return src != 0;
    case Group::Add: return (U)dst < (U)src;
    // This group implies a carry-in of 1, so equality also means a carry: 8-bit 0xff + 0x10 + 1
    // leaves 0x10, equal to src.
    case Group::Adc: return (U)dst <= (U)src;
    // dst + src restores the minuend, and a borrow occurred if it is below src: 8-bit 3 - 5 leaves
    // 0xfe, and 0xfe + 5 cut to 8 bits is 3. Without the cast the sum would stay 0x103 and the
    // borrow be lost.
    case Group::Sub: return (U)(dst + src) < (U)src;
    case Group::Sbb: return (U)(dst + src + 1) <= (U)src;
    case Group::Logic: return 0;
    case Group::Inc:
    // INC and DEC leave CF alone, so src carries the earlier CF. It must be 0 or 1, because
    // compute_all ORs it into the flags unmasked.
    case Group::Dec: return src;
    case Group::Shl: return (src >> (Bits - 1)) & 1;
    case Group::Sar: return src & 1;
    }
    return 0;
}

template <Group G, int Bits> uint32_t compute_all(const X86CPUState *env)
{
    typedef typename Width<Bits>::U U;
    uint32_t src = env->cc_src, dst = env->cc_dst;
    uint32_t cf = carry_of<G, Bits>(src, dst);
    uint32_t af = 0, of = 0;
    switch (G) {
    // CF and OF are equal after a multiply; bit 0 is copied to bit 11.
    case Group::Mul: of = cf << 11; break;
    case Group::Add:
    case Group::Adc: {
        // b is the recovered first operand. OF needs operands of equal sign and a result of the
        // other: 8-bit 0x7f + 1 has src = 1, dst = 0x80, b = 0x7f, and sets both AF and OF.
        uint32_t a = src, b = dst - src - (G == Group::Adc);
        af = (dst ^ a ^ b) & CC_A;
        of = of_from_sign<Bits>(~(a ^ b) & (a ^ dst));
        break;
    }
    case Group::Sub:
    case Group::Sbb: {
        // m is the recovered minuend. OF needs m and s to differ in sign and the result to differ
        // from m: 8-bit 0x80 - 1 = 0x7f sets it.
        uint32_t s = src, m = dst + src + (G == Group::Sbb);
        af = (dst ^ m ^ s) & CC_A;
        of = of_from_sign<Bits>((m ^ s) & (m ^ dst));
        break;
    }
    case Group::Logic: break;
    case Group::Inc:
        // dst - 1 is the old value; bit 4 differs between the two only when the low nibble
        // wrapped, as in 0x0f to 0x10. Overflow has a single possible result, 0x80 for 8 bits.
        af = (dst ^ (dst - 1)) & CC_A;
        of = (U)dst == sign_mask<Bits> ? CC_O : 0;
        break;
    case Group::Dec:
        af = (dst ^ (dst + 1)) & CC_A;
        of = (U)dst == sign_mask<Bits> - 1 ? CC_O : 0;
        break;
    case Group::Shl:
    // OF is set when the sign bit differs between src and the result: 8-bit src = 0x81, dst = 0x02
    // sets it, and CF as well.
    case Group::Sar: of = of_from_sign<Bits>(src ^ dst); break;
    }
    return cf | af | of | result_flags<Bits>(dst);
}

uint32_t compute_none(const X86CPUState *)
{
    return 0;
}

uint32_t compute_all_eflags(const X86CPUState *env)
{
    // With this op cc_src already holds the flags in their EFLAGS positions, so CF is simply its
    // bit 0 in carry_eflags.
    return env->cc_src;
}

uint32_t carry_none(uint32_t, uint32_t)
{
    return 0;
}

uint32_t carry_eflags(uint32_t src, uint32_t)
{
    return src & 1;
}

typedef uint32_t (*CcFn)(const X86CPUState *);
typedef uint32_t (*CarryFn)(uint32_t src, uint32_t dst);

// AllFn and CFn have the same member names, which lets make_table build both tables from one list
// of groups.
template <Group G, int Bits> struct AllFn {
    typedef CcFn Type;
    static constexpr CcFn none = compute_none;
    static uint32_t call(const X86CPUState *env) { return compute_all<G, Bits>(env); }
};
template <Group G, int Bits> struct CFn {
    typedef CarryFn Type;
    static constexpr CarryFn none = carry_none;
    static uint32_t call(uint32_t src, uint32_t dst) { return carry_of<G, Bits>(src, dst); }
};

template <typename F> struct CcTable {
    // The last slot is SARL, so SARQ has none; lookups must check op against CC_OP_SARL first.
    F fn[CC_OP_SARL + 1];
};

// The B, W and L entries of one group; the Q entry (never produced) yields nothing.
template <template <Group, int> class Fn, Group G, typename F> constexpr void fill_group(CcTable<F> &t, unsigned first)
{
    t.fn[first] = Fn<G, 8>::call;
    t.fn[first + 1] = Fn<G, 16>::call;
    t.fn[first + 2] = Fn<G, 32>::call;
    // For the SAR group first + 3 would lie one past the array, so that entry is skipped.
    if (first + 3 <= CC_OP_SARL)
        t.fn[first + 3] = Fn<G, 8>::none;
}

template <template <Group, int> class Fn, typename F = typename Fn<Group::Mul, 8>::Type>
constexpr CcTable<F> make_table(F eflags_fn)
{
    CcTable<F> t{};
    t.fn[CC_OP_DYNAMIC] = Fn<Group::Mul, 8>::none;
    t.fn[CC_OP_EFLAGS] = eflags_fn;
    fill_group<Fn, Group::Mul>(t, CC_OP_MULB);
    fill_group<Fn, Group::Add>(t, CC_OP_ADDB);
    fill_group<Fn, Group::Adc>(t, CC_OP_ADCB);
    fill_group<Fn, Group::Sub>(t, CC_OP_SUBB);
    fill_group<Fn, Group::Sbb>(t, CC_OP_SBBB);
    fill_group<Fn, Group::Logic>(t, CC_OP_LOGICB);
    fill_group<Fn, Group::Inc>(t, CC_OP_INCB);
    fill_group<Fn, Group::Dec>(t, CC_OP_DECB);
    fill_group<Fn, Group::Shl>(t, CC_OP_SHLB);
    fill_group<Fn, Group::Sar>(t, CC_OP_SARB);
    return t;
}

constexpr auto all_table = make_table<AllFn>(compute_all_eflags);
constexpr auto c_table = make_table<CFn>(carry_eflags);

} // namespace

const std::array<uint8_t, 256> parity_table = make_parity_table();

const char *const cc_op_names[CC_OP_NB] = {
    "DYNAMIC", "EFLAGS",
    "MULB", "MULW", "MULL", "MULQ",
    "ADDB", "ADDW", "ADDL", "ADDQ",
    "ADCB", "ADCW", "ADCL", "ADCQ",
    "SUBB", "SUBW", "SUBL", "SUBQ",
    "SBBB", "SBBW", "SBBL", "SBBQ",
    "LOGICB", "LOGICW", "LOGICL", "LOGICQ",
    "INCB", "INCW", "INCL", "INCQ",
    "DECB", "DECW", "DECL", "DECQ",
    "SHLB", "SHLW", "SHLL", "SHLQ",
    "SARB", "SARW", "SARL", "SARQ",
};

uint32_t x86_cc_compute_all(const X86CPUState *env, uint32_t op)
{
    // Covers SARQ and anything beyond the table: no flags instead of a read past its end.
    if (op > CC_OP_SARL)
        return 0;
    return all_table.fn[op](env);
}

uint32_t x86_cc_carry_of(uint32_t op, uint32_t src, uint32_t dst)
{
    if (op > CC_OP_SARL)
        return 0;
    return c_table.fn[op](src, dst);
}

uint32_t x86_cc_compute_c(const X86CPUState *env, uint32_t op)
{
    return x86_cc_carry_of(op, env->cc_src, env->cc_dst);
}

uint32_t cc_compute_all(uint32_t op)
{
    return x86_cc_compute_all(cpu_current, op);
}

uint32_t cc_compute_c(uint32_t op)
{
    return x86_cc_compute_c(cpu_current, op);
}

uint32_t read_eflags(void)
{
    const X86CPUState *env = cpu_current;
    // The arithmetic flags and DF live outside env->eflags and can be ORed in because
    // x86_cpu_enter_lazy_flags cleared them there. A dir_step of -1 has all bits set and yields
    // DF; 1 yields 0. RF and VM read as 0.
    return (env->eflags & ~(RF_MASK | VM_MASK)) | x86_cc_compute_all(env, env->cc_op) |
           ((uint32_t)env->dir_step & DF_MASK);
}

void x86_cpu_enter_lazy_flags(X86CPUState *env)
{
    // cc_src and dir_step must be taken before the mask below clears their bits in eflags. Setting
    // cc_op to EFLAGS makes cc_src count as the flags themselves, so cc_dst needs no value.
    env->cc_src = env->eflags & CC_ALL;
    env->dir_step = (env->eflags & DF_MASK) ? -1 : 1;
    env->eflags &= ~(CC_ALL | DF_MASK);
    env->cc_op = CC_OP_EFLAGS;
}

void x86_cpu_leave_lazy_flags(X86CPUState *env)
{
    // Only eflags is assigned here; x86_cpu_enter_lazy_flags later rebuilds cc_src, cc_op and
    // dir_step from it.
    env->eflags = x86_compute_eflags(env);
}
