/* The keyboard controller seen from a 16-bit guest program: sending controller commands and
   data bytes, and reading the bytes it answers with (the data port once the output buffer is
   full), each checked against what it must be. DS = CS. */
#define KBC_DATA 0x60
#define KBC_STATUS 0x64

/* Sends byte to the controller's command port. */
.macro kbc_cmd byte
    mov $\byte, %al
    out %al, $KBC_STATUS
.endm

/* Sends byte to the data port: to the keyboard, or as the data byte of the last command. */
.macro kbc_data byte
    mov $\byte, %al
    out %al, $KBC_DATA
.endm

/* Sends byte to the mouse through command 0xd4. */
.macro mouse_send byte
    kbc_cmd 0xd4
    kbc_data \byte
.endm

/* Reads the next byte and fails unless it is value. */
.macro kbc_expect value
    call kbc_read
    cmp $\value, %al
    jne fail
.endm

/* kbc_read: waits for the output buffer to fill and reads it into al; jumps to fail when no
   byte comes. kbc_empty: fails when a byte is left over. */
.macro kbc_runtime16
kbc_read:
    push %cx
    mov $0xffff, %cx
1:  in $KBC_STATUS, %al
    test $0x01, %al
    jnz 2f
    loop 1b
    pop %cx
    jmp fail
2:  in $KBC_DATA, %al
    pop %cx
    ret
kbc_empty:
    in $KBC_STATUS, %al
    test $0x01, %al
    jnz fail
    ret
.endm
