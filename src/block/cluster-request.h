// The request plumbing the two copy-on-write drivers (ocow, ocow2) share: a guest request split
// into steps of at most one cluster run, each step one request on a lower device (the image
// file or the backing device) whose completion runs the driver's next step, and a completion
// never delivered inside the call that started the request. How a step is mapped, allocated
// and encrypted stays with each driver.
#pragma once

#include <cstdint>
#include <sys/uio.h>

#include "block/block.h"
#include "core/iov.h"

struct BottomHalf;

// A driver's request record embeds this as its first member.
struct ClusterRequest {
    BlockAIOCB common;
    int64_t next_sector;       // the first sector of the current step
    IOVector *vector;          // the caller's buffers
    uint8_t *data;             // where the current step's bytes go or come from
    uint8_t *bounce_buffer;    // the vector gathered into one buffer, when it had to be
    int remaining_sectors;     // from next_sector to the end of the request
    int step_sectors;
    uint64_t cluster_offset;   // the current step's cluster entry (0: none)
    uint8_t *cluster_data;     // the driver's scratch (encrypted data), freed with the request
    BlockAIOCB *lower_request; // the step's request on the lower device, while it runs
    struct iovec lower_buffer;
    IOVector lower_vector;
    BottomHalf *bh;            // a deferred completion or next step
    int is_write;
    int starting;              // the start call is still running: completions are deferred
    int deferred_ret;          // result of a request that finished during its start call
};

// A request taken from pool for nb_sectors at sector_num, on the caller's vector (gathered
// into one buffer where it must be), before its first step.
ClusterRequest *cluster_request_new(AIOCBPool *pool, BlockDeviceState *bs, int64_t sector_num, IOVector *qiov,
                                    int nb_sectors, BlockCompletionFunc *cb, void *opaque, int is_write);
// Runs the first step (step(r, 0)) and hands the caller the control block.
BlockAIOCB *cluster_request_start(ClusterRequest *r, BlockCompletionFunc *step);
// Moves past the current step; true when nothing is left.
bool cluster_request_advance(ClusterRequest *r);
// Reads (or, for a write request, writes) n sectors of buf at sector of target, calling cb(r,
// ret) when done; the request is also r->lower_request, null when it could not start.
BlockAIOCB *cluster_request_start_lower(ClusterRequest *r, BlockDeviceState *target, int64_t sector, uint8_t *buf,
                                        int n, BlockCompletionFunc *cb);
// Completes the request with ret and frees it; during the start call the completion waits for
// a bottom half.
void cluster_request_finish(ClusterRequest *r, int ret);
// Cancelling: stops the lower request and any bottom half, then (after the driver's own
// cleanup) frees the buffers and the request without calling its completion.
void cluster_request_stop(ClusterRequest *r);
void cluster_request_discard(ClusterRequest *r);
