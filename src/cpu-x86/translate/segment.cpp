// Segment-register instructions: MOV to and from a segment register, PUSH and POP of one, and the
// far-pointer loads LES, LDS, LSS, LFS and LGS. A load that may change the hidden flags ends the
// block; MOV SS and POP SS also hold interrupts and the single-step trap off for one instruction.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

// 06 0E 16 1E name their segment in bits 3-4; 0F A0/A1 is FS and 0F A8/A9 GS.
int push_pop_segment(int b) { return b < 0x100 ? b >> 3 : (b & 0xff) < 0xa8 ? R_FS : R_GS; }

void interrupt_shadow(X86DecodeContext &s)
{
    // A block that already starts in the shadow (a second MOV SS) does not extend it.
    if (!(s.block_flags & HFLAG_IRQ_SHADOW))
        emit_helper_call(HELPER_set_inhibit_irq);
    s.trap_flag = 0;
}

void end_after_load(X86DecodeContext &s)
{
    if (!s.end_state)
        return;
    store_eip(s.pc - s.cs_base);
    emit_end_of_block(s);
}

void push_seg(X86DecodeContext &s, int b, uint32_t)
{
    emit_ld_env(TCG_OP_LD_I32, T0, x86_seg_selector_offset(push_pop_segment(b)));
    emit_push_T0(s);
}

// ESP advances only once the load has succeeded.
void pop_seg(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int seg = push_pop_segment(b);
    emit_pop_T0(s);
    emit_load_seg_T0(s, seg, pc_start - s.cs_base);
    emit_pop_update(s);
    if (seg == R_SS)
        interrupt_shadow(s);
    end_after_load(s);
}

// 8C: MOV r/m, Sreg (a memory destination takes 16 bits whatever the operand size).
void mov_from_seg(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    const int seg = (modrm >> 3) & 7;
    if (seg > R_GS) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_ld_env(TCG_OP_LD_I32, T0, x86_seg_selector_offset(seg));
    emit_modrm_load_store(s, modrm, (modrm >> 6) == 3 ? x86_ot(s) : SZ_WORD, OPND_T0, 1);
}

// 8E: MOV Sreg, r/m.
void mov_to_seg(X86DecodeContext &s, int, uint32_t pc_start)
{
    const int modrm = int(x86_fetch_u8(s));
    const int seg = (modrm >> 3) & 7;
    if (seg > R_GS || seg == R_CS) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_modrm_load_store(s, modrm, SZ_WORD, OPND_T0, 0);
    emit_load_seg_T0(s, seg, pc_start - s.cs_base);
    if (seg == R_SS)
        interrupt_shadow(s);
    end_after_load(s);
}

// C4 LES, C5 LDS, 0F B2 LSS, 0F B4 LFS, 0F B5 LGS: the register is written after the load.
void load_far_pointer(X86DecodeContext &s, int b, uint32_t pc_start)
{
    const int seg = b == 0xc4 ? R_ES : b == 0xc5 ? R_DS : b == 0x1b2 ? R_SS : b == 0x1b4 ? R_FS : R_GS;
    const int modrm = int(x86_fetch_u8(s));
    if ((modrm >> 6) == 3) {
        emit_illegal_opcode(s, pc_start);
        return;
    }
    emit_effective_address(s, modrm);
    emit_load(x86_ot(s) + s.mmu_code, T1, A0);
    emit_add_A0_imm(2u << s.op32);
    emit_load(SZ_WORD + s.mmu_code, T0, A0);
    emit_load_seg_T0(s, seg, pc_start - s.cs_base);
    store_reg(x86_ot(s), (modrm >> 3) & 7, T1);
    end_after_load(s);
}

const X86OpcodeRow rows[] = {
    {0x06, 0x06, push_seg}, {0x07, 0x07, pop_seg},
    {0x0e, 0x0e, push_seg},
    {0x16, 0x16, push_seg}, {0x17, 0x17, pop_seg},
    {0x1e, 0x1e, push_seg}, {0x1f, 0x1f, pop_seg},
    {0x8c, 0x8c, mov_from_seg},
    {0x8e, 0x8e, mov_to_seg},
    {0xc4, 0xc5, load_far_pointer},
    {0x1a0, 0x1a0, push_seg}, {0x1a1, 0x1a1, pop_seg},
    {0x1a8, 0x1a8, push_seg}, {0x1a9, 0x1a9, pop_seg},
    {0x1b2, 0x1b2, load_far_pointer},
    {0x1b4, 0x1b5, load_far_pointer},
};
X86OpcodeRegistration registration(rows, "segment registers");

} // namespace
