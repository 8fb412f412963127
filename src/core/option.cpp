// Option lists: the option groups, sets and values, the parameter-string grammar and value rules,
// the parameter-string scanners and the image-creation parameter arrays.
#include "core/option.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cutils.h"

// ---- the option groups ----

static const OptionDesc drive_desc[] = {
    {"bus", ORVA_OPT_NUMBER, "bus number"},
    {"unit", ORVA_OPT_NUMBER, "unit number (i.e. lun for scsi)"},
    {"if", ORVA_OPT_STRING, "interface (ide, scsi, sd, mtd, floppy, pflash, virtio)"},
    {"index", ORVA_OPT_NUMBER, nullptr},
    {"cyls", ORVA_OPT_NUMBER, "number of cylinders (ide disk geometry)"},
    {"heads", ORVA_OPT_NUMBER, "number of heads (ide disk geometry)"},
    {"secs", ORVA_OPT_NUMBER, "number of sectors (ide disk geometry)"},
    {"trans", ORVA_OPT_STRING, "chs translation (auto, lba. none)"},
    {"media", ORVA_OPT_STRING, "media type (disk, cdrom)"},
    {"snapshot", ORVA_OPT_BOOL, nullptr},
    {"file", ORVA_OPT_STRING, "disk image"},
    {"cache", ORVA_OPT_STRING, "host cache usage (none, writeback, writethrough)"},
    {"aio", ORVA_OPT_STRING, "host AIO implementation (threads, native)"},
    {"format", ORVA_OPT_STRING, "disk format (raw, ocow2, ...)"},
    {"serial", ORVA_OPT_STRING, nullptr},
    {"rerror", ORVA_OPT_STRING, nullptr},
    {"werror", ORVA_OPT_STRING, nullptr},
    {"addr", ORVA_OPT_STRING, "pci address (virtio only)"},
    {"readonly", ORVA_OPT_BOOL, nullptr},
    {nullptr, ORVA_OPT_STRING, nullptr},
};

static const OptionDesc chardev_desc[] = {
    {"backend", ORVA_OPT_STRING, nullptr}, {"path", ORVA_OPT_STRING, nullptr},
    {"host", ORVA_OPT_STRING, nullptr},    {"port", ORVA_OPT_STRING, nullptr},
    {"localaddr", ORVA_OPT_STRING, nullptr}, {"localport", ORVA_OPT_STRING, nullptr},
    {"to", ORVA_OPT_NUMBER, nullptr},      {"ipv4", ORVA_OPT_BOOL, nullptr},
    {"ipv6", ORVA_OPT_BOOL, nullptr},      {"wait", ORVA_OPT_BOOL, nullptr},
    {"server", ORVA_OPT_BOOL, nullptr},    {"delay", ORVA_OPT_BOOL, nullptr},
    {"telnet", ORVA_OPT_BOOL, nullptr},    {"width", ORVA_OPT_NUMBER, nullptr},
    {"height", ORVA_OPT_NUMBER, nullptr},  {"cols", ORVA_OPT_NUMBER, nullptr},
    {"rows", ORVA_OPT_NUMBER, nullptr},    {"mux", ORVA_OPT_BOOL, nullptr},
    {"signal", ORVA_OPT_BOOL, nullptr},    {nullptr, ORVA_OPT_STRING, nullptr},
};

static const OptionDesc free_form_desc[] = {{nullptr, ORVA_OPT_STRING, nullptr}};

// "driftfix" belongs to the -rtc syntax too; the RTC device reads it.
static const OptionDesc rtc_desc[] = {
    {"base", ORVA_OPT_STRING, nullptr},
    {"clock", ORVA_OPT_STRING, nullptr},
    {"driftfix", ORVA_OPT_STRING, nullptr},
    {nullptr, ORVA_OPT_STRING, nullptr},
};

static const OptionDesc global_desc[] = {
    {"driver", ORVA_OPT_STRING, nullptr},
    {"property", ORVA_OPT_STRING, nullptr},
    {"value", ORVA_OPT_STRING, nullptr},
    {nullptr, ORVA_OPT_STRING, nullptr},
};

static const OptionDesc mon_desc[] = {
    {"mode", ORVA_OPT_STRING, nullptr},
    {"chardev", ORVA_OPT_STRING, nullptr},
    {"default", ORVA_OPT_BOOL, nullptr},
    {nullptr, ORVA_OPT_STRING, nullptr},
};

static const OptionDesc dummy_desc[] = {
    {"path", ORVA_OPT_STRING, nullptr}, {"host", ORVA_OPT_STRING, nullptr}, {"port", ORVA_OPT_STRING, nullptr},
    {"to", ORVA_OPT_NUMBER, nullptr},   {"ipv4", ORVA_OPT_BOOL, nullptr},   {"ipv6", ORVA_OPT_BOOL, nullptr},
    {nullptr, ORVA_OPT_STRING, nullptr},
};

OptionList orva_drive_opts = {"drive", drive_desc};
OptionList orva_chardev_opts = {"chardev", chardev_desc};
OptionList orva_device_opts = {"device", free_form_desc};
OptionList orva_netdev_opts = {"netdev", free_form_desc};
OptionList orva_net_opts = {"net", free_form_desc};
OptionList orva_rtc_opts = {"rtc", rtc_desc};
OptionList orva_global_opts = {"global", global_desc};
OptionList orva_mon_opts = {"mon", mon_desc};
OptionList orva_dummy_opts = {"dummy", dummy_desc};

// ---- parameter-string scanners ----

// Scans a value up to the first single comma into out (",," is one comma); returns the end.
static const char *scan_value(std::string *out, const char *p)
{
    for (; *p; p++) {
        if (*p == ',') {
            if (p[1] != ',')
                break;
            p++;
        }
        if (out)
            *out += *p;
    }
    return p;
}

static const char *scan_name(std::string *out, const char *p, char delim)
{
    for (; *p && *p != delim; p++)
        if (out)
            *out += *p;
    return p;
}

static void copy_out(char *buf, int buf_size, const std::string &s)
{
    if (buf)
        str_copy_bounded(buf, buf_size, s.c_str());
}

const char *opt_scan_name(char *buf, int buf_size, const char *p, char delim)
{
    std::string s;
    p = scan_name(buf ? &s : nullptr, p, delim);
    copy_out(buf, buf_size, s);
    return p;
}

const char *opt_scan_value(char *buf, int buf_size, const char *p)
{
    std::string s;
    p = scan_value(buf ? &s : nullptr, p);
    copy_out(buf, buf_size, s);
    return p;
}

int param_value_next(char *buf, int buf_size, const char *tag, const char **pstr)
{
    char option[128];
    const char *p = *pstr;
    while (*p) {
        p = opt_scan_name(option, sizeof option, p, '=');
        if (*p != '=')
            break;
        p++;
        if (!strcmp(tag, option)) {
            p = opt_scan_value(buf, buf_size, p);
            if (*p)
                p++;
            *pstr = p;
            return static_cast<int>(strlen(buf));
        }
        p = opt_scan_value(nullptr, 0, p);
        if (*p != ',')
            break;
        p++;
    }
    return 0;
}

int param_value_extract(char *buf, int buf_size, const char *tag, const char *str)
{
    return param_value_next(buf, buf_size, tag, &str);
}

int param_check_names(char *buf, int buf_size, const char *const *names, const char *str)
{
    const char *p = str;
    while (*p) {
        p = opt_scan_name(buf, buf_size, p, '=');
        if (*p != '=')
            return -1;
        p++;
        int i = 0;
        while (names[i] && strcmp(names[i], buf))
            i++;
        if (!names[i])
            return -1;
        p = opt_scan_value(nullptr, 0, p);
        if (*p != ',')
            break;
        p++;
    }
    return 0;
}

// ---- value rules ----

static int parse_bool(const char *name, const char *value, int *ret)
{
    if (!value || !strcmp(value, "on")) {
        *ret = 1;
        return 0;
    }
    if (!strcmp(value, "off")) {
        *ret = 0;
        return 0;
    }
    fprintf(stderr, "Option '%s': Use 'on' or 'off'\n", name);
    return -1;
}

static int parse_number(const char *name, const char *value, uint64_t *ret)
{
    if (!value) {
        fprintf(stderr, "Option '%s' needs a parameter\n", name);
        return -1;
    }
    char *end;
    uint64_t n = strtoull(value, &end, 0);
    if (*end) {
        fprintf(stderr, "Option '%s' needs a number as parameter\n", name);
        return -1;
    }
    *ret = n;
    return 0;
}

static int parse_size(const char *name, const char *value, uint64_t *ret)
{
    if (!value) {
        fprintf(stderr, "Option '%s' needs a parameter\n", name);
        return -1;
    }
    char *end;
    double size = strtod(value, &end);
    double mul;
    switch (*end) {
    case 'T': mul = 1024.0 * 1024 * 1024 * 1024; break;
    case 'G': mul = 1024.0 * 1024 * 1024; break;
    case 'M': mul = 1024.0 * 1024; break;
    case 'K':
    case 'k': mul = 1024; break;
    case 'b':
    case '\0': mul = 1; break;
    default: mul = -1; break;
    }
    double bytes = size * mul;
    // A negative or unrepresentable count (or NaN) has no 64-bit conversion: refuse it as well.
    if (mul < 0 || !(bytes >= 0 && bytes < 18446744073709551616.0)) {
        fprintf(stderr, "Option '%s' needs size as parameter\n", name);
        fprintf(stderr, "You may use k, M, G or T suffixes for kilobytes, megabytes, gigabytes and terabytes.\n");
        return -1;
    }
    *ret = static_cast<uint64_t>(bytes);
    return 0;
}

static int opt_parse_value(OptionValue *opt)
{
    if (!opt->desc)
        return 0;
    switch (opt->desc->type) {
    case ORVA_OPT_STRING: return 0;
    case ORVA_OPT_BOOL: return parse_bool(opt->name, opt->str, &opt->value.boolean);
    case ORVA_OPT_NUMBER: return parse_number(opt->name, opt->str, &opt->value.uint);
    case ORVA_OPT_SIZE: return parse_size(opt->name, opt->str, &opt->value.uint);
    }
    return -1;
}

// ---- sets and options ----

static bool free_form(const OptionList *list)
{
    return !list->desc || !list->desc[0].name;
}

static const OptionDesc *find_desc(const OptionDesc *desc, const char *name)
{
    for (int i = 0; desc && desc[i].name; i++)
        if (!strcmp(desc[i].name, name))
            return &desc[i];
    return nullptr;
}

static void opt_unlink_free(OptionValue *opt)
{
    OptionSet *s = opt->set;
    (opt->prev ? opt->prev->next : s->head) = opt->next;
    (opt->next ? opt->next->prev : s->tail) = opt->prev;
    mem_free(opt->name);
    mem_free(opt->str);
    mem_free(opt);
}

OptionSet *orva_opts_find(OptionList *list, const char *id)
{
    for (OptionSet *s = list->head; s; s = s->next)
        if (s->id && !strcmp(s->id, id))
            return s;
    return nullptr;
}

OptionSet *orva_opts_create(OptionList *list, const char *id, int fail_if_exists)
{
    if (id) {
        if (OptionSet *s = orva_opts_find(list, id)) {
            if (!fail_if_exists)
                return s;
            fprintf(stderr, "tried to create id \"%s\" twice for \"%s\"\n", id, list->name);
            return nullptr;
        }
    }
    auto *s = mem_new_zeroed<OptionSet>();
    s->id = id ? str_dup(id) : nullptr;
    s->list = list;
    s->prev = list->tail;
    (list->tail ? list->tail->next : list->head) = s;
    list->tail = s;
    return s;
}

const char *orva_opts_id(const OptionSet *opts)
{
    return opts->id;
}

void orva_opts_del(OptionSet *opts)
{
    while (opts->head)
        opt_unlink_free(opts->head);
    OptionList *list = opts->list;
    (opts->prev ? opts->prev->next : list->head) = opts->next;
    (opts->next ? opts->next->prev : list->tail) = opts->prev;
    mem_free(opts->id);
    mem_free(opts);
}

int orva_opt_set(OptionSet *opts, const char *name, const char *value)
{
    const OptionDesc *desc = nullptr;
    if (!free_form(opts->list)) {
        desc = find_desc(opts->list->desc, name);
        if (!desc) {
            fprintf(stderr, "option \"%s\" is not valid for %s\n", name, opts->list->name);
            return -1;
        }
    }
    auto *opt = mem_new_zeroed<OptionValue>();
    opt->name = str_dup(name);
    opt->str = value ? str_dup(value) : nullptr;
    opt->desc = desc;
    opt->set = opts;
    opt->prev = opts->tail;
    (opts->tail ? opts->tail->next : opts->head) = opt;
    opts->tail = opt;
    if (opt_parse_value(opt) < 0) {
        fprintf(stderr, "Failed to parse \"%s\" for \"%s.%s\"\n", value ? value : "", opts->list->name, name);
        opt_unlink_free(opt);
        return -1;
    }
    return 0;
}

int orva_opts_set(OptionList *list, const char *id, const char *name, const char *value)
{
    OptionSet *opts = orva_opts_create(list, id, 1);
    if (!opts)
        return -1;
    return orva_opt_set(opts, name, value);
}

static bool too_long(const char *what, const std::string &name, size_t len, size_t max)
{
    if (len <= max)
        return false;
    fprintf(stderr, what, name.c_str(), int(max));
    return true;
}

static bool name_too_long(const std::string &name)
{
    return too_long("Option name '%s' is longer than %d characters\n", name, name.size(), OPT_NAME_MAX);
}

static bool value_too_long(const std::string &name, const std::string &value)
{
    return too_long("Value of option '%s' is longer than %d characters\n", name, value.size(), OPT_VALUE_MAX);
}

int orva_opts_do_parse(OptionSet *opts, const char *params, const char *firstname)
{
    const char *p = params;
    while (*p) {
        std::string name, value;
        const char *eq = strchr(p, '=');
        const char *comma = strchr(p, ',');
        if (eq && (!comma || eq < comma)) {
            p = scan_name(&name, p, '=');
            p = scan_value(&value, p + 1);
        } else if (p == params && firstname) {
            name = firstname;
            p = scan_value(&value, p);
        } else {
            p = scan_name(&name, p, ',');
            if (name.compare(0, 2, "no") == 0) {
                name.erase(0, 2);
                value = "off";
            } else {
                value = "on";
            }
        }
        if (name_too_long(name) || value_too_long(name, value))
            return -1;
        if (name != "id" && orva_opt_set(opts, name.c_str(), value.c_str()) < 0)
            return -1;
        if (*p != ',')
            break;
        p++;
    }
    return 0;
}

OptionSet *orva_opts_parse(OptionList *list, const char *params, const char *firstname)
{
    std::string id;
    const char *idp = nullptr;
    if (!strncmp(params, "id=", 3))
        idp = params + 3;
    else if (const char *at = strstr(params, ",id="))
        idp = at + 4;
    if (idp) {
        scan_value(&id, idp);
        if (value_too_long("id", id))
            return nullptr;
    }
    OptionSet *opts = orva_opts_create(list, idp ? id.c_str() : nullptr, 1);
    if (!opts)
        return nullptr;
    if (orva_opts_do_parse(opts, params, firstname) != 0) {
        orva_opts_del(opts);
        return nullptr;
    }
    return opts;
}

int orva_opts_validate(OptionSet *opts, const OptionDesc *desc)
{
    ORVA_ASSERT(free_form(opts->list));
    for (OptionValue *opt = opts->head; opt; opt = opt->next) {
        opt->desc = find_desc(desc, opt->name);
        if (!opt->desc) {
            fprintf(stderr, "option \"%s\" is not valid for %s\n", opt->name, opts->list->name);
            return -1;
        }
        if (opt_parse_value(opt) < 0)
            return -1;
    }
    return 0;
}

void orva_opts_print(const OptionSet *opts)
{
    fprintf(stderr, "%s: %s:", opts->list->name, opts->id ? opts->id : "<noid>");
    for (const OptionValue *opt = opts->head; opt; opt = opt->next)
        fprintf(stderr, " %s=\"%s\"", opt->name, opt->str ? opt->str : "");
    fprintf(stderr, "\n");
}

// ---- getters ----

static const OptionValue *opt_find(const OptionSet *opts, const char *name)
{
    for (const OptionValue *opt = opts->tail; opt; opt = opt->prev)
        if (!strcmp(opt->name, name))
            return opt;
    return nullptr;
}

const char *orva_opt_get(const OptionSet *opts, const char *name)
{
    const OptionValue *opt = opt_find(opts, name);
    return opt ? opt->str : nullptr;
}

int orva_opt_get_bool(const OptionSet *opts, const char *name, int defval)
{
    const OptionValue *opt = opt_find(opts, name);
    if (!opt)
        return defval;
    ORVA_ASSERT(opt->desc && opt->desc->type == ORVA_OPT_BOOL);
    return opt->value.boolean;
}

uint64_t orva_opt_get_number(const OptionSet *opts, const char *name, uint64_t defval)
{
    const OptionValue *opt = opt_find(opts, name);
    if (!opt)
        return defval;
    ORVA_ASSERT(opt->desc && opt->desc->type == ORVA_OPT_NUMBER);
    return opt->value.uint;
}

uint64_t orva_opt_get_size(const OptionSet *opts, const char *name, uint64_t defval)
{
    const OptionValue *opt = opt_find(opts, name);
    if (!opt)
        return defval;
    ORVA_ASSERT(opt->desc && opt->desc->type == ORVA_OPT_SIZE);
    return opt->value.uint;
}

// ---- iteration ----

int orva_opt_foreach(OptionSet *opts, OptionFunc *func, void *opaque, int abort_on_failure)
{
    int rc = 0;
    for (OptionValue *opt = opts->head; opt; opt = opt->next) {
        rc = func(opt->name, opt->str, opaque);
        if (abort_on_failure && rc != 0)
            break;
    }
    return rc;
}

int orva_opts_foreach(OptionList *list, OptionSetFunc *func, void *opaque, int abort_on_failure)
{
    int rc = 0;
    for (OptionSet *s = list->head, *next; s; s = next) {
        next = s->next; // the callback may delete its set
        rc = func(s, opaque);
        if (abort_on_failure && rc != 0)
            break;
    }
    return rc;
}

// ---- image-creation parameters ----

ImageOptionParam *image_option_find(ImageOptionParam *list, const char *name)
{
    for (; list && list->name; list++)
        if (!strcmp(list->name, name))
            return list;
    return nullptr;
}

int image_option_set_int(ImageOptionParam *list, const char *name, uint64_t value)
{
    ImageOptionParam *p = image_option_find(list, name);
    if (!p) {
        fprintf(stderr, "Unknown option '%s'\n", name);
        return -1;
    }
    if (p->type == IMAGE_OPT_STRING)
        return -1;
    p->value.n = value;
    return 0;
}

int image_option_set(ImageOptionParam *list, const char *name, const char *value)
{
    ImageOptionParam *p = image_option_find(list, name);
    if (!p) {
        fprintf(stderr, "Unknown option '%s'\n", name);
        return -1;
    }
    switch (p->type) {
    case IMAGE_OPT_FLAG: {
        int flag;
        if (parse_bool(name, value, &flag) < 0)
            return -1;
        p->value.n = flag;
        return 0;
    }
    case IMAGE_OPT_STRING:
        if (!value) {
            fprintf(stderr, "Option '%s' needs a parameter\n", name);
            return -1;
        }
        mem_free(p->value.s);
        p->value.s = str_dup(value);
        return 0;
    case IMAGE_OPT_SIZE: return parse_size(name, value, &p->value.n);
    default: fprintf(stderr, "Bug: Option '%s' has an unknown type\n", name); return -1;
    }
}

enum { IMAGE_OPT_TEXT_MAX = 255 };

ImageOptionParam *image_options_parse(const char *param, ImageOptionParam *list, ImageOptionParam *dest)
{
    if (!list)
        return nullptr;
    ImageOptionParam *made = nullptr;
    if (!dest) {
        size_t n = 0;
        while (list[n].name)
            n++;
        made = dest = static_cast<ImageOptionParam *>(mem_alloc(sizeof(ImageOptionParam) * (n + 1)));
        memcpy(dest, list, sizeof(ImageOptionParam) * (n + 1));
        // The copy owns its strings: none are shared with the template array.
        for (size_t i = 0; i < n; i++)
            if (dest[i].type == IMAGE_OPT_STRING && dest[i].value.s)
                dest[i].value.s = str_dup(dest[i].value.s);
    }
    const char *p = param;
    while (*p) {
        std::string name, value;
        while (*p && *p != '=' && *p != ',')
            name += *p++;
        bool has_value = *p == '=';
        if (has_value)
            p = scan_value(&value, p + 1);
        if (too_long("Option name '%s' is longer than %d characters\n", name, name.size(), IMAGE_OPT_TEXT_MAX) ||
            too_long("Value of option '%s' is longer than %d characters\n", name, value.size(),
                     IMAGE_OPT_TEXT_MAX) ||
            image_option_set(dest, name.c_str(), has_value ? value.c_str() : nullptr) < 0) {
            if (made)
                image_options_free(made);
            return nullptr;
        }
        if (*p == ',')
            p++;
    }
    return dest;
}

void image_options_free(ImageOptionParam *list)
{
    if (!list)
        return;
    for (ImageOptionParam *p = list; p->name; p++)
        if (p->type == IMAGE_OPT_STRING)
            mem_free(p->value.s);
    mem_free(list);
}

void image_options_print(const ImageOptionParam *list)
{
    for (; list && list->name; list++) {
        switch (list->type) {
        case IMAGE_OPT_FLAG: printf("%s=%s ", list->name, list->value.n ? "on" : "off"); break;
        case IMAGE_OPT_NUMBER:
        case IMAGE_OPT_SIZE: printf("%s=%lld ", list->name, static_cast<long long>(list->value.n)); break;
        case IMAGE_OPT_STRING:
            if (list->value.s)
                printf("%s='%s' ", list->name, list->value.s);
            break;
        default: printf("%s=(unkown type) ", list->name); break;
        }
    }
}

void image_options_print_help(const ImageOptionParam *list)
{
    printf("Supported options:\n");
    for (; list && list->name; list++)
        printf("%-16s %s\n", list->name, list->help ? list->help : "No description available");
}
