// The NAND chip: its table of parts, the three storage layouts, the pin interface with its command
// sequences, page loads, programs and block erases, and the "nand" saved state.
#include "hw/storage/nand.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

// Opcodes taken from the I/O byte while CLE is high. Two-step operations use a pair: the first
// opcode opens the address cycles and the second starts the work, as in 0x80 then 0x10 for a
// program and 0x60 then 0xd0 for an erase.
enum NANDCommand : int {
    CMD_READ0 = 0x00,
    CMD_READ1 = 0x01,
    CMD_READ2 = 0x50,
    CMD_LPREAD2 = 0x30,
    CMD_NOSERIALREAD2 = 0x35,
    CMD_RANDOMREAD1 = 0x05,
    CMD_RANDOMREAD2 = 0xe0,
    CMD_READID = 0x90,
    CMD_RESET = 0xff,
    CMD_PAGEPROGRAM1 = 0x80,
    CMD_PAGEPROGRAM2 = 0x10,
    CMD_BLOCKERASE1 = 0x60,
    CMD_BLOCKERASE2 = 0xd0,
    CMD_READSTATUS = 0x70,
    CMD_COPYBACKPRG1 = 0x85,
};

constexpr uint32_t OPT_BUSWIDTH_16 = 0x0002;
constexpr uint32_t OPT_LARGE_PAGE = 0x0014;  // no padding, copy-back: the large-page parts
constexpr uint32_t LP_OPTIONS = 0x0115;
constexpr uint32_t LP_OPTIONS16 = 0x0117;

// Geometry of one part. erase_shift is the log2 of pages per block, not of bytes: page_shift 9
// with erase_shift 5 gives 32 pages of 512 bytes, a 16 KiB block. Large-page rows leave both
// shifts at 0, and nand_init fills them in from the option bits.
struct ChipRow {
    int size_mb;
    int width;
    int page_shift;
    int erase_shift;
    uint32_t options;
};

constexpr std::array<ChipRow, 256> chip_table()
{
    // Value-initialised, so an id that no row below names keeps size_mb 0, which nand_init takes
    // as an unsupported chip. A new row therefore needs a nonzero size.
    std::array<ChipRow, 256> t{};
    auto rows = [&t](std::initializer_list<int> ids, ChipRow row) {
        for (int id : ids)
            t[size_t(id)] = row;
    };
    rows({0x6e, 0xe8, 0xec}, {1, 8, 8, 4, 0});
    rows({0x64, 0xea}, {2, 8, 8, 4, 0});
    rows({0x6b, 0xe3, 0xe5}, {4, 8, 9, 4, 0});
    rows({0xd6, 0xe6}, {8, 8, 9, 4, 0});
    rows({0x33, 0x73}, {16, 8, 9, 5, 0});
    rows({0x35, 0x75}, {32, 8, 9, 5, 0});
    rows({0x36, 0x76}, {64, 8, 9, 5, 0});
    rows({0x39, 0x78, 0x79}, {128, 8, 9, 5, 0});
    rows({0x71}, {256, 8, 9, 5, 0});
    rows({0x43, 0x53}, {16, 16, 9, 5, OPT_BUSWIDTH_16});
    rows({0x45, 0x55}, {32, 16, 9, 5, OPT_BUSWIDTH_16});
    rows({0x46, 0x56}, {64, 16, 9, 5, OPT_BUSWIDTH_16});
    rows({0x49, 0x59, 0x72, 0x74}, {128, 16, 9, 5, OPT_BUSWIDTH_16});
    rows({0xa2, 0xf2}, {64, 8, 0, 0, LP_OPTIONS});
    rows({0xa1, 0xf1}, {128, 8, 0, 0, LP_OPTIONS});
    rows({0xaa, 0xda}, {256, 8, 0, 0, LP_OPTIONS});
    rows({0xac, 0xdc}, {512, 8, 0, 0, LP_OPTIONS});
    rows({0xa3, 0xd3}, {1024, 8, 0, 0, LP_OPTIONS});
    rows({0xa5, 0xd5}, {2048, 8, 0, 0, LP_OPTIONS});
    rows({0xb2, 0xc2}, {64, 16, 0, 0, LP_OPTIONS16});
    rows({0xb1, 0xc1}, {128, 16, 0, 0, LP_OPTIONS16});
    rows({0xba, 0xca}, {256, 16, 0, 0, LP_OPTIONS16});
    rows({0xbc, 0xcc}, {512, 16, 0, 0, LP_OPTIONS16});
    rows({0xb3, 0xc3}, {1024, 16, 0, 0, LP_OPTIONS16});
    rows({0xb5, 0xc5}, {2048, 16, 0, 0, LP_OPTIONS16});
    return t;
}

constexpr std::array<ChipRow, 256> chips = chip_table();

bool large_page(const NANDChipState *s) { return chips[s->chip_id].options & OPT_LARGE_PAGE; }
uint32_t page_size(const NANDChipState *s) { return 1u << s->page_shift; }
uint32_t oob_size(const NANDChipState *s) { return 1u << s->oob_shift; }
uint32_t page_with_oob(const NANDChipState *s) { return page_size(s) + oob_size(s); }
// An address is a page number above addr_shift column bits. With a shift of 8, 0x512 is page 5,
// column 0x12; with 16, 0x410020 is page 65, column 0x20.
int64_t page_of(const NANDChipState *s, uint32_t addr) { return int64_t(addr >> s->addr_shift); }
uint32_t column_of(const NANDChipState *s, uint32_t addr) { return addr & ((1u << s->addr_shift) - 1); }
// Sectors of the data image that hold one page (a 512-byte sector holds two 256-byte pages).
int page_sectors(const NANDChipState *s) { return std::max(1, int(page_size(s) >> 9)); }

bool read_sectors(NANDChipState *s, int64_t sector, uint8_t *buf, int n, const char *name)
{
    if (bdrv_read(s->bdrv, sector, buf, n) < 0) {
        printf("%s: read error in sector %i\n", name, int(sector));
        return false;
    }
    return true;
}

void write_sectors(NANDChipState *s, int64_t sector, const uint8_t *buf, int n, const char *name)
{
    if (bdrv_write(s->bdrv, sector, buf, n) < 0)
        printf("%s: write error in sector %i\n", name, int(sector));
}

// Loads the page at addr into the I/O buffer from offset on (cut to the page and its OOB area);
// false when the chip has no such page.
bool blk_load(NANDChipState *s, uint32_t addr, int offset, const char *name)
{
    // The layout follows from two fields. Without an image, storage holds each page followed by
    // its OOB area. With an image and mem_oob, the image holds bare pages and storage the OOB
    // areas. Otherwise the image itself holds page and OOB area back to back. blk_write and
    // blk_erase must choose in the same way.
    int64_t page = page_of(s, addr);
    if (page >= s->pages)
        return false;
    uint32_t psize = page_with_oob(s), P = page_size(s), oob = oob_size(s);
    // An offset at or past the end becomes psize, so the copy length below cannot go negative and
    // the pointer stays at the end of the loaded page.
    uint32_t off = uint32_t(std::clamp<int64_t>(offset, 0, psize));
    if (!s->bdrv) {
        // Here the wanted bytes are copied to the start of the buffer. The image layouts load from
        // a sector boundary instead and move ioaddr to the wanted byte.
        memcpy(s->io, s->storage + uint64_t(page) * psize + off, psize - off);
        s->ioaddr = s->io;
    } else if (s->mem_oob) {
        uint64_t byte = uint64_t(page) * P;
        // Nonzero just for 256-byte pages that sit in the second half of a sector. Page 3 starts
        // at byte 768, so sector 1 is read and the page lies at io + 256; its 8 OOB bytes then go
        // to io + 512, straight after it.
        uint32_t soff = uint32_t(byte & 511);
        read_sectors(s, int64_t(byte >> 9), s->io, page_sectors(s), name);
        memcpy(s->io + soff + P, s->storage + uint64_t(page) * oob, oob);
        s->ioaddr = s->io + soff + off;
    } else {
        uint64_t start = uint64_t(page) * psize;
        // Pages with their OOB areas do not line up with sectors. Page 1 of a 528-byte layout
        // starts at byte 528, that is sector 1 with soff 16, and (16 + 528 + 511) >> 9 gives 2
        // sectors to read.
        uint32_t soff = uint32_t(start & 511);
        // The sectors the page and its OOB area cover, and no more: the last page's end may be
        // the image's.
        read_sectors(s, int64_t(start >> 9), s->io, int((soff + psize + 511) >> 9), name);
        s->ioaddr = s->io + soff + off;
    }
    return true;
}

// Programs the buffer's bytes at the page's column (plus the READ1/READ2 offset), cut to the page
// and its OOB area.
void blk_write(NANDChipState *s, const char *name)
{
    int64_t page = page_of(s, s->addr);
    if (page >= s->pages)
        return;
    uint32_t psize = page_with_oob(s), P = page_size(s), oob = oob_size(s);
    // The offset chosen by an earlier READ1 or READ2 is still in force, since the program opcodes
    // leave it alone. On a 512-byte part, READ2 and then column 4 start the program at 516, which
    // is OOB byte 4.
    uint64_t start = uint64_t(column_of(s, s->addr)) + uint64_t(std::max(s->offset, 0));
    uint32_t len = s->iolen > 0 ? uint32_t(s->iolen) : 0;
    if (start >= psize)
        len = 0;
    else
        len = std::min<uint32_t>(len, psize - uint32_t(start));
    // Two sectors more than the largest page, to leave room for the OOB area and for a start in
    // the middle of a sector.
    uint8_t buf[(NAND_MAX_PAGE >> 9) * 512 + 2 * 512];
    if (!s->bdrv) {
        memcpy(s->storage + uint64_t(page) * psize + start, s->io, len);
    } else if (s->mem_oob) {
        uint64_t byte = uint64_t(page) * P;
        uint32_t soff = uint32_t(byte & 511);
        // Whole sectors are written back, so the bytes around the programmed range must be read
        // first. If that fails the program is dropped, as writing the buffer back would put
        // garbage over the neighbouring bytes.
        if (!read_sectors(s, int64_t(byte >> 9), buf, page_sectors(s), name))
            return;
        uint64_t end = start + len;
        if (start < P)
            memcpy(buf + soff + start, s->io, std::min<uint64_t>(end, P) - start);
        if (end > P) {
            // A program may straddle the page's end. With P 512, start 510 and len 6, two bytes go
            // to the image buffer, then from is 512 and the other four go from io + 2 to the first
            // OOB bytes in storage.
            uint64_t from = std::max<uint64_t>(start, P);
            memcpy(s->storage + uint64_t(page) * oob + (from - P), s->io + (from - start), end - from);
        }
        write_sectors(s, int64_t(byte >> 9), buf, page_sectors(s), name);
    } else if (len) {
        uint64_t pos = uint64_t(page) * psize + start;
        uint32_t soff = uint32_t(pos & 511);
        int n = int((soff + len + 511) >> 9);
        if (!read_sectors(s, int64_t(pos >> 9), buf, n, name))
            return;
        memcpy(buf + soff, s->io, len);
        write_sectors(s, int64_t(pos >> 9), buf, n, name);
    }
    // The READ1/READ2 offset serves one program; the next starts from its plain column unless
    // another pointer command is sent.
    s->offset = 0;
}

void blk_erase(NANDChipState *s, const char *name)
{
    // Clears the column and the page-in-block bits, so any address inside a block erases it from
    // its first page. On a large-page part the mask covers 16 + 6 bits: 0x410000, page 65, becomes
    // 0x400000, page 64.
    uint32_t addr = s->addr & ~((1u << (s->addr_shift + s->erase_shift)) - 1);
    int64_t page = page_of(s, addr);
    if (page >= s->pages)
        return;
    uint32_t psize = page_with_oob(s), P = page_size(s), oob = oob_size(s);
    uint64_t npages = uint64_t(1) << s->erase_shift;
    uint8_t ff[512];
    memset(ff, 0xff, sizeof ff);
    if (!s->bdrv) {
        memset(s->storage + uint64_t(page) * psize, 0xff, psize * npages);
    } else if (s->mem_oob) {
        memset(s->storage + uint64_t(page) * oob, 0xff, oob * npages);
        // Bare pages make a block a whole number of sectors, since even the smallest, 16 pages of
        // 256 bytes, is 8 sectors. No read is needed before the write.
        for (uint64_t sec = uint64_t(page) * P >> 9; sec < (uint64_t(page) + npages) * P >> 9; sec++)
            write_sectors(s, int64_t(sec), ff, 1, name);
    } else {
        uint64_t start = uint64_t(page) * psize, end = start + psize * npages;
        for (uint64_t sec = start >> 9; sec << 9 < end; sec++) {
            // The part of this sector that belongs to the block. With 16 pages of 264 bytes, block
            // 1 covers bytes 4224 to 8447: sector 8 is erased from its byte 128 on, sectors 9 to
            // 15 entirely, and sector 16 in its first 256 bytes.
            uint64_t from = std::max(start, sec << 9), to = std::min(end, (sec + 1) << 9);
            uint8_t buf[512];
            if (to - from < 512) {  // a sector the block shares with its neighbours
                // Skipping the sector keeps the neighbouring block's bytes, which would be lost if
                // an unread buffer were written back.
                if (!read_sectors(s, int64_t(sec), buf, 1, name))
                    continue;
                memset(buf + (from & 511), 0xff, to - from);
                write_sectors(s, int64_t(sec), buf, 1, name);
            } else {
                write_sectors(s, int64_t(sec), ff, 1, name);
            }
        }
    }
}

}  // namespace

// The three page-size families, each with its own name in its messages.
void nand_blk_load_256(NANDChipState *s, uint32_t addr, int offset) { blk_load(s, addr, offset, "nand_blk_load_256"); }
void nand_blk_load_512(NANDChipState *s, uint32_t addr, int offset) { blk_load(s, addr, offset, "nand_blk_load_512"); }
void nand_blk_load_2048(NANDChipState *s, uint32_t addr, int offset) { blk_load(s, addr, offset, "nand_blk_load_2048"); }
void nand_blk_write_256(NANDChipState *s) { blk_write(s, "nand_blk_write_256"); }
void nand_blk_write_512(NANDChipState *s) { blk_write(s, "nand_blk_write_512"); }
void nand_blk_write_2048(NANDChipState *s) { blk_write(s, "nand_blk_write_2048"); }
void nand_blk_erase_256(NANDChipState *s) { blk_erase(s, "nand_blk_erase_256"); }
void nand_blk_erase_512(NANDChipState *s) { blk_erase(s, "nand_blk_erase_512"); }
void nand_blk_erase_2048(NANDChipState *s) { blk_erase(s, "nand_blk_erase_2048"); }

namespace {

// Loads the addressed page for reading and makes what follows the offset readable.
void load_for_read(NANDChipState *s, uint32_t addr, int offset)
{
    int64_t before = page_of(s, addr);
    s->blk_load(s, addr, offset);
    if (before >= s->pages) {
        s->iolen = 0;  // no such page: nothing to read
        return;
    }
    // With gnd set the OOB area is left out of the readable length. On a 512-byte part an offset
    // of 515 leaves 528 - 515 = 13 bytes, or none with gnd set, where the difference is negative
    // and is raised to 0.
    int64_t readable = int64_t(s->gnd ? page_size(s) : page_with_oob(s)) - std::max(offset, 0);
    s->iolen = int(std::max<int64_t>(readable, 0));
    // Tells nand_io_read that the next time the buffer runs empty it should move to the following
    // page instead of loading this one again.
    s->continued = 1;
}

// Returns the command interface to its idle read state. Stored data is untouched, and the
// write-protect bit survives because it mirrors a pin and not the command state.
void nand_reset(NANDChipState *s)
{
    s->cmd = CMD_READ0;
    s->addr = 0;
    s->addrlen = 0;
    s->iolen = 0;
    s->offset = 0;
    s->status &= NAND_STATUS_UNPROTECTED;
}

void nand_command(NANDChipState *s)
{
    switch (s->cmd) {
    case CMD_READ0:
        // Nothing is loaded yet: an empty buffer under READ0 is the signal on which nand_io_read
        // fetches the page.
        s->iolen = 0;
        break;
    case CMD_READID:
        s->io[0] = s->manf_id;
        s->io[1] = s->chip_id;
        s->io[2] = 0x4f;  // a byte of no meaning
        s->io[3] = large_page(s) ? 0x15 : 0xc0;
        s->ioaddr = s->io;
        s->iolen = 4;
        break;
    case CMD_RANDOMREAD2:
    case CMD_NOSERIALREAD2:
        // The column is passed as the offset, so reading starts at the addressed byte and runs to
        // the page's end. Small-page parts ignore both opcodes here.
        if (large_page(s))
            load_for_read(s, s->addr, int(column_of(s, s->addr)));
        break;
    case CMD_RESET:
        nand_reset(s);
        break;
    case CMD_PAGEPROGRAM1:
        // Rewinds the buffer once the address is in. The data bytes that follow collect from io[0]
        // whatever the column, and blk_write places them at the column later.
        s->ioaddr = s->io;
        s->iolen = 0;
        break;
    case CMD_PAGEPROGRAM2:
        if (s->wp)
            s->blk_write(s);
        break;
    case CMD_BLOCKERASE1:
        break;
    case CMD_BLOCKERASE2:
        // Erase addresses carry no column cycles, so the row bytes were collected from bit 0. Row
        // 0x0041 on a large-page part becomes 0x410000, from which page_of gives 65.
        s->addr <<= large_page(s) ? 16 : 8;  // the row cycles become the page number
        if (s->wp)
            s->blk_erase(s);
        break;
    case CMD_READSTATUS:
        s->io[0] = uint8_t(s->status);
        s->ioaddr = s->io;
        s->iolen = 1;
        break;
    default:
        printf("%s: Unknown NAND command 0x%02x\n", "nand_command", s->cmd);
        break;
    }
}

// The order and widths here are the stream format, and nand_load must read them back identically.
// The read pointer is stored as an index into io, since an address would mean nothing in another
// process.
void nand_save(StateStream *f, void *opaque)
{
    NANDChipState *s = static_cast<NANDChipState *>(opaque);
    for (int pin : {s->cle, s->ale, s->ce, s->wp, s->gnd})
        stream_put_u8(f, uint8_t(pin));
    stream_put_bytes(f, s->io, int(sizeof s->io));
    stream_put_be32(f, uint32_t(s->ioaddr - s->io));
    stream_put_be32(f, uint32_t(s->iolen));
    stream_put_be32(f, uint32_t(s->cmd));
    stream_put_be32(f, s->addr);
    stream_put_be32(f, uint32_t(s->addrlen));
    stream_put_be32(f, uint32_t(s->status));
    stream_put_be32(f, uint32_t(s->offset));
}

// The pointer and the bytes left behind it stay inside the buffer; nothing is taken over from a
// stream that says otherwise.
int nand_load(StateStream *f, void *opaque, int version_id)
{
    NANDChipState *s = static_cast<NANDChipState *>(opaque);
    if (version_id != 0)
        return -EINVAL;
    // Everything is read into locals first, so that a rejected stream leaves the chip as it was.
    int pins[5];
    for (int &pin : pins)
        pin = stream_get_u8(f);
    uint8_t io[NAND_IO_SIZE];
    stream_get_bytes(f, io, int(sizeof io));
    uint32_t pos = stream_get_be32(f);
    int iolen = int(stream_get_be32(f));
    int cmd = int(stream_get_be32(f));
    uint32_t addr = stream_get_be32(f);
    int addrlen = int(stream_get_be32(f));
    int status = int(stream_get_be32(f));
    int offset = int(stream_get_be32(f));
    // The sum is taken in 64 bits so that a huge pos cannot wrap round and pass. A pos equal to
    // the buffer size is accepted with iolen 0, the state after the last byte has been read.
    if (pos > sizeof io || iolen < 0 || uint64_t(pos) + uint64_t(iolen) > sizeof io || addrlen < 0 || offset < 0) {
        fprintf(stderr, "nand: saved state out of range (pointer %u, length %d)\n", pos, iolen);
        return -EINVAL;
    }
    s->cle = pins[0];
    s->ale = pins[1];
    s->ce = pins[2];
    s->wp = pins[3];
    s->gnd = pins[4];
    memcpy(s->io, io, sizeof io);
    s->ioaddr = s->io + pos;
    s->iolen = iolen;
    s->cmd = cmd;
    s->addr = addr;
    s->addrlen = addrlen;
    s->status = status;
    s->offset = offset;
    return 0;
}

}  // namespace

// Builds a chip from its maker and device ids, backed by the first MTD drive if there is one and
// by memory if not. An id without a table row or a page size without a family ends in
// hardware_error_abort. The caller gives the chip back through nand_release.
NANDChipState *nand_init(int manf_id, int chip_id)
{
    const ChipRow &row = chips[size_t(chip_id & 0xff)];
    if (row.size_mb == 0)
        hardware_error_abort("%s: Unsupported NAND chip ID.\n", "nand_init");
    NANDChipState *s = mem_new_zeroed<NANDChipState>();
    DriveConfig *drive = drive_lookup(IF_MTD, 0, 0);
    s->bdrv = drive ? drive->bdrv : nullptr;
    s->manf_id = uint8_t(manf_id);
    s->chip_id = uint8_t(chip_id);
    s->size = uint64_t(row.size_mb) << 20;
    if (row.options & OPT_LARGE_PAGE) {
        // Large-page parts share one geometry: 2048-byte pages, 64 to a block, so 128 KiB blocks.
        s->page_shift = 11;
        s->erase_shift = 6;
    } else {
        s->page_shift = row.page_shift;
        s->erase_shift = row.erase_shift;
    }
    struct Family {
        int page;
        NANDLoadOp load;
        NANDPageOp write, erase;
        int addr_shift;
    };
    // addr_shift follows the number of column cycles: one byte for the small pages, two for
    // 2048-byte pages. A 512-byte page needs nine column bits, and READ1 supplies the ninth
    // through the offset.
    static const Family families[] = {
        {256, nand_blk_load_256, nand_blk_write_256, nand_blk_erase_256, 8},
        {512, nand_blk_load_512, nand_blk_write_512, nand_blk_erase_512, 8},
        {2048, nand_blk_load_2048, nand_blk_write_2048, nand_blk_erase_2048, 16},
    };
    const Family *family = nullptr;
    for (const Family &f : families)
        if (f.page == 1 << s->page_shift)
            family = &f;
    if (!family)
        hardware_error_abort("%s: Unsupported NAND block size.\n", "nand_init");
    s->blk_load = family->load;
    s->blk_write = family->write;
    s->blk_erase = family->erase;
    s->addr_shift = family->addr_shift;
    // One OOB byte for every 32 data bytes: 8, 16 and 64 bytes for pages of 256, 512 and 2048.
    s->oob_shift = s->page_shift - 5;
    s->pages = int64_t(s->size >> s->page_shift);

    // Bytes of memory needed per page. It starts as the OOB area alone, drops to 0 if the image
    // holds that too, and grows by the page itself if there is no image.
    uint64_t per_page = oob_size(s);
    s->mem_oob = 1;
    int64_t image = s->bdrv ? bdrv_getlength(s->bdrv) : -1;
    // A 16 MiB part with 512-byte pages has 32768 pages, so an image of at least 32768 * 528 =
    // 17301504 bytes is taken to include the OOB areas. A shorter one, or one whose length cannot
    // be read, is treated as bare pages.
    if (image >= 0 && uint64_t(image) >= uint64_t(s->pages) * page_with_oob(s)) {
        per_page = 0;  // the image holds every page with its OOB area
        s->mem_oob = 0;
    }
    if (!s->bdrv)
        per_page += page_size(s);
    if (per_page) {
        s->storage = static_cast<uint8_t *>(mem_alloc(size_t(uint64_t(s->pages) * per_page)));
        // Fresh storage reads as erased flash, in which all bits are 1.
        memset(s->storage, 0xff, size_t(uint64_t(s->pages) * per_page));
    }
    s->ioaddr = s->io;  // a sane pointer should the state be saved before any use
    savevm_register_section("nand", -1, 0, nand_save, nand_load, s);
    return s;
}

void nand_release(NANDChipState *s)
{
    // Comes first because the section holds s as its opaque pointer and must not outlive it.
    savevm_unregister_section("nand", s);
    if (s->bdrv) {
        bdrv_close(s->bdrv);
        bdrv_delete(s->bdrv);
    }
    mem_free(s->storage);
    mem_free(s);
}

// Latches the control pins for the I/O calls that follow. ce and wp are active low: the chip is
// selected while ce is 0, and programs and erases take effect while wp is nonzero.
void nand_pins_set(NANDChipState *s, int cle, int ale, int ce, int wp, int gnd)
{
    s->cle = cle;
    s->ale = ale;
    s->ce = ce;
    s->wp = wp;
    s->gnd = gnd;
    // Mirrors the pin into the byte that READSTATUS returns.
    if (wp)
        s->status |= NAND_STATUS_UNPROTECTED;
    else
        s->status &= ~NAND_STATUS_UNPROTECTED;
}

// The chip reports ready at all times, because loads, programs and erases finish within the call
// that starts them.
void nand_pins_get(NANDChipState *, int *rb) { *rb = 1; }

// One write cycle, whose meaning depends on the latched pins: a command with cle high, an address
// byte with ale high, and data for a program with both low.
void nand_io_write(NANDChipState *s, uint8_t value)
{
    int v = value;
    // Any write ends a sequential read, so the next page load uses the address as given instead of
    // advancing it.
    s->continued = 0;
    if (!s->ce && s->cle) {
        if (large_page(s)) {
            // The closing opcode of a large-page read. It must not reach the code below, which
            // would replace READ0 and clear the address before the page is loaded.
            if (s->cmd == CMD_READ0 && v == CMD_LPREAD2)
                return;
            if (v == CMD_RANDOMREAD1) {
                // Drops the column and keeps the page, then restarts the cycle count so that the
                // next two address bytes fill the column bits. The current command stays in place
                // until RANDOMREAD2 arrives.
                s->addr &= ~((1u << s->addr_shift) - 1);
                s->addrlen = 0;
                return;
            }
        }
        if (v == CMD_READ0) {
            s->offset = 0;
        } else if (v == CMD_READ1) {
            // The three read opcodes are one command with different starting points: the page's
            // start, its byte 256, and its OOB area. Folding them into READ0 lets the rest of the
            // code test for a single value.
            s->offset = 0x100;
            v = CMD_READ0;
        } else if (v == CMD_READ2) {
            s->offset = int(page_size(s));
            v = CMD_READ0;
        }
        s->cmd = v;
        // These opcodes act at once. READ0, READID and PAGEPROGRAM1 are just recorded and run when
        // their address cycles arrive.
        switch (s->cmd) {
        case CMD_READSTATUS:
        case CMD_PAGEPROGRAM2:
        case CMD_BLOCKERASE1:
        case CMD_BLOCKERASE2:
        case CMD_NOSERIALREAD2:
        case CMD_RANDOMREAD2:
        case CMD_RESET:
            nand_command(s);
            break;
        default:
            break;
        }
        // Must follow nand_command, since program and erase have just used the address.
        // RANDOMREAD2 keeps it so that another RANDOMREAD1 can pick a new column in the same page.
        if (s->cmd != CMD_RANDOMREAD2) {
            s->addrlen = 0;
            s->addr = 0;
        }
    }
    if (s->ale) {
        if (s->addrlen < 4)  // the address register has four cycles' room
            s->addr |= uint32_t(value) << (s->addrlen * 8);
        s->addrlen++;
        if (s->addrlen == 1 && s->cmd == CMD_READID)
            nand_command(s);
        // Tested for equality so that the command runs once, on the cycle that completes the
        // address: two column and two row bytes for large pages, one and two for small. A fourth
        // byte on a small-page part still extends the page number.
        if (s->addrlen == (large_page(s) ? 4 : 3) && (s->cmd == CMD_READ0 || s->cmd == CMD_PAGEPROGRAM1))
            nand_command(s);
    }
    if (!s->cle && !s->ale && s->cmd == CMD_PAGEPROGRAM1) {
        // Data beyond the page and its OOB area is dropped, so a long burst cannot run past the
        // page's room in the buffer.
        if (s->iolen >= 0 && uint32_t(s->iolen) < page_with_oob(s))
            s->io[s->iolen++] = value;
    } else if (!s->cle && !s->ale && s->cmd == CMD_COPYBACKPRG1) {
        uint32_t column = column_of(s, s->addr);
        if (column < page_with_oob(s) && s->iolen >= 0 && uint64_t(s->iolen) + column < sizeof s->io) {
            s->io[uint32_t(s->iolen) + column] = value;
            s->addr++;
        }
    }
}

uint8_t nand_io_read(NANDChipState *s)
{
    // The first read after the address loads its page; reading on past the buffer loads the next
    // page from its start, as the chip's own page counter would.
    if (!s->iolen && s->cmd == CMD_READ0) {
        // Advances to the next page and clears the column: with a shift of 8, address 0x512
        // becomes 0x600.
        if (s->continued)
            s->addr = uint32_t((page_of(s, s->addr) + 1) << s->addr_shift);
        int offset = int(column_of(s, s->addr)) + s->offset;
        // The offset applies to the first page of a read; pages reached by reading on start at
        // column 0.
        s->offset = 0;
        load_for_read(s, s->addr, offset);
    }
    // A deselected chip and an empty buffer both read as 0, and neither moves the pointer.
    if (s->ce || s->iolen <= 0)
        return 0;
    if (s->ioaddr < s->io || s->ioaddr >= s->io + sizeof s->io) {
        s->iolen = 0;
        return 0;
    }
    s->iolen--;
    return *s->ioaddr++;
}
