// Control transfers: near relative and indirect JMP and CALL, near RET, LOOP/LOOPZ/LOOPNZ/JCXZ,
// the groups FE and FF (INC, DEC, indirect CALL/JMP near and far, PUSH r/m), and the far forms:
// JMP and CALL ptr16:16/32, RETF and IRET. Every transfer ends the block but a call of a thunk
// that reads its return address, which becomes part of the block; only the relative ones chain,
// since a far transfer may change CS and with it the block flags.
#include <cstring>

#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/breakpoint.h"
#include "exec/memory.h"
#include "exec/tb.h"

namespace {

uint32_t mask_target(const X86DecodeContext &s, uint32_t target) { return s.op32 ? target : target & 0xffff; }

void brcond_const(int value, TcgCond cond, uint32_t k, int label)
{
    int c = tcg_const_temp32(k);
    tcg_emit_op(TCG_OP_BRCOND_I32, value, c, uint32_t(cond), uint32_t(label));
    tcg_release_temp(c);
}

// Before a helper that may fault or switch tasks: the flags kind and the instruction's EIP.
void sync_at(X86DecodeContext &s, uint32_t eip)
{
    emit_flush_cc_op(s);
    store_eip(eip);
}

// ESP += n by stack width: a 16-bit stack changes SP only.
void emit_stack_update(X86DecodeContext &s, uint32_t n)
{
    emit_opi(TCG_OP_ADD_I32, S0, cpu_regs[R_ESP], n);
    store_reg(SZ_WORD + s.ss32, R_ESP, S0);
}

// The push of T1 (T0 holds the indirect call's target): ESP is written after the store.
void emit_push_T1(X86DecodeContext &s)
{
    const uint32_t n = s.op32 ? 4 : 2;
    a0_memo = R_ESP;
    emit_opi(TCG_OP_ADD_I32, A0, cpu_regs[R_ESP], -n);
    if (!s.ss32)
        emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
    if (!s.ss32 || s.add_seg) {
        emit_ld_env(TCG_OP_LD_I32, S0, x86_seg_base_offset(R_SS));
        tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
    }
    emit_store(SZ_WORD + s.op32 + s.mmu_code, T1, A0);
    if (s.ss32 && !s.add_seg)
        emit_mov(cpu_regs[R_ESP], A0);
    else
        emit_stack_update(s, -n);
}

void store_T0_eip_and_end(X86DecodeContext &s)
{
    emit_st_env(TCG_OP_ST_I32, T0, offsetof(X86CPUState, eip));
    emit_computed_end_of_block(s, T0);
}

// ---- near ----

// Position-independent code finds its own address by calling a thunk, `mov reg, [esp]; ret`
// (then `add ebx, offset`): the register the thunk's bytes load, or -1 for other code.
int pc_thunk_register(const uint8_t (&code)[4])
{
    if (code[0] != 0x8b || (code[1] & 0xc7) != 0x04 || code[2] != 0x24 || code[3] != 0xc3)
        return -1;
    const int reg = (code[1] >> 3) & 7;
    return reg == R_ESP ? -1 : reg;
}

bool breakpoint_within(const X86DecodeContext &s, uint32_t pc, uint32_t size)
{
    for (const BreakpointRecord *bp = s.cpu->breakpoint_list.first; bp; bp = bp->next)
        if (bp->pc - pc < size)
            return true;
    return false;
}

bool read_watchpoint_armed(const X86DecodeContext &s)
{
    for (const WatchpointRecord *wp = s.cpu->watchpoint_list.first; wp; wp = wp->next)
        if (wp->flags & BP_WATCH_READ)
            return true;
    return false;
}

// A thunk to make part of the block: its register and the RAM offset of its bytes.
struct PcThunk {
    int reg;
    uint32_t ram;
};

// The thunk at linear address thunk when a call of it may become part of the block, else a
// register of -1. Not while anything could see the thunk's own instructions (a breakpoint on
// them, a watchpoint on reads, which the thunk's reads of the stack would meet, single steps,
// instruction counting, a budget that ends the block before them), outside flat 32-bit code,
// or where the thunk's page would be the block's third. A block is made from
// one thunk at most (its extra code). The state-restore translation takes the block record's word
// for it and reads the bytes from the page the block was made from.
PcThunk inlinable_pc_thunk(X86DecodeContext &s, uint32_t thunk)
{
    if (!s.code32 || !s.op32 || !s.addr32 || !s.ss32 || !s.prot_mode || s.vm86 || s.cs_base || s.prefixes ||
        !s.chain_ok || icount_mode || settings.singlestep || uint32_t(s.insn_count) + 3 > s.budget ||
        (thunk & 0xfff) > 0x1000 - 4 || (s.extra_size && s.extra_pc != thunk))
        return {-1, 0};
    const uint32_t first = s.block->pc & 0xfffff000u, here = (s.pc - 1) & 0xfffff000u, page = thunk & 0xfffff000u;
    if (here != first && page != first && page != here)
        return {-1, 0};
    uint8_t code[4];
    uint32_t ram;
    if (s.search_pc) {
        if (!s.extra_size)
            return {-1, 0};
        ram = s.block->page_addr[page == first ? 0 : 1] + (thunk & 0xfff);
        memcpy(code, ram_offset_to_host(ram), 4);
    } else if (breakpoint_within(s, thunk, 4) || read_watchpoint_armed(s) ||
               (ram = x86_peek_code(s, thunk, code, 4)) == TB_NO_PAGE) {
        return {-1, 0};
    }
    return {pc_thunk_register(code), ram};
}

// Jumps into a block whose only second page is its thunk's are chained as into one page
// (tb_chain), so no lookup checks that page's mapping: the call does, against the code TLB
// entry of the thunk's page (in the mode of the block's CPL), which must hold the page's tag and
// the addend of the host page the thunk was read from. Otherwise (an entry flushed, refilled for another mapping or
// taken by another page) the CALL is made as a call: the thunk's block, found by a lookup,
// checks everything a lookup does and its fetch refills the entry.
void emit_pc_thunk_check(X86DecodeContext &s, uint32_t thunk, uint32_t ram, uint32_t next_eip)
{
    const uint32_t page = thunk & 0xfffff000u;
    const size_t at = code_tlb_entry_offset(s, thunk);
    const uint32_t addend = uint32_t(uintptr_t(ram_offset_to_host(ram & 0xfffff000u)) - page);
    const int miss = tcg_new_label(), ok = tcg_new_label();
    const int t = tcg_new_temp32(0);
    emit_ld_env(TCG_OP_LD_I32, t, at + offsetof(SoftTlbEntry, code_tag));
    emit_brcondi(t, page, COND_NE, miss);
    emit_ld_env(TCG_OP_LD_I32, t, at + offsetof(SoftTlbEntry, addend));
    emit_brcondi(t, addend, COND_EQ, ok);
    tcg_release_temp(t);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(miss));
    emit_movi(T0, next_eip);
    emit_push_T0(s);
    emit_flush_cc_op(s);
    store_eip(thunk - s.cs_base);
    emit_exit_to_next_block();
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(ok));
}

// The call of a thunk as what it does: the return address pushed (a fault is the CALL's), given
// to the thunk's register and popped by its RET, which goes on at the return address in this
// block. Neither of the thunk's reads of the word pushed is made: nothing can fault between, and
// arming a watchpoint on reads drops such blocks (tb_invalidate_extra_code).
void emit_pc_thunk_call(X86DecodeContext &s, uint32_t thunk, const PcThunk &pt, uint32_t next_eip)
{
    const uint32_t first = s.block->pc & 0xfffff000u, page = thunk & 0xfffff000u;
    if (page != first && page != ((s.pc - 1) & 0xfffff000u))
        emit_pc_thunk_check(s, thunk, pt.ram, next_eip);
    const int reg = pt.reg;
    emit_movi(T0, next_eip);
    emit_push_T0(s);
    store_reg(SZ_LONG, reg, T0);
    emit_pop_update(s);
    s.insns_inlined += 2;
    if (page != first && page != first + 0x1000 && ((s.pc - 1) & 0xfffff000u) == first)
        s.far_page = true;
    s.extra_pc = thunk;
    s.extra_size = 4;
}

// E8: CALL rel16/32.
void call_rel(X86DecodeContext &s, int, uint32_t)
{
    uint32_t disp = s.op32 ? x86_fetch_u32(s) : uint32_t(int16_t(x86_fetch_u16(s)));
    uint32_t next_eip = s.pc - s.cs_base;
    const uint32_t target = mask_target(s, next_eip + disp);
    if (!s.insn_too_long && !s.fetch_would_fault) {
        const PcThunk pt = inlinable_pc_thunk(s, s.cs_base + target);
        if (pt.reg >= 0) {
            emit_pc_thunk_call(s, s.cs_base + target, pt, next_eip);
            return;
        }
    }
    emit_movi(T0, next_eip);
    emit_push_T0(s);
    emit_jump(s, target);
}

// E9, EB: JMP rel16/32 and rel8.
void jmp_rel(X86DecodeContext &s, int b, uint32_t)
{
    uint32_t disp = b == 0xeb ? uint32_t(x86_fetch_s8(s)) : s.op32 ? x86_fetch_u32(s) : uint32_t(int16_t(x86_fetch_u16(s)));
    const uint32_t target = mask_target(s, s.pc - s.cs_base + disp);
    if (!x86_follow_jump(s, target))
        emit_jump(s, target);
}

// C3 RET and C2 RET imm16 (the immediate is released after the return address).
void ret_near(X86DecodeContext &s, int b, uint32_t)
{
    uint32_t count = b == 0xc2 ? x86_fetch_u16(s) : 0;
    emit_pop_T0(s);
    if (b == 0xc2)
        emit_stack_update(s, count + (2u << s.op32));
    else
        emit_pop_update(s);
    if (!s.op32)
        emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
    store_T0_eip_and_end(s);
}

// CX or ECX by the address size.
void count_value(const X86DecodeContext &s)
{
    emit_mov(S0, cpu_regs[R_ECX]);
    if (!s.addr32)
        emit_opi(TCG_OP_AND_I32, S0, S0, 0xffff);
}

void count_decrement(const X86DecodeContext &s)
{
    emit_opi(TCG_OP_ADD_I32, S0, cpu_regs[R_ECX], 0xffffffffu);
    store_reg(SZ_WORD + s.addr32, R_ECX, S0);
}

// E0 LOOPNZ, E1 LOOPZ, E2 LOOP, E3 JCXZ/JECXZ. The count is tested before ZF, and none of them
// chains.
void loop(X86DecodeContext &s, int b, uint32_t)
{
    const int k = b & 3;
    const uint32_t disp = uint32_t(x86_fetch_s8(s));
    const uint32_t next_eip = s.pc - s.cs_base, target = mask_target(s, next_eip + disp);
    const int taken = tcg_new_label(), done = tcg_new_label(), exhausted = tcg_new_label();
    if (k <= 1) {
        emit_flush_cc_op(s);
        count_decrement(s);
        count_value(s);
        brcond_const(S0, COND_EQ, 0, exhausted);
        emit_compute_flags(S0);
        emit_opi(TCG_OP_AND_I32, S0, S0, CC_Z);
        brcond_const(S0, k == 0 ? COND_EQ : COND_NE, 0, taken);
    } else if (k == 2) {
        count_decrement(s);
        count_value(s);
        brcond_const(S0, COND_NE, 0, taken);
    } else {
        count_value(s);
        brcond_const(S0, COND_EQ, 0, taken);
    }
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(exhausted));
    store_eip(next_eip);
    tcg_emit_op(TCG_OP_BR, uint32_t(done));
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(taken));
    store_eip(target);
    tcg_emit_op(TCG_OP_SET_LABEL, uint32_t(done));
    emit_end_of_block(s);
}

// ---- far ----

// T0 = selector, T1 = offset.
void far_jump(X86DecodeContext &s, uint32_t pc_start)
{
    const uint32_t cur_eip = pc_start - s.cs_base, next_eip = s.pc - s.cs_base;
    if (s.prot_mode && !s.vm86) {
        sync_at(s, cur_eip);
        emit_mov(S1, T0);
        int args[3] = {S1, T1, tcg_const_temp32(next_eip - cur_eip)};
        emit_helper_call(HELPER_ljmp_protected, -1, 3, args);
    } else {
        emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
        emit_st_env(TCG_OP_ST_I32, T0, x86_seg_selector_offset(R_CS));
        emit_opi(TCG_OP_SHL_I32, T0, T0, 4);
        emit_st_env(TCG_OP_ST_I32, T0, x86_seg_base_offset(R_CS));
        emit_st_env(TCG_OP_ST_I32, T1, offsetof(X86CPUState, eip));
    }
    emit_end_of_block(s);
}

void far_call(X86DecodeContext &s, uint32_t pc_start)
{
    const uint32_t cur_eip = pc_start - s.cs_base, next_eip = s.pc - s.cs_base;
    // The real-mode helper pushes through the soft MMU too: a fault there must report this
    // instruction, so both forms store its EIP first.
    sync_at(s, cur_eip);
    emit_mov(S1, T0);
    if (s.prot_mode && !s.vm86) {
        int args[4] = {S1, T1, tcg_const_temp32(uint32_t(s.op32)), tcg_const_temp32(next_eip - cur_eip)};
        emit_helper_call(HELPER_lcall_protected, -1, 4, args);
    } else {
        int args[4] = {S1, T1, tcg_const_temp32(uint32_t(s.op32)), tcg_const_temp32(next_eip)};
        emit_helper_call(HELPER_lcall_real, -1, 4, args);
    }
    emit_end_of_block(s);
}

// The far pointer at A0: offset of the operand size, then the 16-bit selector.
void load_far_pointer(X86DecodeContext &s)
{
    emit_load(x86_ot(s) + s.mmu_code, T1, A0);
    emit_add_A0_imm(2u << s.op32);
    emit_load(SZ_WORD + s.mmu_code, T0, A0);
}

// EA, 9A: JMP and CALL ptr16:16/32.
void far_direct(X86DecodeContext &s, int b, uint32_t pc_start)
{
    uint32_t offset = s.op32 ? x86_fetch_u32(s) : x86_fetch_u16(s);
    uint32_t selector = x86_fetch_u16(s);
    emit_movi(T0, selector);
    emit_movi(T1, offset);
    if (b == 0xea)
        far_jump(s, pc_start);
    else
        far_call(s, pc_start);
}

// CB RETF, CA RETF imm16.
void ret_far(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const uint32_t count = b == 0xca ? x86_fetch_u16(s) : 0;
    if (s.prot_mode && !s.vm86) {
        sync_at(s, pc_start - s.cs_base);
        emit_helper_call_ii(HELPER_lret_protected, -1, uint32_t(s.op32), count);
        emit_end_of_block(s);
        return;
    }
    const uint32_t n = 2u << s.op32;
    // Both pops address the stack by its width: on a 16-bit stack the selector's slot wraps at
    // 64 KB like the offset's.
    auto stack_address = [&](uint32_t disp) {
        a0_memo = R_ESP;
        emit_opi(TCG_OP_ADD_I32, A0, cpu_regs[R_ESP], disp);
        if (!s.ss32)
            emit_opi(TCG_OP_AND_I32, A0, A0, 0xffff);
        if (s.add_seg) {
            emit_ld_env(TCG_OP_LD_I32, S0, x86_seg_base_offset(R_SS));
            tcg_emit_op(TCG_OP_ADD_I32, A0, A0, S0);
        }
    };
    stack_address(0);
    emit_load(x86_ot(s) + s.mmu_code, T1, A0);
    stack_address(n);
    emit_load(x86_ot(s) + s.mmu_code, T0, A0);
    // Both loads are done: nothing of the CPU state has changed before them.
    if (!s.op32)
        emit_opi(TCG_OP_AND_I32, T1, T1, 0xffff);
    emit_st_env(TCG_OP_ST_I32, T1, offsetof(X86CPUState, eip));
    emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
    emit_st_env(TCG_OP_ST_I32, T0, x86_seg_selector_offset(R_CS));
    emit_opi(TCG_OP_SHL_I32, T0, T0, 4);
    emit_st_env(TCG_OP_ST_I32, T0, x86_seg_base_offset(R_CS));
    emit_stack_update(s, count + 2 * n);
    emit_end_of_block(s);
}

// CF: IRET.
void iret(X86DecodeContext &s, int, uint32_t pc_start)
{
    const uint32_t cur_eip = pc_start - s.cs_base, next_eip = s.pc - s.cs_base;
    if (s.block_flags & HFLAG_SVMI) {
        sync_at(s, cur_eip);
        int args[2] = {tcg_const_temp32(0x74), tcg_const_temp64(uint64_t(0))};
        emit_helper_call(HELPER_svm_check_intercept_param, -1, 2, args, 0, 1u << 2);
    }
    if (s.vm86 && s.iopl != 3) {
        emit_exception(s, EXCP0D_GPF, cur_eip);
        return;
    }
    // The pops go through the soft MMU inside the helpers: a fault reports the IRET itself.
    sync_at(s, cur_eip);
    if (!s.prot_mode || s.vm86)
        emit_helper_call_i(HELPER_iret_real, -1, uint32_t(s.op32));
    else
        emit_helper_call_ii(HELPER_iret_protected, -1, uint32_t(s.op32), next_eip);
    s.static_cc_op = CC_OP_EFLAGS;
    emit_end_of_block(s);
}

// ---- groups FE and FF ----

void group_fe_ff(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int size = b == 0xfe ? SZ_BYTE : x86_ot(s);
    const int modrm = int(x86_fetch_u8(s));
    const int op = (modrm >> 3) & 7, mod = modrm >> 6, rm = modrm & 7;
    if ((b == 0xfe && op >= 2) || op == 7 || (mod == 3 && (op == 3 || op == 5))) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    const int carry = op <= 1 ? emit_carry_ahead(s) : -1; // INC, DEC: before the address
    if (mod == 3) {
        if (op >= 2)
            load_reg(size, rm, T0);
    } else {
        emit_effective_address(s, modrm);
        if (op == 2 || op == 4 || op == 6)
            emit_load_T0_A0(s, size);
    }
    const uint32_t next_eip = s.pc - s.cs_base;
    switch (op) {
    case 0:
    case 1:
        emit_inc_dec(s, size, mod == 3 ? rm : OPND_T0, op == 0 ? 1 : -1, carry);
        break;
    case 2:
        if (!s.op32)
            emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
        emit_movi(T1, next_eip);
        emit_push_T1(s);
        store_T0_eip_and_end(s);
        break;
    case 3:
        load_far_pointer(s);
        far_call(s, pc_start);
        break;
    case 4:
        if (!s.op32)
            emit_opi(TCG_OP_AND_I32, T0, T0, 0xffff);
        store_T0_eip_and_end(s);
        break;
    case 5:
        load_far_pointer(s);
        far_jump(s, pc_start);
        break;
    case 6:
        emit_push_T0(s);
        break;
    }
}

const X86OpcodeRow rows[] = {
    {0x9a, 0x9a, far_direct},
    {0xc2, 0xc3, ret_near},
    {0xca, 0xcb, ret_far},
    {0xcf, 0xcf, iret},
    {0xe0, 0xe3, loop},
    {0xe8, 0xe8, call_rel},
    {0xe9, 0xe9, jmp_rel},
    {0xea, 0xea, far_direct},
    {0xeb, 0xeb, jmp_rel},
    {0xfe, 0xff, group_fe_ff},
};
X86OpcodeRegistration registration(rows, "control transfer");

} // namespace
