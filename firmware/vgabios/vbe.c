/* The VBE 2.0 services (INT 10h AH=4Fh) over the adapter's extended modes: controller and mode
   information, mode set and query with the linear frame buffer, state size, the window, scan-line
   length, display start, DAC width, palette data and the protected-mode interface. */
#include "svga.h"
#include "vgabios.h"

/* Answers each VBE call by handing the register block to the function for AL, which leaves its
   results there and returns a status for AX. The mode table in ROM is the common base: modes count
   as available only when they fit the memory and the adapter code accepts them, and information,
   listing and mode set share that test. Hardware work goes through the svga_ functions, apart from
   palette data, which is moved through the DAC ports here. The last functions find a PCI memory
   address and store it in the ROM image without upsetting its checksum. */
#define VBE_OK 0x004f
/* In each status the low byte 0x4f says the function is known, and the high byte is 0 for success
   or the kind of failure. */
#define VBE_FAILED 0x014f
#define VBE_UNSUPPORTED 0x024f  /* not in this hardware configuration */

/* The table lies in ROM, so its fields are read with rom8 and rom16. Mode numbers must fit nine
   bits because lookups mask requests with 0x1ff. All 34 entries and the end mark take 70 bytes of
   the information block, from 0x22 to below 0x68, well short of the strings at 0x100. */
static const struct vbe_mode vbe_modes[] = {
    {0x100, 640, 400, 8},    {0x101, 640, 480, 8},    {0x102, 800, 600, 4},    {0x103, 800, 600, 8},
    {0x104, 1024, 768, 4},   {0x105, 1024, 768, 8},   {0x106, 1280, 1024, 4},  {0x107, 1280, 1024, 8},
    {0x10d, 320, 200, 15},   {0x10e, 320, 200, 16},   {0x10f, 320, 200, 24},   {0x110, 640, 480, 15},
    {0x111, 640, 480, 16},   {0x112, 640, 480, 24},   {0x113, 800, 600, 15},   {0x114, 800, 600, 16},
    {0x115, 800, 600, 24},   {0x116, 1024, 768, 15},  {0x117, 1024, 768, 16},  {0x118, 1024, 768, 24},
    {0x119, 1280, 1024, 15}, {0x11a, 1280, 1024, 16}, {0x11b, 1280, 1024, 24}, {0x11c, 1600, 1200, 8},
    {0x11d, 1600, 1200, 15}, {0x11e, 1600, 1200, 16}, {0x11f, 1600, 1200, 24}, {0x140, 320, 200, 32},
    {0x141, 640, 400, 32},   {0x142, 640, 480, 32},   {0x143, 800, 600, 32},   {0x144, 1024, 768, 32},
    {0x145, 1280, 1024, 32}, {0x146, 1600, 1200, 32},
};
#define VBE_MODE_COUNT (sizeof(vbe_modes) / sizeof(vbe_modes[0]))

static const char oem_string[] = VGABIOS_OEM;
static const char vendor_name[] = "orva";
static const char product_name[] = VGABIOS_PRODUCT;
static const char product_revision[] = "1.0";

/* Planar modes count the bytes of one plane. Other depths round up to whole bytes, so 15 bits take
   (15 + 7) / 8 = 2 and 24 bits take 3. */
static uint16_t bytes_per_pixel_line(uint16_t width, uint8_t bpp)
{
    return bpp == 4 ? width / 8 : (uint16_t)(width * ((bpp + 7) / 8));
}

static int usable(const struct vbe_mode *m)
{
    /* The cast makes the product 32 bits wide; the return type of the helper is only 16. A 1024 by
       768 mode at 32 bits needs 4096 * 768 = 3145728 bytes. */
    uint32_t need = (uint32_t)bytes_per_pixel_line(rom16(&m->width), rom8(&m->bpp)) * rom16(&m->height);
    if (rom8(&m->bpp) == 4)
        need *= 4;
    return need <= svga_memory_size() && svga_mode_usable(m);
}

/* Returns a ROM pointer, or 0 both for an unknown number and for a mode this adapter cannot show,
   so callers need one test. */
static const struct vbe_mode *find(uint16_t mode)
{
    for (unsigned i = 0; i < VBE_MODE_COUNT; i++)
        if (rom16(&vbe_modes[i].mode) == mode && usable(&vbe_modes[i]))
            return &vbe_modes[i];
    return 0;
}

/* Stores a far pointer to s in the given field of the block. With copy set, the string goes to *at
   in the caller's segment and *at moves past it, ready for the next one; otherwise the pointer
   leads into the ROM. */
static void put_string(uint16_t seg, uint16_t *at, uint16_t info, uint16_t field, const char *s, int copy)
{
    if (!copy) {
        poke16(seg, (uint16_t)(info + field), ROM_OFFSET(s));
        poke16(seg, (uint16_t)(info + field + 2), rom_segment());
        return;
    }
    poke16(seg, (uint16_t)(info + field), *at);
    poke16(seg, (uint16_t)(info + field + 2), seg);
    /* The test comes after the store, so the terminating zero is copied too. */
    do
        poke8(seg, (*at)++, rom8(s));
    while (rom8(s++));
}

static uint16_t controller_info(struct regs *r)
{
    uint16_t seg = r->es, info = DI(r);
    /* The signature must be read before the block is cleared, as the clearing wipes it. It also
       decides how much may be written: callers without it have provided 256 bytes. */
    int vbe2 = peek32(seg, info) == 0x32454256;  /* "VBE2": a 512-byte block */
    for (uint16_t i = 0; i < (vbe2 ? 512 : 256); i++)
        poke8(seg, (uint16_t)(info + i), 0);
    poke32(seg, info, 0x41534556);  /* "VESA" */
    poke16(seg, (uint16_t)(info + 4), 0x0200);
    poke32(seg, (uint16_t)(info + 0x0a), 0x00000001);  /* the DAC can switch to 8 bits */
    /* the mode list lives in the block's reserved area */
    uint16_t list = (uint16_t)(info + 0x22);
    poke16(seg, (uint16_t)(info + 0x0e), list);
    poke16(seg, (uint16_t)(info + 0x10), seg);
    /* Lists only the modes find() would accept, so that each one offered can also be queried and
       set. */
    for (unsigned i = 0; i < VBE_MODE_COUNT; i++)
        if (usable(&vbe_modes[i])) {
            poke16(seg, list, rom16(&vbe_modes[i].mode));
            list += 2;
        }
    poke16(seg, list, 0xffff);
    /* Memory is reported in 64 KB units: 16 MB gives 256. */
    poke16(seg, (uint16_t)(info + 0x12), (uint16_t)(svga_memory_size() >> 16));
    /* The strings start at byte 256, which exists only in the larger block; for the smaller one
       the OEM string is left in ROM. */
    uint16_t strings = (uint16_t)(info + 0x100);
    put_string(seg, &strings, info, 0x06, oem_string, vbe2);
    if (vbe2) {
        poke16(seg, (uint16_t)(info + 0x14), 0x0100);
        put_string(seg, &strings, info, 0x16, vendor_name, 1);
        put_string(seg, &strings, info, 0x1a, product_name, 1);
        put_string(seg, &strings, info, 0x1e, product_revision, 1);
    }
    return VBE_OK;
}

extern char vbe_window_far[];

static uint16_t mode_info(struct regs *r)
{
    /* The mask strips the request flags above the nine-bit mode number. */
    const struct vbe_mode *m = find(CX(r) & 0x1ff);
    if (!m)
        return VBE_FAILED;
    uint16_t seg = r->es, at = DI(r);
    uint16_t width = rom16(&m->width), height = rom16(&m->height);
    uint8_t bpp = rom8(&m->bpp);
    uint16_t pitch = bytes_per_pixel_line(width, bpp);
    for (uint16_t i = 0; i < 256; i++)
        poke8(seg, (uint16_t)(at + i), 0);
    /* supported, optional information, colour, graphics, and (past 4 bits) a linear frame buffer */
    poke16(seg, at, bpp == 4 ? 0x1f : svga_lfb_address() ? 0x9b : 0x1b);
    poke8(seg, (uint16_t)(at + 2), 0x07);  /* window A: present, readable, writable */
    /* Window granularity and window size are both 64 KB, so bank numbers step by a full window. */
    poke16(seg, (uint16_t)(at + 4), 64);
    poke16(seg, (uint16_t)(at + 6), 64);
    poke16(seg, (uint16_t)(at + 8), 0xa000);
    poke16(seg, (uint16_t)(at + 0x0c), ROM_OFFSET(vbe_window_far));
    poke16(seg, (uint16_t)(at + 0x0e), rom_segment());
    poke16(seg, (uint16_t)(at + 0x10), pitch);
    poke16(seg, (uint16_t)(at + 0x12), width);
    poke16(seg, (uint16_t)(at + 0x14), height);
    poke8(seg, (uint16_t)(at + 0x16), 8);
    poke8(seg, (uint16_t)(at + 0x17), 16);
    poke8(seg, (uint16_t)(at + 0x18), bpp == 4 ? 4 : 1);
    poke8(seg, (uint16_t)(at + 0x19), bpp);
    poke8(seg, (uint16_t)(at + 0x1a), 1);
    poke8(seg, (uint16_t)(at + 0x1b), bpp == 4 ? 3 : bpp == 8 ? 4 : 6);  /* planar, packed, direct */
    /* A planar page takes up memory in all four planes, while pitch counts one of them. */
    uint32_t page = (uint32_t)pitch * height * (bpp == 4 ? 4 : 1);
    uint32_t pages = svga_memory_size() / page;
    /* The field holds the number of pages less one, limited to a byte. For 640 by 480 at 8 bits,
       16 MB holds 54 pages and 53 is stored. At least one page fits because find() checked the
       memory, so the subtraction cannot go below zero. */
    poke8(seg, (uint16_t)(at + 0x1d), (uint8_t)(pages > 256 ? 255 : pages - 1));
    poke8(seg, (uint16_t)(at + 0x1e), 1);
    /* direct colour: sizes and positions of red, green, blue and the reserved bits */
    static const uint8_t fields[4][8] = {
        {5, 10, 5, 5, 5, 0, 1, 15}, {5, 11, 6, 5, 5, 0, 0, 0}, {8, 16, 8, 8, 8, 0, 0, 0}, {8, 16, 8, 8, 8, 0, 8, 24}};
    if (bpp >= 15) {
        /* Picks the row for 15, 16, 24 or 32 bits. Each pair is a size and a bit position, so at
           16 bits red is 5 bits wide at bit 11. */
        int k = bpp == 15 ? 0 : bpp == 16 ? 1 : bpp == 24 ? 2 : 3;
        for (int i = 0; i < 8; i++)
            poke8(seg, (uint16_t)(at + 0x1f + i), rom8(&fields[k][i]));
        poke8(seg, (uint16_t)(at + 0x27), bpp == 32 ? 0x02 : 0x00);
    }
    if (bpp != 4)
        poke32(seg, (uint16_t)(at + 0x28), svga_lfb_address());
    return VBE_OK;
}

static uint16_t set_mode(struct regs *r)
{
    uint16_t request = BX(r), number = request & 0x1ff;
    if (number < 0x100) {
        /* Numbers below 0x100 are ordinary VGA modes. The keep-memory flag moves from bit 15 to
           bit 7, where the VGA call expects it: 0x8003 becomes 0x83. */
        vga_set_mode((uint8_t)((number & 0x7f) | ((request & 0x8000) ? 0x80 : 0)));
        return VBE_OK;
    }
    const struct vbe_mode *m = find(number);
    if (!m)
        return VBE_FAILED;
    uint8_t bpp = rom8(&m->bpp);
    /* Bit 14 asks for the linear frame buffer. Planar modes and adapters without an address are
       refused here, before any register has changed. */
    if ((request & 0x4000) && (bpp == 4 || !svga_lfb_address()))
        return VBE_FAILED;
    /* Only depths up to 8 bits look colours up in the palette, so the direct-colour modes skip the
       load. */
    if (bpp <= 8)
        vga_load_dac(2);
    svga_set_mode(rom16(&m->width), rom16(&m->height), bpp, !(request & 0x8000));
    /* the text services have no mode to draw in now */
    poke8(BDA, BDA_MODE, (uint8_t)(number & 0xff));
    return VBE_OK;
}

/* Without an extended mode the number comes from the data area. Otherwise the table is searched by
   size and depth, and bit 14 is set for every depth except 4. */
static uint16_t current_mode(struct regs *r)
{
    uint16_t width, height;
    uint8_t bpp;
    if (!svga_current(&width, &height, &bpp)) {
        BX(r) = peek8(BDA, BDA_MODE);
        return VBE_OK;
    }
    for (unsigned i = 0; i < VBE_MODE_COUNT; i++)
        if (rom16(&vbe_modes[i].width) == width && rom16(&vbe_modes[i].height) == height &&
            rom8(&vbe_modes[i].bpp) == bpp) {
            BX(r) = rom16(&vbe_modes[i].mode) | (bpp == 4 ? 0 : 0x4000);
            return VBE_OK;
        }
    return VBE_FAILED;
}

/* 4F04h: the standard states through AH=1Ch, then (CX bit 3) the extended-mode registers in
   one more 64-byte block. */
static uint16_t save_state(struct regs *r)
{
    uint8_t sub = DL(r);
    if (sub > 2)
        return VBE_FAILED;
    uint16_t which = CX(r) & 0x0f, buffer = BX(r);
    /* The inner AH=1Ch calls take their arguments in AX and CX, so both registers are kept here
       and put back at the end. BX is not, as it carries the size reply. */
    uint32_t eax = r->eax, ecx = r->ecx;
    AX(r) = 0x1c00;
    CX(r) = which & 7;
    vga_int1c(r);
    /* The size query runs for saves and restores as well, because it tells where the extended
       block begins. With all states selected it gives 16 blocks, so that block sits at buffer +
       1024 and the total reported is 17. */
    uint16_t standard = BX(r);
    if (sub == 0) {
        BX(r) = (uint16_t)(standard + ((which & 8) ? 1 : 0));
    } else {
        BX(r) = buffer;
        AX(r) = (uint16_t)(0x1c00 | sub);
        CX(r) = which & 7;
        vga_int1c(r);
        if (which & 8) {
            uint16_t at = (uint16_t)(buffer + standard * 64);
            if (sub == 1)
                svga_save_state(r->es, at);
            else
                svga_restore_state(r->es, at);
        }
    }
    r->eax = eax;
    r->ecx = ecx;
    return VBE_OK;
}

static uint16_t window(struct regs *r)
{
    /* Only window A, number 0, exists; mode_info describes no other. */
    if (BL(r) != 0)
        return VBE_FAILED;
    if (BH(r) == 0)
        svga_set_bank(DX(r));
    else if (BH(r) == 1)
        DX(r) = svga_bank();
    else
        return VBE_FAILED;
    return VBE_OK;
}

static uint16_t scan_line(struct regs *r)
{
    uint16_t width, height;
    uint8_t bpp;
    if (!svga_current(&width, &height, &bpp))
        return VBE_FAILED;
    uint16_t bytespp = (uint16_t)((bpp + 7) / 8);
    switch (BL(r)) {
    case 0:
        if (!svga_set_virtual_width(CX(r)))
            return VBE_FAILED;
        break;
    case 1:
        break;
    case 2:
        /* The byte count is turned into whole pixels, rounding down: 1000 bytes at 24 bits become
           333 pixels. */
        if (bpp == 4 || !svga_set_virtual_width((uint16_t)(CX(r) / bytespp)))
            return VBE_FAILED;
        break;
    case 3: {
        uint32_t max = svga_memory_size() / height;
        /* The longest line that still leaves room for the full height, cut to a multiple of 8 and
           kept within 16 bits. With 16 MB and 600 lines, 27962 becomes 27960. */
        BX(r) = (uint16_t)(max > 0xffff ? 0xfff8 : max & ~7u);
        CX(r) = bpp == 4 ? (uint16_t)(BX(r) * 2) : (uint16_t)(BX(r) / bytespp);
        DX(r) = height;
        return VBE_OK;
    }
    default:
        return VBE_FAILED;
    }
    /* The length is read back after a change, so the reply shows what the adapter settled on and
       not what was asked for. */
    uint16_t bytes = svga_line_bytes();
    BX(r) = bytes;
    CX(r) = bpp == 4 ? (uint16_t)(bytes * 2) : (uint16_t)(bytes / bytespp);
    DX(r) = (uint16_t)(svga_memory_size() / bytes);
    return VBE_OK;
}

static uint16_t display_start(struct regs *r)
{
    switch (BL(r)) {
    case 0x00:
    case 0x80:
        svga_set_start(CX(r), DX(r));
        return VBE_OK;
    case 0x01: {
        uint16_t x, y;
        svga_start(&x, &y);
        BH(r) = 0;
        CX(r) = x;
        DX(r) = y;
        return VBE_OK;
    }
    }
    return VBE_FAILED;
}

static uint16_t dac_width(struct regs *r)
{
    /* Requests of 8 or more select 8 bits and anything lower selects 6. The reply below reads the
       width actually in force. */
    if (BL(r) == 0)
        svga_set_dac_width(BH(r) >= 8 ? 8 : 6);
    else if (BL(r) != 1)
        return VBE_FAILED;
    BH(r) = svga_dac_width();
    return VBE_OK;
}

static uint16_t palette_data(struct regs *r)
{
    /* Bit 7 is masked off, so 0x80 is handled as plain subfunction 0. */
    uint8_t sub = BL(r) & 0x7f;
    /* The sum is computed as int and cannot wrap. Start 200 with 100 entries reaches 300 and is
       refused before the DAC is touched, with the same status as subfunctions 2 and 3. */
    if (sub > 1 || CX(r) + DX(r) > 256)
        return sub > 3 ? VBE_FAILED : VBE_UNSUPPORTED;
    uint16_t seg = r->es, at = DI(r);
    if (sub == 0)
        outb(0x3c8, (uint8_t)DX(r));
    else
        outb(0x3c7, (uint8_t)DX(r));
    for (uint16_t i = 0; i < CX(r); i++, at += 4) {
        if (sub == 0) {
            /* Each four-byte entry holds blue, green, red and a spare byte, while the DAC takes
               red first, so the offsets run backwards. The DAC advances by itself, which is why
               its index is set only once before the loop. */
            outb(0x3c9, peek8(seg, (uint16_t)(at + 2)));
            outb(0x3c9, peek8(seg, (uint16_t)(at + 1)));
            outb(0x3c9, peek8(seg, at));
        } else {
            poke8(seg, (uint16_t)(at + 2), inb(0x3c9));
            poke8(seg, (uint16_t)(at + 1), inb(0x3c9));
            poke8(seg, at, inb(0x3c9));
            poke8(seg, (uint16_t)(at + 3), 0);
        }
    }
    return VBE_OK;
}

static uint16_t pm_interface(struct regs *r)
{
    uint16_t length = svga_pm_table_length();
    /* A zero length means this adapter has no table, and the caller's ES, DI and CX then stay as
       they were. */
    if (BL(r) != 0 || !length)
        return VBE_FAILED;
    r->es = rom_segment();
    DI(r) = ROM_OFFSET(svga_pm_table);
    CX(r) = length;
    return VBE_OK;
}

void vbe_int10(struct regs *r)
{
    uint16_t result;
    switch (AL(r)) {
    case 0x00: result = controller_info(r); break;
    case 0x01: result = mode_info(r); break;
    case 0x02: result = set_mode(r); break;
    case 0x03: result = current_mode(r); break;
    case 0x04: result = save_state(r); break;
    case 0x05: result = window(r); break;
    case 0x06: result = scan_line(r); break;
    case 0x07: result = display_start(r); break;
    case 0x08: result = dac_width(r); break;
    case 0x09: result = palette_data(r); break;
    case 0x0a: result = pm_interface(r); break;
    default: result = VBE_FAILED; break;
    }
    /* AX is written last, so the status replaces whatever a handler left there. */
    AX(r) = result;
}

void vbe_init(uint16_t bdf) { svga_init(bdf); }

void vbe_disable(void) { svga_disable(); }

/* Keeps the image's byte sum at zero by changing its last byte by what the store changed. */
void rom_store32(const uint32_t *var, uint32_t value)
{
    /* The old value is read before the store, since the checksum correction is the old bytes minus
       the new ones. Replacing 0 with 0xfd000000 gives a delta of 0x03, and 0xfd + 0x03 is 0 in a
       byte. */
    uint32_t old = rom32(var);
    uint8_t delta = 0;
    for (int i = 0; i < 4; i++)
        delta = (uint8_t)(delta + (uint8_t)(old >> (8 * i)) - (uint8_t)(value >> (8 * i)));
    asm volatile("movl %0, %%cs:(%k1)" : : "r"(value), "r"(var) : "memory");
    /* Byte 2 of an option ROM gives its length in 512-byte units, so 0x40 puts the last byte at
       0x7fff. */
    uint16_t last = (uint16_t)(rom8((const void *)2) * 512 - 1);
    uint8_t sum = (uint8_t)(rom8((const void *)(uint32_t)last) + delta);
    asm volatile("movb %b0, %%cs:(%k1)" : : "q"(sum), "r"((uint32_t)last) : "memory");
}

void svga_store_bar0(uint16_t bdf, const uint32_t *var)
{
    /* Builds a PCI configuration address: the enable bit, the function number from bit 8 up, and
       register 0x10, the first BAR. For bdf 0x0010 this is 0x80001010. */
    outl(0xcf8, 0x80000000u | (uint32_t)bdf << 8 | 0x10);
    /* The low four bits of a memory BAR are type flags and not part of the address. */
    uint32_t bar = inl(0xcfc) & ~0xfu;
    /* Zero means no address was assigned, and all ones, as read when no device answers, become
       0xfffffff0 after the mask. The variable keeps its old value in both cases. */
    if (bar && bar != 0xfffffff0u)
        rom_store32(var, bar);
}
