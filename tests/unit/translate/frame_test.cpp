// The translator's frame: the op lists it emits for block ends, chaining, breakpoints, budgets
// and prefixes, the #UD path of every opcode no family has claimed, the search-pc records with
// the state restore and the logs, the opcode table's registration rules, and the engine runs
// that only the engine can show (code-fetch faults, 16-bit stacks, writes over running code,
// jumps onto other pages).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

// A memory stream the log writes into.
struct MemStream {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    std::string text()
    {
        fflush(f);
        return std::string(buf, size);
    }
    ~MemStream()
    {
        fclose(f);
        free(buf);
    }
};

std::string hex(uintptr_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "$0x%lx", (unsigned long)v);
    return buf;
}

// Translates the guest bytes placed at pc (flat protected mode, CPL 0) into an op list.
class FrameTest : public ::testing::Test {
  protected:
    TranslatedBlock tb = {};
    X86CPUState *cpu = nullptr;

    void SetUp() override
    {
        cpu = harness_cpu();
        harness_enter_flat_mode(false, 0);
    }
    void TearDown() override
    {
        cpu->single_step_mode = 0;
        breakpoint_remove_all(cpu, BP_CPU);
    }

    std::string translate(uint32_t pc, std::vector<uint8_t> bytes, uint64_t extra_flags = 0, uint16_t cflags = 0,
                          bool search = false, uint64_t cleared_flags = 0)
    {
        harness_write_guest(pc, bytes.data(), uint32_t(bytes.size()));
        tb = {};
        tb.pc = pc;
        tb.cs_base = 0;
        tb.flags = (x86_block_flags(cpu) & ~cleared_flags) | extra_flags;
        tb.cflags = cflags;
        return harness_translate_block_ops(tb, search);
    }
};

constexpr uint32_t PC = HARNESS_CODE;

// Every direct jump gets a chaining slot. One onto another page than the block's, unchained,
// looks its target up and chains itself (cpu_next_block_chained, handed the exit); the loop
// links it only to a checked entry. A block begun with RF set clears RF at its end on a jump
// onto another page, so that jump keeps the end sequence.
TEST_F(FrameTest, JumpsChainWithinTheBlocksPagesAndOntoOthersThroughALookup)
{
    enum Shape { OWN_PAGE, OTHER_PAGE, END_SEQUENCE };
    struct Row {
        const char *name;
        uint32_t pc;
        std::vector<uint8_t> bytes;
        uint64_t flags;
        Shape shape;
    };
    const Row rows[] = {
        {"to the next instruction", PC, {0xeb, 0x00}, 0, OWN_PAGE},
        {"back to the block start", PC + 0x10, {0xeb, 0xfe}, 0, OWN_PAGE},
        {"onto a third page", PC, {0xe9, 0x00, 0x30, 0x00, 0x00}, 0, OTHER_PAGE},
        // The JMP's last byte lies on the next page, which the target shares.
        {"onto the page of the jump's last byte", PC + 0xffd, {0xe9, 0x10, 0x00, 0x00, 0x00}, 0, OWN_PAGE},
        {"onto the page after the block's only one", PC + 0xf00, {0xe9, 0x00, 0x01, 0x00, 0x00}, 0, OTHER_PAGE},
        {"onto another page with RF set", PC, {0xe9, 0x00, 0x30, 0x00, 0x00}, RF_MASK, END_SEQUENCE},
        {"within the page with RF set", PC, {0xeb, 0x00}, RF_MASK, OWN_PAGE},
    };
    const std::string lookup = hex(uintptr_t(&cpu_next_block_chained));
    for (const Row &r : rows) {
        std::string ops = translate(r.pc, r.bytes, r.flags);
        if (r.shape == END_SEQUENCE) {
            EXPECT_EQ(harness_count(ops, "goto_tb"), 0u) << r.name << "\n" << ops;
            EXPECT_NE(ops.find("$reset_rf"), std::string::npos) << r.name << "\n" << ops;
            // the end sequence: a jump to what cpu_next_block_code answers
            EXPECT_EQ(harness_count(ops, hex(uintptr_t(&cpu_next_block_code))), 1u) << r.name << "\n" << ops;
            EXPECT_EQ(harness_count(ops, " jmp "), 1u) << r.name << "\n" << ops;
            EXPECT_EQ(harness_count(ops, "exit_tb"), 0u) << r.name << "\n" << ops;
            continue;
        }
        EXPECT_EQ(harness_count(ops, "goto_tb $0x0"), 1u) << r.name << "\n" << ops;
        EXPECT_EQ(harness_count(ops, "exit_tb " + hex(uintptr_t(&tb))), 1u) << r.name << "\n" << ops;
        EXPECT_LT(ops.find("goto_tb"), ops.find("st_i32")) << "the jump comes before the EIP store\n" << ops;
        EXPECT_EQ(harness_count(ops, lookup), r.shape == OTHER_PAGE ? 1u : 0u) << r.name << "\n" << ops;
        // The exit record is the lookup's argument too.
        EXPECT_EQ(harness_count(ops, hex(uintptr_t(&tb))), r.shape == OTHER_PAGE ? 2u : 1u)
            << r.name << "\n" << ops;
    }
}

TEST_F(FrameTest, TrapsShadowAndResumeFlagShapeTheBlockEnd)
{
    const std::vector<uint8_t> two_movs = {0xb8, 1, 0, 0, 0, 0xb9, 2, 0, 0, 0};
    struct Row {
        const char *name;
        uint64_t flags;
        int debugger_step;
        std::vector<uint8_t> bytes;
        const char *present, *absent;
        uint16_t size;
    };
    const Row rows[] = {
        {"TF: a jump stores EIP and single-steps", TF_MASK, 0, {0xeb, 0x00}, "$single_step", "goto_tb", 2},
        {"TF: one instruction per block", TF_MASK, 0, two_movs, "$single_step", "exit_tb", 5},
        {"debugger step wins over TF", TF_MASK, 1, two_movs, "$debug", "single_step", 5},
        {"interrupt shadow", HFLAG_IRQ_SHADOW, 0, two_movs, "$reset_inhibit_irq", "goto_tb", 5},
        {"resume flag", RF_MASK, 0, two_movs, "$reset_rf", "single_step", 10},
    };
    for (const Row &r : rows) {
        cpu->single_step_mode = r.debugger_step;
        std::string ops = translate(PC, r.bytes, r.flags, 2);
        EXPECT_NE(ops.find(r.present), std::string::npos) << r.name << "\n" << ops;
        EXPECT_EQ(ops.find(r.absent), std::string::npos) << r.name << "\n" << ops;
        EXPECT_EQ(tb.size, r.size) << r.name;
    }
}

TEST_F(FrameTest, SingleStepSettingMakesOneInstructionBlocks)
{
    const std::vector<uint8_t> two_movs = {0xb8, 1, 0, 0, 0, 0xb9, 2, 0, 0, 0};
    settings.singlestep = 1;
    std::string ops = translate(PC, two_movs, 0, 2);
    settings.singlestep = 0;
    EXPECT_EQ(tb.icount, 1u);
    EXPECT_EQ(harness_count(ops, "exit_tb $0x0"), 1u) << ops;
}

TEST_F(FrameTest, RealModeCodeAddsSegmentBasesAndLoadsSegmentsInline)
{
    // Real mode: 16-bit code, stack and addressing, every base added.
    const uint64_t pm_flags = x86_block_flags(cpu);
    std::string ops = translate(PC, {0x8b, 0x02}, HFLAG_ADDSEG, 1, false, HFLAG_PE | HFLAG_CS32 | HFLAG_SS32); // mov ax, [bp+si]
    EXPECT_NE(ops.find("and_i32 tmp2,tmp2,"), std::string::npos) << "the sum wraps at 64 KB\n" << ops;
    EXPECT_NE(ops.find("ld_i32 tmp4,env,$0x64"), std::string::npos) << "[bp+si] defaults to SS\n" << ops;
    EXPECT_NE(ops.find("orva_ld16u"), std::string::npos) << ops;

    // The segment-register loads, emitted into the op list of a fresh block.
    struct Row {
        const char *name;
        int32_t prot_mode, code32, seg;
        bool ends, calls_helper;
    };
    const Row rows[] = {
        {"real-mode DS", 0, 0, R_DS, false, false},
        {"real-mode SS", 0, 0, R_SS, true, false},
        {"protected DS in 32-bit code", 1, 1, R_DS, true, true},
        {"protected FS", 1, 1, R_FS, false, true},
        {"protected DS in 16-bit code", 1, 0, R_DS, false, true},
    };
    for (const Row &r : rows) {
        // The protected-mode load is a helper call; its rows wait for the helper to be built.
        if (r.calls_helper && !x86_helper_address(HELPER_load_seg))
            continue;
        translate(PC, {0x0f, 0x0b});
        op_codes_ptr = op_codes;
        op_params_ptr = op_params;
        X86DecodeContext s = {};
        s.prot_mode = r.prot_mode;
        s.code32 = r.code32;
        s.mmu_code = 4;
        s.block_flags = pm_flags;
        emit_load_seg_T0(s, r.seg, 0x1234);
        tcg_emit_end();
        std::string text = harness_dump_ops();
        EXPECT_EQ(s.end_state != 0, r.ends) << r.name << "\n" << text;
        if (!r.calls_helper) {
            char sel[32], base[32];
            snprintf(sel, sizeof(sel), "env,$0x%x\n", unsigned(x86_seg_selector_offset(r.seg)));
            snprintf(base, sizeof(base), "env,$0x%x\n", unsigned(x86_seg_base_offset(r.seg)));
            EXPECT_NE(text.find("shl_i32"), std::string::npos) << r.name << "\n" << text;
            EXPECT_NE(text.find(sel), std::string::npos) << r.name << "\n" << text;
            EXPECT_NE(text.find(base), std::string::npos) << r.name << "\n" << text;
        } else {
            EXPECT_LT(text.find("movi_i32 tmp4,$0x1234"), text.find("$load_seg")) << "EIP stored first\n" << text;
        }
    }
}

TEST_F(FrameTest, SkipModrmPassesSibAndDisplacementOnly)
{
    struct Row {
        int addr32;
        std::vector<uint8_t> bytes; // ModRM first
        uint32_t length;            // bytes skipped after the ModRM
    };
    const Row rows[] = {
        {1, {0xc0}, 0},       {1, {0x00}, 0},       {1, {0x05}, 4},       {1, {0x04, 0x25}, 5},
        {1, {0x04, 0x24}, 1}, {1, {0x44, 0x24}, 2}, {1, {0x84, 0x24}, 5}, {1, {0x40}, 1},
        {1, {0x80}, 4},       {0, {0x06}, 2},       {0, {0x00}, 0},       {0, {0x46}, 1},
        {0, {0x87}, 2},       {0, {0xc7}, 0},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> bytes = r.bytes;
        bytes.resize(8, 0x11);
        harness_write_guest(PC, bytes.data(), uint32_t(bytes.size()));
        X86DecodeContext s = {};
        s.cpu = cpu;
        s.addr32 = r.addr32;
        s.pc = PC + 1;
        s.insn_pc = PC;
        cpu_current = cpu;
        tcg_begin_block(&tcg_ctx);
        skip_modrm(s, r.bytes[0]);
        cpu_current = nullptr;
        EXPECT_EQ(s.pc - (PC + 1), r.length) << std::hex << int(r.bytes[0]) << " addr32 " << r.addr32;
        EXPECT_EQ(op_codes_ptr, op_codes) << "nothing is emitted";
    }
}

TEST_F(FrameTest, FlagComputationsReadTheLazyRecord)
{
    translate(PC, {0x0f, 0x0b});
    op_codes_ptr = op_codes;
    op_params_ptr = op_params;
    emit_compute_flags(T0);
    emit_compute_carry(S1);
    emit_sign_extend(SZ_BYTE, T1);
    emit_zero_extend(SZ_WORD, T1);
    tcg_emit_end();
    std::string ops = harness_dump_ops();
    EXPECT_NE(ops.find("$cc_compute_all\n call tmp14,$0x10,$1,tmp7,cc_op\n mov_i32 tmp0,tmp7\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("lazy_carry_i32 tmp7,cc_op,cc_src,cc_dst\n"), std::string::npos) << ops;
    EXPECT_EQ(harness_count(ops, "mov_i32 tmp7,tmp7"), 0u) << "no move of S1 onto itself\n" << ops;
    EXPECT_NE(ops.find("shl_i32 tmp1,tmp1,tmp14\n movi_i32 tmp14,$0x18\n sar_i32 tmp1,tmp1,tmp14"), std::string::npos) << ops;
    EXPECT_NE(ops.find("movi_i32 tmp14,$0xffff\n and_i32 tmp1,tmp1,tmp14"), std::string::npos) << ops;
}

TEST_F(FrameTest, KnownKindsAreWrittenOnlyByTheExit)
{
    // add eax, ebx; sub ecx, edx; xor esi, edi
    std::string ops = translate(PC, {0x01, 0xd8, 0x29, 0xd1, 0x31, 0xfe}, 0, 3);
    EXPECT_EQ(harness_count(ops, "movi_i32 cc_op,"), 1u) << ops;
    EXPECT_NE(ops.find("movi_i32 cc_op,$0x18\n"), std::string::npos) << "CC_OP_LOGICL\n" << ops;
}

TEST_F(FrameTest, APushStoresBeforeItMovesEsp)
{
    std::string ops = translate(PC, {0x50}, 0, 1);
    size_t store = ops.find("orva_st32"), esp = ops.find("mov_i32 esp,");
    ASSERT_NE(store, std::string::npos) << ops;
    ASSERT_NE(esp, std::string::npos) << ops;
    EXPECT_LT(store, esp) << ops;
}

TEST_F(FrameTest, BreakpointsStopBeforeTheirInstruction)
{
    const std::vector<uint8_t> code = {0xb8, 1, 0, 0, 0, 0xb9, 2, 0, 0, 0};
    breakpoint_insert(cpu, PC, BP_CPU, nullptr);
    std::string ops = translate(PC, code);
    size_t debug = ops.find("$debug");
    ASSERT_NE(debug, std::string::npos) << ops;
    EXPECT_LT(debug, ops.find("movi_i32 tmp0,$0x1")) << "the instruction's own ops follow the stop\n" << ops;
    EXPECT_EQ(harness_count(ops, "exit_tb"), 0u) << "no end-of-block sequence after the stop\n" << ops;
    EXPECT_EQ(tb.size, 5u);

    // A debug-register breakpoint does not fire while EFLAGS.RF is set.
    ops = translate(PC, code, RF_MASK, 2);
    EXPECT_EQ(harness_count(ops, "$debug"), 0u) << ops;
    // One on the second instruction ends nothing before it.
    breakpoint_remove_all(cpu, BP_CPU);
    breakpoint_insert(cpu, PC + 5, BP_CPU, nullptr);
    ops = translate(PC, code, 0, 2);
    EXPECT_LT(ops.find("movi_i32 tmp0,$0x1"), ops.find("$debug")) << ops;
}

TEST_F(FrameTest, BudgetsAndTheLastInstructionsIo)
{
    std::vector<uint8_t> movs;
    for (int i = 0; i < 8; i++)
        movs.insert(movs.end(), {0xb8, uint8_t(i), 0, 0, 0});
    translate(PC, movs, 0, 3);
    EXPECT_EQ(tb.icount, 3u);
    EXPECT_EQ(tb.size, 15u);

    const std::string io = "$0x" + [] {
        char b[16];
        snprintf(b, sizeof(b), "%x", unsigned(offsetof(X86CPUState, io_allowed)));
        return std::string(b);
    }();
    std::string ops = translate(PC, movs, 0, 1 | CF_LAST_IO);
    EXPECT_EQ(tb.icount, 1u);
    EXPECT_EQ(harness_count(ops, ",env," + io + "\n"), 2u) << "io_allowed is set before and cleared after\n" << ops;

    // 0 means 32767: a long run of MOVs stops at the block's byte limit.
    std::vector<uint8_t> many;
    for (int i = 0; i < 1000; i++)
        many.insert(many.end(), {0x89, 0xc0});
    translate(PC, many, 0, 0);
    EXPECT_GT(tb.icount, 3u);
    EXPECT_LE(uint32_t(tb.size), X86_MAX_BLOCK_BYTES + X86_MAX_INSN_LENGTH);
}

TEST_F(FrameTest, PrefixesChooseSizesAndRepeatsAreAccepted)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *expect;
        uint16_t size;
    };
    const Row rows[] = {
        // mov ax, [bx+si] with 66 67: a 16-bit load at a 16-bit address.
        {"66 67", {0x66, 0x67, 0x8b, 0x00}, "orva_ld16u", 4},
        {"repeated and mixed prefixes", {0xf3, 0xf2, 0x66, 0x66, 0x2e, 0x3e, 0x8b, 0x03}, "orva_ld16u", 8},
        {"segment prefix: the last one counts", {0x64, 0x26, 0x8b, 0x03}, "ld_i32 tmp4,env,$0x44", 4},
    };
    for (const Row &r : rows) {
        std::string ops = translate(PC, r.bytes, 0, 1);
        EXPECT_NE(ops.find(r.expect), std::string::npos) << r.name << "\n" << ops;
        EXPECT_EQ(tb.size, r.size) << r.name;
    }
}

TEST_F(FrameTest, EveryUnclaimedOpcodeRaisesUdAtItsOwnEip)
{
    const uint32_t pc = PC + 0x20;
    for (int b = 0; b < X86_OPCODE_COUNT + 1; b++) {
        bool prefix = b == 0x0f || b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || (b >= 0x64 && b <= 0x67) ||
                      b == 0xf0 || b == 0xf2 || b == 0xf3;
        if (prefix || x86_opcode_handler(b))
            continue;
        std::vector<uint8_t> bytes = b < 0x100 ? std::vector<uint8_t>{uint8_t(b)} : std::vector<uint8_t>{0x0f, uint8_t(b)};
        bytes.resize(16, 0x90);
        std::string ops = translate(pc, bytes, 0, 1);
        EXPECT_NE(ops.find("movi_i32 tmp4," + hex(pc) + "\n"), std::string::npos) << std::hex << b << "\n" << ops;
        EXPECT_NE(ops.find("$raise_exception"), std::string::npos) << std::hex << b << "\n" << ops;
        EXPECT_NE(ops.find("$0x6\n"), std::string::npos) << std::hex << b << "\n" << ops;
        EXPECT_EQ(tb.size, b < 0x100 ? 1 : 2) << std::hex << b;
    }
}

TEST_F(FrameTest, LockOnAnUndefinedOpcodeTakesNoLockAndFaults)
{
    std::string ops = translate(PC, {0xf0, 0x0f, 0x0b});
    EXPECT_EQ(ops.find("$lock\n"), std::string::npos) << ops;
    EXPECT_EQ(ops.find("$unlock\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("$raise_exception"), std::string::npos) << ops;
    // A valid locked form keeps its one pair around the instruction.
    ops = translate(PC, {0xf0, 0x01, 0x03}); // lock add [ebx], eax
    EXPECT_EQ(harness_count(ops, "$lock\n"), 1u) << ops;
    EXPECT_EQ(harness_count(ops, "$unlock\n"), 1u) << ops;
}

TEST_F(FrameTest, SearchPcRecordsAndStateRestore)
{
    const std::vector<uint8_t> code = {0x40, 0x41, 0x89, 0x03, 0x43}; // inc eax; inc ecx; mov [ebx], eax; inc ebx
    int saved_icount = icount_mode;
    icount_mode = 1;
    std::string plain = translate(PC, code, 0, 4);
    uint16_t size = tb.size;
    uint32_t icount = tb.icount;
    std::string search = translate(PC, code, 0, 4, true);
    icount_mode = saved_icount;
    EXPECT_EQ(plain, search) << "both modes emit the same op list";
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(icount, 4u);
    EXPECT_NE(plain.find("sub_i32"), std::string::npos);
    EXPECT_NE(plain.find("movi_i32 tmp14,$0x4\n"), std::string::npos) << "the counting placeholder holds the count\n" << plain;

    int ops = int(op_codes_ptr - op_codes);
    std::vector<int> starts;
    for (int i = 0; i <= ops; i++)
        if (tb_op_info[i].insn_start)
            starts.push_back(i);
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_GT(starts[0], 0) << "the counting prologue belongs to no instruction";
    const uint32_t pcs[4] = {PC, PC + 1, PC + 2, PC + 4};
    const uint32_t kinds[4] = {CC_OP_DYNAMIC, CC_OP_INCL, CC_OP_INCL, CC_OP_INCL};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(tb_op_info[starts[k]].pc, pcs[k]);
        EXPECT_EQ(tb_op_info[starts[k]].cc_op, kinds[k]);
        EXPECT_EQ(tb_op_info[starts[k]].icount, k);
    }
    EXPECT_EQ(tb_op_info[ops].insn_start, 0) << "the end op is cleared";

    // Restoring at the store gives its EIP and the kind INC left; at the first instruction the
    // cc_op already in the CPU stays.
    MemStream log;
    FILE *saved_file = log_file;
    int saved_mask = log_mask;
    log_file = log.f;
    log_mask = LOG_OP;
    cpu->cc_op = CC_OP_EFLAGS;
    x86_restore_state_to_op(cpu, &tb, 0x1234, starts[2]);
    EXPECT_EQ(cpu->eip, PC + 2);
    EXPECT_EQ(cpu->cc_op, uint32_t(CC_OP_INCL));
    cpu->cc_op = CC_OP_EFLAGS;
    x86_restore_state_to_op(cpu, &tb, 0x1234, starts[0]);
    log_file = saved_file;
    log_mask = saved_mask;
    EXPECT_EQ(cpu->eip, PC);
    EXPECT_EQ(cpu->cc_op, uint32_t(CC_OP_EFLAGS));
    std::string text = log.text();
    char line[256];
    snprintf(line, sizeof(line), "RESTORE:\n0x%04x: %08x\n0x%04x: %08x\n0x%04x: %08x\nspc=0x00001234 pc_pos=0x%x eip=%08x cs_base=0\n",
             starts[0], PC, starts[1], PC + 1, starts[2], PC + 2, starts[2], PC + 2);
    EXPECT_EQ(text.substr(0, strlen(line)), line) << text;
}

TEST_F(FrameTest, InAsmLogShowsTheBlock)
{
    MemStream log;
    FILE *saved_file = log_file;
    int saved_mask = log_mask;
    log_file = log.f;
    log_mask = LOG_IN_ASM;
    translate(PC, {0xb8, 1, 0, 0, 0, 0x0f, 0x0b});
    log_file = saved_file;
    log_mask = saved_mask;
    std::string text = log.text();
    EXPECT_EQ(text.rfind("----------------\nIN: \n0x00100000:  ", 0), 0u) << text;
    EXPECT_NE(text.find("0x00100005:  ud2"), std::string::npos) << text;
}

TEST(OpcodeTable, ClaimsAreExclusive)
{
    static const X86OpcodeRow mov_again[] = {{0x89, 0x89, x86_opcode_handler(0x89)}};
    EXPECT_DEATH(x86_register_opcodes(mov_again, 1, "a second family"),
                 "opcode 0x089 is claimed by both data movement and a second family");
    static const X86OpcodeRow ud2[] = {{0x10b, 0x10b, x86_opcode_handler(0x89)}};
    EXPECT_DEATH(x86_register_opcodes(ud2, 1, "a family"), "claims opcode 0x10b, which is always undefined");
}

// ---- engine runs ----

HarnessResult run_bytes(std::vector<uint8_t> bytes, uint32_t at, bool paging, HarnessRegs regs = {}, int cpl = 3)
{
    static std::vector<uint8_t> keep;
    keep = std::move(bytes);
    static Snippet s;
    s = {"bytes", keep.data(), keep.data() + keep.size(), "(bytes)"};
    HarnessCase c{.name = "engine", .code = s, .regs = regs, .paging = paging, .code_at = at, .cpl = cpl};
    return harness_run_engine(c);
}

// Where exit n of a block jumps: its target when chained, else its own exit code.
const uint8_t *slot_target(const TranslatedBlock *tb, int n)
{
    const uint8_t *field = tb->host_code + tb->jump_patch_offset[n];
    int32_t disp;
    memcpy(&disp, field, 4);
    return field + 4 + disp;
}

// The block the last engine run made at pc under the CPU's flags at its end, or null.
TranslatedBlock *block_at(uint32_t pc)
{
    X86CPUState *cpu = harness_cpu();
    cpu_current = cpu;
    TranslatedBlock *tb = tb_lookup_phys(cpu, pc, 0, uint64_t(int64_t(int32_t(x86_block_flags(cpu)))));
    cpu_current = nullptr;
    return tb;
}

TEST(EngineRuns, AnUnbuiltOpcodeRaisesUdAtItsAddressAfterTheInstructionsBeforeIt)
{
    int unbuilt = -1;
    for (int b = 0; b < 0x100 && unbuilt < 0; b++)
        if (!x86_opcode_handler(b) && b != 0x0f && b != 0x26 && b != 0x2e && b != 0x36 && b != 0x3e &&
            !(b >= 0x64 && b <= 0x67) && b != 0xf0 && b != 0xf2 && b != 0xf3)
            unbuilt = b;
    if (unbuilt < 0)
        unbuilt = 0xf1;
    HarnessResult r = run_bytes({0x40, 0x41, uint8_t(unbuilt), 0xc0, 0x42}, HARNESS_CODE, false, {.eax = 1, .ecx = 2});
    EXPECT_EQ(r.vector, EXCP06_ILLOP) << std::hex << unbuilt;
    EXPECT_EQ(r.eip, HARNESS_CODE + 2);
    EXPECT_EQ(r.regs[R_EAX], 2u);
    EXPECT_EQ(r.regs[R_ECX], 3u);
    EXPECT_EQ(r.regs[R_EDX], HarnessRegs{}.edx);
}

TEST(EngineRuns, ACodeFetchFaultReportsTheFaultingInstruction)
{
    // inc eax; inc ecx; then a MOV whose immediate runs onto the page that is not present.
    const uint32_t at = HARNESS_HOLE - 4;
    HarnessResult r = run_bytes({0x40, 0x41, 0xba, 0x11}, at, true, {.eax = 0x7fffffff, .ecx = 5});
    EXPECT_EQ(r.vector, EXCP0E_PAGE);
    EXPECT_EQ(r.eip, at + 2) << "the instructions before it ran";
    EXPECT_EQ(r.fault_address, HARNESS_HOLE);
    EXPECT_EQ(r.error_code & 1, 0u) << "a page not present";
    EXPECT_EQ(r.regs[R_EAX], 0x80000000u);
    EXPECT_EQ(r.regs[R_ECX], 6u);
    EXPECT_EQ(r.eflags & HARNESS_ARITH_FLAGS, 0x004u) << "the flags of INC ECX";
}

// A block first made for a jump within its page has no checked entry; the first jump onto it
// from another page has it made again with one and chains into that. Code on two pages:
// A: mov ecx, 5; jmp B  ...  A1: jmp F
// B: jmp F (within the page); F: inc eax; dec ecx; jz end; jmp A1
TEST(EngineRuns, AJumpFromAnotherPageRemakesItsTargetWithACheckedEntry)
{
    std::vector<uint8_t> code(0x1010, 0xcc);
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> parts = {
        {0x0, {0xb9, 5, 0, 0, 0, 0xe9, 0xf6, 0x0f, 0, 0}},             // jmp 0x1000
        {0x10, {0xe9, 0xed, 0x0f, 0, 0}},                               // jmp 0x1002
        {0x1000, {0xeb, 0x00, 0x40, 0x49, 0x74, 0x05, 0xe9, 0x05, 0xf0, 0xff, 0xff, 0xeb, 0x03}},
    };
    for (const auto &[offset, bytes] : parts)
        std::copy(bytes.begin(), bytes.end(), code.begin() + offset);
    HarnessResult r = run_bytes(code, HARNESS_CODE, false, {.eax = 0});
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EAX], 5u);
    TranslatedBlock *a1 = block_at(HARNESS_CODE + 0x10);
    TranslatedBlock *f = block_at(HARNESS_CODE + 0x1002);
    ASSERT_TRUE(a1 && f);
    EXPECT_GT(f->entry_check, 0u);
    ASSERT_NE(a1->jump_next[0], 0u) << "A1 -> F chained";
    EXPECT_EQ(slot_target(a1, 0), f->host_code - f->entry_check);
}

// A call onto the next page, chained through its target's checked entry, in three passes; the
// second maps the target's page to the data region's (EAX into the page-table entry at EDI)
// and flushes its TLB entry (EBP), so the third call's chained jump must find the new code there.
HARNESS_SNIPPET(remap_call_target,
                "mov ecx, 3\n\t.byte 0xeb, 0\n3:\n\tcall 1f\n\tcmp ecx, 2\n\tjne 4f\n\tmov [edi], eax\n\t"
                "invlpg [ebp]\n4:\n\tdec ecx\n\tjnz 3b\n\tjmp 2f\n\t"
                ".skip 0x1000 - (. - harness_snippet_remap_call_target_begin), 0xcc\n"
                "1:\n\tadd edx, 1\n\tret\n2:");

TEST(EngineRuns, AChainedJumpOntoAnotherPageSeesItsNewMapping)
{
    const uint32_t page = HARNESS_CODE + 0x1000;
    HarnessCase c{.name = "call onto a page mapped anew", .code = remap_call_target, .paging = true, .cpl = 0};
    c.regs.eax = HARNESS_DATA | 7;
    c.regs.edi = harness_pte_address(page);
    c.regs.ebp = page;
    c.data = {{0, {0x81, 0xc2, 0x00, 0x01, 0x00, 0x00, 0xc3}}}; // add edx, 0x100; ret
    const HarnessResult r = harness_run_engine(c);
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EDX], HarnessRegs{}.edx + 2 + 0x100) << "two calls of the old code, one of the new";
}

// A call from the first page into a block whose code runs on into the second (L: add edx, 1;
// add edx, 1 | add edx, 0x10; ret), in three passes, chained through the jump-cache test of
// L's checked entry, which covers both of L's pages; with ESI set, the second pass maps L's
// second page to the data region's (EAX into the page-table entry at EDI) and flushes its TLB
// entry (EBP), so the third call must find L's new code.
HARNESS_SNIPPET(two_page_callee,
                "mov ecx, 3\n\t.byte 0xeb, 0\n3:\n\tcall 1f\n\ttest esi, esi\n\tjz 4f\n\tcmp ecx, 2\n\tjne 4f\n\t"
                "mov [edi], eax\n\tinvlpg [ebp]\n4:\n\tdec ecx\n\tjnz 3b\n\tjmp 2f\n\t"
                ".skip 0xffa - (. - harness_snippet_two_page_callee_begin), 0xcc\n"
                "1:\n\tadd edx, 1\n\tadd edx, 1\n\tadd edx, 0x10\n\tret\n2:");

TEST(EngineRuns, ACallIntoABlockOnTwoPagesIsChainedAndSeesItsSecondPageMappedAnew)
{
    const uint32_t page = HARNESS_CODE + 0x1000;
    for (const bool remap : {false, true}) {
        HarnessCase c{.name = "call into a block on two pages", .code = two_page_callee, .paging = true, .cpl = 0};
        c.regs.eax = HARNESS_DATA | 7;
        c.regs.edi = harness_pte_address(page);
        c.regs.ebp = page;
        c.regs.esi = remap;
        c.data = {{0, {0x83, 0xc2, 0x40, 0xc3}}}; // add edx, 0x40; ret
        const HarnessResult r = harness_run_engine(c);
        EXPECT_EQ(r.vector, -1) << remap;
        EXPECT_EQ(r.regs[R_EDX], HarnessRegs{}.edx + (remap ? 0x12 + 0x12 + 0x42 : 3 * 0x12)) << remap;
        if (remap)
            continue;
        TranslatedBlock *call = block_at(HARNESS_CODE + 7), *callee = block_at(HARNESS_CODE + 0xffa);
        ASSERT_TRUE(call && callee);
        EXPECT_GT(callee->entry_cache_check, callee->entry_check);
        ASSERT_NE(call->jump_next[0], 0u) << "the call chained";
        EXPECT_EQ(slot_target(call, 0), callee->host_code - callee->entry_cache_check);
    }
}

// A return chains to the block it went back to, under a guard on that block's EIP. Unchaining
// from the block that took such an exit (the CPU's current block past it) follows it into the
// block it went to: mov ecx, 3; L: call F; dec ecx; jnz L; jmp end; F: ret; end:
TEST(EngineRuns, AReturnIsChainedToWhereItWentAndUnchainedFromItsBlock)
{
    const HarnessResult r = run_bytes({0xb9, 3, 0, 0, 0, 0xe8, 5, 0, 0, 0, 0x49, 0x75, 0xf8, 0xeb, 0x01, 0xc3},
                                      HARNESS_CODE, false, {.ecx = 0});
    EXPECT_EQ(r.vector, -1);
    TranslatedBlock *ret = block_at(HARNESS_CODE + 15);
    TranslatedBlock *back = block_at(HARNESS_CODE + 10);
    ASSERT_TRUE(ret && back);
    EXPECT_TRUE(ret->exit_guarded);
    ASSERT_NE(ret->jump_next[0], 0u) << "the RET chained";
    EXPECT_EQ(ret->exit_guard_eip[0], HARNESS_CODE + 10);
    EXPECT_EQ(ret->jump_next[1], 0u) << "one place to go back to";
    EXPECT_EQ(slot_target(ret, 0), back->host_code);
    ASSERT_NE(back->jump_next[1] | back->jump_next[0], 0u) << "the loop's branch chained";
    tb_unchain_recursive(ret);
    EXPECT_EQ(ret->jump_next[0], 0u);
    EXPECT_EQ(back->jump_next[0] | back->jump_next[1], 0u) << "unchained past the return";
}

// A return to two places in turn: mov ecx, 3; L: call F; call F; dec ecx; jnz L; jmp end; F: ret;
// end:
HarnessResult run_return_to_two_places()
{
    return run_bytes({0xb9, 3, 0, 0, 0, 0xe8, 10, 0, 0, 0, 0xe8, 5, 0, 0, 0, 0x49, 0x75, 0xf3, 0xeb, 0x01, 0xc3},
                     HARNESS_CODE, false, {.ecx = 0});
}

// It keeps both places chained, one a slot.
TEST(EngineRuns, AReturnToTwoPlacesInTurnKeepsBothChained)
{
    const HarnessResult r = run_return_to_two_places();
    EXPECT_EQ(r.vector, -1);
    TranslatedBlock *ret = block_at(HARNESS_CODE + 20);
    ASSERT_NE(ret, nullptr);
    ASSERT_TRUE(ret->jump_next[0] && ret->jump_next[1]);
    EXPECT_EQ(ret->exit_guard_eip[0] + ret->exit_guard_eip[1], 2 * HARNESS_CODE + 10 + 15);
    EXPECT_NE(ret->exit_guard_eip[0], ret->exit_guard_eip[1]);
    EXPECT_EQ(ret->exit_guard_changes, 0u) << "neither chained afresh";
}

// Unchaining from the return's block (the current block past it) reaches both places it went
// back to, although the first leads round to the return itself again (the second call's block
// jumps into it) before the return's own second slot is seen: the loop at dec ecx must stop.
TEST(EngineRuns, UnchainingFromAReturnReachesEveryPlaceItWentBackTo)
{
    const HarnessResult r = run_return_to_two_places();
    EXPECT_EQ(r.vector, -1);
    TranslatedBlock *ret = block_at(HARNESS_CODE + 20);
    TranslatedBlock *second_call = block_at(HARNESS_CODE + 10), *loop = block_at(HARNESS_CODE + 15);
    ASSERT_TRUE(ret && second_call && loop);
    ASSERT_TRUE(ret->jump_next[0] && ret->jump_next[1]);
    ASSERT_NE(second_call->jump_next[0] | second_call->jump_next[1], 0u) << "the second call chained to the return";
    ASSERT_NE(loop->jump_next[0] | loop->jump_next[1], 0u) << "the loop's branch chained";
    tb_unchain_recursive(ret);
    EXPECT_EQ(ret->jump_next[0] | ret->jump_next[1], 0u);
    EXPECT_EQ(second_call->jump_next[0] | second_call->jump_next[1], 0u);
    EXPECT_EQ(loop->jump_next[0] | loop->jump_next[1], 0u) << "the place the return's second slot went to";
}

// A loop through a call and its return, chained all round, still ends on an exit request (the
// harness's watchdog makes one).
HARNESS_SNIPPET(call_loop_forever, "1:\n\tcall 2f\n\tjmp 1b\n2:\n\tret");

TEST(EngineRuns, AnExitRequestEndsALoopThroughAReturn)
{
    HarnessCase c{.name = "call and return forever", .code = call_loop_forever};
    EXPECT_TRUE(harness_run_engine(c).timed_out);
}

// A return to sixteen places in turn, 300 rounds: its exit gives up chaining and finds each place
// through the dispatch every guarded exit shares, in a second run too, after the code buffer's
// flush between runs (the dispatch lives outside the buffer). The host runs the same code.
HARNESS_SNIPPET(return_to_many_places, "mov ecx, 300\n1:\n.irp k,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n\t"
                                       "call 9f\n\tadd edx, \\k\n.endr\n\tdec ecx\n\tjnz 1b\n\tjmp 8f\n9:\n\tret\n8:");

TEST(EngineRuns, AReturnToManyPlacesFindsEachThroughTheSharedDispatch)
{
    HarnessCase c{.name = "return to sixteen places", .code = return_to_many_places, .regs = {.edx = 0}};
    const HarnessResult native = harness_run_native(c);
    EXPECT_EQ(native.regs[R_EDX], 300u * (16 * 17 / 2));
    for (int run = 0; run < 2; run++) {
        const HarnessResult r = harness_run_engine(c);
        EXPECT_EQ(r.vector, -1) << run;
        EXPECT_EQ(r.regs[R_EDX], native.regs[R_EDX]) << run;
        const TranslatedBlock *ret = block_at(HARNESS_CODE + return_to_many_places.size() - 1);
        ASSERT_NE(ret, nullptr);
        EXPECT_TRUE(ret->exit_guarded);
        EXPECT_EQ(ret->exit_guard_changes, TB_GUARD_CHANGES_MAX) << "chained no more";
    }
}

// A block goes on past a forward JMP into its target, and a write over the code it went on with
// drops it like one over its own: L: jmp +1; (skipped); mov eax, 0x11111111; add edx, eax;
// dec ecx; jnz W; jmp end; W: mov [the MOV's immediate], 0x22222222; jmp L; end:
TEST(EngineRuns, ABlockGoesOnPastAForwardJmpAndSeesThatCodeWrittenOver)
{
    const uint32_t imm = HARNESS_CODE + 9;
    const HarnessResult r = run_bytes({0xb9, 2, 0, 0, 0, 0xeb, 0x01, 0xcc, 0xb8, 0x11, 0x11, 0x11, 0x11, 0x01, 0xc2,
                                       0x49, 0x75, 0x02, 0xeb, 0x0c, 0xc7, 0x05, uint8_t(imm), uint8_t(imm >> 8),
                                       uint8_t(imm >> 16), uint8_t(imm >> 24), 0x22, 0x22, 0x22, 0x22, 0xeb, 0xe5},
                                      HARNESS_CODE, false, {.edx = 0}, 0);
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EDX], 0x33333333u) << "the second pass ran the new immediate";
}

// Under instruction counting a block's whole count is taken on entry, so a block that leaves by
// its side exit gives back what did not run: taking it a thousand times (ECX 1) skips exactly the
// thousand INC EDX of the run that never takes it (ECX 0).
HARNESS_SNIPPET(side_exit_counted, "mov edi, 1000\n1:\n\tcmp ecx, 0\n\tjne 2f\n\tinc edx\n2:\n\tinc eax\n\tdec edi\n\t"
                                   "jnz 1b");

// Runs c under fixed instruction counting; returns the instructions it took.
uint32_t run_counted(const HarnessCase &c, HarnessResult &r)
{
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    icount_mode = ICOUNT_FIXED;
    cpu->insn_counter = 0xffff;
    cpu->insn_budget_extra = 0;
    r = harness_finish_engine();
    icount_mode = ICOUNT_OFF;
    return 0xffffu - cpu->insn_counter_half.low;
}

TEST(EngineRuns, ASideExitUnderInstructionCountingGivesBackWhatDidNotRun)
{
    uint32_t used[2];
    for (uint32_t taken : {0u, 1u}) {
        HarnessResult r;
        used[taken] = run_counted({.name = "side exit counted", .code = side_exit_counted,
                                   .regs = {.eax = 0, .ecx = taken, .edx = 0}, .cpl = 0},
                                  r);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.regs[R_EAX], 1000u);
        EXPECT_EQ(r.regs[R_EDX], taken ? 0u : 1000u);
    }
    EXPECT_EQ(used[0] - used[1], 1000u) << used[0] << " instructions against " << used[1];
}

// A loop whose block goes round twice is counted round by round, whichever round it leaves from.
HARNESS_SNIPPET(rounds_counted, "mov edi, ecx\n1:\n\tinc eax\n\tdec edi\n\tjnz 1b");

TEST(EngineRuns, ALoopGoneRoundTwiceInABlockCountsEachRound)
{
    uint32_t used[8];
    for (uint32_t n = 1; n < 8; n++) {
        HarnessResult r;
        used[n] = run_counted({.name = "rounds counted", .code = rounds_counted, .regs = {.eax = 0, .ecx = n}, .cpl = 0}, r);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.regs[R_EAX], n);
        EXPECT_EQ(used[n] - used[1], 3 * (n - 1)) << n << " rounds";
    }
}

// A loop's block, once chained to itself, has the blocks its other exits lead to on its page made
// while it runs, as they would be made when run; making one touches no other page, not even the
// accessed bit of its page-table entry, and one that could have gone on into the next page is
// dropped. At the start of a page: mov ecx, 50; L: inc eax; cmp eax, 0x7fffffff; je T; dec ecx;
// jnz L, the JE never taken; at T, in the middle of the page, INC EDX; RET, or, 16 bytes before
// the next page, sixteen INC EDX running up to it.
TEST(EngineRuns, ALoopMakesTheBlocksOfItsExitsOnItsPageWithoutTouchingTheNext)
{
    for (const bool at_page_end : {false, true}) {
        const uint32_t page = HARNESS_CODE, next = page + 0x1000;
        const uint32_t target = at_page_end ? next - 16 : page + 0x800, je = target - (page + 0x11);
        static std::vector<uint8_t> code;
        code = {0xb9, 50, 0, 0, 0, 0x40, 0x3d, 0xff, 0xff, 0xff, 0x7f, // mov ecx, 50; L: inc eax; cmp
                0x0f, 0x84, uint8_t(je), uint8_t(je >> 8), uint8_t(je >> 16), uint8_t(je >> 24),
                0x49, 0x75, 0xf1};                                   // dec ecx; jnz L
        static Snippet s;
        s = {"loop", code.data(), code.data() + code.size(), "(loop)"};
        harness_prepare_engine({.name = "loop", .code = s, .regs = {.eax = 0, .edx = 0}, .paging = true});
        const std::vector<uint8_t> t_code = at_page_end ? std::vector<uint8_t>(16, 0x42) : std::vector<uint8_t>{0x42, 0xc3};
        harness_write_guest(target, t_code.data(), uint32_t(t_code.size()));
        uint32_t pte;
        harness_read_guest(harness_pte_address(next), &pte, 4);
        pte &= ~0x20u;
        harness_write_guest(harness_pte_address(next), &pte, 4);
        const HarnessResult r = harness_finish_engine();
        EXPECT_EQ(r.vector, -1) << at_page_end;
        EXPECT_EQ(r.regs[R_EAX], 50u);
        EXPECT_EQ(r.regs[R_ECX], 0u);
        EXPECT_EQ(r.regs[R_EDX], 0u);
        const TranslatedBlock *t = block_at(target);
        if (at_page_end) {
            EXPECT_EQ(t, nullptr) << "the block cut short at the page's end was dropped";
        } else {
            ASSERT_NE(t, nullptr) << "the block at the exit never taken was made";
            EXPECT_FALSE(t->cflags & CF_ONE_PAGE) << "kept as the block made when run";
            EXPECT_EQ(t->size, 2u);
        }
        harness_read_guest(harness_pte_address(next), &pte, 4);
        EXPECT_EQ(pte & 0x20u, 0u) << "the next page's entry was not walked";
    }
}

TEST(EngineRuns, SoftwareInterruptsReturnAfterTheInstruction)
{
    HarnessResult r = run_bytes({0x40, 0xcd, 0x41, 0x40}, HARNESS_CODE, false, {.eax = 7}, 0);
    EXPECT_EQ(r.vector, 0x41);
    EXPECT_EQ(r.eip, HARNESS_CODE + 3) << "the pushed return address follows INT n";
    EXPECT_EQ(r.regs[R_EAX], 8u);
}

TEST(EngineRuns, PushOnASixteenBitStackWrapsWithinSs)
{
    static const uint8_t push_eax[] = {0x50, 0x66, 0x50};
    static const Snippet s = {"push", push_eax, push_eax + 3, "push eax; push ax"};
    HarnessCase c{.name = "16-bit stack", .code = s, .regs = {.eax = 0xa1b2c3d4, .esp = 0x12340000}, .cpl = 0};
    harness_prepare_engine(c);
    X86CPUState *cpu = harness_cpu();
    // SS base such that SS:0xfffe is on the stack page; a 16-bit SS.
    x86_cpu_load_seg_cache(cpu, R_SS, 0x10, HARNESS_STACK + 0x1000 - 0x10000, 0xffff, 0x00009300);
    HarnessResult r = harness_finish_engine();
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_ESP], 0x1234fffau);
    uint32_t pushed;
    memcpy(&pushed, &r.stack[0xffc], 4);
    EXPECT_EQ(pushed, 0xa1b2c3d4u);
    EXPECT_EQ(r.stack[0xffa], 0xd4);
    EXPECT_EQ(r.stack[0xffb], 0xc3);
}

} // namespace
