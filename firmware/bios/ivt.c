/* The real-mode interrupt vector table, the BIOS data area and the EBDA as POST leaves them. */
#include "bios.h"
#include "hwinit.h"

/* Handlers in the F segment (their symbols are offsets in segment 0xf000). */
extern char default_iret[], irq_master_default[], irq_slave_default[], int08_timer[], int70_rtc[], int75_fpu[],
    int11_equipment[], int12_memory[], int_unsupported[], int16_keyboard[], int10_serial[], int15_entry[],
    int1a_entry[], int13_entry[], int18_entry[], int19_boot[], int09_entry[], fault_de_entry[], fault_ud_entry[];

static void ivt_set(int vec, const char *handler)
{
    PHYS16(vec * 4) = (uint16_t)(uintptr_t)handler;
    PHYS16(vec * 4 + 2) = BIOS_SEG;
}

void ivt_setup(void)
{
    for (int v = 0; v < 256; v++)
        ivt_set(v, default_iret);
    for (int v = 0x08; v < 0x10; v++)
        ivt_set(v, irq_master_default);
    for (int v = 0x70; v < 0x78; v++)
        ivt_set(v, irq_slave_default);
    ivt_set(0x00, fault_de_entry);
    ivt_set(0x06, fault_ud_entry);
    ivt_set(0x08, int08_timer);
    ivt_set(0x09, int09_entry);
    ivt_set(0x10, int10_serial);
    ivt_set(0x11, int11_equipment);
    ivt_set(0x12, int12_memory);
    ivt_set(0x13, int13_entry);
    ivt_set(0x14, int_unsupported);
    ivt_set(0x15, int15_entry);
    ivt_set(0x16, int16_keyboard);
    ivt_set(0x17, int_unsupported);
    ivt_set(0x18, int18_entry);
    ivt_set(0x19, int19_boot);
    ivt_set(0x1a, int1a_entry);
    ivt_set(0x70, int70_rtc);
    ivt_set(0x75, int75_fpu);
    /* Table pointers, not handlers: only the diskette parameters exist. */
    for (int v = 0x1d; v <= 0x1f; v++)
        PHYS32(v * 4) = 0;
    PHYS32(0x1e * 4) = (uint32_t)BIOS_SEG << 16 | (uint16_t)(uintptr_t)diskette_params;
    PHYS32(0x41 * 4) = 0;
    PHYS32(0x46 * 4) = 0;
    for (int v = 0x60; v <= 0x67; v++)
        PHYS32(v * 4) = 0;  /* free for programs */
}

/* Seconds since midnight from the RTC, as ticks of the 18.2 Hz timer. */
static uint32_t ticks_since_midnight(void)
{
    for (int i = 0; i < 100000 && (rtc_read(0x0a) & 0x80); i++)
        ;
    uint8_t s = rtc_read(0x00), m = rtc_read(0x02), h = rtc_read(0x04);
#define BCD(v) ((v >> 4) * 10 + (v & 15))
    uint32_t secs = BCD(h) * 3600u + BCD(m) * 60u + BCD(s);
#undef BCD
    return secs * 19663u / 1080u;  /* 0x1800b0 ticks a day */
}

void bda_setup(void)
{
    memset((void *)0x400, 0, 0x100);
    uint16_t serial_ports = 0;
    if (inb(0x3f8 + 5) != 0xff) {
        PHYS16(0x400) = 0x3f8;
        serial_ports = 1;
    }
    PHYS16(0x40e) = EBDA_SEG;
    /* Equipment: the floppy bits and the FPU from CMOS, 80x25 colour, a PS/2 mouse port. */
    PHYS16(0x410) = (uint16_t)((rtc_read(0x14) & 0xc3) | 0x20 | 0x04 | serial_ports << 9);
    PHYS16(0x413) = 640 - EBDA_SIZE_KB;
    PHYS16(0x41a) = PHYS16(0x41c) = 0x1e;
    PHYS16(0x480) = 0x1e;
    PHYS16(0x482) = 0x3e;
    PHYS8(0x449) = 3;
    PHYS16(0x44a) = 80;
    PHYS16(0x44c) = 4096;
    PHYS16(0x460) = 0x0607;
    PHYS16(0x463) = 0x3d4;
    PHYS8(0x484) = 24;
    PHYS16(0x485) = 16;
    PHYS8(0x496) = 0x10;  /* an enhanced (101-key) keyboard */
    PHYS32(0x46c) = ticks_since_midnight();

    memset((void *)LINEAR(EBDA_SEG, 0), 0, EBDA_SIZE_KB * 1024);
    PHYS8(LINEAR(EBDA_SEG, 0)) = EBDA_SIZE_KB;
}
