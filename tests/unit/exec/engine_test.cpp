// The execution engine end to end: blocks of a small test instruction set, translated by a test
// front end that emits code-generator ops directly, run by the CPU loop on a real CPU record:
// chaining and lookup, self-modifying code, the soft TLB's paths, exit requests from a signal
// handler, interrupt order, instruction-count slices, watchpoints, breakpoints, the log and the
// hardware-error abort.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/cutils.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb.h"
#include "state/savevm.h"
#include "tcg/tcg.h"

namespace {

// Test instructions: 8 bytes each, opcode, two register numbers, a pad byte, a 32-bit operand.
enum TestOp : uint8_t {
    T_ADDI = 1,  // regs[a] += imm
    T_ST = 2,    // [regs[a]] = regs[b], 32 bits
    T_LD = 3,    // regs[a] = [regs[b]]
    T_JMP = 4,   // jump to imm (ends the block, exit 0)
    T_LOOP = 5,  // if --regs[a] != 0 jump to imm (exit 0), else fall through (exit 1)
    T_HLT = 6,   // leave the loop with EXIT_HALT_INSN, EIP after the instruction
    T_STB = 7,   // [regs[a]] = regs[b], 8 bits
    T_JMPR = 8,  // jump to regs[a], found at run time as a return or an indirect jump is
    T_EXITREQ = 9, // ask the CPU to leave its loop, as a device or timer would
    // The exit-request flag set without unchaining anything, the second time it runs (after its
    // block was chained): what a request from a signal leaves when it comes while the running
    // block is forgotten.
    T_FLAG_EXIT_LATE = 10,
};
constexpr uint32_t INSN = 8;
constexpr int MAX_BLOCK_INSNS = 32;

struct Insn {
    uint8_t op, a, b;
    uint32_t imm;
};

int g_regs[8];

void helper_halt()
{
    cpu_current->pending_exception = EXIT_HALT_INSN;
    cpu_exit_to_loop();
}

void helper_request_exit() { cpu_request_exit(cpu_current); }

int flag_exit_countdown;
void helper_flag_exit_late()
{
    if (--flag_exit_countdown == 0)
        cpu_current->exit_requested = 1;
}

void helper_debug()
{
    cpu_current->pending_exception = EXIT_DEBUG;
    cpu_exit_to_loop();
}

int env_global;

void store_eip(uint32_t eip)
{
    int t = tcg_const_temp32(eip);
    tcg_emit_op(TCG_OP_ST_I32, t, env_global, int(offsetof(X86CPUState, eip)));
    tcg_release_temp(t);
}

void store_io_allowed(uint32_t v)
{
    int t = tcg_const_temp32(v);
    tcg_emit_op(TCG_OP_ST_I32, t, env_global, int(offsetof(X86CPUState, io_allowed)));
    tcg_release_temp(t);
}

void call_helper(void (*fn)())
{
    int f = tcg_const_temp32(uint32_t(uintptr_t(fn)));
    tcg_emit_call(&tcg_ctx, f, 0, 0, -1, 0, nullptr);
}

void exit_via(TranslatedBlock *tb, int n, uint32_t target_eip)
{
    tcg_emit_op(TCG_OP_GOTO_TB, n);
    store_eip(target_eip);
    tcg_emit_op(TCG_OP_EXIT_TB, uint32_t(uintptr_t(tb)) + n);
}

// A computed jump's end of block, as the x86 translator emits it: a jump to what
// cpu_next_block_code answers, the next block's code or the way back to the loop.
void exit_to_next_block()
{
    int code = tcg_new_temp32(0);
    int fn = tcg_const_temp32(uint32_t(uintptr_t(&cpu_next_block_code)));
    tcg_emit_call(&tcg_ctx, fn, 0, 0, code, 0, nullptr);
    tcg_emit_op(TCG_OP_JMP, code);
}

// Translates one block; with search set, records per op what state restore needs.
void translate(X86CPUState *cpu, TranslatedBlock *tb, bool search)
{
    int mode = x86_mmu_index(cpu);
    unsigned limit = tb->cflags & CF_COUNT_MASK;
    if (!limit)
        limit = CF_COUNT_MASK;
    if (limit > MAX_BLOCK_INSNS)
        limit = MAX_BLOCK_INSNS;
    if (cpu->single_step_mode & 1)
        limit = 1;
    // Decode first: the instruction-count check at the block start needs the count.
    std::vector<Insn> insns;
    uint32_t pc = tb->pc;
    while (insns.size() < limit) {
        uint32_t w0 = code_fetch_u32(pc, mode);
        Insn in = {uint8_t(w0), uint8_t(w0 >> 8), uint8_t(w0 >> 16), code_fetch_u32(pc + 4, mode)};
        insns.push_back(in);
        pc += INSN;
        if (in.op == T_JMP || in.op == T_LOOP || in.op == T_HLT || in.op == T_JMPR)
            break;
    }
    unsigned op_index = 0;
    auto record = [&](uint32_t insn_pc, unsigned count, bool start_marked) {
        unsigned end = unsigned(op_codes_ptr - op_codes);
        for (unsigned k = op_index; search && k < end && k < TB_OP_INFO_SIZE; k++)
            tb_op_info[k] = {insn_pc, 0, uint8_t(start_marked && k == op_index), uint16_t(count)};
        op_index = end;
    };
    // The checked entry the engine asks for, as the x86 translator makes it: the exit on a
    // mismatch, the test of the page's code TLB entry, then the block's own code.
    if (tb_wants_checked_entry(tb)) {
        int miss = tcg_new_label(), check = tcg_new_label(), code = tcg_new_label();
        tcg_emit_op(TCG_OP_SET_LABEL, miss);
        store_eip(tb->pc - tb->cs_base);
        exit_to_next_block();
        tcg_emit_op(TCG_OP_SET_LABEL, check);
        const int32_t entry = int32_t(offsetof(X86CPUState, tlb) + mode * sizeof(cpu->tlb[0]) +
                                      ((tb->pc >> 12) & 0xff) * sizeof(SoftTlbEntry));
        int t = tcg_new_temp32(0);
        for (auto [offset, value] : {std::pair{offsetof(SoftTlbEntry, code_tag), tb->pc & ~0xfffu},
                                     std::pair{offsetof(SoftTlbEntry, addend), tb->entry_addend}}) {
            tcg_emit_op(TCG_OP_LD_I32, t, env_global, entry + int32_t(offset));
            int k = tcg_const_temp32(value);
            tcg_emit_op(TCG_OP_BRCOND_I32, t, k, COND_NE, miss);
        }
        tcg_emit_op(TCG_OP_SET_LABEL, code);
        tb_mark_checked_entry(check, -1, code);
        record(tb->pc, 0, false);
    }
    int icount_label = -1;
    if (icount_mode) {
        icount_label = tcg_new_label();
        int c = tcg_new_temp32(1);
        tcg_emit_op(TCG_OP_LD_I32, c, env_global, int(offsetof(X86CPUState, insn_counter)));
        int n = tcg_const_temp32(uint32_t(insns.size()));
        tcg_emit_op(TCG_OP_SUB_I32, c, c, n);
        int zero = tcg_const_temp32(0);
        tcg_emit_op(TCG_OP_BRCOND_I32, c, zero, COND_LT, icount_label);
        tcg_emit_op(TCG_OP_ST16_I32, c, env_global, int(offsetof(X86CPUState, insn_counter)));
        record(tb->pc, 0, false);
    }
    bool ended = false;
    pc = tb->pc;
    for (unsigned i = 0; i < insns.size(); i++) {
        const Insn &in = insns[i];
        uint32_t next = pc + INSN;
        bool bp = false;
        for (BreakpointRecord *b = cpu->breakpoint_list.first; b; b = b->next)
            bp |= b->pc == pc;
        if (bp) {
            store_eip(pc - tb->cs_base);
            call_helper(helper_debug);
        }
        // The last instruction of a block recompiled for I/O may reach devices.
        bool io_insn = (tb->cflags & CF_LAST_IO) && i + 1 == insns.size();
        if (io_insn)
            store_io_allowed(1);
        switch (in.op) {
        case T_ADDI: {
            int t = tcg_const_temp32(in.imm);
            tcg_emit_op(TCG_OP_ADD_I32, g_regs[in.a & 7], g_regs[in.a & 7], t);
            tcg_release_temp(t);
            break;
        }
        case T_ST:
            store_eip(pc - tb->cs_base);  // a fault or watchpoint reports this instruction
            tcg_emit_op(TCG_OP_ORVA_ST32, g_regs[in.b & 7], g_regs[in.a & 7], mode);
            break;
        case T_STB:
            store_eip(pc - tb->cs_base);
            tcg_emit_op(TCG_OP_ORVA_ST8, g_regs[in.b & 7], g_regs[in.a & 7], mode);
            break;
        case T_LD:
            store_eip(pc - tb->cs_base);
            tcg_emit_op(TCG_OP_ORVA_LD32U, g_regs[in.a & 7], g_regs[in.b & 7], mode);
            break;
        case T_JMP:
            exit_via(tb, 0, in.imm - tb->cs_base);
            ended = true;
            break;
        case T_LOOP: {
            int one = tcg_const_temp32(1), zero = tcg_const_temp32(0);
            int r = g_regs[in.a & 7];
            tcg_emit_op(TCG_OP_SUB_I32, r, r, one);
            int taken = tcg_new_label();
            tcg_emit_op(TCG_OP_BRCOND_I32, r, zero, COND_NE, taken);
            exit_via(tb, 1, next - tb->cs_base);
            tcg_emit_op(TCG_OP_SET_LABEL, taken);
            exit_via(tb, 0, in.imm - tb->cs_base);
            ended = true;
            break;
        }
        case T_EXITREQ:
            call_helper(helper_request_exit);
            break;
        case T_FLAG_EXIT_LATE:
            call_helper(helper_flag_exit_late);
            break;
        case T_JMPR:
            tcg_emit_op(TCG_OP_ST_I32, g_regs[in.a & 7], env_global, int(offsetof(X86CPUState, eip)));
            exit_to_next_block();
            ended = true;
            break;
        case T_HLT:
            store_eip(next - tb->cs_base);
            call_helper(helper_halt);
            ended = true;
            break;
        }
        if (io_insn && !ended)
            store_io_allowed(0);
        record(pc, i, true);
        pc = next;
    }
    if (!ended)
        exit_via(tb, 0, pc - tb->cs_base);
    if (icount_label >= 0) {
        tcg_emit_op(TCG_OP_SET_LABEL, icount_label);
        tcg_emit_op(TCG_OP_EXIT_TB, uint32_t(uintptr_t(tb)) + TB_EXIT_BUDGET);
    }
    record(pc, unsigned(insns.size()), false);
    tcg_emit_end();
    tb->size = uint16_t(pc - tb->pc);
    tb->icount = uint32_t(insns.size());
}

void fe_translate(X86CPUState *cpu, TranslatedBlock *tb) { translate(cpu, tb, false); }
void fe_search(X86CPUState *cpu, TranslatedBlock *tb) { translate(cpu, tb, true); }
void fe_restore(X86CPUState *cpu, TranslatedBlock *tb, uintptr_t, int j)
{
    cpu->eip = tb_op_info[j].pc - tb->cs_base;
}
const TbFrontEnd test_front_end = {fe_translate, fe_search, fe_restore};

// Guest physical layout: RAM at 0-2 MB, a device page at 0x300000, a ROM page at 0x301000.
constexpr uint32_t RAM_SIZE = 0x200000;
constexpr uint32_t CODE = 0x10000;

struct Recorder {
    std::vector<std::string> log;
};
template <unsigned Size>
uint32_t dev_read(void *opaque, uint64_t addr)
{
    static_cast<Recorder *>(opaque)->log.push_back("r" + std::to_string(Size) + "@" + std::to_string(addr));
    return 0x11111111u * uint32_t(addr & 0xf);
}
template <unsigned Size>
void dev_write(void *opaque, uint64_t addr, uint32_t value)
{
    static_cast<Recorder *>(opaque)->log.push_back("w" + std::to_string(Size) + "@" + std::to_string(addr) + "=" +
                                                   std::to_string(value));
}

X86CPUState *cpu;
uint8_t *ram;
Recorder device;
uint32_t rom_offset;
uint32_t ram_mark;

class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ram_mark = ram_total_size();
        uint32_t off = ram_block_alloc(RAM_SIZE);
        phys_mem_register_range(0, RAM_SIZE, off, 0);
        ram = ram_offset_to_host(off);
        static constexpr IoMemReadFn reads[3] = {dev_read<1>, dev_read<2>, dev_read<4>};
        static constexpr IoMemWriteFn writes[3] = {dev_write<1>, dev_write<2>, dev_write<4>};
        phys_mem_register_range(0x300000, 0x1000, uint32_t(io_mem_register(reads, writes, &device)), 0);
        rom_offset = ram_block_alloc(0x1000);
        memset(ram_offset_to_host(rom_offset), 0xaa, 0x1000);
        phys_mem_register_range(0x301000, 0x1000, rom_offset | PHYS_ROM, 0);
        exec_engine_init(4 << 20);
        cpu = x86_cpu_create("orva32");
        ASSERT_NE(cpu, nullptr);
        env_global = tcg_new_global_reg(TCG_REG_EBP, "env");
        static const char *names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        for (int i = 0; i < 8; i++)
            g_regs[i] = tcg_new_global_mem32(TCG_REG_EBP, int32_t(offsetof(X86CPUState, regs) + 4 * i), names[i]);
        tb_set_front_end(&test_front_end);
    }

    // The suites after this one find no CPU, RAM or device pages of ours.
    static void TearDownTestSuite()
    {
        tb_flush_all(cpu);
        phys_mem_register_range(0, RAM_SIZE, PHYS_UNASSIGNED, 0);
        phys_mem_register_range(0x300000, 0x2000, PHYS_UNASSIGNED, 0);
        ram_blocks_release_from(ram_mark);
        cpu_unregister(cpu);
        mem_free(cpu->model_name);
        mem_free(cpu);
        cpu = nullptr;
        icount_mode = ICOUNT_OFF;
    }

    void SetUp() override
    {
        phys_mem_register_range(0, RAM_SIZE, ram_host_to_offset(ram), 0);
        x86_cpu_reset(cpu);
        tb_flush_all(cpu);
        memset(ram, 0, RAM_SIZE);
        // Real mode, code segment at 0: the guest pc is the EIP.
        x86_cpu_load_seg_cache(cpu, R_CS, 0, 0, 0xffff, 0x9b00);
        x86_cpu_load_seg_cache(cpu, R_SS, 0x3000, 0x30000, 0xffff, 0x9300);
        cpu->regs[R_ESP] = 0x1000;
        cpu->eip = CODE;
        cpu->eflags = 0x2;
        icount_mode = ICOUNT_OFF;
        device.log.clear();
    }

    static void put(uint32_t addr, std::initializer_list<Insn> prog)
    {
        for (const Insn &in : prog) {
            uint8_t b[8] = {in.op, in.a, in.b, 0, uint8_t(in.imm), uint8_t(in.imm >> 8), uint8_t(in.imm >> 16),
                            uint8_t(in.imm >> 24)};
            phys_mem_rw(addr, b, 8, 1);
            addr += INSN;
        }
    }

    // Paging on, the page at CODE mapped at the count virtual pages from first on, user-accessible.
    static void map_code_at(uint32_t first, uint32_t count)
    {
        const uint32_t pd = 0x80000, pt = 0x81000;
        phys_store_u32(pd, pt | 7);
        for (uint32_t v = first; v < first + count; v++)
            phys_store_u32(pt + v * 4, CODE | 7);
        cpu->cr[3] = pd;
        cpu->cr[0] |= CR0_PG_MASK | CR0_PE_MASK;
    }

    static int run_at(uint32_t pc)
    {
        cpu->eip = pc;
        return cpu_run_loop(cpu);
    }

    static TranslatedBlock *lookup(uint32_t pc)
    {
        X86CPUState *saved = cpu_current;
        cpu_current = cpu;
        TranslatedBlock *tb = tb_lookup_phys(cpu, pc, 0, uint64_t(int64_t(int32_t(x86_block_flags(cpu)))));
        cpu_current = saved;
        return tb;
    }
};

TEST_F(EngineTest, BlocksChainAndAreFoundByHash)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_LOOP, 1, 0, CODE}, {T_HLT, 0, 0, 0}});
    cpu->regs[1] = 100;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 100u);
    EXPECT_EQ(cpu->eip, CODE + 3 * INSN);
    EXPECT_EQ(tb_cache.block_count, 2u);
    TranslatedBlock *loop = lookup(CODE);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->icount, 2u);
    EXPECT_EQ(cpu->jump_cache[jump_cache_index(CODE)], loop);
    EXPECT_NE(loop->jump_next[0], 0u) << "the loop's back edge is chained to itself";
    EXPECT_EQ(loop->jump_first & ~uintptr_t(3), uintptr_t(loop));
    EXPECT_EQ(lookup(CODE + 2 * INSN), &tb_blocks[1]);
    EXPECT_EQ(lookup(CODE + INSN), nullptr);
}

// A block's conditional end jumps straight from its branch: the slot of the taken exit is the
// conditional jump's own displacement (patched into the loop's start while chained, to the
// exit code after it when unchained), the other slot a jump of its own.
TEST_F(EngineTest, TheTakenExitIsTheConditionalJumpItself)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_LOOP, 1, 0, CODE}, {T_HLT, 0, 0, 0}});
    cpu->regs[1] = 100;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 100u);
    TranslatedBlock *loop = lookup(CODE);
    ASSERT_NE(loop, nullptr);
    const uint8_t *taken = loop->host_code + loop->jump_patch_offset[0];
    const uint8_t *other = loop->host_code + loop->jump_patch_offset[1];
    EXPECT_EQ(taken[-2], 0x0f);
    EXPECT_EQ(taken[-1] & 0xf0, 0x80) << "a jcc rel32";
    EXPECT_EQ(other[-1], 0xe9) << "a jmp rel32";
    // the displacement stays inside one 16-byte unit of the block
    EXPECT_LE(loop->jump_patch_offset[0] % 16, 12);
    int32_t disp;
    memcpy(&disp, taken, 4);
    EXPECT_EQ(taken + 4 + disp, loop->host_code) << "chained to itself";
    tb_unchain_recursive(loop);
    memcpy(&disp, taken, 4);
    EXPECT_EQ(taken + 4 + disp, loop->host_code + loop->jump_return_offset[0]) << "unchained to its exit code";
    // Run again unchained: the taken exits come back through the loop, which chains them again.
    cpu->regs[1] = 5;
    cpu->eip = CODE;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 105u);
    memcpy(&disp, taken, 4);
    EXPECT_EQ(taken + 4 + disp, loop->host_code);
}

// A full flush clears only the jump cache groups the loop filled since the one before: blocks
// spread over pages of different groups, run round after round, leave nothing behind it.
TEST_F(EngineTest, FullTlbFlushEmptiesTheJumpCache)
{
    const uint32_t rounds[][3] = {{CODE, 0x23000, 0x41000}, {0x5000, 0x1ff000, CODE + 0x40}, {0x7c000, 0x1000, 0x150000}};
    for (const auto &pages : rounds) {
        put(pages[0], {{T_JMP, 0, 0, pages[1]}});
        put(pages[1], {{T_JMP, 0, 0, pages[2]}});
        put(pages[2], {{T_HLT, 0, 0, 0}});
        cpu->eip = pages[0];
        EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
        EXPECT_NE(cpu->jump_cache[jump_cache_index(pages[1])], nullptr);
        tlb_flush_all(cpu);
        int left = 0;
        for (TranslatedBlock *tb : cpu->jump_cache)
            left += tb != nullptr;
        EXPECT_EQ(left, 0) << std::hex << pages[0];
    }
}

TEST_F(EngineTest, WritingTheRunningBlockFinishesTheStoreAndRunsTheNewCode)
{
    // Another block on the same page, far from the write: it must survive.
    put(CODE + 0x800, {{T_ADDI, 5, 0, 1}, {T_HLT, 0, 0, 0}});
    cpu->eip = CODE + 0x800;
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    TranslatedBlock *other = lookup(CODE + 0x800);
    ASSERT_NE(other, nullptr);

    // The store rewrites the operand of the ADDI right behind it, in the same block.
    put(CODE, {{T_ST, 2, 3, 0}, {T_ADDI, 0, 0, 5}, {T_HLT, 0, 0, 0}});
    cpu->regs[2] = CODE + INSN + 4;
    cpu->regs[3] = 7;
    cpu->eip = CODE;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 7u) << "the ADDI ran with its new operand";
    EXPECT_EQ(lookup(CODE + 0x800), other) << "a block the write did not touch stays";
    EXPECT_GE(tb_cache.invalidate_count, 1u);
}

// One page of code mapped at many addresses (a shared library in many processes): the block made
// for each address is found at it, and a write to the code takes every one of them away.
TEST_F(EngineTest, CodeMappedAtManyAddressesIsFoundAndInvalidatedAtEach)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    const uint32_t first = 0x90, count = 16;
    map_code_at(first, count);
    tlb_flush_all(cpu);
    for (uint32_t v = first; v < first + count; v++)
        ASSERT_EQ(run_at(v << 12), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], count);
    for (uint32_t v = first; v < first + count; v++) {
        TranslatedBlock *tb = lookup(v << 12);
        ASSERT_NE(tb, nullptr) << std::hex << (v << 12);
        EXPECT_EQ(tb->pc, v << 12);
        EXPECT_EQ(tb->page_addr[0], CODE);
    }
    uint32_t two = 2;
    phys_mem_rw(CODE + 4, &two, 4, 1);
    for (uint32_t v = first; v < first + count; v++)
        EXPECT_EQ(lookup(v << 12), nullptr) << std::hex << (v << 12);
    for (uint32_t v = first; v < first + count; v++)
        ASSERT_EQ(run_at(v << 12), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], count + 2 * count);
    cpu->cr[0] &= ~(CR0_PG_MASK | CR0_PE_MASK);
}

// User code mapped at several addresses: from the third on a block is a copy of the first with
// its words that hold its own address moved; it stores its own EIPs, is found at its own address
// and goes with a write over the code like the blocks made by translation.
TEST_F(EngineTest, UserCodeAtFurtherAddressesIsCopiedAndRunsAtItsOwnAddress)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    const uint32_t first = 0x90, count = 5;
    map_code_at(first, count);
    cpu->hflags |= HFLAG_PE | 3;
    tlb_flush_all(cpu);
    for (int round = 1; round <= 2; round++) {
        const uint32_t copies = tb_cache.shared_copies;
        for (uint32_t v = first; v < first + count; v++) {
            ASSERT_EQ(run_at(v << 12), EXIT_HALT_INSN);
            EXPECT_EQ(cpu->eip, (v << 12) + 2 * INSN) << std::hex << (v << 12);
        }
        // The first address makes the block, the second makes it again to compare.
        EXPECT_EQ(tb_cache.shared_copies - copies, count - 2) << round;
        for (uint32_t v = first; v < first + count; v++) {
            TranslatedBlock *tb = lookup(v << 12);
            ASSERT_NE(tb, nullptr) << std::hex << (v << 12);
            EXPECT_EQ(tb->pc, v << 12);
        }
        uint32_t add = uint32_t(round) + 1;
        phys_mem_rw(CODE + 4, &add, 4, 1);
        for (uint32_t v = first; v < first + count; v++)
            EXPECT_EQ(lookup(v << 12), nullptr) << std::hex << (v << 12);
    }
    EXPECT_EQ(cpu->regs[0], count + 2 * count);
    cpu->hflags &= ~(HFLAG_PE | HFLAG_CPL_MASK);
    cpu->cr[0] &= ~(CR0_PG_MASK | CR0_PE_MASK);
}

TEST_F(EngineTest, DeviceWritesOverCodeInvalidateIt)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    ASSERT_NE(lookup(CODE), nullptr);
    EXPECT_NE(ram_dirty_get(CODE) & DIRTY_CODE, DIRTY_CODE) << "a page with code traps writes";
    uint32_t two = 2;
    phys_mem_rw(CODE + 4, &two, 4, 1);
    EXPECT_EQ(lookup(CODE), nullptr);
    cpu->eip = CODE;
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 3u);
}

TEST_F(EngineTest, SoftTlbPaths)
{
    cpu_current = cpu;
    // Miss then hit on RAM through the page walk (paging off: identity).
    ram[0x5000] = 0x12;
    EXPECT_EQ(mmu_load_u8(0x5000, 0), 0x12u);
    EXPECT_EQ(cpu->tlb[0][5].read_tag, 0x5000u);
    // A 32-bit load at page offset 0xffe combines the aligned words at 0xffc and 0x1000.
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(ram + 0x6ffc, bytes, 8);
    EXPECT_EQ(mmu_load_u32(0x6ffe, 0), 0x06050403u);
    EXPECT_EQ(mmu_load_u64(0x6ffd, 1), 0x0807060504030201ull >> 8 | (uint64_t(0) << 56));
    mmu_store_u32(0x7ffd, 0xa1b2c3d4, 0);
    EXPECT_EQ(ram[0x7ffd], 0xd4);
    EXPECT_EQ(ram[0x8000], 0xa1);
    // Device page: odd 16-bit reads are two aligned reads; odd 16-bit writes two bytes, high first.
    device.log.clear();
    uint32_t v = mmu_load_u16(0x300003, 0);
    EXPECT_EQ(device.log, (std::vector<std::string>{"r2@2", "r2@4"}));
    EXPECT_EQ(v, ((0x2222u >> 8) | (0x4444u << 8)) & 0xffff);
    device.log.clear();
    mmu_store_u16(0x300003, 0xbeef, 0);
    EXPECT_EQ(device.log, (std::vector<std::string>{"w1@4=190", "w1@3=239"}));
    device.log.clear();
    mmu_load_u64(0x300008, 0);
    EXPECT_EQ(device.log, (std::vector<std::string>{"r4@8", "r4@12"}));
    // ROM: reads direct, writes dropped.
    mmu_store_u8(0x301010, 0x55, 0);
    EXPECT_EQ(mmu_load_u8(0x301010, 0), 0xaau);
    // The first write to a page whose dirty byte is not full traps, later ones go straight.
    ram_dirty_reset_range(0x9000, 0xa000, DIRTY_DISPLAY);
    tlb_flush_all(cpu);
    mmu_load_u8(0x9000, 0);
    EXPECT_EQ(cpu->tlb[0][9].write_tag, 0x9000u | TLB_NOTDIRTY);
    mmu_store_u32(0x9000, 1, 0);
    EXPECT_EQ(ram_dirty_get(0x9000), 0xff);
    EXPECT_EQ(cpu->tlb[0][9].write_tag, 0x9000u) << "a fully dirty page is written straight";
    cpu_current = nullptr;
}

X86CPUState *signal_target;
int progress_reg;
uint32_t progress_past;
volatile sig_atomic_t exit_requested;

void on_alarm(int)
{
    if (exit_requested || (progress_reg >= 0 && signal_target->regs[progress_reg] <= progress_past))
        return;
    exit_requested = 1;
    cpu_request_exit(signal_target);
}

// Runs the CPU with an exit request coming from a timer signal 50 ms later, or, with reg given,
// from the first signal (every 10 ms from then) that finds that register past the count: the
// tests ask for so much progress before the request, not for what a loaded host gets done in
// 50 ms.
int run_until_alarm(int reg = -1, uint32_t past = 0)
{
    signal_target = cpu;
    progress_reg = reg;
    progress_past = past;
    exit_requested = 0;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old);
    itimerval t = {{0, 10000}, {0, 50000}};
    setitimer(ITIMER_REAL, &t, nullptr);
    int ret = cpu_run_loop(cpu);
    // A loop that ended on its own leaves the timer running: it must not fire into the old
    // (default: fatal) action once the test goes on.
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    return ret;
}

TEST_F(EngineTest, ExitRequestFromSignalHandlerStopsSpinningChain)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_JMP, 0, 0, CODE + INSN * 2}});
    put(CODE + INSN * 2, {{T_ADDI, 1, 0, 1}, {T_JMP, 0, 0, CODE}});
    EXPECT_EQ(run_until_alarm(0, 1000), EXIT_REQUESTED);
    EXPECT_GT(cpu->regs[0], 1000u) << "the blocks ran chained for a while";
    EXPECT_EQ(tb_cache.block_count, 2u);
}

// A write over another block's code from chained code invalidates that block with the running
// one forgotten for the while; a request that came meanwhile, and found nothing to unchain, is
// made again after it. Were it not, A and B would go on chained until B's stores came down to
// A's own page.
TEST_F(EngineTest, ExitRequestMissedDuringAnInvalidationIsMadeAgain)
{
    constexpr uint32_t A = CODE, B = CODE + INSN * 2, OTHER = CODE + 0x10000;
    put(OTHER, {{T_ADDI, 7, 0, 1}, {T_HLT, 0, 0, 0}});
    cpu->eip = OTHER;
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    ASSERT_NE(lookup(OTHER), nullptr);
    // A turns three times and falls into B, which sets the loop count again, stores (first just
    // past OTHER's code, then over it, then further down: 16 k turns from A's page) and jumps
    // back to A.
    put(A, {{T_ADDI, 0, 0, 1}, {T_LOOP, 3, 0, A}});
    put(B, {{T_ADDI, 3, 0, 3}, {T_FLAG_EXIT_LATE, 0, 0, 0}, {T_ST, 5, 6, 0}, {T_ADDI, 5, 0, 0xfffffffcu},
            {T_JMP, 0, 0, A}});
    flag_exit_countdown = 2;
    cpu->regs[0] = 0;
    cpu->regs[3] = 3;
    cpu->regs[5] = OTHER + INSN * 2;
    cpu->eip = A;
    EXPECT_EQ(run_until_alarm(), EXIT_REQUESTED);
    EXPECT_EQ(lookup(OTHER), nullptr) << "the second store went over OTHER's code";
    EXPECT_LT(cpu->regs[0], 100u) << "the request stopped the chain at B's jump";
}

// A computed jump into a block that then spins chained to itself: cpu_next_block_code makes
// that block the one an exit request unchains, so the request stops it at its next turn.
TEST_F(EngineTest, ExitRequestFromSignalHandlerStopsChainEnteredByComputedJump)
{
    constexpr uint32_t P = CODE, Q = CODE + 0x100;
    put(P, {{T_ADDI, 0, 0, 1}, {T_JMPR, 2, 0, 0}});
    // Twice round itself, out to P and back, then (the count wrapped) about 2^32 times.
    put(Q, {{T_ADDI, 1, 0, 1}, {T_LOOP, 3, 0, Q}, {T_JMPR, 4, 0, 0}});
    cpu->regs[2] = Q;
    cpu->regs[3] = 2;
    cpu->regs[4] = P;
    EXPECT_EQ(run_until_alarm(1, 1000), EXIT_REQUESTED);
    EXPECT_EQ(cpu->regs[0], 2u) << "P ran twice, the second time from the computed jump";
    EXPECT_GT(cpu->regs[1], 1000u) << "Q spun chained to itself";
    EXPECT_LT(cpu->regs[1], 1000000000u) << "the request stopped Q at its next turn";
}

// An exit request made before a computed jump stops it going on to the next block, also while a
// masked hard interrupt waits: the loop returns with EIP at the jump's target. Were the request
// missed, the blocks would go round until the halt.
TEST_F(EngineTest, ComputedJumpSeesAnExitRequestMadeBeforeIt)
{
    constexpr uint32_t P = CODE, Q = CODE + 0x100, R = CODE + 0x200;
    put(P, {{T_ADDI, 0, 0, 1}, {T_JMPR, 2, 0, 0}});  // to Q
    put(Q, {{T_LOOP, 1, 0, R}, {T_HLT, 0, 0, 0}});
    put(R, {{T_EXITREQ, 0, 0, 0}, {T_JMPR, 4, 0, 0}});  // back to P
    for (uint32_t pending : {0u, uint32_t(INTREQ_HARD)}) {
        cpu->eip = P;
        cpu->regs[0] = 0;
        cpu->regs[1] = 3;
        cpu->regs[2] = Q;
        cpu->regs[4] = P;
        cpu->interrupt_request = pending;  // IF is clear: a hard interrupt waits
        EXPECT_EQ(cpu_run_loop(cpu), EXIT_REQUESTED) << pending;
        EXPECT_EQ(cpu->eip, P) << pending;
        EXPECT_EQ(cpu->regs[0], 1u) << pending;
        EXPECT_EQ(cpu->interrupt_request, pending);
    }
    cpu->interrupt_request = 0;
}

// Two blocks whose pcs share a jump-cache entry, reached in turn by computed jumps: each jump
// finds the entry holding the other block and must still enter its own, never making it twice.
TEST_F(EngineTest, ComputedJumpsFindBlocksWhoseJumpCacheEntryTheOtherHolds)
{
    constexpr uint32_t P = CODE, Q = CODE + 0x208, R = CODE + 0x400;
    static_assert(jump_cache_index(P) == jump_cache_index(Q));
    put(P, {{T_ADDI, 0, 0, 1}, {T_JMPR, 2, 0, 0}});  // to Q
    put(Q, {{T_ADDI, 5, 0, 2}, {T_LOOP, 1, 0, R}, {T_HLT, 0, 0, 0}});
    put(R, {{T_JMPR, 4, 0, 0}});  // back to P
    cpu->regs[1] = 50;
    cpu->regs[2] = Q;
    cpu->regs[4] = P;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 50u);
    EXPECT_EQ(cpu->regs[5], 100u);
    EXPECT_EQ(cpu->eip, Q + 3 * INSN);
    EXPECT_EQ(tb_cache.block_count, 4u) << "P, Q, R and the halt after the loop";
}

// Whether a pending hard interrupt is taken at a block boundary: IF, or the virtual interrupt
// masking with the host's IF (HIF) when VINTR is on. Blocks that go round through computed
// jumps ask at every jump; a masked one waits and the blocks run on to the halt.
TEST_F(EngineTest, PendingHardInterruptIsTakenOnlyWhenUnmasked)
{
    struct Case {
        bool if_set;
        uint32_t hflags2;
        bool taken;
    } cases[] = {
        {false, 0, false},
        {true, 0, true},
        {false, HFLAG2_VINTR, false},
        {false, HFLAG2_VINTR | HFLAG2_HIF, true},
        {true, HFLAG2_VINTR, false},
    };
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_JMPR, 2, 0, 0}});
    put(CODE + 0x100, {{T_LOOP, 1, 0, CODE}, {T_HLT, 0, 0, 0}});
    for (const Case &c : cases) {
        cpu->eip = CODE;
        cpu->regs[0] = 0;
        cpu->regs[1] = 20;
        cpu->regs[2] = CODE + 0x100;
        cpu->eflags = c.if_set ? 0x2 | IF_MASK : 0x2;
        cpu->hflags2 = (cpu->hflags2 & ~(HFLAG2_VINTR | HFLAG2_HIF)) | c.hflags2;
        cpu_request_interrupt(cpu, INTREQ_HARD);
        EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
        // No interrupt controller here: taking the request delivers nothing and clears it.
        EXPECT_EQ((cpu->interrupt_request & INTREQ_HARD) == 0, c.taken) << c.if_set << " " << c.hflags2;
        EXPECT_EQ(cpu->regs[0], 20u);
        cpu->interrupt_request = 0;
    }
    cpu->hflags2 &= ~(HFLAG2_VINTR | HFLAG2_HIF);
}

TEST_F(EngineTest, InterruptRequestsAreServedInOrder)
{
    // Real-mode vector 2 (NMI) points at a halt at 0x2000:0000.
    uint16_t ivt[2] = {0, 0x2000};
    phys_mem_rw(2 * 4, ivt, 4, 1);
    put(0x20000, {{T_HLT, 0, 0, 0}});
    put(CODE, {{T_HLT, 0, 0, 0}});
    cpu->eflags |= IF_MASK;

    // With GIF clear nothing maskable is taken.
    cpu->hflags2 &= ~HFLAG2_GIF;
    cpu_request_interrupt(cpu, INTREQ_NMI | INTREQ_HARD);
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->eip, CODE + INSN);
    EXPECT_EQ(cpu->interrupt_request & (INTREQ_NMI | INTREQ_HARD), INTREQ_NMI | INTREQ_HARD);

    // NMI before the hard interrupt, which stays pending.
    cpu->hflags2 |= HFLAG2_GIF;
    cpu->eip = CODE;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->segs[R_CS].base, 0x20000u);
    EXPECT_EQ(cpu->interrupt_request & INTREQ_NMI, 0u);
    EXPECT_TRUE(cpu->hflags2 & HFLAG2_NMI);
    // With no interrupt controller the acknowledge yields no vector: nothing is delivered.
    x86_cpu_load_seg_cache(cpu, R_CS, 0, 0, 0xffff, 0x9b00);
    cpu->eip = CODE;
    cpu->eflags |= IF_MASK;  // delivery of the NMI cleared it
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->interrupt_request & INTREQ_HARD, 0u);
    EXPECT_EQ(cpu->eip, CODE + INSN);

    // A halted CPU with a hard interrupt but IF clear has no work.
    cpu->halted = 1;
    cpu->eflags &= ~IF_MASK;
    cpu->interrupt_request |= INTREQ_HARD;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALTED);
    cpu->interrupt_request = 0;
    cpu->halted = 0;
}

TEST_F(EngineTest, InstructionBudgetRunsInSlices)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_LOOP, 1, 0, CODE}, {T_HLT, 0, 0, 0}});
    cpu->regs[1] = 1000000;
    icount_mode = ICOUNT_FIXED;
    const int64_t budget = 70001;
    cpu->insn_counter = 0xffff;
    cpu->insn_budget_extra = budget - 0xffff;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_REQUESTED);
    icount_mode = ICOUNT_OFF;
    // 35001 ADDIs and 35000 LOOPs: exactly the budget, the last one in a throw-away block.
    EXPECT_EQ(cpu->regs[0], 35001u);
    EXPECT_EQ(cpu->regs[1], 1000000u - 35000u);
    EXPECT_EQ(cpu->eip, CODE + INSN);
    EXPECT_EQ(cpu->insn_budget_extra, 0);
}

TEST_F(EngineTest, DeviceAccessInsideABlockUnderIcountIsRecompiledToEndTheBlock)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_LD, 4, 2, 0}, {T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    cpu->regs[2] = 0x300004;
    icount_mode = ICOUNT_FIXED;
    cpu->insn_counter = 1000;
    cpu->insn_budget_extra = 0;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    icount_mode = ICOUNT_OFF;
    EXPECT_EQ(cpu->regs[0], 2u) << "no instruction ran twice";
    EXPECT_EQ(cpu->regs[4], 0x44444444u);
    EXPECT_EQ(device.log, (std::vector<std::string>{"r4@4"})) << "the device saw the access once";
    EXPECT_EQ(cpu->insn_counter, 1000u - 4u) << "four instructions counted";
    TranslatedBlock *io = lookup(CODE + INSN);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->cflags, CF_LAST_IO | 1);
    EXPECT_EQ(cpu->io_allowed, 0u);
}

TEST_F(EngineTest, WriteWatchpointStopsAfterTheStore)
{
    put(CODE, {{T_ST, 2, 3, 0}, {T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    cpu->regs[2] = 0x50000;
    cpu->regs[3] = 0x1234;
    WatchpointRecord *wp = nullptr;
    EXPECT_EQ(watchpoint_insert(cpu, 0x50002, 4, BP_GDB | BP_WATCH_WRITE, &wp), -22);
    ASSERT_EQ(watchpoint_insert(cpu, 0x50003, 1, BP_GDB | BP_WATCH_WRITE, &wp), 0);
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_DEBUG);
    EXPECT_EQ(cpu->hit_watchpoint, wp);
    EXPECT_TRUE(wp->flags & BP_WATCHPOINT_HIT);
    uint32_t stored;
    memcpy(&stored, ram + 0x50000, 4);
    EXPECT_EQ(stored, 0x1234u) << "the watched store completes before the stop";
    EXPECT_EQ(cpu->eip, CODE + INSN);
    EXPECT_EQ(cpu->regs[0], 0u);
    EXPECT_EQ(watchpoint_remove(cpu, 0x50003, 1, BP_GDB | BP_WATCH_WRITE), 0) << "the hit flag is not compared";
    EXPECT_EQ(watchpoint_remove(cpu, 0x50003, 1, BP_GDB | BP_WATCH_WRITE), -2);
    cpu->hit_watchpoint = nullptr;
}

// A 1-byte write watchpoint at 0x50003 against accesses of each size.
TEST_F(EngineTest, WatchpointMatchesByAddressLengthAndKind)
{
    struct Case {
        uint8_t op;
        uint32_t addr;
        bool hit;
    };
    const Case cases[] = {
        {T_ST, 0x50000, true},    // 0x50000 == 0x50003 & ~3
        {T_STB, 0x50003, true},
        {T_STB, 0x50002, false},
        {T_LD, 0x50000, false},   // a read does not hit a write watchpoint
        {T_ST, 0x50004, false},
    };
    for (const Case &c : cases) {
        SetUp();
        put(CODE, {{c.op, c.op == T_LD ? uint8_t(4) : uint8_t(2), c.op == T_LD ? uint8_t(2) : uint8_t(3), 0},
                   {T_HLT, 0, 0, 0}});
        cpu->regs[2] = c.addr;
        cpu->regs[3] = 0x5a;
        ASSERT_EQ(watchpoint_insert(cpu, 0x50003, 1, BP_GDB | BP_WATCH_WRITE, nullptr), 0);
        EXPECT_EQ(cpu_run_loop(cpu), c.hit ? EXIT_DEBUG : EXIT_HALT_INSN) << int(c.op) << " at " << std::hex << c.addr;
        cpu->hit_watchpoint = nullptr;
        watchpoint_remove_all(cpu, BP_GDB);
        EXPECT_EQ(cpu->watchpoint_list.first, nullptr);
    }
}

TEST_F(EngineTest, WatchpointHitByAHelperStopsAtTheNextBlock)
{
    ASSERT_EQ(watchpoint_insert(cpu, 0xa000, 4, BP_CPU | BP_WATCH_WRITE, nullptr), 0);
    cpu_current = cpu;
    // Data accesses to the watched page go through the watch slot; fetches stay direct.
    mmu_load_u8(0xa010, 0);
    EXPECT_EQ(cpu->tlb[0][0xa].read_tag, 0xa000u | TLB_MMIO);
    EXPECT_EQ(cpu->tlb[0][0xa].code_tag, 0xa000u);
    EXPECT_EQ(cpu->hit_watchpoint, nullptr) << "a read of another address is no hit";
    mmu_store_u32(0xa000, 0x99, 0);  // as a run-time helper does, from outside any block
    EXPECT_EQ(mmu_load_u32(0xa000, 0), 0x99u);
    cpu_current = nullptr;
    EXPECT_NE(cpu->hit_watchpoint, nullptr);
    EXPECT_TRUE(cpu->interrupt_request & INTREQ_DEBUG);
    cpu->interrupt_request = 0;
    cpu->hit_watchpoint = nullptr;
    watchpoint_remove_all(cpu, BP_CPU);
}

TEST_F(EngineTest, BlockAcrossTwoPagesIsListedOnBothAndNeverChainedInto)
{
    const uint32_t start = CODE + 0xff8;
    put(start, {{T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    put(CODE + 0x2000, {{T_JMP, 0, 0, start}});
    cpu->eip = CODE + 0x2000;
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    TranslatedBlock *cross = lookup(start);
    ASSERT_NE(cross, nullptr);
    EXPECT_EQ(cross->page_addr[1], CODE + 0x1000);
    EXPECT_EQ(tb_code_page(CODE + 0x1000)->first, uintptr_t(cross) | 1);
    EXPECT_EQ(lookup(CODE + 0x2000)->jump_next[0], 0u) << "no direct jump into a two-page block";
    EXPECT_EQ(cross->jump_first, uintptr_t(cross) | TB_LIST_END);
    // A write to the second page drops it, and a flush keeps the pages trapping writes.
    uint32_t v = 0;
    phys_mem_rw(CODE + 0x1000 + 4, &v, 4, 1);
    EXPECT_EQ(lookup(start), nullptr);
    cpu->eip = CODE + 0x2000;
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    tb_flush_all(cpu);
    EXPECT_NE(ram_dirty_get(CODE + 0x2000), 0xff);
}

// A jump onto another page is chained into the checked entry in front of its target's code (the
// target was made for that jump), one within a page straight into the code, and one onto a
// block made without a checked entry into that block made again with one; the entry's code
// belongs to its block.
TEST_F(EngineTest, JumpOntoAnotherPageChainsIntoTheTargetsCheckedEntry)
{
    constexpr uint32_t P = CODE, Q = CODE + 0x3000, R = CODE + 0x3100;
    put(P, {{T_ADDI, 0, 0, 1}, {T_JMP, 0, 0, Q}});
    put(Q, {{T_JMP, 0, 0, R}});
    put(R, {{T_LOOP, 1, 0, P}, {T_HLT, 0, 0, 0}});
    cpu->regs[1] = 50;
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(cpu->regs[0], 50u);
    TranslatedBlock *p = lookup(P), *q = lookup(Q), *r = lookup(R);
    ASSERT_TRUE(p && q && r);
    EXPECT_GT(q->entry_check, 0u) << "made for a jump from another page";
    EXPECT_EQ(r->entry_check, 0u) << "made for a jump within its page";
    EXPECT_GT(p->entry_check, 0u) << "first entered by the loop, made again for the jump from R";
    const auto target_of = [](TranslatedBlock *tb, int n) {
        uint8_t *field = tb->host_code + tb->jump_patch_offset[n];
        int32_t disp;
        memcpy(&disp, field, 4);
        return field + 4 + disp;
    };
    ASSERT_NE(p->jump_next[0], 0u);
    EXPECT_EQ(target_of(p, 0), q->host_code - q->entry_check) << "P -> Q through Q's check";
    ASSERT_NE(q->jump_next[0], 0u);
    EXPECT_EQ(target_of(q, 0), r->host_code) << "Q -> R straight into R";
    ASSERT_NE(r->jump_next[0], 0u);
    EXPECT_EQ(target_of(r, 0), p->host_code - p->entry_check) << "R -> P through P's check";
    EXPECT_EQ(tb_find_by_host_pc(uintptr_t(q->host_code - q->entry_check)), q);
}

// Four blocks jump into one hub (as an indirect-branch thunk has jumps coming in from all over):
// the hub's list of incoming jumps stays whole as they are taken out at its head, middle and end
// in turn, chained again, and dropped with a block, and ends with the hub emptying it.
TEST_F(EngineTest, AHubsIncomingJumpsStayListedAsTheyComeAndGo)
{
    constexpr uint32_t HUB = CODE + 0x800, STEP = 0x40;
    for (uint32_t i = 0; i < 4; i++)
        put(CODE + i * STEP, {{T_ADDI, 0, 0, 1}, {T_JMP, 0, 0, HUB}});
    put(CODE + 4 * STEP, {{T_HLT, 0, 0, 0}});
    put(HUB, {{T_ADDI, 2, 0, STEP}, {T_JMPR, 2, 0, 0}}); // on to the next of the four
    const auto run = [&] {
        cpu->regs[0] = 0;
        cpu->regs[2] = CODE;
        cpu->eip = CODE;
        ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
        EXPECT_EQ(cpu->regs[0], 4u);
    };
    run();
    TranslatedBlock *hub = lookup(HUB), *s[4];
    ASSERT_NE(hub, nullptr);
    for (uint32_t i = 0; i < 4; i++)
        ASSERT_NE(s[i] = lookup(CODE + i * STEP), nullptr);
    // The blocks in the hub's list, head first; the list must end at the hub itself.
    const auto incoming = [&] {
        std::vector<TranslatedBlock *> in;
        uintptr_t e = hub->jump_first;
        for (; (e & TB_TAG_MASK) != uintptr_t(TB_LIST_END) && in.size() < 10;) {
            auto *t = reinterpret_cast<TranslatedBlock *>(e & ~TB_TAG_MASK);
            in.push_back(t);
            e = t->jump_next[e & TB_TAG_MASK];
        }
        EXPECT_EQ(e, uintptr_t(hub) | TB_LIST_END);
        return in;
    };
    using List = std::vector<TranslatedBlock *>;
    ASSERT_EQ(incoming(), (List{s[3], s[2], s[1], s[0]})) << "each chained on its first run";
    tb_unchain_recursive(s[1]);
    EXPECT_EQ(incoming(), (List{s[3], s[2], s[0]})) << "out of the middle";
    tb_unchain_recursive(s[3]);
    EXPECT_EQ(incoming(), (List{s[2], s[0]})) << "off the head";
    tb_unchain_recursive(s[0]);
    EXPECT_EQ(incoming(), (List{s[2]})) << "off the end";
    run();
    EXPECT_EQ(incoming(), (List{s[3], s[1], s[0], s[2]})) << "chained again in their order, each at the head";
    tb_invalidate(s[3], TB_NO_PAGE);
    EXPECT_EQ(incoming(), (List{s[1], s[0], s[2]})) << "a dropped block leaves the list";
    tb_unchain_recursive(s[0]);
    EXPECT_EQ(incoming(), (List{s[1], s[2]})) << "its neighbours still linked to each other";
    tb_invalidate(hub, TB_NO_PAGE);
    for (TranslatedBlock *t : {s[0], s[1], s[2]})
        EXPECT_EQ(t->jump_next[0], 0u) << "the dropped hub unchains every jump into it";
    EXPECT_EQ(hub->jump_first, uintptr_t(hub) | TB_LIST_END);
    run();
    EXPECT_EQ(lookup(HUB)->jump_first & TB_TAG_MASK, 0u) << "a new hub, jumped into again";
}

TEST_F(EngineTest, CodeBitmapAfterTenWritesSparesUncoveredBytes)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    TranslatedBlock *tb = lookup(CODE);
    cpu_current = cpu;
    for (int i = 0; i < 10; i++)
        mmu_store_u32(CODE + 0x400 + 4 * i, uint32_t(i), 0);
    CodePageInfo *p = tb_code_page(CODE);
    ASSERT_NE(p->code_bitmap, nullptr) << "the 10th write, by the CPU, builds the bitmap";
    EXPECT_EQ(p->code_bitmap[0], 0xff);
    EXPECT_EQ(p->code_bitmap[1], 0xff);
    EXPECT_EQ(p->code_bitmap[2], 0x00);
    // Ranges over the bitmap, also across its bytes and for a whole run of a string instruction.
    EXPECT_TRUE(tb_code_may_lie_under(CODE + 0x0e, 4));
    EXPECT_TRUE(tb_code_may_lie_under(CODE + 0x0f, 1));
    EXPECT_FALSE(tb_code_may_lie_under(CODE + 0x10, 8));
    EXPECT_FALSE(tb_code_may_lie_under(CODE + 0x11, 0xeef));
    EXPECT_FALSE(tb_code_may_lie_under(CODE + 0x0f, 0));
    mmu_store_u32(CODE + 0x500, 1, 0);
    EXPECT_EQ(lookup(CODE), tb);
    EXPECT_EQ(cpu->regs[0], 1u);
    mmu_store_u8(CODE + 4, 9, 0);
    EXPECT_EQ(lookup(CODE), nullptr) << "a write over the block still drops it";
    cpu_current = nullptr;
}

TEST_F(EngineTest, PageCrossingStoreFaultsBeforeWritingTheFirstPage)
{
    // Paging: 0x90000 user read/write, 0x91000 user read-only.
    const uint32_t pd = 0x80000, pt = 0x81000;
    phys_store_u32(pd, pt | 7);
    phys_store_u32(pt + 0x90 * 4, 0x90000 | 7);
    phys_store_u32(pt + 0x91 * 4, 0x91000 | 5);
    cpu->cr[3] = pd;
    cpu->cr[0] |= CR0_PG_MASK | CR0_PE_MASK;
    tlb_flush_all(cpu);
    cpu_current = cpu;
    cpu->pending_exception = -1;
    if (sigsetjmp(cpu->loop_jump_buffer, 0) == 0) {
        mmu_store_u32(0x90ffd, 0x11223344, 1);
        ADD_FAILURE() << "the store into the read-only page must fault";
    }
    cpu_current = nullptr;
    EXPECT_EQ(cpu->pending_exception, 14);
    EXPECT_EQ(cpu->cr[2], 0x91000u);
    EXPECT_EQ(ram[0x90ffd] | ram[0x90ffe] | ram[0x90fff], 0) << "nothing of the first page was written";
    cpu->cr[0] &= ~(CR0_PG_MASK | CR0_PE_MASK);
}

// A load with write intent refills as a write: a clean writable page gets its dirty bit and a
// write tag at once, and a read-only or absent page faults with the write error code, where a
// plain load reads the first and faults on the second with the read code.
TEST_F(EngineTest, WriteIntentLoadRefillsAsAWrite)
{
    struct Case {
        const char *what;
        uint32_t pte;
        bool intent;
        int error;           // -1: the load succeeds
        bool dirty_after;
    };
    const Case cases[] = {
        {"clean writable, intent", 0x90000 | 7, true, -1, true},
        {"clean writable, plain", 0x90000 | 7, false, -1, false},
        {"read-only, intent", 0x90000 | 5, true, 7, false},
        {"read-only, plain", 0x90000 | 5, false, -1, false},
        {"absent, intent", 0, true, 6, false},
        {"absent, plain", 0, false, 4, false},
    };
    const uint32_t pd = 0x80000, pt = 0x81000, addr = 0x90124;
    for (const Case &c : cases) {
        phys_store_u32(pd, pt | 7);
        phys_store_u32(pt + 0x90 * 4, c.pte);
        phys_store_u32(addr, 0xcafef00d);
        cpu->cr[3] = pd;
        cpu->cr[0] |= CR0_PG_MASK | CR0_PE_MASK;
        tlb_flush_all(cpu);
        cpu_current = cpu;
        cpu->pending_exception = -1;
        cpu->exc_previous = -1; // each case's fault is a first one, never a double fault
        cpu->cr[2] = 0;
        uint32_t got = 0;
        if (sigsetjmp(cpu->loop_jump_buffer, 0) == 0)
            got = mmu_load_u32(addr, 1 | (c.intent ? MMU_WRITE_INTENT : 0));
        cpu_current = nullptr;
        if (c.error < 0) {
            EXPECT_EQ(cpu->pending_exception, -1) << c.what;
            EXPECT_EQ(got, 0xcafef00du) << c.what;
        } else {
            EXPECT_EQ(cpu->pending_exception, 14) << c.what;
            EXPECT_EQ(cpu->exc_error_code, c.error) << c.what;
            EXPECT_EQ(cpu->cr[2], addr) << c.what;
        }
        EXPECT_EQ((phys_load_u32(pt + 0x90 * 4) & 0x40) != 0, c.dirty_after) << c.what;
        const bool writable = (cpu->tlb[1][0x90].write_tag & TLB_TAG_MASK) == 0x90000;
        EXPECT_EQ(writable, c.dirty_after) << c.what << ": the store that follows hits the entry";
        cpu->cr[0] &= ~(CR0_PG_MASK | CR0_PE_MASK);
    }
}

TEST_F(EngineTest, CpuCommonStateClearsBitZeroOnLoad)
{
    const StateDescription *vmsd = nullptr;
    for (SavevmSection *s = savevm_first_section(); s; s = s->next)
        if (!strcmp(s->idstr, "cpu_common") && s->opaque == cpu)
            vmsd = s->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_EQ(vmsd->version_id, 1);
    bool cpu_section = false;
    for (SavevmSection *s = savevm_first_section(); s; s = s->next)
        cpu_section |= !strcmp(s->idstr, "cpu") && s->opaque == cpu && s->version_id == 11 && s->load_state;
    EXPECT_TRUE(cpu_section);
    EXPECT_STREQ(vmsd->fields[0].name, "halted");
    EXPECT_STREQ(vmsd->fields[1].name, "interrupt_request");
    cpu->interrupt_request = 0x03;
    uint32_t flushes = tb_cache.tlb_flush_count;
    EXPECT_EQ(vmsd->post_load(cpu, 1), 0);
    EXPECT_EQ(cpu->interrupt_request, 0x02u);
    EXPECT_EQ(tb_cache.tlb_flush_count, flushes + 1);
    cpu->interrupt_request = 0;
}

TEST_F(EngineTest, BreakpointInTranslatedCodeStopsNextRun)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    ASSERT_EQ(breakpoint_insert(cpu, CODE + INSN, BP_GDB, nullptr), 0);
    EXPECT_EQ(lookup(CODE), nullptr) << "the block holding the breakpoint is dropped";
    cpu->eip = CODE;
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_DEBUG);
    EXPECT_EQ(cpu->eip, CODE + INSN);
    EXPECT_EQ(cpu->regs[0], 3u);
    EXPECT_EQ(breakpoint_remove(cpu, CODE + INSN, BP_GDB), 0);
    EXPECT_EQ(breakpoint_remove(cpu, CODE + INSN, BP_GDB), -2);
}

TEST_F(EngineTest, SingleStepModeChangeFlushesOnce)
{
    uint32_t flushes = tb_cache.flush_count;
    cpu_set_single_step(cpu, 7);
    cpu_set_single_step(cpu, 7);
    EXPECT_EQ(tb_cache.flush_count, flushes + 1);
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_ADDI, 0, 0, 1}, {T_HLT, 0, 0, 0}});
    EXPECT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    EXPECT_EQ(tb_cache.block_count, 3u) << "one block per instruction";
    cpu_set_single_step(cpu, 0);
}

// Restores are kept by host address: restoring at every address of a block's code twice gives
// the same EIP and instruction count both times, and once the block's code space holds another
// block's code (after a flush, or the newest block taken back), restores give that block's.
TEST_F(EngineTest, StateRestoresKeptByHostAddressFollowTheCodeThere)
{
    const uint32_t other = 0x20000;
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_ST, 1, 2, 0}, {T_LD, 3, 1, 0}, {T_ADDI, 3, 0, 5}, {T_ST, 1, 3, 0},
               {T_JMP, 0, 0, CODE}});
    put(other, {{T_LD, 3, 1, 0}, {T_ST, 1, 3, 0}, {T_LD, 2, 1, 0}, {T_JMP, 0, 0, CODE}});
    X86CPUState *saved = cpu_current;
    cpu_current = cpu;
    icount_mode = ICOUNT_FIXED;
    const uint32_t flags = x86_block_flags(cpu);
    // (EIP, instruction counter) of a restore at each address of the block's code
    auto restores = [](TranslatedBlock *tb) {
        std::vector<std::pair<uint32_t, uint32_t>> r;
        for (uintptr_t p = uintptr_t(tb->host_code); p < uintptr_t(tb_cache.code_ptr); p++) {
            cpu->eip = 0xdead;
            cpu->insn_counter = 1000;
            const int done = tb_restore_state(tb, cpu, p);
            r.emplace_back(done == 0 ? cpu->eip : ~0u, cpu->insn_counter);
        }
        return r;
    };
    // every restored EIP is the start of one of the block's instructions (past the code, in the
    // padding before the next block, a restore fails)
    auto within = [](const std::vector<std::pair<uint32_t, uint32_t>> &r, uint32_t start, uint32_t insns) {
        for (auto [eip, count] : r)
            if (eip != ~0u && (eip < start || eip >= start + insns * INSN || (eip - start) % INSN))
                return false;
        return true;
    };
    TranslatedBlock *a = tb_generate(cpu, CODE, 0, flags, 0);
    const auto first = restores(a);
    EXPECT_EQ(restores(a), first);
    EXPECT_TRUE(within(first, CODE, 6));
    std::set<uint32_t> eips;
    for (auto [eip, count] : first)
        eips.insert(eip);
    EXPECT_GE(eips.size(), 4u) << "restores land on several instructions";

    tb_flush_all(cpu);
    TranslatedBlock *b = tb_generate(cpu, other, 0, flags, 0);
    ASSERT_EQ(b->host_code, a->host_code) << "the flush gave the code space to the new block";
    const auto after_flush = restores(b);
    EXPECT_TRUE(within(after_flush, other, 4));
    EXPECT_EQ(restores(b), after_flush);

    tb_free(b);
    TranslatedBlock *c = tb_generate(cpu, CODE, 0, flags, 0);
    ASSERT_EQ(c->host_code, b->host_code) << "the block taken back gave its code space to the next";
    EXPECT_EQ(restores(c), first);
    icount_mode = ICOUNT_OFF;
    cpu_current = saved;
}

TEST(CodeBuffer, SizeFollowsRamUnlessGiven)
{
    EXPECT_EQ(tb_code_buffer_size(0, 128u << 20), 32ul << 20);
    EXPECT_EQ((32ul << 20) / 128, 262144ul) << "block records for that buffer";
    EXPECT_EQ(tb_code_buffer_size(0, 2u << 20), 1ul << 20);
    EXPECT_EQ(tb_code_buffer_size(64ul << 20, 128u << 20), 64ul << 20);
    EXPECT_EQ(tb_code_buffer_size(4096, 0), 1ul << 20);
}

TEST_F(EngineTest, FindByHostPcAndStats)
{
    put(CODE, {{T_ADDI, 0, 0, 1}, {T_JMP, 0, 0, CODE + 0x100}});
    put(CODE + 0x100, {{T_HLT, 0, 0, 0}});
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    ASSERT_EQ(tb_cache.block_count, 2u);
    TranslatedBlock *last = &tb_blocks[1];
    EXPECT_EQ(tb_find_by_host_pc(uintptr_t(last->host_code) + 1), last);
    EXPECT_EQ(tb_find_by_host_pc(uintptr_t(tb_cache.code_ptr)), nullptr);
    EXPECT_EQ(tb_find_by_host_pc(uintptr_t(tb_blocks[0].host_code)), &tb_blocks[0]);
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    tb_stats_dump(f, fprintf);
    fclose(f);
    std::string s(text, len);
    free(text);
    EXPECT_NE(s.find("Translation buffer state:\n"), std::string::npos);
    EXPECT_NE(s.find("TB count            2/32768\n"), std::string::npos) << s;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Log, ItemsParse)
{
    struct Case {
        const char *items;
        int mask;
    };
    const Case cases[] = {{"in_asm,op", 0x6}, {"all", 0x37f}, {"in_asm,nosuch", 0}, {"", 0},
                          {"cpu_reset", 0x200}, {"in_asm,", 0}, {"IN_ASM", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(log_items_parse(c.items), c.mask) << c.items;
}

TEST_F(EngineTest, LogWritesGuestAndHostListings)
{
    std::string path = std::string(testing::TempDir()) + "orva-log-" + std::to_string(getpid());
    unlink(path.c_str());
    log_set_filename(path.c_str());
    log_set_mask(LOG_IN_ASM | LOG_OUT_ASM | LOG_OP);
    put(CODE, {{T_HLT, 0, 0, 0}});
    ASSERT_EQ(cpu_run_loop(cpu), EXIT_HALT_INSN);
    // Real x86 bytes: mov ax/eax, 0x1234 (66 prefix-free) decoded as 16-bit and as 32-bit code.
    const uint8_t x86[] = {0xb8, 0x34, 0x12, 0x90, 0x90};
    phys_mem_rw(0x40000, const_cast<uint8_t *>(x86), sizeof x86, 1);
    cpu_current = cpu;
    disas_target_code(log_file, 0x40000, 3, 1);
    cpu_current = nullptr;
    log_set_mask(0);
    std::string text = read_file(path);
    EXPECT_NE(text.find("OUT: [size="), std::string::npos) << text;
    EXPECT_NE(text.find("OP:\n"), std::string::npos) << "the code generator's op dump: " << text;
    EXPECT_NE(text.find("call"), std::string::npos) << "the block's helper call is listed: " << text;
    EXPECT_NE(text.find("0x00040000:  mov    $0x1234,%ax"), std::string::npos) << text;

    // Reopening appends; a link planted at the path is refused without ending the machine.
    log_set_mask(LOG_IN_ASM);
    log_set_mask(0);
    EXPECT_EQ(read_file(path).substr(0, text.size()), text);
    std::string link = path + "-link";
    unlink(link.c_str());
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(log_set_filename(link.c_str(), 0), 0);
    EXPECT_EQ(log_set_mask(LOG_IN_ASM, 0), -1);
    EXPECT_EQ(log_file, nullptr);
    unlink(link.c_str());

    // A new name while logging continues in the new file at once.
    std::string other = path + "-2";
    unlink(other.c_str());
    log_set_filename(path.c_str());
    log_set_mask(LOG_IN_ASM);
    log_set_filename(other.c_str());
    fprintf(log_file, "after the rename\n");
    log_set_mask(0);
    EXPECT_EQ(read_file(other), "after the rename\n");
    unlink(other.c_str());
    unlink(path.c_str());
}

void collect(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(opaque) += buf;
}

TEST_F(EngineTest, MonitorListingOfPhysicalMemory)
{
    const uint8_t x86[] = {0x90, 0xb8, 0x34, 0x12, 0x00, 0x00};
    phys_mem_rw(0x40000, const_cast<uint8_t *>(x86), sizeof x86, 1);
    std::string out;
    disas_for_monitor(collect, &out, cpu, 0x40000, 2, 1, 0);
    EXPECT_EQ(out, "0x00040000:  nop\n0x00040001:  mov    $0x1234,%eax\n");
}

TEST(HardwareError, AbortsWithEveryCpusRegisters)
{
    EXPECT_DEATH(hardware_error_abort("bad %s %d", "dma", 7), "^orva: hardware error: bad dma 7\n$");
    EXPECT_DEATH(
        {
            settings.smp_cores = 2;
            settings.smp_threads = 3;
            X86CPUState *a = x86_cpu_create("orva32");
            X86CPUState *b = x86_cpu_create("orva32");
            if (a && b && b->core_count == 2 && b->thread_count == 3)
                hardware_error_abort("stuck");
        },
        "orva: hardware error: stuck\nCPU #0:\nEAX=.*\nCPU #1:\nEAX=");
}

} // namespace
