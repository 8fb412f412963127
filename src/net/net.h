// Networking core: clients, VLAN hubs and the packet queue every frame passes through, the
// -net/-netdev client types with the legacy NIC slots, the monitor's network commands, and the
// socket, dump and tap back-ends, and the "user" client of the user-mode stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

struct Monitor;
struct NetQueue;
struct NetVlan;
struct ODict;
struct OptionList;
struct OptionSet;
struct VLANClientState;

enum : int {
    NET_CLIENT_TYPE_NIC = 1,
    NET_CLIENT_TYPE_USER = 2,
    NET_CLIENT_TYPE_TAP = 3,
    NET_CLIENT_TYPE_SOCKET = 4,
    NET_CLIENT_TYPE_DUMP = 6,
};

// A frame sent with this flag goes to a client's receive_raw when it has one.
constexpr unsigned NET_PACKET_FLAG_RAW = 1u << 0;

// The operations of one client type. A receive returns the bytes taken, 0 when it cannot take
// the frame now (the queue keeps it) or a negative error (the frame is dropped).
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
    NetVlan *vlan;          // null for stand-alone clients
    VLANClientState *peer;  // the paired client of a stand-alone client
    NetQueue *send_queue;   // frames waiting for this client; stand-alone clients only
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
    NetQueue *send_queue;
};

using NetPacketSent = void (*)(VLANClientState *sender, ssize_t result);
using NetQueueDeliver = ssize_t (*)(VLANClientState *sender, unsigned flags, const uint8_t *buf, size_t size,
                                    void *opaque);
using NetQueueDeliverIov = ssize_t (*)(VLANClientState *sender, unsigned flags, const struct iovec *iov,
                                       int iovcnt, void *opaque);

// One kept frame: the header, then `size` bytes of data in the same block.
struct NetPacket {
    NetPacket *next;
    NetPacket **prev_next;
    VLANClientState *sender;
    unsigned flags;
    size_t size;
    NetPacketSent sent_cb;
    uint8_t data[];
};

struct NetQueue {
    NetQueueDeliver deliver;
    NetQueueDeliverIov deliver_iov;
    void *opaque;
    NetPacket *packets_head;
    NetPacket **packets_tail;
    uint8_t delivering;
    int nq_count;   // kept frames without a sent callback (bounded, see NET_QUEUE_MAX_UNTRACKED)
};

// Frames whose sender waits for no callback are kept up to this many per queue; a receiver that
// never takes anything again cannot make the process grow without end.
constexpr int NET_QUEUE_MAX_UNTRACKED = 10000;

// ---- net-queue.cpp ----
NetQueue *net_queue_new(NetQueueDeliver deliver, NetQueueDeliverIov deliver_iov, void *opaque);
void net_queue_delete(NetQueue *queue);
ssize_t net_queue_send(NetQueue *queue, VLANClientState *sender, unsigned flags, const uint8_t *data, size_t size,
                       NetPacketSent sent_cb);
ssize_t net_queue_send_iov(NetQueue *queue, VLANClientState *sender, unsigned flags, const struct iovec *iov,
                           int iovcnt, NetPacketSent sent_cb);
void net_queue_purge(NetQueue *queue, VLANClientState *sender);
void net_queue_flush(NetQueue *queue);

// ---- net.cpp: clients and hubs ----
VLANClientState *orva_new_net_client(NetClientKind *info, NetVlan *vlan, VLANClientState *peer, const char *model,
                                     const char *name);
NICState *orva_new_nic(NetClientKind *info, NicProperties *conf, const char *model, const char *name, void *opaque);
void net_delete_client(VLANClientState *nc);
// The VLAN with that number; with allocate set a missing one is appended to the hub list.
NetVlan *net_find_or_create_vlan(int id, int allocate);
// The stand-alone client (not on a VLAN) with that name.
VLANClientState *net_find_netdev_by_id(const char *id);
// Calls fn for every NIC client: the stand-alone ones first, then those of every hub in order.
void net_for_each_nic_client(void (*fn)(NICState *nic, void *opaque), void *opaque);
// Walks of both lists for the configuration and monitor code: hubs in creation order, the
// stand-alone clients in creation order.
NetVlan *net_first_vlan();
VLANClientState *net_first_standalone_client();
// Forgets every client and every hub that has one, without deleting them, and frees the hubs
// left without clients: start-up begins with empty lists.
void net_reset_lists();

int net_can_send_packet(VLANClientState *sender);
void net_send_packet(VLANClientState *sender, const uint8_t *buf, int size);
ssize_t net_send_packet_async(VLANClientState *sender, const uint8_t *buf, int size, NetPacketSent sent_cb);
ssize_t net_send_packet_raw(VLANClientState *sender, const uint8_t *buf, int size);
ssize_t net_sendv_packet(VLANClientState *sender, const struct iovec *iov, int iovcnt);
ssize_t net_sendv_packet_async(VLANClientState *sender, const struct iovec *iov, int iovcnt, NetPacketSent sent_cb);
void net_flush_queued_packets(VLANClientState *nc);
void net_purge_queued_packets(VLANClientState *nc);
size_t net_iov_size(const struct iovec *iov, int iovcnt);
// The whole vector gathered into one buffer and handed to receive once.
ssize_t net_sendv_compat(VLANClientState *nc, const struct iovec *iov, int iovcnt);

void net_format_nic_info_str(VLANClientState *nc, const uint8_t macaddr[6]);
void net_set_default_macaddr(uint8_t macaddr[6]);
void net_warn_unconnected_clients();
void net_delete_all_clients();

// ---- net-options.cpp: client types, -net/-netdev, the legacy NIC slots, monitor commands ----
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
extern int nb_nics;

int net_parse_client_option(OptionList *list, const char *arg);
int net_init_clients_from_options();
// For "nic" the slot index; 0 for a type without init; -1 after the message.
int net_init_client_from_opts(Monitor *mon, OptionSet *opts, int is_netdev);
int net_init_nic(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan);
// The slot's model (the default when it has none, which it then keeps) in the null-ended model
// list: its index, or -1 after reporting an unknown model.
int net_find_nic_model_index(LegacyNicSlot *slot, const char *const *models, const char *default_model);
// Model "?": prints the supported models and returns 1; otherwise 0.
int net_print_nic_models_if_help(const char *model, const char *const *models);
// Boards with one built-in model: "?" lists it and exits 0, another model exits 1.
void net_check_single_nic_model(LegacyNicSlot *slot, const char *model);
// A number, or the name of a descriptor passed to the monitor; -1 after the message.
int net_handle_fd_param(Monitor *mon, const char *param);
VLANClientState *net_find_vlan_client_by_name(Monitor *mon, int vlan_id, const char *name);

// Monitor command handlers, called from the command table rows with the row's arguments:
// set_link "name:s,up_or_down:s", host_net_add "device:s,opts:s?", host_net_remove
// "vlan_id:i,device:s", and the "network" info item.
void net_do_set_link(Monitor *mon, const ODict *args);
void net_host_net_add(Monitor *mon, const ODict *args);
void net_host_net_remove(Monitor *mon, const ODict *args);
void net_do_info_network(Monitor *mon);

int net_parse_macaddr(uint8_t macaddr[6], const char *text);

// ---- usernet.cpp: the "user" client of the user-mode stack ----
int usernet_init(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan);
int usernet_parse_legacy_channel(OptionList *list, const char *text, int *result);
int usernet_legacy_smb_option(const char *dir);
int usernet_legacy_redir_option(const char *rule);
extern const char *legacy_tftp_root;       // -tftp
extern const char *legacy_bootp_filename;  // -bootp
// The monitor's hostfwd_add and hostfwd_remove ("arg1:s,arg2:s?,arg3:s?") and "info usernet".
void usernet_hostfwd_add(Monitor *mon, const ODict *args);
void usernet_hostfwd_remove(Monitor *mon, const ODict *args);
void usernet_do_info(Monitor *mon);

// ---- socket.cpp ----
int net_init_socket(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan);
int net_parse_host_port(struct sockaddr_in *saddr, const char *str);

// ---- dump.cpp ----
int net_init_dump(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan);

// ---- tap.cpp ----
int net_init_tap(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan);
int tap_has_vnet_hdr(VLANClientState *nc);
int tap_has_ufo(VLANClientState *nc);
void tap_using_vnet_hdr(VLANClientState *nc, int using_vnet_hdr);
void tap_set_offload(VLANClientState *nc, int csum, int tso4, int tso6, int ecn, int ufo);
