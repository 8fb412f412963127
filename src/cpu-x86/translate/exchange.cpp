// Data movement that leaves the flags alone, besides MOV and LEA: XCHG, NOP and PAUSE, CBW/CWDE,
// CWD/CDQ, XLAT, MOVZX and MOVSX, BSWAP.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

constexpr uint32_t SVM_EXIT_PAUSE = 0x77;

void exchange_regs(int size, int x, int y)
{
    load_reg(size, x, T0);
    load_reg(size, y, T1);
    store_reg(size, y, T0);
    store_reg(size, x, T1);
}

// 86, 87: XCHG r/m, reg. With memory the exchange is always locked, by the prefix or here.
void xchg_modrm(X86DecodeContext &s, int b, uint32_t)
{
    const int size = (b & 1) ? x86_ot(s) : SZ_BYTE;
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    if ((modrm >> 6) == 3) {
        exchange_regs(size, reg, modrm & 7);
        return;
    }
    emit_effective_address(s, modrm);
    load_reg(size, reg, T0);
    const bool implicit_lock = !(s.prefixes & PFX_LOCK);
    if (implicit_lock)
        emit_helper_call(HELPER_lock);
    emit_load_rmw(size + s.mmu_code, T1, A0);
    emit_store(size + s.mmu_code, T0, A0);
    if (implicit_lock)
        emit_helper_call(HELPER_unlock);
    store_reg(size, reg, T1);
}

// 91-97: XCHG eAX, reg.
void xchg_acc(X86DecodeContext &s, int b, uint32_t) { exchange_regs(x86_ot(s), b & 7, R_EAX); }

// 90: NOP, and PAUSE with F3, which only an SVM guest's intercept can see.
void nop(X86DecodeContext &s, int, uint32_t pc_start)
{
    if (s.prefixes & PFX_LOCK) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    if (!(s.prefixes & PFX_REPZ) || !(s.block_flags & HFLAG_SVMI))
        return;
    emit_flush_cc_op(s);
    store_eip(pc_start - s.cs_base);
    int args[2] = {tcg_const_temp32(SVM_EXIT_PAUSE), tcg_const_temp64(uint64_t(0))};
    emit_helper_call(HELPER_svm_check_intercept_param, -1, 2, args, 0, 2u << 1);
    tcg_release_temp(args[0]);
    tcg_release_temp64(args[1]);
}

// 98: CBW / CWDE.
void cbw(X86DecodeContext &s, int, uint32_t)
{
    emit_mov(T0, cpu_regs[R_EAX]);
    if (s.op32) {
        emit_sign_extend(SZ_WORD, T0);
        store_reg(SZ_LONG, R_EAX, T0);
    } else {
        emit_sign_extend(SZ_BYTE, T0);
        store_reg(SZ_WORD, R_EAX, T0);
    }
}

// 99: CWD / CDQ.
void cwd(X86DecodeContext &s, int, uint32_t)
{
    emit_mov(T0, cpu_regs[R_EAX]);
    if (s.op32) {
        emit_opi(TCG_OP_SAR_I32, T0, T0, 31);
        store_reg(SZ_LONG, R_EDX, T0);
    } else {
        emit_sign_extend(SZ_WORD, T0);
        emit_opi(TCG_OP_SAR_I32, T0, T0, 15);
        store_reg(SZ_WORD, R_EDX, T0);
    }
}

// D7: XLAT; the offset wraps at 64 KB under 16-bit addressing before the segment base.
void xlat(X86DecodeContext &s, int, uint32_t)
{
    emit_mov(A0, cpu_regs[R_EBX]);
    emit_opi(TCG_OP_AND_I32, T0, cpu_regs[R_EAX], 0xff);
    tcg_emit_op(TCG_OP_ADD_I32, A0, A0, T0);
    if (!s.addr32)
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
    emit_add_default_seg_base(s);
    emit_load(SZ_BYTE + s.mmu_code, T0, A0);
    store_reg(SZ_BYTE, R_EAX, T0);
}

// 0F B6, B7, BE, BF: MOVZX and MOVSX from a byte or a word.
void movx(X86DecodeContext &s, int b, uint32_t)
{
    const int size = x86_ot(s), src_size = (b & 1) ? SZ_WORD : SZ_BYTE;
    const bool sign = b & 8;
    const int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) == 3) {
        load_reg(src_size, modrm & 7, T0);
        if (sign)
            emit_sign_extend(src_size, T0);
        else
            emit_zero_extend(src_size, T0);
    } else {
        emit_effective_address(s, modrm);
        if (sign)
            emit_load_signed(src_size + s.mmu_code, T0, A0);
        else
            emit_load(src_size + s.mmu_code, T0, A0);
    }
    store_reg(size, (modrm >> 3) & 7, T0);
}

// 0F C8-CF: BSWAP reverses all 32 bits whatever the operand size.
void bswap(X86DecodeContext &, int b, uint32_t)
{
    const int r = b & 7;
    int t = tcg_new_temp32(0), u = tcg_new_temp32(0);
    emit_mov(T0, cpu_regs[r]);
    emit_opi(TCG_OP_SHL_I32, t, T0, 24);
    emit_opi(TCG_OP_AND_I32, u, T0, 0xff00);
    emit_opi(TCG_OP_SHL_I32, u, u, 8);
    tcg_emit_op(TCG_OP_OR_I32, t, t, u);
    emit_opi(TCG_OP_SHR_I32, u, T0, 8);
    emit_opi(TCG_OP_AND_I32, u, u, 0xff00);
    tcg_emit_op(TCG_OP_OR_I32, t, t, u);
    emit_opi(TCG_OP_SHR_I32, u, T0, 24);
    tcg_emit_op(TCG_OP_OR_I32, T0, t, u);
    store_reg(SZ_LONG, r, T0);
    tcg_release_temp(t);
    tcg_release_temp(u);
}

const X86OpcodeRow rows[] = {
    {0x086, 0x087, xchg_modrm}, {0x090, 0x090, nop}, {0x091, 0x097, xchg_acc},
    {0x098, 0x098, cbw},        {0x099, 0x099, cwd}, {0x0d7, 0x0d7, xlat},
    {0x1b6, 0x1b7, movx},       {0x1be, 0x1bf, movx}, {0x1c8, 0x1cf, bswap},
};
X86OpcodeRegistration registration(rows, "exchange and conversion");

} // namespace
