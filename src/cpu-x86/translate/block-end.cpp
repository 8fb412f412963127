// Every way out of a translated block: the EIP store, the end-of-block sequence with its debug
// and single-step traps, direct chaining through the block's two jump slots under the page
// rule, and exceptions and software interrupts raised at an instruction.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/cpu-loop.h"
#include "exec/tb.h"

namespace {

// Leaves for the block at the stored EIP: straight into its host code when the jump cache holds
// it and nothing waits for the loop (cpu_next_block_code), else through exit_tb 0. Returns and
// indirect jumps so skip the loop's exit and re-entry.
void emit_exit_to_next_block()
{
    const int code = tcg_new_temp32(1); // lives across the branch
    int fn = tcg_const_temp32(uint32_t(reinterpret_cast<uintptr_t>(&cpu_next_block_code)));
    tcg_emit_call(&tcg_ctx, fn, 0, 0, code, 0, nullptr);
    tcg_release_temp(fn);
    const int to_loop = tcg_new_label();
    int zero = tcg_const_temp32(0);
    tcg_emit_op(TCG_OP_BRCOND_I32, code, zero, uint32_t(COND_EQ), uint32_t(to_loop));
    tcg_release_temp(zero);
    tcg_emit_op(TCG_OP_JMP, code);
    tcg_release_temp(code);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(to_loop));
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
}

} // namespace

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

void emit_jump_slot(X86DecodeContext &s, uint32_t eip, int slot)
{
    if (!s.chain_ok) {
        store_eip(eip);
        emit_end_of_block(s);
        return;
    }
    emit_flush_cc_op(s);
    s.static_cc_op = CC_OP_DYNAMIC;
    // A direct jump may only stay on the pages this block was translated from: invalidating
    // those pages unchains it, while a jump onto any other page must look its target up again.
    const uint32_t target = s.cs_base + eip;
    const uint32_t page = target & ~0xfffu;
    if (page == (s.block->pc & ~0xfffu) || page == ((s.pc - 1) & ~0xfffu)) {
        tcg_emit_op(TCG_OP_GOTO_TB, uint32_t(slot));
        store_eip(eip);
        tcg_emit_op(TCG_OP_EXIT_TB, uint32_t(reinterpret_cast<uintptr_t>(s.block) + uint32_t(slot)));
        s.end_state = X86_BLOCK_ENDED;
    } else {
        store_eip(eip);
        emit_end_of_block(s);
    }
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
