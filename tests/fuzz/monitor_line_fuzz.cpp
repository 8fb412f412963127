// Harness: what a human-monitor user types. Each line of the input goes through the command
// table's argument parser (words, quoted strings, sizes, options and the expression evaluator
// with its registers, operators and number bases) without the command running; and the bytes,
// less the keys that end a line or complete one, go through the line editor (keys, escape
// sequences, history browsing, the 4095-character bound); a redraw out of proportion to the
// keys shows as an input slower than the time limit.
//
// With ORVA_FUZZ_WRITE_SEEDS=DIR the harness writes its seeds into DIR and exits: one line for
// every command and info item of the tables, each argument in a form of its type.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chardev/chardev.h"
#include "json/odict.h"
#include "monitor/line-editor.h"
#include "monitor/monitor.h"

namespace {

int drop_write(CharDevice *, const uint8_t *, int len) { return len; }

CharDevice device;
Monitor *mon;

void ignore_line(Monitor *, const char *, void *) {}

// An argument of each type of the argument-type strings: words and file names, expressions in
// every base with registers and operators, sizes with suffixes, formats, and flags.
std::string sample_argument(char type)
{
    switch (type) {
    case 's':
        return "\"a \\\"word\\\"\"";
    case 'F':
    case 'B':
        return "/tmp/orva-fuzz-file";
    case 'i':
        return "0x10+(2*3)%7";
    case 'l':
        return "$eax+0x400000-'A'";
    case 'M':
        return "64";
    case 'o':
        return "4k";
    case '/':
        return "/10xb";
    case 'b':
        return "on";
    case '-':
        return "-f";
    default:
        return "1";
    }
}

std::string sample_line(const MonitorCommand *row, const char *prefix)
{
    std::string name(row->name);
    name = name.substr(0, name.find('|'));
    std::string line = prefix + name;
    for (const char *p = row->arg_types; p && *p;) {
        const char *colon = strchr(p, ':');
        if (!colon)
            break;
        char type = colon[1];
        line += " " + sample_argument(type == '-' ? '-' : type);
        p = strchr(colon, ',');
        if (!p)
            break;
        p++;
    }
    return line;
}

void write_seeds(const char *dir)
{
    auto write = [&](const std::string &name, const std::string &text) {
        FILE *f = fopen((std::string(dir) + "/" + name).c_str(), "wb");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
            exit(1);
    };
    for (const MonitorCommand *row = monitor_commands; row->name; row++) {
        std::string line = sample_line(row, "");
        std::string name = line.substr(0, line.find(' '));
        if (name != "info")
            write("command-" + name, line + "\n");
    }
    std::string info;
    for (const MonitorCommand *row = monitor_info_items; row->name; row++)
        info += sample_line(row, "info ") + "\n";
    write("info-items", info);
    // Editing keys: cursor moves, word and character deletes, history browsing, an escape.
    write("editing-keys", "p/x 1+2\033[D\033[D\x7f" "3\x01\x05\x17" "\033[A\033[B\033[3~\033[1~\033[4~\033x\n");
    exit(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    device.chr_write = drop_write;
    device.label = const_cast<char *>("fuzz");
    mon = monitor_create(&device, MONITOR_FLAG_LINE_EDITOR);
    // Lines the editor completes are dropped: running commands is not what this harness tries.
    line_editor_start(mon->line_editor, "(orva) ", 0, ignore_line, nullptr);
    if (const char *seeds = getenv("ORVA_FUZZ_WRITE_SEEDS"))
        write_seeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        ODict *args = odict_create();
        monitor_parse_command_line(mon, line.c_str(), args);
        oobject_decref(args);
        start = end + 1;
    }
    for (size_t i = 0; i < size; i++) {
        uint8_t b = data[i];
        if (b == '\n' || b == '\r' || b == '\t')
            b = ' ';
        line_editor_feed_byte(mon->line_editor, b);
    }
    line_editor_feed_byte(mon->line_editor, '\r');
    return 0;
}
