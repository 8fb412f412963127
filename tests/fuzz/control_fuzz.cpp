// Harness: bytes a control-protocol client sends, fed in chunks (of the sizes the first byte
// picks) to a control-mode monitor opened afresh, through its streamer, its dispatcher and the
// argument checks of every command row. Handlers that need no machine run as they are; for the
// others, which act on a machine this harness does not build, the checked arguments are echoed
// back as the reply. Every line the monitor writes must be one JSON object: the greeting, a
// reply with "return" or "error".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "block/block.h"
#include "chardev/chardev.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/ostring.h"
#include "monitor/monitor.h"

namespace {

Monitor *mon;
std::string out;

int capture_write(CharDevice *, const uint8_t *buf, int len)
{
    out.append(reinterpret_cast<const char *>(buf), size_t(len));
    return len;
}

// Commands and info items whose handlers read only state that exists without a machine.
constexpr const char *MACHINE_FREE[] = {"version", "commands", "block", "blockstats", "chardev", "name", "uuid"};

bool machine_free(const char *name)
{
    for (const char *n : MACHINE_FREE)
        if (!strcmp(n, name))
            return true;
    return false;
}

void invoke(Monitor *m, const MonitorCommand *cmd, const ODict *args)
{
    const char *item = odict_has_key(args, "item") ? odict_get_string(args, "item") : nullptr;
    bool is_info = monitor_command_name_matches(cmd->name, "info", 4);
    if ((is_info && item && machine_free(item)) || (!is_info && machine_free(cmd->name))) {
        monitor_invoke_handler(m, cmd, args);
        return;
    }
    monitor_send_reply(m, oobject_of(const_cast<ODict *>(args)));
}

void check_replies()
{
    size_t start = 0, end;
    while ((end = out.find("\r\n", start)) != std::string::npos) {
        std::string line = out.substr(start, end - start);
        start = end + 2;
        OObject *value = oobject_from_json(line.c_str());
        ODict *reply = oobject_as_odict(value);
        if (!reply || (!odict_has_key(reply, "return") && !odict_has_key(reply, "error") && !odict_has_key(reply, "OMP"))) {
            fprintf(stderr, "the monitor wrote a line that is no reply: %s\n", line.c_str());
            abort();
        }
        oobject_decref(value);
    }
    out.erase(0, start);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    bdrv_init();
    CharDevice *chr = chardev_new();
    chr->chr_write = capture_write;
    mon = monitor_create(chr, MONITOR_FLAG_CONTROL);
    monitor_control_invoke = invoke;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    out.clear();
    monitor_control_event(mon, CHR_EVENT_OPENED);
    size_t chunk = data[0] & 0x10 ? size : size_t(data[0] & 0x0f) + 1;
    for (size_t at = 1; at < size; at += chunk) {
        monitor_control_input(mon, data + at, int(size - at < chunk ? size - at : chunk));
        check_replies();
    }
    monitor_flush_output(mon);
    check_replies();
    return 0;
}
