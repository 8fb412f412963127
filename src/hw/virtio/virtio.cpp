// Virtio core: device records, the legacy ring layout in guest memory, popping and returning
// requests, interrupt suppression, configuration access, reset and the core's saved state.
#include "hw/virtio/virtio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/memory.h"
#include "state/state-stream.h"

namespace {

// Ring field addresses (legacy layout, little-endian).
uint64_t desc_entry(uint64_t table, unsigned i) { return table + 16ull * i; }
uint16_t avail_flags(const VirtioQueueState *q) { return uint16_t(phys_load_u16(q->avail_addr)); }
uint16_t avail_index(const VirtioQueueState *q) { return uint16_t(phys_load_u16(q->avail_addr + 2)); }
unsigned avail_ring(const VirtioQueueState *q, unsigned i) { return phys_load_u16(q->avail_addr + 4 + 2ull * i); }
uint16_t used_index(const VirtioQueueState *q) { return uint16_t(phys_load_u16(q->used_addr + 2)); }

struct Desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

Desc desc_read(uint64_t table, unsigned i)
{
    uint64_t a = desc_entry(table, i);
    return {phys_load_u64(a), phys_load_u32(a + 8), uint16_t(phys_load_u16(a + 12)), uint16_t(phys_load_u16(a + 14))};
}

// A guest that corrupts its rings loses the device until it resets it; the message is printed
// when the device becomes broken, so a guest that keeps notifying does not flood the log.
void ring_error(VirtioDeviceState *dev, const char *fmt, ...)
{
    if (dev->broken)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    dev->broken = true;
}

bool queue_usable(const VirtioQueueState *q) { return q->size != 0 && q->desc_addr != 0 && !q->device->broken; }

// Only ordinary RAM is mapped in place: every page of the buffer must be RAM, inside 4 GB.
void *map_buffer(uint64_t addr, uint32_t len, int is_write)
{
    if (len == 0)
        return nullptr;
    if (addr >= (1ull << 32) || addr + len > (1ull << 32))
        return nullptr;
    for (uint64_t page = addr & PHYS_PAGE_MASK; page < addr + len; page += PHYS_PAGE_SIZE)
        if (!phys_word_is_ram(phys_page_lookup(page)))
            return nullptr;
    uint64_t mapped = len;
    void *host = phys_mem_map(addr, &mapped, is_write);
    if (host && mapped < len) {
        phys_mem_unmap(host, mapped, is_write, 0);
        return nullptr;
    }
    return host;
}

void unmap_request(const VirtioRequest *r, unsigned written)
{
    for (unsigned i = 0; i < r->in_count; i++) {
        const VirtioBuffer &b = r->in_buffers[i];
        size_t part = written < b.len ? written : b.len;
        written -= unsigned(part);
        if (b.base)
            phys_mem_unmap(b.base, b.len, 1, part);
    }
    for (unsigned i = 0; i < r->out_count; i++)
        if (r->out_buffers[i].base)
            phys_mem_unmap(r->out_buffers[i].base, r->out_buffers[i].len, 0, r->out_buffers[i].len);
}

// Pending entries, checked against the ring size; -1 after a ring error.
int pending_entries(VirtioQueueState *q, uint16_t from)
{
    uint16_t idx = avail_index(q);
    unsigned pending = uint16_t(idx - from);
    if (pending > q->size) {
        ring_error(q->device, "Guest moved used index from %u to %u", unsigned(from), unsigned(idx));
        return -1;
    }
    return int(pending);
}

// The head of the available entry at free-running index idx; -1 after a ring error.
int avail_head(VirtioQueueState *q, uint16_t idx)
{
    unsigned head = avail_ring(q, idx % q->size);
    if (head >= q->size) {
        ring_error(q->device, "Guest says index %u is available", head);
        return -1;
    }
    return int(head);
}

bool indirect_size_ok(VirtioQueueState *q, const Desc &d)
{
    if (d.len % 16 == 0)
        return true;
    ring_error(q->device, "Invalid size for indirect buffer table\n");
    return false;
}

bool next_ok(VirtioQueueState *q, const Desc &d, unsigned max)
{
    if (d.next < max)
        return true;
    ring_error(q->device, "Desc next is %u", unsigned(d.next));
    return false;
}

}  // namespace

// ---- device records ----

VirtioDeviceState *virtio_device_new(const char *name, uint16_t device_id, uint32_t config_size, size_t record_size)
{
    auto *dev = static_cast<VirtioDeviceState *>(calloc(1, record_size));
    dev->name = name;
    dev->device_id = device_id;
    dev->config_size = config_size;
    dev->config_buf = config_size ? static_cast<uint8_t *>(calloc(1, config_size)) : nullptr;
    dev->config_msix_vector = VIRTIO_NO_VECTOR;
    dev->queues = static_cast<VirtioQueueState *>(calloc(VIRTIO_QUEUE_MAX, sizeof(VirtioQueueState)));
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        dev->queues[i].msix_vector = VIRTIO_NO_VECTOR;
        dev->queues[i].device = dev;
    }
    return dev;
}

VirtioQueueState *virtio_queue_add(VirtioDeviceState *dev, unsigned size, VirtioQueueHandler handler)
{
    int i = 0;
    while (i < VIRTIO_QUEUE_MAX && dev->queues[i].size != 0)
        i++;
    if (i == VIRTIO_QUEUE_MAX || size > VIRTIO_QUEUE_SIZE_MAX)
        abort();
    dev->queues[i].size = size;
    dev->queues[i].output_handler = handler;
    return &dev->queues[i];
}

void virtio_device_free(VirtioDeviceState *dev)
{
    free(dev->config_buf);
    free(dev->queues);
    dev->config_buf = nullptr;
    dev->queues = nullptr;
}

void virtio_transport_bind(VirtioDeviceState *dev, const VirtioTransportOps *ops, void *arg)
{
    dev->transport = ops;
    dev->transport_arg = arg;
}

// ---- transport side ----

void virtio_irq_refresh(VirtioDeviceState *dev)
{
    if (dev->transport && dev->transport->signal)
        dev->transport->signal(dev->transport_arg, VIRTIO_NO_VECTOR);
}

void virtio_device_reset(VirtioDeviceState *dev)
{
    if (dev->reset_hook)
        dev->reset_hook(dev);
    dev->driver_features = 0;
    dev->queue_select = 0;
    dev->status = 0;
    dev->isr = 0;
    dev->broken = false;
    dev->config_msix_vector = VIRTIO_NO_VECTOR;
    virtio_irq_refresh(dev);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtioQueueState &q = dev->queues[i];
        q.desc_addr = q.avail_addr = q.used_addr = q.ring_base = 0;
        q.last_avail_index = 0;
        q.msix_vector = VIRTIO_NO_VECTOR;
    }
}

static void queue_layout(VirtioQueueState *q, uint64_t base)
{
    q->ring_base = q->desc_addr = base;
    q->avail_addr = base + 16ull * q->size;
    q->used_addr = (q->avail_addr + 4 + 2ull * q->size + 4095) & ~uint64_t(4095);
}

void virtio_queue_set_ring(VirtioDeviceState *dev, int n, uint64_t base)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX || dev->queues[n].size == 0)
        return;  // an unused slot has no ring to place
    queue_layout(&dev->queues[n], base);
}

uint64_t virtio_queue_ring_addr(VirtioDeviceState *dev, int n) { return dev->queues[n].ring_base; }
unsigned virtio_queue_size(VirtioDeviceState *dev, int n) { return dev->queues[n].size; }

void virtio_queue_kick(VirtioDeviceState *dev, unsigned n)
{
    if (n >= unsigned(VIRTIO_QUEUE_MAX))
        return;
    VirtioQueueState *q = &dev->queues[n];
    if (!queue_usable(q) || !q->output_handler)
        return;
    q->output_handler(dev, q);
}

uint16_t virtio_queue_vector_get(VirtioDeviceState *dev, unsigned n)
{
    return n < unsigned(VIRTIO_QUEUE_MAX) ? dev->queues[n].msix_vector : VIRTIO_NO_VECTOR;
}

void virtio_queue_vector_set(VirtioDeviceState *dev, unsigned n, uint16_t vector)
{
    if (n < unsigned(VIRTIO_QUEUE_MAX))
        dev->queues[n].msix_vector = vector;
}

static uint32_t config_read(VirtioDeviceState *dev, uint32_t offset, unsigned width)
{
    if (dev->get_config_hook)
        dev->get_config_hook(dev, dev->config_buf);
    if (uint64_t(offset) + width > dev->config_size)
        return 0xFFFFFFFF;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= uint32_t(dev->config_buf[offset + i]) << (8 * i);
    return v;
}

static void config_write(VirtioDeviceState *dev, uint32_t offset, uint32_t value, unsigned width)
{
    if (uint64_t(offset) + width > dev->config_size)
        return;
    for (unsigned i = 0; i < width; i++)
        dev->config_buf[offset + i] = uint8_t(value >> (8 * i));
    if (dev->set_config_hook)
        dev->set_config_hook(dev, dev->config_buf);
}

uint32_t virtio_config_read8(VirtioDeviceState *dev, uint32_t offset) { return config_read(dev, offset, 1); }
uint32_t virtio_config_read16(VirtioDeviceState *dev, uint32_t offset) { return config_read(dev, offset, 2); }
uint32_t virtio_config_read32(VirtioDeviceState *dev, uint32_t offset) { return config_read(dev, offset, 4); }
void virtio_config_write8(VirtioDeviceState *dev, uint32_t offset, uint32_t value) { config_write(dev, offset, value, 1); }
void virtio_config_write16(VirtioDeviceState *dev, uint32_t offset, uint32_t value) { config_write(dev, offset, value, 2); }
void virtio_config_write32(VirtioDeviceState *dev, uint32_t offset, uint32_t value) { config_write(dev, offset, value, 4); }

// Queues in use: those before the first slot of size 0.
static unsigned queues_in_use(const VirtioDeviceState *dev)
{
    unsigned n = 0;
    while (n < unsigned(VIRTIO_QUEUE_MAX) && dev->queues[n].size != 0)
        n++;
    return n;
}

void virtio_state_save(VirtioDeviceState *dev, StateStream *s)
{
    if (dev->transport && dev->transport->store_config)
        dev->transport->store_config(dev->transport_arg, s);
    stream_put_u8(s, dev->status);
    stream_put_u8(s, dev->isr);
    stream_put_be16(s, dev->queue_select);
    stream_put_be32(s, dev->driver_features);
    stream_put_be32(s, dev->config_size);
    if (dev->config_size)
        stream_put_bytes(s, dev->config_buf, int(dev->config_size));
    unsigned n = queues_in_use(dev);
    stream_put_be32(s, n);
    for (unsigned i = 0; i < n; i++) {
        stream_put_be32(s, dev->queues[i].size);
        stream_put_be64(s, dev->queues[i].ring_base);
        stream_put_be16(s, dev->queues[i].last_avail_index);
        if (dev->transport && dev->transport->store_queue)
            dev->transport->store_queue(dev->transport_arg, int(i), s);
    }
}

// The stream is outside input: a configuration size, queue count, queue size or queue selection
// that does not fit this device is refused before anything is written past its buffers.
int virtio_state_load(VirtioDeviceState *dev, StateStream *s)
{
    uint32_t supported = dev->get_features_hook(dev);
    if (dev->transport && dev->transport->features)
        supported |= dev->transport->features(dev->transport_arg);
    if (dev->transport && dev->transport->restore_config) {
        int ret = dev->transport->restore_config(dev->transport_arg, s);
        if (ret)
            return ret;
    }
    dev->status = uint8_t(stream_get_u8(s));
    dev->isr = uint8_t(stream_get_u8(s));
    unsigned select = stream_get_be16(s);
    if (select >= unsigned(VIRTIO_QUEUE_MAX))
        return -EINVAL;
    dev->queue_select = uint16_t(select);
    uint32_t features = stream_get_be32(s);
    if (features & ~supported) {
        fprintf(stderr, "Features 0x%x unsupported. Allowed features: 0x%x\n", features, supported);
        return -1;
    }
    dev->driver_features = features;
    if (stream_get_be32(s) != dev->config_size)
        return -EINVAL;
    if (dev->config_size)
        stream_get_bytes(s, dev->config_buf, int(dev->config_size));
    unsigned n = stream_get_be32(s);
    if (n > queues_in_use(dev))
        return -EINVAL;
    for (unsigned i = 0; i < n; i++) {
        VirtioQueueState &q = dev->queues[i];
        if (stream_get_be32(s) != q.size)
            return -EINVAL;
        q.ring_base = stream_get_be64(s);
        q.last_avail_index = uint16_t(stream_get_be16(s));
        if (q.ring_base)
            queue_layout(&q, q.ring_base);
        if (dev->transport && dev->transport->restore_queue) {
            int ret = dev->transport->restore_queue(dev->transport_arg, int(i), s);
            if (ret)
                return ret;
        }
    }
    dev->broken = false;
    virtio_irq_refresh(dev);
    return 0;
}

// ---- device side ----

unsigned virtio_queue_pop(VirtioQueueState *q, VirtioRequest *r)
{
    if (!queue_usable(q))
        return 0;
    int pending = pending_entries(q, q->last_avail_index);
    if (pending <= 0)
        return 0;
    r->in_count = r->out_count = 0;
    unsigned max = q->size;
    int head = avail_head(q, q->last_avail_index);
    q->last_avail_index++;
    if (head < 0)
        return 0;
    uint64_t table = q->desc_addr;
    unsigned i = unsigned(head);
    Desc d = desc_read(table, i);
    if (d.flags & VRING_DESC_F_INDIRECT) {
        if (!indirect_size_ok(q, d))
            return 0;
        max = d.len / 16;
        table = d.addr;
        i = 0;
    }
    for (;;) {
        d = desc_read(table, i);
        bool write = d.flags & VRING_DESC_F_WRITE;
        unsigned &count = write ? r->in_count : r->out_count;
        if (count == VIRTIO_REQUEST_MAX_BUFFERS || r->in_count + r->out_count >= max) {
            // Past max the chain loops; past the arrays it cannot be stored.
            ring_error(q->device, "Looped descriptor");
            break;
        }
        void *host = map_buffer(d.addr, d.len, write);
        if (!host && d.len) {
            ring_error(q->device, "virtio: trying to map MMIO memory\n");
            break;
        }
        if (write) {
            r->in_guest_addr[count] = d.addr;
            r->in_buffers[count] = {host, d.len};
        } else {
            r->out_buffers[count] = {host, d.len};
        }
        count++;
        if (!(d.flags & VRING_DESC_F_NEXT)) {
            r->head = unsigned(head);
            q->in_flight++;
            return r->in_count + r->out_count;
        }
        if (!next_ok(q, d, max))
            break;
        i = d.next;
    }
    unmap_request(r, 0);
    r->in_count = r->out_count = 0;
    return 0;
}

void virtio_queue_fill(VirtioQueueState *q, const VirtioRequest *r, unsigned length, unsigned position)
{
    unmap_request(r, length);
    // A queue whose ring went away (reset, or a ring error) gets no used entry: the guest memory
    // at its old or zero address is no longer the ring.
    if (!queue_usable(q))
        return;
    unsigned e = (used_index(q) + position) % q->size;
    uint64_t entry = q->used_addr + 4 + 8ull * e;
    phys_store_u32(entry, r->head);
    phys_store_u32(entry + 4, length);
}

void virtio_queue_flush(VirtioQueueState *q, unsigned count)
{
    q->in_flight -= int(count);
    if (!queue_usable(q))
        return;
    phys_store_u16(q->used_addr + 2, uint16_t(used_index(q) + count));
}

void virtio_queue_push(VirtioQueueState *q, const VirtioRequest *r, unsigned length)
{
    virtio_queue_fill(q, r, length, 0);
    virtio_queue_flush(q, 1);
}

void virtio_queue_interrupt(VirtioDeviceState *dev, VirtioQueueState *q)
{
    if (!queue_usable(q))
        return;
    if (avail_flags(q) & VRING_AVAIL_F_NO_INTERRUPT) {
        bool notify_on_empty = dev->driver_features & (1u << VIRTIO_F_NOTIFY_ON_EMPTY);
        if (!(notify_on_empty && q->in_flight == 0 && avail_index(q) == q->last_avail_index))
            return;
    }
    dev->isr |= VIRTIO_ISR_QUEUE;
    if (dev->transport && dev->transport->signal)
        dev->transport->signal(dev->transport_arg, q->msix_vector);
}

void virtio_config_changed(VirtioDeviceState *dev)
{
    if (!(dev->status & VIRTIO_STATUS_DRIVER_OK))
        return;
    dev->isr |= VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG;
    if (dev->transport && dev->transport->signal)
        dev->transport->signal(dev->transport_arg, dev->config_msix_vector);
}

int virtio_queue_has_ring(const VirtioQueueState *q) { return q->avail_addr != 0; }

int virtio_queue_is_empty(const VirtioQueueState *q) { return avail_index(q) == q->last_avail_index; }

int virtio_queue_avail_bytes(VirtioQueueState *q, unsigned in_bytes, unsigned out_bytes)
{
    if (!queue_usable(q))
        return 0;
    unsigned total = 0;
    uint64_t in_total = 0, out_total = 0;
    uint16_t idx = q->last_avail_index;
    for (;;) {
        int pending = pending_entries(q, idx);
        if (pending <= 0)
            return 0;
        int head = avail_head(q, idx);
        if (head < 0)
            return 0;
        idx++;
        unsigned max = q->size, count = total, i = unsigned(head);
        uint64_t table = q->desc_addr;
        Desc d = desc_read(table, i);
        bool indirect = d.flags & VRING_DESC_F_INDIRECT;
        if (indirect) {
            if (!indirect_size_ok(q, d))
                return 0;
            if (total >= q->size) {
                ring_error(q->device, "Looped descriptor");
                return 0;
            }
            max = d.len / 16;
            table = d.addr;
            i = 0;
            count = 0;
        }
        for (;;) {
            d = desc_read(table, i);
            if (++count > max || count > 2 * VIRTIO_REQUEST_MAX_BUFFERS) {
                ring_error(q->device, "Looped descriptor");
                return 0;
            }
            if (d.flags & VRING_DESC_F_WRITE) {
                if (in_bytes > 0 && (in_total += d.len) >= in_bytes)
                    return 1;
            } else {
                if (out_bytes > 0 && (out_total += d.len) >= out_bytes)
                    return 1;
            }
            if (!(d.flags & VRING_DESC_F_NEXT))
                break;
            if (!next_ok(q, d, max))
                return 0;
            i = d.next;
        }
        total = indirect ? total + 1 : count;
    }
}

void virtio_queue_notify_enable(VirtioQueueState *q, int enable)
{
    if (!q->used_addr)
        return;
    uint16_t flags = uint16_t(phys_load_u16(q->used_addr));
    flags = enable ? uint16_t(flags & ~VRING_USED_F_NO_NOTIFY) : uint16_t(flags | VRING_USED_F_NO_NOTIFY);
    phys_store_u16(q->used_addr, flags);
}
