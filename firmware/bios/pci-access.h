/* PCI configuration access through the host bridge's mechanism 1 (ports 0xcf8/0xcfc). A device is
   named by bus << 8 | device << 3 | function. */
#pragma once

#include <stdint.h>

#define PCI_BDF(bus, dev, fn) ((uint16_t)((bus) << 8 | (dev) << 3 | (fn)))

/* pci-access.c */
uint32_t pci_config_readl(uint16_t bdf, uint8_t reg);
uint16_t pci_config_readw(uint16_t bdf, uint8_t reg);
uint8_t pci_config_readb(uint16_t bdf, uint8_t reg);
void pci_config_writel(uint16_t bdf, uint8_t reg, uint32_t v);
void pci_config_writew(uint16_t bdf, uint8_t reg, uint16_t v);
void pci_config_writeb(uint16_t bdf, uint8_t reg, uint8_t v);
