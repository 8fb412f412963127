// The soft TLB: entry installation from the page walk, flushes, and the load, store and
// code-fetch slow paths with their page-crossing, unaligned and I/O cases.
#include "exec/softmmu.h"

#include <cstddef>
#include <cstring>
#include <emmintrin.h>
#include <utility>

#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/cpu-target.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/tb.h"
#include "tcg/tcg.h"

static_assert(offsetof(X86CPUState, tlb[0][1]) - offsetof(X86CPUState, tlb[0][0]) == 32);
static_assert(offsetof(X86CPUState, tlb[1][0]) - offsetof(X86CPUState, tlb[0][0]) == TCG_TLB_MODE_STRIDE);

namespace {

constexpr SoftTlbEntry empty_entry = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, ~uint64_t(0), {0, 0}};

// Entries move as two 16-byte halves, where the plain struct copy goes four bytes at a time: a
// CR3 write empties and puts back a few hundred.
inline void copy_entry(SoftTlbEntry &dst, const SoftTlbEntry &src)
{
    auto *d = reinterpret_cast<__m128i *>(&dst);
    const auto *s = reinterpret_cast<const __m128i *>(&src);
    const __m128i low = _mm_loadu_si128(s), high = _mm_loadu_si128(s + 1);
    _mm_storeu_si128(d, low);
    _mm_storeu_si128(d + 1, high);
}

// The lowest set bit of a non-zero mask, in two 32-bit halves: GCC makes a library call of a
// 64-bit count on this host.
inline unsigned lowest_bit64(uint64_t v)
{
    const uint32_t low = uint32_t(v);
    return low ? unsigned(__builtin_ctz(low)) : 32 + unsigned(__builtin_ctz(uint32_t(v >> 32)));
}

// Sets or clears bit i of a bit array of 32-bit words.
inline void set_bit_to(uint32_t *words, unsigned i, bool on)
{
    const uint32_t bit = 1u << (i % 32);
    words[i / 32] = on ? words[i / 32] | bit : words[i / 32] & ~bit;
}

bool entry_maps(const SoftTlbEntry &e, uint32_t page)
{
    return (e.read_tag & TLB_TAG_MASK) == page || (e.write_tag & TLB_TAG_MASK) == page ||
           (e.code_tag & TLB_TAG_MASK) == page;
}

bool entry_is_empty(const SoftTlbEntry &e)
{
    return e.read_tag == 0xffffffffu && e.write_tag == 0xffffffffu && e.code_tag == 0xffffffffu;
}

// Pages whose numbers share their low eight bits evict each other from the direct-mapped table;
// an entry pushed out goes to the victim entries (round robin), where a miss looks first.
void tlb_push_victim(X86CPUState *cpu, int mode, unsigned i)
{
    const SoftTlbEntry &e = cpu->tlb[mode][i];
    if (entry_is_empty(e))
        return;
    unsigned k = cpu->tlb_victim_next[mode]++ % SOFT_TLB_VICTIMS;
    copy_entry(cpu->tlb_victim[mode][k], e);
    cpu->io_tlb_victim[mode][k] = cpu->io_tlb[mode][i];
}

// One mode's entries outside the table (victims, page memos) that map page, emptied: its
// mapping changes or goes.
template <size_t N>
void tlb_drop_page(SoftTlbEntry (&entries)[N], uint32_t page)
{
    for (auto &e : entries)
        if (entry_maps(e, page))
            copy_entry(e, empty_entry);
}

template <size_t N>
void tlb_drop_page_all_modes(SoftTlbEntry (&entries)[SOFT_TLB_MODES][N], uint32_t page)
{
    for (auto &mode : entries)
        tlb_drop_page(mode, page);
}

template <size_t N>
void tlb_empty_all_modes(SoftTlbEntry (&entries)[SOFT_TLB_MODES][N])
{
    for (auto &mode : entries)
        for (auto &e : mode)
            copy_entry(e, empty_entry);
}

// An emptied page memo keeps its addend: the later accesses of a page group, which a check at
// the group's first access let through, use it without a look at the tags, and one of them may
// come after an access in between emptied the memo. The addend still maps the page as the check
// found it, into guest RAM, whose host memory is never unmapped.
void memo_empty(SoftTlbEntry &e)
{
    e.read_tag = e.write_tag = e.code_tag = e.rw_tag = 0xffffffffu;
}

void memos_drop_page(SoftTlbEntry (&memos)[SOFT_TLB_MEMOS], uint32_t page)
{
    for (auto &e : memos)
        if (entry_maps(e, page))
            memo_empty(e);
}

void memos_empty(X86CPUState *cpu)
{
    for (auto &mode : cpu->page_memo)
        for (auto &e : mode)
            memo_empty(e);
}

void jump_cache_clear(X86CPUState *cpu)
{
    for (uint64_t used = ~cpu->jump_cache_empty_groups; used; used &= used - 1) {
        const unsigned g = lowest_bit64(used);
        memset(&cpu->jump_cache[g * 64], 0, 64 * sizeof(cpu->jump_cache[0]));
        cpu->jump_cache_used[2 * g] = cpu->jump_cache_used[2 * g + 1] = 0;
    }
    cpu->jump_cache_empty_groups = ~uint64_t(0);
    cpu->jump_cache_far_count = 0;
}

// A CR3 write keeps the translations of global pages, so the entries of blocks made from one
// such page stay too (their pages' flushes still take them); blocks on two pages all go. Only
// the entries filled since the last flush are looked at.
void jump_cache_clear_nonglobal(X86CPUState *cpu)
{
    uint64_t empty = ~uint64_t(0);
    for (uint64_t used = ~cpu->jump_cache_empty_groups; used; used &= used - 1) {
        const unsigned g = lowest_bit64(used);
        bool kept = false;
        for (unsigned w = 2 * g; w < 2 * g + 2; w++) {
            const uint32_t drop = cpu->jump_cache_used[w] & ~cpu->jump_cache_global[w];
            for (uint32_t d = drop; d; d &= d - 1)
                cpu->jump_cache[w * 32 + unsigned(__builtin_ctz(d))] = nullptr;
            cpu->jump_cache_used[w] &= ~drop;
            kept |= cpu->jump_cache_used[w] != 0;
        }
        if (kept)
            empty &= ~(uint64_t(1) << g);
    }
    cpu->jump_cache_empty_groups = empty;
    cpu->jump_cache_far_count = 0;
}

// Whether blocks in the jump cache may have been made from code on the page (beyond their own
// page and the next).
bool jump_cache_far_page(const X86CPUState *cpu, uint32_t page)
{
    const uint32_t n = cpu->jump_cache_far_count;
    if (n > JUMP_CACHE_FAR_PAGES)
        return true;
    for (uint32_t i = 0; i < n; i++)
        if (cpu->jump_cache_far_pages[i] == page)
            return true;
    return false;
}

// Most flushes (CR3 writes) come a few dozen refills after the one before: only the slots
// and the jump cache groups filled since then are rewritten. With keep_global the slots of
// global pages and the jump cache entries of blocks on them stay; the victims and the page
// memos always go.
void flush_entries(X86CPUState *cpu, bool keep_global)
{
    cpu->current_block = nullptr;
    for (int m = 0; m < SOFT_TLB_MODES; m++) {
        for (unsigned w = 0; w < SOFT_TLB_SIZE / 32; w++) {
            const uint32_t kept = keep_global ? cpu->tlb_global_slots[m][w] : 0;
            for (uint32_t used = ~cpu->tlb_empty_slots[m][w] & ~kept; used; used &= used - 1)
                copy_entry(cpu->tlb[m][w * 32 + unsigned(__builtin_ctz(used))], empty_entry);
            cpu->tlb_empty_slots[m][w] = ~kept;
            cpu->tlb_global_slots[m][w] = kept;
        }
    }
    tlb_empty_all_modes(cpu->tlb_victim);
    memos_empty(cpu);
    // Every change of the physical map and of the A20 gate comes with a full flush. With A20
    // masked, an address in the window is not the RAM page of that address.
    cpu->direct_ram_limit = 0;
    if (cpu->a20_mask == -1 && phys_direct_window_size >= 8)
        cpu->direct_ram_limit = phys_direct_window_size - 7;
    cpu->direct_ram_addend = phys_direct_window_addend;
    if (keep_global)
        jump_cache_clear_nonglobal(cpu);
    else
        jump_cache_clear(cpu);
    tb_cache.tlb_flush_count++;
}

// Marks TLB slot i of mode as holding a global page or not.
void mark_slot_global(X86CPUState *cpu, int mode, unsigned i, bool global)
{
    set_bit_to(cpu->tlb_global_slots[mode], i, global);
}

} // namespace

void jump_cache_note_fill(X86CPUState *cpu, unsigned j, const TranslatedBlock *tb)
{
    const int mode = x86_mmu_index(cpu);
    const unsigned i = tlb_index(tb->pc);
    const bool global = tb->page_addr[1] == TB_NO_PAGE && cpu->tlb[mode][i].code_tag == (tb->pc & PHYS_PAGE_MASK) &&
                        ((cpu->tlb_global_slots[mode][i / 32] >> (i % 32)) & 1);
    set_bit_to(cpu->jump_cache_global, j, global);
    set_bit_to(cpu->jump_cache_used, j, true);
}

void tlb_flush_all(X86CPUState *cpu)
{
    flush_entries(cpu, false);
    tlb_contexts_forget(cpu);
}

void tlb_flush_nonglobal(X86CPUState *cpu) { flush_entries(cpu, true); }

void tlb_flush_all_cpus()
{
    // A device register written from a block remaps memory under running code. The flush makes
    // the CPU forget the block it runs, through which interrupt and exit requests unchain it:
    // chained code looping on by itself would never see them again. Unchained first, it comes
    // back to the loop at its next jump.
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        cpu_unchain_current(cpu);
        tlb_flush_all(cpu);
    }
}

void tlb_flush_one_page(X86CPUState *cpu, uint32_t vaddr)
{
    cpu->current_block = nullptr;
    uint32_t page = vaddr & PHYS_PAGE_MASK;
    unsigned i = tlb_index(page);
    for (auto &mode : cpu->tlb) {
        SoftTlbEntry &e = mode[i];
        if (entry_maps(e, page))
            copy_entry(e, empty_entry);
    }
    tlb_drop_page_all_modes(cpu->tlb_victim, page);
    for (auto &memos : cpu->page_memo)
        memos_drop_page(memos, page);
    // A block that starts on the page before may run into this one.
    for (uint32_t p : {page - PHYS_PAGE_SIZE, page}) {
        unsigned j = jump_cache_page_index(p);
        memset(&cpu->jump_cache[j], 0, 64 * sizeof(cpu->jump_cache[0]));
    }
    if (cpu->jump_cache_far_count && jump_cache_far_page(cpu, page))
        jump_cache_clear(cpu);
}

unsigned tlb_bytes_per_cpu()
{
    const X86CPUState *c = nullptr;
    return unsigned(sizeof c->tlb + sizeof c->io_tlb + sizeof c->tlb_victim + sizeof c->io_tlb_victim +
                    sizeof c->page_memo + sizeof c->tlb_empty_slots + sizeof c->tlb_global_slots +
                    sizeof c->jump_cache + sizeof c->jump_cache_used + sizeof c->jump_cache_global +
                    sizeof c->tlb_contexts);
}

int tlb_install_entry(X86CPUState *cpu, uint32_t vaddr, uint64_t paddr, int prot, int mode)
{
    vaddr &= PHYS_PAGE_MASK;
    paddr &= ~uint64_t(0xfff);
    uint32_t word = PHYS_UNASSIGNED;
    uint64_t io_base = paddr;
    if (PhysPageEntry *p = phys_page_find(paddr)) {
        word = p->offset_word;
        io_base = p->region_offset;
    }
    uint32_t address = vaddr;
    bool io = phys_word_is_io(word);
    if (io)
        address |= TLB_MMIO;
    // RAM-like pages get a host address; I/O pages never use the addend.
    uintptr_t host = io ? 0 : uintptr_t(ram_offset_to_host(word & PHYS_PAGE_MASK));

    uint64_t v;
    if (phys_word_is_ram(word))
        v = (word & PHYS_PAGE_MASK) | PHYS_NOTDIRTY;
    else if ((word & 0xfff) <= PHYS_ROM)
        v = (word & PHYS_PAGE_MASK) | PHYS_ROM;
    else
        v = (word & 0xfff) + io_base;
    uint32_t code_address = address;
    // Data accesses to a watched page go through the watch slot; fetches stay direct.
    for (WatchpointRecord *w = cpu->watchpoint_list.first; w; w = w->next) {
        if ((w->address & PHYS_PAGE_MASK) == vaddr) {
            v = uint32_t(io_mem_watch_slot) + paddr;
            address |= TLB_MMIO;
        }
    }
    unsigned i = tlb_index(vaddr);
    SoftTlbEntry &e = cpu->tlb[mode][i];
    cpu->tlb_empty_slots[mode][i / 32] &= ~(1u << (i % 32));
    mark_slot_global(cpu, mode, i, prot & TLB_PROT_GLOBAL);
    // A refill of the same page replaces its entry; another page's goes to the victims. No
    // older copy of this page stays among this mode's.
    if (!entry_maps(e, vaddr))
        tlb_push_victim(cpu, mode, i);
    tlb_drop_page(cpu->tlb_victim[mode], vaddr);
    memos_drop_page(cpu->page_memo[mode], vaddr);
    cpu->io_tlb[mode][i] = v - vaddr;
    e.addend = uint32_t(host - vaddr);
    e.read_tag = (prot & TLB_PROT_READ) ? address : 0xffffffffu;
    e.code_tag = (prot & TLB_PROT_EXEC) ? code_address : 0xffffffffu;
    if (!(prot & TLB_PROT_WRITE))
        e.write_tag = 0xffffffffu;
    else if ((word & 0xfff) == PHYS_ROM || (word & PHYS_ROMD))
        e.write_tag = address | TLB_MMIO;
    else if (phys_word_is_ram(word) && !ram_dirty_is_full(word))
        e.write_tag = address | TLB_NOTDIRTY;
    else
        e.write_tag = address;
    return 0;
}

bool tlb_reinstall_entry(X86CPUState *cpu, int mode, uint32_t vaddr, const SoftTlbEntry &entry, uint64_t io)
{
    const uint32_t target = uint32_t(io) + vaddr;  // a RAM page's offset with PHYS_NOTDIRTY
    if (cpu->watchpoint_list.first || (target & 0xfff) != PHYS_NOTDIRTY)
        return false;
    // Plain tags only: the page itself or none (a write tag possibly not-dirty).
    for (uint32_t tag : {entry.read_tag, entry.code_tag, entry.write_tag & ~TLB_NOTDIRTY})
        if (tag != vaddr && tag != (0xffffffffu & ~TLB_NOTDIRTY) && tag != 0xffffffffu)
            return false;
    const unsigned i = tlb_index(vaddr);
    SoftTlbEntry &e = cpu->tlb[mode][i];
    // The flush emptied the memos and the victims; the victims since hold only entries this
    // reinstalling pushed there (not the slots it found empty, which would push those out).
    const bool empty = (cpu->tlb_empty_slots[mode][i / 32] >> (i % 32)) & 1;
    if (!empty && !entry_maps(e, vaddr))
        tlb_push_victim(cpu, mode, i);
    cpu->tlb_empty_slots[mode][i / 32] &= ~(1u << (i % 32));
    mark_slot_global(cpu, mode, i, false);
    copy_entry(e, entry);
    if (entry.write_tag != 0xffffffffu)
        e.write_tag = ram_dirty_is_full(target & PHYS_PAGE_MASK) ? vaddr : vaddr | TLB_NOTDIRTY;
    cpu->io_tlb[mode][i] = io;
    return true;
}

namespace {

void mark_notdirty(SoftTlbEntry &e, uintptr_t host, uint32_t length)
{
    uint32_t tag = e.write_tag;
    if (tag & 0xfff)
        return;
    if (uint32_t((tag & PHYS_PAGE_MASK) + uint32_t(e.addend) - host) < length) {
        e.write_tag = (tag & PHYS_PAGE_MASK) | TLB_NOTDIRTY;
        e.rw_tag = 0xffffffffu;
    }
}

template <size_t N>
void mark_notdirty_all_modes(SoftTlbEntry (&entries)[SOFT_TLB_MODES][N], uintptr_t host, uint32_t length)
{
    for (auto &mode : entries)
        for (auto &e : mode)
            mark_notdirty(e, host, length);
}

// The table's slots filled since the last flush only (the others hold no entry): resets come
// often, for every block made on a fresh code page and every run of pages a migration sends.
void mark_notdirty_filled_slots(X86CPUState *cpu, uintptr_t host, uint32_t length)
{
    for (int m = 0; m < SOFT_TLB_MODES; m++)
        for (unsigned w = 0; w < SOFT_TLB_SIZE / 32; w++)
            for (uint32_t used = ~cpu->tlb_empty_slots[m][w]; used; used &= used - 1)
                mark_notdirty(cpu->tlb[m][w * 32 + unsigned(__builtin_ctz(used))], host, length);
}

} // namespace

void tlb_mark_notdirty_range(uintptr_t host, uint32_t length)
{
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        mark_notdirty_filled_slots(cpu, host, length);
        mark_notdirty_all_modes(cpu->tlb_victim, host, length);
        mark_notdirty_all_modes(cpu->page_memo, host, length);
    }
}

void tlb_set_dirty_current()
{
    X86CPUState *cpu = cpu_current;
    if (!cpu)
        return;
    uint32_t page = cpu->mem_io_guest_addr & PHYS_PAGE_MASK;
    unsigned i = tlb_index(page);
    for (auto &mode : cpu->tlb)
        if (mode[i].write_tag == (page | TLB_NOTDIRTY))
            mode[i].write_tag = page;
}

void tlb_fill_or_fault(uint32_t addr, int kind, int mode, uintptr_t host_pc)
{
    X86CPUState *cpu = cpu_current;
    if (cpu_target_hooks->page_walk(cpu, addr, kind, mode) == 0)
        return;
    if (host_pc) {
        if (TranslatedBlock *tb = tb_find_by_host_pc(host_pc))
            tb_restore_state(tb, cpu, host_pc);
    }
    cpu_target_hooks->raise_exception_err(cpu, cpu->pending_exception, cpu->exc_error_code);
}

namespace {

// Tags and I/O of one access kind.
enum class Access { Load, Store, Fetch };

inline uint32_t entry_tag(const SoftTlbEntry &e, Access a)
{
    return a == Access::Load ? e.read_tag : a == Access::Store ? e.write_tag : e.code_tag;
}

constexpr int access_kind(Access a) { return a == Access::Load ? 0 : a == Access::Store ? 1 : 2; }

// A victim hit is the common miss (two pages sharing a slot, used in turn): the entries change
// places in 16-byte halves, as copy_entry moves one.
inline void swap_entries(SoftTlbEntry &a, SoftTlbEntry &b)
{
    auto *pa = reinterpret_cast<__m128i *>(&a), *pb = reinterpret_cast<__m128i *>(&b);
    __m128i a0 = _mm_loadu_si128(pa), a1 = _mm_loadu_si128(pa + 1);
    __m128i b0 = _mm_loadu_si128(pb), b1 = _mm_loadu_si128(pb + 1);
    _mm_storeu_si128(pa, b0);
    _mm_storeu_si128(pa + 1, b1);
    _mm_storeu_si128(pb, a0);
    _mm_storeu_si128(pb + 1, a1);
}

// On a miss: the entry for addr's page among the victims, swapped into the table's slot i (the
// entry there becomes the victim), or else the refill through the page walk.
void tlb_refill(X86CPUState *cpu, uint32_t addr, Access a, int mode, unsigned i, uintptr_t host_pc)
{
    const uint32_t page = addr & PHYS_PAGE_MASK;
    for (unsigned k = 0; k < SOFT_TLB_VICTIMS; k++) {
        SoftTlbEntry &v = cpu->tlb_victim[mode][k];
        if ((entry_tag(v, a) & TLB_TAG_MASK) == page) {
            swap_entries(v, cpu->tlb[mode][i]);
            std::swap(cpu->io_tlb_victim[mode][k], cpu->io_tlb[mode][i]);
            // Victims keep no mark of a global page: the entry back in the slot counts as not
            // global, and a CR3 write drops it.
            mark_slot_global(cpu, mode, i, false);
            return;
        }
    }
    tlb_fill_or_fault(addr, access_kind(a), mode, host_pc);
}

// The slot and handler address of an I/O access, recorded for the watch and not-dirty slots.
// Under -icount a device access in the middle of a block first recompiles the block to end here.
struct IoTarget {
    unsigned slot;
    uint64_t phys;
};

IoTarget io_prepare(X86CPUState *cpu, int mode, uint32_t addr, uintptr_t host_pc)
{
    uint64_t v = cpu->io_tlb[mode][tlb_index(addr)];
    IoTarget t = {phys_word_slot(uint32_t(v)), (v & ~uint64_t(0xfff)) + addr};
    cpu->mem_io_host_pc = host_pc;
    cpu->mem_io_guest_addr = addr;
    // Only generated code can be recompiled: an access made by a run-time helper (string
    // instructions, port-to-memory copies) goes ahead rather than ending the machine.
    if (t.slot > 3 && icount_mode && cpu->current_block && !cpu->io_allowed && tb_find_by_host_pc(host_pc))
        cpu_io_recompile(cpu, host_pc);
    return t;
}

template <unsigned Bytes>
uint64_t io_read(X86CPUState *cpu, int mode, uint32_t addr, uintptr_t host_pc)
{
    auto [slot, phys] = io_prepare(cpu, mode, addr, host_pc);
    if constexpr (Bytes == 8) {
        uint64_t lo = io_mem_read(slot, 2, phys);
        uint64_t hi = io_mem_read(slot, 2, phys + 4);
        return lo | (hi << 32);
    } else {
        // Handlers answer 32 bits; callers expect the access zero-extended.
        uint32_t v = io_mem_read(slot, Bytes == 1 ? 0 : Bytes == 2 ? 1 : 2, phys);
        return Bytes == 4 ? v : v & ((1u << (8 * Bytes)) - 1);
    }
}

template <unsigned Bytes>
void io_write(X86CPUState *cpu, int mode, uint32_t addr, uint64_t value, uintptr_t host_pc)
{
    auto [slot, phys] = io_prepare(cpu, mode, addr, host_pc);
    if constexpr (Bytes == 8) {
        io_mem_write(slot, 2, phys, uint32_t(value));
        io_mem_write(slot, 2, phys + 4, uint32_t(value >> 32));
    } else {
        io_mem_write(slot, Bytes == 1 ? 0 : Bytes == 2 ? 1 : 2, phys, uint32_t(value));
    }
}

template <unsigned Bytes>
uint64_t host_read(uintptr_t p)
{
    if constexpr (Bytes == 1) {
        return *reinterpret_cast<const uint8_t *>(p);
    } else {
        // The host is little-endian x86: unaligned host loads are fine.
        if constexpr (Bytes == 2) {
            uint16_t v;
            memcpy(&v, reinterpret_cast<const void *>(p), 2);
            return v;
        } else if constexpr (Bytes == 4) {
            uint32_t v;
            memcpy(&v, reinterpret_cast<const void *>(p), 4);
            return v;
        } else {
            uint64_t v;
            memcpy(&v, reinterpret_cast<const void *>(p), 8);
            return v;
        }
    }
}

template <unsigned Bytes>
void host_write(uintptr_t p, uint64_t value)
{
    if constexpr (Bytes == 1) {
        *reinterpret_cast<uint8_t *>(p) = uint8_t(value);
    } else if constexpr (Bytes == 2) {
        uint16_t v = uint16_t(value);
        memcpy(reinterpret_cast<void *>(p), &v, 2);
    } else if constexpr (Bytes == 4) {
        uint32_t v = uint32_t(value);
        memcpy(reinterpret_cast<void *>(p), &v, 4);
    } else {
        memcpy(reinterpret_cast<void *>(p), &value, 8);
    }
}

template <unsigned Bytes, Access A>
uint64_t load(uint32_t addr, int mode, uintptr_t host_pc)
{
    X86CPUState *cpu = cpu_current;
    unsigned i = tlb_index(addr);
    uint32_t tag;
    const int intent = A == Access::Load ? mode & MMU_WRITE_INTENT : 0;
    mode &= ~MMU_WRITE_INTENT;
    // With write intent the entry is first made to hold what the store will need, a write
    // fault coming before anything is read; the read then goes by the read tag the same fill
    // installed, and the store's own slow path deals with not-dirty and code pages.
    while (intent && (addr & PHYS_PAGE_MASK) != (cpu->tlb[mode][i].write_tag & TLB_TAG_MASK))
        tlb_refill(cpu, addr, Access::Store, mode, i, host_pc);
    while ((addr & PHYS_PAGE_MASK) != ((tag = entry_tag(cpu->tlb[mode][i], A)) & TLB_TAG_MASK))
        tlb_refill(cpu, addr, A, mode, i, host_pc);
    if (tag & 0xfff) {
        if (!(addr & (Bytes - 1)))
            return io_read<Bytes>(cpu, mode, addr, host_pc);
    } else if ((addr & 0xfff) + Bytes - 1 < 4096) {
        return host_read<Bytes>(uintptr_t(addr) + uintptr_t(cpu->tlb[mode][i].addend));
    }
    if constexpr (Bytes == 1) {
        return 0;  // unreachable: a byte is always aligned and inside its page
    } else {
        // Two aligned halves, the lower first; each can fault or reach I/O on its own.
        uint32_t a = addr & ~(Bytes - 1);
        uint64_t lo = load<Bytes, A>(a, mode | intent, host_pc);
        uint64_t hi = load<Bytes, A>(a + Bytes, mode | intent, host_pc);
        unsigned k = (addr & (Bytes - 1)) * 8;
        uint64_t v = (lo >> k) | (hi << (Bytes * 8 - k));
        return Bytes == 8 ? v : v & ((uint64_t(1) << (Bytes * 8)) - 1);
    }
}

template <unsigned Bytes>
void store(uint32_t addr, uint64_t value, int mode, uintptr_t host_pc)
{
    X86CPUState *cpu = cpu_current;
    unsigned i = tlb_index(addr);
    uint32_t tag;
    while ((addr & PHYS_PAGE_MASK) != ((tag = cpu->tlb[mode][i].write_tag) & TLB_TAG_MASK))
        tlb_refill(cpu, addr, Access::Store, mode, i, host_pc);
    if (tag & 0xfff) {
        if (!(addr & (Bytes - 1))) {
            io_write<Bytes>(cpu, mode, addr, value, host_pc);
            return;
        }
    } else if ((addr & 0xfff) + Bytes - 1 < 4096) {
        host_write<Bytes>(uintptr_t(addr) + uintptr_t(cpu->tlb[mode][i].addend), value);
        return;
    }
    // Both pages are checked first, the lower one first, so that a fault comes before any byte
    // is written and names the faulting page's first byte, as on hardware; the bytes then go
    // from the highest address down.
    for (uint32_t a : {addr, (addr + Bytes - 1) & PHYS_PAGE_MASK}) {
        unsigned j = tlb_index(a);
        while ((a & PHYS_PAGE_MASK) != (cpu->tlb[mode][j].write_tag & TLB_TAG_MASK))
            tlb_refill(cpu, a, Access::Store, mode, j, host_pc);
    }
    for (int b = int(Bytes) - 1; b >= 0; b--)
        store<1>(addr + unsigned(b), (value >> (8 * b)) & 0xff, mode, host_pc);
}

// The calling block's return address minus one: a point inside its code.
#define MMU_RETADDR (uintptr_t(__builtin_return_address(0)) - 1)

} // namespace

uint32_t mmu_load_u8(uint32_t addr, int mode) { return uint32_t(load<1, Access::Load>(addr, mode, MMU_RETADDR)); }
uint32_t mmu_load_u16(uint32_t addr, int mode) { return uint32_t(load<2, Access::Load>(addr, mode, MMU_RETADDR)); }
uint32_t mmu_load_u32(uint32_t addr, int mode) { return uint32_t(load<4, Access::Load>(addr, mode, MMU_RETADDR)); }
uint64_t mmu_load_u64(uint32_t addr, int mode) { return load<8, Access::Load>(addr, mode, MMU_RETADDR); }
void mmu_store_u8(uint32_t addr, uint32_t value, int mode) { store<1>(addr, value, mode, MMU_RETADDR); }
void mmu_store_u16(uint32_t addr, uint32_t value, int mode) { store<2>(addr, value, mode, MMU_RETADDR); }
void mmu_store_u32(uint32_t addr, uint32_t value, int mode) { store<4>(addr, value, mode, MMU_RETADDR); }
void mmu_store_u64(uint32_t addr, uint64_t value, int mode) { store<8>(addr, value, mode, MMU_RETADDR); }

void mmu_fill_page_group(uint32_t first, uint32_t span, int memo)
{
    X86CPUState *cpu = cpu_current;
    const uintptr_t host_pc = MMU_RETADDR;
    const int mode = memo & 0xff, slot = memo >> 16;
    const uint32_t page = first & PHYS_PAGE_MASK;
    const uint32_t lowest = first - (span & TCG_GROUP_SPAN_MAX);
    const uint32_t highest = first + ((span >> TCG_GROUP_SPAN_ABOVE_SHIFT) & TCG_GROUP_SPAN_MAX);
    // The first access's own refill, as its miss path would make it (a store's when it stores or
    // reads with write intent): a fault it raises belongs to its instruction. A later access's
    // page is not walked here, since its fault must come at its own instruction.
    const unsigned i = tlb_index(first);
    if (span & TCG_GROUP_SPAN_FIRST_WRITES) {
        while (page != (cpu->tlb[mode][i].write_tag & TLB_TAG_MASK))
            tlb_refill(cpu, first, Access::Store, mode, i, host_pc);
    }
    while (page != (cpu->tlb[mode][i].read_tag & TLB_TAG_MASK))
        tlb_refill(cpu, first, Access::Load, mode, i, host_pc);
    const SoftTlbEntry &e = cpu->tlb[mode][i];
    // A group that stores needs the page's writes as plain memory as well; no refill is made
    // here for a later store, since its fault (or its dirty bit) belongs to that store.
    if ((lowest & PHYS_PAGE_MASK) != page || (highest & PHYS_PAGE_MASK) != page || e.read_tag != page ||
        ((span & TCG_GROUP_SPAN_WRITES) && e.write_tag != page))
        cpu_recompile_without_page_groups(cpu, host_pc);
    SoftTlbEntry &m = cpu->page_memo[mode][slot];
    m.read_tag = e.read_tag;
    m.write_tag = e.write_tag;
    m.rw_tag = e.read_tag == e.write_tag ? e.read_tag : 0xffffffffu;
    m.addend = e.addend;
}

void mmu_store_for(uint32_t addr, uint32_t value, int size_code, int mode, uintptr_t host_pc)
{
    switch (size_code) {
    case 0: store<1>(addr, value, mode, host_pc); break;
    case 1: store<2>(addr, value, mode, host_pc); break;
    default: store<4>(addr, value, mode, host_pc); break;
    }
}

uint32_t code_fetch_u8(uint32_t addr, int mode) { return uint32_t(load<1, Access::Fetch>(addr, mode, 0)); }
uint32_t code_fetch_u16(uint32_t addr, int mode) { return uint32_t(load<2, Access::Fetch>(addr, mode, 0)); }
uint32_t code_fetch_u32(uint32_t addr, int mode) { return uint32_t(load<4, Access::Fetch>(addr, mode, 0)); }
uint64_t code_fetch_u64(uint32_t addr, int mode) { return load<8, Access::Fetch>(addr, mode, 0); }
