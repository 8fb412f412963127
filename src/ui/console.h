// Virtual consoles: the table of at most 12 consoles (display adapters' graphic consoles first,
// then text consoles), the active one and the dispatch of the adapters' operations to it; and
// the queue of "vc" text consoles opened before the display exists.
#pragma once

#include <cstdint>

struct CharDevice;
struct DisplayHub;
struct OptionSet;

constexpr int MAX_CONSOLES = 12;
constexpr int MAX_PENDING_TEXT_CONSOLES = 128;

enum ConsoleType : int {
    GRAPHIC_CONSOLE = 0,
    TEXT_CONSOLE = 1,             // its size follows the display
    TEXT_CONSOLE_FIXED_SIZE = 2,
};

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
    // The text terminal's size in characters; the text console fills these in.
    int width, height;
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

// console.cpp: the open operation of the "vc" back-end row. The device is returned zeroed and
// queued with its option set; the display builds its console once it exists.
CharDevice *text_console_open(OptionSet *opts);
int text_console_pending_count();
