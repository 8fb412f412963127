// Stack instructions: PUSH and POP of general registers, PUSH immediate, POP r/m, PUSHA/POPA,
// PUSHF/POPF, ENTER and LEAVE.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// 50-57: PUSH r (a 16-bit push stores the low 16 bits).
void push_reg(X86DecodeContext &s, int b, uint32_t)
{
    emit_mov(T0, cpu_regs[b & 7]);
    emit_push_T0(s);
}

// 58-5F: POP r; the register is written after ESP advanced, so POP ESP keeps the popped value.
void pop_reg(X86DecodeContext &s, int b, uint32_t)
{
    emit_pop_T0(s);
    emit_pop_update(s);
    store_reg(x86_ot(s), b & 7, T0);
}

// 68, 6A: PUSH imm16/32 and PUSH imm8 (sign-extended).
void push_imm(X86DecodeContext &s, int b, uint32_t)
{
    uint32_t value = b == 0x6a ? uint32_t(x86_fetch_s8(s)) : x86_fetch_imm(s, x86_ot(s));
    emit_movi(T0, value);
    emit_push_T0(s);
}

// 8F: POP r/m (the reg field is not examined). An ESP-based destination sees ESP already
// advanced, while ESP itself changes only after the store.
void pop_modrm(X86DecodeContext &s, int, uint32_t)
{
    int modrm = int(x86_fetch_u8(s));
    emit_pop_T0(s);
    if ((modrm >> 6) == 3) {
        emit_pop_update(s);
        store_reg(x86_ot(s), modrm & 7, T0);
        return;
    }
    s.pop_esp_adjust = s.op32 ? 4 : 2;
    emit_modrm_load_store(s, modrm, x86_ot(s), OPND_T0, 1);
    s.pop_esp_adjust = 0;
    emit_pop_update(s);
}

// The stack address A0 = SS:(ESP + disp) by stack width, with the new stack offset in T1.
void stack_base_address(X86DecodeContext &s, uint32_t disp)
{
    a0_memo = R_ESP;
    emit_opi(TCG_OP_ADD_I32, A0, cpu_regs[R_ESP], disp);
    if (!s.ss32)
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
    emit_mov(T1, A0);
    if (s.add_seg) {
        emit_ld_env(TCG_OP_LD_I32, S0, x86_seg_base_offset(R_SS));
        tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
    }
}

// ESP = value by stack width.
void store_esp(const X86DecodeContext &s, int value) { store_reg(SZ_WORD + s.ss32, R_ESP, value); }

// 60: PUSHA. The ESP stored is the one before the instruction; ESP changes after the last store.
void pusha(X86DecodeContext &s, int, uint32_t)
{
    const uint32_t n = s.op32 ? 4 : 2;
    stack_base_address(s, uint32_t(-16) << s.op32);
    for (int r = R_EDI; r >= R_EAX; r--) {
        emit_mov(T0, cpu_regs[r]);
        emit_store_T0_A0(s, x86_ot(s));
        if (r != R_EAX)
            emit_add_A0_imm(n);
    }
    store_esp(s, T1);
}

// 61: POPA. The ESP slot is skipped; each register is written right after its load.
void popa(X86DecodeContext &s, int, uint32_t)
{
    const uint32_t n = s.op32 ? 4 : 2;
    stack_base_address(s, 0);
    emit_opi(TCG_OP_ADD_I32, T1, T1, 16u << s.op32);
    for (int r = R_EDI; r >= R_EAX; r--) {
        if (r != R_ESP) {
            emit_load_T0_A0(s, x86_ot(s));
            store_reg(x86_ot(s), r, T0);
        }
        if (r != R_EAX)
            emit_add_A0_imm(n);
    }
    store_esp(s, T1);
}

void svm_intercept(X86DecodeContext &s, uint32_t pc_start, uint32_t exit_code)
{
    if (!(s.block_flags & HFLAG_SVMI))
        return;
    emit_flush_cc_op(s);
    store_eip(pc_start - s.cs_base);
    int args[2] = {tcg_const_temp32(exit_code), tcg_const_temp64(uint64_t(0))};
    emit_helper_call(HELPER_svm_check_intercept_param, -1, 2, args, 0, 1u << 2);
}

// 9C: PUSHF.
void pushf(X86DecodeContext &s, int, uint32_t pc_start)
{
    svm_intercept(s, pc_start, 0x70);
    if (s.vm86 && s.iopl != 3) {
        emit_exception(s, EXCP0D_GPF, pc_start - s.cs_base);
        return;
    }
    emit_flush_cc_op(s);
    emit_helper_call(HELPER_read_eflags, T0);
    emit_push_T0(s);
}

// The EFLAGS bits POPF may change besides the arithmetic flags and DF.
uint32_t popf_mask(const X86DecodeContext &s)
{
    uint32_t mask = s.cpl == 0 ? 0x247300 : s.cpl > s.iopl ? 0x244100 : 0x244300;
    return s.op32 ? mask : mask & 0xffff;
}

// 9D: POPF. It may change TF, IF or IOPL, which the translation depends on: the block ends.
void popf(X86DecodeContext &s, int, uint32_t pc_start)
{
    svm_intercept(s, pc_start, 0x71);
    if (s.vm86 && s.iopl != 3) {
        emit_exception(s, EXCP0D_GPF, pc_start - s.cs_base);
        return;
    }
    emit_pop_T0(s);
    int args[2] = {T0, tcg_const_temp32(popf_mask(s))};
    emit_helper_call(HELPER_write_eflags, -1, 2, args);
    emit_pop_update(s);
    s.static_cc_op = CC_OP_EFLAGS;
    store_eip(s.pc - s.cs_base);
    emit_end_of_block(s);
}

// C8: ENTER imm16, imm8.
void enter(X86DecodeContext &s, int, uint32_t pc_start)
{
    const uint32_t count = x86_fetch_u16(s);
    const uint32_t level = x86_fetch_u8(s) & 0x1f;
    const uint32_t n = s.op32 ? 4 : 2;
    stack_base_address(s, -n);
    emit_mov(T0, cpu_regs[R_EBP]);
    emit_store_T0_A0(s, x86_ot(s));
    if (level) {
        // The helper's copies go through the soft MMU: a fault reports ENTER itself.
        emit_flush_cc_op(s);
        store_eip(pc_start - s.cs_base);
        int args[3] = {tcg_const_temp32(level), tcg_const_temp32(uint32_t(s.op32)), T1};
        emit_helper_call(HELPER_enter_level, -1, 3, args);
    }
    store_reg(x86_ot(s), R_EBP, T1);
    emit_opi(TCG_OP_ADD_I32, T1, T1, -(count + n * level));
    store_esp(s, T1);
}

// C9: LEAVE.
void leave(X86DecodeContext &s, int, uint32_t)
{
    emit_mov(T0, cpu_regs[R_EBP]);
    store_esp(s, T0);
    emit_pop_T0(s);
    store_reg(x86_ot(s), R_EBP, T0);
    emit_pop_update(s);
}

const X86OpcodeRow rows[] = {
    {0x50, 0x57, push_reg},
    {0x58, 0x5f, pop_reg},
    {0x60, 0x60, pusha},
    {0x61, 0x61, popa},
    {0x68, 0x68, push_imm},
    {0x6a, 0x6a, push_imm},
    {0x8f, 0x8f, pop_modrm},
    {0x9c, 0x9c, pushf},
    {0x9d, 0x9d, popf},
    {0xc8, 0xc8, enter},
    {0xc9, 0xc9, leave},
};
X86OpcodeRegistration registration(rows, "stack");

} // namespace
