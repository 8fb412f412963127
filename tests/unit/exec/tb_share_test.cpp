// Learning which words of a block's host code move when the same code is made at another
// virtual address: each difference must be one word moved by exactly one distance, and a
// difference that two overlapping words could explain is not learnt.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exec/tb-internal.h"

namespace {

struct Made {
    uint32_t pc;
    uint32_t record; // index into the record array below
    std::vector<uint8_t> code;
};

// mov $imm32, %eax; jmp rel32 (outside code): the shape of a block's exit.
std::vector<uint8_t> exit_code(uint32_t imm, uint32_t rel)
{
    std::vector<uint8_t> c = {0xb8, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
    memcpy(&c[1], &imm, 4);
    memcpy(&c[6], &rel, 4);
    return c;
}

TEST(BlockShare, LearnsEachMovedWordOrNothingWhereAWordCouldBeTwo)
{
    static TranslatedBlock records[8];
    const auto record_address = [](uint32_t n) { return uint32_t(uintptr_t(&records[n])); };
    const uint32_t step = record_address(1) - record_address(0);
    // A record distance shifted by a byte is a whole number of pages (records are 16-byte
    // multiples): made at that virtual distance, an exit value's word is also the next word
    // down moved by the virtual distance.
    const uint32_t coinciding_pc = 0xb7c00000 + ((2 * step) << 8);
    struct Case {
        const char *what;
        uint32_t pc_b, record_b;
        bool exit_value_is_record; // else the word is a guest EIP
        bool learnt;
        uint32_t reloc; // offset << 2 | kind, where learnt
    } cases[] = {
        {"an exit value moved by the record distance", 0xb7c50000, 2, true, true, 1u << 2 | 1},
        {"a guest EIP moved by the virtual distance", 0xb7c50000, 2, false, true, 1u << 2 | 0},
        {"an exit value whose lower word down moves by the virtual distance", coinciding_pc, 2, true, false, 0},
    };
    for (const Case &c : cases) {
        Made a{0xb7c00000, 0, {}}, b{c.pc_b, c.record_b, {}};
        for (Made *m : {&a, &b})
            m->code = exit_code(c.exit_value_is_record ? record_address(m->record) | 1 : m->pc + 0x40, 0x1000);
        // b's code right after a's, its jump to the same outside code shorter by that much.
        std::vector<uint8_t> buffer(a.code);
        buffer.insert(buffer.end(), b.code.begin(), b.code.end());
        const uint32_t rel_b = 0x1000 - uint32_t(a.code.size());
        memcpy(&buffer[a.code.size() + 6], &rel_b, 4);
        TranslatedBlock &ta = records[a.record], &tb = records[b.record];
        for (TranslatedBlock *t : {&ta, &tb}) {
            memset(t, 0, sizeof *t);
            for (uint16_t &off : t->jump_patch_offset)
                off = TB_NO_JUMP;
        }
        ta.pc = a.pc;
        tb.pc = b.pc;
        ta.host_code = buffer.data();
        tb.host_code = buffer.data() + a.code.size();
        std::vector<uint32_t> relocs;
        const bool learnt = tb_share_learn_relocs(&ta, &tb, uint32_t(a.code.size()), relocs);
        ASSERT_EQ(learnt, c.learnt) << c.what;
        if (!learnt)
            continue;
        // The exit value or EIP, and the jump out of the block moved by the code's distance.
        ASSERT_EQ(relocs.size(), 2u) << c.what;
        EXPECT_EQ(relocs[0], c.reloc) << c.what;
        EXPECT_EQ(relocs[1], 6u << 2 | 2) << c.what;
    }
}

} // namespace
