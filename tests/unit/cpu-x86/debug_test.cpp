// Debug registers: DR7 writes installing engine breakpoints and watchpoints, the DR6 hit check,
// the debug-exception hook and TF single step.
#include <gtest/gtest.h>

#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "test-support.h"

namespace {

class DebugRegs : public testing::Test {
protected:
    X86CPUState *env;

    void SetUp() override
    {
        test_ram_ensure();
        env = x86_cpu_create("orva32");
        x86_cpu_reset(env);
        // Breakpoints match linear addresses: with CS based at 0 they are the EIP values below.
        env->segs[R_CS].base = 0;
        cpu_current = env;
    }
    void TearDown() override { cpu_current = nullptr; }

    int count_watchpoints()
    {
        int n = 0;
        for (WatchpointRecord *wp = env->watchpoint_list.first; wp; wp = wp->next)
            n++;
        return n;
    }
    int count_breakpoints()
    {
        int n = 0;
        for (BreakpointRecord *bp = env->breakpoint_list.first; bp; bp = bp->next)
            n++;
        return n;
    }
};

TEST_F(DebugRegs, DataBreakpointsAreWatchedEvenWhenDisabled)
{
    movl_drN_T0(0, 0x1000);
    movl_drN_T0(7, 0x00010000);  // DR0: write, 1 byte, not enabled
    ASSERT_NE(env->hw_breakpoints[0].wp, nullptr);
    EXPECT_EQ(env->hw_breakpoints[0].wp->address, 0x1000u);
    EXPECT_EQ(env->hw_breakpoints[0].wp->flags, BP_CPU | BP_WATCH_WRITE);
    EXPECT_EQ(env->hw_breakpoints[0].wp->length_mask, ~0u);

    // A hit on it changes nothing the guest sees: no #DB, DR6 untouched, back to the loop.
    env->hw_breakpoints[0].wp->flags |= BP_WATCHPOINT_HIT;
    env->hit_watchpoint = env->hw_breakpoints[0].wp;
    Raised r = catch_raise(env, [this] { x86_debug_exception_hook(env); });
    EXPECT_TRUE(r.jumped);
    EXPECT_EQ(r.pending, -1);
    EXPECT_EQ(env->dr[6], 0xffff0ff0u);
    EXPECT_EQ(env->hit_watchpoint, nullptr);

    // Enabled, the same hit is a #DB with B0.
    movl_drN_T0(7, 0x00010001);
    env->hw_breakpoints[0].wp->flags |= BP_WATCHPOINT_HIT;
    env->hit_watchpoint = env->hw_breakpoints[0].wp;
    r = catch_raise(env, [this] { x86_debug_exception_hook(env); });
    EXPECT_EQ(r.pending, EXCP01_DB);
    EXPECT_EQ(env->dr[6], 0xffff0ff1u);
    EXPECT_EQ(count_watchpoints(), 1);
}

TEST_F(DebugRegs, LengthCodesAndKinds)
{
    struct Case {
        uint32_t dr7;
        uint32_t mask;
        int flags;
    } cases[] = {
        {0x00010000, ~0u, BP_CPU | BP_WATCH_WRITE},
        {0x00050000, ~1u, BP_CPU | BP_WATCH_WRITE},
        {0x000d0000, ~3u, BP_CPU | BP_WATCH_WRITE},
        {0x00090000, ~7u, BP_CPU | BP_WATCH_WRITE},
        {0x000b0000, ~7u, BP_CPU | BP_WATCH_WRITE | BP_WATCH_READ},
    };
    movl_drN_T0(0, 0x2000);
    for (const Case &c : cases) {
        movl_drN_T0(7, c.dr7);
        ASSERT_NE(env->hw_breakpoints[0].wp, nullptr) << c.dr7;
        EXPECT_EQ(env->hw_breakpoints[0].wp->length_mask, c.mask) << c.dr7;
        EXPECT_EQ(env->hw_breakpoints[0].wp->flags, c.flags) << c.dr7;
        EXPECT_EQ(count_watchpoints(), 1) << c.dr7;
    }
    // I/O breakpoints are not emulated; clearing DR7 removes everything.
    movl_drN_T0(7, 0x00020001);
    EXPECT_EQ(count_watchpoints(), 0);
    EXPECT_EQ(count_breakpoints(), 0);
    movl_drN_T0(7, 0);
    EXPECT_EQ(count_watchpoints(), 0);
}

TEST_F(DebugRegs, ExecutionBreakpointRaisesDebug)
{
    env->eip = 0x4321;
    movl_drN_T0(0, 0x4321);
    movl_drN_T0(7, 0x1);  // DR0: execute, locally enabled
    ASSERT_NE(env->hw_breakpoints[0].bp, nullptr);
    EXPECT_EQ(env->hw_breakpoints[0].bp->pc, 0x4321u);
    EXPECT_EQ(count_breakpoints(), 1);
    Raised r = catch_raise(env, [this] { x86_debug_exception_hook(env); });
    EXPECT_EQ(r.pending, EXCP01_DB);
    EXPECT_EQ(env->dr[6] & 0xf, 1u);

    // Moving DR0 moves the breakpoint.
    movl_drN_T0(0, 0x5000);
    EXPECT_EQ(count_breakpoints(), 1);
    EXPECT_EQ(env->breakpoint_list.first->pc, 0x5000u);
    // Execution breakpoints exist only while enabled.
    movl_drN_T0(7, 0);
    EXPECT_EQ(count_breakpoints(), 0);
    EXPECT_EQ(env->hw_breakpoints[0].bp, nullptr);
}

TEST_F(DebugRegs, DebuggerBreakpointFirstStopsTheWalk)
{
    env->eip = 0x6000;
    breakpoint_insert(env, 0x6000, BP_GDB, nullptr);
    movl_drN_T0(1, 0x6000);
    movl_drN_T0(7, 0x4);  // DR1 enabled
    Raised r = catch_raise(env, [this] { x86_debug_exception_hook(env); });
    EXPECT_FALSE(r.jumped);  // left to the debugger's own hook
    EXPECT_EQ(env->dr[6], 0xffff0ff0u);
    // Reset drops the debug-register entries and keeps the debugger's.
    x86_cpu_reset(env);
    EXPECT_EQ(count_breakpoints(), 1);
    EXPECT_EQ(env->breakpoint_list.first->flags, BP_GDB);
}

TEST_F(DebugRegs, SingleStepSetsBsAndMatches)
{
    env->eip = 0x7000;
    movl_drN_T0(2, 0x7000);  // DR2 matches the new EIP but is not enabled
    env->dr[6] = 0xffff0ff0 | 0x1;
    Raised r = catch_raise(env, [] { single_step(); });
    EXPECT_EQ(r.pending, EXCP01_DB);
    EXPECT_EQ(env->dr[6], 0xffff0ff0u | 0x4000u | 0x4u);

    r = catch_raise(env, [] { debug(); });
    EXPECT_EQ(r.pending, EXIT_DEBUG);
    movl_drN_T0(6, 0x1234);
    EXPECT_EQ(env->dr[6], 0x1234u);
}

} // namespace
