// The hardware task switch: saving the running task into its TSS, loading another task's
// registers, LDT, segments and CR3, with the busy bits, the back link and NT kept consistent.
#include "cpu-x86/cpu.h"
#include "cpu-x86/helper-internal.h"
#include "exec/cpu-loop.h"

namespace {

// Performs a hardware task switch. x86_switch_tss resolves a task gate if given one, checks the
// target TSS and reads it whole into a TaskImage before it saves the running task and loads the
// new one. Until TR changes, a fault belongs to the old task; afterwards it belongs to the new
// one, so the order of read, save, commit and segment loading matters. The two TSS formats may
// differ, which is why reading and saving each take their own width.
[[noreturn]] void fault(X86CPUState *env, int vector, uint32_t selector)
{
    // The error code keeps the index and table bit but drops the RPL: 0x2b is reported as 0x28.
    x86_raise_exception_err(env, vector, (int)(selector & 0xfffc));
}

int system_type(uint32_t e2)
{
    return (e2 >> DESC_TYPE_SHIFT) & 15;
}

// The smallest limit a TSS of this type may have: 104 bytes for 32 bits, 44 for 16.
uint32_t minimum_limit(int type)
{
    return (type & 8) ? 103 : 43;
}

void set_busy(X86CPUState *env, uint32_t selector, bool busy)
{
    // Addresses the descriptor's second word, which holds the type: selector 0x2b gives GDT offset
    // 0x28 + 4 = 0x2c.
    uint32_t addr = env->gdt.base + (selector & ~7u) + 4;
    uint32_t e2 = x86_kernel_ld32(addr);
    x86_kernel_st32(addr, busy ? (e2 | DESC_TSS_BUSY_MASK) : (e2 & ~DESC_TSS_BUSY_MASK));
}

// Everything the incoming TSS holds, read before anything changes.
struct TaskImage {
    uint32_t cr3, eip, eflags;
    uint32_t regs[8];
    uint32_t segs[6];
    uint32_t ldt;
};

TaskImage read_task(uint32_t base, bool wide)
{
    // Zeroing matters for the 16-bit format, which has no CR3, FS or GS: both selectors stay null.
    TaskImage t{};
    if (wide) {
        t.cr3 = x86_kernel_ld32(base + 0x1c);
        t.eip = x86_kernel_ld32(base + 0x20);
        t.eflags = x86_kernel_ld32(base + 0x24);
        for (int i = 0; i < 8; i++)
            t.regs[i] = x86_kernel_ld32(base + 0x28 + 4 * i);
        for (int i = 0; i < 6; i++)
            t.segs[i] = x86_kernel_ld16(base + 0x48 + 4 * i);
        t.ldt = x86_kernel_ld16(base + 0x60);
        x86_kernel_ld32(base + 0x64);  // the debug-trap flag has no effect, but the word is read
    } else {
        t.eip = x86_kernel_ld16(base + 0x0e);
        t.eflags = x86_kernel_ld16(base + 0x10);
        for (int i = 0; i < 8; i++)
            t.regs[i] = 0xffff0000 | x86_kernel_ld16(base + 0x12 + 2 * i);
        for (int i = 0; i < 4; i++)
            t.segs[i] = x86_kernel_ld16(base + 0x22 + 2 * i);
        t.ldt = x86_kernel_ld16(base + 0x2a);
    }
    return t;
}

// Writes only what a running task changes; CR3 and the LDT selector in the TSS are left alone.
void save_task(X86CPUState *env, uint32_t base, bool wide, uint32_t eip, uint32_t eflags)
{
    if (wide) {
        x86_kernel_st32(base + 0x20, eip);
        x86_kernel_st32(base + 0x24, eflags);
        for (int i = 0; i < 8; i++)
            x86_kernel_st32(base + 0x28 + 4 * i, env->regs[i]);
        for (int i = 0; i < 6; i++)
            x86_kernel_st16(base + 0x48 + 4 * i, env->segs[i].selector);
    } else {
        x86_kernel_st16(base + 0x0e, eip);
        x86_kernel_st16(base + 0x10, eflags);
        for (int i = 0; i < 8; i++)
            x86_kernel_st16(base + 0x12 + 2 * i, env->regs[i]);
        for (int i = 0; i < 4; i++)
            x86_kernel_st16(base + 0x22 + 2 * i, env->segs[i].selector);
    }
}

} // namespace

// e1 and e2 are the low and high descriptor words, source tells JMP, CALL and IRET apart, and
// next_eip is where the outgoing task will resume.
void x86_switch_tss(X86CPUState *env, uint32_t selector, uint32_t e1, uint32_t e2, int source, uint32_t next_eip)
{
    if (system_type(e2) == 5) {
        // A task gate names the TSS in its first word.
        if (!(e2 & DESC_P_MASK))
            fault(env, EXCP0B_NOSEG, selector);
        uint32_t tss = e1 >> 16;
        if (tss & 4)
            fault(env, EXCP0A_TSS, tss);
        // All 8 descriptor bytes must lie within the GDT: selector 0x28 needs a limit of at least
        // 0x2f.
        if ((tss & ~7u) + 7 > env->gdt.limit)
            fault(env, EXCP0D_GPF, tss);
        e1 = x86_kernel_ld32(env->gdt.base + (tss & ~7u));
        e2 = x86_kernel_ld32(env->gdt.base + (tss & ~7u) + 4);
        // Accepts types 1 and 9, the available TSS forms; the busy forms 3 and 11 fail.
        if ((e2 & DESC_S_MASK) || (system_type(e2) & 7) != 1)
            fault(env, EXCP0D_GPF, tss);
        // From here on, TR and error codes name the TSS, not the gate.
        selector = tss;
    }
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, selector);
    const int type = system_type(e2);
    const uint32_t limit = x86_desc_limit(e1, e2), base = x86_desc_base(e1, e2);
    if ((selector & 4) || limit < minimum_limit(type))
        fault(env, EXCP0A_TSS, selector);
    const bool wide = type & 8;
    const int old_type = (env->tr.flags >> DESC_TYPE_SHIFT) & 15;
    const bool old_wide = old_type & 8;

    TaskImage next = read_task(base, wide);

    // Touch both ends of the outgoing TSS so the saves below cannot fault half-way.
    const uint32_t old_end = env->tr.base + minimum_limit(old_type);
    // Storing back the byte just read tests write access without changing the contents. So small
    // an area spans at most two pages, so its two ends suffice.
    mmu_store_u8(env->tr.base, mmu_load_u8(env->tr.base, X86_KERNEL_MODE), X86_KERNEL_MODE);
    mmu_store_u8(old_end, mmu_load_u8(old_end, X86_KERNEL_MODE), X86_KERNEL_MODE);

    // A CALL leaves the outgoing task busy because it is still part of the nested chain.
    if (source == SWITCH_TSS_JMP || source == SWITCH_TSS_IRET)
        set_busy(env, env->tr.selector, false);
    uint32_t old_eflags = x86_compute_eflags(env);
    if (source == SWITCH_TSS_IRET)
        old_eflags &= ~NT_MASK;
    save_task(env, env->tr.base, old_wide, next_eip, old_eflags);

    if (source == SWITCH_TSS_CALL) {
        // The back link at offset 0, together with NT, lets a later IRET find the calling task.
        x86_kernel_st16(base, env->tr.selector);
        next.eflags |= NT_MASK;
    }
    // The target of an IRET is already marked busy.
    if (source == SWITCH_TSS_JMP || source == SWITCH_TSS_CALL)
        set_busy(env, selector, true);

    // From here on the new task owns every exception.
    env->tr = {selector, base, limit, e2 & ~DESC_TSS_BUSY_MASK};
    env->cr[0] |= CR0_TS_MASK;
    env->hflags |= HFLAG_TS;
    // A 16-bit TSS carries no CR3, so such a task keeps the current page tables.
    if (wide && (env->cr[0] & CR0_PG_MASK))
        x86_update_cr3(env, next.cr3);

    env->eip = next.eip;
    x86_load_eflags(env, next.eflags, wide ? 0x277300 : 0x7300);
    env->cc_op = CC_OP_EFLAGS;
    for (int i = 0; i < 8; i++)
        env->regs[i] = next.regs[i];

    const bool vm86 = next.eflags & VM_MASK;
    if (vm86) {
        // Virtual-8086 segments need no descriptor: selector 0x1234 gives base 0x12340.
        for (int seg : {R_ES, R_CS, R_SS, R_DS, R_FS, R_GS})
            x86_cpu_load_seg_cache(env, seg, next.segs[seg], next.segs[seg] << 4, 0xffff, 0);
        x86_set_cpl(env, 3);
    } else {
        x86_set_cpl(env, next.segs[R_CS] & 3);
        // This pass sets selectors with empty caches; the descriptors follow once the LDT they may
        // refer to is loaded.
        for (int seg : {R_ES, R_CS, R_SS, R_DS, R_FS, R_GS})
            x86_cpu_load_seg_cache(env, seg, next.segs[seg], 0, 0, 0);
    }

    // Starting from an empty LDT means a fault in the checks below leaves no trace of the old
    // task's table.
    env->ldt = {next.ldt & ~4u, 0, 0, 0};
    if (next.ldt & 4)
        fault(env, EXCP0A_TSS, next.ldt);
    if ((next.ldt & 0xfffc) != 0) {
        if ((next.ldt & ~7u) + 7 > env->gdt.limit)
            fault(env, EXCP0A_TSS, next.ldt);
        uint32_t l1 = x86_kernel_ld32(env->gdt.base + (next.ldt & ~7u));
        uint32_t l2 = x86_kernel_ld32(env->gdt.base + (next.ldt & ~7u) + 4);
        if ((l2 & DESC_S_MASK) || system_type(l2) != 2 || !(l2 & DESC_P_MASK))
            fault(env, EXCP0A_TSS, next.ldt);
        env->ldt.base = x86_desc_base(l1, l2);
        env->ldt.limit = x86_desc_limit(l1, l2);
        env->ldt.flags = l2;
    }

    if (!vm86)
        for (int seg : {R_CS, R_SS, R_ES, R_DS, R_FS, R_GS})
            x86_tss_load_seg(env, seg, next.segs[seg]);
    // The check has to wait for the CS limit, by which time the fault belongs to the new task.
    if (env->eip > env->segs[R_CS].limit)
        x86_raise_exception_err(env, EXCP0D_GPF, 0);

    // Breakpoints enabled for the old task only (local, not global) go.
    if (env->dr[7] & 0x55) {
        // Each breakpoint has a local and a global bit. DR7 = 0x0d removes breakpoint 0 (01) but
        // keeps breakpoint 1 (11), leaving 0x08 once the local bits are cleared.
        for (int i = 0; i < 4; i++)
            if (((env->dr[7] >> (2 * i)) & 3) == 1)
                x86_hw_breakpoint_remove(env, i);
        env->dr[7] &= ~0x55u;
    }
}
