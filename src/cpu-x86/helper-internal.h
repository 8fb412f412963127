// Pieces the CPU core's helpers share and nothing else uses: supervisor-mode accesses and the
// stack that interrupt frames and far transfers push and pop.
#pragma once

#include <cstdint>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"

// Descriptor-table, TSS, interrupt-frame and far-transfer stack accesses are supervisor accesses
// whatever the CPL.
constexpr int X86_KERNEL_MODE = 0;

inline uint32_t x86_kernel_ld16(uint32_t addr)
{
    return mmu_load_u16(addr, X86_KERNEL_MODE);
}
inline uint32_t x86_kernel_ld32(uint32_t addr)
{
    return mmu_load_u32(addr, X86_KERNEL_MODE);
}
inline void x86_kernel_st16(uint32_t addr, uint32_t v)
{
    mmu_store_u16(addr, v, X86_KERNEL_MODE);
}
inline void x86_kernel_st32(uint32_t addr, uint32_t v)
{
    mmu_store_u32(addr, v, X86_KERNEL_MODE);
}

// A stack being worked on: its base, the offset that moves, and the mask of its size. ESP is
// written back only when the whole operation has succeeded.
struct X86Stack {
    uint32_t base;
    uint32_t sp;
    uint32_t mask;

    static uint32_t mask_of(uint32_t flags) { return (flags & DESC_B_MASK) ? 0xffffffffu : 0xffffu; }
    // The current SS:ESP.
    static X86Stack current(const X86CPUState *env)
    {
        return {env->segs[R_SS].base, env->regs[R_ESP], mask_of(env->segs[R_SS].flags)};
    }

    void push16(uint32_t v)
    {
        sp -= 2;
        x86_kernel_st16(base + (sp & mask), v);
    }
    void push32(uint32_t v)
    {
        sp -= 4;
        x86_kernel_st32(base + (sp & mask), v);
    }
    void push(bool wide, uint32_t v) { wide ? push32(v) : push16(v); }
    uint32_t pop16()
    {
        uint32_t v = x86_kernel_ld16(base + (sp & mask));
        sp += 2;
        return v;
    }
    uint32_t pop32()
    {
        uint32_t v = x86_kernel_ld32(base + (sp & mask));
        sp += 4;
        return v;
    }
    uint32_t pop(bool wide) { return wide ? pop32() : pop16(); }
    // ESP with this stack's pointer in the bits its size covers.
    void write_back(X86CPUState *env) const { env->regs[R_ESP] = (env->regs[R_ESP] & ~mask) | (sp & mask); }
};

inline int x86_cpl(const X86CPUState *env)
{
    return env->hflags & HFLAG_CPL_MASK;
}

inline void x86_set_cpl(X86CPUState *env, int cpl)
{
    env->hflags = (env->hflags & ~HFLAG_CPL_MASK) | (uint32_t)cpl;
}

inline int x86_desc_dpl(uint32_t e2)
{
    return (e2 >> DESC_DPL_SHIFT) & 3;
}
