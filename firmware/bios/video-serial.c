/* INT 10h when no VGA BIOS took it: a text console on COM1. Teletype and string output go to
   the serial port; mode and cursor calls answer from the BIOS data area as an 80x25 colour text
   adapter would, so boot loaders and the kernel's real-mode set-up carry on. Runs from the
   service bridge: no POST work memory here. */
#include "bios.h"
#include "console.h"

void handle_int10(struct bregs *r)
{
    uint8_t page = REG_BH(r) & 7;
    switch (REG_AH(r)) {
    case 0x00: /* set mode: remembered, nothing to switch */
        PHYS8(0x449) = REG_AL(r) & 0x7f;
        break;
    case 0x01: /* cursor shape */
        PHYS16(0x460) = REG_CX(r);
        break;
    case 0x02: /* set cursor position */
        PHYS16(0x450 + 2 * page) = REG_DX(r);
        break;
    case 0x03: /* read cursor position and shape */
        REG_DX(r) = PHYS16(0x450 + 2 * page);
        REG_CX(r) = PHYS16(0x460);
        break;
    case 0x08: /* character and attribute at the cursor: a blank */
        REG_AX(r) = 0x0720;
        break;
    case 0x0e: /* teletype */
        console_putc((char)REG_AL(r));
        break;
    case 0x0f: /* current mode */
        REG_AL(r) = PHYS8(0x449);
        REG_AH(r) = (uint8_t)PHYS16(0x44a);
        REG_BH(r) = PHYS8(0x462);
        break;
    case 0x13: { /* write string at ES:BP, CX characters; AL bit 1: with attribute bytes */
        uint32_t at = LINEAR(r->es, REG_BP(r));
        int step = (REG_AL(r) & 2) ? 2 : 1;
        for (uint16_t i = 0; i < REG_CX(r); i++, at += (uint32_t)step)
            console_putc((char)PHYS8(at));
        break;
    }
    default:
        /* Everything else (palette, scrolling, the EGA and VGA queries) is left unanswered,
           which is how a plain text adapter without those functions looks. */
        break;
    }
}
