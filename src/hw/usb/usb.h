// USB: the bus and device framework (device kinds, devices, transfer packets with their result
// codes, ports and buses, attach and detach with the automatic hub, the legacy "-usbdevice"
// names, the info listing), the generic control pipe most devices share, and what the
// deferred-device code asks of the host pass-through and the Bluetooth dongle. Only full- and
// low-speed devices behind one UHCI-style controller per bus are modelled. Main thread only.
#pragma once

#include <cstdint>
#include <span>

#include "hw/core/odev.h"

struct BtHciInterface;
struct Monitor;
struct ODict;
struct USBDeviceState;
struct USBPortSlot;
struct USBRequestPacket;

constexpr int USB_TOKEN_SETUP = 0x2d;
constexpr int USB_TOKEN_IN = 0x69;
constexpr int USB_TOKEN_OUT = 0xe1;

// Messages a port sends its device through handle_packet.
constexpr int USB_MSG_ATTACH = 0x100;
constexpr int USB_MSG_DETACH = 0x101;
constexpr int USB_MSG_RESET = 0x102;

// Results of a packet other than a byte count.
constexpr int USB_RET_NODEV = -1;
constexpr int USB_RET_NAK = -2;
constexpr int USB_RET_STALL = -3;
constexpr int USB_RET_BABBLE = -4;
constexpr int USB_RET_ASYNC = -5;

constexpr int USB_SPEED_LOW = 0;
constexpr int USB_SPEED_FULL = 1;
constexpr int USB_SPEED_HIGH = 2;

constexpr int USB_STATE_NOTATTACHED = 0;
constexpr int USB_STATE_ATTACHED = 1;
constexpr int USB_STATE_DEFAULT = 3;

// Control requests as bmRequestType << 8 | bRequest.
constexpr uint8_t USB_DIR_IN = 0x80;
constexpr int USB_REQ_GET_STATUS = 0x00;
constexpr int USB_REQ_CLEAR_FEATURE = 0x01;
constexpr int USB_REQ_SET_FEATURE = 0x03;
constexpr int USB_REQ_SET_ADDRESS = 0x05;
constexpr int USB_REQ_GET_DESCRIPTOR = 0x06;
constexpr int USB_REQ_GET_CONFIGURATION = 0x08;
constexpr int USB_REQ_SET_CONFIGURATION = 0x09;
constexpr int USB_REQ_GET_INTERFACE = 0x0a;
constexpr int USB_REQ_SET_INTERFACE = 0x0b;
constexpr int USB_DEVICE_REQUEST_IN = 0x80 << 8;       // standard, device, device to host
constexpr int USB_DEVICE_REQUEST_OUT = 0x00 << 8;
constexpr int USB_INTERFACE_REQUEST_IN = 0x81 << 8;
constexpr int USB_ENDPOINT_REQUEST_OUT = 0x02 << 8;
constexpr int USB_DEVICE_REMOTE_WAKEUP = 1;            // the device feature selector
constexpr int USB_DT_DEVICE = 1;
constexpr int USB_DT_CONFIG = 2;
constexpr int USB_DT_STRING = 3;

constexpr int USB_DATA_BUF_SIZE = 1024;

using USBPacketCallback = void (*)(USBRequestPacket *packet, void *opaque);

// One transfer handed to a device. An asynchronous device stores its result in len before it
// calls the completion.
struct USBRequestPacket {
    int pid;
    uint8_t devaddr;
    uint8_t devep;
    uint8_t *data;
    int len;                    // buffer size for IN, data size for OUT
    USBPacketCallback complete_cb;
    void *complete_opaque;
    USBPacketCallback cancel_cb;   // set by a device that answered USB_RET_ASYNC
    void *cancel_opaque;
};

struct USBDeviceKind {
    DeviceKind odev;
    int (*init)(USBDeviceState *dev);
    int (*handle_packet)(USBDeviceState *dev, USBRequestPacket *packet);
    void (*handle_destroy)(USBDeviceState *dev);
    void (*handle_reset)(USBDeviceState *dev);
    // data is the device's data_buf; length is at most its size. Returns a byte count or a result.
    int (*handle_control)(USBDeviceState *dev, int request, int value, int index, int length, uint8_t *data);
    int (*handle_data)(USBDeviceState *dev, USBRequestPacket *packet);   // endpoints other than 0
    const char *product_desc;
    const char *usbdevice_name;                         // the legacy "-usbdevice" name, or null
    USBDeviceState *(*usbdevice_init)(const char *params);
};
ODEV_CHECK_EMBEDDED(USBDeviceKind, odev);

enum USBSetupState : int { USB_SETUP_IDLE = 0, USB_SETUP_DATA = 1, USB_SETUP_ACK = 2 };

struct USBDeviceState {
    DeviceState odev;
    USBDeviceKind *info;
    void *opaque;
    int speed;
    uint8_t addr;
    char product_desc[32];
    int auto_attach;
    int attached;
    int state;
    uint8_t setup_buf[8];
    uint8_t data_buf[USB_DATA_BUF_SIZE];
    int remote_wakeup;
    int setup_state;
    int setup_len;
    int setup_index;
};
ODEV_CHECK_EMBEDDED(USBDeviceState, odev);

using USBPortAttach = void (*)(USBPortSlot *port, USBDeviceState *dev);   // dev null: detach

// A downstream port of a controller or a hub.
struct USBPortSlot {
    USBDeviceState *dev;
    USBPortAttach attach;
    void *opaque;
    int index;
    USBPortSlot *next;   // in the bus's free or used list
};

struct USBBusState {
    DeviceBus qbus;
    int busnr;
    int nfree;
    int nused;
    USBPortSlot *free_ports;   // registration order
    USBPortSlot *used_ports;
    USBBusState *next;         // creation order
};
ODEV_CHECK_EMBEDDED(USBBusState, qbus);

extern BusKind usb_bus_kind;   // "USB"

inline USBDeviceState *usb_from_odev(DeviceState *dev) { return odev_outer<USBDeviceState>(dev); }
inline USBBusState *usb_bus_from_device(USBDeviceState *dev)
{
    return odev_outer<USBBusState>(dev->odev.parent_bus);
}

// Little-endian words of the devices' wire formats.
inline uint32_t usb_get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void usb_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// ---- usb-bus.cpp: buses, ports, devices, legacy names and listings ----
void usb_bus_new(USBBusState *bus, DeviceState *host);
// Takes a controller's bus off the list of buses when the controller goes away.
void usb_bus_release(USBBusState *bus);
USBBusState *usb_bus_find(int busnr);   // -1: the first bus
void usb_register_port(USBBusState *bus, USBPortSlot *port, void *opaque, int index, USBPortAttach attach);
void usb_unregister_port(USBBusState *bus, USBPortSlot *port);
void usb_attach_port(USBPortSlot *port, USBDeviceState *dev);
USBDeviceState *usb_create(USBBusState *bus, const char *name);
USBDeviceState *usb_create_simple(USBBusState *bus, const char *name);
void usb_device_kind_register(USBDeviceKind *kind);
void usb_device_kinds_register(USBDeviceKind *kinds);   // until a record without name
int usb_device_attach(USBDeviceState *dev);
int usb_device_detach(USBDeviceState *dev);
int usb_delete_by_address(int busnr, int addr);          // 0, or -1 without such a bus or device
USBDeviceState *usb_legacy_device_add(const char *text); // name[:params]
// "1.5", "12", "480" or "?".
const char *usb_speed_text(int speed);
// The monitor's "info usb".
void usb_do_info(Monitor *mon);
void usb_bus_print_device(Monitor *mon, DeviceState *dev, int indent);
// Devices by name: a legacy name or "bt[:hci]" (-1 without -usb, for an unknown name or one
// that fails); -usbdevice says which name failed; the monitor's usb_add and usb_del take
// "devname" ("bus.addr" or "host:..." for usb_del).
int usb_device_add_by_name(const char *devname, int hotplug);
int usb_option_add(const char *name);
void do_usb_add(Monitor *mon, const ODict *args);
void do_usb_del(Monitor *mon, const ODict *args);

// ---- usb.cpp: messages, descriptors and the generic control pipe ----
void usb_send_msg(USBDeviceState *dev, int msg);
// Calls the packet's completion (an asynchronous device has put its result into len).
void usb_packet_complete(USBRequestPacket *packet);
// Writes a string descriptor for text into buf; returns its length, 2 * strlen + 2.
int usb_set_string_descriptor(uint8_t *buf, const char *text);
int usb_generic_handle_packet(USBDeviceState *dev, USBRequestPacket *packet);
// The port messages (attach, detach, reset) as every device answers them; false for other pids.
bool usb_handle_port_message(USBDeviceState *dev, int pid);
// The standard device requests every emulated kind answers alike (status, remote wake-up,
// address, configuration and interface); *handled is false for any other request.
int usb_standard_request(USBDeviceState *dev, int request, int value, uint8_t *data, bool *handled);
int usb_descriptor_copy(uint8_t *data, std::span<const uint8_t> desc);
// String descriptor index from a table whose entry 0 stands for the language list; beyond it stalls.
int usb_string_from_table(uint8_t *data, std::span<const char *const> strings, int index);

// ---- usb-hid.cpp ----
// Called after every input change of a HID device (the Bluetooth keyboard relays its reports).
void usb_hid_datain_cb(USBDeviceState *dev, void *opaque, void (*datain)(void *opaque));

// ---- usb-host.cpp: host pass-through over Linux usbfs ----
USBDeviceState *usb_host_legacy_parse(const char *spec);   // the text after "host:"
int usb_host_close_by_name(const char *spec);              // always -1
void usb_host_info(Monitor *mon);                          // "info usbhost"
// Where the host's devices are looked for (sysfs device list, the two devices-file directories);
// the next scan probes them again. Tests point them at fixture trees.
void usb_host_set_roots(const char *sys_devices, const char *proc_dir, const char *dev_dir);

// ---- usb-bt.cpp: the Bluetooth dongle ("usb-bt-dongle") in front of a controller, or none without one ----
USBDeviceState *usb_bt_dongle_create(BtHciInterface *hci);
