/* The SMBIOS tables: the entry point in the F segment and the structures (BIOS, system, chassis,
   one processor per CPU, the memory array, device and mapping, boot status, end). The board's
   key 0x8001 supplies fields of the BIOS and system structures, and whole structures that take
   the place of ours of their type or are added after them. */
#include "tables.h"

#define SMBIOS_MAJOR 2
#define SMBIOS_MINOR 4
#define SMBIOS_FIELD_ENTRY 0
#define SMBIOS_TABLE_ENTRY 1
#define SMBIOS_MAX_STRINGS 8
#define SMBIOS_FIELD_SPACE 2048
/* Bounds on what we build, strings from the board's fields aside: the structures other than the
   processors', and one processor's (formatted area, "CPU nnn", the terminating NULs). */
#define SMBIOS_FIXED_ROOM 512
#define SMBIOS_CPU_ROOM 48

struct smbios_entry_point {
    char anchor[4];
    uint8_t checksum;
    uint8_t length;
    uint8_t major, minor;
    uint16_t max_structure_size;
    uint8_t revision;
    uint8_t formatted[5];
    char intermediate_anchor[5];
    uint8_t intermediate_checksum;
    uint16_t table_length;
    uint32_t table_address;
    uint16_t structure_count;
    uint8_t bcd_revision;
} __attribute__((packed));
_Static_assert(sizeof(struct smbios_entry_point) == 31, "SMBIOS entry point layout");

/* One field the board gave: its structure type, offset and bytes (kept in field_space). */
struct smbios_field {
    uint8_t type;
    uint16_t offset;
    uint16_t len;
    const uint8_t *data;
};

static uint8_t field_space[SMBIOS_FIELD_SPACE];
static struct smbios_field fields[32];
static int field_count;
static uint8_t table_types[32];  /* bitmap of the types the board gave whole structures for */
static uint32_t blob_table_bytes;

/* Where structures are written and what the entry point counts. */
static uint8_t *out, *out_end;
static uint16_t structure_count, max_structure_size;

typedef void (*smbios_entry_fn)(uint8_t kind, uint8_t type, uint16_t offset, uint32_t len);

/* Walks the key's entries; fn reads at most len bytes of the entry's data, the rest is skipped. */
static uint32_t entry_left;
static void smbios_read(void *buf, uint32_t len)
{
    if (len > entry_left)
        len = entry_left;
    fw_cfg_read(buf, len);
    entry_left -= len;
}

static void smbios_blob_each(smbios_entry_fn fn)
{
    uint16_t count = 0;
    fw_cfg_select(FW_CFG_SMBIOS_ENTRIES);
    fw_cfg_read(&count, 2);
    for (unsigned i = 0; i < count; i++) {
        uint16_t len = 0;
        uint8_t kind = 0xff;
        fw_cfg_read(&len, 2);
        if (len < 4)
            return;  /* malformed: nothing after it can be trusted */
        fw_cfg_read(&kind, 1);
        entry_left = len - 3;
        if (kind == SMBIOS_FIELD_ENTRY && entry_left >= 3) {
            uint8_t type = 0;
            uint16_t offset = 0;
            smbios_read(&type, 1);
            smbios_read(&offset, 2);
            fn(kind, type, offset, entry_left);
        } else if (kind == SMBIOS_TABLE_ENTRY && entry_left >= 4) {
            fn(kind, 0, 0, entry_left);
        }
        fw_cfg_skip(entry_left);
        entry_left = 0;
    }
}

static int type_has_table(uint8_t type) { return (table_types[type >> 3] >> (type & 7)) & 1; }

static void smbios_collect(uint8_t kind, uint8_t type, uint16_t offset, uint32_t len)
{
    static uint32_t used;
    if (kind == SMBIOS_TABLE_ENTRY) {
        uint8_t t = 0;
        smbios_read(&t, 1);
        table_types[t >> 3] |= 1u << (t & 7);
        blob_table_bytes += len + 2;
        return;
    }
    if (field_count == (int)(sizeof fields / sizeof fields[0]) || len > SMBIOS_FIELD_SPACE - used) {
        bios_printf("SMBIOS: too many fields, type %u offset %u dropped\n", type, offset);
        return;
    }
    struct smbios_field *f = &fields[field_count++];
    f->type = type;
    f->offset = offset;
    f->len = len;
    f->data = field_space + used;
    smbios_read(field_space + used, len);
    used += len;
}

/* Copies the board's structures of one type (or, with type -1, of every type we do not build). */
static int copy_type;
static const uint8_t built_types[] = {0, 1, 3, 4, 16, 17, 19, 32};

static int type_is_built(uint8_t type)
{
    for (unsigned i = 0; i < sizeof built_types; i++)
        if (built_types[i] == type)
            return 1;
    return 0;
}

static void smbios_copy_table(uint8_t kind, uint8_t type, uint16_t offset, uint32_t len)
{
    (void)type;
    (void)offset;
    if (kind != SMBIOS_TABLE_ENTRY || len + 2 > (uint32_t)(out_end - out))
        return;
    smbios_read(out, 1);
    if (copy_type >= 0 ? out[0] != copy_type : type_is_built(out[0]))
        return;
    smbios_read(out + 1, len - 1);
    /* A structure ends with its string set's double NUL; add it when the file left it out. */
    uint32_t size = len;
    if (size < 2 || out[size - 1] != 0 || out[size - 2] != 0) {
        out[size++] = 0;
        if (out[size - 2] != 0)
            out[size++] = 0;
    }
    out += size;
    structure_count++;
    if (size > max_structure_size)
        max_structure_size = size;
}

/* A structure under construction: its formatted area, then its strings. */
struct smbios_builder {
    uint8_t *start;
    uint8_t length;
    const char *strings[SMBIOS_MAX_STRINGS];
    uint8_t string_len[SMBIOS_MAX_STRINGS];
    uint8_t string_field[SMBIOS_MAX_STRINGS];  /* offset of the field that names the string */
    int string_count;
};

static void sb_start(struct smbios_builder *b, uint8_t type, uint8_t length, uint16_t handle)
{
    b->start = out;
    b->length = length;
    b->string_count = 0;
    memset(out, 0, length);
    out[0] = type;
    out[1] = length;
    memcpy(out + 2, &handle, 2);
}

static void sb_string(struct smbios_builder *b, uint8_t field, const char *s, uint32_t len)
{
    for (int i = 0; i < b->string_count; i++) {
        if (b->string_field[i] == field) {
            b->strings[i] = s;
            b->string_len[i] = len;
            return;
        }
    }
    if (b->string_count == SMBIOS_MAX_STRINGS)
        return;
    b->strings[b->string_count] = s;
    b->string_len[b->string_count] = len;
    b->string_field[b->string_count++] = field;
}

static void sb_default(struct smbios_builder *b, uint8_t field, const char *s)
{
    sb_string(b, field, s, strlen(s));
}

/* The board's fields of this structure: text fields become strings, the others bytes. */
static void sb_apply_fields(struct smbios_builder *b, const uint8_t *text_fields, unsigned text_count)
{
    for (int i = 0; i < field_count; i++) {
        const struct smbios_field *f = &fields[i];
        if (f->type != b->start[0])
            continue;
        int is_text = 0;
        for (unsigned k = 0; k < text_count; k++)
            is_text |= text_fields[k] == f->offset;
        if (is_text) {
            uint32_t n = 0;
            while (n < f->len && f->data[n])
                n++;
            sb_string(b, f->offset, (const char *)f->data, n > 255 ? 255 : n);
        } else if (f->offset < b->length && f->len <= (uint32_t)(b->length - f->offset)) {
            memcpy(b->start + f->offset, f->data, f->len);
        }
    }
}

static void sb_finish(struct smbios_builder *b)
{
    uint8_t *p = b->start + b->length;
    uint8_t index = 0;
    for (int i = 0; i < b->string_count; i++) {
        if (b->string_len[i] == 0)
            continue;  /* an empty text is no string: its field stays 0 */
        memcpy(p, b->strings[i], b->string_len[i]);
        p += b->string_len[i];
        *p++ = 0;
        b->start[b->string_field[i]] = ++index;
    }
    if (!index)
        *p++ = 0;
    *p++ = 0;
    out = p;
    structure_count++;
    uint32_t size = p - b->start;
    if (size > max_structure_size)
        max_structure_size = size;
}

static void smbios_type0(void)
{
    static const uint8_t text[] = {4, 5, 8};
    struct smbios_builder b;
    sb_start(&b, 0, 0x18, 0x0000);
    sb_default(&b, 4, "Orva");
    sb_default(&b, 5, "Orva BIOS");
    sb_default(&b, 8, "01/01/2011");
    uint16_t start_segment = 0xe000;
    memcpy(out + 6, &start_segment, 2);
    out[9] = 1;                /* ROM size: (n + 1) * 64 KB */
    out[0x0a] = 0x08;          /* characteristics not supported */
    out[0x13] = 1u << 4;       /* characteristics byte 2: the machine is virtual */
    if (pci_pm_bdf >= 0)
        out[0x12] = 1;         /* characteristics byte 1: ACPI */
    out[0x16] = 0xff;          /* no embedded controller */
    out[0x17] = 0xff;
    sb_apply_fields(&b, text, sizeof text);
    sb_finish(&b);
}

static void smbios_type1(void)
{
    static const uint8_t text[] = {4, 5, 6, 7, 25, 26};
    struct smbios_builder b;
    sb_start(&b, 1, 0x1b, 0x0100);
    sb_default(&b, 4, "Orva");
    sb_default(&b, 5, "Standard PC");
    fw_cfg_select(FW_CFG_UUID);
    fw_cfg_read(out + 8, 16);
    out[0x18] = 0x06;  /* woken by the power switch */
    sb_apply_fields(&b, text, sizeof text);
    sb_finish(&b);
}

static void smbios_type3(void)
{
    struct smbios_builder b;
    sb_start(&b, 3, 0x15, 0x0300);
    sb_default(&b, 4, "Orva");
    out[5] = 0x01;  /* other */
    out[9] = 0x03;  /* boot-up, power supply and thermal states safe, no security */
    out[0x0a] = 0x03;
    out[0x0b] = 0x03;
    out[0x0c] = 0x02;
    sb_finish(&b);
}

static void smbios_type4(int cpu)
{
    static char socket[SMP_MAX_CPUS][8];
    char *name = socket[cpu];
    name[0] = 'C';
    name[1] = 'P';
    name[2] = 'U';
    name[3] = ' ';
    int n = 4;
    if (cpu >= 100)
        name[n++] = '0' + cpu / 100;
    if (cpu >= 10)
        name[n++] = '0' + cpu / 10 % 10;
    name[n++] = '0' + cpu % 10;
    name[n] = 0;

    struct smbios_builder b;
    sb_start(&b, 4, 0x20, 0x0400 + cpu);
    sb_string(&b, 4, name, n);
    out[5] = 0x03;  /* central processor */
    out[6] = 0x01;  /* other */
    memcpy(out + 8, &smp_cpu_signature, 4);
    memcpy(out + 12, &smp_cpu_features, 4);
    uint16_t mhz = 2000, none = 0xffff;
    memcpy(out + 0x14, &mhz, 2);
    memcpy(out + 0x16, &mhz, 2);
    out[0x18] = 0x41;  /* socket populated, processor enabled */
    out[0x19] = 0x01;
    memcpy(out + 0x1a, &none, 2);
    memcpy(out + 0x1c, &none, 2);
    memcpy(out + 0x1e, &none, 2);
    sb_finish(&b);
}

static uint64_t ram_bytes(void) { return machine.ram_below_4g + machine.ram_above_4g; }

static void smbios_type16(void)
{
    struct smbios_builder b;
    sb_start(&b, 16, 0x0f, 0x1000);
    out[4] = 0x01;  /* location: other */
    out[5] = 0x03;  /* used as system memory */
    out[6] = 0x06;  /* multi-bit ECC */
    uint64_t kb = ram_bytes() >> 10;
    uint32_t capacity = kb > 0x7fffffff ? 0x80000000u : (uint32_t)kb;
    uint16_t no_error = 0xfffe, devices = 1;
    memcpy(out + 7, &capacity, 4);
    memcpy(out + 11, &no_error, 2);
    memcpy(out + 13, &devices, 2);
    sb_finish(&b);
}

static void smbios_type17(void)
{
    struct smbios_builder b;
    sb_start(&b, 17, 0x1b, 0x1100);
    uint16_t array = 0x1000, no_error = 0xfffe, width = 64;
    uint64_t mb = ram_bytes() >> 20;
    uint16_t size = mb > 0x7fff ? 0x7fff : (uint16_t)mb;
    uint16_t detail = 0x0002;  /* other */
    memcpy(out + 4, &array, 2);
    memcpy(out + 6, &no_error, 2);
    memcpy(out + 8, &width, 2);
    memcpy(out + 10, &width, 2);
    memcpy(out + 12, &size, 2);
    out[14] = 0x09;  /* DIMM */
    sb_default(&b, 16, "DIMM 0");
    out[18] = 0x07;  /* RAM */
    memcpy(out + 19, &detail, 2);
    sb_finish(&b);
}

static void smbios_type19(int index, uint64_t start, uint64_t end)
{
    struct smbios_builder b;
    sb_start(&b, 19, 0x0f, 0x1300 + index);
    uint32_t start_kb = start >> 10, end_kb = (end >> 10) - 1;
    uint16_t array = 0x1000;
    memcpy(out + 4, &start_kb, 4);
    memcpy(out + 8, &end_kb, 4);
    memcpy(out + 12, &array, 2);
    out[14] = 1;  /* partition width */
    sb_finish(&b);
}

static void smbios_type32(void)
{
    struct smbios_builder b;
    sb_start(&b, 32, 0x0b, 0x2000);
    sb_finish(&b);  /* no errors detected */
}

static void smbios_type127(void)
{
    struct smbios_builder b;
    sb_start(&b, 127, 0x04, 0x7f00);
    sb_finish(&b);
}

/* Our structure of a type, or the board's structures of that type when it gave any. */
static int smbios_replaced(uint8_t type)
{
    if (!type_has_table(type))
        return 0;
    copy_type = type;
    smbios_blob_each(smbios_copy_table);
    return 1;
}

void smbios_setup(void)
{
    if (!machine.shadowed)
        return;  /* the entry point is only found in the F segment */
    smbios_blob_each(smbios_collect);

    uint32_t room = SMBIOS_FIXED_ROOM + smp_cpu_count * SMBIOS_CPU_ROOM + SMBIOS_FIELD_SPACE + blob_table_bytes;
    uint8_t *table = table_alloc_high(room, 16);
    struct smbios_entry_point *ep = table_alloc_fseg(sizeof *ep, 16);
    if (!table || !ep) {
        bios_printf("SMBIOS: no room for the tables\n");
        return;
    }
    out = table;
    out_end = table + room;

    if (!smbios_replaced(0))
        smbios_type0();
    if (!smbios_replaced(1))
        smbios_type1();
    if (!smbios_replaced(3))
        smbios_type3();
    if (!smbios_replaced(4))
        for (int i = 0; i < smp_cpu_count; i++)
            smbios_type4(i);
    if (!smbios_replaced(16))
        smbios_type16();
    if (!smbios_replaced(17))
        smbios_type17();
    if (!smbios_replaced(19)) {
        smbios_type19(0, 0, machine.ram_below_4g);
        if (machine.ram_above_4g)
            smbios_type19(1, 0x100000000ull, 0x100000000ull + machine.ram_above_4g);
    }
    if (!smbios_replaced(32))
        smbios_type32();
    copy_type = -1;
    smbios_blob_each(smbios_copy_table);
    smbios_type127();

    memcpy(ep->anchor, "_SM_", 4);
    ep->length = sizeof *ep;
    ep->major = SMBIOS_MAJOR;
    ep->minor = SMBIOS_MINOR;
    ep->max_structure_size = max_structure_size;
    memcpy(ep->intermediate_anchor, "_DMI_", 5);
    ep->table_length = out - table;
    ep->table_address = (uint32_t)table;
    ep->structure_count = structure_count;
    ep->bcd_revision = (SMBIOS_MAJOR << 4) | SMBIOS_MINOR;
    ep->intermediate_checksum = checksum8((uint8_t *)ep + 0x10, sizeof *ep - 0x10);
    ep->checksum = checksum8(ep, sizeof *ep);
    bios_printf("SMBIOS tables at %x\n", (uint32_t)table);
}
