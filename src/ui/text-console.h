// Text consoles: the small terminal (a subset of ANSI escapes, 512 rows of scroll-back, an 8x16
// code-page 437 font) behind the "vc" character-device back-end, drawn into the display hub or
// handed as cells to a character front-end, and the keys typed into it fed back to its reader.
#pragma once

#include <cstdint>

#include "ui/console.h"

struct CharDevice;
struct DisplayHub;
struct OptionSet;

constexpr int MAX_PENDING_TEXT_CONSOLES = 128;
constexpr int TEXT_CONSOLE_RING_ROWS = 512;
// Cells a character front-end's array holds (160 x 100): text updates never write beyond it.
constexpr int TEXT_CONSOLE_MAX_CELLS = 16000;
// Escape-sequence parameters stop growing here.
constexpr int TEXT_ESC_PARAM_MAX = 9999;

// Key codes the front-ends hand to console_put_keysym besides plain bytes.
enum ConsoleKey : int {
    CONSOLE_KEY_HOME = 0xe101,
    CONSOLE_KEY_DELETE = 0xe103,
    CONSOLE_KEY_END = 0xe104,
    CONSOLE_KEY_PAGEUP = 0xe105,
    CONSOLE_KEY_PAGEDOWN = 0xe106,
    CONSOLE_KEY_UP = 0xe141,
    CONSOLE_KEY_DOWN = 0xe142,
    CONSOLE_KEY_RIGHT = 0xe143,
    CONSOLE_KEY_LEFT = 0xe144,
    CONSOLE_KEY_CTRL_UP = 0xe400,
    CONSOLE_KEY_CTRL_DOWN = 0xe401,
    CONSOLE_KEY_CTRL_LEFT = 0xe402,
    CONSOLE_KEY_CTRL_RIGHT = 0xe403,
    CONSOLE_KEY_CTRL_HOME = 0xe404,
    CONSOLE_KEY_CTRL_END = 0xe405,
    CONSOLE_KEY_CTRL_PAGEUP = 0xe406,
    CONSOLE_KEY_CTRL_PAGEDOWN = 0xe407,
};

// vga-font-8x16.cpp (made at build time): 256 glyphs of 16 rows, bit 7 the leftmost pixel.
extern const uint8_t vga_font_8x16[256 * 16];

// text-console.cpp: colours 0-7 as 0xAARRGGBB, row 0 normal, row 1 bold.
extern const uint32_t text_console_palette[2][8];

// text-console.cpp: the "vc" row of the back-end table. The device is returned zeroed and queued
// with its option set until the display exists; more than 128 exit 1.
CharDevice *vc_chardev_open(OptionSet *opts);
int vc_pending_count();
// Builds every queued device's text console on the hub (start-up, once the front-end runs).
void vc_pending_complete(DisplayHub *hub);

// text-console.cpp: a key pressed while a text console is shown (a byte or a ConsoleKey).
void console_put_keysym(int code);
// Recomputes the colour table for the hub's depth.
void console_color_init(DisplayHub *hub);

// text-console.cpp: the operations installed on the device and the console.
int console_write(CharDevice *chr, const uint8_t *buf, int len);
void console_chardev_event(CharDevice *chr, int event);
void text_console_invalidate(void *opaque);
// Cells as the VGA text path stores them: character bits 0-7, foreground 8-10, background
// 11-13 (both in VGA colour order), bold bit 21.
void text_console_update(void *opaque, uint32_t *cells);
// Moves the active text console's view n rows forward (n > 0) or back into the scroll-back.
void console_scroll(int n);
