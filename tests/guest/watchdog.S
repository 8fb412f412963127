/* A watchdog armed by a guest: the IB700 (ports 0x441/0x443) or, with ESB defined, the i6300ESB
   found on PCI with its BAR placed here, given a short time. With PING defined the program keeps
   the watchdog fed for longer than its time, then stops it, and must never see the action.
   Otherwise it waits up to 100 ms for what the -watchdog-action does: a reset starts it again
   (it then finds its RAM marker, or the i6300ESB's previous-reboot flag), a shutdown shows as the
   ACPI power-button status with the SCI raised (then the program powers off through ACPI), and
   debug or none let it run on to its last line. */
#include "guest.h"
#include "pci-cfg.h"

#define PM_BASE 0xb000
#define PM_DEVFN 0x0b
#define ESB_BAR 0xfebf0000
#define MARKER_ADDR 0x600
#define MARKER 0x474f4457

#ifdef ESB
#ifdef PING
/* About 97 ms per stage at the 1 MHz scale, fed every 10 ms for 300 ms, past both stages. Work
   orva does on the CPU's thread between two guest instructions is guest time (a sanitizer build on
   a loaded host stretched one 10 ms round to 18 ms), so a feed interval close to the stage would
   test the host rather than the watchdog. */
#define ESB_PRELOAD 100000
#define FEED_WAITS 30
#else
#define ESB_PRELOAD 1000   /* about 0.97 ms per stage */
#endif
#else
#ifdef PING
#define IB700_CODE 0x0e    /* 2 s */
#define FEED_WAITS 300
#else
#define IB700_CODE 0x0f    /* at once */
#endif
#endif

/* Two unlock writes to the i6300ESB's reload register: the next register write is let through. */
.macro esb_unlock
    movw $0x80, ESB_BAR + 0x0c
    movw $0x86, ESB_BAR + 0x0c
.endm

    protected_mode_start

#ifdef ESB
    function_config_address 0x25ab8086, no_device
    lea 0x10(%ebp), %eax
    mov $ESB_BAR, %ecx
    call cfg_write32
    lea 0x04(%ebp), %eax
    mov $0x02, %cl  /* memory space on */
    call cfg_write8
    movw ESB_BAR + 0x0c, %ax
    cmp $0x1200, %ax
    je came_back
    print32 found_text
#else
    cmpl $MARKER, MARKER_ADDR
    je came_back
#endif
    movl $MARKER, MARKER_ADDR

    /* ACPI: the PM registers at PM_BASE, status cleared, the power-button event enabled. */
    mov $CFG(PM_DEVFN, 0x40), %eax
    mov $(PM_BASE | 1), %ecx
    call cfg_write32
    cfg_write_byte CFG(PM_DEVFN, 0x80), 0x01
    mov $PM_BASE, %dx
    mov $0xffff, %ax
    out %ax, %dx
    mov $PM_BASE + 2, %dx
    mov $0x100, %ax
    out %ax, %dx

    /* Said before the write: an action at once may end the program at its next instruction. */
    print32 arming_text
#ifdef ESB
    esb_unlock
    movl $ESB_PRELOAD, ESB_BAR + 0x00
    esb_unlock
    movl $ESB_PRELOAD, ESB_BAR + 0x04
    /* Register 0x60 (a word): the 1 MHz scale, reboot at stage 2; then enable in 0x68. */
    lea 0x60(%ebp), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov $0x04, %ax
    out %ax, %dx
    lea 0x68(%ebp), %eax
    mov $0x02, %cl
    call cfg_write8
#else
    mov $0x443, %dx
    mov $IB700_CODE, %al
    out %al, %dx
#endif

#ifdef PING
    mov $FEED_WAITS, %ecx
1:
#ifdef ESB
    esb_unlock
    movw $0x100, ESB_BAR + 0x0c
#else
    mov $0x443, %dx
    mov $IB700_CODE, %al
    out %al, %dx
#endif
    call check_power_button
    call wait_10ms
    loop 1b
#ifdef ESB
    lea 0x68(%ebp), %eax
    xor %cl, %cl
    call cfg_write8
#else
    mov $0x441, %dx
    out %al, %dx
#endif
    print32 stopped_text
#endif

    mov $10, %ecx
1:  call check_power_button
    call wait_10ms
    loop 1b
    print32 running_text
    call power_off32

came_back:
#ifdef ESB
    print32 flag_text
#else
    print32 marker_text
#endif
    call power_off32

no_device:
    fail32 no_device_text, __LINE__

/* When the power button's status is set: the SCI (IRQ 9, slave input 1) must be pending in the
   slave controller's IRR; then ACPI soft-off. */
check_power_button:
    push %eax
    push %edx
    mov $PM_BASE, %dx
    in %dx, %ax
    test $0x100, %ax
    jz 1f
    mov $0x0a, %al  /* OCW3: read the IRR */
    out %al, $0xa0
    in $0xa0, %al
    test $0x02, %al
    jz no_sci
    print32 button_text
    mov $PM_BASE + 4, %dx
    mov $0x2000, %ax  /* SLP_EN, sleep type 0: soft-off */
    out %ax, %dx
2:  jmp 2b
1:  pop %edx
    pop %eax
    ret
no_sci:
    fail32 no_sci_text, __LINE__

/* 10 ms of PIT channel 2 (11932 counts, mode 0), polled through port 0x61. */
wait_10ms:
    push %eax
    mov $0x01, %al  /* gate on, speaker off */
    out %al, $0x61
    mov $0xb0, %al
    out %al, $0x43
    mov $(11932 & 0xff), %al
    out %al, $0x42
    mov $(11932 >> 8), %al
    out %al, $0x42
1:  in $0x61, %al
    test $0x20, %al
    jz 1b
    pop %eax
    ret

    pci_config_routines32
    guest_runtime32
    guest_gdt

found_text:
    .asciz "watchdog: i6300ESB found, BAR at febf0000\n"
arming_text:
    .asciz "watchdog: arming\n"
stopped_text:
    .asciz "watchdog: fed past its time, then stopped\n"
running_text:
    .asciz "watchdog: still running after the wait\n"
marker_text:
    .asciz "watchdog: started again and found the marker\n"
flag_text:
    .asciz "watchdog: started again with the previous-reboot flag 1200\n"
button_text:
    .asciz "watchdog: power button status and SCI seen, soft-off\n"
no_device_text:
    .asciz "watchdog: no i6300ESB on PCI: check failed\n"
no_sci_text:
    .asciz "watchdog: power button status without the SCI: check failed\n"

    reset_vector start
