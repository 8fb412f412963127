// The VGA scan-line renderers: colour packers, text glyph renderers, the line renderers of the
// ten guest line formats for each host surface depth, and the two-plane cursor line renderers.
// Each is a template over the host pixel size (1, 2 or 4 bytes) or the output pixel format.
#include <array>
#include <cstring>

#include "hw/display/vga.h"

// Turns video memory and font bytes into host pixels, one scan line or one glyph per call, with
// constant tables as the only shared data. The packers build a colour word for one surface depth.
// The palette renderers look such words up in prev_palette, which must be filled beforehand, while
// the direct-colour renderers pack each pixel as they go unless a plain copy will do. Callers pick
// a function from the exported tables by line format and depth index, so the columns must stay in
// the order of vga_depth_index. No renderer checks bounds: the caller must have checked source and
// destination.
uint32_t rgb_pack8(unsigned r, unsigned g, unsigned b)
{
    // Three bits of red, three of green and two of blue: (255, 128, 64) gives 0xe0 | 0x10 | 0x01 =
    // 0xf1. The multiplication copies that byte into all four, so a single store can write two or
    // four pixels.
    uint32_t p = (r & 0xe0) | ((g >> 5) << 2) | (b >> 6);
    return p * 0x01010101u;
}

uint32_t rgb_pack15(unsigned r, unsigned g, unsigned b)
{
    // Five bits per channel, red on top: (255, 128, 8) gives 0x7c00 | 0x200 | 1 = 0x7e01. The
    // result holds the pixel in both halves, which put_doubled and glyph_row8 rely on when they
    // store 32 bits at once.
    uint32_t p = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    return p | p << 16;
}

uint32_t rgb_pack16(unsigned r, unsigned g, unsigned b)
{
    // Green keeps six bits here, so the same (255, 128, 8) gives 0xf800 | 0x400 | 1 = 0xfc01,
    // again repeated in the upper half.
    uint32_t p = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    return p | p << 16;
}

// One pixel fills the whole word, so nothing is replicated and the top byte stays 0. The channels
// are not masked: each must be at most 255 or it spills into its neighbour.
uint32_t rgb_pack32(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }

uint32_t rgb_pack32bgr(unsigned r, unsigned g, unsigned b) { return (b << 16) | (g << 8) | r; }

// Indexed by vga_depth_index: 8, 15, 16, 32 with red high, 32 with blue high. The renderer tables
// below use the same column order and must change together with this one.
const PixelPacker vga_packers[VGA_DEPTH_COUNT] = {rgb_pack8, rgb_pack15, rgb_pack16, rgb_pack32, rgb_pack32bgr};

namespace {

// memcpy instead of a pointer cast, because d may be unaligned for the wider type and the cast
// would break the aliasing rules.
inline void store32(uint8_t *d, uint32_t v) { memcpy(d, &v, 4); }
inline void store16(uint8_t *d, uint16_t v) { memcpy(d, &v, 2); }

// One pixel of a packed (replicated) colour, of Bytes bytes.
template <int Bytes> inline void put_pixel(uint8_t *d, uint32_t c)
{
    // Truncating is enough for the narrow sizes, as every copy inside a replicated colour is the
    // same.
    if constexpr (Bytes == 1)
        *d = uint8_t(c);
    else if constexpr (Bytes == 2)
        store16(d, uint16_t(c));
    else
        store32(d, c);
}

// Two adjacent pixels of a packed colour.
template <int Bytes> inline void put_doubled(uint8_t *d, uint32_t c)
{
    // For 1 and 2 byte pixels one store twice as wide draws both, which works only because the
    // packers replicate the colour.
    if constexpr (Bytes == 1)
        store16(d, uint16_t(c));
    else if constexpr (Bytes == 2)
        store32(d, c);
    else {
        // A 32-bit colour is a single pixel, so the doubled one takes two stores.
        store32(d, c);
        store32(d + 4, c);
    }
}

// Four glyph bits to four byte-wide pixel masks. The masks are laid out for a little-endian store:
// bit 0 of the nibble selects 0xff000000, the last byte in memory and so the rightmost pixel.
constexpr uint32_t dmask16[16] = {
    0x00000000, 0xff000000, 0x00ff0000, 0xffff0000, 0x0000ff00, 0xff00ff00, 0x00ffff00, 0xffffff00,
    0x000000ff, 0xff0000ff, 0x00ff00ff, 0xffff00ff, 0x0000ffff, 0xff00ffff, 0x00ffffff, 0xffffffff,
};
// The same for 2 byte pixels: two glyph bits choose the halves of a word, and the higher bit is
// the left pixel in the low half.
constexpr uint32_t dmask4[4] = {0x00000000, 0xffff0000, 0x0000ffff, 0xffffffff};

// Eight pixels of the glyph byte f at d: foreground where a bit is 1, leftmost pixel bit 7.
template <int Bytes> inline void glyph_row8(uint8_t *d, unsigned f, uint32_t x, uint32_t bg)
{
    // x is fg ^ bg. A set mask gives (fg ^ bg) ^ bg = fg and a clear one gives 0 ^ bg = bg, so
    // both colours come out without a branch per pixel.
    if constexpr (Bytes == 1) {
        store32(d, (dmask16[f >> 4] & x) ^ bg);
        store32(d + 4, (dmask16[f & 0x0f] & x) ^ bg);
    } else if constexpr (Bytes == 2) {
        store32(d, (dmask4[f >> 6] & x) ^ bg);
        store32(d + 4, (dmask4[(f >> 4) & 3] & x) ^ bg);
        store32(d + 8, (dmask4[(f >> 2) & 3] & x) ^ bg);
        store32(d + 12, (dmask4[f & 3] & x) ^ bg);
    } else {
        // Negating the unsigned bit turns 1 into 0xffffffff and 0 into 0, which is the mask for
        // one 4 byte pixel.
        for (int i = 0; i < 8; i++)
            store32(d + 4 * i, (-((f >> (7 - i)) & 1u) & x) ^ bg);
    }
}

// Draws h lines of an 8 pixel wide cell. The glyph pointer moves by 4 because font bytes sit in
// one plane of interleaved video memory, so only every fourth byte belongs to the glyph.
template <int Bytes>
void vga_glyph8(uint8_t *d, int linesize, const uint8_t *glyph, int h, uint32_t fg, uint32_t bg)
{
    uint32_t x = fg ^ bg;
    for (; h > 0; h--, glyph += 4, d += linesize)
        glyph_row8<Bytes>(d, *glyph, x, bg);
}

// Draws a cell of double width: each nibble of the font byte is widened to eight bits and drawn as
// its own half, the high nibble on the left.
template <int Bytes>
void vga_glyph16(uint8_t *d, int linesize, const uint8_t *glyph, int h, uint32_t fg, uint32_t bg)
{
    uint32_t x = fg ^ bg;
    for (; h > 0; h--, glyph += 4, d += linesize) {
        unsigned f = *glyph;
        glyph_row8<Bytes>(d, vga_expand4to8[f >> 4], x, bg);
        glyph_row8<Bytes>(d + 8 * Bytes, vga_expand4to8[f & 0x0f], x, bg);
    }
}

// Draws a 9 pixel cell from 8 bit font data. The ninth pixel repeats the eighth (bit 0) when dup9
// is set, so that horizontal strokes join the next cell; otherwise it is background.
template <int Bytes>
void vga_glyph9(uint8_t *d, int linesize, const uint8_t *glyph, int h, uint32_t fg, uint32_t bg, int dup9)
{
    uint32_t x = fg ^ bg;
    for (; h > 0; h--, glyph += 4, d += linesize) {
        unsigned f = *glyph;
        glyph_row8<Bytes>(d, f, x, bg);
        put_pixel<Bytes>(d + 8 * Bytes, dup9 && (f & 1) ? fg : bg);
    }
}

// One palette pixel, or two for the doubled formats; d moves past what was drawn.
template <int Bytes, bool Doubled> inline void put_palette_pixel(uint8_t *&d, uint32_t c)
{
    // d is a reference, so the line renderers can call this in a row without keeping a position of
    // their own.
    if constexpr (Doubled) {
        put_doubled<Bytes>(d, c);
        d += 2 * Bytes;
    } else {
        put_pixel<Bytes>(d, c);
        d += Bytes;
    }
}

// The planar word at src with the planes that AR12 (colour plane enable) turns off cleared.
inline uint32_t enabled_planes(const VGAState *s, const uint8_t *src)
{
    // The four bytes of the word are planes 0 to 3 at the same address. A disabled plane reads as
    // 0 and so clears its bit in the colour index.
    uint32_t w;
    memcpy(&w, src, 4);
    return w & vga_plane_mask16[s->ar[0x12] & 0x0f];
}

// CGA 2-bit: per word, four pixels from planes 0 and 2, then four from planes 1 and 3.
template <int Bytes, bool Doubled> void vga_line2(VGAState *s, uint8_t *d, const uint8_t *src, int width)
{
    // Works in whole groups of eight source pixels; a remainder of width below 8 is not drawn. The
    // doubled variant writes two host pixels for each, so the destination must hold 2 * width.
    for (int x = width >> 3; x > 0; x--, src += 4) {
        uint32_t w = enabled_planes(s, src);
        for (int half = 0; half < 2; half++) {
            // Half 0 pairs bytes 0 and 2 of the word, half 1 bytes 1 and 3. The upper plane
            // supplies the two high bits of each 4-bit palette index, and the leftmost pixel ends
            // in bits 12 to 15 of v.
            unsigned lo = (w >> (8 * half)) & 0xff, hi = (w >> (8 * half + 16)) & 0xff;
            unsigned v = vga_expand2[lo] | (vga_expand2[hi] << 2);
            for (int i = 0; i < 4; i++)
                put_palette_pixel<Bytes, Doubled>(d, s->prev_palette[(v >> (12 - 4 * i)) & 15]);
        }
    }
}

// Planar 4-bit: one word gives eight pixels, bit 7 of every plane first.
template <int Bytes, bool Doubled> void vga_line4(VGAState *s, uint8_t *d, const uint8_t *src, int width)
{
    for (int x = width >> 3; x > 0; x--, src += 4) {
        uint32_t w = enabled_planes(s, src);
        // Each plane's byte is spread to one bit per nibble and shifted by its plane number, so
        // every nibble of v is a complete 4-bit colour index with the leftmost pixel on top.
        uint32_t v = vga_expand4[w & 0xff] | vga_expand4[(w >> 8) & 0xff] << 1 | vga_expand4[(w >> 16) & 0xff] << 2 |
                     vga_expand4[w >> 24] << 3;
        for (int i = 0; i < 8; i++)
            put_palette_pixel<Bytes, Doubled>(d, s->prev_palette[(v >> (28 - 4 * i)) & 15]);
    }
}

// 8-bit indexed: a group is 8 source bytes, or 4 doubled ones.
template <int Bytes, bool Doubled> void vga_line8(VGAState *s, uint8_t *d, const uint8_t *src, int width)
{
    // Either way a group is eight host pixels. For width 640 there are 80 groups, which read 640
    // bytes, or 320 when each byte is drawn twice.
    constexpr int bytes_per_group = Doubled ? 4 : 8;
    for (int x = width >> 3; x > 0; x--, src += bytes_per_group)
        for (int i = 0; i < bytes_per_group; i++)
            put_palette_pixel<Bytes, Doubled>(d, s->prev_palette[src[i]]);
}

// Direct-colour sources: one guest pixel to r, g, b.
enum class Src { RGB555, RGB565, RGB24, RGB32 };
// Output formats by depth index.
enum class Out { D8, D15, D16, D32, D32BGR };

// Bytes per guest pixel, by which the source pointer advances.
template <Src F> constexpr int src_bytes = F == Src::RGB24 ? 3 : F == Src::RGB32 ? 4 : 2;
template <Out O> constexpr int out_bytes = O == Out::D8 ? 1 : O == Out::D32 || O == Out::D32BGR ? 4 : 2;

// Splits one little-endian guest pixel into 8-bit channels.
template <Src F> inline void src_rgb(const uint8_t *p, unsigned &r, unsigned &g, unsigned &b)
{
    if constexpr (F == Src::RGB555 || F == Src::RGB565) {
        unsigned v = unsigned(p[0] | p[1] << 8);
        if constexpr (F == Src::RGB555) {
            // The channels are moved to the top of a byte and the low bits stay 0, so white 0x7fff
            // becomes (0xf8, 0xf8, 0xf8) and not 0xff.
            r = (v >> 7) & 0xf8, g = (v >> 2) & 0xf8, b = (v << 3) & 0xf8;
        } else {
            r = (v >> 8) & 0xf8, g = (v >> 3) & 0xfc, b = (v << 3) & 0xf8;
        }
    } else {
        // Memory order is blue, green, red. For RGB32 the fourth byte is ignored.
        b = p[0], g = p[1], r = p[2];
    }
}

// Selects the packer at compile time, so the inner loop of vga_line_direct has no indirect call.
template <Out O> inline uint32_t out_pack(unsigned r, unsigned g, unsigned b)
{
    if constexpr (O == Out::D8)
        return rgb_pack8(r, g, b);
    else if constexpr (O == Out::D15)
        return rgb_pack15(r, g, b);
    else if constexpr (O == Out::D16)
        return rgb_pack16(r, g, b);
    else if constexpr (O == Out::D32)
        return rgb_pack32(r, g, b);
    else
        return rgb_pack32bgr(r, g, b);
}

template <Src F, Out O> void vga_line_direct(VGAState *, uint8_t *d, const uint8_t *src, int width)
{
    // Where the guest layout is the host's, the line is a plain copy.
    if constexpr ((F == Src::RGB555 && O == Out::D15) || (F == Src::RGB565 && O == Out::D16) ||
                  (F == Src::RGB32 && O == Out::D32)) {
        // The copy takes the guest bytes as they are, including the unused top bit or byte of a
        // pixel.
        memcpy(d, src, size_t(width) * src_bytes<F>);
    } else {
        for (int x = 0; x < width; x++, src += src_bytes<F>, d += out_bytes<O>) {
            unsigned r, g, b;
            src_rgb<F>(src, r, g, b);
            put_pixel<out_bytes<O>>(d, out_pack<O>(r, g, b));
        }
    }
}

// Draws one cursor line over pixels already in d. Each pixel has one bit in each of two planes,
// the second plane_offset bytes after the first: 0 leaves the pixel alone, 1 inverts it, 2 paints
// c0 and 3 paints c1.
template <int Bytes>
void cursor_line(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1, uint32_t invert)
{
    for (int x = 0; x < width; x++, d += Bytes) {
        // Bit 7 is the leftmost pixel: x = 10 reads byte 1 with a shift of 5.
        unsigned shift = 7 - (x & 7);
        unsigned v = ((data[x >> 3] >> shift) & 1) | (((data[plane_offset + (x >> 3)] >> shift) & 1) << 1);
        switch (v) {
        case 1:
            if constexpr (Bytes == 1)
                *d ^= uint8_t(invert);
            else if constexpr (Bytes == 2) {
                uint16_t p;
                // Inversion has to read the pixel back from the surface, so drawing the same line
                // twice without redrawing what lies beneath would undo it.
                memcpy(&p, d, 2);
                store16(d, uint16_t(p ^ invert));
            } else {
                uint32_t p;
                memcpy(&p, d, 4);
                store32(d, p ^ invert);
            }
            break;
        case 2: put_pixel<Bytes>(d, c0); break;
        case 3: put_pixel<Bytes>(d, c1); break;
        default: break;
        }
    }
}

// One row of the renderer table for a direct-colour source. Unlike the palette formats it needs
// five distinct functions, since the channel layout matters and not just the pixel size.
template <Src F> constexpr LineRenderer direct_row[VGA_DEPTH_COUNT] = {
    vga_line_direct<F, Out::D8>, vga_line_direct<F, Out::D15>, vga_line_direct<F, Out::D16>,
    vga_line_direct<F, Out::D32>, vga_line_direct<F, Out::D32BGR>};

} // namespace

void cursor_line_d8(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1,
                    uint32_t invert)
{
    cursor_line<1>(d, data, plane_offset, width, c0, c1, invert);
}

void cursor_line_d16(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1,
                     uint32_t invert)
{
    cursor_line<2>(d, data, plane_offset, width, c0, c1, invert);
}

void cursor_line_d32(uint8_t *d, const uint8_t *data, int plane_offset, int width, uint32_t c0, uint32_t c1,
                     uint32_t invert)
{
    cursor_line<4>(d, data, plane_offset, width, c0, c1, invert);
}

// Depths 15 and 16 share the 2 byte version and both 32-bit orders the 4 byte one, because the
// colours arrive already packed.
const GlyphRenderer vga_glyph8_renderers[VGA_DEPTH_COUNT] = {vga_glyph8<1>, vga_glyph8<2>, vga_glyph8<2>,
                                                             vga_glyph8<4>, vga_glyph8<4>};
const GlyphRenderer vga_glyph16_renderers[VGA_DEPTH_COUNT] = {vga_glyph16<1>, vga_glyph16<2>, vga_glyph16<2>,
                                                              vga_glyph16<4>, vga_glyph16<4>};
// A table of its own, as the 9 pixel renderers take the extra dup9 argument.
const Glyph9Renderer vga_glyph9_renderers[VGA_DEPTH_COUNT] = {vga_glyph9<1>, vga_glyph9<2>, vga_glyph9<2>,
                                                              vga_glyph9<4>, vga_glyph9<4>};

// Palette formats need only the pixel size: the palette is packed for the surface already.
const LineRenderer vga_line_renderers[VGA_LINE_FORMAT_COUNT][VGA_DEPTH_COUNT] = {
    {vga_line2<1, false>, vga_line2<2, false>, vga_line2<2, false>, vga_line2<4, false>, vga_line2<4, false>},
    {vga_line2<1, true>, vga_line2<2, true>, vga_line2<2, true>, vga_line2<4, true>, vga_line2<4, true>},
    {vga_line4<1, false>, vga_line4<2, false>, vga_line4<2, false>, vga_line4<4, false>, vga_line4<4, false>},
    {vga_line4<1, true>, vga_line4<2, true>, vga_line4<2, true>, vga_line4<4, true>, vga_line4<4, true>},
    {vga_line8<1, true>, vga_line8<2, true>, vga_line8<2, true>, vga_line8<4, true>, vga_line8<4, true>},
    {vga_line8<1, false>, vga_line8<2, false>, vga_line8<2, false>, vga_line8<4, false>, vga_line8<4, false>},
    {direct_row<Src::RGB555>[0], direct_row<Src::RGB555>[1], direct_row<Src::RGB555>[2], direct_row<Src::RGB555>[3],
     direct_row<Src::RGB555>[4]},
    {direct_row<Src::RGB565>[0], direct_row<Src::RGB565>[1], direct_row<Src::RGB565>[2], direct_row<Src::RGB565>[3],
     direct_row<Src::RGB565>[4]},
    {direct_row<Src::RGB24>[0], direct_row<Src::RGB24>[1], direct_row<Src::RGB24>[2], direct_row<Src::RGB24>[3],
     direct_row<Src::RGB24>[4]},
    {direct_row<Src::RGB32>[0], direct_row<Src::RGB32>[1], direct_row<Src::RGB32>[2], direct_row<Src::RGB32>[3],
     direct_row<Src::RGB32>[4]},
};

// The cursor: every bit of 32 glyph lines set (all 128 bytes, so any stride reads ones).
static constexpr std::array<uint8_t, 32 * 4> cursor_glyph_bytes()
{
    std::array<uint8_t, 32 * 4> g{};
    for (auto &b : g)
        b = 0xff;
    return g;
}
// Static storage, so the exported pointer below stays valid for the whole run.
static constexpr std::array<uint8_t, 32 * 4> cursor_glyph = cursor_glyph_bytes();
const uint8_t *const vga_cursor_glyph = cursor_glyph.data();
