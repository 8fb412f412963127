// Monitor output: the per-monitor output buffer flushed to its character device.
#include <cstdarg>
#include <cstdio>

#include "chardev/chardev.h"
#include "json/oerror.h"
#include "monitor/monitor-io.h"

void monitor_flush_output(Monitor *mon)
{
    if (!mon || mon->out_len == 0 || mon->muxed_away)
        return;
    if (mon->chardev)
        chardev_write(mon->chardev, reinterpret_cast<const uint8_t *>(mon->out_buffer), mon->out_len);
    mon->out_len = 0;
}

// While the monitor is muxed away nothing leaves the buffer; text that no longer fits then is
// dropped rather than written past the buffer's end.
static void monitor_put_byte(Monitor *mon, char c)
{
    if (mon->out_len < (int)sizeof(mon->out_buffer))
        mon->out_buffer[mon->out_len++] = c;
}

void monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    if (!mon)
        return;
    if (mon->control && !mon->control->print_enabled) {
        // A control-mode client only reads replies: stray text becomes an error instead.
        orva_error_internal(__FILE__, __LINE__, __func__, OERR_UNDEFINED_ERROR);
        return;
    }
    char text[4096];
    vsnprintf(text, sizeof(text), fmt, ap);
    for (const char *c = text; *c; c++) {
        if (*c == '\n')
            monitor_put_byte(mon, '\r');
        monitor_put_byte(mon, *c);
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

int monitor_print_callback(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(reinterpret_cast<Monitor *>(stream), fmt, ap);
    va_end(ap);
    return 0;
}

// Names may come from an image (a backing file's): control characters would reach the user's
// terminal as escape sequences, so C0 ones without a short escape, DEL and C1 ones (U+0080 to
// U+009F in UTF-8, as the block listing hands every name) are written as \xHH.
void monitor_print_escaped_name(Monitor *mon, const char *name)
{
    for (const char *p = name; *p; p++) {
        auto b = static_cast<unsigned char>(*p);
        if (b == 0xC2 && static_cast<unsigned char>(p[1]) >= 0x80 && static_cast<unsigned char>(p[1]) <= 0x9F) {
            monitor_printf(mon, "\\x%02x", static_cast<unsigned char>(*++p));
            continue;
        }
        if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) {
            monitor_printf(mon, "\\x%02x", b);
            continue;
        }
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

