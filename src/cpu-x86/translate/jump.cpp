// Near relative jumps (EB, E9): the block ends through its chaining exit.
#include "cpu-x86/translate/translate.h"

namespace {

void jmp_rel(X86DecodeContext &s, int b, uint32_t)
{
    uint32_t disp = b == 0xeb ? uint32_t(x86_fetch_s8(s)) : s.op32 ? x86_fetch_u32(s) : uint32_t(int16_t(x86_fetch_u16(s)));
    uint32_t target = s.pc - s.cs_base + disp;
    if (!s.op32)
        target &= 0xffff;
    emit_jump(s, target);
}

const X86OpcodeRow rows[] = {
    {0xe9, 0xe9, jmp_rel},
    {0xeb, 0xeb, jmp_rel},
};
X86OpcodeRegistration registration(rows, "near jumps");

} // namespace
