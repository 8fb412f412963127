// String and port instructions: MOVS, CMPS, STOS, LODS, SCAS, INS and OUTS with the REP frame
// that runs one element per execution of the block and jumps back to the instruction, and IN and
// OUT with the I/O permission checks and, under instruction counting, the I/O bracket.
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/cpu-loop.h"
#include "exec/softmmu.h"

// Called from generated code before INS reads its port: takes the page fault of an element that
// cannot be written now, so that the device never sees a read whose value would be lost, and
// without writing anything to the destination (which may be a device too).
__attribute__((noinline)) void x86_ins_probe_write(uint32_t addr, uint32_t size, int mode)
{
    const uintptr_t host_pc = uintptr_t(__builtin_return_address(0)) - 1;
    X86CPUState *cpu = cpu_current;
    for (uint32_t a : {addr, addr + size - 1}) {
        const SoftTlbEntry &e = cpu->tlb[mode][tlb_index(a)];
        if ((e.write_tag & TLB_TAG_MASK) != (a & 0xfffff000u))
            tlb_fill_or_fault(a, TLB_ACCESS_WRITE, mode, host_pc);
    }
}

namespace {

void brcond_const(int value, TcgCond cond, uint32_t k, int label)
{
    int c = tcg_const_temp32(k);
    tcg_emit_op(TCG_OP_BRCOND_I32, value, c, uint32_t(cond), uint32_t(label));
    tcg_release_temp(c);
}

void add_base(int seg)
{
    emit_ld_env(TCG_OP_LD_I32, S0, x86_seg_base_offset(seg));
    tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
}

// A0 = DS (or the override segment) : ESI. An override adds its base even in flat code.
void emit_string_src_address(const X86DecodeContext &s)
{
    const int seg = s.override_seg >= 0 ? s.override_seg : R_DS;
    emit_mov(A0, cpu_regs[R_ESI]);
    if (!s.addr32)
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
    if (!s.addr32 || s.override_seg >= 0 || s.add_seg)
        add_base(seg);
}

// A0 = ES : EDI; the destination never takes an override.
void emit_string_dst_address(const X86DecodeContext &s)
{
    emit_mov(A0, cpu_regs[R_EDI]);
    if (!s.addr32)
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
    if (!s.addr32 || s.add_seg)
        add_base(R_ES);
}

// T0 = the direction step shifted by the element size: +-1, +-2 or +-4.
void emit_string_step(int size)
{
    emit_ld_env(TCG_OP_LD_I32, T0, offsetof(X86CPUState, dir_step));
    emit_opi(TCG_OP_SHL_I32, T0, T0, uint32_t(size));
}

// reg += value by the address size: under 16-bit addressing only SI, DI or CX change.
void emit_index_add(const X86DecodeContext &s, int reg, int value)
{
    tcg_emit_op(TCG_OP_ADD_I32, S0, cpu_regs[reg], value);
    store_reg(SZ_WORD + s.addr32, reg, S0);
}

void emit_load_elem(const X86DecodeContext &s, int size, int dst) { emit_load(size + s.mmu_code, dst, A0); }
void emit_store_elem(const X86DecodeContext &s, int size, int src) { emit_store(size + s.mmu_code, src, A0); }

// ---- bodies: every memory access of an element comes before its register updates ----

void emit_movs(X86DecodeContext &s, int size)
{
    emit_string_src_address(s);
    emit_load_elem(s, size, T0);
    emit_string_dst_address(s);
    emit_store_elem(s, size, T0);
    emit_string_step(size);
    emit_index_add(s, R_ESI, T0);
    emit_index_add(s, R_EDI, T0);
}

void emit_cmps(X86DecodeContext &s, int size)
{
    emit_string_src_address(s);
    emit_load_elem(s, size, T0);
    emit_string_dst_address(s);
    emit_load_elem(s, size, T1);
    emit_mov(cpu_cc_src, T1);
    tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_dst, T0, T1);
    emit_string_step(size);
    emit_index_add(s, R_ESI, T0);
    emit_index_add(s, R_EDI, T0);
}

void emit_stos(X86DecodeContext &s, int size)
{
    emit_mov(T0, cpu_regs[R_EAX]);
    emit_string_dst_address(s);
    emit_store_elem(s, size, T0);
    emit_string_step(size);
    emit_index_add(s, R_EDI, T0);
}

void emit_lods(X86DecodeContext &s, int size)
{
    emit_string_src_address(s);
    emit_load_elem(s, size, T0);
    store_reg(size, R_EAX, T0);
    emit_string_step(size);
    emit_index_add(s, R_ESI, T0);
}

void emit_scas(X86DecodeContext &s, int size)
{
    emit_mov(T0, cpu_regs[R_EAX]);
    emit_string_dst_address(s);
    emit_load_elem(s, size, T1);
    emit_mov(cpu_cc_src, T1);
    tcg_emit_op(TCG_OP_SUB_I32, cpu_cc_dst, T0, T1);
    emit_string_step(size);
    emit_index_add(s, R_EDI, T0);
}

// ---- port access ----

void emit_io_allowed(uint32_t value)
{
    if (icount_mode)
        emit_sti_env(TCG_OP_ST_I32, value, offsetof(X86CPUState, io_allowed));
}

void emit_port_in(int size, int result, int port)
{
    static constexpr X86Helper in[3] = {HELPER_inb, HELPER_inw, HELPER_inl};
    int args[1] = {port};
    emit_helper_call(in[size], result, 1, args);
}

void emit_port_out(int size, int port, int value)
{
    static constexpr X86Helper out[3] = {HELPER_outb, HELPER_outw, HELPER_outl};
    int args[2] = {port, value};
    emit_helper_call(out[size], -1, 2, args);
}

bool io_bitmap_checked(const X86DecodeContext &s) { return s.prot_mode && (s.cpl > s.iopl || s.vm86); }

// The I/O permission and SVM checks on the port in T0; flags are the SVM parameter's low bits.
void emit_io_check(X86DecodeContext &s, int size, uint32_t cur_eip, uint32_t flags)
{
    bool synced = false;
    if (io_bitmap_checked(s)) {
        static constexpr X86Helper check[3] = {HELPER_check_iob, HELPER_check_iow, HELPER_check_iol};
        emit_flush_cc_op(s);
        store_eip(cur_eip);
        synced = true;
        emit_mov(S1, T0);
        int args[1] = {S1};
        emit_helper_call(check[size], -1, 1, args);
    }
    if (s.block_flags & HFLAG_SVMI) {
        if (!synced) {
            emit_flush_cc_op(s);
            store_eip(cur_eip);
        }
        emit_mov(S1, T0);
        int args[3] = {S1, tcg_const_temp32(flags | (1u << (size + 4))), tcg_const_temp32(s.pc - s.cs_base - cur_eip)};
        emit_helper_call(HELPER_svm_check_io, -1, 3, args);
        tcg_release_temp(args[1]);
        tcg_release_temp(args[2]);
    }
}

void emit_ins(X86DecodeContext &s, int size)
{
    emit_io_allowed(1);
    emit_string_dst_address(s);
    // The destination must be writable before the device is read; nothing is written yet.
    int args[3] = {A0, tcg_const_temp32(1u << size), tcg_const_temp32(uint32_t(x86_mem_index(size + s.mmu_code)))};
    int probe = tcg_const_temp32(uint32_t(reinterpret_cast<uintptr_t>(&x86_ins_probe_write)));
    tcg_emit_call(&tcg_ctx, probe, 0, 0, -1, 3, args);
    for (int t : {probe, args[1], args[2]})
        tcg_release_temp(t);
    emit_mov(T1, cpu_regs[R_EDX]);
    emit_opi(TCG_OP_AND_I32, S1, T1, 0xffff);
    emit_port_in(size, T0, S1);
    emit_store_elem(s, size, T0);
    emit_string_step(size);
    emit_index_add(s, R_EDI, T0);
    emit_io_allowed(0);
}

void emit_outs(X86DecodeContext &s, int size)
{
    emit_io_allowed(1);
    emit_string_src_address(s);
    emit_load_elem(s, size, T0);
    emit_mov(T1, cpu_regs[R_EDX]);
    emit_opi(TCG_OP_AND_I32, S1, T1, 0xffff);
    emit_mov(S2, T0);
    emit_port_out(size, S1, S2);
    emit_string_step(size);
    emit_index_add(s, R_ESI, T0);
    emit_io_allowed(0);
}

// ---- the REP frame ----

using StringBody = void (*)(X86DecodeContext &s, int size);
enum class ZfSense { NONE, REPZ, REPNZ };

void count_value(const X86DecodeContext &s)
{
    emit_mov(S0, cpu_regs[R_ECX]);
    if (!s.addr32)
        emit_opi(TCG_OP_AND_I32, S0, S0, 0xffff);
}

// Leaves for the next instruction when the count is zero; returns that exit's label.
int emit_rep_entry(X86DecodeContext &s, uint32_t next_eip)
{
    const int body = tcg_new_label(), exit_label = tcg_new_label();
    count_value(s);
    brcond_const(S0, COND_NE, 0, body);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(exit_label));
    emit_jump_slot(s, next_eip, 1);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(body));
    return exit_label;
}

void emit_rep_exit_if_count_zero(const X86DecodeContext &s, int exit_label)
{
    count_value(s);
    brcond_const(S0, COND_EQ, 0, exit_label);
}

// A direct call of a run routine with its descriptor (not a row of the helper table); its result
// goes to result, or nowhere when it is -1.
void emit_run_call(uintptr_t routine, uint32_t desc, int result)
{
    int args[1] = {tcg_const_temp32(desc)};
    int fn = tcg_const_temp32(uint32_t(routine));
    tcg_emit_call(&tcg_ctx, fn, 0, 0, result, 1, args);
    tcg_release_temp(fn);
    tcg_release_temp(args[0]);
}

// INS and OUTS: the run goes element by element through the ports (x86_rep_port_run); when it
// stopped for a request the frame jumps back at once, to the label returned.
int emit_rep_port_run(X86DecodeContext &s, int kind, int size, int exit_label)
{
    const int seg = s.override_seg >= 0 ? s.override_seg : R_DS;
    const bool based = !s.addr32 || s.add_seg;
    const uint32_t src_seg = kind == X86_REP_OUTS && (based || s.override_seg >= 0) ? uint32_t(seg) : 7;
    const uint32_t desc = uint32_t(kind) | uint32_t(size) << 4 | uint32_t(x86_mem_index(size + s.mmu_code)) << 8 |
                          src_seg << 12 | uint32_t(based ? 1 : 0) << 16 | uint32_t(s.addr32 ? 1 : 0) << 17;
    emit_run_call(reinterpret_cast<uintptr_t>(&x86_rep_port_run), desc, S0);
    const int back = tcg_new_label();
    brcond_const(S0, COND_NE, 0, back);
    emit_rep_exit_if_count_zero(s, exit_label);
    return back;
}

// Before the per-element code, a call that does the run of elements inside the current pages of
// plain RAM at once (x86_rep_string_run); the count is tested again after it. Not under
// instruction counting or single steps, which see every element, nor with 16-bit addresses but
// for INS and OUTS. Returns the label to place before the jump back, or -1.
int emit_rep_run(X86DecodeContext &s, int kind, int size, int exit_label)
{
    if (kind < 0 || icount_mode || !s.chain_ok)
        return -1;
    if (kind == X86_REP_INS || kind == X86_REP_OUTS)
        return emit_rep_port_run(s, kind, size, exit_label);
    if (!s.addr32)
        return -1;
    const bool has_source = kind == X86_REP_MOVS || kind == X86_REP_CMPSZ || kind == X86_REP_CMPSNZ;
    const int seg = s.override_seg >= 0 ? s.override_seg : R_DS;
    const uint32_t src_seg = has_source && (s.override_seg >= 0 || s.add_seg) ? uint32_t(seg) : 7;
    const uint32_t desc = uint32_t(kind) | uint32_t(size) << 4 | uint32_t(x86_mem_index(size + s.mmu_code)) << 8 |
                          src_seg << 12 | uint32_t(s.add_seg ? 1 : 0) << 16;
    emit_run_call(reinterpret_cast<uintptr_t>(&x86_rep_string_run), desc, -1);
    emit_rep_exit_if_count_zero(s, exit_label);
    return -1;
}

// One element per pass: the count test, the body, the decrement, the termination tests and the
// jump back to the instruction itself, which leaves the guest state of whole elements between
// passes (so interrupts, exits and faults resume where the instruction stopped).
void emit_rep_string(X86DecodeContext &s, StringBody body, int size, uint32_t cur_eip, uint32_t next_eip, ZfSense zf,
                     int run_kind = -1)
{
    if (s.static_cc_op != CC_OP_DYNAMIC) {
        emit_movi(cpu_cc_op, uint32_t(s.static_cc_op));
        s.static_cc_op = CC_OP_DYNAMIC;
    }
    const int exit_label = emit_rep_entry(s, next_eip);
    const int back_label = emit_rep_run(s, run_kind, size, exit_label);
    body(s, size);
    int minus_one = tcg_const_temp32(0xffffffffu);
    emit_index_add(s, R_ECX, minus_one);
    tcg_release_temp(minus_one);
    if (zf != ZfSense::NONE) {
        emit_movi(cpu_cc_op, uint32_t(CC_OP_SUBB + size));
        int value = cpu_cc_dst;
        if (size != SZ_LONG) {
            emit_opi(TCG_OP_AND_I32, S0, cpu_cc_dst, size == SZ_BYTE ? 0xff : 0xffff);
            value = S0;
        }
        brcond_const(value, zf == ZfSense::REPZ ? COND_NE : COND_EQ, 0, exit_label);
    }
    if (!s.chain_ok)
        emit_rep_exit_if_count_zero(s, exit_label);
    if (back_label >= 0)
        tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(back_label));
    emit_jump(s, cur_eip);
}

int element_size(const X86DecodeContext &s, int b) { return (b & 1) ? x86_ot(s) : SZ_BYTE; }

// A4-AF but A8/A9: the memory string instructions.
void string_op(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int size = element_size(s, b);
    const uint32_t cur_eip = pc_start - s.cs_base, next_eip = s.pc - s.cs_base;
    const bool compares = b == 0xa6 || b == 0xa7 || b == 0xae || b == 0xaf;
    StringBody body = b <= 0xa5 ? emit_movs : b <= 0xa7 ? emit_cmps : b <= 0xab ? emit_stos : b <= 0xad ? emit_lods : emit_scas;
    if (s.prefixes & (PFX_REPZ | PFX_REPNZ)) {
        ZfSense zf = !compares ? ZfSense::NONE : (s.prefixes & PFX_REPNZ) ? ZfSense::REPNZ : ZfSense::REPZ;
        const bool nz = zf == ZfSense::REPNZ;
        int run_kind = -1;
        if (b == 0xa4 || b == 0xa5)
            run_kind = X86_REP_MOVS;
        else if (b == 0xaa || b == 0xab)
            run_kind = X86_REP_STOS;
        else if (b == 0xae || b == 0xaf)
            run_kind = nz ? X86_REP_SCASNZ : X86_REP_SCASZ;
        else if (b == 0xa6 || b == 0xa7)
            run_kind = nz ? X86_REP_CMPSNZ : X86_REP_CMPSZ;
        emit_rep_string(s, body, size, cur_eip, next_eip, zf, run_kind);
        return;
    }
    body(s, size);
    if (compares)
        s.static_cc_op = CC_OP_SUBB + size;
}

uint32_t rep_flag(const X86DecodeContext &s) { return (s.prefixes & (PFX_REPZ | PFX_REPNZ)) ? 0x08 : 0; }

// 6C-6F: INS and OUTS. The permission check precedes the REP frame, so it runs on every pass.
void port_string(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int size = element_size(s, b);
    const uint32_t cur_eip = pc_start - s.cs_base, next_eip = s.pc - s.cs_base;
    const bool input = b <= 0x6d;
    emit_mov(T0, cpu_regs[R_EDX]);
    emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
    emit_io_check(s, size, cur_eip, (input ? 0x05 : 0x04) | rep_flag(s));
    StringBody body = input ? emit_ins : emit_outs;
    if (s.prefixes & (PFX_REPZ | PFX_REPNZ)) {
        // A run skips the checks of the passes it saves, so it is only made where there are none
        // (an element written over the I/O bitmap would change the next element's check).
        const bool checked = io_bitmap_checked(s) || (s.block_flags & HFLAG_SVMI);
        const int run_kind = checked ? -1 : int(input ? X86_REP_INS : X86_REP_OUTS);
        emit_rep_string(s, body, size, cur_eip, next_eip, ZfSense::NONE, run_kind);
        return;
    }
    body(s, size);
    if (icount_mode)
        emit_jump(s, next_eip);
}

// E4-E7 (immediate port) and EC-EF (port in DX): IN and OUT.
void port_io(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int size = element_size(s, b);
    const bool input = !(b & 2);
    const uint32_t cur_eip = pc_start - s.cs_base;
    if (b < 0xe8) {
        emit_movi(T0, x86_fetch_u8(s));
    } else {
        emit_mov(T0, cpu_regs[R_EDX]);
        emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
    }
    emit_io_check(s, size, cur_eip, (input ? 0x01 : 0x00) | rep_flag(s));
    if (input) {
        emit_io_allowed(1);
        emit_mov(S1, T0);
        emit_port_in(size, T1, S1);
        store_reg(size, R_EAX, T1);
    } else {
        emit_mov(T1, cpu_regs[R_EAX]);
        emit_io_allowed(1);
        emit_opi(TCG_OP_AND_I32, S1, T0, 0xffff);
        emit_mov(S2, T1);
        emit_port_out(size, S1, S2);
    }
    if (icount_mode) {
        emit_io_allowed(0);
        emit_jump(s, s.pc - s.cs_base);
    }
}

const X86OpcodeRow rows[] = {
    {0x6c, 0x6f, port_string},
    {0xa4, 0xa7, string_op},
    {0xaa, 0xaf, string_op},
    {0xe4, 0xe7, port_io},
    {0xec, 0xef, port_io},
};
X86OpcodeRegistration registration(rows, "string and port");

} // namespace
