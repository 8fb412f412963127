// Option lists: the parameter-string grammar, value rules, getters, iteration, the scanners and
// the image-creation parameter arrays.
#include <gtest/gtest.h>

#include <string>

#include "core/option.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every option of a set as "name=value" joined by spaces; a value-less option shows as "name".
std::string dump(OptionSet *opts)
{
    std::string out;
    // The callback captures nothing so that it can be passed as a plain function pointer; the
    // string travels through the opaque argument instead.
    orva_opt_foreach(
        opts,
        [](const char *name, const char *value, void *o) {
            auto *s = static_cast<std::string *>(o);
            if (!s->empty())
                *s += ' ';
            *s += name;
            // An empty value is not a null one: it keeps its equals sign, so "cyls=" shows up
            // differently from an option that has no value.
            if (value)
                *s += std::string("=") + value;
            return 0;
        },
        &out, 0);
    return out;
}

// The option lists are shared by the tests in this program, so a set left behind could clash with
// a later id or upset a check for an empty list. The loop ends because deleting a set unlinks it
// from the head.
void clear(OptionList *list)
{
    while (list->head)
        orva_opts_del(list->head);
}

// A null firstname means that no leading bare value is implied, and a null id means that the
// parsed set must have none.
struct ParseCase {
    OptionList *list;
    const char *params;
    const char *firstname;
    const char *options; // expected options, or null when the parse must fail
    const char *id;
    const char *message; // expected on standard error (substring), or "" for none
};

TEST(OptionParse, Grammar)
{
    // These lengths sit on both sides of the limits: 1024 and 128 characters are one too many for
    // a value and a name, while 1023 is the longest value accepted.
    std::string long_value(1024, 'x'), long_name(128, 'n');
    std::string ok_value(1023, 'x');
    std::string long_file = "file=" + long_value, ok_file = "file=" + ok_value;
    std::string long_named = long_name + "=1", long_id = "id=" + long_value;
    // A doubled comma stands for one literal comma and a single one separates items. In
    // "file=a,,,,,if=ide" the first four commas give "a,,", and the fifth starts the next option.
    // A bare name turns into "on", or into "off" with its "no" prefix removed, as "nowait" becomes
    // wait=off. The id is held apart from the options, so it does not appear in the expected dump.
    // Rows point into the strings above, which must not change while the table is in use.
    const ParseCase cases[] = {
        {&orva_chardev_opts, "socket,id=c0,port=4444,server,nowait", "backend",
         "backend=socket port=4444 server=on wait=off", "c0", ""},
        {&orva_drive_opts, "file=a,,b,if=ide", nullptr, "file=a,b if=ide", nullptr, ""},
        {&orva_drive_opts, "id=hd0,file=x", nullptr, "file=x", "hd0", ""},
        {&orva_drive_opts, "file=x,,,,y", nullptr, "file=x,,y", nullptr, ""},
        {&orva_drive_opts, "file=a,snapshot,noreadonly", nullptr, "file=a snapshot=on readonly=off", nullptr, ""},
        // Implied first names take ",," as a comma too.
        {&orva_device_opts, "ide,,drive,bus=1", "driver", "driver=ide,drive bus=1", nullptr, ""},
        // Only the first item can be the implied one; later bare names are flags.
        {&orva_device_opts, "e1000,vlan", "driver", "driver=e1000 vlan=on", nullptr, ""},
        {&orva_device_opts, "e1000,nomac", "driver", "driver=e1000 mac=off", nullptr, ""},
        // Without an implied name a leading bare name is a flag.
        {&orva_device_opts, "e1000", nullptr, "e1000=on", nullptr, ""},
        // A doubled comma where a name is expected is an empty flag, refused by a table.
        {&orva_drive_opts, "file=a,,", nullptr, "file=a,", nullptr, ""},
        {&orva_drive_opts, ",file=a", nullptr, nullptr, nullptr, "option \"\" is not valid for drive"},
        {&orva_drive_opts, "file=a,,,,,if=ide", nullptr, "file=a,, if=ide", nullptr, ""},
        {&orva_device_opts, ",x=1", nullptr, "=on x=1", nullptr, ""},
        {&orva_chardev_opts, "socket,bogus=1", "backend", nullptr, nullptr,
         "option \"bogus\" is not valid for chardev"},
        {&orva_drive_opts, "snapshot=yes", nullptr, nullptr, nullptr,
         "Option 'snapshot': Use 'on' or 'off'\nFailed to parse \"yes\" for \"drive.snapshot\""},
        {&orva_drive_opts, "cyls=12abc", nullptr, nullptr, nullptr, "Option 'cyls' needs a number as parameter"},
        {&orva_drive_opts, "cyls=0x10,heads=010,secs=", nullptr, "cyls=0x10 heads=010 secs=", nullptr, ""},
        // Values longer than the buffer are refused, naming the option, rather than cut.
        {&orva_drive_opts, long_file.c_str(), nullptr, nullptr, nullptr,
         "Value of option 'file' is longer than 1023 characters"},
        {&orva_drive_opts, ok_file.c_str(), nullptr, ok_file.c_str(), nullptr, ""},
        {&orva_device_opts, long_named.c_str(), nullptr, nullptr, nullptr, "is longer than 127 characters"},
        {&orva_device_opts, long_id.c_str(), nullptr, nullptr, nullptr,
         "Value of option 'id' is longer than 1023 characters"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.params);
        // Capture covers just the parse, so its messages can be compared and also shown if an
        // expectation fails.
        CaptureStderr();
        OptionSet *opts = orva_opts_parse(c.list, c.params, c.firstname);
        std::string err = GetCapturedStderr();
        if (c.options) {
            // Stops the test on null, because the next two checks use the set.
            ASSERT_NE(opts, nullptr) << err;
            EXPECT_EQ(dump(opts), c.options);
            // The string comparison treats two null pointers as equal, which covers the rows
            // without an id.
            EXPECT_STREQ(orva_opts_id(opts), c.id);
        } else {
            EXPECT_EQ(opts, nullptr);
            // This holds for a failed row because the rows before it were cleared at the end of
            // their turn.
            EXPECT_EQ(c.list->head, nullptr) << "a failed parse leaves no set behind";
        }
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Searching for an empty string succeeds in any text, so silence has to be checked
        // separately.
        if (!*c.message) {
            EXPECT_EQ(err, "");
        }
        clear(c.list);
    }
}

// An id is unique within its list. Parsing a second set with the same id fails, and so does
// orva_opts_set on an id already in use, which prints the same message instead of changing the
// file of the existing set.
TEST(OptionParse, DuplicateIdIsRefused)
{
    ASSERT_NE(orva_opts_parse(&orva_drive_opts, "file=a,id=d0", nullptr), nullptr);
    CaptureStderr();
    EXPECT_EQ(orva_opts_parse(&orva_drive_opts, "id=d0,file=b", nullptr), nullptr);
    EXPECT_EQ(orva_opts_set(&orva_drive_opts, "d0", "file", "c"), -1);
    EXPECT_EQ(GetCapturedStderr(), "tried to create id \"d0\" twice for \"drive\"\n"
                                   "tried to create id \"d0\" twice for \"drive\"\n");
    // Without the flag the existing set is returned.
    OptionSet *s = orva_opts_create(&orva_drive_opts, "d0", 0);
    EXPECT_EQ(s, orva_opts_find(&orva_drive_opts, "d0"));
    // No second set follows, so the refused parse left nothing in the list.
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(orva_opts_find(&orva_drive_opts, "nope"), nullptr);
    clear(&orva_drive_opts);
}

TEST(OptionValues, SizesNumbersAndBooleans)
{
    // Suffixes are powers of 1024 and fractions are allowed: "1.5k" is 1.5 * 1024 = 1536. Text
    // after a valid suffix is ignored, as in "1Mx", but an unknown suffix or a negative number is
    // refused. An empty string counts as 0.
    struct {
        const char *text;
        uint64_t size; // ~0: refused
    } sizes[] = {
        {"2G", 2147483648ULL}, {"10", 10}, {"1.5k", 1536}, {"1Mx", 1048576}, {"3T", 3ULL << 40},
        {"4K", 4096}, {"7b", 7}, {"", 0}, {"10q", ~0ULL}, {"-1k", ~0ULL},
    };
    for (auto &c : sizes) {
        SCOPED_TRACE(c.text);
        // A fresh array for each text keeps one result from leaking into the next; the entry with
        // a null name ends the array.
        ImageOptionParam arr[] = {{"size", IMAGE_OPT_SIZE, {0}, nullptr}, {nullptr, 0, {0}, nullptr}};
        CaptureStderr();
        int r = image_option_set(arr, "size", c.text);
        std::string err = GetCapturedStderr();
        if (c.size == ~0ULL) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, "Option 'size' needs size as parameter\nYou may use k, M, G or T suffixes for "
                           "kilobytes, megabytes, gigabytes and terabytes.\n");
        } else {
            EXPECT_EQ(r, 0) << err;
            EXPECT_EQ(arr[0].value.n, c.size);
        }
    }

    OptionSet *s = orva_opts_create(&orva_drive_opts, nullptr, 0);
    CaptureStderr();
    EXPECT_EQ(orva_opt_set(s, "cyls", ""), 0); // an empty number is 0
    EXPECT_EQ(orva_opt_set(s, "snapshot", ""), -1); // but not a boolean
    // A number needs some text, even if empty, whereas a null value is accepted for a boolean
    // further down. The message shows the null as an empty string.
    EXPECT_EQ(orva_opt_set(s, "cyls", nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "Option 'snapshot': Use 'on' or 'off'\n"
                                   "Failed to parse \"\" for \"drive.snapshot\"\n"
                                   "Option 'cyls' needs a parameter\n"
                                   "Failed to parse \"\" for \"drive.cyls\"\n");
    // The empty setting exists and reads as 0, so the default of 9 is not used.
    EXPECT_EQ(orva_opt_get_number(s, "cyls", 9), 0u);
    EXPECT_EQ(orva_opt_set(s, "snapshot", "on"), 0);
    EXPECT_EQ(orva_opt_set(s, "snapshot", "off"), 0);
    EXPECT_EQ(orva_opt_get_bool(s, "snapshot", 1), 0); // the last setting wins
    // Repeated settings are all kept in order, although the getter reports the last one. The
    // refused settings left no entry.
    EXPECT_EQ(dump(s), "cyls= snapshot=on snapshot=off");
    EXPECT_EQ(orva_opt_set(s, "readonly", nullptr), 0); // a bare boolean is on
    EXPECT_EQ(orva_opt_get_bool(s, "readonly", 0), 1);
    // The boolean reads as on while its text stays null, because no value string was supplied.
    EXPECT_EQ(orva_opt_get(s, "readonly"), nullptr);
    // The option was not set, so the caller's default comes back.
    EXPECT_EQ(orva_opt_get_number(s, "heads", 77), 77u);
    // Asking for a boolean from an option declared as a number aborts instead of returning the
    // default.
    EXPECT_DEATH(orva_opt_get_bool(s, "cyls", 0), "");
    clear(&orva_drive_opts);
}

TEST(OptionValues, FreeFormSetsNeedValidationForTypedGetters)
{
    OptionSet *s = orva_opts_parse(&orva_netdev_opts, "user,port=0x20,debug", "type");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(orva_opt_get(s, "port"), "0x20");
    // This list accepts any name and has no types for its options, so the value is still plain
    // text and the number getter aborts until a table has been applied.
    EXPECT_DEATH(orva_opt_get_number(s, "port", 0), "");
    static const OptionDesc table[] = {{"type", ORVA_OPT_STRING, nullptr},
                                       {"port", ORVA_OPT_NUMBER, nullptr},
                                       {"debug", ORVA_OPT_BOOL, nullptr},
                                       {nullptr, ORVA_OPT_STRING, nullptr}};
    // Validation gives the options their types from the table and parses their text: "0x20"
    // becomes 32 and "on" becomes 1.
    EXPECT_EQ(orva_opts_validate(s, table), 0);
    EXPECT_EQ(orva_opt_get_number(s, "port", 0), 32u);
    EXPECT_EQ(orva_opt_get_bool(s, "debug", 0), 1);
    static const OptionDesc narrow[] = {{"type", ORVA_OPT_STRING, nullptr}, {nullptr, ORVA_OPT_STRING, nullptr}};
    CaptureStderr();
    // Checking stops at the first name missing from the table: port is reported, and debug, which
    // is missing as well, is not.
    EXPECT_EQ(orva_opts_validate(s, narrow), -1);
    EXPECT_EQ(GetCapturedStderr(), "option \"port\" is not valid for netdev\n");
    CaptureStderr();
    orva_opts_print(s);
    // A set without an id prints as <noid>. The bare debug flag appears as "on" because the parser
    // stored that text for it.
    EXPECT_EQ(GetCapturedStderr(), "netdev: <noid>: type=\"user\" port=\"0x20\" debug=\"on\"\n");
    clear(&orva_netdev_opts);
}

TEST(OptionIteration, StopsAtFirstFailureWhenAsked)
{
    orva_opts_parse(&orva_net_opts, "a=1", nullptr);
    orva_opts_parse(&orva_net_opts, "b=2", nullptr);
    orva_opts_parse(&orva_net_opts, "c=3", nullptr);
    std::string seen;
    // Records each visited set and returns 5 for the one holding b, which counts as a failure when
    // the last argument of the walk is 1.
    auto cb = [](OptionSet *opts, void *o) {
        *static_cast<std::string *>(o) += dump(opts);
        return orva_opt_get(opts, "b") ? 5 : 0;
    };
    // The walk ends at b and hands back its 5, so c is not seen.
    EXPECT_EQ(orva_opts_foreach(&orva_net_opts, cb, &seen, 1), 5);
    EXPECT_EQ(seen, "a=1b=2");
    seen.clear();
    // With 0 the walk goes on to c, and the 5 returned for b does not show in the result.
    EXPECT_EQ(orva_opts_foreach(&orva_net_opts, cb, &seen, 0), 0);
    EXPECT_EQ(seen, "a=1b=2c=3");
    // Deleting the visited set inside the walk is allowed.
    EXPECT_EQ(orva_opts_foreach(&orva_net_opts, [](OptionSet *o, void *) { orva_opts_del(o); return 0; },
                                nullptr, 0),
              0);
    EXPECT_EQ(orva_net_opts.head, nullptr);
    EXPECT_EQ(orva_opts_foreach(&orva_net_opts, cb, &seen, 0), 0);
}

TEST(ParamStrings, ScanExtractAndCheck)
{
    char buf[16];
    // The result is the length of the value found, 2 for "cd". A missing name gives 0 and leaves
    // the buffer as it was, which the marker text below proves.
    EXPECT_EQ(param_value_extract(buf, sizeof buf, "order", "once=d,order=cd"), 2);
    EXPECT_STREQ(buf, "cd");
    strcpy(buf, "untouched");
    EXPECT_EQ(param_value_extract(buf, sizeof buf, "menu", "once=d,order=cd"), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(param_value_extract(buf, sizeof buf, "b", "a,b=1"), 0); // an item without "="
    EXPECT_EQ(param_value_extract(buf, sizeof buf, "b", "a=x,,b=2,b=3"), 1); // ",," hides b=2
    EXPECT_STREQ(buf, "3");
    // Four bytes hold three characters and the terminator, and the result counts the characters
    // stored, not the seven in the string.
    EXPECT_EQ(param_value_extract(buf, 4, "f", "f=abcdefg"), 3); // bounded copy
    EXPECT_STREQ(buf, "abc");

    // The position moves past the item that matched and its comma, so repeated calls step through
    // duplicates of one name.
    const char *pos = "a=1,a=2,b=3";
    EXPECT_EQ(param_value_next(buf, sizeof buf, "a", &pos), 1);
    EXPECT_STREQ(pos, "a=2,b=3");
    EXPECT_EQ(param_value_next(buf, sizeof buf, "a", &pos), 1);
    EXPECT_STREQ(buf, "2");
    EXPECT_STREQ(pos, "b=3");

    // The scan turns the doubled comma into one and stops at the single comma, returning a pointer
    // to that separator and not to the text after it.
    const char *p = opt_scan_value(buf, sizeof buf, "x,,y,z");
    EXPECT_STREQ(buf, "x,y");
    EXPECT_STREQ(p, ",z");
    // A null buffer skips the name without storing it.
    p = opt_scan_name(nullptr, 0, "name=v", '=');
    EXPECT_STREQ(p, "=v");

    // The list ends at the null pointer. A check passes with 0 when the names in the string are
    // all listed; otherwise it returns -1 and leaves the offending name in the buffer.
    static const char *const names[] = {"order", "once", "menu", nullptr};
    EXPECT_EQ(param_check_names(buf, sizeof buf, names, "order=c,once=d"), 0);
    EXPECT_EQ(param_check_names(buf, sizeof buf, names, "order=c,splash=x"), -1);
    EXPECT_STREQ(buf, "splash");
    EXPECT_EQ(param_check_names(buf, sizeof buf, names, "cd"), -1);
}

TEST(ImageOptions, ParseCopiesTheTemplateAndStopsAtTheFirstFailure)
{
    // The template supplies names, types and help texts. Parsing fills a separate array, which the
    // caller frees, so the same template can serve again for the failing parse at the end.
    static ImageOptionParam tmpl[] = {
        {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
        {"backing_file", IMAGE_OPT_STRING, {0}, nullptr},
        {"encryption", IMAGE_OPT_FLAG, {0}, nullptr},
        {"cluster_size", IMAGE_OPT_NUMBER, {0}, nullptr},
        {nullptr, 0, {0}, nullptr},
    };
    ImageOptionParam *p = image_options_parse("size=1M,backing_file=a,,b,encryption", tmpl, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, tmpl);
    EXPECT_EQ(image_option_find(p, "size")->value.n, 1048576u);
    EXPECT_STREQ(image_option_find(p, "backing_file")->value.s, "a,b");
    EXPECT_EQ(image_option_find(p, "encryption")->value.n, 1u);
    // The parsed string went into the copy and the template's own value is still null.
    EXPECT_EQ(tmpl[1].value.s, nullptr);
    // A number option takes its value through the integer setter; the text setter below rejects
    // that type. The reverse holds for strings, which the integer setter refuses.
    EXPECT_EQ(image_option_set_int(p, "cluster_size", 4096), 0);
    EXPECT_EQ(image_option_set_int(p, "backing_file", 1), -1);
    CaptureStderr();
    EXPECT_EQ(image_option_set(p, "cluster_size", "1"), -1);
    EXPECT_EQ(image_option_set(p, "backing_file", nullptr), -1);
    EXPECT_EQ(image_option_set_int(p, "nope", 1), -1);
    EXPECT_EQ(GetCapturedStderr(), "Bug: Option 'cluster_size' has an unknown type\n"
                                   "Option 'backing_file' needs a parameter\n"
                                   "Unknown option 'nope'\n");
    // Both printers write to standard output, so their text is compared as one string. Values end
    // with a space and no newline, which is why the help heading follows on the same line.
    testing::internal::CaptureStdout();
    image_options_print(p);
    image_options_print_help(tmpl);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "size=1048576 backing_file='a,b' encryption=on cluster_size=4096 "
              "Supported options:\nsize             Virtual disk size\n"
              "backing_file     No description available\nencryption       No description available\n"
              "cluster_size     No description available\n");
    image_options_free(p);

    CaptureStderr();
    // One unknown name fails the whole parse, even though the size before it was valid.
    EXPECT_EQ(image_options_parse("size=1M,bogus=2", tmpl, nullptr), nullptr);
    // Without a template the parse returns null silently, so the captured text holds just the
    // message about bogus.
    EXPECT_EQ(image_options_parse("size=1M", nullptr, nullptr), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Unknown option 'bogus'\n");
}

} // namespace
