// Bit tests with register offsets (negative and far beyond the addressed unit) and immediate
// offsets, bit scans of zero and non-zero sources, LZCNT and POPCNT against the host CPU, and
// the flags the engine sets on purpose after a bit test.
#include <string>

#include "cpu-x86/cpu.h"
#include "integer-flags.h"

namespace {

// EDX is the bit offset; memory forms address [EBX + 0x1800] in the middle of the data region.
HARNESS_SNIPPET(bt_r32, "bt ecx, edx\n\tsetc al");
HARNESS_SNIPPET(bts_r32, "bts ecx, edx");
HARNESS_SNIPPET(btr_r16, "btr cx, dx");
HARNESS_SNIPPET(btc_r16, "btc cx, dx");
HARNESS_SNIPPET(bt_m32, "bt dword ptr [ebx+0x1800], edx\n\tsetc al");
HARNESS_SNIPPET(bts_m32, "bts dword ptr [ebx+0x1800], edx");
HARNESS_SNIPPET(btr_m32, "btr dword ptr [ebx+0x1800], edx");
HARNESS_SNIPPET(btc_m32, "btc dword ptr [ebx+0x1800], edx");
HARNESS_SNIPPET(bt_m16, "bt word ptr [ebx+0x1800], dx\n\tsetc al");
HARNESS_SNIPPET(bts_m16, "bts word ptr [ebx+0x1800], dx");
HARNESS_SNIPPET(btr_m16, "btr word ptr [ebx+0x1800], dx");
HARNESS_SNIPPET(btc_m16, "btc word ptr [ebx+0x1800], dx");
HARNESS_SNIPPET(bt_imm, "bt ecx, 33\n\tsetc al\n\tbts cx, 17\n\tbtr ecx, 31\n\tbtc cx, 15\n\tbt word ptr [ebx+2], 0xf1\n\t"
                        "setc ah\n\tbts dword ptr [ebx+4], 7\n\tbtr dword ptr [ebx+8], 0x20\n\tbtc word ptr [ebx+12], 3");

const Snippet *const bit_tests[] = {&bt_r32,  &bts_r32, &btr_r16, &btc_r16, &bt_m32,  &bts_m32, &btr_m32,
                                    &btc_m32, &bt_m16,  &bts_m16, &btr_m16, &btc_m16, &bt_imm};

TEST(IntegerBits, BitTestsAgreeWithTheHost)
{
    // Offsets below and above the addressed unit, within the 64 KB region's reach from +0x800.
    const uint32_t offsets[] = {0,   1,    15,   16,        31,         32,         35,         63,   0xffff,
                                0xffffffff, 0xffffffe0, 0xffffffdf, 0xffff8000, 0xfffffc01, 0x3fff, 0x7fff};
    for (const Snippet *code : bit_tests)
        for (uint32_t offset : offsets)
            for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF})
                EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                      .regs = {.ecx = 0x5a5af00f ^ offset, .edx = offset},
                                                      .eflags = flags_in, .flags_mask = FL_DEFINED_BT}))
                    << code->name << " offset=" << std::hex << offset << " flags=" << flags_in;
}

HARNESS_SNIPPET(bt_then_flags, "bt ecx, edx");
HARNESS_SNIPPET(group8_reg3, ".byte 0x0f, 0xba, 0xe1 - 0x20, 1"); // 0F BA /0 ecx, 1

// The engine's own flags after a bit test (see integer-flags.h): CF is the bit, ZF and PF set.
TEST(IntegerBits, BitTestsLeaveTheEnginesFlags)
{
    for (uint32_t bit : {0u, 1u, 31u}) {
        const HarnessResult r = harness_run_engine({"BT", bt_then_flags, {.ecx = 1u << 1, .edx = bit}, FL_ALL & ~HARNESS_DF});
        EXPECT_EQ(r.eflags & (FL_ALL & ~HARNESS_DF), (bit == 1 ? FL_C : 0) | FL_Z | FL_P) << bit;
    }
    const HarnessResult ud = harness_run_engine({"0F BA /0", group8_reg3});
    EXPECT_EQ(ud.vector, 6);
    EXPECT_TRUE(harness_check({"0F BA /0", group8_reg3}));
}

HARNESS_SNIPPET(bsf32, "bsf eax, ecx");
HARNESS_SNIPPET(bsr32, "bsr eax, ecx");
HARNESS_SNIPPET(bsf16, "bsf ax, cx");
HARNESS_SNIPPET(bsr16, "bsr ax, cx");
HARNESS_SNIPPET(bsf_m32, "mov [ebx], ecx\n\tbsf edx, [ebx]");
HARNESS_SNIPPET(bsr_m16, "mov [ebx], ecx\n\tbsr dx, [ebx]");
HARNESS_SNIPPET(bsf_rep, "rep bsf eax, ecx"); // F3 0F BC is BSF (TZCNT on newer hosts)
HARNESS_SNIPPET(popcnt32, "popcnt eax, ecx");
HARNESS_SNIPPET(popcnt16, "popcnt ax, cx");
HARNESS_SNIPPET(popcnt_m32, "mov [ebx], ecx\n\tpopcnt edx, [ebx]");
HARNESS_SNIPPET(popcnt_f2, ".byte 0xf2, 0xf3, 0x0f, 0xb8, 0xc1");
HARNESS_SNIPPET(lzcnt32, "lzcnt eax, ecx");
HARNESS_SNIPPET(lzcnt16, "lzcnt ax, cx");

const uint32_t scan_values[] = {0,          1,          0x80,       0x8000,     0x10000,    0x80000000,
                                0x80000001, 0xffffffff, 0x00010000, 0x12345678, 0x0000ff00, 0xffff0000};

TEST(IntegerBits, ScansAndCountsAgreeWithTheHost)
{
    for (uint32_t v : scan_values)
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessRegs r = {.eax = 0xdeadbeef, .ecx = v, .edx = 0xcafef00d};
            const HarnessCase cases[] = {
                {"BSF long", bsf32, r, flags_in, FL_DEFINED_BSF},
                {"BSR long", bsr32, r, flags_in, FL_DEFINED_BSF},
                {"BSF word", bsf16, r, flags_in, FL_DEFINED_BSF},
                {"BSR word", bsr16, r, flags_in, FL_DEFINED_BSF},
                {"BSF memory", bsf_m32, r, flags_in, FL_DEFINED_BSF},
                {"BSR memory word", bsr_m16, r, flags_in, FL_DEFINED_BSF},
                {"POPCNT long", popcnt32, r, flags_in},
                {"POPCNT word", popcnt16, r, flags_in},
                {"POPCNT memory", popcnt_m32, r, flags_in},
            };
            harness_expect_all(cases);
        }
    // A deliberate difference (see integer-flags.h).
    EXPECT_EQ(harness_run_engine({"F2 F3 0F B8 is undefined", popcnt_f2}).vector, 6);
}

// F3 0F BD is LZCNT only where the CPU model has ABM; F3 0F BC stays BSF. The host's TZCNT
// answers differently from BSF, so that row is checked in the engine alone.
TEST(IntegerBits, LzcntFollowsTheAbmFeature)
{
    X86CPUState *cpu = harness_cpu();
    const uint32_t saved = cpu->cpuid_ext3_features;
    cpu->cpuid_ext3_features |= CPUID_EXT3_ABM;
    for (uint32_t v : scan_values)
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessRegs r = {.eax = 0xdeadbeef, .ecx = v};
            // LZCNT defines CF and ZF; the engine leaves every flag as it was.
            EXPECT_TRUE(harness_check({"LZCNT long", lzcnt32, r, flags_in, HARNESS_DF})) << v;
            EXPECT_TRUE(harness_check({"LZCNT word", lzcnt16, r, flags_in, HARNESS_DF})) << v;
            EXPECT_EQ(harness_run_engine({"LZCNT", lzcnt32, r, flags_in}).eflags & FL_ALL, flags_in) << v;
        }
    cpu->cpuid_ext3_features = saved & ~CPUID_EXT3_ABM;
    const HarnessResult bsr = harness_run_engine({"F3 0F BD without ABM", lzcnt32, {.eax = 7, .ecx = 0x80}});
    EXPECT_EQ(bsr.regs[0], 7u);
    const HarnessResult bsf = harness_run_engine({"F3 0F BC", bsf_rep, {.eax = 7, .ecx = 0x80}});
    EXPECT_EQ(bsf.regs[0], 7u);
    const HarnessResult bsf0 = harness_run_engine({"F3 0F BC of 0", bsf_rep, {.eax = 7, .ecx = 0}});
    EXPECT_EQ(bsf0.regs[0], 7u);
    EXPECT_TRUE(bsf0.eflags & FL_Z);
    cpu->cpuid_ext3_features = saved;
}

} // namespace
