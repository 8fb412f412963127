// The worker pool (one FIFO queue under one mutex and condition variable, up to 64 detached
// threads that leave after 10 idle seconds, completion through SIGUSR2 and a pipe) and the AIO
// handler list with aio_wait and aio_drain_all.
#include "block/aio.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "core/osdep.h"
#include "core/run-state.h"

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
pthread_attr_t attr;
int cur_threads, idle_threads;
PaioRequest *queue_head, *queue_tail; // work queue, first in first out
pid_t pool_pid;

PaioState *posix_aio_state;

AIOCBPool paio_pool = {paio_cancel, sizeof(PaioRequest), nullptr};

void mutex_lock(pthread_mutex_t *m)
{
    int ret = pthread_mutex_lock(m);
    if (ret)
        paio_die(ret, "pthread_mutex_lock");
}

void mutex_unlock(pthread_mutex_t *m)
{
    int ret = pthread_mutex_unlock(m);
    if (ret)
        paio_die(ret, "pthread_mutex_unlock");
}

int cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *ts)
{
    int ret = pthread_cond_timedwait(c, m, ts);
    if (ret && ret != ETIMEDOUT)
        paio_die(ret, "pthread_cond_timedwait");
    return ret;
}

void cond_signal(pthread_cond_t *c)
{
    int ret = pthread_cond_signal(c);
    if (ret)
        paio_die(ret, "pthread_cond_signal");
}

void queue_remove(PaioRequest *r)
{
    if (r->queue_prev)
        r->queue_prev->queue_next = r->queue_next;
    else
        queue_head = r->queue_next;
    if (r->queue_next)
        r->queue_next->queue_prev = r->queue_prev;
    else
        queue_tail = r->queue_prev;
    r->queue_next = r->queue_prev = nullptr;
}

ssize_t handle_ioctl(PaioRequest *r)
{
    int ret = ioctl(r->fd, r->nbytes, r->iov);
    if (ret == -1)
        return -errno;
    // The request code as result makes the completion count it as whole.
    return ssize_t(r->nbytes);
}

ssize_t handle_flush(PaioRequest *r)
{
    if (fd_sync_data(r->fd) == -1)
        return -errno;
    return 0;
}

// Moves the request's nbytes between the file and the elements iov[0..count) with preadv or
// pwritev, straight into the callers' buffers (guest RAM for the devices' DMA), as many elements
// a call as the host takes; elements past nbytes are left alone. Short transfers go on from where
// they stopped; end of file ends the transfer short.
ssize_t transfer(const PaioRequest *r, const iovec *iov, int count)
{
    constexpr int BATCH = 256;
    iovec batch[BATCH];
    size_t done = 0;
    int first = 0;     // the element holding byte `done`
    size_t skip = 0;   // bytes of that element already moved
    while (done < r->nbytes) {
        int n = 0;
        size_t want = 0;
        for (int i = first; i < count && n < BATCH && done + want < r->nbytes; i++) {
            const size_t at = i == first ? skip : 0;
            const size_t len = std::min(iov[i].iov_len - at, r->nbytes - done - want);
            if (len > 0)
                batch[n++] = {static_cast<uint8_t *>(iov[i].iov_base) + at, len};
            want += len;
        }
        if (n == 0)
            break;
        const int64_t at = r->offset + int64_t(done);
        ssize_t len = r->type & PAIO_WRITE ? pwritev(r->fd, batch, n, at) : preadv(r->fd, batch, n, at);
        if (len == -1 && errno == EINTR)
            continue;
        if (len == -1)
            return -errno;
        if (len == 0)
            break;
        done += size_t(len);
        for (size_t left = size_t(len); left > 0 && first < count;) {
            const size_t rest = iov[first].iov_len - skip;
            if (left < rest) {
                skip += left;
                break;
            }
            left -= rest;
            first++;
            skip = 0;
        }
    }
    return ssize_t(done);
}

ssize_t handle_rw(PaioRequest *r)
{
    if (!(r->type & PAIO_MISALIGNED))
        return transfer(r, r->iov, r->iov_count);

    // O_DIRECT with buffers the host would refuse: through an aligned buffer of the request's
    // size. Only nbytes move through it, whatever the elements add up to.
    auto *buf = static_cast<uint8_t *>(mem_alloc_aligned(512, r->nbytes));
    if (r->type & PAIO_WRITE) {
        size_t at = 0;
        for (int i = 0; i < r->iov_count && at < r->nbytes; i++) {
            size_t n = r->iov[i].iov_len < r->nbytes - at ? r->iov[i].iov_len : r->nbytes - at;
            memcpy(buf + at, r->iov[i].iov_base, n);
            at += n;
        }
    }
    const iovec whole = {buf, r->nbytes};
    ssize_t ret = transfer(r, &whole, 1);
    if (r->type & PAIO_READ) {
        size_t at = 0;
        for (int i = 0; i < r->iov_count && at < r->nbytes; i++) {
            size_t n = r->iov[i].iov_len < r->nbytes - at ? r->iov[i].iov_len : r->nbytes - at;
            memcpy(r->iov[i].iov_base, buf + at, n);
            at += n;
        }
    }
    mem_free_aligned(buf);
    return ret;
}

void *aio_thread(void *)
{
    pid_t pid = pool_pid;
    for (;;) {
        struct timeval tv;
        struct timespec ts;
        gettimeofday(&tv, nullptr);
        ts.tv_sec = tv.tv_sec + PAIO_IDLE_SECONDS;
        ts.tv_nsec = 0;

        mutex_lock(&lock);
        int ret = 0;
        while (!queue_head && ret != ETIMEDOUT)
            ret = cond_timedwait(&cond, &lock, &ts);
        if (!queue_head)
            break;
        PaioRequest *r = queue_head;
        queue_remove(r);
        r->active = 1;
        idle_threads--;
        mutex_unlock(&lock);

        ssize_t result;
        switch (r->type & PAIO_TYPE_MASK) {
        case PAIO_READ:
        case PAIO_WRITE:
            result = handle_rw(r);
            break;
        case PAIO_IOCTL:
            result = handle_ioctl(r);
            break;
        case PAIO_FLUSH:
            result = handle_flush(r);
            break;
        default:
            fprintf(stderr, "invalid aio request (0x%x)\n", r->type);
            result = -EINVAL;
            break;
        }

        mutex_lock(&lock);
        r->result = result;
        idle_threads++;
        mutex_unlock(&lock);

        if (kill(pid, r->signal))
            paio_die(errno, "kill aio signal");
    }
    idle_threads--;
    cur_threads--;
    mutex_unlock(&lock);
    return nullptr;
}

void spawn_thread()
{
    sigset_t set, oldset;
    cur_threads++;
    idle_threads++;
    // The worker starts with every signal blocked, so the completion and alarm signals always
    // reach the main thread.
    if (sigfillset(&set))
        paio_die(errno, "sigfillset");
    int ret = pthread_sigmask(SIG_SETMASK, &set, &oldset);
    if (ret)
        paio_die(ret, "sigprocmask");
    pthread_t thread_id;
    ret = pthread_create(&thread_id, &attr, aio_thread, nullptr);
    if (ret)
        paio_die(ret, "pthread_create");
    ret = pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
    if (ret)
        paio_die(ret, "sigprocmask restore");
}

void paio_enqueue(PaioRequest *r)
{
    r->result = -EINPROGRESS;
    r->active = 0;
    mutex_lock(&lock);
    if (idle_threads == 0 && cur_threads < PAIO_MAX_THREADS)
        spawn_thread();
    r->queue_next = nullptr;
    r->queue_prev = queue_tail;
    if (queue_tail)
        queue_tail->queue_next = r;
    else
        queue_head = r;
    queue_tail = r;
    mutex_unlock(&lock);
    cond_signal(&cond);
}

ssize_t request_result(PaioRequest *r)
{
    mutex_lock(&lock);
    ssize_t ret = r->result;
    mutex_unlock(&lock);
    return ret;
}

bool unlink_done(PaioState *s, PaioRequest *r)
{
    for (PaioRequest **p = &s->first_done; *p; p = &(*p)->next_done)
        if (*p == r) {
            *p = r->next_done;
            return true;
        }
    return false;
}

void paio_remove(PaioRequest *r)
{
    if (!unlink_done(posix_aio_state, r)) {
        fprintf(stderr, "paio_remove: aio request not found!\n");
        return;
    }
    bdrv_aiocb_release(r);
}

int paio_process_queue(void *opaque)
{
    auto *s = static_cast<PaioState *>(opaque);
    int result = 0;
    int context = bh_context_id();
restart:
    for (PaioRequest *r = s->first_done; r; r = r->next_done) {
        // Requests of an enclosing context wait until it runs again. Contexts nest as a stack,
        // so one with a deeper id than the current has been left already: its stragglers
        // complete here instead of staying queued for ever.
        if (r->context_id < context)
            continue;
        ssize_t ret = request_result(r);
        if (ret == -EINPROGRESS)
            continue;
        unlink_done(s, r);
        result = 1;
        if (ret == -ECANCELED) {
            bdrv_aiocb_release(r);
            goto restart;
        }
        int status;
        if (ret >= 0)
            status = size_t(ret) == r->nbytes ? 0 : -EINVAL; // short transfers fail
        else
            status = int(ret);
        r->common.cb(r->common.opaque, status);
        bdrv_aiocb_release(r);
        // The callback may have submitted or cancelled requests.
        goto restart;
    }
    return result;
}

void paio_read_pipe(void *opaque)
{
    auto *s = static_cast<PaioState *>(opaque);
    char bytes[16];
    ssize_t len;
    do {
        len = read(s->read_fd, bytes, sizeof bytes);
    } while ((len == -1 && errno == EINTR) || len == ssize_t(sizeof bytes));
    paio_process_queue(s);
}

void paio_signal_handler(int)
{
    if (posix_aio_state) {
        char byte = 0;
        ssize_t ret = write(posix_aio_state->write_fd, &byte, sizeof byte);
        (void)ret; // a full pipe already holds the wake-up
    }
    cpu_kick_after_io();
}

PaioRequest *paio_new(BlockDeviceState *bs, int fd, BlockCompletionFunc *cb, void *opaque, int type)
{
    auto *r = static_cast<PaioRequest *>(bdrv_aiocb_alloc(&paio_pool, bs, cb, opaque));
    r->type = type;
    r->signal = SIGUSR2;
    r->fd = fd;
    r->context_id = bh_context_id();
    r->iov = nullptr;
    r->iov_count = 0;
    r->offset = 0;
    r->nbytes = 0;
    return r;
}

void paio_track(PaioRequest *r)
{
    r->next_done = posix_aio_state->first_done;
    posix_aio_state->first_done = r;
}

// AIO handler list.
AioHandler *first_aio_handler;
int walking_handlers;

AioHandler *find_aio_handler(int fd)
{
    for (AioHandler *node = first_aio_handler; node; node = node->next)
        if (node->fd == fd && !node->deleted)
            return node;
    return nullptr;
}

void free_deleted_handlers()
{
    for (AioHandler **p = &first_aio_handler; *p;) {
        AioHandler *node = *p;
        if (node->deleted) {
            *p = node->next;
            mem_free(node);
        } else {
            p = &node->next;
        }
    }
}

} // namespace

void paio_die(int err, const char *what)
{
    fprintf(stderr, "%s failed: %s\n", what, strerror(err));
    abort();
}

void paio_thread_counts(int *cur, int *idle)
{
    mutex_lock(&lock);
    *cur = cur_threads;
    *idle = idle_threads;
    mutex_unlock(&lock);
}

int paio_init(void)
{
    if (posix_aio_state)
        return 0;

    auto *s = static_cast<PaioState *>(mem_alloc_zeroed(sizeof(PaioState)));

    struct sigaction act;
    sigfillset(&act.sa_mask);
    act.sa_flags = 0; // no restart: the main loop's select must see the interruption
    act.sa_handler = paio_signal_handler;
    sigaction(SIGUSR2, &act, nullptr);

    s->first_done = nullptr;
    int fds[2];
    if (pipe_cloexec(fds) == -1) {
        fprintf(stderr, "failed to create pipe\n");
        mem_free(s);
        return -1;
    }
    s->read_fd = fds[0];
    s->write_fd = fds[1];
    fcntl(s->read_fd, F_SETFL, O_NONBLOCK);
    fcntl(s->write_fd, F_SETFL, O_NONBLOCK);

    int ret = pthread_attr_init(&attr);
    if (ret)
        paio_die(ret, "pthread_attr_init");
    ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (ret)
        paio_die(ret, "pthread_attr_setdetachstate");
    pool_pid = getpid();
    posix_aio_state = s;
    aio_set_fd_handler(s->read_fd, paio_read_pipe, nullptr, paio_pending, paio_process_queue, s);
    return 0;
}

BlockAIOCB *paio_submit(BlockDeviceState *bs, int fd, int64_t sector_num, IOVector *qiov, int nb_sectors,
                        BlockCompletionFunc *cb, void *opaque, int type)
{
    PaioRequest *r = paio_new(bs, fd, cb, opaque, type);
    if (qiov) {
        r->iov = qiov->iov;
        r->iov_count = qiov->niov;
    }
    r->nbytes = size_t(nb_sectors) * 512;
    r->offset = sector_num * 512;
    paio_track(r);
    if ((type & (PAIO_READ | PAIO_WRITE)) && (!qiov || qiov->size < r->nbytes || nb_sectors < 0)) {
        // The buffers cannot hold the transfer: it completes with -EINVAL without touching the
        // file, through the same completion path as any other request.
        r->active = 1;
        r->result = -EINVAL;
        char byte = 0;
        ssize_t ret = write(posix_aio_state->write_fd, &byte, 1);
        (void)ret;
        return &r->common;
    }
    paio_enqueue(r);
    return &r->common;
}

BlockAIOCB *paio_ioctl(BlockDeviceState *bs, int fd, unsigned long int req, void *buf, BlockCompletionFunc *cb,
                       void *opaque)
{
    PaioRequest *r = paio_new(bs, fd, cb, opaque, PAIO_IOCTL);
    r->nbytes = req;
    r->iov = static_cast<struct iovec *>(buf);
    paio_track(r);
    paio_enqueue(r);
    return &r->common;
}

void paio_cancel(BlockAIOCB *blockacb)
{
    auto *r = reinterpret_cast<PaioRequest *>(blockacb);
    bool active = false;
    mutex_lock(&lock);
    if (!r->active) {
        queue_remove(r);
        r->result = -ECANCELED;
    } else if (r->result == -EINPROGRESS) {
        active = true;
    }
    mutex_unlock(&lock);
    // A running system call cannot be stopped: wait for it, then drop the result.
    if (active)
        while (request_result(r) == -EINPROGRESS)
            ;
    paio_remove(r);
}

int paio_pending(void *opaque)
{
    return static_cast<PaioState *>(opaque)->first_done != nullptr;
}

int aio_set_fd_handler(int fd, void (*io_read)(void *opaque), void (*io_write)(void *opaque),
                       int (*io_flush)(void *opaque), int (*io_process_queue)(void *opaque), void *opaque)
{
    AioHandler *node = find_aio_handler(fd);
    if (!io_read && !io_write) {
        if (node) {
            if (walking_handlers) {
                node->deleted = 1;
            } else {
                for (AioHandler **p = &first_aio_handler; *p; p = &(*p)->next)
                    if (*p == node) {
                        *p = node->next;
                        break;
                    }
                mem_free(node);
            }
        }
    } else {
        if (!node) {
            node = static_cast<AioHandler *>(mem_alloc_zeroed(sizeof(AioHandler)));
            node->fd = fd;
            node->next = first_aio_handler;
            first_aio_handler = node;
        }
        node->io_read = io_read;
        node->io_write = io_write;
        node->io_flush = io_flush;
        node->io_process_queue = io_process_queue;
        node->opaque = opaque;
    }
    fd_handler_set_polled(fd, nullptr, io_read, io_write, opaque);
    return 0;
}

int aio_process_queues(void)
{
    int ret = 0;
    walking_handlers = 1;
    for (AioHandler *node = first_aio_handler; node; node = node->next)
        if (node->io_process_queue && node->io_process_queue(node->opaque))
            ret = 1;
    walking_handlers = 0;
    return ret;
}

namespace {

// Completions that arrived while a nested bottom-half context ran are served once the outer one
// is current again (core's event loop calls this).
void aio_resume_completions(void *) { aio_process_queues(); }

PollSource aio_poll_source = {.resume = aio_resume_completions};

__attribute__((constructor)) void aio_poll_source_register() { poll_source_add(&aio_poll_source); }

} // namespace

void aio_wait(void)
{
    if (bh_run_pending())
        return;
    if (aio_process_queues())
        return;

    fd_set rdfds, wrfds;
    FD_ZERO(&rdfds);
    FD_ZERO(&wrfds);
    int max_fd = -1;
    walking_handlers = 1;
    for (AioHandler *node = first_aio_handler; node; node = node->next) {
        // A handler that says nothing is pending is not waited for.
        if (node->io_flush && !node->io_flush(node->opaque))
            continue;
        if (!node->deleted && node->io_read) {
            FD_SET(node->fd, &rdfds);
            max_fd = node->fd + 1 > max_fd ? node->fd + 1 : max_fd;
        }
        if (!node->deleted && node->io_write) {
            FD_SET(node->fd, &wrfds);
            max_fd = node->fd + 1 > max_fd ? node->fd + 1 : max_fd;
        }
    }
    walking_handlers = 0;
    if (max_fd == -1)
        return;

    int ret = select(max_fd, &rdfds, &wrfds, nullptr, nullptr);
    if (ret == -1)
        return;
    if (ret > 0) {
        walking_handlers = 1;
        for (AioHandler *node = first_aio_handler; node; node = node->next) {
            if (!node->deleted && FD_ISSET(node->fd, &rdfds) && node->io_read)
                node->io_read(node->opaque);
            if (!node->deleted && FD_ISSET(node->fd, &wrfds) && node->io_write)
                node->io_write(node->opaque);
        }
        walking_handlers = 0;
        free_deleted_handlers();
    }
}

void aio_drain_all(void)
{
    int ret;
    do {
        aio_wait();
        ret = 0;
        for (AioHandler *node = first_aio_handler; node; node = node->next)
            if (node->io_flush)
                ret |= node->io_flush(node->opaque);
        // Bottom halves may still be holding completions (the emulated requests).
        if (bh_run_pending())
            ret |= 1;
    } while (ret > 0);
}
