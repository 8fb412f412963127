// The read-only "bochs" driver: growing redo-log images (a 512-byte header, a catalog of extent
// slots, each slot a sector bitmap followed by the extent's sectors).
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "block/block-int.h"
#include "block/block.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "core/cutils.h"
#include "core/module.h"

namespace {

// Serves reads from a growing redo-log image. Opening checks the header, bounds each number that
// later arithmetic depends on and loads the catalog into memory. A read then takes one sector at a
// time: catalog entry, slot position, bitmap bit, data. Sectors the image does not hold come back
// as zeros. The state is filled at open, and reads only look at it until close.
constexpr char BOCHS_MAGIC[] = "Bochs Virtual HD Image";
constexpr char BOCHS_TYPE[] = "Redolog";
constexpr char BOCHS_SUBTYPE[] = "Growing";
enum : uint32_t { BOCHS_VERSION_1 = 0x00010000, BOCHS_VERSION_2 = 0x00020000 };
constexpr int BOCHS_HEADER_SIZE = 512;

struct BochsState {
    int fd;
    // Kept in the file's little-endian order; read_sector converts an entry when it looks it up.
    uint32_t *catalog;
    uint32_t catalog_entries;
    // Slot 0 starts right after the catalog: a 512-byte header and 16 entries put it at 512 + 64 =
    // 576.
    uint64_t slots_offset;
    uint32_t bitmap_sectors;
    uint32_t extent_sectors;
    uint32_t extent_bytes;
};

BochsState *state_of(BlockDeviceState *bs)
{
    return static_cast<BochsState *>(bs->driver_state);
}

// The field at offset compares equal to text as a terminated string within width bytes.
bool field_is(const uint8_t *header, int offset, int width, const char *text)
{
    // The bounded length test comes first, so strcmp never runs past a field that has no
    // terminator.
    return strnlen(reinterpret_cast<const char *>(header + offset), size_t(width)) < size_t(width) &&
           !strcmp(reinterpret_cast<const char *>(header + offset), text);
}

bool header_matches(const uint8_t *h)
{
    uint32_t version = load_le32(h + 64);
    return field_is(h, 0, 32, BOCHS_MAGIC) && field_is(h, 32, 16, BOCHS_TYPE) && field_is(h, 48, 16, BOCHS_SUBTYPE) &&
           (version == BOCHS_VERSION_1 || version == BOCHS_VERSION_2);
}

int bochs_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The size test must come first, because header_matches reads up to byte 67 without knowing
    // the buffer's length.
    return buf_size >= BOCHS_HEADER_SIZE && header_matches(buf) ? 100 : 0;
}

int refuse(BochsState *s, const char *filename, int err, const char *what)
{
    mem_free(s->catalog);
    s->catalog = nullptr;
    close(s->fd);
    s->fd = -1;
    return image_refuse("bochs", filename, err, what);
}

int bochs_open(BlockDeviceState *bs, const char *filename, int)
{
    BochsState *s = state_of(bs);
    s->fd = image_open_host_file(filename, true);
    if (s->fd < 0)
        return -1;
    bs->read_only = 1;
    uint8_t h[BOCHS_HEADER_SIZE];
    if (!image_pread_full(s->fd, h, sizeof h, 0))
        return refuse(s, filename, -EINVAL, "header cannot be read");
    if (!header_matches(h))
        return refuse(s, filename, -EINVAL, "not a growing redo-log image of version 1 or 2");
    // The version decides where the 64-bit disk size lies: byte 84 in version 1, byte 88 in
    // version 2.
    uint64_t disk_size = load_le64(h + (load_le32(h + 64) == BOCHS_VERSION_1 ? 84 : 88));
    uint32_t header_size = load_le32(h + 68);
    s->catalog_entries = load_le32(h + 72);
    uint32_t bitmap_size = load_le32(h + 76);
    s->extent_bytes = load_le32(h + 80);
    // read_sector divides by the extent size, and a bitmap size of 0 would wrap in the rounding
    // further down.
    if (s->extent_bytes == 0)
        return refuse(s, filename, -EINVAL, "extent size is 0");
    if (bitmap_size == 0)
        return refuse(s, filename, -EINVAL, "bitmap size is 0");
    if (disk_size > uint64_t(INT64_MAX))
        return refuse(s, filename, -EFBIG, "disk size too large");
    // Computed in 64 bits: 0x40000000 entries times 4 would wrap to 0 in 32 bits and pass the
    // limit.
    uint64_t catalog_bytes = uint64_t(s->catalog_entries) * 4;
    if (catalog_bytes > IMAGE_MAX_TABLE_BYTES)
        return refuse(s, filename, -EFBIG, "catalog too large");
    // Beyond its catalog an image holds nothing: a larger disk size is a damaged header, and
    // would make a device larger than this process can track.
    if (disk_size > uint64_t(s->catalog_entries) * s->extent_bytes)
        return refuse(s, filename, -EINVAL, "disk size larger than the catalog covers");
    // Rounds up to whole sectors without an addition that could wrap: 512 bytes give 1, 513 give
    // 2.
    s->bitmap_sectors = 1 + (bitmap_size - 1) / 512;
    s->extent_sectors = 1 + (s->extent_bytes - 1) / 512;
    // One bitmap sector has bits for 4096 data sectors. This check keeps the bitmap byte that
    // read_sector picks inside the slot's bitmap.
    if (uint64_t(s->bitmap_sectors) * 512 * 8 < s->extent_sectors)
        return refuse(s, filename, -EINVAL, "bitmap smaller than its extent");
    // Stored in the state before it is filled, so that refuse frees it when the read fails.
    s->catalog = static_cast<uint32_t *>(mem_alloc(size_t(catalog_bytes)));
    if (!image_pread_full(s->fd, s->catalog, size_t(catalog_bytes), header_size))
        return refuse(s, filename, -EINVAL, "catalog cannot be read");
    s->slots_offset = uint64_t(header_size) + catalog_bytes;
    bs->total_sectors = int64_t(disk_size / 512);
    return 0;
}

// With 4096-byte extents and a one-sector bitmap, sector 19 is byte 9728: extent 2, k = 3. If the
// catalog gives slot 5, the slot starts 5 * 9 * 512 = 23040 bytes after slots_offset, its bit is
// bit 3 of the first bitmap byte, and its data lies 512 * (1 + 3) = 2048 bytes into the slot.
int read_sector(BochsState *s, uint64_t sector, uint8_t *buf)
{
    uint64_t byte = sector * 512;
    uint64_t extent = byte / s->extent_bytes;
    uint64_t k = (byte % s->extent_bytes) / 512;
    // An extent past the catalog is treated like an entry of 0xffffffff: it has no slot and reads
    // as zeros.
    uint32_t slot = extent < s->catalog_entries ? load_le32(reinterpret_cast<uint8_t *>(s->catalog + extent)) : 0xffffffff;
    if (slot == 0xffffffff) {
        memset(buf, 0, 512);
        return 0;
    }
    // Slot positions are products of file-controlled numbers: they must stay in a file offset.
    uint64_t slot_sectors = uint64_t(s->bitmap_sectors) + s->extent_sectors, slot_start;
    // Stopping at half the largest offset leaves room for the bitmap and data offsets added below.
    if (__builtin_mul_overflow(uint64_t(slot) * slot_sectors, uint64_t(512), &slot_start) ||
        __builtin_add_overflow(slot_start, s->slots_offset, &slot_start) || slot_start > uint64_t(INT64_MAX) / 2)
        return -1;
    uint8_t bits;
    if (!image_pread_full(s->fd, &bits, 1, slot_start + k / 8))
        return -1;
    // Bits count from the lowest: k = 10 is bit 2 of byte 1. A clear bit means the slot holds no
    // data for this sector.
    if (!(bits >> (k % 8) & 1)) {
        memset(buf, 0, 512);
        return 0;
    }
    return image_pread_full(s->fd, buf, 512, slot_start + 512 * (s->bitmap_sectors + k)) ? 0 : -1;
}

// Neighbouring sectors may lie in unrelated slots, so each is mapped on its own. On failure the
// sectors before it are already in buf.
int bochs_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    BochsState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++)
        if (read_sector(s, uint64_t(sector_num + i), buf + 512 * i) < 0)
            return -1;
    return 0;
}

void bochs_close(BlockDeviceState *bs)
{
    BochsState *s = state_of(bs);
    mem_free(s->catalog);
    s->catalog = nullptr;
    close(s->fd);
    s->fd = -1;
}

BlockDriver bdrv_bochs = {
    .format_name = "bochs",
    .instance_size = sizeof(BochsState),
    .probe = bochs_probe,
    .open = bochs_open,
    .read = bochs_read,
    .close = bochs_close,
};

void bdrv_bochs_init(void)
{
    bdrv_register(&bdrv_bochs);
}

// Runs before main and only queues bdrv_bochs_init; the driver is registered when the block module
// initializers run.
__attribute__((constructor(BLOCK_INIT_PRIORITY_BOCHS))) void bochs_module_register(void)
{
    module_init_add(bdrv_bochs_init, MODULE_INIT_BLOCK);
}

} // namespace
