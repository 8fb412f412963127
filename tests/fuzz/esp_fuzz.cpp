// Harness: the ESP SCSI adapter with a disk and a CD-ROM: its sixteen registers and FIFO, the
// select and transfer commands by programmed I/O and by DMA, and behind them the SCSI disk's and
// CD-ROM's commands (every CDB group, the allocation lengths of INQUIRY, MODE SENSE, READ TOC,
// REQUEST SENSE and the rest, LBAs and lengths past the medium, reads and writes of many
// blocks). The board has no ESP; the harness maps one in the PCI hole with a DMA engine like a
// board's: a port takes the guest-physical address it moves at, and it moves forward from there.
#include <cstring>

#include "exec/ioport.h"
#include "exec/memory.h"
#include "guest_board.h"
#include "hw/pc/pc.h"
#include "hw/scsi/esp.h"

namespace fuzzboard {

namespace {

constexpr uint32_t ESP_BASE = 0xfe800000, DMA_PORT = 0xc000;
constexpr int IT_SHIFT = 2;
uint32_t dma_address;

void dma_move(uint8_t *buf, int length, bool to_device)
{
    if (length <= 0)
        return;
    phys_mem_rw(dma_address, buf, length, !to_device);
    dma_address += uint32_t(length);
}

void dma_memory_read(void *, uint8_t *buf, int length) { dma_move(buf, length, true); }
void dma_memory_write(void *, uint8_t *buf, int length) { dma_move(buf, length, false); }
void dma_port_write(void *, uint32_t, uint32_t value) { dma_address = value; }
uint32_t dma_port_read(void *, uint32_t) { return dma_address; }

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.after_board = [] {
        drive_image(IF_SCSI, 0, 0, 2048);
        drive_image(IF_SCSI, 0, 2, 300, true);
        esp_create(ESP_BASE, IT_SHIFT, dma_memory_read, dma_memory_write, nullptr, pc_gsi_lines()[11], nullptr);
        register_ioport_write(DMA_PORT, 1, 4, dma_port_write, nullptr);
        register_ioport_read(DMA_PORT, 1, 4, dma_port_read, nullptr);
    };
    spec.place = [] { dma_address = 0x8000; };
    spec.regions = {{Space::MEMORY, ESP_BASE, ESP_REGS << IT_SHIFT}, {Space::PORT, DMA_PORT, 4}};
    return spec;
}

} // namespace fuzzboard
