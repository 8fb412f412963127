// The character device multiplexer: up to four front-ends share one back-end, one of them has
// the focus; Ctrl-A commands switch the focus, print help, stamp output, send a break, commit
// disks or quit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/timer.h"

// Puts several front-ends on one base device and gives keyboard input to the one with the focus.
// Front-ends join through mux_update_handlers, which hooks the base on the first call and moves
// the focus to the newcomer. Base input enters at mux_read, where mux_proc_byte takes out escape
// commands; the rest goes to the focused front-end or waits in its ring until mux_accept_input
// delivers it. Output from any front-end goes through mux_write straight to the base, whatever the
// focus, with optional time stamps.
int term_escape_char = 0x01;   // Ctrl-A

// Hook for the "s" command: commit every configured drive to its backing file.
void (*mux_commit_drives)();

namespace {

constexpr int MAX_MUX = 4;
constexpr int MUX_BUFFER_SIZE = 32;   // a power of two: the ring index is the counter masked
constexpr int MUX_BUFFER_MASK = MUX_BUFFER_SIZE - 1;

struct CharMux {
    CharCanReadHandler chr_can_read[MAX_MUX];
    CharReadHandler chr_read[MAX_MUX];
    CharEventHandler chr_event[MAX_MUX];
    void *ext_opaque[MAX_MUX];
    CharDevice *drv;   // the base
    int focus;
    int mux_cnt;
    int term_got_escape;
    // One ring per front-end, so bytes typed for one stay its own after the focus moves on.
    uint8_t buffer[MAX_MUX][MUX_BUFFER_SIZE];
    // prod and cons only count up and are masked on access. With prod 33 and cons 30, three bytes
    // wait and the next one goes to slot 33 & 31 = 1.
    int prod[MAX_MUX];
    int cons[MAX_MUX];
    int timestamps;
    int linestart;
    // Clock value at the first stamp, or -1 while no stamp has been made since stamping was last
    // toggled.
    int64_t timestamps_start;
};

CharMux *mux_of(CharDevice *chr) { return static_cast<CharMux *>(chr->opaque); }

int mux_ring_used(CharMux *d, int m) { return d->prod[m] - d->cons[m]; }

int mux_write(CharDevice *chr, const uint8_t *buf, int len)
{
    CharMux *d = mux_of(chr);
    if (!d->timestamps)
        return chardev_write(d->drv, buf, len);
    // Counts the caller's bytes only; the stamps are extra output that the caller must not see in
    // the result.
    int ret = 0;
    for (int i = 0; i < len; i++) {
        // The stamp waits for the first byte of the next line, so a trailing newline does not
        // leave a lone stamp behind it.
        if (d->linestart) {
            int64_t now = clock_read(rt_clock);
            if (d->timestamps_start == -1)
                d->timestamps_start = now;
            // Elapsed milliseconds: t = 3723045 gives s = 3723 and prints "[01:02:03.045] ".
            int64_t t = now - d->timestamps_start;
            int64_t s = t / 1000;
            char stamp[64];
            snprintf(stamp, sizeof(stamp), "[%02d:%02d:%02d.%03d] ", (int)(s / 3600), (int)((s / 60) % 60),
                     (int)(s % 60), (int)(t % 1000));
            chardev_write(d->drv, reinterpret_cast<const uint8_t *>(stamp), (int)strlen(stamp));
            d->linestart = 0;
        }
        ret += chardev_write(d->drv, buf + i, 1);
        if (buf[i] == '\n')
            d->linestart = 1;
    }
    return ret;
}

void mux_print_help(CharDevice *chr)
{
    static const char *const lines[] = {
        "% h    print this help\n\r",
        "% x    exit emulator\n\r",
        "% s    save disk data back to file (if -snapshot)\n\r",
        "% t    toggle console timestamps\n\r",
        "% b    send break (magic sysrq)\n\r",
        "% c    switch between console and monitor\n\r",
        "% %  sends %\n\r",
    };
    char ebuf[16], cbuf[64];
    // Control codes 1 to 25 are shown as C-a to C-y (1 - 1 + 'a' is 'a'); other values are shown
    // as a hex number.
    if (term_escape_char > 0 && term_escape_char < 26) {
        snprintf(cbuf, sizeof(cbuf), "\n\r");
        snprintf(ebuf, sizeof(ebuf), "C-%c", term_escape_char - 1 + 'a');
    } else {
        snprintf(cbuf, sizeof(cbuf), "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r", term_escape_char);
        snprintf(ebuf, sizeof(ebuf), "Escape-Char");
    }
    chardev_write(chr, reinterpret_cast<const uint8_t *>(cbuf), (int)strlen(cbuf));
    for (const char *line : lines) {
        // Each '%' in the help text stands for the escape key's name, so the text follows a
        // changed term_escape_char.
        for (const char *p = line; *p; p++) {
            if (*p == '%')
                chardev_write(chr, reinterpret_cast<const uint8_t *>(ebuf), (int)strlen(ebuf));
            else
                chardev_write(chr, reinterpret_cast<const uint8_t *>(p), 1);
        }
    }
}

void mux_chr_send_event(CharMux *d, int m, int event)
{
    if (d->chr_event[m])
        d->chr_event[m](d->ext_opaque[m], event);
}

// Returns true when the byte passes on to the focused front-end.
bool mux_proc_byte(CharDevice *chr, CharMux *d, int ch)
{
    // The flag is cleared before the command runs, so each escape covers exactly one following
    // byte. Escape pressed twice passes one escape byte to the front-end; an unknown command byte
    // is swallowed.
    if (d->term_got_escape) {
        d->term_got_escape = 0;
        if (ch == term_escape_char)
            return true;
        switch (ch) {
        case '?':
        case 'h':
            mux_print_help(chr);
            break;
        case 'x': {
            static const char term[] = "ORVA: Terminated\n\r";
            chardev_write(chr, reinterpret_cast<const uint8_t *>(term), (int)strlen(term));
            exit(0);
        }
        case 's':
            if (mux_commit_drives)
                mux_commit_drives();
            break;
        case 'b':
            chardev_event(chr, CHR_EVENT_BREAK);
            break;
        case 'c':
            // The old front-end hears MUX_OUT before the focus moves and the new one MUX_IN after.
            // With three front-ends, focus 2 steps to 3 and wraps to 0.
            mux_chr_send_event(d, d->focus, CHR_EVENT_MUX_OUT);
            if (++d->focus >= d->mux_cnt)
                d->focus = 0;
            mux_chr_send_event(d, d->focus, CHR_EVENT_MUX_IN);
            break;
        case 't':
            d->timestamps = !d->timestamps;
            // Stamps count from zero again after each toggle, and with linestart cleared the first
            // one appears only after the next newline.
            d->timestamps_start = -1;
            d->linestart = 0;
            break;
        default:
            break;
        }
        return false;
    }
    if (ch == term_escape_char) {
        d->term_got_escape = 1;
        return false;
    }
    return true;
}

// Moves waiting bytes to the focused front-end one at a time, asking again before each, because
// taking one byte may use up its room. It stops at the first refusal and the remainder stays
// queued.
void mux_accept_input(CharDevice *chr)
{
    CharMux *d = mux_of(chr);
    int m = d->focus;
    if (m < 0)
        return;
    while (mux_ring_used(d, m) > 0 && d->chr_can_read[m] && d->chr_can_read[m](d->ext_opaque[m])) {
        uint8_t byte = d->buffer[m][d->cons[m]++ & MUX_BUFFER_MASK];
        d->chr_read[m](d->ext_opaque[m], &byte, 1);
    }
}

int mux_can_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    CharMux *d = mux_of(chr);
    int m = d->focus;
    if (m < 0)
        return 0;
    if (mux_ring_used(d, m) < MUX_BUFFER_SIZE)
        return 1;
    // With the ring full, input is still welcome if the front-end can read, because mux_read
    // empties the ring into it before looking at new bytes.
    if (d->chr_can_read[m])
        return d->chr_can_read[m](d->ext_opaque[m]);
    return 0;
}

void mux_read(void *opaque, const uint8_t *buf, int size)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    CharMux *d = mux_of(chr);
    int m = d->focus;   // the target for the whole buffer, even when a command moves the focus
    mux_accept_input(chr);
    for (int i = 0; i < size; i++) {
        if (!mux_proc_byte(chr, d, buf[i]) || m < 0)
            continue;
        // Direct delivery needs an empty ring; otherwise the new byte would overtake older ones
        // still waiting.
        if (mux_ring_used(d, m) == 0 && d->chr_can_read[m] && d->chr_can_read[m](d->ext_opaque[m])) {
            d->chr_read[m](d->ext_opaque[m], &buf[i], 1);
        } else if (mux_ring_used(d, m) < MUX_BUFFER_SIZE) {
            d->buffer[m][d->prod[m]++ & MUX_BUFFER_MASK] = buf[i];
        }
        // A full ring drops the new byte: input the front-end has not read is never overwritten.
    }
}

void mux_event(void *opaque, int event)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    CharMux *d = mux_of(chr);
    for (int i = 0; i < d->mux_cnt; i++)
        mux_chr_send_event(d, i, event);
}

// Runs whenever handlers are set on the multiplexer and copies them to the next slot, since the
// device record holds only the latest set. Every call takes a new slot, also a repeated one from
// the same front-end.
void mux_update_handlers(CharDevice *chr)
{
    CharMux *d = mux_of(chr);
    if (d->mux_cnt >= MAX_MUX) {
        fprintf(stderr, "Cannot add I/O handlers, MUX array is full\n");
        return;
    }
    d->ext_opaque[d->mux_cnt] = chr->handler_opaque;
    d->chr_can_read[d->mux_cnt] = chr->chr_can_read;
    d->chr_read[d->mux_cnt] = chr->chr_read;
    d->chr_event[d->mux_cnt] = chr->chr_event;
    // The base is hooked once, with the multiplexer as opaque; later front-ends are reached
    // through the slots.
    if (d->mux_cnt == 0)
        chardev_set_handlers(d->drv, mux_can_read, mux_read, mux_event, chr);
    // Focus is -1 only before the first front-end joins, when there is nobody to tell.
    if (d->focus != -1)
        mux_chr_send_event(d, d->focus, CHR_EVENT_MUX_OUT);
    d->focus = d->mux_cnt;
    d->mux_cnt++;
    mux_chr_send_event(d, d->focus, CHR_EVENT_MUX_IN);
}

// The base outlives the multiplexer: it must stop calling into the freed record.
void mux_close(CharDevice *chr)
{
    CharMux *d = mux_of(chr);
    if (d->mux_cnt > 0)
        chardev_set_handlers(d->drv, nullptr, nullptr, nullptr, nullptr);
    mem_free(d);
    chr->opaque = nullptr;
}

} // namespace

CharDevice *mux_chardev_open(CharDevice *base)
{
    CharDevice *chr = chardev_new();
    auto *d = static_cast<CharMux *>(mem_alloc_zeroed(sizeof(CharMux)));
    d->drv = base;
    // No front-end yet: mux_can_read answers 0 until one joins.
    d->focus = -1;
    d->timestamps_start = -1;
    chr->opaque = d;
    chr->chr_write = mux_write;
    chr->chr_update_read_handler = mux_update_handlers;
    chr->chr_accept_input = mux_accept_input;
    chr->chr_close = mux_close;
    return chr;
}
