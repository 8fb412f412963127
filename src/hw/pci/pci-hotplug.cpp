// PCI hot-plug from the monitor: pci_add creates a network card or a storage controller in a
// slot of a bus that allows hot-plug, drive_add attaches a drive to a PCI SCSI controller, and
// pci_del asks the guest to give up the functions of a slot.
#include <cstring>

#include "block/drive.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/machine.h"
#include "core/option.h"
#include "hw/core/odev.h"
#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "monitor/monitor-io.h"
#include "net/net.h"

namespace {

// A bus for the address text (none: the automatic slot) that takes hot-plugged functions, or
// none after saying why.
PCIBusState *hotplug_bus_for_address(Monitor *mon, const char *address, int *devfn)
{
    PCIBusState *bus = pci_bus_for_address(devfn, address);
    if (!bus) {
        monitor_printf(mon, "Invalid PCI device address %s\n", address);
        return nullptr;
    }
    if (!bus->qbus.allow_hotplug) {
        monitor_printf(mon, "PCI bus doesn't support hotplug\n");
        return nullptr;
    }
    return bus;
}

// A device kind that is not built cannot be created; the monitor must not bring the process
// down over it.
bool hotplug_kind_built(Monitor *mon, const char *kind)
{
    if (odev_find_kind(kind))
        return true;
    monitor_printf(mon, "%s is not built yet\n", kind);
    return false;
}

PCIDevice *hotplug_nic(Monitor *mon, const char *address, const char *opts_text)
{
    int devfn;
    // The bus and devfn serve as a check here; pci_nic_create is given the address text and not
    // this result.
    if (!hotplug_bus_for_address(mon, address, &devfn))
        return nullptr;
    OptionSet *opts = orva_opts_parse(&orva_net_opts, opts_text, nullptr);
    if (!opts) {
        monitor_printf(mon, "parsing network options '%s' failed\n", opts_text);
        return nullptr;
    }
    orva_opt_set(opts, "type", "nic");
    int index = net_init_client_from_opts(mon, opts, 0);
    if (index < 0)
        return nullptr;
    LegacyNicSlot *slot = &nd_table[index];
    // The place of the card comes from the pci_addr argument, so an addr= among the options is
    // refused.
    if (slot->devaddr) {
        monitor_printf(mon, "Parameter addr not supported\n");
        return nullptr;
    }
    return pci_nic_create(slot, "rtl8139", address);
}

PCIDevice *hotplug_storage(Monitor *mon, const char *address, const char *opts_text)
{
    char buf[128];
    bool scsi;
    if (!param_value_extract(buf, sizeof(buf), "if", opts_text)) {
        monitor_printf(mon, "no if= specified\n");
        return nullptr;
    }
    // The interface is reduced to a flag at once because buf is used again for the file name
    // below.
    if (!strcmp(buf, "scsi")) {
        scsi = true;
    } else if (!strcmp(buf, "virtio")) {
        scsi = false;
    } else {
        monitor_printf(mon, "type %s not a hotpluggable PCI device.\n", buf);
        return nullptr;
    }
    DriveConfig *drive = nullptr;
    // A SCSI controller can be added without file= and then has no drive. virtio needs a drive and
    // is refused further down without one.
    if (param_value_extract(buf, sizeof(buf), "file", opts_text)) {
        drive = hotplug_drive_create(opts_text);
        if (!drive)
            return nullptr;
        if (drive->devaddr) {
            monitor_printf(mon, "Parameter addr not supported\n");
            return nullptr;
        }
    }
    int devfn;
    PCIBusState *bus = hotplug_bus_for_address(mon, address, &devfn);
    if (!bus)
        return nullptr;
    if (scsi) {
        if (!hotplug_kind_built(mon, "lsi53c895a"))
            return nullptr;
        PCIDevice *dev = pci_new_device(bus, devfn, "lsi53c895a");
        if (odev_init(&dev->odev) < 0)
            return nullptr;
        // The drive goes on the adapter's child bus, so the adapter is initialised first. If the
        // attach fails, the controller just added is unplugged again and the whole command fails.
        if (drive && hotplug_scsi_attach(&dev->odev, drive, 0) < 0) {
            odev_unplug(&dev->odev);
            return nullptr;
        }
        return dev;
    }
    if (!drive) {
        monitor_printf(mon, "virtio requires a backing file/device.\n");
        return nullptr;
    }
    PCIDevice *dev = pci_new_device(bus, devfn, "virtio-blk-pci");
    // The drive has to be set before odev_init, which brings the device up with the properties it
    // has by then.
    odev_prop_set_drive(&dev->odev, "drive", drive);
    if (odev_init(&dev->odev) < 0)
        return nullptr;
    return dev;
}

} // namespace

DriveConfig *hotplug_drive_create(const char *opts_text)
{
    // The text goes through "%s" because drive_add takes a format: a percent sign in a file name
    // would otherwise be read as a conversion.
    OptionSet *opts = drive_add(nullptr, "%s", opts_text);
    if (!opts)
        return nullptr;
    int fatal_error = 0;
    DriveConfig *drive = drive_setup(opts, current_machine, &fatal_error);
    // After a successful set-up the options stay in use, since hotplug_scsi_attach reads
    // drive->opts, so they are deleted only on failure.
    if (!drive) {
        orva_opts_del(opts);
        return nullptr;
    }
    return drive;
}

int hotplug_scsi_attach(DeviceState *adapter, DriveConfig *drive, int report)
{
    DeviceBus *child = adapter->child_bus;
    // The name check is what justifies the cast below: another kind of child bus would not be an
    // SCSIBus.
    if (!child || strcmp(child->info->name, "SCSI") != 0) {
        orva_error("Device is not a SCSI adapter\n");
        return -1;
    }
    auto *bus = reinterpret_cast<SCSIBus *>(child);
    // Without unit= the number passed on is -1. The id the device ends up with is written back
    // after the attach, so drive->unit and the report show the real one.
    drive->unit = (int)orva_opt_get_number(drive->opts, "unit", (uint64_t)-1);
    SCSIDevice *scsidev = scsi_bus_attach_drive(bus, drive, drive->unit);
    if (!scsidev)
        return -1;
    drive->unit = (int)scsidev->id;
    if (report)
        orva_error("OK bus %d, unit %d\n", bus->busnr, drive->unit);
    return 0;
}

// Runs the nic or storage path and answers with the address the device really got, read from the
// device itself because an automatic slot is not known beforehand. On failure it prints a message
// and leaves *ret_data alone.
void pci_device_hot_add(Monitor *mon, const ODict *args, OObject **ret_data)
{
    const char *address = odict_get_string(args, "pci_addr");
    const char *type = odict_get_string(args, "type");
    const char *opts = odict_try_get_string(args, "opts");
    if (!opts)
        opts = "";
    // Both "pci_addr=0:5" and "0:5" are accepted. The prefix is skipped first so that
    // "pci_addr=auto" is recognised too; auto becomes a null address, which asks for the automatic
    // slot.
    if (!strncmp(address, "pci_addr=", 9))
        address += 9;
    if (!strcmp(address, "auto"))
        address = nullptr;

    PCIDevice *dev = nullptr;
    if (!strcmp(type, "nic"))
        dev = hotplug_nic(mon, address, opts);
    else if (!strcmp(type, "storage"))
        dev = hotplug_storage(mon, address, opts);
    else
        monitor_printf(mon, "invalid type: %s\n", type);

    if (!dev) {
        monitor_printf(mon, "failed to add %s\n", opts);
        return;
    }
    *ret_data = json_parse_formatted("{ 'domain': 0, 'bus': %d, 'slot': %d, 'function': %d }",
                                     pci_bus_number(pci_bus_from_odev(dev->odev.parent_bus)),
                                     pci_slot(dev->devfn), pci_func(dev->devfn));
    ORVA_ASSERT(*ret_data != nullptr);
}

void pci_device_hot_add_print(Monitor *mon, const OObject *data)
{
    // Expects the four keys that pci_device_hot_add puts in its reply. The const_cast is there for
    // the conversion call; the data is just read here.
    ODict *d = oobject_as_odict(const_cast<OObject *>(data));
    ORVA_ASSERT(d != nullptr);
    monitor_printf(mon, "OK domain %d, bus %d, slot %d, function %d\n", (int)odict_get_int64(d, "domain"),
                   (int)odict_get_int64(d, "bus"), (int)odict_get_int64(d, "slot"),
                   (int)odict_get_int64(d, "function"));
}

void pci_drive_add_command(Monitor *mon, const ODict *args)
{
    const char *address = odict_get_string(args, "pci_addr");
    DriveConfig *drive = hotplug_drive_create(odict_get_string(args, "opts"));
    if (!drive)
        return;
    if (drive->devaddr) {
        monitor_printf(mon, "Parameter addr not supported\n");
        drive_release(drive);
        return;
    }
    switch (drive->type) {
    // A drive without an interface needs no controller, so it is kept as created and the address
    // is not looked at.
    case IF_NONE:
        monitor_printf(mon, "OK\n");
        return;
    // Success returns from inside this case. A bad address, an empty slot or a refused attach goes
    // on to the release at the end, so a drive that found no controller is not kept.
    case IF_SCSI: {
        int domain, bus;
        unsigned slot;
        if (pci_monitor_address_parse(mon, address, &domain, &bus, &slot) == 0) {
            PCIDevice *dev = pci_function_find(pci_root_bus_find(0), bus, (int)slot, 0);
            if (!dev)
                monitor_printf(mon, "no pci device with address %s\n", address);
            else if (hotplug_scsi_attach(&dev->odev, drive, 1) == 0)
                return;
        }
        break;
    }
    default:
        monitor_printf(mon, "Can't hot-add drive to type %d\n", drive->type);
        break;
    }
    drive_release(drive);
}

int pci_hot_remove(Monitor *mon, const char *address)
{
    int domain, bus;
    unsigned slot;
    if (pci_monitor_address_parse(mon, address, &domain, &bus, &slot) < 0)
        return -1;
    // Function 0 stands for the slot: if it is absent, the slot counts as empty.
    PCIDevice *dev = pci_function_find(pci_root_bus_find(0), bus, (int)slot, 0);
    if (!dev) {
        monitor_printf(mon, "slot %d empty\n", (int)slot);
        return -1;
    }
    return odev_unplug(&dev->odev);
}

void pci_device_hot_remove_command(Monitor *mon, const ODict *args, OObject **)
{
    pci_hot_remove(mon, odict_get_string(args, "pci_addr"));
}
