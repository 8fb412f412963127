// The checked entry of a block: where direct jumps from other pages come in, a test that the
// block's page still maps to the RAM page the block was made from before its code runs.
#include <cstdlib>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/tb.h"

// Laid out as: the exit on a mismatch, the jump cache test, the checked entry, then the block's
// own code (host_code), so that a match falls through into the block. The code TLB entry of the
// block's page, in the mode of the block's CPL, must hold the page's tag exactly (a flag or
// another page fails) and the addend the block was translated under: the addend names the host
// page, so the RAM page. An entry flushed, refilled for another mapping or swapped out to the
// victims fails that test; the block's pc's jump cache entry holding the block then passes as
// well (a page's entries go with every flush of its mapping, and this one stays while code and
// data pages that share a TLB entry take it from each other in turn). Else the exit stores the
// block's EIP, as the jump's own exit would have, and looks again.
size_t code_tlb_entry_offset(const X86DecodeContext &s, uint32_t addr)
{
    return offsetof(X86CPUState, tlb) + size_t(s.cpl == 3 ? 1 : 0) * sizeof(X86CPUState::tlb[0]) +
           tlb_index(addr) * sizeof(SoftTlbEntry);
}

void emit_checked_entry(X86DecodeContext &s)
{
    const TranslatedBlock *tb = s.block;
    const int miss = tcg_new_label(), cache_check = tcg_new_label(), check = tcg_new_label(), code = tcg_new_label();
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(miss));
    store_eip(tb->pc - tb->cs_base);
    emit_exit_to_next_block();

    // Out of line, after a mismatch of the code TLB entry: the jump cache entry's test.
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(cache_check));
    const int t = tcg_new_temp32(0);
    emit_ld_env(TCG_OP_LD_I32, t, offsetof(X86CPUState, jump_cache) + jump_cache_index(tb->pc) * sizeof(TranslatedBlock *));
    emit_brcondi(t, uint32_t(reinterpret_cast<uintptr_t>(tb)), COND_NE, miss);
    tcg_emit_op(TCG_OP_BR, uint32_t(code));

    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(check));
    const size_t at = code_tlb_entry_offset(s, tb->pc);
    emit_ld_env(TCG_OP_LD_I32, t, at + offsetof(SoftTlbEntry, code_tag));
    emit_brcondi(t, tb->pc & ~0xfffu, COND_NE, cache_check);
    emit_ld_env(TCG_OP_LD_I32, t, at + offsetof(SoftTlbEntry, addend));
    emit_brcondi(t, tb->entry_addend, COND_NE, cache_check);
    tcg_release_temp(t);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(code));
    tb_mark_checked_entry(check, cache_check, code);
}
