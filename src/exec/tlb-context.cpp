// Address spaces of the soft TLB: the walks of the last few page-table bases kept across CR3
// writes, and brought back when a write returns to one of them while the page-table entries
// they read are unchanged.
#include <algorithm>
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"

namespace {

constexpr uint32_t CONTEXT_USED = 1;
constexpr uint32_t CONTEXT_NXE = 1u << 11;

// What else a walk's result depends on, besides the entries it read: a context is only taken
// up again under the same controls. Their changes flush the whole TLB anyway, but for EFER.NXE.
uint32_t paging_controls(const X86CPUState *cpu)
{
    return CONTEXT_USED | (cpu->cr[0] & CR0_WP_MASK) | (cpu->cr[4] & (CR4_PSE_MASK | CR4_PAE_MASK | CR4_PGE_MASK)) |
           ((cpu->efer & EFER_NXE) ? CONTEXT_NXE : 0);
}

bool entry_still_holds(const TlbContextEntry &e, bool pae)
{
    for (uint32_t i = 0; i < e.levels; i++) {
        uint64_t v = 0;
        memcpy(&v, e.entry_host[i], pae ? 8 : 4);
        if (v != e.entry_value[i])
            return false;
    }
    return true;
}

bool slot_maps(const SoftTlbEntry &e, uint32_t page)
{
    return (e.read_tag & TLB_TAG_MASK) == page || (e.write_tag & TLB_TAG_MASK) == page ||
           (e.code_tag & TLB_TAG_MASK) == page;
}

// Installs the context's walks that still hold, newest first, each page once per mode, and
// keeps only those, oldest first (the ring restarted after them). Nothing is moved when every
// walk is kept, as in a process that runs a while on the same pages.
void restore(X86CPUState *cpu, TlbContext &c)
{
    const bool pae = c.paging & CR4_PAE_MASK;
    TlbContextEntry *entries = c.entries;
    if (c.count == TLB_CONTEXT_ENTRIES && c.next)
        std::rotate(entries, entries + c.next, entries + TLB_CONTEXT_ENTRIES);  // oldest first
    bool dropped[TLB_CONTEXT_ENTRIES];
    bool any_dropped = false;
    for (uint32_t k = c.count; k-- > 0;) {
        const TlbContextEntry &e = entries[k];
        dropped[k] = slot_maps(cpu->tlb[e.mode][tlb_index(e.vaddr)], e.vaddr) || !entry_still_holds(e, pae);
        any_dropped |= dropped[k];
        if (!dropped[k] && !tlb_reinstall_entry(cpu, e.mode, e.vaddr, e.installed, e.io))
            tlb_install_entry(cpu, e.vaddr, e.paddr, e.prot, e.mode);
    }
    uint32_t kept = c.count;
    if (any_dropped) {
        kept = 0;
        for (uint32_t k = 0; k < c.count; k++)
            if (!dropped[k])
                entries[kept++] = entries[k];
    }
    c.count = kept;
    c.next = kept % TLB_CONTEXT_ENTRIES;
}

// The context of the running address space, found or taken over (the least recently used).
TlbContext &context_for(X86CPUState *cpu, uint32_t cr3, uint32_t paging, bool *found)
{
    TlbContext *oldest = &cpu->tlb_contexts[0];
    for (TlbContext &c : cpu->tlb_contexts) {
        if (c.paging == paging && c.cr3 == cr3) {
            *found = true;
            return c;
        }
        if (!c.paging || (oldest->paging && c.last_used < oldest->last_used))
            oldest = &c;
    }
    *found = false;
    oldest->cr3 = cr3;
    oldest->paging = paging;
    oldest->count = oldest->next = 0;
    return *oldest;
}

void make_current(X86CPUState *cpu, TlbContext &c)
{
    c.last_used = ++cpu->tlb_context_clock;
    cpu->tlb_context_current = unsigned(&c - cpu->tlb_contexts) + 1;
}

} // namespace

void tlb_switch_address_space(X86CPUState *cpu)
{
    tlb_flush_nonglobal(cpu);
    bool found;
    TlbContext &c = context_for(cpu, cpu->cr[3], paging_controls(cpu), &found);
    if (found)
        restore(cpu, c);
    make_current(cpu, c);
}

void tlb_context_note(X86CPUState *cpu, const X86PageTranslation &t, int mode)
{
    for (int i = 0; i < t.levels; i++)
        if (!t.entry_host[i])
            return;  // a table outside RAM: not checked later, so not kept
    const uint32_t paging = paging_controls(cpu);
    TlbContext *c = cpu->tlb_context_current ? &cpu->tlb_contexts[cpu->tlb_context_current - 1] : nullptr;
    if (!c || c->paging != paging || c->cr3 != cpu->cr[3]) {
        bool found;
        c = &context_for(cpu, cpu->cr[3], paging, &found);
        make_current(cpu, *c);
    }
    TlbContextEntry &e = c->entries[c->next];
    e.vaddr = t.vaddr;
    e.mode = uint16_t(mode);
    e.prot = uint16_t(t.prot);
    e.paddr = t.paddr;
    e.levels = uint32_t(t.levels);
    for (int i = 0; i < t.levels; i++) {
        e.entry_host[i] = t.entry_host[i];
        e.entry_value[i] = t.entry_value[i];
    }
    const unsigned slot = tlb_index(t.vaddr);
    e.installed = cpu->tlb[mode][slot];
    e.io = cpu->io_tlb[mode][slot];
    c->next = (c->next + 1) % TLB_CONTEXT_ENTRIES;
    if (c->count < TLB_CONTEXT_ENTRIES)
        c->count++;
}

void tlb_contexts_forget(X86CPUState *cpu)
{
    for (TlbContext &c : cpu->tlb_contexts)
        c.paging = 0;
    cpu->tlb_context_current = 0;
}
