// Networking core: VLAN hubs, network clients and the legacy NIC slots that "-net nic" fills.
// Only the records' naming fields, the hub list and the lookups devices need exist yet; client
// creation, packet queues and delivery are still to come.
#pragma once

#include <cstdint>

struct NetVlan;

struct VLANClientState {
    void *info;
    int link_down;
    VLANClientState *next;
    VLANClientState **prev_next;
    NetVlan *vlan;  // null for stand-alone clients
    VLANClientState *peer;
    void *send_queue;
    char *model;
    char *name;
    char info_str[256];
};

struct NetVlan {
    int id;
    VLANClientState *clients_head;
    VLANClientState **clients_tail;
    NetVlan *next;
    void *send_queue;
};

constexpr int MAX_NICS = 8;

struct LegacyNicSlot {
    uint8_t macaddr[6];
    char *model;
    char *name;
    char *devaddr;
    NetVlan *vlan;
    VLANClientState *netdev;
    int used;
    int nvectors;  // -1: the device's default
};

extern LegacyNicSlot nd_table[MAX_NICS];

// net.cpp
// The VLAN with that number; with create set a missing one is appended to the hub list.
NetVlan *net_find_or_create_vlan(int id, int create);
// The stand-alone client (not on a VLAN) with that name.
VLANClientState *net_find_netdev_by_id(const char *id);
// Adds a stand-alone client to the list net_find_netdev_by_id searches.
void net_standalone_client_append(VLANClientState *nc);
