// Exceptions: the double- and triple-fault rules, raising into the loop's long jump, and delivery
// through the real-mode vector table and protected-mode gates (virtual-8086 frames included),
// with the tables and stacks in guest RAM.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "test-support.h"

namespace {

// One row of the fault-pair table. It names the fault already being delivered (-1 for none), the
// new vector, and what x86_check_exception must return, leave in the error code and remember.
struct ClassCase {
    int previous, vector;
    int delivered;     // vector that ends up recorded
    int error_code;    // its error code (the raised one was 0x1234)
    // Benign vectors leave exc_previous as it was, while contributory faults, page faults and the
    // double fault replace it. That is why a #GP followed by an illegal opcode still remembers the
    // #GP.
    int previous_after;
};

TEST(ExceptionClasses, DoubleFaultRules)
{
    // Vectors 0, 10, 11, 12 and 13 are the contributory class. Two of them in a row merge into a
    // double fault, and so does a page fault followed by a contributory fault or another page
    // fault. The reverse order, #GP and then a page fault, delivers the page fault as it is.
    const ClassCase cases[] = {
        {-1, EXCP0D_GPF, EXCP0D_GPF, 0x1234, EXCP0D_GPF},
        {-1, EXCP0E_PAGE, EXCP0E_PAGE, 0x1234, EXCP0E_PAGE},
        {-1, EXCP06_ILLOP, EXCP06_ILLOP, 0x1234, -1},
        {EXCP0B_NOSEG, EXCP0D_GPF, EXCP08_DBLE, 0, EXCP08_DBLE},
        {EXCP00_DIVZ, EXCP0A_TSS, EXCP08_DBLE, 0, EXCP08_DBLE},
        {EXCP0C_STACK, EXCP00_DIVZ, EXCP08_DBLE, 0, EXCP08_DBLE},
        {EXCP0E_PAGE, EXCP0E_PAGE, EXCP08_DBLE, 0, EXCP08_DBLE},
        {EXCP0E_PAGE, EXCP0D_GPF, EXCP08_DBLE, 0, EXCP08_DBLE},
        {EXCP0D_GPF, EXCP0E_PAGE, EXCP0E_PAGE, 0x1234, EXCP0E_PAGE},
        {EXCP0D_GPF, EXCP06_ILLOP, EXCP06_ILLOP, 0x1234, EXCP0D_GPF},
        {EXCP0E_PAGE, EXCP01_DB, EXCP01_DB, 0x1234, EXCP0E_PAGE},
        {EXCP06_ILLOP, EXCP0D_GPF, EXCP0D_GPF, 0x1234, EXCP0D_GPF},
    };
    X86CPUState *env = x86_cpu_create("orva32");
    x86_cpu_reset(env);
    for (const ClassCase &c : cases) {
        // The check updates exc_previous itself, so each row has to plant its own starting value
        // or it would inherit the result of the row before.
        env->exc_previous = c.previous;
        // The error code is passed by pointer and rewritten on a merge: 0x1234 survives an
        // ordinary delivery and becomes 0 for a double fault.
        int error = 0x1234;
        EXPECT_EQ(x86_check_exception(env, c.vector, &error), c.delivered) << c.previous << " then " << c.vector;
        EXPECT_EQ(error, c.error_code) << c.previous << " then " << c.vector;
        EXPECT_EQ(env->exc_previous, c.previous_after) << c.previous << " then " << c.vector;
    }
}

// Returns an empty string when the file cannot be opened, so a missing log shows up as a failed
// search in the caller.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ExceptionClasses, FaultDuringDoubleFaultResetsTheMachine)
{
    X86CPUState *env = x86_cpu_create("orva32");
    x86_cpu_reset(env);
    std::string log = testing::TempDir() + "cpu-x86-triple.log";
    log_set_filename(log.c_str());
    log_set_mask(LOG_CPU_RESET | LOG_INT);
    // With a double fault already in progress the class of the new vector no longer matters. The
    // list therefore mixes a contributory fault, a page fault, a benign fault and a second double
    // fault.
    for (int vector : {EXCP0D_GPF, EXCP0E_PAGE, EXCP06_ILLOP, EXCP08_DBLE}) {
        // reset_requested is a global, so it is cleared on each pass to show that this vector, and
        // not an earlier one, asked for the reset.
        reset_requested = 0;
        env->exc_previous = EXCP08_DBLE;
        int error = 5;
        // A triple fault has no vector to deliver, so EXIT_HALT_INSN comes back in its place.
        EXPECT_EQ(x86_check_exception(env, vector, &error), EXIT_HALT_INSN) << vector;
        EXPECT_EQ(reset_requested, 1) << vector;
    }
    log_set_mask(0);
    std::string text = read_file(log);
    // This text belongs to the first pass of the loop: old vector 8 is the planted double fault
    // and new vector 0xd is EXCP0D_GPF.
    EXPECT_NE(text.find("check_exception old: 0x8 new 0xd\nTriple fault\n"), std::string::npos) << text;
    reset_requested = 0;
}

TEST(ExceptionRaising, RecordsTheEventAndLeaves)
{
    X86CPUState *env = x86_cpu_create("orva32");
    x86_cpu_reset(env);
    env->eip = 0x100;
    // The second argument is the instruction length. It is added to eip to give the return
    // address, here 0x100 + 2 = 0x102.
    Raised r = catch_raise(env, [] { raise_interrupt(0x21, 2); });
    EXPECT_EQ(r.pending, 0x21);
    EXPECT_EQ(r.is_int, 1);
    EXPECT_EQ(r.next_eip, 0x102u);
    EXPECT_EQ(env->exc_previous, -1);  // software interrupts are not classified

    // This fault goes through the classification and leaves #GP in exc_previous, which the next
    // raise depends on. A fault returns to the instruction itself, so next_eip stays at 0x100.
    r = catch_raise(env, [env] { x86_raise_exception_err(env, EXCP0D_GPF, 0x18); });
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0x18);
    EXPECT_EQ(r.is_int, 0);
    EXPECT_EQ(r.next_eip, 0x100u);
    // A second contributory fault before the loop cleared the first: #DF with error code 0.
    r = catch_raise(env, [env] { x86_raise_exception_err(env, EXCP0B_NOSEG, 0x20); });
    EXPECT_EQ(r.pending, EXCP08_DBLE);
    EXPECT_EQ(r.error_code, 0);
    // exc_previous now holds the double fault, so even a benign illegal opcode ends as a triple
    // fault. That also sets reset_requested, which is cleared below for the tests that follow.
    r = catch_raise(env, [] { raise_exception(EXCP06_ILLOP); });
    EXPECT_EQ(r.pending, EXIT_HALT_INSN);
    reset_requested = 0;

    env->exc_previous = -1;
    // Under CC_OP_EFLAGS the arithmetic flags are read straight from cc_src, so storing CC_O there
    // is enough to set the overflow flag for into().
    env->cc_op = CC_OP_EFLAGS;
    env->cc_src = 0;
    r = catch_raise(env, [] { into(1); });
    EXPECT_EQ(r.pending, -1);  // OF clear: nothing happens
    env->cc_src = CC_O;
    r = catch_raise(env, [] { into(1); });
    EXPECT_EQ(r.pending, EXCP04_INTO);
    EXPECT_EQ(r.is_int, 1);
    EXPECT_EQ(r.next_eip, 0x101u);
}

// A machine in guest RAM: GDT at 0x10000, IDT at 0x11000, a 32-bit TSS at 0x12000 whose ring-0
// stack is 0x10:0x9000.
constexpr uint32_t GDT = 0x10000, IDT = 0x11000, TSS = 0x12000, RING0_ESP = 0x9000;
// The low two bits of a selector are the requested privilege level, so 0x1b is the descriptor at
// 0x18 with RPL 3 and 0x23 the one at 0x20 with RPL 3. The rest of the value is the byte offset
// into the GDT.
constexpr uint32_t KCODE = 0x08, KDATA = 0x10, UCODE = 0x1b, UDATA = 0x23, TSS_SEL = 0x28, KCODE16 = 0x30;

// Fixture for delivery into guest memory. A test starts in the reset state, optionally calls
// protected_mode() to build the tables, writes its gates with gate(), and then runs deliver() and
// inspects the registers and the pushed frame.
class DeliveryTest : public testing::Test {
protected:
    X86CPUState *env;

    void SetUp() override
    {
        test_ram_ensure();
        // The cleared range covers the descriptor tables, the TSS, both stacks and the 16-bit code
        // segment, so no gate or frame from an earlier test can satisfy a check here.
        test_ram_clear(0, 0x40000);
        env = x86_cpu_create("orva32");
        x86_cpu_reset(env);
        cpu_current = env;
        // Lazy form, as inside the execution loop.
        env->cc_op = CC_OP_EFLAGS;
        env->cc_src = 0;
        // The direction flag is kept outside eflags as a step: 1 stands for DF clear and -1 for DF
        // set.
        env->dir_step = 1;
    }
    void TearDown() override { cpu_current = nullptr; }

    void descriptor(uint32_t table, uint32_t sel, uint32_t base, uint32_t limit, uint32_t flags)
    {
        test_put_descriptor(table, sel, base, limit, flags);
    }
    // Writes a present 8-byte gate. The first word holds the selector and the low half of the
    // offset, the second the high half, the present bit, the DPL and the type. For KCODE, offset
    // 0x1000, type 14 and DPL 3 the words are 0x00081000 and 0x0000ee00.
    void gate(int vector, uint32_t selector, uint32_t offset, int type, int dpl)
    {
        phys_store_u32(IDT + vector * 8, (selector << 16) | (offset & 0xffff));
        phys_store_u32(IDT + vector * 8 + 4, (offset & 0xffff0000) | 0x8000 | (dpl << 13) | (type << 8));
    }

    // Builds flat 4 GB code and data segments for both rings and puts the CPU at the given
    // privilege level. It also rewrites the flags, eip, esp and the TSS stack fields, so a test
    // can call it again to undo what a previous delivery changed. Gates already in the IDT are
    // kept, and so is exc_previous.
    void protected_mode(int cpl)
    {
        descriptor(GDT, KCODE, 0, 0xfffff, 0x00c09b00);
        descriptor(GDT, KDATA, 0, 0xfffff, 0x00c09300);
        descriptor(GDT, UCODE, 0, 0xfffff, 0x00c0fb00);
        descriptor(GDT, UDATA, 0, 0xfffff, 0x00c0f300);
        descriptor(GDT, TSS_SEL, TSS, 0x67, 0x00008900);
        // This descriptor has no default-size bit and a nonzero base, so a delivery through it is
        // visible both in CS.base and in HFLAG_CS32.
        descriptor(GDT, KCODE16, 0x20000, 0xffff, 0x00009b00);
        // Offsets 4 and 8 of a 32-bit TSS hold ESP0 and SS0, the stack that a switch to ring 0
        // loads.
        phys_store_u32(TSS + 4, RING0_ESP);
        phys_store_u32(TSS + 8, KDATA);
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        // CR0 is written directly here, so the copy of the protection bit in hflags has to be set
        // by hand.
        env->hflags |= HFLAG_PE;
        // Limit 0x37 is the last byte of seven 8-byte descriptors, which makes KCODE16 at 0x30 the
        // last valid selector.
        env->gdt = {0, GDT, 0x37, 0};
        env->idt = {0, IDT, 0x7ff, 0};
        env->tr = {TSS_SEL, TSS, 0x67, 0x00008900};
        uint32_t code = cpl ? UCODE : KCODE, data = cpl ? UDATA : KDATA;
        uint32_t code_flags = cpl ? 0x00cffb00 : 0x00cf9b00, data_flags = cpl ? 0x00cff300 : 0x00cf9300;
        for (int seg : {R_DS, R_ES, R_FS, R_GS, R_SS})
            x86_cpu_load_seg_cache(env, seg, data, 0, 0xffffffff, data_flags);
        x86_cpu_load_seg_cache(env, R_CS, code, 0, 0xffffffff, code_flags);
        // The current privilege level lives in the low bits of hflags and is set explicitly to
        // match the selectors just loaded.
        env->hflags = (env->hflags & ~HFLAG_CPL_MASK) | (uint32_t)cpl;
        env->eflags = 0x202;
        env->cc_src = 0;
        env->dir_step = 1;
        env->eip = 0x4000;
        env->regs[R_ESP] = 0x30000;
    }

    // Runs one delivery under catch_raise. A pending value of -1 means it completed; otherwise the
    // result describes the fault raised while delivering.
    Raised deliver(int vector, int is_int, int error_code, uint32_t next_eip, int is_hw)
    {
        return catch_raise(env, [&] { x86_deliver_interrupt(env, vector, is_int, error_code, next_eip, is_hw); });
    }
};

TEST_F(DeliveryTest, RealModeWrapsSp)
{
    env->idt = {0, 0, 0x3ff, 0};
    phys_store_u16(0x21 * 4, 0x5678);
    phys_store_u16(0x21 * 4 + 2, 0x1234);
    env->segs[R_SS].base = 0x20000;
    // Only the low 16 bits take part in real-mode pushes. SP goes from 0 to 0xfffe, 0xfffc and
    // 0xfffa, while the upper half 0xabcd must stay untouched.
    env->regs[R_ESP] = 0xabcd0000;
    env->segs[R_CS].selector = 0xf000;
    env->eip = 0x1111;
    env->eflags = 0x2 | IF_MASK | TF_MASK | AC_MASK | RF_MASK;
    // The carry flag sits in cc_src and not in eflags, so the pushed image shows whether the two
    // are merged.
    env->cc_src = CC_C;
    EXPECT_EQ(deliver(0x21, 1, 0, 0x1113, 0).pending, -1);
    EXPECT_EQ(env->regs[R_ESP], 0xabcdfffau);
    EXPECT_EQ(phys_load_u16(0x2fffe), (0x2 | IF_MASK | TF_MASK | CC_C) & 0xffff);
    EXPECT_EQ(phys_load_u16(0x2fffc), 0xf000u);
    EXPECT_EQ(phys_load_u16(0x2fffa), 0x1113u);
    EXPECT_EQ(env->eip, 0x5678u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x1234u);
    EXPECT_EQ(env->segs[R_CS].base, 0x12340u);
    EXPECT_EQ(env->eflags & (IF_MASK | TF_MASK | AC_MASK | RF_MASK), 0u);

    // An exception pushes the faulting instruction's address; a vector past the limit is #GP.
    env->eip = 0x2222;
    // The stack continues from SP 0xfffa, so the three words land at 0xfff8, 0xfff6 and 0xfff4,
    // with IP last.
    deliver(0x21, 0, 0, 0x3333, 0);
    EXPECT_EQ(phys_load_u16(0x2fff4), 0x2222u);
    // Vector 0x21 occupies bytes 0x84 to 0x87 of the real-mode table, so limit 0x83 ends just
    // before it.
    env->idt.limit = 0x83;
    Raised r = deliver(0x21, 1, 0, 0, 0);
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0x21 * 8 + 2);
}

TEST_F(DeliveryTest, GateChecks)
{
    protected_mode(3);
    // The gate has DPL 0 and the caller runs at ring 3, so a software interrupt is refused. The
    // error code 0x402 is 0x80 * 8 plus 2, the bit that marks an IDT entry.
    gate(0x80, KCODE, 0x1000, 14, 0);
    Raised r = deliver(0x80, 1, 0, 0x4002, 0);
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0x402);

    // The same vector from hardware ignores the gate's DPL.
    env->exc_previous = -1;
    r = deliver(0x80, 0, 0, 0, 1);
    EXPECT_EQ(r.pending, -1);
    EXPECT_EQ(env->segs[R_CS].selector, (uint32_t)KCODE);
    EXPECT_EQ(env->eip, 0x1000u);

    protected_mode(0);
    // Limit 0xff leaves room for vectors 0 to 31 only, and the entry for 0x21 would begin at
    // 0x108.
    env->idt.limit = 0xff;
    env->exc_previous = -1;
    r = deliver(0x21, 1, 0, 0, 0);
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0x10a);

    // Raw gate words, each row failing a different check. Faults in the gate itself report the IDT
    // entry, 0x22 * 8 + 2 = 0x112; faults in the target report its selector without the RPL bits,
    // which is 0 for the null selector.
    struct {
        const char *what;
        uint32_t low, high;
        int pending, error;
    } bad[] = {
        {"not a gate (type 12)", (KCODE << 16), 0x8000 | (12 << 8), EXCP0D_GPF, 0x22 * 8 + 2},
        {"gate not present", (KCODE << 16), (14 << 8), EXCP0B_NOSEG, 0x22 * 8 + 2},
        {"null code selector", 0, 0x8000 | (14 << 8), EXCP0D_GPF, 0},
        {"selector past the GDT", (0x40 << 16), 0x8000 | (14 << 8), EXCP0D_GPF, 0x40},
        {"data segment as target", (KDATA << 16), 0x8000 | (14 << 8), EXCP0D_GPF, KDATA},
        {"target DPL above CPL", (UCODE << 16), 0x8000 | (14 << 8), EXCP0D_GPF, UCODE & 0xfffc},
    };
    for (auto &c : bad) {
        // Without this the #GP or #NP of the previous row would combine with the next one into a
        // double fault.
        env->exc_previous = -1;
        env->idt.limit = 0x7ff;
        phys_store_u32(IDT + 0x22 * 8, c.low);
        phys_store_u32(IDT + 0x22 * 8 + 4, c.high);
        r = deliver(0x22, 0, 0, 0, 1);
        EXPECT_EQ(r.pending, c.pending) << c.what;
        EXPECT_EQ(r.error_code, c.error) << c.what;
    }

    // The same bad gate met while a page fault is being delivered becomes a double fault.
    env->exc_previous = EXCP0E_PAGE;
    // The last row's gate is still in the table and would give #GP by itself, a contributory fault
    // that merges with the pending page fault.
    r = deliver(0x22, 0, 0, 0, 1);
    EXPECT_EQ(r.pending, EXCP08_DBLE);
    EXPECT_EQ(r.error_code, 0);
}

TEST_F(DeliveryTest, SamePrivilegeFrames)
{
    protected_mode(0);
    gate(13, KCODE, 0x00123456, 15, 0);  // 32-bit trap gate
    env->cc_src = CC_Z;
    // DF is set through dir_step alone, so the pushed EFLAGS must be assembled from eflags, cc_src
    // and dir_step.
    env->dir_step = -1;
    deliver(13, 0, 0x28, 0, 0);
    EXPECT_EQ(env->regs[R_ESP], 0x30000u - 16);
    EXPECT_EQ(phys_load_u32(0x30000 - 4), 0x202u | CC_Z | DF_MASK);  // full EFLAGS
    EXPECT_EQ(phys_load_u32(0x30000 - 8), (uint32_t)KCODE);
    EXPECT_EQ(phys_load_u32(0x30000 - 12), 0x4000u);
    EXPECT_EQ(phys_load_u32(0x30000 - 16), 0x28u);
    EXPECT_EQ(env->eip, 0x00123456u);
    EXPECT_TRUE(env->eflags & IF_MASK);  // trap gates leave IF alone

    // A 16-bit interrupt gate pushes 2-byte FLAGS, CS, IP and error code, and clears IF.
    protected_mode(0);
    gate(13, KCODE16, 0x0100, 6, 0);
    env->eflags |= TF_MASK | NT_MASK;
    deliver(13, 0, 0x30, 0, 0);
    // Four 2-byte pushes. The stack segment is still 32-bit, so the whole ESP moves from 0x30000
    // to 0x2fff8 instead of wrapping within its low 16 bits.
    EXPECT_EQ(env->regs[R_ESP], 0x30000u - 8);
    EXPECT_EQ(phys_load_u16(0x30000 - 2), 0x202u | TF_MASK | NT_MASK);
    EXPECT_EQ(phys_load_u16(0x30000 - 4), (uint32_t)KCODE);
    EXPECT_EQ(phys_load_u16(0x30000 - 6), 0x4000u);
    EXPECT_EQ(phys_load_u16(0x30000 - 8), 0x30u);
    EXPECT_EQ(env->segs[R_CS].base, 0x20000u);
    EXPECT_FALSE(env->hflags & HFLAG_CS32);
    EXPECT_EQ(env->eflags & (IF_MASK | TF_MASK | NT_MASK), 0u);
}

TEST_F(DeliveryTest, InnerPrivilegeStackSwitch)
{
    protected_mode(3);
    gate(0x80, KCODE, 0x1000, 14, 3);
    env->regs[R_ESP] = 0x7000;
    deliver(0x80, 1, 0, 0x4002, 0);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 0u);
    EXPECT_EQ(env->segs[R_SS].selector, (uint32_t)KDATA);
    // Five dwords go onto the ring-0 stack: the old SS, ESP, EFLAGS, CS and EIP. A software
    // interrupt adds no error code.
    EXPECT_EQ(env->regs[R_ESP], RING0_ESP - 20);
    EXPECT_EQ(phys_load_u32(RING0_ESP - 4), (uint32_t)UDATA);
    EXPECT_EQ(phys_load_u32(RING0_ESP - 8), 0x7000u);
    EXPECT_EQ(phys_load_u32(RING0_ESP - 12), 0x202u);
    EXPECT_EQ(phys_load_u32(RING0_ESP - 16), (uint32_t)UCODE);
    EXPECT_EQ(phys_load_u32(RING0_ESP - 20), 0x4002u);
    EXPECT_FALSE(env->eflags & IF_MASK);

    // A bad ring-0 stack selector in the TSS is #TS with that selector.
    protected_mode(3);
    gate(0x80, KCODE, 0x1000, 14, 3);
    // UDATA is a ring-3 segment and cannot serve as the ring-0 stack. The reported selector drops
    // the RPL bits, so 0x23 becomes 0x20.
    phys_store_u32(TSS + 8, UDATA);
    Raised r = deliver(0x80, 1, 0, 0x4002, 0);
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(r.error_code, UDATA & 0xfffc);
}

TEST_F(DeliveryTest, Virtual8086FrameToRingZero)
{
    protected_mode(0);
    gate(13, KCODE, 0x2000, 14, 0);
    const uint32_t v86 = 0x0000f300;
    // Virtual-8086 segments have a base of selector times 16, for example 0x1111 and 0x11110.
    x86_cpu_load_seg_cache(env, R_ES, 0x1111, 0x11110, 0xffff, v86);
    x86_cpu_load_seg_cache(env, R_DS, 0x2222, 0x22220, 0xffff, v86);
    x86_cpu_load_seg_cache(env, R_FS, 0x3333, 0x33330, 0xffff, v86);
    x86_cpu_load_seg_cache(env, R_GS, 0x4444, 0x44440, 0xffff, v86);
    x86_cpu_load_seg_cache(env, R_SS, 0x0500, 0x5000, 0xffff, v86);
    x86_cpu_load_seg_cache(env, R_CS, 0x0600, 0x6000, 0xffff, v86);
    // Virtual-8086 code runs at ring 3, so the privilege bits are raised to match before the
    // delivery to ring 0.
    env->hflags |= 3;
    env->eflags = 0x2 | VM_MASK | IF_MASK;
    env->regs[R_ESP] = 0x100;
    env->eip = 0x10;
    deliver(13, 0, 0, 0, 0);
    EXPECT_EQ(env->regs[R_ESP], RING0_ESP - 40);
    // From the lowest address up: error code, EIP, CS, EFLAGS, ESP, SS, ES, DS, FS, GS. The four
    // data selectors are saved only when leaving virtual-8086 mode.
    const uint32_t frame[] = {0, 0x10, 0x0600, 0x2 | VM_MASK | IF_MASK, 0x100, 0x0500, 0x1111, 0x2222, 0x3333, 0x4444};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(phys_load_u32(RING0_ESP - 40 + 4 * i), frame[i]) << "frame word " << i;
    // The old selectors mean nothing as protected-mode selectors, so the handler must start with
    // these registers null.
    for (int seg : {R_ES, R_DS, R_FS, R_GS}) {
        EXPECT_EQ(env->segs[seg].selector, 0u);
        EXPECT_EQ(env->segs[seg].base, 0u);
        EXPECT_EQ(env->segs[seg].flags, 0u);
    }
    EXPECT_EQ(env->eflags & (VM_MASK | IF_MASK), 0u);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 0u);
    EXPECT_EQ(env->segs[R_CS].selector, (uint32_t)KCODE);

    // A hardware interrupt pushes no error code: 36 bytes.
    protected_mode(0);
    gate(0x30, KCODE, 0x2000, 14, 0);
    x86_cpu_load_seg_cache(env, R_SS, 0x0500, 0x5000, 0xffff, v86);
    env->hflags |= 3;
    env->eflags = 0x2 | VM_MASK | IF_MASK;
    deliver(0x30, 0, 0, 0, 1);
    EXPECT_EQ(env->regs[R_ESP], RING0_ESP - 36);
}

} // namespace
