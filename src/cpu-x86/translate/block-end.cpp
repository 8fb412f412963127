// Every way out of a translated block: the EIP store, the end-of-block sequence with its debug
// and single-step traps, direct chaining through the block's two jump slots under the page
// rule, and exceptions and software interrupts raised at an instruction.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"

namespace {

// The call of cpu_next_block_code and the jump into what it answers (a block's code or the way
// back to the loop); or for a direct exit (block | n) the call of cpu_next_block_chained and
// the jump into what it answers, else exit_tb with exit.
void emit_exit_through(uintptr_t exit)
{
    if (!exit) {
        const int code = tcg_new_temp32(0);
        const int fn = tcg_const_temp32(uint32_t(reinterpret_cast<uintptr_t>(&cpu_next_block_code)));
        tcg_emit_call(&tcg_ctx, fn, 0, 0, code, 0, nullptr);
        tcg_release_temp(fn);
        tcg_emit_op(TCG_OP_JMP, code);
        tcg_release_temp(code);
        return;
    }
    const int code = tcg_new_temp32(1); // lives across the branch
    const int fn = tcg_const_temp32(uint32_t(reinterpret_cast<uintptr_t>(&cpu_next_block_chained)));
    const int arg = tcg_const_temp32(uint32_t(exit));
    tcg_emit_call(&tcg_ctx, fn, 1, 0, code, 1, &arg);
    tcg_release_temp(arg);
    tcg_release_temp(fn);
    const int to_loop = tcg_new_label();
    int zero = tcg_const_temp32(0);
    tcg_emit_op(TCG_OP_BRCOND_I32, code, zero, uint32_t(COND_EQ), uint32_t(to_loop));
    tcg_release_temp(zero);
    tcg_emit_op(TCG_OP_JMP, code);
    tcg_release_temp(code);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(to_loop));
    tcg_emit_op(TCG_OP_EXIT_TB, uint32_t(exit));
}

// A load of a field of the block's own record. Where code addresses the CPU state at its fixed
// address, that is one load from the field's address, as the state's fields are read.
void emit_ld_block_field(TcgOpcode opc, int dst, const void *field)
{
    const uint32_t at = uint32_t(reinterpret_cast<uintptr_t>(field));
    if (tcg_ctx.env_address) {
        emit_ld_env(opc, dst, at - tcg_ctx.env_address);
        return;
    }
    const int base = tcg_const_temp32(at);
    tcg_emit_op(opc, dst, base, 0);
    tcg_release_temp(base);
}

// The jump cache index the dispatch below computes, which must stay jump_cache_index.
constexpr unsigned INDEX_FOLD = 6, INDEX_LOW_MASK = 0x3f, INDEX_HIGH_MASK = 0xfc0;
constexpr unsigned index_of_pc(uint32_t pc)
{
    const uint32_t t = pc ^ (pc >> INDEX_FOLD);
    return ((t >> INDEX_FOLD) & INDEX_HIGH_MASK) | (t & INDEX_LOW_MASK);
}
static_assert(index_of_pc(0) == jump_cache_index(0) && index_of_pc(0xc10f4960) == jump_cache_index(0xc10f4960) &&
              index_of_pc(0x08191b73) == jump_cache_index(0x08191b73) &&
              index_of_pc(0xfffff03f) == jump_cache_index(0xfffff03f) &&
              index_of_pc(0x0003ffc0) == jump_cache_index(0x0003ffc0));

// The jump into block tb's code, or to slow while an exit is requested.
void emit_enter_unless_exit_requested(int tb, int slow)
{
    int t = tcg_new_temp32(0);
    emit_ld_env(TCG_OP_LD_I32, t, offsetof(X86CPUState, exit_requested));
    emit_brcondi(t, 0, COND_NE, slow);
    tcg_release_temp(t);
    t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_LD_I32, t, tb, offsetof(TranslatedBlock, host_code));
    tcg_emit_op(TCG_OP_JMP, t);
    tcg_release_temp(t);
}

// A guarded exit whose slots have changed blocks TB_GUARD_CHANGES_MAX times goes to many places
// in turn (an interpreter's switch, a return to many callers) and is chained no more: it finds
// its block in the jump cache here, as cpu_next_block_chained would, without the call. A miss
// or any request waiting leaves for that call (slow), which serves it. The exit keeps the
// source block's CS base and flags (its chained slots rely on that too), and a block's flags
// are kept sign-extended, so the low half of the entry's flags tells them. src is the source
// block.
void emit_jump_cache_dispatch(int src, int slow)
{
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_LD8U_I32, t, src, offsetof(TranslatedBlock, exit_guard_changes));
    emit_brcondi(t, TB_GUARD_CHANGES_MAX, COND_NE, slow);
    tcg_release_temp(t);

    const int pc = tcg_new_temp32(1), tb = tcg_new_temp32(1);
    emit_ld_env(TCG_OP_LD_I32, pc, offsetof(X86CPUState, eip));
    t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_LD_I32, t, src, offsetof(TranslatedBlock, cs_base));
    emit_op(TCG_OP_ADD_I32, pc, pc, t);
    const int low = tcg_new_temp32(0);
    // jump_cache_index(pc), as index_of_pc below
    emit_opi(TCG_OP_SHR_I32, t, pc, INDEX_FOLD);
    emit_op(TCG_OP_XOR_I32, t, t, pc);
    emit_opi(TCG_OP_AND_I32, low, t, INDEX_LOW_MASK);
    emit_opi(TCG_OP_SHR_I32, t, t, INDEX_FOLD);
    emit_opi(TCG_OP_AND_I32, t, t, INDEX_HIGH_MASK);
    emit_op(TCG_OP_OR_I32, t, t, low);
    tcg_release_temp(low);
    emit_opi(TCG_OP_SHL_I32, t, t, 2);
    // The CPU state at its fixed address is never a value, only a load's base.
    if (!tcg_ctx.env_address)
        emit_op(TCG_OP_ADD_I32, t, t, cpu_env);
    tcg_emit_op(TCG_OP_LD_I32, tb, t, tcg_ctx.env_address + uint32_t(offsetof(X86CPUState, jump_cache)));
    tcg_release_temp(t);
    emit_brcondi(tb, 0, COND_EQ, slow);

    t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_LD_I32, t, tb, offsetof(TranslatedBlock, pc));
    tcg_emit_op(TCG_OP_BRCOND_I32, t, pc, uint32_t(COND_NE), uint32_t(slow));
    tcg_release_temp(t);
    tcg_release_temp(pc);
    for (const size_t key : {offsetof(TranslatedBlock, cs_base), offsetof(TranslatedBlock, flags)}) {
        t = tcg_new_temp32(0);
        const int want = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_LD_I32, t, tb, uint32_t(key));
        tcg_emit_op(TCG_OP_LD_I32, want, src, uint32_t(key));
        tcg_emit_op(TCG_OP_BRCOND_I32, t, want, uint32_t(COND_NE), uint32_t(slow));
        tcg_release_temp(want);
        tcg_release_temp(t);
    }

    // As cpu_next_block_chained: the block is current before the requests are read, so that a
    // request made from then on unchains it and one made before is seen here. A hard interrupt
    // the guest keeps masked waits (the commonest request: code running with IF clear). The
    // way into the block is made twice rather than joined at a label, where tb would have to
    // come back from memory on the way without a request too.
    emit_st_env(TCG_OP_ST_I32, tb, offsetof(X86CPUState, current_block));
    const int requests = tcg_new_label();
    t = tcg_new_temp32(0);
    emit_ld_env(TCG_OP_LD_I32, t, offsetof(X86CPUState, interrupt_request));
    emit_brcondi(t, 0, COND_NE, requests);
    tcg_release_temp(t);
    emit_enter_unless_exit_requested(tb, slow);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(requests));
    t = tcg_new_temp32(0);
    emit_ld_env(TCG_OP_LD_I32, t, offsetof(X86CPUState, interrupt_request));
    emit_brcondi(t, INTREQ_HARD, COND_NE, slow);
    tcg_release_temp(t);
    const struct {
        size_t offset;
        uint32_t mask;
    } masks[] = {{offsetof(X86CPUState, eflags), IF_MASK}, {offsetof(X86CPUState, hflags2), HFLAG2_VINTR}};
    for (const auto &m : masks) {
        t = tcg_new_temp32(0);
        emit_ld_env(TCG_OP_LD_I32, t, m.offset);
        emit_opi(TCG_OP_AND_I32, t, t, m.mask);
        emit_brcondi(t, 0, COND_NE, slow);
        tcg_release_temp(t);
    }
    emit_enter_unless_exit_requested(tb, slow);
    tcg_release_temp(tb);
}

// Where the guarded exit of every block goes once its slots' tests have failed: the dispatch
// above and, on its miss, the call of cpu_next_block_chained for the exit (the source block,
// which the exit leaves in dispatch_source) and the jump into what it answers, else the way
// back to the loop with that exit. The first of the shared code's routines.
void emit_guarded_exit_routine()
{
    const int src = tcg_new_temp32(1); // read past the miss label
    emit_ld_env(TCG_OP_LD_I32, src, offsetof(X86CPUState, dispatch_source));
    const int slow = tcg_new_label();
    emit_jump_cache_dispatch(src, slow);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(slow));
    const int code = tcg_new_temp32(1); // lives across the branch
    const int fn = tcg_const_temp32(uint32_t(reinterpret_cast<uintptr_t>(&cpu_next_block_chained)));
    tcg_emit_call(&tcg_ctx, fn, 1, 0, code, 1, &src);
    tcg_release_temp(fn);
    const int to_loop = tcg_new_label();
    emit_brcondi(code, 0, COND_EQ, to_loop);
    tcg_emit_op(TCG_OP_JMP, code);
    tcg_release_temp(code);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(to_loop));
    tcg_emit_op(TCG_OP_EXIT_TB_REG, src);
    tcg_release_temp(src);
}

} // namespace

void x86_emit_shared_code() { emit_guarded_exit_routine(); }

// Leaves for the block at the stored EIP: straight into its host code when the jump cache holds
// it and nothing waits for the loop (cpu_next_block_code), else through exit_tb 0. Returns and
// indirect jumps so skip the loop's exit and re-entry.
void emit_exit_to_next_block() { emit_exit_through(0); }

void store_eip(uint32_t eip)
{
    emit_movi(S0, eip);
    emit_st_env(TCG_OP_ST_I32, S0, offsetof(X86CPUState, eip));
}

void emit_end_of_block(X86DecodeContext &s)
{
    emit_flush_cc_op(s);
    if (s.block_flags & HFLAG_IRQ_SHADOW)
        emit_helper_call(HELPER_reset_inhibit_irq);
    if (s.block_flags & RF_MASK)
        emit_helper_call(HELPER_reset_rf);
    if (s.debug_step)
        emit_helper_call(HELPER_debug);
    else if (s.trap_flag)
        emit_helper_call(HELPER_single_step);
    else if (s.block->cflags & CF_COUNT_MASK)
        tcg_emit_op(TCG_OP_EXIT_TB, 0);  // a block cut short for the loop's own purposes returns to it
    else
        emit_exit_to_next_block();
    s.end_state = X86_BLOCK_ENDED;
}

void emit_computed_end_of_block(X86DecodeContext &s, int eip)
{
    if (!s.chain_ok || (s.block_flags & RF_MASK) || (s.block->cflags & CF_COUNT_MASK)) {
        emit_end_of_block(s);
        return;
    }
    emit_flush_cc_op(s);
    s.block->exit_guarded = 1;
    // An unchained slot's jump goes on to the next test, which reads the EIP back from the CPU
    // state (a temporary ends with the first test's label).
    for (uint32_t slot = 0; slot < 2; slot++) {
        if (slot)
            emit_ld_env(TCG_OP_LD_I32, eip, offsetof(X86CPUState, eip));
        const int guard = tcg_new_temp32(0);
        emit_ld_block_field(TCG_OP_LD_I32, guard, &s.block->exit_guard_eip[slot]);
        const int next = tcg_new_label();
        tcg_emit_op(TCG_OP_BRCOND_I32, eip, guard, uint32_t(COND_NE), uint32_t(next));
        tcg_release_temp(guard);
        emit_sti_env(TCG_OP_ST_I32, uint32_t(reinterpret_cast<uintptr_t>(s.block)), offsetof(X86CPUState, current_block));
        tcg_emit_op(TCG_OP_GOTO_TB, slot);
        tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(next));
    }
    // The rest, shared by every guarded exit, picks the slot to chain or finds the block.
    emit_sti_env(TCG_OP_ST_I32, uint32_t(reinterpret_cast<uintptr_t>(s.block)), offsetof(X86CPUState, dispatch_source));
    const int routine = tcg_const_temp32(uint32_t(reinterpret_cast<uintptr_t>(tcg_ctx.shared_code)));
    tcg_emit_op(TCG_OP_JMP, routine);
    tcg_release_temp(routine);
    s.end_state = X86_BLOCK_ENDED;
}

void emit_jump_slot(X86DecodeContext &s, uint32_t eip, int slot)
{
    if (!s.chain_ok) {
        store_eip(eip);
        emit_end_of_block(s);
        return;
    }
    emit_flush_cc_op(s);
    s.static_cc_op = CC_OP_DYNAMIC;
    // A jump within this block's pages is chained straight into its target, one onto another
    // page through the target's checked entry (tb_chain). A block begun with RF set clears it
    // at its end: its jumps onto other pages keep that end.
    const uint32_t target = s.cs_base + eip;
    const uint32_t page = target & ~0xfffu;
    const bool own_pages = page == (s.block->pc & ~0xfffu) || page == ((s.pc - 1) & ~0xfffu);
    if (!own_pages && (s.block_flags & RF_MASK)) {
        store_eip(eip);
        emit_end_of_block(s);
        return;
    }
    tcg_emit_op(TCG_OP_GOTO_TB, uint32_t(slot));
    s.block->jump_target[slot] = target;
    store_eip(eip);
    const uintptr_t exit = reinterpret_cast<uintptr_t>(s.block) + uint32_t(slot);
    // Unchained, a jump onto another page chains itself and goes on as a computed exit does,
    // also where its target cannot be chained into (a block on two pages); a block cut short
    // for the loop's own purposes returns to it.
    if (own_pages || (s.block->cflags & CF_COUNT_MASK))
        tcg_emit_op(TCG_OP_EXIT_TB, uint32_t(exit));
    else
        emit_exit_through(exit);
    s.end_state = X86_BLOCK_ENDED;
}

void emit_exception(X86DecodeContext &s, int vector, uint32_t eip)
{
    emit_flush_cc_op(s);
    store_eip(eip);
    emit_helper_call_i(HELPER_raise_exception, -1, uint32_t(vector));
    s.end_state = X86_BLOCK_ENDED;
}

void emit_interrupt(X86DecodeContext &s, int vector, uint32_t eip, uint32_t next_eip)
{
    emit_flush_cc_op(s);
    store_eip(eip);
    emit_helper_call_ii(HELPER_raise_interrupt, -1, uint32_t(vector), next_eip - eip);
    s.end_state = X86_BLOCK_ENDED;
}

void emit_debug_stop(X86DecodeContext &s, uint32_t eip)
{
    emit_flush_cc_op(s);
    store_eip(eip);
    emit_helper_call(HELPER_debug);
    s.end_state = X86_BLOCK_ENDED;
}
