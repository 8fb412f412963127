/* Lists the functions on PCI bus 0 as the firmware finds them: a configuration read of every
   device/function number through ports 0xcf8/0xcfc, printing "slot.fn vendor:device class" for
   each that answers, then the count. */
#include "guest.h"

    protected_mode_start
    xor %ebx, %ebx                   /* devfn */
    xor %edi, %edi                   /* functions found */
1:  mov %ebx, %eax
    shl $8, %eax
    or $0x80000000, %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    in %dx, %eax
    cmp $0xffff, %ax
    je 2f
    test %ax, %ax
    jz 2f
    mov %eax, %ebp                   /* device:vendor */
    inc %edi
    print32 function_text
    mov %ebx, %eax                   /* slot.fn */
    shr $3, %eax
    call hex_byte
    mov $'.', %al
    call putc32
    mov %bl, %al
    and $7, %al
    add $'0', %al
    call putc32
    mov $' ', %al
    call putc32
    mov %ebp, %eax
    call hex_word
    mov $':', %al
    call putc32
    mov %ebp, %eax
    shr $16, %eax
    call hex_word
    print32 class_text
    mov %ebx, %eax                   /* class code: the top three bytes of register 8 */
    shl $8, %eax
    or $0x80000008, %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    in %dx, %eax
    shr $8, %eax
    push %eax
    shr $16, %eax
    call hex_byte
    pop %eax
    call hex_word
    print32 newline32
2:  inc %ebx
    cmp $256, %ebx
    jb 1b
    print_hex_line32 count_text, %edi
    jmp power_off32

/* The low word of eax as four hex digits, the low byte as two. */
hex_word:
    push %eax
    shr $8, %eax
    call hex_byte
    pop %eax
hex_byte:
    push %eax
    shr $4, %al
    call hex_digit
    pop %eax
    push %eax
    call hex_digit
    pop %eax
    ret
hex_digit:
    and $0xf, %al
    add $'0', %al
    cmp $'9', %al
    jbe 1f
    add $('a' - '0' - 10), %al
1:  jmp putc32

    guest_runtime32
    guest_gdt

function_text:
    .asciz "pci: "
class_text:
    .asciz " class "
count_text:
    .asciz "pci: functions on bus 0: "

    reset_vector start
