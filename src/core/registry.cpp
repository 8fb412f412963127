// Boot-order validation, the data directory and file lookup, the machine UUID, the RTC start
// date, and the PCMCIA socket list.
#include "core/registry.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "core/cutils.h"
#include "core/settings.h"
#include "core/timer.h"

void boot_order_validate(const char *order)
{
    unsigned seen = 0;
    for (const char *p = order; *p; p++) {
        if (*p < 'a' || *p > 'p') {
            fprintf(stderr, "Invalid boot device '%c'\n", *p);
            exit(1);
        }
        unsigned bit = 1u << (*p - 'a');
        if (seen & bit) {
            fprintf(stderr, "Boot device '%c' was given twice\n", *p);
            exit(1);
        }
        seen |= bit;
    }
}

static bool readable(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

char *data_dir_find(const char *argv0)
{
    char buf[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len > 0)
        buf[len] = 0;
    else if (!realpath(argv0, buf))
        return nullptr;
    // The parent of the executable's directory: /opt/x/bin/orva gives /opt/x.
    std::string base = dirname(dirname(buf));
    for (const char *sub : {"/share/orva", "/pc-bios"}) {
        std::string dir = base + sub;
        if (readable(dir))
            return str_dup(dir.c_str());
    }
    return nullptr;
}

char *data_file_lookup(int kind, const char *name)
{
    if ((strchr(name, '/') || strchr(name, '\\')) && readable(name))
        return str_dup(name);
    const char *subdir;
    switch (kind) {
    case DATA_FILE_BIOS: subdir = ""; break;
    case DATA_FILE_KEYMAP: subdir = "keymaps/"; break;
    default: abort();
    }
    std::string path = std::string(settings.data_dir ? settings.data_dir : "") + "/" + subdir + name;
    return readable(path) ? str_dup(path.c_str()) : nullptr;
}

uint8_t orva_uuid[16];

int uuid_text_parse(const char *text, uint8_t *uuid)
{
    if (strlen(text) != 36)
        return -1;
    // sscanf alone would take a last group such as "1g" as the byte 0x01.
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i])))
            return -1;
    }
    uint8_t u[16];
    int n = sscanf(text,
                   "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                   "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                   &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &u[8], &u[9], &u[10], &u[11], &u[12],
                   &u[13], &u[14], &u[15]);
    if (n != 16)
        return -1;
    memcpy(uuid, u, 16);
    return 0;
}

int rtc_utc = 1;
int64_t rtc_date_offset = -1;

// The host's time of day in whole seconds, from the clocks' host time source (which tests replace).
static int64_t host_seconds_now() { return clock_read(host_clock) / 1000000000; }

void rtc_start_date_parse(const char *text, int allow_now)
{
    if (allow_now && !strcmp(text, "now")) {
        rtc_date_offset = -1;
        return;
    }
    struct tm tm = {};
    int year, mon, day, hour = 0, min = 0, sec = 0;
    bool ok = sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &mon, &day, &hour, &min, &sec) == 6 ||
              (hour = min = sec = 0, sscanf(text, "%d-%d-%d", &year, &mon, &day) == 3);
    int64_t start = -1;
    if (ok) {
        tm.tm_year = year - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = min;
        tm.tm_sec = sec;
        start = mktime_utc(&tm);
    }
    if (start == -1) {
        fprintf(stderr, "Invalid date format. Valid formats are:\n'2006-06-17T16:01:21' or '2006-06-17'\n");
        exit(1);
    }
    rtc_date_offset = host_seconds_now() - start;
}

int64_t rtc_seconds_until_now(struct tm *tm)
{
    int64_t seconds;
    if (rtc_date_offset == -1)
        seconds = rtc_utc ? mktime_utc(tm) : static_cast<int64_t>(mktime(tm));
    else
        seconds = mktime_utc(tm) + rtc_date_offset;
    return seconds - host_seconds_now();
}

void rtc_broken_down_now(struct tm *tm, int offset)
{
    time_t t = time_t(host_seconds_now() + offset);
    if (rtc_date_offset == -1) {
        if (rtc_utc)
            gmtime_r(&t, tm);
        else
            localtime_r(&t, tm);
    } else {
        t -= static_cast<time_t>(rtc_date_offset);
        gmtime_r(&t, tm);
    }
}

namespace {
struct PcmciaEntry {
    PcmciaSocket *socket;
    PcmciaEntry *next;
};
PcmciaEntry *pcmcia_sockets;
} // namespace

void pcmcia_socket_register(PcmciaSocket *socket)
{
    auto *e = mem_new_zeroed<PcmciaEntry>();
    e->socket = socket;
    e->next = pcmcia_sockets;
    pcmcia_sockets = e;
}

void pcmcia_socket_unregister(PcmciaSocket *socket)
{
    for (PcmciaEntry **pp = &pcmcia_sockets; *pp;) {
        if ((*pp)->socket == socket) {
            PcmciaEntry *e = *pp;
            *pp = e->next;
            mem_free(e);
        } else {
            pp = &(*pp)->next;
        }
    }
}

int pcmcia_sockets_foreach(void (*fn)(void *opaque, const PcmciaSocket *socket), void *opaque)
{
    int count = 0;
    for (PcmciaEntry *e = pcmcia_sockets; e; e = e->next, count++)
        fn(opaque, e->socket);
    return count;
}
