// The hardware task switch: JMP to a TSS, CALL through a task gate and the IRET back, the
// minimum limits, 16-bit TSSs, virtual-8086 tasks, the LDT check, CR3, DR7 and delivery
// through an IDT task gate.
#include <gtest/gtest.h>

#include <functional>

#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "test-support.h"

namespace {

// Builds descriptor tables and task state segments in guest RAM, then switches tasks by calling
// the far jump, far call, IRET and interrupt delivery helpers directly. SetUp leaves the CPU
// running as task A with recognisable register values, and task B ready to enter. A test adjusts
// the incoming TSS, switches through run(), and compares what was saved in the old TSS with what
// the CPU loaded from the new one. A switch changes TR, the registers and the busy bits in the
// table, so tests that need a clean start midway call SetUp again.
constexpr uint32_t GDT = 0x10000, IDT = 0x11000, TSS_A_BASE = 0x12000, TSS_B_BASE = 0x13000;
// Selectors are byte offsets into the GDT, eight bytes apart. GDT_LIMIT is the last valid byte,
// 0x48 + 7 = 0x4f, and must grow with any descriptor added at the end.
enum : uint32_t {
    KCODE = 0x08, KDATA = 0x10, TSS_A = 0x18, TSS_B = 0x20, TASK_GATE = 0x28, LDT_SEL = 0x30, TSS16 = 0x38,
    TSS_SHORT = 0x40, TSS_G = 0x48, GDT_LIMIT = 0x4f,
};

class TaskSwitch : public testing::Test {
protected:
    X86CPUState *env;

    void SetUp() override
    {
        test_ram_ensure();
        // The cleared range covers the tables, the TSSs and both stacks, so TSS fields a test
        // leaves alone read as 0.
        test_ram_clear(0, 0x40000);
        env = test_cpu_start("coreduo");
        desc(KCODE, 0, 0xfffff, 0x00c09b00);
        desc(KDATA, 0, 0xfffff, 0x00c09300);
        desc(TSS_A, TSS_A_BASE, 0x67, 0x00008b00);  // the running task: busy
        desc(TSS_B, TSS_B_BASE, 0x67, 0x00008900);
        // A task gate holds just a TSS selector, in the upper half of its first word; 0x85 in the
        // second means present, type 5.
        phys_store_u32(GDT + TASK_GATE, TSS_B << 16);
        phys_store_u32(GDT + TASK_GATE + 4, 0x8500);
        desc(LDT_SEL, 0x14000, 0x17, 0x00008200);
        desc(TSS16, 0x15000, 0x2b, 0x00008100);
        // A 32-bit TSS needs a limit of at least 0x67, or 103; this one is a single byte short.
        desc(TSS_SHORT, 0x16000, 102, 0x00008900);
        desc(TSS_G, 0x17000, 0xfffff, 0x00808900);
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        env->hflags |= HFLAG_PE;
        env->gdt = {0, GDT, GDT_LIMIT, 0};
        env->idt = {0, IDT, 0x7ff, 0};
        env->tr = {TSS_A, TSS_A_BASE, 0x67, 0x00008900};
        for (int seg : {R_ES, R_SS, R_DS, R_FS, R_GS})
            x86_cpu_load_seg_cache(env, seg, KDATA, 0, 0xffffffff, 0x00cf9300);
        x86_cpu_load_seg_cache(env, R_CS, KCODE, 0, 0xffffffff, 0x00cf9b00);
        // Each register gets its own value so that one saved in the wrong slot shows. ESP is
        // replaced afterwards by a usable stack.
        for (int i = 0; i < 8; i++)
            env->regs[i] = 0xa0 + i;
        env->regs[R_ESP] = 0x30000;
        env->eip = 0x5000;
        env->eflags = 0x202;
        // The arithmetic flags live in cc_src here, so Z must be merged with eflags when the task
        // is saved.
        env->cc_op = CC_OP_EFLAGS;
        env->cc_src = CC_Z;
        env->dir_step = 1;
        task(TSS_B_BASE, 0x7000, 0x0002 | CC_C, KCODE, KDATA, 0);
    }
    void TearDown() override { cpu_current = nullptr; }

    void desc(uint32_t sel, uint32_t base, uint32_t limit, uint32_t flags)
    {
        test_put_descriptor(GDT, sel, base, limit, flags);
    }
    // Reads the type from the table in memory, not from the CPU's cached copy: 9 is an available
    // 32-bit TSS, 11 a busy one.
    uint32_t type_of(uint32_t sel) { return (phys_load_u32(GDT + (sel & ~7u) + 4) >> 8) & 0xf; }

    // A 32-bit task at base: EIP, EFLAGS, registers 0xb0.., the given code and data selectors.
    void task(uint32_t base, uint32_t eip, uint32_t eflags, uint32_t cs, uint32_t ds, uint32_t ldt)
    {
        // The CR3 slot, which counts only when paging is on.
        phys_store_u32(base + 0x1c, 0x00200000);
        phys_store_u32(base + 0x20, eip);
        phys_store_u32(base + 0x24, eflags);
        for (int i = 0; i < 8; i++)
            phys_store_u32(base + 0x28 + 4 * i, 0xb0 + i);
        // Must follow the loop, which has just put 0xb4 in this same slot, 0x28 + 4 * 4.
        phys_store_u32(base + 0x38, 0x28000);  // ESP
        for (int i = 0; i < 6; i++)
            phys_store_u16(base + 0x48 + 4 * i, i == R_CS ? cs : ds);
        phys_store_u16(base + 0x60, ldt);
    }

    // Forgets any earlier fault first, so that a fault raised by f is reported as itself and not
    // as a double fault.
    Raised run(const std::function<void()> &f)
    {
        env->exc_previous = -1;
        return catch_raise(env, f);
    }
};

TEST_F(TaskSwitch, JumpToATss)
{
    Raised r = run([] { ljmp_protected(TSS_B, 0, 5); });
    ASSERT_FALSE(r.jumped) << r.pending << " " << r.error_code;
    EXPECT_EQ(type_of(TSS_A), 9u);   // the old task is available again
    EXPECT_EQ(type_of(TSS_B), 11u);  // the new one busy
    // The saved EIP is past the jump: 0x5000 plus the length 5 passed in.
    EXPECT_EQ(phys_load_u32(TSS_A_BASE + 0x20), 0x5005u);
    EXPECT_EQ(phys_load_u32(TSS_A_BASE + 0x24), 0x202u | CC_Z);
    EXPECT_EQ(phys_load_u32(TSS_A_BASE + 0x28), 0xa0u);
    EXPECT_EQ(phys_load_u32(TSS_A_BASE + 0x28 + 4 * R_ESP), 0x30000u);
    EXPECT_EQ(phys_load_u16(TSS_A_BASE + 0x48 + 4 * R_CS), (uint32_t)KCODE);
    EXPECT_EQ(phys_load_u16(TSS_B_BASE), 0u);  // no back link
    EXPECT_EQ(env->tr.selector, (uint32_t)TSS_B);
    // The cached TR flags keep the available type, although the descriptor in memory is now marked
    // busy.
    EXPECT_EQ((env->tr.flags >> 8) & 0xf, 9u);
    EXPECT_TRUE(env->cr[0] & CR0_TS_MASK);
    EXPECT_TRUE(env->hflags & HFLAG_TS);
    EXPECT_EQ(env->eip, 0x7000u);
    EXPECT_EQ(env->regs[R_EAX], 0xb0u);
    EXPECT_EQ(env->regs[R_ESP], 0x28000u);
    // Task A's Z must be gone: the flags come entirely from B's TSS.
    EXPECT_EQ(x86_compute_eflags(env), 0x2u | CC_C);
    EXPECT_EQ(env->cc_op, (uint32_t)CC_OP_EFLAGS);
    EXPECT_EQ(env->segs[R_DS].selector, (uint32_t)KDATA);
    EXPECT_EQ(env->segs[R_DS].limit, 0xffffffffu);
    EXPECT_EQ(env->cr[3], 0u);  // paging off: CR3 is not taken from the TSS
}

TEST_F(TaskSwitch, CallThroughAGateAndIretBack)
{
    ASSERT_FALSE(run([] { lcall_protected(TASK_GATE, 0, 1, 7); }).jumped);
    EXPECT_EQ(phys_load_u16(TSS_B_BASE), (uint32_t)TSS_A);  // back link
    EXPECT_TRUE(env->eflags & NT_MASK);
    EXPECT_EQ(type_of(TSS_A), 11u);  // the caller stays busy
    EXPECT_EQ(type_of(TSS_B), 11u);
    EXPECT_EQ(phys_load_u32(TSS_A_BASE + 0x20), 0x5007u);

    // Changed while B runs, to prove that the IRET saves B's live registers.
    env->regs[R_EAX] = 0x1234;
    // NT makes this IRET a task switch, and the back link in B's TSS names the task to return to.
    // The second argument is the EIP saved for B.
    ASSERT_FALSE(run([] { iret_protected(1, 0x7001); }).jumped);
    EXPECT_EQ(env->tr.selector, (uint32_t)TSS_A);
    EXPECT_EQ(type_of(TSS_B), 9u);
    EXPECT_EQ(phys_load_u32(TSS_B_BASE + 0x24) & NT_MASK, 0u);  // saved with NT cleared
    EXPECT_EQ(phys_load_u32(TSS_B_BASE + 0x20), 0x7001u);
    EXPECT_EQ(phys_load_u32(TSS_B_BASE + 0x28), 0x1234u);
    EXPECT_EQ(env->eip, 0x5007u);
    EXPECT_EQ(env->regs[R_EAX], 0xa0u);
    EXPECT_FALSE(env->eflags & NT_MASK);
}

TEST_F(TaskSwitch, LimitsAndSixteenBitTasks)
{
    Raised r = run([] { ljmp_protected(TSS_SHORT, 0, 5); });
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(r.error_code, TSS_SHORT);
    EXPECT_EQ(env->tr.selector, (uint32_t)TSS_A);  // nothing switched

    task(0x17000, 0x100, 0x2, KCODE, KDATA, 0);
    EXPECT_FALSE(run([] { ljmp_protected(TSS_G, 0, 5); }).jumped);  // G set: limit 0xffffffff
    EXPECT_EQ(env->tr.limit, 0xffffffffu);

    // The last jump left the CPU in the task at TSS_G, so start over as task A.
    SetUp();
    // The 16-bit layout has IP at 0x0e, FLAGS at 0x10, eight registers from 0x12 and four segment
    // selectors from 0x22.
    phys_store_u16(0x15000 + 0x0e, 0x0200);
    phys_store_u16(0x15000 + 0x10, 0x0002);
    for (int i = 0; i < 8; i++)
        phys_store_u16(0x15000 + 0x12 + 2 * i, 0x10 + i);
    for (int i = 0; i < 4; i++)
        phys_store_u16(0x15000 + 0x22 + 2 * i, i == R_CS ? KCODE : KDATA);
    ASSERT_FALSE(run([] { ljmp_protected(TSS16, 0, 5); }).jumped);
    // A 16-bit TSS supplies the low halves only; the upper halves are filled with ones. It has no
    // FS or GS slots, so those become null.
    EXPECT_EQ(env->regs[R_EAX], 0xffff0010u);
    EXPECT_EQ(env->regs[R_EDI], 0xffff0017u);
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
    EXPECT_EQ(env->segs[R_GS].selector, 0u);
    EXPECT_EQ(env->eip, 0x200u);
}

TEST_F(TaskSwitch, VirtualEightySixTaskAndLdtCheck)
{
    task(TSS_B_BASE, 0x0010, 0x2 | VM_MASK, 0x1000, 0x2000, 0);
    ASSERT_FALSE(run([] { ljmp_protected(TSS_B, 0, 5); }).jumped);
    EXPECT_TRUE(env->eflags & VM_MASK);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);
    // In virtual-8086 mode the selectors are not looked up in the GDT: the base is the selector
    // times 16, so 0x1000 gives 0x10000.
    EXPECT_EQ(env->segs[R_CS].base, 0x10000u);
    EXPECT_EQ(env->segs[R_GS].base, 0x20000u);
    EXPECT_EQ(env->segs[R_GS].limit, 0xffffu);

    // An LDT selector with TI set: #TS after TR and the registers belong to the new task.
    SetUp();
    task(TSS_B_BASE, 0x7000, 0x2, KCODE, KDATA, LDT_SEL | 4);
    Raised r = run([] { ljmp_protected(TSS_B, 0, 5); });
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(r.error_code, LDT_SEL | 4);
    EXPECT_EQ(env->tr.selector, (uint32_t)TSS_B);
    EXPECT_EQ(env->regs[R_EAX], 0xb0u);

    SetUp();
    task(TSS_B_BASE, 0x7000, 0x2, KCODE, KDATA, LDT_SEL);
    ASSERT_FALSE(run([] { ljmp_protected(TSS_B, 0, 5); }).jumped);
    EXPECT_EQ(env->ldt.selector, (uint32_t)LDT_SEL);
    EXPECT_EQ(env->ldt.base, 0x14000u);
}

TEST_F(TaskSwitch, PagingAndDebugRegisters)
{
    // Identity-mapped 4 MB page; the new task names its own directory.
    phys_store_u32(0x100000, 0x00000087);
    // Both directories map the low 4 MB identically, so the tables and TSSs stay reachable on
    // either side of the CR3 change.
    phys_store_u32(0x200000, 0x00000087);
    env->cr[3] = 0x100000;
    env->cr[4] = CR4_PSE_MASK;
    env->cr[0] |= CR0_PG_MASK;
    env->dr[0] = 0x7000;
    env->dr[1] = 0x7004;
    env->cc_src = 0;
    movl_drN_T0(7, 0x03 | 0x04);  // DR0 local and global, DR1 local only
    cpu_current = env;
    ASSERT_FALSE(run([] { ljmp_protected(TSS_B, 0, 5); }).jumped);
    EXPECT_EQ(env->cr[3], 0x00200000u);
    // The switch clears the local enable bits and keeps the global ones: 0x07 loses 0x01 and 0x04.
    // DR0 stays armed through its global bit, while DR1's breakpoint is removed.
    EXPECT_EQ(env->dr[7], 0x02u);
    EXPECT_NE(env->hw_breakpoints[0].bp, nullptr);
    EXPECT_EQ(env->hw_breakpoints[1].bp, nullptr);
    int n = 0;
    for (BreakpointRecord *bp = env->breakpoint_list.first; bp; bp = bp->next)
        n++;
    EXPECT_EQ(n, 1);
}

TEST_F(TaskSwitch, InterruptThroughATaskGate)
{
    // #GP through a task gate: the error code goes on the new task's stack.
    phys_store_u32(IDT + 13 * 8, TSS_B << 16);
    phys_store_u32(IDT + 13 * 8 + 4, 0x8500);
    // 0x38 is the error code to push; it takes four bytes on B's 32-bit stack, just below 0x28000.
    ASSERT_FALSE(run([this] { x86_deliver_interrupt(env, 13, 0, 0x38, 0, 0); }).jumped);
    EXPECT_EQ(env->tr.selector, (uint32_t)TSS_B);
    EXPECT_EQ(phys_load_u16(TSS_B_BASE), (uint32_t)TSS_A);
    EXPECT_EQ(env->regs[R_ESP], 0x28000u - 4);
    EXPECT_EQ(phys_load_u32(0x28000 - 4), 0x38u);
    EXPECT_EQ(phys_load_u32(TSS_A_BASE + 0x20), 0x5000u);  // the faulting instruction
}

} // namespace
