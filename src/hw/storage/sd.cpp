// The SD card: registers after reset, the command state machine with the basic and application
// commands, data bytes in and out through the block buffer, write-protect groups, CMD42's lock
// and the card's saved state.
#include "hw/storage/sd.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "core/cutils.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"

namespace {

// Shifts, so that an address turns into a group number by one right shift of 9 + 5 + 7 = 21 bits:
// address 0x600000 lies in group 3.
constexpr int HWBLOCK_SHIFT = 9;  // 512-byte blocks
constexpr int SECTOR_SHIFT = 5;   // 32 blocks an erase sector
constexpr int WPGROUP_SHIFT = 7;  // 128 sectors a write-protect group
constexpr int WPGROUP_BITS = HWBLOCK_SHIFT + SECTOR_SHIFT + WPGROUP_SHIFT;  // 2 MB
constexpr uint64_t WPGROUP_SIZE = uint64_t(1) << WPGROUP_BITS;
constexpr uint64_t HIGH_CAPACITY_FROM = 0x40000000;  // 1 GiB (sizes above it, the +1 included)
constexpr uint32_t OCR_HIGH_CAPACITY = 1u << 30;

// Bits of the status that are reported as they were before the command, and those that a
// response clears.
constexpr uint32_t STATUS_BEFORE_MASK = SD_COM_CRC_ERROR | SD_CURRENT_STATE;
constexpr uint32_t STATUS_CLEARED_ON_READ = 0xfd39a028;

// What a command handler hands back to sd_card_command, which turns it into bytes. R0 means no
// answer at all, R1B is filled exactly like R1, and the two R2 kinds pick which 16-byte register
// is copied.
enum SDResponse { R0, R1, R1B, R2_CID, R2_CSD, R3, R6, R7 };

// Command classes, by command number.
const uint8_t cmd_class[64] = {
    0, 0, 0, 0, 0, 9, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 6, 6, 6, 6,
    5, 5, 10, 10, 10, 10, 5, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7, 7, 10, 7, 9, 9, 9, 8, 8, 10, 8, 8, 8, 8, 8, 8,
};

// Commands whose argument carries the RCA in bits 31-16.
bool carries_rca(int cmd)
{
    switch (cmd) {
    case 7: case 9: case 10: case 12: case 13: case 15: case 16: case 28: case 29: case 32: case 33:
    case 38: case 55:                                                    // addressed
    case 11: case 17: case 18: case 24: case 25: case 26: case 27: case 30: case 56:  // with data
        return true;
    default:
        return false;
    }
}

// Writable CSD bits for CMD27.
const uint8_t csd_rw_mask[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0xfe};

// Fills the CSD with the capacity derived from size, in one of two layouts. It ORs the
// high-capacity bit into ocr, so sd_reset must give ocr its base value before calling this; the
// other way round the bit would be lost and normal_command would take block numbers for byte
// addresses.
void set_csd(SDCardState *sd, uint64_t size)
{
    uint8_t *csd = sd->csd;
    if (size <= HIGH_CAPACITY_FROM) {
        // Capacity in units of 256 KB, less one, split over three bytes. For a 512 MB image, size
        // >> 18 is 2048 and c is 0x7ff: csd[6] becomes 0xe1, csd[7] 0xff and csd[8] 0xff.
        uint32_t c = uint32_t(size >> (HWBLOCK_SHIFT + 9)) - 1;
        const uint8_t fixed[15] = {0x00, 0x26, 0x00, 0x5a, 0x5f, 0x59, 0, 0, 0, 0xff, 0xdf, 0xff, 0x92, 0x60, 0x00};
        memcpy(csd, fixed, sizeof fixed);
        csd[6] = uint8_t(0xe0 | ((c >> 10) & 0x03));
        csd[7] = uint8_t(c >> 2);
        csd[8] = uint8_t(((c & 3) << 6) | 0x3f);
        csd[15] = uint8_t(sd_crc7(csd, 15) << 1 | 1);
    } else {
        // Here the unit is 512 KB, again less one. A 4 GB image gives 8192 - 1 = 0x1fff, stored
        // high byte first as 0x00, 0x1f, 0xff.
        uint32_t c = uint32_t(size / (512 * 1024) - 1);
        const uint8_t fixed[16] = {0x40, 0x0e, 0x00, 0x32, 0x5b, 0x59, 0x00, 0, 0, 0, 0x7f, 0x80, 0x0a, 0x40, 0, 0};
        memcpy(csd, fixed, sizeof fixed);
        csd[7] = uint8_t(c >> 16);
        csd[8] = uint8_t(c >> 8);
        csd[9] = uint8_t(c);
        sd->ocr |= OCR_HIGH_CAPACITY;
    }
}

// Puts the card back to its power-on registers for the given drive. It runs at creation, on CMD0,
// when a medium is inserted and after a refused saved state, so protection groups, password, block
// length and selected functions are all lost each time. The size is asked of the drive again
// because the medium may have changed.
void sd_reset(SDCardState *sd, BlockDeviceState *bdrv)
{
    uint64_t sectors = 0;
    if (bdrv)
        bdrv_get_geometry(bdrv, &sectors);
    uint64_t size = (sectors << 9) + 1;
    sd->state = SD_STATE_IDLE;
    sd->rca = 0;
    sd->ocr = 0x80ffff00;
    memset(sd->scr, 0, sizeof sd->scr);
    sd->scr[1] = 0x2f;
    const uint8_t cid[15] = {0xaa, 'X', 'Y', 'O', 'R', 'V', 'A', '!', 0x01, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x62};
    memcpy(sd->cid, cid, sizeof cid);
    // The CRC takes bits 7-1 of the last byte and bit 0 is a fixed one, the same form as the last
    // byte of the CSD.
    sd->cid[15] = uint8_t(sd_crc7(sd->cid, 15) << 1 | 1);
    set_csd(sd, size);
    sd->card_status = SD_READY_FOR_DATA;
    memset(sd->sd_status, 0, sizeof sd->sd_status);
    sd->bdrv = bdrv;
    // The array and its count must change together, since each lookup is bounded by the count
    // alone. The count is one more than size >> 21, so the group of an address below size is
    // always inside the array: a 512 MB image gets 256 + 1 = 257 entries.
    mem_free(sd->wp_groups);
    sd->wp_group_count = uint32_t((size >> WPGROUP_BITS) + 1);
    sd->wp_groups = mem_new_zeroed<int>(sd->wp_group_count);
    sd->wp_switch = bdrv ? bdrv_is_read_only(bdrv) : 0;
    memset(sd->function_group, 0, sizeof sd->function_group);
    sd->erase_start = 0;
    sd->erase_end = 0;
    sd->size = size;
    sd->blk_len = 512;
    sd->pwd_len = 0;
}

// The drive pointer is tested first, so a card without a drive is never asked about its medium.
// Commands and data bytes in both directions are gated by this: a card that is absent or disabled
// stays silent and keeps its registers.
bool present(const SDCardState *sd) { return sd->bdrv && bdrv_is_inserted(sd->bdrv) && sd->enable; }

// Derives mode from state and copies state into the status word. sd_card_command calls it before a
// command runs, so the mode tests of CMD6, CMD13 and CMD15 see the state in which the command
// arrived. A state change made by the command or by data bytes reaches mode at the next command.
void set_status(SDCardState *sd)
{
    switch (sd->state) {
    case SD_STATE_INACTIVE:
        sd->mode = SD_MODE_INACTIVE;
        break;
    case SD_STATE_IDLE:
    case SD_STATE_READY:
    case SD_STATE_IDENTIFICATION:
        sd->mode = SD_MODE_IDENTIFICATION;
        break;
    default:
        sd->mode = SD_MODE_DATA_TRANSFER;
        break;
    }
    sd->card_status &= ~SD_CURRENT_STATE;
    // The inactive state (-1) sets every bit from 9 up: such a card never answers.
    sd->card_status |= uint32_t(sd->state) << 9;
}

// Whether the write-protect group of a card address is set (no group past the card's last).
bool wp_protected(const SDCardState *sd, uint64_t addr)
{
    uint64_t group = addr >> WPGROUP_BITS;
    return group < sd->wp_group_count && sd->wp_groups[group];
}

// Protection of 32 consecutive groups, bit 0 being the group that holds addr. With groups 2 and 4
// set, address 0x400000 (group 2) gives binary 101, that is 5. Groups past the end of the card
// read as zero.
uint32_t wp_bits(const SDCardState *sd, uint64_t addr)
{
    uint32_t bits = 0;
    uint64_t group = addr >> WPGROUP_BITS;
    for (int i = 0; i < 32; i++, group++, addr += WPGROUP_SIZE)
        if (addr < sd->size && group < sd->wp_group_count && sd->wp_groups[group])
            bits |= 1u << i;
    return bits;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// Builds the 64-byte answer of CMD6 in the data buffer and, when bit 31 of the argument is set,
// also selects the functions. The buffer has to be zeroed first because the group nibbles are ORed
// in.
void function_switch(SDCardState *sd, uint32_t arg)
{
    bool set = arg & 0x80000000u;
    memset(sd->data, 0, 64);
    sd->data[0] = 0x00;  // maximum current consumption
    for (int i = 1; i <= 10; i += 2) {
        sd->data[i] = 0x01;
        sd->data[i + 1] = 0x80;
    }
    sd->data[11] = 0x43;
    sd->data[12] = 0x80;
    sd->data[13] = 0x03;
    for (int i = 0; i < 6; i++) {
        // One nibble for each of six groups, where 0xf leaves a group as it is. Argument
        // 0x80fffff1 sets group 0 to function 1, changes nothing else and reports 0xf1, 0xff, 0xff
        // in bytes 14 to 16: even groups use the low nibble, odd ones the high nibble.
        int n = (arg >> (i * 4)) & 0x0f;
        if (set && n != 0x0f)
            sd->function_group[i] = n;
        sd->data[14 + (i >> 1)] |= uint8_t(n << ((i & 1) * 4));
    }
}

// Ends the sequence CMD32, CMD33, CMD38. It raises the skip flag when a group in the range is
// protected and writes nothing to the drive.
void erase(SDCardState *sd)
{
    if (!sd->erase_start || !sd->erase_end) {
        sd->card_status |= SD_ERASE_SEQ_ERROR;
        return;
    }
    uint32_t start = sd->erase_start >> WPGROUP_BITS;
    uint32_t end = sd->erase_end >> WPGROUP_BITS;
    // The range is used up here, so a second CMD38 needs both addresses again. For 0x200000 to
    // 0x5fffff the loop visits groups 1 and 2; its second bound keeps an end address beyond the
    // card inside wp_groups.
    sd->erase_start = 0;
    sd->erase_end = 0;
    sd->csd[14] |= 0x40;
    for (uint32_t i = start; i <= end && i < sd->wp_group_count; i++)
        if (sd->wp_groups[i])
            sd->card_status |= SD_WP_ERASE_SKIP;
}

// Carries out CMD42 once sd_write_data has gathered a whole block. Byte 0 holds the flags, byte 1
// the password length and the password bytes follow. Every check comes before the first change, so
// a refused request leaves password and lock as they were and only raises SD_LOCK_UNLOCK_FAILED.
void lock_command(SDCardState *sd)
{
    bool erase_flag = sd->data[0] & 0x08;
    bool lock = sd->data[0] & 0x04;
    bool clr_pwd = sd->data[0] & 0x02;
    bool set_pwd = sd->data[0] & 0x01;
    int pwd_len = sd->blk_len > 1 ? sd->data[1] : 0;
    bool locked = sd->card_status & SD_CARD_IS_LOCKED;

    if (erase_flag) {
        // A forced erase must be a block of one byte with no other flag, on a locked card that
        // neither the switch nor the permanent protection bit (0x20) covers. It drops the group
        // protection, the temporary protection bit (0x10), the lock and the password.
        if (!locked || sd->blk_len > 1 || set_pwd || clr_pwd || lock || sd->wp_switch || (sd->csd[14] & 0x20)) {
            sd->card_status |= SD_LOCK_UNLOCK_FAILED;
            return;
        }
        memset(sd->wp_groups, 0, sizeof(int) * sd->wp_group_count);
        sd->csd[14] &= uint8_t(~0x10);
        sd->card_status &= ~SD_CARD_IS_LOCKED;
        sd->pwd_len = 0;
        fprintf(stderr, "SD: Card force-erased by CMD42\n");
        return;
    }
    // The given length covers the current password and, when setting, the new one after it; a
    // length equal to the current one is what unlocking or clearing gives.
    if (sd->blk_len < 2 + pwd_len || pwd_len < sd->pwd_len || pwd_len > sd->pwd_len + 16) {
        sd->card_status |= SD_LOCK_UNLOCK_FAILED;
        return;
    }
    if (sd->pwd_len && memcmp(sd->pwd, sd->data + 2, size_t(sd->pwd_len))) {
        sd->card_status |= SD_LOCK_UNLOCK_FAILED;
        return;
    }
    // What remains after the current password is the new one. With a current password of 4 bytes
    // and a given length of 10, bytes 2 to 5 must match the old password and the 6 bytes from
    // offset 6 become the new one.
    int new_len = pwd_len - sd->pwd_len;
    // Refused in turn: extra bytes without the set flag; clearing together with setting or
    // locking; locking a card that has no password and is given none; and a plain lock or unlock
    // that would change nothing.
    if ((new_len && !set_pwd) || (clr_pwd && (set_pwd || lock)) || (lock && !sd->pwd_len && !set_pwd) ||
        (!set_pwd && !clr_pwd && locked == lock)) {
        sd->card_status |= SD_LOCK_UNLOCK_FAILED;
        return;
    }
    if (set_pwd) {
        memcpy(sd->pwd, sd->data + 2 + sd->pwd_len, size_t(new_len));
        sd->pwd_len = new_len;
    }
    if (clr_pwd)
        sd->pwd_len = 0;
    // The lock flag decides the final state in every accepted case, so setting or clearing a
    // password without it leaves the card unlocked.
    if (lock)
        sd->card_status |= SD_CARD_IS_LOCKED;
    else
        sd->card_status &= ~SD_CARD_IS_LOCKED;
}

// A block of len bytes at a byte address, which may span two sectors.
void blk_read(SDCardState *sd, uint64_t addr, uint32_t len)
{
    // With at most 512 bytes a block touches two sectors at most. Address 0x300 with 512 bytes
    // takes the last 256 bytes of sector 1, then, as end is 0x500, the first 256 of sector 2.
    uint64_t end = addr + len;
    uint32_t in = uint32_t(addr & 511);
    if (bdrv_read(sd->bdrv, int64_t(addr >> 9), sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        return;
    }
    // Strictly greater, because a block that ends exactly on a sector boundary must not fetch the
    // following sector.
    if (end > (addr & ~uint64_t(511)) + 512) {
        memcpy(sd->data, sd->buf + in, 512 - in);
        if (bdrv_read(sd->bdrv, int64_t(end >> 9), sd->buf, 1) < 0) {
            fprintf(stderr, "sd_blk_read: read error on host side\n");
            return;
        }
        memcpy(sd->data + 512 - in, sd->buf, end & 511);
    } else {
        memcpy(sd->data, sd->buf + in, len);
    }
}

// The drive takes whole sectors, so a block that covers one partly is merged into what the drive
// already holds. When the block crosses into a second sector, that one is read, merged and written
// after the first.
void blk_write(SDCardState *sd, uint64_t addr, uint32_t len)
{
    uint64_t end = addr + len;
    uint32_t in = uint32_t(addr & 511);
    // A full, aligned sector is overwritten completely and needs no read beforehand; in every
    // other case the bytes around the block must come from the drive or they would be lost.
    if ((in || len < 512) && bdrv_read(sd->bdrv, int64_t(addr >> 9), sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_write: read error on host side\n");
        return;
    }
    if (end > (addr & ~uint64_t(511)) + 512) {
        memcpy(sd->buf + in, sd->data, 512 - in);
        if (bdrv_write(sd->bdrv, int64_t(addr >> 9), sd->buf, 1) < 0) {
            fprintf(stderr, "sd_blk_write: write error on host side\n");
            return;
        }
        if (bdrv_read(sd->bdrv, int64_t(end >> 9), sd->buf, 1) < 0) {
            fprintf(stderr, "sd_blk_write: read error on host side\n");
            return;
        }
        memcpy(sd->buf, sd->data + 512 - in, end & 511);
        if (bdrv_write(sd->bdrv, int64_t(end >> 9), sd->buf, 1) < 0)
            fprintf(stderr, "sd_blk_write: write error on host side\n");
    } else {
        memcpy(sd->buf + in, sd->data, len);
        if (bdrv_write(sd->bdrv, int64_t(addr >> 9), sd->buf, 1) < 0)
            fprintf(stderr, "sd_blk_write: write error on host side\n");
    }
}

// Starts a data phase at the card address: offset 0, ADDRESS_ERROR when the block passes the end.
// The response that reports an address or protection error also clears it, so the refusal is
// kept apart: the rest of that transfer moves no data.
void refuse_data(SDCardState *sd, uint32_t error)
{
    sd->card_status |= error;
    sd->data_refused = 1;
}

// Enters a data state at the card address, offset 0.
void begin_data(SDCardState *sd, int state, uint64_t start)
{
    sd->state = state;
    sd->data_start = start;
    sd->data_offset = 0;
    sd->data_refused = 0;
}

// The same for a block transfer: ADDRESS_ERROR when its first block passes the end.
void start_data(SDCardState *sd, int state, uint64_t start)
{
    // begin_data clears data_refused, so it has to run before the check that may set it. CMD24 and
    // CMD25 follow the same order and test the protection only after start_data.
    begin_data(sd, state, start);
    if (sd->data_start + uint64_t(sd->blk_len) > sd->size)
        refuse_data(sd, SD_ADDRESS_ERROR);
}

// This and the next two helpers refuse a command in the same way: the illegal-command bit makes
// sd_card_command return length 0, and R0 adds no bytes.
SDResponse wrong_state(SDCardState *sd, int cmd)
{
    sd->card_status |= SD_ILLEGAL_COMMAND;
    fprintf(stderr, "SD: CMD%i in a wrong state\n", cmd);
    return R0;
}

SDResponse unknown(SDCardState *sd, int cmd)
{
    sd->card_status |= SD_ILLEGAL_COMMAND;
    fprintf(stderr, "SD: Unknown CMD%i\n", cmd);
    return R0;
}

SDResponse not_in_spi(SDCardState *sd, int cmd)
{
    sd->card_status |= SD_ILLEGAL_COMMAND;
    fprintf(stderr, "SD: CMD%i not implemented in SPI mode\n", cmd);
    return R0;
}

// Runs one basic command against the current state. A handled case returns its response kind; a
// break means that the state does not fit and leads to wrong_state at the end. Commands that move
// data only open the phase here, and the bytes pass later through sd_read_data or sd_write_data,
// which look at current_cmd.
SDResponse normal_command(SDCardState *sd, const SDRequest &req)
{
    int cmd = req.cmd;
    // A high-capacity card is addressed in 512-byte blocks, others in bytes. The widening comes
    // before the shift, as block 0x800000 is already byte address 0x100000000 and would not fit in
    // 32 bits.
    uint64_t addr = (sd->ocr & OCR_HIGH_CAPACITY) ? uint64_t(req.arg) << 9 : req.arg;
    uint16_t rca = carries_rca(cmd) ? uint16_t(req.arg >> 16) : 0;
    // Whether the command addresses this card. Only commands 7, 9, 10, 13, 15 and 55 look at it;
    // after a reset rca is 0, so CMD55 with a zero argument is accepted before CMD3 has given an
    // address.
    bool own = sd->rca == rca;

    switch (cmd) {
    case 0:  // GO_IDLE_STATE
        // An inactive card ignores even CMD0; the reset on inserting a medium brings it back to
        // idle.
        if (sd->state != SD_STATE_INACTIVE) {
            sd->state = SD_STATE_IDLE;
            sd_reset(sd, sd->bdrv);
        }
        return sd->spi ? R1 : R0;
    case 1:  // SEND_OP_COND
        if (!sd->spi)
            return unknown(sd, cmd);
        sd->state = SD_STATE_TRANSFER;
        return R1;
    case 2:  // ALL_SEND_CID
        if (sd->spi)
            return unknown(sd, cmd);
        if (sd->state != SD_STATE_READY)
            break;
        sd->state = SD_STATE_IDENTIFICATION;
        return R2_CID;
    case 3:  // SEND_RELATIVE_ADDR
        if (sd->spi)
            return unknown(sd, cmd);
        if (sd->state != SD_STATE_IDENTIFICATION && sd->state != SD_STATE_STANDBY)
            break;
        sd->state = SD_STATE_STANDBY;
        // The card picks a new address every time: 0x4567 after a reset, 0x8ace if CMD3 is sent
        // again in standby. R6 carries it to the host.
        sd->rca = uint16_t(sd->rca + 0x4567);
        return R6;
    case 4:  // SEND_DSR
        if (sd->spi)
            return unknown(sd, cmd);
        break;
    case 6:  // SWITCH_FUNCTION
        if (sd->spi)
            return unknown(sd, cmd);
        if (sd->mode != SD_MODE_DATA_TRANSFER)
            break;
        function_switch(sd, req.arg);
        begin_data(sd, SD_STATE_SENDING_DATA, 0);
        return R1;
    case 7:  // SELECT/DESELECT_CARD
        if (sd->spi)
            return unknown(sd, cmd);
        // CMD7 with the card's own address selects it and with another address deselects it.
        // Standby pairs with transfer, and disconnect with programming, so a card deselected while
        // programming returns to programming.
        switch (sd->state) {
        case SD_STATE_STANDBY:
            if (!own)
                return R0;
            sd->state = SD_STATE_TRANSFER;
            return R1B;
        case SD_STATE_TRANSFER:
        case SD_STATE_SENDING_DATA:
            if (own)
                break;
            sd->state = SD_STATE_STANDBY;
            return R1B;
        case SD_STATE_DISCONNECT:
            if (!own)
                return R0;
            sd->state = SD_STATE_PROGRAMMING;
            return R1B;
        case SD_STATE_PROGRAMMING:
            if (own)
                break;
            sd->state = SD_STATE_DISCONNECT;
            return R1B;
        default:
            break;
        }
        break;
    case 8: {  // SEND_IF_COND
        if (sd->state != SD_STATE_IDLE)
            break;
        sd->vhs = 0;
        // Argument 0x1aa leaves 1, a single bit, and is echoed by R7. Argument 0x3aa leaves 3,
        // which has two bits, so vhs stays 0 and a card outside SPI mode does not answer.
        uint32_t voltages = req.arg >> 8;
        if (!voltages || (voltages & (voltages - 1)))
            return sd->spi ? R7 : R0;  // not exactly one voltage bit
        sd->vhs = req.arg;
        return R7;
    }
    case 9:   // SEND_CSD
    case 10:  // SEND_CID
        // In standby the register travels in the response itself; in SPI mode the same 16 bytes go
        // out as a data phase.
        if (sd->state == SD_STATE_STANDBY)
            return own ? (cmd == 9 ? R2_CSD : R2_CID) : R0;
        if (sd->state == SD_STATE_TRANSFER && sd->spi) {
            memcpy(sd->data, cmd == 9 ? sd->csd : sd->cid, 16);
            begin_data(sd, SD_STATE_SENDING_DATA, addr);
            return R1;
        }
        break;
    case 11:  // READ_DAT_UNTIL_STOP
        if (sd->spi)
            return unknown(sd, cmd);
        if (sd->state != SD_STATE_TRANSFER)
            break;
        start_data(sd, SD_STATE_SENDING_DATA, req.arg);
        return R0;
    case 12:  // STOP_TRANSMISSION
        // A multiple-block write that ran into the card's end or a protected group is left
        // programming; the stop ends it too, or nothing but CMD0 would.
        if (sd->state != SD_STATE_SENDING_DATA && sd->state != SD_STATE_RECEIVING_DATA &&
            sd->state != SD_STATE_PROGRAMMING)
            break;
        sd->state = SD_STATE_TRANSFER;
        return R1B;
    case 13:  // SEND_STATUS
        if (sd->mode != SD_MODE_DATA_TRANSFER)
            break;
        return own ? R1 : R0;
    case 15:  // GO_INACTIVE_STATE
        if (sd->spi)
            return unknown(sd, cmd);
        if (sd->mode != SD_MODE_DATA_TRANSFER)
            break;
        if (own)
            sd->state = SD_STATE_INACTIVE;
        return R0;
    case 16:  // SET_BLOCKLEN
        if (sd->state != SD_STATE_TRANSFER)
            break;
        // The old length stays in force when the new one is too long. The limit of 512 keeps a
        // block inside the data buffer and within the two sectors that blk_read and blk_write
        // handle.
        if (req.arg > (1u << HWBLOCK_SHIFT))
            sd->card_status |= SD_BLOCK_LEN_ERROR;
        else
            sd->blk_len = int(req.arg);
        return R1;
    case 17:  // READ_SINGLE_BLOCK
    case 18:  // READ_MULTIPLE_BLOCK
        if (sd->state != SD_STATE_TRANSFER)
            break;
        start_data(sd, SD_STATE_SENDING_DATA, addr);
        return R1;
    case 24:  // WRITE_BLOCK
    case 25:  // WRITE_MULTIPLE_BLOCK
        if (sd->spi)
            return not_in_spi(sd, cmd);
        if (sd->state != SD_STATE_TRANSFER)
            break;
        start_data(sd, SD_STATE_RECEIVING_DATA, addr);
        sd->blk_written = 0;
        // Either protection bit of the CSD, permanent or temporary, blocks the whole card, while
        // the group flag blocks only its own 2 MB. The card still enters the receiving state, and
        // sd_write_data then drops the bytes.
        if (wp_protected(sd, sd->data_start) || (sd->csd[14] & 0x30))
            refuse_data(sd, SD_WP_VIOLATION);
        return R1;
    case 26:  // PROGRAM_CID
    case 27:  // PROGRAM_CSD
        if (sd->spi)
            return cmd == 26 ? unknown(sd, cmd) : not_in_spi(sd, cmd);
        if (sd->state != SD_STATE_TRANSFER)
            break;
        begin_data(sd, SD_STATE_RECEIVING_DATA, 0);
        return R1;
    case 28:  // SET_WRITE_PROT
    case 29:  // CLR_WRITE_PROT
        if (sd->state != SD_STATE_TRANSFER)
            break;
        // This check is what keeps the group index below wp_group_count.
        if (addr >= sd->size) {
            sd->card_status |= SD_ADDRESS_ERROR;
            return R1B;
        }
        sd->wp_groups[addr >> WPGROUP_BITS] = cmd == 28;
        return R1B;
    case 30:  // SEND_WRITE_PROT
        if (sd->state != SD_STATE_TRANSFER)
            break;
        put_le32(sd->data, wp_bits(sd, req.arg));
        begin_data(sd, SD_STATE_SENDING_DATA, addr);
        return R1B;
    case 32:  // ERASE_WR_BLK_START
    case 33:  // ERASE_WR_BLK_END
        if (sd->state != SD_STATE_TRANSFER)
            break;
        (cmd == 32 ? sd->erase_start : sd->erase_end) = req.arg;
        return R1;
    case 38:  // ERASE
        if (sd->state != SD_STATE_TRANSFER)
            break;
        if (sd->csd[14] & 0x30) {
            sd->card_status |= SD_WP_VIOLATION;
            return R1B;
        }
        erase(sd);
        sd->state = SD_STATE_TRANSFER;
        return R1B;
    case 42:  // LOCK_UNLOCK
        if (sd->spi)
            return not_in_spi(sd, cmd);
        if (sd->state != SD_STATE_TRANSFER)
            break;
        begin_data(sd, SD_STATE_RECEIVING_DATA, 0);
        return R1;
    case 55:  // APP_CMD
        // A CMD55 meant for another card leaves SD_APP_CMD clear, so the command after it is
        // handled here as a basic one.
        if (!own)
            return R0;
        sd->card_status |= SD_APP_CMD;
        return R1;
    case 56:  // GEN_CMD
        fprintf(stderr, "SD: GEN_CMD 0x%08x\n", req.arg);
        if (sd->state != SD_STATE_TRANSFER)
            break;
        // Bit 0 of the argument chooses the direction, set for reading from the card.
        begin_data(sd, (req.arg & 1) ? SD_STATE_SENDING_DATA : SD_STATE_RECEIVING_DATA, sd->data_start);
        return R1;
    default:
        return unknown(sd, cmd);
    }
    return wrong_state(sd, cmd);
}

// Runs the command that follows CMD55. A number without an application meaning here falls back to
// normal_command, with SD_APP_CMD cleared first so that the response does not report it.
SDResponse app_command(SDCardState *sd, const SDRequest &req)
{
    switch (req.cmd) {
    case 6:  // SET_BUS_WIDTH
        if (sd->state != SD_STATE_TRANSFER)
            break;
        // The bus width takes the top two bits of the first status byte: argument 2 gives 0x80
        // there and keeps the other six bits.
        sd->sd_status[0] = uint8_t((sd->sd_status[0] & 0x3f) | (req.arg & 0x03) << 6);
        return R1;
    case 13:  // SD_STATUS
    case 51:  // SEND_SCR
        if (sd->state != SD_STATE_TRANSFER)
            break;
        begin_data(sd, SD_STATE_SENDING_DATA, 0);
        return R1;
    case 22:  // SEND_NUM_WR_BLOCKS
        if (sd->state != SD_STATE_TRANSFER)
            break;
        put_le32(sd->data, uint32_t(sd->blk_written));
        begin_data(sd, SD_STATE_SENDING_DATA, 0);
        return R1;
    case 23:  // SET_WR_BLK_ERASE_COUNT
    case 42:  // SET_CLR_CARD_DETECT
        if (sd->state != SD_STATE_TRANSFER)
            break;
        return R1;
    case 41:  // SD_APP_OP_COND
        if (sd->spi) {
            sd->state = SD_STATE_TRANSFER;
            return R1;
        }
        if (sd->state != SD_STATE_IDLE)
            break;
        // A zero argument only asks for the OCR and leaves the card idle; any other value moves it
        // on to ready, the state CMD2 requires.
        if (req.arg)
            sd->state = SD_STATE_READY;
        return R3;
    default:
        sd->card_status &= ~SD_APP_CMD;
        return normal_command(sd, req);
    }
    fprintf(stderr, "SD: ACMD%i in a wrong state\n", req.cmd);
    return R0;
}

// A locked card takes classes 0 and 7, CMD16, CMD55 and ACMD41 only.
bool allowed_when_locked(uint32_t last_status, int cmd)
{
    if (last_status & SD_APP_CMD)
        return cmd == 41;
    // The lookup relies on the caller having refused numbers of 64 and up. CMD42 is in class 7,
    // which is how a locked card can still be unlocked.
    return cmd_class[cmd] == 0 || cmd_class[cmd] == 7 || cmd == 16 || cmd == 55;
}

// The next byte of a fixed-length transfer from src; the transfer ends after its last byte.
uint8_t next_fixed(SDCardState *sd, const uint8_t *src, uint32_t len)
{
    if (sd->data_offset >= len) {  // another command took over mid-transfer
        sd->state = SD_STATE_TRANSFER;
        return 0;
    }
    uint8_t v = src[sd->data_offset++];
    if (sd->data_offset >= len)
        sd->state = SD_STATE_TRANSFER;
    return v;
}

// The next byte of a block read; multi-block reads move on to the next block after each.
uint8_t next_block_byte(SDCardState *sd, uint32_t io_len, bool multiple)
{
    if (sd->data_offset >= io_len)
        sd->data_offset = 0;
    // The drive is read when the first byte of a block is fetched, not when the command arrives.
    if (sd->data_offset == 0)
        blk_read(sd, sd->data_start, io_len);
    uint8_t v = sd->data[sd->data_offset++];
    if (sd->data_offset >= io_len) {
        if (!multiple) {
            sd->state = SD_STATE_TRANSFER;
        } else {
            sd->data_start += io_len;
            sd->data_offset = 0;
            // Checked once the last byte of a block has been taken, so that byte is still
            // returned. After a refusal the state stays sending and further reads give 0 until
            // CMD12 ends the transfer.
            if (sd->data_start + io_len > sd->size)
                refuse_data(sd, SD_ADDRESS_ERROR);
        }
    }
    return v;
}

// ---- saved state ----

// A stream's values that would index past the card's buffers are refused; the card is then
// reset rather than left holding them.
int sd_post_load(void *opaque, int)
{
    auto *sd = static_cast<SDCardState *>(opaque);
    // The range tests rely on inactive and disconnect being the lowest and highest states. An
    // offset equal to the buffer size is accepted because the transfer code tests the offset
    // before it indexes.
    if (sd->state < SD_STATE_INACTIVE || sd->state > SD_STATE_DISCONNECT || sd->mode < SD_MODE_INACTIVE ||
        sd->mode > SD_MODE_DATA_TRANSFER || sd->blk_len < 0 || sd->blk_len > int(sizeof sd->data) ||
        sd->pwd_len < 0 || sd->pwd_len > int(sizeof sd->pwd) || sd->data_offset > sizeof sd->data ||
        sd->current_cmd < 0 || sd->current_cmd > 63) {
        fprintf(stderr, "SD: saved state out of range (state %d, block length %d, password length %d, offset %u)\n",
                sd->state, sd->blk_len, sd->pwd_len, sd->data_offset);
        sd_reset(sd, sd->bdrv);
        return -EINVAL;
    }
    return 0;
}

using namespace pcfield;

#define SD_FIELD(kind, f) kind(#f, offsetof(SDCardState, f))
#define SD_BUFFER(f) buffer(#f, offsetof(SDCardState, f), sizeof(SDCardState::f))

// The card's registers, protection, lock and data phase; the image's size must be the one the
// card was saved with (its write-protect groups are counted from it).
const StateField sd_fields[] = {
    SD_FIELD(i32, mode), SD_FIELD(i32, state), SD_FIELD(u32, ocr), SD_BUFFER(scr), SD_BUFFER(cid), SD_BUFFER(csd),
    SD_FIELD(u16, rca), SD_FIELD(u32, card_status), SD_BUFFER(sd_status), SD_FIELD(u32, vhs),
    SD_FIELD(i32, wp_switch),
    scalar("wp_group_count", offsetof(SDCardState, wp_group_count), 4, &vmstate_info_int32_equal),
    {.name = "wp_groups", .offset = offsetof(SDCardState, wp_groups), .size = sizeof(int),
     .count_offset = offsetof(SDCardState, wp_group_count), .type = &vmstate_info_int32,
     .flags = FIELD_VARRAY_INT32 | FIELD_POINTER},
    SD_FIELD(i32, blk_len), SD_FIELD(u32, erase_start), SD_FIELD(u32, erase_end), SD_BUFFER(pwd),
    SD_FIELD(i32, pwd_len), array("function_group", offsetof(SDCardState, function_group), 4, 6, &vmstate_info_int32),
    SD_FIELD(i32, current_cmd), SD_FIELD(i32, blk_written), SD_FIELD(u64, data_start), SD_FIELD(u32, data_offset),
    SD_FIELD(i32, data_refused), SD_BUFFER(data), SD_FIELD(i32, enable),
    {},
};

#undef SD_BUFFER
#undef SD_FIELD

}  // namespace

// What the field table leaves out, such as spi, size, buf, bdrv and the two IRQ lines, belongs to
// the running machine and stays as that side has set it up.
const StateDescription vmstate_sd_card = {
    .name = "sd_card", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .post_load = sd_post_load, .fields = sd_fields};

// CRC with the generator x^7 + x^3 + 1 (0x89), fed from the highest bit of each byte. Only the low
// seven bits of the result are the CRC: bit 7 ends up equal to the last message bit. The single
// byte 0x01 gives 0x89, a CRC of 0x09. Callers shift the result left by one, which drops that bit.
uint8_t sd_crc7(const uint8_t *message, int len)
{
    uint8_t shift_reg = 0;
    for (int i = 0; i < len; i++)
        for (int bit = 7; bit >= 0; bit--) {
            shift_reg = uint8_t(shift_reg << 1);
            if (((shift_reg >> 7) ^ ((message[i] >> bit) & 1)) != 0)
                shift_reg ^= 0x89;
        }
    return shift_reg;
}

SDCardState *sd_card_new(BlockDeviceState *bs, int is_spi)
{
    // The zeroed allocation matters, because the first sd_reset already hands wp_groups to
    // mem_free and must find null there, not garbage.
    SDCardState *sd = mem_new_zeroed<SDCardState>();
    sd->buf = static_cast<uint8_t *>(mem_alloc_aligned(512, 512));
    sd->spi = is_spi;
    sd->enable = 1;
    sd_reset(sd, bs);
    // Tested after the reset, which is what stores the drive in the card. The drive keeps a
    // pointer to this card from here on, and sd_card_free has to take it back before the memory
    // goes; the drive itself is not freed there.
    if (sd->bdrv)
        bdrv_set_change_cb(sd->bdrv, sd_media_changed, sd);
    vmstate_register_description(-1, &vmstate_sd_card, sd);
    return sd;
}

void sd_card_free(SDCardState *sd)
{
    if (!sd)
        return;
    vmstate_unregister_description(&vmstate_sd_card, sd);
    if (sd->bdrv)
        bdrv_set_change_cb(sd->bdrv, nullptr, nullptr);
    mem_free(sd->wp_groups);
    mem_free_aligned(sd->buf);
    mem_free(sd);
}

// Runs one command and returns the number of response bytes, 0 when the card does not answer. The
// response buffer needs room for 16 bytes. The status is saved first, since the lock check, the
// choice between basic and application commands and the R1 answer all depend on how it stood
// before this command.
int sd_card_command(SDCardState *sd, const SDRequest *req, uint8_t *response)
{
    if (!present(sd))
        return 0;
    uint32_t last_status = sd->card_status;
    sd->card_status &= ~(SD_COM_CRC_ERROR | SD_ILLEGAL_COMMAND | SD_CURRENT_STATE);
    set_status(sd);

    if (req->cmd >= 64) {  // no such command number on the card's six-bit command line
        sd->card_status |= SD_ILLEGAL_COMMAND;
        fprintf(stderr, "SD: Unknown CMD%i\n", req->cmd);
        return 0;
    }
    if ((last_status & SD_CARD_IS_LOCKED) && !allowed_when_locked(last_status, req->cmd)) {
        sd->card_status |= SD_ILLEGAL_COMMAND;
        fprintf(stderr, "SD: Card is locked\n");
        return 0;
    }

    SDResponse type;
    if (last_status & SD_APP_CMD) {
        type = app_command(sd, *req);
        sd->card_status &= ~SD_APP_CMD;
    } else {
        type = normal_command(sd, *req);
    }
    // Set after the handler has run and even when it refused the command. The data functions
    // choose their source or target by this number, so a command sent in the middle of a transfer
    // changes what the following bytes mean.
    sd->current_cmd = req->cmd;

    int len = 0;
    switch (type) {
    case R1:
    case R1B: {
        uint32_t status = (sd->card_status & ~STATUS_BEFORE_MASK) | (last_status & STATUS_BEFORE_MASK);
        // SD_APP_CMD is exempt from the clearing because CMD55 itself answers with R1; without the
        // exemption the next command would not be recognised as an application command.
        sd->card_status &= ~STATUS_CLEARED_ON_READ | SD_APP_CMD;
        put_be32(response, status);
        len = 4;
        break;
    }
    case R2_CID:
        memcpy(response, sd->cid, 16);
        len = 16;
        break;
    case R2_CSD:
        memcpy(response, sd->csd, 16);
        len = 16;
        break;
    case R3:
        put_be32(response, sd->ocr);
        len = 4;
        break;
    case R6: {
        uint32_t s = sd->card_status;
        // Packs the status into 16 bits: bits 23 and 22 move to 15 and 14, bit 19 moves to 13, and
        // bits 12-0 stay where they are.
        uint16_t bits = uint16_t(((s >> 8) & 0xc000) | ((s >> 6) & 0x2000) | (s & 0x1fff));
        response[0] = uint8_t(sd->rca >> 8);
        response[1] = uint8_t(sd->rca);
        response[2] = uint8_t(bits >> 8);
        response[3] = uint8_t(bits);
        len = 4;
        break;
    }
    case R7:
        put_be32(response, sd->vhs);
        len = 4;
        break;
    case R0:
        break;
    }
    // Overrides whatever was filled in above. This also silences an inactive card, whose status
    // has every bit from 9 up set.
    if (sd->card_status & SD_ILLEGAL_COMMAND)
        len = 0;
    return len;
}

// Takes one byte of the open data phase. Bytes gather in the data buffer and take effect only when
// the last one arrives: the block is written, the register checked or the password request carried
// out, and the state returns to transfer or, for CMD25, to receiving.
void sd_write_data(SDCardState *sd, uint8_t value)
{
    if (!present(sd))
        return;
    if (sd->state != SD_STATE_RECEIVING_DATA) {
        fprintf(stderr, "sd_write_data: not in Receiving-Data state\n");
        return;
    }
    if ((sd->card_status & (SD_ADDRESS_ERROR | SD_WP_VIOLATION)) || sd->data_refused)
        return;
    if (sd->data_offset >= sizeof sd->data)
        sd->data_offset = 0;  // another command took over mid-block: start its data afresh
    uint32_t blk_len = uint32_t(sd->blk_len);
    switch (sd->current_cmd) {
    case 24:  // WRITE_BLOCK
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = SD_STATE_PROGRAMMING;
            blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->csd[14] |= 0x40;
            sd->state = SD_STATE_TRANSFER;
        }
        break;
    case 25:  // WRITE_MULTIPLE_BLOCK
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = SD_STATE_PROGRAMMING;
            blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->data_start += blk_len;
            sd->data_offset = 0;
            // The next block is checked as soon as the current one is written. On a refusal the
            // break skips the return to receiving, so the card stays in programming until CMD12.
            if (sd->data_start + blk_len > sd->size) {
                refuse_data(sd, SD_ADDRESS_ERROR);
                break;
            }
            if (wp_protected(sd, sd->data_start)) {
                refuse_data(sd, SD_WP_VIOLATION);
                break;
            }
            sd->csd[14] |= 0x40;
            sd->state = SD_STATE_RECEIVING_DATA;
        }
        break;
    case 26:  // PROGRAM_CID
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sizeof sd->cid) {
            sd->state = SD_STATE_PROGRAMMING;
            for (size_t i = 0; i < sizeof sd->cid; i++)
                if (sd->cid[i] != sd->data[i])
                    sd->card_status |= SD_CID_CSD_OVERWRITE;
            // Programming the CID succeeds only with exactly the value it already has, so the AND
            // changes nothing.
            if (!(sd->card_status & SD_CID_CSD_OVERWRITE))
                for (size_t i = 0; i < sizeof sd->cid; i++)
                    sd->cid[i] &= sd->data[i];
            sd->state = SD_STATE_TRANSFER;
        }
        break;
    case 27:  // PROGRAM_CSD
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sizeof sd->csd) {
            sd->state = SD_STATE_PROGRAMMING;
            for (size_t i = 0; i < sizeof sd->csd; i++)
                if ((sd->csd[i] | csd_rw_mask[i]) != (sd->data[i] | csd_rw_mask[i]))
                    sd->card_status |= SD_CID_CSD_OVERWRITE;
            // These two bits can be set but not cleared again. With csd[14] at 0x40, writing 0x00
            // is refused, while 0x50 is accepted and stored as (0x40 | 0xfc) & 0x50 = 0x50.
            if (sd->csd[14] & ~sd->data[14] & 0x60)  // copy flag and permanent protection stay
                sd->card_status |= SD_CID_CSD_OVERWRITE;
            if (!(sd->card_status & SD_CID_CSD_OVERWRITE))
                for (size_t i = 0; i < sizeof sd->csd; i++)
                    sd->csd[i] = uint8_t((sd->csd[i] | csd_rw_mask[i]) & sd->data[i]);
            sd->state = SD_STATE_TRANSFER;
        }
        break;
    case 42:  // LOCK_UNLOCK
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = SD_STATE_PROGRAMMING;
            lock_command(sd);
            sd->state = SD_STATE_TRANSFER;
        }
        break;
    case 56:  // GEN_CMD
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len)
            sd->state = SD_STATE_TRANSFER;
        break;
    default:
        fprintf(stderr, "sd_write_data: unknown command\n");
        break;
    }
}

uint8_t sd_read_data(SDCardState *sd)
{
    if (!present(sd))
        return 0;
    if (sd->state != SD_STATE_SENDING_DATA) {
        fprintf(stderr, "sd_read_data: not in Sending-Data state\n");
        return 0;
    }
    if ((sd->card_status & (SD_ADDRESS_ERROR | SD_WP_VIOLATION)) || sd->data_refused)
        return 0;
    // CMD16 does not alter reads on a high-capacity card, whose blocks are always 512 bytes.
    uint32_t io_len = (sd->ocr & OCR_HIGH_CAPACITY) ? 512 : uint32_t(sd->blk_len);
    // The number alone identifies the source, although basic and application commands share
    // numbers: 13, 22 and 51 open a read phase only as application commands, 6 only as a basic
    // one.
    switch (sd->current_cmd) {
    case 6:
        return next_fixed(sd, sd->data, 64);
    case 9:
    case 10:
        return next_fixed(sd, sd->data, 16);
    case 13:
        return next_fixed(sd, sd->sd_status, sizeof sd->sd_status);
    case 22:
    case 30:
        return next_fixed(sd, sd->data, 4);
    case 51:
        return next_fixed(sd, sd->scr, sizeof sd->scr);
    case 17:
        return next_block_byte(sd, io_len, false);
    case 11:
    case 18:
        return next_block_byte(sd, io_len, true);
    case 56:
        if (sd->data_offset == 0)
            memset(sd->data, 0xec, size_t(sd->blk_len));
        return next_fixed(sd, sd->data, uint32_t(sd->blk_len));
    default:
        fprintf(stderr, "sd_read_data: unknown command\n");
        return 0;
    }
}

bool sd_sending_data(const SDCardState *sd) { return sd->state == SD_STATE_SENDING_DATA; }

void sd_set_enabled(SDCardState *sd, int enable) { sd->enable = enable; }

// Drives both lines at once with the present levels, so the board need not wait for a medium
// change to learn them.
void sd_set_callbacks(SDCardState *sd, IrqLine *readonly, IrqLine *inserted)
{
    sd->readonly_cb = readonly;
    sd->inserted_cb = inserted;
    irq_set_level(readonly, sd->bdrv ? bdrv_is_read_only(sd->bdrv) : 0);
    irq_set_level(inserted, sd->bdrv ? bdrv_is_inserted(sd->bdrv) : 0);
}

void sd_media_changed(void *opaque)
{
    SDCardState *sd = static_cast<SDCardState *>(opaque);
    int inserted = sd->bdrv && bdrv_is_inserted(sd->bdrv);
    irq_set_level(sd->inserted_cb, inserted);
    if (inserted) {
        // The reset comes first because it refreshes wp_switch from the new medium, and that value
        // is then put on the line. On removal the registers are left alone, as present already
        // keeps the card silent.
        sd_reset(sd, sd->bdrv);
        irq_set_level(sd->readonly_cb, sd->wp_switch);
    }
}
