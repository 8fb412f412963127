/* The two allocators for platform tables: the reserved area at the top of RAM, and F-segment
   space (in the image, writable while shadowed) with the EBDA as its fallback. */
#include "platform.h"

#include "console.h"

/* Zero-filled room in the F segment, reserved by the linker script. */
extern char fseg_space_start[], fseg_space_end[];

static uint32_t high_next, fseg_next, fseg_end;

static uint32_t align_up(uint32_t v, uint32_t align)
{
    if (align < 16)
        align = 16;
    return (v + align - 1) & ~(align - 1);
}

void *table_alloc_high(uint32_t size, uint32_t align)
{
    if (!high_next)
        high_next = machine.table_area;
    uint32_t at = align_up(high_next, align);
    uint32_t end = machine.table_area + TABLE_AREA_SIZE;
    if (at < high_next || at > end || size > end - at) {
        bios_printf("orva BIOS: table area full (%u bytes asked)\n", size);
        return 0;
    }
    high_next = at + size;
    memset((void *)(uintptr_t)at, 0, size);
    return (void *)(uintptr_t)at;
}

void *table_alloc_fseg(uint32_t size, uint32_t align)
{
    if (!fseg_next) {
        if (machine.shadowed) {
            fseg_next = BIOS_F_BASE + (uint32_t)(uintptr_t)fseg_space_start;
            fseg_end = BIOS_F_BASE + (uint32_t)(uintptr_t)fseg_space_end;
        } else {
            fseg_next = LINEAR(EBDA_SEG, EBDA_FSEG_FALLBACK);
            fseg_end = LINEAR(EBDA_SEG, EBDA_RUNTIME);
        }
    }
    uint32_t at = align_up(fseg_next, align);
    if (at > fseg_end || size > fseg_end - at) {
        bios_printf("orva BIOS: F-segment table space full (%u bytes asked)\n", size);
        return 0;
    }
    fseg_next = at + size;
    memset((void *)(uintptr_t)at, 0, size);
    return (void *)(uintptr_t)at;
}
