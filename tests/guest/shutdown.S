/* The power-off sequence on port 0x8900: a sequence broken after seven matching bytes does not
   restart at the breaking byte, so "Shutdow" followed at once by "Shutdown" leaves the machine
   running; a later complete "Shutdown" powers it off. */
#include "guest.h"

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    mov $broken, %si
    mov $0x8900, %dx
    call out_text16
    /* Still here: give the main loop time to serve a request, had one been made. */
    mov $0x400, %cx
1:  in $0x80, %al
    loop 1b
    print16 survived
    print16 powering_off
    jmp power_off16

    guest_runtime16

broken:
    .asciz "ShutdowShutdown"
survived:
    .asciz "shutdown: a broken sequence left the machine running\n"
powering_off:
    .asciz "shutdown: sending the sequence\n"

    reset_vector start
