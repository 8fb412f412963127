// Text consoles on "vc": the escape subset, wrapping, tabs and clears against the cell ring, the
// scroll-back, the cell format character front-ends read, glyph drawing with the font, console
// sizes, the key FIFO and the focus event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chardev/chardev.h"
#include "console_table.h"
#include "core/cutils.h"
#include "core/timer.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/text-console.h"

namespace {

// Drives text consoles through the character device layer and checks what they leave behind. A
// test opens a device with open(), which also completes the console on the fixture's hub, then
// sends bytes with write() or keys with console_put_keysym(). Results are read straight from the
// console's cell ring through row_text(), from `screen` when the hub has a character surface, from
// the hub's pixels, or from `received` for keys. A test that needs the character surface installs
// it before open(), and attach_reader() must run before keys are expected to arrive.
struct TextConsoleTest : testing::Test {
    DisplayHub *hub = nullptr;
    uint32_t screen[TEXT_CONSOLE_MAX_CELLS] = {};
    std::vector<uint8_t> received;
    // A credit in bytes: attach_reader() offers it to the device and lowers it by what was
    // delivered, so a test can stall the reader by setting it to 0.
    int can_take = 1000;
    // Shared by all tests of the process, so each device gets a label of its own even though the
    // fixture is rebuilt for every test.
    static inline int serial;

    void SetUp() override
    {
        // The clocks belong to the process and not to the fixture, so only the first test that
        // finds none creates them.
        if (!rt_clock)
            clocks_init();
        // Consoles of an earlier test must not stay in the table, because the key, focus and
        // table-full tests depend on which consoles it holds.
        console_table_clear();
        hub = mem_new_zeroed<DisplayHub>();
        hub->allocator = &default_surface_allocator;
        hub->surface = default_surface_allocator.create(640, 480);
        display_hub_register(hub);
    }

    // A "vc" device from a legacy string, completed on the hub; its label line is cleared away.
    CharDevice *open(const char *spec, bool clear = true)
    {
        std::string label = "vc" + std::to_string(serial++);
        CharDevice *chr = chardev_open(label.c_str(), spec, nullptr);
        EXPECT_NE(chr, nullptr);
        // Opening only queues the console. It is finished here against the hub, whose surface must
        // therefore already be the one the test wants.
        vc_pending_complete(hub);
        // ESC [ 2 J leaves the cursor where it was, so ESC [ H is needed as well to start at
        // column 0, row 0.
        if (clear)
            write(chr, "\x1b[2J\x1b[H");
        return chr;
    }
    // The result is null for a device opened when the console table was already full; such a
    // device has no console to inspect.
    static VirtualConsole *console_of(CharDevice *chr) { return static_cast<VirtualConsole *>(chr->opaque); }
    static void write(CharDevice *chr, const std::string &text)
    {
        chardev_write(chr, reinterpret_cast<const uint8_t *>(text.data()), int(text.size()));
    }
    // Screen row y of the cell ring as text, trailing spaces removed.
    static std::string row_text(VirtualConsole *s, int y)
    {
        // Screen row 0 is ring row y_base, and the index wraps: with 512 ring rows and y_base 500,
        // screen row 20 is ring row 8. The sum must not be negative, so a row above the screen is
        // passed as -n + total_rows.
        const TextCell *row = s->cells + size_t((y + s->y_base) % s->total_rows) * s->cols;
        std::string t;
        for (int x = 0; x < s->cols; x++)
            t += char(row[x].ch);
        // For a blank row find_last_not_of returns npos, and npos + 1 is 0, so the whole string is
        // erased and the result is empty.
        return t.erase(t.find_last_not_of(' ') + 1);
    }
    void use_character_surface()
    {
        // The surface made in SetUp is released first, since the hub's pointer to it is
        // overwritten. The new one has depth 0 and uses the `screen` array as its data; its
        // 640x400 pixels stand for 80x25 cells of 8x16.
        default_surface_allocator.free(hub->surface);
        hub->surface = surface_create_from_data(640, 400, 0, 0, reinterpret_cast<uint8_t *>(screen));
    }
    void attach_reader(CharDevice *chr)
    {
        // The first callback says how many bytes the reader accepts now, the second takes them.
        // Both find the fixture through the opaque pointer, which is `this`.
        chardev_set_handlers(
            chr, [](void *o) { return static_cast<TextConsoleTest *>(o)->can_take; },
            [](void *o, const uint8_t *buf, int n) {
                auto *t = static_cast<TextConsoleTest *>(o);
                t->received.insert(t->received.end(), buf, buf + n);
                // Without this the reader would go on offering the same room, and a limit of 10
                // would not stop delivery after ten bytes.
                t->can_take -= n;
            },
            nullptr, this);
    }
};

struct TerminalCase {
    const char *name;
    std::string input;
    // Only the rows listed are compared; an empty string demands a blank row, while rows past the
    // end of the list go unchecked.
    std::vector<std::string> rows;  // screen rows 0.. as text
    // An x equal to the column count is the pending wrap: the last cell is filled, but the cursor
    // moves to the next line only when something more is printed.
    int x, y;                       // the cursor afterwards
};

TEST_F(TextConsoleTest, EscapesWrapTabsAndClearsAgainstTheCellRing)
{
    const std::string x80(80, 'x');
    // In "A B C D" the moves lead to column 2, row 3 for X, which leaves x at 3; up one and far
    // left then puts Y at column 0, row 2. A tab at 77 goes to 80, the pending wrap, and a second
    // one to column 0 of the next row. The literal "a\x01" "b\x07" is split because a hex escape
    // would swallow the b as another digit.
    const TerminalCase cases[] = {
        {"plain", "abc", {"abc"}, 3, 0},
        {"eighty leave a pending wrap", x80, {x80, ""}, 80, 0},
        {"the 81st wraps", x80 + "b", {x80, "b"}, 1, 1},
        {"backspace", "ab\bc", {"ac"}, 2, 0},
        {"carriage return", "abc\rX", {"Xbc"}, 1, 0},
        {"line feed keeps the column", "ab\ncd", {"ab", "  cd"}, 4, 1},
        {"tab stops", "a\tb", {"a       b"}, 9, 0},
        {"tab at 77 to the pending wrap", std::string(77, '.') + "\t", {std::string(77, '.'), ""}, 80, 0},
        {"second tab wraps", std::string(77, '.') + "\t\t", {std::string(77, '.'), ""}, 0, 1},
        {"control bytes are printed", "a\x01" "b\x07", {"a\x01" "b"}, 3, 0},
        {"ESC and another byte is dropped", "\x1bXab", {"ab"}, 2, 0},
        {"H and f", "\x1b[2;5HX\x1b[3fY", {"", "    X", "Y"}, 1, 2},
        {"H clamps to the screen", "\x1b[99;999HZ", {""}, 80, 29},
        {"G", "abc\x1b[2GX", {"aXc"}, 2, 0},
        {"A B C D", "\x1b[5B\x1b[3C\x1b[2A\x1b[DX\x1b[A\x1b[100DY", {"", "", "Y", "  X"}, 1, 2},
        {"C stops at the last column", "\x1b[200CX", {std::string(79, ' ') + "X"}, 80, 0},
        {"K 0", "abcdef\x1b[1;3H\x1b[K", {"ab"}, 2, 0},
        {"K 1", "abcdef\x1b[1;3H\x1b[1K", {"   def"}, 2, 0},
        {"K 2", "abcdef\x1b[2K", {""}, 6, 0},
        {"J 0", "a\r\nbcd\r\ne\x1b[2;2H\x1b[J", {"a", "b", ""}, 1, 1},
        {"J 1", "a\r\nbcd\r\ne\x1b[2;2H\x1b[1J", {"", "  d", "e"}, 1, 1},
        {"J 2", "a\r\nbcd\r\ne\x1b[2J", {"", "", ""}, 1, 2},
        // Clearing through the pending-wrap column stops at the last column of the row.
        {"K 1 at the pending wrap", "\x1b[2;1Hy\x1b[H" + x80 + "\x1b[1K", {"", "y"}, 80, 0},
        {"K 0 at the pending wrap", "\x1b[2;1Hy\x1b[H" + x80 + "\x1b[K", {x80, "y"}, 80, 0},
        {"J 1 at the pending wrap", "\x1b[3;1Hy\x1b[2;1H" + x80 + "\x1b[1J", {"", "", "y"}, 80, 1},
        {"s and u", "ab\x1b[s\x1b[3;3Hc\x1b[uX", {"abX", "", "  c"}, 3, 0},
        // Parameters saturate instead of overflowing.
        {"huge parameters", "\x1b[99999999999999B\x1b[1;99999999999999HQ", {std::string(79, ' ') + "Q"}, 80, 0},
        {"many separators", "\x1b[;;;;;;;;;;;;2;5HX", {"X"}, 1, 0},
    };
    // One console serves all cases. Its 80 columns and 30 rows are what the clamped positions 80
    // and 29 in the table rely on.
    CharDevice *chr = open("vc:80Cx30C");
    VirtualConsole *s = console_of(chr);
    for (const TerminalCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cells, cursor and attributes are all reset, so a case does not see what the one before
        // it printed.
        write(chr, "\x1b[2J\x1b[H\x1b[m");
        write(chr, c.input);
        for (size_t y = 0; y < c.rows.size(); y++)
            EXPECT_EQ(row_text(s, int(y)), c.rows[y]) << "row " << y;
        EXPECT_EQ(s->x, c.x);
        EXPECT_EQ(s->y, c.y);
    }
}

TEST_F(TextConsoleTest, AttributesFromSgrAndTheirCellFormat)
{
    use_character_surface();
    CharDevice *chr = open("vc:80Cx24C");
    VirtualConsole *s = console_of(chr);
    // Each letter captures the attributes in force when it is printed. ESC [ m returns to the
    // defaults, while the sequences after G build on what is already set, so 27, 24 and 22 have to
    // undo inverse, underline and bold one by one.
    write(chr, "\x1b[1;31mR\x1b[mD\x1b[44;32mG\x1b[7;4mI\x1b[27;24;22mJ");
    const TextCell *row = s->cells + size_t(s->y_base) * s->cols;
    EXPECT_EQ(row[0].attr.colours, 0x01);
    EXPECT_EQ(row[0].attr.flags, TEXT_ATTR_BOLD);
    EXPECT_EQ(row[1].attr.colours, 0x07);
    EXPECT_EQ(row[1].attr.flags, 0);
    // The background is the high nibble and the foreground the low one, both in ANSI order: 44
    // gives 4 and 32 gives 2, hence 0x42.
    EXPECT_EQ(row[2].attr.colours, 0x42);
    EXPECT_EQ(row[3].attr.flags, TEXT_ATTR_INVERSE | TEXT_ATTR_UNDERLINE);
    EXPECT_EQ(row[4].attr.flags, 0);

    text_console_update(s, screen);
    // Character bits 0-7, foreground 8-10, background 11-13 in VGA colour order (red 4, blue
    // 1), bold 21: what the VGA text path stores and curses turns into colour pairs.
    EXPECT_EQ(screen[0], uint32_t('R') | 4u << 8 | 1u << 21);
    EXPECT_EQ(screen[1], uint32_t('D') | 7u << 8);
    // Red and blue trade places between the ANSI and VGA orders, so background 4 becomes 1 while
    // green stays 2. With 'G' as 0x47 the whole word is 0x0a47.
    EXPECT_EQ(screen[2], uint32_t('G') | 2u << 8 | 1u << 11);
    // Index 80 is the first cell of the second row, never printed to: a blank still carries the
    // default foreground 7.
    EXPECT_EQ(screen[80], uint32_t(' ') | 7u << 8);
}

TEST_F(TextConsoleTest, ScrollBackIsBoundedAndPrintingWhileScrolledBackKeepsTheView)
{
    CharDevice *chr = open("vc:80Cx30C");
    VirtualConsole *s = console_of(chr);
    for (int i = 0; i < 600; i++)
        write(chr, "line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(s->backscroll_rows, 512);
    // Every line ends with a line feed, so the cursor waits on the blank row 29 and the last text
    // is on row 28.
    EXPECT_EQ(row_text(s, 28), "line 599");
    for (int i = 0; i < 60; i++)
        console_put_keysym(CONSOLE_KEY_CTRL_PAGEUP);
    // The distance from the view up to the live screen, with total_rows added so that it stays
    // positive when y_base has wrapped past y_displayed. The 60 key presses ask for 600 rows, but
    // the view stops at 512 - 30 = 482.
    int back = (s->y_base - s->y_displayed + s->total_rows) % s->total_rows;
    EXPECT_EQ(back, 482);
    int view = s->y_displayed;
    write(chr, "more\r\n");
    EXPECT_EQ(s->y_displayed, view);
    console_put_keysym(CONSOLE_KEY_CTRL_DOWN);
    EXPECT_EQ(s->y_displayed, (view + 1) % s->total_rows);
    // More presses than the distance needs, which shows that the view stops at the live screen
    // instead of running past it.
    for (int i = 0; i < 60; i++)
        console_put_keysym(CONSOLE_KEY_CTRL_PAGEDOWN);
    EXPECT_EQ(s->y_displayed, s->y_base);

    // ESC [ 2 J clears the screen rows only: the row above the screen keeps its text.
    EXPECT_EQ(row_text(s, 0), "line 572");
    write(chr, "\x1b[2J");
    EXPECT_EQ(row_text(s, 0), "");
    EXPECT_EQ(row_text(s, -1 + s->total_rows), "line 571");
}

TEST_F(TextConsoleTest, ScrolledBackViewReachesTheCharacterFrontEnd)
{
    use_character_surface();
    CharDevice *chr = open("vc:80Cx24C");
    VirtualConsole *s = console_of(chr);
    for (int i = 0; i < 40; i++)
        write(chr, "row " + std::to_string(i) + "\r\n");
    console_put_keysym(CONSOLE_KEY_CTRL_PAGEUP);
    text_console_update(s, screen);
    // The bottom screen row (blank, under "row 39") now shows what was printed 10 rows up.
    std::string shown;
    for (int x = 0; x < 6; x++)
        shown += char(screen[23 * 80 + x] & 0xff);
    EXPECT_EQ(shown, "row 30");
}

TEST_F(TextConsoleTest, FontHasTheCodePage437Glyphs)
{
    const uint8_t smiley[16] = {0, 0, 0x7e, 0x81, 0xa5, 0x81, 0x81, 0xbd, 0x99, 0x81, 0x81, 0x7e, 0, 0, 0, 0};
    // A glyph takes 16 bytes, one per pixel row, so the glyph of character c starts at c * 16.
    EXPECT_EQ(memcmp(vga_font_8x16 + 0x01 * 16, smiley, 16), 0);
    for (int r = 0; r < 16; r++) {
        // The same two middle pixels are set in all 16 rows, so stacked cells join into an
        // unbroken vertical line.
        EXPECT_EQ(vga_font_8x16[0xb3 * 16 + r], 0x18) << "box drawing row " << r;
        EXPECT_EQ(vga_font_8x16[0xdb * 16 + r], 0xff) << "block row " << r;
    }
}

TEST_F(TextConsoleTest, GlyphsAreDrawnWithThePaletteAndTheCursorInverted)
{
    CharDevice *chr = open("vc:80Cx24C");
    write(chr, "\x1b[1;33m\x01\x1b[m");
    PixelSurface *surf = hub->surface;
    // The pixel lambda reads 32-bit words, so any other depth has to end the test here.
    ASSERT_EQ(surf->pf.bits_per_pixel, 32);
    auto pixel = [&](int x, int y) { return reinterpret_cast<uint32_t *>(surf->data + y * surf->linesize)[x]; };
    for (int r = 0; r < 16; r++)
        for (int b = 0; b < 8; b++) {
            // The top bit of a font byte is the leftmost pixel: b = 0 tests 0x80 and b = 7 tests
            // 0x01.
            bool on = vga_font_8x16[0x01 * 16 + r] & (0x80 >> b);
            ASSERT_EQ(pixel(b, r), on ? 0xffffff00u : 0xff000000u) << "glyph pixel " << b << "," << r;
        }
    // The cursor (at column 1) is a space drawn in the default colours inverted.
    EXPECT_EQ(pixel(8, 0), 0xffaaaaaau);
    // Together with (8, 0) this covers opposite corners of the 8x16 cell at column 1, since one
    // corner alone would not show that the cursor fills its cell.
    EXPECT_EQ(pixel(15, 15), 0xffaaaaaau);
}

TEST_F(TextConsoleTest, ConsoleSizes)
{
    // A size with C counts cells: 80 * 8 = 640 and 24 * 16 = 384 pixels. Without it the numbers
    // are pixels, and without any size the console follows the hub's 640x480 surface.
    CharDevice *fixed = open("vc:80Cx24C");
    VirtualConsole *f = console_of(fixed);
    EXPECT_EQ(f->type, TEXT_CONSOLE_FIXED_SIZE);
    EXPECT_EQ(f->g_width, 640);
    EXPECT_EQ(f->g_height, 384);
    EXPECT_EQ(f->cols, 80);
    EXPECT_EQ(f->rows, 24);
    VirtualConsole *d = console_of(open("vc"));
    EXPECT_EQ(d->type, TEXT_CONSOLE);
    EXPECT_EQ(d->cols, 80);
    EXPECT_EQ(d->rows, 30);
    VirtualConsole *p = console_of(open("vc:1000x200"));
    EXPECT_EQ(p->cols, 125);
    // 200 / 16 is 12.5, and the half row is dropped.
    EXPECT_EQ(p->rows, 12);
    // Sizes outside what the ring holds are clamped: at least one column, 1..512 rows.
    VirtualConsole *tiny = console_of(open("vc:4x4"));
    EXPECT_EQ(tiny->cols, 1);
    EXPECT_EQ(tiny->rows, 1);
    CharDevice *tall_chr = open("vc:8x20000");
    VirtualConsole *tall = console_of(tall_chr);
    EXPECT_EQ(tall->rows, 512);
    // The console is one column wide, so each letter leaves a pending wrap. The carriage return
    // cancels it, and only the two line feeds move the cursor, to row 2.
    write(tall_chr, "a\r\nb\r\nc");
    EXPECT_EQ(tall->y, 2);
}

TEST_F(TextConsoleTest, LabelLineAndResizeKeepTheCursorOnScreen)
{
    use_character_surface();
    CharDevice *chr = open("vc", false);
    VirtualConsole *s = console_of(chr);
    EXPECT_EQ(row_text(s, 0), std::string(chr->label) + " console");
    EXPECT_EQ(s->cells[0].attr.colours, 0x47);
    // The label's colours apply to that line alone; later text is printed in the defaults again.
    EXPECT_EQ(s->attr.colours, 0x07);
    EXPECT_EQ(s->y, 1);
    write(chr, "\x1b[30;70H");
    // The character front-end shrinks the surface (in pixels): the console follows.
    hub->surface->width = 40 * 8;
    hub->surface->height = 10 * 16;
    // The new pixel size takes effect in this call: 320x160 becomes 40x10 cells. The cursor, at
    // column 69 and row 24 before, is pulled to the pending wrap at 40 and to the last row, 9.
    text_console_invalidate(s);
    EXPECT_EQ(s->cols, 40);
    EXPECT_EQ(s->rows, 10);
    EXPECT_EQ(s->x, 40);
    EXPECT_EQ(s->y, 9);
    write(chr, "z");  // the pending wrap scrolls
    EXPECT_EQ(row_text(s, 9), "z");
    EXPECT_EQ(s->x, 1);
}

TEST_F(TextConsoleTest, KeysReachTheReaderThroughTheFifo)
{
    CharDevice *chr = open("vc:80Cx24C");
    console_put_keysym('a');  // no reader yet: nothing is queued
    attach_reader(chr);
    // The number in ESC [ n ~ is the low byte of the key code in decimal, so 0xe10c gives 12.
    // CTRL_UP expects no bytes because it moves the scrolled view instead.
    struct {
        int code;
        std::string bytes;
    } keys[] = {
        {'x', "x"}, {10, "\n"}, {127, "\x7f"},
        {CONSOLE_KEY_HOME, "\x1b[1~"}, {CONSOLE_KEY_PAGEDOWN, "\x1b[6~"}, {0xe10c, "\x1b[12~"},
        {CONSOLE_KEY_UP, "\x1b[A"}, {CONSOLE_KEY_LEFT, "\x1b[D"},
        {CONSOLE_KEY_CTRL_LEFT, "\x02"}, {CONSOLE_KEY_CTRL_END, "\x05"}, {CONSOLE_KEY_CTRL_UP, ""},
    };
    for (const auto &k : keys) {
        received.clear();
        console_put_keysym(k.code);
        EXPECT_EQ(std::string(received.begin(), received.end()), k.bytes) << std::hex << k.code;
    }

    // A reader that takes nothing: 16 bytes wait, the rest are dropped, and the key timer
    // delivers them once the reader takes input again.
    received.clear();
    can_take = 0;
    for (int i = 0; i < 20; i++)
        console_put_keysym('A' + i);
    EXPECT_TRUE(received.empty());
    VirtualConsole *s = console_of(chr);
    // A to P wait in the FIFO; Q to T found it full, so the oldest keys are kept and the newest
    // lost.
    EXPECT_EQ(s->keys.count, 16);
    EXPECT_TRUE(timer_is_armed(s->key_timer));
    can_take = 10;
    // The key timer runs on real time, so its deadline has to pass before the expired timers are
    // run by hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    timers_run_expired(rt_clock);
    // The credit of 10 is used up by A to J. Six bytes remain, so the timer has to be armed again
    // for the next round to deliver them.
    EXPECT_EQ(std::string(received.begin(), received.end()), "ABCDEFGHIJ");
    can_take = 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    timers_run_expired(rt_clock);
    EXPECT_EQ(std::string(received.begin(), received.end()), "ABCDEFGHIJKLMNOP");
    EXPECT_FALSE(timer_is_armed(s->key_timer));
}

TEST_F(TextConsoleTest, FocusSelectsTheConsoleAndAFullTableLeavesADiscardingDevice)
{
    graphic_console_init(nullptr, nullptr, nullptr, nullptr, nullptr);
    // Consoles opened from here on are completed on the hub at the head of the list after the
    // graphic console was set up, and the surface checks below read that same hub.
    hub = display_hubs;
    CharDevice *a = open("vc:80Cx24C");
    CharDevice *b = open("vc:80Cx24C");
    EXPECT_EQ(consoles[1], console_of(a));
    EXPECT_TRUE(console_is_graphic());
    chardev_send_event(b, CHR_EVENT_FOCUS);
    EXPECT_EQ(active_console, console_of(b));
    EXPECT_EQ(hub->surface->width, 640);
    // Focus also gives the hub a surface of the console's fixed size, 24 * 16 = 384 rows of
    // pixels.
    EXPECT_EQ(hub->surface->height, 384);
    while (console_count < MAX_CONSOLES)
        open("vc");
    CharDevice *extra = open("vc", false);
    EXPECT_EQ(extra->opaque, nullptr);
    const char text[] = "lost";
    // The write reports all 4 bytes as taken although no console exists, so the sender has nothing
    // left to retry.
    EXPECT_EQ(chardev_write(extra, reinterpret_cast<const uint8_t *>(text), 4), 4);
}

TEST_F(TextConsoleTest, TooManyPendingConsolesExit)
{
    // The statement runs in a child process, so neither the exit nor the filled queue reaches
    // other tests. Nothing completes the consoles between opens, and `<=` makes one more than the
    // queue holds.
    EXPECT_EXIT(
        {
            for (int i = 0; i <= MAX_PENDING_TEXT_CONSOLES; i++)
                vc_chardev_open(nullptr);
        },
        testing::ExitedWithCode(1), "Too many text consoles");
}

} // namespace
