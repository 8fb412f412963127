// The ESP (NCR 53C9x family) system-bus SCSI host adapter: sixteen byte-wide registers, a 16-byte
// FIFO, whole selection and transfer sequences run by its command register, and an external DMA
// engine the board reaches through two callbacks. No PC board creates it; boards that do call
// esp_create. Main thread only.
#pragma once

#include <cstdint>

#include "hw/core/sysbus.h"
#include "hw/scsi/scsi.h"

struct IrqLine;

// Board-supplied DMA engine: copies length bytes from the engine into buf, or out of buf.
using ESPDMAMemoryFn = void (*)(void *opaque, uint8_t *buf, int length);

constexpr int ESP_REGS = 16;
constexpr int ESP_FIFO_SIZE = 16;
constexpr int ESP_CMDBUF_SIZE = 16;
constexpr int ESP_FETCH_SIZE = 32;  // a command fetched for the select commands (identify + CDB)
constexpr int ESP_MAX_DEVS = 7;

// Register indices (offset >> register shift).
enum ESPRegister : int {
    ESP_TCLO = 0,
    ESP_TCMID = 1,
    ESP_FIFO = 2,
    ESP_CMD = 3,
    ESP_RSTAT = 4,   // read: status; write: destination bus id
    ESP_RINTR = 5,   // read: interrupt; write: select time-out
    ESP_RSEQ = 6,    // read: sequence step; write: synchronous period
    ESP_RFLAGS = 7,  // read: FIFO flags; write: synchronous offset
    ESP_CFG1 = 8,
    ESP_WCCF = 9,
    ESP_WTEST = 10,
    ESP_CFG2 = 11,
    ESP_RES3 = 14,   // reads the chip identification after reset
};
constexpr int ESP_WBUSID = ESP_RSTAT;

// Status register bits.
constexpr uint8_t ESP_STAT_DO = 0x00;
constexpr uint8_t ESP_STAT_DI = 0x01;
constexpr uint8_t ESP_STAT_CD = 0x02;
constexpr uint8_t ESP_STAT_ST = 0x03;
constexpr uint8_t ESP_STAT_MI = 0x07;
constexpr uint8_t ESP_STAT_PIO_MASK = 0x06;
constexpr uint8_t ESP_STAT_TC = 0x10;
constexpr uint8_t ESP_STAT_INT = 0x80;

// Interrupt register bits.
constexpr uint8_t ESP_INTR_FC = 0x08;
constexpr uint8_t ESP_INTR_BS = 0x10;
constexpr uint8_t ESP_INTR_DC = 0x20;
constexpr uint8_t ESP_INTR_RST = 0x80;

constexpr uint8_t ESP_SEQ_0 = 0;
constexpr uint8_t ESP_SEQ_CD = 4;
constexpr uint8_t ESP_CFG1_RESREPT = 0x40;

struct ESPState {
    SysBusDevice busdev;
    int it_shift;  // registers at offset index << it_shift; -1 is invalid
    IrqLine *irq;
    int io_slot;
    uint8_t rregs[ESP_REGS];
    uint8_t wregs[ESP_REGS];
    int32_t ti_size;  // FIFO bytes, or in a data phase the bytes left (> 0 from the target)
    uint32_t ti_rptr, ti_wptr;
    uint8_t ti_buf[ESP_FIFO_SIZE];
    uint32_t sense;
    uint32_t dma;
    SCSIBus bus;
    SCSIDevice *current_dev;
    uint8_t cmdbuf[ESP_CMDBUF_SIZE];
    uint32_t cmdlen;
    uint32_t do_cmd;
    uint32_t dma_left;
    uint32_t dma_counter;
    uint8_t *async_buf;
    uint32_t async_len;
    ESPDMAMemoryFn dma_memory_read;
    ESPDMAMemoryFn dma_memory_write;
    void *dma_opaque;
};
ODEV_CHECK_EMBEDDED(ESPState, busdev);

extern const StateDescription vmstate_esp;

uint32_t esp_mem_readb(void *opaque, uint64_t addr);
void esp_mem_writeb(void *opaque, uint64_t addr, uint32_t value);
void esp_chip_reset(ESPState *s);

// Creates an "esp" on the main system bus with its DMA hooks and register shift, maps its
// registers at addr, connects its interrupt and returns its reset input through reset.
ESPState *esp_create(uint64_t addr, int it_shift, ESPDMAMemoryFn dma_memory_read,
                     ESPDMAMemoryFn dma_memory_write, void *dma_opaque, IrqLine *irq, IrqLine **reset);
