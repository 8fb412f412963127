// The "SCSI" bus: target id assignment, attaching configured drives, the request list of each
// target, and the CDB tables (lengths, transfer lengths, block addresses, directions, names).
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/error.h"
#include "hw/scsi/scsi.h"

namespace {

// Places targets on the bus and turns raw CDBs into the length, direction and block address that
// the device models work from. Attaching a drive creates a device, sets its properties and
// initialises it, which leads to scsi_odev_attach; that picks the id, fills the bus slot and calls
// the model's own init. A model makes a request with scsi_req_new, fills it with scsi_req_decode,
// reports the end through scsi_req_complete and then frees it with scsi_req_release. The slot
// array in the bus and the doubly linked request list in the device are the state these steps
// share.
const DeviceProperty scsi_bus_props[] = {
    ODEV_PROP("scsi-id", prop_type_uint32, SCSIDevice, id, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP_END,
};

// Number for the next bus created. It only goes up, and drive_lookup matches configured drives
// against it, so the order in which adapters create their buses decides which drives they get.
int next_scsi_bus = 0;

struct CommandName {
    uint8_t opcode;
    const char *name;
};

// Used only for the trace text of scsi_req_dump through a linear search, so an opcode left out
// here still works and merely prints as unknown.
constexpr CommandName scsi_command_names[] = {
    {0x00, "TEST_UNIT_READY"}, {0x01, "REWIND"}, {0x03, "REQUEST_SENSE"}, {0x04, "FORMAT_UNIT"},
    {0x05, "READ_BLOCK_LIMITS"}, {0x07, "REASSIGN_BLOCKS"}, {0x08, "READ_6"}, {0x0a, "WRITE_6"},
    {0x0b, "SEEK_6"}, {0x0f, "READ_REVERSE"}, {0x10, "WRITE_FILEMARKS"}, {0x11, "SPACE"},
    {0x12, "INQUIRY"}, {0x14, "RECOVER_BUFFERED_DATA"}, {0x15, "MODE_SELECT"}, {0x16, "RESERVE"},
    {0x17, "RELEASE"}, {0x18, "COPY"}, {0x19, "ERASE"}, {0x1a, "MODE_SENSE"}, {0x1b, "START_STOP"},
    {0x1c, "RECEIVE_DIAGNOSTIC"}, {0x1d, "SEND_DIAGNOSTIC"}, {0x1e, "ALLOW_MEDIUM_REMOVAL"},
    {0x24, "SET_WINDOW"}, {0x25, "READ_CAPACITY"}, {0x28, "READ_10"}, {0x2a, "WRITE_10"},
    {0x2b, "SEEK_10"}, {0x2e, "WRITE_VERIFY"}, {0x2f, "VERIFY"}, {0x30, "SEARCH_HIGH"},
    {0x31, "SEARCH_EQUAL"}, {0x32, "SEARCH_LOW"}, {0x33, "SET_LIMITS"}, {0x34, "READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"}, {0x36, "LOCK_UNLOCK_CACHE"}, {0x37, "READ_DEFECT_DATA"},
    {0x38, "MEDIUM_SCAN"}, {0x39, "COMPARE"}, {0x3a, "COPY_VERIFY"}, {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"}, {0x3d, "UPDATE_BLOCK"}, {0x3e, "READ_LONG"}, {0x3f, "WRITE_LONG"},
    {0x40, "CHANGE_DEFINITION"}, {0x41, "WRITE_SAME"}, {0x43, "READ_TOC"},
    {0x44, "REPORT_DENSITY_SUPPORT"}, {0x46, "GET_CONFIGURATION"}, {0x4c, "LOG_SELECT"},
    {0x4d, "LOG_SENSE"}, {0x55, "MODE_SELECT_10"}, {0x56, "RESERVE_10"}, {0x57, "RELEASE_10"},
    {0x5a, "MODE_SENSE_10"}, {0x5e, "PERSISTENT_RESERVE_IN"}, {0x5f, "PERSISTENT_RESERVE_OUT"},
    {0x88, "READ_16"}, {0x8a, "WRITE_16"}, {0x8e, "WRITE_VERIFY_16"}, {0x9e, "SERVICE_ACTION_IN"},
    {0xa0, "REPORT_LUNS"}, {0xa1, "BLANK"}, {0xa5, "MOVE_MEDIUM"}, {0xa6, "LOAD_UNLOAD"},
    {0xa8, "READ_12"}, {0xaa, "WRITE_12"}, {0xae, "WRITE_VERIFY_12"}, {0xb0, "SEARCH_HIGH_12"},
    {0xb1, "SEARCH_EQUAL_12"}, {0xb2, "SEARCH_LOW_12"}, {0xb6, "SEND_VOLUME_TAG"},
    {0xb8, "READ_ELEMENT_STATUS"}, {0xbb, "SET_CD_SPEED"}, {0xea, "WRITE_LONG_2"},
};
// Has to be changed together with the table when an entry is added or removed.
static_assert(std::size(scsi_command_names) == 78);

// CDB fields are big-endian: bytes 12 34 give 0x1234. The casts before the shifts keep a top byte
// of 0x80 or more from being shifted into the sign bit of an int.
uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | be24(p + 1); }
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Commands that move data to the device whatever their transfer length.
bool scsi_cdb_writes(uint8_t opcode)
{
    // The direction is needed even for an empty transfer: a WRITE_10 of 0 blocks is still
    // to-device, while an opcode not listed here falls back on its length in scsi_req_decode.
    switch (opcode) {
    case 0x04: case 0x07: case 0x0a: case 0x15: case 0x16: case 0x18: case 0x1d: case 0x24: case 0x2a:
    case 0x2e: case 0x30: case 0x31: case 0x32: case 0x38: case 0x39: case 0x3a: case 0x3b: case 0x3d:
    case 0x3f: case 0x40: case 0x41: case 0x4c: case 0x55: case 0x8a: case 0x8e: case 0xaa: case 0xae:
    case 0xb0: case 0xb1: case 0xb2: case 0xb6: case 0xea:
        return true;
    default:
        return false;
    }
}

uint64_t scsi_cdb_lba(const uint8_t *cdb)
{
    // The top three bits of the opcode are its group, which fixes the CDB layout: 0x28 >> 5 is 1,
    // so the address is the four bytes from byte 2.
    switch (cdb[0] >> 5) {
    // Six-byte CDBs hold a 21-bit address; the mask drops the upper three bits of byte 1, which
    // carry a LUN.
    case 0: return be24(cdb + 1) & 0x1fffff;
    case 1: case 2: case 5: return be32(cdb + 2);
    case 4: return be64(cdb + 2);
    // Groups 3, 6 and 7 have no known layout, so the address is all ones.
    default: return ~uint64_t(0);
    }
}

// The stream-device rule for the opcodes it owns; -2 when the CDB is not one of them.
int64_t scsi_stream_xfer_length(const uint8_t *cdb, int blocksize)
{
    switch (cdb[0]) {
    case 0x08: case 0x0a: case 0x0f: case 0x14: {
        // With bit 0 of byte 1 set the count is in fixed-size blocks, otherwise in bytes: a count
        // of 3 is 1536 bytes with 512-byte blocks, or 3 bytes without the bit.
        int64_t n = be24(cdb + 2);
        return cdb[1] & 1 ? n * blocksize : n;
    }
    case 0x01: case 0x1b:
        return 0;
    default:
        return -2;
    }
}

} // namespace

BusKind scsi_bus_kind = {
    .name = "SCSI",
    .size = sizeof(SCSIBus),
    .props = scsi_bus_props,
};

// ---- the bus and its targets ----

void scsi_bus_create(SCSIBus *bus, DeviceState *host, int tcq, int ndev, SCSICompleteFn complete)
{
    // The bus is embedded in its owner's memory, so it is set up in place and not allocated here.
    odev_bus_init_inplace(&bus->qbus, &scsi_bus_kind, host, nullptr);
    bus->busnr = next_scsi_bus++;
    bus->tcq = tcq;
    bus->ndev = ndev;
    bus->complete = complete;
    bus->qbus.allow_hotplug = 1;
}

SCSIDevice *scsi_bus_attach_drive(SCSIBus *bus, DriveConfig *drive, int unit)
{
    // A drive backed by a real SCSI device is passed through; an ordinary image gets the emulated
    // disk.
    const char *kind = bdrv_is_scsi_passthrough(drive->bdrv) ? "scsi-generic" : "scsi-disk";
    DeviceState *dev = odev_create(&bus->qbus, kind);
    // Both properties must be set before odev_init, because initialisation runs scsi_odev_attach
    // and the model's init, which read the id and the drive.
    odev_prop_set_uint32(dev, "scsi-id", uint32_t(unit));
    odev_prop_set_drive(dev, "drive", drive);
    if (odev_init(dev) < 0)
        return nullptr;
    return odev_outer<SCSIDevice>(dev);
}

void scsi_bus_legacy_attach(SCSIBus *bus)
{
    for (int unit = 0; unit < 7; unit++) {
        // Units without a configured drive are skipped. The result of the attach is not looked at,
        // so one drive that fails does not keep later units from being tried.
        DriveConfig *drive = drive_lookup(IF_SCSI, bus->busnr, unit);
        if (drive)
            scsi_bus_attach_drive(bus, drive, unit);
    }
}

int scsi_odev_attach(DeviceState *qdev, DeviceKind *kind)
{
    SCSIDevice *dev = odev_outer<SCSIDevice>(qdev);
    auto *info = odev_outer<SCSIDeviceKind>(kind);
    SCSIBus *bus = odev_outer<SCSIBus>(qdev->parent_bus);
    // An id of -1, the property's default, asks for the lowest free slot: with 0 and 1 taken it
    // becomes 2. On a full bus the loop stops at ndev, which the range check below then refuses.
    if (dev->id == uint32_t(-1)) {
        for (dev->id = 0; dev->id < uint32_t(bus->ndev) && bus->devs[dev->id]; dev->id++) {
        }
    }
    if (dev->id >= uint32_t(bus->ndev)) {
        orva_error("bad scsi device id: %d\n", int(dev->id));
        return -1;
    }
    // The old occupant goes before the slot is overwritten, since scsi_odev_exit checks that the
    // slot still holds the device being taken down.
    if (bus->devs[dev->id])
        odev_destroy(&bus->devs[dev->id]->qdev);
    bus->devs[dev->id] = dev;
    dev->info = info;
    dev->requests = nullptr;
    dev->requests_tail = nullptr;
    // The slot and the empty request list are in place before the model's init runs; if that
    // fails, the slot is emptied again so that the bus keeps no pointer to a dead device.
    int rc = info->init(dev);
    if (rc < 0)
        bus->devs[dev->id] = nullptr;
    return rc;
}

int scsi_odev_exit(DeviceState *qdev)
{
    SCSIDevice *dev = odev_outer<SCSIDevice>(qdev);
    SCSIBus *bus = odev_outer<SCSIBus>(qdev->parent_bus);
    if (dev->id >= SCSI_MAX_DEVICES || bus->devs[dev->id] != dev)
        odev_internal_failure("bus->devs[dev->id] != ((void *)0)");
    // The model's destroy hook is optional and runs while the device is still in its slot.
    if (dev->info->destroy)
        dev->info->destroy(dev);
    bus->devs[dev->id] = nullptr;
    return 0;
}

void scsi_kind_register(SCSIDeviceKind *kind)
{
    // The generic hooks are filled in here, so a model supplies only its name, size, properties
    // and SCSI callbacks.
    kind->qdev.bus_info = &scsi_bus_kind;
    kind->qdev.init = scsi_odev_attach;
    kind->qdev.unplug = odev_unplug_free;
    kind->qdev.exit = scsi_odev_exit;
    odev_register(&kind->qdev);
}

// ---- requests ----

SCSIRequest *scsi_req_new(size_t size, SCSIDevice *dev, uint32_t tag, uint32_t lun)
{
    // The size is the model's own record, which must begin with a SCSIRequest; the extra fields
    // behind it start out zero.
    auto *req = static_cast<SCSIRequest *>(mem_alloc_zeroed(size));
    req->bus = odev_outer<SCSIBus>(dev->qdev.parent_bus);
    req->dev = dev;
    req->tag = tag;
    req->lun = lun;
    // -1 means no status yet, and scsi_req_complete insists that it has been replaced.
    req->status = -1;
    // Requests join at the tail, so walking the list from its head visits them in order of
    // arrival.
    req->prev = dev->requests_tail;
    if (dev->requests_tail)
        dev->requests_tail->next = req;
    else
        dev->requests = req;
    dev->requests_tail = req;
    return req;
}

SCSIRequest *scsi_req_lookup(SCSIDevice *dev, uint32_t tag)
{
    for (SCSIRequest *req = dev->requests; req; req = req->next)
        if (req->tag == tag)
            return req;
    return nullptr;
}

void scsi_req_release(SCSIRequest *req)
{
    SCSIDevice *dev = req->dev;
    // A missing neighbour means the request is at that end of the list, so the device's head or
    // tail pointer moves instead. A sole request clears both.
    if (req->prev)
        req->prev->next = req->next;
    else
        dev->requests = req->next;
    if (req->next)
        req->next->prev = req->prev;
    else
        dev->requests_tail = req->prev;
    mem_free(req);
}

int scsi_cdb_length(const uint8_t *cdb)
{
    switch (cdb[0] >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return -1;
    }
}

int64_t scsi_cdb_xfer_length(const uint8_t *cdb, int blocksize)
{
    int64_t xfer;
    switch (cdb[0] >> 5) {
    // In a six-byte CDB a count of 0 stands for 256; the longer forms below take 0 literally.
    case 0: xfer = cdb[4] ? cdb[4] : 256; break;
    case 1: case 2: xfer = be16(cdb + 7); break;
    case 4: xfer = be32(cdb + 10); break;
    case 5: xfer = be32(cdb + 6); break;
    default: return -1;
    }
    switch (cdb[0]) {
    // These count in blocks: a READ_10 of 8 blocks of 512 bytes gives 4096. The product is formed
    // in 64 bits, so a large count is not cut before scsi_req_decode tests it.
    case 0x08: case 0x0a: case 0x0f: case 0x14: case 0x28: case 0x2a: case 0x2e: case 0x88: case 0x8a:
    case 0x8e: case 0xa8: case 0xaa: case 0xae:
        return xfer * blocksize;
    case 0x00: case 0x01: case 0x0b: case 0x10: case 0x11: case 0x19: case 0x1b: case 0x1e: case 0x2b:
    case 0x2f: case 0x33: case 0x35: case 0x36: case 0x3d: case 0x3f: case 0xa5: case 0xa6: case 0xbb:
        return 0;
    case 0x05: return 6;
    // INQUIRY has a two-byte allocation length in bytes 3 and 4, so the one-byte count taken above
    // is not used.
    case 0x12: return be16(cdb + 3);
    case 0x25: return 8;
    case 0x34: return 20;
    case 0x38: return xfer * 8;
    case 0x41: return 1;
    case 0xb6: return xfer * 40;
    default: return xfer;
    }
}

int scsi_req_decode(SCSIRequest *req, const uint8_t *cdb)
{
    int64_t xfer = -2;
    // -2 serves as "not decided yet": tape opcodes up to 0x1b try the stream rule first, and
    // whatever it does not own goes on to the general table.
    if (req->dev->type == SCSI_TYPE_TAPE && cdb[0] <= 0x1b)
        xfer = scsi_stream_xfer_length(cdb, req->dev->blocksize);
    if (xfer == -2)
        xfer = scsi_cdb_xfer_length(cdb, req->dev->blocksize);
    // A length beyond a signed 32-bit count cannot be handed to an adapter.
    if (xfer < 0 || xfer > INT32_MAX)
        return -1;
    // The length is positive here: the groups for which it would be -1 also give a transfer length
    // of -1 and have been refused above, before anything in the request was changed.
    int len = scsi_cdb_length(cdb);
    req->cmd.len = len;
    memcpy(req->cmd.buf, cdb, size_t(len));
    req->cmd.xfer = uint32_t(xfer);
    if (scsi_cdb_writes(cdb[0]))
        req->cmd.mode = SCSI_XFER_TO_DEV;
    else
        req->cmd.mode = xfer ? SCSI_XFER_FROM_DEV : SCSI_XFER_NONE;
    req->cmd.lba = scsi_cdb_lba(cdb);
    return 0;
}

void scsi_req_complete(SCSIRequest *req)
{
    if (req->status == -1)
        odev_internal_failure("req->status != -1");
    // The request stays on its device's list through this callback; releasing it is left to the
    // caller.
    req->bus->complete(req->bus, SCSI_REASON_DONE, req->tag, uint32_t(req->status));
}

const char *scsi_command_name(uint8_t opcode)
{
    for (const CommandName &c : scsi_command_names)
        if (c.opcode == opcode)
            return c.name;
    return "*UNKNOWN*";
}

void scsi_req_dump(SCSIRequest *req)
{
    fprintf(stderr, "[%s id=%d] %s", req->bus->qbus.name, int(req->dev->id), scsi_command_name(req->cmd.buf[0]));
    for (int i = 1; i < req->cmd.len; i++)
        fprintf(stderr, " 0x%02x", req->cmd.buf[i]);
    switch (req->cmd.mode) {
    case SCSI_XFER_NONE: fprintf(stderr, " - none\n"); break;
    case SCSI_XFER_FROM_DEV: fprintf(stderr, " - from-dev len=%zd\n", ssize_t(req->cmd.xfer)); break;
    case SCSI_XFER_TO_DEV: fprintf(stderr, " - to-dev len=%zd\n", ssize_t(req->cmd.xfer)); break;
    default: fprintf(stderr, " - Oops\n"); break;
    }
}

void scsi_dev_set_sense(SCSIDevice *dev, uint8_t key, uint8_t code)
{
    dev->sense = key;
    dev->sense_code = code;
}

void scsi_dev_clear_sense(SCSIDevice *dev) { scsi_dev_set_sense(dev, SENSE_NO_SENSE); }
