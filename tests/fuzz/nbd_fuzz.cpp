// Harness: an NBD server that says what the input says, to the "nbd" driver opening, probing,
// reading and writing its export over a UNIX socket. A thread plays the server: it sends the
// input's first 152 bytes as the hello, then for each request the driver sends, the next 16
// bytes as the reply (whose handle, when its 8 bytes are zero, is the request's own, so that a
// reply can match) and, after a reply to a read, as many of the next bytes as the read asked for
// as its data. When the input ends, the server shuts its side: the driver sees the end.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "block/block.h"
#include "block/image-bytes.h"
#include "block/nbd.h"

namespace {

std::string dir, sock_path;
int listener = -1;

struct Script {
    const uint8_t *data;
    size_t size, at;
    int conn;
    std::atomic<bool> done;
};

bool recv_exact(int fd, uint8_t *buf, size_t n)
{
    while (n) {
        ssize_t got = recv(fd, buf, n, 0);
        if (got <= 0)
            return false;
        buf += got;
        n -= size_t(got);
    }
    return true;
}

// Sends up to n more bytes of the script; false once it has run out or the peer is gone.
bool send_script(Script *s, size_t n)
{
    if (n > s->size - s->at)
        n = s->size - s->at;
    while (n) {
        ssize_t put = send(s->conn, s->data + s->at, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        s->at += size_t(put);
        n -= size_t(put);
    }
    return s->at < s->size;
}

// One connection, which goes on with the script where the last one left it.
void serve_connection(Script *s)
{
    if (send_script(s, NBD_HELLO_SIZE)) {
        uint8_t request[NBD_REQUEST_SIZE], discard[4096];
        while (recv_exact(s->conn, request, sizeof request)) {
            uint32_t type = load_be32(request + 4), len = load_be32(request + 24);
            if (type == NBD_TYPE_DISC)
                break;
            if (type == NBD_TYPE_WRITE)
                for (uint32_t left = len; left;) {
                    uint32_t n = left < sizeof discard ? left : uint32_t(sizeof discard);
                    if (!recv_exact(s->conn, discard, n))
                        goto done;
                    left -= n;
                }
            if (s->size - s->at >= NBD_REPLY_SIZE) {
                uint8_t reply[NBD_REPLY_SIZE];
                memcpy(reply, s->data + s->at, sizeof reply);
                if (!load_be64(reply + 8))
                    memcpy(reply + 8, request + 8, 8);
                s->at += sizeof reply;
                if (send(s->conn, reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply))
                    break;
                if (type == NBD_TYPE_READ && !send_script(s, len))
                    break;
            } else if (!send_script(s, NBD_REPLY_SIZE)) {
                break;
            }
        }
    }
done:
    // The driver sees the end of the stream and closes its side, which ends the drain.
    shutdown(s->conn, SHUT_WR);
    uint8_t sink[4096];
    while (recv(s->conn, sink, sizeof sink, 0) > 0) {
    }
    close(s->conn);
}

// Connections one after the other (a probing open connects twice) until the input is done.
void *serve(void *opaque)
{
    auto *s = static_cast<Script *>(opaque);
    for (;;) {
        s->conn = accept(listener, nullptr, nullptr);
        if (s->conn < 0 || s->done) {
            close(s->conn);
            return nullptr;
        }
        serve_connection(s);
    }
}

void exercise(BlockDeviceState *bs)
{
    int64_t total = bs->total_sectors;
    uint8_t buf[8 * BDRV_SECTOR_SIZE] = {};
    for (int64_t s : {int64_t(0), total / 2, total - 1})
        if (s >= 0 && s < total)
            bdrv_read(bs, s, buf, int(total - s < 8 ? total - s : 8));
    if (total > 1)
        bdrv_write(bs, 1, buf, 1);
    bdrv_read(bs, 0, buf, 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp ? tmp : "/tmp") + "/orva-nbd-XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    sock_path = dir + "/server.sock";
    listener = unix_socket_listen(sock_path.c_str());
    if (listener < 0)
        abort();
    atexit([] {
        close(listener);
        unlink(sock_path.c_str());
        rmdir(dir.c_str());
    });
    // The script never stalls on purpose; a driver that waits for what never comes waits this.
    nbd_io_timeout_ms = 100;
    bdrv_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte: bit 0 opens by the content probe (which reads the export's first bytes
    // before the driver is chosen), else with format=nbd.
    Script script = {data + 1, size - 1, 0, -1, {false}};
    pthread_t server;
    if (pthread_create(&server, nullptr, serve, &script))
        abort();
    std::string name = "nbd:unix:" + sock_path;
    BlockDeviceState *bs = bdrv_new("");
    int ret = data[0] & 1 ? bdrv_open(bs, name.c_str(), 0)
                          : bdrv_open_fmt(bs, name.c_str(), 0, bdrv_find_format("nbd"));
    if (ret >= 0)
        exercise(bs);
    bdrv_delete(bs);
    // A last connection of nothing ends the server's accept.
    script.done = true;
    int poke = unix_socket_connect(sock_path.c_str());
    if (poke >= 0)
        close(poke);
    pthread_join(server, nullptr);
    return 0;
}
