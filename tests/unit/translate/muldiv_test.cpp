// Group 3 and the multiplies against the host CPU: TEST, NOT, NEG, MUL and IMUL in every form
// and size, DIV and IDIV with their divide errors (zero divisors, quotients out of range and
// the most negative dividend by -1), and the undefined group-3 encoding.
#include <string>

#include "integer-flags.h"

namespace {

// ECX is the operand; memory forms use [EBX] holding ECX.
HARNESS_SNIPPET(mul8, "mul cl");
HARNESS_SNIPPET(mul8h, "mul ch");
HARNESS_SNIPPET(mul16, "mul cx");
HARNESS_SNIPPET(mul32, "mul ecx");
HARNESS_SNIPPET(mul32m, "mov [ebx], ecx\n\tmul dword ptr [ebx]");
HARNESS_SNIPPET(mul16m, "mov [ebx], ecx\n\tmul word ptr [ebx]");
HARNESS_SNIPPET(imul8, "imul cl");
HARNESS_SNIPPET(imul8m, "mov [ebx], ecx\n\timul byte ptr [ebx]");
HARNESS_SNIPPET(imul16, "imul cx");
HARNESS_SNIPPET(imul32, "imul ecx");
HARNESS_SNIPPET(imul32m, "mov [ebx], ecx\n\timul dword ptr [ebx]");
HARNESS_SNIPPET(imul_r32, "imul edx, ecx");
HARNESS_SNIPPET(imul_r16, "imul dx, cx");
HARNESS_SNIPPET(imul_rm32, "mov [ebx], ecx\n\timul edx, [ebx]");
HARNESS_SNIPPET(imul_3_32, "imul edx, ecx, 0x12345");
HARNESS_SNIPPET(imul_3_8, "imul edx, ecx, -1\n\timul esi, ecx, 0x7f");
HARNESS_SNIPPET(imul_3_16, "imul dx, cx, 0xffff\n\timul si, cx, 0x7fff");
HARNESS_SNIPPET(imul_3_m16, "mov [ebx], ecx\n\timul dx, [ebx], -3");
HARNESS_SNIPPET(imul_3_same, "imul ecx, ecx, 0x10001");

const Snippet *const multiplies[] = {&mul8,      &mul8h,     &mul16,     &mul32,     &mul32m,   &mul16m,
                                     &imul8,     &imul8m,    &imul16,    &imul32,    &imul32m,  &imul_r32,
                                     &imul_r16,  &imul_rm32, &imul_3_32, &imul_3_8,  &imul_3_16, &imul_3_m16,
                                     &imul_3_same};

const uint32_t factors[] = {0,          1,          2,          0x7f,       0x80,       0xff,       0x100,
                            0x7fff,     0x8000,     0xffff,     0x10000,    0x7fffffff, 0x80000000, 0xffffffff,
                            0x12345678, 0x8000ff80, 0xfffe0002};

TEST(IntegerMultiply, EveryFormAgreesWithTheHost)
{
    for (const Snippet *code : multiplies)
        for (uint32_t a : factors)
            for (uint32_t b : {0x00000003u, 0x000000ffu, 0x80808080u, 0xffffffffu, 0x00010002u})
                EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                      .regs = {.eax = b, .ecx = a, .edx = b ^ 0x5555, .esi = a},
                                                      .flags_mask = FL_DEFINED_MUL}))
                    << code->name << " ecx=" << std::hex << a << " eax=" << b;
}

HARNESS_SNIPPET(test_imm, "test cl, 0x81\n\ttest cx, 0x8000\n\ttest ecx, 0x80000001\n\tmov [ebx], ecx\n\ttest byte ptr [ebx+1], 0xf0");
HARNESS_SNIPPET(not_forms, "not cl\n\tnot dx\n\tmov [ebx], ecx\n\tnot dword ptr [ebx]\n\tnot byte ptr [ebx+1]");
HARNESS_SNIPPET(neg8, "neg cl");
HARNESS_SNIPPET(neg16, "neg cx");
HARNESS_SNIPPET(neg32, "neg ecx");
HARNESS_SNIPPET(neg_m32, "mov [ebx], ecx\n\tneg dword ptr [ebx]");
HARNESS_SNIPPET(group3_reg1, ".byte 0xf7, 0xc8"); // F7 /1
HARNESS_SNIPPET(group3_reg1_hole, ".byte 0xf6, 0x0d\n\t.long 0x600000\n\t.byte 0");

TEST(IntegerGroup3, TestNotNegAgreeWithTheHost)
{
    for (uint32_t a : factors)
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessCase cases[] = {
                {"TEST immediates", test_imm, {.ecx = a}, flags_in, FL_DEFINED_LOGIC},
                {"NOT keeps every flag", not_forms, {.ecx = a, .edx = ~a}, flags_in},
                {"NEG byte", neg8, {.ecx = a}, flags_in},
                {"NEG word", neg16, {.ecx = a}, flags_in},
                {"NEG long", neg32, {.ecx = a}, flags_in},
                {"NEG memory", neg_m32, {.ecx = a}, flags_in},
            };
            harness_expect_all(cases);
        }
    const HarnessCase hole = {.name = "F6 /1 loads its operand first", .code = group3_reg1_hole, .paging = true};
    EXPECT_TRUE(harness_check(hole));
}

// A deliberate difference (see integer-flags.h): the engine rejects F6/F7 /1.
TEST(IntegerGroup3, RegField1IsUndefined)
{
    const HarnessResult r = harness_run_engine({"F7 /1", group3_reg1});
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, HARNESS_CODE);
}

HARNESS_SNIPPET(div8, "div cl");
HARNESS_SNIPPET(div16, "div cx");
HARNESS_SNIPPET(div32, "div ecx");
HARNESS_SNIPPET(div32m, "mov [ebx], ecx\n\tdiv dword ptr [ebx]");
HARNESS_SNIPPET(idiv8, "idiv cl");
HARNESS_SNIPPET(idiv8h, "idiv ch");
HARNESS_SNIPPET(idiv16, "idiv cx");
HARNESS_SNIPPET(idiv32, "idiv ecx");
HARNESS_SNIPPET(idiv16m, "mov [ebx], ecx\n\tidiv word ptr [ebx]");
// The divide error is taken with the flags of the instruction before it.
HARNESS_SNIPPET(div_after_cmp, "cmp esi, edi\n\tdiv ecx");
// 32-bit divisions are made inline: by a half of the dividend itself, after CDQ, and with other
// registers changed just before and read just after, whose values a divide error must find
// stored (the guest state of the instruction) and a division must leave where they were.
HARNESS_SNIPPET(div32_eax, "div eax");
HARNESS_SNIPPET(div32_edx, "div edx");
HARNESS_SNIPPET(idiv32_eax, "idiv eax");
HARNESS_SNIPPET(idiv32_edx, "idiv edx");
HARNESS_SNIPPET(idiv32_cdq, "cdq\n\tidiv ecx");
HARNESS_SNIPPET(div32_around, "add esi, 7\n\timul edi, esi\n\tdiv ecx\n\tadd esi, eax\n\tsub edi, edx");
HARNESS_SNIPPET(idiv32_around, "add esi, 7\n\timul edi, esi\n\tidiv ecx\n\tadd esi, eax\n\tsub edi, edx");
HARNESS_SNIPPET(idiv32m, "mov [ebx], ecx\n\tinc esi\n\tidiv dword ptr [ebx]\n\tdec esi");

const Snippet *const divides[] = {&div8,       &div16,      &div32,      &div32m,     &idiv8,       &idiv8h,
                                  &idiv16,     &idiv32,     &idiv16m,    &div32_eax,  &div32_edx,   &idiv32_eax,
                                  &idiv32_edx, &idiv32_cdq, &div32_around, &idiv32_around, &idiv32m};

struct Division {
    uint32_t edx, eax, divisor;
};

// Ordinary quotients of both signs, remainders taking the dividend's sign, divisors of 0,
// quotients just inside and just outside each range, and the most negative dividends by -1.
const Division divisions[] = {
    {0, 100, 7},
    {0, 0xffff, 1},
    {0, 0x0100, 1},
    {0, 0x00ff, 1},
    {0, 0x7f00, 0x7f},
    {0, 0x8000, 0xff},
    {0, 0xff80, 0xff},
    {0xffff, 0x8000, 0xffff},
    {0x8000, 0x0000, 0xffff},
    {0, 12345678, 0},
    {0xffffffff, 0xfffffff9, 2},
    {0x7fffffff, 0xffffffff, 0xffffffff},
    {0x80000000, 0x00000000, 0xffffffff},
    {0xffffffff, 0x80000000, 0xffffffff},
    {0x00000000, 0x80000000, 0xffffffff},
    {0x12345678, 0x9abcdef0, 0x87654321},
    {0x12345678, 0x9abcdef0, 0x12345678},
    {0x00000001, 0x00000000, 0x00000002},
    {0xffffff00, 0x0000abcd, 0xffff8000},
    {0, 0xff9c, 0x0aff}, // AX = -100 by CL = -1... with CH = 0x0a
    // signed dividends that are not EAX sign-extended, whose quotients fit or not
    {0x00000001, 0x00000000, 0x00000004},
    {0xffffffff, 0x00000000, 0x00000004},
    {0xfffffffe, 0x00000000, 0xfffffffc},
    {0x00000000, 0x80000000, 0x00000001},
    {0xffffffff, 0x80000000, 0x00000001},
    {0x00000000, 0x7fffffff, 0xffffffff},
    {0xffffffff, 0xffffffff, 0x00000000},
};

TEST(IntegerDivide, QuotientsAndDivideErrorsAgreeWithTheHost)
{
    for (const Snippet *code : divides)
        for (const Division &d : divisions)
            EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                  .regs = {.eax = d.eax, .ecx = d.divisor, .edx = d.edx},
                                                  .flags_mask = FL_DEFINED_DIV}))
                << code->name << " edx:eax=" << std::hex << d.edx << ":" << d.eax << " divisor=" << d.divisor;
    for (uint32_t divisor : {0u, 1u, 2u})
        EXPECT_TRUE(harness_check(HarnessCase{.name = "#DE keeps the CMP's flags", .code = div_after_cmp,
                                              .regs = {.eax = 5, .ecx = divisor, .edx = 2, .esi = 1, .edi = 2}}))
            << divisor;
}

} // namespace
