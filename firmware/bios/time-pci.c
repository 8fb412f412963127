/* INT 1Ah: the tick count, the RTC's time and date, and the real-mode PCI BIOS (AH B1h, through
   the shared 32-bit core), and the BIOS32 service directory that points protected-mode callers
   at the same core. */
#include "bios.h"
#include "hwinit.h"
#include "platform.h"

extern char pcibios_core[], bios32_entry[];

static int rtc_wait_stable(void)
{
    for (int i = 0; i < 100000; i++)
        if (!(rtc_read(0x0a) & 0x80))
            return 1;
    return 0;
}

static void pcibios_call(struct bregs *r)
{
    uint32_t fn = BIOS_F_BASE + (uint32_t)(uintptr_t)pcibios_core;
    uint32_t eax = r->eax, ebx = r->ebx, ecx = r->ecx, edx = r->edx, esi = r->esi, edi = r->edi;
    uint8_t cf;
    __asm__ volatile("call *%[fn]\n\tsetc %[cf]"
                     : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "+D"(edi), [cf] "=m"(cf)
                     : [fn] "m"(fn)
                     : "memory", "cc");
    r->eax = eax;
    r->ebx = ebx;
    r->ecx = ecx;
    r->edx = edx;
    r->esi = esi;
    r->edi = edi;
    set_cf(r, cf);
}

void handle_int1a(struct bregs *r)
{
    switch (REG_AH(r)) {
    case 0x00:
        REG_CX(r) = (uint16_t)(PHYS32(0x46c) >> 16);
        REG_DX(r) = (uint16_t)PHYS32(0x46c);
        REG_AL(r) = PHYS8(0x470);
        PHYS8(0x470) = 0;
        set_cf(r, 0);
        break;
    case 0x01:
        PHYS32(0x46c) = (uint32_t)REG_CX(r) << 16 | REG_DX(r);
        PHYS8(0x470) = 0;
        set_cf(r, 0);
        break;
    case 0x02:
        if (!rtc_wait_stable()) {
            set_cf(r, 1);
            break;
        }
        REG_DH(r) = rtc_read(0x00);
        REG_CL(r) = rtc_read(0x02);
        REG_CH(r) = rtc_read(0x04);
        REG_DL(r) = rtc_read(0x0b) & 0x01;
        set_cf(r, 0);
        break;
    case 0x03:
        rtc_write(0x0b, rtc_read(0x0b) | 0x80);  /* hold the update while setting */
        rtc_write(0x00, REG_DH(r));
        rtc_write(0x02, REG_CL(r));
        rtc_write(0x04, REG_CH(r));
        rtc_write(0x0b, (uint8_t)((rtc_read(0x0b) & 0x7e) | (REG_DL(r) & 1)));
        set_cf(r, 0);
        break;
    case 0x04:
        if (!rtc_wait_stable()) {
            set_cf(r, 1);
            break;
        }
        REG_DL(r) = rtc_read(0x07);
        REG_DH(r) = rtc_read(0x08);
        REG_CL(r) = rtc_read(0x09);
        REG_CH(r) = rtc_read(0x32);
        set_cf(r, 0);
        break;
    case 0x05:
        rtc_write(0x0b, rtc_read(0x0b) | 0x80);
        rtc_write(0x07, REG_DL(r));
        rtc_write(0x08, REG_DH(r));
        rtc_write(0x09, REG_CL(r));
        rtc_write(0x32, REG_CH(r));
        rtc_write(0x0b, rtc_read(0x0b) & 0x7f);
        set_cf(r, 0);
        break;
    case 0xb1:
        pcibios_call(r);
        break;
    default:
        set_cf(r, 1);
        break;
    }
}

/* The "_32_" header: entry, revision 0, one paragraph, checksum. It lives in F-segment table
   space, which is writable only while shadowed; without that there is no protected-mode entry. */
void bios32_setup(void)
{
    if (!machine.shadowed)
        return;
    uint8_t *d = table_alloc_fseg(16, 16);
    if (!d)
        return;
    memcpy(d, "_32_", 4);
    uint32_t entry = BIOS_F_BASE + (uint32_t)(uintptr_t)bios32_entry;
    memcpy(d + 4, &entry, 4);
    d[9] = 1;
    d[10] = checksum8(d, 16);
}
