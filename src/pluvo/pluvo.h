// The user-mode IP stack: what its owner (the "user" network client) and the event loop use of it.
// One instance is a whole virtual network behind a guest NIC, replayed through host sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

struct Monitor;
struct PluvoInstance;

// instance.cpp
// Addresses in network byte order. The host name, TFTP root and boot file may be null.
PluvoInstance *pluvo_init(int restricted, struct in_addr network, struct in_addr netmask, struct in_addr host,
                          const char *hostname, const char *tftp_root, const char *bootfile,
                          struct in_addr dhcp_start, struct in_addr dns, void *opaque);
void pluvo_cleanup(PluvoInstance *pluvo);
// One Ethernet frame from the guest.
void pluvo_input(PluvoInstance *pluvo, const uint8_t *frame, int length);

// The owner's two operations, called with the opaque given to pluvo_init: send one frame to the
// guest, and whether the guest side can take one now. The owner installs them (the user network
// client: usernet_output and usernet_can_output, net/usernet.cpp); until then frames have no
// way out and wait in the stack's output queue.
struct PluvoOwnerHooks {
    void (*output)(void *opaque, const uint8_t *frame, int length);
    int (*can_output)(void *opaque);
};
extern const PluvoOwnerHooks *pluvo_owner_hooks;   // never null

// host.cpp: host forwards (ports in host order; guest address 0 means the first lease)
int pluvo_add_hostfwd(PluvoInstance *pluvo, int is_udp, struct in_addr host_addr, int host_port,
                      struct in_addr guest_addr, int guest_port);
int pluvo_remove_hostfwd(PluvoInstance *pluvo, int is_udp, struct in_addr host_addr, int host_port);

// exec-list.cpp: services behind guest-visible address:port (port in host order). Kind 0 runs a
// command, 1 runs it under "pluvo.telnetd", 3 is a character device (target is the CharDevice);
// an address of 0 is replaced by the network's .4 address and written back.
int pluvo_add_exec(PluvoInstance *pluvo, int kind, const void *target, struct in_addr *addr, int port);
// The device side of a character-device service.
size_t pluvo_socket_can_recv(PluvoInstance *pluvo, struct in_addr addr, int port);
void pluvo_socket_recv(PluvoInstance *pluvo, struct in_addr addr, int port, const uint8_t *buf, int size);

// event-loop.cpp: the stacks' part of every main-loop pass, and the connection listing
void pluvo_fill_fd_sets(int *nfds, fd_set *readfds, fd_set *writefds, fd_set *xfds);
void pluvo_poll_sockets(fd_set *readfds, fd_set *writefds, fd_set *xfds, int select_error);
void pluvo_connection_info(PluvoInstance *pluvo, Monitor *mon);
