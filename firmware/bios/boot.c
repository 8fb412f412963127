/* INT 19h (boot), INT 18h (nothing left to boot) and the reports of faults taken in real mode.
   Boot option ROMs take the boot by hooking INT 19h; disks are not booted by this BIOS yet, so
   what reaches here ends the machine through the panic port with the reason on COM1. */
#include "bios.h"
#include "console.h"
#include "hwinit.h"

static const char *const boot_device_names[] = {"", "Floppy", "Hard Disk", "CD-ROM", "Network"};

void handle_int18(struct bregs *r)
{
    (void)r;
    bios_panic(__LINE__, "orva BIOS: no bootable device.\n");
}

void handle_int19(struct bregs *r)
{
    uint8_t order[3] = {
        (uint8_t)(rtc_read(0x3d) & 0x0f),
        (uint8_t)(rtc_read(0x3d) >> 4),
        (uint8_t)(rtc_read(0x38) >> 4),
    };
    for (int i = 0; i < 3; i++)
        if (order[i] && order[i] < 5)
            bios_printf("orva BIOS: cannot boot from %s: no disk services\n", boot_device_names[order[i]]);
    handle_int18(r);
}

static void fault16(const char *what, struct bregs *r)
{
    bios_panic(__LINE__, "orva BIOS: %s at %04x:%04x in real mode\n", what, r->cs, r->ip);
}

void handle_fault_de(struct bregs *r) { fault16("divide error", r); }
void handle_fault_ud(struct bregs *r) { fault16("invalid opcode", r); }
