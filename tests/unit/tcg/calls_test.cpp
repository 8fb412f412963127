// Helper calls of every register-argument class with 32- and 64-bit arguments and results,
// globals around calls, and register pressure forcing spills.
#include <cstdarg>

#include "tcg_test.h"

namespace {

using CallTest = TcgTest;

// Call ops take a helper's address as a 32-bit value, so this narrowing keeps the address whole
// only where pointers are 32 bits wide.
uint32_t as_u32(const void *fn)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

#define NOINLINE __attribute__((noinline))

// Each argument has its own weight, so swapping two of the test's values changes the sum.
// Arithmetic wraps at 32 bits: 1, 2, 3, 4, 0xffffffff gives 1 + 6 + 15 + 28 - 11 = 39.
NOINLINE uint32_t c0_five(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    return a + 3 * b + 5 * c + 7 * d + 11 * e;
}
// regparm(1) passes a in eax and leaves b on the stack. 7 and 9 give 7009, while swapped they
// would give 9007.
NOINLINE __attribute__((regparm(1))) uint32_t c1_two(uint32_t a, uint32_t b)
{
    return a * 1000 + b;
}
// With regparm(2) only edx is left after a, too little for b, so both halves of b go on the stack.
// The shift carries bits from the low half into the high one, so a lost or swapped half shows.
NOINLINE __attribute__((regparm(2))) uint64_t c2_u32_u64(uint32_t a, uint64_t b)
{
    return (b << 4) + a;
}
// a and b take eax and edx; c needs two registers where one is left, so it is passed on the stack.
// The sum is 64-bit from the start: 0x8000000000000001 * 3 wraps to 0x8000000000000003, and adding
// 99 gives 0x8000000000000066.
NOINLINE __attribute__((regparm(3))) uint64_t c3_u32_u32_u64(uint32_t a, uint32_t b, uint64_t c)
{
    return c * 3 + a - b;
}
// a fills eax and edx, b takes ecx and c goes on the stack. The result uses bits 16 to 47 of a ^
// c, so both halves of each wide argument count: the test's values give 0x00ffff00 + 3.
NOINLINE __attribute__((regparm(3))) uint32_t c3_u64_u32_u64(uint64_t a, uint32_t b, uint64_t c)
{
    return static_cast<uint32_t>((a ^ c) >> 16) + b;
}
// The wide argument sits in edx and ecx, after a in eax, and c is on the stack. 0x100000000 - 1
// borrows from the high half, and c lands in bits 40 and up: 0xab00ffffffff.
NOINLINE __attribute__((regparm(3))) uint64_t c3_u32_u64_u32(uint32_t a, uint64_t b, uint32_t c)
{
    return b - a + (static_cast<uint64_t>(c) << 40);
}
// One register cannot hold the 64-bit a, so a goes on the stack whole. The shift pulls the low
// byte of its high half into the result: 0xabcdef0123 gives 0xabcdef01, plus 2.
NOINLINE __attribute__((regparm(1))) uint32_t c1_u64(uint64_t a, uint32_t b)
{
    return static_cast<uint32_t>(a >> 8) + b;
}
NOINLINE uint64_t c0_many(uint32_t first, ...)
{
    // 33 stack words: first, then 32 more 32-bit words
    va_list ap;
    va_start(ap, first);
    uint64_t sum = first;
    // Multiplying before each addition makes the result depend on the order of the words. The
    // count is fixed, so a caller must pass exactly 32 words after first.
    for (int i = 1; i < 33; i++)
        sum = sum * 31 + va_arg(ap, uint32_t);
    va_end(ap);
    return sum;
}

struct CallArg {
    bool wide;
    // Only the low 32 bits are used when wide is false.
    uint64_t value;
};

struct CallCase {
    const char *name;
    const void *fn;
    // Number of register arguments handed to tcg_emit_call; it has to agree with the regparm
    // attribute of fn, or the helper looks for its arguments in the wrong places.
    uint32_t cls;
    bool wide_result;
    std::vector<CallArg> args;
    // A 32-bit result is stored here zero-extended, which matches got in emit_and_check, whose
    // high half stays 0 for narrow results.
    uint64_t expected;
};

// Arguments come from memory globals (64-bit ones from g pairs), a mix of registers and memory.
void emit_and_check(const CallCase &c, bool args_as_constants)
{
    tcg_test_setup();
    tcg_begin_block(&tcg_ctx);
    std::vector<int> temps;
    // Next free global. A wide argument uses two, low half first, so the widest case here takes
    // five and stays clear of g14 and g15, which receive the result.
    int slot = 0;
    for (const CallArg &a : c.args) {
        if (args_as_constants) {
            temps.push_back(a.wide ? tcg_const_temp64(static_cast<uint32_t>(a.value), static_cast<uint32_t>(a.value >> 32))
                                   : tcg_const_temp32(static_cast<uint32_t>(a.value)));
            continue;
        }
        int t = a.wide ? tcg_new_temp64(0) : tcg_new_temp32(0);
        // This store happens now, while the move below is only recorded; the block reads the
        // global when test_run enters it.
        test_env.g[slot] = static_cast<uint32_t>(a.value);
        tcg_emit_op(TCG_OP_MOV_I32, t, tcg_g[slot++]);
        if (a.wide) {
            test_env.g[slot] = static_cast<uint32_t>(a.value >> 32);
            tcg_emit_op(TCG_OP_MOV_I32, t + 1, tcg_g[slot++]);
        }
        temps.push_back(t);
    }
    // Bit 0 marks a 64-bit result and bit i + 1 a 64-bit argument i. For a wide result with
    // arguments of 32, 64 and 32 bits the mask is 1 | 4 = 5.
    unsigned size_mask = c.wide_result ? 1 : 0;
    for (size_t i = 0; i < c.args.size(); i++)
        if (c.args[i].wide)
            size_mask |= 2u << i;
    int fn = tcg_const_temp32(as_u32(c.fn));
    int r = c.wide_result ? tcg_new_temp64(0) : tcg_new_temp32(0);
    // The count is in arguments, not words: a wide one is listed once, by the first temporary of
    // its pair.
    tcg_emit_call(&tcg_ctx, fn, c.cls, size_mask, r, static_cast<int>(temps.size()), temps.data());
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[14], r);
    if (c.wide_result)
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[15], r + 1);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    uint64_t got = test_env.g[14];
    if (c.wide_result)
        got |= static_cast<uint64_t>(test_env.g[15]) << 32;
    EXPECT_EQ(got, c.expected) << c.name << (args_as_constants ? " (constant arguments)" : "");
}

TEST_F(CallTest, EveryRegisterClassWithNarrowAndWideValues)
{
    std::vector<CallCase> cases = {
        {"class 0, five stack words", reinterpret_cast<const void *>(c0_five), 0, false,
         {{false, 1}, {false, 2}, {false, 3}, {false, 4}, {false, 0xffffffff}}, c0_five(1, 2, 3, 4, 0xffffffff)},
        {"class 1, register and stack", reinterpret_cast<const void *>(c1_two), 1, false,
         {{false, 7}, {false, 9}}, c1_two(7, 9)},
        {"class 2, 64-bit second argument", reinterpret_cast<const void *>(c2_u32_u64), 2, true,
         {{false, 5}, {true, 0x0123456789abcdefull}}, c2_u32_u64(5, 0x0123456789abcdefull)},
        {"class 3, 64-bit third argument", reinterpret_cast<const void *>(c3_u32_u32_u64), 3, true,
         {{false, 100}, {false, 1}, {true, 0x8000000000000001ull}}, c3_u32_u32_u64(100, 1, 0x8000000000000001ull)},
        {"class 3, 64-bit first and third", reinterpret_cast<const void *>(c3_u64_u32_u64), 3, false,
         {{true, 0xffff0000ffff0000ull}, {false, 3}, {true, 0x00ff00ff00ff00ffull}},
         c3_u64_u32_u64(0xffff0000ffff0000ull, 3, 0x00ff00ff00ff00ffull)},
        {"class 3, 64-bit middle", reinterpret_cast<const void *>(c3_u32_u64_u32), 3, true,
         {{false, 1}, {true, 0x100000000ull}, {false, 0xab}}, c3_u32_u64_u32(1, 0x100000000ull, 0xab)},
        {"class 1, 64-bit first", reinterpret_cast<const void *>(c1_u64), 1, false,
         {{true, 0xabcdef0123ull}, {false, 2}}, c1_u64(0xabcdef0123ull, 2)},
    };
    // Both passes expect the same result, but the arguments reach the call differently: first as
    // values loaded at run time, then as constants known during translation.
    for (const CallCase &c : cases) {
        emit_and_check(c, false);
        emit_and_check(c, true);
    }
}

TEST_F(CallTest, ManyStackArgumentsLowerTheStack)
{
    CallCase c{"33 stack words", reinterpret_cast<const void *>(c0_many), 0, true, {}, 0};
    uint32_t w[33];
    for (int i = 0; i < 33; i++) {
        // Distinct words, from 7 up to 0x20007, so a skipped or repeated stack slot changes the
        // hash.
        w[i] = 0x1000u * i + 7;
        c.args.push_back({false, w[i]});
    }
    c.expected = c0_many(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
                         w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23], w[24],
                         w[25], w[26], w[27], w[28], w[29], w[30], w[31], w[32]);
    // Constants only: loading 33 words from globals would run over g14 and g15, where the result
    // goes.
    emit_and_check(c, true);
}

TEST_F(CallTest, HelpersAreEnteredWithTheStackAligned)
{
    // These take 0, 4, 20 and 132 bytes of stack; all but the first need 12 bytes of padding to
    // reach a multiple of 16.
    for (int nargs : {0, 1, 5, 33}) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        std::vector<int> args;
        for (int i = 0; i < nargs; i++)
            args.push_back(tcg_const_temp32(static_cast<uint32_t>(i)));
        int fn = tcg_const_temp32(as_u32(reinterpret_cast<const void *>(test_esp_probe)));
        tcg_emit_call(&tcg_ctx, fn, 0, 0, -1, nargs, args.data());
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        // A value that fails the check, since (1 + 4) % 16 is 5, so a probe that never ran is
        // noticed.
        test_probe_esp = 1;
        test_run();
        // The call has pushed a 4-byte return address, so adding 4 gives the stack pointer just
        // before it, which must be a multiple of 16.
        EXPECT_EQ((test_probe_esp + 4) % 16, 0u) << nargs << " stack arguments";
    }
}

TEST_F(CallTest, SixtyFourBitArgumentNeverStraddlesRegistersAndStack)
{
    // The address is never called: the test reads the recorded parameters and generates no code.
    // This constant's movi takes the first two parameter words, hence the 2 in the offsets below.
    int fn = tcg_const_temp32(0x1234);
    int a = tcg_new_temp32(0), b = tcg_new_temp32(0), q = tcg_new_temp64(0);
    const int args3[] = {a, b, q};
    tcg_emit_call(&tcg_ctx, fn, 3, 1 << 3, -1, 3, args3);
    const int args2[] = {a, q};
    tcg_emit_call(&tcg_ctx, fn, 2, 1 << 2, -1, 2, args2);
    int r = tcg_new_temp64(0);
    tcg_emit_call(&tcg_ctx, fn, 3, 1, r, 1, &a);
    // first call: header(1) a b q q+1 fn flags trailer
    EXPECT_EQ(op_params[2 + 6] & TCG_CALL_TYPE_MASK, 2u) << "class 3 with a 64-bit third argument";
    // The trailer repeats the op's length in words, header and trailer included, so the second
    // call starts 8 words on.
    EXPECT_EQ(op_params[2 + 7], 8u);
    const uint32_t *second = op_params + 2 + 8;
    // This call is one word shorter, 7 in all: header, a, q, q+1, fn, flags, trailer. Its class
    // drops to 1 because q no longer fits beside a.
    EXPECT_EQ(second[5] & TCG_CALL_TYPE_MASK, 1u) << "class 2 with a 64-bit second argument";
    const uint32_t *third = second + 7;
    EXPECT_EQ(third[0] >> 16, 2u) << "a 64-bit result has two output words";
    EXPECT_EQ(third[1], static_cast<uint32_t>(r));
    EXPECT_EQ(third[2], static_cast<uint32_t>(r + 1));
}

// A helper that reads and writes the CPU state stand-in directly, as run-time helpers do.
NOINLINE void bump_g0_from_g1()
{
    test_env.g[0] = test_env.g[1] * 2 + 1;
}

TEST_F(CallTest, GlobalsAreInMemoryAcrossCallsThatMayTouchThem)
{
    test_env.g[1] = 1; // overwritten below before the call
    int fn = tcg_const_temp32(as_u32(reinterpret_cast<const void *>(bump_g0_from_g1)));
    tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[1], 20);
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], tcg_const_temp32(1)); // g1 = 21, in a register
    // Neither pure nor given arguments: the helper reaches g1 only through memory. If the add were
    // not stored first, it would read an older g1 and g0 would not be 21 * 2 + 1 = 43.
    tcg_emit_call(&tcg_ctx, fn, 0, 0, -1, 0, nullptr);
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[0], tcg_const_temp32(1000)); // sees the helper's g0
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    EXPECT_EQ(test_env.g[0], 43u);
    EXPECT_EQ(test_env.g[2], 1043u);
}

TEST_F(CallTest, FunctionAddressInATemporaryIsCalledThroughARegister)
{
    test_env.g[3] = as_u32(reinterpret_cast<const void *>(c1_two));
    int fn = tcg_new_temp32(0);
    // Loaded from a global, the address is unknown during translation, unlike the constant
    // addresses of the other tests.
    tcg_emit_op(TCG_OP_MOV_I32, fn, tcg_g[3]);
    int args[] = {tcg_const_temp32(4), tcg_const_temp32(2)};
    int r = tcg_new_temp32(0);
    tcg_emit_call(&tcg_ctx, fn, 1, 0, r, 2, args);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[0], r);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    EXPECT_EQ(test_env.g[0], 4002u);
}

// Twelve values alive at once: more than the seven allocatable registers.
TEST_F(CallTest, RegisterPressureSpillsAndReloads)
{
    constexpr int N = 12;
    int t[N];
    for (int i = 0; i < N; i++) {
        test_env.g[i] = 0x100u * (i + 1);
        t[i] = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ADD_I32, t[i], tcg_g[i], tcg_const_temp32(static_cast<uint32_t>(i)));
    }
    // Use them in reverse so the earliest (spilled) ones must come back from the frame.
    int acc = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOVI_I32, acc, 0);
    for (int i = N - 1; i >= 0; i--) {
        tcg_emit_op(TCG_OP_MUL_I32, acc, acc, tcg_const_temp32(3));
        tcg_emit_op(TCG_OP_XOR_I32, acc, acc, t[i]);
    }
    // and every value once more, still live after the chain
    for (int i = 0; i < N; i++)
        tcg_emit_op(TCG_OP_SUB_I32, tcg_g[i], t[i], tcg_const_temp32(1));
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[15], acc);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    // Same order as the emitted chain, from t[11] = 0xc0b down: the first step gives 0xc0b, the
    // second 0x2421 ^ 0xb0a.
    uint32_t want = 0;
    for (int i = N - 1; i >= 0; i--)
        want = (want * 3) ^ (0x100u * (i + 1) + i);
    EXPECT_EQ(test_env.g[15], want);
    for (int i = 0; i < N; i++)
        EXPECT_EQ(test_env.g[i], 0x100u * (i + 1) + i - 1) << i;
    EXPECT_GT(tcg_ctx.current_frame_offset, tcg_ctx.frame_start) << "no spill slot was used";
}

TEST_F(CallTest, SpillFrameOverflowIsFatal)
{
    tcg_set_spill_frame(&tcg_ctx, TCG_REG_EBP, offsetof(TestEnv, scratch), 8); // two slots
    tcg_begin_block(&tcg_ctx);
    constexpr int N = 10;
    int t[N];
    for (int i = 0; i < N; i++) {
        t[i] = tcg_new_temp32(0);
        // All ten sums are live until the moves below, so with seven registers at least three need
        // a slot and the frame has two.
        tcg_emit_op(TCG_OP_ADD_I32, t[i], tcg_g[i], tcg_g[i]);
    }
    for (int i = 0; i < N; i++)
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[i], t[i]);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    EXPECT_DEATH(test_generate(test_code_buffer()), "^tcg/regalloc:[0-9]+: tcg fatal error");
    // The death statement runs in a child process, but the small frame was set in this one, so it
    // is put back here.
    tcg_set_spill_frame(&tcg_ctx, TCG_REG_EBP, offsetof(TestEnv, scratch), sizeof test_env.scratch);
}

TEST_F(CallTest, CallClassAboveThreeIsFatal)
{
    int fn = tcg_const_temp32(0x1000);
    // Recording the call succeeds; the class is rejected only when code is generated.
    tcg_emit_call(&tcg_ctx, fn, 4, 0, -1, 0, nullptr);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    EXPECT_DEATH(test_generate(test_code_buffer()), "tcg fatal error");
}

} // namespace
