// The "ocow" driver, version 1 of the system's copy-on-write format: a two-level cluster map
// without reference counts or snapshots, clusters and tables always appended at the end of the
// file, with a backing file, AES encryption and compressed clusters. Requests are asynchronous
// step machines over the image file's own device.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "block/aes.h"
#include "block/block-int.h"
#include "block/block.h"
#include "block/cluster-request.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "block/ocow2.h"
#include "block/table-cache.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"

namespace {

constexpr uint32_t OCOW_MAGIC = 0x4F4649FB;
constexpr uint32_t OCOW_VERSION = 1;
constexpr int OCOW_HEADER_SIZE = 48;
constexpr int OCOW_CACHE_SLOTS = 16;
constexpr uint64_t OCOW_COMPRESSED = 1ULL << 63;
// Bounds on what a header may ask for: clusters from 512 bytes to 2 MiB, L2 tables of at most
// 65536 entries (the creator writes 9/12 and 12/9).
constexpr int OCOW_MIN_CLUSTER_SHIFT = 9, OCOW_MAX_CLUSTER_SHIFT = 21;
constexpr int OCOW_MIN_L2_SHIFT = 1, OCOW_MAX_L2_SHIFT = 16;
constexpr uint64_t OCOW_ALLOC_FAILED = ~uint64_t(0);

struct OcowState {
    BlockDeviceState *file;
    int32_t cluster_shift;
    int32_t cluster_size;
    int32_t cluster_sectors;
    int32_t l2_shift;
    int32_t l2_size;
    int32_t l1_size;
    uint64_t compressed_offset_mask;
    uint64_t l1_offset;
    uint64_t *l1_table;
    uint64_t *l2_cache;
    uint64_t l2_cache_offsets[OCOW_CACHE_SLOTS];
    uint32_t l2_cache_hits[OCOW_CACHE_SLOTS];
    uint8_t *cluster_cache;
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    uint32_t cipher_active;
    uint32_t cipher;
    AesKey encrypt_key;
    AesKey decrypt_key;
};

void ocow_aio_cancel(BlockAIOCB *blockacb);
AIOCBPool ocow_pool = {ocow_aio_cancel, sizeof(ClusterRequest), nullptr};

OcowState *state_of(BlockDeviceState *bs)
{
    return static_cast<OcowState *>(bs->driver_state);
}

int ocow_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= OCOW_HEADER_SIZE && load_be32(buf) == OCOW_MAGIC && load_be32(buf + 4) == OCOW_VERSION ? 100
                                                                                                              : 0;
}

void free_state(OcowState *s)
{
    mem_free(s->l1_table);
    mem_free(s->l2_cache);
    mem_free(s->cluster_cache);
    mem_free(s->cluster_data);
    s->l1_table = s->l2_cache = nullptr;
    s->cluster_cache = s->cluster_data = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
}

int refuse(OcowState *s, BlockDeviceState *bs, const char *filename, int err, const char *what)
{
    free_state(s);
    bs->encrypted = 0;
    return image_refuse("ocow", filename, err, what);
}

int ocow_open(BlockDeviceState *bs, const char *filename, int flags)
{
    OcowState *s = state_of(bs);
    int ret = bdrv_file_open(&s->file, filename, flags);
    if (ret < 0)
        return ret;
    uint8_t h[OCOW_HEADER_SIZE];
    if (bdrv_pread(s->file, 0, h, sizeof h) != int(sizeof h))
        return refuse(s, bs, filename, -1, "header cannot be read");
    uint64_t backing_offset = load_be64(h + 8);
    uint32_t backing_length = load_be32(h + 16);
    uint64_t disk_size = load_be64(h + 24);
    int cluster_shift = h[32], l2_shift = h[33];
    uint32_t cipher = load_be32(h + 36);
    if (load_be32(h) != OCOW_MAGIC || load_be32(h + 4) != OCOW_VERSION)
        return refuse(s, bs, filename, -1, "not an ocow version 1 image");
    if (disk_size <= 1)
        return refuse(s, bs, filename, -1, "disk size too small");
    if (cluster_shift < OCOW_MIN_CLUSTER_SHIFT || cluster_shift > OCOW_MAX_CLUSTER_SHIFT)
        return refuse(s, bs, filename, -EINVAL, "cluster_shift out of range");
    if (l2_shift < OCOW_MIN_L2_SHIFT || l2_shift > OCOW_MAX_L2_SHIFT)
        return refuse(s, bs, filename, -EINVAL, "l2_shift out of range");
    if (cipher > 1)
        return refuse(s, bs, filename, -1, "unknown cipher");
    if (disk_size > uint64_t(INT64_MAX))
        return refuse(s, bs, filename, -EFBIG, "disk size too large");
    int shift = cluster_shift + l2_shift;
    uint64_t l1_size = (disk_size + (uint64_t(1) << shift) - 1) >> shift;
    if (l1_size * 8 > OCOW2_MAX_L1_BYTES)
        return refuse(s, bs, filename, -EFBIG, "L1 table too large");
    s->cipher = cipher;
    if (cipher)
        bs->encrypted = 1;
    s->cluster_shift = cluster_shift;
    s->cluster_size = 1 << cluster_shift;
    s->cluster_sectors = s->cluster_size / 512;
    s->l2_shift = l2_shift;
    s->l2_size = 1 << l2_shift;
    s->l1_size = int32_t(l1_size);
    s->l1_offset = load_be64(h + 40);
    s->compressed_offset_mask = (uint64_t(1) << (63 - cluster_shift)) - 1;
    bs->total_sectors = int64_t(disk_size / 512);

    int l1_bytes = s->l1_size * 8;
    s->l1_table = static_cast<uint64_t *>(mem_alloc_zeroed(size_t(l1_bytes)));
    if (s->l1_offset > uint64_t(INT64_MAX) - uint64_t(l1_bytes) ||
        bdrv_pread(s->file, int64_t(s->l1_offset), s->l1_table, l1_bytes) != l1_bytes)
        return refuse(s, bs, filename, -1, "L1 table cannot be read");
    for (int i = 0; i < s->l1_size; i++)
        s->l1_table[i] = __builtin_bswap64(s->l1_table[i]);
    s->l2_cache = static_cast<uint64_t *>(mem_alloc_zeroed(size_t(s->l2_size) * OCOW_CACHE_SLOTS * 8));
    s->cluster_cache = static_cast<uint8_t *>(mem_alloc(size_t(s->cluster_size)));
    s->cluster_data = static_cast<uint8_t *>(mem_alloc(size_t(s->cluster_size)));
    s->cluster_cache_offset = ~uint64_t(0);
    memset(s->l2_cache_offsets, 0, sizeof s->l2_cache_offsets);
    memset(s->l2_cache_hits, 0, sizeof s->l2_cache_hits);
    if (backing_offset) {
        int len = backing_length > 1023 ? 1023 : int(backing_length);
        if (backing_offset > uint64_t(INT64_MAX) - 1023 ||
            bdrv_pread(s->file, int64_t(backing_offset), bs->backing_file, len) != len)
            return refuse(s, bs, filename, -1, "backing file name cannot be read");
        bs->backing_file[len] = 0;
    }
    return 0;
}

void ocow_close(BlockDeviceState *bs)
{
    free_state(state_of(bs));
}

void ocow_flush(BlockDeviceState *bs)
{
    bdrv_flush(state_of(bs)->file);
}

int64_t align_up(int64_t v, int64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

int write_entry(BlockDeviceState *file, uint64_t offset, uint64_t value)
{
    uint8_t b[8];
    store_be64(b, value);
    return bdrv_pwrite_sync(file, int64_t(offset), b, 8);
}

int ocow_decompress(OcowState *s, uint64_t entry)
{
    uint64_t coffset = entry & s->compressed_offset_mask;
    if (s->cluster_cache_offset == coffset)
        return 0;
    int csize = int((entry >> (63 - s->cluster_shift)) & uint64_t(s->cluster_size - 1));
    if (coffset > uint64_t(INT64_MAX) - uint64_t(csize) ||
        bdrv_pread(s->file, int64_t(coffset), s->cluster_data, csize) != csize ||
        ocow2_inflate_cluster_bytes(s->cluster_data, csize, s->cluster_cache, s->cluster_size) < 0)
        return -1;
    s->cluster_cache_offset = coffset;
    return 0;
}

// The L2 table at l2_offset through the cache: a new one is zeroed and written, an existing one
// read. Null on failure, with the slot marked empty.
uint64_t *load_l2(OcowState *s, uint64_t l2_offset, bool new_table)
{
    int slot = table_cache_hit(s->l2_cache_offsets, s->l2_cache_hits, l2_offset);
    if (slot >= 0)
        return s->l2_cache + size_t(slot) * size_t(s->l2_size);
    slot = table_cache_victim(s->l2_cache_hits);
    uint64_t *table = s->l2_cache + size_t(slot) * size_t(s->l2_size);
    int bytes = s->l2_size * 8;
    s->l2_cache_offsets[slot] = 0;
    s->l2_cache_hits[slot] = 0;
    if (new_table) {
        memset(table, 0, size_t(bytes));
        if (bdrv_pwrite_sync(s->file, int64_t(l2_offset), table, bytes) < 0)
            return nullptr;
    } else if (l2_offset > uint64_t(INT64_MAX) - uint64_t(bytes) ||
               bdrv_pread(s->file, int64_t(l2_offset), table, bytes) != bytes) {
        return nullptr;
    }
    s->l2_cache_offsets[slot] = l2_offset;
    s->l2_cache_hits[slot] = 1;
    return table;
}

enum { MAP_LOOKUP = 0, MAP_ALLOCATE = 1, MAP_COMPRESSED = 2 };

uint64_t ocow_map_cluster(OcowState *s, uint64_t offset, int mode, int compressed_size, int n_start, int n_end)
{
    uint64_t l1_index = offset >> (s->l2_shift + s->cluster_shift);
    if (l1_index >= uint64_t(s->l1_size))
        return 0;
    uint64_t l2_offset = s->l1_table[l1_index];
    bool new_table = false;
    if (!l2_offset) {
        if (mode == MAP_LOOKUP)
            return 0;
        int64_t length = bdrv_getlength(s->file);
        if (length < 0)
            return 0;
        l2_offset = uint64_t(align_up(length, s->cluster_size));
        if (write_entry(s->file, s->l1_offset + 8 * l1_index, l2_offset) < 0)
            return 0;
        s->l1_table[l1_index] = l2_offset;
        new_table = true;
    }
    uint64_t *table = load_l2(s, l2_offset, new_table);
    if (!table)
        return 0;
    int l2_index = int((offset >> s->cluster_shift) & uint64_t(s->l2_size - 1));
    uint64_t entry = __builtin_bswap64(table[l2_index]);
    if (entry && !((entry & OCOW_COMPRESSED) && mode == MAP_ALLOCATE))
        return entry;
    if (mode == MAP_LOOKUP)
        return 0;
    int64_t length = bdrv_getlength(s->file);
    if (length < 0)
        return 0;
    uint64_t new_entry;
    if ((entry & OCOW_COMPRESSED) && n_end - n_start < s->cluster_sectors) {
        // A partial write to a compressed cluster: the whole cluster is stored plain first.
        if (ocow_decompress(s, entry) < 0)
            return 0;
        new_entry = uint64_t(align_up(length, s->cluster_size));
        if (bdrv_pwrite(s->file, int64_t(new_entry), s->cluster_cache, s->cluster_size) != s->cluster_size)
            return OCOW_ALLOC_FAILED;
    } else if (mode == MAP_ALLOCATE) {
        new_entry = uint64_t(align_up(length, s->cluster_size));
        if (bdrv_truncate(s->file, int64_t(new_entry) + s->cluster_size) < 0)
            return 0;
        if (s->cipher_active && n_end - n_start < s->cluster_sectors) {
            // Sectors the write leaves out must read back as zeros once decrypted.
            uint8_t zero[512] = {}, sector[512];
            int64_t first = int64_t(offset >> 9) & ~int64_t(s->cluster_sectors - 1);
            for (int i = 0; i < s->cluster_sectors; i++) {
                if (i >= n_start && i < n_end)
                    continue;
                aes_crypt_sectors(first + i, sector, zero, 1, 1, &s->encrypt_key);
                if (bdrv_pwrite(s->file, int64_t(new_entry) + 512 * i, sector, 512) != 512)
                    return OCOW_ALLOC_FAILED;
            }
        }
    } else {
        new_entry = uint64_t(length) | OCOW_COMPRESSED | (uint64_t(compressed_size) << (63 - s->cluster_shift));
    }
    table[l2_index] = __builtin_bswap64(new_entry);
    if (write_entry(s->file, l2_offset + 8 * uint64_t(l2_index), new_entry) < 0)
        return 0;
    return new_entry;
}

int ocow_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    OcowState *s = state_of(bs);
    uint64_t entry = ocow_map_cluster(s, uint64_t(sector_num) << 9, MAP_LOOKUP, 0, 0, 0);
    int left = s->cluster_sectors - int(sector_num % s->cluster_sectors);
    *pnum = nb_sectors < left ? nb_sectors : left;
    return entry != 0;
}

int ocow_set_key(BlockDeviceState *bs, const char *key)
{
    OcowState *s = state_of(bs);
    s->cipher_active = s->cipher;
    return aes_set_image_key(key, &s->encrypt_key, &s->decrypt_key);
}

int ocow_make_empty(BlockDeviceState *bs)
{
    OcowState *s = state_of(bs);
    memset(s->l1_table, 0, size_t(s->l1_size) * 8);
    if (bdrv_pwrite_sync(s->file, int64_t(s->l1_offset), s->l1_table, s->l1_size * 8) < 0)
        return -1;
    int ret = bdrv_truncate(s->file, int64_t(s->l1_offset) + 8 * s->l1_size);
    if (ret < 0)
        return ret;
    memset(s->l2_cache, 0, size_t(s->l2_size) * OCOW_CACHE_SLOTS * 8);
    memset(s->l2_cache_offsets, 0, sizeof s->l2_cache_offsets);
    memset(s->l2_cache_hits, 0, sizeof s->l2_cache_hits);
    return 0;
}

int ocow_get_info(BlockDeviceState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = state_of(bs)->cluster_size;
    return 0;
}

// Requests.

void ocow_read_step(void *opaque, int ret)
{
    auto *acb = static_cast<ClusterRequest *>(opaque);
    BlockDeviceState *bs = acb->common.device;
    OcowState *s = state_of(bs);
    acb->lower_request = nullptr;
    if (ret < 0) {
        cluster_request_finish(acb, ret);
        return;
    }
    for (;;) {
        if (acb->cluster_offset && !(acb->cluster_offset & OCOW_COMPRESSED) && s->cipher_active)
            aes_crypt_sectors(acb->next_sector, acb->data, acb->data, acb->step_sectors, 0, &s->decrypt_key);
        bool done = cluster_request_advance(acb);
        acb->cluster_offset = 0;
        if (done) {
            cluster_request_finish(acb, 0);
            return;
        }
        uint64_t entry = ocow_map_cluster(s, uint64_t(acb->next_sector) << 9, MAP_LOOKUP, 0, 0, 0);
        int index = int(acb->next_sector % s->cluster_sectors);
        acb->step_sectors = s->cluster_sectors - index;
        if (acb->step_sectors > acb->remaining_sectors)
            acb->step_sectors = acb->remaining_sectors;
        if (!entry) {
            if (bs->backing_device) {
                if (!cluster_request_start_lower(acb, bs->backing_device, acb->next_sector, acb->data,
                                                 acb->step_sectors, ocow_read_step))
                    cluster_request_finish(acb, -EIO);
                return;
            }
            memset(acb->data, 0, size_t(acb->step_sectors) * 512);
            continue;
        }
        if (entry & OCOW_COMPRESSED) {
            if (ocow_decompress(s, entry) < 0) {
                cluster_request_finish(acb, -EIO);
                return;
            }
            memcpy(acb->data, s->cluster_cache + 512 * index, size_t(acb->step_sectors) * 512);
            continue;
        }
        if (entry & 511) {
            cluster_request_finish(acb, -EIO);
            return;
        }
        acb->cluster_offset = entry;
        if (!cluster_request_start_lower(acb, s->file, int64_t(entry / 512) + index, acb->data, acb->step_sectors,
                                         ocow_read_step))
            cluster_request_finish(acb, -EIO);
        return;
    }
}

void ocow_write_step(void *opaque, int ret)
{
    auto *acb = static_cast<ClusterRequest *>(opaque);
    BlockDeviceState *bs = acb->common.device;
    OcowState *s = state_of(bs);
    acb->lower_request = nullptr;
    if (ret < 0) {
        cluster_request_finish(acb, ret);
        return;
    }
    if (cluster_request_advance(acb)) {
        cluster_request_finish(acb, 0);
        return;
    }
    int index = int(acb->next_sector % s->cluster_sectors);
    acb->step_sectors = s->cluster_sectors - index;
    if (acb->step_sectors > acb->remaining_sectors)
        acb->step_sectors = acb->remaining_sectors;
    uint64_t entry = ocow_map_cluster(s, uint64_t(acb->next_sector) << 9, MAP_ALLOCATE, 0, index,
                                      index + acb->step_sectors);
    if (!entry || (entry & 511)) {
        cluster_request_finish(acb, -EIO);
        return;
    }
    acb->cluster_offset = entry;
    uint8_t *src = acb->data;
    if (s->cipher_active) {
        if (!acb->cluster_data)
            acb->cluster_data = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, size_t(s->cluster_size)));
        aes_crypt_sectors(acb->next_sector, acb->cluster_data, acb->data, acb->step_sectors, 1, &s->encrypt_key);
        src = acb->cluster_data;
    }
    if (!cluster_request_start_lower(acb, s->file, int64_t(entry / 512) + index, src, acb->step_sectors,
                                     ocow_write_step))
        cluster_request_finish(acb, -EIO);
}

BlockAIOCB *ocow_aio_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque)
{
    return cluster_request_start(cluster_request_new(&ocow_pool, bs, sector_num, qiov, nb_sectors, cb, opaque, 0),
                                 ocow_read_step);
}

BlockAIOCB *ocow_aio_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                            BlockCompletionFunc *cb, void *opaque)
{
    state_of(bs)->cluster_cache_offset = ~uint64_t(0);
    return cluster_request_start(cluster_request_new(&ocow_pool, bs, sector_num, qiov, nb_sectors, cb, opaque, 1),
                                 ocow_write_step);
}

void ocow_aio_cancel(BlockAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<ClusterRequest *>(blockacb);
    cluster_request_stop(acb);
    cluster_request_discard(acb);
}

int ocow_write_compressed(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    OcowState *s = state_of(bs);
    if (nb_sectors != s->cluster_sectors)
        return -EINVAL;
    // The entry of an allocated cluster cannot become compressed in place: the compressed data
    // would be appended while the old entry's space stays referenced by nothing.
    if (ocow_map_cluster(s, uint64_t(sector_num) << 9, MAP_LOOKUP, 0, 0, 0))
        return -EINVAL;
    size_t out_size = size_t(s->cluster_size) + size_t(s->cluster_size) / 1000 + 128;
    auto *out = static_cast<uint8_t *>(mem_alloc(out_size));
    int out_len;
    int ret = ocow2_deflate_cluster(buf, s->cluster_size, out, out_size, &out_len);
    int result = 0;
    if (ret < 0) {
        result = -1;
    } else if (!ret || out_len >= s->cluster_size) {
        result = bdrv_write(bs, sector_num, buf, s->cluster_sectors) < 0 ? -1 : 0;
    } else {
        uint64_t entry = ocow_map_cluster(s, uint64_t(sector_num) << 9, MAP_COMPRESSED, out_len, 0, 0);
        if (!entry)
            result = -1;
        else if (bdrv_pwrite(s->file, int64_t(entry & s->compressed_offset_mask), out, out_len) != out_len)
            result = -1;
    }
    mem_free(out);
    return result;
}

ImageOptionParam ocow_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {"backing_file", IMAGE_OPT_STRING, {0}, "File name of a base image"},
    {"encryption", IMAGE_OPT_FLAG, {0}, "Encrypt the image"},
    {nullptr, 0, {0}, nullptr},
};

int ocow_create(const char *filename, ImageOptionParam *options)
{
    int64_t sectors = 0;
    const char *backing_file = nullptr;
    bool encrypt = false;
    for (; options && options->name; options++) {
        if (!strcmp(options->name, "size"))
            sectors = int64_t(options->value.n / 512);
        else if (!strcmp(options->name, "backing_file"))
            backing_file = options->value.s;
        else if (!strcmp(options->name, "encryption"))
            encrypt = options->value.n != 0;
    }
    uint8_t h[OCOW_HEADER_SIZE] = {};
    store_be32(h, OCOW_MAGIC);
    store_be32(h + 4, OCOW_VERSION);
    uint64_t disk_size = uint64_t(sectors) * 512;
    store_be64(h + 24, disk_size);
    size_t name_length = 0;
    int cluster_shift = 12, l2_shift = 9;
    if (backing_file) {
        // "fat:" is the writable FAT directory's overlay: its backing is found by other means.
        if (strcmp(backing_file, "fat:")) {
            name_length = strlen(backing_file);
            store_be64(h + 8, OCOW_HEADER_SIZE);
            store_be32(h + 16, uint32_t(name_length));
        }
        cluster_shift = 9;
        l2_shift = 12;
    }
    h[32] = uint8_t(cluster_shift);
    h[33] = uint8_t(l2_shift);
    store_be32(h + 36, encrypt ? 1 : 0);
    uint64_t l1_offset = (OCOW_HEADER_SIZE + name_length + 7) & ~size_t(7);
    store_be64(h + 40, l1_offset);
    int shift = cluster_shift + l2_shift;
    uint64_t l1_size = (disk_size + (uint64_t(1) << shift) - 1) >> shift;
    if (l1_size * 8 > OCOW2_MAX_L1_BYTES) {
        fprintf(stderr, "ocow: disk size too large\n");
        return -EFBIG;
    }
    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -1;
    auto *l1 = static_cast<uint8_t *>(mem_alloc_zeroed(size_t(l1_size) * 8));
    bool ok = write(fd, h, sizeof h) == ssize_t(sizeof h) &&
              (!name_length || write(fd, backing_file, name_length) == ssize_t(name_length)) &&
              pwrite(fd, l1, size_t(l1_size) * 8, off_t(l1_offset)) == ssize_t(l1_size * 8);
    mem_free(l1);
    close(fd);
    return ok ? 0 : -1;
}

BlockDriver bdrv_ocow = {
    .format_name = "ocow",
    .instance_size = sizeof(OcowState),
    .probe = ocow_probe,
    .open = ocow_open,
    .close = ocow_close,
    .create = ocow_create,
    .flush = ocow_flush,
    .is_allocated = ocow_is_allocated,
    .set_key = ocow_set_key,
    .make_empty = ocow_make_empty,
    .aio_readv = ocow_aio_readv,
    .aio_writev = ocow_aio_writev,
    .write_compressed = ocow_write_compressed,
    .get_info = ocow_get_info,
    .create_options = ocow_create_options,
};

void bdrv_ocow_init(void)
{
    bdrv_register(&bdrv_ocow);
}

__attribute__((constructor(BLOCK_INIT_PRIORITY_OCOW))) void ocow_module_register(void)
{
    module_init_add(bdrv_ocow_init, MODULE_INIT_BLOCK);
}

} // namespace
