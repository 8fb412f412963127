// The request plumbing of the copy-on-write drivers: creation, the first step, stepping on,
// lower requests, completion deferred out of the start call, and cancellation.
#include "block/cluster-request.h"

#include "block/block-int.h"
#include "core/cutils.h"
#include "core/event-loop.h"

namespace {

// Carries one guest request through a chain of steps, with all progress kept in the
// ClusterRequest. A driver creates the request, starts it, issues lower requests and advances
// until nothing remains, then finishes it once. A finish during the start call is put off to a
// bottom half, which ends here and calls finish again with starting already cleared. Cancelling
// takes stop and then discard instead of finish.
void deferred_finish(void *opaque)
{
    auto *r = static_cast<ClusterRequest *>(opaque);
    bh_delete(r->bh);
    r->bh = nullptr;
    cluster_request_finish(r, r->deferred_ret);
}

} // namespace

ClusterRequest *cluster_request_new(AIOCBPool *pool, BlockDeviceState *bs, int64_t sector_num, IOVector *qiov,
                                    int nb_sectors, BlockCompletionFunc *cb, void *opaque, int is_write)
{
    auto *r = static_cast<ClusterRequest *>(bdrv_aiocb_alloc(pool, bs, cb, opaque));
    r->next_sector = sector_num;
    r->vector = qiov;
    r->is_write = is_write;
    r->cluster_data = nullptr;
    r->lower_request = nullptr;
    r->bh = nullptr;
    r->data = bdrv_request_buffer(bs, qiov, size_t(nb_sectors) * 512, is_write, &r->bounce_buffer);
    r->remaining_sectors = nb_sectors;
    // With no step set yet, an advance before the first step moves nothing.
    r->step_sectors = 0;
    r->cluster_offset = 0;
    r->starting = 1;
    return r;
}

BlockAIOCB *cluster_request_start(ClusterRequest *r, BlockCompletionFunc *step)
{
    // The request is still valid after this call even if the step finished it, because starting
    // delays the release.
    step(r, 0);
    r->starting = 0;
    return &r->common;
}

bool cluster_request_advance(ClusterRequest *r)
{
    r->next_sector += r->step_sectors;
    r->data += size_t(r->step_sectors) * 512;
    r->remaining_sectors -= r->step_sectors;
    return r->remaining_sectors == 0;
}

BlockAIOCB *cluster_request_start_lower(ClusterRequest *r, BlockDeviceState *target, int64_t sector, uint8_t *buf,
                                        int n, BlockCompletionFunc *cb)
{
    // The one-entry vector lives in the request because the lower request may still use it after
    // this function returns.
    r->lower_buffer.iov_base = buf;
    r->lower_buffer.iov_len = size_t(n) * 512;
    orva_iovec_wrap_array(&r->lower_vector, &r->lower_buffer, 1);
    r->lower_request = r->is_write ? bdrv_aio_writev(target, sector, &r->lower_vector, n, cb, r)
                                   : bdrv_aio_readv(target, sector, &r->lower_vector, n, cb, r);
    return r->lower_request;
}

void cluster_request_finish(ClusterRequest *r, int ret)
{
    if (r->starting) {
        // The caller has not seen the control block yet: complete from a bottom half.
        r->starting = 0;
        r->deferred_ret = ret;
        r->bh = bh_new(deferred_finish, r);
        bh_schedule(r->bh);
        return;
    }
    bdrv_request_buffer_release(r->vector, r->is_write, &r->bounce_buffer);
    mem_free_aligned(r->cluster_data);
    r->cluster_data = nullptr;
    // The callback and its argument are read from the request, so the request is released only
    // afterwards.
    r->common.cb(r->common.opaque, ret);
    bdrv_aiocb_release(r);
}

void cluster_request_stop(ClusterRequest *r)
{
    // Both possible sources of a later call into this request are removed here, before discard
    // frees it.
    if (r->lower_request)
        bdrv_aio_cancel(r->lower_request);
    r->lower_request = nullptr;
    if (r->bh)
        bh_delete(r->bh);
    r->bh = nullptr;
}

void cluster_request_discard(ClusterRequest *r)
{
    mem_free_aligned(r->bounce_buffer);
    r->bounce_buffer = nullptr;
    mem_free_aligned(r->cluster_data);
    r->cluster_data = nullptr;
    bdrv_aiocb_release(r);
}
