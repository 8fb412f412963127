/* PCI set-up at POST: configuration access through ports 0xcf8/0xcfc, BAR assignment on bus 0,
   the PIIX3's PIRQ routes with the level-triggered ELCR bits, each function's interrupt line, and
   the PM function's I/O base and enable bits. */
#include "tables.h"
#include "acpi-layout.h"

#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_CLASS_DEVICE 0x0a
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_ROM_ADDRESS 0x30
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d

#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_STORAGE_IDE 0x0101
#define PCI_CLASS_BRIDGE_HOST 0x0600

/* Where BARs go: I/O from 0xc000; the VGA frame buffer at 0xe0000000, where the VGA BIOS expects
   it; every other memory BAR from 0xf0000000, below the I/O APIC. */
#define PCI_IO_START 0xc000
#define PCI_IO_END 0x10000
#define PCI_VGA_MEM_START 0xe0000000u
#define PCI_MEM_START 0xf0000000u
#define PCI_MEM_END 0xfec00000u

/* PIIX3 registers */
#define PIIX3_PIRQ_ROUTE 0x60
#define PIIX3_ELCR1 0x4d0
#define PIIX3_ELCR2 0x4d1
#define PIIX_IDE_TIMING_PRIMARY 0x40
#define PIIX_IDE_TIMING_SECONDARY 0x42
#define PIIX_IDE_DECODE_ENABLE 0x8000

/* PIIX4 PM registers */
#define PIIX4_PM_BASE 0x40
#define PIIX4_PM_IO_ENABLE 0x80

const uint8_t pci_pirq_irq[4] = {10, 10, 11, 11};
struct pci_irq_route pci_irq_routes[PCI_MAX_DEVICES];
int pci_irq_route_count;
int pci_present;
int pci_pm_bdf;

/* The next free address of each space (the image has no initialised data: set by pci_setup). */
static uint32_t pci_io_next, pci_mem_next, pci_vga_mem_next;

/* A host bridge keeps what is written to the address port; an empty port reads all ones. */
static int pci_probe(void)
{
    outl(0xcf8, 0x80000000u);
    return inl(0xcf8) == 0x80000000u;
}

/* Calls fn for every function on bus 0. */
static void pci_for_each(void (*fn)(uint16_t bdf, uint16_t vendor, uint16_t device))
{
    for (int dev = 0; dev < 32; dev++) {
        for (int fn_no = 0; fn_no < 8; fn_no++) {
            uint16_t bdf = PCI_BDF(0, dev, fn_no);
            uint32_t id = pci_config_readl(bdf, 0);
            uint16_t vendor = id & 0xffff;
            if (vendor == 0xffff || vendor == 0) {
                if (fn_no == 0)
                    break;
                continue;
            }
            fn(bdf, vendor, id >> 16);
            if (fn_no == 0 && !(pci_config_readb(bdf, PCI_HEADER_TYPE) & 0x80))
                break;
        }
    }
}

static int pci_found_bdf;
static uint32_t pci_wanted_id;

static void pci_match(uint16_t bdf, uint16_t vendor, uint16_t device)
{
    if (pci_found_bdf < 0 && ((uint32_t)device << 16 | vendor) == pci_wanted_id)
        pci_found_bdf = bdf;
}

int pci_find_device(uint16_t vendor, uint16_t device)
{
    if (!pci_present)
        return -1;
    pci_found_bdf = -1;
    pci_wanted_id = (uint32_t)device << 16 | vendor;
    pci_for_each(pci_match);
    return pci_found_bdf;
}

/* Takes an aligned range of size bytes from *next below end; 0 when it does not fit. */
static uint32_t pci_take(uint32_t *next, uint32_t end, uint32_t size)
{
    uint32_t base = (*next + size - 1) & ~(size - 1);
    if (base < *next || base >= end || size > end - base)
        return 0;
    *next = base + size;
    return base;
}

/* Sizes and places the six BARs and the ROM BAR; returns the command bits they need. */
static uint16_t pci_assign_bars(uint16_t bdf, uint16_t class_code)
{
    uint16_t command = 0;
    for (int i = 0; i < 6; i++) {
        uint8_t offset = PCI_BASE_ADDRESS_0 + 4 * i;
        pci_config_writel(bdf, offset, 0xffffffffu);
        uint32_t probe = pci_config_readl(bdf, offset);
        if (probe == 0 || probe == 0xffffffffu)
            continue;
        if (probe & 1) {
            uint32_t size = (~(probe & ~3u) + 1) & 0xffff;
            uint32_t base = size ? pci_take(&pci_io_next, PCI_IO_END, size) : 0;
            pci_config_writel(bdf, offset, base);
            if (base)
                command |= PCI_COMMAND_IO;
            else
                bios_printf("pci: no I/O space for %02x:%02x.%x BAR %d\n", bdf >> 8, (bdf >> 3) & 31,
                            bdf & 7, i);
            continue;
        }
        int wide = (probe & 6) == 4;
        uint32_t size = ~(probe & ~0xfu) + 1;
        uint32_t *next = class_code == PCI_CLASS_DISPLAY_VGA ? &pci_vga_mem_next : &pci_mem_next;
        uint32_t end = class_code == PCI_CLASS_DISPLAY_VGA ? PCI_MEM_START : PCI_MEM_END;
        uint32_t base = size ? pci_take(next, end, size) : 0;
        if (!base && next == &pci_vga_mem_next)
            base = pci_take(&pci_mem_next, PCI_MEM_END, size);
        pci_config_writel(bdf, offset, base);
        if (wide) {
            pci_config_writel(bdf, offset + 4, 0);
            i++;
        }
        if (base)
            command |= PCI_COMMAND_MEMORY;
        else
            bios_printf("pci: no memory space for %02x:%02x.%x BAR %d\n", bdf >> 8, (bdf >> 3) & 31,
                        bdf & 7, i);
    }
    /* The ROM BAR gets an address but stays disabled until its image is copied. */
    pci_config_writel(bdf, PCI_ROM_ADDRESS, 0xfffff800u);
    uint32_t probe = pci_config_readl(bdf, PCI_ROM_ADDRESS) & ~0x7ffu;
    if (probe) {
        uint32_t base = pci_take(&pci_mem_next, PCI_MEM_END, ~probe + 1);
        pci_config_writel(bdf, PCI_ROM_ADDRESS, base);
        if (base)
            command |= PCI_COMMAND_MEMORY;
    } else {
        pci_config_writel(bdf, PCI_ROM_ADDRESS, 0);
    }
    return command;
}

/* The PIIX3 drives ISA IRQ r for each PIRQ routed to r; those IRQs are level-triggered and shared,
   so the ELCR marks them (and the SCI) level. */
static void pci_setup_piix3(uint16_t bdf)
{
    uint16_t elcr = 1u << ACPI_SCI_IRQ;
    for (int i = 0; i < 4; i++) {
        pci_config_writeb(bdf, PIIX3_PIRQ_ROUTE + i, pci_pirq_irq[i]);
        elcr |= 1u << pci_pirq_irq[i];
    }
    outb(PIIX3_ELCR1, elcr & 0xff);
    outb(PIIX3_ELCR2, elcr >> 8);
}

static void pci_setup_pm(uint16_t bdf)
{
    pci_config_writel(bdf, PIIX4_PM_BASE, ACPI_PM_BASE | 1);
    pci_config_writeb(bdf, PIIX4_PM_IO_ENABLE, pci_config_readb(bdf, PIIX4_PM_IO_ENABLE) | 1);
    pci_pm_bdf = bdf;
}

static void pci_setup_function(uint16_t bdf, uint16_t vendor, uint16_t device)
{
    uint16_t class_code = pci_config_readw(bdf, PCI_CLASS_DEVICE);
    uint8_t header = pci_config_readb(bdf, PCI_HEADER_TYPE) & 0x7f;
    if (header != 0)
        return;  /* bridges keep their windows closed; nothing behind them is set up */

    uint32_t id = (uint32_t)device << 16 | vendor;
    if (id == ((uint32_t)PCI_DEVICE_PIIX3 << 16 | PCI_VENDOR_INTEL))
        pci_setup_piix3(bdf);
    if (id == ((uint32_t)PCI_DEVICE_PIIX4_PM << 16 | PCI_VENDOR_INTEL))
        pci_setup_pm(bdf);
    if (id == ((uint32_t)PCI_DEVICE_PIIX3_IDE << 16 | PCI_VENDOR_INTEL)) {
        pci_config_writew(bdf, PIIX_IDE_TIMING_PRIMARY, PIIX_IDE_DECODE_ENABLE);
        pci_config_writew(bdf, PIIX_IDE_TIMING_SECONDARY, PIIX_IDE_DECODE_ENABLE);
    }

    if (class_code != PCI_CLASS_BRIDGE_HOST) {
        uint16_t command = pci_assign_bars(bdf, class_code) | PCI_COMMAND_MASTER;
        if (class_code == PCI_CLASS_DISPLAY_VGA || class_code == PCI_CLASS_STORAGE_IDE)
            command |= PCI_COMMAND_IO | PCI_COMMAND_MEMORY;  /* the legacy ports and windows */
        pci_config_writew(bdf, PCI_COMMAND, pci_config_readw(bdf, PCI_COMMAND) | command);
    }

    uint8_t pin = pci_config_readb(bdf, PCI_INTERRUPT_PIN);
    if (pin < 1 || pin > 4)
        return;
    uint8_t irq;
    if (bdf == pci_pm_bdf)
        irq = ACPI_SCI_IRQ;  /* the board wires the SCI to IRQ 9, not through a PIRQ */
    else
        irq = pci_pirq_irq[(((bdf >> 3) & 31) + pin - 2) & 3];
    pci_config_writeb(bdf, PCI_INTERRUPT_LINE, irq);
    if (bdf != pci_pm_bdf && pci_irq_route_count < PCI_MAX_DEVICES) {
        struct pci_irq_route *r = &pci_irq_routes[pci_irq_route_count++];
        r->bdf = bdf;
        r->pin = pin;
        r->irq = irq;
    }
}

void pci_setup(void)
{
    pci_pm_bdf = -1;
    pci_io_next = PCI_IO_START;
    pci_mem_next = PCI_MEM_START;
    pci_vga_mem_next = PCI_VGA_MEM_START;
    pci_present = pci_probe();
    if (!pci_present)
        return;
    pci_for_each(pci_setup_function);
}
