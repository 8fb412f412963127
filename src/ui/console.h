// Virtual consoles: the table of at most 12 consoles (display adapters' graphic consoles first,
// then text consoles), the active one and the dispatch of the adapters' operations to it. The
// text consoles' own fields and terminal are in ui/text-console.h.
#pragma once

#include <cstdint>

struct CharDevice;
struct ClockTimer;
struct DisplayHub;

constexpr int MAX_CONSOLES = 12;

enum ConsoleType : int {
    GRAPHIC_CONSOLE = 0,
    TEXT_CONSOLE = 1,             // its size follows the display
    TEXT_CONSOLE_FIXED_SIZE = 2,
};

// A text cell's attributes: colours 0-15 (foreground in the low nibble, background in the high
// one) and the TEXT_ATTR_* flags. Blink and invisible are kept but change nothing drawn.
struct TextAttributes {
    uint8_t colours;
    uint8_t flags;
};
constexpr uint8_t TEXT_ATTR_BOLD = 0x01, TEXT_ATTR_UNDERLINE = 0x02, TEXT_ATTR_BLINK = 0x04,
                  TEXT_ATTR_INVERSE = 0x08, TEXT_ATTR_INVISIBLE = 0x10;
inline int text_fg(TextAttributes a) { return a.colours & 0x0f; }
inline int text_bg(TextAttributes a) { return a.colours >> 4; }

struct TextCell {
    uint8_t ch;
    TextAttributes attr;
};

constexpr int TEXT_KEY_FIFO_SIZE = 16;
struct KeyFifo {
    uint8_t *buf;
    int size, count, wptr, rptr;
    uint8_t storage[TEXT_KEY_FIFO_SIZE];
};

constexpr int TEXT_ESC_PARAMS = 3;
enum TextEscState : int { TEXT_ESC_NORMAL = 0, TEXT_ESC_ESCAPE = 1, TEXT_ESC_CSI = 2 };

using HwUpdateFn = void (*)(void *opaque);
using HwInvalidateFn = void (*)(void *opaque);
using HwScreenDumpFn = void (*)(void *opaque, const char *filename);
using HwTextUpdateFn = void (*)(void *opaque, uint32_t *cells);

struct VirtualConsole {
    int type;  // ConsoleType
    DisplayHub *hub;
    HwUpdateFn hw_update;
    HwInvalidateFn hw_invalidate;
    HwScreenDumpFn hw_screen_dump;
    HwTextUpdateFn hw_text_update;
    void *hw_opaque;
    int g_width, g_height;  // pixel size to restore when the console is selected again

    // Text consoles only (ui/text-console.cpp).
    int cols, rows;          // screen size in cells
    int total_rows;          // rows of the cell ring: TEXT_CONSOLE_RING_ROWS
    int backscroll_rows;     // rows written beyond the first screen, at most total_rows
    int x, y;                // cursor; x == cols is a pending wrap
    int saved_x, saved_y;    // ESC [ s
    int y_displayed;         // ring row shown at the top (differs from y_base while scrolled back)
    int y_base;              // ring row of screen row 0
    TextAttributes attr_default, attr;
    TextCell *cells;         // cols x total_rows
    int text_x0, text_x1, text_y0, text_y1;  // character-surface dirty box; empty when x0 > x1
    int cursor_invalidate;
    int upd_x0, upd_y0, upd_x1, upd_y1;      // pixel dirty box of the current write
    int esc_state;           // TEXT_ESC_*
    int esc_params[TEXT_ESC_PARAMS], esc_param_count;
    CharDevice *chardev;
    KeyFifo keys;
    ClockTimer *key_timer;
};

// console.cpp: the table.
extern VirtualConsole *consoles[MAX_CONSOLES];
extern int console_count;
extern VirtualConsole *active_console;

// A graphic console for a display adapter on a new 640x480 hub; none when 12 consoles exist.
DisplayHub *graphic_console_init(HwUpdateFn update, HwInvalidateFn invalidate, HwScreenDumpFn screen_dump,
                                 HwTextUpdateFn text_update, void *opaque);
// Adds a text console (the "vc" back-end builds it) behind every other console; false when full.
bool console_text_add(VirtualConsole *console);
void console_hw_update();
void console_hw_invalidate();
void console_hw_text_update(uint32_t *cells);
// Dumps console 0, whichever console is shown.
void console_screen_dump(const char *filename);
bool console_is_graphic();
bool console_is_fixed_size();
void console_select(unsigned index);
void console_resize(DisplayHub *hub, int width, int height);
