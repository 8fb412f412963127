// An SD memory card over a block device: its registers, state machine, basic and application
// commands, byte-wise data through a block buffer, write-protect groups and the password lock. A
// card controller calls sd_card_command one command at a time and moves data a byte at a time;
// "ssi-sd" wraps a card in SPI mode for an SSI bus. Each card saves its own state. Main thread
// only.
#pragma once

#include <cstdint>

struct BlockDeviceState;
struct IrqLine;
struct StateDescription;

// Card status bits.
constexpr uint32_t SD_OUT_OF_RANGE = 1u << 31;
constexpr uint32_t SD_ADDRESS_ERROR = 1u << 30;
constexpr uint32_t SD_BLOCK_LEN_ERROR = 1u << 29;
constexpr uint32_t SD_ERASE_SEQ_ERROR = 1u << 28;
constexpr uint32_t SD_ERASE_PARAM = 1u << 27;
constexpr uint32_t SD_WP_VIOLATION = 1u << 26;
constexpr uint32_t SD_CARD_IS_LOCKED = 1u << 25;
constexpr uint32_t SD_LOCK_UNLOCK_FAILED = 1u << 24;
constexpr uint32_t SD_COM_CRC_ERROR = 1u << 23;
constexpr uint32_t SD_ILLEGAL_COMMAND = 1u << 22;
constexpr uint32_t SD_CARD_ECC_FAILED = 1u << 21;
constexpr uint32_t SD_CC_ERROR = 1u << 20;
constexpr uint32_t SD_ERROR = 1u << 19;
constexpr uint32_t SD_CID_CSD_OVERWRITE = 1u << 16;
constexpr uint32_t SD_WP_ERASE_SKIP = 1u << 15;
constexpr uint32_t SD_ERASE_RESET = 1u << 13;
constexpr uint32_t SD_CURRENT_STATE = 0xfu << 9;
constexpr uint32_t SD_READY_FOR_DATA = 1u << 8;
constexpr uint32_t SD_APP_CMD = 1u << 5;

enum SDCardMode : int {
    SD_MODE_INACTIVE = 0,
    SD_MODE_IDENTIFICATION = 1,
    SD_MODE_DATA_TRANSFER = 2,
};

enum SDCardStateValue : int {
    SD_STATE_INACTIVE = -1,
    SD_STATE_IDLE = 0,
    SD_STATE_READY = 1,
    SD_STATE_IDENTIFICATION = 2,
    SD_STATE_STANDBY = 3,
    SD_STATE_TRANSFER = 4,
    SD_STATE_SENDING_DATA = 5,
    SD_STATE_RECEIVING_DATA = 6,
    SD_STATE_PROGRAMMING = 7,
    SD_STATE_DISCONNECT = 8,
};

struct SDRequest {
    uint8_t cmd;
    uint32_t arg;
};

struct SDCardState {
    int mode;   // SDCardMode, from the state before each command
    int state;  // SDCardStateValue
    uint32_t ocr;
    uint8_t scr[8];
    uint8_t cid[16];
    uint8_t csd[16];
    uint16_t rca;
    uint32_t card_status;
    uint8_t sd_status[64];
    uint32_t vhs;  // the accepted voltage (CMD8's argument)
    int wp_switch;
    int *wp_groups;  // one per 2 MB group, plus one
    uint32_t wp_group_count;
    uint64_t size;   // image bytes + 1
    int blk_len;
    uint32_t erase_start;
    uint32_t erase_end;
    uint8_t pwd[16];
    int pwd_len;
    int function_group[6];
    int spi;
    int current_cmd;
    int blk_written;
    uint64_t data_start;
    uint32_t data_offset;
    int data_refused;  // the transfer hit the card's end or a protected group: no more data
    uint8_t data[512];
    IrqLine *readonly_cb;
    IrqLine *inserted_cb;
    BlockDeviceState *bdrv;
    uint8_t *buf;  // 512-byte aligned sector buffer
    int enable;
};

// The SD command CRC (x^7 + x^3 + 1, most significant bit first) of len bytes.
uint8_t sd_crc7(const uint8_t *message, int len);

// The card's saved state ("sd_card", one section per card, registered by sd_card_new).
extern const StateDescription vmstate_sd_card;

SDCardState *sd_card_new(BlockDeviceState *bs, int is_spi);
void sd_card_free(SDCardState *sd);
// The response length: 0, 4 or 16 bytes in response.
int sd_card_command(SDCardState *sd, const SDRequest *req, uint8_t *response);
void sd_write_data(SDCardState *sd, uint8_t value);
uint8_t sd_read_data(SDCardState *sd);
bool sd_sending_data(const SDCardState *sd);
void sd_set_enabled(SDCardState *sd, int enable);
void sd_set_callbacks(SDCardState *sd, IrqLine *readonly, IrqLine *inserted);
void sd_media_changed(void *opaque);
