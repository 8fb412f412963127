// Deferred devices and back-end options: -usbdevice, -bt, -serial, -parallel and -virtioconsole
// arguments kept in command-line order until start-up can create them, the back-end tables the
// board reads, the monitor options, and the option-set callbacks start-up runs.
#pragma once

struct OptionSet;

enum DeviceConfigKind {
    DEV_USB = 0,
    DEV_BT = 1,
    DEV_SERIAL = 2,
    DEV_PARALLEL = 3,
    DEV_VIRTCON = 4,
};

struct DeviceConfig {
    DeviceConfigKind type;
    const char *cmdline; // the option's argument, not copied
    DeviceConfig *next;
};

// device-config.cpp (the back-end tables are those of chardev/chardev.h)
void device_config_add(DeviceConfigKind type, const char *cmdline);
// Runs func over the entries of one kind in order; returns the first non-zero result.
int device_config_foreach(DeviceConfigKind type, int (*func)(const char *cmdline));
int serial_open(const char *devname);
int parallel_open(const char *devname);
int virtcon_open(const char *devname);
void monitor_option_add(const char *arg, const char *mode);
int chardev_init_from_opts(OptionSet *opts, void *opaque);
