// The translated-block cache's indexes: block allocation, the physical hash, per-page block
// lists and code bitmaps, chaining and unchaining of direct jumps, invalidation when guest code
// is written, the flush, and lookups by guest pc and by host code address.
#include <cstdlib>
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/cpu-target.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb-internal.h"

TbCacheInfo tb_cache;
TranslatedBlock *tb_blocks;
int blocks_invalidated;
TbOpInfo tb_op_info[TB_OP_INFO_SIZE];

namespace {

const TbFrontEnd *front_end;
TranslatedBlock *tb_hash[TB_HASH_SIZE];
// Code records by RAM offset: 1024 arrays of 1024 pages, allocated when first needed.
CodePageInfo *code_pages[1024];

inline TranslatedBlock *tag_ptr(uintptr_t t) { return reinterpret_cast<TranslatedBlock *>(t & ~TB_TAG_MASK); }
inline int tag_of(uintptr_t t) { return int(t & TB_TAG_MASK); }
inline uintptr_t tagged(TranslatedBlock *tb, int n) { return reinterpret_cast<uintptr_t>(tb) | uintptr_t(n); }

CodePageInfo *code_page_alloc(uint32_t ram)
{
    CodePageInfo *&table = code_pages[ram >> 22];
    if (!table) {
        table = static_cast<CodePageInfo *>(calloc(1024, sizeof(CodePageInfo)));
        if (!table)
            abort();
    }
    return &table[(ram >> 12) & 0x3ff];
}

void code_page_clear_bitmap(CodePageInfo *p)
{
    free(p->code_bitmap);
    p->code_bitmap = nullptr;
    p->write_count = 0;
}

void page_list_remove(uintptr_t *link, TranslatedBlock *tb)
{
    while (*link) {
        TranslatedBlock *t = tag_ptr(*link);
        int n = tag_of(*link);
        if (t == tb) {
            *link = t->page_next[n];
            return;
        }
        link = &t->page_next[n];
    }
}

void build_code_bitmap(CodePageInfo *p)
{
    p->code_bitmap = static_cast<uint8_t *>(calloc(512, 1));
    if (!p->code_bitmap)
        abort();
    for (uintptr_t t = p->first; t; t = tag_ptr(t)->page_next[tag_of(t)]) {
        unsigned start, end;
        tb_page_range(tag_ptr(t), tag_of(t), start, end);
        for (unsigned i = start; i < end; i++)
            p->code_bitmap[i >> 3] |= uint8_t(1u << (i & 7));
    }
}

// Takes exit n of tb out of its target's list of incoming jumps; returns the target.
TranslatedBlock *jump_remove(TranslatedBlock *tb, int n)
{
    const uintptr_t next = tb->jump_next[n];
    if (!next)
        return nullptr;
    *tb->jump_prev[n] = next;
    if (tag_of(next) != TB_LIST_END)
        tag_ptr(next)->jump_prev[tag_of(next)] = tb->jump_prev[n];
    tb->jump_next[n] = 0;
    return tb->jump_dest[n];
}

void patch_jump(TranslatedBlock *tb, int n, uint8_t *dest)
{
    if (tb->jump_patch_offset[n] == TB_NO_JUMP)
        return;
    uint8_t *field = tb->host_code + tb->jump_patch_offset[n];
    int32_t disp = int32_t(dest - (field + 4));
    // One aligned-or-not 32-bit store: a concurrently running block sees the old or the new
    // displacement, never a mix (x86 stores within a cache line are atomic).
    __atomic_store_n(reinterpret_cast<int32_t *>(field), disp, __ATOMIC_RELAXED);
}

} // namespace

void tb_set_front_end(const TbFrontEnd *fe) { front_end = fe; }

const TbFrontEnd *tb_front_end() { return front_end; }

// The page the block's own code ends on (its first for a block of no bytes).
static uint32_t last_code_page(const TranslatedBlock *tb)
{
    return (tb->pc + (tb->size ? tb->size - 1u : 0u)) & PHYS_PAGE_MASK;
}

uint32_t tb_second_page(const TranslatedBlock *tb)
{
    const uint32_t first = tb->pc & PHYS_PAGE_MASK;
    if (last_code_page(tb) != first)
        return first + PHYS_PAGE_SIZE;
    if (tb->extra_size && (tb->extra_pc & PHYS_PAGE_MASK) != first)
        return tb->extra_pc & PHYS_PAGE_MASK;
    return TB_NO_PAGE;
}

// Whether the block's own code runs into a second page.
static bool code_on_two_pages(const TranslatedBlock *tb) { return last_code_page(tb) != (tb->pc & PHYS_PAGE_MASK); }

void tb_page_range(const TranslatedBlock *tb, int n, unsigned &start, unsigned &end)
{
    const uint32_t page = n == 0 ? tb->pc & PHYS_PAGE_MASK : tb_second_page(tb);
    if (n == 0) {
        start = tb->pc & 0xfff;
        end = start + tb->size < 4096 ? start + tb->size : 4096;
    } else if (last_code_page(tb) == page) {
        start = 0;
        end = (tb->pc + tb->size) & 0xfff;
    } else {
        start = end = 0;
    }
    if (tb->extra_size && (tb->extra_pc & PHYS_PAGE_MASK) == page) {
        const unsigned first = tb->extra_pc & 0xfff, last = first + tb->extra_size;
        if (start == end || first < start)
            start = first;
        if (last > end)
            end = last;
    }
}

CodePageInfo *tb_code_page(uint32_t ram)
{
    CodePageInfo *table = code_pages[ram >> 22];
    return table ? &table[(ram >> 12) & 0x3ff] : nullptr;
}

TranslatedBlock *tb_alloc(uint32_t pc)
{
    if (tb_cache.block_count >= tb_cache.block_max ||
        tb_cache.code_ptr >= tb_cache.code_start + tb_cache.code_usable)
        return nullptr;
    TranslatedBlock *tb = &tb_blocks[tb_cache.block_count++];
    memset(tb, 0, sizeof(*tb));
    tb->pc = pc;
    return tb;
}

void tb_free(TranslatedBlock *tb)
{
    // Only the newest block can be taken back (with its code).
    if (tb_cache.block_count && tb == &tb_blocks[tb_cache.block_count - 1]) {
        tb_forget_restores();
        tb_cache.code_ptr = tb->host_code - tb->code_offset;
        tb_cache.block_count--;
    }
}

void tb_reset_jump(TranslatedBlock *tb, int n)
{
    if (tb->jump_return_offset[n] != TB_NO_JUMP)
        patch_jump(tb, n, tb->host_code + tb->jump_return_offset[n]);
}

void tb_link(TranslatedBlock *tb, uint32_t phys, uint32_t phys2)
{
    TranslatedBlock *&bucket = tb_hash[tb_hash_bucket(phys, tb->pc)];
    tb->hash_next = bucket;
    bucket = tb;
    tb->page_addr[0] = phys & PHYS_PAGE_MASK;
    tb->page_addr[1] = phys2 == TB_NO_PAGE ? TB_NO_PAGE : phys2 & PHYS_PAGE_MASK;
    for (int n = 0; n < 2; n++) {
        if (tb->page_addr[n] == TB_NO_PAGE)
            continue;
        CodePageInfo *p = code_page_alloc(tb->page_addr[n]);
        bool had_code = p->first != 0;
        tb->page_next[n] = p->first;
        p->first = tagged(tb, n);
        code_page_clear_bitmap(p);
        // From now on every guest write to the page traps so the code can be invalidated.
        if (!had_code)
            ram_dirty_reset_range(tb->page_addr[n], tb->page_addr[n] + PHYS_PAGE_SIZE, DIRTY_CODE);
    }
    tb->jump_first = tagged(tb, TB_LIST_END);
    for (int n = 0; n < TB_JUMP_SLOTS; n++) {
        tb->jump_next[n] = 0;
        tb_reset_jump(tb, n);
    }
}

// Invalidating source's pages unchains its jumps, but a page of the target that is not one of
// them may come to map elsewhere meanwhile: a jump onto another page goes through the target's
// checked entry, one into a block whose code runs on into a page of its own through the
// checked entry's jump-cache test alone. Null: the target has no such entry.
static uint8_t *tb_chain_entry(const TranslatedBlock *source, const TranslatedBlock *target)
{
    if (code_on_two_pages(target) && !(tb_jump_stays_on_pages(source, target->pc) &&
                                       tb_jump_stays_on_pages(source, last_code_page(target))))
        return target->entry_cache_check ? target->host_code - target->entry_cache_check : nullptr;
    if (!tb_jump_stays_on_pages(source, target->pc))
        return target->entry_check ? target->host_code - target->entry_check : nullptr;
    return target->host_code;
}

bool tb_chain_needs_remake(const TranslatedBlock *source, int n, const TranslatedBlock *target)
{
    return tb_exit_chainable(source, n) && !(target->cflags & CF_COUNT_MASK) && !tb_chain_entry(source, target);
}

bool tb_exit_chainable(const TranslatedBlock *source, int n)
{
    if (source->exit_guarded && n < 2)
        return !source->jump_next[0] || !source->jump_next[1] || source->exit_guard_changes < TB_GUARD_CHANGES_MAX;
    return !source->jump_next[n] && source->jump_return_offset[n] != TB_NO_JUMP;
}

namespace {

// The slot a guarded exit chains: a free one, else the one chained longer ago, unchained.
int guarded_exit_slot(TranslatedBlock *source)
{
    for (int n = 0; n < 2; n++)
        if (!source->jump_next[n])
            return n;
    const int n = source->exit_guard_changes++ & 1;
    jump_remove(source, n);
    tb_reset_jump(source, n);
    return n;
}

} // namespace

void tb_chain(TranslatedBlock *source, int n, TranslatedBlock *target)
{
    if (!tb_exit_chainable(source, n))
        return;
    uint8_t *entry = tb_chain_entry(source, target);
    if (!entry)
        return;
    if (source->exit_guarded && n < 2) {
        n = guarded_exit_slot(source);
        source->exit_guard_eip[n] = target->pc - target->cs_base;
    }
    patch_jump(source, n, entry);
    const uintptr_t first = target->jump_first;
    source->jump_next[n] = first;
    source->jump_prev[n] = &target->jump_first;
    source->jump_dest[n] = target;
    if (tag_of(first) != TB_LIST_END)
        tag_ptr(first)->jump_prev[tag_of(first)] = &source->jump_next[n];
    target->jump_first = tagged(source, n);
}

bool tb_jump_stays_on_pages(const TranslatedBlock *source, uint32_t pc)
{
    const uint32_t page = pc & PHYS_PAGE_MASK;
    return page == (source->pc & PHYS_PAGE_MASK) || page == last_code_page(source);
}

namespace {

// All of a block's jumps are undone before any of their targets is followed: chained code can
// lead back to the block, and a visit made on the way round, finding it not current, would undo a
// guarded slot without following it, so the current block's own visit would miss that slot's
// target (and a loop there would run on past the request).
void unchain_from(TranslatedBlock *tb, bool current)
{
    TranslatedBlock *targets[TB_JUMP_SLOTS];
    for (int n = 0; n < TB_JUMP_SLOTS; n++) {
        targets[n] = jump_remove(tb, n);
        if (targets[n])
            tb_reset_jump(tb, n);
    }
    for (int n = 0; n < TB_JUMP_SLOTS; n++)
        if (targets[n] && (current || !tb->exit_guarded || n >= 2)) // side exits are direct ones
            unchain_from(targets[n], false);
}

} // namespace

void tb_unchain_recursive(TranslatedBlock *tb) { unchain_from(tb, true); }

void tb_invalidate(TranslatedBlock *tb, uint32_t skip_page)
{
    tb_share_forget(tb);
    TranslatedBlock **link = &tb_hash[tb_hash_bucket(tb->page_addr[0] + (tb->pc & 0xfff), tb->pc)];
    while (*link && *link != tb)
        link = &(*link)->hash_next;
    if (*link)
        *link = tb->hash_next;

    for (int n = 0; n < 2; n++) {
        if (tb->page_addr[n] == TB_NO_PAGE || tb->page_addr[n] == skip_page)
            continue;
        CodePageInfo *p = tb_code_page(tb->page_addr[n]);
        if (!p)
            continue;
        page_list_remove(&p->first, tb);
        code_page_clear_bitmap(p);
    }
    blocks_invalidated = 1;

    unsigned j = jump_cache_index(tb->pc);
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        if (cpu->jump_cache[j] == tb)
            cpu->jump_cache[j] = nullptr;

    for (int n = 0; n < TB_JUMP_SLOTS; n++)
        jump_remove(tb, n);
    for (uintptr_t e = tb->jump_first; tag_of(e) != TB_LIST_END;) {
        TranslatedBlock *src = tag_ptr(e);
        int n = tag_of(e);
        e = src->jump_next[n];
        tb_reset_jump(src, n);
        src->jump_next[n] = 0;
    }
    tb->jump_first = tagged(tb, TB_LIST_END);
    tb_cache.invalidate_count++;
}

namespace {

// Invalidates a block while cpu may be running one: an exit request from a signal must not
// unchain the running block meanwhile, and an interrupt or exit request that came then
// unchains it after.
void invalidate_for(X86CPUState *cpu, TranslatedBlock *tb)
{
    if (!cpu) {
        tb_invalidate(tb, TB_NO_PAGE);
        return;
    }
    TranslatedBlock *saved = cpu->current_block;
    cpu->current_block = nullptr;
    tb_invalidate(tb, TB_NO_PAGE);
    cpu->current_block = saved;
    if (cpu->interrupt_request && cpu->current_block)
        cpu_request_interrupt(cpu, cpu->interrupt_request);
    if (cpu->exit_requested && cpu->current_block)
        cpu_unchain_current(cpu);
}

} // namespace

namespace {

template <class Pick>
void invalidate_every(Pick pick)
{
    for (uint32_t i = 0; i < tb_cache.block_count; i++)
        if (pick(tb_blocks[i]))
            invalidate_for(cpu_current, &tb_blocks[i]);
}

} // namespace

void tb_invalidate_extra_code()
{
    invalidate_every([](const TranslatedBlock &tb) { return tb.extra_size != 0; });
}

void tb_invalidate_loads_cannot_fault()
{
    invalidate_every([](const TranslatedBlock &tb) { return (tb.cflags & CF_LOADS_CANNOT_FAULT) != 0; });
}

void tb_invalidate_range(uint64_t start, uint64_t end, int is_cpu_write)
{
    CodePageInfo *p = tb_code_page(uint32_t(start));
    if (!p)
        return;
    if (!p->code_bitmap && ++p->write_count >= 10 && is_cpu_write)
        build_code_bitmap(p);

    X86CPUState *cpu = cpu_current;
    TranslatedBlock *running = nullptr;
    bool running_found = false, running_modified = false;
    uint32_t pc = 0, cs_base = 0, flags = 0;
    for (uintptr_t t = p->first; t;) {
        TranslatedBlock *tb = tag_ptr(t);
        int n = tag_of(t);
        t = tb->page_next[n];
        unsigned first, last;
        tb_page_range(tb, n, first, last);
        const uint64_t tb_start = tb->page_addr[n] + first, tb_end = tb->page_addr[n] + last;
        if (tb_end <= start || tb_start >= end)
            continue;
        if (is_cpu_write && cpu && !running_found) {
            running_found = true;
            if (cpu->mem_io_host_pc)
                running = tb_find_by_host_pc(cpu->mem_io_host_pc);
        }
        if (cpu && running == tb && (tb->cflags & CF_COUNT_MASK) != 1) {
            // The block that is writing over itself: finish this instruction in a block of its
            // own, restarting from the writing instruction.
            tb_restore_state(tb, cpu, cpu->mem_io_host_pc);
            cs_base = cpu->segs[R_CS].base;
            pc = cs_base + cpu->eip;
            flags = x86_block_flags(cpu);
            running_modified = true;
        }
        invalidate_for(cpu, tb);
    }
    if (!p->first) {
        code_page_clear_bitmap(p);
        if (is_cpu_write)
            ram_dirty_or(uint32_t(start), DIRTY_CODE);
    }
    if (running_modified) {
        cpu->current_block = nullptr;
        tb_generate(cpu, pc, cs_base, flags, 1);
        cpu_restart_loop(cpu);
    }
}

bool tb_code_may_lie_under(uint32_t ram, unsigned len)
{
    const CodePageInfo *p = len ? tb_code_page(ram) : nullptr;
    if (!p)
        return false;
    if (!p->code_bitmap)
        return true;
    const unsigned first = ram & 0xfff, last = first + len - 1;
    for (unsigned byte = first >> 3; byte <= last >> 3; byte++) {
        unsigned mask = 0xffu;
        if (byte == first >> 3)
            mask &= 0xffu << (first & 7);
        if (byte == last >> 3)
            mask &= 0xffu >> (7 - (last & 7));
        if (p->code_bitmap[byte] & mask)
            return true;
    }
    return false;
}

void tb_invalidate_for_write(uint32_t ram, unsigned len)
{
    if (tb_code_may_lie_under(ram, len))
        tb_invalidate_range(ram, uint64_t(ram) + len, 1);
}

void tb_flush_all(X86CPUState *cpu)
{
    if (uint32_t(tb_cache.code_ptr - tb_cache.code_start) > tb_cache.code_size)
        cpu_fatal_abort(cpu, "Internal error: code buffer overflow");
    tb_cache.block_count = 0;
    for (X86CPUState *c = first_cpu; c; c = c->cpu_next) {
        memset(c->jump_cache, 0, sizeof(c->jump_cache));
        c->jump_cache_far_count = 0;
    }
    memset(tb_hash, 0, sizeof(tb_hash));
    for (CodePageInfo *table : code_pages) {
        if (!table)
            continue;
        for (unsigned i = 0; i < 1024; i++) {
            table[i].first = 0;
            code_page_clear_bitmap(&table[i]);
        }
    }
    tb_cache.code_ptr = tb_cache.code_start;
    tb_forget_restores();
    tb_share_flush();
    tb_cache.flush_count++;
}

TranslatedBlock *tb_find_by_host_pc(uintptr_t host_pc)
{
    if (!tb_cache.block_count || host_pc < uintptr_t(tb_cache.code_start) || host_pc >= uintptr_t(tb_cache.code_ptr))
        return nullptr;
    // By where each block's generated code starts, its checked entry included.
    unsigned lo = 0, hi = tb_cache.block_count - 1;
    while (lo < hi) {
        unsigned mid = (lo + hi + 1) / 2;
        if (uintptr_t(tb_blocks[mid].host_code - tb_blocks[mid].code_offset) <= host_pc)
            lo = mid;
        else
            hi = mid - 1;
    }
    return &tb_blocks[lo];
}

uint32_t tb_code_ram_offset(X86CPUState *cpu, uint32_t pc)
{
    int mode = x86_mmu_index(cpu);
    unsigned i = tlb_index(pc);
    if (cpu->tlb[mode][i].code_tag != (pc & PHYS_PAGE_MASK))
        code_fetch_u8(pc, mode);
    const SoftTlbEntry &e = cpu->tlb[mode][i];
    if ((e.code_tag & 0xfff) > PHYS_ROM && !(e.code_tag & PHYS_ROMD))
        cpu_fatal_abort(cpu, "Trying to execute code outside RAM or ROM at 0x%08x", pc);
    return ram_host_to_offset(reinterpret_cast<void *>(uintptr_t(pc) + uintptr_t(uint32_t(e.addend))));
}

uint32_t tb_code_ram_offset_if_fetchable(X86CPUState *cpu, uint32_t pc)
{
    const int mode = x86_mmu_index(cpu);
    const SoftTlbEntry &e = cpu->tlb[mode][tlb_index(pc)];
    if (e.code_tag != (pc & PHYS_PAGE_MASK)) {
        if ((cpu->cr[0] & CR0_PG_MASK) && cpu_target_hooks->page_translate(cpu, pc, X86_ACCESS_FETCH, mode).fault)
            return TB_NO_PAGE;
        code_fetch_u8(pc, mode);
        if (e.code_tag != (pc & PHYS_PAGE_MASK))
            return TB_NO_PAGE; // an I/O page, or the refill went elsewhere
    }
    return ram_host_to_offset(reinterpret_cast<void *>(uintptr_t(pc) + uintptr_t(uint32_t(e.addend))));
}

namespace {

// Whether the block's second page still maps to the RAM page it was made from. The page its own
// code runs into is fetched from as the block's code is (a fault there is the fetch's); the page
// of its extra code is only looked at: when that cannot be fetched from, the block does not match
// and the one made in its place calls the code there instead.
bool second_page_matches(X86CPUState *cpu, const TranslatedBlock *tb)
{
    const uint32_t page = tb_second_page(tb);
    const bool runs_into = last_code_page(tb) == page;
    const uint32_t ram = runs_into ? tb_code_ram_offset(cpu, page) : tb_code_ram_offset_if_fetchable(cpu, page);
    return ram != TB_NO_PAGE && (ram & PHYS_PAGE_MASK) == tb->page_addr[1];
}

} // namespace

void tb_jump_cache_note(X86CPUState *cpu, const TranslatedBlock *tb)
{
    const uint32_t page = tb_second_page(tb);
    if (page == (tb->pc & PHYS_PAGE_MASK) + PHYS_PAGE_SIZE)
        return; // a flush of that page empties the entries of the page before already
    const uint32_t n = cpu->jump_cache_far_count;
    for (uint32_t i = 0; i < n && i < JUMP_CACHE_FAR_PAGES; i++)
        if (cpu->jump_cache_far_pages[i] == page)
            return;
    if (n < JUMP_CACHE_FAR_PAGES)
        cpu->jump_cache_far_pages[n] = page;
    if (n <= JUMP_CACHE_FAR_PAGES)
        cpu->jump_cache_far_count = n + 1;
}

TranslatedBlock *tb_lookup_phys(X86CPUState *cpu, uint32_t pc, uint32_t cs_base, uint64_t flags)
{
    uint32_t phys = tb_code_ram_offset(cpu, pc);
    for (TranslatedBlock *tb = tb_hash[tb_hash_bucket(phys, pc)]; tb; tb = tb->hash_next) {
        if (tb->pc != pc || tb->page_addr[0] != (phys & PHYS_PAGE_MASK) || tb->cs_base != cs_base ||
            tb->flags != flags)
            continue;
        if (tb->page_addr[1] != TB_NO_PAGE && !second_page_matches(cpu, tb))
            continue;
        return tb;
    }
    return nullptr;
}
