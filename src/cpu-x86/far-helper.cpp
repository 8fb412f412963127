// Far control transfer: far CALL, JMP, RET and IRET in real, virtual-8086 and protected mode
// (call gates with stack switch and parameter copy, task gates, outer-level returns, returns to
// virtual-8086 mode, nested-task IRET), ENTER's nesting copy and the I/O permission bitmap.
#include "cpu-x86/cpu.h"
#include "cpu-x86/helper-internal.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"

namespace {

// The conforming bit shares its position with the expand-down bit of data descriptors, so it means
// conforming only when the code bit is set as well.
constexpr uint32_t DESC_CODE_CONFORMING = DESC_CS_MASK | DESC_C_MASK;

bool is_conforming_code(uint32_t e2)
{
    return (e2 & DESC_CODE_CONFORMING) == DESC_CODE_CONFORMING;
}

bool is_code(uint32_t e2)
{
    // The S bit has to be tested too: a 32-bit call gate is system type 12, binary 1100, and its
    // top type bit sits where the code bit is.
    return (e2 & (DESC_S_MASK | DESC_CS_MASK)) == (DESC_S_MASK | DESC_CS_MASK);
}

bool is_writable_data(uint32_t e2)
{
    // Three bits are examined but only two may be set, because in a code descriptor the writable
    // bit's position means readable.
    return (e2 & (DESC_S_MASK | DESC_CS_MASK | DESC_W_MASK)) == (DESC_S_MASK | DESC_W_MASK);
}

int system_type(uint32_t e2)
{
    // The number means something only while the S bit is clear. Types 1 and 9 are available TSSs,
    // 3 and 11 busy ones, 5 a task gate, 4 and 12 call gates.
    return (e2 >> DESC_TYPE_SHIFT) & 15;
}

[[noreturn]] void fault(X86CPUState *env, int vector, uint32_t selector)
{
    // The RPL bits are dropped because an error code uses its low two bits for other purposes:
    // selector 0x1b is reported as 0x18.
    x86_raise_exception_err(env, vector, (int)(selector & 0xfffc));
}

// Callers choose the RPL stored in the selector. The privilege level is not set here, so a
// transfer that changes level must also call x86_set_cpl.
void load_cs(X86CPUState *env, uint32_t selector, uint32_t e1, uint32_t e2)
{
    x86_cpu_load_seg_cache(env, R_CS, selector, x86_desc_base(e1, e2), x86_desc_limit(e1, e2), e2);
}

// Virtual-8086 and real-mode style segment: base = selector x 16.
void load_vm86_seg(X86CPUState *env, int seg, uint32_t selector)
{
    // In a 32-bit IRET frame the segment slots are four bytes wide and only the low half is the
    // selector.
    selector &= 0xffff;
    x86_cpu_load_seg_cache(env, seg, selector, selector << 4, 0xffff, 0);
}

// A data register the new, less privileged level may not use becomes null.
void validate_seg(X86CPUState *env, int seg, int cpl)
{
    const X86SegmentCache &sc = env->segs[seg];
    // A null FS or GS is left as it is, so its cached base survives the return.
    if ((seg == R_FS || seg == R_GS) && (sc.selector & 0xfffc) == 0)
        return;
    // On a return to level 3 a data segment with DPL 0 is cleared and one with DPL 3 stays.
    // Conforming code stays too, as any level may read it.
    if (!is_conforming_code(sc.flags) && x86_desc_dpl(sc.flags) < cpl)
        x86_cpu_load_seg_cache(env, seg, 0, 0, 0, 0);
}

// The descriptor a far JMP or CALL names; #GP for a null selector or one past its table.
void far_target(X86CPUState *env, uint32_t new_cs, uint32_t *e1, uint32_t *e2)
{
    // Masking off the RPL makes selectors 0 to 3 all count as null.
    if ((new_cs & 0xfffc) == 0)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    // The present bit is not looked at here; callers test type and privilege first.
    if (!x86_load_descriptor(env, new_cs, e1, e2))
        fault(env, EXCP0D_GPF, new_cs);
}

// A direct JMP or CALL reaches code of its own level only (conforming code of a higher one).
void check_direct_code(X86CPUState *env, uint32_t new_cs, uint32_t e2)
{
    const int cpl = x86_cpl(env), dpl = x86_desc_dpl(e2), rpl = new_cs & 3;
    if (!(e2 & DESC_CS_MASK))
        fault(env, EXCP0D_GPF, new_cs);
    // From level 3, conforming code with DPL 0 is accepted whatever the RPL, while non-conforming
    // code must have DPL 3. From level 0, a selector with RPL 3 is refused for non-conforming
    // code.
    if (is_conforming_code(e2) ? dpl > cpl : (rpl > cpl || dpl != cpl))
        fault(env, EXCP0D_GPF, new_cs);
    // Tested last, so #NP is reported only for a segment the caller was otherwise entitled to
    // reach.
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, new_cs);
}

// A task switch through a TSS descriptor or task gate named by a far JMP or CALL.
void switch_task(X86CPUState *env, uint32_t selector, uint32_t e1, uint32_t e2, int source, uint32_t next_eip)
{
    const int cpl = x86_cpl(env), dpl = x86_desc_dpl(e2);
    // Both the current level and the selector's RPL must be at least as privileged as the DPL, so
    // a selector with RPL 3 cannot use a DPL 0 TSS even from level 0.
    if (dpl < cpl || dpl < (int)(selector & 3))
        fault(env, EXCP0D_GPF, selector);
    x86_switch_tss(env, selector, e1, e2, source, next_eip);
    // The lazily recorded flag operation belonged to the outgoing task and must not be evaluated
    // for the incoming one.
    env->cc_op = CC_OP_EFLAGS;
}

void return_to_vm86(X86CPUState *env, X86Stack &st, uint32_t new_eip, uint32_t new_cs, uint32_t new_eflags)
{
    // The caller has already popped EIP, CS and EFLAGS. The rest of the frame is read before any
    // register changes, and the order of these declarations is the order of the slots on the
    // stack.
    uint32_t new_esp = st.pop32(), new_ss = st.pop32();
    uint32_t new_es = st.pop32(), new_ds = st.pop32(), new_fs = st.pop32(), new_gs = st.pop32();
    // VM is in the mask, so this load is what enters virtual-8086 mode. IOPL may change as well,
    // since the caller got here from level 0 only.
    x86_load_eflags(env, new_eflags, TF_MASK | IF_MASK | IOPL_MASK | NT_MASK | VM_MASK | AC_MASK | VIF_MASK |
                                         VIP_MASK | ID_MASK);
    load_vm86_seg(env, R_CS, new_cs);
    // Virtual-8086 code runs at level 3.
    x86_set_cpl(env, 3);
    load_vm86_seg(env, R_SS, new_ss);
    load_vm86_seg(env, R_ES, new_es);
    load_vm86_seg(env, R_DS, new_ds);
    load_vm86_seg(env, R_FS, new_fs);
    load_vm86_seg(env, R_GS, new_gs);
    env->eip = new_eip & 0xffff;
    // ESP comes from the frame, so the level 0 stack position in st is dropped without a
    // write_back.
    env->regs[R_ESP] = new_esp;
    env->hflags2 &= ~HFLAG2_NMI;
}

// The common body of far RET and IRET in protected mode.
void ret_protected(X86CPUState *env, int shift, bool is_iret, uint32_t addend)
{
    // Kept from before the return: the EFLAGS rules at the end depend on the level that executed
    // the instruction, even after x86_set_cpl has changed it.
    const int cpl = x86_cpl(env);
    // Pops move only this local copy. ESP is untouched until write_back, so the instruction can be
    // restarted after a fault in any check below.
    X86Stack st = X86Stack::current(env);
    uint32_t new_eip, new_cs, new_eflags = 0;
    if (shift) {
        new_eip = st.pop32();
        new_cs = st.pop32() & 0xffff;
        if (is_iret) {
            new_eflags = st.pop32();
            // A VM bit in the image counts only at level 0 and in a 32-bit frame; from other
            // levels the flag mask below leaves it out.
            if (cpl == 0 && (new_eflags & VM_MASK)) {
                return_to_vm86(env, st, new_eip, new_cs, new_eflags);
                return;
            }
        }
    } else {
        new_eip = st.pop16();
        new_cs = st.pop16();
        if (is_iret)
            new_eflags = st.pop16();
    }

    if ((new_cs & 0xfffc) == 0)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    uint32_t e1, e2;
    if (!x86_load_descriptor(env, new_cs, &e1, &e2) || !is_code(e2))
        fault(env, EXCP0D_GPF, new_cs);
    const int rpl = new_cs & 3, dpl = x86_desc_dpl(e2);
    // A return may stay at its level or go outward, never to a more privileged one.
    if (rpl < cpl)
        fault(env, EXCP0D_GPF, new_cs);
    if (is_conforming_code(e2) ? dpl > rpl : dpl != rpl)
        fault(env, EXCP0D_GPF, new_cs);
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, new_cs);
    // Steps over the parameters of RET n. In a call gate's frame the outer ESP and SS lie above
    // them, so the pops below depend on this.
    st.sp += addend;

    if (rpl == cpl) {
        load_cs(env, new_cs, e1, e2);
    } else {
        uint32_t new_esp, new_ss;
        if (shift) {
            new_esp = st.pop32();
            new_ss = st.pop32() & 0xffff;
        } else {
            new_esp = st.pop16();
            new_ss = st.pop16();
        }
        if ((new_ss & 0xfffc) == 0)
            x86_raise_exception_err(env, EXCP0D_GPF, 0);
        // The stack segment's RPL and DPL must both equal the level being returned to.
        if ((int)(new_ss & 3) != rpl)
            fault(env, EXCP0D_GPF, new_ss);
        uint32_t s1, s2;
        if (!x86_load_descriptor(env, new_ss, &s1, &s2))
            fault(env, EXCP0D_GPF, new_ss);
        if (!is_writable_data(s2) || x86_desc_dpl(s2) != rpl)
            fault(env, EXCP0D_GPF, new_ss);
        if (!(s2 & DESC_P_MASK))
            fault(env, EXCP0B_NOSEG, new_ss);
        // The first register load comes after the last check, so a refused return leaves SS, CS
        // and the level as they were.
        x86_cpu_load_seg_cache(env, R_SS, new_ss, x86_desc_base(s1, s2), x86_desc_limit(s1, s2), s2);
        load_cs(env, new_cs, e1, e2);
        x86_set_cpl(env, rpl);
        // The gate copied the parameters, so they are released on the outer stack as well: after
        // RET 8 with a popped ESP of 0x1000, ESP becomes 0x1008.
        st = {env->segs[R_SS].base, new_esp + addend, X86Stack::mask_of(s2)};
        // Has to follow the level change, or the outer code would keep inner-level data segments.
        for (int seg : {R_ES, R_DS, R_FS, R_GS})
            validate_seg(env, seg, rpl);
    }
    st.write_back(env);
    env->eip = new_eip;

    if (is_iret) {
        // Read from the old EFLAGS, before the popped image replaces them.
        const int iopl = (env->eflags & IOPL_MASK) >> 12;
        uint32_t mask = TF_MASK | AC_MASK | ID_MASK | RF_MASK | NT_MASK;
        if (cpl == 0)
            mask |= IOPL_MASK;
        // At level 3 with IOPL 0 neither IF nor IOPL is taken from the image, so user code cannot
        // turn interrupts on or off through IRET.
        if (cpl <= iopl)
            mask |= IF_MASK;
        // A 16-bit image has no upper half; without this cut its zeros would clear AC, ID and RF.
        if (!shift)
            mask &= 0xffff;
        // IRET ends the blocking of further NMIs that began when one was delivered.
        env->hflags2 &= ~HFLAG2_NMI;
        x86_load_eflags(env, new_eflags, mask);
    }
}

} // namespace

void x86_tss_inner_stack(X86CPUState *env, int level, uint32_t *ss, uint32_t *esp)
{
    // A TR that is absent or not an available TSS (after reset it names a busy one) cannot give
    // an inner stack: the transfer is refused with #TS rather than carried on.
    const uint32_t type = (env->tr.flags >> DESC_TYPE_SHIFT) & 0xf;
    if (!(env->tr.flags & DESC_P_MASK) || (type & 7) != 1) {
        if (log_mask & LOG_INT)
            fprintf(log_file, "%s\n", (env->tr.flags & DESC_P_MASK) ? "invalid tss type" : "invalid tss");
        fault(env, EXCP0A_TSS, env->tr.selector);
    }
    // Type 1, the 16-bit TSS, gives 0 and type 9, the 32-bit one, gives 1; the shift then doubles
    // offsets and sizes.
    const int shift = type >> 3;
    // For level 1 this is byte 6 in a 16-bit TSS and byte 12 in a 32-bit one.
    const uint32_t slot = (uint32_t)(level * 4 + 2) << shift;
    // The last byte of the whole stack pointer and selector entry must lie within the limit, which
    // is inclusive.
    if (slot + (4u << shift) - 1 > env->tr.limit)
        fault(env, EXCP0A_TSS, env->tr.selector);
    if (shift) {
        *esp = x86_kernel_ld32(env->tr.base + slot);
        *ss = x86_kernel_ld16(env->tr.base + slot + 4);
    } else {
        *esp = x86_kernel_ld16(env->tr.base + slot);
        *ss = x86_kernel_ld16(env->tr.base + slot + 2);
    }
}

void lcall_real(uint32_t new_cs, uint32_t new_eip, int shift, uint32_t next_eip)
{
    X86CPUState *env = cpu_current;
    X86Stack st = X86Stack::current(env);
    // CS goes first so that the offset ends up on top, where a far return pops it first.
    st.push(shift, env->segs[R_CS].selector);
    st.push(shift, next_eip);
    st.write_back(env);
    env->eip = new_eip;
    // Only selector and base change; the cached limit and flags of CS stay in force.
    env->segs[R_CS].selector = new_cs & 0xffff;
    env->segs[R_CS].base = (new_cs & 0xffff) << 4;
}

void iret_real(int shift)
{
    X86CPUState *env = cpu_current;
    // The mask is fixed at 16 bits here instead of being taken from SS.
    X86Stack st{env->segs[R_SS].base, env->regs[R_ESP], 0xffff};
    uint32_t new_eip, new_cs, new_eflags;
    if (shift) {
        new_eip = st.pop32();
        new_cs = st.pop32() & 0xffff;
        new_eflags = st.pop32();
    } else {
        new_eip = st.pop16();
        new_cs = st.pop16();
        new_eflags = st.pop16();
    }
    st.write_back(env);
    env->segs[R_CS].selector = new_cs;
    env->segs[R_CS].base = new_cs << 4;
    env->eip = new_eip;
    // Virtual-8086 code cannot change IOPL.
    uint32_t mask = TF_MASK | IF_MASK | NT_MASK | RF_MASK | AC_MASK | ID_MASK;
    if (!(env->eflags & VM_MASK))
        mask |= IOPL_MASK;
    if (!shift)
        mask &= 0xffff;
    x86_load_eflags(env, new_eflags, mask);
    env->hflags2 &= ~HFLAG2_NMI;
}

void lret_protected(int shift, uint32_t addend)
{
    ret_protected(cpu_current, shift, false, addend);
}

void iret_protected(int shift, uint32_t next_eip)
{
    X86CPUState *env = cpu_current;
    if (!(env->eflags & NT_MASK)) {
        ret_protected(env, shift, true, 0);
        return;
    }
    // Nested task: return to the task named by the back link, which must be busy.
    uint32_t link = x86_kernel_ld16(env->tr.base);
    // Bit 2 selects the LDT, where a TSS descriptor may not be. The eight descriptor bytes must
    // fit: link 0x28 needs a GDT limit of at least 0x2f.
    if ((link & 4) || (link & ~7u) + 7 > env->gdt.limit)
        fault(env, EXCP0A_TSS, link);
    uint32_t e1 = x86_kernel_ld32(env->gdt.base + (link & ~7u));
    uint32_t e2 = x86_kernel_ld32(env->gdt.base + (link & ~7u) + 4);
    const int type = system_type(e2);
    if ((e2 & DESC_S_MASK) || (type != 3 && type != 11))
        fault(env, EXCP0A_TSS, link);
    x86_switch_tss(env, link, e1, e2, SWITCH_TSS_IRET, next_eip);
    env->hflags2 &= ~HFLAG2_NMI;
}

void ljmp_protected(uint32_t new_cs, uint32_t new_eip, int next_eip_addend)
{
    X86CPUState *env = cpu_current;
    new_cs &= 0xffff;
    const int cpl = x86_cpl(env);
    uint32_t e1, e2;
    far_target(env, new_cs, &e1, &e2);
    const int dpl = x86_desc_dpl(e2), rpl = new_cs & 3;
    if (e2 & DESC_S_MASK) {
        check_direct_code(env, new_cs, e2);
        if (new_eip > x86_desc_limit(e1, e2) && !(env->hflags & HFLAG_LMA) && !(e2 & DESC_L_MASK))
            fault(env, EXCP0D_GPF, new_cs);
        // A jump never changes the level, so the RPL is replaced by the CPL: conforming code at
        // 0x08 entered from level 3 is loaded as 0x0b.
        load_cs(env, (new_cs & 0xfffc) | (uint32_t)cpl, e1, e2);
        env->eip = new_eip;
        return;
    }
    const int type = system_type(e2);
    switch (type) {
    case 1:
    case 5:
    case 9:
        // The addend turns the current EIP into the address where the outgoing task will resume.
        // Only this path uses it.
        switch_task(env, new_cs, e1, e2, SWITCH_TSS_JMP, env->eip + (uint32_t)next_eip_addend);
        return;
    case 4:
    case 12: {
        if (dpl < cpl || dpl < rpl)
            fault(env, EXCP0D_GPF, new_cs);
        if (!(e2 & DESC_P_MASK))
            fault(env, EXCP0B_NOSEG, new_cs);
        // With e1 = 0x00081234 and an upper half of 0x0040 in e2, a 32-bit gate leads to
        // 0x0008:0x00401234. The offset in the instruction is ignored.
        uint32_t target = e1 >> 16, offset = e1 & 0xffff;
        if (type == 12)
            offset |= e2 & 0xffff0000;
        uint32_t c1, c2;
        if (!x86_load_descriptor(env, target, &c1, &c2) || !is_code(c2))
            fault(env, EXCP0D_GPF, target);
        const int cdpl = x86_desc_dpl(c2);
        if ((is_conforming_code(c2) ? cdpl > cpl : cdpl != cpl) || !(c2 & DESC_P_MASK))
            fault(env, EXCP0D_GPF, target);
        if (offset > x86_desc_limit(c1, c2))
            x86_raise_exception_err(env, EXCP0D_GPF, 0);
        load_cs(env, (target & 0xfffc) | (uint32_t)cpl, c1, c2);
        env->eip = offset;
        return;
    }
    default:
        // Busy TSSs, types 3 and 11, end up here too, so a task cannot jump to itself.
        fault(env, EXCP0D_GPF, new_cs);
    }
}

void lcall_protected(uint32_t new_cs, uint32_t new_eip, int shift, int next_eip_addend)
{
    X86CPUState *env = cpu_current;
    new_cs &= 0xffff;
    const uint32_t next_eip = env->eip + (uint32_t)next_eip_addend;
    const int cpl = x86_cpl(env);
    uint32_t e1, e2;
    far_target(env, new_cs, &e1, &e2);
    const int dpl = x86_desc_dpl(e2), rpl = new_cs & 3;
    if (e2 & DESC_S_MASK) {
        check_direct_code(env, new_cs, e2);
        X86Stack st = X86Stack::current(env);
        st.push(shift, env->segs[R_CS].selector);
        st.push(shift, next_eip);
        // The pushes above moved only the local copy, so ESP is still unchanged if this faults.
        if (new_eip > x86_desc_limit(e1, e2))
            fault(env, EXCP0D_GPF, new_cs);
        st.write_back(env);
        load_cs(env, (new_cs & 0xfffc) | (uint32_t)cpl, e1, e2);
        env->eip = new_eip;
        return;
    }
    const int type = system_type(e2);
    if (type == 1 || type == 5 || type == 9) {
        switch_task(env, new_cs, e1, e2, SWITCH_TSS_CALL, next_eip);
        return;
    }
    if (type != 4 && type != 12)
        fault(env, EXCP0D_GPF, new_cs);

    // Call gate.
    if (dpl < cpl || dpl < rpl)
        fault(env, EXCP0D_GPF, new_cs);
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, new_cs);
    const bool wide = type == 12;
    // A 16-bit call gate (type 4) holds a 16-bit offset, as for JMP above.
    const uint32_t target = e1 >> 16, offset = wide ? (e1 & 0xffff) | (e2 & 0xffff0000) : (e1 & 0xffff);
    // Five bits, so 0 to 31 parameters, counted in slots of the gate's width.
    const int count = e2 & 0x1f;
    if ((target & 0xfffc) == 0)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    uint32_t c1, c2;
    if (!x86_load_descriptor(env, target, &c1, &c2) || !is_code(c2))
        fault(env, EXCP0D_GPF, target);
    const int d = x86_desc_dpl(c2);
    if (d > cpl)
        fault(env, EXCP0D_GPF, target);
    if (!(c2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, target);

    X86Stack st;
    // Conforming code runs at the caller's level, so it keeps the current stack even when its DPL
    // is lower.
    const bool inner = !is_conforming_code(c2) && d < cpl;
    if (inner) {
        uint32_t new_ss, new_esp;
        x86_tss_inner_stack(env, d, &new_ss, &new_esp);
        if ((new_ss & 0xfffc) == 0)
            x86_raise_exception_err(env, EXCP0A_TSS, 0);
        uint32_t s1, s2;
        // The order matters: s2 is filled in by x86_load_descriptor and must not be read before
        // that succeeds.
        if ((int)(new_ss & 3) != d || !x86_load_descriptor(env, new_ss, &s1, &s2) || x86_desc_dpl(s2) != d ||
            !is_writable_data(s2) || !(s2 & DESC_P_MASK))
            fault(env, EXCP0A_TSS, new_ss);
        const X86Stack old = X86Stack::current(env);
        st = {x86_desc_base(s1, s2), new_esp, X86Stack::mask_of(s2)};
        // The gate's width, not shift, decides the size of each push. The outer SS and ESP go in
        // first, which puts them where ret_protected looks after skipping the parameters.
        st.push(wide, env->segs[R_SS].selector);
        st.push(wide, env->regs[R_ESP]);
        const uint32_t size = wide ? 4 : 2;
        // Copying from the last slot down keeps the layout: with two 32-bit parameters ESP+4 is
        // pushed, then ESP+0, which again lies lowest. R_ESP still holds the outer value here.
        for (int i = count - 1; i >= 0; i--) {
            uint32_t addr = old.base + ((env->regs[R_ESP] + (uint32_t)i * size) & old.mask);
            st.push(wide, wide ? x86_kernel_ld32(addr) : x86_kernel_ld16(addr));
        }
        st.push(wide, env->segs[R_CS].selector);
        st.push(wide, next_eip);
        // Registers change only after the last push, so a page fault on the inner stack leaves the
        // outer SS and ESP in place.
        x86_cpu_load_seg_cache(env, R_SS, (new_ss & ~3u) | (uint32_t)d, x86_desc_base(s1, s2),
                               x86_desc_limit(s1, s2), s2);
        load_cs(env, (target & 0xfffc) | (uint32_t)d, c1, c2);
        x86_set_cpl(env, d);
    } else {
        st = X86Stack::current(env);
        st.push(wide, env->segs[R_CS].selector);
        st.push(wide, next_eip);
        load_cs(env, (target & 0xfffc) | (uint32_t)cpl, c1, c2);
    }
    st.write_back(env);
    env->eip = offset;
}

void enter_level(int level, int data32, uint32_t frame)
{
    X86CPUState *env = cpu_current;
    const int mode = x86_mmu_index(env);
    const uint32_t base = env->segs[R_SS].base, mask = X86Stack::mask_of(env->segs[R_SS].flags);
    const uint32_t s = data32 ? 4 : 2;
    // The slot right below ESP is left untouched, as ENTER's saved EBP belongs there. With level
    // 3, 32-bit data, ESP 0x1000 and EBP 0x2000, the loop copies 0x1ffc to 0xff8 and 0x1ff8 to
    // 0xff4, then frame goes to 0xff0.
    uint32_t p = env->regs[R_ESP] - s, q = env->regs[R_EBP];
    for (int i = 1; i < level; i++) {
        p -= s;
        q -= s;
        if (data32)
            mmu_store_u32(base + (p & mask), mmu_load_u32(base + (q & mask), mode), mode);
        else
            mmu_store_u16(base + (p & mask), mmu_load_u16(base + (q & mask), mode), mode);
    }
    // At level 1 the loop does not run and this is the only store. ESP and EBP are not changed
    // here.
    p -= s;
    if (data32)
        mmu_store_u32(base + (p & mask), frame, mode);
    else
        mmu_store_u16(base + (p & mask), frame, mode);
}

namespace {

void check_io(X86CPUState *env, uint32_t port, int size)
{
    // Only an available 32-bit TSS with room for the map base carries an I/O bitmap.
    if (!(env->tr.flags & DESC_P_MASK) || ((env->tr.flags >> DESC_TYPE_SHIFT) & 0xf) != 9 || env->tr.limit < 103)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    uint32_t offset = x86_kernel_ld16(env->tr.base + 0x66) + (port >> 3);
    // Two bytes are always read, because the bits of a wide access may cross a byte: a 4-byte
    // access at port 7 needs bits 7 to 10.
    if (offset + 1 > env->tr.limit)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
    uint32_t bits = x86_kernel_ld16(env->tr.base + offset) >> (port & 7);
    // Each port has its own bit and a set bit forbids it, so size 4 tests with mask 15 and one
    // denied port refuses the whole access.
    if (bits & ((1u << size) - 1))
        x86_raise_exception_err(env, EXCP0D_GPF, 0);
}

} // namespace

void check_iob(uint32_t port)
{
    check_io(cpu_current, port, 1);
}

void check_iow(uint32_t port)
{
    check_io(cpu_current, port, 2);
}

void check_iol(uint32_t port)
{
    check_io(cpu_current, port, 4);
}
