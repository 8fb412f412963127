// What the block layer's own files share and nothing outside it uses.
#pragma once

#include "block/block.h"

// block.cpp
// 0 when writing these sectors leaves the image's first bytes without a format claim (or the
// device was not probed as raw), else -EPERM. The data is either a flat buffer or a vector.
int bdrv_probe_guard(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, const uint8_t *buf,
                     IOVector *qiov);

// block-io.cpp
void bdrv_set_dirty(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int dirty);
// Copies at most max bytes of the vector into a flat buffer; returns the bytes copied.
size_t bdrv_iovec_gather_bounded(IOVector *qiov, void *buf, size_t max);
