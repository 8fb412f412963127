// A stand-in for a host /dev/sg node: a test block driver that claims to be a generic-SCSI node and
// answers the version, SCSI id and SG_IO ioctls (SG_IO also asynchronously, from a bottom half)
// from an in-process target of the few commands scsi-generic sends, with status, sense,
// residual and failure injection.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <scsi/sg.h>
#include <vector>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/event-loop.h"
#include "hw/scsi/scsi.h"

namespace sgstub {

// The host device behind the node.
struct SgTarget {
    int version = 30536;
    bool id_fails = false;
    int type = SCSI_TYPE_DISK;
    int lun = 0;
    int capacity_blocksize = 512;  // READ CAPACITY's block length; -1: the command fails
    int tape_blocksize = 1024;     // MODE SENSE's block descriptor
    // 64 blocks of 512 bytes, 32768 in all. The capacity reply in sg_io reports 63 as its last
    // block, so the two have to change together.
    std::vector<uint8_t> disk = std::vector<uint8_t>(64 * 512);
    // One-shot injections for the next SG_IO.
    int status = 0;
    std::vector<uint8_t> sense;
    int driver_status = 0;
    int resid = 0;
    int ret = 0;
    // Also one-shot, but cleared by stub_aio_ioctl when it refuses a request; sg_io leaves it
    // alone.
    bool refuse_aio = false;
    // What the host saw.
    std::vector<std::vector<uint8_t>> cdbs;
    // sg_io appends to cdbs, directions and timeouts together before it runs the command, so one
    // index names the same command in all three, and failed commands are recorded too.
    std::vector<int> directions;
    std::vector<unsigned> timeouts;

    int sg_io(sg_io_hdr_t *h)
    {
        std::vector<uint8_t> cdb(h->cmdp, h->cmdp + h->cmd_len);
        cdbs.push_back(cdb);
        directions.push_back(h->dxfer_direction);
        timeouts.push_back(h->timeout);
        auto *data = static_cast<uint8_t *>(h->dxferp);
        h->status = 0;
        h->driver_status = 0;
        h->sb_len_wr = 0;
        h->resid = 0;
        // Block address, big-endian in bytes 2 to 5: 00 00 00 05 gives 5, which is byte offset
        // 2560 in disk. Only the two copy cases below use it.
        uint32_t lba = cdb.size() >= 6 ? uint32_t(cdb[2]) << 24 | uint32_t(cdb[3]) << 16 | cdb[4] << 8 | cdb[5] : 0;
        switch (cdb[0]) {
        case 0x25:
            // Leaves before the injection code, so a pending status, sense or ret stays set for
            // the next command.
            if (capacity_blocksize < 0)
                return -EIO;
            memset(data, 0, 8);
            data[3] = 63;
            // Block length, high byte first: 512 is stored as 00 00 02 00.
            data[4] = uint8_t(capacity_blocksize >> 24);
            data[5] = uint8_t(capacity_blocksize >> 16);
            data[6] = uint8_t(capacity_blocksize >> 8);
            data[7] = uint8_t(capacity_blocksize);
            break;
        case 0x1a:
            memset(data, 0, h->dxfer_len);
            // Three-byte length, high byte first: 1024 is stored as 00 04 00.
            data[9] = uint8_t(tape_blocksize >> 16);
            data[10] = uint8_t(tape_blocksize >> 8);
            data[11] = uint8_t(tape_blocksize);
            break;
        case 0x28:
            // The copy ends with the disk: a 1024-byte transfer from block 63 moves 512 bytes.
            // h->resid does not follow from this; it only carries the injected value.
            memcpy(data, disk.data() + lba * 512, std::min<size_t>(h->dxfer_len, disk.size() - lba * 512));
            break;
        case 0x2a:
            memcpy(disk.data() + lba * 512, data, std::min<size_t>(h->dxfer_len, disk.size() - lba * 512));
            break;
        default:
            break;
        }
        // Injected results are applied after the data has moved, so a command can report an error
        // and still have changed the buffer or the disk.
        h->status = uint8_t(status);
        if (!sense.empty()) {
            // Sense longer than the caller's buffer is cut to mx_sb_len, and sb_len_wr reports
            // what was really written.
            h->sb_len_wr = uint8_t(std::min<size_t>(sense.size(), h->mx_sb_len));
            memcpy(h->sbp, sense.data(), h->sb_len_wr);
            h->driver_status |= 0x08;  // sense available
        }
        h->driver_status |= uint16_t(driver_status);
        h->resid = resid;
        int r = ret;
        // Clearing everything here is what makes the injections one-shot; ret is saved first
        // because it is still to be returned.
        status = driver_status = resid = ret = 0;
        sense.clear();
        return r;
    }
};

inline SgTarget *target_of(BlockDeviceState *bs) { return static_cast<SgTarget *>(bs->driver_state); }

inline int stub_ioctl(BlockDeviceState *bs, unsigned long req, void *buf)
{
    SgTarget *t = target_of(bs);
    switch (req) {
    case SG_GET_VERSION_NUM:
        *static_cast<int *>(buf) = t->version;
        return 0;
    case SG_GET_SCSI_ID: {
        if (t->id_fails)
            return -ENOTTY;
        auto *id = static_cast<sg_scsi_id *>(buf);
        memset(id, 0, sizeof(*id));
        id->lun = t->lun;
        id->scsi_type = t->type;
        return 0;
    }
    case SG_IO:
        return t->sg_io(static_cast<sg_io_hdr_t *>(buf));
    default:
        return -ENOTTY;
    }
}

struct StubAIOCB {
    // Must stay the first member: stub_cancel casts a BlockAIOCB pointer straight back to
    // StubAIOCB.
    BlockAIOCB common;
    BottomHalf *bh;
    void *hdr;
};

inline void stub_cancel(BlockAIOCB *b)
{
    auto *acb = reinterpret_cast<StubAIOCB *>(b);
    // With the bottom half gone, stub_run never runs, so a cancelled request neither reaches the
    // target nor calls its callback.
    bh_delete(acb->bh);
    bdrv_aiocb_release(acb);
}

inline AIOCBPool stub_pool = {stub_cancel, sizeof(StubAIOCB), nullptr};

inline void stub_run(void *opaque)
{
    auto *acb = static_cast<StubAIOCB *>(opaque);
    bh_delete(acb->bh);
    // The command runs here, not at submission, so hdr and its buffers must stay valid until now,
    // and injections set in between still apply.
    int ret = stub_ioctl(acb->common.device, SG_IO, acb->hdr);
    // Callback and argument are copied out before the release, after which acb must not be
    // touched. The callback comes last, so it may submit a new request.
    BlockCompletionFunc *cb = acb->common.cb;
    void *cb_opaque = acb->common.opaque;
    bdrv_aiocb_release(acb);
    cb(cb_opaque, ret);
}

inline BlockAIOCB *stub_aio_ioctl(BlockDeviceState *bs, unsigned long req, void *buf, BlockCompletionFunc *cb, void *opaque)
{
    SgTarget *t = target_of(bs);
    // A refusal returns null and schedules nothing, so the callback is not called.
    if (req != SG_IO || t->refuse_aio) {
        t->refuse_aio = false;
        return nullptr;
    }
    auto *acb = static_cast<StubAIOCB *>(bdrv_aiocb_alloc(&stub_pool, bs, cb, opaque));
    acb->hdr = buf;
    acb->bh = bh_new(stub_run, acb);
    bh_schedule(acb->bh);
    return &acb->common;
}

inline BlockDriver stub_driver = {.format_name = "sgstub", .ioctl = stub_ioctl, .aio_ioctl = stub_aio_ioctl};

// A SCSI drive on the stand-in node (the drive record and block device belong to the device).
inline DriveConfig *sg_drive(SgTarget *t, int bus, int unit, bool read_only = false, bool node = true)
{
    BlockDeviceState *bs = bdrv_new("");
    // The driver is attached directly, without an open step; t is only borrowed and must outlive
    // the block device.
    bs->driver = &stub_driver;
    bs->driver_state = t;
    bs->scsi_generic = node;
    bs->read_only = read_only;
    auto *conf = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
    conf->bdrv = bs;
    conf->type = IF_SCSI;
    conf->bus = bus;
    conf->unit = unit;
    drive_list_append(conf);
    return conf;
}

} // namespace sgstub
