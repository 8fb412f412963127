// The guest-driven device harnesses' board and the interpreter of an input's guest actions.
#include "guest_board.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "block/aio.h"
#include "block/block.h"
#include "core/event-loop.h"
#include "core/module.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/core/odev.h"
#include "hw/pc/pc.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "scratch_dir.h"

namespace fuzzboard {

namespace {

// Filled once from harness_board() at start-up; its callbacks then run at fixed points of set-up,
// before each input and after each TIME action.
BoardSpec board;
// Stays null unless the board asks for a network peer, so FRAME actions test it before sending.
VLANClientState *peer;
// Taken once, after after_board has set the harness's device pointers. When empty, cfg_access uses
// the input's byte as the devfn itself.
std::vector<PCIDevice *> cfg_functions;

// An input's work stays well inside the test's 2 s per input however its bytes are chosen: at
// most this many actions, and none begun after the input has run for this long. One action may
// still be long (a 16 MB memory move of a SCRIPTS pass, a 32 MB disk read), since a guest can
// ask for that; an action that does not end is what the 2 s catch.
constexpr int MAX_ACTIONS = 2000;
constexpr auto INPUT_BUDGET = std::chrono::milliseconds(300);

// Cursor over the input. Reading past the end gives zeros instead of failing, so an action cut
// short still decodes. RAM_BYTES and FRAME advance both fields themselves, after limiting their
// length to what is left.
struct Reader {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    int width()
    {
        static constexpr int widths[4] = {1, 2, 4, 4};
        return widths[u8() & 3];
    }
};

std::string scratch_file(uint32_t size)
{
    // The counter gives each image its own name, so several drives and the firmware can coexist in
    // one directory. ftruncate extends the empty file, which then reads as zeros.
    static int count;
    std::string path = fuzzscratch::scratch_dir() + "/image" + std::to_string(count++);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || ftruncate(fileno(f), off_t(size)) != 0)
        abort();
    fclose(f);
    return path;
}

// Returning the full size reports the frame as taken; its contents are dropped.
ssize_t peer_receive(VLANClientState *, const uint8_t *, size_t size) { return ssize_t(size); }

NetClientKind peer_kind = {.type = NET_CLIENT_TYPE_SOCKET, .size = sizeof(VLANClientState), .receive = peer_receive};

// Runs the virtual clock forward, each timer at its own expiry, as the event loop would.
void time_pass(int64_t ns)
{
    // Stepping from expiry to expiry lets each callback see its own due time. From 1000000000 with
    // ns = 50000, a timer due at 1000020000 runs with the clock there, and only then does the
    // clock reach 1000050000. The cap of 1000 rounds stops a timer that keeps rearming itself at
    // once; the clock still ends at the target.
    const int64_t target = clock_read(vm_clock) + ns;
    for (int fired = 0; fired < 1000; fired++) {
        ClockTimer *t = clock_first_timer(vm_clock);
        if (!t || t->expiry > target)
            break;
        // A timer already overdue must not pull the clock backwards.
        if (t->expiry > clock_read(vm_clock))
            timers_state.cpu_clock_offset = t->expiry;
        timers_run_expired(vm_clock);
    }
    timers_state.cpu_clock_offset = target;
}

// What is ready without waiting long: bottom halves, then block completions.
void run_ready()
{
    for (int i = 0; i < 4; i++)
        aio_wait();
}

// The firmware's panic ports end orva on purpose (the guest asks for it): no fault to find.
bool ends_orva(uint32_t port, int width)
{
    // The unsigned subtraction wraps when p lies below port, so one comparison tests the whole
    // range. A word write at 0x500 is caught because 0x501 - 0x500 = 1 is less than 2.
    for (uint32_t p : {0x400u, 0x401u, 0x501u, 0x502u})
        if (p - port < uint32_t(width))
            return true;
    return false;
}

void reg_access(const Region &r, uint32_t offset, int width, bool write, uint32_t value)
{
    // Any 32-bit offset is folded into the region and aligned down to the width: in a region of
    // 0x10, offset 0x1237 with width 4 becomes 4. An access wider than what remains is dropped, as
    // a word access to the one-byte region at port 0x61 is.
    offset = (offset % r.size) & ~uint32_t(width - 1);
    if (offset + uint32_t(width) > r.size)
        return;
    uint32_t at = r.base + offset;
    if (r.space == Space::PORT) {
        if (write && ends_orva(at, width))
            return;
        if (write)
            width == 1 ? ioport_write_byte(at, value) : width == 2 ? ioport_write_word(at, value) : ioport_write_long(at, value);
        else
            width == 1 ? ioport_read_byte(at) : width == 2 ? ioport_read_word(at) : ioport_read_long(at);
    } else {
        if (write)
            width == 1 ? phys_store_u8(at, value) : width == 2 ? phys_store_u16(at, value) : phys_store_u32(at, value);
        else
            width == 1 ? phys_load_u8(at) : width == 2 ? phys_load_u16(at) : phys_load_u32(at);
    }
}

// Configuration space through ports 0xcf8/0xcfc, as the guest reaches it.
void cfg_access(uint8_t function, uint8_t offset, int width, bool write, uint32_t value)
{
    uint32_t devfn = cfg_functions.empty() ? function : uint32_t(cfg_functions[function % cfg_functions.size()]->devfn);
    // Alignment keeps the access within the four data ports. For devfn 0x20, offset 6 and width 2,
    // the address written is 0x80002004 and the data port is 0xcfe.
    offset &= uint8_t(~(width - 1));
    ioport_write_long(0xcf8, 0x80000000u | devfn << 8 | (offset & 0xfc));
    uint32_t port = 0xcfc + (offset & 3);
    if (write)
        width == 1 ? ioport_write_byte(port, value) : width == 2 ? ioport_write_word(port, value) : ioport_write_long(port, value);
    else
        width == 1 ? ioport_read_byte(port) : width == 2 ? ioport_read_word(port) : ioport_read_long(port);
}

// Consumes at least the action byte, so the caller's loop ends with the input. Operands are read
// in named steps where their order matters to the decoding.
void run_action(Reader &in)
{
    const uint8_t action = in.u8() % ACTION_COUNT;
    switch (action) {
    case RAM_BYTES: {
        uint32_t offset = in.u16() % DMA_WINDOW;
        // Between 1 and 256 bytes, cut first at the end of the DMA window and then to the input
        // that remains.
        uint32_t n = std::min<uint32_t>(in.u8() + 1u, DMA_WINDOW - offset);
        n = std::min<uint32_t>(n, uint32_t(in.left));
        phys_mem_write(offset, in.p, int(n));
        in.p += n;
        in.left -= n;
        break;
    }
    case RAM_DWORD: {
        uint32_t offset = (in.u16() % DMA_WINDOW) & ~3u;
        phys_store_u32(offset, in.u32());
        break;
    }
    case REG_WRITE:
    case REG_READ: {
        bool write = action == REG_WRITE;
        // The region count is the divisor, so a board must list at least one region.
        const Region &r = board.regions[in.u8() % board.regions.size()];
        uint32_t offset = in.u32();
        int width = in.width();
        // A read carries no value operand, so it takes four input bytes fewer than a write.
        reg_access(r, offset, width, write, write ? in.u32() : 0);
        break;
    }
    case TIME:
        // One byte picks a step from 50 microseconds to 12.8 milliseconds of virtual time.
        time_pass((int64_t(in.u8()) + 1) * 50000);
        run_ready();
        if (board.time_passed)
            board.time_passed();
        break;
    case CFG_WRITE:
    case CFG_READ: {
        bool write = action == CFG_WRITE;
        uint8_t function = in.u8(), offset = in.u8();
        int width = in.width();
        cfg_access(function, offset, width, write, write ? in.u32() : 0);
        break;
    }
    case FRAME: {
        uint32_t n = std::min<uint32_t>(in.u16() % 1601, uint32_t(in.left));
        if (peer && n)
            net_send_packet(peer, in.p, int(n));
        // The bytes are skipped even without a peer, so they are not decoded as further actions.
        in.p += n;
        in.left -= n;
        break;
    }
    }
}

} // namespace

// Sizes are in the medium's own sectors: 2880 floppy sectors make 1474560 bytes, 300 CD-ROM
// sectors 614400.
DriveConfig *drive_image(DriveInterfaceType type, int bus, int unit, uint32_t sectors, bool cdrom)
{
    return drive_open(scratch_file(sectors * (cdrom ? 2048u : 512u)), type, bus, unit, cdrom);
}

DriveConfig *drive_open(const std::string &path, DriveInterfaceType type, int bus, int unit, bool cdrom)
{
    auto *drive = static_cast<DriveConfig *>(calloc(1, sizeof(DriveConfig)));
    drive->bdrv = bdrv_new("");
    if (cdrom)
        bdrv_set_type_hint(drive->bdrv, BDRV_KIND_CDROM);
    if (bdrv_open(drive->bdrv, path.c_str(), BDRV_OPEN_RDWR) != 0)
        abort();
    drive->type = type;
    drive->bus = bus;
    drive->unit = unit;
    // The floppy harness drops the returned pointer, so the drive list is what makes its drives
    // known to the board.
    drive_list_append(drive);
    return drive;
}

// The network cards and the peer join the same VLAN, which is what carries frames between them.
NetVlan *vlan() { return net_find_or_create_vlan(0, 1); }

// Properties have to be set between creating the device and odev_init, which brings it up with
// them.
PCIDevice *pci_add(const char *kind, int slot, DriveConfig *drive, bool nic)
{
    PCIDevice *dev = pci_new_device(pci_root_bus_find(0), pci_devfn(slot, 0), kind);
    if (drive)
        odev_prop_set_drive(&dev->odev, "drive", drive);
    if (nic) {
        static const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        odev_prop_set_vlan(&dev->odev, "vlan", vlan());
        odev_prop_set_macaddr(&dev->odev, "mac", mac);
    }
    if (odev_init(&dev->odev) != 0)
        abort();
    return dev;
}

PCIDevice *pci_find(uint16_t vendor, uint16_t device)
{
    PCIBusState *bus = pci_root_bus_find(0);
    for (PCIDevice *dev : bus->slots)
        if (dev && pci_get_word(dev->config + PCI_VENDOR_ID) == vendor &&
            pci_get_word(dev->config + PCI_DEVICE_ID) == device)
            return dev;
    return nullptr;
}

// Calls the device's hook directly, leaving the address latched at port 0xcf8 alone.
void cfg_write(PCIDevice *dev, uint32_t offset, uint32_t value, int len) { dev->cfg_write_hook(dev, offset, value, len); }

// BARs are four bytes apart, so BAR 1 is at configuration offset 0x14.
void bar_place(PCIDevice *dev, int bar, uint32_t addr) { cfg_write(dev, PCI_BASE_ADDRESS_0 + 4 * uint32_t(bar), addr, 4); }

// The I/O and memory bits make the placed BARs respond; the master bit lets the device reach guest
// RAM.
void function_enable(PCIDevice *dev)
{
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

} // namespace fuzzboard

using namespace fuzzboard;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board = harness_board();
    // The virtual clock moves only when an input says so.
    clocks_init();
    // With instruction counting off and ticks stopped, the virtual clock reads as the offset
    // alone, which time_pass moves.
    icount_mode = ICOUNT_OFF;
    ticks_disable();
    timers_state.cpu_clock_offset = 1000000000;
    bdrv_init();
    module_init_run(MODULE_INIT_DEVICE);
    std::string bios = scratch_file(128 * 1024);
    settings.bios_name = strdup(bios.c_str());
    // Defaults go in ahead of before_board so that a harness can override them, as the Cirrus one
    // does with its display type.
    settings.vga_interface_type = VGA_NONE;
    settings.ram_size = 32u << 20;
    if (board.before_board)
        board.before_board();
    pc_init_pci(settings);
    if (board.after_board)
        board.after_board();
    if (board.network_peer)
        peer = orva_new_net_client(&peer_kind, vlan(), nullptr, "fuzz", "fuzz");
    if (board.functions)
        cfg_functions = board.functions();
    odev_mark_machine_created();
    if (rom_finalize() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Inputs share one process and one board, so reset comes first, then the DMA window is zeroed,
    // and place runs last to set up BARs and harness state, such as the ESP's DMA address, on the
    // reset devices.
    reset_handlers_run();
    static const uint8_t zeros[DMA_WINDOW] = {};
    phys_mem_write(0, zeros, DMA_WINDOW);
    if (board.place)
        board.place();
    Reader in{data, size};
    const auto deadline = std::chrono::steady_clock::now() + INPUT_BUDGET;
    for (int i = 0; i < MAX_ACTIONS && in.left && std::chrono::steady_clock::now() < deadline; i++)
        run_action(in);
    // Requests still in flight finish or are cancelled by the next reset.
    run_ready();
    return 0;
}
