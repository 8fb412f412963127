// Engine-internal pieces of the memory subsystem shared between its files: split pages
// (one page whose parts reach different I/O slots) and the page-aligned table allocator.
#pragma once

#include <cstdint>

#include "exec/ioport.h"

// One split page: per byte offset and access size, which slot handler serves it. The handler
// references point at the slot's cell, so later changes to that slot's handlers are seen.
struct SubpageMap {
    uint64_t base;
    IoMemReadFn *read[4096][3];
    IoMemWriteFn *write[4096][3];
    void *opaque[4096][2][3];
    uint32_t region_offset[4096][2][3];
};

// iomem.cpp
// Creates the map for the page at base, claims a slot for it and stores that slot's offset word
// in *word_out; the whole page starts as prefill_word with prefill_region. The caller has made
// sure a slot is free (io_mem_free_slot_count): running out here is an internal fault, since a
// page must never be left holding an invalid word.
SubpageMap *subpage_create(uint64_t base, uint32_t *word_out, uint32_t prefill_word, uint32_t prefill_region);
// The map behind a split page's offset word.
SubpageMap *subpage_of_word(uint32_t word);
// Whether every part of the page reads and writes as unassigned (a page whose regions all went).
bool subpage_is_unassigned(const SubpageMap *map);
// Frees the map behind a split page's offset word and gives its slot back.
void subpage_destroy(uint32_t word);
// Slots not in use.
unsigned io_mem_free_slot_count();
// Points [first, last] of the page at the handlers of word's slot with region offset r.
void subpage_install(SubpageMap *map, unsigned first, unsigned last, uint32_t word, uint32_t r);

// physmap.cpp
// Allocates the root of the page map (once).
void memory_map_init();
// Zero-filled, page-aligned memory that lives as long as the process.
void *memory_alloc_pages_zeroed(uint32_t size);
