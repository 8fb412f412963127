// The engine's per-CPU types that the CPU state record embeds: the soft-TLB entry, the
// breakpoint and watchpoint list heads, interrupt-request bits and the execution loop's exit codes.
#pragma once

#include <cstddef>
#include <cstdint>

struct TranslatedBlock;
struct BreakpointRecord;
struct WatchpointRecord;

// One soft-TLB entry; generated code probes it inline, so the layout is fixed.
struct SoftTlbEntry {
    uint32_t read_tag;
    uint32_t write_tag;
    uint32_t code_tag;
    // A page memo's page while both its reads and its writes are plain memory (read_tag and
    // write_tag the same plain page), else all ones: a page group that stores checks it alone.
    // Not used in the table itself.
    uint32_t rw_tag;
    uint64_t addend;  // host address minus guest virtual address; low 32 bits used on this host
    uint32_t pad_addend[2];
};
static_assert(sizeof(SoftTlbEntry) == 32);
static_assert(offsetof(SoftTlbEntry, read_tag) == 0 && offsetof(SoftTlbEntry, write_tag) == 4 &&
              offsetof(SoftTlbEntry, code_tag) == 8 && offsetof(SoftTlbEntry, rw_tag) == 12 &&
              offsetof(SoftTlbEntry, addend) == 16);

constexpr int SOFT_TLB_MODES = 2;
// Pages 16 MB apart share a slot. With 1024 slots (4 MB) a static binary's data and an mmap area
// that the guest kernel had placed at the same offset within 4 MB met in one run out of four or
// five of the busybox workload, whose gzip then spent 20 million victim swaps on them.
constexpr int SOFT_TLB_SIZE = 4096;
// The slot of an address's page in its mode's direct-mapped table.
constexpr unsigned tlb_index(uint32_t addr) { return (addr >> 12) & (SOFT_TLB_SIZE - 1); }
// Entries pushed out of the direct-mapped table, per mode, looked at on a miss before the walk.
constexpr int SOFT_TLB_VICTIMS = 8;
// Page memos per mode that generated code compares before the table (one per guest base
// register, eight for base and index pairs).
constexpr int SOFT_TLB_MEMOS = 16;
constexpr int JUMP_CACHE_SIZE = 4096;

// Address spaces whose TLB entries a CR3 write puts aside rather than loses, and how many walks
// each keeps (the newest, in a ring).
constexpr int TLB_CONTEXTS = 8;
constexpr int TLB_CONTEXT_ENTRIES = 256;

// One page walk's result as an address space keeps it: installed again when a CR3 write comes
// back to that space, if every page-table entry the walk read still holds the value it had.
struct TlbContextEntry {
    uint32_t vaddr;
    uint16_t mode;
    uint16_t prot;
    uint64_t paddr;
    uint32_t levels;
    const void *entry_host[3];
    uint64_t entry_value[3];
    // The table entry and I/O word the walk installed, put back as they were for a page of
    // plain RAM (its write tag's not-dirty flag taken afresh), installed anew otherwise.
    SoftTlbEntry installed;
    uint64_t io;
};

struct TlbContext {
    uint32_t cr3;
    uint32_t paging;     // the paging controls the walks ran under; 0: the context is free
    uint32_t last_used;  // for choosing the context a new address space takes over
    uint32_t count;      // entries held, at most TLB_CONTEXT_ENTRIES
    uint32_t next;       // where the next walk goes once the ring is full
    TlbContextEntry entries[TLB_CONTEXT_ENTRIES];
};
constexpr uint32_t JUMP_CACHE_FAR_PAGES = 4;

// Doubly linked list heads with a pointer to the last link, so removal is constant time.
struct BreakpointList {
    BreakpointRecord *first;
    BreakpointRecord **last;
};
struct WatchpointList {
    WatchpointRecord *first;
    WatchpointRecord **last;
};

// Interrupt-request bits of a CPU.
enum : uint32_t {
    INTREQ_HARD = 0x02,
    INTREQ_EXITTB = 0x04,
    INTREQ_SMI = 0x40,
    INTREQ_DEBUG = 0x80,
    INTREQ_VIRQ = 0x100,
    INTREQ_NMI = 0x200,
    INTREQ_INIT = 0x400,
    INTREQ_SIPI = 0x800,
    INTREQ_MCE = 0x1000,
};

// Exit codes of the execution loop, also held in pending_exception.
enum : int32_t {
    EXIT_REQUESTED = 0x10000,
    EXIT_HALT_INSN = 0x10001,
    EXIT_DEBUG = 0x10002,
    EXIT_HALTED = 0x10003,
};
