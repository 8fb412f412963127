/* IRQ 1: scan codes (set 1, as the controller translates them) into the keyboard buffer of the
   BIOS data area, with the shift state at 0040:0017; Ctrl-Alt-Del resets the machine. Runs from
   the service bridge. */
#include "bios.h"
#include "hwinit.h"

#define SHIFT_R 0x01
#define SHIFT_L 0x02
#define CTRL 0x04
#define ALT 0x08

/* ASCII of scan codes 0x00-0x39, without and with shift. */
static const char keys_plain[] = "\0\x1b" "1234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./\0*\0 ";
static const char keys_shift[] = "\0\x1b" "!@#$%^&*()_+\b\tQWERTYUIOP{}\r\0ASDFGHJKL:\"~\0|ZXCVBNM<>?\0*\0 ";

static void buffer_put(uint16_t code)
{
    uint16_t tail = PHYS16(0x41c);
    uint16_t next = tail + 2;
    if (next >= PHYS16(0x482))
        next = PHYS16(0x480);
    if (next == PHYS16(0x41a))
        return;  /* full: the key is lost, as on a real PC */
    PHYS16(0x400 + tail) = code;
    PHYS16(0x41c) = next;
}

void handle_int09(struct bregs *r)
{
    (void)r;
    if (!(inb(0x64) & 0x01)) {
        outb(0x20, 0x20);  /* nothing to read: a stale request */
        return;
    }
    uint8_t sc = inb(0x60);
    uint8_t make = sc & 0x7f;
    int release = sc & 0x80;
    uint8_t bit = 0;
    switch (make) {
    case 0x2a: bit = SHIFT_L; break;
    case 0x36: bit = SHIFT_R; break;
    case 0x1d: bit = CTRL; break;
    case 0x38: bit = ALT; break;
    }
    if (bit) {
        if (release)
            PHYS8(0x417) &= (uint8_t)~bit;
        else
            PHYS8(0x417) |= bit;
    } else if (!release && sc != 0xe0) {
        uint8_t flags = PHYS8(0x417);
        if ((flags & (CTRL | ALT)) == (CTRL | ALT) && make == 0x53) {
            PHYS16(0x472) = 0x1234;  /* warm boot */
            bios_reset();
        }
        char c = 0;
        if (make < sizeof(keys_plain) - 1)
            c = (flags & (SHIFT_L | SHIFT_R)) ? keys_shift[make] : keys_plain[make];
        if (c >= 'a' && c <= 'z' && (flags & CTRL))
            c = (char)(c - 'a' + 1);
        buffer_put((uint16_t)(make << 8 | (uint8_t)c));
    }
    outb(0x20, 0x20);
}
