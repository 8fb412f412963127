// Bit tests (BT, BTS, BTR, BTC with a register or immediate offset), bit scans (BSF, BSR and
// LZCNT) and POPCNT. Bit tests are inline and leave the bit in CF through the shift kind.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// T0: the operand, T1: the bit index; op 0 BT, 1 BTS, 2 BTR, 3 BTC.
void bit_test_tail(X86DecodeContext &s, int op, int size, int modrm)
{
    emit_opi(TCG_OP_AND_I32, T1, T1, size == SZ_WORD ? 15 : 31);
    if (op == 0) {
        tcg_emit_op(TCG_OP_SHR_I32, cpu_cc_src, T0, T1);
        emit_movi(cpu_cc_dst, 0);
        s.static_cc_op = CC_OP_SARB + size;
        return;
    }
    tcg_emit_op(TCG_OP_SHR_I32, S3, T0, T1);
    emit_movi(S0, 1);
    tcg_emit_op(TCG_OP_SHL_I32, S0, S0, T1);
    if (op == 1) {
        tcg_emit_op(TCG_OP_OR_I32, T0, T0, S0);
    } else if (op == 2) {
        emit_opi(TCG_OP_XOR_I32, S0, S0, 0xffffffffu);
        tcg_emit_op(TCG_OP_AND_I32, T0, T0, S0);
    } else {
        tcg_emit_op(TCG_OP_XOR_I32, T0, T0, S0);
    }
    s.static_cc_op = CC_OP_SARB + size;
    if ((modrm >> 6) != 3)
        emit_store(size + s.mmu_code, T0, A0);
    else
        store_reg(size, modrm & 7, T0);
    emit_mov(cpu_cc_src, S3);
    emit_movi(cpu_cc_dst, 0);
}

// 0F A3, AB, B3, BB: a signed register offset reaches below or above the addressed unit.
void bit_test_reg(X86DecodeContext &s, int b, uint32_t)
{
    const int size = x86_ot(s), op = ((b & 0xff) >> 3) & 3;
    const int modrm = int(x86_fetch_u8(s));
    load_reg(SZ_LONG, (modrm >> 3) & 7, T1);
    if ((modrm >> 6) == 3) {
        load_reg(SZ_LONG, modrm & 7, T0);
    } else {
        emit_effective_address(s, modrm);
        emit_sign_extend(size, T1);
        emit_opi(TCG_OP_SAR_I32, S0, T1, uint32_t(3 + size));
        emit_opi(TCG_OP_SHL_I32, S0, S0, uint32_t(size));
        tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
        if (op == 0)
            emit_load(size + s.mmu_code, T0, A0);
        else
            emit_load_rmw(size + s.mmu_code, T0, A0);
    }
    bit_test_tail(s, op, size, modrm);
}

// 0F BA: group 8 with an immediate offset; reg fields 0-3 are undefined.
void bit_test_imm(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int size = x86_ot(s);
    const int modrm = int(x86_fetch_u8(s)), op = (modrm >> 3) & 7;
    if ((modrm >> 6) != 3) {
        emit_effective_address(s, modrm);
        if (op > 4)
            emit_load_rmw(size + s.mmu_code, T0, A0);
        else
            emit_load(size + s.mmu_code, T0, A0);
    } else {
        load_reg(SZ_LONG, modrm & 7, T0);
    }
    emit_movi(T1, x86_fetch_u8(s));
    if (op < 4) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    bit_test_tail(s, op - 4, size, modrm);
}

// 0F BC, BD: BSF and BSR; F3 0F BD is LZCNT where the CPU has it.
void bit_scan(X86DecodeContext &s, int b, uint32_t)
{
    const int size = x86_ot(s);
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    emit_modrm_load_store(s, modrm, size, OPND_T0, 0);
    emit_zero_extend(size, T0);
    int v = tcg_new_temp32(1);
    emit_mov(v, T0);
    if (b == 0x1bd && (s.prefixes & PFX_REPZ) && (s.cpuid_ext_ecx & CPUID_EXT3_ABM)) {
        int args[2] = {v, tcg_const_temp32(size == SZ_WORD ? 16 : 32)};
        emit_helper_call(HELPER_lzcnt, T0, 2, args);
        tcg_release_temp(args[1]);
        store_reg(size, reg, T0);
        tcg_release_temp(v);
        return;
    }
    // A zero source leaves the destination as it was and sets ZF.
    int zero = tcg_new_label();
    emit_movi(cpu_cc_dst, 0);
    emit_brcondi(v, 0, COND_EQ, zero);
    tcg_emit_op(b == 0x1bc ? TCG_OP_BSF_I32 : TCG_OP_BSR_I32, T0, v);
    store_reg(size, reg, T0);
    emit_movi(cpu_cc_dst, 1);
    tcg_emit_op(TCG_OP_SET_LABEL, zero);
    tcg_emit_op(TCG_OP_DISCARD, cpu_cc_src);
    s.static_cc_op = CC_OP_LOGICB + size;
    tcg_release_temp(v);
}

// F3 0F B8: POPCNT; a 66 prefix counts 16 bits, whatever the code segment's size.
void popcnt_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if ((s.prefixes & (PFX_REPZ | PFX_REPNZ | PFX_LOCK)) != PFX_REPZ || !(s.cpuid_1_ecx & CPUID_EXT_POPCNT)) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    const int size = (s.prefixes & PFX_OPSIZE) ? SZ_WORD : SZ_LONG;
    emit_modrm_load_store(s, modrm, size, OPND_T0, 0);
    emit_zero_extend(size, T0);
    int args[2] = {T0, tcg_const_temp32(size == SZ_WORD ? 1 : 2)};
    emit_helper_call(HELPER_popcnt, T0, 2, args);
    tcg_release_temp(args[1]);
    store_reg(size, reg, T0);
    s.static_cc_op = CC_OP_EFLAGS;
}

const X86OpcodeRow rows[] = {
    {0x1a3, 0x1a3, bit_test_reg}, {0x1ab, 0x1ab, bit_test_reg}, {0x1b3, 0x1b3, bit_test_reg},
    {0x1bb, 0x1bb, bit_test_reg}, {0x1ba, 0x1ba, bit_test_imm}, {0x1bc, 0x1bd, bit_scan},
    {0x1b8, 0x1b8, popcnt_insn},
};
X86OpcodeRegistration registration(rows, "bit tests and scans");

} // namespace
