// Virtio console: output requests are written to the character back-end, input from it is copied
// into the buffers the guest posted, while the driver is up.
#include "hw/virtio/virtio-console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chardev/chardev.h"
#include "hw/core/odev.h"
#include "hw/virtio/virtio.h"
#include "state/savevm.h"

namespace {

// Carries bytes between a character back-end and two virtio queues. A guest kick on the output
// queue drains its requests into the back-end. For input the back-end first asks
// virtio_console_chardev_can_read how much fits, then virtio_console_chardev_read copies the bytes
// into posted buffers. Both directions reuse the one request member, so a request must be pushed
// back before the next is popped.
struct VirtioConsoleState {
    VirtioDeviceState vdev;
    VirtioQueueState *input_queue;
    VirtioQueueState *output_queue;
    CharDevice *chardev;
    VirtioRequest request;  // one request at a time, kept here rather than on the stack
};

VirtioConsoleState *console_of(VirtioDeviceState *d) { return reinterpret_cast<VirtioConsoleState *>(d); }

uint32_t virtio_console_features(VirtioDeviceState *) { return 0; }

// Newly posted input buffers need no work here, because virtio_console_chardev_can_read looks at
// the queue itself.
void virtio_console_input_kick(VirtioDeviceState *, VirtioQueueState *) {}

void virtio_console_output_kick(VirtioDeviceState *d, VirtioQueueState *q)
{
    VirtioConsoleState *s = console_of(d);
    VirtioRequest *r = &s->request;
    while (virtio_queue_pop(q, r)) {
        unsigned written = 0;
        for (unsigned i = 0; i < r->out_count; i++) {
            int ret = chardev_write(s->chardev, static_cast<const uint8_t *>(r->out_buffers[i].base),
                                    int(r->out_buffers[i].len));
            if (ret > 0)  // a failed write took nothing
                written += unsigned(ret);
        }
        // The request goes back even when the back-end took nothing, so the guest regains its
        // buffers.
        virtio_queue_push(q, r, written);
        virtio_queue_interrupt(d, q);
    }
}

int virtio_console_chardev_can_read(void *opaque)
{
    auto *s = static_cast<VirtioConsoleState *>(opaque);
    VirtioQueueState *q = s->input_queue;
    // The ring test comes first, so a queue not yet set up is never asked whether it is empty.
    if (!virtio_queue_has_ring(q) || !(s->vdev.status & VIRTIO_STATUS_DRIVER_OK) || virtio_queue_is_empty(q))
        return 0;
    // The answer is 4096, 1 or 0. When the queue fails the check for 4096 bytes but passes the one
    // for 1, input arrives a byte at a time.
    if (virtio_queue_avail_bytes(q, 4096, 0))
        return 4096;
    return virtio_queue_avail_bytes(q, 1, 0) ? 1 : 0;
}

void virtio_console_chardev_read(void *opaque, const uint8_t *data, int size)
{
    auto *s = static_cast<VirtioConsoleState *>(opaque);
    VirtioRequest *r = &s->request;
    int offset = 0;
    while (offset < size && virtio_queue_pop(s->input_queue, r)) {
        unsigned copied = 0;
        // For 100 bytes and two 64-byte buffers, the first takes 64 and the second 36, and the
        // request is pushed with 100.
        for (unsigned i = 0; i < r->in_count && offset < size; i++) {
            size_t n = r->in_buffers[i].len;
            if (n > size_t(size - offset))
                n = size_t(size - offset);
            memcpy(r->in_buffers[i].base, data + offset, n);
            offset += int(n);
            copied += unsigned(n);
        }
        virtio_queue_push(s->input_queue, r, copied);
    }
    // One interrupt covers all requests filled by this call, while the output side raises one per
    // request.
    virtio_queue_interrupt(&s->vdev, s->input_queue);
}

void virtio_console_chardev_event(void *, int) {}

// Only the common virtio state is saved, since the console keeps no guest-visible state of its
// own.
void virtio_console_state_save(StateStream *f, void *opaque)
{
    virtio_state_save(static_cast<VirtioDeviceState *>(opaque), f);
}

// A stream that does not fit the device is refused, not taken half-way.
int virtio_console_state_load(StateStream *f, void *opaque, int version_id)
{
    if (version_id != 1)
        return -EINVAL;
    return virtio_state_load(static_cast<VirtioDeviceState *>(opaque), f);
}

}  // namespace

VirtioDeviceState *virtio_console_create(DeviceState *dev)
{
    // The back-end is claimed before the device is made, so a failure leaves no device to undo.
    CharDevice *chr = odev_take_next_chardev(dev);
    if (!chr) {
        fprintf(stderr, "orva: virtio-console-pci: no character back-end left (give one with -virtioconsole)\n");
        return nullptr;
    }
    VirtioDeviceState *d = virtio_device_new("virtio-console", VIRTIO_ID_CONSOLE, 0, sizeof(VirtioConsoleState));
    VirtioConsoleState *s = console_of(d);
    d->get_features_hook = virtio_console_features;
    s->input_queue = virtio_queue_add(d, 128, virtio_console_input_kick);
    s->output_queue = virtio_queue_add(d, 128, virtio_console_output_kick);
    s->chardev = chr;
    // The handlers come after the queue and back-end fields they use are set. They receive s and
    // the saved-state functions receive d, each matching the type its callbacks cast to.
    chardev_set_handlers(chr, virtio_console_chardev_can_read, virtio_console_chardev_read,
                         virtio_console_chardev_event, s);
    savevm_register_section("virtio-console", -1, 1, virtio_console_state_save, virtio_console_state_load, d);
    return d;
}
