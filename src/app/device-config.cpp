// Deferred devices, the serial/parallel/virtio-console back-end tables and the monitor options.
// USB devices (-usbdevice, usb_add, usb_del) and the -bt option with its HCI table.
#include "app/device-config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "json/odict.h"
#include "core/option.h"
#include "app/startup.h"
#include "hw/bt/bt.h"
#include "hw/usb/usb.h"
#include "monitor/monitor.h"

static DeviceConfig *device_configs;

void device_config_add(DeviceConfigKind type, const char *cmdline)
{
    auto *conf = mem_new_zeroed<DeviceConfig>();
    conf->type = type;
    conf->cmdline = cmdline;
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
        int rc = func(conf->cmdline);
        if (rc)
            return rc;
    }
    return 0;
}

namespace {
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
    errno = 0;
    t->hds[t->count] = chardev_open(label, devname, nullptr);
    if (!t->hds[t->count]) {
        fprintf(stderr, t->open_fail, devname, strerror(errno));
        return -1;
    }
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

// ---- USB devices ----

int usb_device_add_by_name(const char *devname, int)
{
    if (!usb_enabled)
        return -1;
    // "host:" names are the "usb-host" kind's legacy name, parsed there.
    if (usb_legacy_device_add(devname))
        return 0;
    USBDeviceState *dev = nullptr;
    const char *rest;
    if (!strcmp(devname, "bt") || str_skip_prefix(devname, "bt:", &rest)) {
        // Without a controller the name fails like an unknown one, as the legacy names do.
        if (!usb_bus_find(-1))
            return -1;
        BtHciInterface *hci = !strcmp(devname, "bt") ? bt_hci_create(bt_scatternet_find(0)) : bt_hci_from_spec(rest);
        if (hci)
            dev = usb_bt_dongle_create(hci);
    } else {
        return -1;
    }
    return dev ? 0 : -1;
}

int usb_option_add(const char *name)
{
    int ret = usb_device_add_by_name(name, 0);
    if (ret < 0)
        fprintf(stderr, "orva: could not add USB device '%s'\n", name);
    return ret;
}

void do_usb_add(Monitor *, const ODict *args)
{
    const char *devname = odict_get_string(args, "devname");
    if (usb_device_add_by_name(devname, 1) < 0)
        orva_error("could not add USB device '%s'\n", devname);
}

static int usb_device_del(const char *devname)
{
    const char *rest;
    if (str_skip_prefix(devname, "host:", &rest))
        return usb_host_close_by_name(rest);
    if (!usb_enabled)
        return -1;
    const char *dot = strchr(devname, '.');
    if (!dot)
        return -1;
    int bus = (int)strtoul(devname, nullptr, 0);
    int addr = (int)strtoul(dot + 1, nullptr, 0);
    return usb_delete_by_address(bus, addr);
}

void do_usb_del(Monitor *, const ODict *args)
{
    const char *devname = odict_get_string(args, "devname");
    if (usb_device_del(devname) < 0)
        orva_error("could not delete USB device '%s'\n", devname);
}

// ---- Bluetooth ----

namespace {

constexpr int MAX_BT_HCIS = 8;   // HCIs that -bt hci may create

BtScatternet *scatternets;   // creation order
BtHciInterface *hci_table[MAX_BT_HCIS];
int hci_count, hci_handed_out;
// The -bt device: keyboards, created once the USB devices exist (they need a USB bus).
std::vector<BtScatternet *> deferred_keyboards;

int null_hci_bdaddr_set(BtHciInterface *, const uint8_t *) { return -95; }
void null_hci_send(BtHciInterface *, const uint8_t *, int) {}
BtHciInterface null_hci = {null_hci_bdaddr_set, null_hci_send, null_hci_send, null_hci_send, nullptr, nullptr, nullptr};

// A number in any base that must end the text; false when characters follow it.
bool parse_vlan(const char *text, int *vlan)
{
    char *end;
    *vlan = (int)strtol(text, &end, 0);
    return *end == 0;
}

} // namespace

BtScatternet *bt_scatternet_find(int id)
{
    BtScatternet **p = &scatternets;
    for (; *p; p = &(*p)->next)
        if ((*p)->vlan_id == id)
            return *p;
    auto *net = mem_new_zeroed<BtScatternet>();
    net->vlan_id = id;
    *p = net;
    return net;
}

BtHciInterface *bt_next_hci()
{
    if (hci_handed_out < hci_count)
        return hci_table[hci_handed_out++];
    return &null_hci;
}

BtHciInterface *bt_hci_from_spec(const char *str)
{
    const char *rest;
    if (!strcmp(str, "null"))
        return &null_hci;
    if (!strcmp(str, "host") || str_skip_prefix(str, "host:", &rest))
        return bt_host_hci_open(!strcmp(str, "host") ? "hci0" : rest);
    if (str_skip_prefix(str, "hci", &rest)) {
        const char *num;
        int vlan = 0;
        if (!*rest || (str_skip_prefix(rest, ",vlan=", &num) && parse_vlan(num, &vlan)))
            return bt_hci_create(bt_scatternet_find(vlan));
    }
    fprintf(stderr, "orva: Unknown bluetooth HCI `%s'.\n", str);
    return nullptr;
}

static int bt_hci_parse(const char *str)
{
    if (hci_count == MAX_BT_HCIS) {
        fprintf(stderr, "orva: Too many bluetooth HCIs (max %i).\n", MAX_BT_HCIS);
        return -1;
    }
    BtHciInterface *hci = bt_hci_from_spec(str);
    if (!hci)
        return -1;
    uint8_t bdaddr[6] = {0x52, 0x54, 0x00, 0x12, 0x34, (uint8_t)(0x56 + hci_count)};
    hci->bdaddr_set(hci, bdaddr);
    hci_table[hci_count++] = hci;
    return 0;
}

static int bt_vhci_add(int vlan_id)
{
    BtScatternet *net = bt_scatternet_find(vlan_id);
    if (!net->slaves)
        fprintf(stderr, "orva: warning: adding a VHCI to an empty scatternet %i\n", vlan_id);
    bt_vhci_attach(bt_hci_create(net));
    return 0;
}

static int bt_device_add(const char *opt)
{
    char devname[10];
    const char *vlan_text = strstr(opt, ",vlan=");
    size_t len = vlan_text ? (size_t)(vlan_text - opt) : strlen(opt);
    str_copy_bounded(devname, sizeof devname, std::string(opt, len).c_str());
    int vlan_id = 0;
    if (vlan_text && !parse_vlan(vlan_text + 6, &vlan_id)) {
        fprintf(stderr, "orva: unrecognised bluetooth vlan Id\n");
        return -1;
    }
    BtScatternet *net = bt_scatternet_find(vlan_id);
    if (!net->slaves)
        fprintf(stderr, "orva: warning: adding a slave device to an empty scatternet %i\n", vlan_id);
    if (!strcmp(devname, "keyboard")) {
        deferred_keyboards.push_back(net);
        return 0;
    }
    fprintf(stderr, "orva: unsupported bluetooth device `%s'\n", devname);
    return -1;
}

void bt_devices_create()
{
    for (BtScatternet *net : deferred_keyboards)
        bt_keyboard_create(net);
    deferred_keyboards.clear();
}

int bt_option_parse(const char *str)
{
    const char *rest;
    if (str_skip_prefix(str, "hci", &rest) && (!*rest || *rest == ',')) {
        const char *spec = str;
        if (*rest == ',' && !str_skip_prefix(rest, ",vlan=", nullptr))
            spec = rest + 1;
        return bt_hci_parse(spec) != 0;
    }
    if (str_skip_prefix(str, "vhci", &rest)) {
        if (!*rest)
            return bt_vhci_add(0) != 0;
        const char *num;
        if (str_skip_prefix(rest, ",vlan=", &num)) {
            int vlan;
            if (!parse_vlan(num, &vlan)) {
                fprintf(stderr, "orva: bad scatternet '%s'\n", num);
                return 1;
            }
            return bt_vhci_add(vlan) != 0;
        }
        if (*rest == ',') {
            fprintf(stderr, "orva: bad parameter '%s'\n", rest + 1);
            return 1;
        }
    } else if (str_skip_prefix(str, "device:", &rest)) {
        return bt_device_add(rest) != 0;
    }
    fprintf(stderr, "orva: bad bluetooth parameter '%s'\n", str);
    return 1;
}
