// Keyboard layouts: keymap files (one per language under "keymaps/" in the data directory, with
// includes) read with a front-end's own keysym-name table, turning keysyms into PC scancodes.
#pragma once

#include <cstdint>

struct KeysymName {
    const char *name;
    int keysym;
};

struct KeyRange {
    int first, last;  // inclusive
    KeyRange *next;
};

constexpr int KEYMAP_DIRECT_KEYSYMS = 512;
constexpr int KEYMAP_EXTRA_KEYSYMS = 256;
// Includes nested deeper than this are not followed.
constexpr int KEYMAP_MAX_INCLUDE_DEPTH = 16;

struct KeysymScancode {
    int keysym;
    uint16_t keycode;
};

struct KeyboardLayout {
    uint16_t keysym2keycode[KEYMAP_DIRECT_KEYSYMS];                   // 0: none
    KeysymScancode keysym2keycode_extra[KEYMAP_EXTRA_KEYSYMS];        // keysyms of 512 and above
    int extra_count;
    KeyRange *keypad_range;   // scancodes of the numeric keypad
    KeyRange *numlock_range;  // keysyms the keypad gives only with Num Lock on
};

// keymaps.cpp
KeyboardLayout *keymap_load(const KeysymName *table, const char *language);
// Reads the file into the layout (a new one when none is given); none when it cannot be read.
KeyboardLayout *keymap_parse_file(const KeysymName *table, const char *language, KeyboardLayout *k);
int keysym_to_scancode(const KeyboardLayout *k, int keysym);
int keycode_is_keypad(const KeyboardLayout *k, int keycode);
int keysym_is_numlock(const KeyboardLayout *k, int keysym);
void keymap_add_range(KeyRange **list, int value);
