// "usb-wacom-tablet": a PenPartner pen tablet. It starts as a HID boot mouse with relative
// reports and switches to its own absolute mode (5040 x 3780) when the driver asks with a class
// SET_REPORT.
#include <algorithm>

#include "core/module.h"
#include "hw/usb/usb.h"
#include "ui/input.h"

namespace {

// Turns host pointer events into tablet reports in one of two formats, chosen by mode. The input
// handlers store motion, position and buttons in UsbWacomState and set changed; an interrupt IN is
// answered when changed or idle is set, with a report built by wacom_poll. Building a report also
// registers the input handler if none is held, so events are collected only from the first poll
// on. A SET_REPORT removes the handler and stores the mode from its first data byte.
enum WacomMode : int { WACOM_MODE_HID = 1, WACOM_MODE_WACOM = 2 };

// HID class requests as bmRequestType << 8 | bRequest.
constexpr int WACOM_GET_MODE = 0x2101;
constexpr int WACOM_SET_REPORT = 0x2109;
constexpr int HID_SET_IDLE = 0x210a;
constexpr int HID_GET_REPORT = 0xa101;
constexpr int HID_GET_IDLE = 0xa102;

// Buttons as the input hooks pass them.
constexpr int BUTTON_LEFT = 1;
constexpr int BUTTON_RIGHT = 2;
constexpr int BUTTON_MIDDLE = 4;

constexpr int WACOM_MAX_X = 5040;
constexpr int WACOM_MAX_Y = 3780;

// dx, dy and dz are sums of motion not yet reported, while x and y hold the latest position in
// tablet units.
struct UsbWacomState {
    USBDeviceState dev;
    MouseHandlerEntry *eh_entry;
    int dx, dy, dz, buttons_state;
    int x, y;
    int mouse_grabbed;
    // Can hold any byte the guest sends, not just the two enum values; wacom_poll gives an empty
    // report for the others.
    int mode;
    uint8_t idle;
    int changed;
};
ODEV_CHECK_EMBEDDED(UsbWacomState, dev);

UsbWacomState *wacom_of(USBDeviceState *dev) { return odev_outer<UsbWacomState>(&dev->odev); }

constexpr uint8_t wacom_device_descriptor[] = {
    0x12, 0x01, 0x10, 0x10, 0x00, 0x00, 0x00, 0x08, 0x6a, 0x05, 0x00, 0x00, 0x10, 0x42, 0x01, 0x02, 0x00, 0x01,
};

constexpr uint8_t wacom_config_descriptor[] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x28,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00,
    0x09, 0x21, 0x01, 0x10, 0x00, 0x01, 0x22, 0x6e, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};
static_assert(sizeof(wacom_config_descriptor) == 34);

constexpr const char *wacom_strings[] = {
    "", "1", "Wacom PenPartner", "ORVA 0.12.5", "Wacom Tablet", "Endpoint1 Interrupt Pipe",
};

// Motion is added up, so events between two polls are not lost. Buttons are replaced, so a press
// and release between two polls leaves no trace.
void wacom_mouse_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    auto *s = static_cast<UsbWacomState *>(opaque);
    s->dx += dx;
    s->dy += dy;
    s->dz += dz;
    s->buttons_state = buttons;
    s->changed = 1;
}

void wacom_tablet_event(void *opaque, int x, int y, int dz, int buttons)
{
    auto *s = static_cast<UsbWacomState *>(opaque);
    // Host pointer coordinates run 0..0x7fff on both axes.
    s->x = x * WACOM_MAX_X / 0x7fff;
    // Multiplies before dividing to keep the precision: 0x7fff gives 3780 and 0x4000 gives 1890.
    s->y = y * WACOM_MAX_Y / 0x7fff;
    s->dz += dz;
    s->buttons_state = buttons;
    s->changed = 1;
}

// The handler of the current mode is taken at the first report after a mode change.
void wacom_grab(UsbWacomState *s)
{
    // One handler is held at a time; a second registration would overwrite eh_entry, and the first
    // could no longer be removed.
    if (s->mouse_grabbed)
        return;
    if (s->mode == WACOM_MODE_WACOM)
        s->eh_entry = input_add_mouse_handler(wacom_tablet_event, s, 1, "ORVA PenPartner tablet");
    else
        s->eh_entry = input_add_mouse_handler(wacom_mouse_event, s, 0, "ORVA PenPartner tablet");
    s->mouse_grabbed = 1;
}

// Can be called when no handler is held; it then only clears the fields.
void wacom_release(UsbWacomState *s)
{
    if (s->mouse_grabbed)
        input_remove_mouse_handler(s->eh_entry);
    s->eh_entry = nullptr;
    s->mouse_grabbed = 0;
}

int wacom_take(int *acc)
{
    // Each report byte holds a signed 8-bit step, and the rest stays in the sum for later reports:
    // 300 goes out as 127, 127 and 46.
    int v = std::clamp(*acc, -128, 127);
    *acc -= v;
    return v;
}

int wacom_hid_poll(UsbWacomState *s, uint8_t *buf, int len)
{
    wacom_grab(s);
    uint8_t b = 0;
    if (s->buttons_state & BUTTON_LEFT)
        b |= 0x01;
    if (s->buttons_state & BUTTON_RIGHT)
        b |= 0x02;
    if (s->buttons_state & BUTTON_MIDDLE)
        b |= 0x04;
    // Checked before wacom_take, so a buffer that is too short uses up no motion.
    if (len < 3)
        return 0;
    buf[0] = b;
    buf[1] = uint8_t(wacom_take(&s->dx));
    buf[2] = uint8_t(wacom_take(&s->dy));
    // A three-byte report has no room for the wheel, so dz keeps its sum.
    if (len < 4)
        return 3;
    buf[3] = uint8_t(wacom_take(&s->dz));
    return 4;
}

// The position is absolute and is not used up, so polling again without new events gives the same
// report.
int wacom_tablet_poll(UsbWacomState *s, uint8_t *buf, int len)
{
    wacom_grab(s);
    uint8_t b = 0;
    if (s->buttons_state & BUTTON_LEFT)
        b |= 0x01;
    if (s->buttons_state & BUTTON_RIGHT)
        b |= 0x40;
    if (s->buttons_state & BUTTON_MIDDLE)
        b |= 0x20;   // the eraser
    if (len < 7)
        return 0;
    buf[0] = uint8_t(s->mode);
    // Coordinates go low byte first: 5040 is 0x13b0 and is sent as 0xb0, 0x13.
    buf[1] = uint8_t(s->x);
    buf[2] = uint8_t(s->x >> 8);
    buf[3] = uint8_t(s->y);
    buf[4] = uint8_t(s->y >> 8);
    buf[5] = b & 0xf0;
    // The left button or the eraser gives 0x00 here, and anything else 0x81. The right button
    // alone has b = 0x40, which shows in byte 5 but lies outside the 0x3f mask, so this byte is
    // 0x81.
    buf[6] = b & 0x3f ? 0x00 : 0x81;
    return 7;
}

int wacom_poll(UsbWacomState *s, uint8_t *buf, int len)
{
    switch (s->mode) {
    case WACOM_MODE_HID: return wacom_hid_poll(s, buf, len);
    case WACOM_MODE_WACOM: return wacom_tablet_poll(s, buf, len);
    default: return 0;
    }
}

void wacom_handle_reset(USBDeviceState *dev)
{
    UsbWacomState *s = wacom_of(dev);
    s->dx = s->dy = s->dz = 0;
    s->x = s->y = 0;
    s->buttons_state = 0;
    s->mode = WACOM_MODE_HID;
}

int wacom_descriptor(int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE: return usb_descriptor_copy(data, wacom_device_descriptor);
    case USB_DT_CONFIG: return usb_descriptor_copy(data, wacom_config_descriptor);
    case USB_DT_STRING: return usb_string_from_table(data, wacom_strings, value & 0xff);
    default: return USB_RET_STALL;
    }
}

int wacom_handle_control(USBDeviceState *dev, int request, int value, int, int length, uint8_t *data)
{
    UsbWacomState *s = wacom_of(dev);
    bool standard;
    // Standard requests are answered first; the switch sees only those that usb_standard_request
    // does not know, GET_DESCRIPTOR among them.
    int ret = usb_standard_request(dev, request, value, data, &standard);
    if (standard)
        return ret;
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        return wacom_descriptor(value, data);
    case WACOM_GET_MODE:
        data[0] = 0;
        data[1] = uint8_t(s->mode);
        return 2;
    case WACOM_SET_REPORT:
        // Released before the mode changes, because wacom_grab does nothing while a handler is
        // held and the callback of the old mode would stay in use. Without data the mode stays as
        // it was.
        wacom_release(s);
        if (length > 0)
            s->mode = data[0];
        return 0;
    case HID_SET_IDLE:
        s->idle = uint8_t(value >> 8);
        return 0;
    case HID_GET_REPORT:
        // Leaves changed as it is, so an event that is still pending also gets its interrupt IN
        // answer.
        return wacom_poll(s, data, length);
    case HID_GET_IDLE:
        data[0] = s->idle;
        return 1;
    default:
        return USB_RET_STALL;
    }
}

int wacom_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbWacomState *s = wacom_of(dev);
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    // A nonzero idle value makes each IN return a report, even without new events.
    if (!s->changed && !s->idle)
        return USB_RET_NAK;
    s->changed = 0;
    return wacom_poll(s, p->data, p->len);
}

// The input handler holds a pointer to this state, so it must be removed before the state goes
// away.
void wacom_destroy(USBDeviceState *dev) { wacom_release(wacom_of(dev)); }

int wacom_init(USBDeviceState *dev)
{
    dev->speed = USB_SPEED_FULL;
    // Lets the first interrupt IN through, which registers the input handler. With changed and
    // idle both 0 that IN would get a NAK, and no handler would be there to set changed.
    wacom_of(dev)->changed = 1;
    return 0;
}

USBDeviceKind wacom_kind = {
    .odev = {.name = "usb-wacom-tablet", .desc = "ORVA PenPartner Tablet", .size = sizeof(UsbWacomState)},
    .init = wacom_init,
    .handle_packet = usb_generic_handle_packet,
    .handle_destroy = wacom_destroy,
    .handle_reset = wacom_handle_reset,
    .handle_control = wacom_handle_control,
    .handle_data = wacom_handle_data,
    .product_desc = "ORVA PenPartner Tablet",
    .usbdevice_name = "wacom-tablet",
};

void wacom_register() { usb_device_kind_register(&wacom_kind); }

__attribute__((constructor)) void wacom_module() { module_init_add(wacom_register, MODULE_INIT_DEVICE); }

}  // namespace
