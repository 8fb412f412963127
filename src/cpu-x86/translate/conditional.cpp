// Condition evaluation: the branch on a condition code with its translation-time fast paths over
// the lazy operands, the run-time flag extraction behind them, and the instructions built on it:
// Jcc (70-7F, 0F 80-8F), SETcc (0F 90-9F) and CMOVcc (0F 40-4F).
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/tb.h"

namespace {

enum : int { GROUP_O, GROUP_B, GROUP_Z, GROUP_BE, GROUP_S, GROUP_P, GROUP_L, GROUP_LE };

bool is_sub(int cc) { return in_kinds(cc, CC_OP_SUBB, CC_OP_SUBQ); }

bool is_logic(int cc) { return in_kinds(cc, CC_OP_LOGICB, CC_OP_LOGICQ); }

void emit_brcond(int a, int b, TcgCond cond, int label) { tcg_emit_op(TCG_OP_BRCOND_I32, a, b, cond, label); }

// dst = src sign-extended from 8 (w 0) or 16 (w 1) bits.
void sign_extend_to(int dst, int src, int w)
{
    const uint32_t shift = w == 0 ? 24 : 16;
    emit_opi(TCG_OP_SHL_I32, dst, src, shift);
    emit_opi(TCG_OP_SAR_I32, dst, dst, shift);
}

} // namespace

void emit_brcondi(int a, uint32_t value, TcgCond cond, int label)
{
    int k = tcg_const_temp32(value);
    emit_brcond(a, k, cond, label);
    tcg_release_temp(k);
}

namespace {

// T0 = the flag (0 or 1) of condition group after the kind cc, the caller having flushed cc into
// the cc_op global. After EFLAGS the flags word is cc_src itself, read without the helper.
void emit_cond_flag_of_kind(int cc, int group)
{
    auto flags = [cc](int dst) {
        if (cc == CC_OP_EFLAGS)
            emit_mov(dst, cpu_cc_src);
        else
            emit_compute_flags(dst);
    };
    switch (group) {
    case GROUP_O:
        flags(T0);
        emit_opi(TCG_OP_SHR_I32, T0, T0, 11);
        break;
    case GROUP_B:
        emit_compute_carry_known(cc, T0);
        return;
    case GROUP_Z:
        flags(T0);
        emit_opi(TCG_OP_SHR_I32, T0, T0, 6);
        break;
    case GROUP_BE:
        flags(S0);
        emit_opi(TCG_OP_SHR_I32, T0, S0, 6);
        tcg_emit_op(TCG_OP_OR_I32, T0, T0, S0);
        break;
    case GROUP_S:
        flags(T0);
        emit_opi(TCG_OP_SHR_I32, T0, T0, 7);
        break;
    case GROUP_P:
        flags(T0);
        emit_opi(TCG_OP_SHR_I32, T0, T0, 2);
        break;
    case GROUP_L:
        flags(S0);
        emit_opi(TCG_OP_SHR_I32, T0, S0, 11);
        emit_opi(TCG_OP_SHR_I32, S0, S0, 7);
        tcg_emit_op(TCG_OP_XOR_I32, T0, T0, S0);
        break;
    default:
        flags(S0);
        emit_opi(TCG_OP_SHR_I32, T0, S0, 11);
        emit_opi(TCG_OP_SHR_I32, S3, S0, 7);
        emit_opi(TCG_OP_SHR_I32, S0, S0, 6);
        tcg_emit_op(TCG_OP_XOR_I32, T0, T0, S3);
        tcg_emit_op(TCG_OP_OR_I32, T0, T0, S0);
        break;
    }
    emit_opi(TCG_OP_AND_I32, T0, T0, 1);
}

} // namespace

void emit_cond_flag_T0(X86DecodeContext &s, int group)
{
    emit_flush_cc_op(s);
    if (group == GROUP_B)
        emit_carry_of(s, T0);
    else
        emit_cond_flag_of_kind(s.static_cc_op, group);
}

namespace {

// Whether the condition group can be read from the lazy operands of kind cc while translating:
// every group but O after a subtraction, every group after a logic operation (OF is clear), Z,
// S and P after any producer with its result in cc_dst (P looks at its low byte only).
bool cond_has_fast_path(int cc, int group)
{
    if (group == GROUP_P)
        return in_kinds(cc, CC_OP_MULB, CC_OP_SARQ);
    if (is_logic(cc))
        return true;
    if (is_sub(cc))
        return group != GROUP_O;
    if (in_kinds(cc, CC_OP_ADDB, CC_OP_SARQ))
        return group == GROUP_Z || group == GROUP_S;
    return false;
}

// dst = PF (1 when the low byte of cc_dst has an even number of ones), from a table of the
// parity of a nibble in a constant: the byte's two nibbles are folded into one first.
void emit_parity(int dst)
{
    emit_opi(TCG_OP_AND_I32, dst, cpu_cc_dst, 0xff);
    emit_opi(TCG_OP_SHR_I32, S0, dst, 4);
    tcg_emit_op(TCG_OP_XOR_I32, dst, dst, S0);
    emit_opi(TCG_OP_AND_I32, dst, dst, 0xf);
    int table = tcg_const_temp32(0x9669); // bit n set when n has an even number of ones
    tcg_emit_op(TCG_OP_SHR_I32, dst, table, dst);
    tcg_release_temp(table);
    emit_opi(TCG_OP_AND_I32, dst, dst, 1);
}

// dst = PF for group P, OF for group O (which has a fast path after a logic kind only: 0).
void emit_parity_or_overflow(int group, int dst)
{
    if (group == GROUP_P)
        emit_parity(dst);
    else
        emit_movi(dst, 0);
}

// After a subtraction cc_dst + cc_src is the minuend and cc_src the subtrahend: the minuend into
// S3 and the subtrahend (S0 or cc_src) returned, both cut to the width (B, BE) or sign-extended
// from it (L, LE). A logic result leaves CF and OF clear, so its conditions are those of
// comparing it with zero: the result into S3, zero in S0.
int order_operands(int cc, int w, bool is_signed)
{
    int rhs = cpu_cc_src;
    if (is_logic(cc)) {
        emit_mov(S3, cpu_cc_dst);
        emit_movi(S0, 0);
        rhs = S0;
    } else {
        tcg_emit_op(TCG_OP_ADD_I32, S3, cpu_cc_dst, cpu_cc_src);
    }
    if (w >= 2)
        return rhs;
    if (!is_signed) {
        emit_cut_to_width(S3, w, S3);
        return emit_cut_to_width(rhs, w, S0);
    }
    sign_extend_to(S3, S3, w);
    sign_extend_to(S0, rhs, w);
    return S0;
}

// The comparison that decides condition b (0-15) after a producer of kind cc with a fast path
// for it: lhs cond rhs, rhs a constant temporary (to release) when rhs_const.
struct CondCompare {
    int lhs, rhs;
    TcgCond cond;
    bool rhs_const;
};

CondCompare cond_compare(int cc, int b)
{
    const bool inv = b & 1;
    const int group = (b >> 1) & 7, w = cc_width(cc);
    auto against = [](int lhs, uint32_t value, TcgCond cond) {
        return CondCompare{lhs, tcg_const_temp32(value), cond, true};
    };
    // Z and S of a narrower kind test its bits of cc_dst where they are, without a masked copy.
    switch (group) {
    case GROUP_Z:
        if (w < 2)
            return against(cpu_cc_dst, w == 0 ? 0xff : 0xffff, inv ? COND_TSTNE : COND_TSTEQ);
        return against(cpu_cc_dst, 0, inv ? COND_NE : COND_EQ);
    case GROUP_S:
        if (w < 2)
            return against(cpu_cc_dst, w == 0 ? 0x80 : 0x8000, inv ? COND_TSTEQ : COND_TSTNE);
        return against(cpu_cc_dst, 0, inv ? COND_GE : COND_LT);
    case GROUP_P:
    case GROUP_O: // a logic result's OF is clear
        emit_parity_or_overflow(group, S3);
        return against(S3, 0, inv ? COND_EQ : COND_NE);
    case GROUP_B:
    case GROUP_BE: {
        const int rhs = order_operands(cc, w, false);
        TcgCond cond = group == GROUP_B ? (inv ? COND_GEU : COND_LTU) : (inv ? COND_GTU : COND_LEU);
        return {S3, rhs, cond, false};
    }
    default: { // L, LE
        const int rhs = order_operands(cc, w, true);
        TcgCond cond = group == GROUP_L ? (inv ? COND_GE : COND_LT) : (inv ? COND_GT : COND_LE);
        return {S3, rhs, cond, false};
    }
    }
}

void release(const CondCompare &c)
{
    if (c.rhs_const)
        tcg_release_temp(c.rhs);
}

} // namespace

namespace {

// With the kind known only at run time, a branch first checks the cc_op global for kinds whose
// fast path serves the group: Z and S read the result of any 32-bit producer that keeps one in
// cc_dst, P that of any kind that keeps one, the order groups need a subtraction (the CMP of a
// compare-and-branch chain split over blocks), of 32, 16 or 8 bits, checked in that order. Guess
// number i (from 0; -1 when there is none) returns the kind to take the fast path with, after
// emitting the check that jumps to miss otherwise. O has no fast path to guess for.
int emit_dynamic_kind_check(int group, int i, int miss)
{
    if (group != GROUP_P && group != GROUP_Z && group != GROUP_S) {
        static constexpr int subtractions[] = {CC_OP_SUBL, CC_OP_SUBW, CC_OP_SUBB};
        if (i >= 3)
            return -1;
        emit_brcondi(cpu_cc_op, uint32_t(subtractions[i]), COND_NE, miss);
        return subtractions[i];
    }
    if (i > 0)
        return -1;
    if (group == GROUP_P) {
        // Any kind from MULB to SARQ keeps its result in cc_dst.
        emit_opi(TCG_OP_ADD_I32, S0, cpu_cc_op, uint32_t(-int32_t(CC_OP_MULB)));
        emit_brcondi(S0, CC_OP_SARQ - CC_OP_MULB + 1, COND_GEU, miss);
        return CC_OP_LOGICL;
    }
    if (group == GROUP_Z || group == GROUP_S) {
        // The 32-bit kinds from ADDL to SARL are 8, 12, ..., 40: cc_op - 8 a multiple of 4
        // below 64 (cc_op never exceeds SARL).
        static_assert(CC_OP_SARL - CC_OP_ADDL == 32 && CC_OP_ADDL % 4 == 0 && CC_OP_SUBL % 4 == 0);
        emit_opi(TCG_OP_ADD_I32, S0, cpu_cc_op, uint32_t(-int32_t(CC_OP_ADDL)));
        emit_opi(TCG_OP_AND_I32, S0, S0, 0xffffffc3u);
        emit_brcondi(S0, 0, COND_NE, miss);
        return CC_OP_LOGICL;
    }
    return -1; // not reached: O is not guessed
}

} // namespace

void emit_cond_branch(X86DecodeContext &s, int cc, int b, int label)
{
    const int inv = b & 1, group = (b >> 1) & 7;
    if (cc == CC_OP_DYNAMIC && group == GROUP_B && carry_pair_current(s)) {
        emit_carry_of(s, T0);
        emit_brcondi(T0, 0, inv ? COND_EQ : COND_NE, label);
        return;
    }
    if (cc == CC_OP_DYNAMIC && group != GROUP_O) {
        int done = tcg_new_label();
        for (int i = 0;; i++) {
            int miss = tcg_new_label();
            int kind = emit_dynamic_kind_check(group, i, miss);
            if (kind < 0)
                break;
            emit_cond_branch(s, kind, b, label);
            tcg_emit_op(TCG_OP_BR, done);
            tcg_emit_op(TCG_OP_SET_LABEL, miss);
        }
        emit_cond_flag_T0(s, group);
        emit_brcondi(T0, 0, inv ? COND_EQ : COND_NE, label);
        tcg_emit_op(TCG_OP_SET_LABEL, done);
        return;
    }
    if (!cond_has_fast_path(cc, group)) {
        // The flag of the kind cc (a Jcc has flushed it and forgotten it already).
        emit_flush_cc_op(s);
        emit_cond_flag_of_kind(cc, group);
        emit_brcondi(T0, 0, inv ? COND_EQ : COND_NE, label);
        return;
    }
    const CondCompare c = cond_compare(cc, b);
    emit_brcond(c.lhs, c.rhs, c.cond, label);
    release(c);
}

bool emit_cond_value(int cc, int b, int dst)
{
    if (!cond_has_fast_path(cc, (b >> 1) & 7))
        return false;
    const CondCompare c = cond_compare(cc, b);
    tcg_emit_op(TCG_OP_SETCOND_I32, dst, c.lhs, c.rhs, c.cond);
    release(c);
    return true;
}

void emit_setcc_T0(X86DecodeContext &s, int b)
{
    if (emit_cond_value(s.static_cc_op, b, T0))
        return;
    emit_cond_flag_T0(s, (b >> 1) & 7);
    if (b & 1)
        emit_opi(TCG_OP_XOR_I32, T0, T0, 1);
}

namespace {

// Whether the block runs on past a conditional jump into its fall-through, leaving through a
// side exit (a jump slot of its own) when taken: a forward jump (a backward one closes a loop,
// whose taken branch is the hot one) whose fall-through the block may go on with, while the
// block has a side exit left.
bool may_run_on(const X86DecodeContext &s, uint32_t target, uint32_t next)
{
    return s.nb_side_exits < (s.went_round ? TB_SIDE_EXITS : X86_RUN_ON_SIDE_EXITS) && target > next &&
           x86_block_may_go_on(s, next);
}

// Branches on condition b (flags of kind cc) to a new side exit that leaves for eip, and goes on
// with the flags as they were before the jump, their kind in the cc_op global too.
void branch_to_side_exit(X86DecodeContext &s, int cc, int b, uint32_t eip)
{
    const int label = tcg_new_side_exit_label();
    emit_cond_branch(s, cc, b, label);
    s.static_cc_op = cc;
    note_carry_after_branch(s, cc, b);
    s.side_exits[s.nb_side_exits++] = {.label = label, .eip = eip, .icount = uint32_t(s.insn_count + 1)};
}

} // namespace

void emit_cond_jump(X86DecodeContext &s, int b, uint32_t target, uint32_t next)
{
    const int cc = s.static_cc_op;
    emit_flush_cc_op(s);
    s.static_cc_op = CC_OP_DYNAMIC;
    if (s.nb_side_exits < TB_SIDE_EXITS && x86_go_round_again(s, target)) {
        // The loop's way out is the side exit, taken when the jump is not.
        branch_to_side_exit(s, cc, b ^ 1, next);
        return;
    }
    if (may_run_on(s, target, next)) {
        branch_to_side_exit(s, cc, b, target);
        return;
    }
    int taken = tcg_new_label();
    if (s.chain_ok) {
        emit_cond_branch(s, cc, b, taken);
        emit_jump_slot(s, next, 0);
        tcg_emit_op(TCG_OP_SET_LABEL, taken);
        emit_jump_slot(s, target, 1);
        s.end_state = X86_BLOCK_ENDED;
        return;
    }
    int join = tcg_new_label();
    emit_cond_branch(s, cc, b, taken);
    store_eip(next);
    tcg_emit_op(TCG_OP_BR, join);
    tcg_emit_op(TCG_OP_SET_LABEL, taken);
    store_eip(target);
    tcg_emit_op(TCG_OP_SET_LABEL, join);
    emit_end_of_block(s);
}

namespace {

// 70-7F and 0F 80-8F.
void jcc(X86DecodeContext &s, int b, uint32_t)
{
    uint32_t disp;
    if (b < 0x100)
        disp = uint32_t(x86_fetch_s8(s));
    else
        disp = s.op32 ? x86_fetch_u32(s) : uint32_t(int16_t(x86_fetch_u16(s)));
    const uint32_t next = s.pc - s.cs_base;
    uint32_t target = next + disp;
    if (!s.op32)
        target &= 0xffff;
    emit_cond_jump(s, b & 15, target, next);
}

// 0F 90-9F: SETcc r/m8.
void setcc(X86DecodeContext &s, int b, uint32_t)
{
    const int modrm = int(x86_fetch_u8(s));
    emit_setcc_T0(s, b & 15);
    emit_modrm_load_store(s, modrm, SZ_BYTE, OPND_T0, 1);
}

// 0F 40-4F: CMOVcc; the source is read (and may fault) whatever the condition.
void cmovcc(X86DecodeContext &s, int b, uint32_t)
{
    const int size = x86_ot(s);
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    int t = tcg_new_temp32(0);
    if ((modrm >> 6) != 3) {
        emit_effective_address(s, modrm);
        emit_load(size + s.mmu_code, t, A0);
    } else {
        load_reg(size, modrm & 7, t);
    }
    // Without a branch: a host cmov of the source into the register's value, which a false
    // condition writes back unchanged.
    const int group = (b >> 1) & 7;
    if (cond_has_fast_path(s.static_cc_op, group)) {
        const CondCompare c = cond_compare(s.static_cc_op, b & 15);
        tcg_emit_op(TCG_OP_MOVCOND_I32, t, c.lhs, c.rhs, t, cpu_regs[reg], c.cond);
        release(c);
    } else {
        emit_setcc_T0(s, b & 15);
        int zero = tcg_const_temp32(0);
        tcg_emit_op(TCG_OP_MOVCOND_I32, t, T0, zero, t, cpu_regs[reg], COND_NE);
        tcg_release_temp(zero);
    }
    store_reg(size, reg, t);
    tcg_release_temp(t);
}

const X86OpcodeRow rows[] = {
    {0x070, 0x07f, jcc},
    {0x140, 0x14f, cmovcc},
    {0x180, 0x18f, jcc},
    {0x190, 0x19f, setcc},
};
X86OpcodeRegistration registration(rows, "conditions");

} // namespace
