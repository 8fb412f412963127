// The display-hub list, allocator installation and the default surface allocator.
#include "ui/display.h"

#include "core/cutils.h"

static DisplaySurface *default_create_surface(int width, int height)
{
    auto *s = mem_new_zeroed<DisplaySurface>();
    s->width = width;
    s->height = height;
    s->linesize = width * 4;
    s->data = static_cast<uint8_t *>(mem_alloc_zeroed(size_t(s->linesize) * height));
    return s;
}

static DisplaySurface *default_resize_surface(DisplaySurface *s, int width, int height)
{
    s->width = width;
    s->height = height;
    s->linesize = width * 4;
    mem_free(s->data);
    s->data = static_cast<uint8_t *>(mem_alloc_zeroed(size_t(s->linesize) * height));
    return s;
}

static void default_free_surface(DisplaySurface *s)
{
    if (!s)
        return;
    mem_free(s->data);
    mem_free(s);
}

DisplayAllocator default_display_allocator = {default_create_surface, default_resize_surface, default_free_surface};

DisplayHub *display_hubs;

void display_hub_register(DisplayHub *hub)
{
    DisplayHub **pp = &display_hubs;
    while (*pp)
        pp = &(*pp)->next;
    hub->next = nullptr;
    *pp = hub;
}

DisplayAllocator *display_allocator_install(DisplayHub *hub, DisplayAllocator *allocator)
{
    // Only the first allocator other than the default takes the hub over.
    if (hub->allocator == &default_display_allocator) {
        DisplaySurface *old = hub->surface;
        hub->allocator = allocator;
        if (old) {
            hub->surface = allocator->create_surface(old->width, old->height);
            default_display_allocator.free_surface(old);
        }
    }
    return hub->allocator;
}

void display_listener_register(DisplayHub *hub, DisplayListener *listener)
{
    listener->next = hub->listeners;
    hub->listeners = listener;
}
