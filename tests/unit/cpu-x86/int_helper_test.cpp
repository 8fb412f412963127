// Integer helpers checked against the host CPU running the same instructions (division, rotate
// through carry, decimal and ASCII adjust, bit scans), plus divide errors, CRC-32C, CMPXCHG8B and
// BOUND over guest RAM.
#include <gtest/gtest.h>

#include <random>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"
#include "test-support.h"

namespace {

// Fixture that gives each test its own started CPU. The helpers take no CPU argument, so the CPU
// they act on is shared state, and TearDown clears cpu_current so that no later test goes on with
// this one.
class IntHelpers : public testing::Test {
protected:
    X86CPUState *env;
    void SetUp() override
    {
        env = test_cpu_start("coreduo");
        // With CC_OP_EFLAGS the arithmetic flags stand directly in cc_src, so the tests can set
        // them and read them there without any lazy evaluation.
        env->cc_op = CC_OP_EFLAGS;
    }
    void TearDown() override { cpu_current = nullptr; }
};

// Outcome of one division: whether it raised a divide error, and EAX and EDX afterwards in full,
// so that bits the instruction must not touch are compared too.
struct DivResult {
    bool fault;
    uint32_t eax, edx;
};

// Loads the operands, runs one division helper and catches the exception it may raise.
// exc_previous is reset first, because thousands of divide errors run on the same CPU and each has
// to start from the same state. A raise other than a divide error fails the test.
DivResult guest_div(X86CPUState *env, void (*helper)(uint32_t), uint32_t eax, uint32_t edx, uint32_t divisor)
{
    env->regs[R_EAX] = eax;
    env->regs[R_EDX] = edx;
    env->exc_previous = -1;
    Raised r = catch_raise(env, [&] { helper(divisor); });
    if (r.jumped) {
        EXPECT_EQ(r.pending, EXCP00_DIVZ);
    }
    // The registers are read back after a fault as well, which lets the caller check that a divide
    // error left them alone.
    return {r.jumped, env->regs[R_EAX], env->regs[R_EDX]};
}

// The host's own division, for operands known not to fault.
DivResult host_div(int kind, uint32_t eax, uint32_t edx, uint32_t d)
{
    // The byte forms divide AX and leave quotient and remainder in AL and AH, so EDX is only an
    // input there and comes back unchanged. The wider forms take the dividend from EDX:EAX or
    // DX:AX and write both registers. An operand pair that overflows would kill the test with a
    // host signal, so faults() must be asked first.
    switch (kind) {
    case 0: asm("divb %b2" : "+a"(eax) : "d"(edx), "q"(d) : "cc"); break;
    case 1: asm("idivb %b2" : "+a"(eax) : "d"(edx), "q"(d) : "cc"); break;
    case 2: asm("divw %w2" : "+a"(eax), "+d"(edx) : "r"(d) : "cc"); break;
    case 3: asm("idivw %w2" : "+a"(eax), "+d"(edx) : "r"(d) : "cc"); break;
    case 4: asm("divl %2" : "+a"(eax), "+d"(edx) : "r"(d) : "cc"); break;
    case 5: asm("idivl %2" : "+a"(eax), "+d"(edx) : "r"(d) : "cc"); break;
    }
    return {false, eax, edx};
}

// Whether the host would raise #DE, worked out without dividing on the host.
bool faults(int kind, uint32_t eax, uint32_t edx, uint32_t d)
{
    switch (kind) {
    // The quotient has to fit the low half of the dividend's register: 0x0100 / 1 is 0x100, above
    // 0xff, and faults although the divisor is not zero.
    case 0: return (d & 0xff) == 0 || (eax & 0xffff) / (d & 0xff) > 0xff;
    case 1: {
        int8_t dv = (int8_t)d;
        if (dv == 0)
            return true;
        // Both operands are promoted to int, so -32768 / -1 gives 32768 here, which the range
        // check then rejects.
        int32_t q = (int16_t)eax / dv;
        return q < -128 || q > 127;
    }
    case 2: return (d & 0xffff) == 0 || ((eax & 0xffff) | (edx << 16)) / (d & 0xffff) > 0xffff;
    case 3: {
        int64_t dv = (int16_t)d;
        if (dv == 0)
            return true;
        // The dividend is sign-extended from 32 to 64 bits before dividing, so 0x80000000 / -1
        // yields 2147483648 instead of overflowing in C++.
        int64_t q = (int64_t)(int32_t)((eax & 0xffff) | (edx << 16)) / dv;
        return q < -32768 || q > 32767;
    }
    case 4: return d == 0 || ((((uint64_t)edx << 32) | eax) / d) > 0xffffffffu;
    case 5: {
        int64_t n = (int64_t)(((uint64_t)edx << 32) | eax), dv = (int32_t)d;
        // INT64_MIN / -1 has no 64-bit result and would trap in this very function, so it is
        // sorted out before the division below.
        if (dv == 0 || (n == INT64_MIN && dv == -1))
            return true;
        int64_t q = n / dv;
        return q < INT32_MIN || q > INT32_MAX;
    }
    }
    // Reached only for a kind outside 0 to 5; answering true keeps such a kind away from host_div.
    return true;
}

// Runs each of the six helpers on 3000 operand sets. faults() decides which sets must raise and
// leave the registers alone; the others are divided by the host too, and both registers must match
// in full.
TEST_F(IntHelpers, DivisionMatchesHost)
{
    void (*const helpers[6])(uint32_t) = {divb_AL, idivb_AL, divw_AX, idivw_AX, divl_EAX, idivl_EAX};
    const char *names[6] = {"divb", "idivb", "divw", "idivw", "divl", "idivl"};
    std::mt19937 rng(1234);
    // Values around the sign and width limits of 8, 16 and 32 bits, where quotients start or stop
    // fitting.
    const uint32_t edge[] = {0, 1, 2, 7, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};
    for (int kind = 0; kind < 6; kind++) {
        int checked = 0, faulted = 0;
        for (int i = 0; i < 3000; i++) {
            // The first 169 rounds pair every edge value for EAX with every one for EDX (13 * 13),
            // before the override below. Later rounds are random, with EDX and the divisor shifted
            // right by a random amount so that small values occur as well.
            uint32_t eax = i < 169 ? edge[i % 13] : rng(), edx = i < 169 ? edge[i / 13] : rng() >> (rng() % 32);
            uint32_t d = i < 169 ? edge[(i * 7) % 13] : rng() >> (rng() % 32);
            if (i % 3 == 0)
                edx = (int32_t)eax < 0 ? 0xffffffff : 0;  // sign-extended dividends often fit
            DivResult g = guest_div(env, helpers[kind], eax, edx, d);
            if (faults(kind, eax, edx, d)) {
                faulted++;
                EXPECT_TRUE(g.fault) << names[kind] << std::hex << " eax=" << eax << " edx=" << edx << " d=" << d;
                EXPECT_EQ(g.eax, eax) << names[kind] << ": a divide error changes no register";
                EXPECT_EQ(g.edx, edx);
                continue;
            }
            DivResult h = host_div(kind, eax, edx, d);
            checked++;
            EXPECT_FALSE(g.fault) << names[kind];
            EXPECT_EQ(g.eax, h.eax) << names[kind] << std::hex << " eax=" << eax << " edx=" << edx << " d=" << d;
            EXPECT_EQ(g.edx, h.edx) << names[kind] << std::hex << " eax=" << eax << " edx=" << edx << " d=" << d;
        }
        // Guards the test itself: operands that nearly all fault, or hardly ever do, would leave
        // one of the two branches above almost unchecked.
        EXPECT_GT(checked, 100) << names[kind];
        EXPECT_GT(faulted, 10) << names[kind];
    }
    // The cases a careless implementation traps on.
    EXPECT_TRUE(guest_div(env, idivw_AX, 0x0000, 0x8000, 0xffff).fault);
    // The most negative 64-bit dividend over -1; the quotient 2^63 fits neither the guest register
    // nor a host int64_t.
    EXPECT_TRUE(guest_div(env, idivl_EAX, 0, 0x80000000, 0xffffffff).fault);
    EXPECT_TRUE(guest_div(env, divb_AL, 0x0100, 0, 1).fault);
    // -7 / 2 truncates toward zero: quotient -3 and remainder -1, which takes the sign of the
    // dividend.
    DivResult r = guest_div(env, idivl_EAX, 0xfffffff9, 0xffffffff, 2);
    EXPECT_EQ(r.eax, (uint32_t)-3);
    EXPECT_EQ(r.edx, (uint32_t)-1);
}

// Runs RCL or RCR of width W on the host with a chosen carry going in, and stores the host's
// EFLAGS through flags. POPF loads CF right before the rotate and PUSHF saves the result right
// after it, so nothing in between can alter the flags. Every operand sits in a register, so moving
// the stack pointer disturbs no address.
template <int W, bool Left> uint32_t host_rotate(uint32_t v, uint32_t count, bool cf, uint32_t *flags)
{
    // Bit 1 of EFLAGS is the reserved bit that reads as one.
    uint32_t fl, fin = 0x2 | (cf ? CC_C : 0);
    if constexpr (W == 8 && Left)
        asm("push %[fin]\n\tpopf\n\trclb %%cl, %b0\n\tpushf\n\tpop %[fl]" : "+q"(v), [fl] "=&r"(fl) : "c"(count), [fin] "r"(fin) : "cc");
    else if constexpr (W == 8)
        asm("push %[fin]\n\tpopf\n\trcrb %%cl, %b0\n\tpushf\n\tpop %[fl]" : "+q"(v), [fl] "=&r"(fl) : "c"(count), [fin] "r"(fin) : "cc");
    else if constexpr (W == 16 && Left)
        asm("push %[fin]\n\tpopf\n\trclw %%cl, %w0\n\tpushf\n\tpop %[fl]" : "+r"(v), [fl] "=&r"(fl) : "c"(count), [fin] "r"(fin) : "cc");
    else if constexpr (W == 16)
        asm("push %[fin]\n\tpopf\n\trcrw %%cl, %w0\n\tpushf\n\tpop %[fl]" : "+r"(v), [fl] "=&r"(fl) : "c"(count), [fin] "r"(fin) : "cc");
    else if constexpr (Left)
        asm("push %[fin]\n\tpopf\n\trcll %%cl, %0\n\tpushf\n\tpop %[fl]" : "+r"(v), [fl] "=&r"(fl) : "c"(count), [fin] "r"(fin) : "cc");
    else
        asm("push %[fin]\n\tpopf\n\trcrl %%cl, %0\n\tpushf\n\tpop %[fl]" : "+r"(v), [fl] "=&r"(fl) : "c"(count), [fin] "r"(fin) : "cc");
    *flags = fl;
    return v;
}

// Compares one helper with the host for each value, for counts 0 to 39 and for both carries.
// Counts above 31 are included because the processor uses only the low five bits of the count.
template <int W, bool Left> void check_rotate(X86CPUState *env, uint32_t (*helper)(uint32_t, uint32_t))
{
    // A shift by 32 is undefined in C++, hence the separate case for the full width.
    const uint32_t mask = W == 32 ? 0xffffffffu : (1u << W) - 1;
    const uint32_t values[] = {0, 1, 0x80, 0x81, 0x8000, 0x12345678, 0x80000001, 0xffffffff, 0x5a5a5a5a};
    for (uint32_t v0 : values) {
        uint32_t v = v0 & mask;
        for (uint32_t count = 0; count < 40; count++) {
            for (int cf = 0; cf < 2; cf++) {
                // The lazy flags hold ZF and SF besides CF; they must pass through unchanged.
                env->cc_op = CC_OP_EFLAGS;
                // OF starts set, so a rotation by one whose result needs OF clear must really
                // clear it.
                env->cc_src = (cf ? CC_C : 0) | CC_Z | CC_O;
                uint32_t got = helper(v, count);
                uint32_t flags;
                uint32_t want = host_rotate<W, Left>(v, count, cf, &flags);
                // The carry takes part as an extra bit, so a byte rotates through 9 positions and
                // a word through 17. For W = 8, count 9 reduces to 0 and count 10 to 1; at 32 bits
                // the masked count is already below 33.
                const uint32_t reduced = W == 32 ? (count & 31) : (count & 31) % (W + 1);
                if (reduced == 0) {
                    // When nothing moves, the helper puts all ones in cc_tmp instead of flags, to
                    // say that the flags stay as they were.
                    EXPECT_EQ(env->cc_tmp, 0xffffffffu) << W << " count " << count;
                    EXPECT_EQ(got, v);
                    continue;
                }
                EXPECT_EQ(got & mask, want & mask) << (Left ? "rcl" : "rcr") << W << std::hex << " v=" << v
                                                   << " count=" << count << " cf=" << cf;
                EXPECT_EQ(env->cc_tmp & CC_C, flags & CC_C) << (Left ? "rcl" : "rcr") << W << " v=" << v << " count=" << count;
                // OF is defined for rotations by one only.
                if (reduced == 1) {
                    EXPECT_EQ(env->cc_tmp & CC_O, flags & CC_O) << (Left ? "rcl" : "rcr") << W << " v=" << v;
                }
                // cc_tmp carries the complete new flags, so ZF from cc_src must still be in it.
                EXPECT_EQ(env->cc_tmp & CC_Z, CC_Z);
            }
        }
    }
}

TEST_F(IntHelpers, RotateThroughCarryMatchesHost)
{
    check_rotate<8, true>(env, rclb);
    check_rotate<8, false>(env, rcrb);
    check_rotate<16, true>(env, rclw);
    check_rotate<16, false>(env, rcrw);
    check_rotate<32, true>(env, rcll);
    check_rotate<32, false>(env, rcrl);
    // RCR of 0x01 by one with CF set: 0x80, CF and OF set.
    env->cc_op = CC_OP_EFLAGS;
    env->cc_src = CC_C;
    // The carry enters at bit 7 and bit 0 leaves into CF. For RCR, OF is the exclusive or of the
    // two top result bits, here 1 ^ 0.
    EXPECT_EQ(rcrb(0x01, 1) & 0xff, 0x80u);
    EXPECT_EQ(env->cc_tmp & (CC_C | CC_O), CC_C | CC_O);
}

// Names the instruction that host_adjust runs; the kinds table below pairs each value with the
// guest helper for it.
enum class Adjust { Daa, Das, Aaa, Aas };

// Adjusts *eax in place with the host's own instruction and returns the arithmetic flags. These
// four instructions do not exist in 64-bit mode, so this builds only for a 32-bit x86 host.
uint32_t host_adjust(Adjust a, uint32_t *eax, uint32_t flags_in)
{
    uint32_t fl = 0, fin = 0x2 | flags_in;
    uint32_t ax = *eax;
    switch (a) {
    case Adjust::Daa: asm("push %[fin]\n\tpopf\n\tdaa\n\tpushf\n\tpop %[fl]" : "+a"(ax), [fl] "=&r"(fl) : [fin] "r"(fin) : "cc"); break;
    case Adjust::Das: asm("push %[fin]\n\tpopf\n\tdas\n\tpushf\n\tpop %[fl]" : "+a"(ax), [fl] "=&r"(fl) : [fin] "r"(fin) : "cc"); break;
    case Adjust::Aaa: asm("push %[fin]\n\tpopf\n\taaa\n\tpushf\n\tpop %[fl]" : "+a"(ax), [fl] "=&r"(fl) : [fin] "r"(fin) : "cc"); break;
    case Adjust::Aas: asm("push %[fin]\n\tpopf\n\taas\n\tpushf\n\tpop %[fl]" : "+a"(ax), [fl] "=&r"(fl) : [fin] "r"(fin) : "cc"); break;
    }
    *eax = ax;
    return fl & CC_ALL;
}

// Tries every AL with the four CF and AF combinations and three AH values, 3072 inputs per
// instruction, and compares the whole of EAX and the defined flags.
TEST_F(IntHelpers, DecimalAdjustMatchesHost)
{
    struct {
        Adjust kind;
        void (*helper)();
        uint32_t defined;  // OF is undefined after all four; SF, ZF, PF after AAA and AAS
        const char *name;
    } kinds[] = {
        {Adjust::Daa, daa, CC_C | CC_A | CC_S | CC_Z | CC_P, "daa"},
        {Adjust::Das, das, CC_C | CC_A | CC_S | CC_Z | CC_P, "das"},
        {Adjust::Aaa, aaa, CC_C | CC_A, "aaa"},
        {Adjust::Aas, aas, CC_C | CC_A, "aas"},
    };
    int failures = 0;
    for (const auto &k : kinds)
        for (uint32_t al = 0; al < 256; al++)
            for (uint32_t flags : {0u, CC_C, CC_A, CC_C | CC_A})
                for (uint32_t ah : {0x00u, 0x05u, 0xffu}) {
                    // The upper half holds a pattern that must survive. AH of 0xff shows the carry
                    // wrapping: AAA on AX 0xff0b leaves 0x0001.
                    const uint32_t eax0 = 0xabcd0000 | (ah << 8) | al;
                    uint32_t host = eax0;
                    uint32_t hf = host_adjust(k.kind, &host, flags);
                    env->regs[R_EAX] = eax0;
                    env->cc_op = CC_OP_EFLAGS;
                    env->cc_src = flags;
                    k.helper();
                    // Only mismatches advance the counter, and only the first ten over all four
                    // instructions are printed; the test has already failed by then.
                    if ((env->regs[R_EAX] != host || (env->cc_src & k.defined) != (hf & k.defined)) && failures++ < 10)
                        ADD_FAILURE() << k.name << std::hex << " eax=" << eax0 << " flags=" << flags << ": guest "
                                      << env->regs[R_EAX] << "/" << env->cc_src << ", host " << host << "/" << hf;
                }
}

TEST_F(IntHelpers, BitScansCountsAndCrc)
{
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; i++) {
        uint32_t x = rng() >> (rng() % 32);
        // Zero is left out because the bit scans and __builtin_clz give no defined result for it.
        if (!x)
            continue;
        uint32_t hf, hr;
        asm("bsfl %1, %0" : "=r"(hf) : "r"(x) : "cc");
        asm("bsrl %1, %0" : "=r"(hr) : "r"(x) : "cc");
        EXPECT_EQ(bsf(x), hf) << std::hex << x;
        EXPECT_EQ(bsr(x), hr) << std::hex << x;
        EXPECT_EQ(lzcnt(x, 32), (uint32_t)__builtin_clz(x));
        // The second argument of popcnt selects the operand size: 2 counts all 32 bits, 1 the low
        // 16.
        EXPECT_EQ(popcnt(x, 2), (uint32_t)__builtin_popcount(x));
        EXPECT_EQ(popcnt(x, 1), (uint32_t)__builtin_popcount(x & 0xffff));
        EXPECT_EQ(env->cc_src, 0u);
    }
    EXPECT_EQ(lzcnt(0, 16), 16u);
    EXPECT_EQ(lzcnt(1, 32), 31u);
    EXPECT_EQ(lzcnt(0x80, 16), 8u);
    // With a width of 0, lzcnt returns the index of the highest set bit, 7 for 0x80, where width
    // 16 above counts 8 leading zeros.
    EXPECT_EQ(lzcnt(0x80, 0), 7u);
    EXPECT_EQ(popcnt(0, 2), 0u);
    EXPECT_EQ(env->cc_src, CC_Z);
    EXPECT_EQ(popcnt(0xffffffff, 2), 32u);
    EXPECT_EQ(env->cc_src, 0u);
    EXPECT_EQ(popcnt(0xffff0000, 1), 0u);
    EXPECT_EQ(env->cc_src, 0u);  // ZF only for an all-zero argument

    // The helper does not invert the state itself, so a caller wanting the usual checksum does it
    // before and after, as the next case does.
    EXPECT_EQ(crc32(0, 0x01, 8), 0xf26b8303u);
    // CRC-32C of "123456789" with the usual inversions is 0xe3069283.
    uint32_t c = 0xffffffff;
    for (char ch : std::string("123456789"))
        c = crc32(c, (uint8_t)ch, 8);
    EXPECT_EQ(~c, 0xe3069283u);
    // Wider steps agree with byte steps.
    uint32_t a = 0x1234, b = 0x1234;
    a = crc32(a, 0xdeadbeef, 32);
    // Bytes go in lowest first: 0xef, 0xbe, 0xad, 0xde.
    for (int i = 0; i < 4; i++)
        b = crc32(b, (0xdeadbeef >> (8 * i)) & 0xff, 8);
    EXPECT_EQ(a, b);
    EXPECT_EQ(crc32(7, 0xbeef, 16), crc32(crc32(7, 0xef, 8), 0xbe, 8));
}

TEST_F(IntHelpers, Cmpxchg8bAndBoundInGuestMemory)
{
    test_ram_ensure();
    // Makes room for the page directory and page table that the read-only case builds further
    // down.
    test_ram_clear(0x100000, 0x104000);
    phys_store_u64(0x5000, 0x1111111122222222ull);
    env->regs[R_EDX] = 0x11111111;
    env->regs[R_EAX] = 0x22222222;
    env->regs[R_ECX] = 0x33333333;
    env->regs[R_EBX] = 0x44444444;
    // CF is set beforehand to show that the helper changes ZF and no other flag.
    env->cc_src = CC_C;
    EXPECT_FALSE(catch_raise(env, [] { cmpxchg8b(0x5000); }).jumped);
    EXPECT_EQ(phys_load_u64(0x5000), 0x3333333344444444ull);
    EXPECT_EQ(env->cc_src, CC_C | CC_Z);
    // EDX:EAX still holds the old value, so this compare fails: ZF must go from set to clear and
    // the memory operand must land in EDX:EAX.
    env->cc_src = CC_Z;
    catch_raise(env, [] { cmpxchg8b(0x5000); });
    EXPECT_EQ(env->regs[R_EDX], 0x33333333u);
    EXPECT_EQ(env->regs[R_EAX], 0x44444444u);
    EXPECT_EQ(env->cc_src, 0u);

    // On a read-only page a mismatch still faults and leaves EDX:EAX alone.
    env->cr[3] = 0x100000;
    // Without WP a supervisor write would ignore the read-only bit and no fault would come.
    env->cr[0] |= CR0_PG_MASK | CR0_WP_MASK | CR0_PE_MASK;
    phys_store_u32(0x100000, 0x101000 | 0x7);
    phys_store_u32(0x101000 + 5 * 4, 0x5000 | 0x5);  // present, user, read-only
    // Translations cached while paging was off would otherwise hide the new tables.
    tlb_flush_all(env);
    env->regs[R_EDX] = 0;
    env->regs[R_EAX] = 0;
    Raised r = catch_raise(env, [] { cmpxchg8b(0x5000); });
    EXPECT_EQ(r.pending, EXCP0E_PAGE);
    // Bit 0 says the page was present, bit 1 that the access was a write; bit 2 is clear for
    // supervisor mode.
    EXPECT_EQ(r.error_code, 0x3);
    EXPECT_EQ(env->regs[R_EDX], 0u);
    EXPECT_EQ(env->regs[R_EAX], 0u);
    // Paging goes off again, as the BOUND operands at 0x6000 have no entry in the page table.
    env->cr[0] &= ~(CR0_PG_MASK | CR0_WP_MASK);
    tlb_flush_all(env);

    // Signed word bounds -2 and 5, both inclusive. Index 0xffff is -1 and passes; 6 lies just
    // above and 0xfffd, which is -3, just below.
    phys_store_u16(0x6000, (uint16_t)-2);
    phys_store_u16(0x6002, 5);
    env->exc_previous = -1;
    EXPECT_FALSE(catch_raise(env, [] { boundw(0x6000, 0xffff); }).jumped);
    EXPECT_FALSE(catch_raise(env, [] { boundw(0x6000, 0x10005); }).jumped);  // the index is its low 16 bits
    EXPECT_EQ(catch_raise(env, [] { boundw(0x6000, 6); }).pending, EXCP05_BOUND);
    EXPECT_EQ(catch_raise(env, [] { boundw(0x6000, 0xfffd); }).pending, EXCP05_BOUND);
    phys_store_u32(0x6010, (uint32_t)-100);
    phys_store_u32(0x6014, 100000);
    EXPECT_FALSE(catch_raise(env, [] { boundl(0x6010, 99999); }).jumped);
    EXPECT_EQ(catch_raise(env, [] { boundl(0x6010, (uint32_t)-101); }).pending, EXCP05_BOUND);
}

} // namespace
