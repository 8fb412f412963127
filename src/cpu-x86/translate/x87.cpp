// The x87 instructions: the escape opcodes D8-DF and FWAIT. No x87 state is tracked at translation
// time and no floating-point code is emitted inline: every form is a short run of helper calls on
// the register stack, with memory operands moved through T0, S1 and S64.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

void call(X86Helper h) { emit_helper_call(h); }
void call_n(X86Helper h, int n) { emit_helper_call_i(h, -1, uint32_t(n)); }

// Memory operand types by op >> 4: 32-bit float, 32-bit integer, 64-bit float, 16-bit integer.
constexpr X86Helper ft0_loaders[4] = {HELPER_flds_FT0, HELPER_fildl_FT0, HELPER_fldl_FT0, HELPER_fildl_FT0};
constexpr X86Helper st0_loaders[4] = {HELPER_flds_ST0, HELPER_fildl_ST0, HELPER_fldl_ST0, HELPER_fildl_ST0};
constexpr X86Helper st0_stores[4] = {HELPER_fsts_ST0, HELPER_fistl_ST0, HELPER_fstl_ST0, HELPER_fist_ST0};
constexpr X86Helper truncating_stores[4] = {HELPER_fisttl_ST0, HELPER_fisttl_ST0, HELPER_fisttll_ST0, HELPER_fistt_ST0};

// Operation field of D8 and of the memory arithmetic: 2 and 3 are the compare.
constexpr X86Helper st0_ft0_ops[8] = {HELPER_fadd_ST0_FT0, HELPER_fmul_ST0_FT0, HELPER_fcom_ST0_FT0,
                                      HELPER_fcom_ST0_FT0, HELPER_fsub_ST0_FT0, HELPER_fsubr_ST0_FT0,
                                      HELPER_fdiv_ST0_FT0, HELPER_fdivr_ST0_FT0};
// The ST(i)-destination forms of DC and DE swap the reverse and plain subtract and divide.
constexpr X86Helper stn_st0_ops[8] = {HELPER_fadd_STN_ST0, HELPER_fmul_STN_ST0, HELPER_fcom_ST0_FT0,
                                      HELPER_fcom_ST0_FT0, HELPER_fsubr_STN_ST0, HELPER_fsub_STN_ST0,
                                      HELPER_fdivr_STN_ST0, HELPER_fdiv_STN_ST0};

// The D9 /6 and D9 /7 register rows, by rm.
constexpr X86Helper d9_6[8] = {HELPER_f2xm1, HELPER_fyl2x,   HELPER_fptan,   HELPER_fpatan,
                               HELPER_fxtract, HELPER_fprem1, HELPER_fdecstp, HELPER_fincstp};
constexpr X86Helper d9_7[8] = {HELPER_fprem,    HELPER_fyl2xp1, HELPER_fsqrt, HELPER_fsincos,
                               HELPER_frndint,  HELPER_fscale,  HELPER_fsin,  HELPER_fcos};
constexpr X86Helper constants[7] = {HELPER_fld1_ST0,  HELPER_fldl2t_ST0, HELPER_fldl2e_ST0, HELPER_fldpi_ST0,
                                    HELPER_fldlg2_ST0, HELPER_fldln2_ST0, HELPER_fldz_ST0};

}  // namespace

void emit_fp_arith_ST0_FT0(int n)
{
    if (n >= 0 && n < 8)
        call(st0_ft0_ops[n]);
}

namespace {

// A memory operand of type t into the argument temporary of its loader; 64-bit types use S64.
void load_operand(X86DecodeContext &s, int t)
{
    switch (t) {
    case 0:
    case 1:
        emit_load(SZ_LONG + s.mmu_code, T0, A0);
        emit_mov(S1, T0);
        break;
    case 2:
        emit_load64(SZ_QUAD + s.mmu_code, S64, A0);
        break;
    default:
        emit_load_signed(SZ_WORD + s.mmu_code, T0, A0);
        emit_mov(S1, T0);
        break;
    }
}

void call_loader(X86Helper h, int t)
{
    if (t == 2) {
        int args[1] = {S64};
        emit_helper_call(h, -1, 1, args, 0, 2);
    } else {
        int args[1] = {S1};
        emit_helper_call(h, -1, 1, args);
    }
}

// A store helper's result to memory: 32 bits for the float and long forms, 16 for the short
// integer ones, 64 through S64 for the double and the quad integers.
void store_result(X86DecodeContext &s, X86Helper h, int size)
{
    if (size == SZ_QUAD) {
        emit_helper_call(h, S64, 0, nullptr, 0, 1);
        emit_store64(SZ_QUAD + s.mmu_code, S64, A0);
        return;
    }
    emit_helper_call(h, S1);
    emit_mov(T0, S1);
    emit_store(size + s.mmu_code, T0, A0);
}

constexpr int store_sizes[4] = {SZ_LONG, SZ_LONG, SZ_QUAD, SZ_WORD};

// The forms whose helpers reach memory themselves may fault there: they need the instruction's
// EIP and a written cc_op.
void call_at_start(X86DecodeContext &s, uint32_t pc_start, X86Helper h, bool with_op32)
{
    emit_flush_cc_op(s);
    store_eip(pc_start - s.cs_base);
    int args[2] = {A0, with_op32 ? tcg_const_temp32(uint32_t(s.op32)) : -1};
    emit_helper_call(h, -1, with_op32 ? 2 : 1, args);
}

void call_fwait(X86DecodeContext &s, uint32_t pc_start)
{
    emit_flush_cc_op(s);
    store_eip(pc_start - s.cs_base);
    call(HELPER_fwait);
}

// Returns false for the memory forms that do not exist.
bool memory_form(X86DecodeContext &s, int op, uint32_t pc_start)
{
    const int t = op >> 4, reg = op & 7;
    if (!(op & 8)) {
        // D8, DA, DC, DE: arithmetic and compares with a memory operand.
        load_operand(s, t);
        call_loader(ft0_loaders[t], t);
        emit_fp_arith_ST0_FT0(reg);
        if (reg == 3)
            call(HELPER_fpop);
        return true;
    }
    switch (reg) {
    case 0:
        load_operand(s, t);
        call_loader(st0_loaders[t], t);
        return true;
    case 1:
        if (t == 0)
            return false;
        store_result(s, truncating_stores[t], store_sizes[t]);
        call(HELPER_fpop);
        return true;
    case 2:
    case 3:
        store_result(s, st0_stores[t], store_sizes[t]);
        if (reg == 3)
            call(HELPER_fpop);
        return true;
    default:
        break;
    }
    switch (op) {
    case 0x0c: // FLDENV
        call_at_start(s, pc_start, HELPER_fldenv, true);
        return true;
    case 0x0d: // FLDCW
        emit_load(SZ_WORD + s.mmu_code, T0, A0);
        emit_mov(S1, T0);
        call_loader(HELPER_fldcw, 0);
        return true;
    case 0x0e: // FNSTENV
        call_at_start(s, pc_start, HELPER_fstenv, true);
        return true;
    case 0x0f: // FNSTCW
    case 0x2f: // FNSTSW m16
        store_result(s, op == 0x0f ? HELPER_fnstcw : HELPER_fnstsw, SZ_WORD);
        return true;
    case 0x1d: // FLD m80
        call_at_start(s, pc_start, HELPER_fldt_ST0, false);
        return true;
    case 0x1f: // FSTP m80
        call_at_start(s, pc_start, HELPER_fstt_ST0, false);
        call(HELPER_fpop);
        return true;
    case 0x2c: // FRSTOR
        call_at_start(s, pc_start, HELPER_frstor, true);
        return true;
    case 0x2e: // FNSAVE
        call_at_start(s, pc_start, HELPER_fsave, true);
        return true;
    case 0x3c: // FBLD
        call_at_start(s, pc_start, HELPER_fbld_ST0, false);
        return true;
    case 0x3d: // FILD m64
        emit_load64(SZ_QUAD + s.mmu_code, S64, A0);
        call_loader(HELPER_fildll_ST0, 2);
        return true;
    case 0x3e: // FBSTP
        call_at_start(s, pc_start, HELPER_fbst_ST0, false);
        call(HELPER_fpop);
        return true;
    case 0x3f: // FISTP m64
        store_result(s, HELPER_fistll_ST0, SZ_QUAD);
        call(HELPER_fpop);
        return true;
    default:
        return false; // D9 /1 handled above; DB /4, DB /6, DD /5
    }
}

// FCMOVcc: skip the move when the negated condition holds. DA moves on B, E, BE, P; DB on their
// negations.
void fcmov(X86DecodeContext &s, int b, int op, int i)
{
    static constexpr int conditions[4] = {2, 4, 6, 10};
    const int c = conditions[op & 3] | (b == 0xda ? 1 : 0);
    const int skip = tcg_new_label();
    emit_cond_branch(s, s.static_cc_op, c, skip);
    call_n(HELPER_fmov_ST0_STN, i);
    tcg_emit_op(TCG_OP_SET_LABEL, skip);
}

void compare_eflags(X86DecodeContext &s, X86Helper h, int i, bool pop)
{
    emit_flush_cc_op(s);
    call_n(HELPER_fmov_FT0_STN, i);
    call(h);
    if (pop)
        call(HELPER_fpop);
    s.static_cc_op = CC_OP_EFLAGS;
}

void compare_st(X86Helper h, int i, int pops)
{
    call_n(HELPER_fmov_FT0_STN, i);
    call(h);
    for (int k = 0; k < pops; k++)
        call(HELPER_fpop);
}

// Returns false for the register forms that do not exist.
bool register_form(X86DecodeContext &s, int b, int op, int i, uint32_t pc_start)
{
    const int reg = op & 7;
    switch (b) {
    case 0xd8:
        call_n(HELPER_fmov_FT0_STN, i);
        emit_fp_arith_ST0_FT0(reg);
        if (reg == 3)
            call(HELPER_fpop);
        return true;
    case 0xd9:
        switch (reg) {
        case 0: // FLD ST(i): the index is taken after the push
            call(HELPER_fpush);
            call_n(HELPER_fmov_ST0_STN, (i + 1) & 7);
            return true;
        case 1:
            call_n(HELPER_fxchg_ST0_STN, i);
            return true;
        case 2: // FNOP reports a pending exception like FWAIT
            if (i != 0)
                return false;
            call_fwait(s, pc_start);
            return true;
        case 3:
            call_n(HELPER_fmov_STN_ST0, i);
            call(HELPER_fpop);
            return true;
        case 4:
            switch (i) {
            case 0: call(HELPER_fchs_ST0); return true;
            case 1: call(HELPER_fabs_ST0); return true;
            case 4:
                call(HELPER_fldz_FT0);
                call(HELPER_fcom_ST0_FT0);
                return true;
            case 5: call(HELPER_fxam_ST0); return true;
            default: return false;
            }
        case 5:
            if (i == 7)
                return false;
            call(HELPER_fpush);
            call(constants[i]);
            return true;
        case 6:
            call(d9_6[i]);
            return true;
        default:
            call(d9_7[i]);
            return true;
        }
    case 0xda:
        if (reg < 4) {
            fcmov(s, b, op, i);
            return true;
        }
        if (reg == 5 && i == 1) {
            compare_st(HELPER_fucom_ST0_FT0, 1, 2);
            return true;
        }
        return false;
    case 0xdb:
        switch (reg) {
        case 0: case 1: case 2: case 3:
            fcmov(s, b, op, i);
            return true;
        case 4: // FENI, FDISI and FSETPM do nothing on this unit
            if (i == 2)
                call(HELPER_fclex);
            else if (i == 3)
                call(HELPER_fninit);
            return i <= 4;
        case 5:
            compare_eflags(s, HELPER_fucomi_ST0_FT0, i, false);
            return true;
        case 6:
            compare_eflags(s, HELPER_fcomi_ST0_FT0, i, false);
            return true;
        default:
            return false;
        }
    case 0xdc:
    case 0xde:
        if (reg == 2 || reg == 3) {
            if (b == 0xde && reg == 3) { // FCOMPP
                if (i != 1)
                    return false;
                compare_st(HELPER_fcom_ST0_FT0, 1, 2);
                return true;
            }
            compare_st(HELPER_fcom_ST0_FT0, i, reg == 3 || b == 0xde ? 1 : 0);
            return true;
        }
        call_n(stn_st0_ops[reg], i);
        if (b == 0xde)
            call(HELPER_fpop);
        return true;
    case 0xdd:
        switch (reg) {
        case 0: call_n(HELPER_ffree_STN, i); return true;
        case 1: call_n(HELPER_fxchg_ST0_STN, i); return true;
        case 2:
        case 3:
            call_n(HELPER_fmov_STN_ST0, i);
            if (reg == 3)
                call(HELPER_fpop);
            return true;
        case 4:
        case 5:
            compare_st(HELPER_fucom_ST0_FT0, i, reg == 5 ? 1 : 0);
            return true;
        default:
            return false;
        }
    default: // 0xdf
        switch (reg) {
        case 0:
            call_n(HELPER_ffree_STN, i);
            call(HELPER_fpop);
            return true;
        case 1: call_n(HELPER_fxchg_ST0_STN, i); return true;
        case 2:
        case 3:
            call_n(HELPER_fmov_STN_ST0, i);
            call(HELPER_fpop);
            return true;
        case 4: // FNSTSW AX keeps the upper half of EAX
            if (i != 0)
                return false;
            emit_helper_call(HELPER_fnstsw, S1);
            emit_mov(T0, S1);
            store_reg(SZ_WORD, R_EAX, T0);
            return true;
        case 5:
            compare_eflags(s, HELPER_fucomi_ST0_FT0, i, true);
            return true;
        case 6:
            compare_eflags(s, HELPER_fcomi_ST0_FT0, i, true);
            return true;
        default:
            return false;
        }
    }
}

void escape(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (s.block_flags & (HFLAG_EM | HFLAG_TS)) {
        emit_exception(s, EXCP07_PREX, pc_start - s.cs_base);
        return;
    }
    const int modrm = int(x86_fetch_u8(s));
    const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    const int op = ((b & 7) << 3) | reg;
    bool ok;
    if (mod != 3) {
        emit_effective_address(s, modrm);
        ok = memory_form(s, op, pc_start);
    } else {
        ok = register_form(s, b, op, rm, pc_start);
    }
    if (!ok)
        emit_illegal_opcode(s, pc_start);
}

// 9B: only CR0.MP together with CR0.TS traps.
void fwait_insn(X86DecodeContext &s, int, uint32_t pc_start)
{
    if ((s.block_flags & (HFLAG_MP | HFLAG_TS)) == (HFLAG_MP | HFLAG_TS)) {
        emit_exception(s, EXCP07_PREX, pc_start - s.cs_base);
        return;
    }
    call_fwait(s, pc_start);
}

const X86OpcodeRow rows[] = {
    {0x09b, 0x09b, fwait_insn},
    {0x0d8, 0x0df, escape},
};
X86OpcodeRegistration registration(rows, "x87");

}  // namespace
