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
// The slot's model (the default when it has none, which it then keeps) in the null-ended model
// list: its index, or -1 after reporting an unknown model.
int net_find_nic_model_index(LegacyNicSlot *slot, const char *const *models, const char *default_model);
// Model "?": prints the supported models and returns 1; otherwise 0.
int net_print_nic_models_if_help(const char *model, const char *const *models);

// net-options.cpp: the -net/-netdev option sets, client creation from them, the user-mode
// stack's legacy settings, and the clean-up at exit.
struct OptionList;
int net_parse_client_option(OptionList *list, const char *arg);
int net_init_clients_from_options();
void net_warn_unconnected_clients();
void net_delete_all_clients();
int usernet_legacy_smb_option(const char *dir);
int usernet_legacy_redir_option(const char *rule);
extern const char *usernet_tftp_root;  // -tftp
extern const char *usernet_bootp_file; // -bootp
