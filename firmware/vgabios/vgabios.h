/* The VGA BIOS's shared declarations: the register frame INT 10h works on, access to ports,
   to other segments and to the ROM's own tables, and the modules' entry points. The C code runs
   in real mode on the caller's stack with DS = SS; the ROM is reached through CS only. */
#ifndef VGABIOS_H
#define VGABIOS_H

#include <stdint.h>

/* The caller's registers as entry.S pushed them; handlers read and change them in place. */
struct regs {
    uint32_t edi, esi, ebp, esp_unused, ebx, edx, ecx, eax;
    uint16_t es, ds;
    uint16_t ip, cs, flags;
} __attribute__((packed));

#define R8L(x) (*(uint8_t *)&(x))
#define R8H(x) (*((uint8_t *)&(x) + 1))
#define R16(x) (*(uint16_t *)&(x))
#define AL(r) R8L((r)->eax)
#define AH(r) R8H((r)->eax)
#define AX(r) R16((r)->eax)
#define BL(r) R8L((r)->ebx)
#define BH(r) R8H((r)->ebx)
#define BX(r) R16((r)->ebx)
#define CL(r) R8L((r)->ecx)
#define CH(r) R8H((r)->ecx)
#define CX(r) R16((r)->ecx)
#define DL(r) R8L((r)->edx)
#define DH(r) R8H((r)->edx)
#define DX(r) R16((r)->edx)
#define DI(r) R16((r)->edi)
#define BP(r) R16((r)->ebp)
#define FLAG_CF 0x0001

static inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outw(uint16_t port, uint16_t v) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint16_t inw(uint16_t port)
{
    uint16_t v;
    asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }
static inline uint32_t inl(uint16_t port)
{
    uint32_t v;
    asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

/* Memory of another segment, through ES. */
static inline uint8_t peek8(uint16_t seg, uint16_t off)
{
    uint8_t v;
    asm volatile("movw %w1, %%es\n\tmovb %%es:(%k2), %b0" : "=q"(v) : "r"(seg), "r"((uint32_t)off) : "memory");
    return v;
}
static inline uint16_t peek16(uint16_t seg, uint16_t off)
{
    uint16_t v;
    asm volatile("movw %w1, %%es\n\tmovw %%es:(%k2), %w0" : "=r"(v) : "r"(seg), "r"((uint32_t)off) : "memory");
    return v;
}
static inline uint32_t peek32(uint16_t seg, uint16_t off)
{
    uint32_t v;
    asm volatile("movw %w1, %%es\n\tmovl %%es:(%k2), %0" : "=r"(v) : "r"(seg), "r"((uint32_t)off) : "memory");
    return v;
}
static inline void poke8(uint16_t seg, uint16_t off, uint8_t v)
{
    asm volatile("movw %w0, %%es\n\tmovb %b1, %%es:(%k2)" : : "r"(seg), "q"(v), "r"((uint32_t)off) : "memory");
}
static inline void poke16(uint16_t seg, uint16_t off, uint16_t v)
{
    asm volatile("movw %w0, %%es\n\tmovw %w1, %%es:(%k2)" : : "r"(seg), "r"(v), "r"((uint32_t)off) : "memory");
}
static inline void poke32(uint16_t seg, uint16_t off, uint32_t v)
{
    asm volatile("movw %w0, %%es\n\tmovl %1, %%es:(%k2)" : : "r"(seg), "r"(v), "r"((uint32_t)off) : "memory");
}
/* count words of value at seg:off. */
static inline void fill16(uint16_t seg, uint16_t off, uint16_t value, uint16_t count)
{
    uint32_t d = off, c = count;
    asm volatile("movw %w2, %%es\n\tcld\n\taddr32 rep stosw" : "+D"(d), "+c"(c) : "r"(seg), "a"(value) : "memory");
}
/* count bytes from seg:src to seg:dst, in the direction that survives an overlap. */
static inline void move8(uint16_t seg, uint16_t dst, uint16_t src, uint16_t count)
{
    uint32_t d = dst, s = src, c = count;
    if (dst > src) {
        d += count - 1;
        s += count - 1;
        asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\tmovw %w3, %%es\n\tstd\n\taddr32 rep movsb\n\tcld\n\tpopw %%ds"
                     : "+D"(d), "+S"(s), "+c"(c) : "r"(seg) : "memory");
    } else {
        asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\tmovw %w3, %%es\n\tcld\n\taddr32 rep movsb\n\tpopw %%ds"
                     : "+D"(d), "+S"(s), "+c"(c) : "r"(seg) : "memory");
    }
}

/* The ROM's own bytes (tables, fonts, strings): through CS. */
static inline uint8_t rom8(const void *p)
{
    uint8_t v;
    asm("movb %%cs:(%k1), %b0" : "=q"(v) : "r"(p));
    return v;
}
static inline uint16_t rom16(const void *p)
{
    uint16_t v;
    asm("movw %%cs:(%k1), %w0" : "=r"(v) : "r"(p));
    return v;
}
static inline uint16_t rom_segment(void)
{
    uint16_t v;
    asm("movw %%cs, %w0" : "=r"(v));
    return v;
}
/* The offset of a ROM object, for far pointers given to the caller. */
#define ROM_OFFSET(p) ((uint16_t)(uint32_t)(p))

/* The BIOS data area (segment 0x40). */
#define BDA 0x40
#define BDA_EQUIPMENT 0x10
#define BDA_MODE 0x49
#define BDA_COLUMNS 0x4a
#define BDA_PAGE_SIZE 0x4c
#define BDA_PAGE_START 0x4e
#define BDA_CURSOR_POS 0x50
#define BDA_CURSOR_SHAPE 0x60
#define BDA_PAGE 0x62
#define BDA_CRTC_BASE 0x63
#define BDA_MODE_CONTROL 0x65
#define BDA_CGA_PALETTE 0x66
#define BDA_ROWS 0x84
#define BDA_CHAR_HEIGHT 0x85
#define BDA_EGA_MISC 0x87
#define BDA_EGA_SWITCHES 0x88
#define BDA_VGA_FLAGS 0x89
#define BDA_DCC_INDEX 0x8a
#define BDA_SAVE_POINTER 0xa8

/* Memory models of the standard modes. */
enum { MODEL_TEXT, MODEL_CGA, MODEL_PLANAR, MODEL_LINEAR8 };

/* One standard mode: how it is drawn and the register values that make it. */
struct vga_mode {
    uint8_t mode, model, bits, font_height;
    uint16_t width, height;   /* pixels; characters come from the parameter table */
    uint16_t segment;
    uint8_t columns, rows_minus1, char_height;
    uint16_t page_size;
    uint8_t sr[4];            /* SR1-SR4 */
    uint8_t misc;
    uint8_t cr[25];
    uint8_t ar[20];
    uint8_t gr[9];
    uint8_t dac;              /* which DAC table: 0 EGA, 1 mono, 2 256-colour */
} __attribute__((packed));

/* modes.c */
const struct vga_mode *vga_find_mode(uint8_t mode);
const struct vga_mode *vga_current_mode(void);
void vga_load_registers(const struct vga_mode *m);
void vga_load_dac(uint8_t table);
int vga_set_mode(uint8_t mode);
void vga_screen_off(int off);

/* fonts.c */
extern const uint8_t font8x8[], font8x14[], font8x16[];
void vga_load_font(uint16_t seg, uint16_t off, uint16_t first, uint16_t count, uint8_t height, uint8_t block);
void vga_load_rom_font(uint8_t height, uint8_t block);
void vga_set_text_rows(uint8_t height);
void vga_int11(struct regs *r);

/* text.c */
void vga_set_cursor_shape(uint8_t start, uint8_t end);
void vga_set_cursor_pos(uint8_t page, uint16_t pos);
void vga_set_page(uint8_t page);
void vga_scroll(uint8_t lines, uint8_t attr, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int up);
void vga_write_char(uint8_t page, uint8_t ch, uint8_t attr, uint16_t count, int with_attr);
uint16_t vga_read_char(uint8_t page);
void vga_teletype(uint8_t page, uint8_t ch, uint8_t attr, int with_attr);
void vga_write_pixel(uint16_t x, uint16_t y, uint8_t colour, uint8_t page);
uint8_t vga_read_pixel(uint16_t x, uint16_t y, uint8_t page);

/* palette.c */
void vga_int10_palette(struct regs *r);
void vga_int0b(struct regs *r);
void vga_attr_write(uint8_t index, uint8_t value);
uint8_t vga_attr_read(uint8_t index);

/* state.c */
void vga_int1b(struct regs *r);
void vga_int1c(struct regs *r);
void vga_int12(struct regs *r);
void vga_int1a(struct regs *r);

/* vbe.c and the adapter's extended modes */
void vbe_int10(struct regs *r);
void vbe_init(uint16_t bdf);
void vbe_disable(void);

#endif
