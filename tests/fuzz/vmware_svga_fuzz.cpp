// Harness: the VMware SVGA II adapter: its index and value ports (mode, depth, the FIFO's
// configuration, the cursor, scratch registers), the command FIFO in BAR 2 with every command
// and argument count (updates, fills and copies clipped to the frame, cursor definitions, the
// commands it skips), the frame buffer in BAR 1 and the VGA registers beneath, with the display
// redrawn as time passes.
#include "core/settings.h"
#include "guest_board.h"
#include "hw/display/vga.h"
#include "hw/display/vmware-vga.h"
#include "ui/console.h"

namespace fuzzboard {

namespace {

constexpr uint32_t IO_BASE = 0xc000, VRAM_BASE = 0xf0000000, FIFO_BASE = 0xfe000000;
PCIDevice *svga;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] { settings.vga_interface_type = VGA_VMWARE; };
    spec.after_board = [] { svga = pci_find(0x15ad, 0x0405); };
    spec.place = [] {
        bar_place(svga, 0, IO_BASE);
        bar_place(svga, 1, VRAM_BASE);
        bar_place(svga, 2, FIFO_BASE);
        function_enable(svga);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{svga}; };
    // The index, value and BIOS ports are 32-bit ports one address apart: a region each.
    spec.regions = {{Space::PORT, IO_BASE, 4}, {Space::PORT, IO_BASE + 1, 4}, {Space::PORT, IO_BASE + 2, 4},
                    {Space::MEMORY, FIFO_BASE, SVGA_FIFO_SIZE},
                    {Space::MEMORY, VRAM_BASE, VGA_VRAM_SIZE}, {Space::PORT, 0x3b0, 0x30},
                    {Space::MEMORY, 0xa0000, 0x20000}};
    spec.time_passed = console_hw_update;
    return spec;
}

} // namespace fuzzboard
