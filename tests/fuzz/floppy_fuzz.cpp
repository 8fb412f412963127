// Harness: the floppy controller with a 1.44 MB and a 2.88 MB drive: its registers (DOR, TDR,
// DSR, the FIFO in the command, execution and result phases, DIR and CCR), every command with
// its parameters (read, write and scan by ISA DMA or programmed I/O, multi-track, seeks,
// recalibration, sense, READ ID, FORMAT TRACK, configure, lock, perpendicular mode, dumps),
// the ISA DMA controller's channel 2 (page, address, count, mode and mask) and resets between.
#include "guest_board.h"

namespace fuzzboard {

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] {
        drive_image(IF_FLOPPY, 0, 0, 2880);
        drive_image(IF_FLOPPY, 0, 1, 5760);
    };
    spec.regions = {{Space::PORT, 0x3f0, 8}, {Space::PORT, 0x00, 0x10}, {Space::PORT, 0x80, 0x10}};
    return spec;
}

} // namespace fuzzboard
