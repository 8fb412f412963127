// The SDL front-end: window and allocator, listener operations, events and hot keys, grab and
// pointer, full screen, caption and the zoom.
#include "ui/sdl-frontend.h"

#include <SDL.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "ui/sdl-keys.h"
#include "ui/text-console.h"

namespace {

// Shows the guest's display in an SDL 1.2 window and turns SDL events into guest input, with all
// state in one static object. The guest surface either is the window's own pixel memory or, once
// the user resizes the window, separate memory that is wrapped in an SDL surface and zoomed into
// the window. The hub calls the listener operations and the allocator; the refresh operation also
// drains the event queue, which drives keys, mouse, grab and resizing. Initialisation must run
// first, since the rest relies on the window and hub it sets up.
struct SdlState {
    // The desktop's pixel format, copied before the first window is opened; it decides the depth
    // of new surfaces.
    SDL_PixelFormat host_format;
    SDL_Surface *window;
    int window_w, window_h;
    // An SDL header over the hub surface's memory, or null while the guest draws straight into the
    // window.
    SDL_Surface *guest_view;
    // True while the hub surface's data pointer is the window's pixel memory, which SDL owns and
    // may move whenever the window is reopened.
    bool window_surface_in_use;
    bool scaling_active;
    bool full_screen, no_frame;
    bool gui_grab, saved_grab, initial_grab;
    bool hotkey_pressed, hotkey_used;
    // The modifiers whose presses have come and whose releases have not. A mode change (a
    // console switch resizes the window) resets SDL's key state, and SDL may take it up again
    // from the X server with modifiers held whose releases it then drops as already seen: it
    // reports them held until they are pressed again.
    int modifiers_seen;
    bool guest_cursor;
    // The guest cursor's last known position; mouse_event turns window positions into movements by
    // subtracting it.
    int guest_x, guest_y;
    bool absolute_mode;
    SDL_Cursor *guest_sprite, *normal_cursor, *hidden_cursor;
    int last_running;
    DisplayHub *hub;
    DisplayListener listener;
};

SdlState sdl;

// exit runs the atexit handlers, so once sdl_cleanup is registered a failure here still shuts the
// video system down.
[[noreturn]] void sdl_fail(const char *msg)
{
    fputs(msg, stderr);
    exit(1);
}

// SDL gives each channel's loss, the bits missing from eight. A 5-bit red has Rloss 3, which gives
// rbits 5 and rmax 31; a format without alpha has Aloss 8, which gives 0 for both.
PixelLayout layout_of(const SDL_PixelFormat *f)
{
    PixelLayout pf{};
    pf.bits_per_pixel = f->BitsPerPixel;
    pf.bytes_per_pixel = f->BytesPerPixel;
    pf.depth = f->BitsPerPixel == 32 ? 24 : f->BitsPerPixel;
    pf.rmask = f->Rmask, pf.gmask = f->Gmask, pf.bmask = f->Bmask, pf.amask = f->Amask;
    pf.rshift = f->Rshift, pf.gshift = f->Gshift, pf.bshift = f->Bshift, pf.ashift = f->Ashift;
    pf.rmax = uint8_t((1 << (8 - f->Rloss)) - 1);
    pf.gmax = uint8_t((1 << (8 - f->Gloss)) - 1);
    pf.bmax = uint8_t((1 << (8 - f->Bloss)) - 1);
    pf.amax = uint8_t((1 << (8 - f->Aloss)) - 1);
    pf.rbits = uint8_t(8 - f->Rloss), pf.gbits = uint8_t(8 - f->Gloss);
    pf.bbits = uint8_t(8 - f->Bloss), pf.abits = uint8_t(8 - f->Aloss);
    return pf;
}

// The hub surface over the window's memory follows the window when it is opened again.
void window_memory_follow()
{
    // The hub is still null before initialisation, and a surface with its own memory does not
    // depend on the window.
    if (!sdl.window_surface_in_use || !sdl.hub)
        return;
    PixelSurface *s = sdl.hub->surface;
    s->data = static_cast<uint8_t *>(sdl.window->pixels);
    s->linesize = sdl.window->pitch;
    display_setdata(sdl.hub);
}

// Every mode change goes through here. SDL owns the returned surface, so it is not freed, and
// pixel pointers taken from the earlier window must be renewed afterwards. A bpp of 0 asks SDL for
// the display's current depth.
void window_open(int w, int h, int bpp)
{
    Uint32 flags = SDL_HWSURFACE | SDL_ASYNCBLIT | SDL_HWACCEL | SDL_RESIZABLE;
    if (sdl.full_screen)
        flags |= SDL_FULLSCREEN;
    if (sdl.no_frame)
        flags |= SDL_NOFRAME;
    sdl.window = SDL_SetVideoMode(w, h, bpp, flags);
    if (!sdl.window)
        sdl_fail("Could not open SDL display\n");
    // The size is kept for mouse_event, which scales absolute positions by it.
    sdl.window_w = w;
    sdl.window_h = h;
}

// Unscaled, this opens a window of the requested size and hands out its memory; scaled, it leaves
// the window alone and allocates memory of the guest's size.
PixelSurface *sdl_create_displaysurface(int width, int height)
{
    auto *s = static_cast<PixelSurface *>(calloc(1, sizeof(PixelSurface)));
    if (!s)
        sdl_fail("sdl_create_displaysurface: malloc failed\n");
    s->width = width;
    s->height = height;
    if (!sdl.scaling_active) {
        window_open(width, height, sdl.host_format.BitsPerPixel == 16 ? 16 : 32);
        // SDL may pad rows, so the line size comes from the window's pitch and not from the width.
        s->linesize = sdl.window->pitch;
        s->pf = layout_of(sdl.window->format);
        s->flags = SURFACE_HOST_DATA;
        s->data = static_cast<uint8_t *>(sdl.window->pixels);
        sdl.window_surface_in_use = true;
        return s;
    }
    int bytes = sdl.host_format.BytesPerPixel;
    // Two or four bytes per pixel match what sdl_zoom_blit can read. Other desktop depths, such as
    // three bytes, use the default 32-bit layout instead.
    if (bytes == 2 || bytes == 4) {
        s->linesize = width * bytes;
        s->pf = layout_of(&sdl.host_format);
    } else {
        s->linesize = width * 4;
        s->pf = pixel_layout_default(32);
    }
    // A height of 0 still asks for one row, so that a null result is not merely the answer to an
    // empty request.
    s->data = static_cast<uint8_t *>(calloc(size_t(s->linesize) * size_t(std::max(height, 1)), 1));
    if (!s->data)
        sdl_fail("sdl_create_displaysurface: malloc failed\n");
    s->flags = SURFACE_OWNS_DATA;
    return s;
}

void sdl_free_displaysurface(PixelSurface *s)
{
    // Cleared even for a null surface; sdl_create_displaysurface sets it again if the next surface
    // uses the window.
    sdl.window_surface_in_use = false;
    if (!s)
        return;
    // Window memory belongs to SDL, so just the descriptor is freed for it.
    if (s->flags & SURFACE_OWNS_DATA)
        free(s->data);
    free(s);
}

PixelSurface *sdl_resize_displaysurface(PixelSurface *s, int width, int height)
{
    // The old pixels are not carried over, so whoever resizes must have the picture drawn again.
    sdl_free_displaysurface(s);
    return sdl_create_displaysurface(width, height);
}

SurfaceAllocator sdl_allocator = {sdl_create_displaysurface, sdl_resize_displaysurface, sdl_free_displaysurface};

// The view shares the surface's memory without copying, so it must be rebuilt whenever the data
// pointer, size or format changes. Freeing the old view leaves the pixels alone, because SDL does
// not own memory passed in this way.
void guest_view_make(DisplayHub *hub)
{
    PixelSurface *s = hub->surface;
    if (sdl.guest_view)
        SDL_FreeSurface(sdl.guest_view);
    sdl.guest_view = SDL_CreateRGBSurfaceFrom(s->data, s->width, s->height, s->pf.bits_per_pixel, s->linesize,
                                              s->pf.rmask, s->pf.gmask, s->pf.bmask, s->pf.amask);
}

void sdl_resize(DisplayHub *hub)
{
    // The guest draws into the window itself here, so no view is needed, and a null view tells
    // sdl_update to skip the copy.
    if (sdl.window_surface_in_use) {
        if (sdl.guest_view)
            SDL_FreeSurface(sdl.guest_view);
        sdl.guest_view = nullptr;
        return;
    }
    PixelSurface *s = hub->surface;
    // When scaling, the window keeps its size and is reopened just for a change of depth, since
    // the zoom needs equal depths on both sides.
    if (!sdl.scaling_active)
        window_open(s->width, s->height, 0);
    else if (s->pf.bits_per_pixel != sdl.window->format->BitsPerPixel)
        window_open(sdl.window->w, sdl.window->h, s->pf.bits_per_pixel);
    guest_view_make(hub);
}

void sdl_setdata(DisplayHub *hub)
{
    if (!sdl.window_surface_in_use)
        guest_view_make(hub);
}

// Takes a rectangle in guest pixels, copies it from the view if there is one, and pushes the
// matching part of the window to the screen.
void sdl_update(DisplayHub *, int x, int y, int w, int h)
{
    SDL_Rect rect = {Sint16(x), Sint16(y), Uint16(std::max(w, 0)), Uint16(std::max(h, 0))};
    if (sdl.guest_view) {
        if (!sdl.scaling_active) {
            // SDL writes the clipped result into the destination rectangle, so a copy is passed to
            // keep rect intact for the push below. The zoom, by contrast, rewrites rect on
            // purpose, to window coordinates.
            SDL_Rect dst = rect;
            SDL_BlitSurface(sdl.guest_view, &rect, sdl.window, &dst);
        } else if (sdl_zoom_blit(sdl.guest_view, sdl.window, true, &rect) < 0) {
            sdl_fail("Zoom blit failed\n");
        }
    }
    // Only what lies in the window is pushed to the screen.
    int x0 = std::clamp(int(rect.x), 0, sdl.window->w), y0 = std::clamp(int(rect.y), 0, sdl.window->h);
    int x1 = std::clamp(int(rect.x) + int(rect.w), 0, sdl.window->w);
    int y1 = std::clamp(int(rect.y) + int(rect.h), 0, sdl.window->h);
    // An empty rectangle must not get through: SDL_UpdateRect takes four zeros as the whole
    // screen.
    if (x1 > x0 && y1 > y0)
        SDL_UpdateRect(sdl.window, x0, y0, Uint32(x1 - x0), Uint32(y1 - y0));
}

void sdl_fill(DisplayHub *, int x, int y, int w, int h, uint32_t colour)
{
    // Negative sizes become 0, as they would wrap to huge values in the unsigned fields. The
    // colour must already be a pixel value in the window's format.
    SDL_Rect rect = {Sint16(x), Sint16(y), Uint16(std::max(w, 0)), Uint16(std::max(h, 0))};
    SDL_FillRect(sdl.window, &rect, colour);
}

void caption_update()
{
    const char *status = "";
    // A stopped machine hides the grab hint. Among the hints alt_grab wins over ctrl_grab, the
    // same precedence as in grab_modifiers.
    if (!vm_running)
        status = " [Stopped]";
    else if (sdl.gui_grab)
        status = settings.alt_grab ? " - Press Ctrl-Alt-Shift to exit grab"
                 : settings.ctrl_grab ? " - Press Right-Ctrl to exit grab"
                             : " - Press Ctrl-Alt to exit grab";
    char title[1024], icon[1024];
    if (settings.guest_name) {
        snprintf(title, sizeof title, "ORVA (%s)%s", settings.guest_name, status);
        snprintf(icon, sizeof icon, "ORVA (%s)", settings.guest_name);
    } else {
        snprintf(title, sizeof title, "ORVA%s", status);
        snprintf(icon, sizeof icon, "ORVA");
    }
    SDL_WM_SetCaption(title, icon);
}

void pointer_show()
{
    // In absolute mode the pointer is left as it is, so a caller leaving that mode must clear
    // absolute_mode first, as mouse_event does.
    if (!settings.cursor_hide || sdl.absolute_mode)
        return;
    SDL_ShowCursor(1);
    SDL_SetCursor(sdl.guest_cursor && (sdl.gui_grab || sdl.absolute_mode) && sdl.guest_sprite ? sdl.guest_sprite
                                                                                              : sdl.normal_cursor);
}

void pointer_hide()
{
    if (!settings.cursor_hide)
        return;
    if (sdl.absolute_mode) {
        // The pointer stays enabled with a blank shape here, while relative mode disables it; a
        // disabled pointer under a grab makes SDL 1.2 report endless relative motion, which
        // absolute positions cannot use.
        SDL_ShowCursor(1);
        SDL_SetCursor(sdl.hidden_cursor);
    } else {
        SDL_ShowCursor(0);
    }
}

// Sets the pointer up first and then asks for the grab. If SDL refuses, the pointer is shown again
// and gui_grab stays as it was.
void grab_start()
{
    if (sdl.guest_cursor) {
        if (sdl.guest_sprite)
            SDL_SetCursor(sdl.guest_sprite);
        // The host pointer is moved onto the guest's cursor so that the two start out at the same
        // place.
        if (!sdl.absolute_mode)
            SDL_WarpMouse(Uint16(sdl.guest_x), Uint16(sdl.guest_y));
    } else {
        pointer_hide();
    }
    if (SDL_WM_GrabInput(SDL_GRAB_ON) == SDL_GRAB_ON) {
        sdl.gui_grab = true;
        caption_update();
    } else {
        pointer_show();
    }
}

void grab_end()
{
    SDL_WM_GrabInput(SDL_GRAB_OFF);
    // Cleared before the two calls below, as both read it to choose the cursor and the caption.
    sdl.gui_grab = false;
    pointer_show();
    caption_update();
}

// Sends one mouse change to the guest. The x and y are window positions and dx and dy are
// movements; which pair counts depends on whether the guest wants absolute positions and whether
// it has set a cursor.
void mouse_event(int dx, int dy, int dz, int x, int y, Uint8 state)
{
    int buttons = 0;
    if (state & SDL_BUTTON(SDL_BUTTON_LEFT))
        buttons |= 1;
    if (state & SDL_BUTTON(SDL_BUTTON_RIGHT))
        buttons |= 2;
    if (state & SDL_BUTTON(SDL_BUTTON_MIDDLE))
        buttons |= 4;
    if (input_mouse_is_absolute()) {
        if (!sdl.absolute_mode) {
            pointer_hide();
            // Absolute positions come from the pointer's place in the window, so no grab is
            // needed.
            if (sdl.gui_grab)
                grab_end();
            sdl.absolute_mode = true;
        }
        // A window one pixel wide or high still scales without dividing by zero.
        dx = x * 0x7fff / std::max(sdl.window_w - 1, 1);
        // Dividing by the size less one lets the last row reach 0x7fff: in a window 601 high, y
        // 300 gives 16383 and y 600 gives 32767.
        dy = y * 0x7fff / std::max(sdl.window_h - 1, 1);
    } else if (sdl.absolute_mode) {
        sdl.absolute_mode = false;
        pointer_show();
    } else if (sdl.guest_cursor) {
        // The movement is the distance from the last guest position: with guest_x at 100, an event
        // at 107 sends 7 and stores 107. Button events arrive with dx and dy of 0, and this
        // replaces them with the real distance.
        x -= sdl.guest_x;
        y -= sdl.guest_y;
        sdl.guest_x += x;
        sdl.guest_y += y;
        dx = x;
        dy = y;
    }
    input_put_mouse_event(dx, dy, dz, buttons);
}

void full_screen_toggle(DisplayHub *)
{
    sdl.full_screen = !sdl.full_screen;
    window_open(sdl.window->w, sdl.window->h, sdl.window->format->BitsPerPixel);
    // Reopening may have moved the window's pixels, so the hub surface is pointed at the new ones
    // before anything draws.
    window_memory_follow();
    if (sdl.full_screen) {
        sdl.scaling_active = false;
        // Full screen asks for the grab in any case; the earlier state is kept so that leaving
        // releases the grab just when there was none before.
        sdl.saved_grab = sdl.gui_grab;
        grab_start();
    } else if (!sdl.saved_grab) {
        grab_end();
    }
    console_hw_invalidate();
    console_hw_update();
}

void window_resized(DisplayHub *hub, int w, int h)
{
    int bpp = sdl.window->format->BitsPerPixel == 16 ? 16 : 32;
    window_open(w, h, bpp);
    // Must be set before the allocator runs below, or it would open a window of the guest's size
    // and undo the user's resize.
    sdl.scaling_active = true;
    window_memory_follow();
    // The guest's size stays the same; the call swaps window memory for separate memory that can
    // be zoomed. A surface with neither flag is kept, and just its view is rebuilt.
    if (hub->surface->flags & (SURFACE_OWNS_DATA | SURFACE_HOST_DATA)) {
        hub->surface = hub->allocator->resize(hub->surface, hub->surface->width, hub->surface->height);
        display_resize(hub);
    } else {
        guest_view_make(hub);
    }
    console_hw_invalidate();
    console_hw_update();
}

// Returns a set whose members must all be held together, not alternatives. Left and right keys
// have separate bits, so the right Ctrl does not stand in for the left one.
int grab_modifiers()
{
    if (settings.alt_grab)
        return KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT;
    if (settings.ctrl_grab)
        return KMOD_RCTRL;
    return KMOD_LCTRL | KMOD_LALT;
}

// The modifier a key is, or 0.
int modifier_of(SDLKey sym)
{
    switch (sym) {
    case SDLK_LCTRL: return KMOD_LCTRL;
    case SDLK_RCTRL: return KMOD_RCTRL;
    case SDLK_LALT: return KMOD_LALT;
    case SDLK_RALT: return KMOD_RALT;
    case SDLK_LSHIFT: return KMOD_LSHIFT;
    case SDLK_RSHIFT: return KMOD_RSHIFT;
    // With 0, setting or clearing the bit in modifiers_seen does nothing for ordinary keys.
    default: return 0;
    }
}

// The modifiers held at a key press: the event's state, which SDL takes before the key itself,
// plus the key when it is a modifier. SDL's current state would have moved on when several
// events are handled in one refresh.
int held_modifiers(const SDL_Event *ev) { return ev->key.keysym.mod | modifier_of(ev->key.keysym.sym); }

// The keys that do something with the hot-key modifiers, by scancode: full screen (F), unscaled
// (U), the consoles (1 to 9).
constexpr int HOTKEY_FULL_SCREEN = 0x21, HOTKEY_UNSCALED = 0x16, HOTKEY_CONSOLE_1 = 0x02, HOTKEY_CONSOLE_9 = 0x0a;

bool is_hotkey_key(int scancode)
{
    return scancode == HOTKEY_FULL_SCREEN || scancode == HOTKEY_UNSCALED ||
           (scancode >= HOTKEY_CONSOLE_1 && scancode <= HOTKEY_CONSOLE_9);
}

// A press decides whether the grab modifiers are held and runs the hot key, if it is one.
// hotkey_used then records that the combination did something, which keeps keys from the guest and
// stops the final release from toggling the grab. Modifiers pressed and released on their own
// toggle it.
void key_event(DisplayHub *hub, const SDL_Event *ev)
{
    const int modifier = modifier_of(ev->key.keysym.sym);
    if (ev->type == SDL_KEYDOWN) {
        // Recorded before the test below, so the press that completes the combination counts. With
        // left Ctrl down, pressing left Alt gives both bits in both masks.
        sdl.modifiers_seen |= modifier;
        int mods = grab_modifiers();
        int scancode = sdl_keycode_to_scancode(ev->key.keysym.scancode);
        // Where SDL's modifiers are not those pressed (above), only a hot key's own key takes
        // them at their word: any other key is typed, not swallowed as a hot key that does
        // nothing, and the hot keys still work while SDL's state is out of step.
        sdl.hotkey_pressed = (held_modifiers(ev) & mods) == mods &&
                             ((sdl.modifiers_seen & mods) == mods || is_hotkey_key(scancode));
        if (sdl.hotkey_pressed) {
            if (scancode == HOTKEY_FULL_SCREEN) {
                full_screen_toggle(hub);
                sdl.hotkey_used = true;
            } else if (scancode == HOTKEY_UNSCALED) {
                sdl.scaling_active = false;
                sdl_resize(hub);
                console_hw_invalidate();
                console_hw_update();
            } else if (scancode >= HOTKEY_CONSOLE_1 && scancode <= HOTKEY_CONSOLE_9) {
                // Modifiers are released before the switch, because the key events that follow are
                // withheld at the end of this function while hotkey_used is set.
                sdl_release_modifiers();
                // Consoles count from 0, so key 1 (scancode 0x02) selects console 0 and key 9
                // (0x0a) selects console 8.
                console_select(unsigned(scancode - HOTKEY_CONSOLE_1));
                sdl.hotkey_used = true;
                if (!console_is_graphic() && sdl.gui_grab)
                    grab_end();
            }
        } else if (!console_is_graphic()) {
            // Text consoles take translated characters instead of scancodes; 0 means the key has
            // nothing to send.
            int code = sdl_console_key(ev);
            if (code)
                console_put_keysym(code);
        }
    } else {
        sdl.modifiers_seen &= ~modifier;
        int mods = KMOD_LCTRL | KMOD_LALT | (settings.alt_grab ? KMOD_LSHIFT : 0);
        // The event's state no longer holds the key just released, so this waits for the last
        // modifier: after Ctrl-Alt, letting go of Alt leaves Ctrl set and nothing happens until
        // Ctrl is up too.
        if (!(ev->key.keysym.mod & mods) && sdl.hotkey_pressed) {
            sdl.hotkey_pressed = false;
            if (!sdl.hotkey_used) {
                if (!sdl.gui_grab) {
                    // A minimised window must not take the pointer and keyboard.
                    if (SDL_GetAppState() & SDL_APPACTIVE)
                        grab_start();
                } else {
                    grab_end();
                }
                sdl_release_modifiers();
                return;
            }
            // The combination is over, so the next one starts with both flags clear.
            sdl.hotkey_used = false;
        }
    }
    if (console_is_graphic() && !sdl.hotkey_used)
        sdl_process_key(ev);
}

// Does the periodic work: caption, guest drawing, then all waiting events. Several events can be
// handled in one call, so handlers take state from the event where they can.
void sdl_refresh(DisplayHub *hub)
{
    if (sdl.last_running != vm_running) {
        sdl.last_running = vm_running;
        caption_update();
    }
    console_hw_update();
    // Character translation is needed just for text consoles, and the selected console can change
    // between refreshes.
    SDL_EnableUNICODE(!console_is_graphic());
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        switch (ev.type) {
        case SDL_VIDEOEXPOSE:
            if (sdl.guest_view)
                sdl_update(hub, 0, 0, sdl.guest_view->w, sdl.guest_view->h);
            // Four zeros push the whole window, which also covers the case without a view.
            SDL_UpdateRect(sdl.window, 0, 0, 0, 0);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: key_event(hub, &ev); break;
        case SDL_QUIT:
            if (!settings.no_quit)
                request_shutdown();
            break;
        case SDL_MOUSEMOTION:
            // absolute_mode is tested as well, so that after the guest leaves absolute positioning
            // the next motion still reaches mouse_event, which ends the mode.
            if (sdl.gui_grab || input_mouse_is_absolute() || sdl.absolute_mode)
                mouse_event(ev.motion.xrel, ev.motion.yrel, 0, ev.motion.x, ev.motion.y, ev.motion.state);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const SDL_MouseButtonEvent &b = ev.button;
            // Without a grab or absolute positions, a left click just starts the grab and is not
            // passed to the guest.
            if (!sdl.gui_grab && !input_mouse_is_absolute()) {
                if (ev.type == SDL_MOUSEBUTTONDOWN && b.button == SDL_BUTTON_LEFT)
                    grab_start();
                break;
            }
            // SDL's current state may already reflect later events in the queue, so the button of
            // this event is set or cleared by hand below.
            Uint8 state = SDL_GetMouseState(nullptr, nullptr);
            int dz = 0;
            if (ev.type == SDL_MOUSEBUTTONDOWN) {
                state |= SDL_BUTTON(b.button);
                // SDL 1.2 reports the wheel as button presses. One press is one step, up being -1,
                // and its release adds no step.
                if (b.button == SDL_BUTTON_WHEELUP)
                    dz = -1;
                else if (b.button == SDL_BUTTON_WHEELDOWN)
                    dz = 1;
            } else {
                state &= ~SDL_BUTTON(b.button);
            }
            mouse_event(0, 0, dz, b.x, b.y, state);
            break;
        }
        case SDL_ACTIVEEVENT:
            // Losing the keyboard focus ends the grab, except when the program was started in full
            // screen.
            if (sdl.gui_grab && ev.active.state == SDL_APPINPUTFOCUS && !ev.active.gain && !sdl.initial_grab)
                grab_end();
            // The listener is marked idle while the window is minimised and active again once it
            // is restored.
            if (ev.active.state & SDL_APPACTIVE)
                sdl.listener.idle = !ev.active.gain;
            break;
        case SDL_VIDEORESIZE: window_resized(hub, ev.resize.w, ev.resize.h); break;
        default: break;
        }
    }
}

void sdl_mouse_warp(int x, int y, int on)
{
    if (on) {
        if (!sdl.guest_cursor)
            pointer_show();
        if (sdl.gui_grab || sdl.absolute_mode) {
            if (sdl.guest_sprite)
                SDL_SetCursor(sdl.guest_sprite);
            // In absolute mode the host pointer determines the guest's position, so it is not
            // moved from here.
            if (!sdl.absolute_mode)
                SDL_WarpMouse(Uint16(x), Uint16(y));
        }
    } else if (sdl.gui_grab) {
        pointer_hide();
    }
    sdl.guest_cursor = on;
    // Stored even when no warp was made, as mouse_event measures the next movement from this
    // point.
    sdl.guest_x = x;
    sdl.guest_y = y;
}

// One pixel's value of a cursor row, by bits per pixel: zero is where the mask shows the cursor.
uint32_t cursor_pixel(const uint8_t *row, int x, int bpp)
{
    switch (bpp) {
    case 1: return (row[x / 8] >> (x % 8)) & 1;
    case 2: return ((row[x / 4] >> (x % 4)) << 1) & 3;
    case 4: return ((row[x / 2] >> (x % 2)) << 2) & 0x0f;
    case 8: return row[x];
    case 15:
    case 16: return row[2 * x] | row[2 * x + 1];
    case 24: return row[3 * x] | row[3 * x + 1] | row[3 * x + 2];
    case 32: return row[4 * x] | row[4 * x + 1] | row[4 * x + 2];
    default: return 0;
    }
}

void sdl_mouse_define(int width, int height, int bpp, int hot_x, int hot_y, uint8_t *image, uint8_t *mask)
{
    // A cursor the 256-byte bit image cannot hold, or whose rows overflow, is refused and the
    // old one kept.
    if (width <= 0 || height <= 0 || int64_t(width) * height > SDL_CURSOR_MAX_PIXELS || bpp <= 0 || bpp > 32)
        return;
    // Rows are padded to four bytes, and 15 bits are stored as 16: ten pixels at 15 bits take 160
    // bits, hence 20 bytes.
    int64_t row_bytes = (int64_t(width) * (bpp == 15 ? 16 : bpp) + 31) / 32 * 4;
    if (row_bytes * height > INT32_MAX)
        return;
    // SDL falls back to its default cursor if the one being freed is in use, which is why the new
    // one is set again at the end.
    if (sdl.guest_sprite)
        SDL_FreeCursor(sdl.guest_sprite);
    uint8_t bits[SDL_CURSOR_MAX_PIXELS / 8] = {};
    int n = 0;
    // SDL cursors have two colours: where the mask is set, a set bit is black and a clear bit
    // white, so zero pixels become black. The index n runs on across rows, high bit first, making
    // pixel 9 bit 0x40 of byte 1.
    for (int y = 0; y < height; y++) {
        const uint8_t *row = image + y * row_bytes;
        for (int x = 0; x < width; x++, n++)
            if (!cursor_pixel(row, x, bpp) && (mask[n / 8] & (0x80 >> (n % 8))))
                bits[n / 8] |= uint8_t(0x80 >> (n % 8));
    }
    sdl.guest_sprite = SDL_CreateCursor(bits, mask, width, height, hot_x, hot_y);
    if (sdl.guest_sprite && sdl.guest_cursor && (sdl.gui_grab || sdl.absolute_mode))
        SDL_SetCursor(sdl.guest_sprite);
}

void sdl_cleanup()
{
    if (sdl.guest_sprite)
        SDL_FreeCursor(sdl.guest_sprite);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// ---- zoom ----

template <typename Pixel>
int zoom_pixels(SDL_Surface *src, SDL_Surface *dst, bool smooth, const SDL_Rect &area)
{
    // Fills the window area by walking it and looking up the source position of each pixel in
    // 16.16 fixed point: the high part is the source pixel, the low 16 bits the fraction towards
    // the next. Both surfaces must use pixels of the template's size.
    const SDL_PixelFormat *sf = src->format, *df = dst->format;
    // Widens a channel to eight bits so that formats can differ: a 5-bit 31 with loss 3 becomes
    // 248, and pack shifts it back to 31.
    auto channel = [](uint32_t p, uint32_t mask, int shift, int loss) { return int(((p & mask) >> shift) << loss); };
    auto pack = [df](int r, int g, int b) {
        return Pixel((uint32_t(r >> df->Rloss) << df->Rshift) | (uint32_t(g >> df->Gloss) << df->Gshift) |
                     (uint32_t(b >> df->Bloss) << df->Bshift));
    };
    auto at = [src](int x, int y) {
        // The pitch is in bytes, so the row is found before the cast to pixels.
        return uint32_t(reinterpret_cast<const Pixel *>(static_cast<const uint8_t *>(src->pixels) + y * src->pitch)[x]);
    };
    // Smoothing needs a right-hand neighbour, so it spans one pixel less. From 640 to 1280 the
    // smooth step is 32716, and column 1279 reads pixel 638 blended with 639; the plain step is
    // 32768 and reads 639.
    int64_t step_x = smooth ? 65536LL * (src->w - 1) / dst->w : 65536LL * src->w / dst->w;
    int64_t step_y = smooth ? 65536LL * (src->h - 1) / dst->h : 65536LL * src->h / dst->h;
    for (int y = area.y; y < area.y + area.h; y++) {
        int64_t py = step_y * y;
        int sy = std::min(int(py >> 16), src->h - 1), fy = int(py & 0xffff);
        // On the last row the neighbour is the row itself, so nothing past the image is read.
        int sy1 = std::min(sy + 1, src->h - 1);
        auto *out = reinterpret_cast<Pixel *>(static_cast<uint8_t *>(dst->pixels) + y * dst->pitch);
        for (int x = area.x; x < area.x + area.w; x++) {
            int64_t px = step_x * x;
            int sx = std::min(int(px >> 16), src->w - 1), fx = int(px & 0xffff);
            if (!smooth) {
                uint32_t p = at(sx, sy);
                out[x] = pack(channel(p, sf->Rmask, sf->Rshift, sf->Rloss), channel(p, sf->Gmask, sf->Gshift, sf->Gloss),
                              channel(p, sf->Bmask, sf->Bshift, sf->Bloss));
                continue;
            }
            int sx1 = std::min(sx + 1, src->w - 1);
            uint32_t p00 = at(sx, sy), p01 = at(sx1, sy), p10 = at(sx, sy1), p11 = at(sx1, sy1);
            auto mix = [&](uint32_t mask, int shift, int loss) {
                int c00 = channel(p00, mask, shift, loss), c01 = channel(p01, mask, shift, loss);
                int c10 = channel(p10, mask, shift, loss), c11 = channel(p11, mask, shift, loss);
                // Blends along x in both rows, then along y. With 100 and 200 and fx at 32768,
                // half way, top is 150.
                int top = c00 + int(((c01 - c00) * int64_t(fx)) >> 16);
                int bottom = c10 + int(((c11 - c10) * int64_t(fx)) >> 16);
                return top + int(((bottom - top) * int64_t(fy)) >> 16);
            };
            out[x] = pack(mix(sf->Rmask, sf->Rshift, sf->Rloss), mix(sf->Gmask, sf->Gshift, sf->Gloss),
                          mix(sf->Bmask, sf->Bshift, sf->Bloss));
        }
    }
    return 0;
}

} // namespace

// Takes rect in guest pixels and, after drawing, replaces it with the window area written, which
// the caller then pushes to the screen. On an error or an empty rectangle it is left unchanged.
int sdl_zoom_blit(SDL_Surface *src, SDL_Surface *dst, bool smooth, SDL_Rect *rect)
{
    int bpp = dst->format->BitsPerPixel;
    // One pixel type serves for reading and writing, so both depths must be equal, and there are
    // versions for 16 and 32 bits alone.
    if ((bpp != 16 && bpp != 32) || src->format->BitsPerPixel != bpp || src->w <= 0 || src->h <= 0) {
        fprintf(stderr, "pixel format not supported\n");
        return -1;
    }
    // The rectangle grows by a pixel each way against edge artefacts, then maps to the window.
    int sx = rect->x > 0 ? rect->x - 1 : 0, sy = rect->y > 0 ? rect->y - 1 : 0;
    int sw = std::min(int(rect->w) + 1, src->w - sx), sh = std::min(int(rect->h) + 1, src->h - sy);
    if (sw <= 0 || sh <= 0)
        return 0;
    SDL_Rect area;
    // Positions round down and sizes round up, then a margin is added. For x 10 and width 20, from
    // 640 to 1280, the source is 9 with width 21, giving ax 18, aw 42 and extra_x 2: columns 18 to
    // 61, around the exact 20 to 59.
    int ax = int(int64_t(sx) * dst->w / src->w), ay = int(int64_t(sy) * dst->h / src->h);
    int aw = int((int64_t(sw) * dst->w + src->w - 1) / src->w), ah = int((int64_t(sh) * dst->h + src->h - 1) / src->h);
    int extra_x = (dst->w - 1) / src->w + 1, extra_y = (dst->h - 1) / src->h + 1;
    // Near the far edge the area is run up to the window's end instead, so the margin cannot go
    // past it.
    aw = ax + aw < dst->w - extra_x ? aw + extra_x : dst->w - ax;
    ah = ay + ah < dst->h - extra_y ? ah + extra_y : dst->h - ay;
    area.x = Sint16(ax), area.y = Sint16(ay), area.w = Uint16(std::max(aw, 0)), area.h = Uint16(std::max(ah, 0));
    SDL_LockSurface(dst);
    int r = bpp == 32 ? zoom_pixels<uint32_t>(src, dst, smooth, area) : zoom_pixels<uint16_t>(src, dst, smooth, area);
    SDL_UnlockSurface(dst);
    *rect = area;
    return r;
}

SDL_Surface *sdl_window() { return sdl.window; }

bool sdl_scaling_active() { return sdl.scaling_active; }

bool sdl_grabbed() { return sdl.gui_grab; }

// Order matters here: the format is read before a window exists, the state that window_open reads
// is set before the first surface is created, and the grab comes last because it uses the window
// and the cursors.
void sdl_frontend_init(DisplayHub *hub, int full_screen, int no_frame)
{
    if (settings.keyboard_layout) {
        // Loaded before SDL starts, so an unreadable layout ends the program without a window
        // appearing.
        sdl_layout = keymap_load(sdl_keysym_names(), settings.keyboard_layout);
        if (!sdl_layout)
            exit(1);
    }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE))
        sdl_fail("Could not initialize SDL - exiting\n");
    // Before the first mode is set, SDL reports the desktop's preferred format; afterwards it
    // would report the window's. The palette pointer is SDL's own, so the copy drops it.
    sdl.host_format = *SDL_GetVideoInfo()->vfmt;
    sdl.host_format.palette = nullptr;
    sdl.no_frame = no_frame;
    sdl.full_screen = full_screen;
    sdl.hub = hub;
    sdl.last_running = vm_running;

    sdl.listener.update = sdl_update;
    sdl.listener.resize = sdl_resize;
    sdl.listener.setdata = sdl_setdata;
    sdl.listener.refresh = sdl_refresh;
    sdl.listener.fill = sdl_fill;
    display_listener_register(hub, &sdl.listener);
    hub->mouse_set = sdl_mouse_warp;
    hub->cursor_define = sdl_mouse_define;

    // The surface is replaced just when the hub now uses this allocator. The old one is freed by
    // the default allocator, after its size has been read for the new one.
    if (display_allocator_install(hub, &sdl_allocator) == &sdl_allocator) {
        PixelSurface *s = sdl_allocator.create(hub->surface->width, hub->surface->height);
        default_surface_allocator.free(hub->surface);
        hub->surface = s;
        display_resize(hub);
    }
    caption_update();
    // A held key repeats after 250 ms, then every 50 ms.
    SDL_EnableKeyRepeat(250, 50);
    sdl.gui_grab = false;
    static uint8_t invisible[1] = {0};
    // Clear data and mask bits are transparent in SDL, so this 8 by 1 cursor shows nothing.
    sdl.hidden_cursor = SDL_CreateCursor(invisible, invisible, 8, 1, 0, 0);
    sdl.normal_cursor = SDL_GetCursor();
    atexit(sdl_cleanup);
    if (full_screen) {
        // Set before the grab so that a loss of focus does not end it.
        sdl.initial_grab = true;
        grab_start();
    }
}
