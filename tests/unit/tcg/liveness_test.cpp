// Liveness: dead ops become nops, side effects stay, dead-input masks, labels and locals.
#include "tcg_test.h"

namespace {

using LivenessTest = TcgTest;

int pure_helper(int a)
{
    return a * 3;
}

void run_liveness()
{
    tcg_emit_end();
    tcg_liveness(&tcg_ctx);
}

TEST_F(LivenessTest, OverwrittenMoviBecomesNopnWithItsCountAtBothEnds)
{
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOVI_I32, t, 1);
    tcg_emit_op(TCG_OP_MOVI_I32, t, 2);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[0], t);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    run_liveness();
    EXPECT_EQ(op_codes[0], TCG_OP_NOPN);
    EXPECT_EQ(op_params[0], 2u);
    EXPECT_EQ(op_params[1], 2u);
    EXPECT_EQ(op_codes[1], TCG_OP_MOVI_I32);
    EXPECT_EQ(op_codes[4], TCG_OP_END);
    EXPECT_EQ(op_codes_ptr - op_codes, 5) << "end counts as an op after liveness";
}

TEST_F(LivenessTest, StoresAndGuestMemoryOpsStayWhenTheirValuesAreUnused)
{
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOVI_I32, t, 7);
    tcg_emit_op(TCG_OP_ST_I32, t, tcg_env, 64);
    int u = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_ORVA_LD32U, u, tcg_g[1], 0); // result unused, but may fault
    int v = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_ADD_I32, v, tcg_g[1], tcg_g[2]); // result unused: removed
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    run_liveness();
    EXPECT_EQ(op_codes[0], TCG_OP_MOVI_I32);
    EXPECT_EQ(op_codes[1], TCG_OP_ST_I32);
    EXPECT_EQ(op_codes[2], TCG_OP_ORVA_LD32U);
    EXPECT_EQ(op_codes[3], TCG_OP_NOPN);
}

TEST_F(LivenessTest, PureCallsGoWhenEveryResultIsDead)
{
    int fn = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pure_helper)));
    int arg = tcg_g[0];
    // 0: pure, 64-bit result fully dead -> removed
    int r64 = tcg_new_temp64(0);
    tcg_emit_call(&tcg_ctx, fn, TCG_CALL_PURE, 1, r64, 1, &arg);
    // 1: pure, high half used -> stays
    int h64 = tcg_new_temp64(0);
    tcg_emit_call(&tcg_ctx, fn, TCG_CALL_PURE, 1, h64, 1, &arg);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[1], h64 + 1);
    // 2: pure without result -> removed
    tcg_emit_call(&tcg_ctx, fn, TCG_CALL_PURE, 0, -1, 1, &arg);
    // 3: not pure, result dead -> stays
    int r = tcg_new_temp32(0);
    tcg_emit_call(&tcg_ctx, fn, 0, 0, r, 1, &arg);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    run_liveness();
    // op 0 is the movi of the function address
    EXPECT_EQ(op_codes[1], TCG_OP_NOPN);
    EXPECT_EQ(op_codes[2], TCG_OP_CALL);
    EXPECT_EQ(op_codes[4], TCG_OP_NOPN);
    EXPECT_EQ(op_codes[5], TCG_OP_CALL);
    // A removed call's nopn spans its header and trailer: 1 + 2 outputs + 2 inputs + flags + trailer.
    EXPECT_EQ(op_params[2], 7u);
    EXPECT_EQ(op_params[2 + 6], 7u);
}

TEST_F(LivenessTest, CallWithoutGlobalAccessLeavesAnOverwrittenGlobalDead)
{
    int fn = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pure_helper)));
    int arg = tcg_g[1];
    for (uint32_t flags : {static_cast<uint32_t>(TCG_CALL_CONST), 0u}) {
        tcg_begin_block(&tcg_ctx);
        fn = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pure_helper)));
        tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 5);
        int r = tcg_new_temp32(0);
        tcg_emit_call(&tcg_ctx, fn, flags, 0, r, 1, &arg);
        tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 6);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], r);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        run_liveness();
        if (flags == TCG_CALL_CONST) {
            EXPECT_EQ(op_codes[1], TCG_OP_NOPN) << "the call cannot read g0: its first value is dead";
        } else {
            EXPECT_EQ(op_codes[1], TCG_OP_MOVI_I32) << "the call may read g0";
        }
    }
}

TEST_F(LivenessTest, LocalTemporariesSurviveLabelsAndOrdinaryOnesDoNot)
{
    int loc = tcg_new_temp32(1);
    int tmp = tcg_new_temp32(0);
    int label = tcg_new_label();
    tcg_emit_op(TCG_OP_MOVI_I32, loc, 11);
    tcg_emit_op(TCG_OP_MOVI_I32, tmp, 12); // dead at the label: removed
    tcg_emit_op(TCG_OP_SET_LABEL, label);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[0], loc);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    run_liveness();
    EXPECT_EQ(op_codes[0], TCG_OP_MOVI_I32);
    EXPECT_EQ(op_codes[1], TCG_OP_NOPN);

    // And the generated code really carries the local's value across the label.
    tcg_test_setup();
    tcg_begin_block(&tcg_ctx);
    loc = tcg_new_temp32(1);
    label = tcg_new_label();
    tcg_emit_op(TCG_OP_ADD_I32, loc, tcg_g[1], tcg_g[2]);
    tcg_emit_op(TCG_OP_SET_LABEL, label);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[0], loc);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_env.g[1] = 40;
    test_env.g[2] = 2;
    test_run();
    EXPECT_EQ(test_env.g[0], 42u);
}

TEST_F(LivenessTest, DeadInputMasks)
{
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOV_I32, t, tcg_g[0]);
    int u = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_ADD_I32, u, t, t);     // op 1: t dies here; only input 0's bit
    tcg_emit_op(TCG_OP_ADD_I32, u, u, tcg_g[1]); // op 2: u dies (overwritten), g1 global stays live
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], u); // op 3: u dies
    tcg_emit_op(TCG_OP_DISCARD, t);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    run_liveness();
    EXPECT_EQ(tcg_ctx.dead_masks[1], 0x1);
    EXPECT_EQ(tcg_ctx.dead_masks[2], 0x1);
    EXPECT_EQ(tcg_ctx.dead_masks[3], 0x1);
    EXPECT_EQ(tcg_ctx.dead_masks[0], 0x0) << "g0 is live to the end of the block";
}

TEST_F(LivenessTest, InconsistentParameterBufferIsFatal)
{
    tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 1);
    op_params_ptr++; // a stray word
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    EXPECT_DEATH(run_liveness(), "^tcg/liveness:[0-9]+: tcg fatal error");
}

} // namespace
