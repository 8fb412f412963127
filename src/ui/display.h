// Display hubs: a guest display's surface with its allocator, the listeners (front-ends) that show
// it, and the refresh timer; start-up creates a default hub when no display adapter made one.
#pragma once

#include <cstdint>

struct ClockTimer;
struct DisplayHub;

struct DisplaySurface {
    int width, height;
    int linesize; // bytes per line
    uint8_t *data;
};

struct DisplayAllocator {
    DisplaySurface *(*create_surface)(int width, int height);
    DisplaySurface *(*resize_surface)(DisplaySurface *surface, int width, int height);
    void (*free_surface)(DisplaySurface *surface);
};

struct DisplayListener {
    uint64_t gui_timer_interval; // milliseconds; 0 takes the default of 30
    void (*dpy_resize)(DisplayHub *hub);
    void (*dpy_refresh)(DisplayHub *hub); // or none
    DisplayListener *next;
};

struct DisplayHub {
    DisplayAllocator *allocator;
    DisplaySurface *surface;
    DisplayListener *listeners;
    ClockTimer *gui_timer;
    DisplayHub *next;
};

// display.cpp: 32-bit pixels in host memory.
extern DisplayAllocator default_display_allocator;

// display.cpp: the hub list in registration order.
extern DisplayHub *display_hubs;
void display_hub_register(DisplayHub *hub);
DisplayAllocator *display_allocator_install(DisplayHub *hub, DisplayAllocator *allocator);
void display_listener_register(DisplayHub *hub, DisplayListener *listener);
