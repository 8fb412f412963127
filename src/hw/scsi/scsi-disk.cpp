// "scsi-disk": the emulated SCSI disk or CD-ROM. Reads and writes go to the image in chunks of
// one 128 KB buffer per request; the informational commands are answered from the device.
// Failed writes follow the drive's error action and are retried when a stopped machine runs.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "core/module.h"
#include "core/run-state.h"
#include "hw/scsi/scsi.h"
#include "hw/storage/cdrom.h"

namespace {

// Runs SCSI commands against a disk or CD-ROM image. disk_send_command creates a request under its
// tag and either sets up a block transfer or has disk_emulate write an answer into the request's
// buffer; its result tells the adapter how many bytes follow and in which direction. The adapter
// then calls the read or write callback repeatedly, and between calls disk_data_ready announces
// the next chunk. disk_complete ends a request: it stores status and sense, notifies the bus and
// frees the record, so the request must not be touched afterwards. Sense data belongs to the
// device, not the request, and is replaced at each completion.
constexpr uint32_t SCSI_DMA_BUF_SIZE = 131072;
constexpr uint32_t SCSI_REQ_STATUS_RETRY = 0x01;
constexpr uint32_t EMULATED_RESPONSE = 0xffffffff;  // remaining: the buffer holds a whole answer

struct SCSIDiskState {
    SCSIDevice qdev;
    // Number of 512-byte sectors in one SCSI block: 4 for a CD-ROM, 1 for a disk. It converts
    // between block addresses and the sector units of the block layer.
    int cluster_size;
    // Last valid block address, against which reads and writes are checked. Set at init and again
    // whenever a capacity command is answered.
    uint64_t max_lba;
    // Non-null only while a restart is scheduled, which keeps a second one from being queued.
    BottomHalf *bh;
    char *version;
    RunStateListener *listener;
};
ODEV_CHECK_EMBEDDED(SCSIDiskState, qdev);

struct SCSIDiskReq {
    // Must stay the first member: disk_req casts the generic pointer straight to this type, and
    // scsi_req_release frees the whole record through it.
    SCSIRequest req;
    // Start of the next chunk in 512-byte sectors, whatever the block size of the medium.
    uint64_t sector;
    uint32_t remaining;  // 512-byte sectors still to move, or EMULATED_RESPONSE
    uint8_t *buf;
    uint32_t buf_len;    // bytes valid (data in) or wanted (data out)
    // The vector lives in the request because the asynchronous transfer goes on after the function
    // that started it has returned.
    struct iovec iov;
    IOVector qiov;
    // Holds the retry flag, and is separate from req.status, which is the SCSI status reported to
    // the adapter.
    uint32_t status;
};

SCSIDiskState *disk_of(SCSIDevice *d) { return odev_outer<SCSIDiskState>(&d->qdev); }
SCSIDiskReq *disk_req(SCSIRequest *r) { return reinterpret_cast<SCSIDiskReq *>(r); }
BlockDeviceState *bs_of(SCSIDiskState *s) { return s->qdev.conf->bdrv; }
bool is_cdrom(SCSIDiskState *s) { return bdrv_get_type_hint(bs_of(s)) == BDRV_KIND_CDROM; }

void put_be16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void put_be24(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 16); put_be16(p + 1, v); }
void put_be32(uint8_t *p, uint32_t v) { put_be16(p, v >> 16); put_be16(p + 2, v); }
// The helpers build on each other, high part first: put_be24 of 0x012345 stores 01 23 45.
void put_be64(uint8_t *p, uint64_t v) { put_be32(p, uint32_t(v >> 32)); put_be32(p + 4, uint32_t(v)); }
uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }

SCSIDiskReq *disk_req_new(SCSIDiskState *s, uint32_t tag, uint32_t lun)
{
    auto *r = disk_req(scsi_req_new(sizeof(SCSIDiskReq), &s->qdev, tag, lun));
    // The buffer is always full size, whatever the command asks for, so the emulated commands can
    // write their fixed fields first and cut the returned length afterwards.
    r->buf = static_cast<uint8_t *>(bdrv_alloc_aligned(bs_of(s), SCSI_DMA_BUF_SIZE));
    memset(r->buf, 0, SCSI_DMA_BUF_SIZE);
    return r;
}

void disk_req_free(SCSIDiskReq *r)
{
    // The buffer goes first, because releasing the request frees the record that holds its
    // pointer.
    mem_free_aligned(r->buf);
    scsi_req_release(&r->req);
}

SCSIDiskReq *disk_req_find(SCSIDiskState *s, uint32_t tag)
{
    SCSIRequest *r = scsi_req_lookup(&s->qdev, tag);
    return r ? disk_req(r) : nullptr;
}

void disk_complete(SCSIDiskReq *r, int status, uint8_t sense, uint8_t code = 0)
{
    r->req.status = status;
    // Status and sense are stored before the bus is told, so an adapter that looks at them from
    // its callback finds the final values. A good completion also wipes the sense left by an
    // earlier failure.
    scsi_dev_set_sense(r->req.dev, sense, code);
    scsi_req_complete(&r->req);
    disk_req_free(r);
}

void disk_data_ready(SCSIDiskReq *r, uint32_t len)
{
    // For a read, len is the number of bytes now valid in the buffer; for a write, the number the
    // adapter should put there before it calls disk_write_data.
    r->req.bus->complete(r->req.bus, SCSI_REASON_DATA, r->req.tag, len);
}

void disk_cancel_io(SCSIDevice *d, uint32_t tag)
{
    // An unknown tag is ignored, as the request may have finished already. A cancelled request is
    // freed without any completion being reported.
    SCSIDiskReq *r = disk_req_find(disk_of(d), tag);
    if (!r)
        return;
    // The transfer has to be stopped before the buffer it uses is freed.
    if (r->req.aiocb)
        bdrv_aio_cancel(r->req.aiocb);
    r->req.aiocb = nullptr;
    disk_req_free(r);
}

void disk_iov_over_buffer(SCSIDiskReq *r, uint32_t len)
{
    r->iov.iov_base = r->buf;
    r->iov.iov_len = len;
    orva_iovec_wrap_array(&r->qiov, &r->iov, 1);
}

// ---- reads ----

void disk_read_complete(void *opaque, int ret)
{
    auto *r = static_cast<SCSIDiskReq *>(opaque);
    // The block layer is done with this handle, so it is cleared before anything else; a later
    // cancel or destroy would otherwise try to stop a finished transfer.
    r->req.aiocb = nullptr;
    if (ret) {
        disk_data_ready(r, 0);
        disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_NO_SENSE);
        return;
    }
    disk_data_ready(r, r->buf_len);
}

void disk_read_data(SCSIDevice *d, uint32_t tag)
{
    SCSIDiskState *s = disk_of(d);
    SCSIDiskReq *r = disk_req_find(s, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad read tag 0x%x\n", tag);
        return;
    }
    // An emulated answer is handed over in one piece. Setting remaining to 0 makes the next call
    // take the branch below and complete the command.
    if (r->remaining == EMULATED_RESPONSE) {
        r->remaining = 0;
        disk_data_ready(r, r->buf_len);
        return;
    }
    if (r->remaining == 0) {
        disk_complete(r, SCSI_STATUS_GOOD, SENSE_NO_SENSE);
        return;
    }
    // One chunk is at most 131072 / 512 = 256 sectors, so a read of 300 sectors goes out as 256
    // and then 44, and a third call finds 0 left and reports GOOD.
    uint32_t n = std::min(r->remaining, SCSI_DMA_BUF_SIZE / 512);
    r->buf_len = n * 512;
    disk_iov_over_buffer(r, r->buf_len);
    // The start is kept aside because the position moves on before the transfer is submitted.
    uint64_t sector = r->sector;
    r->sector += n;
    r->remaining -= n;
    r->req.aiocb = bdrv_aio_readv(bs_of(s), int64_t(sector), &r->qiov, int(n), disk_read_complete, r);
    // No handle means the transfer was not started and no callback will finish the request, so it
    // is failed here.
    if (!r->req.aiocb)
        disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_HARDWARE_ERROR);
}

// ---- writes ----

void disk_write_complete(void *opaque, int ret);

// True when the failed write was parked or completed by the error action, false to go on as if
// it had succeeded.
bool disk_handle_write_error(SCSIDiskReq *r, int error)
{
    SCSIDiskState *s = disk_of(r->req.dev);
    DriveErrorAction action = drive_error_action_of(bs_of(s), 0);
    if (action == DRIVE_ERROR_IGNORE)
        return false;
    // The request is only flagged, not completed. Its sector, buf_len and data stay as they were,
    // so disk_restart_bh can issue the same chunk again once the machine runs.
    if (action == DRIVE_ERROR_STOP || (action == DRIVE_ERROR_STOP_ENOSPC && error == ENOSPC)) {
        r->status |= SCSI_REQ_STATUS_RETRY;
        vm_stop(0);
        return true;
    }
    disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_HARDWARE_ERROR);
    return true;
}

void disk_write_chunk(SCSIDiskReq *r)
{
    SCSIDiskState *s = disk_of(r->req.dev);
    uint32_t n = r->buf_len / 512;
    // The first call of a write arrives with buf_len 0, as no data has been asked for yet. Going
    // straight to the completion, with nothing to advance, makes it request the first chunk.
    if (!n) {
        disk_write_complete(r, 0);
        return;
    }
    disk_iov_over_buffer(r, r->buf_len);
    r->req.aiocb = bdrv_aio_writev(bs_of(s), int64_t(r->sector), &r->qiov, int(n), disk_write_complete, r);
    if (!r->req.aiocb)
        disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_HARDWARE_ERROR);
}

void disk_write_complete(void *opaque, int ret)
{
    auto *r = static_cast<SCSIDiskReq *>(opaque);
    r->req.aiocb = nullptr;
    // An error the drive is set to ignore falls through and counts as written. In the other cases
    // the request is parked or already freed, so it must not be used here.
    if (ret && disk_handle_write_error(r, -ret))
        return;
    uint32_t n = r->buf_len / 512;
    // The position moves only after a chunk is done. A write of 300 sectors asks for 131072 bytes,
    // writes them, asks for the last 44 * 512 = 22528, and completes when remaining reaches 0.
    r->sector += n;
    r->remaining -= n;
    if (r->remaining == 0) {
        disk_complete(r, SCSI_STATUS_GOOD, SENSE_NO_SENSE);
        return;
    }
    // The product is formed in 64 bits before it is limited to the buffer size, so it cannot wrap
    // for a large remainder.
    r->buf_len = uint32_t(std::min<uint64_t>(uint64_t(r->remaining) * 512, SCSI_DMA_BUF_SIZE));
    disk_data_ready(r, r->buf_len);
}

int disk_write_data(SCSIDevice *d, uint32_t tag)
{
    SCSIDiskReq *r = disk_req_find(disk_of(d), tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad write tag 0x%x\n", tag);
        return 1;
    }
    if (r->req.aiocb)
        fprintf(stderr, "scsi-disk: Data transfer already in progress\n");
    disk_write_chunk(r);
    return 0;
}

void disk_restart_bh(void *opaque)
{
    auto *s = static_cast<SCSIDiskState *>(opaque);
    // Cleared before the retries, so that a write which fails again and stops the machine leaves
    // the way open for the next restart to be scheduled.
    bh_delete(s->bh);
    s->bh = nullptr;
    SCSIRequest *next;
    for (SCSIRequest *req = s->qdev.requests; req; req = next) {
        next = req->next;  // a refused write frees its request
        SCSIDiskReq *r = disk_req(req);
        if (r->status & SCSI_REQ_STATUS_RETRY) {
            // The flag is dropped before the write is reissued, since the write may set it again
            // or free the request.
            r->status &= ~SCSI_REQ_STATUS_RETRY;
            disk_write_chunk(r);
        }
    }
}

void disk_run_state_changed(void *opaque, int running, int)
{
    auto *s = static_cast<SCSIDiskState *>(opaque);
    // Only a change to running matters, and a restart already pending will pick up every flagged
    // request on its own.
    if (!running || s->bh)
        return;
    s->bh = bh_new(disk_restart_bh, s);
    bh_schedule(s->bh);
}

// ---- emulated commands ----

constexpr int EMULATE_ILLEGAL = -1;
// Ends in NOT READY sense with the no-medium code, unlike the other two, which end in ILLEGAL
// REQUEST.
constexpr int EMULATE_NOT_READY = -2;
// An opcode the disk does not know. Its sense names the opcode, as a disk's does: an initiator
// tells by that code that a command is not there, and stops sending it (Linux's WRITE SAME for
// zeroing, which it otherwise sends again for every range and reports as an I/O error each time).
constexpr int EMULATE_UNSUPPORTED = -3;

int disk_inquiry(SCSIDiskState *s, SCSIDiskReq *r, const uint8_t *cdb, uint8_t *out)
{
    size_t alloc = r->req.cmd.xfer;
    // Two bits of byte 1 choose the form: bit 1 asks for command support data and is refused, bit
    // 0 asks for the vital product page named in byte 2, and neither means the standard answer.
    if (cdb[1] & 0x2) {
        fprintf(stderr, "scsi-disk: optional INQUIRY command support request not implemented\n");
        return EMULATE_ILLEGAL;
    }
    if (cdb[1] & 0x1) {
        uint8_t page = cdb[2];
        if (alloc < 4) {
            fprintf(stderr, "scsi-disk: Error: Inquiry (EVPD[%02X]) buffer size %zd is less than 4\n", page,
                    ssize_t(alloc));
            return EMULATE_ILLEGAL;
        }
        out[0] = is_cdrom(s) ? SCSI_TYPE_ROM : SCSI_TYPE_DISK;
        out[1] = page;
        out[2] = 0;
        switch (page) {
        case 0x00:
            // Page list: three pages follow, 0x00 itself, 0x80 and 0x83. A page added to the
            // switch belongs in this list and its count too.
            out[3] = 3;
            out[4] = 0x00;
            out[5] = 0x80;
            out[6] = 0x83;
            return 7;
        case 0x80: {
            const char *serial = drive_serial_of(bs_of(s));
            if (!serial)
                serial = "";
            // Limited to 20 characters, and copied without a terminator because the length byte
            // gives its extent.
            size_t l = std::min({strlen(serial), alloc, size_t(20)});
            out[3] = uint8_t(l);
            memcpy(out + 4, serial, l);
            return int(l) + 4;
        }
        case 0x83: {
            const char *name = bdrv_get_device_name(bs_of(s));
            // At 247 characters the whole page is 247 + 8 = 255 bytes.
            size_t l = std::min(strlen(name), size_t(247));
            out[3] = uint8_t(l + 3);
            out[4] = 0x2;  // ASCII
            out[5] = 0;
            out[6] = 0;
            out[7] = uint8_t(l);
            memcpy(out + 8, name, l);
            return int(l) + 8;
        }
        default:
            fprintf(stderr, "scsi-disk: Error: unsupported Inquiry (EVPD[%02X]) buffer size %zd\n", page,
                    ssize_t(alloc));
            return EMULATE_ILLEGAL;
        }
    }
    if (cdb[2]) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) page or code is non-zero [%02X]\n", cdb[2]);
        return EMULATE_ILLEGAL;
    }
    if (alloc <= 4) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) buffer size %zd is less than 5\n", ssize_t(alloc));
        return EMULATE_ILLEGAL;
    }
    int len = int(std::min<size_t>(alloc, 256));
    memset(out, 0, size_t(len));
    // INQUIRY is let through for other LUNs by disk_send_command so that it can be answered here:
    // an initiator scanning LUNs sees that nothing is there instead of getting an error.
    if (r->req.lun || cdb[1] >> 5) {
        out[0] = 0x7f;  // no device at this LUN
        return len;
    }
    bool cd = is_cdrom(s);
    out[0] = cd ? SCSI_TYPE_ROM : SCSI_TYPE_DISK;
    out[1] = cd ? 0x80 : 0;
    out[2] = 3;  // SPC
    out[3] = 2;  // response data format
    // This field counts the bytes after itself: 0x1f is 36 - 5, the smallest full answer, and the
    // cap of 256 gives 251, which still fits in a byte.
    out[4] = uint8_t(len > 36 ? len - 5 : 0x1f);
    // Bit 0x02 announces tagged command queuing and follows what the adapter declared when it
    // created the bus.
    out[7] = r->req.bus->tcq ? 0x12 : 0x10;
    memcpy(out + 8, "ORVA    ", 8);
    memcpy(out + 16, cd ? "ORVA CD-ROM     " : "ORVA HARDDISK   ", 16);
    const char *ver = s->version ? s->version : "0.12.5";
    // The revision field is the four bytes from 32 to 35; a longer version is cut and a shorter
    // one leaves zeros or whatever the buffer already holds.
    memcpy(out + 32, ver, std::min<size_t>(strlen(ver), 4));
    return len;
}

int disk_mode_page(SCSIDiskState *s, int page, uint8_t *p)
{
    BlockDeviceState *bs = bs_of(s);
    int cyl, heads, secs;
    bdrv_get_geometry_hint(bs, &cyl, &heads, &secs);
    // Writes one page at p and returns its size, or 0 for a page this device lacks, so that the
    // caller can simply add up results. Byte 1 of a page is its size without the first two bytes:
    // 0x16 is 24 - 2.
    switch (page) {
    case 0x04:  // rigid disk geometry
        memset(p, 0, 24);
        p[0] = 0x04;
        p[1] = 0x16;
        put_be24(p + 2, uint32_t(cyl));
        p[5] = uint8_t(heads);
        put_be24(p + 6, uint32_t(cyl));   // write precompensation
        put_be24(p + 9, uint32_t(cyl));   // reduced write current
        put_be16(p + 12, 200);            // step rate
        put_be24(p + 14, 0xffffff);       // landing zone
        put_be16(p + 20, 5400);           // rpm
        return 24;
    case 0x05:  // flexible disk
        memset(p, 0, 32);
        p[0] = 0x05;
        p[1] = 0x1e;
        put_be16(p + 2, 5000);  // kbit/s
        p[4] = uint8_t(heads);
        p[5] = uint8_t(secs);
        put_be16(p + 6, uint32_t(s->cluster_size * 512));
        put_be16(p + 8, uint32_t(cyl));
        put_be16(p + 10, uint32_t(cyl));
        put_be16(p + 12, uint32_t(cyl));
        put_be16(p + 14, 1);  // step rate
        p[16] = 1;            // step pulse width
        put_be16(p + 17, 1);  // head settle
        p[19] = 1;            // motor on
        p[20] = 1;            // motor off
        put_be16(p + 28, 5400);
        return 32;
    case 0x08:  // caching
        memset(p, 0, 20);
        p[0] = 0x08;
        p[1] = 0x12;
        if (bdrv_enable_write_cache(bs))
            p[2] = 4;  // WCE
        return 20;
    case 0x2a: {  // CD capabilities and mechanical status
        if (!is_cdrom(s))
            return 0;
        static constexpr uint8_t page_2a[22] = {0x2a, 0x14, 0x03, 0x00, 0x7f, 0xff, 0x2d, 0x00, 0x22, 0x60, 0x00,
                                                0x00, 0x08, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x0b, 0x00};
        memcpy(p, page_2a, sizeof(page_2a));
        // Bit 0x02 of byte 6 is the lock state, so 0x2d becomes 0x2f while the tray is locked.
        if (bdrv_is_locked(bs))
            p[6] = 0x2f;
        return 22;
    }
    default:
        return 0;
    }
}

int disk_mode_sense(SCSIDiskState *s, SCSIDiskReq *r, const uint8_t *cdb, uint8_t *out)
{
    BlockDeviceState *bs = bs_of(s);
    uint32_t alloc = std::min(r->req.cmd.xfer, SCSI_DMA_BUF_SIZE);
    memset(out, 0, alloc);
    uint8_t *p = out;
    p[1] = 0;
    p[3] = 0;
    p[2] = is_cdrom(s) || bdrv_is_read_only(bs) ? 0x80 : 0;
    p += 4;
    uint64_t nb_sectors;
    bdrv_get_geometry(bs, &nb_sectors);
    // Bit 3 of byte 1 asks for no block descriptor; an empty drive has none to give either.
    if (!(cdb[1] & 0x8) && nb_sectors) {
        out[3] = 8;
        uint64_t n = nb_sectors / uint64_t(s->cluster_size) - 1;
        p[0] = 0;
        // The field has three bytes, so larger media report 0xffffff instead of a wrapped value.
        put_be24(p + 1, uint32_t(std::min<uint64_t>(n, 0xffffff)));
        p[4] = 0;
        put_be24(p + 5, uint32_t(s->cluster_size * 512));
        p += 8;
    }
    int page = cdb[2] & 0x3f;
    // Page 0x3f asks for all pages, answered with caching and, on a CD-ROM, capabilities. With the
    // block descriptor a disk gives 4 + 8 + 20 = 32 bytes and a CD-ROM 22 more.
    if (page == 0x3f) {
        p += disk_mode_page(s, 0x08, p);
        p += disk_mode_page(s, 0x2a, p);
    } else {
        p += disk_mode_page(s, page, p);
    }
    int total = int(p - out);
    out[0] = uint8_t(total - 4);
    // The answer is built in full in the large buffer and only its reported length is cut to what
    // the initiator allowed.
    return std::min(total, int(alloc));
}

int disk_read_toc(SCSIDiskState *s, SCSIDiskReq *r, const uint8_t *cdb, uint8_t *out)
{
    int format = cdb[2] & 0xf;
    int msf = cdb[1] & 2;
    int start_track = cdb[6];
    uint64_t nb_sectors;
    bdrv_get_geometry(bs_of(s), &nb_sectors);
    // The TOC builders take the size in blocks of the medium, so a CD of 4000 sectors is passed as
    // 1000.
    int size = int(nb_sectors / uint64_t(s->cluster_size));
    int len;
    switch (format) {
    case 0:
        len = cdrom_build_toc(size, out, msf, start_track);
        break;
    case 1:  // multi-session: one complete session
        memset(out, 0, 12);
        out[1] = 0x0a;
        out[2] = 0x01;
        out[3] = 0x01;
        len = 12;
        break;
    case 2:
        len = cdrom_build_raw_toc(size, out, msf, start_track);
        break;
    default:
        return EMULATE_ILLEGAL;
    }
    if (len < 0)
        return EMULATE_ILLEGAL;
    return std::min(len, int(r->req.cmd.xfer));
}

// The capacity as the last block; NOT READY without a medium. Sets the maximum block address.
int disk_capacity(SCSIDiskState *s, uint64_t *last)
{
    // The size is read afresh, so asking for the capacity after a medium change also moves the
    // limit that later reads and writes are checked against.
    uint64_t nb_sectors;
    bdrv_get_geometry(bs_of(s), &nb_sectors);
    if (!nb_sectors)
        return EMULATE_NOT_READY;
    *last = nb_sectors / uint64_t(s->cluster_size) - 1;
    s->max_lba = *last;
    return 0;
}

int disk_emulate(SCSIDiskState *s, SCSIDiskReq *r, const uint8_t *cdb, uint8_t *out)
{
    BlockDeviceState *bs = bs_of(s);
    uint32_t xfer = r->req.cmd.xfer;
    // Returns the number of bytes placed in out, 0 for a command that is finished without data, or
    // one of the negative codes, which disk_send_command turns into sense.
    switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
        return bdrv_is_inserted(bs) ? 0 : EMULATE_NOT_READY;
    case 0x03: {  // REQUEST SENSE
        if (xfer < 4)
            return EMULATE_ILLEGAL;
        uint8_t key = s->qdev.sense, code = s->qdev.sense_code;
        // The long form is used only if there is an additional code to report and room for 18
        // bytes; otherwise four bytes carry the key alone.
        int len = code && xfer >= 18 ? 18 : 4;
        memset(out, 0, size_t(len));
        out[0] = 0xf0;  // current error, fixed format
        out[2] = key;
        if (len == 18) {
            out[7] = 10;  // additional length
            out[12] = code;
        }
        // Sense is reported once: the next REQUEST SENSE finds none unless another command has
        // failed in between.
        scsi_dev_clear_sense(&s->qdev);
        return len;
    }
    case 0x12:
        return disk_inquiry(s, r, cdb, out);
    case 0x16: case 0x17:  // RESERVE, RELEASE (6)
        return cdb[1] & 1 ? EMULATE_ILLEGAL : 0;
    case 0x56: case 0x57:  // RESERVE, RELEASE (10)
        return cdb[1] & 3 ? EMULATE_ILLEGAL : 0;
    case 0x1a: case 0x5a:
        return disk_mode_sense(s, r, cdb, out);
    case 0x1b:  // START STOP UNIT
        // Bit 1 asks for the tray to move and bit 0 gives the direction: a value of 2 opens it and
        // 3 closes it. Without bit 1, or on a disk, the command does nothing and succeeds.
        if (is_cdrom(s) && (cdb[4] & 2))
            bdrv_eject(bs, !(cdb[4] & 1));
        return 0;
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
        bdrv_set_locked(bs, cdb[4] & 1);
        return 0;
    case 0x25: {  // READ CAPACITY (10)
        uint64_t last;
        if (disk_capacity(s, &last) < 0)
            return EMULATE_NOT_READY;
        memset(out, 0, 8);
        // A medium whose last block does not fit in 32 bits reports 0xffffffff, which sends the
        // initiator to READ CAPACITY (16).
        put_be32(out, uint32_t(std::min<uint64_t>(last, 0xffffffff)));
        put_be32(out + 4, uint32_t(s->cluster_size * 512));
        return 8;
    }
    case 0x2f:  // VERIFY
        return 0;
    case 0x35:  // SYNCHRONIZE CACHE
        bdrv_flush(bs);
        return 0;
    case 0x43:
        return disk_read_toc(s, r, cdb, out);
    case 0x46:  // GET CONFIGURATION: current profile CD-ROM
        memset(out, 0, 8);
        out[7] = 8;
        return 8;
    case 0x9e: {  // SERVICE ACTION IN: READ CAPACITY (16) only
        if ((cdb[1] & 0x1f) != 0x10)
            return EMULATE_ILLEGAL;
        // The allocation length is a 32-bit value from the CDB, so it is limited to the buffer
        // before the memory is cleared.
        uint32_t len = std::min(xfer, SCSI_DMA_BUF_SIZE);
        memset(out, 0, len);
        uint64_t last;
        if (disk_capacity(s, &last) < 0)
            return EMULATE_NOT_READY;
        put_be64(out, last);
        put_be32(out + 8, uint32_t(s->cluster_size * 512));
        return int(len);
    }
    case 0xa0:  // REPORT LUNS: LUN 0 only
        if (xfer < 16)
            return EMULATE_ILLEGAL;
        memset(out, 0, 16);
        out[3] = 8;
        return 16;
    default:
        return EMULATE_UNSUPPORTED;
    }
}

bool is_read(uint8_t op) { return op == 0x08 || op == 0x28 || op == 0x88 || op == 0xa8; }
bool is_write(uint8_t op) { return op == 0x0a || op == 0x2a || op == 0x8a || op == 0xaa; }

int32_t disk_send_command(SCSIDevice *d, uint32_t tag, uint8_t *cdb, int lun)
{
    // The result is positive for bytes to the initiator, negative for bytes from it, and 0 if the
    // request has already been completed and freed inside this call.
    SCSIDiskState *s = disk_of(d);
    if (scsi_req_lookup(d, tag)) {
        fprintf(stderr, "scsi-disk: Tag 0x%x already in use\n", tag);
        // A reused tag drops the older request first; two requests with one tag would leave the
        // newer out of reach, as a lookup stops at the first match.
        disk_cancel_io(d, tag);
    }
    SCSIDiskReq *r = disk_req_new(s, tag, uint32_t(lun));
    uint8_t op = cdb[0];
    uint64_t lba;
    uint64_t count;
    // The count is read here in blocks, since the length from scsi_req_decode is in bytes and is
    // not stored when it is refused.
    switch (op >> 5) {
    case 0:
        lba = uint64_t(cdb[1] & 0x1f) << 16 | uint64_t(cdb[2]) << 8 | cdb[3];
        count = cdb[4] ? cdb[4] : 256;
        break;
    case 1: case 2:
        lba = be32(cdb + 2);
        count = be16(cdb + 7);
        break;
    case 4:
        lba = uint64_t(be32(cdb + 2)) << 32 | be32(cdb + 6);
        count = be32(cdb + 10);
        break;
    case 5:
        lba = be32(cdb + 2);
        count = be32(cdb + 6);
        break;
    default:
        fprintf(stderr, "scsi-disk: Unsupported command length, command %x\n", op);
        disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST, SENSE_CODE_INVALID_OPCODE);
        return 0;
    }
    bool rw = is_read(op) || is_write(op);
    // For a read or write the only refusal left is a length beyond 32 bits, which the range
    // check below answers.
    if (scsi_req_decode(&r->req, cdb) < 0 && !rw) {
        fprintf(stderr, "scsi-disk: Unsupported command length, command %x\n", op);
        disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST);
        return 0;
    }
    // The LUN can come from the adapter or from the top bits of byte 1. Only REQUEST SENSE and
    // INQUIRY are answered for a LUN other than 0.
    if ((lun || cdb[1] >> 5) && op != 0x03 && op != 0x12) {
        disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST);
        return 0;
    }
    int response = 0;
    if (rw) {
        // The byte count is formed in 64 bits: one that does not fit the signed 32-bit result,
        // or a range past the last block, is refused like a start past it.
        uint64_t sectors = count * uint64_t(s->cluster_size);
        // Testing lba alone first keeps lba + count from wrapping for a huge 64-bit address. On a
        // disk 4194303 sectors (2147483136 bytes) are the most one command can move; one more
        // makes 2147483648 and is refused.
        if (lba > s->max_lba || lba + count > s->max_lba + 1 || sectors * 512 > uint64_t(INT32_MAX)) {
            disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_HARDWARE_ERROR);
            return 0;
        }
        // Converts to sectors: block 16 of a CD-ROM starts at sector 64, while on a disk the two
        // are equal.
        r->sector = lba * uint64_t(s->cluster_size);
        r->remaining = uint32_t(sectors);
    } else {
        response = disk_emulate(s, r, cdb, r->buf);
        if (response == EMULATE_NOT_READY) {
            disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_NOT_READY, SENSE_CODE_NO_MEDIUM);
            return 0;
        }
        if (response == EMULATE_ILLEGAL || response == EMULATE_UNSUPPORTED) {
            disk_complete(r, SCSI_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST,
                          response == EMULATE_UNSUPPORTED ? SENSE_CODE_INVALID_OPCODE : 0);
            return 0;
        }
    }
    // Nothing to transfer, either a read or write of 0 blocks or an emulated command without data,
    // so the request ends here and no data callback is expected.
    if (r->remaining == 0 && response == 0) {
        disk_complete(r, SCSI_STATUS_GOOD, SENSE_NO_SENSE);
        return 0;
    }
    // One of the two terms is 0: a block transfer has no response, and an emulated command has
    // remaining still at 0. The marker set below must therefore come after this sum.
    int32_t len = int32_t(r->remaining * 512 + uint32_t(response));
    if (is_write(op))
        return -len;
    if (!rw) {
        r->remaining = EMULATED_RESPONSE;
        r->buf_len = uint32_t(response);
    }
    return len;
}

uint8_t *disk_get_buf(SCSIDevice *d, uint32_t tag)
{
    SCSIDiskReq *r = disk_req_find(disk_of(d), tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad buffer tag 0x%x\n", tag);
        return nullptr;
    }
    // The buffer belongs to the request and is gone once the request completes or is cancelled, so
    // the pointer must not be kept beyond that.
    return r->buf;
}

void disk_destroy(SCSIDevice *d)
{
    SCSIDiskState *s = disk_of(d);
    // Requests still at the block layer are cancelled first: their completions would reach
    // freed records.
    while (d->requests) {
        auto *r = disk_req(d->requests);
        if (r->req.aiocb)
            bdrv_aio_cancel(r->req.aiocb);
        // Unlinks the head of the list, which is what lets the loop end.
        disk_req_free(r);
    }
    // The listener and a pending restart both hold a pointer to this device, so they are removed
    // before it goes away.
    runstate_listener_remove(s->listener);
    if (s->bh)
        bh_delete(s->bh);
    s->bh = nullptr;
    drive_release(d->conf);
}

int disk_init(SCSIDevice *d)
{
    SCSIDiskState *s = disk_of(d);
    // A device can be created without its drive property, and the helpers below use conf without
    // checking it, so this test must come first.
    if (!d->conf || !d->conf->bdrv) {
        orva_error("scsi-disk: drive property not set\n");
        return -1;
    }
    bool cd = is_cdrom(s);
    s->cluster_size = cd ? 4 : 1;
    d->blocksize = cd ? 2048 : 512;
    d->type = SCSI_TYPE_DISK;
    uint64_t nb_sectors;
    bdrv_get_geometry(bs_of(s), &nb_sectors);
    uint64_t blocks = nb_sectors / uint64_t(s->cluster_size);
    // An empty drive has no last block, and 0 - 1 would wrap, so the limit starts at 0 until a
    // capacity command finds a medium.
    s->max_lba = blocks ? blocks - 1 : 0;
    s->listener = runstate_listener_add(disk_run_state_changed, s);
    return 0;
}

const DeviceProperty scsi_disk_props[] = {
    ODEV_PROP("drive", prop_type_drive, SCSIDiskState, qdev.conf, nullptr),
    ODEV_PROP("ver", prop_type_string, SCSIDiskState, version, nullptr),
    ODEV_PROP_END,
};

// The remaining hooks of the embedded kind, such as init and exit, are set by scsi_kind_register.
SCSIDeviceKind scsi_disk_kind = {
    .qdev = {.name = "scsi-disk", .desc = "virtual scsi disk or cdrom", .size = sizeof(SCSIDiskState),
             .props = scsi_disk_props},
    .init = disk_init,
    .destroy = disk_destroy,
    .send_command = disk_send_command,
    .read_data = disk_read_data,
    .write_data = disk_write_data,
    .cancel_io = disk_cancel_io,
    .get_buf = disk_get_buf,
};

void scsi_disk_register() { scsi_kind_register(&scsi_disk_kind); }

// Runs before main and only queues the registration, which takes place when the device modules are
// initialised.
__attribute__((constructor)) void scsi_disk_module() { module_init_add(scsi_disk_register, MODULE_INIT_DEVICE); }

} // namespace
