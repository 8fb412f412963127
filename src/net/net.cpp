// The VLAN hub list, the stand-alone client list and the legacy NIC slots.
#include "net/net.h"

#include <cstdlib>
#include <cstring>

#include "core/cutils.h"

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
