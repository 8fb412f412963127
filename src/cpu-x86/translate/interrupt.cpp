// Software interrupts and the instructions that raise an exception or move flags by themselves:
// INT3, INT n and INTO (delivered with the following instruction as the return address), BOUND,
// ARPL, SAHF and LAHF.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

void sync_at(X86DecodeContext &s, uint32_t eip)
{
    emit_flush_cc_op(s);
    store_eip(eip);
}

void int3(X86DecodeContext &s, int, uint32_t pc_start)
{
    emit_interrupt(s, EXCP03_INT3, pc_start - s.cs_base, s.pc - s.cs_base);
}

void int_n(X86DecodeContext &s, int, uint32_t pc_start)
{
    int vector = int(x86_fetch_u8(s));
    if (s.vm86 && s.iopl != 3)
        emit_exception(s, EXCP0D_GPF, pc_start - s.cs_base);
    else
        emit_interrupt(s, vector, pc_start - s.cs_base, s.pc - s.cs_base);
}

// CE: INTO returns when OF is clear, so the block goes on.
void into_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    const uint32_t cur_eip = pc_start - s.cs_base;
    sync_at(s, cur_eip);
    emit_helper_call_i(HELPER_into, -1, s.pc - s.cs_base - cur_eip);
}

// 62: BOUND r, m16&16 / m32&32; #BR reports the instruction itself.
void bound(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) == 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_mov(T0, cpu_regs[(modrm >> 3) & 7]);
    emit_effective_address(s, modrm);
    sync_at(s, pc_start - s.cs_base);
    emit_mov(S1, T0);
    int args[2] = {A0, S1};
    emit_helper_call(s.op32 ? HELPER_boundl : HELPER_boundw, -1, 2, args);
}

// 63: ARPL r/m16, r16 raises the destination's RPL to the source's; ZF tells whether it did.
// The values cross a branch, so they live in local temporaries.
void arpl(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (!s.prot_mode || s.vm86) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    const int dest = tcg_new_temp32(1), src = tcg_new_temp32(1), zf = tcg_new_temp32(1);
    int addr = -1;
    const int modrm = int(x86_fetch_u8(s));
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod != 3) {
        emit_effective_address(s, modrm);
        emit_load(SZ_WORD + s.mmu_code, dest, A0);
        addr = tcg_new_temp32(1);
        emit_mov(addr, A0);
    } else {
        emit_mov(dest, cpu_regs[rm]);
    }
    emit_mov(src, cpu_regs[(modrm >> 3) & 7]);
    emit_opi(TCG_OP_AND_I32, S0, dest, 3);
    emit_opi(TCG_OP_AND_I32, src, src, 3);
    emit_movi(zf, 0);
    const int done = tcg_new_label();
    tcg_emit_op(TCG_OP_BRCOND_I32, S0, src, uint32_t(COND_GE), uint32_t(done));
    emit_opi(TCG_OP_AND_I32, dest, dest, 0xfffffffcu);
    tcg_emit_op(TCG_OP_OR_I32, dest, dest, src);
    emit_movi(zf, CC_Z);
    // Only a raised RPL is written: an unchanged memory destination is just read, so a
    // read-only page does not fault then.
    if (mod != 3)
        emit_store(SZ_WORD + s.mmu_code, dest, addr);
    else
        store_reg(SZ_WORD, rm, dest);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(done));
    if (addr >= 0)
        tcg_release_temp(addr);
    emit_flush_cc_op(s);
    emit_compute_flags(cpu_cc_src);
    emit_opi(TCG_OP_AND_I32, cpu_cc_src, cpu_cc_src, ~CC_Z);
    tcg_emit_op(TCG_OP_OR_I32, cpu_cc_src, cpu_cc_src, zf);
    s.static_cc_op = CC_OP_EFLAGS;
    tcg_release_temp(dest);
    tcg_release_temp(src);
    tcg_release_temp(zf);
}

// 9E: SAHF loads SF ZF AF PF CF from AH and keeps OF.
void sahf(X86DecodeContext &s, int, uint32_t)
{
    emit_opi(TCG_OP_SHR_I32, T0, cpu_regs[R_EAX], 8);
    emit_opi(TCG_OP_AND_I32, T0, T0, 0xff);
    emit_flush_cc_op(s);
    emit_compute_flags(cpu_cc_src);
    emit_opi(TCG_OP_AND_I32, cpu_cc_src, cpu_cc_src, CC_O);
    emit_opi(TCG_OP_AND_I32, T0, T0, CC_S | CC_Z | CC_A | CC_P | CC_C);
    tcg_emit_op(TCG_OP_OR_I32, cpu_cc_src, cpu_cc_src, T0);
    s.static_cc_op = CC_OP_EFLAGS;
}

// 9F: LAHF, with bit 1 set as in EFLAGS.
void lahf(X86DecodeContext &s, int, uint32_t)
{
    emit_flush_cc_op(s);
    emit_compute_flags(T0);
    emit_opi(TCG_OP_OR_I32, T0, T0, 2);
    store_reg(SZ_BYTE, 4, T0); // AH
}

const X86OpcodeRow rows[] = {
    {0x62, 0x62, bound},
    {0x63, 0x63, arpl},
    {0x9e, 0x9e, sahf},
    {0x9f, 0x9f, lahf},
    {0xcc, 0xcc, int3},
    {0xcd, 0xcd, int_n},
    {0xce, 0xce, into_insn},
};
X86OpcodeRegistration registration(rows, "software interrupts and flags");

} // namespace
