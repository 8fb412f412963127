/* Reads what the board hands a boot ROM through the firmware-configuration ports 0x510/0x511 and
   prints it: the signature, the kernel keys, a CRC-32 of each blob (kernel, initrd or multiboot
   information, command line, setup), the setup-header fields a Linux loader patches, the
   multiboot information's module records, and the file directory. Runs in protected mode
   without interrupts; all reads go through the ports, byte by byte. */
#include "guest.h"

#define FW_CFG_SELECT 0x510
#define FW_CFG_DATA 0x511
#define SETUP_COPY 0x10000   /* the first 0x230 setup bytes */
#define INFO_COPY 0x11000    /* the first 0x120 bytes of the multiboot information */
#define DIR_ENTRY 0x12000    /* one 64-byte file directory entry */

    protected_mode_start

    print32 signature_text
    xor %eax, %eax
    call select
    mov $4, %ecx
2:  in %dx, %al
    call putc32
    loop 2b
    print32 newline32

    /* The kernel keys, each a 32-bit value. */
    mov $(key_list + BIOS_BASE), %esi
3:  movzbl (%esi), %eax
    test %eax, %eax
    jz 4f
    push %esi
    call print_key
    pop %esi
    inc %esi
    jmp 3b

    /* CRC-32 of each blob over the size its size key gives. */
4:  mov $0x11, %eax       /* kernel bytes, size in key 8 */
    mov $0x08, %ebx
    call print_crc
    mov $0x12, %eax       /* initrd bytes, size in key 11 */
    mov $0x0b, %ebx
    call print_crc
    mov $0x15, %eax       /* command line, size in key 20 */
    mov $0x14, %ebx
    call print_crc
    mov $0x18, %eax       /* setup, size in key 23 */
    mov $0x17, %ebx
    call print_crc

    /* The command line as text. */
    print32 cmdline_text
    mov $0x14, %eax
    call read_key32
    mov %eax, %ecx
    mov $0x15, %eax
    call select
5:  test %ecx, %ecx
    jz 6f
    in %dx, %al
    test %al, %al
    jz 6f
    call putc32
    dec %ecx
    jmp 5b
6:  print32 quote_newline

    /* Setup-header fields, when there is a setup part. */
    mov $0x17, %eax
    call read_key32
    test %eax, %eax
    jz 8f
    mov $0x18, %eax
    mov $SETUP_COPY, %edi
    mov $0x230, %ecx
    call read_blob
    print32 setup_text
    mov $(setup_fields + BIOS_BASE), %esi
7:  movzwl (%esi), %ebx       /* offset; 0 ends the list */
    test %ebx, %ebx
    jz 71f
    movzbl 2(%esi), %ecx      /* width in bytes */
    push %esi
    mov %ebx, %eax
    call hex16
    mov $'=', %al
    call putc32
    mov SETUP_COPY(%ebx), %eax
    call hex_width
    mov $' ', %al
    call putc32
    pop %esi
    add $3, %esi
    jmp 7b
71: print32 newline32

    /* The multiboot information's counts and module records, when there is an entry point. */
8:  mov $0x10, %eax
    call read_key32
    test %eax, %eax
    jz 10f
    mov $0x12, %eax
    mov $INFO_COPY, %edi
    mov $0x120, %ecx
    call read_blob
    print_hex_line32 mb_flags_text, INFO_COPY
    print_hex_line32 mb_mem_text, INFO_COPY + 8
    print_hex_line32 mb_count_text, INFO_COPY + 20
    print_hex_line32 mb_addr_text, INFO_COPY + 24
    xor %ebx, %ebx
9:  cmp INFO_COPY + 20, %ebx
    jae 10f
    mov %ebx, %eax
    shl $4, %eax
    print32 mb_module_text
    push %eax
    mov %ebx, %eax
    call hex8
    pop %eax
    print32 mb_start_text
    push %eax
    mov INFO_COPY + 0x100(%eax), %eax
    call hex32
    pop %eax
    print32 mb_end_text
    push %eax
    mov INFO_COPY + 0x104(%eax), %eax
    call hex32
    pop %eax
    print32 mb_cmdline_text
    mov INFO_COPY + 0x108(%eax), %eax
    call hex32
    print32 newline32
    inc %ebx
    jmp 9b

    /* The file directory: a big-endian count, then 64-byte entries. */
10: mov $0x19, %eax
    call select
    call read_be32
    mov %eax, %ebp
11: test %ebp, %ebp
    jz 12f
    mov $DIR_ENTRY, %edi
    mov $64, %ecx
    mov $FW_CFG_DATA, %dx
    rep insb
    print32 file_text
    mov $(DIR_ENTRY + 8), %esi
    call puts32
    print32 file_size_text
    mov DIR_ENTRY, %eax
    bswap %eax
    call hex32
    print32 newline32
    dec %ebp
    jmp 11b

12: print32 done_text
    jmp power_off32

/* Selects key eax; leaves dx at the data port. */
select:
    mov $FW_CFG_SELECT, %dx
    out %ax, %dx
    mov $FW_CFG_DATA, %dx
    ret

/* eax := the little-endian 32-bit value at the start of key eax. */
read_key32:
    call select
    xor %eax, %eax
    in %dx, %al
    ror $8, %eax
    in %dx, %al
    ror $8, %eax
    in %dx, %al
    ror $8, %eax
    in %dx, %al
    ror $8, %eax
    ret

/* eax := the big-endian 32-bit value read next from the data port. */
read_be32:
    xor %eax, %eax
    mov $4, %ecx
1:  shl $8, %eax
    in %dx, %al
    loop 1b
    ret

/* Copies the first ecx bytes of key eax to edi. */
read_blob:
    call select
    rep insb
    ret

/* Prints "key NN = value" for key eax. */
print_key:
    push %eax
    print32 key_text
    pop %eax
    push %eax
    call hex8
    print32 equals_text
    pop %eax
    call read_key32
    call hex32
    print32 newline32
    ret

/* Prints "key NN crc32 = C over N bytes" for key eax, whose size is key ebx's value. */
print_crc:
    push %eax
    mov %ebx, %eax
    call read_key32
    mov %eax, %ecx
    pop %eax
    push %ecx
    push %eax
    print32 key_text
    pop %eax
    call hex8
    print32 crc_text
    call select
    mov (%esp), %ecx
    mov $0xffffffff, %ebx
1:  test %ecx, %ecx
    jz 3f
    in %dx, %al
    xor %al, %bl
    mov $8, %esi
2:  shr $1, %ebx
    jnc 4f
    xor $0xedb88320, %ebx
4:  dec %esi
    jnz 2b
    dec %ecx
    jmp 1b
3:  not %ebx
    mov %ebx, %eax
    call hex32
    print32 over_text
    pop %eax
    call hex32
    print32 bytes_text
    ret

/* eax as 2, 4 or 8 hex digits by ecx = 1, 2 or 4 bytes. */
hex_width:
    cmp $1, %ecx
    je hex8
    cmp $2, %ecx
    je hex16
    jmp hex32
hex8:
    push %eax
    shl $24, %eax
    call hex_digits2
    pop %eax
    ret
hex16:
    push %eax
    shl $16, %eax
    call hex_digits2
    shl $8, %eax
    call hex_digits2
    pop %eax
    ret
/* The top byte of eax as two digits; eax is kept. */
hex_digits2:
    push %eax
    shr $28, %eax
    call hex_digit32
    mov (%esp), %eax
    shr $24, %eax
    call hex_digit32
    pop %eax
    ret
hex_digit32:
    and $0xf, %al
    add $'0', %al
    cmp $'9', %al
    jbe 1f
    add $('a' - '0' - 10), %al
1:  jmp putc32

    guest_runtime32
    guest_gdt

key_list:
    .byte 0x07, 0x08, 0x0a, 0x0b, 0x10, 0x13, 0x14, 0x16, 0x17, 0
/* offset (16 bits), width in bytes */
setup_fields:
    .word 0x1f1
    .byte 1
    .word 0x1fa
    .byte 2
    .word 0x20
    .byte 2
    .word 0x22
    .byte 2
    .word 0x206
    .byte 2
    .word 0x210
    .byte 1
    .word 0x211
    .byte 1
    .word 0x218
    .byte 4
    .word 0x21c
    .byte 4
    .word 0x224
    .byte 2
    .word 0x228
    .byte 4
    .word 0
signature_text:
    .asciz "fw_cfg: signature "
key_text:
    .asciz "fw_cfg: key "
equals_text:
    .asciz " = "
crc_text:
    .asciz " crc32 = "
over_text:
    .asciz " over "
bytes_text:
    .asciz " bytes\n"
cmdline_text:
    .asciz "fw_cfg: command line \""
quote_newline:
    .asciz "\"\n"
setup_text:
    .asciz "setup: "
mb_flags_text:
    .asciz "multiboot: flags "
mb_mem_text:
    .asciz "multiboot: mem_upper "
mb_count_text:
    .asciz "multiboot: mods_count "
mb_addr_text:
    .asciz "multiboot: mods_addr "
mb_module_text:
    .asciz "multiboot: module "
mb_start_text:
    .asciz " start "
mb_end_text:
    .asciz " end "
mb_cmdline_text:
    .asciz " cmdline "
file_text:
    .asciz "fw_cfg: file "
file_size_text:
    .asciz " size "
done_text:
    .asciz "fw_cfg: done\n"

    reset_vector start
