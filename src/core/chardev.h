// Character devices: byte-stream back-ends with front-end callbacks. Only the record, the device
// list with lookup by label, handler installation and writes exist yet; creation from "chardev"
// option sets and the back-ends are still to come.
#pragma once

#include <cstdint>

struct BottomHalf;

enum CharEvent : int {
    CHR_EVENT_BREAK = 0,
    CHR_EVENT_FOCUS = 1,
    CHR_EVENT_OPENED = 2,
    CHR_EVENT_MUX_IN = 3,
    CHR_EVENT_MUX_OUT = 4,
    CHR_EVENT_CLOSED = 5,
};

using CharCanReadFn = int (*)(void *opaque);
using CharReadFn = void (*)(void *opaque, const uint8_t *buf, int size);
using CharEventFn = void (*)(void *opaque, int event);

struct CharDevice {
    void (*init)(CharDevice *chr);
    int (*chr_write)(CharDevice *chr, const uint8_t *buf, int len);
    void (*chr_update_read_handler)(CharDevice *chr);
    int (*chr_ioctl)(CharDevice *chr, int cmd, void *arg);
    int (*get_msgfd)(CharDevice *chr);
    CharEventFn chr_event;
    CharCanReadFn chr_can_read;
    CharReadFn chr_read;
    void *handler_opaque;
    void (*chr_send_event)(CharDevice *chr, int event);
    void (*chr_close)(CharDevice *chr);
    void (*chr_accept_input)(CharDevice *chr);
    void *opaque;
    BottomHalf *bh;
    char *label;
    char *filename;
    CharDevice *next;  // device list, creation order
};

constexpr int MAX_SERIAL_PORTS = 4;
constexpr int MAX_VIRTIO_CONSOLES = 1;

// The back-ends start-up binds to the serial ports ("-serial") and the virtio console
// ("-virtioconsole"); unused entries are null.
extern CharDevice *serial_chardevs[MAX_SERIAL_PORTS];
extern CharDevice *virtcon_chardevs[MAX_VIRTIO_CONSOLES];

// chardev.cpp
void chardev_list_append(CharDevice *chr);
void chardev_list_remove(CharDevice *chr);
CharDevice *chardev_find(const char *label);
void chardev_set_handlers(CharDevice *chr, CharCanReadFn can_read, CharReadFn read, CharEventFn event,
                          void *opaque);
int chardev_write(CharDevice *chr, const uint8_t *buf, int len);
