// Screen dumps: a listener that writes the display's surface at the next full redraw, and the
// binary PPM writer that the VMware adapter shares.
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "core/error.h"
#include "hw/display/vga.h"
#include "ui/console.h"
#include "ui/display.h"

int ppm_write_surface(const char *filename, PixelSurface *surface)
{
    FILE *f = fopen(filename, "wb");
    if (!f)
        return -1;
    const PixelLayout &pf = surface->pf;
    int ok = fprintf(f, "P6\n%d %d\n%d\n", surface->width, surface->height, 255) > 0;
    size_t row_bytes = size_t(surface->width > 0 ? surface->width : 0) * 3;
    uint8_t *row = static_cast<uint8_t *>(mem_alloc(row_bytes ? row_bytes : 1));
    const uint8_t *line = surface->data;
    for (int y = 0; ok && y < surface->height; y++, line += surface->linesize) {
        const uint8_t *p = line;
        uint8_t *o = row;
        for (int x = 0; x < surface->width; x++, p += pf.bytes_per_pixel) {
            uint32_t v;
            if (pf.bits_per_pixel == 32) {
                memcpy(&v, p, 4);
            } else if (pf.bytes_per_pixel == 2) {
                uint16_t h;
                memcpy(&h, p, 2);
                v = h;
            } else {
                v = *p;
            }
            *o++ = uint8_t(((v >> pf.rshift) & pf.rmax) * 256 / (pf.rmax + 1));
            *o++ = uint8_t(((v >> pf.gshift) & pf.gmax) * 256 / (pf.gmax + 1));
            *o++ = uint8_t(((v >> pf.bshift) & pf.bmax) * 256 / (pf.bmax + 1));
        }
        ok = fwrite(row, 1, row_bytes, f) == row_bytes;
    }
    mem_free(row);
    if (fclose(f) != 0)
        ok = 0;
    // The caller learns of a failed write as of a failed open.
    return ok ? 0 : -1;
}

namespace {

DisplayListener *dump_listener;
char *dump_pending;
DisplayHub *dump_notified;  // the hub whose redraw reached the listener while a dump was pending
bool dumping;               // inside vga_screen_dump's own redraw

void dump_write(DisplayHub *hub)
{
    if (ppm_write_surface(dump_pending, hub->surface) < 0)
        orva_error("could not write the screen dump to '%s'\n", dump_pending);
    mem_free(dump_pending);
    dump_pending = nullptr;
}

// The dump is written once the whole redraw is done: a text screen notifies row by row, and the
// first notification alone would leave all but the first row out of the file.
void dump_listener_update(DisplayHub *hub, int, int, int, int)
{
    if (!dump_pending)
        return;
    if (dumping)
        dump_notified = hub;
    else
        dump_write(hub);  // a dump left pending by a screen that drew nothing then
}

void dump_listener_resize(DisplayHub *) {}
void dump_listener_refresh(DisplayHub *) {}

} // namespace

void vga_screen_dump(void *opaque, const char *filename)
{
    auto *s = static_cast<VGAState *>(opaque);
    if (!s->display)
        return;
    if (!dump_listener) {
        dump_listener = mem_new_zeroed<DisplayListener>();
        dump_listener->update = dump_listener_update;
        dump_listener->resize = dump_listener_resize;
        dump_listener->refresh = dump_listener_refresh;
        display_listener_register(s->display, dump_listener);
    }
    mem_free(dump_pending);
    dump_pending = str_dup(filename);
    dump_notified = nullptr;
    vga_full_redraw(s);
    dumping = true;
    console_hw_update();
    dumping = false;
    // A screen that drew nothing (blank before any mode) leaves the dump to its next redraw.
    if (dump_notified)
        dump_write(dump_notified);
}
