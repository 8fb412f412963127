// The curses front-end: the guest's text screen and the text consoles on the terminal orva runs
// in (ncursesw), through a character surface; terminal keys become PC scancodes for graphic
// consoles and console key codes for text consoles. It never shows pixels.
#pragma once

#include <cstdint>

struct DisplayHub;

constexpr int CURSES_KEYS = 511;         // curses key values the tables cover
constexpr int CURSES_CELLS_COLS = 160;   // the cell array the consoles fill
constexpr int CURSES_CELLS_ROWS = 100;

// Keycodes: a PC scancode in bits 0-6 plus these flags.
constexpr int CURSES_KEY_SHIFT = 0x80, CURSES_KEY_GREY = 0x100, CURSES_KEY_CTRL = 0x200, CURSES_KEY_ALT = 0x400;
constexpr int CURSES_KEYCODE_MASK = 0x7f;

// curses-frontend.cpp
void curses_frontend_init(DisplayHub *hub);
// The keycode a curses key gives, or -1 (also for keys beyond the table).
int curses_keycode(int key);
// The console key code a curses key gives on a text console.
int curses_console_key(int key);
// The scancode bytes a keycode sends to the guest: press and release with the modifiers around.
int curses_keycode_scancodes(int keycode, uint8_t out[16]);

// Where a pad of `size` cells goes on a terminal of `term` cells along one axis: the first pad
// cell shown, and the terminal range [smin, smax) it is shown in (centred when it fits).
struct CursesPadAxis {
    int p, smin, smax;
};
CursesPadAxis curses_pad_axis(int size, int term);
