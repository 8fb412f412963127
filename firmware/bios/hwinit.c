/* Set-up of the interrupt controllers, the interval timer, the RTC and the keyboard controller,
   and the A20 gate, delay and reset helpers. The i8042 may be missing: every wait is bounded. */
#include "hwinit.h"

#include "bios.h"
#include "io.h"

void pic_setup(void)
{
    outb(0x20, 0x11);  /* ICW1: edge, cascade, ICW4 follows */
    outb(0xa0, 0x11);
    outb(0x21, 0x08);  /* master vectors 08h-0fh, slave 70h-77h: the PC's real-mode layout */
    outb(0xa1, 0x70);
    outb(0x21, 0x04);  /* the slave on master input 2 */
    outb(0xa1, 0x02);
    outb(0x21, 0x01);  /* 8086 mode */
    outb(0xa1, 0x01);
    outb(0x21, 0xf8);  /* timer, keyboard and the cascade open */
    outb(0xa1, 0xff);
}

void pit_setup(void)
{
    outb(0x43, 0x36);  /* channel 0, both bytes, square wave: 18.2 Hz from a count of 65536 */
    outb(0x40, 0x00);
    outb(0x40, 0x00);
}

uint8_t rtc_read(uint8_t index)
{
    outb(0x70, index | 0x80);  /* NMI stays off while the BIOS runs */
    return inb(0x71);
}

void rtc_write(uint8_t index, uint8_t value)
{
    outb(0x70, index | 0x80);
    outb(0x71, value);
}

void rtc_setup(void)
{
    rtc_write(0x0a, 0x26);  /* 32.768 kHz base, 1024 Hz periodic rate */
    rtc_write(0x0b, 0x02);  /* 24-hour BCD, no interrupts */
    rtc_read(0x0c);
    rtc_read(0x0d);
}

static int kbc_wait_input_empty(void)
{
    for (int i = 0; i < 100000; i++)
        if (!(inb(0x64) & 0x02))
            return 1;
    return 0;
}

static int kbc_wait_output(void)
{
    for (int i = 0; i < 100000; i++)
        if (inb(0x64) & 0x01)
            return 1;
    return 0;
}

static int kbc_command(uint8_t cmd)
{
    if (!kbc_wait_input_empty())
        return 0;
    outb(0x64, cmd);
    return 1;
}

static int kbc_data(uint8_t v)
{
    if (!kbc_wait_input_empty())
        return 0;
    outb(0x60, v);
    return 1;
}

int kbc_setup(void)
{
    if (inb(0x64) == 0xff)
        return 0;  /* nothing decodes the port */
    for (int i = 0; i < 16 && (inb(0x64) & 0x01); i++)
        inb(0x60);
    if (!kbc_command(0xaa) || !kbc_wait_output() || inb(0x60) != 0x55)
        return 0;
    /* Keyboard interrupt, system flag, mouse clock off, translation to scan code set 1. */
    kbc_command(0x60);
    kbc_data(0x65);
    kbc_command(0xae);  /* keyboard interface on */
    kbc_command(0xd1);  /* output port: A20 on, no reset */
    kbc_data(0xdf);
    kbc_wait_input_empty();
    return 1;
}

int a20_get(void) { return (inb(0x92) >> 1) & 1; }

void a20_set(int on)
{
    uint8_t v = inb(0x92) & ~0x03;  /* bit 0 would reset the machine */
    outb(0x92, v | (on ? 0x02 : 0));
}

void pit_delay_us(uint32_t us)
{
    while (us) {
        uint32_t part = us > 50000 ? 50000 : us;
        us -= part;
        uint32_t ticks = part * 1193 / 1000 + 1;
        outb(0x61, (inb(0x61) & ~0x02) | 0x01);  /* channel 2 gate on, speaker off */
        outb(0x43, 0xb0);                        /* channel 2, both bytes, count once */
        outb(0x42, (uint8_t)ticks);
        outb(0x42, (uint8_t)(ticks >> 8));
        for (uint32_t spin = 0; spin < 50000000 && !(inb(0x61) & 0x20); spin++)
            ;
    }
}

void bios_reset(void)
{
    if (inb(0x64) != 0xff) {
        kbc_command(0xfe);
        pit_delay_us(1000);
    }
    /* The PIIX3's reset control register: hard reset on the rising edge of bit 2. */
    outb(0xcf9, 0x02);
    outb(0xcf9, 0x06);
    pit_delay_us(1000);
    uint16_t no_idt[3] = {0, 0, 0};
    __asm__ volatile("lidt %0; int3" : : "m"(no_idt));
    cpu_halt_forever();
}
