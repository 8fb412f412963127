// Harness: the LSI53C895A with a SCSI disk and a CD-ROM: its register file in I/O and memory
// space, SCRIPTS in its script RAM and in guest RAM (block moves over every phase, selection and
// reselection, table-indirect moves, memory moves, loads and stores, jumps and calls), commands
// and data through the targets.
#include "exec/ioport.h"
#include "guest_board.h"

namespace fuzzboard {

namespace {

constexpr uint32_t IO_BASE = 0xc000, MMIO_BASE = 0xfeb00000, SCRIPT_RAM_BASE = 0xfeb02000;
PCIDevice *lsi;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    // The board makes one adapter for SCSI bus 0 and attaches its drives.
    spec.before_board = [] {
        drive_image(IF_SCSI, 0, 0, 2048);
        drive_image(IF_SCSI, 0, 1, 300, true);
    };
    spec.after_board = [] { lsi = pci_find(0x1000, 0x0012); };
    spec.place = [] {
        bar_place(lsi, 0, IO_BASE);
        bar_place(lsi, 1, MMIO_BASE);
        bar_place(lsi, 2, SCRIPT_RAM_BASE);
        function_enable(lsi);
        // A machine reset leaves the controller as it is: the driver's soft reset starts each input.
        ioport_write_byte(IO_BASE + 0x14, 0x40);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{lsi}; };
    spec.regions = {{Space::PORT, IO_BASE, 0x100}, {Space::MEMORY, MMIO_BASE, 0x400},
                    {Space::MEMORY, SCRIPT_RAM_BASE, 0x2000}};
    return spec;
}

} // namespace fuzzboard
