// Harness: the Cirrus CL-GD5446 on PCI: its VGA and extension registers (banks, the hidden DAC,
// the hardware cursor), the 0xa0000 window with address scaling and write modes 4 and 5, the
// linear aperture, the blit window and the register window in BAR 1, and the bit-blt engine's
// every raster operation, direction, depth, colour expansion, pattern and transfer from the
// system, with the display redrawn as time passes.
#include "core/settings.h"
#include "guest_board.h"
#include "hw/display/cirrus-vga.h"
#include "ui/console.h"

namespace fuzzboard {

namespace {

constexpr uint32_t LFB_BASE = 0xe0000000, MMIO_BASE = 0xfebf0000;
PCIDevice *cirrus;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] { settings.vga_interface_type = VGA_CIRRUS; };
    spec.after_board = [] { cirrus = pci_find(0x1013, 0x00b8); };
    spec.place = [] {
        bar_place(cirrus, 0, LFB_BASE);
        bar_place(cirrus, 1, MMIO_BASE);
        function_enable(cirrus);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{cirrus}; };
    spec.regions = {{Space::PORT, 0x3b0, 0x30},
                    {Space::MEMORY, 0xa0000, 0x20000},
                    {Space::MEMORY, LFB_BASE, CIRRUS_BLT_WINDOW_OFFSET},
                    {Space::MEMORY, LFB_BASE + CIRRUS_BLT_WINDOW_OFFSET, CIRRUS_BLT_WINDOW_SIZE},
                    {Space::MEMORY, MMIO_BASE, CIRRUS_MMIO_SIZE}};
    spec.time_passed = console_hw_update;
    return spec;
}

} // namespace fuzzboard
