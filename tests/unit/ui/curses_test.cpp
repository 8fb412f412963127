// The curses front-end's tables and layout: keycodes of curses keys, console keys, the scancode
// bytes a keycode sends, and where a pad goes on the terminal.
#include <gtest/gtest.h>

#include <vector>

#include "ui/curses-frontend.h"
#include "ui/text-console.h"

namespace {

// Checks the curses front-end's lookup and layout functions with fixed inputs. A curses key goes
// either to a keycode, which is then expanded into scancode bytes, or to a text-console key; both
// lookups answer -1 for a key without a mapping. Pad placement is worked out one axis at a time.
TEST(Curses, KeycodeTable)
{
    int defined = 0;
    for (int k = 0; k < CURSES_KEYS; k++)
        defined += curses_keycode(k) != -1;
    // The total catches an entry added or lost outside the cases below.
    EXPECT_EQ(defined, 156);
    // Modifiers are bits above the scancode: 'A' is 0x1e with 0x80 for Shift, key 1 is 0x1e with
    // 0x200 for Ctrl. The last rows lie outside the table and must not index it.
    struct {
        int key, keycode;
    } cases[] = {
        {'a', 0x1e}, {'A', 0x9e}, {'!', 0x82}, {' ', 0x39}, {'~', 0xa9}, {'\\', 0x2b}, {'|', 0xab},
        {'0', 0x0b}, {'/', 0x35}, {127, 0x0e}, {1, 0x21e}, {3, 0x22e}, {9, 0x0f}, {10, 0x1c}, {13, 0x1c},
        {27, 1}, {258, 0x150}, {259, 0x148}, {262, 0x147}, {263, 0x0e}, {265, 0x3b}, {274, 0x44},
        {275, 0x57}, {276, 0x58}, {277, 0xbb}, {284, 0xc2}, {330, 0x153}, {338, 0x151}, {343, 0x1c},
        {353, 0x8f}, {360, 0x14f}, {0, -1}, {128, -1}, {CURSES_KEYS, -1}, {-5, -1}, {100000, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(curses_keycode(c.key), c.keycode) << c.key;
}

TEST(Curses, ConsoleKeyTable)
{
    int defined = 0;
    for (int k = 0; k < CURSES_KEYS; k++)
        defined += curses_console_key(k) != -1;
    EXPECT_EQ(defined, 14);
    EXPECT_EQ(curses_console_key(13), 10);
    EXPECT_EQ(curses_console_key(343), 10);
    EXPECT_EQ(curses_console_key(263), 127);
    EXPECT_EQ(curses_console_key(259), CONSOLE_KEY_UP);
    EXPECT_EQ(curses_console_key(339), CONSOLE_KEY_PAGEUP);
    EXPECT_EQ(curses_console_key('a'), -1);
}

TEST(Curses, ScancodesAroundModifiers)
{
    auto bytes = [](int keycode) {
        uint8_t out[16];
        int n = curses_keycode_scancodes(keycode, out);
        return std::vector<int>(out, out + n);
    };
    EXPECT_EQ(bytes(0x1e), (std::vector<int>{0x1e, 0x9e}));
    EXPECT_EQ(bytes(0x9e), (std::vector<int>{0x2a, 0x1e, 0x9e, 0xaa}));
    EXPECT_EQ(bytes(0x148), (std::vector<int>{0xe0, 0x48, 0xe0, 0xc8}));
    EXPECT_EQ(bytes(0x22e), (std::vector<int>{0x1d, 0x2e, 0xae, 0x9d}));
    // The value is 0x6a3: key 0x23 with Shift, Ctrl and Alt, which are released in reverse order.
    EXPECT_EQ(bytes(0x7a3 & ~0x100), (std::vector<int>{0x2a, 0x1d, 0x38, 0x23, 0xa3, 0xb8, 0x9d, 0xaa}));
}

TEST(Curses, PadLayout)
{
    struct {
        // A smaller pad is centred: (100 - 80) / 2 = 10. A larger one starts (120 - 100) / 2 = 10
        // cells in and fills the terminal.
        int size, term, p, smin, smax;
    } cases[] = {
        {80, 100, 0, 10, 90}, {24, 30, 0, 3, 27}, {80, 80, 0, 0, 80}, {120, 100, 10, 0, 100}, {25, 24, 0, 0, 24},
    };
    for (const auto &c : cases) {
        CursesPadAxis a = curses_pad_axis(c.size, c.term);
        EXPECT_EQ(a.p, c.p) << c.size << " in " << c.term;
        EXPECT_EQ(a.smin, c.smin) << c.size << " in " << c.term;
        EXPECT_EQ(a.smax, c.smax) << c.size << " in " << c.term;
    }
}

} // namespace
