// Stack instructions: PUSH and POP of general registers, PUSH immediate and POP r/m.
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

const X86OpcodeRow rows[] = {
    {0x50, 0x57, push_reg},
    {0x58, 0x5f, pop_reg},
    {0x68, 0x68, push_imm},
    {0x6a, 0x6a, push_imm},
    {0x8f, 0x8f, pop_modrm},
};
X86OpcodeRegistration registration(rows, "stack");

} // namespace
