// "scsi-generic": passes the guest's SCSI commands to a host device opened through the Linux SCSI
// generic driver, one SG_IO request (version 3 header) each, run asynchronously by the block
// layer. Status and sense come from the host device; the last sense answers REQUEST SENSE.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <scsi/sg.h>

#include "block/block.h"
#include "block/drive.h"
#include "core/error.h"
#include "core/module.h"
#include "hw/scsi/scsi.h"

namespace {

constexpr int SG_SENSE_MAX = 96;
constexpr uint8_t REQUEST_SENSE = 0x03;
constexpr uint8_t MODE_SELECT = 0x15;
constexpr int SG_ERR_DRIVER_TIMEOUT = 0x06;
constexpr int SG_ERR_DRIVER_SENSE = 0x08;

// The sense data belongs to the device rather than to a request: the requests started by
// sg_execute all point the host at this one sensebuf, and driver_status tells sg_read_data whether
// it holds sense to hand out.
struct SCSIGenericState {
    SCSIDevice qdev;
    int lun;
    int driver_status;
    uint8_t sensebuf[SG_SENSE_MAX];
    uint8_t senselen;
};
ODEV_CHECK_EMBEDDED(SCSIGenericState, qdev);

// req has to stay the first member, because sg_req casts a SCSIRequest pointer straight to this
// type.
struct SCSIGenericReq {
    SCSIRequest req;
    uint8_t *buf;
    int buflen;
    int len;  // bytes still to hand over; -1 once the data phase is over
    sg_io_hdr_t io_header;
};

SCSIGenericState *sg_of(SCSIDevice *d) { return odev_outer<SCSIGenericState>(&d->qdev); }
SCSIGenericReq *sg_req(SCSIRequest *r) { return reinterpret_cast<SCSIGenericReq *>(r); }
BlockDeviceState *bs_of(SCSIGenericState *s) { return s->qdev.conf->bdrv; }

SCSIGenericReq *sg_find(SCSIGenericState *s, uint32_t tag)
{
    SCSIRequest *r = scsi_req_lookup(&s->qdev, tag);
    return r ? sg_req(r) : nullptr;
}

// The buffer goes first, as r must not be touched once its request is released.
void sg_req_free(SCSIGenericReq *r)
{
    free(r->buf);
    scsi_req_release(&r->req);
}

void sg_data_ready(SCSIGenericReq *r, uint32_t len)
{
    r->req.bus->complete(r->req.bus, SCSI_REASON_DATA, r->req.tag, len);
}

// A command the device answers itself with stored sense (fixed format, the key in byte 2): the
// next REQUEST SENSE returns it.
void sg_fail_with_sense(SCSIGenericState *s, uint32_t tag, const uint8_t *sense, uint8_t len)
{
    memcpy(s->sensebuf, sense, len);
    s->senselen = len;
    s->driver_status = SG_ERR_DRIVER_SENSE;
    SCSIBus *bus = odev_outer<SCSIBus>(s->qdev.qdev.parent_bus);
    bus->complete(bus, SCSI_REASON_DONE, tag, SCSI_STATUS_CHECK_CONDITION);
}

void sg_illegal_request(SCSIGenericState *s, uint32_t tag)
{
    static constexpr uint8_t sense[7] = {0x70, 0x00, SENSE_ILLEGAL_REQUEST, 0x00, 0x00, 0x00, 0x00};
    sg_fail_with_sense(s, tag, sense, sizeof(sense));
}

// Last step of a command, reached from the block layer or called directly by the other handlers.
// It frees the request, so a caller must not use r afterwards.
void sg_command_complete(void *opaque, int ret)
{
    auto *r = static_cast<SCSIGenericReq *>(opaque);
    SCSIGenericState *s = sg_of(r->req.dev);
    r->req.aiocb = nullptr;
    s->driver_status = r->io_header.driver_status;
    if (s->driver_status & SG_ERR_DRIVER_SENSE)
        s->senselen = uint8_t(std::min<unsigned>(r->io_header.sb_len_wr, SG_SENSE_MAX));
    int status;
    // The order matters: a failed ioctl or a timeout gives BUSY whatever the header holds, then
    // the device's own status is passed through. Sense without a status byte still becomes CHECK
    // CONDITION, so that the guest knows to ask for it.
    if (ret != 0) {
        status = SCSI_STATUS_BUSY;
    } else if (s->driver_status & SG_ERR_DRIVER_TIMEOUT) {
        status = SCSI_STATUS_BUSY;
        fprintf(stderr, "scsi-generic: Driver Timeout\n");
    } else if (r->io_header.status) {
        status = r->io_header.status;
    } else if (s->driver_status & SG_ERR_DRIVER_SENSE) {
        status = SCSI_STATUS_CHECK_CONDITION;
    } else {
        status = SCSI_STATUS_GOOD;
    }
    // The status is stored before scsi_req_complete, since the request is all that call is given.
    r->req.status = status;
    scsi_req_complete(&r->req);
    sg_req_free(r);
}

// Starts the host request and returns at once. The header, CDB and buffer all belong to r, so r
// must live until done runs or the request is cancelled. On -1 no callback is pending and the
// caller finishes the command through sg_start_failed.
int sg_execute(SCSIGenericReq *r, int direction, BlockCompletionFunc *done)
{
    SCSIGenericState *s = sg_of(r->req.dev);
    sg_io_hdr_t &h = r->io_header;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.dxfer_direction = direction;
    h.cmd_len = uint8_t(r->req.cmd.len);
    h.cmdp = r->req.cmd.buf;
    h.dxferp = r->buf;
    h.dxfer_len = unsigned(r->buflen);
    h.sbp = s->sensebuf;
    h.mx_sb_len = SG_SENSE_MAX;
    // The field counts milliseconds, so this is about 49.7 days: slow tape motions are not cut
    // short.
    h.timeout = UINT_MAX;
    h.flags = SG_FLAG_DIRECT_IO;
    h.usr_ptr = r;
    r->req.aiocb = bdrv_aio_ioctl(bs_of(s), SG_IO, &h, done, r);
    return r->req.aiocb ? 0 : -1;
}

void sg_start_failed(SCSIGenericReq *r)
{
    fprintf(stderr, "scsi-generic: execute_command: read failed !\n");
    sg_command_complete(r, -1);
}

// A read needs two calls of sg_read_data: the first starts the transfer that ends here, the second
// comes after the adapter has taken the data and finds len at -1. With dxfer_len 36 and resid 4,
// 32 bytes are reported ready.
void sg_read_complete(void *opaque, int ret)
{
    auto *r = static_cast<SCSIGenericReq *>(opaque);
    r->req.aiocb = nullptr;
    if (ret) {
        sg_command_complete(r, ret);
        return;
    }
    // What the host reports is bounded by the buffer it was given.
    int len = std::clamp(int(r->io_header.dxfer_len) - r->io_header.resid, 0, r->buflen);
    r->len = -1;
    sg_data_ready(r, uint32_t(len));
    if (len == 0)
        sg_command_complete(r, 0);
}

void sg_write_complete(void *opaque, int ret)
{
    auto *r = static_cast<SCSIGenericReq *>(opaque);
    r->req.aiocb = nullptr;
    if (ret) {
        sg_command_complete(r, ret);
        return;
    }
    SCSIDevice *d = r->req.dev;
    // A 12-byte MODE SELECT parameter list is a 4-byte header and an 8-byte block descriptor whose
    // last three bytes are the block length. Bytes 00 02 00 give 512, and blocksize follows what
    // the guest has just chosen.
    if (r->req.cmd.buf[0] == MODE_SELECT && r->req.cmd.buf[4] == 12 && d->type == SCSI_TYPE_TAPE &&
        r->buflen >= 12)
        d->blocksize = r->buf[9] << 16 | r->buf[10] << 8 | r->buf[11];
    sg_command_complete(r, ret);
}

void sg_read_data(SCSIDevice *d, uint32_t tag)
{
    SCSIGenericState *s = sg_of(d);
    SCSIGenericReq *r = sg_find(s, tag);
    if (!r) {
        fprintf(stderr, "scsi-generic: Bad read tag 0x%x\n", tag);
        return;
    }
    // The data was handed over by an earlier call; what remains is to report the status kept in
    // io_header.
    if (r->len == -1) {
        sg_command_complete(r, 0);
        return;
    }
    // Stored sense is returned without asking the host, cut to what the guest allows: 18 stored
    // bytes and an allocation of 8 give 8.
    if (r->req.cmd.buf[0] == REQUEST_SENSE && (s->driver_status & SG_ERR_DRIVER_SENSE)) {
        int n = std::min(int(s->senselen), r->len);
        memcpy(r->buf, s->sensebuf, size_t(n));
        s->senselen = uint8_t(n);
        // sg_command_complete copies this into the device's driver_status. The zero thus marks the
        // stored sense as used, and a further REQUEST SENSE goes to the host.
        r->io_header.driver_status = 0;
        r->io_header.status = 0;
        r->io_header.dxfer_len = unsigned(n);
        r->len = -1;
        sg_data_ready(r, uint32_t(n));
        return;
    }
    if (sg_execute(r, SG_DXFER_FROM_DEV, sg_read_complete) < 0)
        sg_start_failed(r);
}

// Called twice per write. The first call finds len at 0 and asks the adapter to fill the buffer;
// the second finds it set to buflen and sends the data to the host. Returns 1 only if that request
// cannot be started, when r is already freed.
int sg_write_data(SCSIDevice *d, uint32_t tag)
{
    SCSIGenericReq *r = sg_find(sg_of(d), tag);
    if (!r) {
        fprintf(stderr, "scsi-generic: Bad write tag 0x%x\n", tag);
        return 0;
    }
    if (r->len == 0) {
        r->len = r->buflen;
        sg_data_ready(r, uint32_t(r->len));
        return 0;
    }
    if (sg_execute(r, SG_DXFER_TO_DEV, sg_write_complete) < 0) {
        sg_start_failed(r);
        return 1;
    }
    return 0;
}

// Drops the request without reporting a completion to the adapter. The I/O is cancelled before the
// free because it works on r's header and buffer.
void sg_cancel_io(SCSIDevice *d, uint32_t tag)
{
    SCSIGenericReq *r = sg_find(sg_of(d), tag);
    if (!r)
        return;
    if (r->req.aiocb)
        bdrv_aio_cancel(r->req.aiocb);
    r->req.aiocb = nullptr;
    sg_req_free(r);
}

// The pointer is null for a command without data and is good only until the request is completed
// or cancelled.
uint8_t *sg_get_buf(SCSIDevice *d, uint32_t tag)
{
    SCSIGenericReq *r = sg_find(sg_of(d), tag);
    if (!r) {
        fprintf(stderr, "scsi-generic: Bad buffer tag 0x%x\n", tag);
        return nullptr;
    }
    return r->buf;
}

int32_t sg_send_command(SCSIDevice *d, uint32_t tag, uint8_t *cmd, int lun)
{
    SCSIGenericState *s = sg_of(d);
    // The LUN must match both as addressed and in the top three bits of CDB byte 1, where 0x20
    // means LUN 1. REQUEST SENSE is exempt so that the guest can fetch the sense this refusal
    // stores.
    if (cmd[0] != REQUEST_SENSE && (lun != s->lun || (cmd[1] >> 5) != s->lun)) {
        sg_illegal_request(s, tag);
        return 0;
    }
    // The old request goes before the new one is made, so that lookups by tag find a single
    // request.
    if (SCSIGenericReq *old = sg_find(s, tag)) {
        fprintf(stderr, "scsi-generic: Tag 0x%x already in use %p\n", tag, static_cast<void *>(old));
        sg_cancel_io(d, tag);
    }
    // The fields after req must start as zero: the paths below free buf and compare buflen before
    // setting either.
    auto *r = sg_req(scsi_req_new(sizeof(SCSIGenericReq), d, tag, uint32_t(lun)));
    // An undecodable CDB, or one whose length does not fit a signed 32-bit count, is answered here
    // like a bad LUN: nothing is allocated for it and the host never sees it.
    if (scsi_req_decode(&r->req, cmd) < 0) {
        fprintf(stderr, "scsi-generic: Unsupported command length, command %x\n", cmd[0]);
        sg_req_free(r);
        sg_illegal_request(s, tag);
        return 0;
    }
    // A read-only drive takes nothing that moves data to the device.
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV && bdrv_is_read_only(bs_of(s))) {
        static constexpr uint8_t sense[18] = {0x70, 0, SENSE_DATA_PROTECT, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x27, 0};
        sg_req_free(r);
        sg_fail_with_sense(s, tag, sense, sizeof(sense));
        return 0;
    }
    // These edits act on the request's own CDB, the one sg_execute sends. They come after the
    // decode, which fills it.
    uint8_t *c = r->req.cmd.buf;
    if (d->type == SCSI_TYPE_TAPE && (c[0] == 0x01 || c[0] == 0x1b))
        c[1] = 0x01;  // immediate
    if (c[0] == 0x28 || c[0] == 0x2a)
        c[1] &= uint8_t(~0x08);  // no force unit access
    // The cast keeps the value, since scsi_req_decode refuses lengths beyond a signed 32-bit
    // count.
    int xfer = int(r->req.cmd.xfer);
    // Without data there is no read or write call to wait for, so the command starts here and its
    // callback completes it directly.
    if (xfer == 0) {
        free(r->buf);
        r->buf = nullptr;
        r->buflen = 0;
        if (sg_execute(r, SG_DXFER_NONE, sg_command_complete) < 0)
            sg_start_failed(r);
        return 0;
    }
    if (r->buflen != xfer) {
        free(r->buf);
        r->buflen = 0;
        // The length is the guest's: a buffer that cannot be had ends the command, not the program.
        r->buf = static_cast<uint8_t *>(malloc(size_t(xfer)));
        if (!r->buf) {
            r->req.status = SCSI_STATUS_BUSY;
            scsi_req_complete(&r->req);
            sg_req_free(r);
            return 0;
        }
        r->buflen = xfer;
    }
    // Any byte the device leaves unwritten reaches the guest as 0, not as old heap contents.
    memset(r->buf, 0, size_t(xfer));
    r->len = xfer;
    // A len of 0 tells sg_write_data that the guest's data is still to be fetched. A write of 4096
    // bytes returns -4096, a read of that size 4096.
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        r->len = 0;
        return -xfer;
    }
    return xfer;
}

// One synchronous SG_IO request from the device into buf; the ioctl's result.
int sg_probe(BlockDeviceState *bs, const uint8_t *cdb, int cdb_len, uint8_t *buf, int len)
{
    uint8_t sense[8];
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxfer_len = unsigned(len);
    h.dxferp = buf;
    h.cmdp = const_cast<uint8_t *>(cdb);
    h.cmd_len = uint8_t(cdb_len);
    h.mx_sb_len = sizeof(sense);
    h.sbp = sense;
    h.timeout = 6000;
    return bdrv_ioctl(bs, SG_IO, &h);
}

// READ CAPACITY (10) returns the block length big-endian in bytes 4 to 7: 00 00 08 00 is 2048. The
// buffer starts zeroed, so a reply that fills nothing gives 0, which sg_init replaces with a
// default.
int sg_get_blocksize(BlockDeviceState *bs)
{
    static constexpr uint8_t cdb[10] = {0x25};
    uint8_t buf[8] = {};
    if (sg_probe(bs, cdb, sizeof(cdb), buf, sizeof(buf)) < 0)
        return -1;
    return int(uint32_t(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7]);
}

// MODE SENSE (6) for 12 bytes, with the block length at the same offsets that sg_write_complete
// reads from a MODE SELECT.
int sg_get_stream_blocksize(BlockDeviceState *bs)
{
    static constexpr uint8_t cdb[6] = {0x1a, 0, 0, 0, 12, 0};
    uint8_t buf[12] = {};
    if (sg_probe(bs, cdb, sizeof(cdb), buf, sizeof(buf)) < 0)
        return -1;
    return buf[9] << 16 | buf[10] << 8 | buf[11];
}

int sg_init(SCSIDevice *d)
{
    SCSIGenericState *s = sg_of(d);
    if (!d->conf || !d->conf->bdrv) {
        orva_error("scsi-generic: drive property not set\n");
        return -1;
    }
    BlockDeviceState *bs = bs_of(s);
    if (!bdrv_is_scsi_passthrough(bs)) {
        orva_error("scsi-generic: not /dev/sg*\n");
        return -1;
    }
    int version = 0;
    // The number encodes 3.0.0 as 30000; SG_IO and its sg_io_hdr_t need at least that.
    if (bdrv_ioctl(bs, SG_GET_VERSION_NUM, &version) < 0 || version < 30000) {
        orva_error("scsi-generic: scsi generic interface too old\n");
        return -1;
    }
    sg_scsi_id id{};
    if (bdrv_ioctl(bs, SG_GET_SCSI_ID, &id) < 0) {
        orva_error("scsi-generic: SG_GET_SCSI_ID ioctl failed\n");
        return -1;
    }
    s->lun = id.lun;
    d->type = id.scsi_type;
    // The type must be known first, as it picks the probe. For a tape, 0 is a valid result meaning
    // variable-length blocks, so only a failed probe is replaced; for other types 0 is no usable
    // size.
    if (d->type == SCSI_TYPE_TAPE) {
        d->blocksize = sg_get_stream_blocksize(bs);
        if (d->blocksize == -1)
            d->blocksize = 0;
    } else {
        d->blocksize = sg_get_blocksize(bs);
        if (d->blocksize <= 0)
            d->blocksize = d->type == SCSI_TYPE_ROM || d->type == SCSI_TYPE_WORM ? 2048 : 512;
    }
    s->driver_status = 0;
    memset(s->sensebuf, 0, sizeof(s->sensebuf));
    return 0;
}

// The loop ends because releasing a request takes it off the list. The drive is released last,
// since cancelling still needs it.
void sg_destroy(SCSIDevice *d)
{
    while (d->requests) {
        SCSIGenericReq *r = sg_req(d->requests);
        if (r->req.aiocb)
            bdrv_aio_cancel(r->req.aiocb);
        sg_req_free(r);
    }
    drive_release(d->conf);
}

const DeviceProperty scsi_generic_props[] = {
    ODEV_PROP("drive", prop_type_drive, SCSIGenericState, qdev.conf, nullptr),
    ODEV_PROP_END,
};

// size covers the whole SCSIGenericState, which sg_of reaches from the SCSIDevice embedded in it.
SCSIDeviceKind scsi_generic_kind = {
    .qdev = {.name = "scsi-generic", .desc = "pass through generic scsi device (/dev/sg*)",
             .size = sizeof(SCSIGenericState), .props = scsi_generic_props},
    .init = sg_init,
    .destroy = sg_destroy,
    .send_command = sg_send_command,
    .read_data = sg_read_data,
    .write_data = sg_write_data,
    .cancel_io = sg_cancel_io,
    .get_buf = sg_get_buf,
};

void scsi_generic_register() { scsi_kind_register(&scsi_generic_kind); }

// Runs before main, so it only hands over the registration function instead of registering the
// kind itself.
__attribute__((constructor)) void scsi_generic_module()
{
    module_init_add(scsi_generic_register, MODULE_INIT_DEVICE);
}

} // namespace
