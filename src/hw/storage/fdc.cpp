// The floppy controller itself: register reads and writes, the command table and its handlers,
// DMA and programmed-I/O transfers, the controller reset and the "fdc" saved state.
#include "hw/storage/fdc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/timer.h"
#include "hw/core/irq.h"
#include "hw/pc/dma.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

using namespace pcfield;

namespace {

// Emulates the controller as a state machine around a one-sector FIFO. fdc_write_reg feeds command
// bytes to fdctrl_write_data, which collects as many as the table row asks for and calls that
// row's handler. A handler may go idle through fdc_clear_fifo, queue reply bytes with
// fdc_set_result, or start a data phase, which runs in fdctrl_transfer_handler for DMA and in the
// FIFO accesses themselves otherwise. msr decides which accesses are accepted, while data_pos and
// data_len track progress. Data phases end in fdc_end_transfer, which reuses the FIFO for result
// bytes.
constexpr uint32_t FIFO_MASK = FD_SECTOR_LEN - 1;
constexpr uint8_t FD_SECTOR_SC = 2;  // size code of a 512-byte sector
constexpr int64_t READ_ID_DELAY_NS = 20000000;

// Guest mistakes and unimplemented commands go to standard output with the function's name.
__attribute__((format(printf, 2, 3))) void floppy_error(const char *func, const char *fmt, ...)
{
    printf("FLOPPY ERROR: %s: ", func);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// The drive that drive number `selected` reaches: the boot-select bit exchanges the two.
FDriveState *drive_at(FDCtrlState *s, int n)
{
    // Bit 2 of tdr flips the index: with it set, number 0 reaches drives[1] and number 1 reaches
    // drives[0]. The final mask folds numbers 2 and 3 onto the same two drives.
    return &s->drives[(n ^ (s->tdr >> 2)) & 1];
}
FDriveState *cur_drive(FDCtrlState *s) { return drive_at(s, s->selected); }

// Wraps the position to the FIFO size, so a data_pos restored from a saved state cannot reach
// outside the buffer.
uint8_t &fifo_at(FDCtrlState *s, uint32_t pos) { return s->fifo[pos & FIFO_MASK]; }

bool dma_present(const FDCtrlState *s) { return s->dma_channel != -1 && isa_dma; }

// Returns to the command phase: with data_pos at 0 the next byte written is taken as a command.
// The buffer keeps its contents, so a handler such as fdc_cmd_seek can still read its parameters
// afterwards.
void fdc_clear_fifo(FDCtrlState *s)
{
    s->data_dir = FD_DIR_WRITE;
    s->data_pos = 0;
    s->msr &= uint8_t(~(FD_MSR_CMDBUSY | FD_MSR_DIO));
}

// Starts a result phase of len bytes, which the caller has already put at the start of the FIFO;
// fdctrl_read_data hands them out and goes idle after the last.
void fdc_set_result(FDCtrlState *s, uint32_t len, int do_irq)
{
    s->data_dir = FD_DIR_READ;
    s->data_len = len;
    s->data_pos = 0;
    s->msr |= FD_MSR_CMDBUSY | FD_MSR_RQM | FD_MSR_DIO;
    if (do_irq)
        fdc_raise_irq(s, 0);
}

// Ends a data phase with seven bytes: three of status, then track, head, sector and size code. The
// position is the drive's current one, so a caller that wants another reported has to overwrite
// bytes 3 to 5 afterwards.
void fdc_end_transfer(FDCtrlState *s, uint8_t status0, uint8_t status1, uint8_t status2)
{
    FDriveState *drv = cur_drive(s);
    s->fifo[0] = uint8_t(status0 | drv->head << 2 | s->selected);
    s->fifo[1] = status1;
    s->fifo[2] = status2;
    s->fifo[3] = drv->track;
    s->fifo[4] = drv->head;
    s->fifo[5] = drv->sect;
    s->fifo[6] = FD_SECTOR_SC;
    s->data_dir = FD_DIR_READ;
    // Tested before msr is rebuilt below, since FD_MSR_NONDMA tells which way the transfer ran;
    // only a DMA transfer holds a request that has to be released.
    if (!(s->msr & FD_MSR_NONDMA) && dma_present(s))
        isa_dma_release_dreq(s->dma_channel);
    s->msr = uint8_t((s->msr & 0x0F) | FD_MSR_RQM | FD_MSR_DIO | FD_MSR_CMDBUSY);
    fdc_set_result(s, 7, 1);
}

// Moves to the next sector of the transfer; false when the transfer cannot go on there.
bool fdc_seek_next_sector(FDCtrlState *s, FDriveState *drv)
{
    // Stops at the end of the track or at the last sector the guest named, whichever comes first.
    // With 18 sectors and eot 9, sector 8 moves to 9 and sector 9 ends the run.
    if (drv->sect < drv->last_sector && drv->sect != s->eot) {
        drv->sect++;
        return true;
    }
    drv->sect = 1;
    // Without multi-track the transfer ends here, but the track still advances, so the result
    // names sector 1 of the next track.
    if (!(s->data_state & FD_STATE_MULTI)) {
        drv->track++;
        return false;
    }
    // Multi-track goes from head 0 to head 1 of the same track, then to head 0 of the next; a
    // single-sided medium stops after its only head.
    if (drv->head == 0 && drv->double_sided) {
        drv->head = 1;
        return true;
    }
    drv->head = 0;
    drv->track++;
    return drv->double_sided;
}

// Positions the drive at the C, H, R of the parameters at index; false (with the result given)
// when the position is outside the medium.
bool fdc_seek_to_parameters(FDCtrlState *s, FDriveState *drv, int index)
{
    // The parameters are copied first because fdc_end_transfer overwrites the FIFO; after a
    // refused seek the requested position is put back over the drive's own in the result.
    uint8_t kt = s->fifo[index], kh = s->fifo[index + 1], ks = s->fifo[index + 2];
    switch (fdrive_seek(drv, kh, kt, ks)) {
    case 2:
        fdc_end_transfer(s, FD_SR0_ABNTERM, 0, 0);
        break;
    case 3:
        fdc_end_transfer(s, FD_SR0_ABNTERM, FD_SR1_EC, 0);
        break;
    case 1:
        s->data_state |= FD_STATE_SEEK;
        return true;
    default:
        return true;
    }
    s->fifo[3] = kt;
    s->fifo[4] = kh;
    s->fifo[5] = ks;
    return false;
}

void fdc_read_sector(FDriveState *drv, uint8_t *buf)
{
    if (bdrv_read(drv->bdev, fdrive_sector(drv), buf, 1) < 0)
        memset(buf, 0, FD_SECTOR_LEN);
}

// ---- command handlers ----

void fdc_select(FDCtrlState *s) { s->selected = s->fifo[1] & FD_DOR_SELMASK; }

// Shared by reads, writes and scans. The FIFO holds the command byte, the drive selection, C, H
// and R, the size code at index 5, the last sector at 6 and a byte count at 8. After the seek the
// length is worked out, and then the transfer either waits for the DMA channel or opens the FIFO
// for byte-wise access.
void fdctrl_start_transfer(FDCtrlState *s, int direction)
{
    fdc_select(s);
    FDriveState *drv = cur_drive(s);
    s->data_state &= uint8_t(~FD_STATE_SEEK);
    if (!fdc_seek_to_parameters(s, drv, 2))
        return;
    s->data_dir = uint8_t(direction);
    s->data_pos = 0;
    s->msr |= FD_MSR_CMDBUSY;
    if (s->fifo[0] & 0x80)
        s->data_state |= FD_STATE_MULTI;
    else
        s->data_state &= uint8_t(~FD_STATE_MULTI);
    uint8_t ks = s->fifo[4];
    if (s->fifo[5] == 0) {
        s->data_len = s->fifo[8];
    } else {
        // For size code 2, first sector 1 and last sector 18 this gives 18 * 512 = 9216 bytes.
        // With the multi-track bit the last sector number is added once more for the other side:
        // 36 * 512 = 18432.
        int sectors = s->fifo[6] - ks + 1;
        if (s->fifo[0] & 0x80)
            sectors += s->fifo[6];
        s->data_len = uint32_t(128 << (s->fifo[5] > 7 ? 7 : s->fifo[5])) * uint32_t(sectors);
    }
    s->eot = s->fifo[6];
    if (s->dor & FD_DOR_DMAEN) {
        // The channel's mode must agree with the direction: 0 for scans, 1 for reads, 2 for
        // writes. The -1 for a missing channel matches none of them, so the transfer falls through
        // to programmed I/O.
        int dma_mode = dma_present(s) ? (isa_dma_channel_mode(s->dma_channel) >> 2) & 3 : -1;
        bool scan = direction == FD_DIR_SCANE || direction == FD_DIR_SCANL || direction == FD_DIR_SCANH;
        if ((scan && dma_mode == 0) || (direction == FD_DIR_WRITE && dma_mode == 2) ||
            (direction == FD_DIR_READ && dma_mode == 1)) {
            // The guest may not touch the FIFO until the channel handler has run.
            s->msr &= uint8_t(~FD_MSR_RQM);
            isa_dma_hold_dreq(s->dma_channel);
            isa_dma_kick_cpu();
            return;
        }
        floppy_error("fdctrl_start_transfer", "dma_mode=%d direction=%d\n", dma_mode, direction);
    }
    // This flag is how fdctrl_read_data and fdctrl_write_data tell sector data from result and
    // command bytes.
    s->msr |= FD_MSR_NONDMA;
    if (direction != FD_DIR_WRITE)
        s->msr |= FD_MSR_DIO;
    fdc_raise_irq(s, 0);
}

void fdctrl_start_transfer_del(FDCtrlState *s, int)
{
    floppy_error("fdctrl_start_transfer_del", "fdctrl_start_transfer_del() unimplemented\n");
    fdc_end_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0, 0);
}

void fdctrl_unimplemented(FDCtrlState *s, int)
{
    floppy_error("fdctrl_unimplemented", "unimplemented command 0x%02x\n", s->fifo[0]);
    s->fifo[0] = FD_SR0_INVCMD;
    fdc_set_result(s, 1, 0);
}

// Has no result phase; the guest learns of the end from the interrupt. The FIFO is cleared first
// because that drops FD_MSR_CMDBUSY, with which fdc_raise_irq would hold the interrupt back in
// sparc_mode.
void fdc_cmd_seek(FDCtrlState *s, int)
{
    fdc_select(s);
    FDriveState *drv = cur_drive(s);
    fdc_clear_fifo(s);
    if (s->fifo[2] > drv->max_track) {
        fdc_raise_irq(s, FD_SR0_ABNTERM | FD_SR0_SEEK);
    } else {
        drv->track = s->fifo[2];
        fdc_raise_irq(s, FD_SR0_SEEK);
    }
}

void fdc_cmd_relative_seek_out(FDCtrlState *s, int)
{
    fdc_select(s);
    FDriveState *drv = cur_drive(s);
    if (s->fifo[2] + drv->track >= drv->max_track)
        drv->track = uint8_t(drv->max_track - 1);
    else
        drv->track = uint8_t(drv->track + s->fifo[2]);
    fdc_clear_fifo(s);
    fdc_raise_irq(s, FD_SR0_SEEK);
}

void fdc_cmd_relative_seek_in(FDCtrlState *s, int)
{
    fdc_select(s);
    FDriveState *drv = cur_drive(s);
    if (s->fifo[2] > drv->track)
        drv->track = 0;
    else
        drv->track = uint8_t(drv->track - s->fifo[2]);
    fdc_clear_fifo(s);
    fdc_raise_irq(s, FD_SR0_SEEK);
}

void fdc_cmd_recalibrate(FDCtrlState *s, int)
{
    fdc_select(s);
    fdrive_recalibrate(cur_drive(s));
    fdc_clear_fifo(s);
    fdc_raise_irq(s, FD_SR0_SEEK);
}

// After a reset with an interrupt, reset_sense_count falls from 4 to 0 and four calls answer 0xC0,
// 0xC1, 0xC2 and 0xC3, one for each drive number. With the count at 0 the reply is a finished seek
// on the selected drive.
void fdc_cmd_sense_interrupt(FDCtrlState *s, int)
{
    FDriveState *drv = cur_drive(s);
    if (s->reset_sense_count > 0) {
        s->fifo[0] = uint8_t(0xC4 - s->reset_sense_count);
        s->reset_sense_count--;
    } else {
        s->fifo[0] = uint8_t(FD_SR0_SEEK | drv->head << 2 | s->selected);
    }
    s->fifo[1] = drv->track;
    fdc_set_result(s, 2, 0);
    // Sensing is what acknowledges a seek or reset interrupt, so the line drops here.
    fdc_lower_irq(s);
    s->status0 = FD_SR0_RDYCHG;
}

void fdc_cmd_sense_drive_status(FDCtrlState *s, int)
{
    fdc_select(s);
    FDriveState *drv = cur_drive(s);
    drv->head = (s->fifo[1] >> 2) & 1;
    // Bit 6 is write protection, bit 4 track 0, bit 2 the head, and the low bits the drive. A
    // writable drive 0 at track 0, head 0 gives 0x10 | 0x28 = 0x38.
    s->fifo[0] = uint8_t(drv->read_only << 6 | (drv->track == 0 ? 0x10 : 0) | drv->head << 2 | s->selected | 0x28);
    fdc_set_result(s, 1, 0);
}

// Bit 0 of the second parameter asks for transfers without DMA and is stored inverted in
// FD_DOR_DMAEN, where it holds until a DOR write or a reset replaces dor.
void fdc_cmd_specify(FDCtrlState *s, int)
{
    s->timer0 = (s->fifo[1] >> 4) & 0x0F;
    s->timer1 = s->fifo[2] >> 1;
    if (s->fifo[2] & 1)
        s->dor &= uint8_t(~FD_DOR_DMAEN);
    else
        s->dor |= FD_DOR_DMAEN;
    fdc_clear_fifo(s);
}

void fdc_cmd_configure(FDCtrlState *s, int)
{
    s->config = s->fifo[2];
    s->precomp_trk = s->fifo[3];
    fdc_clear_fifo(s);
}

void fdc_cmd_perpendicular(FDCtrlState *s, int)
{
    if (s->fifo[1] & 0x80)
        cur_drive(s)->perpendicular = s->fifo[1] & 7;
    fdc_clear_fifo(s);
}

void fdc_cmd_option(FDCtrlState *s, int) { fdc_clear_fifo(s); }

void fdc_cmd_powerdown(FDCtrlState *s, int)
{
    s->pwrd = s->fifo[1];
    s->fifo[0] = s->fifo[1];
    fdc_set_result(s, 1, 1);
}

// Bit 7 of the command byte chooses between locking and unlocking: 0x94 locks and replies 0x10,
// while 0x14 unlocks and replies 0. Only locking raises the interrupt.
void fdc_cmd_lock(FDCtrlState *s, int)
{
    s->lock = (s->fifo[0] & 0x80) ? 1 : 0;
    s->fifo[0] = uint8_t(s->lock << 4);
    fdc_set_result(s, 1, s->lock);
}

void fdc_cmd_version(FDCtrlState *s, int)
{
    s->fifo[0] = s->chip_version;
    fdc_set_result(s, 1, 1);
}

void fdc_cmd_part_id(FDCtrlState *s, int)
{
    s->fifo[0] = 0x41;
    fdc_set_result(s, 1, 0);
}

void fdc_cmd_dumpreg(FDCtrlState *s, int)
{
    FDriveState *drv = cur_drive(s);
    s->fifo[0] = drive_at(s, 0)->track;
    s->fifo[1] = drive_at(s, 1)->track;
    s->fifo[2] = 0;
    s->fifo[3] = 0;
    s->fifo[4] = s->timer0;
    s->fifo[5] = uint8_t(s->timer1 << 1 | ((s->dor & FD_DOR_DMAEN) ? 1 : 0));
    s->fifo[6] = drv->last_sector;
    s->fifo[7] = uint8_t(s->lock << 7 | drv->perpendicular << 2);
    s->fifo[8] = s->config;
    s->fifo[9] = s->precomp_trk;
    fdc_set_result(s, 10, 0);
}

// The layout is shared with fdc_cmd_restore, where each byte sits one place further on, behind the
// command byte: timer0 leaves at index 6 and comes back at index 7. The two must change together.
void fdc_cmd_save(FDCtrlState *s, int)
{
    FDriveState *drv = cur_drive(s);
    const uint8_t bytes[15] = {0, 0, drive_at(s, 0)->track, drive_at(s, 1)->track, 0, 0, s->timer0, s->timer1,
                               drv->last_sector, uint8_t(s->lock << 7 | drv->perpendicular << 2), s->config,
                               s->precomp_trk, s->pwrd, 0, 0};
    memcpy(s->fifo, bytes, sizeof(bytes));
    fdc_set_result(s, sizeof(bytes), 1);
}

void fdc_cmd_restore(FDCtrlState *s, int)
{
    FDriveState *drv = cur_drive(s);
    drive_at(s, 0)->track = s->fifo[3];
    drive_at(s, 1)->track = s->fifo[4];
    s->timer0 = s->fifo[7];
    s->timer1 = s->fifo[8];
    drv->last_sector = s->fifo[9];
    s->lock = s->fifo[10] >> 7;
    drv->perpendicular = (s->fifo[10] >> 2) & 0x0F;
    s->config = s->fifo[11];
    s->precomp_trk = s->fifo[12];
    s->pwrd = s->fifo[13];
    fdc_clear_fifo(s);
}

void fdc_cmd_drive_spec(FDCtrlState *s, int)
{
    uint8_t last = fifo_at(s, s->data_pos - 1);
    if (!(last & 0x80))
        return;  // the parameters go on until one has bit 7
    if (last & 0x40) {
        s->fifo[0] = s->fifo[1];
        s->fifo[2] = 0;
        s->fifo[3] = 0;
        fdc_set_result(s, 4, 1);
    } else {
        fdc_clear_fifo(s);
    }
}

void fdc_cmd_read_id(FDCtrlState *s, int)
{
    cur_drive(s)->head = (s->fifo[1] >> 2) & 1;
    timer_arm(s->result_timer, clock_read(vm_clock) + READ_ID_DELAY_NS);
}

void fdc_cmd_format_track(FDCtrlState *s, int)
{
    fdc_select(s);
    FDriveState *drv = cur_drive(s);
    s->data_state |= FD_STATE_FORMAT;
    if (s->fifo[0] & 0x80)
        s->data_state |= FD_STATE_MULTI;
    else
        s->data_state &= uint8_t(~FD_STATE_MULTI);
    s->data_state &= uint8_t(~FD_STATE_SEEK);
    drv->sector_bytes = uint16_t(s->fifo[2] > 7 ? 16384 : 128 << s->fifo[2]);
    drv->last_sector = s->fifo[3];
    // No sector is written: the track keeps what it held.
    s->data_state &= uint8_t(~FD_STATE_FORMAT);
    fdc_end_transfer(s, 0, 0, 0);
}

// One sector of a format in progress (only a restored state carries one): zeros at the C, H, R
// of parameters 6-8.
void fdctrl_format_sector(FDCtrlState *s)
{
    FDriveState *drv = cur_drive(s);
    if (!fdc_seek_to_parameters(s, drv, 6))
        return;
    memset(s->fifo, 0, FD_SECTOR_LEN);
    if (!drv->bdev || bdrv_write(drv->bdev, fdrive_sector(drv), s->fifo, 1) < 0) {
        floppy_error("fdctrl_format_sector", "formatting sector %d\n", fdrive_sector(drv));
        fdc_end_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0, 0);
        return;
    }
    if (drv->sect == drv->last_sector) {
        s->data_state &= uint8_t(~FD_STATE_FORMAT);
        fdc_end_transfer(s, (s->data_state & FD_STATE_SEEK) ? FD_SR0_SEEK : 0, 0, 0);
    } else {
        s->data_pos = 0;
        s->data_len = 4;
    }
}

// ---- the command table ----

using CommandHandler = void (*)(FDCtrlState *s, int direction);

// One row: a command byte selects it when the byte & mask equals value. parameters counts the
// bytes that follow the command byte; the handler runs once they have arrived, and direction is
// passed on for the transfer commands.
struct FDCommand {
    uint8_t value;
    uint8_t mask;
    const char *name;
    int parameters;
    CommandHandler handler;
    int direction;
};

// Tried in order: a command byte selects the first row whose masked value it matches.
constexpr FDCommand fd_commands[] = {
    {0x06, 0x1F, "READ", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x05, 0x3F, "WRITE", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x0F, 0xFF, "SEEK", 2, fdc_cmd_seek, 0},
    {0x08, 0xFF, "SENSE INTERRUPT STATUS", 0, fdc_cmd_sense_interrupt, 0},
    {0x07, 0xFF, "RECALIBRATE", 1, fdc_cmd_recalibrate, 0},
    {0x0D, 0xBF, "FORMAT TRACK", 5, fdc_cmd_format_track, 0},
    {0x02, 0xBF, "READ TRACK", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x4E, 0xFF, "RESTORE", 17, fdc_cmd_restore, 0},
    {0x2E, 0xFF, "SAVE", 0, fdc_cmd_save, 0},
    {0x0C, 0x1F, "READ DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_READ},
    {0x11, 0x1F, "SCAN EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANE},
    {0x16, 0x1F, "VERIFY", 8, fdctrl_unimplemented, 0},
    {0x19, 0x1F, "SCAN LOW OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANL},
    {0x1D, 0x1F, "SCAN HIGH OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANH},
    {0x09, 0x3F, "WRITE DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_WRITE},
    {0x0A, 0xBF, "READ ID", 1, fdc_cmd_read_id, 0},
    {0x03, 0xFF, "SPECIFY", 2, fdc_cmd_specify, 0},
    {0x04, 0xFF, "SENSE DRIVE STATUS", 1, fdc_cmd_sense_drive_status, 0},
    {0x12, 0xFF, "PERPENDICULAR MODE", 1, fdc_cmd_perpendicular, 0},
    {0x13, 0xFF, "CONFIGURE", 3, fdc_cmd_configure, 0},
    {0x17, 0xFF, "POWERDOWN MODE", 2, fdc_cmd_powerdown, 0},
    {0x33, 0xFF, "OPTION", 1, fdc_cmd_option, 0},
    {0x8E, 0xFF, "DRIVE SPECIFICATION COMMAND", 5, fdc_cmd_drive_spec, 0},
    {0x8F, 0xFF, "RELATIVE SEEK OUT", 2, fdc_cmd_relative_seek_out, 0},
    {0xCD, 0xFF, "FORMAT AND WRITE", 10, fdctrl_unimplemented, 0},
    {0xCF, 0xFF, "RELATIVE SEEK IN", 2, fdc_cmd_relative_seek_in, 0},
    {0x14, 0x7F, "LOCK", 0, fdc_cmd_lock, 0},
    {0x0E, 0xFF, "DUMPREG", 0, fdc_cmd_dumpreg, 0},
    {0x10, 0xFF, "VERSION", 0, fdc_cmd_version, 0},
    {0x18, 0xFF, "PART ID", 0, fdc_cmd_part_id, 0},
    {0x05, 0x1F, "WRITE (BeOS)", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x00, 0x00, "unknown", 0, fdctrl_unimplemented, 0},
};

struct CommandLookup {
    uint8_t row[256];
};

// Does the first-match search for each byte at compile time, so row order still decides. 0xC5
// meets WRITE through mask 0x3F, while 0xE5 gives 0x25 there and ends at the later row for 0x05
// with mask 0x1F.
constexpr CommandLookup build_command_lookup()
{
    CommandLookup l{};
    for (int b = 0; b < 256; b++) {
        int i = 0;
        // Needs no bound, because the last row's zero mask and value match every byte.
        while ((b & fd_commands[i].mask) != fd_commands[i].value)
            i++;
        l.row[b] = uint8_t(i);
    }
    return l;
}

constexpr CommandLookup command_lookup = build_command_lookup();
static_assert(fd_commands[command_lookup.row[0xE6]].handler == fdctrl_start_transfer);
static_assert(fd_commands[command_lookup.row[0xFF]].mask == 0, "unlisted bytes reach the last row");

const FDCommand &command_of(uint8_t byte) { return fd_commands[command_lookup.row[byte]]; }

// ---- data phase ----

uint32_t fdctrl_read_data(FDCtrlState *s)
{
    if (!(s->msr & FD_MSR_RQM) || !(s->msr & FD_MSR_DIO)) {
        floppy_error("fdctrl_read_data", "controller not ready for reading\n");
        return 0;
    }
    s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
    FDriveState *drv = cur_drive(s);
    uint32_t pos = s->data_pos & FIFO_MASK;
    // In programmed I/O the FIFO is refilled at each sector boundary. At data_pos 0 the command
    // has already sought the sector; at 512, 1024 and so on the drive has to step on before the
    // read.
    if ((s->msr & FD_MSR_NONDMA) && pos == 0) {
        if (!drv->bdev) {
            fdc_end_transfer(s, FD_SR0_ABNTERM, 0, 0);
            return 0;
        }
        // A transfer that runs past the end of the track ends as a DMA one does there.
        if (s->data_pos != 0 && !fdc_seek_next_sector(s, drv)) {
            fdc_end_transfer(s, FD_SR0_ABNTERM, FD_SR1_EC, 0);
            return 0;
        }
        fdc_read_sector(drv, s->fifo);
    }
    // Taken before the end-of-transfer call, which overwrites the start of the FIFO with result
    // bytes.
    uint32_t value = s->fifo[pos];
    // The last byte of sector data opens a result phase, while the last result byte returns the
    // controller to the command phase and drops the interrupt.
    if (++s->data_pos == s->data_len) {
        s->data_pos = 0;
        if (s->msr & FD_MSR_NONDMA) {
            fdc_end_transfer(s, FD_SR0_SEEK, 0, 0);
        } else {
            fdc_clear_fifo(s);
            fdc_lower_irq(s);
        }
    }
    return value;
}

// A byte of a programmed-I/O write: written out with each full sector or the last byte.
void fdc_write_pio_byte(FDCtrlState *s, uint8_t value)
{
    FDriveState *drv = cur_drive(s);
    uint32_t pos = s->data_pos++ & FIFO_MASK;
    s->fifo[pos] = value;
    if (pos == FIFO_MASK || s->data_pos == s->data_len) {
        if (!drv->bdev) {
            fdc_end_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0, 0);
            return;
        }
        if (bdrv_write(drv->bdev, fdrive_sector(drv), s->fifo, 1) < 0) {
            floppy_error("fdctrl_write_data", "writing sector %d\n", fdrive_sector(drv));
            return;
        }
        // Past the end of the track: everything asked for is written, or the rest has no place.
        if (!fdc_seek_next_sector(s, drv)) {
            if (s->data_pos == s->data_len)
                fdc_end_transfer(s, FD_SR0_SEEK, 0, 0);
            else
                fdc_end_transfer(s, FD_SR0_ABNTERM, FD_SR1_EC, 0);
            return;
        }
    }
    if (s->data_pos == s->data_len)
        fdc_end_transfer(s, FD_SR0_SEEK, 0, 0);
}

void fdctrl_write_data(FDCtrlState *s, uint8_t value)
{
    if (!(s->msr & FD_MSR_RQM) || (s->msr & FD_MSR_DIO)) {
        floppy_error("fdctrl_write_data", "controller not ready for writing\n");
        return;
    }
    s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
    if (s->msr & FD_MSR_NONDMA) {
        fdc_write_pio_byte(s, value);
        return;
    }
    // The first byte of a command sets the length: SEEK has 2 parameters, so its handler runs
    // after 3 bytes. Commands without parameters run at once.
    if (s->data_pos == 0)
        s->data_len = uint32_t(command_of(value).parameters + 1);
    fifo_at(s, s->data_pos++) = value;
    if (s->data_pos != s->data_len)
        return;
    if (s->data_state & FD_STATE_FORMAT) {
        fdctrl_format_sector(s);
        return;
    }
    const FDCommand &cmd = command_of(s->fifo[0]);
    cmd.handler(s, cmd.direction);
}

uint8_t fdc_read_dir(FDCtrlState *s)
{
    // Polling also revalidates a drive whose medium changed. A change in the first drive leaves
    // the second unpolled until a later read.
    if (fdrive_media_changed(drive_at(s, 0)) || fdrive_media_changed(drive_at(s, 1)))
        return FD_DIR_DSKCHG;
    return 0;
}

void fdc_write_dor(FDCtrlState *s, uint8_t value)
{
    s->srb = uint8_t((s->srb & ~(FD_SRB_MTR0 | FD_SRB_MTR1 | FD_SRB_DR0)) | ((value & FD_DOR_MOTEN0) ? FD_SRB_MTR0 : 0) |
                     ((value & FD_DOR_MOTEN1) ? FD_SRB_MTR1 : 0) | ((value & 1) ? FD_SRB_DR0 : 0));
    // Only a change of FD_DOR_NRESET from 0 to 1 resets. The selection and dor are stored
    // afterwards, because fdc_reset replaces both.
    if ((value & FD_DOR_NRESET) && !(s->dor & FD_DOR_NRESET)) {
        fdc_reset(s, 1);
        s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
    }
    s->selected = value & FD_DOR_SELMASK;
    s->dor = value;
}

void fdc_write_dsr(FDCtrlState *s, uint8_t value)
{
    if (value & FD_DSR_SWRESET) {
        s->dor &= uint8_t(~FD_DOR_NRESET);
        fdc_reset(s, 1);
        s->dor |= FD_DOR_NRESET;
    }
    if (value & FD_DSR_PWRDOWN)
        fdc_reset(s, 1);
    s->dsr = value;
}

// Gives the delayed READ ID result. With 18 sectors, sector 5 becomes 6 and 18 wraps to 1; a drive
// without a medium keeps its sector, since the modulus would be zero.
void fdc_result_timer_cb(void *opaque)
{
    auto *s = static_cast<FDCtrlState *>(opaque);
    FDriveState *drv = cur_drive(s);
    // The medium turns under the head: each READ ID finds the next sector.
    if (drv->last_sector != 0)
        drv->sect = uint8_t(drv->sect % drv->last_sector + 1);
    fdc_end_transfer(s, 0, 0, 0);
}

// ---- saved state ----

void fdc_pre_save(void *opaque)
{
    auto *s = static_cast<FDCtrlState *>(opaque);
    // The selection is kept apart from dor, so the two are merged into one byte here and split
    // again in fdc_post_load.
    s->dor_vmstate = s->dor | s->selected;
}

// Positions and lengths from the stream are only ever used modulo the FIFO's size; a direction
// the handlers do not know is refused.
int fdc_post_load(void *opaque, int)
{
    auto *s = static_cast<FDCtrlState *>(opaque);
    if (s->data_dir > FD_DIR_SCANH)
        return -EINVAL;
    s->selected = s->dor_vmstate & FD_DOR_SELMASK;
    s->dor = s->dor_vmstate & uint8_t(~FD_DOR_SELMASK);
    return 0;
}

StateField drives_field()
{
    StateField f = structs("drives", offsetof(FDCtrlState, drives), sizeof(FDriveState), FD_MAX_DRIVES,
                           &vmstate_fdrive);
    f.first_version = 1;
    return f;
}

const StateField fdc_fields[] = {
    u8("sra", offsetof(FDCtrlState, sra)),
    u8("srb", offsetof(FDCtrlState, srb)),
    u8("dor_vmstate", offsetof(FDCtrlState, dor_vmstate)),
    u8("tdr", offsetof(FDCtrlState, tdr)),
    u8("dsr", offsetof(FDCtrlState, dsr)),
    u8("msr", offsetof(FDCtrlState, msr)),
    u8("status0", offsetof(FDCtrlState, status0)),
    u8("status1", offsetof(FDCtrlState, status1)),
    u8("status2", offsetof(FDCtrlState, status2)),
    {.name = "fifo", .offset = offsetof(FDCtrlState, fifo), .size = FD_SECTOR_LEN, .type = &vmstate_info_buffer,
     .flags = FIELD_SINGLE | FIELD_POINTER},
    u32("data_pos", offsetof(FDCtrlState, data_pos)),
    u32("data_len", offsetof(FDCtrlState, data_len)),
    u8("data_state", offsetof(FDCtrlState, data_state)),
    u8("data_dir", offsetof(FDCtrlState, data_dir)),
    u8("eot", offsetof(FDCtrlState, eot)),
    u8("timer0", offsetof(FDCtrlState, timer0)),
    u8("timer1", offsetof(FDCtrlState, timer1)),
    u8("precomp_trk", offsetof(FDCtrlState, precomp_trk)),
    u8("config", offsetof(FDCtrlState, config)),
    u8("lock", offsetof(FDCtrlState, lock)),
    u8("pwrd", offsetof(FDCtrlState, pwrd)),
    scalar("num_floppies", offsetof(FDCtrlState, num_floppies), 1, &vmstate_info_uint8_equal),
    drives_field(),
    {},
};

}  // namespace

const StateDescription vmstate_fdc = {
    .name = "fdc", .version_id = 2, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .post_load = fdc_post_load, .pre_save = fdc_pre_save, .fields = fdc_fields};

uint32_t fdc_read_reg(FDCtrlState *s, uint32_t reg)
{
    switch (reg) {
    case 0: return s->sra;
    case 1: return s->srb;
    case 2: return uint32_t(s->dor | s->selected);
    case 3: return s->tdr;
    case 4: {
        // Reading the main status register has side effects: it ends power-down and sets the bit
        // in dor that takes the controller out of reset.
        s->dsr &= uint8_t(~FD_DSR_PWRDOWN);
        s->dor |= FD_DOR_NRESET;
        uint32_t value = s->msr;
        if (s->sparc_mode) {
            value |= FD_MSR_DIO;
            fdc_lower_irq(s);
        }
        return value;
    }
    case 5: return fdctrl_read_data(s);
    case 7: return fdc_read_dir(s);
    default: return 0xFFFFFFFFu;
    }
}

void fdc_write_reg(FDCtrlState *s, uint32_t reg, uint32_t value)
{
    // DOR comes ahead of the reset check, since writing it is how the guest leaves reset; while
    // FD_DOR_NRESET is clear, writes to the other registers are ignored.
    if (reg == 2) {
        fdc_write_dor(s, uint8_t(value));
        return;
    }
    if (!(s->dor & FD_DOR_NRESET))
        return;
    switch (reg) {
    case 3: s->tdr = value & FD_TDR_BOOTSEL; break;
    case 4: fdc_write_dsr(s, uint8_t(value)); break;
    case 5: fdctrl_write_data(s, uint8_t(value)); break;
    default: break;
    }
}

// Callback of the DMA channel for a transfer that fdctrl_start_transfer has set up. It moves the
// data sector by sector through the FIFO within one call, gives the result, and returns the bytes
// moved.
int fdctrl_transfer_handler(void *opaque, int nchan, int, int dma_len)
{
    auto *s = static_cast<FDCtrlState *>(opaque);
    // A set ready flag means that no DMA transfer is waiting, since fdctrl_start_transfer clears
    // it for one.
    if (s->msr & FD_MSR_RQM)
        return 0;
    FDriveState *drv = cur_drive(s);
    bool scan = s->data_dir == FD_DIR_SCANE || s->data_dir == FD_DIR_SCANL || s->data_dir == FD_DIR_SCANH;
    uint8_t status0 = 0, status2 = scan ? FD_SR2_SNS : 0;
    uint32_t length = dma_len < 0 ? 0 : uint32_t(dma_len);
    // The shorter of the channel's count and the command's length wins: a count of 512 for a
    // 9216-byte read moves one sector.
    if (length > s->data_len)
        length = s->data_len;
    if (!drv->bdev) {
        fdc_end_transfer(s, s->data_dir == FD_DIR_WRITE ? FD_SR0_ABNTERM | FD_SR0_SEEK : FD_SR0_ABNTERM, 0, 0);
        return 0;
    }
    uint32_t start_pos = s->data_pos;
    while (s->data_pos < length) {
        uint32_t rel_pos = s->data_pos & FIFO_MASK;
        uint32_t len = length - s->data_pos;
        if (len + rel_pos > FD_SECTOR_LEN)
            len = FD_SECTOR_LEN - rel_pos;
        // A write that covers a full sector needs no read first; a partial one must fetch the old
        // contents so that the rest of the sector survives.
        if (s->data_dir != FD_DIR_WRITE || len < FD_SECTOR_LEN || rel_pos != 0)
            fdc_read_sector(drv, s->fifo);
        if (s->data_dir == FD_DIR_READ) {
            isa_dma_write_guest(nchan, s->fifo + rel_pos, int(s->data_pos), int(len));
        } else if (s->data_dir == FD_DIR_WRITE) {
            isa_dma_read_guest(nchan, s->fifo + rel_pos, int(s->data_pos), int(len));
            if (bdrv_write(drv->bdev, fdrive_sector(drv), s->fifo, 1) < 0) {
                floppy_error("fdctrl_transfer_handler", "writing sector %d\n", fdrive_sector(drv));
                fdc_end_transfer(s, FD_SR0_ABNTERM | FD_SR0_SEEK, 0, 0);
                return int(len);
            }
        } else {
            uint8_t guest[FD_SECTOR_LEN];
            isa_dma_read_guest(nchan, guest, int(s->data_pos), int(len));
            int cmp = memcmp(guest, s->fifo + rel_pos, len);
            if (cmp == 0) {
                status2 = FD_SR2_SEH;
                break;
            }
            if ((cmp < 0 && s->data_dir == FD_DIR_SCANL) || (cmp > 0 && s->data_dir == FD_DIR_SCANH)) {
                status2 = 0;
                break;
            }
        }
        s->data_pos += len;
        // The drive steps on only once a whole sector has passed, so after a full last sector the
        // result already names the following one.
        if ((s->data_pos & FIFO_MASK) == 0 && !fdc_seek_next_sector(s, drv))
            break;
    }
    uint32_t moved = s->data_pos - start_pos;
    if (scan)
        status2 = FD_SR2_SEH;
    if (s->data_state & FD_STATE_SEEK)
        status0 |= FD_SR0_SEEK;
    s->data_len -= moved;
    fdc_end_transfer(s, status0, 0, status2);
    return int(moved);
}

void fdc_raise_irq(FDCtrlState *s, uint8_t status0)
{
    // In sparc_mode a busy command is finished through msr alone: the guest sees ready and result
    // bits there, and the interrupt line and reset_sense_count stay as they were.
    if (s->sparc_mode && (s->msr & FD_MSR_CMDBUSY)) {
        s->msr &= uint8_t(~FD_MSR_CMDBUSY);
        s->msr |= FD_MSR_RQM | FD_MSR_DIO;
        s->status0 = status0;
        return;
    }
    if (!(s->sra & FD_SRA_INTPEND)) {
        irq_set_level(s->irq, 1);
        s->sra |= FD_SRA_INTPEND;
    }
    s->reset_sense_count = 0;
    s->status0 = status0;
}

void fdc_lower_irq(FDCtrlState *s)
{
    if (s->sra & FD_SRA_INTPEND) {
        irq_set_level(s->irq, 0);
        s->sra &= uint8_t(~FD_SRA_INTPEND);
    }
}

void fdc_reset(FDCtrlState *s, int do_irq)
{
    // A READ ID still waiting for the medium ends with the reset.
    timer_cancel(s->result_timer);
    // Lowered before sra is overwritten, since FD_SRA_INTPEND there is what tells fdc_lower_irq
    // that the line is up.
    fdc_lower_irq(s);
    s->sra = s->drives[1].bdev ? 0 : FD_SRA_NDRV2;
    s->srb = 0xC0;
    s->selected = 0;
    s->dor = uint8_t(FD_DOR_NRESET | (s->dma_channel != -1 ? FD_DOR_DMAEN : 0));
    s->msr = FD_MSR_RQM;
    s->data_pos = 0;
    s->data_len = 0;
    s->data_state = 0;
    s->data_dir = FD_DIR_WRITE;
    for (FDriveState &drv : s->drives)
        fdrive_recalibrate(&drv);
    fdc_clear_fifo(s);
    if (do_irq) {
        fdc_raise_irq(s, FD_SR0_RDYCHG);
        // Set after the interrupt, because fdc_raise_irq clears the count. The four replies are
        // then handed out by fdc_cmd_sense_interrupt.
        s->reset_sense_count = 4;
    }
}

// The caller must have set dma_channel and the drives' drive_config, which are read here; instance
// tells this controller's saved state from that of another.
int fdc_init_common(FDCtrlState *s, int instance)
{
    s->fifo = static_cast<uint8_t *>(mem_alloc_aligned(FD_SECTOR_LEN, FD_SECTOR_LEN));
    memset(s->fifo, 0, FD_SECTOR_LEN);
    s->fifo_bytes = FD_SECTOR_LEN;
    s->result_timer = timer_alloc(vm_clock, fdc_result_timer_cb, s);
    s->chip_version = 0x90;
    s->config = 0x60;
    s->num_floppies = FD_MAX_DRIVES;
    if (dma_present(s))
        isa_dma_set_channel_handler(s->dma_channel, fdctrl_transfer_handler, s);
    for (FDriveState &drv : s->drives) {
        drv.bdev = drv.drive_config ? drv.drive_config->bdrv : nullptr;
        // An unknown kind lets fdrive_revalidate search all the formats and settle the kind from
        // the first medium.
        drv.kind = FDRIVE_DRV_NONE;
        drv.perpendicular = 0;
        drv.last_sector = 0;
        drv.max_track = 0;
        fdrive_revalidate(&drv);
    }
    vmstate_register_description(instance, &vmstate_fdc, s);
    return 0;
}

// Saved state, DMA channel and timer each hold a pointer to s, so they are detached before the
// FIFO is freed.
void fdc_exit_common(FDCtrlState *s)
{
    vmstate_unregister_description(&vmstate_fdc, s);
    if (dma_present(s))
        isa_dma_set_channel_handler(s->dma_channel, nullptr, nullptr);
    timer_release(s->result_timer);
    s->result_timer = nullptr;
    mem_free_aligned(s->fifo);
    s->fifo = nullptr;
}
