// Test helpers: a monitor whose output is collected in a string.
#pragma once

#include <string>

#include "chardev/chardev.h"
#include "monitor/monitor-io.h"

struct MonitorCapture {
    CharDevice chr{};
    Monitor mon{};
    std::string out;

    MonitorCapture()
    {
        chr.chr_write = write;
        chr.opaque = this;
        mon.chardev = &chr;
    }
    MonitorCapture(const MonitorCapture &) = delete;
    MonitorCapture &operator=(const MonitorCapture &) = delete;

    static int write(CharDevice *c, const uint8_t *buf, int len)
    {
        static_cast<MonitorCapture *>(c->opaque)->out.append(reinterpret_cast<const char *>(buf), len);
        return len;
    }
    // Everything printed so far, with the monitor's CR LF line ends made plain.
    std::string text()
    {
        monitor_flush_output(&mon);
        std::string s;
        for (char ch : out)
            if (ch != '\r')
                s += ch;
        out.clear();
        return s;
    }
};
