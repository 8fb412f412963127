// Harness: the four virtio PCI functions driven through their I/O windows and MSI-X tables: queue
// set-up and notification over descriptor tables, available and used rings in guest RAM (chains,
// indirect tables, loops), the network card's receive and transmit queues with frames arriving,
// block requests on a disk image, the balloon's page lists and the console's two queues.
#include "chardev/chardev.h"
#include "guest_board.h"

namespace fuzzboard {

namespace {

constexpr uint32_t IO_BASE = 0xc000, MSIX_BASE = 0xfeb00000;
std::vector<PCIDevice *> functions;

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    // The board adds the console itself when it has a back-end.
    spec.before_board = [] { virtcon_chardevs[0] = chardev_open("fuzz-console", "null", nullptr); };
    spec.after_board = [] {
        functions = {pci_add("virtio-net-pci", 5, nullptr, true),
                     pci_add("virtio-blk-pci", 6, drive_image(IF_NONE, 0, 0, 2048)),
                     pci_add("virtio-balloon-pci", 7), pci_find(0x1af4, 0x1003)};
    };
    spec.place = [] {
        for (size_t i = 0; i < functions.size(); i++) {
            bar_place(functions[i], 0, IO_BASE + 0x100 * uint32_t(i));
            bar_place(functions[i], 1, MSIX_BASE + 0x1000 * uint32_t(i));
            function_enable(functions[i]);
        }
    };
    spec.functions = [] { return functions; };
    for (uint32_t i = 0; i < 4; i++)
        spec.regions.push_back({Space::PORT, IO_BASE + 0x100 * i, 0x100});
    for (uint32_t i = 0; i < 4; i++)
        spec.regions.push_back({Space::MEMORY, MSIX_BASE + 0x1000 * i, 0x1000});
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
