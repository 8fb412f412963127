// Harness: frames a guest sends to the user-mode IP stack (ARP, IPv4 with fragments, ICMP, UDP
// with DHCP and TFTP, TCP to a guest-forward service). The input is a run of frames, each a
// two-byte big-endian length and that many bytes; each input gets a fresh stack in restricted
// mode (nothing leaves the virtual network, so no host connection is ever made) with a TFTP root
// holding one small file and a guest forward to a null character device, and the main loop
// runs a few passes after the frames so the stack's timers and queues work on what they left.
//
// With ORVA_FUZZ_WRITE_SEEDS=DIR the harness writes its seeds into DIR and exits: one input per
// protocol, built by the stack's unit-test frame builders.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "chardev/chardev.h"
#include "core/event-loop.h"
#include "core/option.h"
#include "core/timer.h"
#include "net/net.h"
#include "net/usernet.h"
#include "pluvo/stack.h"
#include "seed_files.h"
#include "stack_bench.h"

namespace {

std::string params;
constexpr const char *GUESTFWD_DEVICE = "guestfwd.tcp:1234";

const uint8_t STACK_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t NOBODY[6] = {};

Bytes from_guest(const uint8_t dst[6], const Bytes &datagram) { return eth(dst, GUEST_MAC, 0x0800, datagram); }

Bytes datagram(uint8_t proto, uint32_t dst, const Bytes &payload, uint16_t frag = 0, uint32_t src = ip4("10.0.2.15"))
{
    IpFields f;
    f.src = src;
    f.dst = dst;
    f.proto = proto;
    f.frag = frag;
    return ipv4(f, payload);
}

Bytes arp_request(uint32_t tpa)
{
    return eth(BROADCAST, GUEST_MAC, 0x0806, arp(1, GUEST_MAC, ip4("10.0.2.15"), NOBODY, tpa));
}

Bytes dhcp_discover()
{
    Bytes b(240);
    b[0] = 1;
    b[1] = 1;
    b[2] = 6;
    memcpy(&b[28], GUEST_MAC, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    memcpy(&b[236], cookie, 4);
    for (uint8_t o : {53, 1, 1, 55, 3, 1, 3, 6, 255})
        b.push_back(o);
    return from_guest(BROADCAST, datagram(17, 0xffffffff, udp(68, 67, b, 0, 0xffffffff), 0, 0));
}

void write_seeds(const char *dir)
{
    uint32_t host = ip4("10.0.2.2"), service = ip4("10.0.2.100");
    auto frames = [](std::initializer_list<Bytes> list) {
        Bytes out;
        for (const Bytes &f : list) {
            out.push_back(uint8_t(f.size() >> 8));
            out.push_back(uint8_t(f.size()));
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    };
    Bytes rrq = {0, 1};
    for (const char *s : {"file.txt", "octet", "blksize", "1024"}) {
        rrq.insert(rrq.end(), s, s + strlen(s));
        rrq.push_back(0);
    }
    // A UDP echo datagram too large for one fragment of 800 bytes, sent in two.
    Bytes echo = udp(1000, 7, Bytes(1400, 'x'));
    auto segment = [&](uint32_t seq, uint8_t flags, const Bytes &data) {
        return from_guest(STACK_MAC, datagram(6, service, tcp_segment(ip4("10.0.2.15"), service, 40000, 1234, seq,
                                                                      seq == 1000 ? 0 : 1, flags, 8192, data)));
    };
    struct Seed {
        const char *name;
        Bytes bytes;
    } seeds[] = {
        {"arp", frames({arp_request(host), arp_request(ip4("10.0.2.3"))})},
        {"dhcp", frames({dhcp_discover()})},
        {"icmp-echo", frames({arp_request(host), from_guest(STACK_MAC, datagram(1, host, icmp_echo(1, 1, pattern(32))))})},
        {"ip-fragments", frames({arp_request(host),
                                 from_guest(STACK_MAC, datagram(17, host, Bytes(echo.begin(), echo.begin() + 800), 0x2000)),
                                 from_guest(STACK_MAC, datagram(17, host, Bytes(echo.begin() + 800, echo.end()), 100))})},
        {"tftp", frames({arp_request(host), from_guest(STACK_MAC, datagram(17, host, udp(1069, 69, rrq))),
                         from_guest(STACK_MAC, datagram(17, host, udp(1069, 1069, {0, 4, 0, 1})))})},
        {"tcp-guestfwd", frames({arp_request(service), segment(1000, SYN, {}), segment(1001, ACK | PSH, text_bytes("hi")),
                                 segment(1003, ACK | FIN, {})})},
    };
    for (const Seed &s : seeds)
        write_seed(dir, s.name, s.bytes);
    exit(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string dir = make_scratch_dir("orva-pluvo-fuzz");
    std::string root = dir + "/tftp";
    if (mkdir(root.c_str(), 0755) != 0)
        abort();
    FILE *f = fopen((root + "/file.txt").c_str(), "w");
    if (!f)
        abort();
    for (int i = 0; i < 200; i++)
        fprintf(f, "line %d of a file served by TFTP\n", i);
    fclose(f);
    clocks_init();
    params = "user,restrict=on,tftp=" + root + ",guestfwd=tcp:10.0.2.100:1234-null";
    if (const char *seeds = getenv("ORVA_FUZZ_WRITE_SEEDS"))
        write_seeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OptionSet *opts = orva_opts_parse(&orva_net_opts, params.c_str(), "type");
    if (!opts || net_init_client_from_opts(nullptr, opts, 0) != 0)
        abort();
    UsernetState *user = usernet_first_stack();
    for (size_t at = 0; at + 2 <= size;) {
        size_t len = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (len > size - at)
            len = size - at;
        pluvo_input(user->pluvo, data + at, int(len));
        at += len;
    }
    for (int i = 0; i < 3; i++)
        main_loop_wait(0);
    net_delete_client(&user->nc);
    orva_opts_del(opts);
    // The guest forward's device goes with its stack, so the next input's stack can make it again.
    if (chardev_find(GUESTFWD_DEVICE) || orva_opts_find(&orva_chardev_opts, GUESTFWD_DEVICE))
        abort();
    return 0;
}
