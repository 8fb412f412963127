/* The diskette services: INT 13h for drives 0 and 1 (reads, writes, track format) through the floppy controller at 0x3f0 and
   DMA channel 2, polled with interrupts off, and the diskette parameter table INT 1Eh points at.
   A medium's format is found by reading: the highest sector on track 0, then the last track. */
#include "bios.h"
#include "hwinit.h"

#define FDC_DOR 0x3f2
#define FDC_MSR 0x3f4
#define FDC_DATA 0x3f5
#define FDC_DIR 0x3f7  /* read: disk change line; write: data rate */

#define BDA_FD_STATUS 0x441
#define BDA_FD_MEDIA 0x490  /* per drive: the spt of the format found, 0 unknown */

/* The 1.44 MB drive's parameters (specify bytes, motor wait, sector size, sectors a track, gap,
   data length, format gap and filler, head settle, motor start). */
__attribute__((section(".text16"), used)) const uint8_t diskette_params[] = {
    0xaf, 0x02, 0x25, 0x02, 18, 0x1b, 0xff, 0x6c, 0xf6, 0x0f, 0x08,
};

/* The standard formats: sectors a track, cylinders, data rate (CCR value). */
static const struct format {
    uint8_t spt, cyls, rate;
} formats[] = {
    {36, 80, 3}, {18, 80, 0}, {15, 80, 0}, {9, 80, 2}, {9, 40, 1}, {8, 40, 1},
};
#define FORMATS (sizeof(formats) / sizeof(formats[0]))

static uint8_t cmos_type(uint8_t drive)
{
    return (uint8_t)(drive ? rtc_read(0x10) & 0x0f : rtc_read(0x10) >> 4);
}

static int fdc_out(uint8_t v)
{
    for (uint32_t i = 0; i < 100000; i++)
        if ((inb(FDC_MSR) & 0xc0) == 0x80) {
            outb(FDC_DATA, v);
            return 0;
        }
    return -1;
}

static int fdc_in(uint8_t *v)
{
    for (uint32_t i = 0; i < 1000000; i++)
        if ((inb(FDC_MSR) & 0xc0) == 0xc0) {
            *v = inb(FDC_DATA);
            return 0;
        }
    return -1;
}

/* Seeks and recalibrates end with an interrupt; with interrupts off their end is polled with
   SENSE INTERRUPT STATUS, which answers 0x80 until one is pending. */
static int fdc_wait_seek(uint8_t *pcn)
{
    for (uint32_t i = 0; i < 100000; i++) {
        uint8_t st0, cyl;
        if (fdc_out(0x08) || fdc_in(&st0))
            return -1;
        if (st0 == 0x80)
            continue;
        if (fdc_in(&cyl))
            return -1;
        if (pcn)
            *pcn = cyl;
        return (st0 & 0xc0) ? -1 : 0;
    }
    return -1;
}

static void fdc_reset(uint8_t drive)
{
    outb(FDC_DOR, 0x00);
    outb(FDC_DOR, (uint8_t)(0x0c | drive | 0x10 << drive));
    for (int i = 0; i < 4; i++)
        fdc_wait_seek(0);  /* the reset reports each drive */
    fdc_out(0x03);         /* SPECIFY: step rate, head times, DMA */
    fdc_out(diskette_params[0]);
    fdc_out(diskette_params[1] & 0xfe);
}

static int fdc_seek(uint8_t drive, uint8_t head, uint8_t cyl)
{
    uint8_t pcn;
    if (fdc_out(0x0f) || fdc_out((uint8_t)(head << 2 | drive)) || fdc_out(cyl) || fdc_wait_seek(&pcn))
        return -1;
    return pcn == cyl ? 0 : -1;
}

/* Channel 2 of the first DMA controller for count bytes at addr: below 16 MB and inside one
   64 KB page, as the controller's address registers require. */
static int dma_setup(uint32_t addr, uint32_t count, int write)
{
    if (addr + count > 0x1000000 || (addr >> 16) != ((addr + count - 1) >> 16))
        return -1;
    outb(0x0a, 0x06);                               /* mask channel 2 */
    outb(0x0c, 0);                                  /* the byte flip-flop */
    outb(0x0b, write ? 0x4a : 0x46);                /* single mode, memory to device or back */
    outb(0x04, (uint8_t)addr);
    outb(0x04, (uint8_t)(addr >> 8));
    outb(0x81, (uint8_t)(addr >> 16));
    outb(0x0c, 0);
    outb(0x05, (uint8_t)(count - 1));
    outb(0x05, (uint8_t)((count - 1) >> 8));
    outb(0x0a, 0x02);                               /* unmask */
    return 0;
}

static uint8_t fdc_result(void);

/* One READ or WRITE DATA of count sectors from (cyl, head, sector), multi-track. The INT 13h
   status. */
static uint8_t fdc_transfer(uint8_t drive, uint8_t cyl, uint8_t head, uint8_t sector, uint8_t spt, uint32_t count,
                            uint32_t buf, int write)
{
    if (dma_setup(buf, count * 512, write))
        return 0x09;
    if (fdc_seek(drive, head, cyl))
        return 0x40;
    uint8_t cmd[9] = {(uint8_t)(write ? 0xc5 : 0xe6), (uint8_t)(head << 2 | drive), cyl, head, sector, 2, spt,
                      diskette_params[5], 0xff};
    for (int i = 0; i < 9; i++)
        if (fdc_out(cmd[i]))
            return 0x80;
    return fdc_result();
}

/* The result phase of a transfer or format: its seven bytes, as an INT 13h status. */
static uint8_t fdc_result(void)
{
    uint8_t res[7];
    for (int i = 0; i < 7; i++)
        if (fdc_in(&res[i]))
            return 0x80;
    if (!(res[0] & 0xc0))
        return 0;
    if (res[1] & 0x02)
        return 0x03;  /* write protected */
    if (res[1] & 0x04)
        return 0x04;  /* sector not found */
    if (res[1] & 0x20 || res[2] & 0x20)
        return 0x10;  /* CRC */
    return 0x20;
}

/* The format of the medium in the drive, found once after each change. */
static const struct format *medium(uint8_t drive, uint8_t *status)
{
    uint8_t *known = (uint8_t *)(uintptr_t)(BDA_FD_MEDIA + drive);
    outb(FDC_DOR, (uint8_t)(0x0c | drive | 0x10 << drive));
    if (inb(FDC_DIR) & 0x80) {
        /* The change line stays up until a seek with a medium in the drive. */
        *known = 0;
        fdc_seek(drive, 0, 1);
        fdc_seek(drive, 0, 0);
        if (inb(FDC_DIR) & 0x80) {
            *status = 0x80;  /* no medium */
            return 0;
        }
    }
    if (*known)
        return &formats[*known - 1];
    /* The probe reads go to the BIOS's own segment, read-only by now: the data is dropped and no
       memory of the caller's is touched. */
    static const uint32_t scratch = BIOS_F_BASE;
    const struct format *found = 0;
    for (uint32_t i = 0; i < FORMATS && !found; i++) {
        const struct format *f = &formats[i];
        outb(FDC_DIR, f->rate);
        if (fdc_transfer(drive, 0, 0, f->spt, f->spt, 1, scratch, 0) == 0 &&
            fdc_transfer(drive, (uint8_t)(f->cyls - 1), 0, 1, f->spt, 1, scratch, 0) == 0 &&
            (f->cyls == 80 || fdc_transfer(drive, 79, 0, 1, f->spt, 1, scratch, 0) != 0)) {
            found = f;
            *known = (uint8_t)(i + 1);
        }
    }
    if (!found)
        *status = 0x0c;
    return found;
}

void floppy_setup(void)
{
    if (!(PHYS16(0x410) & 1))
        return;
    fdc_reset(0);
    for (uint8_t d = 0; d < 2; d++)
        if (cmos_type(d)) {
            outb(FDC_DOR, (uint8_t)(0x0c | d | 0x10 << d));
            fdc_out(0x07);  /* RECALIBRATE */
            fdc_out(d);
            fdc_wait_seek(0);
        }
    outb(FDC_DOR, 0x0c);
}

static void done(struct bregs *r, uint8_t status)
{
    PHYS8(BDA_FD_STATUS) = status;
    REG_AH(r) = status;
    set_cf(r, status != 0);
}

/* 05h: formats track CH, head DH with the AL address fields (cylinder, head, sector, size) at
   ES:BX, in the medium's format; a medium no format reads from gets the drive's own format of
   AL sectors a track. */
static void format_track(struct bregs *r, uint8_t drive)
{
    uint8_t status = 0, spt = REG_AL(r), cyl = REG_CH(r), head = REG_DH(r);
    const struct format *f = medium(drive, &status);
    if (!f && status == 0x80) {
        done(r, status);
        return;
    }
    uint8_t drive_cyls = cmos_type(drive) == 1 ? 40 : 80;
    for (uint32_t i = 0; i < FORMATS && !f; i++)
        if (formats[i].spt == spt && formats[i].cyls == drive_cyls)
            f = &formats[i];
    if (!f || spt != f->spt || head > 1 || cyl >= f->cyls) {
        done(r, 0x01);
        return;
    }
    if (dma_setup(LINEAR(r->es, REG_BX(r)), spt * 4u, 1)) {
        done(r, 0x09);
        return;
    }
    outb(FDC_DIR, f->rate);
    if (fdc_seek(drive, head, cyl)) {
        done(r, 0x40);
        return;
    }
    uint8_t cmd[6] = {0x4d, (uint8_t)(head << 2 | drive), 2, spt, diskette_params[7], diskette_params[8]};
    for (int i = 0; i < 6; i++)
        if (fdc_out(cmd[i])) {
            done(r, 0x80);
            return;
        }
    status = fdc_result();
    if (!status)
        PHYS8(BDA_FD_MEDIA + drive) = (uint8_t)(f - formats + 1);
    done(r, status);
}

static void rw(struct bregs *r, uint8_t drive, int write, int verify)
{
    uint8_t status = 0, count = REG_AL(r);
    const struct format *f = medium(drive, &status);
    if (!f) {
        REG_AL(r) = 0;
        done(r, status);
        return;
    }
    uint8_t cyl = REG_CH(r), sector = REG_CL(r) & 0x3f, head = REG_DH(r);
    if (!count || !sector || sector > f->spt || head > 1 || cyl >= f->cyls ||
        (uint32_t)(head * f->spt + sector - 1) + count > 2u * f->spt) {
        REG_AL(r) = 0;
        done(r, 0x01);
        return;
    }
    uint32_t buf = LINEAR(r->es, REG_BX(r));
    if (verify) {
        done(r, 0);
        return;
    }
    outb(FDC_DIR, f->rate);
    status = fdc_transfer(drive, cyl, head, sector, f->spt, count, buf, write);
    if (status)
        REG_AL(r) = 0;
    done(r, status);
}

void floppy_int13(struct bregs *r)
{
    uint8_t drive = REG_DL(r);
    if (drive > 1 || !cmos_type(drive)) {
        done(r, 0x01);
        return;
    }
    switch (REG_AH(r)) {
    case 0x00:
        fdc_reset(drive);
        PHYS8(BDA_FD_MEDIA + drive) = 0;
        done(r, 0);
        return;
    case 0x01:
        REG_AL(r) = PHYS8(BDA_FD_STATUS);
        done(r, 0);
        return;
    case 0x02: case 0x03: case 0x04:
        rw(r, drive, REG_AH(r) == 0x03, REG_AH(r) == 0x04);
        return;
    case 0x05:
        format_track(r, drive);
        return;
    case 0x08: {
        static const uint8_t max_spt[6] = {0, 9, 15, 9, 18, 36};
        static const uint8_t max_cyl[6] = {0, 40, 80, 80, 80, 80};
        uint8_t t = cmos_type(drive);
        if (t > 5) {
            done(r, 0x01);
            return;
        }
        REG_BL(r) = t;
        REG_CH(r) = (uint8_t)(max_cyl[t] - 1);
        REG_CL(r) = max_spt[t];
        REG_DH(r) = 1;
        REG_DL(r) = (uint8_t)((PHYS16(0x410) & 1) ? ((PHYS16(0x410) >> 6) & 3) + 1 : 0);
        REG_AL(r) = 0;
        r->es = BIOS_SEG;
        r->edi = (r->edi & 0xffff0000u) | (uint16_t)(uintptr_t)diskette_params;
        done(r, 0);
        return;
    }
    case 0x15:
        REG_AH(r) = 0x02;  /* a drive with a change line */
        set_cf(r, 0);
        return;
    case 0x16: {
        outb(FDC_DOR, (uint8_t)(0x0c | drive | 0x10 << drive));
        uint8_t changed = inb(FDC_DIR) & 0x80;
        if (changed)
            PHYS8(BDA_FD_MEDIA + drive) = 0;
        done(r, changed ? 0x06 : 0);
        return;
    }
    case 0x17: case 0x18:
        done(r, 0);
        return;
    default:
        done(r, 0x01);
    }
}

/* For the boot: count sectors from lba through the CHS of the medium's format. */
int floppy_read(uint8_t drive, uint32_t lba, uint32_t count, uint32_t buf)
{
    uint8_t status = 0;
    const struct format *f = medium(drive, &status);
    if (!f)
        return status;
    outb(FDC_DIR, f->rate);
    uint32_t cyl = lba / (2u * f->spt), head = lba / f->spt % 2, sector = lba % f->spt + 1;
    return fdc_transfer(drive, (uint8_t)cyl, (uint8_t)head, (uint8_t)sector, f->spt, count, buf, 0);
}
