// The PCI PC's chipset: the i440FX host bridge (configuration ports 0xcf8/0xcfc, the PCI bus, the
// PAM registers over the BIOS and option-ROM area and the SMRAM window at 0xa0000, following the
// first CPU's SMM) and the PIIX3 PCI-to-ISA bridge (parent of the ISA bus, router of PIRQA-D to
// ISA IRQs). Read-only against write-only PAM settings and SMRAM's D_LOCK are not modelled.
#pragma once

#include <cstdint>

#include "hw/pci/pci.h"

constexpr uint32_t I440FX_PAM = 0x59;    // PAM0-PAM6: 0x59-0x5f
constexpr uint32_t I440FX_SMRAM = 0x72;
constexpr uint8_t I440FX_SMRAM_G_SMRAME = 0x08;
constexpr uint8_t I440FX_SMRAM_D_OPEN = 0x40;
constexpr uint32_t PIIX3_PIRQ_ROUTE = 0x60;  // PIRQA-D: 0x60-0x63
constexpr int I440FX_LEGACY_PAGES = 96;      // 0xa0000-0xfffff

struct Piix3State {
    PCIDevice dev;
    IrqLine **pic;               // the board's GSI lines (0-15 are used)
    int32_t pci_irq_levels[4];   // PIRQA-D
};
ODEV_CHECK_EMBEDDED(Piix3State, dev);

struct I440fxState {
    PCIDevice dev;
    uint32_t isa_page_descs[I440FX_LEGACY_PAGES];  // the initial mapping, by i440fx_map_memory
    uint8_t smm_enabled;
    Piix3State *piix3;
};
ODEV_CHECK_EMBEDDED(I440fxState, dev);

// i440fx.cpp
// Builds the host bridge with its bus, the i440FX at devfn 0 and the PIIX3 at the next free
// devfn (whose number goes to *piix3_devfn), with the bus's INTx routed through the PIIX3.
PCIBusState *i440fx_create(I440fxState **result, int *piix3_devfn, IrqLine **pic);
// Records the current mapping of 0xa0000-0xfffff as the one PAM and SMRAM fall back to.
void i440fx_map_memory(I440fxState *d);
void i440fx_set_smm(I440fxState *d, int val);
// Recomputes the legacy area's mapping from PAM, SMRAM and the SMM flag.
void i440fx_update_memory_mappings(I440fxState *d);
// INTx pin of a function to its PIRQ: (slot - 1 + pin) mod 4.
int pci_slot_get_pirq(PCIDevice *dev, int pin);
void piix3_set_irq(void *opaque, int irq_num, int level);
