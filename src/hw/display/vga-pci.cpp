// The standard VGA adapters: the PCI device kind "VGA" (1234:1111) with video memory in BAR 0
// and an optional BIOS ROM BAR, the ISA-only VGA, the VBE linear frame buffer at 0xe0000000,
// the VGA BIOS option ROM and the "vga" saved-state sections.
#include <cerrno>
#include <cstdlib>

#include "core/cutils.h"
#include "core/module.h"
#include "core/registry.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/display/vga.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/pci.h"
#include "ui/console.h"

struct PCIVGADevice {
    PCIDevice dev;
    VGAState vga;
};
ODEV_CHECK_EMBEDDED(PCIVGADevice, dev);

void vga_vram_map_notify(VGAState *) {}
void vga_svga_enable_notify(VGAState *) {}
void vga_svga_map_notify(VGAState *) {}

void vga_lfb_map(VGAState *s)
{
    // 8 MB, but never past the adapter's own video memory into the RAM blocks behind it.
    uint32_t size = s->vram_size < VGA_VRAM_SIZE ? s->vram_size : VGA_VRAM_SIZE;
    phys_mem_register_range(VBE_LFB_ADDRESS, size, s->vram_ram_offset, 0);
    s->vbe_lfb_mapped = 1;
}

// What a guest can leave in the registers through their write rules; a section that breaks
// them, or whose VBE display start or line offset lies outside video memory, is refused.
static bool vga_loaded_state_valid(const VGAState *s)
{
    const uint16_t *r = s->vbe_regs;
    if (s->dac_sub_index >= 3)
        return false;
    if (r[VBE_REG_ID] < VBE_ID_FIRST || r[VBE_REG_ID] > VBE_ID_LAST)
        return false;
    if (r[VBE_REG_XRES] > VBE_MAX_XRES || (r[VBE_REG_XRES] & 7))
        return false;
    if (r[VBE_REG_YRES] > VBE_MAX_YRES)
        return false;
    switch (r[VBE_REG_BPP]) {
    case 0: // the reset value
    case 4:
    case 8:
    case 15:
    case 16:
    case 24:
    case 32: break;
    default: return false;
    }
    uint32_t bank_mask = r[VBE_REG_BPP] == 4 ? s->vbe_bank_mask >> 2 : s->vbe_bank_mask;
    if (s->vbe_bank_mask != (s->vram_size >> 16) - 1 || r[VBE_REG_BANK] > bank_mask)
        return false;
    if (s->bank_offset != 0 && s->bank_offset != int32_t(uint32_t(r[VBE_REG_BANK]) << 16))
        return false;
    if (s->vbe_line_offset > s->vram_size || uint64_t(s->vbe_start_addr) * 4 >= s->vram_size)
        return false;
    if (s->vbe_line_offset && r[VBE_REG_VIRT_HEIGHT] > s->vram_size / s->vbe_line_offset)
        return false;
    return true;
}

int vga_post_load(void *opaque, int)
{
    auto *s = static_cast<VGAState *>(opaque);
    if (!vga_loaded_state_valid(s))
        return -EINVAL;
    // The DAC width is not in the section; the enable register it was set from is.
    s->dac_8bit_mode = (s->vbe_regs[VBE_REG_ENABLE] & VBE_8BIT_DAC) ? 1 : 0;
    s->display_mode = -1;
    return 0;
}

using namespace pcfield;

static const StateField vga_common_fields[] = {
    u32("latch", offsetof(VGAState, latch)),
    u8("sr_index", offsetof(VGAState, sr_index)),
    buffer("sr", offsetof(VGAState, sr), 8),
    u8("gr_index", offsetof(VGAState, gr_index)),
    buffer("gr", offsetof(VGAState, gr), 16),
    u8("ar_index", offsetof(VGAState, ar_index)),
    buffer("ar", offsetof(VGAState, ar), 21),
    i32("ar_flip_flop", offsetof(VGAState, ar_flip_flop)),
    u8("cr_index", offsetof(VGAState, cr_index)),
    buffer("cr", offsetof(VGAState, cr), 256),
    u8("msr", offsetof(VGAState, msr)),
    u8("fcr", offsetof(VGAState, fcr)),
    u8("st00", offsetof(VGAState, st00)),
    u8("st01", offsetof(VGAState, st01)),
    u8("dac_state", offsetof(VGAState, dac_state)),
    u8("dac_sub_index", offsetof(VGAState, dac_sub_index)),
    u8("dac_read_index", offsetof(VGAState, dac_read_index)),
    u8("dac_write_index", offsetof(VGAState, dac_write_index)),
    buffer("dac_cache", offsetof(VGAState, dac_cache), 3),
    buffer("palette", offsetof(VGAState, palette), 768),
    i32("bank_offset", offsetof(VGAState, bank_offset)),
    scalar("is_vbe_vmstate", offsetof(VGAState, is_vbe_vmstate), 1, &vmstate_info_uint8_equal),
    u16("vbe_index", offsetof(VGAState, vbe_index)),
    array("vbe_regs", offsetof(VGAState, vbe_regs), 2, VBE_REG_COUNT, &vmstate_info_uint16),
    u32("vbe_start_addr", offsetof(VGAState, vbe_start_addr)),
    u32("vbe_line_offset", offsetof(VGAState, vbe_line_offset)),
    u32("vbe_bank_mask", offsetof(VGAState, vbe_bank_mask)),
    {},
};

const StateDescription vmstate_vga_common = {
    .name = "vga", .version_id = 2, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .post_load = vga_post_load, .fields = vga_common_fields};

static const StateField vga_pci_fields[] = {
    {.name = "dev", .offset = offsetof(PCIVGADevice, dev), .size = sizeof(PCIDevice), .flags = FIELD_STRUCT,
     .sub = &vmstate_pci_device},
    {.name = "vga", .offset = offsetof(PCIVGADevice, vga), .size = sizeof(VGAState), .flags = FIELD_STRUCT,
     .sub = &vmstate_vga_common},
    {},
};

static const StateDescription vmstate_vga_pci = {
    .name = "vga", .version_id = 2, .minimum_version_id = 2, .minimum_version_id_old = 2, .fields = vga_pci_fields};

// The VGA BIOS is an option ROM when the data directory has one; the adapter works without it.
int vga_bios_add()
{
    char *path = data_file_lookup(DATA_FILE_BIOS, "vgabios.bin");
    if (!path)
        return 0;
    mem_free(path);
    return rom_add_vga_file("vgabios.bin");
}

static void vga_console_create(VGAState *s)
{
    s->display = graphic_console_init(s->hw_update, s->hw_invalidate, s->hw_screen_dump, s->hw_text_update, s);
}

static void vga_pci_bar_map(PCIDevice *dev, int region, uint64_t addr, uint64_t, int)
{
    VGAState *s = &reinterpret_cast<PCIVGADevice *>(dev)->vga;
    if (region == PCI_ROM_SLOT) {
        // The BIOS image is read-only to the guest, as a ROM is.
        phys_mem_register_range(addr, s->bios_size, s->bios_ram_offset | PHYS_ROM, 0);
        return;
    }
    phys_mem_register_range(addr, s->vram_size, s->vram_ram_offset, 0);
    s->bar_map_start = uint32_t(addr);
    s->bar_map_end = uint32_t(addr + s->vram_size);
    vga_vram_map_notify(s);
}

static void vga_pci_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length)
{
    VGAState *s = &reinterpret_cast<PCIVGADevice *>(dev)->vga;
    pci_default_write_config(dev, offset, value, length);
    if (s->bar_map_start && dev->bars[0].addr == PCI_BAR_UNMAPPED)
        s->bar_map_start = 0;
}

static int vga_pci_init(PCIDevice *dev)
{
    VGAState *s = &reinterpret_cast<PCIVGADevice *>(dev)->vga;
    // The BIOS image must be pages of RAM that exist: the properties come from the user.
    if (s->bios_size && ((s->bios_ram_offset & 0xfff) ||
                         uint64_t(s->bios_ram_offset) + s->bios_size > ram_total_size())) {
        fprintf(stderr, "VGA: bios-offset and bios-size must name pages of RAM\n");
        return -1;
    }
    // First, so that an adapter refused at run time has claimed no ports yet.
    if (vga_bios_add() < 0)
        return -1;
    uint32_t bios_size = s->bios_size;
    vga_state_init(s, VGA_VRAM_SIZE);
    vga_io_init(s);
    vga_console_create(s);
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x1234);
    pci_set_word(c + PCI_DEVICE_ID, 0x1111);
    pci_set_word(c + PCI_CLASS_DEVICE, PCI_CLASS_DISPLAY_VGA);
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    pci_declare_bar(dev, 0, VGA_VRAM_SIZE, PCI_BAR_MEM_PREFETCH, vga_pci_bar_map);
    if (bios_size) {
        uint64_t size = 1;
        while (size < bios_size)
            size <<= 1;
        pci_declare_bar(dev, PCI_ROM_SLOT, size, PCI_BAR_MEM_PREFETCH, vga_pci_bar_map);
    }
    vga_lfb_map(s);
    return 0;
}

static const DeviceProperty vga_pci_props[] = {
    ODEV_PROP("bios-offset", prop_type_hex32, PCIVGADevice, vga.bios_ram_offset, &odev_default<uint32_t, 0>),
    ODEV_PROP("bios-size", prop_type_hex32, PCIVGADevice, vga.bios_size, &odev_default<uint32_t, 0>),
    ODEV_PROP_END,
};

static PCIDeviceKind vga_pci_kind = {
    .odev = {.name = "VGA", .size = sizeof(PCIVGADevice), .props = vga_pci_props, .vmsd = &vmstate_vga_pci},
    .pci_init = vga_pci_init,
    .cfg_write_hook = vga_pci_config_write,
    .header_type = PCI_HEADER_TYPE_NORMAL,
};

int pci_vga_create(PCIBusState *bus, uint32_t bios_offset, uint32_t bios_size)
{
    PCIDevice *dev = pci_new_device(bus, -1, "VGA");
    odev_prop_set_uint32(&dev->odev, "bios-offset", bios_offset);
    odev_prop_set_uint32(&dev->odev, "bios-size", bios_size);
    odev_init_or_exit(&dev->odev);
    return 0;
}

int isa_vga_create()
{
    auto *s = mem_new_zeroed<VGAState>();
    vga_state_init(s, VGA_VRAM_SIZE);
    vga_io_init(s);
    vmstate_register_description(0, &vmstate_vga_common, s);
    vga_console_create(s);
    vga_lfb_map(s);
    vga_bios_add();
    return 0;
}

static void vga_kind_register() { pci_register_kind(&vga_pci_kind); }

__attribute__((constructor)) static void vga_module() { module_init_add(vga_kind_register, MODULE_INIT_DEVICE); }
