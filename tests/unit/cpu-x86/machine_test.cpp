// The "cpu" saved state: a running CPU saved and loaded into a fresh one, the x87 tag and status
// words, and the 64-bit register formats of version 5 streams.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "state/savevm.h"
#include "test-support.h"

namespace {

// Returns a separate, newly reset CPU on each call, so values found in a loaded CPU that differ
// from the reset state must have come through the stream.
X86CPUState *fresh()
{
    X86CPUState *env = x86_cpu_create("coreduo");
    x86_cpu_reset(env);
    return env;
}

// Saves only the fields, without a header, so the bytes do not tell their version and load() has
// to be given it. The bytes are taken after the close, so that any output still buffered is among
// them.
std::vector<uint8_t> save(X86CPUState *env)
{
    TestStreamBytes t;
    StateStream *s = t.writer();
    vmstate_save_fields(s, &vmstate_x86_cpu, env);
    stream_close(s);
    return t.bytes;
}

// Loads the fields as the given version and returns the result. Checking the read position catches
// a layout that takes fewer bytes than were written, which a zero return alone would not show.
int load(X86CPUState *env, const std::vector<uint8_t> &bytes, int version)
{
    TestStreamBytes t{bytes};
    StateStream *s = t.reader();
    int ret = vmstate_load_fields(s, &vmstate_x86_cpu, env, version);
    EXPECT_EQ(t.pos, bytes.size()) << "the whole stream is consumed";
    stream_close(s);
    return ret;
}

// Fills one CPU with distinct values, saves it, loads the bytes into a second one and compares. It
// also covers state that is converted on the way, such as the x87 tags, or rebuilt after it, such
// as the rounding mode and the breakpoint list.
TEST(CpuState, SaveAndLoadIntoAFreshCpu)
{
    test_ram_ensure();
    X86CPUState *a = fresh();
    for (int i = 0; i < 8; i++)
        a->regs[i] = 0x11111111u * (i + 1);
    a->eip = 0x12345678;
    a->eflags = 0x00000246;
    // The low bits hold the privilege level, 3, in line with the CS selector 0x23 below.
    a->hflags = HFLAG_PE | HFLAG_CS32 | HFLAG_SS32 | 3;
    a->hflags2 = HFLAG2_GIF | HFLAG2_NMI;
    a->segs[R_CS] = {0x23, 0, 0xffffffff, 0x00cffb00};
    a->segs[R_GS] = {0x33, 0x7ffdf000, 0xfff, 0x0040f300};
    a->ldt = {0x40, 0x9000, 0x7f, 0x8200};
    a->tr = {0x28, 0x8000, 0x67, 0x8900};
    a->gdt = {0, 0x1000, 0x3f, 0};
    a->cr[0] = 0x80050033;
    a->cr[2] = 0xdeadb000;
    a->cr[3] = 0x00300000;
    a->cr[4] = 0x000006f0;
    a->dr[0] = 0x401000;
    a->dr[7] = 0x1;  // DR0 execution breakpoint, locally enabled
    a->a20_mask = ~(1 << 20);
    a->mxcsr = 0x1fa0;
    a->xmm_regs[3].q[0] = 0x0123456789abcdefull;
    a->xmm_regs[3].q[1] = 0xfedcba9876543210ull;
    a->fpuc = 0x0c7f;  // round toward zero
    a->fpus = 0x0041;
    // With the top of stack at 6, registers 6 and 7 are in use. In fptags 0 means valid and 1
    // empty, hence the loop below.
    a->fptop = 6;
    for (int i = 0; i < 8; i++)
        a->fptags[i] = i >= 6 ? 0 : 1;
    a->fpregs[6].d = 1.5L;
    a->fpregs[7].d = -3.0L;
    a->sysenter_cs = 0x10;
    a->pat = 0x0007040600070407ull;
    a->mtrr_fixed[10] = 0x0505050505050505ull;
    a->mtrr_var[2] = {0x80000006, 0xfff00800};
    a->mce_banks[5] = 0xb200000000000001ull;
    a->tsc_aux = 3;
    a->sipi_vector = 0x9a;
    a->intercept = 1ull << 33;
    a->v_tpr = 7;

    std::vector<uint8_t> bytes = save(a);
    // The saved status word carries the top of stack in bits 11 to 13: 0x0041 | 0x3000 is 0x3041.
    EXPECT_EQ(a->fpus_vmstate, 0x0041 | (6 << 11));
    // The saved tag byte is the inverse of fptags, one bit per register and set when valid;
    // registers 6 and 7 give 0xc0.
    EXPECT_EQ(a->fptag_vmstate, 0xc0);
    // Format 0 stands for full 80-bit registers; the version 5 stream further down writes 1 for
    // 64-bit ones.
    EXPECT_EQ(a->fpregs_format_vmstate, 0);

    X86CPUState *b = fresh();
    ASSERT_EQ(load(b, bytes, 11), 0);
    EXPECT_EQ(memcmp(b->regs, a->regs, sizeof(a->regs)), 0);
    EXPECT_EQ(b->eip, a->eip);
    EXPECT_EQ(b->eflags, a->eflags);
    EXPECT_EQ(b->hflags, a->hflags);
    EXPECT_EQ(b->hflags2, a->hflags2);
    EXPECT_EQ(memcmp(b->segs, a->segs, sizeof(a->segs)), 0);
    EXPECT_EQ(memcmp(&b->ldt, &a->ldt, sizeof(a->ldt)), 0);
    EXPECT_EQ(memcmp(&b->tr, &a->tr, sizeof(a->tr)), 0);
    EXPECT_EQ(b->gdt.base, 0x1000u);
    for (int i : {0, 2, 3, 4})
        EXPECT_EQ(b->cr[i], a->cr[i]) << "CR" << i;
    EXPECT_EQ(b->a20_mask, a->a20_mask);
    EXPECT_EQ(b->mxcsr, a->mxcsr);
    EXPECT_EQ(b->xmm_regs[3].q[0], a->xmm_regs[3].q[0]);
    EXPECT_EQ(b->xmm_regs[3].q[1], a->xmm_regs[3].q[1]);
    EXPECT_EQ(b->fptop, 6u);
    EXPECT_EQ(b->fpus, 0x0041);
    // The rounding mode follows from bits 10 and 11 of the control word, both set in 0x0c7f, so
    // the load has to apply them and not just store the word.
    EXPECT_EQ(b->x87_fpstatus.rounding_mode, FP_ROUND_TOWARD_ZERO);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(b->fptags[i], a->fptags[i]) << i;
    EXPECT_EQ(b->fpregs[6].d, 1.5L);
    EXPECT_EQ(b->fpregs[7].d, -3.0L);
    EXPECT_EQ(b->sysenter_cs, 0x10u);
    EXPECT_EQ(b->pat, a->pat);
    EXPECT_EQ(b->mtrr_fixed[10], a->mtrr_fixed[10]);
    EXPECT_EQ(b->mtrr_var[2].mask, 0xfff00800u);
    EXPECT_EQ(b->mce_banks[5], a->mce_banks[5]);
    EXPECT_EQ(b->mcg_cap, 0x10au);
    EXPECT_EQ(b->tsc_aux, 3u);
    EXPECT_EQ(b->sipi_vector, 0x9au);
    EXPECT_EQ(b->intercept, a->intercept);
    EXPECT_EQ(b->v_tpr, 7);
    // The loaded DR7 has its breakpoint in the engine before anything runs.
    ASSERT_NE(b->breakpoint_list.first, nullptr);
    // DR7 enables DR0 with type bits of zero, an execution breakpoint, so its address becomes the
    // pc of the list entry.
    EXPECT_EQ(b->breakpoint_list.first->pc, 0x401000u);
    EXPECT_EQ(b->breakpoint_list.first->flags, BP_CPU);
    // The load switched to rounding toward zero; going back to nearest keeps that from outlasting
    // this test.
    fp_set_rounding_mode(FP_ROUND_NEAREST, &b->x87_fpstatus);
}

// With the top of stack at 0 and all tags valid, as MMX code leaves them, the registers must still
// be saved in the 80-bit format and come back with their tags and contents.
TEST(CpuState, MmxModeKeepsEveryTagValid)
{
    X86CPUState *a = fresh();
    a->fptop = 0;
    for (auto &t : a->fptags)
        t = 0;
    a->fpregs[0].mmx.q[0] = 0x1122334455667788ull;
    // An MMX write sets the sign and exponent bits to all ones.
    a->fpregs[0].bits.exp = 0xffff;
    std::vector<uint8_t> bytes = save(a);
    EXPECT_EQ(a->fptag_vmstate, 0xff);
    EXPECT_EQ(a->fpregs_format_vmstate, 0);
    X86CPUState *b = fresh();
    ASSERT_EQ(load(b, bytes, 11), 0);
    for (auto t : b->fptags)
        EXPECT_EQ(t, 0);
    EXPECT_EQ(b->fpregs[0].mmx.q[0], 0x1122334455667788ull);
}

// A version 5 stream with 64-bit registers, written field by field.
std::vector<uint8_t> version5_stream(uint16_t fpus, uint16_t valid, const uint64_t regs[8], uint32_t halted)
{
    // The stream has no field names, so the order and width of every put below must follow the
    // version 5 layout exactly.
    TestStreamBytes t;
    StateStream *s = t.writer();
    for (int i = 0; i < 8; i++)
        stream_put_be32(s, 0x100 + i);        // regs
    stream_put_be32(s, 0xfff0);              // eip
    stream_put_be32(s, 0x2);                 // eflags
    stream_put_be32(s, HFLAG_SOFTMMU);       // hflags
    stream_put_be16(s, 0x37f);               // fpuc
    stream_put_be16(s, fpus);
    stream_put_be16(s, valid);
    stream_put_be16(s, 1);                   // 64-bit registers follow
    for (int i = 0; i < 8; i++)
        stream_put_be64(s, regs[i]);
    // Four words per entry: selector, base, limit and flags. Numbering them in sequence makes each
    // field recognizable after the load.
    for (int i = 0; i < 10 * 4; i++)         // six segments, LDT, TR, GDT, IDT
        stream_put_be32(s, i);
    for (int i = 0; i < 3 + 4 + 8; i++)      // SYSENTER MSRs, CR0/2/3/4, DR0-DR7
        stream_put_be32(s, 0);
    stream_put_be32(s, 0xffffffff);          // a20_mask
    stream_put_be32(s, 0x1f80);              // mxcsr
    // Two 64-bit halves for each of the eight registers.
    for (int i = 0; i < 16; i++)
        stream_put_be64(s, 0);               // xmm_regs
    stream_put_be32(s, 0x30000);             // smbase (4)
    stream_put_be64(s, 0x0007040600070406);  // pat (5)
    stream_put_be32(s, HFLAG2_GIF);          // hflags2
    stream_put_be32(s, halted);              // halted, version 5 only
    for (int i = 0; i < 4; i++)
        stream_put_be64(s, 0);               // vm_hsave, vm_vmcb, tsc_offset, intercept
    for (int i = 0; i < 4; i++)
        stream_put_be16(s, 0);               // CR/DR intercepts
    stream_put_be32(s, 0);                   // intercept_exceptions
    stream_put_u8(s, 9);                     // v_tpr
    stream_close(s);
    return t.bytes;
}

// A 64-bit register in the stream can be MMX data or a double. The loader tells them apart by the
// top of stack and the tags, and the two halves of this test take one case each.
TEST(CpuState, Version5StreamsWith64BitRegisters)
{
    const uint64_t mmx[8] = {0x0102030405060708ull, 2, 3, 4, 5, 6, 7, 8};
    X86CPUState *env = fresh();
    // Top of stack 0 with all eight registers valid counts as MMX use, so the bits are kept and
    // the exponent is filled with ones.
    ASSERT_EQ(load(env, version5_stream(0, 0xff, mmx, 1), 5), 0);
    EXPECT_EQ(env->halted, 1u);
    EXPECT_EQ(env->v_tpr, 9);
    // CS is the second segment, so its selector is word 4 of the sequence.
    EXPECT_EQ(env->segs[R_CS].selector, 4u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(env->fpregs[i].mmx.q[0], mmx[i]) << i;
        EXPECT_EQ(env->fpregs[i].bits.exp, 0xffff) << i;
        EXPECT_EQ(env->fptags[i], 0) << i;
    }

    // Not MMX use (TOP 7): doubles widened to the extended format.
    const uint64_t doubles[8] = {0x3ff0000000000000ull, 0xc000000000000000ull, 0, 0, 0, 0, 0, 0};
    env = fresh();
    // Only registers 0 and 1 are marked valid, so tag 2 must come back as empty.
    ASSERT_EQ(load(env, version5_stream(7 << 11, 0x03, doubles, 0), 5), 0);
    EXPECT_EQ(env->fptop, 7u);
    // 1.0 gains the explicit integer bit at the top of the mantissa, and its exponent bias goes
    // from 0x3ff to 0x3fff.
    EXPECT_EQ(env->fpregs[0].bits.mant, 0x8000000000000000ull);
    EXPECT_EQ(env->fpregs[0].bits.exp, 0x3fff);
    EXPECT_EQ(env->fpregs[0].d, 1.0L);
    EXPECT_EQ(env->fpregs[1].d, -2.0L);
    EXPECT_EQ(env->fptags[0], 0);
    EXPECT_EQ(env->fptags[2], 1);
}

TEST(CpuState, VersionsOutsideTheRangeAreRefused)
{
    X86CPUState *env = fresh();
    std::vector<uint8_t> bytes = save(env);
    TestStreamBytes t{bytes};
    StateStream *s = t.reader();
    // load() is not used here because it expects the whole stream to be consumed, which a refused
    // version need not do. Version 11, accepted above, is the highest that passes, since 12 must
    // fail.
    EXPECT_LT(vmstate_load_fields(s, &vmstate_x86_cpu, env, 12), 0);
    EXPECT_LT(vmstate_load_fields(s, &vmstate_x86_cpu, env, 2), 0);
    stream_close(s);
}

} // namespace
