// Group 3 (F6, F7: TEST, NOT, NEG, MUL, IMUL, DIV, IDIV) and the two- and three-operand IMUL
// (69, 6B, 0F AF). Products are inline, and so are 32-bit divisions (the host's, its faulting
// operands out of line); byte and word divisions are left to helpers that raise #DE themselves.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// (lo, hi) = a x b as signed 32-bit factors: the unsigned product with the high half corrected
// by a x sign(b) and sign(a) x b.
void emit_signed_product(int lo, int hi, int a, int b)
{
    // The corrections come first: lo and hi may be the factors' own temporaries.
    int sa = tcg_new_temp32(0), sb = tcg_new_temp32(0);
    emit_opi(TCG_OP_SAR_I32, sa, a, 31);
    emit_opi(TCG_OP_SAR_I32, sb, b, 31);
    tcg_emit_op(TCG_OP_MUL_I32, sb, a, sb);
    tcg_emit_op(TCG_OP_MUL_I32, sa, sa, b);
    tcg_emit_op(TCG_OP_ADD_I32, sa, sa, sb);
    tcg_emit_op(TCG_OP_MULU2_I32, lo, hi, a, b);
    tcg_emit_op(TCG_OP_ADD_I32, hi, hi, sa);
    tcg_release_temp(sa);
    tcg_release_temp(sb);
}

// cc_src = T0 minus T0 sign-extended from the size: non-zero when the product overflows it.
void emit_overflow_from_low(int size)
{
    emit_mov(S0, T0);
    emit_sign_extend(size, S0);
    tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_src, T0, S0);
}

void emit_mul(X86DecodeContext &s, int size)
{
    emit_mov(T1, cpu_regs[R_EAX]);
    if (size == SZ_LONG) {
        tcg_emit_op(TCG_OP_MULU2_I32, T0, T2, T0, T1);
        store_reg(SZ_LONG, R_EAX, T0);
        emit_mov(cpu_cc_dst, T0);
        store_reg(SZ_LONG, R_EDX, T2);
        emit_mov(cpu_cc_src, T2);
    } else {
        emit_zero_extend(size, T0);
        emit_zero_extend(size, T1);
        tcg_emit_op(TCG_OP_MUL_I32, T0, T0, T1);
        store_reg(SZ_WORD, R_EAX, T0);
        emit_mov(cpu_cc_dst, T0);
        if (size == SZ_BYTE) {
            emit_opi(TCG_OP_AND_I32, cpu_cc_src, T0, 0xff00);
        } else {
            emit_opi(TCG_OP_SHR_I32, T0, T0, 16);
            store_reg(SZ_WORD, R_EDX, T0);
            emit_mov(cpu_cc_src, T0);
        }
    }
    s.static_cc_op = CC_OP_MULB + size;
}

void emit_imul(X86DecodeContext &s, int size)
{
    emit_mov(T1, cpu_regs[R_EAX]);
    if (size == SZ_LONG) {
        emit_signed_product(T0, T2, T0, T1);
        store_reg(SZ_LONG, R_EAX, T0);
        emit_mov(cpu_cc_dst, T0);
        emit_opi(TCG_OP_SAR_I32, S0, T0, 31);
        store_reg(SZ_LONG, R_EDX, T2);
        tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_src, T2, S0);
    } else {
        emit_sign_extend(size, T0);
        emit_sign_extend(size, T1);
        tcg_emit_op(TCG_OP_MUL_I32, T0, T0, T1);
        store_reg(SZ_WORD, R_EAX, T0);
        emit_mov(cpu_cc_dst, T0);
        emit_overflow_from_low(size);
        if (size == SZ_WORD) {
            emit_opi(TCG_OP_SHR_I32, T0, T0, 16);
            store_reg(SZ_WORD, R_EDX, T0);
        }
    }
    s.static_cc_op = CC_OP_MULB + size;
}

// EDX:EAX divided by T0 with the host's division, inline (loops that divide by a variable make a
// call of a helper otherwise). What it could fault on goes to the out-of-line routine, which
// divides as the helpers do or raises the divide error at this instruction: for DIV a high
// half not below the divisor, for IDIV also a divisor of -1 and a dividend that is not EAX
// sign-extended (whose quotient may not fit). The flags stay as they were.
void emit_division32(bool is_signed)
{
    const int q = tcg_new_temp32(0), r = tcg_new_temp32(0);
    if (is_signed) {
        const int bad = tcg_new_temp32(0), t = tcg_new_temp32(0), one = tcg_const_temp32(1);
        emit_opi(TCG_OP_SAR_I32, t, cpu_regs[R_EAX], 31);
        tcg_emit_op(TCG_OP_SETCOND_I32, bad, t, cpu_regs[R_EDX], COND_NE);
        emit_opi(TCG_OP_ADD_I32, t, T0, 1);
        tcg_emit_op(TCG_OP_SETCOND_I32, t, t, one, COND_LEU);
        tcg_emit_op(TCG_OP_OR_I32, bad, bad, t);
        tcg_emit_op(TCG_OP_ORVA_DIV2, q, r, cpu_regs[R_EAX], cpu_regs[R_EDX], T0, bad,
                    uint32_t(uintptr_t(x86_idivl_out_of_line)));
        tcg_release_temp(bad);
        tcg_release_temp(t);
        tcg_release_temp(one);
    } else {
        tcg_emit_op(TCG_OP_ORVA_DIVU2, q, r, cpu_regs[R_EAX], cpu_regs[R_EDX], T0,
                    uint32_t(uintptr_t(x86_divl_out_of_line)));
    }
    store_reg(SZ_LONG, R_EAX, q);
    store_reg(SZ_LONG, R_EDX, r);
    tcg_release_temp(q);
    tcg_release_temp(r);
}

// F6, F7.
void group3(X86DecodeContext &s, int b, uint32_t pc_start)
{
    static constexpr X86Helper divide[2][3] = {{HELPER_divb_AL, HELPER_divw_AX, HELPER_divl_EAX},
                                                {HELPER_idivb_AL, HELPER_idivw_AX, HELPER_idivl_EAX}};
    const int size = (b & 1) ? x86_ot(s) : SZ_BYTE;
    const int modrm = int(x86_fetch_u8(s)), op = (modrm >> 3) & 7, rm = modrm & 7;
    const bool mem = (modrm >> 6) != 3;
    // The operand is loaded for every reg field: a faulting operand of /1 faults before #UD.
    if (mem) {
        emit_effective_address(s, modrm);
        if (op == 2 || op == 3) // NOT, NEG
            emit_load_rmw(size + s.mmu_code, T0, A0);
        else
            emit_load(size + s.mmu_code, T0, A0);
    } else {
        load_reg(size, rm, T0);
    }
    auto write_back = [&] {
        if (mem)
            emit_store(size + s.mmu_code, T0, A0);
        else
            store_reg(size, rm, T0);
    };
    switch (op) {
    case 0:
        emit_movi(T1, x86_fetch_imm(s, size));
        tcg_emit_op(TCG_OP_DISCARD, cpu_cc_src);
        tcg_emit_op(TCG_OP_AND_I32, cpu_cc_dst, T0, T1);
        s.static_cc_op = CC_OP_LOGICB + size;
        break;
    case 1:
        emit_illegal_opcode(s, pc_start);
        break;
    case 2:
        emit_opi(TCG_OP_XOR_I32, T0, T0, 0xffffffffu);
        write_back();
        break;
    case 3: {
        int zero = tcg_const_temp32(0);
        tcg_emit_op(TCG_OP_SUB_I32, T0, zero, T0);
        write_back();
        tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_src, zero, T0);
        tcg_release_temp(zero);
        emit_mov(cpu_cc_dst, T0);
        s.static_cc_op = CC_OP_SUBB + size;
        break;
    }
    case 4:
        emit_mul(s, size);
        break;
    case 5:
        emit_imul(s, size);
        break;
    default: {
        if (size == SZ_LONG) {
            emit_division32(op == 7);
            break;
        }
        // The helper may raise #DE: it reports the division itself with the flags before it.
        emit_flush_cc_op(s);
        store_eip(pc_start - s.cs_base);
        int args[1] = {T0};
        emit_helper_call(divide[op - 6][size], -1, 1, args);
        break;
    }
    }
}

// 69 (immediate of the operand size), 6B (sign-extended byte), 0F AF (register reg).
void imul_forms(X86DecodeContext &s, int b, uint32_t)
{
    const int size = x86_ot(s);
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    emit_modrm_load_store(s, modrm, size, OPND_T0, 0);
    if (b == 0x69)
        emit_movi(T1, x86_fetch_imm(s, size));
    else if (b == 0x6b)
        emit_movi(T1, uint32_t(x86_fetch_s8(s)));
    else
        load_reg(size, reg, T1);
    if (size == SZ_LONG) {
        emit_signed_product(T0, T1, T0, T1);
        emit_mov(cpu_cc_dst, T0);
        emit_opi(TCG_OP_SAR_I32, S0, T0, 31);
        tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_src, T1, S0);
    } else {
        emit_sign_extend(SZ_WORD, T0);
        emit_sign_extend(SZ_WORD, T1);
        tcg_emit_op(TCG_OP_MUL_I32, T0, T0, T1);
        emit_mov(cpu_cc_dst, T0);
        emit_overflow_from_low(SZ_WORD);
    }
    store_reg(size, reg, T0);
    s.static_cc_op = CC_OP_MULB + size;
}

const X86OpcodeRow rows[] = {
    {0x0f6, 0x0f7, group3},
    {0x069, 0x069, imul_forms},
    {0x06b, 0x06b, imul_forms},
    {0x1af, 0x1af, imul_forms},
};
X86OpcodeRegistration registration(rows, "multiply and divide");

} // namespace
