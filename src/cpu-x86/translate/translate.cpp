// The x86 translator's frame: the code-generator globals over the CPU state, the per-block
// temporaries, the op shorthands, both block loops with their stop rules, the search-pc records
// and the state restore, and the translator's log output.
#include "cpu-x86/translate/translate.h"

#include <cstdio>

#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/log.h"
#include "exec/tb.h"

// The search-pc records are indexed by op slot.
static_assert(TB_OP_INFO_SIZE == TCG_MAX_OPS, "one search-pc record per op buffer entry");

int cpu_env;
int cpu_cc_op, cpu_cc_src, cpu_cc_dst, cpu_cc_tmp;
int cpu_regs[8];
int T0, T1, A0, T2, S0, S64, S1, S2, S3, S4, P0, P1;

namespace {


// The globals and the helper names live in the code generator, which the engine may set up
// after the first CPU exists (and tests set up without any CPU): they are made with the first
// block the translator translates, before any temporary of it.
bool globals_created;

void create_globals()
{
    cpu_env = tcg_new_global_reg(TCG_REG_EBP, "env");
    cpu_cc_op = tcg_new_global_mem32(TCG_REG_EBP, int32_t(offsetof(X86CPUState, cc_op)), "cc_op");
    cpu_cc_src = tcg_new_global_mem32(TCG_REG_EBP, int32_t(offsetof(X86CPUState, cc_src)), "cc_src");
    cpu_cc_dst = tcg_new_global_mem32(TCG_REG_EBP, int32_t(offsetof(X86CPUState, cc_dst)), "cc_dst");
    cpu_cc_tmp = tcg_new_global_mem32(TCG_REG_EBP, int32_t(offsetof(X86CPUState, cc_tmp)), "cc_tmp");
    static const char *const reg_names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    for (int i = 0; i < 8; i++)
        cpu_regs[i] = tcg_new_global_mem32(TCG_REG_EBP, int32_t(offsetof(X86CPUState, regs) + 4 * i), reg_names[i]);
    x86_register_helpers();
    tcg_ctx.lazy_carry_helper = reinterpret_cast<const void *>(x86_cc_carry_of);
    globals_created = true;
}

void create_block_temporaries()
{
    T0 = tcg_new_temp32(0);
    T1 = tcg_new_temp32(0);
    A0 = tcg_new_temp32(0);
    T2 = tcg_new_temp32(0);
    S0 = tcg_new_temp32(0);
    S64 = tcg_new_temp64(0);
    S1 = tcg_new_temp32(0);
    S2 = tcg_new_temp32(0);
    S3 = tcg_new_temp32(0);
    S4 = tcg_new_temp32(0);
    P0 = tcg_new_temp32(0);
    P1 = tcg_new_temp32(0);
}

void emit_shared_code()
{
    if (!globals_created)
        create_globals();
    x86_emit_shared_code();
    tcg_emit_end();
}

const TbFrontEnd x86_front_end = {
    .translate = x86_translate_block,
    .translate_search_pc = x86_translate_block_search_pc,
    .restore_state_to_op = x86_restore_state_to_op,
    .emit_shared_code = emit_shared_code,
};

void emit_io_allowed(uint32_t value) { emit_sti_env(TCG_OP_ST_I32, value, offsetof(X86CPUState, io_allowed)); }

// The debugger's and the guest's breakpoints: a debug-register breakpoint does not fire while
// EFLAGS.RF is set in the block flags.
bool breakpoint_at(const X86DecodeContext &s, uint32_t pc)
{
    for (BreakpointRecord *bp = s.cpu->breakpoint_list.first; bp; bp = bp->next) {
        if (bp->pc != pc)
            continue;
        if ((bp->flags & BP_CPU) && (s.block_flags & RF_MASK))
            continue;
        return true;
    }
    return false;
}

void translate_block(X86CPUState *cpu, TranslatedBlock *tb, bool search_pc)
{
    X86DecodeContext s = {};
    const uint32_t pc_start = tb->pc;
    const uint64_t flags = tb->flags;
    s.override_seg = -1;
    s.prot_mode = (flags >> 7) & 1;
    s.code32 = (flags >> 4) & 1;
    s.ss32 = (flags >> 5) & 1;
    s.add_seg = (flags >> 6) & 1;
    s.vm86 = (flags >> 17) & 1;
    s.cpl = flags & 3;
    s.iopl = (flags >> 12) & 3;
    s.trap_flag = (flags >> 8) & 1;
    s.static_cc_op = CC_OP_DYNAMIC;
    s.pop_esp_adjust = 0;
    s.mmu_code = (flags & HFLAG_SOFTMMU) ? (s.cpl == 3 ? 8 : 4) : 0;
    s.cpuid_1_edx = cpu->cpuid_features;
    s.cpuid_1_ecx = cpu->cpuid_ext_features;
    s.cpuid_ext_edx = cpu->cpuid_ext2_features;
    s.cpuid_ext_ecx = cpu->cpuid_ext3_features;
    s.debug_step = cpu->single_step_mode & 1;
    s.block_flags = flags;
    s.block = tb;
    s.cs_base = tb->cs_base;
    s.chain_ok = !s.trap_flag && !s.debug_step && !(flags & HFLAG_IRQ_SHADOW);
    s.end_state = 0;
    s.cpu = cpu;
    s.nb_side_exits = 0;
    s.jumps_followed = 0;
    s.went_round = false;

    if (!globals_created)
        create_globals();
    create_block_temporaries();

    if (tb_wants_checked_entry(tb))
        emit_checked_entry(s);

    uint32_t budget = tb->cflags & CF_COUNT_MASK;
    if (budget == 0)
        budget = CF_COUNT_MASK;

    // Instruction counting: the block's count is subtracted on entry; a budget that would go
    // negative leaves before the first instruction with "budget ran out".
    int exit_label = -1;
    uint32_t *count_word = nullptr;
    if (icount_mode) {
        exit_label = tcg_new_label();
        int c = tcg_new_temp32(1);
        emit_ld_env(TCG_OP_LD_I32, c, offsetof(X86CPUState, insn_counter));
        int k = tcg_const_temp32(0xdeadbeef);
        count_word = op_params_ptr - 1;
        tcg_emit_op(TCG_OP_SUB_I32, c, c, k);
        tcg_release_temp(k);
        int zero = tcg_const_temp32(0);
        tcg_emit_op(TCG_OP_BRCOND_I32, c, zero, COND_LT, exit_label);
        tcg_release_temp(zero);
        emit_st_env(TCG_OP_ST16_I32, c, offsetof(X86CPUState, insn_counter));
        tcg_release_temp(c);
    }

    int n = 0;
    uint32_t pc = pc_start;
    int last = -1;
    s.search_pc = search_pc;
    s.budget = budget;
    if (search_pc) {
        // The called function made part of the block is the one its record names: the page
        // tables may have changed since, so they are not asked again.
        s.extra_pc = tb->extra_pc;
        s.extra_size = tb->extra_size;
    }
    bool cc_op_dropped = false;
    for (;;) {
        if (s.cpu->breakpoint_list.first && breakpoint_at(s, pc))
            emit_debug_stop(s, pc - s.cs_base);
        if (search_pc) {
            int j = int(op_codes_ptr - op_codes);
            if (last < j) {
                for (int i = last + 1; i < j; i++)
                    tb_op_info[i].insn_start = 0;
                last = j;
            }
            tb_op_info[last] = {.pc = pc, .cc_op = uint32_t(s.static_cc_op & 0xff), .insn_start = 1,
                                .icount = uint16_t(n)};
        }
        // Once the kind is known again the cc_op global's value is dead: a fault restores it
        // from the instruction's record, and every helper, exit and run-time kind check is
        // preceded by its flush. Liveness then drops the last run-time kind (an ADC's, a shift's
        // by CL) where no block end or helper reads it.
        if (s.static_cc_op == CC_OP_DYNAMIC) {
            cc_op_dropped = false;
        } else if (!cc_op_dropped) {
            tcg_emit_op(TCG_OP_DISCARD, cpu_cc_op);
            cc_op_dropped = true;
        }
        s.insn_count = n;
        n++;
        if (uint32_t(n) == budget && (tb->cflags & CF_LAST_IO))
            emit_io_allowed(1);
        s.insns_inlined = 0;
        const int side_exits_before = s.nb_side_exits;
        uint32_t next = x86_translate_instruction(s, pc);
        if (next == pc) // the instruction was left for the next block
            n--;
        n += s.insns_inlined;
        pc = next;
        if (s.end_state)
            break;
        if (s.nb_side_exits != side_exits_before) {
            // past a conditional jump: the cc_op global holds the kind, dead again once read
            cc_op_dropped = false;
        }
        if (s.trap_flag || s.debug_step || (flags & HFLAG_IRQ_SHADOW)) {
            store_eip(pc - s.cs_base);
            emit_end_of_block(s);
            break;
        }
        if (tcg_op_buffer_full() || pc - pc_start >= X86_MAX_BLOCK_BYTES || uint32_t(n) >= budget ||
            settings.singlestep) {
            store_eip(pc - s.cs_base);
            emit_end_of_block(s);
            break;
        }
        // A block already listed on a far page gets no third, and one made ahead of its execution
        // fetches from its own page alone: it ends before an instruction that could run into the
        // next page.
        if ((s.far_page || (tb->cflags & CF_ONE_PAGE)) &&
            ((pc + X86_MAX_INSN_LENGTH - 1) & 0xfffff000u) != (pc_start & 0xfffff000u)) {
            emit_jump(s, pc - s.cs_base);
            break;
        }
        // Where the fall-through of a jump the block ran on past meets its target, the block
        // jumps there as its side exit does instead of making a second copy of that code.
        bool joined = false;
        for (int k = 0; k < s.nb_side_exits; k++)
            joined |= s.side_exits[k].eip == pc - s.cs_base;
        if (joined) {
            emit_jump(s, pc - s.cs_base);
            break;
        }
    }

    if (tb->cflags & CF_LAST_IO)
        emit_io_allowed(0);
    for (int k = 0; k < s.nb_side_exits; k++) {
        // The taken branch of a jump the block ran on past: the globals, the cc_op one with
        // them, are in their homes on the way here.
        const X86DecodeContext::SideExit &e = s.side_exits[k];
        tcg_emit_op(TCG_OP_SET_LABEL, e.label);
        if (icount_mode) {
            // The block's whole count was taken on entry: what did not run goes back.
            int c = tcg_new_temp32(0);
            emit_ld_env(TCG_OP_LD16U_I32, c, offsetof(X86CPUState, insn_counter));
            emit_opi(TCG_OP_ADD_I32, c, c, uint32_t(n) - e.icount);
            emit_st_env(TCG_OP_ST16_I32, c, offsetof(X86CPUState, insn_counter));
            tcg_release_temp(c);
        }
        s.static_cc_op = CC_OP_DYNAMIC;
        s.end_state = 0;
        emit_jump_slot(s, e.eip, 2 + k);
    }
    if (icount_mode) {
        *count_word = uint32_t(n);
        tcg_emit_op(TCG_OP_SET_LABEL, exit_label);
        tcg_emit_op(TCG_OP_EXIT_TB, uint32_t(reinterpret_cast<uintptr_t>(tb) + TB_EXIT_BUDGET));
    }
    tcg_emit_end();
    if (search_pc) {
        int j = int(op_codes_ptr - op_codes);
        for (int i = last + 1; i <= j; i++)
            tb_op_info[i].insn_start = 0;
    }

    if ((log_mask & LOG_CPU) && log_file)
        x86_cpu_dump_state(cpu, log_file, fprintf, X86_DUMP_CCOP);
    if ((log_mask & LOG_IN_ASM) && log_file) {
        fprintf(log_file, "----------------\n");
        fprintf(log_file, "IN: %s\n", disas_symbol_lookup(pc_start));
        disas_target_code(log_file, pc_start, pc - pc_start, s.code32 ? 0 : 1);
        fprintf(log_file, "\n");
        fflush(log_file);
    }

    if (!search_pc) {
        tb->size = uint16_t(pc - pc_start);
        tb->icount = uint32_t(n);
        tb->extra_pc = s.extra_pc;
        tb->extra_size = s.extra_size;
    }
}

} // namespace

void x86_translator_init() { tb_set_front_end(&x86_front_end); }

bool x86_block_may_go_on(const X86DecodeContext &s, uint32_t eip)
{
    return s.chain_ok && !(s.block->cflags & CF_COUNT_MASK) &&
           ((s.cs_base + eip) & ~0xfffu) == (s.block->pc & ~0xfffu) && s.insn_count + 2 < int(s.budget) &&
           op_codes_ptr - op_codes < TCG_MAX_INSN_OPS - 64;
}

namespace {

// Whether the decoder may be moved to another EIP after the current instruction: its fetch went
// past no limit, and no later fetch is known to fault.
bool decoder_may_move(const X86DecodeContext &s) { return !s.insn_too_long && !s.fetch_would_fault; }

} // namespace

bool x86_follow_jump(X86DecodeContext &s, uint32_t target)
{
    if (x86_go_round_again(s, target))
        return true;
    // Forward only: the block's guest bytes stay one range from its pc (the code jumped over
    // counts as the block's, so a write there drops it too).
    if (s.jumps_followed >= X86_MAX_JUMPS_FOLLOWED || !decoder_may_move(s) || target <= s.pc - s.cs_base ||
        !x86_block_may_go_on(s, target))
        return false;
    s.jumps_followed++;
    s.pc = s.cs_base + target;
    return true;
}

bool x86_go_round_again(X86DecodeContext &s, uint32_t target)
{
    // Once, and only while the whole second round fits: its instructions and ops as many again.
    if (s.went_round || !decoder_may_move(s) || s.cs_base + target != s.block->pc ||
        !x86_block_may_go_on(s, target) || 2 * s.insn_count + 4 >= int(s.budget) ||
        2 * (op_codes_ptr - op_codes) + 64 >= TCG_MAX_INSN_OPS)
        return false;
    s.went_round = true;
    s.pc = s.block->pc;
    return true;
}

void x86_translate_block(X86CPUState *cpu, TranslatedBlock *tb) { translate_block(cpu, tb, false); }

void x86_translate_block_search_pc(X86CPUState *cpu, TranslatedBlock *tb) { translate_block(cpu, tb, true); }

void x86_restore_state_to_op(X86CPUState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int op_index)
{
    if ((log_mask & LOG_OP) && log_file) {
        fprintf(log_file, "RESTORE:\n");
        for (int i = 0; i <= op_index; i++)
            if (tb_op_info[i].insn_start)
                fprintf(log_file, "0x%04x: %08x\n", i, tb_op_info[i].pc);
        fprintf(log_file, "spc=0x%08lx pc_pos=0x%x eip=%08x cs_base=%x\n", (unsigned long)host_pc, op_index,
                tb_op_info[op_index].pc - tb->cs_base, tb->cs_base);
    }
    cpu->eip = tb_op_info[op_index].pc - tb->cs_base;
    if (tb_op_info[op_index].cc_op != CC_OP_DYNAMIC)
        cpu->cc_op = tb_op_info[op_index].cc_op;
}

// ---- op shorthands ----

void emit_mov(int dst, int src)
{
    if (dst != src)
        tcg_emit_op(TCG_OP_MOV_I32, dst, src);
}

void emit_movi(int dst, uint32_t value) { tcg_emit_op(TCG_OP_MOVI_I32, dst, value); }

void emit_op(TcgOpcode opc, int dst, int a, int b)
{
    if (a == b) {
        if (opc == TCG_OP_AND_I32 || opc == TCG_OP_OR_I32) {
            emit_mov(dst, a);
            return;
        }
        if (opc == TCG_OP_XOR_I32 || opc == TCG_OP_SUB_I32) {
            emit_movi(dst, 0);
            return;
        }
    }
    tcg_emit_op(opc, dst, a, b);
}

void emit_opi(TcgOpcode opc, int dst, int a, uint32_t value)
{
    bool identity = value == 0 && (opc == TCG_OP_ADD_I32 || opc == TCG_OP_SUB_I32 || opc == TCG_OP_OR_I32 ||
                                   opc == TCG_OP_XOR_I32 || opc == TCG_OP_SHL_I32 || opc == TCG_OP_SHR_I32 ||
                                   opc == TCG_OP_SAR_I32);
    if (identity || (opc == TCG_OP_AND_I32 && value == 0xffffffffu)) {
        emit_mov(dst, a);
        return;
    }
    int k = tcg_const_temp32(value);
    tcg_emit_op(opc, dst, a, k);
    tcg_release_temp(k);
}

void emit_ld_env(TcgOpcode opc, int dst, size_t offset) { tcg_emit_op(opc, dst, cpu_env, uint32_t(offset)); }

void emit_st_env(TcgOpcode opc, int src, size_t offset) { tcg_emit_op(opc, src, cpu_env, uint32_t(offset)); }

void emit_sti_env(TcgOpcode opc, uint32_t value, size_t offset)
{
    int k = tcg_const_temp32(value);
    emit_st_env(opc, k, offset);
    tcg_release_temp(k);
}
