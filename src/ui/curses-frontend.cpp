// The curses front-end: key tables, the pad layout, the listener and the refresh that reads keys.
#include "ui/curses-frontend.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "ui/keysym-names.h"
#include "ui/text-console.h"

// Real functions only: the macro forms would rewrite names such as a listener's refresh slot.
#define NCURSES_NOMACROS
#include <curses.h>

namespace {

// Shows the active console in a curses pad and turns terminal keys into scancodes or console keys.
// Consoles write character cells into cs.screen, which also backs the hub's surface; curses_update
// copies rows from it to the pad, and pad_show puts the visible part on the terminal. The periodic
// refresh first handles size changes and invalidation, then asks for new cells, then drains the
// keyboard. Tables built at compile time map curses key values to keycodes, which are a scancode
// plus modifier flags. curses_frontend_init must run first, since it sets up the terminal, the
// reverse key table and the listener.
constexpr int CURSES_KEY_RESIZE_VALUE = 410;

// US-layout scan-code-set-1 scancodes of the characters 32-126, Shift marked.
constexpr std::array<int16_t, CURSES_KEYS> make_keycode_table()
{
    std::array<int16_t, CURSES_KEYS> t{};
    for (auto &v : t)
        v = -1;
    // Each string follows the physical order of a key row, so the scancode is the row's first code
    // plus the column: e is 0x10 + 2 = 0x12, and E is the same with the Shift flag.
    constexpr const char *rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
    constexpr const char *shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
    constexpr int first[] = {0x02, 0x10, 0x1e, 0x2b};
    for (int r = 0; r < 4; r++)
        for (int i = 0; rows[r][i]; i++) {
            t[uint8_t(rows[r][i])] = int16_t(first[r] + i);
            t[uint8_t(shifted[r][i])] = int16_t((first[r] + i) | CURSES_KEY_SHIFT);
        }
    t[' '] = 0x39;
    t[127] = 0x0e;
    // Control characters 1-26 borrow the scancode of their letter, so the letters must be filled
    // in already: 3 takes c's 0x2e plus the Ctrl flag.
    for (int c = 1; c <= 26; c++)
        t[c] = int16_t((t['a' + c - 1] & CURSES_KEYCODE_MASK) | CURSES_KEY_CTRL);
    // Tab, newline and carriage return are also Ctrl+I, Ctrl+J and Ctrl+M; these assignments come
    // after the loop so that the dedicated keys win.
    t[9] = 0x0f;
    t[10] = t[13] = 0x1c;
    t[27] = 1;
    t[258] = 0x50 | CURSES_KEY_GREY;  // Down
    t[259] = 0x48 | CURSES_KEY_GREY;  // Up
    t[260] = 0x4b | CURSES_KEY_GREY;  // Left
    t[261] = 0x4d | CURSES_KEY_GREY;  // Right
    t[262] = 0x47 | CURSES_KEY_GREY;  // Home
    t[263] = 0x0e;                    // Backspace
    for (int i = 0; i < 10; i++)
        t[265 + i] = int16_t(0x3b + i);  // F1-F10
    // F11 and F12 do not continue the F1-F10 scancode run, so they are set one by one.
    t[275] = 0x57;
    t[276] = 0x58;
    for (int i = 0; i < 8; i++)
        t[277 + i] = int16_t((0x3b + i) | CURSES_KEY_SHIFT);  // F13-F20: Shift+F1-F8
    t[330] = 0x53 | CURSES_KEY_GREY;  // Delete
    t[331] = 0x52 | CURSES_KEY_GREY;  // Insert
    t[338] = 0x51 | CURSES_KEY_GREY;  // Page Down
    t[339] = 0x49 | CURSES_KEY_GREY;  // Page Up
    t[343] = 0x1c;                    // Enter
    t[353] = 0x0f | CURSES_KEY_SHIFT; // Back-tab
    t[360] = 0x4f | CURSES_KEY_GREY;  // End
    return t;
}
constexpr std::array<int16_t, CURSES_KEYS> keycode_table = make_keycode_table();

constexpr std::array<int, CURSES_KEYS> make_console_key_table()
{
    std::array<int, CURSES_KEYS> t{};
    // Keys left at -1 have no special console code, and curses_refresh passes their raw value on
    // instead.
    for (auto &v : t)
        v = -1;
    t[10] = t[13] = t[343] = 10;
    t[127] = t[263] = 127;
    t[258] = CONSOLE_KEY_DOWN;
    t[259] = CONSOLE_KEY_UP;
    t[260] = CONSOLE_KEY_LEFT;
    t[261] = CONSOLE_KEY_RIGHT;
    t[262] = CONSOLE_KEY_HOME;
    t[360] = CONSOLE_KEY_END;
    t[330] = CONSOLE_KEY_DELETE;
    t[338] = CONSOLE_KEY_PAGEDOWN;
    t[339] = CONSOLE_KEY_PAGEUP;
    return t;
}
constexpr std::array<int, CURSES_KEYS> console_key_table = make_console_key_table();

// The names a keymap file may use, with curses key values.
constexpr KeysymName curses_named_keys[] = {
    {"BackSpace", 127}, {"Tab", 9}, {"Return", 13}, {"Escape", 27},
    {"Right", 261}, {"Left", 260}, {"Up", 259}, {"Down", 258}, {"Page_Down", 338}, {"Page_Up", 339},
    {"Insert", 331}, {"Delete", 330}, {"Home", 262}, {"End", 360},
    {"F1", 265}, {"F2", 266}, {"F3", 267}, {"F4", 268}, {"F5", 269}, {"F6", 270}, {"F7", 271},
    {"F8", 272}, {"F9", 273}, {"F10", 274}, {"F11", 275}, {"F12", 276}, {"F13", 277}, {"F14", 278},
    {"F15", 279}, {"F16", 280}, {"F17", 281}, {"F18", 282}, {"F19", 283}, {"F20", 284},
};

// VGA colour order to curses colour order.
constexpr short colour_map[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct CursesState {
    chtype screen[CURSES_CELLS_COLS * CURSES_CELLS_ROWS];
    WINDOW *screenpad;
    // width and height are the pad size in cells; gwidth and gheight are the last size received
    // from the surface, used as the pad size for consoles of fixed size.
    int width, height, gwidth, gheight;
    // px and py are the first pad column and row shown; the s fields bound the screen area, with
    // the maxima exclusive.
    int px, py, sminx, sminy, smaxx, smaxy;
    int cursor_x, cursor_y;  // in pad cells
    int invalidate;
    KeyboardLayout *layout;
    // Maps a bare scancode back to a curses key value, preferring the unmodified key; -1 means no
    // key produces it.
    int keycode_to_key[CURSES_KEYS];
    DisplayListener listener;
};

CursesState cs;
// The signal handler only sets this flag, because curses calls must not run inside a handler;
// curses_refresh does the work later.
volatile sig_atomic_t winch_pending;

static_assert(sizeof(chtype) == sizeof(uint32_t), "the consoles fill 32-bit cells that curses takes as they are");

void curses_calc_pad()
{
    if (console_is_fixed_size()) {
        cs.width = cs.gwidth;
        cs.height = cs.gheight;
    } else {
        cs.width = COLS;
        cs.height = LINES;
    }
    if (cs.screenpad)
        delwin(cs.screenpad);
    clear();
    refresh();
    // newpad rejects a zero dimension, so each is raised to at least 1.
    cs.screenpad = newpad(std::max(cs.height, 1), std::max(cs.width, 1));
    CursesPadAxis h = curses_pad_axis(cs.width, COLS), v = curses_pad_axis(cs.height, LINES);
    cs.px = h.p, cs.sminx = h.smin, cs.smaxx = h.smax;
    cs.py = v.p, cs.sminy = v.smin, cs.smaxy = v.smax;
}

void pad_show()
{
    if (!cs.screenpad)
        return;
    // prefresh leaves the terminal cursor at the pad's own cursor position, so that is set first.
    wmove(cs.screenpad, cs.cursor_y, cs.cursor_x);
    // prefresh takes inclusive corners, hence the - 1 on the exclusive maxima.
    prefresh(cs.screenpad, cs.py, cs.px, cs.sminy, cs.sminx, cs.smaxy - 1, cs.smaxx - 1);
}

void curses_update(DisplayHub *, int, int y, int, int h)
{
    if (!cs.screenpad)
        return;
    // Whole rows are copied whatever x range was reported, and rows outside the pad are skipped.
    for (int row = std::max(y, 0); row < std::min(y + h, cs.height); row++) {
        // Only what the cell array holds is shown.
        long start = long(row) * cs.width;
        int n = int(std::min<long>(cs.width, long(CURSES_CELLS_COLS * CURSES_CELLS_ROWS) - start));
        if (n <= 0)
            break;
        mvwaddchnstr(cs.screenpad, row, 0, cs.screen + start, n);
    }
    pad_show();
}

void set_surface_size(DisplayHub *hub)
{
    // The surface is given a nominal pixel size of 8x16 per cell: 80x25 cells become 640x400.
    hub->surface->width = cs.width * 8;
    hub->surface->height = cs.height * 16;
}

void curses_resize(DisplayHub *hub)
{
    if (hub->surface->width == cs.gwidth && hub->surface->height == cs.gheight)
        return;
    // The incoming size must be saved before set_surface_size overwrites it with the nominal pixel
    // size.
    cs.gwidth = hub->surface->width;
    cs.gheight = hub->surface->height;
    curses_calc_pad();
    set_surface_size(hub);
}

void curses_cursor_position(DisplayHub *, int x, int y)
{
    if (x >= 0) {
        // Converts a pad cell to a terminal position. An 80-column pad centred in 100 columns has
        // sminx 10, so x 5 shows at 15; in 60 columns px is 10, so x 5 gives -5 and the cursor is
        // hidden.
        int tx = x + cs.sminx - cs.px, ty = y + cs.sminy - cs.py;
        if (tx >= 0 && ty >= 0 && tx < COLS && ty < LINES) {
            cs.cursor_x = std::min(x, std::max(cs.width - 1, 0));
            cs.cursor_y = std::min(y, std::max(cs.height - 1, 0));
            curs_set(1);
            // Level 2 takes effect only after level 1.
            if (!console_is_graphic())
                curs_set(2);
            pad_show();
            return;
        }
    }
    curs_set(0);
}

void winch_handler(int) { winch_pending = 1; }

void curses_winch()
{
    // Cleared before the size is queried, so a signal arriving meanwhile causes another pass
    // rather than being lost.
    winch_pending = 0;
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) != 0)
        return;
    // This updates LINES and COLS, which curses_calc_pad reads next.
    resize_term(ws.ws_row, ws.ws_col);
    curses_calc_pad();
    cs.invalidate = 1;
}

void send_keycode(int keycode)
{
    uint8_t bytes[16];
    int n = curses_keycode_scancodes(keycode, bytes);
    for (int i = 0; i < n; i++)
        input_put_scancode(bytes[i]);
}

void curses_refresh(DisplayHub *hub)
{
    if (winch_pending)
        curses_winch();
    if (cs.invalidate) {
        clear();
        refresh();
        curses_calc_pad();
        set_surface_size(hub);
        console_hw_invalidate();
        cs.invalidate = 0;
    }
    console_hw_text_update(reinterpret_cast<uint32_t *>(cs.screen));
    // Input is in no-delay mode, so getch returns ERR once the queue is empty and the loop ends
    // without blocking.
    for (;;) {
        int chr = getch();
        if (chr == ERR)
            break;
        if (chr == CURSES_KEY_RESIZE_VALUE) {
            clear();
            refresh();
            curses_calc_pad();
            // curses_calc_pad has just made an empty pad, so it is refilled from the cells already
            // in cs.screen.
            curses_update(hub, 0, 0, cs.width, cs.height);
            set_surface_size(hub);
            continue;
        }
        int keycode = curses_keycode(chr);
        if (keycode == -1)
            continue;
        if (keycode == 1) {
            // An Escape with another key already waiting is read as Alt plus that key; with
            // nothing waiting it stays a plain Escape.
            int next = getch();
            if (next != ERR) {
                keycode = curses_keycode(next);
                if (keycode == -1)
                    continue;
                keycode |= CURSES_KEY_ALT;
                // Escape then 1-9 selects a console.
                if (keycode >= (CURSES_KEY_ALT | 0x02) && keycode <= (CURSES_KEY_ALT | 0x0a)) {
                    erase();
                    wnoutrefresh(stdscr);
                    // The digit keys 1-9 have scancodes 0x02-0x0a, so Escape then 3 gives 0x04 and
                    // selects index 2.
                    console_select(unsigned(keycode - (CURSES_KEY_ALT | 0x02)));
                    cs.invalidate = 1;
                    continue;
                }
            }
        }
        if (cs.layout && !(keycode & CURSES_KEY_GREY)) {
            // Goes from the US position back to the unmodified key, then to that key's scancode in
            // the chosen layout, keeping the modifier flags. Where the layout has z on the US y
            // key, a typed z goes from 0x2c to 0x15.
            int key = cs.keycode_to_key[keycode & CURSES_KEYCODE_MASK];
            int sc = keysym_to_scancode(cs.layout, key == -1 ? chr : key);
            keycode = (keycode & ~CURSES_KEYCODE_MASK) | (sc & CURSES_KEYCODE_MASK);
            // A layout's extended keys carry bit 7: they take the 0xe0 prefix.
            if (sc & 0x80)
                keycode |= CURSES_KEY_GREY;
        }
        if (console_is_graphic()) {
            send_keycode(keycode);
        } else {
            // Text consoles take characters and console key codes, not scancodes, so the lookup
            // starts again from chr.
            int code = curses_console_key(chr);
            console_put_keysym(code == -1 ? chr : code);
        }
    }
}

void curses_atexit() { endwin(); }

} // namespace

int curses_keycode(int key) { return key >= 0 && key < CURSES_KEYS ? keycode_table[key] : -1; }

int curses_console_key(int key) { return key >= 0 && key < CURSES_KEYS ? console_key_table[key] : -1; }

int curses_keycode_scancodes(int keycode, uint8_t out[16])
{
    // Writes the press and then the release, which is the scancode with bit 7 set, with modifiers
    // released in reverse order. Shift+a gives 2a 1e 9e aa, and Left gives e0 4b e0 cb. With every
    // flag set this is 10 bytes, within the 16 provided.
    int n = 0, sc = keycode & CURSES_KEYCODE_MASK;
    if (keycode & CURSES_KEY_SHIFT)
        out[n++] = 0x2a;
    if (keycode & CURSES_KEY_CTRL)
        out[n++] = 0x1d;
    if (keycode & CURSES_KEY_ALT)
        out[n++] = 0x38;
    if (keycode & CURSES_KEY_GREY)
        out[n++] = 0xe0;
    out[n++] = uint8_t(sc);
    if (keycode & CURSES_KEY_GREY)
        out[n++] = 0xe0;
    out[n++] = uint8_t(sc | 0x80);
    if (keycode & CURSES_KEY_ALT)
        out[n++] = 0xb8;
    if (keycode & CURSES_KEY_CTRL)
        out[n++] = 0x9d;
    if (keycode & CURSES_KEY_SHIFT)
        out[n++] = 0xaa;
    return n;
}

CursesPadAxis curses_pad_axis(int size, int term)
{
    // A pad larger than the terminal is cropped equally on both sides: 80 in 60 gives {10, 0, 60}.
    // A smaller one is centred: 80 in 100 gives {0, 10, 90}.
    if (size > term)
        return {(size - term) / 2, 0, term};
    int smin = (term - size) / 2;
    return {0, smin, smin + size};
}

void curses_frontend_init(DisplayHub *hub)
{
    if (!isatty(1)) {
        fprintf(stderr, "We need a terminal output\n");
        exit(1);
    }
    initscr();
    noecho();
    intrflush(stdscr, FALSE);
    // The key loop in curses_refresh depends on this; a blocking getch would stall the refresh.
    nodelay(stdscr, TRUE);
    nonl();
    keypad(stdscr, TRUE);
    start_color();
    // Raw mode delivers keys such as Ctrl+C as characters instead of signals, so they can reach
    // the console.
    raw();
    scrollok(stdscr, FALSE);
    // The pair number is background * 8 + foreground in VGA order: pair 12 is foreground 4 on
    // background 1, which curses gets as 1 on 4.
    for (short i = 0; i < 64; i++)
        init_pair(i, colour_map[i % 8], colour_map[i / 8]);

    if (settings.keyboard_layout) {
        static std::vector<KeysymName> names = keysym_table_build(curses_named_keys);
        cs.layout = keymap_load(names.data(), settings.keyboard_layout);
        if (!cs.layout)
            exit(1);
    }
    for (int &k : cs.keycode_to_key)
        k = -1;
    for (int j = 0; j < CURSES_KEYS; j++) {
        int k = keycode_table[j];
        if (k == -1 || cs.keycode_to_key[k & CURSES_KEYCODE_MASK] != -1)
            continue;
        // Looks for a key that yields the scancode without modifiers. Value 1, Ctrl+A, is met
        // first for 0x1e, but the search finds a and stores 97; if there is no such key, j itself
        // is kept.
        int plain = k & CURSES_KEYCODE_MASK, found = j;
        for (int m = 0; m < CURSES_KEYS; m++)
            if (keycode_table[m] == plain) {
                found = m;
                break;
            }
        cs.keycode_to_key[plain] = found;
    }
    atexit(curses_atexit);
    signal(SIGWINCH, winch_handler);

    cs.listener.update = curses_update;
    cs.listener.resize = curses_resize;
    cs.listener.refresh = curses_refresh;
    cs.listener.text_cursor = curses_cursor_position;
    display_listener_register(hub, &cs.listener);
    hub->allocator->free(hub->surface);
    // The surface uses the cs.screen memory directly; cs is static, so the cells and the
    // registered listener outlive this function.
    hub->surface = surface_create_from_data(640, 400, 0, 0, reinterpret_cast<uint8_t *>(cs.screen));
    // Makes the first refresh build the pad and request a full redraw; drawing calls return early
    // while no pad exists.
    cs.invalidate = 1;
}
