/* PCI configuration mechanism 1: the address register at 0xcf8, the data window at 0xcfc-0xcff. */
#include "pci-access.h"

#include "io.h"

/* Turns each access into two port operations: pci_select latches the function and the
   dword-aligned register, then the data window is read or written. The pair relies on one shared
   address register, so nothing else may write 0xcf8 in between. */
static void pci_select(uint16_t bdf, uint8_t reg) { outl(0xcf8, 0x80000000u | (uint32_t)bdf << 8 | (reg & 0xfc)); }

uint32_t pci_config_readl(uint16_t bdf, uint8_t reg)
{
    pci_select(bdf, reg);
    return inl(0xcfc);
}

uint16_t pci_config_readw(uint16_t bdf, uint8_t reg)
{
    pci_select(bdf, reg);
    /* The low bits pick the port within the dword: reg 0x0e selects 0x0c and reads 0xcfe. */
    return inw((uint16_t)(0xcfc + (reg & 2)));
}

uint8_t pci_config_readb(uint16_t bdf, uint8_t reg)
{
    pci_select(bdf, reg);
    return inb((uint16_t)(0xcfc + (reg & 3)));
}

void pci_config_writel(uint16_t bdf, uint8_t reg, uint32_t v)
{
    pci_select(bdf, reg);
    outl(0xcfc, v);
}

void pci_config_writew(uint16_t bdf, uint8_t reg, uint16_t v)
{
    pci_select(bdf, reg);
    outw((uint16_t)(0xcfc + (reg & 2)), v);
}

void pci_config_writeb(uint16_t bdf, uint8_t reg, uint8_t v)
{
    pci_select(bdf, reg);
    outb((uint16_t)(0xcfc + (reg & 3)), v);
}
