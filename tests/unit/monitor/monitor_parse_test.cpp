// Typed lines to argument dictionaries or messages, expressions, and completions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "json/odict.h"
#include "json/oint.h"
#include "json/ostring.h"
#include "monitor_test_util.h"

namespace {

// The dictionary as "key=value" pairs in key order, strings quoted.
std::string describe(const ODict *args, const std::vector<std::string> &keys)
{
    // The pairs follow the order of the keys argument, so the result does not depend on how the
    // dictionary stores its entries. A key that was never set is written out, as in "addr=980
    // index=absent", which makes an omitted optional argument visible to the test.
    std::string s;
    for (const std::string &k : keys) {
        if (!s.empty())
            s += " ";
        // The value is only looked at and not released here, since it stays with the dictionary. A
        // value that is neither an integer nor a string would add no text of its own.
        OObject *v = odict_lookup(args, k.c_str());
        if (!v)
            s += k + "=absent";
        else if (OInt *i = oobject_as_oint(v))
            s += k + "=" + std::to_string(oint_value(i));
        else if (OString *str = oobject_as_ostring(v))
            s += k + "='" + ostring_cstr(str) + "'";
    }
    return s;
}

// One expected string serves both outcomes. An empty one fits a command with no keys to list as
// well as a line that yields neither a command nor a message, such as one of blanks.
struct ParseCase {
    const char *line;
    std::vector<std::string> keys;
    const char *expected;   // the dictionary, or the message when parsing fails
};

// The format's defaults carry over from one line to the next, so the rows run in order.
TEST(MonitorParse, TypedLinesToArgumentsOrMessages)
{
    // One monitor serves all rows because it holds the remembered format. After "x /3i 0x10", the
    // plain "x 0x10" still has format 105, the letter i, and size -1, but its count is back to 1.
    // A huge count is capped at 1000000000. Moving or inserting an x, xp or p row can change what
    // later rows must expect.
    TestMonitor t;
    const std::vector<std::string> fmt = {"count", "format", "size", "addr"};
    // Some values are converted on the way: "balloon 512" is scaled by 1048576 to 536870912, and
    // "32/2" is evaluated to 16. Flags are taken in a fixed order, so "-d -i" parses, but "-i -b"
    // leaves "-b" over as extraneous text. "i -1" is refused because it does not fit 32 bits,
    // while p accepts the same number.
    const ParseCase cases[] = {
        {"x /4xb 0x1000", fmt, "count=4 format=120 size=1 addr=4096"},
        {"x 0x2000", fmt, "count=1 format=120 size=1 addr=8192"},
        {"x /3i 0x10", fmt, "count=3 format=105 size=-1 addr=16"},
        {"x 0x10", fmt, "count=1 format=105 size=-1 addr=16"},
        {"xp /2wx 0x1000", fmt, "count=2 format=120 size=4 addr=4096"},
        {"x /ih 0", fmt, "count=1 format=105 size=2 addr=0"},
        {"x /c 5", fmt, "count=1 format=99 size=4 addr=5"},
        {"x /99999999999999999999x 1", fmt, "count=1000000000 format=120 size=4 addr=1"},
        {"x /4q 0", fmt, "invalid char in format: 'q'\n"},
        {"x/g 7", fmt, "count=1 format=120 size=8 addr=7"},
        {"i 0x3d4.0x0e", {"addr", "index"}, "addr=980 index=14"},
        {"i 0x3d4", {"addr", "index"}, "addr=980 index=absent"},
        {"i -1", {"addr"}, "'i' has failed: integer is for 32-bit values\n"},
        {"p -1", {"val"}, "val=-1"},
        {"balloon 512", {"value"}, "value=536870912"},
        {"migrate -b tcp:h:4444", {"detach", "blk", "inc", "uri"}, "detach=0 blk=1 inc=0 uri='tcp:h:4444'"},
        {"migrate -d -i tcp:h:4444", {"detach", "blk", "inc", "uri"}, "detach=1 blk=0 inc=1 uri='tcp:h:4444'"},
        {"migrate -i -b tcp:h:4444", {}, "migrate: extraneous characters at the end of line\n"},
        {"migrate -x tcp:h", {}, "migrate: unsupported option -x\n"},
        {"eject -f ide1-cd0", {"force", "device"}, "force=1 device='ide1-cd0'"},
        {"help", {"name"}, "name=absent"},
        {"sendkey ctrl-alt-f1 200", {"string", "hold_time"}, "string='ctrl-alt-f1' hold_time=200"},
        {"change ide1-cd0 \"/tmp/a b.iso\"", {"device", "target", "arg"},
         "device='ide1-cd0' target='/tmp/a b.iso' arg=absent"},
        {"savevm \"a\\\"b\\\\c\\nd\"", {"name"}, "name='a\"b\\c\nd'"},
        {"delvm", {}, "delvm: string expected\n"},
        {"commit", {}, "commit: block device name expected\n"},
        {"logfile", {}, "logfile: filename expected\n"},
        {"sum 1 2 3", {}, "sum: extraneous characters at the end of line\n"},
        {"frobnicate 1", {}, "unknown command: 'frobnicate'\n"},
        {"/x 1", {}, "unknown command: ''\n"},
        {"memsave 0x1000 16 out.bin", {"val", "size", "filename"}, "val=4096 size=16 filename='out.bin'"},
        {"memsave 0x1000 16 /tmp/out.bin", {"val", "size", "filename"}, "val=4096 size=16 filename='/tmp/out.bin'"},
        {"memsave 0x1000 32/2 /tmp/o", {"val", "size", "filename"}, "val=4096 size=16 filename='/tmp/o'"},
        {"quit", {}, ""},
        {"   ", {}, ""},
    };
    for (const ParseCase &c : cases) {
        // Each row gets its own dictionary, so no argument of an earlier line can show up in a
        // later one. It is released whether or not the parse succeeded.
        ODict *args = odict_create();
        // Drops the output of earlier rows, so the text read after a failed parse is this line's
        // message alone.
        t.dev.writes.clear();
        const MonitorCommand *cmd = monitor_parse_command_line(t.mon, c.line, args);
        std::string got = cmd ? describe(args, c.keys) : t.dev.text();
        EXPECT_EQ(got, c.expected) << c.line;
        oobject_decref(args);
    }
}

TEST(MonitorParse, BadQuotedWordsReportOnStandardOutput)
{
    TestMonitor t;
    // The doubled backslash puts a backslash and a t into the text, not a tab. The reader rejects
    // that escape, although the savevm row above shows it accepting an escaped quote, backslash
    // and n.
    const char *p = "\"a\\tb\"";
    char buf[1024];
    testing::internal::CaptureStdout();
    EXPECT_EQ(monitor_read_word(buf, sizeof(buf), &p), -1);
    p = "\"open";
    EXPECT_EQ(monitor_read_word(buf, sizeof(buf), &p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unsupported escape code: '\\t'\nunterminated string\n");
    // A long word is cut to the buffer and the rest of it consumed.
    std::string longword(40, 'w');
    p = (longword + " next").c_str();
    // The read pointer only points into the text, so the string needs an owner that lives until
    // the last check on p.
    std::string keep = longword + " next";
    p = keep.c_str();
    // Eight bytes hold seven characters and the terminator. Of the 40 w's, 33 are dropped but
    // still skipped, so p ends at the blank before "next".
    char small[8];
    EXPECT_EQ(monitor_read_word(small, sizeof(small), &p), 0);
    EXPECT_STREQ(small, "wwwwwww");
    EXPECT_STREQ(p, " next");
}

// Each line goes through the whole p command, so a row checks the evaluation and the output format
// together, or else the message that replaces the value.
TEST(MonitorExpressions, ValuesAndMessages)
{
    TestMonitor t;
    // Division truncates toward zero, so -7/2 is -3 and the remainder is -1. The character 0xff
    // counts as signed and gives -1. The lowest 64-bit value divided by -1 has no representable
    // result, and the row expects it to come back unchanged. That value is written as
    // -9223372036854775807-1 because its magnitude alone does not fit a signed 64-bit integer.
    struct {
        const char *line;
        const char *output;
    } cases[] = {
        {"p/d 1+2*3", "7\n"},         {"p/d 1|2+4", "7\n"},        {"p/d (1+2)&2", "2\n"},
        {"p/d 1+6&3", "3\n"},         {"p/d 10/3", "3\n"},         {"p/d -7/2", "-3\n"},
        {"p/d -7%2", "-1\n"},         {"p/d 'a'", "97\n"},         {"p/d '\xff'", "-1\n"},
        {"p/d ~0", "-1\n"},           {"p/d 010", "8\n"},          {"p/d 0x10 - 1", "15\n"},
        {"p/x -1", "0xffffffffffffffff\n"},                        {"p/o 8", "010\n"},
        {"p/u -1", "18446744073709551615\n"},                      {"p/c 10", "'\\n'\n"},
        {"p/c 39", "'\\''\n"},        {"p/c 200", "'\\xc8'\n"},    {"p/c 65", "'A'\n"},
        {"p/d (-9223372036854775807-1)/-1", "-9223372036854775808\n"},
        {"p 1/0", "division by zero\n"},                           {"p 'ab'", "missing terminating ' character\n"},
        {"p '", "character constant expected\n"},                  {"p (1+2", "')' expected\n"},
        {"p 1+", "unexpected end of expression\n"},                {"p 1+#", "invalid char in expression\n"},
        {"p $foo", "unknown register\n"},                          {"p $eip", "no cpu defined\n"},
        {"p $esp", "no cpu defined\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(t.run(c.line), c.output) << c.line;
    // The initial format is hexadecimal.
    EXPECT_EQ(t.run("p/x 0"), "0\n");
    // Without a format, p goes on with hexadecimal, so the quotient 3 prints as 0x3. Zero has no
    // prefix, as the line before shows.
    EXPECT_EQ(t.run("p 10/3"), "0x3\n");
}

TEST(MonitorExpressions, ErrorStopsAtTheFailingToken)
{
    TestMonitor t;
    const char *text = "1 + (2 * $nope) + 5";
    const char *p = text;
    // The 99 is a marker that no part of the expression would produce, so finding it afterwards
    // proves that the output was not touched.
    int64_t v = 99;
    EXPECT_EQ(monitor_eval_expression(t.mon, &v, &p), -1);
    EXPECT_EQ(v, 99) << "no partial value is stored";
    // The register name has been consumed when the error is raised, so the pointer stands at the
    // parenthesis right after "$nope".
    EXPECT_STREQ(p, ") + 5");
}

// Names and numbers share one result range, 0x01 to 0xff, with -1 for failure. Zero, 0x100 and a
// number with trailing text are refused. In alt_r's 0xb8, bit 7 marks a key that is sent with the
// 0xe0 prefix, followed by 0x38.
TEST(MonitorKeys, NamesAndNumbers)
{
    EXPECT_EQ(keyname_to_scancode("alt_r"), 0xb8);
    EXPECT_EQ(keyname_to_scancode("<"), 0x56);
    EXPECT_EQ(keyname_to_scancode("delete"), 0xd3);
    EXPECT_EQ(keyname_to_scancode("0x1e"), 0x1e);
    EXPECT_EQ(keyname_to_scancode("0x100"), -1);
    EXPECT_EQ(keyname_to_scancode("0x0"), -1);
    EXPECT_EQ(keyname_to_scancode("0x1g"), -1);
    EXPECT_EQ(keyname_to_scancode("hyper"), -1);
}

std::vector<std::string> complete(TestMonitor &t, const std::string &text, int *offset = nullptr)
{
    // monitor_complete_line takes no monitor and works on current_monitor, so the test's monitor
    // is put there for the call and the old one is restored afterwards.
    Monitor *saved = current_monitor;
    current_monitor = t.mon;
    LineEditorState *s = t.mon->line_editor;
    // Candidates left by the previous call are heap strings held in the editor's array. They are
    // freed and the count is reset, so the result contains this call's candidates only.
    for (int i = 0; i < s->candidate_count; i++)
        free(s->candidates[i]);
    s->candidate_count = 0;
    monitor_complete_line(text.c_str());
    current_monitor = saved;
    // The offset is how many typed characters the candidates already include: 2 for "in", and also
    // 2 for "sendkey ctrl-al", where only "al" is being completed.
    if (offset)
        *offset = s->completion_offset;
    return std::vector<std::string>(s->candidates, s->candidates + s->candidate_count);
}

TEST(MonitorCompletion, CommandsInfoItemsKeysAndFiles)
{
    TestMonitor t;
    int offset;
    EXPECT_EQ(complete(t, "in", &offset), std::vector<std::string>({"info"}));
    EXPECT_EQ(offset, 2);
    EXPECT_EQ(complete(t, "qu"), std::vector<std::string>({"quit"}));
    // Candidates keep the order of the command table and are not sorted, so moving a row changes
    // this expectation.
    EXPECT_EQ(complete(t, "c"), std::vector<std::string>({"commit", "change", "c", "cont", "cpu", "closefd"}));
    EXPECT_EQ(complete(t, "").size(), 66u) << "every alternative of the 62 rows";
    std::vector<std::string> items = complete(t, "info ", &offset);
    ASSERT_EQ(items.size(), 35u);
    EXPECT_EQ(items.front(), "version");
    EXPECT_EQ(items.back(), "roms");
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(complete(t, "info re"), std::vector<std::string>({"registers"}));
    EXPECT_EQ(complete(t, "help sys"), std::vector<std::string>({"system_reset", "system_powerdown"}));
    EXPECT_EQ(complete(t, "sendkey ctrl-al", &offset), std::vector<std::string>({"alt", "alt_r", "altgr", "altgr_r"}));
    EXPECT_EQ(offset, 2);
    EXPECT_TRUE(complete(t, "x /4 ").empty());
    EXPECT_TRUE(complete(t, "nosuch ar").empty());
    EXPECT_TRUE(complete(t, "a b c d e f g h i j k l m n o p ").empty()) << "16 words already";

    char dir[] = "/tmp/orva-complete-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    ASSERT_EQ(mkdir((d + "/subdir").c_str(), 0700), 0);
    close(open((d + "/subfile").c_str(), O_CREAT | O_WRONLY, 0600));
    close(open((d + "/other").c_str(), O_CREAT | O_WRONLY, 0600));
    // File candidates carry the full path as typed, so the offset covers the directory and the
    // four characters of "/sub".
    std::vector<std::string> files = complete(t, "screendump " + d + "/sub", &offset);
    // The order in which a directory is read is not defined, so the names are sorted before
    // comparing. A directory is offered with a trailing slash.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, std::vector<std::string>({d + "/subdir/", d + "/subfile"}));
    EXPECT_EQ(offset, (int)(d.size() + 4));
    // rmdir only removes empty directories, so the contents go first and the outer directory last.
    unlink((d + "/subfile").c_str());
    unlink((d + "/other").c_str());
    rmdir((d + "/subdir").c_str());
    rmdir(dir);
}

} // namespace
