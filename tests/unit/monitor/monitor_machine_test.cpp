// Machine control from a human monitor: sendkey's presses and timed releases through the
// keyboard hook, cont asking for drive keys, eject of a locked medium, the access lists and
// their commands, the PCMCIA and character-device listings, and the control protocol's argument
// checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "../core/fake_host_time.h"
#include "block/block.h"
#include "chardev/chardev.h"
#include "core/error.h"
#include "core/option.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/log.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/oerror.h"
#include "json/oint.h"
#include "monitor/monitor-machine.h"
#include "monitor_test_util.h"
#include "ui/acl.h"
#include "ui/input.h"

namespace {

// Codes reach this vector through record_scancode, which SetUp installs as the keyboard handler.
// It only grows until a test clears it, so each expectation lists all the bytes sent since the
// last clear, in the order they arrived.
std::vector<int> scancodes;
void record_scancode(void *, int code) { scancodes.push_back(code); }

// Gives every test a running machine whose time moves only when the test moves it. The clocks,
// timers_state, vm_running and the keyboard handler are process-wide, so TearDown unhooks them
// again for tests that don't use this fixture.
struct VmTime : ::testing::Test {
    void SetUp() override
    {
        // The fake source goes in before clocks_init, so time read from here on comes from the
        // test and not from the host. The tick state is then zeroed and ticks are enabled while
        // vm_running is still 0, and only afterwards is the machine marked as running.
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
        timers_state = {};
        vm_running = 0;
        ticks_enable();
        vm_running = 1;
        scancodes.clear();
        input_set_keyboard_handler(record_scancode, nullptr);
    }
    void TearDown() override
    {
        input_set_keyboard_handler(nullptr, nullptr);
        ticks_disable();
        vm_running = 0;
        host_time_source_set(nullptr);
    }
    static void advance_ms(int ms)
    {
        // Widening comes before the multiplication: as a 32-bit int, 2148 ms times 1000000 would
        // already overflow.
        FakeHostTime::advance_ns(int64_t(ms) * 1000000);
        // Moving the fake time fires nothing by itself. The due timers on vm_clock run here,
        // inside the call, so a test can check their effect on its next line.
        timers_run_expired(vm_clock);
    }
};

using Codes = std::vector<int>;

// With no hold time given, the keys stay down for 100 ms. A release is the press code with bit 7
// set, so 0x1d, 0x38, 0x3b come back as 0xbb, 0xb8, 0x9d. The checks at 99 ms and at 100 ms pin
// the deadline from both sides.
TEST_F(VmTime, SendkeyPressesInOrderAndReleasesInReverseAfterTheHoldTime)
{
    TestMonitor t;
    EXPECT_EQ(t.run("sendkey ctrl-alt-f1"), "");
    EXPECT_EQ(scancodes, (Codes{0x1d, 0x38, 0x3b}));
    advance_ms(99);
    EXPECT_EQ(scancodes.size(), 3u) << "still held at 99 ms";
    advance_ms(1);
    EXPECT_EQ(scancodes, (Codes{0x1d, 0x38, 0x3b, 0xbb, 0xb8, 0x9d}));

    // alt_r takes two bytes, the prefix 0xe0 and then 0x38. The reversal works on keys and not on
    // bytes, so its release is still 0xe0 followed by 0xb8, and ctrl's 0x9d comes last.
    scancodes.clear();
    EXPECT_EQ(t.run("sendkey ctrl-alt_r 10"), "");
    EXPECT_EQ(scancodes, (Codes{0x1d, 0xe0, 0x38}));
    advance_ms(10);
    EXPECT_EQ(scancodes, (Codes{0x1d, 0xe0, 0x38, 0xe0, 0xb8, 0x9d}));

    // A second sendkey during the hold time releases the first keys at once.
    scancodes.clear();
    // No time passes between the two commands, so 0x9e can only come from the second sendkey.
    // After another 100 ms just 0xb0 is added, which shows that the first key is not released
    // twice.
    t.run("sendkey 0x1e");
    t.run("sendkey b");
    EXPECT_EQ(scancodes, (Codes{0x1e, 0x9e, 0x30}));
    advance_ms(100);
    EXPECT_EQ(scancodes, (Codes{0x1e, 0x9e, 0x30, 0xb0}));
}

// The whole key string has to be accepted before the first press goes out: "a-foo" starts with a
// valid key, yet no code is recorded. An overlong name is quoted in the message by its first 15
// characters and "...".
TEST_F(VmTime, SendkeyRefusesBadKeysWithoutSendingAny)
{
    TestMonitor t;
    const struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"sendkey 0x100", "unknown key: '0x100'\n"},
        {"sendkey a-foo", "unknown key: 'foo'\n"},
        {"sendkey a-abcdefghijklmnopq", "invalid key: 'abcdefghijklmno...'\n"},
        {"sendkey a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a", "too many keys\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(t.run(c.line), c.out) << c.line;
        // Nothing clears the vector between rows, so a code sent by one refused line would also
        // fail the rows after it.
        EXPECT_TRUE(scancodes.empty()) << c.line;
    }
    EXPECT_EQ(t.run("sendkey a--b"), "") << "empty parts are skipped";
    EXPECT_EQ(scancodes, (Codes{0x1e, 0x30}));
    // Runs out the hold time while the recorder is still installed, so no release stays pending
    // when the test ends.
    advance_ms(100);
}

// A stand-in encrypted format whose key is "right": every other password is refused.
int checked_set_key(BlockDeviceState *, const char *key) { return strcmp(key, "right") ? -1 : 0; }

// The password goes in through the monitor's line editor: cont finds the encrypted drive and
// prints its name and file, and the next line typed is handed to the driver's set_key. A zero
// result lets the machine start.
TEST_F(VmTime, ContAsksForTheDriveKeyAndStartsOnceItIsRight)
{
    BlockDriver format{};
    format.format_name = "checked";
    format.set_key = checked_set_key;
    BlockDeviceState *bs = bdrv_new("crypt1");
    // Driver, flag and file name are filled in by hand, so no image file is opened and the path
    // need not exist.
    bs->driver = &format;
    bs->encrypted = 1;
    str_copy_bounded(bs->file_name, sizeof(bs->file_name), "/images/secret.ocow2");
    TestMonitor t;
    // The fixture starts with the machine running, so it has to be stopped first for cont to have
    // something to do.
    vm_stop(0);
    EXPECT_EQ(t.run("cont"), "crypt1 (/images/secret.ocow2) is encrypted.\n");
    // Draws the editor's current prompt, which shows that the editor now expects a password and
    // not a command.
    line_editor_show_prompt(t.mon->line_editor);
    EXPECT_EQ(t.dev.text(), "Password: ");
    t.type("wrong\r");
    EXPECT_NE(t.dev.text().find("invalid password\n"), std::string::npos);
    EXPECT_EQ(vm_running, 0) << "a wrong key leaves the machine stopped";
    // The wrong password ended that attempt, so cont is issued again before the right one is
    // typed.
    t.run("cont");
    t.type("right\r");
    EXPECT_EQ(vm_running, 1);
    EXPECT_EQ(t.run("info status"), "VM status: running\n");
    // The driver is a local with little more than a name and a key callback. Detaching it first
    // keeps bdrv_delete from working through it.
    bs->driver = nullptr;
    bdrv_delete(bs);
}

TEST(MonitorMedia, EjectOfALockedMediumNeedsForce)
{
    // The flag keeps bdrv_init to one call from this test per process, even when the test is
    // repeated in the same run.
    static bool drivers_registered = false;
    if (!drivers_registered) {
        bdrv_init();
        drivers_registered = true;
    }
    char path[] = "/tmp/orva-eject-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 16), 0);
    close(fd);
    BlockDeviceState *bs = bdrv_new("cd9");
    ASSERT_EQ(bdrv_open(bs, path, 0), 0);
    // On POSIX an unlinked file lives on while it is held open, so the drive keeps its medium and
    // nothing stays behind in /tmp.
    unlink(path);
    // An ordinary file is neither removable nor locked, so both properties are set by hand after
    // the open.
    bs->removable = 1;
    bs->locked = 1;
    TestMonitor t;
    EXPECT_EQ(t.run("eject cd9"), "Device cd9 is locked\n");
    EXPECT_TRUE(bdrv_is_inserted(bs));
    EXPECT_EQ(t.run("eject -f cd9"), "");
    EXPECT_FALSE(bdrv_is_inserted(bs));
    EXPECT_EQ(t.run("eject cd9"), "") << "an empty drive ejects quietly";
    EXPECT_EQ(t.run("eject nosuch"), "The nosuch device has not been found\n");
    bdrv_delete(bs);
}

// These lines get their answers without any device or CPU being set up. The two commands that take
// a CPU number differ: "cpu 7" reports an invalid index, while "nmi 7" prints nothing.
TEST(MonitorInfo, SimpleItemsAndTheirLines)
{
    TestMonitor t;
    const struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"info version", "0.12.5\n"},
        {"info kvm", "kvm support: not compiled\n"},
        {"info profile", "Internal profiler not compiled\n"},
        {"info balloon", "The balloon device has not been activated by the guest\n"},
        {"balloon 256", "The balloon device has not been activated by the guest\n"},
        {"singlestep sideways", "unexpected option sideways\n"},
        {"cpu 7", "Invalid CPU index\n"},
        {"nmi 7", ""},
        {"watchdog_action explode", "Unknown watchdog action 'explode'\n"},
        {"acl_show nosuch", "acl: unknown list 'nosuch'\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(t.run(c.line), c.out) << c.line;
}

// Typed at run time, a log file that cannot be opened is reported and logging stays off (the
// process goes on); start-up alone ends over it.
TEST(Pcmcia, SocketList)
{
    // The listing is written to a stdio stream and not to a monitor, hence the capture. It spans
    // both prints, so the expected text starts with the line for the empty list.
    testing::internal::CaptureStdout();
    pcmcia_info_print(stdout);
    // The first field tells whether a card is present: slot0 has 0 and is listed as Empty although
    // a card name is set, and slot1 has 1 and shows "modem". The socket registered last is listed
    // first.
    PcmciaSocket a{0, "slot0", "card"}, b{1, "slot1", "modem"};
    pcmcia_socket_register(&a);
    pcmcia_socket_register(&b);
    pcmcia_info_print(stdout);
    // The sockets are locals registered by address, so they must leave the list before the
    // function returns.
    pcmcia_socket_unregister(&a);
    pcmcia_socket_unregister(&b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No PCMCIA sockets\nslot1: modem\nslot0: Empty\n");
}

TEST(MonitorInfo, ChardevListsEveryDeviceInOrder)
{
    MonitorsRestored restored;  // "mon:" puts a monitor on the multiplexer
    CharDevice *a = chardev_open("info-a", "null", nullptr);
    // This one call makes two devices, "info-b-base" for the null backend and "info-b" on top of
    // it. That is why three lines are expected from two opens, with the base ahead of the device
    // that uses it.
    CharDevice *b = chardev_open("info-b", "mon:null", nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    OObject *data = nullptr;
    TestMonitorDevice dev;
    Monitor mon{};
    mon.chardev = &dev.chr;
    // The listing has two steps: the first builds a data object and the second formats it. The
    // reference belongs to the caller, which drops it after printing.
    do_info_chardev(&mon, &data);
    do_info_chardev_print(&mon, data);
    oobject_decref(data);
    EXPECT_EQ(dev.text(), "info-a: filename=null\ninfo-b-base: filename=null\ninfo-b: filename=null\n");
    // The upper device is closed before the base it sits on. The base was never returned to the
    // test, so it has to be looked up by name.
    chardev_close(b);
    chardev_close(chardev_find("info-b-base"));
    chardev_close(a);
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "info-a"));
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "info-b"));
}

// The log mask, file and file name are process-wide, so each command builds on the state left by
// the one before it.
TEST(MonitorLogging, ALogFileThatCannotBeOpenedIsReportedAndLoggingStaysOff)
{
    char good[] = "/tmp/orva-log-XXXXXX";
    int fd = mkstemp(good);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string bad = "/nonexistent-orva-dir/orva.log";
    const std::string refused = bad + ": No such file or directory\n";
    TestMonitor t;
    EXPECT_EQ(t.run(std::string("logfile ") + good), "");
    EXPECT_EQ(t.run("log in_asm"), "");
    EXPECT_NE(log_file, nullptr);
    EXPECT_EQ(t.run("logfile " + bad), refused) << "logging was on: the new file is opened at once";
    EXPECT_EQ(log_mask, 0);
    EXPECT_EQ(log_file, nullptr);
    // The refused name is still the current one: this command names no file and yet fails on the
    // same path.
    EXPECT_EQ(t.run("log in_asm"), refused) << "turning logging on opens the file";
    EXPECT_EQ(log_mask, 0);
    // A usable name is set again and logging is switched off, so that later tests don't run with
    // the bad path or with logging on.
    EXPECT_EQ(t.run(std::string("logfile ") + good), "");
    EXPECT_EQ(t.run("log none"), "");
    unlink(good);
}

// The second argument of the entry calls is 0 for allow and 1 for deny, and positions count from
// 1. The first matching rule decides: "CN=admin1" also matches the deny rule "*", but the allow
// rule stands before it.
TEST(AccessLists, RulesPositionsAndPolicy)
{
    AccessList *acl = acl_create("test.acl");
    EXPECT_EQ(acl_create("test.acl"), acl);
    EXPECT_EQ(acl_party_is_allowed(acl, "anyone"), 0) << "a new list refuses everyone";
    EXPECT_EQ(acl_append_entry(acl, 0, "CN=admin*"), 1);
    EXPECT_EQ(acl_append_entry(acl, 1, "*"), 2);
    EXPECT_EQ(acl_party_is_allowed(acl, "CN=admin1"), 1);
    EXPECT_EQ(acl_party_is_allowed(acl, "CN=guest"), 0);
    // From here the list grows to admin*, *, x, then first, admin*, *, x, then first, admin*,
    // third, *, x. With five rules, position 5 is the count, so "last" goes to the end as rule 6.
    EXPECT_EQ(acl_append_entry(acl, 1, "CN=x"), 3);
    EXPECT_EQ(acl_insert_entry(acl, 0, "first", 1), 1);
    EXPECT_EQ(acl_insert_entry(acl, 0, "third", 3), 3) << "below the count it goes before that rule";
    EXPECT_STREQ(acl->first->next->next->match, "third");
    EXPECT_STREQ(acl->first->next->next->next->match, "*");
    EXPECT_EQ(acl_insert_entry(acl, 0, "last", 5), 6) << "at the count it appends";
    EXPECT_STREQ(acl->first->next->next->next->next->match, "CN=x");
    EXPECT_STREQ(acl->first->next->next->next->next->next->match, "last");
    EXPECT_EQ(acl->first->next->next->next->next->next->next, nullptr);
    EXPECT_EQ(acl_insert_entry(acl, 0, "never", 0), -1);
    EXPECT_EQ(acl_append_entry(acl, 0, "*"), 7);
    // Two "*" rules exist now, a deny at position 4 and an allow at 7. The deny goes, which is why
    // the listing below ends in "allow *".
    EXPECT_EQ(acl_remove_match(acl, "*"), 4) << "only the first of two equal patterns";
    EXPECT_EQ(acl->nentries, 6u);
    EXPECT_EQ(acl_remove_match(acl, "nothing"), -1);

    TestMonitor t;
    EXPECT_EQ(t.run("acl_show test.acl"),
              "policy: deny\n1: allow first\n2: allow CN=admin*\n3: allow third\n4: deny CN=x\n5: allow last\n6: allow *\n");
    EXPECT_EQ(t.run("acl_policy test.acl maybe"), "acl: unknown policy 'maybe', expected 'deny' or 'allow'\n");
    EXPECT_EQ(t.run("acl_policy test.acl allow"), "acl: policy set to 'allow'\n");
    // Six rules are left, so position 99 lies past the end and the rule is appended as number 7.
    // Position 0 is refused, as in the direct call above.
    EXPECT_EQ(t.run("acl_add test.acl CN=y deny 99"), "acl: added rule at position 7\n");
    EXPECT_EQ(t.run("acl_add test.acl CN=z deny 0"), "acl: unable to add acl entry\n");
    EXPECT_EQ(t.run("acl_remove test.acl CN=y"), "acl: removed rule at position 7\n");
    EXPECT_EQ(t.run("acl_remove test.acl CN=y"), "acl: no matching acl entry\n");
    // A reset also returns the policy to deny, as the next listing shows. The list itself stays
    // registered under its name, so a repeated run starts from the same state.
    EXPECT_EQ(t.run("acl_reset test.acl"), "acl: removed all rules\n");
    EXPECT_EQ(t.run("acl_show test.acl"), "policy: deny\n");
}

// The checks a control request's arguments pass before the handler runs.
TEST(MonitorControl, ArgumentChecksAgainstTheTypeString)
{
    // The table ends at the row whose name is null. The test uses the real eject row, so its type
    // string decides what is checked below.
    const MonitorCommand *eject = nullptr;
    for (const MonitorCommand *row = monitor_commands; row->name; row++)
        if (!strcmp(row->name, "eject"))
            eject = row;
    ASSERT_NE(eject, nullptr);
    TestMonitorDevice dev;
    Monitor mon{};
    mon.chardev = &dev.chr;
    // Errors raised during the checks now land in mon.pending_error. The matching
    // orva_errors_to_previous at the end must run before mon goes out of scope.
    error_sink_push_monitor(&mon);
    // Returns the dictionary so that the caller can look at what the check changed. The caller
    // owns it, which is why every call is followed by or wrapped in a decref.
    auto check = [&](const char *json, const char *error) {
        ODict *args = oobject_as_odict(oobject_from_json(json));
        int ret = monitor_check_omp_args(eject, args);
        std::string cls;
        if (mon.pending_error) {
            // The class name is copied before the error that holds it is released. Clearing the
            // pointer afterwards lets the next check start without a pending error.
            cls = odict_get_string(mon.pending_error->error, "class");
            oobject_decref(mon.pending_error);
            mon.pending_error = nullptr;
        }
        EXPECT_EQ(cls, error) << json;
        EXPECT_EQ(ret, error[0] ? -1 : 0) << json;
        return args;
    };
    // The check also rewrites the dictionary in place, so what is read back is an integer even
    // where the request held a boolean or nothing.
    ODict *args = check("{'device': 'cd0', 'force': true}", "");
    EXPECT_EQ(odict_get_int64(args, "force"), 1) << "a boolean flag becomes the integer 1";
    oobject_decref(args);
    args = check("{'device': 'cd0'}", "");
    EXPECT_EQ(odict_get_int64(args, "force"), 0) << "an absent flag is 0";
    oobject_decref(args);
    // An argument the type string does not name is let through, while a missing device or a value
    // of the wrong type is refused.
    oobject_decref(check("{'device': 'cd0', 'extra': 3}", ""));
    oobject_decref(check("{'force': 1}", "MissingParameter"));
    oobject_decref(check("{'device': 4}", "InvalidParameterType"));
    oobject_decref(check("{'device': 'cd0', 'force': 'yes'}", "InvalidParameterType"));
    orva_errors_to_previous();
}

} // namespace
