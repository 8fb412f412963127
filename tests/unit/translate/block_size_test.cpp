// The host code of the largest blocks a guest can make: a block started below the code buffer's
// usable end must fit in the room kept after it, and a block's exits are recorded as 16-bit
// offsets from its start (0xffff meaning none). The streams below are the densest found per op
// slot: every access with a probe of its own (the base changes each time), 64-bit accesses, a
// read-modify-write of memory, and a flags push.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

struct DenseStream {
    const char *name;
    std::vector<uint8_t> bytes; // repeated over the whole block
};

const DenseStream dense_streams[] = {
    {"mov eax,[eax]", {0x8b, 0x00}},
    {"mov [eax],ax; mov eax,[eax]", {0x66, 0x89, 0x00, 0x8b, 0x00}},
    {"fld qword [eax]; mov eax,[eax]", {0xdd, 0x00, 0x8b, 0x00}},
    {"cmpxchg8b [eax]; mov eax,[eax]", {0x0f, 0xc7, 0x08, 0x8b, 0x00}},
    {"xchg [ebx],eax", {0x87, 0x03}},
    {"add [eax+ecx*4+0x100],edx", {0x01, 0x94, 0x88, 0x00, 0x01, 0x00, 0x00}},
    {"pushf", {0x9c}},
};

TEST(BlockSize, TheDensestBlocksFitTheRoomKeptForOne)
{
    for (const bool paging : {false, true}) {
        for (const DenseStream &d : dense_streams) {
            X86CPUState *cpu = harness_cpu();
            harness_enter_flat_mode(paging, paging ? 3 : 0);
            std::vector<uint8_t> code;
            while (code.size() + d.bytes.size() <= X86_MAX_BLOCK_BYTES)
                code.insert(code.end(), d.bytes.begin(), d.bytes.end());
            code.resize(code.size() + 16, 0xcc);
            harness_write_guest(HARNESS_CODE, code.data(), uint32_t(code.size()));

            cpu_current = cpu;
            const uint8_t *before = tb_cache.code_ptr;
            TranslatedBlock *tb = tb_generate(cpu, HARNESS_CODE, 0, x86_block_flags(cpu), 0);
            const size_t bytes = size_t(tb_cache.code_ptr - before);
            cpu_current = nullptr;

            SCOPED_TRACE(testing::Message() << d.name << (paging ? ", paging" : ", no paging"));
            EXPECT_GT(tb->icount, 15u) << "the stream fills the op buffer";
            EXPECT_LE(bytes, size_t(TB_MAX_CODE_SIZE));
            EXPECT_LT(bytes, size_t(TB_NO_JUMP));
        }
    }
}

} // namespace
