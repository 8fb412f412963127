// String instructions and the REP frame: every form and prefix against the host CPU, and in the
// engine a page fault on element k that a guest handler mends, after which the instruction
// resumes with the elements it had not done (INS included, whose port is read once per element),
// long INS and OUTS runs against a model of their elements, and device requests made mid-run.
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "harness.h"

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
HARNESS_SNIPPET(rep_stosw, "rep stosw");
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
    HarnessRegs zeros = strings(3000, A, A + 4);
    zeros.eax = 0;
    HarnessRegs alike = strings(5000, A, A + 1);
    alike.eax = 0x12344141; // the word's two bytes alike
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
        {"REP STOSD 3000 zeros", rep_stosd, zeros},
        {"REP STOSW 5000 of equal bytes, unaligned", rep_stosw, alike},
        {"REP STOSW 5000 of distinct bytes", rep_stosw, fill},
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

// ---- INS and OUTS: long runs, a block-reading port, requests made by the device mid-run ----

HARNESS_SNIPPET(rep_insb, "rep insb");
HARNESS_SNIPPET(rep_insw, "rep insw");
HARNESS_SNIPPET(rep_insd, "rep insd");
HARNESS_SNIPPET(rep_outsb, "rep outsb");
HARNESS_SNIPPET(rep_outsw, "rep outsw");
HARNESS_SNIPPET(rep_outsd, "rep outsd");
HARNESS_SNIPPET(rep_outsw_fs16, ".byte 0xf3, 0x64, 0x67, 0x66, 0x6f"); // REP OUTSW FS:[SI] with CX
// ES takes a 16-bit data segment based at HARNESS_DATA, then REP INSB ES:[DI] with CX.
constexpr uint32_t SEL_DATA16 = 0x40;
HARNESS_SNIPPET(rep_insb_es16, "push 0x40\n\tpop es\n\t.byte 0xf3, 0x67, 0x6c");

// Reads hand out a sequence by the number of reads before; every access logs its value and the
// count and index registers as the device saw them. The access numbered request_at asks for an
// exit or raises an NMI.
struct LogPort {
    uint32_t reads = 0;
    std::vector<uint32_t> values, ecx_seen, index_seen;
    int index_reg = R_EDI;
    uint32_t request_at = ~0u, request = 0;
    uint32_t block_calls = 0;
};

uint32_t log_port_value(uint32_t n) { return n * 0x01030507u + 0x40; }

void log_port_access(LogPort *p, uint32_t value)
{
    X86CPUState *cpu = harness_cpu();
    p->values.push_back(value);
    p->ecx_seen.push_back(cpu->regs[R_ECX]);
    p->index_seen.push_back(cpu->regs[p->index_reg]);
    if (p->values.size() - 1 == p->request_at) {
        if (p->request == INTREQ_NMI)
            cpu_request_interrupt(cpu, INTREQ_NMI);
        else
            cpu_request_exit(cpu);
    }
}

uint32_t log_port_read(void *opaque, uint32_t)
{
    auto *p = static_cast<LogPort *>(opaque);
    const uint32_t v = log_port_value(p->reads++);
    log_port_access(p, v);
    return v;
}

void log_port_write(void *opaque, uint32_t, uint32_t value) { log_port_access(static_cast<LogPort *>(opaque), value); }

// The same sequence, many elements at a time when the engine asks for a block: each call takes at
// most 37 elements, and every fifth leaves its first element to the single access, as a device
// whose transfer must end mid-run does.
uint32_t block_port_read(void *opaque, uint32_t)
{
    auto *p = static_cast<LogPort *>(opaque);
    const uint32_t v = log_port_value(p->reads++);
    p->values.push_back(v);
    return v;
}

void block_port_write(void *opaque, uint32_t, uint32_t value) { static_cast<LogPort *>(opaque)->values.push_back(value); }

uint32_t block_port_elements(LogPort *p, uint32_t count) { return ++p->block_calls % 5 == 0 ? 0 : count < 37 ? count : 37; }

uint32_t block_port_read_block(void *opaque, uint32_t, uint32_t size, uint8_t *dst, uint32_t count)
{
    auto *p = static_cast<LogPort *>(opaque);
    const uint32_t n = block_port_elements(p, count);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t v = log_port_value(p->reads++);
        p->values.push_back(v);
        memcpy(dst + i * size, &v, size);
    }
    return n;
}

uint32_t block_port_write_block(void *opaque, uint32_t, uint32_t size, const uint8_t *src, uint32_t count)
{
    auto *p = static_cast<LogPort *>(opaque);
    const uint32_t n = block_port_elements(p, count);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t v = 0;
        memcpy(&v, src + i * size, size);
        p->values.push_back(v);
    }
    return n;
}

constexpr uint32_t LOG_PORT = 0x3c4, BLOCK_PORT = 0x3c8;
LogPort log_port, block_port;

void register_test_ports()
{
    static bool registered;
    if (registered)
        return;
    registered = true;
    for (int size : {1, 2, 4}) {
        register_ioport_read(LOG_PORT, uint32_t(size), size, log_port_read, &log_port);
        register_ioport_write(LOG_PORT, uint32_t(size), size, log_port_write, &log_port);
    }
    for (int size : {1, 2, 4}) {
        register_ioport_read(BLOCK_PORT, uint32_t(size), size, block_port_read, &block_port);
        register_ioport_write(BLOCK_PORT, uint32_t(size), size, block_port_write, &block_port);
    }
    EXPECT_EQ(register_ioport_read_block(BLOCK_PORT, block_port_read_block, &block_port), 0);
    EXPECT_EQ(register_ioport_write_block(BLOCK_PORT, block_port_write_block, &block_port), 0);
}

struct PortRow {
    const char *name;
    const Snippet &code;
    bool input;
    uint32_t bytes;
    uint32_t count, index; // ECX and EDI (INS) or ESI (OUTS), offsets into the data region for 32-bit forms
    uint32_t eflags = 0;
    bool addr16 = false;   // CX and DI/SI, with the index below 0x10000 from the data region's base
    uint32_t port = LOG_PORT;
};

// Runs a row and checks it against what the elements do one by one: the final registers, the
// data region, and for the logging port every access with the registers it saw.
void expect_port_run(const PortRow &r)
{
    register_test_ports();
    const uint32_t mask = r.addr16 ? 0xffff : 0xffffffff;
    const uint32_t index0 = r.addr16 ? 0x5a5a0000 | r.index : HARNESS_DATA + r.index;
    HarnessRegs regs = strings(r.addr16 ? 0x77770000 | r.count : r.count, r.input ? SRC : index0, r.input ? index0 : DST);
    regs.edx = 0x12340000 | r.port;
    LogPort &dev = r.port == LOG_PORT ? log_port : block_port;
    dev = LogPort{};
    dev.index_reg = r.input ? R_EDI : R_ESI;
    HarnessCase c{r.name, r.code, regs, r.eflags};
    c.cpl = 0;
    HarnessCase empty = c;
    empty.regs.ecx = 0;
    auto run = [&](const HarnessCase &k) {
        harness_prepare_engine(k);
        harness_put_descriptor(SEL_DATA16, HARNESS_DATA, 0xffff, 0x00009300);
        return harness_finish_engine();
    };
    const std::vector<uint8_t> before = run(empty).data;
    HarnessResult res = run(c);
    ASSERT_EQ(res.vector, -1) << r.name;

    std::vector<uint8_t> want = before;
    uint32_t index = index0, ecx = regs.ecx;
    const uint32_t step = (r.eflags & HARNESS_DF) ? uint32_t(-int32_t(r.bytes)) : r.bytes;
    const uint32_t elem_mask = r.bytes == 4 ? 0xffffffff : (1u << (8 * r.bytes)) - 1;
    for (uint32_t i = 0; i < r.count; i++) {
        const uint32_t at = (r.addr16 ? index & mask : index - HARNESS_DATA);
        ASSERT_LE(at + r.bytes, HARNESS_DATA_SIZE) << r.name;
        uint32_t value = 0;
        if (r.input) {
            value = log_port_value(i) & elem_mask;
            memcpy(&want[at], &value, r.bytes);
        } else {
            memcpy(&value, &before[at], r.bytes);
        }
        ASSERT_LT(i, dev.values.size()) << r.name;
        EXPECT_EQ(dev.values[i] & elem_mask, value) << r.name << ": element " << i;
        if (r.port == LOG_PORT) {
            EXPECT_EQ(dev.ecx_seen[i], ecx) << r.name << ": ECX the device saw at element " << i;
            EXPECT_EQ(dev.index_seen[i], index) << r.name << ": index the device saw at element " << i;
        }
        index = (index & ~mask) | ((index + step) & mask);
        ecx = (ecx & ~mask) | ((ecx - 1) & mask);
    }
    EXPECT_EQ(dev.values.size(), r.count) << r.name << ": accesses";
    if (r.port == BLOCK_PORT && !(r.eflags & HARNESS_DF)) {
        EXPECT_GT(dev.block_calls, 0u) << r.name << ": the forward run went by blocks";
    }
    EXPECT_EQ(res.regs[R_ECX], ecx) << r.name;
    EXPECT_EQ(res.regs[r.input ? R_EDI : R_ESI], index) << r.name;
    EXPECT_TRUE(res.data == want) << r.name << ": the data region differs";
}

TEST(EngineStrings, InsAndOutsRunsDoEveryElementInOrder)
{
    const PortRow rows[] = {
        {"REP INSB 5000 across two page ends", rep_insb, true, 1, 5000, 0x0123},
        {"REP INSB 5000 backwards", rep_insb, true, 1, 5000, 0x3000, HARNESS_DF},
        {"REP INSW 3001 unaligned", rep_insw, true, 2, 3001, 0x0ff7},
        {"REP INSD 2000 backwards, unaligned", rep_insd, true, 4, 2000, 0x6ffd, HARNESS_DF},
        {"REP OUTSB 6000", rep_outsb, false, 1, 6000, 0x0100},
        {"REP OUTSW 3000 backwards", rep_outsw, false, 2, 3000, 0x2fff, HARNESS_DF},
        {"REP OUTSD 2500, unaligned", rep_outsd, false, 4, 2500, 0x0ffe},
        {"REP INSB with CX: DI wraps from 0xffff", rep_insb_es16, true, 1, 0x300, 0xfe80, 0, true},
        {"REP OUTSW with CX: SI wraps from 0xffff", rep_outsw_fs16, false, 2, 0x180, 0xff80, 0, true},
        {"REP INSB from a block-reading port", rep_insb, true, 1, 9000, 0x0123, 0, false, BLOCK_PORT},
        {"REP INSB from a block-reading port, backwards", rep_insb, true, 1, 5000, 0x3000, HARNESS_DF, false, BLOCK_PORT},
        {"REP INSB from a block-reading port: DI wraps", rep_insb_es16, true, 1, 0x2000, 0xf123, 0, true, BLOCK_PORT},
        {"REP INSD from a block-reading port, unaligned", rep_insd, true, 4, 3000, 0x0ffe, 0, false, BLOCK_PORT},
        {"REP INSW from a block-reading port, backwards", rep_insw, true, 2, 3000, 0x2fff, HARNESS_DF, false, BLOCK_PORT},
        {"REP OUTSD to a block-writing port", rep_outsd, false, 4, 2500, 0x0100, 0, false, BLOCK_PORT},
        {"REP OUTSW to a block-writing port, unaligned", rep_outsw, false, 2, 3001, 0x0ff7, 0, false, BLOCK_PORT},
        {"REP OUTSW to a block-writing port: SI wraps", rep_outsw_fs16, false, 2, 0x180, 0xff80, 0, true, BLOCK_PORT},
    };
    for (const PortRow &r : rows)
        expect_port_run(r);
}

// Runs that reach the page that is not present: the elements before it, the fault, the handler
// that maps it, and the rest, every element with one port access.
HARNESS_SNIPPET(mend_outsb, MENDING_HANDLER "rep outsb");

TEST(EngineStrings, InsAndOutsRunsIntoAFaultResumeWithTheRest)
{
    register_test_ports();
    struct Row {
        const char *name;
        const Snippet &code;
        bool input;
        uint32_t port, count, start;
    };
    const Row rows[] = {
        {"REP INSB from a block-reading port", mend_insb, true, BLOCK_PORT, 0x1100, HARNESS_HOLE - 0x1003},
        {"REP INSB", mend_insb, true, LOG_PORT, 0x30, HARNESS_HOLE - 0x11},
        {"REP OUTSB", mend_outsb, false, LOG_PORT, 0x30, HARNESS_HOLE - 0x11},
    };
    for (const Row &r : rows) {
        LogPort &dev = r.port == LOG_PORT ? log_port : block_port;
        dev = LogPort{};
        HarnessRegs regs = strings(r.count, r.input ? SRC : r.start, r.input ? r.start : DST);
        regs.edx = r.port;
        HarnessResult res = run_with_mending_handler(HarnessCase{r.name, r.code, regs});
        EXPECT_EQ(res.vector, -1) << r.name;
        EXPECT_EQ(res.regs[R_EBP], regs.ebp + 1) << r.name << ": one fault";
        EXPECT_EQ(res.regs[R_ECX], 0u) << r.name;
        EXPECT_EQ(res.regs[r.input ? R_EDI : R_ESI], r.start + r.count) << r.name;
        EXPECT_EQ(r.port == LOG_PORT ? dev.values.size() : dev.reads, r.count) << r.name << ": port accesses";
        std::vector<uint8_t> got(r.count);
        harness_read_guest(r.start, got.data(), r.count);
        for (uint32_t i = 0; i < r.count; i++) {
            const uint8_t want = uint8_t(r.input ? log_port_value(i) : dev.values[i]);
            ASSERT_EQ(got[i], want) << r.name << ": element " << i;
        }
    }
}

// An exit request or an NMI that the device raises while it serves element k is taken right after
// that element, with the instruction's state of k + 1 elements done.
TEST(EngineStrings, ADeviceRequestMidRunIsTakenAfterItsElement)
{
    register_test_ports();
    constexpr uint32_t K = 1234, N = 5000;
    for (bool input : {true, false}) {
        for (uint32_t request : {0u, uint32_t(INTREQ_NMI)}) {
            const std::string name = std::string(input ? "REP INSB" : "REP OUTSB") + (request ? ", NMI" : ", exit");
            log_port = LogPort{};
            log_port.index_reg = input ? R_EDI : R_ESI;
            log_port.request_at = K;
            log_port.request = request;
            HarnessRegs r = strings(N, SRC, DST);
            r.edx = LOG_PORT;
            HarnessCase c{name.c_str(), input ? rep_insb : rep_outsb, r};
            c.cpl = 0;
            harness_prepare_engine(c);
            X86CPUState *cpu = harness_cpu();
            uint32_t ecx, index, eip;
            if (request) {
                HarnessResult res = harness_finish_engine();
                EXPECT_EQ(res.vector, 2) << name;
                ecx = res.regs[R_ECX], index = res.regs[input ? R_EDI : R_ESI], eip = res.eip;
            } else {
                EXPECT_EQ(cpu_run_loop(cpu), int(EXIT_REQUESTED)) << name;
                ecx = cpu->regs[R_ECX], index = cpu->regs[input ? R_EDI : R_ESI], eip = cpu->eip;
            }
            EXPECT_EQ(log_port.values.size(), K + 1) << name;
            EXPECT_EQ(ecx, N - K - 1) << name;
            EXPECT_EQ(index, (input ? DST : SRC) + K + 1) << name;
            EXPECT_EQ(eip, HARNESS_CODE) << name << ": the instruction resumes";
            if (!request) {
                HarnessResult res = harness_finish_engine();
                EXPECT_EQ(res.vector, -1) << name;
                EXPECT_EQ(res.regs[R_ECX], 0u) << name;
                EXPECT_EQ(log_port.values.size(), N) << name;
            }
            (void)cpu;
        }
    }
}

} // namespace
