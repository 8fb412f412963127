/* What the VBE services need of the adapter's extended modes: each ROM image links one
   implementation (dispi.c for the standard adapters, cirrus.c for the Cirrus adapter). */
#ifndef VGABIOS_SVGA_H
#define VGABIOS_SVGA_H

#include <stdint.h>

/* One extended mode of the list the VBE services offer. */
struct vbe_mode {
    uint16_t mode, width, height;
    uint8_t bpp;
} __attribute__((packed));

void svga_init(uint16_t bdf);
uint32_t svga_lfb_address(void);
uint32_t svga_memory_size(void);
int svga_mode_usable(const struct vbe_mode *m);   /* ROM pointer */
void svga_set_mode(uint16_t width, uint16_t height, uint8_t bpp, int clear);
void svga_disable(void);
/* 1 and the geometry while an extended mode is on. */
int svga_current(uint16_t *width, uint16_t *height, uint8_t *bpp);
void svga_set_bank(uint16_t bank);
uint16_t svga_bank(void);
/* Bytes per scan line after asking for pixels per line; 0 when refused. */
uint16_t svga_set_virtual_width(uint16_t pixels);
uint16_t svga_line_bytes(void);
void svga_set_start(uint16_t x, uint16_t y);
void svga_start(uint16_t *x, uint16_t *y);
void svga_set_dac_width(uint8_t bits);
uint8_t svga_dac_width(void);
/* The extended-mode registers for VBE 4F04h, at most 64 bytes at seg:at. */
void svga_save_state(uint16_t seg, uint16_t at);
void svga_restore_state(uint16_t seg, uint16_t at);
/* The protected-mode interface table and its length (0: none). */
extern const uint8_t svga_pm_table[];
uint16_t svga_pm_table_length(void);

/* Stores BAR 0's memory address of PCI function bdf in var, when one was assigned. */
void svga_store_bar0(uint16_t bdf, const uint32_t *var);

/* Variables kept in the ROM image itself, written once at initialisation (the checksum is
   kept right). */
void rom_store32(const uint32_t *var, uint32_t value);
static inline uint32_t rom32(const uint32_t *p)
{
    uint32_t v;
    asm("movl %%cs:(%k1), %0" : "=r"(v) : "r"(p));
    return v;
}

#endif
