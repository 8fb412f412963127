// ATAPI CD/DVD drives: the packet dispatcher, sense and unit attention, mode pages, capacity
// and tables of contents, the reply and sector-read engines by PIO and by bus-master DMA, raw
// 2352-byte sectors and medium change.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hw/ide/internal.h"
#include "hw/storage/cdrom.h"

namespace {

enum : uint8_t {
    SENSE_NONE = 0,
    SENSE_NOT_READY = 2,
    SENSE_ILLEGAL_REQUEST = 5,
    SENSE_UNIT_ATTENTION = 6,
};
enum : uint8_t {
    ASC_INV_OPCODE = 0x20,
    ASC_LBA_OUT_OF_RANGE = 0x21,
    ASC_INV_FIELD = 0x24,
    ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28,
    ASC_INCOMPATIBLE_FORMAT = 0x30,
    ASC_SAVING_NOT_SUPPORTED = 0x39,
    ASC_MEDIUM_NOT_PRESENT = 0x3A,
    ASC_REMOVAL_PREVENTED = 0x53,
};
// The unit is 512-byte sectors, as in total_sectors, and not the 2048-byte sectors of cd_capacity:
// 1440000 of them are 360000 CD sectors. Comparing this limit with a cd_capacity result would be
// off by a factor of four.
constexpr int64_t CD_MAX_SECTORS = 1440000;  // above: a DVD

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, uint16_t(v >> 16));
    put_be16(p + 2, uint16_t(v));
}

void padstr8(uint8_t *p, const char *text, int len)
{
    for (int i = 0; i < len; i++)
        p[i] = *text ? uint8_t(*text++) : ' ';
}

// Packet commands reuse nsector as the interrupt reason, so its low three bits tell the host which
// phase it is in: 2 when data is ready to be read, 3 when the command is over, with or without an
// error.
void set_reason(IDEDriveState *s, unsigned reason) { s->nsector = (s->nsector & ~7u) | reason; }

// Capacity in 2048-byte sectors.
int64_t cd_capacity(IDEDriveState *s)
{
    if (!s->bdev)
        return 0;
    uint64_t nb;
    bdrv_get_geometry(s->bdev, &nb);
    return int64_t(nb >> 2);
}

// Success does not clear sense_key or asc: what an earlier error left there stays readable by
// REQUEST SENSE until another error overwrites it.
void atapi_cmd_ok(IDEDriveState *s)
{
    s->error = 0;
    s->status = 0x50;
    set_reason(s, 3);
    ide_raise_irq(s->bus);
}

void atapi_cmd_error(IDEDriveState *s, uint8_t key, uint8_t asc)
{
    s->error = uint8_t(key << 4);
    s->status = 0x41;
    set_reason(s, 3);
    s->sense_key = key;
    s->asc = asc;
    ide_raise_irq(s->bus);
}

void atapi_io_error(IDEDriveState *s, int ret)
{
    if (ret == -ENOMEDIUM)
        atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    else
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
}

// Builds the frame around 2048 data bytes that already sit at buf + 16: twelve sync bytes, the
// address at 12, the mode byte at 15, and 288 zero bytes from 2064 to 2351. The data area is not
// touched, so this can run after the read.
void cd_make_raw_sector(uint8_t *buf, int lba)
{
    buf[0] = 0x00;
    memset(buf + 1, 0xFF, 10);
    buf[11] = 0x00;
    msf_from_lba(buf + 12, lba);
    buf[15] = 0x01;
    memset(buf + 2064, 0, 288);
}

// Brings one sector to the start of io_buffer for the PIO engine. The block layer counts 512-byte
// sectors, hence lba times 4. A raw sector gets its data 16 bytes in, and its frame once the read
// has succeeded.
int cd_read_one(IDEDriveState *s, int lba, int sector_bytes)
{
    switch (sector_bytes) {
    case 2048: return bdrv_read(s->bdev, int64_t(uint32_t(lba)) * 4, s->io_buffer, 4);
    case 2352: {
        int ret = bdrv_read(s->bdev, int64_t(uint32_t(lba)) * 4, s->io_buffer + 16, 4);
        if (ret >= 0)
            cd_make_raw_sector(s->io_buffer, lba);
        return ret;
    }
    default: return -EIO;
    }
}

// Sends a reply already built in io_buffer, cut to the host's allocation length. cd_lba = -1 tells
// both engines that no sector is to be read. For DMA, buffer_bytes holds the full size, so the
// first atapi_dma_step copies it at once. An alloc of 0 makes either engine finish without data.
void atapi_reply(IDEDriveState *s, int size, int alloc)
{
    if (size > alloc)
        size = alloc;
    s->cd_lba = -1;
    s->packet_transfer_size = size;
    s->buffer_bytes = size;
    s->elementary_transfer_size = 0;
    s->buffer_index = 0;
    if (s->packet_dma) {
        s->status = 0x58;
        ide_dma_begin(s, atapi_dma_step);
    } else {
        s->status = 0x50;
        atapi_pio_continue(s);
    }
}

void atapi_read_begin(IDEDriveState *s, uint32_t lba, uint32_t count, int sector_bytes)
{
    if (!bdrv_is_inserted(s->bdev)) {
        atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }
    // 64-bit arithmetic: a start past the end, or more bytes than one transfer can count, is
    // answered before anything is read.
    if (int64_t(lba) >= cd_capacity(s)) {
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return;
    }
    int64_t bytes = int64_t(count) * sector_bytes;
    // In numbers: 1048575 sectors of 2048 bytes still fit, while 1048576 make 2147483648, one more
    // than INT32_MAX, and are refused.
    if (bytes > INT32_MAX) {
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    s->cd_lba = int32_t(lba);
    s->packet_transfer_size = int32_t(bytes);
    s->cd_sector_bytes = sector_bytes;
    if (s->packet_dma) {
        s->buffer_index = 0;
        s->buffer_bytes = 0;
        s->status = 0xD8;
        ide_dma_begin(s, atapi_dma_step);
    } else {
        s->elementary_transfer_size = 0;
        // An index at the end of a sector means the buffer is used up, so atapi_pio_continue reads
        // the first sector before it opens a window.
        s->buffer_index = sector_bytes;
        s->status = 0x50;
        atapi_pio_continue(s);
    }
}

// Opens a PIO window of size bytes at buffer_index and accounts for it; false (the command
// ended with an error) when the window would leave io_buffer.
bool atapi_pio_window(IDEDriveState *s, int size)
{
    // Comparing with total minus size avoids the sum of index and size, which could overflow. A
    // size of 0 arrives here when the host has set a byte count limit of 0.
    if (size <= 0 || s->buffer_index < 0 || s->buffer_index > s->io_buffer_total - size) {
        ide_pio_end(s);
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return false;
    }
    ide_pio_begin(s, s->io_buffer + s->buffer_index, size, atapi_pio_continue);
    // The window counts as sent as soon as it is opened, so atapi_pio_continue finds totals that
    // already include it when the host has drained the window.
    s->packet_transfer_size -= size;
    s->elementary_transfer_size -= size;
    s->buffer_index += size;
    return true;
}

void atapi_mode_sense(IDEDriveState *s, const uint8_t *packet, int alloc)
{
    int control = packet[2] >> 6, page = packet[2] & 0x3F;
    if (control == 1 || control == 2) {
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    if (control == 3) {
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED);
        return;
    }
    uint8_t *b = s->io_buffer;
    auto header = [&](uint16_t length) {
        put_be16(b, length);
        b[2] = 0x70;
        memset(b + 3, 0, 5);
    };
    switch (page) {
    case 0x01: {
        header(22);
        const uint8_t p[8] = {0x01, 0x06, 0x00, 0x05, 0, 0, 0, 0};
        memcpy(b + 8, p, 8);
        atapi_reply(s, 16, alloc);
        return;
    }
    case 0x0E:
        header(30);
        b[8] = 0x0E;
        b[9] = 0x0E;
        memset(b + 10, 0, 14);
        atapi_reply(s, 24, alloc);
        return;
    case 0x2A: {
        header(34);
        const uint8_t p[20] = {0x2A, 0x12, 0x00, 0x00, 0x71, 0x60, 0x29, 0x00, 0x02, 0xC2,
                               0x00, 0x02, 0x02, 0x00, 0x02, 0xC2, 0, 0, 0, 0};
        memcpy(b + 8, p, 20);
        // The lock state is live, so it is added after the copy: the table holds 0x29 in this
        // byte, and a locked drive makes it 0x2B.
        if (bdrv_is_locked(s->bdev))
            b[14] |= 0x02;
        atapi_reply(s, 28, alloc);
        return;
    }
    default: atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
    }
}

void atapi_get_configuration(IDEDriveState *s, const uint8_t *packet)
{
    if (packet[2] || packet[3]) {
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    int alloc = std::min<int>(be16(packet + 7), 512);
    uint8_t *b = s->io_buffer;
    // Clearing alloc bytes is enough even when alloc is below the 20 bytes of the reply, because
    // atapi_reply sends no more than alloc.
    memset(b, 0, size_t(alloc));
    int64_t nb = s->total_sectors;
    uint16_t current = nb > CD_MAX_SECTORS ? 0x0010 : nb > 0 ? 0x0008 : 0;
    put_be16(b + 6, current);
    b[10] = 0x03;
    b[11] = 8;
    put_be16(b + 12, 0x0010);
    b[14] = current == 0x0010;
    put_be16(b + 16, 0x0008);
    b[18] = current == 0x0008;
    put_be32(b, 16);
    atapi_reply(s, 20, alloc);
}

void atapi_read_dvd_structure(IDEDriveState *s, const uint8_t *packet)
{
    int media = packet[1], format = packet[7], alloc = be16(packet + 8);
    int64_t nb = s->total_sectors;
    // Format 0xFF just lists structures, so it is answered without a medium; the other formats
    // first need a disc larger than a CD.
    if (format != 0xFF) {
        if (nb <= 0) {
            atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
            return;
        }
        if (nb <= CD_MAX_SECTORS) {
            atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
            return;
        }
    }
    uint8_t layer = packet[6];
    uint8_t *b = s->io_buffer;
    memset(b, 0, size_t(alloc));
    if ((format >= 0x80 && format <= 0xFE) || media != 0) {
        atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    switch (format) {
    case 0x00: {
        int64_t capacity = cd_capacity(s);
        if (layer != 0) {
            atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
            return;
        }
        if (capacity == 0) {
            atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT);
            return;
        }
        b[4] = 0x01;
        b[5] = 0x0F;
        b[6] = 0x01;
        b[7] = 0;
        put_be32(b + 8, 0);
        // The field holds the last sector number, hence the minus one; a capacity of 0 would wrap
        // around here, so it is refused above.
        put_be32(b + 12, uint32_t(capacity - 1));
        put_be32(b + 16, uint32_t(capacity - 1));
        put_be16(b, 2050);
        atapi_reply(s, 2052, alloc);
        return;
    }
    case 0x01:
        b[4] = 0;
        b[5] = 0;
        put_be16(b, 6);
        atapi_reply(s, 8, alloc);
        return;
    case 0x04:
        put_be16(b, 2050);
        atapi_reply(s, 2052, alloc);
        return;
    case 0xFF: {
        const struct {
            uint8_t code;
            uint16_t length;
        } list[4] = {{0x00, 2052}, {0x01, 8}, {0x03, 192}, {0x04, 2052}};
        for (int i = 0; i < 4; i++) {
            b[4 + 4 * i] = list[i].code;
            b[5 + 4 * i] = 0x40;
            put_be16(b + 6 + 4 * i, list[i].length);
        }
        put_be16(b, 18);
        atapi_reply(s, 20, alloc);
        return;
    }
    default: atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
    }
}

void atapi_read_toc(IDEDriveState *s, const uint8_t *packet)
{
    int64_t capacity = cd_capacity(s);
    if (capacity == 0) {
        atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }
    int alloc = be16(packet + 7), msf = (packet[1] >> 1) & 1, start_track = packet[6];
    uint8_t *b = s->io_buffer;
    // The top two bits of byte 9 choose the table. For 0 and 2 the cdrom helpers build it and
    // return its length; 1 is a fixed 12-byte answer whose length field is 10, as it leaves out
    // its own 2 bytes.
    switch (packet[9] >> 6) {
    case 0: {
        int len = cdrom_build_toc(int(capacity), b, msf, start_track);
        if (len < 0) {
            atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
            return;
        }
        atapi_reply(s, len, alloc);
        return;
    }
    case 1:
        memset(b, 0, 12);
        b[0] = 0x00;
        b[1] = 0x0A;
        b[2] = 0x01;
        b[3] = 0x01;
        atapi_reply(s, 12, alloc);
        return;
    case 2: atapi_reply(s, cdrom_build_raw_toc(int(capacity), b, msf, start_track), alloc); return;
    default: atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
    }
}

} // namespace

// Runs as the end function of the 12-byte packet window that ide_exec_cmd opens for command 0xA0.
// The packet is copied to the stack first, since replies are built in the same io_buffer and would
// overwrite it while its fields are still needed.
void atapi_dispatch(IDEDriveState *s)
{
    uint8_t packet[12];
    memcpy(packet, s->io_buffer, 12);
    uint8_t *b = s->io_buffer;
    uint8_t op = packet[0];
    // After a medium change the host must fetch the sense before other commands work. sense_key
    // and asc stay untouched here, so the condition holds until REQUEST SENSE clears it. 0x60 is
    // key 6 in the high half of the error register.
    if (s->sense_key == SENSE_UNIT_ATTENTION && op != 0x03 && op != 0x12) {
        s->error = 0x60;
        s->status = 0x01;
        s->nsector = 0;
        ide_raise_irq(s->bus);
        return;
    }
    switch (op) {
    case 0x00:  // TEST UNIT READY
        if (bdrv_is_inserted(s->bdev) && !s->cdrom_changed) {
            atapi_cmd_ok(s);
        } else {
            // The flag makes this command fail one time even with a disc in place. After a change
            // the unit attention blocks commands, REQUEST SENSE clears it, one TEST UNIT READY
            // then reports no medium, and the next one succeeds if a disc is inserted.
            s->cdrom_changed = 0;
            atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        }
        return;
    case 0x03: {  // REQUEST SENSE
        int alloc = packet[4];
        memset(b, 0, 18);
        b[0] = 0xF0;
        b[2] = s->sense_key;
        b[7] = 10;
        b[12] = s->asc;
        // The key is dropped after it went into the reply, which lets other commands through
        // again. Other keys are kept and can be read repeatedly.
        if (s->sense_key == SENSE_UNIT_ATTENTION)
            s->sense_key = SENSE_NONE;
        atapi_reply(s, 18, alloc);
        return;
    }
    case 0x12: {  // INQUIRY
        int alloc = packet[4];
        const uint8_t head[8] = {0x05, 0x80, 0x00, 0x21, 31, 0, 0, 0};
        memcpy(b, head, 8);
        padstr8(b + 8, "ORVA", 8);
        padstr8(b + 16, "ORVA DVD-ROM", 16);
        padstr8(b + 32, s->firmware, 4);
        atapi_reply(s, 36, alloc);
        return;
    }
    case 0x1A:
        atapi_mode_sense(s, packet, packet[4]);
        return;
    case 0x5A:
        atapi_mode_sense(s, packet, be16(packet + 7));
        return;
    case 0x1B:  // START STOP UNIT
        // Bit 1 asks for the medium to be moved and bit 0 says which way: 2 ejects, 3 loads.
        // Without bit 1 the command just succeeds.
        if (packet[4] & 0x02) {
            int ret = bdrv_eject(s->bdev, !(packet[4] & 0x01));
            if (ret == -EBUSY) {
                atapi_cmd_error(s, SENSE_NOT_READY, ASC_REMOVAL_PREVENTED);
                return;
            }
            if (ret < 0) {
                atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
                return;
            }
        }
        atapi_cmd_ok(s);
        return;
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        if (!bdrv_is_inserted(s->bdev)) {
            atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
            return;
        }
        bdrv_set_locked(s->bdev, packet[4] & 1);
        atapi_cmd_ok(s);
        return;
    case 0x25: {  // READ CAPACITY
        int64_t capacity = cd_capacity(s);
        if (capacity == 0) {
            atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
            return;
        }
        put_be32(b, uint32_t(capacity - 1));
        put_be32(b + 4, 2048);
        atapi_reply(s, 8, 8);
        return;
    }
    case 0x28:
    case 0xA8: {  // READ (10), READ (12)
        // READ (10) has a 16-bit count at byte 7, READ (12) a 32-bit one at byte 6. Zero is a
        // valid request that moves no data.
        uint32_t count = op == 0x28 ? be16(packet + 7) : be32(packet + 6);
        if (count == 0) {
            atapi_cmd_ok(s);
            return;
        }
        atapi_read_begin(s, be32(packet + 2), count, 2048);
        return;
    }
    case 0x2B: {  // SEEK (10)
        int64_t capacity = cd_capacity(s);
        if (capacity == 0) {
            atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
            return;
        }
        if (int64_t(be32(packet + 2)) >= capacity) {
            atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
            return;
        }
        atapi_cmd_ok(s);
        return;
    }
    case 0x43:
        atapi_read_toc(s, packet);
        return;
    case 0x46:
        atapi_get_configuration(s, packet);
        return;
    case 0xAD:
        atapi_read_dvd_structure(s, packet);
        return;
    case 0xBB:  // SET SPEED
        atapi_cmd_ok(s);
        return;
    case 0xBD: {  // MECHANISM STATUS
        int alloc = be16(packet + 8);
        const uint8_t status[8] = {0, 0, 0, 0, 0, 1, 0, 0};
        memcpy(b, status, 8);
        atapi_reply(s, 8, alloc);
        return;
    }
    case 0xBE: {  // READ CD
        uint32_t count = uint32_t(packet[6]) << 16 | uint32_t(packet[7]) << 8 | packet[8];
        if (count == 0) {
            atapi_cmd_ok(s);
            return;
        }
        // These bits choose how much of a sector is wanted: nothing, the 2048 data bytes, or the
        // full 2352. Other mixes are refused, because cd_read_one handles just these two sizes.
        switch (packet[9] & 0xF8) {
        case 0x00: atapi_cmd_ok(s); return;
        case 0x10: atapi_read_begin(s, be32(packet + 2), count, 2048); return;
        case 0xF8: atapi_read_begin(s, be32(packet + 2), count, 2352); return;
        default: atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD); return;
        }
    }
    default: atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_OPCODE);
    }
}

// PIO engine, entered again when the host has emptied a window. The host's byte count limit sets
// how much is announced per interrupt, and one portion may need several windows. Two 2048-byte
// sectors with a limit of 3000: 3000 bytes are announced and go out as 2048 and 952, then 1096 are
// announced and finish the second sector.
void atapi_pio_continue(IDEDriveState *s)
{
    if (s->packet_transfer_size <= 0) {
        ide_pio_end(s);
        s->status = 0x50;
        set_reason(s, 3);
        ide_raise_irq(s->bus);
        return;
    }
    if (s->cd_lba != -1 && s->buffer_index >= s->cd_sector_bytes) {
        int ret = cd_read_one(s, s->cd_lba, s->cd_sector_bytes);
        if (ret < 0) {
            ide_pio_end(s);
            atapi_io_error(s, ret);
            return;
        }
        s->cd_lba++;
        s->buffer_index = 0;
    }
    if (s->elementary_transfer_size > 0) {
        // This is the rest of a portion already announced, so no interrupt is raised for it.
        int size = std::min(s->cd_sector_bytes - s->buffer_index, s->elementary_transfer_size);
        atapi_pio_window(s, size);
        return;
    }
    set_reason(s, 2);
    int limit = s->lcyl | s->hcyl << 8;
    if (limit == 0xFFFF)
        limit = 0xFFFE;
    int size = s->packet_transfer_size;
    if (size > limit)
        size = limit & ~1;
    // The same two registers bring the host's limit in and carry the portion size out, so the next
    // portion takes its limit from this value unless the host writes a new one.
    s->lcyl = uint8_t(size);
    s->hcyl = uint8_t(size >> 8);
    s->elementary_transfer_size = size;
    if (s->cd_lba != -1)
        size = std::min(size, s->cd_sector_bytes - s->buffer_index);
    if (atapi_pio_window(s, size))
        ide_raise_irq(s->bus);
}

// DMA engine and completion callback of its own reads: a call first hands over what the last read
// brought, then ends the command or starts the next read. A reply from atapi_reply passes through
// with cd_lba at -1 and ends after one copy.
void atapi_dma_step(void *opaque, int result)
{
    auto *bm = static_cast<BMDMAState *>(opaque);
    IDEDriveState *s = bmdma_drive(bm);
    bm->request = nullptr;
    if (result < 0) {
        atapi_io_error(s, result);
        ide_dma_end(bm);
        return;
    }
    if (s->buffer_bytes > 0) {
        if (s->cd_lba != -1) {
            if (s->cd_sector_bytes == 2352) {
                // The frame needs the address of the sector just read, so it is built before
                // cd_lba moves on.
                cd_make_raw_sector(s->io_buffer, s->cd_lba);
                s->cd_lba++;
            } else {
                s->cd_lba += s->buffer_bytes / 2048;
            }
        }
        s->packet_transfer_size -= s->buffer_bytes;
        if (!bmdma_prd_copy(bm, s, 1)) {
            ide_dma_end(bm);
            return;
        }
    }
    if (s->packet_transfer_size <= 0) {
        s->status = 0x50;
        set_reason(s, 3);
        ide_raise_irq(s->bus);
        ide_dma_end(bm);
        return;
    }
    s->buffer_index = 0;
    int n, offset;
    if (s->cd_sector_bytes == 2352) {
        // Raw sectors go one at a time: the read brings 2048 bytes to offset 16, which leaves room
        // for the frame in front, while 2352 bytes go to the host. Plain sectors go up to 64 at a
        // time.
        n = 1;
        s->buffer_bytes = 2352;
        offset = 16;
    } else {
        n = std::clamp(s->packet_transfer_size / 2048, 1, 64);
        s->buffer_bytes = n * 2048;
        offset = 0;
    }
    bm->one_buffer.iov_base = s->io_buffer + offset;
    bm->one_buffer.iov_len = size_t(n) * 2048;
    orva_iovec_wrap_array(&bm->one_vector, &bm->one_buffer, 1);
    bm->request = bdrv_aio_readv(s->bdev, int64_t(uint32_t(s->cd_lba)) * 4, &bm->one_vector, n * 4, atapi_dma_step,
                                 bm);
    // Without a request no callback will come, so the command has to be ended here.
    if (!bm->request) {
        atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        ide_dma_end(bm);
    }
}

// Registered by ide_drive_setup for CD drives. It sets two separate marks: the unit attention,
// which atapi_dispatch holds until REQUEST SENSE, and cdrom_changed, which outlives it and fails
// the next TEST UNIT READY. total_sectors is refreshed because the profile and DVD structure
// answers use it.
void ide_cd_change_cb(void *opaque)
{
    auto *s = static_cast<IDEDriveState *>(opaque);
    uint64_t nb;
    bdrv_get_geometry(s->bdev, &nb);
    s->total_sectors = int64_t(nb);
    s->sense_key = SENSE_UNIT_ATTENTION;
    s->asc = ASC_MEDIUM_MAY_HAVE_CHANGED;
    s->cdrom_changed = 1;
    ide_raise_irq(s->bus);
}
