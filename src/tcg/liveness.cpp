// Code generator liveness: one backward pass over the op buffer that removes ops whose results
// are never used and records, per op, which inputs die there.
#include <cstring>

#include "tcg/tcg.h"

// Turns a removed op into "nop" (no words) or "nopn" carrying its word count at both ends, so
// both the forward and the backward walk can step over it.
static void tcg_remove_op(uint16_t *op, uint32_t *args, int words)
{
    if (words == 0) {
        *op = TCG_OP_NOP;
        return;
    }
    *op = TCG_OP_NOPN;
    args[0] = static_cast<uint32_t>(words);
    args[words - 1] = static_cast<uint32_t>(words);
}

// A product whose high word nobody reads is a plain multiply, which the host does in any
// register instead of eax:edx. Its one word less is taken out of the buffer's tail.
static void tcg_drop_high_product(uint16_t *op, uint32_t *args)
{
    args[1] = args[2];
    args[2] = args[3];
    memmove(args + 3, args + 4, sizeof(uint32_t) * static_cast<size_t>(op_params_ptr - (args + 4)));
    op_params_ptr--;
    *op = TCG_OP_MUL_I32;
}

// The liveness of the first 64 globals as a bit mask (a set bit: dead), kept along with the
// per-temporary bytes for the allocator's copies. Two 32-bit words rather than one 64-bit
// value: the compiler writes a 64-bit value a half at a time and reads it whole, and each such
// read waits for the two writes to reach the cache (a store-forwarding stall every op).
static TcgGlobalMask dead_globals;

static void tcg_mark_dead(uint8_t *dead, int t)
{
    dead[t] = 1;
    if (t < 64)
        dead_globals.word[t >> 5] |= 1u << (t & 31);
}

static void tcg_all_globals_live(TcgState *s, uint8_t *dead)
{
    memset(dead, 0, s->nb_globals);
    dead_globals.word[0] = dead_globals.word[1] = 0;
}

// What a basic block's end leaves of the temporaries after the globals: local ones live, the
// others dead. Made once a pass, copied at each of the block's ends.
static const uint8_t *block_end_temps;

static void tcg_block_end_liveness(TcgState *s, uint8_t *dead)
{
    tcg_all_globals_live(s, dead);
    memcpy(dead + s->nb_globals, block_end_temps, size_t(s->nb_temps - s->nb_globals));
}

// Marks the inputs live, setting the mask bit of each one that was dead after this op.
__attribute__((always_inline)) static inline uint16_t tcg_inputs_live(const uint32_t *ins, int count, uint8_t *dead)
{
    uint16_t mask = 0;
    for (int i = 0; i < count; i++) {
        int t = static_cast<int>(ins[i]);
        if (t == -1)
            continue;
        // The mask holds 16 inputs; a later one that dies stays allocated until the block ends.
        if (dead[t] && i < 16)
            mask |= static_cast<uint16_t>(1u << i);
        dead[t] = 0;
        if (t < 64)
            dead_globals.word[t >> 5] &= ~(1u << (t & 31));
    }
    return mask;
}

void tcg_liveness(TcgState *s)
{
    // The "end" op counts as an op of the block.
    if (op_codes_ptr - op_codes >= TCG_MAX_OPS || op_params_ptr - op_params > TCG_MAX_PARAMS)
        tcg_abort();
    op_codes_ptr++;
    int nb_ops = static_cast<int>(op_codes_ptr - op_codes);

    s->dead_masks = static_cast<uint16_t *>(tcg_arena_alloc_fast(s, (2 * nb_ops + 3) & ~3u));
    s->dead_globals_after = static_cast<TcgGlobalMask *>(tcg_arena_alloc_fast(s, sizeof(TcgGlobalMask) * size_t(nb_ops)));
    auto *dead = static_cast<uint8_t *>(tcg_arena_alloc_fast(s, (s->nb_temps + 3) & ~3u));
    memset(dead, 1, s->nb_temps);
    auto *end_temps = static_cast<uint8_t *>(tcg_arena_alloc_fast(s, (s->nb_temps - s->nb_globals + 3) & ~3u));
    for (int i = s->nb_globals; i < s->nb_temps; i++)
        end_temps[i - s->nb_globals] = (s->temps[i].flags & TCG_TEMP_LOCAL) ? 0 : 1;
    block_end_temps = end_temps;
    s->label_refs = static_cast<uint8_t *>(tcg_arena_alloc_fast(s, (s->nb_labels + 3) & ~3u));
    memset(s->label_refs, 0, size_t(s->nb_labels));
    const int tracked = s->nb_globals < 64 ? s->nb_globals : 64;
    for (int w = 0; w < 2; w++) {
        const int bits = tracked - 32 * w;
        dead_globals.word[w] = bits >= 32 ? ~0u : bits <= 0 ? 0 : (1u << bits) - 1;
    }

    uint32_t *args = op_params_ptr;
    // The state is what a block end leaves, nothing read or written since (exits end several
    // blocks in a row): the next block end finds it as it would make it.
    bool at_block_end = false;
    for (int i = nb_ops - 1; i >= 0; i--) {
        uint16_t *op = &op_codes[i];
        int opc = *op;
        const TcgOpInfo *def = &tcg_op_defs[opc];
        const bool was_at_block_end = at_block_end;
        at_block_end = false;
        s->dead_globals_after[i].word[0] = dead_globals.word[0];
        s->dead_globals_after[i].word[1] = dead_globals.word[1];
        switch (opc) {
        case TCG_OP_CALL: {
            int words = static_cast<int>(args[-1]);
            args -= words;
            if (args < op_params || words < 3)
                tcg_abort();
            int outputs = static_cast<int>(args[0] >> 16), inputs = static_cast<int>(args[0] & 0xffff);
            if (words != outputs + inputs + 3)
                tcg_abort();
            const uint32_t *outs = args + 1, *ins = outs + outputs;
            uint32_t flags = ins[inputs];
            if (flags & TCG_CALL_PURE) {
                bool all_dead = true;
                for (int k = 0; k < outputs; k++)
                    all_dead &= dead[outs[k]] != 0;
                if (all_dead) {
                    tcg_remove_op(op, args, words);
                    break;
                }
            }
            for (int k = 0; k < outputs; k++)
                tcg_mark_dead(dead, static_cast<int>(outs[k]));
            if (!(flags & TCG_CALL_CONST))
                tcg_all_globals_live(s, dead);
            s->dead_masks[i] = tcg_inputs_live(ins, inputs, dead);
            break;
        }
        case TCG_OP_SET_LABEL:
            args -= 1;
            if (!was_at_block_end)
                tcg_block_end_liveness(s, dead);
            at_block_end = true;
            break;
        case TCG_OP_DEBUG_INSN_START:
            args -= 1;
            at_block_end = was_at_block_end;
            break;
        case TCG_OP_NOPN:
            args -= args[-1];
            at_block_end = was_at_block_end;
            break;
        case TCG_OP_DISCARD:
            args -= 1;
            tcg_mark_dead(dead, static_cast<int>(args[0]));
            break;
        case TCG_OP_END:
            break;
        default: {
            args -= def->words;
            if (args < op_params)
                tcg_abort();
            int outputs = def->outputs;
            if (!(def->flags & TCG_OPF_SIDE_EFFECTS) && outputs > 0) {
                bool all_dead = true;
                for (int k = 0; k < outputs; k++)
                    all_dead &= dead[args[k]] != 0;
                if (all_dead) {
                    tcg_remove_op(op, args, def->words);
                    break;
                }
            }
            if (opc == TCG_OP_MULU2_I32 && dead[args[1]]) {
                tcg_drop_high_product(op, args);
                def = &tcg_op_defs[TCG_OP_MUL_I32];
                outputs = 1;
            }
            for (int k = 0; k < outputs; k++)
                tcg_mark_dead(dead, static_cast<int>(args[k]));
            if (def->flags & TCG_OPF_BB_END) {
                if (!was_at_block_end || outputs)
                    tcg_block_end_liveness(s, dead);
                const int label = tcg_branch_label(opc, args);
                if (label >= 0 && s->label_refs[label] < 255)
                    s->label_refs[label]++;
            }
            else if ((def->flags & TCG_OPF_CALL_CLOBBER) && !tcg_access_cannot_fault(s, i, opc, args)) {
                // an access that may fault (or call) reads the whole state
                tcg_all_globals_live(s, dead);
            }
            s->dead_masks[i] = tcg_inputs_live(args + outputs, def->inputs, dead);
            at_block_end = (def->flags & TCG_OPF_BB_END) && !outputs && !def->inputs;
            break;
        }
        }
        if (args < op_params)
            tcg_abort();
    }
    if (args != op_params)
        tcg_abort();
}
