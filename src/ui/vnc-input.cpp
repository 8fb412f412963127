// VNC client messages: the parser of the normal phase, SetEncodings with its pseudo-encodings, key
// events through the keyboard layout with modifier and lock tracking, console switching and text
// console keys, pointer events in both modes, the audio extension, and the keysym name table.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/settings.h"
#include "monitor/monitor-io.h"
#include "ui/console.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "ui/keysym-names.h"
#include "ui/text-console.h"
#include "ui/vnc-int.h"

namespace {

// Some names share a value, such as KP_Prior and KP_Page_Up, so a value does not identify a single
// name.
constexpr KeysymName vnc_named_keys[] = {
    // other symbols and modifiers
    {"EuroSign", 0x20ac}, {"ISO_Level3_Shift", 0xfe03}, {"Control_L", 0xffe3}, {"Control_R", 0xffe4},
    {"Alt_L", 0xffe9}, {"Alt_R", 0xffea}, {"Caps_Lock", 0xffe5}, {"Meta_L", 0xffe7}, {"Meta_R", 0xffe8},
    {"Shift_L", 0xffe1}, {"Shift_R", 0xffe2}, {"Super_L", 0xffeb}, {"Super_R", 0xffec},
    // editing and cursor keys
    {"BackSpace", 0xff08}, {"Tab", 0xff09}, {"Return", 0xff0d}, {"Right", 0xff53}, {"Left", 0xff51},
    {"Up", 0xff52}, {"Down", 0xff54}, {"Page_Down", 0xff56}, {"Page_Up", 0xff55}, {"Insert", 0xff63},
    {"Delete", 0xffff}, {"Home", 0xff50}, {"End", 0xff57}, {"Scroll_Lock", 0xff14},
    // keypad navigation
    {"KP_Home", 0xff95}, {"KP_Left", 0xff96}, {"KP_Up", 0xff97}, {"KP_Right", 0xff98}, {"KP_Down", 0xff99},
    {"KP_Prior", 0xff9a}, {"KP_Page_Up", 0xff9a}, {"KP_Next", 0xff9b}, {"KP_Page_Down", 0xff9b},
    {"KP_End", 0xff9c}, {"KP_Begin", 0xff9d}, {"KP_Insert", 0xff9e}, {"KP_Delete", 0xff9f},
    // function keys
    {"F1", 0xffbe}, {"F2", 0xffbf}, {"F3", 0xffc0}, {"F4", 0xffc1}, {"F5", 0xffc2}, {"F6", 0xffc3},
    {"F7", 0xffc4}, {"F8", 0xffc5}, {"F9", 0xffc6}, {"F10", 0xffc7}, {"F11", 0xffc8}, {"F12", 0xffc9},
    {"F13", 0xffca}, {"F14", 0xffcb}, {"F15", 0xffcc}, {"Sys_Req", 0xff15},
    // keypad digits and operators
    {"KP_0", 0xffb0}, {"KP_1", 0xffb1}, {"KP_2", 0xffb2}, {"KP_3", 0xffb3}, {"KP_4", 0xffb4},
    {"KP_5", 0xffb5}, {"KP_6", 0xffb6}, {"KP_7", 0xffb7}, {"KP_8", 0xffb8}, {"KP_9", 0xffb9},
    {"KP_Add", 0xffab}, {"KP_Separator", 0xffac}, {"KP_Decimal", 0xffae}, {"KP_Divide", 0xffaf},
    {"KP_Enter", 0xff8d}, {"KP_Equal", 0xffbd}, {"KP_Multiply", 0xffaa}, {"KP_Subtract", 0xffad},
    // other keys
    {"help", 0xff6a}, {"Menu", 0xff67}, {"Print", 0xff61}, {"Mode_switch", 0xff7e}, {"Num_Lock", 0xff7f},
    {"Pause", 0xff13}, {"Escape", 0xff1b},
    // dead keys
    {"dead_grave", 0xfe50}, {"dead_acute", 0xfe51}, {"dead_circumflex", 0xfe52}, {"dead_tilde", 0xfe53},
    {"dead_macron", 0xfe54}, {"dead_breve", 0xfe55}, {"dead_abovedot", 0xfe56}, {"dead_diaeresis", 0xfe57},
    {"dead_abovering", 0xfe58}, {"dead_doubleacute", 0xfe59}, {"dead_caron", 0xfe5a}, {"dead_cedilla", 0xfe5b},
    {"dead_ogonek", 0xfe5c}, {"dead_iota", 0xfe5d}, {"dead_voiced_sound", 0xfe5e},
    {"dead_semivoiced_sound", 0xfe5f}, {"dead_belowdot", 0xfe60}, {"dead_hook", 0xfe61}, {"dead_horn", 0xfe62},
    // Japanese keys
    {"BackApostrophe", 0xff21}, {"Muhenkan", 0xff22}, {"Katakana", 0xff27}, {"Hankaku", 0xff29},
    {"Zenkaku_Hankaku", 0xff2a}, {"Henkan_Mode_Real", 0xff23}, {"Henkan_Mode_Ultra", 0xff3e},
    {"backslash_ja", 0xffa5}, {"Katakana_Real", 0xff25}, {"Eisu_toggle", 0xff30},
};
// Stops the build when a row is added or removed without adjusting VNC_KEYSYM_NAME_COUNT.
static_assert(LATIN1_KEYSYM_NAME_COUNT + std::size(vnc_named_keys) == VNC_KEYSYM_NAME_COUNT);

// Bit 7 marks a key that is sent with an 0xe0 prefix: right Ctrl, 0x9d, is left Ctrl's 0x1d with
// that bit set.
constexpr int SC_LCTRL = 0x1d, SC_RCTRL = 0x9d, SC_LSHIFT = 0x2a, SC_RSHIFT = 0x36, SC_LALT = 0x38, SC_RALT = 0xb8,
              SC_CAPS = 0x3a, SC_NUMLOCK = 0x45;

// Turns a key code into the bytes a keyboard would send. Right Ctrl, 0x9d, gives e0 1d when
// pressed and e0 9d when released; left Ctrl, 0x1d, gives 1d and 9d.
void vnc_put_scancode(int keycode, int down)
{
    if (keycode >= 0x80)
        input_put_scancode(0xe0);
    input_put_scancode(down ? keycode & 0x7f : keycode | 0x80);
}

// A console switch lets go of every held key and lock entry towards the guest.
void vnc_reset_keys(VncState *vs)
{
    // For the two lock keys an entry is a toggle, not a held key, so clearing it makes their
    // tracking start again from off.
    for (int i = 0; i < 256; i++) {
        if (vs->modifiers_state[i]) {
            vnc_put_scancode(i, 0);
            vs->modifiers_state[i] = 0;
        }
    }
}

// The text console's code for a key of the keypad or the cursor block; 0 for other keys.
int vnc_text_console_key(int keycode, int numlock)
{
    // Codes from 0x47 to 0x53 are the keypad, where Num Lock chooses between digit and movement.
    // The cursor block has the same codes with bit 7 set and ignores the lock: 0x47 gives '7' or
    // Home, 0xc7 gives Home either way.
    switch (keycode) {
    case 0x47: return numlock ? int('7') : int(CONSOLE_KEY_HOME);
    case 0x48: return numlock ? int('8') : int(CONSOLE_KEY_UP);
    case 0x49: return numlock ? int('9') : int(CONSOLE_KEY_PAGEUP);
    case 0x4b: return numlock ? int('4') : int(CONSOLE_KEY_LEFT);
    case 0x4d: return numlock ? int('6') : int(CONSOLE_KEY_RIGHT);
    case 0x4f: return numlock ? int('1') : int(CONSOLE_KEY_END);
    case 0x50: return numlock ? int('2') : int(CONSOLE_KEY_DOWN);
    case 0x51: return numlock ? int('3') : int(CONSOLE_KEY_PAGEDOWN);
    case 0x53: return numlock ? int('.') : int(CONSOLE_KEY_DELETE);
    case 0x37: return '*';
    case 0x4a: return '-';
    case 0x4c: return '5';
    case 0x4e: return '+';
    case 0x52: return '0';
    case 0x9c: return '\n';
    case 0xb5: return '/';
    case 0xc7: return CONSOLE_KEY_HOME;
    case 0xc8: return CONSOLE_KEY_UP;
    case 0xc9: return CONSOLE_KEY_PAGEUP;
    case 0xcb: return CONSOLE_KEY_LEFT;
    case 0xcd: return CONSOLE_KEY_RIGHT;
    case 0xcf: return CONSOLE_KEY_END;
    case 0xd0: return CONSOLE_KEY_DOWN;
    case 0xd1: return CONSOLE_KEY_PAGEDOWN;
    case 0xd3: return CONSOLE_KEY_DELETE;
    default: return 0;
    }
}

// The new mode travels in the rectangle's x field, and goes only to a client that announced the
// extension, when the mode has changed. vs->absolute is updated for other clients too, because
// vnc_pointer_event interprets coordinates by it.
void vnc_pointer_type_change(VncState *vs, int absolute)
{
    if (vnc_has_feature(vs, VNC_FEATURE_POINTER_TYPE_CHANGE) && vs->absolute != absolute) {
        vnc_framebuffer_update_single(vs, absolute, 0, vs->ds->surface->width, vs->ds->surface->height,
                                      VNC_ENCODING_POINTER_TYPE_CHANGE);
        vnc_flush(vs);
    }
    vs->absolute = absolute;
}

void vnc_check_pointer_type(VncState *vs) { vnc_pointer_type_change(vs, input_mouse_is_absolute()); }

void vnc_pointer_event(VncState *vs, int button_mask, int x, int y)
{
    // Middle and right change places between the two numberings: mask 0x02 becomes 4 and 0x04
    // becomes 2. The wheel arrives as two further buttons and turns into a dz of -1 or 1.
    int buttons = 0, dz = 0;
    if (button_mask & 0x01)
        buttons |= 1;
    if (button_mask & 0x02)
        buttons |= 4;
    if (button_mask & 0x04)
        buttons |= 2;
    if (button_mask & 0x08)
        dz = -1;
    if (button_mask & 0x10)
        dz = 1;
    int width = vs->ds->surface->width, height = vs->ds->surface->height;
    // Positions are scaled so that the last column becomes 0x7fff: at width 640, x = 639 gives
    // 32767 and x = 320 gives 16409. A width or height of 1 would divide by zero, so the middle,
    // 0x4000, is used. Even the largest 16-bit coordinate times 0x7fff still fits in an int.
    if (vs->absolute) {
        input_put_mouse_event(width > 1 ? x * 0x7fff / (width - 1) : 0x4000,
                              height > 1 ? y * 0x7fff / (height - 1) : 0x4000, dz, buttons);
    } else if (vnc_has_feature(vs, VNC_FEATURE_POINTER_TYPE_CHANGE)) {
        // With the extension, relative motion arrives centred on 0x7fff, so 0x8004 is a step of 5.
        input_put_mouse_event(x - 0x7fff, y - 0x7fff, dz, buttons);
    } else {
        // Otherwise a step is the difference between two positions. A last_x of -1 means there is
        // no earlier one, so such an event just sets the starting point.
        if (vs->last_x != -1)
            input_put_mouse_event(x - vs->last_x, y - vs->last_y, dz, buttons);
        vs->last_x = x;
        vs->last_y = y;
    }
    // The guest may switch between absolute and relative pointers while running, so the mode is
    // compared again after each event.
    vnc_check_pointer_type(vs);
}

// Sends a rectangle that has a header but no pixel data; for the client it is the sign that the
// server supports this extension.
void vnc_pseudo_rect(VncState *vs, int32_t encoding)
{
    vnc_framebuffer_update_single(vs, 0, 0, vs->ds->surface->width, vs->ds->surface->height, encoding);
    vnc_flush(vs);
}

void vnc_set_encodings(VncState *vs, const int32_t *encodings, int n)
{
    // A running stream keeps the level it was started with, so it is ended here and the next zlib
    // rectangle picks up the new one.
    vnc_zlib_end(vs);
    vs->features = 0;
    vs->vnc_encoding = VNC_ENCODING_RAW;
    vs->tight_compression = 9;
    vs->tight_quality = 9;
    // No real mode equals -1, so the check at the end reports the current mode to a client with
    // the extension even if it is unchanged.
    vs->absolute = -1;
    // The client lists its preferred encoding first. Walking from last to first lets the earlier
    // entry overwrite the later one: hextile, zlib, raw sets raw, then zlib, and ends with
    // hextile. Repeated level codes are settled the same way.
    for (int i = n - 1; i >= 0; i--) {
        int32_t enc = encodings[i];
        switch (enc) {
        case VNC_ENCODING_RAW: vs->vnc_encoding = enc; break;
        case VNC_ENCODING_COPYRECT: vs->features |= VNC_FEATURE_COPYRECT; break;
        case VNC_ENCODING_HEXTILE:
            vs->features |= VNC_FEATURE_HEXTILE;
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_ZLIB:
            vs->features |= VNC_FEATURE_ZLIB;
            vs->vnc_encoding = enc;
            break;
        case VNC_ENCODING_DESKTOPRESIZE: vs->features |= VNC_FEATURE_RESIZE; break;
        case VNC_ENCODING_POINTER_TYPE_CHANGE: vs->features |= VNC_FEATURE_POINTER_TYPE_CHANGE; break;
        case VNC_ENCODING_EXT_KEY_EVENT: vnc_pseudo_rect(vs, VNC_ENCODING_EXT_KEY_EVENT); break;
        case VNC_ENCODING_AUDIO: vnc_pseudo_rect(vs, VNC_ENCODING_AUDIO); break;
        case VNC_ENCODING_WMVi: vs->features |= VNC_FEATURE_WMVI; break;
        default:
            // The low four bits of such a code are the level, so 0xffffff06 asks for compression
            // level 6. vnc_zlib_stop uses this level too.
            if (enc >= VNC_ENCODING_COMPRESSLEVEL0 && enc <= VNC_ENCODING_COMPRESSLEVEL0 + 9)
                vs->tight_compression = uint8_t(enc & 0x0f);
            else if (enc >= VNC_ENCODING_QUALITYLEVEL0 && enc <= VNC_ENCODING_QUALITYLEVEL0 + 9)
                vs->tight_quality = uint8_t(enc & 0x0f);
            break;
        }
    }
    vnc_check_pointer_type(vs);
}

void vnc_audio_notify(void *opaque, int event)
{
    auto *vs = static_cast<VncState *>(opaque);
    if (event != 0 && event != 1)
        return;
    vnc_write_u8(vs, 255);
    vnc_write_u8(vs, 1);
    // The event and the code on the wire are opposites: event 0 is sent as 1 and event 1 as 0.
    vnc_write_u16(vs, event == 0 ? 1 : 0);
    vnc_flush(vs);
}

// Nothing is released here, because opaque is the client connection, which the capture does not
// own.
void vnc_audio_destroy(void *) {}

void vnc_audio_capture(void *opaque, void *buf, int size)
{
    auto *vs = static_cast<VncState *>(opaque);
    vnc_write_u8(vs, 255);
    vnc_write_u8(vs, 1);
    vnc_write_u16(vs, 2);
    vnc_write_u32(vs, uint32_t(size));
    vnc_write(vs, buf, size_t(size));
    vnc_flush(vs);
}

const AudioCaptureOps vnc_audio_ops = {vnc_audio_notify, vnc_audio_capture, vnc_audio_destroy};

// Allows one capture per connection. A failed start leaves audio_cap null, so a later start can
// try again and vnc_audio_stop does nothing.
void vnc_audio_start(VncState *vs)
{
    if (vs->audio_cap) {
        monitor_printf(current_monitor, "audio already running\n");
        return;
    }
    vs->audio_cap = AUD_add_capture(&vs->as, &vnc_audio_ops, vs);
    if (!vs->audio_cap)
        monitor_printf(current_monitor, "Failed to add audio capture\n");
}

void vnc_audio_stop(VncState *vs)
{
    if (vs->audio_cap) {
        AUD_remove_capture(vs->audio_cap, vs);
        vs->audio_cap = nullptr;
    }
}

// Discards ClientCutText bytes a piece at a time, so a huge length neither wraps nor grows the
// input buffer.
int vnc_discard_cut_text(VncState *vs, uint8_t *, size_t len)
{
    // Each request is capped at cut_text_left, so len cannot exceed it and the subtraction does
    // not wrap. At zero, reading returns to normal messages.
    vs->cut_text_left -= uint32_t(len);
    if (vs->cut_text_left)
        vnc_read_when(vs, vnc_discard_cut_text, std::min(vs->cut_text_left, VNC_CUT_TEXT_PIECE));
    else
        vnc_read_when(vs, vnc_client_message, 1);
    return 0;
}

} // namespace

const KeysymName *vnc_keysym_names()
{
    // Built on the first call and kept for the rest of the program, so the returned pointer stays
    // valid.
    static std::vector<KeysymName> table = keysym_table_build(vnc_named_keys);
    return table.data();
}

// Sends press and release together and without an 0xe0 prefix, so it suits keys that need none,
// such as the two locks vnc_do_key_event passes. A keycode of 0x45 gives 45 and c5.
void vnc_press_key(VncState *vs, int keysym)
{
    int keycode = keysym_to_scancode(vs->vd->kbd_layout, keysym & 0xffff);
    input_put_scancode(keycode & 0x7f);
    input_put_scancode(keycode | 0x80);
}

// Common end of both key messages: keycode is the scancode, sym the keysym. It first updates the
// tracked modifiers and locks, then brings the guest's locks in step with the keysym, and last
// delivers the key, as scancodes to a graphic console or as a character to a text console. The
// lock corrections have to come before the key, or the guest would read it with the old lock
// state.
void vnc_do_key_event(VncState *vs, int down, int keycode, int sym)
{
    uint8_t *state = vs->modifiers_state;
    // Extended scancodes beyond the table are delivered but never tracked.
    bool tracked = keycode >= 0 && keycode < 256;
    if (tracked) {
        switch (keycode) {
        case SC_LCTRL:
        case SC_RCTRL:
        case SC_LSHIFT:
        case SC_RSHIFT:
        case SC_LALT:
        case SC_RALT: state[keycode] = uint8_t(down ? 1 : 0); break;
        case 0x02 ... 0x0a:
            // Scancodes 0x02 to 0x0a are the digits 1 to 9, so left Ctrl, left Alt and 1 select
            // console 0. Keys are released before the switch so that the guest is not left with
            // Ctrl and Alt held. The digit itself is not delivered.
            if (down && state[SC_LCTRL] && state[SC_LALT]) {
                vnc_reset_keys(vs);
                console_select(unsigned(keycode - 0x02));
                return;
            }
            break;
        case SC_CAPS:
        case SC_NUMLOCK:
            // The toggle flips on release, so the repeated presses of a key held down count once.
            if (!down)
                state[keycode] ^= 1;
            break;
        default: break;
        }

        KeyboardLayout *layout = vs->vd->kbd_layout;
        if (keycode_is_keypad(layout, keycode)) {
            // Bring the guest's Num Lock in step with what the keysym says.
            if (keysym_is_numlock(layout, sym & 0xffff)) {
                // If the keypad's 7 arrives as a digit while the tracked lock is off, the entry is
                // set and a Num Lock press goes to the guest ahead of the key. The branch below
                // does the reverse for a movement keysym while the lock is on.
                if (!state[SC_NUMLOCK]) {
                    state[SC_NUMLOCK] = 1;
                    vnc_press_key(vs, 0xff7f);
                }
            } else if (state[SC_NUMLOCK]) {
                state[SC_NUMLOCK] = 0;
                vnc_press_key(vs, 0xff7f);
            }
        }
        if ((sym >= 'A' && sym <= 'Z') || (sym >= 'a' && sym <= 'z')) {
            // And Caps Lock with the letter's case.
            int uppercase = sym >= 'A' && sym <= 'Z';
            int shift = state[SC_LSHIFT] || state[SC_RSHIFT];
            // Without Caps Lock a letter is upper case exactly when Shift is held; with it, the
            // opposite holds. An 'A' without Shift while the lock is tracked as off therefore
            // means that the client has it on, and the guest's lock is pressed. An 'a' without
            // Shift while it is on presses it off again.
            if (state[SC_CAPS]) {
                if (uppercase == shift) {
                    state[SC_CAPS] = 0;
                    vnc_press_key(vs, 0xffe5);
                }
            } else if (uppercase != shift) {
                state[SC_CAPS] = 1;
                vnc_press_key(vs, 0xffe5);
            }
        }
    }

    if (console_is_graphic()) {
        vnc_put_scancode(keycode, down);
        return;
    }
    // A text console takes characters, so releases mean nothing to it, and the modifiers below
    // yield no character of their own.
    if (!down)
        return;
    switch (keycode) {
    case SC_LSHIFT:
    case SC_RSHIFT:
    case SC_LCTRL:
    case SC_RCTRL:
    case SC_LALT:
    case SC_RALT: return;
    default: break;
    }
    int code = vnc_text_console_key(keycode, tracked && state[SC_NUMLOCK]);
    // Keys outside the keypad and cursor block go in by their keysym, which for Latin-1 characters
    // equals the character code.
    console_put_keysym(code ? code : sym);
}

// Finds the scancode through the server's keyboard layout. For a graphic console a capital letter
// is looked up as its small one, since both are the same key and Shift arrives as an event of its
// own. The original sym is passed on, because the Caps Lock check needs its case.
void vnc_key_event(VncState *vs, int down, uint32_t sym)
{
    uint32_t lookup = sym;
    if (sym >= 'A' && sym <= 'Z' && console_is_graphic())
        lookup = sym - 'A' + 'a';
    int keycode = keysym_to_scancode(vs->vd->kbd_layout, int(lookup & 0xffff));
    vnc_do_key_event(vs, down, keycode, int(sym));
}

// Parses one message in steps. It is called with the type byte alone and returns the total length
// it needs; the next call has that many bytes, counted from the start of the message. A return of
// 0 means the message has been dealt with and the next reader is set.
int vnc_client_message(VncState *vs, uint8_t *data, size_t len)
{
    if (data[0] > 3)
        vnc_refresh_soon(vs->vd);

    switch (data[0]) {
    case 0:
        if (len == 1)
            return 20;
        vnc_set_pixel_format(vs, vnc_read_u8(data, 4), vnc_read_u8(data, 5), vnc_read_u8(data, 6),
                             vnc_read_u8(data, 7), vnc_read_u16(data, 8), vnc_read_u16(data, 10),
                             vnc_read_u16(data, 12), vnc_read_u8(data, 14), vnc_read_u8(data, 15),
                             vnc_read_u8(data, 16));
        break;
    case 2: {
        if (len == 1)
            return 4;
        // The length is known only after the count, so this message takes two steps: first 4
        // bytes, then 4 + 4 * n. Three encodings make 16 bytes. With n = 0 the message is complete
        // at 4 bytes and sets an empty list.
        uint16_t n = vnc_read_u16(data, 2);
        if (len == 4 && n > 0)
            return 4 + 4 * n;
        std::vector<int32_t> encodings(n);
        for (int i = 0; i < n; i++)
            encodings[i] = vnc_read_s32(data, 4 + 4 * size_t(i));
        vnc_set_encodings(vs, encodings.data(), n);
        break;
    }
    case 3:
        if (len == 1)
            return 10;
        vnc_framebuffer_update_request(vs, vnc_read_u8(data, 1), vnc_read_u16(data, 2), vnc_read_u16(data, 4),
                                       vnc_read_u16(data, 6), vnc_read_u16(data, 8));
        break;
    case 4:
        if (len == 1)
            return 8;
        vnc_key_event(vs, vnc_read_u8(data, 1), vnc_read_u32(data, 4));
        break;
    case 5:
        if (len == 1)
            return 6;
        vnc_pointer_event(vs, vnc_read_u8(data, 1), vnc_read_u16(data, 2), vnc_read_u16(data, 4));
        break;
    case 6: {
        if (len == 1)
            return 8;
        uint32_t n = vnc_read_u32(data, 4);
        if (n > 0) {
            // The text itself goes to vnc_discard_cut_text, which brings back this parser when all
            // of it is read. Hence the early return: the line at the end of this function would
            // replace that reader.
            vs->cut_text_left = n;
            vnc_read_when(vs, vnc_discard_cut_text, std::min(n, VNC_CUT_TEXT_PIECE));
            return 0;
        }
        break;
    }
    case 255:
        if (len == 1)
            return 2;
        switch (vnc_read_u8(data, 1)) {
        case 0:
            if (len == 2)
                return 12;
            // With a layout configured, the keysym is translated on the server and the client's
            // scancode is ignored. Without one, the scancode is used as sent and the keysym serves
            // for lock tracking and text consoles.
            if (settings.keyboard_layout)
                vnc_key_event(vs, vnc_read_u16(data, 2), vnc_read_u32(data, 4));
            else
                vnc_do_key_event(vs, vnc_read_u16(data, 2), int(vnc_read_u32(data, 8) & 0xffff),
                                 int(vnc_read_u32(data, 4)));
            break;
        case 1:
            if (len == 2)
                return 4;
            switch (vnc_read_u16(data, 2)) {
            case 0: vnc_audio_start(vs); break;
            case 1: vnc_audio_stop(vs); break;
            case 2: {
                // The fourth step of this message: 1 byte for the type, 2 with the sub-type, 4
                // with the operation, and 10 with format, channels and the 4-byte frequency.
                if (len == 4)
                    return 10;
                int fmt = vnc_read_u8(data, 4);
                if (fmt > AUD_FMT_S32) {
                    printf("Invalid audio format %d\n", fmt);
                    vnc_client_error(vs);
                    break;
                }
                vs->as.fmt = fmt;
                int channels = vnc_read_u8(data, 5);
                if (channels != 1 && channels != 2) {
                    printf("Invalid audio channel coount %d\n", channels);
                    vnc_client_error(vs);
                    break;
                }
                vs->as.nchannels = channels;
                // A frequency the audio core cannot take makes the next start fail there.
                vs->as.freq = int(vnc_read_u32(data, 6));
                break;
            }
            default:
                printf("Invalid audio message %d\n", vnc_read_u16(data, 2));
                vnc_client_error(vs);
                break;
            }
            break;
        default:
            printf("Msg: %d\n", 0xff00 + vnc_read_u8(data, 1));
            vnc_client_error(vs);
            break;
        }
        break;
    default:
        printf("Msg: %d\n", data[0]);
        vnc_client_error(vs);
        break;
    }
    // Each finished message has to ask for the next type byte here, or the previous request would
    // stay in force.
    vnc_read_when(vs, vnc_client_message, 1);
    return 0;
}
