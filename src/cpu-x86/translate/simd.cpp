// The SIMD decoder: prefix classes, gating by CR0.TS, CR0.EM and CR4.OSFXSR, operand set-up into
// the scratch registers, the table-driven helper calls, the shifts by immediate, the three-byte
// maps, the data moves, the conversions with MMX and general registers, the SSE4 insert and
// extract rows, the SSE4a immediate forms and CRC32.
#include "cpu-x86/translate/simd.h"

#include "cpu-x86/cpu.h"

namespace {

constexpr size_t XMM_TEMP = offsetof(X86CPUState, xmm_temp);
constexpr size_t MMX_TEMP = offsetof(X86CPUState, mmx_temp);

size_t xmm_at(int n) { return offsetof(X86CPUState, xmm_regs) + sizeof(X86Vec128) * size_t(n); }
size_t mmx_at(int n) { return offsetof(X86CPUState, fpregs) + sizeof(X86FpReg) * size_t(n); }

void ud(X86DecodeContext &s, uint32_t pc_start) { emit_exception(s, EXCP06_ILLOP, pc_start - s.cs_base); }

// A pointer argument: env plus a CPU-state offset (a constant when code addresses the state
// at its fixed address).
void env_pointer(int p, size_t offset)
{
    if (tcg_ctx.env_address)
        emit_movi(p, tcg_ctx.env_address + uint32_t(offset));
    else
        emit_opi(TCG_OP_ADD_I32, p, cpu_env, uint32_t(offset));
}

// Guest memory at A0 into or out of the CPU state, by width.
void load_env(X86DecodeContext &s, size_t offset, int bytes)
{
    if (bytes == 2) {
        emit_load(SZ_WORD + s.mmu_code, S0, A0);
        emit_st_env(TCG_OP_ST16_I32, S0, offset);
    } else if (bytes == 4) {
        emit_load(SZ_LONG + s.mmu_code, T0, A0);
        emit_st_env(TCG_OP_ST_I32, T0, offset);
    } else {
        emit_load64(SZ_QUAD + s.mmu_code, S64, A0);
        emit_st_env(TCG_OP_ST_I32, S64, offset);
        emit_st_env(TCG_OP_ST_I32, S64 + 1, offset + 4);
        if (bytes == 16) {
            emit_opi(TCG_OP_ADD_I32, S0, A0, 8);
            emit_load64(SZ_QUAD + s.mmu_code, S64, S0);
            emit_st_env(TCG_OP_ST_I32, S64, offset + 8);
            emit_st_env(TCG_OP_ST_I32, S64 + 1, offset + 12);
        }
    }
}

void store_env(X86DecodeContext &s, size_t offset, int bytes)
{
    if (bytes == 4) {
        emit_ld_env(TCG_OP_LD_I32, T0, offset);
        emit_store(SZ_LONG + s.mmu_code, T0, A0);
        return;
    }
    emit_ld_env(TCG_OP_LD_I32, S64, offset);
    emit_ld_env(TCG_OP_LD_I32, S64 + 1, offset + 4);
    emit_store64(SZ_QUAD + s.mmu_code, S64, A0);
    if (bytes == 16) {
        emit_ld_env(TCG_OP_LD_I32, S64, offset + 8);
        emit_ld_env(TCG_OP_LD_I32, S64 + 1, offset + 12);
        emit_opi(TCG_OP_ADD_I32, S0, A0, 8);
        emit_store64(SZ_QUAD + s.mmu_code, S64, S0);
    }
}

// CPU-state copies and clears, 32 bits at a time.
void copy_env(size_t dst, size_t src, int bytes)
{
    for (int k = 0; k < bytes; k += 4) {
        emit_ld_env(TCG_OP_LD_I32, T0, src + size_t(k));
        emit_st_env(TCG_OP_ST_I32, T0, dst + size_t(k));
    }
}

void clear_env(size_t dst, int bytes)
{
    for (int k = 0; k < bytes; k += 4)
        emit_sti_env(TCG_OP_ST_I32, 0, dst + size_t(k));
}

// ---- The host's own instructions on the CPU state's XMM slots ----

// The mandatory prefix of prefix class b1 (none, 66, F3, F2).
constexpr uint32_t class_prefix[4] = {0, 0x66, 0xf3, 0xf2};

// The instruction the host runs for the two-byte map's table row b under prefix class b1 with
// the guest's meaning and no state beyond its operands (no MXCSR, no flags): SSE2's integer
// arithmetic, compares, logic, packs, unpacks and shifts by a register, and the bitwise and
// shuffling rows of the floating-point forms. 0 where there is none.
uint32_t host_insn(int b, int b1)
{
    const bool bitwise = (b >= 0x54 && b <= 0x57) || b == 0x14 || b == 0x15;
    if (b1 == 0)
        return bitwise ? tcg_vec_insn(0, uint32_t(b)) : 0;
    if (b1 != 1)
        return 0;
    const bool integer = (b >= 0x60 && b <= 0x6d) || (b >= 0x74 && b <= 0x76) || (b >= 0xd1 && b <= 0xd5) ||
                         (b >= 0xd8 && b <= 0xe5) || (b >= 0xe8 && b <= 0xef) || (b >= 0xf1 && b <= 0xf6) ||
                         (b >= 0xf8 && b <= 0xfe);
    return integer || bitwise ? tcg_vec_insn(0x66, uint32_t(b)) : 0;
}

void emit_vec(uint32_t insn, size_t dst, size_t src) { tcg_emit_op(TCG_OP_VEC_I128, insn, uint32_t(dst), uint32_t(src)); }

// A 16-byte copy between XMM slots: movdqa xmm0, xmm1.
void copy_xmm(size_t dst, size_t src) { emit_vec(tcg_vec_insn(0x66, 0x6f) | TCG_VEC_WRITES_ONLY, dst, src); }

// R[reg] = the host's mask instruction (prefix, opcode) of the slot at src.
void emit_mask(uint32_t insn, size_t src, int reg)
{
    tcg_emit_op(TCG_OP_VEC_MASK_I32, T0, insn, uint32_t(src));
    store_reg(SZ_LONG, reg, T0);
}

void call_enter_mmx() { emit_helper_call(HELPER_enter_mmx); }

// Writing an MMX register sets the sign and exponent bytes of its x87 slot to all ones, as the
// hardware does (an x87 read of it then finds a NaN, and FSAVE/FXSAVE show the same bytes).
void mark_mmx_written(int n) { emit_sti_env(TCG_OP_ST16_I32, 0xffff, mmx_at(n) + 8); }

// Calls a one-pointer helper with a 32-bit result and writes it to R[reg].
void call_mask_helper(X86Helper helper, size_t src, int reg)
{
    env_pointer(P0, src);
    emit_helper_call(helper, S1, 1, &P0);
    emit_mov(T0, S1);
    store_reg(SZ_LONG, reg, T0);
}

// Calls an emitter with (P0, P1) or (P0, P1, immediate).
void call_cell(const SseCell &cell, size_t dst, size_t src)
{
    env_pointer(P0, dst);
    env_pointer(P1, src);
    cell.emit(P0, P1, -1);
}

void call_cell_imm(const SseCell &cell, size_t dst, size_t src, uint32_t imm)
{
    env_pointer(P0, dst);
    env_pointer(P1, src);
    const int k = tcg_const_temp32(imm);
    cell.emit(P0, P1, k);
    tcg_release_temp(k);
}

// Bytes a memory source of a table-driven instruction reads into the scratch: the scalar and
// half-width forms read their own width only, so an operand at the end of a page does not
// touch the next one.
int generic_source_bytes(int b, int b1, bool xmm)
{
    if (!xmm)
        return b >= 0x60 && b <= 0x62 ? 4 : 8; // the MMX low unpacks read 32 bits
    const bool scalar_row = (b >= 0x50 && b <= 0x5f && b != 0x5b) || b == 0xc2;
    if (scalar_row && b1 == 2)
        return 4;
    if (scalar_row && b1 == 3)
        return 8;
    if (b == 0x2e || b == 0x2f)
        return b1 == 0 ? 4 : 8;
    if ((b == 0x5a && b1 == 0) || (b == 0xe6 && b1 == 2))
        return 8;
    return 16;
}

// ---- Shifts by immediate ----

void shift_by_immediate(X86DecodeContext &s, int b, int b1, int modrm, uint32_t pc_start)
{
    const uint32_t count = x86_fetch_u8(s);
    const SseCell &cell = sse_shift_imm_op_table[((b - 1) & 3) * 8 + ((modrm >> 3) & 7)][b1];
    if (cell.kind != SIMD_EMITTER) {
        ud(s, pc_start);
        return;
    }
    if (b1) { // the host's 66 0F 71-73 /n ib
        emit_vec(tcg_vec_group(tcg_vec_imm(tcg_vec_insn(0x66, uint32_t(b)), count), uint32_t(modrm >> 3)),
                 xmm_at(modrm & 7), 0);
        return;
    }
    const size_t scratch = MMX_TEMP;
    emit_sti_env(TCG_OP_ST_I32, count, scratch);
    emit_sti_env(TCG_OP_ST_I32, 0, scratch + 4);
    call_cell(cell, mmx_at(modrm & 7), scratch);
    mark_mmx_written(modrm & 7);
}

// ---- Three-byte maps ----

// Bytes a memory source of a 0F 38 XMM row reads: the sign and zero extensions read what they
// widen.
int map_0f38_source_bytes(int t)
{
    switch (t) {
    case 0x20: case 0x23: case 0x25: case 0x30: case 0x33: case 0x35: return 8;
    case 0x21: case 0x24: case 0x31: case 0x34: return 4;
    case 0x22: case 0x32: return 2;
    default: return 16;
    }
}

// Returns the row's cell when the CPU has its feature, else raises #UD and returns null.
const SseCell *map_cell(X86DecodeContext &s, const SSEOpEntry &row, int b1, uint32_t pc_start)
{
    const SseCell &cell = b1 ? row.xmm : row.mmx;
    if (cell.kind == SIMD_EMPTY || !(row.ext_mask & s.cpuid_1_ecx)) {
        ud(s, pc_start);
        return nullptr;
    }
    return &cell;
}

void insert_extract(X86DecodeContext &s, int t, int modrm);

// Bytes a memory source of a 0F 3A XMM row reads: the scalar roundings read their own width.
int map_0f3a_source_bytes(int t) { return t == 0x0a ? 4 : t == 0x0b ? 8 : 16; }

// 0F 38 (map38) and 0F 3A: the third opcode byte, a new modrm byte, the row's cell by prefix
// class and feature, the operands, and an immediate after them for 0F 3A.
void three_byte_map(X86DecodeContext &s, bool map38, int b1, uint32_t pc_start)
{
    const int t = int(x86_fetch_u8(s));
    const int modrm = int(x86_fetch_u8(s));
    const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    const SseCell *cell = map_cell(s, (map38 ? sse_0f38_op_table : sse_0f3a_op_table)[t], b1, pc_start);
    if (!cell)
        return;
    if (cell->kind == SIMD_SPECIAL) {
        if (!map38) {
            insert_extract(s, t, modrm);
        } else if (mod == 3) { // MOVNTDQA: a memory form only
            ud(s, pc_start);
        } else {
            emit_effective_address(s, modrm);
            load_env(s, xmm_at(reg), 16);
        }
        return;
    }
    if (!b1)
        call_enter_mmx();
    size_t src;
    if (mod == 3) {
        src = b1 ? xmm_at(rm) : mmx_at(rm);
    } else {
        emit_effective_address(s, modrm);
        src = b1 ? XMM_TEMP : MMX_TEMP;
        load_env(s, src, !b1 ? 8 : map38 ? map_0f38_source_bytes(t) : map_0f3a_source_bytes(t));
    }
    const size_t dst = b1 ? xmm_at(reg) : mmx_at(reg);
    if (map38) {
        call_cell(*cell, dst, src);
        if (t == 0x17) // PTEST
            s.static_cc_op = CC_OP_EFLAGS;
    } else {
        const uint32_t imm = x86_fetch_u8(s);
        if (t >= 0x60 && t <= 0x63) // the string compares
            s.static_cc_op = CC_OP_EFLAGS;
        call_cell_imm(*cell, dst, src, imm);
    }
    if (!b1)
        mark_mmx_written(reg);
}

// PEXTRB/W/D, EXTRACTPS, PINSRB, INSERTPS, PINSRD: the general register or memory is rm, the XMM
// register reg.
void insert_extract(X86DecodeContext &s, int t, int modrm)
{
    const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    if (mod != 3)
        emit_effective_address(s, modrm);
    const uint32_t imm = x86_fetch_u8(s);
    const size_t x = xmm_at(reg);
    switch (t) {
    case 0x14: case 0x15: case 0x16: case 0x17: {
        static constexpr int sizes[4] = {SZ_BYTE, SZ_WORD, SZ_LONG, SZ_LONG};
        static constexpr uint32_t lanes[4] = {15, 7, 3, 3};
        const int size = sizes[t - 0x14];
        const size_t at = x + (imm & lanes[t - 0x14]) * (1u << size);
        emit_ld_env(size == SZ_BYTE ? TCG_OP_LD8U_I32 : size == SZ_WORD ? TCG_OP_LD16U_I32 : TCG_OP_LD_I32, T0, at);
        if (mod == 3)
            store_reg(SZ_LONG, rm, T0);
        else
            emit_store(size + s.mmu_code, T0, A0);
        break;
    }
    case 0x20:
        if (mod == 3)
            emit_mov(S0, cpu_regs[rm]);
        else
            emit_load(SZ_BYTE + s.mmu_code, S0, A0);
        emit_st_env(TCG_OP_ST8_I32, S0, x + (imm & 15));
        break;
    case 0x21:
        if (mod == 3)
            emit_ld_env(TCG_OP_LD_I32, S1, xmm_at(rm) + 4 * (imm >> 6));
        else
            emit_load(SZ_LONG + s.mmu_code, S1, A0);
        emit_st_env(TCG_OP_ST_I32, S1, x + 4 * ((imm >> 4) & 3));
        for (int i = 0; i < 4; i++)
            if ((imm >> i) & 1)
                emit_sti_env(TCG_OP_ST_I32, 0, x + 4 * size_t(i));
        break;
    default: // 0x22
        if (mod == 3)
            emit_mov(S1, cpu_regs[rm]);
        else
            emit_load(SZ_LONG + s.mmu_code, S1, A0);
        emit_st_env(TCG_OP_ST_I32, S1, x + 4 * (imm & 3));
        break;
    }
}

// CRC32 r32, r/m8 (0F 38 F0) and r/m16/32 (0F 38 F1) under F2: a general-register instruction.
void crc32_insn(X86DecodeContext &s, uint32_t pc_start)
{
    const int t = int(x86_fetch_u8(s));
    if ((t != 0xf0 && t != 0xf1) || !(s.cpuid_1_ecx & CPUID_EXT_SSE42)) {
        ud(s, pc_start);
        return;
    }
    const int modrm = int(x86_fetch_u8(s)), reg = (modrm >> 3) & 7;
    const int size = t == 0xf0 ? SZ_BYTE : (s.prefixes & PFX_OPSIZE) ? SZ_WORD : SZ_LONG;
    emit_mov(S1, cpu_regs[reg]);
    emit_modrm_load_store(s, modrm, size, OPND_T0, 0);
    emit_zero_extend(size, T0);
    int args[3] = {S1, T0, tcg_const_temp32(8u << size)};
    emit_helper_call(HELPER_crc32, T0, 3, args);
    tcg_release_temp(args[2]);
    store_reg(SZ_LONG, reg, T0);
}

// ---- Data movement ----

// Loads (mod != 3) or copies (mod == 3) a source into X[reg]/M[reg] and friends. Returns false
// after raising #UD for a register form that does not exist.
bool memory_only(X86DecodeContext &s, int modrm, uint32_t pc_start)
{
    if ((modrm >> 6) == 3) {
        ud(s, pc_start);
        return false;
    }
    emit_effective_address(s, modrm);
    return true;
}

// Handles the special row key (b1 << 8 | b) of the two-byte map; false when there is none.
bool special_row(X86DecodeContext &s, int key, int modrm, uint32_t pc_start)
{
    const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    const bool mem = mod != 3;
    const size_t xr = xmm_at(reg), xm = xmm_at(rm), mr = mmx_at(reg), mm = mmx_at(rm);
    switch (key) {
    case 0x010: case 0x110: case 0x028: case 0x128: case 0x16f: case 0x26f: // full loads
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr, 16);
        } else {
            copy_xmm(xr, xm);
        }
        return true;
    case 0x011: case 0x111: case 0x029: case 0x129: case 0x17f: case 0x27f: // full stores
        if (mem) {
            emit_effective_address(s, modrm);
            store_env(s, xr, 16);
        } else {
            copy_xmm(xm, xr);
        }
        return true;
    case 0x02b: case 0x12b: case 0x1e7: // non-temporal stores
        if (memory_only(s, modrm, pc_start))
            store_env(s, xr, 16);
        return true;
    case 0x3f0: // LDDQU
        if (memory_only(s, modrm, pc_start))
            load_env(s, xr, 16);
        return true;
    case 0x012: case 0x112: // MOVLPS/MOVLPD; MOVHLPS
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr, 8);
        } else {
            copy_env(xr, xm + 8, 8);
        }
        return true;
    case 0x013: case 0x113:
        if (memory_only(s, modrm, pc_start))
            store_env(s, xr, 8);
        return true;
    case 0x016: case 0x116: // MOVHPS/MOVHPD; MOVLHPS
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr + 8, 8);
        } else {
            copy_env(xr + 8, xm, 8);
        }
        return true;
    case 0x017: case 0x117:
        if (memory_only(s, modrm, pc_start))
            store_env(s, xr + 8, 8);
        return true;
    case 0x210: case 0x310: { // MOVSS, MOVSD loads
        const int n = key == 0x210 ? 4 : 8;
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr, n);
            clear_env(xr + size_t(n), 16 - n);
        } else {
            copy_env(xr, xm, n);
        }
        return true;
    }
    case 0x211: case 0x311: { // MOVSS, MOVSD stores
        const int n = key == 0x211 ? 4 : 8;
        if (mem) {
            emit_effective_address(s, modrm);
            store_env(s, xr, n);
        } else {
            copy_env(xm, xr, n);
        }
        return true;
    }
    case 0x22b: case 0x32b: // MOVNTSS, MOVNTSD
        if (memory_only(s, modrm, pc_start))
            store_env(s, xr, key == 0x22b ? 4 : 8);
        return true;
    case 0x27e: // MOVQ xmm, xmm/m64
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr, 8);
        } else {
            copy_env(xr, xm, 8);
        }
        clear_env(xr + 8, 8);
        return true;
    case 0x1d6: // MOVQ xmm/m64, xmm
        if (mem) {
            emit_effective_address(s, modrm);
            store_env(s, xr, 8);
        } else {
            copy_env(xm, xr, 8);
            clear_env(xm + 8, 8);
        }
        return true;
    case 0x212: case 0x216: { // MOVSLDUP, MOVSHDUP
        const size_t lane = key == 0x212 ? 0 : 4, other = 4 - lane;
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr, 16);
        } else {
            copy_env(xr + lane, xm + lane, 4);
            copy_env(xr + lane + 8, xm + lane + 8, 4);
        }
        copy_env(xr + other, xr + lane, 4);
        copy_env(xr + other + 8, xr + lane + 8, 4);
        return true;
    }
    case 0x312: // MOVDDUP
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, xr, 8);
        } else {
            copy_env(xr, xm, 8);
        }
        copy_env(xr + 8, xr, 8);
        return true;
    case 0x06f: // MOVQ mm, mm/m64
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, mr, 8);
        } else {
            copy_env(mr, mm, 8);
        }
        mark_mmx_written(reg);
        return true;
    case 0x07f:
        if (mem) {
            emit_effective_address(s, modrm);
            store_env(s, mr, 8);
        } else {
            copy_env(mm, mr, 8);
            mark_mmx_written(rm);
        }
        return true;
    case 0x0e7: // MOVNTQ
        if (memory_only(s, modrm, pc_start))
            store_env(s, mr, 8);
        return true;
    case 0x2d6: // MOVQ2DQ
        call_enter_mmx();
        copy_env(xr, mm, 8);
        clear_env(xr + 8, 8);
        return true;
    case 0x3d6: // MOVDQ2Q
        call_enter_mmx();
        copy_env(mr, xm, 8);
        mark_mmx_written(reg);
        return true;
    case 0x06e: case 0x16e: // MOVD mm/xmm, r/m32: the lanes above the doubleword cleared
        emit_modrm_load_store(s, modrm, SZ_LONG, OPND_T0, 0);
        emit_st_env(TCG_OP_ST_I32, T0, key == 0x06e ? mr : xr);
        clear_env((key == 0x06e ? mr : xr) + 4, key == 0x06e ? 4 : 12);
        if (key == 0x06e)
            mark_mmx_written(reg);
        return true;
    case 0x07e: case 0x17e: // MOVD r/m32, mm/xmm
        emit_ld_env(TCG_OP_LD_I32, T0, key == 0x07e ? mr : xr);
        emit_modrm_load_store(s, modrm, SZ_LONG, OPND_T0, 1);
        return true;
    case 0x0c4: case 0x1c4: { // PINSRW
        emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 0);
        const uint32_t imm = x86_fetch_u8(s);
        emit_st_env(TCG_OP_ST16_I32, T0, key == 0x1c4 ? xr + 2 * (imm & 7) : mr + 2 * (imm & 3));
        if (key == 0x0c4)
            mark_mmx_written(reg);
        return true;
    }
    case 0x0c5: case 0x1c5: { // PEXTRW r32, mm/xmm
        if (mem) {
            ud(s, pc_start);
            return true;
        }
        const uint32_t imm = x86_fetch_u8(s);
        emit_ld_env(TCG_OP_LD16U_I32, T0, key == 0x1c5 ? xm + 2 * (imm & 7) : mm + 2 * (imm & 3));
        store_reg(SZ_LONG, reg, T0);
        return true;
    }
    case 0x0d7: case 0x1d7: // PMOVMSKB
        if (mem)
            ud(s, pc_start);
        else if (key == 0x0d7)
            call_mask_helper(HELPER_pmovmskb_mmx, mm, reg);
        else
            emit_mask(tcg_vec_insn(0x66, 0xd7), xm, reg);
        return true;
    case 0x050: case 0x150: // MOVMSKPS, MOVMSKPD: rm always names a register
        emit_mask(tcg_vec_insn(class_prefix[key >> 8], 0x50), xm, reg);
        return true;

    // ---- Conversions ----
    case 0x02a: case 0x12a: { // CVTPI2PS, CVTPI2PD
        call_enter_mmx();
        size_t src = mm;
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, MMX_TEMP, 8);
            src = MMX_TEMP;
        }
        env_pointer(P0, xr);
        env_pointer(P1, src);
        const int args[2] = {P0, P1};
        emit_helper_call(key == 0x02a ? HELPER_cvtpi2ps : HELPER_cvtpi2pd, -1, 2, args);
        return true;
    }
    case 0x02c: case 0x02d: case 0x12c: case 0x12d: { // CVT(T)PS2PI, CVT(T)PD2PI
        call_enter_mmx();
        size_t src = xm;
        if (mem) {
            emit_effective_address(s, modrm);
            // The single-precision forms read the two floats they convert.
            load_env(s, XMM_TEMP, key < 0x100 ? 8 : 16);
            src = XMM_TEMP;
        }
        static constexpr X86Helper helpers[4] = {HELPER_cvttps2pi, HELPER_cvtps2pi, HELPER_cvttpd2pi, HELPER_cvtpd2pi};
        env_pointer(P0, mr);
        env_pointer(P1, src);
        const int args[2] = {P0, P1};
        emit_helper_call(helpers[(key >> 8) * 2 + (key & 1)], -1, 2, args);
        mark_mmx_written(reg);
        return true;
    }
    case 0x22a: case 0x32a: { // CVTSI2SS, CVTSI2SD
        emit_modrm_load_store(s, modrm, SZ_LONG, OPND_T0, 0);
        env_pointer(P0, xr);
        emit_mov(S1, T0);
        sse_int_convert_op_table[0][(key >> 8) - 2].emit(P0, S1, -1);
        return true;
    }
    case 0x22c: case 0x22d: case 0x32c: case 0x32d: { // CVT(T)SS2SI, CVT(T)SD2SI
        size_t src = xm;
        if (mem) {
            emit_effective_address(s, modrm);
            load_env(s, XMM_TEMP, key >= 0x300 ? 8 : 4);
            src = XMM_TEMP;
        }
        env_pointer(P0, src);
        sse_int_convert_op_table[1 + (key & 1)][(key >> 8) - 2].emit(S1, P0, -1);
        emit_mov(T0, S1);
        store_reg(SZ_LONG, reg, T0);
        return true;
    }
    case 0x178: case 0x378: { // EXTRQ xmm, imm8, imm8 and INSERTQ xmm, xmm, imm8, imm8
        if (key == 0x178 && reg != 0) {
            ud(s, pc_start);
            return true;
        }
        const uint32_t length = x86_fetch_u8(s) & 0x3f, index = x86_fetch_u8(s) & 0x3f;
        if (key == 0x178) {
            // The field comes out of the register rm names.
            env_pointer(P0, xm);
            const int args[3] = {P0, tcg_const_temp32(index), tcg_const_temp32(length)};
            emit_helper_call(HELPER_extrq_i, -1, 3, args);
            tcg_release_temp(args[1]);
            tcg_release_temp(args[2]);
            return true;
        }
        // INSERTQ's field comes from X[rm]: the register form's helper gets a copy of it with the
        // two immediates in the bytes where the register form keeps its length and index.
        copy_env(XMM_TEMP, xm, 8);
        emit_sti_env(TCG_OP_ST16_I32, length | index << 8, XMM_TEMP + 8);
        env_pointer(P0, xr);
        env_pointer(P1, XMM_TEMP);
        const int args[2] = {P0, P1};
        emit_helper_call(HELPER_insertq_r, -1, 2, args);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

void x86_translate_simd(X86DecodeContext &s, int b, uint32_t pc_start)
{
    if (b == 0x0e || b == 0x0f)
        s.prefixes &= ~(PFX_REPZ | PFX_REPNZ | PFX_OPSIZE);
    const int p = s.prefixes;
    const int b1 = (p & PFX_OPSIZE) ? 1 : (p & PFX_REPZ) ? 2 : (p & PFX_REPNZ) ? 3 : 0;
    const SseCell &cell = sse_prefix_op_table[b][b1];
    if (cell.kind == SIMD_EMPTY || (p & PFX_LOCK)) { // no SIMD instruction takes LOCK
        emit_illegal_opcode(s, pc_start);
        return;
    }
    // CRC32 works on general registers: neither the x87 nor the SSE state gates it.
    if (b == 0x38 && (p & PFX_REPNZ)) {
        crc32_insn(s, pc_start);
        return;
    }
    const bool xmm = (b >= 0x10 && b <= 0x5f) || b == 0xc2 || b == 0xc6 || b1 != 0;
    if (s.block_flags & HFLAG_TS) {
        emit_exception(s, EXCP07_PREX, pc_start - s.cs_base);
        return;
    }
    if ((s.block_flags & HFLAG_EM) ||
        (xmm && !(s.block_flags & HFLAG_OSFXSR) && !((b == 0x38 || b == 0x3a) && !(p & PFX_OPSIZE)))) {
        ud(s, pc_start);
        return;
    }
    if (b == 0x0e) { // FEMMS
        if (!(s.cpuid_ext_edx & CPUID_EXT2_3DNOW))
            ud(s, pc_start);
        else
            emit_helper_call(HELPER_emms);
        return;
    }
    if (b == 0x77) { // EMMS
        emit_helper_call(HELPER_emms);
        return;
    }
    if (!xmm)
        call_enter_mmx();
    if (b == 0x38 || b == 0x3a) {
        three_byte_map(s, b == 0x38, b1, pc_start);
        return;
    }
    const int modrm = int(x86_fetch_u8(s));
    const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    if (cell.kind == SIMD_SPECIAL) {
        if (b >= 0x71 && b <= 0x73)
            shift_by_immediate(s, b, b1, modrm, pc_start);
        else if (!special_row(s, b1 << 8 | b, modrm, pc_start))
            ud(s, pc_start);
        return;
    }
    // The SSE4a register forms have no memory form.
    if (b == 0x79 && mod != 3) {
        ud(s, pc_start);
        return;
    }

    size_t dst, src;
    if (xmm) {
        dst = xmm_at(reg);
        src = xmm_at(rm);
    } else {
        dst = mmx_at(reg);
        src = mmx_at(rm);
    }
    if (mod != 3) {
        emit_effective_address(s, modrm);
        src = xmm ? XMM_TEMP : MMX_TEMP;
        load_env(s, src, generic_source_bytes(b, b1, xmm));
    }

    switch (b) {
    case 0x0f: { // 3DNow!: the suffix byte follows the operand bytes
        if (!(s.cpuid_ext_edx & CPUID_EXT2_3DNOW)) {
            ud(s, pc_start);
            return;
        }
        const SseCell &op = amd3dnow_op_table[x86_fetch_u8(s)];
        if (op.kind != SIMD_EMITTER) {
            ud(s, pc_start);
            return;
        }
        call_cell(op, dst, src);
        mark_mmx_written(reg);
        return;
    }
    case 0x70: case 0xc6: {
        const uint32_t imm = x86_fetch_u8(s);
        if (xmm) { // PSHUFD, PSHUFHW, PSHUFLW only write their destination; SHUFPS, SHUFPD read it
            const uint32_t insn = tcg_vec_imm(tcg_vec_insn(class_prefix[b1], uint32_t(b)), imm);
            emit_vec(b == 0x70 ? insn | TCG_VEC_WRITES_ONLY : insn, dst, src);
            return;
        }
        call_cell_imm(cell, dst, src, imm);
        mark_mmx_written(reg);
        return;
    }
    case 0xc2: {
        const uint32_t predicate = x86_fetch_u8(s);
        if (predicate > 7) {
            ud(s, pc_start);
            return;
        }
        call_cell(sse_cmp_op_table[predicate][b1], dst, src);
        return;
    }
    case 0xf7: { // MASKMOVQ, MASKMOVDQU: the store address is DS:EDI (or the override)
        if (mod != 3) {
            ud(s, pc_start);
            return;
        }
        emit_mov(A0, cpu_regs[R_EDI]);
        if (!s.addr32)
            emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
        emit_add_default_seg_base(s);
        // The helper's byte stores may fault: the instruction's state must be in env.
        emit_flush_cc_op(s);
        store_eip(pc_start - s.cs_base);
        env_pointer(P0, dst);
        env_pointer(P1, src);
        cell.emit(P0, P1, A0);
        return;
    }
    default:
        if (const uint32_t insn = xmm ? host_insn(b, b1) : 0) {
            emit_vec(insn, dst, src);
            return;
        }
        call_cell(cell, dst, src);
        if (!xmm)
            mark_mmx_written(reg);
        if (b == 0x2e || b == 0x2f)
            s.static_cc_op = CC_OP_EFLAGS;
        return;
    }
}

namespace {

void simd_row(X86DecodeContext &s, int b, uint32_t pc_start) { x86_translate_simd(s, b & 0xff, pc_start); }

const X86OpcodeRow rows[] = {
    {0x10e, 0x10f, simd_row}, {0x110, 0x117, simd_row}, {0x128, 0x12f, simd_row},
    {0x138, 0x138, simd_row}, {0x13a, 0x13a, simd_row}, {0x150, 0x179, simd_row},
    {0x17c, 0x17f, simd_row}, {0x1c2, 0x1c2, simd_row}, {0x1c4, 0x1c6, simd_row},
    {0x1d0, 0x1fe, simd_row},
};
X86OpcodeRegistration registration(rows, "SIMD");

} // namespace
