// The ALU, shift and rotate emitters that the integer instructions share, and the two-operand
// arithmetic and logic instructions of the one-byte map (00-3D, 80-83, TEST 84/85/A8/A9).
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

enum : int { OP_ADD, OP_OR, OP_ADC, OP_SBB, OP_AND, OP_SUB, OP_XOR, OP_CMP };

constexpr uint32_t width_bits(int size) { return 8u << size; }

// A memory destination is read with write intent unless the operation only reads it (CMP).
void read_dest(X86DecodeContext &s, int size, int dest, int dst, bool written = true)
{
    if (dest == OPND_T0 && written)
        emit_load_rmw(size + s.mmu_code, dst, A0);
    else if (dest == OPND_T0)
        emit_load(size + s.mmu_code, dst, A0);
    else
        load_reg(size, dest, dst);
}

// addr is the temporary holding the memory operand's address (A0, or a local copy of it).
void write_dest(X86DecodeContext &s, int size, int dest, int src, int addr)
{
    if (dest == OPND_T0)
        emit_store(size + s.mmu_code, src, addr);
    else
        store_reg(size, dest, src);
}

// After a rotate: OF = top bit of (orig xor result), CF = bit 0 (left) or the top bit (right) of
// the result, the other arithmetic flags as the state before; v is clobbered.
void emit_rotate_flags(int size, int orig, int v, int is_right)
{
    emit_compute_flags(cpu_cc_src);
    emit_opi(TCG_OP_AND_I32, cpu_cc_src, cpu_cc_src, ~uint32_t(CC_O | CC_C));
    tcg_emit_op(TCG_OP_XOR_I32, S0, orig, v);
    if (size == SZ_BYTE)
        emit_opi(TCG_OP_SHL_I32, S0, S0, 4);
    else
        emit_opi(TCG_OP_SHR_I32, S0, S0, size == SZ_WORD ? 4 : 20);
    emit_opi(TCG_OP_AND_I32, S0, S0, CC_O);
    tcg_emit_op(TCG_OP_OR_I32, cpu_cc_src, cpu_cc_src, S0);
    if (is_right)
        emit_opi(TCG_OP_SHR_I32, v, v, width_bits(size) - 1);
    emit_opi(TCG_OP_AND_I32, v, v, 1);
    tcg_emit_op(TCG_OP_OR_I32, cpu_cc_src, cpu_cc_src, v);
    tcg_emit_op(TCG_OP_DISCARD, cpu_cc_dst);
    emit_movi(cpu_cc_op, CC_OP_EFLAGS);
}

// SAR or SHR, with T0 widened from size first as that shift needs it.
TcgOpcode right_shift_of_T0(int size, int is_arith)
{
    if (is_arith) {
        emit_sign_extend(size, T0);
        return TCG_OP_SAR_I32;
    }
    emit_zero_extend(size, T0);
    return TCG_OP_SHR_I32;
}

} // namespace

void emit_rsubi(int dst, uint32_t value, int a)
{
    int k = tcg_const_temp32(value);
    tcg_emit_op(TCG_OP_SUB_I32, dst, k, a);
    tcg_release_temp(k);
}

void emit_alu_op(X86DecodeContext &s, int op, int size, int dest)
{
    read_dest(s, size, dest, T0, op != OP_CMP);
    if (op == OP_ADC || op == OP_SBB) {
        emit_flush_cc_op(s);
        emit_carry_of(s, S3);
    }
    switch (op) {
    case OP_ADD: tcg_emit_op(TCG_OP_ADD_I32, T0, T0, T1); break;
    case OP_OR: tcg_emit_op(TCG_OP_OR_I32, T0, T0, T1); break;
    case OP_AND: tcg_emit_op(TCG_OP_AND_I32, T0, T0, T1); break;
    case OP_XOR: tcg_emit_op(TCG_OP_XOR_I32, T0, T0, T1); break;
    case OP_SUB: tcg_emit_op(TCG_OP_SUB_I32, T0, T0, T1); break;
    case OP_ADC:
        tcg_emit_op(TCG_OP_ADD_I32, T0, T0, T1);
        tcg_emit_op(TCG_OP_ADD_I32, T0, T0, S3);
        break;
    case OP_SBB:
        tcg_emit_op(TCG_OP_SUB_I32, T0, T0, T1);
        tcg_emit_op(TCG_OP_SUB_I32, T0, T0, S3);
        break;
    case OP_CMP:
        // Nothing is written: a CMP with memory never stores.
        emit_mov(cpu_cc_src, T1);
        tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_dst, T0, T1);
        s.static_cc_op = CC_OP_SUBB + size;
        return;
    }
    // The store precedes every flag update, so a faulting store keeps the previous flags.
    write_dest(s, size, dest, T0, A0);
    switch (op) {
    case OP_OR:
    case OP_AND:
    case OP_XOR:
        tcg_emit_op(TCG_OP_DISCARD, cpu_cc_src);
        emit_mov(cpu_cc_dst, T0);
        s.static_cc_op = CC_OP_LOGICB + size;
        break;
    case OP_ADD:
    case OP_SUB:
        emit_mov(cpu_cc_src, T1);
        emit_mov(cpu_cc_dst, T0);
        s.static_cc_op = (op == OP_ADD ? CC_OP_ADDB : CC_OP_SUBB) + size;
        break;
    default:
        // ADC/SBB: the kind is ADD/SUB plus 4 exactly when the carry-in was 1.
        emit_mov(cpu_cc_src, T1);
        emit_mov(cpu_cc_dst, T0);
        emit_opi(TCG_OP_SHL_I32, S1, S3, 2);
        emit_opi(TCG_OP_ADD_I32, cpu_cc_op, S1, uint32_t((op == OP_ADC ? CC_OP_ADDB : CC_OP_SUBB) + size));
        s.static_cc_op = CC_OP_DYNAMIC;
        s.carry_pair_base = (op == OP_ADC ? CC_OP_ADDB : CC_OP_SUBB) + size;
        s.carry_pair_op = int32_t(op_codes_ptr - op_codes);
        s.carry_pair_param = int32_t(op_params_ptr - op_params);
        break;
    }
}

void emit_shift_by_T1(X86DecodeContext &s, int size, int dest, int is_right, int is_arith)
{
    read_dest(s, size, dest, T0);
    emit_opi(TCG_OP_AND_I32, T1, T1, 31);
    emit_opi(TCG_OP_SUB_I32, S4, T1, 1);
    if (is_right) {
        const TcgOpcode opc = right_shift_of_T0(size, is_arith);
        tcg_emit_op(opc, T2, T0, S4);
        tcg_emit_op(opc, T0, T0, T1);
    } else {
        tcg_emit_op(TCG_OP_SHL_I32, T2, T0, S4);
        tcg_emit_op(TCG_OP_SHL_I32, T0, T0, T1);
    }
    write_dest(s, size, dest, T0, A0);
    // A zero count leaves the flags alone, which only the run-time count tells.
    emit_shift_flags_unless_zero(s, size, T1, T2, T0, is_right);
}

namespace {

// global = mask ? value : old, as ((value ^ old) & mask) ^ old.
void emit_merge_under_mask(int global, int old, int value, int mask)
{
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_XOR_I32, t, value, old);
    tcg_emit_op(TCG_OP_AND_I32, t, t, mask);
    tcg_emit_op(TCG_OP_XOR_I32, global, old, t);
    tcg_release_temp(t);
}

// After EFLAGS, whose cc_dst a rotate may have discarded in this basic block while another
// producer of it leaves cc_dst as it was, the update is skipped by a branch: it reads nothing.
void emit_shift_flags_behind_branch(int size, int count, int last_out, int result, bool right)
{
    int l = tcg_new_temp32(1), r = tcg_new_temp32(1), skip = tcg_new_label();
    emit_mov(l, last_out);
    emit_mov(r, result);
    emit_brcondi(count, 0, COND_EQ, skip);
    emit_mov(cpu_cc_src, l);
    emit_mov(cpu_cc_dst, r);
    emit_movi(cpu_cc_op, uint32_t((right ? CC_OP_SARB : CC_OP_SHLB) + size));
    tcg_emit_op(TCG_OP_SET_LABEL, skip);
    tcg_release_temp(r);
    tcg_release_temp(l);
}

} // namespace

// Without a branch: the new lazy record is merged in under a mask of all ones for a nonzero
// count. A branch would end the code generator's basic block, storing every guest register held
// in a host register before it and loading them again after; merged, the update is plain ops
// that liveness drops whole when the next flag producer follows.
void emit_shift_flags_unless_zero(X86DecodeContext &s, int size, int count, int last_out, int result, bool right)
{
    const int kind = s.static_cc_op;
    emit_flush_cc_op(s);
    s.static_cc_op = CC_OP_DYNAMIC;
    if (kind == CC_OP_EFLAGS) {
        emit_shift_flags_behind_branch(size, count, last_out, result, right);
        return;
    }
    const uint32_t new_kind = uint32_t((right ? CC_OP_SARB : CC_OP_SHLB) + size);
    // The count is below 32: its negation has the sign bit set exactly when it is nonzero.
    int mask = tcg_new_temp32(0);
    emit_rsubi(mask, 0, count);
    emit_opi(TCG_OP_SAR_I32, mask, mask, 31);
    // The logic kinds discard cc_src, and a discarded global may not be read in the basic block
    // that discarded it: its old value is read from its home in the CPU state, which the
    // discard left as it was (no other producer wrote it since, or the kind would not be logic).
    int old_src = cpu_cc_src;
    if (in_kinds(kind, CC_OP_LOGICB, CC_OP_LOGICQ)) {
        old_src = tcg_new_temp32(0);
        emit_ld_env(TCG_OP_LD_I32, old_src, offsetof(X86CPUState, cc_src));
    }
    emit_merge_under_mask(cpu_cc_src, old_src, last_out, mask);
    if (old_src != cpu_cc_src)
        tcg_release_temp(old_src);
    emit_merge_under_mask(cpu_cc_dst, cpu_cc_dst, result, mask);
    if (kind == CC_OP_DYNAMIC) {
        int k = tcg_const_temp32(new_kind);
        emit_merge_under_mask(cpu_cc_op, cpu_cc_op, k, mask);
        tcg_release_temp(k);
    } else {
        emit_opi(TCG_OP_AND_I32, mask, mask, new_kind ^ uint32_t(kind));
        emit_opi(TCG_OP_XOR_I32, cpu_cc_op, mask, uint32_t(kind));
    }
    tcg_release_temp(mask);
}

void emit_shift_imm(X86DecodeContext &s, int size, int dest, int count, int is_right, int is_arith)
{
    read_dest(s, size, dest, T0);
    const uint32_t c = uint32_t(count) & 31;
    if (c != 0) {
        if (is_right) {
            const TcgOpcode opc = right_shift_of_T0(size, is_arith);
            emit_opi(opc, S3, T0, c - 1);
            emit_opi(opc, T0, T0, c);
        } else {
            emit_opi(TCG_OP_SHL_I32, S3, T0, c - 1);
            emit_opi(TCG_OP_SHL_I32, T0, T0, c);
        }
    }
    write_dest(s, size, dest, T0, A0);
    if (c != 0) {
        emit_mov(cpu_cc_src, S3);
        emit_mov(cpu_cc_dst, T0);
        s.static_cc_op = (is_right ? CC_OP_SARB : CC_OP_SHLB) + size;
    }
}

void emit_rotate_by_T1(X86DecodeContext &s, int size, int dest, int is_right)
{
    const uint32_t w = width_bits(size);
    int v = tcg_new_temp32(1), n = tcg_new_temp32(1), orig = tcg_new_temp32(1), addr = -1;
    if (dest == OPND_T0) {
        addr = tcg_new_temp32(1);
        emit_mov(addr, A0);
        emit_load_rmw(size + s.mmu_code, v, addr);
    } else {
        load_reg(size, dest, v);
    }
    emit_opi(TCG_OP_AND_I32, n, T1, 31);
    int done = tcg_new_label();
    emit_brcondi(n, 0, COND_EQ, done);
    if (size == SZ_LONG)
        emit_mov(S0, n);
    else
        emit_opi(TCG_OP_AND_I32, S0, n, w - 1);
    emit_zero_extend(size, v);
    emit_mov(orig, v);
    tcg_emit_op(is_right ? TCG_OP_SHR_I32 : TCG_OP_SHL_I32, S3, v, S0);
    emit_rsubi(S0, w, S0);
    tcg_emit_op(is_right ? TCG_OP_SHL_I32 : TCG_OP_SHR_I32, v, v, S0);
    tcg_emit_op(TCG_OP_OR_I32, v, v, S3);
    tcg_emit_op(TCG_OP_SET_LABEL, done);
    write_dest(s, size, dest, v, addr);

    emit_flush_cc_op(s);
    int skip = tcg_new_label();
    emit_brcondi(n, 0, COND_EQ, skip);
    emit_rotate_flags(size, orig, v, is_right);
    tcg_emit_op(TCG_OP_SET_LABEL, skip);
    s.static_cc_op = CC_OP_DYNAMIC;
    tcg_release_temp(v);
    tcg_release_temp(n);
    tcg_release_temp(orig);
    if (addr >= 0)
        tcg_release_temp(addr);
}

void emit_rotate_imm(X86DecodeContext &s, int size, int dest, int count, int is_right)
{
    const uint32_t w = width_bits(size), c = uint32_t(count) & 31;
    read_dest(s, size, dest, T0);
    if (c != 0) {
        const uint32_t k = c & (w - 1);
        emit_zero_extend(size, T0);
        emit_mov(T2, T0);
        emit_opi(is_right ? TCG_OP_SHR_I32 : TCG_OP_SHL_I32, S3, T0, k);
        // k = 0 (a multiple of the width): the value stays as it is.
        if (k != 0)
            emit_opi(is_right ? TCG_OP_SHL_I32 : TCG_OP_SHR_I32, T0, T0, w - k);
        else
            emit_movi(T0, 0);
        tcg_emit_op(TCG_OP_OR_I32, T0, T0, S3);
    }
    write_dest(s, size, dest, T0, A0);
    if (c != 0) {
        emit_flush_cc_op(s);
        emit_rotate_flags(size, T2, T0, is_right);
        s.static_cc_op = CC_OP_EFLAGS;
    }
}

void emit_rotate_carry(X86DecodeContext &s, int size, int dest, int is_right)
{
    static constexpr X86Helper helpers[2][3] = {{HELPER_rclb, HELPER_rclw, HELPER_rcll},
                                                 {HELPER_rcrb, HELPER_rcrw, HELPER_rcrl}};
    // The helper reads the flags through the cc_op global.
    emit_flush_cc_op(s);
    read_dest(s, size, dest, T0);
    int args[2] = {T0, T1};
    emit_helper_call(helpers[is_right ? 1 : 0][size], T0, 2, args);
    write_dest(s, size, dest, T0, A0);
    int skip = tcg_new_label();
    emit_brcondi(cpu_cc_tmp, 0xffffffffu, COND_EQ, skip);
    emit_mov(cpu_cc_src, cpu_cc_tmp);
    tcg_emit_op(TCG_OP_DISCARD, cpu_cc_dst);
    emit_movi(cpu_cc_op, CC_OP_EFLAGS);
    tcg_emit_op(TCG_OP_SET_LABEL, skip);
    s.static_cc_op = CC_OP_DYNAMIC;
}

void emit_shift_group(X86DecodeContext &s, int op, int size, int dest, int count_src)
{
    if (count_src != OPND_T1)
        load_reg(SZ_LONG, count_src, T1);
    switch (op) {
    case 0: emit_rotate_by_T1(s, size, dest, 0); break;
    case 1: emit_rotate_by_T1(s, size, dest, 1); break;
    case 2: emit_rotate_carry(s, size, dest, 0); break;
    case 3: emit_rotate_carry(s, size, dest, 1); break;
    case 4:
    case 6: emit_shift_by_T1(s, size, dest, 0, 0); break;
    case 5: emit_shift_by_T1(s, size, dest, 1, 0); break;
    default: emit_shift_by_T1(s, size, dest, 1, 1); break;
    }
}

namespace {

int byte_or_full(const X86DecodeContext &s, int b) { return (b & 1) ? x86_ot(s) : SZ_BYTE; }

// XOR of a register with itself: zero without reading it.
void emit_zero_idiom(X86DecodeContext &s, int size, int reg)
{
    emit_movi(T0, 0);
    s.static_cc_op = CC_OP_LOGICB + size;
    store_reg(size, reg, T0);
    tcg_emit_op(TCG_OP_DISCARD, cpu_cc_src);
    emit_mov(cpu_cc_dst, T0);
}

// 00-3D: the eight operations in their r/m,reg / reg,r/m / accumulator,immediate forms.
void alu_block(X86DecodeContext &s, int b, uint32_t)
{
    const int op = (b >> 3) & 7, form = (b >> 1) & 3, size = byte_or_full(s, b);
    if (form == 2) {
        emit_movi(T1, x86_fetch_imm(s, size));
        emit_alu_op(s, op, size, R_EAX);
        return;
    }
    const int modrm = int(x86_fetch_u8(s)), mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    if (mod == 3 && op == OP_XOR && reg == rm) {
        emit_zero_idiom(s, size, reg);
        return;
    }
    if (form == 0) {
        const int dest = emit_modrm_dest(s, modrm);
        load_reg(size, reg, T1);
        emit_alu_op(s, op, size, dest);
    } else {
        if (mod != 3) {
            emit_effective_address(s, modrm);
            emit_load(size + s.mmu_code, T1, A0);
        } else {
            load_reg(size, rm, T1);
        }
        emit_alu_op(s, op, size, reg);
    }
}

// 80-83: group 1 with an immediate (82 is 80; 83 sign-extends its byte).
void alu_group1(X86DecodeContext &s, int b, uint32_t)
{
    const int size = (b & 1) ? x86_ot(s) : SZ_BYTE;
    const int modrm = int(x86_fetch_u8(s)), op = (modrm >> 3) & 7;
    const int dest = emit_modrm_dest(s, modrm);
    uint32_t imm = b == 0x83 ? uint32_t(x86_fetch_s8(s)) : x86_fetch_imm(s, size);
    emit_movi(T1, imm);
    emit_alu_op(s, op, size, dest);
}

void test_logic_tail(X86DecodeContext &s, int size)
{
    tcg_emit_op(TCG_OP_DISCARD, cpu_cc_src);
    tcg_emit_op(TCG_OP_AND_I32, cpu_cc_dst, T0, T1);
    s.static_cc_op = CC_OP_LOGICB + size;
}

// 84, 85: TEST r/m, reg.
void test_modrm(X86DecodeContext &s, int b, uint32_t)
{
    const int size = byte_or_full(s, b);
    const int modrm = int(x86_fetch_u8(s));
    emit_modrm_load_store(s, modrm, size, OPND_T0, 0);
    load_reg(size, (modrm >> 3) & 7, T1);
    test_logic_tail(s, size);
}

// A8, A9: TEST accumulator, immediate.
void test_acc_imm(X86DecodeContext &s, int b, uint32_t)
{
    const int size = byte_or_full(s, b);
    uint32_t imm = x86_fetch_imm(s, size);
    emit_mov(T0, cpu_regs[R_EAX]);
    emit_movi(T1, imm);
    test_logic_tail(s, size);
}

const X86OpcodeRow rows[] = {
    {0x00, 0x05, alu_block}, {0x08, 0x0d, alu_block}, {0x10, 0x15, alu_block}, {0x18, 0x1d, alu_block},
    {0x20, 0x25, alu_block}, {0x28, 0x2d, alu_block}, {0x30, 0x35, alu_block}, {0x38, 0x3d, alu_block},
    {0x80, 0x83, alu_group1}, {0x84, 0x85, test_modrm}, {0xa8, 0xa9, test_acc_imm},
};
X86OpcodeRegistration registration(rows, "integer arithmetic and logic");

} // namespace
