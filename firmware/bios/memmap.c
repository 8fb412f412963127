/* Memory sizing and the memory map: RAM from the firmware-configuration key (CMOS when the
   channel is absent), then the E820 table with the holes the board leaves (the legacy area
   from 640 KB, the PCI window below 4 GB), and the figures of E801 and 88h. */
#include "bios.h"
#include "console.h"
#include "fw_cfg.h"
#include "hwinit.h"
#include "platform.h"

/* RAM at or above this line is mapped from 4 GB instead (the board's split). */
#define BELOW_4G_MAX 0xe0000000u
#define BIOS_HIGH_SIZE 0x20000u
#define MIN_RAM (2u * 1024 * 1024)

static uint64_t ram_from_cmos(void)
{
    uint64_t below;
    uint32_t above_16m = rtc_read(0x34) | (uint32_t)rtc_read(0x35) << 8;
    if (above_16m)
        below = (uint64_t)above_16m * 65536 + 16 * 1024 * 1024;
    else
        below = ((uint64_t)(rtc_read(0x30) | (uint32_t)rtc_read(0x31) << 8) + 1024) * 1024;
    uint64_t above = (uint64_t)(rtc_read(0x5b) | (uint32_t)rtc_read(0x5c) << 8 | (uint32_t)rtc_read(0x5d) << 16)
                     << 16;
    return below + above;
}

void e820_add(uint64_t base, uint64_t length, uint32_t type)
{
    struct bios_runtime *rt = runtime();
    if (!length || rt->e820_count >= E820_MAX)
        return;
    /* Kept in address order; a block added over RAM cuts it (tables reserve from RAM). */
    struct e820_entry *e = rt->e820;
    uint64_t end = base + length;
    for (uint32_t i = 0; i < rt->e820_count; i++) {
        uint64_t s = e[i].base, t = e[i].base + e[i].length;
        if (end <= s || base >= t)
            continue;
        if (base > s && end < t && rt->e820_count + 1 < E820_MAX) {
            /* Split in two around the new block. */
            memmove(&e[i + 2], &e[i + 1], (rt->e820_count - i - 1) * sizeof(*e));
            e[i + 1].base = end;
            e[i + 1].length = t - end;
            e[i + 1].type = e[i].type;
            e[i].length = base - s;
            rt->e820_count++;
            continue;
        }
        if (base <= s && end >= t) {
            e[i].length = 0;
        } else if (base <= s) {
            e[i].base = end;
            e[i].length = t - end;
        } else {
            e[i].length = base - s;
        }
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < rt->e820_count; i++)
        if (e[i].length)
            e[n++] = e[i];
    uint32_t at = 0;
    while (at < n && e[at].base < base)
        at++;
    memmove(&e[at + 1], &e[at], (n - at) * sizeof(*e));
    e[at].base = base;
    e[at].length = length;
    e[at].type = type;
    rt->e820_count = n + 1;
}

void memmap_setup(void)
{
    uint64_t ram = fw_cfg_present() ? fw_cfg_get_u64(FW_CFG_RAM_SIZE) : ram_from_cmos();
    /* The table area and some extended memory must fit above 1 MB. */
    if (ram < MIN_RAM)
        bios_panic(__LINE__, "orva BIOS: %u KB of RAM is too little, at least %u KB are needed\n",
                   (uint32_t)(ram >> 10), MIN_RAM >> 10);
    uint64_t below = ram < BELOW_4G_MAX ? ram : BELOW_4G_MAX;
    machine.ram_below_4g = (uint32_t)below;
    machine.ram_above_4g = ram - below;
    machine.table_area = machine.ram_below_4g - TABLE_AREA_SIZE;

    struct bios_runtime *rt = runtime();
    rt->e820_count = 0;
    uint32_t ebda = LINEAR(EBDA_SEG, 0);
    e820_add(0, ebda, E820_RAM);
    e820_add(ebda, 0xa0000 - ebda, E820_RESERVED);
    e820_add(0xe0000, 0x20000, E820_RESERVED);
    e820_add(0x100000, machine.table_area - 0x100000, E820_RAM);
    e820_add(machine.table_area, TABLE_AREA_SIZE, E820_RESERVED);
    e820_add(0x100000000ull - BIOS_HIGH_SIZE, BIOS_HIGH_SIZE, E820_RESERVED);
    if (machine.ram_above_4g)
        e820_add(0x100000000ull, machine.ram_above_4g, E820_RAM);

    /* The older calls describe the same usable RAM above 1 MB. */
    uint32_t top = machine.table_area;
    uint32_t below_16m = top < 0x1000000 ? top : 0x1000000;
    rt->ext_kb_1m_16m = (below_16m - 0x100000) / 1024;
    rt->ext_64k_16m = top > 0x1000000 ? (top - 0x1000000) / 65536 : 0;
    uint32_t ext_kb = (top - 0x100000) / 1024;
    rt->ext_kb_88 = ext_kb > 0xffff ? 0xffff : ext_kb;
}
