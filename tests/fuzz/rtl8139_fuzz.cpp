// Harness: the RTL8139C+ driven as a guest driver would and fed by the network: its registers in
// I/O and memory space, the four transmit slots and the receive ring buffer of the classic mode,
// the C+ descriptor rings with their offloads, and frames arriving for the receiver.
#include "guest_board.h"

namespace fuzzboard {

namespace {

constexpr uint32_t IO_BASE = 0xc100, MMIO_BASE = 0xfeb20000;
PCIDevice *nic;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.after_board = [] { nic = pci_add("rtl8139", 4, nullptr, true); };
    spec.place = [] {
        bar_place(nic, 0, IO_BASE);
        bar_place(nic, 1, MMIO_BASE);
        function_enable(nic);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{nic}; };
    spec.regions = {{Space::PORT, IO_BASE, 0x100}, {Space::MEMORY, MMIO_BASE, 0x100}};
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
