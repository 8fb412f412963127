/* Whether a hardware reset came before this start at the reset vector. A boot loader's or an
   operating system's reboot that only jumps there leaves the machine as the last boot had it:
   PCI functions decoding and mastering the bus, the local APIC enabled, its timer running and
   interrupts pending. POST assumes a machine fresh from reset, so it has such a machine reset
   first, as firmware does. */
#include "bios.h"
#include "hwinit.h"
#include "pci-access.h"
#include "tables.h"

#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO_MEMORY_MASTER 0x7
#define PCI_CLASS_DEVICE 0x0a
#define PCI_BASE_CLASS_BRIDGE 0x06
#define APIC_SVR 0xf0
#define APIC_SVR_ENABLE 0x100
#define CPUID_FEATURE_APIC (1u << 9)

/* A reset clears what POST sets here: the local APIC's software enable (the processor count
   sets it) and the command bits of the PCI functions that are not bridges (bridges, the ISA
   bridge among them, may come out of reset decoding). */
int machine_fresh_from_reset(void)
{
    uint32_t a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "2"(0));
    if ((d & CPUID_FEATURE_APIC) && (PHYS32(APIC_BASE + APIC_SVR) & APIC_SVR_ENABLE))
        return 0;
    outl(0xcf8, 0x80000000u);
    if (inl(0xcf8) != 0x80000000u)
        return 1;  /* no PCI */
    for (int dev = 0; dev < 32; dev++) {
        for (int fn = 0; fn < 8; fn++) {
            uint16_t bdf = PCI_BDF(0, dev, fn);
            uint16_t vendor = pci_config_readw(bdf, 0);
            if (vendor == 0xffff || vendor == 0 || pci_config_readb(bdf, PCI_CLASS_DEVICE + 1) == PCI_BASE_CLASS_BRIDGE)
                continue;
            if (pci_config_readw(bdf, PCI_COMMAND) & PCI_COMMAND_IO_MEMORY_MASTER)
                return 0;
        }
    }
    return 1;
}
