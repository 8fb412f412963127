// The CPU test harness: one snippet of guest code, assembled once by the host assembler, runs in
// the engine (flat 32-bit protected mode at CPL 3 or 0, no board) and natively in this i386 process
// from the same registers, x87/SSE state and memory; registers, the defined flags, the x87 and
// SSE state (as an FXSAVE image holds it), the data region and the stack page must agree, and a
// native fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, told apart by the trap number) must
// match the exception the engine raised, with its EIP, error code and fault address.
//
// Both runs use the same addresses: the code at HARNESS_CODE, a 64 KB data region at
// HARNESS_DATA, which FS also addresses with base HARNESS_DATA (16-bit addressing reaches it
// through an FS override), the stack page at HARNESS_STACK, a page at HARNESS_HOLE that is
// never mapped natively and, with paging on, not present in the engine, and right after the data
// region a page at HARNESS_READONLY that holds a fill pattern and is read-only natively and, with
// paging on, present but not writable in the engine.
//
// Adding cases: write the snippets with HARNESS_SNIPPET (Intel syntax) and a table of
// HarnessCase rows, then harness_expect_all(table). Flags the architecture leaves undefined are
// left out through flags_mask (fsw_mask, mxcsr_mask for the FPU); snippets that touch
// HARNESS_HOLE or write HARNESS_READONLY need paging on. Runtime-built byte sequences work as snippets too (see
// addressing_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t HARNESS_CODE = 0x00100000;
constexpr uint32_t HARNESS_CODE_SIZE = 0x2000;
constexpr uint32_t HARNESS_DATA = 0x00400000;
constexpr uint32_t HARNESS_DATA_SIZE = 0x10000;
constexpr uint32_t HARNESS_STACK = 0x00500000;
constexpr uint32_t HARNESS_STACK_TOP = HARNESS_STACK + 0x800;
constexpr uint32_t HARNESS_HOLE = 0x00600000;
constexpr uint32_t HARNESS_READONLY = HARNESS_DATA + HARNESS_DATA_SIZE;

// Guest code assembled into .rodata by the host assembler.
struct Snippet {
    const char *name;
    const uint8_t *begin, *end;
    const char *source;
    uint32_t size() const { return uint32_t(end - begin); }
};

#define HARNESS_SNIPPET(id, text)                                                                    \
    asm(".pushsection .rodata.harness,\"a\"\n\t.intel_syntax noprefix\n"                             \
        "harness_snippet_" #id "_begin:\n\t" text "\nharness_snippet_" #id "_end:\n"                 \
        "\t.att_syntax prefix\n\t.popsection\n");                                                    \
    extern "C" const uint8_t harness_snippet_##id##_begin[] asm("harness_snippet_" #id "_begin");    \
    extern "C" const uint8_t harness_snippet_##id##_end[] asm("harness_snippet_" #id "_end");        \
    static const Snippet id = {#id, harness_snippet_##id##_begin, harness_snippet_##id##_end, text}

// Initial registers: recognisable values, ESP on the stack page, EBX and ESI into the data region.
struct HarnessRegs {
    uint32_t eax = 0x11223344, ecx = 0x55667788, edx = 0x99aabbcc, ebx = HARNESS_DATA + 0x100;
    uint32_t esp = HARNESS_STACK_TOP, ebp = HARNESS_DATA + 0x200, esi = HARNESS_DATA + 0x300, edi = 0x0badf00d;
};

// The x87 and SSE state a case starts from: control words, the values pushed on the x87 stack
// (st[0] is ST0) and the XMM registers. Without one a case starts with an empty x87 stack,
// the default control words and XMM registers holding a fill pattern.
struct HarnessFpu {
    uint16_t fcw = 0x037f;
    uint32_t mxcsr = 0x1f80;
    int depth = 0;           // values pushed
    long double st[8] = {};
    uint32_t xmm[8][4] = {};
};

// The x87 and SSE state a run ends in, as an FXSAVE image holds it.
struct HarnessFpuResult {
    uint16_t fcw, fsw;
    uint8_t ftw;             // abridged: bit i set when physical register i is valid
    uint32_t mxcsr;
    uint8_t st[8][10];       // ST0..ST7
    uint32_t xmm[8][4];
};

constexpr uint32_t HARNESS_ARITH_FLAGS = 0x8d5; // O S Z A P C
constexpr uint32_t HARNESS_DF = 0x400;

struct HarnessCase {
    const char *name;
    const Snippet &code;
    HarnessRegs regs = {};
    uint32_t eflags = 0;                  // O S Z A P C and DF taken from here
    uint32_t flags_mask = HARNESS_ARITH_FLAGS | HARNESS_DF; // the flags the snippet defines
    bool paging = false;                  // identity paging with HARNESS_HOLE not present
    // Bytes placed at offsets of the data region over its fill pattern.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> data = {};
    uint32_t code_at = HARNESS_CODE;      // engine-only runs may place the code elsewhere
    int cpl = 3;                          // ring 3 like the host; 0 for engine-only system tests
    const HarnessFpu *fpu = nullptr;
    uint16_t fsw_mask = 0xffff;           // the x87 status bits the snippet defines
    uint32_t mxcsr_mask = 0xffffffff;     // the MXCSR bits it defines
};

// The state a run ends in: at the snippet's end, or where an exception was raised.
struct HarnessResult {
    uint32_t regs[8];
    uint32_t eflags;
    uint32_t eip;
    int vector = -1;          // -1: ran to the end
    uint32_t error_code = 0;
    uint32_t fault_address = 0; // page faults
    bool timed_out = false;
    std::vector<uint8_t> data, stack;
    HarnessFpuResult fpu = {};
};

// Runs the case in the engine, or natively.
HarnessResult harness_run_engine(const HarnessCase &c);
HarnessResult harness_run_native(const HarnessCase &c);
// Both, compared; on a difference the message shows the code, the initial state and a
// side-by-side diff of the final states with the differing fields marked.
::testing::AssertionResult harness_check(const HarnessCase &c);

// Checks every row of a table, naming the row on failure.
template <size_t N>
void harness_expect_all(const HarnessCase (&cases)[N])
{
    for (const HarnessCase &c : cases)
        EXPECT_TRUE(harness_check(c)) << c.name;
}

// For engine-only tests: the CPU the harness runs, its set-up for a case (code written,
// protected mode entered) and a run of the loop until the end breakpoint or an exception.
struct X86CPUState;
X86CPUState *harness_cpu();
void harness_prepare_engine(const HarnessCase &c);
// Flat protected mode as a case starts in, without code, data or breakpoints of a case.
void harness_enter_flat_mode(bool paging, int cpl);
HarnessResult harness_finish_engine();
// Writes guest bytes at a linear (= physical) address.
void harness_write_guest(uint32_t addr, const void *bytes, uint32_t size);
void harness_read_guest(uint32_t addr, void *bytes, uint32_t size);
std::string harness_describe(const HarnessCase &c);
// With paging: the guest-physical address of the page-table entry mapping linear address addr in
// the identity map a case starts with (guest code may rewrite it).
uint32_t harness_pte_address(uint32_t addr);
// Writes the low and high words of selector's descriptor into the GDT, growing its limit to
// cover it.
void harness_put_descriptor_words(uint32_t selector, uint32_t e1, uint32_t e2);
// A segment descriptor of base and 20-bit limit: flags are the high word's type, S, DPL, P, B
// and G bits.
void harness_put_descriptor(uint32_t selector, uint32_t base, uint32_t limit, uint32_t flags);
// Translates bytes (followed by INT3 filler) at HARNESS_CODE into tb under the CPU's current block
// flags plus extra_flags, without running them, and returns the op dump.
struct TranslatedBlock;
std::string harness_translate_ops(std::vector<uint8_t> bytes, TranslatedBlock &tb, uint64_t extra_flags = 0);
// Translates the guest code tb describes (pc, cs_base, flags, cflags already set), with the
// search-pc records when search_pc is set, and returns the op dump.
std::string harness_translate_block_ops(TranslatedBlock &tb, bool search_pc = false);
// The op list built so far, as text.
std::string harness_dump_ops();
// How often what occurs in text (overlapping matches counted).
size_t harness_count(const std::string &text, const std::string &what);
