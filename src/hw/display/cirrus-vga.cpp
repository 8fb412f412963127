// The Cirrus VGA adapters' creators, which make no adapter until the Cirrus core is built.
#include "hw/display/cirrus-vga.h"

void pci_cirrus_vga_create(PCIBusState *) {}

void isa_cirrus_vga_create() {}
