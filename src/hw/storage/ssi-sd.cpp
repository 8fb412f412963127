// "ssi-sd": an SD card in SPI mode on an SSI bus. Command and argument bytes become card
// commands; the card's responses become SPI response tokens and data blocks with a start token.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block/drive.h"
#include "core/cutils.h"
#include "core/module.h"
#include "hw/core/ssi.h"
#include "hw/storage/sd.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

enum SSISDMode : int {
    SSI_SD_CMD = 0,
    SSI_SD_CMDARG = 1,
    SSI_SD_RESPONSE = 2,
    SSI_SD_DATA_START = 3,
    SSI_SD_DATA_READ = 4,
};

// SPI status word bits.
constexpr uint16_t SSI_SDR_LOCKED = 0x0001;
constexpr uint16_t SSI_SDR_WP_ERASE = 0x0002;
constexpr uint16_t SSI_SDR_ERROR = 0x0004;
constexpr uint16_t SSI_SDR_CC_ERROR = 0x0008;
constexpr uint16_t SSI_SDR_ECC_FAILED = 0x0010;
constexpr uint16_t SSI_SDR_WP_VIOLATION = 0x0020;
constexpr uint16_t SSI_SDR_ERASE_PARAM = 0x0040;
constexpr uint16_t SSI_SDR_OUT_OF_RANGE = 0x0080;
constexpr uint16_t SSI_SDR_IDLE = 0x0100;
constexpr uint16_t SSI_SDR_ERASE_RESET = 0x0200;
constexpr uint16_t SSI_SDR_ILLEGAL_COMMAND = 0x0400;
constexpr uint16_t SSI_SDR_COM_CRC_ERROR = 0x0800;
constexpr uint16_t SSI_SDR_ERASE_SEQ_ERROR = 0x1000;
constexpr uint16_t SSI_SDR_ADDRESS_ERROR = 0x2000;
constexpr uint16_t SSI_SDR_PARAMETER_ERROR = 0x4000;

struct SSISDState {
    SSISlave ssidev;
    int mode;
    int cmd;
    uint8_t cmdarg[4];
    uint8_t response[5];
    int arglen;        // argument bytes so far, then the response's length
    int response_pos;
    int stopping;      // one byte of delay before the response to a stop
    SDCardState *sd;
};
ODEV_CHECK_EMBEDDED(SSISDState, ssidev);

uint16_t spi_status(uint32_t card)
{
    struct Bit {
        uint32_t card;
        uint16_t spi;
    };
    static const Bit bits[] = {
        {SD_ERASE_RESET, SSI_SDR_ERASE_RESET},       {SD_ILLEGAL_COMMAND, SSI_SDR_ILLEGAL_COMMAND},
        {SD_COM_CRC_ERROR, SSI_SDR_COM_CRC_ERROR},   {SD_ERASE_SEQ_ERROR, SSI_SDR_ERASE_SEQ_ERROR},
        {SD_ADDRESS_ERROR, SSI_SDR_ADDRESS_ERROR},   {SD_CARD_IS_LOCKED, SSI_SDR_LOCKED},
        {SD_LOCK_UNLOCK_FAILED | SD_WP_ERASE_SKIP, SSI_SDR_WP_ERASE},
        {SD_ERROR, SSI_SDR_ERROR},                   {SD_CC_ERROR, SSI_SDR_CC_ERROR},
        {SD_CARD_ECC_FAILED, SSI_SDR_ECC_FAILED},    {SD_WP_VIOLATION, SSI_SDR_WP_VIOLATION},
        {SD_ERASE_PARAM, SSI_SDR_ERASE_PARAM},
        {SD_OUT_OF_RANGE | SD_CID_CSD_OVERWRITE, SSI_SDR_OUT_OF_RANGE},
    };
    uint16_t status = ((card >> 9) & 0xf) < 4 ? SSI_SDR_IDLE : 0;
    for (const Bit &b : bits)
        if (card & b.card)
            status |= b.spi;
    if (status & 0xff)
        status |= SSI_SDR_PARAMETER_ERROR;
    return status;
}

// The fifth argument byte: the command runs and its answer becomes the SPI response.
void run_command(SSISDState *s)
{
    SDRequest request;
    uint8_t answer[16];
    request.cmd = uint8_t(s->cmd);
    request.arg = uint32_t(s->cmdarg[0]) << 24 | uint32_t(s->cmdarg[1]) << 16 | uint32_t(s->cmdarg[2]) << 8 |
                  s->cmdarg[3];
    int len = sd_card_command(s->sd, &request, answer);
    if (len <= 0) {
        s->arglen = 1;
        s->response[0] = 4;  // illegal command
    } else if (s->cmd == 58) {
        s->arglen = 5;
        s->response[0] = 1;
        memcpy(&s->response[1], answer, 4);
    } else if (len != 4) {
        printf("ssi_sd: error: Unexpected response to cmd %d\n", s->cmd);
        s->arglen = 1;
        s->response[0] = 4;
    } else {
        uint32_t card = uint32_t(answer[0]) << 24 | uint32_t(answer[1]) << 16 | uint32_t(answer[2]) << 8 | answer[3];
        uint16_t status = spi_status(card);
        s->arglen = s->cmd == 13 ? 2 : 1;  // CMD13 answers the whole status word
        s->response[0] = uint8_t(status >> 8);
        s->response[1] = uint8_t(status);
    }
    s->mode = SSI_SD_RESPONSE;
    s->response_pos = 0;
}

uint32_t ssi_sd_exchange(SSISlave *dev, uint32_t val)
{
    SSISDState *s = odev_outer<SSISDState>(&dev->odev);
    // A command while data is read (CMD12, 0x4c, to stop it; 0x4d, CMD13, as well) ends the
    // data; the card answers one byte later.
    if (s->mode == SSI_SD_DATA_READ && (val == 0x4c || val == 0x4d)) {
        s->mode = SSI_SD_CMD;
        s->stopping = 1;
    }
    switch (s->mode) {
    case SSI_SD_CMD:
        if (val == 0xff)
            return 0xff;
        s->cmd = int(val & 0x3f);
        s->mode = SSI_SD_CMDARG;
        s->arglen = 0;
        return 0xff;
    case SSI_SD_CMDARG:
        if (s->arglen >= 4)
            run_command(s);
        else
            s->cmdarg[s->arglen++] = uint8_t(val);
        return 0xff;
    case SSI_SD_RESPONSE:
        if (s->stopping) {
            s->stopping = 0;
            return 0xff;
        }
        if (s->response_pos < s->arglen)
            return s->response[s->response_pos++];
        s->mode = sd_sending_data(s->sd) ? SSI_SD_DATA_START : SSI_SD_CMD;
        return 0xff;
    case SSI_SD_DATA_START:
        s->mode = SSI_SD_DATA_READ;
        return 0xfe;  // start token
    case SSI_SD_DATA_READ: {
        uint8_t byte = sd_read_data(s->sd);
        if (!sd_sending_data(s->sd))
            s->mode = SSI_SD_CMD;
        return byte;
    }
    default:
        return 0xff;
    }
}

void ssi_sd_save(StateStream *f, void *opaque)
{
    SSISDState *s = static_cast<SSISDState *>(opaque);
    stream_put_be32(f, uint32_t(s->mode));
    stream_put_be32(f, uint32_t(s->cmd));
    for (uint8_t b : s->cmdarg)
        stream_put_be32(f, b);
    for (uint8_t b : s->response)
        stream_put_be32(f, b);
    stream_put_be32(f, uint32_t(s->arglen));
    stream_put_be32(f, uint32_t(s->response_pos));
    stream_put_be32(f, uint32_t(s->stopping));
}

// The adapter's bytes (the card saves its own section). The positions are checked against the
// arrays they index before anything is taken over.
int ssi_sd_load(StateStream *f, void *opaque, int version_id)
{
    SSISDState *s = static_cast<SSISDState *>(opaque);
    if (version_id != 1)
        return -EINVAL;
    SSISDState in = *s;
    in.mode = int(stream_get_be32(f));
    in.cmd = int(stream_get_be32(f));
    for (uint8_t &b : in.cmdarg)
        b = uint8_t(stream_get_be32(f));
    for (uint8_t &b : in.response)
        b = uint8_t(stream_get_be32(f));
    in.arglen = int(stream_get_be32(f));
    in.response_pos = int(stream_get_be32(f));
    in.stopping = int(stream_get_be32(f));
    int arg_room = in.mode == SSI_SD_CMDARG ? int(sizeof in.cmdarg) : int(sizeof in.response);
    if (in.mode < SSI_SD_CMD || in.mode > SSI_SD_DATA_READ || in.arglen < 0 || in.arglen > arg_room ||
        in.response_pos < 0 || in.response_pos > int(sizeof in.response)) {
        fprintf(stderr, "ssi_sd: saved state out of range (mode %d, length %d, position %d)\n", in.mode,
                in.arglen, in.response_pos);
        return -EINVAL;
    }
    *s = in;
    return 0;
}

int ssi_sd_setup(SSISlave *dev)
{
    SSISDState *s = odev_outer<SSISDState>(&dev->odev);
    s->mode = SSI_SD_CMD;
    s->sd = sd_card_new(odev_next_interface_drive(&dev->odev, IF_SD), 1);
    savevm_register_section("ssi_sd", -1, 1, ssi_sd_save, ssi_sd_load, s);
    return 0;
}

SSISlaveKind ssi_sd_kind = {
    .odev = {.name = "ssi-sd", .size = sizeof(SSISDState)},
    .init = ssi_sd_setup,
    .transfer = ssi_sd_exchange,
};

void ssi_sd_register() { ssi_register_slave(&ssi_sd_kind); }

__attribute__((constructor)) void ssi_sd_module() { module_init_add(ssi_sd_register, MODULE_INIT_DEVICE); }

}  // namespace
