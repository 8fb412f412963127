// The stack's read-only TFTP server: up to three transfers from the TFTP root, octet mode with
// the tsize option, 512-byte blocks read from the file as each one is acknowledged.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/cutils.h"
#include "pluvo/stack.h"

// Serves files to the guest one packet at a time, with the transfer slots of the instance as the
// state kept in between. A read request claims a slot, has its name checked and is answered with
// an option reply or block 1; an acknowledgement then asks for the block after the one it names. A
// slot keeps the client's address and port and the file's path, not a descriptor, so the file is
// opened anew for each block. A short block, an error from either side or a new request from the
// same client empties the slot.
enum : uint16_t { TFTP_RRQ = 1, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5, TFTP_OACK = 6 };
constexpr int TFTP_BLOCK = 512;
constexpr int TFTP_NAME_MAX = 512;   // bytes of a name with its NUL
constexpr uint32_t TFTP_IDLE_MS = 5000;
// 20 bytes of IP header and 8 of UDP header, which pluvo_udp_output2 writes in front of the
// payload by stepping data back.
constexpr int TFTP_HEADERS = 28;

// Where a reply goes and where it comes from: the request's own addresses, turned round.
struct TftpPeers {
    struct sockaddr_in server;   // the request's destination (port 69)
    struct sockaddr_in client;
};

// Clears in_use and the name pointer together, so ending a slot that is already empty does no
// harm: free then gets null.
static void tftp_end(TftpTransfer *t)
{
    free(t->file_name);
    memset(t, 0, sizeof *t);
}

void pluvo_tftp_free_all(PluvoInstance *pluvo)
{
    for (TftpTransfer &t : pluvo->tftp_transfers)
        tftp_end(&t);
}

static TftpTransfer *tftp_find(PluvoInstance *p, const struct sockaddr_in &client)
{
    for (TftpTransfer &t : p->tftp_transfers)
        if (t.in_use && t.client_addr.s_addr == client.sin_addr.s_addr && t.client_port == client.sin_port)
            return &t;
    return nullptr;
}

// A buffer with room for the headers in front of the payload; null when none is left.
static PluvoBuf *tftp_buffer(PluvoInstance *p)
{
    PluvoBuf *b = pluvo_buf_get(p);
    if (!b)
        return nullptr;
    b->data = pluvo_buf_storage(b) + PLUVO_BUF_HEADROOM + TFTP_HEADERS;
    memset(b->data, 0, 4 + TFTP_BLOCK);
    b->len = 0;
    return b;
}

static void tftp_send(PluvoBuf *b, const TftpPeers &peers)
{
    pluvo_udp_output2(nullptr, b, &peers.server, &peers.client, 0x10);
}

static void put_be16(uint8_t *q, unsigned v)
{
    q[0] = uint8_t(v >> 8);
    q[1] = uint8_t(v);
}

// The slot is released even when no buffer is left for the message. "File not found" has 14
// characters and gives 19 bytes: opcode, code, text and NUL.
static void tftp_send_error(PluvoInstance *p, TftpTransfer *t, int code, const char *text, const TftpPeers &peers)
{
    PluvoBuf *b = tftp_buffer(p);
    if (b) {
        size_t n = strnlen(text, TFTP_BLOCK - 1);
        put_be16(b->data, TFTP_ERROR);
        put_be16(b->data + 2, unsigned(code));
        memcpy(b->data + 4, text, n);
        b->data[4 + n] = 0;
        b->len = int(n) + 5;
        tftp_send(b, peers);
    }
    if (t)
        tftp_end(t);
}

// Opens a name below the root for reading: neither ".." nor a symbolic link may lead out of
// it, and only regular files are served. -1 with errno EACCES for names that would leave the
// root or are no regular file; other errno values when the file cannot be opened.
static int tftp_open(const char *root, const char *name)
{
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    // openat2 fails on a nonzero mode without O_CREAT, so the fields not set below must be zero.
    struct open_how how;
    memset(&how, 0, sizeof how);
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the fstat
    // check then turns it away.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // A leading slash names the root itself.
    while (*name == '/')
        name++;
    int fd = int(syscall(SYS_openat2, dir, *name ? name : ".", &how, sizeof how));
    // close may change errno, so the value from openat2 is kept first.
    int err = errno;
    close(dir);
    if (fd < 0) {
        errno = err == EXDEV || err == ELOOP ? EACCES : err;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

static int tftp_open_transfer(const PluvoInstance *p, const TftpTransfer *t)
{
    // Skips the root and the slash put in front of the name: after a root of 9 characters the name
    // starts at index 10.
    return tftp_open(p->tftp_root, t->file_name + strlen(p->tftp_root) + 1);
}

// Blocks count from 1, so block 3 is read at offset 1024. A block under 512 bytes is the last: a
// 1024-byte file takes two full blocks and a third without data.
static void tftp_send_block(PluvoInstance *p, TftpTransfer *t, uint16_t block, const TftpPeers &peers)
{
    // The block after 65535 wraps to 0, which has no place in the file, so nothing is sent.
    if (!block)
        return;
    PluvoBuf *b = tftp_buffer(p);
    if (!b)
        return;
    int fd = tftp_open_transfer(p, t);
    ssize_t n = -1;
    if (fd >= 0) {
        n = pread(fd, b->data + 4, TFTP_BLOCK, off_t(block - 1) * TFTP_BLOCK);
        close(fd);
    }
    if (n < 0) {
        pluvo_buf_free(b);
        tftp_send_error(p, t, 1, "File not found", peers);
        return;
    }
    put_be16(b->data, TFTP_DATA);
    put_be16(b->data + 2, block);
    b->len = 4 + int(n);
    tftp_send(b, peers);
    if (n == TFTP_BLOCK)
        t->last_activity = pluvo_now;
    else
        tftp_end(t);
}

// The client acknowledges this reply as block 0, which makes pluvo_tftp_input send block 1. A size
// of 1024 gives 13 bytes: 2 of opcode, 6 of "tsize" with its NUL, 5 of digits with theirs.
static void tftp_send_oack(PluvoInstance *p, uint32_t tsize, const TftpPeers &peers)
{
    PluvoBuf *b = tftp_buffer(p);
    if (!b)
        return;
    put_be16(b->data, TFTP_OACK);
    int n = 2;
    memcpy(b->data + n, "tsize", 6);
    n += 6;
    n += snprintf(reinterpret_cast<char *>(b->data + n), TFTP_BLOCK, "%u", tsize) + 1;
    b->len = n;
    tftp_send(b, peers);
}

static void tftp_read_request(PluvoInstance *p, const uint8_t *pkt, int len, const TftpPeers &peers)
{
    if (TftpTransfer *old = tftp_find(p, peers.client))
        tftp_end(old);
    TftpTransfer *t = nullptr;
    for (TftpTransfer &s : p->tftp_transfers)
        if (!s.in_use) {
            t = &s;
            break;
        }
    // With no slot free, one that has been quiet for over 5000 ms is taken over; if there is none,
    // the request goes unanswered.
    if (!t)
        for (TftpTransfer &s : p->tftp_transfers)
            if (pluvo_now - s.last_activity > TFTP_IDLE_MS) {
                t = &s;
                break;
            }
    if (!t)
        return;
    tftp_end(t);
    t->in_use = p;
    t->client_addr = peers.client.sin_addr;
    t->client_port = peers.client.sin_port;
    t->last_activity = pluvo_now;

    if (!p->tftp_root) {
        tftp_send_error(p, t, 2, "Access violation", peers);
        return;
    }
    const uint8_t *args = pkt + 2;
    int left = len - 2;
    int k = 0;
    while (k < left && k < TFTP_NAME_MAX && args[k])
        k++;
    // The name must end inside the packet and within 512 bytes, NUL included, so 511 characters
    // are the most it can have.
    if (k >= left || k >= TFTP_NAME_MAX) {
        tftp_send_error(p, t, 2, "Access violation", peers);
        return;
    }
    const char *name = reinterpret_cast<const char *>(args);
    size_t root_len = strlen(p->tftp_root);
    t->file_name = static_cast<char *>(malloc(root_len + 1 + size_t(k) + 1));
    if (!t->file_name) {
        tftp_end(t);
        return;
    }
    memcpy(t->file_name, p->tftp_root, root_len);
    t->file_name[root_len] = '/';
    memcpy(t->file_name + root_len + 1, name, size_t(k) + 1);
    k++;
    // The mode needs 6 bytes, as its NUL is compared too; the match is case-sensitive.
    if (left - k < 6) {
        tftp_send_error(p, t, 2, "Access violation", peers);
        return;
    }
    if (memcmp(args + k, "octet", 6)) {
        tftp_send_error(p, t, 4, "Unsupported transfer mode", peers);
        return;
    }
    k += 6;
    size_t name_len = strlen(name);
    if (!strncmp(name, "../", 3) || !name_len || name[name_len - 1] == '/' || strstr(name, "/../")) {
        tftp_send_error(p, t, 2, "Access violation", peers);
        return;
    }
    int fd = tftp_open_transfer(p, t);
    if (fd < 0) {
        if (errno == EACCES)
            tftp_send_error(p, t, 2, "Access violation", peers);
        else
            tftp_send_error(p, t, 1, "File not found", peers);
        return;
    }
    // With a NUL as the packet's last byte, the strlen calls below cannot run past its end.
    if (args[left - 1]) {
        close(fd);
        tftp_send_error(p, t, 2, "Access violation", peers);
        return;
    }
    // Options come as name and value pairs; those other than "tsize" are skipped, and a name
    // without a value is refused.
    while (k < left) {
        const char *opt = reinterpret_cast<const char *>(args + k);
        k += int(strlen(opt)) + 1;
        if (k >= left) {
            close(fd);
            tftp_send_error(p, t, 2, "Access violation", peers);
            return;
        }
        const char *value = reinterpret_cast<const char *>(args + k);
        k += int(strlen(value)) + 1;
        if (strcmp(opt, "tsize"))
            continue;
        uint32_t tsize = uint32_t(strtoul(value, nullptr, 10));
        // A value of 0 asks for the file's size; another value is sent back as it came.
        if (!tsize) {
            struct stat st;
            if (fstat(fd, &st) < 0) {
                close(fd);
                tftp_send_error(p, t, 1, "File not found", peers);
                return;
            }
            tsize = uint32_t(st.st_size);
        }
        close(fd);
        tftp_send_oack(p, tsize, peers);
        return;
    }
    close(fd);
    tftp_send_block(p, t, 1, peers);
}

// The buffer stays with the caller, pluvo_udp_input, which frees it afterwards; replies are built
// in buffers of their own.
void pluvo_tftp_input(PluvoBuf *b)
{
    PluvoInstance *p = b->instance;
    PluvoIpHeader *ip = pluvo_ip_header(b);
    int hdrs = pluvo_ip_hlen(ip) + 8;
    int len = b->len - hdrs;
    if (len < 2)
        return;
    const uint8_t *pkt = b->data + hdrs;
    const uint8_t *udp = b->data + pluvo_ip_hlen(ip);
    TftpPeers peers;
    memset(&peers, 0, sizeof peers);
    peers.server.sin_family = peers.client.sin_family = AF_INET;
    peers.server.sin_addr = ip->dst;
    memcpy(&peers.server.sin_port, udp + 2, 2);
    peers.client.sin_addr = ip->src;
    memcpy(&peers.client.sin_port, udp, 2);

    switch ((pkt[0] << 8) | pkt[1]) {
    case TFTP_RRQ:
        tftp_read_request(p, pkt, len, peers);
        break;
    case TFTP_ACK:
        if (len >= 4)
            if (TftpTransfer *t = tftp_find(p, peers.client))
                tftp_send_block(p, t, uint16_t(((pkt[2] << 8) | pkt[3]) + 1), peers);
        break;
    case TFTP_ERROR:
        if (TftpTransfer *t = tftp_find(p, peers.client))
            tftp_end(t);
        break;
    default:
        break;
    }
}
