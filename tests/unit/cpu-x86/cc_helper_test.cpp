// Lazy condition codes checked against the flags the host CPU (this test process is i386)
// computes for the same operation, and a table of hand-worked cases.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

namespace {

// Runs integer instructions on the host over boundary and random operands, records each as a lazy
// (op, src, dst) triple and checks the flags rebuilt from it. check_against_host drives this:
// host_op yields flags and result, lazy_state turns them into the triple, and x86_cc_compute_all
// and x86_cc_compute_c read it back through the CPU state. The result comes from the host as well,
// so only the flag logic is under test. The other tests use fixed triples, the name and parity
// tables, and conversions between EFLAGS images and the lazy fields.
enum class Kind { Add, Adc, Sub, Sbb, And, Or, Xor, Inc, Dec, Mul, Imul, Shl, Shr, Sar };

// The enumerator value is the index, so the strings must stay in the order of Kind or failures are
// reported under the wrong instruction.
const char *kind_name(Kind k)
{
    static const char *const names[] = {"add", "adc", "sub", "sbb", "and", "or",  "xor",
                                        "inc", "dec", "mul", "imul", "shl", "shr", "sar"};
    return names[(int)k];
}

struct HostResult {
    uint32_t flags;
    uint32_t result;
    uint32_t high;  // upper half of a widening multiply
};

// Runs one instruction of the given width on the host with CF preset to carry_in and returns the
// arithmetic flags it leaves. Operands are in registers; the shift count is in CL.
// Each body is "load flags; insn; save flags", spelled per width with the operand-size modifiers.
#define HOST_BINARY(insn, m)                                                                     \
    asm volatile("push %[fin]\n\tpopf\n\t" insn " %" m "[b], %" m "[r]\n\tpushf\n\tpop %[fl]"   \
                 : [r] "+q"(r), [fl] "=&r"(fl)                                                  \
                 : [b] "q"(b), [fin] "r"(fin)                                                   \
                 : "cc")
// INC and DEC leave CF alone, so the carry loaded by popf must reappear in the saved flags.
#define HOST_UNARY(insn, m)                                                                      \
    asm volatile("push %[fin]\n\tpopf\n\t" insn " %" m "[r]\n\tpushf\n\tpop %[fl]"              \
                 : [r] "+q"(r), [fl] "=&r"(fl)                                                  \
                 : [fin] "r"(fin)                                                               \
                 : "cc")
#define HOST_SHIFT(insn, m)                                                                      \
    asm volatile("push %[fin]\n\tpopf\n\t" insn " %%cl, %" m "[r]\n\tpushf\n\tpop %[fl]"        \
                 : [r] "+q"(r), [fl] "=&r"(fl)                                                  \
                 : "c"(b), [fin] "r"(fin)                                                       \
                 : "cc")
// The one-operand form multiplies the accumulator and puts the upper half in DX or EDX. The byte
// form does not write DX, so hi means nothing there until host_op replaces it.
#define HOST_MUL(insn, m)                                                                        \
    asm volatile("push %[fin]\n\tpopf\n\t" insn " %" m "[b]\n\tpushf\n\tpop %[fl]"              \
                 : "+a"(r), "=d"(hi), [fl] "=&r"(fl)                                            \
                 : [b] "q"(b), [fin] "r"(fin)                                                   \
                 : "cc")

// m is pasted into the asm template and so must be a string literal, which is why the whole switch
// is expanded once per width. The expansion uses kind, r, b, hi, fin and fl from the enclosing
// function by name.
#define HOST_ALL_KINDS(m)                                                                        \
    switch (kind) {                                                                              \
    case Kind::Add: HOST_BINARY("add", m); break;                                                \
    case Kind::Adc: HOST_BINARY("adc", m); break;                                                \
    case Kind::Sub: HOST_BINARY("sub", m); break;                                                \
    case Kind::Sbb: HOST_BINARY("sbb", m); break;                                                \
    case Kind::And: HOST_BINARY("and", m); break;                                                \
    case Kind::Or: HOST_BINARY("or", m); break;                                                  \
    case Kind::Xor: HOST_BINARY("xor", m); break;                                                \
    case Kind::Inc: HOST_UNARY("inc", m); break;                                                 \
    case Kind::Dec: HOST_UNARY("dec", m); break;                                                 \
    case Kind::Shl: HOST_SHIFT("shl", m); break;                                                 \
    case Kind::Shr: HOST_SHIFT("shr", m); break;                                                 \
    case Kind::Sar: HOST_SHIFT("sar", m); break;                                                 \
    case Kind::Mul: HOST_MUL("mul", m); break;                                                   \
    case Kind::Imul: HOST_MUL("imul", m); break;                                                 \
    }

template <int Bits> HostResult host_op(Kind kind, uint32_t a, uint32_t b, bool carry_in)
{
    // Bit 1 of EFLAGS is fixed at one. Everything else but CF enters clear, so no flag left by
    // earlier code can leak into the result.
    uint32_t fin = 0x2 | (carry_in ? CC_C : 0), fl = 0, r = a, hi = 0;
    if constexpr (Bits == 8) {
        HOST_ALL_KINDS("b");
        // The byte forms of the multiplies leave the product in AX.
        if (kind == Kind::Mul || kind == Kind::Imul)
            hi = (r >> 8) & 0xff;
    } else if constexpr (Bits == 16) {
        HOST_ALL_KINDS("w");
    } else {
        HOST_ALL_KINDS("k");
    }
    // The 32-bit case is separate because shifting a 32-bit value by 32 is undefined. For a byte
    // multiply the mask also cuts the upper half off AX: 0x10 * 0x10 gives result 0 and high 1.
    constexpr uint32_t mask = Bits == 32 ? 0xffffffffu : (1u << Bits) - 1;
    return {fl & CC_ALL, r & mask, hi & mask};
}

// Offset from the byte form of a lazy operation to the form of this width; it relies on the B, W
// and L values being consecutive.
constexpr uint32_t size_code(int bits)
{
    return bits == 8 ? 0 : bits == 16 ? 1 : 2;
}

template <int Bits> constexpr uint32_t width_mask()
{
    return Bits == 32 ? 0xffffffffu : (1u << Bits) - 1;
}

template <int Bits> uint32_t sign_extend(uint32_t v)
{
    if constexpr (Bits == 32)
        return v;
    else
        return (uint32_t)((int32_t)(v << (32 - Bits)) >> (32 - Bits));
}

struct LazyCase {
    uint32_t op;
    // What src holds depends on op: an operand, a saved carry, an overflow indicator or a partly
    // shifted value.
    uint32_t src;
    uint32_t dst;
    uint32_t defined;  // flags the architecture defines for this instruction
};

// The lazy state the translator records for the instruction, from its operands and result.
template <int Bits> LazyCase lazy_state(Kind kind, uint32_t a, uint32_t b, bool cin, const HostResult &h)
{
    const uint32_t sz = size_code(Bits), m = width_mask<Bits>();
    const uint32_t all = CC_ALL;
    switch (kind) {
    case Kind::Add: return {CC_OP_ADDB + sz, a, h.result, all};
    // Adding 4 selects the with-carry group. The operation must carry that fact, because src and
    // dst cannot: for bytes, 0xff + 0xff + 1 and 0xff + 0 both give src 0xff and dst 0xff, yet
    // only the first sets CF. Without a carry in, ADC is recorded as a plain ADD.
    case Kind::Adc: return {CC_OP_ADDB + sz + 4 * cin, a, h.result, all};
    case Kind::Sub: return {CC_OP_SUBB + sz, b, h.result, all};
    case Kind::Sbb: return {CC_OP_SUBB + sz + 4 * cin, b, h.result, all};
    case Kind::And:
    case Kind::Or:
    case Kind::Xor:
        // AF is undefined after the logic instructions.
        return {CC_OP_LOGICB + sz, 0, h.result, all & ~CC_A};
    // CF survives INC and DEC, so src holds the old carry instead of an operand.
    case Kind::Inc: return {CC_OP_INCB + sz, cin, h.result, all};
    case Kind::Dec: return {CC_OP_DECB + sz, cin, h.result, all};
    case Kind::Mul:
        // Only CF and OF are defined after a multiply.
        return {CC_OP_MULB + sz, h.high, h.result, CC_C | CC_O};
    case Kind::Imul:
        // CF and OF are set when the upper half is not the sign extension of the lower. For bytes,
        // 0x10 * 0x08 is 0x0080: the low sign bit asks for 0xff but high is 0, so src is 1. 0xff *
        // 1 is 0xffff, and src is 0.
        return {CC_OP_MULB + sz, h.high != ((h.result & (1u << (Bits - 1))) ? m : 0), h.result, CC_C | CC_O};
    case Kind::Shl:
    case Kind::Shr:
    case Kind::Sar: {
        // AF is undefined after shifts, OF for counts other than 1.
        uint32_t defined = all & ~CC_A & (b == 1 ? ~0u : ~CC_O);
        // Stopping one step short keeps the last bit to leave the operand, which becomes CF: bit 0
        // for right shifts, the top bit for SHL. For bytes, 0x10 shifted left by 4 records 0x80,
        // whose bit 7 is the carry. The count must be at least 1, or b - 1 wraps.
        uint32_t shifted;
        if (kind == Kind::Shl)
            shifted = a << (b - 1);
        else if (kind == Kind::Shr)
            shifted = (a & m) >> (b - 1);
        else
            shifted = (uint32_t)((int32_t)sign_extend<Bits>(a) >> (b - 1));
        return {(kind == Kind::Shl ? CC_OP_SHLB : CC_OP_SARB) + sz, shifted, h.result, defined};
    }
    }
    return {};
}

std::string flags_text(uint32_t f)
{
    std::string s;
    const struct {
        uint32_t bit;
        char c;
    } names[] = {{CC_O, 'O'}, {CC_S, 'S'}, {CC_Z, 'Z'}, {CC_A, 'A'}, {CC_P, 'P'}, {CC_C, 'C'}};
    for (auto &n : names)
        s += (f & n.bit) ? n.c : '-';
    return s;
}

template <int Bits> std::vector<uint32_t> operand_samples()
{
    const uint32_t m = width_mask<Bits>(), sign = 1u << (Bits - 1);
    std::vector<uint32_t> v = {0, 1, 2, 0xf, 0x10, 0x7f, 0x80, 0xff, sign - 1, sign, sign + 1, m - 1, m,
                               0x8000, 0x7fff, 0xffff, 0x10000};
    // The fixed seed makes a failure repeat from run to run, with a different sequence per width.
    std::mt19937 rng(0x5eed0000 + Bits);
    for (int i = 0; i < 24; i++)
        v.push_back(rng());
    // Constants wider than the operand collapse here, such as 0x10000 to 0 for bytes; the
    // duplicates are harmless.
    for (auto &x : v)
        x &= m;
    return v;
}

template <int Bits> void check_against_host()
{
    X86CPUState *env = (X86CPUState *)calloc(1, sizeof(X86CPUState));
    const Kind kinds[] = {Kind::Add, Kind::Adc, Kind::Sub, Kind::Sbb, Kind::And, Kind::Or, Kind::Xor,
                          Kind::Inc, Kind::Dec, Kind::Mul, Kind::Imul, Kind::Shl, Kind::Shr, Kind::Sar};
    const auto samples = operand_samples<Bits>();
    int failures = 0;
    for (Kind kind : kinds) {
        const bool shift = kind == Kind::Shl || kind == Kind::Shr || kind == Kind::Sar;
        for (uint32_t a : samples) {
            std::vector<uint32_t> seconds;
            // Count 0 is left out: it changes no flags, and lazy_state cannot express it.
            if (shift)
                for (uint32_t c = 1; c < (uint32_t)Bits; c++)
                    seconds.push_back(c);
            else
                seconds = samples;
            for (uint32_t b : seconds) {
                for (int cin = 0; cin < 2; cin++) {
                    HostResult h = host_op<Bits>(kind, a, b, cin);
                    LazyCase lz = lazy_state<Bits>(kind, a, b, cin, h);
                    env->cc_src = lz.src;
                    env->cc_dst = lz.dst;
                    uint32_t all = x86_cc_compute_all(env, lz.op) & lz.defined;
                    uint32_t c = x86_cc_compute_c(env, lz.op);
                    uint32_t want = h.flags & lz.defined;
                    bool c_ok = !(lz.defined & CC_C) || c == (h.flags & CC_C);
                    // failures is counted only on a mismatch, and reporting ends after ten per
                    // width so that one broken operation does not flood the log.
                    if ((all != want || !c_ok) && failures++ < 10)
                        ADD_FAILURE() << kind_name(kind) << Bits << " a=0x" << std::hex << a << " b=0x" << b
                                      << " cin=" << cin << " op=" << cc_op_names[lz.op] << " src=0x" << lz.src
                                      << " dst=0x" << lz.dst << "\n  host " << flags_text(want) << "\n  lazy "
                                      << flags_text(all) << " (CF alone " << c << ")";
                }
            }
        }
    }
    free(env);
}

TEST(LazyFlags, ByteOperationsMatchHost) { check_against_host<8>(); }
TEST(LazyFlags, WordOperationsMatchHost) { check_against_host<16>(); }
TEST(LazyFlags, LongOperationsMatchHost) { check_against_host<32>(); }

struct FixedCase {
    uint32_t op, src, dst, all;
};

TEST(LazyFlags, HandWorkedCases)
{
    // The first row is 0xff + 1 = 0 for bytes: CF, PF, AF and ZF make 0x55. An EFLAGS row returns
    // src and ignores dst. DYNAMIC, the 64-bit forms and the bare numbers 42 and 1000 must yield
    // no flags.
    const FixedCase cases[] = {
        {CC_OP_ADDB, 0xff, 0x00, 0x55},        {CC_OP_ADDB, 0x01, 0x80, 0x890},
        {CC_OP_SUBB, 0x01, 0xff, 0x95},        {CC_OP_SBBL, 0, 0xffffffff, 0x95},
        {CC_OP_INCW, 0, 0x8000, 0x894},        {CC_OP_DECB, 1, 0x7f, 0x811},
        {CC_OP_SHLB, 0x80, 0x00, 0x845},       {CC_OP_MULW, 0, 0x8000, 0x084},
        {CC_OP_MULW, 5, 0x8000, 0x885},        {CC_OP_LOGICL, 0, 0, 0x44},
        {CC_OP_EFLAGS, 0x8d5, 0x1234, 0x8d5},  {CC_OP_DYNAMIC, 0xff, 0, 0},
        {CC_OP_ADDQ, 0xff, 0, 0},              {CC_OP_MULQ, 1, 0, 0},
        {CC_OP_SARQ, 1, 0, 0},                 {42, 1, 0, 0},
        {1000, 1, 0, 0},
    };
    X86CPUState *env = (X86CPUState *)calloc(1, sizeof(X86CPUState));
    for (const auto &c : cases) {
        env->cc_src = c.src;
        env->cc_dst = c.dst;
        EXPECT_EQ(x86_cc_compute_all(env, c.op), c.all) << "op " << c.op << " src " << c.src << " dst " << c.dst;
        EXPECT_EQ(x86_cc_compute_c(env, c.op), c.all & CC_C) << "op " << c.op;
    }
    free(env);
}

TEST(LazyFlags, NamesFollowValues)
{
    EXPECT_STREQ(cc_op_names[CC_OP_DYNAMIC], "DYNAMIC");
    EXPECT_STREQ(cc_op_names[CC_OP_EFLAGS], "EFLAGS");
    EXPECT_STREQ(cc_op_names[CC_OP_ADCL], "ADCL");
    EXPECT_STREQ(cc_op_names[CC_OP_LOGICQ], "LOGICQ");
    EXPECT_STREQ(cc_op_names[CC_OP_SARQ], "SARQ");
    // PF is set for an even number of one bits: 0 and 0xff have zero and eight, 1 and 0x7f have
    // one and seven.
    EXPECT_EQ(parity_table[0], CC_P);
    EXPECT_EQ(parity_table[1], 0);
    EXPECT_EQ(parity_table[0xff], CC_P);
    EXPECT_EQ(parity_table[0x7f], 0);
}

TEST(LazyFlags, EflagsImagesAndLazyForm)
{
    X86CPUState *env = (X86CPUState *)calloc(1, sizeof(X86CPUState));
    // read_eflags and the one-argument helpers take no CPU, so env has to be the current one; the
    // old pointer is put back at the end.
    X86CPUState *saved = cpu_current;
    cpu_current = env;

    // PUSHF image: VM and RF are not pushed, DF comes from the direction step.
    env->eflags = 0x30202;
    env->cc_op = CC_OP_EFLAGS;
    env->cc_src = 0x41;
    env->dir_step = -1;
    // 0x202 from eflags, 0x41 from cc_src and 0x400 for a dir_step of -1 add up to 0x643; the full
    // image on the next line keeps 0x30000 as well.
    EXPECT_EQ(read_eflags(), 0x643u);
    EXPECT_EQ(x86_compute_eflags(env), 0x30643u);
    EXPECT_EQ(cc_compute_all(CC_OP_EFLAGS), 0x41u);
    EXPECT_EQ(cc_compute_c(CC_OP_EFLAGS), 1u);

    // Splitting 0xcd7 and composing it again gives the same value.
    env->eflags = 0;
    // The mask leaves out the arithmetic flags and DF because cc_src and dir_step hold them: 0xcd7
    // splits into 0x8d5 in cc_src and a step of -1.
    x86_load_eflags(env, 0x00000cd7, ~(CC_ALL | DF_MASK));
    env->cc_op = CC_OP_EFLAGS;
    EXPECT_EQ(env->dir_step, -1);
    EXPECT_EQ(env->cc_src, 0xcd7u & CC_ALL);
    EXPECT_EQ(x86_compute_eflags(env), 0x00000cd7u);

    // Entering and leaving the lazy form without running anything keeps EFLAGS.
    for (uint32_t v : {0x2u, 0x246u, 0x30cd7u, 0x3f7ffu & ~0x28u}) {
        env->eflags = v | 2;
        x86_cpu_enter_lazy_flags(env);
        // While the lazy form is active these bits must be zero in eflags, since their values live
        // in the lazy fields and are merged back on leaving.
        EXPECT_EQ(env->eflags & (CC_ALL | DF_MASK), 0u);
        EXPECT_EQ(env->cc_op, (uint32_t)CC_OP_EFLAGS);
        x86_cpu_leave_lazy_flags(env);
        EXPECT_EQ(env->eflags, v | 2);
    }
    cpu_current = saved;
    free(env);
}

} // namespace
