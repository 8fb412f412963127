// The IDE drive model: task-file registers and address decoding, device control, interrupts,
// the ATA command dispatcher with IDENTIFY, SET FEATURES and SMART, drive set-up and reset,
// and the saved state of a drive position and of a channel.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "block/drive.h"
#include "core/cutils.h"
#include "core/timer.h"
#include "hw/ide/internal.h"
#include "state/savevm.h"

namespace {

inline void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Text of an IDENTIFY page: space-padded, the two bytes of every word swapped.
void ide_padstr(uint8_t *field, const char *text, int len)
{
    // i ^ 1 swaps the bytes of a pair, so "ORVA" is stored as "ROAV". len has to be even, or the
    // last byte would land one past the field.
    for (int i = 0; i < len; i++)
        field[i ^ 1] = *text ? uint8_t(*text++) : ' ';
}

bool ide_has_drives(const IDEBus *bus) { return bus->ifs[0].bdev || bus->ifs[1].bdev; }

void ide_set_irq_line(IDEBus *bus, int level)
{
    if (bus->irq)
        irq_set_level(bus->irq, level);
}

// Count conversion of the data commands.
void ide_tf_lba48_count(IDEDriveState *s, int lba48)
{
    // ide_tf_get_sector and ide_tf_set_sector go by this flag, so the conversion has to run before
    // them. A zero count means the maximum: 256, or 65536 when hob_nsector is zero too.
    // hob_nsector 1 with nsector 0 gives 256. From here on nsector can exceed a byte, which is why
    // register reads mask it.
    s->lba48 = uint8_t(lba48);
    if (!lba48) {
        if (!s->nsector)
            s->nsector = 256;
    } else if (!s->nsector && !s->hob_nsector) {
        s->nsector = 65536;
    } else {
        s->nsector = uint32_t(s->hob_nsector) << 8 | (s->nsector & 0xff);
    }
}

void ide_pio_page(IDEDriveState *s)
{
    ide_pio_begin(s, s->io_buffer, 512, ide_pio_end);
}

void ide_ok(IDEDriveState *s, uint8_t status = 0x50)
{
    s->status = status;
    ide_raise_irq(s->bus);
}

// The words both IDENTIFY pages share: texts, buffer type and size, capabilities, PIO and
// Ultra DMA modes.
void ide_identify_common(IDEDriveState *s, uint8_t *p, const char *model)
{
    auto w = [&](int word, uint32_t v) { put_le16(p + 2 * word, uint16_t(v)); };
    ide_padstr(p + 20, s->serial, 20);
    w(20, 3);
    w(21, 512);
    w(22, 4);
    ide_padstr(p + 46, s->firmware, 8);
    ide_padstr(p + 54, model, 40);
    w(48, 1);
    w(53, 7);
    w(62, 0x0007);
    w(63, 0x0007);
    w(88, 0x203F);
}

// The page is built on the first request and kept in identify_data, from where later requests are
// served. identify_set marks it as built and also decides whether the saved state includes it.
// Words not set here stay zero.
void ide_identify(IDEDriveState *s)
{
    if (!s->identify_set) {
        uint8_t p[512] = {};
        auto w = [&](int word, uint32_t v) { put_le16(p + 2 * word, uint16_t(v)); };
        ide_identify_common(s, p, "ORVA HARDDISK");
        w(0, 0x0040);
        w(1, s->cyls);
        w(3, s->heads);
        w(4, s->secs * 512);
        w(5, 512);
        w(6, s->secs);
        w(47, 0x8010);
        w(49, 0x0B00);
        w(51, 0x0200);
        w(52, 0x0200);
        w(54, s->cyls);
        w(55, s->heads);
        w(56, s->secs);
        uint32_t chs = uint32_t(s->cyls) * uint32_t(s->heads) * uint32_t(s->secs);
        // w() keeps the low 16 bits, so a wide value goes in whole and then shifted: 16383
        // cylinders, 16 heads and 63 sectors give 16514064, or 0xFBFC10, stored as 0xFC10 and
        // 0x00FB.
        w(57, chs);
        w(58, chs >> 16);
        w(59, s->mult_sectors ? 0x0100 | s->mult_sectors : 0);
        w(60, uint32_t(s->total_sectors));
        w(61, uint32_t(s->total_sectors) >> 16);
        for (int i = 65; i <= 68; i++)
            w(i, 120);
        w(80, 0x00F0);
        w(81, 0x0016);
        w(82, 0x4001);
        w(83, 0x7400);
        w(84, 0x4000);
        w(85, s->bdev && bdrv_enable_write_cache(s->bdev) ? 0x4021 : 0x4001);
        w(86, 0x7400);
        w(87, 0x4000);
        w(93, 0x6001);
        // The sector count in full, low word first; words 60 and 61 hold just its low 32 bits.
        for (int i = 0; i < 4; i++)
            w(100 + i, uint32_t(uint64_t(s->total_sectors) >> (16 * i)));
        memcpy(s->identify_data, p, 512);
        s->identify_set = 1;
    }
    memcpy(s->io_buffer, s->identify_data, 512);
}

void ide_atapi_identify(IDEDriveState *s)
{
    if (!s->identify_set) {
        uint8_t p[512] = {};
        auto w = [&](int word, uint32_t v) { put_le16(p + 2 * word, uint16_t(v)); };
        ide_identify_common(s, p, "ORVA DVD-ROM");
        w(0, 0x85C0);
        w(49, 0x0300);
        w(64, 0x003F);
        w(65, 0x00B4);
        w(66, 0x00B4);
        w(67, 0x012C);
        w(68, 0x00B4);
        w(71, 30);
        w(72, 30);
        w(80, 0x001E);
        memcpy(s->identify_data, p, 512);
        s->identify_set = 1;
    }
    memcpy(s->io_buffer, s->identify_data, 512);
}

// SET FEATURES 0x03: the transfer mode words of the cached page.
bool ide_set_transfer_mode(IDEDriveState *s)
{
    // The count register holds the kind of mode in its upper five bits and the mode number in the
    // lower three. 0x45 gives kind 8 and mode 5, which sets bit 13 and turns 0x003F into 0x203F,
    // the value ide_identify_common puts in word 88. A kind without a case here makes the command
    // abort.
    unsigned mode = s->nsector & 7, kind = (s->nsector & 0xff) >> 3;
    uint16_t w62 = 0x0007, w63 = 0x0007, w88 = 0x003F;
    switch (kind) {
    case 0:
    case 1: break;
    case 2: w62 |= uint16_t(1 << (mode + 8)); break;
    case 4: w63 |= uint16_t(1 << (mode + 8)); break;
    case 8: w88 |= uint16_t(1 << (mode + 8)); break;
    default: return false;
    }
    s->identify_data[62] = w62;
    s->identify_data[63] = w63;
    s->identify_data[88] = w88;
    return true;
}

void ide_set_features(IDEDriveState *s)
{
    switch (s->feature) {
    case 0x02: case 0x05: case 0x42: case 0x55: case 0x66: case 0x67: case 0x69:
    case 0x82: case 0x85: case 0x96: case 0x9A: case 0xAA: case 0xC2: case 0xCC:
        ide_ok(s);
        return;
    case 0x03:
        if (ide_set_transfer_mode(s)) {
            ide_ok(s);
            return;
        }
        break;
    default: break;
    }
    ide_cmd_abort(s);
}

struct SmartAttribute {
    uint8_t id, flags, current, worst, threshold;
};
constexpr SmartAttribute smart_attributes[] = {
    {0x01, 0x03, 0x64, 0x64, 0x06},
    {0x03, 0x03, 0x64, 0x64, 0x46},
    {0x04, 0x02, 0x64, 0x64, 0x14},
    {0x05, 0x03, 0x64, 0x64, 0x36},
};

// Byte 511 is the negated sum of the others, so that all 512 add up to 0 modulo 256: a sum of 0xF0
// gives 0x10. It must run after the rest of the page is complete.
void smart_checksum(uint8_t *page)
{
    uint8_t sum = 0;
    for (int i = 0; i < 511; i++)
        sum = uint8_t(sum + page[i]);
    page[511] = uint8_t(-sum);
}

void ide_smart_page(IDEDriveState *s)
{
    smart_checksum(s->io_buffer);
    ide_pio_page(s);
    ide_ok(s, 0x58);
}

void ide_smart(IDEDriveState *s)
{
    uint8_t *p = s->io_buffer;
    // While SMART is off, the subcommand that turns it on is the only one accepted.
    if (!s->smart_on) {
        if (s->feature == 0xD8) {
            s->smart_on = 1;
            ide_ok(s);
        } else {
            ide_cmd_abort(s);
        }
        return;
    }
    switch (s->feature) {
    case 0xD0:
        memset(p, 0, 512);
        p[0] = 0x01;
        // Slots are 12 bytes wide from offset 2, so the four attributes start at 2, 14, 26 and 38.
        // Bytes not written stay zero from the memset.
        for (size_t i = 0; i < std::size(smart_attributes); i++) {
            p[2 + 12 * i] = smart_attributes[i].id;
            p[2 + 12 * i + 1] = smart_attributes[i].flags;
            p[2 + 12 * i + 3] = smart_attributes[i].current;
            p[2 + 12 * i + 4] = smart_attributes[i].worst;
        }
        p[362] = s->smart_autosave_on ? 0x82 : 0x02;
        p[363] = s->selftest_count ? s->selftest_log[2 + (s->selftest_count - 1) * 24] : 0;
        p[364] = 0x20;
        p[365] = 0x01;
        p[367] = 0x19;
        p[368] = 0x03;
        p[369] = 0x00;
        p[370] = 0x01;
        p[372] = 0x02;
        p[373] = 0x36;
        p[374] = 0x01;
        ide_smart_page(s);
        return;
    case 0xD1:
        memset(p, 0, 512);
        p[0] = 0x01;
        for (size_t i = 0; i < std::size(smart_attributes); i++) {
            p[2 + 12 * i] = smart_attributes[i].id;
            p[2 + 12 * i + 1] = smart_attributes[i].threshold;
        }
        ide_smart_page(s);
        return;
    case 0xD2:
        if (s->sector == 0x00)
            s->smart_autosave_on = 0;
        else if (s->sector == 0xF1)
            s->smart_autosave_on = 1;
        else
            break;
        ide_ok(s);
        return;
    case 0xD4:
        if (s->sector > 2)
            break;
        // The count runs from 1 to 21 and then back to 1, which makes the log a ring; 0 means no
        // test since set-up. Entry 21 begins at 2 + 20 * 24 = 482 and ends at 506, where the 504
        // bytes copied by subcommand 0xD5 end too.
        s->selftest_count = uint8_t(s->selftest_count % 21 + 1);
        {
            uint8_t *entry = s->selftest_log + 2 + (s->selftest_count - 1) * 24;
            entry[0] = s->sector;
            entry[1] = 0x00;
            entry[2] = 0x34;
            entry[3] = 0x12;
        }
        ide_ok(s);
        return;
    case 0xD5:
        memset(p, 0, 512);
        p[0] = 0x01;
        if (s->sector == 0x01) {
            p[1] = 0x00;
        } else if (s->sector == 0x06) {
            p[508] = s->selftest_count;
            if (s->selftest_count)
                memcpy(p + 2, s->selftest_log + 2, 504);
        } else {
            break;
        }
        ide_smart_page(s);
        return;
    case 0xD8:
        s->smart_on = 1;
        ide_ok(s);
        return;
    case 0xD9:
        s->smart_on = 0;
        ide_ok(s);
        return;
    case 0xDA:
        s->lcyl = 0x4F;
        s->hcyl = 0xC2;
        ide_ok(s);
        return;
    default: break;
    }
    ide_cmd_abort(s);
}

void ide_flush_done(void *opaque, int)
{
    ide_ok(static_cast<IDEDriveState *>(opaque));
}

void ide_flush(IDEDriveState *s)
{
    if (!s->bdev) {
        ide_ok(s);
        return;
    }
    // A flush the block layer refuses to start still ends the command.
    if (!bdrv_aio_flush(s->bdev, ide_flush_done, s))
        ide_ok(s);
}

// Serves both directions despite its name: the write commands pass ide_dma_write_step. The count
// is converted first, so the step function finds the real number of sectors in nsector.
void ide_read_dma_cmd(IDEDriveState *s, int lba48, IDEDMAStepFn step)
{
    ide_tf_lba48_count(s, lba48);
    s->status = 0xD8;
    s->buffer_index = 0;
    s->buffer_bytes = 0;
    ide_dma_begin(s, step);
}

// A case that returns has dealt with the command; one that breaks ends in the abort at the bottom,
// which sets the error and raises the interrupt. A new case must therefore return once it has
// accepted a command.
void ide_exec_cmd(IDEBus *bus, uint8_t cmd)
{
    IDEDriveState *s = ide_selected(bus);
    // A command for a second drive that is not there is dropped with no status change and no
    // interrupt.
    if (s->unit == 1 && !s->bdev)
        return;
    // A drive in the middle of a command takes no new one; only the reset below gets through.
    if ((s->status & (IDE_STATUS_BUSY | IDE_STATUS_DRQ)) && cmd != 0x08)
        return;
    bool disk = s->bdev != nullptr;
    switch (cmd) {
    case 0x08:  // DEVICE RESET
        // Taken even while busy: it resets an ATAPI drive and aborts a disk's command, and either
        // way ends the transfer the drive was in.
        if (bus->bmdma && bus->bmdma->unit == s->unit)
            bmdma_abandon_transfer(bus->bmdma);
        if (!s->is_atapi)
            break;
        ide_put_signature(s);
        s->status = 0x00;
        s->error = 0x01;
        return;
    case 0x10:
    case 0x91:
        s->error = 0;
        ide_ok(s);
        return;
    case 0x20:
    case 0x21:
    case 0x24:
        if (!disk)
            break;
        ide_tf_lba48_count(s, cmd == 0x24);
        s->req_nb_sectors = 1;
        ide_pio_read_chunk(s);
        return;
    case 0x29:
    case 0xC4:
        if (!s->mult_sectors || !disk)
            break;
        ide_tf_lba48_count(s, cmd == 0x29);
        s->req_nb_sectors = s->mult_sectors;
        ide_pio_read_chunk(s);
        return;
    case 0x30:
    case 0x31:
    case 0x38:
    case 0x3C:
    case 0x34:
        if (!disk)
            break;
        ide_tf_lba48_count(s, cmd == 0x34);
        s->error = 0;
        s->status = 0x58;
        s->req_nb_sectors = 1;
        ide_pio_begin(s, s->io_buffer, 512, ide_pio_write_chunk);
        return;
    case 0x39:
    case 0xC5:
    case 0xCD: {
        if (!s->mult_sectors || !disk)
            break;
        ide_tf_lba48_count(s, cmd == 0x39);
        s->error = 0;
        s->status = 0x50;
        s->req_nb_sectors = s->mult_sectors;
        // The first window is one block, or the whole request if that is smaller: 10 sectors with
        // a block of 16 open 5120 bytes. This relies on the conversion above, where a 28-bit count
        // of 0 became 256.
        uint32_t n = s->nsector < uint32_t(s->mult_sectors) ? s->nsector : uint32_t(s->mult_sectors);
        ide_pio_begin(s, s->io_buffer, int(n * 512), ide_pio_write_chunk);
        return;
    }
    case 0x25:
    case 0xC8:
    case 0xC9:
        if (!disk)
            break;
        ide_read_dma_cmd(s, cmd == 0x25, ide_dma_read_step);
        return;
    case 0x35:
    case 0xCA:
    case 0xCB:
        if (!disk)
            break;
        ide_read_dma_cmd(s, cmd == 0x35, ide_dma_write_step);
        return;
    case 0x27:
    case 0xF8:
        // Called here for the lba48 flag, which decides whether an LBA-mode drive gets the last
        // sector number as a 28-bit or a 48-bit address.
        ide_tf_lba48_count(s, cmd == 0x27);
        ide_tf_set_sector(s, s->total_sectors - 1);
        ide_ok(s);
        return;
    case 0x40:
    case 0x41:
    case 0x42:
        ide_tf_lba48_count(s, cmd == 0x42);
        ide_ok(s);
        return;
    case 0x70:
        if (s->is_atapi)
            break;
        ide_ok(s);
        return;
    case 0x90:
        ide_put_signature(s);
        s->error = 0x01;
        ide_ok(s, s->is_atapi ? 0x00 : 0x50);
        return;
    case 0x94: case 0x95: case 0x96: case 0x97: case 0x99:
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE6:
        ide_ok(s, 0x40);
        return;
    case 0x98:
    case 0xE5:
        s->nsector = 0xFF;
        ide_ok(s);
        return;
    case 0xA0:
        if (!s->is_atapi || (s->feature & 0x02))
            break;
        // Bit 0 of the feature register picks DMA or PIO for the data that follows the packet.
        // Once the host has written the 12 bytes, atapi_dispatch runs as the end function and
        // finds them in io_buffer.
        s->packet_dma = s->feature & 0x01;
        s->nsector = 1;
        ide_pio_begin(s, s->io_buffer, 12, atapi_dispatch);
        s->status = 0x58;
        return;
    case 0xA1:
        if (!s->is_atapi)
            break;
        ide_atapi_identify(s);
        s->status = 0x58;
        ide_pio_page(s);
        ide_raise_irq(bus);
        return;
    case 0xB0:
        if (s->is_atapi || s->lcyl != 0x4F || s->hcyl != 0xC2)
            break;
        ide_smart(s);
        return;
    case 0xC6: {
        unsigned n = s->nsector & 0xff;
        // Accepts 0, 1, 2, 4, 8 and 16. n & (n - 1) is zero for powers of two: 12 & 11 is 8, so 12
        // is refused. A value of 0 makes the multiple-sector commands above abort.
        if (n != 0 && (n > 16 || (n & (n - 1))))
            break;
        s->mult_sectors = int32_t(n);
        ide_ok(s);
        return;
    }
    case 0xE7:
    case 0xEA:
        ide_flush(s);
        return;
    case 0xEC:
        // An ATAPI drive aborts this command but leaves its signature in the registers, from which
        // a host can tell that it has to use 0xA1 instead.
        if (s->is_atapi) {
            ide_put_signature(s);
            break;
        }
        if (!disk)
            break;
        ide_identify(s);
        s->status = 0x58;
        ide_pio_page(s);
        ide_raise_irq(bus);
        return;
    case 0xEF:
        if (!disk)
            break;
        ide_set_features(s);
        return;
    default: break;
    }
    ide_cmd_abort(s);
}

} // namespace

// ---- registers ----

uint32_t ide_tf_read(void *opaque, uint32_t port)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEDriveState *s = ide_selected(bus);
    unsigned reg = port & 7;
    if (reg == 0)
        return 0xFF;
    if (!ide_has_drives(bus))
        return 0;
    // Just status and error are blanked for a missing second drive. Its other registers read back
    // their contents, because register writes go to both drives.
    bool empty_slave = bus->unit == 1 && !s->bdev;
    switch (reg) {
    case 1: return empty_slave ? 0 : s->error;
    case 2: return s->nsector & 0xff;
    case 3: return s->sector;
    case 4: return s->lcyl;
    case 5: return s->hcyl;
    case 6: return s->select;
    default:
        // Reading the status acknowledges the interrupt, so the line drops even when the answer is
        // for an empty position. ide_altstatus_read returns the same status and leaves the line
        // alone.
        ide_set_irq_line(bus, 0);
        return empty_slave ? 0 : s->status;
    }
}

void ide_tf_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    unsigned reg = port & 7;
    uint8_t v = uint8_t(value);
    if (reg == 0)
        return;
    // While the selected drive is busy or moving data, register writes are dropped for both
    // drives. Command writes still go on to ide_exec_cmd, which has to see the reset.
    if (reg != 7 && (ide_selected(bus)->status & (IDE_STATUS_BUSY | IDE_STATUS_DRQ)))
        return;
    if (reg == 6) {
        bus->ifs[0].select = uint8_t((v & 0x4F) | 0xA0);
        bus->ifs[1].select = uint8_t(v | 0xB0);
        bus->unit = (v >> 4) & 1;
        return;
    }
    if (reg == 7) {
        ide_exec_cmd(bus, v);
        return;
    }
    // A write goes to both drives and pushes the old value into the hob_ copy, so 48-bit values
    // are written high byte first: 0x01 and then 0x00 to register 2 leave hob_nsector 1 and
    // nsector 0, a count of 256.
    for (IDEDriveState &s : bus->ifs) {
        s.select &= 0x7F;
        switch (reg) {
        case 1:
            s.hob_feature = s.feature;
            s.feature = v;
            break;
        case 2:
            // nsector may hold 256 or 65536 after a data command; the cast keeps the register
            // byte, 0 in both cases.
            s.hob_nsector = uint8_t(s.nsector);
            s.nsector = v;
            break;
        case 3:
            s.hob_sector = s.sector;
            s.sector = v;
            break;
        case 4:
            s.hob_lcyl = s.lcyl;
            s.lcyl = v;
            break;
        default:
            s.hob_hcyl = s.hcyl;
            s.hcyl = v;
            break;
        }
    }
}

uint32_t ide_altstatus_read(void *opaque, uint32_t)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    IDEDriveState *s = ide_selected(bus);
    if (!ide_has_drives(bus) || (bus->unit == 1 && !s->bdev))
        return 0;
    return s->status;
}

void ide_devctl_write(void *opaque, uint32_t, uint32_t value)
{
    auto *bus = static_cast<IDEBus *>(opaque);
    // Reset acts on the edges of its bit. When it rises, a DMA transfer is abandoned and both
    // drives show busy; when it falls, they leave that state and show their signatures. Writing
    // the same value again does no more than store it.
    bool was = bus->control & IDE_CTRL_SRST, now = value & IDE_CTRL_SRST;
    if (!was && now && bus->bmdma)
        bmdma_abandon_transfer(bus->bmdma);
    for (IDEDriveState &s : bus->ifs) {
        if (!was && now) {
            s.status = IDE_STATUS_BUSY | IDE_STATUS_SEEK;
            s.error = 0x01;
        } else if (was && !now) {
            s.status = s.is_atapi ? 0x00 : 0x50;
            ide_put_signature(&s);
        }
    }
    bus->control = uint8_t(value);
}

void ide_raise_irq(IDEBus *bus)
{
    // With interrupts masked, neither the bus-master bit nor the line is set and nothing is kept
    // for later, so a host that masks them has to poll the status.
    if (bus->control & IDE_CTRL_NIEN)
        return;
    if (bus->bmdma)
        bus->bmdma->status |= BM_STATUS_INT;
    ide_set_irq_line(bus, 1);
}

void ide_irq_delay_timer_cb(void *opaque)
{
    ide_raise_irq(static_cast<IDEDriveState *>(opaque)->bus);
}

void ide_cmd_abort(IDEDriveState *s)
{
    s->error = IDE_ERROR_ABRT;
    s->status = 0x41;
    ide_raise_irq(s->bus);
}

void ide_put_signature(IDEDriveState *s)
{
    s->select &= 0xF0;
    s->nsector = 1;
    s->sector = 1;
    // ATAPI is tested first, so such a drive shows its own pair whatever bdev holds. A disk shows
    // zeros and an empty position 0xFF twice, which lets a host tell the three apart.
    if (s->is_atapi) {
        s->lcyl = 0x14;
        s->hcyl = 0xEB;
    } else if (s->bdev) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xFF;
        s->hcyl = 0xFF;
    }
}

// ---- addresses ----

int64_t ide_tf_get_sector(IDEDriveState *s)
{
    if (!(s->select & 0x40)) {
        // CHS, in the 32-bit arithmetic the geometry fits
        uint32_t cyl = uint32_t(s->hcyl) << 8 | s->lcyl;
        // Sectors count from 1, hence the final minus one. With 16 heads and 63 sectors, cylinder
        // 2, head 3, sector 4 is (2 * 16 + 3) * 63 + 4 - 1 = 2208. Sector 0 at cylinder 0 and head
        // 0 gives -1.
        return int32_t((cyl * uint32_t(s->heads) + (s->select & 0x0F)) * uint32_t(s->secs) + uint32_t(s->sector) - 1);
    }
    if (!s->lba48)
        return int64_t(s->select & 0x0F) << 24 | int64_t(s->hcyl) << 16 | int64_t(s->lcyl) << 8 | s->sector;
    return int64_t(s->hob_hcyl) << 40 | int64_t(s->hob_lcyl) << 32 | int64_t(s->hob_sector) << 24 |
           int64_t(s->hcyl) << 16 | int64_t(s->lcyl) << 8 | s->sector;
}

void ide_tf_set_sector(IDEDriveState *s, int64_t n)
{
    if (!(s->select & 0x40)) {
        int64_t per_cyl = int64_t(s->heads) * s->secs;
        if (per_cyl <= 0)  // a position without geometry has no CHS address to show
            return;
        // Reverse of ide_tf_get_sector: 2208 with 1008 sectors per cylinder gives cylinder 2 with
        // 192 left over, which is head 3 and sector 4.
        int64_t cyl = n / per_cyl, r = n % per_cyl;
        s->hcyl = uint8_t(cyl >> 8);
        s->lcyl = uint8_t(cyl);
        s->select = uint8_t((s->select & 0xF0) | ((r / s->secs) & 0x0F));
        s->sector = uint8_t(r % s->secs + 1);
    } else if (!s->lba48) {
        s->select = uint8_t((s->select & 0xF0) | ((n >> 24) & 0x0F));
        s->hcyl = uint8_t(n >> 16);
        s->lcyl = uint8_t(n >> 8);
        s->sector = uint8_t(n);
    } else {
        s->sector = uint8_t(n);
        s->lcyl = uint8_t(n >> 8);
        s->hcyl = uint8_t(n >> 16);
        s->hob_sector = uint8_t(n >> 24);
        s->hob_lcyl = uint8_t(n >> 32);
        s->hob_hcyl = uint8_t(n >> 40);
    }
}

// ---- set-up and reset ----

void ide_drive_setup(IDEDriveState *s, DriveConfig *drive, const char *firmware)
{
    if (drive && drive->bdrv) {
        s->bdev = drive->bdrv;
        uint64_t nb;
        bdrv_get_geometry(s->bdev, &nb);
        s->total_sectors = int64_t(nb);
        int cyls, heads, secs;
        bdrv_guess_geometry(s->bdev, &cyls, &heads, &secs);
        s->cyls = cyls;
        s->heads = heads;
        s->secs = secs;
        s->smart_on = 1;
        s->smart_autosave_on = 1;
        s->selftest_count = 0;
        // is_atapi has to be set before the ide_drive_reset at the end, because the signature
        // depends on it.
        if (bdrv_get_type_hint(s->bdev) == BDRV_KIND_CDROM) {
            s->is_atapi = 1;
            bdrv_set_change_cb(s->bdev, ide_cd_change_cb, s);
        }
        str_copy_bounded(s->serial, sizeof(s->serial), drive_serial_of(s->bdev));
    }
    // Reached without a drive too: an empty position still gets a serial, a firmware text and a
    // reset. The generated serial is used when the field is still empty; index 1 gives OV00001.
    if (!s->serial[0])
        snprintf(s->serial, sizeof(s->serial), "OV%05d", s->serial_index);
    str_copy_bounded(s->firmware, sizeof(s->firmware), firmware ? firmware : "0.12.5");
    ide_drive_reset(s);
}

// Resets registers and transfer state. The device, geometry, serial, cached IDENTIFY page and
// SMART state are not touched, so they survive a reset.
void ide_drive_reset(IDEDriveState *s)
{
    s->mult_sectors = 16;
    s->feature = s->error = 0;
    s->nsector = 0;
    s->sector = s->lcyl = s->hcyl = 0;
    s->hob_feature = s->hob_nsector = s->hob_sector = s->hob_lcyl = s->hob_hcyl = 0;
    s->select = 0xA0;
    s->status = 0x50;
    s->lba48 = 0;
    s->sense_key = s->asc = s->cdrom_changed = 0;
    s->packet_transfer_size = s->elementary_transfer_size = s->buffer_index = 0;
    s->cd_sector_bytes = s->packet_dma = s->buffer_bytes = s->req_nb_sectors = 0;
    s->cd_lba = -1;
    ide_put_signature(s);
    s->end_transfer = ide_pio_idle;
    ide_pio_idle(s);
}

void ide_bus_reset_all(IDEBus *bus)
{
    bus->unit = 0;
    bus->control = 0;
    for (IDEDriveState &s : bus->ifs)
        ide_drive_reset(&s);
    // Has to follow the resets, which leave select at 0xA0; clearing bit 7 makes it 0x20.
    for (IDEDriveState &s : bus->ifs)
        s.select &= 0x7F;
}

// ---- saved state ----

namespace {

// Pointers mean nothing in another process, so an open PIO window is saved as an offset into
// io_buffer, a length and the index of its end function. A length of 0 means no window, and it is
// set first so that a value from an earlier save cannot linger.
void ide_drive_pre_save(void *opaque)
{
    auto *s = static_cast<IDEDriveState *>(opaque);
    s->cur_io_buffer_len = 0;
    if (s->status & IDE_STATUS_DRQ) {
        s->cur_io_buffer_offset = int32_t(s->data_pos - s->io_buffer);
        s->cur_io_buffer_len = int32_t(s->data_limit - s->data_pos);
        int idx = ide_end_transfer_index(s->end_transfer);
        s->end_transfer_fn_idx = uint8_t(idx < 0 ? 0xff : idx);
    }
}

// A stream decides buffer positions and sizes: anything that would reach past io_buffer, or a
// PIO window without an end function, is refused.
int ide_drive_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<IDEDriveState *>(opaque);
    // Streams before version 3 carry no cdrom_changed. The pair 6 and 0x28 is what
    // ide_cd_change_cb leaves behind, so the flag is derived from it.
    if (version_id < 3 && s->sense_key == 6 && s->asc == 0x28)
        s->cdrom_changed = 1;
    int32_t total = s->io_buffer_total;
    if (s->mult_sectors < 0 || s->mult_sectors > 256 || s->req_nb_sectors < 0 || s->req_nb_sectors > 256)
        return -EINVAL;
    if (s->elementary_transfer_size < 0 || s->elementary_transfer_size > total)
        return -EINVAL;
    if (s->end_transfer_fn_idx > 4 && s->end_transfer_fn_idx != 0xff)
        return -EINVAL;
    if (s->cur_io_buffer_len != 0) {
        IDEEndTransferFn fn = ide_end_transfer_fn(s->end_transfer_fn_idx);
        // The offset is checked before the length, and the length against what is left, so the sum
        // of the two is not formed and cannot overflow. The pointers are rebuilt after these tests
        // have passed.
        if (!fn || s->cur_io_buffer_offset < 0 || s->cur_io_buffer_len < 0 || s->cur_io_buffer_offset > total ||
            s->cur_io_buffer_len > total - s->cur_io_buffer_offset)
            return -EINVAL;
        if (fn != ide_pio_end && !s->bdev)  // only the end of a page runs without a medium
            return -EINVAL;
        s->end_transfer = fn;
        s->data_pos = s->io_buffer + s->cur_io_buffer_offset;
        s->data_limit = s->data_pos + s->cur_io_buffer_len;
    }
    return 0;
}

bool ide_identify_present(void *opaque, int) { return static_cast<IDEDriveState *>(opaque)->identify_set != 0; }

template <typename T> constexpr StateField drive_field(const char *name, size_t offset, const StateFieldType *type,
                                                       int first_version = 0)
{
    return {.name = name, .offset = offset, .size = sizeof(T), .type = type, .flags = FIELD_SINGLE,
            .first_version = first_version};
}
#define IDE_U8(f, v) drive_field<uint8_t>(#f, offsetof(IDEDriveState, f), &vmstate_info_uint8, v)
#define IDE_I32(f, v) drive_field<int32_t>(#f, offsetof(IDEDriveState, f), &vmstate_info_int32, v)

// The number in an entry is the first stream version that has the field; a new field needs a
// higher one so that older streams still load. identify_set stands ahead of identify_data, since
// ide_identify_present reads it to decide whether the page is there. The empty entry ends the
// list.
const StateField ide_drive_fields[] = {
    IDE_I32(mult_sectors, 0),
    IDE_I32(identify_set, 0),
    {.name = "identify_data", .offset = offsetof(IDEDriveState, identify_data), .size = 512,
     .type = &vmstate_info_buffer, .flags = FIELD_SINGLE, .exists = ide_identify_present},
    IDE_U8(feature, 0),
    IDE_U8(error, 0),
    drive_field<uint32_t>("nsector", offsetof(IDEDriveState, nsector), &vmstate_info_uint32),
    IDE_U8(sector, 0),
    IDE_U8(lcyl, 0),
    IDE_U8(hcyl, 0),
    IDE_U8(hob_feature, 0),
    IDE_U8(hob_sector, 0),
    IDE_U8(hob_nsector, 0),
    IDE_U8(hob_lcyl, 0),
    IDE_U8(hob_hcyl, 0),
    IDE_U8(select, 0),
    IDE_U8(status, 0),
    IDE_U8(lba48, 0),
    IDE_U8(sense_key, 0),
    IDE_U8(asc, 0),
    IDE_U8(cdrom_changed, 3),
    IDE_I32(req_nb_sectors, 4),
    {.name = "io_buffer", .offset = offsetof(IDEDriveState, io_buffer), .count = IDE_IO_BUFFER_SIZE,
     .size_offset = offsetof(IDEDriveState, io_buffer_total), .type = &vmstate_info_buffer,
     .flags = FIELD_VBUFFER | FIELD_POINTER, .first_version = 4},
    IDE_I32(cur_io_buffer_offset, 4),
    IDE_I32(cur_io_buffer_len, 4),
    IDE_U8(end_transfer_fn_idx, 4),
    IDE_I32(elementary_transfer_size, 4),
    IDE_I32(packet_transfer_size, 4),
    {},
};
#undef IDE_U8
#undef IDE_I32

const StateField ide_bus_fields[] = {
    drive_field<uint8_t>("cmd", offsetof(IDEBus, control), &vmstate_info_uint8),
    drive_field<uint8_t>("unit", offsetof(IDEBus, unit), &vmstate_info_uint8),
    {},
};

} // namespace

// version_id has to keep up with the highest first_version in ide_drive_fields, now 4. A minimum
// of 0 admits older streams, and ide_drive_post_load makes up for the missing cdrom_changed.
const StateDescription vmstate_ide_drive = {
    .name = "ide_drive", .version_id = 4, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = ide_drive_post_load, .pre_save = ide_drive_pre_save, .fields = ide_drive_fields};

const StateDescription vmstate_ide_bus = {
    .name = "ide_bus", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = ide_bus_fields};
