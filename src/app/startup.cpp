// Start-up: the machine choice, the default devices and back-ends, the daemon protocol, the
// privilege drop, the NUMA distribution, the display step and the 51-step start-up sequence.
#include "app/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/cmdline.h"
#include "app/config.h"
#include "app/device-config.h"
#include "app/main-loop.h"
#include "block/block.h"
#include "block/drive.h"
#include "chardev/chardev.h"
#include "core/alarm-timer.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/event-loop.h"
#include "core/machine.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ram-section.h"
#include "exec/tb.h"
#include "hw/bt/bt.h"
#include "hw/core/loader.h"
#include "hw/core/odev.h"
#include "hw/pc/watchdog.h"
#include "hw/usb/usb.h"
#include "migration/block-migration.h"
#include "migration/migration.h"
#include "monitor/gdbstub.h"
#include "monitor/monitor.h"
#include "net/net.h"
#include "state/savevm.h"
#include "state/snapshot.h"
#include "state/timer-state.h"
#include "ui/curses-frontend.h"
#include "ui/display.h"
#include "ui/sdl-frontend.h"
#include "ui/text-console.h"
#include "ui/vnc.h"

// ---- what start-up keeps for itself ----

MachineType *selected_machine;
OptionSet *hda_opts;

// ---- default devices ----

int device_defaults_clear(OptionSet *opts, void *)
{
    // A pointer to member ties each driver name to the flag it clears. Several names may share a
    // flag: "VGA", "cirrus-vga" and "vmware-svga" all clear vga.
    static const struct {
        const char *driver;
        int DeviceDefaults::*flag;
    } table[] = {
        {"isa-serial", &DeviceDefaults::serial},
        {"isa-parallel", &DeviceDefaults::parallel},
        {"isa-fdc", &DeviceDefaults::floppy},
        {"ide-drive", &DeviceDefaults::cdrom},
        {"virtio-console-pci", &DeviceDefaults::virtcon},
        {"virtio-console-s390", &DeviceDefaults::virtcon},
        {"VGA", &DeviceDefaults::vga},
        {"cirrus-vga", &DeviceDefaults::vga},
        {"vmware-svga", &DeviceDefaults::vga},
    };
    // A set without a driver changes nothing. The result is 0 in either case, so this callback
    // never reports a failure to the walk that runs it.
    const char *driver = orva_opt_get(opts, "driver");
    if (!driver)
        return 0;
    for (const auto &row : table)
        if (!strcmp(row.driver, driver))
            settings.device_defaults.*row.flag = 0;
    return 0;
}

// Clears flags and never sets one, so a default already dropped because of a -device or -global
// option stays dropped.
static void machine_clear_defaults(const MachineType *m)
{
    if (m->no_serial)
        settings.device_defaults.serial = 0;
    if (m->no_parallel)
        settings.device_defaults.parallel = 0;
    // The sense is reversed here: a machine has to ask for the virtio console, while the other
    // defaults stand unless the machine refuses them.
    if (!m->use_virtcon)
        settings.device_defaults.virtcon = 0;
    if (m->no_vga)
        settings.device_defaults.vga = 0;
    if (m->no_floppy)
        settings.device_defaults.floppy = 0;
    if (m->no_cdrom)
        settings.device_defaults.cdrom = 0;
    if (m->no_sdcard)
        settings.device_defaults.sdcard = 0;
}

// Must run after both passes that clear flags and before the chardev options are opened. Serial,
// parallel and virtio-console arguments are only queued here and are opened at step 30, whereas
// monitor_option_add creates its option sets at once.
void startup_add_default_backends()
{
    DeviceDefaults &d = settings.device_defaults;
    if (settings.display_type == DT_NOGRAPHIC) {
        if (d.parallel)
            device_config_add(DEV_PARALLEL, "null");
        // Standard input and output are one channel, so the monitor shares it with the serial port
        // through "mon:stdio" and gets no option set of its own. Serial comes first: with serial,
        // virtcon and monitor all set, the virtio console gets no back-end here.
        if (d.serial && d.monitor) {
            device_config_add(DEV_SERIAL, "mon:stdio");
        } else if (d.virtcon && d.monitor) {
            device_config_add(DEV_VIRTCON, "mon:stdio");
        } else {
            if (d.serial)
                device_config_add(DEV_SERIAL, "stdio");
            if (d.virtcon)
                device_config_add(DEV_VIRTCON, "stdio");
            // Reached with the monitor flag set only if serial and virtcon are both clear, so the
            // monitor has stdio to itself.
            if (d.monitor)
                monitor_option_add("stdio", "readline");
        }
        return;
    }
    if (d.serial)
        device_config_add(DEV_SERIAL, "vc:80Cx24C");
    if (d.parallel)
        device_config_add(DEV_PARALLEL, "vc:80Cx24C");
    if (d.monitor)
        monitor_option_add("vc:80Cx24C", "readline");
    if (d.virtcon)
        device_config_add(DEV_VIRTCON, "vc:80Cx24C");
}

// ---- NUMA ----

void numa_distribute()
{
    // Past this point the node count is at least 1, provided smp_cpus is too, which the division
    // and the modulo below rely on.
    if (settings.nb_numa_nodes <= 0)
        return;
    // More nodes than CPUs would leave some node without a CPU, so the surplus nodes are dropped
    // before memory is shared out.
    if (settings.nb_numa_nodes > settings.smp_cpus)
        settings.nb_numa_nodes = settings.smp_cpus;
    int i;
    // Finds the first node with an explicit size. One such node is enough to leave the sizes as
    // they were given; memory is shared out only if i reaches the node count.
    for (i = 0; i < settings.nb_numa_nodes && settings.numa_nodes[i].mem == 0; i++)
        ;
    if (i == settings.nb_numa_nodes) {
        // Equal shares in 8 MB units; the last node takes what is left.
        uint64_t used = 0;
        for (i = 0; i < settings.nb_numa_nodes - 1; i++) {
            // The mask clears the low 23 bits, rounding the share down to 8 MB. With 128 MB and 3
            // nodes, 42.67 MB becomes 40 MB for the first two, and the last gets 128 - 80 = 48 MB.
            // With 16 MB and 3 nodes the share rounds to 0 and the last node gets it all.
            settings.numa_nodes[i].mem = (uint64_t(settings.ram_size) / settings.nb_numa_nodes) & ~((1ULL << 23) - 1);
            used += settings.numa_nodes[i].mem;
        }
        settings.numa_nodes[i].mem = settings.ram_size - used;
    }
    // Same rule as for memory: a single explicit mask turns the automatic spread off.
    for (i = 0; i < settings.nb_numa_nodes && settings.numa_nodes[i].cpumask == 0; i++)
        ;
    if (i == settings.nb_numa_nodes) {
        // Deals CPUs out in turn: 5 CPUs on 2 nodes give node 0 CPUs 0, 2 and 4 (mask 0x15) and
        // node 1 CPUs 1 and 3 (mask 0xa). The mask has 64 bits, so CPUs from 64 on are in no mask.
        for (i = 0; i < settings.smp_cpus && i < 64; i++)
            settings.numa_nodes[i % settings.nb_numa_nodes].cpumask |= 1ULL << i;
    }
}

// Needs the CPU list, so it runs after the machine's init. If masks overlap, the highest-numbered
// node wins; a CPU in no mask keeps the node id it had.
void numa_assign_cpus()
{
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        for (int i = 0; i < settings.nb_numa_nodes; i++)
            if (cpu->cpu_number < 64 && (settings.numa_nodes[i].cpumask & (1ULL << cpu->cpu_number)))
                cpu->numa_node_id = i;
    }
}

// ---- daemon and privileges ----

static int daemon_status_fd = -1;

// Forks twice and returns only in the grandchild, which carries on with the start-up. The first
// process stays in the foreground until daemon_write_status or a pid file failure sends it a byte,
// so its exit status tells the caller how the start-up went.
static void daemon_start()
{
    int fds[2];
    if (pipe(fds) == -1)
        exit(1);
    pid_t pid = fork();
    // The foreground copy of the write end must be closed, or the read below would never see end
    // of file if the daemon died.
    if (pid > 0) {
        // The foreground process waits for the daemon's one status byte.
        close(fds[1]);
        uint8_t status;
        ssize_t len;
        do {
            len = read(fds[0], &status, 1);
        } while (len < 0 && errno == EINTR);
        // End of file without a byte means the daemon exited during start-up, so the foreground
        // process fails too.
        if (len != 1)
            exit(1);
        if (status == 1) {
            fprintf(stderr, "Could not acquire pidfile: %s\n", "another process holds it, or it cannot be created");
            exit(1);
        }
        exit(0);
    }
    if (pid < 0)
        exit(1);
    close(fds[0]);
    daemon_status_fd = fds[1];
    // Programs started later must not inherit the write end, since they would hold the pipe open
    // after the daemon is gone.
    fd_set_cloexec(daemon_status_fd);
    // The new session has no controlling terminal. The second fork leaves a process that does not
    // lead the session, so opening a terminal later cannot give it one.
    setsid();
    pid = fork();
    if (pid > 0)
        exit(0);
    if (pid < 0)
        exit(1);
    // New files lose group write and all access for others: a requested 0666 becomes 0640.
    umask(027);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
}

// Only for a daemonized run; otherwise daemon_status_fd is still -1, the write fails and the
// process exits.
static void daemon_write_status(uint8_t status)
{
    ssize_t len;
    do {
        len = write(daemon_status_fd, &status, 1);
    } while (len < 0 && errno == EINTR);
    if (len != 1)
        exit(1);
}

// The order matters. The user is looked up before chroot, while the system's user database is
// still in reach, and chroot and the group calls come before setuid, because they need the
// privileges that setuid gives up.
static void drop_privileges()
{
    struct passwd *pwd = nullptr;
    if (settings.run_as) {
        pwd = getpwnam(settings.run_as);
        if (!pwd) {
            fprintf(stderr, "User \"%s\" doesn't exist\n", settings.run_as);
            exit(1);
        }
    }
    if (settings.chroot_dir) {
        if (chroot(settings.chroot_dir) < 0) {
            fprintf(stderr, "chroot failed\n");
            exit(1);
        }
        // chroot leaves the working directory where it was, so without this step relative paths
        // would still lead outside the new root.
        if (chdir("/") < 0)
            exit(1);
    }
    if (pwd) {
        // Replaces the supplementary groups inherited from the starting user, which setgid alone
        // would leave in place.
        if (initgroups(pwd->pw_name, pwd->pw_gid) < 0) {
            fprintf(stderr, "Failed to initgroups(\"%s\", %d)\n", pwd->pw_name, int(pwd->pw_gid));
            exit(1);
        }
        if (setgid(pwd->pw_gid) < 0) {
            fprintf(stderr, "Failed to setgid(%d)\n", int(pwd->pw_gid));
            exit(1);
        }
        if (setuid(pwd->pw_uid) < 0) {
            fprintf(stderr, "Failed to setuid(%d)\n", int(pwd->pw_uid));
            exit(1);
        }
        // A check that must fail: if user id 0 can be taken back, the drop did not hold. It also
        // means that a -runas user whose id is 0 is refused.
        if (setuid(0) != -1) {
            fprintf(stderr, "Dropping privileges failed\n");
            exit(1);
        }
    }
}

// ---- display ----

[[noreturn]] static void startup_fail(const char *fmt, const char *arg = nullptr)
{
    // fmt may use one string conversion at most. A format without one simply ignores arg.
    fprintf(stderr, fmt, arg);
    exit(1);
}


static ClockTimer *nographic_timer;

// Re-arms itself on every tick. The clock is read again after the refresh, so a slow refresh
// delays the next tick instead of piling ticks up, and the interval is asked for afresh each time.
static void gui_refresh_tick(void *opaque)
{
    auto *hub = static_cast<DisplayHub *>(opaque);
    display_refresh(hub);
    timer_arm(hub->gui_timer, clock_read(rt_clock) + static_cast<int64_t>(display_refresh_interval(hub)));
}

// Draws nothing; its only effect is to keep a timer pending on rt_clock.
static void nographic_refresh_tick(void *)
{
    timer_arm(nographic_timer, clock_read(rt_clock) + 30);
}

// Runs after the machine's init and the -device options, so that a display they registered is
// used. The front-end starts first, then its listeners learn the surface size, then the timers
// start.
static void display_init()
{
    // With no display registered, a blank 640 by 480 surface gives the front-ends a hub to attach
    // to.
    if (!display_hubs) {
        auto *hub = mem_new_zeroed<DisplayHub>();
        hub->allocator = &default_surface_allocator;
        hub->surface = default_surface_allocator.create(640, 480);
        display_hub_register(hub);
    }
    DisplayHub *hub = display_hubs;
    if (settings.display_type == DT_DEFAULT)
        settings.display_type = DT_SDL;
    // A front-end that is not built stops the start-up rather than run unseen.
    switch (settings.display_type) {
    case DT_SDL: sdl_frontend_init(hub, settings.full_screen, settings.no_frame); break;
    case DT_CURSES: curses_frontend_init(hub); break;
    case DT_VNC:
        vnc_display_setup(hub);
        if (vnc_open_display(hub, settings.vnc_display) < 0)
            exit(1);
        break;
    default: break;
    }
    // Front-ends add their listeners during their own start, so this first resize has to come
    // after the switch.
    for (DisplayListener *l = hub->listeners; l; l = l->next)
        l->resize(hub);
    for (DisplayListener *l = hub->listeners; l; l = l->next) {
        // One timer serves the whole hub: the first listener with a refresh hook creates it, and
        // later ones find it set. It is armed for the current time, so the first tick is due at
        // once.
        if (l->refresh && !hub->gui_timer) {
            hub->gui_timer = timer_alloc(rt_clock, gui_refresh_tick, hub);
            timer_arm(hub->gui_timer, clock_read(rt_clock));
        }
    }
    if (settings.display_type == DT_VNC || settings.display_type == DT_NOGRAPHIC) {
        nographic_timer = timer_alloc(rt_clock, nographic_refresh_tick, nullptr);
        timer_arm(nographic_timer, clock_read(rt_clock));
    }
    vc_pending_complete(hub);
}

// ---- the start-up sequence ----

static int snapshot_drive(OptionSet *opts, void *)
{
    // Fills in a missing value only, so a drive with an explicit snapshot=off keeps it even when
    // snapshots are asked for globally.
    if (!orva_opt_get(opts, "snapshot"))
        orva_opt_set(opts, "snapshot", "on");
    return 0;
}

static int device_init_from_opts(OptionSet *opts, void *)
{
    return odev_device_add(opts) ? 0 : -1;
}

// Consumes what monitor_option_add stored. The chardev is looked up by label, so the chardev
// options must have been opened before this runs.
static int monitor_init_from_opts(OptionSet *opts, void *)
{
    const char *mode = orva_opt_get(opts, "mode");
    int flags;
    // A missing mode counts as "readline".
    if (!mode || !strcmp(mode, "readline"))
        flags = MONITOR_FLAG_LINE_EDITOR;
    else if (!strcmp(mode, "control"))
        flags = MONITOR_FLAG_CONTROL;
    else
        startup_fail("unknown monitor mode \"%s\"\n", mode);
    if (orva_opt_get_bool(opts, "default", 0))
        flags |= MONITOR_FLAG_DEFAULT;
    const char *label = orva_opt_get(opts, "chardev");
    CharDevice *chr = label ? chardev_find(label) : nullptr;
    if (!chr)
        startup_fail("chardev \"%s\" not found\n", label ? label : "");
    monitor_create(chr, flags);
    return 0;
}

void (*startup_main_loop)() = main_loop;

// Later steps read settings that earlier ones complete, so the order is part of the contract. A
// command line that ends the run returns 1, a failed step exits the process, and 0 is returned
// once the main loop ends.
int orva_main(int argc, char **argv)
{
    clocks_init();                                      // 1
    error_sink_push_stderr(stderr);                     // 2
    // A write to a closed socket or pipe then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);                           // 3
    // Machine types have to be registered before the default is looked up and before the command
    // line is parsed.
    module_init_run(MODULE_INIT_MACHINE);               // 4
    selected_machine = machine_find_default();
    if (cmdline_parse(argc, argv))                      // 5, 6
        return 1;

    if (!settings.data_dir) {                           // 7
        settings.data_dir = data_dir_find(argv[0]);
        if (!settings.data_dir)
            settings.data_dir = "/usr/local/share/orva";
    }

    if (settings.max_cpus == 0)                         // 8
        settings.max_cpus = settings.smp_cpus;
    if (selected_machine) {
        // A machine that states no limit counts as single-processor, so asking it for 2 CPUs is
        // refused below.
        if (selected_machine->max_cpus == 0)
            selected_machine->max_cpus = 1;
        if (settings.smp_cpus > selected_machine->max_cpus) {
            fprintf(stderr,
                    "Number of SMP cpus requested (%d), exceeds max cpus supported by machine `%s' (%d)\n",
                    settings.smp_cpus, selected_machine->name, selected_machine->max_cpus);
            exit(1);
        }
    }

    // Both passes and the machine's own refusals must be finished before step 11 turns the
    // remaining flags into back-ends.
    orva_opts_foreach(&orva_device_opts, device_defaults_clear, nullptr, 0); // 9
    orva_opts_foreach(&orva_global_opts, device_defaults_clear, nullptr, 0);
    if (selected_machine)                               // 10
        machine_clear_defaults(selected_machine);
    startup_add_default_backends();                     // 11
    if (settings.device_defaults.vga)                   // 12
        settings.vga_interface_type = VGA_CIRRUS;

    // Comes after step 11, which may have added the default monitor's back-end, and before the
    // daemon forks, so a failure here still ends the foreground process directly.
    if (orva_opts_foreach(&orva_chardev_opts, chardev_init_from_opts, nullptr, 1) != 0) // 13
        exit(1);

    if (settings.daemonize)                             // 14
        daemon_start();
    // After the forks, so the process that goes on running is the one that creates the pid file. A
    // daemon reports failure by status byte 1 and leaves the message to the foreground process.
    if (settings.pid_file && pidfile_create(settings.pid_file) != 0) { // 15
        if (settings.daemonize) {
            uint8_t status = 1;
            (void)!write(daemon_status_fd, &status, 1);
            exit(1);
        }
        startup_fail("Could not acquire pid file: %s\n", strerror(errno));
    }
    if (event_notify_init() != 0)                       // 16
        startup_fail("orva_init_main_loop failed\n");

    if (!settings.kernel_filename) {                    // 17
        // An empty string stands for no -append, so kernel_cmdline must never be null here.
        if (*settings.kernel_cmdline)
            startup_fail("-append only allowed with -kernel option\n");
        if (settings.initrd_filename)
            startup_fail("-initrd only allowed with -kernel option\n");
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);                // 18
    // Kept after daemon_start because a forked child does not inherit its parent's POSIX timers.
    if (alarm_timer_init() < 0)                         // 19
        startup_fail("could not initialize alarm timer\n");
    // A negative shift selects the adaptive mode; a fixed shift needs no start-up here.
    if (icount_mode && icount_time_shift < 0)           // 20
        icount_start_adaptive();
    if (net_init_clients_from_options() < 0)            // 21
        exit(1);
    if (device_config_foreach(DEV_BT, bt_option_parse) != 0) // 22
        exit(1);
    // The default of 128 MB must be settled before the code buffer is sized and before
    // numa_distribute divides the memory.
    if (settings.ram_size == 0)                         // 23
        settings.ram_size = 128u << 20;

    // The board allocates RAM later, so the engine's own default would size the code buffer
    // for no RAM at all (its 1 MiB minimum, flushed hundreds of times in a Linux boot).
    unsigned long tb_bytes = static_cast<unsigned long>(settings.tb_size_mb) << 20;
    exec_engine_init(tb_code_buffer_size(tb_bytes, settings.ram_size)); // 24
    bdrv_init_restricted();
    block_migration_register();

    // Default drives are only added as options here, ahead of steps 26 and 27, so the global
    // snapshot setting covers them and they are created along with the user's own.
    if (settings.device_defaults.cdrom)                 // 25
        drive_add(nullptr, "index=2,media=cdrom");
    if (settings.device_defaults.floppy)
        drive_add(nullptr, "index=%d,if=floppy", 0);
    if (settings.device_defaults.sdcard)
        drive_add(nullptr, "index=0,if=sd");
    if (settings.snapshot_all)                          // 26
        orva_opts_foreach(&orva_drive_opts, snapshot_drive, nullptr, 0);
    if (orva_opts_foreach(&orva_drive_opts, drive_init_from_opts, selected_machine, 1) != 0) // 27
        exit(1);
    mux_commit_drives = drive_commit_all;

    vmstate_register_description(0, &vmstate_timers, &timers_state); // 28
    ram_section_register();
    numa_distribute();                                  // 29

    // The back-end tables must be filled before the machine's init, because the board reads them.
    if (device_config_foreach(DEV_SERIAL, serial_open) < 0 ||       // 30
        device_config_foreach(DEV_PARALLEL, parallel_open) < 0 ||
        device_config_foreach(DEV_VIRTCON, virtcon_open) < 0)
        exit(1);
    module_init_run(MODULE_INIT_DEVICE);                // 31
    if (settings.watchdog_model) {                      // 32
        int r = watchdog_model_select(settings.watchdog_model);
        // A result of 1 exits with failure and a larger one with success; zero or less lets the
        // start-up go on.
        if (r > 0)
            exit(r == 1 ? 1 : 0);
    }
    if (selected_machine && selected_machine->compat_props) // 33
        odev_global_prop_add_list(selected_machine->compat_props);
    if (config_add_globals() != 0)
        exit(1);

    if (!selected_machine)                              // 34
        startup_fail("orva: no machine type is built in, so there is no machine to run\n");
    selected_machine->init(settings);
    signals_install_termination();                      // 35
    // The CPUs exist only once the machine's init has run.
    numa_assign_cpus();                                 // 36
    current_machine = selected_machine;                 // 37
    if (settings.usb_enabled && device_config_foreach(DEV_USB, usb_option_add) < 0) // 38
        exit(1);
    bt_devices_create();   // after the USB devices: a keyboard needs the USB bus
    // -device options come after the board, whose buses they plug into.
    if (orva_opts_foreach(&orva_device_opts, device_init_from_opts, nullptr, 1) != 0) // 39
        exit(1);
    net_warn_unconnected_clients();                     // 40
    display_init();                                     // 41, 42
    if (orva_opts_foreach(&orva_mon_opts, monitor_init_from_opts, nullptr, 1) != 0) // 43
        exit(1);
    if (settings.gdbstub_dev && gdb_stub_start(settings.gdbstub_dev) < 0) // 44
        startup_fail("orva: could not open gdbserver on device '%s'\n", settings.gdbstub_dev);
    odev_mark_machine_created();                        // 45
    if (rom_finalize() != 0)
        startup_fail("rom loading failed\n");
    reset_handlers_run();                               // 46
    cmdline_boot_once_arm();

    // Loaded after the reset handlers, which would otherwise overwrite the restored state. If
    // loading fails, autostart is cleared and the guest stays stopped instead of booting from
    // reset.
    if (settings.loadvm_tag && loadvm_snapshot(nullptr, settings.loadvm_tag) < 0) // 47
        settings.autostart = 0;
    // An incoming migration takes precedence over autostart: the guest is not started here, since
    // its state has yet to arrive.
    if (settings.incoming_uri)
        migration_listen_incoming(settings.incoming_uri);
    else if (settings.autostart)
        vm_start();

    int null_fd = -1;
    if (settings.daemonize) {                           // 48
        // Only now does the foreground process exit with 0. Until the directory change below,
        // relative paths still resolve from where the program was started.
        daemon_write_status(0);
        if (chdir("/") < 0)
            exit(1);
        do {
            // Opened before privileges are dropped, because /dev/null may not exist inside the
            // chroot directory.
            null_fd = open_cloexec("/dev/null", O_RDWR);
        } while (null_fd < 0 && errno == EINTR);
        if (null_fd < 0)
            exit(1);
    }
    drop_privileges();                                  // 49
    if (settings.daemonize) {                           // 50
        // Standard error is replaced only after drop_privileges, so its messages still reach the
        // original stream.
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }

    // An indirect call, so a harness can set the pointer beforehand and drive the built machine
    // itself. The two clean-up calls run only if it returns.
    startup_main_loop();                                // 51
    alarm_timer_quit();
    net_delete_all_clients();
    return 0;
}
