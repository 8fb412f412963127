// The ESP SCSI host adapter: register file and FIFO, the command register's sequences, DMA moves
// through the board's callbacks, SCSI completions and the "esp" saved state.
#include "hw/scsi/esp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "core/module.h"
#include "exec/ioport.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

namespace {

ESPState *esp_of_bus(SCSIBus *bus)
{
    return reinterpret_cast<ESPState *>(reinterpret_cast<char *>(bus) - offsetof(ESPState, bus));
}

void esp_raise_irq(ESPState *s)
{
    if (!(s->rregs[ESP_RSTAT] & ESP_STAT_INT)) {
        s->rregs[ESP_RSTAT] |= ESP_STAT_INT;
        irq_raise(s->irq);
    }
}

void esp_lower_irq(ESPState *s)
{
    if (s->rregs[ESP_RSTAT] & ESP_STAT_INT) {
        s->rregs[ESP_RSTAT] &= uint8_t(~ESP_STAT_INT);
        irq_lower(s->irq);
    }
}

uint32_t transfer_count(const ESPState *s) { return s->rregs[ESP_TCLO] | uint32_t(s->rregs[ESP_TCMID]) << 8; }

// Reads from the board's DMA engine; without one nothing moves (the buffer is left as it was).
void dma_read(ESPState *s, uint8_t *buf, uint32_t len, const char *what)
{
    if (!s->dma_memory_read) {
        printf("ESP ERROR: %s: no DMA engine to read from\n", what);
        return;
    }
    s->dma_memory_read(s->dma_opaque, buf, int(len));
}

void dma_write(ESPState *s, uint8_t *buf, uint32_t len, const char *what)
{
    if (!s->dma_memory_write) {
        printf("ESP ERROR: %s: no DMA engine to write to\n", what);
        return;
    }
    s->dma_memory_write(s->dma_opaque, buf, int(len));
}

// Fetches the bytes of a select command into buf (room bytes at most) and picks the target;
// returns the length, 0 when there is no command or no target.
uint32_t get_cmd(ESPState *s, uint8_t *buf, uint32_t room)
{
    int target = s->wregs[ESP_WBUSID] & 7;
    uint32_t len;
    memset(buf, 0, room);
    if (s->dma) {
        // Longer commands than the buffer are cut: no CDB is longer than 16 bytes.
        len = std::min(transfer_count(s), room);
        dma_read(s, buf, len, "get_cmd");
    } else {
        len = std::min({uint32_t(std::max(s->ti_size, 0)), room, uint32_t(ESP_FIFO_SIZE)});
        memcpy(buf, s->ti_buf, len);
        buf[0] = 0;
    }
    s->ti_size = 0;
    s->ti_rptr = 0;
    s->ti_wptr = 0;
    if (s->current_dev) {
        // A new command before the old one finished: the old one is cancelled.
        s->current_dev->info->cancel_io(s->current_dev, 0);
        s->async_len = 0;
    }
    if (target >= ESP_MAX_DEVS || !s->bus.devs[target]) {
        s->rregs[ESP_RSTAT] = 0;
        s->rregs[ESP_RINTR] = ESP_INTR_DC;
        s->rregs[ESP_RSEQ] = ESP_SEQ_0;
        esp_raise_irq(s);
        return 0;
    }
    s->current_dev = s->bus.devs[target];
    return len;
}

// Starts the CDB of len bytes on the current target.
void do_busid_cmd(ESPState *s, const uint8_t *bytes, uint32_t len, int lun)
{
    if (!s->current_dev) {
        s->rregs[ESP_RSTAT] = 0;
        s->rregs[ESP_RINTR] = ESP_INTR_DC;
        s->rregs[ESP_RSEQ] = ESP_SEQ_0;
        esp_raise_irq(s);
        return;
    }
    // The target reads as many CDB bytes as its opcode group names: give it a full 16.
    uint8_t cdb[16] = {};
    memcpy(cdb, bytes, len < sizeof cdb ? len : sizeof cdb);
    int32_t datalen = s->current_dev->info->send_command(s->current_dev, 0, cdb, lun);
    s->ti_size = datalen;
    if (datalen != 0 && s->current_dev) {
        s->rregs[ESP_RSTAT] = ESP_STAT_TC;
        s->dma_left = 0;
        s->dma_counter = 0;
        if (datalen > 0) {
            s->rregs[ESP_RSTAT] |= ESP_STAT_DI;
            s->current_dev->info->read_data(s->current_dev, 0);
        } else {
            s->rregs[ESP_RSTAT] |= ESP_STAT_DO;
            s->current_dev->info->write_data(s->current_dev, 0);
        }
    }
    s->rregs[ESP_RINTR] = ESP_INTR_BS | ESP_INTR_FC;
    s->rregs[ESP_RSEQ] = ESP_SEQ_CD;
    esp_raise_irq(s);
}

// Identify byte first (its low bits the LUN), the CDB after it.
void do_cmd(ESPState *s, const uint8_t *buf, uint32_t len)
{
    if (!len) {
        do_busid_cmd(s, buf, 0, 0);
        return;
    }
    do_busid_cmd(s, buf + 1, len - 1, buf[0] & 7);
}

void handle_satn(ESPState *s)
{
    uint8_t buf[ESP_FETCH_SIZE];
    uint32_t len = get_cmd(s, buf, sizeof buf);
    if (len)
        do_cmd(s, buf, len);
}

void handle_s_without_atn(ESPState *s)
{
    uint8_t buf[ESP_FETCH_SIZE];
    uint32_t len = get_cmd(s, buf, sizeof buf);
    if (len)
        do_busid_cmd(s, buf, len, 0);
}

void handle_satn_stop(ESPState *s)
{
    s->cmdlen = get_cmd(s, s->cmdbuf, sizeof s->cmdbuf);
    if (s->cmdlen) {
        s->do_cmd = 1;
        s->rregs[ESP_RSTAT] = ESP_STAT_TC | ESP_STAT_CD;
        s->rregs[ESP_RINTR] = ESP_INTR_BS | ESP_INTR_FC;
        s->rregs[ESP_RSEQ] = ESP_SEQ_CD;
        esp_raise_irq(s);
    }
}

// The collected select-with-ATN-and-stop command starts.
void run_collected_cmd(ESPState *s)
{
    uint32_t len = s->cmdlen;
    s->ti_size = 0;
    s->cmdlen = 0;
    s->do_cmd = 0;
    do_cmd(s, s->cmdbuf, len);
}

void write_response(ESPState *s)
{
    s->ti_buf[0] = uint8_t(s->sense);
    s->ti_buf[1] = 0;
    if (s->dma) {
        dma_write(s, s->ti_buf, 2, "write_response");
        s->rregs[ESP_RSTAT] = ESP_STAT_TC | ESP_STAT_ST;
        s->rregs[ESP_RINTR] = ESP_INTR_BS | ESP_INTR_FC;
        s->rregs[ESP_RSEQ] = ESP_SEQ_CD;
    } else {
        s->ti_size = 2;
        s->ti_rptr = 0;
        s->ti_wptr = 0;
        s->rregs[ESP_RFLAGS] = 2;
    }
    esp_raise_irq(s);
}

void esp_dma_done(ESPState *s)
{
    s->rregs[ESP_RSTAT] |= ESP_STAT_TC;
    s->rregs[ESP_RINTR] = ESP_INTR_BS;
    s->rregs[ESP_RSEQ] = 0;
    s->rregs[ESP_RFLAGS] = 0;
    s->rregs[ESP_TCLO] = 0;
    s->rregs[ESP_TCMID] = 0;
    esp_raise_irq(s);
}

void esp_do_dma(ESPState *s)
{
    uint32_t len = s->dma_left;
    if (s->do_cmd) {
        // The CDB after the identify byte, cut at what the command buffer has room for.
        uint32_t room = s->cmdlen < sizeof s->cmdbuf ? uint32_t(sizeof s->cmdbuf) - s->cmdlen : 0;
        uint32_t n = len < room ? len : room;
        dma_read(s, s->cmdbuf + s->cmdlen, n, "esp_do_dma");
        s->cmdlen += n;
        run_collected_cmd(s);
        return;
    }
    if (s->async_len == 0 || !s->current_dev || !s->async_buf)
        return;  // resumes when the target reports data
    bool to_device = s->ti_size < 0;
    if (len > s->async_len)
        len = s->async_len;
    if (to_device)
        dma_read(s, s->async_buf, len, "esp_do_dma");
    else
        dma_write(s, s->async_buf, len, "esp_do_dma");
    s->dma_left -= len;
    s->async_buf += len;
    s->async_len -= len;
    if (to_device)
        s->ti_size += int32_t(len);
    else
        s->ti_size -= int32_t(len);
    if (s->async_len == 0) {
        if (to_device) {
            s->current_dev->info->write_data(s->current_dev, 0);
        } else {
            s->current_dev->info->read_data(s->current_dev, 0);
            if (s->dma_left == 0 && s->ti_size > 0)
                esp_dma_done(s);
        }
    } else {
        esp_dma_done(s);
    }
}

void esp_command_complete(SCSIBus *bus, int reason, uint32_t tag, uint32_t arg)
{
    (void)tag;
    ESPState *s = esp_of_bus(bus);
    if (reason == SCSI_REASON_DONE) {
        s->ti_size = 0;
        s->dma_left = 0;
        s->async_len = 0;
        s->async_buf = nullptr;
        s->sense = arg;
        s->rregs[ESP_RSTAT] = ESP_STAT_ST;
        esp_dma_done(s);
        s->current_dev = nullptr;
        return;
    }
    if (!s->current_dev)
        return;
    s->async_len = arg;
    s->async_buf = s->current_dev->info->get_buf(s->current_dev, 0);
    if (s->dma_left)
        esp_do_dma(s);
    else if (s->dma_counter != 0 && s->ti_size <= 0)
        // The last part of a DMA transfer: its completion interrupt comes now.
        esp_dma_done(s);
}

void handle_ti(ESPState *s)
{
    uint32_t dmalen = transfer_count(s);
    if (dmalen == 0)
        dmalen = 0x10000;
    s->dma_counter = dmalen;
    uint32_t minlen;
    if (s->do_cmd) {
        minlen = dmalen < ESP_FETCH_SIZE ? dmalen : ESP_FETCH_SIZE;
    } else {
        // ti_size is never INT32_MIN (the load refuses it), so its magnitude fits.
        uint32_t left = s->ti_size < 0 ? uint32_t(-s->ti_size) : uint32_t(s->ti_size);
        minlen = dmalen < left ? dmalen : left;
    }
    if (s->dma) {
        s->dma_left = minlen;
        s->rregs[ESP_RSTAT] &= uint8_t(~ESP_STAT_TC);
        esp_do_dma(s);
    } else if (s->do_cmd) {
        run_collected_cmd(s);
    }
}

void esp_command(ESPState *s, uint32_t value)
{
    s->rregs[ESP_CMD] = uint8_t(value);
    if (value & 0x80) {
        s->dma = 1;
        s->rregs[ESP_TCLO] = s->wregs[ESP_TCLO];
        s->rregs[ESP_TCMID] = s->wregs[ESP_TCMID];
    } else {
        s->dma = 0;
    }
    switch (value & 0x7f) {
    case 0x00:
        break;
    case 0x01:  // flush FIFO
        s->rregs[ESP_RINTR] = ESP_INTR_FC;
        s->rregs[ESP_RSEQ] = 0;
        s->rregs[ESP_RFLAGS] = 0;
        break;
    case 0x02:
        esp_chip_reset(s);
        break;
    case 0x03:  // bus reset
        s->rregs[ESP_RINTR] = ESP_INTR_RST;
        if (!(s->wregs[ESP_CFG1] & ESP_CFG1_RESREPT))
            esp_raise_irq(s);
        break;
    case 0x10:
        handle_ti(s);
        break;
    case 0x11:  // initiator command complete
        write_response(s);
        s->rregs[ESP_RINTR] = ESP_INTR_FC;
        s->rregs[ESP_RSTAT] |= ESP_STAT_MI;
        break;
    case 0x12:  // message accepted
        s->rregs[ESP_RINTR] = ESP_INTR_DC;
        s->rregs[ESP_RSEQ] = 0;
        s->rregs[ESP_RFLAGS] = 0;
        esp_raise_irq(s);
        break;
    case 0x18:  // transfer pad
        s->rregs[ESP_RSTAT] = ESP_STAT_TC;
        s->rregs[ESP_RINTR] = ESP_INTR_FC;
        s->rregs[ESP_RSEQ] = 0;
        break;
    case 0x1a:  // set ATN
        break;
    case 0x41:
        handle_s_without_atn(s);
        break;
    case 0x42:
        handle_satn(s);
        break;
    case 0x43:
        handle_satn_stop(s);
        break;
    case 0x44:  // enable selection
        s->rregs[ESP_RINTR] = 0;
        break;
    default:
        printf("ESP ERROR: %s: Unhandled ESP command (%2.2x)\n", "esp_mem_writeb", value);
        break;
    }
}

void esp_mem_writel(void *opaque, uint64_t addr, uint32_t value) { esp_mem_writeb(opaque, addr, value & 0xff); }

void esp_gpio_reset(void *opaque, int n, int level)
{
    (void)n;
    if (level)
        esp_chip_reset(odev_outer<ESPState>(static_cast<DeviceState *>(opaque)));
}

void esp_odev_reset(DeviceState *dev) { esp_chip_reset(odev_outer<ESPState>(dev)); }

int esp_init1(SysBusDevice *dev)
{
    ESPState *s = odev_outer<ESPState>(&dev->odev);
    sysbus_init_irq(dev, &s->irq);
    ORVA_ASSERT(s->it_shift != -1);
    static constexpr IoMemReadFn reads[3] = {esp_mem_readb, nullptr, nullptr};
    static constexpr IoMemWriteFn writes[3] = {esp_mem_writeb, nullptr, esp_mem_writel};
    s->io_slot = io_mem_register(reads, writes, s);
    sysbus_init_mmio(dev, uint64_t(ESP_REGS) << s->it_shift, s->io_slot);
    odev_init_gpio_in(&dev->odev, esp_gpio_reset, 1);
    scsi_bus_create(&s->bus, &dev->odev, 0, ESP_MAX_DEVS, esp_command_complete);
    scsi_bus_legacy_attach(&s->bus);
    return 0;
}

// What a stream may carry: FIFO positions inside the FIFO, a command inside its buffer, and a
// transfer size whose magnitude fits (handle_ti negates it).
int esp_post_load(void *opaque, int version_id)
{
    (void)version_id;
    ESPState *s = static_cast<ESPState *>(opaque);
    if (s->ti_rptr > ESP_FIFO_SIZE || s->ti_wptr > ESP_FIFO_SIZE || s->ti_rptr > s->ti_wptr ||
        s->cmdlen > ESP_CMDBUF_SIZE || s->ti_size == INT32_MIN) {
        fprintf(stderr, "esp: saved state out of range (ti_size %d, ti_rptr %u, ti_wptr %u, cmdlen %u)\n",
                s->ti_size, s->ti_rptr, s->ti_wptr, s->cmdlen);
        return -1;
    }
    return 0;
}

using namespace pcfield;

const StateField esp_fields[] = {
    buffer("rregs", offsetof(ESPState, rregs), ESP_REGS),
    buffer("wregs", offsetof(ESPState, wregs), ESP_REGS),
    i32("ti_size", offsetof(ESPState, ti_size)),
    u32("ti_rptr", offsetof(ESPState, ti_rptr)),
    u32("ti_wptr", offsetof(ESPState, ti_wptr)),
    buffer("ti_buf", offsetof(ESPState, ti_buf), ESP_FIFO_SIZE),
    u32("sense", offsetof(ESPState, sense)),
    u32("dma", offsetof(ESPState, dma)),
    buffer("cmdbuf", offsetof(ESPState, cmdbuf), ESP_CMDBUF_SIZE),
    u32("cmdlen", offsetof(ESPState, cmdlen)),
    u32("do_cmd", offsetof(ESPState, do_cmd)),
    u32("dma_left", offsetof(ESPState, dma_left)),
    {},
};

}  // namespace

const StateDescription vmstate_esp = {
    .name = "esp", .version_id = 3, .minimum_version_id = 3, .minimum_version_id_old = 3,
    .post_load = esp_post_load, .fields = esp_fields};

void esp_chip_reset(ESPState *s)
{
    esp_lower_irq(s);
    memset(s->rregs, 0, sizeof s->rregs);
    memset(s->wregs, 0, sizeof s->wregs);
    s->rregs[ESP_RES3] = 4;  // chip identification
    s->ti_size = 0;
    s->ti_rptr = 0;
    s->ti_wptr = 0;
    s->dma = 0;
    s->do_cmd = 0;
    s->rregs[ESP_CFG1] = 7;
}

uint32_t esp_mem_readb(void *opaque, uint64_t addr)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    uint32_t saddr = uint32_t(addr >> s->it_shift) & (ESP_REGS - 1);
    switch (saddr) {
    case ESP_FIFO:
        if (s->ti_size > 0) {
            s->ti_size--;
            if ((s->rregs[ESP_RSTAT] & ESP_STAT_PIO_MASK) == 0) {
                printf("ESP ERROR: %s: PIO data read not implemented\n", "esp_mem_readb");
                s->rregs[ESP_FIFO] = 0;
            } else if (s->ti_rptr < ESP_FIFO_SIZE) {
                s->rregs[ESP_FIFO] = s->ti_buf[s->ti_rptr++];
            } else {
                s->rregs[ESP_FIFO] = 0;  // nothing is read past the FIFO
            }
            esp_raise_irq(s);
        }
        if (s->ti_size == 0) {
            s->ti_rptr = 0;
            s->ti_wptr = 0;
        }
        break;
    case ESP_RINTR: {
        uint8_t old = s->rregs[ESP_RINTR];
        s->rregs[ESP_RINTR] = 0;
        s->rregs[ESP_RSTAT] &= uint8_t(~ESP_STAT_TC);
        s->rregs[ESP_RSEQ] = ESP_SEQ_CD;
        esp_lower_irq(s);
        return old;
    }
    default:
        break;
    }
    return s->rregs[saddr];
}

void esp_mem_writeb(void *opaque, uint64_t addr, uint32_t value)
{
    ESPState *s = static_cast<ESPState *>(opaque);
    uint64_t saddr = addr >> s->it_shift;
    value &= 0xff;
    if (saddr >= ESP_REGS) {
        printf("ESP ERROR: %s: invalid write of 0x%02x at [0x%x]\n", "esp_mem_writeb", value, unsigned(saddr));
        return;
    }
    switch (saddr) {
    case ESP_TCLO:
    case ESP_TCMID:
        s->rregs[ESP_RSTAT] &= uint8_t(~ESP_STAT_TC);
        break;
    case ESP_FIFO:
        if (s->do_cmd) {
            if (s->cmdlen < sizeof s->cmdbuf)
                s->cmdbuf[s->cmdlen++] = uint8_t(value);
            // Bytes past the command buffer are dropped: no CDB is longer.
        } else if (s->ti_size == ESP_FIFO_SIZE - 1 || s->ti_wptr >= ESP_FIFO_SIZE) {
            printf("ESP ERROR: %s: fifo overrun\n", "esp_mem_writeb");
        } else {
            s->ti_size++;
            s->ti_buf[s->ti_wptr++] = uint8_t(value);
        }
        break;
    case ESP_CMD:
        esp_command(s, value);
        break;
    case ESP_CFG1:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        s->rregs[saddr] = uint8_t(value);
        break;
    default:
        break;
    }
    s->wregs[saddr] = uint8_t(value);
}

namespace {

SysBusDeviceKind esp_kind = {
    .odev = {
        .name = "esp",
        .size = sizeof(ESPState),
        .no_user = 1,
        .reset = esp_odev_reset,
        .vmsd = &vmstate_esp,
    },
    .init = esp_init1,
};

void esp_register_kinds() { sysbus_register_withprop(&esp_kind); }

__attribute__((constructor)) void esp_module() { module_init_add(esp_register_kinds, MODULE_INIT_DEVICE); }

}  // namespace

ESPState *esp_create(uint64_t addr, int it_shift, ESPDMAMemoryFn dma_memory_read,
                     ESPDMAMemoryFn dma_memory_write, void *dma_opaque, IrqLine *irq, IrqLine **reset)
{
    DeviceState *dev = odev_create(nullptr, "esp");
    ESPState *s = odev_outer<ESPState>(dev);
    s->dma_memory_read = dma_memory_read;
    s->dma_memory_write = dma_memory_write;
    s->dma_opaque = dma_opaque;
    s->it_shift = it_shift;
    odev_init_or_exit(dev);
    SysBusDevice *sb = sysbus_from_odev(dev);
    sysbus_connect_irq(sb, 0, irq);
    sysbus_mmio_map(sb, 0, addr);
    if (reset)
        *reset = odev_get_gpio_in(dev, 0);
    return s;
}
