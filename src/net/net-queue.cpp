// The packet queue: delivers at once when it can, keeps refused frames and frames sent from
// inside a delivery, and hands the kept ones over in order when flushed.
#include <cstring>

#include "core/cutils.h"
#include "net/net.h"

NetQueue *net_queue_new(NetQueueDeliver deliver, NetQueueDeliverIov deliver_iov, void *opaque)
{
    auto *queue = mem_new_zeroed<NetQueue>();
    queue->deliver = deliver;
    queue->deliver_iov = deliver_iov;
    queue->opaque = opaque;
    queue->packets_tail = &queue->packets_head;
    return queue;
}

static void net_queue_unlink(NetQueue *queue, NetPacket *packet)
{
    if (packet->next)
        packet->next->prev_next = packet->prev_next;
    else
        queue->packets_tail = packet->prev_next;
    *packet->prev_next = packet->next;
    if (!packet->sent_cb)
        queue->nq_count--;
}

static void net_queue_insert_head(NetQueue *queue, NetPacket *packet)
{
    packet->next = queue->packets_head;
    packet->prev_next = &queue->packets_head;
    if (packet->next)
        packet->next->prev_next = &packet->next;
    else
        queue->packets_tail = &packet->next;
    queue->packets_head = packet;
    if (!packet->sent_cb)
        queue->nq_count++;
}

void net_queue_delete(NetQueue *queue)
{
    for (NetPacket *packet = queue->packets_head; packet;) {
        NetPacket *next = packet->next;
        mem_free(packet);
        packet = next;
    }
    mem_free(queue);
}

// A new packet of `size` bytes at the tail, or null when the queue already holds its limit of
// frames nobody waits for (the frame is then dropped).
static NetPacket *net_queue_append(NetQueue *queue, VLANClientState *sender, unsigned flags, size_t size,
                                   NetPacketSent sent_cb)
{
    if (!sent_cb && queue->nq_count >= NET_QUEUE_MAX_UNTRACKED)
        return nullptr;
    auto *packet = static_cast<NetPacket *>(mem_alloc(sizeof(NetPacket) + size));
    packet->sender = sender;
    packet->flags = flags;
    packet->size = size;
    packet->sent_cb = sent_cb;
    packet->next = nullptr;
    packet->prev_next = queue->packets_tail;
    *queue->packets_tail = packet;
    queue->packets_tail = &packet->next;
    if (!sent_cb)
        queue->nq_count++;
    return packet;
}

// A kept vector is stored flat: its buffers one after another.
static void net_queue_append_iov(NetQueue *queue, VLANClientState *sender, unsigned flags, const struct iovec *iov,
                                 int iovcnt, NetPacketSent sent_cb)
{
    NetPacket *packet = net_queue_append(queue, sender, flags, net_iov_size(iov, iovcnt), sent_cb);
    if (!packet)
        return;
    size_t offset = 0;
    // An empty buffer may have no address (a guest's zero-length descriptor): nothing to copy.
    for (int i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len)
            memcpy(packet->data + offset, iov[i].iov_base, iov[i].iov_len);
        offset += iov[i].iov_len;
    }
}

// Both sends: deliver at once unless this queue is already delivering (then the frame waits its
// turn behind the frames before it and counts as taken); keep a refused frame with its callback.
template <typename Deliver>
static ssize_t net_queue_send_frame(NetQueue *queue, VLANClientState *sender, unsigned flags,
                                    const struct iovec *iov, int iovcnt, NetPacketSent sent_cb, Deliver deliver)
{
    if (queue->delivering) {
        net_queue_append_iov(queue, sender, flags, iov, iovcnt, nullptr);
        return static_cast<ssize_t>(net_iov_size(iov, iovcnt));
    }
    queue->delivering = 1;
    ssize_t ret = deliver();
    queue->delivering = 0;
    if (ret == 0) {
        net_queue_append_iov(queue, sender, flags, iov, iovcnt, sent_cb);
        return 0;
    }
    net_queue_flush(queue);
    return ret;
}

ssize_t net_queue_send(NetQueue *queue, VLANClientState *sender, unsigned flags, const uint8_t *data, size_t size,
                       NetPacketSent sent_cb)
{
    struct iovec iov = {const_cast<uint8_t *>(data), size};
    return net_queue_send_frame(queue, sender, flags, &iov, 1, sent_cb, [&] {
        return queue->deliver(sender, flags, data, size, queue->opaque);
    });
}

ssize_t net_queue_send_iov(NetQueue *queue, VLANClientState *sender, unsigned flags, const struct iovec *iov,
                           int iovcnt, NetPacketSent sent_cb)
{
    return net_queue_send_frame(queue, sender, flags, iov, iovcnt, sent_cb, [&] {
        return queue->deliver_iov(sender, flags, iov, iovcnt, queue->opaque);
    });
}

void net_queue_purge(NetQueue *queue, VLANClientState *sender)
{
    for (NetPacket *packet = queue->packets_head; packet;) {
        NetPacket *next = packet->next;
        if (packet->sender == sender) {
            net_queue_unlink(queue, packet);
            mem_free(packet);
        }
        packet = next;
    }
}

void net_queue_flush(NetQueue *queue)
{
    while (NetPacket *packet = queue->packets_head) {
        net_queue_unlink(queue, packet);
        queue->delivering = 1;
        ssize_t ret = queue->deliver(packet->sender, packet->flags, packet->data, packet->size, queue->opaque);
        queue->delivering = 0;
        if (ret == 0) {
            net_queue_insert_head(queue, packet);
            break;
        }
        if (packet->sent_cb)
            packet->sent_cb(packet->sender, ret);
        mem_free(packet);
    }
}
