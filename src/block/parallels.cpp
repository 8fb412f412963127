// The read-only "parallels" driver: disk images of version 2 ("WithoutFreeSpace"), a 64-byte
// header and a catalog of runs of sectors, each entry the file sector where its run starts.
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

// Recognises an image by its magic and version, copies its catalog into memory, and answers reads
// from that copy. Probing looks only at the buffer it is given; opening repeats the same test on
// the file and keeps the descriptor and the catalog in the driver state, where reads use them
// until close releases both. Registration takes two steps: a constructor queues the init function,
// which later hands the driver table to the block core.
constexpr char PARALLELS_MAGIC[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                                      'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};
constexpr uint32_t PARALLELS_VERSION = 2;
constexpr int PARALLELS_HEADER_SIZE = 64;

struct ParallelsState {
    int fd;
    uint32_t *catalog;
    uint32_t catalog_entries;
    uint32_t sectors_per_entry;
};

ParallelsState *state_of(BlockDeviceState *bs)
{
    return static_cast<ParallelsState *>(bs->driver_state);
}

int parallels_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size >= PARALLELS_HEADER_SIZE && !memcmp(buf, PARALLELS_MAGIC, 16) && load_le32(buf + 16) == PARALLELS_VERSION)
        return 100;
    return 0;
}

// Shared failure exit for open once the descriptor is held: it releases what open has gathered,
// resets both fields and passes on the result of image_refuse.
int refuse(ParallelsState *s, const char *filename, int err, const char *what)
{
    mem_free(s->catalog);
    s->catalog = nullptr;
    close(s->fd);
    s->fd = -1;
    return image_refuse("parallels", filename, err, what);
}

int parallels_open(BlockDeviceState *bs, const char *filename, int)
{
    ParallelsState *s = state_of(bs);
    s->fd = image_open_host_file(filename, true);
    if (s->fd < 0)
        return -1;
    bs->read_only = 1;
    uint8_t h[PARALLELS_HEADER_SIZE];
    if (!image_pread_full(s->fd, h, sizeof h, 0))
        return refuse(s, filename, -EINVAL, "header cannot be read");
    if (memcmp(h, PARALLELS_MAGIC, 16) || load_le32(h + 16) != PARALLELS_VERSION)
        return refuse(s, filename, -EINVAL, "not a version 2 image");
    s->sectors_per_entry = load_le32(h + 28);
    s->catalog_entries = load_le32(h + 32);
    // parallels_read divides by this value, so zero has to be refused here.
    if (s->sectors_per_entry == 0)
        return refuse(s, filename, -EINVAL, "sectors per catalog entry is 0");
    // Widened before multiplying: 0x40000000 entries times 4 would wrap to 0 in 32 bits and slip
    // under the limit.
    uint64_t catalog_bytes = uint64_t(s->catalog_entries) * 4;
    if (catalog_bytes > IMAGE_MAX_TABLE_BYTES)
        return refuse(s, filename, -EFBIG, "catalog too large");
    s->catalog = static_cast<uint32_t *>(mem_alloc(size_t(catalog_bytes)));
    // The entries stay in file byte order; parallels_read converts each one as it uses it.
    if (!image_pread_full(s->fd, s->catalog, size_t(catalog_bytes), PARALLELS_HEADER_SIZE))
        return refuse(s, filename, -EINVAL, "catalog cannot be read");
    bs->total_sectors = load_le32(h + 36);
    return 0;
}

int parallels_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    ParallelsState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++, buf += 512) {
        uint64_t sector = uint64_t(sector_num + i);
        // With 63 sectors per entry, sector 130 gives index 2 and offset 4; an entry of 1000 then
        // leads to file sector 1004.
        uint64_t index = sector / s->sectors_per_entry, offset = sector % s->sectors_per_entry;
        // A sector past the catalog's end is treated like an entry of 0 and reads as zeros.
        uint32_t entry = index < s->catalog_entries ? load_le32(reinterpret_cast<uint8_t *>(s->catalog + index)) : 0;
        if (entry == 0) {
            memset(buf, 0, 512);
            continue;
        }
        if (!image_pread_full(s->fd, buf, 512, (uint64_t(entry) + offset) * 512))
            return -1;
    }
    return 0;
}

void parallels_close(BlockDeviceState *bs)
{
    ParallelsState *s = state_of(bs);
    mem_free(s->catalog);
    s->catalog = nullptr;
    close(s->fd);
    s->fd = -1;
}

BlockDriver bdrv_parallels = {
    .format_name = "parallels",
    .instance_size = sizeof(ParallelsState),
    .probe = parallels_probe,
    .open = parallels_open,
    .read = parallels_read,
    .close = parallels_close,
};

void bdrv_parallels_init(void)
{
    bdrv_register(&bdrv_parallels);
}

__attribute__((constructor(BLOCK_INIT_PRIORITY_PARALLELS))) void parallels_module_register(void)
{
    module_init_add(bdrv_parallels_init, MODULE_INIT_BLOCK);
}

} // namespace
