// ocow2, the system's own copy-on-write image format: the on-disk constants, the state of an open
// image and the operations its modules share (mapping and L2 cache, allocation and copy-on-write,
// reference counts, consistency check, snapshots and machine state). Only the driver record is
// visible to the rest of the system, through the registry.
#pragma once

#include <cstdint>

#include "block/aes.h"
#include "block/block.h"
#include "block/image-bytes.h"

enum : uint32_t { OCOW2_MAGIC = 0x4F4649FB, OCOW2_VERSION = 2 };
enum : uint32_t { OCOW2_EXT_END = 0, OCOW2_EXT_BACKING_FORMAT = 0xE2792ACA };
enum : uint32_t { OCOW2_CIPHER_NONE = 0, OCOW2_CIPHER_AES = 1 };

constexpr uint64_t OFLAG_COPIED = 1ULL << 63;
constexpr uint64_t OFLAG_COMPRESSED = 1ULL << 62;

enum {
    OCOW2_HEADER_SIZE = 72,
    OCOW2_MIN_CLUSTER_BITS = 9,
    OCOW2_MAX_CLUSTER_BITS = 21,
    OCOW2_L2_CACHE_SIZE = 16,
    OCOW2_SNAPSHOT_HEADER_SIZE = 40,
    OCOW2_DEFAULT_CLUSTER_SIZE = 65536,
    OCOW2_CRYPT_CLUSTERS = 32, // clusters one encrypted write step covers at most
};

// Limits on what an image may ask this 32-bit process to hold in memory.
constexpr uint64_t OCOW2_MAX_L1_BYTES = 32u << 20;
constexpr uint64_t OCOW2_MAX_REFTABLE_BYTES = 64u << 20;
constexpr uint32_t OCOW2_MAX_SNAPSHOTS = 65536;
constexpr uint64_t OCOW2_MAX_SNAPSHOT_TABLE_BYTES = 64u << 20;

struct Ocow2Header {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_name_offset;
    uint32_t backing_name_length;
    uint32_t cluster_shift;
    uint64_t disk_size;
    uint32_t cipher;
    uint32_t l1_size;
    uint64_t l1_offset;
    uint64_t reftable_offset;
    uint32_t reftable_clusters;
    uint32_t snapshot_count;
    uint64_t snapshot_table_offset;
};

struct Ocow2Snapshot {
    uint64_t l1_offset;
    int32_t l1_size;
    char *id;
    char *name;
    uint32_t vm_state_size;
    uint32_t date_seconds;
    uint32_t date_nanoseconds;
    uint64_t vm_clock_ns;
};

struct Ocow2Request;

// One planned cluster allocation of a write step.
struct ClusterAllocation {
    uint64_t offset;
    uint64_t cluster_offset;
    int start_sector;
    int sectors_available;
    int nb_clusters;
    ClusterAllocation *depends_on;
    Ocow2Request *dependent_requests; // newest first
    ClusterAllocation *prev, *next;    // in cluster_allocs while nb_clusters != 0
    bool listed;
};

struct Ocow2State {
    BlockDeviceState *file;
    int32_t cluster_shift;
    int32_t cluster_size;
    int32_t cluster_sectors;
    int32_t l2_shift;
    int32_t l2_size;
    int32_t l1_size;
    int32_t vm_state_l1_index;
    int32_t compressed_size_shift;
    int32_t compressed_size_mask;
    uint64_t compressed_offset_mask;
    uint64_t l1_offset;
    uint64_t *l1_table;
    uint64_t *l2_cache;
    uint64_t l2_cache_offsets[OCOW2_L2_CACHE_SIZE];
    uint32_t l2_cache_hits[OCOW2_L2_CACHE_SIZE];
    uint8_t *cluster_cache;
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    ClusterAllocation *cluster_allocs;
    uint64_t *refcount_table;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;
    uint64_t refcount_block_cache_offset;
    uint16_t *refcount_block_cache;
    int64_t free_cluster_index;
    int64_t free_byte_offset;
    uint32_t cipher_active;
    uint32_t cipher;
    AesKey encrypt_key;
    AesKey decrypt_key;
    uint64_t snapshot_table_offset;
    int32_t snapshot_table_size;
    int32_t snapshot_count;
    Ocow2Snapshot *snapshots;
    BlockDeviceState *bs; // the ocow2 device itself
};

// Big-endian access.
inline uint64_t be64_to_host(uint64_t v) { return __builtin_bswap64(v); }
inline uint64_t host_to_be64(uint64_t v) { return __builtin_bswap64(v); }
inline uint32_t be32_to_host(uint32_t v) { return __builtin_bswap32(v); }
inline uint16_t be16_to_host(uint16_t v) { return __builtin_bswap16(v); }
inline uint16_t host_to_be16(uint16_t v) { return __builtin_bswap16(v); }
// Writes a table of 64-bit entries big-endian at offset of file (synchronously), converting it in
// place for the write and back, so the caller's copy stays in host order.
int ocow2_write_table_sync(BlockDeviceState *file, int64_t offset, uint64_t *table, int64_t entries);

// ocow2-cluster.cpp: mapping, L2 cache, allocation and copy-on-write
uint64_t ocow2_lookup_cluster(Ocow2State *s, uint64_t offset, int *num);
uint64_t *ocow2_l2_load(Ocow2State *s, uint64_t l2_offset);
void ocow2_l2_cache_reset(Ocow2State *s);
int ocow2_write_l1_sector(Ocow2State *s, int l1_index);
int ocow2_grow_l1(Ocow2State *s, int64_t min_size);
int ocow2_get_l2_for_write(Ocow2State *s, uint64_t offset, uint64_t **new_l2_table, uint64_t *new_l2_offset,
                           int *new_l2_index);
int ocow2_count_contiguous(uint64_t nb_clusters, int cluster_size, const uint64_t *l2_table, uint64_t start,
                           uint64_t mask);
int ocow2_count_free(uint64_t nb_clusters, const uint64_t *l2_table);
int ocow2_inflate_cluster(Ocow2State *s, uint64_t cluster_offset);
void ocow2_crypt_sectors(Ocow2State *s, int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf, int nb_sectors,
                         int enc, const AesKey *key);
int ocow2_backing_clip(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
int ocow2_read_sync(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
int ocow2_alloc_cluster_offset(BlockDeviceState *bs, uint64_t offset, int n_start, int n_end, int *num,
                               ClusterAllocation *m);
int ocow2_commit_allocation(BlockDeviceState *bs, ClusterAllocation *m);
void ocow2_finish_allocation(Ocow2State *s, ClusterAllocation *m);
uint64_t ocow2_alloc_compressed_cluster(BlockDeviceState *bs, uint64_t offset, int compressed_size);

// ocow2-refcount.cpp: reference counts, file-space allocation, consistency check
extern int refcount_write_deferred;
int ocow2_refcount_init(BlockDeviceState *bs);
void ocow2_refcount_close(BlockDeviceState *bs);
int ocow2_load_refcount_block(Ocow2State *s, uint64_t refcount_block_offset);
int ocow2_write_refcount_block(Ocow2State *s);
int ocow2_get_refcount(Ocow2State *s, int64_t cluster_index);
int ocow2_update_refcount(Ocow2State *s, int64_t offset, int64_t length, int addend);
int ocow2_update_cluster_refcount(Ocow2State *s, int64_t cluster_index, int addend);
int64_t ocow2_find_free_clusters(Ocow2State *s, int64_t size);
int64_t ocow2_alloc_clusters(Ocow2State *s, int64_t size);
int64_t ocow2_alloc_bytes(Ocow2State *s, int size);
void ocow2_free_clusters(Ocow2State *s, int64_t offset, int64_t size);
void ocow2_free_any_clusters(Ocow2State *s, uint64_t cluster_offset, int nb_clusters);
int ocow2_check(BlockDeviceState *bs);

// ocow2-snapshot.cpp: internal snapshots and the machine-state area
int ocow2_read_snapshots(Ocow2State *s);
int ocow2_write_snapshots(Ocow2State *s);
void ocow2_free_snapshots(Ocow2State *s);
int ocow2_update_snapshot_refcount(Ocow2State *s, uint64_t l1_table_offset, int l1_size, int addend);
int ocow2_snapshot_create(BlockDeviceState *bs, SnapshotInfo *sn_info);
int ocow2_snapshot_goto(BlockDeviceState *bs, const char *snapshot_id);
int ocow2_snapshot_delete(BlockDeviceState *bs, const char *snapshot_id);
int ocow2_snapshot_list(BlockDeviceState *bs, SnapshotInfo **psn_tab);
int ocow2_save_vmstate(BlockDeviceState *bs, const uint8_t *buf, int64_t pos, int size);
int ocow2_load_vmstate(BlockDeviceState *bs, uint8_t *buf, int64_t pos, int size);

// ocow2.cpp: the driver's entry points; restarting the write requests that waited for an allocation
void ocow2_restart_dependents(Ocow2Request *first);
int ocow2_create(const char *filename, ImageOptionParam *options);
// Compresses one cluster as a raw deflate stream into out: 1 when the stream is finished within
// out_size bytes (*out_len of them), 0 when it is not, -1 when deflate fails.
int ocow2_deflate_cluster(const uint8_t *in, int size, uint8_t *out, size_t out_size, int *out_len);
// Inflates one compressed cluster (a raw deflate stream in the in_size bytes read for it) into
// out: 0 when it gives exactly out_size bytes, -1 otherwise.
int ocow2_inflate_cluster_bytes(const uint8_t *in, int in_size, uint8_t *out, int out_size);
