// Application rewriting on guest TCP streams: the type-of-service table that selects it, and the
// FTP, kshell, IRC DCC, RealAudio and ident rewriting with the listeners those protocols need.
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "pluvo/tcp.h"

namespace {

enum : uint8_t {
    EMU_NONE = 0, EMU_CTL = 1, EMU_FTP = 2, EMU_KSH = 3, EMU_IRC = 4, EMU_REALAUDIO = 5, EMU_RLOGIN = 6,
    EMU_IDENT = 7, EMU_RSH = 8, EMU_NOCONNECT = 0x10,
};

struct TosRow {
    uint16_t lport;
    uint16_t fport;
    uint8_t tos;
    uint8_t emu;
};

constexpr TosRow tcp_tos_table[] = {
    {0, 20, 0x08, EMU_NONE},
    {21, 21, 0x10, EMU_FTP},
    {0, 23, 0x10, EMU_NONE},
    {0, 80, 0x08, EMU_NONE},
    {0, 513, 0x10, EMU_RLOGIN | EMU_NOCONNECT},
    {0, 514, 0x10, EMU_RSH | EMU_NOCONNECT},
    {0, 544, 0x10, EMU_KSH},
    {0, 543, 0x10, EMU_NONE},
    {0, 6667, 0x08, EMU_IRC},
    {0, 6668, 0x08, EMU_IRC},
    {0, 7070, 0x10, EMU_REALAUDIO},
    {0, 113, 0x10, EMU_IDENT},
};

// Room for the payload from its start to the end of the buffer's storage.
int payload_room(PluvoBuf *b) { return int(pluvo_buf_storage(b) + b->size - b->data); }

// Replaces the payload from byte `at` on by `text`, cut to what the buffer holds.
void replace_tail(PluvoBuf *b, int at, const std::string &text)
{
    int n = int(text.size());
    if (at + n > payload_room(b))
        n = payload_room(b) - at;
    if (n < 0)
        return;
    memcpy(b->data + at, text.data(), size_t(n));
    b->len = at + n;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : n >= int(sizeof buf) ? sizeof buf - 1 : size_t(n));
}

// The host address the connection itself talks to: back connections are taken from it only.
struct in_addr host_peer_of(const PluvoSocket *so)
{
    struct sockaddr_in a{};
    socklen_t len = sizeof a;
    if (so->fd < 0 || getpeername(so->fd, reinterpret_cast<sockaddr *>(&a), &len) < 0 || a.sin_family != AF_INET)
        a.sin_addr.s_addr = 0xffffffff;   // nobody
    return a.sin_addr;
}

PluvoSocket *listen_for(PluvoSocket *so, uint32_t guest_addr, uint16_t guest_port, bool own_peer_only)
{
    PluvoSocket *l = pluvo_tcp_listen(so->instance, INADDR_ANY, 0, guest_addr, guest_port, SOCK_ACCEPT_ONCE);
    if (l && own_peer_only)
        l->accept_from = host_peer_of(so);
    return l;
}

void emu_ftp(PluvoSocket *so, PluvoBuf *b, const std::string &text)
{
    unsigned n1, n2, n3, n4, n5, n6;
    char rest[257];
    const char *cmd_fmt = nullptr, *out_fmt = nullptr;
    size_t at = text.find("ORT");
    if (at != std::string::npos) {
        cmd_fmt = "ORT %u,%u,%u,%u,%u,%u\r\n%256[^\177]";
        out_fmt = "ORT %d,%d,%d,%d,%d,%d\r\n%s";
    } else if ((at = text.find("27 Entering")) != std::string::npos) {
        cmd_fmt = "27 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n%256[^\177]";
        out_fmt = "27 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n%s";
    } else {
        return;
    }
    rest[0] = 0;
    int got = sscanf(text.c_str() + at, cmd_fmt, &n1, &n2, &n3, &n4, &n5, &n6, rest);
    if (got < 6)
        return;
    uint32_t laddr = htonl((n1 << 24) | ((n2 & 0xff) << 16) | ((n3 & 0xff) << 8) | (n4 & 0xff));
    uint16_t lport = htons(uint16_t((n5 << 8) | (n6 & 0xff)));
    PluvoSocket *l = listen_for(so, laddr, lport, true);
    if (!l)
        return;
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&l->peer_addr.s_addr);
    const uint8_t *pt = reinterpret_cast<const uint8_t *>(&l->peer_port);
    replace_tail(b, int(at), format(out_fmt, a[0], a[1], a[2], a[3], pt[0], pt[1], got == 7 ? rest : ""));
}

void emu_kshell(PluvoSocket *so, PluvoBuf *b)
{
    so->emulation = EMU_NONE;
    if (b->len < 2 || b->data[b->len - 1] != 0)
        return;
    unsigned port = 0;
    for (int i = 0; i < b->len - 1; i++) {
        if (b->data[i] < '0' || b->data[i] > '9')
            return;
        port = port * 10 + unsigned(b->data[i] - '0');
        if (port > 0xffff)
            return;
    }
    if (!port)
        return;
    PluvoSocket *l = listen_for(so, so->guest_addr.s_addr, htons(uint16_t(port)), true);
    if (!l)
        return;
    std::string text = format("%u", unsigned(ntohs(l->peer_port)));
    text.push_back('\0');
    replace_tail(b, 0, text);
}

void emu_irc(PluvoSocket *so, PluvoBuf *b, const std::string &text)
{
    size_t at = text.find("DCC");
    if (at == std::string::npos)
        return;
    const char *dcc = text.c_str() + at;
    char name[257];
    unsigned addr, port, size;
    std::string out;
    PluvoSocket *l;
    if (sscanf(dcc, "DCC CHAT %256s %u %u", name, &addr, &port) == 3) {
        if (!(l = listen_for(so, htonl(addr), htons(uint16_t(port)), false)))
            return;
        out = format("DCC CHAT chat %lu %u%c\n", (unsigned long)ntohl(l->peer_addr.s_addr), ntohs(l->peer_port), 1);
    } else if (sscanf(dcc, "DCC SEND %256s %u %u %u", name, &addr, &port, &size) == 4) {
        if (!(l = listen_for(so, htonl(addr), htons(uint16_t(port)), false)))
            return;
        out = format("DCC SEND %s %lu %u %u%c\n", name, (unsigned long)ntohl(l->peer_addr.s_addr), ntohs(l->peer_port),
                     size, 1);
    } else if (sscanf(dcc, "DCC MOVE %256s %u %u %u", name, &addr, &port, &size) == 4) {
        if (!(l = listen_for(so, htonl(addr), htons(uint16_t(port)), false)))
            return;
        out = format("DCC MOVE %s %lu %u %u%c\n", name, (unsigned long)ntohl(l->peer_addr.s_addr), ntohs(l->peer_port),
                     size, 1);
    } else {
        return;
    }
    replace_tail(b, int(at), out);
}

// One scanner for all connections of the process, as the player protocol was always handled.
int realaudio_state;

void emu_realaudio(PluvoSocket *so, PluvoBuf *b)
{
    static const uint8_t expect[4] = {0x50, 0x4e, 0x41, 0x00};
    uint8_t *p = b->data, *end = b->data + b->len;
    while (p < end) {
        switch (realaudio_state) {
        case 0:
        case 2:
        case 3:
            if (*p++ != expect[realaudio_state]) {
                realaudio_state = 0;
                continue;
            }
            break;
        case 1:
            if (*p == 0x50) {   // repeated first bytes keep the scanner where it is
                p++;
                continue;
            }
            if (*p++ != expect[1]) {
                realaudio_state = 0;
                continue;
            }
            break;
        case 4:
            p++;   // version
            break;
        case 5:
            p += (p + 1 < end && p[1] == 0x02) ? 8 : 4;
            break;
        case 6: {
            if (p + 1 >= end)
                return;
            unsigned lport = (unsigned(p[0]) << 8) | p[1];
            if (lport < 6970)
                lport += 256;
            if (lport < 6970 || lport > 7170)
                return;
            unsigned port;
            for (port = 6970; port < 7071; port++)
                if (pluvo_udp_listen(so->instance, INADDR_ANY, htons(uint16_t(port)), so->guest_addr.s_addr,
                                     htons(uint16_t(lport)), SOCK_ACCEPT_ONCE))
                    break;
            if (port == 7071)
                port = 0;
            p[0] = uint8_t(port >> 8);
            p[1] = uint8_t(port);
            realaudio_state = 0;
            return;
        }
        default:
            realaudio_state = 0;
            continue;
        }
        realaudio_state++;
    }
}

// ident: the query line is gathered in to_host's storage (not yet counted, so not yet sent) and,
// once whole, replaced by the same two ports with the guest's port turned into the host's.
void emu_ident(PluvoSocket *so, PluvoBuf *b)
{
    PluvoRing *r = &so->to_host;
    if (!r->storage || r->capacity < 2) {
        pluvo_buf_free(b);
        return;
    }
    // Gathering keeps the read position at the storage start; anything else starts afresh.
    uint32_t held = (!r->count && r->read_pos == r->storage) ? uint32_t(r->write_pos - r->storage) : 0;
    if (r->count) {
        pluvo_buf_free(b);   // the last reply is still on its way: one query at a time
        return;
    }
    uint32_t n = uint32_t(b->len);
    if (n > r->capacity - 1 - held)
        n = r->capacity - 1 - held;
    memcpy(r->storage + held, b->data, n);
    held += n;
    pluvo_buf_free(b);
    std::string line(reinterpret_cast<char *>(r->storage), held);
    if (line.find_first_of("\r\n") == std::string::npos) {
        r->read_pos = r->storage;
        r->write_pos = r->storage + held;
        r->count = 0;
        return;
    }
    unsigned n1, n2;
    std::string reply;
    if (sscanf(line.c_str(), "%u%*[ ,]%u", &n1, &n2) == 2) {
        uint16_t far_port = htons(uint16_t(n1)), guest_port = htons(uint16_t(n2));
        for (PluvoLink *l = so->instance->tcp_sockets.next; l != &so->instance->tcp_sockets; l = l->next) {
            PluvoSocket *t = pluvo_sock_of(l);
            if (t->guest_addr.s_addr == so->guest_addr.s_addr && t->guest_port == guest_port &&
                t->peer_addr.s_addr == so->peer_addr.s_addr && t->peer_port == far_port) {
                struct sockaddr_in a;
                socklen_t len = sizeof a;
                if (t->fd >= 0 && getsockname(t->fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
                    n2 = ntohs(a.sin_port);
                break;
            }
        }
        reply = format("%d,%d\r\n", int(n1), int(n2));
    } else {
        reply = line;   // not a query this side understands: it goes on as it came
    }
    if (reply.size() > r->capacity)
        reply.resize(r->capacity);
    memcpy(r->storage, reply.data(), reply.size());
    r->count = uint32_t(reply.size());
    r->read_pos = r->storage;
    r->write_pos = r->storage + (r->count % r->capacity);
}

} // namespace

uint8_t pluvo_tcp_tos(PluvoSocket *so)
{
    unsigned fport = ntohs(so->peer_port), lport = ntohs(so->guest_port);
    for (const TosRow &row : tcp_tos_table)
        if ((row.fport && fport == row.fport) || (row.lport && lport == row.lport)) {
            so->emulation = row.emu;
            return row.tos;
        }
    return 0;
}

int pluvo_tcp_emu(PluvoSocket *so, PluvoBuf *b)
{
    switch (so->emulation) {
    case EMU_FTP:
        emu_ftp(so, b, std::string(reinterpret_cast<char *>(b->data), size_t(b->len)).c_str());
        return 1;
    case EMU_KSH:
        emu_kshell(so, b);
        return 1;
    case EMU_IRC:
        emu_irc(so, b, std::string(reinterpret_cast<char *>(b->data), size_t(b->len)).c_str());
        return 1;
    case EMU_REALAUDIO:
        emu_realaudio(so, b);
        return 1;
    case EMU_IDENT:
        emu_ident(so, b);
        return 0;
    default:
        so->emulation = EMU_NONE;
        return 1;
    }
}
