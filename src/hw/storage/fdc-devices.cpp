// The floppy controller's device kinds: "isa-fdc" at ports 0x3f1-0x3f5 and 0x3f7 with IRQ 6 and
// DMA channel 2, and the memory-mapped "sysbus-fdc" and "SUNW,fdtwo", with their constructors.
#include "core/module.h"
#include "exec/ioport.h"
#include "hw/core/isa.h"
#include "hw/core/sysbus.h"
#include "hw/storage/fdc.h"

namespace {

// Wraps the shared controller state in bus-specific device records and gives guest accesses a path
// into it. Port and memory callbacks reduce an address to a register number and pass it to
// fdc_read_reg or fdc_write_reg. The init functions wire the interrupt and settle the DMA channel
// or sparc_mode before they call fdc_init_common. Kinds are queued at load time and registered
// later; the create functions then build a device by name, setting drives as properties before
// initialisation and returning the embedded state to the board.
struct FDCtrlISABus {
    ISADeviceState busdev;
    FDCtrlState state;
};
ODEV_CHECK_EMBEDDED(FDCtrlISABus, busdev);

struct FDCtrlSysBus {
    SysBusDevice busdev;
    FDCtrlState state;
};
ODEV_CHECK_EMBEDDED(FDCtrlSysBus, busdev);

constexpr uint32_t ISA_FDC_BASE = 0x3f0;
constexpr int ISA_FDC_IRQ = 6;
constexpr int ISA_FDC_DMA = 2;
constexpr uint64_t SYSBUS_FDC_WINDOW = 8;

// Masking with 7 turns an absolute port into a register number because the base is a multiple of
// 8: 0x3f5 gives 5, the FIFO, and 0x3f7 gives 7.
uint32_t fdc_port_read(void *opaque, uint32_t port)
{
    return fdc_read_reg(static_cast<FDCtrlState *>(opaque), port & 7);
}

void fdc_port_write(void *opaque, uint32_t port, uint32_t value)
{
    fdc_write_reg(static_cast<FDCtrlState *>(opaque), port & 7, value);
}

// The system-bus window passes its offset unmasked: offsets above 7 read all ones.
uint32_t fdc_mmio_read(void *opaque, uint64_t addr)
{
    // Register 8 has no case in fdc_read_reg and falls to its default. Testing before the cast
    // keeps a large 64-bit offset from being cut down to a valid register number.
    return fdc_read_reg(static_cast<FDCtrlState *>(opaque), addr > 7 ? 8 : uint32_t(addr));
}

void fdc_mmio_write(void *opaque, uint64_t addr, uint32_t value)
{
    if (addr <= 7)
        fdc_write_reg(static_cast<FDCtrlState *>(opaque), uint32_t(addr), value);
}

int isa_fdc_init(ISADeviceState *dev)
{
    FDCtrlState *s = &odev_outer<FDCtrlISABus>(dev)->state;
    // Two ranges leave out 0x3f6, which PC hardware gives to the IDE controller; isa_fdc_exit must
    // reset the same two.
    register_ioport_read(ISA_FDC_BASE + 1, 5, 1, fdc_port_read, s);
    register_ioport_read(ISA_FDC_BASE + 7, 1, 1, fdc_port_read, s);
    register_ioport_write(ISA_FDC_BASE + 1, 5, 1, fdc_port_write, s);
    register_ioport_write(ISA_FDC_BASE + 7, 1, 1, fdc_port_write, s);
    isa_init_irq(dev, &s->irq, ISA_FDC_IRQ);
    // Must be set before fdc_init_common, which attaches the transfer handler to this channel.
    s->dma_channel = ISA_FDC_DMA;
    return fdc_init_common(s, int(ISA_FDC_BASE));
}

int isa_fdc_exit(ISADeviceState *dev)
{
    fdc_exit_common(&odev_outer<FDCtrlISABus>(dev)->state);
    ioport_reset_range(ISA_FDC_BASE + 1, 5);
    ioport_reset_range(ISA_FDC_BASE + 7, 1);
    return 0;
}

// The terminal-count input of "SUNW,fdtwo": transfers end by their length alone.
void fdc_terminal_count(void *, int, int) {}

int sysbus_fdc_init_with(SysBusDevice *dev, bool bytes_only)
{
    FDCtrlState *s = &odev_outer<FDCtrlSysBus>(dev)->state;
    const IoMemReadFn reads[3] = {fdc_mmio_read, bytes_only ? nullptr : fdc_mmio_read,
                                  bytes_only ? nullptr : fdc_mmio_read};
    const IoMemWriteFn writes[3] = {fdc_mmio_write, bytes_only ? nullptr : fdc_mmio_write,
                                    bytes_only ? nullptr : fdc_mmio_write};
    int slot = io_mem_register(reads, writes, s);
    if (slot < 0)
        return -1;
    sysbus_init_mmio(dev, SYSBUS_FDC_WINDOW, slot);
    sysbus_init_irq(dev, &s->irq);
    odev_init_gpio_in(&dev->odev, fdc_terminal_count, 1);
    // The I/O slot doubles as the saved-state instance number, as the port base does for the ISA
    // kind.
    return fdc_init_common(s, slot);
}

int sysbus_fdc_init(SysBusDevice *dev)
{
    // With -1, dma_present is false and fdc_reset leaves FD_DOR_DMAEN clear, so transfers go byte
    // by byte through the FIFO.
    odev_outer<FDCtrlSysBus>(dev)->state.dma_channel = -1;
    return sysbus_fdc_init_with(dev, false);
}

// The variant of a workstation board: byte accesses, and the result phase entered without an
// interrupt while a command is busy. Its channel number stays 0.
int fdtwo_init(SysBusDevice *dev)
{
    odev_outer<FDCtrlSysBus>(dev)->state.sparc_mode = 1;
    return sysbus_fdc_init_with(dev, true);
}

int sysbus_fdc_exit(DeviceState *dev)
{
    auto *d = odev_outer<FDCtrlSysBus>(dev);
    fdc_exit_common(&d->state);
    io_mem_unregister(d->busdev.mmio[0].iofunc);
    return 0;
}

// Device resets pass 0 for do_irq: no interrupt is raised and no sense replies are queued, unlike
// the resets a guest asks for through DOR or DSR.
void fdc_isa_reset(DeviceState *dev) { fdc_reset(&odev_outer<FDCtrlISABus>(dev)->state, 0); }
void fdc_sysbus_reset(DeviceState *dev) { fdc_reset(&odev_outer<FDCtrlSysBus>(dev)->state, 0); }

// The properties fill drive_config, which fdc_init_common copies into the drives once, so they
// must be set before the device is initialised.
const DeviceProperty isa_fdc_props[] = {
    ODEV_PROP("driveA", prop_type_drive, FDCtrlISABus, state.drives[0].drive_config, nullptr),
    ODEV_PROP("driveB", prop_type_drive, FDCtrlISABus, state.drives[1].drive_config, nullptr),
    ODEV_PROP_END,
};

const DeviceProperty sysbus_fdc_props[] = {
    ODEV_PROP("driveA", prop_type_drive, FDCtrlSysBus, state.drives[0].drive_config, nullptr),
    ODEV_PROP("driveB", prop_type_drive, FDCtrlSysBus, state.drives[1].drive_config, nullptr),
    ODEV_PROP_END,
};

const DeviceProperty fdtwo_props[] = {
    ODEV_PROP("drive", prop_type_drive, FDCtrlSysBus, state.drives[0].drive_config, nullptr),
    ODEV_PROP_END,
};

ISADeviceKind isa_fdc_kind = {
    .odev = {
        .name = "isa-fdc",
        .size = sizeof(FDCtrlISABus),
        .props = isa_fdc_props,
        .no_user = 1,
        .reset = fdc_isa_reset,
    },
    .init = isa_fdc_init,
    .exit = isa_fdc_exit,
};

SysBusDeviceKind sysbus_fdc_kind = {
    .odev = {
        .name = "sysbus-fdc",
        .size = sizeof(FDCtrlSysBus),
        .props = sysbus_fdc_props,
        .reset = fdc_sysbus_reset,
        .exit = sysbus_fdc_exit,
    },
    .init = sysbus_fdc_init,
};

SysBusDeviceKind fdtwo_kind = {
    .odev = {
        .name = "SUNW,fdtwo",
        .size = sizeof(FDCtrlSysBus),
        .props = fdtwo_props,
        .reset = fdc_sysbus_reset,
        .exit = sysbus_fdc_exit,
    },
    .init = fdtwo_init,
};

void fdc_register_kinds()
{
    isa_register_kind(&isa_fdc_kind);
    sysbus_register_withprop(&sysbus_fdc_kind);
    sysbus_register_withprop(&fdtwo_kind);
}

// Runs before main, so it only queues the registration for the device stage of module start-up.
__attribute__((constructor)) void fdc_module() { module_init_add(fdc_register_kinds, MODULE_INIT_DEVICE); }

// Creates a system-bus variant on the main system bus; a failure ends the process.
FDCtrlSysBus *sysbus_fdc_new(const char *kind, IrqLine *irq, uint64_t base, void (*setup)(DeviceState *dev, void *),
                             void *arg)
{
    DeviceState *dev = odev_create(odev_main_system_bus(), kind);
    setup(dev, arg);
    odev_init_or_exit(dev);
    auto *sys = odev_outer<FDCtrlSysBus>(dev);
    // The interrupt and the memory window exist only after the init function has declared them, so
    // both are connected last.
    sysbus_connect_irq(&sys->busdev, 0, irq);
    sysbus_mmio_map(&sys->busdev, 0, base);
    return sys;
}

}  // namespace

// fds must have two entries; a null one leaves that drive unset. A failed initialisation comes
// back as null.
FDCtrlState *isa_fdc_create(DriveConfig **fds)
{
    ISADeviceState *dev = isa_new_device("isa-fdc");
    if (fds[0])
        odev_prop_set_drive(&dev->odev, "driveA", fds[0]);
    if (fds[1])
        odev_prop_set_drive(&dev->odev, "driveB", fds[1]);
    if (odev_init(&dev->odev) < 0)
        return nullptr;
    return &odev_outer<FDCtrlISABus>(dev)->state;
}

FDCtrlState *sysbus_fdc_create(IrqLine *irq, int dma_channel, uint64_t base, DriveConfig **fds)
{
    // The plain function pointer needs a lambda that captures nothing, so the arguments travel
    // through this local; it outlives its use because setup runs inside sysbus_fdc_new.
    struct Setup {
        int dma_channel;
        DriveConfig **fds;
    } setup{dma_channel, fds};
    FDCtrlSysBus *sys = sysbus_fdc_new("sysbus-fdc", irq, base, [](DeviceState *dev, void *arg) {
        auto *p = static_cast<Setup *>(arg);
        // The kind's initialisation leaves this variant without a DMA channel all the same.
        odev_outer<FDCtrlSysBus>(dev)->state.dma_channel = p->dma_channel;
        if (p->fds[0])
            odev_prop_set_drive(dev, "driveA", p->fds[0]);
        if (p->fds[1])
            odev_prop_set_drive(dev, "driveB", p->fds[1]);
    }, &setup);
    return &sys->state;
}

FDCtrlState *fdtwo_create(IrqLine *irq, uint64_t base, DriveConfig **fds, IrqLine **fdc_tc)
{
    FDCtrlSysBus *sys = sysbus_fdc_new("SUNW,fdtwo", irq, base, [](DeviceState *dev, void *arg) {
        auto **drives = static_cast<DriveConfig **>(arg);
        if (drives[0])
            odev_prop_set_drive(dev, "drive", drives[0]);
    }, fds);
    *fdc_tc = odev_get_gpio_in(&sys->busdev.odev, 0);
    return &sys->state;
}
