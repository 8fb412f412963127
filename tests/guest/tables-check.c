/* The tables option ROM's checker: finds the ACPI, MP and SMBIOS tables the BIOS left in memory,
   checks their checksums and prints what the tests compare with the machine's options, lists
   the PCI functions as POST set them up, then powers off through ACPI soft-off when there is a
   FADT (through the board's shutdown port otherwise). Any inconsistency prints "check failed". */
#include <stdarg.h>
#include <stdint.h>

/* Runs once from tables_main, straight through ACPI, MP, SMBIOS and PCI, and writes what it finds
   to the serial port as it goes. The walkers treat tables as plain integer addresses read through
   P8, P16 and P32, locate them with scan, and verify them with mem_eq and sum8. A failed check is
   counted in failures and does not stop the run, so later sections still report. The ACPI pass
   must come before the dumps and the power-off, because it leaves the DSDT and SSDT addresses and
   the PM1a control port in static variables that those last steps use. */
#define COM1 0x3f8

/* The "Nd" constraint lets the compiler encode a constant port below 256 in the instruction and
   otherwise puts the port in DX, as the x86 port instructions require. */
static inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outw(uint16_t port, uint16_t v) { __asm__ volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outl(uint16_t port, uint32_t v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint32_t inl(uint16_t port)
{
    uint32_t v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

/* These turn an integer address straight into a pointer, so they need flat data addressing. Table
   fields may be unaligned, which x86 permits for such reads. */
#define P8(a) (*(volatile uint8_t *)(uintptr_t)(a))
#define P16(a) (*(volatile uint16_t *)(uintptr_t)(a))
#define P32(a) (*(volatile uint32_t *)(uintptr_t)(a))

static void putc_serial(char c)
{
    /* Bit 5 of the line status register says that the transmitter can take another byte; writing
       before it is set could lose a character. */
    while (!(inb(COM1 + 5) & 0x20))
        ;
    outb(COM1, c);
}

static void put_hex(uint32_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        putc_serial("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

static void put_dec(uint32_t v)
{
    /* The largest 32-bit value has 10 digits, so 12 bytes are enough. Digits are produced lowest
       first and printed backwards, and the do-while makes zero print as "0". */
    char buf[12];
    int n = 0;
    do {
        buf[n++] = '0' + v % 10;
        v /= 10;
    } while (v);
    while (n)
        putc_serial(buf[--n]);
}

/* %c %s %d %x, %Nx (N hex digits), %S (a 4-character signature at a pointer), %.Ns (N bytes). */
static void print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            putc_serial(*fmt);
            continue;
        }
        fmt++;
        int width = 0, fixed = 0;
        if (*fmt == '.') {
            fixed = 1;
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        switch (*fmt) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            /* With a fixed width exactly that many bytes are read, since ACPI and MP identifiers
               need not end in NUL. A NUL inside the field prints as a space, so the column width
               stays the same. */
            for (int i = 0; fixed ? i < width : s[i] != 0; i++)
                putc_serial(s[i] ? s[i] : ' ');
            break;
        }
        case 'S': {
            const char *s = va_arg(ap, const char *);
            for (int i = 0; i < 4; i++)
                putc_serial(s[i]);
            break;
        }
        case 'c': putc_serial((char)va_arg(ap, int)); break;
        case 'd': put_dec(va_arg(ap, uint32_t)); break;
        case 'x': {
            uint32_t v = va_arg(ap, uint32_t);
            int digits = width;
            /* Without a width, the fewest digits that hold the value are used: 0x1234 gives 4 and
               0 gives 1. The limit of 8 is tested first, so the shift never reaches 32 bits, which
               C leaves undefined. */
            if (!digits)
                for (digits = 1; digits < 8 && (v >> (4 * digits)); digits++)
                    ;
            put_hex(v, digits);
            break;
        }
        default: putc_serial(*fmt); break;
        }
    }
    va_end(ap);
}

static int failures;
static void check(int ok, const char *what)
{
    if (!ok) {
        print("check failed: %s\n", what);
        failures++;
    }
}

static int mem_eq(uint32_t a, const char *s, int n)
{
    /* The cast to uint8_t keeps the comparison right whether or not char is signed. */
    for (int i = 0; i < n; i++)
        if (P8(a + i) != (uint8_t)s[i])
            return 0;
    return 1;
}

static uint8_t sum8(uint32_t a, uint32_t n)
{
    /* The sum wraps at 256. These tables carry a checksum byte chosen so that the whole range adds
       up to zero, which is why callers compare the result with 0. */
    uint8_t s = 0;
    while (n--)
        s += P8(a++);
    return s;
}

static uint32_t scan(uint32_t from, uint32_t to, const char *sig, int n)
{
    /* Signatures are looked for on 16-byte boundaries only, and a match must fit wholly below the
       end. Zero means not found. */
    for (uint32_t a = from; a + n <= to; a += 16)
        if (mem_eq(a, sig, n))
            return a;
    return 0;
}

/* ---- ACPI ---- */

static uint16_t pm1a_cnt;

static void acpi_madt(uint32_t t)
{
    /* Entries start at 44: the 36-byte common header, then the local APIC address and the flags, 4
       bytes each. */
    uint32_t len = P32(t + 4), p = t + 44;
    int cpus = 0;
    print("acpi: MADT lapic %x flags %d\n", P32(t + 36), P32(t + 40));
    print("acpi: MADT processors:");
    /* The first pass lists only processor entries (type 0), as processor ID/APIC ID, so that they
       share one line; the second pass prints the other types. Both stop at an entry of length 0,
       which would otherwise loop forever. */
    for (uint32_t q = p; q + 2 <= t + len && P8(q + 1); q += P8(q + 1))
        if (P8(q) == 0) {
            print(" %d/%d", P8(q + 2), P8(q + 3));
            check(P32(q + 4) & 1, "MADT processor enabled");
            cpus++;
        }
    print("\nacpi: MADT cpus=%d\n", cpus);
    for (; p + 2 <= t + len && P8(p + 1); p += P8(p + 1)) {
        switch (P8(p)) {
        case 1: print("acpi: MADT ioapic id %d at %x gsi %d\n", P8(p + 2), P32(p + 4), P32(p + 8)); break;
        case 2:
            print("acpi: MADT override irq %d -> gsi %d flags %x\n", P8(p + 3), P32(p + 4), P16(p + 8));
            break;
        case 4: print("acpi: MADT nmi processor %x lint %d\n", P8(p + 2), P8(p + 5)); break;
        }
    }
}

/* Filled in during the ACPI pass and dumped at the end of the run; 0 means the table was not found
   and table_dump prints nothing. */
static uint32_t dsdt_addr, ssdt_addr;

/* A table's bytes in hex behind the tag, for a test to disassemble what the guest really got. */
static void table_dump(const char *tag, uint32_t t)
{
    if (!t)
        return;
    uint32_t len = P32(t + 4);
    for (uint32_t i = 0; i < len; i += 32) {
        print("%.4s: ", tag);
        for (uint32_t k = i; k < len && k < i + 32; k++)
            print("%2x", P8(t + k));
        print("\n");
    }
}

static void acpi_dsdt(uint32_t d)
{
    dsdt_addr = d;
    check(mem_eq(d, "DSDT", 4), "DSDT signature");
    check(sum8(d, P32(d + 4)) == 0, "DSDT checksum");
}

/* The firmware's processor objects, by name and ID: a ProcessorOp (5b 83) with its one-byte
   package length, then the name and the ID. */
static void acpi_ssdt(uint32_t t)
{
    uint32_t len = P32(t + 4);
    ssdt_addr = t;
    print("acpi: SSDT processors:");
    for (uint32_t a = t + 36; a + 8 <= t + len; a++) {
        if (P8(a) == 0x5b && P8(a + 1) == 0x83) {
            print(" %.4s/%d", (const char *)(a + 3), P8(a + 7));
            /* The package length counts from its own byte at a + 2, so the object ends at a + 2 +
               length; the loop's a++ supplies the last step. With a length of 11 the scan goes on
               at a + 13, and bytes inside the object can't be mistaken for another processor. */
            a += 1 + P8(a + 2);
        }
    }
    print("\n");
}

static void acpi_fadt(uint32_t f)
{
    pm1a_cnt = P32(f + 64);
    print("acpi: FACP pm1a_evt=%x pm1a_cnt=%x pm_tmr=%x gpe0=%x/%d sci=%d smi_cmd=%x enable=%x disable=%x\n",
          P32(f + 56), P32(f + 64), P32(f + 76), P32(f + 80), P8(f + 92), P16(f + 46), P32(f + 48),
          P8(f + 52), P8(f + 53));
    uint32_t facs = P32(f + 36);
    /* The FACS has no checksum, so its signature, fixed length and alignment are checked instead. */
    check(mem_eq(facs, "FACS", 4) && P32(facs + 4) == 64 && (facs & 63) == 0, "FACS at a 64-byte boundary");
    /* The RSDT does not list the DSDT; the FADT holds its address. */
    acpi_dsdt(P32(f + 40));
}

static void acpi_tables(void)
{
    /* The BIOS data area word at 0x40e holds the EBDA's real-mode segment, and shifting by 4 gives
       the linear address: 0x9fc0 becomes 0x9fc00. */
    uint32_t ebda = (uint32_t)P16(0x40e) << 4;
    uint32_t rsdp = scan(0xe0000, 0x100000, "RSD PTR ", 8);
    if (!rsdp && ebda)
        rsdp = scan(ebda, ebda + 1024, "RSD PTR ", 8);
    if (!rsdp) {
        print("acpi: no RSDP\n");
        return;
    }
    /* The first 20 bytes are the ACPI 1.0 part of the RSDP, which has its own checksum. */
    check(sum8(rsdp, 20) == 0, "RSDP checksum");
    print("acpi: RSDP revision %d oem %.6s\n", P8(rsdp + 15), (const char *)(rsdp + 9));
    uint32_t rsdt = P32(rsdp + 16);
    check(mem_eq(rsdt, "RSDT", 4) && sum8(rsdt, P32(rsdt + 4)) == 0, "RSDT signature and checksum");
    /* After the 36-byte header the RSDT is an array of 32-bit table addresses, so a length of 56
       means 5 tables. */
    int n = (P32(rsdt + 4) - 36) / 4;
    for (int i = 0; i < n; i++) {
        uint32_t t = P32(rsdt + 36 + 4 * i), len = P32(t + 4);
        print("acpi: table %S revision %d oem %.6s %.8s %x creator %S %x length %d checksum %s\n",
              (const char *)t, P8(t + 8), (const char *)(t + 10), (const char *)(t + 16), P32(t + 24),
              (const char *)(t + 28), P32(t + 32), len, sum8(t, len) == 0 ? "ok" : "BAD");
        check(sum8(t, len) == 0, "table checksum");
        if (mem_eq(t, "FACP", 4))
            acpi_fadt(t);
        else if (mem_eq(t, "APIC", 4))
            acpi_madt(t);
        else if (mem_eq(t, "SSDT", 4) && mem_eq(t + 16, "ORVASSDT", 8))
            acpi_ssdt(t);
        else if (mem_eq(t, "HPET", 4))
            print("acpi: HPET block %x at %x\n", P32(t + 36), P32(t + 44));
        else if (len > 36) {
            print("acpi: table %S data", (const char *)t);
            for (uint32_t k = 36; k < len && k < 52; k++)
                print(" %2x", P8(t + k));
            print("\n");
        }
    }
}

/* ---- MP table ---- */

static void mp_table(void)
{
    uint32_t ebda = (uint32_t)P16(0x40e) << 4;
    uint32_t fp = scan(0xf0000, 0x100000, "_MP_", 4);
    if (!fp && ebda)
        fp = scan(ebda, ebda + 1024, "_MP_", 4);
    if (!fp) {
        print("mp: no floating pointer\n");
        return;
    }
    check(sum8(fp, 16) == 0, "MP floating pointer checksum");
    uint32_t c = P32(fp + 4), len = P16(c + 4);
    check(mem_eq(c, "PCMP", 4) && sum8(c, len) == 0, "MP configuration table checksum");
    print("mp: spec 1.%d oem %.8s lapic %x\n", P8(c + 6), (const char *)(c + 8), P32(c + 36));
    int cpus = 0, count = P16(c + 34);
    uint32_t p = c + 44;
    print("mp: processors:");
    for (int i = 0; i < count && p < c + len; i++) {
        uint8_t type = P8(p);
        if (type == 0) {
            print(" %d%s", P8(p + 1), P8(p + 3) & 2 ? "(bsp)" : "");
            cpus++;
        }
        /* Processor entries take 20 bytes and the other types 8. Entries carry no length, so both
           passes must step by this same rule to stay aligned. */
        p += type == 0 ? 20 : 8;
    }
    print("\nmp: cpus=%d\n", cpus);
    p = c + 44;
    print("mp: irqs:");
    for (int i = 0; i < count && p < c + len; i++) {
        uint8_t type = P8(p);
        if (type == 1)
            print(" bus%d=%.6s", P8(p + 1), (const char *)(p + 2));
        if (type == 2)
            print(" ioapic%d@%x", P8(p + 1), P32(p + 4));
        if (type == 3 && P8(p + 4) == 1)
            print(" isa%d>%d", P8(p + 5), P8(p + 7));
        /* For a PCI source the byte holds the pin in bits 0-1 and the device number above them:
           0x0d prints as pci3.B. This branch takes bus 0 as PCI, and the one above takes bus 1 as
           ISA. */
        if (type == 3 && P8(p + 4) == 0)
            print(" pci%x.%c>%d", P8(p + 5) >> 2, 'A' + (P8(p + 5) & 3), P8(p + 7));
        if (type == 4)
            print(" lint%d=%s", P8(p + 7), P8(p + 1) == 3 ? "extint" : P8(p + 1) == 1 ? "nmi" : "?");
        p += type == 0 ? 20 : 8;
    }
    print("\n");
}

/* ---- SMBIOS ---- */

/* The n-th string of the structure at s (none for 0). */
static uint32_t smbios_string(uint32_t s, uint8_t n)
{
    if (!n)
        return 0;
    /* Strings follow the formatted area, whose length is in byte 1, and are numbered from 1. Each
       step skips one string and its NUL; landing on another NUL means the list has ended, so the
       number is out of range and 0 is returned. */
    uint32_t p = s + P8(s + 1);
    while (--n) {
        while (P8(p))
            p++;
        p++;
        if (!P8(p))
            return 0;
    }
    return p;
}

static void print_string(uint32_t s, uint8_t field, const char *name)
{
    uint32_t p = smbios_string(s, P8(s + field));
    print(" %s=\"", name);
    for (; p && P8(p); p++)
        putc_serial(P8(p));
    print("\"");
}

static void smbios_tables(void)
{
    uint32_t ep = scan(0xf0000, 0x100000, "_SM_", 4);
    if (!ep) {
        print("smbios: no entry point\n");
        return;
    }
    check(sum8(ep, P8(ep + 5)) == 0, "SMBIOS entry point checksum");
    /* The entry point holds a second, 15-byte checksummed part starting at offset 16, which
       describes the structure table. */
    check(mem_eq(ep + 16, "_DMI_", 5) && sum8(ep + 16, 15) == 0, "SMBIOS intermediate checksum");
    uint32_t table = P32(ep + 24), end = table + P16(ep + 22);
    int count = P16(ep + 28), cpus = 0, seen = 0;
    uint32_t max = 0;
    print("smbios: version %d.%d structures %d\n", P8(ep + 6), P8(ep + 7), count);
    for (uint32_t s = table; s + 4 <= end && seen < count; seen++) {
        uint8_t type = P8(s);
        uint32_t next = s + P8(s + 1);
        /* A structure ends with two NUL bytes after its strings, even when it has none. The search
           starts behind the formatted area, where zero bytes are ordinary data, and the 2 added
           below steps over the terminator. */
        while (next + 1 < end && (P8(next) || P8(next + 1)))
            next++;
        next += 2;
        if (next - s > max)
            max = next - s;
        if (type == 0) {
            print("smbios: type 0");
            print_string(s, 4, "vendor");
            print_string(s, 5, "version");
            print_string(s, 8, "date");
            print(" release=%d.%d\n", P8(s + 20), P8(s + 21));
        } else if (type == 1) {
            print("smbios: type 1");
            print_string(s, 4, "manufacturer");
            print_string(s, 5, "product");
            print_string(s, 6, "version");
            print_string(s, 7, "serial");
            print(" uuid=");
            for (int i = 0; i < 16; i++)
                print("%2x", P8(s + 8 + i));
            print_string(s, 25, "sku");
            print_string(s, 26, "family");
            print("\n");
        } else if (type == 4) {
            cpus++;
        } else if (type == 17) {
            print("smbios: type 17 size %d MB\n", P16(s + 12));
        } else if (type == 19) {
            print("smbios: type 19 %x-%x KB\n", P32(s + 4), P32(s + 8));
        } else if (type != 3 && type != 16 && type != 32 && type != 127) {
            print("smbios: type %d length %d handle %x", type, P8(s + 1), P16(s + 2));
            print_string(s, 4, "string");
            print("\n");
        }
        /* Type 127 marks the end of the table, so its terminator must coincide with the length
           given in the entry point. */
        if (type == 127)
            check(next == end, "SMBIOS end structure last");
        s = next;
    }
    check(seen == count, "SMBIOS structure count");
    check(max <= P16(ep + 8), "SMBIOS largest structure");
    print("smbios: cpus=%d\n", cpus);
}

/* ---- PCI ---- */

static uint32_t pci_read(int bdf, int off)
{
    /* Bit 31 enables the configuration access, and the low two bits of the offset are dropped
       because the data port returns a whole dword. */
    outl(0xcf8, 0x80000000u | (bdf << 8) | (off & 0xfc));
    return inl(0xcfc);
}

static void pci_functions(void)
{
    outl(0xcf8, 0x80000000u);
    /* A host bridge keeps the address written to 0xcf8, so reading back something else means there
       is no PCI here. */
    if (inl(0xcf8) != 0x80000000u) {
        print("pci: no host bridge\n");
        return;
    }
    uint32_t bases[64], sizes[64];
    int n = 0;
    for (int bdf = 0; bdf < 256; bdf++) {
        uint32_t id = pci_read(bdf, 0);
        if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0)
            continue;
        uint32_t class_rev = pci_read(bdf, 8), irq = pci_read(bdf, 0x3c);
        print("pci: %2x:%2x.%d %4x:%4x class %4x command %x pin %d irq %d", bdf >> 8, (bdf >> 3) & 31,
              bdf & 7, id & 0xffff, id >> 16, class_rev >> 16, pci_read(bdf, 4) & 0xffff, (irq >> 8) & 0xff,
              irq & 0xff);
        for (int i = 0; i < 6; i++) {
            uint32_t bar = pci_read(bdf, 0x10 + 4 * i);
            if (!bar)
                continue;
            print(" bar%d=%x", i, bar);
            /* Only memory BARs (bit 0 clear) are sized; I/O BARs are just printed. The second test
               keeps n inside the two arrays. */
            if (!(bar & 1) && n < 64) {
                /* Size the BAR to check that no two overlap. */
                outl(0xcf8, 0x80000000u | (bdf << 8) | (0x10 + 4 * i));
                outl(0xcfc, 0xffffffffu);
                /* After all ones are written, the address bits the device decodes read back as 1.
                   Clearing the four flag bits and negating gives the size: 0xfe000000 becomes
                   0x02000000. The original value is written back next, while 0xcf8 still selects
                   this BAR. */
                uint32_t size = ~(inl(0xcfc) & ~0xfu) + 1;
                outl(0xcfc, bar);
                bases[n] = bar & ~0xfu;
                sizes[n++] = size;
            }
        }
        uint32_t rom = pci_read(bdf, 0x30);
        if (rom)
            print(" rom=%x", rom);
        print("\n");
        if (id == 0x70008086)
            print("pci: PIIX3 pirq routes %x elcr %2x %2x\n", pci_read(bdf, 0x60), inb(0x4d0), inb(0x4d1));
        if (id == 0x71138086)
            print("pci: PM base %x enable %x\n", pci_read(bdf, 0x40), pci_read(bdf, 0x80) & 0xff);
        /* Bit 23 of this dword is the multi-function flag in the header type. When function 0
           lacks it, functions 1-7 are skipped, since such a device may answer for them too; the
           loop's own increment reaches the next device. */
        if (bdf % 8 == 0 && !(pci_read(bdf, 0x0c) & 0x800000))
            bdf += 7;
    }
    /* Compares each pair once. Ranges that merely touch pass, because the end is exclusive. */
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            check(bases[i] + sizes[i] <= bases[j] || bases[j] + sizes[j] <= bases[i], "memory BARs apart");
}

static void power_off(void)
{
    print("tables: %d failed checks\n", failures);
    /* If the machine is still running after the ACPI write, control falls through to the shutdown
       port and finally to a halt with interrupts off. */
    if (pm1a_cnt) {
        print("tables: powering off through ACPI S5\n");
        outw(pm1a_cnt, 0x2000);  /* SLP_TYP 0 (\_S5), SLP_EN */
    }
    print("tables: powering off through the shutdown port\n");
    for (const char *s = "Shutdown"; *s; s++)
        outb(0x8900, *s);
    for (;;)
        __asm__ volatile("cli; hlt");
}

void tables_main(void)
{
    print("tables: option ROM running\n");
    acpi_tables();
    mp_table();
    smbios_tables();
    pci_functions();
    table_dump("dsdt", dsdt_addr);
    table_dump("ssdt", ssdt_addr);
    power_off();
}
