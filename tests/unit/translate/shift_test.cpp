// Shifts, rotates and rotates through carry at the counts that matter (0, 1, the width, 31, 32,
// and 9 and 17 for RCL/RCR), by an immediate, by 1 and by CL, in byte, word and long, register
// and memory forms; SHLD and SHRD. Each count is compared with the flags it defines.
#include <string>

#include "integer-flags.h"

namespace {

// By CL: ECX holds the count, EDX the value; memory forms shift [EBX] and read it back.
#define SHIFT_CL_FORMS(op)                                                                            \
    HARNESS_SNIPPET(op##_cl8, "mov eax, edx\n\t" #op " al, cl");                                      \
    HARNESS_SNIPPET(op##_cl8h, "mov eax, edx\n\t" #op " ah, cl");                                     \
    HARNESS_SNIPPET(op##_cl16, "mov eax, edx\n\t" #op " ax, cl");                                     \
    HARNESS_SNIPPET(op##_cl32, "mov eax, edx\n\t" #op " eax, cl");                                    \
    HARNESS_SNIPPET(op##_clm8, "mov [ebx], edx\n\t" #op " byte ptr [ebx], cl\n\tmov eax, [ebx]");     \
    HARNESS_SNIPPET(op##_clm16, "mov [ebx], edx\n\t" #op " word ptr [ebx], cl\n\tmov eax, [ebx]");    \
    HARNESS_SNIPPET(op##_clm32, "mov [ebx], edx\n\t" #op " dword ptr [ebx], cl\n\tmov eax, [ebx]");   \
    const Snippet *const op##_cl[3][2] = {{&op##_cl8, &op##_clm8}, {&op##_cl16, &op##_clm16}, {&op##_cl32, &op##_clm32}}

// Each use defines one op's snippets and its table, rol_cl here. The first index is the operand
// size (0 byte, 1 word, 2 long) and the second is 0 for the register form, 1 for the memory form;
// check_cl derives the width from that order.
SHIFT_CL_FORMS(rol);
SHIFT_CL_FORMS(ror);
SHIFT_CL_FORMS(rcl);
SHIFT_CL_FORMS(rcr);
SHIFT_CL_FORMS(shl);
SHIFT_CL_FORMS(shr);
SHIFT_CL_FORMS(sar);

// By an immediate (C0/C1) and by 1 (D0/D1), each count its own snippet.
#define SHIFT_IMM(op, n)                                                                              \
    HARNESS_SNIPPET(op##_i##n, "mov eax, edx\n\t" #op " al, " #n "\n\tmov ecx, edx\n\t" #op " cx, " #n); \
    HARNESS_SNIPPET(op##_il##n, "mov eax, edx\n\t" #op " eax, " #n);                                  \
    HARNESS_SNIPPET(op##_im##n, "mov [ebx], edx\n\t" #op " word ptr [ebx+1], " #n "\n\tmov eax, [ebx]")
// Counts are pasted into the snippet names, so they have to be plain decimal literals: count 17 of
// rcl gives rcl_i17, rcl_il17 and rcl_im17. IMM_ROWS names the same nine counts and check_imm
// takes exactly nine rows, so a new count touches all three.
#define SHIFT_IMMS(op)                                                                                \
    SHIFT_IMM(op, 0); SHIFT_IMM(op, 1); SHIFT_IMM(op, 2); SHIFT_IMM(op, 8); SHIFT_IMM(op, 9);        \
    SHIFT_IMM(op, 16); SHIFT_IMM(op, 17); SHIFT_IMM(op, 31); SHIFT_IMM(op, 32)

SHIFT_IMMS(rol);
SHIFT_IMMS(ror);
SHIFT_IMMS(rcl);
SHIFT_IMMS(rcr);
SHIFT_IMMS(shl);
SHIFT_IMMS(shr);
SHIFT_IMMS(sar);

// 0x40004040 and 0x7fff7f7f have the sign clear and the bit below it set in AL, AX and EAX alike,
// so a left shift by 1 flips the sign at each width. 0x81818181 has the top and bottom bits set at
// each width, so a rotate either way carries a one across the ends.
const uint32_t values[] = {0x00000000, 0x00000001, 0x80000000, 0x81818181, 0x7fff7f7f, 0xffffffff,
                           0x12345678, 0x80018001, 0x40004040};
// The counts lie on both sides of the byte and word widths; 32, 33 and 0xff act as 0, 1 and 31
// once masked to 5 bits. RCL and RCR turn a byte through 9 bits and a word through 17, so those
// counts bring the operand back to where it began.
const uint32_t counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 0xff};

// The kinds group ops by the flags they leave undefined. SHL and SHR lose CF from the operand
// width up; SAR goes on shifting the sign in, so its CF stays defined and it needs no test against
// the width.
enum Kind { ROTATE, RCX, SHIFT_LEFT_RIGHT, SAR };

// The flags an op defines at count c (already masked to 5 bits) for width w.
uint32_t defined_flags(Kind kind, uint32_t c, uint32_t w)
{
    if (c == 0)
        return FL_ALL;
    switch (kind) {
    case ROTATE:
    case RCX:
        // OF is defined for a masked count of 1 only (RCL AL, 10 rotates by 1 but leaves it undefined).
        return c == 1 ? FL_DEFINED_ROTATE1 : FL_DEFINED_ROTATEN;
    case SHIFT_LEFT_RIGHT:
        // Byte and word forms alone get here, since c is at most 31. SHL AL, 9 takes the wide
        // mask, AX by 9 goes on to FL_DEFINED_SHIFTN, and EAX by 33, masked to 1, to
        // FL_DEFINED_SHIFT1.
        if (c >= w)
            return FL_DEFINED_SHIFT_WIDE;
        return c == 1 ? FL_DEFINED_SHIFT1 : FL_DEFINED_SHIFTN;
    default:
        return c == 1 ? FL_DEFINED_SHIFT1 : FL_DEFINED_SHIFTN;
    }
}

void check_cl(const Snippet *const (&forms)[3][2], Kind kind)
{
    for (int size = 0; size < 3; size++)
        for (const Snippet *code : forms[size])
            for (uint32_t value : values)
                for (uint32_t count : counts)
                    for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
                        uint32_t mask = defined_flags(kind, count & 31, 8u << size);
                        // Two start states are needed because RCL and RCR take CF in and a shift
                        // by 0 hands the incoming flags through; with a single one, a wrong result
                        // could match by chance.
                        EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                              .regs = {.ecx = count, .edx = value},
                                                              .eflags = flags_in, .flags_mask = mask}))
                            << code->name << " value=" << std::hex << value << " count=" << count
                            << " flags=" << flags_in;
                    }
}

TEST(IntegerShifts, ByClAgreeWithTheHost)
{
    check_cl(rol_cl, ROTATE);
    check_cl(ror_cl, ROTATE);
    check_cl(rcl_cl, RCX);
    check_cl(rcr_cl, RCX);
    check_cl(shl_cl, SHIFT_LEFT_RIGHT);
    check_cl(shr_cl, SHIFT_LEFT_RIGHT);
    check_cl(sar_cl, SAR);
}

// count repeats what the snippets' text encodes, because the flags mask is computed from it; a row
// pairing a snippet with another count would compare the wrong flags.
struct ImmRow {
    const Snippet &bytes_words, &longs, &memory;
    uint32_t count;
};

#define IMM_ROWS(op)                                                                                   \
    {{op##_i0, op##_il0, op##_im0, 0},    {op##_i1, op##_il1, op##_im1, 1},    {op##_i2, op##_il2, op##_im2, 2}, \
     {op##_i8, op##_il8, op##_im8, 8},    {op##_i9, op##_il9, op##_im9, 9},    {op##_i16, op##_il16, op##_im16, 16}, \
     {op##_i17, op##_il17, op##_im17, 17}, {op##_i31, op##_il31, op##_im31, 31}, {op##_i32, op##_il32, op##_im32, 32}}

void check_imm(const ImmRow (&rows)[9], Kind kind)
{
    for (const ImmRow &row : rows)
        for (uint32_t value : values)
            for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
                // The byte and word snippet ends with the word shift; memory shifts a word too.
                const struct {
                    const Snippet &code;
                    uint32_t width;
                } runs[] = {{row.bytes_words, 16}, {row.longs, 32}, {row.memory, 16}};
                for (const auto &run : runs) {
                    uint32_t mask = defined_flags(kind, row.count & 31, run.width);
                    // The snippet shifts AL and then CX by the same count, so a flag that either
                    // leaves undefined is dropped. For SHL by 9 that is FL_DEFINED_SHIFTN (16
                    // bits) cut down by FL_DEFINED_SHIFT_WIDE (8 bits). The ORed term exempts DF
                    // and the bits outside FL_ALL from the cut. run.code is a reference, so its
                    // address tells which snippet this is.
                    if (&run.code == &row.bytes_words)
                        mask &= defined_flags(kind, row.count & 31, 8) | ~(FL_ALL & ~HARNESS_DF); // AL's too
                    EXPECT_TRUE(harness_check(HarnessCase{.name = run.code.name, .code = run.code,
                                                          .regs = {.edx = value}, .eflags = flags_in,
                                                          .flags_mask = mask}))
                        << run.code.name << " value=" << std::hex << value << " flags=" << flags_in;
                }
            }
}

TEST(IntegerShifts, ByImmediateAndByOneAgreeWithTheHost)
{
    const ImmRow rol_rows[] = IMM_ROWS(rol), ror_rows[] = IMM_ROWS(ror), rcl_rows[] = IMM_ROWS(rcl),
                 rcr_rows[] = IMM_ROWS(rcr), shl_rows[] = IMM_ROWS(shl), shr_rows[] = IMM_ROWS(shr),
                 sar_rows[] = IMM_ROWS(sar);
    check_imm(rol_rows, ROTATE);
    check_imm(ror_rows, ROTATE);
    check_imm(rcl_rows, RCX);
    check_imm(rcr_rows, RCX);
    check_imm(shl_rows, SHIFT_LEFT_RIGHT);
    check_imm(shr_rows, SHIFT_LEFT_RIGHT);
    check_imm(sar_rows, SAR);
}

// Written as bytes because assemblers encode SHL as /4. ModRM F0 is mod 3, reg 6, rm 0 (AL), and
// F1 the same with rm 1 (ECX). The final flags are those of the shift by 3, hence
// FL_DEFINED_SHIFTN in its case.
HARNESS_SNIPPET(sal_is_shl, ".byte 0xd0, 0xf0\n\t.byte 0xc1, 0xf1, 3"); // D0 /6 al, C1 /6 ecx, 3
// With ECX = 1 and EDX = 2 the compare sets CF, so the jump is taken and ESI keeps its start
// value. Had the shift by 0 cleared CF, the MOV would run and show it.
HARNESS_SNIPPET(shift_zero_then_jcc, "cmp ecx, edx\n\tshl eax, 0\n\tjb 1f\n\tmov esi, 1\n1:");
HARNESS_SNIPPET(shift_cl32_keeps_flags, "cmp ecx, edx\n\tmov cl, 32\n\tshl eax, cl\n\tsetb bl\n\tsetl bh");

TEST(IntegerShifts, DetailsAgreeWithTheHost)
{
    const HarnessCase cases[] = {
        {"SAL encodings are SHL", sal_is_shl, {.eax = 0x81, .ecx = 0x40000001}, 0, FL_DEFINED_SHIFTN},
        {"SHL by 0 leaves the CMP's flags for Jcc", shift_zero_then_jcc, {.ecx = 1, .edx = 2}},
        {"SHL by CL = 32 leaves the flags", shift_cl32_keeps_flags, {.ecx = 1, .edx = 2}},
    };
    harness_expect_all(cases);
}

// ---- SHLD and SHRD ----

HARNESS_SNIPPET(shld_cl32, "mov eax, edx\n\tshld eax, esi, cl");
HARNESS_SNIPPET(shrd_cl32, "mov eax, edx\n\tshrd eax, esi, cl");
HARNESS_SNIPPET(shld_cl16, "mov eax, edx\n\tshld ax, si, cl");
HARNESS_SNIPPET(shrd_cl16, "mov eax, edx\n\tshrd ax, si, cl");
HARNESS_SNIPPET(shld_m32, "mov [ebx], edx\n\tshld [ebx], esi, cl\n\tmov eax, [ebx]");
HARNESS_SNIPPET(shrd_m16, "mov [ebx], edx\n\tshrd word ptr [ebx], si, cl\n\tmov eax, [ebx]");
HARNESS_SNIPPET(shld_imm, "mov eax, edx\n\tshld eax, esi, 4\n\tmov ecx, edx\n\tshrd cx, si, 1");
HARNESS_SNIPPET(shrd_imm_mem, "mov [ebx], edx\n\tshrd dword ptr [ebx], esi, 31\n\tmov eax, [ebx]");
HARNESS_SNIPPET(shld_imm0, "cmp ecx, edx\n\tshld eax, esi, 0");
HARNESS_SNIPPET(shld_imm1, "mov eax, edx\n\tshld eax, esi, 1");
HARNESS_SNIPPET(shrd_imm1, "mov eax, edx\n\tshrd eax, esi, 1");
HARNESS_SNIPPET(shrd_imm17, "mov eax, edx\n\tshrd eax, esi, 17");
HARNESS_SNIPPET(shld_imm33, "mov eax, edx\n\tshld eax, esi, 33");
HARNESS_SNIPPET(shld_imm_mem1, "mov [ebx], edx\n\tshld dword ptr [ebx], esi, 1\n\tmov eax, [ebx]");

TEST(IntegerShifts, DoubleShiftsAgreeWithTheHost)
{
    const Snippet *const by_cl[][2] = {{&shld_cl32, &shrd_cl32}, {&shld_cl16, &shrd_cl16}, {&shld_m32, &shrd_m16}};
    for (const auto &pair : by_cl)
        for (const Snippet *code : pair) {
            const bool word = code == &shld_cl16 || code == &shrd_cl16 || code == &shrd_m16;
            for (uint32_t value : values)
                for (uint32_t count : {0u, 1u, 2u, 4u, 15u, 16u, 31u, 32u, 33u})
                    for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
                        const uint32_t c = count & 31;
                        if (word && c > 16)
                            continue; // undefined on the host; the engine's rule is tested below
                        const uint32_t mask = c == 0 ? FL_ALL : c == 1 ? FL_DEFINED_SHIFT1 : FL_DEFINED_SHIFTN;
                        // ESI is derived from the value so that source and destination differ:
                        // value 0 gives 0xfffff00f. With equal operands a double shift is the same
                        // as a rotate, and a mix-up of the two would go unseen.
                        EXPECT_TRUE(harness_check(HarnessCase{.name = code->name, .code = *code,
                                                              .regs = {.ecx = count, .edx = value, .esi = ~value ^ 0x0ff0},
                                                              .eflags = flags_in, .flags_mask = mask}))
                            << code->name << " value=" << std::hex << value << " count=" << count;
                    }
        }
    for (uint32_t value : values) {
        const HarnessCase cases[] = {
            {"SHLD by 4, SHRD by 1", shld_imm, {.edx = value, .esi = value * 3}, 0, FL_DEFINED_SHIFTN},
            {"SHRD memory by 31", shrd_imm_mem, {.edx = value, .esi = value * 5}, 0, FL_DEFINED_SHIFTN},
            {"SHLD by 0 keeps the flags", shld_imm0, {.ecx = value, .edx = 7, .esi = value}},
            {"SHLD by 1", shld_imm1, {.edx = value, .esi = ~value ^ 0x0ff0}, 0, FL_DEFINED_SHIFT1},
            {"SHRD by 1", shrd_imm1, {.edx = value, .esi = ~value ^ 0x0ff0}, FL_ALL & ~HARNESS_DF, FL_DEFINED_SHIFT1},
            {"SHRD by 17", shrd_imm17, {.edx = value, .esi = value * 7}, 0, FL_DEFINED_SHIFTN},
            {"SHLD by 33 is by 1", shld_imm33, {.edx = value, .esi = value ^ 0x80000001}, 0, FL_DEFINED_SHIFT1},
            {"SHLD memory by 1", shld_imm_mem1, {.edx = value, .esi = value * 5}, 0, FL_DEFINED_SHIFT1},
        };
        harness_expect_all(cases);
    }
}

// The engine's rule for 16-bit double shifts by 17-31 (see integer-flags.h): SHRD rotates the
// 32-bit value source:destination right, SHLD shifts the destination left and fills from the
// same value, so destination bits come back in.
TEST(IntegerShifts, WordDoubleShiftsBeyondSixteenFollowTheEnginesRule)
{
    // Rotating right by 31 is rotating left by 1: 0xbbbb1234 becomes 0x77762469, low half 0x2469.
    // For SHLD, lay out 1234 bbbb 1234 and skip 20 bits, which leaves bbb1 in front; with 0000
    // f00f 0000 and 31 bits skipped, the source's last bit comes first, giving 0x8000.
    const struct {
        const char *name;
        const Snippet &code;
        uint32_t count, dest, src, expected;
    } rows[] = {
        // BX:AX = 0xBBBB:0x1234 rotated right by 20: AX bits 0-11 from BX bits 4-15, 12-15 from AX 0-3.
        {"SHRD AX, BX, 20", shrd_cl16, 20, 0x1234, 0xbbbb, 0x4bbb},
        {"SHRD AX, BX, 31", shrd_cl16, 31, 0x1234, 0xbbbb, 0x2469},
        {"SHLD AX, BX, 20", shld_cl16, 20, 0x1234, 0xbbbb, 0xbbb1},
        {"SHLD AX, BX, 31", shld_cl16, 31, 0x0000, 0xf00f, 0x8000},
    };
    for (const auto &r : rows) {
        // Run in the engine alone, as the host leaves this result undefined. The snippet's MOV
        // also brings 0xabcd into the upper half of EAX, and a 16-bit shift has to leave it there.
        const HarnessResult res = harness_run_engine({r.name, r.code, {.ecx = r.count, .edx = 0xabcd0000 | r.dest, .esi = r.src}});
        EXPECT_EQ(res.regs[0], 0xabcd0000 | r.expected) << r.name;
    }
}

} // namespace
