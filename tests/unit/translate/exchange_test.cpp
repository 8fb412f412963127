// XCHG, NOP and PAUSE, CBW/CWDE, CWD/CDQ, XLAT, MOVZX/MOVSX and BSWAP against the host CPU;
// none of them changes a flag, so every flag is compared.
#include <string>

#include "integer-flags.h"

namespace {

// Register values are derived from one pattern per round so that sign bits, partial registers and
// byte order vary together, and each snippet runs with the flags clear and then set. Results are
// moved to other registers where a later instruction would overwrite them. Cases that need a fixed
// address or raise an exception stand outside the loop, and two checks run the engine alone.
HARNESS_SNIPPET(xchg_regs, "xchg eax, ecx\n\txchg dx, si\n\txchg bh, cl\n\txchg al, ah\n\txchg esi, eax\n\t.byte 0x66, 0x97");
// The accesses overlap on purpose: EDI finally reads AL in byte 0, CH in byte 1 and DX in the
// upper half, so a wrong width or offset shows.
HARNESS_SNIPPET(xchg_mem, "mov [ebx], ecx\n\txchg [ebx], eax\n\txchg dx, [ebx+2]\n\txchg [ebx+1], ch\n\tlock xchg [ebx+4], esi\n\tmov edi, [ebx]");
HARNESS_SNIPPET(xchg_same, "xchg ecx, ecx\n\txchg dl, dl");
HARNESS_SNIPPET(xchg_hole, "xchg [0x600000], eax");
HARNESS_SNIPPET(nops, "nop\n\tpause\n\t.byte 0x66, 0x90\n\t.byte 0xf2, 0x90");
HARNESS_SNIPPET(lock_nop, ".byte 0xf0, 0x90");
HARNESS_SNIPPET(conversions, "cbw\n\tmov ecx, eax\n\tcwde\n\tmov edx, eax\n\tcwd\n\tmov esi, edx\n\tmov eax, edi\n\tcdq");
// AL is an unsigned index, so 0xff reads EBX+255 rather than EBX-1. The last lookup reads offset
// 0xc0 from the FS base.
HARNESS_SNIPPET(xlat, "xlatb\n\tmov ecx, eax\n\tmov al, 0xff\n\txlatb\n\tmov edx, eax\n\tmov al, 0x80\n\tmov ebx, 0x40\n\tfs xlatb");
HARNESS_SNIPPET(xlat16, "mov ebx, 0x0001ffff\n\tmov al, 1\n\tfs addr16 xlatb");
HARNESS_SNIPPET(movx_reg, "movzx eax, cl\n\tmovzx ecx, dh\n\tmovsx edx, bl\n\tmovsx si, ch\n\tmovzx di, bh\n\tmovzx ebp, cx\n\tmovsx esp, dx");
// With EDI 0x7f80ff01 the word at offset 1 is 0x80ff, so ESI becomes 0xffff80ff. The 16-bit
// destinations DI and BP must keep their high halves.
HARNESS_SNIPPET(movx_mem, "mov [ebx], edi\n\tmovzx eax, byte ptr [ebx]\n\tmovsx ecx, byte ptr [ebx+1]\n\tmovzx edx, word ptr [ebx+2]\n\t"
                          "movsx esi, word ptr [ebx+1]\n\tmovsx di, byte ptr [ebx+3]\n\tmovzx bp, byte ptr [ebx+2]");
HARNESS_SNIPPET(bswaps, "bswap eax\n\tbswap ecx\n\tbswap esi\n\tbswap edi");
HARNESS_SNIPPET(bswap16, ".byte 0x66, 0x0f, 0xca");

TEST(IntegerDataMoves, ExchangesAndConversionsAgreeWithTheHost)
{
    HarnessRegs xl;
    xl.ebx = HARNESS_DATA + 0x40;
    HarnessRegs fs16; // XLAT's 16-bit sum wraps before FS's base is added
    for (uint32_t edi : {0x00000000u, 0x7f80ff01u, 0x80007fffu, 0xffffffffu, 0x12345678u}) {
        const HarnessRegs r = {.eax = edi ^ 0x0ff0f00f, .ecx = edi * 3, .edx = ~edi, .esi = edi ^ 0x8080, .edi = edi};
        // Unlike r, this set leaves ESI at its default, and both leave EBX alone because the
        // memory snippets address through it.
        const HarnessRegs m = {.eax = edi ^ 0x0ff0f00f, .ecx = edi * 3, .edx = ~edi, .edi = edi};
        for (uint32_t flags_in : {0u, FL_ALL & ~HARNESS_DF}) {
            const HarnessCase cases[] = {
                {"XCHG registers", xchg_regs, r, flags_in},
                {"XCHG memory", xchg_mem, m, flags_in},
                {"XCHG with itself", xchg_same, r, flags_in},
                {"NOP, PAUSE and prefixed NOPs", nops, r, flags_in},
                {"CBW CWDE CWD CDQ", conversions, r, flags_in},
                {"MOVZX MOVSX registers", movx_reg, {.eax = r.eax, .ecx = r.ecx, .edx = r.edx, .ebx = edi ^ 0x81, .esp = 0,
                                                     .esi = r.esi, .edi = r.edi}, flags_in},
                {"MOVZX MOVSX memory", movx_mem, m, flags_in},
                {"BSWAP", bswaps, r, flags_in},
            };
            harness_expect_all(cases);
        }
        xl.eax = edi;
        EXPECT_TRUE(harness_check({"XLAT", xlat, xl}));
    }
    const HarnessCase more[] = {
        {"XLAT with 16-bit addressing wraps", xlat16, fs16},
        {"LOCK NOP is undefined", lock_nop},
    };
    harness_expect_all(more);
    // The engine faults on the read of a read-modify-write (see integer-flags.h).
    const HarnessResult hole = harness_run_engine({.name = "XCHG with a hole", .code = xchg_hole, .paging = true});
    EXPECT_EQ(hole.vector, 14);
    // The page fault comes before either operand is written, so EAX must still hold its starting
    // value.
    EXPECT_EQ(hole.regs[0], HarnessRegs{}.eax);
}

// A deliberate difference (see integer-flags.h): BSWAP with a 66 prefix reverses all 32 bits.
TEST(IntegerDataMoves, BswapIgnoresTheOperandSize)
{
    // The regs array follows the encoding order EAX, ECX, EDX, so index 2 is EDX. The host is not
    // consulted because the architecture leaves a 16-bit BSWAP undefined.
    EXPECT_EQ(harness_run_engine({"66 BSWAP EDX", bswap16, {.edx = 0x11223344}}).regs[2], 0x44332211u);
}

} // namespace
