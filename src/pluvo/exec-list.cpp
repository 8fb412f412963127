// The exec list: guest-visible address:port pairs behind which the stack runs a host command
// or connects a character device; starting that service for a connection, and the device side.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/cutils.h"
#include "core/osdep.h"
#include "pluvo/tcp.h"

int pluvo_add_exec(PluvoInstance *pluvo, int kind, const void *target, struct in_addr *addr, int port)
{
    if (!addr->s_addr)
        *addr = pluvo_network_host(pluvo, 0x00000204);
    if (!pluvo_in_network(pluvo, *addr) || addr->s_addr == pluvo->host_addr.s_addr ||
        addr->s_addr == pluvo->dns_addr.s_addr)
        return -1;
    uint16_t nport = htons(uint16_t(port));
    for (PluvoExecEntry *e = pluvo->exec_list; e; e = e->next)
        if (e->port == nport && e->addr.s_addr == addr->s_addr)
            return -1;
    PluvoExecEntry *e = static_cast<PluvoExecEntry *>(calloc(1, sizeof(PluvoExecEntry)));
    if (!e)
        abort();
    e->kind = kind;
    e->addr = *addr;
    e->port = nport;
    e->target = kind == PLUVO_EXEC_CHARDEV ? const_cast<void *>(target)
                                           : str_dup(static_cast<const char *>(target));
    e->next = pluvo->exec_list;
    pluvo->exec_list = e;
    return 0;
}

const PluvoExecEntry *pluvo_exec_find(const PluvoInstance *pluvo, struct in_addr addr, uint16_t port)
{
    for (PluvoExecEntry *e = pluvo->exec_list; e; e = e->next)
        if (e->addr.s_addr == addr.s_addr && e->port == port)
            return e;
    return nullptr;
}

bool pluvo_exec_has_addr(const PluvoInstance *pluvo, struct in_addr addr)
{
    for (PluvoExecEntry *e = pluvo->exec_list; e; e = e->next)
        if (e->addr.s_addr == addr.s_addr)
            return true;
    return false;
}

void pluvo_exec_free_all(PluvoInstance *pluvo)
{
    while (PluvoExecEntry *e = pluvo->exec_list) {
        pluvo->exec_list = e->next;
        if (e->kind != PLUVO_EXEC_CHARDEV)
            free(e->target);
        free(e);
    }
}

// ---- starting a service ----

int pluvo_tcp_ctl(PluvoSocket *so)
{
    PluvoInstance *p = so->instance;
    if (so->peer_addr.s_addr != p->host_addr.s_addr)
        if (const PluvoExecEntry *e = pluvo_exec_find(p, so->peer_addr, so->peer_port)) {
            if (e->kind == PLUVO_EXEC_CHARDEV) {
                so->fd = -1;
                so->extra = e->target;
                return 1;
            }
            return pluvo_fork_exec(so, static_cast<const char *>(e->target), e->kind);
        }
    static const char text[] = "Error: No application configured.\r\n";
    PluvoRing *r = &so->to_guest;
    r->count = 0;
    r->read_pos = r->write_pos = r->storage;
    pluvo_ring_put(r, reinterpret_cast<const uint8_t *>(text), sizeof text - 1);
    return 0;
}

static constexpr int PLUVO_EXEC_MAX_WORDS = 255;

// The argument list of a command: words between single spaces (two in a row give an empty
// word); false when there are more words than a service may have.
static bool split_command(const char *command, int kind, std::vector<std::string> *words)
{
    if (kind == PLUVO_EXEC_TELNETD) {
        *words = {"pluvo.telnetd", "-x", command};
        return true;
    }
    std::string word;
    for (const char *c = command;; c++) {
        if (*c == ' ' || !*c) {
            words->push_back(word);
            word.clear();
            if (int(words->size()) > PLUVO_EXEC_MAX_WORDS)
                return false;
            if (!*c)
                return true;
        } else {
            word += *c;
        }
    }
}

// A connected loopback pair made before the fork: the stack's end is the accepted socket whose
// peer is our own connecting socket, so no other local process can take the child's place.
static int loopback_pair(int *ours, int *theirs)
{
    int l = socket_cloexec(AF_INET, SOCK_STREAM, 0);
    if (l < 0)
        return -1;
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(l, 1) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
        int err = errno;
        close(l);
        errno = err;
        return -1;
    }
    int c = socket_cloexec(AF_INET, SOCK_STREAM, 0);
    int r;
    do
        r = c < 0 ? -1 : connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    struct sockaddr_in mine{};
    len = sizeof mine;
    if (r < 0 || getsockname(c, reinterpret_cast<sockaddr *>(&mine), &len) < 0) {
        int err = errno;
        if (c >= 0)
            close(c);
        close(l);
        errno = err;
        return -1;
    }
    // Our connection is queued already; anything else that got in first is turned away.
    fd_set_nonblocking(l);
    int a = -1;
    for (;;) {
        struct sockaddr_in from{};
        len = sizeof from;
        a = accept_cloexec(l, reinterpret_cast<sockaddr *>(&from), &len);
        if (a < 0 && errno == EINTR)
            continue;
        if (a < 0)
            break;
        if (from.sin_addr.s_addr == mine.sin_addr.s_addr && from.sin_port == mine.sin_port)
            break;
        close(a);
    }
    int err = errno;
    close(l);
    if (a < 0) {
        close(c);
        errno = err ? err : ECONNABORTED;
        return -1;
    }
    *ours = a;
    *theirs = c;
    return 0;
}

int pluvo_fork_exec(PluvoSocket *so, const char *command, int kind)
{
    if (kind == 2)
        return 0;
    std::vector<std::string> words;
    if (!split_command(command, kind, &words)) {
        pluvo_monitor_print("Error: too many words in command: %s\n", command);
        return 0;
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char failure[256];
    snprintf(failure, sizeof failure, "Error: execvp of %s failed: ", argv[0]);

    int ours, theirs;
    if (loopback_pair(&ours, &theirs) < 0) {
        pluvo_monitor_print("Error: inet socket: %s\n", strerror(errno));
        return 0;
    }
    if (pluvo_fd_check(ours) < 0) {
        close(theirs);
        pluvo_monitor_print("Error: inet socket: %s\n", strerror(errno));
        return 0;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(ours);
        close(theirs);
        pluvo_monitor_print("Error: fork failed: %s\n", strerror(err));
        return 0;
    }
    if (pid == 0) {
        // The connection is the program's standard streams, and it inherits nothing else.
        for (int fd = 0; fd < 3; fd++)
            dup2(theirs, fd);
        close_range(3, ~0U, 0);
        execvp(argv[0], argv.data());
        const char *why = strerror(errno);
        if (write(2, failure, strlen(failure)) < 0 || write(2, why, strlen(why)) < 0 || write(2, "\n", 1) < 0) {
        }
        close(0);
        close(1);
        close(2);
        _exit(1);
    }
    close(theirs);
    so->fd = ours;
    int one = 1;
    setsockopt(ours, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(ours, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    fd_set_nonblocking(ours);
    return 1;
}

// ---- the device side ----

static PluvoSocket *service_socket(PluvoInstance *pluvo, struct in_addr addr, int port)
{
    for (PluvoLink *l = pluvo->tcp_sockets.next; l != &pluvo->tcp_sockets; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        if (so->peer_addr.s_addr == addr.s_addr && so->peer_port == htons(uint16_t(port)))
            return so;
    }
    return nullptr;
}

size_t pluvo_socket_can_recv(PluvoInstance *pluvo, struct in_addr addr, int port)
{
    PluvoSocket *so = service_socket(pluvo, addr, port);
    if (!so || (so->state & SOCK_NO_FD) || !pluvo_sock_can_recv_host(so) ||
        so->to_guest.count >= so->to_guest.capacity / 2)
        return 0;
    PluvoSegment seg[2];
    int count;
    return size_t(pluvo_sock_prepare_read(so, seg, &count));
}

void pluvo_socket_recv(PluvoInstance *pluvo, struct in_addr addr, int port, const uint8_t *buf, int size)
{
    PluvoSocket *so = service_socket(pluvo, addr, port);
    if (!so)
        return;
    if (soreadbuf(so, buf, size) > 0 && so->tcpcb)
        pluvo_tcp_output(so->tcpcb);
}
