// The VGA adapter core shared by the standard VGA, Cirrus and VMware adapters: register files,
// the VBE extension, the 0xa0000 window, the display update with its scan-line
// renderers, retrace, the standard PCI and ISA adapters, saved state and screen dumps.
// Not modelled: light pens, horizontal pixel panning (AR13), blinking, the Hercules registers.
#pragma once

#include <cstddef>
#include <cstdint>

struct DisplayHub;
struct PCIBusState;
struct PixelSurface;
struct StateDescription;
struct VGAState;

using PixelPacker = uint32_t (*)(unsigned r, unsigned g, unsigned b);
using GlyphRenderer = void (*)(uint8_t *d, int linesize, const uint8_t *glyph, int h, uint32_t fg, uint32_t bg);
using Glyph9Renderer = void (*)(uint8_t *d, int linesize, const uint8_t *glyph, int h, uint32_t fg, uint32_t bg,
                                int dup9);
using LineRenderer = void (*)(VGAState *s, uint8_t *d, const uint8_t *src, int width);
using CursorLineRenderer = void (*)(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0,
                                    uint32_t c1, uint32_t invert);

constexpr uint32_t VGA_VRAM_SIZE = 0x800000;
constexpr uint32_t VBE_LFB_ADDRESS = 0xe0000000;
constexpr int VGA_MAX_HEIGHT = 2048;  // lines the invalid-line bitmap covers
constexpr int VGA_TEXT_CELLS = 16000;

// The VBE extension: its registers (selected through the index port), identities and enable bits.
enum VbeIndex : int {
    VBE_REG_ID = 0,
    VBE_REG_XRES = 1,
    VBE_REG_YRES = 2,
    VBE_REG_BPP = 3,
    VBE_REG_ENABLE = 4,
    VBE_REG_BANK = 5,
    VBE_REG_VIRT_WIDTH = 6,
    VBE_REG_VIRT_HEIGHT = 7,
    VBE_REG_X_OFFSET = 8,
    VBE_REG_Y_OFFSET = 9,
    VBE_REG_COUNT = 10,
    // Read only, not kept: the video memory in 64 KB units, which Linux's DRM driver for this
    // adapter reads to size its frame buffer (with 0 it maps nothing and gives up).
    VBE_REG_VIDEO_MEMORY_64K = 10,
};
constexpr uint16_t VBE_ID_FIRST = 0xB0C0;
constexpr uint16_t VBE_ID_LAST = 0xB0C4;
constexpr uint16_t VBE_MAX_XRES = 1600;
constexpr uint16_t VBE_MAX_YRES = 1200;
constexpr uint16_t VBE_MAX_BPP = 32;
constexpr uint16_t VBE_ENABLED = 0x01;
constexpr uint16_t VBE_CAPABILITIES = 0x02;
constexpr uint16_t VBE_8BIT_DAC = 0x20;
constexpr uint16_t VBE_KEEP_MEMORY = 0x80;
constexpr uint32_t VBE_INDEX_PORT = 0x1ce;
constexpr uint32_t VBE_DATA_PORT = 0x1cf;

// Precise retrace: the frame's timing, in characters and scan lines, at the dot clock's rate
// (kept whole: a character's length in nanoseconds is not, and rounded it cut a frame short).
struct VGARetraceTiming {
    uint32_t dot_rate;   // Hz
    int32_t char_dots;
    int64_t total_chars;
    int32_t htotal;
    int32_t h_start, h_end;
    int32_t v_start, v_end;
};

struct VGAState {
    uint8_t *vram;
    uint32_t vram_ram_offset;
    uint32_t vram_size;
    uint32_t lfb_start, lfb_end;          // the Cirrus core's linear window
    uint32_t bar_map_start, bar_map_end;  // where BAR 0 maps video memory; 0 when unmapped
    int32_t window_direct;                // Cirrus: window mapped straight onto video memory
    uint32_t bios_ram_offset, bios_size;  // properties "bios-offset", "bios-size"
    uint32_t latch;
    uint8_t sr_index;
    uint8_t sr[256];
    uint8_t gr_index;
    uint8_t gr[256];
    uint8_t ar_index;
    uint8_t ar[21];
    int32_t ar_flip_flop;
    uint8_t cr_index;
    uint8_t cr[256];
    uint8_t msr;
    uint8_t fcr;
    uint8_t st00;
    uint8_t st01;
    uint8_t dac_state;
    uint8_t dac_sub_index;
    uint8_t dac_read_index, dac_write_index;
    uint8_t dac_cache[3];
    int32_t dac_8bit_mode;
    uint8_t palette[768];
    int32_t bank_offset;
    int32_t window_slot;  // Cirrus only
    int (*hook_bpp)(VGAState *s);
    void (*hook_offsets)(VGAState *s, uint32_t *line_offset, uint32_t *start_addr, uint32_t *line_compare);
    void (*hook_resolution)(VGAState *s, int *width, int *height);
    uint16_t vbe_index;
    uint16_t vbe_regs[VBE_REG_COUNT];
    uint32_t vbe_start_addr;
    uint32_t vbe_line_offset;
    uint32_t vbe_bank_mask;
    int32_t vbe_lfb_mapped;
    DisplayHub *display;
    uint32_t font_offset[2];
    int32_t display_mode;  // 0 text, 1 graphic, 2 blank, -1 none yet
    uint8_t shift_control, double_scan;
    uint32_t line_offset, line_compare, start_addr;
    uint32_t planes_written;
    uint32_t prev_line_offset;
    uint8_t prev_char_width, prev_char_height;
    int32_t prev_width, prev_height;
    int32_t prev_screen_width, prev_screen_height;
    int32_t prev_depth;
    int32_t prev_shared;  // the last graphic surface was made over video memory
    uint8_t cursor_start, cursor_end;
    uint32_t cursor_offset;
    PixelPacker pack_colour;
    void (*hw_update)(void *opaque);
    void (*hw_invalidate)(void *opaque);
    void (*hw_screen_dump)(void *opaque, const char *filename);
    void (*hw_text_update)(void *opaque, uint32_t *cells);
    uint32_t invalid_lines[VGA_MAX_HEIGHT / 32];
    void (*cursor_invalidate)(VGAState *s);
    void (*cursor_draw_line)(VGAState *s, uint8_t *d, int y);
    uint32_t prev_palette[256];
    uint32_t prev_cells[VGA_TEXT_CELLS];
    uint8_t (*retrace)(VGAState *s);
    void (*retrace_timing_update)(VGAState *s);
    VGARetraceTiming retrace_timing;
    uint8_t is_vbe_vmstate;
};

// ---- vga.cpp: state, registers and the window ----
void vga_state_init(VGAState *s, uint32_t vram_size);
void vga_io_init(VGAState *s);
void vga_state_reset(VGAState *s);
bool vga_port_inactive(VGAState *s, uint32_t port);
uint32_t vga_port_read(void *opaque, uint32_t port);
void vga_port_write(void *opaque, uint32_t port, uint32_t value);
uint32_t vbe_index_read(void *opaque, uint32_t port);
void vbe_index_write(void *opaque, uint32_t port, uint32_t value);
uint32_t vbe_data_read(void *opaque, uint32_t port);
void vbe_data_write(void *opaque, uint32_t port, uint32_t value);
uint32_t vga_window_read8(VGAState *s, uint32_t addr);
void vga_window_write8(VGAState *s, uint32_t addr, uint32_t value);
uint32_t vga_window_read16(VGAState *s, uint32_t addr);
uint32_t vga_window_read32(VGAState *s, uint32_t addr);
void vga_window_write16(VGAState *s, uint32_t addr, uint32_t value);
void vga_window_write32(VGAState *s, uint32_t addr, uint32_t value);
// A device write into video memory: marks the page as any other device write does.
void vga_vram_mark_dirty(VGAState *s, uint32_t offset);

// Spread tables shared by the window and the renderers.
extern const uint32_t *const vga_expand4;      // 256: bit k of the index to bit 4k
extern const uint16_t *const vga_expand2;      // 256: bit pair k to bits 4k, 4k + 1
extern const uint8_t *const vga_expand4to8;    // 16: bit k doubled into bits 2k, 2k + 1
extern const uint32_t *const vga_plane_mask16; // 16: bit k to byte k = 0xff

// ---- vga-update.cpp: the display update, geometry hooks and retrace ----
void vga_display_update(void *opaque);
void vga_full_redraw(void *opaque);
void vga_text_update(void *opaque, uint32_t *cells);
void vga_lines_invalidate(VGAState *s, int y1, int y2);
int vga_scan_bpp(VGAState *s);
void vga_scan_offsets(VGAState *s, uint32_t *line_offset, uint32_t *start_addr, uint32_t *line_compare);
void vga_scan_resolution(VGAState *s, int *width, int *height);
bool vga_palette256_refresh(VGAState *s);
bool vga_palette16_refresh(VGAState *s);
uint8_t vga_retrace_toggle(VGAState *s);
void vga_retrace_timing_none(VGAState *s);
uint8_t vga_retrace_precise(VGAState *s);
void vga_retrace_timing_update(VGAState *s);
// Depth index of a surface: 0 8-bit, 1 15-bit, 2 16-bit, 3 32-bit, 4 32-bit blue first.
int vga_depth_index(const PixelSurface *surface);

// ---- vga-render.cpp: packers, glyph, line and cursor renderers ----
constexpr int VGA_DEPTH_COUNT = 5;
enum VgaLineFormat : int {
    VGA_LINE_CGA2 = 0,
    VGA_LINE_CGA2_DOUBLED,
    VGA_LINE_PLANAR4,
    VGA_LINE_PLANAR4_DOUBLED,
    VGA_LINE_INDEXED8_DOUBLED,
    VGA_LINE_INDEXED8,
    VGA_LINE_RGB555,
    VGA_LINE_RGB565,
    VGA_LINE_RGB24,
    VGA_LINE_RGB32,
    VGA_LINE_FORMAT_COUNT,
};
extern const PixelPacker vga_packers[VGA_DEPTH_COUNT];
extern const GlyphRenderer vga_glyph8_renderers[VGA_DEPTH_COUNT];
extern const GlyphRenderer vga_glyph16_renderers[VGA_DEPTH_COUNT];
extern const Glyph9Renderer vga_glyph9_renderers[VGA_DEPTH_COUNT];
extern const LineRenderer vga_line_renderers[VGA_LINE_FORMAT_COUNT][VGA_DEPTH_COUNT];
extern const uint8_t *const vga_cursor_glyph;  // 32 glyph lines, all set
uint32_t rgb_pack8(unsigned r, unsigned g, unsigned b);
uint32_t rgb_pack15(unsigned r, unsigned g, unsigned b);
uint32_t rgb_pack16(unsigned r, unsigned g, unsigned b);
uint32_t rgb_pack32(unsigned r, unsigned g, unsigned b);
uint32_t rgb_pack32bgr(unsigned r, unsigned g, unsigned b);
void cursor_line_d8(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1,
                    uint32_t invert);
void cursor_line_d16(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1,
                     uint32_t invert);
void cursor_line_d32(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1,
                     uint32_t invert);

// ---- vga-pci.cpp: the adapters and saved state ----
extern const StateDescription vmstate_vga_common;
int pci_vga_create(PCIBusState *bus, uint32_t bios_offset, uint32_t bios_size);
int isa_vga_create();
void vga_lfb_map(VGAState *s);
// Adds "vgabios.bin" as a VGA option ROM when the data directory has it: 0, or -1 once the
// ROM list is fixed (an adapter added at run time).
int vga_bios_add();
int vga_post_load(void *opaque, int version_id);
void vga_vram_map_notify(VGAState *s);
void vga_svga_enable_notify(VGAState *s);
void vga_svga_map_notify(VGAState *s);

// ---- vga-dump.cpp: screen dumps ----
void vga_screen_dump(void *opaque, const char *filename);
int ppm_write_surface(const char *filename, PixelSurface *surface);
