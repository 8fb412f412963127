// Guest code run through the whole engine: a real-mode software interrupt and its IRET, a
// protected-mode page fault that a guest handler services (CR2, error code, mapping, INVLPG,
// IRET) before the faulting instruction runs again, and requests reaching a guest that spins
// through indirect jumps.
#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <sys/time.h>

#include "core/run-state.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/softmmu.h"
#include "exec/tb.h"
#include "test-support.h"

namespace {

void put(uint32_t addr, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes)
        phys_store_u8(addr++, b);
}

class Guest : public testing::Test {
protected:
    static X86CPUState *cpu;

    static void SetUpTestSuite()
    {
        test_ram_ensure();
        exec_engine_init(4u << 20);
        cpu = x86_cpu_create("coreduo");
        ASSERT_NE(cpu, nullptr);
    }

    void SetUp() override
    {
        test_ram_clear(0, 0x300000);
        x86_cpu_reset(cpu);
        tb_flush_all(cpu);
    }
};

X86CPUState *Guest::cpu;

TEST_F(Guest, RealModeSoftwareInterrupt)
{
    put(0x7c00, {0xb8, 0x11, 0x11,    // mov ax, 0x1111
                 0xcd, 0x42,          // int 0x42
                 0xf4});              // hlt
    put(0x8000, {0xbb, 0x22, 0x22,    // mov bx, 0x2222
                 0xcf});              // iret
    phys_store_u16(0x42 * 4, 0x8000);
    phys_store_u16(0x42 * 4 + 2, 0x0000);
    x86_cpu_load_seg_cache(cpu, R_CS, 0, 0, 0xffff, 0x9b00);
    x86_cpu_load_seg_cache(cpu, R_SS, 0x3000, 0x30000, 0xffff, 0x9300);
    cpu->regs[R_ESP] = 0x1000;
    cpu->eip = 0x7c00;
    cpu->eflags = 0x202;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[R_EAX] & 0xffff, 0x1111u);
    EXPECT_EQ(cpu->regs[R_EBX] & 0xffff, 0x2222u);
    EXPECT_EQ(cpu->regs[R_ESP], 0x1000u);
    EXPECT_EQ(cpu->eip, 0x7c06u);
    EXPECT_TRUE(cpu->eflags & IF_MASK);  // restored by IRET
    EXPECT_EQ(phys_load_u16(0x30000 + 0x1000 - 6), 0x7c05u);  // the return address pushed
}

TEST_F(Guest, PageFaultServicedByTheGuest)
{
    // GDT: flat code and data at ring 0. IDT: #PF to the handler through an interrupt gate.
    phys_store_u32(0x1008, 0x0000ffff);
    phys_store_u32(0x100c, 0x00cf9b00);
    phys_store_u32(0x1010, 0x0000ffff);
    phys_store_u32(0x1014, 0x00cf9300);
    phys_store_u32(0x2000 + 14 * 8, (0x08u << 16) | 0x1000);
    phys_store_u32(0x2000 + 14 * 8 + 4, 0x00018e00);
    // Identity-mapped first 4 MB, page 0x200000 absent.
    phys_store_u32(0x100000, 0x101000 | 0x7);
    for (uint32_t p = 0; p < 1024; p++)
        if (p != 0x200)
            phys_store_u32(0x101000 + 4 * p, (p << 12) | 0x7);
    phys_store_u32(0x200000, 0xdeadbeef);
    put(0x10000, {0xa1, 0x00, 0x00, 0x20, 0x00,   // mov eax, [0x200000]
                  0xf4});                          // hlt
    put(0x11000, {0x0f, 0x20, 0xd3,                                     // mov ebx, cr2
                  0x59,                                                 // pop ecx (error code)
                  0xc7, 0x05, 0x00, 0x18, 0x10, 0x00, 0x07, 0x00, 0x20, 0x00,  // mov dword [0x101800], 0x200007
                  0x0f, 0x01, 0x3d, 0x00, 0x00, 0x20, 0x00,             // invlpg [0x200000]
                  0xcf});                                               // iret

    cpu->gdt = {0, 0x1000, 0x17, 0};
    cpu->idt = {0, 0x2000, 0x7ff, 0};
    x86_update_cr3(cpu, 0x100000);
    x86_update_cr0(cpu, CR0_PE_MASK | CR0_PG_MASK | CR0_ET_MASK);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS})
        x86_cpu_load_seg_cache(cpu, seg, 0x10, 0, 0xffffffff, 0x00cf9300);
    x86_cpu_load_seg_cache(cpu, R_CS, 0x08, 0, 0xffffffff, 0x00cf9b00);
    cpu->regs[R_ESP] = 0x90000;
    cpu->eip = 0x10000;
    cpu->eflags = 0x2;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[R_EAX], 0xdeadbeefu);
    EXPECT_EQ(cpu->regs[R_EBX], 0x200000u);  // CR2 as the handler read it
    EXPECT_EQ(cpu->regs[R_ECX], 0u);         // supervisor read of an absent page
    EXPECT_EQ(cpu->cr[2], 0x200000u);
    EXPECT_EQ(cpu->regs[R_ESP], 0x90000u);
    EXPECT_EQ(cpu->eip, 0x10006u);
    EXPECT_EQ(phys_load_u32(0x101800) & 0x20, 0x20u);  // the retried access marked it accessed
}

// Flat ring-0 protected mode without paging; the IDT at 0x2000 with `limit`.
void flat_protected_mode(X86CPUState *cpu, uint32_t idt_limit)
{
    phys_store_u32(0x1008, 0x0000ffff);
    phys_store_u32(0x100c, 0x00cf9b00);
    phys_store_u32(0x1010, 0x0000ffff);
    phys_store_u32(0x1014, 0x00cf9300);
    cpu->gdt = {0, 0x1000, 0x17, 0};
    cpu->idt = {0, 0x2000, idt_limit, 0};
    x86_update_cr0(cpu, CR0_PE_MASK | CR0_ET_MASK);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS})
        x86_cpu_load_seg_cache(cpu, seg, 0x10, 0, 0xffffffff, 0x00cf9300);
    x86_cpu_load_seg_cache(cpu, R_CS, 0x08, 0, 0xffffffff, 0x00cf9b00);
    cpu->regs[R_ESP] = 0x90000;
    cpu->eip = 0x10000;
    cpu->eflags = 0x2;
}

TEST_F(Guest, FaultWhileDeliveringAFaultIsADoubleFault)
{
    // #GP from loading DS past the GDT; the #GP gate is absent, so its delivery raises #NP,
    // which turns into #DF, whose gate leads to a handler.
    flat_protected_mode(cpu, 0x7ff);
    phys_store_u32(0x2000 + 13 * 8, (0x08u << 16) | 0x3000);
    phys_store_u32(0x2000 + 13 * 8 + 4, 0x00000e00);  // not present
    phys_store_u32(0x2000 + 8 * 8, (0x08u << 16) | 0x4000);
    phys_store_u32(0x2000 + 8 * 8 + 4, 0x00008e00);
    put(0x10000, {0x66, 0xb8, 0x34, 0x12,  // mov ax, 0x1234
                  0x8e, 0xd8});            // mov ds, ax
    put(0x4000, {0xf4});                   // hlt
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->eip, 0x4001u);
    EXPECT_EQ(phys_load_u32(0x90000 - 16), 0u);        // #DF's error code
    EXPECT_EQ(phys_load_u32(0x90000 - 12), 0x10004u);  // the faulting MOV DS
}

TEST_F(Guest, FaultWhileDeliveringADoubleFaultResetsTheMachine)
{
    // With an empty IDT every delivery fails: #UD, then #GP, #DF and the triple fault.
    flat_protected_mode(cpu, 0);
    put(0x10000, {0x0f, 0x0b});  // ud2
    reset_requested = 0;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(reset_requested, 1);
    reset_requested = 0;
}

TEST_F(Guest, DoubleFaultThroughATaskGate)
{
    // The #DF handler is its own task, as operating systems keep it to survive a bad stack.
    flat_protected_mode(cpu, 0x7ff);
    phys_store_u32(0x1018, (0x5000u << 16) | 0x67);  // 0x18: running task's TSS, busy
    phys_store_u32(0x101c, 0x00008b00);
    phys_store_u32(0x1020, (0x6000u << 16) | 0x67);  // 0x20: the #DF task's TSS
    phys_store_u32(0x1024, 0x00008900);
    cpu->gdt.limit = 0x27;
    cpu->tr = {0x18, 0x5000, 0x67, 0x00008900};
    phys_store_u32(0x6000 + 0x20, 0x4000);  // EIP
    phys_store_u32(0x6000 + 0x24, 0x2);     // EFLAGS
    phys_store_u32(0x6000 + 0x38, 0x70000); // ESP
    for (int i = 0; i < 6; i++)
        phys_store_u16(0x6000 + 0x48 + 4 * i, i == R_CS ? 0x08 : 0x10);
    phys_store_u32(0x2000 + 13 * 8 + 4, 0x00000e00);  // absent #GP gate
    phys_store_u32(0x2000 + 8 * 8, 0x20u << 16);      // #DF: task gate
    phys_store_u32(0x2000 + 8 * 8 + 4, 0x00008500);
    put(0x10000, {0x66, 0xb8, 0x34, 0x12, 0x8e, 0xd8});  // mov ax, 0x1234; mov ds, ax
    put(0x4000, {0xf4});                                  // hlt
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->tr.selector, 0x20u);
    EXPECT_EQ(cpu->eip, 0x4001u);
    EXPECT_EQ(cpu->regs[R_ESP], 0x70000u - 4);
    EXPECT_EQ(phys_load_u32(0x70000 - 4), 0u);           // the error code on the new task's stack
    EXPECT_EQ(phys_load_u32(0x5000 + 0x20), 0x10004u);   // the old task resumes at the fault
    EXPECT_EQ(phys_load_u16(0x6000), 0x18u);             // back link
    EXPECT_TRUE(cpu->eflags & NT_MASK);
}

TEST_F(Guest, SystemManagementInterruptAndRsm)
{
    put(0x7c00, {0xb8, 0x01, 0x00, 0xf4});        // mov ax, 1; hlt
    put(0x38000, {0xc6, 0x06, 0x00, 0x05, 0x77,    // mov byte [0x500], 0x77
                  0xbb, 0x55, 0x55, 0x0f, 0xaa});  // mov bx, 0x5555; rsm
    x86_cpu_load_seg_cache(cpu, R_CS, 0, 0, 0xffff, 0x9b00);
    cpu->eip = 0x7c00;
    cpu->regs[R_EBX] = 0;
    cpu->interrupt_request |= INTREQ_SMI;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(phys_load_u8(0x500), 0x77u);  // the handler ran
    EXPECT_EQ(cpu->regs[R_EBX], 0u);        // and RSM gave back the registers it found
    EXPECT_EQ(cpu->regs[R_EAX] & 0xffff, 1u);       // then the interrupted code
    EXPECT_FALSE(cpu->hflags & HFLAG_SMM);
    EXPECT_EQ(cpu->eip, 0x7c04u);
}

TEST_F(Guest, Virtual8086TaskTrapsToRingZero)
{
    // Ring 0 IRETs into virtual-8086 code, whose INT with IOPL 0 is #GP(0) to the ring-0 handler
    // on the TSS stack.
    flat_protected_mode(cpu, 0x7ff);
    phys_store_u32(0x1018, (0x5000u << 16) | 0x67);
    phys_store_u32(0x101c, 0x00008b00);
    cpu->gdt.limit = 0x1f;
    cpu->tr = {0x18, 0x5000, 0x67, 0x00008900};
    phys_store_u32(0x5000 + 4, 0x80000);  // ESP0
    phys_store_u32(0x5000 + 8, 0x10);     // SS0
    phys_store_u32(0x2000 + 13 * 8, (0x08u << 16) | 0x4000);
    phys_store_u32(0x2000 + 13 * 8 + 4, 0x00008e00);
    put(0x10000, {0x6a, 0x00, 0x6a, 0x00, 0x6a, 0x00, 0x6a, 0x00,  // GS, FS, DS, ES
                  0x68, 0x00, 0x30, 0x00, 0x00,                    // SS 0x3000
                  0x68, 0x00, 0x01, 0x00, 0x00,                    // ESP 0x100
                  0x68, 0x02, 0x00, 0x02, 0x00,                    // EFLAGS: VM, IOPL 0
                  0x68, 0x00, 0x20, 0x00, 0x00,                    // CS 0x2000
                  0x6a, 0x00,                                      // EIP 0
                  0xcf});                                          // iretd
    put(0x20000, {0xcd, 0x21});  // int 0x21
    put(0x4000, {0xf4});         // hlt
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->eip, 0x4001u);
    EXPECT_EQ(cpu->hflags & HFLAG_CPL_MASK, 0u);
    EXPECT_FALSE(cpu->eflags & VM_MASK);
    EXPECT_EQ(cpu->regs[R_ESP], 0x80000u - 40);
    const uint32_t frame[] = {0, 0, 0x2000, 0x20002, 0x100, 0x3000, 0, 0, 0, 0};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(phys_load_u32(0x80000 - 40 + 4 * i), frame[i]) << "frame word " << i;
    EXPECT_EQ(cpu->segs[R_DS].selector, 0u);
    EXPECT_EQ(cpu->segs[R_SS].selector, 0x10u);
}

X86CPUState *signal_target;
uint32_t signal_bits;  // interrupt requests the alarm raises; 0: an exit request
// Each millisecond until the guest has gone round its loop (bx counts the rounds) more than 100
// times: then the request, once. A loaded host only makes the wait longer.
void on_alarm(int)
{
    if ((signal_target->regs[R_EBX] & 0xffff) <= 100)
        return;
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (signal_bits)
        cpu_request_interrupt(signal_target, signal_bits);
    else
        cpu_request_exit(signal_target);
}

// Runs the CPU with the alarm above; returns the loop's exit code.
int run_with_alarm(X86CPUState *cpu, uint32_t bits)
{
    signal_target = cpu;
    signal_bits = bits;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old);
    itimerval t = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
    int ret = cpu_run_loop(cpu);
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    return ret;
}

// Indirect jumps go from block to block without the loop while nothing waits for it: a request
// that the loop cannot serve yet keeps the guest running, an exit request or an interrupt it can
// serve brings the loop back.
TEST_F(Guest, IndirectJumpLoopSeesRequests)
{
    put(0x7c00, {0xb8, 0x03, 0x7c,   // mov ax, 0x7c03
                 0x43,               // inc bx
                 0xff, 0xe0});       // jmp ax
    put(0x8000, {0xf4});             // NMI handler: hlt
    phys_store_u16(2 * 4, 0x8000);
    phys_store_u16(2 * 4 + 2, 0x0000);
    x86_cpu_load_seg_cache(cpu, R_CS, 0, 0, 0xffff, 0x9b00);
    x86_cpu_load_seg_cache(cpu, R_SS, 0x3000, 0x30000, 0xffff, 0x9300);
    cpu->regs[R_ESP] = 0x1000;
    cpu->eip = 0x7c00;
    cpu->eflags = 0x2;
    cpu->interrupt_request = INTREQ_HARD;  // waits for IF
    EXPECT_EQ(run_with_alarm(cpu, 0), EXIT_REQUESTED);
    EXPECT_EQ(cpu->eip, 0x7c03u);
    EXPECT_GT(cpu->regs[R_EBX] & 0xffff, 100u) << "the guest ran";
    EXPECT_EQ(cpu->interrupt_request, uint32_t(INTREQ_HARD));

    cpu->interrupt_request = 0;
    EXPECT_EQ(run_with_alarm(cpu, INTREQ_NMI), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->eip, 0x8001u);
    EXPECT_EQ(phys_load_u16(0x30000 + 0x1000 - 6), 0x7c03u) << "the NMI came at the jump";
    cpu->hflags2 &= ~HFLAG2_NMI;
}

// Under instruction counting the end of the budget stays exact with indirect jumps: the last
// instructions, fewer than a block, run in a block of their own that returns to the loop even
// where a block for the next instruction is at hand.
TEST_F(Guest, IndirectJumpLoopStopsAtTheInstructionBudget)
{
    put(0x7c03, {0x43,               // inc bx
                 0x41,               // inc cx
                 0xff, 0xe0});       // jmp ax
    x86_cpu_load_seg_cache(cpu, R_CS, 0, 0, 0xffff, 0x9b00);
    cpu->eflags = 0x2;
    cpu->regs[R_EAX] = 0x7c03;
    icount_mode = ICOUNT_FIXED;
    auto run = [&](uint32_t eip, uint32_t budget) {
        cpu->eip = eip;
        cpu->regs[R_EBX] = cpu->regs[R_ECX] = 0;
        cpu->insn_counter = budget;
        cpu->insn_budget_extra = 0;
        return cpu_run_loop(cpu);
    };
    // Once from the second instruction, so that a block starts there too.
    EXPECT_EQ(run(0x7c04, 2), EXIT_REQUESTED);
    EXPECT_EQ(cpu->eip, 0x7c03u);
    EXPECT_EQ(run(0x7c03, 3 * 10 + 1), EXIT_REQUESTED);
    icount_mode = ICOUNT_OFF;
    EXPECT_EQ(cpu->regs[R_EBX], 11u);
    EXPECT_EQ(cpu->regs[R_ECX], 10u);
    EXPECT_EQ(cpu->eip, 0x7c04u);
}

} // namespace
