// Host descriptor helpers: everything opened close-on-exec, flag setters, data sync and the PID file.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

// osdep.cpp
int open_cloexec(const char *path, int flags, mode_t mode = 0);
int socket_cloexec(int domain, int type, int protocol);
int accept_cloexec(int sock, struct sockaddr *addr, socklen_t *len);
int pipe_cloexec(int fds[2]);
void fd_set_cloexec(int fd);
void fd_set_nonblocking(int fd);
int fd_sync_data(int fd);
// Creates and locks the PID file for the life of the process; 0 or -1.
int pidfile_create(const char *path);
