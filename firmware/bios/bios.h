/* The BIOS's shared records: the register frame of real-mode calls in both directions, the
   machine facts POST gathers, the run-time state the services keep in the EBDA, and the POST
   steps' entry points. */
#pragma once

#include <stdint.h>

#include "ata.h"
#include "io.h"
#include "layout.h"

/* Registers of a real-mode call, in the order the service entry pushes them (pushal, then the
   segment registers, then the interrupt frame): the services read and change them in place. */
struct bregs {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
    uint16_t gs, fs, es, ds;
    uint16_t ip, cs, flags;
} __attribute__((packed));

#define FLAG_CF 0x0001
#define FLAG_ZF 0x0040
#define FLAG_IF 0x0200

#define REG_AL(r) (*(uint8_t *)&(r)->eax)
#define REG_AH(r) (*((uint8_t *)&(r)->eax + 1))
#define REG_AX(r) (*(uint16_t *)&(r)->eax)
#define REG_BL(r) (*(uint8_t *)&(r)->ebx)
#define REG_BH(r) (*((uint8_t *)&(r)->ebx + 1))
#define REG_BX(r) (*(uint16_t *)&(r)->ebx)
#define REG_CL(r) (*(uint8_t *)&(r)->ecx)
#define REG_CH(r) (*((uint8_t *)&(r)->ecx + 1))
#define REG_CX(r) (*(uint16_t *)&(r)->ecx)
#define REG_DL(r) (*(uint8_t *)&(r)->edx)
#define REG_DH(r) (*((uint8_t *)&(r)->edx + 1))
#define REG_DX(r) (*(uint16_t *)&(r)->edx)
#define REG_SI(r) (*(uint16_t *)&(r)->esi)
#define REG_DI(r) (*(uint16_t *)&(r)->edi)
#define REG_BP(r) (*(uint16_t *)&(r)->ebp)

static inline void set_cf(struct bregs *r, int on)
{
    if (on)
        r->flags |= FLAG_CF;
    else
        r->flags &= (uint16_t)~FLAG_CF;
}
/* Failure the usual way: carry set and the status in AH. */
static inline void fail_ah(struct bregs *r, uint8_t status)
{
    REG_AH(r) = status;
    set_cf(r, 1);
}
#define LINEAR(seg, off) (((uint32_t)(seg) << 4) + (uint16_t)(off))

/* E820 types. */
#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4
#define E820_MAX 16

struct e820_entry {
    uint64_t base;
    uint64_t length;
    uint32_t type;
} __attribute__((packed));

#define DEV_NONE 0xff
#define DEV_EMULATED 0xfe
/* Drive number of the CD-ROM booted without emulation. */
#define CD_NOEMU_DRIVE 0xe0

/* A boot image on a CD-ROM that stands in for a floppy or a hard disk (or the CD-ROM itself with
   no emulation), as El Torito's boot catalog describes it. */
struct cd_emulation {
    uint8_t active;
    uint8_t media;            /* 0 none, 1-3 floppy 1.2/1.44/2.88 MB, 4 hard disk */
    uint8_t drive;            /* the drive number it answers to */
    uint8_t dev;              /* the CD-ROM's IDE position */
    uint32_t lba;             /* the image's first 2048-byte sector */
    uint16_t load_seg;
    uint16_t count;           /* 512-byte sectors loaded at boot */
    uint16_t cyls;
    uint8_t heads, spt;
} __attribute__((packed));

/* Run-time state of the services, in the EBDA (the only BIOS memory an operating system leaves
   alone); POST fills it. */
struct bios_runtime {
    uint32_t e820_count;
    struct e820_entry e820[E820_MAX];
    uint32_t ext_kb_1m_16m;   /* E801 / 88h: KB from 1 MB to 16 MB (at most 15360) */
    uint32_t ext_64k_16m;     /* E801: 64 KB blocks from 16 MB to the end of RAM below 4 GB */
    uint32_t ext_kb_88;       /* 88h: KB above 1 MB, at most 0xffff */
    uint8_t vga_bios;         /* a VGA BIOS took INT 10h */
    uint8_t pci_last_bus;
    struct ata_device ata[4]; /* the IDE positions, bus-major */
    uint8_t hd_count;         /* hard disks 0x80.. */
    uint8_t hd_dev[4];        /* each one's IDE position, or DEV_EMULATED */
    uint8_t cd_dev;           /* the first CD-ROM's IDE position, or DEV_NONE */
    struct cd_emulation emu;  /* the CD-ROM image El Torito booted */
    uint16_t ide_bdf;         /* the PCI IDE function, 0xffff on an ISA machine */
    uint8_t fdpt[2][16];      /* the fixed-disk parameter tables of 80h and 81h (INT 41h, 46h) */
};

_Static_assert(EBDA_RUNTIME + sizeof(struct bios_runtime) <= EBDA_IDTR, "the run-time state overflows its room");
_Static_assert(EBDA_IDT + 20 * 8 <= EBDA_BEV_COUNT && EBDA_BEVS + 4 * BEV_MAX <= EBDA_SIZE_KB * 1024,
               "the EBDA layout overlaps");

static inline struct bios_runtime *runtime(void)
{
    return (struct bios_runtime *)(uintptr_t)(LINEAR(PHYS16(0x40e), EBDA_RUNTIME));
}

/* What POST learns about the machine. */
struct machine {
    uint32_t ram_below_4g;    /* bytes of RAM below 4 GB (from 0) */
    uint64_t ram_above_4g;    /* bytes of RAM from 4 GB */
    uint16_t cpus;            /* configured CPUs */
    uint8_t shadowed;         /* E and F segments run from RAM (the host bridge's PAM) */
    uint8_t has_host_bridge;  /* i440FX found at 00:00.0 */
    uint32_t table_area;      /* start of the reserved table area at the top of RAM */
};
extern struct machine machine;

/* thunks.S: real-mode calls from 32-bit POST; the register frame and stack must lie in the first
   64 KB (POST's stack does). far_call16 calls r->cs:r->ip with r->flags loaded; int_call16
   enters the handler of vector vec as INT does (interrupts off, r->flags for its IRET). */
void far_call16(struct bregs *r);
void int_call16(uint8_t vec, struct bregs *r);

/* memmap.c */
void memmap_setup(void);
void e820_add(uint64_t base, uint64_t length, uint32_t type);

/* shadow.c */
void shadow_setup(void);
void shadow_lock(void);

/* ivt.c */
void ivt_setup(void);
void bda_setup(void);

/* optionrom.c */
void vga_roms_run(void);
void option_roms_run(void);

/* faults.c */
void post_idt_setup(void);
/* Moves the fault table into the EBDA, where the services' bridge loads it too. */
void runtime_idt_setup(void);

/* disk.c: finds the IDE drives and sets the disk count. */
void disks_setup(void);
/* Reads count sectors of a BIOS drive into the flat address buf (the INT 13h status). */
int disk_read(uint8_t drive, uint32_t lba, uint32_t count, uint32_t buf);

/* floppy.c: the diskette services (INT 13h for drives below 0x80) and the diskette parameter
   table INT 1Eh points at (an offset in the F segment). */
void floppy_setup(void);
void floppy_int13(struct bregs *r);
int floppy_read(uint8_t drive, uint32_t lba, uint32_t count, uint32_t buf);
extern const uint8_t diskette_params[];

/* Boot device codes of the CMOS boot order (0x3d, 0x38). */
#define BOOT_FLOPPY 1
#define BOOT_HARD_DISK 2
#define BOOT_CDROM 3
#define BOOT_NETWORK 4

/* bootmenu.c: at the end of POST, F12 and a number when the board asks for the menu. */
void boot_menu(void);

/* time-pci.c */
void bios32_setup(void);
