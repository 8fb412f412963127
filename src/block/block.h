// Block layer: block devices and their drivers, the driver registry and probing, snapshot
// overlays and backing chains, synchronous and asynchronous requests, and the services that
// device models, the monitor and machine-wide state handling use on a device.
#pragma once

#include <cstddef>
#include <cstdint>

struct IOVector;
struct ImageOptionParam;
struct Monitor;
struct OObject;
struct BottomHalf;
struct BlockDriver;
struct BlockDeviceState;
struct BlockAIOCB;
struct MergedWriteRequest;

typedef void BlockCompletionFunc(void *opaque, int ret);

enum {
    BDRV_SECTOR_BITS = 9,
    BDRV_SECTOR_SIZE = 512,
    // One dirty-bitmap bit covers this many sectors (1 MiB).
    BDRV_DIRTY_CHUNK_SECTORS = 2048,
};
constexpr uint64_t BDRV_MAX_DIRTY_BITMAP_BYTES = 64u << 20;
// An image with its backing images: a longer chain, or one that comes back to an image already
// in it, is refused at open with -ELOOP.
constexpr size_t BDRV_MAX_CHAIN_DEPTH = 32;

// Open flags.
enum {
    BDRV_OPEN_RDWR = 0x02,
    BDRV_OPEN_CREATE = 0x04,
    BDRV_OPEN_SNAPSHOT = 0x08,
    BDRV_OPEN_PROTOCOL = 0x10,
    BDRV_OPEN_NOCACHE = 0x20,
    BDRV_OPEN_WRITEBACK = 0x40,
    BDRV_OPEN_CACHE_MASK = 0xE0,
};

enum { BIOS_TRANSLATION_AUTO = 0, BIOS_TRANSLATION_NONE = 1, BIOS_TRANSLATION_LBA = 2, BIOS_TRANSLATION_LARGE = 3 };

enum { BDRV_KIND_DISK = 0, BDRV_KIND_CDROM = 1, BDRV_KIND_FLOPPY = 2 };

// One internal snapshot as exchanged with the drivers and the snapshot commands.
struct SnapshotInfo {
    char id[128];
    char name[256];
    uint32_t vm_state_size;
    uint32_t date_seconds;
    uint32_t date_nanoseconds;
    uint64_t vm_clock_ns;
};

struct BlockDriverInfo {
    int cluster_size;
    int64_t vm_state_offset;
};

struct BlockDriver {
    const char *format_name;
    int instance_size;
    int (*probe)(const uint8_t *buf, int buf_size, const char *filename);
    int (*probe_device)(const char *filename);
    int (*open)(BlockDeviceState *bs, const char *filename, int flags);
    int (*read)(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
    int (*write)(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
    void (*close)(BlockDeviceState *bs);
    int (*create)(const char *filename, ImageOptionParam *options);
    void (*flush)(BlockDeviceState *bs);
    int (*is_allocated)(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum);
    int (*set_key)(BlockDeviceState *bs, const char *key);
    int (*make_empty)(BlockDeviceState *bs);
    BlockAIOCB *(*aio_readv)(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque);
    BlockAIOCB *(*aio_writev)(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                              BlockCompletionFunc *cb, void *opaque);
    BlockAIOCB *(*aio_flush)(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque);
    int (*merge_requests)(BlockDeviceState *bs, MergedWriteRequest *a, MergedWriteRequest *b);
    const char *protocol_name;
    int (*truncate)(BlockDeviceState *bs, int64_t offset);
    int64_t (*getlength)(BlockDeviceState *bs);
    int (*write_compressed)(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
    int (*snapshot_create)(BlockDeviceState *bs, SnapshotInfo *sn_info);
    int (*snapshot_goto)(BlockDeviceState *bs, const char *snapshot_id);
    int (*snapshot_delete)(BlockDeviceState *bs, const char *snapshot_id);
    int (*snapshot_list)(BlockDeviceState *bs, SnapshotInfo **psn_info);
    int (*get_info)(BlockDeviceState *bs, BlockDriverInfo *bdi);
    int (*save_vmstate)(BlockDeviceState *bs, const uint8_t *buf, int64_t pos, int size);
    int (*load_vmstate)(BlockDeviceState *bs, uint8_t *buf, int64_t pos, int size);
    int (*is_inserted)(BlockDeviceState *bs);
    int (*media_changed)(BlockDeviceState *bs);
    int (*eject)(BlockDeviceState *bs, int eject_flag);
    void (*set_locked)(BlockDeviceState *bs, int locked);
    int (*ioctl)(BlockDeviceState *bs, unsigned long int req, void *buf);
    BlockAIOCB *(*aio_ioctl)(BlockDeviceState *bs, unsigned long int req, void *buf, BlockCompletionFunc *cb,
                             void *opaque);
    ImageOptionParam *create_options;
    int (*check)(BlockDeviceState *bs);
    int no_zero_init;
    // Optional: 1 when a write of these sectors still reaches the driver on a read-only device
    // (the virtual FAT disk keeps its boot sector's dirty-state byte in memory).
    int (*read_only_write_allowed)(BlockDeviceState *bs, int64_t sector_num, int nb_sectors);
    BlockDriver *next;
};

struct BlockDeviceState {
    int64_t total_sectors;
    int read_only;
    int open_flags;
    int removable;
    int locked;
    int encrypted;
    int key_valid;
    int scsi_generic;
    void (*change_cb)(void *opaque);
    void *change_opaque;
    BlockDriver *driver;
    void *driver_state;
    char file_name[1024];
    char backing_file[1024];
    char backing_format[16];
    int temporary;
    int media_changed;
    BlockDeviceState *backing_device;
    uint64_t rd_bytes, wr_bytes, rd_operations, wr_operations;
    int growable;
    int buffer_alignment;
    int write_cache;
    int cylinders, heads, sectors;
    int translation;
    int kind;
    char device_name[32];
    // Given by bdrv_new, never twice in a process: tells a new device from a freed one that had
    // the same address.
    uint64_t serial;
    uint32_t *dirty_bitmap;
    BlockDeviceState *next;
    // The driver was picked because no format claimed the image's first bytes. Such a device
    // refuses writes that would make a later probe pick a format (a guest could otherwise make
    // its disk name a host file as backing image).
    int probed_raw;
    int probe_guard_warned;
    int64_t dirty_chunks; // chunks covered by dirty_bitmap
};

// Control blocks of asynchronous requests: the common head of every request kind.
struct AIOCBPool {
    void (*cancel)(BlockAIOCB *acb);
    int aiocb_size;
    BlockAIOCB *free_aiocb;
};

struct BlockAIOCB {
    AIOCBPool *pool;
    BlockDeviceState *device;
    BlockCompletionFunc *cb;
    void *opaque;
    BlockAIOCB *next;
};

struct MergedWriteRequest {
    int64_t sector;
    int count;
    IOVector *vector;
    BlockCompletionFunc *cb;
    void *opaque;
    int error;
};

// block.cpp: registry, device list, opening and closing, accessors, paths
void bdrv_register(BlockDriver *driver);
void bdrv_init(void);
void bdrv_init_restricted(void);
BlockDriver *bdrv_find_format(const char *format_name);
BlockDriver *bdrv_find_allowed_format(const char *format_name);
void bdrv_foreach_format(void (*fn)(void *opaque, const char *format_name), void *opaque);
int bdrv_create(BlockDriver *driver, const char *filename, ImageOptionParam *options);

BlockDeviceState *bdrv_new(const char *device_name);
BlockDeviceState *bdrv_find(const char *name);
void bdrv_foreach_device(void (*fn)(void *opaque, BlockDeviceState *bs), void *opaque);
const char *bdrv_get_device_name(BlockDeviceState *bs);
void bdrv_delete(BlockDeviceState *bs);

int bdrv_open_fmt(BlockDeviceState *bs, const char *filename, int flags, BlockDriver *driver);
int bdrv_open(BlockDeviceState *bs, const char *filename, int flags);
int bdrv_file_open(BlockDeviceState **pbs, const char *filename, int flags);
void bdrv_close(BlockDeviceState *bs);

void bdrv_set_geometry_hint(BlockDeviceState *bs, int cylinders, int heads, int sectors);
void bdrv_get_geometry_hint(BlockDeviceState *bs, int *pcylinders, int *pheads, int *psectors);
void bdrv_set_translation_hint(BlockDeviceState *bs, int translation);
int bdrv_get_translation_hint(BlockDeviceState *bs);
void bdrv_set_type_hint(BlockDeviceState *bs, int kind);
int bdrv_get_type_hint(BlockDeviceState *bs);
int bdrv_is_removable(BlockDeviceState *bs);
int bdrv_is_read_only(BlockDeviceState *bs);
int bdrv_set_read_only(BlockDeviceState *bs, int read_only);
int bdrv_is_scsi_passthrough(BlockDeviceState *bs);
int bdrv_enable_write_cache(BlockDeviceState *bs);
void bdrv_set_change_cb(BlockDeviceState *bs, void (*change_cb)(void *opaque), void *opaque);
void bdrv_get_format_name(BlockDeviceState *bs, char *buf, int buf_size);
void bdrv_get_backing_file_name(BlockDeviceState *bs, char *buf, int buf_size);

int path_is_absolute(const char *path);
void path_combine(char *dest, int dest_size, const char *base_path, const char *filename);
void make_temp_file_name(char *filename, int size);

// block-io.cpp: request checks, synchronous and asynchronous I/O, control blocks, dirty bitmap
int bdrv_check_request(BlockDeviceState *bs, int64_t sector_num, int nb_sectors);
int bdrv_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
int bdrv_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
int bdrv_write_compressed(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
int bdrv_write_sync(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
int bdrv_pread(BlockDeviceState *bs, int64_t offset, void *buf, int count);
int bdrv_pwrite(BlockDeviceState *bs, int64_t offset, const void *buf, int count);
int bdrv_pwrite_sync(BlockDeviceState *bs, int64_t offset, const void *buf, int count);
int64_t bdrv_getlength(BlockDeviceState *bs);
void bdrv_get_geometry(BlockDeviceState *bs, uint64_t *nb_sectors);
int bdrv_truncate(BlockDeviceState *bs, int64_t offset);
int bdrv_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum);
void bdrv_flush(BlockDeviceState *bs);

BlockAIOCB *bdrv_aio_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *bdrv_aio_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                            BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *bdrv_aio_flush(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque);
int bdrv_ioctl(BlockDeviceState *bs, unsigned long int req, void *buf);
BlockAIOCB *bdrv_aio_ioctl(BlockDeviceState *bs, unsigned long int req, void *buf, BlockCompletionFunc *cb,
                           void *opaque);
void bdrv_aio_cancel(BlockAIOCB *acb);
int bdrv_aio_write_merged(BlockDeviceState *bs, MergedWriteRequest *reqs, int num_reqs);

void *bdrv_aiocb_alloc(AIOCBPool *pool, BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque);
void bdrv_aiocb_release(void *acb);
void *bdrv_alloc_aligned(BlockDeviceState *bs, size_t size);

// Enabling answers -EFBIG when the device is too large for a bitmap of at most
// BDRV_MAX_DIRTY_BITMAP_BYTES (one bit a chunk: 512 TiB).
int bdrv_set_dirty_tracking(BlockDeviceState *bs, int enable);
int bdrv_get_dirty(BlockDeviceState *bs, int64_t sector);
void bdrv_reset_dirty(BlockDeviceState *bs, int64_t cur_sector, int nr_sectors);

// The synchronous and asynchronous emulations that registration fills missing slots with.
int bdrv_read_em(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
int bdrv_write_em(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
BlockAIOCB *bdrv_aio_readv_em(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                              BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *bdrv_aio_writev_em(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                               BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *bdrv_aio_flush_em(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque);

// block-services.cpp: media, keys, commit, snapshots, machine state, geometry, listings
int bdrv_is_inserted(BlockDeviceState *bs);
int bdrv_media_changed(BlockDeviceState *bs);
int bdrv_is_locked(BlockDeviceState *bs);
void bdrv_set_locked(BlockDeviceState *bs, int locked);
int bdrv_eject(BlockDeviceState *bs, int eject_flag);

int bdrv_is_encrypted(BlockDeviceState *bs);
int bdrv_key_required(BlockDeviceState *bs);
const char *bdrv_encrypted_name(BlockDeviceState *bs);
int bdrv_set_key(BlockDeviceState *bs, const char *key);

int bdrv_commit(BlockDeviceState *bs);
void bdrv_flush_all(void);

int bdrv_snapshot_create(BlockDeviceState *bs, SnapshotInfo *sn_info);
int bdrv_snapshot_goto(BlockDeviceState *bs, const char *snapshot_id);
int bdrv_snapshot_delete(BlockDeviceState *bs, const char *snapshot_id);
int bdrv_snapshot_list(BlockDeviceState *bs, SnapshotInfo **psn_info);
int bdrv_save_vmstate(BlockDeviceState *bs, const uint8_t *buf, int64_t pos, int size);
int bdrv_load_vmstate(BlockDeviceState *bs, uint8_t *buf, int64_t pos, int size);
int bdrv_get_info(BlockDeviceState *bs, BlockDriverInfo *bdi);
int bdrv_check_image(BlockDeviceState *bs);
char *bdrv_snapshot_dump(char *buf, int buf_size, SnapshotInfo *sn);
char *size_to_human(char *buf, int buf_size, int64_t size);

void bdrv_guess_geometry(BlockDeviceState *bs, int *pcyls, int *pheads, int *psecs);

void bdrv_info(Monitor *mon, OObject **ret_data);
void bdrv_info_print(Monitor *mon, const OObject *data);
void bdrv_info_stats(Monitor *mon, OObject **ret_data);
void bdrv_stats_print(Monitor *mon, const OObject *data);
