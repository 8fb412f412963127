// Text consoles: the "vc" character devices, queued at open until the display exists.
#pragma once

struct CharDevice;
struct OptionSet;

constexpr int MAX_PENDING_TEXT_CONSOLES = 128;

// console.cpp: the open operation of the "vc" back-end row. The device is returned zeroed and
// queued with its option set; the display builds its console once it exists.
CharDevice *text_console_open(OptionSet *opts);
int text_console_pending_count();
