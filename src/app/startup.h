// Start-up: the settings the command line fills and the start-up sequence consumes, the machine
// type list, the default-device flags, the NUMA distribution and the display step.
#pragma once

#include <cstdint>

struct OptionSet;
struct X86CPUState;
struct GlobalPropertyDefault;

using MachineInitOperation = void (*)(uint32_t ram_size, const char *boot_order, const char *kernel_filename,
                                      const char *kernel_cmdline, const char *initrd_filename,
                                      const char *cpu_model);

struct MachineType {
    const char *name;
    const char *alias;
    const char *desc;
    MachineInitOperation init;
    int use_scsi;   // drives without "if=" default to SCSI
    int max_cpus;   // 0 taken as 1
    unsigned no_serial : 1, no_parallel : 1, use_virtcon : 1, no_vga : 1, no_floppy : 1, no_cdrom : 1,
        no_sdcard : 1;
    int is_default;
    GlobalPropertyDefault *compat_props; // null-ended, or none
    MachineType *next;
};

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

// startup.cpp: machine types.
extern MachineType *first_machine;
extern MachineType *selected_machine; // the -M choice (start: the default machine)
extern MachineType *current_machine;  // the machine being run, from step 37 on
int machine_type_register(MachineType *m);
MachineType *machine_find_default();

// startup.cpp: settings, in their initial values until the command line changes them.
extern uint32_t ram_size; // bytes; 0 until defaulted to 128 MB
extern char boot_order[BOOT_ORDER_MAX + 1];
extern int autostart;
extern int smp_cpus, max_cpus; // smp_cores, smp_threads: core/run-state.h
extern int nb_numa_nodes;
extern NumaNode numa_nodes[MAX_NODES];
extern const char *kernel_filename, *initrd_filename, *kernel_cmdline, *cpu_model;
extern const char *pid_file, *gdbstub_dev, *loadvm_tag, *incoming_uri, *chroot_dir, *run_as;
extern int snapshot_all;
extern int tb_size_mb;
extern DisplayType display_type;
extern const char *vnc_display;
extern VgaInterfaceType vga_interface_type;
extern int vga_retrace_method; // 0 dumb, 1 precise
extern int full_screen, no_frame, alt_grab, ctrl_grab, no_quit, cursor_hide; // graphic_rotate: core/input.h
extern int daemonize;
extern int usb_enabled;
extern const char *watchdog_model;
extern const char *data_dir;
extern DeviceDefaults device_defaults;
extern const char *keyboard_layout;
extern const char *guest_name;
extern int singlestep; // the translator ends every block after one instruction
extern int win2k_hack, rtc_td_hack, fd_bootchk, acpi_enabled, no_hpet, boot_menu;
extern const char *bios_name;
extern const char *option_rom[MAX_OPTION_ROMS];
extern int nb_option_roms;
extern OptionSet *hda_opts;    // the hard-disk-0 option set that -hdachs amends

// startup.cpp: start-up steps.
int device_defaults_clear(OptionSet *opts, void *opaque);
// Step 11: the deferred back-ends and monitor of the defaults still standing.
void startup_add_default_backends();
void numa_distribute();
void numa_assign_cpus();
int orva_main(int argc, char **argv);
