// Near control flow, the stack instructions and the flag and exception instructions of the
// interrupt family, engine against host CPU.
#include "harness.h"

namespace {

// The snippets run near transfers, loop counts, stack frames and flag-reading instructions, and
// each copies intermediate results into registers or memory before later instructions overwrite
// them. Each test puts its snippets into a table of cases with the registers and flags they need,
// then passes the table to harness_expect_all. This helper supplies the registers for rows where
// only the count or one operand matters; the rest keep the defaults of HarnessRegs.
HarnessRegs with_ecx(uint32_t ecx)
{
    HarnessRegs r;
    r.ecx = ecx;
    return r;
}

// ---- near CALL, RET, JMP and the groups FE/FF ----

HARNESS_SNIPPET(call_ret, "call 1f\n\tjmp 2f\n1:\n\tmov eax, [esp]\n\tret\n2:\n\tmov ecx, [esp-4]");
// The final load proves the release. With ESP at S, the pushes fill S-4 with 1 and S-8 with 2, and
// RET 8 brings ESP back to S, so [esp-4] reads 1.
HARNESS_SNIPPET(ret_imm, "push 1\n\tpush 2\n\tcall 1f\n\tjmp 2f\n1:\n\tret 8\n2:\n\tmov eax, [esp-4]");
// The immediate is an unsigned count, so EAX ends 0x8000 above the starting ESP; sign extension
// would move it down instead. EBP holds the old ESP and restores it before the snippet ends.
HARNESS_SNIPPET(ret_imm_big, "mov ebp, esp\n\tcall 1f\n\tjmp 2f\n1:\n\tret 0x8000\n2:\n\tmov eax, esp\n\tmov esp, ebp");
// CALL and POP yield the address of label 1, and adding the distance 3f - 1b gives the target, so
// the code works wherever it is loaded.
HARNESS_SNIPPET(call_reg, "call 1f\n1:\n\tpop eax\n\tlea eax, [eax + 3f - 1b]\n\tcall eax\n\tjmp 4f\n3:\n\tmov ecx, 5\n\tret\n4:");
HARNESS_SNIPPET(call_mem,
                "call 1f\n1:\n\tpop eax\n\tlea eax, [eax + 3f - 1b]\n\tmov [ebx], eax\n\tcall dword ptr [ebx]\n\tjmp 4f\n3:\n\t"
                "mov edx, [esp]\n\tret\n4:");
// The target lies in the very slot ESP points at. CALL must read it before pushing the return
// address below it, and RET 4 then drops the slot to balance the stack.
HARNESS_SNIPPET(call_esp_based,
                "call 1f\n1:\n\tpop eax\n\tlea eax, [eax + 3f - 1b]\n\tpush eax\n\tcall dword ptr [esp]\n\tjmp 4f\n3:\n\t"
                "mov edx, [esp]\n\tret 4\n4:");
// A jump that wrongly falls through runs into UD2 and faults rather than reaching the end
// unnoticed.
HARNESS_SNIPPET(jmp_reg_mem,
                "call 1f\n1:\n\tpop eax\n\tlea ecx, [eax + 3f - 1b]\n\tlea edx, [eax + 4f - 1b]\n\tmov [ebx+8], edx\n\tjmp ecx\n\tud2\n3:\n\t"
                "jmp dword ptr [ebx+8]\n\tud2\n4:");
// The pops undo the pushes in reverse with matching sizes: EAX gets the old ECX, ECX the old ESI,
// DX the word, and EDI and ESI both get the dword at [ebx], since PUSH [ESP] duplicates it.
HARNESS_SNIPPET(push_rm,
                "push dword ptr [ebx]\n\tpush dword ptr [esp]\n\tpush word ptr [ebx+6]\n\tpush esi\n\t.byte 0xff, 0xf1\n\t"
                "pop eax\n\tpop ecx\n\tpop dx\n\tpop edi\n\tpop esi");
// The byte sequences are INC AH, DEC ECX, DEC DX and DEC BH. They are spelled out to force the
// ModRM group forms, as INC and DEC of a word or dword register also have one-byte encodings.
HARNESS_SNIPPET(inc_dec_groups,
                "inc byte ptr [ebx]\n\tdec dword ptr [ebx+4]\n\tinc word ptr [ebx+8]\n\t.byte 0xfe, 0xc4\n\t.byte 0xff, 0xc9\n\t"
                ".byte 0x66, 0xff, 0xca\n\t.byte 0xfe, 0xcf");
HARNESS_SNIPPET(inc_wraps, "mov byte ptr [ebx], 0x7f\n\tinc byte ptr [ebx]\n\tmov eax, -1\n\tinc eax");
// Returns and indirect jumps in loops, where each exit is chained to the block it last went to
// and taken while the EIP is that block's: one RET back to two call sites in turn, more often
// than an exit is chained afresh, a call of a function on the next page, and a jump through
// memory among three targets.
HARNESS_SNIPPET(returns_in_turn,
                "mov ecx, 40\n\tjmp 2f\n1:\n\tadd edi, ecx\n\tret\n2:\n\tcall 1b\n\tadd eax, 1\n\tcall 1b\n\t"
                "add edx, eax\n\tcall 5f\n\tdec ecx\n\tjnz 2b\n\tjmp 9f\n\t"
                ".skip 0x1000 - (. - harness_snippet_returns_in_turn_begin), 0xcc\n"
                "5:\n\tsub edx, ecx\n\tret\n9:");
// The table at EBX holds three distinct targets, with entry 3 repeating entry 2, so ECX & 3 is a
// valid index for any count. As ECX runs from 30 down to 1, the targets are taken 7, 8 and 15
// times, which adds 0xf0807 to EDX.
HARNESS_SNIPPET(jumps_in_turn,
                "call 1f\n1:\n\tpop ebp\n\tlea eax, [ebp + 3f - 1b]\n\tmov [ebx], eax\n\t"
                "lea eax, [ebp + 4f - 1b]\n\tmov [ebx + 4], eax\n\tlea eax, [ebp + 5f - 1b]\n\t"
                "mov [ebx + 8], eax\n\tmov [ebx + 12], eax\n\tmov ecx, 30\n"
                "2:\n\tmov eax, ecx\n\tand eax, 3\n\tjmp [ebx + eax * 4]\n"
                "3:\n\tadd edx, 1\n\tjmp 6f\n4:\n\tadd edx, 0x100\n\tjmp 6f\n5:\n\tadd edx, 0x10000\n"
                "6:\n\tdec ecx\n\tjnz 2b");
// Group FE defines only /0 and /1, unlike FF, where /2 is a near CALL.
HARNESS_SNIPPET(fe_call, ".byte 0xfe, 0xd0");
HARNESS_SNIPPET(ff_7, ".byte 0xff, 0xf8");
// FF /3 is a far CALL, which needs a memory operand to hold its offset and selector.
HARNESS_SNIPPET(ff_far_reg, ".byte 0xff, 0xd8");

TEST(HarnessControl, NearCallsReturnsAndJumps)
{
    // The third field holds the registers and the fourth the starting EFLAGS, so {} followed by
    // 0x1 means default registers with CF set.
    const HarnessCase cases[] = {
        {"CALL rel32 and RET", call_ret},
        {"RET imm16 releases its bytes", ret_imm},
        {"RET 0x8000 on a 32-bit stack", ret_imm_big},
        {"CALL through a register", call_reg},
        {"CALL through memory", call_mem},
        {"CALL [ESP] reads the target before the push", call_esp_based},
        {"JMP through a register and memory", jmp_reg_mem},
        {"RET to call sites in turn, one on the next page", returns_in_turn},
        {"JMP through memory to targets in turn", jumps_in_turn},
        {"PUSH r/m, PUSH [ESP], a 16-bit PUSH r/m and FF /6 with a register", push_rm},
        {"INC and DEC in groups FE and FF", inc_dec_groups, with_ecx(0x80000000)},
        {"INC keeps CF, sets OF at 0x7f", inc_wraps, {}, 0x1},
        {"FE /2 is undefined", fe_call},
        {"FF /7 is undefined", ff_7},
        {"FF /3 with a register operand is undefined", ff_far_reg},
    };
    harness_expect_all(cases);
}

// ---- LOOP, LOOPZ, LOOPNZ, JCXZ/JECXZ ----

HARNESS_SNIPPET(loop_plain, "mov eax, 0\n1:\n\tinc eax\n\tloop 1b");
// The displacement 0xfc is -4, which spans the 3-byte LOOP and the 1-byte INC. ECX 0x00010003
// gives three rounds and ends as 0x00010000.
HARNESS_SNIPPET(loop_cx, "mov eax, 0\n1:\n\tinc eax\n\t.byte 0x67, 0xe2, 0xfc"); // LOOP with CX
// EAX reaches zero in the third round, so ECX 10 stops at 7 through ZF, while ECX 2 runs out with
// EAX still 1.
HARNESS_SNIPPET(loopnz_stops, "mov eax, 3\n1:\n\tdec eax\n\tloopnz 1b");
// Bit 6 of AH is ZF. SAHF has to follow INC ESI in each round because INC writes ZF itself.
HARNESS_SNIPPET(loopz_runs_out, "mov eax, 0x4000\n1:\n\tinc esi\n\tsahf\n\tloopz 1b");
HARNESS_SNIPPET(loopz_stops, "mov eax, 0\n1:\n\tinc esi\n\tsahf\n\tloopz 1b");
HARNESS_SNIPPET(jecxz_taken, "jecxz 1f\n\tmov eax, 1\n1:");
HARNESS_SNIPPET(jcxz_cx, ".byte 0x67, 0xe3, 0x05\n\tmov eax, 1"); // JCXZ over the 5-byte MOV

// LOOP decrements before it tests, so a LOOP row with ECX 0 would wrap and go round 2^32 times.
// Only the JECXZ and JCXZ rows, which never decrement, may start from zero.
TEST(HarnessControl, LoopsTestTheCountBeforeZf)
{
    const HarnessCase cases[] = {
        {"LOOP 5 times", loop_plain, with_ecx(5)},
        {"LOOP with ECX 1 runs once", loop_plain, with_ecx(1)},
        {"LOOP with CX keeps the high half of ECX", loop_cx, with_ecx(0x00010003)},
        {"LOOP with CX 1 and ECX 0x00010001", loop_cx, with_ecx(0x00010001)},
        {"LOOPNZ stops when ZF is set", loopnz_stops, with_ecx(10)},
        {"LOOPNZ runs out of count first", loopnz_stops, with_ecx(2)},
        {"LOOPZ runs out of count with ZF set", loopz_runs_out, with_ecx(4)},
        {"LOOPZ with ECX 1 and ZF set falls through", loopz_runs_out, with_ecx(1)},
        {"LOOPZ stops when ZF is clear", loopz_stops, with_ecx(10)},
        {"JECXZ with ECX 0", jecxz_taken, with_ecx(0)},
        {"JECXZ with ECX 0x10000", jecxz_taken, with_ecx(0x10000)},
        {"JCXZ sees only CX", jcxz_cx, with_ecx(0x10000)},
        {"JCXZ with CX non-zero", jcxz_cx, with_ecx(0x10001)},
    };
    harness_expect_all(cases);
}

// ---- PUSHA/POPA, ENTER/LEAVE, PUSHF/POPF ----

HARNESS_SNIPPET(pusha_popa, "pusha\n\tmov eax, [esp+12]\n\tmov dword ptr [esp+12], 0\n\tinc dword ptr [esp+28]\n\tpopa");
// The frame is eight words with DI lowest, so EAX reads SI:DI and ECX reads AX:CX. The 16-bit POPA
// then restores just the low halves, leaving the loaded high halves visible.
HARNESS_SNIPPET(pusha16, ".byte 0x66, 0x60\n\tmov eax, [esp]\n\tmov ecx, [esp+12]\n\t.byte 0x66, 0x61");
// The last dword pushed is popped first: DI 0x8888, SI 0x7777, BP 0x6666, then 0x5555 is skipped
// as the SP slot, and BX, DX, CX and AX get 0x4444 down to 0x1111.
HARNESS_SNIPPET(popa16_into, "push 0x11112222\n\tpush 0x33334444\n\tpush 0x55556666\n\tpush 0x77778888\n\t.byte 0x66, 0x61");
HARNESS_SNIPPET(enter0, "enter 8, 0\n\tmov eax, esp\n\tmov ecx, ebp\n\tleave");
HARNESS_SNIPPET(enter1, "enter 16, 1\n\tmov eax, [esp+16]\n\tmov ecx, esp\n\tmov edx, ebp\n\tleave");
// Above the 4 local bytes lie the new frame pointer and then the dwords copied from EBP-8 and
// EBP-4 of the old frame, which EAX, ECX and EDX pick up in that order.
HARNESS_SNIPPET(enter3, "enter 4, 3\n\tmov eax, [esp+4]\n\tmov ecx, [esp+8]\n\tmov edx, [esp+12]\n\tmov esi, esp\n\tmov edi, ebp\n\tleave");
// The level is taken modulo 32, so 33 stores one frame pointer, found at ESP+2 above the two local
// bytes.
HARNESS_SNIPPET(enter33, ".byte 0xc8, 0x02, 0x00, 33\n\tmov eax, esp\n\tmov ecx, [esp+2]\n\tleave");
// All saved items are words here, so each dword load covers two: ECX gets the new frame pointer
// and the word from EBP-4, EDX the word from EBP-2 and the old BP.
HARNESS_SNIPPET(enter16, ".byte 0x66, 0xc8, 0x06, 0x00, 0x03\n\tmov eax, esp\n\tmov ecx, [esp+6]\n\tmov edx, [esp+10]\n\t.byte 0x66, 0xc9");
// The third ENTER copies the display built by the second, so EAX, ECX and EDX end as the frame
// pointers of the third, second and first frames.
HARNESS_SNIPPET(enter_nested_frames,
                "enter 0, 0\n\tenter 4, 2\n\tenter 8, 3\n\tmov eax, [esp+8]\n\tmov ecx, [esp+12]\n\tmov edx, [esp+16]\n\t"
                "leave\n\tleave\n\tleave");
// The first word sets ID, IOPL 3, IF, DF and the arithmetic flags but leaves TF clear, since TF
// would raise a single-step trap. The second word is zero and shows which bits can be cleared
// again.
HARNESS_SNIPPET(popf_user,
                "push 0x00203ed5\n\tpopfd\n\tpushfd\n\tpop eax\n\tpush 0x00000000\n\tpopfd\n\tpushfd\n\tpop ecx");
HARNESS_SNIPPET(popf_user16, ".byte 0x66, 0x68, 0xd5, 0x36\n\t.byte 0x66, 0x9d\n\tpushfd\n\tpop eax\n\t.byte 0x66, 0x9c\n\tpop dx");
HARNESS_SNIPPET(popf_df, "push 0x400\n\tpopfd\n\tpushfd\n\tpop eax");

TEST(HarnessStack, PushaPopaEnterLeave)
{
    // ENTER with a level above 1 reads memory below the old EBP, so EBP must point at readable
    // stack here.
    HarnessRegs frame;
    frame.ebp = HARNESS_STACK + 0x700; // the old frame that ENTER copies from
    const HarnessCase cases[] = {
        {"PUSHA/POPA: ESP slot skipped", pusha_popa},
        {"PUSHA/POPA with a 16-bit operand size", pusha16},
        {"POPA with a 16-bit operand size keeps the high halves", popa16_into},
        {"ENTER 8, 0", enter0},
        {"ENTER 16, 1 stores only the frame pointer", enter1, frame},
        {"ENTER 4, 3 copies two frame pointers", enter3, frame},
        {"ENTER level 33 is level 1", enter33, frame},
        {"ENTER and LEAVE with a 16-bit operand size", enter16, frame},
        {"nested ENTER frames", enter_nested_frames, frame},
    };
    harness_expect_all(cases);
}

// With IOPL 0 at CPL 3, POPF drops changes to IF and IOPL without faulting. At CPL 0 the same
// words would change both, so the rows depend on the privilege level.
TEST(HarnessStack, PopfMasksAtCpl3)
{
    const HarnessCase cases[] = {
        {"POPF at CPL 3, IOPL 0: IF and IOPL kept, ID and the rest taken", popf_user},
        {"16-bit POPF at CPL 3", popf_user16},
        {"POPF sets DF", popf_df},
    };
    harness_expect_all(cases);
}

// ---- SAHF, LAHF, ARPL, BOUND, INTO, INT3 ----

HARNESS_SNIPPET(lahf_after_cmp, "mov al, 0x7f\n\tinc al\n\tlahf\n\tmov edx, eax\n\tmov ecx, 1\n\tdec ecx\n\tlahf");
// The three LAHF results are 0x02 with all five flags clear, 0x56 after 0xff wraps to 0 (ZF, AF,
// PF) and 0x12 after 0x80 drops to 0x7f (AF). Bit 1 always reads as 1.
HARNESS_SNIPPET(lahf_each_flag,
                "mov eax, 0\n\tsahf\n\tlahf\n\tmov ecx, eax\n\tmov al, 0xff\n\tinc al\n\tlahf\n\tmov edx, eax\n\tmov al, 0x80\n\t"
                "dec al\n\tlahf");
HARNESS_SNIPPET(sahf_all, "mov al, 0x7f\n\tinc al\n\tmov ah, 0xff\n\tsahf");
// INC first sets ZF, AF and PF, which SAHF must clear. AH 0x2a holds only the ignored bits, so
// LAHF reads back 0x02.
HARNESS_SNIPPET(sahf_none, "mov al, 0xff\n\tinc al\n\tmov ah, 0x2a\n\tsahf\n\tlahf");
HARNESS_SNIPPET(sahf_then_adc, "mov ah, 0x01\n\tsahf\n\tinc ecx\n\tlahf\n\tmov edx, eax\n\tmov ah, 0x00\n\tsahf\n\tdec ecx\n\tlahf");
// ARPL raises the low two bits of the destination to those of the source: 0x11 becomes 0x13 with
// ZF set, while 0x13 stays with ZF clear. LAHF saves ZF after each register form, and the memory
// words cover the same two outcomes.
HARNESS_SNIPPET(arpl_forms,
                "mov ax, 0x11\n\tmov cx, 0x23\n\tarpl ax, cx\n\tlahf\n\tmov esi, eax\n\tmov dx, 0x13\n\tarpl dx, cx\n\tlahf\n\t"
                "mov word ptr [ebx], 0x1234\n\tarpl [ebx], cx\n\tmov word ptr [ebx+2], 0x1237\n\tarpl [ebx+2], cx");
// Both limits are inclusive and signed, so -10 and 20 pass. The 16-bit form keeps its upper limit
// 2 bytes after the lower one, not 4.
HARNESS_SNIPPET(bound_ok,
                "mov dword ptr [ebx], -10\n\tmov dword ptr [ebx+4], 20\n\tmov eax, -10\n\tbound eax, [ebx]\n\tmov eax, 20\n\t"
                "bound eax, [ebx]\n\tmov word ptr [ebx+8], 5\n\tmov word ptr [ebx+10], 6\n\tmov cx, 6\n\tbound cx, [ebx+8]");
HARNESS_SNIPPET(bound_low, "mov dword ptr [ebx], -10\n\tmov dword ptr [ebx+4], 20\n\tmov eax, -10\n\tdec eax\n\tbound eax, [ebx]");
HARNESS_SNIPPET(bound_high16, "mov word ptr [ebx], 5\n\tmov word ptr [ebx+2], 6\n\tmov dx, 7\n\tbound dx, [ebx]");
HARNESS_SNIPPET(into_clear, "mov eax, 0\n\tinc eax\n\tinto\n\tinc eax");
HARNESS_SNIPPET(into_set, "mov al, 0x7f\n\tinc al\n\tinto\n\tinc ecx");
HARNESS_SNIPPET(int3_trap, "inc eax\n\tint3\n\tinc ecx");

// BOUND raises a fault, whose saved EIP is BOUND itself, whereas INTO and INT3 are traps that save
// the address after them. The INC ECX behind each trap must therefore not have run.
TEST(HarnessFlagsAndTraps, SahfLahfArplBoundInto)
{
    const HarnessCase cases[] = {
        {"LAHF after INC and DEC", lahf_after_cmp},
        {"LAHF of each flag pattern", lahf_each_flag},
        {"SAHF 0xff keeps OF", sahf_all},
        {"SAHF ignores bits 1, 3 and 5 of AH", sahf_none},
        {"SAHF's CF survives INC and DEC", sahf_then_adc},
        {"ARPL register and memory forms", arpl_forms, with_ecx(0x55660023)},
        {"BOUND at both bounds", bound_ok},
        {"BOUND below the lower bound: #BR at BOUND with DEC's flags", bound_low},
        {"16-bit BOUND above the upper bound", bound_high16},
        {"INTO with OF clear goes on", into_clear},
        {"INTO with OF set traps after itself", into_set},
        {"INT3 traps after itself", int3_trap},
    };
    harness_expect_all(cases);
}

// ---- the same instructions after CMP, whose flags they read or keep ----

HARNESS_SNIPPET(cmp_lahf, "cmp eax, ecx\n\tlahf\n\tmov edx, eax\n\tcmp ecx, eax\n\tlahf");
HARNESS_SNIPPET(cmp_loopnz, "xor eax, eax\n1:\n\tinc eax\n\tcmp eax, 3\n\tloopnz 1b");
HARNESS_SNIPPET(cmp_loopz, "xor eax, eax\n1:\n\tinc eax\n\tcmp edx, edx\n\tloopz 1b");
// Comparing -11 with 0x7fffffff overflows and sets OF. BOUND compares internally too, but that
// must not replace the flags CMP left for the exception frame.
HARNESS_SNIPPET(cmp_bound, "mov dword ptr [ebx], -10\n\tmov dword ptr [ebx+4], 20\n\tmov eax, -11\n\tcmp eax, ecx\n\tbound eax, [ebx]");
HARNESS_SNIPPET(cmp_sahf_adc, "cmp eax, ecx\n\tmov ah, 0x01\n\tsahf\n\tadc ecx, 0\n\tmov ah, 0x00\n\tsahf\n\tadc edx, 0");
HARNESS_SNIPPET(cmp_pushf, "cmp ecx, eax\n\tpushfd\n\tpop esi\n\tsub eax, eax\n\tpushf\n\tpop di");
HARNESS_SNIPPET(cmp_arpl, "cmp eax, ecx\n\tmov dx, 0x11\n\tmov si, 0x23\n\tarpl dx, si");
// Five bytes go downwards, taking ESI from offset 0x300 to 0x2fb and EDI from 0x800 to 0x7fb.
// After CLD three words go upwards, ending at 0x301 and 0x801.
HARNESS_SNIPPET(std_rep_movs_cld, "std\n\trep movsb\n\tcld\n\tmov ecx, 3\n\trep movsw\n\tcmp ecx, ebx");
// With ECX 0 no comparison takes place, so SETZ must still see the ZF of CMP and give 1.
HARNESS_SNIPPET(cmp_repz_cmps, "cmp eax, eax\n\trepz cmpsb\n\tsetz al");

TEST(HarnessControl, WithTheFlagsOfAPrecedingCmp)
{
    HarnessRegs strings;
    strings.ecx = 5;
    strings.esi = HARNESS_DATA + 0x300;
    strings.edi = HARNESS_DATA + 0x800;
    HarnessRegs none = strings;
    none.ecx = 0;
    const HarnessCase cases[] = {
        {"LAHF after CMP", cmp_lahf},
        {"LOOPNZ after CMP", cmp_loopnz, with_ecx(10)},
        {"LOOPZ after CMP", cmp_loopz, with_ecx(4)},
        {"BOUND's #BR frame holds CMP's flags", cmp_bound, with_ecx(0x7fffffff)},
        {"SAHF's CF feeds ADC", cmp_sahf_adc},
        {"PUSHF after CMP and SUB", cmp_pushf},
        {"ARPL changes ZF only", cmp_arpl, with_ecx(0x7fffffff)},
        {"STD, REP MOVSB, CLD, REP MOVSW", std_rep_movs_cld, strings},
        {"REPZ CMPSB with ECX 0 keeps CMP's ZF", cmp_repz_cmps, none},
    };
    harness_expect_all(cases);
}

} // namespace
