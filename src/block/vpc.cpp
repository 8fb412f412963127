// The "vpc" driver: dynamic VHD images (a footer at the start and the end of the file, the
// dynamic disk header, a table of block positions, 2 MiB blocks each behind its sector bitmap),
// sector by sector, and their creation with a CHS geometry for the requested size.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "block/block-int.h"
#include "block/block.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"

namespace {

constexpr int VPC_FOOTER_SIZE = 512;
constexpr int VPC_DYN_HEADER_SIZE = 1024;
constexpr uint32_t VPC_DISK_DYNAMIC = 3, VPC_DISK_DIFFERENCING = 4;
constexpr uint32_t VPC_BLOCK_SIZE = 0x200000;
// The largest disk that a 16-bit cylinder count, 16 heads and 255 sectors per track can describe:
// 267382800 sectors, about 127.5 GiB. calculate_geometry refuses anything above it.
constexpr int64_t VPC_MAX_SECTORS = 65535LL * 16 * 255;
// Seconds from 1970-01-01 to 2000-01-01, where VHD time stamps start.
constexpr int64_t VPC_TIME_BASE = 946684800;

// Footer field offsets.
enum {
    FOOTER_FEATURES = 8,
    FOOTER_VERSION = 12,
    FOOTER_DATA_OFFSET = 16,
    FOOTER_TIMESTAMP = 24,
    FOOTER_CREATOR_APP = 28,
    FOOTER_CREATOR_VER = 32,
    FOOTER_CREATOR_OS = 36,
    FOOTER_ORIG_SIZE = 40,
    FOOTER_SIZE = 48,
    FOOTER_CYLS = 56,
    FOOTER_HEADS = 58,
    FOOTER_SECS = 59,
    FOOTER_TYPE = 60,
    FOOTER_CHECKSUM = 64,
};
// Dynamic header field offsets.
enum {
    DYN_DATA_OFFSET = 8,
    DYN_TABLE_OFFSET = 16,
    DYN_VERSION = 24,
    DYN_MAX_TABLE_ENTRIES = 28,
    DYN_BLOCK_SIZE = 32,
    DYN_CHECKSUM = 36,
};

// State of one open image. Positions are byte offsets in the file, except in bat, which counts in
// 512-byte sectors.
struct VpcState {
    BlockDeviceState *file;
    // The leading footer as read, checksum included. alloc_block writes it out again behind each
    // new block, so it has to stay unaltered after vpc_open.
    uint8_t footer[VPC_FOOTER_SIZE];
    // Where the next block will start: behind the table and behind the furthest allocated block.
    // alloc_block puts the trailing footer at the new value after it has moved this on.
    uint64_t free_data_offset;
    int32_t max_table_entries;
    // One entry per block, in host byte order after vpc_open: the sector at which the block's
    // bitmap starts, or 0xffffffff when the block has no space in the file.
    uint32_t *bat;
    uint64_t bat_offset;
    // The bitmap that vpc_write filled last, so that a run of sectors in one block writes it once.
    // All ones means none yet.
    uint64_t last_bitmap_offset;
    uint32_t block_size;
    uint32_t bitmap_size;
};

VpcState *state_of(BlockDeviceState *bs)
{
    return static_cast<VpcState *>(bs->driver_state);
}

// One's complement of the byte sum. The checksum field lies inside buf, so it must hold zero while
// the sum is taken.
uint32_t vpc_checksum(const uint8_t *buf, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum += buf[i];
    return ~sum;
}

int vpc_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && !memcmp(buf, "conectix", 8) ? 100 : 0;
}

// Failure exit of vpc_open once the file is open: it gives up the table and the file and clears
// both pointers, so no failed open leaves them behind in the state.
int refuse(VpcState *s, const char *filename, int err, const char *what)
{
    mem_free(s->bat);
    s->bat = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
    return image_refuse("vpc", filename, err, what);
}

int vpc_open(BlockDeviceState *bs, const char *filename, int flags)
{
    VpcState *s = state_of(bs);
    int ret = bdrv_file_open(&s->file, filename, flags);
    if (ret < 0)
        return ret;
    uint8_t *f = s->footer;
    if (bdrv_pread(s->file, 0, f, VPC_FOOTER_SIZE) != VPC_FOOTER_SIZE || memcmp(f, "conectix", 8))
        return refuse(s, filename, -1, "no VHD footer");
    uint32_t stored = load_be32(f + FOOTER_CHECKSUM);
    // The stored sum was taken with this field at zero, so it is cleared for the comparison and
    // put back afterwards; the footer is written to the file again later.
    store_be32(f + FOOTER_CHECKSUM, 0);
    // A wrong checksum gives a warning and the open goes on.
    if (vpc_checksum(f, VPC_FOOTER_SIZE) != stored)
        fprintf(stderr, "block-vpc: The header checksum of '%s' is incorrect.\n", bs->file_name);
    store_be32(f + FOOTER_CHECKSUM, stored);
    // Blocks missing from a differencing image belong to a parent image, while vpc_read answers
    // zeros for a missing block.
    if (load_be32(f + FOOTER_TYPE) == VPC_DISK_DIFFERENCING)
        return refuse(s, filename, -ENOTSUP, "differencing images are not supported");
    // The disk size comes from the geometry, not from the size field: 1004 cylinders, 12 heads and
    // 17 sectors per track give 204816 sectors.
    bs->total_sectors = int64_t(load_be16(f + FOOTER_CYLS)) * f[FOOTER_HEADS] * f[FOOTER_SECS];

    uint8_t d[VPC_DYN_HEADER_SIZE];
    uint64_t dyn_offset = load_be64(f + FOOTER_DATA_OFFSET);
    // The bound is tested first, so the offset fits the signed argument of bdrv_pread and the end
    // of the header does not overflow.
    if (dyn_offset > uint64_t(INT64_MAX) - VPC_DYN_HEADER_SIZE ||
        bdrv_pread(s->file, int64_t(dyn_offset), d, sizeof d) != int(sizeof d) || memcmp(d, "cxsparse", 8))
        return refuse(s, filename, -1, "no dynamic disk header");
    s->block_size = load_be32(d + DYN_BLOCK_SIZE);
    // The block size is a divisor in sector_offset, so zero must not get through, and a multiple
    // of 512 keeps a sector from straddling two blocks.
    if (s->block_size == 0 || s->block_size % 512)
        return refuse(s, filename, -EINVAL, "block size is not a non-zero multiple of 512");
    // One bit per 512-byte sector means one byte per 4096 bytes of block, rounded up to whole
    // sectors: a 2 MiB block needs 512 bytes.
    s->bitmap_size = ((s->block_size / 4096) + 511) & ~511u;
    uint32_t entries = load_be32(d + DYN_MAX_TABLE_ENTRIES);
    // Multiplied in 64 bits, so a huge entry count cannot wrap round to a small size and pass.
    if (uint64_t(entries) * 4 > IMAGE_MAX_TABLE_BYTES)
        return refuse(s, filename, -EFBIG, "block table too large");
    s->max_table_entries = int32_t(entries);
    s->bat_offset = load_be64(d + DYN_TABLE_OFFSET);
    int bat_bytes = int(entries * 4);
    // Past the end the file reads as zeros, which would place every block on the header.
    int64_t file_length = bdrv_getlength(s->file);
    // The first test keeps the subtraction in the second from going below zero, and subtracting
    // instead of adding keeps a huge bat_offset from wrapping.
    if (s->bat_offset > uint64_t(file_length) || uint64_t(bat_bytes) > uint64_t(file_length) - s->bat_offset)
        return refuse(s, filename, -EINVAL, "block table past the end of the file");
    s->bat = static_cast<uint32_t *>(mem_alloc(size_t(bat_bytes)));
    if (s->bat_offset > uint64_t(INT64_MAX) - uint64_t(bat_bytes) ||
        bdrv_pread(s->file, int64_t(s->bat_offset), s->bat, bat_bytes) != bat_bytes)
        return refuse(s, filename, -1, "block table cannot be read");
    // The first sector boundary behind the table: a table at 1536 with 51 entries ends at 1740, so
    // data may start at 2048.
    s->free_data_offset = (s->bat_offset + uint64_t(bat_bytes) + 511) & ~uint64_t(511);
    for (uint32_t i = 0; i < entries; i++) {
        s->bat[i] = __builtin_bswap32(s->bat[i]);
        if (s->bat[i] != 0xffffffff) {
            // The end of this block in the file. Entry 4 gives 2048 + 512 + 2097152 = 2099712; the
            // largest such end becomes the place for the next block.
            uint64_t block_end = uint64_t(s->bat[i]) * 512 + s->bitmap_size + s->block_size;
            if (block_end > s->free_data_offset)
                s->free_data_offset = block_end;
        }
    }
    // No 32-bit table entry times 512 reaches this value, so the first vpc_write fills the bitmap
    // of its block.
    s->last_bitmap_offset = ~uint64_t(0);
    return 0;
}

// The file offset of the sector, or -1 when its block is not allocated.
int64_t sector_offset(VpcState *s, int64_t sector_num)
{
    uint64_t offset = uint64_t(sector_num) * 512;
    // With 2 MiB blocks, sector 5000 is byte 2560000: block 1, 462848 bytes into its data.
    uint64_t index = offset / s->block_size, in_block = offset % s->block_size;
    // The index is bounded before the table is read. A sector beyond the table counts as not
    // allocated, so it reads as zeros.
    if (index >= uint64_t(s->max_table_entries) || s->bat[index] == 0xffffffff)
        return -1;
    return int64_t(uint64_t(s->bat[index]) * 512 + s->bitmap_size + (in_block & ~uint64_t(511)));
}

// Marks all sectors of the block as present, including those not yet written. vpc_read goes by the
// table alone and does not look at the bitmap.
int write_bitmap(VpcState *s, uint64_t offset)
{
    auto *bitmap = static_cast<uint8_t *>(mem_alloc(s->bitmap_size));
    memset(bitmap, 0xff, s->bitmap_size);
    int ret = bdrv_pwrite_sync(s->file, int64_t(offset), bitmap, int(s->bitmap_size));
    mem_free(bitmap);
    return ret;
}

// Appends a block for the sector at free_data_offset and answers the sector's file offset, or -1.
// The caller must have found the block missing; an entry already in use is refused.
int64_t alloc_block(BlockDeviceState *bs, int64_t sector_num)
{
    VpcState *s = state_of(bs);
    if (sector_num < 0 || sector_num >= bs->total_sectors)
        return -1;
    uint64_t index = uint64_t(sector_num) * 512 / s->block_size;
    // A footer geometry larger than the table leaves sectors with no entry to allocate.
    if (index >= uint64_t(s->max_table_entries) || s->bat[index] != 0xffffffff)
        return -1;
    uint64_t old_free = s->free_data_offset;
    // The start must fit a 32-bit sector number, and 0xffffffff is taken as the mark for a missing
    // block, so 0xfffffffe is the last one usable.
    if (old_free / 512 > 0xfffffffeu)
        return -1;
    s->bat[index] = uint32_t(old_free / 512);
    write_bitmap(s, old_free);
    s->free_data_offset += s->bitmap_size + s->block_size;
    uint8_t entry[4];
    store_be32(entry, s->bat[index]);
    // The footer goes behind the new block first and the table entry follows, so the table in the
    // file does not name the block before a footer stands behind it.
    if (bdrv_pwrite_sync(s->file, int64_t(s->free_data_offset), s->footer, VPC_FOOTER_SIZE) < 0 ||
        bdrv_pwrite_sync(s->file, int64_t(s->bat_offset + 4 * index), entry, 4) < 0) {
        s->free_data_offset = old_free;
        return -1;
    }
    return sector_offset(s, sector_num);
}

int vpc_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    VpcState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++, buf += 512) {
        int64_t offset = sector_offset(s, sector_num + i);
        if (offset < 0)
            memset(buf, 0, 512);
        else if (bdrv_pread(s->file, offset, buf, 512) != 512)
            return -1;
    }
    return 0;
}

// Goes sector by sector, because neighbouring sectors can lie in different blocks and each may
// need an allocation. After a failure the earlier sectors stay written.
int vpc_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    VpcState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++, buf += 512) {
        int64_t offset = sector_offset(s, sector_num + i);
        if (offset < 0) {
            offset = alloc_block(bs, sector_num + i);
            if (offset < 0)
                return -1;
        }
        uint64_t index = uint64_t(sector_num + i) * 512 / s->block_size;
        uint64_t bitmap_offset = uint64_t(s->bat[index]) * 512;
        if (bitmap_offset != s->last_bitmap_offset) {
            write_bitmap(s, bitmap_offset);
            s->last_bitmap_offset = bitmap_offset;
        }
        if (bdrv_pwrite(s->file, offset, buf, 512) != 512)
            return -1;
    }
    return 0;
}

// Writes nothing: alloc_block has already stored the table entries and the trailing footer in the
// file.
void vpc_close(BlockDeviceState *bs)
{
    VpcState *s = state_of(bs);
    mem_free(s->bat);
    s->bat = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
}

// The CHS geometry VHD gives a disk of total sectors; false when the disk is too large.
bool calculate_geometry(int64_t total, uint16_t *cyls, uint8_t *heads, uint8_t *secs)
{
    if (total > VPC_MAX_SECTORS)
        return false;
    int64_t cyls_times_heads;
    int h, spt;
    // Above 66059280 sectors, 63 sectors per track would need more than 65535 cylinders, so 255
    // are used.
    if (total > 65535LL * 16 * 63) {
        spt = 255;
        h = 16;
        cyls_times_heads = total / spt;
    } else {
        spt = 17;
        cyls_times_heads = total / spt;
        // Enough heads, rounded up, to stay within 1024 cylinders. 204800 sectors give 12047
        // tracks and 12 heads; a disk that needs more than 16 heads goes on to 31 and then 63
        // sectors per track.
        h = int((cyls_times_heads + 1023) / 1024);
        if (h < 4)
            h = 4;
        if (cyls_times_heads >= int64_t(h) * 1024 || h > 16) {
            spt = 31;
            h = 16;
            cyls_times_heads = total / spt;
        }
        if (cyls_times_heads >= int64_t(h) * 1024) {
            spt = 63;
            h = 16;
            cyls_times_heads = total / spt;
        }
    }
    *cyls = uint16_t(cyls_times_heads / h);
    *heads = uint8_t(h);
    *secs = uint8_t(spt);
    return true;
}

ImageOptionParam vpc_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {nullptr, 0, {0}, nullptr},
};

int vpc_create(const char *filename, ImageOptionParam *options)
{
    int64_t total = 0;
    for (; options && options->name; options++)
        if (!strcmp(options->name, "size"))
            total = int64_t(options->value.n / 512);
    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -EIO;
    uint16_t cyls = 0;
    uint8_t heads = 0, secs = 0;
    if (total > 0) {
        // The divisions round down, so a geometry can fall short of the request: 204800 sectors
        // give 1003 * 12 * 17 = 204612. The request grows until the result covers it, here 204816.
        // At VPC_MAX_SECTORS the geometry is exact, so the search ends there at the latest.
        for (int64_t want = total;; want++) {
            if (!calculate_geometry(want, &cyls, &heads, &secs)) {
                close(fd);
                return -EFBIG;
            }
            if (int64_t(cyls) * heads * secs >= total)
                break;
        }
        total = int64_t(cyls) * heads * secs;
    }
    uint8_t f[VPC_FOOTER_SIZE] = {};
    memcpy(f, "conectix", 8);
    store_be32(f + FOOTER_FEATURES, 2);
    store_be32(f + FOOTER_VERSION, 0x00010000);
    store_be64(f + FOOTER_DATA_OFFSET, VPC_FOOTER_SIZE);
    store_be32(f + FOOTER_TIMESTAMP, uint32_t(time(nullptr) - VPC_TIME_BASE));
    memcpy(f + FOOTER_CREATOR_APP, "orva", 4);
    f[FOOTER_CREATOR_VER] = 0;
    f[FOOTER_CREATOR_VER + 1] = 5;
    f[FOOTER_CREATOR_VER + 2] = 0;
    f[FOOTER_CREATOR_VER + 3] = 3;
    memcpy(f + FOOTER_CREATOR_OS, "Wi2k", 4);
    store_be64(f + FOOTER_ORIG_SIZE, uint64_t(total) * 512);
    store_be64(f + FOOTER_SIZE, uint64_t(total) * 512);
    f[FOOTER_CYLS] = uint8_t(cyls >> 8);
    f[FOOTER_CYLS + 1] = uint8_t(cyls);
    f[FOOTER_HEADS] = heads;
    f[FOOTER_SECS] = secs;
    store_be32(f + FOOTER_TYPE, VPC_DISK_DYNAMIC);
    // Taken after the other fields are set and while the checksum field is still zero.
    store_be32(f + FOOTER_CHECKSUM, vpc_checksum(f, sizeof f));

    // A 2 MiB block has 4096 sectors. Adding a full 4096 gives an exact multiple one spare entry,
    // and an empty disk still gets one: 0 gives 1, 4095 gives 1, 4096 gives 2.
    int64_t entries = (total + 4096) / 4096;
    // Padded to whole sectors, so the trailing footer starts just where vpc_open will place the
    // first block.
    int64_t bat_bytes = (entries * 4 + 511) & ~int64_t(511);
    const int64_t bat_offset = VPC_FOOTER_SIZE + VPC_DYN_HEADER_SIZE;
    auto *bat = static_cast<uint8_t *>(mem_alloc(size_t(bat_bytes)));
    memset(bat, 0xff, size_t(bat_bytes));

    uint8_t d[VPC_DYN_HEADER_SIZE] = {};
    memcpy(d, "cxsparse", 8);
    store_be64(d + DYN_DATA_OFFSET, 0xFFFFFFFF);
    store_be64(d + DYN_TABLE_OFFSET, uint64_t(bat_offset));
    store_be32(d + DYN_VERSION, 0x00010000);
    store_be32(d + DYN_MAX_TABLE_ENTRIES, uint32_t(entries));
    store_be32(d + DYN_BLOCK_SIZE, VPC_BLOCK_SIZE);
    store_be32(d + DYN_CHECKSUM, vpc_checksum(d, sizeof d));

    // The dynamic header goes last. If an earlier write fails, the file has no header and vpc_open
    // refuses it. A short write counts as a failure.
    bool ok = pwrite(fd, f, sizeof f, 0) == ssize_t(sizeof f) &&
              pwrite(fd, f, sizeof f, bat_offset + bat_bytes) == ssize_t(sizeof f) &&
              pwrite(fd, bat, size_t(bat_bytes), bat_offset) == ssize_t(bat_bytes) &&
              pwrite(fd, d, sizeof d, VPC_FOOTER_SIZE) == ssize_t(sizeof d);
    mem_free(bat);
    // An error of a delayed write may be reported only by close, so it counts as well.
    if (close(fd) < 0)
        ok = false;
    return ok ? 0 : -EIO;
}

BlockDriver bdrv_vpc = {
    .format_name = "vpc",
    .instance_size = sizeof(VpcState),
    .probe = vpc_probe,
    .open = vpc_open,
    .read = vpc_read,
    .write = vpc_write,
    .close = vpc_close,
    .create = vpc_create,
    .create_options = vpc_create_options,
};

void bdrv_vpc_init(void)
{
    bdrv_register(&bdrv_vpc);
}

// Runs when the program is loaded and just queues bdrv_vpc_init; the driver is registered when the
// block modules are initialised.
__attribute__((constructor(BLOCK_INIT_PRIORITY_VPC))) void vpc_module_register(void)
{
    module_init_add(bdrv_vpc_init, MODULE_INIT_BLOCK);
}

} // namespace
