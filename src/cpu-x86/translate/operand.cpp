// Operand access: general registers of every size (AH..BH included), guest memory through the
// soft MMU, ModRM effective addresses in 16- and 32-bit addressing, the ModRM load/store
// shortcut, extensions, the stack primitives and segment-register loads.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

// The offset of the whole cache entry doubles as that of its selector, so the selector has to stay
// the first member of X86SegmentCache.
size_t x86_seg_selector_offset(int seg) { return offsetof(X86CPUState, segs) + size_t(seg) * sizeof(X86SegmentCache); }

size_t x86_seg_base_offset(int seg) { return x86_seg_selector_offset(seg) + offsetof(X86SegmentCache, base); }

namespace {

// A0 += base of segment seg.
void add_seg_base(int seg)
{
    // S0 is overwritten here, so no value may be held in it across a call that adds a segment
    // base.
    emit_ld_env(TCG_OP_LD_I32, S0, x86_seg_base_offset(seg));
    tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
}

// The three tables are indexed by the low two bits of an access code (0 byte, 1 word, 2 long); a
// code ending in 3 has no entry.
constexpr TcgOpcode load_ops[3] = {TCG_OP_ORVA_LD8U, TCG_OP_ORVA_LD16U, TCG_OP_ORVA_LD32U};
// A 32-bit load already fills the temporary, so the signed table reuses the unsigned operation for
// that size.
constexpr TcgOpcode signed_load_ops[3] = {TCG_OP_ORVA_LD8S, TCG_OP_ORVA_LD16S, TCG_OP_ORVA_LD32U};
constexpr TcgOpcode store_ops[3] = {TCG_OP_ORVA_ST8, TCG_OP_ORVA_ST16, TCG_OP_ORVA_ST32};

int stack_bytes(const X86DecodeContext &s) { return s.op32 ? 4 : 2; }

} // namespace

void load_reg(int size, int r, int dst)
{
    // Byte registers 4 to 7 are AH, CH, DH and BH, bits 8-15 of registers 0 to 3: r = 5 reads
    // cpu_regs[1], shifts it right by 8 and masks it.
    if (size == SZ_BYTE && r >= 4) {
        emit_opi(TCG_OP_SHR_I32, dst, cpu_regs[r - 4], 8);
        emit_opi(TCG_OP_AND_I32, dst, dst, 0xff);
    } else {
        // The whole 32-bit register is copied even for a byte or word. The bits above the size are
        // leftovers, and a caller that depends on them must extend the value first, as the
        // multiplications do.
        emit_mov(dst, cpu_regs[r]);
    }
}

void store_reg(int size, int r, int src)
{
    if (size == SZ_LONG) {
        emit_mov(cpu_regs[r], src);
        return;
    }
    // The new bits are isolated in a temporary of their own, which leaves src intact for callers
    // that go on using it, such as for the flags.
    int t = tcg_new_temp32(0);
    int reg;
    uint32_t keep;
    if (size == SZ_BYTE && r < 4) {
        emit_opi(TCG_OP_AND_I32, t, src, 0xff);
        reg = cpu_regs[r];
        keep = 0xffffff00u;
    } else if (size == SZ_BYTE) {
        // Storing 0x1234 to AH (r = 4) with EAX = 0xAABBCCDD gives t = 0x3400; the mask leaves
        // 0xAABB00DD, and the OR makes 0xAABB34DD.
        emit_opi(TCG_OP_AND_I32, t, src, 0xff);
        emit_opi(TCG_OP_SHL_I32, t, t, 8);
        reg = cpu_regs[r - 4];
        keep = 0xffff00ffu;
    } else {
        emit_opi(TCG_OP_AND_I32, t, src, 0xffff);
        reg = cpu_regs[r];
        keep = 0xffff0000u;
    }
    emit_opi(TCG_OP_AND_I32, reg, reg, keep);
    tcg_emit_op(TCG_OP_OR_I32, reg, reg, t);
    tcg_release_temp(t);
}

// Translation-time state: the memo number attached to accesses through A0, or -1 for none. It
// describes the address last built in A0, so code that puts an unrelated address there has to set
// it again.
int a0_memo = -1;

namespace {

// The memory-index argument of an access through addr.
uint32_t mem_arg(int code, int addr)
{
    return uint32_t(x86_mem_index(code)) | (addr == A0 && a0_memo >= 0 ? tcg_mem_memo(a0_memo) : 0);
}

} // namespace

void emit_load(int code, int dst, int addr) { tcg_emit_op(load_ops[code & 3], dst, addr, mem_arg(code, addr)); }

void emit_load_rmw(int code, int dst, int addr)
{
    // For a load whose result is modified and stored back to the same address, as NOT and NEG do.
    tcg_emit_op(load_ops[code & 3], dst, addr, mem_arg(code, addr) | TCG_MEM_WRITE_INTENT);
}

void emit_load_signed(int code, int dst, int addr)
{
    tcg_emit_op(signed_load_ops[code & 3], dst, addr, mem_arg(code, addr));
}

void emit_store(int code, int src, int addr) { tcg_emit_op(store_ops[code & 3], src, addr, mem_arg(code, addr)); }

// The value occupies two consecutive temporaries, pair and pair + 1, so both must belong to the
// caller.
void emit_load64(int code, int pair, int addr) { tcg_emit_op(TCG_OP_ORVA_LD64, pair, pair + 1, addr, mem_arg(code, addr)); }

void emit_store64(int code, int pair, int addr)
{
    tcg_emit_op(TCG_OP_ORVA_ST64, pair, pair + 1, addr, mem_arg(code, addr));
}

void emit_effective_address(X86DecodeContext &s, int modrm)
{
    // Expects a memory form (mod other than 3) with the ModRM byte already fetched. SIB and
    // displacement bytes are consumed here, so an immediate may be fetched only afterwards. The
    // code emitted changes A0 and S0 but leaves T0 and T1 alone.
    const int mod = modrm >> 6, rm = modrm & 7;
    if (s.addr32) {
        int base = rm, index = 4, scale = 0;
        bool has_sib = false;
        if (rm == 4) {
            int sib = int(x86_fetch_u8(s));
            scale = sib >> 6;
            index = (sib >> 3) & 7;
            base = sib & 7;
            has_sib = true;
        }
        bool has_base = true;
        uint32_t disp = 0;
        if (mod == 0) {
            // Base 5 with mod 0 means a 32-bit displacement and no base, whether the 5 came from
            // rm or from the SIB byte.
            if (base == 5) {
                disp = x86_fetch_u32(s);
                has_base = false;
            }
        } else if (mod == 1) {
            disp = uint32_t(x86_fetch_s8(s));
        } else {
            disp = x86_fetch_u32(s);
        }
        // Index 4 means no index, so ESP is never scaled. Plain bases use memos 0-7 and indexed
        // forms 8-15; base 3 with index 6 gives 8 + (15 & 7) = 15. Different pairs can share a
        // number: base 0 with index 3 and base 1 with index 0 both give 11.
        const bool has_index = has_sib && index != 4;
        // A table indexed without a base (disp + index * scale) shares a memo with the pairs
        // (as if its base were a ninth register): its reads stay on the table's pages.
        a0_memo = has_base ? (has_index ? 8 + ((base * 3 + index) & 7) : base) : has_index ? 8 + (index & 7) : -1;
        if (has_base) {
            // An address based on ESP is formed as if ESP had already moved by pop_esp_adjust;
            // folding that into the displacement costs no extra operation.
            if (base == R_ESP)
                disp += uint32_t(s.pop_esp_adjust);
            emit_mov(A0, cpu_regs[base]);
            emit_opi(TCG_OP_ADD_I32, A0, A0, disp);
            if (has_index) {
                emit_opi(TCG_OP_SHL_I32, S0, cpu_regs[index], uint32_t(scale));
                tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
            }
        } else if (has_index) {
            // the displacement added last, where the access can take it as its own
            emit_opi(TCG_OP_SHL_I32, A0, cpu_regs[index], uint32_t(scale));
            emit_opi(TCG_OP_ADD_I32, A0, A0, disp);
        } else {
            emit_movi(A0, disp);
        }
        // An override adds its base even when add_seg is clear; without either, the offset is used
        // as the linear address.
        if (s.override_seg >= 0 || s.add_seg) {
            int seg = s.override_seg;
            // has_base is tested because base 5 with mod 0 is not EBP: such an address defaults to
            // DS, not SS.
            if (seg < 0)
                seg = has_base && (base == R_ESP || base == R_EBP) ? R_SS : R_DS;
            add_seg_base(seg);
        }
        return;
    }

    a0_memo = -1;
    int seg_rm = rm;
    // In 16-bit addressing, mod 0 with rm 6 is a bare displacement instead of BP. Setting seg_rm
    // to 0 keeps rm 6 from choosing SS below.
    if (mod == 0 && rm == 6) {
        emit_movi(A0, x86_fetch_u16(s));
        seg_rm = 0;
    } else {
        uint32_t disp = mod == 1 ? uint32_t(x86_fetch_s8(s)) : mod == 2 ? x86_fetch_u16(s) : 0;
        static const int8_t first[8] = {R_EBX, R_EBX, R_EBP, R_EBP, R_ESI, R_EDI, R_EBP, R_EBX};
        static const int8_t second[8] = {R_ESI, R_EDI, R_ESI, R_EDI, -1, -1, -1, -1};
        emit_mov(A0, cpu_regs[first[rm]]);
        if (second[rm] >= 0) {
            emit_mov(S0, cpu_regs[second[rm]]);
            tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
        }
        emit_opi(TCG_OP_ADD_I32, A0, A0, disp);
        // The offset wraps at 64K before the segment base is added: BX = 0xFFFF plus SI = 2 gives
        // 0x0001. The mask also drops the upper register halves copied above.
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
    }
    if (s.override_seg >= 0 || s.add_seg) {
        int seg = s.override_seg;
        if (seg < 0)
            seg = (seg_rm == 2 || seg_rm == 3 || seg_rm == 6) ? R_SS : R_DS;
        add_seg_base(seg);
    }
}

void skip_modrm(X86DecodeContext &s, int modrm)
{
    // Consumes exactly the bytes that emit_effective_address would, without emitting code. The two
    // must agree on every form, or decoding continues at the wrong byte.
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3)
        return;
    if (s.addr32) {
        int base = rm;
        if (rm == 4)
            base = int(x86_fetch_u8(s)) & 7;
        if ((mod == 0 && base == 5) || mod == 2)
            x86_fetch_u32(s);
        else if (mod == 1)
            x86_fetch_u8(s);
    } else {
        if ((mod == 0 && rm == 6) || mod == 2)
            x86_fetch_u16(s);
        else if (mod == 1)
            x86_fetch_u8(s);
    }
}

int emit_modrm_dest(X86DecodeContext &s, int modrm)
{
    // A register form yields its number and emits nothing; a memory form leaves the address in A0
    // and yields OPND_T0, which tells the caller to access memory itself.
    if ((modrm >> 6) == 3)
        return modrm & 7;
    emit_effective_address(s, modrm);
    return OPND_T0;
}

void emit_modrm_load_store(X86DecodeContext &s, int modrm, int size, int reg, int is_store)
{
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) {
        if (is_store) {
            if (reg != OPND_T0)
                load_reg(size, reg, T0);
            store_reg(size, rm, T0);
        } else {
            load_reg(size, rm, T0);
            if (reg != OPND_T0)
                store_reg(size, reg, T0);
        }
        return;
    }
    // With OPND_T0 a store's value is already in T0 at this point, so computing the address must
    // not disturb T0.
    emit_effective_address(s, modrm);
    if (is_store) {
        if (reg != OPND_T0)
            load_reg(size, reg, T0);
        emit_store_T0_A0(s, size);
    } else {
        emit_load_T0_A0(s, size);
        // The register is written after the load, so a faulting access leaves it unchanged.
        if (reg != OPND_T0)
            store_reg(size, reg, T0);
    }
}

void emit_add_default_seg_base(X86DecodeContext &s)
{
    if (s.override_seg >= 0)
        add_seg_base(s.override_seg);
    else if (s.add_seg)
        add_seg_base(R_DS);
}

// a0_memo is kept, as the address only moves within the same operand, for example from a far
// pointer's offset to its selector.
void emit_add_A0_imm(uint32_t value) { emit_opi(TCG_OP_ADD_I32, A0, A0, value); }

void emit_sign_extend(int size, int t)
{
    if (size == SZ_LONG)
        return;
    uint32_t shift = size == SZ_BYTE ? 24 : 16;
    // Shifting left first discards whatever lay above the size: 0x1280 as a byte becomes
    // 0x80000000, then 0xFFFFFF80.
    emit_opi(TCG_OP_SHL_I32, t, t, shift);
    emit_opi(TCG_OP_SAR_I32, t, t, shift);
}

void emit_zero_extend(int size, int t)
{
    if (size != SZ_LONG)
        emit_opi(TCG_OP_AND_I32, t, t, size == SZ_BYTE ? 0xff : 0xffff);
}

void emit_push_T0(X86DecodeContext &s)
{
    const int n = stack_bytes(s);
    a0_memo = R_ESP;
    emit_opi(TCG_OP_ADD_I32, A0, cpu_regs[R_ESP], uint32_t(-n));
    // With a 16-bit stack the offset wraps, so SP = 0 and a word push give 0xFFFE. T1 keeps the
    // offset without the segment base for the ESP update, so its previous contents are lost.
    if (!s.ss32) {
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
        emit_mov(T1, A0);
        add_seg_base(R_SS);
    } else if (s.add_seg) {
        emit_mov(T1, A0);
        add_seg_base(R_SS);
    }
    // The store comes first: a push that faults leaves ESP as it was.
    emit_store(s.op32 + 1 + s.mmu_code, T0, A0);
    // No base was added in this case, so A0 is itself the new ESP.
    if (s.ss32 && !s.add_seg) {
        emit_mov(cpu_regs[R_ESP], A0);
    } else if (s.ss32) {
        emit_mov(cpu_regs[R_ESP], T1);
    } else {
        emit_opi(TCG_OP_AND_I32, cpu_regs[R_ESP], cpu_regs[R_ESP], 0xffff0000u);
        tcg_emit_op(TCG_OP_OR_I32, cpu_regs[R_ESP], cpu_regs[R_ESP], T1);
    }
}

void emit_pop_T0(X86DecodeContext &s)
{
    // Only reads the stack: ESP moves in emit_pop_update, which the caller emits once everything
    // that may fault has succeeded.
    a0_memo = R_ESP;
    emit_mov(A0, cpu_regs[R_ESP]);
    if (!s.ss32) {
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
        add_seg_base(R_SS);
    } else if (s.add_seg) {
        add_seg_base(R_SS);
    }
    emit_load(s.op32 + 1 + s.mmu_code, T0, A0);
}

void emit_pop_update(X86DecodeContext &s)
{
    const uint32_t n = uint32_t(stack_bytes(s));
    if (s.ss32) {
        emit_opi(TCG_OP_ADD_I32, S0, cpu_regs[R_ESP], n);
        emit_mov(cpu_regs[R_ESP], S0);
    } else {
        emit_opi(TCG_OP_ADD_I32, S0, cpu_regs[R_ESP], n);
        // SP = 0xFFFE plus 2 wraps to 0, and the upper half of ESP is preserved by the merge
        // below.
        emit_opi(TCG_OP_AND_I32, S0, S0, 0xffff);
        emit_opi(TCG_OP_AND_I32, cpu_regs[R_ESP], cpu_regs[R_ESP], 0xffff0000u);
        tcg_emit_op(TCG_OP_OR_I32, cpu_regs[R_ESP], cpu_regs[R_ESP], S0);
    }
}

// After it, when end_state is set, the caller stores the next EIP and ends the block: the load
// may have changed the hidden flags that the block was translated under.
void emit_load_seg_T0(X86DecodeContext &s, int seg, uint32_t eip)
{
    if (s.prot_mode && !s.vm86) {
        // The helper can raise an exception, so the flags state and EIP must be up to date before
        // the call.
        emit_flush_cc_op(s);
        store_eip(eip);
        emit_mov(S1, T0);
        int args[2] = {tcg_const_temp32(uint32_t(seg)), S1};
        emit_helper_call(HELPER_load_seg, -1, 2, args);
        if (seg == R_SS || (s.code32 && seg < R_FS))
            s.end_state = X86_BLOCK_ENDED;
        return;
    }
    // In real and virtual-8086 mode the base is the selector times 16: 0x1234 gives 0x12340. The
    // selector is stored before the shift because T0 is reused, and T0 ends up holding the base.
    emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
    emit_st_env(TCG_OP_ST_I32, T0, x86_seg_selector_offset(seg));
    emit_opi(TCG_OP_SHL_I32, T0, T0, 4);
    emit_st_env(TCG_OP_ST_I32, T0, x86_seg_base_offset(seg));
    if (seg == R_SS)
        s.end_state = X86_BLOCK_ENDED;
}
