// Virtio PCI transport: the four PCI kinds, the register window in BAR 0 with the device
// configuration behind it, MSI-X in BAR 1, INTx, reset and the transport's saved state.
#include "hw/virtio/virtio-pci.h"

#include <cstdio>

#include "block/drive.h"
#include "core/module.h"
#include "exec/ioport.h"
#include "hw/core/irq.h"
#include "hw/pci/msix.h"
#include "hw/storage/virtio-blk.h"
#include "hw/virtio/virtio-balloon.h"
#include "hw/virtio/virtio-console.h"
#include "hw/virtio/virtio.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

// Puts virtio devices behind PCI functions. A kind's init hook creates the device, and
// finish_setup hands it to virtio_pci_setup, which fills configuration space, declares the BARs
// and binds virtio_pci_ops. Guest port accesses then split at config_offset: lower offsets reach
// the transport registers, higher ones the device configuration. The device calls back through
// virtio_pci_ops to raise interrupts and to save or restore its transport state.
VirtioPciFunction *function_of(PCIDevice *dev) { return odev_outer<VirtioPciFunction>(&dev->odev); }

// Where the device configuration starts: after the two vector registers while MSI-X is on.
uint32_t config_offset(VirtioPciFunction *f) { return msix_is_enabled(&f->pci) ? 24 : 20; }
// Sizes the window by MSI-X being present rather than enabled, because the guest can enable it
// after the BAR is mapped and the configuration then moves from 20 to 24. While it is off, the
// last 4 bytes are spare.
uint32_t register_area(VirtioPciFunction *f) { return msix_is_present(&f->pci) ? 24 : 20; }

// ---- transport operations ----

void virtio_pci_signal(void *arg, uint16_t vector)
{
    auto *f = static_cast<VirtioPciFunction *>(arg);
    // Without MSI-X the vector is unused and the line follows bit 0 of isr, so a call made while
    // that bit is clear lowers it.
    if (msix_is_enabled(&f->pci))
        msix_signal(&f->pci, vector);
    else
        irq_set_level(f->pci.intx[0], f->device->isr & 1);
}

// The load function must read in this same order. The vector word is written only when MSI-X is
// present, so the stream's layout depends on that and both ends must agree on it.
void virtio_pci_config_state_save(void *arg, StateStream *s)
{
    auto *f = static_cast<VirtioPciFunction *>(arg);
    pci_device_state_save(&f->pci, s);
    msix_state_save(&f->pci, s);
    if (msix_is_present(&f->pci))
        stream_put_be16(s, f->device->config_msix_vector);
}

void virtio_pci_queue_state_save(void *arg, int n, StateStream *s)
{
    auto *f = static_cast<VirtioPciFunction *>(arg);
    if (msix_is_present(&f->pci))
        stream_put_be16(s, virtio_queue_vector_get(f->device, unsigned(n)));
}

int virtio_pci_config_state_load(void *arg, StateStream *s)
{
    auto *f = static_cast<VirtioPciFunction *>(arg);
    if (int ret = pci_device_state_load(&f->pci, s))
        return ret;
    msix_state_load(&f->pci, s);
    // Without MSI-X nothing is read from the stream, matching the save side.
    uint16_t vector = msix_is_present(&f->pci) ? uint16_t(stream_get_be16(s)) : VIRTIO_NO_VECTOR;
    f->device->config_msix_vector = vector;
    // Restoring the number is not enough: the vector is claimed again, so that a later release
    // from the vector register has a claim to undo. A failed claim fails the load.
    return vector != VIRTIO_NO_VECTOR ? msix_vector_claim(&f->pci, vector) : 0;
}

int virtio_pci_queue_state_load(void *arg, int n, StateStream *s)
{
    auto *f = static_cast<VirtioPciFunction *>(arg);
    uint16_t vector = msix_is_present(&f->pci) ? uint16_t(stream_get_be16(s)) : VIRTIO_NO_VECTOR;
    // The vector is stored before it is claimed, so a failed claim leaves it set but still makes
    // the load fail.
    virtio_queue_vector_set(f->device, unsigned(n), vector);
    return vector != VIRTIO_NO_VECTOR ? msix_vector_claim(&f->pci, vector) : 0;
}

// The same bits are added to the device's own features in virtio_pci_register_read.
uint32_t virtio_pci_transport_features(void *) { return VIRTIO_PCI_TRANSPORT_FEATURES; }

const VirtioTransportOps virtio_pci_ops = {
    .signal = virtio_pci_signal,
    .store_config = virtio_pci_config_state_save,
    .store_queue = virtio_pci_queue_state_save,
    .restore_config = virtio_pci_config_state_load,
    .restore_queue = virtio_pci_queue_state_load,
    .features = virtio_pci_transport_features,
};

// ---- the register window ----

uint32_t window_read(void *opaque, uint32_t port, unsigned width)
{
    auto *f = static_cast<VirtioPciFunction *>(opaque);
    // The split is worked out on every access, since enabling MSI-X moves it. Offset 22 is byte 2
    // of the device configuration while MSI-X is off, but the queue vector register once it is on.
    uint32_t offset = port - f->io_base, c = config_offset(f);
    // Registers are chosen by offset alone, and the access width matters only for the device
    // configuration.
    if (offset < c)
        return virtio_pci_register_read(f, offset);
    offset -= c;
    switch (width) {
    case 1: return virtio_config_read8(f->device, offset);
    case 2: return virtio_config_read16(f->device, offset);
    default: return virtio_config_read32(f->device, offset);
    }
}

void window_write(void *opaque, uint32_t port, uint32_t value, unsigned width)
{
    auto *f = static_cast<VirtioPciFunction *>(opaque);
    // Must split exactly as window_read does, or a guest would write one place and read back
    // another.
    uint32_t offset = port - f->io_base, c = config_offset(f);
    if (offset < c) {
        virtio_ioport_write(f, offset, value);
        return;
    }
    offset -= c;
    switch (width) {
    case 1: virtio_config_write8(f->device, offset, value); break;
    case 2: virtio_config_write16(f->device, offset, value); break;
    default: virtio_config_write32(f->device, offset, value); break;
    }
}

// The port callbacks are not told the access width, so each width has its own wrapper.
uint32_t virtio_pci_window_read8(void *o, uint32_t port) { return window_read(o, port, 1); }
uint32_t virtio_pci_window_read16(void *o, uint32_t port) { return window_read(o, port, 2); }
uint32_t virtio_pci_window_read32(void *o, uint32_t port) { return window_read(o, port, 4); }
void virtio_pci_window_write8(void *o, uint32_t port, uint32_t v) { window_write(o, port, v, 1); }
void virtio_pci_window_write16(void *o, uint32_t port, uint32_t v) { window_write(o, port, v, 2); }
void virtio_pci_window_write32(void *o, uint32_t port, uint32_t v) { window_write(o, port, v, 4); }

void virtio_pci_window_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    VirtioPciFunction *f = function_of(dev);
    // The handlers subtract this base from the port number, so it has to follow the BAR's address.
    f->io_base = uint32_t(addr);
    // This is the exact length, not the power of two declared for the BAR, so the padding gets no
    // handlers.
    uint32_t length = register_area(f) + f->device->config_size;
    register_ioport_read(f->io_base, length, 1, virtio_pci_window_read8, f);
    register_ioport_read(f->io_base, length, 2, virtio_pci_window_read16, f);
    register_ioport_read(f->io_base, length, 4, virtio_pci_window_read32, f);
    register_ioport_write(f->io_base, length, 1, virtio_pci_window_write8, f);
    register_ioport_write(f->io_base, length, 2, virtio_pci_window_write16, f);
    register_ioport_write(f->io_base, length, 4, virtio_pci_window_write32, f);
    // Devices without configuration bytes, such as the console, have no hook to call.
    if (f->device->config_size && f->device->get_config_hook)
        f->device->get_config_hook(f->device, f->device->config_buf);
}

// Both resets a guest can ask for through the registers, a zero ring page and a zero status, come
// through here. All vector claims are dropped together, whereas a write to a vector register
// releases just the one it replaces.
void reset_and_release_vectors(VirtioPciFunction *f)
{
    virtio_device_reset(f->device);
    msix_release_all_vectors(&f->pci);
}

// ---- kinds ----

// The vectors property becomes the number of MSI-X vectors actually set up.
int finish_setup(VirtioPciFunction *f, VirtioDeviceState *vdev, uint16_t device_id, uint32_t pci_class,
                 bool wants_msix)
{
    // Passes the wanted count in through the device; virtio_pci_setup sets it to 0 when MSI-X
    // cannot be set up. With 2 wanted and a failed setup, the property ends as 0 and INTx is used.
    vdev->vector_count = wants_msix ? int(f->vectors) : 0;
    virtio_pci_setup(f, vdev, VIRTIO_PCI_VENDOR, device_id, uint16_t(pci_class), 0);
    f->vectors = uint32_t(vdev->vector_count);
    return 0;
}

int virtio_pci_blk_init(PCIDevice *dev)
{
    VirtioPciFunction *f = function_of(dev);
    // The property's default of 0 is neither accepted value, so an unset class becomes 0x0100.
    if (f->pci_class != 0x0100 && f->pci_class != 0x0180)
        f->pci_class = 0x0100;
    // Checked before the block device is created, so a refusal leaves nothing behind.
    if (!f->drive) {
        fprintf(stderr, "virtio-blk-pci: drive property not set\n");
        return -1;
    }
    VirtioDeviceState *vdev = virtio_blk_init(&dev->odev, f->drive);
    return finish_setup(f, vdev, 0x1001, f->pci_class, true);
}

int virtio_pci_net_init(PCIDevice *dev)
{
    VirtioPciFunction *f = function_of(dev);
    VirtioDeviceState *vdev = virtio_net_create(&dev->odev, &f->nic_conf);
    // virtio_pci_setup dereferences the device, so a failed creation has to stop here.
    if (!vdev)
        return -1;
    return finish_setup(f, vdev, 0x1000, 0x0200, true);
}

int virtio_pci_console_init(PCIDevice *dev)
{
    VirtioPciFunction *f = function_of(dev);
    // An unset or unlisted class falls back to 0x0780.
    if (f->pci_class != 0x0780 && f->pci_class != 0x0380 && f->pci_class != 0x00FF)
        f->pci_class = 0x0780;
    VirtioDeviceState *vdev = virtio_console_create(&dev->odev);
    if (!vdev)
        return -1;
    return finish_setup(f, vdev, 0x1003, f->pci_class, false);
}

int virtio_pci_balloon_init(PCIDevice *dev)
{
    VirtioPciFunction *f = function_of(dev);
    return finish_setup(f, virtio_balloon_create(&dev->odev), 0x1002, 0x0500, false);
}

int virtio_pci_blk_exit(PCIDevice *dev)
{
    VirtioPciFunction *f = function_of(dev);
    // The device is shut down before the drive it was created on is released.
    virtio_blk_exit(f->device);
    if (f->drive)
        drive_release(f->drive);
    return msix_teardown(dev);
}

int virtio_pci_net_exit(PCIDevice *dev)
{
    virtio_net_destroy(function_of(dev)->device);
    return msix_teardown(dev);
}

// Serves the console and the balloon, which both register their saved state with the device
// pointer as opaque value.
int virtio_pci_exit(PCIDevice *dev)
{
    // The device's saved state names the function through its transport: it goes first.
    VirtioDeviceState *vdev = function_of(dev)->device;
    savevm_unregister_section(vdev->name, vdev);
    return msix_teardown(dev);
}

// The drive has no default, and virtio_pci_blk_init refuses the function without one.
const DeviceProperty virtio_blk_pci_props[] = {
    ODEV_PROP("class", prop_type_hex32, VirtioPciFunction, pci_class, &odev_default<uint32_t, 0>),
    ODEV_PROP("drive", prop_type_drive, VirtioPciFunction, drive, nullptr),
    ODEV_PROP("vectors", prop_type_uint32, VirtioPciFunction, vectors, &odev_default<uint32_t, 2>),
    ODEV_PROP_END,
};
const DeviceProperty virtio_net_pci_props[] = {
    ODEV_PROP("vectors", prop_type_uint32, VirtioPciFunction, vectors, &odev_default<uint32_t, 3>),
    ODEV_PROP("mac", prop_type_macaddr, VirtioPciFunction, nic_conf.mac, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, VirtioPciFunction, nic_conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, VirtioPciFunction, nic_conf.netdev, nullptr),
    ODEV_PROP_END,
};
// There is no vectors property because the console is set up without MSI-X.
const DeviceProperty virtio_console_pci_props[] = {
    ODEV_PROP("class", prop_type_hex32, VirtioPciFunction, pci_class, &odev_default<uint32_t, 0>),
    ODEV_PROP_END,
};

// The empty record ends the table, which is passed on as a bare pointer without a count.
PCIDeviceKind virtio_pci_kinds[] = {
    {.odev = {.name = "virtio-blk-pci", .size = sizeof(VirtioPciFunction), .props = virtio_blk_pci_props,
              .reset = virtio_pci_device_reset},
     .pci_init = virtio_pci_blk_init, .pci_exit = virtio_pci_blk_exit},
    {.odev = {.name = "virtio-net-pci", .size = sizeof(VirtioPciFunction), .props = virtio_net_pci_props,
              .reset = virtio_pci_device_reset},
     .pci_init = virtio_pci_net_init, .pci_exit = virtio_pci_net_exit, .default_romfile = "pxe-virtio.bin"},
    {.odev = {.name = "virtio-console-pci", .size = sizeof(VirtioPciFunction), .props = virtio_console_pci_props,
              .reset = virtio_pci_device_reset},
     .pci_init = virtio_pci_console_init, .pci_exit = virtio_pci_exit},
    {.odev = {.name = "virtio-balloon-pci", .size = sizeof(VirtioPciFunction), .reset = virtio_pci_device_reset},
     .pci_init = virtio_pci_balloon_init, .pci_exit = virtio_pci_exit},
    {},
};

void virtio_pci_register_kinds() { pci_register_kinds(virtio_pci_kinds); }

// As a constructor this runs before main, so it only queues the function that registers the kinds.
__attribute__((constructor)) void virtio_pci_module() { module_init_add(virtio_pci_register_kinds, MODULE_INIT_DEVICE); }

}  // namespace

void virtio_pci_setup(VirtioPciFunction *f, VirtioDeviceState *device, uint16_t vendor, uint16_t device_id,
                      uint16_t pci_class, uint8_t prog_if)
{
    // Set before any BAR is declared, because virtio_pci_window_map reads the device through it.
    f->device = device;
    uint8_t *config = f->pci.config;
    pci_set_word(config + PCI_VENDOR_ID, vendor);
    pci_set_word(config + PCI_DEVICE_ID, device_id);
    config[PCI_REVISION_ID] = 0;
    config[PCI_CLASS_PROG] = prog_if;
    pci_set_word(config + PCI_CLASS_DEVICE, pci_class);
    config[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    pci_set_word(config + PCI_SUBSYSTEM_VENDOR_ID, vendor);
    // The subsystem ID carries the virtio device type, separate from the PCI device ID.
    pci_set_word(config + PCI_SUBSYSTEM_ID, device->device_id);
    config[PCI_INTERRUPT_PIN] = 1;
    // This has to precede the BAR 0 sizing below, as register_area asks whether MSI-X is present.
    // A count of 0 skips the attempt altogether.
    if (device->vector_count && msix_setup(&f->pci, uint16_t(device->vector_count), 1, 0) == 0)
        pci_declare_bar(&f->pci, 1, msix_region_size_get(&f->pci), 0, msix_region_map);
    else
        device->vector_count = 0;
    f->pci.cfg_write_hook = virtio_pci_config_write;
    uint32_t size = register_area(f) + device->config_size;
    uint32_t bar = 1;
    // BAR sizes are powers of two. The balloon needs 20 + 8 = 28 bytes and gets 32; a size of
    // exactly 32 would stay 32.
    while (bar < size)
        bar <<= 1;
    pci_declare_bar(&f->pci, 0, bar, PCI_BAR_SPACE_IO, virtio_pci_window_map);
    virtio_transport_bind(device, &virtio_pci_ops, f);
}

uint32_t virtio_pci_register_read(VirtioPciFunction *f, uint32_t offset)
{
    VirtioDeviceState *d = f->device;
    unsigned sel = d->queue_select;
    switch (offset) {
    case VIRTIO_PCI_HOST_FEATURES: return d->get_features_hook(d) | VIRTIO_PCI_TRANSPORT_FEATURES;
    case VIRTIO_PCI_GUEST_FEATURES: return d->driver_features;
    // The register holds a page number: a ring at 0x1234000 reads as 0x1234, the reverse of the
    // multiplication on write.
    case VIRTIO_PCI_QUEUE_PFN: return uint32_t(virtio_queue_ring_addr(d, int(sel)) >> 12);
    case VIRTIO_PCI_QUEUE_NUM: return virtio_queue_size(d, int(sel));
    case VIRTIO_PCI_QUEUE_SEL: return sel;
    case VIRTIO_PCI_STATUS: return d->status;
    case VIRTIO_PCI_ISR: {
        // Reading acknowledges the interrupt, so the value is copied before isr is cleared and the
        // line lowered. A second read returns 0 unless something was signalled in between.
        uint32_t isr = d->isr;
        d->isr = 0;
        irq_set_level(f->pci.intx[0], 0);
        return isr;
    }
    // The window gets to the two vector registers only while MSI-X is on; otherwise their offsets
    // belong to the device configuration.
    case VIRTIO_MSI_CONFIG_VECTOR: return d->config_msix_vector;
    case VIRTIO_MSI_QUEUE_VECTOR: return virtio_queue_vector_get(d, sel);
    default: return 0xFFFFFFFF;  // queue notify and offsets where no register starts
    }
}

void virtio_ioport_write(VirtioPciFunction *f, uint32_t offset, uint32_t value)
{
    VirtioDeviceState *d = f->device;
    switch (offset) {
    case VIRTIO_PCI_GUEST_FEATURES:
        // A guest that accepts this bit has not really negotiated, so its value is replaced by the
        // device's fallback set, or by 0 if it has none.
        if (value & (1u << VIRTIO_F_BAD_FEATURE))
            value = d->bad_features_hook ? d->bad_features_hook(d) : 0;
        if (d->set_features_hook)
            d->set_features_hook(d, value);
        d->driver_features = value;
        break;
    case VIRTIO_PCI_QUEUE_PFN:
        // A zero page resets the whole device, not just the selected queue. Other values are
        // widened before multiplying, so page 0x100000 gives 4 GiB rather than 0.
        if (value == 0)
            reset_and_release_vectors(f);
        else
            virtio_queue_set_ring(d, d->queue_select, uint64_t(value) * 4096);
        break;
    case VIRTIO_PCI_QUEUE_SEL:
        // An out-of-range selection is ignored and the old one kept, because the other registers
        // use queue_select as an index unchecked.
        if (value < unsigned(VIRTIO_QUEUE_MAX))
            d->queue_select = uint16_t(value);
        break;
    case VIRTIO_PCI_QUEUE_NOTIFY: virtio_queue_kick(d, value); break;
    case VIRTIO_PCI_STATUS:
        d->status = uint8_t(value);
        if (d->status == 0)
            reset_and_release_vectors(f);
        break;
    case VIRTIO_MSI_CONFIG_VECTOR:
        // The old claim is dropped before the new one is tried. If claiming vector 5 fails, the
        // register reads back VIRTIO_NO_VECTOR, which tells the guest that the assignment did not
        // take.
        msix_vector_release(&f->pci, d->config_msix_vector);
        d->config_msix_vector = msix_vector_claim(&f->pci, value & 0xFFFF) == 0 ? uint16_t(value) : VIRTIO_NO_VECTOR;
        break;
    case VIRTIO_MSI_QUEUE_VECTOR: {
        // The same exchange for the selected queue, so the guest must write the queue selector
        // first.
        unsigned sel = d->queue_select;
        msix_vector_release(&f->pci, virtio_queue_vector_get(d, sel));
        virtio_queue_vector_set(d, sel, msix_vector_claim(&f->pci, value & 0xFFFF) == 0 ? uint16_t(value)
                                                                                        : VIRTIO_NO_VECTOR);
        break;
    }
    // Writes to registers handled only on the read side, such as the host features, also end here
    // and change nothing.
    default:
        fprintf(stderr, "%s: unexpected address 0x%x value 0x%x\n", "virtio_ioport_write", offset, value);
        break;
    }
}

void virtio_pci_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length)
{
    VirtioPciFunction *f = function_of(dev);
    // A function that may not master the bus cannot reach the rings, so the driver no longer
    // counts as ready. The console, for one, then stops accepting input.
    if (offset == PCI_COMMAND && !(value & PCI_COMMAND_MASTER))
        f->device->status &= uint8_t(~VIRTIO_STATUS_DRIVER_OK);
    pci_default_write_config(dev, offset, value, length);
    // Called after the default write, so configuration space already holds the new value.
    msix_config_written(dev, offset, value, length);
}

// The reset hook of all four kinds. Unlike the guest's own resets it also puts the MSI-X state
// back, through msix_reset_state.
void virtio_pci_device_reset(DeviceState *dev)
{
    VirtioPciFunction *f = odev_outer<VirtioPciFunction>(dev);
    virtio_device_reset(f->device);
    msix_reset_state(&f->pci);
}
