// Networking core: VLAN hubs, network clients and the legacy NIC slots that "-net nic" fills.
// Only the records' naming fields, the hub list and the lookups devices need exist yet; client
// creation, packet queues and delivery are still to come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct NetVlan;
struct VLANClientState;
struct iovec;

enum : int {
    NET_CLIENT_TYPE_NIC = 1,
    NET_CLIENT_TYPE_USER = 2,
    NET_CLIENT_TYPE_TAP = 3,
    NET_CLIENT_TYPE_SOCKET = 4,
    NET_CLIENT_TYPE_DUMP = 6,
};

// A frame sent with this flag goes to a client's receive_raw when it has one.
constexpr unsigned NET_PACKET_FLAG_RAW = 1u << 0;

// The operations of one client type.
struct NetClientKind {
    int type;
    size_t size;   // record to allocate: at least VLANClientState (NICState for NICs)
    ssize_t (*receive)(VLANClientState *nc, const uint8_t *buf, size_t size);
    ssize_t (*receive_raw)(VLANClientState *nc, const uint8_t *buf, size_t size);
    ssize_t (*receive_iov)(VLANClientState *nc, const struct iovec *iov, int iovcnt);
    int (*can_receive)(VLANClientState *nc);
    void (*cleanup)(VLANClientState *nc);
    void (*link_status_changed)(VLANClientState *nc);
};

struct VLANClientState {
    NetClientKind *info;
    int link_down;
    VLANClientState *next;
    VLANClientState **prev_next;
    NetVlan *vlan;  // null for stand-alone clients
    VLANClientState *peer;
    void *send_queue;
    char *model;
    char *name;
    char info_str[256];
    uint8_t receive_disabled;   // a delivery was refused; cleared when the client flushes
};

// What a guest network card's properties fill in.
struct NicProperties {
    uint8_t macaddr[6];
    NetVlan *vlan;
    VLANClientState *peer;
};

// The client of a guest network card: the generic client first.
struct NICState {
    VLANClientState nc;
    NicProperties *conf;
    void *opaque;
};
static_assert(offsetof(NICState, nc) == 0);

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

// Clients (net.cpp). Frames are delivered straight to their receivers: the packet queue that
// keeps frames a receiver refused does not exist yet, so such a frame is dropped.
VLANClientState *orva_new_net_client(NetClientKind *info, NetVlan *vlan, VLANClientState *peer, const char *model,
                                     const char *name);
NICState *orva_new_nic(NetClientKind *info, NicProperties *conf, const char *model, const char *name, void *opaque);
// Calls fn for every NIC client: the stand-alone ones first, then those of every hub in order.
void net_for_each_nic_client(void (*fn)(NICState *nic, void *opaque), void *opaque);
ssize_t net_send_packet_raw(VLANClientState *sender, const uint8_t *buf, int size);
