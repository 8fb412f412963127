// Pixel layouts, the default surface allocator, the display-hub list and the listener fan-out.
#include "ui/display.h"

#include <cstdlib>

#include "core/cutils.h"
#include "ui/console.h"

// The size fields every layout shares; the colour fields stay zero.
static PixelLayout pixel_layout_sized(int bpp)
{
    PixelLayout pf{};
    pf.bits_per_pixel = uint8_t(bpp);
    pf.bytes_per_pixel = uint8_t(bpp / 8);
    pf.depth = uint8_t(bpp == 32 ? 24 : bpp);
    return pf;
}

PixelLayout pixel_layout_default(int bpp)
{
    PixelLayout pf = pixel_layout_sized(bpp);
    switch (bpp) {
    case 16:
        pf.rmask = 0xf800, pf.gmask = 0x07e0, pf.bmask = 0x001f;
        pf.rshift = 11, pf.gshift = 5, pf.bshift = 0;
        pf.rmax = 31, pf.gmax = 63, pf.bmax = 31;
        pf.rbits = 5, pf.gbits = 6, pf.bbits = 5;
        break;
    case 24:
    case 32:
        pf.rmask = 0xff0000, pf.gmask = 0x00ff00, pf.bmask = 0x0000ff;
        pf.rshift = 16, pf.gshift = 8, pf.bshift = 0, pf.ashift = 24;
        pf.rmax = pf.gmax = pf.bmax = pf.amax = 255;
        pf.rbits = pf.gbits = pf.bbits = pf.abits = 8;
        break;
    default: break;
    }
    return pf;
}

PixelLayout pixel_layout_bgr(int bpp)
{
    PixelLayout pf = pixel_layout_sized(bpp);
    switch (bpp) {
    case 24:
        pf.rmask = 0x0000ff, pf.gmask = 0x00ff00, pf.bmask = 0xff0000;
        pf.rshift = 0, pf.gshift = 8, pf.bshift = 16;
        pf.rmax = pf.gmax = pf.bmax = 255;
        pf.rbits = pf.gbits = pf.bbits = 8;
        break;
    case 32:
        pf.rmask = 0x0000ff00, pf.gmask = 0x00ff0000, pf.bmask = 0xff000000;
        pf.rshift = 8, pf.gshift = 16, pf.bshift = 24;
        pf.rmax = pf.gmax = pf.bmax = pf.amax = 255;
        pf.rbits = pf.gbits = pf.bbits = pf.abits = 8;
        break;
    default: break;
    }
    return pf;
}

static PixelSurface *default_surface_create(int width, int height)
{
    auto *s = mem_new_zeroed<PixelSurface>();
    s->width = width;
    s->height = height;
    s->linesize = width * 4;
    s->pf = pixel_layout_default(32);
    s->flags = SURFACE_OWNS_DATA;
    s->data = static_cast<uint8_t *>(mem_alloc_zeroed(size_t(s->linesize) * size_t(height)));
    return s;
}

static PixelSurface *default_surface_resize(PixelSurface *s, int width, int height)
{
    s->width = width;
    s->height = height;
    s->linesize = width * 4;
    s->pf = pixel_layout_default(32);
    size_t size = size_t(s->linesize) * size_t(height);
    // Data the surface does not own (video memory) stays with its owner.
    if (s->flags & SURFACE_OWNS_DATA)
        s->data = static_cast<uint8_t *>(mem_realloc(s->data, size ? size : 1));
    else
        s->data = static_cast<uint8_t *>(mem_alloc(size ? size : 1));
    s->flags = SURFACE_OWNS_DATA;
    return s;
}

static void default_surface_free(PixelSurface *s)
{
    if (!s)
        return;
    if (s->flags & SURFACE_OWNS_DATA)
        mem_free(s->data);
    mem_free(s);
}

SurfaceAllocator default_surface_allocator = {default_surface_create, default_surface_resize, default_surface_free};

PixelSurface *surface_create_from_data(int width, int height, int bpp, int linesize, uint8_t *data)
{
    auto *s = mem_new_zeroed<PixelSurface>();
    s->width = width;
    s->height = height;
    s->linesize = linesize;
    s->pf = pixel_layout_default(bpp);
    s->data = data;
    return s;
}

DisplayHub *display_hubs;

void display_hub_register(DisplayHub *hub)
{
    DisplayHub **pp = &display_hubs;
    while (*pp)
        pp = &(*pp)->next;
    hub->next = nullptr;
    *pp = hub;
}

SurfaceAllocator *display_allocator_install(DisplayHub *hub, SurfaceAllocator *allocator)
{
    if (hub->allocator == &default_surface_allocator) {
        PixelSurface *old = hub->surface;
        hub->allocator = allocator;
        if (old) {
            hub->surface = allocator->create(old->width, old->height);
            default_surface_allocator.free(old);
        }
    }
    return hub->allocator;
}

void display_listener_register(DisplayHub *hub, DisplayListener *listener)
{
    listener->next = hub->listeners;
    hub->listeners = listener;
}

void display_update(DisplayHub *hub, int x, int y, int w, int h)
{
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        l->update(hub, x, y, w, h);
}

void display_resize(DisplayHub *hub)
{
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        l->resize(hub);
}

void display_setdata(DisplayHub *hub)
{
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        if (l->setdata)
            l->setdata(hub);
}

void display_refresh(DisplayHub *hub)
{
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        if (l->refresh)
            l->refresh(hub);
}

void display_copy_rect(DisplayHub *hub, int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    if (!console_is_graphic())
        return;
    for (DisplayListener *l = hub->listeners; l; l = l->next) {
        if (l->copy)
            l->copy(hub, src_x, src_y, dst_x, dst_y, w, h);
        else
            l->update(hub, dst_x, dst_y, w, h);
    }
}

void display_text_cursor(DisplayHub *hub, int x, int y)
{
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        if (l->text_cursor)
            l->text_cursor(hub, x, y);
}

uint64_t display_refresh_interval(DisplayHub *hub)
{
    uint64_t interval = 30;
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        if (l->interval && l->interval < interval)
            interval = l->interval;
    return interval;
}
