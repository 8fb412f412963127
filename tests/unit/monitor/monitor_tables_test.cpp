// The command and info tables: help, the info dispatcher, the commands item, and the physical
// dumps and checksum that need no CPU.
#include <gtest/gtest.h>

#include <cstring>

#include "exec/memory.h"
#include "hw/usb/usb.h"
#include "json/odict.h"
#include "json/olist.h"
#include "json/ostring.h"
#include "monitor_test_util.h"

namespace {

int count_lines(const std::string &s)
{
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

TEST(MonitorTables, HelpListsEveryRowInOrder)
{
    TestMonitor t;
    std::string all = t.run("help");
    // 62 rows; the rows whose texts hold line feeds take more lines (migrate 2, drive_add 4).
    EXPECT_EQ(count_lines(all), 62 + 2 + 4);
    EXPECT_EQ(all.substr(0, 29), "help|? [cmd] -- show the help");
    EXPECT_NE(all.find("\nq|quit  -- quit the emulator\n"), std::string::npos);
    EXPECT_NE(all.find("\nx /fmt addr -- virtual memory dump starting at 'addr'\n"), std::string::npos);
    std::string tail = "block_passwd block_passwd device password -- set the password of encrypted block devices\n";
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail);

    std::string info = t.run("help info");
    EXPECT_EQ(count_lines(info), 35);
    EXPECT_EQ(info.substr(0, 42), "info version  -- show the version of ORVA\n");
    EXPECT_EQ(t.run("info"), info);
    EXPECT_EQ(t.run("info nosuch"), info) << "an unknown item is not an error";
    EXPECT_EQ(t.run("help quit"), "") << "help compares the whole name field";
    EXPECT_EQ(t.run("help \"q|quit\""), "q|quit  -- quit the emulator\n");
    std::string log = t.run("help log");
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              "log item1[,...] -- activate logging of the specified items to '/tmp/orva.log'\n");
    EXPECT_NE(log.find("Log items (comma separated):\nnone       remove all logs\n"), std::string::npos);
}

TEST(MonitorTables, CommandsItemNamesTheDataReturningRows)
{
    const MonitorCommand *info = monitor_info_items;
    while (strcmp(info->name, "commands") != 0)
        info++;
    OObject *data = nullptr;
    TestMonitor t;
    info->handler.info_new(t.mon, &data);
    ASSERT_NE(data, nullptr);
    std::string names;
    olist_foreach(
        oobject_as_olist(data),
        [](OObject *e, void *opaque) {
            *static_cast<std::string *>(opaque) += std::string(odict_get_string(oobject_as_odict(e), "name")) + " ";
        },
        &names);
    oobject_decref(data);
    EXPECT_EQ(names, "quit eject change stop cont system_reset system_powerdown memsave pmemsave migrate "
                     "migrate_cancel pci_add pci_del balloon getfd closefd block_passwd query-version "
                     "query-commands query-chardev query-block query-blockstats query-cpus query-hpet query-kvm "
                     "query-status query-mice query-vnc query-name query-uuid query-migrate query-balloon ");
    EXPECT_EQ(t.run("info commands"), "") << "its printer prints nothing";
}

TEST(MonitorTables, InfoItemsOfBuiltSubsystemsAnswer)
{
    TestMonitor t;
    EXPECT_EQ(t.run("info cpus"), "") << "no CPU in this process";
    EXPECT_EQ(t.run("info registers"), "");
    EXPECT_EQ(t.run("info tlb"), "");
    EXPECT_EQ(t.run("info history"), "");
    // Host USB devices are looked for where none can be: the probe says so.
    usb_host_set_roots("/nonexistent/sys", "/nonexistent/proc", "/nonexistent/dev");
    EXPECT_EQ(t.run("info usbhost"), "husb: unable to access USB devices\n");
    usb_host_set_roots("/sys/bus/usb/devices", "/proc/bus/usb", "/dev/bus/usb");
    EXPECT_EQ(t.run("info network").find("not available"), std::string::npos);
}

// wavcapture, info capture and stopcapture with the audio core's WAV writer; messages go to the
// current monitor.
TEST(MonitorTables, WaveCaptureListedAndStopped)
{
    TestMonitor t;
    Monitor *saved = current_monitor;
    current_monitor = t.mon;
    char dir[] = "/tmp/orva-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/out.wav";
    EXPECT_EQ(t.run("wavcapture " + path + " 8000 12"),
              "incorrect bit count 12, must be 8 or 16\nFaied to add wave capture\n");
    EXPECT_EQ(t.run("info capture"), "");
    EXPECT_EQ(t.run("wavcapture " + path + " 8000 8 1"), "");
    std::string info = t.run("info capture");
    EXPECT_EQ(info.substr(0, 5), "[0]: ") << info;
    EXPECT_NE(info.find(path), std::string::npos) << info;
    t.run("stopcapture 3");
    EXPECT_EQ(t.run("info capture"), info) << "a position beyond the list does nothing";
    t.run("stopcapture 0");
    EXPECT_EQ(t.run("info capture"), "");
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char riff[4];
    EXPECT_EQ(fread(riff, 1, 4, f), 4u);
    EXPECT_EQ(std::string(riff, 4), "RIFF");
    fclose(f);
    unlink(path.c_str());
    rmdir(dir);
    current_monitor = saved;
}

// Guest RAM for the physical dumps: 64 KB at address 0, registered once per process.
void ram_once()
{
    static bool done = [] {
        uint32_t off = ram_block_alloc(0x10000);
        phys_mem_register_range(0, 0x10000, off, 0);
        return true;
    }();
    (void)done;
}

TEST(MonitorDumps, PhysicalFormatsAndTheChecksum)
{
    ram_once();
    const uint8_t bytes[] = {'A', '\n', 0x27, 0x5c, 0x80, 0x01, 0xff, 0x7f, 0x10};
    phys_mem_write(0x1000, bytes, sizeof(bytes));
    TestMonitor t;
    EXPECT_EQ(t.run("xp /2wx 0x1000"), "0000000000001000: 0x5c270a41 0x7fff0180\n");
    EXPECT_EQ(t.run("xp /8xb 0x1000"), "0000000000001000: 0x41 0x0a 0x27 0x5c 0x80 0x01 0xff 0x7f\n");
    EXPECT_EQ(t.run("xp /9xb 0x1000"),
              "0000000000001000: 0x41 0x0a 0x27 0x5c 0x80 0x01 0xff 0x7f\n0000000000001008: 0x10\n");
    EXPECT_EQ(t.run("xp /2cb 0x1000"), "0000000000001000: 'A' '\\n'\n");
    EXPECT_EQ(t.run("xp /2wx 0x1000"), "0000000000001000: 0x5c270a41 0x7fff0180\n");
    EXPECT_EQ(t.run("xp 0x1004"), "0000000000001004: 0x7fff0180\n") << "format and size kept";
    EXPECT_EQ(t.run("xp /2c 0x1000"), "0000000000001000: 'A' '\\n' '\\'' '\\\\' '\\x80' '\\x01' '\\xff' '\\x7f'\n")
        << "the length is taken before c makes the unit one byte";
    EXPECT_EQ(t.run("xp /1dh 0x1004"), "0000000000001004:   384\n");
    EXPECT_EQ(t.run("xp /1ub 0x1006"), "0000000000001006: 255\n");
    EXPECT_EQ(t.run("xp /1ob 0x1006"), "0000000000001006: 0377\n");
    EXPECT_EQ(t.run("xp /1xg 0x1000"), "0000000000001000: 0x7fff01805c270a41\n");
    EXPECT_EQ(t.run("x /1xw 0x1000"), "") << "no CPU: a virtual dump prints nothing";
    EXPECT_EQ(t.run("sum 0x1000 0"), "00000\n");
    // BSD sum of "A\n": (0 ror 1) + 0x41 = 0x41; (0x41 ror 1) + 0x0a = 0x8020 + 0x0a.
    EXPECT_EQ(t.run("sum 0x1000 2"), "32810\n");
}

} // namespace
