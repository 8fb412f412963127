// Where the guest's traffic goes on the host: the translation of guest-visible addresses, the
// host's name server from /etc/resolv.conf, the refusal of this process's own sockets, and the
// host-forward rules.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pluvo/stack.h"

void pluvo_translate_peer(PluvoInstance *pluvo, struct in_addr addr, uint16_t port, struct sockaddr_in *out)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = port;
    out->sin_addr = addr;
    if (!pluvo_in_network(pluvo, addr))
        return;
    if (addr.s_addr == pluvo->dns_addr.s_addr) {
        if (pluvo_dns_lookup(&out->sin_addr) < 0)
            out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        out->sin_addr = pluvo_loopback_addr;
    }
}

// ---- this process's own sockets ----

static bool is_local_address(struct in_addr a)
{
    struct ifaddrs *list;
    if (getifaddrs(&list) < 0)
        return false;
    bool found = false;
    for (struct ifaddrs *i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    freeifaddrs(list);
    return found;
}

// The IPv4 address and port a socket takes connections or datagrams on; false when it takes
// none over IPv4 (another family, or IPv6 only).
static bool socket_ipv4_binding(int fd, struct in_addr *addr, uint16_t *port)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return false;
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in *s = reinterpret_cast<const sockaddr_in *>(&ss);
        *addr = s->sin_addr;
        *port = s->sin_port;
        return true;
    }
    if (ss.ss_family != AF_INET6)
        return false;
    const struct sockaddr_in6 *s6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    *port = s6->sin6_port;
    if (IN6_IS_ADDR_UNSPECIFIED(&s6->sin6_addr)) {
        int v6only = 0;
        socklen_t l = sizeof v6only;
        getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l);
        addr->s_addr = INADDR_ANY;
        return !v6only;
    }
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
        memcpy(&addr->s_addr, &s6->sin6_addr.s6_addr[12], 4);
        return true;
    }
    return false;
}

bool pluvo_is_own_socket(const struct sockaddr_in *dst, int is_udp)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool loopback = (ntohl(dst->sin_addr.s_addr) >> 24) == 127;
    int local = -1;   // whether dst is an address of this host, asked once when needed
    bool own = false;
    while (struct dirent *e = readdir(dir)) {
        char *end;
        long fd = strtol(e->d_name, &end, 10);
        if (*end || end == e->d_name || fd == dirfd(dir))
            continue;
        int type = 0;
        socklen_t tl = sizeof type;
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &tl) < 0 || type != (is_udp ? SOCK_DGRAM : SOCK_STREAM))
            continue;
        if (!is_udp) {
            int listening = 0;
            socklen_t ll = sizeof listening;
            if (getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) < 0 || !listening)
                continue;
        }
        struct in_addr bound;
        uint16_t port;
        if (!socket_ipv4_binding(int(fd), &bound, &port) || port != dst->sin_port || !port)
            continue;
        if (bound.s_addr == dst->sin_addr.s_addr) {
            own = true;
            break;
        }
        if (bound.s_addr == INADDR_ANY) {
            if (!loopback && local < 0)
                local = is_local_address(dst->sin_addr);
            if (loopback || local > 0) {
                own = true;
                break;
            }
        }
    }
    closedir(dir);
    return own;
}

// ---- the host's name server ----

static struct {
    bool valid;
    struct in_addr addr;
    uint32_t read_at;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
} dns_cache;

void pluvo_dns_forget() { dns_cache.valid = false; }

int pluvo_dns_lookup(struct in_addr *out)
{
    static const char path[] = "/etc/resolv.conf";
    struct stat st;
    if (dns_cache.valid) {
        if (pluvo_now - dns_cache.read_at < 1000) {
            *out = dns_cache.addr;
            return 0;
        }
        if (stat(path, &st) < 0)
            return -1;
        if (st.st_dev == dns_cache.dev && st.st_ino == dns_cache.ino && st.st_size == dns_cache.size &&
            st.st_mtim.tv_sec == dns_cache.mtime.tv_sec && st.st_mtim.tv_nsec == dns_cache.mtime.tv_nsec) {
            *out = dns_cache.addr;
            return 0;
        }
    }
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    if (fstat(fileno(f), &st) < 0)
        memset(&st, 0, sizeof st);
    char line[512], token[257];
    int found = 0;
    struct in_addr addr{};
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "nameserver%*[ \t]%256s", token) != 1)
            continue;
        struct in_addr a;
        if (!inet_aton(token, &a))
            continue;
        if (!found)
            addr = a;
        // A few more name-server lines are read past the first, then the reading stops.
        if (++found > 3)
            break;
    }
    fclose(f);
    if (!found)
        return -1;
    dns_cache.valid = true;
    dns_cache.addr = addr;
    dns_cache.read_at = pluvo_now;
    dns_cache.dev = st.st_dev;
    dns_cache.ino = st.st_ino;
    dns_cache.size = st.st_size;
    dns_cache.mtime = st.st_mtim;
    *out = addr;
    return 0;
}

// ---- host forwards ----

int pluvo_add_hostfwd(PluvoInstance *pluvo, int is_udp, struct in_addr host_addr, int host_port,
                      struct in_addr guest_addr, int guest_port)
{
    if (!guest_addr.s_addr)
        guest_addr = pluvo->dhcp_start;
    PluvoSocket *so = is_udp ? pluvo_udp_listen(pluvo, host_addr.s_addr, htons(uint16_t(host_port)),
                                                guest_addr.s_addr, htons(uint16_t(guest_port)), SOCK_HOST_FORWARD)
                             : pluvo_tcp_listen(pluvo, host_addr.s_addr, htons(uint16_t(host_port)),
                                                guest_addr.s_addr, htons(uint16_t(guest_port)), SOCK_HOST_FORWARD);
    return so ? 0 : -1;
}

int pluvo_remove_hostfwd(PluvoInstance *pluvo, int is_udp, struct in_addr host_addr, int host_port)
{
    PluvoLink *head = is_udp ? &pluvo->udp_sockets : &pluvo->tcp_sockets;
    for (PluvoLink *l = head->next; l != head; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        if (!(so->state & SOCK_HOST_FORWARD) || so->fd < 0)
            continue;
        // Connections accepted from a forward share its port; only the listener itself goes.
        if (!is_udp && !(so->state & SOCK_LISTENING))
            continue;
        struct sockaddr_in bound;
        socklen_t len = sizeof bound;
        if (getsockname(so->fd, reinterpret_cast<sockaddr *>(&bound), &len) < 0)
            continue;
        if (bound.sin_addr.s_addr != host_addr.s_addr || bound.sin_port != htons(uint16_t(host_port)))
            continue;
        close(so->fd);
        so->fd = -1;
        pluvo_tcp_free(so);
        pluvo_sock_free(so);
        return 0;
    }
    return -1;
}
