// The enhanced PC floppy disk controller (VERSION 0x90) with its two drives: registers, the
// command, execution and result phases, transfers through ISA DMA or by programmed I/O, media
// geometry and medium changes, and the "isa-fdc", "sysbus-fdc" and "SUNW,fdtwo" device kinds.
// Not modelled: VERIFY, FORMAT AND WRITE, the deleted-data commands, the configuration control
// register, data rates and timing beyond READ ID's delay.
#pragma once

#include <cstdint>

struct BlockDeviceState;
struct ClockTimer;
struct DriveConfig;
struct IrqLine;
struct StateDescription;

constexpr int FD_SECTOR_LEN = 512;
constexpr int FD_MAX_DRIVES = 2;

// Drive kinds, as the CMOS floppy byte encodes them.
enum : int { FDRIVE_DRV_144 = 0, FDRIVE_DRV_288 = 1, FDRIVE_DRV_120 = 2, FDRIVE_DRV_NONE = 3 };

// Register bits.
enum : uint8_t {
    FD_SRA_INTPEND = 0x80,
    FD_SRA_NDRV2 = 0x40,
    FD_SRB_DR0 = 0x20,
    FD_SRB_MTR1 = 0x02,
    FD_SRB_MTR0 = 0x01,
    FD_DOR_SELMASK = 0x01,
    FD_DOR_NRESET = 0x04,
    FD_DOR_DMAEN = 0x08,
    FD_DOR_MOTEN0 = 0x10,
    FD_DOR_MOTEN1 = 0x20,
    FD_TDR_BOOTSEL = 0x04,
    FD_DSR_SWRESET = 0x80,
    FD_DSR_PWRDOWN = 0x40,
    FD_MSR_RQM = 0x80,
    FD_MSR_DIO = 0x40,
    FD_MSR_NONDMA = 0x20,
    FD_MSR_CMDBUSY = 0x10,
    FD_DIR_DSKCHG = 0x80,
    FD_SR0_INVCMD = 0x80,
    FD_SR0_ABNTERM = 0x40,
    FD_SR0_SEEK = 0x20,
    FD_SR0_RDYCHG = 0xC0,
    FD_SR1_EC = 0x80,
    FD_SR2_SEH = 0x08,
    FD_SR2_SNS = 0x04,
};

// data_state bits and data_dir values.
enum : uint8_t { FD_STATE_MULTI = 0x01, FD_STATE_FORMAT = 0x02, FD_STATE_SEEK = 0x04 };
enum : uint8_t { FD_DIR_WRITE = 0, FD_DIR_READ = 1, FD_DIR_SCANE = 2, FD_DIR_SCANL = 3, FD_DIR_SCANH = 4 };

struct FDriveState {
    DriveConfig *drive_config;  // set by the "driveA" / "driveB" / "drive" property
    BlockDeviceState *bdev;
    int32_t kind;
    uint8_t perpendicular;
    uint8_t head;
    uint8_t track;
    uint8_t sect;            // counts from 1
    uint8_t double_sided;
    uint8_t last_sector;     // sectors per track; 0 without a medium
    uint8_t max_track;       // tracks 0 to max_track pass the range check
    uint16_t sector_bytes;   // set by FORMAT TRACK
    uint8_t read_only;
};

struct FDCtrlState {
    uint8_t chip_version;
    IrqLine *irq;
    int32_t dma_channel;  // -1: none
    ClockTimer *result_timer;
    uint8_t sra;
    uint8_t srb;
    uint8_t dor;
    uint8_t dor_vmstate;
    uint8_t tdr;
    uint8_t dsr;
    uint8_t msr;
    uint8_t selected;
    uint8_t status0;
    uint8_t status1;
    uint8_t status2;
    uint8_t *fifo;  // FD_SECTOR_LEN bytes; every index into it is taken modulo its size
    int32_t fifo_bytes;
    uint32_t data_pos;
    uint32_t data_len;
    uint8_t data_state;
    uint8_t data_dir;
    uint8_t eot;
    uint8_t timer0;
    uint8_t timer1;
    uint8_t precomp_trk;
    uint8_t config;
    uint8_t lock;
    uint8_t pwrd;
    int32_t sparc_mode;
    uint8_t num_floppies;
    FDriveState drives[FD_MAX_DRIVES];
    int32_t reset_sense_count;
};

// fdc.cpp: the controller
extern const StateDescription vmstate_fdc;
uint32_t fdc_read_reg(FDCtrlState *s, uint32_t reg);
void fdc_write_reg(FDCtrlState *s, uint32_t reg, uint32_t value);
int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len);
void fdc_reset(FDCtrlState *s, int do_irq);
void fdc_raise_irq(FDCtrlState *s, uint8_t status0);
void fdc_lower_irq(FDCtrlState *s);
int fdc_init_common(FDCtrlState *s, int instance);
void fdc_exit_common(FDCtrlState *s);  // undoes fdc_init_common

// fdc-drive.cpp: drives and media geometry
struct FDFormat {
    int8_t drive;
    int8_t media;
    uint8_t last_sector;
    uint8_t max_track;
    uint8_t max_head;
    const char *label;
};
extern const FDFormat fd_formats[];
extern const StateDescription vmstate_fdrive;
int fdrive_sector(const FDriveState *drv);
void fdrive_revalidate(FDriveState *drv);
int fdrive_media_changed(FDriveState *drv);
int fdrive_seek(FDriveState *drv, uint8_t head, uint8_t track, uint8_t sect);
void fdrive_recalibrate(FDriveState *drv);
int fdctrl_drive_type(FDCtrlState *s, int n);

// fdc-devices.cpp: the device kinds and their board constructors
FDCtrlState *isa_fdc_create(DriveConfig **fds);
FDCtrlState *sysbus_fdc_create(IrqLine *irq, int dma_channel, uint64_t base, DriveConfig **fds);
FDCtrlState *fdtwo_create(IrqLine *irq, uint64_t base, DriveConfig **fds, IrqLine **fdc_tc);
