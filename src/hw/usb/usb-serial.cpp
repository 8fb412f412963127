// "usb-serial" and "usb-braille": an FTDI FT232-style USB serial converter on a character device.
// Guest bytes on bulk OUT go to the device; the device's bytes wait in a 384-byte ring and come
// back on bulk IN behind the two FTDI status bytes; vendor requests set the line and modem lines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/error.h"
#include "core/module.h"
#include "hw/usb/usb.h"

namespace {

// Joins a character device and a guest's USB endpoints around one UsbSerialState. The device
// pushes bytes in through serial_can_read and serial_read, and the guest pulls them out in
// serial_handle_data, so the ring is where the two sides meet. Control requests keep the line
// settings in params and hand them on by ioctl, while serial_event leaves a break for the next
// bulk IN to report. Both device kinds run the same callbacks and differ in names, default product
// ID and legacy parser. The chardev property has to be set before serial_init runs, because that
// is where the handlers are installed.
constexpr int RECV_BUF = 384;

// FTDI vendor requests as bmRequestType << 8 | bRequest.
constexpr int FTDI_RESET = 0x4000;
constexpr int FTDI_SET_MDM_CTRL = 0x4001;
constexpr int FTDI_SET_FLOW_CTRL = 0x4002;
constexpr int FTDI_SET_BAUD = 0x4003;
constexpr int FTDI_SET_DATA = 0x4004;
constexpr int FTDI_GET_MDM_ST = 0xc005;
constexpr int FTDI_SET_EVENT_CHR = 0x4006;
constexpr int FTDI_SET_ERROR_CHR = 0x4007;
constexpr int FTDI_SET_LATENCY = 0x4009;
constexpr int FTDI_GET_LATENCY = 0xc00a;

// Modem-line bits of status byte 0, and the line-status break bit of byte 1.
constexpr uint8_t FTDI_CTS = 0x10;
constexpr uint8_t FTDI_DSR = 0x20;
constexpr uint8_t FTDI_RI = 0x40;
constexpr uint8_t FTDI_RLSD = 0x80;
constexpr uint8_t FTDI_BI = 0x10;
constexpr uint8_t FTDI_THRE = 0x20;   // transmitter holding register empty
constexpr uint8_t FTDI_TEMT = 0x40;   // transmitter empty

constexpr int FTDI_RESET_SIO = 0;
constexpr int FTDI_RESET_RX = 1;
constexpr int FTDI_SET_RTS = 0x02;
constexpr int FTDI_SET_DTR = 0x01;
constexpr int FTDI_RTS_MASK = 0x200;
constexpr int FTDI_DTR_MASK = 0x100;

// The ring is described by the index of its oldest byte and a count, so full (384) and empty (0)
// stay distinct although both indices would be equal. The write position is not stored but worked
// out as (recv_ptr + recv_used) % RECV_BUF.
struct UsbSerialState {
    USBDeviceState dev;
    uint32_t vendorid;
    uint32_t productid;
    uint8_t recv_buf[RECV_BUF];
    uint16_t recv_ptr;
    uint16_t recv_used;
    uint8_t event_chr;
    uint8_t error_chr;
    // Holds FTDI_BI from a break event until a bulk IN packet reports it.
    uint8_t event_trigger;
    // Kept between requests because the ioctl takes the whole struct: a baud request sends along
    // the parity and stop bits set earlier.
    SerialSetParams params;
    int latency;
    CharDevice *cs;
};
ODEV_CHECK_EMBEDDED(UsbSerialState, dev);

// Steps from the embedded dev out to the state around it, so dev must be the member of a
// UsbSerialState.
UsbSerialState *serial_of(USBDeviceState *dev) { return odev_outer<UsbSerialState>(&dev->odev); }

constexpr uint8_t serial_config_descriptor[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0xff, 0xff, 0x02,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};
static_assert(sizeof(serial_config_descriptor) == 32);

// Indexed by the low byte of the descriptor value. Entry 0 is not sent as text, since
// usb_string_from_table answers index 0 with the language list.
constexpr const char *serial_strings[] = {"", "ORVA 0.12.5", "ORVA USB SERIAL", "1"};

// Empties the ring by zeroing its count and drops a pending break. The line settings, latency and
// error_chr keep their values.
void serial_reset(UsbSerialState *s)
{
    s->event_chr = 0x0d;
    s->event_trigger = 0;
    s->recv_ptr = 0;
    s->recv_used = 0;
}

void serial_handle_reset(USBDeviceState *dev) { serial_reset(serial_of(dev)); }

uint8_t serial_modem_lines(UsbSerialState *s)
{
    int flags;
    // A device that answers -95 is shown with CTS, DSR and RLSD on, so a guest that waits for
    // those lines before sending is not held up.
    if (chardev_ioctl(s->cs, CHR_IOCTL_SERIAL_GET_TIOCM, &flags) == -95)
        return FTDI_CTS | FTDI_DSR | FTDI_RLSD;
    uint8_t ret = 0;
    if (flags & CHR_TIOCM_CTS)
        ret |= FTDI_CTS;
    if (flags & CHR_TIOCM_DSR)
        ret |= FTDI_DSR;
    if (flags & CHR_TIOCM_RI)
        ret |= FTDI_RI;
    if (flags & CHR_TIOCM_CAR)
        ret |= FTDI_RLSD;
    return ret;
}

// The FTDI divisor: 14 bits and a sub-divisor in eighths, from the value and bit 0 of the index.
int serial_baud(int value, int index)
{
    // The table index takes bit 2 from index and bits 1..0 from the top two bits of value. For
    // value 0x4138 and index 0 the divisor is 312 and entry 1 gives 4 eighths, so 24000000 / (8 *
    // 312 + 4) = 9600.
    static constexpr int subdivisors8[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    int divisor = value & 0x3fff;
    int subdivisor8 = subdivisors8[((index & 1) << 2) | ((value >> 14) & 3)];
    // Value 1 is a special code: 24000000 / (8 + 4) = 2000000 instead of the 3000000 that the
    // formula would give.
    if (divisor == 1 && subdivisor8 == 0)
        subdivisor8 = 4;
    // Value 0 is the code for 24000000 / 8 = 3000000; without this step the division below would
    // be by zero.
    if (divisor == 0 && subdivisor8 == 0)
        divisor = 1;
    return 24000000 / (8 * divisor + subdivisor8);
}

// The high byte of value picks the descriptor type and the low byte the string: 0x0302 asks for
// string 2.
int serial_descriptor(UsbSerialState *s, int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE: {
        // Built on each call because the IDs are properties of the device. They go low byte first:
        // 0x0403 becomes 0x03, 0x04.
        uint8_t d[] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08,
                       uint8_t(s->vendorid), uint8_t(s->vendorid >> 8), uint8_t(s->productid), uint8_t(s->productid >> 8),
                       0x00, 0x04, 0x01, 0x02, 0x03, 0x01};
        return usb_descriptor_copy(data, d);
    }
    case USB_DT_CONFIG:
        return usb_descriptor_copy(data, serial_config_descriptor);
    case USB_DT_STRING:
        return usb_string_from_table(data, serial_strings, value & 0xff);
    default:
        return USB_RET_STALL;
    }
}

// Tries the device's own requests first and leaves the rest to usb_standard_request; what neither
// knows stalls. The result is the number of bytes put in data, or a negative USB_RET code.
int serial_handle_control(USBDeviceState *dev, int request, int value, int index, int, uint8_t *data)
{
    UsbSerialState *s = serial_of(dev);
    switch (request) {
    // Has to be caught here, because usb_standard_request would answer it with the self-powered
    // bit set. With remote wakeup on, the first byte is 2.
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_STATUS:
        data[0] = uint8_t(dev->remote_wakeup << 1);   // bus powered
        data[1] = 0;
        return 2;
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR:
        return serial_descriptor(s, value, data);
    // usb_standard_request knows these two requests only with the device request type, so the
    // interface and endpoint forms would stall if they were not accepted here.
    case (0x01 << 8) | USB_REQ_SET_INTERFACE:
    case USB_ENDPOINT_REQUEST_OUT | USB_REQ_CLEAR_FEATURE:
        return 0;
    // FTDI_RESET_RX drops the waiting bytes but keeps a pending break, while FTDI_RESET_SIO clears
    // both. Other values succeed and change nothing.
    case FTDI_RESET:
        if (value == FTDI_RESET_SIO) {
            serial_reset(s);
        } else if (value == FTDI_RESET_RX) {
            s->recv_ptr = 0;
            s->recv_used = 0;
        }
        return 0;
    case FTDI_SET_MDM_CTRL: {
        // Reads the lines, changes only those whose mask bit is set, and writes them back. Value
        // 0x0202 raises RTS, 0x0200 drops it, and both leave DTR as it was. Starting from 0 gives
        // a defined value if the read does not fill flags in.
        int flags = 0;
        chardev_ioctl(s->cs, CHR_IOCTL_SERIAL_GET_TIOCM, &flags);
        if (value & FTDI_RTS_MASK)
            flags = value & FTDI_SET_RTS ? flags | CHR_TIOCM_RTS : flags & ~CHR_TIOCM_RTS;
        if (value & FTDI_DTR_MASK)
            flags = value & FTDI_SET_DTR ? flags | CHR_TIOCM_DTR : flags & ~CHR_TIOCM_DTR;
        chardev_ioctl(s->cs, CHR_IOCTL_SERIAL_SET_TIOCM, &flags);
        return 0;
    }
    case FTDI_SET_FLOW_CTRL:
        return 0;
    case FTDI_SET_BAUD:
        s->params.speed = serial_baud(value, index);
        chardev_ioctl(s->cs, CHR_IOCTL_SERIAL_SET_PARAMS, &s->params);
        return 0;
    case FTDI_SET_DATA:
        switch (value & 0x700) {
        case 0x000: s->params.parity = 'N'; break;
        case 0x100: s->params.parity = 'O'; break;
        case 0x200: s->params.parity = 'E'; break;
        default: return USB_RET_STALL;
        }
        // 0x0800 and 0x1800 stall, and this request then makes no ioctl.
        switch (value & 0x1800) {
        case 0x0000: s->params.stop_bits = 1; break;
        case 0x1000: s->params.stop_bits = 2; break;
        default: return USB_RET_STALL;
        }
        chardev_ioctl(s->cs, CHR_IOCTL_SERIAL_SET_PARAMS, &s->params);
        return 0;
    case FTDI_GET_MDM_ST:
        data[0] = serial_modem_lines(s) | 1;
        // Bytes go to the character device at once, so the transmitter is always empty; a
        // driver that waits for it to drain (tcdrain) would otherwise wait for ever.
        data[1] = FTDI_THRE | FTDI_TEMT;
        return 2;
    case FTDI_SET_EVENT_CHR:
        s->event_chr = uint8_t(value);
        return 0;
    case FTDI_SET_ERROR_CHR:
        s->error_chr = uint8_t(value);
        return 0;
    case FTDI_SET_LATENCY:
        // Kept for FTDI_GET_LATENCY to give back; bulk IN does not wait for it.
        s->latency = value;
        return 0;
    case FTDI_GET_LATENCY:
        data[0] = uint8_t(s->latency);
        return 1;
    default:
        break;
    }
    // A stall from usb_standard_request can also mean a known request with a bad value, so the
    // flag and not the result tells whether it was handled.
    bool standard;
    int ret = usb_standard_request(dev, request, value, data, &standard);
    return standard ? ret : USB_RET_STALL;
}

// Endpoint 2 takes OUT and endpoint 1 gives IN; any other pairing stalls.
int serial_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbSerialState *s = serial_of(dev);
    if (p->pid == USB_TOKEN_OUT && p->devep == 2) {
        if (p->len > 0)
            chardev_write(s->cs, p->data, p->len);
        return 0;
    }
    if (p->pid != USB_TOKEN_IN || p->devep != 1)
        return USB_RET_STALL;
    // The two status bytes would fill such a packet. The NAK comes before the ring and the break
    // flag are touched, so nothing is lost.
    if (p->len <= 2)
        return USB_RET_NAK;
    p->data[0] = serial_modem_lines(s) | 1;
    // A break travels alone in a two-byte packet and is cleared as it is reported. Bytes in the
    // ring wait for the next IN.
    if (s->event_trigger & FTDI_BI) {
        s->event_trigger &= uint8_t(~FTDI_BI);
        p->data[1] = FTDI_BI;
        return 2;
    }
    p->data[1] = 0;
    // Two bytes of the packet are taken by the status. With an empty ring the answer is a NAK, not
    // a packet of bare status bytes.
    int n = std::min(p->len - 2, int(s->recv_used));
    if (n == 0)
        return USB_RET_NAK;
    // Copies in two parts where the data wraps. With recv_ptr 380 and n 10, 4 bytes come from the
    // end and 6 from the start, and recv_ptr becomes 390 % 384 = 6. Without a wrap the second copy
    // has length 0.
    int first = std::min(n, RECV_BUF - s->recv_ptr);
    memcpy(p->data + 2, s->recv_buf + s->recv_ptr, size_t(first));
    memcpy(p->data + 2 + first, s->recv_buf, size_t(n - first));
    s->recv_used = uint16_t(s->recv_used - n);
    s->recv_ptr = uint16_t((s->recv_ptr + n) % RECV_BUF);
    return n + 2;
}

// Reports the free space, which is the same limit that serial_read clamps to; a full ring gives 0.
int serial_can_read(void *opaque)
{
    auto *s = static_cast<UsbSerialState *>(opaque);
    return RECV_BUF - s->recv_used;
}

void serial_read(void *opaque, const uint8_t *buf, int size)
{
    auto *s = static_cast<UsbSerialState *>(opaque);
    // Bytes beyond the free space are dropped, because storing them would overwrite unread ones. A
    // negative size counts as 0.
    int n = std::clamp(size, 0, RECV_BUF - s->recv_used);
    // With recv_ptr 300 and recv_used 80 writing starts at 380, so 10 new bytes go 4 to the end
    // and 6 to the start.
    int start = (s->recv_ptr + s->recv_used) % RECV_BUF;
    int first = std::min(n, RECV_BUF - start);
    memcpy(s->recv_buf + start, buf, size_t(first));
    memcpy(s->recv_buf, buf + first, size_t(n - first));
    s->recv_used = uint16_t(s->recv_used + n);
}

// Breaks that arrive before the next IN merge into one, since they set the same bit. When the
// character device opens, bytes and a break left from before are discarded.
void serial_event(void *opaque, int event)
{
    auto *s = static_cast<UsbSerialState *>(opaque);
    if (event == CHR_EVENT_BREAK)
        s->event_trigger |= FTDI_BI;
    else if (event == CHR_EVENT_OPENED)
        serial_reset(s);
}

int serial_init(USBDeviceState *dev)
{
    UsbSerialState *s = serial_of(dev);
    // Without a character device there is nowhere for the bytes to go.
    if (!s->cs) {
        orva_error("%s: chardev property not set\n", dev->info->odev.name);
        return -1;
    }
    dev->speed = USB_SPEED_FULL;
    // The callbacks get s back as their opaque pointer, so the state has to live as long as these
    // handlers can be called.
    chardev_set_handlers(s->cs, serial_can_read, serial_read, serial_event, s);
    serial_reset(s);
    return 0;
}

// The USB device closes the character device it was given, so the two end together.
void serial_destroy(USBDeviceState *dev) { chardev_close(serial_of(dev)->cs); }

// Numbers the labels usbserial0, usbserial1 and so on. A number is used up even if the open fails.
int serial_counter;

// [vendorid=HEX][,productid=HEX]:CHARDEV
USBDeviceState *serial_legacy_init(const char *params)
{
    // 0 stands for "not given" and leaves the property default in place.
    uint32_t vendorid = 0, productid = 0;
    const char *p = params;
    // For "vendorid=0403,productid=6001:null" the loop sets both IDs and stops at the colon, and
    // "null" is what gets opened. Commas are skipped one by one, so empty options do no harm.
    while (*p && *p != ':') {
        if (*p == ',') {
            p++;
            continue;
        }
        const char *rest;
        uint32_t *target = nullptr;
        const char *message = nullptr;
        if (str_skip_prefix(p, "vendorid=", &rest)) {
            target = &vendorid;
            message = "bogus vendor ID %s\n";
        } else if (str_skip_prefix(p, "productid=", &rest)) {
            target = &productid;
            message = "bogus product ID %s\n";
        } else {
            orva_error("unrecognized serial USB option %s\n", p);
            return nullptr;
        }
        char *end;
        *target = uint32_t(strtoul(rest, &end, 16));
        // Refuses a value without digits and one with something else behind it: "vendorid=12g"
        // stops at the g.
        if (end == rest || (*end && *end != ',' && *end != ':')) {
            orva_error(message, p);
            return nullptr;
        }
        p = end;
    }
    // The loop ended at the end of the string, so there was no colon and no device named.
    if (!*p) {
        orva_error("character device specification needed\n");
        return nullptr;
    }
    char label[32];
    snprintf(label, sizeof label, "usbserial%d", serial_counter++);
    CharDevice *cdrv = chardev_open(label, p + 1, nullptr);
    if (!cdrv)
        return nullptr;
    USBDeviceState *dev = usb_create(nullptr, "usb-serial");
    if (!dev)
        return nullptr;
    // The properties must be set before odev_init_or_exit, since serial_init fails when cs is
    // null.
    odev_prop_set_chr(&dev->odev, "chardev", cdrv);
    if (vendorid)
        odev_prop_set_uint32(&dev->odev, "vendorid", vendorid);
    if (productid)
        odev_prop_set_uint32(&dev->odev, "productid", productid);
    odev_init_or_exit(&dev->odev);
    return dev;
}

// Takes no options: the parameter is ignored and the "braille" character device is opened.
USBDeviceState *braille_legacy_init(const char *)
{
    CharDevice *cdrv = chardev_open("braille", "braille", nullptr);
    if (!cdrv)
        return nullptr;
    USBDeviceState *dev = usb_create(nullptr, "usb-braille");
    if (!dev)
        return nullptr;
    odev_prop_set_chr(&dev->odev, "chardev", cdrv);
    odev_init_or_exit(&dev->odev);
    return dev;
}

// The product ID is a template parameter so that each kind gets its own table with its own
// default.
template <uint32_t Product>
inline const DeviceProperty serial_props[] = {
    ODEV_PROP("chardev", prop_type_chr, UsbSerialState, cs, nullptr),
    ODEV_PROP("vendorid", prop_type_hex32, UsbSerialState, vendorid, &odev_default<uint32_t, 0x0403>),
    ODEV_PROP("productid", prop_type_hex32, UsbSerialState, productid, &odev_default<uint32_t, Product>),
    ODEV_PROP_END,
};

constexpr USBDeviceKind serial_kind(const char *name, const char *product, const char *legacy,
                                    const DeviceProperty *props, USBDeviceState *(*parse)(const char *))
{
    return {.odev = {.name = name, .size = sizeof(UsbSerialState), .props = props},
            .init = serial_init,
            .handle_packet = usb_generic_handle_packet,
            .handle_destroy = serial_destroy,
            .handle_reset = serial_handle_reset,
            .handle_control = serial_handle_control,
            .handle_data = serial_handle_data,
            .product_desc = product,
            .usbdevice_name = legacy,
            .usbdevice_init = parse};
}

USBDeviceKind usb_serial_kind =
    serial_kind("usb-serial", "ORVA USB Serial", "serial", serial_props<0x6001>, serial_legacy_init);
USBDeviceKind usb_braille_kind =
    serial_kind("usb-braille", "ORVA USB Braille", "braille", serial_props<0xfe72>, braille_legacy_init);

void serial_register()
{
    usb_device_kind_register(&usb_serial_kind);
    usb_device_kind_register(&usb_braille_kind);
}

// The constructor runs as the program loads and only queues serial_register; the kinds are
// registered when the MODULE_INIT_DEVICE functions are run.
__attribute__((constructor)) void serial_module() { module_init_add(serial_register, MODULE_INIT_DEVICE); }

}  // namespace
