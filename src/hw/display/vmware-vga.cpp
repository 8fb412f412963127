// The VMware SVGA adapter's creator, which refuses until the adapter is built.
#include "hw/display/vmware-vga.h"

#include <cstdio>
#include <cstdlib>

void pci_vmsvga_create(PCIBusState *)
{
    fprintf(stderr, "orva: the VMware SVGA adapter is not built yet\n");
    exit(1);
}
