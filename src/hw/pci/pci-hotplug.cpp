// PCI hot-plug from the monitor: pci_add, pci_del and drive_add, in the form they take until
// hot-plug is built.
#include "hw/pci/pci.h"
#include "monitor/monitor.h"

void pci_device_hot_add(Monitor *mon, const ODict *, OObject **) { monitor_printf(mon, "pci_add: not available yet\n"); }

void pci_device_hot_add_print(Monitor *, const OObject *) {}

void pci_device_hot_remove_command(Monitor *mon, const ODict *, OObject **)
{
    monitor_printf(mon, "pci_del: not available yet\n");
}

void pci_drive_add_command(Monitor *mon, const ODict *) { monitor_printf(mon, "drive_add: not available yet\n"); }
