// What the block layer's own files share and nothing outside it uses.
#pragma once

#include "block/block.h"

// block.cpp
// 0 when writing these sectors leaves the image's first bytes without a format claim (or the
// device was not probed as raw), else -EPERM. The data is either a flat buffer or a vector.
int bdrv_probe_guard(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, const uint8_t *buf,
                     IOVector *qiov);

// A backing-file name read from an image never selects a host directory ("fat:") or a network
// export ("nbd:"): only the user's own names may. 0, or -EINVAL after a message naming both.
int bdrv_check_backing_name(const char *image, const char *backing_name);

// A new empty file for a temporary image in a fresh private directory under TMPDIR (nobody else
// can replace its name before it is opened); 0 or -errno. bdrv_remove_temp_file removes both.
int bdrv_make_temp_file(char *filename, int size, char *dir, int dir_size);
void bdrv_remove_temp_file(const char *filename, char *dir);

// block-io.cpp
void bdrv_set_dirty(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int dirty);
// Copies at most max bytes of the vector into a flat buffer; returns the bytes copied.
size_t bdrv_iovec_gather_bounded(IOVector *qiov, void *buf, size_t max);
// A request's data as one flat buffer of `bytes`: the vector's own buffer when it is a single one
// that holds them, else a bounce buffer (*bounce) of the larger of the two sizes, so no step runs
// past the caller's memory; a write's data is gathered into it.
uint8_t *bdrv_request_buffer(BlockDeviceState *bs, IOVector *qiov, size_t bytes, bool is_write,
                             uint8_t **bounce);
// Ends bdrv_request_buffer: a read's bounce buffer is scattered back into the vector, then freed.
void bdrv_request_buffer_release(IOVector *qiov, bool is_write, uint8_t **bounce);

// Start-up registers the drivers in this order (the driver list is built newest first, so raw
// ends it). Each driver's registration constructor runs at its priority.
#define BLOCK_INIT_PRIORITY_RAW 1001
#define BLOCK_INIT_PRIORITY_NBD 1002
#define BLOCK_INIT_PRIORITY_PARALLELS 1003
#define BLOCK_INIT_PRIORITY_OCOW2 1004
#define BLOCK_INIT_PRIORITY_VVFAT 1005
#define BLOCK_INIT_PRIORITY_VPC 1006
#define BLOCK_INIT_PRIORITY_BOCHS 1007
#define BLOCK_INIT_PRIORITY_DMG 1008
#define BLOCK_INIT_PRIORITY_CLOOP 1009
#define BLOCK_INIT_PRIORITY_VMDK 1010
#define BLOCK_INIT_PRIORITY_VDI 1011
#define BLOCK_INIT_PRIORITY_OCOW 1012
#define BLOCK_INIT_PRIORITY_COW 1013
