// Harness: configuration space of every function of a "pc" board with a dozen PCI cards, through
// ports 0xcf8/0xcfc: BARs moved, sized, overlapped and switched off (over RAM, the firmware, the
// interrupt controllers and each other), command bits, capabilities and the MSI-X table, the
// host bridge's memory controls and the ISA bridge's routing; with accesses anywhere in the PCI
// memory hole and the port space. The I/O memory slots in use after a reset must stay near those
// after the first: a mapping that went must have given its slot back.
#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "exec/ioport.h"
#include "guest_board.h"

namespace fuzzboard {

namespace {

unsigned slots_in_use()
{
    unsigned n = 0;
    for (const IoMemSlot &slot : io_mem_slots)
        n += slot.in_use;
    return n;
}

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] {
        settings.vga_interface_type = VGA_STD;
        settings.usb_enabled = 1;
        drive_image(IF_SCSI, 0, 0, 64);
    };
    spec.after_board = [] {
        int slot = 4;
        for (const char *nic : {"e1000", "rtl8139", "pcnet", "ne2k_pci", "i82559er", "virtio-net-pci"})
            pci_add(nic, slot++, nullptr, true);
        pci_add("virtio-blk-pci", slot++, drive_image(IF_NONE, 0, 0, 64));
        pci_add("virtio-balloon-pci", slot++);
        pci_add("i6300esb", slot++);
    };
    // A BAR that lay over one of the board's fixed windows leaves that page split (the window's
    // part and the hole the BAR left), and keeps its slot; a slot that is not given back would
    // pass any bound within a few hundred inputs.
    spec.place = [] {
        static unsigned baseline;
        unsigned now = slots_in_use();
        if (!baseline)
            baseline = now;
        if (now > baseline + 64) {
            fprintf(stderr, "after a reset %u I/O memory slots are in use, %u after the first\n", now, baseline);
            abort();
        }
    };
    spec.regions = {{Space::MEMORY, 0xe0000000, 0x1fffffff}, {Space::PORT, 0, 0x10000}};
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
