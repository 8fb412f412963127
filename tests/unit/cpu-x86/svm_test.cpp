// Secure virtual machine: VMRUN into a nested guest described by a VMCB in guest RAM, #VMEXIT on
// intercepted exceptions, MSRs, I/O and triple faults, event injection, VMLOAD/VMSAVE and GIF.
#include <gtest/gtest.h>

#include <functional>

#include "cpu-x86/cpu.h"
#include "test-support.h"

namespace {

// Starts a nested guest with VMRUN from a control block in guest RAM, provokes exits, and checks
// both what lands in that block and the host state that returns. SetUp builds a flat ring 0 host
// and a default guest; a test then adjusts intercepts or guest state before enter_guest, since
// VMRUN reads the block at that point. Helpers run under catch_raise, and an exit is checked by
// expect_back_in_host. Some tests call SetUp again to begin from cleared RAM and a new CPU.
constexpr uint32_t HSAVE = 0x50000, VMCB = 0x60000, IOPM = 0x70000, GUEST_IDT = 0x80000;

class Svm : public testing::Test {
protected:
    X86CPUState *env;

    void SetUp() override
    {
        test_ram_ensure();
        test_ram_clear(0x50000, 0x90000);
        env = x86_cpu_create("orva32,+svm");
        x86_cpu_reset(env);
        cpu_current = env;
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        env->hflags |= HFLAG_PE;
        for (int seg : {R_ES, R_SS, R_DS, R_FS, R_GS})
            x86_cpu_load_seg_cache(env, seg, 0x10, 0, 0xffffffff, 0x00cf9300);
        x86_cpu_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff, 0x00cf9b00);
        env->gdt = {0, 0x1000, 0xff, 0};
        env->idt = {0, 0x2000, 0x7ff, 0};
        env->efer = EFER_SVME;
        env->vm_hsave = HSAVE;
        env->eip = 0x1000;
        env->regs[R_ESP] = 0x9000;
        // VMRUN, VMLOAD and VMSAVE take the physical address of the control block in EAX.
        env->regs[R_EAX] = VMCB;
        env->eflags = 0x202;
        env->cc_op = CC_OP_EFLAGS;
        env->cc_src = 0;
        env->dir_step = 1;
        // The nested guest: flat protected mode at ring 0, EIP 0x4000.
        seg(0x400, 0x23, 0, 0xffffffff, 0x00cff300);
        seg(0x410, 0x1b, 0, 0xffffffff, 0x00cffb00);
        seg(0x420, 0x23, 0, 0xffffffff, 0x00cff300);
        seg(0x430, 0x23, 0, 0xffffffff, 0x00cff300);
        phys_store_u32(VMCB + 0x484, 0x7ff);
        phys_store_u64(VMCB + 0x488, GUEST_IDT);
        phys_store_u64(VMCB + 0x558, CR0_PE_MASK | CR0_ET_MASK);
        phys_store_u64(VMCB + 0x570, 0x202);
        phys_store_u64(VMCB + 0x578, 0x4000);
        phys_store_u64(VMCB + 0x5d8, 0x7000);
        phys_store_u64(VMCB + 0x5f8, 0xaaaa);
        // The architecture rejects guest state whose EFER has SVME clear, so the bit is set for
        // the guest as well.
        phys_store_u64(VMCB + 0x4d0, EFER_SVME);
        // The privilege level has its own byte in the block. Level 3 agrees with the RPL of
        // selectors 0x1b and 0x23, so the guest starts at CPL 3.
        phys_store_u8(VMCB + 0x4cb, 3);
    }
    void TearDown() override { cpu_current = nullptr; }

    // Writes a 16-byte segment record: selector, packed attributes, limit, base. Packing joins
    // descriptor bits 8 to 15 with bits 20 to 23 and drops the limit nibble between them, so
    // 0x00cffb00 becomes 0xcfb.
    void seg(uint32_t off, uint32_t selector, uint32_t base, uint32_t limit, uint32_t flags)
    {
        phys_store_u16(VMCB + off, selector);
        phys_store_u16(VMCB + off + 2, ((flags >> 8) & 0xff) | ((flags >> 12) & 0xf00));
        phys_store_u32(VMCB + off + 4, limit);
        phys_store_u64(VMCB + off + 8, base);
    }

    Raised run(const std::function<void()> &f)
    {
        // Forgets any earlier exception, so that a new one is not combined with it into a double
        // fault.
        env->exc_previous = -1;
        return catch_raise(env, f);
    }

    // The argument is the instruction length: from EIP 0x1000 the host resumes at 0x1003. A failed
    // ASSERT returns from this function only, so the calling test would carry on.
    void enter_guest() { ASSERT_FALSE(run([] { vmrun(3); }).jumped); }

    // Checks an exit from the host's side: code and first information word in the block, then the
    // registers that SetUp gave the host. GIF is expected clear, as an exit leaves interrupts held
    // off until STGI.
    void expect_back_in_host(uint64_t code, uint64_t info)
    {
        EXPECT_EQ(phys_load_u64(VMCB + 0x070), code);
        EXPECT_EQ(phys_load_u64(VMCB + 0x078), info);
        EXPECT_FALSE(env->hflags & HFLAG_SVMI);
        EXPECT_FALSE(env->hflags2 & HFLAG2_GIF);
        EXPECT_EQ(env->eip, 0x1003u);
        EXPECT_EQ(env->regs[R_ESP], 0x9000u);
        EXPECT_EQ(env->regs[R_EAX], (uint32_t)VMCB);
        EXPECT_EQ(env->segs[R_CS].selector, 0x08u);
        EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 0u);
        EXPECT_TRUE(env->cr[0] & CR0_PE_MASK);
        EXPECT_FALSE(env->eflags & VM_MASK);
        EXPECT_EQ(env->intercept, 0u);
        EXPECT_EQ(env->pending_exception, -1);
    }
};

TEST_F(Svm, RunEntersTheGuestAndSavesTheHost)
{
    phys_store_u64(VMCB + 0x00c, 1ull << 28);
    phys_store_u32(VMCB + 0x008, 1u << 14);
    // Bit 24 turns on virtual interrupt masking, the low byte is the virtual TPR of 5, and 0x100
    // marks a virtual interrupt as pending; the checks below find the three in hflags2, v_tpr and
    // interrupt_request.
    phys_store_u32(VMCB + 0x060, (1u << 24) | 5 | 0x100);
    enter_guest();
    EXPECT_TRUE(env->hflags & HFLAG_SVMI);
    EXPECT_TRUE(env->hflags2 & HFLAG2_GIF);
    EXPECT_TRUE(env->hflags2 & HFLAG2_VINTR);
    EXPECT_TRUE(env->hflags2 & HFLAG2_HIF);
    EXPECT_EQ(env->v_tpr, 5);
    EXPECT_TRUE(env->interrupt_request & INTREQ_VIRQ);
    EXPECT_EQ(env->eip, 0x4000u);
    EXPECT_EQ(env->regs[R_EAX], 0xaaaau);
    EXPECT_EQ(env->segs[R_CS].selector, 0x1bu);
    EXPECT_EQ(env->segs[R_CS].flags, 0x00c0fb00u);  // the attributes carry no limit bits
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(env->idt.base, GUEST_IDT);
    EXPECT_EQ(env->intercept_exceptions, 1u << 14);
    EXPECT_EQ(phys_load_u64(HSAVE + 0x578), 0x1003u);
    EXPECT_EQ(phys_load_u64(HSAVE + 0x5d8), 0x9000u);
    EXPECT_EQ(phys_load_u16(HSAVE + 0x410), 0x08u);
    EXPECT_EQ(phys_load_u64(HSAVE + 0x570), 0x202u);
}

TEST_F(Svm, InterceptedExceptionsMsrsAndIo)
{
    phys_store_u32(VMCB + 0x008, 1u << 14);
    enter_guest();
    // Exception exits are numbered from 0x40, so vector 14 gives 0x4e, and the page fault's error
    // code 6 becomes the information word.
    run([this] { x86_raise_exception_err(env, EXCP0E_PAGE, 6); });
    expect_back_in_host(0x4e, 6);
    EXPECT_EQ(phys_load_u64(VMCB + 0x578), 0x4000u);  // the guest's state went to the VMCB
    EXPECT_EQ(phys_load_u8(VMCB + 0x4cb), 3u);

    SetUp();
    phys_store_u64(VMCB + 0x00c, 1ull << 28);
    enter_guest();
    // This MSR number lies outside the ranges covered by the permission map, so the access exits
    // without a map lookup; the information word 0 denotes a read.
    env->regs[R_ECX] = 0x40000000;
    run([] { rdmsr(); });
    expect_back_in_host(0x7c, 0);

    SetUp();
    phys_store_u64(VMCB + 0x00c, 1ull << 27);
    phys_store_u64(VMCB + 0x040, IOPM);
    // The map holds one bit per port: port 0x401 is bit 1 of byte 0x80.
    phys_store_u8(IOPM + 0x401 / 8, 1u << (0x401 & 7));
    enter_guest();
    EXPECT_FALSE(run([] { svm_check_io(0x3f8, 0x10, 1); }).jumped);  // one byte at 0x3f8: allowed
    run([] { svm_check_io(0x3fe, 0x40, 2); });  // four bytes 0x3fe-0x401 cross into the denied port
    // The information word carries the port in its upper half and the access size as a flag, 0x40
    // for four bytes. The second word is the next EIP, 0x4000 plus the length 2.
    expect_back_in_host(0x7b, 0x40 | (0x3feull << 16));
    EXPECT_EQ(phys_load_u64(VMCB + 0x080), 0x4002u);
}

TEST_F(Svm, TripleFaultInTheGuestExits)
{
    enter_guest();
    env->exc_previous = EXCP08_DBLE;
    // Calls catch_raise directly because run would reset exc_previous. A general protection fault
    // on top of a double fault is a triple fault, which exits with the shutdown code 0x7f.
    catch_raise(env, [this] { x86_raise_exception(env, EXCP0D_GPF); });
    expect_back_in_host(0x7f, 0);
}

TEST_F(Svm, EventInjectionDeliversBeforeTheFirstInstruction)
{
    // Bit 31 marks the event as valid, type 0 is an external interrupt, and the vector is 0x20.
    phys_store_u32(VMCB + 0x0a8, 0x80000020);
    // The gate for vector 0x20 points to 0x08:0x5555; 0x8e00 makes it a present 32-bit interrupt
    // gate.
    phys_store_u32(GUEST_IDT + 0x20 * 8, (0x08u << 16) | 0x5555);
    phys_store_u32(GUEST_IDT + 0x20 * 8 + 4, 0x8e00);
    // The guest handler's segment lives in the host's GDT here (the guest keeps it).
    phys_store_u32(0x1000 + 8, 0x0000ffff);
    phys_store_u32(0x1000 + 12, 0x00cf9b00);
    phys_store_u32(0x1000 + 0x20, 0x0000ffff);
    phys_store_u32(0x1000 + 0x24, 0x00cff300);
    // At CPL 0 the delivery to a ring 0 handler stays on the current stack, so no TSS is needed
    // and the frame lies directly below 0x7000.
    phys_store_u8(VMCB + 0x4cb, 0);
    seg(0x410, 0x08, 0, 0xffffffff, 0x00cf9b00);
    seg(0x420, 0x20, 0, 0xffffffff, 0x00cf9300);
    phys_store_u64(VMCB + 0x468, 0x1000);
    phys_store_u32(VMCB + 0x464, 0xff);
    enter_guest();
    EXPECT_EQ(env->eip, 0x5555u);
    EXPECT_EQ(phys_load_u32(VMCB + 0x0a8) & 0x80000000u, 0u);  // the injection is consumed
    // The frame is EFLAGS at -4, CS at -8 and EIP at -12; an external interrupt pushes no error
    // code.
    EXPECT_EQ(phys_load_u32(0x7000 - 8), 0x08u);
    EXPECT_EQ(phys_load_u32(0x7000 - 12), 0x4000u);  // return address: the guest's first instruction
    EXPECT_EQ(env->pending_exception, -1);
}

TEST_F(Svm, LoadSaveAndGlobalInterruptFlag)
{
    env->segs[R_FS] = {0x33, 0x7ffd0000, 0xfff, 0x0040f300};
    env->tr = {0x28, 0x8000, 0x67, 0x8900};
    env->star = 0x0023001000000000ull;
    env->sysenter_eip = 0xc0001234;
    run([] { vmsave(); });
    X86CPUState *other = x86_cpu_create("orva32,+svm");
    x86_cpu_reset(other);
    other->regs[R_EAX] = VMCB;
    cpu_current = other;
    // Uses catch_raise with the second CPU because run is tied to env. The state reaches this CPU
    // only through the block in RAM.
    catch_raise(other, [] { vmload(); });
    EXPECT_EQ(other->segs[R_FS].base, 0x7ffd0000u);
    EXPECT_EQ(other->segs[R_FS].flags, 0x0040f300u);
    EXPECT_EQ(other->tr.base, 0x8000u);
    EXPECT_EQ(other->star, env->star);
    EXPECT_EQ(other->sysenter_eip, 0xc0001234u);
    cpu_current = env;

    run([] { clgi(); });
    EXPECT_FALSE(env->hflags2 & HFLAG2_GIF);
    run([] { stgi(); });
    EXPECT_TRUE(env->hflags2 & HFLAG2_GIF);
    // Outside a guest there is nothing to intercept these instructions, and both raise the
    // invalid-opcode exception.
    EXPECT_EQ(run([] { vmmcall(); }).pending, EXCP06_ILLOP);
    EXPECT_EQ(run([] { skinit(); }).pending, EXCP06_ILLOP);
    // The tag is planted directly in slot 5. Address 0x5123 lies in page 0x5000, so the
    // invalidation must leave the slot at 0xffffffff, the empty mark.
    env->tlb[0][5].read_tag = 0x5000;
    env->regs[R_EAX] = 0x5123;
    run([] { invlpga(); });
    EXPECT_EQ(env->tlb[0][5].read_tag, 0xffffffffu);
    env->tlb[0][6].read_tag = 0x6000;
    run([] { invlpg(0x6fff); });
    EXPECT_EQ(env->tlb[0][6].read_tag, 0xffffffffu);
}

} // namespace
