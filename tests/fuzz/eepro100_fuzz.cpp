// Harness: two cards of the Intel 8255x family (an 82557B and an 82550 with the extended
// blocks) driven as a guest driver would and fed by the network: the system control block in
// memory and I/O space (commands to the command and receive units, interrupt masks, the
// general pointer, the EEPROM and MDI ports), the command block list in guest RAM (set-up,
// configure, multicast, transmit in simple and flexible mode with TBD arrays, dumps) and the
// receive frame area, with frames arriving.
#include "guest_board.h"
#include "hw/net/eepro100.h"

namespace fuzzboard {

namespace {

constexpr uint32_t MMIO_BASE = 0xfeb00000, IO_BASE = 0xc000;
std::vector<PCIDevice *> cards;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.after_board = [] { cards = {pci_add("i82557b", 4, nullptr, true), pci_add("i82550", 5, nullptr, true)}; };
    spec.place = [] {
        for (size_t i = 0; i < cards.size(); i++) {
            bar_place(cards[i], 0, MMIO_BASE + 0x1000 * uint32_t(i));
            bar_place(cards[i], 1, IO_BASE + 0x40 * uint32_t(i));
            function_enable(cards[i]);
        }
    };
    spec.functions = [] { return cards; };
    for (uint32_t i = 0; i < 2; i++) {
        spec.regions.push_back({Space::MEMORY, MMIO_BASE + 0x1000 * i, EEPRO100_MEM_SIZE});
        spec.regions.push_back({Space::PORT, IO_BASE + 0x40 * i, 0x40});
    }
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
