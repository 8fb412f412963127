// Socket helpers: TCP listeners with a port range, TCP and UDP clients, UNIX stream sockets, and
// the parsing of host:port address strings. Every socket is close-on-exec; parameters come from
// an option set with the keys path, host, port, to, ipv4, ipv6, localaddr and localport.
#pragma once

#include <cstddef>

struct OptionSet;

// Option-set forms (sockets.cpp); each returns the socket or -1 after printing why.
int inet_parse(OptionSet *opts, const char *str);
int inet_listen_opts(OptionSet *opts, int port_offset);
int inet_connect_opts(OptionSet *opts);
int inet_dgram_opts(OptionSet *opts);
int unix_listen_opts(OptionSet *opts);
int unix_connect_opts(OptionSet *opts);

// String forms (sockets.cpp). With a buffer, the listeners write back the address they bound
// followed by the input's options ("host:port,opts", "[v6host]:port,opts", "path,opts").
int inet_listen_string(const char *str, char *ostr, int olen, int socktype, int port_offset);
int inet_connect_string(const char *str);
int unix_listen_path(const char *str, char *ostr, int olen);
int unix_connect_path(const char *path);

// "ipv4", "ipv6", "unix" or "????".
const char *sock_family_name(int family);
