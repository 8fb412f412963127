// Breakpoint and watchpoint lists of each CPU, the watch slot's hit check, and single-step mode.
#include "exec/breakpoint.h"

#include <cstdio>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/cpu-target.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb.h"

namespace {

// The lists are doubly linked through the address of the previous link; a zero-filled head is
// an empty list.
template <typename Record, typename List>
void list_insert(List &list, Record *r)
{
    if (!list.last)
        list.last = &list.first;
    if (r->flags & BP_GDB) {
        r->next = list.first;
        if (r->next)
            r->next->prev_link = &r->next;
        else
            list.last = &r->next;
        list.first = r;
        r->prev_link = &list.first;
    } else {
        r->next = nullptr;
        r->prev_link = list.last;
        *list.last = r;
        list.last = &r->next;
    }
}

template <typename Record, typename List>
void list_remove(List &list, Record *r)
{
    if (r->next)
        r->next->prev_link = r->prev_link;
    else
        list.last = r->prev_link;
    *r->prev_link = r->next;
}

// Drops the translated code holding the byte at pc so it is translated again with (or
// without) the breakpoint check.
void breakpoint_invalidate(X86CPUState *cpu, uint32_t pc)
{
    uint64_t phys = cpu_target_hooks->debug_page_walk(cpu, pc);
    if (phys == ~uint64_t(0))
        return;  // not mapped: no code of this address can have been translated
    uint32_t word = phys_page_lookup(phys);
    uint32_t ram = (word & PHYS_PAGE_MASK) | (pc & 0xfff);
    tb_invalidate_range(ram, uint64_t(ram) + 1, 0);
}

} // namespace

int breakpoint_insert(X86CPUState *cpu, uint32_t pc, int flags, BreakpointRecord **out)
{
    BreakpointRecord *bp = new BreakpointRecord{pc, flags, nullptr, nullptr};
    list_insert(cpu->breakpoint_list, bp);
    breakpoint_invalidate(cpu, pc);
    if (out)
        *out = bp;
    return 0;
}

int breakpoint_remove(X86CPUState *cpu, uint32_t pc, int flags)
{
    for (BreakpointRecord *bp = cpu->breakpoint_list.first; bp; bp = bp->next) {
        if (bp->pc == pc && bp->flags == flags) {
            breakpoint_remove_ref(cpu, bp);
            return 0;
        }
    }
    return -2;
}

void breakpoint_remove_ref(X86CPUState *cpu, BreakpointRecord *bp)
{
    list_remove(cpu->breakpoint_list, bp);
    breakpoint_invalidate(cpu, bp->pc);
    delete bp;
}

void breakpoint_remove_all(X86CPUState *cpu, int mask)
{
    for (BreakpointRecord *bp = cpu->breakpoint_list.first, *next; bp; bp = next) {
        next = bp->next;
        if (bp->flags & mask)
            breakpoint_remove_ref(cpu, bp);
    }
}

int watchpoint_insert(X86CPUState *cpu, uint32_t address, uint32_t length, int flags, WatchpointRecord **out)
{
    if ((length != 1 && length != 2 && length != 4 && length != 8) || (address & (length - 1))) {
        fprintf(stderr, "orva: tried to set invalid watchpoint at %08x, len=%u\n", address, length);
        return -22;
    }
    WatchpointRecord *wp = new WatchpointRecord{address, uint32_t(-int32_t(length)), flags, nullptr, nullptr};
    list_insert(cpu->watchpoint_list, wp);
    tlb_flush_one_page(cpu, address);
    tb_invalidate_loads_cannot_fault();
    if (flags & BP_WATCH_READ)
        tb_invalidate_extra_code();
    if (out)
        *out = wp;
    return 0;
}

int watchpoint_remove(X86CPUState *cpu, uint32_t address, uint32_t length, int flags)
{
    uint32_t mask = uint32_t(-int32_t(length));
    for (WatchpointRecord *wp = cpu->watchpoint_list.first; wp; wp = wp->next) {
        if (wp->address == address && wp->length_mask == mask && (wp->flags & ~BP_WATCHPOINT_HIT) == (flags & ~BP_WATCHPOINT_HIT)) {
            watchpoint_remove_ref(cpu, wp);
            return 0;
        }
    }
    return -2;
}

void watchpoint_remove_ref(X86CPUState *cpu, WatchpointRecord *wp)
{
    list_remove(cpu->watchpoint_list, wp);
    tlb_flush_one_page(cpu, wp->address);
    if (cpu->hit_watchpoint == wp)
        cpu->hit_watchpoint = nullptr;
    delete wp;
}

bool watchpoints_exist()
{
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        if (cpu->watchpoint_list.first)
            return true;
    return false;
}

void watchpoint_remove_all(X86CPUState *cpu, int mask)
{
    for (WatchpointRecord *wp = cpu->watchpoint_list.first, *next; wp; wp = next) {
        next = wp->next;
        if (wp->flags & mask)
            watchpoint_remove_ref(cpu, wp);
    }
}

void check_watchpoint(uint32_t offset, uint32_t length_mask, int kind)
{
    X86CPUState *cpu = cpu_current;
    if (!cpu)
        return;
    if (cpu->hit_watchpoint) {
        // The access is being re-executed in its own block: let it complete, then stop.
        cpu_request_interrupt(cpu, INTREQ_DEBUG);
        return;
    }
    uint32_t v = (cpu->mem_io_guest_addr & PHYS_PAGE_MASK) + offset;
    for (WatchpointRecord *wp = cpu->watchpoint_list.first; wp; wp = wp->next) {
        bool match = (v == (wp->address & length_mask) || (v & wp->length_mask) == wp->address) && (wp->flags & kind);
        if (!match) {
            wp->flags &= ~BP_WATCHPOINT_HIT;
            continue;
        }
        wp->flags |= BP_WATCHPOINT_HIT;
        if (cpu->hit_watchpoint)
            continue;
        cpu->hit_watchpoint = wp;
        TranslatedBlock *tb = tb_find_by_host_pc(cpu->mem_io_host_pc);
        if (!tb) {
            // The access comes from a run-time helper, which has stored EIP already: let it
            // complete and stop at the next block boundary instead of ending the machine (the
            // guest can place watchpoints itself through its debug registers).
            cpu_request_interrupt(cpu, INTREQ_DEBUG);
            return;
        }
        tb_restore_state(tb, cpu, cpu->mem_io_host_pc);
        // Leaving the block: an exit request from a signal must not unchain it meanwhile.
        cpu->current_block = nullptr;
        tb_invalidate(tb, TB_NO_PAGE);
        uint32_t cs_base = cpu->segs[R_CS].base;
        tb_generate(cpu, cs_base + cpu->eip, cs_base, x86_block_flags(cpu), 1);
        cpu_restart_loop(cpu);
    }
}

void cpu_set_single_step(X86CPUState *cpu, int mode)
{
    if (cpu->single_step_mode != mode) {
        cpu->single_step_mode = mode;
        tb_flush_all(cpu);
    }
}
