// Decimal and ASCII adjustments (DAA, DAS, AAA, AAS, AAM, AAD), SALC, and the instructions that
// change one flag (CMC, CLC, STC, CLD, STD).
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// 27, 2F, 37, 3F: the helpers read the flags and leave new ones in cc_src.
void adjust(X86DecodeContext &s, int b, uint32_t)
{
    emit_flush_cc_op(s);
    emit_helper_call(b == 0x27 ? HELPER_daa : b == 0x2f ? HELPER_das : b == 0x37 ? HELPER_aaa : HELPER_aas);
    s.static_cc_op = CC_OP_EFLAGS;
}

// D4 ib: AAM, #DE for base 0.
void aam_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    const uint32_t base = x86_fetch_u8(s);
    if (base == 0) {
        emit_exception(s, EXCP00_DIVZ, pc_start - s.cs_base);
        return;
    }
    emit_helper_call_i(HELPER_aam, -1, base);
    s.static_cc_op = CC_OP_LOGICB;
}

// D5 ib: AAD; base 0 is allowed.
void aad_insn(X86DecodeContext &s, int, uint32_t)
{
    emit_helper_call_i(HELPER_aad, -1, x86_fetch_u8(s));
    s.static_cc_op = CC_OP_LOGICB;
}

// D6: SALC, AL = CF ? 0xff : 0.
void salc(X86DecodeContext &s, int, uint32_t)
{
    emit_flush_cc_op(s);
    // from the kind known here where there is one: a logic kind has discarded cc_src
    emit_carry_of(s, T0);
    emit_rsubi(T0, 0, T0);
    store_reg(SZ_BYTE, R_EAX, T0);
}

// F5, F8, F9: CMC, CLC, STC on the materialised flags.
void carry_flag(X86DecodeContext &s, int b, uint32_t)
{
    emit_flush_cc_op(s);
    emit_compute_flags(cpu_cc_src);
    if (b == 0xf5)
        emit_opi(TCG_OP_XOR_I32, cpu_cc_src, cpu_cc_src, CC_C);
    else if (b == 0xf8)
        emit_opi(TCG_OP_AND_I32, cpu_cc_src, cpu_cc_src, ~uint32_t(CC_C));
    else
        emit_opi(TCG_OP_OR_I32, cpu_cc_src, cpu_cc_src, CC_C);
    s.static_cc_op = CC_OP_EFLAGS;
}

// FC, FD: CLD, STD through the step the string instructions use.
void direction_flag(X86DecodeContext &, int b, uint32_t)
{
    emit_movi(S1, b == 0xfc ? 1 : 0xffffffffu);
    emit_st_env(TCG_OP_ST_I32, S1, offsetof(X86CPUState, dir_step));
}

const X86OpcodeRow rows[] = {
    {0x027, 0x027, adjust},   {0x02f, 0x02f, adjust},   {0x037, 0x037, adjust}, {0x03f, 0x03f, adjust},
    {0x0d4, 0x0d4, aam_insn}, {0x0d5, 0x0d5, aad_insn}, {0x0d6, 0x0d6, salc},   {0x0f5, 0x0f5, carry_flag},
    {0x0f8, 0x0f9, carry_flag}, {0x0fc, 0x0fd, direction_flag},
};
X86OpcodeRegistration registration(rows, "decimal adjust and flags");

} // namespace
