// A global moved from a value that stays live shares that value's register until the value
// changes: what the block, its helpers and the slow routines of its guest accesses then see.
#include "tcg_test.h"

namespace {

using CopyTest = TcgTest;

uint32_t as_u32(const void *fn)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

int k(uint32_t v)
{
    return tcg_const_temp32(v);
}

// g1 = g1 + 1 (11 from the 10 the tests start with, in a register and unknown while
// translating), then g2 = g1 while g1 stays live: g2 is a copy of g1's register.
void copy_g1_to_g2()
{
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(1));
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], tcg_g[1]);
}

struct CopyCase {
    const char *what;
    void (*after)(); // ops after the copy, before the block's end
    uint32_t g1, g2, g3;
};

const CopyCase kCases[] = {
    {"the source changes in place", [] { tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(5)); }, 16, 11, 0},
    {"the source becomes a constant", [] { tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[1], 7); }, 7, 11, 0},
    {"the source is moved over", [] { tcg_emit_op(TCG_OP_MOV_I32, tcg_g[1], tcg_g[4]); }, 4, 11, 0},
    {"a copy of the copy",
     [] {
         tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], tcg_g[2]);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(5));
     },
     16, 11, 11},
    {"the copy is read by an op",
     [] {
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], tcg_g[4], tcg_g[2]);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(5));
     },
     16, 11, 15},
    {"the copy is read into its source",
     [] {
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], tcg_g[2]);
         tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], tcg_g[2]);
     },
     22, 11, 11},
    {"the copy is overwritten", [] { tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], tcg_g[4]); }, 11, 4, 0},
    {"the copy is moved back onto its source", [] { tcg_emit_op(TCG_OP_MOV_I32, tcg_g[1], tcg_g[2]); }, 11, 11, 0},
    {"the copy's next value overwrites it after the source changed",
     [] {
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(5));
         tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], tcg_g[1]);
     },
     16, 16, 0},
    {"a label ends the block's basic block",
     [] {
         int l = tcg_new_label();
         tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[4], k(4), COND_NE, l);
         tcg_emit_op(TCG_OP_SET_LABEL, l);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(5));
     },
     16, 11, 0},
    {"a temporary source dies",
     [] {
         int t = tcg_new_temp32(0);
         tcg_emit_op(TCG_OP_ADD_I32, t, tcg_g[4], k(100));
         tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], t);
         tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], t, tcg_g[1]);
     },
     115, 11, 104},
};

TEST_F(CopyTest, CopiesKeepTheirValueWhateverHappensToTheirSource)
{
    for (const CopyCase &c : kCases) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        test_env.g[1] = 10;
        test_env.g[4] = 4;
        copy_g1_to_g2();
        c.after();
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        test_run();
        EXPECT_EQ(test_env.g[1], c.g1) << c.what;
        EXPECT_EQ(test_env.g[2], c.g2) << c.what;
        EXPECT_EQ(test_env.g[3], c.g3) << c.what;
    }
}

#define NOINLINE __attribute__((noinline))
NOINLINE void g3_from_g2()
{
    test_env.g[3] = test_env.g[2] * 3;
}
NOINLINE __attribute__((regparm(2))) uint32_t sum2(uint32_t a, uint32_t b)
{
    return a + b;
}

// Helpers read globals from memory: a copy is written there before the call, and a copy
// passed as an argument arrives with its value.
TEST_F(CopyTest, HelpersSeeCopiesInMemoryAndAsArguments)
{
    test_env.g[1] = 10;
    copy_g1_to_g2();
    tcg_emit_call(&tcg_ctx, k(as_u32(reinterpret_cast<const void *>(g3_from_g2))), 0, 0, -1, 0, nullptr);
    copy_g1_to_g2();
    int r = tcg_new_temp32(0);
    int args[] = {tcg_g[2], tcg_g[1]};
    tcg_emit_call(&tcg_ctx, k(as_u32(reinterpret_cast<const void *>(sum2))), 2, 0, r, 2, args);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[5], r);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    EXPECT_EQ(test_env.g[3], 33u);
    EXPECT_EQ(test_env.g[5], 24u); // g1 and its copy are 12 by then
}

// The slow routine of a guest access that misses finds a copy's value in its home, also when
// the copy's source is the access's own dying address and when the copy is not read again.
TEST_F(CopyTest, MissPathsFindCopiesInMemory)
{
    const uint32_t addr = TEST_GUEST_BASE + 0x2000;
    for (bool address_is_source : {false, true}) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        test_env.tlb[0][((addr) >> 12) & (TCG_TLB_SIZE - 1)].read_tag = 0xffffffff; // the load misses
        int a = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ADD_I32, a, tcg_g[6], k(8));
        tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], k(1));
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], address_is_source ? a : tcg_g[1]);
        int v = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ORVA_LD32U, v, a, 0);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], v);
        tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[2], 99); // the copy is dead after the access
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        test_env.g[1] = 122;
        test_env.g[6] = addr - 8;
        test_run();
        EXPECT_EQ(test_slow_loads, 1);
        EXPECT_EQ(test_slow_globals[2], address_is_source ? addr : 123u) << address_is_source;
        EXPECT_EQ(test_env.g[1], 123u);
        EXPECT_EQ(test_env.g[2], 99u);
    }
}

} // namespace
