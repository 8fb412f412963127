// System instructions: HLT, CLI/STI, CLTS, INVD/WBINVD, MOV to and from control and debug
// registers, the MSR, time-stamp, performance-counter and CPUID instructions, SYSENTER/SYSEXIT,
// RSM, group 7 (descriptor-table moves, SMSW/LMSW, INVLPG, MONITOR/MWAIT, RDTSCP and the SVM
// instructions), group 6 (SLDT, STR, LLDT, LTR, VERR, VERW) and LAR/LSL. The checks that depend
// only on the block's mode are made here; the helpers make every run-time check.
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// SVM exit codes of the intercept checks emitted here (the helpers test the others).
constexpr uint32_t SVM_EXIT_IDTR_READ = 0x66, SVM_EXIT_GDTR_READ = 0x67, SVM_EXIT_LDTR_READ = 0x68,
                   SVM_EXIT_TR_READ = 0x69, SVM_EXIT_IDTR_WRITE = 0x6a, SVM_EXIT_GDTR_WRITE = 0x6b,
                   SVM_EXIT_LDTR_WRITE = 0x6c, SVM_EXIT_TR_WRITE = 0x6d, SVM_EXIT_RSM = 0x73, SVM_EXIT_INVD = 0x76,
                   SVM_EXIT_WBINVD = 0x89;

uint32_t eip_of(const X86DecodeContext &s, uint32_t linear) { return linear - s.cs_base; }

// The state a faulting helper needs: the lazy-flags kind and the instruction's own EIP.
void sync_to_start(X86DecodeContext &s, uint32_t pc_start)
{
    emit_flush_cc_op(s);
    store_eip(eip_of(s, pc_start));
}

// The same for a helper after which the block's lazy-flags kind is no longer known.
void sync_and_forget(X86DecodeContext &s, uint32_t pc_start)
{
    emit_flush_cc_op(s);
    s.static_cc_op = CC_OP_DYNAMIC;
    store_eip(eip_of(s, pc_start));
}

void general_protection(X86DecodeContext &s, uint32_t pc_start) { emit_exception(s, EXCP0D_GPF, eip_of(s, pc_start)); }

// True (and the #GP emitted) when the instruction needs CPL 0 and the block runs above it.
bool refused_above_ring0(X86DecodeContext &s, uint32_t pc_start)
{
    if (s.cpl == 0)
        return false;
    general_protection(s, pc_start);
    return true;
}

// An SVM guest's intercept of the instruction; nothing outside SVM guest mode.
void intercept_check(X86DecodeContext &s, uint32_t pc_start, uint32_t exit_code)
{
    if (!(s.block_flags & HFLAG_SVMI))
        return;
    sync_to_start(s, pc_start);
    int args[2] = {tcg_const_temp32(exit_code), tcg_const_temp64(uint64_t(0))};
    emit_helper_call(HELPER_svm_check_intercept_param, -1, 2, args, 0, 2u << 1);
    tcg_release_temp(args[0]);
    tcg_release_temp64(args[1]);
}

// The instruction changed what the block was translated under: go on at the next instruction
// through the loop.
void end_after(X86DecodeContext &s)
{
    store_eip(eip_of(s, s.pc));
    emit_end_of_block(s);
}

void call_const(X86Helper helper, int ret, uint32_t value)
{
    int k = tcg_const_temp32(value);
    int args[1] = {k};
    emit_helper_call(helper, ret, 1, args);
    tcg_release_temp(k);
}

void call_const_and(X86Helper helper, uint32_t value, int temp)
{
    int k = tcg_const_temp32(value);
    int args[2] = {k, temp};
    emit_helper_call(helper, -1, 2, args);
    tcg_release_temp(k);
}

// Under instruction counting a counter read is an I/O instruction: it may only run as the last
// instruction of its block, which then ends.
void counter_read(X86DecodeContext &s, uint32_t pc_start, X86Helper helper)
{
    sync_to_start(s, pc_start);
    if (icount_mode)
        emit_sti_env(TCG_OP_ST_I32, 1, offsetof(X86CPUState, io_allowed));
    emit_helper_call(helper);
    if (icount_mode) {
        emit_sti_env(TCG_OP_ST_I32, 0, offsetof(X86CPUState, io_allowed));
        emit_jump(s, eip_of(s, s.pc));
    }
}

// ---- one- and plain two-byte opcodes ----

// F4: HLT. The helper leaves generated code.
void hlt_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    sync_to_start(s, pc_start);
    call_const(HELPER_hlt, -1, s.pc - pc_start);
    s.end_state = X86_BLOCK_ENDED;
}

bool may_change_if(const X86DecodeContext &s) { return s.vm86 ? s.iopl == 3 : s.cpl <= s.iopl; }

// FA: CLI. IF is not part of the block's key, so the block goes on.
void cli_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (!may_change_if(s)) {
        general_protection(s, pc_start);
        return;
    }
    emit_helper_call(HELPER_cli);
}

// FB: STI. The shadow it opens covers the next instruction only: that one starts a block of its
// own. A block that already began in a shadow opens none.
void sti_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (!may_change_if(s)) {
        general_protection(s, pc_start);
        return;
    }
    emit_helper_call(HELPER_sti);
    if (!(s.block_flags & HFLAG_IRQ_SHADOW))
        emit_helper_call(HELPER_set_inhibit_irq);
    end_after(s);
}

// 0F 06: CLTS changes a hidden flag.
void clts_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    intercept_check(s, pc_start, SVM_EXIT_WRITE_CR0);
    emit_helper_call(HELPER_clts);
    end_after(s);
}

// 0F 08, 0F 09: INVD and WBINVD; there are no caches to act on.
void cache_flush_insn(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    intercept_check(s, pc_start, b == 0x108 ? SVM_EXIT_INVD : SVM_EXIT_WBINVD);
}

// 0F 30: WRMSR. EFER's SVME bit is part of the block key, so the block ends after every
// WRMSR: the MSR number is only known at run time.
void wrmsr_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    sync_to_start(s, pc_start);
    emit_helper_call(HELPER_wrmsr);
    end_after(s);
}

// 0F 32: RDMSR.
void rdmsr_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    sync_to_start(s, pc_start);
    emit_helper_call(HELPER_rdmsr);
}

// 0F 31: RDTSC; the helper applies CR4.TSD.
void rdtsc_insn(X86DecodeContext &s, int, uint32_t pc_start) { counter_read(s, pc_start, HELPER_rdtsc); }

// 0F 33: RDPMC; the helper applies CR4.PCE.
void rdpmc_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    sync_to_start(s, pc_start);
    emit_helper_call(HELPER_rdpmc);
}

// 0F 34, 0F 35: SYSENTER and SYSEXIT change privilege, segments and EIP.
void sysenter_sysexit(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (!s.prot_mode) {
        general_protection(s, pc_start);
        return;
    }
    sync_and_forget(s, pc_start);
    emit_helper_call(b == 0x134 ? HELPER_sysenter : HELPER_sysexit);
    emit_end_of_block(s);
}

// 0F A2: CPUID.
void cpuid_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    sync_to_start(s, pc_start);
    emit_helper_call(HELPER_cpuid);
}

// 0F AA: RSM leaves system-management mode; an SVM guest's intercept is tested first.
void rsm_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    intercept_check(s, pc_start, SVM_EXIT_RSM);
    if (!(s.block_flags & HFLAG_SMM)) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_flush_cc_op(s);
    s.static_cc_op = CC_OP_DYNAMIC;
    store_eip(eip_of(s, s.pc));
    emit_helper_call(HELPER_rsm);
    emit_end_of_block(s);
}

// 0F 20, 0F 22: MOV from and to CR0, CR2, CR3, CR4 and CR8 (LOCK MOV CR0 with cr8legacy). The
// operand is always a 32-bit register, whatever the ModRM mod field and the operand size say.
void mov_cr(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    const int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) != 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    int n = (modrm >> 3) & 7;
    const int rm = modrm & 7;
    if ((s.prefixes & PFX_LOCK) && n == 0 && (s.cpuid_ext_ecx & CPUID_EXT3_CR8LEGACY))
        n = 8;
    if (n != 0 && n != 2 && n != 3 && n != 4 && n != 8) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    sync_to_start(s, pc_start);
    if (b == 0x122) {
        emit_mov(T0, cpu_regs[rm]);
        call_const_and(HELPER_write_crN, uint32_t(n), T0);
        end_after(s);
    } else {
        call_const(HELPER_read_crN, T0, uint32_t(n));
        emit_mov(cpu_regs[rm], T0);
    }
}

// 0F 21, 0F 23: MOV from and to DR0-DR3, DR6 and DR7. A write can move the breakpoints.
void mov_dr(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (refused_above_ring0(s, pc_start))
        return;
    const int modrm = int(x86_fetch_u8(s));
    const int n = (modrm >> 3) & 7, rm = modrm & 7;
    if ((modrm >> 6) != 3 || n == 4 || n == 5) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    if (b == 0x123) {
        intercept_check(s, pc_start, SVM_EXIT_WRITE_DR0 + uint32_t(n));
        emit_mov(T0, cpu_regs[rm]);
        call_const_and(HELPER_movl_drN_T0, uint32_t(n), T0);
        end_after(s);
    } else {
        intercept_check(s, pc_start, SVM_EXIT_READ_DR0 + uint32_t(n));
        emit_ld_env(TCG_OP_LD_I32, T0, offsetof(X86CPUState, dr) + 4 * size_t(n));
        emit_mov(cpu_regs[rm], T0);
    }
}

// ---- group 7 (0F 01) ----

// SGDT, SIDT: a 16-bit limit and a 32-bit base, whose top byte is 0 under a 16-bit operand size.
void store_table_register(X86DecodeContext &s, int modrm, size_t table, uint32_t pc_start, uint32_t exit_code)
{
    intercept_check(s, pc_start, exit_code);
    emit_effective_address(s, modrm);
    emit_ld_env(TCG_OP_LD_I32, T0, table + offsetof(X86SegmentCache, limit));
    emit_store_T0_A0(s, SZ_WORD);
    emit_add_A0_imm(2);
    emit_ld_env(TCG_OP_LD_I32, T0, table + offsetof(X86SegmentCache, base));
    if (!s.op32)
        emit_opi(TCG_OP_AND_I32, T0, T0, 0xffffff);
    emit_store_T0_A0(s, SZ_LONG);
}

// LGDT, LIDT: both loads come before either register changes, so a fault leaves them as they were.
void load_table_register(X86DecodeContext &s, int modrm, size_t table, uint32_t pc_start, uint32_t exit_code)
{
    if (refused_above_ring0(s, pc_start))
        return;
    intercept_check(s, pc_start, exit_code);
    emit_effective_address(s, modrm);
    emit_load(SZ_WORD + s.mmu_code, T1, A0);
    emit_add_A0_imm(2);
    emit_load_T0_A0(s, SZ_LONG);
    if (!s.op32)
        emit_opi(TCG_OP_AND_I32, T0, T0, 0xffffff);
    emit_st_env(TCG_OP_ST_I32, T0, table + offsetof(X86SegmentCache, base));
    emit_st_env(TCG_OP_ST_I32, T1, table + offsetof(X86SegmentCache, limit));
}

// 0F 01 C8 / C9: MONITOR and MWAIT, for ring 0 of a model that has them.
void monitor_mwait(X86DecodeContext &s, int rm, uint32_t pc_start)
{
    if (!(s.cpuid_1_ecx & CPUID_EXT_MONITOR) || s.cpl != 0 || rm > 1) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    if (rm == 0) {
        sync_to_start(s, pc_start);
        emit_mov(A0, cpu_regs[R_EAX]);
        if (!s.addr32)
            emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
        emit_add_default_seg_base(s);
        int args[1] = {A0};
        emit_helper_call(HELPER_monitor, -1, 1, args);
        return;
    }
    // The helper advances EIP past the instruction, then halts or returns.
    sync_and_forget(s, pc_start);
    call_const(HELPER_mwait, -1, s.pc - pc_start);
    emit_end_of_block(s);
}

// 0F 01 D8-DF: the SVM instructions, selected by rm.
void svm_insn(X86DecodeContext &s, int rm, uint32_t pc_start)
{
    sync_to_start(s, pc_start);
    const bool svme = s.block_flags & HFLAG_SVME;
    const bool skinit = svme || (s.cpuid_ext_ecx & CPUID_EXT3_SKINIT);
    struct SvmRow {
        X86Helper helper;
        bool needs_skinit_only; // available with SVME or the skinit feature
        bool needs_prot_mode;
        bool ring0;
    };
    static constexpr SvmRow svm_rows[8] = {
        {HELPER_vmrun, false, true, true},   {HELPER_vmmcall, false, false, false},
        {HELPER_vmload, false, true, true},  {HELPER_vmsave, false, true, true},
        {HELPER_stgi, true, true, true},     {HELPER_clgi, false, true, true},
        {HELPER_skinit, true, true, false},  {HELPER_invlpga, false, true, true},
    };
    const SvmRow &row = svm_rows[rm];
    const bool available = (row.needs_skinit_only ? skinit : svme) && (s.prot_mode || !row.needs_prot_mode);
    if (!available) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    if (row.ring0 && refused_above_ring0(s, pc_start))
        return;
    if (rm == 0) {
        // The host state saved by VMRUN resumes after the instruction; the nested guest runs
        // from the loop.
        call_const(HELPER_vmrun, -1, s.pc - pc_start);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        s.end_state = X86_BLOCK_ENDED;
        return;
    }
    emit_helper_call(row.helper);
}

void group7(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    const bool memory = mod != 3;
    switch (reg) {
    case 0:
        if (memory)
            store_table_register(s, modrm, offsetof(X86CPUState, gdt), pc_start, SVM_EXIT_GDTR_READ);
        else
            emit_illegal_opcode(s, pc_start);
        return;
    case 1:
        if (memory)
            store_table_register(s, modrm, offsetof(X86CPUState, idt), pc_start, SVM_EXIT_IDTR_READ);
        else
            monitor_mwait(s, rm, pc_start);
        return;
    case 2:
        // The register forms (XGETBV, XSETBV and the rest) do not exist on these models.
        if (memory)
            load_table_register(s, modrm, offsetof(X86CPUState, gdt), pc_start, SVM_EXIT_GDTR_WRITE);
        else
            emit_illegal_opcode(s, pc_start);
        return;
    case 3:
        if (memory)
            load_table_register(s, modrm, offsetof(X86CPUState, idt), pc_start, SVM_EXIT_IDTR_WRITE);
        else
            svm_insn(s, rm, pc_start);
        return;
    case 4:
        // SMSW: no privilege check; a register receives only its low 16 bits.
        intercept_check(s, pc_start, SVM_EXIT_READ_CR0);
        emit_ld_env(TCG_OP_LD_I32, T0, offsetof(X86CPUState, cr));
        emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 1);
        return;
    case 6:
        // LMSW can set PE; the block ends as after any CR0 write.
        if (refused_above_ring0(s, pc_start))
            return;
        intercept_check(s, pc_start, SVM_EXIT_WRITE_CR0);
        emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 0);
        {
            int args[1] = {T0};
            emit_helper_call(HELPER_lmsw, -1, 1, args);
        }
        end_after(s);
        return;
    case 7:
        if (memory) {
            if (refused_above_ring0(s, pc_start))
                return;
            sync_to_start(s, pc_start);
            emit_effective_address(s, modrm);
            int args[1] = {A0};
            emit_helper_call(HELPER_invlpg, -1, 1, args);
            end_after(s);
        } else if (rm == 1 && (s.cpuid_ext_edx & CPUID_EXT2_RDTSCP)) {
            counter_read(s, pc_start, HELPER_rdtscp);
        } else {
            emit_illegal_opcode(s, pc_start);
        }
        return;
    default:
        emit_illegal_opcode(s, pc_start);
        return;
    }
}

// ---- group 6 (0F 00) and LAR/LSL ----

// SLDT, STR: a register receives the selector with the operand size, memory always 16 bits.
void store_selector(X86DecodeContext &s, int modrm, size_t field)
{
    emit_ld_env(TCG_OP_LD_I32, T0, field + offsetof(X86SegmentCache, selector));
    const int size = (modrm >> 6) == 3 ? x86_ot(s) : SZ_WORD;
    emit_modrm_load_store(s, modrm, size, OPND_T0, 1);
}

void load_selector(X86DecodeContext &s, int modrm, uint32_t pc_start, uint32_t exit_code, X86Helper helper)
{
    if (refused_above_ring0(s, pc_start))
        return;
    intercept_check(s, pc_start, exit_code);
    emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 0);
    sync_to_start(s, pc_start);
    emit_mov(S1, T0);
    int args[1] = {S1};
    emit_helper_call(helper, -1, 1, args);
}

void group6(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    const int reg = (modrm >> 3) & 7;
    if (reg >= 6 || !s.prot_mode || s.vm86) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    switch (reg) {
    case 0:
        intercept_check(s, pc_start, SVM_EXIT_LDTR_READ);
        store_selector(s, modrm, offsetof(X86CPUState, ldt));
        return;
    case 1:
        intercept_check(s, pc_start, SVM_EXIT_TR_READ);
        store_selector(s, modrm, offsetof(X86CPUState, tr));
        return;
    case 2:
        load_selector(s, modrm, pc_start, SVM_EXIT_LDTR_WRITE, HELPER_lldt);
        return;
    case 3:
        load_selector(s, modrm, pc_start, SVM_EXIT_TR_WRITE, HELPER_ltr);
        return;
    default: {
        // VERR, VERW: the answer is ZF. The descriptor read can page-fault, hence the EIP.
        emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 0);
        sync_to_start(s, pc_start);
        int args[1] = {T0};
        emit_helper_call(reg == 4 ? HELPER_verr : HELPER_verw, -1, 1, args);
        s.static_cc_op = CC_OP_EFLAGS;
        return;
    }
    }
}

// 0F 02, 0F 03: LAR and LSL write their destination only when the descriptor is accepted (ZF).
void lar_lsl(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (!s.prot_mode || s.vm86) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    const int size = x86_ot(s);
    const int modrm = int(x86_fetch_u8(s));
    emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 0);
    const int result = tcg_new_temp32(1);
    sync_to_start(s, pc_start);
    int args[1] = {T0};
    emit_helper_call(b == 0x102 ? HELPER_lar : HELPER_lsl, result, 1, args);
    const int rejected = tcg_new_label();
    emit_opi(TCG_OP_AND_I32, S0, cpu_cc_src, CC_Z);
    emit_brcondi(S0, 0, COND_EQ, rejected);
    store_reg(size, (modrm >> 3) & 7, result);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(rejected));
    s.static_cc_op = CC_OP_EFLAGS;
    tcg_release_temp(result);
}

const X86OpcodeRow rows[] = {
    {0xf4, 0xf4, hlt_insn},
    {0xfa, 0xfa, cli_insn},
    {0xfb, 0xfb, sti_insn},
    {0x100, 0x100, group6},
    {0x101, 0x101, group7},
    {0x102, 0x103, lar_lsl},
    {0x106, 0x106, clts_insn},
    {0x108, 0x109, cache_flush_insn},
    {0x120, 0x120, mov_cr},
    {0x121, 0x121, mov_dr},
    {0x122, 0x122, mov_cr},
    {0x123, 0x123, mov_dr},
    {0x130, 0x130, wrmsr_insn},
    {0x131, 0x131, rdtsc_insn},
    {0x132, 0x132, rdmsr_insn},
    {0x133, 0x133, rdpmc_insn},
    {0x134, 0x135, sysenter_sysexit},
    {0x1a2, 0x1a2, cpuid_insn},
    {0x1aa, 0x1aa, rsm_insn},
};
X86OpcodeRegistration registration(rows, "system");

} // namespace
