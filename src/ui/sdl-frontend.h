// The SDL front-end: the display hub in an X11 window through SDL 1.2, with its own surface
// allocator (adapters draw straight into the window's memory while it shows the guest 1:1),
// grab and console hot keys, full screen, a smoothing zoom when the window is resized, the
// guest-defined pointer, and the keyboard and mouse fed to the guest.
#pragma once

#include <cstdint>

struct DisplayHub;
struct SDL_Surface;
struct SDL_Rect;

constexpr int SDL_CURSOR_MAX_PIXELS = 2048;

// sdl-frontend.cpp
void sdl_frontend_init(DisplayHub *hub, int full_screen, int no_frame);
// What the front-end shows, for tests: the window, whether the zoom is in use, whether input is
// grabbed, and the window size used for absolute pointer scaling.
SDL_Surface *sdl_window();
bool sdl_scaling_active();
bool sdl_grabbed();
// Copies the rectangle of src into dst scaled to dst's size (smoothing when asked); the rectangle
// becomes the destination area it covered. 16 and 32 bits per pixel; -1 for other formats.
int sdl_zoom_blit(SDL_Surface *src, SDL_Surface *dst, bool smooth, SDL_Rect *rect);
