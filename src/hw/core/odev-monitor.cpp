// Devices from "device" option sets ("-device", "device_add"), bus paths, searches over the
// device tree, the "device_del" command and the "otree" and "odm" listings, and the helpers
// that hand legacy back-end configuration (NIC slots, drives, character devices) to devices.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block/drive.h"
#include "chardev/chardev.h"
#include "core/error.h"
#include "core/option.h"
#include "hw/core/odev.h"
#include "json/odict.h"
#include "json/oerror.h"
#include "monitor/monitor-io.h"
#include "net/net.h"

namespace {

// A text of at most 256 bytes built piece by piece; each piece goes in only as far as it fits.
struct BoundedText {
    char buf[256];
    size_t len = 0;

    BoundedText() { buf[0] = '\0'; }
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len >= sizeof(buf) - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = std::min(len + static_cast<size_t>(n), sizeof(buf) - 1);
    }
};

}  // namespace

void odev_kind_describe(const DeviceKind *kind, char *out, size_t len)
{
    BoundedText t;
    t.add("name \"%s\", bus %s", kind->name, kind->bus_info ? kind->bus_info->name : "<none>");
    if (kind->alias)
        t.add(", alias \"%s\"", kind->alias);
    if (kind->desc)
        t.add(", desc \"%s\"", kind->desc);
    if (kind->no_user)
        t.add(", no-user");
    snprintf(out, len, "%s", t.buf);
}

DeviceBus *odev_bus_find(DeviceBus *bus, const char *name, const BusKind *kind)
{
    if ((!name || !strcmp(bus->name, name)) && (!kind || bus->info == kind))
        return bus;
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling)
        for (DeviceBus *child = dev->child_bus; child; child = child->sibling)
            if (DeviceBus *found = odev_bus_find(child, name, kind))
                return found;
    return nullptr;
}

DeviceState *odev_find_by_id(DeviceBus *bus, const char *id)
{
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling) {
        if (dev->id && !strcmp(dev->id, id))
            return dev;
        for (DeviceBus *child = dev->child_bus; child; child = child->sibling)
            if (DeviceState *found = odev_find_by_id(child, id))
                return found;
    }
    return nullptr;
}

static DeviceState *bus_find_device(DeviceBus *bus, const char *elem)
{
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling)
        if (dev->id && !strcmp(dev->id, elem))
            return dev;
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling)
        if (!strcmp(dev->info->name, elem))
            return dev;
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling)
        if (dev->info->alias && !strcmp(dev->info->alias, elem))
            return dev;
    return nullptr;
}

static void list_bus_devices(BoundedText &t, DeviceBus *bus)
{
    t.add("devices at \"%s\":", bus->name);
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling) {
        t.add("%s\"%s\"", dev == bus->children ? " " : ", ", dev->info->name);
        if (dev->id)
            t.add("/\"%s\"", dev->id);
    }
}

static void list_child_buses(BoundedText &t, DeviceState *dev)
{
    t.add("child busses at \"%s\":", dev->id ? dev->id : dev->info->name);
    for (DeviceBus *child = dev->child_bus; child; child = child->sibling)
        t.add("%s\"%s\"", child == dev->child_bus ? " " : ", ", child->name);
}

// Resolves a "bus" value; null after reporting the specific failure.
static DeviceBus *odev_bus_from_path(const char *path)
{
    char elem[128];
    int pos = 0, len = 0;
    DeviceBus *bus;

    if (path[0] == '/') {
        bus = odev_main_system_bus();
    } else {
        if (sscanf(path, "%127[^/]%n", elem, &len) != 1) {
            orva_error("path parse error (\"%s\")\n", path);
            return nullptr;
        }
        bus = odev_bus_find(odev_main_system_bus(), elem, nullptr);
        if (!bus) {
            orva_error("bus \"%s\" not found\n", elem);
            return nullptr;
        }
        pos = len;
    }

    // The next "/element" of the path into elem; false after reporting where it failed.
    auto scan_element = [&]() {
        if (sscanf(path + pos, "/%127[^/]%n", elem, &len) != 1) {
            orva_error("path parse error (\"%s\" pos %d)\n", path, pos);
            return false;
        }
        pos += len;
        return true;
    };

    while (path[pos] != '\0') {
        if (!scan_element())
            return nullptr;
        DeviceState *dev = bus_find_device(bus, elem);
        if (!dev) {
            BoundedText t;
            list_bus_devices(t, bus);
            orva_error("device \"%s\" not found\n%s\n", elem, t.buf);
            return nullptr;
        }
        if (path[pos] == '\0') {
            if (dev->num_child_bus == 0) {
                orva_error("device has no child bus (%s)\n", path);
                return nullptr;
            }
            if (dev->num_child_bus > 1) {
                BoundedText t;
                list_child_buses(t, dev);
                orva_error("device has multiple child busses (%s)\n%s\n", path, t.buf);
                return nullptr;
            }
            return dev->child_bus;
        }
        if (!scan_element())
            return nullptr;
        DeviceBus *child = odev_find_child_bus(dev, elem);
        if (!child) {
            BoundedText t;
            list_child_buses(t, dev);
            orva_error("child bus \"%s\" not found\n%s\n", elem, t.buf);
            return nullptr;
        }
        bus = child;
    }
    return bus;
}

namespace {
struct PropApply {
    DeviceState *dev;
};
}  // namespace

static int odev_apply_option(const char *name, const char *value, void *opaque)
{
    DeviceState *dev = static_cast<PropApply *>(opaque)->dev;
    if (!strcmp(name, "driver") || !strcmp(name, "bus"))
        return 0;
    if (odev_prop_parse(dev, name, value ? value : "") != 0) {
        orva_error("can't set property \"%s\" to \"%s\" for \"%s\"\n", name, value ? value : "", dev->info->name);
        return -1;
    }
    return 0;
}

DeviceState *odev_device_add(OptionSet *opts)
{
    const char *driver = orva_opt_get(opts, "driver");
    if (!driver) {
        orva_error("-device: no driver specified\n");
        return nullptr;
    }
    if (!strcmp(driver, "?")) {
        char line[256];
        for (DeviceKind *k = odev_kind_list(); k; k = k->next) {
            odev_kind_describe(k, line, sizeof(line));
            orva_error("%s\n", line);
        }
        // At start-up the listing ends the program like every other "?" listing.
        if (!odev_machine_created())
            exit(0);
        return nullptr;
    }

    DeviceKind *kind = odev_find_kind(driver);
    if (!kind) {
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_DEVICE_NOT_FOUND, driver);
        return nullptr;
    }
    if (kind->no_user) {
        orva_error("device \"%s\" can't be added via command line\n", kind->name);
        return nullptr;
    }

    const char *path = orva_opt_get(opts, "bus");
    DeviceBus *bus;
    if (path) {
        bus = odev_bus_from_path(path);
        if (bus && bus->info != kind->bus_info)
            bus = nullptr;  // a bus of another kind cannot carry this device
    } else {
        bus = odev_bus_find(odev_main_system_bus(), nullptr, kind->bus_info);
    }
    if (!bus) {
        orva_error("Did not find %s bus for %s\n", path ? path : (kind->bus_info ? kind->bus_info->name : "<none>"),
                   kind->name);
        return nullptr;
    }
    if (odev_machine_created() && !bus->allow_hotplug) {
        orva_error("Bus %s does not support hotplugging\n", bus->name);
        return nullptr;
    }

    DeviceState *dev = odev_create(bus, driver);
    if (orva_opts_id(opts))
        dev->id = orva_opts_id(opts);
    PropApply apply{dev};
    if (orva_opt_foreach(opts, odev_apply_option, &apply, 1) != 0) {
        odev_destroy(dev);
        return nullptr;
    }
    if (odev_init(dev) < 0) {  // a failed init has destroyed the device
        orva_error("Error initializing device %s\n", driver);
        return nullptr;
    }
    dev->opts = opts;
    return dev;
}

static void print_props(Monitor *mon, DeviceState *dev, const DeviceProperty *props, const char *prefix, int indent)
{
    for (const DeviceProperty *p = props; p && p->name; p++) {
        if (!p->info->print)
            continue;
        char value[64];
        p->info->print(dev, p, value, sizeof(value));
        monitor_printf(mon, "%*s%s-prop: %s = %s\n", indent, "", prefix, p->name, value);
    }
}

static void print_bus(Monitor *mon, DeviceBus *bus, int indent);

static void print_device(Monitor *mon, DeviceState *dev, int indent)
{
    monitor_printf(mon, "%*sdev: %s, id \"%s\"\n", indent, "", dev->info->name, dev->id ? dev->id : "");
    indent += 2;
    if (dev->num_gpio_in)
        monitor_printf(mon, "%*sgpio-in %d\n", indent, "", dev->num_gpio_in);
    if (dev->num_gpio_out)
        monitor_printf(mon, "%*sgpio-out %d\n", indent, "", dev->num_gpio_out);
    print_props(mon, dev, dev->info->props, "dev", indent);
    BusKind *bus_kind = dev->parent_bus->info;
    print_props(mon, dev, bus_kind->props, "bus", indent);
    if (bus_kind->print_dev)
        bus_kind->print_dev(mon, dev, indent);
    for (DeviceBus *child = dev->child_bus; child; child = child->sibling)
        print_bus(mon, child, indent);
}

static void print_bus(Monitor *mon, DeviceBus *bus, int indent)
{
    monitor_printf(mon, "%*sbus: %s\n", indent, "", bus->name);
    indent += 2;
    monitor_printf(mon, "%*stype %s\n", indent, "", bus->info->name);
    for (DeviceState *dev = bus->children; dev; dev = dev->sibling)
        print_device(mon, dev, indent);
}

void odev_info_tree(Monitor *mon)
{
    if (DeviceBus *root = odev_main_system_bus_if_created())
        print_bus(mon, root, 0);
}

void odev_info_models(Monitor *mon)
{
    char line[256];
    for (DeviceKind *k = odev_kind_list(); k; k = k->next) {
        odev_kind_describe(k, line, sizeof(line));
        monitor_printf(mon, "%s\n", line);
    }
}

void odev_device_add_command(Monitor *, const ODict *args)
{
    const char *config = odict_get_string(args, "config");
    OptionSet *opts = orva_opts_parse(&orva_device_opts, config, "driver");
    if (!opts)
        return;
    // A refused device leaves no option set behind, so the same id can be tried again.
    if (!odev_device_add(opts))
        orva_opts_del(opts);
}

void odev_device_del_command(Monitor *, const ODict *args)
{
    const char *id = odict_get_string(args, "id");
    DeviceState *dev = odev_find_by_id(odev_main_system_bus(), id);
    if (!dev) {
        orva_error("Device '%s' not found\n", id);
        return;
    }
    odev_unplug(dev);
}

void odev_apply_nic_config(DeviceState *dev, LegacyNicSlot *slot)
{
    odev_prop_set_macaddr(dev, "mac", slot->macaddr);
    if (slot->vlan)
        odev_prop_set_vlan(dev, "vlan", slot->vlan);
    if (slot->netdev)
        odev_prop_set_netdev(dev, "netdev", slot->netdev);
    if (slot->nvectors != -1 && odev_prop_exists(dev, "vectors"))
        odev_prop_set_uint32(dev, "vectors", static_cast<uint32_t>(slot->nvectors));
}

static int next_drive_unit[DRIVE_IF_COUNT];

BlockDeviceState *odev_next_interface_drive(DeviceState *, int type)
{
    if (type < 0 || type >= DRIVE_IF_COUNT)
        return nullptr;
    int unit = next_drive_unit[type]++;
    DriveConfig *d = drive_lookup(static_cast<DriveInterfaceType>(type), 0, unit);
    return d ? d->bdrv : nullptr;
}

static int next_serial_index, next_virtcon_index;

void odev_legacy_tables_rewind()
{
    next_serial_index = 0;
    next_virtcon_index = 0;
    for (int &unit : next_drive_unit)
        unit = 0;
}

CharDevice *odev_take_next_chardev(DeviceState *dev)
{
    if (!strncmp(dev->info->name, "virtio", 6)) {
        if (next_virtcon_index >= MAX_VIRTIO_CONSOLES)
            return nullptr;
        return virtcon_chardevs[next_virtcon_index++];
    }
    if (next_serial_index >= MAX_SERIAL_PORTS)
        return nullptr;
    return serial_chardevs[next_serial_index++];
}
