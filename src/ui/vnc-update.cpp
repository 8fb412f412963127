// VNC framebuffer updates: the guest and client dirty maps, the server's own copy of the picture,
// the adaptive refresh timer, FramebufferUpdate with runs of dirty columns, CopyRect and the
// desktop-size and WMVi announcements on a resize.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/timer.h"
#include "ui/console.h"
#include "ui/text-console.h"
#include "ui/vnc-int.h"

namespace {

// The part of a surface the dirty maps cover: larger pictures are clipped to it.
int vnc_width(const PixelSurface *s) { return std::min<int>(s->width, VNC_MAX_WIDTH); }
int vnc_height(const PixelSurface *s) { return std::min<int>(s->height, VNC_MAX_HEIGHT); }

// Columns of 16 pixels, the last one partial when the width is not a multiple of 16.
int vnc_columns(int width) { return (width + 15) / 16; }

void vnc_set_columns(uint32_t *row, int columns)
{
    memset(row, 0, sizeof(uint32_t) * VNC_DIRTY_WORDS);
    for (int k = 0; k < columns; k++)
        vnc_set_bit(row, k);
}

void vnc_dirty_all(VncDirtyMap map)
{
    memset(map, 0xff, sizeof(VncDirtyMap));
}

} // namespace

void vnc_dpy_update(DisplayHub *hub, int x, int y, int w, int h)
{
    VncServer *vd = vnc_server_of(hub);
    if (!vd || !vd->guest)
        return;
    int width = vnc_width(vd->guest), height = vnc_height(vd->guest);
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    w += x % 16;
    x -= x % 16;
    x = std::min(x, width);
    y = std::min(y, height);
    w = std::min(x + w, width) - x;
    h = std::min(y + h, height);
    for (; y < h; y++)
        for (int i = 0; i < w; i += 16)
            vnc_set_bit(vd->guest_dirty[y], (x + i) / 16);
}

int vnc_refresh_server_surface(VncServer *vd)
{
    if (!vd->guest || !vd->server)
        return 0;
    PixelSurface *guest = vd->guest, *server = vd->server;
    int width = std::min(vnc_width(guest), vnc_width(server));
    int height = std::min(vnc_height(guest), vnc_height(server));
    int bpp = guest->pf.bytes_per_pixel;
    int linesize = std::min(guest->linesize, server->linesize);
    int columns = vnc_columns(width);
    int changed = 0;
    for (int y = 0; y < height; y++) {
        uint32_t *row = vd->guest_dirty[y];
        bool any = false;
        for (int k = 0; k < VNC_DIRTY_WORDS && !any; k++)
            any = row[k] != 0;
        if (!any)
            continue;
        uint8_t *gline = guest->data + size_t(y) * size_t(guest->linesize);
        uint8_t *sline = server->data + size_t(y) * size_t(server->linesize);
        for (int c = 0; c < columns; c++) {
            if (!vnc_get_bit(row, c))
                continue;
            vnc_clear_bit(row, c);
            int offset = c * 16 * bpp;
            int len = std::min({16 * bpp, linesize - offset, (width - 16 * c) * bpp});
            if (len <= 0 || !memcmp(gline + offset, sline + offset, size_t(len)))
                continue;
            memcpy(sline + offset, gline + offset, size_t(len));
            for (VncState *vs = vd->clients; vs; vs = vs->next)
                vnc_set_bit(vs->dirty[y], c);
            changed++;
        }
        // Bits beyond the picture are left over from a full invalidation.
        memset(row, 0, sizeof(uint32_t) * VNC_DIRTY_WORDS);
    }
    return changed;
}

void vnc_framebuffer_update_header(VncState *vs, int x, int y, int w, int h, int32_t encoding)
{
    vnc_write_u16(vs, uint16_t(x));
    vnc_write_u16(vs, uint16_t(y));
    vnc_write_u16(vs, uint16_t(w));
    vnc_write_u16(vs, uint16_t(h));
    vnc_write_s32(vs, encoding);
}

void vnc_framebuffer_update_single(VncState *vs, int x, int y, int w, int h, int32_t encoding)
{
    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 0);
    vnc_write_u16(vs, 1);
    vnc_framebuffer_update_header(vs, x, y, w, h, encoding);
}

int vnc_update_client(VncState *vs, int has_dirty)
{
    if (vs->csock == -1) {
        vnc_client_finish(vs);
        return 0;
    }
    if (!vs->need_update)
        return 0;
    if (!vs->audio_cap && !vs->force_update && (vs->output.offset || !has_dirty))
        return 0;
    PixelSurface *server = vs->vd->server;
    if (!server)
        return 0;
    int width = vnc_width(server), height = vnc_height(server);
    int columns = vnc_columns(width);

    vnc_write_u8(vs, 0);
    vnc_write_u8(vs, 0);
    size_t count_at = vs->output.offset;
    vnc_write_u16(vs, 0);

    int n = 0;
    for (int y = 0; y < height; y++) {
        int start = -1;
        for (int x = 0; x <= columns; x++) {
            if (x < columns && vnc_get_bit(vs->dirty[y], x)) {
                vnc_clear_bit(vs->dirty[y], x);
                if (start < 0)
                    start = x;
                continue;
            }
            if (start < 0)
                continue;
            int h = 1;
            while (y + h < height && vnc_get_bit(vs->dirty[y + h], start)) {
                for (int k = start; k < x; k++)
                    vnc_clear_bit(vs->dirty[y + h], k);
                h++;
            }
            // The last column may be partial.
            int w = std::min(16 * x, width) - 16 * start;
            vnc_send_framebuffer_update(vs, 16 * start, y, w, h);
            n++;
            start = -1;
        }
    }
    vs->output.buffer[count_at] = uint8_t(n >> 8);
    vs->output.buffer[count_at + 1] = uint8_t(n);
    vnc_flush(vs);
    vs->force_update = 0;
    return n;
}

void vnc_refresh_soon(VncServer *vd)
{
    vd->timer_interval = 30;
    if (!vd->timer)
        return;
    int64_t soon = clock_read(rt_clock) + 30;
    if (!timer_is_armed(vd->timer) || vd->timer->expiry > soon)
        timer_arm(vd->timer, soon);
}

void vnc_refresh(void *opaque)
{
    auto *vd = static_cast<VncServer *>(opaque);
    console_hw_update();
    int has_dirty = vnc_refresh_server_surface(vd) + vd->copy_dirty;
    vd->copy_dirty = 0;
    int rects = 0;
    for (VncState *vs = vd->clients, *next; vs; vs = next) {
        next = vs->next;
        // A client whose unsent output passes the bound never reads: it is closed.
        if (vs->csock != -1 && vs->output.offset > VNC_OUTPUT_LIMIT)
            vnc_client_error(vs);
        rects += vnc_update_client(vs, has_dirty);
    }
    if (!vd->timer)
        return;
    if (has_dirty && rects) {
        vd->timer_interval = std::max(vd->timer_interval / 2, 30);
    } else {
        vd->timer_interval = std::min(vd->timer_interval + 50, 2000);
    }
    timer_arm(vd->timer, clock_read(rt_clock) + vd->timer_interval);
}

void vnc_framebuffer_update_request(VncState *vs, int incremental, int x, int y, int w, int h)
{
    (void)x;
    PixelSurface *s = vs->ds->surface;
    int height = vnc_height(s);
    if (y > height)
        y = height;
    if (y + h >= height)
        h = height - y;
    vs->need_update = 1;
    if (!incremental) {
        vs->force_update = 1;
        (void)w;
        for (int i = 0; i < h; i++)
            vnc_set_columns(vs->dirty[y + i], vnc_columns(vnc_width(s)));
    }
}

void vnc_dpy_copy(DisplayHub *hub, int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    VncServer *vd = vnc_server_of(hub);
    if (!vd || !vd->server)
        return;
    PixelSurface *server = vd->server;
    int width = vnc_width(server), height = vnc_height(server);
    // A copy reaching out of the covered picture is reported as an update of its target.
    if (src_x < 0 || src_y < 0 || dst_x < 0 || dst_y < 0 || w <= 0 || h <= 0 || src_x + w > width ||
        dst_x + w > width || src_y + h > height || dst_y + h > height) {
        vnc_dpy_update(hub, dst_x, dst_y, w, h);
        return;
    }
    vnc_refresh_server_surface(vd);
    for (VncState *vs = vd->clients, *next; vs; vs = next) {
        next = vs->next;
        if (vnc_has_feature(vs, VNC_FEATURE_COPYRECT)) {
            vs->force_update = 1;
            vnc_update_client(vs, 1);
        }
    }

    int bpp = server->pf.bytes_per_pixel;
    int pitch = server->linesize;
    int y = 0, inc = 1;
    if (src_y < dst_y) {
        y = h - 1;
        inc = -1;
    }
    int s = 16 - dst_x % 16;
    int l = w - s;
    if (l >= 0)
        l = w - l % 16;
    for (int i = 0; i < h; i++, y += inc) {
        uint8_t *src_row = server->data + size_t(src_y + y) * pitch + size_t(src_x) * bpp;
        uint8_t *dst_row = server->data + size_t(dst_y + y) * pitch + size_t(dst_x) * bpp;
        // Chunks aligned to the destination's 16-pixel columns.
        for (int x = 0; x < w;) {
            int cw;
            if (l < 0)
                cw = w;
            else if (x == 0)
                cw = s;
            else if (x < l)
                cw = 16;
            else
                cw = w - l;
            if (cw <= 0)
                break;
            if (memcmp(dst_row + size_t(x) * bpp, src_row + size_t(x) * bpp, size_t(cw) * bpp)) {
                memmove(dst_row + size_t(x) * bpp, src_row + size_t(x) * bpp, size_t(cw) * bpp);
                for (VncState *vs = vd->clients; vs; vs = vs->next) {
                    if (!vnc_has_feature(vs, VNC_FEATURE_COPYRECT)) {
                        vnc_set_bit(vs->dirty[dst_y + y], (dst_x + x) / 16);
                        vd->copy_dirty++;
                    }
                }
            }
            x += cw;
        }
    }

    for (VncState *vs = vd->clients; vs; vs = vs->next) {
        if (vs->csock == -1 || !vnc_has_feature(vs, VNC_FEATURE_COPYRECT))
            continue;
        vnc_framebuffer_update_single(vs, dst_x, dst_y, w, h, VNC_ENCODING_COPYRECT);
        vnc_write_u16(vs, uint16_t(src_x));
        vnc_write_u16(vs, uint16_t(src_y));
        vnc_flush(vs);
    }
}

void vnc_dpy_resize(DisplayHub *hub)
{
    VncServer *vd = vnc_server_of(hub);
    if (!vd)
        return;
    PixelSurface *surface = hub->surface;
    if (!vd->server)
        vd->server = mem_new_zeroed<PixelSurface>();
    else
        mem_free(vd->server->data);
    *vd->server = *surface;
    vd->server->flags = SURFACE_OWNS_DATA;
    vd->server->data = static_cast<uint8_t *>(
        mem_alloc_zeroed(std::max<size_t>(size_t(surface->linesize) * size_t(std::max(surface->height, 0)), 1)));

    int size_changed = 1;
    if (!vd->guest) {
        vd->guest = mem_new_zeroed<PixelSurface>();
    } else {
        if (vd->guest->pf.bytes_per_pixel != surface->pf.bytes_per_pixel)
            console_color_init(hub);
        size_changed = vd->guest->width != surface->width || vd->guest->height != surface->height;
    }
    *vd->guest = *surface;
    vnc_dirty_all(vd->guest_dirty);

    for (VncState *vs = vd->clients; vs; vs = vs->next) {
        if (vs->csock == -1)
            continue;
        if (vnc_has_feature(vs, VNC_FEATURE_WMVI)) {
            vnc_framebuffer_update_single(vs, 0, 0, surface->width, surface->height, VNC_ENCODING_WMVi);
            vnc_pixel_format_message(vs);
            vnc_flush(vs);
        } else {
            vnc_set_pixel_conversion(vs);
        }
        if (size_changed && vs->csock != -1 && vnc_has_feature(vs, VNC_FEATURE_RESIZE)) {
            vnc_framebuffer_update_single(vs, 0, 0, surface->width, surface->height, VNC_ENCODING_DESKTOPRESIZE);
            vnc_flush(vs);
        }
        vnc_dirty_all(vs->dirty);
    }
}
