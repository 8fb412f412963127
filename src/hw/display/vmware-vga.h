// The VMware SVGA adapter on the PCI bus. Not built yet: asking for it stops start-up.
#pragma once

struct PCIBusState;

// ---- vmware-vga.cpp ----
void pci_vmsvga_create(PCIBusState *bus);
