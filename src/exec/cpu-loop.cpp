// The CPU execution loop: interrupt servicing between blocks, block lookup and chaining, entry
// into host code, the instruction budget under -icount, exit and interrupt requests (safe in
// signal handlers), the CPU list with its "cpu_common" saved state and topology, and the fatal
// and hardware-error aborts.
#include "exec/cpu-loop.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/cutils.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/board-hooks.h"
#include "exec/breakpoint.h"
#include "exec/cpu-target.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb-internal.h"
#include "state/savevm.h"
#include "tcg/tcg.h"

X86CPUState *cpu_current;
X86CPUState *first_cpu;
const CpuTargetHooks *cpu_target_hooks;

namespace {

CpuDebugExceptionHook debug_exception_hook;

// The engine's only lock: taken with one locked compare-and-exchange, released with a plain
// store, never waited for, so signal handlers can use it.
int interrupt_lock;

bool interrupt_lock_try() { return __sync_bool_compare_and_swap(&interrupt_lock, 0, 1); }
void interrupt_lock_release() { __atomic_store_n(&interrupt_lock, 0, __ATOMIC_RELEASE); }

void unchain_current(X86CPUState *cpu)
{
    TranslatedBlock *tb = cpu->current_block;
    if (tb && interrupt_lock_try()) {
        cpu->current_block = nullptr;
        tb_unchain_recursive(tb);
        interrupt_lock_release();
    }
}

[[noreturn]] void loop_jump(X86CPUState *cpu) { siglongjmp(cpu->loop_jump_buffer, 1); }

void svm_intercept(X86CPUState *cpu, uint32_t exit_code)
{
    if (cpu->hflags & HFLAG_SVMI)
        cpu_target_hooks->svm_check_intercept(cpu, exit_code, 0);
}

void deliver(X86CPUState *cpu, int vector, int is_int, int error_code, uint32_t next_eip, int is_hw)
{
    cpu_target_hooks->deliver_interrupt(cpu, vector, is_int, error_code, next_eip, is_hw);
}

// The request service_interrupts acts on first (one INTREQ_ bit), or 0 when it would leave
// every pending request waiting. r is interrupt_request.
inline uint32_t request_to_serve(const X86CPUState *cpu, uint32_t r)
{
    // The common case first: a hard interrupt the guest keeps masked (IF clear, no virtual
    // interrupt masking) waits, whatever else the checks below would look at.
    if (r == INTREQ_HARD && !(cpu->eflags & IF_MASK) && !(cpu->hflags2 & HFLAG2_VINTR))
        return 0;
    if (cpu->single_step_mode & 0x2)
        r &= ~uint32_t(0x02 | 0x10 | 0x40 | 0x200);
    if (r & (INTREQ_DEBUG | INTREQ_INIT | INTREQ_SIPI))
        return r & INTREQ_DEBUG ? INTREQ_DEBUG : r & INTREQ_INIT ? INTREQ_INIT : INTREQ_SIPI;
    if (!(cpu->hflags2 & HFLAG2_GIF))
        return 0;
    bool interruptible = (cpu->eflags & IF_MASK) && !(cpu->hflags & HFLAG_IRQ_SHADOW);
    if ((r & INTREQ_SMI) && !(cpu->hflags & HFLAG_SMM))
        return INTREQ_SMI;
    if ((r & INTREQ_NMI) && !(cpu->hflags2 & HFLAG2_NMI))
        return INTREQ_NMI;
    if (r & INTREQ_MCE)
        return INTREQ_MCE;
    if ((r & INTREQ_HARD) && ((cpu->hflags2 & (HFLAG2_HIF | HFLAG2_VINTR)) == (HFLAG2_HIF | HFLAG2_VINTR) ||
                              (!(cpu->hflags2 & HFLAG2_VINTR) && interruptible)))
        return INTREQ_HARD;
    if ((r & INTREQ_VIRQ) && interruptible)
        return INTREQ_VIRQ;
    return 0;
}

// Serves pending interrupt requests in their fixed order; returns true when prev must be
// forgotten (the CPU state changed under the previous block's exit).
__attribute__((noinline)) bool service_interrupts(X86CPUState *cpu)
{
    bool changed = false;
    switch (request_to_serve(cpu, cpu->interrupt_request)) {
    case INTREQ_DEBUG:
        cpu->interrupt_request &= ~INTREQ_DEBUG;
        cpu->pending_exception = EXIT_DEBUG;
        loop_jump(cpu);
    case INTREQ_INIT:
        svm_intercept(cpu, 99);
        cpu_target_hooks->handle_init(cpu);
        cpu->pending_exception = EXIT_HALTED;
        loop_jump(cpu);
    case INTREQ_SIPI:
        cpu_target_hooks->deliver_sipi(cpu);
        break;
    case INTREQ_SMI:
        svm_intercept(cpu, 98);
        cpu->interrupt_request &= ~INTREQ_SMI;
        cpu_target_hooks->smm_enter(cpu);
        changed = true;
        break;
    case INTREQ_NMI:
        cpu->hflags2 |= HFLAG2_NMI;
        cpu->interrupt_request &= ~INTREQ_NMI;
        deliver(cpu, 2, 0, 0, 0, 1);
        changed = true;
        break;
    case INTREQ_MCE:
        cpu->interrupt_request &= ~INTREQ_MCE;
        deliver(cpu, 18, 0, 0, 0, 0);
        changed = true;
        break;
    case INTREQ_HARD: {
        svm_intercept(cpu, 96);
        cpu->interrupt_request &= ~(INTREQ_HARD | INTREQ_VIRQ);
        // -1: neither interrupt controller has a vector after all; nothing is delivered.
        int vector = cpu_board_hooks->get_interrupt(cpu);
        if (vector >= 0) {
            if ((log_mask & LOG_IN_ASM) && log_file)
                fprintf(log_file, "Servicing hardware INT=0x%02x\n", vector);
            deliver(cpu, vector, 0, 0, 0, 1);
        }
        changed = true;
        break;
    }
    case INTREQ_VIRQ: {
        svm_intercept(cpu, 100);
        int vector = int(phys_load_u32(cpu->vm_vmcb + 0x64));
        if ((log_mask & LOG_IN_ASM) && log_file)
            fprintf(log_file, "Servicing virtual hardware INT=0x%02x\n", vector);
        deliver(cpu, vector, 0, 0, 0, 1);
        cpu->interrupt_request &= ~INTREQ_VIRQ;
        changed = true;
        break;
    }
    default:
        break;
    }
    if (cpu->interrupt_request & INTREQ_EXITTB) {
        cpu->interrupt_request &= ~INTREQ_EXITTB;
        changed = true;
    }
    return changed;
}

// What finds the block the CPU runs next.
struct BlockKey {
    uint32_t pc, cs_base, flags;
};

inline BlockKey block_key(const X86CPUState *cpu)
{
    const uint32_t cs_base = cpu->segs[R_CS].base;
    return {cs_base + cpu->eip, cs_base, x86_block_flags(cpu)};
}

// The jump cache's block for the key (at entry j), or null.
inline TranslatedBlock *jump_cache_probe(X86CPUState *cpu, const BlockKey &k, unsigned j)
{
    TranslatedBlock *tb = cpu->jump_cache[j];
    if (tb && tb->pc == k.pc && tb->cs_base == k.cs_base && tb->flags == uint64_t(int64_t(int32_t(k.flags))))
        return tb;
    return nullptr;
}

inline void jump_cache_fill(X86CPUState *cpu, unsigned j, TranslatedBlock *tb)
{
    cpu->jump_cache[j] = tb;
    jump_cache_note_fill(cpu, j, tb);
    cpu->jump_cache_empty_groups &= ~(uint64_t(1) << (j / 64));  // for the next full TLB flush
    if (tb->page_addr[1] != TB_NO_PAGE)
        tb_jump_cache_note(cpu, tb);
}

// After a jump-cache miss: the block from the physical hash, or null; a block found goes into
// entry j. May fault (the walk of the code page).
__attribute__((noinline)) TranslatedBlock *jump_cache_refill(X86CPUState *cpu, const BlockKey &k, unsigned j)
{
    TranslatedBlock *tb = tb_lookup_phys(cpu, k.pc, k.cs_base, uint64_t(int64_t(int32_t(k.flags))));
    if (tb)
        jump_cache_fill(cpu, j, tb);
    return tb;
}

// prev: the exit the loop came back by (block | n), or 0.
TranslatedBlock *find_block(X86CPUState *cpu, uintptr_t prev)
{
    const BlockKey k = block_key(cpu);
    const unsigned j = jump_cache_index(k.pc);
    if (TranslatedBlock *tb = jump_cache_probe(cpu, k, j))
        return tb;
    blocks_invalidated = 0;
    if (TranslatedBlock *tb = jump_cache_refill(cpu, k, j))
        return tb;
    if (prev && !tb_jump_stays_on_pages(reinterpret_cast<TranslatedBlock *>(prev & ~TB_TAG_MASK), k.pc))
        tb_want_checked_entry();
    TranslatedBlock *tb = tb_generate(cpu, k.pc, k.cs_base, k.flags, 0);
    jump_cache_fill(cpu, j, tb);
    return tb;
}

// The instruction budget ran out at the start of block b: refill from insn_budget_extra, or run
// what is left of the slice once in a throw-away block and leave the loop.
__attribute__((noinline)) void budget_expired(X86CPUState *cpu, TranslatedBlock *b)
{
    cpu->eip = b->pc - b->cs_base;
    int32_t left = int32_t(cpu->insn_counter);
    if (cpu->insn_budget_extra != 0 && left >= 0) {
        cpu->insn_budget_extra += left;
        int64_t n = cpu->insn_budget_extra < 0xffff ? cpu->insn_budget_extra : 0xffff;
        cpu->insn_budget_extra -= n;
        cpu->insn_counter_half.low = uint16_t(n);
        return;
    }
    if (left > 0) {
        // Made to run once: without page groups, whose check's miss would make it twice.
        const uint32_t count = left < 0x7fff ? uint32_t(left) : 0x7fff;
        TranslatedBlock *t = tb_generate(cpu, b->pc, b->cs_base, uint32_t(b->flags), count | CF_NO_PAGE_GROUPS);
        cpu->current_block = t;
        uintptr_t v = tb_enter(cpu, t);
        cpu->current_block = nullptr;
        if ((v & TB_TAG_MASK) == TB_EXIT_BUDGET)
            cpu->eip = t->pc - t->cs_base;
        tb_invalidate(t, TB_NO_PAGE);
        tb_free(t);
    }
    cpu->pending_exception = EXIT_REQUESTED;
    loop_jump(cpu);
}

// The block of an exit (block | n).
inline TranslatedBlock *source_of(uintptr_t exit) { return reinterpret_cast<TranslatedBlock *>(exit & ~TB_TAG_MASK); }

// The inner loop: between blocks, serve requests, find the next block, chain and enter it.
[[noreturn]] __attribute__((noinline)) void run_blocks(X86CPUState *cpu)
{
    uintptr_t prev = 0;
    for (;;) {
        if (cpu->interrupt_request && service_interrupts(cpu))
            prev = 0;
        if (cpu->exit_requested) {
            cpu->exit_requested = 0;
            cpu->pending_exception = EXIT_REQUESTED;
            loop_jump(cpu);
        }
        TranslatedBlock *tb = find_block(cpu, prev);
        if (prev && !blocks_invalidated && tb_chain_needs_remake(source_of(prev), int(prev & TB_TAG_MASK), tb) &&
            interrupt_lock_try()) {
            // A block the exit could be chained to but for the checked entry it lacks (one
            // whose code runs into a page the exit's block does not cover): made again with it.
            tb_invalidate(tb, TB_NO_PAGE);
            interrupt_lock_release();
            blocks_invalidated = 0; // the exit's own block stays
            tb_want_checked_entry(tb->cflags & CF_NO_PAGE_GROUPS);
            tb = find_block(cpu, prev);
        }
        if (blocks_invalidated) {
            blocks_invalidated = 0;
            prev = 0;
        } else if (prev) {
            // Chaining edits jump lists that exit requests from signal handlers also edit.
            if (interrupt_lock_try()) {
                tb_chain(source_of(prev), int(prev & TB_TAG_MASK), tb);
                interrupt_lock_release();
                if (source_of(prev) == tb && !tb_make_loop_exits(cpu, tb)) {
                    prev = 0;
                    continue;
                }
            }
        }
        cpu->current_block = tb;
        if (cpu->exit_requested) {
            cpu->current_block = nullptr;
            continue;
        }
        uintptr_t v = tb_enter(cpu, tb);
        cpu->current_block = nullptr;
        prev = v;
        if ((v & TB_TAG_MASK) == TB_EXIT_BUDGET) {
            budget_expired(cpu, reinterpret_cast<TranslatedBlock *>(v & ~TB_TAG_MASK));
            prev = 0;
        }
    }
}

} // namespace

namespace {

// The host code of the block at the stored EIP for a block's exit, or 0 when the loop has work
// first or the jump cache and the physical hash lack the block. A direct exit (source | n, else
// 0) is chained to the block as the loop would.
inline uintptr_t next_block_code(uintptr_t exit)
{
    X86CPUState *cpu = cpu_current;
    uint32_t r = cpu->interrupt_request;
    if ((r && (request_to_serve(cpu, r) || (r & INTREQ_EXITTB))) || cpu->exit_requested)
        return 0;
    const BlockKey k = block_key(cpu);
    const unsigned j = jump_cache_index(k.pc);
    TranslatedBlock *tb = jump_cache_probe(cpu, k, j);
    // Only a lookup on a miss: making a block could flush the cache under the running one.
    if (!tb && !(tb = jump_cache_refill(cpu, k, j)))
        return 0;
    // (A guarded exit that has changed blocks too often takes no lock: it is not chained.)
    TranslatedBlock *source = source_of(exit);
    const int n = int(exit & TB_TAG_MASK);
    if (exit && !blocks_invalidated && tb_exit_chainable(source, n) && interrupt_lock_try()) {
        // A block made before a jump from another page came to it (or, for a block whose code
        // runs into a second page, from a block not on both) has no checked entry: it is
        // dropped, and the loop makes it again with one for this exit and chains the exit.
        const bool remake = tb_chain_needs_remake(source, n, tb);
        if (remake) {
            tb_invalidate(tb, TB_NO_PAGE);
            tb_want_checked_entry(tb->cflags & CF_NO_PAGE_GROUPS);
        } else {
            tb_chain(source, n, tb);
        }
        interrupt_lock_release();
        if (remake)
            return 0;
    }
    // As the loop does before entering a block: a request made from here on unchains this
    // block; one made before is seen below.
    cpu->current_block = tb;
    if (cpu->exit_requested || *static_cast<volatile uint32_t *>(&cpu->interrupt_request) != r) {
        cpu->current_block = nullptr;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(tb->host_code);
}

} // namespace

uintptr_t cpu_next_block_code()
{
    const uintptr_t code = next_block_code(0);
    return code ? code : reinterpret_cast<uintptr_t>(tcg_ctx.exit_to_loop);
}

__attribute__((regparm(1))) uintptr_t cpu_next_block_chained(uintptr_t exit) { return next_block_code(exit); }

int cpu_run_loop(X86CPUState *cpu)
{
    if (cpu->halted) {
        if (!cpu_has_pending_work(cpu))
            return EXIT_HALTED;
        cpu->halted = 0;
    }
    cpu_current = cpu;
    cpu->cc_src = cpu->eflags & CC_ALL;
    cpu->dir_step = (cpu->eflags & DF_MASK) ? -1 : 1;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->eflags &= ~(CC_ALL | DF_MASK);
    cpu->pending_exception = -1;

    int ret;
    for (;;) {
        // Every guest exception, restart and exit comes back here by a long jump.
        sigsetjmp(cpu->loop_jump_buffer, 0);
        cpu = cpu_current;
        cpu->current_block = nullptr;
        int32_t pending = cpu->pending_exception;
        if (pending >= EXIT_REQUESTED) {
            ret = pending;
            if (ret == EXIT_DEBUG) {
                if (!cpu->hit_watchpoint)
                    for (WatchpointRecord *wp = cpu->watchpoint_list.first; wp; wp = wp->next)
                        wp->flags &= ~BP_WATCHPOINT_HIT;
                if (debug_exception_hook)
                    debug_exception_hook(cpu);
            }
            break;
        }
        if (pending >= 0) {
            deliver(cpu, pending, cpu->exc_is_int, cpu->exc_error_code, cpu->exc_next_eip, 0);
            cpu->exc_previous = -1;
            cpu->pending_exception = -1;
        }
        run_blocks(cpu);
    }
    cpu->eflags |= cpu_target_hooks->cc_compute_all(cpu, cpu->cc_op) | (uint32_t(cpu->dir_step) & DF_MASK);
    cpu_current = nullptr;
    return ret;
}

void cpu_unchain_current(X86CPUState *cpu) { unchain_current(cpu); }

void cpu_request_exit(X86CPUState *cpu)
{
    // The flag is always set; only the unchaining may be skipped when the lock is busy.
    cpu->exit_requested = 1;
    unchain_current(cpu);
}

namespace {

// What core asks of the CPUs (core/run-state.h), installed before main runs.
void run_hooks_kick(X86CPUState *cpu)
{
    if (!cpu)
        cpu = cpu_current;
    if (cpu)
        cpu_request_exit(cpu);
}

int64_t run_hooks_insns_unspent()
{
    X86CPUState *cpu = cpu_current;
    if (!cpu)
        return 0;
    // Outside an instruction allowed to do I/O the count inside the block is not exact.
    if (cpu->current_block && !cpu->io_allowed)
        fprintf(stderr, "Bad clock read\n");
    return cpu->insn_counter_half.low + cpu->insn_budget_extra;
}

const CpuRunHooks exec_run_hooks = {run_hooks_kick, run_hooks_insns_unspent};
static_assert(EXIT_DEBUG == VM_STOP_DEBUG, "a debug exit stops the machine with its own reason");

__attribute__((constructor)) void exec_run_hooks_install() { cpu_run_hooks = &exec_run_hooks; }

} // namespace

void cpu_request_interrupt(X86CPUState *cpu, uint32_t bits)
{
    uint32_t old = cpu->interrupt_request;
    cpu->interrupt_request = old | bits;
    if (icount_mode) {
        cpu->insn_counter_half.high = 0xffff;
        if (cpu->current_block && !cpu->io_allowed && (bits & ~old))
            cpu_fatal_abort(cpu, "Raised interrupt while not in I/O function");
    } else {
        unchain_current(cpu);
    }
}

void cpu_clear_interrupt(X86CPUState *cpu, uint32_t bits) { cpu->interrupt_request &= ~bits; }

int cpu_has_pending_work(X86CPUState *cpu)
{
    uint32_t r = cpu->interrupt_request;
    return (r & (INTREQ_NMI | INTREQ_INIT | INTREQ_SIPI)) || ((r & INTREQ_HARD) && (cpu->eflags & IF_MASK));
}

bool cpu_others_have_work(const X86CPUState *cpu)
{
    for (X86CPUState *other = first_cpu; other; other = other->cpu_next)
        if (other != cpu && !other->stopped && (!other->halted || cpu_has_pending_work(other)))
            return true;
    return false;
}

void cpu_restart_loop(X86CPUState *cpu)
{
    cpu->pending_exception = -1;
    loop_jump(cpu);
}

void cpu_exit_to_loop() { loop_jump(cpu_current); }

CpuDebugExceptionHook cpu_set_debug_exception_hook(CpuDebugExceptionHook hook)
{
    CpuDebugExceptionHook old = debug_exception_hook;
    debug_exception_hook = hook;
    return old;
}

void cpu_io_recompile(X86CPUState *cpu, uintptr_t host_pc)
{
    TranslatedBlock *tb = tb_find_by_host_pc(host_pc);
    if (!tb)
        cpu_fatal_abort(cpu, "cpu_io_recompile: could not find TB for pc=%p", (void *)host_pc);
    uint32_t n = tb->icount + cpu->insn_counter_half.low;
    tb_restore_state(tb, cpu, host_pc);
    n = n - cpu->insn_counter_half.low + 1;
    if (n > CF_COUNT_MASK)
        cpu_fatal_abort(cpu, "TB too big during recompile");
    uint32_t pc = tb->pc, cs_base = tb->cs_base, flags = uint32_t(tb->flags);
    // Leaving the block: an exit request from a signal must not unchain it meanwhile.
    cpu->current_block = nullptr;
    tb_invalidate(tb, TB_NO_PAGE);
    tb_generate(cpu, pc, cs_base, flags, n | CF_LAST_IO);
    cpu_restart_loop(cpu);
}

void cpu_recompile_without_page_groups(X86CPUState *cpu, uintptr_t host_pc)
{
    TranslatedBlock *tb = tb_find_by_host_pc(host_pc);
    if (!tb)
        cpu_fatal_abort(cpu, "cpu_recompile_without_page_groups: no block at %p", (void *)host_pc);
    tb_restore_state(tb, cpu, host_pc);
    const uint32_t pc = tb->pc, cs_base = tb->cs_base, flags = uint32_t(tb->flags);
    const uint32_t cflags = tb->cflags | CF_NO_PAGE_GROUPS;
    tb_cache.page_group_remakes++;
    cpu->current_block = nullptr;
    // jumps from other pages came in through its checked entry: the new block gets one too
    const bool checked_entry = tb->entry_check != 0;
    tb_invalidate(tb, TB_NO_PAGE);
    if (checked_entry)
        tb_want_checked_entry();
    tb_generate(cpu, pc, cs_base, flags, cflags);
    cpu_restart_loop(cpu);
}

X86CPUState *cpu_find_by_number(int n)
{
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        if (cpu->cpu_number == n)
            return cpu;
    return nullptr;
}

namespace {

int cpu_common_post_load(void *opaque, int)
{
    X86CPUState *cpu = static_cast<X86CPUState *>(opaque);
    cpu->interrupt_request &= ~0x01u;
    tlb_flush_all(cpu);
    return 0;
}

int cpu_common_pre_load(void *) { return 0; }

const StateField cpu_common_fields[] = {
    {.name = "halted", .offset = offsetof(X86CPUState, halted), .size = 4, .type = &vmstate_info_uint32,
     .flags = FIELD_SINGLE},
    {.name = "interrupt_request", .offset = offsetof(X86CPUState, interrupt_request), .size = 4,
     .type = &vmstate_info_uint32, .flags = FIELD_SINGLE},
    {},
};

const StateDescription vmstate_cpu_common = {
    .name = "cpu_common",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .pre_load = cpu_common_pre_load,
    .post_load = cpu_common_post_load,
    .fields = cpu_common_fields,
};

// The "cpu" section runs the generic field walker over the CPU core's description.
void cpu_section_save(StateStream *s, void *opaque) { vmstate_save_fields(s, cpu_target_hooks->saved_state, opaque); }
int cpu_section_load(StateStream *s, void *opaque, int version_id)
{
    return vmstate_load_fields(s, cpu_target_hooks->saved_state, opaque, version_id);
}

} // namespace

void cpu_register_new(X86CPUState *cpu)
{
    cpu->cpu_next = nullptr;
    int n = 0;
    X86CPUState **link = &first_cpu;
    while (*link) {
        link = &(*link)->cpu_next;
        n++;
    }
    cpu->cpu_number = n;
    cpu->numa_node_id = 0;
    cpu->breakpoint_list = {nullptr, &cpu->breakpoint_list.first};
    cpu->watchpoint_list = {nullptr, &cpu->watchpoint_list.first};
    *link = cpu;
    vmstate_register_description(n, &vmstate_cpu_common, cpu);
    savevm_register_section("cpu", n, 11, cpu_section_save, cpu_section_load, cpu);
    exec_engine_follow_cpu_list();
}

void cpu_unregister(X86CPUState *cpu)
{
    for (X86CPUState **link = &first_cpu; *link; link = &(*link)->cpu_next) {
        if (*link == cpu) {
            *link = cpu->cpu_next;
            break;
        }
    }
    cpu->cpu_next = nullptr;
    vmstate_unregister_description(&vmstate_cpu_common, cpu);
    savevm_unregister_section("cpu", cpu);
    exec_engine_follow_cpu_list();
}

// The fatal message and, when there is a CPU, its full state, to one stream.
static void print_fatal(FILE *f, X86CPUState *cpu, const char *fmt, va_list ap)
{
    vprint_line(f, "orva: fatal: ", fmt, ap);
    if (cpu)
        cpu_target_hooks->dump_state(cpu, f, fprintf, X86_DUMP_FPU | X86_DUMP_CCOP);
}

void cpu_fatal_abort(X86CPUState *cpu, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_fatal(stderr, cpu, fmt, ap);
    va_end(ap);
    if (log_file) {
        va_start(ap, fmt);
        print_fatal(log_file, cpu, fmt, ap);
        va_end(ap);
        fflush(log_file);
        log_close();
    }
    abort();
}

void hardware_error_abort(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_line(stderr, "orva: hardware error: ", fmt, ap);
    va_end(ap);
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        fprintf(stderr, "CPU #%d:\n", cpu->cpu_number);
        cpu_target_hooks->dump_state(cpu, stderr, fprintf, X86_DUMP_FPU);
    }
    abort();
}

void cpu_apply_topology(X86CPUState *cpu)
{
    cpu->core_count = settings.smp_cores;
    cpu->thread_count = settings.smp_threads;
}
