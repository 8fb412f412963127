// How the control, segment, string and port instructions shape their blocks: which of them end
// the block, the two exits of a repeated string instruction, the I/O bracket under instruction
// counting, the interrupt shadow of MOV SS and the helper calls made only when needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

class BlockShape : public ::testing::Test {
  protected:
    TranslatedBlock tb = {};
    X86CPUState *cpu = nullptr;

    void SetUp() override
    {
        cpu = harness_cpu();
        harness_enter_flat_mode(false, 0);
    }

    // The op dump of the block at HARNESS_CODE; the bytes are followed by INT3 filler.
    std::string translate(std::vector<uint8_t> bytes, uint64_t extra_flags = 0)
    {
        return harness_translate_ops(std::move(bytes), tb, extra_flags);
    }

    // The last block translated again as one cut short for the loop's own purposes (an
    // instruction limit of 3): it ends at its first jump, with no side exit, after icount.
    void expect_cut_short_block_ends_at_the_jump(uint32_t icount)
    {
        tb.cflags = 3;
        std::string ops = harness_translate_block_ops(tb);
        EXPECT_EQ(harness_count(ops, "goto_tb $0x2"), 0u) << ops;
        EXPECT_EQ(tb.icount, icount);
        tb.cflags = 0;
    }
};

TEST_F(BlockShape, WhichInstructionsEndTheBlock)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        uint16_t size; // guest bytes of the block; the INT3 filler ends the ones that go on
    };
    const Row rows[] = {
        {"OUT goes on", {0xee, 0x40}, 3},
        {"IN goes on", {0xe4, 0x60, 0x40}, 4},
        {"MOVSB goes on", {0xa4, 0x40}, 3},
        {"REP MOVSB ends it", {0xf3, 0xa4, 0x40}, 2},
        {"REP INSB ends it", {0xf3, 0x6c, 0x40}, 2},
        {"POP FS in 32-bit code goes on", {0x0f, 0xa1, 0x40}, 4},
        {"POP DS in 32-bit code ends it", {0x1f, 0x40}, 1},
        {"MOV SS ends it", {0x8e, 0xd0, 0x40}, 2},
        {"LSS ends it", {0x0f, 0xb2, 0x23, 0x40}, 3},
        {"MOV FS goes on", {0x8e, 0xe0, 0x40}, 4},
        {"INTO goes on", {0xce, 0x40}, 3},
        {"BOUND goes on", {0x62, 0x03, 0x40}, 4},
        {"POPF ends it", {0x9d, 0x40}, 1},
        {"PUSHF goes on", {0x9c, 0x40}, 3},
        {"LOOP ends it", {0xe2, 0x00, 0x40}, 2},
        {"RETF ends it", {0xcb, 0x40}, 1},
        {"IRET ends it", {0xcf, 0x40}, 1},
        {"CALL r/m ends it", {0xff, 0xd0, 0x40}, 2},
        {"a forward Jcc goes on to its target", {0x74, 0x01, 0x40, 0x41}, 3},
        {"a forward JMP goes on at its target", {0xeb, 0x01, 0xcc, 0x40}, 5},
        {"a CALL ends it", {0xe8, 0x01, 0x00, 0x00, 0x00, 0xcc, 0x40}, 5},
        {"a backward Jcc ends it", {0x41, 0x40, 0x74, 0xfd, 0x41}, 4},
        {"a second forward Jcc ends it", {0x74, 0x03, 0x40, 0x75, 0x01, 0x40, 0x41}, 5},
    };
    for (const Row &r : rows) {
        translate(r.bytes);
        EXPECT_EQ(tb.size, r.size) << r.name;
    }
}

TEST_F(BlockShape, AForwardJccGoesOnToItsTargetAndLeavesBySlotTwoWhenTaken)
{
    // cmp ecx, edx; jb +2; inc eax; inc ecx; inc edx: the fall-through goes on to the jump's
    // target and jumps there
    std::string ops = translate({0x39, 0xd1, 0x72, 0x02, 0x40, 0x41, 0x42});
    EXPECT_EQ(harness_count(ops, "goto_tb $0x2"), 1u) << ops;
    EXPECT_EQ(harness_count(ops, "goto_tb $0x0"), 1u) << ops;
    EXPECT_EQ(tb.icount, 4u) << "CMP, JB and the two INCs";
    EXPECT_EQ(tb.size, 6u);
    expect_cut_short_block_ends_at_the_jump(2);
}

TEST_F(BlockShape, AJumpBackToTheBlocksStartGoesRoundOnceMore)
{
    // inc eax; dec ecx; jnz -4: the first round leaves by a side exit when the jump is not taken,
    // the second ends the block, jumping back by slot 1
    std::string ops = translate({0x40, 0x49, 0x75, 0xfc, 0x42});
    EXPECT_EQ(harness_count(ops, "goto_tb $0x2"), 1u) << ops;
    EXPECT_EQ(harness_count(ops, "goto_tb $0x1"), 1u) << ops;
    EXPECT_EQ(tb.icount, 6u) << "two rounds of three";
    EXPECT_EQ(tb.size, 4u);
    expect_cut_short_block_ends_at_the_jump(3);
    // inc eax; jmp -3: the same with a JMP, which needs no side exit
    ops = translate({0x40, 0xeb, 0xfd});
    EXPECT_EQ(harness_count(ops, "goto_tb $0x2"), 0u) << ops;
    EXPECT_EQ(tb.icount, 4u);
    EXPECT_EQ(tb.size, 3u);
    // dec ecx; je +5; inc eax; cmp eax, edx; jne -8: side exits for the first round's JE, the
    // way out of it and the second round's JE
    ops = translate({0x49, 0x74, 0x05, 0x40, 0x39, 0xd0, 0x75, 0xf8, 0x42});
    EXPECT_EQ(harness_count(ops, "goto_tb $0x4"), 1u) << ops;
    EXPECT_EQ(tb.icount, 10u);
}

TEST_F(BlockShape, ARepeatedInstructionLeavesBySlotOneOrJumpsBackBySlotZero)
{
    std::string ops = translate({0xf3, 0xa6}); // REPZ CMPSB
    EXPECT_EQ(harness_count(ops, "goto_tb $0x0"), 1u) << ops;
    EXPECT_EQ(harness_count(ops, "goto_tb $0x1"), 1u) << ops;
    EXPECT_EQ(harness_count(ops, "brcond_i32"), 3u)
        << "the count test, the count test after the run of elements done at once, and the ZF test; no count "
           "test at the end while chaining\n"
        << ops;
    EXPECT_EQ(harness_count(ops, "call"), 1u) << "one call for the run of elements, no helper per element\n" << ops;
    // Single-stepping: no chaining and every element seen, so no run; the frame tests the count
    // after the element as well.
    ops = translate({0xf3, 0xa6}, TF_MASK);
    EXPECT_EQ(harness_count(ops, "brcond_i32"), 3u) << ops;
}

TEST_F(BlockShape, InstructionCountingBracketsEachPortAccess)
{
    const int saved = icount_mode;
    icount_mode = 1;
    char field[32];
    snprintf(field, sizeof(field), ",env,$0x%zx", offsetof(X86CPUState, io_allowed));
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *helper;
    };
    const Row rows[] = {
        {"OUT DX, AL", {0xee, 0x40}, "$outb"},
        {"IN EAX, 0x60", {0xe5, 0x60, 0x40}, "$inl"},
        {"OUTSW", {0x66, 0x6f, 0x40}, "$outw"},
        {"REP INSB", {0xf3, 0x6c, 0x40}, "$inb"},
    };
    for (const Row &r : rows) {
        std::string ops = translate(r.bytes);
        const size_t first = ops.find(field), call = ops.find(r.helper), last = ops.rfind(field);
        ASSERT_NE(call, std::string::npos) << r.name << "\n" << ops;
        EXPECT_EQ(harness_count(ops, field), 2u) << r.name << "\n" << ops;
        EXPECT_LT(first, call) << r.name << ": io_allowed set before the access";
        EXPECT_GT(last, call) << r.name << ": and cleared after it";
        EXPECT_EQ(tb.icount, 1u) << r.name << ": the block ends after the port instruction";
    }
    icount_mode = saved;
    std::string ops = translate({0xee, 0x40});
    EXPECT_EQ(harness_count(ops, field), 0u) << "no bracket without counting\n" << ops;
}

TEST_F(BlockShape, HelperCallsOnlyWhereTheModeNeedsThem)
{
    // MOV SS opens the interrupt shadow unless the block already starts in one.
    EXPECT_EQ(harness_count(translate({0x8e, 0xd0}), "$set_inhibit_irq"), 1u);
    EXPECT_EQ(harness_count(translate({0x8e, 0xd0}, HFLAG_IRQ_SHADOW), "$set_inhibit_irq"), 0u);
    EXPECT_EQ(harness_count(translate({0x0f, 0xb2, 0x23}), "$set_inhibit_irq"), 0u) << "LSS opens none";
    // ENTER copies frames through the helper only for a non-zero level.
    EXPECT_EQ(harness_count(translate({0xc8, 0x08, 0x00, 0x00}), "$enter_level"), 0u);
    EXPECT_EQ(harness_count(translate({0xc8, 0x08, 0x00, 0x21}), "$enter_level"), 1u) << "level 33 is level 1";
    // At CPL 0 the port instructions check no bitmap; at CPL 3 above IOPL they do.
    EXPECT_EQ(harness_count(translate({0xec}), "$check_iob"), 0u);
    cpu->hflags |= 3;
    EXPECT_EQ(harness_count(translate({0xed}), "$check_iol"), 1u);
    EXPECT_EQ(harness_count(translate({0x66, 0xef}), "$check_iow"), 1u);
    cpu->eflags |= IOPL_MASK;
    EXPECT_EQ(harness_count(translate({0xec}), "$check_iob"), 0u) << "CPL 3 with IOPL 3";
    cpu->eflags &= ~IOPL_MASK;
    cpu->hflags &= ~3u;
}

} // namespace
