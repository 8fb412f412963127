// drive_add: the "drive" option sets of -drive, -hda, -cdrom and the other shorthand options and
// of the default drives; and the start-up pass over them, which needs drive set-up (not built
// yet) and so refuses every drive.
#include "core/drive.h"

#include <cstdarg>
#include <cstdio>

#include "core/option.h"

OptionSet *drive_add(const char *file, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A cut parameter string would describe another drive: refuse it instead.
    if (len < 0 || len >= static_cast<int>(sizeof text)) {
        fprintf(stderr, "drive_add: drive parameters longer than %d characters\n", int(sizeof text) - 1);
        return nullptr;
    }
    OptionSet *opts = orva_opts_parse(&orva_drive_opts, text, nullptr);
    if (!opts) {
        fprintf(stderr, "%s: huh? duplicate? (%s)\n", "drive_add", text);
        return nullptr;
    }
    if (file)
        orva_opt_set(opts, "file", file);
    return opts;
}

int drive_init_from_opts(OptionSet *opts, void *)
{
    const char *file = orva_opt_get(opts, "file");
    fprintf(stderr, "orva: cannot set up drive '%s': drive set-up is not built yet\n", file ? file : "");
    return 1;
}
