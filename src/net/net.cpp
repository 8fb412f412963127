// The VLAN hub list, the stand-alone client list and the legacy NIC slots.
#include "net/net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "monitor/monitor.h"

LegacyNicSlot nd_table[MAX_NICS];

static NetVlan *vlan_list;  // creation order
static VLANClientState *standalone_clients;

NetVlan *net_find_or_create_vlan(int id, int create)
{
    NetVlan **p = &vlan_list;
    for (; *p; p = &(*p)->next)
        if ((*p)->id == id)
            return *p;
    if (!create)
        return nullptr;
    auto *vlan = static_cast<NetVlan *>(mem_alloc_zeroed(sizeof(NetVlan)));
    vlan->id = id;
    vlan->clients_tail = &vlan->clients_head;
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

void net_standalone_client_append(VLANClientState *nc)
{
    VLANClientState **p = &standalone_clients;
    while (*p)
        p = &(*p)->next;
    nc->next = nullptr;
    nc->prev_next = p;
    *p = nc;
}

int net_find_nic_model_index(LegacyNicSlot *slot, const char *const *models, const char *default_model)
{
    if (!slot->model)
        slot->model = str_dup(default_model);
    for (int i = 0; models[i]; i++)
        if (!strcmp(slot->model, models[i]))
            return i;
    orva_error("orva: Unsupported NIC model: %s\n", slot->model);
    return -1;
}

int net_print_nic_models_if_help(const char *model, const char *const *models)
{
    if (!model || strcmp(model, "?"))
        return 0;
    fprintf(stderr, "Supported NIC models: ");
    for (int i = 0; models[i]; i++)
        fprintf(stderr, "%s%c", models[i], models[i + 1] ? ',' : '\n');
    return 1;
}

// Unnamed clients on hubs are numbered per model, counting only hub members.
static char *net_client_default_name(const char *model)
{
    int count = 0;
    for (NetVlan *vlan = vlan_list; vlan; vlan = vlan->next)
        for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next)
            if (nc->model && !strcmp(nc->model, model))
                count++;
    char buf[256];
    snprintf(buf, sizeof buf, "%s.%d", model, count);
    return str_dup(buf);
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
        net_standalone_client_append(nc);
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

void net_for_each_nic_client(void (*fn)(NICState *nic, void *opaque), void *opaque)
{
    for (VLANClientState *nc = standalone_clients; nc; nc = nc->next)
        if (nc->info && nc->info->type == NET_CLIENT_TYPE_NIC)
            fn(reinterpret_cast<NICState *>(nc), opaque);
    for (NetVlan *vlan = vlan_list; vlan; vlan = vlan->next)
        for (VLANClientState *nc = vlan->clients_head; nc; nc = nc->next)
            if (nc->info && nc->info->type == NET_CLIENT_TYPE_NIC)
                fn(reinterpret_cast<NICState *>(nc), opaque);
}

static ssize_t net_receive(VLANClientState *to, const uint8_t *buf, int size, unsigned flags)
{
    ssize_t ret = (flags & NET_PACKET_FLAG_RAW) && to->info->receive_raw ? to->info->receive_raw(to, buf, size)
                                                                          : to->info->receive(to, buf, size);
    if (ret == 0)
        to->receive_disabled = 1;   // refused: nothing more until the client flushes
    return ret;
}

ssize_t net_send_packet_raw(VLANClientState *sender, const uint8_t *buf, int size)
{
    if (sender->link_down)
        return size;
    if (VLANClientState *to = sender->peer) {
        if (to->link_down)
            return size;
        if (to->receive_disabled)
            return 0;
        return net_receive(to, buf, size, NET_PACKET_FLAG_RAW);
    }
    if (!sender->vlan)
        return size;   // no destination: dropped
    // On a hub the earliest delivered answer decides, except that a later client whose link
    // is down or that refuses overwrites it.
    ssize_t result = -1;
    for (VLANClientState *nc = sender->vlan->clients_head; nc; nc = nc->next) {
        if (nc == sender)
            continue;
        if (nc->link_down) {
            result = size;
        } else if (nc->receive_disabled) {
            result = 0;
        } else {
            ssize_t ret = net_receive(nc, buf, size, NET_PACKET_FLAG_RAW);
            if (result < 0)
                result = ret;
        }
    }
    return result;
}
