// Calls of the thunks position-independent code reads its own address with (`mov reg, [esp];
// ret`), which the translator makes part of the calling block: against the host CPU for every
// register and page layout, a faulting push, a thunk rewritten between calls and a single step
// into one; in the engine alone, which calls become part of their block, a new mapping of the
// thunk's page, and breakpoints and watchpoints set after the calling block was made.
#include <cstring>
#include <string>
#include <vector>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/softmmu.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

// ---- against the host CPU ----

// Seven thunks before the calls, each call in a block of its own (the JMP ends it), then the
// same calls back to back: a block takes in one thunk, the next call is a call.
HARNESS_SNIPPET(thunk_each_register,
                ".byte 0xe9\n\t.long 8f - . - 4\n"
                "1:\n\tmov eax, [esp]\n\tret\n2:\n\tmov ecx, [esp]\n\tret\n3:\n\tmov edx, [esp]\n\tret\n"
                "4:\n\tmov ebx, [esp]\n\tret\n5:\n\tmov ebp, [esp]\n\tret\n6:\n\tmov esi, [esp]\n\tret\n"
                "7:\n\tmov edi, [esp]\n\tret\n"
                "8:\n\tcall 1b\n\tjmp 9f\n9:\n\tcall 2b\n\tjmp 9f\n9:\n\tcall 3b\n\tjmp 9f\n9:\n\tcall 4b\n\tjmp 9f\n"
                "9:\n\tcall 5b\n\tjmp 9f\n9:\n\tcall 6b\n\tjmp 9f\n9:\n\tcall 7b\n\tjmp 9f\n9:\n\t"
                "push eax\n\tpush ecx\n\tpush edx\n\tpush ebx\n\tpush ebp\n\tpush esi\n\tpush edi\n\t"
                "call 1b\n\tcall 2b\n\tcall 3b\n\tcall 4b\n\tcall 5b\n\tcall 6b\n\tcall 7b\n\t"
                "sub eax, [esp+24]\n\tsub ecx, [esp+20]\n\tsub edx, [esp+16]\n\tsub ebx, [esp+12]\n\t"
                "sub ebp, [esp+8]\n\tsub esi, [esp+4]\n\tsub edi, [esp]\n\tadd esp, 28");
HARNESS_SNIPPET(thunk_after_call,
                "call 1f\n\tmov ecx, ebx\n\t.byte 0xe9\n\t.long 2f - . - 4\n1:\n\tmov ebx, [esp]\n\tret\n2:\n\t"
                "add ecx, 1");
HARNESS_SNIPPET(thunk_next_page,
                "call 1f\n\tmov ecx, ebx\n\t.byte 0xe9\n\t.long 2f - . - 4\n\t"
                ".skip 0x1000 - (. - harness_snippet_thunk_next_page_begin), 0xcc\n"
                "1:\n\tmov ebx, [esp]\n\tret\n2:\n\tadd ecx, 1");
// The calling block on the second page, the thunk on the first.
HARNESS_SNIPPET(thunk_previous_page,
                ".byte 0xe9\n\t.long 2f - . - 4\n1:\n\tmov esi, [esp]\n\tret\n\t"
                ".skip 0x1000 - (. - harness_snippet_thunk_previous_page_begin), 0xcc\n"
                "2:\n\tcall 1b\n\tmov ecx, esi\n\tinc ecx");
// The thunk's bytes run across the page end.
HARNESS_SNIPPET(thunk_across_pages,
                "call 1f\n\tmov ecx, ebx\n\t.byte 0xe9\n\t.long 2f - . - 4\n\t"
                ".skip 0xffe - (. - harness_snippet_thunk_across_pages_begin), 0xcc\n"
                "1:\n\tmov ebx, [esp]\n\tret\n2:\n\tadd ecx, 1");
// Look-alikes that are not thunks: another displacement, RET imm16.
HARNESS_SNIPPET(thunk_look_alikes,
                ".byte 0xe9\n\t.long 3f - . - 4\n1:\n\tmov ebx, [esp+4]\n\tret\n2:\n\tmov ecx, [esp]\n\tret 4\n"
                "3:\n\tpush 0x1234\n\tcall 1b\n\tpush 0x5678\n\tcall 2b\n\tadd esp, 4");
// The push of the return address faults, so the thunk never runs.
HARNESS_SNIPPET(thunk_push_faults,
                ".byte 0xe9\n\t.long 2f - . - 4\n1:\n\tmov ebx, [esp]\n\tret\n2:\n\tmov ebp, esp\n\tmov esp, 0x00600010\n\t"
                "call 1b");
// Each pass calls the thunk, then rewrites the register its MOV loads: EBX, then EDI, ESI, EBP.
HARNESS_SNIPPET(thunk_rewritten,
                ".byte 0xe9\n\t.long 2f - . - 4\nthunk_rewritten_thunk:\n\tmov ebx, [esp]\n\tret\n2:\n\tcall thunk_rewritten_here\n"
                "thunk_rewritten_here:\n\tpop edx\n\tlea edx, [edx + (thunk_rewritten_thunk - thunk_rewritten_here)]\n\t"
                "mov ecx, 7\n4:\n\tcall thunk_rewritten_thunk\n\tlea eax, [ecx*8 + 4]\n\tmov [edx + 1], al\n\t"
                "dec ecx\n\tcmp ecx, 4\n\tjne 4b");
// TF set by POPF traps after the CALL, at the thunk's first instruction.
HARNESS_SNIPPET(thunk_single_step,
                ".byte 0xe9\n\t.long 2f - . - 4\n1:\n\tmov ebx, [esp]\n\tret\n2:\n\tpushfd\n\tor dword ptr [esp], 0x100\n\t"
                "popfd\n\tcall 1b\n\tmov ecx, 1");

TEST(HarnessPcThunk, CallsOfThunksAgreeWithTheHostCpu)
{
    const HarnessCase cases[] = {
        {"each register, each call its own block and then back to back", thunk_each_register},
        {"the thunk after the call", thunk_after_call},
        {"the thunk on the next page", thunk_next_page},
        {"the thunk on the page before the calling block", thunk_previous_page},
        {"the thunk across a page end", thunk_across_pages},
        {"look-alikes of thunks are called", thunk_look_alikes},
        {"a push that faults before the thunk", thunk_push_faults, {}, 0, HARNESS_ARITH_FLAGS | HARNESS_DF, true},
        {"the thunk rewritten between calls", thunk_rewritten},
        {"a single step into the thunk", thunk_single_step},
    };
    harness_expect_all(cases);
}

// ---- which calls become part of their block ----

class PcThunkBlock : public ::testing::Test {
  protected:
    TranslatedBlock tb = {};
    X86CPUState *cpu = nullptr;

    void SetUp() override
    {
        cpu = harness_cpu();
        harness_enter_flat_mode(false, 3);
    }
    void TearDown() override
    {
        breakpoint_remove_all(cpu, BP_CPU);
        watchpoint_remove_all(cpu, BP_CPU);
    }

    // Translates the block at pc after placing the code there and the thunk bytes at thunk.
    std::string translate(uint32_t pc, std::vector<uint8_t> code, uint32_t thunk, std::vector<uint8_t> thunk_bytes,
                          uint64_t extra_flags = 0, uint16_t cflags = 0)
    {
        std::vector<uint8_t> filler(0x3000, 0xcc);
        harness_write_guest(HARNESS_CODE, filler.data(), uint32_t(filler.size()));
        harness_write_guest(thunk, thunk_bytes.data(), uint32_t(thunk_bytes.size()));
        harness_write_guest(pc, code.data(), uint32_t(code.size()));
        // The translator looks at a thunk only through the code TLB as it is.
        cpu_current = cpu;
        code_fetch_u8(thunk, x86_mmu_index(cpu));
        cpu_current = nullptr;
        tb = {};
        tb.pc = pc;
        tb.flags = x86_block_flags(cpu) | extra_flags;
        tb.cflags = cflags;
        return harness_translate_block_ops(tb);
    }
};

// CALL rel32 from pc to target.
std::vector<uint8_t> call_to(uint32_t pc, uint32_t target, std::vector<uint8_t> prefix = {})
{
    std::vector<uint8_t> code = prefix;
    const uint32_t disp = target - (pc + uint32_t(prefix.size()) + 5);
    code.push_back(0xe8);
    for (int i = 0; i < 4; i++)
        code.push_back(uint8_t(disp >> (8 * i)));
    return code;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<uint8_t> MOV_EBX_RET = {0x8b, 0x1c, 0x24, 0xc3};
const std::vector<uint8_t> INC_EAX_TWICE = {0x40, 0x40};

TEST_F(PcThunkBlock, ACallOfAThunkGoesOnInTheBlockWhereNothingWatchesTheThunk)
{
    const uint32_t pc = HARNESS_CODE + 0x100, near = HARNESS_CODE + 0x40, far = HARNESS_CODE + 0x2800;
    struct Row {
        const char *name;
        uint32_t pc;
        std::vector<uint8_t> code;
        uint32_t thunk;
        std::vector<uint8_t> thunk_bytes;
        uint64_t extra_flags;
        uint16_t cflags;
        bool inlined;
        uint16_t size; // guest bytes of the block
    };
    const Row rows[] = {
        {"a thunk on the block's page", pc, call_to(pc, near) + INC_EAX_TWICE, near, MOV_EBX_RET, 0, 0, true, 8},
        {"a thunk on another page", pc, call_to(pc, far) + INC_EAX_TWICE, far, MOV_EBX_RET, 0, 0, true, 8},
        {"each register but ESP", pc, call_to(pc, near) + INC_EAX_TWICE, near, {0x8b, 0x3c, 0x24, 0xc3}, 0, 0, true, 8},
        {"MOV ESP, [ESP]; RET", pc, call_to(pc, near) + INC_EAX_TWICE, near, {0x8b, 0x24, 0x24, 0xc3}, 0, 0, false, 5},
        {"RET imm16", pc, call_to(pc, near) + INC_EAX_TWICE, near, {0x8b, 0x1c, 0x24, 0xc2, 0, 0}, 0, 0, false, 5},
        {"a 16-bit call", pc, call_to(pc, near, {0x66}) + INC_EAX_TWICE, near, MOV_EBX_RET, 0, 0, false, 4},
        {"single steps", pc, call_to(pc, near) + INC_EAX_TWICE, near, MOV_EBX_RET, TF_MASK, 0, false, 5},
        {"a budget ending before the thunk's RET", pc, call_to(pc, near) + INC_EAX_TWICE, near, MOV_EBX_RET, 0, 2,
         false, 5},
        {"a budget of the call and the thunk", pc, call_to(pc, near) + INC_EAX_TWICE, near, MOV_EBX_RET, 0, 3, true, 5},
        // The block may not add the page after its own as a third: it ends before the next
        // instruction could run into it, by a direct jump.
        {"a far thunk near the page end", HARNESS_CODE + 0xff0, call_to(HARNESS_CODE + 0xff0, far) + INC_EAX_TWICE, far,
         MOV_EBX_RET, 0, 0, true, 5},
        // A block that has run into its second page takes in no thunk from a third.
        {"a far thunk after the page end", HARNESS_CODE + 0xffe,
         std::vector<uint8_t>{0x90, 0x90} + call_to(HARNESS_CODE + 0x1000, far) + INC_EAX_TWICE, far, MOV_EBX_RET, 0, 0,
         false, 7},
        {"a thunk on the page run into", HARNESS_CODE + 0xffe,
         std::vector<uint8_t>{0x90, 0x90} + call_to(HARNESS_CODE + 0x1000, HARNESS_CODE + 0x1800) + INC_EAX_TWICE,
         HARNESS_CODE + 0x1800, MOV_EBX_RET, 0, 0, true, 10},
    };
    for (const Row &r : rows) {
        const std::string ops = translate(r.pc, r.code, r.thunk, r.thunk_bytes, r.extra_flags, r.cflags);
        EXPECT_EQ(tb.size, r.size) << r.name << "\n" << ops;
        if (r.inlined) {
            EXPECT_EQ(tb.extra_pc, r.thunk) << r.name;
            EXPECT_EQ(tb.extra_size, 4u) << r.name << ": the block is made from the thunk's bytes";
            // A thunk on a page the block does not run into is checked in the code TLB first, and
            // called as a call when the entry does not hold it: a second push.
            const uint32_t page = r.thunk & ~0xfffu, call_end = (r.pc + uint32_t(r.code.size()) - 3) & ~0xfffu;
            const bool checked = page != (r.pc & ~0xfffu) && page != call_end;
            EXPECT_EQ(harness_count(ops, "orva_st32"), checked ? 2u : 1u) << r.name << ": the push\n" << ops;
            EXPECT_EQ(harness_count(ops, "orva_ld"), 0u) << r.name << ": the thunk reads nothing\n" << ops;
        } else {
            EXPECT_EQ(tb.extra_size, 0u) << r.name << "\n" << ops;
        }
    }
    const uint32_t far_block = HARNESS_CODE + 0xff0;
    translate(far_block, call_to(far_block, far) + INC_EAX_TWICE, far, MOV_EBX_RET);
    EXPECT_EQ(tb_second_page(&tb), far & ~0xfffu);

    // A breakpoint on any of the thunk's bytes keeps the call a call, and so does a watchpoint
    // on reads anywhere: the thunk's reads of the stack would meet it.
    for (uint32_t at : {near, near + 3}) {
        breakpoint_insert(cpu, at, BP_CPU, nullptr);
        translate(pc, call_to(pc, near) + INC_EAX_TWICE, near, MOV_EBX_RET);
        EXPECT_EQ(tb.extra_size, 0u) << "breakpoint at thunk + " << at - near;
        breakpoint_remove_all(cpu, BP_CPU);
    }
    for (int kind : {BP_WATCH_READ, BP_WATCH_WRITE}) {
        watchpoint_insert(cpu, HARNESS_DATA, 4, BP_CPU | kind, nullptr);
        translate(pc, call_to(pc, near) + INC_EAX_TWICE, near, MOV_EBX_RET);
        EXPECT_EQ(tb.extra_size, kind == BP_WATCH_READ ? 0u : 4u) << "watchpoint of kind " << kind;
        watchpoint_remove_all(cpu, BP_CPU);
    }
}

TEST_F(PcThunkBlock, TheBlockIsListedWhereItsThunkLies)
{
    TranslatedBlock t = {};
    t.pc = HARNESS_CODE + 0x100;
    t.size = 0x20;
    unsigned start, end;
    t.extra_pc = HARNESS_CODE + 0x40;
    t.extra_size = 4;
    tb_page_range(&t, 0, start, end);
    EXPECT_EQ(tb_second_page(&t), TB_NO_PAGE) << "a thunk on its own page adds no page";
    EXPECT_EQ(start, 0x40u);
    EXPECT_EQ(end, 0x120u);
    t.extra_pc = HARNESS_CODE + 0x5ff0;
    EXPECT_EQ(tb_second_page(&t), HARNESS_CODE + 0x5000);
    tb_page_range(&t, 1, start, end);
    EXPECT_EQ(start, 0xff0u);
    EXPECT_EQ(end, 0xff4u);
    // Running into the next page and a thunk there: both ranges in one.
    t.pc = HARNESS_CODE + 0xff0;
    t.extra_pc = HARNESS_CODE + 0x1100;
    EXPECT_EQ(tb_second_page(&t), HARNESS_CODE + 0x1000);
    tb_page_range(&t, 1, start, end);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0x104u);
}

// ---- in the engine: new mappings, breakpoints and watchpoints ----

// The calling block on the second page and the thunk on the first, or the other way round. Three
// passes run the same block (the JMP before it ends the one before), which calls the thunk; the
// second pass then writes EAX into the page-table entry at EDI and flushes the TLB entry of the
// thunk's page (EBP), so the third pass comes in by a chained jump.
HARNESS_SNIPPET(remap_thunk_before,
                ".byte 0xe9\n\t.long 2f - . - 4\n1:\n\tmov ebx, [esp]\n\tret\n\t"
                ".skip 0x1000 - (. - harness_snippet_remap_thunk_before_begin), 0xcc\n"
                "2:\n\tmov ecx, 3\n\t.byte 0xeb, 0\n3:\n\tcall 1b\n\tcmp ecx, 2\n\tjne 4f\n\tmov [edi], eax\n\t"
                "invlpg [ebp]\n4:\n\tdec ecx\n\tjnz 3b");
HARNESS_SNIPPET(remap_thunk_after,
                "mov ecx, 3\n\t.byte 0xeb, 0\n3:\n\tcall 1f\n\tcmp ecx, 2\n\t.byte 0x75\n\t.byte 4f - . - 1\n\t"
                "mov [edi], eax\n\tinvlpg [ebp]\n4:\n\tdec ecx\n\t.byte 0x75\n\t.byte 3b - . - 1\n\t"
                ".byte 0xe9\n\t.long 2f - . - 4\n\t"
                ".skip 0x1000 - (. - harness_snippet_remap_thunk_after_begin), 0xcc\n"
                "1:\n\tmov ebx, [esp]\n\tret\n2:");

TEST(EnginePcThunk, ANewMappingOfTheThunksPageIsSeen)
{
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t thunk;
        bool unmapped;
    };
    const Row rows[] = {
        {"thunk on the page before, mapped elsewhere", remap_thunk_before, HARNESS_CODE + 5, false},
        {"thunk on the page before, unmapped", remap_thunk_before, HARNESS_CODE + 5, true},
        {"thunk on the page after, mapped elsewhere", remap_thunk_after, HARNESS_CODE + 0x1000, false},
        {"thunk on the page after, unmapped", remap_thunk_after, HARNESS_CODE + 0x1000, true},
    };
    for (const Row &r : rows) {
        const uint32_t page = r.thunk & ~0xfffu;
        HarnessCase c{.name = r.name, .code = r.code, .paging = true, .cpl = 0};
        c.regs.eax = r.unmapped ? 0 : HARNESS_DATA | 7;
        c.regs.edi = harness_pte_address(page);
        c.regs.ebp = page;
        // The code the new mapping shows there: the thunk of EDX.
        c.data = {{r.thunk & 0xfff, {0x8b, 0x14, 0x24, 0xc3}}};
        const HarnessResult res = harness_run_engine(c);
        ASSERT_FALSE(res.timed_out) << r.name;
        const uint32_t back = res.regs[R_EBX];
        EXPECT_NE(back, HarnessRegs{}.ebx) << r.name << ": the first call ran the first thunk";
        if (r.unmapped) {
            EXPECT_EQ(res.vector, EXCP0E_PAGE) << r.name;
            EXPECT_EQ(res.eip, r.thunk) << r.name << ": the fetch of the thunk faults";
            EXPECT_EQ(res.fault_address, r.thunk) << r.name;
            EXPECT_EQ(res.regs[R_ESP], HARNESS_STACK_TOP - 4) << r.name << ": after the call's push";
            EXPECT_EQ(res.regs[R_EDX], HarnessRegs{}.edx) << r.name;
        } else {
            EXPECT_EQ(res.vector, -1) << r.name;
            EXPECT_EQ(res.regs[R_EDX], back) << r.name << ": the second call ran the thunk the new mapping shows";
            EXPECT_EQ(res.regs[R_ESP], HARNESS_STACK_TOP) << r.name;
        }
    }
}

// A call of the thunk in a block of its own (the breakpoint at the end leaves it alone), then the
// end.
HARNESS_SNIPPET(watched_thunk,
                ".byte 0xe9\n\t.long 2f - . - 4\n1:\n\tmov ebx, [esp]\n\tret\n2:\n\tcall 1b\n\tjmp 3f\n3:\n\tinc ecx");

TEST(EnginePcThunk, BreakpointsAndWatchpointsSetAfterTheCallingBlockWasMadeStopInTheThunk)
{
    const uint32_t thunk = HARNESS_CODE + 5, stack_word = HARNESS_STACK_TOP - 4;
    const uint32_t end = HARNESS_CODE + watched_thunk.size();
    struct Row {
        const char *name;
        uint32_t breakpoint;  // a debugger breakpoint there, or 0
        int watch;            // a debugger watchpoint of these kinds on the return address, or 0
        uint32_t eip;         // where the second run stops
        bool loaded;          // whether the thunk's MOV ran
    };
    const Row rows[] = {
        {"debugger breakpoint on the thunk's RET", thunk + 3, 0, thunk + 3, true},
        {"debugger breakpoint on the thunk", thunk, 0, thunk, false},
        {"debugger read watchpoint on the return address", 0, BP_WATCH_READ, thunk + 3, true},
        {"debugger write watchpoint on the return address", 0, BP_WATCH_WRITE, thunk, false},
    };
    for (const Row &r : rows) {
        HarnessCase c{.name = r.name, .code = watched_thunk, .cpl = 0};
        harness_prepare_engine(c);
        X86CPUState *cpu = harness_cpu();
        HarnessResult first = harness_finish_engine();
        ASSERT_EQ(first.eip, end) << r.name;
        ASSERT_EQ(first.regs[R_EBX], thunk + 4 + 5) << r.name << ": EBX holds the return address";
        // Again from the start, the block already made.
        cpu->eip = HARNESS_CODE;
        cpu->regs[R_EBX] = HarnessRegs{}.ebx;
        cpu->regs[R_ESP] = HARNESS_STACK_TOP;
        cpu->regs[R_ECX] = HarnessRegs{}.ecx;
        breakpoint_insert(cpu, end, BP_GDB, nullptr);
        if (r.breakpoint)
            breakpoint_insert(cpu, r.breakpoint, BP_GDB, nullptr);
        if (r.watch)
            watchpoint_insert(cpu, stack_word, 4, BP_GDB | r.watch, nullptr);
        HarnessResult second = harness_finish_engine();
        if (r.breakpoint)
            breakpoint_remove(cpu, r.breakpoint, BP_GDB);
        watchpoint_remove_all(cpu, BP_GDB);
        EXPECT_FALSE(second.timed_out) << r.name;
        EXPECT_EQ(second.vector, -1) << r.name;
        EXPECT_EQ(second.eip, r.eip) << r.name;
        EXPECT_EQ(second.regs[R_ESP], stack_word) << r.name << ": the call pushed";
        EXPECT_EQ(second.regs[R_EBX], r.loaded ? thunk + 4 + 5 : HarnessRegs{}.ebx) << r.name;
        EXPECT_EQ(second.regs[R_ECX], HarnessRegs{}.ecx) << r.name << ": nothing after the thunk ran";
    }
}

} // namespace
