// Virtio PCI transport: the four kinds "virtio-blk-pci", "virtio-net-pci", "virtio-console-pci" and
// "virtio-balloon-pci" (vendor 0x1AF4), the legacy register window in BAR 0 followed by the device
// configuration, MSI-X in BAR 1 or INTx, reset and the transport's share of the saved state.
#pragma once

#include <cstdint>

#include "hw/net/virtio-net.h"
#include "hw/pci/pci.h"

struct DriveConfig;
struct VirtioDeviceState;

constexpr uint16_t VIRTIO_PCI_VENDOR = 0x1AF4;
constexpr uint32_t VIRTIO_PCI_TRANSPORT_FEATURES = 0x51000000;

// Register window offsets.
enum VirtioPciRegister : uint32_t {
    VIRTIO_PCI_HOST_FEATURES = 0,
    VIRTIO_PCI_GUEST_FEATURES = 4,
    VIRTIO_PCI_QUEUE_PFN = 8,
    VIRTIO_PCI_QUEUE_NUM = 12,
    VIRTIO_PCI_QUEUE_SEL = 14,
    VIRTIO_PCI_QUEUE_NOTIFY = 16,
    VIRTIO_PCI_STATUS = 18,
    VIRTIO_PCI_ISR = 19,
    VIRTIO_MSI_CONFIG_VECTOR = 20,
    VIRTIO_MSI_QUEUE_VECTOR = 22,
};

struct VirtioPciFunction {
    PCIDevice pci;
    VirtioDeviceState *device;
    uint32_t io_base;
    uint32_t pci_class;
    uint32_t vectors;
    DriveConfig *drive;
    VirtioNicConf nic_conf;
};
ODEV_CHECK_EMBEDDED(VirtioPciFunction, pci);

// virtio-pci.cpp
void virtio_pci_setup(VirtioPciFunction *f, VirtioDeviceState *device, uint16_t vendor, uint16_t device_id,
                      uint16_t pci_class, uint8_t prog_if);
void virtio_pci_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length);
void virtio_pci_device_reset(DeviceState *dev);
uint32_t virtio_pci_register_read(VirtioPciFunction *f, uint32_t offset);
void virtio_ioport_write(VirtioPciFunction *f, uint32_t offset, uint32_t value);
