// IDE data transfers: the PIO window and data ports, the PIO read and write chunks, the
// bus-master DMA channel (registers, PRD walk, DMA steps), the drive error actions and the
// restart of a request that stopped the machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "block/drive.h"
#include "core/event-loop.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "hw/ide/internal.h"
#include "state/savevm.h"

// ---- PIO ----

void ide_pio_begin(IDEDriveState *s, uint8_t *start, int size, IDEEndTransferFn end)
{
    s->data_pos = start;
    s->data_limit = start + size;
    s->end_transfer = end;
    // With an error in the status DRQ is not raised here; the data ports move nothing while DRQ is
    // clear.
    if (!(s->status & IDE_STATUS_ERR))
        s->status |= IDE_STATUS_DRQ;
}

// Position and limit meet at the buffer start and DRQ drops, so the data ports do nothing until
// another window opens. The end function points back here, so no chunk function of the finished
// command stays installed.
void ide_pio_end(IDEDriveState *s)
{
    s->end_transfer = ide_pio_end;
    s->data_pos = s->data_limit = s->io_buffer;
    s->status &= uint8_t(~IDE_STATUS_DRQ);
}

// DRQ and the end function stay as they are; only the window is emptied, and the first four bytes,
// as many as the widest port access takes, become 0xFF.
void ide_pio_idle(IDEDriveState *s)
{
    s->data_pos = s->data_limit = s->io_buffer;
    memset(s->io_buffer, 0xFF, 4);
}

namespace {

// The low byte comes first: buffer bytes 34 12 read as 0x1234 through the 16-bit port.
template <int Bytes> uint32_t ide_data_read(void *opaque)
{
    IDEDriveState *s = ide_selected(static_cast<IDEBus *>(opaque));
    if (!(s->status & IDE_STATUS_DRQ))
        return 0;
    uint8_t *p = s->data_pos;
    uint32_t v = 0;
    for (int i = 0; i < Bytes; i++)
        v |= uint32_t(p[i]) << (8 * i);
    // The value is taken and the position stored before end_transfer runs, because that function
    // may refill the same buffer and open a new window; a later store would overwrite the new
    // position.
    s->data_pos = p + Bytes;
    if (s->data_pos >= s->data_limit)
        s->end_transfer(s);
    return v;
}

template <int Bytes> void ide_data_write(void *opaque, uint32_t value)
{
    IDEDriveState *s = ide_selected(static_cast<IDEBus *>(opaque));
    if (!(s->status & IDE_STATUS_DRQ))
        return;
    uint8_t *p = s->data_pos;
    for (int i = 0; i < Bytes; i++)
        p[i] = uint8_t(value >> (8 * i));
    s->data_pos = p + Bytes;
    if (s->data_pos >= s->data_limit)
        s->end_transfer(s);
}

// The saved end functions, in the order of their index.
constexpr IDEEndTransferFn ide_end_transfer_table[] = {
    ide_pio_read_chunk, ide_pio_write_chunk, ide_pio_end, atapi_pio_continue, atapi_dispatch,
};

} // namespace

void ide_data_write16(void *bus, uint32_t, uint32_t value) { ide_data_write<2>(bus, value); }
uint32_t ide_data_read16(void *bus, uint32_t) { return ide_data_read<2>(bus); }
void ide_data_write32(void *bus, uint32_t, uint32_t value) { ide_data_write<4>(bus, value); }
uint32_t ide_data_read32(void *bus, uint32_t) { return ide_data_read<4>(bus); }

IDEEndTransferFn ide_end_transfer_fn(int index)
{
    return index >= 0 && index < int(std::size(ide_end_transfer_table)) ? ide_end_transfer_table[index] : nullptr;
}

// Inverse of ide_end_transfer_fn: ide_pio_end gives 2, and 2 gives ide_pio_end. A function outside
// the table gives -1, which the other direction turns into a null pointer.
int ide_end_transfer_index(IDEEndTransferFn fn)
{
    for (size_t i = 0; i < std::size(ide_end_transfer_table); i++)
        if (ide_end_transfer_table[i] == fn)
            return int(i);
    return -1;
}

// Each run loads one chunk and names itself as the end function, so draining the chunk loads the
// next. nsector drops when a chunk is loaded, so the run after the last one finds 0 and closes the
// window. Five sectors at two per chunk go as 2, 2 and 1.
void ide_pio_read_chunk(IDEDriveState *s)
{
    s->status = 0x50;
    s->error = 0;
    int64_t sector = ide_tf_get_sector(s);
    uint32_t n = s->nsector;
    if (n == 0) {
        ide_pio_end(s);
        return;
    }
    if (n > uint32_t(s->req_nb_sectors))
        n = uint32_t(s->req_nb_sectors);
    int ret = bdrv_read(s->bdev, sector, s->io_buffer, int(n));
    // Leaving here, before the sector and nsector advance, lets a restart read the same chunk
    // again.
    if (ret < 0 && ide_apply_error_action(s, -ret, IDE_OP_PIO | IDE_OP_READ))
        return;
    ide_pio_begin(s, s->io_buffer, int(n * 512), ide_pio_read_chunk);
    ide_raise_irq(s->bus);
    ide_tf_set_sector(s, sector + n);
    s->nsector -= n;
}

// Runs when the guest has filled the buffer, so nsector still includes the chunk being written.
// The next window is sized from what remains: after 2 and 2 of five sectors it is 512 bytes.
void ide_pio_write_chunk(IDEDriveState *s)
{
    s->status = 0x50;
    int64_t sector = ide_tf_get_sector(s);
    uint32_t n = s->nsector < uint32_t(s->req_nb_sectors) ? s->nsector : uint32_t(s->req_nb_sectors);
    int ret = bdrv_write(s->bdev, sector, s->io_buffer, int(n));
    if (ret < 0 && ide_apply_error_action(s, -ret, IDE_OP_PIO))
        return;
    s->nsector -= n;
    if (s->nsector == 0) {
        ide_pio_end(s);
    } else {
        uint32_t next = s->nsector < uint32_t(s->req_nb_sectors) ? s->nsector : uint32_t(s->req_nb_sectors);
        ide_pio_begin(s, s->io_buffer, int(next * 512), ide_pio_write_chunk);
    }
    ide_tf_set_sector(s, sector + n);
    // Windows 2000 setup miscounts free space when write interrupts come too fast: every
    // 16th one comes 1 ms late.
    if (settings.win2k_hack && (++s->write_irq_count % 16) == 0) {
        timer_arm(s->irq_delay_timer, clock_read(vm_clock) + 1000000);
        return;
    }
    ide_raise_irq(s->bus);
}

// ---- bus-master channel ----

IDEDriveState *bmdma_drive(BMDMAState *bm)
{
    if (bm->unit == IDE_UNIT_NONE) {
        fprintf(stderr, "%s: assertion failed: %s\n", "hw/ide/internal", "bmdma->unit != (uint8_t)-1");
        abort();
    }
    return &bm->bus->ifs[bm->unit];
}

// Drops the channel's command without an interrupt and leaves ACTIVE to the caller. The retry bits
// go too, so a later machine start does not revive the request.
void bmdma_abandon_transfer(BMDMAState *bm)
{
    if (bm->request) {
        // The cancel comes before the free because the request was started with a pointer to this
        // list.
        bdrv_aio_cancel(bm->request);
        bm->request = nullptr;
        if (bm->unit < 2)
            sglist_free(&bm->bus->ifs[bm->unit].sg);
    }
    bm->unit = IDE_UNIT_NONE;
    bm->dma_step = nullptr;
    bm->status &= uint8_t(~(BM_STATUS_DMA_RETRY | BM_STATUS_PIO_RETRY));
}

// The command and the START bit may come in either order: with ACTIVE already set the first step
// runs here, otherwise bmdma_command_write runs the stored one. The PRD position is not touched.
// The first step counts buffer_bytes as finished sectors, so it must be 0 by then.
void ide_dma_begin(IDEDriveState *s, IDEDMAStepFn step)
{
    BMDMAState *bm = s->bus->bmdma;
    if (!bm)
        return;
    // One request per channel: a step run for the new command must never meet the completion
    // of an older one (a drive reset abandons its transfer; this is the last line).
    bmdma_abandon_transfer(bm);
    bm->unit = s->unit;
    bm->dma_step = step;
    bm->prd_last = 0;
    bm->seg_addr = 0;
    bm->seg_len = 0;
    // The start of the whole command is kept for bmdma_restart_bh, since the drive's own sector
    // and count move on with each finished request.
    bm->sector_num = ide_tf_get_sector(s);
    bm->nsector = s->nsector;
    if (bm->status & BM_STATUS_ACTIVE)
        step(bm, 0);
}

// Once the unit is gone bmdma_drive aborts, so no further step may run for this command.
void ide_dma_end(BMDMAState *bm)
{
    bm->status = uint8_t((bm->status & ~BM_STATUS_ACTIVE) | BM_STATUS_INT);
    bm->dma_step = nullptr;
    bm->unit = IDE_UNIT_NONE;
    bm->request = nullptr;
}

namespace {

// The next PRD entry into seg_addr/seg_len; false at the end of the table (at most 512 entries).
bool bmdma_fetch_prd(BMDMAState *bm)
{
    // Without the size limit, a table that never marks its last entry would keep the walk going
    // through memory.
    if (bm->prd_last || bm->prd_next - bm->addr >= 4096)
        return false;
    uint8_t e[8];
    phys_mem_rw(bm->prd_next, e, 8, 0);
    bm->prd_next += 8;
    uint32_t base = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    uint32_t word = uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
    // Lengths are even and 0 means 64 KiB: a word of 0x00000200 gives 512 bytes, a word of 0 gives
    // 65536.
    uint32_t count = word & 0xFFFE;
    bm->seg_len = count ? count : 0x10000;
    bm->seg_addr = base;
    bm->prd_last = word & 0x80000000u;
    return true;
}

} // namespace

// The rest of the PRD table, up to the command's remaining sectors: a longer table leaves its
// excess unread, so the command completes normally.
int bmdma_prd_to_sglist(BMDMAState *bm, IDEDriveState *s)
{
    sglist_init(&s->sg, int(s->nsector / 8 + 1));
    s->buffer_bytes = 0;
    uint64_t limit = uint64_t(s->nsector) * 512;
    while (uint64_t(s->buffer_bytes) < limit) {
        if (bm->seg_len == 0 && !bmdma_fetch_prd(bm))
            break;
        // With 8 sectors left the limit is 4096: a 65536-byte entry is cut to 4096 and its other
        // 61440 bytes stay in seg_len.
        uint32_t l = bm->seg_len;
        if (uint64_t(s->buffer_bytes) + l > limit)
            l = uint32_t(limit - uint64_t(s->buffer_bytes));
        sglist_append(&s->sg, bm->seg_addr, l);
        s->buffer_bytes += int32_t(l);
        bm->seg_addr += l;
        bm->seg_len -= l;
    }
    return s->buffer_bytes != 0;
}

// Returns 1 when the buffer is through, or 0 when the table runs out first, with buffer_index
// showing how far it got. For 2048 bytes and entries of 512 and 4096 it copies 512, then 1536, and
// leaves 2560 for the next call.
int bmdma_prd_copy(BMDMAState *bm, IDEDriveState *s, int to_memory)
{
    while (s->buffer_bytes - s->buffer_index > 0) {
        if (bm->seg_len == 0 && !bmdma_fetch_prd(bm))
            return 0;
        uint32_t l = uint32_t(s->buffer_bytes - s->buffer_index);
        if (l > bm->seg_len)
            l = bm->seg_len;
        phys_mem_rw(bm->seg_addr, s->io_buffer + s->buffer_index, int(l), to_memory);
        bm->seg_addr += l;
        bm->seg_len -= l;
        s->buffer_index += int32_t(l);
    }
    return 1;
}

namespace {

// Serves as the first step, called with result 0, and as the completion of each disk request it
// starts. A pass books the sectors of the previous request, then ends the command or maps the
// remaining sectors and starts another request.
template <bool ToDevice> void ide_dma_step(void *opaque, int result)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    IDEDriveState *s = bmdma_drive(bm);
    bm->request = nullptr;
    if (result < 0 && ide_apply_error_action(s, -result, ToDevice ? IDE_OP_DMA : IDE_OP_DMA | IDE_OP_READ))
        return;
    // buffer_bytes still holds the size of the finished request: 4096 bytes book 8 sectors. On the
    // first pass it is 0, so nothing is booked or freed.
    uint32_t n = uint32_t(s->buffer_bytes) >> 9;
    if (n > 0) {
        sglist_free(&s->sg);
        ide_tf_set_sector(s, ide_tf_get_sector(s) + n);
        s->nsector -= n;
    }
    if (s->nsector == 0) {
        s->status = 0x50;
        ide_raise_irq(s->bus);
        ide_dma_end(bm);
        return;
    }
    if (!ToDevice)
        s->buffer_index = 0;
    // A table that cannot supply one more whole sector ends the DMA without a completion.
    if (!bmdma_prd_to_sglist(bm, s) || s->buffer_bytes < 512) {
        sglist_free(&s->sg);
        s->buffer_bytes = 0;
        ide_dma_end(bm);
        return;
    }
    IDEDMAStepFn step = ide_dma_step<ToDevice>;
    bm->request = ToDevice ? dma_disk_write(s->bdev, &s->sg, ide_tf_get_sector(s), step, bm)
                           : dma_disk_read(s->bdev, &s->sg, ide_tf_get_sector(s), step, bm);
    // A request that could not be started comes back as error 1, so the drive's error action
    // decides as it does for a failed disk access.
    if (!bm->request)
        step(bm, -1);
}

} // namespace

void ide_dma_read_step(void *bm, int result) { ide_dma_step<false>(bm, result); }
void ide_dma_write_step(void *bm, int result) { ide_dma_step<true>(bm, result); }

// Returns 0 only for the ignore action, where the caller carries on as if the access had worked.
// After 1 the caller must return at once: the request is either kept for a restart or already
// reported to the guest.
int ide_apply_error_action(IDEDriveState *s, int error, int op)
{
    DriveErrorAction action = drive_error_action_of(s->bdev, op & IDE_OP_READ);
    if (action == DRIVE_ERROR_IGNORE)
        return 0;
    BMDMAState *bm = s->bus->bmdma;
    // A channel without a bus-master block has nowhere to keep the request for a restart, so
    // there the stop actions report the error.
    if (bm && (action == DRIVE_ERROR_STOP || (action == DRIVE_ERROR_STOP_ENOSPC && error == ENOSPC))) {
        // The flags in op become the retry bits that bmdma_restart_bh tests, and the unit tells it
        // which drive to use. ACTIVE is left alone, so a restarted DMA runs its first step
        // straight from ide_dma_begin.
        bm->unit = s->unit;
        bm->status |= uint8_t(op);
        vm_stop(0);
        return 1;
    }
    if (op & IDE_OP_DMA) {
        sglist_free(&s->sg);
        ide_pio_end(s);
        s->error = IDE_ERROR_ABRT;
        s->status = 0x41;
    } else {
        s->status = 0x41;
        s->error = IDE_ERROR_ABRT;
    }
    ide_raise_irq(s->bus);
    return 1;
}

// An inactive channel is left alone, so a command whose step still waits for START survives a stop
// written first.
void bmdma_cancel_request(BMDMAState *bm)
{
    if (!(bm->status & BM_STATUS_ACTIVE))
        return;
    bm->status &= uint8_t(~BM_STATUS_ACTIVE);
    bmdma_abandon_transfer(bm);
}

void bmdma_reset(BMDMAState *bm)
{
    // The cancel must see the old status: with ACTIVE already zeroed it would return early and
    // leave the request running.
    bmdma_cancel_request(bm);
    bm->cmd = 0;
    bm->status = 0;
    bm->addr = 0;
    bm->prd_next = 0;
    bm->prd_last = 0;
    bm->seg_addr = 0;
    bm->seg_len = 0;
    bm->sector_num = 0;
    bm->nsector = 0;
}

namespace {

void bmdma_restart_bh(void *opaque)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    // Deleting the handler and clearing the pointer first lets bmdma_restart_on_run schedule
    // another one if the restarted request stops the machine again.
    bh_delete(bm->restart_bh);
    bm->restart_bh = nullptr;
    bool read = bm->status & BM_STATUS_RETRY_READ;
    if (bm->status & BM_STATUS_DMA_RETRY) {
        bm->status &= uint8_t(~(BM_STATUS_DMA_RETRY | BM_STATUS_RETRY_READ));
        IDEDriveState *s = bmdma_drive(bm);
        // A DMA retry redoes the whole command from its first sector and the top of the PRD table,
        // not from the request that failed.
        ide_tf_set_sector(s, bm->sector_num);
        s->buffer_index = 0;
        s->buffer_bytes = 0;
        s->nsector = bm->nsector;
        bm->prd_next = bm->addr;
        ide_dma_begin(s, read ? ide_dma_read_step : ide_dma_write_step);
    } else if (bm->status & BM_STATUS_PIO_RETRY) {
        bm->status &= uint8_t(~(BM_STATUS_PIO_RETRY | BM_STATUS_RETRY_READ));
        IDEDriveState *s = bmdma_drive(bm);
        // The PIO chunk functions return on a stop before they advance, so calling them again
        // repeats just the failed chunk.
        if (read)
            ide_pio_read_chunk(s);
        else
            ide_pio_write_chunk(s);
    }
}

} // namespace

void bmdma_restart_on_run(void *opaque, int running, int)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if (!running || bm->restart_bh)
        return;
    bm->restart_bh = bh_new(bmdma_restart_bh, bm);
    bh_schedule(bm->restart_bh);
}

// ---- bus-master registers ----

void bmdma_command_write(void *opaque, uint32_t, uint32_t value)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if (value & BM_CMD_START) {
        if (!(bm->status & BM_STATUS_ACTIVE)) {
            // ACTIVE is set before the step, because a step that finds no usable table calls
            // ide_dma_end within this call and has to be able to clear it. START written to an
            // active channel runs no second step.
            bm->status |= BM_STATUS_ACTIVE;
            bm->cmd = uint8_t(value & 0x09);
            if (bm->dma_step)
                bm->dma_step(bm, 0);
        }
    } else {
        bmdma_cancel_request(bm);
    }
    bm->cmd = uint8_t(value & 0x09);
}

uint32_t bmdma_status_read(void *opaque, uint32_t port)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    switch (port & 3) {
    case 0: return bm->cmd;
    case 2: return bm->status;
    default: return 0xFF;
    }
}

void bmdma_status_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if ((port & 3) != 2)
        return;
    // Bits 5 and 6 are stored, bit 0 cannot be written, and bits 1 and 2 clear where a 1 is
    // written: status 0x05 written with 0x64 becomes 0x61.
    bm->status = uint8_t((value & 0x60) | (bm->status & 0x01) | (bm->status & 0x06 & ~value));
}

uint32_t bmdma_prd_addr_readb(void *opaque, uint32_t port)
{
    return (static_cast<BMDMAState *>(opaque)->addr >> ((port & 3) * 8)) & 0xFF;
}

uint32_t bmdma_prd_addr_readw(void *opaque, uint32_t port)
{
    return (static_cast<BMDMAState *>(opaque)->addr >> ((port & 2) * 8)) & 0xFFFF;
}

uint32_t bmdma_prd_addr_readl(void *opaque, uint32_t) { return static_cast<BMDMAState *>(opaque)->addr; }

namespace {

// Replaces the part under the mask and keeps the rest: 0x12345678 with byte 0xAB at port offset 1
// becomes 0x1234AB78. The low two bits are dropped, and the PRD walk goes back to the start of the
// table.
void bmdma_prd_addr_set(BMDMAState *bm, uint32_t mask, int shift, uint32_t value)
{
    bm->addr = ((bm->addr & ~(mask << shift)) | ((value & mask) << shift)) & ~3u;
    bm->prd_next = bm->addr;
}

} // namespace

void bmdma_prd_addr_writeb(void *opaque, uint32_t port, uint32_t value)
{
    bmdma_prd_addr_set(static_cast<BMDMAState *>(opaque), 0xFF, int(port & 3) * 8, value);
}

void bmdma_prd_addr_writew(void *opaque, uint32_t port, uint32_t value)
{
    bmdma_prd_addr_set(static_cast<BMDMAState *>(opaque), 0xFFFF, int(port & 2) * 8, value);
}

void bmdma_prd_addr_writel(void *opaque, uint32_t, uint32_t value)
{
    bmdma_prd_addr_set(static_cast<BMDMAState *>(opaque), 0xFFFFFFFFu, 0, value);
}

// ---- saved state ----

namespace {

template <typename T> constexpr StateField bm_field(const char *name, size_t offset, const StateFieldType *type)
{
    return {.name = name, .offset = offset, .size = sizeof(T), .type = type, .flags = FIELD_SINGLE};
}

// The PRD position and current segment are not saved: a retry starts again from addr, sector_num
// and nsector.
const StateField bmdma_fields[] = {
    bm_field<uint8_t>("cmd", offsetof(BMDMAState, cmd), &vmstate_info_uint8),
    bm_field<uint8_t>("status", offsetof(BMDMAState, status), &vmstate_info_uint8),
    bm_field<uint32_t>("addr", offsetof(BMDMAState, addr), &vmstate_info_uint32),
    bm_field<int64_t>("sector_num", offsetof(BMDMAState, sector_num), &vmstate_info_int64),
    bm_field<uint32_t>("nsector", offsetof(BMDMAState, nsector), &vmstate_info_uint32),
    bm_field<uint8_t>("unit", offsetof(BMDMAState, unit), &vmstate_info_uint8),
    {},
};

// The unit indexes the bus's two positions; a retry pending needs one of them.
int bmdma_post_load(void *opaque, int)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    if (bm->unit > 1 && bm->unit != IDE_UNIT_NONE)
        return -EINVAL;
    // bmdma_restart_bh would abort in bmdma_drive if a retry came without a unit.
    if (bm->unit == IDE_UNIT_NONE && (bm->status & (BM_STATUS_DMA_RETRY | BM_STATUS_PIO_RETRY)))
        return -EINVAL;
    return 0;
}

} // namespace

const StateDescription vmstate_bmdma = {
    .name = "ide bmdma", .version_id = 3, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = bmdma_post_load, .fields = bmdma_fields};
