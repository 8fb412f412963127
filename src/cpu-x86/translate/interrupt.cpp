// Software interrupts: INT3 (CC) and INT n (CD), delivered with the following instruction as the
// return address.
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"

namespace {

void int3(X86DecodeContext &s, int, uint32_t pc_start)
{
    emit_interrupt(s, EXCP03_INT3, pc_start - s.cs_base, s.pc - s.cs_base);
}

void int_n(X86DecodeContext &s, int, uint32_t pc_start)
{
    int vector = int(x86_fetch_u8(s));
    if (s.vm86 && s.iopl != 3)
        emit_exception(s, EXCP0D_GPF, pc_start - s.cs_base);
    else
        emit_interrupt(s, vector, pc_start - s.cs_base, s.pc - s.cs_base);
}

const X86OpcodeRow rows[] = {
    {0xcc, 0xcc, int3},
    {0xcd, 0xcd, int_n},
};
X86OpcodeRegistration registration(rows, "software interrupts");

} // namespace
