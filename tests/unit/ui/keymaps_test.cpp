// Keymap files: includes and which line wins, number forms, the keypad and Num Lock ranges, the
// table-full warning, missing files and includes, include loops, and the committed layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "ui/keymaps.h"

namespace {

// Writes small keymap files into a temporary directory, loads them and checks what the lookups
// answer. A load takes a table of keysym names and either a path or a layout name; the layout it
// returns is then asked for scancodes, keypad keycodes and Num Lock keysyms. Problems are reported
// on stderr, which the tests capture around the call. Layout names are looked up through the
// global data directory, so tests that set it clear it at the end.
struct KeymapTest : testing::Test {
    std::string dir;
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/orva-keymaps-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The negation uses the result of system(); a bare void cast does not silence GCC's
    // unused-result warning.
    void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }
    // A name with a slash needs its subdirectory to exist already.
    std::string file(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
};

// The null name ends the table. "zero" is a known name whose value is 0.
const KeysymName small_table[] = {
    {"a", 'a'}, {"b", 'b'}, {"x", 'x'}, {"y", 'y'}, {"z", 'z'}, {"A", 'A'},
    {"KP_7", 0xffb7}, {"KP_8", 0xffb8}, {"KP_Home", 0xff95}, {"EuroSign", 0x20ac}, {"zero", 0},
    {nullptr, 0},
};

TEST_F(KeymapTest, IncludesNumberFormsAndWhichLineWins)
{
    std::string base = file("base", "# base layout\nmap base\na 0x1e\nb 0x30\nEuroSign 0x12 altgr\n");
    std::string top = file("top", "include " + base + "\na 0x20\nEuroSign 0x13\nx 036\ny 44\n"
                                  "nospace\n\nunknown 0x10\nzero 0x11\n");
    KeyboardLayout *k = keymap_load(small_table, top.c_str());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keysym_to_scancode(k, 'a'), 0x20);  // the own line wins below 512
    EXPECT_EQ(keysym_to_scancode(k, 'b'), 0x30);
    // A leading 0 makes the number octal: 036 is 30, while 44 is read as decimal.
    EXPECT_EQ(keysym_to_scancode(k, 'x'), 036);
    EXPECT_EQ(keysym_to_scancode(k, 'y'), 44);
    EXPECT_EQ(k->extra_count, 2);                 // both pairs are kept; the first is found
    EXPECT_EQ(keysym_to_scancode(k, 0x20ac), 0x12);
    // Neither the unknown name nor "zero" with its 0x11 may leave anything in slot 0.
    EXPECT_EQ(k->keysym2keycode[0], 0);
}

TEST_F(KeymapTest, KeypadAndNumLockRanges)
{
    std::string path = file("kp", "KP_8 0x48 numlock\nKP_Home 0x47\nKP_7 0x47 numlock\n");
    KeyboardLayout *k = keymap_load(small_table, path.c_str());
    ASSERT_NE(k, nullptr);
    ASSERT_NE(k->keypad_range, nullptr);
    // The file gives 0x48 first, so 0x47 has to extend the range downwards.
    EXPECT_EQ(k->keypad_range->first, 0x47);
    EXPECT_EQ(k->keypad_range->last, 0x48);
    EXPECT_EQ(k->keypad_range->next, nullptr);
    EXPECT_TRUE(keycode_is_keypad(k, 0x47));
    EXPECT_TRUE(keycode_is_keypad(k, 0x48));
    EXPECT_FALSE(keycode_is_keypad(k, 0x49));
    EXPECT_TRUE(keysym_is_numlock(k, 0xffb8));
    EXPECT_TRUE(keysym_is_numlock(k, 0xffb7));
    // KP_Home shares scancode 0x47 with KP_7 but its line lacks "numlock": the mark belongs to the
    // keysym, not to the keycode.
    EXPECT_FALSE(keysym_is_numlock(k, 0xff95));

    KeyRange *list = nullptr;
    // 10 and 12 start ranges, 11 makes the second 11-12, 20 becomes the new head and 9 makes the
    // first 9-10.
    for (int v : {10, 12, 11, 20, 9})
        keymap_add_range(&list, v);
    // 11 joins the first range it touches from the head (12's); the ranges 9-10 and 11-12 then
    // meet but are not merged.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->first, 20);
    EXPECT_EQ(list->next->first, 11);
    EXPECT_EQ(list->next->last, 12);
    EXPECT_EQ(list->next->next->first, 9);
    EXPECT_EQ(list->next->next->last, 10);
}

TEST_F(KeymapTest, WarningsForAFullTableAndUnknownKeysyms)
{
    std::vector<std::string> names;
    std::vector<KeysymName> table;
    std::string text;
    for (int i = 0; i <= KEYMAP_EXTRA_KEYSYMS; i++)
        names.push_back("k" + std::to_string(i));
    // A second loop, because the table keeps pointers into the strings: growing the vector
    // meanwhile could move them and leave those pointers dangling.
    for (int i = 0; i <= KEYMAP_EXTRA_KEYSYMS; i++) {
        // Keysyms from 0x1000 are too large for the direct table and go to the extra one. The loop
        // makes one more than fits, so k256, 0x1000 + 256 = 0x1100, is refused.
        table.push_back({names[i].c_str(), 0x1000 + i});
        text += names[i] + " " + std::to_string(i % 100 + 1) + "\n";
    }
    table.push_back({nullptr, 0});
    std::string path = file("big", text);
    testing::internal::CaptureStderr();
    KeyboardLayout *k = keymap_load(table.data(), path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(err, "Warning: Could not assign keysym k256 (0x1100) because of memory constraints.\n");
    // The last one that fits is k255, with scancode 255 % 100 + 1 = 56.
    EXPECT_EQ(keysym_to_scancode(k, 0x10ff), 56);

    testing::internal::CaptureStderr();
    EXPECT_EQ(keysym_to_scancode(k, 'q'), 0);
    EXPECT_EQ(keysym_to_scancode(k, 0x2000), 0);
    // Only the small keysym 'q' (113) is warned about; the large one gives 0 silently.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no scancode found for keysym 113\n");
}

TEST_F(KeymapTest, MissingFilesIncludesAndLoops)
{
    settings.data_dir = dir.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(keymap_load(small_table, "xx-nope"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not read keymap file: 'xx-nope'\n");

    mkdir((dir + "/keymaps").c_str(), 0755);
    // The file includes itself, so only the depth limit ends the recursion. The line for b comes
    // after both failing includes and shows that parsing goes on.
    file("keymaps/loop", "a 0x1e\ninclude gone\ninclude loop\nb 0x30\n");
    testing::internal::CaptureStderr();
    KeyboardLayout *k = keymap_load(small_table, "loop");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keysym_to_scancode(k, 'b'), 0x30);
    // Searched for rather than compared whole, since the nested passes can repeat messages.
    EXPECT_NE(err.find("Could not read keymap file: 'gone'\n"), std::string::npos);
    EXPECT_NE(err.find("Keymap include of 'loop' nested deeper than 16: not followed\n"), std::string::npos);
    // The setting points into the fixture's string, which dies with the test.
    settings.data_dir = nullptr;
}

TEST_F(KeymapTest, CommittedLayoutsParse)
{
    // Lists just the keysyms needed here; other names in the layouts count as unknown and are
    // skipped.
    const KeysymName x11[] = {
        {"a", 'a'}, {"A", 'A'}, {"y", 'y'}, {"z", 'z'}, {"at", '@'}, {"Return", 0xff0d},
        {"KP_1", 0xffb1}, {"Control_R", 0xffe4}, {"EuroSign", 0x20ac}, {nullptr, 0},
    };
    settings.data_dir = ORVA_SOURCE_DIR "/data";
    // 'a' and 'A' share a scancode, as Shift is not part of the answer. In "de", y and z trade
    // places compared with "en-us".
    struct {
        const char *lang;
        int keysym, scancode;
    } cases[] = {
        {"en-us", 'a', 0x1e}, {"en-us", 'A', 0x1e}, {"en-us", 'z', 0x2c}, {"en-us", '@', 0x03},
        {"en-us", 0xff0d, 0x1c}, {"en-us", 0xffe4, 0x9d}, {"de", 'z', 0x15}, {"de", 'y', 0x2c},
        {"de", '@', 0x10}, {"de", 0x20ac, 0x12}, {"fr", 'a', 0x10}, {"en-gb", '@', 0x28},
    };
    for (const auto &c : cases) {
        KeyboardLayout *k = keymap_load(x11, c.lang);
        ASSERT_NE(k, nullptr) << c.lang;
        EXPECT_EQ(keysym_to_scancode(k, c.keysym), c.scancode) << c.lang << " " << std::hex << c.keysym;
        // KP_1 and its scancode 0x4f are checked for each case, so these layouts must mark the
        // keypad with "numlock".
        EXPECT_TRUE(keysym_is_numlock(k, 0xffb1)) << c.lang;
        EXPECT_TRUE(keycode_is_keypad(k, 0x4f)) << c.lang;
    }
    settings.data_dir = nullptr;
}

} // namespace
