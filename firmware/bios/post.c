/* POST: the power-on sequence in flat 32-bit mode, from the console to the boot through INT 19h.
   platform.h lists where the platform steps come in. */
#include "bios.h"
#include "console.h"
#include "fw_cfg.h"
#include "hwinit.h"
#include "platform.h"

struct machine machine;

extern char bss_start[], bss_end[];

void post_main(void) __attribute__((noreturn));

static uint16_t cpus_configured(void)
{
    uint16_t n = fw_cfg_present() ? fw_cfg_get_u16(FW_CFG_NB_CPUS) : 0;
    return n ? n : (uint16_t)(rtc_read(0x5f) + 1);
}

static void step(void (*fn)(void))
{
    if (fn)
        fn();
}

void post_main(void)
{
    memset(bss_start, 0, (size_t)(bss_end - bss_start));
    console_init();
    if (!machine_fresh_from_reset()) {
        bios_printf("orva BIOS: started again without a reset; resetting the machine\n");
        bios_reset();
    }
    post_idt_setup();
    /* The controller's self-test raises IRQ 1 with nobody listening; programming the interrupt
       controllers afterwards drops that request. */
    if (!kbc_setup())
        a20_set(1);
    pic_setup();
    pit_setup();
    rtc_setup();
    ivt_setup();
    bda_setup();
    runtime_idt_setup();
    memmap_setup();
    machine.cpus = cpus_configured();
    shadow_setup();
    bios32_setup();
    bios_printf("orva BIOS: %u MB RAM, %u CPU%s\n",
                (uint32_t)(machine.ram_below_4g >> 20) + (uint32_t)(machine.ram_above_4g >> 20), machine.cpus,
                machine.cpus == 1 ? "" : "s");

    step(pci_setup);
    step(smp_setup);
    vga_roms_run();
    step(mptable_setup);
    step(acpi_setup);
    step(smbios_setup);
    disks_setup();
    floppy_setup();
    option_roms_run();
    boot_menu();
    shadow_lock();

    struct bregs r;
    memset(&r, 0, sizeof(r));
    r.flags = FLAG_IF;
    int_call16(0x19, &r);
    bios_panic(__LINE__, "orva BIOS: INT 19h returned\n");
}
