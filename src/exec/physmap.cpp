// The guest physical page map (three levels of 1024 entries), range registration with split
// pages, the RAM blocks with their host mappings, and the per-page dirty bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "exec/memory-internal.h"
#include "exec/memory.h"
#include "exec/softmmu.h"

uint8_t *ram_dirty_flags;
uint32_t phys_direct_window_size;
uint32_t phys_direct_window_addend;

namespace {

constexpr unsigned LEVEL_SIZE = 1024;

struct PhysLevel2 {
    PhysPageEntry *leaf[LEVEL_SIZE];
};

// Level 1 is indexed by address bits 32-41, level 2 by bits 22-31, the leaf by bits 12-21.
PhysLevel2 **phys_level1;

RamBlockEntry *ram_blocks;
uint32_t ram_next_offset;
int dirty_tracking;

PhysPageEntry *phys_page_find_alloc(uint64_t addr)
{
    PhysLevel2 *&l2 = phys_level1[(addr >> 32) & 0x3ff];
    if (!l2)
        l2 = static_cast<PhysLevel2 *>(memory_alloc_pages_zeroed(sizeof(PhysLevel2)));
    PhysPageEntry *&leaf = l2->leaf[(addr >> 22) & 0x3ff];
    if (!leaf) {
        leaf = static_cast<PhysPageEntry *>(memory_alloc_pages_zeroed(sizeof(PhysPageEntry) * LEVEL_SIZE));
        // Unassigned handlers see the absolute address, so a fresh page carries its own.
        uint32_t base = uint32_t(addr & ~uint64_t(0x3fffff));
        for (unsigned i = 0; i < LEVEL_SIZE; i++)
            leaf[i] = {PHYS_UNASSIGNED, base + (i << 12)};
    }
    return &leaf[(addr >> 12) & 0x3ff];
}

[[noreturn]] void memory_fatal(const char *fmt, unsigned long long value)
{
    fprintf(stderr, "orva: fatal: ");
    fprintf(stderr, fmt, value);
    fputc('\n', stderr);
    abort();
}

// The window runs from its start for as long as the pages are RAM at consecutive offsets of the
// block that holds the first one.
void direct_window_update()
{
    uint32_t first = phys_page_lookup(PHYS_DIRECT_WINDOW_START), size = 0;
    const RamBlockEntry *block = nullptr;
    if (phys_word_is_ram(first))
        for (const RamBlockEntry *b = ram_blocks; b && !block; b = b->next)
            if (first - b->offset < b->length)
                block = b;
    if (block) {
        const uint32_t room = block->offset + block->length - first;
        while (size < room && phys_page_lookup(uint64_t(PHYS_DIRECT_WINDOW_START) + size) == first + size)
            size += PHYS_PAGE_SIZE;
    }
    phys_direct_window_size = size;
    phys_direct_window_addend =
        block ? uint32_t(uintptr_t(block->host + (first - block->offset))) - PHYS_DIRECT_WINDOW_START : 0;
}

} // namespace

void *memory_alloc_pages_zeroed(uint32_t size)
{
    void *p = nullptr;
    if (posix_memalign(&p, 4096, size ? size : 1) != 0)
        memory_fatal("out of memory allocating %llu bytes", size);
    memset(p, 0, size);
    return p;
}

void memory_map_init()
{
    if (!phys_level1)
        phys_level1 = static_cast<PhysLevel2 **>(memory_alloc_pages_zeroed(sizeof(PhysLevel2 *) * LEVEL_SIZE));
}

PhysPageEntry *phys_page_find(uint64_t addr)
{
    if (!phys_level1)
        return nullptr;
    PhysLevel2 *l2 = phys_level1[(addr >> 32) & 0x3ff];
    if (!l2)
        return nullptr;
    PhysPageEntry *leaf = l2->leaf[(addr >> 22) & 0x3ff];
    return leaf ? &leaf[(addr >> 12) & 0x3ff] : nullptr;
}

uint32_t phys_page_lookup(uint64_t addr)
{
    PhysPageEntry *p = phys_page_find(addr);
    return p ? p->offset_word : PHYS_UNASSIGNED;
}

namespace {

// Calls fn(page, first, last) for every page the byte range [start, start + size) touches,
// including the last partial page of a range that starts inside a page.
template <typename Fn>
void for_each_page_part(uint64_t start, uint32_t size, Fn fn)
{
    if (!size)
        return;
    const uint64_t end = start + size;
    const uint64_t last_page = (end - 1) & ~uint64_t(0xfff);
    for (uint64_t page = start & ~uint64_t(0xfff);; page += PHYS_PAGE_SIZE) {
        unsigned first = page < start ? unsigned(start & 0xfff) : 0;
        unsigned last = end - page >= PHYS_PAGE_SIZE ? 4095 : unsigned((end - 1) & 0xfff);
        fn(page, first, last);
        if (page == last_page)
            break;
    }
}

// A split page can only express I/O slots: RAM, ROM and ROM devices always take the whole page.
bool page_takes_subpage(uint32_t word, unsigned first, unsigned last)
{
    return phys_word_is_io(word) && (first > 0 || last < 4095 || (word & PHYS_SUBWIDTH));
}

bool page_is_mapped(const PhysPageEntry *p) { return p && p->offset_word != PHYS_UNASSIGNED; }

// Whether mapping word over [first, last] of the page claims a slot for a new split page.
bool page_needs_new_subpage(uint64_t page, unsigned first, unsigned last, uint32_t word)
{
    if (!page_takes_subpage(word, first, last))
        return false;
    const PhysPageEntry *p = phys_page_find(page);
    if (!page_is_mapped(p))
        return word != PHYS_UNASSIGNED;
    return !(p->offset_word & PHYS_SUBPAGE);
}

// A split page whose regions have all gone gives its slot and its map back.
void subpage_release_if_empty(PhysPageEntry *p, uint64_t page)
{
    if (!(p->offset_word & PHYS_SUBPAGE) || !subpage_is_unassigned(subpage_of_word(p->offset_word)))
        return;
    subpage_destroy(p->offset_word);
    p->offset_word = PHYS_UNASSIGNED;
    p->region_offset = uint32_t(page);
}

} // namespace

int phys_mem_register_range(uint64_t start, uint32_t size, uint32_t word, uint32_t region_offset)
{
    memory_init();
    // A device that ignored a failed io_mem_register would otherwise plant slot 511 with every
    // flag set; refuse it here where the cause is still visible.
    if (word == 0xffffffffu) {
        fprintf(stderr, "orva: no I/O memory slot behind the range at 0x%llx\n", (unsigned long long)start);
        return -1;
    }
    // Every split page the range needs must find a slot before any page changes, so a refused
    // mapping leaves the map as it was.
    unsigned needed = 0;
    for_each_page_part(start, size, [&](uint64_t page, unsigned first, unsigned last) {
        needed += page_needs_new_subpage(page, first, last, word);
    });
    if (unsigned free_slots = io_mem_free_slot_count(); needed > free_slots) {
        fprintf(stderr, "orva: cannot map 0x%llx: its split pages need %u I/O memory slots, %u of %u are free\n",
                (unsigned long long)start, needed, free_slots, IO_MEM_SLOT_COUNT);
        return -1;
    }
    if (word == PHYS_UNASSIGNED)
        region_offset = uint32_t(start);
    region_offset &= PHYS_PAGE_MASK;

    for_each_page_part(start, size, [&](uint64_t page, unsigned first, unsigned last) {
        const bool use_subpage = page_takes_subpage(word, first, last);
        PhysPageEntry *p = phys_page_find(page);
        if (page_is_mapped(p)) {
            if (use_subpage) {
                SubpageMap *map;
                if (p->offset_word & PHYS_SUBPAGE)
                    map = subpage_of_word(p->offset_word);
                else
                    map = subpage_create(page, &p->offset_word, p->offset_word, p->region_offset);
                subpage_install(map, first, last, word, region_offset);
                p->region_offset = 0;
                if (word == PHYS_UNASSIGNED)
                    subpage_release_if_empty(p, page);
            } else {
                // The whole page changes hands: a split page there has nothing left to serve.
                if (phys_word_is_io(p->offset_word) && (p->offset_word & PHYS_SUBPAGE)) {
                    subpage_destroy(p->offset_word);
                    p->region_offset = region_offset;
                }
                p->offset_word = word;
                if (phys_word_is_ram_like(word))
                    word += PHYS_PAGE_SIZE;
            }
        } else {
            if (!p)
                p = phys_page_find_alloc(page);
            p->offset_word = word;
            p->region_offset = region_offset;
            if (phys_word_is_ram_like(word)) {
                word += PHYS_PAGE_SIZE;
            } else if (use_subpage && word != PHYS_UNASSIGNED) {
                // (Making part of an empty page unassigned leaves it a plain page.)
                SubpageMap *map = subpage_create(page, &p->offset_word, PHYS_UNASSIGNED, uint32_t(page));
                subpage_install(map, first, last, word, region_offset);
                p->region_offset = 0;
            }
        }
        region_offset += PHYS_PAGE_SIZE;
    });
    // Only a range that reaches into the window or the page just past it can change it.
    const uint64_t window_end = uint64_t(PHYS_DIRECT_WINDOW_START) + phys_direct_window_size + PHYS_PAGE_SIZE;
    if (start < window_end && start + size > PHYS_DIRECT_WINDOW_START)
        direct_window_update();
    tlb_flush_all_cpus();
    return 0;
}

uint32_t ram_block_alloc(uint32_t size)
{
    uint64_t length = (uint64_t(size) + 4095) & ~uint64_t(4095);
    if (length == 0)
        length = PHYS_PAGE_SIZE;
    if (uint64_t(ram_next_offset) + length >= (uint64_t(1) << 32))
        memory_fatal("cannot allocate a RAM block of %llu bytes: the 4 GB RAM offset space is full", length);
    // One anonymous mapping per block: the kernel hands out zero pages lazily, so a large guest
    // RAM costs host memory only as the guest touches it.
    void *host = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (host == MAP_FAILED) {
        fprintf(stderr, "orva: cannot allocate %llu bytes of guest RAM: %s\n", (unsigned long long)length,
                strerror(errno));
        abort();
    }
    uint32_t offset = ram_next_offset;
    uint32_t old_pages = offset >> 12, new_pages = uint32_t((offset + length) >> 12);
    uint8_t *flags = static_cast<uint8_t *>(realloc(ram_dirty_flags, new_pages));
    if (!flags)
        memory_fatal("out of memory growing the dirty map to %llu pages", new_pages);
    memset(flags + old_pages, DIRTY_ALL, new_pages - old_pages);
    ram_dirty_flags = flags;

    ram_blocks = new RamBlockEntry{static_cast<uint8_t *>(host), offset, uint32_t(length), ram_blocks};
    ram_next_offset = uint32_t(offset + length);
    return offset;
}

uint8_t *ram_offset_to_host(uint32_t offset)
{
    RamBlockEntry **prev_link = nullptr, **link = &ram_blocks;
    for (RamBlockEntry *b = *link; b; b = *link) {
        if (offset - b->offset < b->length) {
            // Move the block one place toward the head so hot blocks are found first.
            if (prev_link) {
                RamBlockEntry *before = *prev_link;
                before->next = b->next;
                b->next = before;
                *prev_link = b;
            }
            return b->host + (offset - b->offset);
        }
        prev_link = link;
        link = &b->next;
    }
    fprintf(stderr, "Bad ram offset %llx\n", (unsigned long long)offset);
    abort();
}

uint32_t ram_host_to_offset(const void *host)
{
    const uint8_t *p = static_cast<const uint8_t *>(host);
    for (RamBlockEntry *b = ram_blocks; b; b = b->next) {
        if (p >= b->host && uintptr_t(p - b->host) < b->length)
            return b->offset + uint32_t(p - b->host);
    }
    fprintf(stderr, "Bad ram pointer %p\n", host);
    abort();
}

void ram_blocks_release_from(uint32_t offset)
{
    for (RamBlockEntry **link = &ram_blocks; *link;) {
        RamBlockEntry *b = *link;
        if (b->offset >= offset) {
            *link = b->next;
            munmap(b->host, b->length);
            delete b;
        } else {
            link = &b->next;
        }
    }
    if (offset < ram_next_offset)
        ram_next_offset = offset;
}

uint32_t ram_total_size() { return ram_next_offset; }
RamBlockEntry *ram_block_list() { return ram_blocks; }

void ram_dirty_reset_range(uint32_t start, uint32_t end, uint8_t flags)
{
    start &= PHYS_PAGE_MASK;
    uint64_t end64 = (uint64_t(end) + 4095) & ~uint64_t(4095);
    if (end64 <= start)
        return;
    uint32_t length = uint32_t(end64 - start);
    // Both ends must lie in one block: the TLB scan below compares host addresses (and a range
    // outside RAM stops here, before the dirty map is touched).
    uint8_t *h = ram_offset_to_host(start);
    if (ram_offset_to_host(start + length - 1) - h != ptrdiff_t(length - 1))
        abort();
    for (uint64_t a = start; a < end64; a += PHYS_PAGE_SIZE)
        ram_dirty_flags[a >> 12] &= uint8_t(~flags);
    tlb_mark_notdirty_range(uintptr_t(h), length);
}

int phys_dirty_tracking_set(int enable)
{
    dirty_tracking = enable;
    return 0;
}

int phys_dirty_tracking_get() { return dirty_tracking; }

int phys_dirty_sync_range(uint64_t, uint64_t) { return 0; }
void mmio_range_hint_add(uint64_t, uint32_t) {}
void mmio_range_hint_remove(uint64_t, uint32_t) {}
