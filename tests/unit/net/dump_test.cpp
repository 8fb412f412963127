// The dump back-end: pcap files that tcpdump reads, the per-frame limit, virtual-clock time
// stamps, and a capture that stops at a write error while the VLAN goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/option.h"
#include "core/timer.h"
#include "fake_client.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    return out;
}

// A broadcast IPv4 frame of the given length (header only; tcpdump calls the rest truncated).
std::string ethernet_frame(size_t length, char fill)
{
    std::string f(length, fill);
    const char hdr[14] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', 0x52, 0x54, 0, 0x12, 0x34, 0x56, 0x08, 0};
    memcpy(f.data(), hdr, sizeof hdr);
    return f;
}

class NetDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vm_clock)
            clocks_init();
        char dir[] = "/tmp/orva-dump-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmpdir = dir;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + tmpdir;
        ASSERT_EQ(system(cmd.c_str()), 0);
        while (orva_net_opts.head)
            orva_opts_del(orva_net_opts.head);
    }
    static int add_dump(const std::string &params) { return add_client(params); }
    std::string tmpdir;
};

TEST_F(NetDump, TcpdumpReadsACaptureCutAtItsLimitOverALongerOldFile)
{
    FakeBench bench;
    std::string file = tmpdir + "/cap.pcap";
    {
        std::ofstream old(file, std::ios::binary);
        old << std::string(10000, 'x');
    }
    ASSERT_EQ(add_dump("dump,vlan=1,len=100,file=" + file), 0);
    auto *sender = bench.add("nic", 1);
    EXPECT_STREQ(net_find_or_create_vlan(1, 0)->clients_head->info_str, ("dump to " + file + " (len=100)").c_str());

    ticks_disable();
    EXPECT_EQ(FakeBench::send(sender, ethernet_frame(1514, 'a')), 1514);
    usleep(20000);
    EXPECT_EQ(FakeBench::send(sender, ethernet_frame(60, 'b')), 60);   // stopped: same stamp
    ticks_enable();
    usleep(20000);
    EXPECT_EQ(FakeBench::send(sender, ethernet_frame(64, 'c')), 64);
    ticks_disable();

    std::string pcap = read_file(file);
    ASSERT_EQ(pcap.size(), 24 + (16 + 100) + (16 + 60) + (16 + 64));
    EXPECT_EQ(le32(pcap, 0), 0xa1b2c3d4u);
    EXPECT_EQ(le32(pcap, 4), 2u | 4u << 16);
    EXPECT_EQ(le32(pcap, 16), 100u);
    EXPECT_EQ(le32(pcap, 20), 1u);
    size_t r1 = 24, r2 = r1 + 116, r3 = r2 + 76;
    EXPECT_EQ(le32(pcap, r1 + 8), 100u);
    EXPECT_EQ(le32(pcap, r1 + 12), 1514u);
    EXPECT_EQ(pcap.substr(r1 + 16, 100), ethernet_frame(1514, 'a').substr(0, 100));
    EXPECT_EQ(le32(pcap, r2 + 8), 60u);
    auto stamp = [&](size_t r) { return uint64_t(le32(pcap, r)) * 1000000 + le32(pcap, r + 4); };
    EXPECT_EQ(stamp(r1), stamp(r2));
    EXPECT_GE(stamp(r3), stamp(r2) + 15000);
    EXPECT_LT(stamp(r3), stamp(r2) + 10000000);

    std::string listing = command_output("tcpdump -n -e -r " + file + " 2>&1");
    EXPECT_NE(listing.find("reading from file " + file + ", link-type EN10MB (Ethernet), snapshot length 100"),
              std::string::npos) << listing;
    EXPECT_NE(listing.find("52:54:00:12:34:56 > ff:ff:ff:ff:ff:ff, ethertype IPv4 (0x0800), length 1514"),
              std::string::npos) << listing;
    EXPECT_NE(listing.find("length 60"), std::string::npos) << listing;
    EXPECT_NE(listing.find("length 64"), std::string::npos) << listing;
}

TEST_F(NetDump, DefaultNameAndOpenAndHeaderErrors)
{
    FakeBench bench;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmpdir.c_str()), 0);
    EXPECT_EQ(add_dump("dump,vlan=2"), 0);
    struct stat st;
    ASSERT_EQ(stat("orva-vlan2.pcap", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);   // a new capture is its owner's only
    ASSERT_EQ(chdir(cwd), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(add_dump("dump,file=" + tmpdir + "/no/such/dir"), -1);
    EXPECT_EQ(add_dump("dump,file=/dev/full"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-net dump: can't open " + tmpdir +
                                                          "/no/such/dir\n-net dump write error: No space left on device\n");
}

// Runs in a child: the file-size limit cuts the second record's header short.
int capture_past_a_size_limit(const std::string &file)
{
    FakeBench bench;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {24 + 16 + 64 + 10, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (add_client("dump,vlan=0,file=" + file) != 0)
        return 2;
    auto *sender = bench.add("nic", 0);
    bench.add("other", 0);
    for (int i = 0; i < 3; i++)
        if (FakeBench::send(sender, ethernet_frame(64, char('a' + i))) != 64)
            return 3;
    std::string want = "other:" + ethernet_frame(64, 'a');
    want += " other:" + ethernet_frame(64, 'b');
    want += " other:" + ethernet_frame(64, 'c');
    if (bench.log != want)
        return 4;
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || st.st_size != 24 + 16 + 64 + 10)
        return 5;
    return 0;
}

TEST_F(NetDump, AWriteErrorStopsTheCaptureAndTheVlanGoesOn)
{
    std::string file = tmpdir + "/small.pcap";
    EXPECT_EXIT(exit(capture_past_a_size_limit(file)), testing::ExitedWithCode(0), "");
}

}  // namespace
