// A raw NAND flash chip driven pin by pin: control pins, command, address and data bytes, pages of
// 256, 512 or 2048 bytes with their spare (OOB) area in RAM or in the "mtd" drive's image. No PC
// board creates one; boards that do call nand_init. Main thread only, image access synchronous.
#pragma once

#include <cstdint>

struct BlockDeviceState;

constexpr int NAND_MAX_PAGE = 0x800;
constexpr int NAND_MAX_OOB = 0x40;
constexpr int NAND_IO_SIZE = NAND_MAX_PAGE + NAND_MAX_OOB + 0x400;  // room for the sectors of a page

constexpr int NAND_STATUS_UNPROTECTED = 1 << 7;

struct NANDChipState;
using NANDPageOp = void (*)(NANDChipState *s);
using NANDLoadOp = void (*)(NANDChipState *s, uint32_t addr, int offset);

struct NANDChipState {
    uint8_t manf_id, chip_id;
    uint64_t size;   // bytes; the largest rows pass a signed 32-bit count
    int64_t pages;
    int page_shift, oob_shift, erase_shift, addr_shift;
    uint8_t *storage;  // all pages with OOB, or the OOB areas only, or none
    BlockDeviceState *bdrv;
    int mem_oob;  // the image holds data pages only; the OOB areas are in RAM

    int cle, ale, ce, wp, gnd;

    uint8_t io[NAND_IO_SIZE];
    uint8_t *ioaddr;
    int iolen;

    int cmd;
    uint32_t addr;  // column in the low addr_shift bits, page above
    int addrlen;
    int status;
    int offset;  // column offset of READ1 and READ2
    int continued;  // a page was loaded for reading: reading on moves to the next page

    NANDPageOp blk_write;
    NANDPageOp blk_erase;
    NANDLoadOp blk_load;
};

// A chip of the table's row chip_id, on drive "mtd" 0 when one is configured; an unknown row
// ends the process.
NANDChipState *nand_init(int manf_id, int chip_id);
void nand_release(NANDChipState *s);
void nand_pins_set(NANDChipState *s, int cle, int ale, int ce, int wp, int gnd);
void nand_pins_get(NANDChipState *s, int *rb);
void nand_io_write(NANDChipState *s, uint8_t value);
uint8_t nand_io_read(NANDChipState *s);
