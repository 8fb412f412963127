// Test helpers for Bluetooth: the host side of an HCI transport that records every event and
// ACL packet, HCI commands and ACL packets laid out as the Bluetooth core specification gives
// them, and L2CAP frames and signalling commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "hw/bt/bt.h"

namespace bttest {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes le16(unsigned v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// Command Complete and Command Status as the controller sends them.
inline Bytes cc(uint16_t opcode, Bytes ret)
{
    return cat({{0x0e, uint8_t(3 + ret.size()), 1}, le16(opcode), ret});
}
inline Bytes cs(uint8_t status, uint16_t opcode) { return cat({{0x0f, 4, status, 1}, le16(opcode)}); }

// An L2CAP basic frame and a signalling command.
inline Bytes frame(unsigned cid, const Bytes &payload) { return cat({le16(unsigned(payload.size())), le16(cid), payload}); }
inline Bytes sig(uint8_t code, uint8_t id, const Bytes &data)
{
    return cat({{code, id}, le16(unsigned(data.size())), data});
}

struct Host {
    BtHciInterface *hci;
    std::deque<Bytes> events, acl;

    explicit Host(BtHciInterface *h) : hci(h)
    {
        h->opaque = this;
        h->evt_recv = [](void *o, const uint8_t *d, int n) { static_cast<Host *>(o)->events.emplace_back(d, d + n); };
        h->acl_recv = [](void *o, const uint8_t *d, int n) { static_cast<Host *>(o)->acl.emplace_back(d, d + n); };
    }
    void raw(const Bytes &b) { hci->cmd_send(hci, b.data(), int(b.size())); }
    void cmd(uint16_t opcode, const Bytes &params = {})
    {
        raw(cat({le16(opcode), {uint8_t(params.size())}, params}));
    }
    void send_acl(unsigned handle, const Bytes &data, unsigned pb = 2)
    {
        Bytes b = cat({le16(handle | pb << 12), le16(unsigned(data.size())), data});
        hci->acl_send(hci, b.data(), int(b.size()));
    }
    // One L2CAP frame in one ACL packet; the Number Of Completed Packets it draws is taken.
    void send_frame(unsigned handle, unsigned cid, const Bytes &payload)
    {
        send_acl(handle, frame(cid, payload));
        EXPECT_EQ(event(), cat({{0x13, 5, 1}, le16(handle), le16(1)}));
    }
    Bytes event()
    {
        if (events.empty()) {
            ADD_FAILURE() << "no event";
            return {};
        }
        Bytes e = events.front();
        events.pop_front();
        return e;
    }
    // The L2CAP frame of the next ACL packet from the controller, after checking its header.
    Bytes acl_frame(unsigned handle)
    {
        if (acl.empty()) {
            ADD_FAILURE() << "no ACL packet";
            return {};
        }
        Bytes a = acl.front();
        acl.pop_front();
        EXPECT_EQ(a[0] | (a[1] << 8), int(handle | 0x2000));
        EXPECT_EQ(a[2] | (a[3] << 8), int(a.size() - 4));
        return Bytes(a.begin() + 4, a.end());
    }
};

}  // namespace bttest
