// The console table, console selection, resizing and dispatch to the active console.
#include "ui/console.h"

#include "core/cutils.h"
#include "ui/display.h"

// Keeps the table of consoles and sends display requests to whichever one active_console points
// at. Graphic consoles and text consoles enter through separate functions that check for space and
// then share one insertion routine. Selecting a console saves the outgoing surface size, switches
// the pointer, fits the hub's surface to the new console and then tells the listeners. The
// dispatchers do nothing when no console is active or its hook is null.
VirtualConsole *consoles[MAX_CONSOLES];
int console_count;
VirtualConsole *active_console;

// Graphic consoles stay ahead of text consoles: a new one goes just after the last graphic one.
static void console_insert(VirtualConsole *c)
{
    // The caller must have checked for a free slot. With one graphic and two text consoles, a new
    // graphic one lands at index 1 and the text ones move to 2 and 3, so an index can change while
    // the console pointer stays good.
    int pos = console_count;
    if (c->type == GRAPHIC_CONSOLE) {
        pos = 0;
        while (pos < console_count && consoles[pos]->type == GRAPHIC_CONSOLE)
            pos++;
        for (int i = console_count; i > pos; i--)
            consoles[i] = consoles[i - 1];
    }
    consoles[pos] = c;
    console_count++;
}

DisplayHub *graphic_console_init(HwUpdateFn update, HwInvalidateFn invalidate, HwScreenDumpFn screen_dump,
                                 HwTextUpdateFn text_update, void *opaque)
{
    auto *hub = mem_new_zeroed<DisplayHub>();
    hub->allocator = &default_surface_allocator;
    hub->surface = hub->allocator->create(640, 480);
    if (console_count >= MAX_CONSOLES) {
        hub->allocator->free(hub->surface);
        mem_free(hub);
        return nullptr;
    }
    auto *c = mem_new_zeroed<VirtualConsole>();
    c->type = GRAPHIC_CONSOLE;
    c->hub = hub;
    // The first graphic console takes over from a text console that was added earlier; later
    // graphic ones leave the selection alone.
    if (!active_console || active_console->type != GRAPHIC_CONSOLE)
        active_console = c;
    console_insert(c);
    c->hw_update = update;
    c->hw_invalidate = invalidate;
    c->hw_screen_dump = screen_dump;
    c->hw_text_update = text_update;
    c->hw_opaque = opaque;
    display_hub_register(hub);
    return hub;
}

bool console_text_add(VirtualConsole *c)
{
    if (console_count >= MAX_CONSOLES)
        return false;
    if (!active_console)
        active_console = c;
    console_insert(c);
    return true;
}

void console_hw_update()
{
    if (active_console && active_console->hw_update)
        active_console->hw_update(active_console->hw_opaque);
}

void console_hw_invalidate()
{
    if (active_console && active_console->hw_invalidate)
        active_console->hw_invalidate(active_console->hw_opaque);
}

void console_hw_text_update(uint32_t *cells)
{
    if (active_console && active_console->hw_text_update)
        active_console->hw_text_update(active_console->hw_opaque, cells);
}

void console_screen_dump(const char *filename)
{
    VirtualConsole *previous = active_console;
    VirtualConsole *c = consoles[0];
    if (!c)
        return;
    // The hook runs with console 0 active, so code that consults active_console during the dump
    // sees the console being dumped; the selection is put back afterwards.
    active_console = c;
    if (c->hw_screen_dump)
        c->hw_screen_dump(c->hw_opaque, filename);
    active_console = previous;
}

bool console_is_graphic() { return active_console && active_console->type == GRAPHIC_CONSOLE; }

bool console_is_fixed_size() { return active_console && active_console->type != TEXT_CONSOLE; }

void console_select(unsigned index)
{
    if (index >= MAX_CONSOLES)
        return;
    // Saving comes before the stored size is read, so selecting the active console again keeps its
    // present size.
    if (active_console) {
        PixelSurface *cur = active_console->hub->surface;
        active_console->g_width = cur->width;
        active_console->g_height = cur->height;
    }
    VirtualConsole *c = consoles[index];
    if (!c)
        return;
    active_console = c;
    DisplayHub *hub = c->hub;
    if (hub->surface->pf.bits_per_pixel)
        hub->surface = hub->allocator->resize(hub->surface, c->g_width, c->g_height);
    else {
        // A surface without pixel depth is sized in character cells, so only its dimensions change
        // and the allocator is not involved.
        hub->surface->width = c->cols;
        hub->surface->height = c->rows;
    }
    // Listeners read the size from hub->surface, so it must be updated before this call.
    display_resize(hub);
    console_hw_invalidate();
}

void console_resize(DisplayHub *hub, int width, int height)
{
    VirtualConsole *c = nullptr;
    for (int i = 0; i < console_count && !c; i++)
        if (consoles[i]->type == GRAPHIC_CONSOLE && consoles[i]->hub == hub)
            c = consoles[i];
    if (!c)
        return;
    // The size is stored even while a text console is active; the surface is then left alone, and
    // console_select uses the stored size later.
    c->g_width = width;
    c->g_height = height;
    if (console_is_graphic()) {
        hub->surface = hub->allocator->resize(hub->surface, width, height);
        display_resize(hub);
    }
}
