// The "oss" driver's host calls: one table of the system calls it makes on the DSP device, so a
// test can put a scripted device in place of /dev/dsp.
#pragma once

#include <sys/types.h>

struct OssHostCalls {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t len);
};

// ---- ossaudio.cpp ----
// Null puts the system's own calls back.
void oss_host_calls_set(const OssHostCalls *calls);
