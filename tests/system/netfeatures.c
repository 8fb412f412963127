/* A tool for the test guest, whose busybox has no ethtool: "netfeatures IFNAME" turns on the
 * interface's transmit checksum, scatter-gather and TCP segmentation offloads through the
 * kernel's ethtool ioctl and prints what the kernel then has on. Built freestanding (no C
 * library): the few system calls are made directly. */

#define SYS_exit 1
#define SYS_write 4
#define SYS_ioctl 54
#define SYS_socketcall 102
#define SOCKETCALL_SOCKET 1
#define SIOCETHTOOL 0x8946

enum {
    ETHTOOL_GTXCSUM = 0x16, ETHTOOL_STXCSUM = 0x17, ETHTOOL_GSG = 0x18, ETHTOOL_SSG = 0x19,
    ETHTOOL_GTSO = 0x1e, ETHTOOL_STSO = 0x1f,
};

struct ethtool_value {
    unsigned cmd, data;
};

struct ifreq {
    char name[16];
    void *data;
    char pad[12];
};

static long syscall3(long n, long a, long b, long c)
{
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

static void put(const char *s)
{
    long n = 0;
    while (s[n])
        n++;
    syscall3(SYS_write, 1, (long)s, n);
}

static int ethtool(int fd, const char *ifname, unsigned cmd, unsigned data)
{
    struct ethtool_value v = {cmd, data};
    struct ifreq ifr;
    int i;
    for (i = 0; i < 16; i++)
        ifr.name[i] = 0;
    for (i = 0; i < 15 && ifname[i]; i++)
        ifr.name[i] = ifname[i];
    ifr.data = &v;
    if (syscall3(SYS_ioctl, fd, SIOCETHTOOL, (long)&ifr) < 0)
        return -1;
    return (int)v.data;
}

static void show(const char *label, int value)
{
    put(label);
    put(value < 0 ? "?" : value ? "on" : "off");
}

void netfeatures_main(long *stack)
{
    char **argv = (char **)(stack + 1);
    if (stack[0] < 2) {
        put("usage: netfeatures IFNAME\n");
        syscall3(SYS_exit, 2, 0, 0);
    }
    long args[3] = {2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0};
    int fd = (int)syscall3(SYS_socketcall, SOCKETCALL_SOCKET, (long)args, 0);
    if (fd < 0) {
        put("netfeatures: no socket\n");
        syscall3(SYS_exit, 1, 0, 0);
    }
    /* Segmentation needs scatter-gather, which needs checksum offload: in that order. */
    ethtool(fd, argv[1], ETHTOOL_STXCSUM, 1);
    ethtool(fd, argv[1], ETHTOOL_SSG, 1);
    ethtool(fd, argv[1], ETHTOOL_STSO, 1);
    show("offloads: tx-checksum ", ethtool(fd, argv[1], ETHTOOL_GTXCSUM, 0));
    show(" scatter-gather ", ethtool(fd, argv[1], ETHTOOL_GSG, 0));
    show(" tso ", ethtool(fd, argv[1], ETHTOOL_GTSO, 0));
    put("\n");
    syscall3(SYS_exit, 0, 0, 0);
}

__asm__(".globl _start\n_start:\n\tmovl %esp, %eax\n\tandl $-16, %esp\n\tpushl %eax\n\tcall netfeatures_main\n");
