/* INT 13h for hard disks and CD-ROMs: the IDE drives POST found, addressed by CHS through the
   drive's logical geometry or by LBA through the extensions (41h-48h), CD-ROMs booted without
   emulation (2048-byte sectors, drive 0xE0) and the floppy or hard-disk images El Torito
   emulates. Floppy drives are floppy.c's. */
#include "bios.h"
#include "console.h"
#include "hwinit.h"
#include "pci-access.h"

#define BDA_HD_STATUS 0x474
#define BDA_HD_COUNT 0x475


/* The table INT 41h (80h) and INT 46h (81h) point at: the logical geometry in the standard
   16-byte layout (cylinders, heads, write precompensation none, control byte with more than 8
   heads, landing zone, sectors a track). */
static void fdpt_setup(uint8_t n, uint8_t vec)
{
    struct bios_runtime *rt = runtime();
    uint8_t *t = rt->fdpt[n];
    memset(t, 0, 16);
    if (n < rt->hd_count) {
        const struct ata_device *d = &rt->ata[rt->hd_dev[n]];
        *(uint16_t *)t = d->cyls;
        t[2] = d->heads;
        *(uint16_t *)(t + 5) = 0xffff;
        t[8] = d->heads > 8 ? 0x08 : 0;
        *(uint16_t *)(t + 12) = d->cyls;
        t[14] = d->spt;
    }
    uint32_t at = (uint32_t)(uintptr_t)t;
    PHYS32(vec * 4) = (at >> 4) << 16 | (at & 15);
}

/* The IDE controller's PCI function on bus 0, for the device path of INT 13h 48h. */
static uint16_t ide_function(void)
{
    if (!machine.has_host_bridge)
        return 0xffff;
    for (uint16_t bdf = 0; bdf < 256; bdf++)
        if (pci_config_readw(bdf, 0x00) != 0xffff && pci_config_readw(bdf, 0x0a) == 0x0101)
            return bdf;
    return 0xffff;
}

void disks_setup(void)
{
    struct bios_runtime *rt = runtime();
    ata_probe(rt->ata);
    rt->cd_dev = DEV_NONE;
    for (uint8_t i = 0; i < 4; i++) {
        if (rt->ata[i].kind == ATA_KIND_DISK)
            rt->hd_dev[rt->hd_count++] = i;
        else if (rt->ata[i].kind == ATA_KIND_CDROM && rt->cd_dev == DEV_NONE)
            rt->cd_dev = i;
    }
    PHYS8(BDA_HD_COUNT) = rt->hd_count;
    fdpt_setup(0, 0x41);
    fdpt_setup(1, 0x46);
    rt->ide_bdf = ide_function();
    for (uint8_t i = 0; i < 4; i++) {
        const struct ata_device *d = &rt->ata[i];
        if (d->kind == ATA_KIND_DISK)
            bios_printf("orva BIOS: ata%u-%u: hard disk, %u MB, CHS %u/%u/%u%s\n", i >> 1, i & 1,
                        d->sectors >> 11, d->cyls, d->heads, d->spt, d->translation ? " (LBA translation)" : "");
        else if (d->kind == ATA_KIND_CDROM)
            bios_printf("orva BIOS: ata%u-%u: CD-ROM\n", i >> 1, i & 1);
    }
}

/* What a drive number stands for. */
struct target {
    const struct ata_device *ata;   /* the IDE device */
    int emulated;                   /* through the El Torito image */
    int cdrom;                      /* the CD-ROM without emulation */
    uint32_t sectors;               /* in the drive's own sectors */
    uint16_t cyls;
    uint8_t heads, spt;
};

static int find_target(uint8_t drive, struct target *t)
{
    struct bios_runtime *rt = runtime();
    memset(t, 0, sizeof(*t));
    if (rt->emu.active && drive == rt->emu.drive && rt->emu.media) {
        t->ata = &rt->ata[rt->emu.dev];
        t->emulated = 1;
        t->cyls = rt->emu.cyls;
        t->heads = rt->emu.heads;
        t->spt = rt->emu.spt;
        t->sectors = (uint32_t)t->cyls * t->heads * t->spt;
        return 1;
    }
    if (drive == CD_NOEMU_DRIVE && rt->cd_dev != DEV_NONE) {
        t->ata = &rt->ata[rt->cd_dev];
        t->cdrom = 1;
        t->sectors = 0xffffffffu;
        return 1;
    }
    if (drive < 0x80 || drive - 0x80 >= rt->hd_count)
        return 0;
    uint8_t dev = rt->hd_dev[drive - 0x80];
    if (dev == DEV_EMULATED)
        return find_target(rt->emu.drive, t);
    t->ata = &rt->ata[dev];
    t->sectors = t->ata->sectors;
    t->cyls = t->ata->cyls;
    t->heads = t->ata->heads;
    t->spt = t->ata->spt;
    return 1;
}

/* 512-byte sectors of the emulated image: whole CD sectors straight into the buffer, the partial
   ones at either end picked out of the drive's data. */
static int emulated_read(const struct target *t, uint32_t lba, uint32_t count, uint32_t buf)
{
    uint32_t cd = runtime()->emu.lba + lba / 4;
    uint32_t skip = (lba & 3) * 512;
    while (count) {
        int e;
        uint32_t n;
        if (!skip && count >= 4) {
            uint32_t whole = count / 4;
            e = atapi_read(t->ata, cd, whole, buf);
            n = whole * 4;
            cd += whole;
        } else {
            n = (2048 - skip) / 512;
            if (n > count)
                n = count;
            e = atapi_read_part(t->ata, cd, skip, n * 512, buf);
            cd++;
            skip = 0;
        }
        if (e)
            return e;
        buf += n * 512;
        count -= n;
    }
    return ATA_OK;
}

static int target_rw(const struct target *t, uint32_t lba, uint32_t count, uint32_t buf, int write)
{
    if (!count)
        return ATA_OK;
    if (lba >= t->sectors || count > t->sectors - lba)
        return ATA_EBADSECT;
    if (t->cdrom || t->emulated) {
        if (write)
            return 0x03;  /* write protected */
        return t->cdrom ? atapi_read(t->ata, lba, count, buf) : emulated_read(t, lba, count, buf);
    }
    return ata_rw(t->ata, lba, count, buf, write);
}

int disk_read(uint8_t drive, uint32_t lba, uint32_t count, uint32_t buf)
{
    struct target t;
    if (!find_target(drive, &t))
        return drive < 0x80 ? floppy_read(drive, lba, count, buf) : ATA_EBADCMD;
    return target_rw(&t, lba, count, buf, 0);
}

static void done(struct bregs *r, uint8_t status)
{
    PHYS8(BDA_HD_STATUS) = status;
    REG_AH(r) = status;
    set_cf(r, status != 0);
}

/* 02h-04h: AL sectors from cylinder CH (+ CL bits 6-7), head DH, sector CL bits 0-5, at ES:BX. */
static void chs_transfer(struct bregs *r, const struct target *t, int write, int verify)
{
    uint32_t count = REG_AL(r);
    uint32_t cyl = REG_CH(r) | (uint32_t)(REG_CL(r) & 0xc0) << 2;
    uint32_t sector = REG_CL(r) & 0x3f, head = REG_DH(r);
    if (t->cdrom || !count || count > 128 || !sector || sector > t->spt || head >= t->heads || cyl >= t->cyls) {
        REG_AL(r) = 0;
        done(r, 0x01);
        return;
    }
    uint32_t lba = (cyl * t->heads + head) * t->spt + sector - 1;
    int e = verify ? (lba + count <= t->sectors ? 0 : ATA_EBADSECT)
                   : target_rw(t, lba, count, LINEAR(r->es, REG_BX(r)), write);
    if (e)
        REG_AL(r) = 0;
    done(r, (uint8_t)e);
}

/* 42h-44h, 47h: the disk address packet at DS:SI. */
static void ext_transfer(struct bregs *r, const struct target *t, int write, int verify)
{
    uint32_t pkt = LINEAR(r->ds, REG_SI(r));
    uint8_t size = PHYS8(pkt);
    if (size < 0x10) {
        done(r, 0x01);
        return;
    }
    uint32_t count = PHYS16(pkt + 2);
    uint32_t buf = LINEAR(PHYS16(pkt + 6), PHYS16(pkt + 4));
    if (PHYS32(pkt + 4) == 0xffffffffu && size >= 0x18) {
        if (PHYS32(pkt + 0x14)) {
            done(r, 0x01);
            return;
        }
        buf = PHYS32(pkt + 0x10);
    }
    uint32_t lba_hi = PHYS32(pkt + 12), lba = PHYS32(pkt + 8);
    int e;
    if (lba_hi)
        e = ATA_EBADSECT;
    else if (verify)
        e = (lba < t->sectors && count <= t->sectors - lba) ? 0 : ATA_EBADSECT;
    else
        e = target_rw(t, lba, count, buf, write);
    if (e)
        PHYS16(pkt + 2) = 0;
    done(r, (uint8_t)e);
}

/* EDD 3.0's device path in the 48h buffer at p (0x1e-0x41): the host bus (PCI with the IDE
   function, else ISA with the command block ports), the interface and the unit, checksummed. */
static void device_path(uint32_t p, const struct target *t)
{
    const struct bios_runtime *rt = runtime();
    uint8_t *d = (uint8_t *)(uintptr_t)(p + 0x1e);
    memset(d, 0, 0x24);
    *(uint16_t *)d = 0xbedd;
    d[2] = 0x24;
    if (rt->ide_bdf != 0xffff) {
        memcpy(d + 6, "PCI ", 4);
        d[0x12] = (uint8_t)(rt->ide_bdf >> 8);
        d[0x13] = (uint8_t)(rt->ide_bdf >> 3 & 0x1f);
        d[0x14] = (uint8_t)(rt->ide_bdf & 7);
    } else {
        memcpy(d + 6, "ISA ", 4);
        *(uint16_t *)(d + 0x12) = t->ata->base;
    }
    memcpy(d + 0x0a, t->ata->kind == ATA_KIND_CDROM ? "ATAPI   " : "ATA     ", 8);
    d[0x1a] = t->ata->unit;
    uint8_t sum = 0;
    for (int i = 0; i < 0x23; i++)
        sum += d[i];
    d[0x23] = (uint8_t)-sum;
}

/* 48h: the drive parameters (EDD 3.0 layout: no DPTE, the device path when the buffer has room). */
static void ext_params(struct bregs *r, const struct target *t)
{
    uint32_t p = LINEAR(r->ds, REG_SI(r));
    uint16_t size = PHYS16(p);
    if (size < 0x1a) {
        done(r, 0x01);
        return;
    }
    uint16_t bytes = t->cdrom ? 2048 : 512;
    memset((void *)(uintptr_t)p, 0, 0x1a);
    PHYS16(p) = 0x1a;
    PHYS16(p + 2) = t->cdrom ? 0x0074 : 0x0002;  /* CD: removable, change line, lockable */
    PHYS32(p + 4) = t->cyls;
    PHYS32(p + 8) = t->heads;
    PHYS32(p + 12) = t->spt;
    PHYS32(p + 16) = t->cdrom ? 0xffffffffu : t->sectors;
    PHYS32(p + 20) = 0;
    PHYS16(p + 24) = bytes;
    if (size >= 0x1e) {
        PHYS16(p) = 0x1e;
        PHYS32(p + 0x1a) = 0xffffffffu;
    }
    if (size >= 0x42) {
        PHYS16(p) = 0x42;
        device_path(p, t);
    }
    done(r, 0);
}

/* 4Bh: the El Torito specification packet at DS:SI (00h also ends the emulation). */
static void cd_status(struct bregs *r)
{
    struct bios_runtime *rt = runtime();
    if ((REG_AL(r) != 0x00 && REG_AL(r) != 0x01) || !rt->emu.active) {
        done(r, 0x01);
        return;
    }
    uint32_t p = LINEAR(r->ds, REG_SI(r));
    struct cd_emulation *e = &rt->emu;
    PHYS8(p + 0) = 0x13;
    PHYS8(p + 1) = e->media;
    PHYS8(p + 2) = e->drive;
    PHYS8(p + 3) = (uint8_t)(e->dev >> 1);
    PHYS32(p + 4) = e->lba;
    PHYS16(p + 8) = (uint16_t)((e->dev & 1) | (e->dev >> 1) << 8);
    PHYS16(p + 10) = 0;
    PHYS16(p + 12) = e->load_seg;
    PHYS16(p + 14) = e->count;
    PHYS8(p + 16) = (uint8_t)e->cyls;
    PHYS8(p + 17) = (uint8_t)(((e->cyls - 1) >> 2 & 0xc0) | e->spt);
    PHYS8(p + 18) = e->heads;
    if (REG_AL(r) == 0x00 && REG_DL(r) != 0x7f)
        e->active = 0;
    done(r, 0);
}

void handle_int13(struct bregs *r)
{
    uint8_t drive = REG_DL(r), fn = REG_AH(r);
    if (fn == 0x4b) {
        cd_status(r);
        return;
    }
    struct target t;
    int found = find_target(drive, &t);
    if (!found && drive < 0x80) {
        floppy_int13(r);
        return;
    }
    if (!found) {
        done(r, 0x01);
        return;
    }
    if (t.emulated && drive < 0x80 && fn == 0x08) {
        /* An emulated floppy: its geometry and the drive type it stands for. */
        REG_BL(r) = (uint8_t)(runtime()->emu.media == 1 ? 2 : runtime()->emu.media == 2 ? 4 : 5);
    }
    switch (fn) {
    case 0x00: case 0x0d: case 0x10: case 0x11: case 0x0c: case 0x47:
        done(r, 0);
        return;
    case 0x01:
        REG_AL(r) = PHYS8(BDA_HD_STATUS);
        done(r, 0);
        return;
    case 0x02: case 0x03: case 0x04:
        chs_transfer(r, &t, fn == 0x03, fn == 0x04);
        return;
    case 0x08: {
        if (t.cdrom) {
            done(r, 0x01);
            return;
        }
        uint32_t maxc = t.cyls - 1u;
        REG_CH(r) = (uint8_t)maxc;
        REG_CL(r) = (uint8_t)((maxc >> 2 & 0xc0) | t.spt);
        REG_DH(r) = (uint8_t)(t.heads - 1);
        REG_DL(r) = drive < 0x80 ? (uint8_t)((PHYS16(0x410) & 1) ? ((PHYS16(0x410) >> 6) & 3) + 1 : 1)
                                 : runtime()->hd_count;
        if (drive < 0x80) {
            r->es = BIOS_SEG;
            r->edi = (r->edi & 0xffff0000u) | (uint16_t)(uintptr_t)diskette_params;
        }
        REG_AL(r) = 0;
        done(r, 0);
        return;
    }
    case 0x15:
        if (drive < 0x80) {
            REG_AH(r) = 0x02;
        } else {
            REG_CX(r) = (uint16_t)(t.sectors >> 16);
            REG_DX(r) = (uint16_t)t.sectors;
            REG_AH(r) = 0x03;
        }
        PHYS8(BDA_HD_STATUS) = 0;
        set_cf(r, 0);
        return;
    case 0x41:
        if (REG_BX(r) != 0x55aa) {
            done(r, 0x01);
            return;
        }
        REG_BX(r) = 0xaa55;
        REG_CX(r) = 0x0001;  /* the extended access calls */
        REG_AH(r) = 0x30;    /* EDD 3.0 */
        set_cf(r, 0);
        return;
    case 0x42: case 0x43: case 0x44:
        ext_transfer(r, &t, fn == 0x43, fn == 0x44);
        return;
    case 0x48:
        ext_params(r, &t);
        return;
    default:
        done(r, 0x01);
    }
}
