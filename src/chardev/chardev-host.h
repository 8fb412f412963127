// The host requests the parallel-port back-end makes, replaceable so that tests can stand in for
// a port.
#pragma once

#include <sys/types.h>

struct ParportHostOps {
    int (*ioctl)(int fd, unsigned long request, void *arg);
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, const void *buf, size_t count);
};

// chardev-backends.cpp; none restores the host's own.
void parport_host_ops_set(const ParportHostOps *ops);
