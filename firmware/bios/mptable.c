/* The multiprocessor table: a floating pointer in the F segment and a configuration table that
   lists the processors, the PCI and ISA buses, the I/O APIC and how every ISA IRQ and PCI
   interrupt reaches its pins. The operating system uses it when ACPI is off. */
#include "tables.h"

/* Builds the table in one forward pass: mptable_setup allocates room for the worst case, then
   moves a write cursor through processor, bus, I/O APIC and interrupt entries while counting them.
   The header is filled in last, because its length, entry count and checksum depend on what was
   written. The packed structures are laid directly over the allocated memory, so their sizes must
   match the format exactly. Results of PCI and processor set-up are read here, so both have to run
   earlier. */
#define MP_BUS_PCI 0
#define MP_BUS_ISA 1
#define MP_INT 0
#define MP_NMI 1
#define MP_EXTINT 3
/* Bits 0-1 give the polarity (1, active high) and bits 2-3 the trigger mode (3, level): 3 << 2 | 1
   is 0x0d. */
#define MP_IRQ_LEVEL_HIGH 0x0d  /* active high, level-triggered */
#define MP_IRQ_CONFORMING 0x00

struct mp_floating_pointer {
    char signature[4];
    uint32_t physptr;
    uint8_t length;  /* in 16-byte units */
    uint8_t spec_rev;
    uint8_t checksum;
    uint8_t feature[5];
} __attribute__((packed));

struct mp_config_table {
    char signature[4];
    uint16_t length;
    uint8_t spec_rev;
    uint8_t checksum;
    char oem_id[8];
    char product_id[12];
    uint32_t oem_table;
    uint16_t oem_table_size;
    uint16_t entry_count;
    uint32_t lapic_addr;
    uint16_t ext_length;
    uint8_t ext_checksum;
    uint8_t reserved;
} __attribute__((packed));

struct mp_processor {
    uint8_t type;  /* 0 */
    uint8_t apic_id;
    uint8_t apic_version;
    uint8_t flags;  /* bit 0 enabled, bit 1 bootstrap */
    uint32_t signature;
    uint32_t features;
    uint32_t reserved[2];
} __attribute__((packed));

struct mp_bus {
    uint8_t type;  /* 1 */
    uint8_t bus_id;
    char bus_type[6];
} __attribute__((packed));

struct mp_ioapic {
    uint8_t type;  /* 2 */
    uint8_t id;
    uint8_t version;
    uint8_t flags;
    uint32_t addr;
} __attribute__((packed));

struct mp_interrupt {
    uint8_t type;  /* 3 for the I/O APIC, 4 for the local APICs */
    uint8_t irq_type;
    uint16_t flags;
    uint8_t src_bus;
    uint8_t src_irq;
    uint8_t dst_apic;
    uint8_t dst_pin;
} __attribute__((packed));

_Static_assert(sizeof(struct mp_floating_pointer) == 16, "MP floating pointer layout");
_Static_assert(sizeof(struct mp_config_table) == 44, "MP configuration table header layout");
_Static_assert(sizeof(struct mp_processor) == 20, "MP processor entry layout");
_Static_assert(sizeof(struct mp_interrupt) == 8, "MP interrupt entry layout");

int irq0_override(void)
{
    uint8_t v = 0;
    fw_cfg_select(FW_CFG_IRQ0_OVERRIDE);
    fw_cfg_read(&v, 1);
    return v != 0;
}

/* Goes by the PIRQ table alone, whether or not a device uses the route: with {10, 10, 11, 11},
   IRQs 10 and 11 give 1. */
static int pci_irq_is_routed(uint8_t irq)
{
    for (int i = 0; i < 4; i++)
        if (pci_pirq_irq[i] == irq)
            return 1;
    return 0;
}

/* Fills one 8-byte entry at p and returns the place after it. Room for it has to be counted in max
   by mptable_setup. */
static uint8_t *mp_interrupt(uint8_t *p, uint8_t type, uint8_t irq_type, uint16_t flags, uint8_t bus,
                             uint8_t src_irq, uint8_t dst_apic, uint8_t dst_pin)
{
    struct mp_interrupt *e = (struct mp_interrupt *)p;
    e->type = type;
    e->irq_type = irq_type;
    e->flags = flags;
    e->src_bus = bus;
    e->src_irq = src_irq;
    e->dst_apic = dst_apic;
    e->dst_pin = dst_pin;
    return p + sizeof *e;
}

void mptable_setup(void)
{
    /* The board has an I/O APIC exactly when it has PCI. */
    if (!pci_present)
        return;
    /* An upper bound: all 16 ISA IRQs are counted though some are skipped below. With one
       processor and no PCI routes it is 44 + 20 + 16 + 8 + 18 * 8 = 232 bytes, of which 208 get
       used. */
    uint32_t max = sizeof(struct mp_config_table) + smp_cpu_count * sizeof(struct mp_processor) +
                   2 * sizeof(struct mp_bus) + sizeof(struct mp_ioapic) +
                   (16 + pci_irq_route_count + 2) * sizeof(struct mp_interrupt);
    uint8_t *start = table_alloc_high(max, 16);
    struct mp_floating_pointer *fp = table_alloc_fseg(sizeof *fp, 16);
    if (!start || !fp) {
        bios_printf("mptable: no room for the tables\n");
        return;
    }
    struct mp_config_table *cfg = (struct mp_config_table *)start;
    uint8_t *p = start + sizeof *cfg;
    int entries = 0;
    uint32_t apic_version = PHYS32(APIC_BASE + 0x30) & 0xff;

    for (int i = 0; i < smp_cpu_count; i++, entries++) {
        struct mp_processor *cpu = (struct mp_processor *)p;
        cpu->type = 0;
        cpu->apic_id = smp_apic_ids[i];
        cpu->apic_version = apic_version;
        /* Index 0 has to be the bootstrap processor: it gets 3 (enabled and bootstrap), the others
           1. */
        cpu->flags = i == 0 ? 3 : 1;
        cpu->signature = smp_cpu_signature;
        cpu->features = smp_cpu_features;
        p += sizeof *cpu;
    }
    static const char bus_types[2][6] = {{'P', 'C', 'I', ' ', ' ', ' '}, {'I', 'S', 'A', ' ', ' ', ' '}};
    for (int i = 0; i < 2; i++, entries++) {
        struct mp_bus *bus = (struct mp_bus *)p;
        bus->type = 1;
        /* The index doubles as the bus ID, so the order of bus_types has to match MP_BUS_PCI and
           MP_BUS_ISA. */
        bus->bus_id = i;
        memcpy(bus->bus_type, bus_types[i], 6);
        p += sizeof *bus;
    }
    uint8_t ioapic_id = smp_ioapic_id();
    struct mp_ioapic *ioapic = (struct mp_ioapic *)p;
    ioapic->type = 2;
    ioapic->id = ioapic_id;
    ioapic->version = IOAPIC_VERSION;
    ioapic->flags = 1;
    ioapic->addr = IOAPIC_BASE;
    p += sizeof *ioapic;
    entries++;

    /* ISA IRQs reach the pin of their number, IRQ 0 pin 2 when the board says so; the IRQs that
       PCI interrupts share are listed by their PCI sources instead. */
    int override = irq0_override();
    for (int irq = 0; irq < 16; irq++) {
        /* IRQ 2 is the cascade between the two 8259s, not a device's line; skipping it leaves pin
           2 free for IRQ 0. */
        if (irq == 2 || pci_irq_is_routed(irq))
            continue;
        uint8_t pin = irq == 0 && override ? 2 : irq;
        p = mp_interrupt(p, 3, MP_INT, MP_IRQ_CONFORMING, MP_BUS_ISA, irq, ioapic_id, pin);
        entries++;
    }
    for (int i = 0; i < pci_irq_route_count; i++) {
        const struct pci_irq_route *r = &pci_irq_routes[i];
        /* Device number from bit 2 up, pin counted from 0 in bits 0-1: device 3 with pin 2 (INTB)
           gives 3 << 2 | 1 = 13. */
        uint8_t src = (((r->bdf >> 3) & 31) << 2) | (r->pin - 1);
        p = mp_interrupt(p, 3, MP_INT, MP_IRQ_LEVEL_HIGH, MP_BUS_PCI, src, ioapic_id, r->irq);
        entries++;
    }
    /* Destination 0xff addresses every local APIC: LINT0 takes the 8259's interrupts, LINT1 the
       NMI. */
    p = mp_interrupt(p, 4, MP_EXTINT, MP_IRQ_CONFORMING, MP_BUS_ISA, 0, 0xff, 0);
    p = mp_interrupt(p, 4, MP_NMI, MP_IRQ_CONFORMING, MP_BUS_ISA, 0, 0xff, 1);
    entries += 2;

    memcpy(cfg->signature, "PCMP", 4);
    cfg->length = p - start;
    cfg->spec_rev = 4;
    memcpy(cfg->oem_id, "ORVA    ", 8);
    memcpy(cfg->product_id, "ORVA PC     ", 12);
    cfg->entry_count = entries;
    cfg->lapic_addr = APIC_BASE;
    /* Runs once the entries and the other header fields are in place, while the checksum byte is
       still the allocator's zero. */
    cfg->checksum = checksum8(cfg, cfg->length);

    memset(fp, 0, sizeof *fp);
    memcpy(fp->signature, "_MP_", 4);
    fp->physptr = (uint32_t)cfg;
    fp->length = 1;
    fp->spec_rev = 4;
    fp->checksum = checksum8(fp, sizeof *fp);
    bios_printf("MP table at %x\n", (uint32_t)cfg);
}
