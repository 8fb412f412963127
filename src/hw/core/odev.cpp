// The device model core: the kind list, the main system bus, device creation, initialisation,
// destruction and unplug, GPIO lines, and bus creation, naming and release.
#include "hw/core/odev.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/error.h"
#include "core/option.h"
#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "hw/core/sysbus.h"
#include "state/savevm.h"

static DeviceKind *kind_list;          // newest first
static DeviceBus *main_system_bus;
static int machine_created;

void odev_internal_failure(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_line(stderr, "orva: device model: ", fmt, ap);
    va_end(ap);
    abort();
}

void odev_register(DeviceKind *kind)
{
    if (kind->size < sizeof(DeviceState))
        odev_internal_failure("kind %s: instance size %zu is below the device record", kind->name, kind->size);
    if (kind->next)
        odev_internal_failure("kind %s registered twice", kind->name);
    for (DeviceKind *k = kind_list; k; k = k->next)
        if (k == kind)
            odev_internal_failure("kind %s registered twice", kind->name);
    kind->next = kind_list;
    kind_list = kind;
}

DeviceKind *odev_kind_list() { return kind_list; }

// Name first, then alias; bus_kind null matches every bus kind.
static DeviceKind *odev_lookup_kind(const char *name, const BusKind *bus_kind)
{
    for (DeviceKind *k = kind_list; k; k = k->next)
        if ((!bus_kind || k->bus_info == bus_kind) && !strcmp(k->name, name))
            return k;
    for (DeviceKind *k = kind_list; k; k = k->next)
        if ((!bus_kind || k->bus_info == bus_kind) && k->alias && !strcmp(k->alias, name))
            return k;
    return nullptr;
}

DeviceKind *odev_find_kind(const char *name) { return odev_lookup_kind(name, nullptr); }

DeviceBus *odev_main_system_bus()
{
    if (!main_system_bus)
        main_system_bus = odev_bus_create(&system_bus_kind, nullptr, "main-system-bus");
    return main_system_bus;
}

DeviceBus *odev_main_system_bus_if_created() { return main_system_bus; }

DeviceState *odev_create(DeviceBus *bus, const char *name)
{
    if (!bus)
        bus = odev_main_system_bus();
    DeviceKind *kind = odev_lookup_kind(name, bus->info);
    if (!kind)
        hardware_error_abort("Unknown device '%s' for bus '%s'\n", name, bus->info->name);

    auto *dev = static_cast<DeviceState *>(mem_alloc_zeroed(kind->size));
    dev->info = kind;
    dev->parent_bus = bus;
    odev_prop_set_defaults(dev, kind->props);
    odev_prop_set_defaults(dev, bus->info->props);
    odev_prop_apply_globals(dev);

    dev->sibling = bus->children;
    bus->children = dev;
    if (machine_created) {
        if (!bus->allow_hotplug)
            odev_internal_failure("device %s created on bus %s, which does not allow hot-plug", name, bus->name);
        dev->hotplugged = 1;
    }
    dev->state = DEV_STATE_CREATED;
    return dev;
}

int odev_init(DeviceState *dev)
{
    if (dev->state != DEV_STATE_CREATED)
        odev_internal_failure("init of device %s that is not freshly created", dev->info->name);
    int rc = dev->info->init(dev, dev->info);
    if (rc < 0) {
        odev_destroy(dev);
        return rc;
    }
    reset_handler_add(odev_reset_handler, dev);
    if (dev->info->vmsd)
        vmstate_register_description(-1, dev->info->vmsd, dev);
    dev->state = DEV_STATE_READY;
    return 0;
}

void odev_init_or_exit(DeviceState *dev)
{
    const char *name = dev->info->name;
    if (odev_init(dev) < 0)
        hardware_error_abort("Initialization of device %s failed\n", name);
}

static void odev_unlink(DeviceState *dev)
{
    DeviceBus *bus = dev->parent_bus;
    for (DeviceState **p = &bus->children; *p; p = &(*p)->sibling) {
        if (*p == dev) {
            *p = dev->sibling;
            break;
        }
    }
    dev->sibling = nullptr;
}

void odev_destroy(DeviceState *dev)
{
    if (dev->state == DEV_STATE_READY) {
        while (dev->child_bus)
            odev_bus_free(dev->child_bus);
        if (dev->info->vmsd)
            vmstate_unregister_description(dev->info->vmsd, dev);
        if (dev->info->exit)
            dev->info->exit(dev);
        if (dev->opts)
            orva_opts_del(dev->opts);
    }
    reset_handler_remove(odev_reset_handler, dev);
    odev_unlink(dev);
    odev_prop_free_strings(dev);
    irq_free_lines(dev->gpio_in);
    mem_free(dev);
}

int odev_unplug(DeviceState *dev)
{
    if (!dev->parent_bus->allow_hotplug) {
        orva_error("Bus %s does not support hotplugging\n", dev->parent_bus->name);
        return -1;
    }
    if (!dev->info->unplug)
        odev_internal_failure("device %s has no unplug operation", dev->info->name);
    return dev->info->unplug(dev);
}

int odev_unplug_free(DeviceState *dev)
{
    odev_destroy(dev);
    return 0;
}

void odev_reset_handler(void *opaque)
{
    auto *dev = static_cast<DeviceState *>(opaque);
    if (dev->info->reset)
        dev->info->reset(dev);
}

void odev_mark_machine_created() { machine_created = 1; }
int odev_machine_created() { return machine_created; }

DeviceBus *odev_parent_bus(DeviceState *dev) { return dev->parent_bus; }

DeviceBus *odev_find_child_bus(DeviceState *dev, const char *name)
{
    for (DeviceBus *b = dev->child_bus; b; b = b->sibling)
        if (!strcmp(b->name, name))
            return b;
    return nullptr;
}

void odev_init_gpio_in(DeviceState *dev, GpioHandler handler, int n)
{
    if (dev->num_gpio_in)
        odev_internal_failure("device %s declares its input lines twice", dev->info->name);
    dev->num_gpio_in = n;
    dev->gpio_in = irq_allocate_lines(handler, dev, n);
}

void odev_init_gpio_out(DeviceState *dev, IrqLine **slots, int n)
{
    if (dev->num_gpio_out)
        odev_internal_failure("device %s declares its output lines twice", dev->info->name);
    dev->num_gpio_out = n;
    dev->gpio_out = slots;
}

IrqLine *odev_get_gpio_in(DeviceState *dev, int n)
{
    if (n < 0 || n >= dev->num_gpio_in)
        odev_internal_failure("device %s has no input line %d", dev->info->name, n);
    return dev->gpio_in[n];
}

void odev_connect_gpio_out(DeviceState *dev, int n, IrqLine *line)
{
    if (n < 0 || n >= dev->num_gpio_out)
        odev_internal_failure("device %s has no output line %d", dev->info->name, n);
    dev->gpio_out[n] = line;
}

void odev_bus_init_inplace(DeviceBus *bus, BusKind *kind, DeviceState *parent, const char *name)
{
    bus->info = kind;
    bus->parent = parent;
    if (name) {
        bus->name = str_dup(name);
    } else if (parent && parent->id) {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s.%d", parent->id, parent->num_child_bus);
        bus->name = str_dup(buf);
    } else {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s.%d", kind->name, parent ? parent->num_child_bus : 0);
        for (char *c = buf; *c; c++)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        bus->name = str_dup(buf);
    }
    bus->children = nullptr;
    if (parent) {
        bus->sibling = parent->child_bus;
        parent->child_bus = bus;
        parent->num_child_bus++;
    }
}

DeviceBus *odev_bus_create(BusKind *kind, DeviceState *parent, const char *name)
{
    if (kind->size < sizeof(DeviceBus))
        odev_internal_failure("bus kind %s: record size %zu is below the bus record", kind->name, kind->size);
    auto *bus = static_cast<DeviceBus *>(mem_alloc_zeroed(kind->size));
    bus->framework_allocated = 1;
    odev_bus_init_inplace(bus, kind, parent, name);
    return bus;
}

void odev_bus_free(DeviceBus *bus)
{
    while (bus->children)
        odev_destroy(bus->children);
    if (bus->parent) {
        for (DeviceBus **p = &bus->parent->child_bus; *p; p = &(*p)->sibling) {
            if (*p == bus) {
                *p = bus->sibling;
                break;
            }
        }
        bus->parent->num_child_bus--;
    }
    if (bus == main_system_bus)
        main_system_bus = nullptr;
    mem_free(bus->name);
    bus->name = nullptr;
    if (bus->framework_allocated)
        mem_free(bus);
}
