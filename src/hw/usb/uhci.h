// The UHCI USB host controller of the PIIX3 and PIIX4 south bridges ("piix3-usb-uhci",
// "piix4-usb-uhci"): two root ports, a 1 ms frame walk over the guest's schedule and
// asynchronous packets matched again by token. No isochronous timing or bandwidth is modelled.
#pragma once

struct PCIBusState;

// ---- uhci.cpp ----
void usb_uhci_piix3_create(PCIBusState *bus, int devfn);
void usb_uhci_piix4_create(PCIBusState *bus, int devfn);
