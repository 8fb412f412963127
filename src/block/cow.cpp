// The "cow" driver: an overlay over a backing image with a fixed header naming the backing file,
// one bit per sector saying whether the overlay holds it, and the sectors at their natural
// positions. The header and bitmap stay memory-mapped, so setting a bit is a store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Overlays a backing image: a bitmap bit decides for each sector whether it is read from this file
// or from the backing device. Opening maps the header and bitmap, and the same mapping serves
// lookups and updates until close. Reads are split into runs of sectors with equal bits; writes
// store the data first and then set the bits. Creation lays down just the header and an empty
// bitmap, in the size that opening checks for.
constexpr uint32_t COW_MAGIC = 0x4F4F4F4D;
constexpr uint32_t COW_VERSION = 2;
constexpr int COW_HEADER_SIZE = 1048;
// The name field takes 1024 bytes, from 8 to 1031, right before the modification time.
constexpr int COW_BACKING_FILE_OFFSET = 8;
constexpr int COW_MTIME_OFFSET = 1032;
constexpr int COW_DISK_SIZE_OFFSET = 1036;
constexpr int COW_SECTOR_SIZE_OFFSET = 1044;
// The bitmap is mapped into this 32-bit process: a disk needing more is refused.
constexpr uint64_t COW_MAX_BITMAP_BYTES = 256u << 20;

struct CowState {
    int fd;
    // Points into mapping, just past the header; only mapping is passed to munmap.
    uint8_t *bitmap;
    uint8_t *mapping;
    size_t mapping_size;
    uint64_t data_offset;
};

CowState *state_of(BlockDeviceState *bs)
{
    return static_cast<CowState *>(bs->driver_state);
}

int cow_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size >= COW_HEADER_SIZE && load_be32(buf) == COW_MAGIC && load_be32(buf + 4) == COW_VERSION)
        return 100;
    return 0;
}

// Used only while no mapping exists, so the descriptor is all there is to give back.
int refuse(CowState *s, const char *filename, int err, const char *what)
{
    close(s->fd);
    s->fd = -1;
    return image_refuse("cow", filename, err, what);
}

int cow_open(BlockDeviceState *bs, const char *filename, int)
{
    CowState *s = state_of(bs);
    s->fd = open_cloexec(filename, O_RDWR | O_LARGEFILE);
    bool writable = s->fd >= 0;
    // A file that cannot be opened for writing is tried again read-only; writable then decides
    // both the mapping's protection and the device's read_only flag.
    if (!writable)
        s->fd = open_cloexec(filename, O_RDONLY | O_LARGEFILE);
    if (s->fd < 0)
        return -1;
    uint8_t h[COW_HEADER_SIZE];
    if (!image_pread_full(s->fd, h, sizeof h, 0) || load_be32(h) != COW_MAGIC || load_be32(h + 4) != COW_VERSION)
        return refuse(s, filename, -1, "not a cow image of version 2");
    uint64_t disk_size = load_be64(h + COW_DISK_SIZE_OFFSET);
    uint64_t sectors = disk_size / 512;
    // Rounds up to whole bytes: 9 sectors need 2.
    uint64_t bitmap_bytes = (sectors + 7) / 8;
    // The limit of 256 MiB holds bits for 2^31 sectors, a disk of 1 TiB.
    if (bitmap_bytes > COW_MAX_BITMAP_BYTES)
        return refuse(s, filename, -EFBIG, "disk size too large for its bitmap");
    s->mapping_size = size_t(COW_HEADER_SIZE + bitmap_bytes);
    // Mapping past the end of the file would fault on the first bitmap access.
    struct stat st;
    if (fstat(s->fd, &st) < 0 || uint64_t(st.st_size) < s->mapping_size)
        return refuse(s, filename, -EINVAL, "file shorter than its header and bitmap");
    // The mapping is shared so that bits set in memory reach the file. Without PROT_WRITE a store
    // would fault, which is why such a device is marked read-only below.
    void *map = mmap(nullptr, s->mapping_size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, s->fd, 0);
    if (map == MAP_FAILED)
        return refuse(s, filename, -1, "header and bitmap cannot be mapped");
    bs->total_sectors = int64_t(sectors);
    if (!writable)
        bs->read_only = 1;
    char *name = reinterpret_cast<char *>(h + COW_BACKING_FILE_OFFSET);
    // Ends the name inside its field even if the file fills all 1024 bytes.
    name[1023] = 0;
    str_copy_bounded(bs->backing_file, sizeof bs->backing_file, name);
    s->mapping = static_cast<uint8_t *>(map);
    s->bitmap = s->mapping + COW_HEADER_SIZE;
    // Data starts at the next multiple of 512. A 1 GiB disk has 262144 bitmap bytes, so
    // mapping_size is 263192 and the data begins at 263680.
    s->data_offset = (uint64_t(s->mapping_size) + 511) & ~uint64_t(511);
    return 0;
}

// Bits count from the lowest in each byte: sector 13 is bit 5 of byte 1.
bool bit_of(const CowState *s, int64_t sector)
{
    return s->bitmap[sector / 8] >> (sector % 8) & 1;
}

// Sectors from sector on, at most n, whose bits equal the first one's.
int run_length(const CowState *s, int64_t sector, int n)
{
    // Read without looking at n, so callers must ask for at least one sector.
    bool first = bit_of(s, sector);
    int k = 1;
    while (k < n && bit_of(s, sector + k) == first)
        k++;
    return k;
}

// The answer is the first sector's bit, and pnum says how many sectors from there share it.
int cow_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    CowState *s = state_of(bs);
    if (nb_sectors <= 0) {
        *pnum = 0;
        return 0;
    }
    *pnum = run_length(s, sector_num, nb_sectors);
    return bit_of(s, sector_num);
}

int cow_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    CowState *s = state_of(bs);
    while (nb_sectors > 0) {
        // Each run has a single source, so it takes one read or one fill however long it is.
        int k = run_length(s, sector_num, nb_sectors);
        if (bit_of(s, sector_num)) {
            // Sectors keep their own position in the data area, with no packing: sector 10 is
            // always 5120 bytes past data_offset.
            if (!image_pread_full(s->fd, buf, size_t(k) * 512, s->data_offset + uint64_t(sector_num) * 512))
                return -1;
        } else if (bs->backing_device) {
            if (bdrv_read(bs->backing_device, sector_num, buf, k) < 0)
                return -1;
        } else {
            // Without a backing device, a sector the overlay lacks reads as zeros.
            memset(buf, 0, size_t(k) * 512);
        }
        sector_num += k;
        buf += size_t(k) * 512;
        nb_sectors -= k;
    }
    return 0;
}

int cow_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    CowState *s = state_of(bs);
    size_t bytes = size_t(nb_sectors) * 512;
    off_t at = off_t(s->data_offset + uint64_t(sector_num) * 512);
    // The data goes first: if this write fails or is short, the bits stay as they were, and
    // sectors the overlay did not hold are still read from their old source.
    if (pwrite(s->fd, buf, bytes, at) != ssize_t(bytes))
        return -1;
    // Bits are only ever set here, so a sector once held by the overlay stays there.
    for (int64_t i = sector_num; i < sector_num + nb_sectors; i++)
        s->bitmap[i / 8] |= uint8_t(1u << (i % 8));
    return 0;
}

void cow_flush(BlockDeviceState *bs)
{
    fd_sync_data(state_of(bs)->fd);
}

void cow_close(BlockDeviceState *bs)
{
    CowState *s = state_of(bs);
    if (s->mapping)
        munmap(s->mapping, s->mapping_size);
    s->mapping = s->bitmap = nullptr;
    close(s->fd);
    s->fd = -1;
}

// The entry with a null name ends the table; the loop in cow_create stops on it.
ImageOptionParam cow_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {"backing_file", IMAGE_OPT_STRING, {0}, "File name of a base image"},
    {nullptr, 0, {0}, nullptr},
};

int cow_create(const char *filename, ImageOptionParam *options)
{
    int64_t sectors = 0;
    const char *backing_file = nullptr;
    for (; options && options->name; options++) {
        // A size is cut to whole sectors, 1000 bytes becoming 1. Without a size option the disk
        // has 0 sectors.
        if (!strcmp(options->name, "size"))
            sectors = int64_t(options->value.n / 512);
        else if (!strcmp(options->name, "backing_file"))
            backing_file = options->value.s;
    }
    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -1;
    uint8_t h[COW_HEADER_SIZE] = {};
    store_be32(h, COW_MAGIC);
    store_be32(h + 4, COW_VERSION);
    if (backing_file) {
        // Opened only to record its modification time. If that fails the field stays 0 and
        // creation goes on.
        int bfd = open_cloexec(backing_file, O_RDONLY);
        struct stat st;
        if (bfd >= 0) {
            if (fstat(bfd, &st) == 0)
                store_be32(h + COW_MTIME_OFFSET, uint32_t(st.st_mtime));
            close(bfd);
        }
        str_copy_bounded(reinterpret_cast<char *>(h + COW_BACKING_FILE_OFFSET), 1024, backing_file);
    }
    store_be64(h + COW_DISK_SIZE_OFFSET, uint64_t(sectors) * 512);
    store_be32(h + COW_SECTOR_SIZE_OFFSET, 512);
    int ret = 0;
    // Extending the file fills the bitmap with zeros, so a new overlay holds no sector. The length
    // equals the mapping_size that cow_open computes, which it requires the file to have; the data
    // area appears as sectors are written.
    if (write(fd, h, sizeof h) != ssize_t(sizeof h) ||
        ftruncate(fd, off_t(COW_HEADER_SIZE + (uint64_t(sectors) + 7) / 8)) < 0)
        ret = -1;
    close(fd);
    return ret;
}

BlockDriver bdrv_cow = {
    .format_name = "cow",
    .instance_size = sizeof(CowState),
    .probe = cow_probe,
    .open = cow_open,
    .read = cow_read,
    .write = cow_write,
    .close = cow_close,
    .create = cow_create,
    .flush = cow_flush,
    .is_allocated = cow_is_allocated,
    .create_options = cow_create_options,
};

void bdrv_cow_init(void)
{
    bdrv_register(&bdrv_cow);
}

// Only queues bdrv_cow_init before main, leaving registration to the block module initializers.
__attribute__((constructor(BLOCK_INIT_PRIORITY_COW))) void cow_module_register(void)
{
    module_init_add(bdrv_cow_init, MODULE_INIT_BLOCK);
}

} // namespace
