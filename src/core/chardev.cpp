// The character-device list, lookup by label, front-end handlers and writes.
#include "core/chardev.h"

#include <cstring>

// Keeps devices in a singly linked list threaded through their own next fields, so nothing is
// allocated or freed here, while handler setup and writes go straight through the record's
// function pointers.
CharDevice *serial_chardevs[MAX_SERIAL_PORTS];
CharDevice *virtcon_chardevs[MAX_VIRTIO_CONSOLES];

static CharDevice *chardev_list;

void chardev_list_append(CharDevice *chr)
{
    CharDevice **p = &chardev_list;
    // Walking the address of each link lets one store serve both an empty list and a filled one.
    while (*p)
        p = &(*p)->next;
    chr->next = nullptr;
    *p = chr;
}

void chardev_list_remove(CharDevice *chr)
{
    for (CharDevice **p = &chardev_list; *p; p = &(*p)->next) {
        if (*p == chr) {
            *p = chr->next;
            chr->next = nullptr;
            return;
        }
    }
}

CharDevice *chardev_find(const char *label)
{
    // Devices without a label are skipped; of equal labels the earliest appended wins.
    for (CharDevice *c = chardev_list; c; c = c->next)
        if (c->label && !strcmp(c->label, label))
            return c;
    return nullptr;
}

void chardev_set_handlers(CharDevice *chr, CharCanReadFn can_read, CharReadFn read, CharEventFn event,
                          void *opaque)
{
    chr->chr_can_read = can_read;
    chr->chr_read = read;
    chr->chr_event = event;
    chr->handler_opaque = opaque;
    // Runs after the four stores, so the callback sees the new handlers.
    if (chr->chr_update_read_handler)
        chr->chr_update_read_handler(chr);
}

int chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    return chr->chr_write(chr, buf, len);
}
