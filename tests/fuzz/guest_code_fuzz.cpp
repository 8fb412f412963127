// Harness: hostile guest code through the CPU and the translation engine. A board-less CPU over
// 8 MiB of RAM; an input is an 8-byte header choosing the mode and set-up, then up to 8 KiB of
// code placed at CODE. The CPU runs its own loop for 5 ms of CPU time at most (less where HLT
// with IF clear, a triple fault or a debug stop ends it), then the next input starts from a reset.
//
// Header:
//   b0: mode (b0 & 7) % 6: real, 32-bit protected at CPL 0, at CPL 3, 16-bit protected at CPL 0,
//       at CPL 3, virtual-8086; bits 3-4 paging: off, 32-bit, PAE, 32-bit with 4 MiB pages;
//       bit 5 a code segment limit ending after the first code page; bit 6 handlers return
//       (IRET) instead of halting; bit 7 CR0.WP.
//   b1: CR0.EM, CR0.TS, CR0.AM, CR0.NE cleared, CR4.TSD, CR4.DE, CR4.VME with PVI, CR4.OSFXSR
//       and OSXMMEXCPT cleared (bits 0-7).
//   b2: EFLAGS.IF, TF, AC, IOPL (bits 3-4), EFER.NXE, CR4.PGE, EFLAGS.DF.
//   b3: pages (with paging): second code page read-only, DATA+0x1000 not present, DATA+0x2000
//       supervisor, first code page global, DATA+0x3000 no-execute (PAE), page directory entry
//       of the code marked supervisor, the stack page read-only.
//   b4: fill byte of the TSS's I/O permission bitmap; b5: of its interrupt redirection bitmap.
//   b6, b7: EAX's low bytes.
// With ORVA_FUZZ_WRITE_SEEDS=DIR the harness writes its seeds into DIR and exits.
// Linear addresses 0x400000-0x7fffff map the first 4 MiB again (the same page table, or a large
// page), so code can write its own instructions through a second address.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "exec/tb.h"
#include "core/run-state.h"
#include "seed_files.h"

namespace {

constexpr uint32_t RAM_SIZE = 8u << 20;
// The system area: the real-mode vector table at 0, then GDT, IDT, stubs, page tables and TSS.
constexpr uint32_t GDT = 0x0500, IDT = 0x0800, STUBS = 0x1000, STUB_SIZE = 8, REAL_STUBS = 0x1800;
constexpr uint32_t PAGE_DIR = 0x3000, PAGE_TABLE = 0x4000;
constexpr uint32_t PDPT = 0x9000, PAE_DIR = 0xa000, PAE_TABLES = 0xb000; // two tables
constexpr uint32_t TSS = 0x6000, TSS_IOMAP = 104 + 32, KERNEL_STACK_TOP = 0xf000, PROLOGUE = 0xf800;
constexpr uint32_t CODE = 0x10000, CODE_SIZE = 0x2000, DATA = 0x20000, STACK = 0x30000;
constexpr uint32_t SEL_CODE = 0x08, SEL_DATA = 0x10, SEL_USER_CODE = 0x1b, SEL_USER_DATA = 0x23, SEL_TSS = 0x28;
constexpr uint32_t SEL_CODE16 = 0x30, SEL_USER_CODE16 = 0x3b, SEL_DATA16 = 0x40, SEL_USER_DATA16 = 0x4b;
constexpr uint32_t GDT_LIMIT = 0x4f;

enum Mode { REAL, PM32, PM32_USER, PM16, PM16_USER, V86, MODES };
constexpr size_t HEADER = 8;

X86CPUState *cpu;
uint8_t *ram;

void put32(uint32_t addr, uint32_t v) { memcpy(ram + addr, &v, 4); }
void put64(uint32_t addr, uint64_t v) { memcpy(ram + addr, &v, 8); }

// A descriptor's two words from base, a 20-bit limit and the high word's flag bits.
void descriptor(uint32_t selector, uint32_t base, uint32_t limit, uint32_t flags)
{
    const uint32_t at = GDT + (selector & ~7u);
    put32(at, (base << 16) | (limit & 0xffff));
    put32(at + 4, (base & 0xff000000) | ((base >> 16) & 0xff) | (limit & 0xf0000) | flags);
}

// Segment cache flags of a flat 32-bit code or data descriptor of the GDT above.
constexpr uint32_t CODE32 = 0x00c09b00, DATA32 = 0x00c09300, CODE16 = 0x00009b00, DATA16 = 0x00009300, DPL3 = 0x6000;

void write_system_area(const uint8_t *h)
{
    const bool small_cs = h[0] & 0x20, returns = h[0] & 0x40;
    const uint32_t code_limit = small_cs ? (CODE >> 12) : 0xfffff;
    put64(GDT, 0);
    descriptor(SEL_CODE, 0, code_limit, CODE32);
    descriptor(SEL_DATA, 0, 0xfffff, DATA32);
    descriptor(SEL_USER_CODE, 0, code_limit, CODE32 | DPL3);
    descriptor(SEL_USER_DATA, 0, 0xfffff, DATA32 | DPL3);
    descriptor(SEL_TSS, TSS, TSS_IOMAP + 8192, 0x8900);
    descriptor(SEL_CODE16, CODE, 0xffff, CODE16);
    descriptor(SEL_USER_CODE16, CODE, 0xffff, CODE16 | DPL3);
    descriptor(SEL_DATA16, DATA, 0xffff, DATA16);
    descriptor(SEL_USER_DATA16, DATA, 0xffff, DATA16 | DPL3);
    // The TSS: the ring-0 stack, the interrupt redirection and I/O permission bitmaps.
    put32(TSS + 4, KERNEL_STACK_TOP);
    put32(TSS + 8, SEL_DATA);
    put32(TSS + 0x64, TSS_IOMAP << 16);
    memset(ram + TSS + 104, h[5], 32);
    memset(ram + TSS + TSS_IOMAP, h[4], 8192);
    ram[TSS + TSS_IOMAP + 8192] = 0xff;
    // Every vector: a 32-bit interrupt gate (reachable from ring 3) to its stub, which halts
    // (interrupts are off in it) or returns, dropping the error code where there is one; the
    // real-mode table's stubs likewise.
    for (uint32_t v = 0; v < 256; v++) {
        const uint32_t stub = STUBS + v * STUB_SIZE;
        put32(IDT + v * 8, (SEL_CODE << 16) | (stub & 0xffff));
        put32(IDT + v * 8 + 4, (stub & 0xffff0000) | 0xee00);
        uint8_t *s = ram + stub;
        const bool error_code = v == 8 || (v >= 10 && v <= 14) || v == 17;
        if (!returns || v == 8) {
            s[0] = 0xf4;                                // hlt
            s[1] = 0xeb, s[2] = 0xfd;                   // jmp back to it
        } else if (error_code) {
            s[0] = 0x83, s[1] = 0xc4, s[2] = 0x04;      // add esp, 4
            s[3] = 0xcf;                                // iretd
        } else {
            s[0] = 0xcf;
        }
        put32(v * 4, REAL_STUBS + v * 4);
        uint8_t *r = ram + REAL_STUBS + v * 4;
        r[0] = returns ? 0xcf : 0xf4;
        r[1] = 0xeb, r[2] = 0xfd;
    }
    ram[PROLOGUE] = 0xcf; // iretd: into the input's mode and ring

    const uint8_t pages = h[3];
    auto pte = [&](uint32_t page) -> uint64_t {
        uint64_t e = page | 7;
        if ((pages & 1) && page == CODE + 0x1000)
            e &= ~2ull;
        if ((pages & 2) && page == DATA + 0x1000)
            e = 0;
        if ((pages & 4) && page == DATA + 0x2000)
            e &= ~4ull;
        if ((pages & 8) && page == CODE)
            e |= 0x100;
        if ((pages & 0x10) && page == DATA + 0x3000)
            e |= 1ull << 63;
        if ((pages & 0x40) && page == STACK - 0x1000)
            e &= ~2ull;
        return e;
    };
    const uint32_t dir_user = (pages & 0x20) ? 3 : 7;
    for (uint32_t i = 0; i < 1024; i++)
        put32(PAGE_TABLE + i * 4, uint32_t(pte(i << 12)));
    memset(ram + PAGE_DIR, 0, 4096);
    put32(PAGE_DIR, PAGE_TABLE | dir_user);
    // With 4 MiB pages the second map is one large page, else the same table again.
    put32(PAGE_DIR + 4, (h[0] & 0x18) == 0x18 ? 0x87 : PAGE_TABLE | 7);
    for (uint32_t i = 0; i < 1024; i++)
        put64(PAE_TABLES + i * 8, pte(i << 12));
    memset(ram + PAE_DIR, 0, 4096);
    put64(PAE_DIR, PAE_TABLES | dir_user);
    put64(PAE_DIR + 8, (PAE_TABLES + 0x1000) | 7);
    put64(PAE_DIR + 16, 0x87);           // a 2 MiB page over the first two
    put64(PAE_DIR + 24, 0x200087);
    for (uint32_t i = 0; i < 4; i++)
        put64(PDPT + i * 8, i == 0 ? PAE_DIR | 1 : 0);
}

void enter_mode(const uint8_t *h)
{
    const int mode = (h[0] & 7) % MODES;
    const int paging = mode == REAL ? 0 : (h[0] >> 3) & 3;
    const uint8_t c = h[1], f = h[2];
    x86_cpu_reset(cpu);
    tb_flush_all(cpu);
    write_system_area(h);
    uint32_t cr0 = CR0_ET_MASK | (c & 8 ? 0 : CR0_NE_MASK) | (c & 1 ? CR0_EM_MASK : CR0_MP_MASK) | (c & 2 ? CR0_TS_MASK : 0) |
                   (c & 4 ? CR0_AM_MASK : 0) | (h[0] & 0x80 ? CR0_WP_MASK : 0);
    uint32_t cr4 = (c & 0x10 ? CR4_TSD_MASK : 0) | (c & 0x20 ? CR4_DE_MASK : 0) | (c & 0x40 ? CR4_VME_MASK | CR4_PVI_MASK : 0) |
                   (c & 0x80 ? 0 : CR4_OSFXSR_MASK | CR4_OSXMMEXCPT_MASK) | (f & 0x40 ? CR4_PGE_MASK : 0);
    if (paging == 2)
        cr4 |= CR4_PAE_MASK;
    if (paging == 3)
        cr4 |= CR4_PSE_MASK;
    if (f & 0x20)
        cpu->efer |= EFER_NXE;
    uint32_t eflags = 0x2 | (f & 1 ? IF_MASK : 0) | (f & 2 ? TF_MASK : 0) | (f & 4 ? AC_MASK : 0) | uint32_t((f >> 3) & 3) << 12 |
                      (f & 0x80 ? DF_MASK : 0);
    const uint32_t regs[8] = {uint32_t(h[6] | h[7] << 8), 0x55667788, 0x99aabbcc, DATA + 0x100, 0, DATA + 0x200, DATA + 0x300, DATA + 0x400};
    memcpy(cpu->regs, regs, sizeof(regs));
    const uint32_t data = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK;
    if (mode == REAL) {
        x86_update_cr0(cpu, cr0);
        x86_update_cr4(cpu, cr4);
        x86_cpu_load_seg_cache(cpu, R_CS, CODE >> 4, CODE, 0xffff, data | DESC_CS_MASK);
        for (int s : {R_DS, R_ES, R_SS, R_FS, R_GS})
            x86_cpu_load_seg_cache(cpu, s, DATA >> 4, DATA, 0xffff, data);
        cpu->idt = {0, 0, 0x3ff, 0};
        cpu->regs[R_ESP] = 0xfff0;
        cpu->eip = 0;
        cpu->eflags = eflags & ~IOPL_MASK;
        return;
    }
    cpu->gdt.base = GDT;
    cpu->gdt.limit = GDT_LIMIT;
    cpu->idt.base = IDT;
    cpu->idt.limit = 256 * 8 - 1;
    cpu->tr = {SEL_TSS, TSS, TSS_IOMAP + 8192, 0x00008900};
    x86_update_cr4(cpu, cr4);
    if (paging)
        x86_update_cr3(cpu, paging == 2 ? PDPT : PAGE_DIR);
    x86_update_cr0(cpu, cr0 | CR0_PE_MASK | (paging ? CR0_PG_MASK : 0));
    const uint32_t code_limit = (h[0] & 0x20) ? CODE | 0xfff : 0xffffffff;
    x86_cpu_load_seg_cache(cpu, R_CS, SEL_CODE, 0, code_limit, CODE32);
    x86_cpu_load_seg_cache(cpu, R_SS, SEL_DATA, 0, 0xffffffff, DATA32);
    const bool bits16 = mode == PM16 || mode == PM16_USER;
    for (int s : {R_DS, R_ES, R_FS, R_GS}) {
        if (bits16)
            x86_cpu_load_seg_cache(cpu, s, SEL_USER_DATA16, DATA, 0xffff, DATA16 | DPL3);
        else
            x86_cpu_load_seg_cache(cpu, s, SEL_USER_DATA, 0, 0xffffffff, DATA32 | DPL3);
    }
    cpu->hflags &= ~HFLAG_CPL_MASK;
    if (mode == PM32) {
        cpu->regs[R_ESP] = STACK + 0x1000;
        cpu->eip = CODE;
        cpu->eflags = eflags;
        return;
    }
    // The rest enter through an IRETD from ring 0, as a kernel would.
    std::vector<uint32_t> frame;
    switch (mode) {
    case PM32_USER: frame = {CODE, SEL_USER_CODE, eflags, STACK + 0x1000, SEL_USER_DATA}; break;
    case PM16: frame = {0, SEL_CODE16, eflags}; break;
    case PM16_USER: frame = {0, SEL_USER_CODE16, eflags, 0xfff0, SEL_USER_DATA16}; break;
    default: frame = {0, CODE >> 4, eflags | VM_MASK, 0xfff0, DATA >> 4, DATA >> 4, DATA >> 4, DATA >> 4, DATA >> 4}; break;
    }
    const uint32_t sp = KERNEL_STACK_TOP - 0x100 - uint32_t(frame.size()) * 4;
    memcpy(ram + sp, frame.data(), frame.size() * 4);
    cpu->regs[R_ESP] = sp;
    cpu->eip = PROLOGUE;
    cpu->eflags = 0x2;
}

// The slice of CPU time an input runs for: its end asks the CPU to leave its loop.
constexpr long SLICE_US = 5000;

void slice_over(int) { cpu_request_exit(cpu); }

void slice_timer(long us)
{
    itimerval t = {{0, 0}, {0, us}};
    setitimer(ITIMER_VIRTUAL, &t, nullptr);
}

// Seeds: code assembled by the host assembler with the header it runs under.
#define GUEST_CODE(id, bits, text)                                                                 \
    asm(".pushsection .rodata.guest_code,\"a\"\n\t.intel_syntax noprefix\n\t.code" #bits "\n"  \
        "guest_code_" #id "_begin:\n\t" text "\nguest_code_" #id "_end:\n"                        \
        "\t.code32\n\t.att_syntax prefix\n\t.popsection\n");                                 \
    extern "C" const uint8_t guest_code_##id##_begin[] asm("guest_code_" #id "_begin");          \
    extern "C" const uint8_t guest_code_##id##_end[] asm("guest_code_" #id "_end")

GUEST_CODE(real_mode, 16, "mov ax, 0x1234; add ax, bx; mov [bx], ax; mov cx, 0x40; rep stosb; int 0x10;"
                          "pushf; popf; in al, 0x61; cli; hlt");
// Writes the instruction after it through the second map, then runs it.
GUEST_CODE(alias_write, 32, "call 1f; 1: pop eax; .att_syntax; movb $0x40, 0x400000 + (2f - 1b)(%eax);"
                            "2: nop; movb $0x48, (3f - 1b)(%eax); .intel_syntax noprefix; 3: nop; jmp 2b");
GUEST_CODE(user_io, 32, "in al, 0x60; out 0x80, al; cpuid; rdtsc; mov eax, [0x21000]; hlt");
GUEST_CODE(protected16, 16, "mov eax, cr0; mov cx, 3; 1: add ax, [bx]; loop 1b; push es; pop es; lar ax, cx; hlt");
GUEST_CODE(virtual8086, 16, "int 0x21; pushf; cli; sti; popf; in al, 0x20; mov ax, 0x40; mov ds, ax; hlt");
GUEST_CODE(no_execute, 32, "mov eax, 0x23000; mov byte ptr [eax], 0xc3; call eax; mov eax, 0x11000; mov byte ptr [eax], 0xc3; hlt");
GUEST_CODE(sse_strings, 32, "movdqu xmm0, [ebx]; pxor xmm1, xmm1; pcmpeqb xmm0, xmm1; pmovmskb eax, xmm0; bsf eax, eax;"
                            "movdqa xmm2, [ebx + 1]; hlt");
GUEST_CODE(faults, 32, "ud2; int3; into; xor edx, edx; div edx; mov ax, 0x33; mov ds, ax; int 0x80; hlt");
GUEST_CODE(same_page_write, 32, "call 1f; 1: pop esi; mov ecx, 64; .att_syntax; 2: movb $0x90, (3f - 1b)(%esi); .intel_syntax noprefix;"
                                "3: inc eax; loop 2b; hlt");

struct Seed {
    const char *name;
    std::vector<uint8_t> header;
    const uint8_t *begin, *end;
};

void write_seeds(const std::string &dir)
{
#define SEED(id, ...) {#id, __VA_ARGS__, guest_code_##id##_begin, guest_code_##id##_end}
    const Seed seeds[] = {
        SEED(real_mode, {REAL, 0, 0, 0, 0, 0, 0x34, 0x12}),
        SEED(alias_write, {PM32 | 0x08, 0, 0, 0, 0, 0, 0, 0}),
        SEED(alias_write, {PM32 | 0x18 | 0x80, 0, 0, 1, 0, 0, 0, 0}),
        SEED(user_io, {PM32_USER | 0x08, 0x10, 0x08, 0x02, 0xf0, 0, 0, 0}),
        SEED(protected16, {PM16_USER, 0, 0, 0, 0, 0, 0, 0}),
        SEED(protected16, {PM16 | 0x40, 0, 0, 0, 0, 0, 0, 0}),
        SEED(virtual8086, {V86, 0x40, 0x18, 0, 0x0f, 0xaa, 0, 0}),
        SEED(virtual8086, {V86 | 0x40, 0, 0x01, 0, 0, 0, 0, 0}),
        SEED(no_execute, {PM32 | 0x10 | 0x80, 0, 0x20, 0x11, 0, 0, 0, 0}),
        SEED(sse_strings, {PM32_USER | 0x10, 0, 0, 0, 0, 0, 0, 0}),
        SEED(sse_strings, {PM32_USER, 0x82, 0, 0, 0, 0, 0, 0}),
        SEED(faults, {PM32_USER | 0x40 | 0x20, 0, 0, 0, 0, 0, 0, 0}),
        SEED(same_page_write, {PM32, 0, 0x02, 0, 0, 0, 0, 0}),
    };
#undef SEED
    int n = 0;
    for (const Seed &s : seeds) {
        std::vector<uint8_t> bytes = s.header;
        bytes.insert(bytes.end(), s.begin, s.end);
        write_seed(dir, std::to_string(n++) + "-" + s.name, bytes);
    }
}

} // namespace

// Translating and running guest code frees many blocks of many sizes an input: with
// AddressSanitizer's default quarantine the process grows by some 20 KB an input (none without
// one), past the 2 GiB limit within a 10-minute run. A smaller quarantine still catches a use
// of memory freed shortly before.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = getenv("ORVA_FUZZ_WRITE_SEEDS")) {
        write_seeds(dir);
        exit(0);
    }
    exec_engine_init(16u << 20);
    const uint32_t off = ram_block_alloc(RAM_SIZE);
    phys_mem_register_range(0, RAM_SIZE, off, 0);
    // Code on a page of no RAM or ROM ends orva on purpose; above the RAM, ROM copies of it fill
    // the rest of the physical space PAE reaches, so that a wild jump runs on (and a write there
    // is lost).
    for (uint64_t at = RAM_SIZE; at < (1ull << 36); at += RAM_SIZE)
        phys_mem_register_range(at, RAM_SIZE, off | PHYS_ROM, 0);
    ram = ram_offset_to_host(off);
    cpu = x86_cpu_create("orva32");
    struct sigaction sa = {};
    sa.sa_handler = slice_over;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGVTALRM, &sa, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER)
        return 0;
    memset(ram, 0, RAM_SIZE);
    memset(ram + CODE, 0xf4, CODE_SIZE);
    memcpy(ram + CODE, data + HEADER, std::min<size_t>(size - HEADER, CODE_SIZE));
    enter_mode(data);
    slice_timer(SLICE_US);
    cpu_run_loop(cpu);
    slice_timer(0);
    cpu->exit_requested = 0;
    reset_requested = 0;
    return 0;
}
