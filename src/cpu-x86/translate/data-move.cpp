// Data movement: MOV in its register, memory, immediate and absolute-offset forms, and LEA.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

int byte_or_full(const X86DecodeContext &s, int b) { return (b & 1) ? x86_ot(s) : SZ_BYTE; }

// 88-8B: MOV r/m, reg and MOV reg, r/m.
void mov_modrm(X86DecodeContext &s, int b, uint32_t)
{
    int modrm = int(x86_fetch_u8(s));
    emit_modrm_load_store(s, modrm, byte_or_full(s, b), (modrm >> 3) & 7, (b & 2) ? 0 : 1);
}

// C6, C7: MOV r/m, immediate (the reg field is not examined).
void mov_modrm_imm(X86DecodeContext &s, int b, uint32_t)
{
    int ot = byte_or_full(s, b);
    int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) != 3) {
        emit_effective_address(s, modrm);
        emit_movi(T0, x86_fetch_imm(s, ot));
        emit_store_T0_A0(s, ot);
    } else {
        emit_movi(T0, x86_fetch_imm(s, ot));
        store_reg(ot, modrm & 7, T0);
    }
}

// B0-BF: MOV reg, immediate.
void mov_reg_imm(X86DecodeContext &s, int b, uint32_t)
{
    int ot = b < 0xb8 ? SZ_BYTE : x86_ot(s);
    emit_movi(T0, x86_fetch_imm(s, ot));
    store_reg(ot, b & 7, T0);
}

// A0-A3: MOV between the accumulator and an absolute offset.
void mov_moffs(X86DecodeContext &s, int b, uint32_t)
{
    int ot = byte_or_full(s, b);
    emit_movi(A0, s.addr32 ? x86_fetch_u32(s) : x86_fetch_u16(s));
    emit_add_default_seg_base(s);
    if (b & 2) {
        emit_mov(T0, cpu_regs[R_EAX]);
        emit_store_T0_A0(s, ot);
    } else {
        emit_load_T0_A0(s, ot);
        store_reg(ot, R_EAX, T0);
    }
}

// 8D: LEA, the offset alone without any segment base.
void lea(X86DecodeContext &s, int, uint32_t pc_start)
{
    int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) == 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    s.override_seg = -1;
    int32_t add_seg = s.add_seg;
    s.add_seg = 0;
    emit_effective_address(s, modrm);
    s.add_seg = add_seg;
    store_reg(x86_ot(s), (modrm >> 3) & 7, A0);
}

const X86OpcodeRow rows[] = {
    {0x88, 0x8b, mov_modrm},
    {0x8d, 0x8d, lea},
    {0xa0, 0xa3, mov_moffs},
    {0xb0, 0xbf, mov_reg_imm},
    {0xc6, 0xc7, mov_modrm_imm},
};
X86OpcodeRegistration registration(rows, "data movement");

} // namespace
