// Code generator optimizer: one forward pass over the op buffer of a block, before liveness,
// that reads copies at their source, works on guest registers in place, folds operations on
// constants and those that a constant operand makes a copy or a constant, and takes the sum of
// a difference and its subtrahend for the minuend. Every op keeps its slot (the state restore counts slots).
#include <cstring>
#include <emmintrin.h>

#include "tcg/tcg.h"

namespace {

// What the pass knows of one temporary's current value.
struct OptValue {
    int copy_of;       // a temporary holding the same value, -1 when none
    uint32_t copy_ver; // the version of copy_of when the copy was made
    uint32_t ver;      // bumped at every write
    uint32_t nonzero;  // bits that may be set
    bool is_const;
    uint32_t value;
    int same_as;       // a temporary, a global too, holding the same value, -1 when none
    uint32_t same_ver;
    // The value is minuend - subtrahend, each as its temporary held it at that version (the
    // minuend under two names, the operand and the one it copied), -1 when not known.
    int minuend, minuend_src, subtrahend;
    uint32_t minuend_ver, minuend_src_ver, subtrahend_ver;
    bool subtrahend_is_const;
    uint32_t subtrahend_value;
    // The value is shifted_of << shift (1 to 3), shifted_of as it was at shifted_ver; -1 when not.
    int shifted_of;
    uint32_t shifted_ver;
    uint32_t shift;
    uint32_t stamp; // the forgetting clock when the entry was last made current
};

// The value entries of every temporary, kept from block to block: a block starts by moving the
// stamps past every entry's, so none is read as it was (nor zeroed first).
OptValue opt_values[TCG_MAX_TEMPS + 1];
uint32_t opt_clock;

struct Optimizer {
    TcgState *s;
    int nb_globals; // s's, held here: the entries' stores could be to it as far as the compiler knows
    // Forgetting every temporary (at labels and basic-block ends) or every global (at calls and
    // host stores) only moves a stamp: an entry stamped before it is forgotten when next read.
    uint32_t clock, all_stamp, globals_stamp;

    static void clear(OptValue &e)
    {
        e.copy_of = -1;
        e.ver++;
        e.nonzero = 0xffffffffu;
        e.is_const = false;
        e.same_as = -1;
        e.minuend = e.minuend_src = e.subtrahend = -1;
        e.shifted_of = -1;
    }

    OptValue &v(int t)
    {
        OptValue &e = opt_values[t];
        if (e.stamp < (t < nb_globals ? globals_stamp : all_stamp)) {
            clear(e);
            e.stamp = clock;
        }
        return e;
    }

    // Forgets t's value and returns its entry, current.
    OptValue &forget(int t)
    {
        OptValue &e = v(t);
        clear(e);
        return e;
    }

    void forget_all() { all_stamp = globals_stamp = ++clock; }

    // Helpers and host stores may write any global's home.
    void forget_globals() { globals_stamp = ++clock; }

    // The temporary whose value t holds (t itself when it is no known copy).
    int source(int t)
    {
        const OptValue &e = v(t);
        if (e.copy_of >= 0 && v(e.copy_of).ver == e.copy_ver)
            return e.copy_of;
        return t;
    }

    void set_const(int t, uint32_t value)
    {
        OptValue &e = forget(t);
        e.is_const = true;
        e.value = value;
        e.nonzero = value;
    }

    void set_copy(int dst, int src)
    {
        if (dst == src)
            return;
        const OptValue &copied = v(src); // another entry than dst's: forget(dst) leaves it be
        OptValue &e = forget(dst);
        e.nonzero = copied.nonzero;
        e.is_const = copied.is_const;
        e.value = copied.value;
        e.minuend = copied.minuend;
        e.minuend_ver = copied.minuend_ver;
        e.minuend_src = copied.minuend_src;
        e.minuend_src_ver = copied.minuend_src_ver;
        e.subtrahend = copied.subtrahend;
        e.subtrahend_ver = copied.subtrahend_ver;
        e.subtrahend_is_const = copied.subtrahend_is_const;
        e.subtrahend_value = copied.subtrahend_value;
        e.same_as = src;
        e.same_ver = copied.ver;
        // Only a block temporary is read at its source: a global's own register is wanted.
        if (dst >= nb_globals) {
            e.copy_of = src;
            e.copy_ver = copied.ver;
        }
    }

    // The temporary, global or not, whose value t holds (t itself when it copies none).
    int root(int t)
    {
        const OptValue &e = v(t);
        if (e.same_as >= 0 && v(e.same_as).ver == e.same_ver)
            return e.same_as;
        return t;
    }

    bool current(int t, uint32_t ver) { return t >= 0 && v(t).ver == ver; }

    // Records d = x - y; versions taken before d's own write, which may be x's or y's.
    struct Difference {
        int x, x_root, y_root;
        uint32_t x_ver, x_root_ver, y_root_ver;
        bool y_const;
        uint32_t y_value;
    };
    Difference difference_of(int x, int y)
    {
        int xr = root(x), yr = root(y);
        return {x, xr, yr, v(x).ver, v(xr).ver, v(yr).ver, v(y).is_const, v(y).value};
    }
    void set_difference(int d, const Difference &f)
    {
        OptValue &e = v(d);
        e.minuend = f.x;
        e.minuend_ver = f.x_ver;
        e.minuend_src = f.x_root;
        e.minuend_src_ver = f.x_root_ver;
        e.subtrahend = f.y_root;
        e.subtrahend_ver = f.y_root_ver;
        e.subtrahend_is_const = f.y_const;
        e.subtrahend_value = f.y_value;
    }

    // When diff holds a - b and other holds b, a temporary that still holds a (else -1): the
    // translator's lazy flags keep a comparison as its difference and its subtrahend, and add
    // them up again for the ordered conditions and the carry.
    int minuend_back(int diff, int other)
    {
        const OptValue &e = v(diff);
        if (e.subtrahend < 0)
            return -1;
        uint32_t k;
        // other holds the subtrahend: as a copy of it made before it changed (the cc_src of a
        // compare whose subtrahend register has moved on), or as its source still current
        const OptValue &o = v(other);
        bool same = (o.same_as == e.subtrahend && o.same_ver == e.subtrahend_ver) ||
                    (root(other) == e.subtrahend && current(e.subtrahend, e.subtrahend_ver)) ||
                    (e.subtrahend_is_const && known(other, &k) && k == e.subtrahend_value);
        if (!same)
            return -1;
        if (current(e.minuend_src, e.minuend_src_ver))
            return e.minuend_src;
        if (current(e.minuend, e.minuend_ver))
            return e.minuend;
        return -1;
    }

    // "mov t, X; op t, t, y; mov X, t" (how the translator updates a guest register) becomes
    // "op X, X, y; mov t, X": X is worked on in its own register, and t is then a copy of it.
    // next is the following op's argument words, not yet read.
    void operate_in_place(const TcgOpInfo *def, uint32_t *a, uint32_t *next, int next_opc)
    {
        int t = static_cast<int>(a[0]);
        if (!(def->rules[1].flags & TCG_CT_IALIAS) || a[1] != a[0] || t < s->nb_globals ||
            next_opc != TCG_OP_MOV_I32 || next[1] != a[0])
            return;
        int x = source(t);
        if (x == t || static_cast<int>(next[0]) != x || (s->temps[x].flags & TCG_TEMP_FIXED_REG))
            return;
        a[2] = static_cast<uint32_t>(source(static_cast<int>(a[2])));
        a[0] = a[1] = static_cast<uint32_t>(x);
        next[0] = static_cast<uint32_t>(t);
        next[1] = static_cast<uint32_t>(x);
    }

    // "shl t, x, k; add d, y, t" (an index scaled by 2, 4 or 8 added to a base): the add takes
    // x itself, as one lea; the shift is left to liveness, which drops it when t is not read.
    void add_scaled(uint16_t *op, uint32_t *a)
    {
        for (int k = 1; k <= 2; k++) {
            const OptValue &e = v(static_cast<int>(a[k]));
            if (e.shifted_of < 0 || !current(e.shifted_of, e.shifted_ver))
                continue;
            uint32_t other = a[3 - k];
            *op = static_cast<uint16_t>(TCG_OP_ADD_X2_I32 + (e.shift - 1));
            a[2] = static_cast<uint32_t>(e.shifted_of);
            a[1] = other;
            return;
        }
    }

    bool known(int t, uint32_t *value)
    {
        if (!v(t).is_const)
            return false;
        *value = v(t).value;
        return true;
    }
};

// Copies an op's words out (at most TCG_MAX_OP_WORDS) as moves of a fixed size each: a loop
// over the count cost several host instructions a word.
inline void copy_words(uint32_t *dst, const uint32_t *src, int n)
{
    switch (n) {
    case 0: return;
    case 1: memcpy(dst, src, 4); return;
    case 2: memcpy(dst, src, 8); return;
    case 3: memcpy(dst, src, 12); return;
    case 4: memcpy(dst, src, 16); return;
    case 5: memcpy(dst, src, 20); return;
    case 6: memcpy(dst, src, 24); return;
    case 7: memcpy(dst, src, 28); return;
    default: memcpy(dst, src, sizeof(uint32_t) * size_t(n)); return;
    }
}

bool fold_binary(int opc, uint32_t a, uint32_t b, uint32_t *r)
{
    switch (opc) {
    case TCG_OP_ADD_I32: *r = a + b; return true;
    case TCG_OP_SUB_I32: *r = a - b; return true;
    case TCG_OP_MUL_I32: *r = a * b; return true;
    case TCG_OP_AND_I32: *r = a & b; return true;
    case TCG_OP_OR_I32: *r = a | b; return true;
    case TCG_OP_XOR_I32: *r = a ^ b; return true;
    // The host masks the count the same way: fold only what it defines the same.
    case TCG_OP_SHL_I32: *r = a << (b & 31); return true;
    case TCG_OP_SHR_I32: *r = a >> (b & 31); return true;
    case TCG_OP_SAR_I32: *r = static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31)); return true;
    default: return false;
    }
}

bool cond_holds(uint32_t cond, uint32_t a, uint32_t b)
{
    const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (cond) {
    case COND_EQ: return a == b;
    case COND_NE: return a != b;
    case COND_LT: return sa < sb;
    case COND_GE: return sa >= sb;
    case COND_LE: return sa <= sb;
    case COND_GT: return sa > sb;
    case COND_LTU: return a < b;
    case COND_GEU: return a >= b;
    case COND_LEU: return a <= b;
    case COND_TSTEQ: return (a & b) == 0;
    case COND_TSTNE: return (a & b) != 0;
    default: return a > b;
    }
}

enum class OneConstant { NOTHING, PASSES, CONSTANT };

// An operation with one constant operand c (the first one when c_first) whose result is the
// other operand unchanged, or a constant (*r) whatever the other operand (nonzero: the bits it
// may have set).
OneConstant one_constant(int opc, bool c_first, uint32_t c, uint32_t nonzero, uint32_t *r)
{
    switch (opc) {
    case TCG_OP_AND_I32:
        if ((nonzero & ~c) == 0) // the mask keeps every bit the operand may have set
            return OneConstant::PASSES;
        if ((nonzero & c) == 0) {
            *r = 0;
            return OneConstant::CONSTANT;
        }
        return OneConstant::NOTHING;
    case TCG_OP_OR_I32:
        if (c == 0xffffffffu) {
            *r = c;
            return OneConstant::CONSTANT;
        }
        return c == 0 ? OneConstant::PASSES : OneConstant::NOTHING;
    case TCG_OP_ADD_I32:
    case TCG_OP_XOR_I32:
        return c == 0 ? OneConstant::PASSES : OneConstant::NOTHING;
    case TCG_OP_MUL_I32:
        if (c == 0) {
            *r = 0;
            return OneConstant::CONSTANT;
        }
        return c == 1 ? OneConstant::PASSES : OneConstant::NOTHING;
    case TCG_OP_SUB_I32:
        return !c_first && c == 0 ? OneConstant::PASSES : OneConstant::NOTHING;
    case TCG_OP_SHL_I32:
    case TCG_OP_SHR_I32:
    case TCG_OP_SAR_I32: // the count is taken modulo 32, as the host does
        return !c_first && (c & 31) == 0 ? OneConstant::PASSES : OneConstant::NOTHING;
    default:
        return OneConstant::NOTHING;
    }
}

// The bits a result may have set, from those of its operands (b_const: b is the constant bv).
uint32_t result_nonzero(int opc, uint32_t na, uint32_t nb, bool b_const, uint32_t bv)
{
    switch (opc) {
    case TCG_OP_AND_I32: return na & nb;
    case TCG_OP_OR_I32:
    case TCG_OP_XOR_I32: return na | nb;
    case TCG_OP_SHR_I32: return b_const ? na >> (bv & 31) : 0xffffffffu;
    case TCG_OP_SHL_I32: return b_const ? na << (bv & 31) : 0xffffffffu;
    case TCG_OP_LD8U_I32:
    case TCG_OP_ORVA_LD8U: return 0xff;
    case TCG_OP_LD16U_I32:
    case TCG_OP_ORVA_LD16U: return 0xffff;
    default: return 0xffffffffu;
    }
}

// The last add, sub, and or xor output (each the host's instruction of that name, which sets
// the flags), while only ops that leave the host's flags alone (moves, constants, no-ops, a
// setcc) have followed it: a brcond_i32 or setcond_i32 of d = x - y's own x and y, an EQ or NE
// one of the result d against 0, or the carry (LTU, or GEU for none) of d = x + y against y
// then takes the op's own flags. Each value is held as the temporary that had it, at its version.
struct FlagsSub {
    bool valid = false;
    bool compares = false, adds = false; // a sub whose x and y are known, an add whose y is
    int d = -1, x = -1, y = -1;
    uint32_t d_ver = 0, x_ver = 0, y_ver = 0;
    bool y_const = false;
    uint32_t y_value = 0;
};

// Whether the host's flags as f's op left them give cond(a, b).
bool flags_give(Optimizer &o, const FlagsSub &f, int a, int b, uint32_t cond)
{
    if (!f.valid || o.v(f.d).ver != f.d_ver || cond >= COND_TSTEQ)
        return false;
    uint32_t b_value = 0;
    const bool b_const = o.known(b, &b_value);
    const bool b_is_y = f.y_const ? b_const && b_value == f.y_value
                                  : !b_const && o.root(b) == f.y && o.v(f.y).ver == f.y_ver;
    if (f.compares && o.root(a) == f.x && o.v(f.x).ver == f.x_ver && b_is_y)
        return true;
    if ((cond == COND_EQ || cond == COND_NE) && b_const && b_value == 0 && o.root(a) == f.d)
        return true;
    return f.adds && (cond == COND_LTU || cond == COND_GEU) && o.root(a) == f.d && b_is_y;
}

// Whether the guest access that takes t as its address comes next (ops at next), past moves
// between them: the move of the value a store writes, which the store then reads at its source,
// so liveness drops it and the back-end's fold finds the two ops together.
bool address_add_before(int i, const uint32_t *next, int nb_ops, uint32_t t)
{
    for (int j = i + 1; j < nb_ops && j <= i + 3; j++) {
        const int opc = op_codes[j];
        if (tcg_is_guest_access(opc))
            return next[tcg_guest_access_addr_arg(opc)] == t;
        if ((opc != TCG_OP_MOV_I32 && opc != TCG_OP_MOVI_I32) || next[0] == t)
            return false;
        next += tcg_op_defs[opc].words;
    }
    return false;
}

} // namespace

void tcg_optimize(TcgState *s)
{
    // A block moves the clock once an op at most: well before it could wrap, every entry goes
    // back to stamp 0.
    if (opt_clock > UINT32_MAX - 2 * TCG_MAX_OPS) {
        memset(opt_values, 0, sizeof opt_values);
        opt_clock = 0;
    }
    ++opt_clock;
    Optimizer o{s, s->nb_globals, opt_clock, opt_clock, opt_clock};

    // Ops are rewritten in place into the same buffer: the write cursor never passes the read one.
    uint32_t *args = op_params;
    uint32_t *out = op_params;
    int nb_ops = static_cast<int>(op_codes_ptr - op_codes);
    // The branches to each label and the accesses through a page memo of the ops as they come
    // out, for the page groups' pass (liveness counts the branches again for itself).
    s->label_refs = static_cast<uint8_t *>(tcg_arena_alloc_fast(s, (s->nb_labels + 3) & ~3u));
    memset(s->label_refs, 0, size_t(s->nb_labels));
    int memo_accesses = 0;
    FlagsSub flags_sub;
    for (int i = 0; i < nb_ops; i++) {
        uint16_t *op = &op_codes[i];
        int opc = *op;
        const TcgOpInfo *def = &tcg_op_defs[opc];
        int words = def->words;
        if (opc == TCG_OP_NOPN)
            words = static_cast<int>(args[0]);
        else if (opc == TCG_OP_CALL)
            words = static_cast<int>((args[0] >> 16) + (args[0] & 0xffff) + 3);
        // The words past the op's own are the next op's (or the buffer's padding), never read.
        // Two 16-byte moves: the compiler makes a fixed-size memcpy of this a loop of words.
        uint32_t a[TCG_MAX_OP_WORDS];
        static_assert(sizeof a == 2 * sizeof(__m128i));
        if (opc != TCG_OP_CALL && opc != TCG_OP_NOPN && words <= TCG_MAX_OP_WORDS) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(a), _mm_loadu_si128(reinterpret_cast<const __m128i *>(args)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(a + 4),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(args + 4)));
        }
        int new_words = words;
        bool made_flags_sub = false;

        switch (opc) {
        case TCG_OP_NOPN:
        case TCG_OP_DEBUG_INSN_START:
        case TCG_OP_NOP:
        case TCG_OP_NOP1:
        case TCG_OP_NOP2:
        case TCG_OP_NOP3:
            memmove(out, args, sizeof(uint32_t) * words);
            break;
        case TCG_OP_CALL: {
            memmove(out, args, sizeof(uint32_t) * words);
            int outputs = static_cast<int>(out[0] >> 16), inputs = static_cast<int>(out[0] & 0xffff);
            uint32_t *outs = out + 1, *ins = outs + outputs;
            for (int k = 0; k < inputs; k++)
                if (ins[k] != 0xffffffffu)
                    ins[k] = static_cast<uint32_t>(o.source(static_cast<int>(ins[k])));
            if (!(ins[inputs] & TCG_CALL_CONST))
                o.forget_globals();
            for (int k = 0; k < outputs; k++)
                o.forget(static_cast<int>(outs[k]));
            break;
        }
        case TCG_OP_SET_LABEL:
            o.forget_all();
            copy_words(out, a, words);
            break;
        case TCG_OP_DISCARD:
            o.forget(static_cast<int>(a[0]));
            copy_words(out, a, words);
            break;
        case TCG_OP_MOV_I32: {
            int src = o.source(static_cast<int>(a[1]));
            uint32_t value;
            if (o.known(src, &value)) {
                *op = TCG_OP_MOVI_I32;
                a[1] = value;
                o.set_const(static_cast<int>(a[0]), value);
            } else {
                a[1] = static_cast<uint32_t>(src);
                o.set_copy(static_cast<int>(a[0]), src);
            }
            copy_words(out, a, words);
            break;
        }
        case TCG_OP_MOVI_I32:
            o.set_const(static_cast<int>(a[0]), a[1]);
            copy_words(out, a, words);
            break;
        case TCG_OP_SETCOND_I32:
        case TCG_OP_MOVCOND_I32: {
            // Compared values read at their source; movcond's false value is tied to its output.
            const int nb_i = def->inputs;
            for (int k = 1; k <= nb_i; k++)
                if (!(def->rules[k].flags & TCG_CT_IALIAS))
                    a[k] = static_cast<uint32_t>(o.source(static_cast<int>(a[k])));
            const int d = static_cast<int>(a[0]);
            uint32_t x, y;
            if (o.known(static_cast<int>(a[1]), &x) && o.known(static_cast<int>(a[2]), &y)) {
                const bool holds = cond_holds(a[nb_i + 1], x, y);
                if (opc == TCG_OP_SETCOND_I32) {
                    *op = TCG_OP_MOVI_I32;
                    out[0] = static_cast<uint32_t>(d);
                    out[1] = holds;
                    o.set_const(d, holds);
                } else {
                    const int src = o.source(static_cast<int>(a[holds ? 3 : 4]));
                    *op = TCG_OP_MOV_I32;
                    out[0] = static_cast<uint32_t>(d);
                    out[1] = static_cast<uint32_t>(src);
                    o.set_copy(d, src);
                }
                new_words = 2;
                break;
            }
            if (opc == TCG_OP_SETCOND_I32 &&
                flags_give(o, flags_sub, static_cast<int>(a[1]), static_cast<int>(a[2]), a[3])) {
                *op = TCG_OP_SETCOND_FLAGS_I32;
                out[0] = static_cast<uint32_t>(d);
                out[1] = static_cast<uint32_t>(flags_sub.d);
                out[2] = a[3];
                new_words = 3;
            } else {
                copy_words(out, a, words);
            }
            o.forget(d).nonzero = opc == TCG_OP_SETCOND_I32 ? 1 : 0xffffffffu;
            break;
        }
        case TCG_OP_BRCOND_I32: {
            for (int k = 0; k < 2; k++)
                a[k] = static_cast<uint32_t>(o.source(static_cast<int>(a[k])));
            if (flags_give(o, flags_sub, static_cast<int>(a[0]), static_cast<int>(a[1]), a[2])) {
                *op = TCG_OP_BRCOND_FLAGS_I32;
                out[0] = static_cast<uint32_t>(flags_sub.d);
                out[1] = a[2];
                out[2] = a[3];
                new_words = 3;
            } else {
                copy_words(out, a, words);
            }
            o.forget_all();
            break;
        }
        default: {
            int nb_o = def->outputs, nb_i = def->inputs;
            if (nb_o == 1 && nb_i == 2)
                o.operate_in_place(def, a, args + words, i + 1 < nb_ops ? op_codes[i + 1] : int(TCG_OP_END));
            // An input tied to an output is left alone: its copy costs the same, and a global
            // read there would need a move the temporary's own load does not. But an add of a
            // displacement to the address the guest access just after it reads is folded into
            // that access by the back-end, which then takes the add's input as the access's
            // base: read at its source, a guest register stays in its own register.
            const bool address_add = opc == TCG_OP_ADD_I32 && address_add_before(i, args + words, nb_ops, a[0]);
            // An op the back end can make one instruction into a register of its own
            // (tcg_op_has_apart_form) reads a copied input at its source too: the copy's move goes.
            bool apart = false;
            if (nb_o == 1 && nb_i == 2 && a[1] == a[0] && a[0] >= uint32_t(s->nb_globals)) {
                uint32_t yk = 0;
                const bool yc = o.known(static_cast<int>(a[2]), &yk);
                apart = tcg_op_has_apart_form(opc, yc, yk);
            }
            for (int k = nb_o; k < nb_o + nb_i; k++)
                if (!(def->rules && (def->rules[k].flags & TCG_CT_IALIAS)) || ((address_add || apart) && k == nb_o))
                    a[k] = static_cast<uint32_t>(o.source(static_cast<int>(a[k])));

            bool done = false;
            if (nb_o == 1 && nb_i == 2 && !(def->flags & (TCG_OPF_BB_END | TCG_OPF_SIDE_EFFECTS))) {
                int d = static_cast<int>(a[0]), x = static_cast<int>(a[1]), y = static_cast<int>(a[2]);
                uint32_t xv = 0, yv = 0, r;
                bool xc = o.known(x, &xv), yc = o.known(y, &yv);
                int back = -1;
                if (opc == TCG_OP_ADD_I32) {
                    back = o.minuend_back(x, y);
                    if (back < 0)
                        back = o.minuend_back(y, x);
                }
                if (back >= 0) {
                    *op = TCG_OP_MOV_I32;
                    out[0] = static_cast<uint32_t>(d);
                    out[1] = static_cast<uint32_t>(back);
                    new_words = 2;
                    o.set_copy(d, back);
                    done = true;
                } else if (xc && yc && fold_binary(opc, xv, yv, &r)) {
                    *op = TCG_OP_MOVI_I32;
                    out[0] = static_cast<uint32_t>(d);
                    out[1] = r;
                    new_words = 2;
                    o.set_const(d, r);
                    done = true;
                } else if (yc || xc) {
                    int other = yc ? x : y;
                    switch (one_constant(opc, !yc, yc ? yv : xv, o.v(other).nonzero, &r)) {
                    case OneConstant::PASSES: {
                        int src = o.source(other);
                        *op = TCG_OP_MOV_I32;
                        out[0] = static_cast<uint32_t>(d);
                        out[1] = static_cast<uint32_t>(src);
                        new_words = 2;
                        o.set_copy(d, src);
                        done = true;
                        break;
                    }
                    case OneConstant::CONSTANT:
                        *op = TCG_OP_MOVI_I32;
                        out[0] = static_cast<uint32_t>(d);
                        out[1] = r;
                        new_words = 2;
                        o.set_const(d, r);
                        done = true;
                        break;
                    case OneConstant::NOTHING:
                        break;
                    }
                }
                if (!done) {
                    uint32_t nz = result_nonzero(opc, o.v(x).nonzero, o.v(y).nonzero, yc, yv);
                    const bool sub = opc == TCG_OP_SUB_I32;
                    Optimizer::Difference diff{};
                    if (sub)
                        diff = o.difference_of(x, y);
                    const uint32_t x_ver = o.v(x).ver;
                    if (opc == TCG_OP_ADD_I32 && !xc && !yc)
                        o.add_scaled(op, a); // nz stays all ones, as for the add
                    copy_words(out, a, words);
                    // Whatever the host's flags held goes: this op's own take their place, or
                    // (an op that sets them otherwise) none do, as the test after the switch
                    // finds. So the record is made in place.
                    const bool sets_flags = sub || opc == TCG_OP_ADD_I32 || opc == TCG_OP_AND_I32 ||
                                            opc == TCG_OP_XOR_I32;
                    if (sets_flags) {
                        FlagsSub &f = flags_sub;
                        f = FlagsSub{};
                        // the sub's operands as the values they are before d is written (d may be
                        // x itself, read through the copy it holds)
                        if ((sub || opc == TCG_OP_ADD_I32) && !xc) {
                            f.x = o.root(x);
                            f.y = yc ? -1 : o.root(y);
                            f.y_const = yc;
                            f.y_value = yv;
                            f.x_ver = o.v(f.x).ver;
                            f.y_ver = yc ? 0 : o.v(f.y).ver;
                            const bool y_kept = yc || f.y != d;
                            f.compares = sub && f.x != d && y_kept;
                            f.adds = opc == TCG_OP_ADD_I32 && y_kept;
                        }
                    }
                    OptValue &e = o.forget(d);
                    e.nonzero = nz;
                    if (sub)
                        o.set_difference(d, diff);
                    if (sets_flags && *op == opc) {
                        flags_sub.valid = true;
                        flags_sub.d = d;
                        flags_sub.d_ver = o.v(d).ver;
                        made_flags_sub = true;
                    }
                    if (opc == TCG_OP_SHL_I32 && yc && yv >= 1 && yv <= 3 && x != d) {
                        e.shifted_of = x;
                        e.shifted_ver = x_ver;
                        e.shift = yv;
                    }
                    done = true;
                }
            }
            if (!done) {
                copy_words(out, a, words);
                if ((opc >= TCG_OP_ST8_I32 && opc <= TCG_OP_ST_I32))
                    o.forget_globals();
                for (int k = 0; k < nb_o; k++)
                    o.forget(static_cast<int>(a[k]));
                if (nb_o == 1)
                    o.v(a[0]).nonzero = result_nonzero(opc, 0xffffffffu, 0xffffffffu, false, 0);
            }
            if (def->flags & TCG_OPF_BB_END)
                o.forget_all();
            break;
        }
        }
        if (!made_flags_sub && !tcg_op_keeps_host_flags(*op))
            flags_sub.valid = false;
        const TcgOpInfo &done_def = tcg_op_defs[*op];
        if (done_def.flags & TCG_OPF_BB_END) {
            const int label = tcg_branch_label(*op, out);
            if (label >= 0 && s->label_refs[label] < 255)
                s->label_refs[label]++;
        } else if (tcg_is_guest_access(*op)) {
            s->page_group[i].role = TCG_GROUP_NONE;
            if (out[done_def.outputs + done_def.inputs] & TCG_MEM_MEMO_FIELD) {
                memo_accesses++;
                s->last_memo_access = i;
            }
        }
        args += words;
        out += new_words;
    }
    op_params_ptr = out;
    s->nb_memo_accesses = memo_accesses;
    opt_clock = o.clock;
}
