// Protected-mode segmentation: descriptor fetches, segment-register loads with their checks,
// LAR/LSL/VERR/VERW, LTR and LLDT, and the stricter loads of a task switch.
#include "cpu-x86/cpu.h"
#include "cpu-x86/helper-internal.h"
#include "exec/cpu-loop.h"

namespace {

// Selectors are cut to 16 bits, null ones are handled apart, and the rest are looked up as two
// 32-bit words, e1 (low) and e2 (high), from which base, limit and rights are decoded. The loads
// test kind and privilege first, then the present bit, and fill a cache in env once those tests
// have passed; a failed test raises an exception and does not return. The probing instructions
// make similar tests but report through ZF. LLDT fills env->ldt, which then serves the selectors
// that have bit 2 set.
constexpr uint32_t DESC_CODE_CONFORMING = DESC_CS_MASK | DESC_C_MASK;

bool is_conforming_code(uint32_t e2)
{
    return (e2 & DESC_CODE_CONFORMING) == DESC_CODE_CONFORMING;
}

int system_type(uint32_t e2)
{
    return (e2 >> DESC_TYPE_SHIFT) & 15;
}

// The error code drops the RPL bits but keeps the table bit: selector 0x2b gives 0x28. Callers
// depend on this not returning, since they go on to use e1 and e2 without another test.
[[noreturn]] void fault(X86CPUState *env, int vector, uint32_t selector)
{
    x86_raise_exception_err(env, vector, (int)(selector & 0xfffc));
}

// GDT-only descriptor fetch for LTR and LLDT.
void gdt_descriptor(X86CPUState *env, uint32_t selector, uint32_t *e1, uint32_t *e2)
{
    // Bit 2 would name the LDT, so it is refused. The last byte of the 8-byte entry must lie
    // within the limit: limit 0x17 admits selector 0x10 but not 0x18.
    if ((selector & 4) || (selector & 0xfff8) + 7 > env->gdt.limit)
        fault(env, EXCP0D_GPF, selector);
    uint32_t addr = env->gdt.base + (selector & 0xfff8);
    *e1 = x86_kernel_ld32(addr);
    *e2 = x86_kernel_ld32(addr + 4);
}

// The shared validity test of VERR, VERW, LAR and LSL; never raises but for page faults.
enum class Probe { Read, Write, Rights, Limit };

// e1 and e2 are filled only when the table lookup succeeds, so callers may read them only after a
// true result. The present bit is not examined here.
bool probe(X86CPUState *env, uint32_t selector, Probe kind, uint32_t *e1, uint32_t *e2)
{
    selector &= 0xffff;
    if ((selector & 0xfffc) == 0 || !x86_load_descriptor(env, selector, e1, e2))
        return false;
    const int rpl = selector & 3, dpl = x86_desc_dpl(*e2), cpl = x86_cpl(env);
    // The segment may not be more privileged than the caller or the selector's RPL: CPL 0 with RPL
    // 3 and DPL 0 gives false.
    const bool privileged = dpl >= cpl && dpl >= rpl;
    if (!(*e2 & DESC_S_MASK)) {
        if (kind == Probe::Read || kind == Probe::Write)
            return false;
        // LAR accepts TSSs, LDTs and gates; LSL only the descriptors that have a limit.
        const uint32_t allowed = kind == Probe::Rights ? 0x1a3e : 0xa0e;
        // Each mask bit stands for the system type of that number: 0x1a3e has bits 1 to 5, 9, 11
        // and 12, while 0xa0e lacks 4, 5 and 12, the gates.
        const int type = system_type(*e2);
        return type <= 12 && ((allowed >> type) & 1) && privileged;
    }
    const bool code = *e2 & DESC_CS_MASK;
    switch (kind) {
    case Probe::Read:
        if (code && !(*e2 & DESC_R_MASK))
            return false;
        return (code && is_conforming_code(*e2)) || privileged;
    case Probe::Write:
        return !code && privileged && (*e2 & DESC_W_MASK);
    case Probe::Rights:
    case Probe::Limit:
        return is_conforming_code(*e2) || privileged;
    }
    return false;
}

// The lazily kept flags are computed in full before cc_src is overwritten, so the flags other than
// ZF carry over.
void set_zf(X86CPUState *env, bool ok)
{
    uint32_t f = x86_cc_compute_all(env, env->cc_op);
    env->cc_src = ok ? (f | CC_Z) : (f & ~CC_Z);
}

} // namespace

// Expects a selector already cut to 16 bits and does not treat null specially. On false, e1 and e2
// are left unset. After a null LLDT the limit is 0, so every LDT lookup fails here.
bool x86_load_descriptor(X86CPUState *env, uint32_t selector, uint32_t *e1, uint32_t *e2)
{
    const X86SegmentCache *dt = (selector & 4) ? &env->ldt : &env->gdt;
    uint32_t index = selector & ~7u;
    if (index + 7 > dt->limit)
        return false;
    *e1 = x86_kernel_ld32(dt->base + index);
    *e2 = x86_kernel_ld32(dt->base + index + 4);
    return true;
}

// The base is scattered over three fields: e1 = 0x5678ffff and e2 = 0x12cf9a34 give 0x12345678.
uint32_t x86_desc_base(uint32_t e1, uint32_t e2)
{
    return (e1 >> 16) | ((e2 & 0xff) << 16) | (e2 & 0xff000000);
}

uint32_t x86_desc_limit(uint32_t e1, uint32_t e2)
{
    uint32_t limit = (e1 & 0xffff) | (e2 & 0x000f0000);
    // With the granularity bit the limit counts 4 KB units, and the low 12 bits are filled with
    // ones: 0xfffff becomes 0xffffffff, and 0 becomes 0xfff.
    return (e2 & DESC_G_MASK) ? (limit << 12) | 0xfff : limit;
}

void load_seg(int seg, uint32_t selector)
{
    X86CPUState *env = cpu_current;
    selector &= 0xffff;
    if ((selector & 0xfffc) == 0) {
        if (seg == R_SS)
            x86_raise_exception_err(env, EXCP0D_GPF, 0);
        x86_cpu_load_seg_cache(env, seg, selector, 0, 0, 0);
        return;
    }
    uint32_t e1, e2;
    if (!x86_load_descriptor(env, selector, &e1, &e2) || !(e2 & DESC_S_MASK))
        fault(env, EXCP0D_GPF, selector);
    const int rpl = selector & 3, dpl = x86_desc_dpl(e2), cpl = x86_cpl(env);
    if (seg == R_SS) {
        if ((e2 & (DESC_CS_MASK | DESC_W_MASK)) != DESC_W_MASK || rpl != cpl || dpl != rpl)
            fault(env, EXCP0D_GPF, selector);
    } else {
        // The code bit without the read bit means execute-only code, which cannot be read through
        // a data register. Read-only data passes.
        if ((e2 & (DESC_CS_MASK | DESC_R_MASK)) == DESC_CS_MASK)
            fault(env, EXCP0D_GPF, selector);
        if (!is_conforming_code(e2) && (dpl < cpl || dpl < rpl))
            fault(env, EXCP0D_GPF, selector);
    }
    // Tested after the privilege rules, so an absent segment that also breaks them raises #GP
    // instead.
    if (!(e2 & DESC_P_MASK))
        fault(env, seg == R_SS ? EXCP0C_STACK : EXCP0B_NOSEG, selector);
    if (!(e2 & DESC_A_MASK)) {
        // The bit is set in the local copy first, so the table and the cache receive the same
        // word.
        e2 |= DESC_A_MASK;
        const X86SegmentCache *dt = (selector & 4) ? &env->ldt : &env->gdt;
        x86_kernel_st32(dt->base + (selector & ~7u) + 4, e2);
    }
    x86_cpu_load_seg_cache(env, seg, selector, x86_desc_base(e1, e2), x86_desc_limit(e1, e2), e2);
}

void x86_tss_load_seg(X86CPUState *env, int seg, uint32_t selector)
{
    selector &= 0xffff;
    if ((selector & 0xfffc) == 0) {
        if (seg == R_CS || seg == R_SS)
            x86_raise_exception_err(env, EXCP0A_TSS, 0);
        // Unlike load_seg, which stores an empty segment for null, this leaves the register's
        // cache as the caller set it.
        return;
    }
    uint32_t e1, e2;
    if (!x86_load_descriptor(env, selector, &e1, &e2) || !(e2 & DESC_S_MASK))
        fault(env, EXCP0A_TSS, selector);
    const int rpl = selector & 3, dpl = x86_desc_dpl(e2), cpl = x86_cpl(env);
    if (seg == R_CS) {
        if (!(e2 & DESC_CS_MASK) || dpl != rpl)
            fault(env, EXCP0A_TSS, selector);
    } else if (seg == R_SS) {
        // SS must be writable data whose DPL equals both the RPL and the CPL in force at the time
        // of this call.
        if ((e2 & (DESC_CS_MASK | DESC_W_MASK)) != DESC_W_MASK || dpl != cpl || dpl != rpl)
            fault(env, EXCP0A_TSS, selector);
    } else {
        if ((e2 & (DESC_CS_MASK | DESC_R_MASK)) == DESC_CS_MASK)
            fault(env, EXCP0A_TSS, selector);
        if (!is_conforming_code(e2) && (dpl < cpl || dpl < rpl))
            fault(env, EXCP0A_TSS, selector);
    }
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, selector);
    x86_cpu_load_seg_cache(env, seg, selector, x86_desc_base(e1, e2), x86_desc_limit(e1, e2), e2);
}

void verr(uint32_t selector)
{
    X86CPUState *env = cpu_current;
    uint32_t e1, e2;
    set_zf(env, probe(env, selector, Probe::Read, &e1, &e2));
}

void verw(uint32_t selector)
{
    X86CPUState *env = cpu_current;
    uint32_t e1, e2;
    set_zf(env, probe(env, selector, Probe::Write, &e1, &e2));
}

uint32_t lar(uint32_t selector)
{
    X86CPUState *env = cpu_current;
    uint32_t e1, e2;
    bool ok = probe(env, selector, Probe::Rights, &e1, &e2);
    set_zf(env, ok);
    // Keeps the access byte and the four flag bits above the limit nibble; base and limit bits are
    // masked out.
    return ok ? e2 & 0x00f0ff00 : 0;
}

uint32_t lsl(uint32_t selector)
{
    X86CPUState *env = cpu_current;
    uint32_t e1, e2;
    bool ok = probe(env, selector, Probe::Limit, &e1, &e2);
    set_zf(env, ok);
    // A valid limit can itself be 0, so only ZF tells success from failure.
    return ok ? x86_desc_limit(e1, e2) : 0;
}

void ltr(uint32_t selector)
{
    X86CPUState *env = cpu_current;
    selector &= 0xffff;
    if ((selector & 0xfffc) == 0) {
        env->tr = {selector, 0, 0, 0};
        return;
    }
    uint32_t e1, e2;
    gdt_descriptor(env, selector, &e1, &e2);
    const int type = system_type(e2);
    // Only the available TSS types, 1 and 9, are accepted. Since loading marks the descriptor
    // busy, a second LTR of the same selector raises #GP.
    if ((e2 & DESC_S_MASK) || (type != 1 && type != 9))
        fault(env, EXCP0D_GPF, selector);
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, selector);
    // The cache keeps the available type; only the descriptor in memory turns busy.
    env->tr.base = x86_desc_base(e1, e2);
    env->tr.limit = x86_desc_limit(e1, e2);
    env->tr.flags = e2;
    x86_kernel_st32(env->gdt.base + (selector & 0xfff8) + 4, e2 | DESC_TSS_BUSY_MASK);
    env->tr.selector = selector;
}

void lldt(uint32_t selector)
{
    X86CPUState *env = cpu_current;
    selector &= 0xffff;
    if ((selector & 0xfffc) == 0) {
        // Base and limit of zero leave an empty table, so later selectors that name the LDT fail
        // their limit check.
        env->ldt.base = 0;
        env->ldt.limit = 0;
        env->ldt.selector = selector;
        return;
    }
    uint32_t e1, e2;
    gdt_descriptor(env, selector, &e1, &e2);
    if ((e2 & DESC_S_MASK) || system_type(e2) != 2)
        fault(env, EXCP0D_GPF, selector);
    if (!(e2 & DESC_P_MASK))
        fault(env, EXCP0B_NOSEG, selector);
    env->ldt.base = x86_desc_base(e1, e2);
    env->ldt.limit = x86_desc_limit(e1, e2);
    env->ldt.flags = e2;
    env->ldt.selector = selector;
}
