/* INT 15h, the system services: the memory map (E820, E801, 88h), block move (87h), wait (86h),
   the configuration table (C0h), the EBDA segment (C1h) and the A20 gate (24xxh). Runs from the
   service bridge in flat 32-bit mode: state comes from the EBDA, never from POST work memory. */
#include "bios.h"
#include "hwinit.h"

#define SMAP 0x534d4150u

/* The system configuration table INT 15h C0h points at: length, model 0xfc (AT class),
   submodel, revision, then feature bytes (second PIC, RTC, INT 15h 4Fh from IRQ 1, an EBDA). */
__attribute__((section(".text16"), used)) static const uint8_t config_table[] = {
    8, 0, 0xfc, 0x01, 0x00, 0x74, 0x40, 0x00, 0x00, 0x00,
};

static void e820(struct bregs *r)
{
    struct bios_runtime *rt = runtime();
    if (r->edx != SMAP || r->ecx < 20 || r->ebx >= rt->e820_count) {
        fail_ah(r, 0x86);
        return;
    }
    memcpy((void *)(uintptr_t)LINEAR(r->es, REG_DI(r)), &rt->e820[r->ebx], 20);
    r->ebx++;
    if (r->ebx >= rt->e820_count)
        r->ebx = 0;
    r->eax = SMAP;
    r->ecx = 20;
    set_cf(r, 0);
}

/* Block move: CX words from the source descriptor (GDT at ES:SI + 0x10) to the destination
   (+ 0x18), with A20 on for the copy. */
static void block_move(struct bregs *r)
{
    uint32_t gdt = LINEAR(r->es, REG_SI(r));
    uint32_t src = PHYS32(gdt + 0x12) & 0xffffff;
    src |= (uint32_t)PHYS8(gdt + 0x17) << 24;
    uint32_t dst = PHYS32(gdt + 0x1a) & 0xffffff;
    dst |= (uint32_t)PHYS8(gdt + 0x1f) << 24;
    int a20 = a20_get();
    a20_set(1);
    memmove((void *)(uintptr_t)dst, (void *)(uintptr_t)src, (uint32_t)REG_CX(r) * 2);
    a20_set(a20);
    REG_AH(r) = 0;
    set_cf(r, 0);
}

static void a20_services(struct bregs *r)
{
    switch (REG_AL(r)) {
    case 0x00:
    case 0x01:
        a20_set(REG_AL(r));
        REG_AH(r) = 0;
        break;
    case 0x02:
        REG_AL(r) = (uint8_t)a20_get();
        REG_AH(r) = 0;
        break;
    case 0x03: /* both the keyboard controller and port 0x92 */
        REG_BX(r) = 3;
        REG_AH(r) = 0;
        break;
    default:
        fail_ah(r, 0x86);
        return;
    }
    set_cf(r, 0);
}

void handle_int15(struct bregs *r)
{
    struct bios_runtime *rt = runtime();
    switch (REG_AH(r)) {
    case 0x24:
        a20_services(r);
        break;
    case 0x4f: /* keyboard intercept: keep the scan code */
        set_cf(r, 1);
        break;
    case 0x86: /* wait CX:DX microseconds */
        pit_delay_us((uint32_t)REG_CX(r) << 16 | REG_DX(r));
        REG_AH(r) = 0;
        set_cf(r, 0);
        break;
    case 0x87:
        block_move(r);
        break;
    case 0x88:
        REG_AX(r) = (uint16_t)rt->ext_kb_88;
        set_cf(r, 0);
        break;
    case 0x90: /* device busy, interrupt complete: nothing to wait for */
    case 0x91:
        REG_AH(r) = 0;
        set_cf(r, 0);
        break;
    case 0xc0:
        r->es = BIOS_SEG;
        REG_BX(r) = (uint16_t)(uintptr_t)config_table;
        REG_AH(r) = 0;
        set_cf(r, 0);
        break;
    case 0xc1:
        r->es = PHYS16(0x40e);
        set_cf(r, 0);
        break;
    case 0xe8:
        if (REG_AL(r) == 0x20) {
            e820(r);
            break;
        }
        if (REG_AL(r) == 0x01) {
            REG_AX(r) = REG_CX(r) = (uint16_t)rt->ext_kb_1m_16m;
            REG_BX(r) = REG_DX(r) = (uint16_t)rt->ext_64k_16m;
            set_cf(r, 0);
            break;
        }
        fail_ah(r, 0x86);
        break;
    default: /* APM (53h), the other E8xxh and the rest: not supported */
        fail_ah(r, 0x86);
        break;
    }
}
