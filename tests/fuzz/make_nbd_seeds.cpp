// Writes the nbd harness's seeds into the directory given: what orva's own NBD server side
// (nbd_negotiate, nbd_send_reply) sends for an export, captured from a socket pair, laid out as
// the harness reads its input (a mode byte, the hello, then a reply and its data per request).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "block/block.h"
#include "block/nbd.h"

namespace {

// What one of orva's server calls wrote.
template <typename F>
std::vector<uint8_t> captured(F &&send)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0 || send(fds[0]) < 0)
        exit(1);
    close(fds[0]);
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof buf)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    close(fds[1]);
    return bytes;
}

std::vector<uint8_t> hello(int64_t size)
{
    return captured([size](int fd) { return nbd_negotiate(fd, size); });
}

// A reply whose handle is zero: the harness puts the request's own in.
std::vector<uint8_t> reply(uint32_t error)
{
    NbdReply r = {error, 0};
    return captured([&r](int fd) { return nbd_send_reply(fd, &r); });
}

std::vector<uint8_t> sectors(int count, uint8_t fill)
{
    return std::vector<uint8_t>(size_t(count) * BDRV_SECTOR_SIZE, fill);
}

void seed(const std::string &dir, const char *name, uint8_t mode,
          std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> input{mode};
    for (const auto &p : parts)
        input.insert(input.end(), p.begin(), p.end());
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f || fwrite(input.data(), 1, input.size(), f) != input.size() || fclose(f))
        exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    // The harness reads sectors 0, the middle and the last (8 at most each), writes sector 1
    // and reads sector 0 again.
    seed(dir, "export-64k", 0,
         {hello(65536), reply(0), sectors(8, 0x11), reply(0), sectors(8, 0x22), reply(0), sectors(1, 0x33),
          reply(0), reply(0), sectors(1, 0x44)});
    seed(dir, "errors", 0, {hello(1 << 20), reply(5), reply(0x80000000), reply(0), sectors(1, 0x55), reply(28)});
    // The probe reads the first 2048 bytes on a connection of its own.
    seed(dir, "probed", 1, {hello(4096), reply(0), sectors(4, 0), hello(4096), reply(0), sectors(8, 0x66)});
    auto cut = hello(4096);
    cut.resize(100);
    seed(dir, "short-hello", 0, {cut});
    return 0;
}
