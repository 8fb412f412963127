// The NBD protocol: the 152-byte hello, requests and replies on a stream socket, the server's
// one-request step over a block device, socket set-up, and the kernel NBD device binding.
#include "block/nbd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <linux/nbd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "block/block.h"
#include "block/image-bytes.h"
#include "core/cutils.h"
#include "core/osdep.h"

int nbd_io_timeout_ms = NBD_IO_TIMEOUT_MS;

namespace {

// Prints "nbd:<function>():L<line>: <text>" and fails the call the protocol's way.
__attribute__((format(printf, 3, 4))) int nbd_fail(const char *func, int line, const char *fmt, ...)
{
    fprintf(stderr, "nbd:%s():L%d: ", func, line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    errno = EINVAL;
    return -1;
}

#define NBD_FAIL(...) nbd_fail(__func__, __LINE__, __VA_ARGS__)

void encode_request(uint8_t *buf, const NbdRequest *r)
{
    store_be32(buf, NBD_MAGIC_REQUEST);
    store_be32(buf + 4, r->type);
    store_be64(buf + 8, r->handle);
    store_be64(buf + 16, r->from);
    store_be32(buf + 24, r->len);
}

bool read_all(int sock, void *buf, size_t size)
{
    return nbd_transfer_all(sock, buf, size, true) == size;
}

bool write_all(int sock, const void *buf, size_t size)
{
    return nbd_transfer_all(sock, const_cast<void *>(buf), size, false) == size;
}

} // namespace

namespace {

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

size_t nbd_transfer_all(int sock, void *buf, size_t size, bool do_read)
{
    size_t done = 0;
    auto *p = static_cast<uint8_t *>(buf);
    // One deadline for the whole transfer: a peer that trickles a byte now and then must not
    // hold the machine for longer than that.
    int64_t deadline = monotonic_ms() + nbd_io_timeout_ms;
    while (done < size) {
        struct pollfd pfd = {sock, short(do_read ? POLLIN : POLLOUT), 0};
        int64_t left = deadline - monotonic_ms();
        int ready = left > 0 ? poll(&pfd, 1, int(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (ready < 0)
            return 0;
        ssize_t len = do_read ? recv(sock, p + done, size - done, 0)
                              : send(sock, p + done, size - done, MSG_NOSIGNAL);
        if (len < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return 0;
        }
        if (len == 0)
            break;
        done += size_t(len);
    }
    return done;
}

// Client side.

int nbd_receive_negotiate(int sock, int64_t *size, int *blocksize)
{
    uint8_t hello[NBD_HELLO_SIZE];
    if (!read_all(sock, hello, sizeof hello))
        return NBD_FAIL("read failed\n");
    if (memcmp(hello, "NBDMAGIC", 8))
        return NBD_FAIL("Invalid magic received\n");
    if (load_be64(hello + 8) != NBD_MAGIC_HELLO)
        return NBD_FAIL("Bad magic received\n");
    uint64_t bytes = load_be64(hello + 16);
    // Sizes are signed byte counts everywhere above this layer.
    if (bytes > uint64_t(INT64_MAX))
        return NBD_FAIL("export size %" PRIu64 " is too large\n", bytes);
    *size = int64_t(bytes);
    *blocksize = 1024;
    return 0;
}

int nbd_send_request(int sock, const NbdRequest *request)
{
    uint8_t buf[NBD_REQUEST_SIZE];
    encode_request(buf, request);
    if (!write_all(sock, buf, sizeof buf))
        return NBD_FAIL("writing to socket failed\n");
    return 0;
}

int nbd_receive_reply(int sock, NbdReply *reply)
{
    uint8_t buf[NBD_REPLY_SIZE];
    if (!read_all(sock, buf, sizeof buf))
        return NBD_FAIL("read failed\n");
    reply->error = load_be32(buf + 4);
    reply->handle = load_be64(buf + 8);
    uint32_t magic = load_be32(buf);
    if (magic != NBD_MAGIC_REPLY)
        return NBD_FAIL("invalid magic (got 0x%x)\n", magic);
    return 0;
}

// Server side.

int nbd_negotiate(int sock, int64_t size)
{
    uint8_t hello[NBD_HELLO_SIZE] = {};
    memcpy(hello, "NBDMAGIC", 8);
    store_be64(hello + 8, NBD_MAGIC_HELLO);
    store_be64(hello + 16, uint64_t(size));
    // Transmission flags: peers of today refuse an old-style hello without the has-flags bit.
    store_be32(hello + 24, NBD_HELLO_FLAG_HAS_FLAGS);
    if (!write_all(sock, hello, sizeof hello))
        return NBD_FAIL("write failed\n");
    return 0;
}

int nbd_send_reply(int sock, const NbdReply *reply)
{
    uint8_t buf[NBD_REPLY_SIZE];
    store_be32(buf, NBD_MAGIC_REPLY);
    store_be32(buf + 4, reply->error);
    store_be64(buf + 8, reply->handle);
    if (!write_all(sock, buf, sizeof buf))
        return NBD_FAIL("writing to socket failed\n");
    return 0;
}

int nbd_trip(BlockDeviceState *bs, int sock, int64_t size, uint64_t dev_offset, int64_t *offset,
             bool read_only, uint8_t *data, int data_size)
{
    uint8_t buf[NBD_REQUEST_SIZE];
    if (!read_all(sock, buf, sizeof buf))
        return NBD_FAIL("read failed\n");
    uint32_t magic = load_be32(buf);
    if (magic != NBD_MAGIC_REQUEST)
        return NBD_FAIL("invalid magic (got 0x%x)\n", magic);
    NbdRequest request = {load_be32(buf + 4), load_be64(buf + 8), load_be64(buf + 16), load_be32(buf + 24)};
    if (request.len > uint32_t(data_size))
        return NBD_FAIL("len (%u) is larger than max len (%u)\n", request.len, uint32_t(data_size));
    if (request.from + request.len < request.from)
        return NBD_FAIL("integer overflow detected! you're probably being attacked\n");
    if (request.from + request.len > uint64_t(size)) {
        fprintf(stderr, "From: %llu, Len: %u, Size: %llu, Offset: %llu\n\n", (unsigned long long)request.from,
                request.len, (unsigned long long)size, (unsigned long long)dev_offset);
        return NBD_FAIL("requested operation past EOF--bad client?\n");
    }
    NbdReply reply = {0, request.handle};
    // Byte offsets: a request that is not sector-aligned still reaches the bytes it names.
    int64_t at = int64_t(request.from + dev_offset);
    switch (request.type) {
    case NBD_TYPE_READ:
        if (bdrv_pread(bs, at, data, int(request.len)) < 0)
            return NBD_FAIL("reading from file failed\n");
        *offset += request.len;
        if (nbd_send_reply(sock, &reply) < 0)
            return -1;
        if (!write_all(sock, data, request.len))
            return NBD_FAIL("writing to socket failed\n");
        return 0;
    case NBD_TYPE_WRITE:
        if (!read_all(sock, data, request.len))
            return NBD_FAIL("reading from socket failed\n");
        if (read_only) {
            reply.error = 1;
        } else {
            if (bdrv_pwrite(bs, at, data, int(request.len)) < 0)
                return NBD_FAIL("writing to file failed\n");
            *offset += request.len;
        }
        return nbd_send_reply(sock, &reply) < 0 ? -1 : 0;
    case NBD_TYPE_DISC:
        errno = 0;
        return 1;
    default:
        return NBD_FAIL("invalid request type (%u) received\n", request.type);
    }
}

// The kernel's NBD device.

int nbd_init(int fd, int sock, int64_t size, int blocksize)
{
    struct Step {
        unsigned long request;
        unsigned long argument;
        const char *failure;
    };
    const Step steps[] = {
        {NBD_SET_BLKSIZE, (unsigned long)blocksize, "Failed setting NBD block size\n"},
        {NBD_SET_SIZE_BLOCKS, (unsigned long)(size / blocksize), "Failed setting size (in blocks)\n"},
        {NBD_CLEAR_SOCK, 0, "Failed clearing NBD socket\n"},
        {NBD_SET_SOCK, (unsigned long)sock, "Failed to set NBD socket\n"},
    };
    for (const Step &step : steps)
        if (ioctl(fd, step.request, step.argument) < 0) {
            int err = errno;
            NBD_FAIL("%s", step.failure);
            errno = err;
            return -1;
        }
    return 0;
}

int nbd_kernel_serve(int fd)
{
    int ret = ioctl(fd, NBD_DO_IT);
    int err = errno;
    ioctl(fd, NBD_CLEAR_QUE);
    ioctl(fd, NBD_CLEAR_SOCK);
    errno = err;
    return ret;
}

int nbd_kernel_disconnect(int fd)
{
    ioctl(fd, NBD_CLEAR_QUE);
    ioctl(fd, NBD_DISCONNECT);
    ioctl(fd, NBD_CLEAR_SOCK);
    return 0;
}

// Sockets.

namespace {

bool unix_address(const char *path, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    str_copy_bounded(addr->sun_path, sizeof addr->sun_path, path);
    return true;
}

bool inet_address(const char *host, int port, struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(uint16_t(port));
    if (inet_aton(host, &addr->sin_addr))
        return true;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    addr->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// A stream socket of the family, connected (or bound and listening) at the address; -1 with
// errno kept on failure.
int socket_at(int family, const struct sockaddr *addr, socklen_t len, bool listening)
{
    int sock = socket_cloexec(family, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    int ok;
    if (listening) {
        if (family == AF_INET) {
            int on = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        ok = bind(sock, addr, len) == 0 && listen(sock, 128) == 0;
    } else {
        ok = connect(sock, addr, len) == 0;
    }
    if (!ok) {
        int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

} // namespace

int unix_socket_connect(const char *path)
{
    struct sockaddr_un addr;
    unix_address(path, &addr);
    return socket_at(AF_UNIX, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, false);
}

int tcp_socket_connect(const char *host, int port)
{
    struct sockaddr_in addr;
    if (!inet_address(host, port, &addr)) {
        errno = EHOSTUNREACH;
        return -1;
    }
    return socket_at(AF_INET, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, false);
}

int unix_socket_listen(const char *path)
{
    struct sockaddr_un addr;
    unix_address(path, &addr);
    return socket_at(AF_UNIX, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, true);
}

int tcp_socket_listen(const char *host, int port)
{
    struct sockaddr_in addr;
    if (!inet_address(host, port, &addr)) {
        errno = EHOSTUNREACH;
        return -1;
    }
    return socket_at(AF_INET, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, true);
}
