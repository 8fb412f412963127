// Human monitor: an operator console on a character device with a line editor, the command and
// info tables, argument parsing with expressions and completion, the commands that examine the
// machine, and the monitor's error target. The JSON control mode is in monitor-control.cpp.
// What the floors below may use of a monitor is in monitor-io.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "monitor/monitor-io.h"

struct MonitorCommand;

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

// ---- monitor.cpp: creation, input, events, the error target, password prompts ----
extern Monitor *monitor_list;

Monitor *monitor_create(CharDevice *chr, int flags);
int monitor_input_ready(void *opaque);
void monitor_human_input(void *opaque, const uint8_t *buf, int size);
void monitor_human_event(void *opaque, int event);
void monitor_line_entered(Monitor *mon, const char *line, void *opaque);
// The CPU that CPU-related commands act on: CPU 0 until chosen; null without one.
X86CPUState *monitor_selected_cpu();
// Makes mon the error sink's top target (core/error.h) while it runs a command.
void error_sink_push_monitor(Monitor *mon);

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
