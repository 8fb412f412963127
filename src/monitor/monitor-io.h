// What a monitor offers the floors below it: the operator console's record, its output buffer
// (text goes out at line ends, CR LF), the current monitor, holding its input while work runs
// on, the descriptors passed to it, and the key prompt the monitor itself installs. This is the
// orva_monitor_io library, built under the floors that print to a monitor; the monitor proper
// (monitor.h) is built above them.
#pragma once

#include <cstdarg>
#include <cstdio>

struct BlockDeviceState;
struct CharDevice;
struct LineEditorState;
struct OError;
struct ODict;
struct OObject;
struct X86CPUState;

struct JsonStreamer;
// The state of a control-mode monitor: the id of the request being answered, whether a reply is
// being written (only then may text reach the device), the splitter of the input, and whether
// the rest of a refused message is being skipped up to the next line feed.
struct MonitorControlState {
    OObject *id;
    int print_enabled;
    JsonStreamer *parser;
    int skip_to_newline;
};

// A descriptor received with getfd, under its name.
struct PassedDescriptor {
    char *name;
    int fd;
    PassedDescriptor *next;
};

using MonitorPasswordDone = void (*)(void *opaque, int status);

// An operator console; never freed once created. Tests may build one zeroed with only the
// device set, for output alone.
struct Monitor {
    CharDevice *chardev;
    int muxed_away;
    int banner_shown;
    int flags;
    int suspend_count;
    char out_buffer[1024];
    int out_len;
    LineEditorState *line_editor;
    MonitorControlState *control;
    X86CPUState *cpu;
    MonitorPasswordDone password_done;
    void *password_arg;
    OError *pending_error;
    PassedDescriptor *passed_fds;   // newest first
    Monitor *next;                  // monitor_list, newest first
};

// ---- monitor-io.cpp: the current monitor, input hold, passed descriptors, the key prompt ----
// The current monitor is switched to the one whose input is handled and restored afterwards.
// While held (a command runs, the multiplexer shows another front-end, a synchronous migration
// runs) a human monitor reads no input; the last release shows the prompt again. Holding a
// monitor without line editor fails with -ENOTTY.
extern Monitor *current_monitor;   // the monitor whose input is handled, else the default one
int monitor_input_hold(Monitor *mon);
void monitor_input_release(Monitor *mon);
// getfd and closefd, and the descriptor lookup of the fd: users (the caller owns the result).
void do_getfd(Monitor *mon, const ODict *args, OObject **ret_data);
void do_closefd(Monitor *mon, const ODict *args, OObject **ret_data);
int monitor_take_passed_fd(Monitor *mon, const char *name);
// What only the monitor proper can do, installed when it is linked (monitor.cpp): only it makes
// line editors, so only its monitors can be held.
struct MonitorHooks {
    // monitor_read_bdrv_key_start: asks mon for the key of an encrypted drive.
    int (*read_bdrv_key_start)(Monitor *mon, BlockDeviceState *bs, MonitorPasswordDone completion, void *opaque);
    // Shows the line editor's prompt once input is no longer held.
    void (*show_prompt)(Monitor *mon);
};
extern const MonitorHooks *monitor_hooks;   // null without the monitor

// ---- monitor-output.cpp: the output buffer ----
// Text leaves at every line end (as CR LF) and whenever 1023 bytes have gathered; while the
// monitor is muxed away it is held, and what does not fit the buffer then is dropped. A null
// monitor prints nothing.
void monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void monitor_printf(Monitor *mon, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// monitor_printf in the shape of a stream printer: the stream argument is the monitor.
int monitor_print_callback(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void monitor_flush_output(Monitor *mon);
// A file name with tab, newline and carriage return shown as \t \n \r, and space, double
// quote and backslash escaped with a backslash (the block listings print names so).
void monitor_print_escaped_name(Monitor *mon, const char *name);
