/* Polled PIO access to the IDE drives: the IDENTIFY probe at POST with block mode set up, sector
   reads and writes with 28- or 48-bit LBA, and the ATAPI READ(10) packet for CD-ROMs. */
#include "ata.h"

#include "bios.h"
#include "hwinit.h"

#define REG_DATA 0
#define REG_ERROR 1
#define REG_FEATURE 1
#define REG_COUNT 2
#define REG_LBA0 3
#define REG_LBA1 4
#define REG_LBA2 5
#define REG_DEVICE 6
#define REG_STATUS 7
#define REG_COMMAND 7
#define CTRL_OFFSET 0x206  /* device control / alternate status */

#define ST_ERR 0x01
#define ST_DRQ 0x08
#define ST_DF 0x20
#define ST_BSY 0x80

static const uint16_t bus_ports[2] = {0x1f0, 0x170};

static void insw(uint16_t port, uint32_t dst, uint32_t words)
{
    __asm__ volatile("rep insw" : "+D"(dst), "+c"(words) : "d"(port) : "memory");
}

static void outsw(uint16_t port, uint32_t src, uint32_t words)
{
    __asm__ volatile("rep outsw" : "+S"(src), "+c"(words) : "d"(port) : "memory");
}

/* Waits for BSY to clear; the status then, or -1 after about ten seconds. */
static int wait_not_busy(uint16_t base)
{
    for (uint32_t i = 0; i < 10000000; i++) {
        uint8_t st = inb(base + REG_STATUS);
        if (!(st & ST_BSY))
            return st;
        if (i > 1000)
            pit_delay_us(1);
    }
    return -1;
}

static int wait_drq(uint16_t base)
{
    int st = wait_not_busy(base);
    if (st < 0)
        return ATA_ETIMEOUT;
    if (st & (ST_ERR | ST_DF))
        return ATA_EBADSECT;
    return (st & ST_DRQ) ? ATA_OK : ATA_EBADSECT;
}

static void select_unit(uint16_t base, uint8_t unit, uint8_t bits)
{
    outb(base + CTRL_OFFSET, 0x02);  /* no interrupts: the services poll with IF off */
    outb(base + REG_DEVICE, (uint8_t)(0xa0 | unit << 4 | bits));
    for (int i = 0; i < 4; i++)
        inb(base + CTRL_OFFSET);       /* the 400 ns the drive takes to show its status */
}

/* The logical geometry INT 13h gives a drive: the CMOS one without translation (at most 1024
   cylinders), else the LBA-assisted one (63 sectors, heads doubled until the cylinders fit). */
static void logical_geometry(struct ata_device *d, uint16_t pcyls, uint8_t pheads, uint8_t pspt)
{
    if (d->translation == 0 && pheads && pspt) {
        d->cyls = pcyls > 1024 ? 1024 : pcyls;
        d->heads = pheads;
        d->spt = pspt;
        return;
    }
    uint32_t heads = 16;
    while (heads < 255 && d->sectors / (heads * 63) > 1024)
        heads = heads == 128 ? 255 : heads * 2;
    uint32_t cyls = d->sectors / (heads * 63);
    d->cyls = (uint16_t)(cyls > 1024 ? 1024 : cyls ? cyls : 1);
    d->heads = (uint8_t)heads;
    d->spt = 63;
}

/* Block mode: READ and WRITE MULTIPLE move up to 16 sectors a data phase (the most a power of two
   not above what IDENTIFY word 47 allows), which the drive fetches at once instead of a sector at a
   time. A drive that refuses SET MULTIPLE MODE keeps the one-sector commands. */
static void set_block_mode(struct ata_device *d, uint8_t max)
{
    uint8_t m = 16;
    while (m > max)
        m >>= 1;
    if (m < 2)
        return;
    select_unit(d->base, d->unit, 0);
    outb(d->base + REG_COUNT, m);
    outb(d->base + REG_COMMAND, 0xc6);
    int st = wait_not_busy(d->base);
    if (st >= 0 && !(st & (ST_ERR | ST_DF)))
        d->multiple = m;
}

static void probe_one(struct ata_device *d, uint16_t base, uint8_t unit, int index)
{
    static uint16_t id[256];  /* POST work memory */
    d->kind = ATA_KIND_NONE;
    d->multiple = 0;
    select_unit(base, unit, 0);
    uint8_t st = inb(base + REG_STATUS);
    if (st == 0 || st == 0xff)
        return;
    if (wait_not_busy(base) < 0)
        return;
    outb(base + REG_COMMAND, 0xec);
    int s = wait_not_busy(base);
    uint8_t kind = ATA_KIND_DISK;
    if (s < 0)
        return;
    if (s & ST_ERR) {
        if (inb(base + REG_LBA1) != 0x14 || inb(base + REG_LBA2) != 0xeb)
            return;
        outb(base + REG_COMMAND, 0xa1);
        kind = ATA_KIND_CDROM;
        s = wait_not_busy(base);
        if (s < 0 || (s & ST_ERR))
            return;
    }
    if (!(s & ST_DRQ))
        return;
    insw(base + REG_DATA, (uint32_t)(uintptr_t)id, 256);
    d->base = base;
    d->unit = unit;
    d->kind = kind;
    if (kind != ATA_KIND_DISK)
        return;
    d->lba48 = (id[83] & (1 << 10)) != 0;
    uint64_t sectors = d->lba48 ? (uint64_t)id[100] | (uint64_t)id[101] << 16 | (uint64_t)id[102] << 32
                                : (uint32_t)id[60] | (uint32_t)id[61] << 16;
    if (!sectors)
        sectors = (uint32_t)id[1] * id[3] * id[6];
    d->sectors = sectors > 0xffffffffu ? 0xffffffffu : (uint32_t)sectors;
    d->translation = (uint8_t)((rtc_read(0x39) >> (2 * index)) & 3);
    uint16_t pcyls = id[1];
    uint8_t pheads = (uint8_t)id[3], pspt = (uint8_t)id[6];
    if (index < 2 && rtc_read((uint8_t)(0x19 + index)) == 47) {
        /* The user-defined type: the geometry the board wrote into CMOS. */
        uint8_t at = (uint8_t)(index ? 0x24 : 0x1b);
        pcyls = (uint16_t)(rtc_read(at) | rtc_read((uint8_t)(at + 1)) << 8);
        pheads = rtc_read((uint8_t)(at + 2));
        pspt = rtc_read((uint8_t)(at + 8));
    }
    logical_geometry(d, pcyls, pheads, pspt);
    set_block_mode(d, (uint8_t)id[47]);
}

void ata_probe(struct ata_device *devs)
{
    for (int i = 0; i < 4; i++)
        probe_one(&devs[i], bus_ports[i >> 1], (uint8_t)(i & 1), i);
}

int ata_rw(const struct ata_device *d, uint32_t lba, uint32_t count, uint32_t buf, int write)
{
    uint16_t base = d->base;
    while (count) {
        uint32_t n = count > 256 ? 256 : count;
        if (wait_not_busy(base) < 0)
            return ATA_ETIMEOUT;
        if (d->lba48) {
            select_unit(base, d->unit, 0x40);
            outb(base + REG_COUNT, (uint8_t)(n >> 8));
            outb(base + REG_LBA0, (uint8_t)(lba >> 24));
            outb(base + REG_LBA1, 0);
            outb(base + REG_LBA2, 0);
            outb(base + REG_COUNT, (uint8_t)n);
            outb(base + REG_LBA0, (uint8_t)lba);
            outb(base + REG_LBA1, (uint8_t)(lba >> 8));
            outb(base + REG_LBA2, (uint8_t)(lba >> 16));
            outb(base + REG_COMMAND, d->multiple ? (write ? 0x39 : 0x29) : (write ? 0x34 : 0x24));
        } else {
            if (lba + n > 0x10000000u)
                return ATA_EBADSECT;
            select_unit(base, d->unit, (uint8_t)(0x40 | (lba >> 24 & 0x0f)));
            outb(base + REG_COUNT, (uint8_t)n);
            outb(base + REG_LBA0, (uint8_t)lba);
            outb(base + REG_LBA1, (uint8_t)(lba >> 8));
            outb(base + REG_LBA2, (uint8_t)(lba >> 16));
            outb(base + REG_COMMAND, d->multiple ? (write ? 0xc5 : 0xc4) : (write ? 0x30 : 0x20));
        }
        const uint32_t per_phase = d->multiple ? d->multiple : 1;
        for (uint32_t i = 0; i < n;) {
            const uint32_t k = n - i < per_phase ? n - i : per_phase;
            int e = wait_drq(base);
            if (e)
                return e;
            if (write)
                outsw(base + REG_DATA, buf, 256 * k);
            else
                insw(base + REG_DATA, buf, 256 * k);
            buf += 512 * k;
            i += k;
        }
        int st = wait_not_busy(base);
        if (st < 0)
            return ATA_ETIMEOUT;
        if (st & (ST_ERR | ST_DF))
            return write ? ATA_EWRITE : ATA_EBADSECT;
        lba += n;
        count -= n;
    }
    return ATA_OK;
}

/* One packet command with a PIO data-in phase: bytes [skip, skip + len) of what the drive sends
   go to buf, the rest is read and dropped. */
static int atapi_packet(const struct ata_device *d, const uint8_t *cdb, uint32_t buf, uint32_t skip, uint32_t len)
{
    uint16_t base = d->base;
    if (wait_not_busy(base) < 0)
        return ATA_ETIMEOUT;
    select_unit(base, d->unit, 0);
    outb(base + REG_FEATURE, 0);
    outb(base + REG_LBA1, 0x00);
    outb(base + REG_LBA2, 0x08);  /* at most 2048 bytes a data phase */
    outb(base + REG_COMMAND, 0xa0);
    int e = wait_drq(base);
    if (e)
        return e;
    outsw(base + REG_DATA, (uint32_t)(uintptr_t)cdb, 6);
    uint32_t done = 0;
    for (;;) {
        int st = wait_not_busy(base);
        if (st < 0)
            return ATA_ETIMEOUT;
        if (st & ST_ERR)
            return ATA_ENOTREADY;
        if (!(st & ST_DRQ))
            break;
        uint32_t bytes = inb(base + REG_LBA1) | (uint32_t)inb(base + REG_LBA2) << 8;
        for (uint32_t i = 0; i < bytes / 2; i++) {
            uint16_t w = inw(base + REG_DATA);
            if (done >= skip && done + 2 <= skip + len)
                PHYS16(buf + done - skip) = w;
            done += 2;
        }
    }
    return done >= skip + len ? ATA_OK : ATA_EBADSECT;
}

int atapi_read_part(const struct ata_device *d, uint32_t lba, uint32_t skip, uint32_t len, uint32_t buf)
{
    uint8_t cdb[12] = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
                       0, 0, 1, 0, 0, 0};
    int e = ATA_ENOTREADY;
    for (int tries = 0; tries < 4 && e; tries++)
        e = atapi_packet(d, cdb, buf, skip, len);
    return e;
}

int atapi_read(const struct ata_device *d, uint32_t lba, uint32_t count, uint32_t buf)
{
    while (count) {
        uint32_t n = count > 32 ? 32 : count;
        uint8_t cdb[12] = {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
                           0, (uint8_t)(n >> 8), (uint8_t)n, 0, 0, 0};
        int e = ATA_ENOTREADY;
        /* The first command after a medium arrives reports the change: try again. */
        for (int tries = 0; tries < 4 && e; tries++)
            e = atapi_packet(d, cdb, buf, 0, n * 2048);
        if (e)
            return e;
        lba += n;
        count -= n;
        buf += n * 2048;
    }
    return ATA_OK;
}
