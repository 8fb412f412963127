// Monitor output: the per-monitor output buffer flushed to its character device, and the
// reporting of error-class errors.
#include <cstdarg>
#include <cstdio>

#include "chardev/chardev.h"
#include "json/oerror.h"
#include "monitor/monitor.h"

void monitor_flush_output(Monitor *mon)
{
    if (!mon || mon->out_len == 0 || mon->muxed_away)
        return;
    if (mon->chardev)
        chardev_write(mon->chardev, reinterpret_cast<const uint8_t *>(mon->out_buffer), mon->out_len);
    mon->out_len = 0;
}

void monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    if (!mon)
        return;
    char text[4096];
    vsnprintf(text, sizeof(text), fmt, ap);
    for (const char *c = text; *c; c++) {
        if (*c == '\n')
            mon->out_buffer[mon->out_len++] = '\r';
        mon->out_buffer[mon->out_len++] = *c;
        if (mon->out_len >= 1023 || *c == '\n')
            monitor_flush_output(mon);
    }
}

void monitor_printf(Monitor *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(mon, fmt, ap);
    va_end(ap);
}

void monitor_print_escaped_name(Monitor *mon, const char *name)
{
    for (const char *p = name; *p; p++) {
        switch (*p) {
        case '\t':
            monitor_printf(mon, "\\t");
            break;
        case '\r':
            monitor_printf(mon, "\\r");
            break;
        case '\n':
            monitor_printf(mon, "\\n");
            break;
        case ' ':
        case '"':
        case '\\':
            monitor_printf(mon, "\\%c", *p);
            break;
        default:
            monitor_printf(mon, "%c", *p);
            break;
        }
    }
}

void orva_error_internal(const char *file, int linenr, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    OError *err = oerror_create_from_format(file, linenr, func, fmt, &ap);
    va_end(ap);
    oerror_print(err);
    oobject_decref(&err->base);
}
