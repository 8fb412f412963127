// The CPU test harness: the engine run (a CPU in flat protected mode over 8 MB of RAM, an IDT
// whose every gate leads to a stub with a debugger breakpoint, identity paging on request), the
// native run (the same bytes at the same addresses in this process, entered and left through a
// small assembly trampoline, faults caught as signals) and the comparison.
#include "harness.h"

#include <asm/ldt.h>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb.h"

namespace {

// Engine-only system area: GDT, IDT, the exception stubs, the page tables, the TSS and the ring-0
// stack that exceptions from ring 3 switch to.
constexpr uint32_t RAM_SIZE = 8u << 20;
// Offsets from SYS are chosen so that the areas never overlap: the IDT's 256 gates of 8 bytes fill
// 0x10800 to 0x10fff, the stubs 0x11000 to 0x117ff, and the two page tables for 8 MB 0x13000 to
// 0x14fff. More RAM needs more tables, and the TSS at 0x16000 leaves room for only one more.
constexpr uint32_t SYS = 0x00010000;
constexpr uint32_t GDT = SYS, IDT = SYS + 0x800, STUBS = SYS + 0x1000, STUB_SIZE = 8;
constexpr uint32_t PAGE_DIR = SYS + 0x2000, PAGE_TABLES = SYS + 0x3000;
constexpr uint32_t TSS = SYS + 0x6000, KERNEL_STACK_TOP = SYS + 0x8000;
// Selectors: ring-0 code and data, ring-3 code and data, the TSS; FS is an LDT entry natively.
constexpr uint32_t SEL_CODE = 0x08, SEL_DATA = 0x10, SEL_USER_CODE = 0x1b, SEL_USER_DATA = 0x23, SEL_TSS = 0x28;
// Index 0, table bit set (LDT), privilege 3: it must agree with the entry number given to
// modify_ldt in native_setup_once.
constexpr uint32_t SEL_FS = 0x07;
// These are the high descriptor word with the base bits left out: 4 KB granularity, 32-bit,
// present, ring 0. USER_FLAGS is the DPL field set to 3 and is ORed in for ring 3.
constexpr uint32_t CODE_FLAGS = 0x00cf9b00, DATA_FLAGS = 0x00cf9300, USER_FLAGS = 0x6000;
constexpr uint32_t FS_FLAGS = 0x00409300;

// The (i >> 8) term keeps one 256-byte block from repeating the last: with seed 3, byte 0 is 3 and
// byte 256 is 16, where i * 7 alone would give 3 again. An access that is off by a whole block
// therefore still shows.
uint32_t pattern_byte(uint32_t i, uint32_t seed) { return (i * 7 + seed + (i >> 8) * 13) & 0xff; }

void fill_pattern(std::vector<uint8_t> &v, uint32_t seed)
{
    for (uint32_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(pattern_byte(i, seed));
}

// Both runs build their data region here, so they start from equal bytes. The case's patches are
// applied in order over the pattern, a later one winning where two overlap, and bytes that would
// fall past the region are dropped.
std::vector<uint8_t> initial_data(const HarnessCase &c)
{
    std::vector<uint8_t> data(HARNESS_DATA_SIZE);
    fill_pattern(data, 3);
    for (const auto &[offset, bytes] : c.data)
        for (size_t i = 0; i < bytes.size() && offset + i < data.size(); i++)
            data[offset + i] = bytes[i];
    return data;
}

std::vector<uint8_t> initial_stack()
{
    std::vector<uint8_t> stack(4096);
    fill_pattern(stack, 101);
    return stack;
}

std::vector<uint8_t> readonly_page()
{
    std::vector<uint8_t> page(4096);
    fill_pattern(page, 57);
    return page;
}

// FXSAVE images: the form both runs' x87 and SSE state is loaded from and compared in.
struct alignas(16) FxImage {
    uint8_t b[512];
};

// Builds the state both runs start from, so the engine and the host FPU cannot be given different
// inputs. The first f.depth stack registers are marked as holding values; the rest are zero and
// tagged empty.
FxImage fx_image(const HarnessCase &c)
{
    static const HarnessFpu defaults = [] {
        HarnessFpu f;
        for (uint32_t i = 0; i < 8; i++)
            for (uint32_t j = 0; j < 4; j++)
                f.xmm[i][j] = 0x01020304u * (i * 4 + j + 1) ^ 0x9e3779b9u;
        return f;
    }();
    const HarnessFpu &f = c.fpu ? *c.fpu : defaults;
    FxImage im = {};
    // Pushing lowers TOP, so a stack of depth 3 has TOP 5. The tag byte goes by physical register,
    // hence bits 5, 6 and 7 (0xe0), while the register slots below go by stack position. Depth 0
    // wraps to TOP 0 with no tags.
    const uint32_t top = uint32_t(8 - f.depth) & 7;
    const uint16_t fsw = uint16_t(top << 11);
    uint16_t ftw = 0;
    for (int k = 0; k < f.depth; k++)
        ftw |= uint16_t(1u << ((top + k) & 7));
    memcpy(im.b + 0, &f.fcw, 2);
    memcpy(im.b + 2, &fsw, 2);
    memcpy(im.b + 4, &ftw, 2);
    // Reserved MXCSR bits must be clear in the case: FXRSTOR raises a general protection fault on
    // them, and in the trampoline that lies outside the snippet's page, so fault_handler would
    // leave it to the default action.
    memcpy(im.b + 24, &f.mxcsr, 4);
    for (int k = 0; k < f.depth; k++)
        memcpy(im.b + 32 + 16 * k, &f.st[k], 10);
    memcpy(im.b + 160, f.xmm, sizeof(f.xmm));
    return im;
}

// Decodes an image back into fields for comparison. st[k] stays in stack order, ST(k), whereas ftw
// stays in physical order, so a reader needs TOP from fsw to match the two.
HarnessFpuResult fpu_result(const uint8_t *im)
{
    HarnessFpuResult r = {};
    memcpy(&r.fcw, im + 0, 2);
    memcpy(&r.fsw, im + 2, 2);
    r.ftw = im[4];
    memcpy(&r.mxcsr, im + 24, 4);
    for (int k = 0; k < 8; k++)
        memcpy(r.st[k], im + 32 + 16 * k, 10);
    memcpy(r.xmm, im + 160, sizeof(r.xmm));
    return r;
}

// Translates the image into the engine's layout, which keeps TOP apart from the status word, uses
// 1 for an empty tag where the image uses 0, and stores registers by physical number. With TOP 5,
// ST0 goes to fpregs[5] and ST3 wraps to fpregs[0].
void engine_load_fpu(X86CPUState *env, const FxImage &im)
{
    const HarnessFpuResult f = fpu_result(im.b);
    env->fpuc = f.fcw;
    env->fpus = f.fsw & ~0x3800;
    env->fptop = (f.fsw >> 11) & 7;
    for (int i = 0; i < 8; i++)
        env->fptags[i] = !((f.ftw >> i) & 1);
    for (int k = 0; k < 8; k++) {
        X86FpReg &reg = env->fpregs[(env->fptop + k) & 7];
        memset(&reg, 0, sizeof(reg));
        memcpy(reg.raw, f.st[k], 10);
    }
    env->mxcsr = f.mxcsr;
    memcpy(env->xmm_regs, f.xmm, sizeof(f.xmm));
    // The host rounds as the FCW says, like the engine's own state load; the SSE helpers take
    // MXCSR's direction through their own guard.
    fp_set_rounding_mode(int32_t(f.fcw & 0xc00), &env->x87_fpstatus);
}

// The reverse of engine_load_fpu, giving the same form as fpu_result so that harness_check can
// compare field by field. The check also takes TOP from bits 11 to 13 of this fsw.
HarnessFpuResult engine_fpu(const X86CPUState *env)
{
    HarnessFpuResult r = {};
    r.fcw = env->fpuc;
    r.fsw = x86_fpu_status_word(env);
    for (int i = 0; i < 8; i++)
        r.ftw |= uint8_t((env->fptags[i] == 0) << i);
    r.mxcsr = env->mxcsr;
    for (int k = 0; k < 8; k++)
        memcpy(r.st[k], env->fpregs[(env->fptop + k) & 7].raw, 10);
    memcpy(r.xmm, env->xmm_regs, sizeof(r.xmm));
    return r;
}

// For these vectors the CPU pushes an extra word on top of the frame. Both the unwinding in
// harness_finish_engine and the size of the skipped frame in harness_check depend on this list.
bool has_error_code(int vector)
{
    return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17;
}

// SIGALRM ends a run that does not finish: the engine through an exit request, the native run
// by jumping back out of it.
enum class Running { NONE, ENGINE, NATIVE };
// Read by the signal handlers to decide how to react, and set only by Watchdog. NONE means that a
// fault or alarm does not belong to a run.
volatile Running running = Running::NONE;
sigjmp_buf native_jump;
// Stays 0 when the snippet leaves through harness_native_exit; the handlers set it just before
// they jump.
volatile int native_outcome; // 1 fault, 2 time-out

// Filled by fault_handler and meaningful only while native_outcome is 1. The registers are in
// hardware order: EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI.
struct NativeFault {
    uint32_t regs[8], eip, eflags, trapno, err, addr;
    int sig;
    bool has_fx;
    uint8_t fx[512];
} native_fault;

// ---- engine ----

X86CPUState *cpu;
// Host address of guest physical address 0. Because segments are flat and paging is an identity
// map, ram + addr also serves for the guest's linear addresses, such as its ESP.
uint8_t *ram;

void put32(uint32_t addr, uint32_t v) { memcpy(ram + addr, &v, 4); }

void write_system_area(bool paging)
{
    // GDT: null, flat ring-0 code and data, flat ring-3 code and data, the TSS.
    put32(GDT + 0, 0);
    put32(GDT + 4, 0);
    const uint32_t flat[4] = {CODE_FLAGS, DATA_FLAGS, CODE_FLAGS | USER_FLAGS, DATA_FLAGS | USER_FLAGS};
    for (int i = 0; i < 4; i++) {
        put32(GDT + 8 + i * 8, 0x0000ffff);
        put32(GDT + 12 + i * 8, flat[i] | 0x000f0000);
    }
    // A limit of 103 covers exactly the 104 bytes of a 32-bit TSS; 0x8900 marks it present and
    // available.
    put32(GDT + SEL_TSS, ((TSS & 0xffff) << 16) | 103);
    put32(GDT + SEL_TSS + 4, (TSS & 0xff000000) | ((TSS >> 16) & 0xff) | 0x8900);
    memset(ram + TSS, 0, 104);
    // The ring-0 ESP, with SS0 in the next word. The CPU loads both when an exception arrives from
    // ring 3; without them the frame would have no valid stack to go to.
    put32(TSS + 4, KERNEL_STACK_TOP);
    put32(TSS + 8, SEL_DATA);
    put32(TSS + 0x64, 104u << 16); // no I/O bitmap
    // IDT: 256 interrupt gates to one stub each; ring 3 may reach INT3 and INTO, as under Linux.
    for (uint32_t v = 0; v < 256; v++) {
        uint32_t target = STUBS + v * STUB_SIZE;
        // A software interrupt checks the gate's DPL against the CPL. With DPL 0, INT3 in ring 3
        // would arrive as vector 13 instead of 3.
        uint32_t dpl = (v == 3 || v == 4) ? 0x6000 : 0;
        // The target is split over both words: vector 14 has its stub at 0x11070, so 0x1070 goes
        // here and 0x0001 into the upper half of the next word. 0x8e00 is a present 32-bit
        // interrupt gate.
        put32(IDT + v * 8, (SEL_CODE << 16) | (target & 0xffff));
        put32(IDT + v * 8 + 4, (target & 0xffff0000) | 0x8e00 | dpl);
    }
    memset(ram + STUBS, 0xcc, 256 * STUB_SIZE);
    if (!paging)
        return;
    // Identity map of the RAM, user and writable, but for the hole page.
    const uint32_t tables = RAM_SIZE >> 22;
    memset(ram + PAGE_DIR, 0, 4096);
    for (uint32_t t = 0; t < tables; t++) {
        // The tables lie back to back, which harness_pte_address relies on. The low bits 7 mean
        // present, writable and user; the page entries below can then only narrow that.
        put32(PAGE_DIR + t * 4, (PAGE_TABLES + t * 4096) | 7);
        for (uint32_t e = 0; e < 1024; e++) {
            uint32_t page = (t << 22) | (e << 12);
            // The hole gets a non-present entry, and the read-only page loses the writable bit (5
            // is present and user). CR0.WP is not set in harness_enter_flat_mode, so by the x86
            // rules that bit stops writes from ring 3 but not from ring 0.
            uint32_t pte = page == HARNESS_HOLE ? 0 : page == HARNESS_READONLY ? page | 5 : page | 7;
            put32(PAGE_TABLES + t * 4096 + e * 4, pte);
        }
    }
}

// The CPU pointer doubles as the "already done" mark, so one CPU and one RAM block serve all
// cases. The stub breakpoints are inserted only here and have to stay in place between cases,
// since harness_finish_engine recognises exceptions by them.
void engine_setup_once()
{
    if (cpu)
        return;
    exec_engine_init(16u << 20);
    uint32_t off = ram_block_alloc(RAM_SIZE);
    phys_mem_register_range(0, RAM_SIZE, off, 0);
    ram = ram_offset_to_host(off);
    cpu = x86_cpu_create("orva32");
    for (uint32_t v = 0; v < 256; v++)
        breakpoint_insert(cpu, STUBS + v * STUB_SIZE, BP_GDB, nullptr);
}

// Set by harness_prepare_engine and removed by harness_finish_engine, so the two must be called in
// pairs; a second prepare would lose the address of the first breakpoint.
uint32_t end_breakpoint;

void alarm_handler(int)
{
    if (running == Running::ENGINE) {
        cpu_request_exit(cpu);
    } else if (running == Running::NATIVE) {
        native_outcome = 2;
        siglongjmp(native_jump, 1);
    }
}

// Limits the run inside its scope to three seconds of real time. A siglongjmp out of the native
// run lands within that scope, so the destructor still disarms the timer and restores the old
// handler.
struct Watchdog {
    struct sigaction old;
    Watchdog(Running what)
    {
        struct sigaction sa = {};
        sa.sa_handler = alarm_handler;
        // A native snippet may leave any value in ESP, so the handler has to run on the alternate
        // stack rather than on the interrupted one.
        sa.sa_flags = SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old);
        // Set before the timer is armed, so that an alarm always finds the kind of run it has to
        // end. The zero interval below makes the timer fire once.
        running = what;
        itimerval t = {{0, 0}, {3, 0}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Watchdog()
    {
        itimerval t = {};
        setitimer(ITIMER_REAL, &t, nullptr);
        running = Running::NONE;
        sigaction(SIGALRM, &old, nullptr);
    }
};

// ---- native ----

// Why native runs are impossible in this process, or empty when they work.
std::string native_unavailable;

void native_setup_once()
{
    static bool done;
    if (done)
        return;
    // Set before the work, so a failed setup is not tried again: native_unavailable keeps its
    // reason and every later native run returns early.
    done = true;
    auto map = [](uint32_t addr, uint32_t size, int prot) {
        // NOREPLACE makes the kernel refuse an address already in use instead of replacing what is
        // there. Kernels that don't know the flag treat the address as a hint, hence the
        // comparison with the address asked for.
        void *p = mmap(reinterpret_cast<void *>(uintptr_t(addr)), size, prot,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != reinterpret_cast<void *>(uintptr_t(addr))) {
            char buf[96];
            snprintf(buf, sizeof(buf), "cannot map 0x%08x in the test process: %s", addr, strerror(errno));
            native_unavailable = buf;
            return false;
        }
        return true;
    };
    if (!map(HARNESS_CODE, HARNESS_CODE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC) ||
        !map(HARNESS_DATA, HARNESS_DATA_SIZE, PROT_READ | PROT_WRITE) || !map(HARNESS_STACK, 4096, PROT_READ | PROT_WRITE) ||
        !map(HARNESS_READONLY, 4096, PROT_READ | PROT_WRITE))
        return;
    // Filled, so present in the host's page tables (a write faults as a protection fault), then
    // made read-only.
    const std::vector<uint8_t> ro = readonly_page();
    memcpy(reinterpret_cast<void *>(uintptr_t(HARNESS_READONLY)), ro.data(), ro.size());
    mprotect(reinterpret_cast<void *>(uintptr_t(HARNESS_READONLY)), 4096, PROT_READ);
    // FS addresses the data region natively as it does in the engine.
    user_desc d = {};
    // Entry 0 of the LDT is what selector 7 names. Base and limit equal those that
    // harness_enter_flat_mode puts in the engine's FS cache, so an FS-relative operand reaches the
    // same bytes in both runs.
    d.entry_number = 0;
    d.base_addr = HARNESS_DATA;
    d.limit = 0xffff;
    d.seg_32bit = 1;
    d.contents = 0;
    d.read_exec_only = 0;
    d.limit_in_pages = 0;
    d.seg_not_present = 0;
    d.useable = 1;
    if (syscall(SYS_modify_ldt, 1, &d, sizeof(d)) != 0) {
        native_unavailable = std::string("modify_ldt refused the FS segment: ") + strerror(errno);
        return;
    }
    // Static because the kernel keeps using this memory after the function returns. An alternate
    // stack belongs to the thread that sets it, so native runs have to stay on the thread that
    // made the first one.
    static std::vector<uint8_t> alt(65536);
    stack_t ss = {};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
}

// Records the state at a fault in the snippet and jumps back to harness_run_native. The EIP range
// check separates the snippet's faults from those of the harness or the trampoline.
void fault_handler(int sig, siginfo_t *si, void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
    greg_t *g = uc->uc_mcontext.gregs;
    uint32_t eip = uint32_t(g[REG_EIP]);
    if (running != Running::NATIVE || eip < HARNESS_CODE || eip >= HARNESS_CODE + HARNESS_CODE_SIZE) {
        // Not the snippet's: let the default action report it.
        signal(sig, SIG_DFL);
        // Returning restarts the faulting instruction, which now faults again under the default
        // action and ends the process at the true place.
        return;
    }
    const int order[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_UESP, REG_EBP, REG_ESI, REG_EDI};
    for (int i = 0; i < 8; i++)
        native_fault.regs[i] = uint32_t(g[order[i]]);
    native_fault.eip = eip;
    native_fault.eflags = uint32_t(g[REG_EFL]);
    native_fault.trapno = uint32_t(g[REG_TRAPNO]);
    native_fault.err = uint32_t(g[REG_ERR]);
    native_fault.addr = uint32_t(uintptr_t(si->si_addr));
    native_fault.sig = sig;
    // The interrupted FPU state is in the signal frame: the FXSAVE image follows the 112-byte
    // FSAVE header when its magic word (at 110) is 0.
    const uint8_t *fp = reinterpret_cast<const uint8_t *>(uc->uc_mcontext.fpregs);
    native_fault.has_fx = fp && fp[110] == 0 && fp[111] == 0;
    if (native_fault.has_fx)
        memcpy(native_fault.fx, fp + 112, 512);
    // Set after the record is complete and before the jump, which does not come back.
    native_outcome = 1;
    siglongjmp(native_jump, 1);
}

} // namespace

// The trampoline's shared words (reached by absolute address from the assembly below).
extern "C" {
// FXSAVE and FXRSTOR fault on an operand that is not aligned to 16 bytes.
alignas(16) uint8_t harness_fx_in[512], harness_fx_out[512], harness_fx_host[512];
// Indexed in hardware register order, so ESP is word 4, at byte 16. The assembly uses these byte
// offsets directly, and the order must match the regs arrays that fill and read them.
uint32_t harness_in[8], harness_in_eflags, harness_out[8], harness_out_eflags;
uint32_t harness_host_esp, harness_entry, harness_scratch[64];
uint16_t harness_saved_fs, harness_fs_selector = SEL_FS;
// EAX is loaded late because it carries the FS selector first, and ESP last because the flags are
// popped from the host stack. The loads after popfl are plain moves, which leave the flags alone,
// and the final jump pushes nothing, so the snippet's stack is untouched.
void harness_native_enter();
// ESP is stored and moved to the end of harness_scratch before pushfl, so that the push does not
// alter the snippet's stack, which is compared later. Only moves come before pushfl, so the
// snippet's flags survive until then.
void harness_native_exit();
}

// Seen from C++, the pair acts as one ordinary call: enter jumps to the snippet, and exit's ret
// returns to enter's caller. The callee-saved registers, FS, the FPU state and a clear direction
// flag must all be given back, as the calling convention and the host code expect. GS is left
// alone, so in the snippet it is still the host's.
asm(R"(
    .text
    .globl harness_native_enter
    .type harness_native_enter, @function
harness_native_enter:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movw %fs, harness_saved_fs
    movl %esp, harness_host_esp
    fxsave harness_fx_host
    fxrstor harness_fx_in
    movw harness_fs_selector, %ax
    movw %ax, %fs
    pushl harness_in_eflags
    popfl
    movl harness_in+4, %ecx
    movl harness_in+8, %edx
    movl harness_in+12, %ebx
    movl harness_in+20, %ebp
    movl harness_in+24, %esi
    movl harness_in+28, %edi
    movl harness_in+0, %eax
    movl harness_in+16, %esp
    jmp *harness_entry
    .globl harness_native_exit
    .type harness_native_exit, @function
harness_native_exit:
    movl %eax, harness_out+0
    movl %esp, harness_out+16
    movl $harness_scratch+256, %esp
    pushfl
    popl harness_out_eflags
    movl %ecx, harness_out+4
    movl %edx, harness_out+8
    movl %ebx, harness_out+12
    movl %ebp, harness_out+20
    movl %esi, harness_out+24
    movl %edi, harness_out+28
    cld
    fxsave harness_fx_out
    fxrstor harness_fx_host
    movw harness_saved_fs, %ax
    movw %ax, %fs
    movl harness_host_esp, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

X86CPUState *harness_cpu()
{
    engine_setup_once();
    return cpu;
}

void harness_write_guest(uint32_t addr, const void *bytes, uint32_t size) { phys_mem_rw(addr, const_cast<void *>(bytes), int(size), 1); }

void harness_read_guest(uint32_t addr, void *bytes, uint32_t size) { phys_mem_rw(addr, bytes, int(size), 0); }

// Puts the CPU into a known mode with fresh system tables; callers load registers and memory
// afterwards. Pass 0 or 3 as cpl: other values would get ring-0 segments with a CPL that doesn't
// match them.
void harness_enter_flat_mode(bool paging, int cpl)
{
    engine_setup_once();
    x86_cpu_reset(cpu);
    write_system_area(paging);
    // The tables, code and data are written through the host pointer, so blocks translated from
    // earlier contents must not be reused.
    tb_flush_all(cpu);
    cpu->gdt.base = GDT;
    // Covers the six built-in descriptors (0x2f). Since each call sets it back, descriptors added
    // with harness_put_descriptor have to be added after this call.
    cpu->gdt.limit = SEL_TSS + 7;
    cpu->idt.base = IDT;
    cpu->idt.limit = 256 * 8 - 1;
    // CR3 has to point to the tables before CR0 turns paging on.
    if (paging)
        x86_update_cr3(cpu, PAGE_DIR);
    // Like the host's: a coprocessor that reports errors as #MF, and SSE enabled.
    x86_update_cr0(cpu, CR0_PE_MASK | CR0_MP_MASK | CR0_ET_MASK | CR0_NE_MASK | (paging ? CR0_PG_MASK : 0));
    // OSFXSR enables the SSE instructions, and OSXMMEXCPT makes an unmasked SSE exception arrive
    // as vector 19 instead of as an invalid opcode.
    x86_update_cr4(cpu, CR4_OSFXSR_MASK | CR4_OSXMMEXCPT_MASK);
    const bool user = cpl == 3;
    const uint32_t dpl = user ? USER_FLAGS : 0;
    x86_cpu_load_seg_cache(cpu, R_CS, user ? SEL_USER_CODE : SEL_CODE, 0, 0xffffffff, CODE_FLAGS | dpl);
    for (int seg : {R_SS, R_DS, R_ES, R_GS})
        x86_cpu_load_seg_cache(cpu, seg, user ? SEL_USER_DATA : SEL_DATA, 0, 0xffffffff, DATA_FLAGS | dpl);
    // Only the segment cache is filled; no LDT is built in guest memory for this selector.
    x86_cpu_load_seg_cache(cpu, R_FS, SEL_FS, HARNESS_DATA, 0xffff, FS_FLAGS | dpl);
    // The TR cache keeps the descriptor's flags as LTR read them: an available 32-bit TSS.
    cpu->tr = {SEL_TSS, TSS, 103, 0x00008900};
    cpu->hflags = (cpu->hflags & ~HFLAG_CPL_MASK) | uint32_t(cpl);
    cpu->eflags = 0x2;
}

// Leaves the CPU ready at the snippet's first byte without running it, so a test can change state
// before it calls harness_finish_engine.
void harness_prepare_engine(const HarnessCase &c)
{
    harness_enter_flat_mode(c.paging, c.cpl);
    std::vector<uint8_t> data = initial_data(c), stack = initial_stack();
    memcpy(ram + HARNESS_DATA, data.data(), data.size());
    memcpy(ram + HARNESS_STACK, stack.data(), stack.size());
    const std::vector<uint8_t> ro = readonly_page();
    memcpy(ram + HARNESS_READONLY, ro.data(), ro.size());
    // INT3 filler: a jump to a wrong place in the page ends as vector 3 instead of running
    // leftovers. The native run fills its page the same way.
    memset(ram + HARNESS_CODE, 0xcc, HARNESS_CODE_SIZE);
    memcpy(ram + c.code_at, c.code.begin, c.code.size());
    const HarnessRegs &r = c.regs;
    const uint32_t regs[8] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi};
    memcpy(cpu->regs, regs, sizeof(regs));
    cpu->eip = c.code_at;
    // Ring 3 runs with interrupts enabled, as the host process does (nothing here raises one).
    cpu->eflags = (c.eflags & (HARNESS_ARITH_FLAGS | HARNESS_DF)) | 0x2 | (c.cpl == 3 ? IF_MASK : 0);
    engine_load_fpu(cpu, fx_image(c));
    end_breakpoint = c.code_at + c.code.size();
    breakpoint_insert(cpu, end_breakpoint, BP_GDB, nullptr);
}

// Runs until a breakpoint and then undoes exception delivery, so that the result shows the state
// at the fault, as a signal frame does natively, and not the state at the stub.
HarnessResult harness_finish_engine()
{
    HarnessResult res;
    int exit;
    {
        Watchdog w(Running::ENGINE);
        exit = cpu_run_loop(cpu);
    }
    breakpoint_remove(cpu, end_breakpoint, BP_GDB);
    memcpy(res.regs, cpu->regs, sizeof(res.regs));
    res.eflags = cpu->eflags;
    res.eip = cpu->eip;
    // The end breakpoint and the stub breakpoints both give EXIT_DEBUG; any other exit, including
    // the one the watchdog asks for, counts as not finished.
    res.timed_out = exit != EXIT_DEBUG;
    if (!res.timed_out && cpu->eip != end_breakpoint && cpu->eip >= STUBS && cpu->eip < STUBS + 256 * STUB_SIZE) {
        // For example, EIP 0x11070 is 0x70 past STUBS, and 0x70 / 8 gives vector 14.
        res.vector = int((cpu->eip - STUBS) / STUB_SIZE);
        uint32_t sp = cpu->regs[R_ESP];
        if (has_error_code(res.vector)) {
            // The error code lies on top of the frame; stepping over it leaves sp at EIP, followed
            // by CS and EFLAGS.
            memcpy(&res.error_code, ram + sp, 4);
            sp += 4;
        }
        uint32_t cs;
        memcpy(&res.eip, ram + sp, 4);
        memcpy(&cs, ram + sp + 4, 4);
        memcpy(&res.eflags, ram + sp + 8, 4);
        // A ring-0 exception does not push ESP, so the old value is the address just above the
        // frame. With an error code, 16 bytes were pushed: sp has moved up 4 and 12 more reach the
        // start.
        res.regs[R_ESP] = sp + 12;
        // From ring 3 the frame went to the ring-0 stack and holds the interrupted ESP.
        if ((cs & 3) == 3)
            memcpy(&res.regs[R_ESP], ram + sp + 12, 4);
        if (res.vector == EXCP0E_PAGE)
            res.fault_address = cpu->cr[2];
    }
    res.fpu = engine_fpu(cpu);
    res.data.assign(ram + HARNESS_DATA, ram + HARNESS_DATA + HARNESS_DATA_SIZE);
    res.stack.assign(ram + HARNESS_STACK, ram + HARNESS_STACK + 4096);
    return res;
}

HarnessResult harness_run_engine(const HarnessCase &c)
{
    harness_prepare_engine(c);
    return harness_finish_engine();
}

HarnessResult harness_run_native(const HarnessCase &c)
{
    // A failed EXPECT does not stop the function: the snippet would still run at HARNESS_CODE.
    EXPECT_EQ(c.code_at, HARNESS_CODE) << "native runs use the code page";
    native_setup_once();
    HarnessResult res;
    if (!native_unavailable.empty()) {
        // No run took place, and data and stack keep their defaults. harness_check tests
        // native_unavailable first, before it indexes them.
        res.timed_out = true;
        return res;
    }
    std::vector<uint8_t> data = initial_data(c), stack = initial_stack();
    auto *code = reinterpret_cast<uint8_t *>(uintptr_t(HARNESS_CODE));
    memset(code, 0xcc, HARNESS_CODE_SIZE);
    memcpy(code, c.code.begin, c.code.size());
    // The native run leaves through a jump to the trampoline's exit right after the snippet.
    uint8_t *tail = code + c.code.size();
    // A near jump counts from its own end, five bytes after tail; unsigned wrap-around makes
    // backward distances come out right. The snippet must leave those five bytes free in the code
    // region.
    uint32_t rel = uint32_t(uintptr_t(harness_native_exit)) - uint32_t(uintptr_t(tail + 5));
    tail[0] = 0xe9;
    memcpy(tail + 1, &rel, 4);
    __builtin___clear_cache(reinterpret_cast<char *>(code), reinterpret_cast<char *>(tail + 5));
    memcpy(reinterpret_cast<void *>(uintptr_t(HARNESS_DATA)), data.data(), data.size());
    memcpy(reinterpret_cast<void *>(uintptr_t(HARNESS_STACK)), stack.data(), stack.size());
    // Unmapping an empty range succeeds, so this can be repeated for each run. Accesses here fault
    // natively; the engine faults at the same address only when the case asks for paging.
    munmap(reinterpret_cast<void *>(uintptr_t(HARNESS_HOLE)), 4096);
    // Read once so that the page is present again should the host have dropped it.
    (void)*reinterpret_cast<volatile const uint8_t *>(uintptr_t(HARNESS_READONLY));

    const HarnessRegs &r = c.regs;
    const uint32_t regs[8] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi};
    memcpy(harness_in, regs, sizeof(regs));
    harness_in_eflags = (c.eflags & (HARNESS_ARITH_FLAGS | HARNESS_DF)) | 0x202;
    harness_entry = HARNESS_CODE;
    const FxImage fx = fx_image(c);
    memcpy(harness_fx_in, fx.b, 512);

    struct sigaction sa = {}, old[5];
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    const int sigs[5] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
    for (int i = 0; i < 5; i++)
        sigaction(sigs[i], &sa, &old[i]);

    native_outcome = 0;
    {
        Watchdog w(Running::NATIVE);
        // The second argument saves the signal mask, so the jump out of a handler also unblocks
        // the signal being handled. The jump skips harness_native_exit, and siglongjmp does not
        // restore FS or the host's FXSAVE state, so the else branch does.
        if (sigsetjmp(native_jump, 1) == 0)
            harness_native_enter();
        else
            asm volatile("movw %0, %%fs\n\tfxrstor harness_fx_host" : : "r"(harness_saved_fs) : "memory");
    }
    for (int i = 0; i < 5; i++)
        sigaction(sigs[i], &old[i], nullptr);

    if (native_outcome == 0) {
        memcpy(res.regs, harness_out, sizeof(res.regs));
        res.eflags = harness_out_eflags;
        // The trampoline records no EIP; reaching it means that the snippet ran to its end, which
        // is where the engine's end breakpoint stops.
        res.eip = HARNESS_CODE + c.code.size();
        res.fpu = fpu_result(harness_fx_out);
    } else if (native_outcome == 1) {
        if (native_fault.has_fx)
            res.fpu = fpu_result(native_fault.fx);
        memcpy(res.regs, native_fault.regs, sizeof(res.regs));
        res.eflags = native_fault.eflags;
        res.eip = native_fault.eip;
        // Linux reports the x86 vector number here, so it compares directly with the engine's stub
        // index.
        res.vector = int(native_fault.trapno);
        if (has_error_code(res.vector))
            res.error_code = native_fault.err;
        if (res.vector == EXCP0E_PAGE)
            res.fault_address = native_fault.addr;
    } else {
        res.timed_out = true;
    }
    res.data.assign(reinterpret_cast<uint8_t *>(uintptr_t(HARNESS_DATA)),
                    reinterpret_cast<uint8_t *>(uintptr_t(HARNESS_DATA + HARNESS_DATA_SIZE)));
    res.stack.assign(reinterpret_cast<uint8_t *>(uintptr_t(HARNESS_STACK)),
                     reinterpret_cast<uint8_t *>(uintptr_t(HARNESS_STACK + 4096)));
    return res;
}

namespace {

// Only decorates failure messages, so each failure gives an empty string instead of an error.
// Addresses are shown from HARNESS_CODE even if the case places its code elsewhere.
std::string disassembly(const Snippet &s)
{
    // An array, not a pointer to a literal, because mkstemp writes the chosen name into it.
    char path[] = "/tmp/harness-snippet-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    if (write(fd, s.begin, s.size()) != ssize_t(s.size())) {
        close(fd);
        unlink(path);
        return "";
    }
    close(fd);
    std::string cmd = "objdump -D -b binary -mi386 -Mintel --adjust-vma=" + std::to_string(HARNESS_CODE) + " " + path +
                      " 2>/dev/null | sed -n '/<.data>:/,$p' | tail -n +2";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    unlink(path);
    return out;
}

const char *const reg_names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

} // namespace

std::string harness_describe(const HarnessCase &c)
{
    std::ostringstream o;
    char buf[128];
    o << "case \"" << c.name << "\", snippet " << c.code.name << ":\n    " << c.code.source << "\n";
    o << "bytes:";
    for (uint32_t i = 0; i < c.code.size(); i++) {
        snprintf(buf, sizeof(buf), " %02x", c.code.begin[i]);
        o << buf;
    }
    o << "\n" << disassembly(c.code);
    const HarnessRegs &r = c.regs;
    const uint32_t regs[8] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi};
    o << "initial:";
    for (int i = 0; i < 8; i++) {
        snprintf(buf, sizeof(buf), " %s=%08x", reg_names[i], regs[i]);
        o << buf;
    }
    // Shows the flags as the case gives them; the runs mask them and add fixed bits before use.
    snprintf(buf, sizeof(buf), " eflags=%08x cpl=%d%s\n", c.eflags, c.cpl, c.paging ? " paging" : "");
    o << buf;
    return o.str();
}

// For example, 0x00401000 is page 0x401, so its entry is at 0x13000 + 0x1004 = 0x14004, the second
// entry of the second table. Valid only for addresses below RAM_SIZE.
uint32_t harness_pte_address(uint32_t addr) { return PAGE_TABLES + (addr >> 12) * 4; }

// The low three selector bits (table and privilege) are ignored for the address. Selector 0x33
// writes at offset 0x30 and raises the limit from 0x2f to 0x37. Offsets must stay below 0x800,
// where the IDT starts, and the GDT base must already be set by harness_enter_flat_mode.
void harness_put_descriptor_words(uint32_t selector, uint32_t e1, uint32_t e2)
{
    engine_setup_once();
    const uint32_t d[2] = {e1, e2};
    harness_write_guest(cpu->gdt.base + (selector & ~7u), d, 8);
    if ((selector | 7) > cpu->gdt.limit)
        cpu->gdt.limit = selector | 7;
}

// Scatters base and limit as the descriptor format wants: base 0x12345678 with limit 0xabcde gives
// 0x5678bcde and 0x120a0034, the latter ORed with flags. Limit bits above the twentieth are
// dropped.
void harness_put_descriptor(uint32_t selector, uint32_t base, uint32_t limit, uint32_t flags)
{
    harness_put_descriptor_words(selector, (base << 16) | (limit & 0xffff),
                                 (base & 0xff000000) | ((base >> 16) & 0xff) | (limit & 0xf0000) | flags);
}

// Translates without running. The block flags come from the CPU's present mode, so the wanted mode
// has to be entered first; the caller's tb is overwritten.
std::string harness_translate_ops(std::vector<uint8_t> bytes, TranslatedBlock &tb, uint64_t extra_flags)
{
    engine_setup_once();
    // An x86 instruction has at most 15 bytes, so the padding keeps the decoder from reading
    // leftovers of an earlier test, even after a truncated last instruction.
    bytes.resize(bytes.size() + 16, 0xcc);
    harness_write_guest(HARNESS_CODE, bytes.data(), uint32_t(bytes.size()));
    tb = {};
    tb.pc = HARNESS_CODE;
    tb.flags = x86_block_flags(cpu) | extra_flags;
    return harness_translate_block_ops(tb);
}

// The ops stay in the shared tcg_ctx, and they are dumped before another block can replace them.
// cpu_current is set only for the duration of the translation.
std::string harness_translate_block_ops(TranslatedBlock &tb, bool search_pc)
{
    engine_setup_once();
    cpu_current = cpu;
    tcg_begin_block(&tcg_ctx);
    if (search_pc)
        x86_translate_block_search_pc(cpu, &tb);
    else
        x86_translate_block(cpu, &tb);
    cpu_current = nullptr;
    return harness_dump_ops();
}

// Counts overlapping matches, as the search resumes one character on: "aa" occurs twice in "aaa".
// An empty pattern matches at each position and once at the end.
size_t harness_count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string harness_dump_ops()
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    tcg_dump_ops(&tcg_ctx, f);
    // The buffer and size of a memory stream are valid only after a flush or close, so the string
    // is built after this; the buffer is then the caller's to free.
    fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}

::testing::AssertionResult harness_check(const HarnessCase &c)
{
    HarnessResult e = harness_run_engine(c);
    HarnessResult n = harness_run_native(c);
    std::ostringstream diff;
    bool bad = false;
    char buf[160];
    auto row = [&](const char *name, uint32_t ev, uint32_t nv, bool compared = true) {
        bool differs = compared && ev != nv;
        bad |= differs;
        snprintf(buf, sizeof(buf), "  %-12s engine %08x  native %08x%s\n", name, ev, nv, differs ? "   <-- differs" : "");
        diff << buf;
    };
    // Must come before any comparison: without a native run, n.data and n.stack are not filled and
    // the loops below would index past their end.
    if (!native_unavailable.empty())
        return ::testing::AssertionFailure() << "no native run: " << native_unavailable;
    if (e.timed_out || n.timed_out) {
        bad = true;
        diff << "  did not finish:" << (e.timed_out ? " engine" : "") << (n.timed_out ? " native" : "") << "\n";
    }
    row("vector", uint32_t(e.vector), uint32_t(n.vector));
    // A page fault's error code tells the privilege; natively that is always ring 3.
    uint32_t err_mask = e.vector == EXCP0E_PAGE && c.cpl != 3 ? ~4u : ~0u;
    // A ring-0 write to the hole gives error code 2 in the engine and 6 natively; with the user
    // bit masked out both read 2.
    row("error code", e.error_code & err_mask, n.error_code & err_mask);
    row("fault addr", e.fault_address, n.fault_address);
    for (int i = 0; i < 8; i++)
        row(reg_names[i], e.regs[i], n.regs[i]);
    row("eip", e.eip, n.eip);
    row("eflags&mask", e.eflags & c.flags_mask, n.eflags & c.flags_mask);
    row("fcw", e.fpu.fcw, n.fpu.fcw);
    row("fsw&mask", e.fpu.fsw & c.fsw_mask, n.fpu.fsw & c.fsw_mask);
    row("ftw", e.fpu.ftw, n.fpu.ftw);
    row("mxcsr&mask", e.fpu.mxcsr & c.mxcsr_mask, n.fpu.mxcsr & c.mxcsr_mask);
    for (int k = 0; k < 8; k++) {
        // Only registers that hold a value count; an empty one keeps stale bits.
        uint32_t phys = ((e.fpu.fsw >> 11) + uint32_t(k)) & 7;
        // Tags go by physical register: with TOP 5, ST1 is register 6. A register that only one
        // side marks as filled is compared too.
        bool valid = (e.fpu.ftw >> phys) & 1 || (n.fpu.ftw >> phys) & 1;
        uint64_t em, nm;
        uint16_t ex, nx;
        // The 80-bit value is split into a 64-bit significand and 16 bits of sign and exponent.
        // Comparing bits, not numbers, tells -0 from +0 and one NaN from another.
        memcpy(&em, e.fpu.st[k], 8);
        memcpy(&ex, e.fpu.st[k] + 8, 2);
        memcpy(&nm, n.fpu.st[k], 8);
        memcpy(&nx, n.fpu.st[k] + 8, 2);
        bool differs = valid && (em != nm || ex != nx);
        bad |= differs;
        if (valid) {
            snprintf(buf, sizeof(buf), "  st%d          engine %04x:%016llx  native %04x:%016llx%s\n", k, ex,
                     (unsigned long long)em, nx, (unsigned long long)nm, differs ? "   <-- differs" : "");
            diff << buf;
        }
    }
    for (int i = 0; i < 8; i++) {
        bool differs = memcmp(e.fpu.xmm[i], n.fpu.xmm[i], 16) != 0;
        bad |= differs;
        if (differs) {
            const uint32_t *ev = e.fpu.xmm[i], *nv = n.fpu.xmm[i];
            snprintf(buf, sizeof(buf), "  xmm%d         engine %08x%08x%08x%08x  native %08x%08x%08x%08x   <-- differs\n", i,
                     ev[3], ev[2], ev[1], ev[0], nv[3], nv[2], nv[1], nv[0]);
            diff << buf;
        }
    }
    for (uint32_t i = 0; i < HARNESS_DATA_SIZE; i++) {
        if (e.data[i] != n.data[i]) {
            bad = true;
            snprintf(buf, sizeof(buf), "  data+%04x    engine %02x  native %02x   <-- differs\n", i, e.data[i], n.data[i]);
            diff << buf;
        }
    }
    // At ring 0 the engine delivered an exception by pushing its frame below ESP; natively the
    // frame went to the signal stack. Those bytes are not compared.
    uint32_t frame_low = 0, frame_high = 0;
    if (e.vector >= 0 && c.cpl != 3) {
        // The interrupted ESP is the upper end of the frame, which takes 12 bytes, or 16 with an
        // error code. In the other cases both bounds stay 0 and no byte is skipped.
        frame_high = e.regs[R_ESP];
        frame_low = frame_high - (has_error_code(e.vector) ? 16 : 12);
    }
    for (uint32_t i = 0; i < 4096; i++) {
        uint32_t a = HARNESS_STACK + i;
        if (a >= frame_low && a < frame_high)
            continue;
        if (e.stack[i] != n.stack[i]) {
            bad = true;
            snprintf(buf, sizeof(buf), "  stack+%03x   engine %02x  native %02x   <-- differs\n", i, e.stack[i], n.stack[i]);
            diff << buf;
        }
    }
    if (!bad)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << harness_describe(c) << "final states:\n" << diff.str();
}
