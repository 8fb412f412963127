// The x87 environment and state images (FSTENV/FLDENV, FSAVE/FRSTOR in both operand sizes,
// FXSAVE/FXRSTOR) compared byte by byte with what the host writes, LDMXCSR/STMXCSR, the fences,
// CLFLUSH, prefetches, hint NOPs and MOVNTI, and the #NM, #UD, #GP and #MF paths.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cpu-x86/cpu.h"
#include "harness.h"

namespace {

constexpr uint16_t FSW_DEFINED = 0xb880 | 0x4700; // TOP, ES, B, C0-C3: no exception flags

long double fp80(uint64_t mant, uint16_t exp)
{
    long double v = 0;
    memcpy(&v, &mant, 8);
    memcpy(reinterpret_cast<uint8_t *>(&v) + 8, &exp, 2);
    return v;
}

// A stack of values of every tag class, with TOP away from 0.
HarnessFpu mixed_stack()
{
    HarnessFpu f;
    const long double values[] = {1.0L, 0.0L, fp80(1, 0), fp80(0xc000000000000000ull, 0x7fff),
                                  fp80(0x4000000000000000ull, 0x4000), -2.5L};
    for (long double v : values)
        f.st[f.depth++] = v;
    return f;
}

// The host writes the last instruction and operand pointers and the opcode into the images;
// they are never kept here and stored as zero, so each snippet clears them on both sides
// before the images are compared. In the FXSAVE image the host also zeroes the six bytes after
// each register, which are left alone here, and its MXCSR mask names the features of the host
// processor (the engine's is 0x0000FFFF): the snippet clears the mask's high half and the gaps.
#define CLEAR_FX_GAPS(base)                                                                          \
    "\n\tmov word ptr [ebx+" base "+6], 0\n\tmov dword ptr [ebx+" base "+8], 0\n\t"                   \
    "mov dword ptr [ebx+" base "+12], 0\n\tmov dword ptr [ebx+" base "+16], 0\n\t"                     \
    "mov dword ptr [ebx+" base "+20], 0\n\tmov word ptr [ebx+" base "+30], 0\n\t"                      \
    "lea edi, [ebx+" base "+42]\n\tmov ecx, 8\n1:\n\tmov word ptr [edi], 0\n\tmov dword ptr [edi+2], 0\n\t" \
    "add edi, 16\n\tloop 1b"
HARNESS_SNIPPET(fxsave_image, "fld1\n\tfxsave [ebx]" CLEAR_FX_GAPS("0"));
HARNESS_SNIPPET(fxrstor_image, "fxrstor [ebx]\n\tfxsave [ebx+0x200]" CLEAR_FX_GAPS("0x200"));
// The 32-bit environment: the host fills the upper halves of the control, status and tag
// doublewords with ones where the engine zero-extends them; they are cleared with the pointers.
#define CLEAR_ENV32                                                                                  \
    "\n\tmov word ptr [ebx+2], 0\n\tmov word ptr [ebx+6], 0\n\tmov word ptr [ebx+10], 0\n\t"          \
    "mov dword ptr [ebx+12], 0\n\tmov dword ptr [ebx+16], 0\n\tmov dword ptr [ebx+20], 0\n\t"          \
    "mov dword ptr [ebx+24], 0"
#define CLEAR_ENV16 "\n\tmov dword ptr [ebx+6], 0\n\tmov dword ptr [ebx+10], 0"
HARNESS_SNIPPET(fsave32, "fld1\n\tfnsave [ebx]" CLEAR_ENV32);
HARNESS_SNIPPET(fsave16, "fld1\n\tdata16 fnsave [ebx]" CLEAR_ENV16);
HARNESS_SNIPPET(fstenv32, "fnstenv [ebx]" CLEAR_ENV32);
HARNESS_SNIPPET(fstenv16, "data16 fnstenv [ebx]" CLEAR_ENV16);
HARNESS_SNIPPET(fsave_frstor32, "fnsave [ebx]\n\tfld1\n\tfldz\n\tfrstor [ebx]\n\tfnstsw ax\n\tfnstcw [ebx+0x200]" CLEAR_ENV32);
HARNESS_SNIPPET(fsave_frstor16, "data16 fnsave [ebx]\n\tfldpi\n\tdata16 frstor [ebx]\n\tfnstsw ax" CLEAR_ENV16);
HARNESS_SNIPPET(fstenv_fldenv, "fnstenv [ebx]\n\tfninit\n\tfldenv [ebx]\n\tfnstsw ax" CLEAR_ENV32);

TEST(X87StateImages, ImagesAgreeWithTheHostByteByByte)
{
    const HarnessFpu mixed = mixed_stack(), empty = {};
    HarnessFpu full = mixed;  // seven values: the snippets push one more
    full.st[full.depth++] = 7.0L;
    full.fcw = 0x0b7f;
    full.mxcsr = 0x1f80 | 0x6000;  // round toward zero in SSE, and the x87 agreeing
    for (const HarnessFpu *f : {&mixed, &empty, static_cast<const HarnessFpu *>(&full)}) {
        const HarnessCase cases[] = {
            {.name = "FXSAVE", .code = fxsave_image, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSAVE 32", .code = fsave32, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSAVE 16", .code = fsave16, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSTENV 32", .code = fstenv32, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSTENV 16", .code = fstenv16, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSAVE/FRSTOR 32", .code = fsave_frstor32, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSAVE/FRSTOR 16", .code = fsave_frstor16, .fpu = f, .fsw_mask = FSW_DEFINED},
            {.name = "FNSTENV/FLDENV", .code = fstenv_fldenv, .fpu = f, .fsw_mask = FSW_DEFINED},
        };
        harness_expect_all(cases);
    }
}

TEST(X87StateImages, FxrstorLoadsAnImageTheHostReadsAlike)
{
    // An image with registers 0, 3 and 7 valid, TOP 3, condition codes set, a rounding mode, an
    // MXCSR and XMM values.
    std::vector<uint8_t> im(512, 0);
    const uint16_t fcw = 0x077f, fsw = 0x4100 | (3 << 11);
    const uint32_t mxcsr = 0x3f80;
    memcpy(&im[0], &fcw, 2);
    memcpy(&im[2], &fsw, 2);
    im[4] = 0x89;
    memcpy(&im[24], &mxcsr, 4);
    for (int k = 0; k < 8; k++) {
        const long double v = fp80(0x8000000000000000ull | (uint64_t(k) << 40), uint16_t(0x3fff + k));
        memcpy(&im[32 + 16 * k], &v, 10);
    }
    for (int i = 0; i < 128; i++)
        im[160 + i] = uint8_t(i * 7 + 3);
    const HarnessCase c = {.name = "FXRSTOR", .code = fxrstor_image, .data = {{0x100, im}}, .fsw_mask = FSW_DEFINED};
    EXPECT_TRUE(harness_check(c));
}

HARNESS_SNIPPET(fxsave_misaligned, "fxsave [ebx+8]");
HARNESS_SNIPPET(fxrstor_misaligned, "fxrstor [ebx+4]");
HARNESS_SNIPPET(ldmxcsr_stmxcsr, "ldmxcsr [ebx]\n\tstmxcsr [ebx+8]");
HARNESS_SNIPPET(ldmxcsr_reserved, "ldmxcsr [ebx]");
HARNESS_SNIPPET(fences, "lfence\n\tmfence\n\tsfence\n\tprefetchnta [ebx]\n\tprefetcht0 [ebx+1]\n\t"
                        "prefetcht1 [ebx]\n\tprefetcht2 [ebx]\n\tprefetchw [ebx]\n\t.byte 0x0f, 0x0d, 0x03\n\t"
                        "nop dword ptr [eax+eax*1+0]\n\t.byte 0x0f, 0x18, 0xe0\n\t.byte 0x0f, 0x19, 0x84, 0x24, 0, 0, 0, 0\n\t"
                        "nop word ptr [eax]\n\tmov eax, 1");
HARNESS_SNIPPET(movnti, "movnti [ebx], ecx\n\tmovnti [ebx+8], edx");
HARNESS_SNIPPET(movnti_opsize, ".byte 0x66\n\tmovnti [ebx+8], edx");
HARNESS_SNIPPET(clflush, "clflush [ebx]");
HARNESS_SNIPPET(prefetch_reg, ".byte 0x0f, 0x18, 0xc0");
HARNESS_SNIPPET(lfence_rm1, ".byte 0x0f, 0xae, 0xe9");
HARNESS_SNIPPET(group15_reg4, ".byte 0x0f, 0xae, 0x20");
HARNESS_SNIPPET(fxsave_reg, ".byte 0x0f, 0xae, 0xc0");
HARNESS_SNIPPET(lock_fxsave, ".byte 0xf0, 0x0f, 0xae, 0x03");

TEST(StateSave, MxcsrFencesHintsAndMovntiAgreeWithTheHost)
{
    const HarnessRegs r;
    for (uint32_t mxcsr : {0x1f80u, 0x7f80u, 0x0000u, 0xffffu, 0x1fbfu}) {
        std::vector<uint8_t> v(4);
        memcpy(v.data(), &mxcsr, 4);
        EXPECT_TRUE(harness_check({.name = "LDMXCSR", .code = ldmxcsr_stmxcsr, .data = {{0x100, v}}})) << mxcsr;
    }
    const HarnessCase cases[] = {
        // Reserved MXCSR bits fault with #GP(0) and leave MXCSR as it was.
        {.name = "LDMXCSR 0x10000", .code = ldmxcsr_reserved, .data = {{0x100, {0x80, 0x1f, 0x01, 0x00}}}},
        {.name = "LDMXCSR 0x80000000", .code = ldmxcsr_reserved, .data = {{0x100, {0x80, 0x1f, 0x00, 0x80}}}},
        {.name = "FXSAVE misaligned", .code = fxsave_misaligned},
        {.name = "FXRSTOR misaligned", .code = fxrstor_misaligned},
        {.name = "fences, flush, prefetches and hints", .code = fences},
        {.name = "MOVNTI", .code = movnti, .regs = {.ecx = 0xdeadbeef, .edx = 0x12345678}},
        {.name = "FXSAVE register", .code = fxsave_reg},
        {.name = "LOCK FXSAVE", .code = lock_fxsave},
    };
    harness_expect_all(cases);
    (void)r;
}

// Where the host's newer processor accepts more than the modelled one: register prefetches
// and LFENCE with rm 1-7 are NOPs there and #UD here, group 15 /4 is XSAVE there, and the
// operand-size prefix makes MOVNTI undefined there while here it still stores 32 bits.
TEST(StateSaveEngine, TheModelledFormsAndFeatures)
{
    const HarnessCase undefined[] = {
        {.name = "PREFETCHNTA register", .code = prefetch_reg},
        {.name = "0F AE E9", .code = lfence_rm1},
        {.name = "0F AE /4", .code = group15_reg4},
    };
    for (const HarnessCase &c : undefined) {
        const HarnessResult r = harness_run_engine(c);
        EXPECT_EQ(r.vector, 6) << c.name;
        EXPECT_EQ(r.eip, HARNESS_CODE) << c.name;
    }
    HarnessResult r = harness_run_engine({.name = "66 MOVNTI", .code = movnti_opsize, .regs = {.edx = 0x12345678}});
    EXPECT_EQ(r.vector, -1);
    uint32_t stored;
    memcpy(&stored, r.data.data() + 0x108, 4);
    EXPECT_EQ(stored, 0x12345678u);
    // CLFLUSH follows the model's CPUID feature.
    X86CPUState *cpu = harness_cpu();
    const uint32_t features = cpu->cpuid_features;
    for (bool with : {false, true}) {
        cpu->cpuid_features = with ? features | CPUID_CLFLUSH : features & ~CPUID_CLFLUSH;
        r = harness_run_engine({.name = "CLFLUSH", .code = clflush});
        EXPECT_EQ(r.vector, with ? -1 : 6);
    }
    cpu->cpuid_features = features;
}

// ---- Engine-only: control-register traps and the error path ----

HARNESS_SNIPPET(fadd_insn, "fadd st, st(0)");
HARNESS_SNIPPET(fwait_insn, "fwait");
HARNESS_SNIPPET(fnop_insn, "fnop");
HARNESS_SNIPPET(fxsave_insn, "fxsave [ebx]");
HARNESS_SNIPPET(stmxcsr_insn, "stmxcsr [ebx]");
HARNESS_SNIPPET(fdiv_zero_fwait, "fldz\n\tfld1\n\tfdiv st, st(1)\n\tnop\n\tfwait");
HARNESS_SNIPPET(fdiv_zero_fclex, "fldz\n\tfld1\n\tfdiv st, st(1)\n\tfnclex\n\tfwait\n\tfnstsw ax");

HarnessResult run_with_cr(const HarnessCase &c, uint32_t cr0_set, uint32_t cr0_clear, uint32_t cr4_clear = 0)
{
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    x86_update_cr0(cpu, (cpu->cr[0] | cr0_set) & ~cr0_clear);
    x86_update_cr4(cpu, cpu->cr[4] & ~cr4_clear);
    return harness_finish_engine();
}

TEST(StateSaveEngine, DeviceNotAvailableAndUndefinedForms)
{
    const HarnessCase fadd = {.name = "FADD", .code = fadd_insn}, fwait = {.name = "FWAIT", .code = fwait_insn},
                      fxsave = {.name = "FXSAVE", .code = fxsave_insn}, stmxcsr = {.name = "STMXCSR", .code = stmxcsr_insn};
    const struct {
        const HarnessCase &c;
        uint32_t set, clear, cr4_clear;
        int vector;
    } rows[] = {
        {fadd, CR0_TS_MASK, 0, 0, 7},
        {fadd, CR0_EM_MASK, 0, 0, 7},
        {fwait, CR0_TS_MASK, 0, 0, 7},              // MP is set by the harness
        {fwait, CR0_TS_MASK, CR0_MP_MASK, 0, -1},   // TS alone does not trap FWAIT
        {fwait, CR0_EM_MASK, 0, 0, -1},
        {fxsave, CR0_TS_MASK, 0, 0, 7},
        {fxsave, CR0_EM_MASK, 0, 0, 7},
        {stmxcsr, CR0_TS_MASK, 0, CR4_OSFXSR_MASK, 7}, // TS comes before the OSFXSR test
        {stmxcsr, CR0_EM_MASK, 0, 0, 6},
        {stmxcsr, 0, 0, CR4_OSFXSR_MASK, 6},
    };
    for (const auto &row : rows) {
        const HarnessResult r = run_with_cr(row.c, row.set, row.clear, row.cr4_clear);
        EXPECT_EQ(r.vector, row.vector) << row.c.name << " cr0 +" << row.set << " -" << row.clear;
        if (row.vector >= 0) {
            EXPECT_EQ(r.eip, HARNESS_CODE) << row.c.name;
        }
    }
}

TEST(StateSaveEngine, PendingExceptionsRaiseMfAtFwaitOrFnop)
{
    // ZE unmasked: the division records it with ES and B, and the next FWAIT raises #MF at its
    // own address; FNCLEX before it leaves nothing pending.
    HarnessFpu unmasked;
    unmasked.fcw = 0x037b;
    HarnessResult r = harness_run_engine({.name = "FDIV then FWAIT", .code = fdiv_zero_fwait, .fpu = &unmasked});
    EXPECT_EQ(r.vector, 16);
    EXPECT_EQ(r.eip, HARNESS_CODE + fdiv_zero_fwait.size() - 1);
    EXPECT_EQ(r.fpu.fsw & 0x80ff, 0x8084);
    // The quotient is stored even with ZE unmasked (the host keeps the operand).
    EXPECT_EQ(0, memcmp(r.fpu.st[0] + 8, "\xff\x7f", 2));
    r = harness_run_engine({.name = "FNCLEX", .code = fdiv_zero_fclex, .fpu = &unmasked});
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EAX] & 0x80ff, 0u);
    // Masked, the zero divide sets ZE alone.
    r = harness_run_engine({.name = "masked", .code = fdiv_zero_fwait});
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.fpu.fsw & 0x80ff, 0x0004);
    // FNOP signals like FWAIT.
    HarnessFpu pending = unmasked;
    pending.depth = 0;
    harness_prepare_engine({.name = "FNOP", .code = fnop_insn, .fpu = &pending});
    harness_cpu()->fpus |= 0x8084;
    r = harness_finish_engine();
    EXPECT_EQ(r.vector, 16);
    // With CR0.NE clear the error goes to the board's line and the instruction completes.
    harness_prepare_engine({.name = "FWAIT without NE", .code = fwait_insn, .fpu = &pending});
    harness_cpu()->fpus |= 0x8084;
    x86_update_cr0(harness_cpu(), harness_cpu()->cr[0] & ~CR0_NE_MASK);
    r = harness_finish_engine();
    EXPECT_EQ(r.vector, -1);
}

HARNESS_SNIPPET(fxsave_plain, "fxsave [ebx]");
HARNESS_SNIPPET(fxrstor_plain, "fxrstor [ebx]");
HARNESS_SNIPPET(fnsave_into_hole, "fnsave [edi]");

TEST(StateSaveEngine, FxsaveWithoutOsfxsrAndFaultingImages)
{
    // Without CR4.OSFXSR neither MXCSR, its mask nor the XMM registers are written or read.
    HarnessResult r = run_with_cr({.name = "FXSAVE", .code = fxsave_plain}, 0, 0, CR4_OSFXSR_MASK);
    ASSERT_EQ(r.vector, -1);
    const std::vector<uint8_t> before = harness_run_engine({.name = "nothing", .code = fences}).data;
    EXPECT_TRUE(std::equal(r.data.begin() + 0x100 + 24, r.data.begin() + 0x100 + 32, before.begin() + 0x100 + 24));
    EXPECT_TRUE(std::equal(r.data.begin() + 0x100 + 160, r.data.begin() + 0x100 + 288, before.begin() + 0x100 + 160));
    EXPECT_EQ(r.data[0x100], 0x7f);
    std::vector<uint8_t> im(512, 0xee);
    im[0] = 0x7f, im[1] = 0x03, im[2] = im[3] = im[4] = im[5] = 0;
    r = run_with_cr({.name = "FXRSTOR", .code = fxrstor_plain, .data = {{0x100, im}}}, 0, 0, CR4_OSFXSR_MASK);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.fpu.mxcsr, 0x1f80u);
    EXPECT_NE(r.fpu.xmm[0][0], 0xeeeeeeeeu);
    // An FNSAVE that faults part-way keeps the x87 state: the re-initialisation comes only after
    // every store succeeded.
    HarnessFpu f;
    f.fcw = 0x0b7f;
    f.st[f.depth++] = 1.0L;
    r = harness_run_engine({.name = "FNSAVE into the hole", .code = fnsave_into_hole, .regs = {.edi = HARNESS_HOLE - 40},
                            .paging = true, .fpu = &f});
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.fpu.fcw, 0x0b7f);
    EXPECT_EQ(r.fpu.ftw, 0x80);
}

}  // namespace
