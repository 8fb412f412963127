// Without paging a guest load cannot fault, so a block made then leaves the guest state at its
// loads as liveness finds it: a value replaced after a load before anything reads it is never
// computed. A watchpoint stops the machine at a load all the same; one set after such a block was
// made must find the state exact there.
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "harness.h"

namespace {

// The ADD's sum and flags are replaced after the load, and read by nothing before. The JMP ends
// the block before the end, whose breakpoint's removal and insertion invalidate the block there.
HARNESS_SNIPPET(sum_replaced_after_load,
                "add eax, ecx\n\tmov edx, [ebx]\n\tmov eax, 7\n\txor ecx, ecx\n\tjmp 1f\n1:\n\tinc esi");
// The same run up to and with the load: the state a stop after the load must show.
HARNESS_SNIPPET(sum_then_load, "add eax, ecx\n\tmov edx, [ebx]");

TEST(UnpagedLoads, AReadWatchpointSetAfterTheBlockWasMadeSeesTheStateAtTheLoad)
{
    const HarnessCase whole{.name = "the block without watchpoints", .code = sum_replaced_after_load};
    EXPECT_TRUE(harness_check(whole));

    const HarnessResult expected = harness_run_native({.name = "up to the load", .code = sum_then_load});
    const uint32_t after_load = HARNESS_CODE + sum_then_load.size();
    const uint32_t end = HARNESS_CODE + sum_replaced_after_load.size();
    harness_prepare_engine(whole);
    X86CPUState *cpu = harness_cpu();
    const HarnessResult first = harness_finish_engine();
    ASSERT_EQ(first.eip, end);
    ASSERT_EQ(first.regs[R_EAX], 7u);
    // Again from the start, the block already made, with a debugger's watchpoint on the load.
    const HarnessRegs start;
    cpu->eip = HARNESS_CODE;
    cpu->regs[R_EAX] = start.eax;
    cpu->regs[R_ECX] = start.ecx;
    cpu->regs[R_EDX] = start.edx;
    cpu->regs[R_ESI] = start.esi;
    breakpoint_insert(cpu, end, BP_GDB, nullptr);
    ASSERT_EQ(watchpoint_insert(cpu, start.ebx, 4, BP_GDB | BP_WATCH_READ, nullptr), 0);
    const HarnessResult second = harness_finish_engine();
    watchpoint_remove_all(cpu, BP_GDB);
    EXPECT_EQ(second.vector, -1);
    EXPECT_EQ(second.eip, after_load) << "the stop comes right after the load";
    for (int r : {R_EAX, R_ECX, R_EDX, R_ESI})
        EXPECT_EQ(second.regs[r], expected.regs[r]) << "register " << r;
    EXPECT_EQ(second.eflags & CC_ALL, expected.eflags & CC_ALL) << "the ADD's flags";
}

} // namespace
