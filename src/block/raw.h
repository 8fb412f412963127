// Host files and host block devices: the driver state shared by the "raw", "host_device",
// "host_floppy" and "host_cdrom" drivers, which register themselves at start-up.
#pragma once

#include <cstdint>

#include "block/block.h"

enum { RAW_FILE_PLAIN = 0, RAW_FILE_CDROM = 1, RAW_FILE_FLOPPY = 2 };

struct RawState {
    int fd; // -1 when closed
    int file_type;
    int host_open_flags;
    int64_t fd_open_time;  // real-time clock (ms) of the floppy's last open or use
    int64_t fd_error_time; // real-time clock of the floppy's last failed open
    int fd_got_error;
    int fd_media_changed;
    uint8_t *aligned_buf; // 16384 bytes, only with BDRV_OPEN_NOCACHE
};
