// The user-mode IP stack: what the event-loop pass needs of it (its host sockets in the select
// sets, and serving them afterwards). No stack instance exists yet, so it owns no sockets.
#pragma once

#include <sys/select.h>

// pluvo.cpp
void pluvo_fill_fd_sets(int *nfds, fd_set *readfds, fd_set *writefds, fd_set *xfds);
void pluvo_poll_sockets(fd_set *readfds, fd_set *writefds, fd_set *xfds, int select_error);
