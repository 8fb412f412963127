// SDL keyboard translation: X keycodes (of the xfree86 or the evdev keycode set, which the X
// keyboard extension names) or, with a keyboard layout, SDL key values into PC scancodes for the
// guest; SDL key events into console key codes for text consoles.
#pragma once

#include <cstdint>

struct KeyboardLayout;
struct KeysymName;
union SDL_Event;

enum SdlKeycodeSet : int { SDL_KEYCODES_UNKNOWN = -1, SDL_KEYCODES_XFREE86 = 0, SDL_KEYCODES_EVDEV = 1 };

// sdl-keys.cpp
extern int sdl_keycode_set;               // decided on the first translation
extern KeyboardLayout *sdl_layout;        // from "-k", or none
extern uint8_t sdl_modifier_down[256];    // modifier scancodes the guest saw pressed
// The keysym names a keymap file may use, with SDL 1.2 key values (ends with a row without a name).
const KeysymName *sdl_keysym_names();
int sdl_keycode_to_scancode(int x_keycode);
void sdl_process_key(const SDL_Event *ev);
void sdl_release_modifiers();
int sdl_console_key(const SDL_Event *ev);
