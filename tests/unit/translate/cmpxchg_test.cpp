// CMPXCHG, XADD and CMPXCHG8B against the host CPU in every size, register and memory form,
// equal and unequal, with and without LOCK, and their undefined encodings.
#include <string>

#include "integer-flags.h"

namespace {

// [EBX] holds EDX first; ECX is the source, EAX the accumulator.
HARNESS_SNIPPET(cmpxchg_m8, "mov [ebx], edx\n\tcmpxchg [ebx], cl\n\tmov esi, [ebx]");
HARNESS_SNIPPET(cmpxchg_m16, "mov [ebx], edx\n\tcmpxchg [ebx], cx\n\tmov esi, [ebx]");
HARNESS_SNIPPET(cmpxchg_m32, "mov [ebx], edx\n\tlock cmpxchg [ebx], ecx\n\tmov esi, [ebx]");
HARNESS_SNIPPET(cmpxchg_r8, "cmpxchg dl, cl");
HARNESS_SNIPPET(cmpxchg_r8h, "cmpxchg dh, ch");
HARNESS_SNIPPET(cmpxchg_r16, "cmpxchg dx, cx");
HARNESS_SNIPPET(cmpxchg_r32, "cmpxchg edx, ecx");
HARNESS_SNIPPET(cmpxchg_acc, "cmpxchg eax, ecx"); // the destination is the accumulator itself
HARNESS_SNIPPET(xadd_m8, "mov [ebx], edx\n\txadd [ebx], cl\n\tmov esi, [ebx]");
HARNESS_SNIPPET(xadd_m16, "mov [ebx], edx\n\tlock xadd [ebx], cx\n\tmov esi, [ebx]");
HARNESS_SNIPPET(xadd_m32, "mov [ebx], edx\n\txadd [ebx], ecx\n\tmov esi, [ebx]");
HARNESS_SNIPPET(xadd_r8, "xadd dl, cl");
HARNESS_SNIPPET(xadd_r16, "xadd dx, cx");
HARNESS_SNIPPET(xadd_r32, "xadd edx, ecx");
HARNESS_SNIPPET(xadd_same, "xadd ecx, ecx");

const Snippet *const forms[] = {&cmpxchg_m8, &cmpxchg_m16, &cmpxchg_m32, &cmpxchg_r8, &cmpxchg_r8h, &cmpxchg_r16,
                                &cmpxchg_r32, &cmpxchg_acc, &xadd_m8,    &xadd_m16,   &xadd_m32,   &xadd_r8,
                                &xadd_r16,   &xadd_r32,    &xadd_same};

struct Values {
    uint32_t eax, edx;
};

TEST(IntegerExchange, CmpxchgAndXaddAgreeWithTheHost)
{
    // Equal in all 32 bits, equal only in the low 16 or 8 (or the high byte), unequal with
    // borrow and overflow, and sums that carry at each width.
    const Values values[] = {
        {0x12345678, 0x12345678}, {0x00010005, 0x00000005}, {0xffffff80, 0x00000080}, {0x00008000, 0x00000001},
        {0x00000001, 0x80000000}, {0x7fffffff, 0xffffffff}, {0x00000000, 0x00000000}, {0x00001200, 0x00001234},
        {0x80008080, 0x7fff7f7f},
    };
    for (const Snippet *code : forms)
        for (const Values &v : values)
            EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                  .regs = {.eax = v.eax, .ecx = 0xa5c3e187, .edx = v.edx}}))
                << code->name << " eax=" << std::hex << v.eax << " dest=" << v.edx;
}

HARNESS_SNIPPET(cmpxchg8b_mem, "mov [ebx], esi\n\tmov [ebx+4], edi\n\tcmpxchg8b [ebx]\n\tmov esi, [ebx]\n\tmov edi, [ebx+4]");
HARNESS_SNIPPET(cmpxchg8b_lock, "cmp eax, esi\n\tmov [ebx+8], esi\n\tmov [ebx+12], edi\n\tlock cmpxchg8b [ebx+8]\n\t"
                                "mov esi, [ebx+8]\n\tmov edi, [ebx+12]");
HARNESS_SNIPPET(cmpxchg8b_hole, "cmp eax, ecx\n\tcmpxchg8b [0x600000]");
HARNESS_SNIPPET(cmpxchg8b_reg, ".byte 0x0f, 0xc7, 0xc8");     // register operand
HARNESS_SNIPPET(cmpxchg8b_reg0, ".byte 0x0f, 0xc7, 0x03");    // reg field 0
HARNESS_SNIPPET(cmpxchg_hole_unequal, "cmp ecx, edx\n\tcmpxchg [0x600000], ecx");

TEST(IntegerExchange, Cmpxchg8bAgreesWithTheHost)
{
    struct {
        uint32_t edx, eax, hi, lo;
    } rows[] = {
        {0x11111111, 0x22222222, 0x11111111, 0x22222222}, {0x11111111, 0x22222222, 0x11111111, 0x22222223},
        {0x11111111, 0x22222222, 0x11111110, 0x22222222}, {0, 0, 0, 0}, {0xffffffff, 0x80000000, 0xffffffff, 0x80000000},
    };
    for (const auto &r : rows)
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessRegs regs = {.eax = r.eax, .ecx = 0xcccccccc, .edx = r.edx, .ebx = HARNESS_DATA + 0x100,
                                      .esi = r.lo, .edi = r.hi};
            const HarnessCase cases[] = {
                {"CMPXCHG8B", cmpxchg8b_mem, regs, flags_in},
                {"LOCK CMPXCHG8B keeps the other flags of a CMP", cmpxchg8b_lock, regs, flags_in},
            };
            harness_expect_all(cases);
        }
    const HarnessCase faults[] = {
        {"0F C7 with a register operand", cmpxchg8b_reg},
        {"0F C7 /0", cmpxchg8b_reg0},
    };
    harness_expect_all(faults);
    // Engine alone: its read-modify-write instructions fault on their read, with a read error
    // code, where the host CPU reports a write (see integer-flags.h).
    const struct {
        const char *name;
        const Snippet &code;
    } holes[] = {{"CMPXCHG8B", cmpxchg8b_hole}, {"CMPXCHG", cmpxchg_hole_unequal}};
    for (const auto &h : holes) {
        const HarnessResult r = harness_run_engine({.name = h.name, .code = h.code, .regs = {.eax = 1, .ecx = 2, .edx = 3},
                                                    .eflags = FL_Z, .paging = true});
        EXPECT_EQ(r.vector, 14) << h.name;
        EXPECT_EQ(r.eip, HARNESS_CODE + 2) << h.name;
        EXPECT_EQ(r.regs[0], 1u) << h.name;
        EXPECT_EQ(r.regs[2], 3u) << h.name;
        EXPECT_EQ(r.eflags & FL_C, FL_C) << h.name; // the CMP's borrow
    }
}

} // namespace
