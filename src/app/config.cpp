// Configuration files and the option-group registry: reading and writing the sectioned text
// form, -set on an existing set, -global property defaults.
#include "app/config.h"

#include <cstring>
#include <string>

#include "core/cutils.h"
#include "core/error.h"
#include "core/option.h"
#include "hw/core/odev.h"
#include "monitor/monitor.h"

OptionList *const config_groups[] = {
    &orva_drive_opts, &orva_chardev_opts, &orva_device_opts, &orva_netdev_opts,
    &orva_net_opts,   &orva_rtc_opts,     &orva_global_opts, &orva_mon_opts,
    nullptr,
};

OptionList *config_find_group(const char *name)
{
    for (int i = 0; config_groups[i]; i++)
        if (!strcmp(config_groups[i]->name, name))
            return config_groups[i];
    orva_error("there is no option group \"%s\"\n", name);
    return nullptr;
}

// A quoted text (a section's id or an option's value), from just after its opening quote: "\""
// stands for a double quote and "\\" for a backslash, so everything written reads back unchanged.
// Returns the position of the closing quote, or null when it is missing or the text is longer
// than max characters.
static const char *read_quoted(const char *p, std::string *text, size_t max)
{
    for (; *p && *p != '"'; p++) {
        if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
            p++;
        *text += *p;
    }
    return *p == '"' && text->size() <= max ? p : nullptr;
}

int config_parse_file(FILE *fp)
{
    char line[1024], group[64], arg[64];
    OptionList *list = nullptr;
    OptionSet *opts = nullptr;
    while (fgets(line, sizeof line, fp)) {
        if (line[0] == '\n' || line[0] == '#')
            continue;
        int pos = -1;
        std::string id, value;
        const char *end;
        if (sscanf(line, "[%63s \"%n", group, &pos) >= 1 && pos >= 0 && (end = read_quoted(line + pos, &id, 63)) &&
            end[1] == ']') {
            list = config_find_group(group);
            if (!list)
                return -1;
            // A duplicate id leaves no current set: the section's options then fail.
            opts = orva_opts_create(list, id.c_str(), 1);
            continue;
        }
        if (sscanf(line, "[%63[^]]]", group) == 1) {
            list = config_find_group(group);
            if (!list)
                return -1;
            opts = orva_opts_create(list, nullptr, 0);
            continue;
        }
        pos = -1;
        if (sscanf(line, " %63s = \"%n", arg, &pos) >= 1 && pos >= 0 && read_quoted(line + pos, &value, 1023)) {
            if (!opts) {
                orva_error("no group defined\n");
                return -1;
            }
            if (orva_opt_set(opts, arg, value.c_str()) != 0) {
                orva_error("failed to set \"%s\" for %s\n", arg, group);
                return -1;
            }
            continue;
        }
        orva_error("parse error: %s\n", line);
        return -1;
    }
    return 0;
}

static void write_quoted_value(FILE *fp, const char *value)
{
    for (const char *p = value; *p; p++) {
        if (*p == '"' || *p == '\\')
            fputc('\\', fp);
        fputc(*p, fp);
    }
}

void config_write_file(FILE *fp)
{
    fprintf(fp, "# orva config file\n\n");
    for (int i = 0; config_groups[i]; i++) {
        OptionList *list = config_groups[i];
        for (OptionSet *s = list->head; s; s = s->next) {
            if (s->id) {
                fprintf(fp, "[%s \"", list->name);
                write_quoted_value(fp, s->id);
                fprintf(fp, "\"]\n");
            } else
                fprintf(fp, "[%s]\n", list->name);
            for (OptionValue *o = s->head; o; o = o->next) {
                // An option set without a value reads back as the flag it stood for.
                const char *text = o->str ? o->str : (o->desc && o->desc->type == ORVA_OPT_BOOL) ? "on" : "";
                fprintf(fp, "  %s = \"", o->name);
                write_quoted_value(fp, text);
                fprintf(fp, "\"\n");
            }
            fprintf(fp, "\n");
        }
    }
}

int config_set_option(const char *text)
{
    char group[64], id[64], arg[64];
    int offset = -1;
    if (sscanf(text, "%63[^.].%63[^.].%63[^=]%n", group, id, arg, &offset) < 3 || offset < 0 ||
        text[offset] != '=') {
        orva_error("can't parse: \"%s\"\n", text);
        return -1;
    }
    OptionList *list = config_find_group(group);
    if (!list)
        return -1;
    OptionSet *opts = orva_opts_find(list, id);
    if (!opts) {
        orva_error("there is no %s \"%s\" defined\n", list->name, id);
        return -1;
    }
    return orva_opt_set(opts, arg, text + offset + 1) != 0 ? -1 : 0;
}

int config_global_option(const char *text)
{
    char driver[64], property[64];
    int offset = -1;
    if (sscanf(text, "%63[^.].%63[^=]%n", driver, property, &offset) < 2 || offset < 0 || text[offset] != '=') {
        orva_error("can't parse: \"%s\"\n", text);
        return -1;
    }
    OptionSet *opts = orva_opts_create(&orva_global_opts, nullptr, 0);
    orva_opt_set(opts, "driver", driver);
    orva_opt_set(opts, "property", property);
    orva_opt_set(opts, "value", text + offset + 1);
    return 0;
}

static int config_add_global(OptionSet *opts, void *)
{
    // A configuration file's [global] section may lack a key that -global always gives.
    for (const char *key : {"driver", "property", "value"})
        if (!orva_opt_get(opts, key)) {
            orva_error("global: \"%s\" is missing\n", key);
            return -1;
        }
    // The set lives for the whole run, so the record can lend its texts.
    auto *g = mem_new_zeroed<GlobalPropertyDefault>();
    g->driver = orva_opt_get(opts, "driver");
    g->property = orva_opt_get(opts, "property");
    g->value = orva_opt_get(opts, "value");
    odev_global_prop_add(g);
    return 0;
}

int config_add_globals()
{
    return orva_opts_foreach(&orva_global_opts, config_add_global, nullptr, 1);
}
