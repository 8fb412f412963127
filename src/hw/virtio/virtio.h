// Virtio core: the device record (status, interrupt status, features, device configuration), up to
// 16 queues in the legacy ring layout in guest memory, taking requests (direct and indirect chains,
// mapped in place), returning them as used, interrupt suppression, reset and saved state. A
// transport binds through VirtioTransportOps. A malformed ring marks the device broken (its queues
// are ignored) until the guest resets it; it never ends the program.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateStream;
struct VirtioDeviceState;
struct VirtioQueueState;

constexpr int VIRTIO_QUEUE_MAX = 16;
constexpr unsigned VIRTIO_QUEUE_SIZE_MAX = 1024;
constexpr unsigned VIRTIO_REQUEST_MAX_BUFFERS = 1024;
constexpr uint16_t VIRTIO_NO_VECTOR = 0xFFFF;

// Status bits and interrupt status bits.
constexpr uint8_t VIRTIO_STATUS_DRIVER_OK = 4;
constexpr uint8_t VIRTIO_ISR_QUEUE = 1;
constexpr uint8_t VIRTIO_ISR_CONFIG = 2;

// Transport feature bits.
constexpr unsigned VIRTIO_F_NOTIFY_ON_EMPTY = 24;
constexpr unsigned VIRTIO_F_RING_INDIRECT_DESC = 28;
constexpr unsigned VIRTIO_F_BAD_FEATURE = 30;

// Descriptor flags, available ring flags and used ring flags.
constexpr uint16_t VRING_DESC_F_NEXT = 1;
constexpr uint16_t VRING_DESC_F_WRITE = 2;
constexpr uint16_t VRING_DESC_F_INDIRECT = 4;
constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;
constexpr uint16_t VRING_USED_F_NO_NOTIFY = 1;

// Virtio device types.
constexpr uint16_t VIRTIO_ID_NET = 1;
constexpr uint16_t VIRTIO_ID_BLOCK = 2;
constexpr uint16_t VIRTIO_ID_CONSOLE = 3;
constexpr uint16_t VIRTIO_ID_BALLOON = 5;

using VirtioQueueHandler = void (*)(VirtioDeviceState *dev, VirtioQueueState *queue);

struct VirtioTransportOps {
    void (*signal)(void *arg, uint16_t vector);
    void (*store_config)(void *arg, StateStream *s);
    void (*store_queue)(void *arg, int n, StateStream *s);
    int (*restore_config)(void *arg, StateStream *s);
    int (*restore_queue)(void *arg, int n, StateStream *s);
    uint32_t (*features)(void *arg);
};

struct VirtioQueueState {
    unsigned size;  // 0: slot unused
    uint64_t desc_addr;
    uint64_t avail_addr;
    uint64_t used_addr;
    uint64_t ring_base;
    uint16_t last_avail_index;
    int in_flight;
    uint16_t msix_vector;
    VirtioQueueHandler output_handler;
    VirtioDeviceState *device;  // the owner, so a ring error found by a queue operation marks it
};

// One mapped buffer. On this i386 host both members are 32 bits, which the block device's saved
// pending records rely on (12 + 1024 * 8 * 3 = 24,588 bytes).
struct VirtioBuffer {
    void *base;
    size_t len;
};

struct VirtioRequest {
    unsigned head;
    unsigned out_count;
    unsigned in_count;
    uint64_t in_guest_addr[VIRTIO_REQUEST_MAX_BUFFERS];
    VirtioBuffer in_buffers[VIRTIO_REQUEST_MAX_BUFFERS];
    VirtioBuffer out_buffers[VIRTIO_REQUEST_MAX_BUFFERS];
};
static_assert(sizeof(void *) != 4 || sizeof(VirtioRequest) == 24588);

struct VirtioDeviceState {
    const char *name;
    uint8_t status;
    uint8_t isr;
    uint16_t queue_select;
    uint32_t driver_features;
    uint32_t config_size;
    uint8_t *config_buf;
    uint16_t config_msix_vector;
    int vector_count;
    uint32_t (*get_features_hook)(VirtioDeviceState *dev);
    uint32_t (*bad_features_hook)(VirtioDeviceState *dev);
    void (*set_features_hook)(VirtioDeviceState *dev, uint32_t features);
    void (*get_config_hook)(VirtioDeviceState *dev, uint8_t *config);
    void (*set_config_hook)(VirtioDeviceState *dev, const uint8_t *config);
    void (*reset_hook)(VirtioDeviceState *dev);
    VirtioQueueState *queues;  // VIRTIO_QUEUE_MAX entries
    const VirtioTransportOps *transport;
    void *transport_arg;
    uint16_t device_id;
    bool broken;  // a ring error was seen; queues are ignored until the next device reset
};

// ---- device records (virtio.cpp) ----
VirtioDeviceState *virtio_device_new(const char *name, uint16_t device_id, uint32_t config_size, size_t record_size);
VirtioQueueState *virtio_queue_add(VirtioDeviceState *dev, unsigned size, VirtioQueueHandler handler);
void virtio_device_free(VirtioDeviceState *dev);
void virtio_transport_bind(VirtioDeviceState *dev, const VirtioTransportOps *ops, void *arg);

// ---- transport side (virtio.cpp) ----
void virtio_device_reset(VirtioDeviceState *dev);
void virtio_queue_set_ring(VirtioDeviceState *dev, int n, uint64_t base);
uint64_t virtio_queue_ring_addr(VirtioDeviceState *dev, int n);
unsigned virtio_queue_size(VirtioDeviceState *dev, int n);
void virtio_queue_kick(VirtioDeviceState *dev, unsigned n);
uint16_t virtio_queue_vector_get(VirtioDeviceState *dev, unsigned n);
void virtio_queue_vector_set(VirtioDeviceState *dev, unsigned n, uint16_t vector);
uint32_t virtio_config_read8(VirtioDeviceState *dev, uint32_t offset);
uint32_t virtio_config_read16(VirtioDeviceState *dev, uint32_t offset);
uint32_t virtio_config_read32(VirtioDeviceState *dev, uint32_t offset);
void virtio_config_write8(VirtioDeviceState *dev, uint32_t offset, uint32_t value);
void virtio_config_write16(VirtioDeviceState *dev, uint32_t offset, uint32_t value);
void virtio_config_write32(VirtioDeviceState *dev, uint32_t offset, uint32_t value);
void virtio_state_save(VirtioDeviceState *dev, StateStream *s);
int virtio_state_load(VirtioDeviceState *dev, StateStream *s);

// ---- device side (virtio.cpp) ----
unsigned virtio_queue_pop(VirtioQueueState *queue, VirtioRequest *request);
void virtio_queue_fill(VirtioQueueState *queue, const VirtioRequest *request, unsigned length, unsigned position);
void virtio_queue_flush(VirtioQueueState *queue, unsigned count);
void virtio_queue_push(VirtioQueueState *queue, const VirtioRequest *request, unsigned length);
void virtio_queue_interrupt(VirtioDeviceState *dev, VirtioQueueState *queue);
void virtio_config_changed(VirtioDeviceState *dev);
void virtio_irq_refresh(VirtioDeviceState *dev);
int virtio_queue_has_ring(const VirtioQueueState *queue);
int virtio_queue_is_empty(const VirtioQueueState *queue);
int virtio_queue_avail_bytes(VirtioQueueState *queue, unsigned in_bytes, unsigned out_bytes);
void virtio_queue_notify_enable(VirtioQueueState *queue, int enable);
