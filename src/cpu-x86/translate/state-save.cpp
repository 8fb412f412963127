// Group 15 (0F AE: FXSAVE, FXRSTOR, LDMXCSR, STMXCSR, the fences, CLFLUSH), the prefetches
// (0F 0D, 0F 18), the hint NOPs (0F 19-0F 1F) and MOVNTI (0F C3). Fences, prefetches, flushes
// and hints have nothing to do in a single-threaded engine without caches: only their decoding,
// their availability and their exceptions remain.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// MXCSR bits beyond those the FXSAVE image's mask (0x0000FFFF) declares; loading one is #GP(0).
constexpr uint32_t MXCSR_RESERVED = 0xffff0000u;

void fxsave_fxrstor(X86DecodeContext &s, int modrm, int reg, uint32_t pc_start)
{
    if ((modrm >> 6) == 3 || !(s.cpuid_1_edx & CPUID_FXSR) || (s.prefixes & PFX_LOCK)) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    if (s.block_flags & (HFLAG_EM | HFLAG_TS)) {
        emit_exception(s, EXCP07_PREX, pc_start - s.cs_base);
        return;
    }
    emit_effective_address(s, modrm);
    emit_flush_cc_op(s);
    store_eip(pc_start - s.cs_base);
    // The second argument asks for the 64-bit layout, which needs a 64-bit operand size.
    int args[2] = {A0, tcg_const_temp32(0)};
    emit_helper_call(reg == 0 ? HELPER_fxsave : HELPER_fxrstor, -1, 2, args);
}

void ldmxcsr_stmxcsr(X86DecodeContext &s, int modrm, int reg, uint32_t pc_start)
{
    if (s.block_flags & HFLAG_TS) {
        emit_exception(s, EXCP07_PREX, pc_start - s.cs_base);
        return;
    }
    if ((s.block_flags & HFLAG_EM) || !(s.block_flags & HFLAG_OSFXSR) || (modrm >> 6) == 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_effective_address(s, modrm);
    if (reg == 3) {
        emit_ld_env(TCG_OP_LD_I32, T0, offsetof(X86CPUState, mxcsr));
        emit_store_T0_A0(s, SZ_LONG);
        return;
    }
    emit_load_T0_A0(s, SZ_LONG);
    const int value = tcg_new_temp32(1); // lives across the branch
    emit_mov(value, T0);
    // A value with reserved bits set faults as on hardware instead of reaching the state.
    emit_opi(TCG_OP_AND_I32, T1, T0, MXCSR_RESERVED);
    const int valid = tcg_new_label();
    emit_brcondi(T1, 0, COND_EQ, valid);
    emit_flush_cc_op(s);
    store_eip(pc_start - s.cs_base);
    emit_helper_call_i(HELPER_raise_exception, -1, EXCP0D_GPF);
    tcg_emit_op(TCG_OP_SET_LABEL, valid);
    emit_st_env(TCG_OP_ST_I32, value, offsetof(X86CPUState, mxcsr));
    tcg_release_temp(value);
}

void group15(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    const int reg = (modrm >> 3) & 7;
    const bool fence_form = (modrm & 0xc7) == 0xc0;
    switch (reg) {
    case 0:
    case 1:
        fxsave_fxrstor(s, modrm, reg, pc_start);
        return;
    case 2:
    case 3:
        ldmxcsr_stmxcsr(s, modrm, reg, pc_start);
        return;
    case 5: // LFENCE
    case 6: // MFENCE
        if (!fence_form || !(s.cpuid_1_edx & CPUID_SSE))
            emit_illegal_opcode(s, pc_start);
        return;
    case 7:
        if (fence_form) { // SFENCE
            if (!(s.cpuid_1_edx & CPUID_SSE))
                emit_illegal_opcode(s, pc_start);
            return;
        }
        // CLFLUSH exists for memory operands only; F9-FF are undefined like the other fences'
        // register forms beyond rm 0.
        if ((modrm >> 6) == 3 || !(s.cpuid_1_edx & CPUID_CLFLUSH)) {
            emit_illegal_opcode(s, pc_start);
            return;
        }
        emit_effective_address(s, modrm);
        return;
    default:
        emit_illegal_opcode(s, pc_start);
        return;
    }
}

// 0F 0D (any reg) and 0F 18 /0-/3 prefetch a memory operand; 0F 18 /4-/7 and 0F 19-1F are hint
// NOPs for register and memory forms alike.
void prefetch_hint(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    const bool prefetch = b == 0x10d || (b == 0x118 && ((modrm >> 3) & 7) < 4);
    if (!prefetch) {
        skip_modrm(s, modrm);
        return;
    }
    if ((modrm >> 6) == 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_effective_address(s, modrm);
}

// 0F C3: an ordinary 32-bit store whatever the operand size.
void movnti(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (!(s.cpuid_1_edx & CPUID_SSE2)) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    const int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) == 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_modrm_load_store(s, modrm, SZ_LONG, (modrm >> 3) & 7, 1);
}

const X86OpcodeRow rows[] = {
    {0x10d, 0x10d, prefetch_hint},
    {0x118, 0x11f, prefetch_hint},
    {0x1ae, 0x1ae, group15},
    {0x1c3, 0x1c3, movnti},
};
X86OpcodeRegistration registration(rows, "state save, fences and hints");

}  // namespace
