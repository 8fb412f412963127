// Descriptor helpers and the PID file.
#include "core/osdep.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int open_cloexec(const char *path, int flags, mode_t mode)
{
    if (flags & O_CREAT)
        return open(path, flags | O_CLOEXEC, mode);
    return open(path, flags | O_CLOEXEC);
}

// Sockets and pipes get the flag atomically at creation, so no descriptor leaks into a child
// started by another thread in between.
int socket_cloexec(int domain, int type, int protocol)
{
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int accept_cloexec(int sock, struct sockaddr *addr, socklen_t *len)
{
    return accept4(sock, addr, len, SOCK_CLOEXEC);
}

int pipe_cloexec(int fds[2])
{
    return pipe2(fds, O_CLOEXEC);
}

void fd_set_cloexec(int fd)
{
    int f = fcntl(fd, F_GETFD);
    if (f >= 0)
        fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

void fd_set_nonblocking(int fd)
{
    int f = fcntl(fd, F_GETFL);
    if (f >= 0)
        fcntl(fd, F_SETFL, f | O_NONBLOCK);
}

int fd_sync_data(int fd)
{
    return fdatasync(fd);
}

int pidfile_create(const char *path)
{
    // A link planted at the path is not followed, so the file written is the one named.
    int fd = open_cloexec(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // A process started with a standard descriptor closed would get the PID file there, and a
    // daemon's later redirection of 0-2 to /dev/null would close it and drop the lock with it.
    if (fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (high < 0)
            return -1;
        fd = high;
    }
    if (lockf(fd, F_TLOCK, 0) < 0) {
        close(fd);
        return -1;
    }
    // Truncated only once the lock is ours, so that a shorter PID leaves no digits of an older,
    // longer one, and a running holder's file is never emptied.
    if (ftruncate(fd, 0) < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (write(fd, text, len) != len) {
        close(fd);
        return -1;
    }
    // The descriptor stays open so the lock is held until the process ends.
    return 0;
}
