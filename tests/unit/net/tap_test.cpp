// The tap back-end against the host kernel, inside network namespaces the test makes: the
// configuration script gets the kernel's interface name and sets an address, the kernel answers
// an ARP request and an echo request from a fake guest, with and without the virtio header,
// reading stops while the guest refuses frames; scripts that fail, adopted descriptors, and the
// open failure with /dev/net/tun hidden in a mount namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/checksum.h"
#include "core/event-loop.h"
#include "core/option.h"
#include "core/timer.h"
#include "fake_client.h"

namespace {

// A file that cannot be opened reads as an empty string, so a script that never ran shows up as a
// log that differs from the expected lines.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, closed at the end of its own statement. That matters: the script must
// be complete before it gets its execute bit, and Linux refuses to execute a file that is still
// open for writing.
void write_script(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

const uint8_t guest_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

std::string arp_request()
{
    std::string f(60, '\0');
    auto *p = reinterpret_cast<uint8_t *>(f.data());
    memset(p, 0xff, 6);
    memcpy(p + 6, guest_mac, 6);
    const uint8_t arp[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
    memcpy(p + 12, arp, sizeof arp);
    memcpy(p + 22, guest_mac, 6);
    // Sender address, six zero bytes for the hardware address being asked for, then the target
    // address: bytes 28 to 41 of the frame.
    const uint8_t addrs[] = {10, 9, 0, 2, 0, 0, 0, 0, 0, 0, 10, 9, 0, 1};
    memcpy(p + 28, addrs, sizeof addrs);
    return f;
}

// host_mac has to come from an earlier ARP reply. The identifier 0x0bad, seq and the payload come
// back unchanged in the answer, which is how is_echo_reply tells one answer from another.
std::string echo_request(const uint8_t *host_mac, uint8_t seq)
{
    const char payload[] = "orva-ping";
    // sizeof counts the terminating zero, so the payload is 10 - 1 = 9 bytes, icmp_len is 17 and
    // the IP total length is 37, which fits the single length byte filled in below.
    size_t icmp_len = 8 + sizeof payload - 1;
    std::string f(14 + 20 + icmp_len, '\0');
    auto *p = reinterpret_cast<uint8_t *>(f.data());
    memcpy(p, host_mac, 6);
    memcpy(p + 6, guest_mac, 6);
    p[12] = 0x08;
    uint8_t *ip = p + 14;
    const uint8_t hdr[] = {0x45, 0, 0, uint8_t(20 + icmp_len), 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1};
    memcpy(ip, hdr, sizeof hdr);
    // The header was copied with zeros in bytes 10 and 11, because the checksum is computed with
    // its own field taken as zero. The result is stored high byte first.
    uint16_t sum = net_checksum_finish(net_checksum_add(20, ip));
    ip[10] = uint8_t(sum >> 8);
    ip[11] = uint8_t(sum);
    uint8_t *icmp = ip + 20;
    const uint8_t echo[] = {8, 0, 0, 0, 0x0b, 0xad, 0, seq};
    memcpy(icmp, echo, sizeof echo);
    memcpy(icmp + 8, payload, sizeof payload - 1);
    // The ICMP checksum covers the payload as well, so it can only be taken once both the echo
    // header and the payload are in place.
    sum = net_checksum_finish(net_checksum_add(int(icmp_len), icmp));
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum);
    return f;
}

// The pointer leads into the vector and is good only until another frame is added, so use it
// before pumping the loop again.
const std::string *find_frame(const std::vector<std::string> &frames, const std::function<bool(const uint8_t *, size_t)> &match)
{
    for (const std::string &f : frames)
        if (match(reinterpret_cast<const uint8_t *>(f.data()), f.size()))
            return &f;
    return nullptr;
}

// The length test comes first, since 14 + 28 = 42 bytes are needed before the indexing is valid.
// Byte 21 is the low byte of the operation (2 is a reply), and bytes 28 and 31 are the first and
// last of the sender's address, 10 and 1.
bool is_arp_reply(const uint8_t *p, size_t n)
{
    return n >= 42 && !memcmp(p, guest_mac, 6) && p[12] == 0x08 && p[13] == 0x06 && p[21] == 2 && p[28] == 10 &&
           p[31] == 1;
}

// The offsets assume an IP header without options: byte 23 is the protocol (1, ICMP), 34 the type
// (0, echo reply), 38 and 39 the identifier, and 41 the low byte of the sequence number.
bool is_echo_reply(const uint8_t *p, size_t n, uint8_t seq)
{
    return n >= 14 + 20 + 8 + 9 && !memcmp(p, guest_mac, 6) && p[12] == 0x08 && p[13] == 0 && p[23] == 1 &&
           p[34] == 0 && p[38] == 0x0b && p[39] == 0xad && p[41] == seq && !memcmp(p + 42, "orva-ping", 9);
}

// Runs fn in a forked child inside new namespaces; its status, 77 when they cannot be made.
int in_namespaces(int flags, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child changes namespace; the test process keeps its own, so later tests are
        // unaffected.
        if (unshare(flags) != 0)
            _exit(77);
        if (!vm_clock)
            clocks_init();
        // fn works on the child's copy of memory, so nothing it changes there, failed expectations
        // included, reaches the parent. That is why the bodies return a step number. _exit also
        // keeps the child from running on into the rest of the test program.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash stays distinct from the small step numbers: an abort, signal 6, comes back as 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NetTap : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs and then finds tmpdir
    // empty.
    void SetUp() override
    {
        if (access("/dev/net/tun", F_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun on this machine: the tap back-end cannot be tested here";
        char dir[] = "/tmp/orva-tap-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmpdir = dir;
        up = tmpdir + "/ifup";
        down = tmpdir + "/ifdown";
        log = tmpdir + "/log";
        // $1 is left for the shell to expand when the script runs. The ip commands are the
        // script's last, so if either fails the script's exit status is a failure too.
        write_script(up, "echo \"up $1\" >> " + log + "\nip link set \"$1\" up && ip addr add 10.9.0.1/24 dev \"$1\"\n");
        write_script(down, "echo \"down $1\" >> " + log + "\n");
    }
    void TearDown() override
    {
        if (!tmpdir.empty())
            (void)!system(("rm -rf " + tmpdir).c_str());
    }
    // GTEST_SKIP returns from this function only, so callers make this their last statement. 77 is
    // reserved for "cannot be made here" and must not be used as a step number.
    void expect_status(int status)
    {
        if (status == 77)
            GTEST_SKIP() << "no namespace can be made here (unshare: not permitted)";
        EXPECT_EQ(status, 0) << "the step that failed in the namespace";
    }

    // The kernel answers the guest through the tap; -net tap with the options given.
    int exchange_with_kernel(const std::string &extra, int want_vnet_hdr)
    {
        FakeBench bench;
        auto *guest = bench.add("guest", 1);
        if (add_client("tap,vlan=1,script=" + up + ",downscript=" + down + extra) != 0)
            return 2;
        // The guest was put on the VLAN first, so the client after it is the tap.
        VLANClientState *tap = guest->next;
        // A new network namespace has no tap interfaces, so the kernel's first choice of name is
        // exactly tap0. The text leaves out extra options such as vnet_hdr=off.
        std::string info = "ifname=tap0,script=" + up + ",downscript=" + down;
        if (info != tap->info_str)
            return 3;
        // Checked without pumping the loop: the script must have finished by the time the client
        // was added.
        if (read_file(log) != "up tap0\n")
            return 4;
        if (tap_has_vnet_hdr(tap) != want_vnet_hdr)
            return 5;
        FakeBench::send(guest, arp_request());
        std::vector<std::string> &frames = bench.of(guest).frames;
        if (!pump_until([&] { return find_frame(frames, is_arp_reply); }, 10))
            return 6;
        uint8_t host_mac[6];
        // The reply's source address, bytes 6 to 11, is the host side's hardware address, which
        // the echo requests need as their destination.
        memcpy(host_mac, find_frame(frames, is_arp_reply)->data() + 6, 6);

        // While the guest refuses, the tap reads no more: two replies wait in the kernel, and the
        // guest's flush brings them in.
        bench.of(guest).answers = {0};
        // The guest records a frame even when it refuses it, so progress is measured against the
        // count before the requests.
        size_t offered = frames.size();
        FakeBench::send(guest, echo_request(host_mac, 1));
        FakeBench::send(guest, echo_request(host_mac, 2));
        if (!pump_until([&] { return frames.size() > offered; }, 10))
            return 7;
        // The condition is never true, so this runs the loop for its whole time limit and gives a
        // second reply every chance to arrive if the tap were still reading.
        pump_until([] { return false; }, 1);
        // Exactly one more: the refused reply. Two would mean that reading had gone on in spite of
        // the refusal.
        if (frames.size() != offered + 1)
            return 7;
        net_flush_queued_packets(guest);
        auto reply = [](uint8_t seq) {
            return [seq](const uint8_t *p, size_t n) { return is_echo_reply(p, n, seq); };
        };
        if (!pump_until([&] { return find_frame(frames, reply(1)) && find_frame(frames, reply(2)); }, 10))
            return 8;
        // The down script has to run as part of the deletion, since the log is read straight
        // afterwards.
        net_delete_client(tap);
        if (read_file(log) != "up tap0\ndown tap0\n")
            return 10;
        return 0;
    }

    std::string tmpdir, up, down, log;
};

TEST_F(NetTap, KernelAnswersTheGuestWithTheVirtioHeader)
{
    expect_status(in_namespaces(CLONE_NEWNET, [&] { return exchange_with_kernel("", 1); }));
}

TEST_F(NetTap, KernelAnswersTheGuestWithoutTheVirtioHeader)
{
    expect_status(in_namespaces(CLONE_NEWNET, [&] { return exchange_with_kernel(",vnet_hdr=off", 0); }));
}

TEST_F(NetTap, ScriptsNamesDescriptorsAndErrors)
{
    expect_status(in_namespaces(CLONE_NEWNET, [&] {
        FakeBench bench;
        std::string failing = tmpdir + "/fail";
        write_script(failing, "exit 1\n");
        testing::internal::CaptureStderr();
        int r = add_client("tap,vlan=1,script=" + failing);
        std::string err = testing::internal::GetCapturedStderr();
        if (r != -1 || err != failing + ": could not launch network script\n")
            return 2;
        // A failed script must leave no half-made client on the VLAN.
        if (net_find_or_create_vlan(1, 0)->clients_head)
            return 3;

        // No scripts, a name of our own; the next one without a name is the kernel's next.
        if (add_client("tap,vlan=1,ifname=orvatest0,script=no,downscript=no") != 0)
            return 4;
        VLANClientState *named = net_find_or_create_vlan(1, 0)->clients_head;
        if (strcmp(named->info_str, "ifname=orvatest0,script=no,downscript=no"))
            return 5;
        // Still tap0 and not tap1: the interface named orvatest0 did not use up a number.
        if (add_client("tap,vlan=1,script=no,downscript=no") != 0 ||
            strcmp(named->next->info_str, "ifname=tap0,script=no,downscript=no"))
            return 6;

        // An adopted descriptor with the header; options that belong to the open are refused.
        int fd = open("/dev/net/tun", O_RDWR);
        struct ifreq ifr = {};
        // IFF_NO_PI leaves out the kernel's extra packet information before each frame. No option
        // mentions IFF_VNET_HDR to the client below, so it has to find the header out from the
        // descriptor itself.
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
        strcpy(ifr.ifr_name, "adopted0");
        if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0)
            return 7;
        if (add_client("tap,vlan=2,fd=" + std::to_string(fd)) != 0)
            return 8;
        VLANClientState *adopted = net_find_or_create_vlan(2, 0)->clients_head;
        if (("fd=" + std::to_string(fd)) != adopted->info_str || tap_has_vnet_hdr(adopted) != 1)
            return 9;
        tap_using_vnet_hdr(adopted, 1);
        testing::internal::CaptureStderr();
        r = add_client("tap,vlan=2,fd=" + std::to_string(fd) + ",script=x");
        err = testing::internal::GetCapturedStderr();
        if (r != -1 || err != "ifname=, script=, downscript= and vnet_hdr= is invalid with fd=\n")
            return 10;

        // -netdev: a stand-alone tap waiting for its NIC.
        if (add_client("tap,id=t0,script=no,downscript=no", &orva_netdev_opts, 1) != 0 || !net_find_netdev_by_id("t0"))
            return 11;
        testing::internal::CaptureStderr();
        // The comparison is exact, so the taps on VLANs 1 and 2 must not cause a warning; only the
        // stand-alone one does.
        net_warn_unconnected_clients();
        if (testing::internal::GetCapturedStderr() != "Warning: netdev t0 has no peer\n")
            return 12;
        return 0;
    }));
}

TEST_F(NetTap, OpenFailsWithTheNodeHiddenInAMountNamespace)
{
    expect_status(in_namespaces(CLONE_NEWNS, [&] {
        // Mounts are made private first, so that the empty tmpfs laid over /dev/net stays in this
        // namespace and does not spread to the host. If either mount is refused, the test is
        // skipped through 77.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) != 0)
            return 77;
        FakeBench bench;
        testing::internal::CaptureStderr();
        int r = add_client("tap,vlan=1,script=no");
        std::string err = testing::internal::GetCapturedStderr();
        if (r != -1 || err != "warning: could not open /dev/net/tun: no virtual network emulation\n")
            return 2;
        // The failed open must leave the VLAN empty as well.
        return net_find_or_create_vlan(1, 0)->clients_head ? 3 : 0;
    }));
}

}  // namespace
