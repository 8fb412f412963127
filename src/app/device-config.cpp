// Deferred devices, the serial/parallel/virtio-console back-end tables and the monitor options.
#include "app/device-config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/option.h"

// One list holds the entries of all kinds. It starts null as a static, and walking it removes
// nothing, so a kind can be walked again with the same result.
static DeviceConfig *device_configs;

void device_config_add(DeviceConfigKind type, const char *cmdline)
{
    auto *conf = mem_new_zeroed<DeviceConfig>();
    conf->type = type;
    conf->cmdline = cmdline;
    // pp holds the address of the link to fill: the head for an empty list, otherwise the last
    // entry's next. The zeroed entry's own null next then ends the list.
    DeviceConfig **pp = &device_configs;
    while (*pp)
        pp = &(*pp)->next;
    *pp = conf;
}

int device_config_foreach(DeviceConfigKind type, int (*func)(const char *cmdline))
{
    for (DeviceConfig *conf = device_configs; conf; conf = conf->next) {
        if (conf->type != type)
            continue;
        // The walk stops at the first non-zero result, so later entries of that kind are not tried
        // after a failure.
        int rc = func(conf->cmdline);
        if (rc)
            return rc;
    }
    return 0;
}

namespace {
// label and open_fail are used as printf formats: label must take one int, open_fail two strings.
// count is both the number of open entries and the index of the next one, so it stays within 0 to
// max.
struct BackendTable {
    CharDevice **hds;
    int max;
    int count;
    const char *label;     // "serial%d" and the like
    const char *too_many;  // message when the table is full
    const char *open_fail; // message with the argument and the system error
};

BackendTable serial_table = {serial_chardevs, MAX_SERIAL_PORTS, 0, "serial%d", "orva: too many serial ports\n",
                             "orva: could not open serial device '%s': %s\n"};
BackendTable parallel_table = {parallel_chardevs, MAX_PARALLEL_PORTS, 0, "parallel%d",
                               "orva: too many parallel ports\n", "orva: could not open parallel device '%s': %s\n"};
BackendTable virtcon_table = {virtcon_chardevs, MAX_VIRTIO_CONSOLES, 0, "virtcon%d", "orva: too many virtio consoles\n",
                              "orva: could not open virtio console '%s': %s\n"};

int backend_open(BackendTable *t, const char *devname)
{
    // "none" takes no entry: the next argument of the same kind gets that port.
    if (!strcmp(devname, "none"))
        return 0;
    if (t->count == t->max) {
        fprintf(stderr, "%s", t->too_many);
        exit(1);
    }
    char label[32];
    snprintf(label, sizeof label, t->label, t->count);
    // Cleared so that the message below cannot show an error left by an earlier call.
    errno = 0;
    t->hds[t->count] = chardev_open(label, devname, nullptr);
    if (!t->hds[t->count]) {
        fprintf(stderr, t->open_fail, devname, strerror(errno));
        return -1;
    }
    // Counted only after a successful open. With "none", "stdio", "null" as serial arguments,
    // stdio becomes serial0 and null becomes serial1.
    t->count++;
    return 0;
}
} // namespace

int serial_open(const char *devname)
{
    return backend_open(&serial_table, devname);
}

int parallel_open(const char *devname)
{
    return backend_open(&parallel_table, devname);
}

int virtcon_open(const char *devname)
{
    return backend_open(&virtcon_table, devname);
}

static int monitor_device_index;

void monitor_option_add(const char *arg, const char *mode)
{
    char label[32];
    const char *id;
    // Read before the index moves on: the first monitor added is the default one and is labelled
    // "monitor", the second "monitor1". A "chardev:" argument uses up an index too.
    bool is_default = monitor_device_index == 0;
    if (str_skip_prefix(arg, "chardev:", &id)) {
        str_copy_bounded(label, sizeof label, id);
    } else {
        if (is_default)
            snprintf(label, sizeof label, "monitor");
        else
            snprintf(label, sizeof label, "monitor%d", monitor_device_index);
        if (!chardev_parse_legacy(label, arg)) {
            fprintf(stderr, "parse error: %s\n", arg);
            exit(1);
        }
    }
    // The label doubles as the option set's id, so naming one chardev for two monitors ends here.
    OptionSet *opts = orva_opts_create(&orva_mon_opts, label, 1);
    if (!opts) {
        fprintf(stderr, "duplicate chardev: %s\n", label);
        exit(1);
    }
    orva_opt_set(opts, "mode", mode);
    orva_opt_set(opts, "chardev", label);
    if (is_default)
        orva_opt_set(opts, "default", "on");
    monitor_device_index++;
}

int chardev_init_from_opts(OptionSet *opts, void *)
{
    return chardev_open_opts(opts, nullptr) ? 0 : -1;
}
