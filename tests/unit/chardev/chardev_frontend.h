// A front-end for character-device tests: records the bytes and events it receives and accepts
// as many bytes as it is told to; and a pump that runs event-loop passes until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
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
