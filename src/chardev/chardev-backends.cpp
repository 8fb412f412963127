// Character device back-ends: descriptors (file, pipe, tty, stdio), TCP/UNIX sockets with telnet
// and descriptor passing, UDP, pseudo-terminals, host parallel ports and the serial mouse.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "chardev/chardev-host.h"
#include "chardev/chardev-outq.h"
#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/option.h"
#include "core/osdep.h"
#include "core/settings.h"
#include "core/sockets.h"
#include "core/timer.h"

// Builds one CharDevice per back-end: an opener gets the host resource, hangs its driver record on
// chr->opaque and fills in the callbacks. Input is pulled: a poll callback asks the front-end how
// much it can take and keeps the answer in the record, and the read callback then fetches no more
// than that and delivers it. Descriptor, socket and pseudo-terminal output passes through a
// ChrOutQueue, and a flush handler is registered only while that queue holds bytes. The close
// callbacks unregister handlers before the record goes, because handlers reach the record through
// the device.
constexpr int READ_BUF_LEN = 4096;

// Nothing checks T against the record the opener stored, so each callback must name the type its
// own opener allocated. After a close callback opaque is null, and the result must not be
// dereferenced.
template <typename T>
static T *private_of(CharDevice *chr)
{
    return static_cast<T *>(chr->opaque);
}

// For event-loop and timer callbacks, whose opaque argument is the CharDevice and not the driver
// record: it takes two steps, device first, then the record behind it.
template <typename T>
static T *private_of(void *opaque)
{
    return static_cast<T *>(static_cast<CharDevice *>(opaque)->opaque);
}

// A signal arriving during open makes it fail with EINTR although nothing is wrong with the path,
// so only that error is tried again. Any other failure returns a negative descriptor with errno
// set. mode matters only with O_CREAT.
static int open_retry(const char *path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = open_cloexec(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// ---- descriptor back-end ----

// Output goes to a non-blocking descriptor through a queue: a reader that does not read (a pipe
// nobody drains, a terminal on hold) never holds the main loop, and what passes the queue's
// bound is dropped and counted, so the guest writing to its console goes on.
struct FdCharDriver {
    int fd_in, fd_out;
    int max_size;            // what the front-end accepted at the last poll
    bool reading = false;    // the front-end asked for input
    bool own_fd_out = false; // fd_out is a descriptor of our own, closed with the device
    ChrOutQueue out;
};

// Names the device in the queue's messages: the label if there is one, else the filename, else
// "?", so the result is never null.
static const char *chr_name(const CharDevice *chr)
{
    return chr->label ? chr->label : chr->filename ? chr->filename : "?";
}

static int fdchr_read_poll(void *opaque);
static void fdchr_read(void *opaque);
static void fdchr_flush(void *opaque);

static bool display_disabled() { return settings.display_type == DT_NOGRAPHIC; }

// Descriptor 0 under a disabled display is read by the stdio back-end's own handlers.
static bool fd_is_stdio_owned(int fd) { return fd == 0 && display_disabled(); }

// Recomputes the registrations from the present state, so it can be called after any change to
// reading or to the queue. Until the front-end asks for input, only the output side is watched.
static void fdchr_set_handlers(CharDevice *chr)
{
    FdCharDriver *s = private_of<FdCharDriver>(chr);
    FdOperation flush = s->out.empty() ? nullptr : fdchr_flush;
    bool read_here = s->reading && s->fd_in >= 0 && !fd_is_stdio_owned(s->fd_in);
    // A tty uses one descriptor for both directions, so one registration has to carry the read and
    // the flush handler together; a separate call for output on the same descriptor would pass a
    // null read handler.
    if (read_here && s->fd_in == s->fd_out) {
        fd_handler_set_polled(s->fd_in, fdchr_read_poll, fdchr_read, flush, chr);
        return;
    }
    if (read_here)
        fd_handler_set_polled(s->fd_in, fdchr_read_poll, fdchr_read, nullptr, chr);
    // Reached for separate descriptors, and for a shared one that is not being read. With an empty
    // queue flush is null, so a writable descriptor does not keep waking the loop for nothing.
    if (s->fd_out >= 0 && (s->fd_out != s->fd_in || !read_here))
        fd_handler_set(s->fd_out, nullptr, flush, chr);
}

// Output through a queue to a non-blocking descriptor, for the back-ends whose peer is never let
// go; set_handlers watches the descriptor for room while the queue holds bytes.
using ChrSetHandlers = void (*)(CharDevice *chr);

// Handlers change only when the queue goes from empty to holding bytes or back. If 100 bytes
// arrive and the descriptor takes 60, the remaining 40 turn the flush handler on; further writes
// while bytes still wait leave the registration alone.
static void queued_write(CharDevice *chr, ChrOutQueue *q, int fd, const uint8_t *buf, int len,
                         ChrSetHandlers set_handlers)
{
    bool was_empty = q->empty();
    chr_outq_write_lossy(q, fd, chr_name(chr), buf, size_t(len));
    if (was_empty != q->empty())
        set_handlers(chr);
}

// Runs when the descriptor has room. Once the last byte is out, set_handlers is called again to
// take the flush handler off.
static void queued_flush(CharDevice *chr, ChrOutQueue *q, int fd, ChrSetHandlers set_handlers)
{
    chr_outq_flush_lossy(q, fd, chr_name(chr));
    if (q->empty())
        set_handlers(chr);
}

static void fdchr_flush(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    FdCharDriver *s = private_of<FdCharDriver>(chr);
    queued_flush(chr, &s->out, s->fd_out, fdchr_set_handlers);
}

// Reports the full length even if the queue kept or dropped part of it, so the front-end does not
// offer the same bytes again. A device without an output descriptor swallows everything.
static int fdchr_write(CharDevice *chr, const uint8_t *buf, int len)
{
    FdCharDriver *s = private_of<FdCharDriver>(chr);
    if (s->fd_out >= 0 && len > 0)
        queued_write(chr, &s->out, s->fd_out, buf, len, fdchr_set_handlers);
    return len;
}

// The answer is kept in max_size because fdchr_read, called after it, uses it as its limit. A
// result of 0 leaves the input unread in the host descriptor.
static int fdchr_read_poll(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    FdCharDriver *s = private_of<FdCharDriver>(chr);
    s->max_size = chardev_can_read(chr);
    return s->max_size;
}

static void fdchr_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    FdCharDriver *s = private_of<FdCharDriver>(chr);
    // Bounded by both the front-end and the stack buffer: if the front-end accepts 10000 bytes,
    // 4096 are read now and the rest on later rounds.
    int len = s->max_size < READ_BUF_LEN ? s->max_size : READ_BUF_LEN;
    if (len == 0)
        return;
    uint8_t buf[READ_BUF_LEN];
    ssize_t size = read(s->fd_in, buf, len);
    // End of input. The handler has to go, since a descriptor at its end stays readable and would
    // call back without pause. A negative size, such as EAGAIN, falls through and is simply tried
    // again at the next round.
    if (size == 0) {
        fd_handler_set(s->fd_in, nullptr, nullptr, nullptr);
        chardev_event(chr, CHR_EVENT_CLOSED);
        return;
    }
    if (size > 0)
        chardev_deliver_input(chr, buf, (int)size);
}

// The front-end calls this once it is ready for input; until then reading is false and the host
// descriptor is not read.
static void fdchr_update_read_handler(CharDevice *chr)
{
    private_of<FdCharDriver>(chr)->reading = true;
    fdchr_set_handlers(chr);
}

// Handlers are removed first because they would use the record deleted below. Descriptor 0 is left
// to stdio_close when the stdio handlers own it. The closed event comes last, when opaque is
// already null.
static void fdchr_close(CharDevice *chr)
{
    FdCharDriver *s = private_of<FdCharDriver>(chr);
    if (s->fd_in >= 0 && !fd_is_stdio_owned(s->fd_in))
        fd_handler_set(s->fd_in, nullptr, nullptr, nullptr);
    if (s->fd_out >= 0 && s->fd_out != s->fd_in)
        fd_handler_set(s->fd_out, nullptr, nullptr, nullptr);
    if (s->own_fd_out)
        close(s->fd_out);
    delete s;
    chr->opaque = nullptr;
    chardev_event(chr, CHR_EVENT_CLOSED);
}

static int pty_write(CharDevice *chr, const uint8_t *buf, int len);
static ChrOutQueue *pty_output(CharDevice *chr, int *fd);

// Output still queued when the process ends goes out while its reader takes it, for a bounded
// time: a console's last lines are not lost to a reader a little behind, and one that never
// reads holds the end no longer than this.
constexpr int64_t EXIT_DRAIN_MS = 10000;

// The deadline is computed once before the loop and handed to every queue, so several stalled
// readers share the ten seconds instead of adding up to ten each.
static void chardev_drain_at_exit()
{
    int64_t deadline = chr_outq_now_ms() + EXIT_DRAIN_MS;
    for (CharDevice *chr = chardev_first(); chr; chr = chr->next) {
        if (!chr->opaque)
            continue;
        // The write callback tells which record type sits behind opaque, which makes the cast
        // valid. stdio and tty devices keep fdchr_write and are drained here too; a back-end that
        // replaces chr_write would drop out of this loop.
        if (chr->chr_write == fdchr_write) {
            FdCharDriver *s = private_of<FdCharDriver>(chr);
            chr_outq_drain(&s->out, s->fd_out, deadline);
        } else if (chr->chr_write == pty_write) {
            int fd;
            ChrOutQueue *q = pty_output(chr, &fd);
            chr_outq_drain(q, fd, deadline);
        }
    }
}

// Called by every opener whose output is drained at exit. The flag keeps the handler registered
// once however many devices are opened.
static void chardev_drain_at_exit_once()
{
    static bool registered;
    if (!registered) {
        registered = true;
        atexit(chardev_drain_at_exit);
    }
}

// Common constructor for the file, pipe, tty and stdio back-ends. Either descriptor may be -1 for
// a direction that does not exist. Only the output side is made non-blocking here; callers adjust
// the returned device afterwards, for example by replacing chr_close.
CharDevice *fdchr_open(int fd_in, int fd_out)
{
    chardev_drain_at_exit_once();
    CharDevice *chr = chardev_new();
    auto *s = new FdCharDriver{};
    s->fd_in = fd_in;
    s->fd_out = fd_out;
    if (fd_out >= 0)
        fd_set_nonblocking(fd_out);
    chr->opaque = s;
    chr->chr_write = fdchr_write;
    chr->chr_update_read_handler = fdchr_update_read_handler;
    chr->chr_close = fdchr_close;
    chardev_schedule_opened_event(chr);
    return chr;
}

CharDevice *file_chardev_open(OptionSet *opts)
{
    const char *path = orva_opt_get(opts, "path");
    if (!path)
        return nullptr;
    // An existing file is emptied at open. The device is output only, hence the -1 for input
    // below.
    int fd = open_retry(path, O_WRONLY | O_TRUNC | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    return fdchr_open(-1, fd);
}

CharDevice *pipe_chardev_open(OptionSet *opts)
{
    const char *path = orva_opt_get(opts, "path");
    if (!path) {
        fprintf(stderr, "chardev: pipe: no filename given\n");
        return nullptr;
    }
    // The longest path that can use the pair has 251 characters: with ".out" and the terminating
    // zero it fills 256 bytes. At 252 the ".in" name still fits but the ".out" name does not, so
    // neither is opened.
    char in[256], out[256];
    // Names that do not fit are not tried at all: cut to fit they would name some other file.
    bool fit = snprintf(in, sizeof(in), "%s.in", path) < (int)sizeof(in) &&
               snprintf(out, sizeof(out), "%s.out", path) < (int)sizeof(out);
    // On Linux, opening a FIFO read-write does not wait for a peer, and since the process itself
    // holds a writing end, no end of input is seen when the other side leaves.
    int fd_in = fit ? open_retry(in, O_RDWR) : -1;
    int fd_out = fit ? open_retry(out, O_RDWR) : -1;
    // The pair is used only if both names opened. Half a pair is closed again, and the plain path
    // then serves both directions through one descriptor.
    if (fd_in < 0 || fd_out < 0) {
        if (fd_in >= 0)
            close(fd_in);
        if (fd_out >= 0)
            close(fd_out);
        fd_in = fd_out = open_retry(path, O_RDWR);
        if (fd_in < 0)
            return nullptr;
    }
    return fdchr_open(fd_in, fd_out);
}

// ---- host serial lines ----

int tty_serial_rate(int speed)
{
    static const int rates[] = {50,     75,     110,    134,    150,     200,     300,     600,
                                1200,   1800,   2400,   4800,   9600,    19200,   38400,   57600,
                                115200, 230400, 460800, 500000, 576000,  921600,  1000000, 1152000,
                                1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    int v = speed * 10 / 11;   // some tolerance, so a rate slightly above a standard one keeps it
    for (int r : rates)
        if (v <= r)
            return r;
    return 115200;
}

// Termios wants its own constants, not the plain numbers. Every rate in the table of
// tty_serial_rate has a case here; one added only there would silently run at 115200.
static speed_t speed_constant(int rate)
{
    switch (rate) {
#define RATE(n) case n: return B##n;
        RATE(50) RATE(75) RATE(110) RATE(134) RATE(150) RATE(200) RATE(300) RATE(600) RATE(1200)
        RATE(1800) RATE(2400) RATE(4800) RATE(9600) RATE(19200) RATE(38400) RATE(57600) RATE(115200)
        RATE(230400) RATE(460800) RATE(500000) RATE(576000) RATE(921600) RATE(1000000) RATE(1152000)
        RATE(1500000) RATE(2000000) RATE(2500000) RATE(3000000) RATE(3500000) RATE(4000000)
#undef RATE
    default:
        return B115200;
    }
}

// Starts from the line's current settings and changes only the listed flags. Returns -1 if fd is
// not a terminal, otherwise the result of tcsetattr. Any data_bits other than 5, 6 or 7 means 8,
// and any parity other than 'E' or 'O' means none.
int tty_serial_configure(int fd, int speed, int parity, int data_bits, int stop_bits)
{
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0)
        return -1;
    speed_t spd = speed_constant(tty_serial_rate(speed));
    cfsetispeed(&tty, spd);
    cfsetospeed(&tty, spd);
    // Input must reach the guest byte for byte: no CR/NL translation, no stripping to seven bits,
    // no XON/XOFF handling, and below no echo, line editing or signal characters.
    tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_oflag |= OPOST;
    tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
    // The size, parity and stop-bit fields are cleared first, because the code below only sets
    // bits; without this a change from 8E2 to 8N1 would keep the old parity and second stop bit.
    tty.c_cflag &= ~(CSIZE | PARENB | PARODD | CRTSCTS | CSTOPB);
    switch (data_bits) {
    case 5:
        tty.c_cflag |= CS5;
        break;
    case 6:
        tty.c_cflag |= CS6;
        break;
    case 7:
        tty.c_cflag |= CS7;
        break;
    default:
        tty.c_cflag |= CS8;
        break;
    }
    // PARENB turns parity on and gives even; PARODD only selects odd in addition, so it is useless
    // without PARENB.
    if (parity == 'E')
        tty.c_cflag |= PARENB;
    else if (parity == 'O')
        tty.c_cflag |= PARENB | PARODD;
    if (stop_bits == 2)
        tty.c_cflag |= CSTOPB;
    return tcsetattr(fd, TCSANOW, &tty);
}

static constexpr int TIOCM_SIX = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_RI | TIOCM_DSR;
// The guest-side modem bits are passed to the host without translation, which is correct only
// while both sets have equal values; the build stops if they ever differ.
static_assert(CHR_TIOCM_DTR == TIOCM_DTR && CHR_TIOCM_RTS == TIOCM_RTS && CHR_TIOCM_CTS == TIOCM_CTS &&
              CHR_TIOCM_CAR == TIOCM_CAR && CHR_TIOCM_RI == TIOCM_RI && CHR_TIOCM_DSR == TIOCM_DSR);

static int tty_serial_ioctl(CharDevice *chr, int cmd, void *arg)
{
    int fd = private_of<FdCharDriver>(chr)->fd_in;
    switch (cmd) {
    case CHR_IOCTL_SERIAL_SET_PARAMS: {
        auto *p = static_cast<SerialSetParams *>(arg);
        tty_serial_configure(fd, p->speed, p->parity, p->data_bits, p->stop_bits);
        return 0;
    }
    // tcsendbreak starts and ends the break by itself, so only a nonzero argument acts, and
    // clearing the break needs no work.
    case CHR_IOCTL_SERIAL_SET_BREAK:
        if (*static_cast<int *>(arg))
            tcsendbreak(fd, 1);
        return 0;
    case CHR_IOCTL_SERIAL_SET_TIOCM: {
        int sarg = *static_cast<int *>(arg);
        int targ = 0;
        // The present lines are read first so that bits outside the six known ones go back
        // unchanged; only those six come from the guest.
        ioctl(fd, TIOCMGET, &targ);
        targ = (targ & ~TIOCM_SIX) | (sarg & TIOCM_SIX);
        ioctl(fd, TIOCMSET, &targ);
        return 0;
    }
    case CHR_IOCTL_SERIAL_GET_TIOCM: {
        int sarg = 0;
        ioctl(fd, TIOCMGET, &sarg);
        *static_cast<int *>(arg) = sarg & TIOCM_SIX;
        return 0;
    }
    default:
        return -95;
    }
}

// The line starts at 115200 baud, 8N1, until the guest sets its own parameters through
// tty_serial_ioctl. O_NONBLOCK keeps the open from waiting for a carrier on a line with nothing
// attached.
CharDevice *tty_chardev_open(OptionSet *opts)
{
    const char *path = orva_opt_get(opts, "path");
    if (!path)
        return nullptr;
    int fd = open_retry(path, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    tty_serial_configure(fd, 115200, 'N', 8, 1);
    CharDevice *chr = fdchr_open(fd, fd);
    chr->chr_ioctl = tty_serial_ioctl;
    return chr;
}

// ---- the process's terminal ----

namespace {
// State of the single stdio device. The saved terminal settings sit outside the driver record
// because the exit handler needs them without a device pointer, possibly after the record is gone.
int stdio_nb_clients;
struct termios stdio_saved_tty;
int stdio_saved_flags;
bool stdio_have_saved;
uint8_t stdio_pending_byte;
bool stdio_pending;
bool stdio_atexit_done;
CharDevice *stdio_chr;
} // namespace

// Runs both from stdio_close and at process exit. It does nothing until settings were saved, and
// repeating it is harmless because it writes the same saved values.
static void stdio_restore_terminal()
{
    if (!stdio_have_saved)
        return;
    tcsetattr(0, TCSANOW, &stdio_saved_tty);
    fcntl(0, F_SETFL, stdio_saved_flags);
}

// Delivers a parked byte as soon as the front-end has room, then allows one byte to be read even
// if the front-end is full. While a byte stays parked the answer is 0, so there is never more than
// one to hold.
static int stdio_read_poll(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    if (stdio_pending && chardev_can_read(chr) > 0) {
        chardev_deliver_input(chr, &stdio_pending_byte, 1);
        stdio_pending = false;
    }
    return stdio_pending ? 0 : 1;
}

static void stdio_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    uint8_t byte;
    ssize_t size = read(0, &byte, 1);
    if (size == 0) {
        fd_handler_set(0, nullptr, nullptr, nullptr);
        chardev_event(chr, CHR_EVENT_CLOSED);
        return;
    }
    if (size > 0) {
        // The front-end may be full, since the poll does not require room. With a full front-end,
        // a typed 'a' is parked, the poll then answers 0, and the first poll that finds room hands
        // 'a' over before anything newer is read.
        if (chardev_can_read(chr) > 0) {
            chardev_deliver_input(chr, &byte, 1);
        } else if (!stdio_pending) {
            stdio_pending_byte = byte;
            stdio_pending = true;
        }
    }
}

// Lowering the count lets another stdio device be opened later. fdchr_close must come last, as it
// deletes the driver record and reports the closing.
static void stdio_close(CharDevice *chr)
{
    stdio_restore_terminal();
    stdio_nb_clients--;
    stdio_chr = nullptr;
    fd_handler_set(0, nullptr, nullptr, nullptr);
    fdchr_close(chr);
}

static void stdio_setup_terminal(bool allow_signals)
{
    struct termios tty;
    if (tcgetattr(0, &tty) == 0) {
        // Settings and flags are saved before either is changed; saving after fd_set_nonblocking
        // would leave the shell with a non-blocking standard input when the process ends.
        stdio_saved_tty = tty;
        stdio_saved_flags = fcntl(0, F_GETFL);
        stdio_have_saved = true;
        tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        tty.c_oflag |= OPOST;
        tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
        if (!allow_signals)
            tty.c_lflag &= ~ISIG;
        tty.c_cflag &= ~(CSIZE | PARENB);
        tty.c_cflag |= CS8;
        // A read returns as soon as one byte is there, with no timer.
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &tty);
    }
    if (!stdio_atexit_done) {
        atexit(stdio_restore_terminal);
        stdio_atexit_done = true;
    }
    fd_set_nonblocking(0);
}

// The guest's output goes to a description of standard output of its own where one opens (a
// pipe or a terminal, through /proc): made non-blocking, it leaves blocking the process's own
// standard error, which often shares standard output's description.
static int stdio_output_fd()
{
    struct stat st;
    // Regular files are left out because a fresh description starts at offset 0 and would write
    // over what standard output already put in the file. For those, and where the open fails,
    // descriptor 1 itself is used.
    if (fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        int fd = open_retry("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0)
            return fd;
    }
    return 1;
}

CharDevice *stdio_chardev_open(OptionSet *opts)
{
    // One terminal, one owner: a second device would fight the first for every input byte.
    if (stdio_nb_clients >= 1) {
        fprintf(stderr, "chardev: stdio is already in use by another character device\n");
        errno = EBUSY;
        return nullptr;
    }
    int out = stdio_output_fd();
    CharDevice *chr = fdchr_open(0, out);
    // Descriptor 1 belongs to the process and must stay open after the device is closed; only one
    // opened by stdio_output_fd is closed with it.
    private_of<FdCharDriver>(chr)->own_fd_out = out != 1;
    chr->chr_close = stdio_close;
    // These handlers read a byte at a time. With a display enabled, fd_is_stdio_owned is false for
    // descriptor 0, and fdchr_update_read_handler later puts the ordinary fdchr_read handlers in
    // their place.
    fd_handler_set_polled(0, stdio_read_poll, stdio_read, nullptr, chr);
    stdio_nb_clients++;
    stdio_chr = chr;
    // Ctrl-C goes to the guest when there is no display to stop the emulator from.
    stdio_setup_terminal(orva_opt_get_bool(opts, "signal", !display_disabled()));
    return chr;
}

// ---- TCP and UNIX sockets ----

struct SocketCharDriver {
    int fd = -1;          // connection, -1 none
    int listen_fd = -1;   // -1 none
    int connected = 0;
    int max_size = 0;
    int telnet_state = 0;   // 0 off, 1 data, 2 after IAC, 3 inside a three-byte command
    int do_nodelay = 0;
    int is_unix = 0;
    int msgfd = -1;         // descriptor passed with the last message, -1 none
    ChrOutQueue out;        // what the peer has not taken yet
    bool dropping = false;  // the peer let its output pass the queue's bound: it goes at the next read
};

static void socket_set_nodelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Removes telnet commands in place and returns the number of data bytes left; j never passes i, so
// no unread byte is overwritten. For ff fb 01 41 the states run 1, 2, 3, 1 and only 41 remains,
// giving 1. The state lives in the caller, so a command split between two reads is still
// recognised.
int telnet_filter(CharDevice *chr, int *state, uint8_t *buf, int len)
{
    int j = 0;
    for (int i = 0; i < len; i++) {
        uint8_t c = buf[i];
        switch (*state) {
        case 1:
            if (c == 0xff)
                *state = 2;
            else
                buf[j++] = c;
            break;
        case 2:
            if (c == 0xff) {
                buf[j++] = c;   // an escaped 0xff is data
                *state = 1;
            } else if (c == 0xf3) {
                chardev_event(chr, CHR_EVENT_BREAK);
                *state = 1;
            } else {
                *state = 3;     // WILL/WONT/DO/DONT and their option byte
            }
            break;
        default:
            *state = 1;
            break;
        }
    }
    return j;
}

static int tcp_chr_read_poll(void *opaque);
static void tcp_chr_read(void *opaque);
static void tcp_chr_accept(void *opaque);

// Output the peer has not taken waits in the queue, written when the socket becomes writable.
static void tcp_chr_flush(void *opaque);

static void tcp_chr_set_handlers(CharDevice *chr)
{
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    fd_handler_set_polled(s->fd, tcp_chr_read_poll, tcp_chr_read, s->out.empty() ? nullptr : tcp_chr_flush, chr);
}

// A peer that fails or lets its output pass the bound is let go: the socket is shut down, and
// the next read (from the main loop, not from inside the writer) sees its end as a disconnect.
static void tcp_chr_drop(SocketCharDriver *s)
{
    s->dropping = true;
    chr_outq_clear(&s->out);
    shutdown(s->fd, SHUT_RDWR);
}

// The handlers are set again in every case: the queue may have run empty, either by being written
// out or by being cleared in a drop, and the flush handler must then go.
static void tcp_chr_flush(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    if (chr_outq_flush(&s->out, s->fd) < 0)
        tcp_chr_drop(s);
    tcp_chr_set_handlers(chr);
}

// Always claims the whole length. Without a peer, or with one being dropped, the bytes are
// discarded, so a guest writing to an unconnected port does not stall.
static int tcp_chr_write(CharDevice *chr, const uint8_t *buf, int len)
{
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    if (!s->connected || s->dropping)
        return len;   // nobody to hear it
    bool was_empty = s->out.empty();
    if (chr_outq_write(&s->out, s->fd, buf, size_t(len)) < 0)
        tcp_chr_drop(s);
    if (was_empty != s->out.empty())
        tcp_chr_set_handlers(chr);
    return len;
}

// While its output waits past the pause mark the peer's input stays unread; a peer being let
// go is read at once, so its end is seen.
static int tcp_chr_read_poll(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    if (!s->connected)
        return 0;
    if (s->dropping)
        return READ_BUF_LEN;
    if (s->out.full())
        return 0;
    s->max_size = chardev_can_read(chr);
    return s->max_size;
}

// Keeps at most one descriptor and owns it. Should a message bring another while one is held, the
// older is closed so that it does not leak. Only control messages carrying exactly one descriptor
// are taken.
static void tcp_take_passed_fds(SocketCharDriver *s, msghdr *msg)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
            continue;
        int fd;
        memcpy(&fd, CMSG_DATA(c), sizeof(fd));
        if (fd < 0)
            continue;
        if (s->msgfd != -1)
            close(s->msgfd);
        s->msgfd = fd;
    }
}

static void tcp_chr_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    // A dropping connection is read even if the last poll left max_size at 0, since this read is
    // what completes the disconnect.
    if (!s->connected || (s->max_size <= 0 && !s->dropping))
        return;
    int len = s->dropping || s->max_size >= READ_BUF_LEN ? READ_BUF_LEN : s->max_size;
    uint8_t buf[READ_BUF_LEN];
    iovec iov = {buf, (size_t)len};
    // The union gives the control buffer the alignment of cmsghdr that the CMSG macros need; a
    // bare char array would not guarantee it.
    union {
        cmsghdr align;
        char control[CMSG_SPACE(sizeof(int))];
    } cmsg;
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cmsg.control;
    msg.msg_controllen = sizeof(cmsg.control);
    // Received descriptors are close-on-exec from the start.
    ssize_t size = recvmsg(s->fd, &msg, MSG_CMSG_CLOEXEC);
    if (size > 0 && s->is_unix)
        tcp_take_passed_fds(s, &msg);
    // Any outcome except an interrupted call counts as the end for a dropped peer, including
    // EAGAIN and bytes it had already sent. After EINTR the next round reads again.
    if (s->dropping && size != 0 && !(size < 0 && errno == EINTR))
        size = 0;   // what a dropped peer still sent is not served
    if (size == 0) {
        s->connected = 0;
        s->dropping = false;
        chr_outq_clear(&s->out);
        // A server goes back to listening, which tcp_chr_accept had switched off; a client has no
        // listener and stays disconnected.
        if (s->listen_fd >= 0)
            fd_handler_set(s->listen_fd, tcp_chr_accept, nullptr, chr);
        // The handler is removed before the close, because the number may be handed out again for
        // an unrelated descriptor that would then inherit it.
        fd_handler_set(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
        chardev_event(chr, CHR_EVENT_CLOSED);
    } else if (size > 0) {
        int n = (int)size;
        // Filtering may leave nothing, as when a read holds only telnet commands; the front-end is
        // not called for 0 bytes.
        if (s->telnet_state)
            n = telnet_filter(chr, &s->telnet_state, buf, n);
        if (n > 0)
            chardev_deliver_input(chr, buf, n);
        // The passed descriptor is valid only while the input that came with it is being
        // delivered. A front-end that wants to keep it must duplicate it within that call.
        if (s->msgfd != -1) {
            close(s->msgfd);
            s->msgfd = -1;
        }
    }
}

// Shared by client and server. The socket must already be in s->fd, because tcp_chr_set_handlers
// registers that descriptor.
static void tcp_chr_connect(CharDevice *chr)
{
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    s->connected = 1;
    tcp_chr_set_handlers(chr);
    chardev_schedule_opened_event(chr);
}

// Runs from the event loop, or directly from socket_chardev_open when the opener waits. Only EINTR
// is retried; any other error returns with the listener still watched.
static void tcp_chr_accept(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    int fd;
    for (;;) {
        fd = accept_cloexec(s->listen_fd, nullptr, nullptr);
        if (fd >= 0)
            break;
        if (errno != EINTR)
            return;
    }
    // Sent directly, before s->fd is set, so no device output can get ahead of it on the new
    // connection.
    if (s->telnet_state) {
        static const uint8_t negotiation[] = {0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03, 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00};
        // A fresh connection's buffer has room for these; nothing waits on the peer.
        (void)!send(fd, negotiation, sizeof(negotiation), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    fd_set_nonblocking(fd);
    if (s->do_nodelay)
        socket_set_nodelay(fd);
    s->fd = fd;
    // One client at a time: the listener is not watched again until tcp_chr_read sees this
    // connection end.
    fd_handler_set(s->listen_fd, nullptr, nullptr, nullptr);
    tcp_chr_connect(chr);
}

// Lends the descriptor without giving it away; tcp_chr_read or tcp_chr_close still closes it. The
// result is -1 when none came with the current input.
static int tcp_chr_get_msgfd(CharDevice *chr) { return private_of<SocketCharDriver>(chr)->msgfd; }

static void tcp_chr_close(CharDevice *chr)
{
    SocketCharDriver *s = private_of<SocketCharDriver>(chr);
    if (s->fd >= 0) {
        fd_handler_set(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
    }
    if (s->listen_fd >= 0) {
        fd_handler_set(s->listen_fd, nullptr, nullptr, nullptr);
        close(s->listen_fd);
    }
    if (s->msgfd >= 0)
        close(s->msgfd);
    delete s;
    chr->opaque = nullptr;
    chardev_event(chr, CHR_EVENT_CLOSED);
}

CharDevice *socket_chardev_open(OptionSet *opts)
{
    bool is_listen = orva_opt_get_bool(opts, "server", 0);
    bool is_waitconnect = orva_opt_get_bool(opts, "wait", 1);
    bool is_telnet = orva_opt_get_bool(opts, "telnet", 0);
    bool do_nodelay = !orva_opt_get_bool(opts, "delay", 1);
    bool is_unix = orva_opt_get(opts, "path") != nullptr;
    if (!is_listen)
        is_waitconnect = false;

    int fd;
    if (is_unix)
        fd = is_listen ? unix_listen_opts(opts) : unix_connect_opts(opts);
    else
        fd = is_listen ? inet_listen_opts(opts, 0) : inet_connect_opts(opts);
    if (fd < 0)
        return nullptr;
    // A waiting server keeps a blocking listener so that the direct tcp_chr_accept below really
    // waits for the first client. It is made non-blocking right after that.
    if (!is_waitconnect)
        fd_set_nonblocking(fd);

    CharDevice *chr = chardev_new();
    auto *s = new SocketCharDriver;
    s->is_unix = is_unix;
    s->do_nodelay = do_nodelay && !is_unix;
    chr->opaque = s;
    chr->chr_write = tcp_chr_write;
    chr->chr_close = tcp_chr_close;
    chr->get_msgfd = tcp_chr_get_msgfd;

    if (is_listen) {
        s->listen_fd = fd;
        fd_handler_set(s->listen_fd, tcp_chr_accept, nullptr, chr);
        // State 1 turns on both the filter in tcp_chr_read and the negotiation sent on accept. A
        // client never gets it and passes its bytes through unfiltered.
        if (is_telnet)
            s->telnet_state = 1;
    } else {
        s->connected = 1;
        s->fd = fd;
        socket_set_nodelay(fd);
        tcp_chr_connect(chr);
    }

    char name[256];
    if (is_unix)
        snprintf(name, sizeof(name), "unix:%s%s", orva_opt_get(opts, "path"), is_listen ? ",server" : "");
    else
        snprintf(name, sizeof(name), is_telnet ? "telnet:%s:%s%s" : "tcp:%s:%s%s", orva_opt_get(opts, "host"),
                 orva_opt_get(opts, "port"), is_listen ? ",server" : "");
    chr->filename = str_dup(name);

    // The name has to be set before this point, since the message prints it. The flush makes the
    // message visible before the accept blocks.
    if (is_listen && is_waitconnect) {
        printf("ORVA waiting for connection on: %s\n", chr->filename);
        fflush(stdout);
        tcp_chr_accept(chr);
        fd_set_nonblocking(s->listen_fd);
    }
    return chr;
}

// ---- UDP ----

struct UdpCharDriver {
    int fd;
    uint8_t buf[READ_BUF_LEN];
    int bufcnt;
    int bufptr;
    int max_size;
};

// Each write becomes one datagram with no queue behind it, and the result of send goes back as it
// is, so a failure shows as -1.
static int udp_chr_write(CharDevice *chr, const uint8_t *buf, int len)
{
    return (int)send(private_of<UdpCharDriver>(chr)->fd, buf, len, 0);
}

static int udp_chr_read_poll(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    UdpCharDriver *s = private_of<UdpCharDriver>(chr);
    s->max_size = chardev_can_read(chr);
    // What the last datagram left over goes out byte by byte while the front-end takes it.
    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        chardev_deliver_input(chr, &s->buf[s->bufptr], 1);
        s->bufptr++;
        s->max_size = chardev_can_read(chr);
    }
    // The result is above 0 only after the leftovers are used up, so udp_chr_read cannot overwrite
    // bytes still owed to the front-end.
    return s->max_size;
}

static void udp_chr_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    UdpCharDriver *s = private_of<UdpCharDriver>(chr);
    if (s->max_size == 0)
        return;
    // The whole buffer is offered regardless of max_size, because recv discards whatever part of a
    // datagram does not fit. If 10 bytes arrive and the front-end takes 4, bufptr stops at 4 and
    // the poll delivers the other 6 later.
    ssize_t n = recv(s->fd, s->buf, sizeof(s->buf), 0);
    s->bufcnt = (int)(n < 0 ? 0 : n);
    // Marks the buffer empty first, so an error or an empty datagram leaves nothing to deliver.
    s->bufptr = s->bufcnt;
    if (s->bufcnt <= 0)
        return;
    s->bufptr = 0;
    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        chardev_deliver_input(chr, &s->buf[s->bufptr], 1);
        s->bufptr++;
        s->max_size = chardev_can_read(chr);
    }
}

static void udp_chr_update_read_handler(CharDevice *chr)
{
    fd_handler_set_polled(private_of<UdpCharDriver>(chr)->fd, udp_chr_read_poll, udp_chr_read, nullptr, chr);
}

static void udp_chr_close(CharDevice *chr)
{
    UdpCharDriver *s = private_of<UdpCharDriver>(chr);
    fd_handler_set(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    mem_free(s);
    chr->opaque = nullptr;
    chardev_event(chr, CHR_EVENT_CLOSED);
}

CharDevice *udp_chardev_open(OptionSet *opts)
{
    int fd = inet_dgram_opts(opts);
    if (fd < 0) {
        fprintf(stderr, "inet_dgram_opts failed\n");
        return nullptr;
    }
    CharDevice *chr = chardev_new();
    auto *s = static_cast<UdpCharDriver *>(mem_alloc_zeroed(sizeof(UdpCharDriver)));
    s->fd = fd;
    chr->opaque = s;
    chr->chr_write = udp_chr_write;
    chr->chr_update_read_handler = udp_chr_update_read_handler;
    chr->chr_close = udp_chr_close;
    return chr;
}

// ---- pseudo-terminals ----

struct PtyCharDriver {
    int fd;          // master
    int connected;
    int polling;
    int read_bytes;
    ClockTimer *timer;
    ChrOutQueue out;   // what the program on the slave has not read yet
};

static void pty_update_read_handler(CharDevice *chr);
static void pty_set_handlers(CharDevice *chr);

// Going down drops queued output, stops watching the master and plans another look. Going up
// schedules the opened event only on the change from 0 to 1, so pty_read may call it for every
// chunk it receives.
static void pty_set_connected(CharDevice *chr, int connected)
{
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    if (!connected) {
        fd_handler_set(s->fd, nullptr, nullptr, nullptr);
        chr_outq_clear(&s->out);   // nobody to hear it
        s->connected = 0;
        s->polling = 0;
        // Look again in a second whether a program opened the slave.
        timer_arm(s->timer, clock_read(rt_clock) + 1000);
    } else {
        if (!s->connected)
            chardev_schedule_opened_event(chr);
        s->connected = 1;
    }
}

static int pty_read_poll(void *opaque);
static void pty_read(void *opaque);

// The master is non-blocking and its output queued: a program that holds the slave without
// reading never holds the main loop.
static void pty_flush(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    queued_flush(chr, &s->out, s->fd, pty_set_handlers);
}

// Gives chardev_drain_at_exit, placed above the definition of PtyCharDriver, the queue and its
// descriptor without needing the type.
static ChrOutQueue *pty_output(CharDevice *chr, int *fd)
{
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    *fd = s->fd;
    return &s->out;
}

static void pty_set_handlers(CharDevice *chr)
{
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    fd_handler_set_polled(s->fd, pty_read_poll, pty_read, s->out.empty() ? nullptr : pty_flush, chr);
}

static int pty_write(CharDevice *chr, const uint8_t *buf, int len)
{
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    // Nothing is queued while no program is known to hold the slave. The 0 tells the caller that
    // no byte was taken, and the probe started here may make a later write succeed.
    if (!s->connected) {
        pty_update_read_handler(chr);   // look whether somebody opened the slave
        return 0;
    }
    if (len > 0)
        queued_write(chr, &s->out, s->fd, buf, len, pty_set_handlers);
    return len;
}

static int pty_read_poll(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    s->read_bytes = chardev_can_read(chr);
    return s->read_bytes;
}

static void pty_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    int len = s->read_bytes < READ_BUF_LEN ? s->read_bytes : READ_BUF_LEN;
    if (len == 0)
        return;
    uint8_t buf[READ_BUF_LEN];
    ssize_t size = read(s->fd, buf, len);
    // On Linux the master reads EIO while no process has the slave open, so this error means a
    // hang-up. Other errors, such as EAGAIN, leave the state as it is.
    if (size == 0 || (size < 0 && errno == EIO)) {
        pty_set_connected(chr, 0);   // no slave open
        return;
    }
    if (size > 0) {
        // Received bytes prove that a program has the slave open, so the device counts as
        // connected without waiting for the timer.
        pty_set_connected(chr, 1);
        chardev_deliver_input(chr, buf, (int)size);
    }
}

static void pty_update_read_handler(CharDevice *chr)
{
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    pty_set_handlers(chr);
    s->polling = 1;
    // A quiet 10 ms (no EIO from the master) means a program holds the slave.
    timer_arm(s->timer, clock_read(rt_clock) + 10);
}

// With no program on the slave: a probe starts, the master reports EIO, polling returns to 0 and
// the timer is set for 1000 ms, after which this function starts the next probe. If 10 ms pass
// without that, polling is still 1 here and the device becomes connected.
static void pty_timer(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    if (s->connected)
        return;
    if (s->polling)
        pty_set_connected(chr, 1);
    else
        pty_update_read_handler(chr);
}

// The timer is cancelled and released before the record goes, since pty_timer would otherwise run
// with a null opaque.
static void pty_close(CharDevice *chr)
{
    PtyCharDriver *s = private_of<PtyCharDriver>(chr);
    fd_handler_set(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    timer_cancel(s->timer);
    timer_release(s->timer);
    delete s;
    chr->opaque = nullptr;
    chardev_event(chr, CHR_EVENT_CLOSED);
}

CharDevice *pty_chardev_open(OptionSet *opts)
{
    int master, slave;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) < 0)
        return nullptr;
    fd_set_cloexec(master);
    fd_set_nonblocking(master);
    struct termios tty;
    if (tcgetattr(slave, &tty) == 0) {
        // Raw mode keeps the terminal layer from echoing or translating the guest's bytes before a
        // program on the slave sets its own modes.
        cfmakeraw(&tty);
        tcsetattr(slave, TCSADRAIN, &tty);
    }
    close(slave);

    chardev_drain_at_exit_once();
    CharDevice *chr = chardev_new();
    auto *s = new PtyCharDriver{};
    s->fd = master;
    chr->opaque = s;
    char filename[300];
    snprintf(filename, sizeof(filename), "pty:%s", name);
    chr->filename = str_dup(filename);
    // Writes the slave's name back into the options, so the caller can find out which terminal was
    // allocated.
    orva_opt_set(opts, "path", name);
    fprintf(stderr, "char device redirected to %s\n", name);
    chr->chr_write = pty_write;
    chr->chr_update_read_handler = pty_update_read_handler;
    chr->chr_close = pty_close;
    s->timer = timer_alloc(rt_clock, pty_timer, chr);
    return chr;
}

// ---- host parallel ports ----

static int host_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
static ssize_t host_read(int fd, void *buf, size_t count) { return read(fd, buf, count); }
static ssize_t host_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }

static constexpr ParportHostOps parport_host_default = {host_ioctl, host_read, host_write};
const ParportHostOps *parport_host = &parport_host_default;

// Replaces the host calls for all parallel ports at once. The table is kept by pointer, so it must
// outlive its use; null brings back the real system calls, and parport_host is therefore never
// null.
void parport_host_ops_set(const ParportHostOps *ops) { parport_host = ops ? ops : &parport_host_default; }

struct ParportCharDriver {
    int fd;
    int mode;
};

// Returns 1 when the port is in the wanted mode and 0 when the host refuses. The last mode set is
// remembered, so a run of transfers in one mode makes a single PPSETMODE call; the record changes
// only after the host accepted.
static int parport_set_mode(ParportCharDriver *s, int mode)
{
    if (s->mode == mode)
        return 1;
    if (parport_host->ioctl(s->fd, PPSETMODE, &mode) < 0)
        return 0;
    s->mode = mode;
    return 1;
}

// Accepts and discards stream output: a parallel port is driven through parport_ioctl, register by
// register.
static int parport_write(CharDevice *, const uint8_t *, int len) { return len; }

static int parport_transfer(ParportCharDriver *s, int mode, ParallelIOArg *parg, bool is_read)
{
    if (!parport_set_mode(s, mode))
        return 0;
    ssize_t n = is_read ? parport_host->read(s->fd, parg->buffer, parg->count)
                        : parport_host->write(s->fd, parg->buffer, parg->count);
    // A transfer shorter than requested counts as a failure, just as an error does; no attempt is
    // made to send or fetch the rest.
    return n == parg->count ? 0 : -5;
}

static int parport_ioctl(CharDevice *chr, int cmd, void *arg)
{
    ParportCharDriver *s = private_of<ParportCharDriver>(chr);
    int fd = s->fd;
    uint8_t b;
    switch (cmd) {
    case CHR_IOCTL_PP_READ_DATA:
        if (parport_host->ioctl(fd, PPRDATA, &b) < 0)
            return -95;
        *static_cast<uint8_t *>(arg) = b;
        return 0;
    case CHR_IOCTL_PP_WRITE_DATA:
        b = *static_cast<uint8_t *>(arg);
        return parport_host->ioctl(fd, PPWDATA, &b) < 0 ? -95 : 0;
    case CHR_IOCTL_PP_READ_CONTROL:
        if (parport_host->ioctl(fd, PPRCONTROL, &b) < 0)
            return -95;
        // The host does not report the direction bits.
        *static_cast<uint8_t *>(arg) = b | 0xc0;
        return 0;
    case CHR_IOCTL_PP_WRITE_CONTROL:
        b = *static_cast<uint8_t *>(arg);
        return parport_host->ioctl(fd, PPWCONTROL, &b) < 0 ? -95 : 0;
    case CHR_IOCTL_PP_READ_STATUS:
        if (parport_host->ioctl(fd, PPRSTATUS, &b) < 0)
            return -95;
        *static_cast<uint8_t *>(arg) = b;
        return 0;
    case CHR_IOCTL_PP_DATA_DIR:
        return parport_host->ioctl(fd, PPDATADIR, arg) < 0 ? -95 : 0;
    case CHR_IOCTL_PP_EPP_READ_ADDR:
        return parport_transfer(s, IEEE1284_MODE_EPP | IEEE1284_ADDR, static_cast<ParallelIOArg *>(arg), true);
    case CHR_IOCTL_PP_EPP_READ:
        return parport_transfer(s, IEEE1284_MODE_EPP, static_cast<ParallelIOArg *>(arg), true);
    case CHR_IOCTL_PP_EPP_WRITE_ADDR:
        return parport_transfer(s, IEEE1284_MODE_EPP | IEEE1284_ADDR, static_cast<ParallelIOArg *>(arg), false);
    case CHR_IOCTL_PP_EPP_WRITE:
        return parport_transfer(s, IEEE1284_MODE_EPP, static_cast<ParallelIOArg *>(arg), false);
    default:
        return -95;
    }
}

static void parport_close(CharDevice *chr)
{
    ParportCharDriver *s = private_of<ParportCharDriver>(chr);
    // The port goes back to compatibility mode while it is still claimed; after PPRELEASE the mode
    // could no longer be changed through this descriptor.
    parport_set_mode(s, IEEE1284_MODE_COMPAT);
    parport_host->ioctl(s->fd, PPRELEASE, nullptr);
    close(s->fd);
    mem_free(s);
    chr->opaque = nullptr;
    chardev_event(chr, CHR_EVENT_CLOSED);
}

CharDevice *parport_chardev_open(OptionSet *opts)
{
    const char *path = orva_opt_get(opts, "path");
    if (!path)
        return nullptr;
    int fd = open_retry(path, O_RDWR);
    if (fd < 0)
        return nullptr;
    // ppdev allows register access only to the process that has claimed the port, so a failed
    // claim ends the open.
    if (parport_host->ioctl(fd, PPCLAIM, nullptr) < 0) {
        close(fd);
        return nullptr;
    }
    CharDevice *chr = chardev_new();
    auto *s = static_cast<ParportCharDriver *>(mem_alloc_zeroed(sizeof(ParportCharDriver)));
    s->fd = fd;
    // The starting value that parport_set_mode compares against; a first request for another mode
    // therefore reaches the host.
    s->mode = IEEE1284_MODE_COMPAT;
    chr->opaque = s;
    chr->chr_write = parport_write;
    chr->chr_ioctl = parport_ioctl;
    chr->chr_close = parport_close;
    chardev_schedule_opened_event(chr);
    return chr;
}

// ---- the serial mouse ----

void msmouse_packet(uint8_t out[4], int dx, int dy, int buttons)
{
    out[0] = 0x40 | (((dy & 0xc0) >> 6) << 2) | ((dx & 0xc0) >> 6);
    if (buttons & 1)
        out[0] |= 0x20;
    if (buttons & 2)
        out[0] |= 0x10;
    out[1] = dx & 0x3f;
    out[2] = dy & 0x3f;
    out[3] = (buttons & 4) ? 0x20 : 0x00;   // middle button, sent in every packet
}

static void msmouse_event(void *opaque, int dx, int dy, int, int buttons)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    uint8_t packet[4];
    msmouse_packet(packet, dx, dy, buttons);
    chardev_deliver_input(chr, packet, sizeof(packet));
}

static int msmouse_write(CharDevice *, const uint8_t *, int len) { return len; }

// Here opaque is the mouse handler's entry, not a driver record. Removing it stops msmouse_event
// from being called with this device; a null entry means no handler was ever added.
static void msmouse_close(CharDevice *chr)
{
    if (chr->opaque)
        chardev_ui_hooks->mouse_handler_remove(static_cast<MouseHandlerEntry *>(chr->opaque));
    chr->opaque = nullptr;
}

CharDevice *msmouse_chardev_open(OptionSet *)
{
    CharDevice *chr = chardev_new();
    chr->chr_write = msmouse_write;
    chr->chr_close = msmouse_close;
    // Without user-interface hooks the device still opens and accepts writes but never produces a
    // packet.
    if (chardev_ui_hooks)
        chr->opaque = chardev_ui_hooks->mouse_handler_add(msmouse_event, chr, 0, "ORVA Microsoft Mouse");
    return chr;
}
