// The user-mode stack's own records and the operations its layers call on each other: the
// instance, packet buffers and byte rings, sockets, the TCP control block, the exec list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

#include "pluvo/pluvo.h"

struct CharDevice;
struct PluvoSocket;

// A link of the stack's circular lists; the records that live on them begin with it, and a list
// head is a bare link.
struct PluvoLink {
    PluvoLink *next;
    PluvoLink *prev;
};

inline void pluvo_list_init(PluvoLink *head) { head->next = head->prev = head; }
inline bool pluvo_list_empty(const PluvoLink *head) { return head->next == head; }
inline void pluvo_list_insert_after(PluvoLink *pos, PluvoLink *item)
{
    item->prev = pos;
    item->next = pos->next;
    pos->next->prev = item;
    pos->next = item;
}
inline void pluvo_list_remove(PluvoLink *item)
{
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

// ---- buffers (buf.cpp) ----

enum : int {
    BUF_EXTERNAL = 1 << 0,
    BUF_ON_FREE_LIST = 1 << 1,
    BUF_ON_USED_LIST = 1 << 2,
    BUF_RETURN_TO_HEAP = 1 << 3,
};
constexpr int PLUVO_BUF_INLINE = 1562;
constexpr int PLUVO_BUF_POOL_MAX = 30;
constexpr int PLUVO_BUF_HEADROOM = 56;   // where outgoing datagrams start: room for link and IP headers

struct PluvoBuf {
    PluvoLink link;        // free or used list, an output queue
    PluvoBuf *next_pkt;    // flow ring in the output queues, fragment chain of IP output
    PluvoBuf *prev_pkt;
    int flags;
    int size;
    PluvoSocket *owner;
    uint8_t *data;
    int len;
    PluvoInstance *instance;
    union {
        uint8_t inline_storage[PLUVO_BUF_INLINE];
        uint8_t *external;
    };
};

inline PluvoBuf *pluvo_buf_of(PluvoLink *l) { return reinterpret_cast<PluvoBuf *>(l); }
inline uint8_t *pluvo_buf_storage(PluvoBuf *b) { return (b->flags & BUF_EXTERNAL) ? b->external : b->inline_storage; }
inline int pluvo_buf_room(PluvoBuf *b) { return int(pluvo_buf_storage(b) + b->size - (b->data + b->len)); }

PluvoBuf *pluvo_buf_get(PluvoInstance *pluvo);
void pluvo_buf_free(PluvoBuf *b);
void pluvo_buf_trim(PluvoBuf *b, int n);
void pluvo_buf_grow(PluvoBuf *b, int n);
void pluvo_buf_cat(PluvoBuf *dst, PluvoBuf *src);
int pluvo_buf_copy(PluvoBuf *dst, PluvoBuf *src, int offset, int n);
PluvoBuf *pluvo_buf_find(PluvoInstance *pluvo, const void *p);

struct PluvoRing {
    uint32_t count;
    uint32_t capacity;
    uint8_t *write_pos;
    uint8_t *read_pos;
    uint8_t *storage;
};

void pluvo_ring_reserve(PluvoRing *r, uint32_t n);
void pluvo_ring_release(PluvoRing *r);
void pluvo_ring_drop(PluvoRing *r, uint32_t n);
// Copies out at most what the ring holds after the offset; the bytes copied.
uint32_t pluvo_ring_copy_out(PluvoRing *r, uint32_t offset, uint32_t n, uint8_t *dst);
uint32_t pluvo_ring_put(PluvoRing *r, const uint8_t *bytes, uint32_t n);

// ---- the instance (instance.cpp, output-queue.cpp) ----

struct PluvoLease {
    uint16_t allocated;
    uint8_t mac[6];
};

struct TftpTransfer {
    PluvoInstance *in_use;   // null: the slot is free
    char *file_name;         // the TFTP root, "/", the requested name
    struct in_addr client_addr;
    uint16_t client_port;
    uint32_t last_activity;  // pluvo_now
};

constexpr int PLUVO_LEASES = 16;
constexpr int PLUVO_TFTP_TRANSFERS = 3;

struct PluvoInstance {
    PluvoLink list;   // pluvo_instances
    struct in_addr network_addr;
    struct in_addr netmask;
    struct in_addr host_addr;
    struct in_addr dhcp_start;
    struct in_addr dns_addr;
    uint8_t client_mac[6];
    struct in_addr client_ip;
    char client_hostname[33];
    int restricted;
    struct PluvoExecEntry *exec_list;
    PluvoLink buf_free_list;
    PluvoLink buf_used_list;
    int buf_count;
    int out_queued;
    PluvoLink out_fast_queue;
    PluvoLink out_batch_queue;
    PluvoLink *out_next;
    PluvoLink reass_queue;
    int reass_count;    // entries on reass_queue
    int reass_bytes;    // fragment payload bytes they hold
    uint16_t ip_id;
    PluvoLease leases[PLUVO_LEASES];
    char *boot_filename;
    PluvoLink tcp_sockets;
    PluvoSocket *tcp_last_socket;   // null: no cached lookup
    // The connection the poll loop is serving: its handlers may close and free it (a host peer
    // that leaves before the guest answered), and freeing clears this so the loop lets go of it.
    PluvoSocket *tcp_polled_socket;
    uint32_t tcp_iss;
    uint32_t tcp_now;
    PluvoLink udp_sockets;
    PluvoSocket *udp_last_socket;
    char *tftp_root;
    TftpTransfer tftp_transfers[PLUVO_TFTP_TRANSFERS];
    void *opaque;
};

extern PluvoLink pluvo_instances;
extern struct in_addr pluvo_loopback_addr;

constexpr int PLUVO_ETH_HLEN = 14;
constexpr int PLUVO_ETH_P_IP = 0x0800;
constexpr int PLUVO_ETH_P_ARP = 0x0806;
constexpr int PLUVO_MAX_FRAME = 1600;

inline bool pluvo_in_network(const PluvoInstance *p, struct in_addr a)
{
    return (a.s_addr & p->netmask.s_addr) == p->network_addr.s_addr;
}
// network OR (host part AND NOT mask): .2, .3, .4, .15 and so on of the virtual network
in_addr pluvo_network_host(const PluvoInstance *p, uint32_t host_part);

void pluvo_link_output(PluvoInstance *pluvo, PluvoBuf *b);
void pluvo_queue_output(PluvoSocket *flow, PluvoBuf *b);
void pluvo_queue_start(PluvoInstance *pluvo);

// ---- IP and ICMP (ip.cpp, icmp.cpp) ----

// The IPv4 header. After input the total length, identification and offset are in host order.
struct PluvoIpHeader {
    uint8_t ver_ihl;
    uint8_t tos;
    uint16_t total_len;
    uint16_t id;
    uint16_t frag_off;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t checksum;
    struct in_addr src;
    struct in_addr dst;
};
static_assert(sizeof(PluvoIpHeader) == 20);

constexpr uint16_t PLUVO_IP_DF = 0x4000;
constexpr uint16_t PLUVO_IP_MF = 0x2000;
constexpr uint16_t PLUVO_IP_OFFMASK = 0x1fff;
constexpr int PLUVO_IP_MTU = 1500;
constexpr int PLUVO_IP_FRAG_PAYLOAD = 1480;
constexpr int PLUVO_IP_DEFAULT_TTL = 64;
constexpr int PLUVO_REASS_TTL = 60;           // slow ticks
constexpr int PLUVO_REASS_MAX_ENTRIES = 64;   // datagrams being reassembled at once
constexpr int PLUVO_REASS_MAX_BYTES = 1 << 20;  // payload bytes held by all of them
constexpr int PLUVO_IP_MAX_DATAGRAM = 65535;

inline PluvoIpHeader *pluvo_ip_header(PluvoBuf *b) { return reinterpret_cast<PluvoIpHeader *>(b->data); }
inline int pluvo_ip_hlen(const PluvoIpHeader *ip) { return (ip->ver_ihl & 0x0f) << 2; }

void pluvo_ip_input(PluvoBuf *b);
int pluvo_ip_output(PluvoSocket *flow, PluvoBuf *b);
void pluvo_ip_strip_options(PluvoBuf *b);
void pluvo_ip_timer(PluvoInstance *pluvo);
uint16_t pluvo_checksum(PluvoBuf *b, int n);
uint16_t pluvo_checksum_bytes(const uint8_t *p, int n);

enum : int {
    PLUVO_ICMP_ECHOREPLY = 0,
    PLUVO_ICMP_UNREACH = 3,
    PLUVO_ICMP_ECHO = 8,
    PLUVO_ICMP_TIMXCEED = 11,
};
enum : int {
    PLUVO_ICMP_UNREACH_NET = 0,
    PLUVO_ICMP_UNREACH_HOST = 1,
    PLUVO_ICMP_UNREACH_PORT = 3,
};
void pluvo_icmp_input(PluvoBuf *b, int hlen);
void pluvo_icmp_reflect(PluvoBuf *b);
void pluvo_icmp_error(PluvoBuf *offending, int type, int code, int min_size, const char *message);
// The unreachable code for a host socket error: 1 host, 0 network, 3 anything else.
int pluvo_icmp_unreach_code(int error);

// ---- sockets (socket.cpp, udp-socket.cpp, host.cpp) ----

enum : int {
    SOCK_NO_FD = 0x001,
    SOCK_CONNECTING = 0x002,
    SOCK_CONNECTED = 0x004,
    SOCK_HOST_EOF = 0x008,
    SOCK_HOST_SHUT = 0x010,
    SOCK_DRAIN_THEN_SHUT = 0x040,
    SOCK_CONTROL = 0x080,
    SOCK_LISTENING = 0x100,
    SOCK_ACCEPT_ONCE = 0x200,
    SOCK_HOST_FORWARD = 0x1000,
    SOCK_INCOMING = 0x2000,
    SOCK_PERSISTENT_MASK = 0xf000,
};

constexpr uint32_t PLUVO_UDP_EXPIRE = 240000;
constexpr uint32_t PLUVO_UDP_DNS_EXPIRE = 10000;
constexpr int PLUVO_UDP_MAX_QUEUED = 4;
constexpr int PLUVO_URGENT_MAX = 2048;

struct PluvoTcpcb;

struct PluvoSocket {
    PluvoLink link;   // tcp_sockets or udp_sockets
    int fd;
    PluvoInstance *instance;
    PluvoBuf *saved_buf;
    void *saved_header;
    int urgent_count;
    struct in_addr peer_addr;
    struct in_addr guest_addr;
    uint16_t peer_port;
    uint16_t guest_port;
    uint8_t tos;
    uint8_t emulation;
    uint8_t kind;
    int state;
    PluvoTcpcb *tcpcb;
    uint32_t expire;
    int queued;
    int burst;
    PluvoRing to_host;
    PluvoRing to_guest;
    void *extra;
    // An accept-once listener opened for a connection's own peer takes connections from that
    // host address only (0: from anyone).
    struct in_addr accept_from;
};

inline PluvoSocket *pluvo_sock_of(PluvoLink *l) { return reinterpret_cast<PluvoSocket *>(l); }
inline bool pluvo_sock_can_send_host(const PluvoSocket *so)
{
    return (so->state & (SOCK_HOST_SHUT | SOCK_CONNECTED)) == SOCK_CONNECTED;
}
inline bool pluvo_sock_can_recv_host(const PluvoSocket *so)
{
    return (so->state & (SOCK_HOST_EOF | SOCK_CONNECTED)) == SOCK_CONNECTED;
}

constexpr uint8_t PLUVO_SOCK_KIND_ICMP = 1;

// Event-loop state shared by every instance (event-loop.cpp).
extern uint32_t pluvo_now;   // the realtime clock in ms, as of the last pass or a new instance
void pluvo_now_update();
extern uint32_t pluvo_fast_timer_since;
extern uint32_t pluvo_slow_timer_last;
extern int pluvo_slow_timer_needed;
extern fd_set *pluvo_readfds, *pluvo_writefds, *pluvo_xfds;

PluvoSocket *pluvo_sock_create(PluvoInstance *pluvo);
void pluvo_sock_free(PluvoSocket *so);
PluvoSocket *pluvo_sock_lookup(PluvoLink *head, struct in_addr guest_addr, uint16_t guest_port,
                               struct in_addr peer_addr, uint16_t peer_port);
void pluvo_sock_set_connecting(PluvoSocket *so);
void pluvo_sock_set_connected(PluvoSocket *so);
void pluvo_sock_host_eof(PluvoSocket *so);
void pluvo_sock_shut_write(PluvoSocket *so);
void pluvo_sock_drain_or_shut(PluvoSocket *so);
int pluvo_sock_send(PluvoSocket *so, const uint8_t *bytes, int n, int flags);
void pluvo_sock_append(PluvoSocket *so, PluvoBuf *b);
int pluvo_sock_read(PluvoSocket *so);
void pluvo_sock_read_urgent(PluvoSocket *so);
int pluvo_sock_write(PluvoSocket *so);
int pluvo_sock_send_urgent(PluvoSocket *so);
struct PluvoSegment {
    uint8_t *base;
    int len;
};
int pluvo_sock_prepare_read(PluvoSocket *so, PluvoSegment seg[2], int *count);
int soreadbuf(PluvoSocket *so, const uint8_t *bytes, int n);
// A host descriptor the stack can watch: one at or above FD_SETSIZE is closed (-1, EMFILE).
int pluvo_fd_check(int fd);

int pluvo_udp_attach(PluvoSocket *so);
void pluvo_udp_detach(PluvoSocket *so);
int pluvo_udp_sendto(PluvoSocket *so, PluvoBuf *b);
void pluvo_udp_recvfrom(PluvoSocket *so);
PluvoSocket *pluvo_udp_listen(PluvoInstance *pluvo, uint32_t host_addr, uint16_t host_port, uint32_t guest_addr,
                              uint16_t guest_port, int flags);
PluvoSocket *pluvo_tcp_listen(PluvoInstance *pluvo, uint32_t host_addr, uint16_t host_port, uint32_t guest_addr,
                              uint16_t guest_port, int flags);

// The real address behind a guest-visible peer (port in network order).
void pluvo_translate_peer(PluvoInstance *pluvo, struct in_addr addr, uint16_t port, struct sockaddr_in *out);
// Whether a host socket of this very process is bound to receive at that address and port: the
// guest must never reach the emulator's own monitor, stub, forwards and the like.
bool pluvo_is_own_socket(const struct sockaddr_in *dst, int is_udp);
int pluvo_dns_lookup(struct in_addr *out);
void pluvo_dns_forget();   // drops the cached name server (tests, and a new resolv.conf)
void pluvo_monitor_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- exec list (exec-list.cpp) ----

struct PluvoExecEntry {
    int kind;
    struct in_addr addr;
    uint16_t port;   // network order
    void *target;    // owned command text, or the CharDevice of kind 3
    PluvoExecEntry *next;
};
enum : int { PLUVO_EXEC_COMMAND = 0, PLUVO_EXEC_TELNETD = 1, PLUVO_EXEC_CHARDEV = 3 };
bool pluvo_exec_has_addr(const PluvoInstance *pluvo, struct in_addr addr);
void pluvo_exec_free_all(PluvoInstance *pluvo);

// ---- TCP (tcp.cpp): the control block and the calls the other layers make ----

enum : int {
    TCPS_CLOSED, TCPS_LISTEN, TCPS_SYN_SENT, TCPS_SYN_RCVD, TCPS_ESTABLISHED, TCPS_CLOSE_WAIT,
    TCPS_FIN_WAIT_1, TCPS_CLOSING, TCPS_LAST_ACK, TCPS_FIN_WAIT_2, TCPS_TIME_WAIT, TCPS_COUNT
};
enum : int { TCPT_REXMT, TCPT_PERSIST, TCPT_KEEP, TCPT_2MSL, TCPT_COUNT };
enum : uint16_t { CF_ACK_NOW = 0x01, CF_DELAYED_ACK = 0x02, CF_NO_DELAY = 0x04, CF_NO_OPTIONS = 0x08,
                  CF_SENT_FIN = 0x10 };
constexpr int PLUVO_TCP_MSS = 1460;
// Each ring of a connection: the largest window a TCP header without window scaling carries
// (rounded up to whole segments, 65700 bytes for 1460). An 8 KB window held a bulk transfer to
// six segments a round trip, each round a pass of the event loop and a wake-up of the guest's
// reader, and a Linux guest sends in pieces of at most half the window it was offered.
constexpr int PLUVO_TCP_SOCKBUF = 65535;
// The ring towards the host holds twice that: the guest's segments wait there for one send at the
// event loop's next pass (up to half the ring), and the window offered stays the field's most.
constexpr int PLUVO_TCP_TO_HOST_RING = 2 * PLUVO_TCP_SOCKBUF;
constexpr int PLUVO_TCP_ACCEPT_ONCE_TICKS = 300;

struct PluvoTcpcb {
    PluvoLink reass;
    int16_t conn_state;
    int16_t timers[TCPT_COUNT];
    int16_t backoff_shift;
    int16_t rexmt_timeout;
    int16_t dup_ack_count;
    uint16_t max_segment;
    int8_t force_send;
    uint16_t conn_flags;
    alignas(4) uint8_t header_template[40]; // overlaid by the 32-bit fields of a TCP/IP header
    PluvoSocket *sock;
    uint32_t snd_una, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, snd_wnd, rcv_wnd, rcv_nxt, rcv_up, irs;
    uint32_t rcv_adv_edge;
    uint32_t snd_highest;
    uint32_t cwnd, ssthresh;
    int16_t idle_ticks;
    int16_t rtt_ticks;
    uint32_t rtt_seq;
    int16_t srtt_x8;
    int16_t rttvar_x4;
    uint16_t rexmt_min;
    uint32_t max_peer_window;
    uint8_t oob_state, oob_byte;
    int16_t soft_error;
    uint8_t snd_wscale, rcv_wscale, req_rcv_wscale, req_snd_wscale;
    uint32_t ts_peer, ts_peer_age, ack_last_sent;
};

extern const char *const pluvo_tcp_state_names[TCPS_COUNT];
void pluvo_tcp_input(PluvoBuf *b, int hlen, PluvoSocket *resumed);
// A zero-filled block with the initial values, linked to the socket; null when out of memory.
PluvoTcpcb *pluvo_tcp_newcb(PluvoSocket *so);
// The same, then the socket goes to the head of tcp_sockets; 0 or -1 (no block).
int pluvo_tcp_attach(PluvoSocket *so);
// Rebuilds the connection's IP+TCP header template from the socket's endpoints.
void pluvo_tcp_template(PluvoTcpcb *tp);
void pluvo_tcp_free(PluvoSocket *so);   // frees the control block and its queue (not the socket)
// Frees the block, its queue, the host descriptor, both rings and the socket; null.
PluvoTcpcb *pluvo_tcp_close(PluvoTcpcb *tp);
// Sends a reset to the guest when a connection was being set up or running, then closes; null.
PluvoTcpcb *pluvo_tcp_drop(PluvoTcpcb *tp, int error);
void pluvo_tcp_canceltimers(PluvoTcpcb *tp);
int pluvo_tcp_mss(PluvoTcpcb *tp, unsigned offer);
int pluvo_tcp_output(PluvoTcpcb *tp);
void pluvo_tcp_sockclosed(PluvoTcpcb *tp);
void pluvo_tcp_accept(PluvoSocket *listener);
void pluvo_tcp_fasttimo(PluvoInstance *pluvo);
void pluvo_tcp_slowtimo(PluvoInstance *pluvo);
int pluvo_fork_exec(PluvoSocket *so, const char *command, int kind);

// ---- UDP (udp.cpp), the DHCP server (bootp.cpp) and the TFTP server (tftp.cpp) ----

void pluvo_udp_input(PluvoBuf *b, int hlen);
void pluvo_udp_output(PluvoSocket *so, PluvoBuf *b, const struct sockaddr_in *sender);
// Puts IP and UDP headers in front of the payload at b->data (28 bytes of headroom needed) and
// sends it towards the guest; so may be null.
int pluvo_udp_output2(PluvoSocket *so, PluvoBuf *b, const struct sockaddr_in *src, const struct sockaddr_in *dst,
                      int tos);
// Datagrams for ports 67 and 69, data at the IP header; the caller frees the buffer.
void pluvo_bootp_input(PluvoBuf *b);
void pluvo_tftp_input(PluvoBuf *b);
void pluvo_tftp_free_all(PluvoInstance *pluvo);

// ---- saved state (state.cpp) ----

void pluvo_state_register(PluvoInstance *pluvo);
void pluvo_state_unregister(PluvoInstance *pluvo);
