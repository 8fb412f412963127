// Harness: the PIIX3 IDE function with a hard disk on the primary channel and an ATAPI CD-ROM on
// the secondary: the task-file and control ports of both channels, ATA and ATAPI commands by PIO
// and by bus-master DMA over PRD tables in guest RAM, resets in the middle of transfers.
#include "guest_board.h"

namespace fuzzboard {

namespace {

constexpr uint32_t BM_BASE = 0xc000;
PCIDevice *ide;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] {
        drive_image(IF_IDE, 0, 0, 2048);
        drive_image(IF_IDE, 1, 0, 300, true);
    };
    spec.after_board = [] { ide = pci_find(0x8086, 0x7010); };
    spec.place = [] {
        bar_place(ide, 4, BM_BASE);
        function_enable(ide);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{ide}; };
    spec.regions = {{Space::PORT, 0x1f0, 8}, {Space::PORT, 0x3f6, 2}, {Space::PORT, 0x170, 8},
                    {Space::PORT, 0x376, 2}, {Space::PORT, BM_BASE, 16}};
    return spec;
}

} // namespace fuzzboard
