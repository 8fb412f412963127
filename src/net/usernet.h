// The "user" network client's record and its rule and SMB operations, for the client's own
// files and their tests (the network core's entry points are in net.h).
#pragma once

#include <netinet/in.h>

#include "net/net.h"

struct PluvoInstance;

struct UsernetState {
    VLANClientState nc;
    UsernetState *next;          // usernet_stacks, in creation order
    UsernetState **prev_next;
    PluvoInstance *pluvo;
    char smb_dir[128];           // the SMB server's generated directory; empty when none
};
static_assert(offsetof(UsernetState, nc) == 0);

// usernet.cpp
UsernetState *usernet_first_stack();
// The stack's way out (installed as pluvo's owner hooks): one frame to the guest's VLAN, and
// whether the VLAN takes one now.
void usernet_output(void *opaque, const uint8_t *frame, int length);
int usernet_can_output(void *opaque);
int usernet_parse_network(const char *text, struct in_addr *net, struct in_addr *mask);
int usernet_hostfwd(UsernetState *s, const char *rule, int legacy);
int usernet_guestfwd(UsernetState *s, const char *rule, int legacy);
extern const char *usernet_legacy_smb_dir;
extern int usernet_smb_instance;

// usernet-smb.cpp
int usernet_smb_setup(UsernetState *s, const char *exported_dir, struct in_addr server);
void usernet_smb_cleanup(UsernetState *s);
