// Harness: the e1000 driven as a guest driver would and fed by the network: its registers in
// memory and I/O space, the transmit and receive descriptor rings and buffers in guest RAM (plain,
// context and TSO descriptors), and frames arriving for the receive ring.
#include "guest_board.h"

namespace fuzzboard {

namespace {

constexpr uint32_t MMIO_BASE = 0xfeb00000, IO_BASE = 0xc000;
PCIDevice *nic;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.after_board = [] { nic = pci_add("e1000", 4, nullptr, true); };
    spec.place = [] {
        bar_place(nic, 0, MMIO_BASE);
        bar_place(nic, 1, IO_BASE);
        function_enable(nic);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{nic}; };
    spec.regions = {{Space::MEMORY, MMIO_BASE, 0x20000}, {Space::PORT, IO_BASE, 0x40}};
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
