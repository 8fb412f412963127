// Boot-order validation, the data directory and file lookup, UUIDs and the RTC start date.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/registry.h"
#include "core/settings.h"

namespace {

TEST(BootOrder, Validation)
{
    // These three calls return when the order is accepted; a refusal would exit the test program
    // itself. Letters a to p are valid in any order, and the list may be empty.
    boot_order_validate("cad");
    boot_order_validate("abcdefghijklmnop");
    boot_order_validate("");
    // Each EXPECT_EXIT runs its statement in a child process, so the exit with status 1 does not
    // end the test run.
    EXPECT_EXIT(boot_order_validate("cdc"), testing::ExitedWithCode(1), "Boot device 'c' was given twice");
    EXPECT_EXIT(boot_order_validate("cq"), testing::ExitedWithCode(1), "Invalid boot device 'q'");
    EXPECT_EXIT(boot_order_validate("C"), testing::ExitedWithCode(1), "Invalid boot device 'C'");
}

TEST(DataFiles, LookupBesideTheExecutableAndByPath)
{
    // The test executable is build/tests/unit/unit_core: two levels up is build/tests, which has
    // neither share/orva nor pc-bios.
    EXPECT_EQ(data_dir_find("unit_core"), nullptr);

    char tmpl[] = "/tmp/orva-data-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/keymaps").c_str(), 0700);
    // The files stay empty: the lookup is checked by the path it returns, not by content.
    for (const char *f : {"/bios.bin", "/keymaps/fr"}) {
        FILE *fp = fopen((dir + f).c_str(), "w");
        fclose(fp);
    }
    // The setting is global and will point into the buffer of the local string, so it has to be
    // put back before that string is destroyed.
    const char *saved = settings.data_dir;
    settings.data_dir = dir.c_str();
    // A found path is returned as an allocated string that the caller frees with mem_free. The
    // null check below turns a failed lookup into a failed comparison instead of a crash.
    char *p = data_file_lookup(DATA_FILE_BIOS, "bios.bin");
    EXPECT_EQ(std::string(p ? p : ""), dir + "/bios.bin");
    mem_free(p);
    p = data_file_lookup(DATA_FILE_KEYMAP, "fr");
    EXPECT_EQ(std::string(p ? p : ""), dir + "/keymaps/fr");
    mem_free(p);
    EXPECT_EQ(data_file_lookup(DATA_FILE_BIOS, "missing.bin"), nullptr);
    // A name with a slash is taken as named when readable, else looked up in the directory.
    std::string direct = dir + "/bios.bin";
    // Asked for as a keymap although the file lies outside keymaps: the slash makes the kind
    // irrelevant.
    p = data_file_lookup(DATA_FILE_KEYMAP, direct.c_str());
    EXPECT_EQ(std::string(p ? p : ""), direct);
    mem_free(p);
    EXPECT_EQ(data_file_lookup(DATA_FILE_BIOS, "./no/such/file"), nullptr);
    EXPECT_DEATH(data_file_lookup(7, "bios.bin"), "");
    settings.data_dir = saved;
    // rmdir takes only empty directories, so the files go first, then keymaps, then the top.
    unlink((dir + "/bios.bin").c_str());
    unlink((dir + "/keymaps/fr").c_str());
    rmdir((dir + "/keymaps").c_str());
    rmdir(dir.c_str());
}

TEST(Uuid, TextForm)
{
    uint8_t u[16] = {};
    EXPECT_EQ(uuid_text_parse("12345678-9abc-def0-1234-56789abcdef0", u), 0);
    // Bytes come in the order of the text with no swapping in any group: 9abc gives 0x9a, 0xbc.
    const uint8_t want[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                              0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    EXPECT_EQ(memcmp(u, want, 16), 0);
    // In turn: a digit short, a bad last digit, a wrong separator, a bad first digit, a digit too
    // many.
    for (const char *bad : {"12345678-9abc-def0-1234-56789abcdef", "12345678-9abc-def0-1234-56789abcdefg",
                            "12345678x9abc-def0-1234-56789abcdef0", "g2345678-9abc-def0-1234-56789abcdef0",
                            "12345678-9abc-def0-1234-56789abcdef00"})
        EXPECT_EQ(uuid_text_parse(bad, u), -1) << bad;
}

TEST(RtcDate, StartDateAndTimeBase)
{
    rtc_start_date_parse("2006-06-17", 0);
    // The offset is the current time minus the start date, so subtracting it from the current time
    // gives the start date back. The tolerance covers seconds that pass between the two clock
    // reads.
    int64_t start = static_cast<int64_t>(time(nullptr)) - rtc_date_offset;
    EXPECT_NEAR(double(start), 1150502400.0, 2.0); // midnight UTC of that day
    struct tm tm;
    rtc_broken_down_now(&tm, 0);
    // struct tm counts years from 1900 and months from 0, so 106 and 5 mean June 2006.
    EXPECT_EQ(tm.tm_year, 106);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_mday, 17);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_LE(std::llabs(rtc_seconds_until_now(&tm)), 2);
    rtc_start_date_parse("2006-06-17T16:01:21", 0);
    // The second argument is added in seconds: 16:01:21 plus 60 is 16:02:21, which leaves 38
    // seconds before the minute checked below could change.
    rtc_broken_down_now(&tm, 60);
    EXPECT_EQ(tm.tm_hour, 16);
    EXPECT_EQ(tm.tm_min, 2);
    // The second argument decides whether "now" is accepted. With 1 it is, and an offset of -1
    // stands for no start date; with 0 the same word ends the program. The refusals below run in
    // child processes, so the -1 is still in force for the last check.
    rtc_start_date_parse("now", 1);
    EXPECT_EQ(rtc_date_offset, -1);
    EXPECT_EXIT(rtc_start_date_parse("now", 0), testing::ExitedWithCode(1), "Invalid date format");
    EXPECT_EXIT(rtc_start_date_parse("17.06.2006", 0), testing::ExitedWithCode(1),
                "'2006-06-17T16:01:21' or '2006-06-17'");
    // Without a start date in UTC mode the RTC shows the host's time.
    rtc_utc = 1;
    rtc_broken_down_now(&tm, 0);
    EXPECT_LE(std::llabs(rtc_seconds_until_now(&tm)), 2);
}

} // namespace
