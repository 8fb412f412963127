// Socket helpers: address parsing, TCP listen/connect, UDP, UNIX sockets.
#include "core/sockets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/option.h"
#include "core/osdep.h"

namespace {

// RAII for an addrinfo list.
struct AddrInfoList {
    // Owns the whole result chain, including the ai_canonname strings, so pointers taken from it
    // hold only while this object lives.
    addrinfo *res = nullptr;
    ~AddrInfoList()
    {
        if (res)
            freeaddrinfo(res);
    }
    // Looks host:port up into this list; a failure is reported on stderr.
    bool resolve(const char *host, const char *port, const addrinfo &hints)
    {
        int rc = getaddrinfo(host, port, &hints, &res);
        if (rc != 0) {
            // host may be null, which with AI_PASSIVE asks for the wildcard address, so it is
            // replaced by an empty string for printing.
            fprintf(stderr, "getaddrinfo(%s,%s): %s\n", host ? host : "", port, gai_strerror(rc));
            return false;
        }
        return true;
    }
};

// Only an option that is on narrows the lookup. An option that is off counts as unset: ipv4=off
// alone still gives PF_UNSPEC, which lets the resolver return both families.
int family_from_opts(OptionSet *opts)
{
    if (orva_opt_get_bool(opts, "ipv6", 0))
        return PF_INET6;   // IPv6 wins when both are on
    if (orva_opt_get_bool(opts, "ipv4", 0))
        return PF_INET;
    return PF_UNSPEC;
}

// Lookup hints for the far end of a connection or datagram socket.
addrinfo peer_hints(OptionSet *opts, int socktype)
{
    addrinfo ai = {};
    // AI_CANONNAME fills in the official host name, on the first result only, for the connect
    // error messages. AI_ADDRCONFIG leaves out address families this host has no address for.
    ai.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    ai.ai_family = family_from_opts(opts);
    ai.ai_socktype = socktype;
    return ai;
}

// Lets a listener take a port again while old connections on it are still in TIME_WAIT. It has an
// effect only when set before bind.
void set_reuseaddr(int fd)
{
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

// Both results stay numeric, so no reverse name lookup is made. The buffers are to be relied on
// only when this returns true.
bool numeric_name(const sockaddr *addr, socklen_t len, char *host, size_t hostlen, char *serv, size_t servlen)
{
    return getnameinfo(addr, len, host, hostlen, serv, servlen, NI_NUMERICHOST | NI_NUMERICSERV) == 0;
}

// Takes the port in host byte order. Any family but AF_INET6 is treated as IPv4, so the address
// must be one of these two.
void set_port(sockaddr *addr, int port)
{
    if (addr->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
}

int get_port(const sockaddr *addr)
{
    if (addr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
}

// Fills a sockaddr_un; false when the path does not fit (it would be cut to another path).
bool unix_address(sockaddr_un *un, const char *path)
{
    memset(un, 0, sizeof(*un));
    un->sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108-byte sun_path of Linux, the longest accepted
    // path has 107 characters.
    if (strlen(path) >= sizeof(un->sun_path))
        return false;
    strcpy(un->sun_path, path);
    return true;
}

} // namespace

const char *sock_family_name(int family)
{
    switch (family) {
    case PF_INET6:
        return "ipv6";
    case PF_INET:
        return "ipv4";
    case PF_UNIX:
        return "unix";
    default:
        return "????";
    }
}

// Splits an address string into the options host, port, to, ipv4 and ipv6. The first character
// picks the form: ':' for a port alone, '[' for IPv6, a digit for IPv4, anything else for a host
// name. "[::1]:5900,to=5910" gives host "::1", port "5900", ipv6 on and to "5910". Returns 0, or
// -1 after printing the error.
int inet_parse(OptionSet *opts, const char *str)
{
    static const char *fn = "inet_parse";
    // One byte larger than the widths 64 and 32 in the formats below, for the terminating zero.
    char host[65] = "", port[33] = "";
    int pos = 0;
    if (str[0] == ':') {
        // %n stores how many characters were read and is not counted in the result, hence 1 here
        // and 2 in the other forms. The host stays empty, which inet_listen_opts takes as the
        // wildcard address and inet_dgram_opts as localhost.
        if (sscanf(str, ":%32[^,]%n", port, &pos) != 1) {
            fprintf(stderr, "%s: portonly parse error (%s)\n", fn, str);
            return -1;
        }
    } else if (str[0] == '[') {
        if (sscanf(str, "[%64[^]]]:%32[^,]%n", host, port, &pos) != 2) {
            fprintf(stderr, "%s: ipv6 parse error (%s)\n", fn, str);
            return -1;
        }
        orva_opt_set(opts, "ipv6", "on");
    } else if (str[0] >= '0' && str[0] <= '9') {
        // A leading digit commits to this form: the host part may hold only digits and dots, so a
        // name such as "3host:80" is rejected here and not tried as a host name.
        if (sscanf(str, "%64[0-9.]:%32[^,]%n", host, port, &pos) != 2) {
            fprintf(stderr, "%s: ipv4 parse error (%s)\n", fn, str);
            return -1;
        }
        orva_opt_set(opts, "ipv4", "on");
    } else {
        if (sscanf(str, "%64[^:]:%32[^,]%n", host, port, &pos) != 2) {
            fprintf(stderr, "%s: hostname parse error (%s)\n", fn, str);
            return -1;
        }
    }
    orva_opt_set(opts, "host", host);
    orva_opt_set(opts, "port", port);

    // The search starts after the address, at the first comma if there is one; in the example
    // above pos is 10.
    const char *optstr = str + pos;
    if (const char *h = strstr(optstr, ",to="))
        orva_opt_set(opts, "to", h + 4);   // a bad number is reported by the option layer
    if (strstr(optstr, ",ipv4"))
        orva_opt_set(opts, "ipv4", "on");
    if (strstr(optstr, ",ipv6"))
        orva_opt_set(opts, "ipv6", "on");
    return 0;
}

// Opens a TCP listener on the first resolved address and port that can be bound. port_offset is
// added to both port and to before binding and subtracted from the port written back: port 1 with
// offset 5900 binds 5901 and stores 1. On success host, port, ipv4 and ipv6 in opts describe the
// bound address.
int inet_listen_opts(OptionSet *opts, int port_offset)
{
    static const char *fn = "inet_listen_opts";
    const char *host = orva_opt_get(opts, "host");
    const char *port_text = orva_opt_get(opts, "port");
    if (!host || !port_text) {
        fprintf(stderr, "%s: host and/or port not specified\n", fn);
        return -1;
    }
    std::string port(port_text, str_nlen(port_text, 32));
    int to = (int)orva_opt_get_number(opts, "to", 0);

    addrinfo ai = {};
    ai.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    ai.ai_family = family_from_opts(opts);
    ai.ai_socktype = SOCK_STREAM;
    // With no offset the port may be a service name, which getaddrinfo resolves; with one it must
    // be a number, since the sum is made on integers.
    if (port_offset)
        port = std::to_string(atoi(port.c_str()) + port_offset);

    AddrInfoList list;
    // An empty host becomes null, which together with AI_PASSIVE resolves to the wildcard address.
    if (!list.resolve(*host ? host : nullptr, port.c_str(), ai))
        return -1;

    for (addrinfo *e = list.res; e; e = e->ai_next) {
        char uaddr[INET6_ADDRSTRLEN + 1], uport[33];
        numeric_name(e->ai_addr, e->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport));
        int slisten = socket_cloexec(e->ai_family, e->ai_socktype, e->ai_protocol);
        if (slisten < 0) {
            fprintf(stderr, "%s: socket(%s): %s\n", fn, sock_family_name(e->ai_family), strerror(errno));
            continue;
        }
        set_reuseaddr(slisten);
        // This option has to be set before bind.
        if (e->ai_family == PF_INET6) {
            int off = 0;   // an IPv6 listener takes IPv4 connections too
            setsockopt(slisten, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        }
        // Walk up through the port range until a bind succeeds; the range ends at `to`.
        for (int p = get_port(e->ai_addr);; p++) {
            set_port(e->ai_addr, p);
            if (bind(slisten, e->ai_addr, e->ai_addrlen) == 0) {
                // A failed listen ends the whole call, unlike a failed socket or bind, which moves
                // on to the next resolved address.
                if (listen(slisten, 1) != 0) {
                    perror("listen");
                    close(slisten);
                    return -1;
                }
                // Read back what was bound: with port 0 the kernel chose the port.
                sockaddr_storage bound;
                socklen_t blen = sizeof(bound);
                getsockname(slisten, reinterpret_cast<sockaddr *>(&bound), &blen);
                numeric_name(reinterpret_cast<sockaddr *>(&bound), blen, uaddr, sizeof(uaddr), uport, sizeof(uport));
                // inet_listen_string reads these options back to build the address it reports, so
                // they must hold the numeric address and the family really bound.
                orva_opt_set(opts, "host", uaddr);
                orva_opt_set(opts, "port",
                             std::to_string(get_port(reinterpret_cast<sockaddr *>(&bound)) - port_offset).c_str());
                bool v6 = e->ai_family == PF_INET6;
                orva_opt_set(opts, "ipv6", v6 ? "on" : "off");
                orva_opt_set(opts, "ipv4", v6 ? "off" : "on");
                return slisten;
            }
            // Without to, a single port is tried. With port 1, to 5 and offset 5900, the ports
            // 5901 to 5905 are tried in turn, and only the failure on 5905 is printed. Any bind
            // error, not just a port in use, leads to the next port.
            if (!to || p >= to + port_offset) {
                fprintf(stderr, "%s: bind(%s,%s,%d): %s\n", fn, sock_family_name(e->ai_family), uaddr, p,
                        strerror(errno));
                break;
            }
        }
        close(slisten);
    }
    fprintf(stderr, "%s: FAILED\n", fn);
    return -1;
}

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller then owns.
int inet_connect_opts(OptionSet *opts)
{
    static const char *fn = "inet_connect_opts";
    const char *host = orva_opt_get(opts, "host");
    const char *port = orva_opt_get(opts, "port");
    if (!host || !port) {
        fprintf(stderr, "inet_connect: host and/or port not specified\n");
        return -1;
    }
    AddrInfoList list;
    if (!list.resolve(host, port, peer_hints(opts, SOCK_STREAM)))
        return -1;
    // Only the first result carries the canonical name, so it is taken before the loop and falls
    // back to the name given.
    const char *canon = list.res->ai_canonname ? list.res->ai_canonname : host;
    for (addrinfo *e = list.res; e; e = e->ai_next) {
        char uaddr[INET6_ADDRSTRLEN + 1], uport[33];
        if (!numeric_name(e->ai_addr, e->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport))) {
            fprintf(stderr, "%s: getnameinfo: oops\n", fn);
            continue;
        }
        int sock = socket_cloexec(e->ai_family, e->ai_socktype, e->ai_protocol);
        if (sock < 0) {
            fprintf(stderr, "%s: socket(%s): %s\n", fn, sock_family_name(e->ai_family), strerror(errno));
            continue;
        }
        set_reuseaddr(sock);
        if (connect(sock, e->ai_addr, e->ai_addrlen) == 0)
            return sock;
        // Earlier connect failures stay silent because another address is still to be tried; only
        // the last one is printed.
        if (!e->ai_next)
            fprintf(stderr, "%s: connect(%s,%s,%s,%s): %s\n", fn, sock_family_name(e->ai_family), canon, uaddr,
                    uport, strerror(errno));
        close(sock);
    }
    return -1;
}

// Makes a UDP socket bound to a local address and connected to one peer. Connecting sends nothing:
// it fixes the destination for plain sends and limits reception to that peer. Only the first
// result of each lookup is used.
int inet_dgram_opts(OptionSet *opts)
{
    static const char *fn = "inet_dgram_opts";
    const char *addr = orva_opt_get(opts, "host");
    const char *port = orva_opt_get(opts, "port");
    if (!addr || !*addr)
        addr = "localhost";
    if (!port || !*port) {
        fprintf(stderr, "inet_dgram: port not specified\n");
        return -1;
    }
    AddrInfoList peer;
    if (!peer.resolve(addr, port, peer_hints(opts, SOCK_DGRAM)))
        return -1;

    addrinfo lai = {};
    lai.ai_flags = AI_PASSIVE;
    // The local lookup is held to the peer's family, because one socket must both bind the local
    // address and connect to the peer.
    lai.ai_family = peer.res->ai_family;
    lai.ai_socktype = SOCK_DGRAM;
    const char *laddr = orva_opt_get(opts, "localaddr");
    const char *lport = orva_opt_get(opts, "localport");
    // An empty local address becomes null, which AI_PASSIVE turns into the wildcard, and the
    // default port "0" lets the kernel choose a free one.
    if (laddr && !*laddr)
        laddr = nullptr;
    if (!lport || !*lport)
        lport = "0";
    AddrInfoList local;
    if (!local.resolve(laddr, lport, lai))
        return -1;

    int sock = socket_cloexec(peer.res->ai_family, peer.res->ai_socktype, peer.res->ai_protocol);
    if (sock < 0) {
        fprintf(stderr, "%s: socket(%s): %s\n", fn, sock_family_name(peer.res->ai_family), strerror(errno));
        return -1;
    }
    set_reuseaddr(sock);
    char uaddr[INET6_ADDRSTRLEN + 1], uport[33];
    if (!numeric_name(local.res->ai_addr, local.res->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport))) {
        fprintf(stderr, "%s: getnameinfo: oops\n", fn);
        close(sock);
        return -1;
    }
    if (bind(sock, local.res->ai_addr, local.res->ai_addrlen) != 0) {
        fprintf(stderr, "%s: bind(%s,%s,%d): %s\n", fn, sock_family_name(local.res->ai_family), uaddr,
                atoi(uport), strerror(errno));
        close(sock);
        return -1;
    }
    // The same buffers now take the peer's address, for the connect message below.
    if (!numeric_name(peer.res->ai_addr, peer.res->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport))) {
        fprintf(stderr, "%s: getnameinfo: oops\n", fn);
        close(sock);
        return -1;
    }
    if (connect(sock, peer.res->ai_addr, peer.res->ai_addrlen) != 0) {
        const char *canon = peer.res->ai_canonname ? peer.res->ai_canonname : addr;
        fprintf(stderr, "%s: connect(%s,%s,%s,%s): %s\n", fn, sock_family_name(peer.res->ai_family), canon, uaddr,
                uport, strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// Binds and listens on the path option, or on a generated path when it is missing or empty. Every
// failure after the socket is made closes it before returning -1.
int unix_listen_opts(OptionSet *opts)
{
    int sock = socket_cloexec(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("socket(unix)");
        return -1;
    }
    std::string path;
    const char *given = orva_opt_get(opts, "path");
    if (given && *given) {
        path = given;
    } else {
        // A private directory of our own holds the socket, so nobody can plant an entry at the
        // name between choosing it and binding it.
        const char *tmpdir = getenv("TMPDIR");
        std::string dir = std::string(tmpdir ? tmpdir : "/tmp") + "/orva-socket-XXXXXX";
        // mkdtemp replaces the X characters inside dir's own buffer, so dir holds the real
        // directory name afterwards. The directory is created with access for its owner only.
        if (!mkdtemp(dir.data())) {
            fprintf(stderr, "bind(unix:%s): %s\n", dir.c_str(), strerror(errno));
            close(sock);
            return -1;
        }
        path = dir + "/socket";
        // Stored back so that unix_listen_path can report the generated name.
        orva_opt_set(opts, "path", path.c_str());
    }

    sockaddr_un un;
    if (!unix_address(&un, path.c_str())) {
        fprintf(stderr, "bind(unix:%s): %s\n", path.c_str(), strerror(ENAMETOOLONG));
        close(sock);
        return -1;
    }
    // Only a stale socket is removed: a regular file (or anything else) at the path stays, and
    // the bind below reports that the address is in use.
    struct stat st;
    // bind refuses a name that already exists, even when the process that made it is gone. lstat
    // does not follow a symbolic link, so a link to a socket is left in place.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    if (bind(sock, reinterpret_cast<sockaddr *>(&un), sizeof(un)) < 0) {
        fprintf(stderr, "bind(unix:%s): %s\n", path.c_str(), strerror(errno));
        close(sock);
        return -1;
    }
    if (listen(sock, 1) < 0) {
        fprintf(stderr, "listen(unix:%s): %s\n", path.c_str(), strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// The path is required here: a client has no default to fall back on, unlike unix_listen_opts.
int unix_connect_opts(OptionSet *opts)
{
    const char *path = orva_opt_get(opts, "path");
    if (!path) {
        fprintf(stderr, "unix connect: no path specified\n");
        return -1;
    }
    int sock = socket_cloexec(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("socket(unix)");
        return -1;
    }
    sockaddr_un un;
    if (!unix_address(&un, path)) {
        fprintf(stderr, "connect(unix:%s): %s\n", path, strerror(ENAMETOOLONG));
        close(sock);
        return -1;
    }
    if (connect(sock, reinterpret_cast<sockaddr *>(&un), sizeof(un)) < 0) {
        fprintf(stderr, "connect(unix:%s): %s\n", path, strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

int inet_listen_string(const char *str, char *ostr, int olen, int, int port_offset)
{
    OptionSet *opts = orva_opts_create(&orva_dummy_opts, nullptr, 0);
    int sock = -1;
    if (inet_parse(opts, str) == 0) {
        sock = inet_listen_opts(opts, port_offset);
        if (sock != -1 && ostr) {
            const char *optstr = strchr(str, ',');
            const char *host = orva_opt_get(opts, "host");
            const char *port = orva_opt_get(opts, "port");
            snprintf(ostr, olen, orva_opt_get_bool(opts, "ipv6", 0) ? "[%s]:%s%s" : "%s:%s%s", host, port,
                     optstr ? optstr : "");
        }
    }
    // Deleted only after the address is formatted, since host and port were read from this set.
    orva_opts_del(opts);
    return sock;
}

int inet_connect_string(const char *str)
{
    OptionSet *opts = orva_opts_create(&orva_dummy_opts, nullptr, 0);
    int sock = -1;
    if (inet_parse(opts, str) == 0)
        sock = inet_connect_opts(opts);
    orva_opts_del(opts);
    return sock;
}

int unix_listen_path(const char *str, char *ostr, int olen)
{
    OptionSet *opts = orva_opts_create(&orva_dummy_opts, nullptr, 0);
    const char *optstr = strchr(str, ',');
    if (optstr) {
        // The path ends at the first comma. A string that starts with a comma sets no path, so
        // unix_listen_opts generates one.
        if (optstr > str)
            orva_opt_set(opts, "path", std::string(str, optstr - str).c_str());
    } else {
        orva_opt_set(opts, "path", str);
    }
    int sock = unix_listen_opts(opts);
    // The path is read back from the options because it may have been generated; the input's own
    // options follow it unchanged.
    if (sock != -1 && ostr)
        snprintf(ostr, olen, "%s%s", orva_opt_get(opts, "path"), optstr ? optstr : "");
    orva_opts_del(opts);
    return sock;
}

// The whole string is the path, commas included, whereas unix_listen_path cuts it at the first
// comma.
int unix_connect_path(const char *path)
{
    OptionSet *opts = orva_opts_create(&orva_dummy_opts, nullptr, 0);
    orva_opt_set(opts, "path", path);
    int sock = unix_connect_opts(opts);
    orva_opts_del(opts);
    return sock;
}
