// The Linux side of the tap back-end: opening /dev/net/tun and the interface's ioctls.
#pragma once

#include <cstddef>

// tap-linux.cpp
// Opens a TAP interface named `ifname` (empty: the kernel picks "tapN") and writes back the
// name it got. *vnet_hdr in: 1 when the header is wanted; out: 1 when present. Required and
// absent fails. The descriptor is non-blocking; -1 after the message.
int tap_open(char *ifname, size_t ifname_size, int *vnet_hdr, int vnet_hdr_required);
// 0, or -1 after the message; failing is an error only when the size was asked for.
int tap_set_sndbuf(int fd, long long sndbuf, int explicitly_given);
// 1 when the descriptor carries the virtio network header (IFF_VNET_HDR).
int tap_probe_vnet_hdr(int fd);
// 1 when the kernel takes UDP fragmentation offload.
int tap_probe_has_ufo(int fd);
// Sets the kernel's offloads; a kernel without offload support is left alone.
void tap_fd_set_offload(int fd, int csum, int tso4, int tso6, int ecn, int ufo);
