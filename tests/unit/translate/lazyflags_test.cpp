// Lazy condition codes across instructions: what the translation-time kind leaves in the cc_op
// global, flags kept across producers, a fault or exception after a producer seeing its flags,
// and the register dump of the lazy state; engine against host CPU where the host can show it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

HARNESS_SNIPPET(lf_inc_after_borrow, "sub eax, ebx\n\tinc ecx");
HARNESS_SNIPPET(lf_shift_by_zero, "sub eax, ebx\n\tshl edx, cl");
HARNESS_SNIPPET(lf_add_al_ff, "add al, 1");
HARNESS_SNIPPET(lf_add_then_fault, "add eax, ebx\n\tmov ecx, [0x600000]");
HARNESS_SNIPPET(lf_add_then_ud2, "add eax, ebx\n\tud2");
HARNESS_SNIPPET(lf_logic_then_fault, "add eax, ebx\n\tsub ecx, edx\n\txor esi, edi\n\tmov [0x600004], eax");
HARNESS_SNIPPET(lf_three, "add eax, ebx\n\tsub ecx, edx\n\txor esi, edi");
HARNESS_SNIPPET(lf_adc, "adc eax, ebx");
HARNESS_SNIPPET(lf_sub, "sub eax, ebx");
HARNESS_SNIPPET(lf_adc_then_fault, "adc eax, ebx\n\tmov ecx, [0x600000]");
// A kind known at run time only (ADC's, a shift's by CL), then one known while translating.
HARNESS_SNIPPET(lf_adc_add_fault, "adc eax, ebx\n\tadd ecx, edx\n\tmov esi, [0x600000]");
HARNESS_SNIPPET(lf_shift_sub_fault, "shl eax, cl\n\tsub ecx, edx\n\tmov [esi], ecx\n\tmov esi, [0x600000]");
HARNESS_SNIPPET(lf_adc_add_pushf, "adc eax, ebx\n\tadd ecx, edx\n\tpushfd\n\tpop esi");
HARNESS_SNIPPET(lf_adc_add_rcl0, "adc eax, ebx\n\tadd ecx, edx\n\tmov [esi], ecx\n\tmov cl, 0\n\trcl edi, cl");
HARNESS_SNIPPET(lf_adc_add, "adc eax, ebx\n\tadd ecx, edx\n\tmov [esi], ecx");

TEST(LazyFlags, KindsCarryAcrossInstructionsAsOnTheHost)
{
    const HarnessCase cases[] = {
        {"INC after a borrowing SUB keeps CF", lf_inc_after_borrow, {.eax = 1, .ecx = 5, .ebx = 2}},
        {"SHL by CL = 0 keeps the SUB's flags", lf_shift_by_zero, {.eax = 1, .ecx = 0x100, .ebx = 2}},
        {"AL = 0xFF, ADD AL, 1: ZF and CF from the low byte", lf_add_al_ff, {.eax = 0x123456ff}},
        {.name = "a load after ADD faults with ADD's flags", .code = lf_add_then_fault,
         .regs = {.eax = 0xffffffff, .ebx = 1}, .paging = true},
        {.name = "a store after ADD, SUB, XOR faults with XOR's flags", .code = lf_logic_then_fault,
         .regs = {.eax = 0x7fffffff, .ebx = 1}, .flags_mask = HARNESS_ARITH_FLAGS & ~0x10u, .paging = true},
        {.name = "ADC's run-time kind survives a fault", .code = lf_adc_then_fault,
         .regs = {.eax = 0xfffffffe, .ebx = 1}, .eflags = 0x001, .paging = true},
        {"#UD after ADD is delivered with ADD's flags", lf_add_then_ud2, {.eax = 0x80000000, .ebx = 0x80000000}},
        {.name = "a fault after ADC, ADD sees ADD's flags", .code = lf_adc_add_fault,
         .regs = {.eax = 0xfffffffe, .ecx = 0xffffffff, .edx = 1, .ebx = 1}, .eflags = 0x001, .paging = true},
        {.name = "a fault after a shift by CL, SUB sees SUB's flags", .code = lf_shift_sub_fault,
         .regs = {.ecx = 3, .edx = 4}, .paging = true},
        {.name = "PUSHFD after ADC, ADD", .code = lf_adc_add_pushf,
         .regs = {.eax = 0xfffffffe, .ecx = 0x7fffffff, .edx = 1, .ebx = 1}, .eflags = 0x001},
        {.name = "RCL by 0 after ADC, ADD keeps ADD's flags", .code = lf_adc_add_rcl0,
         .regs = {.eax = 0xfffffffe, .ecx = 0xffffffff, .edx = 1, .ebx = 1}, .eflags = 0x001},
    };
    harness_expect_all(cases);
}

// A shift by CL merges its lazy record in under a mask of its count, whatever the kind before it
// (known while translating, one that discarded cc_src or cc_dst, or one known at run time only):
// each producer, a shift by CL, and then either nothing (the flags compared are the shift's or,
// for a zero count, the producer's), consumers in the same block, or a fault.
#define LF_SHIFT_AFTER(name, producer)                                                                   \
    HARNESS_SNIPPET(lf_##name##_shl, producer "\n\tshl edx, cl");                                        \
    HARNESS_SNIPPET(lf_##name##_sar_use, producer "\n\tsar edx, cl\n\tsetb al\n\tsete ah\n\tjb 1f\n\t" \
                                         "inc edi\n1:\tadc esi, 0");                                    \
    HARNESS_SNIPPET(lf_##name##_shr_fault, producer "\n\tshr edx, cl\n\tmov eax, [0x600000]")
LF_SHIFT_AFTER(add, "add eax, ebx");
LF_SHIFT_AFTER(sub8, "sub bl, bh");
LF_SHIFT_AFTER(logic, "and eax, ebx");
LF_SHIFT_AFTER(rotate, "rol ebx, 1");
LF_SHIFT_AFTER(adc, "adc eax, ebx");
LF_SHIFT_AFTER(shift, "shl ebx, cl");
LF_SHIFT_AFTER(inc, "inc ebx");
LF_SHIFT_AFTER(none, "nop");

TEST(LazyFlags, ShiftsByClKeepOrReplaceEveryKindAsOnTheHost)
{
    const struct {
        const char *producer;
        const Snippet &bare, &used, &fault;
    } rows[] = {
        {"ADD", lf_add_shl, lf_add_sar_use, lf_add_shr_fault},
        {"byte SUB", lf_sub8_shl, lf_sub8_sar_use, lf_sub8_shr_fault},
        {"AND", lf_logic_shl, lf_logic_sar_use, lf_logic_shr_fault},
        {"ROL by 1", lf_rotate_shl, lf_rotate_sar_use, lf_rotate_shr_fault},
        {"ADC", lf_adc_shl, lf_adc_sar_use, lf_adc_shr_fault},
        {"SHL by CL", lf_shift_shl, lf_shift_sar_use, lf_shift_shr_fault},
        {"INC", lf_inc_shl, lf_inc_sar_use, lf_inc_shr_fault},
        {"nothing", lf_none_shl, lf_none_sar_use, lf_none_shr_fault},
    };
    // OF is defined for a count of 1 only, AF for none; CL = 32 is a count of 0.
    constexpr uint32_t all = HARNESS_ARITH_FLAGS | HARNESS_DF, no_af = all & ~0x010u, no_of = no_af & ~0x800u;
    const struct {
        uint32_t ecx, flags_mask;
    } counts[] = {{0, all}, {32, all}, {1, no_af}, {5, no_of}, {31, no_of}};
    for (const auto &row : rows)
        for (const auto &count : counts)
            for (uint32_t eflags : {0u, 0x8d5u})
                for (const HarnessRegs &regs : {HarnessRegs{.eax = 0x80000001, .ecx = count.ecx, .edx = 0x80000003,
                                                            .ebx = 0x7fff0181},
                                                HarnessRegs{.eax = 0xffffffff, .ecx = count.ecx, .edx = 1, .ebx = 1}}) {
                    const std::string name = std::string("shift by CL=") + std::to_string(count.ecx) + " after " +
                                             row.producer + ", eflags " + std::to_string(eflags);
                    const HarnessCase cases[] = {
                        {.name = name.c_str(), .code = row.bare, .regs = regs, .eflags = eflags,
                         .flags_mask = count.flags_mask},
                        {.name = name.c_str(), .code = row.used, .regs = regs, .eflags = eflags, .flags_mask = no_af},
                        {.name = name.c_str(), .code = row.fault, .regs = regs, .eflags = eflags,
                         .flags_mask = count.flags_mask, .paging = true},
                    };
                    for (const HarnessCase &c : cases)
                        EXPECT_TRUE(harness_check(c)) << name << " (" << c.code.name << ")";
                }
}

// A shift by CL = 0 leaves the whole lazy record as it was, also the operand the kind before
// ignores (what the register dump shows): cc_src after AND, cc_dst after ROL or CLC. Engine
// only: each producer alone, and followed by the shift, leave the same record.
#define LF_ALONE_AND_SHIFTED(name, producer)                                                             \
    HARNESS_SNIPPET(lf_##name, producer);                                                                \
    HARNESS_SNIPPET(lf_##name##_shl, producer "\n\tshl edx, cl")
LF_ALONE_AND_SHIFTED(and, "and eax, ebx");
LF_ALONE_AND_SHIFTED(rol, "rol ebx, 1");
LF_ALONE_AND_SHIFTED(add_clc, "add eax, ebx\n\tclc");

TEST(LazyFlags, AShiftByZeroLeavesTheWholeRecord)
{
    const struct {
        const char *name;
        const Snippet &alone, &shifted;
    } rows[] = {{"AND", lf_and, lf_and_shl}, {"ROL", lf_rol, lf_rol_shl}, {"ADD, CLC", lf_add_clc, lf_add_clc_shl}};
    const HarnessRegs regs = {.eax = 0xf0f0f0f0, .ecx = 0, .edx = 0x40000003, .ebx = 0x0ff00ff0};
    for (const auto &r : rows) {
        uint32_t record[2][3];
        for (int shifted = 0; shifted < 2; shifted++) {
            harness_prepare_engine({.name = r.name, .code = shifted ? r.shifted : r.alone, .regs = regs, .eflags = 0x8d5});
            X86CPUState *cpu = harness_cpu();
            HarnessResult res = harness_finish_engine();
            EXPECT_EQ(res.vector, -1) << r.name;
            record[shifted][0] = cpu->cc_op;
            record[shifted][1] = cpu->cc_src;
            record[shifted][2] = cpu->cc_dst;
        }
        EXPECT_EQ(record[1][0], record[0][0]) << r.name << ": cc_op";
        EXPECT_EQ(record[1][1], record[0][1]) << r.name << ": cc_src";
        EXPECT_EQ(record[1][2], record[0][2]) << r.name << ": cc_dst";
    }
}

// INC and DEC at the start of a block find the kind in the cc_op global: the usual ones are
// worked out inline (32-bit subtraction and addition, byte subtraction, logic, 32-bit shifts,
// INC and DEC), every other kind by the helper.
#define LF_INC_NEXT_BLOCK(name, producer)                                                                \
    HARNESS_SNIPPET(lf_##name##_jmp_inc, producer "\n\tjmp 1f\n1:\tinc ecx");                           \
    HARNESS_SNIPPET(lf_##name##_jmp_decm, producer "\n\tjmp 1f\n1:\tdec dword ptr [esi]\n\tmov edx, [esi]")
LF_INC_NEXT_BLOCK(add, "add eax, ebx");
LF_INC_NEXT_BLOCK(sub, "sub eax, ebx");
LF_INC_NEXT_BLOCK(add8, "add al, bl");
LF_INC_NEXT_BLOCK(logic, "or eax, ebx");
LF_INC_NEXT_BLOCK(adc, "adc eax, ebx");
LF_INC_NEXT_BLOCK(cmp8, "cmp al, bl");
LF_INC_NEXT_BLOCK(shr, "shr eax, 1");
LF_INC_NEXT_BLOCK(shl, "shl eax, 1");
LF_INC_NEXT_BLOCK(dec, "dec bl");
LF_INC_NEXT_BLOCK(and8, "and al, bl");

TEST(LazyFlags, IncAndDecAtABlockStartKeepTheCarryOfEveryKind)
{
    const struct {
        const char *producer;
        const Snippet &inc, &dec_mem;
    } rows[] = {
        {"ADD", lf_add_jmp_inc, lf_add_jmp_decm},    {"SUB", lf_sub_jmp_inc, lf_sub_jmp_decm},
        {"byte ADD", lf_add8_jmp_inc, lf_add8_jmp_decm}, {"OR", lf_logic_jmp_inc, lf_logic_jmp_decm},
        {"ADC", lf_adc_jmp_inc, lf_adc_jmp_decm},    {"byte CMP", lf_cmp8_jmp_inc, lf_cmp8_jmp_decm},
        {"SHR", lf_shr_jmp_inc, lf_shr_jmp_decm},    {"SHL", lf_shl_jmp_inc, lf_shl_jmp_decm},
        {"byte DEC", lf_dec_jmp_inc, lf_dec_jmp_decm}, {"byte AND", lf_and8_jmp_inc, lf_and8_jmp_decm},
    };
    for (const auto &row : rows)
        for (uint32_t eflags : {0u, 0x8d5u})
            for (const HarnessRegs &regs : {HarnessRegs{.eax = 0xffffffff, .ecx = 0x7fffffff, .ebx = 1},
                                            HarnessRegs{.eax = 1, .ecx = 0xffffffff, .ebx = 2},
                                            HarnessRegs{.eax = 0x80, .ecx = 0, .ebx = 0x80},
                                            HarnessRegs{.eax = 0x100, .ecx = 5, .ebx = 1}}) { // borrows in AL only
                const std::string name = std::string("after ") + row.producer + ", eflags " + std::to_string(eflags);
                const HarnessCase cases[] = {{.name = name.c_str(), .code = row.inc, .regs = regs, .eflags = eflags},
                                             {.name = name.c_str(), .code = row.dec_mem, .regs = regs, .eflags = eflags}};
                for (const HarnessCase &c : cases)
                    EXPECT_TRUE(harness_check(c)) << name << " (" << c.code.name << ")";
            }
}

// The cc_op global at the end of a block: the kind known while translating, written by the
// block's exit; ADC's kind depends on the carry at run time.
TEST(LazyFlags, TheBlockLeavesItsKindInCcOp)
{
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t eflags;
        uint32_t cc_op;
    };
    const Row rows[] = {
        {"ADD, SUB, XOR", lf_three, 0, CC_OP_LOGICL},
        {"ADC with CF = 0", lf_adc, 0, CC_OP_ADDL},
        {"ADC with CF = 1", lf_adc, 1, CC_OP_ADCL},
        {"ADC, ADD, a store", lf_adc_add, 1, CC_OP_ADDL},
    };
    for (const Row &r : rows) {
        harness_prepare_engine({.name = r.name, .code = r.code, .eflags = r.eflags});
        X86CPUState *cpu = harness_cpu();
        HarnessResult res = harness_finish_engine();
        EXPECT_EQ(res.vector, -1) << r.name;
        EXPECT_EQ(cpu->cc_op, r.cc_op) << r.name;
    }
}

TEST(LazyFlags, TheRegisterDumpShowsTheLazyRecord)
{
    harness_prepare_engine({.name = "dump", .code = lf_sub, .regs = {.eax = 5, .ebx = 7}});
    X86CPUState *cpu = harness_cpu();
    harness_finish_engine();
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    x86_cpu_dump_state(cpu, f, fprintf, X86_DUMP_CCOP);
    fclose(f);
    std::string text(buf, size);
    free(buf);
    EXPECT_NE(text.find("CCS=00000007 CCD=fffffffe CCO=SUBL"), std::string::npos) << text;
}

} // namespace
