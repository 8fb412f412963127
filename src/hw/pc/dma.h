// The PC's two cascaded 8237A DMA controllers (8-bit channels 0-3 at ports 0x00-0x0f, 16-bit
// channels 4-7 at 0xc0-0xdf, page registers at 0x81-0x8f) and the channel functions through
// which a device that owns a channel moves its data. The controllers only hold what the guest
// programmed: the device's transfer handler, called while its request is raised and the channel
// unmasked, copies bytes at the channel's address and reports how far it got. Terminal count
// status, the mode's transfer type and auto-initialisation are the device's business.
#pragma once

#include <cstdint>

struct BottomHalf;

// Called with (opaque, channel 0-7, position, size in bytes); returns the new position.
using IsaDmaTransferHandler = int (*)(void *opaque, int nchan, int dma_pos, int dma_len);

enum : int { DMA_ADDR = 0, DMA_COUNT = 1 };

struct DmaChannel {
    int32_t now[2];   // current address (shifted left by one on 16-bit channels), position
    uint16_t base[2]; // base address and count as the guest wrote them
    uint8_t mode;
    uint8_t page;
    uint8_t pageh;
    uint8_t dack;
    uint8_t eop;
    IsaDmaTransferHandler transfer_handler;
    void *opaque;
    uint8_t unregistered_reported;  // the default handler's line is printed once per channel
};

struct DmaController {
    uint8_t status;    // bits 0-3 terminal count, 4-7 requests
    uint8_t command;
    uint8_t mask;
    uint8_t flip_flop;
    int32_t dshift;    // 0 on controller 0, 1 on controller 1
    DmaChannel regs[4];
    uint8_t command_reported;  // the unsupported-command line is printed once per controller
};

struct IsaDmaState {
    DmaController controllers[2];
    BottomHalf *bh;
    int running;  // a handler that changes requests does not run the channels again inside itself
};

// The controllers isa_dma_create made; none before.
extern IsaDmaState *isa_dma;

// dma.cpp
void isa_dma_create(int high_page_enable);
void isa_dma_set_channel_handler(int nchan, IsaDmaTransferHandler handler, void *opaque);
int isa_dma_channel_mode(int nchan);
void isa_dma_hold_dreq(int nchan);
void isa_dma_release_dreq(int nchan);
// Copies between the buffer and guest memory at the channel's address plus pos; in
// address-decrement mode the block [address - pos - len, address - pos) is used, the buffer's
// first byte at its top.
int isa_dma_read_guest(int nchan, void *buf, int pos, int len);
int isa_dma_write_guest(int nchan, const void *buf, int pos, int len);
// Makes the executing CPU leave its loop so that the main loop runs the channels soon.
void isa_dma_kick_cpu();
// Runs every unmasked channel with a raised request once.
void isa_dma_run();
