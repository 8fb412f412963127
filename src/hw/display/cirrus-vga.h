// The Cirrus VGA adapters, on the PCI bus and on the ISA bus. Not built yet: the creators make no
// adapter, so a machine with the Cirrus display (the default one) runs without a display adapter.
#pragma once

struct PCIBusState;

// ---- cirrus-vga.cpp ----
void pci_cirrus_vga_create(PCIBusState *bus);
void isa_cirrus_vga_create();
