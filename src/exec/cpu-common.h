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
