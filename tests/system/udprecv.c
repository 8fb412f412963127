/* A tool for the test guest, whose busybox nc has no UDP: "udprecv PORT" waits for one datagram
 * on that port, prints it with its sender ("udp: TEXT from A.B.C.D") and answers the sender with
 * "reply from the guest". Built freestanding (no C library): the few system calls are made
 * directly. */

#define SYS_exit 1
#define SYS_write 4
#define SYS_socketcall 102
enum { SOCKETCALL_SOCKET = 1, SOCKETCALL_BIND = 2, SOCKETCALL_SENDTO = 11, SOCKETCALL_RECVFROM = 12 };

struct sockaddr_in {
    unsigned short family;
    unsigned short port;
    unsigned char addr[4];
    char zero[8];
};

static long syscall3(long n, long a, long b, long c)
{
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

static long socketcall(int call, long *args) { return syscall3(SYS_socketcall, call, (long)args, 0); }

static void write_out(const char *s, long n) { syscall3(SYS_write, 1, (long)s, n); }

static void put(const char *s)
{
    long n = 0;
    while (s[n])
        n++;
    write_out(s, n);
}

static void put_number(unsigned v)
{
    char b[12];
    int i = 12;
    do
        b[--i] = (char)('0' + v % 10);
    while ((v /= 10) && i > 0);
    write_out(b + i, 12 - i);
}

static void fail(const char *what)
{
    put("udprecv: ");
    put(what);
    put("\n");
    syscall3(SYS_exit, 1, 0, 0);
}

void udprecv_main(long *stack)
{
    char **argv = (char **)(stack + 1);
    if (stack[0] < 2)
        fail("usage: udprecv PORT");
    unsigned port = 0;
    for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
        port = port * 10 + (unsigned)(*p - '0');
    long sargs[3] = {2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0};
    long fd = socketcall(SOCKETCALL_SOCKET, sargs);
    if (fd < 0)
        fail("no socket");
    struct sockaddr_in me = {2, (unsigned short)((port >> 8) | ((port & 0xff) << 8)), {0, 0, 0, 0}, {0}};
    long bargs[3] = {fd, (long)&me, sizeof me};
    if (socketcall(SOCKETCALL_BIND, bargs) < 0)
        fail("cannot bind");
    put("udp: listening\n");
    char buf[512];
    struct sockaddr_in from;
    long fromlen = sizeof from;
    long rargs[6] = {fd, (long)buf, sizeof buf, 0, (long)&from, (long)&fromlen};
    long n = socketcall(SOCKETCALL_RECVFROM, rargs);
    if (n < 0)
        fail("receive failed");
    put("udp: ");
    write_out(buf, n);
    put(" from ");
    for (int i = 0; i < 4; i++) {
        put_number(from.addr[i]);
        if (i < 3)
            put(".");
    }
    put("\n");
    static const char reply[] = "reply from the guest";
    long targs[6] = {fd, (long)reply, sizeof reply - 1, 0, (long)&from, sizeof from};
    if (socketcall(SOCKETCALL_SENDTO, targs) < 0)
        fail("cannot answer");
    syscall3(SYS_exit, 0, 0, 0);
}

__asm__(".globl _start\n_start:\n\tmovl %esp, %eax\n\tandl $-16, %esp\n\tpushl %eax\n\tcall udprecv_main\n");
