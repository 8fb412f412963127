// Input hooks and the balloon hook: the one keyboard handler, the list of pointing devices with
// its current entry (the newest unless the monitor chose another), and the balloon device's hook.
#pragma once

#include <cstdint>

struct Monitor;
struct ODict;
struct OObject;

using KeyboardOperation = void (*)(void *opaque, int keycode);
using MouseOperation = void (*)(void *opaque, int dx, int dy, int dz, int buttons);
using BalloonOperation = uint64_t (*)(void *opaque, uint64_t target);

struct MouseHandlerEntry {
    MouseOperation op;
    void *opaque;
    int absolute;     // coordinates in 0..0x7fff
    char *name;
    MouseHandlerEntry *next;
};

// Input (input.cpp)
extern int graphic_rotate;   // -portrait
extern int graphic_width;    // display width setting, 800

void input_set_keyboard_handler(KeyboardOperation op, void *opaque);
void input_put_scancode(int keycode);
MouseHandlerEntry *input_add_mouse_handler(MouseOperation op, void *opaque, int absolute, const char *name);
void input_remove_mouse_handler(MouseHandlerEntry *entry);
void input_put_mouse_event(int dx, int dy, int dz, int buttons);
int input_mouse_is_absolute();
MouseHandlerEntry *input_current_mouse();
// Makes the entry at that position current: 0, or -1 after writing the reason into msg.
int input_mouse_set(int index, const char **msg);
// A list of { 'name', 'index', 'current' } dictionaries, one per entry in list order.
OObject *input_mice_info();
// The lines of `info mice` for such a list, through the given printer.
void input_mice_info_print(OObject *list, void (*print)(void *opaque, const char *text), void *opaque);

// Monitor commands (input.cpp): `mouse_set` with the argument "index", and `info mice`.
void do_mouse_set(Monitor *mon, const ODict *args);
void do_info_mice(Monitor *mon, OObject **ret_data);
void do_info_mice_print(Monitor *mon, const OObject *data);

// Balloon (input.cpp)
void balloon_handler_install(BalloonOperation op, void *opaque);
void balloon_set_target(uint64_t target);
uint64_t balloon_query_size();
