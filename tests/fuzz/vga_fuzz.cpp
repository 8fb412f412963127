// Harness: the standard PCI VGA adapter and its renderers: the sequencer, graphics, attribute,
// CRTC and DAC registers (start address, line offset and compare, planes, double scan, the
// text-mode geometry and cursor), the VBE extension's mode, bank, virtual size and offsets, the
// 0xa0000 window in every memory mode and the linear frame buffer, with the display redrawn as
// time passes.
#include "core/settings.h"
#include "guest_board.h"
#include "hw/display/vga.h"
#include "ui/console.h"

namespace fuzzboard {

namespace {

constexpr uint32_t LFB_BASE = 0xf0000000;
PCIDevice *vga;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] { settings.vga_interface_type = VGA_STD; };
    spec.after_board = [] { vga = pci_find(0x1234, 0x1111); };
    spec.place = [] {
        bar_place(vga, 0, LFB_BASE);
        function_enable(vga);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{vga}; };
    spec.regions = {{Space::PORT, 0x3b0, 0x30}, {Space::PORT, VBE_INDEX_PORT, 2}, {Space::MEMORY, 0xa0000, 0x20000},
                    {Space::MEMORY, LFB_BASE, VGA_VRAM_SIZE}, {Space::MEMORY, VBE_LFB_ADDRESS, VGA_VRAM_SIZE}};
    spec.time_passed = console_hw_update;
    return spec;
}

} // namespace fuzzboard
