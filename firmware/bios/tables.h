/* What the platform-table parts of POST share: PCI configuration access and the interrupt routing
   that PCI set-up chose, the processors that SMP set-up found, and the fixed APIC addresses. */
#pragma once

#include "platform.h"
#include "console.h"
#include "fw_cfg.h"
#include "pci-access.h"

#define APIC_BASE 0xfee00000
#define IOAPIC_BASE 0xfec00000
#define IOAPIC_VERSION 0x11
#define IOAPIC_PINS 24

#define PCI_VENDOR_INTEL 0x8086
#define PCI_DEVICE_I440FX 0x1237
#define PCI_DEVICE_PIIX3 0x7000
#define PCI_DEVICE_PIIX3_IDE 0x7010
#define PCI_DEVICE_PIIX4_PM 0x7113

/* pci.c */
#define PCI_MAX_DEVICES 64
int pci_find_device(uint16_t vendor, uint16_t device);  /* bdf or -1 */

/* One PCI function's interrupt, as PCI set-up routed it. */
struct pci_irq_route {
    uint16_t bdf;
    uint8_t pin;  /* 1 = INTA .. 4 = INTD */
    uint8_t irq;  /* the ISA IRQ, which is also the GSI and the I/O APIC pin */
};
extern struct pci_irq_route pci_irq_routes[PCI_MAX_DEVICES];
extern int pci_irq_route_count;
extern const uint8_t pci_pirq_irq[4];  /* ISA IRQ of PIRQA-D */
extern int pci_present;                /* a host bridge answered */
extern int pci_pm_bdf;                 /* the PM function, -1 without one (no ACPI); set by pci_setup */

/* smp.c */
#define SMP_MAX_CPUS 255
extern uint8_t smp_apic_ids[SMP_MAX_CPUS];  /* the bootstrap processor first */
extern int smp_cpu_count;
extern uint32_t smp_cpu_signature;     /* CPUID 1 EAX */
extern uint32_t smp_cpu_features;      /* CPUID 1 EDX */
uint8_t smp_ioapic_id(void);           /* the first ID above every processor's */

/* mptable.c */
int irq0_override(void);  /* the board wires ISA IRQ 0 to I/O APIC pin 2 */
