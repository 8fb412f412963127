/* The IDE drives the disk services use: ATA and ATAPI devices found at POST on the two buses,
   driven by polled PIO with the drives' interrupt masked. */
#pragma once

#include <stdint.h>

#define ATA_KIND_NONE 0
#define ATA_KIND_DISK 1
#define ATA_KIND_CDROM 2

/* One IDE device as POST found it; kept in the run-time state. */
struct ata_device {
    uint16_t base;         /* command block ports (0x1f0, 0x170) */
    uint8_t unit;          /* 0 master, 1 slave */
    uint8_t kind;
    uint8_t lba48;
    uint8_t translation;   /* CMOS 0x39: 0 none, 1 LBA */
    uint16_t cyls;         /* the geometry INT 13h presents (CHS calls) */
    uint8_t heads, spt;
    uint32_t sectors;      /* size in 512-byte sectors (capped at 2^32 - 1) */
    uint8_t multiple;      /* sectors a data phase of READ/WRITE MULTIPLE; 0: one-sector commands */
} __attribute__((packed));

/* Error codes of the transfer helpers (INT 13h status values). */
#define ATA_OK 0x00
#define ATA_EBADCMD 0x01
#define ATA_ENOTFOUND 0x04
#define ATA_EMEDIA 0x0c
#define ATA_EDMA 0x09
#define ATA_EBADSECT 0x10
#define ATA_ETIMEOUT 0x80
#define ATA_ENOTREADY 0xaa
#define ATA_EWRITE 0xcc

/* POST: probes the four IDE positions; fills devs (4 entries, bus-major order). */
void ata_probe(struct ata_device *devs);
/* Reads or writes count 512-byte sectors from lba at the flat address buf. */
int ata_rw(const struct ata_device *d, uint32_t lba, uint32_t count, uint32_t buf, int write);
/* Reads count 2048-byte sectors of a CD-ROM from lba. */
int atapi_read(const struct ata_device *d, uint32_t lba, uint32_t count, uint32_t buf);
/* Bytes [skip, skip + len) of one 2048-byte CD-ROM sector. */
int atapi_read_part(const struct ata_device *d, uint32_t lba, uint32_t skip, uint32_t len, uint32_t buf);
