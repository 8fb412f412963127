// Code generator set-up and generation pass: argument-rule parsing, the greedy register
// allocator with spills, the move and call allocators, and the loop over the op buffer.
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "tcg/tcg-target.h"

// Registers in the order the allocator hands them out.
// The registers calls keep come first.
static const int tcg_reg_alloc_order[] = {TCG_REG_EBX, TCG_REG_ESI, TCG_REG_EDI, TCG_REG_EBP,
                                          TCG_REG_ECX, TCG_REG_EAX, TCG_REG_EDX};
static const int tcg_call_iarg_regs[3] = {TCG_REG_EAX, TCG_REG_EDX, TCG_REG_ECX};
static const int tcg_call_oarg_regs[2] = {TCG_REG_EAX, TCG_REG_EDX};

// Ops the back-end has a rule row (and so an emitter) for.
static bool tcg_op_has_rules[TCG_OP_COUNT];

// ---- set-up ----

static int tcg_rule_priority(const TcgArgRule &r)
{
    if (r.flags & TCG_CT_ALIAS)
        return 8;
    if (r.flags & TCG_CT_REG)
        return 9 - std::popcount(static_cast<unsigned>(r.regs));
    return 0;
}

static void tcg_sort_rules(const TcgOpInfo *def, int start, int count)
{
    int *order = def->sorted + start;
    for (int i = 0; i < count; i++)
        order[i] = start + i;
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (tcg_rule_priority(def->rules[order[j]]) > tcg_rule_priority(def->rules[order[i]])) {
                int t = order[i];
                order[i] = order[j];
                order[j] = t;
            }
}

void tcg_add_target_rules(const TcgTargetRuleRow *rows)
{
    for (const TcgTargetRuleRow *row = rows; row->op != -1; row++) {
        TcgOpInfo *def = &tcg_op_defs[row->op];
        int nargs = def->outputs + def->inputs;
        for (int i = 0; i < nargs; i++) {
            const char *str = row->rules[i];
            TcgArgRule *rule = &def->rules[i];
            *rule = TcgArgRule{};
            if (str[0] >= '0' && str[0] <= '9') {
                int d = str[0] - '0';
                if (d >= def->outputs || i < def->outputs)
                    tcg_abort();
                *rule = def->rules[d];
                rule->flags |= TCG_CT_IALIAS;
                rule->alias_index = static_cast<uint8_t>(d);
                def->rules[d].flags = TCG_CT_ALIAS;
                def->rules[d].alias_index = static_cast<uint8_t>(i);
                continue;
            }
            for (const char *p = str; *p; p++) {
                uint8_t regs = 0;
                switch (*p) {
                case 'i': rule->flags |= TCG_CT_CONST; continue;
                case 'a': regs = 1u << TCG_REG_EAX; break;
                case 'b': regs = 1u << TCG_REG_EBX; break;
                case 'c': regs = 1u << TCG_REG_ECX; break;
                case 'd': regs = 1u << TCG_REG_EDX; break;
                case 'S': regs = 1u << TCG_REG_ESI; break;
                case 'D': regs = 1u << TCG_REG_EDI; break;
                case 'q': regs = 0x0f; break;
                case 'r': regs = 0xff; break;
                case 'L':
                    rule->flags |= TCG_CT_REG;
                    rule->regs = 0xff & ~((1u << TCG_REG_EAX) | (1u << TCG_REG_EDX));
                    continue;
                default:
                    fprintf(stderr, "Invalid constraint '%s' for arg %d of operation '%s'\n", p, i,
                            def->name);
                    exit(1);
                }
                rule->flags |= TCG_CT_REG;
                rule->regs |= regs;
            }
        }
        tcg_sort_rules(def, 0, def->outputs);
        tcg_sort_rules(def, def->outputs, def->inputs);
        def->fixed_output_regs = 0;
        for (int k = 0; k < def->outputs; k++)
            if ((def->rules[k].flags & TCG_CT_REG) && std::popcount(static_cast<unsigned>(def->rules[k].regs)) == 1)
                def->fixed_output_regs |= def->rules[k].regs;
        tcg_op_has_rules[row->op] = true;
    }
}

void tcg_init(TcgState *s)
{
    *s = TcgState{};
    s->temps = s->temp_array;
    for (int &head : s->free_temps)
        head = -1;
    for (int &t : s->reg_to_temp)
        t = -1;
    s->branch_slot = s->branch_slot_op = -1;

    int total = 0;
    for (const TcgOpInfo &def : tcg_op_defs)
        total += def.outputs + def.inputs;
    static TcgArgRule *rules = new TcgArgRule[total]();
    static int *sorted = new int[total]();
    int pos = 0;
    for (TcgOpInfo &def : tcg_op_defs) {
        def.rules = rules + pos;
        def.sorted = sorted + pos;
        pos += def.outputs + def.inputs;
    }

    s->available_regs = 0xff;
    s->call_clobbered_regs = TCG_CALL_CLOBBERED_REGS;
    s->reserved_regs = 1u << TCG_REG_ESP;
    s->env_base = TCG_REG_EBP;
    s->page_groups_enabled = true;
    tcg_target_init(s);
    tcg_add_target_rules(tcg_target_rules);

    // The prologue gets its own page, mapped executable here, so no data page needs to be.
    constexpr size_t page = 4096;
    static uint8_t *prologue = nullptr;
    if (!prologue) {
        void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED)
            tcg_abort();
        prologue = static_cast<uint8_t *>(p);
    }
    s->prologue = prologue;
    s->code_ptr = prologue;
    tcg_out_prologue(s);
    s->shared_code = prologue + ((s->code_ptr - prologue + 15) & ~15);
    s->shared_code_size = page - size_t(s->shared_code - prologue);
    s->code_ptr = nullptr;
}

// ---- registers and temporaries ----

static void tcg_temp_alloc_slot(TcgState *s, TcgValue *ts)
{
    s->current_frame_offset = (s->current_frame_offset + 3) & ~3;
    if (s->current_frame_offset + 4 > s->frame_end)
        tcg_abort();
    ts->mem_reg = static_cast<int8_t>(s->frame_reg);
    ts->mem_offset = s->current_frame_offset;
    ts->flags |= TCG_TEMP_MEM_ALLOCATED;
    s->current_frame_offset += 4;
}

// Writes the register's value to the temporary's memory home unless that already holds it.
static void tcg_temp_write_back(TcgState *s, TcgValue *ts, int reg)
{
    if (ts->flags & TCG_TEMP_MEM_COHERENT)
        return;
    if (!(ts->flags & TCG_TEMP_MEM_ALLOCATED))
        tcg_temp_alloc_slot(s, ts);
    tcg_out_st(s, reg, ts->mem_reg, ts->mem_offset);
}

// ---- copies ----
//
// "mov global, value" where the value stays live makes the global a copy that shares the
// value's register (kind TCG_VAL_COPY) rather than a register and a move of its own: every
// flag-setting instruction copies its result and operand into cc_dst and cc_src, which would
// otherwise hold two of the host's six registers all along. A copy costs code only when its
// source is about to change, to die or to leave its register while the copy may still be read:
// it is then stored to its home. Liveness says when nobody reads it any more (the next write
// comes first); then it is simply dropped.

static void tcg_copy_forget(TcgState *s, int g)
{
    for (int k = 0; k < s->nb_copies; k++)
        if (s->copies[k] == g) {
            s->copies[k] = s->copies[--s->nb_copies];
            return;
        }
    tcg_abort();
}

// A copy's value goes to its home from its source's register; the copy is then in memory
// (the caller takes it off the copy list).
static void tcg_copy_to_home(TcgState *s, TcgValue *ts)
{
    tcg_out_st(s, ts->reg, ts->mem_reg, ts->mem_offset);
    ts->val_kind = TCG_VAL_MEM;
    ts->flags |= TCG_TEMP_MEM_COHERENT;
}

// A register for a copy that moves out of its source's: free, outside avoid, and not the last
// free one (the op being allocated may still need one); -1 when there is none.
static int tcg_copy_target_reg(const TcgState *s, uint8_t avoid)
{
    int found = -1, free_regs = 0;
    for (int r : tcg_reg_alloc_order)
        if (s->reg_to_temp[r] == -1 && !(avoid & (1u << r)) && (s->available_regs & (1u << r))) {
            if (found < 0)
                found = r;
            free_regs++;
        }
    return free_regs >= 2 ? found : -1;
}

// Ends the copies of temporary src: stored to their homes from src's register, or dropped when
// dead_ok and liveness has them unread after the current op (only where nothing at that op
// can still read them: not before a guest access, a call or a block end). With keep_in_regs,
// a copy still read later moves into a free register outside avoid instead (a move where
// the store would be followed by a load), while two are free.
static void tcg_resolve_copies_of(TcgState *s, int src, bool dead_ok, bool keep_in_regs = false,
                                  uint8_t avoid = 0)
{
    for (int k = 0; k < s->nb_copies;) {
        int g = s->copies[k];
        TcgValue *gs = &s->temps[g];
        if (static_cast<int>(gs->val) != src) {
            k++;
            continue;
        }
        int r;
        if (dead_ok && g < 64 && ((s->dead_globals_after[s->current_op].word[g >> 5] >> (g & 31)) & 1)) {
            gs->val_kind = TCG_VAL_DEAD;
        } else if (keep_in_regs && (r = tcg_copy_target_reg(s, avoid | s->reserved_regs)) >= 0) {
            tcg_out_mov(s, r, gs->reg);
            gs->val_kind = TCG_VAL_REG;
            gs->reg = static_cast<uint8_t>(r);
            gs->flags &= ~TCG_TEMP_MEM_COHERENT;
            s->reg_to_temp[r] = g;
        } else {
            tcg_copy_to_home(s, gs);
        }
        s->copies[k] = s->copies[--s->nb_copies];
    }
}

// Called for nearly every value the allocator touches, most often with no copy at all.
static inline void tcg_resolve_copies(TcgState *s, int src, bool dead_ok)
{
    if (s->nb_copies)
        tcg_resolve_copies_of(s, src, dead_ok);
}

static void tcg_reg_spill(TcgState *s, int reg)
{
    int t = s->reg_to_temp[reg];
    if (t == -1)
        return;
    tcg_resolve_copies(s, t, false);
    TcgValue *ts = &s->temps[t];
    tcg_temp_write_back(s, ts, reg);
    ts->val_kind = TCG_VAL_MEM;
    s->reg_to_temp[reg] = -1;
}

static int tcg_reg_pick(TcgState *s, uint8_t wanted, uint8_t excluded)
{
    unsigned set = wanted & ~excluded;
    for (int r : tcg_reg_alloc_order)
        if ((set & (1u << r)) && s->reg_to_temp[r] == -1)
            return r;
    // None is free: give up the cheapest value. One whose memory copy is current costs nothing;
    // a global's store is one a later write-back would make anyway; a block temporary costs a
    // store to the spill frame and a load back.
    int best = -1, best_cost = 3;
    for (int r : tcg_reg_alloc_order) {
        if (!(set & (1u << r)))
            continue;
        int t = s->reg_to_temp[r];
        int cost = (s->temps[t].flags & TCG_TEMP_MEM_COHERENT) ? 0 : t < s->nb_globals ? 1 : 2;
        if (cost < best_cost) {
            best = r;
            best_cost = cost;
        }
    }
    if (best < 0)
        tcg_abort();
    tcg_reg_spill(s, best);
    return best;
}

// Writes a temporary back to its memory home (at block ends and around calls).
static void tcg_temp_sync(TcgState *s, TcgValue *ts)
{
    if (ts->flags & TCG_TEMP_FIXED_REG)
        return;
    switch (ts->val_kind) {
    case TCG_VAL_REG:
        tcg_reg_spill(s, ts->reg);
        break;
    case TCG_VAL_COPY:
        tcg_copy_forget(s, static_cast<int>(ts - s->temps));
        tcg_copy_to_home(s, ts);
        break;
    case TCG_VAL_MEM:
        break;
    case TCG_VAL_DEAD:
        // A temporary that never had a home holds nothing worth loading later.
        if (ts->flags & TCG_TEMP_MEM_ALLOCATED)
            ts->val_kind = TCG_VAL_MEM;
        break;
    case TCG_VAL_CONST:
        // A constant goes straight to memory: no register needed.
        if (!(ts->flags & TCG_TEMP_MEM_ALLOCATED))
            tcg_temp_alloc_slot(s, ts);
        tcg_out_sti(s, ts->val, ts->mem_reg, ts->mem_offset);
        ts->val_kind = TCG_VAL_MEM;
        break;
    default:
        tcg_abort();
    }
}

// Brings every global's home up to date through sync (tcg_temp_sync, or tcg_temp_sync_keep where
// the code after the op goes on reading the registers).
static void tcg_sync_globals(TcgState *s, void (*sync)(TcgState *, TcgValue *))
{
    for (int i = 0; i < s->nb_globals; i++)
        if (s->temps[i].val_kind != TCG_VAL_MEM) // already in its home: nothing to do
            sync(s, &s->temps[i]);
}

static void tcg_save_globals(TcgState *s) { tcg_sync_globals(s, tcg_temp_sync); }

// The stores that would bring every global's memory home up to date, listed (in the block's
// arena) for the miss path of the guest access being emitted instead of emitted inline: a TLB
// hit neither faults nor reads the guest state, so only the miss path needs it in memory, and
// it writes the list back before its call. The globals keep their registers and constants;
// their homes stay stale after a hit, as the allocator already assumes.
static int tcg_list_global_write_backs(TcgState *s, const TcgWriteBack **list)
{
    int n = 0;
    for (int i = 0; i < s->nb_globals; i++) {
        const TcgValue *ts = &s->temps[i];
        n += !(ts->flags & TCG_TEMP_FIXED_REG) &&
             ((ts->val_kind == TCG_VAL_REG && !(ts->flags & TCG_TEMP_MEM_COHERENT)) || ts->val_kind == TCG_VAL_CONST ||
              ts->val_kind == TCG_VAL_COPY);
    }
    auto *w = static_cast<TcgWriteBack *>(tcg_arena_alloc_fast(s, sizeof(TcgWriteBack) * size_t(n ? n : 1)));
    *list = w;
    for (int i = 0; i < s->nb_globals; i++) {
        TcgValue *ts = &s->temps[i];
        if (ts->flags & TCG_TEMP_FIXED_REG)
            continue;
        if (ts->val_kind == TCG_VAL_REG && (ts->flags & TCG_TEMP_MEM_COHERENT))
            continue;
        if (ts->val_kind != TCG_VAL_REG && ts->val_kind != TCG_VAL_CONST && ts->val_kind != TCG_VAL_COPY) {
            if (ts->val_kind == TCG_VAL_DEAD)
                tcg_temp_sync(s, ts); // no code: a dead global with a home is in memory now
            continue;
        }
        if (!(ts->flags & TCG_TEMP_MEM_ALLOCATED))
            tcg_temp_alloc_slot(s, ts);
        bool in_reg = ts->val_kind == TCG_VAL_REG || ts->val_kind == TCG_VAL_COPY;
        *w++ = {.reg = static_cast<int8_t>(in_reg ? ts->reg : -1), .base = ts->mem_reg,
                .offset = ts->mem_offset, .value = in_reg ? 0 : ts->val};
    }
    return n;
}

// A temporary that stays in ecx (or, past a probe that leaves it alone, eax) across a guest
// access (not one of its outputs) is saved to its memory home around the miss path's call:
// stored there unless the home is known to hold it (a global's stale home is in the write-back
// list already), reloaded after the call.
static void tcg_keep_across(TcgState *s, TcgSlowPath *p, int reg, int nb_o, const uint32_t *new_args)
{
    int t = s->reg_to_temp[reg];
    if (t == -1)
        return;
    for (int k = 0; k < nb_o; k++)
        if (new_args[k] == static_cast<uint32_t>(reg))
            return;
    TcgValue *ts = &s->temps[t];
    if (!(ts->flags & TCG_TEMP_MEM_ALLOCATED))
        tcg_temp_alloc_slot(s, ts);
    p->kept[p->nb_kept++] = {.reg = static_cast<int8_t>(reg), .base = ts->mem_reg,
                             .stores = t >= s->nb_globals && !(ts->flags & TCG_TEMP_MEM_COHERENT),
                             .offset = ts->mem_offset};
}

// Gives up a non-fixed temporary's register and leaves it dead.
static void tcg_temp_kill(TcgState *s, TcgValue *ts)
{
    if (ts->flags & TCG_TEMP_FIXED_REG)
        return;
    tcg_resolve_copies(s, static_cast<int>(ts - s->temps), false);
    if (ts->val_kind == TCG_VAL_REG)
        s->reg_to_temp[ts->reg] = -1;
    else if (ts->val_kind == TCG_VAL_COPY)
        tcg_copy_forget(s, static_cast<int>(ts - s->temps));
    ts->val_kind = TCG_VAL_DEAD;
}

// Makes a non-fixed temporary live in reg, its memory copy stale.
static void tcg_temp_set_reg(TcgState *s, int index, int reg)
{
    TcgValue *ts = &s->temps[index];
    tcg_resolve_copies(s, index, true); // its old value ends here
    if (ts->val_kind == TCG_VAL_REG && ts->reg != reg)
        s->reg_to_temp[ts->reg] = -1;
    else if (ts->val_kind == TCG_VAL_COPY)
        tcg_copy_forget(s, index);
    ts->val_kind = TCG_VAL_REG;
    ts->reg = static_cast<uint8_t>(reg);
    ts->flags &= ~TCG_TEMP_MEM_COHERENT;
    s->reg_to_temp[reg] = index;
}

// Brings a value held in a register up to date in its memory home and leaves it in the register
// as well, for code that the current op falls through to.
static void tcg_temp_sync_keep(TcgState *s, TcgValue *ts)
{
    if (ts->val_kind != TCG_VAL_REG || (ts->flags & TCG_TEMP_FIXED_REG)) {
        tcg_temp_sync(s, ts);
        return;
    }
    tcg_resolve_copies(s, static_cast<int>(ts - s->temps), false);
    tcg_temp_write_back(s, ts, ts->reg);
    ts->flags |= TCG_TEMP_MEM_COHERENT;
}

// At a basic block's end every global and local temporary goes to its memory home, where the
// code at a label finds it. keep_regs: the op falls through (a conditional branch, a jump slot),
// so the straight-line code after it may go on reading the registers the values are in.
static void tcg_bb_end(TcgState *s, bool keep_regs)
{
    void (*const sync)(TcgState *, TcgValue *) = keep_regs ? tcg_temp_sync_keep : tcg_temp_sync;
    if (!keep_regs && s->reg_to_temp[TCG_REG_EDX] == TCG_ADDEND_TEMP)
        tcg_reg_spill(s, TCG_REG_EDX); // code branching here may have anything in edx
    if (s->temps_may_live || s->nb_local_temps)
        for (int i = s->nb_globals; i < s->nb_temps; i++) {
            TcgValue *ts = &s->temps[i];
            if (ts->flags & TCG_TEMP_LOCAL)
                sync(s, ts);
            else if (ts->val_kind != TCG_VAL_DEAD) // a dead one is the source of no copy
                tcg_temp_kill(s, ts);
        }
    s->temps_may_live = false;
    tcg_sync_globals(s, sync);
}

// A conditional branch out of the block that the code goes on past (a side exit: its label,
// reached from it alone, leaves the block): its ordinary temporaries end as at any basic
// block's end, but the globals' homes are brought up to date at the label, from the registers
// and constants they have at the branch, so that the code it falls through to goes on with
// them as they are and stores only what is still unwritten at its own end. Local temporaries
// keep their registers: the exit does not read them.
static void tcg_side_exit_end(TcgState *s, int label)
{
    for (int i = s->nb_globals; i < s->nb_temps; i++) {
        TcgValue *ts = &s->temps[i];
        if (!(ts->flags & TCG_TEMP_LOCAL) && ts->val_kind != TCG_VAL_DEAD)
            tcg_temp_kill(s, ts);
    }
    s->temps_may_live = false;
    TcgSideExit &e = s->side_exits[s->nb_side_exits++];
    e.label = label;
    e.nb_write_backs = tcg_list_global_write_backs(s, &e.write_backs);
    if (e.nb_write_backs) {
        // the branch goes to the stores, not straight into the exit's jump slot
        s->branch_slot = -1;
        s->branch_slot_op = -1;
    }
}

// ---- allocators ----

// Whether "mov d, src" can make global d a copy of src's register.
static bool tcg_may_copy(const TcgState *s, int d, int src, bool src_dies)
{
    const TcgValue *dts = &s->temps[d], *sts = &s->temps[src];
    if (d == src || d >= s->nb_globals || (dts->flags & TCG_TEMP_FIXED_REG) || dts->base_type != 0 ||
        s->nb_copies == TCG_MAX_COPIES)
        return false;
    if (sts->val_kind == TCG_VAL_COPY)
        return true;
    return sts->val_kind == TCG_VAL_REG && !src_dies && !(sts->flags & TCG_TEMP_FIXED_REG);
}

static void tcg_alloc_movi(TcgState *s, const uint32_t *args)
{
    TcgValue *ts = &s->temps[args[0]];
    if (ts->flags & TCG_TEMP_FIXED_REG) {
        tcg_out_movi(s, ts->reg, args[1]);
        return;
    }
    tcg_resolve_copies(s, static_cast<int>(args[0]), true);
    tcg_temp_kill(s, ts);
    ts->val_kind = TCG_VAL_CONST;
    ts->val = args[1];
}

static void tcg_alloc_mov(TcgState *s, const uint32_t *args, uint16_t dead_mask)
{
    const TcgArgRule *rule = &tcg_op_defs[TCG_OP_MOV_I32].rules[0];
    int d = static_cast<int>(args[0]), src = static_cast<int>(args[1]);
    TcgValue *dts = &s->temps[d], *sts = &s->temps[src];
    bool src_dies = dead_mask & 1;
    bool d_fixed = dts->flags & TCG_TEMP_FIXED_REG, s_fixed = sts->flags & TCG_TEMP_FIXED_REG;
    auto dest_reg = [&](uint8_t excluded) {
        return dts->val_kind == TCG_VAL_REG ? static_cast<int>(dts->reg)
                                            : tcg_reg_pick(s, rule->regs, excluded);
    };
    if (sts->val_kind == TCG_VAL_COPY && static_cast<int>(sts->val) == d) {
        // the destination already holds the value
        if (src_dies)
            tcg_temp_kill(s, sts);
        return;
    }
    // The destination's old value ends here: its own copies go first.
    if (d != src)
        tcg_resolve_copies(s, d, true);
    if (tcg_may_copy(s, d, src, src_dies)) {
        const int source = sts->val_kind == TCG_VAL_COPY ? static_cast<int>(sts->val) : src;
        const uint8_t reg = sts->reg;
        tcg_temp_kill(s, dts);
        dts->val_kind = TCG_VAL_COPY;
        dts->reg = reg;
        dts->val = static_cast<uint32_t>(source);
        dts->flags &= ~TCG_TEMP_MEM_COHERENT;
        s->copies[s->nb_copies++] = d;
        if (src_dies && sts->val_kind == TCG_VAL_COPY)
            tcg_temp_kill(s, sts);
        return;
    }
    int reg;
    switch (sts->val_kind) {
    case TCG_VAL_COPY:
        reg = dest_reg(s->reserved_regs | static_cast<uint8_t>(1u << sts->reg));
        if (reg != sts->reg)
            tcg_out_mov(s, reg, sts->reg);
        break;
    case TCG_VAL_REG:
        if (src_dies && !s_fixed && !d_fixed) {
            if (d == src)
                return;
            // The destination takes over the dying source's register: no code. The source's
            // copies now copy the destination.
            reg = sts->reg;
            sts->val_kind = TCG_VAL_DEAD;
            s->reg_to_temp[reg] = -1;
            tcg_temp_set_reg(s, d, reg);
            for (int k = 0; k < s->nb_copies; k++)
                if (static_cast<int>(s->temps[s->copies[k]].val) == src)
                    s->temps[s->copies[k]].val = static_cast<uint32_t>(d);
            return;
        }
        reg = dest_reg(s->reserved_regs | static_cast<uint8_t>(1u << sts->reg));
        if (reg != sts->reg)
            tcg_out_mov(s, reg, sts->reg);
        break;
    case TCG_VAL_MEM:
        reg = dest_reg(s->reserved_regs);
        tcg_out_ld(s, reg, sts->mem_reg, sts->mem_offset);
        break;
    case TCG_VAL_CONST:
        if (d_fixed) {
            tcg_out_movi(s, dts->reg, sts->val);
        } else {
            tcg_temp_kill(s, dts);
            dts->val_kind = TCG_VAL_CONST;
            dts->val = sts->val;
        }
        return;
    default:
        tcg_abort();
    }
    if (src_dies && !s_fixed && src != d)
        tcg_temp_kill(s, sts);
    if (!d_fixed)
        tcg_temp_set_reg(s, d, reg);
}

// Brings an input into a register of the wanted set (loading it or materialising a constant)
// and returns the register it is in. A copy that an op reads gets a register of its own (its
// source's register is the source's), through its home when the set leaves no other.
static int tcg_input_to_reg(TcgState *s, int index, uint8_t wanted, uint8_t excluded)
{
    TcgValue *ts = &s->temps[index];
    int reg;
    if (ts->val_kind == TCG_VAL_COPY) {
        const uint8_t source_reg = static_cast<uint8_t>(1u << ts->reg);
        if (wanted & ~excluded & ~source_reg) {
            reg = tcg_reg_pick(s, wanted, excluded | source_reg);
            tcg_out_mov(s, reg, ts->reg);
            tcg_temp_set_reg(s, index, reg);
            return reg;
        }
        tcg_temp_sync(s, ts);
    }
    switch (ts->val_kind) {
    case TCG_VAL_REG:
        return ts->reg;
    case TCG_VAL_MEM:
        reg = tcg_reg_pick(s, wanted, excluded);
        tcg_out_ld(s, reg, ts->mem_reg, ts->mem_offset);
        ts->val_kind = TCG_VAL_REG;
        ts->reg = static_cast<uint8_t>(reg);
        ts->flags |= TCG_TEMP_MEM_COHERENT;
        s->reg_to_temp[reg] = index;
        return reg;
    case TCG_VAL_CONST:
        reg = tcg_reg_pick(s, wanted, excluded);
        tcg_out_movi(s, reg, ts->val);
        ts->val_kind = TCG_VAL_REG;
        ts->reg = static_cast<uint8_t>(reg);
        ts->flags &= ~TCG_TEMP_MEM_COHERENT;
        s->reg_to_temp[reg] = index;
        return reg;
    default:
        tcg_abort();
    }
}

// The registers an output may take: those the guest access just after the op takes as its
// address, when it takes the output as its address (else the address would be moved there).
static uint8_t tcg_output_regs(const TcgState *s, int opc, const uint32_t *args, int out, uint8_t regs)
{
    const int next_opc = op_codes[s->current_op + 1];
    if (!tcg_is_guest_access(next_opc))
        return regs;
    const int addr_arg = tcg_guest_access_addr_arg(next_opc);
    const uint32_t *next_args = args + tcg_op_words(opc, args);
    if (next_args[addr_arg] != static_cast<uint32_t>(out))
        return regs;
    const uint8_t address_regs = regs & tcg_op_defs[next_opc].rules[addr_arg].regs;
    return address_regs ? address_regs : regs;
}

// Whether a branch or setcc on the host's flags reads the flags op i leaves (past the ops that
// keep them): then the op's own instruction must make them.
static bool tcg_host_flags_read_after(int i, const uint32_t *args, int nb_ops)
{
    const uint32_t *a = args + tcg_op_words(op_codes[i], args);
    for (int j = i + 1; j < nb_ops; a += tcg_op_words(op_codes[j], a), j++) {
        const int opc = op_codes[j];
        if (opc == TCG_OP_BRCOND_FLAGS_I32 || opc == TCG_OP_SETCOND_FLAGS_I32)
            return true;
        if (!tcg_op_keeps_host_flags(opc))
            return false;
    }
    return false;
}

// An op whose first input lives on past it (or is a copy of another value's register) and
// that one instruction can put in a register of its own (tcg_op_has_apart_form), where a move
// and the op would take two; since that instruction sets no flags, not where a branch or setcc
// reads them.
static bool tcg_may_emit_apart(TcgState *s, int opc, const uint32_t *args, const uint32_t *in_buffer, int base_reg)
{
    const TcgValue *y = &s->temps[args[2]];
    const bool y_const = y->val_kind == TCG_VAL_CONST;
    if (!tcg_op_has_apart_form(opc, y_const, y->val) || (opc == TCG_OP_AND_I32 && y->val == 0xff && base_reg >= 4))
        return false;
    return !tcg_host_flags_read_after(s->current_op, in_buffer, static_cast<int>(op_codes_ptr - op_codes));
}

// The output's register for an op tcg_may_emit_apart allows, its first input staying in base:
// neither the other input nor the output may take base meanwhile.
static int tcg_pick_apart_output(TcgState *s, const TcgArgRule *rule, uint8_t *allocated, int base)
{
    const int reg = tcg_reg_pick(s, rule->regs, *allocated | static_cast<uint8_t>(1u << base));
    *allocated |= static_cast<uint8_t>((1u << base) | (1u << reg));
    return reg;
}

// Ops the back end emits as one two-operand instruction on the output's register, which reads
// its second operand before it writes.
static bool tcg_op_is_one_instruction(int opc)
{
    switch (opc) {
    case TCG_OP_ADD_I32:
    case TCG_OP_SUB_I32:
    case TCG_OP_MUL_I32:
    case TCG_OP_AND_I32:
    case TCG_OP_OR_I32:
    case TCG_OP_XOR_I32: return true;
    default: return false;
    }
}

// The page memo a guest access's memory index names: its mode and its memo slot.
static uint32_t addend_memo_key(uint32_t mem_index) { return mem_index & (TCG_MEM_INDEX_MASK | TCG_MEM_MEMO_FIELD); }

// Ops whose two inputs may trade places.
static bool tcg_op_is_commutative(int opc)
{
    switch (opc) {
    case TCG_OP_ADD_I32:
    case TCG_OP_MUL_I32:
    case TCG_OP_AND_I32:
    case TCG_OP_OR_I32:
    case TCG_OP_XOR_I32: return true;
    default: return false;
    }
}

static void tcg_alloc_and_emit_op(TcgState *s, int opc, const uint32_t *args, uint16_t dead_mask)
{
    const TcgOpInfo *def = &tcg_op_defs[opc];
    int nb_o = def->outputs, nb_i = def->inputs, nb_c = def->constants;
    // The op's place in the buffer, where the ops after it are found.
    const uint32_t *const in_buffer = args;
    // A commutative op works in its first input's register: where that input lives on and the
    // other dies, the two trade places, so that the op takes the dying one's register instead
    // of a copy of the other.
    uint32_t swapped[3];
    if (tcg_op_is_commutative(opc) && (dead_mask & 3) == 2 && args[1] != args[2] &&
        s->temps[args[2]].val_kind != TCG_VAL_CONST && !(s->temps[args[2]].flags & TCG_TEMP_FIXED_REG)) {
        swapped[0] = args[0];
        swapped[1] = args[2];
        swapped[2] = args[1];
        args = swapped;
        dead_mask = static_cast<uint16_t>((dead_mask & ~3u) | 1u);
    }
    uint32_t new_args[8];
    int const_args[8] = {};
    for (int k = nb_o + nb_i; k < nb_o + nb_i + nb_c; k++)
        new_args[k] = args[k];

    const TcgWriteBack *write_backs = nullptr;
    int nb_write_backs = 0;
    uint8_t allocated = s->reserved_regs;
    int lea_output = -1; // the output's register when it is not the first input's (tcg_may_emit_apart)
    // A page memo's probe and miss paths leave eax alone, so such an access may take its address
    // and value there too (not a 64-bit store, whose miss path moves its two halves to edx:ecx).
    const uint8_t input_extra_regs = tcg_is_guest_access(opc) && opc != TCG_OP_ORVA_ST64 &&
                                             tcg_target_access_keeps_eax(s, args[nb_o + nb_i])
                                         ? static_cast<uint8_t>(1u << TCG_REG_EAX)
                                         : 0;
    for (int k = 0; k < nb_i; k++) {
        int i = def->sorted[nb_o + k];
        int arg = static_cast<int>(args[i]);
        TcgArgRule rule_here = def->rules[i];
        rule_here.regs |= input_extra_regs;
        const TcgArgRule *rule = &rule_here;
        TcgValue *ts = &s->temps[arg];
        if (ts->val_kind == TCG_VAL_CONST && (rule->flags & TCG_CT_CONST)) {
            new_args[i] = ts->val;
            const_args[i] = 1;
            continue;
        }
        if ((ts->flags & TCG_TEMP_FIXED_REG) && ts->reg == TCG_REG_ENV_ABS) {
            // the CPU state at its fixed address, only ever the base of a host load or store
            if (opc < TCG_OP_LD8U_I32 || opc > TCG_OP_ST_I32 || i != 1)
                tcg_abort();
            new_args[i] = TCG_REG_ENV_ABS;
            continue;
        }
        if ((rule->flags & TCG_CT_IALIAS) && ts->val_kind == TCG_VAL_COPY && !(allocated & (1u << ts->reg)) &&
            tcg_may_emit_apart(s, opc, args, in_buffer, ts->reg)) {
            // a copy read where it stands, in its source's register: the result goes to one
            // of its own
            lea_output = tcg_pick_apart_output(s, rule, &allocated, ts->reg);
            new_args[i] = ts->reg;
            continue;
        }
        int reg = tcg_input_to_reg(s, arg, rule->regs, allocated);
        bool copy = false;
        if (rule->flags & TCG_CT_IALIAS) {
            int out = static_cast<int>(args[rule->alias_index]);
            bool dies = dead_mask & (1u << (i - nb_o));
            copy = ((ts->flags & TCG_TEMP_FIXED_REG) && arg != out) || !dies;
            // The output register may be written while the op still reads its other inputs
            // (add2 writes the low word before reading the high words): when the same
            // temporary is another input too, the output needs a register of its own. A
            // two-operand instruction (add r, r) reads both before it writes.
            if (!tcg_op_is_one_instruction(opc))
                for (int j = nb_o; j < nb_o + nb_i && !copy; j++)
                    copy = j != i && args[j] == args[i];
        }
        if (copy || !(rule->regs & (1u << reg))) {
            int old = reg;
            if (copy && tcg_may_emit_apart(s, opc, args, in_buffer, old)) {
                // the result goes straight to a register of its own (the back end makes such an
                // op of one whose output and first input differ): the input stays where it is
                lea_output = tcg_pick_apart_output(s, rule, &allocated, old);
            } else {
                reg = tcg_reg_pick(s, rule->regs, allocated);
                if (reg != old)
                    tcg_out_mov(s, reg, old);
            }
        }
        new_args[i] = static_cast<uint32_t>(reg);
        allocated |= static_cast<uint8_t>(1u << reg);
    }

    // A later load of a page group has no miss path: it neither faults nor calls. A load that
    // cannot fault has one, and its write-backs (the globals in the registers it keeps come back
    // from memory after its call), but no guest state dead after it need reach memory first.
    const bool group_member = tcg_is_guest_access(opc) && tcg_page_group_role(s, s->current_op) == TCG_GROUP_MEMBER;
    const bool has_miss_path = (tcg_is_guest_access(opc) && !group_member) || tcg_is_guest_division(opc);
    const bool cannot_fault = tcg_access_cannot_fault(s, s->current_op, opc, args);
    if (def->flags & TCG_OPF_BB_END) {
        const int label = tcg_is_brcond(opc) ? tcg_branch_label(opc, args) : -1;
        if (label >= 0 && s->labels[label].side_exit && s->label_refs[label] == 1 &&
            s->nb_side_exits < TCG_MAX_SIDE_EXITS)
            tcg_side_exit_end(s, label);
        else
            tcg_bb_end(s, tcg_is_brcond(opc) || opc == TCG_OP_BRCOND2_I32 || opc == TCG_OP_GOTO_TB);
    } else {
        const bool may_fault = (def->flags & TCG_OPF_CALL_CLOBBER) && !cannot_fault;
        // A dying input's copies that are read later may move to a register the op leaves alone:
        // not its inputs', not one its outputs must take, not eax or edx at a guest access.
        uint8_t avoid = allocated | def->fixed_output_regs;
        if (def->flags & TCG_OPF_CALL_CLOBBER)
            avoid |= (1u << TCG_REG_EAX) | (1u << TCG_REG_EDX);
        for (int k = 0; k < nb_i; k++)
            if (dead_mask & (1u << k)) {
                // a guest access may still fault after this: its copies are written back then
                if (s->nb_copies)
                    tcg_resolve_copies_of(s, static_cast<int>(args[nb_o + k]), !may_fault, true, avoid);
                tcg_temp_kill(s, &s->temps[args[nb_o + k]]);
            }
        if (def->flags & TCG_OPF_CALL_CLOBBER) {
            // A guest access's probe clobbers eax and edx (edx only with a page memo, and not
            // at a later access of a page group that finds its memo's addend there); its miss
            // path keeps ecx (and then eax).
            uint8_t clobbered = s->call_clobbered_regs;
            // a division's outputs take eax and edx; its out-of-line call keeps ecx
            if (tcg_is_guest_division(opc))
                clobbered = static_cast<uint8_t>((1u << TCG_REG_EAX) | (1u << TCG_REG_EDX));
            if (tcg_is_guest_access(opc))
                clobbered = tcg_target_access_keeps_eax(s, args[nb_o + nb_i])
                                ? static_cast<uint8_t>(1u << TCG_REG_EDX)
                                : static_cast<uint8_t>((1u << TCG_REG_EAX) | (1u << TCG_REG_EDX));
            s->addend_reuse = group_member && opc != TCG_OP_ORVA_LD64 &&
                              s->reg_to_temp[TCG_REG_EDX] == TCG_ADDEND_TEMP &&
                              s->addend_memo_key == addend_memo_key(args[nb_o + nb_i]);
            if (s->addend_reuse)
                clobbered &= static_cast<uint8_t>(~(1u << TCG_REG_EDX));
            for (int r = 0; r < TCG_TARGET_NB_REGS; r++)
                if (clobbered & (1u << r))
                    tcg_reg_spill(s, r);
            if (has_miss_path)
                nb_write_backs = tcg_list_global_write_backs(s, &write_backs);
            else if (!tcg_is_guest_access(opc))
                tcg_save_globals(s);
        }
        allocated = s->reserved_regs;
        for (int k = 0; k < nb_o; k++) {
            int i = def->sorted[k];
            int arg = static_cast<int>(args[i]);
            const TcgArgRule *rule = &def->rules[i];
            TcgValue *ts = &s->temps[arg];
            int reg;
            if (rule->flags & TCG_CT_ALIAS)
                reg = lea_output >= 0 ? lea_output : static_cast<int>(new_args[rule->alias_index]);
            else if ((ts->flags & TCG_TEMP_FIXED_REG) && (rule->regs & (1u << ts->reg)))
                reg = ts->reg;
            else
                reg = tcg_reg_pick(s, nb_o == 1 ? tcg_output_regs(s, opc, in_buffer, arg, rule->regs) : rule->regs,
                                   allocated);
            allocated |= static_cast<uint8_t>(1u << reg);
            if (!(ts->flags & TCG_TEMP_FIXED_REG))
                tcg_temp_set_reg(s, arg, reg);
            new_args[i] = static_cast<uint32_t>(reg);
        }
    }

    tcg_out_op(s, opc, new_args, const_args);
    s->addend_reuse = false;
    // A page group's access leaves its memo's addend in edx on every way out of it (the first
    // one's miss paths go back to the addend's load), but for a 64-bit load (which makes edx
    // the host address) and one whose value takes edx.
    if (tcg_is_guest_access(opc) && opc != TCG_OP_ORVA_LD64 &&
        tcg_page_group_role(s, s->current_op) != TCG_GROUP_NONE && s->reg_to_temp[TCG_REG_EDX] == -1) {
        TcgValue *addend = &s->temps[TCG_ADDEND_TEMP];
        addend->val_kind = TCG_VAL_REG;
        addend->reg = TCG_REG_EDX;
        s->reg_to_temp[TCG_REG_EDX] = TCG_ADDEND_TEMP;
        s->addend_memo_key = addend_memo_key(args[nb_o + nb_i]);
    }
    if (has_miss_path) {
        TcgSlowPath *p = &s->slow_paths[s->nb_slow_paths - 1];
        p->write_backs = write_backs;
        p->nb_write_backs = nb_write_backs;
        tcg_keep_across(s, p, TCG_REG_ECX, nb_o, new_args);
        if (tcg_is_guest_access(opc) && tcg_target_access_keeps_eax(s, args[nb_o + nb_i]))
            tcg_keep_across(s, p, TCG_REG_EAX, nb_o, new_args);
    }

    for (int i = 0; i < nb_o; i++) {
        TcgValue *ts = &s->temps[args[i]];
        if ((ts->flags & TCG_TEMP_FIXED_REG) && new_args[i] != ts->reg)
            tcg_out_mov(s, ts->reg, static_cast<int>(new_args[i]));
    }
}

// ---- rotates ----
//
// The translator writes a rotate by a constant as two shifts of one value and an or,
// x >> k | x << (32 - k): three instructions and a second register where the host's rotate
// takes one. At the first shift the ops after it are checked for that shape; then the first
// shift emits nothing, the second is emitted as the rotate and the or as a move of its result.

// At op i, a shift by a constant: whether it starts a rotate (and then which ops end it).
static bool tcg_match_rotate(TcgState *s, int i, const uint32_t *args, int nb_ops)
{
    const int first = op_codes[i];
    const uint32_t part = args[0], x = args[1];
    const TcgValue *count = &s->temps[args[2]];
    if (part < static_cast<uint32_t>(s->nb_globals) || part == x || count->val_kind != TCG_VAL_CONST ||
        count->val == 0 || count->val >= 32)
        return false;
    // the second shift, past the constant that is its count
    int j = i + 1;
    const uint32_t *a = args + tcg_op_defs[first].words;
    uint32_t movi_temp = ~0u, movi_value = 0;
    for (; j < nb_ops; a += tcg_op_words(op_codes[j], a), j++) {
        const int opc = op_codes[j];
        if (tcg_is_nop(opc))
            continue;
        if (opc == TCG_OP_MOVI_I32 && movi_temp == ~0u && a[0] >= static_cast<uint32_t>(s->nb_globals) &&
            a[0] != x && a[0] != part) {
            movi_temp = a[0];
            movi_value = a[1];
            continue;
        }
        break;
    }
    if (j >= nb_ops || op_codes[j] != (first == TCG_OP_SHL_I32 ? TCG_OP_SHR_I32 : TCG_OP_SHL_I32) ||
        a[1] != x || a[2] == part || a[0] == part)
        return false;
    // its count is the constant put there in between or one it already held
    uint32_t other;
    if (a[2] == movi_temp)
        other = movi_value;
    else if (s->temps[a[2]].val_kind == TCG_VAL_CONST)
        other = s->temps[a[2]].val;
    else
        return false;
    if (count->val + other != 32)
        return false;
    const uint32_t y = a[0];
    // the or of both results, the first read there for the last time
    int l = j + 1;
    const uint32_t *b = a + tcg_op_defs[op_codes[j]].words;
    while (l < nb_ops && tcg_is_nop(op_codes[l])) {
        b += tcg_op_words(op_codes[l], b);
        l++;
    }
    if (l >= nb_ops || op_codes[l] != TCG_OP_OR_I32)
        return false;
    int part_input;
    if (b[1] == part && b[2] == y)
        part_input = 0;
    else if (b[2] == part && b[1] == y)
        part_input = 1;
    else
        return false;
    if (!(s->dead_masks[l] & (1u << part_input)))
        return false;
    s->rotate_shift_op = j;
    s->rotate_or_op = l;
    s->rotate_part = static_cast<int>(part);
    return true;
}

// The or that ends a rotate: its result is the rotate's, which the second shift left in y.
static void tcg_alloc_rotate_or(TcgState *s, const uint32_t *args, uint16_t dead_mask)
{
    const int part_input = static_cast<int>(args[1]) == s->rotate_part ? 0 : 1;
    const uint32_t y = args[2 - part_input];
    tcg_temp_kill(s, &s->temps[args[1 + part_input]]);
    if (y == args[0])
        return;
    const uint32_t mov_args[2] = {args[0], y};
    tcg_alloc_mov(s, mov_args, (dead_mask >> (1 - part_input)) & 1);
}

// ---- address adds folded into guest accesses ----
//
// The translator makes a guest address of a register and a displacement with an add of a
// constant into a temporary that the access just after it reads for the last time. Then the
// add emits nothing, and the access takes the add's input as its address register and the
// constant as a displacement of its probe and of the access itself: one register and one
// instruction fewer, and the input (a guest register, often the frame pointer) stays where it is.

// At op i, add_i32 t, x, c: whether it is such an add (and then the access is recorded).
static bool tcg_match_address_add(TcgState *s, int i, const uint32_t *args, int nb_ops)
{
    const uint32_t t = args[0], x = args[1], c = args[2];
    const TcgValue *ct = &s->temps[c];
    if (t < static_cast<uint32_t>(s->nb_globals) || (s->temps[t].flags & TCG_TEMP_FIXED_REG) ||
        (s->temps[x].flags & TCG_TEMP_FIXED_REG) || ct->val_kind != TCG_VAL_CONST || c == x)
        return false;
    int j = i + 1;
    const uint32_t *a = args + tcg_op_defs[TCG_OP_ADD_I32].words;
    while (j < nb_ops && (op_codes[j] == TCG_OP_NOP || op_codes[j] == TCG_OP_NOPN)) {
        a += tcg_op_words(op_codes[j], a);
        j++;
    }
    if (j >= nb_ops || !tcg_is_guest_access(op_codes[j]))
        return false;
    const TcgOpInfo *def = &tcg_op_defs[op_codes[j]];
    const int addr_input = tcg_guest_access_addr_arg(op_codes[j]) - def->outputs;
    if (a[def->outputs + addr_input] != t || !(s->dead_masks[j] & (1u << addr_input)))
        return false;
    // neither the address nor the add's input is also the data the access stores
    for (int k = 0; k < def->inputs; k++)
        if (k != addr_input && (a[def->outputs + k] == t || a[def->outputs + k] == x))
            return false;
    s->fold_access_op = j;
    s->fold_base = static_cast<int>(x);
    s->fold_disp = ct->val;
    s->fold_base_dies = t != x && (s->dead_masks[i] & 1);
    return true;
}

// The access an add was folded into: its address is the add's input plus the constant.
static void tcg_alloc_folded_access(TcgState *s, int opc, const uint32_t *args, uint16_t dead_mask)
{
    const TcgOpInfo *def = &tcg_op_defs[opc];
    const int addr_input = tcg_guest_access_addr_arg(opc) - def->outputs;
    uint32_t folded[8];
    memcpy(folded, args, sizeof(uint32_t) * def->words);
    folded[def->outputs + addr_input] = static_cast<uint32_t>(s->fold_base);
    // the input dies here when it died at the add, or when it is the add's own result
    if (static_cast<uint32_t>(s->fold_base) != args[def->outputs + addr_input] && !s->fold_base_dies)
        dead_mask &= static_cast<uint16_t>(~(1u << addr_input));
    s->access_disp = static_cast<int32_t>(s->fold_disp);
    tcg_alloc_and_emit_op(s, opc, folded, dead_mask);
    s->access_disp = 0;
    s->fold_access_op = -1;
}

// ---- conditional exits ----
//
// A block's conditional end is "brcond -> L; goto_tb 0; exit; L: goto_tb 1; exit": taken, it
// runs the branch and then slot 1's jump. When the label serves nothing else (no other branch,
// and the code before it does not run on into it) and starts with the slot, the branch's own
// jump becomes the slot's patched jump (into the next block once chained, else to the label's
// exit code), and slot 1 emits no jump of its own.

static void tcg_match_branch_slot(TcgState *s, int i, const uint32_t *args, int nb_ops)
{
    const int brcond = op_codes[i];
    const int label = tcg_branch_label(brcond, args);
    if (s->jump_slots || !s->jump_patch_offset || !s->jump_return_offset || s->label_refs[label] != 1)
        return; // another branch comes to the label too
    bool placed = false;
    int before = brcond; // the last op ahead of the label
    const uint32_t *a = args + tcg_op_defs[brcond].words;
    for (int j = i + 1; j < nb_ops; a += tcg_op_words(op_codes[j], a), j++) {
        const int opc = op_codes[j];
        if (!placed) {
            placed = opc == TCG_OP_SET_LABEL && static_cast<int>(a[0]) == label;
            if (placed && before != TCG_OP_EXIT_TB && before != TCG_OP_EXIT_TB_REG && before != TCG_OP_BR &&
                before != TCG_OP_JMP)
                return;
            if (!tcg_is_nop(opc))
                before = opc;
        } else if (!tcg_is_nop(opc)) {
            if (opc == TCG_OP_GOTO_TB) {
                s->branch_slot = static_cast<int>(a[0]);
                s->branch_slot_op = j;
            }
            return;
        }
    }
}

// Brings a value to a register for a stack argument without binding the register to it.
static int tcg_scratch_value_reg(TcgState *s, const TcgValue *ts)
{
    if (ts->val_kind == TCG_VAL_REG || ts->val_kind == TCG_VAL_COPY)
        return ts->reg;
    int reg = tcg_reg_pick(s, s->available_regs & ~s->reserved_regs, s->reserved_regs);
    if (ts->val_kind == TCG_VAL_MEM)
        tcg_out_ld(s, reg, ts->mem_reg, ts->mem_offset);
    else
        tcg_abort();
    return reg;
}

static int tcg_alloc_and_emit_call(TcgState *s, const uint32_t *args, uint16_t dead_mask)
{
    int nb_o = static_cast<int>(args[0] >> 16), nb_i = static_cast<int>(args[0] & 0xffff);
    const uint32_t *outs = args + 1, *ins = outs + nb_o;
    uint32_t flags = ins[nb_i];
    int nb_params = nb_i - 1;
    int nb_regs = static_cast<int>(flags & TCG_CALL_TYPE_MASK);
    if (nb_regs > 3)
        tcg_abort();
    if (nb_regs > nb_params)
        nb_regs = nb_params;

    int stack = ((nb_params - nb_regs) * 4 + 15) & ~15;
    bool lowered = stack > TCG_STATIC_CALL_ARGS_SIZE;
    if (lowered)
        tcg_out_add_imm(s, TCG_REG_ESP, -stack);

    for (int i = nb_regs; i < nb_params; i++) {
        int arg = static_cast<int>(ins[i]);
        if (arg == -1)
            continue;
        const TcgValue *ts = &s->temps[arg];
        int32_t offset = (i - nb_regs) * 4;
        if (ts->val_kind == TCG_VAL_CONST)
            tcg_out_sti(s, ts->val, TCG_REG_ESP, offset);
        else
            tcg_out_st(s, tcg_scratch_value_reg(s, ts), TCG_REG_ESP, offset);
    }

    uint8_t allocated = s->reserved_regs;
    for (int i = 0; i < nb_regs; i++) {
        int reg = tcg_call_iarg_regs[i];
        tcg_reg_spill(s, reg);
        int arg = static_cast<int>(ins[i]);
        if (arg != -1) {
            const TcgValue *ts = &s->temps[arg];
            switch (ts->val_kind) {
            case TCG_VAL_REG:
            case TCG_VAL_COPY:
                if (ts->reg != reg)
                    tcg_out_mov(s, reg, ts->reg);
                break;
            case TCG_VAL_MEM:
                tcg_out_ld(s, reg, ts->mem_reg, ts->mem_offset);
                break;
            case TCG_VAL_CONST:
                tcg_out_movi(s, reg, ts->val);
                break;
            default:
                tcg_abort();
            }
        }
        allocated |= static_cast<uint8_t>(1u << reg);
    }

    const TcgArgRule *rule = &tcg_op_defs[TCG_OP_CALL].rules[0];
    const TcgValue *fts = &s->temps[ins[nb_i - 1]];
    uint32_t target;
    bool is_const = false;
    if (fts->val_kind == TCG_VAL_CONST) {
        target = fts->val;
        is_const = true;
    } else if (fts->val_kind == TCG_VAL_MEM) {
        int reg = tcg_reg_pick(s, rule->regs, allocated);
        tcg_out_ld(s, reg, fts->mem_reg, fts->mem_offset);
        target = static_cast<uint32_t>(reg);
    } else if (fts->val_kind == TCG_VAL_REG || fts->val_kind == TCG_VAL_COPY) {
        int reg = fts->reg;
        if (!(rule->regs & (1u << reg)) || (allocated & (1u << reg))) {
            int old = reg;
            reg = tcg_reg_pick(s, rule->regs, allocated);
            tcg_out_mov(s, reg, old);
        }
        target = static_cast<uint32_t>(reg);
    } else {
        tcg_abort();
    }

    for (int k = 0; k < nb_i && k < 16; k++) // the dead mask holds 16 inputs
        if ((dead_mask & (1u << k)) && ins[k] != 0xffffffffu)
            tcg_temp_kill(s, &s->temps[ins[k]]);
    for (int r = 0; r < TCG_TARGET_NB_REGS; r++)
        if (s->call_clobbered_regs & (1u << r))
            tcg_reg_spill(s, r);
    if (!(flags & TCG_CALL_CONST))
        tcg_save_globals(s);

    tcg_out_call(s, target, is_const);
    if (lowered)
        tcg_out_add_imm(s, TCG_REG_ESP, stack);

    for (int k = 0; k < nb_o; k++) {
        int reg = tcg_call_oarg_regs[k];
        int arg = static_cast<int>(outs[k]);
        TcgValue *ts = &s->temps[arg];
        if (ts->flags & TCG_TEMP_FIXED_REG) {
            if (ts->reg != reg)
                tcg_out_mov(s, ts->reg, reg);
        } else {
            tcg_temp_set_reg(s, arg, reg);
        }
    }
    return nb_o + nb_i + 3;
}

// ---- generation loop ----

static void tcg_log_ops(TcgState *s, int item, const char *title)
{
    if (!s->log_mask || !(*s->log_mask & item) || !s->log_file || !*s->log_file)
        return;
    FILE *f = *s->log_file;
    fputs(title, f);
    tcg_dump_ops(s, f);
    fputc('\n', f);
}

static int tcg_gen_code_common(TcgState *s, uint8_t *code, long search_offset)
{
    tcg_log_ops(s, TCG_LOG_OP, "OP:\n");
    tcg_optimize(s);
    tcg_find_page_groups(s);
    tcg_liveness(s);
    tcg_log_ops(s, TCG_LOG_OP_OPT, "OP after liveness analysis:\n");

    for (int i = 0; i < s->nb_globals; i++) {
        TcgValue *ts = &s->temps[i];
        ts->val_kind = (ts->flags & TCG_TEMP_FIXED_REG) ? TCG_VAL_REG : TCG_VAL_MEM;
    }
    for (int i = s->nb_globals; i < s->nb_temps; i++) {
        TcgValue *ts = &s->temps[i];
        ts->val_kind = TCG_VAL_DEAD;
        ts->flags &= ~(TCG_TEMP_FIXED_REG | TCG_TEMP_MEM_ALLOCATED | TCG_TEMP_MEM_COHERENT);
    }
    for (int &t : s->reg_to_temp)
        t = -1;
    s->temps_may_live = false;

    s->code_buf = code;
    s->code_ptr = code;
    s->nb_slow_paths = 0;
    s->nb_copies = 0;
    s->rotate_shift_op = s->rotate_or_op = -1;
    s->emit_rotate = false;
    s->fold_access_op = -1;
    s->access_disp = 0;
    s->branch_slot = s->branch_slot_op = -1;
    s->nb_side_exits = 0;
    s->temps[TCG_ADDEND_TEMP] = TcgValue{};
    s->temps[TCG_ADDEND_TEMP].val_kind = TCG_VAL_DEAD;
    s->temps[TCG_ADDEND_TEMP].flags = TCG_TEMP_MEM_COHERENT;
    s->addend_reuse = false;
    const uint32_t *args = op_params;
    int nb_ops = static_cast<int>(op_codes_ptr - op_codes);
    for (int i = 0; i < nb_ops; i++) {
        int opc = op_codes[i];
        const TcgOpInfo *def = &tcg_op_defs[opc];
        int words = def->words;
        s->current_op = i;
        if (def->inputs + def->outputs || opc == TCG_OP_CALL)
            s->temps_may_live = true;
        switch (opc) {
        case TCG_OP_MOV_I32:
            tcg_alloc_mov(s, args, s->dead_masks[i]);
            break;
        case TCG_OP_MOVI_I32:
            tcg_alloc_movi(s, args);
            break;
        case TCG_OP_DEBUG_INSN_START:
        case TCG_OP_NOP:
        case TCG_OP_NOP1:
        case TCG_OP_NOP2:
        case TCG_OP_NOP3:
            break;
        case TCG_OP_NOPN:
            words = static_cast<int>(args[0]);
            break;
        case TCG_OP_DISCARD:
            tcg_temp_kill(s, &s->temps[args[0]]);
            break;
        case TCG_OP_SET_LABEL:
            tcg_bb_end(s, false);
            tcg_place_label(s, static_cast<int>(args[0]), s->code_ptr);
            for (int k = 0; k < s->nb_side_exits; k++)
                if (s->side_exits[k].label == static_cast<int>(args[0]))
                    tcg_out_write_backs(s, s->side_exits[k].write_backs, s->side_exits[k].nb_write_backs);
            break;
        case TCG_OP_CALL:
            words = tcg_alloc_and_emit_call(s, args, s->dead_masks[i]);
            break;
        case TCG_OP_END:
            // A jump to a label that was never placed would run into garbage.
            for (int l = 0; l < s->nb_labels; l++)
                if (!s->labels[l].placed && s->labels[l].pending)
                    tcg_abort();
            // The guest accesses' miss paths follow the block's code; an offset inside one
            // belongs to its access.
            for (int k = 0; k < s->nb_slow_paths; k++) {
                tcg_out_slow_path(s, &s->slow_paths[k]);
                if (search_offset >= 0 && s->code_ptr - code > search_offset)
                    return s->slow_paths[k].op_index;
            }
            s->nb_slow_paths = 0;
            return search_offset >= 0 ? -1 : static_cast<int>(s->code_ptr - code);
        default:
            if (!tcg_op_has_rules[opc])
                tcg_abort();
            if (i == s->rotate_shift_op) {
                s->emit_rotate = true;
                tcg_alloc_and_emit_op(s, opc, args, s->dead_masks[i]);
                s->emit_rotate = false;
            } else if (i == s->rotate_or_op) {
                tcg_alloc_rotate_or(s, args, s->dead_masks[i]);
            } else if (i == s->fold_access_op) {
                tcg_alloc_folded_access(s, opc, args, s->dead_masks[i]);
            } else if (tcg_is_brcond(opc)) {
                tcg_match_branch_slot(s, i, args, nb_ops);
                tcg_alloc_and_emit_op(s, opc, args, s->dead_masks[i]);
                s->branch_slot = -1;
            } else if (opc == TCG_OP_ADD_I32 && tcg_match_address_add(s, i, args, nb_ops)) {
                // the sum is never made: the result's old value and the constant may end here
                if (args[0] != args[1])
                    tcg_temp_kill(s, &s->temps[args[0]]);
                if (s->dead_masks[i] & 2)
                    tcg_temp_kill(s, &s->temps[args[2]]);
            } else if ((opc == TCG_OP_SHL_I32 || opc == TCG_OP_SHR_I32) && tcg_match_rotate(s, i, args, nb_ops)) {
                // the first shift's result is never made; its count may end here
                tcg_temp_kill(s, &s->temps[args[0]]);
                if (s->dead_masks[i] & 2)
                    tcg_temp_kill(s, &s->temps[args[2]]);
            } else {
                tcg_alloc_and_emit_op(s, opc, args, s->dead_masks[i]);
            }
            break;
        }
        args += words;
        if (search_offset >= 0 && s->code_ptr - code > search_offset)
            return i;
    }
    tcg_abort();
}

int tcg_generate_code(TcgState *s, uint8_t *code)
{
    return tcg_gen_code_common(s, code, -1);
}

int tcg_generate_code_search(TcgState *s, uint8_t *code, long offset)
{
    return tcg_gen_code_common(s, code, offset);
}
