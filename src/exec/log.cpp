// The log facility: the item table, the mask, and the log file it opens and closes.
#include "exec/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// While log_set_mask succeeds, a non-zero mask goes with an open log_file and mask 0 with a null
// one. log_close alone breaks the pairing: it drops the file and keeps the mask.
int log_mask;
FILE *log_file;

const LogItem log_items[] = {
    {"out_asm", LOG_OUT_ASM, "show generated host assembly code for each compiled TB"},
    {"in_asm", LOG_IN_ASM, "show target assembly code for each compiled TB"},
    {"op", LOG_OP, "show micro ops for each compiled TB"},
    {"op_opt", LOG_OP_OPT, "show micro ops before eflags optimization and after liveness analysis"},
    {"int", LOG_INT, "show interrupts/exceptions in short format"},
    {"exec", LOG_EXEC, "show trace before each executed TB (lots of logs)"},
    {"cpu", LOG_CPU, "show CPU state before block translation"},
    {"pcall", LOG_PCALL, "show protected mode far calls/returns/exceptions"},
    {"cpu_reset", LOG_CPU_RESET, "show CPU state before CPU resets"},
    {nullptr, 0, nullptr},
};

namespace {

std::string log_name = "/tmp/orva.log";
// Set by the first successful open and not cleared by a rename, so a file named later is appended
// to, even on its first use.
bool log_opened_before;

// The default path is in a world-writable directory: never follow a link planted there, and
// never write into a regular file somebody else created (a terminal or pipe is fine).
FILE *log_open(const char *name, bool append)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = open(name, flags, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid != geteuid())) {
        close(fd);
        // Set after close, which may change errno; a failed fstat is reported as EPERM too.
        errno = EPERM;
        return nullptr;
    }
    FILE *f = fdopen(fd, append ? "a" : "w");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

} // namespace

// Each pass takes the piece up to the next comma: "int,cpu" gives 0x010, then 0x100, and returns
// 0x110.
int log_items_parse(const char *s)
{
    int mask = 0;
    for (const char *p = s;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        if (len == 3 && !memcmp(p, "all", 3)) {
            for (const LogItem *item = log_items; item->mask; item++)
                mask |= item->mask;
        } else {
            const LogItem *item = log_items;
            // The lengths must match as well, so "cpu" does not select "cpu_reset" and a piece
            // needs no terminator of its own.
            while (item->mask && !(strlen(item->name) == len && !memcmp(item->name, p, len)))
                item++;
            // Reaching the end row discards the bits gathered so far; "int," fails here on its
            // empty last piece.
            if (!item->mask)
                return 0;
            mask |= item->mask;
        }
        if (!comma)
            return mask;
        p = comma + 1;
    }
}

int log_set_mask(int mask, int exit_on_error)
{
    log_mask = mask;
    // With the file already open, a change between non-zero masks touches only log_mask.
    if (mask && !log_file) {
        log_file = log_open(log_name.c_str(), log_opened_before);
        if (!log_file) {
            int err = errno;  // the open's reason, which callers report; perror may change it
            perror(log_name.c_str());
            if (exit_on_error)
                exit(1);
            log_mask = 0;
            errno = err;
            return -1;
        }
        // Line buffering hands each finished line to the file at its newline, so little is lost if
        // the process dies.
        setvbuf(log_file, nullptr, _IOLBF, 0);
        log_opened_before = true;
    } else if (!mask && log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
    return 0;
}

int log_set_filename(const char *name, int exit_on_error)
{
    log_name = name;
    // Has to precede log_set_mask, which opens a file only when log_file is null. With mask 0 the
    // new name just waits for the next open.
    log_close();
    return log_set_mask(log_mask, exit_on_error);
}

// Points into log_name, so the result must not be kept across log_set_filename.
const char *log_filename() { return log_name.c_str(); }

void log_close()
{
    if (log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
}
