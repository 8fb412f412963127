// SDL keyboard translation: the keycode-set probe, the two X keycode tables, modifiers, Pause and
// the lock keys, and the text-console keys.
#include "ui/sdl-keys.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ui/input.h"
#include "ui/keymaps.h"
#include "ui/keysym-names.h"
#include "ui/text-console.h"

// Turns SDL key events into PC scancode bytes for the guest, or into key codes for a text console.
// A guest key is looked up by key value when sdl_layout is set, otherwise by X keycode, for which
// the first lookup settles the keycode set. Between lookup and output a scancode is one byte whose
// bit 7 stands for the 0xe0 prefix. Modifiers sent as pressed are recorded in sdl_modifier_down,
// so that their releases can be made up when SDL gives no usable key.
int sdl_keycode_set = SDL_KEYCODES_UNKNOWN;
KeyboardLayout *sdl_layout;
uint8_t sdl_modifier_down[256];

namespace {

constexpr int X_KEYCODE_TABLE_FIRST = 97;
constexpr int X_KEYCODE_TABLE_SIZE = 61;  // keycodes 97-157

// Both tables are indexed by keycode minus 97, so keycode 111 reads entry 14. An entry of 0 means
// the key has no translation.
constexpr uint8_t evdev_table[X_KEYCODE_TABLE_SIZE] = {
    /* 97 */ 0, 0, 0, 0x79, 0x70, 0x7b, 0, 0x9c, 0x9d, 0xb5, 0xb7, 0xb8, 0, 0xc7,
    /* 111 */ 0xc8, 0xc9, 0xcb, 0xcd, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0, 0, 0, 0, 0,
    /* 125 */ 0, 0, 0, 0, 0, 0xf1, 0xf2, 0x7d, 0xdb, 0xdc, 0xdd, 0, 0, 0, 0,
    /* 140 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

constexpr uint8_t xfree86_table[X_KEYCODE_TABLE_SIZE] = {
    /* 97 */ 0xc7, 0xc8, 0xc9, 0xcb, 0x4c, 0xcd, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0x9c, 0x9d, 0,
    /* 111 */ 0xb7, 0xb5, 0xb8, 0xc6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 125 */ 0, 0, 0, 0, 0x79, 0, 0x7b, 0, 0x7d, 0, 0, 0x47, 0x48, 0x49, 0x4b,
    /* 140 */ 0x4c, 0x4d, 0x4f, 0x50, 0x51, 0x52, 0x53, 0x47, 0x48, 0x49, 0x4b, 0x4c, 0x4d, 0x4f,
    /* 154 */ 0x50, 0x51, 0x52, 0x53,
};

constexpr KeysymName sdl_named_keys[] = {
    {"BackSpace", 8}, {"Tab", 9}, {"Return", 13}, {"Delete", 127}, {"Pause", 19}, {"Escape", 27},
    {"KP_0", 256}, {"KP_1", 257}, {"KP_2", 258}, {"KP_3", 259}, {"KP_4", 260}, {"KP_5", 261},
    {"KP_6", 262}, {"KP_7", 263}, {"KP_8", 264}, {"KP_9", 265}, {"KP_Decimal", 266}, {"KP_Divide", 267},
    {"KP_Multiply", 268}, {"KP_Subtract", 269}, {"KP_Add", 270}, {"KP_Enter", 271}, {"KP_Equal", 272},
    {"Up", 273}, {"Down", 274}, {"Right", 275}, {"Left", 276}, {"Insert", 277}, {"Home", 278},
    {"End", 279}, {"Page_Up", 280}, {"Page_Down", 281},
    {"F1", 282}, {"F2", 283}, {"F3", 284}, {"F4", 285}, {"F5", 286}, {"F6", 287}, {"F7", 288},
    {"F8", 289}, {"F9", 290}, {"F10", 291}, {"F11", 292}, {"F12", 293}, {"F13", 294}, {"F14", 295},
    {"F15", 296}, {"Num_Lock", 300}, {"Caps_Lock", 301}, {"Scroll_Lock", 302}, {"Shift_R", 303},
    {"Shift_L", 304}, {"Control_R", 305}, {"Control_L", 306}, {"Alt_R", 307}, {"Alt_L", 308},
    {"Meta_R", 309}, {"Meta_L", 310}, {"Super_L", 311}, {"Super_R", 312}, {"Mode_switch", 313},
    {"Multi_Key", 314}, {"help", 315}, {"Print", 316}, {"Sys_Req", 317}, {"Menu", 319}, {"Power", 320},
    {"EuroSign", 321},
};

// Which keycode set the X server uses, from its XKB keycodes name.
int keycode_set_probe()
{
    // SDL compares the version in the structure with its own, so it has to be filled in before
    // SDL_GetWMInfo is called.
    SDL_SysWMinfo info;
    memset(&info, 0, sizeof info);
    info.version.major = 1;
    info.version.minor = 2;
    info.version.patch = 13;
    if (SDL_GetWMInfo(&info) <= 0 || !info.info.x11.display)
        return SDL_KEYCODES_XFREE86;
    Display *dpy = info.info.x11.display;
    XkbDescPtr desc = XkbGetKeyboard(dpy, XkbGBN_AllComponentsMask, XkbUseCoreKbd);
    if (!desc)
        return SDL_KEYCODES_XFREE86;
    // This answer stands unless the name starts with "evdev"; an unknown name only adds a message.
    int set = SDL_KEYCODES_XFREE86;
    if (desc->names) {
        char *name = XGetAtomName(dpy, desc->names->keycodes);
        if (!name) {
            fprintf(stderr, "could not lookup keycode name\n");
        } else {
            // Only the prefix is compared, because the full name can carry additions such as
            // "evdev+aliases(qwerty)".
            if (!strncmp(name, "evdev", 5))
                set = SDL_KEYCODES_EVDEV;
            else if (strncmp(name, "xfree86", 7))
                fprintf(stderr, "unknown keycodes `%s', please report to the orva developers\n", name);
            XFree(name);
        }
    }
    // XkbGetKeyboard allocates the description, so it is released on the way out, as the atom name
    // is with XFree.
    XkbFreeKeyboard(desc, XkbGBN_AllComponentsMask, True);
    return set;
}

void put(int scancode) { input_put_scancode(scancode); }

} // namespace

const KeysymName *sdl_keysym_names()
{
    // Built at the first call and kept for the life of the program, so the returned pointer stays
    // valid.
    static std::vector<KeysymName> table = keysym_table_build(sdl_named_keys);
    return table.data();
}

int sdl_keycode_to_scancode(int x_keycode)
{
    // The answer is kept, also when the probe fell back: a first call made before SDL has an X
    // display settles on xfree86.
    if (sdl_keycode_set == SDL_KEYCODES_UNKNOWN)
        sdl_keycode_set = keycode_set_probe();
    if (x_keycode < 9)
        return 0;
    // Keycodes in this range are the PC scancode plus 8 in both sets: keycode 38 gives 30 (0x1e).
    // Those below 9 would give 0 or less and were turned away above.
    if (x_keycode < X_KEYCODE_TABLE_FIRST)
        return x_keycode - 8;
    if (x_keycode < X_KEYCODE_TABLE_FIRST + X_KEYCODE_TABLE_SIZE) {
        const uint8_t *t = sdl_keycode_set == SDL_KEYCODES_EVDEV ? evdev_table : xfree86_table;
        return t[x_keycode - X_KEYCODE_TABLE_FIRST];
    }
    if (x_keycode == 208)
        return 0x70;
    if (x_keycode == 211)
        return 0x73;
    // 0 is more than "unknown" to sdl_process_key, which answers it by releasing the held
    // modifiers.
    return 0;
}

void sdl_release_modifiers()
{
    // The index is the scancode itself: 0x1d held down sends 9d, and 0x9d sends e0 9d. Each entry
    // is cleared once sent, so a second call sends nothing.
    for (int i = 0; i < 256; i++) {
        if (!sdl_modifier_down[i])
            continue;
        if (i & 0x80)
            put(0xe0);
        put(i | 0x80);
        sdl_modifier_down[i] = 0;
    }
}

void sdl_process_key(const SDL_Event *event)
{
    const SDL_KeyboardEvent &ev = event->key;
    bool up = ev.type == SDL_KEYUP;
    // Pause has a three-byte sequence of its own that the one-byte scancode form can't express: e1
    // 1d 45 when pressed, e1 9d c5 when released.
    if (ev.keysym.sym == SDLK_PAUSE) {
        int release = up ? 0x80 : 0;
        put(0xe1);
        put(0x1d | release);
        put(0x45 | release);
        return;
    }
    int scancode;
    if (sdl_layout) {
        int sym = ev.keysym.sym;
        // Two keys are told apart by X keycode because their key value isn't enough: keycode 113
        // arrives with value 0, and keycode 133 shares value 92, the backslash, with another key.
        if (sym == 0 && ev.keysym.scancode == 113)
            sym = SDLK_MODE;
        else if (sym == 92 && ev.keysym.scancode == 133)
            sym = 0xa5;
        scancode = keysym_to_scancode(sdl_layout, sym);
    } else {
        // SDL's scancode field holds the raw X keycode here, not a PC scancode.
        scancode = sdl_keycode_to_scancode(ev.keysym.scancode);
    }
    switch (scancode) {
    case 0:
        // A key without translation, or focus leaving the window: let go of the modifiers.
        sdl_release_modifiers();
        return;
    case 0x2a:
    case 0x36:
    case 0x1d:
    case 0x9d:
    case 0x38:
    // The state is noted and the key still goes to the guest below; the note serves
    // sdl_release_modifiers.
    case 0xb8: sdl_modifier_down[scancode] = up ? 0 : 1; break;
    case 0x45:
    case 0x3a:
        // SDL reports the lock keys as toggles: each event is a whole key stroke.
        put(scancode);
        put(scancode | 0x80);
        return;
    default: break;
    }
    if (scancode & 0x80)
        put(0xe0);
    // Bit 7 has done its work as the prefix mark, and on the wire it means release: 0x9d goes out
    // as e0 1d when pressed and e0 9d when released.
    put(up ? (scancode | 0x80) : (scancode & 0x7f));
}

int sdl_console_key(const SDL_Event *event)
{
    const SDL_keysym &k = event->key.keysym;
    bool ctrl = k.mod & KMOD_CTRL;
    switch (k.sym) {
    case SDLK_UP: return ctrl ? CONSOLE_KEY_CTRL_UP : CONSOLE_KEY_UP;
    case SDLK_DOWN: return ctrl ? CONSOLE_KEY_CTRL_DOWN : CONSOLE_KEY_DOWN;
    case SDLK_RIGHT: return ctrl ? CONSOLE_KEY_CTRL_RIGHT : CONSOLE_KEY_RIGHT;
    case SDLK_LEFT: return ctrl ? CONSOLE_KEY_CTRL_LEFT : CONSOLE_KEY_LEFT;
    case SDLK_HOME: return ctrl ? CONSOLE_KEY_CTRL_HOME : CONSOLE_KEY_HOME;
    case SDLK_END: return ctrl ? CONSOLE_KEY_CTRL_END : CONSOLE_KEY_END;
    case SDLK_PAGEUP: return ctrl ? CONSOLE_KEY_CTRL_PAGEUP : CONSOLE_KEY_PAGEUP;
    case SDLK_PAGEDOWN: return ctrl ? CONSOLE_KEY_CTRL_PAGEDOWN : CONSOLE_KEY_PAGEDOWN;
    // Plain Backspace sends DEL (127); with Ctrl held the character SDL computed is used instead.
    case SDLK_BACKSPACE: return ctrl ? k.unicode : 127;
    case SDLK_DELETE: return ctrl ? int(k.unicode) : int(CONSOLE_KEY_DELETE);
    // The unicode field is 0 for keys without a character, and SDL 1.2 fills it only for key
    // presses and while unicode translation is enabled.
    default: return k.unicode;
    }
}
