/* Word and doubleword loads and stores at every offset of two virtual pages that map to two
   physical pages far apart, through a base register stepped a byte at a time: most accesses are
   unaligned, some run across the pages' boundary. Each load must equal the value put together
   from its bytes, and each store must leave exactly its bytes. */
#include "guest.h"

#define PAGE_DIR 0x10000
#define PAGE_TABLE0 0x11000
#define PAGE_TABLE1 0x12000
#define V 0x400000
#define PAGE_A 0x30000
#define PAGE_B 0x21000     /* below PAGE_A: the pages are not neighbours in RAM either way */
#define SPAN 0x2000
#define TICKS 0x7004

/* ebx = a rotating XOR of every load of width (2 or 4 bytes) at V + 0 .. SPAN - width, edi the
   same from the bytes loaded one at a time; they must agree. */
.macro loads width, insn
    mov $V, %esi
    mov $(SPAN - \width + 1), %ecx
    xor %ebx, %ebx
    xor %edi, %edi
1:  \insn (%esi), %eax
    xor %eax, %ebx
    rol $1, %ebx
    xor %eax, %eax
    mov $(\width - 1), %edx
2:  shl $8, %eax
    movzbl (%esi, %edx), %ebp
    or %ebp, %eax
    dec %edx
    jns 2b
    xor %eax, %edi
    rol $1, %edi
    inc %esi
    loop 1b
    cmp %ebx, %edi
    jne fail
.endm

    protected_mode_with_idt
    paging_two_tables PAGE_DIR, PAGE_TABLE0, PAGE_TABLE1, PAGE_A, 0x003, 0x003
    movl $(PAGE_B | 0x003), PAGE_TABLE1 + 4
    invlpg V + 0x1000
    /* Bytes 7 * i + 3 over both pages. */
    mov $V, %edi
    xor %ecx, %ecx
1:  lea 3(%ecx, %ecx, 2), %eax
    lea (%eax, %ecx, 4), %eax
    mov %al, (%edi, %ecx)
    inc %ecx
    cmp $SPAN, %ecx
    jne 1b

    loads 2, movzwl
    print_hex_line32 words_text, %ebx
    loads 4, mov
    print_hex_line32 dwords_text, %ebx

    /* Stores of a doubleword, then a word, at every offset: each leaves its bytes and the byte
       after them as they were. */
    mov $V, %esi
    mov $(SPAN - 5), %ecx
    xor %ebx, %ebx
1:  mov %esi, %eax
    imul $0x9e3779b1, %eax, %eax
    movzbl 4(%esi), %edx        /* the byte after the doubleword */
    mov %eax, (%esi)
    cmp %al, (%esi)
    jne fail
    cmp %ah, 1(%esi)
    jne fail
    cmp %dl, 4(%esi)
    jne fail
    mov %eax, %ebp
    shr $16, %ebp
    cmp %bp, 2(%esi)
    jne fail
    movzbl 2(%esi), %edx
    not %eax
    mov %ax, (%esi)
    cmp %al, (%esi)
    jne fail
    cmp %ah, 1(%esi)
    jne fail
    cmp %dl, 2(%esi)
    jne fail
    movzbl (%esi), %eax
    add %eax, %ebx
    inc %esi
    loop 1b
    print_hex_line32 stores_text, %ebx
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

    irq0_counting_idt TICKS

words_text:
    .asciz "unaligned: words at every offset: "
dwords_text:
    .asciz "unaligned: doublewords at every offset: "
stores_text:
    .asciz "unaligned: stores at every offset: "
unexpected_text:
    .asciz "unaligned: unexpected interrupt\n"
fail_text:
    .asciz "unaligned: check failed\n"

    reset_vector start
