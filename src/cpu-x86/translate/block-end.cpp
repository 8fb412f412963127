// Every way out of a translated block: the EIP store, the end-of-block sequence with its debug
// and single-step traps, direct chaining through the block's two jump slots under the page
// rule, and exceptions and software interrupts raised at an instruction.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/tb.h"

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
    else
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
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
