// INC and DEC: the emitter and the one-byte register forms (40-4F).
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

void emit_inc_dec(X86DecodeContext &s, int size, int dest, int delta, int carry)
{
    if (dest == OPND_T0)
        emit_load_rmw(size + s.mmu_code, T0, A0);
    else
        load_reg(size, dest, T0);
    // The flush comes first: CF is computed below from the kind before this instruction.
    const int kind_before = s.static_cc_op;
    emit_flush_cc_op(s);
    emit_opi(TCG_OP_ADD_I32, T0, T0, uint32_t(delta));
    s.static_cc_op = (delta > 0 ? CC_OP_INCB : CC_OP_DECB) + size;
    if (dest == OPND_T0)
        emit_store_T0_A0(s, size);
    else
        store_reg(size, dest, T0);
    if (carry >= 0) {
        emit_mov(cpu_cc_src, carry);
        tcg_release_temp(carry);
    } else {
        emit_compute_carry_known(kind_before, cpu_cc_src);
    }
    emit_mov(cpu_cc_dst, T0);
}

namespace {

void inc_dec_reg(X86DecodeContext &s, int b, uint32_t)
{
    const int carry = emit_carry_ahead(s);
    emit_inc_dec(s, x86_ot(s), b & 7, b < 0x48 ? 1 : -1, carry);
}

const X86OpcodeRow rows[] = {
    {0x40, 0x4f, inc_dec_reg},
};
X86OpcodeRegistration registration(rows, "integer arithmetic");

} // namespace
