// "usb-host": a USB device of the Linux host given to the guest through usbfs. Each device
// carries a filter; the host's devices (sysfs, or a devices file) are scanned at creation and
// every 2 s while a filter is unconnected, and a match is opened, its interfaces claimed and the
// device attached. Transfers are asynchronous URBs reaped when the device file turns writable.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/event-loop.h"
#include "core/module.h"
#include "core/timer.h"
#include "hw/usb/usb.h"
#include "monitor/monitor-io.h"

namespace {

// Largest data stage of a control transfer. A setup packet asking for more is stalled, by
// host_ctrl_setup for host-to-device requests and by host_send_control for device-to-host ones.
constexpr int CTRL_BUFFER = 2048;
constexpr int DESCR_MAX = 1024;
constexpr int CTRL_TIMEOUT_MS = 50;
constexpr int RESCAN_MS = 2000;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr int USB_CLASS_HUB = 9;

// The stage a guest control transfer has reached. A device-to-host request stays in CTRL_SETUP
// until its URB is reaped, then enters CTRL_DATA; a host-to-device one moves on at once to
// CTRL_DATA, or to CTRL_ACK when it has no data.
enum CtrlState : int { CTRL_IDLE = 0, CTRL_SETUP = 1, CTRL_DATA = 2, CTRL_ACK = 3 };
// The values index the names array in host_probe, so both must keep the same order.
enum FsKind : int { FS_NONE = 0, FS_PROC = 1, FS_DEV = 2, FS_SYS = 3 };

struct HostFilter {
    uint32_t bus_num, addr, vendor_id, product_id;   // 0: any
};

// One instance per filter, linked into hostdevs until host_destroy. While fd is -1 it waits for a
// host device; host_open fills in the rest from the device found and host_close takes it back to
// waiting.
struct UsbHostDevice {
    USBDeviceState dev;
    // -1 while no host device is open. A zeroed instance would look like descriptor 0, so
    // host_init sets this before the first scan.
    int fd;
    // What the device file yields on read: the device descriptor of 18 bytes, then the
    // configuration descriptors one after another.
    uint8_t descr[DESCR_MAX];
    int descr_len;
    int configuration;
    int ninterfaces;
    // Set while host_close drains finished URBs, so that an ENODEV met there does not make
    // host_reap call host_close again.
    int closing;
    struct {
        // len is the size of the data stage, for a device-to-host request cut to what the device
        // returned; offset counts the bytes already moved to or from the guest.
        uint16_t len, offset;
        int state;
        uint8_t req[8];                // the setup packet, then the data: one usbfs buffer
        // Must stay directly behind req: with a len of 18 the URB spans 26 bytes from req on, and
        // the last 18 are these.
        uint8_t buffer[CTRL_BUFFER];
    } ctrl;
    // Indexed by endpoint number less one, so endpoint 0x81 uses entry 0 and endpoint 0 has none.
    // type holds a usbfs URB type.
    struct {
        uint8_t type, halted;
    } endp_table[16];
    int bus_num, addr;
    HostFilter match;
    UsbHostDevice *next;
};
ODEV_CHECK_EMBEDDED(UsbHostDevice, dev);

// One submitted transfer. Data go through a buffer of its own, so a packet the controller
// abandons never has the kernel write into memory it no longer owns.
struct AsyncUrb {
    usbdevfs_urb *urb;   // followed by one isochronous packet descriptor
    // Null once the packet has been cancelled; the URB itself lives on until the kernel hands it
    // back.
    USBRequestPacket *packet;
    UsbHostDevice *hdev;
    bool control;
    uint8_t *data;
};

UsbHostDevice *hostdevs;   // creation order
int fs_kind = FS_NONE;
std::string device_dir;
ClockTimer *rescan_timer;
std::string root_sys = "/sys/bus/usb/devices";
std::string root_proc = "/proc/bus/usb";
std::string root_dev = "/dev/bus/usb";

UsbHostDevice *host_of(USBDeviceState *dev) { return odev_outer<UsbHostDevice>(&dev->odev); }

// ---- descriptors and interfaces ----

// The descriptor at i is whole: a zero length or one running past the end stops a walk.
bool descr_ok(const uint8_t *d, int i, int len) { return i + 2 <= len && d[i] >= 2 && i + d[i] <= len; }

// Claims all interfaces of a configuration, or of the first one in the descriptors when
// configuration is negative. It steps over the device descriptor and walks the rest by their
// length bytes. ninterfaces and configuration change only when every claim has succeeded.
bool host_claim_interfaces(UsbHostDevice *s, int configuration)
{
    if (configuration == 0)   // address state: nothing to claim
        return true;
    int i = 0;
    if (!descr_ok(s->descr, 0, s->descr_len))
        return false;
    i += s->descr[0];
    bool found = false;
    while (descr_ok(s->descr, i, s->descr_len)) {
        const uint8_t *d = s->descr + i;
        if (d[1] == USB_DT_CONFIG && d[0] >= 9) {
            printf("husb: config #%d need %d\n", d[5], configuration);
            if (configuration < 0 || configuration == d[5]) {
                configuration = d[5];
                found = true;
                break;
            }
        }
        i += d[0];
    }
    if (!found) {
        fprintf(stderr, "husb: update iface failed. no matching configuration\n");
        return false;
    }
    // Byte 4 of a configuration descriptor is its interface count; the walk has made sure that at
    // least 9 bytes are there.
    int nb_interfaces = s->descr[i + 4];
    // A kernel driver bound to an interface would make the claim below fail, so drivers are
    // detached first. ENODATA only means that none was bound.
    for (int interface = 0; interface < nb_interfaces; interface++) {
        usbdevfs_ioctl ctrl = {interface, USBDEVFS_DISCONNECT, nullptr};
        if (ioctl(s->fd, USBDEVFS_IOCTL, &ctrl) < 0 && errno != ENODATA) {
            perror("USBDEVFS_DISCONNECT");
            return false;
        }
    }
    for (int interface = 0; interface < nb_interfaces; interface++) {
        if (ioctl(s->fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0) {
            if (errno == EBUSY)
                printf("husb: update iface. device already grabbed\n");
            else
                perror("husb: failed to claim interface");
            return false;
        }
    }
    printf("husb: %d interfaces claimed for configuration %d\n", nb_interfaces, configuration);
    s->ninterfaces = nb_interfaces;
    s->configuration = configuration;
    return true;
}

void host_release_interfaces(UsbHostDevice *s)
{
    for (int i = 0; i < s->ninterfaces; i++) {
        if (ioctl(s->fd, USBDEVFS_RELEASEINTERFACE, &i) < 0) {
            perror("husb: failed to release interface");
            return;
        }
    }
}

// Rebuilds endp_table from the cached descriptors and the live state of the device: the current
// configuration must be the first one in descr, and each interface contributes the endpoints of
// its active alternate setting. An unconfigured device gives false.
bool host_update_endp_table(UsbHostDevice *s)
{
    uint8_t configuration = 0;
    usbdevfs_ctrltransfer ct = {USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1, CTRL_TIMEOUT_MS, &configuration};
    if (ioctl(s->fd, USBDEVFS_CONTROL, &ct) < 0) {
        perror("usb_linux_update_endp_table");
        return false;
    }
    if (configuration == 0)   // address state
        return false;
    // Skips the device descriptor. If fewer than 20 bytes were read, length is below 2 or
    // negative, descr_ok refuses it and the function fails.
    const uint8_t *d = s->descr + 18;
    int length = s->descr_len - 18;
    if (!descr_ok(d, 0, length) || d[1] != USB_DT_CONFIG || d[0] < 9 || d[5] != configuration)
        return false;
    int i = d[0];
    while (descr_ok(d, i, length)) {
        // Steps over whatever is not an interface descriptor with endpoints, including the
        // endpoint descriptors that an inactive setting leaves behind.
        if (d[i + 1] != USB_DT_INTERFACE || d[i] < 9 || d[i + 4] == 0) {
            i += d[i];
            continue;
        }
        int interface = d[i + 2];
        uint8_t alt = 0;
        usbdevfs_ctrltransfer gi = {USB_DIR_IN | 0x01, USB_REQ_GET_INTERFACE, 0, uint16_t(interface), 1,
                                    CTRL_TIMEOUT_MS, &alt};
        if (ioctl(s->fd, USBDEVFS_CONTROL, &gi) < 0)
            alt = uint8_t(interface);
        // With settings 0 and 1 in the descriptors and a device that reports 1, the descriptor
        // whose byte 3 is 0 is passed over and the next supplies the endpoints.
        bool active = d[i + 3] == alt;
        i += d[i];
        if (!active)
            continue;
        while (descr_ok(d, i, length) && d[i + 1] == USB_DT_ENDPOINT && d[i] >= 7) {
            static constexpr uint8_t urb_types[4] = {USBDEVFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_ISO,
                                                     USBDEVFS_URB_TYPE_BULK, USBDEVFS_URB_TYPE_INTERRUPT};
            // The low two bits of byte 3 are the transfer type, in the order of urb_types:
            // endpoint 0x82 with attributes 2 makes entry 1 bulk.
            int ep = d[i + 2] & 0x0f;
            if (ep) {
                s->endp_table[ep - 1].type = urb_types[d[i + 3] & 3];
                s->endp_table[ep - 1].halted = 0;
            }
            i += d[i];
        }
    }
    return true;
}

// ---- URBs ----

AsyncUrb *urb_new(UsbHostDevice *s, USBRequestPacket *p, int len)
{
    auto *a = static_cast<AsyncUrb *>(calloc(1, sizeof(AsyncUrb)));
    a->urb = static_cast<usbdevfs_urb *>(calloc(1, sizeof(usbdevfs_urb) + sizeof(usbdevfs_iso_packet_desc)));
    // Reaping returns only the usbdevfs_urb pointer; usercontext leads host_reap back to this
    // record.
    a->urb->usercontext = a;
    a->packet = p;
    a->hdev = s;
    a->data = static_cast<uint8_t *>(calloc(1, size_t(len > 0 ? len : 1)));
    return a;
}

void urb_free(AsyncUrb *a)
{
    free(a->data);
    free(a->urb);
    free(a);
}

// Cuts the link to the packet and asks the kernel to drop the URB. The record cannot be freed
// here, because the kernel still holds the URB and delivers it to host_reap whether it was
// discarded or had already finished.
void urb_cancel(USBRequestPacket *, void *opaque)
{
    auto *a = static_cast<AsyncUrb *>(opaque);
    a->packet = nullptr;   // freed when reaped
    ioctl(a->hdev->fd, USBDEVFS_DISCARDURB, a->urb);
}

// Hands the URB to the kernel. On success the packet stays pending and host_reap later frees a; on
// failure a is freed here. Either way the caller must not use a afterwards.
int urb_submit(UsbHostDevice *s, AsyncUrb *a, USBRequestPacket *p)
{
    if (ioctl(s->fd, USBDEVFS_SUBMITURB, a->urb) < 0) {
        // Saved first, since the calls in urb_free may change errno.
        int err = errno;
        urb_free(a);
        return err == ETIMEDOUT ? USB_RET_NAK : USB_RET_STALL;
    }
    p->cancel_cb = urb_cancel;
    p->cancel_opaque = a;
    return USB_RET_ASYNC;
}

void host_close(UsbHostDevice *s);
void host_auto_check(void *);

// Takes finished URBs until the ioctl fails. EAGAIN just means that none is left for now; ENODEV
// means the device is gone, so it is closed and a new scan started to let the filter connect
// again. Also called by host_close.
void host_reap(void *opaque)
{
    auto *s = static_cast<UsbHostDevice *>(opaque);
    for (;;) {
        usbdevfs_urb *urb = nullptr;
        if (ioctl(s->fd, USBDEVFS_REAPURBNDELAY, &urb) < 0) {
            if (errno == ENODEV && !s->closing) {
                printf("husb: device %d.%d disconnected\n", s->bus_num, s->addr);
                host_close(s);
                host_auto_check(nullptr);
            }
            return;
        }
        auto *a = static_cast<AsyncUrb *>(urb->usercontext);
        if (USBRequestPacket *p = a->packet) {
            if (urb->status == 0) {
                int actual = std::clamp(urb->actual_length, 0, urb->buffer_length);
                if (a->control) {
                    // CTRL_SETUP marks a device-to-host request whose setup packet was waiting for
                    // the answer. Cutting len matters: if the guest asks for 64 bytes and gets 18,
                    // the data stage ends after 18 and the status packet finds CTRL_ACK; in
                    // CTRL_DATA it would be stalled as going the wrong way.
                    if (s->ctrl.state == CTRL_SETUP) {
                        // The device's answer is in ctrl.buffer; the data stage hands it out.
                        s->ctrl.len = uint16_t(std::min(actual, int(s->ctrl.len)));
                        s->ctrl.state = CTRL_DATA;
                        p->len = 8;
                    } else {
                        // A host-to-device request, sent at its status stage: completing that
                        // empty packet ends the transfer.
                        s->ctrl.state = CTRL_IDLE;
                        p->len = 0;
                    }
                } else {
                    p->len = std::min(actual, std::max(p->len, 0));
                    if (urb->endpoint & USB_DIR_IN)
                        memcpy(p->data, a->data, size_t(p->len));
                }
            } else if (urb->status == -EPIPE) {
                // EPIPE reports a stalled endpoint, and the mark makes host_data clear the halt
                // before the next transfer. Endpoint 0 needs no mark, as the next setup packet
                // ends a control stall.
                int ep = urb->endpoint & 0x0f;
                if (ep)
                    s->endp_table[ep - 1].halted = 1;
                p->len = USB_RET_STALL;
            } else {
                p->len = USB_RET_NAK;
            }
            usb_packet_complete(p);
        }
        urb_free(a);
    }
}

// ---- control transfers ----

int host_set_config(UsbHostDevice *s, int config)
{
    // usbfs refuses to change the configuration while interfaces are claimed, so they are given
    // back first and those of the new configuration claimed afterwards.
    host_release_interfaces(s);
    if (ioctl(s->fd, USBDEVFS_SETCONFIGURATION, &config) < 0)
        return errno == ETIMEDOUT ? USB_RET_NAK : USB_RET_STALL;
    host_claim_interfaces(s, config);
    return 0;
}

int host_set_interface(UsbHostDevice *s, int iface, int alt)
{
    usbdevfs_setinterface si = {unsigned(iface), unsigned(alt)};
    if (ioctl(s->fd, USBDEVFS_SETINTERFACE, &si) < 0)
        return errno == ETIMEDOUT ? USB_RET_NAK : USB_RET_STALL;
    // Another alternate setting can bring other endpoints or transfer types.
    host_update_endp_table(s);
    return 0;
}

// Carries out the request held in ctrl.req. Setting the address, configuration or interface is
// dealt with on the spot and gives 0 or an error; other requests become a URB on endpoint 0 that
// host_reap completes. Fields are little-endian: bytes 0x34, 0x12 give 0x1234.
int host_send_control(UsbHostDevice *s, USBRequestPacket *p)
{
    int type = s->ctrl.req[0];
    int request = s->ctrl.req[1];
    int value = s->ctrl.req[3] << 8 | s->ctrl.req[2];
    int index = s->ctrl.req[5] << 8 | s->ctrl.req[4];
    // The host device keeps its own address; configuration and interface go through usbfs.
    if (type == 0 && request == USB_REQ_SET_ADDRESS) {
        // host_ctrl_in brings this request here at its status stage, so the guest still uses the
        // old address for that packet and the new one from the next.
        s->dev.addr = uint8_t(value);
        return 0;
    }
    if (type == 0 && request == USB_REQ_SET_CONFIGURATION)
        return host_set_config(s, value & 0xff);
    if (type == 1 && request == USB_REQ_SET_INTERFACE)
        return host_set_interface(s, index, value);
    if (s->ctrl.len > CTRL_BUFFER) {
        printf("husb: ctrl buffer too small (%u > %zu)\n", unsigned(s->ctrl.len), sizeof s->ctrl.buffer);
        return USB_RET_STALL;
    }
    // No data buffer is asked for, as the URB points at ctrl.req, where setup packet and data lie
    // together.
    AsyncUrb *a = urb_new(s, p, 0);
    a->control = true;
    a->urb->type = USBDEVFS_URB_TYPE_CONTROL;
    a->urb->endpoint = 0;
    a->urb->buffer = s->ctrl.req;
    a->urb->buffer_length = 8 + s->ctrl.len;
    return urb_submit(s, a, p);
}

// Starts a control transfer, dropping whatever state the last one left. A device-to-host request
// is sent now, because its data stage needs the answer; a host-to-device one is only recorded and
// goes out from host_ctrl_in once its data are complete.
int host_ctrl_setup(UsbHostDevice *s, USBRequestPacket *p)
{
    if (p->len != 8)
        return USB_RET_STALL;
    memcpy(s->ctrl.req, p->data, 8);
    s->ctrl.len = uint16_t(s->ctrl.req[7] << 8 | s->ctrl.req[6]);
    s->ctrl.offset = 0;
    s->ctrl.state = CTRL_SETUP;
    if (s->ctrl.req[0] & USB_DIR_IN) {
        int ret = host_send_control(s, p);
        if (ret < 0)
            return ret;
        if (ret < s->ctrl.len)
            s->ctrl.len = uint16_t(ret);
        s->ctrl.state = CTRL_DATA;
    } else {
        // Refused before any data packet arrives, since host_ctrl_data fills the buffer up to len
        // without a check of its own.
        if (s->ctrl.len > CTRL_BUFFER)
            return USB_RET_STALL;
        s->ctrl.state = s->ctrl.len ? CTRL_DATA : CTRL_ACK;
    }
    return 8;
}

// Moves one packet of the data stage. With a len of 18 and 8-byte packets it moves 8, 8 and 2
// bytes; the third brings offset to 18 and the state to CTRL_ACK. A packet of the opposite
// direction is stalled and ends the transfer.
int host_ctrl_data(UsbHostDevice *s, USBRequestPacket *p, bool in)
{
    if (bool(s->ctrl.req[0] & USB_DIR_IN) != in) {
        s->ctrl.state = CTRL_IDLE;
        return USB_RET_STALL;
    }
    // std::clamp needs an upper bound that is not below the lower one, so a negative p->len is
    // raised to 0.
    int n = std::clamp(int(s->ctrl.len) - int(s->ctrl.offset), 0, std::max(p->len, 0));
    if (in)
        memcpy(p->data, s->ctrl.buffer + s->ctrl.offset, size_t(n));
    else
        memcpy(s->ctrl.buffer + s->ctrl.offset, p->data, size_t(n));
    s->ctrl.offset = uint16_t(s->ctrl.offset + n);
    if (s->ctrl.offset >= s->ctrl.len)
        s->ctrl.state = CTRL_ACK;
    return n;
}

int host_ctrl_in(UsbHostDevice *s, USBRequestPacket *p)
{
    switch (s->ctrl.state) {
    case CTRL_ACK:
        if (!(s->ctrl.req[0] & USB_DIR_IN)) {
            // A host-to-device request goes to the device at its status stage.
            int ret = host_send_control(s, p);
            if (ret == USB_RET_ASYNC)
                return ret;
            // Reached when the request was handled on the spot or could not be submitted. A
            // pending one keeps CTRL_ACK, which host_reap then turns into CTRL_IDLE on success.
            s->ctrl.state = CTRL_IDLE;
            return ret > 0 ? 0 : ret;
        }
        return 0;
    case CTRL_DATA:
        return host_ctrl_data(s, p, true);
    default:
        return USB_RET_STALL;
    }
}

// The mirror of host_ctrl_in: an OUT token carries data of a host-to-device request, or is the
// empty status packet of a device-to-host one. The device has answered by then, so nothing is
// sent.
int host_ctrl_out(UsbHostDevice *s, USBRequestPacket *p)
{
    switch (s->ctrl.state) {
    case CTRL_ACK:
        if (s->ctrl.req[0] & USB_DIR_IN)
            s->ctrl.state = CTRL_IDLE;
        return 0;
    case CTRL_DATA:
        return host_ctrl_data(s, p, false);
    default:
        return USB_RET_STALL;
    }
}

// Starts one transfer on an endpoint other than 0. Outgoing bytes are copied into the URB's own
// buffer now; incoming ones reach the packet when host_reap completes it.
int host_data(UsbHostDevice *s, USBRequestPacket *p)
{
    int ep = p->devep & 0x0f;
    if (ep == 0)
        return USB_RET_STALL;
    uint8_t endpoint = uint8_t(ep | (p->pid == USB_TOKEN_IN ? USB_DIR_IN : 0));
    if (s->endp_table[ep - 1].halted) {
        unsigned int e = endpoint;
        // If clearing fails, the packet is NAKed and the mark stays, so a retry by the guest tries
        // to clear again.
        if (ioctl(s->fd, USBDEVFS_CLEAR_HALT, &e) < 0)
            return USB_RET_NAK;
        s->endp_table[ep - 1].halted = 0;
    }
    int len = std::max(p->len, 0);
    AsyncUrb *a = urb_new(s, p, len);
    a->urb->endpoint = endpoint;
    a->urb->buffer = a->data;
    a->urb->buffer_length = len;
    if (p->pid != USB_TOKEN_IN)
        memcpy(a->data, p->data, size_t(len));
    if (s->endp_table[ep - 1].type == USBDEVFS_URB_TYPE_ISO) {
        a->urb->type = USBDEVFS_URB_TYPE_ISO;
        // The kernel picks the start frame. usbfs takes the packet size from the frame descriptor,
        // which therefore repeats the length.
        a->urb->flags = USBDEVFS_URB_ISO_ASAP;
        a->urb->number_of_packets = 1;
        a->urb->iso_frame_desc[0].length = unsigned(len);
    } else {
        // usbfs carries out a bulk URB on an interrupt endpoint as a single interrupt transfer.
        a->urb->type = USBDEVFS_URB_TYPE_BULK;   // interrupt endpoints too
    }
    return urb_submit(s, a, p);
}

// Resets the host's device along with the guest's view of it, then claims the interfaces of the
// configuration last in use again.
void host_reset(USBDeviceState *dev)
{
    UsbHostDevice *s = host_of(dev);
    if (s->fd < 0)
        return;
    ioctl(s->fd, USBDEVFS_RESET);
    host_claim_interfaces(s, s->configuration);
}

// Port messages are consumed first. A packet for another address, or for an instance without a
// host device, gives USB_RET_NODEV, on which a hub tries its next port. Endpoint 0 goes to the
// control functions by token, other endpoints to host_data.
int host_handle_packet(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbHostDevice *s = host_of(dev);
    if (usb_handle_port_message(dev, p->pid))
        return 0;
    if (dev->state < USB_STATE_DEFAULT || p->devaddr != dev->addr)
        return USB_RET_NODEV;
    if (s->fd < 0)
        return USB_RET_NODEV;
    if (p->devep != 0)
        return p->pid == USB_TOKEN_SETUP ? USB_RET_STALL : host_data(s, p);
    switch (p->pid) {
    case USB_TOKEN_SETUP: return host_ctrl_setup(s, p);
    case USB_TOKEN_IN: return host_ctrl_in(s, p);
    case USB_TOKEN_OUT: return host_ctrl_out(s, p);
    default: return USB_RET_STALL;
    }
}

// ---- opening and closing ----

bool host_open(UsbHostDevice *s, int bus_num, int addr, const char *prod_name)
{
    if (s->fd != -1)
        return false;
    printf("husb: open device %d.%d\n", bus_num, addr);
    if (device_dir.empty()) {
        perror("husb: USB Host Device Path not set");
        return false;
    }
    char path[PATH_MAX];
    // Bus 1, address 5 becomes 001/005 under device_dir.
    snprintf(path, sizeof path, "%s/%03d/%03d", device_dir.c_str(), bus_num, addr);
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror(path);
        return false;
    }
    s->bus_num = bus_num;
    s->addr = addr;
    // Stored before the checks below, because the functions they call work through s->fd; the fail
    // path puts -1 back.
    s->fd = fd;
    usbdevfs_connectinfo ci;
    s->descr_len = int(read(fd, s->descr, sizeof s->descr));
    if (s->descr_len <= 0) {
        perror("husb: reading device data failed");
        goto fail;
    }
    if (!host_claim_interfaces(s, -1))
        goto fail;
    if (ioctl(fd, USBDEVFS_CONNECTINFO, &ci) < 0) {
        perror("usb_host_device_open: USBDEVFS_CONNECTINFO");
        goto fail;
    }
    printf("husb: grabbed usb device %d.%d\n", bus_num, addr);
    if (!host_update_endp_table(s))
        goto fail;
    s->dev.speed = ci.slow ? USB_SPEED_LOW : USB_SPEED_HIGH;
    if (!prod_name || !*prod_name)
        snprintf(s->dev.product_desc, sizeof s->dev.product_desc, "host:%d.%d", bus_num, addr);
    else
        snprintf(s->dev.product_desc, sizeof s->dev.product_desc, "%s", prod_name);
    // usbfs signals finished URBs as writability.
    fd_handler_set(fd, nullptr, host_reap, s);
    // Attached last, with endpoint types, speed and the reaping handler in place, as the guest may
    // send packets from here on.
    usb_device_attach(&s->dev);
    return true;
fail:
    // Closing the file also drops the interfaces claimed so far.
    close(fd);
    s->fd = -1;
    return false;
}

// The order matters: the handler goes first so that the event loop cannot call back, finished URBs
// are reaped while the descriptor is still open, then the guest sees the detach, and the file is
// closed last.
void host_close(UsbHostDevice *s)
{
    if (s->fd < 0)
        return;
    fd_handler_set(s->fd, nullptr, nullptr, nullptr);
    s->closing = 1;
    host_reap(s);
    s->closing = 0;
    if (s->dev.attached)
        usb_device_detach(&s->dev);
    close(s->fd);
    s->fd = -1;
}

// ---- scanning the host ----

using HostScanFunc = int (*)(void *opaque, int bus_num, int addr, int class_id, int vendor_id, int product_id,
                             const char *product_name, int speed);

// The value after tag in line, blanks skipped, up to a character of stop (or the end).
bool tag_value(char *buf, size_t size, const char *line, const char *tag, const char *stop)
{
    const char *p = strstr(line, tag);
    if (!p)
        return false;
    p += strlen(tag);
    while (isspace(uint8_t(*p)))
        p++;
    size_t n = 0;
    // Text too long for buf is cut, with room kept for the terminator. An empty stop takes the
    // rest of the line, as a product name with blanks needs.
    while (*p && !strchr(stop, *p) && n + 1 < size)
        buf[n++] = *p++;
    buf[n] = 0;
    return true;
}

int speed_of(const char *text)
{
    if (!strcmp(text, "480"))
        return USB_SPEED_HIGH;
    if (!strcmp(text, "1.5"))
        return USB_SPEED_LOW;
    return USB_SPEED_FULL;
}

// Each device is a block of lines opened by a T: line. A block is known to be complete only at the
// next T: line or at the end of the file, so report runs there, for the block already read.
int scan_devices_file(void *opaque, HostScanFunc func)
{
    std::string path = device_dir + "/devices";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        perror("husb: cannot open devices file");
        return 0;
    }
    char line[1024], buf[1024], product_name[512] = "";
    int bus_num = 0, addr = 0, speed = USB_SPEED_FULL, device_count = 0, class_id = 0xff;
    int vendor_id = 0, product_id = 0, ret = 0;
    auto report = [&] {
        return device_count && (vendor_id || product_id)
                   ? func(opaque, bus_num, addr, class_id, vendor_id, product_id, product_name, speed)
                   : 0;
    };
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        if (line[0] == 'T' && line[1] == ':') {
            if ((ret = report()) != 0)
                break;
            if (!tag_value(buf, sizeof buf, line, "Bus=", " "))
                break;
            bus_num = atoi(buf);
            if (!tag_value(buf, sizeof buf, line, "Dev#=", " "))
                break;
            addr = atoi(buf);
            if (!tag_value(buf, sizeof buf, line, "Spd=", " "))
                break;
            speed = speed_of(buf);
            // Forgets the previous device, so that a block without an S: or D: line does not
            // inherit its name or class.
            product_name[0] = 0;
            class_id = 0xff;
            vendor_id = product_id = 0;
            device_count++;
        } else if (line[0] == 'P' && line[1] == ':') {
            if (!tag_value(buf, sizeof buf, line, "Vendor=", " "))
                break;
            vendor_id = int(strtoul(buf, nullptr, 16));
            if (!tag_value(buf, sizeof buf, line, "ProdID=", " "))
                break;
            product_id = int(strtoul(buf, nullptr, 16));
        } else if (line[0] == 'S' && line[1] == ':') {
            tag_value(product_name, sizeof product_name, line, "Product=", "");
        } else if (line[0] == 'D' && line[1] == ':') {
            if (!tag_value(buf, sizeof buf, line, "Cls=", " ("))
                break;
            class_id = int(strtoul(buf, nullptr, 16));
        }
    }
    // The last block has no T: line after it and is reported here.
    if (feof(f))
        ret = report();
    fclose(f);
    return ret;
}

// The first line of the device's attribute, without its newline; false when it cannot be read.
bool sysfs_attr(char *buf, size_t size, const char *device, const char *name)
{
    std::string path = root_sys + "/" + device + "/" + name;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    bool ok = fgets(buf, int(size), f) != nullptr;
    fclose(f);
    if (ok)
        buf[strcspn(buf, "\n")] = 0;
    return ok;
}

// Writes *out only on success; text without a leading number fails. In base 16 the text 1234 gives
// 0x1234.
bool sysfs_number(int *out, const char *device, const char *name, int base)
{
    char buf[1024];
    if (!sysfs_attr(buf, sizeof buf, device, name))
        return false;
    char *end;
    long v = strtol(buf, &end, base);
    if (end == buf)
        return false;
    *out = int(v);
    return true;
}

// Calls func for the devices sysfs lists, until it returns nonzero or a required attribute cannot
// be read. The product name is optional and stays empty when absent.
int scan_sysfs(void *opaque, HostScanFunc func)
{
    DIR *dir = opendir(root_sys.c_str());
    if (!dir) {
        perror("husb: cannot open devices directory");
        return 0;
    }
    int ret = 0;
    while (dirent *de = readdir(dir)) {
        // A colon marks an interface of a device, such as 1-1:1.0, not a device.
        if (de->d_name[0] == '.' || strchr(de->d_name, ':'))
            continue;
        const char *p = de->d_name;
        if (!strncmp(p, "usb", 3))
            p += 3;
        // atoi stops at the first character that is not a digit, so usb2 and 2-1.4 both give bus
        // 2.
        int bus_num = atoi(p);
        int addr, class_id, vendor_id, product_id;
        if (!sysfs_number(&addr, de->d_name, "devnum", 10) || !sysfs_number(&class_id, de->d_name, "bDeviceClass", 16) ||
            !sysfs_number(&vendor_id, de->d_name, "idVendor", 16) ||
            !sysfs_number(&product_id, de->d_name, "idProduct", 16))
            break;
        char product_name[1024] = "", speed_text[1024] = "";
        sysfs_attr(product_name, sizeof product_name, de->d_name, "product");
        if (!sysfs_attr(speed_text, sizeof speed_text, de->d_name, "speed"))
            break;
        ret = func(opaque, bus_num, addr, class_id, vendor_id, product_id, product_name, speed_of(speed_text));
        if (ret)
            break;
    }
    closedir(dir);
    return ret;
}

// Finds how this host shows its USB devices, on the first scan.
bool host_probe()
{
    // A successful probe is kept; a failed one leaves FS_NONE, so the next scan tries again.
    if (fs_kind != FS_NONE)
        return true;
    static const char *const names[] = {"none", "proc", "dev", "sys"};
    if (DIR *d = opendir(root_sys.c_str())) {
        closedir(d);
        fs_kind = FS_SYS;
        // sysfs only describes the devices; the nodes to open are elsewhere.
        device_dir = root_dev;
    } else if (FILE *f = fopen((root_proc + "/devices").c_str(), "r")) {
        fclose(f);
        fs_kind = FS_PROC;
        device_dir = root_proc;
    } else if (FILE *f2 = fopen((root_dev + "/devices").c_str(), "r")) {
        fclose(f2);
        fs_kind = FS_DEV;
        device_dir = root_dev;
    } else {
        if (current_monitor)
            monitor_printf(current_monitor, "husb: unable to access USB devices\n");
        return false;
    }
    if (current_monitor)
        monitor_printf(current_monitor, "husb: using %s file-system with %s\n", names[fs_kind], device_dir.c_str());
    return true;
}

int host_scan(void *opaque, HostScanFunc func)
{
    if (!host_probe())
        return -ENOENT;
    return fs_kind == FS_SYS ? scan_sysfs(opaque, func) : scan_devices_file(opaque, func);
}

// Offers one host device to the filters in creation order; hubs are never offered. The result is 0
// in every case, so the scan goes on to the next device.
int host_auto_scan(void *, int bus_num, int addr, int class_id, int vendor_id, int product_id,
                   const char *product_name, int)
{
    if (class_id == USB_CLASS_HUB)
        return 0;
    for (UsbHostDevice *s = hostdevs; s; s = s->next) {
        const HostFilter &f = s->match;
        if ((f.bus_num && int(f.bus_num) != bus_num) || (f.addr && int(f.addr) != addr) ||
            (f.vendor_id && int(f.vendor_id) != vendor_id) || (f.product_id && int(f.product_id) != product_id))
            continue;
        if (s->fd != -1)
            return 0;
        host_open(s, bus_num, addr, product_name);
    }
    return 0;
}

// Scans once, then decides about the next round: the timer is armed again while some instance has
// no device and cancelled otherwise. It is created at first need and then reused.
void host_auto_check(void *)
{
    host_scan(nullptr, host_auto_scan);
    bool unconnected = false;
    for (UsbHostDevice *s = hostdevs; s; s = s->next)
        unconnected |= s->fd == -1;
    if (unconnected) {
        if (!rescan_timer)
            rescan_timer = timer_alloc(rt_clock, host_auto_check, nullptr);
        timer_arm(rescan_timer, clock_read(rt_clock) + RESCAN_MS);
    } else if (rescan_timer) {
        timer_cancel(rescan_timer);
    }
}

// ---- the kind ----

int host_init(USBDeviceState *dev)
{
    UsbHostDevice *s = host_of(dev);
    // The guest must not see the device before a host device stands behind it; host_open does the
    // attaching.
    dev->auto_attach = 0;
    s->fd = -1;
    s->next = nullptr;
    // Appended at the tail to keep creation order. This must come before host_auto_check, whose
    // scan finds instances only through the list.
    UsbHostDevice **p = &hostdevs;
    while (*p)
        p = &(*p)->next;
    *p = s;
    host_auto_check(nullptr);
    return 0;
}

void host_destroy(USBDeviceState *dev)
{
    UsbHostDevice *s = host_of(dev);
    host_close(s);
    // p walks the links, so the head needs no special case. The break is required: after the
    // unlink *p may be null, and the loop step would dereference it.
    for (UsbHostDevice **p = &hostdevs; *p; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    if (!hostdevs && rescan_timer)
        timer_cancel(rescan_timer);
}

// auto:BUS.ADDR[:VID:PID], ':' or '.' between the fields, '*' for any.
bool parse_filter(const char *spec, HostFilter *f)
{
    // Each round moves past the next separator and reads one field, the first two in decimal and
    // the IDs in hex. auto:*.*:1234:5678 leaves bus and address at 0 and sets 0x1234 and 0x5678;
    // auto:3.5 runs out of separators after two fields, so both IDs stay 0.
    uint32_t *fields[] = {&f->bus_num, &f->addr, &f->vendor_id, &f->product_id};
    const char *p = spec;
    int i = 0;
    for (; i < 4; i++) {
        p = strpbrk(p, ":.");
        if (!p)
            break;
        p++;
        if (*p == '*')
            continue;
        *fields[i] = uint32_t(strtoul(p, nullptr, i < 2 ? 10 : 16));
    }
    if (i == 0) {
        fprintf(stderr, "husb: invalid auto filter spec %s\n", spec);
        return false;
    }
    return true;
}

const DeviceProperty host_props[] = {
    ODEV_PROP("hostbus", prop_type_uint32, UsbHostDevice, match.bus_num, nullptr),
    ODEV_PROP("hostaddr", prop_type_uint32, UsbHostDevice, match.addr, nullptr),
    ODEV_PROP("vendorid", prop_type_hex32, UsbHostDevice, match.vendor_id, nullptr),
    ODEV_PROP("productid", prop_type_hex32, UsbHostDevice, match.product_id, nullptr),
    ODEV_PROP_END,
};

USBDeviceKind host_kind = {
    .odev = {.name = "usb-host", .size = sizeof(UsbHostDevice), .props = host_props},
    .init = host_init,
    .handle_packet = host_handle_packet,
    .handle_destroy = host_destroy,
    .handle_reset = host_reset,
    .product_desc = "USB Host Device",
    .usbdevice_name = "host",
    .usbdevice_init = usb_host_legacy_parse,
};

void host_register() { usb_device_kind_register(&host_kind); }

// Runs before main and only queues host_register for the device stage of module initialisation.
__attribute__((constructor)) void host_module() { module_init_add(host_register, MODULE_INIT_DEVICE); }

const char *class_name(int class_id)
{
    static constexpr struct {
        int id;
        const char *name;
    } classes[] = {
        {0x01, "Audio"}, {0x02, "Communication"}, {0x03, "HID"}, {0x09, "Hub"}, {0x05, "Physical"},
        {0x07, "Printer"}, {0x08, "Storage"}, {0x0a, "Data"}, {0xfe, "Application Specific"},
        {0xff, "Vendor Specific"}, {0x06, "Still Image"}, {0x0b, "Smart Card"}, {0x0d, "Content Security"},
    };
    for (const auto &c : classes)
        if (c.id == class_id)
            return c.name;
    return nullptr;
}

int host_info_device(void *opaque, int bus_num, int addr, int class_id, int vendor_id, int product_id,
                     const char *product_name, int speed)
{
    auto *mon = static_cast<Monitor *>(opaque);
    monitor_printf(mon, "  Device %d.%d, speed %s Mb/s\n", bus_num, addr, usb_speed_text(speed));
    if (const char *name = class_name(class_id))
        monitor_printf(mon, "    %s:", name);
    else
        monitor_printf(mon, "    Class %02x:", class_id);
    monitor_printf(mon, " USB device %04x:%04x", vendor_id, product_id);
    if (product_name[0])
        monitor_printf(mon, ", %s", product_name);
    monitor_printf(mon, "\n");
    return 0;
}

// A filter field as the listing shows it: "*" for any.
std::string filter_field(uint32_t v, const char *fmt)
{
    if (!v)
        return "*";
    // Enough for the 10 decimal digits a uint32_t can need.
    char buf[16];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

// Creates a device from a filter text: the auto: form, 3.5 for bus and address, or 1234:5678 for
// vendor and product in hex. Text of no such form destroys the new device and returns null.
USBDeviceState *usb_host_legacy_parse(const char *spec)
{
    USBDeviceState *dev = usb_create(nullptr, "usb-host");
    if (!dev)
        return nullptr;
    HostFilter f = {};
    if (strstr(spec, "auto:")) {
        if (!parse_filter(spec, &f)) {
            odev_destroy(&dev->odev);
            return nullptr;
        }
    } else if (const char *dot = strchr(spec, '.')) {
        f.bus_num = uint32_t(strtoul(spec, nullptr, 0));
        f.addr = uint32_t(strtoul(dot + 1, nullptr, 0));
    } else if (const char *colon = strchr(spec, ':')) {
        f.vendor_id = uint32_t(strtoul(spec, nullptr, 16));
        f.product_id = uint32_t(strtoul(colon + 1, nullptr, 16));
    } else {
        odev_destroy(&dev->odev);
        return nullptr;
    }
    // The filter has to be set before initialisation, because host_init scans with it at once.
    odev_prop_set_uint32(&dev->odev, "hostbus", f.bus_num);
    odev_prop_set_uint32(&dev->odev, "hostaddr", f.addr);
    odev_prop_set_uint32(&dev->odev, "vendorid", f.vendor_id);
    odev_prop_set_uint32(&dev->odev, "productid", f.product_id);
    odev_init_or_exit(&dev->odev);
    return dev;
}

int usb_host_close_by_name(const char *) { return -1; }

// Prints the host's USB devices, hubs included, then the filter of every instance, connected or
// not.
void usb_host_info(Monitor *mon)
{
    host_scan(mon, host_info_device);
    if (!hostdevs)
        return;
    monitor_printf(mon, "  Auto filters:\n");
    for (UsbHostDevice *s = hostdevs; s; s = s->next) {
        const HostFilter &f = s->match;
        monitor_printf(mon, "    Device %s.%s ID %s:%s\n", filter_field(f.bus_num, "%u").c_str(),
                       filter_field(f.addr, "%u").c_str(), filter_field(f.vendor_id, "%04x").c_str(),
                       filter_field(f.product_id, "%04x").c_str());
    }
}

void usb_host_set_roots(const char *sys_devices, const char *proc_dir, const char *dev_dir)
{
    root_sys = sys_devices;
    root_proc = proc_dir;
    root_dev = dev_dir;
    // Makes the next scan probe the new paths instead of using the kept result. Devices already
    // open are not touched.
    fs_kind = FS_NONE;
    device_dir.clear();
}
