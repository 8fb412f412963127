/* Counting the processors at POST: the bootstrap processor wakes the others with INIT and
   start-up IPIs through its local APIC; each checks in with its APIC ID from a page below 1 MB
   and parks, halted, in the BIOS image. */
#include "tables.h"
#include "smp-trampoline.h"

#define APIC_ID 0x20
#define APIC_SVR 0xf0
#define APIC_ICR_LOW 0x300
#define APIC_ICR_HIGH 0x310
#define APIC_SVR_ENABLE 0x100
#define APIC_ICR_INIT_ALL_BUT_SELF 0x000c4500
#define APIC_ICR_STARTUP_ALL_BUT_SELF 0x000c4600
#define CPUID_FEATURE_APIC (1u << 9)

/* The start-up page; a start-up IPI's vector is its address >> 12. */
#ifndef SMP_TRAMPOLINE
#define SMP_TRAMPOLINE 0x9000
#endif

extern const uint8_t smp_trampoline_start[], smp_trampoline_end[], smp_ap_park[];

uint8_t smp_apic_ids[SMP_MAX_CPUS];
int smp_cpu_count;
uint32_t smp_cpu_signature;
uint32_t smp_cpu_features;

static inline uint32_t apic_read(uint32_t reg) { return PHYS32(APIC_BASE + reg); }
static inline void apic_write(uint32_t reg, uint32_t v) { PHYS32(APIC_BASE + reg) = v; }

static void smp_cpuid(uint32_t leaf, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d)
{
    __asm__ volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "2"(0));
}

/* Waits ms milliseconds on PIT channel 2 (gated through port 0x61, speaker off), in slices the
   16-bit counter can hold. */
static void smp_delay_ms(unsigned ms)
{
    uint8_t saved = inb(0x61);
    outb(0x61, (saved & ~0x03) | 0x01);
    while (ms) {
        unsigned slice = ms > 50 ? 50 : ms;
        uint16_t count = slice * 1193;
        outb(0x43, 0xb0);  /* channel 2, low then high byte, mode 0 */
        outb(0x42, count & 0xff);
        outb(0x42, count >> 8);
        while (!(inb(0x61) & 0x20))
            ;
        ms -= slice;
    }
    outb(0x61, saved);
}

static volatile uint16_t *smp_checked_in(void)
{
    return (volatile uint16_t *)(SMP_TRAMPOLINE + SMP_TRAMPOLINE_COUNT);
}

void smp_setup(void)
{
    uint32_t a, b, c, d;
    smp_cpuid(1, &a, &b, &c, &d);
    smp_cpu_signature = a;
    smp_cpu_features = d;
    smp_apic_ids[0] = b >> 24;
    smp_cpu_count = 1;
    if (!(d & CPUID_FEATURE_APIC))
        return;

    uint16_t expected = machine.cpus ? machine.cpus : 1;
    if (expected > SMP_MAX_CPUS)
        expected = SMP_MAX_CPUS;
    apic_write(APIC_SVR, apic_read(APIC_SVR) | APIC_SVR_ENABLE);
    if (expected > 1) {
        uint8_t *page = (uint8_t *)SMP_TRAMPOLINE;
        memcpy(page, smp_trampoline_start, smp_trampoline_end - smp_trampoline_start);
        /* The parking loop is in the BIOS image, which is mirrored below 1 MB. */
        uint32_t park = (uint32_t)smp_ap_park & 0xfffff;
        uint16_t *park_ptr = (uint16_t *)(page + SMP_TRAMPOLINE_PARK);
        park_ptr[0] = park & 0xf;
        park_ptr[1] = park >> 4;

        apic_write(APIC_ICR_HIGH, 0);
        apic_write(APIC_ICR_LOW, APIC_ICR_INIT_ALL_BUT_SELF);
        smp_delay_ms(10);
        apic_write(APIC_ICR_LOW, APIC_ICR_STARTUP_ALL_BUT_SELF | (SMP_TRAMPOLINE >> 12));
        /* Give every expected processor up to a second to check in. */
        for (int i = 0; i < 100 && *smp_checked_in() < expected - 1; i++)
            smp_delay_ms(10);
        unsigned n = *smp_checked_in();
        if (n > SMP_MAX_CPUS - 1)
            n = SMP_MAX_CPUS - 1;
        /* Check-in order is arbitrary; the tables list the processors by APIC ID. */
        for (unsigned i = 0; i < n; i++) {
            uint8_t id = page[SMP_TRAMPOLINE_IDS + i];
            unsigned j = 1 + i;
            for (; j > 1 && smp_apic_ids[j - 1] > id; j--)
                smp_apic_ids[j] = smp_apic_ids[j - 1];
            smp_apic_ids[j] = id;
        }
        smp_cpu_count = 1 + n;
    }
    /* The I/O APIC takes the first ID no processor uses. */
    PHYS32(IOAPIC_BASE) = 0;
    PHYS32(IOAPIC_BASE + 0x10) = (uint32_t)smp_ioapic_id() << 24;
    bios_printf("Found %d cpu(s)\n", smp_cpu_count);
}

uint8_t smp_ioapic_id(void)
{
    uint8_t id = 0;
    for (int i = 0; i < smp_cpu_count; i++)
        if (smp_apic_ids[i] >= id)
            id = smp_apic_ids[i] + 1;
    return id;
}
