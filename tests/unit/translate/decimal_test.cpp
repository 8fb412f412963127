// DAA, DAS, AAA and AAS over every AL with every AF/CF combination (and AH for the ASCII
// adjustments), AAM and AAD with several bases and the #DE of AAM 0, SALC, and the single-flag
// instructions against the host CPU.
#include <string>

#include "integer-flags.h"

namespace {

// Decimal adjustments depend on AL, AF and CF together, so they are run over their whole input
// space from loaded flags, and again behind a real ADD or SUB that produces those flags. AAM, AAD,
// SALC and the carry instructions use chosen operands instead. Flag masks keep results the
// architecture leaves undefined out of the comparison.
HARNESS_SNIPPET(daa, "daa");
HARNESS_SNIPPET(das, "das");
HARNESS_SNIPPET(aaa, "aaa");
HARNESS_SNIPPET(aas, "aas");
HARNESS_SNIPPET(daa_after_add, "add al, cl\n\tdaa");
HARNESS_SNIPPET(das_after_sub, "sub al, cl\n\tdas");

TEST(IntegerDecimal, AdjustmentsOverAllInputsAgreeWithTheHost)
{
    const struct {
        // This is a reference because the loop below tells the instructions apart by the snippet's
        // address; a copy would never compare equal.
        const Snippet &code;
        uint32_t mask;
    } adjustments[] = {{daa, FL_DEFINED_DAA}, {das, FL_DEFINED_DAA}, {aaa, FL_DEFINED_AAA}, {aas, FL_DEFINED_AAA}};
    for (const auto &a : adjustments)
        for (uint32_t al = 0; al < 256; al++)
            for (uint32_t flags_in : {0u, FL_A, FL_C, FL_A | FL_C})
                for (uint32_t ah : {0x00u, 0x7fu, 0xffu}) {
                    // The ASCII adjustments carry into AH; DAA and DAS never look at it.
                    if (&a.code == &daa || &a.code == &das)
                        if (ah != 0x7f)
                            continue;
                    // The upper half is a marker that no adjustment may change. For example, AH
                    // 0x7f and AL 0x9a give 0xabcd7f9a.
                    const uint32_t eax = 0xabcd0000 | ah << 8 | al;
                    EXPECT_TRUE(harness_check(HarnessCase{.name = a.code.name, .code = a.code, .regs = {.eax = eax},
                                                          .eflags = flags_in | FL_S | FL_O, .flags_mask = a.mask}))
                        << a.code.name << " al=" << std::hex << al << " ah=" << ah << " flags=" << flags_in;
                }
    // The pairs cover digit carries and wraps: 0x19 + 0x28 is 0x41 with AF set and adjusts to
    // 0x47, 0x99 + 0x01 is 0x9a and adjusts to 0x00 with CF set, and 0x50 - 0x99 borrows and
    // adjusts to 0x51.
    for (uint32_t x : {0x19u, 0x99u, 0x50u, 0x09u, 0x91u})
        for (uint32_t y : {0x28u, 0x01u, 0x99u, 0x09u}) {
            const HarnessCase cases[] = {
                {"ADD then DAA", daa_after_add, {.eax = x, .ecx = y}, 0, FL_DEFINED_DAA},
                {"SUB then DAS", das_after_sub, {.eax = x, .ecx = y}, 0, FL_DEFINED_DAA},
            };
            harness_expect_all(cases);
        }
}

// AAM divides AL by its base, with the quotient in AH and the remainder in AL: 0x63 is 99 and
// becomes 0x0909.
HARNESS_SNIPPET(aam10, "aam");
HARNESS_SNIPPET(aam16, "aam 16");
HARNESS_SNIPPET(aam3, "aam 3");
HARNESS_SNIPPET(aad10, "aad");
// AAD sets AL to AH times the base plus AL, modulo 256, and clears AH: 0x1234 gives 18 * 7 + 52 =
// 178, or 0xb2. Base 0 keeps AL as it is.
HARNESS_SNIPPET(aad7, "aad 7");
HARNESS_SNIPPET(aad0, "aad 0");
// The divide error is a fault, so EAX stays unchanged and the saved flags are still those of the
// CMP.
HARNESS_SNIPPET(aam0, "cmp eax, ecx\n\taam 0");

TEST(IntegerDecimal, AamAadAgreeWithTheHost)
{
    for (uint32_t ax : {0x0000u, 0x0063u, 0x00ffu, 0x0909u, 0x1234u, 0xff80u, 0x0a0au})
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessRegs r = {.eax = 0x55aa0000 | ax, .ecx = 3};
            const HarnessCase cases[] = {
                {"AAM 10", aam10, r, flags_in, FL_DEFINED_AAM}, {"AAM 16", aam16, r, flags_in, FL_DEFINED_AAM},
                {"AAM 3", aam3, r, flags_in, FL_DEFINED_AAM},   {"AAD 10", aad10, r, flags_in, FL_DEFINED_AAM},
                {"AAD 7", aad7, r, flags_in, FL_DEFINED_AAM},   {"AAD 0", aad0, r, flags_in, FL_DEFINED_AAM},
                {"AAM 0 raises #DE with the CMP's flags", aam0, r, flags_in},
            };
            harness_expect_all(cases);
        }
}

// SALC sets AL to 0xff if CF is set and to 0 otherwise. Each result is copied away before the next
// one replaces AL.
HARNESS_SNIPPET(salc_after, "cmp ecx, edx\n\t.byte 0xd6\n\tmov ebx, eax\n\tstc\n\t.byte 0xd6\n\tmov esi, eax\n\tclc\n\t.byte 0xd6");
// After a logic instruction (whose flags leave no carry source) and after INC, which keeps the carry.
HARNESS_SNIPPET(salc_after_logic, "or ecx, edx\n\t.byte 0xd6\n\tmov ebx, eax\n\tcmp edx, ecx\n\tinc edi\n\t.byte 0xd6");
// ZF and SF are read after the carry changes to show that they still belong to the ADD. With
// 0x80000000 twice the sum is 0, so BL becomes 1 and BH 0.
HARNESS_SNIPPET(carry_ops, "add ecx, edx\n\tcmc\n\tsetc al\n\tcmc\n\tsetc ah\n\tclc\n\tsetz bl\n\tstc\n\tsets bh\n\tadc esi, 0");
HARNESS_SNIPPET(carry_ops_block, "sub ecx, edx\n\tjmp 1f\n1:\n\tcmc\n\tjmp 2f\n2:\n\tstc\n\tclc\n\tcmc");
HARNESS_SNIPPET(cld_std, "std\n\tlea eax, [esi]\n\tcld");

TEST(IntegerDecimal, SalcAndFlagInstructionsAgreeWithTheHost)
{
    // The three pairs make ECX - EDX borrow, not borrow, and give zero.
    const HarnessRegs inputs[] = {{.ecx = 1, .edx = 2}, {.ecx = 2, .edx = 1}, {.ecx = 0x80000000, .edx = 0x80000000}};
    for (const HarnessRegs &r : inputs)
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessCase cases[] = {
                {"SALC", salc_after, r, flags_in},
                {"SALC after OR and after INC", salc_after_logic, r, flags_in},
                {"CMC, CLC, STC keep the other flags", carry_ops, r, flags_in},
                {"CMC, CLC, STC at block starts", carry_ops_block, r, flags_in},
                {"STD then CLD", cld_std, r, flags_in | HARNESS_DF},
            };
            harness_expect_all(cases);
        }
}

} // namespace
