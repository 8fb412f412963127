// The network block device protocol (old-style fixed hello, request and reply records): the
// client side the "nbd" driver uses, the server side that serves one request from a block device,
// the socket helpers, and the binding of a socket to the Linux kernel's NBD device.
#pragma once

#include <cstddef>
#include <cstdint>

struct BlockDeviceState;

enum {
    NBD_HELLO_SIZE = 152,
    NBD_REQUEST_SIZE = 28,
    NBD_REPLY_SIZE = 16,
    NBD_TYPE_READ = 0,
    NBD_TYPE_WRITE = 1,
    NBD_TYPE_DISC = 2,
};

constexpr uint32_t NBD_MAGIC_REQUEST = 0x25609513;
constexpr uint32_t NBD_MAGIC_REPLY = 0x67446698;
constexpr uint64_t NBD_MAGIC_HELLO = 0x0000420281861253ull;
constexpr uint32_t NBD_HELLO_FLAG_HAS_FLAGS = 1; // the first bit of the 32-bit flags at byte 24

// A stalled peer fails the transfer (a hello, a reply, a request's data) after this long in all
// instead of freezing the machine.
constexpr int NBD_IO_TIMEOUT_MS = 30000;
// The wait nbd_transfer_all uses; NBD_IO_TIMEOUT_MS unless a test shortens it.
extern int nbd_io_timeout_ms;

struct NbdRequest {
    uint32_t type;
    uint64_t handle;
    uint64_t from;
    uint32_t len;
};

struct NbdReply {
    uint32_t error;
    uint64_t handle;
};

// nbd.cpp: protocol records, both sides, sockets, the kernel device
// Moves size bytes (read when do_read, else write); answers the bytes moved: fewer when the peer
// closed, 0 on an error or when the whole transfer took longer than nbd_io_timeout_ms (errno
// ETIMEDOUT).
size_t nbd_transfer_all(int sock, void *buf, size_t size, bool do_read);
int nbd_receive_negotiate(int sock, int64_t *size, int *blocksize);
int nbd_send_request(int sock, const NbdRequest *request);
int nbd_receive_reply(int sock, NbdReply *reply);
int nbd_negotiate(int sock, int64_t size);
int nbd_send_reply(int sock, const NbdReply *reply);
// Serves one request: 0 served, 1 disconnect requested (errno 0), -1 error.
int nbd_trip(BlockDeviceState *bs, int sock, int64_t size, uint64_t dev_offset, int64_t *offset,
             bool read_only, uint8_t *data, int data_size);
int nbd_init(int fd, int sock, int64_t size, int blocksize);
int nbd_kernel_serve(int fd);
int nbd_kernel_disconnect(int fd);

int unix_socket_connect(const char *path);
int tcp_socket_connect(const char *host, int port);
int unix_socket_listen(const char *path);
int tcp_socket_listen(const char *host, int port);
