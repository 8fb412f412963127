// Virtio memory balloon: inflate and deflate queues of page numbers turned into advice to the
// host about the RAM pages behind them, and the host's target in the configuration.
#include "hw/virtio/virtio-balloon.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "core/settings.h"
#include "exec/memory.h"
#include "hw/virtio/virtio.h"
#include "state/savevm.h"
#include "state/state-stream.h"
#include "ui/input.h"

namespace {

// Turns the page numbers a guest queues into madvise calls on the host memory behind them. One
// handler serves both queues and picks the advice by which queue was kicked. In the other
// direction virtio_balloon_retarget stores target_pages and signals a configuration change, and
// the guest answers by writing actual_pages through the configuration. The request member is
// scratch space for one popped request at a time.
struct VirtioBalloonState {
    VirtioDeviceState vdev;
    VirtioQueueState *inflate_queue;
    VirtioQueueState *deflate_queue;
    uint32_t target_pages;
    uint32_t actual_pages;
    VirtioRequest request;
};

// The cast holds only while vdev is the first member of VirtioBalloonState.
VirtioBalloonState *balloon_of(VirtioDeviceState *d) { return reinterpret_cast<VirtioBalloonState *>(d); }

uint32_t virtio_balloon_features(VirtioDeviceState *) { return 0; }

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void virtio_balloon_config_get(VirtioDeviceState *d, uint8_t *config)
{
    put_le32(config, balloon_of(d)->target_pages);
    put_le32(config + 4, balloon_of(d)->actual_pages);
}

void virtio_balloon_config_set(VirtioDeviceState *d, const uint8_t *config)
{
    // Only bytes 4 to 7 are taken, so a guest write cannot alter the target. The top byte is
    // widened first because shifting it as an int would reach the sign bit.
    balloon_of(d)->actual_pages = uint32_t(config[4] | config[5] << 8 | config[6] << 16 | uint32_t(config[7]) << 24);
}

// Copies len bytes from byte offset of the request's out-buffers taken as one sequence; false
// when fewer are left.
bool gather(const VirtioRequest *r, size_t offset, uint8_t *out, size_t len)
{
    // A value may straddle buffers: with two 6-byte buffers, offset 4 and len 4, the first gives 2
    // bytes, offset drops to 0 and the second gives the other 2.
    for (unsigned i = 0; i < r->out_count && len; i++) {
        size_t blen = r->out_buffers[i].len;
        if (offset >= blen) {
            offset -= blen;
            continue;
        }
        size_t n = blen - offset < len ? blen - offset : len;
        memcpy(out, static_cast<const uint8_t *>(r->out_buffers[i].base) + offset, n);
        out += n;
        len -= n;
        offset = 0;
    }
    // One to three trailing bytes give false here, which ends the caller's loop without using
    // them.
    return len == 0;
}

void virtio_balloon_handle_queue(VirtioDeviceState *d, VirtioQueueState *q)
{
    VirtioBalloonState *s = balloon_of(d);
    VirtioRequest *r = &s->request;
    int advice = q == s->deflate_queue ? MADV_WILLNEED : MADV_DONTNEED;
    while (virtio_queue_pop(q, r)) {
        size_t offset = 0;
        uint8_t b[4];
        while (gather(r, offset, b, 4)) {
            offset += 4;
            // Page numbers are little-endian and count 4096-byte pages, so 0x100 names guest
            // address 0x100000.
            uint32_t pfn = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
            uint32_t word = phys_page_lookup(uint32_t(pfn << 12));
            // Pages that are not RAM have no host memory to advise on and are passed over.
            if (phys_word_is_ram(word))
                madvise(ram_offset_to_host(word), PHYS_PAGE_SIZE, advice);
        }
        virtio_queue_push(q, r, unsigned(offset));
        virtio_queue_interrupt(d, q);
    }
}

void virtio_balloon_state_save(StateStream *f, void *opaque)
{
    VirtioBalloonState *s = balloon_of(static_cast<VirtioDeviceState *>(opaque));
    virtio_state_save(&s->vdev, f);
    stream_put_be32(f, s->target_pages);
    stream_put_be32(f, s->actual_pages);
}

// Reads in the order virtio_balloon_state_save writes. Both page counts stay untouched if the
// version or the common virtio state is refused.
int virtio_balloon_state_load(StateStream *f, void *opaque, int version_id)
{
    if (version_id != 1)
        return -EINVAL;
    VirtioBalloonState *s = balloon_of(static_cast<VirtioDeviceState *>(opaque));
    if (int ret = virtio_state_load(&s->vdev, f))
        return ret;
    s->target_pages = stream_get_be32(f);
    s->actual_pages = stream_get_be32(f);
    return 0;
}

}  // namespace

uint64_t virtio_balloon_retarget(void *opaque, uint64_t target)
{
    VirtioBalloonState *s = balloon_of(static_cast<VirtioDeviceState *>(opaque));
    uint64_t ram = settings.ram_size;
    // Clamping keeps ram - target from wrapping below zero.
    if (target > ram)
        target = ram;
    if (target) {
        // With 512 MiB of RAM and a target of 384 MiB, the guest is asked for 128 MiB, that is
        // 32768 pages.
        s->target_pages = uint32_t((ram - target) / 4096);
        virtio_config_changed(&s->vdev);
    }
    // This is the size the guest last reported, not the new target, which it reaches later by
    // writing actual_pages.
    return ram - uint64_t(s->actual_pages) * 4096;
}

VirtioDeviceState *virtio_balloon_create(DeviceState *)
{
    VirtioDeviceState *d = virtio_device_new("virtio-balloon", VIRTIO_ID_BALLOON, 8, sizeof(VirtioBalloonState));
    VirtioBalloonState *s = balloon_of(d);
    d->get_config_hook = virtio_balloon_config_get;
    d->set_config_hook = virtio_balloon_config_set;
    d->get_features_hook = virtio_balloon_features;
    s->inflate_queue = virtio_queue_add(d, 128, virtio_balloon_handle_queue);
    s->deflate_queue = virtio_queue_add(d, 128, virtio_balloon_handle_queue);
    balloon_handler_install(virtio_balloon_retarget, d);
    // virtio_pci_exit unregisters the section by device name and pointer, so the opaque value must
    // stay d.
    savevm_register_section("virtio-balloon", -1, 1, virtio_balloon_state_save, virtio_balloon_state_load, d);
    return d;
}
