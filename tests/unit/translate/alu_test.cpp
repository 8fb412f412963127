// The two-operand ALU instructions and TEST against the host CPU: the flag matrix of all eight
// operations in byte, word and long, register and memory forms, the immediate encodings, the
// zero idiom, INC/DEC around them, and the lazy state surviving a fault.
#include <string>
#include <vector>

#include "integer-flags.h"

namespace {

// One operation in every form: ECX is the destination value, EDX the source; memory forms put
// ECX at [EBX] first (MOV changes no flag) and read the result back into EAX.
#define ALU_FORMS(op)                                                                              \
    HARNESS_SNIPPET(op##_r8, #op " cl, dl");                                                       \
    HARNESS_SNIPPET(op##_rh8, #op " ch, dh");                                                      \
    HARNESS_SNIPPET(op##_r16, #op " cx, dx");                                                      \
    HARNESS_SNIPPET(op##_r32, #op " ecx, edx");                                                    \
    HARNESS_SNIPPET(op##_m8, "mov [ebx], ecx\n\t" #op " byte ptr [ebx], dl\n\tmov eax, [ebx]");    \
    HARNESS_SNIPPET(op##_m16, "mov [ebx], ecx\n\t" #op " word ptr [ebx], dx\n\tmov eax, [ebx]");   \
    HARNESS_SNIPPET(op##_m32, "mov [ebx], ecx\n\t" #op " dword ptr [ebx], edx\n\tmov eax, [ebx]"); \
    HARNESS_SNIPPET(op##_rm8, "mov [ebx], edx\n\t" #op " cl, byte ptr [ebx]");                     \
    HARNESS_SNIPPET(op##_rm16, "mov [ebx], edx\n\t" #op " cx, word ptr [ebx]");                    \
    HARNESS_SNIPPET(op##_rm32, "mov [ebx], edx\n\t" #op " ecx, dword ptr [ebx]");                  \
    const Snippet *const op##_forms[] = {&op##_r8,  &op##_rh8, &op##_r16,  &op##_r32,  &op##_m8,   \
                                         &op##_m16, &op##_m32, &op##_rm8, &op##_rm16, &op##_rm32}

ALU_FORMS(add);
ALU_FORMS(or);
ALU_FORMS(adc);
ALU_FORMS(sbb);
ALU_FORMS(and);
ALU_FORMS(sub);
ALU_FORMS(xor);
ALU_FORMS(cmp);
ALU_FORMS(test);

struct Operands {
    uint32_t dst, src;
};

// Carries and borrows out of bits 3, 7, 15 and 31, signed overflow at each width, zero and
// parity results, and the high bytes (CH, DH) differing from the low ones.
const Operands operand_values[] = {
    {0x00000000, 0x00000000}, {0x000000ff, 0x00000001}, {0x0000007f, 0x00000001}, {0x00000080, 0x00000080},
    {0x0000000f, 0x00000001}, {0x00000010, 0x00000001}, {0x0000ffff, 0x00000001}, {0x00007fff, 0x00000001},
    {0x00008000, 0x00008000}, {0xffffffff, 0x00000001}, {0x7fffffff, 0x00000001}, {0x80000000, 0x80000000},
    {0x80000000, 0x00000001}, {0x12345678, 0x9abcdef0}, {0x00000001, 0x00000002}, {0x7f80ff01, 0x81807f02},
    {0xdeadbeef, 0xdeadbeef}, {0x00010000, 0x0000ffff}, {0x5555aaaa, 0xaaaa5555}, {0x0000ff00, 0x00000100},
};

void check_forms(const Snippet *const (&forms)[10], uint32_t mask)
{
    for (const Snippet *code : forms)
        for (const Operands &v : operand_values)
            for (uint32_t flags_in : {0u, FL_C | FL_Z | FL_A, FL_O | FL_S | FL_P})
                EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                      .regs = {.ecx = v.dst, .edx = v.src}, .eflags = flags_in,
                                                      .flags_mask = mask}))
                    << code->name << " ecx=" << std::hex << v.dst << " edx=" << v.src << " flags=" << flags_in;
}

TEST(IntegerAlu, ArithmeticFlagMatrixAgreesWithTheHost)
{
    check_forms(add_forms, FL_ALL);
    check_forms(adc_forms, FL_ALL);
    check_forms(sub_forms, FL_ALL);
    check_forms(sbb_forms, FL_ALL);
    check_forms(cmp_forms, FL_ALL);
}

TEST(IntegerAlu, LogicFlagMatrixAgreesWithTheHost)
{
    check_forms(and_forms, FL_DEFINED_LOGIC);
    check_forms(or_forms, FL_DEFINED_LOGIC);
    check_forms(xor_forms, FL_DEFINED_LOGIC);
    check_forms(test_forms, FL_DEFINED_LOGIC);
}

// ---- Immediate encodings ----

HARNESS_SNIPPET(imm_group1,
                "add cl, 0xff\n\tadc cx, 0x8000\n\tsbb ecx, 0x12345678\n\tsub ecx, -1\n\tor dh, 0x81\n\t"
                "and edx, 0x7f\n\txor dx, -2\n\tcmp ecx, 0x7fffffff");
HARNESS_SNIPPET(imm_82, ".byte 0x82, 0xc1, 0xff\n\t.byte 0x82, 0xfa, 0x80"); // 82 /0 cl, 82 /7 dl
HARNESS_SNIPPET(imm_83_mem, "mov [ebx], ecx\n\tadd dword ptr [ebx], -1\n\tsub word ptr [ebx+2], 0x7f\n\tmov eax, [ebx]");
HARNESS_SNIPPET(imm_acc,
                "add al, 0x80\n\tadc ax, 0x1234\n\tsbb eax, 0x87654321\n\tor al, 1\n\tand eax, 0xfff0fff0\n\t"
                "xor ax, 0xffff\n\tsub al, 0x10\n\tcmp eax, 0x11223344");
HARNESS_SNIPPET(imm_acc_last_cmp, "add eax, ecx\n\tcmp al, 0x7f");
HARNESS_SNIPPET(imm_test, "test al, 0x80\n\ttest eax, 0x80000000\n\ttest byte ptr [ebx], 0x01\n\ttest cx, 0x8001");
HARNESS_SNIPPET(imm_cmp_mem, "mov [ebx], ecx\n\tcmp dword ptr [ebx], 5\n\tcmp byte ptr [ebx+1], 0x80");

TEST(IntegerAlu, ImmediateEncodingsAgreeWithTheHost)
{
    for (uint32_t ecx : {0u, 1u, 0x80u, 0xffffu, 0x7fffffffu, 0x80000005u, 0xffffffffu})
        for (uint32_t eflags : {0u, FL_C}) {
            const HarnessRegs r = {.eax = ecx ^ 0x5a5a0f0f, .ecx = ecx, .edx = ~ecx};
            const HarnessCase cases[] = {
                {"80/81/83 forms", imm_group1, r, eflags},
                {"82 decodes as 80", imm_82, r, eflags},
                {"83 to memory", imm_83_mem, r, eflags},
                {"accumulator forms", imm_acc, r, eflags, FL_ALL & ~FL_A},
                {"CMP AL, imm last", imm_acc_last_cmp, r, eflags},
                {"TEST immediates", imm_test, r, eflags, FL_DEFINED_LOGIC},
                {"CMP memory, imm", imm_cmp_mem, r, eflags},
            };
            harness_expect_all(cases);
        }
}

// ---- The zero idiom, INC/DEC keeping CF, and the lazy state across faults ----

HARNESS_SNIPPET(zero_idiom, "xor eax, eax\n\txor ah, ah\n\t.byte 0x33, 0xc9\n\txor dx, dx");
HARNESS_SNIPPET(zero_idiom_ah, "xor ah, ah");
HARNESS_SNIPPET(sub_self, "sub ecx, ecx");
HARNESS_SNIPPET(inc_after_sbb, "sbb eax, ecx\n\tinc edx\n\tadc esi, 0\n\tdec cx\n\tadc edi, edi");
HARNESS_SNIPPET(adc_then_fault, "adc eax, ecx\n\tmov edx, [0x600000]");
HARNESS_SNIPPET(add_load_fault, "sub eax, eax\n\tadd ecx, [0x600010]");
HARNESS_SNIPPET(cmp_hole_read, "cmp ecx, edx\n\tcmp [0x600020], ecx");
HARNESS_SNIPPET(lock_add, "lock add [ebx], ecx\n\tmov eax, [ebx]");

TEST(IntegerAlu, ZeroIdiomIncDecAndFaultsAgreeWithTheHost)
{
    const HarnessCase cases[] = {
        {"XOR reg, reg", zero_idiom, {}, FL_C | FL_O | FL_S, FL_DEFINED_LOGIC},
        {"XOR AH, AH clears only AH", zero_idiom_ah, {.eax = 0xffffffff}, 0, FL_DEFINED_LOGIC},
        {"SUB reg, reg", sub_self, {}, FL_C},
        {"INC/DEC keep the carry of SBB", inc_after_sbb, {.eax = 1, .ecx = 2, .edx = 0xffffffff, .esi = 5}},
        {"INC/DEC keep no carry", inc_after_sbb, {.eax = 3, .ecx = 0x81, .edx = 0x7fffffff}},
        {.name = "ADC's kind survives a later fault", .code = adc_then_fault, .regs = {.eax = 0xffffffff, .ecx = 0},
         .eflags = FL_C, .paging = true},
        {.name = "a faulting ADD operand keeps the previous flags", .code = add_load_fault, .eflags = FL_C, .paging = true},
        {.name = "CMP of a hole faults on the read", .code = cmp_hole_read, .regs = {.ecx = 1, .edx = 2}, .paging = true},
        {"LOCK ADD", lock_add, {.ecx = 0x80000000}},
    };
    harness_expect_all(cases);
}

// ---- Carry consumers after each producer kind ----

// The consumers of CF read it from the lazy record of the instruction before: ADC and SBB in
// every width, SETB/SETNB, and INC (which keeps CF) followed by ADC, each right after a producer
// in the same block, so the carry is worked out while translating.
#define CARRY_CONSUMERS(id, p)                                                                     \
    HARNESS_SNIPPET(id##_adc, p "\n\tadc edi, esi");                                              \
    HARNESS_SNIPPET(id##_sbb16, p "\n\tsbb di, si");                                              \
    HARNESS_SNIPPET(id##_adc8, p "\n\tadc dl, 0x7f");                                             \
    HARNESS_SNIPPET(id##_setb, p "\n\tsetb bl\n\t" p "\n\tsetnb bh");                            \
    HARNESS_SNIPPET(id##_inc_adc, p "\n\tinc esi\n\tadc edi, 0\n\t" p "\n\tdec si\n\tsbb edi, 0"); \
    HARNESS_SNIPPET(id##_incm, p "\n\tmov [ebx], esi\n\tinc dword ptr [ebx]\n\tadc edi, [ebx]");           \
    const Snippet *const id##_carry[] = {&id##_adc, &id##_sbb16, &id##_adc8, &id##_setb, &id##_inc_adc, &id##_incm}

CARRY_CONSUMERS(add8, "mov eax, ecx\n\tadd al, dl");
CARRY_CONSUMERS(add16, "mov eax, ecx\n\tadd ax, dx");
CARRY_CONSUMERS(add32, "mov eax, ecx\n\tadd eax, edx");
CARRY_CONSUMERS(sub8, "mov eax, ecx\n\tsub al, dl");
CARRY_CONSUMERS(cmp16, "cmp cx, dx");
CARRY_CONSUMERS(cmp32, "cmp ecx, edx");
CARRY_CONSUMERS(neg32, "mov eax, ecx\n\tneg eax");
CARRY_CONSUMERS(and32, "mov eax, ecx\n\tand eax, edx");
CARRY_CONSUMERS(dec8, "mov eax, ecx\n\tdec al");
CARRY_CONSUMERS(adc32, "mov eax, ecx\n\tadc eax, edx");
CARRY_CONSUMERS(shl32, "mov eax, ecx\n\tshl eax, 1");
CARRY_CONSUMERS(popf, "push 0x8d5\n\tpopf");
// The producer in an earlier block: the kind is known at run time only (each kind the carry is
// worked out inline for, then some that go to the helper).
CARRY_CONSUMERS(dyn_sub, "cmp ecx, edx\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_add, "mov eax, ecx\n\tadd eax, edx\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_sub8, "cmp cl, dl\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_adc, "mov eax, ecx\n\tadc eax, edx\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_sbb16, "mov eax, ecx\n\tsbb ax, dx\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_and, "mov eax, ecx\n\tand eax, edx\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_dec8, "mov eax, ecx\n\tdec al\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_shl, "mov eax, ecx\n\tshl eax, 1\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_sar, "mov eax, ecx\n\tsar eax, 1\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_popf, "push 0x8d5\n\tpopf\n\tjmp 1f\n1:");
CARRY_CONSUMERS(dyn_mul, "mov eax, ecx\n\tmul esi\n\tjmp 1f\n1:");

TEST(IntegerAlu, CarryConsumersAfterEachProducerAgreeWithTheHost)
{
    for (const auto *forms : {&add8_carry, &add16_carry, &add32_carry, &sub8_carry, &cmp16_carry, &cmp32_carry,
                              &neg32_carry, &and32_carry, &dec8_carry, &adc32_carry, &shl32_carry, &popf_carry,
                              &dyn_sub_carry, &dyn_add_carry, &dyn_sub8_carry, &dyn_adc_carry, &dyn_sbb16_carry,
                              &dyn_and_carry, &dyn_dec8_carry, &dyn_shl_carry, &dyn_sar_carry, &dyn_popf_carry,
                              &dyn_mul_carry})
        for (const Snippet *code : *forms) {
            // AF is undefined after shifts and logic, which end some of these snippets, and a
            // multiplication defines only CF and OF.
            const bool no_af = forms == &shl32_carry || forms == &and32_carry || forms == &dyn_and_carry ||
                               forms == &dyn_shl_carry || forms == &dyn_sar_carry;
            const uint32_t mask = forms == &dyn_mul_carry ? FL_C | FL_O : no_af ? FL_ALL & ~FL_A : FL_ALL;
            for (const Operands &v : operand_values)
                for (uint32_t flags_in : {0u, FL_C})
                    EXPECT_TRUE(harness_check(HarnessCase{
                        .name = code->name, .code = *code,
                        .regs = {.ecx = v.dst, .edx = v.src, .esi = v.src ^ 0xffff00ff, .edi = v.dst + 0x10001},
                        .eflags = flags_in, .flags_mask = mask}))
                        << code->name << " ecx=" << std::hex << v.dst << " edx=" << v.src << " flags=" << flags_in;
        }
}

} // namespace
