// The start-up settings: one record that the command line and configuration files fill
// (src/app) before the machine is built, and that the board, the devices and the front-ends
// read. Its initial values are the ones in force before the command line is read.
#pragma once

#include <cstdint>

enum DisplayType {
    DT_DEFAULT = 0,
    DT_CURSES = 1,
    DT_SDL = 2,
    DT_VNC = 3,
    DT_NOGRAPHIC = 4,
};

enum VgaInterfaceType {
    VGA_NONE = 0,
    VGA_STD = 1,
    VGA_CIRRUS = 2,
    VGA_VMWARE = 3,
    VGA_XENFB = 4,
};

struct NumaNode {
    uint64_t mem;     // bytes
    uint64_t cpumask; // bit i: CPU i
};

enum { MAX_NODES = 64, MAX_OPTION_ROMS = 16, BOOT_ORDER_MAX = 32 };

// The default devices and back-ends that an explicit option or the machine can turn off.
struct DeviceDefaults {
    int serial, parallel, virtcon, monitor, vga, floppy, cdrom, sdcard, net;
};

struct Settings {
    // The machine: -m, -smp, -numa, -cpu, -boot, -S.
    uint32_t ram_size = 0; // bytes; 0 until start-up makes it 128 MB
    int smp_cpus = 1, max_cpus = 0;
    int smp_cores = 1;   // cores per socket
    int smp_threads = 1; // threads per core
    int nb_numa_nodes = 0;
    NumaNode numa_nodes[MAX_NODES] = {};
    const char *cpu_model = nullptr;
    char boot_order[BOOT_ORDER_MAX + 1] = "cad";
    int boot_menu = 0;
    int autostart = 1;
    // What it boots: -kernel, -append, -initrd, -bios, -option-rom (the board appends to the list).
    const char *kernel_filename = nullptr, *initrd_filename = nullptr, *kernel_cmdline = "";
    const char *bios_name = nullptr;
    const char *option_rom[MAX_OPTION_ROMS] = {};
    int nb_option_roms = 0;
    // Board switches: -no-fd-bootchk, -no-acpi, -no-hpet, -usb, -vga, -watchdog.
    int fd_bootchk = 1, acpi_enabled = 1, no_hpet = 0;
    int usb_enabled = 0;
    VgaInterfaceType vga_interface_type = VGA_NONE;
    int vga_retrace_method = 0; // 0 dumb, 1 precise
    int win2k_hack = 0, rtc_td_hack = 0;
    const char *watchdog_model = nullptr;
    DeviceDefaults device_defaults = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Running: -singlestep (the translator ends every block after one instruction), -tb-size,
    // -snapshot, -no-shutdown (the first shutdown request only stops the machine), -no-reboot
    // (reset requests become shutdown requests).
    int singlestep = 0;
    int tb_size_mb = 0;
    int snapshot_all = 0;
    int no_shutdown = 0, no_reboot = 0;
    // Display and input: -nographic, -curses, -sdl, -vnc and the SDL window's switches, -k, -name.
    DisplayType display_type = DT_DEFAULT;
    const char *vnc_display = nullptr;
    int full_screen = 0, no_frame = 0, alt_grab = 0, ctrl_grab = 0, no_quit = 0, cursor_hide = 1;
    const char *keyboard_layout = nullptr;
    const char *guest_name = nullptr;
    // The process: -L (found beside the executable when not given), -pidfile, -daemonize,
    // -chroot, -runas, -gdb, -loadvm, -incoming.
    const char *data_dir = nullptr;
    const char *pid_file = nullptr;
    int daemonize = 0;
    const char *chroot_dir = nullptr, *run_as = nullptr;
    const char *gdbstub_dev = nullptr, *loadvm_tag = nullptr, *incoming_uri = nullptr;
};

// settings.cpp
extern Settings settings;
