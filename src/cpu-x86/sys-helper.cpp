// System instruction helpers: EFLAGS and interrupt-shadow updates, SYSENTER/SYSEXIT, the MSRs,
// time-stamp and performance counters, CPUID, control registers, HLT/MONITOR/MWAIT, port I/O,
// and machine-check injection.
#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "exec/board-hooks.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/log.h"

namespace {

// Executes system instructions against cpu_current, the CPU state its functions read and change in
// place. Where a guest hypervisor can intercept an instruction, x86_svm_check_intercept runs
// before any result is stored. RDMSR and WRMSR split or join EDX:EAX and pass ECX to the MSR
// functions, which find the field by index and share the machine-check banks with x86_inject_mce.
// Some bits exist twice, in CR0 or EFER and in hflags, and both copies have to change together.
// HLT and a lone CPU's MWAIT end in halt, which never returns.
constexpr uint32_t SVM_EXIT_RDTSC = 0x6e, SVM_EXIT_RDPMC = 0x6f, SVM_EXIT_CPUID = 0x72, SVM_EXIT_HLT = 0x78,
                   SVM_EXIT_MONITOR = 0x8a, SVM_EXIT_MWAIT = 0x8b;

constexpr uint32_t MSR_IA32_APICBASE = 0x1b, MSR_MTRRcap = 0xfe, MSR_IA32_SYSENTER_CS = 0x174,
                   MSR_IA32_SYSENTER_ESP = 0x175, MSR_IA32_SYSENTER_EIP = 0x176, MSR_MCG_CAP = 0x179,
                   MSR_MCG_STATUS = 0x17a, MSR_MCG_CTL = 0x17b, MSR_IA32_PERF_STATUS = 0x198,
                   MSR_MTRRphysBase0 = 0x200, MSR_MTRRphysMask7 = 0x20f, MSR_MTRRfix64K_00000 = 0x250,
                   MSR_MTRRfix16K_80000 = 0x258, MSR_MTRRfix16K_A0000 = 0x259, MSR_MTRRfix4K_C0000 = 0x268,
                   MSR_MTRRfix4K_F8000 = 0x26f, MSR_PAT = 0x277, MSR_MTRRdefType = 0x2ff, MSR_MC0_CTL = 0x400,
                   MSR_EFER = 0xc0000080, MSR_STAR = 0xc0000081, MSR_TSC_AUX = 0xc0000103,
                   MSR_VM_HSAVE_PA = 0xc0010117;

constexpr uint64_t MCG_CTL_P = 0x100, MCG_STATUS_MCIP = 1ULL << 2;
constexpr uint64_t MCI_STATUS_VAL = 1ULL << 63, MCI_STATUS_OVER = 1ULL << 62, MCI_STATUS_UC = 1ULL << 61;

inline void set_cpl(X86CPUState *env, int cpl)
{
    env->hflags = (env->hflags & ~HFLAG_CPL_MASK) | (uint32_t)cpl;
}

inline int cpl(const X86CPUState *env)
{
    return env->hflags & HFLAG_CPL_MASK;
}

// The bank count of MCG_CAP, bounded by the banks the state holds: a loaded snapshot may carry
// any MCG_CAP, and the MSR index must never reach past mce_banks.
unsigned mce_bank_count(const X86CPUState *env)
{
    // Each bank takes four consecutive slots (CTL, STATUS, ADDR, MISC), hence the division by
    // four.
    constexpr unsigned banks = sizeof(env->mce_banks) / sizeof(env->mce_banks[0]) / 4;
    const unsigned n = env->mcg_cap & 0xff;
    return n < banks ? n : banks;
}

// The EFER bits this model lets software change.
uint64_t efer_writable(const X86CPUState *env)
{
    // LMA has no entry here, so a write to EFER leaves it at its stored value.
    uint64_t mask = 0;
    if (env->cpuid_ext2_features & CPUID_EXT2_SYSCALL)
        mask |= EFER_SCE;
    if (env->cpuid_ext2_features & CPUID_EXT2_LM)
        mask |= EFER_LME;
    if (env->cpuid_ext2_features & CPUID_EXT2_FFXSR)
        mask |= EFER_FFXSR;
    if (env->cpuid_ext2_features & CPUID_EXT2_NX)
        mask |= EFER_NXE;
    if (env->cpuid_ext3_features & CPUID_EXT3_SVM)
        mask |= EFER_SVME;
    return mask;
}

// Does not return, so a caller must have moved EIP past the instruction first. The interrupt
// shadow is dropped because, after STI followed by HLT, it would still hold back the interrupt
// meant to wake the CPU.
[[noreturn]] void halt(X86CPUState *env)
{
    env->hflags &= ~HFLAG_IRQ_SHADOW;
    env->halted = 1;
    env->pending_exception = EXIT_HALT_INSN;
    cpu_exit_to_loop();
}

} // namespace

// Single registers are matched first, the contiguous ranges afterwards. An index that matches
// nothing yields 0 instead of a fault.
uint64_t x86_msr_read(X86CPUState *env, uint32_t index)
{
    switch (index) {
    case MSR_IA32_APICBASE: return cpu_board_hooks->apic_base(env);
    case MSR_MTRRcap: return (env->cpuid_features & CPUID_MTRR) ? 0x508 : 0;
    case MSR_IA32_SYSENTER_CS: return env->sysenter_cs;
    case MSR_IA32_SYSENTER_ESP: return env->sysenter_esp;
    case MSR_IA32_SYSENTER_EIP: return env->sysenter_eip;
    case MSR_MCG_CAP: return env->mcg_cap;
    case MSR_MCG_STATUS: return env->mcg_status;
    case MSR_MCG_CTL: return (env->mcg_cap & MCG_CTL_P) ? env->mcg_ctl : 0;
    case MSR_IA32_PERF_STATUS: return 0x00000400000003e8ULL;
    case MSR_MTRRfix64K_00000: return env->mtrr_fixed[0];
    // Slot 0 of mtrr_fixed holds the 64K register, slots 1 and 2 the 16K pair and slots 3 to 10
    // the 4K ones, so 0x259 lands in 0x259 - 0x258 + 1 = 2.
    case MSR_MTRRfix16K_80000:
    case MSR_MTRRfix16K_A0000: return env->mtrr_fixed[index - MSR_MTRRfix16K_80000 + 1];
    case MSR_PAT: return env->pat;
    case MSR_MTRRdefType: return env->mtrr_deftype;
    case MSR_EFER: return env->efer;
    case MSR_STAR: return env->star;
    // Served, as on hardware, so that a guest reads back the value RDTSCP returns in ECX.
    case MSR_TSC_AUX: return env->tsc_aux;
    case MSR_VM_HSAVE_PA: return env->vm_hsave;
    }
    if (index >= MSR_MTRRphysBase0 && index <= MSR_MTRRphysMask7) {
        // Bases and masks alternate, even index for base and odd for mask: 0x203 is offset 3,
        // which selects the mask of pair 1.
        const X86MtrrVar &v = env->mtrr_var[(index - MSR_MTRRphysBase0) / 2];
        return (index & 1) ? v.mask : v.base;
    }
    if (index >= MSR_MTRRfix4K_C0000 && index <= MSR_MTRRfix4K_F8000)
        return env->mtrr_fixed[index - MSR_MTRRfix4K_C0000 + 3];
    // With 10 usable banks the last index is 0x427; with none the range is empty and the read
    // falls through to 0.
    if (index >= MSR_MC0_CTL && index < MSR_MC0_CTL + 4 * mce_bank_count(env))
        return env->mce_banks[index - MSR_MC0_CTL];
    // Everything else reads as 0.
    return 0;
}

// Uses the same index layout as x86_msr_read. Values a register does not accept are dropped
// silently, without a fault.
void x86_msr_write(X86CPUState *env, uint32_t index, uint64_t value)
{
    switch (index) {
    case MSR_IA32_APICBASE: cpu_board_hooks->apic_set_base(env, value); return;
    case MSR_IA32_SYSENTER_CS: env->sysenter_cs = (uint32_t)value & 0xffff; return;
    case MSR_IA32_SYSENTER_ESP: env->sysenter_esp = (uint32_t)value; return;
    case MSR_IA32_SYSENTER_EIP: env->sysenter_eip = (uint32_t)value; return;
    case MSR_MCG_STATUS: env->mcg_status = value; return;
    case MSR_MCG_CTL:
        // MCG_CTL exists only if MCG_CAP advertises it. x86_inject_mce compares it with all ones,
        // so nothing between the two extremes is stored.
        if ((env->mcg_cap & MCG_CTL_P) && (value == 0 || value == ~0ULL))
            env->mcg_ctl = value;
        return;
    case MSR_MTRRfix64K_00000: env->mtrr_fixed[0] = value; return;
    case MSR_MTRRfix16K_80000:
    case MSR_MTRRfix16K_A0000: env->mtrr_fixed[index - MSR_MTRRfix16K_80000 + 1] = value; return;
    case MSR_PAT: env->pat = value; return;
    case MSR_MTRRdefType: env->mtrr_deftype = value; return;
    case MSR_EFER: {
        uint64_t mask = efer_writable(env);
        // Bits outside the mask keep their old value. With only SYSCALL and NX available the mask
        // is 0x801, so writing 0x901 over 0 stores 0x801 and LME stays clear.
        uint32_t low = ((uint32_t)env->efer & ~(uint32_t)mask) | ((uint32_t)value & (uint32_t)mask);
        env->efer = (env->efer & ~0xffffffffULL) | low;
        // hflags carries copies of LMA and SVME, which would go stale if EFER changed without this
        // step.
        env->hflags = (env->hflags & ~(HFLAG_LMA | HFLAG_SVME)) | ((env->efer & EFER_LMA) ? HFLAG_LMA : 0) |
                      ((env->efer & EFER_SVME) ? HFLAG_SVME : 0);
        return;
    }
    case MSR_STAR: env->star = value; return;
    case MSR_TSC_AUX: env->tsc_aux = value; return;
    case MSR_VM_HSAVE_PA: env->vm_hsave = value; return;
    }
    if (index >= MSR_MTRRphysBase0 && index <= MSR_MTRRphysMask7) {
        X86MtrrVar &v = env->mtrr_var[(index - MSR_MTRRphysBase0) / 2];
        ((index & 1) ? v.mask : v.base) = value;
        return;
    }
    if (index >= MSR_MTRRfix4K_C0000 && index <= MSR_MTRRfix4K_F8000) {
        env->mtrr_fixed[index - MSR_MTRRfix4K_C0000 + 3] = value;
        return;
    }
    if (index >= MSR_MC0_CTL && index < MSR_MC0_CTL + 4 * mce_bank_count(env)) {
        // The low two bits of k pick the register within a bank: index 0x405 gives k = 5, the
        // STATUS of bank 1, which takes any value.
        unsigned k = index - MSR_MC0_CTL;
        // A bank's CTL takes only all zeros or all ones.
        if ((k & 3) != 0 || value == 0 || value == ~0ULL)
            env->mce_banks[k] = value;
    }
    // MTRRcap, MCG_CAP, the performance status and unknown MSRs ignore writes.
}

// Records an error in a bank and, for an uncorrected one only, requests the machine-check
// interrupt. A bank outside the usable range, or a status without its valid bit, is ignored.
void x86_inject_mce(X86CPUState *env, int bank, uint64_t status, uint64_t mcg_status, uint64_t addr, uint64_t misc)
{
    if (bank < 0 || (unsigned)bank >= mce_bank_count(env) || !(status & MCI_STATUS_VAL))
        return;
    uint64_t *regs = &env->mce_banks[bank * 4];
    if (status & MCI_STATUS_UC) {
        // An uncorrected error is reported only while reporting is fully enabled: the bank's CTL,
        // and MCG_CTL where it exists, must be all ones. Corrected errors skip this test.
        if (((env->mcg_cap & MCG_CTL_P) && env->mcg_ctl != ~0ULL) || regs[0] != ~0ULL)
            return;
        // With a machine check still in progress, or CR4.MCE clear, the guest cannot take the
        // exception. A reset is requested and the bank stays untouched.
        if ((env->mcg_status & MCG_STATUS_MCIP) || !(env->cr[4] & CR4_MCE_MASK)) {
            fprintf(stderr, "injects mce exception while previous one is in progress!\n");
            if (log_mask & LOG_CPU_RESET)
                fprintf(log_file, "Triple fault\n");
            request_reset();
            return;
        }
        // The overflow bit tells the guest that an earlier valid record was overwritten by this
        // one.
        if (regs[1] & MCI_STATUS_VAL)
            status |= MCI_STATUS_OVER;
        regs[2] = addr;
        regs[3] = misc;
        env->mcg_status = mcg_status;
        regs[1] = status;
        // Requested last, when the bank and MCG_STATUS already hold the complete record for the
        // guest's handler.
        cpu_request_interrupt(env, INTREQ_MCE);
    } else if ((regs[1] & MCI_STATUS_VAL) && (regs[1] & MCI_STATUS_UC)) {
        // The pending uncorrected error is kept; only the overflow is recorded.
        regs[1] |= MCI_STATUS_OVER;
    } else {
        // Only a corrected record can be pending here, so the new one replaces it and carries the
        // overflow bit.
        if (regs[1] & MCI_STATUS_VAL)
            status |= MCI_STATUS_OVER;
        regs[2] = addr;
        regs[3] = misc;
        regs[1] = status;
    }
}


void lock(void) {}
void unlock(void) {}

void write_eflags(uint32_t value, uint32_t update_mask)
{
    x86_load_eflags(cpu_current, value, update_mask);
}

// Splits AL into quotient and remainder: AL = 63 with base 10 gives AH = 6 and AL = 3. The base
// must be nonzero, as it is used as a divisor untested. The upper half of EAX survives, and cc_dst
// receives the new AL for the flags.
void aam(int base)
{
    X86CPUState *env = cpu_current;
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t ah = al / (uint32_t)base;
    al %= (uint32_t)base;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | (ah << 8) | al;
    env->cc_dst = al;
}

// The inverse of aam: AH = 6 and AL = 3 with base 10 give AL = 63 and AH = 0. The sum wraps at 8
// bits.
void aad(int base)
{
    X86CPUState *env = cpu_current;
    uint32_t al = env->regs[R_EAX] & 0xff, ah = (env->regs[R_EAX] >> 8) & 0xff;
    al = (ah * (uint32_t)base + al) & 0xff;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | al;
    env->cc_dst = al;
}

// TS lives in CR0 and in hflags; clearing one alone would leave the two in disagreement.
void clts(void)
{
    X86CPUState *env = cpu_current;
    env->cr[0] &= ~CR0_TS_MASK;
    env->hflags &= ~HFLAG_TS;
}

void reset_rf(void)
{
    cpu_current->eflags &= ~RF_MASK;
}

void cli(void)
{
    cpu_current->eflags &= ~IF_MASK;
}

void sti(void)
{
    cpu_current->eflags |= IF_MASK;
}

// The shadow is kept in hflags, apart from IF, so setting it does not alter the guest's EFLAGS.
// Both reset_inhibit_irq and halt clear it.
void set_inhibit_irq(void)
{
    cpu_current->hflags |= HFLAG_IRQ_SHADOW;
}

void reset_inhibit_irq(void)
{
    cpu_current->hflags &= ~HFLAG_IRQ_SHADOW;
}

// Enters ring 0 at the target held in the SYSENTER MSRs; a zero CS value raises #GP. No return
// address is saved, so the guest has to keep its own.
void sysenter(void)
{
    X86CPUState *env = cpu_current;
    if (env->sysenter_cs == 0)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    env->eflags &= ~(VM_MASK | IF_MASK | RF_MASK);
    set_cpl(env, 0);
    // Both segments are derived from one MSR and loaded flat, without reading the GDT: a value of
    // 0x10 gives CS 0x10 and SS 0x18.
    x86_cpu_load_seg_cache(env, R_CS, env->sysenter_cs & 0xfffc, 0, 0xffffffff, 0x00c09b00);
    x86_cpu_load_seg_cache(env, R_SS, (env->sysenter_cs + 8) & 0xfffc, 0, 0xffffffff, 0x00c09300);
    env->regs[R_ESP] = env->sysenter_esp;
    env->eip = env->sysenter_eip;
}

// Returns to ring 3 with ESP taken from ECX and EIP from EDX, which the guest kernel must set
// beforehand. With the MSR at 0x10 the selectors become CS 0x23 and SS 0x2b, the low bits being
// RPL 3.
void sysexit(void)
{
    X86CPUState *env = cpu_current;
    if (env->sysenter_cs == 0 || cpl(env) != 0)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    set_cpl(env, 3);
    x86_cpu_load_seg_cache(env, R_CS, ((env->sysenter_cs + 16) & 0xffff) | 3, 0, 0xffffffff, 0x00c0fb00);
    x86_cpu_load_seg_cache(env, R_SS, ((env->sysenter_cs + 24) & 0xffff) | 3, 0, 0xffffffff, 0x00c0f300);
    env->regs[R_ESP] = env->regs[R_ECX];
    env->eip = env->regs[R_EDX];
}

void rdmsr(void)
{
    X86CPUState *env = cpu_current;
    // The last argument tells the two MSR accesses apart under their shared exit code: 0 for a
    // read, 1 for a write.
    x86_svm_check_intercept(env, SVM_EXIT_MSR, 0);
    uint64_t v = x86_msr_read(env, env->regs[R_ECX]);
    env->regs[R_EAX] = (uint32_t)v;
    env->regs[R_EDX] = (uint32_t)(v >> 32);
}

void wrmsr(void)
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_MSR, 1);
    x86_msr_write(env, env->regs[R_ECX], ((uint64_t)env->regs[R_EDX] << 32) | env->regs[R_EAX]);
}

void rdtsc(void)
{
    X86CPUState *env = cpu_current;
    // CR4.TSD set reserves the counter for CPL 0. The privilege test precedes the intercept check,
    // so a forbidden read ends in #GP.
    if ((env->cr[4] & CR4_TSD_MASK) && cpl(env) != 0)
        x86_raise_exception(env, EXCP0D_GPF);
    x86_svm_check_intercept(env, SVM_EXIT_RDTSC, 0);
    // The offset is added before the split, so a carry out of EAX reaches EDX.
    uint64_t tsc = cpu_board_hooks->read_tsc(env) + env->tsc_offset;
    env->regs[R_EAX] = (uint32_t)tsc;
    env->regs[R_EDX] = (uint32_t)(tsc >> 32);
}

// Going through rdtsc means CR4.TSD and the RDTSC intercept govern this instruction too.
void rdtscp(void)
{
    rdtsc();
    cpu_current->regs[R_ECX] = (uint32_t)cpu_current->tsc_aux;
}

void rdpmc(void)
{
    X86CPUState *env = cpu_current;
    // PCE works the opposite way to TSD: user code may proceed only when the bit is set.
    if (!(env->cr[4] & CR4_PCE_MASK) && cpl(env) != 0)
        x86_raise_exception(env, EXCP0D_GPF);
    x86_svm_check_intercept(env, SVM_EXIT_RDPMC, 0);
    // Performance counters are not provided.
    x86_raise_exception(env, EXCP06_ILLOP);
}

void cpuid(void)
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_CPUID, 0);
    // EAX and ECX are both inputs and outputs, so the whole result is gathered before a register
    // is overwritten.
    X86CpuidResult r = x86_cpu_cpuid(env, env->regs[R_EAX], env->regs[R_ECX]);
    env->regs[R_EAX] = r.eax;
    env->regs[R_EBX] = r.ebx;
    env->regs[R_ECX] = r.ecx;
    env->regs[R_EDX] = r.edx;
}

uint32_t read_crN(int reg)
{
    X86CPUState *env = cpu_current;
    // Exit codes run consecutively from CR0, so the register number is added to the base code.
    x86_svm_check_intercept(env, SVM_EXIT_READ_CR0 + (uint32_t)reg, 0);
    // While HFLAG2_VINTR is set, CR8 reads the virtual priority and the board's APIC is not
    // consulted.
    if (reg == 8)
        return (env->hflags2 & HFLAG2_VINTR) ? env->v_tpr : cpu_board_hooks->apic_tpr(env);
    return reg >= 0 && reg < 5 ? env->cr[reg] : 0;
}

void write_crN(int reg, uint32_t value)
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_WRITE_CR0 + (uint32_t)reg, 0);
    switch (reg) {
    case 0: x86_update_cr0(env, value); break;
    case 3: x86_update_cr3(env, value); break;
    case 4: x86_update_cr4(env, value); break;
    case 8:
        // The virtual priority is updated in both modes, but the APIC sees the write only when
        // HFLAG2_VINTR is clear.
        if (!(env->hflags2 & HFLAG2_VINTR))
            cpu_board_hooks->apic_set_tpr(env, value & 0xff);
        env->v_tpr = value & 0xf;
        break;
    default:
        // CR1 and CR2 are plain storage here; register numbers outside the array are ignored.
        if (reg >= 0 && reg < 5)
            env->cr[reg] = value;
        break;
    }
}

// CR0 = 0x1b with operand 2 gives (0x1b & ~0xe) | 2 = 0x13: TS goes, MP stays, and PE survives
// although the operand has it clear.
void lmsw(uint32_t value)
{
    X86CPUState *env = cpu_current;
    // Only MP, EM and TS can be cleared; PE can be set but never cleared.
    uint32_t cr0 = (env->cr[0] & ~0xeu) | (value & 0xf);
    x86_svm_check_intercept(env, SVM_EXIT_WRITE_CR0, 0);
    x86_update_cr0(env, cr0);
}

void hlt(int next_eip_offset)
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_HLT, 0);
    // EIP moves only after the intercept check, which therefore still sees the address of the HLT,
    // and before halt, which does not return. Execution then resumes behind the instruction.
    env->eip += (uint32_t)next_eip_offset;
    halt(env);
}

// Only checks are made: ECX must be zero, and the address is neither used nor remembered.
void monitor(uint32_t)
{
    X86CPUState *env = cpu_current;
    if (env->regs[R_ECX] != 0)
        x86_raise_exception(env, EXCP0D_GPF);
    x86_svm_check_intercept(env, SVM_EXIT_MONITOR, 0);
}

void mwait(int next_eip_offset)
{
    X86CPUState *env = cpu_current;
    if (env->regs[R_ECX] != 0)
        x86_raise_exception(env, EXCP0D_GPF);
    x86_svm_check_intercept(env, SVM_EXIT_MWAIT, 0);
    // EIP advances whether or not the CPU sleeps; with other CPUs present, MWAIT simply continues
    // with the next instruction.
    env->eip += (uint32_t)next_eip_offset;
    // Another CPU could write the monitored line, so only a lone CPU may sleep here.
    if (env->cpu_number == 0 && !env->cpu_next && first_cpu == env)
        halt(env);
}

// The narrow reads mask the board's answer to the access width, so callers get a zero-extended
// value; the 32-bit read needs no mask.
uint32_t inb(uint32_t port)
{
    return ioport_read_byte(port) & 0xff;
}
uint32_t inw(uint32_t port)
{
    return ioport_read_word(port) & 0xffff;
}
uint32_t inl(uint32_t port)
{
    return ioport_read_long(port);
}
// The narrow writes cut the value to the access width, so stray upper register bits never reach
// the port handlers.
void outb(uint32_t port, uint32_t value)
{
    ioport_write_byte(port, value & 0xff);
}
void outw(uint32_t port, uint32_t value)
{
    ioport_write_word(port, value & 0xffff);
}
void outl(uint32_t port, uint32_t value)
{
    ioport_write_long(port, value);
}

