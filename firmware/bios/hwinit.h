/* The board's timers and controllers as POST sets them up, and the small hardware helpers the
   services share: the A20 gate, a busy wait on PIT channel 2, the RTC registers, reset. */
#pragma once

#include <stdint.h>

/* hwinit.c */
void pic_setup(void);
void pit_setup(void);
void rtc_setup(void);
/* The i8042: self-test, command byte with scan-code translation, A20 on. 0 when absent. */
int kbc_setup(void);
int a20_get(void);
void a20_set(int on);
void pit_delay_us(uint32_t us);
uint8_t rtc_read(uint8_t index);
void rtc_write(uint8_t index, uint8_t value);
/* Resets the machine: the keyboard controller's reset line, then port 0xcf9 when the board has
   one, then a triple fault. */
void bios_reset(void) __attribute__((noreturn));

/* warm-start.c: 0 when the machine still has what an earlier boot set up (a jump to the reset
   vector without a reset), else 1. */
int machine_fresh_from_reset(void);
