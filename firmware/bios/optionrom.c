/* Option ROMs: the "vgaroms" files first (at 0xc0000, so INT 10h is theirs from then on), later
   the "genroms" files and the ROM BARs that PCI set-up gave an address. Each is copied to the
   next 2 KB boundary of the window 0xc0000-0xdffff, checked and initialised by a far call to
   offset 3; the size it leaves in byte 2 is what it keeps. */
#include "bios.h"
#include "console.h"
#include "fw_cfg.h"
#include "pci-access.h"

#define ROM_WINDOW_START 0xc0000u
#define ROM_WINDOW_END 0xe0000u

extern char int10_serial[];

/* The next free place in the window (0 until the first ROM: POST work memory starts zeroed). */
static uint32_t next_rom;

/* A PnP option ROM names its boot entry vector in its expansion header; INT 19h calls it. */
static void bev_record(const uint8_t *rom, uint32_t size)
{
    uint16_t pnp = *(const uint16_t *)(rom + 0x1a);
    if (!pnp || (uint32_t)pnp + 0x20 > size || memcmp(rom + pnp, "$PnP", 4))
        return;
    uint16_t bev = *(const uint16_t *)(rom + pnp + 0x1a);
    uint32_t ebda = LINEAR(PHYS16(0x40e), 0);
    uint16_t n = PHYS16(ebda + EBDA_BEV_COUNT);
    if (!bev || n >= BEV_MAX)
        return;
    PHYS32(ebda + EBDA_BEVS + 4 * n) = (uint32_t)((uintptr_t)rom >> 4) << 16 | bev;
    PHYS16(ebda + EBDA_BEV_COUNT) = n + 1;
}

/* Checks and initialises the ROM copied to at; bdf is its PCI function or 0xffff. */
static void rom_init(uint32_t at, uint32_t len, uint16_t bdf, const char *name)
{
    uint8_t *rom = (uint8_t *)(uintptr_t)at;
    uint32_t size = (uint32_t)rom[2] * 512;
    if (len < 3 || rom[0] != 0x55 || rom[1] != 0xaa || !size || size > len) {
        bios_printf("orva BIOS: %s is not an option ROM\n", name);
        return;
    }
    uint8_t sum = 0;
    for (uint32_t i = 0; i < size; i++)
        sum += rom[i];
    if (sum) {
        bios_printf("orva BIOS: %s has a bad checksum\n", name);
        return;
    }
    struct bregs r;
    memset(&r, 0, sizeof(r));
    r.cs = (uint16_t)(at >> 4);
    r.ip = 3;
    r.eax = bdf;
    r.edi = 0xffff;  /* no PnP installation structure */
    r.flags = FLAG_IF;
    far_call16(&r);
    bev_record(rom, size);
    /* The ROM may have given memory back. */
    uint32_t kept = (uint32_t)rom[2] * 512;
    next_rom = (at + (kept ? kept : size) + 2047) & ~2047u;
}

static int rom_place(uint32_t len, const char *name)
{
    if (!next_rom)
        next_rom = ROM_WINDOW_START;
    if (next_rom + len > ROM_WINDOW_END || len > ROM_WINDOW_END) {
        bios_printf("orva BIOS: no room for option ROM %s\n", name);
        return 0;
    }
    return 1;
}

struct rom_dir {
    const char *prefix;
};

static void run_file(const char *name, uint16_t key, uint32_t size, void *opaque)
{
    const char *prefix = ((struct rom_dir *)opaque)->prefix;
    if (strncmp(name, prefix, strlen(prefix)) || !rom_place(size, name))
        return;
    uint32_t at = next_rom;
    fw_cfg_select(key);
    fw_cfg_read((void *)(uintptr_t)at, size);
    rom_init(at, size, 0xffff, name);
}

/* The ROM BAR of one PCI function, when PCI set-up assigned it an address. */
static void run_pci_rom(uint16_t bdf, int want_vga)
{
    uint32_t class = pci_config_readl(bdf, 0x08) >> 16;
    if ((class == 0x0300) != want_vga)
        return;
    uint32_t bar = pci_config_readl(bdf, 0x30);
    if (!(bar & ~0x7ffu))
        return;
    uint16_t cmd = pci_config_readw(bdf, 0x04);
    pci_config_writew(bdf, 0x04, cmd | 0x2);  /* memory decoding */
    pci_config_writel(bdf, 0x30, bar | 1);
    const uint8_t *src = (const uint8_t *)(uintptr_t)(bar & ~0x7ffu);
    if (src[0] == 0x55 && src[1] == 0xaa) {
        uint32_t len = (uint32_t)src[2] * 512;
        if (rom_place(len, "PCI ROM")) {
            uint32_t at = next_rom;
            memcpy((void *)(uintptr_t)at, src, len);
            pci_config_writel(bdf, 0x30, bar);
            pci_config_writew(bdf, 0x04, cmd);
            rom_init(at, len, bdf, "PCI ROM");
            return;
        }
    }
    pci_config_writel(bdf, 0x30, bar);
    pci_config_writew(bdf, 0x04, cmd);
}

static void run_pci_roms(int want_vga)
{
    if (!machine.has_host_bridge)
        return;
    for (uint32_t bdf = 0; bdf < 256; bdf++) {
        uint32_t id = pci_config_readl((uint16_t)bdf, 0);
        if ((id & 0xffff) == 0xffff) {
            if (!(bdf & 7))
                bdf += 7;
            continue;
        }
        run_pci_rom((uint16_t)bdf, want_vga);
    }
}

void vga_roms_run(void)
{
    struct rom_dir d = {"vgaroms/"};
    fw_cfg_for_each_file(run_file, &d);
    run_pci_roms(1);
    struct bios_runtime *rt = runtime();
    rt->vga_bios = PHYS16(0x10 * 4) != (uint16_t)(uintptr_t)int10_serial || PHYS16(0x10 * 4 + 2) != BIOS_SEG;
}

void option_roms_run(void)
{
    struct rom_dir d = {"genroms/"};
    fw_cfg_for_each_file(run_file, &d);
    run_pci_roms(0);
}
