// The IDE channel model shared by the IDE files: a channel with its two drive positions (ATA
// and ATAPI), the bus-master DMA channel of the PCI controllers, and the functions each file
// offers the others. CompactFlash and the host-protected area are not modelled.
#pragma once

#include <cstdint>

#include "block/block.h"
#include "core/iov.h"
#include "hw/core/irq.h"
#include "hw/core/odev.h"
#include "hw/storage/dma-helpers.h"

struct BMDMAState;
struct BottomHalf;
struct ClockTimer;
struct DriveConfig;
struct IDEBus;
struct IDEDriveState;
struct RunStateListener;
struct StateDescription;

// Status bits.
enum : uint8_t {
    IDE_STATUS_ERR = 0x01,
    IDE_STATUS_DRQ = 0x08,
    IDE_STATUS_SEEK = 0x10,
    IDE_STATUS_READY = 0x40,
    IDE_STATUS_BUSY = 0x80,
};
constexpr uint8_t IDE_ERROR_ABRT = 0x04;
// Device-control bits.
constexpr uint8_t IDE_CTRL_SRST = 0x04;
constexpr uint8_t IDE_CTRL_NIEN = 0x02;

// Bus-master status bits, with the retry flags kept in the same byte.
enum : uint8_t {
    BM_STATUS_ACTIVE = 0x01,
    BM_STATUS_ERROR = 0x02,
    BM_STATUS_INT = 0x04,
    BM_STATUS_DMA_RETRY = 0x08,
    BM_STATUS_PIO_RETRY = 0x10,
    BM_STATUS_RETRY_READ = 0x20,
};
// Operation flags of the error-action mapping (the same values as the retry flags).
enum : int {
    IDE_OP_DMA = 0x08,
    IDE_OP_PIO = 0x10,
    IDE_OP_READ = 0x20,
};
constexpr uint8_t BM_CMD_START = 0x01;

constexpr int IDE_IO_BUFFER_SIZE = 256 * 512 + 4;
constexpr int IDE_UNIT_NONE = 0xff;

using IDEEndTransferFn = void (*)(IDEDriveState *s);
// A DMA step: (the bus-master channel, 0 or a negative errno); also a block completion.
using IDEDMAStepFn = void (*)(void *bm, int result);

struct IDEDriveState {
    IDEBus *bus;
    uint8_t unit;
    int is_atapi;
    int32_t cyls, heads, secs;
    int64_t total_sectors;
    int32_t mult_sectors;
    int32_t identify_set;
    uint16_t identify_data[256];
    int32_t serial_index;
    char serial[21];
    uint8_t feature, error;
    uint32_t nsector;
    uint8_t sector, lcyl, hcyl;
    uint8_t hob_feature, hob_nsector, hob_sector, hob_lcyl, hob_hcyl;
    uint8_t select;
    uint8_t status;
    uint8_t lba48;
    BlockDeviceState *bdev;
    char firmware[9];
    uint8_t sense_key, asc, cdrom_changed;
    int32_t packet_transfer_size, elementary_transfer_size, buffer_index;
    int32_t cd_lba;
    int32_t cd_sector_bytes;
    int32_t packet_dma;
    int32_t buffer_bytes;
    SGList sg;
    int32_t req_nb_sectors;
    IDEEndTransferFn end_transfer;
    uint8_t *data_pos, *data_limit;
    uint8_t *io_buffer;
    int32_t io_buffer_total;
    int32_t cur_io_buffer_offset, cur_io_buffer_len;
    uint8_t end_transfer_fn_idx;
    ClockTimer *irq_delay_timer;
    uint32_t write_irq_count;
    uint8_t smart_on, smart_autosave_on;
    uint8_t selftest_count;
    uint8_t *selftest_log;
};

struct IDEBus {
    DeviceBus qbus;
    DeviceState *master, *slave;
    BMDMAState *bmdma;
    IDEDriveState ifs[2];
    uint8_t unit;
    uint8_t control;
    IrqLine *irq;
};
ODEV_CHECK_EMBEDDED(IDEBus, qbus);

struct BMDMAState {
    uint8_t cmd;
    uint8_t status;
    uint32_t addr;
    DeviceState *owner;
    IDEBus *bus;
    uint32_t prd_next;
    uint32_t prd_last;
    uint32_t seg_addr;
    uint32_t seg_len;
    uint8_t unit;
    IDEDMAStepFn dma_step;
    BlockAIOCB *request;
    struct iovec one_buffer;
    IOVector one_vector;
    int64_t sector_num;
    uint32_t nsector;
    BottomHalf *restart_bh;
    RunStateListener *restart_listener;  // added once, at the first mapping
};

inline IDEDriveState *ide_selected(IDEBus *bus) { return &bus->ifs[bus->unit]; }

// ---- core.cpp: task file, commands, IDENTIFY, SMART, set-up and reset ----
uint32_t ide_tf_read(void *bus, uint32_t port);
void ide_tf_write(void *bus, uint32_t port, uint32_t value);
uint32_t ide_altstatus_read(void *bus, uint32_t port);
void ide_devctl_write(void *bus, uint32_t port, uint32_t value);
void ide_raise_irq(IDEBus *bus);
void ide_drive_setup(IDEDriveState *s, DriveConfig *drive, const char *firmware);
void ide_drive_reset(IDEDriveState *s);
void ide_bus_reset_all(IDEBus *bus);
int64_t ide_tf_get_sector(IDEDriveState *s);
void ide_tf_set_sector(IDEDriveState *s, int64_t n);
void ide_put_signature(IDEDriveState *s);
void ide_cmd_abort(IDEDriveState *s);
void ide_irq_delay_timer_cb(void *opaque);
extern const StateDescription vmstate_ide_drive;
extern const StateDescription vmstate_ide_bus;

// ---- transfer.cpp: PIO, bus-master DMA, error actions and restart ----
void ide_pio_begin(IDEDriveState *s, uint8_t *start, int size, IDEEndTransferFn end);
void ide_pio_end(IDEDriveState *s);
void ide_pio_idle(IDEDriveState *s);
void ide_data_write16(void *bus, uint32_t port, uint32_t value);
uint32_t ide_data_read16(void *bus, uint32_t port);
void ide_data_write32(void *bus, uint32_t port, uint32_t value);
uint32_t ide_data_read32(void *bus, uint32_t port);
void ide_pio_read_chunk(IDEDriveState *s);
void ide_pio_write_chunk(IDEDriveState *s);
void ide_dma_begin(IDEDriveState *s, IDEDMAStepFn step);
// The drive in the channel's transfer was reset: its request in flight is cancelled, the armed
// step and a pending retry forgotten. ACTIVE stays as the guest set it, for the guest to clear.
void bmdma_abandon_transfer(BMDMAState *bm);
void ide_dma_end(BMDMAState *bm);
IDEDriveState *bmdma_drive(BMDMAState *bm);
void ide_dma_read_step(void *bm, int result);
void ide_dma_write_step(void *bm, int result);
int bmdma_prd_to_sglist(BMDMAState *bm, IDEDriveState *s);
int bmdma_prd_copy(BMDMAState *bm, IDEDriveState *s, int to_memory);
int ide_apply_error_action(IDEDriveState *s, int error, int op);
void bmdma_cancel_request(BMDMAState *bm);
void bmdma_reset(BMDMAState *bm);
void bmdma_restart_on_run(void *bm, int running, int reason);
void bmdma_command_write(void *bm, uint32_t port, uint32_t value);
uint32_t bmdma_status_read(void *bm, uint32_t port);
void bmdma_status_write(void *bm, uint32_t port, uint32_t value);
uint32_t bmdma_prd_addr_readb(void *bm, uint32_t port);
uint32_t bmdma_prd_addr_readw(void *bm, uint32_t port);
uint32_t bmdma_prd_addr_readl(void *bm, uint32_t port);
void bmdma_prd_addr_writeb(void *bm, uint32_t port, uint32_t value);
void bmdma_prd_addr_writew(void *bm, uint32_t port, uint32_t value);
void bmdma_prd_addr_writel(void *bm, uint32_t port, uint32_t value);
// The PIO end functions by their saved index (0-4); null for any other.
IDEEndTransferFn ide_end_transfer_fn(int index);
int ide_end_transfer_index(IDEEndTransferFn fn);
extern const StateDescription vmstate_bmdma;

// ---- atapi.cpp: the packet interface of CD/DVD drives ----
void atapi_dispatch(IDEDriveState *s);
void atapi_pio_continue(IDEDriveState *s);
void atapi_dma_step(void *bm, int result);
void ide_cd_change_cb(void *opaque);

// ---- ide-bus.cpp: the "IDE" bus, "ide-drive" and channel set-up ----
extern BusKind ide_bus_kind;
void ide_bus_init(IDEBus *bus, DeviceState *parent);
void ide_bus_register_ports(IDEBus *bus, uint32_t iobase, uint32_t iobase2);
void ide_bus_setup(IDEBus *bus, DriveConfig *drive0, DriveConfig *drive1, IrqLine *irq);
DeviceState *ide_bus_create_drive(IDEBus *bus, int unit, DriveConfig *drive);
