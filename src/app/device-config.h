// Deferred devices and back-end options: -usbdevice, -bt, -serial, -parallel and -virtioconsole
// arguments kept in command-line order until start-up can create them, the back-end tables the
// board reads, the monitor options, and the option-set callbacks start-up runs.
#pragma once

struct BtHciInterface;
struct BtScatternet;
struct CharDevice;
struct Monitor;
struct ODict;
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

// device-config.cpp (the back-end tables are those of core/chardev.h)
void device_config_add(DeviceConfigKind type, const char *cmdline);
// Runs func over the entries of one kind in order; returns the first non-zero result.
int device_config_foreach(DeviceConfigKind type, int (*func)(const char *cmdline));
int serial_open(const char *devname);
int parallel_open(const char *devname);
int virtcon_open(const char *devname);
void monitor_option_add(const char *arg, const char *mode);
int chardev_init_from_opts(OptionSet *opts, void *opaque);
int usb_device_add_by_name(const char *devname, int hotplug);
int usb_option_add(const char *name);
// Monitor commands usb_add and usb_del with the argument "devname".
void do_usb_add(Monitor *mon, const ODict *args);
void do_usb_del(Monitor *mon, const ODict *args);
// -bt: 0 on success, non-zero on failure.
int bt_option_parse(const char *text);
BtHciInterface *bt_hci_from_spec(const char *spec);
// The -bt hci controllers in creation order, then the null controller.
BtHciInterface *bt_next_hci();
// Creates the -bt devices parsed by bt_option_parse, in command-line order; they need the USB bus.
void bt_devices_create();
// The scatternet with that number, created on first use.
BtScatternet *bt_scatternet_find(int id);
