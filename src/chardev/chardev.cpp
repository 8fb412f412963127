// Character device core: the device list, front-end and back-end calls, the opened event,
// creation from option sets and legacy strings, and the "null" back-end.
#include "chardev/chardev.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/option.h"
#include "json/json-parser.h"
#include "json/olist.h"

// Keeps the list of devices and routes calls between the two sides of each: front-ends write and
// set handlers, back-ends deliver input and events through those handlers. A legacy string becomes
// an option set in chardev_parse_legacy, and chardev_open_opts looks up its backend in
// chardev_backends, opens it, labels it and lists it, with a multiplexer on top if asked. Optional
// operations are null function pointers, which the wrappers check before calling. chardev_close
// undoes the listing and frees the record.
CharDevice *serial_chardevs[MAX_SERIAL_PORTS];
CharDevice *parallel_chardevs[MAX_PARALLEL_PORTS];
CharDevice *virtcon_chardevs[MAX_VIRTIO_CONSOLES];

static CharDevice *chardevs;                  // creation order
// Address of the pointer that the next append fills: the last device's next field, or chardevs
// itself when the list is empty. Appending therefore needs neither a walk nor an empty-list case.
static CharDevice **chardevs_tail = &chardevs;

void chardev_list_append(CharDevice *chr)
{
    chr->next = nullptr;
    chr->prev_next = chardevs_tail;
    *chardevs_tail = chr;
    chardevs_tail = &chr->next;
}

void chardev_list_remove(CharDevice *chr)
{
    // A null prev_next marks a device that is not listed, so removing it, or removing one twice,
    // does nothing.
    if (!chr->prev_next)
        return;
    *chr->prev_next = chr->next;
    // Whoever follows takes over the back pointer; if nobody does, the tail must move back, or the
    // next append would write into the removed device.
    if (chr->next)
        chr->next->prev_next = chr->prev_next;
    else
        chardevs_tail = chr->prev_next;
    chr->next = nullptr;
    chr->prev_next = nullptr;
}

// Zeroing matters: a null operation means "not supported" to the wrappers, a null bh means no
// opened event is pending, and a null prev_next means not listed.
CharDevice *chardev_new() { return static_cast<CharDevice *>(mem_alloc_zeroed(sizeof(CharDevice))); }

void chardev_set_handlers(CharDevice *chr, CharCanReadHandler can_read, CharReadHandler read,
                          CharEventHandler event, void *opaque)
{
    chr->chr_can_read = can_read;
    chr->chr_read = read;
    chr->chr_event = event;
    chr->handler_opaque = opaque;
    // Called after all four fields are stored, because the back-end reads them from the record;
    // the multiplexer copies them into a slot at this point.
    if (chr->chr_update_read_handler)
        chr->chr_update_read_handler(chr);
}

int chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    // A text console queued for a display that never came has no write operation yet.
    if (!chr->chr_write)
        return len;
    return chr->chr_write(chr, buf, len);
}

void chardev_printf(CharDevice *chr, const char *fmt, ...)
{
    // Longer text is cut to 4095 bytes, and the length sent is that of the cut text.
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    chardev_write(chr, reinterpret_cast<const uint8_t *>(buf), (int)strlen(buf));
}

int chardev_ioctl(CharDevice *chr, int cmd, void *arg)
{
    if (!chr->chr_ioctl)
        return -95;
    return chr->chr_ioctl(chr, cmd, arg);
}

int chardev_get_msgfd(CharDevice *chr) { return chr->get_msgfd ? chr->get_msgfd(chr) : -1; }

void chardev_accept_input(CharDevice *chr)
{
    if (chr->chr_accept_input)
        chr->chr_accept_input(chr);
}

void chardev_send_event(CharDevice *chr, int event)
{
    if (chr->chr_send_event)
        chr->chr_send_event(chr, event);
}

int chardev_can_read(CharDevice *chr)
{
    // Without a front-end there is no room, so a back-end that polls this does not read input
    // nobody would take.
    if (!chr->chr_can_read)
        return 0;
    return chr->chr_can_read(chr->handler_opaque);
}

// Does not check for room: the back-end must first limit len to what chardev_can_read returned.
// Without a reader the bytes are lost.
void chardev_deliver_input(CharDevice *chr, const uint8_t *buf, int len)
{
    if (chr->chr_read)
        chr->chr_read(chr->handler_opaque, buf, len);
}

void chardev_event(CharDevice *chr, int event)
{
    if (chr->chr_event)
        chr->chr_event(chr->handler_opaque, event);
}

static void chardev_opened_bh(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    chardev_event(chr, CHR_EVENT_OPENED);
    // Clearing bh lets a later reconnect schedule a new event; while the handler above runs, bh is
    // still set and a new request is ignored.
    bh_delete(chr->bh);
    chr->bh = nullptr;
}

// The event is put off to a bottom half because a back-end calls this before its open function has
// returned, when no front-end can have set handlers. Requests made while one is pending merge into
// it.
void chardev_schedule_opened_event(CharDevice *chr)
{
    if (chr->bh)
        return;
    chr->bh = bh_new(chardev_opened_bh, chr);
    bh_schedule(chr->bh);
}

// Reports everything as written, so front-ends never see a short write.
static int null_chr_write(CharDevice *, const uint8_t *, int len) { return len; }

CharDevice *null_chardev_open(OptionSet *)
{
    CharDevice *chr = chardev_new();
    chr->chr_write = null_chr_write;
    return chr;
}

const ChardevMonitorHooks *chardev_monitor_hooks;
const ChardevUiHooks *chardev_ui_hooks;

// The "vc" row: a text console, when the display layer is there to make one.
static CharDevice *vc_backend_open(OptionSet *opts)
{
    if (!chardev_ui_hooks) {
        errno = ENODEV;
        return nullptr;
    }
    return chardev_ui_hooks->vc_open(opts);
}

// Searched by name in chardev_open_opts; the null row ends the search and must stay last.
const CharBackend chardev_backends[] = {
    {"null", null_chardev_open},
    {"socket", socket_chardev_open},
    {"udp", udp_chardev_open},
    {"msmouse", msmouse_chardev_open},
    {"vc", vc_backend_open},
    {"file", file_chardev_open},
    {"pipe", pipe_chardev_open},
    {"pty", pty_chardev_open},
    {"stdio", stdio_chardev_open},
    {"tty", tty_chardev_open},
    {"parport", parport_chardev_open},
    {"braille", braille_chardev_open},
    {nullptr, nullptr},
};

// Returns the device front-ends should use, which is the multiplexer if "mux" is on, or null after
// a message on stderr. Nothing is listed until the back-end has opened.
CharDevice *chardev_open_opts(OptionSet *opts, CharInitHook init)
{
    const char *id = orva_opts_id(opts);
    if (!id) {
        fprintf(stderr, "chardev: no id specified\n");
        return nullptr;
    }
    const char *backend = orva_opt_get(opts, "backend");
    const CharBackend *row = chardev_backends;
    // A missing "backend" option matches no row, so it runs to the end of the table and is
    // reported as not found.
    while (row->name && !(backend && strcmp(row->name, backend) == 0))
        row++;
    if (!row->name) {
        fprintf(stderr, "chardev: backend \"%s\" not found\n", backend ? backend : "(null)");
        return nullptr;
    }
    CharDevice *chr = row->open(opts);
    if (!chr) {
        fprintf(stderr, "chardev: opening backend \"%s\" failed\n", backend);
        return nullptr;
    }
    // A back-end may have set a more telling name; the table name is only the fallback.
    if (!chr->filename)
        chr->filename = str_dup(row->name);
    chr->init = init;
    chardev_list_append(chr);

    // Both devices are listed, base first. With id "mon0" the base becomes "mon0-base" and the
    // multiplexer gets "mon0", so a lookup by id finds the multiplexer.
    if (orva_opt_get_bool(opts, "mux", 0)) {
        std::string base_label = std::string(id) + "-base";
        chr->label = str_dup(base_label.c_str());
        CharDevice *base = chr;
        chr = mux_chardev_open(base);
        // A separate copy, because chardev_close frees the filename of each device.
        chr->filename = str_dup(base->filename);
        chardev_list_append(chr);
    }
    chr->label = str_dup(id);
    return chr;
}

// Splits "host:port" (or ":port") of a tcp:, telnet: or the local half of a udp: string.
static bool parse_host_port(const char *p, const char *port_stop, char *host, char *port, int *pos)
{
    // The widths 64 and 32 match callers' buffers of 65 and 33 bytes. With stop "," the string
    // "localhost:4555,server" gives host "localhost", port "4555" and pos 14, the index of the
    // comma. The %n is not counted in the result, so 2 means both parts were found.
    std::string fmt = std::string("%64[^:]:%32[^") + port_stop + "]%n";
    *pos = 0;
    host[0] = port[0] = 0;
    if (sscanf(p, fmt.c_str(), host, port, pos) >= 2)
        return true;
    // A scan set needs at least one character, so ":4555" fails above and is retried without a
    // host. The failed try may have stored a host, which is wiped here.
    host[0] = 0;
    std::string fallback = std::string(":%32[^") + port_stop + "]%n";
    *pos = 0;
    return sscanf(p, fallback.c_str(), port, pos) >= 1;
}

OptionSet *chardev_parse_legacy(const char *label, const char *spec)
{
    OptionSet *opts = orva_opts_create(&orva_chardev_opts, label, 1);
    if (!opts)
        return nullptr;
    const char *p = spec;
    // The prefix is stripped and the rest is parsed as usual: "mon:stdio" gives mux=on and
    // backend=stdio.
    if (str_skip_prefix(p, "mon:", &p))
        orva_opt_set(opts, "mux", "on");

    // Every error after this point must leave through here, so that the half-filled set is
    // deleted.
    auto fail = [&]() -> OptionSet * {
        orva_opts_del(opts);
        return nullptr;
    };
    const char *rest = nullptr;
    // These words must match whole and double as the backend names.
    if (!strcmp(p, "null") || !strcmp(p, "pty") || !strcmp(p, "msmouse") || !strcmp(p, "braille") ||
        !strcmp(p, "stdio")) {
        orva_opt_set(opts, "backend", p);
        return opts;
    }
    if (str_skip_prefix(p, "vc", &rest)) {
        orva_opt_set(opts, "backend", "vc");
        if (*rest == ':') {
            char w[9], h[9];
            // "vc:80Cx24C" sets cols 80 and rows 24. For "vc:800x600" this scan stops at the
            // missing C after one value, and the next one reads it as width and height in pixels.
            if (sscanf(rest + 1, "%8[0-9]Cx%8[0-9]C", w, h) == 2) {
                orva_opt_set(opts, "cols", w);
                orva_opt_set(opts, "rows", h);
            } else if (sscanf(rest + 1, "%8[0-9]x%8[0-9]", w, h) == 2) {
                orva_opt_set(opts, "width", w);
                orva_opt_set(opts, "height", h);
            } else {
                return fail();
            }
        }
        return opts;
    }
    if (!strcmp(p, "con:")) {
        orva_opt_set(opts, "backend", "console");
        return opts;
    }
    if (str_skip_prefix(p, "COM", nullptr)) {
        orva_opt_set(opts, "backend", "serial");
        orva_opt_set(opts, "path", p);
        return opts;
    }
    if (str_skip_prefix(p, "file:", &rest)) {
        orva_opt_set(opts, "backend", "file");
        orva_opt_set(opts, "path", rest);
        return opts;
    }
    if (str_skip_prefix(p, "pipe:", &rest)) {
        orva_opt_set(opts, "backend", "pipe");
        orva_opt_set(opts, "path", rest);
        return opts;
    }
    bool telnet = str_skip_prefix(p, "telnet:", &rest);
    if (telnet || str_skip_prefix(p, "tcp:", &rest)) {
        char host[65], port[33];
        int pos;
        if (!parse_host_port(rest, ",", host, port, &pos))
            return fail();
        orva_opt_set(opts, "backend", "socket");
        orva_opt_set(opts, "host", host);
        orva_opt_set(opts, "port", port);
        // For "tcp::4444,server" pos is 5, the comma, and the options after it go to the general
        // parser.
        if (rest[pos] == ',' && orva_opts_do_parse(opts, rest + pos + 1, nullptr) != 0)
            return fail();
        if (telnet)
            orva_opt_set(opts, "telnet", "on");
        return opts;
    }
    if (str_skip_prefix(p, "udp:", &rest)) {
        char host[65], port[33];
        int pos;
        if (!parse_host_port(rest, "@,", host, port, &pos))
            return fail();
        orva_opt_set(opts, "backend", "udp");
        orva_opt_set(opts, "host", host);
        orva_opt_set(opts, "port", port);
        // After '@' comes the local end: "udp:host:4555@:4556" sends to host port 4555 and gives
        // an empty localaddr with localport 4556.
        if (rest[pos] == '@') {
            int lpos;
            if (!parse_host_port(rest + pos + 1, ",", host, port, &lpos))
                return fail();
            orva_opt_set(opts, "localaddr", host);
            orva_opt_set(opts, "localport", port);
        }
        return opts;
    }
    if (str_skip_prefix(p, "unix:", &rest)) {
        orva_opt_set(opts, "backend", "socket");
        if (orva_opts_do_parse(opts, rest, "path") != 0)
            return fail();
        return opts;
    }
    // Must come before the general "/dev/" test, which would turn "/dev/parport0" into a tty.
    if (str_skip_prefix(p, "/dev/parport", nullptr) || str_skip_prefix(p, "/dev/ppi", nullptr)) {
        orva_opt_set(opts, "backend", "parport");
        orva_opt_set(opts, "path", p);
        return opts;
    }
    if (str_skip_prefix(p, "/dev/", nullptr)) {
        orva_opt_set(opts, "backend", "tty");
        orva_opt_set(opts, "path", p);
        return opts;
    }
    return fail();
}

CharDevice *chardev_open(const char *label, const char *spec, CharInitHook init)
{
    const char *id;
    // "chardev:ID" refers to a device that already exists; label and init are not used, and an
    // unknown ID gives null.
    if (str_skip_prefix(spec, "chardev:", &id))
        return chardev_find(id);
    OptionSet *opts = chardev_parse_legacy(label, spec);
    if (!opts)
        return nullptr;
    CharDevice *chr = chardev_open_opts(opts, init);
    // Here chr is the multiplexer, so the monitor becomes one of its front-ends. Devices opened
    // through chardev_open_opts directly do not get one.
    if (chr && orva_opt_get_bool(opts, "mux", 0) && chardev_monitor_hooks)
        chardev_monitor_hooks->mux_attach(chr);
    return chr;
}

// The first match in creation order wins if labels repeat, and devices without a label are passed
// over.
CharDevice *chardev_find(const char *label)
{
    for (CharDevice *chr = chardevs; chr; chr = chr->next)
        if (chr->label && !strcmp(chr->label, label))
            return chr;
    return nullptr;
}

CharDevice *chardev_first() { return chardevs; }

void chardev_close(CharDevice *chr)
{
    chardev_list_remove(chr);
    if (chr->bh) {
        bh_delete(chr->bh);   // an opened event must not reach a freed device
        chr->bh = nullptr;
    }
    // The back-end's hook runs while the record is still whole, since it needs opaque to find its
    // state. Closing a multiplexer leaves its base open and listed.
    if (chr->chr_close)
        chr->chr_close(chr);
    mem_free(chr->filename);
    mem_free(chr->label);
    mem_free(chr);
}

void do_info_chardev(Monitor *, OObject **ret_data)
{
    OList *list = olist_create();
    for (CharDevice *chr = chardevs; chr; chr = chr->next) {
        // A device may lack a label or filename; an empty string stands in, as %s needs a real
        // string.
        OObject *d = json_parse_formatted("{ 'label': %s, 'filename': %s }", chr->label ? chr->label : "",
                                          chr->filename ? chr->filename : "");
        olist_append_obj(list, d);
    }
    *ret_data = oobject_of(list);
}

