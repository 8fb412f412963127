// A test bench of fake network clients: each records what it receives into one shared log and
// answers from a script of results (the frame's length once the script is used up).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/event-loop.h"
#include "core/option.h"
#include "net/net.h"

// Runs the main loop until the condition holds or the seconds have passed; the condition.
inline bool pump_until(const std::function<bool()> &cond, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
        main_loop_wait(10);
    return cond();
}

// Creates a client from a -net (or -netdev) parameter string; the init's result, -2 when the
// string does not parse.
inline int add_client(const std::string &params, OptionList *list = &orva_net_opts, int is_netdev = 0)
{
    OptionSet *opts = orva_opts_parse(list, params.c_str(), "type");
    return opts ? net_init_client_from_opts(nullptr, opts, is_netdev) : -2;
}

struct FakeBench {
    struct Fake {
        std::string name;
        std::deque<ssize_t> answers;   // results to give, in order; then the frame's length
        std::function<void()> on_receive;  // runs once, inside the next receive
        int can_receive = 1;
        std::vector<std::string> frames;   // every frame offered, taken or not
    };
    std::map<VLANClientState *, Fake> fakes;
    std::string log;   // "name:frame" per receive, "name:frame?" per refusal, "name!" per link change

    static FakeBench *current;
    static NetClientKind kind;
    static NetClientKind polled_kind;   // the same with can_receive

    FakeBench()
    {
        current = this;
        net_delete_all_clients();
        net_reset_lists();
    }
    ~FakeBench()
    {
        net_delete_all_clients();
        net_reset_lists();
        current = nullptr;
    }

    VLANClientState *add(const char *name, int vlan_id, NetClientKind *k = &kind)
    {
        VLANClientState *nc = orva_new_net_client(k, net_find_or_create_vlan(vlan_id, 1), nullptr, "fake", name);
        fakes[nc].name = name;
        return nc;
    }
    VLANClientState *add_standalone(const char *name, VLANClientState *peer = nullptr)
    {
        VLANClientState *nc = orva_new_net_client(&kind, nullptr, peer, "fake", name);
        fakes[nc].name = name;
        return nc;
    }
    Fake &of(VLANClientState *nc) { return fakes.at(nc); }

    static ssize_t send(VLANClientState *from, const std::string &frame)
    {
        return net_send_packet_async(from, reinterpret_cast<const uint8_t *>(frame.data()), int(frame.size()),
                                     nullptr);
    }
    void note(const std::string &text)
    {
        if (!log.empty())
            log += ' ';
        log += text;
    }

    static ssize_t receive(VLANClientState *nc, const uint8_t *buf, size_t size)
    {
        Fake &f = current->of(nc);
        ssize_t ret = ssize_t(size);
        if (!f.answers.empty()) {
            ret = f.answers.front();
            f.answers.pop_front();
        }
        f.frames.emplace_back(reinterpret_cast<const char *>(buf), size);
        current->note(f.name + ":" + std::string(reinterpret_cast<const char *>(buf), size) + (ret == 0 ? "?" : ""));
        if (f.on_receive) {
            auto hook = std::move(f.on_receive);
            f.on_receive = nullptr;
            hook();
        }
        return ret;
    }
    static int can_receive_op(VLANClientState *nc) { return current->of(nc).can_receive; }
    static void link_changed(VLANClientState *nc) { current->note(current->of(nc).name + "!"); }
};
