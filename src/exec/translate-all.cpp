// The translated-block cache's use of the code generator: engine start with the code buffer,
// block generation through the guest front end, state restore from a host address, entry into
// a block's host code, and the cache statistics.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/perf-map.h"
#include "exec/softmmu.h"
#include "exec/tb-internal.h"
#include "tcg/tcg.h"

static_assert(TB_JUMP_SLOTS <= TCG_MAX_JUMP_SLOTS && TB_SIDE_EXITS <= TCG_MAX_SIDE_EXITS);

// The code generator's op dumps go to the engine's log under its own items.
static_assert(TCG_LOG_OP == LOG_OP && TCG_LOG_OP_OPT == LOG_OP_OPT);
// The code generator's inline probe indexes the CPU's soft TLB and page memos directly.
static_assert(sizeof(SoftTlbEntry) == 32);
static_assert(offsetof(SoftTlbEntry, read_tag) == TCG_TLB_READ_TAG);
static_assert(offsetof(SoftTlbEntry, write_tag) == TCG_TLB_WRITE_TAG);
static_assert(offsetof(SoftTlbEntry, rw_tag) == TCG_TLB_RW_TAG);
static_assert(offsetof(SoftTlbEntry, addend) == TCG_TLB_ADDEND);
static_assert(SOFT_TLB_SIZE == TCG_TLB_SIZE && SOFT_TLB_MODES == 2);
static_assert(offsetof(X86CPUState, tlb[1]) - offsetof(X86CPUState, tlb[0]) == TCG_TLB_MODE_STRIDE);
static_assert(offsetof(X86CPUState, direct_ram_addend) == offsetof(X86CPUState, direct_ram_limit) + 4);
static_assert(PHYS_DIRECT_WINDOW_START == TCG_DIRECT_WINDOW_START);
static_assert(SOFT_TLB_MEMOS == TCG_MEMO_SLOTS && sizeof(X86CPUState::page_memo[0]) == TCG_MEMO_MODE_STRIDE);
// The slow paths take the load's memory-index argument as it is, write-intent bit included.
static_assert(TCG_MEM_WRITE_INTENT == uint32_t(MMU_WRITE_INTENT) && SOFT_TLB_MODES <= int(TCG_MEM_INDEX_MASK) + 1);

namespace {

// State restore regenerates a block to find where a host address falls; it writes into this
// scratch copy so the live block (and the patched displacements of its chained exits) is never
// rewritten. Offsets are the same wherever the code is generated.
uint8_t *search_scratch;
unsigned long host_page_size;

// The block whose translation may emit a checked entry, and the labels of the one it emitted.
const TranslatedBlock *checked_entry_block;
bool checked_entry_wanted;
uint32_t checked_entry_carried; // cflags the block made with the checked entry keeps
int check_label = -1, cache_check_label = -1, code_label = -1;

// With a checked entry in front, the block's own code starts at its code label: host_code and
// the offsets of the exits, which the code generator counted from the start, move there.
void place_checked_entry(TranslatedBlock *tb, uint8_t *code)
{
    const auto at = [code](int label) { return uint16_t(tcg_ctx.labels[label].address - uintptr_t(code)); };
    const uint16_t start = at(code_label);
    tb->host_code = code + start;
    tb->code_offset = start;
    tb->entry_check = uint16_t(start - at(check_label));
    tb->entry_cache_check = cache_check_label >= 0 ? uint16_t(start - at(cache_check_label)) : 0;
    for (int n = 0; n < TB_JUMP_SLOTS; n++) {
        if (tb->jump_return_offset[n] == TB_NO_JUMP)
            continue;
        tb->jump_return_offset[n] = uint16_t(tb->jump_return_offset[n] - start);
        if (tb->jump_patch_offset[n] != TB_NO_JUMP)
            tb->jump_patch_offset[n] = uint16_t(tb->jump_patch_offset[n] - start);
    }
}

void point_codegen_at(TranslatedBlock *tb, uint16_t *patch, uint16_t *ret)
{
    tcg_ctx.jump_patch_offset = patch ? patch : tb->jump_patch_offset;
    tcg_ctx.jump_return_offset = ret ? ret : tb->jump_return_offset;
    tcg_ctx.jump_slots = nullptr;  // direct jumps, patched by chaining
    tcg_ctx.page_groups_enabled = !(tb->cflags & CF_NO_PAGE_GROUPS);
    tcg_ctx.loads_cannot_fault = (tb->cflags & CF_LOADS_CANNOT_FAULT) != 0;
    // Real-mode code, and protected-mode code that itself lies below 1 MB (firmware, boot
    // loaders, programs loaded low), reads mostly below 1 MB, outside the direct window, whose
    // miss would cost each load a jump out of line: it keeps the memos.
    tcg_ctx.direct_ram_loads =
        tcg_ctx.loads_cannot_fault && (tb->flags & HFLAG_PE) && tb->pc >= PHYS_DIRECT_WINDOW_START;
}

// Host code just made, to the log's out_asm item and the perf map.
void note_host_code(const uint8_t *code, int size, uint32_t guest_pc, const char *what)
{
    if ((log_mask & LOG_OUT_ASM) && log_file) {
        fprintf(log_file, "OUT: %s[size=%d]\n", what, size);
        disas_host_code(log_file, code, unsigned(size));
        fprintf(log_file, "\n");
        fflush(log_file);
    }
    perf_map_note_block(code, unsigned(size), guest_pc);
}

// The code blocks share, made where no flush of the code buffer reaches it; blocks made with the
// CPU state at another address are gone by the time it is made again (tcg_set_env_address).
void make_shared_code(X86CPUState *cpu, const TbFrontEnd *fe)
{
    if (tcg_ctx.shared_code_made || !fe->emit_shared_code)
        return;
    tcg_begin_block(&tcg_ctx);
    fe->emit_shared_code();
    tcg_ctx.jump_patch_offset = tcg_ctx.jump_return_offset = nullptr; // no jump slots
    tcg_ctx.jump_slots = nullptr;
    tcg_ctx.page_groups_enabled = false;
    tcg_ctx.loads_cannot_fault = tcg_ctx.direct_ram_loads = false;
    uint8_t *code = tcg_ctx.shared_code;
    const int code_size = tcg_generate_code(&tcg_ctx, code);
    if (size_t(code_size) > tcg_ctx.shared_code_size)
        cpu_fatal_abort(cpu, "Internal error: shared code overflow");
    note_host_code(code, code_size, 0, "shared ");
    tcg_ctx.shared_code_made = true;
}

// The inline probe's view of the CPU state's soft TLB, and the slow paths of softmmu.cpp by
// access size.
TcgGuestMemory engine_guest_memory()
{
    TcgGuestMemory guest{};
    guest.tlb_offset = offsetof(X86CPUState, tlb);
    guest.memo_offset = offsetof(X86CPUState, page_memo);
    guest.direct_ram_offset = offsetof(X86CPUState, direct_ram_limit);
    guest.load[0] = reinterpret_cast<const void *>(mmu_load_u8);
    guest.load[1] = reinterpret_cast<const void *>(mmu_load_u16);
    guest.load[2] = reinterpret_cast<const void *>(mmu_load_u32);
    guest.load[3] = reinterpret_cast<const void *>(mmu_load_u64);
    guest.store[0] = reinterpret_cast<const void *>(mmu_store_u8);
    guest.store[1] = reinterpret_cast<const void *>(mmu_store_u16);
    guest.store[2] = reinterpret_cast<const void *>(mmu_store_u32);
    guest.store[3] = reinterpret_cast<const void *>(mmu_store_u64);
    guest.page_group_fill = reinterpret_cast<const void *>(mmu_fill_page_group);
    return guest;
}

} // namespace

unsigned long tb_code_buffer_size(unsigned long requested, uint32_t ram_size)
{
    unsigned long size = requested ? requested : ram_size / 4;
    return size < 0x100000 ? 0x100000 : size;
}

void exec_engine_init(unsigned long size)
{
    if (tb_cache.code_start)
        return;
    tcg_init(&tcg_ctx);
    tcg_set_spill_frame(&tcg_ctx, TCG_REG_EBP, int32_t(offsetof(X86CPUState, codegen_scratch)),
                        int32_t(sizeof(((X86CPUState *)nullptr)->codegen_scratch)));
    tcg_set_guest_memory(&tcg_ctx, engine_guest_memory());
    tcg_ctx.log_mask = &log_mask;
    tcg_ctx.log_file = &log_file;

    size = tb_code_buffer_size(size, ram_total_size());
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED) {
        fprintf(stderr, "Could not allocate dynamic translator buffer\n");
        exit(1);
    }
    tb_cache.code_start = static_cast<uint8_t *>(buf);
    tb_cache.code_size = uint32_t(size);
    tb_cache.code_usable = uint32_t(size - TB_MAX_CODE_SIZE);
    tb_cache.code_ptr = tb_cache.code_start;
    tb_cache.block_max = uint32_t(size / 128);
    tb_blocks = static_cast<TranslatedBlock *>(calloc(tb_cache.block_max, sizeof(TranslatedBlock)));
    search_scratch = static_cast<uint8_t *>(malloc(TB_MAX_CODE_SIZE));
    if (!tb_blocks || !search_scratch)
        abort();
    long ps = sysconf(_SC_PAGESIZE);
    host_page_size = ps < 4096 ? 4096 : (unsigned long)ps;
    memory_init();
    exec_engine_follow_cpu_list();
}

void exec_engine_follow_cpu_list()
{
    if (!tb_cache.code_start)
        return; // exec_engine_init comes back here
    const uint32_t env = first_cpu && !first_cpu->cpu_next ? uint32_t(uintptr_t(first_cpu)) : 0;
    if (env == tcg_ctx.env_address)
        return;
    if (tb_cache.code_ptr != tb_cache.code_start)
        tb_flush_all(first_cpu);
    tcg_set_env_address(&tcg_ctx, env);
}

TranslatedBlock *tb_generate(X86CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags, uint32_t cflags)
{
    const TbFrontEnd *fe = tb_front_end();
    if (!fe)
        cpu_fatal_abort(cpu, "no guest front end to translate code at 0x%08x", pc);
    make_shared_code(cpu, fe);
    uint32_t phys = tb_code_ram_offset(cpu, pc);
    const bool may_share = !checked_entry_wanted && tb_share_candidate(cpu, cs_base, flags, cflags);
    if (may_share)
        if (TranslatedBlock *copy = tb_share_copy(cpu, pc, phys, flags, cflags & ~CF_LOADS_CANNOT_FAULT))
            return copy;
    TranslatedBlock *tb = tb_alloc(pc);
    if (!tb) {
        tb_flush_all(cpu);
        tb = tb_alloc(pc);
        blocks_invalidated = 1;
    }
    uint8_t *code = tb_cache.code_ptr;
    tb->host_code = code;
    tb->cs_base = cs_base;
    tb->flags = uint64_t(int64_t(int32_t(flags)));
    if (checked_entry_wanted)
        cflags |= checked_entry_carried;
    checked_entry_carried = 0;
    // A carried flag is not trusted: watchpoints may have come since the block it came from.
    cflags &= ~CF_LOADS_CANNOT_FAULT;
    if ((flags & X86_BLOCK_UNPAGED) && !icount_mode && !watchpoints_exist())
        cflags |= CF_LOADS_CANNOT_FAULT;
    tb->cflags = cflags;
    // The code TLB entry of pc's page, just refilled for phys when it did not hold the page.
    tb->entry_addend = uint32_t(cpu->tlb[x86_mmu_index(cpu)][tlb_index(pc)].addend);

    tcg_begin_block(&tcg_ctx);
    // A block cut short for the loop's own purposes is entered by the loop only.
    checked_entry_block = checked_entry_wanted && !(cflags & CF_COUNT_MASK) ? tb : nullptr;
    checked_entry_wanted = false;
    check_label = cache_check_label = code_label = -1;
    for (uint32_t &target : tb->jump_target)
        target = TB_NO_PAGE;
    fe->translate(cpu, tb);
    checked_entry_block = nullptr;
    for (int n = 0; n < TB_JUMP_SLOTS; n++)
        tb->jump_return_offset[n] = tb->jump_patch_offset[n] = TB_NO_JUMP;
    point_codegen_at(tb, nullptr, nullptr);
    int code_size = tcg_generate_code(&tcg_ctx, code);
    if (check_label >= 0)
        place_checked_entry(tb, code);
    note_host_code(code, code_size, pc, "");
    tb_code_taken(uint32_t(code_size));

    // The front end fetched the second page's code just now: this refill cannot fault.
    const uint32_t second_page = tb_second_page(tb);
    const uint32_t phys2 = second_page == TB_NO_PAGE ? TB_NO_PAGE : tb_code_ram_offset(cpu, second_page);
    tb_link(tb, phys, phys2);
    if (may_share)
        tb_share_note(tb, phys, flags, tb->cflags, unsigned(code_size));
    return tb;
}

bool tb_make_loop_exits(X86CPUState *cpu, const TranslatedBlock *tb)
{
    // A block made under RF set ends with it clear, so its exits' blocks are not made with its flags.
    // The page's mapping is looked at without a fault: nothing has asked for its code yet.
    if (icount_mode || (tb->flags & RF_MASK) || (tb->cflags & (CF_COUNT_MASK | CF_LAST_IO)) ||
        tb_code_ram_offset_if_fetchable(cpu, tb->pc) == TB_NO_PAGE)
        return true;
    // Where an instruction may start and still end on the page, whatever its length.
    constexpr uint32_t last_start = PHYS_PAGE_SIZE - X86_MAX_INSN_LENGTH;
    const uint32_t flushes = tb_cache.flush_count, page = tb->pc & PHYS_PAGE_MASK;
    for (uint32_t pc : tb->jump_target) {
        if (pc == TB_NO_PAGE || pc == tb->pc || (pc & PHYS_PAGE_MASK) != page || pc - page > last_start ||
            tb_lookup_phys(cpu, pc, tb->cs_base, tb->flags))
            continue;
        TranslatedBlock *made = tb_generate(cpu, pc, tb->cs_base, uint32_t(tb->flags), CF_ONE_PAGE);
        if (tb_cache.flush_count != flushes)
            return false;
        // A block that ended where CF_ONE_PAGE may have cut it short is dropped: made when it runs,
        // it could go on into the next page. Any other is the block made then, kept as that one.
        if (made->pc + made->size - page > last_start) {
            tb_invalidate(made, TB_NO_PAGE);
            tb_free(made);
        } else {
            made->cflags &= ~CF_ONE_PAGE;
        }
    }
    return true;
}

namespace {

// A restore translates its block again up to the host address, about what making the block
// costs. The same few sites fault again and again (each new process's first touches of its
// stack and data pages, the kernel's copies from user memory), so the results are kept by host
// address. The code at an address stays that of one block until a flush or until the newest
// block is taken back (tb_free), which start a new epoch.
struct RestoreMemo {
    uintptr_t host_pc;
    const TranslatedBlock *tb;
    uint32_t epoch;
    int op;           // the op index of the restored instruction's start
    TbOpInfo info;    // and what the search recorded there
};
constexpr unsigned RESTORE_MEMO_BITS = 10;
RestoreMemo restore_memos[1u << RESTORE_MEMO_BITS];
uint32_t restore_epoch = 1;

RestoreMemo &restore_memo_for(uintptr_t host_pc)
{
    return restore_memos[(uint32_t(host_pc) * 0x9e3779b1u) >> (32 - RESTORE_MEMO_BITS)];
}

// What the search's op j gives the CPU: the instructions before it counted, EIP and cc_op.
void restore_to(X86CPUState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int j)
{
    cpu->insn_counter_half.low = uint16_t(cpu->insn_counter_half.low - tb_op_info[j].icount);
    tb_front_end()->restore_state_to_op(cpu, tb, host_pc, j);
}

} // namespace

void tb_forget_restores() { restore_epoch++; }

int tb_restore_state(TranslatedBlock *tb, X86CPUState *cpu, uintptr_t host_pc)
{
    if (icount_mode) {
        cpu->insn_counter_half.low = uint16_t(cpu->insn_counter_half.low + tb->icount);
        cpu->io_allowed = 0;
    }
    RestoreMemo &memo = restore_memo_for(host_pc);
    // The op log lists the search's records: a logged restore makes its search.
    const bool logged = (log_mask & LOG_OP) && log_file;
    if (!logged && memo.host_pc == host_pc && memo.tb == tb && memo.epoch == restore_epoch) {
        tb_op_info[memo.op] = memo.info;
        restore_to(cpu, tb, host_pc, memo.op);
        return 0;
    }
    const TbFrontEnd *fe = tb_front_end();
    tcg_begin_block(&tcg_ctx);
    checked_entry_block = tb->code_offset ? tb : nullptr;
    fe->translate_search_pc(cpu, tb);
    checked_entry_block = nullptr;
    if (host_pc < uintptr_t(tb->host_code))
        return -1;
    uint16_t patch[TB_JUMP_SLOTS], ret[TB_JUMP_SLOTS];
    memcpy(patch, tb->jump_patch_offset, sizeof(patch));
    memcpy(ret, tb->jump_return_offset, sizeof(ret));
    point_codegen_at(tb, patch, ret);
    int j = tcg_generate_code_search(&tcg_ctx, search_scratch,
                                     long(host_pc - uintptr_t(tb->host_code)) + tb->code_offset);
    if (j < 0)
        return -1;
    while (j > 0 && !tb_op_info[j].insn_start)
        j--;
    memo = {host_pc, tb, restore_epoch, j, tb_op_info[j]};
    restore_to(cpu, tb, host_pc, j);
    return 0;
}

void tb_want_checked_entry(uint32_t carried)
{
    // The loop may ask again on its way to the remake: what the first request carries stays.
    checked_entry_wanted = true;
    checked_entry_carried |= carried;
}

bool tb_wants_checked_entry(const TranslatedBlock *tb) { return tb && tb == checked_entry_block; }

void tb_mark_checked_entry(int check, int cache_check, int code)
{
    check_label = check;
    cache_check_label = cache_check;
    code_label = code;
}

uintptr_t tb_enter(X86CPUState *cpu, TranslatedBlock *tb) { return tcg_enter_code(cpu, tb->host_code); }

void tb_stats_dump(FILE *f, int (*print)(FILE *, const char *, ...))
{
    unsigned count = tb_cache.block_count, cross = 0, direct = 0, direct2 = 0;
    unsigned long target = 0, max_target = 0;
    for (unsigned i = 0; i < count; i++) {
        const TranslatedBlock &tb = tb_blocks[i];
        target += tb.size;
        if (tb.size > max_target)
            max_target = tb.size;
        if (tb.page_addr[1] != TB_NO_PAGE)
            cross++;
        if (tb.jump_return_offset[0] != TB_NO_JUMP) {
            direct++;
            if (tb.jump_return_offset[1] != TB_NO_JUMP)
                direct2++;
        }
    }
    long used = long(tb_cache.code_ptr - tb_cache.code_start);
    print(f, "Translation buffer state:\n");
    print(f, "gen code size       %ld/%ld\n", used, long(tb_cache.code_usable));
    print(f, "TB count            %d/%d\n", int(count), int(tb_cache.block_max));
    print(f, "TB avg target size  %d max=%d bytes\n", count ? int(target / count) : 0, int(max_target));
    print(f, "TB avg host size    %d bytes (expansion ratio: %0.1f)\n", count ? int(used / long(count)) : 0,
          target ? double(used) / double(target) : 0.0);
    print(f, "cross page TB count %d (%d%%)\n", int(cross), count ? int(cross * 100 / count) : 0);
    print(f, "soft TLB            %u bytes per CPU\n", tlb_bytes_per_cpu());
    print(f, "direct jump count   %d (%d%%) (2 jumps=%d %d%%)\n", int(direct), count ? int(direct * 100 / count) : 0,
          int(direct2), count ? int(direct2 * 100 / count) : 0);
    print(f, "\nStatistics:\n");
    print(f, "TB flush count      %d\n", int(tb_cache.flush_count));
    print(f, "TB invalidate count %d\n", int(tb_cache.invalidate_count));
    print(f, "TLB flush count     %d\n", int(tb_cache.tlb_flush_count));
    print(f, "TB page group remakes %d\n", int(tb_cache.page_group_remakes));
    print(f, "TB shared copies    %d\n", int(tb_cache.shared_copies));
    tcg_print_statistics(f, print);
}
