// A front-end for character-device tests: records the bytes and events it receives and accepts
// as many bytes as it is told to; a pump that runs event-loop passes until a condition holds; and
// a sender of bytes with a descriptor attached.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "chardev/chardev.h"
#include "core/event-loop.h"

struct TestFrontEnd {
    std::string name;
    std::string got;
    std::vector<int> events;
    int accept = 4096;

    static int can_read(void *opaque) { return static_cast<TestFrontEnd *>(opaque)->accept; }
    static void read(void *opaque, const uint8_t *buf, int size)
    {
        auto *f = static_cast<TestFrontEnd *>(opaque);
        f->got.append(reinterpret_cast<const char *>(buf), size);
    }
    static void event(void *opaque, int ev) { static_cast<TestFrontEnd *>(opaque)->events.push_back(ev); }

    void attach(CharDevice *chr) { chardev_set_handlers(chr, can_read, read, event, this); }
};

// Runs passes of 10 ms until cond holds or about two seconds went by; returns cond().
// Runs the main loop until cond holds, for at most 20 s of wall time: peers are other processes
// (a Python client, a socket), which a loaded machine can hold back for seconds.
inline bool pump_until(const std::function<bool()> &cond)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
        main_loop_wait(10);
    return cond();
}

inline void pump(int passes = 3)
{
    for (int i = 0; i < passes; i++)
        main_loop_wait(0);
}

inline int count_events(const std::vector<int> &events, int ev)
{
    int n = 0;
    for (int e : events)
        n += e == ev;
    return n;
}

// Sends len bytes on a UNIX socket with fd attached (SCM_RIGHTS); the result of sendmsg.
inline ssize_t send_with_fd(int sock, const void *data, size_t len, int fd)
{
    iovec iov = {const_cast<void *>(data), len};
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return sendmsg(sock, &msg, 0);
}
