/* The CPU benchmark as a guest BIOS: reports on COM1 before and after the work (the host times
   the two lines) and ends the machine through the board's power-off port. */
#include "cpu-kernel.h"

static inline void outb(uint16_t port, uint8_t v)
{
    __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}

static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void put_char(char c)
{
    while (!(inb(0x3f8 + 5) & 0x20))  /* transmitter holding register empty */
        ;
    outb(0x3f8, (uint8_t)c);
}

static void put_text(const char *s)
{
    while (*s)
        put_char(*s++);
}

static void put_hex(uint32_t v)
{
    for (int shift = 28; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(v >> shift) & 15]);
}

/* Eight data bits, no parity, one stop bit at 115200 baud: a UART comes out of reset with five
   data bits, which would drop the top three bits of every character on a board that keeps them. */
static void serial_init(void)
{
    outb(0x3f8 + 3, 0x80);  /* divisor latch access */
    outb(0x3f8 + 0, 1);
    outb(0x3f8 + 1, 0);
    outb(0x3f8 + 3, 0x03);
}

void bios_main(void)
{
    serial_init();
    put_text("cpu: start\n");
    uint32_t sum = bench_cpu_kernel(BENCH_ROUNDS);
    put_text("cpu: checksum ");
    put_hex(sum);
    put_text("\n");
    while (!(inb(0x3f8 + 5) & 0x40))  /* the last character sent before the power goes */
        ;
    for (const char *p = "Shutdown"; *p; p++)
        outb(0x8900, (uint8_t)*p);
    for (;;)
        __asm__ volatile("hlt");
}
