// Paging: the page walk behind every soft-TLB miss (legacy 32-bit, PSE and PAE with NX), the
// side-effect-free walk for debuggers, CR0/CR3/CR4 writes with their TLB effects, and the A20 gate.
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/memory.h"
#include "exec/softmmu.h"

namespace {

constexpr uint64_t PG_NX_MASK = 1ULL << 63;
constexpr uint64_t PAE_PHYS_MASK = 0xfffffffffULL;  // 36-bit physical pages

enum class Fault { None, NotPresent, Reserved, Protection };

struct Rights {
    bool nx, user, rw;
};

// A20 applies to every physical address the walk forms; sign extension keeps bits 32-35.
inline uint64_t a20(const X86CPUState *env, uint64_t addr)
{
    return addr & (uint64_t)(int64_t)env->a20_mask;
}

// The rights checks, in the order the architecture takes them.
Fault check_rights(const X86CPUState *env, Rights r, int access, bool user)
{
    const bool write = access == X86_ACCESS_WRITE;
    if (access == X86_ACCESS_FETCH && r.nx)
        return Fault::Protection;
    if (user && !r.user)
        return Fault::Protection;
    if (user && write && !r.rw)
        return Fault::Protection;
    if (!user && write && !r.rw && (env->cr[0] & CR0_WP_MASK))
        return Fault::Protection;
    return Fault::None;
}

// Reads the page-table entry at addr (4 or 8 bytes) and records it as the walk's next level.
template <unsigned Bytes>
uint64_t read_entry(X86PageTranslation &t, uint64_t addr)
{
    const uint8_t *host = phys_ram_pointer(addr, Bytes);
    uint64_t v = 0;
    if (host)
        memcpy(&v, host, Bytes);
    else
        v = Bytes == 8 ? phys_load_u64(addr) : phys_load_u32(addr);
    t.entry_host[t.levels] = host;
    t.entry_value[t.levels++] = v;
    return v;
}

// The recorded value of the last entry read, once its accessed or dirty bits were set.
void note_marked(X86PageTranslation &t, uint32_t low)
{
    uint64_t &v = t.entry_value[t.levels - 1];
    v = (v & ~uint64_t(0xffffffff)) | low;
}

// Sets the accessed bit, and on a write the dirty bit, of the entry's low half when missing.
// The store does not count as a code-invalidating write. Returns the low half as it now is.
uint32_t mark_used(uint64_t entry_addr, uint32_t low, bool write)
{
    uint32_t want = low | PG_ACCESSED_MASK | (write ? PG_DIRTY_MASK : 0);
    if (want != low)
        phys_store_u32_notdirty(entry_addr, want);
    return want;
}

int tlb_protection(const X86CPUState *env, Rights r, uint32_t final_low, bool user)
{
    int prot = PAGE_READ;
    if (!r.nx)
        prot |= PAGE_EXEC;
    // A clean page is mapped read-only so that its first write misses and sets the dirty bit.
    bool writable = user ? r.rw : (r.rw || !(env->cr[0] & CR0_WP_MASK));
    if ((final_low & PG_DIRTY_MASK) && writable)
        prot |= PAGE_WRITE;
    return prot;
}

} // namespace

X86PageTranslation x86_page_translate(X86CPUState *env, uint32_t addr, int access, int mmu_idx)
{
    X86PageTranslation t{};
    t.vaddr = addr & PHYS_PAGE_MASK;
    const bool write = access == X86_ACCESS_WRITE, user = mmu_idx == 1;

    if (!(env->cr[0] & CR0_PG_MASK)) {
        // The A20 gate masks addresses without paging too: that is what makes 1 MB wrap to 0.
        t.paddr = a20(env, addr) & PHYS_PAGE_MASK;
        t.prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
        t.page_size = 4096;
        return t;
    }

    Fault fault = Fault::None;
    Rights rights{};
    uint64_t base = 0;
    uint32_t final_low = 0;
    if (env->cr[4] & CR4_PAE_MASK) {
        const bool nxe = env->efer & EFER_NXE;
        uint64_t pdpe_addr = a20(env, (env->cr[3] & ~0x1fu) + ((addr >> 27) & 0x18));
        uint64_t pdpe = read_entry<8>(t, pdpe_addr);
        uint64_t pde_addr = 0, pde = 0;
        if (!(pdpe & PG_PRESENT_MASK)) {
            fault = Fault::NotPresent;
        } else {
            pde_addr = a20(env, ((uint32_t)pdpe & PHYS_PAGE_MASK) + (((addr >> 21) & 0x1ff) << 3));
            pde = read_entry<8>(t, pde_addr);
            if (!(pde & PG_PRESENT_MASK))
                fault = Fault::NotPresent;
            else if ((pde & PG_NX_MASK) && !nxe)
                fault = Fault::Reserved;
        }
        if (fault == Fault::None && (pde & PG_PSE_MASK)) {
            // 2 MB page: the directory entry is the final entry.
            rights = {bool(pde & PG_NX_MASK), bool(pde & PG_USER_MASK), bool(pde & PG_RW_MASK)};
            fault = check_rights(env, rights, access, user);
            if (fault == Fault::None) {
                final_low = mark_used(pde_addr, (uint32_t)pde, write);
                note_marked(t, final_low);
                base = pde & ~0x1ff000ULL;
                t.page_size = 2 << 20;
            }
        } else if (fault == Fault::None) {
            note_marked(t, mark_used(pde_addr, (uint32_t)pde, false));
            uint64_t pte_addr = a20(env, ((uint32_t)pde & PHYS_PAGE_MASK) + (((addr >> 12) & 0x1ff) << 3));
            uint64_t pte = read_entry<8>(t, pte_addr);
            if (!(pte & PG_PRESENT_MASK)) {
                fault = Fault::NotPresent;
            } else if ((pte & PG_NX_MASK) && !nxe) {
                fault = Fault::Reserved;
            } else {
                rights = {bool((pde | pte) & PG_NX_MASK), bool(pde & pte & PG_USER_MASK),
                          bool(pde & pte & PG_RW_MASK)};
                fault = check_rights(env, rights, access, user);
                if (fault == Fault::None) {
                    final_low = mark_used(pte_addr, (uint32_t)pte, write);
                    note_marked(t, final_low);
                    base = pte;
                    t.page_size = 4096;
                }
            }
        }
        base &= PAE_PHYS_MASK;
    } else {
        uint64_t pde_addr = a20(env, (env->cr[3] & PHYS_PAGE_MASK) + ((addr >> 20) & 0xffc));
        uint32_t pde = uint32_t(read_entry<4>(t, pde_addr));
        if (!(pde & PG_PRESENT_MASK)) {
            fault = Fault::NotPresent;
        } else if ((pde & PG_PSE_MASK) && (env->cr[4] & CR4_PSE_MASK)) {
            // 4 MB page.
            rights = {false, bool(pde & PG_USER_MASK), bool(pde & PG_RW_MASK)};
            fault = check_rights(env, rights, access, user);
            if (fault == Fault::None) {
                final_low = mark_used(pde_addr, pde, write);
                note_marked(t, final_low);
                base = pde & ~0x3ff000u;
                t.page_size = 4 << 20;
            }
        } else {
            note_marked(t, mark_used(pde_addr, pde, false));
            uint64_t pte_addr = a20(env, (pde & PHYS_PAGE_MASK) + ((addr >> 10) & 0xffc));
            uint32_t pte = uint32_t(read_entry<4>(t, pte_addr));
            if (!(pte & PG_PRESENT_MASK)) {
                fault = Fault::NotPresent;
            } else {
                rights = {false, bool(pde & pte & PG_USER_MASK), bool(pde & pte & PG_RW_MASK)};
                fault = check_rights(env, rights, access, user);
                if (fault == Fault::None) {
                    final_low = mark_used(pte_addr, pte, write);
                    note_marked(t, final_low);
                    base = pte;
                    t.page_size = 4096;
                }
            }
        }
    }

    if (fault != Fault::None) {
        // A reserved-bit fault is found in a present entry, so it reports P as well as RSVD.
        uint32_t ec = fault == Fault::Protection ? PG_ERROR_P_MASK
                      : fault == Fault::Reserved ? PG_ERROR_RSVD_MASK | PG_ERROR_P_MASK
                                                 : 0;
        if (write)
            ec |= PG_ERROR_W_MASK;
        if (user)
            ec |= PG_ERROR_U_MASK;
        if (access == X86_ACCESS_FETCH && (env->efer & EFER_NXE) && (env->cr[4] & CR4_PAE_MASK))
            ec |= PG_ERROR_I_D_MASK;
        t.fault = 1;
        t.error_code = ec;
        return t;
    }

    t.prot = tlb_protection(env, rights, final_low, user);
    if ((final_low & PG_GLOBAL_MASK) && (env->cr[4] & CR4_PGE_MASK))
        t.prot |= PAGE_GLOBAL;
    // One 4 KB entry is installed even for a large page.
    t.paddr = (a20(env, base) & PAE_PHYS_MASK & ~0xfffULL) + ((addr & PHYS_PAGE_MASK) & (t.page_size - 1));
    return t;
}

int x86_page_walk(X86CPUState *env, uint32_t addr, int access, int mmu_idx)
{
    X86PageTranslation t = x86_page_translate(env, addr, access, mmu_idx);
    if (!t.fault) {
        tlb_install_entry(env, t.vaddr, t.paddr, t.prot, mmu_idx);
        if ((env->cr[0] & CR0_PG_MASK) && !(t.prot & PAGE_GLOBAL))
            tlb_context_note(env, t, mmu_idx);
        return 0;
    }
    // An SVM guest that intercepts #PF gets the address in EXITINFO2 and keeps its CR2.
    if (env->intercept_exceptions & (1u << EXCP0E_PAGE))
        phys_store_u64(env->vm_vmcb + 0x080, addr);
    else
        env->cr[2] = addr;
    env->exc_error_code = (int32_t)t.error_code;
    env->pending_exception = EXCP0E_PAGE;
    return 1;
}

uint64_t x86_debug_page_walk(X86CPUState *env, uint32_t addr)
{
    const uint64_t missing = ~0ULL;
    uint64_t base;
    uint32_t size = 4096;
    if (!(env->cr[0] & CR0_PG_MASK)) {
        base = a20(env, addr);
    } else if (env->cr[4] & CR4_PAE_MASK) {
        uint64_t pdpe = phys_load_u64(a20(env, (env->cr[3] & ~0x1fu) + ((addr >> 27) & 0x18)));
        if (!(pdpe & PG_PRESENT_MASK))
            return missing;
        uint64_t pde = phys_load_u64(a20(env, ((uint32_t)pdpe & PHYS_PAGE_MASK) + (((addr >> 21) & 0x1ff) << 3)));
        if (!(pde & PG_PRESENT_MASK))
            return missing;
        if (pde & PG_PSE_MASK) {
            base = pde & ~0x1ff000ULL;
            size = 2 << 20;
        } else {
            uint64_t pte = phys_load_u64(a20(env, ((uint32_t)pde & PHYS_PAGE_MASK) + (((addr >> 12) & 0x1ff) << 3)));
            if (!(pte & PG_PRESENT_MASK))
                return missing;
            base = pte;
        }
        base &= PAE_PHYS_MASK;
    } else {
        uint32_t pde = phys_load_u32(a20(env, (env->cr[3] & PHYS_PAGE_MASK) + ((addr >> 20) & 0xffc)));
        if (!(pde & PG_PRESENT_MASK))
            return missing;
        if ((pde & PG_PSE_MASK) && (env->cr[4] & CR4_PSE_MASK)) {
            base = pde & ~0x3ff000u;
            size = 4 << 20;
        } else {
            uint32_t pte = phys_load_u32(a20(env, (pde & PHYS_PAGE_MASK) + ((addr >> 10) & 0xffc)));
            if (!(pte & PG_PRESENT_MASK))
                return missing;
            base = pte;
        }
        base = a20(env, base);
    }
    return (base & ~0xfffULL) + ((addr & PHYS_PAGE_MASK) & (size - 1));
}

void x86_update_cr0(X86CPUState *env, uint32_t value)
{
    if ((value ^ env->cr[0]) & (CR0_PG_MASK | CR0_WP_MASK | CR0_PE_MASK))
        tlb_flush_all(env);
    env->cr[0] = value | CR0_ET_MASK;
    uint32_t h = env->hflags & ~(HFLAG_PE | HFLAG_MP | HFLAG_EM | HFLAG_TS);
    if (value & CR0_PE_MASK)
        h |= HFLAG_PE;
    else
        h |= HFLAG_ADDSEG;  // cleared again only by the next segment load
    h |= (value & (CR0_MP_MASK | CR0_EM_MASK | CR0_TS_MASK)) << 8;
    env->hflags = h;
}

void x86_update_cr3(X86CPUState *env, uint32_t value)
{
    env->cr[3] = value;
    if (env->cr[0] & CR0_PG_MASK)
        tlb_switch_address_space(env);
}

void x86_update_cr4(X86CPUState *env, uint32_t value)
{
    if ((value ^ env->cr[4]) & (CR4_PGE_MASK | CR4_PAE_MASK | CR4_PSE_MASK))
        tlb_flush_all(env);
    if (!(env->cpuid_features & CPUID_SSE))
        value &= ~CR4_OSFXSR_MASK;
    env->hflags = (env->hflags & ~HFLAG_OSFXSR) | ((value & CR4_OSFXSR_MASK) ? HFLAG_OSFXSR : 0);
    env->cr[4] = value;
}

void x86_set_a20(X86CPUState *env, int enabled)
{
    enabled = enabled != 0;
    if (((env->a20_mask >> 20) & 1) == enabled)
        return;
    // Blocks already chained past this point were translated under the old mapping.
    cpu_request_interrupt(env, INTREQ_EXITTB);
    env->a20_mask = enabled ? ~0 : ~(1 << 20);
    tlb_flush_all(env); // after the mask: the flush sets the direct window by it
}
