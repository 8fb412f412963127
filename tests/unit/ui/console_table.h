// The display suites' fresh start: no consoles and no display hubs.
#pragma once

#include <cstring>

#include "ui/console.h"
#include "ui/display.h"

inline void console_table_clear()
{
    memset(consoles, 0, sizeof consoles);
    console_count = 0;
    active_console = nullptr;
    display_hubs = nullptr;
}
