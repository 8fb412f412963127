// String instructions and the REP frame: every form and prefix against the host CPU, and in the
// engine a page fault on element k that a guest handler mends, after which the instruction
// resumes with the elements it had not done (INS included, whose port is read once per element).
#include "harness.h"

#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/ioport.h"

namespace {

constexpr uint32_t SRC = HARNESS_DATA + 0x300, DST = HARNESS_DATA + 0x800;

HarnessRegs strings(uint32_t ecx, uint32_t esi = SRC, uint32_t edi = DST)
{
    HarnessRegs r;
    r.ecx = ecx;
    r.esi = esi;
    r.edi = edi;
    r.eax = 0x5a5a5a5a;
    return r;
}

std::vector<uint8_t> bytes_of(const char *s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// Equal for 5 bytes, then different; the byte 'Q' sits at offset 6 of the destination.
const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> compare_data = {
    {0x300, bytes_of("ABCDEFGHIJKLMNOP")},
    {0x800, bytes_of("ABCDEzQHIJKLMNOP")},
};

HARNESS_SNIPPET(movsb, "movsb");
HARNESS_SNIPPET(movsw, "movsw");
HARNESS_SNIPPET(movsd, "movsd");
HARNESS_SNIPPET(rep_movsb, "rep movsb");
HARNESS_SNIPPET(rep_movsw, "rep movsw");
HARNESS_SNIPPET(rep_movsd, "rep movsd");
HARNESS_SNIPPET(repnz_movsb, ".byte 0xf2, 0xa4");
HARNESS_SNIPPET(rep_movsb_fs, ".byte 0xf3, 0x64, 0xa4");
HARNESS_SNIPPET(stosw, "stosw");
HARNESS_SNIPPET(rep_stosb, "rep stosb");
HARNESS_SNIPPET(rep_stosd, "rep stosd");
HARNESS_SNIPPET(stos_es_override, ".byte 0x64, 0xaa"); // the override does not reach ES:EDI
HARNESS_SNIPPET(lodsb, "lodsb");
HARNESS_SNIPPET(lodsd_fs, ".byte 0x64, 0xad");
HARNESS_SNIPPET(rep_lodsw, "rep lodsw");
HARNESS_SNIPPET(lods16_wraps, ".byte 0xf3, 0x64, 0x67, 0xac"); // REP LODSB FS:[SI] with CX
HARNESS_SNIPPET(lodsw16_wraps, ".byte 0x66, 0x64, 0x67, 0xad"); // LODSW FS:[SI]
HARNESS_SNIPPET(cmpsb, "cmpsb");
HARNESS_SNIPPET(cmpsd, "cmpsd");
HARNESS_SNIPPET(repz_cmpsb, "repz cmpsb");
HARNESS_SNIPPET(repnz_cmpsb, "repnz cmpsb");
HARNESS_SNIPPET(rep_both_cmpsb, ".byte 0xf3, 0xf2, 0xa6");
HARNESS_SNIPPET(repz_cmpsw, "repz cmpsw");
HARNESS_SNIPPET(scasb, "scasb");
HARNESS_SNIPPET(repnz_scasb, "repnz scasb");
HARNESS_SNIPPET(repz_scasb, "repz scasb");
HARNESS_SNIPPET(repnz_scasd, "repnz scasd");
HARNESS_SNIPPET(repz_scasw_fs, ".byte 0xf3, 0x64, 0x66, 0xaf"); // the override is ignored
HARNESS_SNIPPET(rep_stos_hole, "rep stosb");
HARNESS_SNIPPET(rep_movs_hole, "rep movsd");

TEST(HarnessStrings, MovsStosLodsEveryFormAndDirection)
{
    const HarnessCase cases[] = {
        {"MOVSB", movsb, strings(0)},
        {"MOVSW backwards", movsw, strings(0), HARNESS_DF},
        {"MOVSD", movsd, strings(0)},
        {"REP MOVSB with ECX 0 touches nothing", rep_movsb, strings(0, HARNESS_HOLE, HARNESS_HOLE), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, true},
        {"REP MOVSB 37", rep_movsb, strings(37)},
        {"REP MOVSB 37 backwards", rep_movsb, strings(37), HARNESS_DF},
        {"REP MOVSW 9", rep_movsw, strings(9)},
        {"REP MOVSD 11 backwards", rep_movsd, strings(11), HARNESS_DF},
        {"REP MOVSD into an overlapping destination", rep_movsd, strings(8, SRC, SRC + 4)},
        {"F2 before MOVS repeats too", repnz_movsb, strings(5)},
        {"REP MOVSB from FS:ESI", rep_movsb_fs, strings(6, 0x300)},
        {"STOSW stores AX", stosw, strings(0)},
        {"REP STOSB 300", rep_stosb, strings(300)},
        {"REP STOSD 7 backwards", rep_stosd, strings(7), HARNESS_DF},
        {"STOS ignores a segment override", stos_es_override, strings(0)},
        {"LODSB changes AL only", lodsb, strings(0)},
        {"LODSD from FS", lodsd_fs, strings(0, 0x40)},
        {"REP LODSW 5", rep_lodsw, strings(5)},
        {"REP LODSB with CX: SI wraps from 0xffff, the high halves stay", lods16_wraps, strings(0x00030004, 0x1234fffe)},
        {"REP with CX 0 and ECX 0x10000 does nothing", lods16_wraps, strings(0x00010000, 0x1234fffe)},
        {"a fault on the first element", rep_stos_hole, strings(5, SRC, HARNESS_HOLE), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, true},
        {"a fault on the first source element", rep_movs_hole, strings(5, HARNESS_HOLE), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, true},
    };
    harness_expect_all(cases);
}

TEST(HarnessStrings, CmpsScasWithEveryRepeatPrefix)
{
    HarnessRegs found = strings(40, SRC, DST);
    found.eax = 'Q';
    HarnessRegs first = strings(40, SRC, DST);
    first.eax = 'A';
    HarnessRegs scan_d = strings(20, SRC, DST);
    scan_d.eax = 0x4c4b4a49; // "IJKL"
    const HarnessCase cases[] = {
        {"CMPSB", cmpsb, strings(0), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"CMPSD backwards", cmpsd, strings(0), HARNESS_DF, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ CMPSB stops at the first difference", repz_cmpsb, strings(16), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ CMPSB runs out first", repz_cmpsb, strings(3), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ CMPSB with ECX 1 and equal bytes", repz_cmpsb, strings(1), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ CMPSB with ECX 0 keeps the flags", repz_cmpsb, strings(0), 0x8d5, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPNZ CMPSB stops at the first equal pair", repnz_cmpsb, strings(16, SRC + 5, DST + 5), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"F3 F2 before CMPS is REPNZ", rep_both_cmpsb, strings(16, SRC + 5, DST + 5), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ CMPSW", repz_cmpsw, strings(8), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"SCASB against the whole of EAX", scasb, found, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPNZ SCASB finds the byte", repnz_scasb, found, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPNZ SCASB matching the first byte", repnz_scasb, first, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ SCASB", repz_scasb, first, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPNZ SCASD", repnz_scasd, scan_d, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
        {"REPZ SCASW ignores FS", repz_scasw_fs, first, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, false, compare_data},
    };
    harness_expect_all(cases);
}

// ---- long runs: thousands of elements across pages, which the engine does a page at a time ----

// Equal regions first (a copy), then one byte changed 0x1500 bytes in, then REPZ CMPSB.
HARNESS_SNIPPET(long_cmpsb, "push esi\n\tpush edi\n\tpush ecx\n\trep movsb\n\tpop ecx\n\tpop edi\n\tpop esi\n\t"
                            "not byte ptr [edi+0x1500]\n\trepz cmpsb");
// A zeroed region with 0x55 0x1800 bytes in, then REPNZ SCASB for it.
HARNESS_SNIPPET(long_scasb, "push edi\n\tpush ecx\n\txor eax, eax\n\trep stosb\n\tpop ecx\n\tpop edi\n\t"
                            "mov byte ptr [edi+0x1800], 0x55\n\tmov al, 0x55\n\trepnz scasb");
// A region of equal doublewords with another one 0x3000 bytes in, then REPZ SCASD.
HARNESS_SNIPPET(long_scasd, "push edi\n\tpush ecx\n\trep stosd\n\tpop ecx\n\tpop edi\n\t"
                            "mov dword ptr [edi+0x3000], 0\n\trepz scasd");

TEST(HarnessStrings, LongRunsAcrossPagesAndOverlaps)
{
    constexpr uint32_t A = HARNESS_DATA + 0x0123, B = HARNESS_DATA + 0x6ffd;
    HarnessRegs fill = strings(9001, A, B);
    fill.eax = 0x8badf00d;
    const HarnessCase cases[] = {
        {"REP MOVSB 9000 bytes over three pages", rep_movsb, strings(9000, A, B)},
        {"REP MOVSW 4001 words, unaligned", rep_movsw, strings(4001, A + 1, B)},
        {"REP MOVSD 3000 doublewords", rep_movsd, strings(3000, A, B + 3)},
        {"REP MOVSB one byte above its source repeats the first byte", rep_movsb, strings(5000, A, A + 1)},
        {"REP MOVSD two bytes above its source", rep_movsd, strings(2000, A, A + 2)},
        {"REP MOVSD eight bytes above its source", rep_movsd, strings(2000, A, A + 8)},
        {"REP MOVSB three bytes below its source", rep_movsb, strings(7000, A + 3, A)},
        {"REP MOVSB onto itself", rep_movsb, strings(6000, A, A)},
        {"REP MOVSB 9000 backwards", rep_movsb, strings(9000, B, A + 9000), HARNESS_DF},
        {"REP STOSB 10000", rep_stosb, fill},
        {"REP STOSD 3500, unaligned", rep_stosd, strings(3500, A, A + 2)},
        {"REPZ CMPSB finds the byte changed past two pages", long_cmpsb, strings(9000, A, B)},
        {"REPZ CMPSB ends equal", long_cmpsb, strings(0x1500, A, B)},
        {"REPNZ SCASB finds the byte past a page", long_scasb, strings(9000, A, B)},
        {"REPNZ SCASB runs out just before it", long_scasb, strings(0x1800, A, B)},
        {"REPNZ SCASB finds it as the last element", long_scasb, strings(0x1801, A, B)},
        {"REPZ SCASD finds the other doubleword", long_scasd, fill},
        // The data region ends at the read-only page: the run stops at its first element.
        {"REP MOVSB into the read-only page faults there", rep_movsb,
         strings(0x3000, A, HARNESS_READONLY - 0x2345), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, true},
        {"REP STOSD into the read-only page faults there", rep_stosd,
         strings(0x1000, A, HARNESS_READONLY - 0x1002), 0, HARNESS_ARITH_FLAGS | HARNESS_DF, true},
    };
    harness_expect_all(cases);
}

// ---- a fault on element k, mended by a guest handler, and the resumed instruction ----

// The #PF handler at offset 2 maps the page whose PTE address the data region holds at +0x10,
// counts itself in EBP and returns to the faulting instruction.
#define MENDING_HANDLER                                                                             \
    "jmp 2f\n\tpush eax\n\tmov eax, [0x400010]\n\tmov dword ptr [eax], 0x600007\n\tpop eax\n\t"      \
    "inc ebp\n\tlea esp, [esp+4]\n\tiretd\n2:\n\t"

HARNESS_SNIPPET(mend_movsb, MENDING_HANDLER "rep movsb");
HARNESS_SNIPPET(mend_stosd, MENDING_HANDLER "rep stosd");
HARNESS_SNIPPET(mend_lodsw, MENDING_HANDLER "rep lodsw");
HARNESS_SNIPPET(mend_cmpsb, MENDING_HANDLER "repz cmpsb");
HARNESS_SNIPPET(mend_insb, MENDING_HANDLER "rep insb");

uint32_t guest32(uint32_t addr)
{
    uint32_t v;
    harness_read_guest(addr, &v, 4);
    return v;
}

// Runs c at CPL 0 with paging and the mending handler on #PF.
HarnessResult run_with_mending_handler(HarnessCase c)
{
    c.cpl = 0;
    c.paging = true;
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    const uint32_t handler = HARNESS_CODE + 2;
    const uint32_t gate[2] = {(cpu->segs[R_CS].selector << 16) | (handler & 0xffff), (handler & 0xffff0000) | 0x8e00};
    harness_write_guest(cpu->idt.base + EXCP0E_PAGE * 8, gate, 8);
    const uint32_t pde = guest32(cpu->cr[3] + (HARNESS_HOLE >> 22) * 4) & ~0xfffu;
    const uint32_t pte_address = pde + ((HARNESS_HOLE >> 12) & 1023) * 4;
    harness_write_guest(HARNESS_DATA + 0x10, &pte_address, 4);
    return harness_finish_engine();
}

struct CountingPort {
    uint32_t reads = 0;
};

uint32_t counting_port_read(void *opaque, uint32_t)
{
    auto *p = static_cast<CountingPort *>(opaque);
    return 0x40 + p->reads++;
}

TEST(EngineStrings, AFaultOnElementKResumesWithTheRest)
{
    struct Row {
        const char *name;
        const Snippet &code;
        HarnessRegs regs;
        uint32_t eflags;
        uint32_t ecx, esi, edi; // after the instruction
    };
    HarnessRegs lods = strings(10, HARNESS_HOLE - 6);
    const Row rows[] = {
        // Element 9 is the first one in the page that is not present.
        {"REP MOVSB, destination", mend_movsb, strings(20, SRC, HARNESS_HOLE - 8), 0, 0, SRC + 20, HARNESS_HOLE + 12},
        // Backwards from above the page: elements at +8, +4, +0 of the next page, then the hole.
        {"REP STOSD backwards", mend_stosd, strings(6, SRC, HARNESS_HOLE + 0x1008), HARNESS_DF, 0, SRC, HARNESS_HOLE + 0x1008 - 24},
        {"REP LODSW, source", mend_lodsw, lods, 0, 0, HARNESS_HOLE + 14, DST},
        {"REPZ CMPSB, equal bytes", mend_cmpsb, strings(12, HARNESS_HOLE - 4, HARNESS_HOLE - 4), 0, 0, HARNESS_HOLE + 8, HARNESS_HOLE + 8},
    };
    for (const Row &r : rows) {
        HarnessCase c{r.name, r.code, r.regs, r.eflags};
        HarnessResult res = run_with_mending_handler(c);
        EXPECT_EQ(res.vector, -1) << r.name;
        EXPECT_EQ(res.regs[R_EBP], r.regs.ebp + 1) << r.name << ": one fault";
        EXPECT_EQ(res.regs[R_ECX], r.ecx) << r.name;
        EXPECT_EQ(res.regs[R_ESI], r.esi) << r.name;
        EXPECT_EQ(res.regs[R_EDI], r.edi) << r.name;
        EXPECT_EQ(res.regs[R_ESP], r.regs.esp) << r.name;
        EXPECT_EQ(res.eflags & CC_Z, 0u + (r.code.begin == mend_cmpsb.begin ? CC_Z : 0)) << r.name;
    }
    // The copy is complete across the page boundary.
    HarnessCase c{"REP MOVSB, destination", mend_movsb, strings(20, SRC, HARNESS_HOLE - 8)};
    run_with_mending_handler(c);
    uint8_t src[20], dst[20];
    harness_read_guest(SRC, src, 20);
    harness_read_guest(HARNESS_HOLE - 8, dst, 20);
    EXPECT_EQ(memcmp(src, dst, 20), 0);
}

TEST(EngineStrings, InsReadsItsPortOnceForEveryElementAcrossAFault)
{
    constexpr uint32_t PORT = 0x3c0;
    static CountingPort port;
    static bool registered;
    if (!registered) {
        register_ioport_read(PORT, 1, 1, counting_port_read, &port);
        registered = true;
    }
    port.reads = 0;
    HarnessRegs r = strings(8, SRC, HARNESS_HOLE - 3);
    r.edx = 0xabcd0000 | PORT; // only DX names the port
    HarnessCase c{"REP INSB", mend_insb, r};
    HarnessResult res = run_with_mending_handler(c);
    EXPECT_EQ(res.vector, -1);
    EXPECT_EQ(res.regs[R_EBP], r.ebp + 1);
    EXPECT_EQ(res.regs[R_ECX], 0u);
    EXPECT_EQ(res.regs[R_EDI], HARNESS_HOLE + 5);
    EXPECT_EQ(port.reads, 8u) << "the element that faulted must not have read the port";
    uint8_t got[8];
    harness_read_guest(HARNESS_HOLE - 3, got, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(got[i], 0x40 + i) << "element " << i;
}

// The engine makes no segment-limit test (the host raises #GP here, FS's limit being 0xffff): a
// word at SI 0xffff is the bytes at base + 0xffff and base + 0x10000.
TEST(EngineStrings, AWordAtOffsetFfffReadsPastTheSixtyFourKilobytes)
{
    HarnessCase c{"LODSW at SI 0xffff", lodsw16_wraps, strings(0, 0x5555ffff)};
    harness_prepare_engine(c);
    const uint8_t pair[2] = {0x12, 0x34};
    harness_write_guest(HARNESS_DATA + 0xffff, pair, 2);
    HarnessResult res = harness_finish_engine();
    EXPECT_EQ(res.vector, -1);
    EXPECT_EQ(res.regs[R_EAX], 0x5a5a3412u);
    EXPECT_EQ(res.regs[R_ESI], 0x55550001u) << "SI wraps, the high half stays";
}

} // namespace
