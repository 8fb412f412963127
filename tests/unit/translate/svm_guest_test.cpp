// A ring-0 hypervisor in guest code runs a nested guest with VMRUN in the engine: CPUID, HLT,
// #UD, ports from the I/O permission map and MSRs from the MSR permission map end the nested guest
// with their exit codes and information words, the hypervisor steps the guest past each and
// injects an interrupt that the nested guest takes before its next instruction; the interrupt
// intercepts and GIF; blocks translated again in guest mode; VMLOAD and VMSAVE; and VMRUN without
// EFER.SVME is #UD.
#include <cstring>
#include <functional>
#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "harness.h"

namespace {

constexpr uint32_t HOST_SAVE = 0x200000, VMCB = 0x210000, IO_MAP = 0x220000, MSR_MAP = 0x224000,
                   GUEST_IDT = 0x230000, GUEST_CODE = HARNESS_CODE + 0x1000, GUEST_HANDLER = HARNESS_CODE + 0x1800;
// In the data region: the handler's counter, the step length and the event to inject after each
// exit, how many exits to take, and the hypervisor's record of each exit (32 bytes).
constexpr uint32_t HANDLER_COUNT = 0x600, SYSENTER_CS_SEEN = 0x604, EXITS_WANTED = 0x6fc, STEPS = 0x700, INJECT = 0x740,
                   EXITS = 0x800;
constexpr int EXIT_COUNT = 9;

// The hypervisor: ESI holds the VMCB and EBP the exit number, which the nested guest leaves alone.
#define SVM_HOST_LOOP                                                                              \
    "mov esi, 0x210000\n\txor ebp, ebp\n1:\n\tmov eax, esi\n\tvmrun\n\t"                             \
    "mov edi, ebp\n\tshl edi, 5\n\t"                                                                \
    "mov eax, [esi+0x70]\n\tmov [edi+0x400800], eax\n\t"   /* exit code */                           \
    "mov eax, [esi+0x78]\n\tmov [edi+0x400804], eax\n\t"   /* EXITINFO1 */                           \
    "mov eax, [esi+0x80]\n\tmov [edi+0x400808], eax\n\t"   /* EXITINFO2 */                           \
    "mov eax, [esi+0x578]\n\tmov [edi+0x40080c], eax\n\t"  /* guest RIP */                           \
    "mov eax, [esi+0xa8]\n\tmov [edi+0x400810], eax\n\t"   /* EVENTINJ */                            \
    "mov eax, [esi+0x88]\n\tmov [edi+0x400814], eax\n\t"   /* EXITINTINFO */                         \
    "mov eax, [0x400600]\n\tmov [edi+0x400818], eax\n\t"   /* handler runs so far */                 \
    "movzx eax, byte ptr [ebp+0x400700]\n\tadd [esi+0x578], eax\n\t"                                 \
    "mov eax, [ebp*4+0x400740]\n\tmov [esi+0xa8], eax\n\t"                                           \
    "inc ebp\n\tcmp ebp, [0x4006fc]\n\tjb 1b"
HARNESS_SNIPPET(svm_host, SVM_HOST_LOOP);
// The same, after the host itself has called the nested guest's code at 0x101000.
HARNESS_SNIPPET(svm_host_after_call, "mov eax, 0x101000\n\tcall eax\n\t" SVM_HOST_LOOP);
constexpr uint32_t HOST_VMRUN = HARNESS_CODE + 9;

// The nested guest. The 4-byte IN from 0x3f6 touches no mapped port and runs; the one from 0x3fe
// reaches 0x401's bit across the map's byte boundary. RDMSR of SYSENTER_CS is let through, its
// write is not.
HARNESS_SNIPPET(svm_nested, "cpuid\n\t"                                              // 0
                            "in al, 0x80\n\t"                                        // 1
                            "mov dx, 0x3f6\n\tin eax, dx\n\tmov dx, 0x3fe\n\tin eax, dx\n\t" // 2
                            "mov ecx, 0x174\n\trdmsr\n\tmov [0x400604], eax\n\twrmsr\n\t"    // 3
                            "mov ecx, 0x10\n\trdmsr\n\t"                             // 4
                            "mov ecx, 0x40000000\n\trdmsr\n\t"                       // 5: outside the map
                            "ud2\n\t"                                                // 6
                            "hlt\n\t"                                                // 7: then an interrupt
                            "hlt");                                                  // 8
HARNESS_SNIPPET(svm_nested_handler, "inc dword ptr [0x400600]\n\tiretd");

void put(uint32_t addr, uint64_t value, uint32_t size) { harness_write_guest(addr, &value, size); }

void put_segment(uint32_t at, const X86SegmentCache &sc)
{
    put(at, sc.selector, 2);
    put(at + 2, ((sc.flags >> 8) & 0xff) | ((sc.flags >> 12) & 0xf00), 2);
    put(at + 4, sc.limit, 4);
    put(at + 8, sc.base, 8);
}

void set_map_bit(uint32_t map, uint32_t bit)
{
    uint8_t byte;
    harness_read_guest(map + bit / 8, &byte, 1);
    byte = uint8_t(byte | (1u << (bit & 7)));
    harness_write_guest(map + bit / 8, &byte, 1);
}

// The nested guest's VMCB: the host's flat segments and control registers, its own IDT, the
// intercepts, and the two permission maps.
void build_vmcb(X86CPUState *cpu)
{
    const std::vector<uint8_t> zeros(0x4000);
    harness_write_guest(VMCB, zeros.data(), 0x1000);
    harness_write_guest(IO_MAP, zeros.data(), 0x3000);
    harness_write_guest(MSR_MAP, zeros.data(), 0x2000);
    harness_write_guest(GUEST_IDT, zeros.data(), 0x800);
    set_map_bit(IO_MAP, 0x80);
    set_map_bit(IO_MAP, 0x401);
    set_map_bit(MSR_MAP, 2 * 0x10);          // TSC: reads
    set_map_bit(MSR_MAP, 2 * 0x174 + 1);     // SYSENTER_CS: writes

    put(VMCB + 0x008, 1u << EXCP06_ILLOP, 4);
    put(VMCB + 0x00c, (1ULL << (0x72 - 0x60)) | (1ULL << (0x78 - 0x60)) | (1ULL << 27) | (1ULL << 28), 8);
    put(VMCB + 0x040, IO_MAP, 8);
    put(VMCB + 0x048, MSR_MAP, 8);
    for (int seg : {R_ES, R_CS, R_SS, R_DS})
        put_segment(VMCB + 0x400 + 0x10 * uint32_t(seg), cpu->segs[seg]);
    put(VMCB + 0x464, cpu->gdt.limit, 4);
    put(VMCB + 0x468, cpu->gdt.base, 8);
    put(VMCB + 0x484, 0x7ff, 4);
    put(VMCB + 0x488, GUEST_IDT, 8);
    put(VMCB + 0x4d0, EFER_SVME, 8);
    put(VMCB + 0x548, cpu->cr[4], 8);
    put(VMCB + 0x550, cpu->cr[3], 8);
    put(VMCB + 0x558, cpu->cr[0], 8);
    put(VMCB + 0x570, 0x2, 8);
    put(VMCB + 0x578, GUEST_CODE, 8);
    put(VMCB + 0x5d8, HARNESS_STACK + 0x400, 8);
    // Vector 0x30: a ring-0 interrupt gate to the handler.
    put(GUEST_IDT + 0x30 * 8, (uint64_t(cpu->segs[R_CS].selector) << 16) | (GUEST_HANDLER & 0xffff) |
                                  (uint64_t((GUEST_HANDLER & 0xffff0000) | 0x8e00) << 32), 8);
    harness_write_guest(GUEST_CODE, svm_nested.begin, svm_nested.size());
    harness_write_guest(GUEST_HANDLER, svm_nested_handler.begin, svm_nested_handler.size());
}

struct Exit {
    uint32_t code, info1, info2, rip, event_inj, exit_int_info, handler_runs;
};

Exit exit_record(const HarnessResult &r, int i)
{
    Exit e;
    memcpy(&e, r.data.data() + EXITS + 32 * uint32_t(i), sizeof(e));
    return e;
}

// The SVM feature survives the harness's resets: the test puts it back.
struct SvmModel {
    X86CPUState *cpu = harness_cpu();
    uint32_t saved = cpu->cpuid_ext3_features;
    SvmModel() { cpu->cpuid_ext3_features |= CPUID_EXT3_SVM; }
    ~SvmModel() { cpu->cpuid_ext3_features = saved; }
};

using CpuSetup = std::function<void(X86CPUState *)>;

// Runs the hypervisor for that many exits; setup changes the VMCB or the CPU last.
HarnessResult run_host(bool svme, uint32_t exits = EXIT_COUNT, const CpuSetup &setup = nullptr, bool paging = false,
                       const Snippet &host = svm_host)
{
    HarnessCase c{.name = "hypervisor", .code = host, .paging = paging, .cpl = 0};
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    if (svme)
        x86_msr_write(cpu, 0xc0000080, EFER_SVME);
    x86_msr_write(cpu, 0xc0010117, HOST_SAVE);
    cpu->sysenter_cs = 0x1234;
    build_vmcb(cpu);
    const uint8_t steps[EXIT_COUNT] = {2, 2, 1, 2, 2, 2, 2, 1, 1};
    harness_write_guest(HARNESS_DATA + STEPS, steps, sizeof(steps));
    uint32_t inject[EXIT_COUNT] = {};
    inject[7] = 0x80000030; // valid, external interrupt, vector 0x30
    harness_write_guest(HARNESS_DATA + INJECT, inject, sizeof(inject));
    put(HARNESS_DATA + HANDLER_COUNT, 0, 4);
    put(HARNESS_DATA + EXITS_WANTED, exits, 4);
    if (setup)
        setup(cpu);
    HarnessResult r = harness_finish_engine();
    cpu->interrupt_request = 0;
    return r;
}

TEST(SvmGuest, HypervisorInterceptsStepsAndInjectsIntoANestedGuest)
{
    SvmModel model;
    const HarnessResult r = run_host(true);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.vector, -1);
    X86CPUState *cpu = harness_cpu();

    const uint32_t in80 = GUEST_CODE + 2, in3fe = GUEST_CODE + 4 + 5 + 4, wrmsr = in3fe + 1 + 5 + 2 + 5;
    const uint32_t tsc = wrmsr + 2 + 5, outside = tsc + 2 + 5, ud2 = outside + 2;
    const struct {
        const char *what;
        Exit expect;
    } rows[EXIT_COUNT] = {
        {"CPUID", {0x72, 0, 0, GUEST_CODE, 0, 0, 0}},
        {"IN AL, 0x80", {0x7b, 0x00800011, in80 + 2, in80, 0, 0, 0}},
        {"IN EAX, DX from 0x3fe", {0x7b, 0x03fe0041, in3fe + 1, in3fe, 0, 0, 0}},
        {"WRMSR SYSENTER_CS", {0x7c, 1, 0, wrmsr, 0, 0, 0}},
        {"RDMSR TSC", {0x7c, 0, 0, tsc, 0, 0, 0}},
        {"RDMSR outside the map", {0x7c, 0, 0, outside, 0, 0, 0}},
        {"UD2", {0x40 + EXCP06_ILLOP, 0, 0, ud2, 0, 0, 0}},
        {"HLT", {0x78, 0, 0, ud2 + 2, 0, 0, 0}},
        // The interrupt ran before the second HLT; the delivery cleared the valid bit.
        {"HLT after the injected interrupt", {0x78, 0, 0, ud2 + 3, 0x30, 0x30, 1}},
    };
    for (int i = 0; i < EXIT_COUNT; i++) {
        const Exit got = exit_record(r, i), &want = rows[i].expect;
        EXPECT_EQ(got.code, want.code) << rows[i].what;
        EXPECT_EQ(got.info1, want.info1) << rows[i].what;
        EXPECT_EQ(got.info2, want.info2) << rows[i].what;
        EXPECT_EQ(got.rip, want.rip) << rows[i].what;
        EXPECT_EQ(got.event_inj, want.event_inj) << rows[i].what;
        EXPECT_EQ(got.exit_int_info, want.exit_int_info) << rows[i].what;
        EXPECT_EQ(got.handler_runs, want.handler_runs) << rows[i].what;
    }
    uint32_t seen;
    memcpy(&seen, r.data.data() + SYSENTER_CS_SEEN, 4);
    EXPECT_EQ(seen, 0x1234u) << "the RDMSR the map lets through";
    EXPECT_EQ(cpu->sysenter_cs, 0x1234u) << "the intercepted WRMSR did not write";

    // Back in the host after every exit: ring 0, protected mode, GIF clear until STGI.
    EXPECT_EQ(r.eip, HARNESS_CODE + svm_host.size());
    EXPECT_FALSE(cpu->hflags & HFLAG_SVMI);
    EXPECT_EQ(cpu->hflags & HFLAG_CPL_MASK, 0u);
    EXPECT_FALSE(cpu->hflags2 & HFLAG2_GIF);
    EXPECT_EQ(r.regs[R_ESP], HARNESS_STACK_TOP);
    uint64_t host_rip = 0;
    harness_read_guest(HOST_SAVE + 0x578, &host_rip, 8);
    EXPECT_EQ(host_rip, HOST_VMRUN + 3) << "the host save area resumes after VMRUN";
    uint64_t guest_rsp = 0;
    harness_read_guest(VMCB + 0x5d8, &guest_rsp, 8);
    EXPECT_EQ(guest_rsp, HARNESS_STACK + 0x400u) << "the interrupt frame was popped by IRETD";
}

TEST(SvmGuest, VmrunWithoutSvmeIsUndefined)
{
    SvmModel model;
    const HarnessResult r = run_host(false);
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.eip, HOST_VMRUN);
    EXPECT_FALSE(harness_cpu()->hflags & HFLAG_SVMI);
}

// INVD's intercept check is part of the translation: code the host ran, where INVD was nothing,
// is translated again for the nested guest, where it exits.
TEST(SvmGuest, CodeTheHostRanIsTranslatedAgainForTheNestedGuest)
{
    SvmModel model;
    const HarnessResult r = run_host(
        true, 1,
        [](X86CPUState *) {
            uint64_t general;
            harness_read_guest(VMCB + 0x00c, &general, 8);
            put(VMCB + 0x00c, general | (1ULL << (0x76 - 0x60)), 8);
            const uint8_t invd_ret[] = {0x0f, 0x08, 0xc3};
            harness_write_guest(GUEST_CODE, invd_ret, sizeof(invd_ret));
        },
        false, svm_host_after_call);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(exit_record(r, 0).code, 0x76u);
    EXPECT_EQ(exit_record(r, 0).rip, GUEST_CODE);
}

// A page fault of the nested guest, intercepted, gives the error code and the address in the
// exit information and leaves CR2 as the hypervisor had it.
TEST(SvmGuest, InterceptedPageFaultReportsTheAddressAndKeepsCr2)
{
    SvmModel model;
    const uint32_t cr2 = 0xc0de0000;
    const HarnessResult r = run_host(
        true, 1,
        [&](X86CPUState *cpu) {
            put(VMCB + 0x008, 1u << EXCP0E_PAGE, 4);
            put(VMCB + 0x640, cr2, 8);
            cpu->cr[2] = 0x1111;
            const uint8_t store_to_hole[] = {0xc7, 0x05, uint8_t(HARNESS_HOLE), uint8_t(HARNESS_HOLE >> 8),
                                             uint8_t(HARNESS_HOLE >> 16), uint8_t(HARNESS_HOLE >> 24), 1, 0, 0, 0};
            harness_write_guest(GUEST_CODE, store_to_hole, sizeof(store_to_hole)); // mov dword [hole], 1
        },
        true);
    ASSERT_EQ(r.vector, -1);
    const Exit got = exit_record(r, 0);
    EXPECT_EQ(got.code, 0x40u + EXCP0E_PAGE);
    EXPECT_EQ(got.info1, 0x2u) << "a supervisor write to a page not present";
    EXPECT_EQ(got.info2, HARNESS_HOLE);
    EXPECT_EQ(got.rip, GUEST_CODE);
    EXPECT_EQ(harness_cpu()->cr[2], cr2) << "the guest's fault did not write CR2";
    uint64_t saved_cr2 = 0;
    harness_read_guest(VMCB + 0x640, &saved_cr2, 8);
    EXPECT_EQ(saved_cr2, cr2);
}

// Interrupts reach the nested guest only with GIF set; each kind exits when intercepted, and a
// virtual interrupt without its intercept is taken through the nested guest's IDT.
void raise_smi(void *, uint32_t, uint32_t) { cpu_request_interrupt(harness_cpu(), INTREQ_SMI); }
void raise_nmi(void *, uint32_t, uint32_t) { cpu_request_interrupt(harness_cpu(), INTREQ_NMI); }

// Ports that raise an SMI (as a chipset's SMI command port does) or an NMI while a test runs.
struct RequestPort {
    uint32_t port;
    RequestPort(uint32_t p, IoPortWriteFn fn) : port(p) { register_ioport_write(port, 1, 1, fn, nullptr); }
    ~RequestPort() { ioport_reset_range(port, 1); }
};

TEST(SvmGuest, InterruptsExitWhenInterceptedAndVirtualOnesAreDelivered)
{
    SvmModel model;
    RequestPort smi(0xb2, raise_smi);
    constexpr uint32_t V_IRQ = 1u << 8, V_INTR_MASKING = 1u << 24;
    struct Row {
        const char *what;
        uint32_t request, intercept_bit, int_ctl, rflags;
        Exit expect;
        bool smi_from_guest = false; // an SMI pending before VMRUN would go to the host
    };
    const Row rows[] = {
        {"external interrupt", INTREQ_HARD, 0, 0, 0x202, {0x60, 0, 0, GUEST_CODE, 0, 0, 0}},
        {"SMI", 0, 2, 0, 0x2, {0x62, 0, 0, GUEST_CODE + 4, 0, 0, 0}, true},
        {"virtual interrupt", 0, 4, V_IRQ | V_INTR_MASKING, 0x202, {0x64, 0, 0, GUEST_CODE, 0, 0, 0}},
        // Taken before CPUID, which then exits; the delivery left its record (type 3, no longer
        // valid) in EVENTINJ, and the request is gone from the saved control word.
        {"virtual interrupt, not intercepted", 0, 63, V_IRQ | V_INTR_MASKING, 0x202,
         {0x72, 0, 0, GUEST_CODE, 0x330, 0x330, 1}},
    };
    for (const Row &row : rows) {
        const HarnessResult r = run_host(true, 1, [&](X86CPUState *cpu) {
            uint64_t general;
            harness_read_guest(VMCB + 0x00c, &general, 8);
            put(VMCB + 0x00c, general | (1ULL << row.intercept_bit), 8);
            put(VMCB + 0x060, row.int_ctl, 4);
            put(VMCB + 0x064, 0x30, 4);
            put(VMCB + 0x570, row.rflags, 8);
            cpu->interrupt_request |= row.request;
            if (row.smi_from_guest) {
                const uint8_t out_and_jump[] = {0xe6, 0xb2, 0xeb, 0x00}; // out 0xb2, al; jmp $+2
                harness_write_guest(GUEST_CODE, out_and_jump, sizeof(out_and_jump));
            }
        });
        ASSERT_FALSE(r.timed_out) << row.what;
        ASSERT_EQ(r.vector, -1) << row.what;
        const Exit got = exit_record(r, 0), &want = row.expect;
        EXPECT_EQ(got.code, want.code) << row.what;
        EXPECT_EQ(got.rip, want.rip) << row.what;
        EXPECT_EQ(got.event_inj, want.event_inj) << row.what;
        EXPECT_EQ(got.exit_int_info, want.exit_int_info) << row.what;
        EXPECT_EQ(got.handler_runs, want.handler_runs) << row.what;
        uint32_t int_ctl;
        harness_read_guest(VMCB + 0x060, &int_ctl, 4);
        EXPECT_EQ(int_ctl & V_IRQ, row.expect.code == 0x64 ? V_IRQ : 0u) << row.what << ": V_IRQ as pending";
    }
}

// CLGI holds an NMI back until STGI; the NMI then arrives after STGI's block.
HARNESS_SNIPPET(gif_nmi, "clgi\n\tout 0xb3, al\n\tjmp 1f\n1:\n\tinc ecx\n\tstgi\n\tjmp 2f\n2:\n\tinc edx");


TEST(SvmGuest, ClgiHoldsAnNmiUntilStgi)
{
    SvmModel model;
    RequestPort nmi(0xb3, raise_nmi);
    HarnessCase c{.name = "CLGI", .code = gif_nmi, .cpl = 0};
    harness_prepare_engine(c);
    x86_msr_write(harness_cpu(), 0xc0000080, EFER_SVME);
    const HarnessResult r = harness_finish_engine();
    EXPECT_EQ(r.vector, EXCP02_NMI);
    EXPECT_EQ(r.regs[R_ECX], HarnessRegs{}.ecx + 1) << "the NMI waited for STGI";
    EXPECT_EQ(r.regs[R_EDX], HarnessRegs{}.edx) << "and came before the next block";
}

// VMLOAD takes FS, GS, TR, LDTR and the system-call MSRs from one VMCB and VMSAVE writes them
// to another; FS-relative code between the two reads through the loaded base.
HARNESS_SNIPPET(svm_load_save, "mov eax, 0x240000\n\tvmload\n\tmov ecx, fs:[0]\n\tmov eax, 0x250000\n\tvmsave");

TEST(SvmGuest, VmloadAndVmsaveMoveTheSegmentsAndMsrs)
{
    SvmModel model;
    constexpr uint32_t FROM = 0x240000, TO = 0x250000;
    HarnessCase c{.name = "VMLOAD/VMSAVE", .code = svm_load_save, .cpl = 0};
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    x86_msr_write(cpu, 0xc0000080, EFER_SVME);
    const std::vector<uint8_t> zeros(0x1000);
    harness_write_guest(FROM, zeros.data(), 0x1000);
    harness_write_guest(TO, zeros.data(), 0x1000);
    const X86SegmentCache fs = {0x33, HARNESS_DATA + 0x40, 0xfff, 0x00409300}, tr = {0x28, 0x8000, 0x67, 0x8b00},
                          ldt = {0x30, 0x9000, 0x1f, 0x8200};
    put_segment(FROM + 0x440, fs);
    put_segment(FROM + 0x450, fs);
    put_segment(FROM + 0x490, tr);
    put_segment(FROM + 0x470, ldt);
    put(FROM + 0x600, 0x0023001000000000ULL, 8);
    put(FROM + 0x628, 0x10, 8);
    put(FROM + 0x630, 0x7000, 8);
    put(FROM + 0x638, 0xc0001234, 8);
    put(HARNESS_DATA + 0x40, 0xfeedface, 4);
    const HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_ECX], 0xfeedfaceu) << "FS's base came from the VMCB";
    EXPECT_EQ(cpu->segs[R_GS].base, fs.base);
    EXPECT_EQ(cpu->tr.base, tr.base);
    EXPECT_EQ(cpu->ldt.selector, ldt.selector);
    EXPECT_EQ(cpu->star, 0x0023001000000000ULL);
    EXPECT_EQ(cpu->sysenter_eip, 0xc0001234u);
    // VMSAVE wrote back the same words.
    for (uint32_t at : {0x440u, 0x450u, 0x470u, 0x490u, 0x600u, 0x628u, 0x630u, 0x638u}) {
        const uint32_t size = at < 0x600 ? 16 : 8; // a segment entry, or one MSR
        uint64_t from[2] = {}, to[2] = {};
        harness_read_guest(FROM + at, from, size);
        harness_read_guest(TO + at, to, size);
        EXPECT_TRUE(from[0] == to[0] && from[1] == to[1]) << std::hex << at;
    }
}

} // namespace
