// The Cirrus blitter's raster operations: sixteen combining formulas, each made into copies
// (forward, backward, with an 8- or 16-bit colour key), pattern fills, colour expansions with and
// without pattern and transparency, and solid fills at 8, 16, 24 and 32 bits per pixel.
// The members check nothing: the blitter hands them rectangles that lie inside video memory.
#include <array>
#include <cstring>
#include <utility>

#include "hw/display/cirrus-vga.h"

namespace {

constexpr int ROP_ROWS = 16;
constexpr int ROP_NOP_ROW = 2;

// d' from d and s for each row; row 2 leaves the destination alone (its members do nothing).
template <int Row> constexpr uint32_t rop_apply(uint32_t d, uint32_t s)
{
    // The result is a full 32-bit value, and the inverting rows set its high bits too, so callers
    // working on 8 or 16 bits must truncate it. The void casts only silence warnings about unused
    // operands.
    if constexpr (Row == 0) return (void)d, (void)s, 0u;
    else if constexpr (Row == 1) return s & d;
    else if constexpr (Row == 2) return (void)s, d;
    else if constexpr (Row == 3) return s & ~d;
    else if constexpr (Row == 4) return (void)s, ~d;
    else if constexpr (Row == 5) return (void)d, s;
    else if constexpr (Row == 6) return (void)d, (void)s, ~0u;
    else if constexpr (Row == 7) return ~s & d;
    else if constexpr (Row == 8) return s ^ d;
    else if constexpr (Row == 9) return s | d;
    else if constexpr (Row == 10) return ~s | ~d;
    else if constexpr (Row == 11) return ~(s ^ d);
    else if constexpr (Row == 12) return s | ~d;
    else if constexpr (Row == 13) return (void)d, ~s;
    else if constexpr (Row == 14) return ~s | d;
    else return ~(s | d);
}

constexpr std::array<uint8_t, 256> code_to_row_table()
{
    std::array<uint8_t, 256> t{};
    // Codes that are not in the list fall to the row that does nothing, so any byte is a valid
    // index.
    for (auto &e : t)
        e = ROP_NOP_ROW;
    // The position in this list is the row number in rop_apply, so the two must keep the same
    // order: 0x0d is sixth, row 5, a plain source copy, and 0x59 is row 8, the exclusive or.
    constexpr uint8_t codes[ROP_ROWS] = {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50,
                                         0x59, 0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda};
    for (int row = 0; row < ROP_ROWS; row++)
        t[codes[row]] = uint8_t(row);
    return t;
}
constexpr auto code_to_row = code_to_row_table();

template <int Row> inline uint8_t rop8(uint8_t d, uint8_t s) { return uint8_t(rop_apply<Row>(d, s)); }

// Combines one pixel of Bytes bytes at d with the colour col (24 bits: byte by byte).
template <int Row, int Bytes> inline void rop_put(uint8_t *d, uint32_t col)
{
    // The wider pixels go through memcpy because d may have any alignment. The 24-bit case touches
    // exactly three bytes, so it never disturbs the first byte of the next pixel.
    if constexpr (Bytes == 1) {
        d[0] = rop8<Row>(d[0], uint8_t(col));
    } else if constexpr (Bytes == 2) {
        uint16_t p;
        memcpy(&p, d, 2);
        p = uint16_t(rop_apply<Row>(p, col & 0xffff));
        memcpy(d, &p, 2);
    } else if constexpr (Bytes == 3) {
        d[0] = rop8<Row>(d[0], uint8_t(col));
        d[1] = rop8<Row>(d[1], uint8_t(col >> 8));
        d[2] = rop8<Row>(d[2], uint8_t(col >> 16));
    } else {
        uint32_t p;
        memcpy(&p, d, 4);
        p = rop_apply<Row>(p, col);
        memcpy(d, &p, 4);
    }
}

template <int Bytes> inline uint32_t pixel_read(const uint8_t *p)
{
    // Starting from zero leaves the unused high bytes clear when Bytes is below 4.
    uint32_t v = 0;
    memcpy(&v, p, Bytes);  // little-endian host
    return v;
}

// These fill the whole of row 2 in the tables, so callers can call through any entry without
// testing for it.
void rop_nop(CirrusState *, uint8_t *, const uint8_t *, int, int, int, int) {}
void rop_fill_nop(CirrusState *, uint8_t *, int, int, int) {}

template <int Row> void rop_copy_fwd(CirrusState *, uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch,
                                     int width, int height)
{
    // Overlapping rows are refused; a single row (each row of a transfer) has no pitch to check.
    if (height > 1 && (dst_pitch < width || src_pitch < width))
        return;
    // The width is in bytes. The formulas work bit by bit, so combining byte by byte gives the
    // same result at every depth, and plain copies need no variant per pixel size.
    for (int y = 0; y < height; y++, dst += dst_pitch, src += src_pitch)
        for (int x = 0; x < width; x++)
            dst[x] = rop8<Row>(dst[x], src[x]);
}

template <int Row> void rop_copy_bkwd(CirrusState *, uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch,
                                      int width, int height)
{
    // Both pointers name the last byte of a row, which covers dst - width + 1 to dst. The pitches
    // are added as they come, so walking up the screen takes negative ones.
    for (int y = 0; y < height; y++, dst += dst_pitch, src += src_pitch)
        for (int x = 0; x < width; x++)
            dst[-x] = rop8<Row>(dst[-x], src[-x]);
}

template <int Row> void rop_copy_transp8_fwd(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                             int src_pitch, int width, int height)
{
    const uint8_t key = s->vga.gr[0x34];
    for (int y = 0; y < height; y++, dst += dst_pitch, src += src_pitch)
        for (int x = 0; x < width; x++) {
            // The key is compared with the combined result, not with the source byte, so the
            // destination's old content can decide whether a byte is kept.
            uint8_t p = rop8<Row>(dst[x], src[x]);
            if (p != key)
                dst[x] = p;
        }
}

template <int Row> void rop_copy_transp8_bkwd(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                              int src_pitch, int width, int height)
{
    const uint8_t key = s->vga.gr[0x34];
    for (int y = 0; y < height; y++, dst += dst_pitch, src += src_pitch)
        for (int x = 0; x < width; x++) {
            uint8_t p = rop8<Row>(dst[-x], src[-x]);
            if (p != key)
                dst[-x] = p;
        }
}

// Pairs of bytes: an odd width touches one byte more.
template <int Row> void rop_copy_transp16_fwd(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                              int src_pitch, int width, int height)
{
    const uint8_t key0 = s->vga.gr[0x34], key1 = s->vga.gr[0x35];
    for (int y = 0; y < height; y++, dst += dst_pitch, src += src_pitch)
        for (int x = 0; x < width; x += 2) {
            uint8_t p1 = rop8<Row>(dst[x], src[x]), p2 = rop8<Row>(dst[x + 1], src[x + 1]);
            // A pair is left alone only if both bytes match. With keys 0x1f and 0x00 the result
            // 0x1f, 0x01 is written in full.
            if (p1 != key0 || p2 != key1) {
                dst[x] = p1;
                dst[x + 1] = p2;
            }
        }
}

template <int Row> void rop_copy_transp16_bkwd(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                               int src_pitch, int width, int height)
{
    const uint8_t key0 = s->vga.gr[0x34], key1 = s->vga.gr[0x35];
    for (int y = 0; y < height; y++, dst += dst_pitch, src += src_pitch)
        for (int x = 0; x < width; x += 2) {
            // The pointers name the high byte of a pixel, so the low byte sits one below. Pairing
            // them this way keeps gr[0x34] matched to the lower address, as in the forward copy.
            uint8_t p1 = rop8<Row>(dst[-x - 1], src[-x - 1]), p2 = rop8<Row>(dst[-x], src[-x]);
            if (p1 != key0 || p2 != key1) {
                dst[-x - 1] = p1;
                dst[-x] = p2;
            }
        }
}

// An 8x8 pattern of colours; rows 8, 16, 32 and 32 bytes apart.
template <int Row, int Bytes> void rop_pattern_fill(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                                    int, int width, int height)
{
    // A 24-bit pattern row holds 8 * 3 = 24 bytes of colour but occupies 32.
    constexpr int pitch = Bytes == 1 ? 8 : Bytes == 2 ? 16 : 32;
    const int skip = rop_dst_skip(s, false, false, Bytes);
    // src is the start of the pattern; the low three bits of the blit's source address choose the
    // first row, and the rows then wrap after the eighth.
    unsigned py = s->blt_src_addr & 7;
    for (int y = 0; y < height; y++, dst += dst_pitch, py = (py + 1) & 7) {
        const uint8_t *pattern = src + py * pitch;
        uint8_t *d = dst + skip;
        if constexpr (Bytes == 3) {
            // Here the column counts pixels, since 24 is no power of two and a byte offset could
            // not be wrapped with a mask. A skip of 7 bytes starts at pixel 2 of the pattern.
            unsigned column = (unsigned(skip) / 3) & 7;
            for (int x = skip; x < width; x += 3, d += 3, column = (column + 1) & 7)
                rop_put<Row, 3>(d, pixel_read<3>(pattern + 3 * column));
        } else {
            // Here the column counts bytes and wraps with 7, 15 or 31. The skip is at most 7
            // pixels, so it starts within the pattern row.
            unsigned column = unsigned(skip);
            for (int x = skip; x < width; x += Bytes, d += Bytes, column = (column + Bytes) & (8 * Bytes - 1))
                rop_put<Row, Bytes>(d, pixel_read<Bytes>(pattern + column));
        }
    }
}

// A bit stream, most significant bit first; each row starts at the next unread byte.
template <int Row, int Bytes> void rop_expand_transp(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                                     int, int width, int height)
{
    // Inversion flips the bits and swaps the colour as well: pixels whose source bit is 0 are then
    // painted with the background colour, and the others stay untouched.
    const bool invert = s->blt_mode_ext & CIRRUS_BLTMODEEXT_COLOREXPINV;
    const uint8_t k = invert ? 0xff : 0;
    const uint32_t col = invert ? s->blt_bg : s->blt_fg;
    const int dst_skip = rop_dst_skip(s, true, true, Bytes), src_skip = rop_src_skip(s, true, Bytes);
    for (int y = 0; y < height; y++, dst += dst_pitch) {
        unsigned mask = 0x80u >> src_skip;
        // A row takes its first byte even if the skip leaves no pixel to draw, so the source still
        // advances by one byte per row.
        unsigned bits = *src++ ^ k;
        uint8_t *d = dst + dst_skip;
        for (int x = dst_skip; x < width; x += Bytes, d += Bytes, mask >>= 1) {
            // The next byte is fetched only when another pixel needs it, so no row reads past its
            // own data: 10 pixels without a skip take exactly 2 bytes.
            if (!mask) {
                mask = 0x80;
                bits = *src++ ^ k;
            }
            if (bits & mask)
                rop_put<Row, Bytes>(d, col);
        }
    }
}

template <int Row, int Bytes> void rop_expand(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch, int,
                                              int width, int height)
{
    // Every pixel is written, indexed by its bit: 0 gives the background, 1 the foreground. The
    // inversion flag is not consulted here.
    const uint32_t colours[2] = {s->blt_bg, s->blt_fg};
    // Both skips come from the same register and stay in step: at 16 bits a value of 3 skips 6
    // destination bytes and starts at mask 0x10, the fourth bit.
    const int dst_skip = rop_dst_skip(s, true, false, Bytes), src_skip = rop_src_skip(s, false, Bytes);
    for (int y = 0; y < height; y++, dst += dst_pitch) {
        unsigned mask = 0x80u >> src_skip;
        unsigned bits = *src++;
        uint8_t *d = dst + dst_skip;
        for (int x = dst_skip; x < width; x += Bytes, d += Bytes, mask >>= 1) {
            if (!mask) {
                mask = 0x80;
                bits = *src++;
            }
            rop_put<Row, Bytes>(d, colours[(bits & mask) ? 1 : 0]);
        }
    }
}

// An 8-byte pattern of bits, one byte per row. A 24-bit byte skip of 24 or more names a first
// bit before bit 0: it wraps within the byte as the following bits do.
template <int Row, int Bytes> void rop_expand_pattern_transp(CirrusState *s, uint8_t *dst, const uint8_t *src,
                                                             int dst_pitch, int, int width, int height)
{
    const bool invert = s->blt_mode_ext & CIRRUS_BLTMODEEXT_COLOREXPINV;
    const uint8_t k = invert ? 0xff : 0;
    const uint32_t col = invert ? s->blt_bg : s->blt_fg;
    const int dst_skip = rop_dst_skip(s, true, true, Bytes), src_skip = rop_src_skip(s, true, Bytes);
    unsigned py = s->blt_src_addr & 7;
    for (int y = 0; y < height; y++, dst += dst_pitch, py = (py + 1) & 7) {
        unsigned bits = src[py] ^ k;
        // q is the bit number of the first pixel, counted down and wrapped at each step, so the
        // same byte repeats every 8 pixels. A source skip of 2 starts at bit 5.
        unsigned q = unsigned(7 - src_skip) & 7;
        uint8_t *d = dst + dst_skip;
        for (int x = dst_skip; x < width; x += Bytes, d += Bytes, q = (q - 1) & 7)
            if ((bits >> q) & 1)
                rop_put<Row, Bytes>(d, col);
    }
}

template <int Row, int Bytes> void rop_expand_pattern(CirrusState *s, uint8_t *dst, const uint8_t *src, int dst_pitch,
                                                      int, int width, int height)
{
    const uint32_t colours[2] = {s->blt_bg, s->blt_fg};
    const int dst_skip = rop_dst_skip(s, true, false, Bytes), src_skip = rop_src_skip(s, false, Bytes);
    unsigned py = s->blt_src_addr & 7;
    for (int y = 0; y < height; y++, dst += dst_pitch, py = (py + 1) & 7) {
        // Unlike the bit stream, src does not advance; py alone picks the byte, so a tall
        // rectangle repeats the pattern every 8 rows.
        unsigned bits = src[py];
        unsigned q = unsigned(7 - src_skip) & 7;
        uint8_t *d = dst + dst_skip;
        for (int x = dst_skip; x < width; x += Bytes, d += Bytes, q = (q - 1) & 7)
            rop_put<Row, Bytes>(d, colours[(bits >> q) & 1]);
    }
}

template <int Row, int Bytes> void rop_solid_fill(CirrusState *s, uint8_t *dst, int dst_pitch, int width, int height)
{
    // Solid fills ignore the skip register and start at the first byte of each row.
    const uint32_t col = s->blt_fg;
    for (int y = 0; y < height; y++, dst += dst_pitch) {
        uint8_t *d = dst;
        for (int x = 0; x < width; x += Bytes, d += Bytes)
            rop_put<Row, Bytes>(d, col);
    }
}

// The tables, row by row; row 2 holds the members that do nothing. Each variant names its
// member for a row (and depth) so that one builder makes every table.
struct CopyFwd { template <int R, int> static constexpr CirrusRop fn = rop_copy_fwd<R>; };
// The unnamed second parameter is the depth, which plain copies do not use; it is there so that
// row_of can instantiate every variant alike.
struct CopyBkwd { template <int R, int> static constexpr CirrusRop fn = rop_copy_bkwd<R>; };
struct CopyTranspFwd {
    // B is the column number plus one: the first column compares an 8-bit key, the second a 16-bit
    // one.
    template <int R, int B> static constexpr CirrusRop fn = B == 1 ? rop_copy_transp8_fwd<R> : rop_copy_transp16_fwd<R>;
};
struct CopyTranspBkwd {
    template <int R, int B>
    static constexpr CirrusRop fn = B == 1 ? rop_copy_transp8_bkwd<R> : rop_copy_transp16_bkwd<R>;
};
struct PatternFill { template <int R, int B> static constexpr CirrusRop fn = rop_pattern_fill<R, B>; };
struct ExpandTransp { template <int R, int B> static constexpr CirrusRop fn = rop_expand_transp<R, B>; };
struct Expand { template <int R, int B> static constexpr CirrusRop fn = rop_expand<R, B>; };
struct ExpandPatternTransp { template <int R, int B> static constexpr CirrusRop fn = rop_expand_pattern_transp<R, B>; };
struct ExpandPattern { template <int R, int B> static constexpr CirrusRop fn = rop_expand_pattern<R, B>; };
struct SolidFill { template <int R, int B> static constexpr CirrusFill fn = rop_solid_fill<R, B>; };

template <class V, typename T, int R, size_t N, size_t... B> constexpr std::array<T, N> row_of(T nop, std::index_sequence<B...>)
{
    // Column B serves pixels of B + 1 bytes. For row 2 the pack only repeats nop, and the
    // variant's own member is never instantiated.
    if constexpr (R == ROP_NOP_ROW)
        return {((void)B, nop)...};
    else
        return {V::template fn<R, int(B) + 1>...};
}

template <class V, typename T, size_t N, size_t... R>
constexpr std::array<std::array<T, N>, ROP_ROWS> table_of(T nop, std::index_sequence<R...>)
{
    return {row_of<V, T, int(R), N>(nop, std::make_index_sequence<N>())...};
}

template <class V, size_t N> constexpr auto rop_table = table_of<V, CirrusRop, N>(rop_nop, std::make_index_sequence<ROP_ROWS>());

template <class V> constexpr std::array<CirrusRop, ROP_ROWS> rop_row_table()
{
    // Plain copies are the same at every depth, so their one-column table is flattened and callers
    // index it by row alone.
    std::array<CirrusRop, ROP_ROWS> t{};
    for (int r = 0; r < ROP_ROWS; r++)
        t[r] = rop_table<V, 1>[r][0];
    return t;
}

}  // namespace

// A raster operation code indexes this to get a row, and the row then indexes any of the tables
// below. In tables with four columns the second index is bytes per pixel minus one.
const uint8_t *const rop_code_to_row = code_to_row.data();
const RopTable rop_copy_fwd_table = rop_row_table<CopyFwd>();
const RopTable rop_copy_bkwd_table = rop_row_table<CopyBkwd>();
const RopTable2 rop_copy_transp_fwd_table = rop_table<CopyTranspFwd, 2>;
const RopTable2 rop_copy_transp_bkwd_table = rop_table<CopyTranspBkwd, 2>;
const RopTable4 rop_pattern_fill_table = rop_table<PatternFill, 4>;
const RopTable4 rop_expand_transp_table = rop_table<ExpandTransp, 4>;
const RopTable4 rop_expand_table = rop_table<Expand, 4>;
const RopTable4 rop_expand_pattern_transp_table = rop_table<ExpandPatternTransp, 4>;
const RopTable4 rop_expand_pattern_table = rop_table<ExpandPattern, 4>;
// Fills take no source and so have another function type; that is why this calls table_of directly
// instead of using rop_table, which is fixed to CirrusRop.
const FillTable4 rop_solid_fill_table = table_of<SolidFill, CirrusFill, 4>(rop_fill_nop, std::make_index_sequence<ROP_ROWS>());

int rop_row_extent(int width, int skip, int bytes)
{
    // The result is how many bytes from the row's start the loops above can reach, with a partial
    // last pixel counted whole: width 10, skip 3 and 3 bytes per pixel give 3 + 9 = 12.
    if (width <= skip)
        return 0;
    return skip + (width - skip + bytes - 1) / bytes * bytes;
}

int rop_dst_skip(const CirrusState *s, bool expansion, bool transparent, int bytes)
{
    unsigned gr2f = s->vga.gr[0x2f];
    // At 24 bits the field is a byte count, except for opaque expansion, where it counts pixels as
    // at other depths. A value of 5 gives 5 bytes in the first case, 15 in the second, and 20 at
    // 32 bits.
    if (bytes == 3 && (!expansion || transparent))
        return int(gr2f & 0x1f);
    return int(gr2f & 7) * bytes;
}

int rop_src_skip(const CirrusState *s, bool transparent, int bytes)
{
    unsigned gr2f = s->vga.gr[0x2f];
    // This must match rop_dst_skip, which returns bytes for transparent 24-bit expansion: a value
    // of 12 skips 12 destination bytes and 12 / 3 = 4 source bits, the same four pixels.
    if (bytes == 3 && transparent)
        return int(gr2f & 0x1f) / 3;
    return int(gr2f & 7);
}
