// Display hubs: the pixel surface a display adapter draws into, its allocator, the listeners
// (front-ends) told about every change, and the fan-out operations that tell them.
// Main thread only; start-up creates a default hub when no display adapter made one.
#pragma once

#include <cstdint>

struct ClockTimer;
struct DisplayHub;

// How a surface's pixels are laid out in host memory.
struct PixelLayout {
    uint8_t bits_per_pixel;
    uint8_t bytes_per_pixel;
    uint8_t depth;
    uint32_t rmask, gmask, bmask, amask;
    uint8_t rshift, gshift, bshift, ashift;
    uint8_t rmax, gmax, bmax, amax;
    uint8_t rbits, gbits, bbits, abits;
};

constexpr uint32_t SURFACE_BIG_ENDIAN = 0x1;  // never set by this system's allocators
constexpr uint32_t SURFACE_OWNS_DATA = 0x2;   // the surface frees its data
constexpr uint32_t SURFACE_HOST_DATA = 0x4;   // the data is a front-end's own window memory

struct PixelSurface {
    uint32_t flags;
    int32_t width, height;  // pixels (character cells on a character surface)
    int32_t linesize;       // bytes per line
    uint8_t *data;
    PixelLayout pf;
};

// A surface made over video memory, with neither owned nor front-end data, is shared with it.
inline bool surface_is_shared(const PixelSurface *s) { return !(s->flags & (SURFACE_OWNS_DATA | SURFACE_HOST_DATA)); }

struct SurfaceAllocator {
    PixelSurface *(*create)(int width, int height);
    PixelSurface *(*resize)(PixelSurface *surface, int width, int height);
    void (*free)(PixelSurface *surface);
};

struct DisplayListener {
    int idle;           // a front-end may set it while hidden; the hub never reads it
    uint64_t interval;  // refresh interval in ms; 0: the default
    void (*update)(DisplayHub *hub, int x, int y, int w, int h);
    void (*resize)(DisplayHub *hub);
    void (*setdata)(DisplayHub *hub);  // optional
    void (*refresh)(DisplayHub *hub);  // optional; its presence makes the hub run its timer
    void (*copy)(DisplayHub *hub, int src_x, int src_y, int dst_x, int dst_y, int w, int h);  // optional
    void (*fill)(DisplayHub *hub, int x, int y, int w, int h, uint32_t colour);               // optional
    void (*text_cursor)(DisplayHub *hub, int x, int y);                                      // optional
    DisplayListener *next;
};

struct DisplayHub {
    PixelSurface *surface;
    void *opaque;  // front-end private
    ClockTimer *gui_timer;
    SurfaceAllocator *allocator;
    DisplayListener *listeners;  // newest first
    void (*mouse_set)(int x, int y, int visible);
    void (*cursor_define)(int width, int height, int bpp, int hot_x, int hot_y, uint8_t *image, uint8_t *mask);
    DisplayHub *next;
};

// ---- display.cpp: layouts and surfaces ----
PixelLayout pixel_layout_default(int bpp);
PixelLayout pixel_layout_bgr(int bpp);
// 32-bit surfaces in zero-filled host memory that the surface owns.
extern SurfaceAllocator default_surface_allocator;
// A surface over the caller's memory (flags 0); the allocator's free leaves the data alone.
PixelSurface *surface_create_from_data(int width, int height, int bpp, int linesize, uint8_t *data);

// ---- display.cpp: the hub list and listeners ----
extern DisplayHub *display_hubs;  // registration order
void display_hub_register(DisplayHub *hub);
// Takes effect only while the hub still uses the default allocator; returns the one in force.
SurfaceAllocator *display_allocator_install(DisplayHub *hub, SurfaceAllocator *allocator);
void display_listener_register(DisplayHub *hub, DisplayListener *listener);

// ---- display.cpp: fan-out to every listener, head first ----
void display_update(DisplayHub *hub, int x, int y, int w, int h);
void display_resize(DisplayHub *hub);
void display_setdata(DisplayHub *hub);
void display_refresh(DisplayHub *hub);
// Only while a graphic console is active; listeners without copy get an update of the target.
void display_copy_rect(DisplayHub *hub, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void display_text_cursor(DisplayHub *hub, int x, int y);
// The refresh period after a tick: 30 ms, shortened by any listener asking for less.
uint64_t display_refresh_interval(DisplayHub *hub);
