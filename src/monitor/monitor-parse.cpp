// Typed monitor lines: the word reader, the argument-type language that turns a line into an
// argument dictionary, the integer expression evaluator with register access, the completion
// finder of the line editor, and the key names of sendkey.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "block/block.h"
#include "core/cutils.h"
#include "cpu-x86/cpu.h"
#include "json/odict.h"
#include "json/oint.h"
#include "json/ostring.h"
#include "monitor/line-editor.h"
#include "monitor/monitor.h"

namespace {

constexpr int WORD_SIZE = 1024;
constexpr int MAX_WORDS = 16;

// The dump format and unit size of the last command, kept for the next one.
int last_format = 'x';
int last_size = 4;

bool is_blank(char c) { return c && isspace((unsigned char)c); }

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// ---- registers ----

enum RegisterKind { REG_GPR, REG_EFLAGS, REG_EIP, REG_SEG_SELECTOR, REG_SEG_BASE, REG_SEG_LIMIT, REG_PC };

struct RegisterName {
    const char *name;
    RegisterKind kind;
    int index;
};

constexpr RegisterName register_names[] = {
    {"eax", REG_GPR, R_EAX}, {"ecx", REG_GPR, R_ECX}, {"edx", REG_GPR, R_EDX}, {"ebx", REG_GPR, R_EBX},
    {"esp|sp", REG_GPR, R_ESP}, {"ebp|fp", REG_GPR, R_EBP}, {"esi", REG_GPR, R_ESI}, {"edi", REG_GPR, R_EDI},
    {"eflags", REG_EFLAGS, 0}, {"eip", REG_EIP, 0},
    {"cs", REG_SEG_SELECTOR, R_CS}, {"cs.base", REG_SEG_BASE, R_CS}, {"cs.limit", REG_SEG_LIMIT, R_CS},
    {"ds", REG_SEG_SELECTOR, R_DS}, {"ds.base", REG_SEG_BASE, R_DS}, {"ds.limit", REG_SEG_LIMIT, R_DS},
    {"es", REG_SEG_SELECTOR, R_ES}, {"es.base", REG_SEG_BASE, R_ES}, {"es.limit", REG_SEG_LIMIT, R_ES},
    {"ss", REG_SEG_SELECTOR, R_SS}, {"ss.base", REG_SEG_BASE, R_SS}, {"ss.limit", REG_SEG_LIMIT, R_SS},
    {"fs", REG_SEG_SELECTOR, R_FS}, {"fs.base", REG_SEG_BASE, R_FS}, {"fs.limit", REG_SEG_LIMIT, R_FS},
    {"gs", REG_SEG_SELECTOR, R_GS}, {"gs.base", REG_SEG_BASE, R_GS}, {"gs.limit", REG_SEG_LIMIT, R_GS},
    {"pc", REG_PC, 0},
};
static_assert(sizeof(register_names) / sizeof(register_names[0]) == 29);

uint32_t monitor_reg_pc(X86CPUState *cpu) { return cpu->eip + cpu->segs[R_CS].base; }

uint32_t register_value(const RegisterName &r, X86CPUState *cpu)
{
    switch (r.kind) {
    case REG_GPR: return cpu->regs[r.index];
    case REG_EFLAGS: return x86_compute_eflags(cpu);
    case REG_EIP: return cpu->eip;
    case REG_SEG_SELECTOR: return cpu->segs[r.index].selector;
    case REG_SEG_BASE: return cpu->segs[r.index].base;
    case REG_SEG_LIMIT: return cpu->segs[r.index].limit;
    case REG_PC: return monitor_reg_pc(cpu);
    }
    return 0;
}

// ---- expressions ----

// Recursive descent over the text; the first error is kept and every level returns at once,
// so an error unwinds the whole expression without a non-local jump.
struct ExprParser {
    Monitor *mon;
    const char *p;
    const char *error;

    void fail(const char *message)
    {
        if (!error)
            error = message;
    }
    void next()
    {
        p++;
        p = skip_blanks(p);
    }
    int64_t sum();
    int64_t logical();
    int64_t product();
    int64_t unary();
    int64_t reg();
};

int64_t ExprParser::reg()
{
    char name[128];
    int n = 0;
    p++;
    while (isalnum((unsigned char)*p) || *p == '_' || *p == '.') {
        if (n < (int)sizeof(name) - 1)
            name[n++] = *p;
        p++;
    }
    name[n] = '\0';
    const RegisterName *row = nullptr;
    for (const RegisterName &r : register_names)
        if (monitor_command_name_matches(r.name, name, strlen(name))) {
            row = &r;
            break;
        }
    if (!row) {
        fail("unknown register");
        return 0;
    }
    X86CPUState *cpu = monitor_selected_cpu();
    if (!cpu) {
        fail("no cpu defined");
        return 0;
    }
    int64_t value = (int32_t)register_value(*row, cpu);
    p = skip_blanks(p);
    return value;
}

int64_t ExprParser::unary()
{
    switch (*p) {
    case '+':
        next();
        return unary();
    case '-':
        next();
        return (int64_t)(0 - (uint64_t)unary());
    case '~':
        next();
        return ~unary();
    case '(': {
        next();
        int64_t value = sum();
        if (error)
            return 0;
        if (*p != ')') {
            fail("')' expected");
            return 0;
        }
        next();
        return value;
    }
    case '\'': {
        p++;
        if (!*p) {
            fail("character constant expected");
            return 0;
        }
        int64_t value = (int8_t)*p;
        p++;
        if (*p != '\'') {
            fail("missing terminating ' character");
            return 0;
        }
        next();
        return value;
    }
    case '$':
        return reg();
    case '\0':
        fail("unexpected end of expression");
        return 0;
    default: {
        char *end;
        uint64_t value = strtoull(p, &end, 0);
        if (end == p) {
            fail("invalid char in expression");
            return 0;
        }
        p = skip_blanks(end);
        return (int64_t)value;
    }
    }
}

// Whether c can begin an operand; a '/' followed by anything else ends the expression instead of
// dividing, so a file name after a number ("memsave 0 4096 /tmp/f") is the next argument.
bool starts_operand(char c)
{
    return c && (isdigit((unsigned char)c) || is_blank(c) || strchr("+-~('$", c));
}

int64_t ExprParser::product()
{
    int64_t value = unary();
    while (!error && (*p == '*' || (*p == '/' && starts_operand(p[1])) || *p == '%')) {
        char op = *p;
        next();
        int64_t rhs = unary();
        if (error)
            return 0;
        if (op == '*') {
            value = (int64_t)((uint64_t)value * (uint64_t)rhs);
        } else if (rhs == 0) {
            fail("division by zero");
            return 0;
        } else if (rhs == -1) {
            // INT64_MIN / -1 overflows in C++; two's complement gives the negation back.
            value = op == '/' ? (int64_t)(0 - (uint64_t)value) : 0;
        } else {
            value = op == '/' ? value / rhs : value % rhs;
        }
    }
    return value;
}

int64_t ExprParser::logical()
{
    int64_t value = product();
    while (!error && (*p == '&' || *p == '|' || *p == '^')) {
        char op = *p;
        next();
        int64_t rhs = product();
        if (op == '&')
            value &= rhs;
        else if (op == '|')
            value |= rhs;
        else
            value ^= rhs;
    }
    return value;
}

int64_t ExprParser::sum()
{
    int64_t value = logical();
    while (!error && (*p == '+' || *p == '-')) {
        char op = *p;
        next();
        uint64_t rhs = (uint64_t)logical();
        value = (int64_t)(op == '+' ? (uint64_t)value + rhs : (uint64_t)value - rhs);
    }
    return value;
}

// ---- argument types ----

// The key of a "key:T" entry, and the position of its type.
const char *read_key(const char *p, char *key, int size)
{
    const char *colon = strchr(p, ':');
    int len = colon ? (int)(colon - p) : (int)strlen(p);
    if (len > size - 1)
        len = size - 1;
    memcpy(key, p, len);
    key[len] = '\0';
    return colon ? colon + 1 : p + strlen(p);
}

const char *next_entry(const char *p)
{
    const char *comma = strchr(p, ',');
    return comma ? comma + 1 : p + strlen(p);
}

// The "/count format size" argument; false after its message.
bool parse_format(Monitor *mon, const char *&p, ODict *args)
{
    int count = 1, format = -1, size = -1;
    if (*p == '/') {
        p++;
        if (isdigit((unsigned char)*p)) {
            count = 0;
            // The count saturates: a long run of digits cannot overflow it.
            while (isdigit((unsigned char)*p)) {
                int digit = *p++ - '0';
                count = count > (1000000000 - digit) / 10 ? 1000000000 : count * 10 + digit;
            }
        }
        for (;; p++) {
            char c = *p;
            if (c == 'o' || c == 'd' || c == 'u' || c == 'x' || c == 'i' || c == 'c')
                format = c;
            else if (c == 'b')
                size = 1;
            else if (c == 'h')
                size = 2;
            else if (c == 'w')
                size = 4;
            else if (c == 'g' || c == 'L')
                size = 8;
            else
                break;
        }
        if (*p && !is_blank(*p)) {
            monitor_printf(mon, "invalid char in format: '%c'\n", *p);
            return false;
        }
        if (format < 0)
            format = last_format;
        if (format != 'i') {
            if (size < 0)
                size = last_size;
            last_size = size;
        }
        last_format = format;
    } else {
        format = last_format;
        size = format == 'i' ? -1 : last_size;
    }
    odict_store_obj(args, "count", oint_create(count));
    odict_store_obj(args, "format", oint_create(format));
    odict_store_obj(args, "size", oint_create(size));
    return true;
}

bool parse_flag(Monitor *mon, const char *cmdname, const char *&p, char letter, const char *rest_types,
                const char *key, ODict *args)
{
    int value = 0;
    if (*p == '-') {
        if (p[1] == letter) {
            value = 1;
            p += 2;
        } else {
            char other[3] = {'-', p[1], '\0'};
            if (!p[1] || !strstr(rest_types, other)) {
                monitor_printf(mon, "%s: unsupported option -%c\n", cmdname, p[1]);
                return false;
            }
        }
    }
    odict_store_obj(args, key, oint_create(value));
    return true;
}

} // namespace

// ---- words ----

int monitor_read_word(char *buf, int size, const char **pp)
{
    const char *p = skip_blanks(*pp);
    int n = 0;
    auto put = [&](char c) {
        if (n < size - 1)
            buf[n++] = c;
    };
    int result = 0;
    if (!*p) {
        result = -1;
    } else if (*p == '"') {
        p++;
        for (;;) {
            if (!*p) {
                printf("unterminated string\n");
                result = -1;
                break;
            }
            if (*p == '"') {
                p++;
                break;
            }
            if (*p == '\\') {
                p++;
                char c = *p;
                if (c == 'n')
                    put('\n');
                else if (c == 'r')
                    put('\r');
                else if (c == '\\' || c == '\'' || c == '"')
                    put(c);
                else {
                    printf("unsupported escape code: '\\%c'\n", c);
                    result = -1;
                    break;
                }
                p++;
                continue;
            }
            put(*p++);
        }
    } else {
        while (*p && !is_blank(*p))
            put(*p++);
    }
    buf[n] = '\0';
    *pp = p;
    return result;
}

void monitor_split_words(const char *line, int *count, char **words)
{
    const char *p = line;
    char buf[WORD_SIZE];
    *count = 0;
    for (;;) {
        p = skip_blanks(p);
        if (!*p || *count >= MAX_WORDS)
            break;
        if (monitor_read_word(buf, sizeof(buf), &p) < 0)
            break;
        words[(*count)++] = str_dup(buf);
    }
}

int monitor_eval_expression(Monitor *mon, int64_t *value, const char **pp)
{
    ExprParser ep{mon, skip_blanks(*pp), nullptr};
    int64_t v = ep.sum();
    *pp = ep.p;
    if (ep.error) {
        monitor_printf(mon, "%s\n", ep.error);
        return -1;
    }
    *value = v;
    return 0;
}

bool monitor_line_carries_password(const char *line)
{
    char *words[MAX_WORDS];
    int count;
    monitor_split_words(line, &count, words);
    bool secret = (count >= 1 && !strcmp(words[0], "block_passwd")) ||
                  (count >= 4 && !strcmp(words[0], "change") && !strcmp(words[1], "vnc") &&
                   (!strcmp(words[2], "passwd") || !strcmp(words[2], "password")));
    for (int i = 0; i < count; i++)
        mem_free(words[i]);
    return secret;
}

// ---- command lines ----

const MonitorCommand *monitor_parse_command_line(Monitor *mon, const char *line, ODict *args)
{
    const char *p = skip_blanks(line);
    if (!*p)
        return nullptr;
    const char *name_start = p;
    while (*p && *p != '/' && !is_blank(*p))
        p++;
    char cmdname[256];
    int name_len = (int)(p - name_start);
    if (name_len > 255)
        name_len = 255;
    memcpy(cmdname, name_start, name_len);
    cmdname[name_len] = '\0';
    const MonitorCommand *cmd = monitor_commands;
    while (cmd->name && !monitor_command_name_matches(cmd->name, cmdname, strlen(cmdname)))
        cmd++;
    if (!cmd->name) {
        monitor_printf(mon, "unknown command: '%s'\n", cmdname);
        return nullptr;
    }

    const char *types = cmd->arg_types;
    if (*types == ',')
        types++;
    char key[64];
    char word[WORD_SIZE];
    while (*types) {
        const char *t = read_key(types, key, sizeof(key));
        char type = *t;
        const char *entry_end = next_entry(t);
        p = skip_blanks(p);
        switch (type) {
        case 's':
        case 'F':
        case 'B':
            if (t[1] == '?' && !*p)
                break;
            if (monitor_read_word(word, sizeof(word), &p) < 0) {
                monitor_printf(mon, type == 'B'   ? "%s: block device name expected\n"
                                    : type == 'F' ? "%s: filename expected\n"
                                                  : "%s: string expected\n",
                               cmdname);
                return nullptr;
            }
            odict_store_obj(args, key, ostring_create_from_cstr(word));
            break;
        case 'i':
        case 'l':
        case 'M': {
            if (t[1] == '?' && !*p)
                break;
            if (t[1] == '.') {
                if (*p != '.')
                    break;
                p = skip_blanks(p + 1);
            }
            int64_t value;
            if (monitor_eval_expression(mon, &value, &p) < 0)
                return nullptr;
            if (type == 'i' && (uint64_t)value >> 32) {
                monitor_printf(mon, "'%s' has failed: ", cmdname);
                monitor_printf(mon, "integer is for 32-bit values\n");
                return nullptr;
            }
            if (type == 'M')
                value = (int64_t)((uint64_t)value << 20);
            odict_store_obj(args, key, oint_create(value));
            break;
        }
        case '/':
            if (!parse_format(mon, p, args))
                return nullptr;
            break;
        case '-':
            if (!parse_flag(mon, cmdname, p, t[1], entry_end, key, args))
                return nullptr;
            break;
        default:
            monitor_printf(mon, "%s: unknown type '%c'\n", cmdname, type);
            return nullptr;
        }
        types = entry_end;
    }
    p = skip_blanks(p);
    if (*p) {
        monitor_printf(mon, "%s: extraneous characters at the end of line\n", cmdname);
        return nullptr;
    }
    return cmd;
}

// ---- sendkey key names ----

const KeyName monitor_key_names[] = {
    {0x2a, "shift"}, {0x36, "shift_r"}, {0x38, "alt"}, {0xb8, "alt_r"}, {0x64, "altgr"}, {0xe4, "altgr_r"},
    {0x1d, "ctrl"}, {0x9d, "ctrl_r"}, {0xdd, "menu"}, {0x01, "esc"},
    {0x02, "1"}, {0x03, "2"}, {0x04, "3"}, {0x05, "4"}, {0x06, "5"}, {0x07, "6"}, {0x08, "7"}, {0x09, "8"},
    {0x0a, "9"}, {0x0b, "0"}, {0x0c, "minus"}, {0x0d, "equal"}, {0x0e, "backspace"}, {0x0f, "tab"},
    {0x10, "q"}, {0x11, "w"}, {0x12, "e"}, {0x13, "r"}, {0x14, "t"}, {0x15, "y"}, {0x16, "u"}, {0x17, "i"},
    {0x18, "o"}, {0x19, "p"}, {0x1c, "ret"},
    {0x1e, "a"}, {0x1f, "s"}, {0x20, "d"}, {0x21, "f"}, {0x22, "g"}, {0x23, "h"}, {0x24, "j"}, {0x25, "k"},
    {0x26, "l"},
    {0x2c, "z"}, {0x2d, "x"}, {0x2e, "c"}, {0x2f, "v"}, {0x30, "b"}, {0x31, "n"}, {0x32, "m"},
    {0x33, "comma"}, {0x34, "dot"}, {0x35, "slash"}, {0x37, "asterisk"}, {0x39, "spc"}, {0x3a, "caps_lock"},
    {0x3b, "f1"}, {0x3c, "f2"}, {0x3d, "f3"}, {0x3e, "f4"}, {0x3f, "f5"}, {0x40, "f6"}, {0x41, "f7"},
    {0x42, "f8"}, {0x43, "f9"}, {0x44, "f10"}, {0x45, "num_lock"}, {0x46, "scroll_lock"},
    {0xb5, "kp_divide"}, {0x37, "kp_multiply"}, {0x4a, "kp_subtract"}, {0x4e, "kp_add"}, {0x9c, "kp_enter"},
    {0x53, "kp_decimal"}, {0x54, "sysrq"},
    {0x52, "kp_0"}, {0x4f, "kp_1"}, {0x50, "kp_2"}, {0x51, "kp_3"}, {0x4b, "kp_4"}, {0x4c, "kp_5"},
    {0x4d, "kp_6"}, {0x47, "kp_7"}, {0x48, "kp_8"}, {0x49, "kp_9"},
    {0x56, "<"}, {0x57, "f11"}, {0x58, "f12"}, {0xb7, "print"},
    {0xc7, "home"}, {0xc9, "pgup"}, {0xd1, "pgdn"}, {0xcf, "end"}, {0xcb, "left"}, {0xc8, "up"},
    {0xd0, "down"}, {0xcd, "right"}, {0xd2, "insert"}, {0xd3, "delete"},
    {0, nullptr},
};
static_assert(sizeof(monitor_key_names) / sizeof(monitor_key_names[0]) == 100 + 1);

int keyname_to_scancode(const char *name)
{
    for (const KeyName *k = monitor_key_names; k->name; k++)
        if (!strcmp(name, k->name))
            return k->keycode;
    if (name[0] == '0' && name[1] == 'x') {
        char *end;
        unsigned long value = strtoul(name, &end, 0);
        if (*end == '\0' && value >= 1 && value <= 255)
            return (int)value;
    }
    return -1;
}

// ---- completion ----

namespace {

LineEditorState *completion_target()
{
    return current_monitor ? current_monitor->line_editor : nullptr;
}

void complete_prefix(LineEditorState *s, const char *word, const char *candidate)
{
    if (!strncmp(candidate, word, strlen(word)))
        line_editor_add_completion(s, candidate);
}

// Every '|' alternative of every row's name that starts with word.
void complete_names(LineEditorState *s, const MonitorCommand *table, const char *word)
{
    for (const MonitorCommand *row = table; row->name; row++) {
        const char *p = row->name;
        while (*p) {
            const char *bar = strchr(p, '|');
            int len = bar ? (int)(bar - p) : (int)strlen(p);
            char name[127];
            str_copy_bounded(name, len + 1 < (int)sizeof(name) ? len + 1 : (int)sizeof(name), p);
            complete_prefix(s, word, name);
            p = bar ? bar + 1 : p + len;
        }
    }
}

void complete_file(LineEditorState *s, const char *word)
{
    char dir_part[1024];
    const char *prefix = word;
    const char *slash = strrchr(word, '/');
    if (slash) {
        int len = (int)(slash - word) + 1;
        str_copy_bounded(dir_part, len + 1 < (int)sizeof(dir_part) ? len + 1 : (int)sizeof(dir_part), word);
        prefix = slash + 1;
    } else {
        dir_part[0] = '\0';
    }
    DIR *dir = opendir(dir_part[0] ? dir_part : ".");
    if (!dir)
        return;
    while (struct dirent *d = readdir(dir)) {
        if (strncmp(d->d_name, prefix, strlen(prefix)) != 0)
            continue;
        char path[2048];
        snprintf(path, sizeof(path), "%s%s", dir_part, d->d_name);
        struct stat st;
        if (stat(path[0] ? path : ".", &st) == 0 && S_ISDIR(st.st_mode))
            str_append_bounded(path, sizeof(path), "/");
        line_editor_add_completion(s, path);
    }
    closedir(dir);
}

struct BlockCompletion {
    LineEditorState *s;
    const char *word;
};

} // namespace

void monitor_complete_line(const char *text)
{
    LineEditorState *s = completion_target();
    if (!s)
        return;
    char *words[MAX_WORDS + 1];
    int count;
    monitor_split_words(text, &count, words);
    size_t len = strlen(text);
    bool ends_blank = len > 0 && is_blank(text[len - 1]);
    auto release = [&]() {
        for (int i = 0; i < count; i++)
            mem_free(words[i]);
    };
    if (ends_blank) {
        if (count == MAX_WORDS) {
            release();
            return;
        }
        words[count++] = str_dup("");
    }
    if (count <= 1) {
        const char *word = count ? words[0] : "";
        line_editor_set_completion_offset(s, (int)strlen(word));
        complete_names(s, monitor_commands, word);
        release();
        return;
    }
    const MonitorCommand *cmd = monitor_commands;
    while (cmd->name && !monitor_command_name_matches(cmd->name, words[0], strlen(words[0])))
        cmd++;
    if (!cmd->name) {
        release();
        return;
    }
    const char *ptype = strchr(cmd->arg_types, ':');
    ptype = ptype ? ptype + 1 : "";
    for (int i = 0; i < count - 2 && *ptype; i++) {
        const char *colon = strchr(ptype, ':');
        ptype = colon ? colon + 1 : "";
    }
    if (ptype[0] == '-' && ptype[1])
        ptype += 2;
    const char *word = words[count - 1];
    switch (*ptype) {
    case 'F':
        line_editor_set_completion_offset(s, (int)strlen(word));
        complete_file(s, word);
        break;
    case 'B': {
        line_editor_set_completion_offset(s, (int)strlen(word));
        BlockCompletion bc{s, word};
        bdrv_foreach_device(
            [](void *opaque, BlockDeviceState *bs) {
                auto *c = static_cast<BlockCompletion *>(opaque);
                complete_prefix(c->s, c->word, bdrv_get_device_name(bs));
            },
            &bc);
        break;
    }
    case 's':
        if (!strcmp(cmd->name, "info")) {
            line_editor_set_completion_offset(s, (int)strlen(word));
            complete_names(s, monitor_info_items, word);
        } else if (!strcmp(cmd->name, "sendkey")) {
            const char *dash = strrchr(word, '-');
            const char *key = dash ? dash + 1 : word;
            line_editor_set_completion_offset(s, (int)strlen(key));
            for (const KeyName *k = monitor_key_names; k->name; k++)
                complete_prefix(s, key, k->name);
        } else if (!strcmp(cmd->name, "help|?")) {
            line_editor_set_completion_offset(s, (int)strlen(word));
            complete_names(s, monitor_commands, word);
        }
        break;
    default:
        break;
    }
    release();
}
