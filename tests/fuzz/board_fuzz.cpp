// Harness: the devices of the "pc" board itself that a guest programs: the RTC's CMOS index and
// data ports, the firmware configuration channel (selector, data and the write channel), the
// HPET's registers and timers, the I/O APIC's index and redirection table, the local APIC's
// register window with MSI messages beyond it, the PIT and both PICs, all over virtual time.
#include "exec/cpu-loop.h"
#include "guest_board.h"
#include "hw/pc/apic.h"
#include "hw/pc/hpet.h"
#include "hw/pc/ioapic.h"

namespace fuzzboard {

BoardSpec harness_board()
{
    BoardSpec spec;
    // The local APIC's window answers for the CPU that runs: the board's first.
    spec.after_board = [] { cpu_current = first_cpu; };
    spec.regions = {
        {Space::PORT, 0x70, 2},   {Space::PORT, 0x510, 2},   {Space::MEMORY, uint32_t(HPET_BASE), HPET_WINDOW_SIZE},
        {Space::MEMORY, uint32_t(IOAPIC_BASE), 0x20},        {Space::MEMORY, uint32_t(APIC_WINDOW_BASE), APIC_WINDOW_SIZE},
        {Space::PORT, 0x40, 4},   {Space::PORT, 0x20, 2},    {Space::PORT, 0xa0, 2},
        {Space::PORT, 0x4d0, 2},  {Space::PORT, 0x61, 1},
    };
    return spec;
}

} // namespace fuzzboard
