// The USB bus: bus numbering, the free and used port lists, device creation and kind
// registration, attach and detach (with the automatic hub on the last free port), removal by
// address, the legacy "-usbdevice" names and the monitor's listings, and the devices added and
// removed by name (-usbdevice, usb_add and usb_del, with the Bluetooth dongle).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/error.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "exec/cpu-loop.h"
#include "hw/bt/bt.h"
#include "hw/usb/usb.h"
#include "json/odict.h"
#include "monitor/monitor-io.h"

// Keeps the list of USB buses and carries devices through their life on them: registering a kind
// installs init and exit hooks, which put a new device on a free port and take it off again before
// its own cleanup. A port moves between its bus's free and used lists, and nfree and nused have to
// follow, because attach reads nfree to decide when a hub is needed. Adding by name tries the
// legacy names of the registered kinds before the Bluetooth ones; removal by name goes either to
// the host-device code or to a search by bus number and address.
BusKind usb_bus_kind = {.name = "USB", .size = sizeof(USBBusState), .print_dev = usb_bus_print_device};

static USBBusState *usb_buses;   // creation order
static int usb_next_busnr;

// Walks the links themselves rather than the ports, so an empty list needs no special case. A port
// has a single next link and can be on one list at a time: appending one that is still linked
// elsewhere would cut that other list short.
static void port_list_append(USBPortSlot **list, USBPortSlot *port)
{
    port->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = port;
}

// Takes port off list; false when it is not there.
static bool port_list_remove(USBPortSlot **list, USBPortSlot *port)
{
    for (; *list; list = &(*list)->next) {
        if (*list == port) {
            *list = port->next;
            port->next = nullptr;
            return true;
        }
    }
    return false;
}

// The number comes from a counter that only goes up, so a released bus's number is not handed out
// again. Appending at the tail keeps the oldest bus first, which is the one usb_bus_find(-1)
// returns.
void usb_bus_new(USBBusState *bus, DeviceState *host)
{
    odev_bus_init_inplace(&bus->qbus, &usb_bus_kind, host, nullptr);
    bus->qbus.allow_hotplug = 1;
    bus->busnr = usb_next_busnr++;
    bus->next = nullptr;
    USBBusState **p = &usb_buses;
    while (*p)
        p = &(*p)->next;
    *p = bus;
}

// Only unlinks the bus; its ports and devices are left as they are. A bus that is not on the list
// just gets its next link cleared.
void usb_bus_release(USBBusState *bus)
{
    for (USBBusState **p = &usb_buses; *p; p = &(*p)->next) {
        if (*p == bus) {
            *p = bus->next;
            break;
        }
    }
    bus->next = nullptr;
}

// -1 asks for the default bus, the oldest one still listed. The result is null when there is no
// bus or no match.
USBBusState *usb_bus_find(int busnr)
{
    if (busnr == -1)
        return usb_buses;
    for (USBBusState *bus = usb_buses; bus; bus = bus->next)
        if (bus->busnr == busnr)
            return bus;
    return nullptr;
}

void usb_register_port(USBBusState *bus, USBPortSlot *port, void *opaque, int index, USBPortAttach attach)
{
    port->dev = nullptr;
    port->opaque = opaque;
    port->index = index;
    port->attach = attach;
    port_list_append(&bus->free_ports, port);
    bus->nfree++;
}

void usb_unregister_port(USBBusState *bus, USBPortSlot *port)
{
    // The device has to go first: its exit hook moves the port from the used list to the free
    // list, and the removal below looks only at the free list.
    if (port->dev)
        odev_destroy(&port->dev->odev);   // its exit detaches it, which frees the port
    if (port_list_remove(&bus->free_ports, port))
        bus->nfree--;
}

// A null dev means detach. The callback must also keep port->dev current, since detach and the
// address search find devices through that field.
void usb_attach_port(USBPortSlot *port, USBDeviceState *dev) { port->attach(port, dev); }

// The returned device is created but not yet initialised, so it has no port; usb_create_simple
// goes on to run its init. A null bus picks the default one, and null comes back if there is none.
USBDeviceState *usb_create(USBBusState *bus, const char *name)
{
    if (!bus) {
        bus = usb_bus_find(-1);
        if (!bus)
            return nullptr;
        fprintf(stderr, "%s: no bus specified, using \"%s\" for \"%s\"\n", "usb_create", bus->qbus.name, name);
    }
    return usb_from_odev(odev_create(&bus->qbus, name));
}

USBDeviceState *usb_create_simple(USBBusState *bus, const char *name)
{
    USBDeviceState *dev = usb_create(bus, name);
    if (!dev)
        hardware_error_abort("Failed to create USB device '%s'\n", name);
    odev_init_or_exit(&dev->odev);
    return dev;
}

// The framework's init hook of every USB kind.
static int usb_device_init(DeviceState *odev, DeviceKind *base)
{
    USBDeviceState *dev = usb_from_odev(odev);
    auto *kind = odev_outer<USBDeviceKind>(base);
    snprintf(dev->product_desc, sizeof(dev->product_desc), "%s", kind->product_desc ? kind->product_desc : "");
    dev->info = kind;
    // Set before the kind's init runs, so that init can clear it to keep the device off the bus
    // until something attaches it later.
    dev->auto_attach = 1;
    int rc = kind->init(dev);
    if (rc == 0 && dev->auto_attach && usb_device_attach(dev) < 0) {
        // A device that found no port goes away whole; its exit hook does not run for it.
        if (kind->handle_destroy)
            kind->handle_destroy(dev);
        return -1;
    }
    return rc;
}

// Detach comes before handle_destroy, so the port has let go of the device by the time the kind
// frees its own resources. The detach result is ignored: a device that was never attached still
// gets its handle_destroy.
static int usb_device_exit(DeviceState *odev)
{
    USBDeviceState *dev = usb_from_odev(odev);
    usb_device_detach(dev);
    if (dev->info->handle_destroy)
        dev->info->handle_destroy(dev);
    return 0;
}

// Writes the shared hooks into the caller's kind, which therefore has to be writable; the kind's
// own work stays in its init and handle_destroy, called from those hooks.
void usb_device_kind_register(USBDeviceKind *kind)
{
    kind->odev.bus_info = &usb_bus_kind;
    kind->odev.init = usb_device_init;
    kind->odev.unplug = odev_unplug_free;
    kind->odev.exit = usb_device_exit;
    odev_register(&kind->odev);
}

// The array must end with an entry whose name is null.
void usb_device_kinds_register(USBDeviceKind *kinds)
{
    for (; kinds->odev.name; kinds++)
        usb_device_kind_register(kinds);
}

int usb_device_attach(USBDeviceState *dev)
{
    USBBusState *bus = usb_bus_from_device(dev);
    // Keep one port free: the hub takes the last one and brings eight more.
    if (bus->nfree == 1)
        usb_create_simple(bus, "usb-hub");
    if (dev->attached) {
        fprintf(stderr, "Warning: tried to attach usb device %s twice\n", dev->product_desc);
        return 0;
    }
    // Read only after the hub step, because a hub created there takes a port itself and changes
    // the head of this list.
    USBPortSlot *port = bus->free_ports;
    if (!port) {
        fprintf(stderr, "Error: no free port on USB bus %d for usb device %s\n", bus->busnr, dev->product_desc);
        return -1;
    }
    dev->attached = 1;
    // During the attach callback the port is on neither list; it joins the used list once the
    // callback returns.
    port_list_remove(&bus->free_ports, port);
    bus->nfree--;
    usb_attach_port(port, dev);
    port_list_append(&bus->used_ports, port);
    bus->nused++;
    return 0;
}

int usb_device_detach(USBDeviceState *dev)
{
    if (!dev->attached) {
        fprintf(stderr, "Warning: tried to detach unattached usb device %s\n", dev->product_desc);
        return -1;
    }
    USBBusState *bus = usb_bus_from_device(dev);
    dev->attached--;
    // The search relies on port->dev, so it has to come before the callback with a null device. An
    // attached device without a used port means the lists are corrupt, hence the hard failure.
    USBPortSlot *port = bus->used_ports;
    while (port && port->dev != dev)
        port = port->next;
    if (!port)
        odev_internal_failure("port != ((void *)0)");
    port_list_remove(&bus->used_ports, port);
    bus->nused--;
    usb_attach_port(port, nullptr);
    // Freed ports go to the tail, so the port free the longest is reused first.
    port_list_append(&bus->free_ports, port);
    bus->nfree++;
    return 0;
}

int usb_delete_by_address(int busnr, int addr)
{
    USBBusState *bus = usb_bus_find(busnr);
    if (!bus)
        return -1;
    for (USBPortSlot *port = bus->used_ports; port; port = port->next) {
        if (port->dev && port->dev->addr == addr) {
            // Destroying the device moves this port to the free list, so the loop must not follow
            // port->next afterwards; it returns at once.
            odev_destroy(&port->dev->odev);
            return 0;
        }
    }
    return -1;
}

// Splits at the first colon: "tablet" gives the name "tablet" and empty params, "host:1.2" gives
// "host" and "1.2". Names over 31 characters are cut to fit the buffer.
USBDeviceState *usb_legacy_device_add(const char *text)
{
    char name[32];
    const char *colon = strchr(text, ':');
    size_t len = colon ? size_t(colon - text) : strlen(text);
    if (len >= sizeof(name))
        len = sizeof(name) - 1;
    memcpy(name, text, len);
    name[len] = 0;
    const char *params = colon ? colon + 1 : "";

    for (DeviceKind *k = odev_kind_list(); k; k = k->next) {
        // The list holds kinds of other buses too, and odev_outer is valid only for one embedded
        // in a USBDeviceKind.
        if (k->bus_info != &usb_bus_kind)
            continue;
        auto *kind = odev_outer<USBDeviceKind>(k);
        if (!kind->usbdevice_name || strcmp(kind->usbdevice_name, name))
            continue;
        // A kind with its own init hook parses the params itself, and a null from it ends the
        // search.
        if (kind->usbdevice_init)
            return kind->usbdevice_init(params);
        if (*params) {
            orva_error("usbdevice %s accepts no params\n", name);
            return nullptr;
        }
        // Without a controller (-usb on a board that has none) the name fails like an unknown one
        // instead of ending the program from a monitor command.
        if (!usb_bus_find(-1))
            return nullptr;
        return usb_create_simple(nullptr, k->name);
    }
    return nullptr;
}

const char *usb_speed_text(int speed)
{
    switch (speed) {
    case USB_SPEED_LOW: return "1.5";
    case USB_SPEED_FULL: return "12";
    case USB_SPEED_HIGH: return "480";
    default: return "?";
    }
}

void usb_do_info(Monitor *mon)
{
    if (!usb_buses) {
        monitor_printf(mon, "USB support not enabled\n");
        return;
    }
    for (USBBusState *bus = usb_buses; bus; bus = bus->next)
        for (USBPortSlot *port = bus->used_ports; port; port = port->next)
            if (USBDeviceState *dev = port->dev)
                monitor_printf(mon, "  Device %d.%d, Speed %s Mb/s, Product %s\n", bus->busnr, dev->addr,
                               usb_speed_text(dev->speed), dev->product_desc);
}

// The "%*s" with an empty string prints indent spaces.
void usb_bus_print_device(Monitor *mon, DeviceState *odev, int indent)
{
    USBDeviceState *dev = usb_from_odev(odev);
    monitor_printf(mon, "%*saddr %d.%d, speed %s, name %s%s\n", indent, "", usb_bus_from_device(dev)->busnr,
                   dev->addr, usb_speed_text(dev->speed), dev->product_desc, dev->attached ? ", attached" : "");
}

// ---- devices by name: -usbdevice, usb_add and usb_del ----

int usb_device_add_by_name(const char *devname, int)
{
    if (!settings.usb_enabled)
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
    if (!settings.usb_enabled)
        return -1;
    const char *dot = strchr(devname, '.');
    if (!dot)
        return -1;
    // Conversion stops at the dot, so "1.2" gives bus 1 and address 2. Base 0 also accepts hex
    // with 0x and reads a leading 0 as octal.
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
