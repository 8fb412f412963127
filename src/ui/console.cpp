// Text consoles: the queue of "vc" devices waiting for the display.
#include "ui/console.h"

#include <cstdio>
#include <cstdlib>

#include "chardev/chardev.h"

namespace {

struct PendingConsole {
    CharDevice *chr;
    OptionSet *opts;
};

PendingConsole pending[MAX_PENDING_TEXT_CONSOLES];
int pending_count;

} // namespace

CharDevice *text_console_open(OptionSet *opts)
{
    if (pending_count == MAX_PENDING_TEXT_CONSOLES) {
        fprintf(stderr, "Too many text consoles\n");
        exit(1);
    }
    CharDevice *chr = chardev_new();
    pending[pending_count++] = {chr, opts};
    return chr;
}

int text_console_pending_count() { return pending_count; }
