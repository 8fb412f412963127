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
