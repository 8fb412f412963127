// The read-only "dmg" driver: Apple disk images whose resource information holds block tables
// of zlib-compressed, stored and zero-filled chunks; one chunk is kept decompressed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "block/block-int.h"
#include "block/block.h"
#include "block/chunk-inflate.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "core/cutils.h"
#include "core/module.h"

namespace {

// Serves reads from a disk image described by tables of chunks. Opening follows the trailer to the
// resource information, walks its resources, and gathers the usable chunks into a list sorted by
// sector, which is then split into parallel arrays. A read finds the chunk holding each sector by
// binary search and unpacks it whole, unless it is the one already in memory. Reads share that one
// unpacked chunk and the zlib stream, so they must not overlap.
enum : uint32_t {
    DMG_CHUNK_ZLIB = 0x80000005,
    DMG_CHUNK_STORED = 1,
    DMG_CHUNK_ZERO = 2,
    DMG_CHUNK_END = 0xFFFFFFFF,
    DMG_RESOURCE_MISH = 0x6D697368,
};
constexpr int DMG_TRAILER_OFFSET = 0x1D8; // from the end of the file
// One table entry: the type at byte 0, then 64-bit sector, count, offset and length at bytes 8,
// 16, 24 and 32, all big-endian.
constexpr int DMG_CHUNK_SIZE = 40;
// Chunks one image may list: their tables live in memory.
constexpr uint64_t DMG_MAX_CHUNKS = IMAGE_MAX_TABLE_BYTES / 40;

// The five arrays run in parallel with chunk_count entries each, ordered by sector and without
// overlaps.
struct DmgState {
    int fd;
    uint32_t chunk_count;
    uint32_t *types;
    uint64_t *offsets;
    uint64_t *lengths;
    uint64_t *sectors;
    uint64_t *sector_counts;
    // The chunk now in unpacked_buffer; chunk_count stands for none.
    uint32_t cached_chunk;
    uint8_t *packed_buffer;
    uint8_t *unpacked_buffer;
    ChunkInflater inflater;
};

DmgState *state_of(BlockDeviceState *bs)
{
    return static_cast<DmgState *>(bs->driver_state);
}

// Goes by the file name alone, and the ending must have something before it: ".dmg" by itself is
// not matched.
int dmg_probe(const uint8_t *, int, const char *filename)
{
    size_t len = strlen(filename);
    return len > 4 && !strcmp(filename + len - 4, ".dmg") ? 2 : 0;
}

// Used by close and by a failed open, so everything is cleared and the descriptor is closed only
// when it is valid.
void release(DmgState *s)
{
    chunk_inflater_close(&s->inflater);
    for (void *p : {static_cast<void *>(s->types), static_cast<void *>(s->offsets), static_cast<void *>(s->lengths),
                    static_cast<void *>(s->sectors), static_cast<void *>(s->sector_counts),
                    static_cast<void *>(s->packed_buffer), static_cast<void *>(s->unpacked_buffer)})
        mem_free(p);
    s->types = nullptr;
    s->offsets = s->lengths = s->sectors = s->sector_counts = nullptr;
    s->packed_buffer = s->unpacked_buffer = nullptr;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

// The form used while parsing; sector is relative to its table in the file and absolute once
// base_sector is added.
struct Chunk {
    uint32_t type;
    uint64_t sector, count, offset, length;
};

// Reads the 32-bit big-endian number at offset; false when the file ends first.
bool read_be32(int fd, uint64_t offset, uint32_t *v)
{
    uint8_t b[4];
    if (!image_pread_full(fd, b, 4, offset))
        return false;
    *v = load_be32(b);
    return true;
}

// Walks the resources; the kept chunks in file order. Answers 0 or the refusal.
int read_chunks(int fd, const char *filename, std::vector<Chunk> &chunks)
{
    off_t file_size = lseek(fd, 0, SEEK_END);
    // Keeps the subtraction for the trailer position from going below zero.
    if (file_size < DMG_TRAILER_OFFSET)
        return image_refuse("dmg", filename, -EINVAL, "file too short for its trailer");
    uint8_t b8[8];
    if (!image_pread_full(fd, b8, 8, uint64_t(file_size) - DMG_TRAILER_OFFSET))
        return image_refuse("dmg", filename, -EINVAL, "trailer cannot be read");
    uint64_t info = load_be64(b8);
    if (info == 0)
        return image_refuse("dmg", filename, -EINVAL, "resource information offset is 0");
    // An offset of at most 32 bits also keeps the sums built from it far from wrapping in 64 bits.
    if (info >> 32 || info >= uint64_t(file_size))
        return image_refuse("dmg", filename, -EINVAL, "resource information offset out of range");
    uint32_t magic, length;
    if (!read_be32(fd, info, &magic) || magic != 0x100)
        return image_refuse("dmg", filename, -EINVAL, "resource information does not start with 0x100");
    if (!read_be32(fd, info + 4, &length) || length == 0)
        return image_refuse("dmg", filename, -EINVAL, "resource information length is 0");
    uint64_t end = info + length;
    // A block table's sectors count from the end of the previous table's last chunk; chunk
    // offsets are positions in the file (also in later tables, whatever chunk ended the one
    // before).
    uint64_t base_sector = 0;
    // Each resource is a 4-byte length followed by that many bytes, the first four of them its
    // type.
    for (uint64_t pos = info + 8 + 248; pos < end;) {
        uint32_t res_length, type;
        if (!read_be32(fd, pos, &res_length) || !read_be32(fd, pos + 4, &type))
            return image_refuse("dmg", filename, -EINVAL, "resource cannot be read");
        // Besides covering the type, a minimum length makes each pass move forward, so the walk
        // must end.
        if (res_length < 8)
            return image_refuse("dmg", filename, -EINVAL, "resource length below 8");
        if (type == DMG_RESOURCE_MISH && res_length >= 244) {
            // A block table has 204 bytes before its entries. With length 244 at position 1000
            // there is one entry, at 1208, and it ends at 1248, where the next resource starts.
            uint32_t count = (res_length - 204) / DMG_CHUNK_SIZE;
            // Tested before the table is allocated, since the count comes from the file.
            if (chunks.size() + count > DMG_MAX_CHUNKS)
                return image_refuse("dmg", filename, -EFBIG, "too many chunks");
            std::vector<uint8_t> table(size_t(count) * DMG_CHUNK_SIZE);
            if (!image_pread_full(fd, table.data(), table.size(), pos + 4 + 204))
                return image_refuse("dmg", filename, -EINVAL, "block table cannot be read");
            for (uint32_t i = 0; i < count; i++) {
                const uint8_t *e = table.data() + size_t(i) * DMG_CHUNK_SIZE;
                Chunk c = {load_be32(e), load_be64(e + 8), load_be64(e + 16), load_be64(e + 24), load_be64(e + 32)};
                if (c.type == DMG_CHUNK_END) {
                    // The end entry fixes the start of the next table: if the last kept chunk has
                    // sector 0 and count 128, a chunk at sector 0 in the next table becomes sector
                    // 128.
                    if (!chunks.empty())
                        base_sector = chunks.back().sector + chunks.back().count;
                    continue;
                }
                // Entries of other types are dropped. Their sectors belong to no chunk, so a read
                // that reaches them fails.
                if (c.type != DMG_CHUNK_ZLIB && c.type != DMG_CHUNK_STORED && c.type != DMG_CHUNK_ZERO)
                    continue;
                // A high bit in any of the four fields shows up in the combined value. Below 32
                // bits, count * 512 and offset + length cannot wrap.
                if ((c.sector | c.count | c.offset | c.length) >> 32)
                    return image_refuse("dmg", filename, -EINVAL, "chunk field beyond 32 bits");
                c.sector += base_sector;
                // One chunk is held decompressed in memory.
                if (c.count * 512 > IMAGE_MAX_TABLE_BYTES || c.length >= IMAGE_MAX_TABLE_BYTES)
                    return image_refuse("dmg", filename, -EFBIG, "chunk too large");
                // Zero-filled chunks have no data in the file, so their offset and length are not
                // held against its size.
                if (c.type != DMG_CHUNK_ZERO && c.offset + c.length > uint64_t(file_size))
                    return image_refuse("dmg", filename, -EINVAL, "chunk data past the end of the file");
                // load_chunk reads a stored chunk by its sector count, so the two sizes must
                // agree.
                if (c.type == DMG_CHUNK_STORED && c.length != c.count * 512)
                    return image_refuse("dmg", filename, -EINVAL, "stored chunk length differs from its sectors");
                // Keeps the list sorted and free of overlaps, which the binary search in
                // find_chunk depends on. Gaps are allowed.
                if (!chunks.empty() && c.sector < chunks.back().sector + chunks.back().count)
                    return image_refuse("dmg", filename, -EINVAL, "chunks not sorted by sector");
                chunks.push_back(c);
            }
        }
        pos += 4 + uint64_t(res_length);
    }
    return 0;
}

// Copies one field of all chunks into a new array, in list order, so the same index means the same
// chunk in each array. The state owns the result and release frees it.
template <typename T>
T *array_of(const std::vector<Chunk> &chunks, T Chunk::*field)
{
    T *a = static_cast<T *>(mem_alloc(chunks.size() * sizeof(T)));
    for (size_t i = 0; i < chunks.size(); i++)
        a[i] = chunks[i].*field;
    return a;
}

int dmg_open(BlockDeviceState *bs, const char *filename, int)
{
    DmgState *s = state_of(bs);
    s->fd = image_open_host_file(filename, false);
    if (s->fd < 0)
        return s->fd;
    bs->read_only = 1;
    std::vector<Chunk> chunks;
    int ret = read_chunks(s->fd, filename, chunks);
    if (ret < 0) {
        release(s);
        return ret;
    }
    // Starting at 1 gives both buffers a size above zero even when the list is empty.
    uint64_t max_length = 1, max_count = 1;
    for (const Chunk &c : chunks) {
        max_length = std::max(max_length, c.length);
        max_count = std::max(max_count, c.count);
    }
    s->chunk_count = uint32_t(chunks.size());
    s->types = array_of(chunks, &Chunk::type);
    s->sectors = array_of(chunks, &Chunk::sector);
    s->sector_counts = array_of(chunks, &Chunk::count);
    s->offsets = array_of(chunks, &Chunk::offset);
    s->lengths = array_of(chunks, &Chunk::length);
    s->packed_buffer = static_cast<uint8_t *>(mem_alloc(size_t(max_length) + 1));
    // Sized for the chunk with the most sectors, so load_chunk can unpack whichever it is given.
    s->unpacked_buffer = static_cast<uint8_t *>(mem_alloc(size_t(max_count) * 512));
    if (!chunk_inflater_open(&s->inflater)) {
        release(s);
        return image_refuse("dmg", filename, -EINVAL, "zlib stream cannot start");
    }
    // No chunk has this index, so chunk_holds rejects it and the first read loads.
    s->cached_chunk = s->chunk_count;
    // The chunk table says what the image covers: up to the end of its last chunk.
    bs->total_sectors = chunks.empty() ? 0 : int64_t(chunks.back().sector + chunks.back().count);
    return 0;
}

bool chunk_holds(const DmgState *s, uint32_t i, uint64_t sector)
{
    // The index is tested before the arrays are touched, which lets callers pass the empty-cache
    // mark. The subtraction cannot wrap because the sector is already known to be at or after the
    // chunk's start.
    return i < s->chunk_count && sector >= s->sectors[i] && sector - s->sectors[i] < s->sector_counts[i];
}

// The chunk holding sector, by binary search over the first sectors; chunk_count when none.
uint32_t find_chunk(const DmgState *s, uint64_t sector)
{
    // The loop ends with lo at the first chunk that starts after sector, so only the one before it
    // can hold it. With starts 0, 128, 300 and counts 128, 100, 50, sector 200 ends at lo = 2 and
    // chunk 1 holds it; sector 250 also leads to chunk 1, but lies past its end, so the answer is
    // chunk_count.
    uint32_t lo = 0, hi = s->chunk_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (s->sectors[mid] <= sector)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 && chunk_holds(s, lo - 1, sector) ? lo - 1 : s->chunk_count;
}

int load_chunk(DmgState *s, uint32_t i)
{
    // The buffer is about to be overwritten, so it counts as empty until the load succeeds; a
    // failure part way must not leave the old chunk marked as present.
    s->cached_chunk = s->chunk_count;
    size_t out = size_t(s->sector_counts[i]) * 512;
    switch (s->types[i]) {
    case DMG_CHUNK_ZLIB:
        if (chunk_inflate(&s->inflater, s->fd, s->offsets[i], s->packed_buffer, size_t(s->lengths[i]),
                          s->unpacked_buffer, out) < 0)
            return -1;
        break;
    case DMG_CHUNK_STORED:
        if (!image_pread_full(s->fd, s->unpacked_buffer, out, s->offsets[i]))
            return -1;
        break;
    // Only zero-filled chunks get here, because read_chunks keeps just the three types.
    default:
        memset(s->unpacked_buffer, 0, out);
        break;
    }
    s->cached_chunk = i;
    return 0;
}

int dmg_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    DmgState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++, sector_num++) {
        uint64_t sector = uint64_t(sector_num);
        // Runs of sectors in one chunk skip both the search and the load.
        if (!chunk_holds(s, s->cached_chunk, sector)) {
            uint32_t chunk = find_chunk(s, sector);
            if (chunk == s->chunk_count || load_chunk(s, chunk) < 0)
                return -1;
        }
        // At this point the cached chunk holds the sector. In a chunk starting at sector 128,
        // sector 130 is copied from byte 1024.
        memcpy(buf + 512 * i, s->unpacked_buffer + 512 * (sector - s->sectors[s->cached_chunk]), 512);
    }
    return 0;
}

void dmg_close(BlockDeviceState *bs)
{
    release(state_of(bs));
}

BlockDriver bdrv_dmg = {
    .format_name = "dmg",
    .instance_size = sizeof(DmgState),
    .probe = dmg_probe,
    .open = dmg_open,
    .read = dmg_read,
    .close = dmg_close,
};

void bdrv_dmg_init(void)
{
    bdrv_register(&bdrv_dmg);
}

// Queues the registration before main; the driver becomes known when bdrv_dmg_init runs.
__attribute__((constructor(BLOCK_INIT_PRIORITY_DMG))) void dmg_module_register(void)
{
    module_init_add(bdrv_dmg_init, MODULE_INIT_BLOCK);
}

} // namespace
