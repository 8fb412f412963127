// The Cirrus CL-GD54xx adapters on the VGA core: the CL-GD5446 on the PCI bus ("cirrus-vga") and
// the CL-GD5430 on the ISA bus, with their extension registers, hidden DAC and cursor palette,
// the banked VGA window with write modes 4 and 5, the linear aperture, blit and register windows,
// the 32x32/64x64 hardware cursor and the bit-blt engine with its raster operations.
// Not modelled: video capture, the BitBLT destination in system memory, VGA-to-host reads of a
// blit, interlaced scan-out beyond doubling the height.
#pragma once

#include <array>
#include <cstdint>

#include "hw/display/vga.h"

struct PCIBusState;
struct PCIDevice;
struct CirrusState;

constexpr uint8_t CIRRUS_ID_CLGD5446 = 0xb8;
constexpr uint8_t CIRRUS_ID_CLGD5430 = 0xa0;
constexpr uint8_t CIRRUS_BUSTYPE_PCI = 0x20;
constexpr uint8_t CIRRUS_BUSTYPE_ISA = 0x38;
constexpr uint32_t CIRRUS_BLT_WINDOW_OFFSET = 0x1000000;  // the blit window within BAR 0
constexpr uint32_t CIRRUS_BLT_WINDOW_SIZE = 0x400000;
constexpr uint32_t CIRRUS_MMIO_SIZE = 0x1000;
constexpr uint32_t CIRRUS_TRANSFER_SIZE = 8192;
constexpr uint32_t CIRRUS_CURSOR_AREA = 16384;            // the last 16 KB of usable memory

// GR30, the blit mode.
constexpr uint8_t CIRRUS_BLTMODE_BACKWARDS = 0x01;
constexpr uint8_t CIRRUS_BLTMODE_MEMSYSDEST = 0x02;
constexpr uint8_t CIRRUS_BLTMODE_MEMSYSSRC = 0x04;
constexpr uint8_t CIRRUS_BLTMODE_TRANSPARENTCOMP = 0x08;
constexpr uint8_t CIRRUS_BLTMODE_PIXELWIDTHMASK = 0x30;
constexpr uint8_t CIRRUS_BLTMODE_PATTERNCOPY = 0x40;
constexpr uint8_t CIRRUS_BLTMODE_COLOREXPAND = 0x80;
// GR31, status and command.
constexpr uint8_t CIRRUS_BLT_BUSY = 0x01;
constexpr uint8_t CIRRUS_BLT_START = 0x02;
constexpr uint8_t CIRRUS_BLT_RESET = 0x04;
constexpr uint8_t CIRRUS_BLT_FIFOUSED = 0x10;
constexpr uint8_t CIRRUS_BLT_AUTOSTART = 0x80;
// GR33, the mode extension.
constexpr uint8_t CIRRUS_BLTMODEEXT_DWORDGRANULARITY = 0x01;
constexpr uint8_t CIRRUS_BLTMODEEXT_COLOREXPINV = 0x02;
constexpr uint8_t CIRRUS_BLTMODEEXT_SOLIDFILL = 0x04;

// A raster operation over a rectangle (widths in bytes, signed pitches) and the solid fill.
using CirrusRop = void (*)(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch,
                           int width, int height);
using CirrusFill = void (*)(CirrusState *s, uint8_t *dst, int dst_pitch, int width, int height);

struct CirrusState {
    VGAState vga;
    uint8_t chip_id;
    uint8_t bus_type;
    int32_t vga_window_slot, linear_slot, blt_window_slot, mmio_slot;
    uint32_t vram_size_real;
    uint32_t addr_mask;
    uint32_t mmio_window_mask;
    uint8_t cirrus_shadow_gr0, cirrus_shadow_gr1;
    uint8_t cirrus_hidden_dac_lockindex;
    uint8_t cirrus_hidden_dac_data;
    uint32_t bank_base[2], bank_limit[2];
    uint8_t hidden_palette[48];
    uint32_t hw_cursor_x, hw_cursor_y;
    int32_t last_cursor_size, last_cursor_x, last_cursor_y, last_cursor_y_start, last_cursor_y_end;
    // the bit-blt engine
    int32_t blt_pixel_width;
    int32_t blt_width, blt_height;
    int32_t blt_dst_pitch, blt_src_pitch;
    uint32_t blt_dst_addr, blt_src_addr;
    uint8_t blt_mode, blt_mode_ext;
    uint32_t blt_fg, blt_bg;
    CirrusRop blt_op;
    int32_t blt_row_lo, blt_row_hi;  // the bytes blt_op touches around a destination row's start
    uint8_t transfer_buf[CIRRUS_TRANSFER_SIZE];
    uint8_t *transfer_ptr, *transfer_end;
    int32_t transfer_left;
};

// ---- cirrus-vga.cpp: registers, creation, reset and saved state ----
extern const StateDescription vmstate_cirrus_vga;
void cirrus_state_init(CirrusState *s, uint8_t chip_id, uint8_t bus_type);
void cirrus_reset(void *opaque);
uint32_t cirrus_port_read(void *opaque, uint32_t port);
void cirrus_port_write(void *opaque, uint32_t port, uint32_t value);
uint32_t cirrus_blt_reg_read(CirrusState *s, uint32_t offset);
void cirrus_blt_reg_write(CirrusState *s, uint32_t offset, uint32_t value);
int cirrus_bpp(VGAState *s);
void pci_cirrus_vga_create(PCIBusState *bus);
void isa_cirrus_vga_create();

// ---- cirrus-mem.cpp: the memory windows, banks, the direct mapping and the hardware cursor ----
void cirrus_mem_init(CirrusState *s);
void cirrus_bank_update(CirrusState *s, int bank);
void cirrus_mapping_update(CirrusState *s);
void cirrus_mapping_drop(CirrusState *s);
uint32_t cirrus_window_read8(CirrusState *s, uint32_t offset);
void cirrus_window_write8(CirrusState *s, uint32_t offset, uint32_t value);
uint32_t cirrus_linear_read8(CirrusState *s, uint32_t offset);
void cirrus_linear_write8(CirrusState *s, uint32_t offset, uint32_t value);
void cirrus_blt_window_write8(CirrusState *s, uint32_t offset, uint32_t value);
uint32_t cirrus_mmio_read8(CirrusState *s, uint32_t offset);
void cirrus_mmio_write8(CirrusState *s, uint32_t offset, uint32_t value);
void cirrus_bar0_map(CirrusState *s, uint32_t addr);
void cirrus_bar1_map(CirrusState *s, uint32_t addr);
void cirrus_pci_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length);
void cirrus_hw_cursor_invalidate(VGAState *vga);
void cirrus_hw_cursor_line(VGAState *vga, uint8_t *d, int y);

// ---- cirrus-blit.cpp: the bit-blt engine ----
void cirrus_blt_start(CirrusState *s);
void cirrus_blt_reset(CirrusState *s);
void cirrus_transfer_write(CirrusState *s, uint32_t value);
bool cirrus_transfer_open(const CirrusState *s);

// ---- cirrus-rop.cpp: the raster operations, rows by GR32 code ----
using RopTable = std::array<CirrusRop, 16>;
using RopTable2 = std::array<std::array<CirrusRop, 2>, 16>;  // 8-bit, 16-bit colour key
using RopTable4 = std::array<std::array<CirrusRop, 4>, 16>;  // 1-4 bytes per pixel
using FillTable4 = std::array<std::array<CirrusFill, 4>, 16>;
extern const uint8_t *const rop_code_to_row;  // 256 entries
extern const RopTable rop_copy_fwd_table;
extern const RopTable rop_copy_bkwd_table;
extern const RopTable2 rop_copy_transp_fwd_table;
extern const RopTable2 rop_copy_transp_bkwd_table;
extern const RopTable4 rop_pattern_fill_table;
extern const RopTable4 rop_expand_transp_table;
extern const RopTable4 rop_expand_table;
extern const RopTable4 rop_expand_pattern_transp_table;
extern const RopTable4 rop_expand_pattern_table;
extern const FillTable4 rop_solid_fill_table;
// Bytes of destination rows the depth members write, from x = skip in steps of bytes while x < width.
int rop_row_extent(int width, int skip, int bytes);
// The left skip of a member in destination bytes, and of an expansion in source bits.
int rop_dst_skip(const CirrusState *s, bool expansion, bool transparent, int bytes);
int rop_src_skip(const CirrusState *s, bool transparent, int bytes);
