// Plain IPv4 loopback peers for socket tests: a listener, a client and the local port of a socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline sockaddr_in loopback_address(int port)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// Port 0 lets the kernel choose.
inline int tcp_listen_v4(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback_address(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int tcp_connect_v4(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The storage type has room for either address family, so IPv6 sockets work too; the port is
// converted from network to host order.
inline int local_port(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}
