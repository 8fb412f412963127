// The per-CPU soft TLB: installing and flushing entries, the load, store and code-fetch slow
// paths that generated code and helpers call, and the refill through the x86 page walk.
#pragma once

#include <cstdint>

struct X86CPUState;
struct X86PageTranslation;
struct SoftTlbEntry;
struct TranslatedBlock;

// Tag flags: invalid, not-dirty (writes trap to the not-dirty slot), I/O.
constexpr uint32_t TLB_INVALID = 0x08;
constexpr uint32_t TLB_NOTDIRTY = 0x10;
constexpr uint32_t TLB_MMIO = 0x20;
constexpr uint32_t TLB_TAG_MASK = 0xfffff008;  // page bits plus the invalid flag
// Protection bits passed by the page walk.
constexpr int TLB_PROT_READ = 1, TLB_PROT_WRITE = 2, TLB_PROT_EXEC = 4, TLB_PROT_GLOBAL = 8;
// Access kinds.
constexpr int TLB_ACCESS_READ = 0, TLB_ACCESS_WRITE = 1, TLB_ACCESS_FETCH = 2;
// Added to the mode of mmu_load_*: the read of a read-modify-write access. The entry is refilled
// as a write (the write fault, and the page's dirty bit, come before anything is read).
constexpr int MMU_WRITE_INTENT = 0x100;

// ---- softmmu.cpp ----
int tlb_install_entry(X86CPUState *cpu, uint32_t vaddr, uint64_t paddr, int prot, int mode);
void tlb_flush_all(X86CPUState *cpu);
// A CR3 write's flush: every entry but those of global pages (TLB_PROT_GLOBAL at their install),
// which the hardware may keep too, and the jump cache's entries of blocks made from one such
// page; the victims and the page memos all go.
void tlb_flush_nonglobal(X86CPUState *cpu);
// ---- tlb-context.cpp ----
// A CR3 write with paging on: the non-global entries go as at tlb_flush_nonglobal, then the
// walks saved for the new address space come back where the page-table entries they read
// still hold the same values (what a walk made now would find, so nothing stale is served).
void tlb_switch_address_space(X86CPUState *cpu);
// Saves a non-global walk just installed for mode into the running address space's context.
void tlb_context_note(X86CPUState *cpu, const X86PageTranslation &t, int mode);
// Puts back an entry that tlb_install_entry made for vaddr's page of plain RAM (entry and io as
// it left them), the write tag's not-dirty flag as the page's dirty state now asks, into a
// table just flushed: false (nothing done) where such a copy cannot stand for a new install
// (another kind of page, a watchpoint set).
bool tlb_reinstall_entry(X86CPUState *cpu, int mode, uint32_t vaddr, const SoftTlbEntry &entry, uint64_t io);
// Every saved address space dropped: any flush of the whole TLB, which comes with the changes
// of paging controls, the physical map, A20 and mode transitions that walks depend on.
void tlb_contexts_forget(X86CPUState *cpu);

// Records that jump cache entry j was just filled with tb, and whether a CR3 write may leave it.
void jump_cache_note_fill(X86CPUState *cpu, unsigned j, const TranslatedBlock *tb);
void tlb_flush_one_page(X86CPUState *cpu, uint32_t vaddr);
// Bytes of one CPU's state that its soft TLB takes: the table with its I/O words, the victims,
// the page memos, the slot marks, the jump cache and the saved address spaces (for the JIT
// statistics).
unsigned tlb_bytes_per_cpu();
// Refills the entry or raises the guest fault (restoring the faulting instruction's state when
// host_pc lies in a block); returns only on success.
void tlb_fill_or_fault(uint32_t addr, int kind, int mode, uintptr_t host_pc);

// Slow paths of generated code (GCC regparm: address eax, mode edx for loads; address eax,
// value edx, mode ecx for stores; the 64-bit store takes its mode on the stack). Helpers call
// them as plain functions.
#define ORVA_MMU_LOAD __attribute__((regparm(2), noinline))
#define ORVA_MMU_STORE __attribute__((regparm(3), noinline))
ORVA_MMU_LOAD uint32_t mmu_load_u8(uint32_t addr, int mode);
ORVA_MMU_LOAD uint32_t mmu_load_u16(uint32_t addr, int mode);
ORVA_MMU_LOAD uint32_t mmu_load_u32(uint32_t addr, int mode);
ORVA_MMU_LOAD uint64_t mmu_load_u64(uint32_t addr, int mode);
ORVA_MMU_STORE void mmu_store_u8(uint32_t addr, uint32_t value, int mode);
ORVA_MMU_STORE void mmu_store_u16(uint32_t addr, uint32_t value, int mode);
ORVA_MMU_STORE void mmu_store_u32(uint32_t addr, uint32_t value, int mode);
ORVA_MMU_STORE void mmu_store_u64(uint32_t addr, uint64_t value, int mode);
// A page group's fill (see tcg_find_page_groups), called from its first access's miss path: the
// TLB entry of that access's page is refilled as the access would (a fault raised for it
// restores its instruction), then copied into the group's memo (memo: MMU index | memo slot << 16) when
// the group's whole span (span: TCG_GROUP_SPAN_*) lies on that page under a plain read tag (and
// a plain write tag, for a group that stores); otherwise the block is left to be made again
// without page groups, the guest state restored to the first access's instruction.
ORVA_MMU_STORE void mmu_fill_page_group(uint32_t first, uint32_t span, int memo);
// A store of 1 << size_code bytes that a run-time helper makes for the instruction whose code
// holds host_pc (an address inside its block): the slow path's work, fault restore included.
void mmu_store_for(uint32_t addr, uint32_t value, int size_code, int mode, uintptr_t host_pc);
// Instruction fetch for the translator (no return address: fetches never restore state).
uint32_t code_fetch_u8(uint32_t addr, int mode);
uint32_t code_fetch_u16(uint32_t addr, int mode);
uint32_t code_fetch_u32(uint32_t addr, int mode);
uint64_t code_fetch_u64(uint32_t addr, int mode);

// Engine-internal: every CPU's running chain unchained and its TLB flushed (physical map
// changes); write tags of plain-RAM entries whose host page lies in [host, host + length) get
// the not-dirty flag; and the current CPU's entry for its recorded I/O address loses it again
// once the page is fully dirty.
void tlb_flush_all_cpus();
void tlb_mark_notdirty_range(uintptr_t host, uint32_t length);
void tlb_set_dirty_current();
