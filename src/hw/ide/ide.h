// IDE controllers as the board creates them: the ISA attachment and the PCI IDE functions of
// the PIIX3 and PIIX4 south bridges.
#pragma once

struct DriveConfig;
struct PCIBusState;

// isa-ide.cpp: 0, or -1 when the controller could not be made.
int isa_ide_create(int iobase, int iobase2, int irq, DriveConfig *drive0, DriveConfig *drive1);

// piix-ide.cpp: drives[0..3] are primary master, primary slave, secondary master, secondary slave.
void piix3_ide_create(PCIBusState *bus, DriveConfig *drives[4], int devfn);
void piix4_ide_create(PCIBusState *bus, DriveConfig *drives[4], int devfn);
