// Network clients and VLAN hubs: creation, naming and deletion, the five sends and the
// deliveries behind the queues, link state, default MAC addresses and the start-up warning.
#include "net/net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cutils.h"

static NetVlan *vlan_list;  // creation order
static VLANClientState *standalone_clients;
static int default_macaddr_count;

NetVlan *net_first_vlan()
{
    return vlan_list;
}

VLANClientState *net_first_standalone_client()
{
    return standalone_clients;
}

void net_reset_lists()
{
    // A hub no client is on any more goes with the list; one that clients still point to is only
    // forgotten, as they are.
    while (vlan_list) {
        NetVlan *vlan = vlan_list;
        vlan_list = vlan->next;
        if (!vlan->clients_head) {
            net_queue_delete(vlan->send_queue);
            mem_free(vlan);
        }
    }
    standalone_clients = nullptr;
}

// ---- deliveries ----

static ssize_t net_client_receive(VLANClientState *to, unsigned flags, const uint8_t *buf, size_t size)
{
    if ((flags & NET_PACKET_FLAG_RAW) && to->info->receive_raw)
        return to->info->receive_raw(to, buf, size);
    return to->info->receive(to, buf, size);
}

size_t net_iov_size(const struct iovec *iov, int iovcnt)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    return total;
}

ssize_t net_sendv_compat(VLANClientState *nc, const struct iovec *iov, int iovcnt)
{
    // A frame of up to an Ethernet frame's size and a virtio header is gathered on the stack:
    // virtio-net sends every frame as a vector, and a heap buffer cleared for each one cost an
    // allocation, a fill and a free a frame. The stack buffer also keeps a receiver that sends
    // again from inside its receive clear of this frame's bytes.
    uint8_t small[2048];
    size_t size = net_iov_size(iov, iovcnt);
    std::vector<uint8_t> large;
    uint8_t *buf = small;
    if (size > sizeof small) {
        large.resize(size);
        buf = large.data();
    }
    size_t offset = 0;
    for (int i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len)
            memcpy(buf + offset, iov[i].iov_base, iov[i].iov_len);
        offset += iov[i].iov_len;
    }
    return nc->info->receive(nc, buf, size);
}

static ssize_t net_client_receive_iov(VLANClientState *to, const struct iovec *iov, int iovcnt)
{
    if (to->info->receive_iov)
        return to->info->receive_iov(to, iov, iovcnt);
    return net_sendv_compat(to, iov, iovcnt);
}

// The deliver operations of a stand-alone client's own queue (opaque = the receiver).
static ssize_t net_deliver_packet(VLANClientState *, unsigned flags, const uint8_t *buf, size_t size, void *opaque)
{
    auto *to = static_cast<VLANClientState *>(opaque);
    if (to->link_down)
        return static_cast<ssize_t>(size);
    if (to->receive_disabled)
        return 0;
    ssize_t ret = net_client_receive(to, flags, buf, size);
    if (ret == 0)
        to->receive_disabled = 1;
    return ret;
}

static ssize_t net_deliver_packet_iov(VLANClientState *, unsigned, const struct iovec *iov, int iovcnt, void *opaque)
{
    auto *to = static_cast<VLANClientState *>(opaque);
    if (to->link_down)
        return static_cast<ssize_t>(net_iov_size(iov, iovcnt));
    return net_client_receive_iov(to, iov, iovcnt);
}

// Gathers the members' answers to one frame on a hub. The earliest answer of a member that
// finished with the frame (took it, lost it to a down link or failed) is the result; a member's
// refusal counts only when nobody took the frame, since a kept frame is later offered to every
// member again and would reach those that already have it a second time.
struct HubAnswer {
    ssize_t result = -1;
    bool taken = false;
    bool refused = false;

    void add(ssize_t ret)
    {
        if (ret == 0) {
            refused = true;
        } else if (!taken && (ret > 0 || result < 0)) {
            result = ret;
            taken = ret > 0;
        }
    }
    ssize_t value() const { return !taken && refused ? 0 : result; }
};

// Offers one frame to every member but the sender. The flat path skips members that refused
// earlier and disables those that refuse now; the vector path does neither.
template <typename Receive>
static ssize_t net_hub_offer(NetVlan *vlan, VLANClientState *sender, size_t size, bool flat, Receive receive)
{
    HubAnswer answer;
    for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next) {
        if (nc == sender)
            continue;
        if (nc->link_down) {
            answer.add(static_cast<ssize_t>(size));
            continue;
        }
        if (flat && nc->receive_disabled) {
            answer.add(0);
            continue;
        }
        ssize_t ret = receive(nc);
        if (flat && ret == 0)
            nc->receive_disabled = 1;
        answer.add(ret);
    }
    return answer.value();
}

static ssize_t net_vlan_deliver_packet(VLANClientState *sender, unsigned flags, const uint8_t *buf, size_t size,
                                       void *opaque)
{
    return net_hub_offer(static_cast<NetVlan *>(opaque), sender, size, true,
                         [&](VLANClientState *nc) { return net_client_receive(nc, flags, buf, size); });
}

static ssize_t orva_vlan_deliver_packet_iov(VLANClientState *sender, unsigned flags, const struct iovec *iov,
                                            int iovcnt, void *opaque)
{
    return net_hub_offer(static_cast<NetVlan *>(opaque), sender, net_iov_size(iov, iovcnt), false,
                         [&](VLANClientState *nc) {
                             ORVA_ASSERT(!(flags & (1<<0)));   // no raw frames on the vector path
                             return net_client_receive_iov(nc, iov, iovcnt);
                         });
}

// ---- hubs and clients ----

NetVlan *net_find_or_create_vlan(int id, int allocate)
{
    NetVlan **p = &vlan_list;
    for (; *p; p = &(*p)->next)
        if ((*p)->id == id)
            return *p;
    if (!allocate)
        return nullptr;
    auto *vlan = mem_new_zeroed<NetVlan>();
    vlan->id = id;
    vlan->clients_tail = &vlan->clients_head;
    vlan->send_queue = net_queue_new(net_vlan_deliver_packet, orva_vlan_deliver_packet_iov, vlan);
    *p = vlan;
    return vlan;
}

VLANClientState *net_find_netdev_by_id(const char *id)
{
    for (VLANClientState *nc = standalone_clients; nc; nc = nc->next)
        if (nc->name && !strcmp(nc->name, id))
            return nc;
    return nullptr;
}

// Unnamed clients on hubs are numbered per model, counting only hub members.
static char *net_client_default_name(const char *model)
{
    int count = 0;
    for (NetVlan *vlan = vlan_list; vlan; vlan = vlan->next)
        for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next)
            if (!strcmp(nc->model, model))
                count++;
    char buf[256];
    snprintf(buf, sizeof buf, "%s.%d", model, count);
    return str_dup(buf);
}

static void net_list_append(VLANClientState **head, VLANClientState *nc)
{
    VLANClientState **p = head;
    while (*p)
        p = &(*p)->next;
    nc->next = nullptr;
    nc->prev_next = p;
    *p = nc;
}

static void net_list_unlink(VLANClientState *nc)
{
    if (nc->next)
        nc->next->prev_next = nc->prev_next;
    *nc->prev_next = nc->next;
}

VLANClientState *orva_new_net_client(NetClientKind *info, NetVlan *vlan, VLANClientState *peer, const char *model,
                                     const char *name)
{
    ORVA_ASSERT(info->size >= sizeof(VLANClientState));
    auto *nc = static_cast<VLANClientState *>(mem_alloc_zeroed(info->size));
    nc->info = info;
    nc->model = str_dup(model);
    nc->name = name ? str_dup(name) : net_client_default_name(model);
    if (vlan) {
        ORVA_ASSERT(!peer);
        nc->vlan = vlan;
        nc->next = nullptr;
        nc->prev_next = vlan->clients_tail;
        *vlan->clients_tail = nc;
        vlan->clients_tail = &nc->next;
    } else {
        if (peer) {
            nc->peer = peer;
            peer->peer = nc;
        }
        net_list_append(&standalone_clients, nc);
        nc->send_queue = net_queue_new(net_deliver_packet, net_deliver_packet_iov, nc);
    }
    return nc;
}

NICState *orva_new_nic(NetClientKind *info, NicProperties *conf, const char *model, const char *name, void *opaque)
{
    ORVA_ASSERT(info->type == NET_CLIENT_TYPE_NIC);
    ORVA_ASSERT(info->size >= sizeof(NICState));
    auto *nic = reinterpret_cast<NICState *>(orva_new_net_client(info, conf->vlan, conf->peer, model, name));
    nic->conf = conf;
    nic->opaque = opaque;
    return nic;
}

void net_delete_client(VLANClientState *nc)
{
    // Frames this client sent that still wait would name a freed sender (and call its sent
    // callback) when they are finally delivered.
    net_purge_queued_packets(nc);
    if (NetVlan *vlan = nc->vlan) {
        if (vlan->clients_tail == &nc->next)
            vlan->clients_tail = nc->prev_next;
        net_list_unlink(nc);
    } else {
        net_queue_delete(nc->send_queue);
        net_list_unlink(nc);
        if (nc->peer)
            nc->peer->peer = nullptr;
    }
    if (nc->info->cleanup)
        nc->info->cleanup(nc);
    mem_free(nc->name);
    mem_free(nc->model);
    mem_free(nc);
}

void net_for_each_nic_client(void (*fn)(NICState *nic, void *opaque), void *opaque)
{
    for (VLANClientState *nc = standalone_clients; nc; nc = nc->next)
        if (nc->info->type == NET_CLIENT_TYPE_NIC)
            fn(reinterpret_cast<NICState *>(nc), opaque);
    for (NetVlan *vlan = vlan_list; vlan; vlan = vlan->next)
        for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next)
            if (nc->info->type == NET_CLIENT_TYPE_NIC)
                fn(reinterpret_cast<NICState *>(nc), opaque);
}

// ---- sends ----

int net_can_send_packet(VLANClientState *sender)
{
    if (VLANClientState *peer = sender->peer) {
        if (peer->receive_disabled)
            return 0;
        return peer->info->can_receive ? !!peer->info->can_receive(peer) : 1;
    }
    if (!sender->vlan)
        return 1;
    for (VLANClientState *nc = sender->vlan->clients_head; nc; nc = nc->next) {
        if (nc == sender)
            continue;
        if (!nc->info->can_receive || nc->info->can_receive(nc))
            return 1;
    }
    return 0;
}

// The queue a send from this client goes through, or none (the frame has no destination).
static NetQueue *net_send_queue_of(VLANClientState *sender)
{
    if (sender->peer)
        return sender->peer->send_queue;
    if (sender->vlan)
        return sender->vlan->send_queue;
    return nullptr;
}

static ssize_t net_send_flat(VLANClientState *sender, unsigned flags, const uint8_t *buf, int size,
                             NetPacketSent sent_cb)
{
    NetQueue *queue = sender->link_down ? nullptr : net_send_queue_of(sender);
    if (!queue)
        return size;   // a down link or no destination swallows the frame
    return net_queue_send(queue, sender, flags, buf, size, sent_cb);
}

static ssize_t net_send_iov(VLANClientState *sender, const struct iovec *iov, int iovcnt, NetPacketSent sent_cb)
{
    NetQueue *queue = sender->link_down ? nullptr : net_send_queue_of(sender);
    if (!queue)
        return static_cast<ssize_t>(net_iov_size(iov, iovcnt));
    return net_queue_send_iov(queue, sender, 0, iov, iovcnt, sent_cb);
}

void net_send_packet(VLANClientState *sender, const uint8_t *buf, int size)
{
    net_send_flat(sender, 0, buf, size, nullptr);
}

ssize_t net_send_packet_async(VLANClientState *sender, const uint8_t *buf, int size, NetPacketSent sent_cb)
{
    return net_send_flat(sender, 0, buf, size, sent_cb);
}

ssize_t net_send_packet_raw(VLANClientState *sender, const uint8_t *buf, int size)
{
    return net_send_flat(sender, NET_PACKET_FLAG_RAW, buf, size, nullptr);
}

ssize_t net_sendv_packet(VLANClientState *sender, const struct iovec *iov, int iovcnt)
{
    return net_send_iov(sender, iov, iovcnt, nullptr);
}

ssize_t net_sendv_packet_async(VLANClientState *sender, const struct iovec *iov, int iovcnt, NetPacketSent sent_cb)
{
    return net_send_iov(sender, iov, iovcnt, sent_cb);
}

void net_flush_queued_packets(VLANClientState *nc)
{
    nc->receive_disabled = 0;
    net_queue_flush(nc->vlan ? nc->vlan->send_queue : nc->send_queue);
}

void net_purge_queued_packets(VLANClientState *nc)
{
    if (nc->peer)
        net_queue_purge(nc->peer->send_queue, nc);
    else if (nc->vlan)
        net_queue_purge(nc->vlan->send_queue, nc);
}

// ---- addresses, listing and the start and end of the process ----

void net_format_nic_info_str(VLANClientState *nc, const uint8_t macaddr[6])
{
    snprintf(nc->info_str, sizeof nc->info_str, "model=%s,macaddr=%02x:%02x:%02x:%02x:%02x:%02x", nc->model,
             macaddr[0], macaddr[1], macaddr[2], macaddr[3], macaddr[4], macaddr[5]);
}

void net_set_default_macaddr(uint8_t macaddr[6])
{
    static const uint8_t zero[6] = {};
    if (memcmp(macaddr, zero, sizeof zero))
        return;
    const uint8_t base[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    memcpy(macaddr, base, sizeof base);
    macaddr[5] = static_cast<uint8_t>(0x56 + default_macaddr_count++);
}

void net_warn_unconnected_clients()
{
    for (VLANClientState *nc = standalone_clients; nc; nc = nc->next)
        if (!nc->peer)
            fprintf(stderr, "Warning: %s %s has no peer\n", nc->info->type == NET_CLIENT_TYPE_NIC ? "nic" : "netdev",
                    nc->name);
}

void net_delete_all_clients()
{
    for (NetVlan *vlan = vlan_list; vlan; vlan = vlan->next)
        while (vlan->clients_head)
            net_delete_client(vlan->clients_head);
    while (standalone_clients)
        net_delete_client(standalone_clients);
}
