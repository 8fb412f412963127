// The 512 I/O memory slots: the engine's fixed slots (RAM, ROM, unassigned, the not-dirty write
// trap, the watchpoint slot), slot claiming and dispatch, and the handlers of split pages.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/breakpoint.h"
#include "exec/memory-internal.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb.h"

// Dispatches memory accesses to handlers by slot number and access width, with width index 0, 1 or
// 2 for 1, 2 or 4 bytes. memory_init fills the engine's slots first, and registration then hands
// out the lowest free one as a shifted word with flag bits. A page shared by several regions gets
// a slot of its own, whose opaque is a SubpageMap; its handlers look up the byte offset and
// forward to the part's slot. The maps point into this table, so changing a slot's handler also
// changes what split pages call.
IoMemSlot io_mem_slots[IO_MEM_SLOT_COUNT];
// Holds the word io_mem_register returned, with the slot number shifted up, not a bare index; -1
// until memory_init has run.
int io_mem_watch_slot = -1;

namespace {

bool memory_ready;

uint32_t unassigned_read(void *, uint64_t) { return 0; }
void unassigned_write(void *, uint64_t, uint32_t) {}

// Writes to RAM that may hold translated code, or whose dirty byte is not yet full: the address
// is a RAM offset and the access is naturally aligned.
template <unsigned Size>
void notdirty_write(void *, uint64_t addr, uint32_t value)
{
    // Translated code made from these bytes has to be dropped before they change. That call may
    // alter the page's dirty flags, so they are read again afterwards rather than written back
    // stale.
    uint32_t ram = uint32_t(addr);
    uint8_t flags = ram_dirty_get(ram);
    if (!(flags & DIRTY_CODE)) {
        tb_invalidate_for_write(ram, Size);
        flags = ram_dirty_get(ram);
    }
    uint8_t *host = ram_offset_to_host(ram);
    // Stores the low byte first whatever the host's order: a 2-byte write of 0x1234 puts 0x34 at
    // the address and 0x12 after it.
    for (unsigned i = 0; i < Size; i++)
        host[i] = uint8_t(value >> (8 * i));
    flags |= DIRTY_WRITE;
    ram_dirty_set(ram, flags);
    // No code left on the page: let later writes go straight to RAM.
    if (flags == DIRTY_ALL)
        tlb_set_dirty_current();
}

// The watch slot checks the access against the CPU's watchpoints, then performs it on guest
// physical memory (the address is physical).
template <unsigned Size>
uint32_t watch_read(void *, uint64_t addr)
{
    // The check runs before the access. Negating the size gives an alignment mask: 4 becomes
    // 0xfffffffc, 2 becomes 0xfffffffe and 1 becomes 0xffffffff.
    check_watchpoint(uint32_t(addr & 0xfff), uint32_t(-int32_t(Size)), WATCH_KIND_READ);
    if constexpr (Size == 1)
        return phys_load_u8(addr);
    else if constexpr (Size == 2)
        return phys_load_u16(addr);
    else
        return phys_load_u32(addr);
}

template <unsigned Size>
void watch_write(void *, uint64_t addr, uint32_t value)
{
    check_watchpoint(uint32_t(addr & 0xfff), uint32_t(-int32_t(Size)), WATCH_KIND_WRITE);
    if constexpr (Size == 1)
        phys_store_u8(addr, value);
    else if constexpr (Size == 2)
        phys_store_u16(addr, value);
    else
        phys_store_u32(addr, value);
}

// Split pages forward to the part's handler; a part of a size nobody serves (a page prefilled
// from RAM or ROM, a device without that width) reads 0 and drops writes.
template <unsigned SizeIndex>
uint32_t subpage_read(void *opaque, uint64_t addr)
{
    // The access goes whole to the part owning its first byte, even if later bytes belong to
    // another part. An access at page offset 0x123 uses entry 0x123, and the handler gets the
    // address plus that entry's region offset.
    SubpageMap *map = static_cast<SubpageMap *>(opaque);
    unsigned i = unsigned(addr & 0xfff);
    // The entry points at a cell in the slot table, not at a function, hence two tests: the entry
    // may be null, and so may the cell it points to.
    IoMemReadFn *fn = map->read[i][SizeIndex];
    if (!fn || !*fn)
        return 0;
    return (*fn)(map->opaque[i][0][SizeIndex], addr + map->region_offset[i][0][SizeIndex]);
}

template <unsigned SizeIndex>
void subpage_write(void *opaque, uint64_t addr, uint32_t value)
{
    SubpageMap *map = static_cast<SubpageMap *>(opaque);
    unsigned i = unsigned(addr & 0xfff);
    IoMemWriteFn *fn = map->write[i][SizeIndex];
    if (!fn || !*fn)
        return;
    (*fn)(map->opaque[i][1][SizeIndex], addr + map->region_offset[i][1][SizeIndex], value);
}

constexpr IoMemReadFn unassigned_reads[3] = {unassigned_read, unassigned_read, unassigned_read};
constexpr IoMemWriteFn unassigned_writes[3] = {unassigned_write, unassigned_write, unassigned_write};
constexpr IoMemReadFn watch_reads[3] = {watch_read<1>, watch_read<2>, watch_read<4>};
constexpr IoMemWriteFn watch_writes[3] = {watch_write<1>, watch_write<2>, watch_write<4>};
constexpr IoMemReadFn subpage_reads[3] = {subpage_read<0>, subpage_read<1>, subpage_read<2>};
constexpr IoMemWriteFn subpage_writes[3] = {subpage_write<0>, subpage_write<1>, subpage_write<2>};

// Overwrites the slot without looking at in_use, so it suits only fixed slots at start-up. A null
// table leaves all three widths without a handler.
void slot_set(unsigned slot, const IoMemReadFn *read, const IoMemWriteFn *write)
{
    IoMemSlot &s = io_mem_slots[slot];
    for (int k = 0; k < 3; k++) {
        s.read[k] = read ? read[k] : nullptr;
        s.write[k] = write ? write[k] : nullptr;
    }
    s.opaque = nullptr;
    s.in_use = 1;
}

} // namespace

void memory_init()
{
    if (memory_ready)
        return;
    // Set before the work because io_mem_register, called below, calls memory_init again;
    // otherwise the two would recurse without end.
    memory_ready = true;
    memory_map_init();
    static constexpr IoMemWriteFn notdirty_writes[3] = {notdirty_write<1>, notdirty_write<2>, notdirty_write<4>};
    slot_set(PHYS_RAM >> PHYS_SLOT_SHIFT, nullptr, nullptr);
    slot_set(PHYS_ROM >> PHYS_SLOT_SHIFT, nullptr, unassigned_writes);
    slot_set(PHYS_UNASSIGNED >> PHYS_SLOT_SHIFT, unassigned_reads, unassigned_writes);
    slot_set(PHYS_NOTDIRTY >> PHYS_SLOT_SHIFT, nullptr, notdirty_writes);
    // Marks slot 4 as taken, so that registration never hands it out. The fixed slots must all be
    // set before the watch slot is registered, since that takes the first free one.
    slot_set(4, nullptr, nullptr);
    io_mem_watch_slot = io_mem_register(watch_reads, watch_writes, nullptr);
}

// Returns the slot number shifted into place, or -1 when the table is full. One missing handler,
// read or write, of any width flags the whole word with PHYS_SUBWIDTH. The opaque pointer is
// stored as given and stays the caller's to free.
int io_mem_register(const IoMemReadFn read[3], const IoMemWriteFn write[3], void *opaque)
{
    memory_init();
    for (unsigned slot = 0; slot < IO_MEM_SLOT_COUNT; slot++) {
        IoMemSlot &s = io_mem_slots[slot];
        if (s.in_use)
            continue;
        int value = int(slot << PHYS_SLOT_SHIFT);
        for (int k = 0; k < 3; k++) {
            s.read[k] = read[k];
            s.write[k] = write[k];
            if (!read[k] || !write[k])
                value |= PHYS_SUBWIDTH;
        }
        s.opaque = opaque;
        s.in_use = 1;
        return value;
    }
    return -1;
}

// The slot becomes free, but its handlers turn into the unassigned ones rather than null: a word
// or split page still naming it then reads 0 and drops writes.
void io_mem_unregister(int value)
{
    // -1 is a failed registration, not slot 511; the engine's own slots stay.
    unsigned slot = phys_word_slot(uint32_t(value));
    if (value < 0 || slot < 6)
        return;
    IoMemSlot &s = io_mem_slots[slot];
    for (int k = 0; k < 3; k++) {
        s.read[k] = unassigned_read;
        s.write[k] = unassigned_write;
    }
    s.opaque = nullptr;
    s.in_use = 0;
}

// A slot without a handler for the width reads 0. That includes the RAM and ROM slots, which have
// no read handlers, so their contents cannot be read through here.
uint32_t io_mem_read(unsigned slot, unsigned size_index, uint64_t addr)
{
    const IoMemSlot &s = io_mem_slots[slot & PHYS_SLOT_MASK];
    IoMemReadFn fn = s.read[size_index];
    return fn ? fn(s.opaque, addr) : 0;
}

void io_mem_write(unsigned slot, unsigned size_index, uint64_t addr, uint32_t value)
{
    const IoMemSlot &s = io_mem_slots[slot & PHYS_SLOT_MASK];
    IoMemWriteFn fn = s.write[size_index];
    if (fn)
        fn(s.opaque, addr, value);
}

// The zeroed allocation makes every entry start as no handler. The prefill then covers all 4096
// offsets, and the caller installs its own parts over it. The map belongs to its slot until
// subpage_destroy.
SubpageMap *subpage_create(uint64_t base, uint32_t *word_out, uint32_t prefill_word, uint32_t prefill_region)
{
    SubpageMap *map = static_cast<SubpageMap *>(calloc(1, sizeof(SubpageMap)));
    if (!map) {
        fprintf(stderr, "orva: fatal: out of memory splitting the page at 0x%llx\n", (unsigned long long)base);
        abort();
    }
    map->base = base;
    int value = io_mem_register(subpage_reads, subpage_writes, map);
    // The registration counted the free slots before it began.
    if (value < 0) {
        fprintf(stderr, "orva: fatal: no free I/O memory slot to split the page at 0x%llx (all %u in use)\n",
                (unsigned long long)base, IO_MEM_SLOT_COUNT);
        abort();
    }
    *word_out = uint32_t(value) | PHYS_SUBPAGE;
    subpage_install(map, 0, 4095, prefill_word, prefill_region);
    return map;
}

SubpageMap *subpage_of_word(uint32_t word)
{
    return static_cast<SubpageMap *>(io_mem_slots[phys_word_slot(word)].opaque);
}

// Compares cell addresses, not functions: a part whose device was unregistered still points into
// that device's slot and counts as assigned until something else is installed there. Empty entries
// count as unassigned.
bool subpage_is_unassigned(const SubpageMap *map)
{
    const IoMemSlot &none = io_mem_slots[PHYS_UNASSIGNED >> PHYS_SLOT_SHIFT];
    for (unsigned i = 0; i < 4096; i++)
        for (int k = 0; k < 3; k++) {
            if (map->read[i][k] && map->read[i][k] != &none.read[k])
                return false;
            if (map->write[i][k] && map->write[i][k] != &none.write[k])
                return false;
        }
    return true;
}

void subpage_destroy(uint32_t word)
{
    // The map has to be fetched and freed first, because unregistering clears the opaque pointer
    // that leads to it.
    free(subpage_of_word(word));
    io_mem_unregister(int(word & ~uint32_t(PHYS_SUBPAGE | PHYS_SUBWIDTH)));
}

unsigned io_mem_free_slot_count()
{
    // Without this, a count taken before start-up would include the slots the engine is about to
    // claim.
    memory_init();
    unsigned n = 0;
    for (const IoMemSlot &s : io_mem_slots)
        n += !s.in_use;
    return n;
}

// Both ends are inclusive and cut to page offsets: 0x1000 to 0x10ff fills entries 0 to 0xff. If
// first exceeds last after the cut, nothing is installed.
void subpage_install(SubpageMap *map, unsigned first, unsigned last, uint32_t word, uint32_t r)
{
    IoMemSlot &s = io_mem_slots[phys_word_slot(word)];
    first &= 0xfff;
    last &= 0xfff;
    for (unsigned i = first; i <= last; i++) {
        for (int k = 0; k < 3; k++) {
            // Only handlers the slot has are installed; for a missing width the map keeps its
            // earlier entry. Reads and writes are tested apart because a slot such as ROM has only
            // writes.
            if (s.read[k]) {
                // Keeps the cell's address so later handler changes show through, whereas opaque
                // and the region offset are copied as they are now.
                map->read[i][k] = &s.read[k];
                map->opaque[i][0][k] = s.opaque;
                map->region_offset[i][0][k] = r;
            }
            if (s.write[k]) {
                map->write[i][k] = &s.write[k];
                map->opaque[i][1][k] = s.opaque;
                map->region_offset[i][1][k] = r;
            }
        }
    }
}
