/* Shadowing: the E and F segments copied into the RAM behind them through the i440FX's PAM
   registers, writable while POST builds its tables there and read-only afterwards. Without the
   host bridge (the ISA-only board) the BIOS keeps running from ROM. */
#include "bios.h"
#include "console.h"
#include "pci-access.h"

#define I440FX_ID 0x12378086u
#define PAM0 0x59  /* bits 4-5: 0xf0000-0xfffff */
#define PAM_RW 0x3
#define PAM_RO 0x1

/* shadow-flip.S: switches the PAM registers to RAM and copies the saved image back. It runs from
   a copy in low RAM, since the segments it runs from change under it. */
extern char shadow_flip_start[], shadow_flip_end[];
static uint8_t flip_code[256];

void shadow_setup(void)
{
    machine.has_host_bridge = pci_config_readl(0, 0) == I440FX_ID;
    if (!machine.has_host_bridge)
        return;
    uint32_t len = (uint32_t)(shadow_flip_end - shadow_flip_start);
    if (len > sizeof(flip_code))
        bios_panic(__LINE__, "orva BIOS: shadowing routine too large\n");
    memcpy((void *)SHADOW_BUFFER, (void *)0xe0000, 0x20000);
    memcpy(flip_code, shadow_flip_start, len);
    ((void (*)(void))(uintptr_t)flip_code)();
    /* The chipset may not have taken it: RAM only counts when a write sticks. */
    volatile uint8_t *probe = (volatile uint8_t *)0xfffff;
    uint8_t old = *probe, flipped = (uint8_t)~old;
    *probe = flipped;
    machine.shadowed = *probe == flipped;
    *probe = old;
}

void shadow_lock(void)
{
    if (!machine.shadowed)
        return;
    pci_config_writeb(0, PAM0, PAM_RO << 4);
    pci_config_writeb(0, PAM0 + 5, PAM_RO << 4 | PAM_RO);  /* 0xe0000-0xeffff */
    pci_config_writeb(0, PAM0 + 6, PAM_RO << 4 | PAM_RO);
}
