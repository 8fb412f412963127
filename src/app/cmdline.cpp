// The command line: the option table, the parse loop with every option's action, the special
// parsers (-m, -smp, -numa, -boot, -hdachs, -rtc, -vga, -balloon, -soundhw, -name, -tb-size)
// and the usage text.
#include "app/cmdline.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

#include "app/config.h"
#include "app/device-config.h"
#include "app/startup.h"
#include "audio/audio.h"
#include "block/drive.h"
#include "chardev/chardev.h"
#include "core/alarm-timer.h"
#include "core/boot-order.h"
#include "core/cutils.h"
#include "core/machine.h"
#include "core/option.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/log.h"
#include "hw/audio/soundhw.h"
#include "hw/pc/acpi.h"
#include "hw/pc/smbios.h"
#include "hw/pc/watchdog.h"
#include "net/net.h"
#include "ui/input.h"

namespace {

enum OptionIndex {
    OPTION_h, OPTION_version, OPTION_M, OPTION_cpu, OPTION_smp, OPTION_numa, OPTION_m, OPTION_k, OPTION_name,
    OPTION_uuid, OPTION_S, OPTION_no_reboot, OPTION_no_shutdown, OPTION_daemonize, OPTION_pidfile,
    OPTION_chroot, OPTION_runas, OPTION_nodefaults, OPTION_readconfig, OPTION_writeconfig, OPTION_set,
    OPTION_global, OPTION_watchdog, OPTION_watchdog_action, OPTION_tb_size, OPTION_icount, OPTION_singlestep,
    OPTION_incoming, OPTION_loadvm, OPTION_clock, OPTION_rtc, OPTION_localtime, OPTION_startdate, OPTION_d,
    OPTION_gdb, OPTION_s, OPTION_L, OPTION_bios, OPTION_option_rom, OPTION_no_fd_bootchk, OPTION_no_acpi,
    OPTION_no_hpet, OPTION_win2k_hack, OPTION_rtc_td_hack, OPTION_smbios, OPTION_acpitable, OPTION_balloon,
    OPTION_echr,
    OPTION_fda, OPTION_fdb, OPTION_hda, OPTION_hdb, OPTION_hdc, OPTION_hdd, OPTION_cdrom, OPTION_drive,
    OPTION_mtdblock, OPTION_sd, OPTION_pflash, OPTION_hdachs, OPTION_snapshot, OPTION_boot,
    OPTION_device, OPTION_usb, OPTION_usbdevice, OPTION_soundhw, OPTION_audio_help, OPTION_vga, OPTION_net,
    OPTION_netdev, OPTION_redir, OPTION_smb, OPTION_tftp, OPTION_bootp, OPTION_chardev, OPTION_serial,
    OPTION_parallel, OPTION_virtioconsole, OPTION_monitor, OPTION_omp, OPTION_mon, OPTION_bt, OPTION_kernel,
    OPTION_append, OPTION_initrd,
    OPTION_nographic, OPTION_curses, OPTION_sdl, OPTION_vnc, OPTION_full_screen, OPTION_no_frame,
    OPTION_alt_grab, OPTION_ctrl_grab, OPTION_no_quit, OPTION_show_cursor, OPTION_portrait,
    OPTION_COUNT
};

static_assert(OPTION_COUNT == 96, "96 option indexes");

} // namespace

const OrvaOption orva_options[] = {
    {"h", 0, OPTION_h}, {"help", 0, OPTION_h}, {"version", 0, OPTION_version}, {"M", OPT_HAS_ARG, OPTION_M},
    {"cpu", OPT_HAS_ARG, OPTION_cpu}, {"smp", OPT_HAS_ARG, OPTION_smp}, {"numa", OPT_HAS_ARG, OPTION_numa},
    {"m", OPT_HAS_ARG, OPTION_m}, {"k", OPT_HAS_ARG, OPTION_k}, {"name", OPT_HAS_ARG, OPTION_name},
    {"uuid", OPT_HAS_ARG, OPTION_uuid}, {"S", 0, OPTION_S}, {"no-reboot", 0, OPTION_no_reboot},
    {"no-shutdown", 0, OPTION_no_shutdown}, {"daemonize", 0, OPTION_daemonize},
    {"pidfile", OPT_HAS_ARG, OPTION_pidfile}, {"chroot", OPT_HAS_ARG, OPTION_chroot},
    {"runas", OPT_HAS_ARG, OPTION_runas}, {"nodefaults", 0, OPTION_nodefaults},
    {"readconfig", OPT_HAS_ARG, OPTION_readconfig}, {"writeconfig", OPT_HAS_ARG, OPTION_writeconfig},
    {"set", OPT_HAS_ARG, OPTION_set}, {"global", OPT_HAS_ARG, OPTION_global},
    {"watchdog", OPT_HAS_ARG, OPTION_watchdog}, {"watchdog-action", OPT_HAS_ARG, OPTION_watchdog_action},
    {"tb-size", OPT_HAS_ARG, OPTION_tb_size}, {"icount", OPT_HAS_ARG, OPTION_icount},
    {"singlestep", 0, OPTION_singlestep}, {"incoming", OPT_HAS_ARG, OPTION_incoming},
    {"loadvm", OPT_HAS_ARG, OPTION_loadvm}, {"clock", OPT_HAS_ARG, OPTION_clock}, {"rtc", OPT_HAS_ARG, OPTION_rtc},
    {"localtime", 0, OPTION_localtime}, {"startdate", OPT_HAS_ARG, OPTION_startdate}, {"d", OPT_HAS_ARG, OPTION_d},
    {"gdb", OPT_HAS_ARG, OPTION_gdb}, {"s", 0, OPTION_s}, {"L", OPT_HAS_ARG, OPTION_L},
    {"bios", OPT_HAS_ARG, OPTION_bios}, {"option-rom", OPT_HAS_ARG, OPTION_option_rom},
    {"no-fd-bootchk", 0, OPTION_no_fd_bootchk}, {"no-acpi", 0, OPTION_no_acpi}, {"no-hpet", 0, OPTION_no_hpet},
    {"win2k-hack", 0, OPTION_win2k_hack}, {"rtc-td-hack", 0, OPTION_rtc_td_hack},
    {"smbios", OPT_HAS_ARG, OPTION_smbios}, {"acpitable", OPT_HAS_ARG, OPTION_acpitable},
    {"balloon", OPT_HAS_ARG, OPTION_balloon}, {"echr", OPT_HAS_ARG, OPTION_echr},
    {"fda", OPT_HAS_ARG, OPTION_fda}, {"fdb", OPT_HAS_ARG, OPTION_fdb}, {"hda", OPT_HAS_ARG, OPTION_hda},
    {"hdb", OPT_HAS_ARG, OPTION_hdb}, {"hdc", OPT_HAS_ARG, OPTION_hdc}, {"hdd", OPT_HAS_ARG, OPTION_hdd},
    {"cdrom", OPT_HAS_ARG, OPTION_cdrom}, {"drive", OPT_HAS_ARG, OPTION_drive},
    {"mtdblock", OPT_HAS_ARG, OPTION_mtdblock}, {"sd", OPT_HAS_ARG, OPTION_sd},
    {"pflash", OPT_HAS_ARG, OPTION_pflash}, {"hdachs", OPT_HAS_ARG, OPTION_hdachs},
    {"snapshot", 0, OPTION_snapshot}, {"boot", OPT_HAS_ARG, OPTION_boot},
    {"device", OPT_HAS_ARG, OPTION_device}, {"usb", 0, OPTION_usb}, {"usbdevice", OPT_HAS_ARG, OPTION_usbdevice},
    {"soundhw", OPT_HAS_ARG, OPTION_soundhw}, {"audio-help", 0, OPTION_audio_help},
    {"vga", OPT_HAS_ARG, OPTION_vga}, {"net", OPT_HAS_ARG, OPTION_net}, {"netdev", OPT_HAS_ARG, OPTION_netdev},
    {"redir", OPT_HAS_ARG, OPTION_redir}, {"smb", OPT_HAS_ARG, OPTION_smb}, {"tftp", OPT_HAS_ARG, OPTION_tftp},
    {"bootp", OPT_HAS_ARG, OPTION_bootp}, {"chardev", OPT_HAS_ARG, OPTION_chardev},
    {"serial", OPT_HAS_ARG, OPTION_serial}, {"parallel", OPT_HAS_ARG, OPTION_parallel},
    {"virtioconsole", OPT_HAS_ARG, OPTION_virtioconsole}, {"monitor", OPT_HAS_ARG, OPTION_monitor},
    {"omp", OPT_HAS_ARG, OPTION_omp}, {"mon", OPT_HAS_ARG, OPTION_mon}, {"bt", OPT_HAS_ARG, OPTION_bt},
    {"kernel", OPT_HAS_ARG, OPTION_kernel}, {"append", OPT_HAS_ARG, OPTION_append},
    {"initrd", OPT_HAS_ARG, OPTION_initrd},
    {"nographic", 0, OPTION_nographic}, {"curses", 0, OPTION_curses}, {"sdl", 0, OPTION_sdl},
    {"vnc", OPT_HAS_ARG, OPTION_vnc}, {"full-screen", 0, OPTION_full_screen}, {"no-frame", 0, OPTION_no_frame},
    {"alt-grab", 0, OPTION_alt_grab}, {"ctrl-grab", 0, OPTION_ctrl_grab}, {"no-quit", 0, OPTION_no_quit},
    {"show-cursor", 0, OPTION_show_cursor}, {"portrait", 0, OPTION_portrait},
    {nullptr, 0, 0},
};

static_assert(sizeof orva_options / sizeof orva_options[0] == 98, "97 option rows and the end row");

const OrvaOption *cmdline_find_option(const char *name)
{
    for (const OrvaOption *o = orva_options; o->name; o++)
        if (!strcmp(o->name, name))
            return o;
    return nullptr;
}

[[noreturn]] static void fail(const char *fmt, const char *a = nullptr, const char *b = nullptr)
{
    fprintf(stderr, fmt, a, b);
    exit(1);
}

// ---- special parsers ----

void cmdline_parse_ram_size(const char *arg)
{
    char *end;
    uint64_t value = strtoull(arg, &end, 10);
    uint64_t megs;
    switch (*end) {
    case 0:
    case 'M':
    case 'm': megs = value; break;
    case 'G':
    case 'g': megs = value > 2047 ? 2048 : value * 1024; break;
    default: fail("orva: invalid ram size: %s\n", arg);
    }
    if (megs > 2047)
        fail("orva: at most 2047 MB RAM can be simulated\n");
    settings.ram_size = static_cast<uint32_t>(megs << 20);
}

// A decimal parameter of a "name=value,..." string; 0 when absent.
static int64_t param_decimal(const char *tag, const char *params, bool *present = nullptr)
{
    char buf[32];
    bool found = param_value_extract(buf, sizeof buf, tag, params) > 0;
    if (present)
        *present = found;
    if (!found)
        return 0;
    // Kept within an int's range so that products of two parameters cannot wrap.
    long long v = strtoll(buf, nullptr, 10);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

void cmdline_parse_smp(const char *arg)
{
    char *end;
    int64_t n = strtoll(arg, &end, 10);
    if (n > INT32_MAX)
        n = INT32_MAX;
    const char *params = (end != arg && *end == ',') ? end + 1 : arg;
    int64_t sockets = param_decimal("sockets", params);
    int64_t cores = param_decimal("cores", params);
    int64_t threads = param_decimal("threads", params);
    bool has_max;
    int64_t maxcpus = param_decimal("maxcpus", params, &has_max);
    if (n == 0 || sockets == 0) {
        if (cores < 1)
            cores = 1;
        if (threads < 1)
            threads = 1;
        if (n == 0) {
            if (sockets < 1)
                sockets = 1;
            n = cores * threads * sockets;
        }
    } else if (cores == 0) {
        if (threads < 1)
            threads = 1;
        cores = n / (sockets * threads);
    } else {
        threads = n / (cores * sockets);
    }
    if (n > INT32_MAX)
        n = INT32_MAX;
    settings.smp_cpus = static_cast<int>(n);
    settings.smp_cores = cores < 1 ? 1 : static_cast<int>(cores);
    settings.smp_threads = threads < 1 ? 1 : static_cast<int>(threads);
    if (has_max)
        settings.max_cpus = static_cast<int>(maxcpus);
    if (settings.max_cpus == 0)
        settings.max_cpus = settings.smp_cpus;
    if (settings.smp_cpus <= 0)
        fail("Invalid number of CPUs\n");
    if (settings.smp_cpus > settings.max_cpus)
        fail("maxcpus must be equal to or greater than smp\n");
    if (settings.max_cpus > 255)
        fail("Unsupported number of maxcpus\n");
}

void cmdline_parse_numa(const char *arg)
{
    if (settings.nb_numa_nodes >= MAX_NODES)
        fail("orva: too many NUMA nodes\n");
    char option[128];
    const char *p = opt_scan_name(option, sizeof option, arg, ',');
    if (*p == ',')
        p++;
    if (strcmp(option, "node"))
        return;
    char buf[128];
    int nodenr = settings.nb_numa_nodes;
    if (param_value_extract(buf, sizeof buf, "nodeid", p) > 0) {
        // The node tables have 64 entries; a larger id would be written past them.
        unsigned long long id = strtoull(buf, nullptr, 10);
        if (id >= MAX_NODES || buf[0] == '-')
            fail("orva: NUMA node id %s is out of range (0-63)\n", buf);
        nodenr = static_cast<int>(id);
    }
    uint64_t mem = 0;
    if (param_value_extract(buf, sizeof buf, "mem", p) > 0) {
        char *end;
        mem = strtoull(buf, &end, 0);
        switch (*end) {
        case 0:
        case 'M':
        case 'm': mem <<= 20; break;
        case 'G':
        case 'g': mem <<= 30; break;
        }
    }
    settings.numa_nodes[nodenr].mem = mem;
    uint64_t mask = 0;
    if (param_value_extract(buf, sizeof buf, "cpus", p) > 0) {
        char *end;
        uint64_t first = strtoull(buf, &end, 10);
        if (first >= 64) {
            fprintf(stderr, "only 64 CPUs in NUMA mode supported.\n");
            mask = 1ULL << 63;
        } else if (*end == '-') {
            uint64_t last = strtoull(end + 1, nullptr, 10);
            if (last >= 63) {
                fprintf(stderr, "only 63 CPUs in NUMA mode supported.\n");
                last = 62;
            }
            mask = (2ULL << last) - (1ULL << first);
        } else {
            mask = 1ULL << first;
        }
    }
    settings.numa_nodes[nodenr].cpumask = mask;
    settings.nb_numa_nodes++;
}

static char *boot_order_once_saved;

void cmdline_boot_once_arm()
{
    if (!boot_order_once_saved)
        return;
    boot_order_restore_register(boot_order_once_saved);
    free(boot_order_once_saved);
    boot_order_once_saved = nullptr;
}

void cmdline_parse_boot(const char *arg)
{
    if (!strchr(arg, '=')) {
        str_copy_bounded(settings.boot_order, sizeof settings.boot_order, arg);
        boot_order_validate(settings.boot_order);
        return;
    }
    static const char *const params[] = {"order", "once", "menu", nullptr};
    char buf[BOOT_ORDER_MAX + 1];
    if (param_check_names(buf, sizeof buf, params, arg) < 0)
        fail("orva: unknown boot parameter '%s' in '%s'\n", buf, arg);
    if (param_value_extract(buf, sizeof buf, "order", arg)) {
        boot_order_validate(buf);
        str_copy_bounded(settings.boot_order, sizeof settings.boot_order, buf);
    }
    if (param_value_extract(buf, sizeof buf, "once", arg)) {
        boot_order_validate(buf);
        // The saved order goes back at the first system reset after start-up (the restore
        // handler is armed once the start-up reset has run, or the first boot would see it).
        free(boot_order_once_saved);
        boot_order_once_saved = str_dup(settings.boot_order);
        str_copy_bounded(settings.boot_order, sizeof settings.boot_order, buf);
    }
    if (param_value_extract(buf, sizeof buf, "menu", arg)) {
        if (!strcmp(buf, "on"))
            settings.boot_menu = 1;
        else if (!strcmp(buf, "off"))
            settings.boot_menu = 0;
        else
            fail("orva: invalid option value '%s'\n", buf);
    }
}

// -hdachs values, kept for a later -hda.
static int hdachs_cyls, hdachs_heads, hdachs_secs, hdachs_trans;
enum { CHS_TRANS_AUTO = 0, CHS_TRANS_NONE = 1, CHS_TRANS_LBA = 2 };

void cmdline_parse_hdachs(const char *arg)
{
    const char *p = arg;
    char *end;
    long cyls = strtol(p, &end, 0), heads = 0, secs = 0;
    int trans = CHS_TRANS_AUTO;
    bool ok = cyls >= 1 && cyls <= 16383 && *end == ',';
    if (ok) {
        heads = strtol(end + 1, &end, 0);
        ok = heads >= 1 && heads <= 16 && *end == ',';
    }
    if (ok) {
        secs = strtol(end + 1, &end, 0);
        ok = secs >= 1 && secs <= 63;
    }
    if (ok && *end == ',') {
        const char *t = end + 1;
        if (!strcmp(t, "none"))
            trans = CHS_TRANS_NONE;
        else if (!strcmp(t, "lba"))
            trans = CHS_TRANS_LBA;
        else if (strcmp(t, "auto"))
            ok = false;
    } else if (ok && *end) {
        ok = false;
    }
    if (!ok)
        fail("orva: invalid physical CHS format\n");
    hdachs_cyls = static_cast<int>(cyls);
    hdachs_heads = static_cast<int>(heads);
    hdachs_secs = static_cast<int>(secs);
    hdachs_trans = trans;
    if (hda_opts) {
        char num[16];
        snprintf(num, sizeof num, "%d", hdachs_cyls);
        orva_opt_set(hda_opts, "cyls", num);
        snprintf(num, sizeof num, "%d", hdachs_heads);
        orva_opt_set(hda_opts, "heads", num);
        snprintf(num, sizeof num, "%d", hdachs_secs);
        orva_opt_set(hda_opts, "secs", num);
        if (trans == CHS_TRANS_LBA)
            orva_opt_set(hda_opts, "trans", "lba");
        else if (trans == CHS_TRANS_NONE)
            orva_opt_set(hda_opts, "trans", "none");
    }
}

void cmdline_parse_vga(const char *arg)
{
    static const struct {
        const char *prefix;
        VgaInterfaceType type;
    } kinds[] = {{"std", VGA_STD}, {"cirrus", VGA_CIRRUS}, {"vmware", VGA_VMWARE}, {"xenfb", VGA_XENFB},
                 {"none", VGA_NONE}};
    settings.device_defaults.vga = 0;
    settings.vga_interface_type = VGA_NONE;
    const char *opts = nullptr;
    for (const auto &k : kinds) {
        if (str_skip_prefix(arg, k.prefix, &opts)) {
            settings.vga_interface_type = k.type;
            break;
        }
    }
    if (!opts)
        fail("Unknown vga type: %s\n", arg);
    while (*opts) {
        const char *next;
        if (!str_skip_prefix(opts, ",retrace=", &next))
            fail("Unknown vga type: %s\n", arg);
        opts = next;
        if (str_skip_prefix(opts, "dumb", &next))
            settings.vga_retrace_method = 0;
        else if (str_skip_prefix(opts, "precise", &next))
            settings.vga_retrace_method = 1;
        else
            fail("Unknown vga type: %s\n", arg);
        opts = next;
    }
}

void cmdline_parse_name(const char *arg)
{
    const char *comma = strchr(arg, ',');
    if (!comma) {
        settings.guest_name = arg;
        return;
    }
    settings.guest_name = str_dup_bounded(arg, comma - arg);
    const char *process;
    if (!str_skip_prefix(comma + 1, "process=", &process))
        fail("Unknown subargument %s to -name", comma + 1);
    char name[16];
    str_copy_bounded(name, sizeof name, process);
    prctl(PR_SET_NAME, name);
}

void cmdline_parse_rtc(const char *arg)
{
    OptionSet *opts = orva_opts_parse(&orva_rtc_opts, arg, nullptr);
    if (!opts)
        fail("parse error: %s\n", arg);
    if (const char *base = orva_opt_get(opts, "base")) {
        if (!strcmp(base, "utc"))
            rtc_utc = 1;
        else if (!strcmp(base, "localtime"))
            rtc_utc = 0;
        else
            rtc_start_date_parse(base, 0);
    }
    if (const char *clock = orva_opt_get(opts, "clock")) {
        if (!strcmp(clock, "host"))
            rtc_clock = host_clock;
        else if (!strcmp(clock, "vm"))
            rtc_clock = vm_clock;
        else
            fail("orva: invalid option value '%s'\n", clock);
    }
}

void cmdline_parse_balloon(const char *arg)
{
    if (!strcmp(arg, "none"))
        return;
    const char *rest;
    if (!str_skip_prefix(arg, "virtio", &rest))
        fail("Unknown -balloon argument %s\n", arg);
    OptionSet *opts;
    if (*rest == ',') {
        opts = orva_opts_parse(&orva_device_opts, rest + 1, nullptr);
        if (!opts)
            fail("Unknown -balloon argument %s\n", arg);
    } else {
        opts = orva_opts_create(&orva_device_opts, nullptr, 0);
    }
    orva_opt_set(opts, "driver", "virtio-balloon-pci");
}

void cmdline_parse_tb_size(const char *arg)
{
    errno = 0;
    long long mb = strtoll(arg, nullptr, 0);
    if (mb < 0)
        mb = 0;
    // The engine takes the size in bytes: refuse a count of megabytes whose bytes do not fit.
    if (errno == ERANGE || static_cast<unsigned long long>(mb) > (SIZE_MAX >> 20))
        fail("orva: -tb-size %s is too large\n", arg);
    settings.tb_size_mb = static_cast<int>(mb);
}

static void soundhw_list_and_exit(const char *arg)
{
    printf("Valid sound card names (comma separated):\n");
    for (SoundHwEntry *c = soundhw; c->name; c++)
        printf("%-11s %s\n", c->name, c->descr);
    printf("\n-soundhw all will enable all of the above\n");
    exit(*arg != '?');
}

static void cmdline_parse_soundhw(const char *arg)
{
    if (*arg == '?')
        soundhw_list_and_exit(arg);
    if (!strcmp(arg, "all")) {
        for (SoundHwEntry *c = soundhw; c->name; c++)
            c->enabled = 1;
        return;
    }
    bool bad = false;
    for (const char *p = arg; *p;) {
        const char *e = strchr(p, ',');
        size_t l = e ? size_t(e - p) : strlen(p);
        SoundHwEntry *c = soundhw;
        while (c->name && !(strlen(c->name) == l && !strncmp(c->name, p, l)))
            c++;
        if (c->name) {
            c->enabled = 1;
        } else {
            if (l > 80)
                fprintf(stderr, "Unknown sound card name (too big to show)\n");
            else
                fprintf(stderr, "Unknown sound card name `%.*s'\n", int(l), p);
            bad = true;
        }
        p += l + (e != nullptr);
    }
    if (bad)
        soundhw_list_and_exit(arg);
}

static void machine_select(const char *arg)
{
    for (MachineType *m = first_machine; m; m = m->next) {
        if (!strcmp(m->name, arg) || (m->alias && !strcmp(m->alias, arg))) {
            selected_machine = m;
            return;
        }
    }
    printf("Supported machines are:\n");
    for (MachineType *m = first_machine; m; m = m->next) {
        if (m->alias)
            printf("%-10s %s (alias of %s)\n", m->alias, m->desc, m->name);
        printf("%-10s %s%s\n", m->name, m->desc, m->is_default ? " (default)" : "");
    }
    exit(*arg != '?');
}

static int cpu_list_print(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

template <typename... Args>
static void add_drive_or_exit(const char *file, const char *fmt, Args... args)
{
    if (!drive_add(file, fmt, args...))
        exit(1);
}

// The shared part of -serial, -parallel and -virtioconsole: a "mon:" back-end also carries the
// monitor, so no default monitor is added.
static void add_backend(DeviceConfigKind kind, const char *arg, int *default_flag)
{
    device_config_add(kind, arg);
    *default_flag = 0;
    if (!strncmp(arg, "mon:", 4))
        settings.device_defaults.monitor = 0;
}

static void read_config_file(const char *path)
{
    FILE *fp = fopen(path, "r");
    if (!fp)
        fail("open %s: %s\n", path, strerror(errno));
    int r = config_parse_file(fp);
    fclose(fp);
    if (r != 0)
        exit(1);
}

static void write_config_file(const char *path)
{
    if (!strcmp(path, "-")) {
        config_write_file(stdout);
        fflush(stdout);
        return;
    }
    FILE *fp = fopen(path, "w");
    if (!fp)
        fail("open %s: %s\n", path, strerror(errno));
    config_write_file(fp);
    fclose(fp);
}

int cmdline_parse(int argc, char **argv)
{
    for (int optind = 1; optind < argc;) {
        const char *r = argv[optind];
        if (r[0] != '-') {
            optind++;
            hda_opts = drive_add(r, "index=%d,media=disk", 0);
            if (!hda_opts)
                exit(1);
            continue;
        }
        if (r[1] == '-')
            r++;
        const OrvaOption *popt = cmdline_find_option(r + 1);
        if (!popt)
            fail("%s: invalid option -- '%s'\n", argv[0], r);
        optind++;
        const char *optarg = nullptr;
        if (popt->flags & OPT_HAS_ARG) {
            if (optind >= argc)
                fail("%s: option '%s' requires an argument\n", argv[0], r);
            optarg = argv[optind++];
        }
        switch (popt->index) {
        case OPTION_h:
            cmdline_help();
            exit(0);
        case OPTION_version:
            printf("ORVA PC emulator version " ORVA_VERSION "\n");
            exit(0);
        case OPTION_M: machine_select(optarg); break;
        case OPTION_cpu:
            if (*optarg == '?') {
                x86_cpu_list_models(stdout, cpu_list_print);
                exit(0);
            }
            settings.cpu_model = optarg;
            break;
        case OPTION_smp: cmdline_parse_smp(optarg); break;
        case OPTION_numa: cmdline_parse_numa(optarg); break;
        case OPTION_m: cmdline_parse_ram_size(optarg); break;
        case OPTION_k: settings.keyboard_layout = optarg; break;
        case OPTION_name: cmdline_parse_name(optarg); break;
        case OPTION_uuid:
            if (smbios_uuid_set(optarg) < 0)
                fail("Fail to parse UUID string. Wrong format.\n");
            break;
        case OPTION_S: settings.autostart = 0; break;
        case OPTION_no_reboot: settings.no_reboot = 1; break;
        case OPTION_no_shutdown: settings.no_shutdown = 1; break;
        case OPTION_daemonize: settings.daemonize = 1; break;
        case OPTION_pidfile: settings.pid_file = optarg; break;
        case OPTION_chroot: settings.chroot_dir = optarg; break;
        case OPTION_runas: settings.run_as = optarg; break;
        case OPTION_nodefaults: settings.device_defaults = DeviceDefaults{}; break;
        case OPTION_readconfig: read_config_file(optarg); break;
        case OPTION_writeconfig: write_config_file(optarg); break;
        case OPTION_set:
            if (config_set_option(optarg) != 0)
                exit(1);
            break;
        case OPTION_global:
            if (config_global_option(optarg) != 0)
                exit(1);
            break;
        case OPTION_watchdog:
            if (settings.watchdog_model) {
                fprintf(stderr, "orva: only one watchdog option may be given\n");
                return 1;
            }
            settings.watchdog_model = optarg;
            break;
        case OPTION_watchdog_action:
            if (watchdog_parse_action(optarg) == -1)
                fail("Unknown -watchdog-action parameter\n");
            break;
        case OPTION_tb_size: cmdline_parse_tb_size(optarg); break;
        case OPTION_icount:
            icount_mode = ICOUNT_FIXED;
            icount_time_shift = !strcmp(optarg, "auto") ? -1 : static_cast<int>(strtol(optarg, nullptr, 0));
            break;
        case OPTION_singlestep: settings.singlestep = 1; break;
        case OPTION_incoming: settings.incoming_uri = optarg; break;
        case OPTION_loadvm: settings.loadvm_tag = optarg; break;
        case OPTION_clock:
            if (!strcmp(optarg, "?")) {
                alarm_timer_list_print();
                exit(0);
            }
            if (alarm_timer_select(optarg) < 0) {
                alarm_timer_list_print();
                exit(1);
            }
            break;
        case OPTION_rtc: cmdline_parse_rtc(optarg); break;
        case OPTION_localtime: rtc_utc = 0; break;
        case OPTION_startdate: rtc_start_date_parse(optarg, 1); break;
        case OPTION_d: {
            int mask = log_items_parse(optarg);
            if (!mask) {
                printf("Log items (comma separated):\n");
                for (const LogItem *item = log_items; item->mask; item++)
                    printf("%-10s %s\n", item->name, item->help);
                exit(1);
            }
            log_set_mask(mask);
            break;
        }
        case OPTION_gdb: settings.gdbstub_dev = optarg; break;
        // The stub has no authentication: the shorthand listens on this host only.
        case OPTION_s: settings.gdbstub_dev = "tcp:127.0.0.1:1234"; break;
        case OPTION_L: settings.data_dir = optarg; break;
        case OPTION_bios: settings.bios_name = optarg; break;
        case OPTION_option_rom:
            if (settings.nb_option_roms >= MAX_OPTION_ROMS)
                fail("Too many option ROMs\n");
            settings.option_rom[settings.nb_option_roms++] = optarg;
            break;
        case OPTION_no_fd_bootchk: settings.fd_bootchk = 0; break;
        case OPTION_no_acpi: settings.acpi_enabled = 0; break;
        case OPTION_no_hpet: settings.no_hpet = 1; break;
        case OPTION_win2k_hack: settings.win2k_hack = 1; break;
        case OPTION_rtc_td_hack: settings.rtc_td_hack = 1; break;
        case OPTION_smbios:
            if (smbios_option_parse(optarg) < 0)
                fail("Wrong smbios provided\n");
            break;
        case OPTION_acpitable:
            if (acpi_table_option_parse(optarg) < 0)
                fail("Wrong acpi table provided\n");
            break;
        case OPTION_balloon: cmdline_parse_balloon(optarg); break;
        case OPTION_echr: {
            char *end;
            term_escape_char = static_cast<int>(strtol(optarg, &end, 0));
            if (end == optarg)
                printf("Bad argument to echr\n");
            break;
        }
        case OPTION_fda: add_drive_or_exit(optarg, "index=%d,if=floppy", 0); break;
        case OPTION_fdb: add_drive_or_exit(optarg, "index=%d,if=floppy", 1); break;
        case OPTION_hda:
            if (hdachs_cyls == 0) {
                hda_opts = drive_add(optarg, "index=%d,media=disk", 0);
            } else {
                hda_opts = drive_add(optarg, "index=%d,media=disk,cyls=%d,heads=%d,secs=%d%s", 0, hdachs_cyls,
                                     hdachs_heads, hdachs_secs,
                                     hdachs_trans == CHS_TRANS_LBA    ? ",trans=lba"
                                     : hdachs_trans == CHS_TRANS_NONE ? ",trans=none"
                                                                      : "");
            }
            if (!hda_opts)
                exit(1);
            break;
        case OPTION_hdb: add_drive_or_exit(optarg, "index=%d,media=disk", 1); break;
        case OPTION_hdc: add_drive_or_exit(optarg, "index=%d,media=disk", 2); break;
        case OPTION_hdd: add_drive_or_exit(optarg, "index=%d,media=disk", 3); break;
        case OPTION_cdrom: add_drive_or_exit(optarg, "index=2,media=cdrom"); break;
        case OPTION_drive:
            add_drive_or_exit(nullptr, "%s", optarg);
            break;
        case OPTION_mtdblock: add_drive_or_exit(optarg, "if=mtd"); break;
        case OPTION_sd: add_drive_or_exit(optarg, "index=0,if=sd"); break;
        case OPTION_pflash: add_drive_or_exit(optarg, "if=pflash"); break;
        case OPTION_hdachs: cmdline_parse_hdachs(optarg); break;
        case OPTION_snapshot: settings.snapshot_all = 1; break;
        case OPTION_boot: cmdline_parse_boot(optarg); break;
        case OPTION_device:
            if (!orva_opts_parse(&orva_device_opts, optarg, "driver"))
                exit(1);
            break;
        case OPTION_usb: settings.usb_enabled = 1; break;
        case OPTION_usbdevice:
            settings.usb_enabled = 1;
            device_config_add(DEV_USB, optarg);
            break;
        case OPTION_soundhw: cmdline_parse_soundhw(optarg); break;
        case OPTION_audio_help:
            audio_print_help();
            exit(0);
        case OPTION_vga: cmdline_parse_vga(optarg); break;
        case OPTION_net:
            if (net_parse_client_option(&orva_net_opts, optarg) == -1)
                exit(1);
            break;
        case OPTION_netdev:
            if (net_parse_client_option(&orva_netdev_opts, optarg) == -1)
                exit(1);
            break;
        case OPTION_redir:
            if (usernet_legacy_redir_option(optarg) < 0)
                exit(1);
            break;
        case OPTION_smb:
            if (usernet_legacy_smb_option(optarg) < 0)
                exit(1);
            break;
        case OPTION_tftp: legacy_tftp_root = optarg; break;
        case OPTION_bootp: legacy_bootp_filename = optarg; break;
        case OPTION_chardev:
            if (!orva_opts_parse(&orva_chardev_opts, optarg, "backend"))
                fail("parse error: %s\n", optarg);
            break;
        case OPTION_serial: add_backend(DEV_SERIAL, optarg, &settings.device_defaults.serial); break;
        case OPTION_parallel: add_backend(DEV_PARALLEL, optarg, &settings.device_defaults.parallel); break;
        case OPTION_virtioconsole: add_backend(DEV_VIRTCON, optarg, &settings.device_defaults.virtcon); break;
        case OPTION_monitor:
            monitor_option_add(optarg, "readline");
            settings.device_defaults.monitor = 0;
            break;
        case OPTION_omp:
            monitor_option_add(optarg, "control");
            settings.device_defaults.monitor = 0;
            break;
        case OPTION_mon:
            if (!orva_opts_parse(&orva_mon_opts, optarg, "chardev"))
                fail("parse error: %s\n", optarg);
            settings.device_defaults.monitor = 0;
            break;
        case OPTION_bt: device_config_add(DEV_BT, optarg); break;
        case OPTION_kernel: settings.kernel_filename = optarg; break;
        case OPTION_append: settings.kernel_cmdline = optarg; break;
        case OPTION_initrd: settings.initrd_filename = optarg; break;
        case OPTION_nographic: settings.display_type = DT_NOGRAPHIC; break;
        case OPTION_curses: settings.display_type = DT_CURSES; break;
        case OPTION_sdl: settings.display_type = DT_SDL; break;
        case OPTION_vnc:
            settings.display_type = DT_VNC;
            settings.vnc_display = optarg;
            break;
        case OPTION_full_screen: settings.full_screen = 1; break;
        case OPTION_no_frame: settings.no_frame = 1; break;
        case OPTION_alt_grab: settings.alt_grab = 1; break;
        case OPTION_ctrl_grab: settings.ctrl_grab = 1; break;
        case OPTION_no_quit: settings.no_quit = 1; break;
        case OPTION_show_cursor: settings.cursor_hide = 0; break;
        case OPTION_portrait: graphic_rotate = 1; break;
        }
    }
    return 0;
}

// ---- usage text ----

void cmdline_help()
{
    printf("ORVA PC emulator version " ORVA_VERSION "\n"
           "usage: %s [options] [disk_image]\n"
           "\n"
           "'disk_image' is a raw hard disk image for IDE hard disk 0\n"
           "\n"
           "Standard options:\n"
           "-h or -help     display this help and exit\n"
           "-version        display version information and exit\n"
           "-M machine      select emulated machine (-M ? for list)\n"
           "-cpu cpu        select CPU (-cpu ? for list)\n"
           "-smp n[,maxcpus=cpus][,cores=cores][,threads=threads][,sockets=sockets]\n"
           "                set the number of CPUs to 'n' [default=1]\n"
           "                maxcpus= maximum number of total cpus, including\n"
           "                  offline CPUs for hotplug etc\n"
           "                cores= number of CPU cores on one socket\n"
           "                threads= number of threads on one CPU core\n"
           "                sockets= number of discrete sockets in the system\n"
           "-numa node[,mem=size][,cpus=cpu[-cpu]][,nodeid=node]\n"
           "-fda/-fdb file  use 'file' as floppy disk 0/1 image\n"
           "-hda/-hdb file  use 'file' as IDE hard disk 0/1 image\n"
           "-hdc/-hdd file  use 'file' as IDE hard disk 2/3 image\n"
           "-cdrom file     use 'file' as IDE cdrom image (cdrom is ide1 master)\n"
           "-drive [file=file][,if=type][,bus=n][,unit=m][,media=d][,index=i]\n"
           "       [,cyls=c,heads=h,secs=s[,trans=t]][,snapshot=on|off]\n"
           "       [,cache=writethrough|writeback|none][,format=f][,serial=s]\n"
           "       [,addr=A][,aio=threads|native][,readonly=on|off]\n"
           "                use 'file' as a drive image\n"
           "-set group.id.arg=value\n"
           "                set <arg> parameter for item <id> of type <group>\n"
           "                i.e. -set drive.$id.file=/path/to/image\n"
           "-global driver.property=value\n"
           "                set a global default for a driver property\n"
           "-mtdblock file  use 'file' as on-board Flash memory image\n"
           "-sd file        use 'file' as SecureDigital card image\n"
           "-pflash file    use 'file' as a parallel flash image\n"
           "-boot [order=drives][,once=drives][,menu=on|off]\n"
           "                'drives': floppy (a), hard disk (c), CD-ROM (d), network (n)\n"
           "-snapshot       write to temporary files instead of disk image files\n"
           "-m megs         set virtual RAM size to megs MB [default=%d]\n"
           "-k language     use keyboard layout (for example 'fr' for French)\n"
           "-audio-help     print list of audio drivers and their options\n"
           "-soundhw c1,... enable audio support\n"
           "                and only specified sound cards (comma separated list)\n"
           "                use -soundhw ? to get the list of supported cards\n"
           "                use -soundhw all to enable all of them\n"
           "-usb            enable the USB driver (will be the default soon)\n"
           "-usbdevice name add the host or guest USB device 'name'\n"
           "-device driver[,options]\n"
           "                add device (based on driver) with default or given options\n"
           "-name string1[,process=string2]\n"
           "                set the name of the guest\n"
           "                string1 sets the window title and string2 the process name\n"
           "-uuid %%08x-%%04x-%%04x-%%04x-%%012x\n"
           "                specify machine UUID\n"
           "\n"
           "Display options:\n"
           "-nographic      disable graphical output and redirect serial I/Os to console\n"
           "-curses         use a curses/ncurses interface instead of SDL\n"
           "-no-frame       open SDL window without a frame and window decorations\n"
           "-alt-grab       use Ctrl-Alt-Shift to grab mouse (instead of Ctrl-Alt)\n"
           "-ctrl-grab      use Right-Ctrl to grab mouse (instead of Ctrl-Alt)\n"
           "-no-quit        disable SDL window close capability\n"
           "-sdl            enable SDL\n"
           "-portrait       rotate graphical output 90 deg left (only PXA LCD)\n"
           "-vga [std|cirrus|vmware|xenfb|none][,retrace=dumb|precise]\n"
           "                select video card type\n"
           "-full-screen    start in full screen\n"
           "-vnc display    start a VNC server on display\n"
           "\n"
           "1 target only:\n"
           "-win2k-hack     use it when installing Windows 2000 to avoid a disk full bug\n"
           "-no-fd-bootchk  disable boot signature checking for floppy disks\n"
           "-no-acpi        disable ACPI\n"
           "-no-hpet        disable HPET\n"
           "-balloon none   disable balloon device\n"
           "-balloon virtio[,addr=str]\n"
           "                enable virtio balloon device (default)\n"
           "-acpitable [sig=str][,rev=n][,oem_id=str][,oem_table_id=str][,oem_rev=n]"
           "[,asl_compiler_id=str][,asl_compiler_rev=n][,data=file1[:file2]...]\n"
           "                ACPI table description\n"
           "-smbios file=binary\n"
           "                load SMBIOS entry from binary file\n"
           "-smbios type=0[,vendor=str][,version=str][,date=str][,release=%%d.%%d]\n"
           "                specify SMBIOS type 0 fields\n"
           "-smbios type=1[,manufacturer=str][,product=str][,version=str][,serial=str]\n"
           "              [,uuid=uuid][,sku=str][,family=str]\n"
           "                specify SMBIOS type 1 fields\n"
           "\n"
           "Network options:\n"
           "-net nic[,vlan=n][,macaddr=mac][,model=type][,name=str][,addr=str][,vectors=v]\n"
           "                create a new Network Interface Card and connect it to VLAN 'n'\n"
           "-net user[,vlan=n][,name=str][,net=addr[/mask]][,host=addr][,restrict=y|n]\n"
           "         [,hostname=host][,dhcpstart=addr][,dns=addr][,tftp=dir][,bootfile=f]\n"
           "         [,hostfwd=rule][,guestfwd=rule][,smb=dir[,smbserver=addr]]\n"
           "                connect the user mode network stack to VLAN 'n'\n"
           "-net tap[,vlan=n][,name=str][,fd=h][,ifname=name][,script=file][,downscript=dfile]\n"
           "                connect the host TAP network interface to VLAN 'n' and use the\n"
           "                network scripts 'file' (default=%s)\n"
           "                and 'dfile' (default=%s)\n"
           "-net socket[,vlan=n][,name=str][,fd=h][,listen=[host]:port][,connect=host:port]\n"
           "                connect the vlan 'n' to another VLAN using a socket connection\n"
           "-net socket[,vlan=n][,name=str][,fd=h][,mcast=maddr:port]\n"
           "                connect the vlan 'n' to multicast maddr and port\n"
           "-net dump[,vlan=n][,file=f][,len=n]\n"
           "                dump traffic on vlan 'n' to file 'f' (max n bytes per packet)\n"
           "-net none       use it alone to have zero network devices; if no -net option\n"
           "                is provided, the default is '-net nic -net user'\n"
           "-netdev [user|tap|socket],id=str[,option][,option][,...]\n"
           "-tftp dir       allow tftp access to files in dir [-net user]\n"
           "-bootp file     advertise file in BOOTP replies\n"
           "-smb dir        allow SMB access to files in 'dir' [-net user]\n"
           "-redir [tcp|udp]:host-port:[guest-host]:guest-port\n"
           "                redirect TCP or UDP connections from host to guest [-net user]\n"
           "\n"
           "Character device options:\n"
           "-chardev null,id=id\n"
           "-chardev socket,id=id[,host=host],port=host[,to=to][,ipv4][,ipv6][,nodelay]\n"
           "         [,server][,nowait][,telnet] (tcp)\n"
           "-chardev socket,id=id,path=path[,server][,nowait][,telnet] (unix)\n"
           "-chardev udp,id=id[,host=host],port=port[,localaddr=localaddr]\n"
           "         [,localport=localport][,ipv4][,ipv6]\n"
           "-chardev msmouse,id=id\n"
           "-chardev vc,id=id[[,width=width][,height=height]][[,cols=cols][,rows=rows]]\n"
           "-chardev file,id=id,path=path\n"
           "-chardev pipe,id=id,path=path\n"
           "-chardev pty,id=id\n"
           "-chardev stdio,id=id\n"
           "-chardev tty,id=id,path=path\n"
           "-chardev parport,id=id,path=path\n"
           "\n"
           "Bluetooth(R) options:\n"
           "-bt hci,null    dumb bluetooth HCI - doesn't respond to commands\n"
           "-bt hci,host[:id]\n"
           "                use host's HCI with the given name\n"
           "-bt hci[,vlan=n]\n"
           "                emulate a standard HCI in virtual scatternet 'n'\n"
           "-bt vhci[,vlan=n]\n"
           "                add host computer to virtual scatternet 'n' using VHCI\n"
           "-bt device:dev[,vlan=n]\n"
           "                emulate a bluetooth device 'dev' in scatternet 'n'\n"
           "\n"
           "Linux/Multiboot boot specific:\n"
           "-kernel bzImage use 'bzImage' as kernel image\n"
           "-append cmdline use 'cmdline' as kernel command line\n"
           "-initrd file    use 'file' as initial ram disk\n"
           "\n"
           "Debug/Expert options:\n"
           "-serial dev     redirect the serial port to char device 'dev'\n"
           "-parallel dev   redirect the parallel port to char device 'dev'\n"
           "-monitor dev    redirect the monitor to char device 'dev'\n"
           "-omp dev        like -monitor but opens in 'control' mode\n"
           "-mon chardev=[name][,mode=readline|control][,default]\n"
           "-virtioconsole c\n"
           "                set virtio console\n"
           "-pidfile file   write PID to 'file'\n"
           "-singlestep     always run in singlestep mode\n"
           "-S              freeze CPU at startup (use 'c' to start execution)\n"
           "-gdb dev        wait for gdb connection on 'dev'\n"
           "-s              shorthand for -gdb tcp:127.0.0.1:%s (this host only: the stub\n"
           "                has no authentication)\n"
           "-d item1,...    output log to %s (use -d ? for a list of log items)\n"
           "-hdachs c,h,s[,t]\n"
           "                force hard disk 0 physical geometry and the optional BIOS\n"
           "                translation (t=none or lba) (usually the emulator can guess them)\n"
           "-L path         set the directory for the BIOS, VGA BIOS and keymaps\n"
           "-bios file      set the filename for the BIOS\n"
           "-show-cursor    show cursor\n"
           "-tb-size n      set TB size\n"
           "-incoming p     prepare for incoming migration, listen on port p\n"
           "-nodefaults     don't create default devices\n"
           "-chroot dir     chroot to dir just before starting the VM\n"
           "-runas user     change to user id user just before starting the VM\n"
           "-readconfig <file>\n"
           "-writeconfig <file>\n"
           "                read/write config file\n"
           "-loadvm [tag|id]\n"
           "                start right away with a saved state (loadvm in monitor)\n"
           "-daemonize      daemonize the emulator after initializing\n"
           "-option-rom rom load a file, rom, into the option ROM space\n"
           "-clock          force the use of the given methods for timer alarm.\n"
           "                To see what timers are available use -clock ?\n"
           "-rtc [base=utc|localtime|date][,clock=host|vm][,driftfix=none|slew]\n"
           "                set the RTC base and clock, enable drift fix for clock ticks\n"
           "-localtime      set the real time clock to local time [-rtc base=localtime]\n"
           "-startdate      select initial date of the clock [-rtc base=date]\n"
           "-icount [N|auto]\n"
           "                enable virtual instruction counter with 2^N clock ticks per\n"
           "                instruction\n"
           "-watchdog i6300esb|ib700\n"
           "                enable virtual hardware watchdog [default=none]\n"
           "-watchdog-action reset|shutdown|poweroff|pause|debug|none\n"
           "                action when watchdog fires [default=reset]\n"
           "-echr chr       set terminal escape character instead of ctrl-a\n"
           "-no-reboot      exit instead of rebooting\n"
           "-no-shutdown    stop before shutdown\n"
           "-rtc-td-hack    use it to fix time drift in Windows ACPI HAL\n"
           "\n"
           "During emulation, the following keys are useful:\n"
           "ctrl-alt-f      toggle full screen\n"
           "ctrl-alt-n      switch to virtual console 'n'\n"
           "ctrl-alt        toggle mouse and keyboard grab\n"
           "\n"
           "When using -nographic, press 'ctrl-a h' to get some help.\n",
           "orva", 128, "/etc/orva-ifup", "/etc/orva-ifdown", "1234", "/tmp/orva.log");
}
