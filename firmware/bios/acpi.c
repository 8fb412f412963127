/* The ACPI tables: the root pointer in the F segment, the RSDT, FADT, FACS, the DSDT compiled with
   the firmware (its processor count filled in), the MADT, the HPET table when the block answers,
   and the tables the board hands over under key 0x8000. Soft-off is the operating system's: \_S5
   names SLP_TYP 0 for the FADT's PM1 control register. */
#include "tables.h"
#include "acpi-layout.h"

#define ACPI_RSDT_MAX_ENTRIES 32

extern const uint8_t dsdt_aml_code[], dsdt_aml_end[];
#define ACPI_PM1_CNT (ACPI_PM_BASE + 4)

struct acpi_header {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    char asl_compiler_id[4];
    uint32_t asl_compiler_revision;
} __attribute__((packed));

struct acpi_rsdp {
    char signature[8];
    uint8_t checksum;
    char oem_id[6];
    uint8_t revision;
    uint32_t rsdt;
} __attribute__((packed));

struct acpi_fadt {
    struct acpi_header h;
    uint32_t firmware_ctrl;
    uint32_t dsdt;
    uint8_t model;
    uint8_t reserved1;
    uint16_t sci_int;
    uint32_t smi_cmd;
    uint8_t acpi_enable;
    uint8_t acpi_disable;
    uint8_t s4bios_req;
    uint8_t reserved2;
    uint32_t pm1a_evt_blk, pm1b_evt_blk, pm1a_cnt_blk, pm1b_cnt_blk, pm2_cnt_blk, pm_tmr_blk;
    uint32_t gpe0_blk, gpe1_blk;
    uint8_t pm1_evt_len, pm1_cnt_len, pm2_cnt_len, pm_tmr_len, gpe0_blk_len, gpe1_blk_len;
    uint8_t gpe1_base;
    uint8_t reserved3;
    uint16_t p_lvl2_lat, p_lvl3_lat, flush_size, flush_stride;
    uint8_t duty_offset, duty_width, day_alrm, mon_alrm, century;
    uint8_t reserved4[3];
    uint32_t flags;
} __attribute__((packed));

struct acpi_facs {
    char signature[4];
    uint32_t length;
    uint32_t hardware_signature;
    uint32_t waking_vector;
    uint32_t global_lock;
    uint32_t flags;
    uint8_t reserved[40];
} __attribute__((packed));

struct acpi_madt {
    struct acpi_header h;
    uint32_t lapic_addr;
    uint32_t flags;  /* bit 0: the PICs are there too */
} __attribute__((packed));

struct madt_lapic {
    uint8_t type, length, processor_id, apic_id;
    uint32_t flags;
} __attribute__((packed));

struct madt_ioapic {
    uint8_t type, length, id, reserved;
    uint32_t addr;
    uint32_t gsi_base;
} __attribute__((packed));

struct madt_override {
    uint8_t type, length, bus, source;
    uint32_t gsi;
    uint16_t flags;
} __attribute__((packed));

struct madt_lapic_nmi {
    uint8_t type, length, processor_id;
    uint16_t flags;
    uint8_t lint;
} __attribute__((packed));

struct acpi_hpet {
    struct acpi_header h;
    uint32_t timer_block_id;
    uint8_t space_id, bit_width, bit_offset, access_size;
    uint64_t addr;
    uint8_t number;
    uint16_t min_tick;
    uint8_t page_protection;
} __attribute__((packed));

_Static_assert(sizeof(struct acpi_header) == 36, "ACPI header layout");
_Static_assert(sizeof(struct acpi_fadt) == 116, "FADT layout");
_Static_assert(sizeof(struct acpi_facs) == 64, "FACS layout");
_Static_assert(sizeof(struct acpi_hpet) == 56, "HPET table layout");

/* FADT flags: WBINVD works, C1 is supported, the sleep button is not a fixed feature. */
#define FADT_FLAGS ((1u << 0) | (1u << 2) | (1u << 5))
#define MADT_OVERRIDE_LEVEL_HIGH 0x000d

static uint32_t rsdt_entries[ACPI_RSDT_MAX_ENTRIES];
static int rsdt_count;

static void acpi_add(void *table)
{
    if (rsdt_count < ACPI_RSDT_MAX_ENTRIES)
        rsdt_entries[rsdt_count++] = (uint32_t)table;
    else
        bios_printf("ACPI: the RSDT is full\n");
}

static void acpi_header_fill(struct acpi_header *h, const char *sig, uint32_t length, uint8_t revision)
{
    memcpy(h->signature, sig, 4);
    h->length = length;
    h->revision = revision;
    memcpy(h->oem_id, "ORVA  ", 6);
    memcpy(h->oem_table_id, "ORVA", 4);
    memcpy(h->oem_table_id + 4, sig, 4);
    h->oem_revision = 1;
    memcpy(h->asl_compiler_id, "ORVA", 4);
    h->asl_compiler_revision = 1;
    h->checksum = 0;
    h->checksum = checksum8(h, length);
}

static struct acpi_header *acpi_build_dsdt(void)
{
    uint32_t size = dsdt_aml_end - dsdt_aml_code;
    struct acpi_header *dsdt = table_alloc_high(size, 16);
    if (!dsdt)
        return 0;
    memcpy(dsdt, dsdt_aml_code, size);
    return dsdt;
}

/* The processors: Scope (\_PR_) { Processor (CPxx, id, 0, 0) ... }, one object for each CPU
   found, its ID the one the MADT gives it and xx that ID in hex. Made here rather than listed
   for every possible CPU in the DSDT, where the guest's interpreter would make and probe an
   object for each of them at boot. */
#define AML_SCOPE_OP 0x10
#define AML_EXT_OP 0x5b
#define AML_PROCESSOR_OP 0x83
#define AML_PROCESSOR_SIZE 13 /* the two opcode bytes, then the 11 bytes its package length counts */

static void acpi_build_ssdt(void)
{
    /* a two-byte package length (up to 4095) holds it with 255 processors (3322 bytes) */
    uint32_t scope_len = 2 + 5 + AML_PROCESSOR_SIZE * smp_cpu_count;
    uint32_t size = sizeof(struct acpi_header) + 1 + scope_len;
    struct acpi_header *t = table_alloc_high(size, 16);
    if (!t)
        return;
    static const char hex[] = "0123456789ABCDEF";
    uint8_t *p = (uint8_t *)(t + 1);
    *p++ = AML_SCOPE_OP;
    *p++ = 0x40 | (scope_len & 0x0f);
    *p++ = scope_len >> 4;
    memcpy(p, "\\_PR_", 5);
    p += 5;
    for (int i = 0; i < smp_cpu_count; i++) {
        uint8_t id = smp_apic_ids[i];
        *p++ = AML_EXT_OP;
        *p++ = AML_PROCESSOR_OP;
        *p++ = AML_PROCESSOR_SIZE - 2;
        *p++ = 'C';
        *p++ = 'P';
        *p++ = hex[id >> 4];
        *p++ = hex[id & 0x0f];
        *p++ = id;
        memset(p, 0, 5); /* no processor register block */
        p += 5;
    }
    acpi_header_fill(t, "SSDT", size, 1);
    acpi_add(t);
}

static void acpi_build_fadt(struct acpi_facs *facs, struct acpi_header *dsdt)
{
    struct acpi_fadt *f = table_alloc_high(sizeof *f, 16);
    if (!f)
        return;
    f->firmware_ctrl = (uint32_t)facs;
    f->dsdt = (uint32_t)dsdt;
    f->model = 1;
    f->sci_int = ACPI_SCI_IRQ;
    f->smi_cmd = ACPI_SMI_CMD;
    f->acpi_enable = ACPI_ENABLE_VALUE;
    f->acpi_disable = ACPI_DISABLE_VALUE;
    f->pm1a_evt_blk = ACPI_PM_BASE;
    f->pm1a_cnt_blk = ACPI_PM1_CNT;
    f->pm_tmr_blk = ACPI_PM_BASE + 8;
    f->gpe0_blk = ACPI_GPE0_BASE;
    f->pm1_evt_len = 4;
    f->pm1_cnt_len = 2;
    f->pm_tmr_len = 4;
    f->gpe0_blk_len = ACPI_GPE0_LENGTH;
    f->p_lvl2_lat = 0xfff;  /* no C2 */
    f->p_lvl3_lat = 0xfff;  /* no C3 */
    f->century = 0x32;
    f->flags = FADT_FLAGS;
    acpi_header_fill(&f->h, "FACP", sizeof *f, 1);
    acpi_add(f);
}

static void acpi_build_madt(void)
{
    static const uint8_t level_irqs[] = {5, 9, 10, 11};  /* the SCI and the PCI link choices */
    int override = irq0_override();
    uint32_t size = sizeof(struct acpi_madt) + smp_cpu_count * sizeof(struct madt_lapic) +
                    sizeof(struct madt_ioapic) + (1 + sizeof level_irqs) * sizeof(struct madt_override) +
                    sizeof(struct madt_lapic_nmi);
    struct acpi_madt *madt = table_alloc_high(size, 16);
    if (!madt)
        return;
    madt->lapic_addr = APIC_BASE;
    madt->flags = 1;
    uint8_t *p = (uint8_t *)(madt + 1);
    for (int i = 0; i < smp_cpu_count; i++) {
        struct madt_lapic *l = (struct madt_lapic *)p;
        l->type = 0;
        l->length = sizeof *l;
        l->processor_id = smp_apic_ids[i];
        l->apic_id = smp_apic_ids[i];
        l->flags = 1;
        p += sizeof *l;
    }
    struct madt_ioapic *io = (struct madt_ioapic *)p;
    io->type = 1;
    io->length = sizeof *io;
    io->id = smp_ioapic_id();
    io->addr = IOAPIC_BASE;
    io->gsi_base = 0;
    p += sizeof *io;
    if (override) {
        struct madt_override *o = (struct madt_override *)p;
        o->type = 2;
        o->length = sizeof *o;
        o->bus = 0;
        o->source = 0;
        o->gsi = 2;
        o->flags = 0;
        p += sizeof *o;
    }
    for (unsigned i = 0; i < sizeof level_irqs; i++) {
        struct madt_override *o = (struct madt_override *)p;
        o->type = 2;
        o->length = sizeof *o;
        o->source = level_irqs[i];
        o->gsi = level_irqs[i];
        o->flags = MADT_OVERRIDE_LEVEL_HIGH;
        p += sizeof *o;
    }
    struct madt_lapic_nmi *nmi = (struct madt_lapic_nmi *)p;
    nmi->type = 4;
    nmi->length = sizeof *nmi;
    nmi->processor_id = 0xff;  /* every processor */
    nmi->flags = 0;
    nmi->lint = 1;
    p += sizeof *nmi;
    acpi_header_fill(&madt->h, "APIC", p - (uint8_t *)madt, 1);
    acpi_add(madt);
}

/* The HPET block is there when its capability register names Intel as the vendor. */
static void acpi_build_hpet(void)
{
    uint32_t cap = PHYS32(ACPI_HPET_BASE);
    if ((cap >> 16) != PCI_VENDOR_INTEL)
        return;
    struct acpi_hpet *h = table_alloc_high(sizeof *h, 16);
    if (!h)
        return;
    h->timer_block_id = cap;
    h->space_id = 0;  /* system memory */
    h->addr = ACPI_HPET_BASE;
    h->number = 0;
    acpi_header_fill(&h->h, "HPET", sizeof *h, 1);
    acpi_add(h);
}

/* The key holds a 16-bit count, then each table behind its 16-bit length. */
static void acpi_load_extra_tables(void)
{
    uint16_t count = 0;
    fw_cfg_select(FW_CFG_ACPI_TABLES);
    fw_cfg_read(&count, sizeof count);
    for (unsigned i = 0; i < count; i++) {
        uint16_t len = 0;
        fw_cfg_read(&len, sizeof len);
        if (len < sizeof(struct acpi_header)) {
            fw_cfg_skip(len);
            continue;
        }
        struct acpi_header *t = table_alloc_high(len, 16);
        if (!t) {
            bios_printf("ACPI: no room for table %u\n", i);
            return;
        }
        fw_cfg_read(t, len);
        t->length = len;  /* never claim bytes the board did not send */
        t->checksum = 0;
        t->checksum = checksum8(t, len);
        acpi_add(t);
    }
}

void acpi_setup(void)
{
    if (pci_pm_bdf < 0)
        return;  /* no PM function: the machine runs without ACPI */
    rsdt_count = 0;
    struct acpi_facs *facs = table_alloc_high(sizeof *facs, 64);
    struct acpi_header *dsdt = acpi_build_dsdt();
    struct acpi_rsdp *rsdp = table_alloc_fseg(sizeof *rsdp, 16);
    if (!facs || !dsdt || !rsdp) {
        bios_printf("ACPI: no room for the tables\n");
        return;
    }
    memcpy(facs->signature, "FACS", 4);
    facs->length = sizeof *facs;
    acpi_build_fadt(facs, dsdt);
    acpi_build_madt();
    acpi_build_ssdt();
    acpi_build_hpet();
    acpi_load_extra_tables();

    uint32_t rsdt_len = sizeof(struct acpi_header) + 4 * rsdt_count;
    struct acpi_header *rsdt = table_alloc_high(rsdt_len, 16);
    if (!rsdt) {
        bios_printf("ACPI: no room for the RSDT\n");
        return;
    }
    memcpy(rsdt + 1, rsdt_entries, 4 * rsdt_count);
    acpi_header_fill(rsdt, "RSDT", rsdt_len, 1);

    memcpy(rsdp->signature, "RSD PTR ", 8);
    memcpy(rsdp->oem_id, "ORVA  ", 6);
    rsdp->revision = 0;
    rsdp->rsdt = (uint32_t)rsdt;
    rsdp->checksum = checksum8(rsdp, sizeof *rsdp);
    bios_printf("ACPI tables: RSDP at %x, RSDT at %x\n", (uint32_t)rsdp, (uint32_t)rsdt);
}
