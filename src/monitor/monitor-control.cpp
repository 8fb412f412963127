// The JSON control protocol: requests cut from the device's bytes by the streamer, checked
// against the command tables and answered with one reply object each, and the asynchronous
// events sent to every control-mode monitor.
#include <cstring>
#include <initializer_list>
#include <sys/time.h>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/run-state.h"
#include "json/json-emitter.h"
#include "json/json-parser.h"
#include "json/json-streamer.h"
#include "json/obool.h"
#include "json/oerror.h"
#include "json/oint.h"
#include "monitor/monitor.h"

namespace {

#define OMP_ERROR(...) orva_error_internal(__FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr const char *MONITOR_EVENT_NAMES[] = {"DEBUG", "SHUTDOWN", "RESET", "POWERDOWN", "STOP"};
static_assert(sizeof(MONITOR_EVENT_NAMES) / sizeof(MONITOR_EVENT_NAMES[0]) == MONITOR_EVENT_STOP + 1);

void handle_omp_command(JsonStreamer *streamer, OList *tokens);

void monitor_control_streamer_reset(MonitorControlState *ctl)
{
    if (ctl->parser) {
        json_streamer_destroy(ctl->parser);
    } else {
        ctl->parser = mem_new_zeroed<JsonStreamer>();
    }
    json_streamer_init(ctl->parser, handle_omp_command);
}

// Checks one present argument against its type letter; a boolean flag becomes 0 or 1.
bool check_arg(ODict *args, const char *key, char type)
{
    OObject *value = odict_lookup(args, key);
    int kind = oobject_type(value);
    switch (type) {
    case 's':
    case 'F':
    case 'B':
        if (kind != OTYPE_OSTRING) {
            OMP_ERROR(OERR_INVALID_PARAMETER_TYPE, key, "string");
            return false;
        }
        return true;
    case 'i':
    case 'l':
    case 'M':
        if (kind != OTYPE_OINT) {
            OMP_ERROR(OERR_INVALID_PARAMETER_TYPE, key, "int");
            return false;
        }
        return true;
    case '-':
        if (kind == OTYPE_OBOOL) {
            odict_store_obj(args, key, oint_create(obool_value(oobject_as_obool(value)) ? 1 : 0));
            return true;
        }
        if (kind != OTYPE_OINT) {
            OMP_ERROR(OERR_INVALID_PARAMETER_TYPE, key, "bool");
            return false;
        }
        return true;
    case '/': {
        // The format of x, xp and print arrives as three members of the request.
        for (const char *member : {"count", "format", "size"}) {
            OObject *m = odict_lookup(args, member);
            if (!m) {
                OMP_ERROR(OERR_MISSING_PARAMETER, key);
                return false;
            }
            if (oobject_type(m) != OTYPE_OINT) {
                OMP_ERROR(OERR_INVALID_PARAMETER_TYPE, member, "int");
                return false;
            }
        }
        return true;
    }
    default:
        return true;
    }
}

} // namespace

void (*monitor_control_invoke)(Monitor *mon, const MonitorCommand *cmd, const ODict *args) = monitor_invoke_handler;

// Checks the request's arguments entry by entry against the row's argument-type string and
// stops at the first failure; keys the string does not name pass unchecked.
int monitor_check_omp_args(const MonitorCommand *cmd, ODict *args)
{
    const char *p = cmd->arg_types;
    while (*p) {
        const char *colon = strchr(p, ':');
        ORVA_ASSERT(colon != nullptr);
        char key[64];
        size_t len = (size_t)(colon - p);
        ORVA_ASSERT(len < sizeof(key));
        memcpy(key, p, len);
        key[len] = 0;
        p = colon + 1;
        char type = *p++;
        bool optional = false;
        if (type == '-') {
            optional = true;
            p++;   // the flag letter
        } else if (*p == '?') {
            optional = true;
            p++;
        } else if (*p == '.') {
            p++;   // the I/O read's "index" is filled by the parser, never typed
        }
        ORVA_ASSERT(*p == ',' || *p == 0);
        if (*p == ',')
            p++;
        if (!odict_has_key(args, key)) {
            if (!optional) {
                OMP_ERROR(OERR_MISSING_PARAMETER, key);
                return -1;
            }
            if (type == '-')
                odict_store_obj(args, key, oint_create(0));
            continue;
        }
        if (!check_arg(args, key, type))
            return -1;
    }
    return 0;
}

void monitor_json_emitter(Monitor *mon, const OObject *data)
{
    OString *json = oobject_render_json(data);
    mon->control->print_enabled = 1;
    // monitor_printf formats at most 4096 bytes at a time: a long reply goes out in parts.
    const char *text = ostring_cstr(json);
    for (size_t off = 0; off < json->length; off += 2048)
        monitor_printf(mon, "%.*s", (int)(json->length - off < 2048 ? json->length - off : 2048), text + off);
    monitor_printf(mon, "\n");
    mon->control->print_enabled = 0;
    oobject_decref(json);
}

void monitor_send_reply(Monitor *mon, OObject *data)
{
    ODict *reply = odict_create();
    if (OError *err = mon->pending_error) {
        odict_store_obj(err->error, "desc", oerror_human(err));
        oobject_incref(err->error);
        odict_store_obj(reply, "error", err->error);
        mon->pending_error = nullptr;
        oobject_decref(err);
    } else if (data) {
        oobject_incref(data);
        odict_store_obj(reply, "return", data);
    } else {
        odict_store_obj(reply, "return", odict_create());
    }
    if (OObject *id = mon->control->id) {
        odict_store_obj(reply, "id", id);
        mon->control->id = nullptr;
    }
    monitor_json_emitter(mon, oobject_of(reply));
    oobject_decref(reply);
}

namespace {

// Finds the row of a request's "execute" name and its arguments; raises the error otherwise.
const MonitorCommand *omp_find_command(const char *name, ODict *request)
{
    if (!strcmp(name, "info")) {
        OMP_ERROR(OERR_COMMAND_NOT_FOUND, name);
        return nullptr;
    }
    if (!strncmp(name, "query-", 6)) {
        ODict *args = odict_create();
        odict_store_obj(args, "item", ostring_create_from_cstr(name + 6));
        odict_store_obj(request, "arguments", args);
        for (const MonitorCommand *row = monitor_commands; row->name; row++)
            if (monitor_command_name_matches(row->name, "info", 4))
                return row;
    }
    for (const MonitorCommand *row = monitor_commands; row->name; row++) {
        if (monitor_command_name_matches(row->name, name, strlen(name))) {
            if (!row->printer)
                break;
            return row;
        }
    }
    OMP_ERROR(OERR_COMMAND_NOT_FOUND, name);
    return nullptr;
}

void handle_omp_command_parsed(Monitor *mon, OObject *value)
{
    ODict *request = oobject_as_odict(value);
    if (!value) {
        OMP_ERROR(OERR_JSON_PARSING);
        monitor_send_reply(mon, nullptr);
        return;
    }
    if (!request) {
        OMP_ERROR(OERR_OMP_BAD_INPUT_OBJECT, "object");
        oobject_decref(value);
        monitor_send_reply(mon, nullptr);
        return;
    }
    if (OObject *id = odict_lookup(request, "id")) {
        oobject_incref(id);
        mon->control->id = id;
    }
    OObject *execute = odict_lookup(request, "execute");
    const MonitorCommand *cmd = nullptr;
    if (!execute) {
        OMP_ERROR(OERR_OMP_BAD_INPUT_OBJECT, "execute");
    } else if (oobject_type(execute) != OTYPE_OSTRING) {
        OMP_ERROR(OERR_OMP_BAD_INPUT_OBJECT, "string");
    } else {
        cmd = omp_find_command(ostring_cstr(oobject_as_ostring(execute)), request);
    }
    ODict *args = nullptr;
    if (cmd) {
        OObject *given = odict_lookup(request, "arguments");
        if (!given) {
            args = odict_create();
        } else if ((args = oobject_as_odict(given))) {
            oobject_incref(args);
        } else {
            // An "arguments" member of another type cannot be checked against the row.
            OMP_ERROR(OERR_OMP_BAD_INPUT_OBJECT, "object");
        }
    }
    oobject_decref(request);
    if (!args) {
        monitor_send_reply(mon, nullptr);
        return;
    }
    if (monitor_check_omp_args(cmd, args) < 0)
        monitor_send_reply(mon, nullptr);
    else
        monitor_control_invoke(mon, cmd, args);
    oobject_decref(args);
}

void handle_omp_command(JsonStreamer *, OList *tokens)
{
    Monitor *mon = current_monitor;
    error_sink_push_monitor(mon);
    handle_omp_command_parsed(mon, json_parse_tokens(tokens, nullptr));
    orva_errors_to_previous();
}

// A refused message: the client hears JSONParsing, and reading starts afresh after the next
// line feed, since the rest of a broken message cannot be told from the next one.
void monitor_control_refuse(Monitor *mon)
{
    error_sink_push_monitor(mon);
    OMP_ERROR(OERR_JSON_PARSING);
    monitor_send_reply(mon, nullptr);
    orva_errors_to_previous();
    monitor_control_streamer_reset(mon->control);
    mon->control->skip_to_newline = 1;
}

} // namespace

// A whole request is taken in one read: a descriptor passed with it (getfd) is only held by the
// device for the read that brought it. A control monitor is never suspended by a prompt.
int monitor_control_input_ready(void *opaque)
{
    return static_cast<Monitor *>(opaque)->suspend_count == 0 ? 4096 : 0;
}

void monitor_control_input(void *opaque, const uint8_t *buf, int size)
{
    auto *mon = static_cast<Monitor *>(opaque);
    Monitor *previous = current_monitor;
    current_monitor = mon;
    MonitorControlState *ctl = mon->control;
    for (int i = 0; i < size; i++) {
        if (ctl->skip_to_newline) {
            if (buf[i] == '\n')
                ctl->skip_to_newline = 0;
            continue;
        }
        JsonStreamer *s = ctl->parser;
        // One byte at a time, so a refused message is known at the byte that broke it.
        if (json_streamer_feed(s, reinterpret_cast<const char *>(buf + i), 1) < 0 || s->brace_count < 0 ||
            s->bracket_count < 0) {
            monitor_control_refuse(mon);
            if (buf[i] == '\n')
                ctl->skip_to_newline = 0;
        }
    }
    current_monitor = previous;
}

void monitor_control_event(void *opaque, int event)
{
    auto *mon = static_cast<Monitor *>(opaque);
    if (event != CHR_EVENT_OPENED)
        return;
    monitor_control_streamer_reset(mon->control);
    mon->control->skip_to_newline = 0;
    OObject *greeting = json_parse_formatted("{ 'OMP': { 'capabilities': [] } }");
    ORVA_ASSERT(greeting != nullptr);
    monitor_json_emitter(mon, greeting);
    oobject_decref(greeting);
}

void monitor_protocol_event(int event, OObject *data)
{
    ORVA_ASSERT(event >= 0 && event <= MONITOR_EVENT_STOP);
    ODict *msg = odict_create();
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) {
        OObject *ts = json_parse_formatted("{ 'seconds': %lld, 'microseconds': %lld }", (long long)tv.tv_sec,
                                           (long long)tv.tv_usec);
        odict_store_obj(msg, "timestamp", ts);
    }
    odict_store_obj(msg, "event", ostring_create_from_cstr(MONITOR_EVENT_NAMES[event]));
    if (data) {
        oobject_incref(data);
        odict_store_obj(msg, "data", data);
    }
    for (Monitor *mon = monitor_list; mon; mon = mon->next)
        if (mon->control)
            monitor_json_emitter(mon, oobject_of(msg));
    oobject_decref(msg);
}

namespace {

static_assert(int(SYSTEM_EVENT_DEBUG) == MONITOR_EVENT_DEBUG && int(SYSTEM_EVENT_SHUTDOWN) == MONITOR_EVENT_SHUTDOWN &&
                  int(SYSTEM_EVENT_RESET) == MONITOR_EVENT_RESET &&
                  int(SYSTEM_EVENT_POWERDOWN) == MONITOR_EVENT_POWERDOWN && int(SYSTEM_EVENT_STOP) == MONITOR_EVENT_STOP,
              "core's system events carry the protocol's numbers");

void system_event_to_clients(void *, int event) { monitor_protocol_event(event, nullptr); }

// Every served request and vm_stop reaches the control-mode clients (core/run-state.h).
__attribute__((constructor)) void monitor_system_events_subscribe()
{
    system_event_listener_add(system_event_to_clients, nullptr);
}

} // namespace
