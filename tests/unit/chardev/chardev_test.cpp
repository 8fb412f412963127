// Character device core and multiplexer: legacy strings, creation and lookup, the opened event,
// focus switching, escape commands, timestamps and buffered input; the back-ends that come
// through hooks and the serial-mouse packets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "chardev/chardev.h"
#include "chardev_frontend.h"
#include "core/option.h"
#include "core/timer.h"

namespace {

// Returns the option's value, or "-" when it is not set. That keeps an unset option apart from one
// set to an empty string: "udp:peer:5555@:6666" expects localaddr to be "", while "udp::5555"
// expects localport to be "-".
std::string opt(OptionSet *s, const char *name)
{
    const char *v = orva_opt_get(s, name);
    return v ? v : "-";
}

TEST(Chardev, LegacyStrings)
{
    // In the expected values "-" means that the option must be unset. Rows with ok false leave the
    // pointers null, which is fine because the loop moves on before it reads them.
    struct Case {
        const char *spec;
        bool ok;
        const char *backend, *path, *host, *port, *extra_name, *extra_value;
    };
    // A row checks one option beyond the common four, so a string that sets several appears more
    // than once: "vc:80Cx24C" has one row for cols = 80 and one for rows = 24.
    const Case cases[] = {
        {"null", true, "null", "-", "-", "-", "mux", "-"},
        {"mon:stdio", true, "stdio", "-", "-", "-", "mux", "on"},
        {"vc", true, "vc", "-", "-", "-", "cols", "-"},
        {"vc:80Cx24C", true, "vc", "-", "-", "-", "cols", "80"},
        {"vc:80Cx24C", true, "vc", "-", "-", "-", "rows", "24"},
        {"vc:640x480", true, "vc", "-", "-", "-", "width", "640"},
        {"vc:640x480", true, "vc", "-", "-", "-", "height", "480"},
        {"vc:abc", false},
        {"con:", true, "console", "-", "-", "-", "mux", "-"},
        {"COM1", true, "serial", "COM1", "-", "-", "mux", "-"},
        {"file:/tmp/x.log", true, "file", "/tmp/x.log", "-", "-", "mux", "-"},
        {"pipe:/tmp/p", true, "pipe", "/tmp/p", "-", "-", "mux", "-"},
        {"tcp::4444,server,nowait", true, "socket", "-", "", "4444", "server", "on"},
        {"tcp::4444,server,nowait", true, "socket", "-", "", "4444", "wait", "off"},
        {"tcp:localhost:23,nodelay", true, "socket", "-", "localhost", "23", "delay", "off"},
        {"telnet:host:23", true, "socket", "-", "host", "23", "telnet", "on"},
        {"tcp:nocolon", false},
        {"tcp::4444,bogus", false},
        {"udp:peer:5555@:6666", true, "udp", "-", "peer", "5555", "localport", "6666"},
        {"udp:peer:5555@:6666", true, "udp", "-", "peer", "5555", "localaddr", ""},
        {"udp::5555", true, "udp", "-", "", "5555", "localport", "-"},
        {"unix:/tmp/s,server,nowait", true, "socket", "/tmp/s", "-", "-", "server", "on"},
        {"/dev/parport0", true, "parport", "/dev/parport0", "-", "-", "mux", "-"},
        {"/dev/ppi0", true, "parport", "/dev/ppi0", "-", "-", "mux", "-"},
        {"/dev/ttyS0", true, "tty", "/dev/ttyS0", "-", "-", "mux", "-"},
        {"nonsense", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A fresh label per row keeps the lookup below from finding a set that an earlier row
        // made.
        std::string label = "legacy" + std::to_string(n++);
        testing::internal::CaptureStderr();
        OptionSet *s = chardev_parse_legacy(label.c_str(), c.spec);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(s != nullptr, c.ok) << c.spec;
        // A refused string must not leave a half-filled set registered under its label, so the
        // lookup has to agree with the returned pointer.
        EXPECT_EQ(orva_opts_find(&orva_chardev_opts, label.c_str()) != nullptr, c.ok) << c.spec;
        if (!s)
            continue;
        EXPECT_EQ(opt(s, "backend"), c.backend) << c.spec;
        EXPECT_EQ(opt(s, "path"), c.path) << c.spec;
        EXPECT_EQ(opt(s, "host"), c.host) << c.spec;
        EXPECT_EQ(opt(s, "port"), c.port) << c.spec;
        EXPECT_EQ(opt(s, c.extra_name), c.extra_value) << c.spec << " " << c.extra_name;
        orva_opts_del(s);
    }
    // A second set with the same id fails before any back-end opens.
    OptionSet *first = chardev_parse_legacy("twice", "null");
    ASSERT_NE(first, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chardev_parse_legacy("twice", "null"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    orva_opts_del(first);
}

TEST(Chardev, OpenFindAndCreationFailures)
{
    // No device carries the label "nobody", so both the open that refers to it and the plain
    // lookup give null.
    EXPECT_EQ(chardev_open("x", "chardev:nobody", nullptr), nullptr);
    EXPECT_EQ(chardev_find("nobody"), nullptr);

    struct Case {
        const char *label, *spec, *message;
    };
    const Case cases[] = {
        {"c0", "con:", "chardev: backend \"console\" not found\n"},
        {"c1", "COM1", "chardev: backend \"serial\" not found\n"},
        {"c3", "pipe:/nonexistent/dir/p", "chardev: opening backend \"pipe\" failed\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(chardev_open(c.label, c.spec, nullptr), nullptr) << c.spec;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.spec;
        // A failed open must not leave a device behind that a later lookup could return.
        EXPECT_EQ(chardev_find(c.label), nullptr) << c.spec;
        // The option set parsed from the string is separate from the device, so it is found by
        // label and deleted here even though no device was made.
        orva_opts_del(orva_opts_find(&orva_chardev_opts, c.label));
    }
    // No BrlAPI server runs here: the braille back-end fails with the library's reason.
    testing::internal::CaptureStderr();
    EXPECT_EQ(chardev_open("c2", "braille", nullptr), nullptr);
    // The library's reason can vary between machines, so the pattern asks for some text there and
    // fixes the rest, including the order of the two lines.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::MatchesRegex("braille: .+\nchardev: opening backend \"braille\" failed\n"));
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "c2"));

    // The set has a null id but names a back-end that opens elsewhere in this test, which leaves
    // the missing id as the reason for the failure.
    OptionSet *noid = orva_opts_create(&orva_chardev_opts, nullptr, 0);
    orva_opt_set(noid, "backend", "null");
    testing::internal::CaptureStderr();
    EXPECT_EQ(chardev_open_opts(noid, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chardev: no id specified\n");
    orva_opts_del(noid);

    CharDevice *n = chardev_open("nulldev", "null", nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(chardev_find("nulldev"), n);
    EXPECT_STREQ(n->filename, "null");
    // The null back-end reports all 3 bytes as written, so a caller never sees a short write. It
    // has no serial parameters to set and no descriptor to hand over, and answers both requests
    // below with negative values.
    EXPECT_EQ(chardev_write(n, reinterpret_cast<const uint8_t *>("abc"), 3), 3);
    SerialSetParams p = {9600, 'N', 8, 1};
    EXPECT_EQ(chardev_ioctl(n, CHR_IOCTL_SERIAL_SET_PARAMS, &p), -95);
    EXPECT_EQ(chardev_get_msgfd(n), -1);
    chardev_close(n);
    EXPECT_EQ(chardev_find("nulldev"), nullptr);
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "nulldev"));
}

// Two requests made before the loop runs must merge into one event. The default pump makes three
// passes, so a second event would have time to show up and fail the comparison.
TEST(Chardev, OpenedEventComesOnceFromTheMainLoop)
{
    CharDevice *chr = chardev_open("opened", "null", nullptr);
    ASSERT_NE(chr, nullptr);
    TestFrontEnd fe;
    fe.attach(chr);
    chardev_schedule_opened_event(chr);
    chardev_schedule_opened_event(chr);
    EXPECT_TRUE(fe.events.empty()) << "never inside the call";
    pump();
    EXPECT_EQ(fe.events, std::vector<int>{CHR_EVENT_OPENED});
    chardev_close(chr);
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "opened"));
}

// A base device that records what the multiplexer writes, and lets the test feed input.
struct RecordingBase {
    // The opaque pointer is the string that collects the output. Returning len tells the
    // multiplexer that the whole buffer was taken, so it has no remainder to deal with.
    static int write(CharDevice *chr, const uint8_t *buf, int len)
    {
        static_cast<std::string *>(chr->opaque)->append(reinterpret_cast<const char *>(buf), len);
        return len;
    }
};

// Puts a multiplexer on top of a recording base device. Input enters through the handlers that the
// multiplexer installed on the base and goes on to the front-end in focus; what is written to the
// multiplexer ends up in out. The front-ends start unattached, because the order in which a test
// attaches them decides the focus.
struct MuxFixture : ::testing::Test {
    std::string out;
    CharDevice *base = nullptr;
    CharDevice *mux = nullptr;
    TestFrontEnd serial{"serial"}, monitor{"monitor"};

    void SetUp() override
    {
        host_time_source_set(nullptr);
        clocks_init();
        base = chardev_new();
        base->chr_write = RecordingBase::write;
        base->opaque = &out;
        mux = mux_chardev_open(base);
        // The escape character is a global that HelpText changes, so it is set to Ctrl-A before a
        // test and put back afterwards.
        term_escape_char = 1;
    }
    void TearDown() override
    {
        // The multiplexer goes first because it is built on the base: the checks below read the
        // base after its user has gone, and the base is closed last.
        chardev_close(mux);
        // Closing the multiplexer leaves the base without a front-end.
        EXPECT_EQ(base->chr_read, nullptr);
        EXPECT_EQ(chardev_can_read(base), 0);
        chardev_close(base);
        term_escape_char = 1;
    }
    // Calls the base's read handler directly, without asking chr_can_read first. A test can
    // therefore push in more bytes than the multiplexer says it has room for, as
    // InputWaitsForAFrontEndThatRefusesIt does.
    void input(const std::string &bytes)
    {
        base->chr_read(base->handler_opaque, reinterpret_cast<const uint8_t *>(bytes.data()), (int)bytes.size());
    }
};

TEST_F(MuxFixture, FocusFollowsRegistrationAndCtrlAC)
{
    monitor.attach(mux);
    serial.attach(mux);
    // The last to register has the focus.
    EXPECT_EQ(monitor.events, (std::vector<int>{CHR_EVENT_MUX_IN, CHR_EVENT_MUX_OUT}));
    EXPECT_EQ(serial.events, (std::vector<int>{CHR_EVENT_MUX_IN}));
    input("ab");
    EXPECT_EQ(serial.got, "ab");

    // The literal is split because a hex escape takes in all hex digits that follow: "\x01c" would
    // be the single byte 0x1c. "\x01z" and "\x01t" need no split, since z and t are not hex
    // digits.
    input("\x01" "c" "x");
    EXPECT_EQ(serial.events.back(), CHR_EVENT_MUX_OUT);
    EXPECT_EQ(monitor.events.back(), CHR_EVENT_MUX_IN);
    // The focus moved inside the buffer, but the buffer's bytes still go to the old target.
    EXPECT_EQ(serial.got, "abx");
    input("m");
    EXPECT_EQ(monitor.got, "m");
    // With two front-ends, a second switch wraps round from the monitor to the serial one.
    input("\x01" "c");
    input("s");
    EXPECT_EQ(serial.got, "abxs");

    // Ctrl-A Ctrl-A delivers one 0x01; Ctrl-A z delivers nothing.
    input("\x01\x01");
    input("\x01z");
    EXPECT_EQ(serial.got, std::string("abxs\x01"));

    // Ctrl-A b: a break to the front-end whose handlers were installed last.
    input("\x01" "b");
    EXPECT_EQ(serial.events.back(), CHR_EVENT_BREAK);

    // Events from the base reach every front-end.
    base->chr_event(base->handler_opaque, CHR_EVENT_OPENED);
    EXPECT_EQ(monitor.events.back(), CHR_EVENT_OPENED);
    EXPECT_EQ(serial.events.back(), CHR_EVENT_OPENED);
}

TEST_F(MuxFixture, HelpText)
{
    serial.attach(mux);
    struct Case {
        int echr;
        std::string header, esc;
    };
    // Control codes 1 to 26 are shown as C- and a letter, code + 96 in ASCII: 1 gives 97, 'a', and
    // 20 gives 116, 't'. 27 is past that range, so the help prints the code in hex first and then
    // uses the words Escape-Char in place of a key name.
    const Case cases[] = {
        {1, "\n\r", "C-a"},
        {20, "\n\r", "C-t"},
        {27, "\n\rEscape-Char set to Ascii: 0x1b\n\r\n\r", "Escape-Char"},
    };
    for (const Case &c : cases) {
        term_escape_char = c.echr;
        out.clear();
        // The new escape character applies to the next input, with no need to reopen the
        // multiplexer. The help text is written to the base, so it is found in out and not in the
        // front-end.
        input(std::string(1, (char)c.echr) + "h");
        std::string e = c.esc;
        std::string want = c.header + e + " h    print this help\n\r" + e + " x    exit emulator\n\r" + e +
                           " s    save disk data back to file (if -snapshot)\n\r" + e +
                           " t    toggle console timestamps\n\r" + e + " b    send break (magic sysrq)\n\r" + e +
                           " c    switch between console and monitor\n\r" + e + " " + e + "  sends " + e + "\n\r";
        EXPECT_EQ(out, want) << c.echr;
    }
}

TEST_F(MuxFixture, TimestampsStampEachLine)
{
    serial.attach(mux);
    input("\x01t");
    // Ctrl-A t is typed in the middle of a line: the stamps begin with the next line.
    int r = chardev_write(mux, reinterpret_cast<const uint8_t *>("ab\ncd\ne"), 7);
    EXPECT_EQ(r, 7);
    ASSERT_EQ(out.size(), 2 * 15 + 7u) << out;
    // Checks the shape "[hh:mm:ss.mmm] " and not the digits, because the time that passes between
    // the two stamps is not fixed.
    auto is_stamp = [](const std::string &s) {
        return s.size() == 15 && s[0] == '[' && s[3] == ':' && s[6] == ':' && s[9] == '.' && s[13] == ']' &&
               s[14] == ' ';
    };
    EXPECT_EQ(out.substr(0, 3), "ab\n");
    EXPECT_EQ(out.substr(3, 15), "[00:00:00.000] ") << "the first stamp sets the start";
    EXPECT_EQ(out.substr(18, 3), "cd\n");
    // The second stamp follows 3 bytes of "ab\n", 15 of the first stamp and 3 of "cd\n", so it
    // starts at 21 and the final "e" is at 36.
    EXPECT_TRUE(is_stamp(out.substr(21, 15))) << out;
    EXPECT_EQ(out.substr(36), "e");

    input("\x01t");
    out.clear();
    EXPECT_EQ(chardev_write(mux, reinterpret_cast<const uint8_t *>("ef\n"), 3), 3);
    EXPECT_EQ(out, "ef\n");
}

TEST_F(MuxFixture, InputWaitsForAFrontEndThatRefusesIt)
{
    serial.attach(mux);
    serial.accept = 0;
    // The front-end takes nothing, yet the multiplexer still accepts a byte because its own ring
    // has room.
    EXPECT_EQ(base->chr_can_read(base->handler_opaque), 1);
    std::string sent;
    for (int i = 0; i < 40; i++)
        sent += (char)('A' + i % 26);
    // Of these 40 bytes the ring holds 32; the last 8 are dropped and do not replace older ones.
    input(sent);
    EXPECT_EQ(serial.got, "");
    // A full ring reports the front-end's own answer, and keeps what it holds.
    EXPECT_EQ(base->chr_can_read(base->handler_opaque), 0);
    // The test front-end keeps answering 1 however much it has received, so a single
    // chardev_accept_input call empties the ring. The expected text is A to Z followed by A to F,
    // 26 + 6 = 32 bytes.
    serial.accept = 1;
    chardev_accept_input(mux);
    EXPECT_EQ(serial.got, sent.substr(0, 32)) << "in order, nothing overwritten";
    // A fifth front-end is refused.
    TestFrontEnd more[4];
    for (int i = 0; i < 3; i++)
        more[i].attach(mux);
    testing::internal::CaptureStderr();
    more[3].attach(mux);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot add I/O handlers, MUX array is full\n");
}

TEST(Chardev, MonStdioMakesABaseAndAMultiplexer)
{
    CharDevice *mux = chardev_open("serial0", "mon:stdio", nullptr);
    ASSERT_NE(mux, nullptr);
    // The multiplexer takes the label the caller gave, and the device under it is registered with
    // "-base" added.
    CharDevice *base = chardev_find("serial0-base");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(chardev_find("serial0"), mux);
    EXPECT_STREQ(base->filename, "stdio");
    EXPECT_STREQ(mux->filename, "stdio");
    // One stdio device per process.
    EXPECT_EQ(chardev_open_opts(chardev_parse_legacy("serial1", "stdio"), nullptr), nullptr);
    chardev_close(mux);
    chardev_close(base);
}

// What the monitor and the display install reaches the back-ends that need them; without it
// "vc" does not open and a multiplexed device gets no monitor.
std::vector<CharDevice *> attached;
void record_attach(CharDevice *chr) { attached.push_back(chr); }
// Returns a bare device with no handlers set, which is enough to show that opening "vc" goes
// through the hook.
CharDevice *vc_stand_in(OptionSet *) { return chardev_new(); }

TEST(Chardev, BackEndsOfHigherFloorsComeThroughTheirHooks)
{
    // The hooks are process-wide pointers, so the values found here are kept and put back before
    // the devices are closed.
    const ChardevMonitorHooks *saved_monitor = chardev_monitor_hooks;
    const ChardevUiHooks *saved_ui = chardev_ui_hooks;
    chardev_monitor_hooks = nullptr;
    chardev_ui_hooks = nullptr;
    testing::internal::CaptureStderr();
    // Cleared first so that an ENODEV seen afterwards comes from this open and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(chardev_open("vc0", "vc", nullptr), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chardev: opening backend \"vc\" failed\n");
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "vc0"));
    CharDevice *plain = chardev_open("mux0", "mon:null", nullptr);
    ASSERT_NE(plain, nullptr);

    // Static, because the global pointers hold the addresses of these tables and not copies of
    // them.
    static const ChardevMonitorHooks monitor_hooks = {record_attach};
    static const ChardevUiHooks ui_hooks = {vc_stand_in, nullptr, nullptr};
    chardev_monitor_hooks = &monitor_hooks;
    chardev_ui_hooks = &ui_hooks;
    attached.clear();
    CharDevice *mux = chardev_open("mux1", "mon:null", nullptr);
    ASSERT_NE(mux, nullptr);
    // The monitor gets the multiplexer and not its base, and mux0, opened while no hook was set,
    // is not attached afterwards.
    EXPECT_EQ(attached, std::vector<CharDevice *>{mux});
    CharDevice *vc = chardev_open("vc1", "vc", nullptr);
    EXPECT_NE(vc, nullptr);

    chardev_monitor_hooks = saved_monitor;
    chardev_ui_hooks = saved_ui;
    // Multiplexers come before their bases, the same order as in the fixture's TearDown.
    for (const char *label : {"vc1", "mux1", "mux1-base", "mux0", "mux0-base"})
        if (CharDevice *chr = chardev_find(label))
            chardev_close(chr);
    // The "-base" labels are absent here because the option sets belong to the labels that were
    // passed to chardev_open.
    for (const char *label : {"vc1", "mux1", "mux0"})
        orva_opts_del(orva_opts_find(&orva_chardev_opts, label));
}

TEST(Msmouse, Packets)
{
    struct Case {
        int dx, dy, buttons;
        uint8_t want[4];
    };
    // The first byte carries 0x40, the top two bits of dx in bits 0-1 and those of dy in bits 2-3;
    // the next two bytes carry the low six bits of each. For dx = -1, dy = 2 and button 1 that
    // gives 0x40 | 0x20 | 3 = 0x63, then 0x3f and 0x02. Button 2 sets 0x10 in the first byte,
    // while button 4 sets 0x20 in the fourth.
    const Case cases[] = {
        {-1, 2, 1, {0x63, 0x3f, 0x02, 0x00}},
        {0, 0, 0, {0x40, 0x00, 0x00, 0x00}},
        {64, -64, 2, {0x40 | (3 << 2) | 1 | 0x10, 0x00, 0x00, 0x00}},
        {5, 6, 4, {0x40, 0x05, 0x06, 0x20}},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the comparison below: msmouse_packet has to fill all
        // four bytes, also when the fourth is zero.
        uint8_t got[4];
        msmouse_packet(got, c.dx, c.dy, c.buttons);
        EXPECT_EQ(memcmp(got, c.want, 4), 0) << c.dx << "," << c.dy;
    }
}

} // namespace
