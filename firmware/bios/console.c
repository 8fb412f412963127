/* COM1 output for BIOS messages and the teletype service: 115200 8N1, polled transmit, and a
   printf subset. A port that never reports room (no UART there) is given up on, not waited for. */
#include "console.h"

#include "io.h"

/* Sets up and drives the serial port behind the BIOS's messages. Formatted text runs from
   bios_printf or bios_panic through bios_vprintf to put_text, which adds the carriage returns, and
   on to console_putc; console_write skips put_text, so its bytes go out unchanged. The port holds
   the only state, so console_init must come before output for the line settings to apply. */
void console_init(void)
{
    outb(COM1 + 1, 0x00);  /* no interrupts */
    /* While this bit is set, the next two ports hold the divisor's low and high bytes; the 8N1
       write clears it, so the order matters. */
    outb(COM1 + 3, 0x80);  /* divisor latch */
    outb(COM1 + 0, 0x01);  /* 115200 */
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  /* 8N1 */
    outb(COM1 + 2, 0x07);  /* FIFO on and cleared */
    outb(COM1 + 4, 0x03);  /* DTR, RTS */
}

void console_putc(char c)
{
    for (int i = 0; i < 100000; i++)
        if (inb(COM1 + 5) & 0x20)
            break;
    outb(COM1, (uint8_t)c);
}

void console_write(const char *s, uint32_t len)
{
    while (len--)
        console_putc(*s++);
}

static void put_text(char c)
{
    if (c == '\n')
        console_putc('\r');
    console_putc(c);
}

static void put_number(uint32_t v, unsigned base, int width, char pad, int upper)
{
    /* Digits are stored lowest first and sent in reverse. Twelve bytes cover the ten decimal
       digits of 4294967295. */
    char buf[12];
    int n = 0;
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        buf[n++] = digits[v % base];
        v /= base;
    } while (v);
    /* With width 4 and pad '0', 0x7c has n = 2, so two zeros go out first: 007c. */
    while (n < width--)
        put_text(pad);
    while (n)
        put_text(buf[--n]);
}

void bios_vprintf(const char *fmt, va_list ap)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            put_text(*fmt);
            continue;
        }
        fmt++;
        char pad = ' ';
        int width = 0;
        if (*fmt == '0') {
            pad = '0';
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l')
            fmt++;
        switch (*fmt) {
        case 'c': put_text((char)va_arg(ap, int)); break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            int len = 0;
            while (s[len])
                len++;
            while (len < width--)
                put_text(' ');
            while (*s)
                put_text(*s++);
            break;
        }
        case 'd': {
            int v = va_arg(ap, int);
            if (v < 0) {
                put_text('-');
                v = -v;
            }
            put_number((uint32_t)v, 10, width, pad, 0);
            break;
        }
        case 'u': put_number(va_arg(ap, uint32_t), 10, width, pad, 0); break;
        case 'x': put_number(va_arg(ap, uint32_t), 16, width, pad, 0); break;
        case 'X': put_number(va_arg(ap, uint32_t), 16, width, pad, 1); break;
        case 'p': put_number((uint32_t)(uintptr_t)va_arg(ap, void *), 16, 8, '0', 0); break;
        case '%': put_text('%'); break;
        default: put_text('%'); put_text(*fmt); break;
        }
        /* A format that ends inside a conversion stops here, before the loop's increment steps
           past the terminator. */
        if (!*fmt)
            break;
    }
}

void bios_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bios_vprintf(fmt, ap);
    va_end(ap);
}

void bios_panic(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bios_vprintf(fmt, ap);
    va_end(ap);
    /* The message must be out first, since this write ends the machine. */
    outw(BIOS_PANIC_PORT, (uint16_t)code);
    cpu_halt_forever();
}
