// System management mode: the entry state and the state-save area, RSM back to protected,
// paged and virtual-8086 code, and SMBASE relocation.
#include <gtest/gtest.h>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"
#include "test-support.h"

namespace {

// Takes a CPU into system management mode and back out with RSM, checking the state-save area in
// guest RAM in between. SetUp clears the 64 KB at 0x30000 and at 0xa0000, the two SMBASE values
// the tests use, so the nonzero words read back there come from the entry. x86_smm_enter must run
// before rsm, because RSM rebuilds the CPU from what the entry saved, including a word that one
// test edits in RAM.
class Smm : public testing::Test {
protected:
    X86CPUState *env;
    void SetUp() override
    {
        test_ram_ensure();
        test_ram_clear(0x30000, 0x40000);
        test_ram_clear(0xa0000, 0xb0000);
        env = test_cpu_start("coreduo");
        env->cc_op = CC_OP_EFLAGS;
        env->dir_step = 1;
    }
    void TearDown() override { cpu_current = nullptr; }
};

TEST_F(Smm, EnterAndResume)
{
    // Protected mode with paging (identity 4 MB page), flat segments, some flags and registers.
    phys_store_u32(0x100000, 0x00000087);
    env->cr[3] = 0x100000;
    env->cr[4] = CR4_PSE_MASK;
    env->cr[0] = 0x80000011;
    env->hflags |= HFLAG_PE;
    x86_cpu_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff, 0x00cf9b00);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS})
        x86_cpu_load_seg_cache(env, seg, 0x10, 0, 0xffffffff, 0x00cf9300);
    env->gdt = {0, 0x1000, 0x3f, 0};
    env->tr = {0x28, 0x8000, 0x67, 0x00008900};
    for (int i = 0; i < 8; i++)
        env->regs[i] = 0x100 + i;
    env->eip = 0x12345678;
    env->eflags = 0x202;
    // With cc_op at CC_OP_EFLAGS the arithmetic flags live in cc_src and not in eflags, so the
    // saved image has to merge both: 0x202 with carry and zero gives 0x243.
    env->cc_src = CC_C | CC_Z;
    env->dr[7] = 0x1;
    tlb_install_entry(env, 0x5000, 0x5000, TLB_PROT_READ, 0);

    x86_smm_enter(env);
    EXPECT_TRUE(env->hflags & HFLAG_SMM);
    EXPECT_EQ(env->segs[R_CS].selector, 0x3000u);
    EXPECT_EQ(env->segs[R_CS].base, 0x30000u);
    EXPECT_EQ(env->eip, 0x8000u);
    EXPECT_EQ(env->segs[R_DS].limit, 0xffffffffu);
    EXPECT_EQ(env->cr[0] & (CR0_PE_MASK | CR0_PG_MASK), 0u);
    EXPECT_EQ(env->cr[4], 0u);
    EXPECT_EQ(env->dr[7], 0x400u);
    EXPECT_EQ(x86_compute_eflags(env), 0x2u);
    EXPECT_EQ(env->tlb[0][5].read_tag, 0xffffffffu);  // leaving paging flushed the TLB
    EXPECT_EQ(phys_load_u32(0x3fefc), 0x00020000u);
    EXPECT_EQ(phys_load_u32(0x3fef8), 0x30000u);
    EXPECT_EQ(phys_load_u32(0x3fff0), 0x12345678u);
    EXPECT_EQ(phys_load_u32(0x3fff4), 0x202u | CC_C | CC_Z);
    EXPECT_EQ(phys_load_u32(0x3ffd0), 0x100u);  // EAX
    EXPECT_EQ(phys_load_u32(0x3ffec), 0x107u);  // EDI
    EXPECT_EQ(phys_load_u32(0x3ffac), 0x08u);   // CS selector
    // The descriptor word 0x00cf9b00 shifted right by 8 is 0xcf9b, and clearing the limit nibble
    // gives 0xc09b; this is why RSM brings the flags back as 0x00c09b00.
    EXPECT_EQ(phys_load_u32(0x3ff90), 0xc09bu);  // CS attributes
    EXPECT_EQ(phys_load_u32(0x3ff5c), 0x0089u);  // TR attributes
    EXPECT_EQ(phys_load_u32(0x3ff14), (uint32_t)CR4_PSE_MASK);

    // The handler clobbers everything; RSM brings it back.
    for (int i = 0; i < 8; i++)
        env->regs[i] = 0;
    // The entry emptied slot 5, so it is filled again; otherwise the check after RSM would pass
    // without RSM flushing anything.
    tlb_install_entry(env, 0x5000, 0x5000, TLB_PROT_READ, 0);
    catch_raise(env, [] { rsm(); });
    EXPECT_FALSE(env->hflags & HFLAG_SMM);
    EXPECT_EQ(env->cr[0], 0x80000011u);
    EXPECT_EQ(env->cr[3], 0x100000u);
    EXPECT_EQ(env->cr[4], (uint32_t)CR4_PSE_MASK);
    EXPECT_EQ(env->tlb[0][5].read_tag, 0xffffffffu);
    EXPECT_EQ(env->eip, 0x12345678u);
    EXPECT_EQ(env->regs[R_EDI], 0x107u);
    EXPECT_EQ(x86_compute_eflags(env), 0x202u | CC_C | CC_Z);
    EXPECT_EQ(env->segs[R_CS].selector, 0x08u);
    EXPECT_EQ(env->segs[R_CS].flags, 0x00c09b00u);
    EXPECT_TRUE(env->hflags & HFLAG_CS32);
    EXPECT_EQ(env->tr.base, 0x8000u);
    EXPECT_EQ(env->dr[7], 0x1u);
    EXPECT_EQ(env->smbase, 0x30000u);
}

TEST_F(Smm, RelocationAndVirtual8086)
{
    env->cr[0] |= CR0_PE_MASK;
    env->eflags = 0x2 | VM_MASK | IF_MASK;
    x86_cpu_load_seg_cache(env, R_CS, 0x1234, 0x12340, 0xffff, 0);
    x86_smm_enter(env);
    EXPECT_EQ(phys_load_u32(0x3fff4) & VM_MASK, VM_MASK);
    // Plays the part of a handler writing the SMBASE slot. RSM turns 0xa1234 into 0xa0000, so
    // these low bits are dropped, and the next entry uses segment 0xa000 with its save area below
    // 0xb0000.
    phys_store_u32(0x3fef8, 0x000a1234);
    catch_raise(env, [] { rsm(); });
    EXPECT_EQ(env->smbase, 0xa0000u);
    EXPECT_TRUE(env->eflags & VM_MASK);
    EXPECT_EQ(env->segs[R_CS].base, 0x12340u);
    x86_smm_enter(env);
    EXPECT_EQ(env->segs[R_CS].selector, 0xa000u);
    EXPECT_EQ(phys_load_u32(0xafefc), 0x00020000u);
}

} // namespace
