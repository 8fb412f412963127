// The VMware SVGA II adapter ("vmware-svga", 15ad:0405) on the VGA core: the index/value register
// pair, the command FIFO with update, rectangle fill and copy and cursor definition, and the
// hardware cursor through the display hub's hooks. Not modelled: palettes in SVGA mode, alpha
// cursors, glyphs, raster-operation fills and copies (skipped with a message).
#pragma once

#include <cstdint>

#include "hw/display/vga.h"

struct PCIBusState;
struct StateDescription;

constexpr uint32_t SVGA_FIFO_SIZE = 0x10000;
constexpr int SVGA_SCRATCH_SIZE = 32768;
constexpr int SVGA_REDRAW_QUEUE = 512;
constexpr int SVGA_MAX_WIDTH = 2360;
constexpr int SVGA_MAX_HEIGHT = 1770;
constexpr uint32_t SVGA_CURSOR_MASK_WORDS = 1024;
constexpr uint32_t SVGA_CURSOR_IMAGE_WORDS = 4096;
constexpr uint32_t SVGA_CURSOR_PIXELS = 2048;  // what the hub's cursor hook takes

// FIFO words at the start of the region.
enum SVGAFifoReg : int { SVGA_FIFO_MIN = 0, SVGA_FIFO_MAX = 1, SVGA_FIFO_NEXT_CMD = 2, SVGA_FIFO_STOP = 3 };

enum SVGAReg : int {
    SVGA_REG_ID = 0,
    SVGA_REG_ENABLE = 1,
    SVGA_REG_WIDTH = 2,
    SVGA_REG_HEIGHT = 3,
    SVGA_REG_MAX_WIDTH = 4,
    SVGA_REG_MAX_HEIGHT = 5,
    SVGA_REG_DEPTH = 6,
    SVGA_REG_BITS_PER_PIXEL = 7,
    SVGA_REG_PSEUDOCOLOR = 8,
    SVGA_REG_RED_MASK = 9,
    SVGA_REG_GREEN_MASK = 10,
    SVGA_REG_BLUE_MASK = 11,
    SVGA_REG_BYTES_PER_LINE = 12,
    SVGA_REG_FB_START = 13,
    SVGA_REG_FB_OFFSET = 14,
    SVGA_REG_VRAM_SIZE = 15,
    SVGA_REG_FB_SIZE = 16,
    SVGA_REG_CAPABILITIES = 17,
    SVGA_REG_MEM_START = 18,
    SVGA_REG_MEM_SIZE = 19,
    SVGA_REG_CONFIG_DONE = 20,
    SVGA_REG_SYNC = 21,
    SVGA_REG_BUSY = 22,
    SVGA_REG_GUEST_ID = 23,
    SVGA_REG_CURSOR_ID = 24,
    SVGA_REG_CURSOR_X = 25,
    SVGA_REG_CURSOR_Y = 26,
    SVGA_REG_CURSOR_ON = 27,
    SVGA_REG_HOST_BITS_PER_PIXEL = 28,
    SVGA_REG_SCRATCH_SIZE = 29,
    SVGA_REG_MEM_REGS = 30,
    SVGA_REG_NUM_DISPLAYS = 31,
    SVGA_REG_PITCHLOCK = 32,
    SVGA_PALETTE_BASE = 0x400,
    SVGA_SCRATCH_BASE = 0x700,
};

enum SVGACmd : uint32_t {
    SVGA_CMD_UPDATE = 1,
    SVGA_CMD_RECT_FILL = 2,
    SVGA_CMD_RECT_COPY = 3,
    SVGA_CMD_RECT_ROP_FILL = 13,
    SVGA_CMD_RECT_ROP_COPY = 14,
    SVGA_CMD_DEFINE_CURSOR = 19,
    SVGA_CMD_DEFINE_ALPHA_CURSOR = 22,
    SVGA_CMD_DRAW_GLYPH_CLIPPED = 24,
    SVGA_CMD_UPDATE_VERBOSE = 25,
    SVGA_CMD_SURFACE_ALPHA_BLEND = 28,
};

constexpr uint32_t SVGA_CAP_RECT_FILL = 0x01;
constexpr uint32_t SVGA_CAP_RECT_COPY = 0x02;
constexpr uint32_t SVGA_CAP_CURSOR = 0x20;
constexpr uint32_t SVGA_CAP_CURSOR_BYPASS = 0x40;
constexpr uint32_t SVGA_CAP_CURSOR_BYPASS_2 = 0x80;

struct SVGARect {
    int32_t x, y, w, h;
};

struct SVGAState {
    VGAState vga;
    int32_t width, height;          // -1 until the refresh adopts the requested mode
    int32_t new_width, new_height;  // requested by the guest
    int32_t depth, bytes_pp;        // fixed at creation from the display surface
    int32_t enable, config;
    int32_t cursor_id, cursor_x, cursor_y, cursor_on;
    int32_t index;
    int32_t scratch_size;
    uint32_t scratch[SVGA_SCRATCH_SIZE];
    uint32_t guest, svgaid;
    uint32_t red_mask, green_mask, blue_mask;
    int32_t syncing;
    int32_t fb_size;
    uint32_t fb_start, mem_start;
    uint32_t fifo_size;
    uint32_t fifo_ram_offset;
    uint8_t *fifo;
    int32_t invalidated;
    SVGARect redraw[SVGA_REDRAW_QUEUE];
    int32_t redraw_first, redraw_count;
};

// ---- vmware-vga.cpp ----
extern const StateDescription vmstate_vmware_vga_internal;
// The state, the VGA core's video memory and the FIFO block; ports, console and reset are the caller's.
void vmsvga_state_init(SVGAState *s);
void vmsvga_console_create(SVGAState *s);
void vmsvga_reset(void *opaque);
uint32_t vmsvga_index_port_read(void *opaque, uint32_t port);
void vmsvga_index_port_write(void *opaque, uint32_t port, uint32_t value);
uint32_t vmsvga_value_read(void *opaque, uint32_t port);
void vmsvga_value_write(void *opaque, uint32_t port, uint32_t value);
uint32_t vmsvga_bios_read(void *opaque, uint32_t port);
void vmsvga_bios_write(void *opaque, uint32_t port, uint32_t value);
void vmsvga_fifo_run(SVGAState *s);
void vmsvga_refresh(void *opaque);
void vmsvga_invalidate(void *opaque);
void vmsvga_screen_dump(void *opaque, const char *filename);
void vmsvga_text_update(void *opaque, uint32_t *cells);
void pci_vmsvga_create(PCIBusState *bus);
