// Secure virtual machine extensions: VMRUN and #VMEXIT with the VMCB, VMLOAD/VMSAVE, the global
// interrupt flag, the intercept checks that helpers and translated code make while a nested
// guest runs, and the TLB invalidations.
#include "cpu-x86/cpu.h"
#include "cpu-x86/helper-internal.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/softmmu.h"

namespace {

// VMCB control area.
constexpr uint32_t VMCB_INTERCEPT_CR_READ = 0x000, VMCB_INTERCEPT_CR_WRITE = 0x002, VMCB_INTERCEPT_DR_READ = 0x004,
                   VMCB_INTERCEPT_DR_WRITE = 0x006, VMCB_INTERCEPT_EXCEPTIONS = 0x008, VMCB_INTERCEPT = 0x00c,
                   VMCB_IOPM_BASE_PA = 0x040, VMCB_MSRPM_BASE_PA = 0x048, VMCB_TSC_OFFSET = 0x050,
                   VMCB_TLB_CTL = 0x05c, VMCB_INT_CTL = 0x060, VMCB_INT_STATE = 0x068, VMCB_EXIT_CODE = 0x070,
                   VMCB_EXIT_INFO_1 = 0x078, VMCB_EXIT_INFO_2 = 0x080, VMCB_EXIT_INT_INFO = 0x088,
                   VMCB_EXIT_INT_INFO_ERR = 0x08c, VMCB_EVENT_INJ = 0x0a8, VMCB_EVENT_INJ_ERR = 0x0ac;
// VMCB save area (the host save area uses the same offsets).
constexpr uint32_t SAVE_ES = 0x400, SAVE_CS = 0x410, SAVE_SS = 0x420, SAVE_DS = 0x430, SAVE_FS = 0x440,
                   SAVE_GS = 0x450, SAVE_GDTR_LIMIT = 0x464, SAVE_GDTR_BASE = 0x468, SAVE_LDTR = 0x470,
                   SAVE_IDTR_LIMIT = 0x484, SAVE_IDTR_BASE = 0x488, SAVE_TR = 0x490, SAVE_CPL = 0x4cb,
                   SAVE_EFER = 0x4d0, SAVE_CR4 = 0x548, SAVE_CR3 = 0x550, SAVE_CR0 = 0x558, SAVE_DR7 = 0x560,
                   SAVE_DR6 = 0x568, SAVE_RFLAGS = 0x570, SAVE_RIP = 0x578, SAVE_RSP = 0x5d8, SAVE_RAX = 0x5f8,
                   SAVE_STAR = 0x600, SAVE_SYSENTER_CS = 0x628, SAVE_SYSENTER_ESP = 0x630,
                   SAVE_SYSENTER_EIP = 0x638, SAVE_CR2 = 0x640;
// Bits of the 32-bit word at VMCB_INT_CTL, whose low four bits carry the virtual TPR.
constexpr uint32_t V_INTR_MASKING = 1u << 24, V_IRQ = 1u << 8;
// A bit number in env->intercept. Bit n there belongs to exit code 0x60 + n, so 27 pairs with
// SVM_EXIT_IOIO, 0x7b.
constexpr int SVM_INTERCEPT_IOIO_PROT = 27;
constexpr uint32_t SVM_EXIT_IOIO = 0x7b, SVM_EXIT_VMRUN = 0x80, SVM_EXIT_VMMCALL = 0x81, SVM_EXIT_VMLOAD = 0x82,
                   SVM_EXIT_VMSAVE = 0x83, SVM_EXIT_STGI = 0x84, SVM_EXIT_CLGI = 0x85, SVM_EXIT_SKINIT = 0x86,
                   SVM_EXIT_INVLPG = 0x79, SVM_EXIT_INVLPGA = 0x7a;

// A segment entry: selector, attributes (the descriptor's type and flag bits packed into 12), limit, base.
void save_seg(uint64_t addr, const X86SegmentCache &sc)
{
    phys_store_u16(addr, sc.selector);
    // Bits 8-15 of the flags go to attribute bits 0-7 and bits 20-23 to bits 8-11. Flags
    // 0x00cf9b00 give 0x9b | 0xc00 = 0xc9b; the limit nibble in bits 16-19 is dropped because the
    // limit has its own field.
    phys_store_u16(addr + 2, ((sc.flags >> 8) & 0xff) | ((sc.flags >> 12) & 0xf00));
    phys_store_u32(addr + 4, sc.limit);
    phys_store_u64(addr + 8, sc.base);
}

// The inverse of save_seg: attributes 0xc9b come back as flags 0x00c09b00, with the descriptor's
// base and limit bits zero. The base is cut to 32 bits.
X86SegmentCache read_seg(uint64_t addr)
{
    uint32_t attrib = phys_load_u16(addr + 2);
    return {phys_load_u16(addr), (uint32_t)phys_load_u64(addr + 8), phys_load_u32(addr + 4),
            ((attrib & 0xff) << 8) | ((attrib & 0xf00) << 12)};
}

// For the segments in env->segs, which go through the CPU's segment loader; vmload assigns TR and
// LDTR straight from read_seg.
void load_vmcb_seg(X86CPUState *env, int seg, uint64_t addr)
{
    X86SegmentCache sc = read_seg(addr);
    x86_cpu_load_seg_cache(env, seg, sc.selector, sc.base, sc.limit, sc.flags);
}

void set_efer(X86CPUState *env, uint64_t efer)
{
    env->efer = efer;
    // hflags mirrors these two EFER bits. Both are cleared first, so a bit that is off in the new
    // EFER does not linger from the other side.
    env->hflags = (env->hflags & ~(HFLAG_LMA | HFLAG_SVME)) | ((efer & EFER_LMA) ? HFLAG_LMA : 0) |
                  ((efer & EFER_SVME) ? HFLAG_SVME : 0);
}

// The reload of VMRUN (guest state) and #VMEXIT (host state) from a save area.
void load_state(X86CPUState *env, uint64_t area, uint32_t cr0_set)
{
    env->gdt.base = (uint32_t)phys_load_u64(area + SAVE_GDTR_BASE);
    env->gdt.limit = phys_load_u32(area + SAVE_GDTR_LIMIT);
    env->idt.base = (uint32_t)phys_load_u64(area + SAVE_IDTR_BASE);
    env->idt.limit = phys_load_u32(area + SAVE_IDTR_LIMIT);
    // VMRUN passes 0 for cr0_set and takes the guest's CR0 as stored; #VMEXIT passes CR0_PE_MASK,
    // so the host gets protected mode whatever its save area says.
    x86_update_cr0(env, (uint32_t)phys_load_u64(area + SAVE_CR0) | cr0_set);
    x86_update_cr4(env, (uint32_t)phys_load_u64(area + SAVE_CR4));
    x86_update_cr3(env, (uint32_t)phys_load_u64(area + SAVE_CR3));
    set_efer(env, phys_load_u64(area + SAVE_EFER));
    // Zeroed first so that no flag of the side being left survives the masked load below, whose
    // mask leaves out the arithmetic flags and DF.
    env->eflags = 0;
    x86_load_eflags(env, (uint32_t)phys_load_u64(area + SAVE_RFLAGS), ~(CC_ALL | DF_MASK));
    // The arithmetic flags now come from the loaded RFLAGS, so the lazy condition-code state of
    // the side being left must no longer be used to work them out.
    env->cc_op = CC_OP_EFLAGS;
    // FS, GS, TR and LDTR are not switched here: they keep their values across VMRUN and #VMEXIT
    // until vmload replaces them.
    load_vmcb_seg(env, R_ES, area + SAVE_ES);
    load_vmcb_seg(env, R_CS, area + SAVE_CS);
    load_vmcb_seg(env, R_SS, area + SAVE_SS);
    load_vmcb_seg(env, R_DS, area + SAVE_DS);
    env->eip = (uint32_t)phys_load_u64(area + SAVE_RIP);
    env->regs[R_ESP] = (uint32_t)phys_load_u64(area + SAVE_RSP);
    env->regs[R_EAX] = (uint32_t)phys_load_u64(area + SAVE_RAX);
    env->dr[7] = (uint32_t)phys_load_u64(area + SAVE_DR7);
    env->dr[6] = (uint32_t)phys_load_u64(area + SAVE_DR6);
}

// The state VMRUN saves for the host and #VMEXIT for the guest, and their reloads.
void save_state(X86CPUState *env, uint64_t area)
{
    // RIP and CPL are left to the callers, since the two differ: vmrun stores the address after
    // the instruction, x86_vmexit the current one together with the guest's CPL.
    save_seg(area + SAVE_ES, env->segs[R_ES]);
    save_seg(area + SAVE_CS, env->segs[R_CS]);
    save_seg(area + SAVE_SS, env->segs[R_SS]);
    save_seg(area + SAVE_DS, env->segs[R_DS]);
    phys_store_u64(area + SAVE_GDTR_BASE, env->gdt.base);
    phys_store_u32(area + SAVE_GDTR_LIMIT, env->gdt.limit);
    phys_store_u64(area + SAVE_IDTR_BASE, env->idt.base);
    phys_store_u32(area + SAVE_IDTR_LIMIT, env->idt.limit);
    phys_store_u64(area + SAVE_EFER, env->efer);
    phys_store_u64(area + SAVE_CR0, env->cr[0]);
    phys_store_u64(area + SAVE_CR2, env->cr[2]);
    phys_store_u64(area + SAVE_CR3, env->cr[3]);
    phys_store_u64(area + SAVE_CR4, env->cr[4]);
    // Computed, not copied from env->eflags, because the arithmetic flags may still be in lazy
    // form under cc_op.
    phys_store_u64(area + SAVE_RFLAGS, x86_compute_eflags(env));
    phys_store_u64(area + SAVE_RSP, env->regs[R_ESP]);
    phys_store_u64(area + SAVE_RAX, env->regs[R_EAX]);
    phys_store_u64(area + SAVE_DR7, env->dr[7]);
    phys_store_u64(area + SAVE_DR6, env->dr[6]);
}

constexpr int SVM_INTERCEPT_MSR_PROT = 28;

// Whether the MSR permission map intercepts this access to the MSR in ECX (param 0 read, 1 write).
bool msr_intercepted(X86CPUState *env, uint64_t param)
{
    // With this bit clear the permission map is not consulted and no MSR access exits.
    if (!(env->intercept & (1ULL << SVM_INTERCEPT_MSR_PROT)))
        return false;
    // The map has two bits per MSR, read then write, for three ranges of 8192 MSRs laid end to
    // end. A write to 0xc0000080 gives start = (0x80 + 8192) * 2 = 16640, so byte 2080, bit 1. An
    // MSR outside the ranges has no bits in the map and is intercepted.
    const uint32_t ecx = env->regs[R_ECX];
    uint32_t start;
    if (ecx <= 0x1fff)
        start = ecx * 2;
    else if (ecx >= 0xc0000000 && ecx <= 0xc0001fff)
        start = (ecx - 0xc0000000 + 8192) * 2;
    else if (ecx >= 0xc0010000 && ecx <= 0xc0011fff)
        start = (ecx - 0xc0010000 + 16384) * 2;
    else
        return true;
    uint64_t map = phys_load_u64(env->vm_vmcb + VMCB_MSRPM_BASE_PA);
    uint32_t byte = phys_load_u8(map + start / 8);
    // start is even, so the shift is at most 6 + 1 and both bits of an MSR lie in the one byte
    // loaded.
    return (byte >> ((start & 7) + (uint32_t)param)) & 1;
}

} // namespace

// Maps an exit code to its bit in the intercept words that vmrun cached. Callers check before they
// do the instruction's work: on a hit x86_vmexit swaps in the host state and leaves for the main
// loop.
void x86_svm_check_intercept(X86CPUState *env, uint32_t code, uint64_t param)
{
    // Set by vmrun and cleared by x86_vmexit, so outside a guest the check costs one test and
    // stale CR and DR intercept words do no harm.
    if (!(env->hflags & HFLAG_SVMI))
        return;
    // Code 0x4e, for instance, tests bit 14 of the exception word, and 0x80 (VMRUN) bit 32 of the
    // general one. Codes in the gaps, such as 0x09, reach the last branch and fail its range test.
    bool hit;
    if (code <= 0x08)
        hit = (env->intercept_cr_read >> code) & 1;
    else if (code >= 0x10 && code <= 0x18)
        hit = (env->intercept_cr_write >> (code - 0x10)) & 1;
    else if (code >= 0x20 && code <= 0x27)
        hit = (env->intercept_dr_read >> (code - 0x20)) & 1;
    else if (code >= 0x30 && code <= 0x37)
        hit = (env->intercept_dr_write >> (code - 0x30)) & 1;
    else if (code >= 0x40 && code <= 0x5f)
        hit = (env->intercept_exceptions >> (code - 0x40)) & 1;
    else if (code == SVM_EXIT_MSR)
        hit = msr_intercepted(env, param);
    else
        hit = code >= 0x60 && code - 0x60 < 64 && ((env->intercept >> (code - 0x60)) & 1);
    if (hit)
        x86_vmexit(env, code, param);
}

// The same check for callers that have no CPU pointer at hand.
void svm_check_intercept_param(uint32_t exit_code, uint64_t param)
{
    x86_svm_check_intercept(cpu_current, exit_code, param);
}

namespace {
constexpr uint32_t SVM_EVTINJ_VALID = 0x80000000, SVM_EVTINJ_VALID_ERR = 0x800;
} // namespace

void svm_check_io(uint32_t port, uint32_t param, int next_eip_addend)
{
    X86CPUState *env = cpu_current;
    // There is no HFLAG_SVMI test here; x86_vmexit zeroes env->intercept, which makes this fail
    // once the host is back.
    if (!(env->intercept & (1ULL << SVM_INTERCEPT_IOIO_PROT)))
        return;
    uint64_t map = phys_load_u64(env->vm_vmcb + VMCB_IOPM_BASE_PA);
    // Bits 4-6 of param hold the access size in bytes, and the map has one bit per port, so a size
    // of 2 gives the mask 3.
    uint32_t size = (param >> 4) & 7;
    uint32_t mask = (1u << size) - 1;
    // Sixteen bits are loaded because an access can run into the next map byte: two bytes at port
    // 0x1f7 test bits 7 and 8 from byte 0x3e. One set bit among the ports touched is enough.
    if ((phys_load_u16(map + port / 8) >> (port & 7)) & mask) {
        // The address after the I/O instruction, for the hypervisor to resume at. It has to be
        // stored before the exit, since x86_vmexit does not fill this field and does not come back
        // here.
        phys_store_u64(env->vm_vmcb + VMCB_EXIT_INFO_2, env->eip + (uint32_t)next_eip_addend);
        x86_vmexit(env, SVM_EXIT_IOIO, param | (port << 16));
    }
}

// Enters the guest described by the VMCB whose physical address is in EAX: saves the host, caches
// the intercepts, loads the guest, then injects an event if the VMCB asks for one. next_eip_offset
// leads from env->eip to the instruction after VMRUN.
void vmrun(int next_eip_offset)
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_VMRUN, 0);
    if (log_mask & LOG_IN_ASM)
        fprintf(log_file, "vmrun! %08x\n", env->regs[R_EAX]);
    const uint64_t vmcb = env->regs[R_EAX];
    env->vm_vmcb = vmcb;

    const uint64_t host = env->vm_hsave;
    // Must come before anything below replaces registers or flags, because x86_vmexit restores the
    // host from this area.
    save_state(env, host);
    // The host resumes after VMRUN; with the current eip it would run VMRUN again on every exit.
    phys_store_u64(host + SAVE_RIP, env->eip + (uint32_t)next_eip_offset);

    // Cached for the whole guest run, so a later change to these VMCB fields takes effect at the
    // next VMRUN.
    env->intercept = phys_load_u64(vmcb + VMCB_INTERCEPT);
    env->intercept_cr_read = (uint16_t)phys_load_u16(vmcb + VMCB_INTERCEPT_CR_READ);
    env->intercept_cr_write = (uint16_t)phys_load_u16(vmcb + VMCB_INTERCEPT_CR_WRITE);
    env->intercept_dr_read = (uint16_t)phys_load_u16(vmcb + VMCB_INTERCEPT_DR_READ);
    env->intercept_dr_write = (uint16_t)phys_load_u16(vmcb + VMCB_INTERCEPT_DR_WRITE);
    env->intercept_exceptions = phys_load_u32(vmcb + VMCB_INTERCEPT_EXCEPTIONS);
    env->hflags |= HFLAG_SVMI;
    env->tsc_offset = phys_load_u64(vmcb + VMCB_TSC_OFFSET);

    // The virtual interrupt masking remembers the host's IF before the guest's flags replace it.
    const uint32_t int_ctl = phys_load_u32(vmcb + VMCB_INT_CTL);
    env->hflags2 &= ~(HFLAG2_HIF | HFLAG2_VINTR);
    if (int_ctl & V_INTR_MASKING) {
        env->v_tpr = int_ctl & 0x0f;
        env->hflags2 |= HFLAG2_VINTR;
        if (env->eflags & IF_MASK)
            env->hflags2 |= HFLAG2_HIF;
    }
    // Exits that have no second information word then report 0, not the value of an earlier run.
    phys_store_u64(vmcb + VMCB_EXIT_INFO_2, 0);
    load_state(env, vmcb, 0);
    // Loaded here and not in load_state, so #VMEXIT leaves CR2 as the guest had it.
    env->cr[2] = (uint32_t)phys_load_u64(vmcb + SAVE_CR2);
    x86_set_cpl(env, phys_load_u8(vmcb + SAVE_CPL) & 3);

    if (phys_load_u8(vmcb + VMCB_TLB_CTL) == 1)
        tlb_flush_all(env);
    // Undoes a clgi by the host, so the global flag does not hold back interrupts in the guest.
    env->hflags2 |= HFLAG2_GIF;
    // A pending virtual interrupt becomes an ordinary request bit; x86_vmexit turns what is left
    // of it back into V_IRQ.
    if (int_ctl & V_IRQ)
        env->interrupt_request |= INTREQ_VIRQ;

    // Bits 0-7 are the vector, 8-10 the type, 31 the valid bit. 0x80000b0e is vector 14 of type 3,
    // an exception. Without the valid bit the guest just starts at its loaded eip.
    const uint32_t inj = phys_load_u32(vmcb + VMCB_EVENT_INJ);
    if (!(inj & SVM_EVTINJ_VALID))
        return;
    const bool log = log_mask & LOG_IN_ASM;
    const int vector = inj & 0xff;
    env->exc_error_code = (int32_t)phys_load_u32(vmcb + VMCB_EVENT_INJ_ERR);
    if (log)
        fprintf(log_file, "Injecting(%#hx): ", (unsigned short)(inj & SVM_EVTINJ_VALID_ERR));
    // Type 0 is delivered on the spot and returns. Types 2, 3 and 4 set up a pending exception and
    // leave through the main loop, which delivers it. Other types start the guest with nothing
    // injected.
    switch ((inj >> 8) & 7) {
    case 0:
        env->pending_exception = vector;
        env->exc_is_int = 0;
        env->exc_next_eip = (uint32_t)-1;
        if (log)
            fprintf(log_file, "INTR");
        x86_deliver_interrupt(env, vector, 0, 0, 0, 1);
        if (log)
            fprintf(log_file, " %#x %#x\n", env->pending_exception, env->exc_error_code);
        // Delivered here: nothing is left for the loop to deliver again.
        env->pending_exception = -1;
        return;
    case 2:
        // The vector is fixed for an NMI; the one in the injection word is ignored.
        env->pending_exception = EXCP02_NMI;
        env->exc_is_int = 0;
        env->exc_next_eip = env->eip;
        if (log)
            fprintf(log_file, "NMI");
        break;
    case 3:
        env->pending_exception = vector;
        env->exc_is_int = 0;
        env->exc_next_eip = (uint32_t)-1;
        if (log)
            fprintf(log_file, "EXEPT");
        break;
    case 4:
        env->pending_exception = vector;
        // Marks a software interrupt, the one injected type that sets this flag.
        env->exc_is_int = 1;
        env->exc_next_eip = env->eip;
        if (log)
            fprintf(log_file, "SOFT");
        break;
    default:
        if (log)
            fprintf(log_file, " %#x %#x\n", env->pending_exception, env->exc_error_code);
        return;
    }
    if (log)
        fprintf(log_file, " %#x %#x\n", env->pending_exception, env->exc_error_code);
    // The exception was set up above but not delivered; going back to the loop gets it taken
    // before the guest's first instruction.
    cpu_exit_to_loop();
}

// Leaves the guest: writes its state to the VMCB, drops guest mode, reloads the host from the area
// vmrun filled, then records the reason. It ends in the main loop, because the eip and registers
// the caller was working with are gone.
void x86_vmexit(X86CPUState *env, uint32_t exit_code, uint64_t exit_info_1)
{
    const uint64_t vmcb = env->vm_vmcb;
    if (log_mask & LOG_IN_ASM)
        fprintf(log_file, "vmexit(%08x, %016llx, %016llx, %08x)!\n", exit_code, (unsigned long long)exit_info_1,
                (unsigned long long)phys_load_u64(vmcb + VMCB_EXIT_INFO_2), env->eip);
    // The interrupt shadow is handed to the VMCB and cleared here, so that it does not carry over
    // to the host's first instruction.
    if (env->hflags & HFLAG_IRQ_SHADOW) {
        phys_store_u32(vmcb + VMCB_INT_STATE, 1);
        env->hflags &= ~HFLAG_IRQ_SHADOW;
    } else {
        phys_store_u32(vmcb + VMCB_INT_STATE, 0);
    }

    save_state(env, vmcb);
    // The old TPR and V_IRQ bits are replaced by the current ones. This must precede the clearing
    // of INTREQ_VIRQ below, or an interrupt the guest has not taken yet would be lost.
    uint32_t int_ctl = phys_load_u32(vmcb + VMCB_INT_CTL) & ~(0x0fu | V_IRQ);
    int_ctl |= env->v_tpr & 0x0f;
    if (env->interrupt_request & INTREQ_VIRQ)
        int_ctl |= V_IRQ;
    phys_store_u32(vmcb + VMCB_INT_CTL, int_ctl);
    phys_store_u64(vmcb + SAVE_RIP, env->eip);
    // Read while hflags still holds the guest's level; x86_set_cpl below overwrites it.
    phys_store_u8(vmcb + SAVE_CPL, env->hflags & HFLAG_CPL_MASK);

    env->hflags2 &= ~(HFLAG2_HIF | HFLAG2_VINTR);
    // Turns off the checks in x86_svm_check_intercept before host state is loaded, so the host
    // does not run under the guest's intercepts.
    env->hflags &= ~HFLAG_SVMI;
    env->interrupt_request &= ~INTREQ_VIRQ;
    env->intercept = 0;
    env->intercept_exceptions = 0;
    env->tsc_offset = 0;

    // The host always comes back in protected mode at ring 0.
    load_state(env, env->vm_hsave, CR0_PE_MASK);
    x86_set_cpl(env, 0);

    // The VMCB is written by physical address, so these stores work the same after the host's
    // paging state is back.
    phys_store_u64(vmcb + VMCB_EXIT_CODE, exit_code);
    phys_store_u64(vmcb + VMCB_EXIT_INFO_1, exit_info_1);
    phys_store_u32(vmcb + VMCB_EXIT_INT_INFO, phys_load_u32(vmcb + VMCB_EVENT_INJ));
    phys_store_u32(vmcb + VMCB_EXIT_INT_INFO_ERR, phys_load_u32(vmcb + VMCB_EVENT_INJ_ERR));

    // The host comes back with the global interrupt flag clear and has it so until it executes
    // STGI.
    env->hflags2 &= ~HFLAG2_GIF;
    env->cr[0] |= CR0_PE_MASK;
    env->eflags &= ~VM_MASK;
    // An exception that led to this exit belongs to the guest. Left pending, it would be delivered
    // to the host by the loop.
    env->pending_exception = -1;
    env->exc_error_code = 0;
    env->exc_previous = -1;
    cpu_exit_to_loop();
}

void vmexit(uint32_t exit_code, uint64_t exit_info_1)
{
    x86_vmexit(cpu_current, exit_code, exit_info_1);
}

namespace {

// Logs the FS base in the save area (a segment entry has its base at offset 8) beside the one in
// the CPU, before either is changed.
void svm_log_fs(X86CPUState *env, const char *what, uint64_t addr)
{
    if (log_mask & LOG_IN_ASM)
        fprintf(log_file, "%s! %08x\nFS: %016llx | %08x\n", what, (uint32_t)addr,
                (unsigned long long)phys_load_u64(addr + SAVE_FS + 8), env->segs[R_FS].base);
}

} // namespace

// Loads from the area at physical address EAX the state that load_state leaves alone: FS, GS, TR,
// LDTR and the system-call MSRs.
void vmload()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_VMLOAD, 0);
    const uint64_t addr = env->regs[R_EAX];
    svm_log_fs(env, "vmload", addr);
    load_vmcb_seg(env, R_FS, addr + SAVE_FS);
    load_vmcb_seg(env, R_GS, addr + SAVE_GS);
    // The cached descriptors are taken as stored; no descriptor table is read.
    env->tr = read_seg(addr + SAVE_TR);
    env->ldt = read_seg(addr + SAVE_LDTR);
    env->star = phys_load_u64(addr + SAVE_STAR);
    env->sysenter_cs = (uint32_t)phys_load_u64(addr + SAVE_SYSENTER_CS);
    env->sysenter_esp = (uint32_t)phys_load_u64(addr + SAVE_SYSENTER_ESP);
    env->sysenter_eip = (uint32_t)phys_load_u64(addr + SAVE_SYSENTER_EIP);
}

// Writes the same fields at the same offsets as vmload reads, so a save followed by a load from
// one address restores them, with the attribute packing of save_seg.
void vmsave()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_VMSAVE, 0);
    const uint64_t addr = env->regs[R_EAX];
    svm_log_fs(env, "vmsave", addr);
    save_seg(addr + SAVE_FS, env->segs[R_FS]);
    save_seg(addr + SAVE_GS, env->segs[R_GS]);
    save_seg(addr + SAVE_TR, env->tr);
    save_seg(addr + SAVE_LDTR, env->ldt);
    phys_store_u64(addr + SAVE_STAR, env->star);
    phys_store_u64(addr + SAVE_SYSENTER_CS, env->sysenter_cs);
    phys_store_u64(addr + SAVE_SYSENTER_ESP, env->sysenter_esp);
    phys_store_u64(addr + SAVE_SYSENTER_EIP, env->sysenter_eip);
}

void stgi()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_STGI, 0);
    env->hflags2 |= HFLAG2_GIF;
}

// Holds until stgi or the next vmrun, both of which set the flag again.
void clgi()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_CLGI, 0);
    env->hflags2 &= ~HFLAG2_GIF;
}

// The intercept check comes first, so a hypervisor that asked for SKINIT gets its exit; otherwise
// the instruction is an invalid opcode.
void skinit()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_SKINIT, 0);
    x86_raise_exception(env, EXCP06_ILLOP);
}

// Useful to a guest whose hypervisor intercepts it; with no intercept, or outside a guest, it
// raises the invalid-opcode exception.
void vmmcall()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_VMMCALL, 0);
    x86_raise_exception(env, EXCP06_ILLOP);
}

// Drops the translation of the page whose linear address is in EAX, unless the hypervisor
// intercepts the instruction.
void invlpga()
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_INVLPGA, 0);
    // The ASID in ECX is not used: there is one address space in the soft TLB.
    tlb_flush_one_page(env, env->regs[R_EAX]);
}

// Serves guests and plain hosts alike: with HFLAG_SVMI clear the check returns at once and the
// page is flushed.
void invlpg(uint32_t address)
{
    X86CPUState *env = cpu_current;
    x86_svm_check_intercept(env, SVM_EXIT_INVLPG, 0);
    tlb_flush_one_page(env, address);
}
