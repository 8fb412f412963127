// The read-only "cloop" driver: compressed loop images of version 2.0 (a shell preamble, the
// block size and count, n + 1 offsets of zlib-compressed blocks), one block kept decompressed.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "block/block-int.h"
#include "block/block.h"
#include "block/chunk-inflate.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "core/cutils.h"
#include "core/module.h"

namespace {

// Serves reads from a compressed loop image by inflating whole blocks and copying sectors out of
// them. Opening validates the block size and the complete offset table, then sizes one packed and
// one unpacked buffer for all later reads. A read loads the block holding each sector unless it is
// the one already unpacked. Because reads share these buffers, the zlib stream and the cached
// block number, they must not overlap.
constexpr char CLOOP_PREAMBLE[] = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
// Leaves out the terminating zero, which is not part of the file's text.
constexpr int CLOOP_PREAMBLE_SIZE = sizeof CLOOP_PREAMBLE - 1;
static_assert(CLOOP_PREAMBLE_SIZE == 83);
// The block size is at byte 128, the block count at 132 and the offset table starts at 136.
constexpr int CLOOP_HEADER_OFFSET = 128;

struct CloopState {
    int fd;
    uint32_t block_size;
    uint32_t block_count;
    // Holds block_count + 1 entries in host byte order once open succeeds; block i lies between
    // entries i and i + 1.
    uint64_t *offsets;
    uint32_t sectors_per_block;
    // The block now in unpacked_buffer; block_count, which is no valid index, stands for none.
    uint32_t cached_block;
    uint8_t *packed_buffer;
    uint8_t *unpacked_buffer;
    ChunkInflater inflater;
};

CloopState *state_of(BlockDeviceState *bs)
{
    return static_cast<CloopState *>(bs->driver_state);
}

// A buffer shorter than the preamble is compared over the bytes it has.
int cloop_probe(const uint8_t *buf, int buf_size, const char *)
{
    int n = buf_size < CLOOP_PREAMBLE_SIZE ? buf_size : CLOOP_PREAMBLE_SIZE;
    return n >= 0 && !memcmp(buf, CLOOP_PREAMBLE, size_t(n)) ? 2 : 0;
}

// Serves both close and an open that failed part way, so it copes with a stream not yet started
// and clears what it frees.
void release(CloopState *s)
{
    chunk_inflater_close(&s->inflater);
    mem_free(s->offsets);
    mem_free(s->packed_buffer);
    mem_free(s->unpacked_buffer);
    s->offsets = nullptr;
    s->packed_buffer = s->unpacked_buffer = nullptr;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int cloop_open(BlockDeviceState *bs, const char *filename, int)
{
    CloopState *s = state_of(bs);
    s->fd = image_open_host_file(filename, false);
    if (s->fd < 0)
        return s->fd;
    bs->read_only = 1;
    int ret;
    uint8_t head[8];
    off_t file_size = lseek(s->fd, 0, SEEK_END);
    if (!image_pread_full(s->fd, head, sizeof head, CLOOP_HEADER_OFFSET)) {
        ret = image_refuse("cloop", filename, -EINVAL, "header cannot be read");
        goto fail;
    }
    s->block_size = load_be32(head);
    s->block_count = load_be32(head + 4);
    // Whole sectors per block are needed by the copy in cloop_read, and a zero size would make it
    // divide by zero.
    if (s->block_size == 0 || s->block_size % 512) {
        ret = image_refuse("cloop", filename, -EINVAL, "block size is not a non-zero multiple of 512");
        goto fail;
    }
    if (s->block_size > IMAGE_MAX_TABLE_BYTES) {
        ret = image_refuse("cloop", filename, -EFBIG, "block size too large");
        goto fail;
    }
    // n + 1 offsets: the count must leave room for the one past the last block.
    if (s->block_count == UINT32_MAX || (uint64_t(s->block_count) + 1) * 8 > IMAGE_MAX_TABLE_BYTES) {
        ret = image_refuse("cloop", filename, -EFBIG, "block count too large");
        goto fail;
    }
    {
        // These locals live in their own braces because a goto may not jump over their
        // initialization while they are still in scope at fail.
        size_t table_bytes = (size_t(s->block_count) + 1) * 8;
        s->offsets = static_cast<uint64_t *>(mem_alloc(table_bytes));
        if (!image_pread_full(s->fd, s->offsets, table_bytes, CLOOP_HEADER_OFFSET + 8)) {
            ret = image_refuse("cloop", filename, -EINVAL, "block offsets cannot be read");
            goto fail;
        }
        // Starts at 1, so an image without blocks still gets a usable buffer.
        uint64_t max_packed = 1;
        for (uint32_t i = 0; i <= s->block_count; i++) {
            // The table is big-endian in the file and is swapped in place; the comparison with
            // entry i - 1 relies on that one being swapped already.
            s->offsets[i] = __builtin_bswap64(s->offsets[i]);
            if (s->offsets[i] > uint64_t(file_size)) {
                ret = image_refuse("cloop", filename, -EINVAL, "block offset past the end of the file");
                goto fail;
            }
            if (i > 0) {
                if (s->offsets[i] < s->offsets[i - 1]) {
                    ret = image_refuse("cloop", filename, -EINVAL, "block offsets decrease");
                    goto fail;
                }
                // Offsets that stay inside the file and never decrease make this subtraction, and
                // the same one in load_block, free of wrapping. Offsets 200, 950, 950 give sizes
                // 750 and 0, so max_packed becomes 750.
                uint64_t size = s->offsets[i] - s->offsets[i - 1];
                if (size > max_packed)
                    max_packed = size;
            }
        }
        if (max_packed >= IMAGE_MAX_TABLE_BYTES) {
            ret = image_refuse("cloop", filename, -EFBIG, "compressed block too large");
            goto fail;
        }
        s->packed_buffer = static_cast<uint8_t *>(mem_alloc(size_t(max_packed) + 1));
    }
    s->unpacked_buffer = static_cast<uint8_t *>(mem_alloc(s->block_size));
    if (!chunk_inflater_open(&s->inflater)) {
        ret = image_refuse("cloop", filename, -EINVAL, "zlib stream cannot start");
        goto fail;
    }
    // Nothing is unpacked yet, so the first read has to load its block.
    s->cached_block = s->block_count;
    s->sectors_per_block = s->block_size / 512;
    bs->total_sectors = int64_t(s->block_count) * s->sectors_per_block;
    return 0;
fail:
    release(s);
    return ret;
}

// The block must be below block_count, since entry block + 1 is read as well. The packed size fits
// packed_buffer because open sized that for the largest block.
int load_block(CloopState *s, uint32_t block)
{
    if (s->cached_block == block)
        return 0;
    size_t packed = size_t(s->offsets[block + 1] - s->offsets[block]);
    if (chunk_inflate(&s->inflater, s->fd, s->offsets[block], s->packed_buffer, packed, s->unpacked_buffer,
                      s->block_size) < 0)
        return -1;
    s->cached_block = block;
    return 0;
}

int cloop_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    CloopState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++, sector_num++) {
        // With 128 sectors per block, sector 300 is in block 2 at sector 44, so the copy starts at
        // byte 22528 of the unpacked block.
        uint64_t block = uint64_t(sector_num) / s->sectors_per_block;
        // The range test must precede load_block: block_count itself would match the empty-cache
        // mark and pass as already loaded.
        if (block >= s->block_count || load_block(s, uint32_t(block)) < 0)
            return -1;
        memcpy(buf + 512 * i, s->unpacked_buffer + 512 * (uint64_t(sector_num) % s->sectors_per_block), 512);
    }
    return 0;
}

void cloop_close(BlockDeviceState *bs)
{
    release(state_of(bs));
}

BlockDriver bdrv_cloop = {
    .format_name = "cloop",
    .instance_size = sizeof(CloopState),
    .probe = cloop_probe,
    .open = cloop_open,
    .read = cloop_read,
    .close = cloop_close,
};

void bdrv_cloop_init(void)
{
    bdrv_register(&bdrv_cloop);
}

// Queues the registration before main; bdrv_cloop_init does the work later, with the other block
// modules.
__attribute__((constructor(BLOCK_INIT_PRIORITY_CLOOP))) void cloop_module_register(void)
{
    module_init_add(bdrv_cloop_init, MODULE_INIT_BLOCK);
}

} // namespace
