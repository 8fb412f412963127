// "usb-mouse", "usb-tablet" and "usb-kbd": boot-protocol HID devices in one implementation, fed
// by the input hooks, with their descriptors, the PC scan-code to HID usage table and the
// reports on interrupt endpoint 1 and through GET_REPORT.
#include <algorithm>

#include "core/module.h"
#include "hw/usb/usb.h"
#include "ui/input.h"

namespace {

// Turns host mouse, tablet and keyboard events into USB HID reports, using one state struct and
// one set of USB handlers that branch on the kind. Input handlers update the state and flag a
// change; the next IN transfer on endpoint 1 answers with a report, while GET_REPORT builds the
// same report on request. Pointer input starts with the first report and keyboard input with a
// reset, so events arrive only once the guest has got that far. Relative motion adds up between
// polls and is taken out in bounded steps, whereas a tablet position overwrites the last one.
enum HidKind : int { HID_MOUSE = 1, HID_TABLET = 2, HID_KEYBOARD = 3 };

// HID class requests as bmRequestType << 8 | bRequest.
constexpr int GET_REPORT = 0xa101;
constexpr int GET_IDLE = 0xa102;
constexpr int GET_PROTOCOL = 0xa103;
constexpr int SET_REPORT = 0x2109;
constexpr int SET_IDLE = 0x210a;
constexpr int SET_PROTOCOL = 0x210b;
constexpr int USB_DT_REPORT = 0x22;

// These two bits sit above the eight modifier bits that go into the report, and their positions
// match the low digit of the table's 0xe8 and 0xe9 entries, so one shift by (usage & 0x0f) serves
// modifiers and prefixes alike.
constexpr uint16_t MOD_E0_PENDING = 1 << 8;
constexpr uint16_t MOD_E1_PENDING = 1 << 9;
constexpr uint8_t USAGE_ROLLOVER = 0x01;
// More keys are tracked than a report can carry, so that when enough are released the report can
// return from rollover to the keys really held.
constexpr int MAX_HELD_KEYS = 16;
constexpr int REPORT_KEYS = 6;

// dx, dy and dz hold motion not yet reported, while x and y are the tablet's latest absolute
// position. eh_entry is valid only while mouse_grabbed is set.
struct UsbPointerState {
    int dx, dy, dz;
    int buttons_state;
    int x, y;
    int mouse_grabbed;
    MouseHandlerEntry *eh_entry;
};

// The low byte of modifiers is the report's first byte; bits 8 and 9 remember a scan-code prefix.
// The first keys entries of key are the held usages, without duplicates, and a release clears the
// slot it vacates.
struct UsbKeyboardState {
    uint16_t modifiers;
    uint8_t leds;
    uint8_t key[MAX_HELD_KEYS];
    int keys;
};

// All three kinds allocate this same struct, and kind decides which of ptr and kbd is in use.
// changed means that a report is due on endpoint 1.
struct UsbHidState {
    USBDeviceState dev;
    UsbPointerState ptr;
    UsbKeyboardState kbd;
    int kind;
    int protocol;
    uint8_t idle;
    int changed;
    void *datain_opaque;
    void (*datain)(void *opaque);
};
ODEV_CHECK_EMBEDDED(UsbHidState, dev);

// Steps from the embedded device back to the state around it, so dev must belong to one of the
// kinds registered here.
UsbHidState *hid_of(USBDeviceState *dev) { return odev_outer<UsbHidState>(&dev->odev); }

constexpr uint8_t hid_device_descriptor[] = {
    0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x27, 0x06,
    0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01,
};

constexpr uint8_t mouse_config_descriptor[] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xa0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x07,
    0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 0x34, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0a,
};

constexpr uint8_t tablet_config_descriptor[] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x05, 0xa0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x07,
    0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 0x4a, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};

constexpr uint8_t keyboard_config_descriptor[] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x06, 0xa0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x07,
    0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};

constexpr uint8_t mouse_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
    0x81, 0x06, 0xc0, 0xc0,
};

constexpr uint8_t tablet_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00, 0x46, 0xff, 0x7f,
    0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00,
    0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};

constexpr uint8_t keyboard_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

// The configuration descriptors repeat these lengths as literal bytes (52 is 0x34, 74 is 0x4a, 63
// is 0x3f, 34 is 0x22), so a change to a report descriptor's size has to be made there as well.
static_assert(sizeof(mouse_report_descriptor) == 52 && sizeof(tablet_report_descriptor) == 74 &&
              sizeof(keyboard_report_descriptor) == 63 && sizeof(mouse_config_descriptor) == 34);

// Entry 2 is the device's own product text; 0 stands for the language list.
constexpr const char *hid_strings[] = {
    "", "1", nullptr, "ORVA 0.12.5", "HID Mouse", "HID Tablet", "HID Keyboard", "Endpoint1 Interrupt Pipe",
};

// HID usages by (scan code & 0x7f) | 0x80 after an E0 prefix; 0xe8 and 0xe9 stand for the E0
// and E1 prefixes themselves.
constexpr uint8_t hid_usage_keys[256] = {
    0x00, 0x29, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2d, 0x2e, 0x2a, 0x2b,
    0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c, 0x18, 0x0c, 0x12, 0x13, 0x2f, 0x30, 0x28, 0xe0, 0x04, 0x16,
    0x07, 0x09, 0x0a, 0x0b, 0x0d, 0x0e, 0x0f, 0x33, 0x34, 0x35, 0xe1, 0x31, 0x1d, 0x1b, 0x06, 0x19,
    0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xe5, 0x55, 0xe2, 0x2c, 0x32, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e,
    0x3f, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5f, 0x60, 0x61, 0x56, 0x5c, 0x5d, 0x5e, 0x57, 0x59,
    0x5a, 0x5b, 0x62, 0x63, 0x00, 0x00, 0x00, 0x44, 0x45, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e,
    0xe8, 0xe9, 0x71, 0x72, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xe7, 0x65,

    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0xe4, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0x00, 0x46, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x00, 0x4a, 0x52, 0x4b, 0x00, 0x50, 0x00, 0x4f, 0x00, 0x4d,
    0x51, 0x4e, 0x49, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Sets the flag before calling the listener, so a listener that polls the device straight away
// gets a report instead of a NAK.
void hid_changed(UsbHidState *s)
{
    s->changed = 1;
    if (s->datain)
        s->datain(s->datain_opaque);
}

// Motion is added, not stored, so several events between two polls end up in one report; the
// buttons keep only their latest state.
void hid_mouse_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    auto *s = static_cast<UsbHidState *>(opaque);
    s->ptr.dx += dx;
    s->ptr.dy += dy;
    s->ptr.dz += dz;
    s->ptr.buttons_state = buttons;
    hid_changed(s);
}

void hid_tablet_event(void *opaque, int x, int y, int dz, int buttons)
{
    auto *s = static_cast<UsbHidState *>(opaque);
    s->ptr.x = x;
    s->ptr.y = y;
    s->ptr.dz += dz;
    s->ptr.buttons_state = buttons;
    hid_changed(s);
}

void hid_keyboard_event(void *opaque, int keycode)
{
    auto *s = static_cast<UsbHidState *>(opaque);
    UsbKeyboardState &k = s->kbd;
    // Bit 7 of the scan code marks a release and is masked off, which gives press and release the
    // same index. After an E0 prefix, code 0x1d looks up 0x9d instead.
    int index = (keycode & 0x7f) | ((k.modifiers & MOD_E0_PENDING) ? 0x80 : 0);
    uint8_t usage = hid_usage_keys[index];
    bool release = keycode & 0x80;
    // Cleared before the early returns below, so a prefix affects exactly one code even when the
    // table has no usage for it.
    k.modifiers &= uint16_t(~MOD_E0_PENDING);

    if (usage == 0)
        return;
    if (usage == 0xe0 && (k.modifiers & MOD_E1_PENDING)) {
        // The Ctrl byte of the Pause sequence E1 1D 45: its last byte reads as if E0-prefixed.
        k.modifiers ^= MOD_E0_PENDING | MOD_E1_PENDING;
        return;
    }
    // The low digit is the bit number: usage 0xe1 sets or clears bit 1.
    if (usage >= 0xe0 && usage <= 0xe7) {
        if (release)
            k.modifiers &= uint16_t(~(1u << (usage & 0x0f)));
        else
            k.modifiers |= uint16_t(1u << (usage & 0x0f));
        return;
    }
    // The prefix bytes E0 and E1 have bit 7 set themselves and so look like releases; that is why
    // release is not consulted here.
    if (usage >= 0xe8 && usage <= 0xef) {
        k.modifiers |= uint16_t(1u << (usage & 0x0f));
        return;
    }

    // Leaves i at the slot that holds this usage, or at -1 when the key is not held.
    int i = k.keys - 1;
    while (i >= 0 && k.key[i] != usage)
        i--;
    if (release) {
        if (i < 0)
            return;
        // The last held key fills the gap, so the order is not kept: releasing the first of A, B,
        // C leaves C, B. Zeroing the freed slot matters because the poll copies the slots beyond
        // keys as empty ones.
        k.key[i] = k.key[--k.keys];
        k.key[k.keys] = 0;
    } else {
        // A repeated press of a held key changes nothing and causes no new report.
        if (i >= 0)
            return;
        // With 16 keys held a further press is not stored, and its release later finds no entry
        // and returns.
        if (k.keys < MAX_HELD_KEYS)
            k.key[k.keys++] = usage;
    }
    hid_changed(s);
}

// The pointer handler is taken at the first report, so the guest driver owns the pointer only
// once it listens.
void hid_pointer_grab(UsbHidState *s)
{
    if (s->ptr.mouse_grabbed)
        return;
    // The fifth-from-last detail that differs is the callback: the tablet's takes absolute
    // positions and the mouse's takes deltas. The entry is kept so that hid_destroy can remove the
    // handler.
    if (s->kind == HID_TABLET)
        s->ptr.eh_entry = input_add_mouse_handler(hid_tablet_event, s, 1, "ORVA USB Tablet");
    else
        s->ptr.eh_entry = input_add_mouse_handler(hid_mouse_event, s, 0, "ORVA USB Mouse");
    s->ptr.mouse_grabbed = 1;
}

// Takes up to 127 of the accumulated motion in either direction.
int hid_consume(int *acc)
{
    int v = std::clamp(*acc, -127, 127);
    *acc -= v;
    return v;
}

uint8_t hid_buttons(const UsbPointerState &p) { return uint8_t(p.buttons_state & 7); }

// Every call takes motion out of the accumulators, whether it comes from endpoint 1 or GET_REPORT,
// and even when a short len cuts those bytes off the answer.
int hid_mouse_poll(UsbHidState *s, uint8_t *buf, int len)
{
    hid_pointer_grab(s);
    uint8_t report[4];
    report[0] = hid_buttons(s->ptr);
    report[1] = uint8_t(hid_consume(&s->ptr.dx));
    report[2] = uint8_t(hid_consume(&s->ptr.dy));
    report[3] = uint8_t(-hid_consume(&s->ptr.dz));   // the wheel goes the other way
    int n = std::clamp(len, 0, 4);
    std::copy(report, report + n, buf);
    return n;
}

int hid_tablet_poll(UsbHidState *s, uint8_t *buf, int)
{
    hid_pointer_grab(s);
    buf[0] = hid_buttons(s->ptr);
    // Positions go out low byte first: 0x1234 becomes 0x34, 0x12.
    buf[1] = uint8_t(s->ptr.x);
    buf[2] = uint8_t(s->ptr.x >> 8);
    buf[3] = uint8_t(s->ptr.y);
    buf[4] = uint8_t(s->ptr.y >> 8);
    buf[5] = uint8_t(-hid_consume(&s->ptr.dz));
    return 6;
}

// One byte of modifiers, one zero byte, then up to six keys. A len of 8 or more gives the full
// report, 4 gives only two keys, and below 2 nothing is written.
int hid_keyboard_poll(UsbHidState *s, uint8_t *buf, int len)
{
    if (len < 2)
        return 0;
    int n = std::min(len, 2 + REPORT_KEYS);
    buf[0] = uint8_t(s->kbd.modifiers);
    buf[1] = 0;
    // With seven or more keys held, every key byte carries the rollover code instead of an
    // arbitrary choice of six; the modifier byte stays real.
    if (s->kbd.keys > REPORT_KEYS)
        std::fill(buf + 2, buf + n, USAGE_ROLLOVER);
    else
        std::copy(s->kbd.key, s->kbd.key + (n - 2), buf + 2);
    return n;
}

// The report of the device's kind, into buf of len bytes (the tablet's is always 6).
int hid_poll(UsbHidState *s, uint8_t *buf, int len)
{
    switch (s->kind) {
    case HID_MOUSE: return hid_mouse_poll(s, buf, len);
    case HID_TABLET: return hid_tablet_poll(s, buf, len);
    default: return hid_keyboard_poll(s, buf, len);
    }
}

// The input handler survives a reset: mouse_grabbed is left alone, so the next poll does not add a
// second one.
void hid_pointer_reset(USBDeviceState *dev)
{
    UsbHidState *s = hid_of(dev);
    s->ptr.dx = s->ptr.dy = s->ptr.dz = 0;
    s->ptr.x = s->ptr.y = 0;
    s->ptr.buttons_state = 0;
    s->protocol = 1;
}

// This is where the keyboard starts to receive host keys; unlike the pointers it does not wait for
// a poll.
void hid_keyboard_reset(USBDeviceState *dev)
{
    UsbHidState *s = hid_of(dev);
    input_set_keyboard_handler(hid_keyboard_event, s);
    s->protocol = 1;
}

// The high byte of value selects the descriptor type and the low byte the string index.
int hid_descriptor(UsbHidState *s, int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return usb_descriptor_copy(data, hid_device_descriptor);
    case USB_DT_CONFIG:
        switch (s->kind) {
        case HID_MOUSE: return usb_descriptor_copy(data, mouse_config_descriptor);
        case HID_TABLET: return usb_descriptor_copy(data, tablet_config_descriptor);
        default: return usb_descriptor_copy(data, keyboard_config_descriptor);
        }
    case USB_DT_STRING: {
        // The table is shared and constant, so a local copy takes this device's own product text
        // in slot 2.
        const char *strings[std::size(hid_strings)];
        std::copy(std::begin(hid_strings), std::end(hid_strings), strings);
        strings[2] = s->dev.product_desc;
        return usb_string_from_table(data, strings, value & 0xff);
    }
    default:
        return USB_RET_STALL;
    }
}

int hid_report_descriptor(UsbHidState *s, uint8_t *data)
{
    switch (s->kind) {
    case HID_MOUSE: return usb_descriptor_copy(data, mouse_report_descriptor);
    case HID_TABLET: return usb_descriptor_copy(data, tablet_report_descriptor);
    default: return usb_descriptor_copy(data, keyboard_report_descriptor);
    }
}

int hid_handle_control(USBDeviceState *dev, int request, int value, int, int length, uint8_t *data)
{
    UsbHidState *s = hid_of(dev);
    bool keyboard = s->kind == HID_KEYBOARD;
    bool standard;
    // The common handler goes first and reports through standard whether it dealt with the
    // request; only what it leaves over reaches the switch.
    int ret = usb_standard_request(dev, request, value, data, &standard);
    if (standard)
        return ret;
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        return hid_descriptor(s, value, data);
    case USB_INTERFACE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        return value >> 8 == USB_DT_REPORT ? hid_report_descriptor(s, data) : USB_RET_STALL;
    case GET_REPORT:
        return hid_poll(s, data, length);
    case SET_REPORT:
        if (!keyboard)
            return USB_RET_STALL;
        // The data stage may be empty, in which case data[0] holds nothing from the guest and the
        // LED state is kept.
        if (length > 0)
            s->kbd.leds = data[0];
        return 0;
    case SET_IDLE:
        // Only the high byte is kept. Endpoint 1 merely tests it for zero, so any other value
        // makes each poll report, whatever the interval asked for.
        s->idle = uint8_t(value >> 8);
        return 0;
    case GET_IDLE:
        data[0] = s->idle;
        return 1;
    case GET_PROTOCOL:
        if (!keyboard)
            return USB_RET_STALL;
        data[0] = uint8_t(s->protocol);
        return 1;
    case SET_PROTOCOL:
        if (!keyboard)
            return USB_RET_STALL;
        s->protocol = value;
        return 0;
    default:
        return USB_RET_STALL;
    }
}

// Interrupt IN on endpoint 1: a report when something changed, or every poll while idle is set.
int hid_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbHidState *s = hid_of(dev);
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    if (!s->changed && !s->idle)
        return USB_RET_NAK;
    // Cleared before the report is built, so the next poll answers NAK unless a new event arrives
    // or idle is set.
    s->changed = 0;
    return hid_poll(s, p->data, p->len);
}

// A pointer that was never polled has no handler to remove, hence the check on mouse_grabbed.
void hid_destroy(USBDeviceState *dev)
{
    UsbHidState *s = hid_of(dev);
    if (s->kind != HID_KEYBOARD && s->ptr.mouse_grabbed)
        input_remove_mouse_handler(s->ptr.eh_entry);
}

int hid_init(USBDeviceState *dev, int kind)
{
    UsbHidState *s = hid_of(dev);
    dev->speed = USB_SPEED_FULL;
    s->kind = kind;
    s->changed = 1;   // the first poll reports
    return 0;
}

int hid_mouse_init(USBDeviceState *dev) { return hid_init(dev, HID_MOUSE); }
int hid_tablet_init(USBDeviceState *dev) { return hid_init(dev, HID_TABLET); }
int hid_keyboard_init(USBDeviceState *dev) { return hid_init(dev, HID_KEYBOARD); }

// The kinds share everything but the names, the init that records the kind, and the reset. The bus
// hooks are not set here; registration fills them in.
constexpr USBDeviceKind hid_kind(const char *name, const char *product, const char *legacy,
                                 int (*init)(USBDeviceState *), void (*reset)(USBDeviceState *))
{
    return {.odev = {.name = name, .size = sizeof(UsbHidState)},
            .init = init,
            .handle_packet = usb_generic_handle_packet,
            .handle_destroy = hid_destroy,
            .handle_reset = reset,
            .handle_control = hid_handle_control,
            .handle_data = hid_handle_data,
            .product_desc = product,
            .usbdevice_name = legacy};
}

// Not constant, since registration writes into the entries. The empty last entry has a null name
// and ends the registration loop.
USBDeviceKind hid_kinds[] = {
    hid_kind("usb-tablet", "ORVA USB Tablet", "tablet", hid_tablet_init, hid_pointer_reset),
    hid_kind("usb-mouse", "ORVA USB Mouse", "mouse", hid_mouse_init, hid_pointer_reset),
    hid_kind("usb-kbd", "ORVA USB Keyboard", "keyboard", hid_keyboard_init, hid_keyboard_reset),
    {},
};

void hid_register() { usb_device_kinds_register(hid_kinds); }

// Runs before main and only queues hid_register, leaving the registration itself to the device
// init stage.
__attribute__((constructor)) void hid_module() { module_init_add(hid_register, MODULE_INIT_DEVICE); }

}  // namespace

// Sets the single listener that hid_changed calls; a second call replaces the first and a null
// datain turns it off. The opaque value is stored first, so the callback is never paired with an
// older one.
void usb_hid_datain_cb(USBDeviceState *dev, void *opaque, void (*datain)(void *opaque))
{
    UsbHidState *s = hid_of(dev);
    s->datain_opaque = opaque;
    s->datain = datain;
}
