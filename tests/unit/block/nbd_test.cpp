// The NBD client driver against real servers (nbdkit old-style with the file, memory and nbd
// plugins and its error filter, nbd-server behind nbdkit), against a fake server that breaks the
// protocol on purpose, and our server side read by libnbd's nbdinfo and nbdcopy.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "block/image-bytes.h"
#include "block/nbd.h"
#include "block_test_util.h"
#include "host_tool.h"

using namespace blocktest;

namespace {

// Exercises the block layer's NBD driver by opening exports over UNIX or TCP sockets and comparing
// what comes back with known byte patterns. A typical test starts a server process inside the
// scratch directory, waits for its socket, opens the export, reads and writes through it and
// deletes the device while the server is still running. The last two tests turn this around and
// put the project's own nbd_negotiate and nbd_trip on the serving end. The I/O timeout is a
// process-wide variable that one test lowers, so TearDown puts it back even when an assertion
// leaves the test early.
class NbdTest : public ::testing::Test {
protected:
    void SetUp() override { init_block_layer(); }
    void TearDown() override { nbd_io_timeout_ms = NBD_IO_TIMEOUT_MS; }

    // Opens the export, by the content probe unless the driver is forced.
    BlockDeviceState *open_export(const std::string &name, bool probe = false)
    {
        BlockDeviceState *bs = bdrv_new("");
        int ret = probe ? bdrv_open(bs, name.c_str(), 0) : bdrv_open_fmt(bs, name.c_str(), 0, bdrv_find_format("nbd"));
        EXPECT_EQ(ret, 0) << name;
        // A failed open is recorded and turned into null, so callers must check for null before
        // using the device. On success the caller owns the device and has to delete it.
        if (ret) {
            bdrv_delete(bs);
            return nullptr;
        }
        return bs;
    }

    std::unique_ptr<HostProcess> nbdkit(const std::vector<std::string> &args, const std::string &sock)
    {
        // The server stays in the foreground so that the process held by the returned object is
        // the server itself, and it exits with the test program if that dies. The caller has to
        // keep the returned object for as long as it needs the server.
        std::vector<std::string> argv = {"nbdkit", "--oldstyle", "-f", "--exit-with-parent", "-U", sock};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<HostProcess>(argv, dir.file("nbdkit.log"));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // helper returns a pointer.
        EXPECT_TRUE(wait_for_socket(sock)) << "nbdkit did not start";
        return p;
    }

    std::unique_ptr<HostProcess> fake_server(const std::string &mode, const std::string &sock)
    {
        auto p = std::make_unique<HostProcess>(
            std::vector<std::string>{"python3", ORVA_SOURCE_DIR "/tests/unit/block/nbd_fake_server.py", sock, mode});
        EXPECT_TRUE(wait_for_socket(sock)) << "the fake server did not start";
        return p;
    }

    ScratchDir dir;
};

TEST_F(NbdTest, NamesRefusedBeforeAnyConnection)
{
    const char *names[] = {
        "nbd:unix:relative/socket", // a UNIX path must be absolute
        "nbd:127.0.0.1",            // no port
        "nbd:127.0.0.1:",           // no digits
        "nbd:127.0.0.1:0",          // ports outside 1..65535
        "nbd:127.0.0.1:65536",
        "nbd:127.0.0.1:-1",
        "nbd:127.0.0.1:0x10050",    // would truncate to 80
        "nbd127.0.0.1:80",
    };
    for (const char *name : names) {
        // A new device for each name, so that one refused open leaves no state behind for the
        // next.
        BlockDeviceState *bs = bdrv_new("");
        EXPECT_EQ(bdrv_open_fmt(bs, name, 0, bdrv_find_format("nbd")), -EINVAL) << name;
        bdrv_delete(bs);
    }
    BlockDeviceState *bs = nullptr;
    // The address itself has the form the loop above demands, so this case is about the create
    // flag. The pointer starts null and there is nothing to delete afterwards.
    EXPECT_EQ(bdrv_file_open(&bs, "nbd:127.0.0.1:80", BDRV_OPEN_CREATE), -EINVAL);
}

TEST_F(NbdTest, HexadecimalPortReachesTheListener)
{
    // Port 0 lets the kernel pick a free port, and getsockname then tells which one. The socket is
    // listening before the fork, so the parent may connect before the child reaches accept.
    int lsock = tcp_socket_listen("127.0.0.1", 0);
    ASSERT_GE(lsock, 0);
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(lsock, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);
    pid_t pid = fork();
    if (pid == 0) {
        int c = accept(lsock, nullptr, nullptr);
        // The child announces an export of 4096 bytes, the length the parent checks after opening.
        nbd_negotiate(c, 4096);
        uint8_t buf[NBD_REQUEST_SIZE];
        // Discards whatever the client sends until recv returns 0, which happens once the parent
        // closes its connection.
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        // _exit leaves without running the destructors and exit handlers that the fork copied from
        // the test program.
        _exit(0);
    }
    // Only the parent's copy of the descriptor goes; the child's copy keeps the port listening.
    close(lsock);
    char name[64];
    // A port of 40000, for example, is written as 0x9c40.
    snprintf(name, sizeof name, "nbd:127.0.0.1:0x%x", port);
    BlockDeviceState *bs = open_export(name);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_getlength(bs), 4096);
    // The device is deleted before the wait: the child only leaves its recv loop when the
    // connection closes, so the opposite order would block forever.
    bdrv_delete(bs);
    waitpid(pid, nullptr, 0);
}

TEST_F(NbdTest, NbdkitFileAndMemoryPluginsReadAndWritten)
{
    std::string image = dir.file("disk.img");
    std::vector<uint8_t> data = pattern(1 << 20, 7);
    write_file(image, data);
    std::string sock = dir.file("file.sock");
    auto server = nbdkit({"file", "file=" + image}, sock);
    // Opened by probing, which makes the driver name checked below a result of the probe and not
    // of a forced format.
    BlockDeviceState *bs = open_export("nbd:unix:" + sock, true);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->total_sectors, 2048);
    EXPECT_STREQ(bs->driver->format_name, "nbd");
    std::vector<uint8_t> got(data.size());
    ASSERT_EQ(bdrv_read(bs, 0, got.data(), 2048), 0);
    write_file(dir.file("dump"), got);
    EXPECT_EQ(md5_of(dir.file("dump")), md5_of(image));

    // Writes reach the host file.
    std::vector<uint8_t> patch = pattern(8 * 512, 99);
    ASSERT_EQ(bdrv_write(bs, 100, patch.data(), 8), 0);
    // The same change is made to the in-memory copy: sector 100 starts at byte 51200 and 8 sectors
    // are 4096 bytes. The copy then stands for the whole expected file, so a write that strayed
    // elsewhere would change the hash too.
    memcpy(data.data() + 100 * 512, patch.data(), patch.size());
    bdrv_delete(bs);
    write_file(dir.file("expected"), data);
    EXPECT_EQ(md5_of(image), md5_of(dir.file("expected")));

    std::string msock = dir.file("memory.sock");
    auto memory = nbdkit({"memory", "size=1M"}, msock);
    bs = open_export("nbd:unix:" + msock);
    ASSERT_NE(bs, nullptr);
    // Eight writes of 256 sectors (128 KiB) fill the 2048 sectors of the memory disk.
    for (int64_t s = 0; s < 2048; s += 256)
        ASSERT_EQ(bdrv_write(bs, s, data.data() + s * 512, 256), 0);
    // The buffer still holds the first server's data, so it is cleared to make the comparison
    // depend on this read alone.
    std::fill(got.begin(), got.end(), 0);
    ASSERT_EQ(bdrv_read(bs, 0, got.data(), 2048), 0);
    EXPECT_TRUE(got == data);
    bdrv_delete(bs);
}

TEST_F(NbdTest, NbdServerReexportedOldStyleAndTheErrorFilter)
{
    std::string image = dir.file("export.img");
    std::vector<uint8_t> data = pattern(512 * 1024, 3);
    write_file(image, data);
    // nbd-server speaks only the newer handshake; nbdkit's nbd plugin re-exports it old-style.
    std::string nsock = dir.file("nbd-server.sock");
    std::string conf = dir.file("nbd-server.conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[generic]\nunixsock = %s\n[disk]\nexportname = %s\n", nsock.c_str(), image.c_str());
    fclose(f);
    // In the foreground nbd-server serves one connection: nbdkit keeps one, shared by its clients.
    HostProcess nbd_server({"nbd-server", "-C", conf, "-d"}, dir.file("nbd-server.log"));
    // Waits only for the socket file to appear, leaving the server's single connection for nbdkit.
    ASSERT_TRUE(wait_for_socket_file(nsock));
    std::string sock = dir.file("reexport.sock");
    // The socket file appears at bind, a moment before nbd-server listens: nbdkit retries.
    auto reexport = nbdkit({"nbd", "socket=" + nsock, "export=disk", "shared=true", "retry=10"}, sock);
    BlockDeviceState *bs = open_export("nbd:unix:" + sock);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->total_sectors, 1024);
    std::vector<uint8_t> got(data.size());
    ASSERT_EQ(bdrv_read(bs, 0, got.data(), 1024), 0);
    EXPECT_TRUE(got == data);
    std::vector<uint8_t> patch = pattern(512, 5);
    ASSERT_EQ(bdrv_write(bs, 3, patch.data(), 1), 0);
    bdrv_delete(bs);
    // Sector 3 starts at byte 1536 of the image, so the write must have passed through both
    // servers to the host file.
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), read_file(image).begin() + 3 * 512));

    // The error filter fails every read with EIO: the request fails with -5 and the connection
    // stays usable (the reply was well-formed).
    std::string esock = dir.file("error.sock");
    auto failing = nbdkit({"--filter=error", "memory", "size=1M", "error-pread=EIO", "error-pread-rate=100%"}, esock);
    bs = open_export("nbd:unix:" + esock);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_read(bs, 0, got.data(), 1), -EIO);
    // Only reads are made to fail. A write that succeeds between two failing reads shows that
    // requests and replies are still matched up after an error.
    EXPECT_EQ(bdrv_write(bs, 0, patch.data(), 1), 0);
    EXPECT_EQ(bdrv_read(bs, 0, got.data(), 1), -EIO);
    bdrv_delete(bs);
}

TEST_F(NbdTest, RepliesThatBreakTheProtocol)
{
    struct Case {
        const char *mode;
        int first;  // result of the misbehaving read
        int later;  // result of the next read, which the server would answer correctly
    };
    const Case cases[] = {
        {"good", 0, 0},
        {"bad-magic", -EINVAL, -EIO},
        {"other-handle", -EIO, -EIO},
        {"error-5", -5, 0},          // an errno reply keeps the stream in step
        {"error-high", -EIO, 0},     // 2^31 is no errno: not success with an unread buffer
        {"short-data", -EIO, -EIO},
        {"stall", -EINVAL, -EIO},    // the timeout fails the request
        {"trickle", -EIO, -EIO},     // and a reply whose data trickles in too slowly in all
    };
    nbd_io_timeout_ms = 2000; // the stall cases wait this long; the others answer at once
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string sock = dir.file(std::string(c.mode) + ".sock");
        auto server = fake_server(c.mode, sock);
        BlockDeviceState *bs = open_export("nbd:unix:" + sock);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->total_sectors, 2048);
        uint8_t buf[1024];
        // If a read claimed success without filling the buffer, its first word would be 0xaaaaaaaa
        // and not the 9 checked below.
        memset(buf, 0xAA, sizeof buf);
        EXPECT_EQ(bdrv_read(bs, 7, buf, 2), c.first);
        EXPECT_EQ(bdrv_read(bs, 9, buf, 2), c.later);
        if (c.later == 0) {
            // The data is expected to start with the sector number in big-endian form, so data
            // belonging to the earlier read of sector 7 would be noticed.
            EXPECT_EQ(load_be32(buf), 9u);
        }
        bdrv_delete(bs);
    }
}

TEST_F(NbdTest, HellosThatFailTheOpen)
{
    for (const char *mode : {"bad-hello", "short-hello", "huge-size"}) {
        SCOPED_TRACE(mode);
        std::string sock = dir.file(std::string(mode) + ".sock");
        auto server = fake_server(mode, sock);
        // Opened by hand because open_export would record the expected failure as a test failure.
        // The device must be deleted even though the open failed.
        BlockDeviceState *bs = bdrv_new("");
        EXPECT_EQ(bdrv_open_fmt(bs, ("nbd:unix:" + sock).c_str(), 0, bdrv_find_format("nbd")), -EINVAL);
        bdrv_delete(bs);
    }
}

// Sends one request record on sock.
void send_request(int sock, uint32_t type, uint64_t from, uint32_t len)
{
    // The handle is a fixed value that the server has to echo in its reply. A failed assertion
    // here returns from this helper only, not from the calling test.
    NbdRequest r = {type, 0x1122334455667788ull, from, len};
    ASSERT_EQ(nbd_send_request(sock, &r), 0);
}

TEST_F(NbdTest, ServerStepBoundsAndReadOnlyExport)
{
    std::string image = dir.file("served.img");
    std::vector<uint8_t> data = pattern(64 * 1024, 11);
    write_file(image, data);
    BlockDeviceState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open_fmt(bs, image.c_str(), 0, bdrv_find_format("raw")), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<uint8_t> buffer(8192);
    int64_t pos = 0, size = int64_t(data.size());
    // Runs one server step in the test's own thread. The request, and any data belonging to it,
    // must already be in the socket, or the step would block waiting for bytes nobody else can
    // send.
    auto trip = [&](bool read_only) {
        return nbd_trip(bs, sv[1], size, 0, &pos, read_only, buffer.data(), int(buffer.size()));
    };

    // Ending exactly at the export's end is served, one byte past it is refused.
    send_request(sv[0], NBD_TYPE_READ, uint64_t(size) - 1000, 1000);
    ASSERT_EQ(trip(false), 0);
    NbdReply reply;
    ASSERT_EQ(nbd_receive_reply(sv[0], &reply), 0);
    EXPECT_EQ(reply.error, 0u);
    EXPECT_EQ(reply.handle, 0x1122334455667788ull);
    std::vector<uint8_t> got(1000);
    // The data follows the reply header on the same stream and has to be read completely, or the
    // next reply would be parsed from leftover data.
    ASSERT_EQ(nbd_transfer_all(sv[0], got.data(), got.size(), true), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.end() - 1000));
    // The position advances by the 1000 bytes transferred; it is not the request's end offset,
    // 65536.
    EXPECT_EQ(pos, 1000);
    send_request(sv[0], NBD_TYPE_READ, uint64_t(size) - 999, 1000);
    EXPECT_EQ(trip(false), -1);
    // The start is 2^64 - 11, so adding 100 wraps round to 89. A bounds check on the plain 64-bit
    // sum would let this through.
    send_request(sv[0], NBD_TYPE_READ, ~0ull - 10, 100);
    EXPECT_EQ(trip(false), -1);
    // Within the export, but one byte more than the 8192-byte buffer can hold.
    send_request(sv[0], NBD_TYPE_READ, 0, 8193);
    EXPECT_EQ(trip(false), -1);

    // A write to a read-only export answers EPERM and leaves the image alone.
    send_request(sv[0], NBD_TYPE_WRITE, 512, 4);
    ASSERT_EQ(send(sv[0], "abcd", 4, 0), 4);
    ASSERT_EQ(trip(true), 0);
    ASSERT_EQ(nbd_receive_reply(sv[0], &reply), 0);
    EXPECT_EQ(reply.error, 1u);
    // Offset 513 lies inside a sector, so the server has to handle a write that is aligned to
    // nothing. The neighbouring byte 512 is checked at the end.
    send_request(sv[0], NBD_TYPE_WRITE, 513, 4);
    ASSERT_EQ(send(sv[0], "abcd", 4, 0), 4);
    ASSERT_EQ(trip(false), 0);
    ASSERT_EQ(nbd_receive_reply(sv[0], &reply), 0);
    EXPECT_EQ(reply.error, 0u);
    send_request(sv[0], 7, 0, 0);
    EXPECT_EQ(trip(false), -1);
    send_request(sv[0], NBD_TYPE_DISC, 0, 0);
    // A disconnect gives 1, distinct from the -1 of a refused request. Both are nonzero, so a loop
    // that continues while the result is 0 ends on either.
    EXPECT_EQ(trip(false), 1);
    close(sv[0]);
    close(sv[1]);
    bdrv_delete(bs);
    std::vector<uint8_t> after = read_file(image);
    EXPECT_EQ(memcmp(after.data() + 513, "abcd", 4), 0);
    // Byte 512 was the target of the refused write and is also the neighbour of the accepted one,
    // so its old value speaks for both.
    EXPECT_EQ(after[512], data[512]);
}

TEST_F(NbdTest, OurServerReadByNbdinfoAndNbdcopy)
{
    std::string image = dir.file("served.img");
    std::vector<uint8_t> data = pattern(3 << 20, 21);
    write_file(image, data);
    std::string sock = dir.file("orva.sock");
    // Listening starts before the fork, so the tools can connect without waiting for the child to
    // get ready.
    int lsock = unix_socket_listen(sock.c_str());
    ASSERT_GE(lsock, 0);
    pid_t pid = fork();
    if (pid == 0) {
        BlockDeviceState *bs = bdrv_new("");
        if (bdrv_open_fmt(bs, image.c_str(), 0, bdrv_find_format("raw")) < 0)
            _exit(2);
        // 4 MiB, more than the whole 3 MiB image, so no read inside the export can exceed the
        // buffer.
        std::vector<uint8_t> buffer(1 << 22);
        for (;;) {
            // Clients are served one after another, and the loop goes back to accept because each
            // command below makes its own connection.
            int c = accept(lsock, nullptr, nullptr);
            if (c < 0)
                _exit(3);
            int64_t pos = 0;
            // The position starts again for each connection, and the export is read-only, so the
            // image that is hashed at the end stays as it was written.
            if (nbd_negotiate(c, bdrv_getlength(bs)) == 0)
                while (nbd_trip(bs, c, bdrv_getlength(bs), 0, &pos, true, buffer.data(), int(buffer.size())) == 0) {
                }
            close(c);
        }
    }
    close(lsock);
    // The quotes keep the shell from treating the question mark in the address as a pattern.
    std::string uri = "'nbd+unix:///?socket=" + sock + "'";
    std::string out;
    EXPECT_EQ(run_command("nbdinfo --size " + uri + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, std::to_string(data.size()) + "\n");
    EXPECT_EQ(run_command("nbdinfo " + uri + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("oldstyle"), std::string::npos) << out;
    std::string copy = dir.file("copy.img");
    EXPECT_EQ(run_command("nbdcopy " + uri + " " + copy + " 2>&1", &out), 0) << out;
    EXPECT_EQ(md5_of(copy), md5_of(image));
    // The child's accept loop has no normal end, so it is stopped by a signal and then reaped.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace
