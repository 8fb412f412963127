/* The BIOS's message console on COM1 (the board's first serial port), and its fault reports. */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#define COM1 0x3f8
/* The board's panic port: the emulator reports the value written and exits with status 1. */
#define BIOS_PANIC_PORT 0x400

/* console.c */
void console_init(void);
void console_putc(char c);
void console_write(const char *s, uint32_t len);
/* printf subset: %c %s %d %u %x %X with width and 0 flag, %l ignored, %p. '\n' goes out as CR LF. */
void bios_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void bios_vprintf(const char *fmt, va_list ap);
/* Prints the message and ends the machine through the panic port with the code. */
void bios_panic(int code, const char *fmt, ...) __attribute__((noreturn, format(printf, 2, 3)));
