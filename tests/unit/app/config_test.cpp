// Configuration files, -set and -global: the written form, reading it back, and the errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/config.h"
#include "core/error.h"
#include "core/option.h"
#include "monitor/monitor.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks that option sets survive being written as configuration text and read back, and that bad
// files, -set arguments and -global arguments are refused with exact messages. The option groups
// are globals shared by the whole process, so the fixture empties them before and after each test,
// and the tests empty them again between steps. Text passes through in-memory streams, so no file
// on disk is involved. Messages are compared by capturing stderr, which depends on the error sink
// installed once for the suite.
class Config : public testing::Test {
protected:
    static void SetUpTestSuite() { error_sink_push_stderr(stderr); }
    // The sets counted and written are those the test makes: other tests of the process leave
    // theirs in the groups.
    void SetUp() override { clear_all(); }
    void TearDown() override
    {
        // The group table ends with a null entry. Deleting a set has to unlink it, since the inner
        // loop takes the head anew until the group is empty.
        for (int i = 0; config_groups[i]; i++)
            while (config_groups[i]->head)
                orva_opts_del(config_groups[i]->head);
    }
    static std::string write_all()
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        config_write_file(f);
        // Closing flushes the stream and settles buf and len, so the string is built after this.
        // The buffer comes from malloc and stays the caller's to free.
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    }
    static int read_text(const std::string &text)
    {
        // The cast is harmless because mode "r" never writes to the buffer.
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        int r = config_parse_file(f);
        fclose(f);
        return r;
    }
    void clear_all() { TearDown(); }
};

TEST_F(Config, WrittenFileReadsBackToTheSameSets)
{
    // A doubled comma stands for one literal comma, so the file name here is "a,b".
    ASSERT_NE(orva_opts_parse(&orva_drive_opts, "file=a,,b,if=ide,id=hd0", nullptr), nullptr);
    ASSERT_NE(orva_opts_parse(&orva_drive_opts, "file=c,snapshot=on,snapshot=off", nullptr), nullptr);
    // The leading bare word becomes the value of "backend", and "nowait" is short for wait=off,
    // which is checked after the reread.
    ASSERT_NE(orva_opts_parse(&orva_chardev_opts, "socket,id=c0,port=4444,server,nowait", "backend"), nullptr);
    ASSERT_NE(orva_opts_parse(&orva_device_opts, "e1000,mac=52:54:00:12:34:56", "driver"), nullptr);
    // Values with a double quote and a backslash survive the round trip.
    ASSERT_NE(orva_opts_parse(&orva_net_opts, "user,hostname=a\"b\\c", "type"), nullptr);
    // The text is split at the first dot and at the equals sign. The value keeps its own dot and
    // comma: driver "isa-fdc", property "driveA", value "fd0.img,x".
    ASSERT_EQ(config_global_option("isa-fdc.driveA=fd0.img,x"), 0);
    ASSERT_EQ(orva_opts_set(&orva_mon_opts, "odd \"id\"", "mode", "readline"), 0);
    std::string text = write_all();
    EXPECT_NE(text.find("[mon \"odd \\\"id\\\"\"]\n"), std::string::npos) << text;
    // The 43 characters are 20 for the heading and blank line, 14 for the section line and 9 for "
    // file = ", so the comparison stops just before the value.
    EXPECT_EQ(text.substr(0, 43), "# orva config file\n\n[drive \"hd0\"]\n  file = ");
    // A set without an id gets a bare header, and a repeated option is written once per
    // occurrence, in order.
    EXPECT_NE(text.find("[drive]\n  file = \"c\"\n  snapshot = \"on\"\n  snapshot = \"off\"\n\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  hostname = \"a\\\"b\\\\c\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[global]\n  driver = \"isa-fdc\"\n  property = \"driveA\"\n  value = \"fd0.img,x\"\n"),
              std::string::npos)
        << text;
    // Without this, rereading would meet the ids "hd0" and "c0" already in use.
    clear_all();
    ASSERT_EQ(read_text(text), 0);
    EXPECT_EQ(write_all(), text);
    OptionSet *c0 = orva_opts_find(&orva_chardev_opts, "c0");
    ASSERT_NE(c0, nullptr);
    // The default passed is 1, so a result of 0 proves that the option itself was read back.
    EXPECT_EQ(orva_opt_get_bool(c0, "wait", 1), 0);
    EXPECT_STREQ(orva_opt_get(orva_net_opts.head, "hostname"), "a\"b\\c");
    EXPECT_NE(orva_opts_find(&orva_mon_opts, "odd \"id\""), nullptr);
}

TEST_F(Config, ReadErrors)
{
    struct Case {
        const char *text;
        // A failure does not undo earlier work. In the first case the drive and the first chardev
        // remain, giving 2; a section whose option is refused still counts as 1.
        int sets;  // sets created before the failure, over all groups
        // A parse error quotes the offending line with its own newline, hence the double newline
        // at the end. A "#" after leading blanks does not start a comment.
        const char *message;
    } cases[] = {
        {"[drive]\n  file = \"x\"\n[chardev \"c\"]\n  backend = \"null\"\n[chardev \"c\"]\n  backend = \"pty\"\n", 2,
         "tried to create id \"c\" twice for \"chardev\"\nno group defined\n"},
        {"[nosuch]\n", 0, "there is no option group \"nosuch\"\n"},
        {"  # not a comment\n", 0, "parse error:   # not a comment\n\n"},
        {"  file = \"x\"\n", 0, "no group defined\n"},
        {"[drive]\n  bogus = \"1\"\n", 1, "option \"bogus\" is not valid for drive\nfailed to set \"bogus\" for drive\n"},
        {"[drive]\n  snapshot = \"maybe\"\n", 1,
         "Option 'snapshot': Use 'on' or 'off'\nFailed to parse \"maybe\" for \"drive.snapshot\"\n"
         "failed to set \"snapshot\" for drive\n"},
        {"[drive]\n  file = \"unterminated\n", 1, "parse error:   file = \"unterminated\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        CaptureStderr();
        EXPECT_EQ(read_text(c.text), -1);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        int sets = 0;
        for (int i = 0; config_groups[i]; i++)
            for (OptionSet *s = config_groups[i]->head; s; s = s->next)
                sets++;
        EXPECT_EQ(sets, c.sets);
        // Leftover sets would be added to the next case's count.
        clear_all();
    }
    // Comments and empty lines are skipped.
    EXPECT_EQ(read_text("# comment\n\n[rtc]\n  base = \"utc\"\n"), 0);
    EXPECT_STREQ(orva_opt_get(orva_rtc_opts.head, "base"), "utc");
}

TEST_F(Config, SetAndGlobal)
{
    CaptureStderr();
    // Refused because -set changes an existing set and does not create one; the same call succeeds
    // once hd0 exists.
    EXPECT_EQ(config_set_option("drive.hd0.file=/a.img"), -1);
    ASSERT_NE(orva_opts_parse(&orva_drive_opts, "id=hd0,file=/b.img", nullptr), nullptr);
    EXPECT_EQ(config_set_option("drive.hd0.file=/a.img"), 0);
    EXPECT_STREQ(orva_opt_get(orva_drive_opts.head, "file"), "/a.img");
    EXPECT_EQ(config_set_option("drive.hd0"), -1);
    EXPECT_EQ(config_set_option("nosuch.x.y=1"), -1);
    EXPECT_EQ(config_set_option("drive.hd0.bogus=1"), -1);
    EXPECT_EQ(config_global_option("isa-fdc"), -1);
    EXPECT_EQ(config_global_option("isa-fdc.driveA"), -1);
    // Six calls fail above, each leaving one line in call order; the successful one must print
    // nothing.
    EXPECT_EQ(GetCapturedStderr(), "there is no drive \"hd0\" defined\n"
                                   "can't parse: \"drive.hd0\"\n"
                                   "there is no option group \"nosuch\"\n"
                                   "option \"bogus\" is not valid for drive\n"
                                   "can't parse: \"isa-fdc\"\n"
                                   "can't parse: \"isa-fdc.driveA\"\n");
    EXPECT_EQ(config_global_option("isa-fdc.driveA=fd0"), 0);
    OptionSet *g = orva_global_opts.head;
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(orva_opt_get(g, "driver"), "isa-fdc");
    EXPECT_STREQ(orva_opt_get(g, "property"), "driveA");
    EXPECT_STREQ(orva_opt_get(g, "value"), "fd0");
    EXPECT_EQ(config_find_group("mon"), &orva_mon_opts);
}

// A configuration file's [global] section without its keys is refused when the defaults are
// registered, naming the first key missing, instead of handing the device framework null texts.
TEST_F(Config, GlobalSectionsWithoutTheirKeysAreRefused)
{
    const struct {
        const char *text, *message;
    } cases[] = {
        {"[global]\n", "global: \"driver\" is missing\n"},
        {"[global]\n  driver = \"isa-fdc\"\n  value = \"fd0\"\n", "global: \"property\" is missing\n"},
        {"[global]\n  driver = \"isa-fdc\"\n  property = \"driveA\"\n", "global: \"value\" is missing\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Reading accepts an incomplete section; the keys are checked when the globals are
        // registered.
        ASSERT_EQ(read_text(c.text), 0);
        CaptureStderr();
        EXPECT_EQ(config_add_globals(), -1);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        clear_all();
    }
}

} // namespace
