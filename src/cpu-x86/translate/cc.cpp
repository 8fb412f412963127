// Lazy condition codes at translation time: the flush of the kind known while translating into
// the cc_op global, the two emitters that compute flags from the lazy record, and the carry of a
// kind known while translating, computed inline (a kind known only at run time: lazy_carry_i32).
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

void emit_flush_cc_op(X86DecodeContext &s)
{
    if (s.static_cc_op != CC_OP_DYNAMIC)
        emit_movi(cpu_cc_op, uint32_t(s.static_cc_op));
}

namespace {

void compute(X86Helper helper, int dst)
{
    int args[1] = {cpu_cc_op};
    emit_helper_call(helper, S1, 1, args, TCG_CALL_PURE);
    emit_mov(dst, S1);
}

} // namespace

void emit_compute_flags(int dst) { compute(HELPER_cc_compute_all, dst); }

void emit_compute_carry(int dst) { tcg_emit_op(TCG_OP_LAZY_CARRY_I32, dst, cpu_cc_op, cpu_cc_src, cpu_cc_dst); }

void emit_below(int dst, int a, int b) { tcg_emit_op(TCG_OP_SETCOND_I32, dst, a, b, COND_LTU); }

int cc_width(int kind)
{
    return in_kinds(kind, CC_OP_SUBB, CC_OP_SUBQ) ? kind - int(CC_OP_SUBB) : (kind - int(CC_OP_ADDB)) & 3;
}

int emit_cut_to_width(int v, int w, int scratch)
{
    if (w >= 2)
        return v;
    emit_opi(TCG_OP_AND_I32, scratch, v, w == 0 ? 0xff : 0xffff);
    return scratch;
}

void emit_compute_carry_known(int kind, int dst)
{
    if (in_kinds(kind, CC_OP_ADDB, CC_OP_ADDL)) {
        // The result is below the addend exactly on a carry.
        const int width = cc_width(kind);
        int a = tcg_new_temp32(0), b = tcg_new_temp32(0), r = tcg_new_temp32(0);
        const int lhs = emit_cut_to_width(cpu_cc_dst, width, a);
        const int rhs = emit_cut_to_width(cpu_cc_src, width, b);
        emit_below(r, lhs, rhs);
        emit_mov(dst, r);
        tcg_release_temp(r);
        tcg_release_temp(b);
        tcg_release_temp(a);
    } else if (in_kinds(kind, CC_OP_SUBB, CC_OP_SUBL)) {
        // The borrow of minuend - cc_src is the carry out of cc_dst + cc_src at the kind's
        // width: the sum is the minuend again, plus 2^width exactly when it was below.
        const int width = cc_width(kind);
        if (width == 2) {
            // the sum is the minuend again (the optimizer finds the register that held it)
            int minuend = tcg_new_temp32(0);
            tcg_emit_op(TCG_OP_ADD_I32, minuend, cpu_cc_dst, cpu_cc_src);
            emit_below(dst, minuend, cpu_cc_src);
            tcg_release_temp(minuend);
        } else {
            int a = tcg_new_temp32(0), b = tcg_new_temp32(0);
            const int lhs = emit_cut_to_width(cpu_cc_dst, width, a);
            const int rhs = emit_cut_to_width(cpu_cc_src, width, b);
            tcg_emit_op(TCG_OP_ADD_I32, a, lhs, rhs);
            emit_opi(TCG_OP_SHR_I32, dst, a, width == 0 ? 8 : 16);
            tcg_release_temp(b);
            tcg_release_temp(a);
        }
    } else if (in_kinds(kind, CC_OP_LOGICB, CC_OP_LOGICL)) {
        emit_movi(dst, 0);
    } else if (in_kinds(kind, CC_OP_INCB, CC_OP_DECL)) {
        emit_mov(dst, cpu_cc_src); // INC and DEC keep the carry they found in cc_src
    } else if (kind == CC_OP_EFLAGS) {
        emit_opi(TCG_OP_AND_I32, dst, cpu_cc_src, CC_C);
    } else if (in_kinds(kind, CC_OP_SARB, CC_OP_SARL)) {
        emit_opi(TCG_OP_AND_I32, dst, cpu_cc_src, 1); // the last bit shifted out right
    } else if (in_kinds(kind, CC_OP_SHLB, CC_OP_SHLL)) {
        emit_opi(TCG_OP_SHR_I32, dst, cpu_cc_src, (8u << cc_width(kind)) - 1); // the last bit out left
        emit_opi(TCG_OP_AND_I32, dst, dst, 1);
    } else {
        emit_compute_carry(dst);
    }
}

namespace {

// Whether nothing emitted from the op buffer's place (op, param) on may have written the lazy
// flags: no write of cc_src or cc_dst, nor of cc_op unless its kind is known while translating
// (then the cc_op global is only flushed and dropped), no call (helpers read and write the CPU
// state), no host store, no branch or label.
bool lazy_flags_untouched_since(int32_t op_at, int32_t param_at, bool kind_known)
{
    const uint32_t *args = op_params + param_at;
    for (const uint16_t *op = op_codes + op_at; op < op_codes_ptr; op++) {
        const int opc = *op;
        const TcgOpInfo &def = tcg_op_defs[opc];
        if (opc == TCG_OP_CALL || opc == TCG_OP_SET_LABEL || (def.flags & TCG_OPF_BB_END) ||
            opc == TCG_OP_ST_I32 || opc == TCG_OP_ST8_I32 || opc == TCG_OP_ST16_I32)
            return false;
        const int nb_written = opc == TCG_OP_DISCARD ? 1 : def.outputs;
        for (int k = 0; k < nb_written; k++)
            if ((int(args[k]) == cpu_cc_op && !kind_known) || int(args[k]) == cpu_cc_src ||
                int(args[k]) == cpu_cc_dst)
                return false;
        args += opc == TCG_OP_NOPN ? args[0] : def.words;
    }
    return true;
}

bool known_carry_current(const X86DecodeContext &s)
{
    const bool kind_known = s.carry_known_kind != CC_OP_DYNAMIC;
    return s.carry_known && s.static_cc_op == s.carry_known_kind &&
           lazy_flags_untouched_since(s.carry_known_op, s.carry_known_param, kind_known);
}

} // namespace

bool carry_pair_current(const X86DecodeContext &s)
{
    return s.carry_pair_base && s.static_cc_op == CC_OP_DYNAMIC &&
           lazy_flags_untouched_since(s.carry_pair_op, s.carry_pair_param, false);
}

void note_carry_after_branch(X86DecodeContext &s, int cc, int b)
{
    // Condition 2 is CF, 3 its inverse, 6 CF or ZF: false, they leave CF clear, set and clear.
    s.carry_known = b == 2 || b == 3 || b == 6;
    s.carry_value = b == 3;
    s.carry_known_kind = cc;
    s.carry_known_op = int32_t(op_codes_ptr - op_codes);
    s.carry_known_param = int32_t(op_params_ptr - op_params);
}

namespace {

// dst = CF after the ADC or SBB whose ADD or SUB kind is base: with the carry-in cin (cc_op -
// base is 0 or 4), the carry out is X < src + cin over w + 1 bits, X the sum (ADC) or the minuend
// (SBB: result + src + cin), src the second operand, both cut to the width.
void emit_pair_carry(int base, int dst)
{
    const bool add = base <= int(CC_OP_ADDQ);
    const int width = cc_width(base);
    int cin = tcg_new_temp32(0), x = tcg_new_temp32(0), y = tcg_new_temp32(0);
    emit_opi(TCG_OP_ADD_I32, cin, cpu_cc_op, uint32_t(-base));
    emit_opi(TCG_OP_SHR_I32, cin, cin, 2);
    int lhs = cpu_cc_dst;
    if (!add) {
        tcg_emit_op(TCG_OP_ADD_I32, x, cpu_cc_dst, cpu_cc_src);
        tcg_emit_op(TCG_OP_ADD_I32, x, x, cin);
        lhs = x;
    }
    lhs = emit_cut_to_width(lhs, width, x);
    const int rhs = emit_cut_to_width(cpu_cc_src, width, y);
    if (width < 2) {
        tcg_emit_op(TCG_OP_ADD_I32, y, rhs, cin); // at most 0x10000: no carry out of 32 bits
        emit_below(dst, lhs, y);
    } else {
        // (lhs:0) - ((src:0) + (cin:0)): the high word is all ones exactly when lhs is below
        int lo = tcg_new_temp32(0), hi = tcg_new_temp32(0), xl = tcg_new_temp32(0), xh = tcg_new_temp32(0);
        int zero = tcg_const_temp32(0);
        emit_mov(lo, rhs);
        emit_movi(hi, 0);
        tcg_emit_op(TCG_OP_ADD2_I32, lo, hi, lo, hi, cin, zero);
        emit_mov(xl, lhs);
        emit_movi(xh, 0);
        tcg_emit_op(TCG_OP_SUB2_I32, xl, xh, xl, xh, lo, hi);
        emit_opi(TCG_OP_AND_I32, dst, xh, 1);
        tcg_release_temp(zero);
        tcg_release_temp(xh);
        tcg_release_temp(xl);
        tcg_release_temp(hi);
        tcg_release_temp(lo);
    }
    tcg_release_temp(y);
    tcg_release_temp(x);
    tcg_release_temp(cin);
}

} // namespace

void emit_carry_of(X86DecodeContext &s, int dst)
{
    if (known_carry_current(s))
        emit_movi(dst, uint32_t(s.carry_value));
    else if (carry_pair_current(s))
        emit_pair_carry(s.carry_pair_base, dst);
    else
        emit_compute_carry_known(s.static_cc_op, dst);
}

int emit_carry_ahead(X86DecodeContext &s)
{
    if (known_carry_current(s)) {
        int carry = tcg_new_temp32(0);
        emit_movi(carry, uint32_t(s.carry_value));
        return carry;
    }
    if (s.static_cc_op != CC_OP_DYNAMIC)
        return -1;
    if (carry_pair_current(s)) {
        int carry = tcg_new_temp32(0);
        emit_pair_carry(s.carry_pair_base, carry);
        return carry;
    }
    // Otherwise the carry is worked out where it is used, by the op that checks for the kinds
    // met most often at run time without a branch of the code generator's.
    return -1;
}
