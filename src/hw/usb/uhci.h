// The PIIX3's UHCI USB controller. Not built yet: asking for it (-usb on the PCI PC) stops
// start-up.
#pragma once

struct PCIBusState;

// ---- uhci.cpp ----
void usb_uhci_piix3_create(PCIBusState *bus, int devfn);
