// The stack's TFTP server from a fake guest NIC on a root directory the test makes: blocks and
// tsize, refused modes and names, names that would lead out of the root, three transfers and a
// fourth client, and no root at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stack_bench.h"

namespace {

struct TftpRoot {
    std::string dir, outside;
    TftpRoot()
    {
        char t[] = "/tmp/orva-tftp-XXXXXX";
        dir = mkdtemp(t);
        outside = dir + "-outside";
        mkdir((dir + "/boot").c_str(), 0755);
        write_file(dir + "/boot/image.0", pattern(1300));
        write_file(dir + "/k1024", Bytes(1024, 'k'));
        write_file(outside, text_bytes("secret"));
        symlink(outside.c_str(), (dir + "/escape").c_str());
        symlink("boot/image.0", (dir + "/inside").c_str());
    }
    ~TftpRoot()
    {
        for (const char *f : {"/boot/image.0", "/k1024", "/escape", "/inside"})
            unlink((dir + f).c_str());
        rmdir((dir + "/boot").c_str());
        rmdir(dir.c_str());
        unlink(outside.c_str());
    }
    static void write_file(const std::string &path, const Bytes &data)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }
};

Bytes rrq(const std::string &name, const std::string &mode = "octet", const std::vector<std::string> &opts = {})
{
    Bytes p = {0, 1};
    for (const std::string *t : {&name, &mode})
        p.insert(p.end(), t->c_str(), t->c_str() + t->size() + 1);
    for (const std::string &o : opts)
        p.insert(p.end(), o.c_str(), o.c_str() + o.size() + 1);
    return p;
}

Bytes ack(unsigned block) { return {0, 4, uint8_t(block >> 8), uint8_t(block)}; }

struct Packet {
    unsigned opcode = 0, number = 0;   // block number or error code
    Bytes rest;
    std::string text() const { return std::string(rest.begin(), rest.end()); }
};

struct TftpBench : StackBench {
    explicit TftpBench(const std::string &params) : StackBench(params) { learn_mac(); }
    std::vector<Packet> to(uint16_t port, const Bytes &payload)
    {
        send_udp(port, "10.0.2.2", 69, payload);
        std::vector<Packet> out;
        for (const Seen &s : take_ip()) {
            EXPECT_TRUE(s.is_udp());
            EXPECT_EQ(s.src(), ip4("10.0.2.2"));
            EXPECT_EQ(s.sport(), 69u);
            EXPECT_EQ(s.dport(), port);
            EXPECT_EQ(s.tos(), 0x10u);
            Bytes p = s.payload();
            out.push_back({get16(p, 0), get16(p, 2), Bytes(p.begin() + 4, p.end())});
        }
        return out;
    }
    Packet one(uint16_t port, const Bytes &payload)
    {
        std::vector<Packet> got = to(port, payload);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Packet{} : got[0];
    }
    // Fetches a file block by block; the bytes, or the packets that were not data.
    Bytes fetch(uint16_t port, const Bytes &request, std::vector<unsigned> *sizes = nullptr)
    {
        Bytes data;
        Packet p = one(port, request);
        for (unsigned block = 1; p.opcode == 3 && p.number == block; block++) {
            data.insert(data.end(), p.rest.begin(), p.rest.end());
            if (sizes)
                sizes->push_back(unsigned(p.rest.size()));
            if (p.rest.size() < 512)
                break;
            p = one(port, ack(block));
        }
        return data;
    }
    bool transfer_of(uint16_t port)
    {
        for (const TftpTransfer &t : pluvo()->tftp_transfers)
            if (t.in_use && t.client_port == htons(port))
                return true;
        return false;
    }
};

TEST(PluvoTftp, FilesComeIn512ByteBlocksFromTheRoot)
{
    TftpRoot root;
    TftpBench s("user,tftp=" + root.dir);
    std::vector<unsigned> sizes;
    EXPECT_EQ(s.fetch(1069, rrq("boot/image.0"), &sizes), pattern(1300));
    EXPECT_EQ(sizes, (std::vector<unsigned>{512, 512, 276}));
    EXPECT_FALSE(s.transfer_of(1069));   // the short block ended it
    EXPECT_EQ(s.pluvo()->tftp_transfers[0].file_name, nullptr);
    // A file of whole blocks ends with an empty one.
    sizes.clear();
    EXPECT_EQ(s.fetch(1070, rrq("k1024"), &sizes), Bytes(1024, 'k'));
    EXPECT_EQ(sizes, (std::vector<unsigned>{512, 512, 0}));
    // A leading slash is looked up below the root; a link that stays inside it is followed.
    EXPECT_EQ(s.fetch(1071, rrq("/boot/image.0")), pattern(1300));
    EXPECT_EQ(s.fetch(1072, rrq("inside")), pattern(1300));
    // A repeated acknowledgement sends the block again; the client's error ends the transfer.
    s.one(1073, rrq("boot/image.0"));
    EXPECT_EQ(s.one(1073, ack(1)).number, 2u);
    EXPECT_EQ(s.one(1073, ack(1)).number, 2u);
    ASSERT_TRUE(s.transfer_of(1073));
    EXPECT_STREQ(s.pluvo()->tftp_transfers[0].file_name, (root.dir + "/boot/image.0").c_str());
    EXPECT_TRUE(s.to(1073, {0, 5, 0, 0, 'x', 0}).empty());
    EXPECT_FALSE(s.transfer_of(1073));
    EXPECT_TRUE(s.to(1073, ack(2)).empty());
    // A new request from the same endpoint starts over.
    s.one(1074, rrq("boot/image.0"));
    EXPECT_EQ(s.one(1074, rrq("k1024")).rest, Bytes(512, 'k'));
    // Other opcodes are ignored.
    EXPECT_TRUE(s.to(1075, {0, 2, 'f', 0, 'o', 'c', 't', 'e', 't', 0}).empty());
    EXPECT_TRUE(s.to(1075, {0}).empty());
}

TEST(PluvoTftp, TsizeIsAnsweredBeforeTheFirstBlock)
{
    TftpRoot root;
    TftpBench s("user,tftp=" + root.dir);
    struct {
        std::vector<std::string> opts;
        const char *size;
    } cases[] = {
        {{"tsize", "0"}, "1300"},
        {{"tsize", "1234"}, "1234"},
        {{"blksize", "1024", "tsize", "0"}, "1300"},   // other options are passed over
    };
    uint16_t port = 2000;
    for (const auto &c : cases) {
        Packet p = s.one(port, rrq("boot/image.0", "octet", c.opts));
        EXPECT_EQ(p.opcode, 6u);
        std::string want = std::string("tsize") + '\0' + c.size + '\0';
        Bytes all = {uint8_t(p.number >> 8), uint8_t(p.number)};
        all.insert(all.end(), p.rest.begin(), p.rest.end());
        EXPECT_EQ(std::string(all.begin(), all.end()), want);
        // Block 1 comes once block 0 is acknowledged.
        Packet b = s.one(port, ack(0));
        EXPECT_EQ(b.opcode, 3u);
        EXPECT_EQ(b.number, 1u);
        port++;
    }
    // Options that are not tsize alone: the file comes at once (the endpoint's old transfer
    // makes room).
    EXPECT_EQ(s.one(2000, rrq("boot/image.0", "octet", {"blksize", "1024"})).opcode, 3u);
}

TEST(PluvoTftp, RefusedModesAndNames)
{
    TftpRoot root;
    TftpBench s("user,tftp=" + root.dir);
    Bytes no_nul = {0, 1};
    no_nul.insert(no_nul.end(), 600, 'a');
    Bytes short_mode = {0, 1, 'f', 0, 'o', 'c', 't'};
    Bytes unterminated = rrq("boot/image.0");
    unterminated.insert(unterminated.end(), {'t', 's', 'i', 'z', 'e'});
    Bytes option_no_value = rrq("boot/image.0");
    option_no_value.insert(option_no_value.end(), {'t', 's', 'i', 'z', 'e', 0});
    struct {
        Bytes request;
        unsigned code;
        const char *text;
    } cases[] = {
        {rrq("boot/image.0", "netascii"), 4, "Unsupported transfer mode"},
        {rrq("boot/image.0", "OCTET"), 4, "Unsupported transfer mode"},
        {rrq("../etc/passwd"), 2, "Access violation"},
        {rrq("boot/../../etc/passwd"), 2, "Access violation"},
        {rrq("boot/"), 2, "Access violation"},
        {rrq(""), 2, "Access violation"},
        {rrq(".."), 2, "Access violation"},
        {rrq("boot/.."), 2, "Access violation"},   // the root itself is no regular file
        {rrq("boot"), 2, "Access violation"},      // nor is a directory
        {rrq("escape"), 2, "Access violation"},    // a link out of the root
        {rrq("missing"), 1, "File not found"},
        {no_nul, 2, "Access violation"},
        {short_mode, 2, "Access violation"},
        {unterminated, 2, "Access violation"},
        {option_no_value, 2, "Access violation"},
    };
    uint16_t port = 3000;
    for (const auto &c : cases) {
        std::string name(c.request.begin() + 2, c.request.end());
        Packet p = s.one(port, c.request);
        EXPECT_EQ(p.opcode, 5u) << name;
        EXPECT_EQ(p.number, c.code) << name;
        EXPECT_EQ(p.text(), std::string(c.text) + '\0') << name;
        EXPECT_FALSE(s.transfer_of(port)) << name;
        port++;
    }
}

TEST(PluvoTftp, AFourthClientWaitsForAnIdleTransfer)
{
    TftpRoot root;
    TftpBench s("user,tftp=" + root.dir);
    uint32_t saved_now = pluvo_now;
    pluvo_now = 100000;
    for (uint16_t port : {4001, 4002, 4003})
        EXPECT_EQ(s.one(port, rrq("boot/image.0")).opcode, 3u);
    EXPECT_TRUE(s.to(4004, rrq("boot/image.0")).empty());
    pluvo_now += 5000;
    EXPECT_TRUE(s.to(4004, rrq("boot/image.0")).empty());
    // One acknowledged transfer stays fresh; the first idle one gives its slot up.
    s.one(4001, ack(1));
    pluvo_now += 1;
    EXPECT_EQ(s.one(4004, rrq("boot/image.0")).opcode, 3u);
    EXPECT_TRUE(s.transfer_of(4001));
    EXPECT_FALSE(s.transfer_of(4002));
    EXPECT_TRUE(s.transfer_of(4003));
    EXPECT_TRUE(s.transfer_of(4004));
    EXPECT_TRUE(s.to(4002, ack(1)).empty());
    pluvo_now = saved_now;
}

TEST(PluvoTftp, WithoutARootEveryRequestIsRefused)
{
    TftpBench s("user");
    Packet p = s.one(5000, rrq("boot/image.0"));
    EXPECT_EQ(p.opcode, 5u);
    EXPECT_EQ(p.number, 2u);
    EXPECT_EQ(p.text(), std::string("Access violation") + '\0');
}

} // namespace
