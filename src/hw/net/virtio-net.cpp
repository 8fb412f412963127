// The virtio network card's creation. Until the card is built, "virtio-net-pci" is refused with a
// message at init, so no function appears without a device behind it.
#include "hw/net/virtio-net.h"

#include <cstdio>

VirtioDeviceState *virtio_net_create(DeviceState *, VirtioNicConf *)
{
    fprintf(stderr, "orva: the virtio network card (\"virtio-net-pci\") is not built yet\n");
    return nullptr;
}

void virtio_net_destroy(VirtioDeviceState *) {}
