// The harness on the instructions the translator's frame needs, engine against host CPU: MOV in
// every form and addressing mode, LEA, PUSH and POP through the stack primitives, INC/DEC's
// lazy flags, and the faults a block can take in its middle.
#include <cstring>

#include "harness.h"

namespace {

// ---- MOV between registers and memory, every 32-bit addressing form ----

HARNESS_SNIPPET(mov_ld_base, "mov eax, [ebx]");
// Each load reads through a base register that no earlier load has replaced: ECX serves as a base
// before the second load overwrites it, and the same goes for EDX. Reordering the instructions
// would turn loaded data into addresses.
HARNESS_SNIPPET(mov_ld_each_base,
                "mov eax, [ecx]\n\tmov ecx, [edx+1]\n\tmov edx, [esi-2]\n\tmov edi, [edi]\n\tmov ebx, [ebx+0x7f]");
HARNESS_SNIPPET(mov_ld_disp32, "mov eax, [0x400123]");
HARNESS_SNIPPET(mov_ld_disp8_neg, "mov eax, [ebp-0x80]");
HARNESS_SNIPPET(mov_ld_disp32_base, "mov eax, [ebx+0x1234]");
// With ECX = 0x21 the four offsets from EBX are 0x21, 0x43, 0x80 and 0x208. No load writes EBX or
// ECX, so each scale works on the same inputs.
HARNESS_SNIPPET(mov_ld_sib_scales,
                "mov eax, [ebx+ecx*1]\n\tmov edx, [ebx+ecx*2+1]\n\tmov esi, [ebx+ecx*4-4]\n\tmov edi, [ebx+ecx*8+0x100]");
HARNESS_SNIPPET(mov_ld_sib_nobase, "mov eax, [ecx*4+0x400010]");
// The SIB byte 0xe3 splits into scale 3, index 4, base 3. Index 4 means none, so the scale has no
// effect and the load is plain [ebx].
HARNESS_SNIPPET(mov_ld_sib_noindex, ".byte 0x8b, 0x04, 0xe3"); // SIB index 4, scale 3: no index
HARNESS_SNIPPET(mov_ld_esp, "mov eax, [esp]\n\tmov ecx, [esp+8]\n\tmov edx, [esp+0x100]");
HARNESS_SNIPPET(mov_ld_ebp_sib, "mov eax, [ebp+esi*2]");
HARNESS_SNIPPET(mov_ld_fs, "mov eax, fs:[0x10]\n\tmov ecx, fs:[ebx-0x400000]");
HARNESS_SNIPPET(mov_st_forms,
                "mov [ebx], eax\n\tmov [ebx+ecx*4+3], edx\n\tmov [0x400800], esi\n\tmov [esp-4], edi\n\tmov [ebp+0x1000], ecx");
// Writing BH changes bits 8 to 15 of EBX, which is the base of the two stores after it. They
// therefore land at a different address from the loads, and a lost BH write shows up in memory as
// well as in the register.
HARNESS_SNIPPET(mov_bytes,
                "mov al, [ebx]\n\tmov ah, [ebx+1]\n\tmov ch, al\n\tmov dl, ah\n\tmov bh, 0x5a\n\tmov [ebx+8], ch\n\tmov [ebx+9], dh");
HARNESS_SNIPPET(mov_words, "mov ax, [ebx]\n\tmov cx, ax\n\tmov [ebx+0x20], dx\n\tmov si, 0x1234\n\tmov word ptr [ebx+0x30], 0xbeef");
// CL is written before ECX is used as an index. Starting from ECX = 7 it becomes 0x9a, so the
// dword store goes to EBX + 0x134 + 0x10 = EBX + 0x144.
HARNESS_SNIPPET(mov_imm_forms,
                "mov eax, 0x12345678\n\tmov cl, 0x9a\n\tmov dh, 0xbc\n\tmov byte ptr [ebx+4], 0xde\n\t"
                "mov dword ptr [ebx+ecx*2+0x10], 0xcafebabe\n\tmov esi, 0xffffffff");
// The second instruction replaces only bits 8 to 15 of the first one's result, leaving EAX =
// 0x12349978.
HARNESS_SNIPPET(mov_modrm_imm_reg, ".byte 0xc7, 0xc0, 0x78, 0x56, 0x34, 0x12\n\t.byte 0xc6, 0xc4, 0x99"); // C7 /0 eax, C6 /0 ah
// The dword store writes a mix of both loads: the low byte comes from 0x400050, the upper three
// from 0x400040. An AL load that disturbed the rest of EAX would show in memory too.
HARNESS_SNIPPET(mov_moffs, "mov eax, ds:[0x400040]\n\tmov al, ds:[0x400050]\n\tmov ds:[0x400060], eax\n\tmov ds:[0x400070], ax");
HARNESS_SNIPPET(mov_moffs_fs, "mov eax, fs:[0x44]\n\tmov fs:[0x48], eax");
// The order makes the copies chain: ESI gets the old EDI before EDI is overwritten, EDI gets the
// old EBX by way of EAX, and the last instruction copies ECX, by then ESP, into EBX.
HARNESS_SNIPPET(mov_reg_reg_all, "mov eax, ebx\n\tmov ecx, esp\n\tmov edx, ebp\n\tmov esi, edi\n\tmov edi, eax\n\t.byte 0x8b, 0xd9"); // 8B form too

// ---- 16-bit addressing (67 prefix), through FS whose base is the data region ----

HARNESS_SNIPPET(mov16_forms,
                "mov eax, fs:[bx+si]\n\tmov ecx, fs:[bx+di+4]\n\tmov edx, fs:[bp+si-2]\n\tmov esi, fs:[bp+di+0x1234]\n\t"
                "mov edi, fs:[si]");
HARNESS_SNIPPET(mov16_more, "mov eax, fs:[di]\n\tmov ecx, fs:[bp+0]\n\tmov edx, fs:[bx]\n\t.byte 0x64, 0x67, 0x8b, 0x36, 0x45, 0x23");
// The store's offset is 0x8000 + 0xfff0 = 0x17ff0, which is cut to 0x7ff0 before the FS base is
// added.
HARNESS_SNIPPET(mov16_wrap, "mov eax, fs:[bx+si+0xffff]\n\tmov fs:[bx+0xfff0], ecx");
HARNESS_SNIPPET(mov16_operands, "mov ax, fs:[bx+si]\n\tmov fs:[di+2], cx\n\tmov dl, fs:[bp+3]");

// The nonzero upper halves make any use of a full register visible as a wrong address. With these
// values [bx+si] is 0x30, [bx+di+4] is 0x144 and [bp+si-2] is 0x11e.
HarnessRegs regs16()
{
    HarnessRegs r;
    r.ebx = 0xabcd0010; // only BX counts under 16-bit addressing
    r.esi = 0x00010020;
    r.edi = 0x00000130;
    r.ebp = 0x7fff0100;
    return r;
}

HarnessRegs regs_wrap()
{
    HarnessRegs r;
    r.ebx = 0x8000;
    r.esi = 0x8010; // BX + SI + 0xFFFF wraps to 0x001f
    return r;
}

HarnessRegs regs_index(uint32_t ecx)
{
    HarnessRegs r;
    r.ecx = ecx;
    return r;
}

TEST(HarnessMov, EveryFormAgreesWithTheHost)
{
    HarnessRegs fs_regs;
    fs_regs.ebx = HARNESS_DATA + 0x77;
    const HarnessCase cases[] = {
        {"[base]", mov_ld_base},
        {"[each base + disp8]", mov_ld_each_base,
         {.ecx = HARNESS_DATA + 0x40, .edx = HARNESS_DATA + 0x51, .esi = HARNESS_DATA + 0x62, .edi = HARNESS_DATA + 0x73}},
        {"[disp32]", mov_ld_disp32},
        {"[ebp - 0x80]", mov_ld_disp8_neg},
        {"[base + disp32]", mov_ld_disp32_base},
        {"SIB scales", mov_ld_sib_scales, regs_index(0x21)},
        {"SIB without base", mov_ld_sib_nobase, regs_index(0x10)},
        {"SIB index 4 scale 3", mov_ld_sib_noindex},
        {"[esp + d]", mov_ld_esp},
        {"[ebp + esi*2]", mov_ld_ebp_sib, {.ebp = HARNESS_DATA + 0x10, .esi = 0x80}},
        {"FS override", mov_ld_fs, fs_regs},
        {"stores", mov_st_forms, regs_index(0x30)},
        {"byte registers AH..BH", mov_bytes},
        {"words", mov_words},
        {"immediates", mov_imm_forms, regs_index(7)},
        {"C6/C7 with register operands", mov_modrm_imm_reg},
        {"absolute offsets", mov_moffs},
        {"absolute offsets with FS", mov_moffs_fs},
        {"register to register", mov_reg_reg_all},
        {"16-bit forms", mov16_forms, regs16()},
        {"16-bit [di], [bp+0], [bx], [disp16]", mov16_more, regs16()},
        {"16-bit sum wraps at 64 KB", mov16_wrap, regs_wrap()},
        {"16-bit operand sizes", mov16_operands, regs16()},
    };
    harness_expect_all(cases);
}

// ---- LEA ----

HARNESS_SNIPPET(lea_forms,
                "lea eax, [ebx+ecx*4+0x10]\n\tlea edx, [esp-8]\n\t.byte 0x26, 0x8d, 0xb5, 0xff, 0xff, 0xff, 0x7f\n\tlea edi, [0x1234]\n\t"
                ".byte 0x64, 0x8d, 0x09");
// The sums are cut to 16 bits and then zero-extended into the 32-bit destination. With regs16()
// the results are 0x30, 0x22f and, from 0x1002f, 0x2f.
HARNESS_SNIPPET(lea16, "lea eax, [bx+si]\n\tlea ecx, [bp+di-1]\n\tlea edx, [bx+si+0xffff]");
HARNESS_SNIPPET(lea_opsize, "lea ax, [ebx+ecx]\n\tlea si, [bx+di+0x10]");

// LEA reads no memory, so displacements such as 0x7fffffff need no mapped address behind them. The
// last 32-bit form is LEA ECX, [ECX] with an FS prefix: ECX must stay 0x11, and adding the segment
// base would change it.
TEST(HarnessLea, OffsetsWithoutSegmentBases)
{
    const HarnessCase cases[] = {
        {"32-bit forms, prefixes ignored", lea_forms, regs_index(0x11)},
        {"16-bit addressing", lea16, regs16()},
        {"16-bit operand", lea_opsize, regs_index(0x11)},
    };
    harness_expect_all(cases);
}

// ---- PUSH and POP ----

HARNESS_SNIPPET(push_pop_regs, "push eax\n\tpush ecx\n\tpush esp\n\tpop edx\n\tpop esi\n\tpop edi");
// The short immediates are sign-extended to 32 bits: EAX pops 0x7f and ECX 0xfffffffd. The first
// push stays on the stack, so ESP ends 4 lower than it began.
HARNESS_SNIPPET(push_imm, "push 0x12345678\n\tpush -3\n\tpush 0x7f\n\tpop eax\n\tpop ecx");
// The last push is 32 bits wide but is taken off in two words: SI gets 0x5678 and DI the zero
// upper half. The word 0x1234 pushed before it stays on the stack.
HARNESS_SNIPPET(push_pop_16, "push ax\n\tpush cx\n\tpop dx\n\t.byte 0x66, 0x68, 0x34, 0x12\n\tpush 0x5678\n\tpop si\n\tpop di");
// ESP is advanced first and then overwritten, so it ends as exactly the value in EAX, not 4 more.
// EAX has to point into the stack region for the case to end with a usable ESP.
HARNESS_SNIPPET(pop_esp, "push eax\n\tpop esp");
HARNESS_SNIPPET(pop_esp16, "push ax\n\tpop sp");
HARNESS_SNIPPET(pop_mem, "push eax\n\tpush ecx\n\tpop dword ptr [ebx]\n\tpop dword ptr [esp]");
// Call the starting ESP E. The first POP writes ECX to E, since its address uses ESP after the
// advance to E-4. The word POP puts AX back where it was, at E-4. The final POP reads from E-2, so
// EDX holds the upper half of EAX below the low half of ECX.
HARNESS_SNIPPET(pop_mem_esp_relative, "push eax\n\tpush ecx\n\tpop dword ptr [esp+4]\n\tpop word ptr [esp-2]\n\tpop edx");
HARNESS_SNIPPET(pop_reg_form, ".byte 0x8f, 0xc1\n\t.byte 0x66, 0x8f, 0xc2"); // 8F /0 ecx, dx

TEST(HarnessStack, PushAndPopAgreeWithTheHost)
{
    const HarnessCase cases[] = {
        {"registers, PUSH ESP pushes the old value", push_pop_regs},
        {"immediates", push_imm},
        {"16-bit operands", push_pop_16},
        {"POP ESP keeps the popped value", pop_esp, {.eax = HARNESS_STACK + 0x400}},
        {"POP SP", pop_esp16, {.eax = 0x1234}},
        {"POP to memory", pop_mem},
        {"POP [ESP + d] sees ESP advanced", pop_mem_esp_relative},
        {"8F register forms", pop_reg_form},
    };
    harness_expect_all(cases);
}

// ---- INC and DEC keep CF; their flags survive a fault later in the block ----

HARNESS_SNIPPET(inc_dec_chain, "inc eax\n\tdec ecx\n\tinc dx\n\tdec si");
// At the faulting load the flags are DEC's: ECX went from 1 to 0, so ZF is set, while the CF given
// at entry is still 1. The store to [ebx] has already taken effect, and ESI must not change.
HARNESS_SNIPPET(inc_then_fault, "inc eax\n\tdec ecx\n\tmov [ebx], eax\n\tmov edx, [0x600010]\n\tmov esi, 1");
HARNESS_SNIPPET(push_then_fault, "inc edx\n\tpush eax\n\tmov ecx, [0x600000]\n\tpush ecx");
// The four bytes run from 0x600ffe to 0x601001 and so cross a page boundary. EAX must be left at
// 0, as DEC made it, because the INC behind the store never runs.
HARNESS_SNIPPET(store_fault, "dec eax\n\tmov [0x600ffe], ecx\n\tinc eax");
HARNESS_SNIPPET(int3_after, "dec ecx\n\tint3\n\tinc ecx");
HARNESS_SNIPPET(ud2_after, "inc eax\n\tmov [ebx], eax\n\tud2\n\tinc eax");

// Only the flags left by the last instruction, DEC SI, reach the comparison; the earlier steps
// show in their registers. In the first row SI goes from 1 to 0 with CF kept at 1, in the second
// from 0x8000 to 0x7fff, which sets OF with CF kept at 0.
TEST(HarnessFlags, IncDecAgainstTheHost)
{
    const HarnessCase cases[] = {
        {"carry kept", inc_dec_chain, {.eax = 0x7fffffff, .ecx = 0x80000000, .edx = 0xffff, .esi = 1}, 0x001},
        {"zero and sign", inc_dec_chain, {.eax = 0xffffffff, .ecx = 1, .edx = 0x7fff, .esi = 0x8000}, 0x8c4},
    };
    harness_expect_all(cases);
}

// UD2 is a fault and reports its own address, whereas INT3 is a trap and reports the address after
// its single byte. In both cases the work before it must be complete and the INC behind it must
// not run.
TEST(HarnessFaults, APageFaultInTheMiddleOfABlockRestoresEipAndFlags)
{
    const HarnessCase cases[] = {
        {.name = "load after INC/DEC", .code = inc_then_fault, .regs = {.eax = 0x7fffffff, .ecx = 1}, .eflags = 0x001,
         .paging = true},
        {.name = "PUSH of a faulting operand leaves ESP", .code = push_then_fault, .paging = true},
        {.name = "store across into the hole", .code = store_fault, .regs = {.eax = 1}, .paging = true},
        {.name = "UD2 after a store", .code = ud2_after, .regs = {.eax = 0xffffffff}, .eflags = 0x801},
        {.name = "INT3 returns after itself", .code = int3_after, .regs = {.ecx = 1}},
    };
    harness_expect_all(cases);
}

// ---- Instruction length and code written while it runs ----

HARNESS_SNIPPET(len15, ".byte 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e\n\tmov eax, ebx");
HARNESS_SNIPPET(len16,
                "inc ecx\n\t.byte 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e\n\t"
                "mov eax, ebx");
// Ten prefixes and MOV [EBX+0x40], imm32: the immediate's last bytes lie past the limit.
HARNESS_SNIPPET(len_imm, ".byte 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0xc7, 0x43, 0x40, 0x34, 0x12, 0, 0");
// The store rewrites the immediate of the MOV right behind it, in the same block.
HARNESS_SNIPPET(smc_next,
                "mov byte ptr [1f + 1 - harness_snippet_smc_next_begin + 0x100000], 0x42\n\t"
                "1: mov eax, 0x11111111\n\tinc ecx");
// Label plus 1 skips the opcode byte of the MOV. Subtracting the snippet's start and adding
// 0x100000 turns the link address into the guest address. All four immediate bytes are replaced,
// so EAX must end equal to EBX.
HARNESS_SNIPPET(smc_later,
                "mov dword ptr [1f + 1 - harness_snippet_smc_later_begin + 0x100000], ebx\n\tinc edx\n\tinc ecx\n\t"
                "1: mov eax, 0x11111111\n\tinc ecx");

// Thirteen prefixes and a two-byte MOV make 15 bytes; fourteen make 16. The INC ECX in front of
// the long one puts the fault in the middle of the block, so ECX must already be incremented and
// EIP must point past that INC.
TEST(HarnessLength, FifteenBytesAtMostAsOnTheHost)
{
    const HarnessCase cases[] = {
        {"fifteen bytes run", len15},
        {"sixteen bytes raise #GP at the instruction", len16},
        {"an immediate past the limit", len_imm},
    };
    harness_expect_all(cases);
}

TEST(HarnessSelfModifying, AWriteIntoTheRunningBlockChangesWhatRunsNext)
{
    const HarnessCase cases[] = {
        {"the next instruction's immediate", smc_next},
        {"an instruction two further", smc_later},
    };
    harness_expect_all(cases);
}

} // namespace

namespace {

// ---- The x87 and SSE state: both runs load and report it alike ----

HARNESS_SNIPPET(no_fpu_use, "mov eax, ebx");
HARNESS_SNIPPET(fault_with_fpu, "inc eax\n\tmov eax, [0x600000]");
HARNESS_SNIPPET(native_faddp, "faddp st(1), st\n\taddps xmm0, xmm1");

HarnessFpu busy_fpu()
{
    HarnessFpu f;
    f.fcw = 0x027f;   // 53-bit precision
    f.mxcsr = 0x3f80; // round down
    f.depth = 3;
    f.st[0] = 1.0L;
    f.st[1] = -2.5L;
    f.st[2] = 1e300L;
    // Register i holds values just above 1 + i/8, and j alters the lowest bits, so all 32 lanes
    // differ and a swapped register or lane is noticed.
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t j = 0; j < 4; j++)
            f.xmm[i][j] = 0x3f800000u + i * 0x100000u + j; // floats near 1.0 .. 2.0
    return f;
}

TEST(HarnessFpuState, LoadedAndReportedAlikeWithAndWithoutAFault)
{
    // The cases hold only a pointer to this state, so it has to outlive the run.
    static const HarnessFpu fpu = busy_fpu();
    const HarnessCase cases[] = {
        {.name = "default state", .code = no_fpu_use},
        {.name = "x87 stack, control words, XMM", .code = no_fpu_use, .fpu = &fpu},
        {.name = "read back from the signal frame", .code = fault_with_fpu, .paging = true, .fpu = &fpu},
    };
    harness_expect_all(cases);
}

TEST(HarnessFpuState, TheNativeRunComputesOnTheGivenState)
{
    static const HarnessFpu fpu = busy_fpu();
    HarnessResult n = harness_run_native({.name = "faddp", .code = native_faddp, .fpu = &fpu});
    ASSERT_EQ(n.vector, -1);
    long double st0 = 0;
    // An x87 register is 10 bytes wide, while a long double takes up more storage; the rest of st0
    // stays zero from its initialisation.
    memcpy(&st0, n.fpu.st[0], 10);
    EXPECT_EQ(st0, -1.5L);
    // Bits 11 to 13 of the status word are the top-of-stack index. Three loaded values put it at 8
    // - 3 = 5, and the pop in FADDP moves it to 6.
    EXPECT_EQ((n.fpu.fsw >> 11) & 7, 6u) << "two values left on the stack";
    float x0;
    memcpy(&x0, &n.fpu.xmm[0][0], 4);
    float a, b;
    memcpy(&a, &fpu.xmm[0][0], 4);
    memcpy(&b, &fpu.xmm[1][0], 4);
    // Lane 0 adds 1.0 and 1.125. The sum 2.125 is exact, so the round-down mode of the native run
    // and the rounding mode of this test cannot give different results.
    EXPECT_EQ(x0, a + b);
}

} // namespace
