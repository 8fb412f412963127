// Virtio block device: the request queue, the write batch, flush, SCSI pass-through, error actions
// with restart, the configuration with its identify page, and the "virtio-blk" saved state.
#include "hw/storage/virtio-blk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <scsi/sg.h>

#include "block/aio.h"
#include "block/block.h"
#include "block/drive.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "core/run-state.h"
#include "hw/virtio/virtio.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

constexpr uint32_t VIRTIO_BLK_T_OUT = 1;
constexpr uint32_t VIRTIO_BLK_T_SCSI_CMD = 2;
constexpr uint32_t VIRTIO_BLK_T_FLUSH = 4;
constexpr uint8_t VIRTIO_BLK_S_OK = 0;
constexpr uint8_t VIRTIO_BLK_S_IOERR = 1;
constexpr uint8_t VIRTIO_BLK_S_UNSUPP = 2;

constexpr uint32_t VIRTIO_BLK_F_SEG_MAX = 1u << 2;
constexpr uint32_t VIRTIO_BLK_F_GEOMETRY = 1u << 4;
constexpr uint32_t VIRTIO_BLK_F_RO = 1u << 5;
constexpr uint32_t VIRTIO_BLK_F_SCSI = 1u << 7;
constexpr uint32_t VIRTIO_BLK_F_IDENTIFY = 1u << 8;
constexpr uint32_t VIRTIO_BLK_F_WCACHE = 1u << 9;

constexpr uint32_t CONFIG_PLAIN = 20;
constexpr uint32_t CONFIG_WITH_IDENTIFY = 536;
constexpr int BATCH_MAX = 32;

struct VirtIOBlockReq;

struct VirtIOBlockState {
    VirtioDeviceState vdev;
    BlockDeviceState *bs;
    VirtioQueueState *vq;
    VirtIOBlockReq *pending;
    char serial[DRIVE_SERIAL_MAX + 1];
    BottomHalf *restart_bh;
    RunStateListener *listener;
};

struct VirtIOBlockReq {
    VirtIOBlockState *dev;
    VirtioRequest elem;
    uint8_t *status;
    const uint8_t *header;
    uint8_t *scsi_result;
    IOVector qiov;
    VirtIOBlockReq *next;
};

struct WriteBatch {
    MergedWriteRequest reqs[BATCH_MAX];
    int count;
    BlockDeviceState *bs;
};

VirtIOBlockState *blk_of(VirtioDeviceState *d) { return reinterpret_cast<VirtIOBlockState *>(d); }

uint32_t le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
void put_le16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put_le32(uint8_t *p, uint32_t v) { put_le16(p, uint16_t(v)); put_le16(p + 2, uint16_t(v >> 16)); }
void put_le64(uint8_t *p, uint64_t v) { put_le32(p, uint32_t(v)); put_le32(p + 4, uint32_t(v >> 32)); }

VirtIOBlockReq *request_new(VirtIOBlockState *s)
{
    auto *r = static_cast<VirtIOBlockReq *>(calloc(1, sizeof(VirtIOBlockReq)));
    r->dev = s;
    return r;
}

void request_free(VirtIOBlockReq *r)
{
    orva_iovec_destroy(&r->qiov);
    free(r);
}

void request_complete(VirtIOBlockReq *r, uint8_t status)
{
    VirtIOBlockState *s = r->dev;
    *r->status = status;
    virtio_queue_push(s->vq, &r->elem, unsigned(r->qiov.size + 1));
    virtio_queue_interrupt(&s->vdev, s->vq);
    request_free(r);
}

bool is_write(const VirtIOBlockReq *r) { return le32(r->header) & VIRTIO_BLK_T_OUT; }

// True when the request was parked or dropped by the error action, false to complete it with
// an I/O error.
bool handle_error(VirtIOBlockReq *r, int error)
{
    VirtIOBlockState *s = r->dev;
    DriveErrorAction action = drive_error_action_of(s->bs, !is_write(r));
    if (action == DRIVE_ERROR_IGNORE) {
        request_complete(r, VIRTIO_BLK_S_OK);
        return true;
    }
    if (action == DRIVE_ERROR_STOP || (action == DRIVE_ERROR_STOP_ENOSPC && error == ENOSPC)) {
        r->next = s->pending;
        s->pending = r;
        vm_stop(0);
        return true;
    }
    return false;
}

void virtio_blk_rw_complete(void *opaque, int ret)
{
    auto *r = static_cast<VirtIOBlockReq *>(opaque);
    if (ret == 0) {
        request_complete(r, VIRTIO_BLK_S_OK);
        return;
    }
    if (!handle_error(r, -ret))
        request_complete(r, VIRTIO_BLK_S_IOERR);
}

void virtio_blk_flush_complete(void *opaque, int ret)
{
    request_complete(static_cast<VirtIOBlockReq *>(opaque), ret ? VIRTIO_BLK_S_IOERR : VIRTIO_BLK_S_OK);
}

void batch_submit(WriteBatch *b)
{
    if (b->count && b->bs && bdrv_aio_write_merged(b->bs, b->reqs, b->count) != 0)
        for (int i = 0; i < b->count; i++)
            if (b->reqs[i].error)
                b->reqs[i].cb(b->reqs[i].opaque, -EIO);
    b->count = 0;
}

void handle_flush(VirtIOBlockReq *r, WriteBatch *b)
{
    batch_submit(b);
    b->bs = r->dev->bs;
    if (!bdrv_aio_flush(r->dev->bs, virtio_blk_flush_complete, r))
        request_complete(r, VIRTIO_BLK_S_IOERR);
}

void handle_write(VirtIOBlockReq *r, WriteBatch *b)
{
    for (unsigned i = 1; i < r->elem.out_count; i++)
        orva_iovec_add(&r->qiov, r->elem.out_buffers[i].base, r->elem.out_buffers[i].len);
    if (b->bs != r->dev->bs || b->count == BATCH_MAX) {
        batch_submit(b);
        b->bs = r->dev->bs;
    }
    b->reqs[b->count++] = {int64_t(le64(r->header + 8)), int(r->qiov.size / 512), &r->qiov, virtio_blk_rw_complete,
                           r, 0};
}

void handle_read(VirtIOBlockReq *r)
{
    for (unsigned i = 0; i + 1 < r->elem.in_count; i++)
        orva_iovec_add(&r->qiov, r->elem.in_buffers[i].base, r->elem.in_buffers[i].len);
    if (!bdrv_aio_readv(r->dev->bs, int64_t(le64(r->header + 8)), &r->qiov, int(r->qiov.size / 512),
                        virtio_blk_rw_complete, r))
        virtio_blk_rw_complete(r, -EIO);
}

void handle_scsi(VirtIOBlockReq *r)
{
    VirtioRequest &e = r->elem;
    // The result record is four words; a shorter one would be written past its buffer.
    if (e.out_count < 2 || e.in_count < 3 || e.in_buffers[e.in_count - 2].len < 16) {
        request_complete(r, VIRTIO_BLK_S_IOERR);
        return;
    }
    if (e.out_count > 2 && e.in_count > 3) {
        request_complete(r, VIRTIO_BLK_S_UNSUPP);
        return;
    }
    // A read-only drive takes no commands at all: any of them could write the medium.
    if (bdrv_is_read_only(r->dev->bs)) {
        request_complete(r, VIRTIO_BLK_S_UNSUPP);
        return;
    }
    r->scsi_result = static_cast<uint8_t *>(e.in_buffers[e.in_count - 2].base);
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmdp = static_cast<unsigned char *>(e.out_buffers[1].base);
    hdr.cmd_len = uint8_t(e.out_buffers[1].len > 255 ? 255 : e.out_buffers[1].len);
    // The buffer list is handed to the host as it is: VirtioBuffer has the layout of sg_iovec.
    static_assert(sizeof(VirtioBuffer) == sizeof(sg_iovec_t));
    hdr.dxfer_direction = SG_DXFER_NONE;
    if (e.out_count > 2) {
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        hdr.iovec_count = uint16_t(e.out_count - 2);
        hdr.dxferp = &e.out_buffers[2];
        for (unsigned i = 2; i < e.out_count; i++)
            hdr.dxfer_len += unsigned(e.out_buffers[i].len);
    } else if (e.in_count > 3) {
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        hdr.iovec_count = uint16_t(e.in_count - 3);
        hdr.dxferp = &e.in_buffers[0];
        for (unsigned i = 0; i + 3 < e.in_count; i++)
            hdr.dxfer_len += unsigned(e.in_buffers[i].len);
    }
    VirtioBuffer &sense = e.in_buffers[e.in_count - 3];
    hdr.sbp = static_cast<unsigned char *>(sense.base);
    hdr.mx_sb_len = uint8_t(sense.len > 255 ? 255 : sense.len);
    int ret = bdrv_ioctl(r->dev->bs, SG_IO, &hdr);
    uint8_t status;
    uint32_t errors, residual;
    if (ret) {
        status = VIRTIO_BLK_S_UNSUPP;
        errors = uint32_t(ret) & 0xff;
        residual = hdr.dxfer_len;
    } else {
        status = hdr.status ? VIRTIO_BLK_S_IOERR : VIRTIO_BLK_S_OK;
        errors = hdr.status;
        residual = uint32_t(hdr.resid);
    }
    put_le32(r->scsi_result, errors);
    put_le32(r->scsi_result + 4, hdr.dxfer_len);
    put_le32(r->scsi_result + 8, hdr.sb_len_wr);
    put_le32(r->scsi_result + 12, residual);
    request_complete(r, status);
}

void handle_request(VirtIOBlockReq *r, WriteBatch *b)
{
    VirtioRequest &e = r->elem;
    VirtIOBlockState *s = r->dev;
    const char *fault = nullptr;
    if (e.out_count < 1 || e.in_count < 1)
        fault = "virtio-blk missing headers\n";
    else if (e.out_buffers[0].len < 16 || e.in_buffers[e.in_count - 1].len < 1)
        fault = "virtio-blk header not in correct element\n";
    if (fault) {
        // Like a ring error: the guest loses the device until it resets it, the program runs on.
        if (!s->vdev.broken)
            fputs(fault, stderr);
        s->vdev.broken = true;
        virtio_queue_push(s->vq, &e, 0);
        request_free(r);
        return;
    }
    r->header = static_cast<const uint8_t *>(e.out_buffers[0].base);
    r->status = static_cast<uint8_t *>(e.in_buffers[e.in_count - 1].base);
    uint32_t type = le32(r->header);
    if (type & VIRTIO_BLK_T_FLUSH)
        handle_flush(r, b);
    else if (type & VIRTIO_BLK_T_SCSI_CMD)
        handle_scsi(r);
    else if (type & VIRTIO_BLK_T_OUT)
        handle_write(r, b);
    else
        handle_read(r);
}

void virtio_blk_handle_output(VirtioDeviceState *d, VirtioQueueState *q)
{
    VirtIOBlockState *s = blk_of(d);
    WriteBatch b{};
    for (;;) {
        VirtIOBlockReq *r = request_new(s);
        if (!virtio_queue_pop(q, &r->elem)) {
            request_free(r);
            break;
        }
        handle_request(r, &b);
    }
    batch_submit(&b);
}

void virtio_blk_dma_restart_bh(void *opaque)
{
    auto *s = static_cast<VirtIOBlockState *>(opaque);
    bh_delete(s->restart_bh);
    s->restart_bh = nullptr;
    VirtIOBlockReq *r = s->pending;
    s->pending = nullptr;
    WriteBatch b{};
    while (r) {
        VirtIOBlockReq *next = r->next;
        orva_iovec_destroy(&r->qiov);
        r->qiov = {};
        handle_request(r, &b);
        r = next;
    }
    batch_submit(&b);
}

void virtio_blk_dma_restart_cb(void *opaque, int running, int)
{
    auto *s = static_cast<VirtIOBlockState *>(opaque);
    if (!running || s->restart_bh)
        return;
    s->restart_bh = bh_new(virtio_blk_dma_restart_bh, s);
    bh_schedule(s->restart_bh);
}

void virtio_blk_reset(VirtioDeviceState *) { aio_drain_all(); }

void virtio_blk_update_config(VirtioDeviceState *d, uint8_t *config)
{
    VirtIOBlockState *s = blk_of(d);
    uint8_t image[CONFIG_WITH_IDENTIFY] = {};
    uint64_t capacity;
    bdrv_get_geometry(s->bs, &capacity);
    int cyls, heads, secs;
    bdrv_get_geometry_hint(s->bs, &cyls, &heads, &secs);
    put_le64(image, capacity);
    put_le32(image + 8, 0);
    put_le32(image + 12, 126);
    put_le16(image + 16, uint16_t(cyls));
    image[18] = uint8_t(heads);
    image[19] = uint8_t(secs);
    uint8_t *id = image + 24;
    memcpy(id + 20, s->serial, 20);
    memcpy(id + 46, "0.12.5", 6);
    memcpy(id + 54, "ORVA VIRT_BLK", 13);
    const struct { int word; uint16_t value; } words[] = {
        {47, 0x80ff}, {49, 0x0b00}, {59, 0x01ff}, {80, 0x01f0}, {81, 0x0016}, {82, 0x0400}, {83, 0x0400},
    };
    for (const auto &w : words)
        put_le16(id + 2 * w.word, w.value);
    put_le64(id + 200, capacity);
    memcpy(config, image, d->config_size);
}

uint32_t virtio_blk_get_features(VirtioDeviceState *d)
{
    VirtIOBlockState *s = blk_of(d);
    uint32_t f = VIRTIO_BLK_F_SEG_MAX | VIRTIO_BLK_F_GEOMETRY | VIRTIO_BLK_F_SCSI;
    if (strcmp(s->serial, "0") != 0)
        f |= VIRTIO_BLK_F_IDENTIFY;
    if (bdrv_enable_write_cache(s->bs))
        f |= VIRTIO_BLK_F_WCACHE;
    if (bdrv_is_read_only(s->bs))
        f |= VIRTIO_BLK_F_RO;
    return f;
}

void virtio_blk_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<VirtIOBlockState *>(opaque);
    virtio_state_save(&s->vdev, f);
    for (VirtIOBlockReq *r = s->pending; r; r = r->next) {
        stream_put_u8(f, 1);
        stream_put_bytes(f, reinterpret_cast<const uint8_t *>(&r->elem), int(sizeof(r->elem)));
    }
    stream_put_u8(f, 0);
}

int virtio_blk_load(StateStream *f, void *opaque, int version_id)
{
    if (version_id != 2)
        return -EINVAL;
    auto *s = static_cast<VirtIOBlockState *>(opaque);
    if (int ret = virtio_state_load(&s->vdev, f))
        return ret;
    // Pending records carry host addresses of the saving process: read and dropped.
    static VirtioRequest discard;
    while (stream_get_u8(f) > 0 && !stream_has_error(f))
        stream_get_bytes(f, reinterpret_cast<uint8_t *>(&discard), int(sizeof(discard)));
    return stream_has_error(f) ? -EINVAL : 0;
}

int instance_counter = 0;

}  // namespace

VirtioDeviceState *virtio_blk_init(DeviceState *, DriveConfig *drive)
{
    const char *serial = drive_serial_of(drive->bdrv);
    uint32_t config_size = serial && *serial ? CONFIG_WITH_IDENTIFY : CONFIG_PLAIN;
    VirtioDeviceState *d = virtio_device_new("virtio-blk", VIRTIO_ID_BLOCK, config_size, sizeof(VirtIOBlockState));
    VirtIOBlockState *s = blk_of(d);
    d->get_config_hook = virtio_blk_update_config;
    d->get_features_hook = virtio_blk_get_features;
    d->reset_hook = virtio_blk_reset;
    s->bs = drive->bdrv;
    if (serial && *serial)
        snprintf(s->serial, sizeof(s->serial), "%s", serial);
    else
        strcpy(s->serial, "0");
    int cyls, heads, secs;
    bdrv_guess_geometry(s->bs, &cyls, &heads, &secs);
    bdrv_set_geometry_hint(s->bs, cyls, heads, secs);
    s->vq = virtio_queue_add(d, 128, virtio_blk_handle_output);
    s->listener = runstate_listener_add(virtio_blk_dma_restart_cb, s);
    savevm_register_section("virtio-blk", instance_counter++, 2, virtio_blk_save, virtio_blk_load, s);
    return d;
}

void virtio_blk_exit(VirtioDeviceState *vdev)
{
    VirtIOBlockState *s = blk_of(vdev);
    // A guest may eject the function with requests in flight: they complete into its rings while
    // the device is still there, not later into freed memory.
    aio_drain_all();
    savevm_unregister_section("virtio-blk", s);
    runstate_listener_remove(s->listener);
    if (s->restart_bh)
        bh_delete(s->restart_bh);
    s->restart_bh = nullptr;
}
