// Monitor core: output buffering and line ends, output held while muxed away, the banner and
// prompt on the device's events, command chunks without a line editor, error sinks, descriptor
// passing over a UNIX socket and the password prompt refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../chardev/chardev_frontend.h"
#include "block/block.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/option.h"
#include "json/oerror.h"
#include "monitor_test_util.h"

namespace {

TEST(MonitorOutput, LineEndsBecomeCrLfAndLongTextLeavesIn1023ByteWrites)
{
    TestMonitor t;
    monitor_printf(t.mon, "one\ntwo");
    ASSERT_EQ(t.dev.writes.size(), 1u);
    EXPECT_EQ(t.dev.writes[0], "one\r\n");
    monitor_flush_output(t.mon);
    EXPECT_EQ(t.dev.writes.back(), "two");
    t.dev.writes.clear();

    std::string line(2000, 'x');
    monitor_printf(t.mon, "%s\n", line.c_str());
    ASSERT_EQ(t.dev.writes.size(), 2u);
    EXPECT_EQ(t.dev.writes[0], std::string(1023, 'x'));
    EXPECT_EQ(t.dev.writes[1], std::string(977, 'x') + "\r\n");
}

// The first event sequence of "mon:stdio" with a serial port: the monitor is attached first, the
// serial port takes the focus, the device opens, and Ctrl-A c brings the monitor forward.
TEST(MonitorOutput, MuxedAwayHoldsOutputAndTheBannerComesOnceAtFocus)
{
    MonitorsRestored restored;
    TestMonitorDevice dev;
    Monitor *mon = monitor_create(&dev.chr, MONITOR_FLAG_LINE_EDITOR);
    auto event = [&](int ev) { dev.chr.chr_event(dev.chr.handler_opaque, ev); };
    event(CHR_EVENT_MUX_IN);
    event(CHR_EVENT_MUX_OUT);
    event(CHR_EVENT_OPENED);
    EXPECT_TRUE(dev.writes.empty()) << "nothing leaves while the serial port has the focus";
    EXPECT_EQ(monitor_input_ready(mon), 0);

    event(CHR_EVENT_MUX_IN);
    EXPECT_EQ(dev.text(), "ORVA 0.12.5 monitor - type 'help' for more information\n(orva) ");
    EXPECT_EQ(monitor_input_ready(mon), 1);

    // Away again: a line end first, then over 1024 bytes of output are held and what does not
    // fit the buffer is dropped, never written past its end.
    event(CHR_EVENT_MUX_OUT);
    EXPECT_EQ(dev.text(), "\n");
    for (int i = 0; i < 30; i++)
        monitor_printf(mon, "line %02d of the text printed while away\n", i);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(mon->out_len, 1024);
    event(CHR_EVENT_MUX_IN);
    ASSERT_GE(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0].size(), 1024u);
    EXPECT_EQ(dev.writes[0].substr(0, 41), "line 00 of the text printed while away\r\nl");
    EXPECT_EQ(dev.writes.back(), "(orva) ");
    event(CHR_EVENT_OPENED);   // a second open prints the banner again, no prompt is lost
    EXPECT_NE(dev.text().find("monitor - type 'help'"), std::string::npos);
}

TEST(MonitorInput, WithoutLineEditorAChunkIsOneNulEndedCommand)
{
    TestMonitor t(0);
    auto input = [&](const std::string &bytes) {
        t.dev.writes.clear();
        t.dev.chr.chr_read(t.dev.chr.handler_opaque, reinterpret_cast<const uint8_t *>(bytes.data()),
                           (int)bytes.size());
        return t.dev.text();
    };
    EXPECT_EQ(input(std::string("p/x 40+2\0", 9)), "0x2a\n");
    EXPECT_EQ(input("p/x 40+2"), "corrupted command\n");
    EXPECT_EQ(input(""), "corrupted command\n");
    EXPECT_EQ(monitor_input_hold(t.mon), -25);
    EXPECT_EQ(t.mon->suspend_count, 0);
}

TEST(MonitorInput, TypedLinesRunWhileInputIsHeldAndThePromptFollows)
{
    TestMonitor t;
    t.type("p/d 6*7\r");
    std::string shown = t.dev.text();
    // Each key draws itself and erases the rest of the line; the answer and a fresh prompt follow.
    EXPECT_EQ(shown.substr(0, 12), "p\033[K/\033[Kd\033[K");
    std::string tail = "*\033[K7\033[K\n42\n(orva) ";
    ASSERT_GE(shown.size(), tail.size());
    EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail);
    EXPECT_EQ(t.mon->suspend_count, 0);
}

TEST(MonitorCreate, FirstMonitorIsCurrentAndADefaultOneTakesOver)
{
    MonitorsRestored restored;
    current_monitor = nullptr;
    TestMonitorDevice a, b, c;
    Monitor *ma = monitor_create(&a.chr, MONITOR_FLAG_LINE_EDITOR);
    EXPECT_EQ(current_monitor, ma);
    monitor_create(&b.chr, MONITOR_FLAG_LINE_EDITOR);
    EXPECT_EQ(current_monitor, ma);
    Monitor *mc = monitor_create(&c.chr, MONITOR_FLAG_LINE_EDITOR | MONITOR_FLAG_DEFAULT);
    EXPECT_EQ(current_monitor, mc);
    EXPECT_EQ(monitor_list, mc) << "newest first";
}

TEST(MonitorErrors, ErrorsGoToTheMonitorRunningTheCommandAndTheFirstOneIsKept)
{
    TestMonitor t;
    error_sink_push_monitor(t.mon);
    orva_error("plain %d\n", 1);
    EXPECT_EQ(t.dev.text(), "plain 1\n");
    orva_error_internal(__FILE__, __LINE__, __func__, OERR_FD_NOT_FOUND, "first");
    orva_error_internal(__FILE__, __LINE__, __func__, OERR_FD_NOT_FOUND, "second");
    ASSERT_NE(t.mon->pending_error, nullptr);
    OString *human = oerror_human(t.mon->pending_error);
    EXPECT_STREQ(ostring_cstr(human), "Failed to find file descriptor named first");
    oobject_decref(human);
    oobject_decref(&t.mon->pending_error->base);
    t.mon->pending_error = nullptr;
    orva_errors_to_previous();
}

TEST(MonitorErrors, CommandErrorsPrintTheirHumanText)
{
    TestMonitor t;
    EXPECT_EQ(t.run("closefd nosuch"), "Failed to find file descriptor named nosuch\n");
    EXPECT_EQ(t.run("getfd myfd"), "No file descriptor supplied via SCM_RIGHTS\n");
    t.dev.msgfd = 0;
    EXPECT_EQ(t.run("getfd 1fd"), "Invalid parameter fdname\n");
    EXPECT_EQ(t.mon->pending_error, nullptr);
}

TEST(MonitorPassword, RefusedWithoutLineEditor)
{
    TestMonitor t(0);
    EXPECT_EQ(monitor_read_password(
                  t.mon, [](Monitor *, const char *, void *) {}, nullptr),
              -25);
    EXPECT_EQ(t.dev.text(), "terminal does not support password prompting\n");
}

TEST(MonitorPassword, PromptEchoesStarsAndKeepsTheLineOutOfTheHistory)
{
    TestMonitor t;
    static std::string entered;
    ASSERT_EQ(monitor_read_password(
                  t.mon, [](Monitor *, const char *line, void *) { entered = line; }, nullptr),
              0);
    line_editor_show_prompt(t.mon->line_editor);
    t.type("s3cret\n");
    EXPECT_EQ(entered, "s3cret");
    std::string shown = t.dev.text();
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 10), "Password: ");
    EXPECT_EQ(shown.substr(10), "*\033[K*\033[K*\033[K*\033[K*\033[K*\033[K\n") << shown;
    EXPECT_EQ(line_editor_history_entry(t.mon->line_editor, 0), nullptr);
}

// The drive-key prompt: nothing to ask for a device without a key; an encrypted one is named,
// the password asked for with stars, and a key the device refuses is reported to the completion.
TEST(MonitorPassword, DriveKeyPromptAndItsCompletion)
{
    static int status;
    auto done = [](void *, int st) { status = st; };
    BlockDeviceState *bs = bdrv_new("crypt0");
    TestMonitor t;
    status = 99;
    EXPECT_EQ(monitor_read_bdrv_key_start(t.mon, bs, done, nullptr), 0);
    EXPECT_EQ(status, 0) << "no key needed";
    EXPECT_EQ(t.dev.text(), "");

    bs->encrypted = 1;   // no driver behind it: every key is refused
    str_copy_bounded(bs->file_name, sizeof(bs->file_name), "/images/secret.ocow2");
    status = 99;
    EXPECT_EQ(monitor_read_bdrv_key_start(t.mon, bs, done, nullptr), 0);
    line_editor_show_prompt(t.mon->line_editor);
    EXPECT_EQ(t.dev.text(), "crypt0 (/images/secret.ocow2) is encrypted.\nPassword: ");
    t.type("pw\r");
    EXPECT_EQ(status, -1);
    std::string shown = t.dev.text();
    EXPECT_EQ(shown.substr(shown.size() - 25), "\ninvalid password\n(orva) ") << shown;
    EXPECT_EQ(line_editor_history_entry(t.mon->line_editor, 0), nullptr);

    TestMonitor plain(0);
    status = 99;
    EXPECT_EQ(monitor_read_bdrv_key_start(plain.mon, bs, done, nullptr), -25);
    EXPECT_EQ(status, -25);
    EXPECT_EQ(plain.dev.text(), "crypt0 (/images/secret.ocow2) is encrypted.\n"
                                "terminal does not support password prompting\n");
    bs->encrypted = 0;
    bdrv_delete(bs);
}

// getfd on a real UNIX-socket monitor: the descriptor (one end of a socketpair) comes with the
// line end, is kept under its name, replaced by a second getfd of the same name, and closed by
// closefd.
TEST(MonitorDescriptors, GetfdAndClosefdOverAUnixSocket)
{
    char dir[] = "/tmp/orva-monitor-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/mon.sock";
    CharDevice *chr = chardev_open("montest", ("unix:" + path + ",server,nowait").c_str(), nullptr);
    ASSERT_NE(chr, nullptr);
    MonitorsRestored restored;
    Monitor *mon = monitor_create(chr, MONITOR_FLAG_LINE_EDITOR);

    int peer = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, path.c_str());
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
    std::string got;
    auto read_until = [&](const std::string &want) {
        return pump_until([&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                got.append(buf, n);
            return got.find(want) != std::string::npos;
        });
    };
    ASSERT_TRUE(read_until("(orva) "));

    auto send_line_with_fd = [&](const std::string &line, int fd) {
        ASSERT_EQ(send(peer, line.data(), line.size(), 0), (ssize_t)line.size());
        ASSERT_EQ(send_with_fd(peer, "\n", 1, fd), 1);
    };
    int first[2], second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    got.clear();
    send_line_with_fd("getfd myfd", first[1]);
    ASSERT_TRUE(read_until("(orva) "));
    ASSERT_NE(mon->passed_fds, nullptr);
    EXPECT_STREQ(mon->passed_fds->name, "myfd");
    got.clear();
    send_line_with_fd("getfd myfd", second[1]);
    ASSERT_TRUE(read_until("(orva) "));
    ASSERT_NE(mon->passed_fds, nullptr);
    EXPECT_EQ(mon->passed_fds->next, nullptr) << "one entry per name";
    // The first descriptor was closed: its pair sees the end once the test drops its own copy.
    close(first[1]);
    char b;
    EXPECT_EQ(read(first[0], &b, 1), 0);
    // The kept one is the second pair's end.
    ASSERT_EQ(write(mon->passed_fds->fd, "z", 1), 1);
    EXPECT_EQ(read(second[0], &b, 1), 1);
    EXPECT_EQ(b, 'z');

    got.clear();
    ASSERT_EQ(send(peer, "closefd myfd\n", 13, 0), 13);
    ASSERT_TRUE(read_until("(orva) "));
    EXPECT_EQ(mon->passed_fds, nullptr);
    EXPECT_EQ(got.find("Failed"), std::string::npos) << got;
    close(second[1]);
    EXPECT_EQ(read(second[0], &b, 1), 0) << "closefd closed the kept descriptor";

    close(first[0]);
    close(second[0]);
    close(peer);
    chardev_set_handlers(chr, nullptr, nullptr, nullptr, nullptr);
    chardev_close(chr);
    orva_opts_del(orva_opts_find(&orva_chardev_opts, "montest"));
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
