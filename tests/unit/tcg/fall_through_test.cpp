// A conditional branch writes every global and local temporary to its memory home, and the code
// it falls through to goes on using the registers they are in: what both ways out of the branch,
// the code at its label and the slow routine of a guest access after it then see.
#include <algorithm>

#include "tcg_test.h"

namespace {

using FallThroughTest = TcgTest;

int k(uint32_t v)
{
    return tcg_const_temp32(v);
}

// g1 = g1 + 1 and a local temporary t = g4 + 100, both in registers at a branch to a label
// taken when g4 == 4; the fall-through path does its part, then both paths meet at the label.
struct FallCase {
    const char *what;
    void (*fall_through)(int t); // ops on the fall-through path
    void (*at_label)(int t);     // ops after the label
    uint32_t g1, g2, g3;         // expected when the branch falls through
};

const FallCase kCases[] = {
    {"globals and a local read after the branch",
     [](int t) {
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[1], tcg_g[1]);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], t, tcg_g[1]);
     },
     [](int) {}, 11, 22, 116},
    {"a global changed after the branch reaches the label changed",
     [](int) { tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(5)); },
     [](int) { tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], tcg_g[1]); }, 16, 16, 0},
    {"a local changed after the branch reaches the label changed",
     [](int t) { tcg_emit_op(TCG_OP_ADD_I32, t, t, k(1)); },
     [](int t) { tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], t); }, 11, 0, 106},
    {"a global read after a helper call on the fall-through path",
     [](int) {
         tcg_emit_call(&tcg_ctx, k(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&test_esp_probe))), 0, 0, -1, 0,
                       nullptr);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[1], k(1));
     },
     [](int) {}, 11, 12, 0},
    {"a second branch on the fall-through path",
     [](int t) {
         int l = tcg_new_label();
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[1], k(2));
         tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[2], k(13), COND_EQ, l);
         tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[2], 1); // skipped: g2 is 13
         tcg_emit_op(TCG_OP_SET_LABEL, l);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], tcg_g[2], t);
     },
     [](int) {}, 11, 13, 118},
};

void run_case(const FallCase &c, bool taken)
{
    tcg_test_setup();
    tcg_begin_block(&tcg_ctx);
    test_env.g[1] = 10;
    test_env.g[4] = taken ? 4 : 5;
    const int t = tcg_new_temp32(1);
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(1));
    tcg_emit_op(TCG_OP_ADD_I32, t, tcg_g[4], k(100));
    const int l = tcg_new_label();
    tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[4], k(4), COND_EQ, l);
    c.fall_through(t);
    tcg_emit_op(TCG_OP_SET_LABEL, l);
    c.at_label(t);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
}

TEST_F(FallThroughTest, BothWaysOutOfABranchSeeTheValuesMadeBeforeIt)
{
    for (const FallCase &c : kCases) {
        run_case(c, false);
        EXPECT_EQ(test_env.g[1], c.g1) << c.what;
        EXPECT_EQ(test_env.g[2], c.g2) << c.what;
        EXPECT_EQ(test_env.g[3], c.g3) << c.what;
    }
    // Taken, only the ops at the label run, on the values stored before the branch.
    run_case(kCases[1], true);
    EXPECT_EQ(test_env.g[1], 11u);
    EXPECT_EQ(test_env.g[2], 11u);
    run_case(kCases[2], true);
    EXPECT_EQ(test_env.g[3], 104u);
}

// The fall-through path reads g1 from the register it was in at the branch: g1's home is read
// once, at the block's start.
TEST_F(FallThroughTest, TheFallThroughPathReadsNoGlobalBackFromMemory)
{
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(1));
    const int l = tcg_new_label();
    tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[4], k(4), COND_EQ, l);
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[1], tcg_g[1]);
    tcg_emit_op(TCG_OP_SET_LABEL, l);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    uint8_t *code = test_code_buffer();
    const int size = test_generate(code);
    const std::vector<std::string> text = test_objdump(code, size_t(size));
    if (text.empty())
        GTEST_SKIP() << "objdump is not available";
    char home[32];
    snprintf(home, sizeof home, "[ebp+0x%x]", unsigned(offsetof(TestEnv, g[1])));
    const auto reads = std::count_if(text.begin(), text.end(), [&](const std::string &insn) {
        return insn.find(home) != std::string::npos && insn.rfind("mov e", 0) == 0 &&
               insn.find(home) > insn.find(',');
    });
    EXPECT_EQ(reads, 1) << test_dump_ops();
}

// A guest access after the branch that misses: its slow routine finds the globals kept in
// registers up to date in memory, the ones changed after the branch included.
TEST_F(FallThroughTest, MissPathsAfterTheBranchFindTheGlobalsInMemory)
{
    const uint32_t addr = TEST_GUEST_BASE + 0x3000;
    tcg_test_map_guest_pages();
    test_env.tlb[0][((addr) >> 12) & (TCG_TLB_SIZE - 1)].read_tag = 0xffffffff; // the load misses
    test_env.g[1] = 10;
    test_env.g[4] = 5;
    test_env.g[6] = addr;
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(1));
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[1], k(1));
    const int l = tcg_new_label();
    tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[4], k(4), COND_EQ, l);
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[2], tcg_g[2], k(1));
    int v = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_ORVA_LD32U, v, tcg_g[6], 0);
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], v, tcg_g[1]);
    tcg_emit_op(TCG_OP_SET_LABEL, l);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    memcpy(&test_guest_ram[addr - TEST_GUEST_BASE], "\x05\0\0\0", 4);
    test_run();
    EXPECT_EQ(test_slow_loads, 1);
    EXPECT_EQ(test_slow_globals[1], 11u);
    EXPECT_EQ(test_slow_globals[2], 13u);
    EXPECT_EQ(test_env.g[3], 16u);
}

} // namespace
