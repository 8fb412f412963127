// The "nbd" driver: an export of an NBD server named "nbd:host:port" or "nbd:unix:/path", read
// and written one synchronous request at a time over the protocol of nbd.h. Replies are outside
// input: a reply that breaks the protocol ends the connection's use, every later request fails.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "block/block-int.h"
#include "block/nbd.h"
#include "core/cutils.h"
#include "core/module.h"

namespace {

struct NbdState {
    int sock;
    int64_t size;
    int blocksize;
    // Set by a reply that broke the protocol: the stream's position is unknown from then on.
    bool broken;
};

NbdState *state_of(BlockDeviceState *bs)
{
    return static_cast<NbdState *>(bs->driver_state);
}

uint64_t handle_of(BlockDeviceState *bs)
{
    return uint64_t(uintptr_t(bs));
}

// "host:port" with the port in any C base; ports outside 1..65535 are refused.
int connect_tcp(const char *text)
{
    char hostport[128];
    str_copy_bounded(hostport, sizeof hostport, text);
    char *colon = strchr(hostport, ':');
    if (!colon)
        return -EINVAL;
    *colon = 0;
    char *end;
    errno = 0;
    long port = strtol(colon + 1, &end, 0);
    if (end == colon + 1 || errno || port < 1 || port > 65535)
        return -EINVAL;
    int sock = tcp_socket_connect(hostport, int(port));
    return sock < 0 ? -errno : sock;
}

int nbd_open(BlockDeviceState *bs, const char *filename, int flags)
{
    NbdState *s = state_of(bs);
    if (flags & BDRV_OPEN_CREATE)
        return -EINVAL;
    const char *rest, *path;
    if (!str_skip_prefix(filename, "nbd:", &rest))
        return -EINVAL;
    int sock;
    if (str_skip_prefix(rest, "unix:", &path)) {
        if (path[0] != '/')
            return -EINVAL;
        sock = unix_socket_connect(path);
        if (sock < 0)
            return -errno;
    } else {
        sock = connect_tcp(rest);
        if (sock < 0)
            return sock;
    }
    int64_t size;
    int blocksize;
    if (nbd_receive_negotiate(sock, &size, &blocksize) < 0) {
        int err = errno;
        close(sock);
        return -err;
    }
    s->sock = sock;
    s->size = size;
    s->blocksize = blocksize;
    s->broken = false;
    return 0;
}

// A reply's error as the request's result: errno values pass, anything else is -EIO.
int reply_result(const NbdReply &reply)
{
    if (reply.error == 0)
        return 0;
    return reply.error <= 4095 ? -int(reply.error) : -EIO;
}

int protocol_error(NbdState *s, int err)
{
    s->broken = true;
    return err;
}

int nbd_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    NbdState *s = state_of(bs);
    if (s->broken)
        return -EIO;
    NbdRequest request = {NBD_TYPE_READ, handle_of(bs), uint64_t(sector_num) * 512, uint32_t(nb_sectors) * 512};
    if (nbd_send_request(s->sock, &request) < 0)
        return protocol_error(s, -errno);
    NbdReply reply;
    if (nbd_receive_reply(s->sock, &reply) < 0)
        return protocol_error(s, -errno);
    if (reply.handle != request.handle)
        return protocol_error(s, -EIO);
    if (reply.error)
        return reply_result(reply);
    if (nbd_transfer_all(s->sock, buf, request.len, true) != request.len)
        return protocol_error(s, -EIO);
    return 0;
}

int nbd_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    NbdState *s = state_of(bs);
    if (s->broken)
        return -EIO;
    NbdRequest request = {NBD_TYPE_WRITE, handle_of(bs), uint64_t(sector_num) * 512, uint32_t(nb_sectors) * 512};
    if (nbd_send_request(s->sock, &request) < 0)
        return protocol_error(s, -errno);
    if (nbd_transfer_all(s->sock, const_cast<uint8_t *>(buf), request.len, false) != request.len)
        return protocol_error(s, -EIO);
    NbdReply reply;
    if (nbd_receive_reply(s->sock, &reply) < 0)
        return protocol_error(s, -errno);
    if (reply.handle != request.handle)
        return protocol_error(s, -EIO);
    return reply_result(reply);
}

void nbd_close(BlockDeviceState *bs)
{
    NbdState *s = state_of(bs);
    if (!s->broken) {
        NbdRequest request = {NBD_TYPE_DISC, handle_of(bs), 0, 0};
        nbd_send_request(s->sock, &request);
    }
    close(s->sock);
}

int64_t nbd_getlength(BlockDeviceState *bs)
{
    return state_of(bs)->size;
}

BlockDriver bdrv_nbd = {
    .format_name = "nbd",
    .instance_size = sizeof(NbdState),
    .open = nbd_open,
    .read = nbd_read,
    .write = nbd_write,
    .close = nbd_close,
    .protocol_name = "nbd",
    .getlength = nbd_getlength,
};

void bdrv_nbd_init(void)
{
    bdrv_register(&bdrv_nbd);
}

__attribute__((constructor(BLOCK_INIT_PRIORITY_NBD))) void nbd_module_register(void)
{
    module_init_add(bdrv_nbd_init, MODULE_INIT_BLOCK);
}

} // namespace
