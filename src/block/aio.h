// Asynchronous host I/O: the worker-thread pool that runs host-file reads, writes, flushes and
// ioctls off the main thread and completes them on it, and the AIO handler list with the nested
// waits that synchronous callers and machine-wide operations use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "block/block.h"

enum {
    PAIO_READ = 0x0001,
    PAIO_WRITE = 0x0002,
    PAIO_IOCTL = 0x0004,
    PAIO_FLUSH = 0x0008,
    PAIO_TYPE_MASK = 0x000f,
    PAIO_MISALIGNED = 0x1000,
};

enum { PAIO_MAX_THREADS = 64, PAIO_IDLE_SECONDS = 10 };

struct PaioRequest {
    BlockAIOCB common;
    int fd;
    struct iovec *iov; // for an ioctl: its argument
    int iov_count;
    size_t nbytes;     // for an ioctl: its request code
    int signal;
    int64_t offset;
    PaioRequest *queue_next, *queue_prev;
    int type;
    ssize_t result;
    int active;
    PaioRequest *next_done;
    int context_id;
};

struct PaioState {
    int read_fd;
    int write_fd;
    PaioRequest *first_done;
};

struct AioHandler {
    int fd;
    void (*io_read)(void *opaque);
    void (*io_write)(void *opaque);
    int (*io_flush)(void *opaque);
    int (*io_process_queue)(void *opaque);
    int deleted;
    void *opaque;
    AioHandler *next;
};

// aio.cpp: worker pool
int paio_init(void);
BlockAIOCB *paio_submit(BlockDeviceState *bs, int fd, int64_t sector_num, IOVector *qiov, int nb_sectors,
                        BlockCompletionFunc *cb, void *opaque, int type);
BlockAIOCB *paio_ioctl(BlockDeviceState *bs, int fd, unsigned long int req, void *buf, BlockCompletionFunc *cb,
                       void *opaque);
void paio_cancel(BlockAIOCB *acb);
int paio_pending(void *opaque);
[[noreturn]] void paio_die(int err, const char *what);
// Threads now running and idle (for tests and diagnostics).
void paio_thread_counts(int *cur_threads, int *idle_threads);

// aio.cpp: AIO handlers and nested waits
int aio_set_fd_handler(int fd, void (*io_read)(void *opaque), void (*io_write)(void *opaque),
                       int (*io_flush)(void *opaque), int (*io_process_queue)(void *opaque), void *opaque);
int aio_process_queues(void);
void aio_wait(void);
void aio_drain_all(void);
