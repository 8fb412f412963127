// VNC encodings: raw, hextile (six tile encoders: display depth x copy or converted colours) and
// zlib, the two pixel writers with the conversion into a client's pixel format, the pixel format
// the server announces and a client's SetPixelFormat.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "core/cutils.h"
#include "ui/console.h"
#include "ui/vnc-int.h"

namespace {

// A display pixel converted to the client's format, as the client's bytes.
int vnc_convert_pixel(const VncState *vs, uint8_t *buf, uint32_t v)
{
    // The source layout comes from vs->ds->surface although the pixels are read from
    // vs->vd->server, so both must share one format. Each channel is masked, moved to bit 0 and
    // scaled by the two bit counts. Take 0x00ff8000 going to 16 bits with 5, 6 and 5 bits at
    // shifts 11, 5 and 0: red is 255 << 5 >> 8 = 31, green 128 << 6 >> 8 = 32, blue 0, giving
    // 0xfc00, stored little endian as 00 fc.
    const PixelLayout &d = vs->ds->surface->pf;
    const PixelLayout &c = vs->clientds.pf;
    // The shifts come from the client and may be as large as 255; modulo 32 keeps them defined.
    uint8_t r = uint8_t(((((v & d.rmask) >> (d.rshift % 32)) << (c.rbits % 32)) >> (d.rbits % 32)));
    uint8_t g = uint8_t(((((v & d.gmask) >> (d.gshift % 32)) << (c.gbits % 32)) >> (d.gbits % 32)));
    uint8_t b = uint8_t(((((v & d.bmask) >> (d.bshift % 32)) << (c.bbits % 32)) >> (d.bbits % 32)));
    uint32_t out = (uint32_t(r) << (c.rshift % 32)) | (uint32_t(g) << (c.gshift % 32)) | (uint32_t(b) << (c.bshift % 32));
    bool big = vs->clientds.flags & SURFACE_BIG_ENDIAN;
    switch (c.bytes_per_pixel) {
    case 1: buf[0] = uint8_t(out); return 1;
    case 2:
        if (big) {
            buf[0] = uint8_t(out >> 8);
            buf[1] = uint8_t(out);
        } else {
            buf[0] = uint8_t(out);
            buf[1] = uint8_t(out >> 8);
        }
        return 2;
    default:
        for (int i = 0; i < 4; i++)
            buf[i] = uint8_t(out >> (big ? 24 - 8 * i : 8 * i));
        return 4;
    }
}

// The largest subrectangle data of a 16x16 tile: 256 subrectangles of a 4-byte colour and two bytes.
constexpr int HEXTILE_DATA_MAX = 256 * (4 + 2);

// One hextile tile of display pixels of type T; with Generic the subrectangle colours are
// converted to the client's format, else copied.
template <typename T, bool Generic>
void vnc_hextile_tile(VncState *vs, int x, int y, int w, int h, void *last_bg_, void *last_fg_, int *has_bg,
                      int *has_fg)
{
    // Classifies the tile as one, two or more colours, gathers its subrectangles in data, then
    // writes flags, colours and data in protocol order. T must match the display's pixel size and
    // Generic the writer in vs->write_pixels; w and h may not exceed 16, as positions and sizes
    // are packed into four bits.
    PixelSurface *server = vs->vd->server;
    auto *last_bg = static_cast<T *>(last_bg_);
    auto *last_fg = static_cast<T *>(last_fg_);
    const uint8_t *base = server->data + size_t(y) * server->linesize + size_t(x) * sizeof(T);
    auto row = [&](int j) { return reinterpret_cast<const T *>(base + size_t(j) * server->linesize); };

    T bg = 0, fg = 0;
    // n_colors stops at 3, which stands for more than two. The counts start after a second colour
    // has turned up; they decide which colour becomes the background, which changes the size of
    // the tile but not the picture.
    int n_colors = 0, bg_count = 0, fg_count = 0;
    for (int j = 0; j < h; j++) {
        const T *irow = row(j);
        for (int i = 0; i < w; i++) {
            T v = irow[i];
            switch (n_colors) {
            case 0:
                bg = v;
                n_colors = 1;
                break;
            case 1:
                if (v != bg) {
                    fg = v;
                    n_colors = 2;
                }
                break;
            case 2:
                if (v == bg)
                    bg_count++;
                else if (v == fg)
                    fg_count++;
                else
                    n_colors = 3;
                break;
            default: break;
            }
        }
        if (n_colors > 2)
            break;
    }
    if (n_colors > 1 && fg_count > bg_count) {
        T t = fg;
        fg = bg;
        bg = t;
    }

    uint8_t flags = 0;
    // The client remembers both colours from tile to tile, so a colour is sent when it is unknown
    // there or has changed. last_bg and last_fg hold display pixels; conversion happens when they
    // are written.
    if (!*has_bg || *last_bg != bg) {
        flags |= VNC_HEXTILE_BACKGROUND;
        *has_bg = 1;
        *last_bg = bg;
    }
    if (n_colors < 3 && (!*has_fg || *last_fg != fg)) {
        flags |= VNC_HEXTILE_FOREGROUND;
        *has_fg = 1;
        *last_fg = fg;
    }

    uint8_t data[HEXTILE_DATA_MAX];
    int n_data = 0, n_subtiles = 0;
    if (n_colors == 2) {
        flags |= VNC_HEXTILE_ANY_SUBRECTS;
        for (int j = 0; j < h; j++) {
            const T *irow = row(j);
            for (int i = 0; i < w;) {
                if (irow[i] != fg) {
                    i++;
                    continue;
                }
                int start = i;
                while (i < w && irow[i] == fg)
                    i++;
                // The first byte packs x and y, the second width - 1 and height - 1, and a run is
                // one row high. Columns 3 to 7 of row 2 give 0x32 and 0x40.
                data[n_data++] = uint8_t(start << 4 | j);
                data[n_data++] = uint8_t((i - start - 1) << 4);
                n_subtiles++;
            }
        }
    } else if (n_colors == 3) {
        // Each run carries its own colour, so no foreground is sent, and the client's foreground
        // counts as unknown for the next tile.
        flags |= VNC_HEXTILE_ANY_SUBRECTS | VNC_HEXTILE_SUBRECTS_COLOURED;
        *has_fg = 0;
        for (int j = 0; j < h; j++) {
            const T *irow = row(j);
            for (int i = 0; i < w;) {
                if (irow[i] == bg) {
                    i++;
                    continue;
                }
                int start = i;
                T colour = irow[i];
                while (i < w && irow[i] == colour)
                    i++;
                // This colour goes into data without passing through vs->write_pixels, so a
                // conversion has to happen here.
                if (Generic) {
                    n_data += vnc_convert_pixel(vs, data + n_data, colour);
                } else {
                    memcpy(data + n_data, &colour, sizeof(T));
                    n_data += int(sizeof(T));
                }
                data[n_data++] = uint8_t(start << 4 | j);
                data[n_data++] = uint8_t((i - start - 1) << 4);
                n_subtiles++;
            }
        }
        // Subrectangles larger than the raw tile: the tile goes raw.
        if (n_data > w * h * int(sizeof(T))) {
            // Raw replaces the other flags, and both colours count as unknown afterwards because
            // they do not carry over a raw tile. A 16x16 tile of 32-bit pixels is 1024 bytes; with
            // 6 bytes for each copied run, 170 runs (1020 bytes) stay as subrectangles and 171
            // (1026) go raw.
            flags = VNC_HEXTILE_RAW;
            *has_bg = 0;
            *has_fg = 0;
        }
    }

    vnc_write_u8(vs, flags);
    if (flags & VNC_HEXTILE_RAW) {
        for (int j = 0; j < h; j++)
            vs->write_pixels(vs, row(j), w * int(sizeof(T)));
        return;
    }
    if (flags & VNC_HEXTILE_BACKGROUND)
        vs->write_pixels(vs, last_bg, sizeof(T));
    if (flags & VNC_HEXTILE_FOREGROUND)
        vs->write_pixels(vs, last_fg, sizeof(T));
    if (flags & VNC_HEXTILE_ANY_SUBRECTS) {
        // The count fits in one byte: runs leave out the background, which covers at least one of
        // at most 256 pixels, so there are 255 runs at most.
        vnc_write_u8(vs, uint8_t(n_subtiles));
        vnc_write(vs, data, size_t(n_data));
    }
}

VncHextileTile vnc_hextile_tile_for(int bits_per_pixel, bool generic)
{
    switch (bits_per_pixel) {
    case 8: return generic ? vnc_hextile_tile<uint8_t, true> : vnc_hextile_tile<uint8_t, false>;
    case 16: return generic ? vnc_hextile_tile<uint16_t, true> : vnc_hextile_tile<uint16_t, false>;
    case 32: return generic ? vnc_hextile_tile<uint32_t, true> : vnc_hextile_tile<uint32_t, false>;
    default: return nullptr;
    }
}

const uint8_t *vnc_server_pixels(VncState *vs, int x, int y)
{
    PixelSurface *s = vs->vd->server;
    return s->data + size_t(y) * s->linesize + size_t(x) * s->pf.bytes_per_pixel;
}

void vnc_send_raw(VncState *vs, int x, int y, int w, int h)
{
    int bpp = vs->vd->server->pf.bytes_per_pixel;
    // Rows are written one at a time because linesize may be larger than w pixels.
    for (int i = 0; i < h; i++)
        vs->write_pixels(vs, vnc_server_pixels(vs, x, y + i), w * bpp);
}

void vnc_send_hextile(VncState *vs, int x, int y, int w, int h)
{
    // The colour memory lasts for one rectangle and is shared by its tiles, so they must be sent
    // in this order. Four bytes hold the widest pixel. A 40x20 rectangle splits into columns of
    // 16, 16 and 8 and rows of 16 and 4, six tiles in all.
    uint8_t last_bg[4] = {}, last_fg[4] = {};
    int has_bg = 0, has_fg = 0;
    for (int j = y; j < y + h; j += 16)
        for (int i = x; i < x + w; i += 16)
            vs->send_hextile_tile(vs, i, j, std::min(16, x + w - i), std::min(16, y + h - j), last_bg, last_fg,
                                  &has_bg, &has_fg);
}

void *vnc_zlib_alloc(void *, unsigned items, unsigned size)
{
    // Rounds up to a multiple of 16, so 20 bytes become 32. The product is taken in size_t because
    // two unsigned factors could wrap in 32 bits.
    size_t bytes = (size_t(items) * size + 15) & ~size_t(15);
    return mem_alloc_zeroed(bytes);
}

void vnc_zlib_free(void *, void *block) { mem_free(block); }

// Compresses the raw data collected in the zlib buffer onto the output; the bytes produced, or -1.
long vnc_zlib_stop(VncState *vs)
{
    z_stream *zstream = &vs->zlib_stream[0];
    // opaque doubles as the mark of an initialised stream, which works because vnc_zlib_alloc and
    // vnc_zlib_free ignore it. The stream lives on from one rectangle to the next, so later data
    // can refer back to earlier data, and the compression level stays as set here until
    // vnc_zlib_end.
    if (!zstream->opaque) {
        zstream->zalloc = vnc_zlib_alloc;
        zstream->zfree = vnc_zlib_free;
        if (deflateInit2(zstream, vs->tight_compression, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            fprintf(stderr, "VNC: error initializing zlib\n");
            return -1;
        }
        zstream->opaque = vs;
    }
    // total_out runs over the stream's whole life, so this rectangle's share is the difference
    // from here.
    uLong previous_out = zstream->total_out;
    zstream->next_in = vs->zlib.buffer;
    zstream->avail_in = uInt(vs->zlib.offset);
    zstream->data_type = Z_BINARY;
    // The bound is for one finished stream; a sync flush adds a few bytes more.
    vnc_buffer_reserve(&vs->output, deflateBound(zstream, uLong(vs->zlib.offset)) + 64);
    bool again = false;
    do {
        // output.offset does not yet count the compressed bytes; vnc_send_zlib adds them at the
        // end. Until then the write position is worked out by hand.
        zstream->next_out = vnc_buffer_end(&vs->output) + (zstream->total_out - previous_out);
        zstream->avail_out = uInt(vs->output.capacity - vs->output.offset - (zstream->total_out - previous_out));
        // A sync flush brings out everything up to a byte boundary, so the client can decode this
        // rectangle at once while the stream stays open. A completely filled output may mean that
        // more is waiting, hence the loop.
        int ret = deflate(zstream, Z_SYNC_FLUSH);
        // A second call after output that fitted exactly has nothing left to do.
        if (ret != Z_OK && !(again && ret == Z_BUF_ERROR)) {
            fprintf(stderr, "VNC: error during zlib compression\n");
            return -1;
        }
        if (zstream->avail_out == 0) {
            // Room ran out: grow the output past what was produced and go on.
            size_t produced = zstream->total_out - previous_out;
            // The offset is moved past the produced bytes so that vnc_buffer_reserve counts them
            // as used and finds room behind them, then it is moved back.
            vs->output.offset += produced;
            vnc_buffer_reserve(&vs->output, 4096);
            vs->output.offset -= produced;
            again = true;
        }
    } while (zstream->avail_out == 0);
    return long(zstream->total_out - previous_out);
}

void vnc_send_zlib(VncState *vs, int x, int y, int w, int h)
{
    // Kept as an offset because the buffer may move when it grows. The length goes out as 0 first
    // and is patched at the end, high byte first: 0x1234 bytes give 00 00 12 34.
    size_t length_at = vs->output.offset;
    vnc_write_u32(vs, 0);
    // The raw lines go into the zlib buffer, through the client's pixel format.
    vnc_buffer_reset(&vs->zlib);
    // The pixel writers append to vs->output, so the zlib buffer takes its place while the raw
    // rows are collected. Nothing may flush in between, or uncompressed pixels would reach the
    // client. On the way back vs->zlib takes the buffer as it has grown, and zlib_tmp is emptied
    // so that each buffer has one holder.
    vs->zlib_tmp = vs->output;
    vs->output = vs->zlib;
    vnc_send_raw(vs, x, y, w, h);
    vs->zlib = vs->output;
    vs->output = vs->zlib_tmp;
    vs->zlib_tmp = VncBuffer{};
    long produced = vnc_zlib_stop(vs);
    if (produced < 0)
        return;
    vs->output.offset += size_t(produced);
    uint8_t *p = vs->output.buffer + length_at;
    p[0] = uint8_t(produced >> 24);
    p[1] = uint8_t(produced >> 16);
    p[2] = uint8_t(produced >> 8);
    p[3] = uint8_t(produced);
}

bool pixel_layout_equal(const PixelLayout &a, const PixelLayout &b)
{
    return a.bits_per_pixel == b.bits_per_pixel && a.bytes_per_pixel == b.bytes_per_pixel && a.depth == b.depth &&
           a.rmask == b.rmask && a.gmask == b.gmask && a.bmask == b.bmask && a.amask == b.amask &&
           a.rshift == b.rshift && a.gshift == b.gshift && a.bshift == b.bshift && a.ashift == b.ashift &&
           a.rmax == b.rmax && a.gmax == b.gmax && a.bmax == b.bmax && a.amax == b.amax && a.rbits == b.rbits &&
           a.gbits == b.gbits && a.bbits == b.bbits && a.abits == b.abits;
}

} // namespace

// Clearing the stream also resets opaque, so the next zlib rectangle starts a new one with the
// compression level then set. Without a started stream it does nothing.
void vnc_zlib_end(VncState *vs)
{
    z_stream *zstream = &vs->zlib_stream[0];
    if (zstream->opaque) {
        deflateEnd(zstream);
        *zstream = z_stream{};
    }
}

void vnc_write_pixels_copy(VncState *vs, const void *pixels, int size) { vnc_write(vs, pixels, size_t(size)); }

// size counts bytes of display pixels, not of client pixels. They are converted in batches of 16,
// which fill buf at 4 bytes each: 20 pixels going to a 16-bit client are written as 32 and then 8
// bytes.
void vnc_write_pixels_generic(VncState *vs, const void *pixels, int size)
{
    int bpp = vs->ds->surface->pf.bytes_per_pixel;
    if (bpp != 1 && bpp != 2 && bpp != 4) {
        fprintf(stderr, "vnc_write_pixels_generic: VncState color depth not supported\n");
        return;
    }
    uint8_t buf[4 * 16];
    const auto *src = static_cast<const uint8_t *>(pixels);
    int count = size / bpp;
    for (int i = 0; i < count;) {
        int n = 0;
        for (int k = 0; k < 16 && i < count; k++, i++) {
            uint32_t v;
            if (bpp == 4) {
                uint32_t t;
                memcpy(&t, src + 4 * i, 4);
                v = t;
            } else if (bpp == 2) {
                uint16_t t;
                memcpy(&t, src + 2 * i, 2);
                v = t;
            } else {
                v = src[i];
            }
            n += vnc_convert_pixel(vs, buf + n, v);
        }
        vnc_write(vs, buf, size_t(n));
    }
}

// The header has to name the encoding really used, so it is written only after the choice is made;
// an encoding not handled here ends up as raw.
void vnc_send_framebuffer_update(VncState *vs, int x, int y, int w, int h)
{
    switch (vs->vnc_encoding) {
    case VNC_ENCODING_HEXTILE:
        // Display depths without a tile encoder are sent raw.
        if (vs->send_hextile_tile) {
            vnc_framebuffer_update_header(vs, x, y, w, h, VNC_ENCODING_HEXTILE);
            vnc_send_hextile(vs, x, y, w, h);
            return;
        }
        break;
    case VNC_ENCODING_ZLIB:
        vnc_framebuffer_update_header(vs, x, y, w, h, VNC_ENCODING_ZLIB);
        vnc_send_zlib(vs, x, y, w, h);
        return;
    default: break;
    }
    vnc_framebuffer_update_header(vs, x, y, w, h, VNC_ENCODING_RAW);
    vnc_send_raw(vs, x, y, w, h);
}

// The writer and the tile encoder are chosen together, because a tile sends its background through
// write_pixels but converts coloured subrectangles itself. Plain copying needs the same byte order
// and an identical layout. Call it again once clientds or the display's format has changed.
void vnc_set_pixel_conversion(VncState *vs)
{
    const PixelSurface *display = vs->ds->surface;
    bool copy = (vs->clientds.flags & SURFACE_BIG_ENDIAN) == (display->flags & SURFACE_BIG_ENDIAN) &&
                pixel_layout_equal(vs->clientds.pf, display->pf);
    vs->write_pixels = copy ? vnc_write_pixels_copy : vnc_write_pixels_generic;
    if (VncHextileTile tile = vnc_hextile_tile_for(display->pf.bits_per_pixel, !copy))
        vs->send_hextile_tile = tile;
}

void vnc_pixel_format_message(VncState *vs)
{
    const PixelSurface *display = vs->ds->surface;
    const PixelLayout &pf = display->pf;
    uint8_t msg[16] = {pf.bits_per_pixel, pf.depth, 0, 1,
                       0, pf.rmax, 0, pf.gmax, 0, pf.bmax,
                       pf.rshift, pf.gshift, pf.bshift, 0, 0, 0};
    vnc_write(vs, msg, sizeof(msg));
    // Until the client asks for something else, its format is the display's, so pixels are copied.
    // The ownership flag is dropped because this copy merely describes the surface; its data still
    // belongs to the display.
    vs->clientds = *display;
    vs->clientds.flags &= ~SURFACE_OWNS_DATA;
    vs->write_pixels = vnc_write_pixels_copy;
    if (VncHextileTile tile = vnc_hextile_tile_for(pf.bits_per_pixel, false))
        vs->send_hextile_tile = tile;
}

void vnc_set_pixel_format(VncState *vs, int bits_per_pixel, int depth, int big_endian_flag, int true_color_flag,
                          int red_max, int green_max, int blue_max, int red_shift, int green_shift, int blue_shift)
{
    (void)depth;
    // Colour maps are not supported; nor are pixels of other sizes, which no writer produces.
    if (!true_color_flag || (bits_per_pixel != 8 && bits_per_pixel != 16 && bits_per_pixel != 32)) {
        vnc_client_error(vs);
        return;
    }
    vs->clientds = vs->vd->guest ? *vs->vd->guest : *vs->ds->surface;
    PixelLayout &pf = vs->clientds.pf;
    pf.rmax = uint8_t(red_max);
    pf.gmax = uint8_t(green_max);
    pf.bmax = uint8_t(blue_max);
    // A channel maximum has the form 2^n - 1, so its set bits give the channel's width: 31 gives
    // 5, 63 gives 6 and 255 gives 8. vnc_convert_pixel scales by these widths.
    pf.rbits = uint8_t(__builtin_popcount(unsigned(red_max) & 0xffff));
    pf.gbits = uint8_t(__builtin_popcount(unsigned(green_max) & 0xffff));
    pf.bbits = uint8_t(__builtin_popcount(unsigned(blue_max) & 0xffff));
    pf.rshift = uint8_t(red_shift);
    pf.gshift = uint8_t(green_shift);
    pf.bshift = uint8_t(blue_shift);
    pf.rmask = pf.gmask = pf.bmask = 0;
    pf.bits_per_pixel = uint8_t(bits_per_pixel);
    pf.bytes_per_pixel = uint8_t(bits_per_pixel / 8);
    pf.depth = uint8_t(bits_per_pixel == 32 ? 24 : bits_per_pixel);
    vs->clientds.flags = big_endian_flag ? SURFACE_BIG_ENDIAN : 0;
    // This compares the finished clientds, flags included, so it has to follow the assignments
    // above. The redraw after it is needed because what the client already shows was sent in the
    // old format.
    vnc_set_pixel_conversion(vs);
    console_hw_invalidate();
    console_hw_update();
}
