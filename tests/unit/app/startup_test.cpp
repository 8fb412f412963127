// Start-up pieces that run without a machine: -smp topology, -numa nodes and their distribution,
// -m, -boot and the default-device suppression table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/device-config.h"
#include "app/main-loop.h"
#include "app/startup.h"
#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/option.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "ui/input.h"

namespace {

// Feeds command-line fragments straight to the start-up parsers and compares what they leave in
// the global settings, option lists and back-end tables. Those globals outlive a test, so cases
// set the inputs they depend on, and several tests put start values back at their end. Refusals
// that exit run under EXPECT_EXIT in a child process, which leaves the parent's state untouched.
// Further down, the default back-ends are found by comparing tables before and after one start-up
// step, the poll timeout is read over a hand-built CPU list, and whole command lines go through
// cmdline_parse.
TEST(Smp, Topology)
{
    struct Case {
        const char *arg;
        // Expected counts; one that is not given is derived from the rest: "4,sockets=2" leaves 4
        // / 2 = 2 cores of one thread, and three counts of 2 multiply to 8 CPUs. Without maxcpus
        // the maximum equals the CPU count.
        int cpus, cores, threads, max;
    } cases[] = {
        {"4", 4, 1, 1, 4},
        {"4,sockets=2", 4, 2, 1, 4},
        {"sockets=2,cores=2,threads=2", 8, 2, 2, 8},
        {"4,cores=2", 4, 2, 1, 4}, // without sockets only the missing counts become 1
        {"2,maxcpus=8", 2, 1, 1, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        // A maximum left by the case before must not count: the second case ends with 4, and the
        // third needs 8.
        settings.max_cpus = 0;
        cmdline_parse_smp(c.arg);
        EXPECT_EQ(settings.smp_cpus, c.cpus);
        EXPECT_EQ(settings.smp_cores, c.cores);
        EXPECT_EQ(settings.smp_threads, c.threads);
        EXPECT_EQ(settings.max_cpus, c.max);
    }
    settings.max_cpus = 0;
    EXPECT_EXIT(cmdline_parse_smp("8,maxcpus=4"), testing::ExitedWithCode(1),
                "maxcpus must be equal to or greater than smp");
    // No maxcpus is given here, yet the message names it, because the maximum follows the CPU
    // count.
    EXPECT_EXIT(cmdline_parse_smp("300"), testing::ExitedWithCode(1), "Unsupported number of maxcpus");
    // Huge parameters must not divide by a product wrapped to zero.
    settings.max_cpus = 0;
    // 65536 * 65536 is 2^32, which a 32-bit product holds as 0. The CPU count stays 4, and the
    // core count, which would come to less than one, is expected to be 1.
    cmdline_parse_smp("4,sockets=65536,threads=65536");
    EXPECT_EQ(settings.smp_cpus, 4);
    EXPECT_EQ(settings.smp_cores, 1);
    settings.smp_cpus = 1;
    settings.smp_cores = settings.smp_threads = 1;
    settings.max_cpus = 0;
}

// Clears the count and the entries together; resetting the count alone would leave old sizes and
// masks in the slots that the next nodes take.
void reset_numa()
{
    settings.nb_numa_nodes = 0;
    memset(settings.numa_nodes, 0, sizeof settings.numa_nodes);
}

TEST(Numa, NodesAndDistribution)
{
    // Memory is split evenly, with the remainder on the last node: 100 MB over three nodes gives
    // 32, 32 and 36. Sizes given by hand stand as they are, even when 64 MB and 1 GB exceed the
    // 256 MB of RAM.
    struct Case {
        std::vector<const char *> args;
        int cpus;
        uint32_t ram_mb;
        // Bit n of the mask is CPU n. CPUs without a given node are dealt out in turn: with 3 CPUs
        // and two nodes, CPUs 0 and 2 make 0x5 and CPU 1 makes 0x2. Once nodes name their CPUs,
        // the others stay unassigned, like CPU 3 in the third case.
        std::vector<std::pair<uint64_t, uint64_t>> nodes; // (MB, CPU mask)
    } cases[] = {
        {{"node", "node"}, 3, 256, {{128, 0x5}, {128, 0x2}}},
        {{"node", "node", "node"}, 3, 100, {{32, 0x1}, {32, 0x2}, {36, 0x4}}},
        {{"node,mem=64,cpus=0-1", "node,mem=1G,cpus=2"}, 4, 256, {{64, 0x3}, {1024, 0x4}}},
        {{"node,nodeid=1,cpus=1", "node,nodeid=0,cpus=0"}, 2, 256, {{128, 0x1}, {128, 0x2}}},
        // More nodes than CPUs are cut to the CPU count.
        {{"node", "node", "node"}, 2, 256, {{128, 0x1}, {128, 0x2}}},
        {{"memory", "node"}, 1, 64, {{64, 0x1}}}, // not "node": ignored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        reset_numa();
        settings.smp_cpus = c.cpus;
        settings.ram_size = c.ram_mb << 20;
        for (const char *a : c.args)
            cmdline_parse_numa(a);
        // Runs after all nodes are parsed, since each share depends on how many there are.
        numa_distribute();
        // Stops the test on a wrong count, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(settings.nb_numa_nodes, int(c.nodes.size()));
        for (size_t i = 0; i < c.nodes.size(); i++) {
            EXPECT_EQ(settings.numa_nodes[i].mem, c.nodes[i].first << 20) << "node " << i;
            EXPECT_EQ(settings.numa_nodes[i].cpumask, c.nodes[i].second) << "node " << i;
        }
    }
    reset_numa();
    testing::internal::CaptureStderr();
    // These three nodes take slots 0 to 2 and are checked as parsed, without distribution. CPU
    // numbers beyond the mask only print a warning and are cut down.
    cmdline_parse_numa("node,cpus=70");
    cmdline_parse_numa("node,cpus=3-70");
    cmdline_parse_numa("node,mem=4096");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "only 64 CPUs in NUMA mode supported.\nonly 63 CPUs in NUMA mode supported.\n");
    // A lone CPU 70 is cut to 63, the top bit of the mask.
    EXPECT_EQ(settings.numa_nodes[0].cpumask, 1ULL << 63);
    // The end of a range is cut to 62 instead: 2^63 - 2^3 has bits 3 to 62 set,
    // 0x7ffffffffffffff8.
    EXPECT_EQ(settings.numa_nodes[1].cpumask, (2ULL << 62) - (1ULL << 3));
    // 4096 MB is 2^32 bytes, so node sizes need 64 bits.
    EXPECT_EQ(settings.numa_nodes[2].mem, 4096ULL << 20);
    EXPECT_EXIT(cmdline_parse_numa("node,nodeid=64"), testing::ExitedWithCode(1), "out of range");
    // Setting the count alone makes the table look full; the next node has no slot left.
    settings.nb_numa_nodes = MAX_NODES;
    EXPECT_EXIT(cmdline_parse_numa("node"), testing::ExitedWithCode(1), "orva: too many NUMA nodes");
    reset_numa();
    settings.smp_cpus = 1;
    settings.ram_size = 0;
}

TEST(RamSize, Suffixes)
{
    // A bare number counts megabytes, so 256 means 268435456 bytes. The largest size accepted,
    // 2047 MB, stays just below 2^31 bytes.
    struct Case {
        const char *arg;
        uint32_t bytes;
    } cases[] = {{"256", 256u << 20}, {"2047", 2047u << 20}, {"1g", 1024u << 20}, {"64M", 64u << 20}, {"0", 0}};
    for (const Case &c : cases) {
        cmdline_parse_ram_size(c.arg);
        EXPECT_EQ(settings.ram_size, c.bytes) << c.arg;
    }
    EXPECT_EXIT(cmdline_parse_ram_size("2048"), testing::ExitedWithCode(1), "at most 2047 MB");
    // A number too large for any integer type must meet the same limit instead of wrapping to a
    // small size that would pass.
    EXPECT_EXIT(cmdline_parse_ram_size("99999999999999999999G"), testing::ExitedWithCode(1), "at most 2047 MB");
    EXPECT_EXIT(cmdline_parse_ram_size("512k"), testing::ExitedWithCode(1), "invalid ram size: 512k");
    settings.ram_size = 0;
}

TEST(Boot, OrderOnceAndMenu)
{
    cmdline_parse_boot("dc");
    EXPECT_STREQ(settings.boot_order, "dc");
    cmdline_parse_boot("order=cn,menu=on");
    EXPECT_STREQ(settings.boot_order, "cn");
    EXPECT_EQ(settings.boot_menu, 1);
    // once=: the order changes now and the saved one comes back at the first system reset.
    cmdline_parse_boot("once=d");
    EXPECT_STREQ(settings.boot_order, "d");
    // Plays the first reset inside the test, so the restore that once= left pending happens before
    // the order is written back below.
    reset_handlers_run();
    cmdline_parse_boot("menu=off");
    EXPECT_EQ(settings.boot_menu, 0);
    // With an '=' present the text is read as name=value, and everything before the '=' is the
    // name. A bare order therefore cannot be followed by parameters.
    EXPECT_EXIT(cmdline_parse_boot("c,menu=on"), testing::ExitedWithCode(1), "unknown boot parameter 'c,menu'");
    EXPECT_EXIT(cmdline_parse_boot("splash=x"), testing::ExitedWithCode(1), "unknown boot parameter 'splash'");
    strcpy(settings.boot_order, "cad");
}

TEST(DeviceDefaults, ExplicitDevicesClearTheirDefault)
{
    struct Case {
        const char *driver;
        // Pointer to the one flag this driver must clear, so that the loop can check any field of
        // the table.
        int DeviceDefaults::*flag;
    } cases[] = {
        {"isa-serial", &DeviceDefaults::serial},     {"isa-parallel", &DeviceDefaults::parallel},
        {"isa-fdc", &DeviceDefaults::floppy},        {"ide-drive", &DeviceDefaults::cdrom},
        {"virtio-console-pci", &DeviceDefaults::virtcon}, {"VGA", &DeviceDefaults::vga},
        {"cirrus-vga", &DeviceDefaults::vga},        {"vmware-svga", &DeviceDefaults::vga},
    };
    for (const Case &c : cases) {
        settings.device_defaults = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        // The last argument names the option that a bare first word fills, so the text becomes
        // driver=<name>.
        OptionSet *opts = orva_opts_parse(&orva_device_opts, c.driver, "driver");
        device_defaults_clear(opts, nullptr);
        EXPECT_EQ(settings.device_defaults.*c.flag, 0) << c.driver;
        // Counts the zero flags over all nine fields. Together with the check above, a count of 1
        // proves that the right flag was cleared and no other.
        int cleared = 0;
        for (int DeviceDefaults::*f : {&DeviceDefaults::serial, &DeviceDefaults::parallel, &DeviceDefaults::virtcon,
                                       &DeviceDefaults::monitor, &DeviceDefaults::vga, &DeviceDefaults::floppy,
                                       &DeviceDefaults::cdrom, &DeviceDefaults::sdcard, &DeviceDefaults::net})
            cleared += settings.device_defaults.*f == 0;
        EXPECT_EQ(cleared, 1) << c.driver;
        orva_opts_del(opts);
    }
    settings.device_defaults = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // A driver with no default to suppress must leave the flag alone.
    OptionSet *opts = orva_opts_parse(&orva_device_opts, "e1000", "driver");
    device_defaults_clear(opts, nullptr);
    EXPECT_EQ(settings.device_defaults.vga, 1);
    orva_opts_del(opts);
}

} // namespace

namespace {

// Filled by collect(), which receives only the command line and so has no other place to put its
// result.
std::vector<std::string> collected;
int collect(const char *cmdline)
{
    collected.push_back(cmdline);
    return 0;
}

// Returns a copy, so a list taken earlier survives the next call, which clears the shared vector.
std::vector<std::string> entries(DeviceConfigKind kind)
{
    collected.clear();
    device_config_foreach(kind, collect);
    return collected;
}

// The deferred back-ends step 11 added, as "kind:argument", and the monitor sets it created.
std::string default_backends_added(DisplayType display, DeviceDefaults defaults)
{
    // Indexed by the numeric value of DeviceConfigKind, so the order must match that enumeration.
    static const char *const names[] = {"usb", "bt", "serial", "parallel", "virtcon"};
    std::vector<std::string> before[5];
    for (int k = 0; k < 5; k++)
        before[k] = entries(DeviceConfigKind(k));
    settings.display_type = display;
    settings.device_defaults = defaults;
    startup_add_default_backends();
    std::string out;
    for (int k = 0; k < 5; k++) {
        std::vector<std::string> after = entries(DeviceConfigKind(k));
        // Entries from earlier calls stay in the tables; only those past the old length are new.
        for (size_t i = before[k].size(); i < after.size(); i++)
            out += std::string(names[k]) + ":" + after[i] + " ";
    }
    // A monitor set holds just the id of its chardev; the back-end is looked up under that id in
    // the chardev list, which gives "mon:monitor=vc".
    for (OptionSet *s = orva_mon_opts.head; s; s = s->next)
        out += std::string("mon:") + orva_opt_get(s, "chardev") + "=" +
               orva_opt_get(orva_opts_find(&orva_chardev_opts, orva_opt_get(s, "chardev")), "backend") + " ";
    // Both lists are emptied because the loop above reports every set it finds, including any left
    // by a previous call.
    while (orva_mon_opts.head)
        orva_opts_del(orva_mon_opts.head);
    while (orva_chardev_opts.head)
        orva_opts_del(orva_chardev_opts.head);
    return out;
}

TEST(DefaultBackends, FollowTheDisplayAndTheStandingDefaults)
{
    const DeviceDefaults all = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    DeviceDefaults no_serial = all, no_virtcon = all, only_virtcon = all, none = {};
    no_serial.serial = 0;
    no_virtcon.virtcon = 0;
    only_virtcon.serial = 0;
    only_virtcon.monitor = 0;
    only_virtcon.parallel = 0;
    EXPECT_EQ(default_backends_added(DT_DEFAULT, no_virtcon),
              "serial:vc:80Cx24C parallel:vc:80Cx24C mon:monitor=vc ");
    // -nographic: the serial port carries the monitor, so no separate monitor is opened.
    EXPECT_EQ(default_backends_added(DT_NOGRAPHIC, no_virtcon), "serial:mon:stdio parallel:null ");
    // With no serial default the virtio console carries the monitor in its place.
    EXPECT_EQ(default_backends_added(DT_NOGRAPHIC, no_serial), "parallel:null virtcon:mon:stdio ");
    // With the monitor default cleared as well, the console gets plain stdio without the "mon:"
    // prefix.
    EXPECT_EQ(default_backends_added(DT_NOGRAPHIC, only_virtcon), "virtcon:stdio ");
    EXPECT_EQ(default_backends_added(DT_SDL, none), "");
    settings.display_type = DT_DEFAULT;
    settings.device_defaults = all;
}

} // namespace

namespace {

TEST(MainLoop, TimeoutFollowsTheCpus)
{
    // Zeroed CPUs are neither halted nor stopped, so both count as runnable until the flags below
    // change.
    auto *a = mem_new_zeroed<X86CPUState>();
    auto *b = mem_new_zeroed<X86CPUState>();
    a->cpu_next = b;
    X86CPUState *saved = first_cpu;
    int saved_running = vm_running, saved_icount = icount_mode;
    first_cpu = a;
    vm_running = 0;
    icount_mode = ICOUNT_OFF;  // the waits below are those of a machine without -icount
    EXPECT_EQ(main_loop_timeout(), 5000) << "a stopped machine waits";
    vm_running = 1;
    EXPECT_EQ(main_loop_timeout(), 0) << "a runnable CPU polls";
    a->halted = b->halted = 1;
    EXPECT_EQ(main_loop_timeout(), 5000) << "halted CPUs without work wait";
    // One CPU with a pending request is enough to make the loop poll, although both are halted.
    b->stop_request = 1;
    EXPECT_EQ(main_loop_timeout(), 0);
    b->stop_request = 0;
    // CPU a is no longer halted but is stopped, and b is still halted, so neither can run.
    a->stopped = 1;
    a->halted = 0;
    EXPECT_EQ(main_loop_timeout(), 5000) << "a stopped CPU does not count";
    // The global list must stop pointing at these CPUs before they are freed.
    first_cpu = saved;
    vm_running = saved_running;
    icount_mode = saved_icount;
    mem_free(a);
    mem_free(b);
}

} // namespace

namespace {

// Puts the program name in front, as in a real argv, and expects parsing to succeed. A failed
// assertion returns from this helper only; the calling test goes on.
void parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "orva");
    ASSERT_EQ(cmdline_parse(int(args.size()), const_cast<char **>(args.data())), 0);
}

TEST(CommandLine, OptionsFillTheirSettings)
{
    struct Case {
        std::vector<const char *> args;
        // Reads the globals after the parse. Most settings carry over from case to case, so a
        // check should look only at what its own options set.
        std::function<bool()> check;
    } cases[] = {
        {{"-S"}, [] { return settings.autostart == 0; }},
        {{"--m", "256"}, [] { return settings.ram_size == 256u << 20; }},
        {{"-nographic"}, [] { return settings.display_type == DT_NOGRAPHIC; }},
        {{"-vnc", ":1"}, [] { return settings.display_type == DT_VNC && !strcmp(settings.vnc_display, ":1"); }},
        {{"-vga", "std,retrace=precise"},
         [] { return settings.vga_interface_type == VGA_STD && settings.vga_retrace_method == 1 && !settings.device_defaults.vga; }},
        {{"-vga", "none"}, [] { return settings.vga_interface_type == VGA_NONE && !settings.device_defaults.vga; }},
        {{"-serial", "mon:stdio"}, [] { return !settings.device_defaults.serial && !settings.device_defaults.monitor; }},
        {{"-parallel", "none"}, [] { return !settings.device_defaults.parallel && settings.device_defaults.monitor; }},
        {{"-nodefaults"}, [] { return !settings.device_defaults.serial && !settings.device_defaults.net && !settings.device_defaults.cdrom; }},
        {{"-portrait", "-show-cursor", "-full-screen"}, [] { return graphic_rotate && !settings.cursor_hide && settings.full_screen; }},
        {{"-echr", "0x14"}, [] { return term_escape_char == 0x14; }},
        {{"-icount", "auto"}, [] { return icount_mode == ICOUNT_FIXED && icount_time_shift == -1; }},
        {{"-icount", "0x3"}, [] { return icount_mode == ICOUNT_FIXED && icount_time_shift == 3; }},
        {{"-tb-size", "-5"}, [] { return settings.tb_size_mb == 0; }},
        {{"-tb-size", "0x20"}, [] { return settings.tb_size_mb == 32; }},
        {{"-name", "guest"}, [] { return !strcmp(settings.guest_name, "guest"); }},
        {{"-s"}, [] { return !strcmp(settings.gdbstub_dev, "tcp:127.0.0.1:1234"); }},
        {{"-localtime"}, [] { return rtc_utc == 0; }},
        {{"-no-fd-bootchk", "-no-acpi", "-no-hpet", "-win2k-hack", "-rtc-td-hack"},
         [] { return !settings.fd_bootchk && !settings.acpi_enabled && settings.no_hpet && settings.win2k_hack && settings.rtc_td_hack; }},
        {{"-no-reboot", "-no-shutdown", "-snapshot", "-singlestep", "-usb"},
         [] { return settings.no_reboot && settings.no_shutdown && settings.snapshot_all && settings.singlestep && settings.usb_enabled; }},
        {{"-kernel", "k", "-append", "a b", "-initrd", "i"},
         [] { return !strcmp(settings.kernel_filename, "k") && !strcmp(settings.kernel_cmdline, "a b") && !strcmp(settings.initrd_filename, "i"); }},
        {{"-balloon", "virtio,addr=05.0"},
         [] {
             // -balloon is turned into a device option set, appended at the tail of the device
             // list.
             OptionSet *s = orva_device_opts.tail;
             return s && !strcmp(orva_opt_get(s, "driver"), "virtio-balloon-pci") &&
                    !strcmp(orva_opt_get(s, "addr"), "05.0");
         }},
        {{"-rtc", "base=localtime,clock=vm"}, [] { return rtc_utc == 0 && rtc_clock == vm_clock; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Options clear these flags for good: "-serial mon:stdio" drops the monitor default, while
        // the "-parallel none" case right after it expects that default to stand.
        settings.device_defaults = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        clocks_init();
        parse(c.args);
        EXPECT_TRUE(c.check());
    }
    testing::internal::CaptureStdout();
    // A bad value is reported on standard output and parsing still returns 0. The escape character
    // was 0x14 from a case above, so the 0 below comes from this call.
    parse({"-echr", "x"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad argument to echr\n");
    EXPECT_EQ(term_escape_char, 0);
}

// Sixteen ROMs fit; the seventeenth ends the process, which is why the parse runs in a child.
TEST(CommandLine, SeventeenthOptionRomIsRefused)
{
    std::vector<const char *> args;
    for (int i = 0; i < 17; i++) {
        args.push_back("-option-rom");
        args.push_back("rom.bin");
    }
    EXPECT_EXIT(parse(args), testing::ExitedWithCode(1), "Too many option ROMs");
}

} // namespace
