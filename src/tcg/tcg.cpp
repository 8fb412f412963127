// Code generator core: the op table and buffers, temporaries and globals, labels, the call op,
// 64-bit constant shifts, the helper registry, the per-block arena and the op dump.
#include "tcg/tcg.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

// The op number indexes this table, so rows follow the order of tcg-opc.def. The words field sums
// outputs, inputs and constants, which gives a fixed-length op's share of op_params. The two null
// pointers belong to the argument rules, which tcg_add_target_rules fills in.
TcgOpInfo tcg_op_defs[TCG_OP_COUNT] = {
#define TCG_OP(id, name, outputs, inputs, constants, flags)                                   \
    {name, outputs, inputs, constants, (outputs) + (inputs) + (constants), flags, nullptr, nullptr},
#include "tcg/tcg-opc.def"
#undef TCG_OP
};

// Op numbers and their operands are two parallel streams without an index between them. A reader
// finds the next op's operands only by stepping over the current op's exact word count, as
// tcg_dump_ops does.
uint16_t op_codes[TCG_MAX_OPS];
uint16_t *op_codes_ptr = op_codes;
// The extra TCG_MAX_OP_WORDS are slack beyond TCG_MAX_PARAMS, the limit that tcg_emit_call checks
// against.
uint32_t op_params[TCG_MAX_PARAMS + TCG_MAX_OP_WORDS];
uint32_t *op_params_ptr = op_params;

// Some functions here take the state as an argument while others, such as tcg_new_label and
// tcg_release_temp, reach for this object directly. Code that mixes the two must pass &tcg_ctx.
TcgState tcg_ctx;

// Indexed directly by the condition word of an op. The order must match the condition numbers,
// with COND_TSTNE last, because tcg_dump_ops uses that value as its bound.
static const char *const tcg_cond_names[12] = {"eq", "ne", "lt", "ge", "le", "gt",
                                               "ltu", "geu", "leu", "gtu", "tsteq", "tstne"};

// Ends in abort(), so callers can rely on a failed check not falling through to the code after it.
void tcg_fatal(const char *file, int line)
{
    // Name the source as the module does (tcg/tcg, tcg/tcg-target, ...), not by its build path.
    const char *slash = strrchr(file, '/');
    // For example, "src/tcg/tcg-target.cpp" gives base "tcg-target.cpp" and len 10, printed as
    // "tcg/tcg-target" followed by the line number.
    const char *base = slash ? slash + 1 : file;
    const char *dot = strrchr(base, '.');
    int len = dot ? static_cast<int>(dot - base) : static_cast<int>(strlen(base));
    fprintf(stderr, "tcg/%.*s:%d: tcg fatal error\n", len, base, line);
    abort();
}

void tcg_op_buffer_overflow()
{
    tcg_abort();
}

// ---- arena ----

static TcgArenaChunk *tcg_arena_chunk_new(size_t size)
{
    // The header and its data are one allocation, with the usable bytes starting at c->data.
    auto *c = static_cast<TcgArenaChunk *>(malloc(sizeof(TcgArenaChunk) + size));
    if (!c)
        tcg_abort();
    c->next = nullptr;
    c->size = size;
    return c;
}

// Moves the arena on to another chunk and serves the request from its start; whatever was left in
// the previous chunk stays unused. Chunks kept from earlier blocks are reused in list order before
// a new one is allocated.
void *tcg_arena_alloc(TcgState *s, size_t size)
{
    TcgArenaChunk *c;
    if (size > TCG_ARENA_CHUNK_SIZE) {
        // An oversized request gets a chunk of its own, linked right after the current one.
        c = tcg_arena_chunk_new(size);
        if (s->arena_current) {
            c->next = s->arena_current->next;
            s->arena_current->next = c;
        } else {
            c->next = s->arena_first;
            s->arena_first = c;
        }
    } else {
        // Without a current chunk, as after a reset, the walk starts again at arena_first. A
        // request of this size fits whichever chunk comes next, since none is made smaller than
        // TCG_ARENA_CHUNK_SIZE.
        c = s->arena_current ? s->arena_current->next : s->arena_first;
        if (!c) {
            c = tcg_arena_chunk_new(TCG_ARENA_CHUNK_SIZE);
            if (s->arena_current)
                s->arena_current->next = c;
            else
                s->arena_first = c;
        }
    }
    s->arena_current = c;
    s->arena_ptr = c->data + size;
    // The end comes from the chunk's own size because a reused chunk may be an oversized one.
    s->arena_end = c->data + c->size;
    return c->data;
}

// Frees no memory: the chunk list stays linked for the next block. Every pointer handed out
// earlier becomes invalid, including the label table and pending relocations. With arena_current
// null, the next tcg_arena_alloc starts over at the first chunk.
void tcg_arena_reset(TcgState *s)
{
    s->arena_current = nullptr;
    s->arena_ptr = nullptr;
    s->arena_end = nullptr;
}

// ---- block start, spill frame ----

// The register a global, the env global or the spill frame made on reg is based on: ebp stands
// for the CPU state, wherever generated code finds it.
static int tcg_env_based(const TcgState *s, int reg)
{
    return reg == TCG_REG_EBP ? s->env_base : reg;
}

// The frame covers offsets from start up to, but not including, start + size. With start 0x100 and
// size 0x80, frame_end is 0x180.
void tcg_set_spill_frame(TcgState *s, int reg, int32_t start, int32_t size)
{
    s->frame_reg = tcg_env_based(s, reg);
    s->frame_start = start;
    s->frame_end = start + size;
    s->current_frame_offset = start;
}

// Selects how generated code finds the CPU state: a nonzero env means a fixed address, zero means
// through ebp. Globals and the spill frame already created on the old base are moved to the new
// one, so this may be called after they exist.
void tcg_set_env_address(TcgState *s, uint32_t env)
{
    const int from = s->env_base, to = env ? TCG_REG_ENV_ABS : TCG_REG_EBP;
    if (env != s->env_address)
        s->shared_code_made = false; // it addresses the state as blocks do
    s->env_address = env;
    // Going from one fixed address to another changes no base register, so the globals and the
    // frame can stay as they are.
    if (from == to)
        return;
    bool env_global = false;
    for (int i = 0; i < s->nb_globals; i++) {
        TcgValue *ts = &s->temps[i];
        if ((ts->flags & TCG_TEMP_FIXED_REG) && ts->reg == from) {
            ts->reg = static_cast<uint8_t>(to);
            env_global = true;
        } else if ((ts->flags & TCG_TEMP_MEM_ALLOCATED) && ts->mem_reg == from) {
            ts->mem_reg = static_cast<int8_t>(to);
        }
    }
    // The spill frame is addressed like the globals and has to follow the same base, or spills
    // would go through a register that no longer points at the state.
    if (s->frame_reg == from)
        s->frame_reg = to;
    // ebp holds the env global, if there is one, only while the state is found through it
    if (to == TCG_REG_ENV_ABS)
        s->reserved_regs &= static_cast<uint8_t>(~(1u << TCG_REG_EBP));
    else if (env_global)
        s->reserved_regs |= static_cast<uint8_t>(1u << TCG_REG_EBP);
    s->env_base = to;
}

void tcg_set_guest_memory(TcgState *s, const TcgGuestMemory &guest)
{
    s->guest = guest;
}

// Drops everything that belongs to the previous block and keeps the globals. It must run before
// labels, temporaries or ops are created for a block.
void tcg_begin_block(TcgState *s)
{
    tcg_arena_reset(s);
    // Temporaries are numbered from nb_globals upward, so this discards them all at once. The free
    // lists must be emptied along with them, as they hold indices of discarded slots.
    s->nb_temps = s->nb_globals;
    s->nb_local_temps = 0;
    for (int &head : s->free_temps)
        head = -1;
    // Allocated only after the arena reset, which would otherwise take the table back. The slots
    // are not cleared here; tcg_new_label initialises each one as it hands it out.
    s->labels = static_cast<TcgLabelSlot *>(
        tcg_arena_alloc_fast(s, sizeof(TcgLabelSlot) * TCG_MAX_LABELS));
    s->nb_labels = 0;
    s->current_frame_offset = s->frame_start;
    s->dead_masks = nullptr;
    s->nb_slow_paths = 0;
    op_codes_ptr = op_codes;
    op_params_ptr = op_params;
}

// ---- temporaries ----

int tcg_temp_alloc_new(TcgState *s, int base_type, bool local)
{
    // On this 32-bit target a 64-bit value takes two consecutive slots, low half at idx and high
    // half at idx + 1. Callers rely on that adjacency.
    const int count = base_type == TCG_TYPE_I64 ? 2 : 1;
    if (s->nb_temps + count > TCG_MAX_TEMPS)
        tcg_abort();
    const int idx = s->nb_temps;
    for (int i = 0; i < count; i++) {
        TcgValue *ts = &s->temps[idx + i];
        *ts = TcgValue{};
        // Only the first slot of a pair records TCG_TYPE_I64. That lets tcg_release_temp choose
        // the right free list from the first index alone.
        ts->base_type = i == 0 ? base_type : TCG_TYPE_I32;
        ts->type = TCG_TYPE_I32;
        ts->flags = TCG_TEMP_ALLOCATED | (local ? TCG_TEMP_LOCAL : 0);
        ts->next_free = -1;
    }
    s->nb_temps += count;
    if (local)
        s->nb_local_temps += count;
    return idx;
}

// Pushes the slot onto the head of a free list, so the most recently released one is found first.
// Globals and indices outside the current range abort.
void tcg_release_temp(int index)
{
    TcgState *s = &tcg_ctx;
    if (index < s->nb_globals || index >= s->nb_temps)
        tcg_abort();
    TcgValue *ts = &s->temps[index];
    // One list per base type, with local temporaries kept two entries further on, so a slot is not
    // handed back out as a different kind.
    int kind = ts->base_type + ((ts->flags & TCG_TEMP_LOCAL) ? 2 : 0);
    ts->flags &= ~TCG_TEMP_ALLOCATED;
    ts->next_free = s->free_temps[kind];
    s->free_temps[kind] = index;
}

void tcg_release_temp64(int index)
{
    tcg_release_temp(index);
}

// ---- globals ----

static TcgValue *tcg_global_alloc(TcgState *s, int count)
{
    // Globals come before every temporary so that their indices are 0 .. n - 1.
    if (s->nb_temps != s->nb_globals || s->nb_globals + count > TCG_MAX_TEMPS)
        tcg_abort();
    // Taken before the counts grow, so it points at the first new slot. nb_temps advances together
    // with nb_globals to keep temporaries starting right after the last global.
    TcgValue *ts = &s->temps[s->nb_globals];
    for (int i = 0; i < count; i++) {
        ts[i] = TcgValue{};
        ts[i].next_free = -1;
    }
    s->nb_globals += count;
    s->nb_temps += count;
    return ts;
}

// Returns a heap copy, so the caller's string need not outlive the call. Name and suffix together
// are cut to 63 characters by the buffer.
static const char *tcg_copy_name(const char *name, const char *suffix)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s%s", name, suffix);
    return strdup(buf);
}

// Binds a global permanently to a register and reserves it, so that a second global cannot claim
// it. The reserved check uses the register as requested, before ebp is translated to the current
// env base.
int tcg_new_global_reg(int reg, const char *name)
{
    TcgState *s = &tcg_ctx;
    if (reg < 0 || reg >= TCG_TARGET_NB_REGS || (s->reserved_regs & (1u << reg)))
        tcg_abort();
    reg = tcg_env_based(s, reg);
    int idx = s->nb_globals;
    TcgValue *ts = tcg_global_alloc(s, 1);
    ts->base_type = TCG_TYPE_I32;
    ts->type = TCG_TYPE_I32;
    ts->flags = TCG_TEMP_FIXED_REG;
    ts->reg = static_cast<uint8_t>(reg);
    ts->val_kind = TCG_VAL_REG;
    ts->name = tcg_copy_name(name, "");
    // TCG_REG_ENV_ABS stands for a fixed address, so there is no register to withhold from
    // allocation.
    if (reg != TCG_REG_ENV_ABS)
        s->reserved_regs |= static_cast<uint8_t>(1u << reg);
    return idx;
}

// Creates a global whose home is memory at reg + offset. With halves 2, offset 0x10 and name "x",
// it makes x_0 at 0x10 and x_1 at 0x14, and returns the index of x_0.
static int tcg_new_global_mem(int reg, int32_t offset, const char *name, int halves)
{
    TcgState *s = &tcg_ctx;
    int idx = s->nb_globals;
    TcgValue *ts = tcg_global_alloc(s, halves);
    for (int i = 0; i < halves; i++) {
        ts[i].base_type = halves == 2 ? TCG_TYPE_I64 : TCG_TYPE_I32;
        ts[i].type = TCG_TYPE_I32;
        ts[i].flags = TCG_TEMP_MEM_ALLOCATED;
        ts[i].mem_reg = static_cast<int8_t>(tcg_env_based(s, reg));
        ts[i].mem_offset = offset + 4 * i;
        ts[i].val_kind = TCG_VAL_MEM;
        ts[i].name = tcg_copy_name(name, halves == 1 ? "" : i == 0 ? "_0" : "_1");
    }
    return idx;
}

int tcg_new_global_mem32(int reg, int32_t offset, const char *name)
{
    return tcg_new_global_mem(reg, offset, name, 1);
}

int tcg_new_global_mem64(int reg, int32_t offset, const char *name)
{
    return tcg_new_global_mem(reg, offset, name, 2);
}

// ---- labels ----

int tcg_new_label()
{
    TcgState *s = &tcg_ctx;
    if (s->nb_labels >= TCG_MAX_LABELS)
        tcg_abort();
    TcgLabelSlot *l = &s->labels[s->nb_labels];
    l->placed = 0;
    l->side_exit = false;
    l->pending = nullptr;
    return s->nb_labels++;
}

int tcg_new_side_exit_label()
{
    const int label = tcg_new_label();
    tcg_ctx.labels[label].side_exit = true;
    return label;
}

// Kind 1 stores an absolute address, kind 2 a distance from the field itself. The CPU counts a
// jump from the end of its four-byte field, which an addend of -4 makes up for: field 0x1000 and
// target 0x1050 give 0x4c, and 0x1004 + 0x4c is 0x1050.
static void tcg_patch(uint8_t *field, int kind, uintptr_t value, int32_t addend)
{
    uint32_t v;
    if (kind == 1)
        v = static_cast<uint32_t>(value + addend);
    else if (kind == 2)
        v = static_cast<uint32_t>(value + addend - reinterpret_cast<uintptr_t>(field));
    else
        tcg_abort();
    memcpy(field, &v, 4);
}

// Fixes the label's address and fills in each reference emitted before it was known. A label can
// be placed once per block; a second attempt aborts.
void tcg_place_label(TcgState *s, int label, uint8_t *address)
{
    TcgLabelSlot *l = &s->labels[label];
    if (l->placed)
        tcg_abort();
    for (TcgRelocation *r = l->pending; r; r = r->next)
        tcg_patch(r->ptr, r->kind, reinterpret_cast<uintptr_t>(address), r->addend);
    l->placed = 1;
    l->address = reinterpret_cast<uintptr_t>(address);
}

// Backward references are patched at once. A forward reference is queued on the label and its
// field stays unwritten until tcg_place_label runs, so the field must not move in between.
void tcg_out_label_ref(TcgState *s, uint8_t *field, int kind, int label, int32_t addend)
{
    TcgLabelSlot *l = &s->labels[label];
    if (l->placed) {
        tcg_patch(field, kind, l->address, addend);
        return;
    }
    // Arena memory suffices because a relocation is needed only until its label is placed, within
    // the same block.
    auto *r = static_cast<TcgRelocation *>(tcg_arena_alloc_fast(s, sizeof(TcgRelocation)));
    r->kind = kind;
    r->ptr = field;
    r->addend = addend;
    r->next = l->pending;
    l->pending = r;
}

// ---- constants, calls, 64-bit shifts ----

static int tcg_const_temp(int local, int halves, uint32_t low, uint32_t high)
{
    int t = halves == 2 ? tcg_new_temp64(local) : tcg_new_temp32(local);
    tcg_emit_op(TCG_OP_MOVI_I32, t, low);
    if (halves == 2)
        tcg_emit_op(TCG_OP_MOVI_I32, t + 1, high);
    return t;
}

int tcg_const_temp32(uint32_t value)
{
    return tcg_const_temp(0, 1, value, 0);
}

int tcg_const_temp64(uint32_t low, uint32_t high)
{
    return tcg_const_temp(0, 2, low, high);
}

int tcg_const_local_temp32(uint32_t value)
{
    return tcg_const_temp(1, 1, value, 0);
}

int tcg_const_local_temp64(uint32_t low, uint32_t high)
{
    return tcg_const_temp(1, 2, low, high);
}

// Appends a variable-length call op. Bit 0 of size_mask marks a 64-bit result and bit i + 1 a
// 64-bit argument i; such values are passed as the index of their low half. A ret of -1 means no
// result.
void tcg_emit_call(TcgState *, int func, uint32_t flags, unsigned size_mask, int ret, int nargs,
                   const int *args)
{
    // header, two outputs, two words per argument, function, flags, trailer
    ptrdiff_t max_words = 1 + 2 + 2 * nargs + 3;
    // Checked against the worst case before anything is written, so a call is never left half
    // recorded. One op slot is kept free beyond this op.
    if (op_codes_ptr - op_codes >= TCG_MAX_OPS - 1 || op_params_ptr - op_params > TCG_MAX_PARAMS - max_words)
        tcg_op_buffer_overflow();
    *op_codes_ptr++ = TCG_OP_CALL;
    uint32_t *header = op_params_ptr;
    uint32_t *p = header + 1;
    uint32_t outputs = 0, inputs = 0;
    if (ret != -1) {
        *p++ = static_cast<uint32_t>(ret);
        outputs++;
        if (size_mask & 1) {
            *p++ = static_cast<uint32_t>(ret + 1);
            outputs++;
        }
    }
    // Holds how many leading input words travel in registers. With cls 3 and two 64-bit arguments,
    // the second starts at inputs 2, where one register is left, so cls drops to 2 and that
    // argument goes wholly on the stack.
    uint32_t cls = flags & TCG_CALL_TYPE_MASK;
    for (int i = 0; i < nargs; i++) {
        if (i < 31 && (size_mask & (2u << i))) { // the mask has room for 31 argument bits
            // A 64-bit argument never straddles the last argument register and the stack (the
            // helper's regparm convention passes it wholly on the stack, and every later argument
            // too): the register class stops before it.
            if (cls <= 3 && cls > inputs && cls < inputs + 2)
                cls = inputs;
            *p++ = static_cast<uint32_t>(args[i]);
            *p++ = static_cast<uint32_t>(args[i] + 1);
            inputs += 2;
        } else {
            *p++ = static_cast<uint32_t>(args[i]);
            inputs++;
        }
    }
    *p++ = static_cast<uint32_t>(func);
    // The function is itself a temporary and counts as the last input, so readers find it at index
    // inputs - 1 and the flags right after it.
    inputs++;
    *p++ = (flags & ~TCG_CALL_TYPE_MASK) | cls;
    *header = outputs << 16 | inputs;
    *p = static_cast<uint32_t>(p - header + 1);
    // The trailer just written holds the op's total word count, itself included. One output and
    // two 32-bit arguments give 7 words: header, output, two arguments, function, flags and
    // trailer.
    op_params_ptr = p + 1;
}

// Expands a 64-bit shift by a known count into 32-bit ops on the halves. ret may be the same pair
// as arg: each branch reads a source half before overwriting it, or goes through a temporary.
void tcg_emit_shift64_const(int ret, int arg, int count, int right, int arith)
{
    auto shift_const = [](TcgOpcode opc, int dst, int src, int n) {
        int c = tcg_const_temp32(static_cast<uint32_t>(n));
        tcg_emit_op(opc, dst, src, c);
        tcg_release_temp(c);
    };
    auto mov = [](int dst, int src) {
        if (dst != src)
            tcg_emit_op(TCG_OP_MOV_I32, dst, src);
    };
    if (count == 0) {
        mov(ret, arg);
        mov(ret + 1, arg + 1);
    } else if (count >= 32) {
        // The result depends on one source half only. A right shift by 40 puts the high half
        // shifted by 8 into the low half.
        int c = count - 32;
        if (right) {
            TcgOpcode opc = arith ? TCG_OP_SAR_I32 : TCG_OP_SHR_I32;
            if (c == 0)
                mov(ret, arg + 1);
            else
                shift_const(opc, ret, arg + 1, c);
            // ret was written first, but the sign still comes from arg + 1, which is intact even
            // when ret and arg are the same pair. Shifting by 31 spreads the sign bit over the
            // whole word.
            if (arith)
                shift_const(TCG_OP_SAR_I32, ret + 1, arg + 1, 31);
            else
                tcg_emit_op(TCG_OP_MOVI_I32, ret + 1, 0);
        } else {
            if (c == 0)
                mov(ret + 1, arg);
            else
                shift_const(TCG_OP_SHL_I32, ret + 1, arg, c);
            tcg_emit_op(TCG_OP_MOVI_I32, ret, 0);
        }
    } else {
        // Counts 1 to 31 move bits across the halves. A right shift by 8 takes the low 8 bits of
        // the high half, shifted left by 24, and ors them into the low half. t1 holds the half
        // that must be written last. Zero is handled earlier because 32 - count would then be 32,
        // beyond what a 32-bit shift can do.
        int t0 = tcg_new_temp32(0), t1 = tcg_new_temp32(0);
        if (right) {
            shift_const(TCG_OP_SHL_I32, t0, arg + 1, 32 - count);
            shift_const(arith ? TCG_OP_SAR_I32 : TCG_OP_SHR_I32, t1, arg + 1, count);
            shift_const(TCG_OP_SHR_I32, ret, arg, count);
            tcg_emit_op(TCG_OP_OR_I32, ret, ret, t0);
            tcg_emit_op(TCG_OP_MOV_I32, ret + 1, t1);
        } else {
            shift_const(TCG_OP_SHR_I32, t0, arg, 32 - count);
            shift_const(TCG_OP_SHL_I32, t1, arg, count);
            shift_const(TCG_OP_SHL_I32, ret + 1, arg + 1, count);
            tcg_emit_op(TCG_OP_OR_I32, ret + 1, ret + 1, t0);
            tcg_emit_op(TCG_OP_MOV_I32, ret, t1);
        }
        tcg_release_temp(t0);
        tcg_release_temp(t1);
    }
}

// ---- helper registry ----

void tcg_add_helper_name(const void *func, const char *name)
{
    TcgState *s = &tcg_ctx;
    if (s->nb_helpers == s->allocated_helpers) {
        int n = s->allocated_helpers ? 2 * s->allocated_helpers : 4;
        auto *h = static_cast<TcgHelperEntry *>(realloc(s->helpers, sizeof(TcgHelperEntry) * n));
        if (!h)
            tcg_abort();
        s->helpers = h;
        s->allocated_helpers = n;
    }
    s->helpers[s->nb_helpers++] = {reinterpret_cast<uintptr_t>(func), name};
    // The new entry is appended out of order, so the next lookup has to sort again before its
    // binary search.
    s->helpers_sorted = false;
}

static bool tcg_helper_compare(const TcgHelperEntry &a, const TcgHelperEntry &b)
{
    return a.func < b.func;
}

// Sorts on the first lookup after a registration, which keeps registering cheap. Returns null when
// no helper has exactly this address.
const char *tcg_helper_lookup(TcgState *s, uintptr_t func)
{
    if (!s->nb_helpers)
        return nullptr;
    if (!s->helpers_sorted) {
        std::sort(s->helpers, s->helpers + s->nb_helpers, tcg_helper_compare);
        s->helpers_sorted = true;
    }
    TcgHelperEntry key{func, nullptr};
    TcgHelperEntry *end = s->helpers + s->nb_helpers;
    TcgHelperEntry *e = std::lower_bound(s->helpers, end, key, tcg_helper_compare);
    return e != end && e->func == func ? e->name : nullptr;
}

// ---- dump ----

char *tcg_temp_name(TcgState *s, char *buf, size_t size, int index)
{
    if (index == -1)
        snprintf(buf, size, "<dummy>");
    else if (index < s->nb_globals)
        snprintf(buf, size, "%s", s->temps[index].name);
    else if (s->temps[index].flags & TCG_TEMP_LOCAL)
        snprintf(buf, size, "loc%d", index - s->nb_globals);
    else
        snprintf(buf, size, "tmp%d", index - s->nb_globals);
    return buf;
}

void tcg_dump_ops(TcgState *s, FILE *f)
{
    // Shared by all names in the dump, so a single fprintf may format only one of them.
    char name[128];
    const uint32_t *args = op_params;
    bool first_insn = true;
    for (const uint16_t *op = op_codes; op < op_codes_ptr; op++) {
        int opc = *op;
        const TcgOpInfo *def = &tcg_op_defs[opc];
        int words;
        if (opc == TCG_OP_DEBUG_INSN_START) {
            if (!first_insn)
                fputc('\n', f);
            first_insn = false;
            fprintf(f, " ---- 0x%" PRIx64, static_cast<uint64_t>(args[0]));
            words = def->words;
        } else if (opc == TCG_OP_CALL) {
            int outputs = static_cast<int>(args[0] >> 16), inputs = static_cast<int>(args[0] & 0xffff);
            const uint32_t *outs = args + 1, *ins = outs + outputs;
            // The function is printed first although it is stored as the last input; the argument
            // loop below therefore stops one short.
            fprintf(f, " %s %s", def->name,
                    tcg_temp_name(s, name, sizeof name, static_cast<int>(ins[inputs - 1])));
            fprintf(f, ",$0x%x,$%d", ins[inputs], outputs);
            for (int i = 0; i < outputs; i++)
                fprintf(f, ",%s", tcg_temp_name(s, name, sizeof name, static_cast<int>(outs[i])));
            for (int i = 0; i < inputs - 1; i++)
                fprintf(f, ",%s", tcg_temp_name(s, name, sizeof name, static_cast<int>(ins[i])));
            words = outputs + inputs + 3;
        } else if (opc == TCG_OP_MOVI_I32) {
            fprintf(f, " %s %s,$", def->name,
                    tcg_temp_name(s, name, sizeof name, static_cast<int>(args[0])));
            // A constant equal to a registered helper's address is shown by the helper's name,
            // which makes call targets readable.
            const char *helper = tcg_helper_lookup(s, args[1]);
            if (helper)
                fputs(helper, f);
            else
                fprintf(f, "0x%x", args[1]);
            words = def->words;
        } else {
            int regs = def->outputs + def->inputs;
            // NOPN has no fixed length: its first word gives the number of constant words, that
            // word included.
            int consts = opc == TCG_OP_NOPN ? static_cast<int>(args[0]) : def->constants;
            fprintf(f, " %s ", def->name);
            int k = 0;
            for (; k < regs; k++)
                fprintf(f, "%s%s", k ? "," : "",
                        tcg_temp_name(s, name, sizeof name, static_cast<int>(args[k])));
            int c = 0;
            if ((opc == TCG_OP_BRCOND_I32 || opc == TCG_OP_BRCOND2_I32 || opc == TCG_OP_SETCOND_I32 ||
                 opc == TCG_OP_MOVCOND_I32) && consts > 0) {
                // In these ops the condition is the first constant after the registers. An
                // out-of-range value is printed in hex instead of indexing past the names.
                uint32_t cond = args[k];
                if (cond <= COND_TSTNE)
                    fprintf(f, ",%s", tcg_cond_names[cond]);
                else
                    fprintf(f, ",$0x%x", cond);
                c = 1;
            }
            for (; c < consts; c++)
                fprintf(f, "%s$0x%x", k + c ? "," : "", args[k + c]);
            words = regs + consts;
        }
        fputc('\n', f);
        // A wrong word count here would shift the operands of every later op, so each branch must
        // set words to the full length of its op.
        args += words;
    }
}

// Keeps no counters; it prints a fixed message through the caller's print function.
void tcg_print_statistics(FILE *f, int (*fprintf_fn)(FILE *, const char *, ...))
{
    fprintf_fn(f, "[TCG profiler not compiled]\n");
}
