// Exceptions and interrupts: raising (with the double- and triple-fault rules) and delivery
// through the real-mode vector table or a protected-mode IDT gate, virtual-8086 mode included.
#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/helper-internal.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/softmmu.h"

namespace {

// #DE and #TS, #NP, #SS, #GP escalate to #DF when one interrupts the delivery of another.
bool is_contributory(int vector)
{
    return vector == EXCP00_DIVZ || (vector >= EXCP0A_TSS && vector <= EXCP0D_GPF);
}

// The range test comes first because shifting a 32-bit mask by 32 or more is undefined; vectors
// from 32 up carry no error code.
bool has_error_code_vector(int vector)
{
    return vector >= 0 && vector < 32 && ((X86_ERROR_CODE_VECTORS >> vector) & 1);
}

// Each failed check raises a new exception, which leaves through the CPU loop and does not come
// back. Later lines depend on that: c1 and c2, for example, are only set when the descriptor load
// succeeded.
void deliver_protected(X86CPUState *env, int vector, int is_int, int error_code, uint32_t next_eip, int is_hw)
{
    // Only real exceptions push an error code. INT 13 or a hardware interrupt arriving on vector 8
    // uses the same gate number but gets the shorter frame.
    const bool push_error = !is_int && !is_hw && has_error_code_vector(vector);
    // A software interrupt returns past its instruction; a fault returns to the instruction itself
    // so that it can be retried.
    const uint32_t old_eip = is_int ? next_eip : env->eip;
    // Error code naming an IDT entry: index times 8, with bit 1 set to mean IDT. Vector 13 gives
    // 106 (0x6a).
    const int gate_error = vector * 8 + 2;

    // All 8 bytes of the gate must lie inside the limit, so vector 255 needs a limit of at least
    // 2047.
    if ((uint32_t)vector * 8 + 7 > env->idt.limit)
        x86_raise_exception_err(env, EXCP0D_GPF, gate_error);
    uint32_t e1 = x86_kernel_ld32(env->idt.base + vector * 8);
    uint32_t e2 = x86_kernel_ld32(env->idt.base + vector * 8 + 4);
    const uint32_t type = (e2 >> DESC_TYPE_SHIFT) & 0x1f;

    if (type == 5) {
        if (!(e2 & DESC_P_MASK))
            x86_raise_exception_err(env, EXCP0B_NOSEG, gate_error);
        x86_switch_tss(env, vector * 8, e1, e2, SWITCH_TSS_CALL, old_eip);
        // The push has to follow the task switch: SS, ESP and TR now belong to the incoming task,
        // whose stack receives the code. Bit 11 of the TR flags tells a 32-bit TSS from a 16-bit
        // one and sets the push width.
        if (push_error) {
            bool wide = (env->tr.flags >> 11) & 1;
            uint32_t mask = (env->segs[R_SS].flags & DESC_B_MASK) ? ~0u : 0xffff;
            X86Stack st{env->segs[R_SS].base, env->regs[R_ESP], mask};
            st.push(wide, (uint32_t)error_code);
            env->regs[R_ESP] = (env->regs[R_ESP] & ~mask) | (st.sp & mask);
        }
        return;
    }
    if (type != 6 && type != 7 && type != 14 && type != 15)
        x86_raise_exception_err(env, EXCP0D_GPF, gate_error);

    const int cpl = env->hflags & HFLAG_CPL_MASK;
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    // The gate's DPL restricts software interrupts only. INT n at CPL 3 through a DPL 0 gate
    // faults, while an exception or a hardware interrupt passes through the same gate.
    if (is_int && dpl < cpl)
        x86_raise_exception_err(env, EXCP0D_GPF, gate_error);
    if (!(e2 & DESC_P_MASK))
        x86_raise_exception_err(env, EXCP0B_NOSEG, gate_error);

    uint32_t selector = e1 >> 16;
    // A 286-style gate (types 6 and 7) holds a 16-bit offset: its high word is ignored.
    const uint32_t offset = (type & 8) ? (e2 & 0xffff0000) | (e1 & 0xffff) : (e1 & 0xffff);
    // Masking off the RPL makes selectors 0 to 3 all count as null.
    if ((selector & 0xfffc) == 0)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    uint32_t c1, c2;
    if (!x86_load_descriptor(env, selector, &c1, &c2))
        x86_raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    if (!(c2 & DESC_S_MASK) || !(c2 & DESC_CS_MASK))
        x86_raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    dpl = (c2 >> DESC_DPL_SHIFT) & 3;
    // A handler may run at the current privilege level or a more privileged one, never at a less
    // privileged one.
    if (dpl > cpl)
        x86_raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    if (!(c2 & DESC_P_MASK))
        x86_raise_exception_err(env, EXCP0B_NOSEG, selector & 0xfffc);

    bool new_stack;
    uint32_t new_ss = 0, s1 = 0, s2 = 0, esp;
    X86Stack st;
    if (!(c2 & DESC_C_MASK) && dpl < cpl) {
        // Inner privilege: switch to the stack the TSS holds for the target level.
        x86_tss_inner_stack(env, dpl, &new_ss, &esp);
        // The order of the tests matters: s1 and s2 hold the descriptor only once the load in this
        // chain has succeeded. The stack must be a present, writable data segment whose RPL and
        // DPL both equal the handler's level.
        if ((new_ss & 0xfffc) == 0 || (int)(new_ss & 3) != dpl || !x86_load_descriptor(env, new_ss, &s1, &s2) ||
            (int)((s2 >> DESC_DPL_SHIFT) & 3) != dpl || !(s2 & DESC_S_MASK) || (s2 & DESC_CS_MASK) ||
            !(s2 & DESC_W_MASK) || !(s2 & DESC_P_MASK))
            x86_raise_exception_err(env, EXCP0A_TSS, new_ss & 0xfffc);
        new_stack = true;
        st = {x86_desc_base(s1, s2), esp, (s2 & DESC_B_MASK) ? ~0u : 0xffff};
    } else {
        // Virtual-8086 code can enter a handler only through a switch to an inner stack, so a
        // conforming or same-level segment is refused.
        if (env->eflags & VM_MASK)
            x86_raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
        new_stack = false;
        // A conforming handler keeps the caller's level: entered from CPL 3, a DPL 0 conforming
        // segment still runs at 3, and CS gets RPL 3.
        dpl = cpl;
        st = {env->segs[R_SS].base, env->regs[R_ESP], (env->segs[R_SS].flags & DESC_B_MASK) ? ~0u : 0xffff};
    }

    const bool wide = type >> 3;
    const bool from_vm86 = env->eflags & VM_MASK;
    // st carries its own stack pointer, so SS and ESP in env are still the interrupted values when
    // pushed. From virtual-8086 mode a 32-bit gate pushes nine dwords: an inner ESP of 0x1000 ends
    // at 0xfdc, or 0xfd8 with an error code.
    if (new_stack) {
        if (from_vm86) {
            st.push(wide, env->segs[R_GS].selector);
            st.push(wide, env->segs[R_FS].selector);
            st.push(wide, env->segs[R_DS].selector);
            st.push(wide, env->segs[R_ES].selector);
        }
        st.push(wide, env->segs[R_SS].selector);
        st.push(wide, env->regs[R_ESP]);
    }
    st.push(wide, x86_compute_eflags(env));
    st.push(wide, env->segs[R_CS].selector);
    st.push(wide, old_eip);
    if (push_error)
        st.push(wide, (uint32_t)error_code);

    // Segments, ESP and EIP change only after the last push. If a push faults, the new exception
    // still sees the interrupted context intact.
    if (new_stack) {
        if (from_vm86)
            for (int seg : {R_ES, R_DS, R_FS, R_GS})
                x86_cpu_load_seg_cache(env, seg, 0, 0, 0, 0);
        new_ss = (new_ss & ~3u) | (uint32_t)dpl;
        x86_cpu_load_seg_cache(env, R_SS, new_ss, x86_desc_base(s1, s2), x86_desc_limit(s1, s2), s2);
    }
    // With a 16-bit stack only the low half of ESP moves; the high half keeps its old value.
    env->regs[R_ESP] = (env->regs[R_ESP] & ~st.mask) | (st.sp & st.mask);

    selector = (selector & ~3u) | (uint32_t)dpl;
    x86_cpu_load_seg_cache(env, R_CS, selector, x86_desc_base(c1, c2), x86_desc_limit(c1, c2), c2);
    x86_set_cpl(env, dpl);
    env->eip = offset;

    // Interrupt gates mask interrupts; every gate leaves single step, virtual-8086 mode, resume
    // and nested-task behind.
    if (!(type & 1))
        env->eflags &= ~IF_MASK;
    env->eflags &= ~(TF_MASK | VM_MASK | RF_MASK | NT_MASK);
}

// Real-mode vectors are 4 bytes, offset first and segment second: vector 0x21 is read at base +
// 0x84. The frame is three 16-bit words (FLAGS, CS, IP) and never holds an error code.
void deliver_real(X86CPUState *env, int vector, int is_int, uint32_t next_eip)
{
    if ((uint32_t)vector * 4 + 3 > env->idt.limit)
        x86_raise_exception_err(env, EXCP0D_GPF, vector * 8 + 2);
    uint32_t offset = x86_kernel_ld16(env->idt.base + vector * 4);
    uint32_t segment = x86_kernel_ld16(env->idt.base + vector * 4 + 2);
    X86Stack st{env->segs[R_SS].base, env->regs[R_ESP], 0xffff};
    uint32_t old_eip = is_int ? next_eip : env->eip;
    st.push16(x86_compute_eflags(env) & 0xffff);
    st.push16(env->segs[R_CS].selector);
    st.push16(old_eip & 0xffff);
    env->regs[R_ESP] = (env->regs[R_ESP] & ~0xffffu) | (st.sp & 0xffff);
    env->eip = offset;
    env->segs[R_CS].selector = segment;
    // Only the selector and base of CS change; its cached limit and flags stay as they were.
    // Segment 0xf000 gives base 0xf0000.
    env->segs[R_CS].base = segment << 4;
    env->eflags &= ~(IF_MASK | TF_MASK | AC_MASK | RF_MASK);
}

constexpr uint32_t VMCB_EVENTINJ = 0x0a8;
constexpr uint32_t VMCB_EVENTINJ_ERR = 0x0ac;
constexpr uint32_t SVM_EVTINJ_VALID = 0x80000000;
constexpr uint32_t SVM_EVTINJ_VALID_ERR = 0x800;
constexpr uint32_t SVM_EVTINJ_TYPE_EXEPT = 0x300;
constexpr uint32_t SVM_EVTINJ_TYPE_SOFT = 0x400;

// Numbers the logged deliveries only; it does not advance while interrupt logging is off or in
// real mode.
int event_count;

} // namespace

// Returns the vector to deliver, which may differ from the one passed in. #GP followed by #NP
// becomes #DF, and so does #PF followed by #GP, but #GP followed by #PF stays a page fault.
// Vectors outside these classes leave exc_previous untouched.
int x86_check_exception(X86CPUState *env, int vector, int *error_code)
{
    const int previous = env->exc_previous;
    if (log_mask & LOG_INT)
        fprintf(log_file, "check_exception old: 0x%x new 0x%x\n", previous, vector);
    if (previous == EXCP08_DBLE) {
        if (env->hflags & HFLAG_SVMI)
            x86_vmexit(env, SVM_EXIT_SHUTDOWN, 0);
        if (log_mask & LOG_CPU_RESET)
            fprintf(log_file, "Triple fault\n");
        request_reset();
        // Not a vector: the caller stores this in pending_exception like one, and the CPU loop
        // receives it as an exit code.
        return EXIT_HALT_INSN;
    }
    if ((is_contributory(previous) && is_contributory(vector)) ||
        (previous == EXCP0E_PAGE && (is_contributory(vector) || vector == EXCP0E_PAGE))) {
        vector = EXCP08_DBLE;
        *error_code = 0;
    }
    // Runs after the escalation, so a #DF is what gets remembered and the next exception takes the
    // triple-fault path above.
    if (is_contributory(vector) || vector == EXCP0E_PAGE || vector == EXCP08_DBLE)
        env->exc_previous = vector;
    return vector;
}

// Nothing is delivered here: the event is stored in env and control leaves for the CPU loop.
// Software interrupts skip the double-fault check, so INT 13 neither escalates nor alters
// exc_previous. The SVM intercept is tested with the original vector, before any escalation.
void x86_raise_interrupt_core(X86CPUState *env, int vector, int is_int, int error_code, int next_eip_offset)
{
    if (is_int) {
        x86_svm_check_intercept(env, SVM_EXIT_SWINT, 0);
    } else {
        x86_svm_check_intercept(env, SVM_EXIT_EXCP_BASE + vector, (uint64_t)(int64_t)error_code);
        vector = x86_check_exception(env, vector, &error_code);
    }
    env->pending_exception = vector;
    env->exc_error_code = error_code;
    env->exc_is_int = is_int;
    // With EIP at 0x100 and an offset of 2, the saved return address is 0x102. Exceptions pass 0.
    env->exc_next_eip = env->eip + (uint32_t)next_eip_offset;
    cpu_exit_to_loop();
}

void x86_raise_exception(X86CPUState *env, int vector)
{
    x86_raise_interrupt_core(env, vector, 0, 0, 0);
}

void x86_raise_exception_err(X86CPUState *env, int vector, int error_code)
{
    x86_raise_interrupt_core(env, vector, 0, error_code, 0);
}

void raise_exception(int vector)
{
    x86_raise_interrupt_core(cpu_current, vector, 0, 0, 0);
}

void raise_interrupt(int vector, int next_eip_offset)
{
    x86_raise_interrupt_core(cpu_current, vector, 1, 0, next_eip_offset);
}

// Returns normally when OF is clear. Otherwise vector 4 is raised as a software interrupt, so the
// gate's DPL is checked and the return address is the following instruction.
void into(int next_eip_offset)
{
    X86CPUState *env = cpu_current;
    if (x86_cc_compute_all(env, env->cc_op) & CC_O)
        x86_raise_interrupt_core(env, EXCP04_INTO, 1, 0, next_eip_offset);
}

void x86_deliver_interrupt(X86CPUState *env, int vector, int is_int, int error_code, uint32_t next_eip, int is_hw)
{
    if ((log_mask & LOG_INT) && (env->cr[0] & CR0_PE_MASK)) {
        fprintf(log_file, "%6d: v=%02x e=%04x i=%d cpl=%d IP=%04x:%08x pc=%08x SP=%04x:%08x", event_count, vector,
                error_code, is_int, (int)(env->hflags & HFLAG_CPL_MASK), env->segs[R_CS].selector, env->eip,
                env->segs[R_CS].base + env->eip, env->segs[R_SS].selector, env->regs[R_ESP]);
        if (vector == EXCP0E_PAGE)
            fprintf(log_file, " CR2=%08x", env->cr[2]);
        else
            fprintf(log_file, " EAX=%08x", env->regs[R_EAX]);
        fprintf(log_file, "\n");
        x86_cpu_dump_state(env, log_file, fprintf, X86_DUMP_CCOP);
        event_count++;
    }

    const bool svm_guest = env->hflags & HFLAG_SVMI;
    if (svm_guest) {
        // Record the event in the VMCB unless an injection is already pending there.
        uint32_t inj = phys_load_u32(env->vm_vmcb + VMCB_EVENTINJ);
        if (!(inj & SVM_EVTINJ_VALID)) {
            // A page fault in protected mode makes 0x80000b0e: vector 0x0e, type 0x300, error-code
            // flag 0x800 and the valid bit.
            uint32_t word = (uint32_t)vector | (is_int ? SVM_EVTINJ_TYPE_SOFT : SVM_EVTINJ_TYPE_EXEPT) | SVM_EVTINJ_VALID;
            if ((env->cr[0] & CR0_PE_MASK) && has_error_code_vector(vector)) {
                word |= SVM_EVTINJ_VALID_ERR;
                phys_store_u32(env->vm_vmcb + VMCB_EVENTINJ_ERR, (uint32_t)error_code);
            }
            phys_store_u32(env->vm_vmcb + VMCB_EVENTINJ, word);
        }
    }

    env->hflags &= ~HFLAG_IRQ_SHADOW;
    if (env->cr[0] & CR0_PE_MASK)
        deliver_protected(env, vector, is_int, error_code, next_eip, is_hw);
    else
        deliver_real(env, vector, is_int, next_eip);

    // Reached only when delivery completed. If delivery faults, control has already left for the
    // loop and the valid bit stays set, so the VMCB still names the event that was interrupted.
    if (svm_guest) {
        uint32_t inj = phys_load_u32(env->vm_vmcb + VMCB_EVENTINJ);
        phys_store_u32(env->vm_vmcb + VMCB_EVENTINJ, inj & ~SVM_EVTINJ_VALID);
    }
}
