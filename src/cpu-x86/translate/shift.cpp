// Group 2 shifts and rotates (C0, C1, D0-D3) and the double shifts SHLD and SHRD (0F A4, A5,
// AC, AD).
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// C0, C1 (immediate count), D0, D1 (count 1), D2, D3 (count in CL).
void group2(X86DecodeContext &s, int b, uint32_t)
{
    const int size = (b & 1) ? x86_ot(s) : SZ_BYTE;
    const int modrm = int(x86_fetch_u8(s)), op = (modrm >> 3) & 7;
    const int dest = emit_modrm_dest(s, modrm);
    if (b >= 0xd2) {
        emit_shift_group(s, op, size, dest, R_ECX);
        return;
    }
    const int count = b < 0xd0 ? int(x86_fetch_u8(s)) : 1;
    switch (op) {
    case 0:
    case 1:
        emit_rotate_imm(s, size, dest, count, op);
        break;
    case 2:
    case 3:
        emit_movi(T1, uint32_t(count));
        emit_shift_group(s, op, size, dest, OPND_T1);
        break;
    case 4:
    case 6:
        emit_shift_imm(s, size, dest, count, 0, 0);
        break;
    case 5:
        emit_shift_imm(s, size, dest, count, 1, 0);
        break;
    default:
        emit_shift_imm(s, size, dest, count, 1, 1);
        break;
    }
}

// A 32-bit SHLD or SHRD by the immediate count n (already masked): the shifts made straight,
// with the flags a shift by n leaves, and nothing but the write-back for a count of 0. The
// source is in T1, the address of a memory destination in A0.
void double_shift_imm32(X86DecodeContext &s, bool right, int modrm, uint32_t n)
{
    const bool mem = (modrm >> 6) != 3;
    if (mem)
        emit_load_rmw(SZ_LONG + s.mmu_code, T0, A0);
    else
        load_reg(SZ_LONG, modrm & 7, T0);
    if (n) {
        const TcgOpcode out = right ? TCG_OP_SHR_I32 : TCG_OP_SHL_I32, in = right ? TCG_OP_SHL_I32 : TCG_OP_SHR_I32;
        emit_opi(out, S3, T0, n - 1);
        emit_opi(out, T0, T0, n);
        emit_opi(in, T1, T1, 32 - n);
        tcg_emit_op(TCG_OP_OR_I32, T0, T0, T1);
    }
    // Written back for every count: a read-only destination faults even when nothing shifts.
    if (mem)
        emit_store(SZ_LONG + s.mmu_code, T0, A0);
    else
        store_reg(SZ_LONG, modrm & 7, T0);
    if (n) {
        emit_mov(cpu_cc_src, S3);
        emit_mov(cpu_cc_dst, T0);
        s.static_cc_op = (right ? CC_OP_SARL : CC_OP_SHLL);
    }
}

// 0F A4/A5 SHLD and 0F AC/AD SHRD, by an immediate or by CL. A 16-bit double shift works on
// the 32-bit value source:destination, so counts 17-31 bring destination bits back in.
void double_shift(X86DecodeContext &s, int b, uint32_t)
{
    const int size = x86_ot(s);
    const bool right = (b & 0xff) >= 0xac;
    const int modrm = int(x86_fetch_u8(s));
    const bool mem = (modrm >> 6) != 3;
    if (mem)
        emit_effective_address(s, modrm);
    load_reg(SZ_LONG, (modrm >> 3) & 7, T1);
    if (!(b & 1) && size == SZ_LONG) {
        double_shift_imm32(s, right, modrm, x86_fetch_u8(s) & 31);
        return;
    }
    if (b & 1)
        load_reg(SZ_LONG, R_ECX, T2);
    else
        emit_movi(T2, x86_fetch_u8(s));

    int d = tcg_new_temp32(1), r = tcg_new_temp32(1), c = tcg_new_temp32(1), m = -1;
    if (mem) {
        m = tcg_new_temp32(1);
        emit_mov(m, A0);
        emit_load_rmw(size + s.mmu_code, d, m);
    } else {
        load_reg(SZ_LONG, modrm & 7, d);
    }
    emit_opi(TCG_OP_AND_I32, T2, T2, 31);
    emit_mov(r, T1);
    emit_mov(c, T2);
    int no_shift = tcg_new_label();
    emit_brcondi(c, 0, COND_EQ, no_shift);
    emit_opi(TCG_OP_SUB_I32, S4, c, 1);
    if (size == SZ_WORD && right) {
        emit_opi(TCG_OP_AND_I32, d, d, 0xffff);
        emit_opi(TCG_OP_SHL_I32, S0, r, 16);
        tcg_emit_op(TCG_OP_OR_I32, d, d, S0);
        tcg_emit_op(TCG_OP_SHR_I32, S3, d, S4);
        emit_rsubi(S4, 32, c);
        tcg_emit_op(TCG_OP_SHL_I32, S0, d, S4);
        tcg_emit_op(TCG_OP_SHR_I32, d, d, c);
        tcg_emit_op(TCG_OP_OR_I32, d, d, S0);
    } else if (size == SZ_WORD) {
        emit_opi(TCG_OP_AND_I32, d, d, 0xffff);
        emit_opi(TCG_OP_SHL_I32, r, r, 16);
        tcg_emit_op(TCG_OP_OR_I32, r, r, d);
        tcg_emit_op(TCG_OP_SHL_I32, S3, d, S4);
        emit_rsubi(S0, 32, S4);
        tcg_emit_op(TCG_OP_SHR_I32, S4, r, S0);
        tcg_emit_op(TCG_OP_OR_I32, S3, S3, S4);
        tcg_emit_op(TCG_OP_SHL_I32, d, d, c);
        emit_rsubi(S4, 32, c);
        tcg_emit_op(TCG_OP_SHR_I32, r, r, S4);
        tcg_emit_op(TCG_OP_OR_I32, d, d, r);
    } else {
        tcg_emit_op(right ? TCG_OP_SHR_I32 : TCG_OP_SHL_I32, S3, d, S4);
        tcg_emit_op(right ? TCG_OP_SHR_I32 : TCG_OP_SHL_I32, d, d, c);
        emit_rsubi(S4, 32, c);
        tcg_emit_op(right ? TCG_OP_SHL_I32 : TCG_OP_SHR_I32, r, r, S4);
        tcg_emit_op(TCG_OP_OR_I32, d, d, r);
    }
    emit_mov(r, S3);
    tcg_emit_op(TCG_OP_SET_LABEL, no_shift);
    // Written back for every count: a read-only destination faults even when nothing shifts.
    if (mem)
        emit_store(size + s.mmu_code, d, m);
    else
        store_reg(size, modrm & 7, d);
    emit_flush_cc_op(s);
    emit_shift_flags_unless_zero(s, size, c, r, d, right);
    tcg_release_temp(d);
    tcg_release_temp(r);
    tcg_release_temp(c);
    if (m >= 0)
        tcg_release_temp(m);
}

const X86OpcodeRow rows[] = {
    {0x0c0, 0x0c1, group2}, {0x0d0, 0x0d3, group2},
    {0x1a4, 0x1a5, double_shift}, {0x1ac, 0x1ad, double_shift},
};
X86OpcodeRegistration registration(rows, "shifts and rotates");

} // namespace
