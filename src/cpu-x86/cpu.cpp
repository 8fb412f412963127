// Segment-cache loads and the hidden flags they keep in step.
#include "cpu-x86/cpu.h"

void x86_cpu_load_seg_cache(X86CPUState *env, int seg_reg, uint32_t selector, uint32_t base,
                            uint32_t limit, uint32_t flags)
{
    X86SegmentCache *sc = &env->segs[seg_reg];
    sc->selector = selector;
    sc->base = base;
    sc->limit = limit;
    sc->flags = flags;

    uint32_t hflags = env->hflags;
    if (seg_reg == R_CS)
        hflags = (hflags & ~HFLAG_CS32) | ((flags & DESC_B_MASK) ? HFLAG_CS32 : 0);
    hflags = (hflags & ~HFLAG_SS32) | ((env->segs[R_SS].flags & DESC_B_MASK) ? HFLAG_SS32 : 0);
    // Outside 32-bit protected-mode code every data access adds its segment base; inside it
    // only a nonzero DS, ES or SS base forces the additions.
    bool addseg;
    if (!(env->cr[0] & CR0_PE_MASK) || (env->eflags & VM_MASK) || !(hflags & HFLAG_CS32))
        addseg = true;
    else
        addseg = (env->segs[R_DS].base | env->segs[R_ES].base | env->segs[R_SS].base) != 0;
    env->hflags = (hflags & ~HFLAG_ADDSEG) | (addseg ? HFLAG_ADDSEG : 0);
}
