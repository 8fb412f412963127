// Test helpers for the monitor: a character device that keeps every write separately and can
// offer a passed descriptor, and a monitor made on it.
#pragma once

#include <string>
#include <vector>

#include "chardev/chardev.h"
#include "monitor/line-editor.h"
#include "monitor/monitor.h"

struct TestMonitorDevice {
    CharDevice chr{};
    std::vector<std::string> writes;
    int msgfd = -1;

    TestMonitorDevice()
    {
        chr.chr_write = write;
        chr.get_msgfd = get_msgfd;
        chr.opaque = this;
        chr.label = const_cast<char *>("test");
    }
    TestMonitorDevice(const TestMonitorDevice &) = delete;
    TestMonitorDevice &operator=(const TestMonitorDevice &) = delete;

    static int write(CharDevice *c, const uint8_t *buf, int len)
    {
        static_cast<TestMonitorDevice *>(c->opaque)->writes.emplace_back(reinterpret_cast<const char *>(buf), len);
        return len;
    }
    static int get_msgfd(CharDevice *c) { return static_cast<TestMonitorDevice *>(c->opaque)->msgfd; }

    // Everything written so far, joined, with the terminal's CR LF made plain; then forgotten.
    std::string text()
    {
        std::string s;
        for (const std::string &w : writes)
            for (char ch : w)
                if (ch != '\r')
                    s += ch;
        writes.clear();
        return s;
    }
};

// Monitors live as long as orva: a test's monitors stay on the list and may stay current after
// their device is gone. The guard puts the list and the current monitor back as they were, so
// no later test prints to (or broadcasts through) a monitor that no longer has a device.
struct MonitorsRestored {
    Monitor *list = monitor_list;
    Monitor *current = current_monitor;
    MonitorsRestored() = default;
    MonitorsRestored(const MonitorsRestored &) = delete;
    MonitorsRestored &operator=(const MonitorsRestored &) = delete;
    ~MonitorsRestored()
    {
        monitor_list = list;
        current_monitor = current;
    }
};

// A monitor as start-up makes one for -monitor: with the line editor, opened, prompt shown.
struct TestMonitor {
    MonitorsRestored restored;
    TestMonitorDevice dev;
    Monitor *mon;

    explicit TestMonitor(int flags = MONITOR_FLAG_LINE_EDITOR)
    {
        mon = monitor_create(&dev.chr, flags);
        dev.chr.chr_event(dev.chr.handler_opaque, CHR_EVENT_OPENED);
        dev.writes.clear();
    }
    // Types the text as bytes from the device, one call per byte as the device hands them over.
    void type(const std::string &s)
    {
        for (char c : s) {
            uint8_t b = (uint8_t)c;
            dev.chr.chr_read(dev.chr.handler_opaque, &b, 1);
        }
    }
    // Runs one command line and returns its output without the prompt that follows it.
    std::string run(const std::string &line)
    {
        dev.writes.clear();
        monitor_run_command_line(mon, line.c_str());
        return dev.text();
    }
};
