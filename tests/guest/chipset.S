/* The PC chipset as firmware meets it: the host bridge, ISA bridge and power-management function
   found by their IDs; the BIOS shadowed with PAM (copied from its 4 GB alias by a routine running
   from low RAM, then read-only with a write ignored, read/write, and back to ROM); the SMRAM
   window; the PIRQ routes and ELCR; DMA channel 2 programmed and read back; the PM timer timed
   against the PIT; an SPD byte written and read over SMBus; eject writes for slots 0 and 1; and
   the end through ACPI soft-off. */
#include "guest.h"
#include "pci-cfg.h"

#define PM_BASE 0xb000
#define SMB 0xb100
#define LOW_ROUTINE 0x10000
/* 11932 PIT counts at 1193182 Hz in PM-timer ticks at 3579545 Hz, with a little room for
   rounding at either end. */
#define PM_TICKS_MIN 35780
#define PM_TICKS_MAX 35812

    protected_mode_start

    /* The three functions by ID. */
    expect_function 0x12378086, 0x00
    expect_function 0x70008086, 0x08
    expect_function 0x71138086, 0x0b
    print32 found_text

    /* Shadow the BIOS: the copy runs from low RAM, since the ROM disappears while PAM0 maps the
       RAM behind it. The code segment's base is 0xf0000, so low RAM is reached by wrapping. */
    mov $(shadow_routine + BIOS_BASE), %esi
    mov $LOW_ROUTINE, %edi
    mov $(shadow_routine_end - shadow_routine), %ecx
    cld
    rep movsb
    mov $(LOW_ROUTINE - BIOS_BASE), %eax
    call *%eax
    /* Now running from the read-only shadow. */
    mov $(shadow_probe + BIOS_BASE), %ebx
    mov 0xffff0000, %eax
    cmp BIOS_BASE, %eax
    jne fail
    movb $0x5a, (%ebx)
    cmpb $0xa5, (%ebx)  /* read-only: the write is ignored */
    jne fail
    cfg_write_byte CFG(0, 0x59), 0x30
    movb $0x5a, (%ebx)
    cmpb $0x5a, (%ebx)  /* read/write */
    jne fail
    cfg_write_byte CFG(0, 0x59), 0x00
    cmpb $0xa5, (%ebx)  /* the ROM again */
    jne fail
    print32 shadow_text

    /* SMRAM: D_OPEN shows RAM at 0xa0000, closing hides it again. */
    cfg_write_byte CFG(0, 0x72), 0x4a
    movb $0x77, 0xa0000
    cmpb $0x77, 0xa0000
    jne fail
    cfg_write_byte CFG(0, 0x72), 0x0a
    cmpb $0x77, 0xa0000
    je fail
    cfg_write_byte CFG(0, 0x72), 0x4a
    cmpb $0x77, 0xa0000  /* the RAM kept it */
    jne fail
    cfg_write_byte CFG(0, 0x72), 0x0a
    print32 smram_text

    /* PIRQ routes and the ELCR: all routing disabled from reset; PIRQA to IRQ 11, level. */
    mov $CFG(0x08, 0x60), %eax
    call cfg_read32
    mov %eax, %edi
    print_hex_line32 pirq_text, %edi
    mov $0x4d0, %dx
    in %dx, %al
    mov %al, %ah
    inc %dx
    in %dx, %al
    movzx %ax, %edi
    print_hex_line32 elcr_text, %edi
    cfg_write_byte CFG(0x08, 0x60), 0x0b
    mov $0x08, %al
    mov $0x4d1, %dx
    out %al, %dx
    mov $CFG(0x08, 0x60), %eax
    call cfg_read32
    cmp $0x8080800b, %eax
    jne fail
    in %dx, %al
    cmp $0x08, %al
    jne fail
    print32 pirq_set_text

    /* DMA channel 2 as a floppy driver programs it, read back. */
    mov $0x06, %al
    out %al, $0x0a
    mov $0x46, %al
    out %al, $0x0b
    out %al, $0x0c
    mov $0x78, %al
    out %al, $0x04
    mov $0x56, %al
    out %al, $0x04
    mov $0x12, %al
    out %al, $0x81
    mov $0xff, %al
    out %al, $0x05
    mov $0x01, %al
    out %al, $0x05
    mov $0x02, %al
    out %al, $0x0a
    out %al, $0x0c
    in $0x04, %al
    mov %al, %bl
    in $0x04, %al
    mov %al, %bh
    cmp $0x5678, %bx
    jne fail
    in $0x05, %al
    mov %al, %bl
    in $0x05, %al
    mov %al, %bh
    cmp $0x01ff, %bx
    jne fail
    in $0x81, %al
    cmp $0x12, %al
    jne fail
    in $0x0f, %al
    test $0x04, %al  /* unmasked */
    jnz fail
    print32 dma_text

    /* The PM timer against 10 ms of PIT channel 2 (11932 counts): about 35796 ticks. The host
       may stop orva between any two reads, and a stop shorter than a millisecond stays in guest
       time, so each end of the interval is bracketed by PM-timer reads: the start between the
       reads around the write that starts the count, the end between the read before the last
       poll that saw the output low and the read after the poll that saw it high. A right rate
       lies between the shortest and the longest interval those reads allow; a stop only widens
       the bracket, while a clock a few percent off falls outside it. */
    pm_io_enable PM_BASE
    mov $0x01, %al  /* gate on */
    out %al, $0x61
    mov $0xb0, %al
    out %al, $0x43
    mov $(11932 & 0xff), %al
    out %al, $0x42
    mov $PM_BASE + 8, %dx
    in %dx, %eax
    mov %eax, %esi  /* before the start */
    mov $(11932 >> 8), %al
    out %al, $0x42  /* the count starts */
    in %dx, %eax
    mov %eax, %ebx  /* after the start */
    mov %eax, %edi
    xor %ecx, %ecx
1:  in %dx, %eax
    mov %eax, %ebp  /* before this poll */
    in $0x61, %al
    test $0x20, %al
    jnz 2f
    mov %ebp, %edi  /* the count was still running after this read */
    inc %ecx
    cmp $0x10000000, %ecx
    jb 1b
    jmp fail
2:  in %dx, %eax  /* after the poll that saw the count run out */
    sub %esi, %eax
    and $0xffffff, %eax
    mov %eax, %ebp  /* the longest interval */
    sub %ebx, %edi
    and $0xffffff, %edi  /* the shortest */
    cmp $PM_TICKS_MAX, %edi
    ja pm_timer_off
    cmp $PM_TICKS_MIN, %ebp
    jb pm_timer_off
    print32 pmtimer_text

    /* An SPD byte over SMBus: write byte data 0x5a at 0x20 of the EEPROM at 0x50, read it back. */
    mov $SMB, %dx
    mov $0xff, %al
    out %al, %dx  /* clear the status */
    mov $SMB + 4, %dx
    mov $0xa0, %al
    out %al, %dx
    mov $SMB + 3, %dx
    mov $0x20, %al
    out %al, %dx
    mov $SMB + 5, %dx
    mov $0x5a, %al
    out %al, %dx
    mov $SMB + 2, %dx
    mov $0x48, %al  /* start, byte data */
    out %al, %dx
    mov $SMB + 5, %dx
    xor %al, %al
    out %al, %dx
    mov $SMB + 4, %dx
    mov $0xa1, %al
    out %al, %dx
    mov $SMB + 2, %dx
    mov $0x48, %al
    out %al, %dx
    mov $SMB, %dx
    in %dx, %al
    test $0x04, %al
    jnz fail
    mov $SMB + 5, %dx
    in %dx, %al
    cmp $0x5a, %al
    jne fail
    print32 spd_text

    /* Eject writes for slots 0 and 1 leave the board's functions in place. */
    mov $0xae08, %dx
    mov $0x01, %eax
    out %eax, %dx
    mov $0x02, %eax
    out %eax, %dx
    expect_function 0x12378086, 0x00
    expect_function 0x70008086, 0x08
    expect_function 0x71138086, 0x0b
    print32 eject_text

    /* ACPI soft-off: SLP_TYP 0 with SLP_EN. */
    print32 off_text
    mov $PM_BASE + 4, %dx
    mov $0x2000, %ax
    out %ax, %dx
    xor %ecx, %ecx
1:  inc %ecx
    cmp $0x10000000, %ecx
    jb 1b
    jmp fail

pm_timer_off:
    print_hex_line32 pmtimer_short_text, %edi
    print_hex_line32 pmtimer_long_text, %ebp
fail:
    fail32 fail_text, __LINE__

    pci_config_routines32

/* Copied to low RAM and run there: RAM behind 0xf0000-0xfffff, the BIOS copied into it from
   its alias below 4 GB, then that RAM read-only. It calls nothing in the image. */
shadow_routine:
    mov $CFG(0, 0x58), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfd, %dx
    mov $0x30, %al
    out %al, %dx
    mov $0xffff0000, %esi
    mov $BIOS_BASE, %edi
    mov $0x4000, %ecx
    cld
    rep movsl
    mov $0x10, %al
    out %al, %dx
    ret
shadow_routine_end:

    guest_runtime32
    guest_gdt

found_text:
    .asciz "chipset: i440FX at 00.0, PIIX3 at 01.0, PIIX4 PM at 01.3\n"
shadow_text:
    .asciz "chipset: BIOS shadowed from its 4 GB alias; read-only ignored a write, read/write kept one, ROM again\n"
smram_text:
    .asciz "chipset: SMRAM window opened and closed\n"
pirq_text:
    .asciz "chipset: PIRQ routes "
elcr_text:
    .asciz "chipset: ELCR "
pirq_set_text:
    .asciz "chipset: PIRQA routed to IRQ 11, level-triggered\n"
dma_text:
    .asciz "chipset: DMA channel 2 at 125678 count 01ff, unmasked\n"
pmtimer_text:
    .asciz "chipset: the PM timer counted about 35796 ticks in 10 ms of the PIT\n"
spd_text:
    .asciz "chipset: SPD byte 0x20 of the EEPROM at 0x50 written and read back over SMBus\n"
eject_text:
    .asciz "chipset: eject writes for slots 0 and 1 left the functions in place\n"
off_text:
    .asciz "chipset: ACPI soft-off\n"
pmtimer_short_text:
    .asciz "chipset: PM timer ticks in 10 ms of the PIT, at least: "
pmtimer_long_text:
    .asciz "chipset: at most: "
fail_text:
    .asciz "chipset: check failed\n"

    .balign 4096
shadow_probe:
    .byte 0xa5

    reset_vector start
