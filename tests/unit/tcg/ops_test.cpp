// Every integer op generated, run natively and checked against a reference evaluator, with
// operands in memory globals, as constants and as temporaries still needed after the op.
#include <cinttypes>
#include <sstream>

#include "tcg_test.h"

namespace {

const uint32_t kValues[] = {0, 1, 2, 0xffffffff, 0xfffffffe, 0x7fffffff, 0x80000000, 0x80000001,
                            31, 32, 127, 128, 0xffffff80, 0x12345678, 0xdeadbeef};

uint32_t reference(TcgOpcode opc, uint32_t a, uint32_t b)
{
    switch (opc) {
    case TCG_OP_ADD_I32: return a + b;
    case TCG_OP_SUB_I32: return a - b;
    case TCG_OP_MUL_I32: return a * b;
    case TCG_OP_AND_I32: return a & b;
    case TCG_OP_OR_I32: return a | b;
    case TCG_OP_XOR_I32: return a ^ b;
    case TCG_OP_SHL_I32: return a << (b & 31);
    case TCG_OP_SHR_I32: return a >> (b & 31);
    case TCG_OP_SAR_I32: return static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31));
    default: abort();
    }
}

// How the two operands reach the op.
enum Form { BOTH_GLOBALS, CONST_SECOND, CONST_FIRST, FIRST_STILL_NEEDED, BOTH_CONST };

struct BinaryCase {
    TcgOpcode opc;
    const char *name;
};

const BinaryCase kBinaryOps[] = {
    {TCG_OP_ADD_I32, "add"}, {TCG_OP_SUB_I32, "sub"}, {TCG_OP_MUL_I32, "mul"},
    {TCG_OP_AND_I32, "and"}, {TCG_OP_OR_I32, "or"},   {TCG_OP_XOR_I32, "xor"},
    {TCG_OP_SHL_I32, "shl"}, {TCG_OP_SHR_I32, "shr"}, {TCG_OP_SAR_I32, "sar"},
};

class BinaryOpTest : public TcgTest, public ::testing::WithParamInterface<std::tuple<BinaryCase, Form>> {};

TEST_P(BinaryOpTest, MatchesReference)
{
    auto [op, form] = GetParam();
    for (uint32_t a : kValues)
        for (uint32_t b : kValues) {
            tcg_test_setup();
            tcg_begin_block(&tcg_ctx);
            test_env.g[0] = a;
            test_env.g[1] = b;
            int ta, tb;
            switch (form) {
            case BOTH_GLOBALS:
                ta = tcg_g[0];
                tb = tcg_g[1];
                break;
            case CONST_SECOND:
                ta = tcg_g[0];
                tb = tcg_const_temp32(b);
                break;
            case CONST_FIRST:
                ta = tcg_const_temp32(a);
                tb = tcg_g[1];
                break;
            case BOTH_CONST:
                ta = tcg_const_temp32(a);
                tb = tcg_const_temp32(b);
                break;
            case FIRST_STILL_NEEDED:
            default:
                ta = tcg_new_temp32(0);
                tcg_emit_op(TCG_OP_MOV_I32, ta, tcg_g[0]);
                tb = tcg_g[1];
                break;
            }
            int t = tcg_new_temp32(0);
            tcg_emit_op(op.opc, t, ta, tb);
            tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], t);
            if (form == FIRST_STILL_NEEDED)
                tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], ta);
            tcg_emit_op(TCG_OP_EXIT_TB, 0x55);
            ASSERT_EQ(test_run(), 0x55u);
            EXPECT_EQ(test_env.g[2], reference(op.opc, a, b))
                << op.name << " 0x" << std::hex << a << ", 0x" << b << " form " << form;
            if (form == FIRST_STILL_NEEDED) {
                EXPECT_EQ(test_env.g[3], a) << op.name << ": the tied input was overwritten";
            }
        }
}

std::string binary_case_name(const ::testing::TestParamInfo<std::tuple<BinaryCase, Form>> &info)
{
    static const char *const forms[] = {"globals", "const2", "const1", "live1", "consts"};
    return std::string(std::get<0>(info.param).name) + "_" + forms[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(AllForms, BinaryOpTest,
                         ::testing::Combine(::testing::ValuesIn(kBinaryOps),
                                            ::testing::Values(BOTH_GLOBALS, CONST_SECOND, CONST_FIRST,
                                                              FIRST_STILL_NEEDED, BOTH_CONST)),
                         binary_case_name);

// Starts a block with a in g0:g1 and b in g2:g3; returns b's halves as the op will see them: the
// globals, or constants when b_const.
std::pair<int, int> begin_pair_block(uint64_t a, uint64_t b, bool b_const)
{
    tcg_test_setup();
    tcg_begin_block(&tcg_ctx);
    test_env.g[0] = static_cast<uint32_t>(a);
    test_env.g[1] = static_cast<uint32_t>(a >> 32);
    test_env.g[2] = static_cast<uint32_t>(b);
    test_env.g[3] = static_cast<uint32_t>(b >> 32);
    int bl = b_const ? tcg_const_temp32(static_cast<uint32_t>(b)) : tcg_g[2];
    int bh = b_const ? tcg_const_temp32(static_cast<uint32_t>(b >> 32)) : tcg_g[3];
    return {bl, bh};
}

// Starts a block with a in g0 and b in g1; returns b as the op will see it: g1, or a constant
// when b_const.
int begin_compare_block(uint32_t a, uint32_t b, bool b_const)
{
    tcg_test_setup();
    tcg_begin_block(&tcg_ctx);
    test_env.g[0] = a;
    test_env.g[1] = b;
    return b_const ? tcg_const_temp32(b) : tcg_g[1];
}

// Ends the block by storing the two-word temporary r:r+1 into g4:g5, runs it and returns g5:g4.
uint64_t run_storing_pair(int r)
{
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[5], r + 1);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    return test_env.g[4] | static_cast<uint64_t>(test_env.g[5]) << 32;
}

// Two-word results: add2, sub2, mulu2, div2, divu2.
TEST_F(TcgTest, DoubleWordOpsMatchReference)
{
    const uint64_t values64[] = {0, 1, 0xffffffffull, 0x100000000ull, 0xffffffffffffffffull,
                                 0x7fffffffffffffffull, 0x8000000000000000ull, 0x123456789abcdef0ull};
    for (uint64_t a : values64)
        for (uint64_t b : values64)
            for (int op = 0; op < 2; op++)
                for (int consts = 0; consts < 2; consts++) {
                    auto [bl, bh] = begin_pair_block(a, b, consts);
                    int r = tcg_new_temp64(0);
                    tcg_emit_op(op ? TCG_OP_SUB2_I32 : TCG_OP_ADD2_I32, r, r + 1, tcg_g[0], tcg_g[1], bl, bh);
                    uint64_t got = run_storing_pair(r);
                    uint64_t want = op ? a - b : a + b;
                    EXPECT_EQ(got, want) << (op ? "sub2 " : "add2 ") << std::hex << a << ", " << b;
                }

    for (uint32_t a : kValues)
        for (uint32_t b : kValues) {
            tcg_test_setup();
            tcg_begin_block(&tcg_ctx);
            test_env.g[0] = a;
            test_env.g[1] = b;
            int r = tcg_new_temp64(0);
            tcg_emit_op(TCG_OP_MULU2_I32, r, r + 1, tcg_g[0], tcg_g[1]);
            uint64_t got = run_storing_pair(r);
            EXPECT_EQ(got, static_cast<uint64_t>(a) * b) << "mulu2 " << std::hex << a << ", " << b;
        }

    // Dividends whose quotient fits 32 bits (the host divide would trap otherwise).
    struct DivCase {
        uint64_t dividend;
        uint32_t divisor;
    };
    const DivCase divs[] = {{0, 1}, {1, 1}, {7, 2}, {0xffffffffull, 0xffffffff}, {0x80000000ull, 1},
                            {0x100000000ull, 2}, {0x12345678abcdull, 0x9abcdef}, {0xfffffffeull, 0x7fffffff}};
    for (const DivCase &c : divs) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        test_env.g[0] = static_cast<uint32_t>(c.dividend);
        test_env.g[1] = static_cast<uint32_t>(c.dividend >> 32);
        test_env.g[2] = c.divisor;
        int r = tcg_new_temp64(0);
        tcg_emit_op(TCG_OP_DIVU2_I32, r, r + 1, tcg_g[0], tcg_g[1], tcg_g[2]);
        run_storing_pair(r);
        EXPECT_EQ(test_env.g[4], static_cast<uint32_t>(c.dividend / c.divisor));
        EXPECT_EQ(test_env.g[5], static_cast<uint32_t>(c.dividend % c.divisor));
    }
    const int32_t sdivs[][2] = {{0, 1}, {1, -1}, {-7, 2}, {7, -2}, {-0x7fffffff - 1, 1},
                                {0x7fffffff, -1}, {-1, 0x7fffffff}, {100, 7}};
    for (const auto &c : sdivs) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        test_env.g[0] = static_cast<uint32_t>(c[0]);
        test_env.g[1] = c[0] < 0 ? 0xffffffff : 0;
        int divisor = tcg_const_temp32(static_cast<uint32_t>(c[1])); // must come through a register
        int r = tcg_new_temp64(0);
        tcg_emit_op(TCG_OP_DIV2_I32, r, r + 1, tcg_g[0], tcg_g[1], divisor);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[5], r + 1);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[6], tcg_g[0]); // the dividend stays readable
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        test_run();
        EXPECT_EQ(static_cast<int32_t>(test_env.g[4]), c[0] / c[1]) << c[0] << " / " << c[1];
        EXPECT_EQ(static_cast<int32_t>(test_env.g[5]), c[0] % c[1]) << c[0] << " % " << c[1];
        EXPECT_EQ(static_cast<int32_t>(test_env.g[6]), c[0]);
    }
}

// add2/sub2 write the low word before reading the high words: a temporary that is both the
// tied low input and the high second operand must not be overwritten in between.
TEST_F(TcgTest, DoubleWordOpReusingTheTiedInputAsAnotherInput)
{
    for (int op = 0; op < 2; op++)
        for (int constant = 0; constant < 2; constant++) {
            tcg_test_setup();
            tcg_begin_block(&tcg_ctx);
            test_env.g[0] = 0x7f;
            test_env.g[1] = 0x1000;
            int t = constant ? tcg_const_temp32(0x7f) : tcg_new_temp32(0);
            if (!constant)
                tcg_emit_op(TCG_OP_MOV_I32, t, tcg_g[0]);
            int c = tcg_const_temp32(0x80000000);
            int r = tcg_new_temp64(0);
            tcg_emit_op(op ? TCG_OP_SUB2_I32 : TCG_OP_ADD2_I32, r, r + 1, t, tcg_g[1], c, t);
            run_storing_pair(r);
            uint64_t a = 0x7f | 0x1000ull << 32, b = 0x80000000 | 0x7full << 32;
            uint64_t want = op ? a - b : a + b;
            EXPECT_EQ(test_env.g[4] | static_cast<uint64_t>(test_env.g[5]) << 32, want) << op << constant;
        }
}

// Host-memory loads and stores through env and through a pointer in a temporary.
TEST_F(TcgTest, HostLoadsAndStores)
{
    const uint32_t values[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x80000000, 0xffffffff, 0x12348765};
    struct LoadCase {
        TcgOpcode opc;
        uint32_t (*ref)(uint32_t);
    };
    const LoadCase loads[] = {
        {TCG_OP_LD8U_I32, [](uint32_t v) { return v & 0xff; }},
        {TCG_OP_LD8S_I32, [](uint32_t v) { return static_cast<uint32_t>(static_cast<int8_t>(v)); }},
        {TCG_OP_LD16U_I32, [](uint32_t v) { return v & 0xffff; }},
        {TCG_OP_LD16S_I32, [](uint32_t v) { return static_cast<uint32_t>(static_cast<int16_t>(v)); }},
        {TCG_OP_LD_I32, [](uint32_t v) { return v; }},
    };
    for (const LoadCase &l : loads)
        for (uint32_t v : values)
            for (int through_pointer = 0; through_pointer < 2; through_pointer++) {
                tcg_test_setup();
                tcg_begin_block(&tcg_ctx);
                test_env.g[7] = v;
                int t = tcg_new_temp32(0);
                if (through_pointer) {
                    int base = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&test_env.g[7])));
                    tcg_emit_op(l.opc, t, base, 0);
                } else {
                    tcg_emit_op(l.opc, t, tcg_env, offsetof(TestEnv, g) + 7 * 4);
                }
                tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], t);
                tcg_emit_op(TCG_OP_EXIT_TB, 0);
                test_run();
                EXPECT_EQ(test_env.g[2], l.ref(v)) << tcg_op_defs[l.opc].name << " 0x" << std::hex << v;
            }

    struct StoreCase {
        TcgOpcode opc;
        uint32_t mask;
    };
    const StoreCase stores[] = {{TCG_OP_ST8_I32, 0xff}, {TCG_OP_ST16_I32, 0xffff}, {TCG_OP_ST_I32, 0xffffffff}};
    // The value in a register, or a constant (which a 32-bit store takes as its immediate).
    for (const StoreCase &st : stores)
        for (uint32_t v : values)
            for (int as_constant = 0; as_constant < 2; as_constant++) {
                tcg_test_setup();
                tcg_begin_block(&tcg_ctx);
                test_env.g[8] = 0xa5a5a5a5;
                test_env.g[0] = v;
                const int value = as_constant ? tcg_const_temp32(v) : tcg_g[0];
                tcg_emit_op(st.opc, value, tcg_env, offsetof(TestEnv, g) + 8 * 4);
                tcg_emit_op(TCG_OP_EXIT_TB, 0);
                test_run();
                EXPECT_EQ(test_env.g[8], (0xa5a5a5a5 & ~st.mask) | (v & st.mask))
                    << tcg_op_defs[st.opc].name << " 0x" << std::hex << v << (as_constant ? " constant" : "");
            }
}

// brcond: both exits of the branch, every condition, register and constant second operands.
TEST_F(TcgTest, BrcondTakesTheBranchExactlyWhenTheConditionHolds)
{
    const uint32_t values[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 127, 128};
    for (uint32_t cond = 0; cond < 10; cond++)
        for (uint32_t a : values)
            for (uint32_t b : values)
                for (int b_const = 0; b_const < 2; b_const++) {
                    const int tb = begin_compare_block(a, b, b_const);
                    int taken = tcg_new_label();
                    tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[0], tb, cond, taken);
                    tcg_emit_op(TCG_OP_EXIT_TB, 1);
                    tcg_emit_op(TCG_OP_SET_LABEL, taken);
                    tcg_emit_op(TCG_OP_EXIT_TB, 2);
                    uint32_t r = test_run();
                    EXPECT_EQ(r, test_cond_holds(cond, a, b, false) ? 2u : 1u)
                        << "cond " << cond << " a=0x" << std::hex << a << " b=0x" << b << " const " << b_const;
                }
}

// setcond and movcond: every condition, register and constant second operands, and a result
// register that is also one of the compared values (the host compares before it writes).
TEST_F(TcgTest, SetcondAndMovcondFollowTheCondition)
{
    const uint32_t values[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 128};
    for (uint32_t cond = 0; cond < 10; cond++)
        for (uint32_t a : values)
            for (uint32_t b : values)
                for (int b_const = 0; b_const < 2; b_const++) {
                    const int tb = begin_compare_block(a, b, b_const);
                    test_env.g[2] = 0x1111;
                    test_env.g[3] = 0x2222;
                    tcg_emit_op(TCG_OP_SETCOND_I32, tcg_g[4], tcg_g[0], tb, cond);
                    tcg_emit_op(TCG_OP_MOVCOND_I32, tcg_g[5], tcg_g[0], tb, tcg_g[2], tcg_g[3], cond);
                    tcg_emit_op(TCG_OP_MOVCOND_I32, tcg_g[3], tcg_g[0], tb, tcg_g[2], tcg_g[3], cond);
                    const int t = tcg_new_temp32(0);
                    tcg_emit_op(TCG_OP_MOV_I32, t, tcg_g[0]);
                    tcg_emit_op(TCG_OP_SETCOND_I32, t, t, tb, cond);
                    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[6], t);
                    tcg_emit_op(TCG_OP_EXIT_TB, 0);
                    test_run();
                    const bool holds = test_cond_holds(cond, a, b, false);
                    const auto what = [&] {
                        std::ostringstream o;
                        o << "cond " << cond << " a=0x" << std::hex << a << " b=0x" << b << " const " << b_const;
                        return o.str();
                    };
                    EXPECT_EQ(test_env.g[4], holds ? 1u : 0u) << what();
                    EXPECT_EQ(test_env.g[6], holds ? 1u : 0u) << what();
                    EXPECT_EQ(test_env.g[5], holds ? 0x1111u : 0x2222u) << what();
                    EXPECT_EQ(test_env.g[3], holds ? 0x1111u : 0x2222u) << what();
                }
}

TEST_F(TcgTest, Brcond2ComparesSixtyFourBitPairs)
{
    const uint64_t values[] = {0, 1, 0xffffffffull, 0x100000000ull, 0xffffffffffffffffull,
                               0x7fffffffffffffffull, 0x8000000000000000ull, 0x100000001ull};
    for (uint32_t cond = 0; cond < 10; cond++)
        for (uint64_t a : values)
            for (uint64_t b : values)
                for (int b_const = 0; b_const < 2; b_const++) {
                    auto [bl, bh] = begin_pair_block(a, b, b_const);
                    int taken = tcg_new_label();
                    tcg_emit_op(TCG_OP_BRCOND2_I32, tcg_g[0], tcg_g[1], bl, bh, cond, taken);
                    tcg_emit_op(TCG_OP_EXIT_TB, 1);
                    tcg_emit_op(TCG_OP_SET_LABEL, taken);
                    tcg_emit_op(TCG_OP_EXIT_TB, 2);
                    uint32_t r = test_run();
                    EXPECT_EQ(r, test_cond_holds(cond, a, b, true) ? 2u : 1u)
                        << "cond " << cond << " a=0x" << std::hex << a << " b=0x" << b;
                }
}

// 64-bit constant shifts built from 32-bit ops, for every count class.
TEST_F(TcgTest, Shift64ConstMatchesReference)
{
    const uint64_t values[] = {0, 1, 0x8000000000000000ull, 0xffffffffffffffffull, 0x0123456789abcdefull,
                               0x00000000ffffffffull, 0xffffffff00000000ull};
    const int counts[] = {0, 1, 5, 31, 32, 33, 47, 63};
    for (uint64_t v : values)
        for (int count : counts)
            for (int kind = 0; kind < 3; kind++) { // left, logical right, arithmetic right
                for (int in_place = 0; in_place < 2; in_place++) {
                    tcg_test_setup();
                    tcg_begin_block(&tcg_ctx);
                    int src = tcg_new_temp64(0);
                    tcg_emit_op(TCG_OP_MOV_I32, src, tcg_g[0]);
                    tcg_emit_op(TCG_OP_MOV_I32, src + 1, tcg_g[1]);
                    test_env.g[0] = static_cast<uint32_t>(v);
                    test_env.g[1] = static_cast<uint32_t>(v >> 32);
                    int dst = in_place ? src : tcg_new_temp64(0);
                    tcg_emit_shift64_const(dst, src, count, kind != 0, kind == 2);
                    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], dst);
                    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], dst + 1);
                    tcg_emit_op(TCG_OP_EXIT_TB, 0);
                    test_run();
                    uint64_t want = kind == 0   ? v << count
                                    : kind == 1 ? v >> count
                                                : static_cast<uint64_t>(static_cast<int64_t>(v) >> count);
                    uint64_t got = test_env.g[2] | static_cast<uint64_t>(test_env.g[3]) << 32;
                    EXPECT_EQ(got, want) << "kind " << kind << " count " << count << " v=0x" << std::hex << v;
                }
            }
}

TEST_F(TcgTest, Shift64ByZeroInPlaceEmitsNothing)
{
    int t = tcg_new_temp64(0);
    uint16_t *before = op_codes_ptr;
    tcg_emit_shift64_const(t, t, 0, 1, 1);
    EXPECT_EQ(op_codes_ptr, before);
}

} // namespace
