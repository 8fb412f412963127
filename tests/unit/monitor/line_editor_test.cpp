// The line editor: byte sequences to the line, the cursor, the history and what is drawn.
#include <gtest/gtest.h>

#include <string>

#include "monitor_test_util.h"

namespace {

// An editor on a monitor whose lines are only collected.
struct Editor {
    TestMonitorDevice dev;
    Monitor mon{};
    LineEditorState *s;
    std::vector<std::string> lines;

    // The monitor, the line editor and the callback are given the addresses of members or of the
    // object itself, so an Editor must not be copied or moved once built.
    Editor()
    {
        mon.chardev = &dev.chr;
        s = line_editor_create(&mon, nullptr);
        mon.line_editor = s;
        line_editor_start(s, "> ", 0, entered, this);
    }
    static void entered(Monitor *, const char *line, void *opaque) { static_cast<Editor *>(opaque)->lines.push_back(line); }
    // Clears the earlier writes first, so the result is what these bytes alone caused to be drawn.
    std::string feed(const std::string &bytes)
    {
        dev.writes.clear();
        // The cast keeps a byte such as 0x9b at 155 where char is signed.
        for (char c : bytes)
            line_editor_feed_byte(s, (uint8_t)c);
        return dev.text();
    }
    std::string line() const { return std::string(s->line, s->length); }
    std::vector<std::string> history() const
    {
        std::vector<std::string> h;
        // Entry 0 is the oldest; the null past the last entry ends the loop.
        for (unsigned i = 0; line_editor_history_entry(s, i); i++)
            h.push_back(line_editor_history_entry(s, i));
        return h;
    }
};

TEST(LineEditor, EditingKeysToLineAndCursor)
{
    // The "\x9b" literal is split because a hex escape would otherwise take in the D and c that
    // follow. Byte 0x02 has no effect: in "a\x02\x7f" the cursor stays behind the a, so 0x7f
    // deletes it. Byte 0x17 removes blanks before the cursor and then the word, up to the cursor
    // only: from column 12 of "one two  three" it takes "thr" and leaves the cursor at 9.
    struct {
        const char *bytes;
        const char *line;
        int cursor;
    } cases[] = {
        {"abc", "abc", 3},
        {"abc\x01", "abc", 0},
        {"abc\x01\x04", "bc", 0},
        {"abc\x01\x05", "abc", 3},
        {"abc\x7f", "ab", 2},
        {"abc\x08\x08\x08\x08", "", 0},
        {"abc\033[D\033[Dx", "axbc", 2},
        {"abc\033[C", "abc", 3},
        {"abc\033[D\033[D\033[3~", "ac", 1},
        {"abc\033[1~", "abc", 0},
        {"abc\033[1~\033[4~", "abc", 3},
        {"abc\033[9~", "abc", 3},
        {"ab\033xc", "abc", 3},
        {"ab\x9b" "Dc", "acb", 2},
        {"a\x02\x7f", "", 0},
        {"abc def\x17", "abc ", 4},
        {"abc\x17", "", 0},
        {"abc   \x17", "", 0},
        {"one two  three\033[D\033[D\x17", "one two  ee", 9},
        {"abc\033[99999999999999999999~x", "abcx", 4},
    };
    for (const auto &c : cases) {
        // A new editor for each case, so no text, cursor or half-read escape sequence carries
        // over.
        Editor e;
        e.feed(c.bytes);
        EXPECT_EQ(e.line(), c.line) << c.bytes;
        EXPECT_EQ(e.s->cursor, c.cursor) << c.bytes;
    }
}

TEST(LineEditor, RedrawSendsOnlyWhatChanged)
{
    // The steps build on each other: each expected output depends on the line and cursor left by
    // the one before.
    Editor e;
    EXPECT_EQ(e.feed("a"), "a\033[K");
    EXPECT_EQ(e.feed("b"), "b\033[K") << "typing at the end draws the new character only";
    EXPECT_EQ(e.feed("\033[D"), "\033[D");
    EXPECT_EQ(e.feed("\033[C"), "\033[C");
    EXPECT_EQ(e.feed("\x01"), "\033[D\033[D");
    EXPECT_EQ(e.feed("\033x"), "");
    EXPECT_EQ(e.feed("\033[C"), "\033[C");
    // The cursor is at 1 in "ab", so "xb" is drawn from there, and one step left takes it from 3
    // back to 2.
    EXPECT_EQ(e.feed("x"), "xb\033[K\033[D") << "from the first changed position, then back to the cursor";
    // Deleting the x moves the change to column 1, so the step left comes before the b is drawn;
    // the erase then clears the old last character.
    EXPECT_EQ(e.feed("\x7f"), "\033[Db\033[K\033[D");
    // Enter submits the whole line, although the cursor stands at 1 of 2.
    EXPECT_EQ(e.feed("\r"), "\n");
    EXPECT_EQ(e.lines, std::vector<std::string>({"ab"}));
}

TEST(LineEditor, HistoryBrowsingMovesAndLimits)
{
    Editor e;
    e.feed("\033[A");
    EXPECT_EQ(e.line(), "") << "up on an empty history does nothing";
    e.feed("first\rsecond\rthird\r");
    e.feed("\033[A");
    EXPECT_EQ(e.line(), "third");
    e.feed("\033[A");
    EXPECT_EQ(e.line(), "second");
    e.feed("\033[A\033[A");
    EXPECT_EQ(e.line(), "first") << "browsing stops at the oldest";
    e.feed("\033[B\033[B");
    EXPECT_EQ(e.line(), "third");
    e.feed("\033[B");
    EXPECT_EQ(e.line(), "") << "down past the newest empties the line";
    EXPECT_EQ(e.s->history_index, -1);

    // A repeated line moves to the newest place instead of being stored twice.
    e.feed("first\r");
    EXPECT_EQ(e.history(), std::vector<std::string>({"second", "third", "first"}));
    e.feed("\033[A\033[A\r");   // recalls "third" and enters it again
    EXPECT_EQ(e.history(), std::vector<std::string>({"second", "first", "third"}));
    EXPECT_EQ(e.lines.back(), "third");
    e.feed("\r");
    EXPECT_EQ(e.history().size(), 3u) << "an empty line is not kept";

    Editor full;
    for (int i = 0; i < 65; i++)
        full.feed("line " + std::to_string(i) + "\r");
    std::vector<std::string> h = full.history();
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.front(), "line 1");
    EXPECT_EQ(h.back(), "line 64");
    EXPECT_EQ(line_editor_history_entry(full.s, 64), nullptr);
}

TEST(LineEditor, PasswordsAreStarsAndNeverKept)
{
    Editor e;
    // The 1 turns on hidden input: stars are drawn, while the callback still receives the real
    // text.
    line_editor_start(e.s, "Password: ", 1, Editor::entered, &e);
    EXPECT_EQ(e.feed("pw"), "*\033[K*\033[K");
    e.feed("\r");
    EXPECT_EQ(e.lines, std::vector<std::string>({"pw"}));
    EXPECT_TRUE(e.history().empty());

    // Lines that carry a password as an argument stay out of the history too.
    line_editor_start(e.s, "> ", 0, Editor::entered, &e);
    // "change vnc password" with nothing after it holds no secret, so it is kept while the same
    // command with an argument is not.
    e.feed("block_passwd ide0-hd0 secret\rchange vnc password secret\rchange vnc password\r"
           "change ide1-cd0 /tmp/x.iso\r");
    EXPECT_EQ(e.history(), std::vector<std::string>({"change vnc password", "change ide1-cd0 /tmp/x.iso"}));
}

TEST(LineEditor, LongLinesStopAt4095Characters)
{
    // Each x costs 4 bytes, itself and the three of the erase sequence; the 905 bytes beyond the
    // limit draw nothing.
    Editor e;
    // Each byte that fits draws itself and an erase to the end of the line: the output grows
    // with the line, not with its square.
    EXPECT_EQ(e.feed(std::string(5000, 'x')).size(), 4095u * 4);
    EXPECT_EQ(e.s->length, 4095);
    EXPECT_EQ(e.s->cursor, 4095);
}

// Completion through the monitor's finder: a single candidate, a directory, and a list.
std::vector<std::string> offered;
// How many characters of each candidate are already typed; completion inserts what follows them.
int offered_offset;
void fake_finder(const char *) 
{
    // The finder is passed only the text, so it reaches the editor through current_monitor, which
    // the test must set before Tab is fed.
    LineEditorState *s = current_monitor->line_editor;
    line_editor_set_completion_offset(s, offered_offset);
    for (const std::string &c : offered)
        line_editor_add_completion(s, c.c_str());
}

TEST(LineEditor, TabInsertsTheCompletionOrListsCandidates)
{
    // Put back at the end, because current_monitor would otherwise point into an Editor that has
    // been destroyed.
    Monitor *saved = current_monitor;
    auto editor = [](Editor &e) {
        current_monitor = &e.mon;
        e.s->completer = fake_finder;
    };
    {
        Editor e;
        editor(e);
        offered = {"info"};
        // "in" covers 2 characters, so "fo" is inserted, and a blank follows the finished word.
        offered_offset = 2;
        e.feed("in\t");
        EXPECT_EQ(e.line(), "info ");
    }
    {
        Editor e;
        editor(e);
        offered = {"/tmp/dir/"};
        offered_offset = 4;
        e.feed("/tmp\t");
        EXPECT_EQ(e.line(), "/tmp/dir/") << "no blank after a directory";
    }
    {
        Editor e;
        editor(e);
        offered.clear();
        for (int i = 0; i < 20; i++)
            offered.push_back("cand" + std::to_string(i));
        // With "c" typed, the shared "and" is inserted; no blank follows, since 20 candidates
        // still match.
        offered_offset = 1;
        std::string shown = e.feed("c\t");
        EXPECT_EQ(e.line(), "cand") << "the common prefix is inserted";
        std::string expected = "c\033[K\n";
        for (int i = 0; i < 20; i++) {
            char cell[16];
            snprintf(cell, sizeof(cell), "%-10s", offered[i].c_str());
            expected += cell;
            // Rows end after candidates 7, 15 and 19, the last one being short with 4 cells.
            if (i % 8 == 7 || i == 19)
                expected += "\n";
        }
        // The list has scrolled the old line away, so prompt and line are drawn again in full.
        expected += "> cand\033[K";
        EXPECT_EQ(shown, expected) << "8 columns of width 10, then the prompt and the line";
    }
    current_monitor = saved;
}

} // namespace
