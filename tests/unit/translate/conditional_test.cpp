// All sixteen conditions through Jcc (short and near), SETcc (memory and registers) and CMOVcc
// (register and memory sources, 16 and 32 bits) after every kind of flag producer, so the
// translation-time fast paths and the run-time flag path both meet the host CPU.
#include <string>

#include "integer-flags.h"

namespace {

// Each Jcc starts a new block, so its producer is repeated before it (MOV changes no flag):
// condition i marks [esi+i] when it does not hold.
#define JS(p, i) p "\n\t.byte 0x70+" #i ", 1f-2f\n2:\tmov byte ptr [esi+" #i "], 1\n1:\n\t"
#define JN(p, i) p "\n\t.byte 0x0f, 0x80+" #i "\n\t.long 1f-2f\n2:\tmov byte ptr [esi+" #i "], 1\n1:\n\t"
#define SM(i) ".byte 0x0f, 0x90+" #i ", 0x46, " #i "\n\t"
// CMOVcc EAX, EDI (32-bit register source) and CMOVcc AX, [EBX] (16-bit memory source).
#define CR(i) "mov eax, 0x5a5a5a5a\n\t.byte 0x0f, 0x40+" #i ", 0xc7\n\tmov [esi+0x20+4*" #i "], eax\n\t"
#define CM(i) "mov eax, 0x5a5a5a5a\n\t.byte 0x66, 0x0f, 0x40+" #i ", 0x03\n\tmov [esi+0x60+4*" #i "], eax\n\t"
#define ALL16(m) m(0) m(1) m(2) m(3) m(4) m(5) m(6) m(7) m(8) m(9) m(10) m(11) m(12) m(13) m(14) m(15)
#define ALL16P(m, p)                                                                                              \
    m(p, 0) m(p, 1) m(p, 2) m(p, 3) m(p, 4) m(p, 5) m(p, 6) m(p, 7) m(p, 8) m(p, 9) m(p, 10) m(p, 11) m(p, 12) \
        m(p, 13) m(p, 14) m(p, 15)
#define SET_REGS "setl al\n\tsetg ah\n\tsetbe dl\n\tseta dh\n\tsetno cl\n\tsetp ch"

// One producer in every consumer form.
#define COND_FORMS(id, p)                                                                          \
    HARNESS_SNIPPET(id##_jshort, ALL16P(JS, p));                                                   \
    HARNESS_SNIPPET(id##_jnear, ALL16P(JN, p));                                                    \
    HARNESS_SNIPPET(id##_set, p "\n\t" ALL16(SM) SET_REGS);                                        \
    HARNESS_SNIPPET(id##_cmov, "mov [ebx], edi\n\t" p "\n\t" ALL16(CR) ALL16(CM));                 \
    const Snippet *const id##_forms[] = {&id##_jshort, &id##_jnear, &id##_set, &id##_cmov}

COND_FORMS(cmp8, "cmp cl, dl");
COND_FORMS(cmp8h, "cmp ch, dh");
COND_FORMS(cmp16, "cmp cx, dx");
COND_FORMS(cmp32, "cmp ecx, edx");
COND_FORMS(cmp_mem, "mov [ebx+8], ecx\n\tcmp dword ptr [ebx+8], edx");
COND_FORMS(sub16, "mov eax, ecx\n\tsub ax, dx");
COND_FORMS(neg8, "mov eax, ecx\n\tneg al");
COND_FORMS(add8, "mov eax, ecx\n\tadd al, dl");
COND_FORMS(add32, "mov eax, ecx\n\tadd eax, edx");
COND_FORMS(adc16, "mov eax, ecx\n\tadc ax, dx");
COND_FORMS(sbb32, "mov eax, ecx\n\tsbb eax, edx");
COND_FORMS(and32, "mov eax, ecx\n\tand eax, edx");
COND_FORMS(test8, "test cl, dl");
COND_FORMS(xor16, "mov eax, ecx\n\txor ax, dx");
COND_FORMS(inc16, "mov eax, ecx\n\tinc ax");
COND_FORMS(dec32, "mov eax, ecx\n\tdec eax");
COND_FORMS(shl32, "mov eax, ecx\n\tshl eax, 1");
COND_FORMS(shl8cl, "mov eax, edx\n\tmov cl, 3\n\tshl al, cl");
COND_FORMS(sar16, "mov eax, ecx\n\tsar ax, 1");
COND_FORMS(shr8, "mov eax, ecx\n\tshr al, 1");
COND_FORMS(stc, "stc");
COND_FORMS(cmc, "cmc");
// Moves and constants between the producer and the consumer (the host's flags of the producer's
// own instruction serve the branch across them), a zero among them, the operand moved away.
COND_FORMS(cmp32_moves, "cmp ecx, edx\n\tmov eax, 0\n\tmov edi, ecx\n\tmov ecx, 7");
COND_FORMS(sub32_moves, "mov eax, ecx\n\tsub eax, edx\n\tmov edi, 0\n\tmov ecx, eax");
COND_FORMS(dec32_moves, "mov eax, ecx\n\tdec eax\n\tmov edi, eax\n\tmov eax, 0");
// The producer in an earlier block: the consumer starts with the kind known only at run time.
COND_FORMS(dynamic, "cmp ecx, edx\n\tjmp 1f\n1:");
COND_FORMS(dynamic_and32, "mov eax, ecx\n\tand eax, edx\n\tjmp 1f\n1:");
COND_FORMS(dynamic_add16, "mov eax, ecx\n\tadd ax, dx\n\tjmp 1f\n1:");
COND_FORMS(dynamic_cmp16, "cmp cx, dx\n\tjmp 1f\n1:");
COND_FORMS(dynamic_cmp8, "cmp cl, dl\n\tjmp 1f\n1:");

struct Inputs {
    uint32_t ecx, edx;
};

// Equal, below and above both signed and unsigned, signed overflow at each width, zero and
// sign results and both parities.
const Inputs inputs[] = {
    {5, 5},           {1, 2},          {2, 1},          {0x80000000, 1}, {0x7fffffff, 0xffffffff},
    {0x80, 0x7f},     {0x7f, 0x80},    {0x8000, 0x7fff}, {0x7fff, 0x8000}, {0, 0x80},
    {0xff, 1},        {0x1ff00, 0x100}, {0xffffffff, 0}, {0x40004000, 0xc000c000}, {0x8181, 0x0303},
};

void check_producer(const Snippet *const (&forms)[4])
{
    for (const Snippet *code : forms)
        for (const Inputs &in : inputs)
            for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF})
                EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                      .regs = {.ecx = in.ecx, .edx = in.edx, .edi = ~in.ecx},
                                                      .eflags = flags_in,
                                                      .flags_mask = FL_DEFINED_LOGIC}))
                    << code->name << " ecx=" << std::hex << in.ecx << " edx=" << in.edx << " flags=" << flags_in;
}

TEST(IntegerConditions, AfterSubtractionsAgreeWithTheHost)
{
    check_producer(cmp8_forms);
    check_producer(cmp8h_forms);
    check_producer(cmp16_forms);
    check_producer(cmp32_forms);
    check_producer(cmp_mem_forms);
    check_producer(sub16_forms);
    check_producer(neg8_forms);
    check_producer(cmp32_moves_forms);
    check_producer(sub32_moves_forms);
    check_producer(dec32_moves_forms);
}

TEST(IntegerConditions, AfterOtherProducersAgreeWithTheHost)
{
    check_producer(add8_forms);
    check_producer(add32_forms);
    check_producer(adc16_forms);
    check_producer(sbb32_forms);
    check_producer(and32_forms);
    check_producer(test8_forms);
    check_producer(xor16_forms);
    check_producer(inc16_forms);
    check_producer(dec32_forms);
    check_producer(shl32_forms);
    check_producer(shl8cl_forms);
    check_producer(sar16_forms);
    check_producer(shr8_forms);
    check_producer(stc_forms);
    check_producer(cmc_forms);
    check_producer(dynamic_forms);
    check_producer(dynamic_and32_forms);
    check_producer(dynamic_add16_forms);
    check_producer(dynamic_cmp16_forms);
    check_producer(dynamic_cmp8_forms);
}

// ---- Details of the three instructions ----

HARNESS_SNIPPET(cmov_false_keeps_all, "cmp ecx, ecx\n\tcmovne eax, edx\n\tcmovne si, dx");
HARNESS_SNIPPET(cmov_true_word, "cmp ecx, ecx\n\tcmove ax, dx\n\tcmove esi, edx");
HARNESS_SNIPPET(cmov_faulting_source, "cmp ecx, ecx\n\tcmovne eax, [0x600000]");
HARNESS_SNIPPET(setcc_fault, "cmp ecx, edx\n\tsetb byte ptr [0x600000]");
// After a multiply only O and C are defined, so only their conditions are compared.
HARNESS_SNIPPET(mul_conditions, "mul ecx\n\t" SM(0) SM(1) SM(2) SM(3) "mov eax, 0\n\tcmovo eax, edi\n\tmov ebx, 0\n\tcmovnb ebx, edi\n\t"
                                "imul cx, dx\n\t" JS("", 2) "imul edx, ecx, 3\n\t" JN("", 1) "mul cl\n\t" JS("", 3));
HARNESS_SNIPPET(jcc_taken_backwards, "mov eax, 3\n1:\n\tdec eax\n\tjnz 1b\n\tmov ecx, eax");

TEST(IntegerConditions, CmovSetccAndJccDetailsAgreeWithTheHost)
{
    const HarnessCase cases[] = {
        {"CMOVNE with ZF set writes nothing", cmov_false_keeps_all},
        {"CMOVE of a word keeps the upper half", cmov_true_word},
        {.name = "CMOVcc reads its source whatever the condition", .code = cmov_faulting_source, .paging = true},
        {.name = "SETcc to a hole faults", .code = setcc_fault, .paging = true},
        {"a loop of Jcc", jcc_taken_backwards},
    };
    harness_expect_all(cases);
    for (const Inputs &in : inputs)
        EXPECT_TRUE(harness_check({"O and B conditions after multiplies", mul_conditions,
                                   {.eax = in.ecx ^ 0x3c3c, .ecx = in.ecx, .edx = in.edx, .edi = 0x12345678},
                                   0, FL_O | FL_C}))
            << std::hex << in.ecx << " " << in.edx;
}

// A block runs on past its first forward Jcc into the fall-through and leaves by a side exit when
// the jump is taken: the values the fall-through goes on with in registers, the stores the side
// exit makes, the lazy flags the fall-through keeps (INC keeps the compare's carry for ADC), a
// fault after the jump, and the side exit chained in a loop.
HARNESS_SNIPPET(run_on_values, "add eax, ecx\n\tcmp eax, edx\n\tjb 1f\n\tadd eax, 5\n\tmov [ebx], eax\n\tinc esi\n1:\n\t"
                               "sub edx, eax\n\tmov [ebx+4], edx");
HARNESS_SNIPPET(run_on_keeps_flags, "cmp ecx, edx\n\tjbe 1f\n\tinc eax\n\tadc esi, 0\n\tsetl bl\n1:");
HARNESS_SNIPPET(run_on_fault, "add eax, 1\n\tcmp ecx, edx\n\tja 1f\n\tmov edi, eax\n\tmov eax, [0x600000]\n1:");
HARNESS_SNIPPET(run_on_loop, "mov edi, 6\n2:\n\tcmp edi, ecx\n\tje 1f\n\tadd eax, edi\n\tsub esi, 1\n1:\n\tdec edi\n\tjnz 2b");
// Loops whose block goes round twice: left from either round, by the loop's own jump or a
// forward one, closed by a JMP, and a fault in either round.
HARNESS_SNIPPET(round_sum, "mov edi, ecx\n\tand edi, 15\n\tinc edi\n2:\n\tadd eax, edi\n\tadc esi, eax\n\tdec edi\n\t"
                           "jnz 2b\n\tsetc bl");
HARNESS_SNIPPET(round_two_ways_out, "mov edx, ecx\n\tand edx, 15\n\tmov edi, 3\n2:\n\tmov ebx, edi\n\tdec edx\n\tje 1f\n\t"
                                    "lea edi, [ebx+1]\n\tadd eax, ebx\n\tcmp edi, 12\n\tjne 2b\n1:\n\tadc esi, 0");
HARNESS_SNIPPET(round_by_jmp, "mov edi, ecx\n\tand edi, 7\n2:\n\tcmp edi, 9\n\tjae 1f\n\tadd eax, edi\n\tinc edi\n\t"
                              "jmp 2b\n1:\n\tsbb esi, esi");
HARNESS_SNIPPET(round_fault, "mov ebx, 0x40ffe0\n\tmov edi, ecx\n\tand edi, 3\n\tlea ebx, [ebx+edi*4]\n2:\n\tmov [ebx], eax\n\t"
                             "add ebx, 4\n\tinc eax\n\tcmp ebx, 0x410010\n\tjne 2b");

TEST(IntegerConditions, BlocksRunningOnPastAForwardJccAgreeWithTheHost)
{
    for (const Inputs &in : inputs) {
        const HarnessRegs regs = {.ecx = in.ecx, .edx = in.edx};
        const HarnessCase cases[] = {
            {"the fall-through goes on with the values", run_on_values, regs},
            {"the fall-through keeps the flags", run_on_keeps_flags, regs},
            {.name = "a fault after the jump", .code = run_on_fault, .regs = regs, .paging = true},
            {"the side exit in a loop", run_on_loop, {.ecx = in.ecx & 7}},
            {"a loop gone round twice", round_sum, regs},
            {"a loop gone round twice with two ways out", round_two_ways_out, regs},
            {"a loop closed by a JMP gone round twice", round_by_jmp, regs},
            {.name = "a fault in a loop gone round twice", .code = round_fault, .regs = regs, .paging = true},
        };
        for (const HarnessCase &c : cases)
            EXPECT_TRUE(harness_check(c)) << c.name << " ecx=" << std::hex << in.ecx << " edx=" << in.edx;
    }
}

} // namespace
