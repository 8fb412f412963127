// The command line: the option table (97 rows, "h" and "help" share an index), the parse loop
// with every option's action, the special parsers and the usage text.
#pragma once

#include <cstdint>

enum { OPT_HAS_ARG = 1 };

struct OrvaOption {
    const char *name; // without the dash
    int flags;
    int index;
};

// cmdline.cpp
extern const OrvaOption orva_options[];
const OrvaOption *cmdline_find_option(const char *name);
// Parses argv[1..]; listings and errors end the process. Returns 1 when main must return 1
// (a second -watchdog), else 0.
int cmdline_parse(int argc, char **argv);
void cmdline_help();

// cmdline.cpp: the special parsers; each prints its message and exits 1 on a bad argument.
void cmdline_parse_ram_size(const char *arg);
void cmdline_parse_smp(const char *arg);
void cmdline_parse_numa(const char *arg);
void cmdline_parse_boot(const char *arg);
// -boot once: registers the restore of the saved order; called after the start-up reset.
void cmdline_boot_once_arm();
void cmdline_parse_hdachs(const char *arg);
void cmdline_parse_vga(const char *arg);
void cmdline_parse_name(const char *arg);
void cmdline_parse_rtc(const char *arg);
void cmdline_parse_balloon(const char *arg);
void cmdline_parse_tb_size(const char *arg);
