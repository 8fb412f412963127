// The Linux side of the tap back-end: /dev/net/tun with TUNSETIFF, TUNGETFEATURES, TUNGETIFF,
// TUNSETOFFLOAD and TUNSETSNDBUF.
#include "net/tap-linux.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/error.h"
#include "core/osdep.h"

// Wraps the ioctls on /dev/net/tun. tap_open yields the descriptor that the other functions work
// on, and the probes tell the caller what it supports before offloads are chosen. Nothing is
// stored here: all state sits in the kernel's interface.
int tap_open(char *ifname, size_t ifname_size, int *vnet_hdr, int vnet_hdr_required)
{
    int fd;
    do {
        fd = open_cloexec("/dev/net/tun", O_RDWR);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fprintf(stderr, "warning: could not open /dev/net/tun: no virtual network emulation\n");
        return -1;
    }
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (*vnet_hdr) {
        unsigned int features;
        if (ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR)) {
            *vnet_hdr = 1;
            ifr.ifr_flags |= IFF_VNET_HDR;
        } else {
            *vnet_hdr = 0;
        }
        if (vnet_hdr_required && !*vnet_hdr) {
            orva_error("vnet_hdr=1 requested, but no kernel support for IFF_VNET_HDR available\n");
            close(fd);
            return -1;
        }
    }
    // With "tap%d" the kernel puts in a free number; TUNSETIFF writes the final name back into
    // ifr.
    str_copy_bounded(ifr.ifr_name, IFNAMSIZ, ifname[0] ? ifname : "tap%d");
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        fprintf(stderr, "warning: could not configure /dev/net/tun: no virtual network emulation\n");
        close(fd);
        return -1;
    }
    str_copy_bounded(ifname, static_cast<int>(ifname_size), ifr.ifr_name);
    fd_set_nonblocking(fd);
    return fd;
}

int tap_set_sndbuf(int fd, long long sndbuf, int explicitly_given)
{
    // 0 stands for no limit. 1048576 passes unchanged, while 3000000000 is cut to INT_MAX.
    int value = sndbuf == 0 || sndbuf > INT_MAX ? INT_MAX : static_cast<int>(sndbuf);
    if (ioctl(fd, TUNSETSNDBUF, &value) == -1 && explicitly_given) {
        orva_error("TUNSETSNDBUF ioctl failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int tap_probe_vnet_hdr(int fd)
{
    struct ifreq ifr = {};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0) {
        orva_error("TUNGETIFF ioctl() failed: %s\n", strerror(errno));
        return 0;
    }
    return !!(ifr.ifr_flags & IFF_VNET_HDR);
}

// The probe leaves the offloads it tried switched on, so the caller sets its own choice
// afterwards.
int tap_probe_has_ufo(int fd)
{
    unsigned offload = TUN_F_CSUM | TUN_F_UFO;
    return ioctl(fd, TUNSETOFFLOAD, offload) == 0;
}

void tap_fd_set_offload(int fd, int csum, int tso4, int tso6, int ecn, int ufo)
{
    // EINVAL even for an empty set means the ioctl is unsupported.
    if (ioctl(fd, TUNSETOFFLOAD, 0) != 0 && errno == EINVAL)
        return;
    unsigned offload = 0;
    // Segmentation offloads depend on checksum offload, so without csum everything stays off.
    if (csum) {
        offload |= TUN_F_CSUM;
        if (tso4)
            offload |= TUN_F_TSO4;
        if (tso6)
            offload |= TUN_F_TSO6;
        if ((tso4 || tso6) && ecn)
            offload |= TUN_F_TSO_ECN;
        if (ufo)
            offload |= TUN_F_UFO;
    }
    if (ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
        // A kernel may refuse UFO alone; the second try keeps the other offloads.
        offload &= ~TUN_F_UFO;
        if (ioctl(fd, TUNSETOFFLOAD, offload) != 0)
            fprintf(stderr, "TUNSETOFFLOAD ioctl() failed: %s\n", strerror(errno));
    }
}
