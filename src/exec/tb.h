// The translated-block cache: the code buffer, block records, the physical hash, per-page block
// lists with code bitmaps, direct chaining between blocks, invalidation on guest writes over
// code, and recovery of the guest state from a host code address.
#pragma once

#include <cstdint>
#include <cstdio>

struct X86CPUState;

// cflags: instruction limit (0 = 0x7fff), "the last instruction may do I/O", and "no page
// groups" (a block whose group's span was found on two pages or on a page it cannot use).
constexpr uint32_t CF_COUNT_MASK = 0x7fff;
constexpr uint32_t CF_LAST_IO = 0x8000;
constexpr uint32_t CF_NO_PAGE_GROUPS = 0x10000;
// Made where no guest load can fault or stop the machine (no paging, no watchpoint, no instruction
// counting): the block's loads leave the guest state as liveness finds it. Set by tb_generate
// alone; a watchpoint's insertion invalidates every such block.
constexpr uint32_t CF_LOADS_CANNOT_FAULT = 0x20000;
// Being made ahead of its execution (tb_make_loop_exits): the block ends before an instruction
// that could run into the next page, so that making it fetches only from the page it starts on.
constexpr uint32_t CF_ONE_PAGE = 0x40000;

// A block's exits: 0 and 1 end it (a conditional jump's fall-through and target, or the two slots
// of a guarded exit), 2 and up are the side exits of conditional jumps the block runs on past.
// A block takes one for a forward jump (X86_RUN_ON_SIDE_EXITS); one that goes round its loop
// once more within itself needs the rest: the loop's way out and the second round's forward jumps.
constexpr int TB_SIDE_EXITS = 4;
constexpr int TB_JUMP_SLOTS = 2 + TB_SIDE_EXITS;
// Tagged pointers below keep a small number (page 0/1, an exit, or TB_LIST_END) in bits 0-2.
constexpr int TB_LIST_END = 7;
constexpr uintptr_t TB_TAG_MASK = 7;
// What a block under instruction counting leaves with (block | TB_EXIT_BUDGET) when its count
// would take the budget below zero: before its first instruction.
constexpr int TB_EXIT_BUDGET = 7;
struct alignas(8) TranslatedBlock {
    uint32_t pc;       // CS base + EIP of the first instruction
    uint32_t cs_base;
    uint64_t flags;    // x86_block_flags: hflags | EFLAGS & 0x33100 | X86_BLOCK_UNPAGED, sign-extended
    uint16_t size;     // guest bytes, set by the front end
    uint32_t cflags;
    uint8_t *host_code;
    TranslatedBlock *hash_next;
    uintptr_t page_next[2];
    uint32_t page_addr[2];          // RAM offsets of the pages; [1] is 0xffffffff for one page
    uint16_t jump_return_offset[TB_JUMP_SLOTS]; // where an unchained exit n lands; 0xffff: no exit n
    uint16_t jump_patch_offset[TB_JUMP_SLOTS];  // the 32-bit displacement of exit n's jump
    uintptr_t jump_next[TB_JUMP_SLOTS];         // circular list of the blocks jumping into the same target
    uintptr_t jump_first;           // blocks jumping into this one, ending with this | TB_LIST_END
    // While exit n is chained: the block it jumps into, and the link of that block's list that
    // holds this | n (its jump_first or a jump_next), so that taking the exit out of the list
    // walks nothing (a guest kernel's lock functions and indirect-branch thunks each have a few
    // hundred jumps coming in).
    TranslatedBlock *jump_dest[TB_JUMP_SLOTS];
    uintptr_t *jump_prev[TB_JUMP_SLOTS];
    uint32_t icount;                // guest instructions, set by the front end
    // Direct jumps from other pages come in through the block's checked entry, code in front of
    // host_code that finds the code TLB entry of the block's page still holding the page's tag
    // and entry_addend (the host page, so the RAM page, the block was made from), and else
    // leaves for a fresh lookup.
    uint32_t entry_addend;
    uint16_t entry_check;           // bytes of that check right in front of host_code; 0: none
    // Bytes in front of host_code of the checked entry's jump-cache test on its own (the block's
    // pc's jump cache entry holding the block, whose entries go with a flush of either of its
    // pages): where jumps come into a block whose code runs into a page the jump's own block
    // does not cover.
    uint16_t entry_cache_check;
    uint16_t code_offset;           // bytes of generated code in front of host_code
    // Guest code the block was made from outside [pc, pc + size): a called function the front
    // end made part of the block, on the block's first page, the page after it or its second
    // page. extra_size 0: none. Set by the front end.
    uint32_t extra_pc;
    uint16_t extra_size;
    // A return, indirect jump or indirect call ends in a guarded exit: jump slot n is taken while
    // the EIP the block leaves with is exit_guard_eip[n], that of the block the slot is chained
    // to. exit_guard_changes counts how often a slot was chained afresh to another block. Taking
    // one makes the block the CPU's current_block, so that unchaining for a request follows
    // guarded exits only out of that block (tb_unchain_recursive).
    uint8_t exit_guarded;
    uint8_t exit_guard_changes;
    uint32_t exit_guard_eip[2];
    // CS base + EIP that direct exit n jumps to, TB_NO_PAGE for another kind of exit or none.
    // Set by the front end.
    uint32_t jump_target[TB_JUMP_SLOTS];
};

constexpr uint32_t TB_NO_PAGE = 0xffffffffu;
constexpr uint16_t TB_NO_JUMP = 0xffff;
constexpr uint32_t TB_MAX_CODE_SIZE = 0x19800;  // room kept after the usable part of the buffer
// The physical hash: block starts crowd at aligned offsets within their pages (function entries,
// loop heads), so a bucket is chosen by the whole RAM offset, multiplied out, not its low bits.
// The virtual page goes in too: a shared library's page is mapped at another address in each
// process, and the blocks made for each address would otherwise all share one bucket, a chain
// that every lookup of that code walks and that grows with each process that ran it.
constexpr unsigned TB_HASH_BITS = 17;
constexpr unsigned TB_HASH_SIZE = 1u << TB_HASH_BITS;
constexpr unsigned tb_hash_bucket(uint32_t phys, uint32_t pc)
{
    return ((phys ^ (pc >> 12) * 0x85ebca6bu) * 0x9e3779b1u) >> (32 - TB_HASH_BITS);
}

// The guest front end that turns a block's guest code into code-generator ops. The x86
// translator installs itself; tests install a small front end of their own.
struct TbFrontEnd {
    // Emits the block's ops and sets its size and icount.
    void (*translate)(X86CPUState *cpu, TranslatedBlock *tb);
    // The same, recording per op the guest pc, cc_op, instruction start and count (tb_op_info).
    void (*translate_search_pc)(X86CPUState *cpu, TranslatedBlock *tb);
    // Sets EIP (and cc_op) from op index j of the last search translation.
    void (*restore_state_to_op)(X86CPUState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int j);
    // Emits the ops of the code that blocks share, made into the code generator's shared code
    // before the first block and again once the CPU state has moved (tb_generate).
    void (*emit_shared_code)();
};
void tb_set_front_end(const TbFrontEnd *front_end);
const TbFrontEnd *tb_front_end();
// For the front end while it emits a block: whether the block gets a checked entry, which
// compares the soft-TLB entry of its page with entry_addend; and where the one it emitted
// begins, where its jump-cache test alone begins (-1: it has none) and where the block's own
// code follows it (labels).
bool tb_wants_checked_entry(const TranslatedBlock *tb);
void tb_mark_checked_entry(int check_label, int cache_check_label, int code_label);

// What a search translation records for every op index.
struct TbOpInfo {
    uint32_t pc;
    uint32_t cc_op;
    uint8_t insn_start;
    uint16_t icount;
};
constexpr unsigned TB_OP_INFO_SIZE = 640;  // the op buffer's length
extern TbOpInfo tb_op_info[TB_OP_INFO_SIZE];

// The linear address of the block's second page: the page its code runs into, or the page of its
// extra code; TB_NO_PAGE for a block on one page.
uint32_t tb_second_page(const TranslatedBlock *tb);
// RAM offset of the code at pc when it can be fetched from RAM or ROM without a fault (the code
// TLB is refilled as a fetch would), else TB_NO_PAGE.
uint32_t tb_code_ram_offset_if_fetchable(X86CPUState *cpu, uint32_t pc);
// The bytes [start, end) of page n (0 or 1) that the block's code was made from: its own and
// its extra code's, as one range.
void tb_page_range(const TranslatedBlock *tb, int n, unsigned &start, unsigned &end);

// Per-CPU jump cache index of a pc: all pcs of one page share 64 consecutive entries.
constexpr unsigned jump_cache_index(uint32_t pc)
{
    uint32_t t = pc ^ (pc >> 6);
    return ((t >> 6) & 0xfc0) | (t & 0x3f);
}
constexpr unsigned jump_cache_page_index(uint32_t page) { return ((page ^ (page >> 6)) >> 6) & 0xfc0; }

// ---- translate-all.cpp ----
// Engine start: code generator, code buffer (0: a quarter of the RAM size, at least 1 MiB),
// block array, page map root and the fixed I/O slots. Exits with status 1 when the code buffer
// cannot be mapped.
void exec_engine_init(unsigned long code_buffer_size);
// Called when the CPU list grows (and by engine start): while the machine has one CPU, generated
// code addresses its state at the state's own address, which leaves ebp to the register
// allocator; with more, every block finds its CPU's state through ebp. Code made the other way
// goes.
void exec_engine_follow_cpu_list();
// The code buffer size engine start uses for a requested size (0: default) and a RAM size.
unsigned long tb_code_buffer_size(unsigned long requested, uint32_t ram_size);
// Asks the next tb_generate for a block with a checked entry (the target of a direct jump from
// another page: most blocks are never entered that way, and the entry costs translation time),
// with carried added to its cflags (what a block made again keeps of the one it replaces).
void tb_want_checked_entry(uint32_t carried = 0);
// Translates and links a new block at pc; never fails.
TranslatedBlock *tb_generate(X86CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags, uint32_t cflags);
// For a block just chained to itself, which runs its loop in chained code until the loop ends:
// makes the blocks its other direct exits lead to on its own page, where none is made yet, so
// that leaving the loop costs no translation then (code that times its loop against a clock sees
// the last round take as long as the others). False when the code buffer was flushed meanwhile
// (tb and every block pointer the caller holds are gone).
bool tb_make_loop_exits(X86CPUState *cpu, const TranslatedBlock *tb);
// The block holding host code address, or null.
TranslatedBlock *tb_find_by_host_pc(uintptr_t host_pc);
// Restores EIP, cc_op and the instruction counter to the instruction holding host_pc.
int tb_restore_state(TranslatedBlock *tb, X86CPUState *cpu, uintptr_t host_pc);
// Removes a block from every index and unchains its jumps; pages equal to skip are left alone.
void tb_invalidate(TranslatedBlock *tb, uint32_t skip_page);
// Invalidates the blocks of start's page that overlap [start, end) (RAM offsets).
void tb_invalidate_range(uint64_t start, uint64_t end, int is_cpu_write);
// The not-dirty trap's check: invalidates code under [ram, ram + len) if the page's bitmap (or
// its absence) says there may be some.
void tb_invalidate_for_write(uint32_t ram, unsigned len);
// Whether translated code may lie under [ram, ram + len) (inside one page): the page holds
// blocks and has no code bitmap yet, or its bitmap marks one of those bytes.
bool tb_code_may_lie_under(uint32_t ram, unsigned len);
void tb_flush_all(X86CPUState *cpu);
// Unchains every exit of tb and, through direct exits, of the blocks it is chained into: all
// the CPU can run before it leaves chained code, when tb is its current_block (past a guarded
// exit the current_block is the block that took it).
void tb_unchain_recursive(TranslatedBlock *tb);
// Whether a direct jump from source to pc stays on the (virtual) pages of source's own code,
// whose mappings hold as long as source is found and run at all.
bool tb_jump_stays_on_pages(const TranslatedBlock *source, uint32_t pc);
// Chains exit n of source to target (when not chained yet), into target's own code where its
// pages are among source's, else into its checked entry, or not at all when it has none (a
// block whose code runs into a second page into the entry's jump-cache test, which covers both
// of its pages; a second page that holds only its extra code, the block's code checks itself
// where it uses it). A guarded exit takes a free slot, else the one chained longer ago, unless
// its slots have changed blocks TB_GUARD_CHANGES_MAX times already (a site that goes to many
// places in turn would only keep rewriting code).
void tb_chain(TranslatedBlock *source, int n, TranslatedBlock *target);
// Whether tb_chain would chain exit n of source to a target it can jump into.
bool tb_exit_chainable(const TranslatedBlock *source, int n);
// Whether exit n of source could be chained to target but for the checked entry target lacks
// (a block made before such a jump came to it): made again with one, it can be.
bool tb_chain_needs_remake(const TranslatedBlock *source, int n, const TranslatedBlock *target);
constexpr unsigned TB_GUARD_CHANGES_MAX = 255; // what exit_guard_changes holds
// Looks a block up in the physical hash (for the loop after a jump-cache miss), or null.
TranslatedBlock *tb_lookup_phys(X86CPUState *cpu, uint32_t pc, uint32_t cs_base, uint64_t flags);
// RAM offset of the code at pc through the CPU's code TLB; fatal for I/O pages.
uint32_t tb_code_ram_offset(X86CPUState *cpu, uint32_t pc);
// Invalidates every block made from extra code: they skip reads that the code they were made
// from makes (a called thunk's reads of its return address), which a watchpoint on reads must see.
void tb_invalidate_extra_code();
// Invalidates every block made with CF_LOADS_CANNOT_FAULT: a watchpoint stops the machine at a
// load, where such a block's state is not exact.
void tb_invalidate_loads_cannot_fault();
// A block on a page other than its own and the next goes into the jump cache: that page's TLB
// flush must then empty the jump cache (the cache is checked by pc, not by page).
void tb_jump_cache_note(X86CPUState *cpu, const TranslatedBlock *tb);
TranslatedBlock *tb_alloc(uint32_t pc);
void tb_free(TranslatedBlock *tb);
void tb_stats_dump(FILE *stream, int (*print)(FILE *, const char *, ...));

// Set when blocks were invalidated; the loop reads and clears it before chaining.
extern int blocks_invalidated;

// Statistics and state the monitor and tests read.
struct TbCacheInfo {
    uint8_t *code_start;
    uint32_t code_size;
    uint32_t code_usable;
    uint8_t *code_ptr;
    uint32_t block_count;
    uint32_t block_max;
    uint32_t flush_count;
    uint32_t invalidate_count;
    uint32_t tlb_flush_count;
    uint32_t page_group_remakes; // blocks made again without page groups
    uint32_t shared_copies;      // user blocks copied from the same code made at another address
};
extern TbCacheInfo tb_cache;
// The block array (allocated in order, so host_code grows with the index).
extern TranslatedBlock *tb_blocks;

// A page's block list and bitmap, for tests and the monitor: null when the page never held code.
struct CodePageInfo {
    uintptr_t first;
    int32_t write_count;
    uint8_t *code_bitmap;
};
CodePageInfo *tb_code_page(uint32_t ram);
