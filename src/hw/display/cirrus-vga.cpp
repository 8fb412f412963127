// The Cirrus adapters' register files and life: the sequencer, graphics-controller and CRTC
// extensions, the hidden DAC and cursor palette, the geometry hooks given to the VGA core, reset,
// the PCI "cirrus-vga" and ISA CL-GD5430 forms and the "cirrus_vga" saved-state sections.
#include "hw/display/cirrus-vga.h"

#include <cerrno>
#include <cstring>

#include "core/cutils.h"
#include "core/module.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "hw/core/loader.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/pci.h"
#include "state/savevm.h"
#include "ui/console.h"

struct PCICirrusVGAState {
    PCIDevice dev;
    CirrusState cirrus;
};
ODEV_CHECK_EMBEDDED(PCICirrusVGAState, dev);

// ---- geometry hooks of the VGA core ----

int cirrus_bpp(VGAState *vga)
{
    auto *s = reinterpret_cast<CirrusState *>(vga);
    if (!(vga->sr[0x07] & 0x01))
        return 0;
    switch ((vga->sr[0x07] >> 1) & 7) {
    case 0: return 8;
    case 1:
    case 3: return (s->cirrus_hidden_dac_data & 0x0f) == 1 ? 16 : 15;
    case 2: return 24;
    case 4: return 32;
    default: return 8;
    }
}

static void cirrus_offsets(VGAState *vga, uint32_t *line_offset, uint32_t *start_addr, uint32_t *line_compare)
{
    const uint8_t *cr = vga->cr;
    *line_offset = ((uint32_t(cr[0x1b] & 0x10) << 4) | cr[0x13]) << 3;
    *start_addr = (uint32_t(cr[0x0c]) << 8) | cr[0x0d] | (uint32_t(cr[0x1b] & 0x01) << 16) |
                  (uint32_t(cr[0x1b] & 0x0c) << 15) | (uint32_t(cr[0x1d] & 0x80) << 12);
    *line_compare = (uint32_t(cr[0x07] & 0x10) << 4) | (uint32_t(cr[0x09] & 0x40) << 3) | cr[0x18];
}

static void cirrus_resolution(VGAState *vga, int *width, int *height)
{
    const uint8_t *cr = vga->cr;
    *width = (cr[0x01] + 1) * 8;
    int h = ((cr[0x07] & 0x02) << 7 | (cr[0x07] & 0x40) << 3 | cr[0x12]) + 1;
    if (cr[0x1a] & 0x01)
        h *= 2;  // interlaced
    *height = h;
}

// ---- the register files ----

static void cirrus_sr_write(CirrusState *s, uint32_t value)
{
    VGAState *v = &s->vga;
    unsigned index = v->sr_index;
    static constexpr uint8_t masks[5] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e};
    if (index <= 0x04) {
        v->sr[index] = uint8_t(value & masks[index]);
        if (index == 1)
            v->retrace_timing_update(v);
        return;
    }
    if ((index & 0x1f) == 0x10) {
        v->sr[0x10] = uint8_t(value);
        s->hw_cursor_x = (value << 3) | (index >> 5);
        return;
    }
    if ((index & 0x1f) == 0x11) {
        v->sr[0x11] = uint8_t(value);
        s->hw_cursor_y = (value << 3) | (index >> 5);
        return;
    }
    switch (index) {
    case 0x06: v->sr[0x06] = (value & 0x17) == 0x12 ? 0x12 : 0x0f; break;
    case 0x07:
        v->sr[0x07] = uint8_t(value);
        cirrus_mapping_update(s);
        break;
    case 0x17:
        v->sr[0x17] = uint8_t((v->sr[0x17] & 0x38) | (value & ~0x38u));
        cirrus_mapping_update(s);
        break;
    default:
        if (index >= 0x08 && index <= 0x1f)
            v->sr[index] = uint8_t(value);
        break;  // 0x05 and everything above 0x1f are ignored
    }
}

static uint32_t cirrus_sr_read(CirrusState *s)
{
    unsigned index = s->vga.sr_index;
    if ((index & 0x1f) == 0x10)
        return s->vga.sr[0x10];
    if ((index & 0x1f) == 0x11)
        return s->vga.sr[0x11];
    return index <= 0x1f ? s->vga.sr[index] : 0xff;
}

static void cirrus_gr_write(CirrusState *s, unsigned index, uint32_t value)
{
    uint8_t *gr = s->vga.gr;
    value &= 0xff;
    switch (index) {
    case 0x00:
        s->cirrus_shadow_gr0 = uint8_t(value);
        gr[0] = uint8_t(value & 0x0f);
        break;
    case 0x01:
        s->cirrus_shadow_gr1 = uint8_t(value);
        gr[1] = uint8_t(value & 0x0f);
        break;
    case 0x02: gr[2] = uint8_t(value & 0x0f); break;
    case 0x03: gr[3] = uint8_t(value & 0x1f); break;
    case 0x04: gr[4] = uint8_t(value & 0x03); break;
    case 0x05:
        gr[5] = uint8_t(value & 0x7f);
        cirrus_mapping_update(s);
        break;
    case 0x06: gr[6] = uint8_t(value & 0x0f); break;
    case 0x07: gr[7] = uint8_t(value & 0x0f); break;
    case 0x08: gr[8] = uint8_t(value); break;
    case 0x09:
    case 0x0a:
    case 0x0b:
        gr[index] = uint8_t(value);
        cirrus_bank_update(s, 0);
        cirrus_bank_update(s, 1);
        cirrus_mapping_update(s);
        break;
    case 0x21:
    case 0x23:
    case 0x25:
    case 0x27: gr[index] = uint8_t(value & 0x1f); break;
    case 0x2a:
        gr[0x2a] = uint8_t(value & 0x3f);
        if (gr[0x31] & CIRRUS_BLT_AUTOSTART)
            cirrus_blt_start(s);
        break;
    case 0x2e: gr[0x2e] = uint8_t(value & 0x3f); break;
    case 0x31: {
        uint8_t old = gr[0x31];
        gr[0x31] = uint8_t(value);
        if ((old & CIRRUS_BLT_RESET) && !(value & CIRRUS_BLT_RESET))
            cirrus_blt_reset(s);
        else if (!(old & CIRRUS_BLT_START) && (value & CIRRUS_BLT_START))
            cirrus_blt_start(s);
        break;
    }
    default:
        // Stored as written: the blit colours, sizes, pitches, addresses, mode and keys.
        if ((index >= 0x10 && index <= 0x15) || index == 0x20 || index == 0x22 || index == 0x24 || index == 0x26 ||
            index == 0x28 || index == 0x29 || index == 0x2c || index == 0x2d || index == 0x2f || index == 0x30 ||
            (index >= 0x32 && index <= 0x35) || index == 0x38 || index == 0x39)
            gr[index] = uint8_t(value);
        break;
    }
}

static uint32_t cirrus_gr_read(CirrusState *s, unsigned index)
{
    if (index == 0x00)
        return s->cirrus_shadow_gr0;
    if (index == 0x01)
        return s->cirrus_shadow_gr1;
    return index <= 0x39 ? s->vga.gr[index] : 0xff;
}

static void cirrus_cr_write(CirrusState *s, uint32_t port, uint32_t value)
{
    unsigned index = s->vga.cr_index;
    if (index <= 0x18)
        vga_port_write(&s->vga, port, value);  // the VGA core's protection and retrace rules
    else if (index <= 0x1d)
        s->vga.cr[index] = uint8_t(value);
}

static uint32_t cirrus_cr_read(CirrusState *s)
{
    unsigned index = s->vga.cr_index;
    switch (index) {
    case 0x24: return uint32_t(s->vga.ar_flip_flop & 1) << 7;
    case 0x26: return s->vga.ar_index & 0x3f;
    case 0x22:
    case 0x25:
    case 0x27: return s->vga.cr[index];
    default: return index <= 0x1d ? s->vga.cr[index] : 0xff;
    }
}

// The DAC data port reaches the cursor's hidden palette while SR12 bit 1 is set.
static bool hidden_palette_selected(const CirrusState *s) { return s->vga.sr[0x12] & 0x02; }

static uint32_t cirrus_dac_read(CirrusState *s)
{
    VGAState *v = &s->vga;
    if (!hidden_palette_selected(s))
        return vga_port_read(v, 0x3c9);
    uint8_t value = s->hidden_palette[(v->dac_read_index & 0x0f) * 3 + v->dac_sub_index % 3];
    if (++v->dac_sub_index >= 3) {
        v->dac_sub_index = 0;
        v->dac_read_index++;
    }
    return value;
}

static void cirrus_dac_write(CirrusState *s, uint32_t value)
{
    VGAState *v = &s->vga;
    if (!hidden_palette_selected(s)) {
        vga_port_write(v, 0x3c9, value);
        return;
    }
    v->dac_cache[v->dac_sub_index % 3] = uint8_t(value);
    if (++v->dac_sub_index >= 3) {
        memcpy(&s->hidden_palette[(v->dac_write_index & 0x0f) * 3], v->dac_cache, 3);
        v->dac_sub_index = 0;
        v->dac_write_index++;
    }
}

uint32_t cirrus_port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<CirrusState *>(opaque);
    VGAState *v = &s->vga;
    if (vga_port_inactive(v, port))
        return 0xff;
    switch (port) {
    case 0x3c5: return cirrus_sr_read(s);
    case 0x3c6:
        // The fifth read in a row shows the hidden DAC register.
        if (s->cirrus_hidden_dac_lockindex == 4) {
            s->cirrus_hidden_dac_lockindex = 0;
            return s->cirrus_hidden_dac_data;
        }
        s->cirrus_hidden_dac_lockindex++;
        return 0xff;
    case 0x3c8:
        s->cirrus_hidden_dac_lockindex = 0;
        return vga_port_read(v, port);
    case 0x3c9: return cirrus_dac_read(s);
    case 0x3ce: return v->gr_index;
    case 0x3cf: return cirrus_gr_read(s, v->gr_index);
    case 0x3b5:
    case 0x3d5: return cirrus_cr_read(s);
    default: return vga_port_read(v, port);
    }
}

void cirrus_port_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *s = static_cast<CirrusState *>(opaque);
    VGAState *v = &s->vga;
    if (vga_port_inactive(v, port))
        return;
    value &= 0xff;
    switch (port) {
    case 0x3c4: v->sr_index = uint8_t(value); break;
    case 0x3c5: cirrus_sr_write(s, value); break;
    case 0x3c6:
        if (s->cirrus_hidden_dac_lockindex == 4)
            s->cirrus_hidden_dac_data = uint8_t(value);
        s->cirrus_hidden_dac_lockindex = 0;
        break;
    case 0x3c9: cirrus_dac_write(s, value); break;
    case 0x3ce: v->gr_index = uint8_t(value); break;
    case 0x3cf: cirrus_gr_write(s, v->gr_index, value); break;
    case 0x3b5:
    case 0x3d5: cirrus_cr_write(s, port, value); break;
    default: vga_port_write(v, port, value); break;
    }
}

// The blit registers by their offset in the register window.
static int blt_reg_index(uint32_t offset)
{
    static constexpr int8_t bytes[0x22] = {
        0x00, 0x10, 0x12, 0x14, 0x01, 0x11, 0x13, 0x15,  // background, foreground bytes 0-3
        0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,  // width, height, pitches
        0x28, 0x29, 0x2a, -1,   0x2c, 0x2d, 0x2e, 0x2f,  // destination, source, skip
        0x30, -1,   0x32, 0x33, 0x34, 0x35, -1,   -1,    // mode, raster operation, extension, key
        0x38, 0x39,                                      // key mask
    };
    if (offset < sizeof bytes)
        return bytes[offset];
    return offset == 0x40 ? 0x31 : -1;
}

uint32_t cirrus_blt_reg_read(CirrusState *s, uint32_t offset)
{
    int index = blt_reg_index(offset);
    return index < 0 ? 0xff : cirrus_gr_read(s, unsigned(index));
}

void cirrus_blt_reg_write(CirrusState *s, uint32_t offset, uint32_t value)
{
    int index = blt_reg_index(offset);
    if (index >= 0)
        cirrus_gr_write(s, unsigned(index), value);
}

// ---- creation and reset ----

void cirrus_reset(void *opaque)
{
    auto *s = static_cast<CirrusState *>(opaque);
    VGAState *v = &s->vga;
    vga_state_reset(v);
    cirrus_mapping_drop(s);
    v->sr[0x06] = 0x0f;
    if (s->chip_id == CIRRUS_ID_CLGD5446) {
        v->sr[0x1f] = 0x2d;
        v->gr[0x18] = 0x0f;
        v->sr[0x0f] = 0x98;
        v->sr[0x17] = 0x20;
        v->sr[0x15] = 0x04;
    } else {
        v->sr[0x1f] = 0x22;
        v->sr[0x0f] = 0x18;
        v->sr[0x17] = s->bus_type;
        v->sr[0x15] = 0x03;
    }
    v->cr[0x27] = s->chip_id;
    memset(v->vram, 0xff, s->vram_size_real);
    s->cirrus_hidden_dac_lockindex = 5;
    s->cirrus_hidden_dac_data = 0;
    s->cirrus_shadow_gr0 = s->cirrus_shadow_gr1 = 0;
    s->hw_cursor_x = s->hw_cursor_y = 0;
    s->last_cursor_size = s->last_cursor_x = s->last_cursor_y = 0;
    s->last_cursor_y_start = s->last_cursor_y_end = 0;
    // The banks and the blitter follow the registers reset above.
    cirrus_bank_update(s, 0);
    cirrus_bank_update(s, 1);
    cirrus_blt_reset(s);
}

void cirrus_state_init(CirrusState *s, uint8_t chip_id, uint8_t bus_type)
{
    VGAState *v = &s->vga;
    vga_state_init(v, VGA_VRAM_SIZE);
    s->chip_id = chip_id;
    s->bus_type = bus_type;
    register_ioport_write(0x3c0, 16, 1, cirrus_port_write, s);
    register_ioport_write(0x3b4, 2, 1, cirrus_port_write, s);
    register_ioport_write(0x3d4, 2, 1, cirrus_port_write, s);
    register_ioport_write(0x3ba, 1, 1, cirrus_port_write, s);
    register_ioport_write(0x3da, 1, 1, cirrus_port_write, s);
    register_ioport_read(0x3c0, 16, 1, cirrus_port_read, s);
    register_ioport_read(0x3b4, 2, 1, cirrus_port_read, s);
    register_ioport_read(0x3d4, 2, 1, cirrus_port_read, s);
    register_ioport_read(0x3ba, 1, 1, cirrus_port_read, s);
    register_ioport_read(0x3da, 1, 1, cirrus_port_read, s);
    s->vram_size_real = chip_id == CIRRUS_ID_CLGD5446 ? 0x400000 : 0x200000;
    s->addr_mask = s->vram_size_real - 1;
    s->mmio_window_mask = s->addr_mask & ~0xffu;
    s->transfer_ptr = s->transfer_end = s->transfer_buf;
    cirrus_mem_init(s);
    v->hook_bpp = cirrus_bpp;
    v->hook_offsets = cirrus_offsets;
    v->hook_resolution = cirrus_resolution;
    v->cursor_invalidate = cirrus_hw_cursor_invalidate;
    v->cursor_draw_line = cirrus_hw_cursor_line;
    reset_handler_add(cirrus_reset, s);
    cirrus_reset(s);
}

static void cirrus_console_create(CirrusState *s)
{
    VGAState *v = &s->vga;
    v->display = graphic_console_init(v->hw_update, v->hw_invalidate, v->hw_screen_dump, v->hw_text_update, v);
}

// ---- saved state ----

// Values a guest cannot leave behind: a DAC sub-index of 3 or more, a bank offset outside video
// memory.
static int cirrus_post_load(void *opaque, int)
{
    auto *s = static_cast<CirrusState *>(opaque);
    if (s->vga.dac_sub_index >= 3 || s->vga.bank_offset < 0 || uint32_t(s->vga.bank_offset) >= s->vram_size_real)
        return -EINVAL;
    s->vga.gr[0x00] = s->cirrus_shadow_gr0 & 0x0f;
    s->vga.gr[0x01] = s->cirrus_shadow_gr1 & 0x0f;
    cirrus_bank_update(s, 0);
    cirrus_bank_update(s, 1);
    cirrus_mapping_update(s);
    s->vga.display_mode = -1;
    vga_full_redraw(&s->vga);
    return 0;
}

static bool hidden_palette_saved(void *, int version_id) { return version_id >= 3; }

using namespace pcfield;

#define CIRRUS_VGA(field) offsetof(CirrusState, vga.field)
static const StateField cirrus_vga_fields[] = {
    u32("vga.latch", CIRRUS_VGA(latch)),
    u8("vga.sr_index", CIRRUS_VGA(sr_index)),
    buffer("vga.sr", CIRRUS_VGA(sr), 256),
    u8("vga.gr_index", CIRRUS_VGA(gr_index)),
    u8("cirrus_shadow_gr0", offsetof(CirrusState, cirrus_shadow_gr0)),
    u8("cirrus_shadow_gr1", offsetof(CirrusState, cirrus_shadow_gr1)),
    buffer("vga.gr", CIRRUS_VGA(gr) + 2, 254),
    u8("vga.ar_index", CIRRUS_VGA(ar_index)),
    buffer("vga.ar", CIRRUS_VGA(ar), 21),
    i32("vga.ar_flip_flop", CIRRUS_VGA(ar_flip_flop)),
    u8("vga.cr_index", CIRRUS_VGA(cr_index)),
    buffer("vga.cr", CIRRUS_VGA(cr), 256),
    u8("vga.msr", CIRRUS_VGA(msr)),
    u8("vga.fcr", CIRRUS_VGA(fcr)),
    u8("vga.st00", CIRRUS_VGA(st00)),
    u8("vga.st01", CIRRUS_VGA(st01)),
    u8("vga.dac_state", CIRRUS_VGA(dac_state)),
    u8("vga.dac_sub_index", CIRRUS_VGA(dac_sub_index)),
    u8("vga.dac_read_index", CIRRUS_VGA(dac_read_index)),
    u8("vga.dac_write_index", CIRRUS_VGA(dac_write_index)),
    buffer("vga.dac_cache", CIRRUS_VGA(dac_cache), 3),
    buffer("vga.palette", CIRRUS_VGA(palette), 768),
    i32("vga.bank_offset", CIRRUS_VGA(bank_offset)),
    u8("cirrus_hidden_dac_lockindex", offsetof(CirrusState, cirrus_hidden_dac_lockindex)),
    u8("cirrus_hidden_dac_data", offsetof(CirrusState, cirrus_hidden_dac_data)),
    u32("hw_cursor_x", offsetof(CirrusState, hw_cursor_x)),
    u32("hw_cursor_y", offsetof(CirrusState, hw_cursor_y)),
    // Version 3 keeps the cursor's colours, which a load would otherwise lose.
    {.name = "hidden_palette", .offset = offsetof(CirrusState, hidden_palette), .size = 48,
     .type = &vmstate_info_buffer, .flags = FIELD_SINGLE, .exists = hidden_palette_saved},
    {},
};
#undef CIRRUS_VGA

const StateDescription vmstate_cirrus_vga = {
    .name = "cirrus_vga", .version_id = 3, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .post_load = cirrus_post_load, .fields = cirrus_vga_fields};

// Inside the PCI section the structure stays at version 2; the palette follows it.
static const StateDescription vmstate_cirrus_vga_v2 = {
    .name = "cirrus_vga", .version_id = 2, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .post_load = cirrus_post_load, .fields = cirrus_vga_fields};

static const StateField pci_cirrus_vga_fields[] = {
    {.name = "dev", .offset = offsetof(PCICirrusVGAState, dev), .size = sizeof(PCIDevice), .flags = FIELD_STRUCT,
     .sub = &vmstate_pci_device},
    {.name = "cirrus_vga", .offset = offsetof(PCICirrusVGAState, cirrus), .size = sizeof(CirrusState),
     .flags = FIELD_STRUCT, .sub = &vmstate_cirrus_vga_v2},
    {.name = "hidden_palette", .offset = offsetof(PCICirrusVGAState, cirrus.hidden_palette), .size = 48,
     .type = &vmstate_info_buffer, .flags = FIELD_SINGLE, .exists = hidden_palette_saved},
    {},
};

static const StateDescription vmstate_pci_cirrus_vga = {
    .name = "cirrus_vga", .version_id = 3, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .fields = pci_cirrus_vga_fields};

// ---- the PCI and ISA forms ----

static CirrusState *pci_cirrus(PCIDevice *dev) { return &reinterpret_cast<PCICirrusVGAState *>(dev)->cirrus; }

static void pci_cirrus_bar_map(PCIDevice *dev, int region, uint64_t addr, uint64_t, int)
{
    if (region == 0)
        cirrus_bar0_map(pci_cirrus(dev), uint32_t(addr));
    else
        cirrus_bar1_map(pci_cirrus(dev), uint32_t(addr));
}

void cirrus_pci_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length)
{
    CirrusState *s = pci_cirrus(dev);
    pci_default_write_config(dev, offset, value, length);
    // An unmapped BAR 0 also takes the aperture away, so that the update below cannot map video
    // memory again where the BAR no longer decodes.
    if (dev->bars[0].addr == PCI_BAR_UNMAPPED)
        s->vga.bar_map_start = s->vga.bar_map_end = s->vga.lfb_start = s->vga.lfb_end = 0;
    cirrus_mapping_update(s);
}

static int pci_cirrus_vga_init(PCIDevice *dev)
{
    CirrusState *s = pci_cirrus(dev);
    cirrus_state_init(s, CIRRUS_ID_CLGD5446, CIRRUS_BUSTYPE_PCI);
    cirrus_console_create(s);
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x1013);
    pci_set_word(c + PCI_DEVICE_ID, 0x00b8);
    pci_set_word(c + PCI_CLASS_DEVICE, PCI_CLASS_DISPLAY_VGA);
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    pci_declare_bar(dev, 0, 0x2000000, PCI_BAR_MEM_PREFETCH, pci_cirrus_bar_map);
    pci_declare_bar(dev, 1, CIRRUS_MMIO_SIZE, 0, pci_cirrus_bar_map);
    return 0;
}

static PCIDeviceKind cirrus_vga_kind = {
    .odev = {.name = "cirrus-vga", .desc = "Cirrus CLGD 54xx VGA", .size = sizeof(PCICirrusVGAState),
             .vmsd = &vmstate_pci_cirrus_vga},
    .pci_init = pci_cirrus_vga_init,
    .cfg_write_hook = cirrus_pci_config_write,
    .header_type = PCI_HEADER_TYPE_NORMAL,
    .default_romfile = "vgabios-cirrus.bin",
};

void pci_cirrus_vga_create(PCIBusState *bus) { pci_new_device_init(bus, -1, "cirrus-vga"); }

void isa_cirrus_vga_create()
{
    auto *s = mem_new_zeroed<CirrusState>();
    cirrus_state_init(s, CIRRUS_ID_CLGD5430, CIRRUS_BUSTYPE_ISA);
    vmstate_register_description(0, &vmstate_cirrus_vga, s);
    cirrus_console_create(s);
    rom_add_vga_file("vgabios-cirrus.bin");
}

static void cirrus_kind_register() { pci_register_kind(&cirrus_vga_kind); }

__attribute__((constructor)) static void cirrus_module() { module_init_add(cirrus_kind_register, MODULE_INIT_DEVICE); }
