// The SCSI bus inside a host adapter with its up to eight targets, the requests they carry, the
// command-descriptor-block tables both target kinds share, and the two target kinds: the emulated
// "scsi-disk" (disk or CD-ROM) and the host pass-through "scsi-generic". Targets never touch guest
// memory: the adapter copies to and from their buffers. Main thread only.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"

struct BlockAIOCB;
struct SCSIBus;
struct SCSIDevice;

constexpr int SCSI_MAX_DEVICES = 8;

// Completion callback reasons.
enum SCSICompletionReason : int {
    SCSI_REASON_DONE = 0,  // argument: the status byte
    SCSI_REASON_DATA = 1,  // argument: bytes ready in (or wanted for) the buffer
};

// Directions of a command's data.
enum SCSIXferMode : int {
    SCSI_XFER_NONE = 0,
    SCSI_XFER_FROM_DEV = 1,
    SCSI_XFER_TO_DEV = 2,
};

// Status bytes and sense keys.
constexpr int SCSI_STATUS_GOOD = 0;
constexpr int SCSI_STATUS_CHECK_CONDITION = 2;
constexpr int SCSI_STATUS_BUSY = 8;
constexpr uint8_t SENSE_NO_SENSE = 0;
constexpr uint8_t SENSE_NOT_READY = 2;
constexpr uint8_t SENSE_HARDWARE_ERROR = 4;
constexpr uint8_t SENSE_ILLEGAL_REQUEST = 5;
constexpr uint8_t SENSE_DATA_PROTECT = 7;
// Additional sense codes of the disk kind's REQUEST SENSE.
constexpr uint8_t SENSE_CODE_INVALID_OPCODE = 0x20;
constexpr uint8_t SENSE_CODE_NO_MEDIUM = 0x3a;

// Device types of the INQUIRY data.
constexpr int SCSI_TYPE_DISK = 0;
constexpr int SCSI_TYPE_TAPE = 1;
constexpr int SCSI_TYPE_WORM = 4;
constexpr int SCSI_TYPE_ROM = 5;

using SCSICompleteFn = void (*)(SCSIBus *bus, int reason, uint32_t tag, uint32_t arg);

struct SCSIBus {
    DeviceBus qbus;
    int busnr;
    int tcq;   // the adapter accepts several commands per target
    int ndev;  // target ids 0 .. ndev - 1
    SCSICompleteFn complete;
    SCSIDevice *devs[SCSI_MAX_DEVICES];
};
ODEV_CHECK_EMBEDDED(SCSIBus, qbus);

struct SCSIRequest {
    SCSIBus *bus;
    SCSIDevice *dev;
    uint32_t tag;
    uint32_t lun;
    int status;  // -1 until the target sets it
    struct {
        uint8_t buf[16];
        int len;
        uint32_t xfer;  // bytes
        uint64_t lba;
        int mode;       // SCSIXferMode
    } cmd;
    BlockAIOCB *aiocb;
    SCSIRequest *next;
    SCSIRequest *prev;
};

struct SCSIDeviceKind;

struct SCSIDevice {
    DeviceState qdev;
    uint32_t id;         // property "scsi-id": the bus slot
    DriveConfig *conf;   // property "drive"
    SCSIDeviceKind *info;
    SCSIRequest *requests;  // in order of arrival
    SCSIRequest *requests_tail;
    int blocksize;
    int type;
    uint8_t sense;       // sense key of the next REQUEST SENSE (the disk kind)
    uint8_t sense_code;  // and its additional sense code, 0 for none
};
ODEV_CHECK_EMBEDDED(SCSIDevice, qdev);

struct SCSIDeviceKind {
    DeviceKind qdev;
    int (*init)(SCSIDevice *dev);
    void (*destroy)(SCSIDevice *dev);
    // Bytes that will flow: positive from the target, negative to it, 0 none (then normally done).
    int32_t (*send_command)(SCSIDevice *dev, uint32_t tag, uint8_t *cdb, int lun);
    void (*read_data)(SCSIDevice *dev, uint32_t tag);
    int (*write_data)(SCSIDevice *dev, uint32_t tag);
    void (*cancel_io)(SCSIDevice *dev, uint32_t tag);
    uint8_t *(*get_buf)(SCSIDevice *dev, uint32_t tag);
};
ODEV_CHECK_EMBEDDED(SCSIDeviceKind, qdev);

// ---- scsi-bus.cpp: the bus, target ids, requests, CDB tables ----
extern BusKind scsi_bus_kind;  // "SCSI"

void scsi_bus_create(SCSIBus *bus, DeviceState *host, int tcq, int ndev, SCSICompleteFn complete);
SCSIDevice *scsi_bus_attach_drive(SCSIBus *bus, DriveConfig *drive, int unit);
void scsi_bus_legacy_attach(SCSIBus *bus);
void scsi_kind_register(SCSIDeviceKind *kind);
int scsi_odev_attach(DeviceState *dev, DeviceKind *kind);
int scsi_odev_exit(DeviceState *dev);

SCSIRequest *scsi_req_new(size_t size, SCSIDevice *dev, uint32_t tag, uint32_t lun);
SCSIRequest *scsi_req_lookup(SCSIDevice *dev, uint32_t tag);
void scsi_req_release(SCSIRequest *req);
// Fills the command part from the CDB; -1 for an opcode group without a length, or a transfer
// length that does not fit a signed 32-bit count.
int scsi_req_decode(SCSIRequest *req, const uint8_t *cdb);
void scsi_req_complete(SCSIRequest *req);
void scsi_req_dump(SCSIRequest *req);
void scsi_dev_set_sense(SCSIDevice *dev, uint8_t key, uint8_t code = 0);
void scsi_dev_clear_sense(SCSIDevice *dev);

// The tables behind the parse, for the targets and the tests. The transfer length is computed in
// 64 bits; -1 for an opcode group without a length.
int scsi_cdb_length(const uint8_t *cdb);
int64_t scsi_cdb_xfer_length(const uint8_t *cdb, int blocksize);
const char *scsi_command_name(uint8_t opcode);
