// "usb-storage": a USB mass-storage device speaking the Bulk-Only Transport (command wrapper,
// data stage, status wrapper) to one SCSI disk on a private SCSI bus, with the -usbdevice
// disk:[format=FMT:]FILE parser. SCSI data arrive asynchronously, so bulk packets wait for them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/machine.h"
#include "core/module.h"
#include "core/option.h"
#include "hw/scsi/scsi.h"
#include "hw/usb/usb.h"
#include "monitor/monitor-io.h"

namespace {

// A transfer starts in MSD_CBW, passes through one data mode if the wrapper announces a length,
// and reaches MSD_CSW, from which sending the status leads back to MSD_CBW. A write can skip
// MSD_CSW: when the host asks for the status before the disk is done, the mode stays MSD_DATAOUT
// with data_len at 0, and msd_command_complete sends the status and returns to MSD_CBW itself.
enum MsdMode : int { MSD_CBW = 0, MSD_DATAOUT = 1, MSD_DATAIN = 2, MSD_CSW = 3 };

constexpr uint32_t CBW_SIGNATURE = 0x43425355;   // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;   // "USBS"
constexpr int CBW_SIZE = 31;
constexpr int CSW_SIZE = 13;
// Bulk-Only class requests as the generic pipe combines them, with request type 0.
constexpr int MSD_GET_MAX_LUN = 0x00fe;
constexpr int MSD_RESET = 0x00ff;

// Two cursors meet here: scsi_buf and scsi_len walk the buffer obtained from the SCSI layer,
// usb_buf and usb_len walk the packet in hand. Neither buffer belongs to this struct, so nothing
// here frees them.
struct UsbMsdState {
    USBDeviceState dev;
    int mode;
    uint32_t scsi_len;
    uint8_t *scsi_buf;
    uint32_t usb_len;
    uint8_t *usb_buf;
    // Bytes of the announced data stage still to pass, counted down by real copies and by padding
    // alike.
    uint32_t data_len;
    // Set from data_len when the command finishes. Within a data stage a nonzero value also tells
    // msd_data_packet that the disk will supply or take no more.
    uint32_t residue;
    uint32_t tag;
    SCSIBus bus;
    DriveConfig *drive;
    SCSIDevice *scsi_dev;
    int result;
    // The one packet answered with USB_RET_ASYNC and not yet completed, or null. It must be
    // cleared before usb_packet_complete is called.
    USBRequestPacket *packet;
};
ODEV_CHECK_EMBEDDED(UsbMsdState, dev);

UsbMsdState *msd_of(USBDeviceState *dev) { return odev_outer<UsbMsdState>(&dev->odev); }
// Steps back from the embedded bus to the state around it, so it is valid only for the bus member
// of a UsbMsdState.
UsbMsdState *msd_of_bus(SCSIBus *bus)
{
    return reinterpret_cast<UsbMsdState *>(reinterpret_cast<char *>(bus) - offsetof(UsbMsdState, bus));
}

constexpr uint8_t msd_device_descriptor[] = {
    0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01,
};

constexpr uint8_t msd_config_descriptor[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};
static_assert(sizeof(msd_config_descriptor) == 32);

constexpr const char *msd_strings[] = {"", "ORVA 0.12.5", "ORVA USB HARDDRIVE", "1"};

SCSIDeviceKind *scsi_of(UsbMsdState *s) { return s->scsi_dev->info; }

// Writes 13 bytes into buf. msd_handle_data checks the packet's room before it sends or defers a
// status read.
void msd_send_status(UsbMsdState *s, uint8_t *buf)
{
    usb_put_le32(buf, CSW_SIGNATURE);
    usb_put_le32(buf + 4, s->tag);
    usb_put_le32(buf + 8, s->residue);
    buf[12] = uint8_t(s->result);
}

// Moves what both sides have, then asks the SCSI layer for its next buffer when this one is used.
void msd_copy_data(UsbMsdState *s)
{
    // The smaller side limits each step. With a 512-byte SCSI buffer and 64-byte packets, scsi_len
    // falls 512, 448, 384 and so on, and the next buffer is requested only after the eighth
    // packet.
    uint32_t len = std::min(s->usb_len, s->scsi_len);
    if (s->mode == MSD_DATAIN)
        memcpy(s->usb_buf, s->scsi_buf, len);
    else
        memcpy(s->scsi_buf, s->usb_buf, len);
    s->usb_len -= len;
    s->scsi_len -= len;
    s->usb_buf += len;
    s->scsi_buf += len;
    s->data_len -= len;
    // The cursors are settled before this request, because msd_command_complete may run inside it,
    // replacing scsi_buf and scsi_len and reading data_len.
    if (s->scsi_len == 0) {
        if (s->mode == MSD_DATAIN)
            scsi_of(s)->read_data(s->scsi_dev, s->tag);
        else if (s->mode == MSD_DATAOUT)
            scsi_of(s)->write_data(s->scsi_dev, s->tag);
    }
}

// The unfilled rest of the packet counts as transferred: zeros towards the host, dropped bytes
// from it.
void msd_finish_packet_rest(UsbMsdState *s)
{
    if (s->mode == MSD_DATAIN)
        memset(s->usb_buf, 0, s->usb_len);
    // Example: the host announces 255 bytes and the disk returns 36. The first 64-byte packet
    // copies 36, leaving data_len 219, which becomes the residue. Its other 28 bytes are zeroed
    // here, leaving 191, and further packets of 64, 64 and 63 bring data_len to 0 and the mode to
    // MSD_CSW. The residue stays 219.
    s->data_len -= s->usb_len;
    s->usb_len = 0;
    if (s->data_len == 0)
        s->mode = MSD_CSW;
}

// Callback of the private SCSI bus. With SCSI_REASON_DONE, arg is the command's status; otherwise
// a buffer is ready and arg is its length. It can find a deferred packet to serve or none, in
// which case the buffer waits in scsi_buf for the next data packet.
void msd_command_complete(SCSIBus *bus, int reason, uint32_t tag, uint32_t arg)
{
    UsbMsdState *s = msd_of_bus(bus);
    if (tag != s->tag)
        fprintf(stderr, "usb-msd: Unexpected SCSI Tag 0x%x\n", tag);
    if (reason == SCSI_REASON_DONE) {
        // Taken before msd_finish_packet_rest lowers data_len, so that padding is still reported
        // to the host as data not transferred.
        s->residue = s->data_len;
        s->result = arg != 0;
        if (USBRequestPacket *p = s->packet) {
            if (s->data_len == 0 && s->mode == MSD_DATAOUT) {
                // The status read that waited for the write to finish.
                msd_send_status(s, p->data);
                p->len = CSW_SIZE;
                s->mode = MSD_CBW;
            } else {
                msd_finish_packet_rest(s);
            }
            s->packet = nullptr;
            usb_packet_complete(p);
        } else if (s->data_len == 0) {
            s->mode = MSD_CSW;
        }
        return;
    }
    s->scsi_len = arg;
    s->scsi_buf = scsi_of(s)->get_buf(s->scsi_dev, tag);
    USBRequestPacket *p = s->packet;
    // A status read waiting for the end of a write takes no data.
    if (p && !(s->mode == MSD_DATAOUT && s->data_len == 0)) {
        msd_copy_data(s);
        // Tests s->packet again instead of p: msd_copy_data may have led to a nested
        // SCSI_REASON_DONE that already completed the packet, and completing it twice must not
        // happen.
        if (s->packet && s->usb_len == 0) {
            // Taken off first: the completion may start the next request at once.
            s->packet = nullptr;
            usb_packet_complete(p);
        }
    }
}

// Installed by msd_defer. Clearing scsi_len keeps a later packet from copying through the
// cancelled command's buffer.
void msd_cancel_io(USBRequestPacket *, void *opaque)
{
    auto *s = static_cast<UsbMsdState *>(opaque);
    scsi_of(s)->cancel_io(s->scsi_dev, s->tag);
    s->packet = nullptr;
    s->scsi_len = 0;
}

// Parks the packet until msd_command_complete finishes it. The caller sets usb_buf and usb_len
// first, since the later copy or padding works through them.
int msd_defer(UsbMsdState *s, USBRequestPacket *p)
{
    p->cancel_cb = msd_cancel_io;
    p->cancel_opaque = s;
    s->packet = p;
    return USB_RET_ASYNC;
}

int msd_handle_cbw(UsbMsdState *s, USBRequestPacket *p)
{
    if (p->len != CBW_SIZE) {
        fprintf(stderr, "usb-msd: Bad CBW size");
        return USB_RET_STALL;
    }
    const uint8_t *cbw = p->data;
    uint32_t sig = usb_get_le32(cbw);
    if (sig != CBW_SIGNATURE) {
        fprintf(stderr, "usb-msd: Bad signature %08x\n", sig);
        return USB_RET_STALL;
    }
    int lun = cbw[13];
    if (lun != 0) {
        fprintf(stderr, "usb-msd: Bad LUN %d\n", lun);
        return USB_RET_STALL;
    }
    // The tag comes back in the status wrapper and names the command in each call to the SCSI
    // layer, so it must be stored before send_command.
    s->tag = usb_get_le32(cbw + 4);
    s->data_len = usb_get_le32(cbw + 8);
    if (s->data_len == 0)
        s->mode = MSD_CSW;
    else
        s->mode = cbw[12] & 0x80 ? MSD_DATAIN : MSD_DATAOUT;
    // Cleared before send_command, not after: a command that finishes inside that call has its
    // residue and result set by msd_command_complete, and these would be lost.
    s->residue = 0;
    s->result = 0;
    s->scsi_len = 0;
    uint8_t cdb[16];
    memcpy(cdb, cbw + 15, sizeof cdb);
    int32_t ret = scsi_of(s)->send_command(s->scsi_dev, s->tag, cdb, 0);
    // A command whose data would flow against the wrapper's direction must not move any: the
    // target would read the guest's bytes to disk for a read, or hand out a buffer never filled.
    bool mismatch = (ret > 0 && s->mode != MSD_DATAIN) || (ret < 0 && s->mode != MSD_DATAOUT);
    if (mismatch) {
        scsi_of(s)->cancel_io(s->scsi_dev, s->tag);
        // The command counts as finished with nothing moved. The nonzero residue lets
        // msd_data_packet pad or drop the whole announced data stage, after which the host reads a
        // status with result 1. With data_len 0 the status is due at once.
        s->residue = s->data_len;
        s->result = 1;
        if (s->data_len == 0)
            s->mode = MSD_CSW;
        return p->len;
    }
    // A nonzero residue means the command already ended inside send_command, so there is no data
    // to ask for.
    if (s->residue == 0) {
        if (s->mode == MSD_DATAIN)
            scsi_of(s)->read_data(s->scsi_dev, s->tag);
        else if (s->mode == MSD_DATAOUT)
            scsi_of(s)->write_data(s->scsi_dev, s->tag);
    }
    return p->len;
}

// One data-stage packet in either direction (mode DATAIN or DATAOUT).
int msd_data_packet(UsbMsdState *s, USBRequestPacket *p, uint32_t len)
{
    s->usb_len = len;
    s->usb_buf = p->data;
    if (s->scsi_len)
        msd_copy_data(s);
    if (s->residue && s->usb_len) {
        // The command has finished: the rest of the packet counts as done.
        msd_finish_packet_rest(s);
        return int(len);
    }
    // Bytes are still owed and the command is running, so the packet waits for the next SCSI
    // buffer.
    if (s->usb_len)
        return msd_defer(s, p);
    return int(len);
}

int msd_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbMsdState *s = msd_of(dev);
    if (p->len < 0)
        return USB_RET_STALL;
    uint32_t len = uint32_t(p->len);
    if (p->pid == USB_TOKEN_OUT && p->devep == 2) {
        switch (s->mode) {
        case MSD_CBW:
            return msd_handle_cbw(s, p);
        case MSD_DATAOUT:
            // Refusing more than was announced keeps the unsigned data_len from wrapping below 0.
            if (len > s->data_len)
                return USB_RET_STALL;
            return msd_data_packet(s, p, len);
        default:
            return USB_RET_STALL;
        }
    }
    if (p->pid == USB_TOKEN_IN && p->devep == 1) {
        switch (s->mode) {
        case MSD_DATAOUT:
            // The status read while the SCSI write still runs.
            if (s->data_len != 0 || len < CSW_SIZE)
                return USB_RET_STALL;
            s->usb_len = len;
            s->usb_buf = p->data;
            return msd_defer(s, p);
        case MSD_CSW:
            if (len < CSW_SIZE)
                return USB_RET_STALL;
            msd_send_status(s, p->data);
            s->mode = MSD_CBW;
            return CSW_SIZE;
        case MSD_DATAIN:
            // The read is capped at what remains of the data stage: with 63 bytes left, a 64-byte
            // request handles 63.
            return msd_data_packet(s, p, std::min(len, s->data_len));
        default:
            return USB_RET_STALL;
        }
    }
    return USB_RET_STALL;
}

int msd_descriptor(int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE: return usb_descriptor_copy(data, msd_device_descriptor);
    case USB_DT_CONFIG: return usb_descriptor_copy(data, msd_config_descriptor);
    case USB_DT_STRING: return usb_string_from_table(data, msd_strings, value & 0xff);
    default: return USB_RET_STALL;
    }
}

int msd_handle_control(USBDeviceState *dev, int request, int value, int index, int, uint8_t *data)
{
    UsbMsdState *s = msd_of(dev);
    bool standard;
    // The shared helper goes first and reports through standard whether it took the request; only
    // the others reach the switch.
    int ret = usb_standard_request(dev, request, value, data, &standard);
    if (standard)
        return ret;
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        return msd_descriptor(value, data);
    case USB_ENDPOINT_REQUEST_OUT | USB_REQ_CLEAR_FEATURE:
        return value == 0 && index != 0x81 ? USB_RET_STALL : 0;
    case MSD_GET_MAX_LUN:
        data[0] = 0;
        return 1;
    case MSD_RESET:
        s->mode = MSD_CBW;
        return 0;
    default:
        return USB_RET_STALL;
    }
}

void msd_handle_reset(USBDeviceState *dev) { msd_of(dev)->mode = MSD_CBW; }

// Ends the key prompt started in msd_init: status 0 attaches the device, and any other value
// removes it.
void msd_password_done(void *opaque, int status)
{
    auto *s = static_cast<UsbMsdState *>(opaque);
    if (status == 0)
        usb_device_attach(&s->dev);
    else
        odev_unplug(&s->dev.odev);
}

int msd_init(USBDeviceState *dev)
{
    UsbMsdState *s = msd_of(dev);
    // Checked before the bus is created, because both the attached disk and the key test below
    // need the drive.
    if (!s->drive || !s->drive->bdrv) {
        orva_error("usb-msd: drive property not set\n");
        return -1;
    }
    dev->speed = USB_SPEED_FULL;
    scsi_bus_create(&s->bus, &dev->odev, 0, 1, msd_command_complete);
    s->scsi_dev = scsi_bus_attach_drive(&s->bus, s->drive, 0);
    if (!s->scsi_dev)
        return -1;
    // The disk has just been attached, and this private bus is to take no further devices at run
    // time.
    s->bus.qbus.allow_hotplug = 0;
    s->mode = MSD_CBW;
    if (bdrv_key_required(s->drive->bdrv) && dev->odev.hotplugged) {
        // The monitor asks for the image's key first; the answer attaches the device or drops it.
        dev->auto_attach = 0;
        if (monitor_hooks)
            monitor_hooks->read_bdrv_key_start(current_monitor, s->drive->bdrv, msd_password_done, s);
    }
    return 0;
}

// Advanced on each call, even one that fails later, so ids run usb0, usb1 and on without reuse.
int msd_drive_counter;

// Turns "format=raw:disk.img" into format "raw" and file "disk.img", while "disk.img" alone sets
// just the file. Since the first colon ends the option part, a file name that itself has a colon
// needs a leading one, as in ":a:b". Failures up to drive_setup delete the option set again.
USBDeviceState *msd_legacy_init(const char *params)
{
    char id[8];
    snprintf(id, sizeof id, "usb%d", msd_drive_counter++);
    OptionSet *opts = orva_opts_create(&orva_drive_opts, id, 0);
    if (!opts)
        return nullptr;
    const char *file = params;
    if (const char *colon = strchr(params, ':')) {
        const char *fmt;
        if (str_skip_prefix(params, "format=", &fmt)) {
            char format[32];
            // The prefix holds no colon, so colon cannot lie before fmt and the difference is
            // never negative. Names over 31 characters are cut to leave room for the terminator.
            size_t n = std::min(size_t(colon - fmt), sizeof format - 1);
            memcpy(format, fmt, n);
            format[n] = 0;
            orva_opt_set(opts, "format", format);
        } else if (*params != ':') {
            printf("unrecognized USB mass-storage option %s\n", params);
            orva_opts_del(opts);
            return nullptr;
        }
        file = colon + 1;
    }
    if (!*file) {
        printf("block device specification needed\n");
        orva_opts_del(opts);
        return nullptr;
    }
    orva_opt_set(opts, "file", file);
    // The drive is tied to no interface here; it reaches the device through the "drive" property
    // set below.
    orva_opt_set(opts, "if", "none");
    int fatal;
    DriveConfig *drive = drive_setup(opts, current_machine, &fatal);
    if (!drive) {
        orva_opts_del(opts);
        return nullptr;
    }
    USBDeviceState *dev = usb_create(nullptr, "usb-storage");
    if (!dev)
        return nullptr;
    odev_prop_set_drive(&dev->odev, "drive", drive);
    if (odev_init(&dev->odev) < 0)
        return nullptr;
    return dev;
}

const DeviceProperty msd_props[] = {
    ODEV_PROP("drive", prop_type_drive, UsbMsdState, drive, nullptr),
    ODEV_PROP_END,
};

USBDeviceKind msd_kind = {
    .odev = {.name = "usb-storage", .size = sizeof(UsbMsdState), .props = msd_props},
    .init = msd_init,
    .handle_packet = usb_generic_handle_packet,
    .handle_reset = msd_handle_reset,
    .handle_control = msd_handle_control,
    .handle_data = msd_handle_data,
    .product_desc = "ORVA USB MSD",
    .usbdevice_name = "disk",
    .usbdevice_init = msd_legacy_init,
};

void msd_register() { usb_device_kind_register(&msd_kind); }

__attribute__((constructor)) void msd_module() { module_init_add(msd_register, MODULE_INIT_DEVICE); }

}  // namespace
