// System management mode run by guest code in the engine: protected, paged ring-0 code raises
// SMIs through a port (as a chipset's SMI command port does), the first handler relocates
// SMBASE, the second, at the new SMBASE, edits a saved register, and RSM resumes with it.
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "harness.h"

namespace {

constexpr uint32_t SMI_PORT = 0xb2;

void raise_smi(void *, uint32_t, uint32_t) { cpu_request_interrupt(harness_cpu(), INTREQ_SMI); }

// The port exists only while a test runs.
struct SmiPort {
    SmiPort() { register_ioport_write(SMI_PORT, 1, 1, raise_smi, nullptr); }
    ~SmiPort() { ioport_reset_range(SMI_PORT, 1); }
};

// The carry is set before the SMIs and only RSM can bring it back. Each OUT is followed by a jump, so the SMI is taken at its target.
HARNESS_SNIPPET(smm_caller, "stc\n\tmov ebx, 0x11111111\n\tmov al, 1\n\tout 0xb2, al\n\tjmp 1f\n1:\n\t"
                            "mov ebx, 0x22222222\n\tout 0xb2, al\n\tjmp 2f\n2:\n\tmov ecx, ebx");
constexpr uint32_t FIRST_RESUME = HARNESS_CODE + 12, SECOND_RESUME = HARNESS_CODE + 21;

// At the reset SMBASE 0x30000: note CR0 as SMM sees it, ask for SMBASE 0x61234 (kept to its
// 32 KB boundary), leave. Addresses above 64 KB go through a 32-bit register.
HARNESS_SNIPPET(smm_relocate, ".code16\n\tmov eax, cr0\n\tmov dword ptr [0x500], eax\n\t"
                              "mov ebx, 0x3fef8\n\tmov dword ptr [ebx], 0x61234\n\trsm\n\t.code32");
// At 0x60000: record CS and EIP as entered, replace the saved EBX, leave.
HARNESS_SNIPPET(smm_edit, ".code16\n\tmov ax, cs\n\tmov word ptr [0x504], ax\n\tcall 1f\n1:\n\tpop dx\n\t"
                          "mov word ptr [0x506], dx\n\tmov ebx, 0x6ffdc\n\tmov dword ptr [ebx], 0x5a5a5a5a\n\trsm\n\t.code32");

uint32_t phys32(uint32_t addr)
{
    uint32_t v;
    harness_read_guest(addr, &v, 4);
    return v;
}

TEST(SmmGuest, SmiFromPagedProtectedModeRelocatesAndResumesWithTheEditedRegister)
{
    SmiPort port;
    HarnessCase c{.name = "SMI", .code = smm_caller, .paging = true, .cpl = 0};
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    ASSERT_EQ(smm_caller.size(), 23u);
    ASSERT_EQ(cpu->smbase, 0x30000u);
    harness_write_guest(0x38000, smm_relocate.begin, smm_relocate.size());
    harness_write_guest(0x68000, smm_edit.begin, smm_edit.size());
    const uint32_t cr0 = cpu->cr[0], cr3 = cpu->cr[3], cr4 = cpu->cr[4];
    const X86SegmentCache cs = cpu->segs[R_CS], fs = cpu->segs[R_FS];
    const uint32_t gdt = cpu->gdt.base, idt_limit = cpu->idt.limit, esp = cpu->regs[R_ESP];
    const HarnessResult r = harness_finish_engine();

    ASSERT_EQ(r.vector, -1);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.regs[R_ECX], 0x5a5a5a5au) << "RSM gave back the EBX the second handler wrote";
    EXPECT_EQ(cpu->smbase, 0x60000u);
    EXPECT_FALSE(cpu->hflags & HFLAG_SMM);
    EXPECT_EQ(cpu->cr[0], cr0);
    EXPECT_EQ(cpu->cr[3], cr3);
    EXPECT_EQ(cpu->cr[4], cr4);
    EXPECT_EQ(phys32(0x500), cr0 & ~(CR0_PE_MASK | CR0_PG_MASK)) << "CR0 inside SMM";
    uint16_t entry[2];
    harness_read_guest(0x504, entry, 4);
    EXPECT_EQ(entry[0], 0x6000u) << "CS = SMBASE >> 4";
    EXPECT_EQ(entry[1], 0x8000u + 8) << "the second handler starts at SMBASE + 0x8000";

    // The first SMI's save area at the reset SMBASE, word by word.
    const uint32_t sm = 0x30000;
    struct Slot {
        uint32_t offset, value;
        const char *what;
    };
    const Slot slots[] = {
        {0xfffc, cr0, "CR0"},
        {0xfff8, cr3, "CR3"},
        {0xfff0, FIRST_RESUME, "EIP"},
        {0xffdc, 0x11111111, "EBX"},
        {0xffe0, esp, "ESP"},
        {0xffc4, 0x28, "TR selector"},
        {0xffac, cs.selector, "CS selector"},
        {0xff98, cs.base, "CS base"},
        {0xff94, cs.limit, "CS limit"},
        {0xff90, (cs.flags >> 8) & 0xf0ff, "CS attributes"},
        {0xffb8, fs.selector, "FS selector"},
        {0xff40, fs.base, "FS base"},
        {0xff3c, fs.limit, "FS limit"},
        {0xff38, (fs.flags >> 8) & 0xf0ff, "FS attributes"},
        {0xff74, gdt, "GDTR base"},
        {0xff54, idt_limit, "IDTR limit"},
        {0xff14, cr4, "CR4"},
        {0xfefc, 0x00020000, "revision"},
        {0xfef8, 0x61234, "SMBASE as the handler left it"},
    };
    for (const Slot &s : slots)
        EXPECT_EQ(phys32(sm + s.offset), s.value) << s.what;
    EXPECT_EQ(phys32(sm + 0xfff4), 0x2u | CC_C) << "EFLAGS with the carry set before the SMI";
    EXPECT_TRUE(r.eflags & CC_C) << "and RSM restored it";

    // The second SMI's, at the relocated SMBASE.
    EXPECT_EQ(phys32(0x60000 + 0xfff0), SECOND_RESUME);
    EXPECT_EQ(phys32(0x60000 + 0xfef8), 0x60000u);
    EXPECT_EQ(phys32(0x60000 + 0xffdc), 0x5a5a5a5au);
}

} // namespace
