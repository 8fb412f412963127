// The op lists that conditions translate to: compare-and-branch pairs take their fast paths
// (no flag helper), the rest compute the flags at run time, and a conditional jump's cc_op write.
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

// The op dump of one block made of bytes, translated at CPL 0 in flat protected mode.
std::string block_ops(const std::vector<uint8_t> &bytes)
{
    X86CPUState *cpu = harness_cpu();
    harness_enter_flat_mode(false, 0);
    harness_write_guest(HARNESS_CODE, bytes.data(), uint32_t(bytes.size()));
    // The flags are read after flat mode is entered, so the block is translated for that mode; the
    // bytes must be in guest memory by then too.
    TranslatedBlock tb = {};
    tb.pc = HARNESS_CODE;
    tb.flags = x86_block_flags(cpu);
    cpu_current = cpu;
    tcg_begin_block(&tcg_ctx);
    x86_translate_block(cpu, &tb);
    cpu_current = nullptr;
    // open_memstream allocates the buffer, and text and size are final only after fclose. The
    // string copies the bytes before free releases them.
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    tcg_dump_ops(&tcg_ctx, f);
    fclose(f);
    std::string ops(text, size);
    free(text);
    return ops;
}

// The search resumes one character past the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Neither name is a prefix of the other, so no call is counted twice.
size_t flag_helper_calls(const std::string &ops)
{
    return occurrences(ops, "$cc_compute_all") + occurrences(ops, "$cc_compute_c");
}

TEST(IntegerConditionOps, FastPathsCallNoFlagHelper)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> producer, consumer;
        bool fast;
        // The Jcc rows name the jump's own condition (JB gives ltu), the SETcc and CMOVcc rows its
        // inverse (SETB gives geu, CMOVL ge). Null in the slow rows, so it may be read only when
        // fast is set.
        const char *cond; // the brcond condition of the test, when fast
    };
    // EB 00 jumps to the next instruction and reads no flags, which makes producer plus JMP the
    // baseline for each row.
    const std::vector<uint8_t> cmp32 = {0x39, 0xd8}, jmp = {0xeb, 0x00};
    const Row rows[] = {
        {"CMP EAX, EBX; JB", cmp32, {0x72, 0x00}, true, "ltu"},
        {"CMP AL, BL; JL", {0x38, 0xd8}, {0x7c, 0x00}, true, "lt"},
        {"CMP AX, BX; JLE", {0x66, 0x39, 0xd8}, {0x7e, 0x00}, true, "le"},
        {"CMP ECX, EDX; JNBE", {0x39, 0xd1}, {0x77, 0x00}, true, "gtu"},
        {"TEST AL, AL; JS", {0x84, 0xc0}, {0x78, 0x00}, true, "ne"},
        {"TEST EAX, EAX; JNS", {0x85, 0xc0}, {0x79, 0x00}, true, "ge"},
        {"ADD; JZ", {0x01, 0xd8}, {0x74, 0x00}, true, "eq"},
        {"INC; JNZ", {0x40}, {0x75, 0x00}, true, "ne"},
        {"ADC; JZ", {0x11, 0xd8}, {0x74, 0x00}, false, nullptr}, // ADC's kind is known at run time only
        {"CMP; JO", cmp32, {0x70, 0x00}, false, nullptr},
        {"CMP; JP", cmp32, {0x7a, 0x00}, false, nullptr},
        {"AND; JB", {0x21, 0xd8}, {0x72, 0x00}, false, nullptr},
        {"JZ first in its block", {}, {0x74, 0x00}, false, nullptr},
        {"CMP; SETB", cmp32, {0x0f, 0x92, 0xc0, 0xeb, 0x00}, true, "geu"},
        {"SHL; SETZ", {0xd1, 0xe0}, {0x0f, 0x94, 0xc0, 0xeb, 0x00}, true, "ne"},
        {"SAR; SETZ (no fast SETcc after SAR)", {0xd1, 0xf8}, {0x0f, 0x94, 0xc0, 0xeb, 0x00}, false, nullptr},
        {"CMP; CMOVL", cmp32, {0x0f, 0x4c, 0xc1, 0xeb, 0x00}, true, "ge"},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> alone = r.producer, both = r.producer;
        alone.insert(alone.end(), jmp.begin(), jmp.end());
        both.insert(both.end(), r.consumer.begin(), r.consumer.end());
        const std::string ops = block_ops(both);
        // Helper calls the producer itself causes appear in both blocks and cancel out. The
        // comparison works both ways: a slow row such as CMP; JO fails if its count equals the
        // baseline's.
        EXPECT_EQ(flag_helper_calls(ops) == flag_helper_calls(block_ops(alone)), r.fast) << r.name << "\n" << ops;
        if (r.fast) {
            // The commas keep "lt" from matching "ltu", and "ge" from matching "geu".
            EXPECT_GE(occurrences(ops, std::string(",") + r.cond + ","), 1u) << r.name << "\n" << ops;
        }
    }
}

} // namespace
