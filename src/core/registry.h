// Small process-wide registries that join start-up options to the board and the front-ends:
// boot-device letters, the data directory and its files, the machine UUID, the RTC start date
// and time base, and the PCMCIA socket list (the monitor lists it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

// registry.cpp: boot devices "a" to "p", each at most once; a bad order exits 1.
void boot_order_validate(const char *order);

// registry.cpp: the data directory beside the executable, and files in it.
enum DataFileKind { DATA_FILE_BIOS = 0, DATA_FILE_KEYMAP = 1 };
char *data_dir_find(const char *argv0);
char *data_file_lookup(int kind, const char *name);

// registry.cpp: the machine UUID (all zero unless -uuid was given).
extern uint8_t orva_uuid[16];
int uuid_text_parse(const char *text, uint8_t *uuid);

// registry.cpp: the RTC's time base. rtc_date_offset is now minus the chosen start date, or -1
// without a start date.
extern int rtc_utc;
extern int64_t rtc_date_offset;
void rtc_start_date_parse(const char *text, int allow_now);
int64_t rtc_seconds_until_now(struct tm *tm);
void rtc_broken_down_now(struct tm *tm, int offset);

// registry.cpp: PCMCIA sockets the board registers, listed by the monitor (newest first).
struct PcmciaSocket {
    int attached;
    const char *slot_string;
    const char *card_string;
};
void pcmcia_socket_register(PcmciaSocket *socket);
void pcmcia_socket_unregister(PcmciaSocket *socket);
// Calls fn for each socket, newest first; returns how many there are.
int pcmcia_sockets_foreach(void (*fn)(void *opaque, const PcmciaSocket *socket), void *opaque);
