// Character devices: byte-stream back-ends (null, file, pipe, tty, stdio, TCP/UNIX sockets, UDP,
// pseudo-terminals, parallel ports, the serial mouse, braille displays, text consoles and the
// multiplexer) and the front-end interface the emulated serial ports, consoles and the monitor use. Devices are made
// from "chardev" option sets or legacy device strings and listed in creation order.
#pragma once

#include <cstdint>

struct BottomHalf;
struct CharDevice;
struct Monitor;
struct MouseHandlerEntry;
struct OObject;
struct OptionSet;

using CharCanReadHandler = int (*)(void *opaque);
using CharReadHandler = void (*)(void *opaque, const uint8_t *buf, int size);
using CharEventHandler = void (*)(void *opaque, int event);
using CharInitHook = void (*)(CharDevice *chr);

enum CharEvent : int {
    CHR_EVENT_BREAK = 0,
    CHR_EVENT_FOCUS = 1,
    CHR_EVENT_OPENED = 2,
    CHR_EVENT_MUX_IN = 3,
    CHR_EVENT_MUX_OUT = 4,
    CHR_EVENT_CLOSED = 5,
};

enum : int {
    CHR_IOCTL_SERIAL_SET_PARAMS = 1,
    CHR_IOCTL_SERIAL_SET_BREAK = 2,
    CHR_IOCTL_PP_READ_DATA = 3,
    CHR_IOCTL_PP_WRITE_DATA = 4,
    CHR_IOCTL_PP_READ_CONTROL = 5,
    CHR_IOCTL_PP_WRITE_CONTROL = 6,
    CHR_IOCTL_PP_READ_STATUS = 7,
    CHR_IOCTL_PP_EPP_READ_ADDR = 8,
    CHR_IOCTL_PP_EPP_READ = 9,
    CHR_IOCTL_PP_EPP_WRITE_ADDR = 10,
    CHR_IOCTL_PP_EPP_WRITE = 11,
    CHR_IOCTL_PP_DATA_DIR = 12,
    CHR_IOCTL_SERIAL_SET_TIOCM = 13,
    CHR_IOCTL_SERIAL_GET_TIOCM = 14,
};

enum : int {
    CHR_TIOCM_DTR = 0x002,
    CHR_TIOCM_RTS = 0x004,
    CHR_TIOCM_CTS = 0x020,
    CHR_TIOCM_CAR = 0x040,
    CHR_TIOCM_RI = 0x080,
    CHR_TIOCM_DSR = 0x100,
};

struct SerialSetParams {
    int speed;
    int parity;   // 'N', 'E' or 'O'
    int data_bits;
    int stop_bits;
};

struct ParallelIOArg {
    void *buffer;
    int count;
};

struct CharDevice {
    CharInitHook init;
    int (*chr_write)(CharDevice *chr, const uint8_t *buf, int len);
    void (*chr_update_read_handler)(CharDevice *chr);
    int (*chr_ioctl)(CharDevice *chr, int cmd, void *arg);
    int (*get_msgfd)(CharDevice *chr);
    CharEventHandler chr_event;
    CharCanReadHandler chr_can_read;
    CharReadHandler chr_read;
    void *handler_opaque;
    void (*chr_send_event)(CharDevice *chr, int event);
    void (*chr_close)(CharDevice *chr);
    void (*chr_accept_input)(CharDevice *chr);
    void *opaque;
    BottomHalf *bh;
    char *label;
    char *filename;
    CharDevice *next;
    CharDevice **prev_next;
};

constexpr int MAX_SERIAL_PORTS = 4;
constexpr int MAX_PARALLEL_PORTS = 3;
constexpr int MAX_VIRTIO_CONSOLES = 1;

// The back-ends start-up binds to the serial ports ("-serial"), parallel ports ("-parallel") and
// the virtio console ("-virtioconsole"); unused entries are null (chardev.cpp).
extern CharDevice *serial_chardevs[MAX_SERIAL_PORTS];
extern CharDevice *parallel_chardevs[MAX_PARALLEL_PORTS];
extern CharDevice *virtcon_chardevs[MAX_VIRTIO_CONSOLES];

using CharBackendOpen = CharDevice *(*)(OptionSet *opts);

struct CharBackend {
    const char *name;
    CharBackendOpen open;
};

// Front-end side (chardev.cpp)
void chardev_set_handlers(CharDevice *chr, CharCanReadHandler can_read, CharReadHandler read,
                          CharEventHandler event, void *opaque);
int chardev_write(CharDevice *chr, const uint8_t *buf, int len);
void chardev_printf(CharDevice *chr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int chardev_ioctl(CharDevice *chr, int cmd, void *arg);
int chardev_get_msgfd(CharDevice *chr);
void chardev_accept_input(CharDevice *chr);
void chardev_send_event(CharDevice *chr, int event);

// Back-end side (chardev.cpp)
int chardev_can_read(CharDevice *chr);
void chardev_deliver_input(CharDevice *chr, const uint8_t *buf, int len);
void chardev_event(CharDevice *chr, int event);
void chardev_schedule_opened_event(CharDevice *chr);

// What the floors above install for the back-ends that need them. Until then a device opened
// with "mux=on" gets no monitor, "vc" fails to open and the serial mouse hears nothing.
struct ChardevMonitorHooks {
    // Puts a human monitor with a line editor on a multiplexed device (monitor.cpp).
    void (*mux_attach)(CharDevice *chr);
};
struct ChardevUiHooks {
    // The "vc" back-end: a text console (ui/text-console.cpp).
    CharDevice *(*vc_open)(OptionSet *opts);
    // Where the serial mouse's events come from (ui/input.h).
    MouseHandlerEntry *(*mouse_handler_add)(void (*op)(void *opaque, int dx, int dy, int dz, int buttons),
                                            void *opaque, int absolute, const char *name);
    void (*mouse_handler_remove)(MouseHandlerEntry *entry);
};

// Management (chardev.cpp)
extern const ChardevMonitorHooks *chardev_monitor_hooks;
extern const ChardevUiHooks *chardev_ui_hooks;
extern const CharBackend chardev_backends[];
CharDevice *chardev_open(const char *label, const char *spec, CharInitHook init);
CharDevice *chardev_open_opts(OptionSet *opts, CharInitHook init);
OptionSet *chardev_parse_legacy(const char *label, const char *spec);
CharDevice *chardev_find(const char *label);
CharDevice *chardev_first();
void chardev_list_append(CharDevice *chr);
void chardev_list_remove(CharDevice *chr);
void chardev_close(CharDevice *chr);
CharDevice *chardev_new();   // a zeroed record for a back-end to fill
// `info chardev`: a list of { 'label', 'filename' } dictionaries in list order (the monitor
// prints it).
void do_info_chardev(Monitor *mon, OObject **ret_data);
CharDevice *null_chardev_open(OptionSet *opts);

// Back-ends (chardev-backends.cpp)
CharDevice *fdchr_open(int fd_in, int fd_out);
CharDevice *file_chardev_open(OptionSet *opts);
CharDevice *pipe_chardev_open(OptionSet *opts);
CharDevice *tty_chardev_open(OptionSet *opts);
CharDevice *stdio_chardev_open(OptionSet *opts);
CharDevice *socket_chardev_open(OptionSet *opts);
CharDevice *udp_chardev_open(OptionSet *opts);
CharDevice *pty_chardev_open(OptionSet *opts);
CharDevice *parport_chardev_open(OptionSet *opts);
CharDevice *msmouse_chardev_open(OptionSet *opts);
CharDevice *braille_chardev_open(OptionSet *opts);   // a BrlAPI server's display (chardev-braille.cpp)
int tty_serial_configure(int fd, int speed, int parity, int data_bits, int stop_bits);
// The standard rate tty_serial_configure picks for a requested speed.
int tty_serial_rate(int speed);
// Filters telnet commands out of buf in place; returns the bytes left (a break is an event).
int telnet_filter(CharDevice *chr, int *state, uint8_t *buf, int len);
// The 4-byte packet the serial mouse sends for one event.
void msmouse_packet(uint8_t out[4], int dx, int dy, int buttons);

// Multiplexer (chardev-mux.cpp)
extern int term_escape_char;    // -echr; Ctrl-A by default
// The "s" command's work: commit every configured drive to its backing file (set at start-up
// once the drives exist; unset, there is nothing to commit).
extern void (*mux_commit_drives)();
CharDevice *mux_chardev_open(CharDevice *base);
