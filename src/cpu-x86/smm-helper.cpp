// System management mode: SMM entry with the 32-bit state-save area at the top of SMRAM, and RSM.
#include "cpu-x86/cpu.h"
#include "cpu-x86/helper-internal.h"
#include "exec/board-hooks.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/memory.h"

namespace {

// Moves the processor into and out of system management mode by copying its state to a save area
// addressed from SMBASE and back. x86_smm_enter stores the registers and segment caches there,
// then builds the state the handler starts in; rsm loads them from the same offsets. Segment
// caches pass through put_triple on the way out and get_triple on the way back, so a change to one
// must be matched in the other. HFLAG_SMM is set before the first store and cleared after the last
// load.
constexpr uint32_t SMM_REVISION_ID = 0x00020000;  // bit 17: SMBASE relocation
constexpr uint32_t SMM_CR0 = 0xfffc, SMM_CR3 = 0xfff8, SMM_EFLAGS = 0xfff4, SMM_EIP = 0xfff0, SMM_EDI = 0xffec,
                   SMM_EAX = 0xffd0, SMM_DR6 = 0xffcc, SMM_DR7 = 0xffc8, SMM_TR_SEL = 0xffc4,
                   SMM_LDTR_SEL = 0xffc0, SMM_SEG_SEL = 0xffa8, SMM_LDTR = 0xff78, SMM_GDTR_BASE = 0xff74,
                   SMM_GDTR_LIMIT = 0xff70, SMM_TR = 0xff5c, SMM_IDTR_BASE = 0xff58, SMM_IDTR_LIMIT = 0xff54,
                   SMM_CR4 = 0xff14, SMM_REVISION = 0xfefc, SMM_SMBASE = 0xfef8;

// Where segment i's attributes, limit and base words lie (attributes first).
uint32_t seg_triple(int i)
{
    // The two runs are not adjacent: segments 0 to 2 start at 0xff84 and 3 to 5 at 0xff2c, so i =
    // 4 gives 0xff2c + 12 = 0xff38.
    return i < 3 ? 0xff84 + 12 * (uint32_t)i : 0xff2c + 12 * (uint32_t)(i - 3);
}

// EAX at 0xffd0 up to EDI at 0xffec, in encoding order.
uint32_t reg_slot(int r)
{
    return SMM_EAX + 4 * (uint32_t)r;
}

void put_triple(uint32_t at, const X86SegmentCache &sc)
{
    // The mask drops descriptor bits 16-19, part of the limit, which the next word holds whole:
    // flags 0x00cf9b00 are saved as 0xc09b and come back as 0x00c09b00.
    phys_store_u32(at, (sc.flags >> 8) & 0xf0ff);
    phys_store_u32(at + 4, sc.limit);
    phys_store_u32(at + 8, sc.base);
}

X86SegmentCache get_triple(uint32_t at, uint32_t selector)
{
    return {selector & 0xffff, phys_load_u32(at + 8), phys_load_u32(at + 4), (phys_load_u32(at) & 0xf0ff) << 8};
}

} // namespace

void x86_smm_enter(X86CPUState *env)
{
    if (log_mask & LOG_INT) {
        fprintf(log_file, "SMM: enter\n");
        x86_cpu_dump_state(env, log_file, fprintf, X86_DUMP_CCOP);
    }
    // The flag goes up and the board is told before the first store, so the save runs with the
    // machine already in SMM.
    env->hflags |= HFLAG_SMM;
    cpu_board_hooks->smm_changed(env);

    const uint32_t sm = env->smbase;
    phys_store_u32(sm + SMM_CR0, env->cr[0]);
    phys_store_u32(sm + SMM_CR3, env->cr[3]);
    phys_store_u32(sm + SMM_EFLAGS, x86_compute_eflags(env));
    phys_store_u32(sm + SMM_EIP, env->eip);
    for (int r = 0; r < 8; r++)
        phys_store_u32(sm + reg_slot(r), env->regs[r]);
    phys_store_u32(sm + SMM_DR6, env->dr[6]);
    phys_store_u32(sm + SMM_DR7, env->dr[7]);
    phys_store_u32(sm + SMM_TR_SEL, env->tr.selector);
    phys_store_u32(sm + SMM_LDTR_SEL, env->ldt.selector);
    for (int i = 0; i < 6; i++) {
        phys_store_u32(sm + SMM_SEG_SEL + 4 * (uint32_t)i, env->segs[i].selector);
        put_triple(sm + seg_triple(i), env->segs[i]);
    }
    put_triple(sm + SMM_LDTR, env->ldt);
    phys_store_u32(sm + SMM_GDTR_BASE, env->gdt.base);
    phys_store_u32(sm + SMM_GDTR_LIMIT, env->gdt.limit);
    put_triple(sm + SMM_TR, env->tr);
    phys_store_u32(sm + SMM_IDTR_BASE, env->idt.base);
    phys_store_u32(sm + SMM_IDTR_LIMIT, env->idt.limit);
    phys_store_u32(sm + SMM_CR4, env->cr[4]);
    phys_store_u32(sm + SMM_REVISION, SMM_REVISION_ID);
    phys_store_u32(sm + SMM_SMBASE, env->smbase);

    env->eflags = 0;
    x86_load_eflags(env, 0x2, ~(CC_ALL | DF_MASK));
    env->cc_op = CC_OP_EFLAGS;
    // The base is passed separately, so it stays whole even where the selector is cut to 16 bits.
    // SMBASE 0x30000 gives selector 0x3000 and a first instruction at 0x38000.
    x86_cpu_load_seg_cache(env, R_CS, (env->smbase >> 4) & 0xffff, env->smbase, 0xffffffff, 0);
    env->eip = 0x8000;
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS})
        x86_cpu_load_seg_cache(env, seg, 0, 0, 0xffffffff, 0);
    // CR0 and CR4 are already in the save area, so changing them here loses nothing.
    x86_update_cr0(env, env->cr[0] & ~(CR0_PE_MASK | CR0_EM_MASK | CR0_TS_MASK | CR0_PG_MASK));
    x86_update_cr4(env, 0);
    env->dr[7] = 0x400;
}

void rsm()
{
    X86CPUState *env = cpu_current;
    // A local copy, because env->smbase may be replaced further down.
    const uint32_t sm = env->smbase;
    x86_update_cr0(env, phys_load_u32(sm + SMM_CR0));
    x86_update_cr3(env, phys_load_u32(sm + SMM_CR3));
    x86_load_eflags(env, phys_load_u32(sm + SMM_EFLAGS), ~(CC_ALL | DF_MASK));
    env->eip = phys_load_u32(sm + SMM_EIP);
    for (int r = 7; r >= 0; r--)
        env->regs[r] = phys_load_u32(sm + reg_slot(r));
    env->dr[6] = phys_load_u32(sm + SMM_DR6);
    env->dr[7] = phys_load_u32(sm + SMM_DR7);
    // Hidden parts come from the save area as stored; no descriptor table is read again.
    env->tr = get_triple(sm + SMM_TR, phys_load_u32(sm + SMM_TR_SEL));
    env->ldt = get_triple(sm + SMM_LDTR, phys_load_u32(sm + SMM_LDTR_SEL));
    env->gdt.base = phys_load_u32(sm + SMM_GDTR_BASE);
    env->gdt.limit = phys_load_u32(sm + SMM_GDTR_LIMIT);
    env->idt.base = phys_load_u32(sm + SMM_IDTR_BASE);
    env->idt.limit = phys_load_u32(sm + SMM_IDTR_LIMIT);
    for (int i = 0; i < 6; i++) {
        X86SegmentCache sc = get_triple(sm + seg_triple(i), phys_load_u32(sm + SMM_SEG_SEL + 4 * (uint32_t)i));
        x86_cpu_load_seg_cache(env, i, sc.selector, sc.base, sc.limit, sc.flags);
    }
    x86_update_cr4(env, phys_load_u32(sm + SMM_CR4));
    // The new base takes effect at the next entry. It is cut to a 32 KB boundary, so a stored
    // 0xa1234 becomes 0xa0000.
    if (phys_load_u32(sm + SMM_REVISION) & 0x20000)
        env->smbase = phys_load_u32(sm + SMM_SMBASE) & ~0x7fffu;
    env->hflags &= ~HFLAG_SMM;
    env->cc_op = CC_OP_EFLAGS;
    cpu_board_hooks->smm_changed(env);
    if (log_mask & LOG_INT) {
        fprintf(log_file, "SMM: after RSM\n");
        x86_cpu_dump_state(env, log_file, fprintf, X86_DUMP_CCOP);
    }
}
