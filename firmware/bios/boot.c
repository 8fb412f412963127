/* INT 19h (boot), INT 18h (nothing left to boot) and the reports of faults taken in real mode.
   Boot option ROMs take the boot by hooking INT 19h or through their boot entry vectors; what
   reaches here boots the devices of the CMOS boot order: a floppy's or hard disk's first sector,
   or a CD-ROM's El Torito image. With none bootable the machine ends through the panic port with
   the reason on COM1 and the screen. */
#include "bios.h"
#include "console.h"
#include "hwinit.h"

#define BOOT_SECTOR 0x7c00

/* Why a device was passed over (the boot helpers return minus these). */
#define NO_DRIVE 1
#define READ_FAILED 2
#define NOT_BOOTABLE 3
#define NO_BOOT_ROM 4
static const char *const failures[] = {"", "no such drive", "could not read the boot sector", "not a bootable disk",
                                       "no network boot ROM"};

static const char *const boot_device_names[] = {"", "Floppy", "Hard Disk", "CD-ROM", "Network"};

/* The last word goes to the text screen as well as COM1, from its first line. */
static void screen_message(const char *text)
{
    static const uint16_t attr = 0x0700;
    volatile uint16_t *screen = (volatile uint16_t *)0xb8000;
    for (uint32_t i = 0; text[i] && i < 80 * 25; i++)
        if (text[i] != '\n')
            screen[i] = (uint16_t)(attr | (uint8_t)text[i]);
}

void handle_int18(struct bregs *r)
{
    (void)r;
    static const char message[] = "orva BIOS: no bootable device.\n";
    screen_message(message);
    bios_panic(__LINE__, "%s", message);
}

static int boot_signature(void) { return PHYS16(BOOT_SECTOR + 510) == 0xaa55; }

static int boot_floppy(void)
{
    if (!(PHYS16(0x410) & 1))
        return -NO_DRIVE;
    if (disk_read(0x00, 0, 1, BOOT_SECTOR))
        return -READ_FAILED;
    if (!(rtc_read(0x38) & 1) && !boot_signature())
        return -NOT_BOOTABLE;
    return 0x00;
}

static int boot_hard_disk(void)
{
    if (!runtime()->hd_count)
        return -NO_DRIVE;
    if (disk_read(0x80, 0, 1, BOOT_SECTOR))
        return -READ_FAILED;
    return boot_signature() ? 0x80 : -NOT_BOOTABLE;
}

/* El Torito: the boot record volume descriptor at sector 17 points at the catalog, whose initial
   entry names the image, its emulation and where it loads. Returns the drive to boot with and
   sets *load_seg. */
static int boot_cdrom(uint16_t *load_seg)
{
    struct bios_runtime *rt = runtime();
    if (rt->cd_dev == DEV_NONE)
        return -NO_DRIVE;
    const struct ata_device *cd = &rt->ata[rt->cd_dev];
    uint8_t *buf = (uint8_t *)BOOT_SECTOR;  /* 2 KB of scratch where the boot sector goes */
    if (atapi_read(cd, 17, 1, BOOT_SECTOR))
        return -READ_FAILED;
    if (buf[0] != 0 || memcmp(buf + 1, "CD001\1EL TORITO SPECIFICATION", 29))
        return -NOT_BOOTABLE;
    uint32_t catalog = *(uint32_t *)(buf + 0x47);
    if (atapi_read(cd, catalog, 1, BOOT_SECTOR))
        return -READ_FAILED;
    if (buf[0] != 1 || buf[0x1e] != 0x55 || buf[0x1f] != 0xaa || buf[32] != 0x88)
        return -NOT_BOOTABLE;
    struct cd_emulation *e = &rt->emu;
    memset(e, 0, sizeof(*e));
    e->media = buf[33] & 0x0f;
    e->dev = rt->cd_dev;
    e->load_seg = *(uint16_t *)(buf + 34);
    if (!e->load_seg)
        e->load_seg = 0x7c0;
    e->count = *(uint16_t *)(buf + 38);
    e->lba = *(uint32_t *)(buf + 40);
    if (e->media > 4)
        return -NOT_BOOTABLE;
    uint32_t load = (uint32_t)e->load_seg << 4;
    if (e->media == 0) {
        /* No emulation: the loader's sectors at its segment, the CD-ROM as drive 0xE0. */
        e->drive = CD_NOEMU_DRIVE;
        e->active = 1;
        uint32_t cd_sectors = (e->count + 3u) / 4u;
        if (!cd_sectors || load < 0x500 || load + cd_sectors * 2048 > 0xa0000)
            return -NOT_BOOTABLE;
        if (atapi_read(cd, e->lba, cd_sectors, load))
            return -READ_FAILED;
        *load_seg = e->load_seg;
        return e->drive;
    }
    static const uint8_t floppy_spt[4] = {0, 15, 18, 36};
    if (e->media < 4) {
        e->drive = 0x00;
        e->cyls = 80;
        e->heads = 2;
        e->spt = floppy_spt[e->media];
    } else {
        /* A hard disk image: its geometry from the first partition's end, as drive 0x80. */
        if (atapi_read_part(cd, e->lba, 0, 512, BOOT_SECTOR))
            return -READ_FAILED;
        uint8_t end_head = buf[0x1be + 5], end_sector = buf[0x1be + 6] & 0x3f;
        uint32_t end_cyl = buf[0x1be + 7] | (uint32_t)(buf[0x1be + 6] & 0xc0) << 2;
        if (!end_sector)
            return -NOT_BOOTABLE;
        e->drive = 0x80;
        e->heads = (uint8_t)(end_head + 1);
        e->spt = end_sector;
        e->cyls = (uint16_t)(end_cyl + 1);
        if (rt->hd_count < 4) {
            for (int i = rt->hd_count; i > 0; i--)
                rt->hd_dev[i] = rt->hd_dev[i - 1];
            rt->hd_dev[0] = DEV_EMULATED;
            rt->hd_count++;
            PHYS8(0x475) = rt->hd_count;
        }
    }
    e->active = 1;
    if (!e->count)
        e->count = 1;
    if (load < 0x500 || load + e->count * 512u > 0xa0000 || disk_read(e->drive, 0, e->count, load))
        return -READ_FAILED;
    *load_seg = e->load_seg;
    return e->drive;
}


void handle_int19(struct bregs *r)
{
    /* The boot menu's pick first, then the CMOS order without it. */
    uint8_t order[4] = {
        PHYS8(LINEAR(PHYS16(0x40e), EBDA_BOOT_CHOICE)),
        (uint8_t)(rtc_read(0x3d) & 0x0f),
        (uint8_t)(rtc_read(0x3d) >> 4),
        (uint8_t)(rtc_read(0x38) >> 4),
    };
    for (int i = 0; i < 4; i++) {
        if (i && order[i] == order[0])
            continue;
        uint16_t load_seg = 0x7c0;
        int drive;
        switch (order[i]) {
        case BOOT_FLOPPY: drive = boot_floppy(); break;
        case BOOT_HARD_DISK: drive = boot_hard_disk(); break;
        case BOOT_CDROM: drive = boot_cdrom(&load_seg); break;
        case BOOT_NETWORK: drive = -NO_BOOT_ROM; break;
        default: continue;
        }
        if (drive >= 0) {
            bios_printf("orva BIOS: booting from %s\n", boot_device_names[order[i]]);
            r->cs = 0;
            r->ip = (uint16_t)(load_seg << 4);
            r->ds = r->es = 0;
            r->edx = (uint32_t)drive;
            r->flags = FLAG_IF;
            return;
        }
        bios_printf("orva BIOS: cannot boot from %s: %s\n", boot_device_names[order[i]], failures[-drive]);
    }
    handle_int18(r);
}

static void fault16(const char *what, struct bregs *r)
{
    bios_panic(__LINE__, "orva BIOS: %s at %04x:%04x in real mode\n", what, r->cs, r->ip);
}

void handle_fault_de(struct bregs *r) { fault16("divide error", r); }
void handle_fault_ud(struct bregs *r) { fault16("invalid opcode", r); }
