// Guest physical memory: the page map from guest physical pages to RAM, ROM and I/O slots,
// the RAM blocks with their per-page dirty bytes, and the physical access and DMA-mapping
// functions that devices, loaders, the page walk and debuggers use.
// Not modelled: memory above 4 TB (address bits 42-63 are ignored), IOMMUs, NUMA placement.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- offset words (physmap.cpp) ----
// The 32-bit value kept for every guest physical page. Bits 0-11 zero: RAM, bits 12-31 the RAM
// offset. Otherwise bits 3-11 name an I/O slot and bits 0-2 are flags.
constexpr uint32_t PHYS_RAM = 0;
constexpr uint32_t PHYS_ROM = 8;          // slot 1: reads from RAM, writes ignored
constexpr uint32_t PHYS_UNASSIGNED = 16;  // slot 2: nothing mapped
constexpr uint32_t PHYS_NOTDIRTY = 24;    // slot 3: only ever in I/O-TLB values
constexpr uint32_t PHYS_ROMD = 1;         // ROM device: reads from RAM, writes to the slot
constexpr uint32_t PHYS_SUBPAGE = 2;      // the slot is a SubpageMap
constexpr uint32_t PHYS_SUBWIDTH = 4;     // the slot lacks a handler for some access size
constexpr unsigned PHYS_SLOT_SHIFT = 3;
constexpr uint32_t PHYS_SLOT_MASK = 0x1ff;
constexpr uint32_t PHYS_PAGE_SIZE = 4096;
constexpr uint32_t PHYS_PAGE_MASK = ~uint32_t(0xfff);

// RAM, ROM and ROM devices are read straight from the RAM behind them.
constexpr bool phys_word_is_ram_like(uint32_t word) { return (word & 0xfff) <= PHYS_ROM || (word & PHYS_ROMD); }
constexpr bool phys_word_is_ram(uint32_t word) { return (word & 0xfff) == 0; }
constexpr bool phys_word_is_io(uint32_t word) { return !phys_word_is_ram_like(word); }
constexpr unsigned phys_word_slot(uint32_t word) { return (word >> PHYS_SLOT_SHIFT) & PHYS_SLOT_MASK; }

// Leaf of the page map.
struct PhysPageEntry {
    uint32_t offset_word;
    uint32_t region_offset;  // added to the offset within the page to form the handler address
};
static_assert(sizeof(PhysPageEntry) == 8);

// Maps [start, start + size) with offset_word; RAM-like words advance by one page per page.
// Ends with a full soft-TLB flush of every CPU. A split page whose regions are all unassigned
// again gives its slot back. 0, or -1 with a message and nothing changed when the split pages
// the range needs find no free slot (or the word is a failed io_mem_register's -1).
int phys_mem_register_range(uint64_t start, uint32_t size, uint32_t offset_word, uint32_t region_offset);
// The page's offset word, PHYS_UNASSIGNED when nothing was ever registered there.
uint32_t phys_page_lookup(uint64_t addr);
// The page's leaf, or null when none exists (engine-internal users: TLB fill, physical access).
PhysPageEntry *phys_page_find(uint64_t addr);

// The direct window: guest physical RAM from 1 MB up, as far as one RAM block holds it page
// after page, which generated code may read at address + phys_direct_window_addend without the
// soft TLB (where paging is off). phys_direct_window_size is its length in bytes (0: no RAM at
// 1 MB); the range registrations keep both current.
constexpr uint32_t PHYS_DIRECT_WINDOW_START = 0x100000;
extern uint32_t phys_direct_window_size;
extern uint32_t phys_direct_window_addend;

// ---- RAM blocks (physmap.cpp) ----
struct RamBlockEntry {
    uint8_t *host;
    uint32_t offset;
    uint32_t length;  // multiple of 4096
    RamBlockEntry *next;
};

// Allocates a block of size (rounded up to 4096) at the next RAM offset and returns that offset.
// Each block is one anonymous host mapping; the new pages' dirty bytes start at 0xff.
uint32_t ram_block_alloc(uint32_t size);
// Host address of a RAM offset; aborts with "Bad ram offset" when no block holds it.
uint8_t *ram_offset_to_host(uint32_t offset);
// RAM offset of a host byte inside a block; aborts with "Bad ram pointer" otherwise.
uint32_t ram_host_to_offset(const void *host);
// Unmaps every block at offset and above and hands their offset space back, for a process that
// sets up one machine's RAM after another (the unit tests); the caller unmaps their guest ranges.
void ram_blocks_release_from(uint32_t offset);
// Total RAM offset space handed out so far (the next block's offset).
uint32_t ram_total_size();
// Head of the block list (newest first; lookups move hot blocks toward the head).
RamBlockEntry *ram_block_list();

// ---- dirty bytes (physmap.cpp) ----
constexpr uint8_t DIRTY_DISPLAY = 0x01;
constexpr uint8_t DIRTY_CODE = 0x02;  // set: no translated code to invalidate on this page
constexpr uint8_t DIRTY_MIGRATION = 0x08;
constexpr uint8_t DIRTY_ALL = 0xff;
constexpr uint8_t DIRTY_WRITE = 0xfd;  // what a guest or device write ORs in (all but DIRTY_CODE)

// One byte per RAM page, indexed by RAM offset >> 12. It moves when a block is added: index it
// afresh rather than keeping pointers into it.
extern uint8_t *ram_dirty_flags;

inline uint8_t ram_dirty_get(uint32_t offset) { return ram_dirty_flags[offset >> 12]; }
inline bool ram_dirty_is_full(uint32_t offset) { return ram_dirty_flags[offset >> 12] == DIRTY_ALL; }
inline void ram_dirty_record_write(uint32_t offset) { ram_dirty_flags[offset >> 12] |= DIRTY_WRITE; }
inline void ram_dirty_or(uint32_t offset, uint8_t bits) { ram_dirty_flags[offset >> 12] |= bits; }
inline void ram_dirty_set(uint32_t offset, uint8_t value) { ram_dirty_flags[offset >> 12] = value; }
// Clears flags in the dirty bytes of the pages of [start, end) (RAM offsets, widened to pages)
// and makes every CPU's TLB trap the next write to those pages so the bits get set again.
void ram_dirty_reset_range(uint32_t start, uint32_t end, uint8_t flags);
// RAM migration turns this on so page-table bit updates are seen as writes too.
int phys_dirty_tracking_set(int enable);
int phys_dirty_tracking_get();
// Dirty bytes are always current here: these are notifications with nothing to do.
int phys_dirty_sync_range(uint64_t start, uint64_t end);
void mmio_range_hint_add(uint64_t start, uint32_t size);
void mmio_range_hint_remove(uint64_t start, uint32_t size);

// ---- guest physical access and DMA mapping (physaccess.cpp) ----
// Little-endian copies between a host buffer and guest physical memory. RAM writes invalidate
// translated code and set dirty bytes; device pages get the widest aligned access that fits.
void phys_mem_rw(uint64_t addr, void *buf, int len, int is_write);
inline void phys_mem_read(uint64_t addr, void *buf, int len) { phys_mem_rw(addr, buf, len, 0); }
inline void phys_mem_write(uint64_t addr, const void *buf, int len) { phys_mem_rw(addr, const_cast<void *>(buf), len, 1); }
// Writes into RAM, ROM and ROM-device pages alike (image loading); other pages are skipped.
void phys_mem_write_rom(uint64_t addr, const void *buf, int len);

// Where len bytes at addr lie in host memory when they are RAM or ROM within one page, else null
// (device pages, no leaf). Valid until the physical map next changes, which flushes every TLB.
const uint8_t *phys_ram_pointer(uint64_t addr, unsigned len);
uint32_t phys_load_u8(uint64_t addr);
uint32_t phys_load_u16(uint64_t addr);
uint32_t phys_load_u32(uint64_t addr);
uint64_t phys_load_u64(uint64_t addr);
void phys_store_u8(uint64_t addr, uint32_t value);
void phys_store_u16(uint64_t addr, uint32_t value);
void phys_store_u32(uint64_t addr, uint32_t value);
void phys_store_u64(uint64_t addr, uint64_t value);
// For accessed/dirty bits of page tables: leaves dirty bytes and translated code alone unless
// dirty tracking is on.
void phys_store_u32_notdirty(uint64_t addr, uint32_t value);

// Maps guest memory for DMA. RAM: a host pointer covering as many host-contiguous pages as
// asked (length is cut to what is mapped). Anything else: the one 4096-byte bounce buffer, or
// null with length 0 when it is in use (register a map client and retry from its callback).
void *phys_mem_map(uint64_t addr, uint64_t *length, int is_write);
void phys_mem_unmap(void *host, uint64_t length, int is_write, uint64_t access_len);

struct PhysMapClient {
    void *opaque;
    void (*callback)(void *opaque);
    PhysMapClient *next;
    PhysMapClient *prev;
};
// The callback runs once, when the bounce buffer is freed; the client is then forgotten.
PhysMapClient *phys_map_client_register(void *opaque, void (*callback)(void *opaque));
void phys_map_client_unregister(PhysMapClient *client);

// Debugger access to guest virtual memory through the CPU's page tables, without faults.
// Writes reach ROM. 0, or -1 at the first unmapped page (earlier pages are already copied).
struct X86CPUState;
int cpu_debug_mem_rw(X86CPUState *cpu, uint32_t vaddr, void *buf, int len, int is_write);
