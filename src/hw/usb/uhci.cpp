// The PIIX3 UHCI controller's creator, which refuses until the controller is built.
#include "hw/usb/uhci.h"

#include <cstdio>
#include <cstdlib>

void usb_uhci_piix3_create(PCIBusState *, int)
{
    fprintf(stderr, "orva: the PIIX3 UHCI USB controller is not built yet\n");
    exit(1);
}
