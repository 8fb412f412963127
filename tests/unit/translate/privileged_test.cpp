// The privileged and system instructions in the engine: privileged instructions refused at
// CPL 3 (against the host CPU), MSRs, counters and CPUID, SYSENTER/SYSEXIT, control registers, HLT
// and its wake-up, descriptor-table loads and stores, LAR/LSL/VERR/VERW over a table of
// descriptors, the debug registers with DR6, machine-check delivery, the availability rules of
// the SVM instructions, the exit codes of what a nested guest intercepts, and which of these
// instructions end their block.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

// ---- running at ring 0 ----

using CpuSetup = std::function<void(X86CPUState *)>;

// Runs a case in the engine with a change of the CPU made after the harness set it up.
HarnessResult run_engine(const HarnessCase &c, const CpuSetup &setup = nullptr)
{
    // The callback sits between prepare and finish: by then registers, descriptor tables and guest
    // memory are in place and the snippet has not started. A change made before the prepare call
    // would be lost to whatever the harness sets up there.
    harness_prepare_engine(c);
    // An empty std::function tests false, and calling one would throw, so the default nullptr has
    // to be skipped here.
    if (setup)
        setup(harness_cpu());
    return harness_finish_engine();
}

// Most tests go through this: the snippet runs at ring 0, and its own name serves as the case
// name. Cases that need guest data, ring 3 or another load address build their HarnessCase
// themselves.
HarnessResult run0(const Snippet &code, HarnessRegs regs = {}, const CpuSetup &setup = nullptr, bool paging = false)
{
    HarnessCase c{.name = code.name, .code = code, .regs = regs, .paging = paging, .cpl = 0};
    return run_engine(c, setup);
}

// The first address after the snippet, for code loaded at HARNESS_CODE. Tests subtract the length
// of the last instruction to name its start: end_of(efer_then_svm) - 3 is the final three-byte
// CLGI. The real-mode tests load at REAL_CODE and cannot use it.
uint32_t end_of(const Snippet &s) { return HARNESS_CODE + s.size(); }

// The offset counts from HARNESS_DATA. EBX starts at data + 0x100 unless a case changes it, so
// what a snippet stores at [ebx+8] is read back with offset 0x108. The copy goes through memcpy
// because offsets such as 0x102 are not aligned; offset + 4 must stay within r.data.
uint32_t data32(const HarnessResult &r, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, r.data.data() + offset, 4);
    return v;
}

// The two-byte counterpart of data32, used for the limit that SGDT and SIDT store ahead of the
// base.
uint16_t data16(const HarnessResult &r, uint32_t offset)
{
    uint16_t v;
    memcpy(&v, r.data.data() + offset, 2);
    return v;
}

// CPUID feature words and machine-check registers survive the harness's resets: a test that
// changes them puts them back.
struct SavedModel {
    // This has to stay the first member: the initializers below read through it, and members are
    // initialized in the order they are declared.
    X86CPUState *cpu = harness_cpu();
    uint32_t ext = cpu->cpuid_ext_features, ext2 = cpu->cpuid_ext2_features, ext3 = cpu->cpuid_ext3_features;
    uint64_t mcg_cap = cpu->mcg_cap, mcg_ctl = cpu->mcg_ctl;
    // Ten banks of four words each, the layout in which the machine-check test addresses
    // mce_banks[bank * 4 + k].
    uint64_t banks[40];
    SavedModel() { memcpy(banks, cpu->mce_banks, sizeof(banks)); }
    // Restoring in the destructor covers the early return of a failed ASSERT as well, so a test
    // that declares a SavedModel before its first change cannot pass that change on to the next
    // test.
    ~SavedModel()
    {
        cpu->cpuid_ext_features = ext;
        cpu->cpuid_ext2_features = ext2;
        cpu->cpuid_ext3_features = ext3;
        cpu->mcg_cap = mcg_cap;
        cpu->mcg_ctl = mcg_ctl;
        memcpy(cpu->mce_banks, banks, sizeof(banks));
    }
};

// ---- #GP for every privileged instruction at CPL 3, against the host ----

HARNESS_SNIPPET(p_hlt, "inc eax\n\thlt");
// Each snippet of this group starts with INC EAX, so the refused instruction is the second one.
// The comparison then also covers that the INC was completed and that the reported EIP is that of
// the second instruction, not of the start of the block.
HARNESS_SNIPPET(p_clts, "inc eax\n\tclts");
HARNESS_SNIPPET(p_invd, "inc eax\n\tinvd");
HARNESS_SNIPPET(p_wbinvd, "inc eax\n\twbinvd");
HARNESS_SNIPPET(p_wrmsr, "inc eax\n\twrmsr");
HARNESS_SNIPPET(p_rdmsr, "inc eax\n\trdmsr");
HARNESS_SNIPPET(p_read_cr0, "inc eax\n\tmov eax, cr0");
HARNESS_SNIPPET(p_write_cr3, "inc eax\n\tmov cr3, eax");
HARNESS_SNIPPET(p_read_dr7, "inc eax\n\tmov eax, dr7");
HARNESS_SNIPPET(p_write_dr0, "inc eax\n\tmov dr0, eax");
HARNESS_SNIPPET(p_lmsw, "inc eax\n\tlmsw ax");
HARNESS_SNIPPET(p_invlpg, "inc eax\n\tinvlpg [ebx]");
HARNESS_SNIPPET(p_lgdt, "inc eax\n\tlgdt [ebx]");
HARNESS_SNIPPET(p_lidt, "inc eax\n\tlidt [ebx]");
HARNESS_SNIPPET(p_lldt, "inc eax\n\tlldt ax");
HARNESS_SNIPPET(p_ltr, "inc eax\n\tltr ax");
// CLI and STI are judged by IOPL rather than by ring 0 alone: they raise #GP here because CPL 3 is
// numerically above the IOPL of 0.
HARNESS_SNIPPET(p_cli, "inc eax\n\tcli");
HARNESS_SNIPPET(p_sti, "inc eax\n\tsti");

// The cases name no ring, and a HarnessCase runs at CPL 3 unless told otherwise.
TEST(SystemPrivilege, RingZeroInstructionsRaiseGpAtCpl3)
{
    const HarnessCase cases[] = {
        {"HLT", p_hlt},           {"CLTS", p_clts},           {"INVD", p_invd},
        {"WBINVD", p_wbinvd},     {"WRMSR", p_wrmsr},         {"RDMSR", p_rdmsr},
        {"MOV EAX, CR0", p_read_cr0}, {"MOV CR3, EAX", p_write_cr3}, {"MOV EAX, DR7", p_read_dr7},
        {"MOV DR0, EAX", p_write_dr0}, {"LMSW", p_lmsw},       {"INVLPG", p_invlpg},
        {"LGDT", p_lgdt},         {"LIDT", p_lidt},           {"LLDT", p_lldt},
        {"LTR", p_ltr},           {"CLI at IOPL 0", p_cli},   {"STI at IOPL 0", p_sti},
    };
    harness_expect_all(cases);
}

// Forms that do not exist are refused at CPL 3 by the privilege test before the ModRM byte.
HARNESS_SNIPPET(u_read_cr5, ".byte 0x0f, 0x20, 0xe8");
// The third byte is ModRM, split 2:3:3 into mod, reg and rm. 0xC8 is 11 001 000, so reg 1 asks for
// CR1 with EAX as the other operand; 0xE8 above is 11 101 000, CR5.
HARNESS_SNIPPET(u_read_cr1, ".byte 0x0f, 0x20, 0xc8");
// 0x03 is 00 000 011: reg names the existing CR0, but mod 0 with rm 3 means memory at [EBX]. What
// is tested is the memory form, not the register number.
HARNESS_SNIPPET(u_cr_memory, ".byte 0x0f, 0x20, 0x03");
HARNESS_SNIPPET(u_read_dr4, ".byte 0x0f, 0x21, 0xe0");
HARNESS_SNIPPET(u_write_dr5, ".byte 0x0f, 0x23, 0xe8");
HARNESS_SNIPPET(u_dr_memory, ".byte 0x0f, 0x23, 0x03");
HARNESS_SNIPPET(u_rdpmc, "rdpmc");
HARNESS_SNIPPET(u_group7_reg0, ".byte 0x0f, 0x01, 0xc0");
// With reg 1, rm 0 and rm 1 are MONITOR and MWAIT (0xC8 and 0xC9 below); rm 2 is the first
// encoding after them.
HARNESS_SNIPPET(u_group7_reg1_rm2, ".byte 0x0f, 0x01, 0xca");
HARNESS_SNIPPET(u_group7_reg2, ".byte 0x0f, 0x01, 0xd0");
HARNESS_SNIPPET(u_group7_reg5, ".byte 0x0f, 0x01, 0xe8");
// 0xF8 is SWAPGS, which exists in 64-bit mode alone. Its neighbour 0xF9 is RDTSCP, so reg 7 has to
// be told apart by rm.
HARNESS_SNIPPET(u_group7_reg7_rm0, ".byte 0x0f, 0x01, 0xf8");
HARNESS_SNIPPET(u_rdtscp, ".byte 0x0f, 0x01, 0xf9");
HARNESS_SNIPPET(u_group6_reg6, ".byte 0x0f, 0x00, 0xf0");
HARNESS_SNIPPET(u_rsm, "rsm");
HARNESS_SNIPPET(u_monitor, ".byte 0x0f, 0x01, 0xc8");
HARNESS_SNIPPET(u_mwait, ".byte 0x0f, 0x01, 0xc9");

TEST(SystemPrivilege, UndefinedFormsAndTheirOrderAgainstThePrivilegeTest)
{
    struct Row {
        const char *name;
        const Snippet &code;
        int cpl;
        int vector;
    };
    // Several snippets appear at both rings, which is what shows the order of the tests: the same
    // bytes give #UD at CPL 0 and #GP at CPL 3. RDPMC has a third combination, CPL 3 with CR4.PCE
    // set, which TimeStampCounterAndTscAux covers.
    const Row rows[] = {
        {"MOV from CR5", u_read_cr5, 0, EXCP06_ILLOP},
        {"MOV from CR1", u_read_cr1, 0, EXCP06_ILLOP},
        {"MOV CR with a memory ModRM", u_cr_memory, 0, EXCP06_ILLOP},
        {"MOV from DR4", u_read_dr4, 0, EXCP06_ILLOP},
        {"MOV to DR5", u_write_dr5, 0, EXCP06_ILLOP},
        {"MOV DR with a memory ModRM", u_dr_memory, 0, EXCP06_ILLOP},
        {"MOV from CR5 at CPL 3", u_read_cr5, 3, EXCP0D_GPF},
        {"MOV CR memory form at CPL 3", u_cr_memory, 3, EXCP0D_GPF},
        {"MOV from DR4 at CPL 3", u_read_dr4, 3, EXCP0D_GPF},
        {"RDPMC at CPL 0: no counters", u_rdpmc, 0, EXCP06_ILLOP},
        {"RDPMC at CPL 3 with CR4.PCE clear", u_rdpmc, 3, EXCP0D_GPF},
        {"0F 01 C0", u_group7_reg0, 0, EXCP06_ILLOP},
        {"0F 01 CA", u_group7_reg1_rm2, 0, EXCP06_ILLOP},
        {"0F 01 D0", u_group7_reg2, 0, EXCP06_ILLOP},
        {"0F 01 /5", u_group7_reg5, 0, EXCP06_ILLOP},
        {"0F 01 F8", u_group7_reg7_rm0, 0, EXCP06_ILLOP},
        {"RDTSCP without the feature", u_rdtscp, 0, EXCP06_ILLOP},
        {"0F 00 /6", u_group6_reg6, 0, EXCP06_ILLOP},
        {"RSM outside system-management mode", u_rsm, 0, EXCP06_ILLOP},
        {"MONITOR without the feature", u_monitor, 0, EXCP06_ILLOP},
        {"MWAIT without the feature", u_mwait, 0, EXCP06_ILLOP},
    };
    for (const Row &row : rows) {
        HarnessCase c{.name = row.name, .code = row.code, .cpl = row.cpl};
        const HarnessResult r = harness_run_engine(c);
        EXPECT_EQ(r.vector, row.vector) << row.name;
        // Both exceptions are faults, so EIP must still point at the refused instruction, here the
        // first of the snippet. The error code is 0 in either case: #UD has none and these #GPs
        // name no selector.
        EXPECT_EQ(r.eip, HARNESS_CODE) << row.name;
        EXPECT_EQ(r.error_code, 0u) << row.name;
    }
}

// ---- MSRs, counters, CPUID ----

// EDX:EAX into the MSR named by ECX, then read back into EDX:EAX.
HARNESS_SNIPPET(msr_round_trip, "wrmsr\n\txor eax, eax\n\tmov edx, 0x5a5a5a5a\n\trdmsr");

// Between its WRMSR and RDMSR the snippet overwrites EAX with 0 and EDX with 0x5A5A5A5A. An RDMSR
// that left EDX alone would therefore show 0x5A5A5A5A, so an expected high half of 0 proves that
// the register was written.
TEST(SystemMsr, RoundTripsThroughTheGuest)
{
    struct Row {
        const char *name;
        uint32_t index, low, high;
        uint32_t read_low, read_high;
    };
    // A write is EDX:EAX, so the first row sends 0x9ABCDEF0_12345678 and gets 0x5678 back. EFER
    // takes nothing because its bits depend on CPUID features this model lacks;
    // WrmsrOfEferEndsTheBlock adds the SVM feature before it sets SVME. The last rows pin that
    // unserved MSRs read as 0 instead of raising #GP.
    const Row rows[] = {
        {"SYSENTER_CS keeps 16 bits", 0x174, 0x12345678, 0x9abcdef0, 0x5678, 0},
        {"SYSENTER_ESP keeps 32 bits", 0x175, 0x12345678, 0x9abcdef0, 0x12345678, 0},
        {"SYSENTER_EIP keeps 32 bits", 0x176, 0x87654321, 1, 0x87654321, 0},
        {"PAT keeps 64 bits", 0x277, 0x00070406, 0x00070406, 0x00070406, 0x00070406},
        {"MTRR variable base 2", 0x204, 0x12345006, 0x0000000f, 0x12345006, 0x0000000f},
        {"MTRR variable mask 7", 0x20f, 0xfff00800, 0x0000000f, 0xfff00800, 0x0000000f},
        {"MTRR fixed 4K at F8000", 0x26f, 0x05050505, 0x06060606, 0x05050505, 0x06060606},
        {"MTRR default type", 0x2ff, 0x00000c06, 0, 0x00000c06, 0},
        {"STAR", 0xc0000081, 0xdeadbeef, 0x00230010, 0xdeadbeef, 0x00230010},
        {"EFER: nothing writable on this model", 0xc0000080, 0xffffffff, 0xffffffff, 0, 0},
        {"TSC_AUX reads back what was written", 0xc0000103, 0x00000042, 0, 0x42, 0},
        {"performance status ignores the write", 0x198, 1, 2, 0x3e8, 0x400},
        {"the time-stamp counter MSR is not served", 0x10, 0x1000, 0, 0, 0},
        {"an unknown MSR reads 0 and ignores writes", 0x12345, 0xffffffff, 0xffffffff, 0, 0},
    };
    for (const Row &row : rows) {
        // ECX is not touched by the snippet, so the index given here selects the same MSR for the
        // write and for the read.
        const HarnessResult r = run0(msr_round_trip, {.eax = row.low, .ecx = row.index, .edx = row.high});
        EXPECT_EQ(r.vector, -1) << row.name;
        EXPECT_EQ(r.regs[R_EAX], row.read_low) << row.name;
        EXPECT_EQ(r.regs[R_EDX], row.read_high) << row.name;
    }
}

// Turns EFER.SVME on and runs CLGI/STGI right after it: they exist only under SVME, which is
// part of the block key, so the block must end at the WRMSR.
HARNESS_SNIPPET(efer_then_svm,
                "mov ecx, 0xc0000080\n\trdmsr\n\tor eax, 0x1000\n\twrmsr\n\tclgi\n\tmov esi, 1\n\tstgi\n\t"
                "and eax, 0xffffefff\n\twrmsr\n\tclgi");

// Both directions are tested. Had the block gone on past the first WRMSR, CLGI would have been
// translated under the old key and refused, leaving ESI unset. Had it gone on past the second, the
// last CLGI would have run instead of raising #UD.
TEST(SystemMsr, WrmsrOfEferEndsTheBlock)
{
    SavedModel saved;
    // Without the feature bit the write to EFER would not keep SVME, and the first CLGI would
    // already fault.
    saved.cpu->cpuid_ext3_features |= CPUID_EXT3_SVM;
    const HarnessResult r = run0(efer_then_svm);
    // CLGI and STGI ran, then SVME went off again and the last CLGI no longer exists.
    EXPECT_EQ(r.regs[R_ESI], 1u);
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    // CLGI is three bytes long, so this is the start of the last one. The first CLGI raises the
    // same vector when it fails, and it is the address that tells the two apart.
    EXPECT_EQ(r.eip, end_of(efer_then_svm) - 3);
    EXPECT_EQ(saved.cpu->efer & EFER_SVME, 0u);
}

// The first reading is moved to EDI:ESI because the second RDTSC overwrites EDX:EAX.
HARNESS_SNIPPET(tsc_pair, "rdtsc\n\tmov esi, eax\n\tmov edi, edx\n\trdtsc");
HARNESS_SNIPPET(tsc_aux,
                "mov ecx, 0xc0000103\n\tmov eax, 0x1234abcd\n\tmov edx, 0x77\n\twrmsr\n\txor ecx, ecx\n\trdtscp");

TEST(SystemCounters, TimeStampCounterAndTscAux)
{
    HarnessResult r = run0(tsc_pair);
    ASSERT_EQ(r.vector, -1);
    const uint64_t first = (uint64_t(r.regs[R_EDI]) << 32) | r.regs[R_ESI];
    const uint64_t second = (uint64_t(r.regs[R_EDX]) << 32) | r.regs[R_EAX];
    // Equal readings are allowed, since the counter need not advance between two neighbouring
    // instructions.
    EXPECT_GE(second, first);

    SavedModel saved;
    saved.cpu->cpuid_ext2_features |= CPUID_EXT2_RDTSCP;
    // The snippet clears ECX after the WRMSR, so the MSR index cannot be mistaken for a result,
    // and it writes 0x77 to the high half, which must not show up in ECX.
    r = run0(tsc_aux);
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_ECX], 0x1234abcdu) << "RDTSCP returns the low half of TSC_AUX";

    // CR4.TSD keeps the counter from ring 3; PCE lets ring 3 reach RDPMC, which has no counters.
    HarnessCase user{.name = "RDTSC at CPL 3 with TSD", .code = tsc_pair};
    r = run_engine(user, [](X86CPUState *cpu) { x86_update_cr4(cpu, cpu->cr[4] | CR4_TSD_MASK); });
    EXPECT_EQ(r.vector, EXCP0D_GPF);
    EXPECT_EQ(r.eip, HARNESS_CODE);
    HarnessCase pmc{.name = "RDPMC at CPL 3 with PCE", .code = u_rdpmc};
    r = run_engine(pmc, [](X86CPUState *cpu) { x86_update_cr4(cpu, cpu->cr[4] | CR4_PCE_MASK); });
    // #UD instead of the #GP seen with PCE clear: the privilege test was passed, and the lack of
    // counters then decided.
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
}

HARNESS_SNIPPET(cpuid_insn, "cpuid");

// The check has two stages. The loop compares the guest's CPUID with x86_cpu_cpuid, which shows
// that the instruction hands its result on unchanged. The rest compares leaves 0 and 1 with the
// CPU state and the model table, which shows that the values themselves are right.
TEST(SystemCpuid, ResultsComeFromTheModel)
{
    X86CPUState *cpu = harness_cpu();
    // Leaf 4 also takes an index in ECX. ECX is set to 0 to match the 0 passed to x86_cpu_cpuid;
    // with the harness's default ECX the two sides could be asked different questions.
    for (uint32_t leaf : {0u, 1u, 2u, 3u, 4u, 0x80000000u, 0x80000001u, 0x80000002u, 0x80000004u}) {
        const HarnessResult r = run0(cpuid_insn, {.eax = leaf, .ecx = 0});
        const X86CpuidResult want = x86_cpu_cpuid(cpu, leaf, 0);
        EXPECT_EQ(r.regs[R_EAX], want.eax) << std::hex << leaf;
        EXPECT_EQ(r.regs[R_EBX], want.ebx) << std::hex << leaf;
        EXPECT_EQ(r.regs[R_ECX], want.ecx) << std::hex << leaf;
        EXPECT_EQ(r.regs[R_EDX], want.edx) << std::hex << leaf;
    }
    const HarnessResult r = run0(cpuid_insn, {.eax = 1, .ecx = 0});
    EXPECT_EQ(r.regs[R_EDX], cpu->cpuid_features);
    EXPECT_EQ(r.regs[R_ECX], cpu->cpuid_ext_features);
    EXPECT_EQ(r.regs[R_EAX], cpu->cpuid_version);
    // The harness's CPU is the "orva32" model: its row gives leaf 1.
    const X86CPUModelDef *row = nullptr;
    // Looked up by name, so that new or reordered rows in the model table do not disturb the test.
    // The ASSERT below stops it before a missing row is dereferenced.
    for (const X86CPUModelDef &def : x86_cpu_models)
        if (strcmp(def.name, "orva32") == 0)
            row = &def;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(r.regs[R_EDX], row->features);
    EXPECT_EQ(r.regs[R_ECX], row->ext_features | CPUID_EXT_HYPERVISOR) << "the model adds the hypervisor bit";
    // Leaf 1 packs stepping into bits 0-3, model into 4-7 and family into 8-11; family 6, model 3,
    // stepping 4 would read 0x634. The comparison holds as long as the model's numbers fit in four
    // bits each.
    EXPECT_EQ((r.regs[R_EAX] >> 8) & 0xf, uint32_t(row->family));
    EXPECT_EQ((r.regs[R_EAX] >> 4) & 0xf, uint32_t(row->model));
    EXPECT_EQ(r.regs[R_EAX] & 0xf, uint32_t(row->stepping));
    const HarnessResult v = run0(cpuid_insn, {.eax = 0, .ecx = 0});
    EXPECT_EQ(v.regs[R_EAX], row->level);
    // The vendor string runs through EBX, EDX and ECX in that order, so the second word is found
    // in EDX and the third in ECX.
    EXPECT_EQ(v.regs[R_EBX], cpu->cpuid_vendor1);
    EXPECT_EQ(v.regs[R_EDX], cpu->cpuid_vendor2);
    EXPECT_EQ(v.regs[R_ECX], cpu->cpuid_vendor3);
}

// ---- SYSENTER and SYSEXIT ----

// Ring 0 sets the MSRs and leaves for ring 3 with SYSEXIT; ring 3 notes its segments and comes
// back with SYSENTER, where ring 0 notes its own.
HARNESS_SNIPPET(sysexit_sysenter,
                "call 1f\n1:\n\tpop ebp\n\t"
                "mov ecx, 0x174\n\tmov eax, 0x08\n\txor edx, edx\n\twrmsr\n\t"
                "mov ecx, 0x175\n\tmov eax, 0x500700\n\twrmsr\n\t"
                "mov ecx, 0x176\n\tlea eax, [ebp + 3f - 1b]\n\twrmsr\n\t"
                "lea edx, [ebp + 2f - 1b]\n\tmov ecx, 0x500600\n\tsysexit\n"
                "2:\n\txor esi, esi\n\tmov si, cs\n\txor edi, edi\n\tmov di, ss\n\tmov ebx, esp\n\tsysenter\n"
                "3:\n\txor eax, eax\n\tmov ax, cs\n\txor ecx, ecx\n\tmov cx, ss\n\tmov edx, esp");

// The snippet finds its own address with CALL and POP EBP and derives the two entry points from
// it: label 2 goes into EDX, where SYSEXIT takes EIP from, and label 3 into the SYSENTER_EIP MSR.
// Each side copies its selectors and ESP into registers that the other side leaves alone, so all
// six values survive to the end.
TEST(SystemSysenter, SysexitToRing3AndSysenterBack)
{
    const HarnessResult r = run0(sysexit_sysenter);
    ASSERT_EQ(r.vector, -1);
    // SYSEXIT derives its selectors from SYSENTER_CS, here 0x08: CS is 0x08 + 16 with RPL 3, 0x1B,
    // and SS is 0x08 + 24 with RPL 3, 0x23.
    EXPECT_EQ(r.regs[R_ESI], 0x1bu) << "ring 3 CS";
    EXPECT_EQ(r.regs[R_EDI], 0x23u) << "ring 3 SS";
    EXPECT_EQ(r.regs[R_EBX], 0x500600u) << "ring 3 ESP from ECX";
    // SYSENTER loads CS from the MSR as it is and SS from the next descriptor, 0x08 + 8. The GDT
    // has to keep these four segments in this order for the pair to work.
    EXPECT_EQ(r.regs[R_EAX], 0x08u) << "ring 0 CS";
    EXPECT_EQ(r.regs[R_ECX], 0x10u) << "ring 0 SS";
    EXPECT_EQ(r.regs[R_EDX], 0x500700u) << "ring 0 ESP from SYSENTER_ESP";
    X86CPUState *cpu = harness_cpu();
    EXPECT_EQ(cpu->hflags & HFLAG_CPL_MASK, 0u);
    // SYSENTER clears IF on entry, so the ring-0 side starts with interrupts off.
    EXPECT_EQ(cpu->eflags & IF_MASK, 0u);
}

HARNESS_SNIPPET(sysenter_insn, "inc eax\n\tsysenter");
HARNESS_SNIPPET(sysexit_insn, "inc eax\n\tsysexit");

TEST(SystemSysenter, FaultsWithoutTheMsrAndAtRing3)
{
    HarnessResult r = run0(sysenter_insn);
    EXPECT_EQ(r.vector, EXCP0D_GPF) << "SYSENTER_CS 0";
    EXPECT_EQ(r.eip, HARNESS_CODE + 1);
    HarnessCase user{.name = "SYSEXIT at CPL 3", .code = sysexit_insn};
    // SYSEXIT also raises #GP when SYSENTER_CS is 0. A valid value here leaves the ring as the one
    // possible cause.
    r = run_engine(user, [](X86CPUState *cpu) { cpu->sysenter_cs = 0x08; });
    EXPECT_EQ(r.vector, EXCP0D_GPF);
    EXPECT_EQ(r.eip, HARNESS_CODE + 1);
}

// ---- control registers ----

HARNESS_SNIPPET(cr0_ts_clts, "mov eax, cr0\n\tor eax, 8\n\tmov cr0, eax\n\tmov ecx, cr0\n\tclts\n\tmov edx, cr0");
HARNESS_SNIPPET(lmsw_zero, "mov eax, cr0\n\tor eax, 0xe\n\tmov cr0, eax\n\txor eax, eax\n\tlmsw ax\n\tmov ecx, cr0");
// The doubleword is filled with ones first, so the two bytes that SMSW must not touch can be seen:
// for a low CR0 half of 0x0011 it has to read 0xFFFF0011 afterwards.
HARNESS_SNIPPET(smsw_forms, "smsw eax\n\tmov dword ptr [ebx], 0xffffffff\n\tsmsw [ebx]");
HARNESS_SNIPPET(cr2_cr4, "mov cr2, esi\n\tmov ecx, cr2\n\tmov eax, cr4\n\tor eax, 0x80\n\tmov cr4, eax\n\tmov edx, cr4");
HARNESS_SNIPPET(lock_cr0, ".byte 0xf0, 0x0f, 0x20, 0xc0");
HARNESS_SNIPPET(cache_noops, "invd\n\twbinvd\n\tinc eax");

TEST(SystemControlRegisters, MovesClts_LmswSmsw)
{
    HarnessResult r = run0(cr0_ts_clts);
    EXPECT_TRUE(r.regs[R_ECX] & CR0_TS_MASK);
    EXPECT_FALSE(r.regs[R_EDX] & CR0_TS_MASK);
    // TS was set before the first read and cleared by CLTS before the second. Apart from that bit
    // the two values must agree, so CLTS changed nothing else.
    EXPECT_EQ(r.regs[R_ECX] & ~CR0_TS_MASK, r.regs[R_EDX]);

    r = run0(lmsw_zero);
    // The 0xE set beforehand is MP, EM and TS. LMSW is then given 0 in all four low bits, which
    // also asks for PE to be cleared; PE has to stay, as LMSW can set it but not clear it.
    EXPECT_EQ(r.regs[R_ECX] & 0xf, CR0_PE_MASK) << "LMSW clears MP, EM and TS but not PE";

    r = run0(smsw_forms, {.eax = 0x11223344});
    // CR0 can be taken from the CPU after the run because the snippet does not write it.
    const uint32_t cr0 = harness_cpu()->cr[0];
    EXPECT_EQ(r.regs[R_EAX], 0x11220000u | (cr0 & 0xffff)) << "SMSW EAX changes only AX";
    EXPECT_EQ(data32(r, 0x100), 0xffff0000u | (cr0 & 0xffff)) << "SMSW to memory stores a word";

    r = run0(cr2_cr4, {.esi = 0xcafe1234});
    EXPECT_EQ(r.regs[R_ECX], 0xcafe1234u);
    EXPECT_EQ(r.regs[R_EDX], r.regs[R_EAX]);
    EXPECT_TRUE(harness_cpu()->cr[4] & CR4_PGE_MASK);

    r = run0(cache_noops);
    EXPECT_EQ(r.vector, -1);
    // The INC at the end shows that execution went on past INVD and WBINVD: EAX starts as
    // 0x11223344.
    EXPECT_EQ(r.regs[R_EAX], 0x11223345u);
}

TEST(SystemControlRegisters, LockMovCr0ReachesCr8OnlyWithCr8Legacy)
{
    SavedModel saved;
    HarnessResult r = run0(lock_cr0, {.eax = 0xffffffff});
    EXPECT_EQ(r.vector, EXCP06_ILLOP) << "without cr8legacy LOCK MOV CR0 is undefined";
    saved.cpu->cpuid_ext3_features |= 1u << 4;
    // The virtual task priority is set to 7 so that a read from the wrong source would give 7
    // instead of 0. EAX starts with all bits set, so the 0 expected below must have been written.
    r = run0(lock_cr0, {.eax = 0xffffffff}, [](X86CPUState *cpu) { cpu->v_tpr = 7; });
    // No local APIC here: CR8 reads the task priority, 0.
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EAX], 0u);
}

// With CR4.PGE on, a CR3 write drops the translations of pages not marked global and keeps
// those of global ones, as the hardware may; INVLPG drops a global one too. Page G (EDI, its
// page-table entry at ESI) is made global, page N (EDI + 0x2000, entry at EBP) is not; both are
// read, then mapped to the page after them, then CR3 is written.
HARNESS_SNIPPET(cr3_keeps_global,
                "mov eax, cr4\n\tor eax, 0x80\n\tmov cr4, eax\n\tor dword ptr [esi], 0x100\n\t"
                "mov eax, [edi]\n\tmov eax, [edi + 0x2000]\n\tadd dword ptr [esi], 0x1000\n\t"
                "add dword ptr [ebp], 0x1000\n\tmov ecx, cr3\n\tmov cr3, ecx\n\tmov ebx, [edi]\n\t"
                "mov edx, [edi + 0x2000]\n\tinvlpg [edi]\n\tmov ecx, [edi]");

// G is set in the page-table entry before the first read, because the translation takes it from
// the entry when the page is walked. Adding 0x1000 to an entry moves its frame on by one page and
// keeps the flags, so the page at data + 0x1000 then shows data + 0x2000, and data + 0x3000 shows
// data + 0x4000.
TEST(SystemControlRegisters, Cr3WriteKeepsGlobalPagesOnly)
{
    HarnessCase c{.name = "CR3 write with global pages", .code = cr3_keeps_global, .paging = true, .cpl = 0};
    // The distance of 0x2000 is built into the snippet, which reads the second page at [edi +
    // 0x2000]. It also leaves a page between the two for the first one to be remapped to.
    const uint32_t global = HARNESS_DATA + 0x1000, other = HARNESS_DATA + 0x3000;
    c.regs.edi = global;
    c.regs.esi = harness_pte_address(global);
    c.regs.ebp = harness_pte_address(other);
    const HarnessResult r = harness_run_engine(c);
    ASSERT_EQ(r.vector, -1);
    // If a page and its successor began with the same word, the old and the new translation would
    // give the same result and the checks below would prove nothing.
    ASSERT_NE(data32(r, 0x1000), data32(r, 0x2000));
    ASSERT_NE(data32(r, 0x3000), data32(r, 0x4000));
    EXPECT_EQ(r.regs[R_EBX], data32(r, 0x1000)) << "the global page's translation is kept";
    EXPECT_EQ(r.regs[R_EDX], data32(r, 0x4000)) << "the other page is walked anew";
    EXPECT_EQ(r.regs[R_ECX], data32(r, 0x2000)) << "after INVLPG the global page is walked anew";
}

// A page that came back into its TLB slot from the victims, after a global page had the slot,
// is not kept by a CR3 write: N (EDI, entry at EBP) and the global page G (EBX, entry at ESI)
// share a slot; N, G and N again are read, then N is mapped to the page after it.
HARNESS_SNIPPET(cr3_drops_victim,
                "mov eax, cr4\n\tor eax, 0x80\n\tmov cr4, eax\n\tor dword ptr [esi], 0x100\n\t"
                "mov eax, [edi]\n\tmov eax, [ebx]\n\tmov eax, [edi]\n\tadd dword ptr [ebp], 0x1000\n\t"
                "mov ecx, cr3\n\tmov cr3, ecx\n\tmov edx, [edi]");

TEST(SystemControlRegisters, Cr3WriteDropsAPageBackFromTheVictims)
{
    HarnessCase c{.name = "CR3 write after a victim swap", .code = cr3_drops_victim, .paging = true, .cpl = 0};
    // 0x100000 is 256 pages, so the low eight bits of both page numbers are equal. The reads of N,
    // G and N again make G push N out of the slot and N come back into it. If the slot kept the
    // mark G left there, the CR3 write would spare N and EDX would hold the old page's word.
    const uint32_t page = HARNESS_DATA + 0x3000, global = page - 0x100000; // one TLB slot
    c.regs.edi = page;
    c.regs.ebp = harness_pte_address(page);
    c.regs.ebx = global;
    c.regs.esi = harness_pte_address(global);
    const HarnessResult r = harness_run_engine(c);
    ASSERT_EQ(r.vector, -1);
    ASSERT_NE(data32(r, 0x3000), data32(r, 0x4000));
    EXPECT_EQ(r.regs[R_EDX], data32(r, 0x4000)) << "the page is walked anew";
}

// Code on a page whose mapping changes: a function at EDI (its page-table entry at ESI) returns
// 1, and the page after it holds one that returns 2. After the entry is pointed at that page, a
// CR3 write must bring the new code for a page that is not global, whose block the jump cache
// held; a global page keeps its translation and its block until INVLPG.
const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> remapped_code = {
    {0x1000, {0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3}}, {0x2000, {0xb8, 0x02, 0x00, 0x00, 0x00, 0xc3}}};

// The two functions are MOV EAX, imm32 and RET, with 1 and 2 as the constant. The first call makes
// a block from the old page and its result is saved in EBX; after the remapping and the CR3 write
// the same CALL EDI must not find that block again.
HARNESS_SNIPPET(cr3_remaps_code,
                "call edi\n\tmov ebx, eax\n\tadd dword ptr [esi], 0x1000\n\tmov ecx, cr3\n\tmov cr3, ecx\n\t"
                "call edi");
// Three calls of one address, with the results in EBX, EDX and EAX in that order. Between the
// first and the second comes a CR3 write, between the second and the third an INVLPG.
HARNESS_SNIPPET(cr3_keeps_global_code,
                "mov eax, cr4\n\tor eax, 0x80\n\tmov cr4, eax\n\tor dword ptr [esi], 0x100\n\tcall edi\n\t"
                "mov ebx, eax\n\tadd dword ptr [esi], 0x1000\n\tmov ecx, cr3\n\tmov cr3, ecx\n\tcall edi\n\t"
                "mov edx, eax\n\tinvlpg [edi]\n\tcall edi");

TEST(SystemControlRegisters, Cr3WriteDropsTheBlocksOfPagesThatAreNotGlobal)
{
    const uint32_t page = HARNESS_DATA + 0x1000;
    HarnessCase c{.name = "CR3 write, remapped code", .code = cr3_remaps_code, .paging = true, .data = remapped_code,
                  .cpl = 0};
    c.regs.edi = page;
    c.regs.esi = harness_pte_address(page);
    HarnessResult r = harness_run_engine(c);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EBX], 1u);
    EXPECT_EQ(r.regs[R_EAX], 2u) << "after the CR3 write the new code runs";

    HarnessCase g{.name = "CR3 write, remapped global code", .code = cr3_keeps_global_code, .paging = true,
                  .data = remapped_code, .cpl = 0};
    g.regs.edi = page;
    g.regs.esi = harness_pte_address(page);
    r = harness_run_engine(g);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EBX], 1u);
    // A CR3 write that dropped everything would give 2 here, so the result of 1 also pins that
    // global translations survive, not just that they may.
    EXPECT_EQ(r.regs[R_EDX], 1u) << "the global page's translation, and the code under it, are kept";
    EXPECT_EQ(r.regs[R_EAX], 2u) << "after INVLPG the new code runs";
}

// With paging on: a remapped page is seen only after INVLPG drops its stale translation.
HARNESS_SNIPPET(invlpg_remap,
                "mov eax, [edi]\n\tmov ecx, [esi]\n\tlea edx, [ecx + 0x1000]\n\tmov [esi], edx\n\tmov ebx, [edi]\n\t"
                "invlpg [edi]\n\tmov edx, [edi]\n\tmov [esi], ecx\n\tinvlpg [edi]\n\tmov ebp, [edi]");

// The snippet reads the page four times: before the remapping (EAX), after it without INVLPG
// (EBX), after INVLPG (EDX), and after the entry was restored from ECX and flushed again (EBP).
// The expected sequence is old, old, new, old.
TEST(SystemControlRegisters, InvlpgDropsOneTranslation)
{
    HarnessCase c{.name = "INVLPG", .code = invlpg_remap, .paging = true, .cpl = 0};
    const uint32_t page = HARNESS_DATA + 0x1000;
    c.regs.edi = page;
    // The page-table entry of the page, found through CR3 as the harness set it up.
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    uint32_t pde;
    // The two-level walk done by hand, which needs the CR3 that the prepare step has set. The top
    // ten bits of the address select the directory entry and the next ten the table entry, four
    // bytes each: 0x00401000 would use entry 1 of the directory and entry 1 of the table that it
    // names.
    harness_read_guest((cpu->cr[3] & ~0xfffu) + 4 * (page >> 22), &pde, 4);
    cpu->regs[R_ESI] = (pde & ~0xfffu) + 4 * ((page >> 12) & 0x3ff);
    const HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    const uint32_t here = data32(r, 0x1000), next = data32(r, 0x2000);
    ASSERT_NE(here, next);
    EXPECT_EQ(r.regs[R_EAX], here);
    EXPECT_EQ(r.regs[R_EBX], here) << "the old translation is still cached";
    EXPECT_EQ(r.regs[R_EDX], next) << "after INVLPG the new one is walked";
    EXPECT_EQ(r.regs[R_EBP], here);
}

// ---- HLT and its wake-up ----

HARNESS_SNIPPET(hlt_then_inc, "hlt\n\tinc eax");

// Each row drives the CPU loop directly at first, because it has to see the exit codes. The first
// run executes HLT; the second must return at once and leave the CPU halted. The request comes
// after that, and harness_finish_engine runs the rest.
TEST(SystemHalt, HltSleepsUntilAnInterruptRequest)
{
    struct Row {
        const char *name;
        bool interrupts_enabled;
        uint32_t request;
        bool wakes;
        int vector; // delivered on waking, or -1 to run on after HLT
    };
    // The hard interrupt wakes the CPU without a vector being delivered in this setup, so the INC
    // after HLT runs. The NMI is delivered as vector 2 even though IF is clear.
    const Row rows[] = {
        {"a hard interrupt with IF set wakes it", true, INTREQ_HARD, true, -1},
        {"a hard interrupt with IF clear does not", false, INTREQ_HARD, false, -1},
        {"an NMI wakes it with IF clear and is delivered", false, INTREQ_NMI, true, EXCP02_NMI},
    };
    for (const Row &row : rows) {
        HarnessCase c{.name = row.name, .code = hlt_then_inc, .cpl = 0};
        harness_prepare_engine(c);
        X86CPUState *cpu = harness_cpu();
        if (row.interrupts_enabled)
            cpu->eflags |= IF_MASK;
        EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN) << row.name;
        EXPECT_EQ(cpu->halted, 1u) << row.name;
        // HLT has completed, so EIP is already past its one byte. The return address of the NMI
        // further down depends on this.
        EXPECT_EQ(cpu->eip, HARNESS_CODE + 1) << row.name;
        EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALTED) << row.name << ": nothing to wake it yet";
        cpu_request_interrupt(cpu, row.request);
        if (!row.wakes) {
            EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALTED) << row.name;
            // The request is withdrawn before the CPU is woken by hand, so that the run below
            // starts with nothing pending and simply goes on to INC EAX.
            cpu_clear_interrupt(cpu, row.request);
            cpu->halted = 0; // so that the harness's run below ends the case
        }
        const HarnessResult r = harness_finish_engine();
        EXPECT_EQ(cpu->halted, 0u) << row.name;
        EXPECT_EQ(r.vector, row.vector) << row.name;
        if (row.vector >= 0) {
            EXPECT_EQ(r.eip, HARNESS_CODE + 1) << row.name << ": returns after HLT";
        } else {
            EXPECT_EQ(r.regs[R_EAX], 0x11223345u) << row.name;
        }
        // Clears whatever request is still pending, so that it cannot wake the CPU in the next
        // row.
        cpu_clear_interrupt(cpu, ~0u);
    }
}

// STI opens a one-instruction shadow unless the block already started in one.
HARNESS_SNIPPET(sti_once, "sti");
// STI ends its block, so the second one starts a block of its own with the shadow flag set. Were
// it to open a new shadow, a chain of STIs could hold interrupts off without end.
HARNESS_SNIPPET(sti_twice, "sti\n\tsti");
HARNESS_SNIPPET(sti_then_nop, "sti\n\tnop");

TEST(SystemHalt, StiOpensOneShadow)
{
    struct Row {
        const char *name;
        const Snippet &code;
        bool shadow; // still open where the snippet ends
    };
    const Row rows[] = {
        {"STI: the next instruction is in its shadow", sti_once, true},
        {"STI; STI: the second opens none", sti_twice, false},
        {"STI; NOP: the shadow is over", sti_then_nop, false},
    };
    for (const Row &row : rows) {
        const HarnessResult r = run0(row.code);
        EXPECT_EQ(r.vector, -1) << row.name;
        EXPECT_TRUE(r.eflags & IF_MASK) << row.name;
        // The run stops before an instruction after the snippet executes, so a shadow opened by
        // the last instruction is still visible in hflags.
        EXPECT_EQ((harness_cpu()->hflags & HFLAG_IRQ_SHADOW) != 0, row.shadow) << row.name;
    }
}

// ECX is cleared because it carries the extensions, of which none is accepted; mwait_ecx1 below
// shows the #GP for a value of 1.
HARNESS_SNIPPET(monitor_mwait, "xor ecx, ecx\n\tlea eax, [ebx]\n\tmonitor\n\tmov edx, 1\n\tmwait\n\tinc esi");
HARNESS_SNIPPET(mwait_ecx1, "mov ecx, 1\n\tmwait");

TEST(SystemHalt, MonitorAndMwait)
{
    SavedModel saved;
    saved.cpu->cpuid_ext_features |= CPUID_EXT_MONITOR;
    HarnessCase c{.name = "MWAIT halts a lone CPU", .code = monitor_mwait, .cpl = 0};
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    // MWAIT counts as completed: EIP is at the one-byte INC ESI behind it, and that is where the
    // run goes on once halted is cleared by hand.
    EXPECT_EQ(cpu->eip, end_of(monitor_mwait) - 1);
    cpu->halted = 0;
    HarnessResult r = harness_finish_engine();
    EXPECT_EQ(r.vector, -1);

    r = run0(mwait_ecx1);
    EXPECT_EQ(r.vector, EXCP0D_GPF) << "MWAIT extensions are not offered";
    HarnessCase user{.name = "MWAIT at CPL 3", .code = u_mwait};
    // The feature bit is still set at this point, so the #UD comes from the ring and not from a
    // missing instruction. It differs from the privileged instructions above, which raise #GP.
    EXPECT_EQ(harness_run_engine(user).vector, EXCP06_ILLOP);
}

// ---- descriptor tables ----

HARNESS_SNIPPET(table_moves,
                "sgdt [ebx]\n\tsidt [ebx+8]\n\tlgdt [ebx+0x10]\n\tsgdt [ebx+0x20]\n\t"
                ".byte 0x66\n\tsgdt [ebx+0x28]\n\t.byte 0x66\n\tlgdt [ebx+0x10]\n\tsgdt [ebx+0x30]\n\tlgdt [ebx]\n\t"
                "lidt [ebx+0x18]\n\tsidt [ebx+0x38]\n\tlidt [ebx+8]");

// The snippet saves both tables at data + 0x100 and + 0x108, loads made-up ones and stores them
// again for comparison. It reloads each saved table before it ends, so that the harness's own
// tables are back when the run stops. In between it loads no segment register, since the made-up
// GDT holds no usable descriptors.
TEST(SystemDescriptorTables, LgdtSgdtLidtSidt)
{
    HarnessCase c{.name = "table moves", .code = table_moves, .cpl = 0};
    // Each operand is a 16-bit limit followed by a 32-bit base, low byte first: limit 0x1234 with
    // base 0x89ABCDEF, and limit 0x3FF with base 0x00012000. This is why the checks below read a
    // base two bytes after its limit.
    c.data = {{0x110, {0x34, 0x12, 0xef, 0xcd, 0xab, 0x89}}, {0x118, {0xff, 0x03, 0x00, 0x20, 0x01, 0x00}}};
    const HarnessResult r = harness_run_engine(c);
    ASSERT_EQ(r.vector, -1);
    X86CPUState *cpu = harness_cpu();
    EXPECT_EQ(data16(r, 0x100), cpu->gdt.limit);
    EXPECT_EQ(data32(r, 0x102), cpu->gdt.base);
    EXPECT_EQ(data16(r, 0x108), cpu->idt.limit);
    EXPECT_EQ(data32(r, 0x10a), cpu->idt.base);
    EXPECT_EQ(data16(r, 0x120), 0x1234u);
    EXPECT_EQ(data32(r, 0x122), 0x89abcdefu);
    EXPECT_EQ(data32(r, 0x12a), 0x00abcdefu) << "a 16-bit SGDT stores the base's top byte as 0";
    EXPECT_EQ(data32(r, 0x132), 0x00abcdefu) << "a 16-bit LGDT loads 24 bits of the base";
    EXPECT_EQ(data16(r, 0x138), 0x3ffu);
    EXPECT_EQ(data32(r, 0x13a), 0x00012000u);
}

constexpr uint32_t LDT_BASE = HARNESS_DATA + 0x2000, TSS_BASE = HARNESS_DATA + 0x3000;

// GDT 0x30: an LDT; 0x38: an available 32-bit TSS; 0x40: a data segment; 0x48: a TSS not present.
void install_system_descriptors(X86CPUState *)
{
    // The last argument has the rights where the descriptor's high word has them: 0x8200 is
    // present with type 2, 0x8900 present with type 9, and 0x0900 the same type 9 without the
    // present bit.
    harness_put_descriptor(0x30, LDT_BASE, 0x3f, 0x8200);
    harness_put_descriptor(0x38, TSS_BASE, 0x67, 0x8900);
    harness_put_descriptor_words(0x40, 0x0000ffff, 0x00cf9300);
    harness_put_descriptor(0x48, TSS_BASE, 0x67, 0x0900);
}

HARNESS_SNIPPET(ldt_tr_loads,
                "mov ax, 0x30\n\tlldt ax\n\tsldt ecx\n\tmov word ptr [ebx], 0x38\n\tltr [ebx]\n\tstr edx\n\t"
                "mov dword ptr [ebx+4], 0xffffffff\n\tsldt [ebx+4]\n\tsldt si\n\tstr [ebx+8]");

TEST(SystemDescriptorTables, LldtLtrSldtStr)
{
    HarnessCase c{.name = "LLDT, LTR, SLDT, STR", .code = ldt_tr_loads, .cpl = 0};
    // STR stores a word here. The 0xEE bytes show that the two bytes after it are left alone.
    c.data = {{0x108, {0xee, 0xee, 0xee, 0xee}}};
    const HarnessResult r = run_engine(c, install_system_descriptors);
    ASSERT_EQ(r.vector, -1);
    X86CPUState *cpu = harness_cpu();
    EXPECT_EQ(cpu->ldt.selector, 0x30u);
    EXPECT_EQ(cpu->ldt.base, LDT_BASE);
    EXPECT_EQ(cpu->ldt.limit, 0x3fu);
    EXPECT_EQ(cpu->tr.selector, 0x38u);
    EXPECT_EQ(cpu->tr.base, TSS_BASE);
    EXPECT_EQ(cpu->tr.limit, 0x67u);
    uint32_t e2;
    harness_read_guest(cpu->gdt.base + 0x38 + 4, &e2, 4);
    // LTR sets bit 1 of the type in the GDT itself, turning 9 into 11. The descriptor is read back
    // from guest memory because the change has to be made there and not just in the cached
    // register.
    EXPECT_EQ((e2 >> 8) & 0xf, 11u) << "the TSS descriptor is busy";
    EXPECT_EQ(r.regs[R_ECX], 0x30u) << "SLDT r32 writes the whole register";
    EXPECT_EQ(r.regs[R_EDX], 0x38u);
    EXPECT_EQ(data32(r, 0x104), 0xffff0030u) << "SLDT m16 writes two bytes";
    // ESI starts as HARNESS_DATA + 0x300. The 16-bit form must keep its upper half, unlike SLDT
    // ECX above, which clears it.
    EXPECT_EQ(r.regs[R_ESI], ((HARNESS_DATA + 0x300) & 0xffff0000u) | 0x30u) << "SLDT r16";
    EXPECT_EQ(data32(r, 0x108), 0xeeee0038u);
}

HARNESS_SNIPPET(lldt_eax, "inc ecx\n\tlldt ax");
HARNESS_SNIPPET(ltr_eax, "inc ecx\n\tltr ax");
HARNESS_SNIPPET(ltr_twice, "ltr ax\n\tltr ax");
HARNESS_SNIPPET(lldt_null, "lldt ax\n\tsldt ecx");

TEST(SystemDescriptorTables, LoadFaultsCarryTheSelector)
{
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t selector;
        int vector;
        uint32_t error_code, eip;
    };
    // The error code is the selector itself: 0x34 is index 6 with the table bit set, so it is
    // refused as a reference to the LDT although GDT entry 0x30 is a valid LDT. In ltr_twice the
    // first LTR succeeds and marks the TSS busy, so the fault comes at the second, three bytes
    // into the snippet.
    const Row rows[] = {
        {"LLDT of a data segment", lldt_eax, 0x40, EXCP0D_GPF, 0x40, HARNESS_CODE + 1},
        {"LLDT of an LDT selector", lldt_eax, 0x34, EXCP0D_GPF, 0x34, HARNESS_CODE + 1},
        {"LLDT past the GDT", lldt_eax, 0x78, EXCP0D_GPF, 0x78, HARNESS_CODE + 1},
        {"LTR of an LDT", ltr_eax, 0x30, EXCP0D_GPF, 0x30, HARNESS_CODE + 1},
        {"LTR of a TSS not present", ltr_eax, 0x48, EXCP0B_NOSEG, 0x48, HARNESS_CODE + 1},
        {"LTR of the TSS it made busy", ltr_twice, 0x38, EXCP0D_GPF, 0x38, HARNESS_CODE + 3},
    };
    for (const Row &row : rows) {
        HarnessCase c{.name = row.name, .code = row.code, .cpl = 0};
        c.regs.eax = row.selector;
        const HarnessResult r = run_engine(c, install_system_descriptors);
        EXPECT_EQ(r.vector, row.vector) << row.name;
        EXPECT_EQ(r.error_code, row.error_code) << row.name;
        EXPECT_EQ(r.eip, row.eip) << row.name;
    }
    // Selector 3 is index 0 with RPL 3, which still counts as null. LLDT accepts it without a
    // fault, and SLDT gives back all of it, RPL included.
    HarnessCase null{.name = "LLDT 0", .code = lldt_null, .regs = {.eax = 0x0003}, .cpl = 0};
    const HarnessResult r = run_engine(null, install_system_descriptors);
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_ECX], 3u);
    EXPECT_EQ(harness_cpu()->ldt.base, 0u);
}

// ---- LAR, LSL, VERR, VERW ----

// EAX holds the selector; CL, CH, BL, BH get ZF of LAR, LSL, VERR, VERW; EDX and ESI the results.
HARNESS_SNIPPET(probe_all,
                "xor ecx, ecx\n\txor ebx, ebx\n\tmov edx, 0x11111111\n\tmov esi, 0x22222222\n\t"
                "lar edx, eax\n\tsetz cl\n\tlsl esi, eax\n\tsetz ch\n\tverr ax\n\tsetz bl\n\tverw ax\n\tsetz bh");
HARNESS_SNIPPET(probe_16, "mov edx, 0x11111111\n\tmov esi, 0x22222222\n\tlar dx, ax\n\tlsl si, ax");

TEST(SystemSegmentChecks, LarLslVerrVerwOverADescriptorTable)
{
    // A marker that matches no value expected in the table, so one column can say both that the
    // instruction is refused and what it returns otherwise.
    constexpr uint32_t NO = 0xdeadbeef; // rejected: ZF clear, destination unchanged
    struct Row {
        const char *name;
        uint32_t e1, e2;
        uint32_t selector;
        int cpl;
        uint32_t lar, lsl; // LAR's rights (the descriptor's high word masked) and LSL's limit, or NO
        bool verr, verw;
    };
    // Data and ordinary code need a DPL of at least the larger of CPL and RPL. Selector 0x33 has
    // RPL 3, so even at CPL 0 it fails for a DPL 0 segment. Conforming code is exempt from this. A
    // cleared present bit does not matter to any of the four. Call and task gates have rights but
    // no limit, so LAR accepts them and LSL does not.
    const Row rows[] = {
        {"flat writable data", 0x0000ffff, 0x00cf9300, 0x30, 0, 0x00cf9300, 0xffffffff, true, true},
        {"byte-granular read-only data", 0x00002345, 0x00419100, 0x30, 0, 0x00419100, 0x12345, true, false},
        {"data not present", 0x0000ffff, 0x00cf1300, 0x30, 0, 0x00cf1300, 0xffffffff, true, true},
        {"ring-0 data from ring 3", 0x0000ffff, 0x00cf9300, 0x33, 3, NO, NO, false, false},
        {"ring-3 data from ring 3", 0x0000ffff, 0x00cff300, 0x33, 3, 0x00cff300, 0xffffffff, true, true},
        {"ring-0 data with RPL 3 at ring 0", 0x0000ffff, 0x00cf9300, 0x33, 0, NO, NO, false, false},
        {"execute-only code", 0x0000ffff, 0x00cf9900, 0x30, 0, 0x00cf9900, 0xffffffff, false, false},
        {"readable code", 0x0000ffff, 0x00cf9b00, 0x30, 0, 0x00cf9b00, 0xffffffff, true, false},
        {"ring-0 conforming readable code from ring 3", 0x0000ffff, 0x00cf9f00, 0x33, 3, 0x00cf9f00, 0xffffffff,
         true, false},
        {"ring-0 readable code from ring 3", 0x0000ffff, 0x00cf9b00, 0x33, 3, NO, NO, false, false},
        {"LDT", 0x0000003f, 0x00008200, 0x30, 0, 0x00008200, 0x3f, false, false},
        {"available 32-bit TSS", 0x00000067, 0x00008900, 0x30, 0, 0x00008900, 0x67, false, false},
        {"busy 32-bit TSS", 0x00000067, 0x00008b00, 0x30, 0, 0x00008b00, 0x67, false, false},
        {"available 16-bit TSS", 0x0000002b, 0x00008100, 0x30, 0, 0x00008100, 0x2b, false, false},
        {"32-bit call gate", 0x00081000, 0x0000ec00, 0x30, 0, 0x0000ec00, NO, false, false},
        {"task gate", 0x00380000, 0x00008500, 0x30, 0, 0x00008500, NO, false, false},
        {"interrupt gate", 0x00081000, 0x00008e00, 0x30, 0, NO, NO, false, false},
        {"trap gate", 0x00081000, 0x00008f00, 0x30, 0, NO, NO, false, false},
        {"reserved system type 0", 0x0000ffff, 0x00008000, 0x30, 0, NO, NO, false, false},
        {"reserved system type 8", 0x0000ffff, 0x00008800, 0x30, 0, NO, NO, false, false},
        {"the null selector", 0x0000ffff, 0x00cf9300, 0x00, 0, NO, NO, false, false},
        {"past the GDT limit", 0x0000ffff, 0x00cf9300, 0x38, 0, NO, NO, false, false},
    };
    for (const Row &row : rows) {
        HarnessCase c{.name = row.name, .code = probe_all, .cpl = row.cpl};
        // The upper half of EAX is filled with junk, since the selector is the low 16 bits alone.
        c.regs.eax = 0xabcd0000 | row.selector;
        const HarnessResult r = run_engine(c, [&](X86CPUState *cpu) {
            harness_put_descriptor_words(0x30, row.e1, row.e2);
            // With a limit of 0x37 the descriptor at 0x30 is the last that fits, and selector 0x38
            // is the first one outside. The null-selector row is refused although a valid
            // descriptor lies at 0x30.
            cpu->gdt.limit = 0x37;
        });
        ASSERT_EQ(r.vector, -1) << row.name;
        EXPECT_EQ(r.regs[R_ECX] & 0xff, row.lar != NO ? 1u : 0u) << row.name << ": LAR's ZF";
        // The mask drops bits 16-19, which belong to the limit: 0x00CF9300 becomes 0x00C09300.
        EXPECT_EQ(r.regs[R_EDX], row.lar != NO ? row.lar & 0x00f0ff00 : 0x11111111u) << row.name << ": LAR";
        EXPECT_EQ((r.regs[R_ECX] >> 8) & 0xff, row.lsl != NO ? 1u : 0u) << row.name << ": LSL's ZF";
        // The limit is 20 bits, taken from e1 and from bits 16-19 of e2. Without the granularity
        // bit, 0x2345 and 1 give 0x12345. With it the unit is 4 KiB and the low twelve bits are
        // ones, so 0xFFFFF becomes 0xFFFFFFFF.
        EXPECT_EQ(r.regs[R_ESI], row.lsl != NO ? row.lsl : 0x22222222u) << row.name << ": LSL";
        EXPECT_EQ(r.regs[R_EBX] & 0xff, row.verr ? 1u : 0u) << row.name << ": VERR";
        EXPECT_EQ((r.regs[R_EBX] >> 8) & 0xff, row.verw ? 1u : 0u) << row.name << ": VERW";
    }

    // A 16-bit destination keeps its upper half, accepted or not.
    HarnessCase c{.name = "16-bit LAR and LSL", .code = probe_16, .regs = {.eax = 0x30}, .cpl = 0};
    HarnessResult r = run_engine(c, [](X86CPUState *) { harness_put_descriptor_words(0x30, 0x00002345, 0x00419300); });
    // The full rights are 0x00409300 and the full limit is 0x12345. DX and SI take the low halves,
    // 0x9300 and 0x2345, and the upper halves keep the values the snippet loaded.
    EXPECT_EQ(r.regs[R_EDX], 0x11119300u);
    EXPECT_EQ(r.regs[R_ESI], 0x22222345u);
    c.regs.eax = 0;
    r = harness_run_engine(c);
    EXPECT_EQ(r.regs[R_EDX], 0x11111111u);
    EXPECT_EQ(r.regs[R_ESI], 0x22222222u);
}

// VERR's ZF feeds a following conditional jump.
HARNESS_SNIPPET(verr_jz, "mov ax, 0x10\n\tverr ax\n\tjz 1f\n\tmov ecx, 1\n1:\n\tmov ax, 0x08\n\tverw ax\n\tjnz 2f\n\tmov edx, 1\n2:");

// Each conditional jump skips a MOV that would set its marker to 1, so both markers stay 0 only if
// ZF is set after VERR and clear after VERW. ECX and EDX have to start at 0 for that to be
// visible.
TEST(SystemSegmentChecks, VerrResultDrivesJz)
{
    const HarnessResult r = run0(verr_jz, {.ecx = 0, .edx = 0});
    EXPECT_EQ(r.regs[R_ECX], 0u) << "the flat data segment is readable";
    EXPECT_EQ(r.regs[R_EDX], 0u) << "the code segment is not writable";
}

// ---- debug registers ----

constexpr uint32_t DR6_INITIAL = 0xffff0ff0;

// DR7 is 1: L0 enables DR0, and its type and length fields of 0 mean execution. The address is
// that of INC EDI, so INC ESI in front of it must complete and INC EDI must not.
HARNESS_SNIPPET(exec_breakpoint,
                "call 1f\n1:\n\tpop ebp\n\tlea eax, [ebp + 2f - 1b]\n\tmov dr0, eax\n\tmov ecx, 0x1\n\tmov dr7, ecx\n\t"
                "inc esi\n2:\n\tinc edi");
// The store goes to data + 0x40 (EBX is data + 0x100), whatever DR1 watches.
HARNESS_SNIPPET(write_watch, "mov dr1, eax\n\tmov dr7, ecx\n\tmov dword ptr [ebx-0xc0], 0x12345678\n\tinc esi");
// Stores into the second half of the eight bytes from DR1 on, which is the part a 4-byte length
// does not reach.
HARNESS_SNIPPET(write_watch_high, "mov dr1, eax\n\tmov dr7, ecx\n\tmov dword ptr [eax+4], 0x12345678\n\tinc esi");
HARNESS_SNIPPET(read_watch, "mov dr2, eax\n\tmov dr7, ecx\n\tmov edx, [ebx-0xc0]\n\tinc esi");
HARNESS_SNIPPET(io_breakpoint, "mov dr3, eax\n\tmov dr7, ecx\n\tmov dx, 0x80\n\tout dx, al\n\tinc esi");
HARNESS_SNIPPET(single_step,
                "pushfd\n\tor dword ptr [esp], 0x100\n\tpopfd\n\tinc esi\n\tinc edi");
HARNESS_SNIPPET(dr_moves, "mov dr3, eax\n\tmov ecx, dr3\n\tmov dr6, eax\n\tmov edx, dr6\n\tmov esi, dr7");

TEST(SystemDebugRegisters, BreakpointsReportThroughDr6)
{
    const uint32_t watched = HARNESS_DATA + 0x40;
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t address, dr7;
        int vector;
        uint32_t eip;       // where #DB points
        uint32_t dr6_low;   // B0-B3 after the run
        uint32_t esi;       // whether the last INC ran
    };
    const uint32_t esi0 = HarnessRegs{}.esi;
    // Each register has four bits in the upper half of DR7, DR1's being bits 20-23: the low two
    // are the type and the high two the length. 0x00D00004 has 1101 there, a 4-byte write, and bit
    // 2 is L1. 0x00900004 has 1001, length code 2. DR2's field in 0x03000020 is 0011, one byte
    // read or write, with G2 in bit 5.
    const Row rows[] = {
        // DR1 write, 4 bytes, L1: a trap after the store.
        {"write watchpoint", write_watch, watched, 0x00d00004, EXCP01_DB, end_of(write_watch) - 1, 0x2, esi0},
        {"write watchpoint not enabled", write_watch, watched, 0x00d00000, -1, 0, 0x0, esi0 + 1},
        {"write watchpoint on another word", write_watch, watched + 8, 0x00d00004, -1, 0, 0x0, esi0 + 1},
        // Length code 2 watches 8 bytes, code 3 only 4.
        {"8-byte write watchpoint", write_watch_high, watched, 0x00900004, EXCP01_DB, end_of(write_watch_high) - 1,
         0x2, esi0},
        {"4-byte write watchpoint misses the next word", write_watch_high, watched, 0x00d00004, -1, 0, 0x0,
         esi0 + 1},
        // DR2 read or write, 1 byte, G2: the 4-byte load covers it.
        {"read/write watchpoint on a load", read_watch, watched, 0x03000020, EXCP01_DB, end_of(read_watch) - 1,
         0x4, esi0},
        {"write watchpoint ignores a load", read_watch, watched, 0x01000020, -1, 0, 0x0, esi0 + 1},
        // DR3 I/O, L3: I/O breakpoints are not emulated.
        {"I/O breakpoint", io_breakpoint, 0x80, 0x20000040, -1, 0, 0x0, esi0 + 1},
    };
    for (const Row &row : rows) {
        const HarnessResult r = run0(row.code, {.eax = row.address, .ecx = row.dr7});
        X86CPUState *cpu = harness_cpu();
        EXPECT_EQ(r.vector, row.vector) << row.name;
        if (row.vector >= 0) {
            EXPECT_EQ(r.eip, row.eip) << row.name;
        }
        // The harness starts each run with DR6 at its initial value, and a watchpoint that does
        // not fire must leave it so. A hit adds the bit of its register: 0x2 for DR1 and 0x4 for
        // DR2.
        EXPECT_EQ(cpu->dr[6], row.vector >= 0 ? DR6_INITIAL | row.dr6_low : DR6_INITIAL) << row.name;
        EXPECT_EQ(r.regs[R_ESI], row.esi) << row.name;
    }
    // A separate run, because the table looks at registers alone. A data watchpoint is a trap, so
    // memory must already hold the new value when #DB is raised.
    const HarnessResult w = run0(write_watch, {.eax = watched, .ecx = 0x00d00004});
    EXPECT_EQ(data32(w, 0x40), 0x12345678u) << "the store completed before the trap";
}

TEST(SystemDebugRegisters, ExecutionBreakpointAndSingleStep)
{
    HarnessResult r = run0(exec_breakpoint);
    ASSERT_EQ(r.vector, EXCP01_DB);
    EXPECT_EQ(r.eip, r.regs[R_EAX]) << "a fault before the instruction at DR0";
    EXPECT_EQ(r.regs[R_ESI], HarnessRegs{}.esi + 1);
    EXPECT_EQ(r.regs[R_EDI], HarnessRegs{}.edi);
    EXPECT_EQ(harness_cpu()->dr[6], DR6_INITIAL | 0x1);

    r = run0(single_step);
    ASSERT_EQ(r.vector, EXCP01_DB);
    // POPF sets TF, but the trap comes one instruction later. INC ESI therefore completes, and EIP
    // points at the one-byte INC EDI.
    EXPECT_EQ(r.eip, end_of(single_step) - 1) << "the trap follows the instruction after POPF";
    EXPECT_EQ(r.regs[R_ESI], HarnessRegs{}.esi + 1);
    EXPECT_TRUE(r.eflags & TF_MASK);
    // The mask 0x400F selects BS, bit 14, and the four breakpoint bits B0-B3.
    EXPECT_EQ(harness_cpu()->dr[6] & 0x400f, 0x4000u) << "BS alone";

    // A debug register matching the new EIP reports in DR6 along with BS, enabled or not.
    r = run0(single_step, {}, [](X86CPUState *cpu) {
        cpu->dr[0] = end_of(single_step) - 1;
        x86_hw_breakpoint_insert(cpu, 0);
    });
    ASSERT_EQ(r.vector, EXCP01_DB);
    // BS together with B0. DR7 was not written in this run, so the match is reported although DR0
    // is not enabled.
    EXPECT_EQ(harness_cpu()->dr[6] & 0x400f, 0x4001u);

    r = run0(dr_moves, {.eax = 0x12345678});
    EXPECT_EQ(r.regs[R_ECX], 0x12345678u);
    EXPECT_EQ(r.regs[R_EDX], 0x12345678u);
    // Bit 10 of DR7 reads as 1, so 0x400 is the value of a register with no breakpoint enabled.
    EXPECT_EQ(r.regs[R_ESI], 0x400u);
}

// ---- machine checks ----

HARNESS_SNIPPET(read_bank1, "mov ecx, 0x405\n\trdmsr\n\tmov esi, eax\n\tmov edi, edx\n\tmov ecx, 0x406\n\trdmsr");

TEST(SystemMachineCheck, InjectedErrorsReachTheGuest)
{
    SavedModel saved;
    X86CPUState *cpu = saved.cpu;
    // The low byte is the number of banks, ten, and bit 8 says that the global control register
    // exists. The loops below cover the same ten banks.
    cpu->mcg_cap = 0x10a;
    cpu->mcg_ctl = ~0ULL;
    // A bank is four words: control, status, address and a miscellaneous word, which the guest
    // sees as MSRs from 0x400 + 4 * bank on. Control gets all ones to enable every error, and the
    // other three are cleared. Bank 1 thus has its status in MSR 0x405 and its address in 0x406,
    // which is where read_bank1 looks.
    for (int bank = 0; bank < 10; bank++)
        cpu->mce_banks[bank * 4] = ~0ULL;
    for (int bank = 0; bank < 10; bank++)
        for (int k = 1; k < 4; k++)
            cpu->mce_banks[bank * 4 + k] = 0;
    constexpr uint64_t VAL = 1ULL << 63, UC = 1ULL << 61;

    // A corrected error is only recorded: the guest reads it from the bank.
    HarnessResult r = run0(read_bank1, {}, [](X86CPUState *c) { x86_inject_mce(c, 1, VAL | 0x1234, 0, 0xabc000, 0x55); });
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_ESI], 0x1234u);
    // Bit 63 of the status, the valid bit, arrives as bit 31 of EDX.
    EXPECT_EQ(r.regs[R_EDI], 0x80000000u);
    EXPECT_EQ(r.regs[R_EAX], 0xabc000u);

    // An uncorrected one with CR4.MCE raises #MC before the next instruction.
    r = run0(read_bank1, {}, [](X86CPUState *c) {
        x86_update_cr4(c, c->cr[4] | CR4_MCE_MASK);
        // Element 5 is the status of bank 1. The bank registers outlive the harness's reset, so
        // the first error would still be marked valid there; clearing it gives the second one an
        // empty bank.
        c->mce_banks[5] = 0;
        x86_inject_mce(c, 1, VAL | UC | 0x99, 0x5, 0xdef000, 0);
    });
    EXPECT_EQ(r.vector, EXCP12_MCHK);
    EXPECT_EQ(r.eip, HARNESS_CODE);
    EXPECT_EQ(cpu->mcg_status, 0x5u);
    EXPECT_EQ(cpu->mce_banks[5], VAL | UC | 0x99);
}

// ---- SVM instructions ----

HARNESS_SNIPPET(svm_vmrun, "vmrun");
HARNESS_SNIPPET(svm_vmmcall, "vmmcall");
HARNESS_SNIPPET(svm_vmload, "vmload");
HARNESS_SNIPPET(svm_vmsave, "vmsave");
HARNESS_SNIPPET(svm_stgi, "stgi");
HARNESS_SNIPPET(svm_clgi, "clgi");
HARNESS_SNIPPET(svm_skinit, "skinit");
HARNESS_SNIPPET(svm_invlpga, "invlpga");

TEST(SystemSvm, AvailabilityAndPrivilege)
{
    SavedModel saved;
    struct Row {
        const char *name;
        const Snippet &code;
        int without_svme; // vector at CPL 0 with EFER.SVME clear
        int at_cpl3;      // vector at CPL 3 with SVME set
    };
    // In ring 3 with SVME set the instructions fall into two groups. Those that exist and are
    // privileged raise #GP, while VMMCALL and SKINIT are still undefined and raise #UD.
    const Row rows[] = {
        {"VMRUN", svm_vmrun, EXCP06_ILLOP, EXCP0D_GPF},     {"VMMCALL", svm_vmmcall, EXCP06_ILLOP, EXCP06_ILLOP},
        {"VMLOAD", svm_vmload, EXCP06_ILLOP, EXCP0D_GPF},   {"VMSAVE", svm_vmsave, EXCP06_ILLOP, EXCP0D_GPF},
        {"STGI", svm_stgi, EXCP06_ILLOP, EXCP0D_GPF},       {"CLGI", svm_clgi, EXCP06_ILLOP, EXCP0D_GPF},
        {"SKINIT", svm_skinit, EXCP06_ILLOP, EXCP06_ILLOP}, {"INVLPGA", svm_invlpga, EXCP06_ILLOP, EXCP0D_GPF},
    };
    saved.cpu->cpuid_ext3_features |= CPUID_EXT3_SVM;
    const CpuSetup svme = [](X86CPUState *cpu) { x86_msr_write(cpu, 0xc0000080, EFER_SVME); };
    for (const Row &row : rows) {
        // This run needs SVME clear although the previous row ended with it set; it relies on the
        // harness's preparation to reset EFER.
        HarnessResult r = run0(row.code);
        EXPECT_EQ(r.vector, row.without_svme) << row.name;
        HarnessCase user{.name = row.name, .code = row.code};
        r = run_engine(user, svme);
        EXPECT_EQ(r.vector, row.at_cpl3) << row.name << " at CPL 3";
        EXPECT_EQ(r.eip, HARNESS_CODE) << row.name;
    }
    // With SVME at ring 0, CLGI and STGI move the global interrupt flag.
    HarnessResult r = run0(svm_clgi, {}, svme);
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(saved.cpu->hflags2 & HFLAG2_GIF, 0u);
    // STGI also exists with the SKINIT feature alone; CLGI does not.
    saved.cpu->cpuid_ext3_features = 1u << 12;
    EXPECT_EQ(run0(svm_stgi).vector, -1);
    EXPECT_EQ(run0(svm_clgi).vector, EXCP06_ILLOP);
}

// In an SVM guest every instruction here calls the intercept check first; with nothing
// intercepted they behave as outside.
HARNESS_SNIPPET(svm_guest_plain,
                "smsw ax\n\tsgdt [ebx]\n\tsidt [ebx+8]\n\tsldt ecx\n\tstr edx\n\tmov esi, dr7\n\tmov dr6, esi\n\t"
                "clts\n\tinvd\n\twbinvd\n\tlgdt [ebx]\n\tlmsw ax\n\tmov edi, dr6");

TEST(SystemSvm, GuestModeWithoutInterceptsRunsNormally)
{
    const HarnessResult r = run0(svm_guest_plain, {}, [](X86CPUState *cpu) {
        // Guest mode is switched on by hand, without VMRUN and without a control block. This works
        // because every intercept mask is 0, so no check leads to an exit, which would need a host
        // state to return to.
        cpu->hflags |= HFLAG_SVMI;
        cpu->intercept = 0;
        cpu->intercept_cr_read = cpu->intercept_cr_write = 0;
        cpu->intercept_dr_read = cpu->intercept_dr_write = 0;
        cpu->intercept_exceptions = 0;
    });
    X86CPUState *cpu = harness_cpu();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EAX] & 0xffff, cpu->cr[0] & 0xffff);
    // The LGDT in the snippet reloads what its SGDT stored at the same place, so the CPU still has
    // the harness's table and can be compared with it.
    EXPECT_EQ(data16(r, 0x100), cpu->gdt.limit);
    EXPECT_EQ(data32(r, 0x102), cpu->gdt.base);
    EXPECT_EQ(r.regs[R_ECX], cpu->ldt.selector);
    EXPECT_EQ(r.regs[R_EDX], cpu->tr.selector);
    EXPECT_EQ(r.regs[R_ESI], 0x400u);
    // ESI was copied into DR6, which gives the value back as written.
    EXPECT_EQ(r.regs[R_EDI], 0x400u);
    // The flag was not set by VMRUN, so no #VMEXIT clears it; left on, later code would still
    // count as a guest.
    cpu->hflags &= ~HFLAG_SVMI;
}

// Intercepted in a nested guest, each instruction leaves with its own exit code. The host
// snippet runs VMRUN; the guest, flat at ring 0 like the host, runs one instruction with every
// intercept armed, and #VMEXIT resumes the host after VMRUN.
HARNESS_SNIPPET(host_vmrun, "vmrun");

constexpr uint32_t HOST_SAVE = 0x200000, GUEST_VMCB = 0x210000, GUEST_CODE = HARNESS_CODE + 0x1000;

void vmcb_put(uint32_t offset, uint64_t value, uint32_t size)
{
    // Writes the first size bytes of the 64-bit value, which are its low bytes on the
    // little-endian host. Fields of two, four and eight bytes can therefore share this function.
    harness_write_guest(GUEST_VMCB + offset, &value, size);
}

// A segment takes 16 bytes in the control block: selector, attributes, limit and base. The
// attributes are the twelve rights bits without the gap the descriptor has between them:
// 0x00CF9B00 gives 0x9B from bits 8-15 and 0xC00 from bits 20-23, together 0xC9B.
void vmcb_segment(uint32_t offset, const X86SegmentCache &sc)
{
    vmcb_put(offset, sc.selector, 2);
    vmcb_put(offset + 2, ((sc.flags >> 8) & 0xff) | ((sc.flags >> 12) & 0xf00), 2);
    vmcb_put(offset + 4, sc.limit, 4);
    vmcb_put(offset + 8, sc.base, 8);
}

// Must run as the setup step of a case, since it copies the segments, tables and CR0 the harness
// has just prepared. The SVM feature has to be on by then, or the write of SVME would not stick.
void arm_nested_guest(X86CPUState *cpu, const std::vector<uint8_t> &guest_code)
{
    x86_msr_write(cpu, 0xc0000080, EFER_SVME);
    x86_msr_write(cpu, 0xc0010117, HOST_SAVE);
    static const uint8_t zeros[0x1000] = {};
    // The block is cleared for each row, so no exit code or intercept of the row before remains.
    // Fields not written below, CR3 and CR4 among them, are 0, which suits a guest without paging.
    harness_write_guest(GUEST_VMCB, zeros, sizeof(zeros));
    vmcb_put(0x000, 0xffff, 2); // CR reads
    vmcb_put(0x002, 0xffff, 2); // CR writes
    vmcb_put(0x004, 0xffff, 2); // DR reads
    vmcb_put(0x006, 0xffff, 2); // DR writes
    // Eight bytes cover both instruction-intercept words, at 0x00C and 0x010. The second has the
    // bit for VMRUN itself, which VMRUN requires to be set in the block it is given.
    vmcb_put(0x00c, ~0ULL & ~(1ULL << 28), 8); // every instruction but the MSRs (no permission map)
    vmcb_segment(0x400, cpu->segs[R_ES]);
    vmcb_segment(0x410, cpu->segs[R_CS]);
    vmcb_segment(0x420, cpu->segs[R_SS]);
    vmcb_segment(0x430, cpu->segs[R_DS]);
    vmcb_put(0x464, cpu->gdt.limit, 4);
    vmcb_put(0x468, cpu->gdt.base, 8);
    vmcb_put(0x484, cpu->idt.limit, 4);
    vmcb_put(0x488, cpu->idt.base, 8);
    // VMRUN refuses a guest state whose EFER has SVME clear.
    vmcb_put(0x4d0, EFER_SVME, 8);
    vmcb_put(0x558, cpu->cr[0], 8);
    // Bit 1 of the flags is fixed at 1; all others start clear, so the guest runs with interrupts
    // off.
    vmcb_put(0x570, 0x2, 8);
    vmcb_put(0x578, GUEST_CODE, 8);
    vmcb_put(0x5d8, HARNESS_STACK + 0x400, 8);
    harness_write_guest(GUEST_CODE, guest_code.data(), uint32_t(guest_code.size()));
    // VMRUN takes the physical address of the control block from EAX.
    cpu->regs[R_EAX] = GUEST_VMCB;
}

TEST(SystemSvm, InterceptedInstructionsExitWithTheirCodes)
{
    SavedModel saved;
    saved.cpu->cpuid_ext3_features |= CPUID_EXT3_SVM;
    struct Row {
        const char *name;
        std::vector<uint8_t> code;
        uint32_t exit_code;
    };
    // Control and debug register exits are numbered by kind and register: reads of CRn are 0x00 +
    // n, writes 0x10 + n, reads of DRn 0x20 + n and writes 0x30 + n. MOV CR3, EAX thus gives 0x13
    // and MOV DR7, EAX 0x37. SMSW counts as a read of CR0, and LMSW and CLTS as writes to it.
    const Row rows[] = {
        {"SMSW EAX reads CR0", {0x0f, 0x01, 0xe0}, 0x00},
        {"MOV EAX, CR0", {0x0f, 0x20, 0xc0}, 0x00},
        {"MOV CR3, EAX", {0x0f, 0x22, 0xd8}, 0x13},
        {"LMSW AX writes CR0", {0x0f, 0x01, 0xf0}, 0x10},
        {"CLTS writes CR0", {0x0f, 0x06}, 0x10},
        {"MOV EAX, DR3", {0x0f, 0x21, 0xd8}, 0x23},
        {"MOV DR7, EAX", {0x0f, 0x23, 0xf8}, 0x37},
        {"SIDT [EBX]", {0x0f, 0x01, 0x0b}, 0x66},
        {"SGDT [EBX]", {0x0f, 0x01, 0x03}, 0x67},
        {"SLDT EAX", {0x0f, 0x00, 0xc0}, 0x68},
        {"STR EAX", {0x0f, 0x00, 0xc8}, 0x69},
        {"LIDT [EBX]", {0x0f, 0x01, 0x1b}, 0x6a},
        {"LGDT [EBX]", {0x0f, 0x01, 0x13}, 0x6b},
        {"LLDT AX", {0x0f, 0x00, 0xd0}, 0x6c},
        {"LTR AX", {0x0f, 0x00, 0xd8}, 0x6d},
        {"RDTSC", {0x0f, 0x31}, 0x6e},
        {"CPUID", {0x0f, 0xa2}, 0x72},
        {"RSM, checked before the SMM test", {0x0f, 0xaa}, 0x73},
        {"INVD", {0x0f, 0x08}, 0x76},
        {"HLT", {0xf4}, 0x78},
        {"INVLPG [EBX]", {0x0f, 0x01, 0x3b}, 0x79},
        {"WBINVD", {0x0f, 0x09}, 0x89},
    };
    for (const Row &row : rows) {
        const HarnessResult r = run0(host_vmrun, {}, [&](X86CPUState *cpu) { arm_nested_guest(cpu, row.code); });
        EXPECT_EQ(r.vector, -1) << row.name;
        // For the rows that read CR0 the expected exit code is 0, which is also what the cleared
        // block holds. There it is the return to the host that shows something happened.
        EXPECT_EQ(r.eip, end_of(host_vmrun)) << row.name << ": back in the host after VMRUN";
        uint64_t exit_code = 0;
        harness_read_guest(GUEST_VMCB + 0x070, &exit_code, 8);
        EXPECT_EQ(exit_code, row.exit_code) << row.name;
        EXPECT_FALSE(harness_cpu()->hflags & HFLAG_SVMI) << row.name;
    }
}

// ---- real mode ----

constexpr uint32_t REAL_CODE = 0x8000; // CS 0x0800, IP 0

// The harness's exception stub for a vector, as its IDT gate names it.
uint32_t stub_of(X86CPUState *cpu, int vector)
{
    // An interrupt gate splits its offset: the low 16 bits are in the first word and the high 16
    // bits in the upper half of the second. The selector and the type in between are dropped.
    uint32_t gate[2];
    harness_read_guest(cpu->idt.base + 8 * uint32_t(vector), gate, 8);
    return (gate[1] & 0xffff0000) | (gate[0] & 0xffff);
}

// Runs 16-bit code in real mode at 0800:0000 with DS at 0 (after setup); the vector table sends
// #DB, #UD and #GP to the harness's stubs. Returns the vector raised (-1 for none) and leaves the CPU as it ended.
int run_real_mode(const Snippet &code, uint32_t ebx = 0, const CpuSetup &setup = nullptr)
{
    // The order matters here. The prepare step sets up protected mode, whose IDT is needed to find
    // the stubs; only then is the CPU switched to real mode by hand. The setup callback comes
    // last, so it can override the registers set here and place operands in low memory.
    HarnessCase c{.name = code.name, .code = code, .code_at = REAL_CODE, .cpl = 0};
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    const int vectors[3] = {EXCP01_DB, EXCP06_ILLOP, EXCP0D_GPF};
    uint32_t stubs[3];
    for (int i = 0; i < 3; i++) {
        stubs[i] = stub_of(cpu, vectors[i]);
        // A real-mode vector is an offset followed by a segment. The stub's linear address is
        // split so that segment * 16 + offset gives it back: 0x12345 becomes 0x1234:0x0005. The
        // stub has to lie below 1 MiB for the segment to fit in 16 bits.
        const uint16_t entry[2] = {uint16_t(stubs[i] & 0xf), uint16_t(stubs[i] >> 4)};
        harness_write_guest(4 * uint32_t(vectors[i]), entry, 4);
    }
    x86_update_cr0(cpu, CR0_ET_MASK);
    // Base 0 and limit 0x3FF describe the real-mode vector table, 256 entries of four bytes, in
    // which the three entries were just written.
    cpu->idt = {0, 0, 0x3ff, 0};
    // The segment caches are loaded directly, since no far jump is made after PE goes off. The
    // base has to be 16 times the selector, as a real-mode load would make it.
    x86_cpu_load_seg_cache(cpu, R_CS, REAL_CODE >> 4, REAL_CODE, 0xffff, 0x9b00);
    for (int seg : {R_DS, R_ES, R_FS, R_GS, R_SS})
        x86_cpu_load_seg_cache(cpu, seg, 0, 0, 0xffff, 0x9300);
    // The stack grows down from 0x7000, away from the code at 0x8000.
    cpu->regs[R_ESP] = 0x7000;
    cpu->regs[R_EBX] = ebx;
    cpu->eip = 0;
    if (setup)
        setup(cpu);
    harness_finish_engine();
    // The result is read off the place where the CPU stopped and not from the harness's own
    // report. In real mode CS:IP may name a stub with any split, so the linear address is
    // compared.
    const uint32_t linear = cpu->segs[R_CS].base + cpu->eip;
    for (int i = 0; i < 3; i++)
        if (linear == stubs[i])
            return vectors[i];
    EXPECT_EQ(linear, REAL_CODE + code.size()) << code.name << ": ran to its end";
    return -1;
}

// Each real-mode snippet ends with .code32 to switch the assembler back; without it, the snippets
// after it would be assembled as 16-bit code.
HARNESS_SNIPPET(real_lgdt, ".code16\n\tlgdt [bx]\n\tsmsw ax\n\tcli\n\tsti\n\t.code32");
HARNESS_SNIPPET(real_lar, ".code16\n\tlar ax, cx\n\t.code32");
HARNESS_SNIPPET(real_verr, ".code16\n\tverr ax\n\t.code32");
HARNESS_SNIPPET(real_str, ".code16\n\tstr ax\n\t.code32");
HARNESS_SNIPPET(real_sysenter, ".code16\n\tsysenter\n\t.code32");

// DR0 holds a linear address: with CS based at 0x8000 the breakpoint is not at EIP's value.
HARNESS_SNIPPET(real_breakpoint,
                ".code16\n\tmov eax, 0x8013\n\tmov dr0, eax\n\tmov eax, 1\n\tmov dr7, eax\n\tinc cx\n\tinc dx\n\t"
                ".code32");

TEST(SystemRealMode, ExecutionBreakpointAtALinearAddress)
{
    // mov eax, imm32 (6 bytes), mov dr0 (3), mov eax, imm32 (6), mov dr7 (3): INC DX is at IP 0x13.
    ASSERT_EQ(real_breakpoint.size(), 0x14u);
    // CX and DX start at 0, so the two INCs show how far the code got: CX must reach 1 and DX must
    // stay 0. An engine that compared DR0, 0x8013, with the bare IP of 0x13 would run through to
    // the end.
    const int v = run_real_mode(real_breakpoint, 0, [](X86CPUState *cpu) { cpu->regs[R_ECX] = cpu->regs[R_EDX] = 0; });
    EXPECT_EQ(v, EXCP01_DB);
    X86CPUState *cpu = harness_cpu();
    EXPECT_EQ(cpu->dr[6] & 0xf, 1u);
    uint16_t frame[3];
    // A real-mode exception pushes FLAGS, CS and IP as 16-bit words, so the frame starts with IP
    // at the current SP.
    harness_read_guest(cpu->segs[R_SS].base + (cpu->regs[R_ESP] & 0xffff), frame, 6);
    EXPECT_EQ(frame[0], 0x13u) << "#DB before INC DX";
    EXPECT_EQ(frame[1], REAL_CODE >> 4);
    EXPECT_EQ(cpu->regs[R_ECX] & 0xffff, 1u);
    EXPECT_EQ(cpu->regs[R_EDX] & 0xffff, 0u);
}

TEST(SystemRealMode, TableLoadsWorkAndSegmentChecksDoNotExist)
{
    const CpuSetup operand = [](X86CPUState *) {
        // Limit 0x03FF followed by the base 0x77012000. The top byte of 0x77 must be dropped by
        // the 16-bit load, which leaves 0x012000.
        const uint8_t bytes[6] = {0xff, 0x03, 0x00, 0x20, 0x01, 0x77};
        harness_write_guest(0x9000, bytes, 6);
    };
    EXPECT_EQ(run_real_mode(real_lgdt, 0x9000, operand), -1);
    X86CPUState *cpu = harness_cpu();
    EXPECT_EQ(cpu->gdt.limit, 0x3ffu);
    EXPECT_EQ(cpu->gdt.base, 0x012000u) << "a 16-bit LGDT takes 24 bits of the base";
    EXPECT_EQ(cpu->regs[R_EAX] & 0xffff, CR0_ET_MASK) << "SMSW in real mode";
    EXPECT_TRUE(cpu->eflags & IF_MASK);
    // LAR, VERR and STR are not recognized in real mode and raise #UD. SYSENTER is recognized but
    // needs protected mode, so it raises #GP.
    EXPECT_EQ(run_real_mode(real_lar), EXCP06_ILLOP);
    EXPECT_EQ(run_real_mode(real_verr), EXCP06_ILLOP);
    EXPECT_EQ(run_real_mode(real_str), EXCP06_ILLOP);
    EXPECT_EQ(run_real_mode(real_sysenter), EXCP0D_GPF);
}

// ---- block shapes ----

// The op dump of bytes translated at ring 0 of flat protected mode.
std::string translate_at_ring0(std::vector<uint8_t> bytes, TranslatedBlock &tb)
{
    harness_enter_flat_mode(false, 0);
    return harness_translate_ops(std::move(bytes), tb);
}

// These instructions can change the state under which the following code was translated, so that
// code must be looked up again. The rows with false guard the other side: ending the block there
// as well would be correct but would make blocks shorter than they need to be.
TEST(SystemBlocks, InstructionsThatChangeTheBlockKeyEndTheBlock)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        bool ends;
    };
    const Row rows[] = {
        {"STI", {0xfb}, true},
        {"CLTS", {0x0f, 0x06}, true},
        {"LMSW AX", {0x0f, 0x01, 0xf0}, true},
        {"INVLPG [EAX]", {0x0f, 0x01, 0x38}, true},
        {"MOV CR0, EAX", {0x0f, 0x22, 0xc0}, true},
        {"MOV DR7, EAX", {0x0f, 0x23, 0xf8}, true},
        {"WRMSR", {0x0f, 0x30}, true},
        {"SYSENTER", {0x0f, 0x34}, true},
        {"SYSEXIT", {0x0f, 0x35}, true},
        {"CLI", {0xfa}, false},
        {"RDMSR", {0x0f, 0x32}, false},
        {"RDTSC", {0x0f, 0x31}, false},
        {"CPUID", {0x0f, 0xa2}, false},
        {"INVD", {0x0f, 0x08}, false},
        {"MOV EAX, CR0", {0x0f, 0x20, 0xc0}, false},
        {"MOV EAX, DR6", {0x0f, 0x21, 0xf0}, false},
        {"SMSW EAX", {0x0f, 0x01, 0xe0}, false},
        {"LGDT [EAX]", {0x0f, 0x01, 0x10}, false},
        {"LIDT [EAX]", {0x0f, 0x01, 0x18}, false},
        {"LLDT AX", {0x0f, 0x00, 0xd0}, false},
        {"LTR AX", {0x0f, 0x00, 0xd8}, false},
        {"LAR EAX, ECX", {0x0f, 0x02, 0xc1}, false},
        {"VERR AX", {0x0f, 0x00, 0xe0}, false},
    };
    for (const Row &row : rows) {
        std::vector<uint8_t> bytes = row.bytes;
        bytes.push_back(0x40); // INC EAX, in the same block when the instruction lets it go on
        TranslatedBlock tb;
        translate_at_ring0(bytes, tb);
        // A block that goes on is expected to count three instructions, one more than the two
        // given in bytes; one that ends counts the tested instruction alone, without the INC.
        EXPECT_EQ(tb.icount, row.ends ? 1u : 3u) << row.name;
    }
}

TEST(SystemBlocks, CacheFlushesAreNoOpsAndCountedCounterReadsEndTheBlock)
{
    TranslatedBlock tb;
    const std::string plain = translate_at_ring0({0x40}, tb);
    // The dumps are compared by length: a single op emitted for INVD or WBINVD would make the
    // second one longer than that of INC EAX alone.
    EXPECT_EQ(translate_at_ring0({0x0f, 0x08, 0x0f, 0x09, 0x40}, tb).size(), plain.size())
        << "INVD and WBINVD at ring 0 outside an SVM guest emit nothing";

    const int saved = icount_mode;
    icount_mode = 1;
    char field[32];
    // The text by which the dump shows an access to io_allowed, built from the field's offset so
    // that it follows changes of the CPU structure.
    snprintf(field, sizeof(field), ",env,$0x%zx", offsetof(X86CPUState, io_allowed));
    for (const std::vector<uint8_t> &bytes : {std::vector<uint8_t>{0x0f, 0x31, 0x40}, {0x0f, 0x01, 0xf9, 0x40}}) {
        SavedModel model;
        model.cpu->cpuid_ext2_features |= CPUID_EXT2_RDTSCP;
        const std::string ops = translate_at_ring0(bytes, tb);
        // One access must come before the helper call and one after it, so the call is enclosed by
        // the two. If the field does not appear at all, first is npos, the largest value, and the
        // comparison with call fails.
        const size_t first = ops.find(field), call = ops.find("$rdtsc"), last = ops.rfind(field);
        ASSERT_NE(call, std::string::npos) << ops;
        EXPECT_LT(first, call) << ops;
        EXPECT_GT(last, call) << ops;
        // RDTSC lets its block go on when counting is off, as the table in the test above has it;
        // icount_mode makes the difference.
        EXPECT_EQ(tb.icount, 1u) << "a counter read ends its block under counting";
    }
    icount_mode = saved;
}

} // namespace
