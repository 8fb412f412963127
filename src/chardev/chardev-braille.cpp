// The "braille" back-end: a connection to a BrlAPI server in raw mode, so the guest's driver
// speaks the display's own protocol. Bytes written go to the display as one raw packet; packets
// from it are handed to the front-end. Without a server the open fails with BrlAPI's reason.
#include <algorithm>
#include <brlapi.h>
#include <brlapi_protocol.h>
#include <cstdio>
#include <cstdlib>

#include "chardev/chardev.h"
#include "core/event-loop.h"

namespace {

struct BrailleBackend {
    brlapi_handle_t *handle;
    int fd;
    uint8_t packet[BRLAPI_MAXPACKETSIZE];
};

int braille_write(CharDevice *chr, const uint8_t *buf, int len)
{
    auto *b = static_cast<BrailleBackend *>(chr->opaque);
    if (brlapi__sendRaw(b->handle, buf, size_t(len)) < 0)
        return -1;
    return len;
}

int braille_read_poll(void *opaque) { return chardev_can_read(static_cast<CharDevice *>(opaque)) > 0; }

// A display's packets are a few bytes (keys, acknowledgements); what the front-end has no room
// for is dropped rather than kept.
void braille_read(void *opaque)
{
    auto *chr = static_cast<CharDevice *>(opaque);
    auto *b = static_cast<BrailleBackend *>(chr->opaque);
    ssize_t n = brlapi__recvRaw(b->handle, b->packet, sizeof b->packet);
    if (n > 0)
        chardev_deliver_input(chr, b->packet, int(std::min<ssize_t>(n, chardev_can_read(chr))));
}

void braille_update_read_handler(CharDevice *chr)
{
    auto *b = static_cast<BrailleBackend *>(chr->opaque);
    fd_handler_set_polled(b->fd, braille_read_poll, braille_read, nullptr, chr);
}

void braille_close(CharDevice *chr)
{
    auto *b = static_cast<BrailleBackend *>(chr->opaque);
    fd_handler_set(b->fd, nullptr, nullptr, nullptr);
    brlapi__leaveRawMode(b->handle);
    brlapi__closeConnection(b->handle);
    free(b->handle);
    delete b;
}

}  // namespace

CharDevice *braille_chardev_open(OptionSet *)
{
    auto *handle = static_cast<brlapi_handle_t *>(calloc(1, brlapi_getHandleSize()));
    int fd = brlapi__openConnection(handle, nullptr, nullptr);
    if (fd < 0) {
        fprintf(stderr, "braille: %s\n", brlapi_strerror(&brlapi_error));
        free(handle);
        return nullptr;
    }
    char driver[64];
    if (brlapi__getDriverName(handle, driver, sizeof driver) < 0 || brlapi__enterRawMode(handle, driver) < 0) {
        fprintf(stderr, "braille: %s\n", brlapi_strerror(&brlapi_error));
        brlapi__closeConnection(handle);
        free(handle);
        return nullptr;
    }
    CharDevice *chr = chardev_new();
    chr->opaque = new BrailleBackend{handle, fd, {}};
    chr->chr_write = braille_write;
    chr->chr_update_read_handler = braille_update_read_handler;
    chr->chr_close = braille_close;
    chardev_schedule_opened_event(chr);
    return chr;
}
