// Human monitor: an operator console on a character device with a line editor, the command and
// info tables, argument parsing with expressions and completion, the commands that examine the
// machine, and the error-sink stack through which every subsystem reports errors. The JSON
// control mode is in monitor-control.cpp.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct BlockDeviceState;
struct CharDevice;
struct LineEditorState;
struct MonitorCommand;
struct OError;
struct ODict;
struct OObject;
struct X86CPUState;

enum : int {
    MONITOR_EVENT_DEBUG = 0,
    MONITOR_EVENT_SHUTDOWN = 1,
    MONITOR_EVENT_RESET = 2,
    MONITOR_EVENT_POWERDOWN = 3,
    MONITOR_EVENT_STOP = 4,
};


constexpr int MONITOR_FLAG_DEFAULT = 0x02;      // becomes the current monitor
constexpr int MONITOR_FLAG_LINE_EDITOR = 0x04;  // human mode with a line editor
constexpr int MONITOR_FLAG_CONTROL = 0x10;      // JSON control mode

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

// ---- monitor.cpp: creation, input, events, error sinks, descriptors, password prompts ----
extern Monitor *monitor_list;
extern Monitor *current_monitor;

Monitor *monitor_create(CharDevice *chr, int flags);
int monitor_input_ready(void *opaque);
void monitor_human_input(void *opaque, const uint8_t *buf, int size);
void monitor_human_event(void *opaque, int event);
void monitor_line_entered(Monitor *mon, const char *line, void *opaque);
int monitor_input_hold(Monitor *mon);
void monitor_input_release(Monitor *mon);
// The CPU that CPU-related commands act on: CPU 0 until chosen; null without one.
X86CPUState *monitor_selected_cpu();

void error_sink_push_stderr(FILE *stream);
void error_sink_push_monitor(Monitor *mon);
void orva_errors_to_previous();
void orva_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reports an error of one of the error-class templates (json/oerror.h): printed at once on a
// stream sink, kept as the monitor's pending error on a monitor sink.
void orva_error_internal(const char *file, int linenr, const char *func, const char *fmt, ...);

// getfd and closefd, and the descriptor lookup of the fd: users (the caller owns the result).
void do_getfd(Monitor *mon, const ODict *args, OObject **ret_data);
void do_closefd(Monitor *mon, const ODict *args, OObject **ret_data);
int monitor_take_passed_fd(Monitor *mon, const char *name);

using MonitorLineCallback = void (*)(Monitor *mon, const char *line, void *opaque);
int monitor_read_password(Monitor *mon, MonitorLineCallback callback, void *opaque);
int monitor_read_bdrv_key_start(Monitor *mon, BlockDeviceState *bs, MonitorPasswordDone completion,
                                void *opaque);

// ---- monitor-control.cpp: the JSON control protocol ----
int monitor_control_input_ready(void *opaque);
void monitor_control_input(void *opaque, const uint8_t *buf, int size);
void monitor_control_event(void *opaque, int event);
int monitor_check_omp_args(const MonitorCommand *cmd, ODict *args);
// Runs a checked request's handler: monitor_invoke_handler. The control protocol's fuzz harness,
// which builds no machine for the handlers to act on, puts its own in.
extern void (*monitor_control_invoke)(Monitor *mon, const MonitorCommand *cmd, const ODict *args);
// Answers the request being handled: "return" with the data (an empty object for null), or
// "error" when an error is pending; the request's "id" is echoed.
void monitor_send_reply(Monitor *mon, OObject *data);
void monitor_json_emitter(Monitor *mon, const OObject *data);
// Sends the event with a timestamp (and the data, when given) to every control-mode monitor.
void monitor_protocol_event(int event, OObject *data);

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

// ---- monitor-tables.cpp: the command and info tables ----
union MonitorHandler {
    void (*cmd)(Monitor *mon, const ODict *args);
    void (*cmd_new)(Monitor *mon, const ODict *args, OObject **ret_data);
    void (*info)(Monitor *mon);
    void (*info_new)(Monitor *mon, OObject **ret_data);
};

// One row of either table. A row with a printer returns data (cmd_new / info_new).
struct MonitorCommand {
    const char *name;        // alternatives separated by '|'
    const char *arg_types;   // the argument-type string (monitor-parse.cpp)
    const char *synopsis;
    const char *help;
    void (*printer)(Monitor *mon, const OObject *data);
    MonitorHandler handler;
};

constexpr int MONITOR_COMMAND_COUNT = 62;
constexpr int MONITOR_INFO_COUNT = 35;
// Both end with a row whose name is null.
extern const MonitorCommand monitor_commands[MONITOR_COMMAND_COUNT + 1];
extern const MonitorCommand monitor_info_items[MONITOR_INFO_COUNT + 1];

bool monitor_command_name_matches(const char *names, const char *name, size_t len);
void monitor_run_command_line(Monitor *mon, const char *line);
void monitor_invoke_handler(Monitor *mon, const MonitorCommand *cmd, const ODict *args);
void monitor_print_help(Monitor *mon, const char *name);
void monitor_print_nothing(Monitor *mon, const OObject *data);

// ---- monitor-parse.cpp: argument parsing, expressions, completion, key names ----
const MonitorCommand *monitor_parse_command_line(Monitor *mon, const char *line, ODict *args);
int monitor_read_word(char *buf, int size, const char **pp);
// Splits into at most 16 words, each a new copy (free with mem_free).
void monitor_split_words(const char *line, int *count, char **words);
int monitor_eval_expression(Monitor *mon, int64_t *value, const char **pp);
int keyname_to_scancode(const char *name);
// The sendkey key names, ended by a row with a null name.
struct KeyName {
    int keycode;
    const char *name;
};
extern const KeyName monitor_key_names[];
void monitor_complete_line(const char *text);
// True for block_passwd and for "change vnc passwd|password" with the password given.
bool monitor_line_carries_password(const char *line);

// ---- monitor-examine.cpp: examining memory, registers and I/O ports ----
void monitor_dump_memory(Monitor *mon, int count, int format, int wsize, uint64_t addr, int is_physical);
void monitor_print_char(Monitor *mon, int c);
void do_memory_dump(Monitor *mon, const ODict *args);
void do_physical_memory_dump(Monitor *mon, const ODict *args);
void do_print(Monitor *mon, const ODict *args);
void do_ioport_read(Monitor *mon, const ODict *args);
void do_ioport_write(Monitor *mon, const ODict *args);
void do_sum(Monitor *mon, const ODict *args);
void do_memory_save(Monitor *mon, const ODict *args, OObject **ret_data);
void do_physical_memory_save(Monitor *mon, const ODict *args, OObject **ret_data);
void do_info_registers(Monitor *mon);
void do_info_cpus(Monitor *mon, OObject **ret_data);
void monitor_print_cpus(Monitor *mon, const OObject *data);
void do_info_tlb(Monitor *mon);
void do_info_mem(Monitor *mon);
void do_info_jit(Monitor *mon);
