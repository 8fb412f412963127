// The op lists that integer instructions translate to where only they show the rule: condition
// fast paths (no flag helper), Jcc targets in 16-bit code, PAUSE under SVM and XCHG's locking.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

// The op dump of one block made of bytes, translated at CPL 0 in flat protected mode (with
// the block flags changed as given, and the code segment's base).
std::string block_ops(const std::vector<uint8_t> &bytes, uint64_t set_flags = 0, uint64_t clear_flags = 0,
                      uint32_t cs_base = 0)
{
    X86CPUState *cpu = harness_cpu();
    harness_enter_flat_mode(false, 0);
    harness_write_guest(HARNESS_CODE, bytes.data(), uint32_t(bytes.size()));
    TranslatedBlock tb = {};
    tb.pc = HARNESS_CODE;
    tb.cs_base = cs_base;
    tb.flags = (x86_block_flags(cpu) & ~clear_flags) | set_flags;
    return harness_translate_block_ops(tb);
}

size_t flag_helper_calls(const std::string &ops)
{
    return harness_count(ops, "$cc_compute_all") + harness_count(ops, "$cc_compute_c");
}

TEST(IntegerConditionOps, FastPathsCallNoFlagHelper)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> producer, consumer;
        bool fast;
        const char *cond; // the brcond condition of the test when fast; "" for none at all
    };
    const std::vector<uint8_t> cmp32 = {0x39, 0xd8}, jmp = {0xeb, 0x00};
    const Row rows[] = {
        {"CMP EAX, EBX; JB", cmp32, {0x72, 0x00}, true, "ltu"},
        {"CMP AL, BL; JL", {0x38, 0xd8}, {0x7c, 0x00}, true, "lt"},
        {"CMP AX, BX; JLE", {0x66, 0x39, 0xd8}, {0x7e, 0x00}, true, "le"},
        {"CMP ECX, EDX; JNBE", {0x39, 0xd1}, {0x77, 0x00}, true, "gtu"},
        // Z and S of a byte or word test its bits of the result where they are.
        {"TEST AL, AL; JS", {0x84, 0xc0}, {0x78, 0x00}, true, "tstne"},
        {"CMP AL, BL; JZ", {0x38, 0xd8}, {0x74, 0x00}, true, "tsteq"},
        {"SUB AX, BX; JNZ", {0x66, 0x29, 0xd8}, {0x75, 0x00}, true, "tstne"},
        {"TEST EAX, EAX; JNS", {0x85, 0xc0}, {0x79, 0x00}, true, "ge"},
        {"ADD; JZ", {0x01, 0xd8}, {0x74, 0x00}, true, "eq"},
        {"INC; JNZ", {0x40}, {0x75, 0x00}, true, "ne"},
        {"ADC; JZ", {0x11, 0xd8}, {0x74, 0x00}, false, nullptr}, // ADC's kind is known at run time only
        {"CMP; JO", cmp32, {0x70, 0x00}, false, nullptr},
        // PF is the parity of the result's low byte, for every kind that keeps a result.
        {"CMP; JP", cmp32, {0x7a, 0x00}, true, "ne"},
        {"ADD; JNP", {0x01, 0xd8}, {0x7b, 0x00}, true, "eq"},
        {"TEST; JO", {0x85, 0xc0}, {0x70, 0x00}, true, "ne"},
        {"CMP; SETP", cmp32, {0x0f, 0x9a, 0xc0, 0xeb, 0x00}, true, ""},
        // A logic result's conditions are those of comparing it with zero (CF = OF = 0).
        {"AND; JB", {0x21, 0xd8}, {0x72, 0x00}, true, "ltu"},
        {"TEST EAX, EAX; JLE", {0x85, 0xc0}, {0x7e, 0x00}, true, "le"},
        {"TEST AL, AL; JNLE", {0x84, 0xc0}, {0x7f, 0x00}, true, "gt"},
        {"OR; JBE", {0x09, 0xd8}, {0x76, 0x00}, true, "leu"},
        {"TEST; SETLE", {0x85, 0xc0}, {0x0f, 0x9e, 0xc0, 0xeb, 0x00}, true, ""},
        // The carry of a shift is its last bit out, read from cc_src.
        {"SHR by 1; JNB", {0xd1, 0xe9}, {0x73, 0x00}, true, "eq"},
        {"SHL by 3; JB", {0xc1, 0xe0, 0x03}, {0x72, 0x00}, true, "ne"},
        {"SAR AL, 1; ADC", {0xd0, 0xf8}, {0x11, 0xd1, 0xeb, 0x00}, true, ""},
        // After EFLAGS (STC, SAHF, FCOMI) the flags word is cc_src itself.
        {"STC; JBE", {0xf9}, {0x76, 0x00}, true, "ne"},
        {"SAHF; JP", {0x9e}, {0x7a, 0x00}, true, "ne"},
        {"JZ first in its block", {}, {0x74, 0x00}, false, nullptr},
        // SETcc and CMOVcc compute the condition without a branch.
        {"CMP; SETB", cmp32, {0x0f, 0x92, 0xc0, 0xeb, 0x00}, true, ""},
        {"CMP AX, BX; SETNBE", {0x66, 0x39, 0xd8}, {0x0f, 0x97, 0xc0, 0xeb, 0x00}, true, ""},
        {"SHL; SETZ", {0xd1, 0xe0}, {0x0f, 0x94, 0xc0, 0xeb, 0x00}, true, ""},
        {"SAR; SETZ", {0xd1, 0xf8}, {0x0f, 0x94, 0xc0, 0xeb, 0x00}, true, ""},
        {"CMP; CMOVL", cmp32, {0x0f, 0x4c, 0xc1, 0xeb, 0x00}, true, ""},
        {"CMP AL, BL; CMOVLE", {0x38, 0xd8}, {0x0f, 0x4e, 0xc1, 0xeb, 0x00}, true, ""},
        {"CMP; CMOVO", cmp32, {0x0f, 0x40, 0xc1, 0xeb, 0x00}, false, ""},
        {"SUB; ADC", {0x29, 0xd8}, {0x11, 0xd1, 0xeb, 0x00}, true, ""},
        {"ADD AL, BL; SBB", {0x00, 0xd8}, {0x19, 0xd1, 0xeb, 0x00}, true, ""},
        {"CMP; INC; ADC", cmp32, {0x40, 0x11, 0xd1, 0xeb, 0x00}, true, ""},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> alone = r.producer, both = r.producer;
        alone.insert(alone.end(), jmp.begin(), jmp.end());
        both.insert(both.end(), r.consumer.begin(), r.consumer.end());
        const std::string ops = block_ops(both);
        EXPECT_EQ(flag_helper_calls(ops) == flag_helper_calls(block_ops(alone)), r.fast) << r.name << "\n" << ops;
        if (r.cond && !*r.cond) {
            EXPECT_EQ(harness_count(ops, "brcond"), 0u) << r.name << "\n" << ops;
        } else if (r.fast) {
            EXPECT_GE(harness_count(ops, std::string(",") + r.cond + ","), 1u) << r.name << "\n" << ops;
        }
    }
}

// In 16-bit code a Jcc target wraps at 64 KB; with a 66 prefix the displacement is 32-bit and
// the target is not reduced. next_eip itself is never masked.
TEST(IntegerConditionOps, JccTargetsIn16BitCode)
{
    const uint64_t code16 = HFLAG_CS32 | HFLAG_SS32;
    // TEST AX, AX at EIP 0xfffa, then the JZ at 0xfffc: next 0xfffe, target 0xfffe + 4 = 0x10002,
    // wrapped to 0x0002.
    std::string ops = block_ops({0x85, 0xc0, 0x74, 0x04}, 0, code16, HARNESS_CODE - 0xfffa);
    EXPECT_EQ(harness_count(ops, "$0xfffe\n"), 1u) << ops;
    EXPECT_EQ(harness_count(ops, "$0x2\n"), 1u) << ops;
    // 66 0F 84 rel32 at EIP 0xfff0: next 0xfff8, target 0xfff8 + 0x10 = 0x10008, kept whole (the
    // block runs on past the jump, into an INT3).
    ops = block_ops({0x66, 0x0f, 0x84, 0x10, 0x00, 0x00, 0x00, 0xcc}, 0, code16, HARNESS_CODE - 0xfff1);
    EXPECT_EQ(harness_count(ops, "$0x10008\n"), 1u) << ops;
}

TEST(IntegerDataMoveOps, PauseAndXchgLocking)
{
    const std::vector<uint8_t> pause = {0xf3, 0x90, 0xeb, 0x00}, nop = {0x66, 0x90, 0xeb, 0x00};
    EXPECT_EQ(harness_count(block_ops(pause, HFLAG_SVMI), "$svm_check_intercept_param"), 1u);
    EXPECT_EQ(block_ops(pause), block_ops(nop)) << "PAUSE outside an SVM guest emits nothing";
    // XCHG with memory is locked once: implicitly, or by its LOCK prefix alone.
    const std::string plain = block_ops({0x87, 0x03, 0xeb, 0x00}), locked = block_ops({0xf0, 0x87, 0x03, 0xeb, 0x00});
    EXPECT_EQ(harness_count(plain, "$lock\n"), 1u) << plain;
    EXPECT_EQ(harness_count(plain, "$unlock\n"), 1u) << plain;
    EXPECT_EQ(harness_count(locked, "$lock\n"), 1u) << locked;
    EXPECT_EQ(harness_count(locked, "$unlock\n"), 1u) << locked;
    EXPECT_EQ(harness_count(block_ops({0x87, 0xc3, 0xeb, 0x00}), "lock"), 0u) << "register XCHG";
}

} // namespace
