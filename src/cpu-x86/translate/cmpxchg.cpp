// Compare-exchange and exchange-add: CMPXCHG (0F B0, B1) and XADD (0F C0, C1) inline, CMPXCHG8B
// (0F C7 /1) through its helper. Every register write follows the memory store, so a faulting
// store leaves the instruction restartable.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

void cmpxchg(X86DecodeContext &s, int b, uint32_t)
{
    const int size = (b & 1) ? x86_ot(s) : SZ_BYTE;
    const int modrm = int(x86_fetch_u8(s)), rm = modrm & 7;
    const bool mem = (modrm >> 6) != 3;
    int d = tcg_new_temp32(1), src = tcg_new_temp32(1), diff = tcg_new_temp32(1), m = -1;
    load_reg(size, (modrm >> 3) & 7, src);
    if (mem) {
        emit_effective_address(s, modrm);
        m = tcg_new_temp32(1);
        emit_mov(m, A0);
        emit_load_rmw(size + s.mmu_code, d, m);
    } else {
        load_reg(size, rm, d);
    }
    int equal = tcg_new_label(), done = tcg_new_label();
    tcg_emit_op(TCG_OP_SUB_I32, diff, cpu_regs[R_EAX], d);
    emit_zero_extend(size, diff);
    emit_brcondi(diff, 0, COND_EQ, equal);
    if (!mem) {
        store_reg(size, R_EAX, d);
        tcg_emit_op(TCG_OP_BR, done);
        tcg_emit_op(TCG_OP_SET_LABEL, equal);
        store_reg(size, rm, src);
        tcg_emit_op(TCG_OP_SET_LABEL, done);
    } else {
        // Not equal: the old value is stored back (a read-only page faults either way) before
        // the accumulator takes it.
        emit_mov(src, d);
        tcg_emit_op(TCG_OP_SET_LABEL, equal);
        emit_store(size + s.mmu_code, src, m);
        emit_brcondi(diff, 0, COND_EQ, done);
        store_reg(size, R_EAX, d);
        tcg_emit_op(TCG_OP_SET_LABEL, done);
    }
    emit_mov(cpu_cc_src, d);
    emit_mov(cpu_cc_dst, diff);
    s.static_cc_op = CC_OP_SUBB + size;
    tcg_release_temp(d);
    tcg_release_temp(src);
    tcg_release_temp(diff);
    if (m >= 0)
        tcg_release_temp(m);
}

void xadd(X86DecodeContext &s, int b, uint32_t)
{
    const int size = (b & 1) ? x86_ot(s) : SZ_BYTE;
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    if ((modrm >> 6) == 3) {
        load_reg(size, reg, T0);
        load_reg(size, modrm & 7, T1);
        tcg_emit_op(TCG_OP_ADD_I32, T0, T0, T1);
        store_reg(size, reg, T1);
        store_reg(size, modrm & 7, T0);
    } else {
        emit_effective_address(s, modrm);
        load_reg(size, reg, T0);
        emit_load_rmw(size + s.mmu_code, T1, A0);
        tcg_emit_op(TCG_OP_ADD_I32, T0, T0, T1);
        emit_store(size + s.mmu_code, T0, A0);
        store_reg(size, reg, T1);
    }
    emit_mov(cpu_cc_src, T1);
    emit_mov(cpu_cc_dst, T0);
    s.static_cc_op = CC_OP_ADDB + size;
}

// 0F C7: only /1 with a memory operand exists, and only with the CX8 feature.
void cmpxchg8b_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) == 3 || ((modrm >> 3) & 7) != 1 || !(s.cpuid_1_edx & CPUID_CX8)) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    store_eip(pc_start - s.cs_base);
    emit_flush_cc_op(s);
    emit_effective_address(s, modrm);
    int args[1] = {A0};
    emit_helper_call(HELPER_cmpxchg8b, -1, 1, args);
    s.static_cc_op = CC_OP_EFLAGS;
}

const X86OpcodeRow rows[] = {
    {0x1b0, 0x1b1, cmpxchg},
    {0x1c0, 0x1c1, xadd},
    {0x1c7, 0x1c7, cmpxchg8b_insn},
};
X86OpcodeRegistration registration(rows, "compare-exchange");

} // namespace
