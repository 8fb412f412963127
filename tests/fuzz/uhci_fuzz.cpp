// Harness: the PIIX3 UHCI controller with a hub and, behind it, a storage stick, a tablet, a
// keyboard and a pen tablet: the controller's ports (command, status, frame list base, port
// control), and the schedules it walks every frame in guest RAM: frame list, queue heads and
// transfer descriptors (loops, depth and breadth first, short packets), the devices' control and
// bulk transfers (mass-storage commands on a disk image).
#include "core/settings.h"
#include "guest_board.h"
#include "hw/core/odev.h"
#include "hw/usb/usb.h"

namespace fuzzboard {

namespace {

constexpr uint32_t IO_BASE = 0xc000;
PCIDevice *uhci;

USBDeviceState *usb_add(const char *kind, DriveConfig *drive = nullptr)
{
    USBDeviceState *dev = usb_create(usb_bus_find(-1), kind);
    if (drive)
        odev_prop_set_drive(&dev->odev, "drive", drive);
    if (odev_init(&dev->odev) != 0)
        abort();
    return dev;
}

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] { settings.usb_enabled = 1; };
    spec.after_board = [] {
        uhci = pci_find(0x8086, 0x7020);
        usb_add("usb-hub");
        usb_add("usb-storage", drive_image(IF_NONE, 0, 0, 2048));
        usb_add("usb-tablet");
        usb_add("usb-kbd");
        usb_add("usb-wacom-tablet");
    };
    spec.place = [] {
        bar_place(uhci, 4, IO_BASE);
        function_enable(uhci);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{uhci}; };
    spec.regions = {{Space::PORT, IO_BASE, 32}};
    return spec;
}

} // namespace fuzzboard
