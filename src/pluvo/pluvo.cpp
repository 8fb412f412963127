// The user-mode IP stack's part of the event-loop pass. Without a stack instance there are no
// sockets to add or serve, so both leave the sets as they are.
#include "pluvo/pluvo.h"

void pluvo_fill_fd_sets(int *, fd_set *, fd_set *, fd_set *) {}

void pluvo_poll_sockets(fd_set *, fd_set *, fd_set *, int) {}
