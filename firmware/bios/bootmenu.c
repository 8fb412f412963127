/* The boot menu: when the board's boot-menu key is set, POST offers F12 for a while; F12 lists
   the boot devices present and a number key picks the one INT 19h boots first (Esc keeps the
   boot order). Runs at the end of POST, in flat 32-bit mode with interrupts off. */
#include "bios.h"
#include "console.h"
#include "fw_cfg.h"
#include "hwinit.h"

#define PROMPT_MS 2500
#define SC_ESC 0x01
#define SC_1 0x02
#define SC_F12 0x58

/* The menu goes to COM1 and, when a VGA BIOS drew the screen, to the screen through INT 10h. */
static void menu_puts(const char *s)
{
    bios_printf("%s", s);
    if (!runtime()->vga_bios)
        return;
    for (; *s; s++) {
        struct bregs r;
        if (*s == '\n') {
            memset(&r, 0, sizeof(r));
            r.eax = 0x0e0d;
            int_call16(0x10, &r);
        }
        memset(&r, 0, sizeof(r));
        r.eax = 0x0e00 | (uint8_t)*s;
        int_call16(0x10, &r);
    }
}

/* The scan code of the next key pressed, or -1: keys that reached the BIOS data area's buffer
   while an option ROM ran come first, then what waits in the keyboard controller (IRQ 1 is not
   taken here). Releases, prefixes and mouse bytes are dropped. */
static int menu_key(void)
{
    uint16_t head = PHYS16(0x41a);
    if (head != PHYS16(0x41c)) {
        uint16_t code = PHYS16(0x400 + head);
        head += 2;
        if (head >= PHYS16(0x482))
            head = PHYS16(0x480);
        PHYS16(0x41a) = head;
        return code >> 8;
    }
    uint8_t st = inb(0x64);
    if (!(st & 0x01))
        return -1;
    uint8_t sc = inb(0x60);
    if ((st & 0x20) || (sc & 0x80) || sc == 0xe0)
        return -1;
    return sc;
}

void boot_menu(void)
{
    static const char *const names[] = {"", "Floppy", "Hard Disk", "CD-ROM"};
    uint32_t ebda = LINEAR(PHYS16(0x40e), 0);
    PHYS8(ebda + EBDA_BOOT_CHOICE) = 0;
    if (fw_cfg_get_u16(FW_CFG_BOOT_MENU) != 1)
        return;
    menu_puts("Press F12 for the boot menu.\n");
    int key = -1;
    for (uint32_t ms = 0; ms < PROMPT_MS && key != SC_F12; ms++) {
        key = menu_key();
        if (key < 0)
            pit_delay_us(1000);
    }
    if (key != SC_F12)
        return;

    struct bios_runtime *rt = runtime();
    uint8_t devices[3], n = 0;
    if (PHYS16(0x410) & 1)
        devices[n++] = BOOT_FLOPPY;
    if (rt->hd_count)
        devices[n++] = BOOT_HARD_DISK;
    if (rt->cd_dev != DEV_NONE)
        devices[n++] = BOOT_CDROM;
    menu_puts("\nSelect the boot device:\n\n");
    for (uint8_t i = 0; i < n; i++) {
        char line[] = "0. ";
        line[0] = (char)('1' + i);
        menu_puts(line);
        menu_puts(names[devices[i]]);
        menu_puts("\n");
    }
    menu_puts("\nEsc keeps the boot order.\n");
    for (;;) {
        key = menu_key();
        if (key == SC_ESC)
            return;
        if (key >= SC_1 && key < SC_1 + n) {
            PHYS8(ebda + EBDA_BOOT_CHOICE) = devices[key - SC_1];
            return;
        }
        pit_delay_us(1000);
    }
}
