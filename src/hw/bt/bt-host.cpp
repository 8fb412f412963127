// Bridges between the emulation and the host's Bluetooth stack, both in H4 framing (a packet
// type byte before each HCI packet): a host adapter's raw HCI socket seen as a BtHciInterface,
// and the host's virtual HCI device fed from an emulated controller.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "hw/bt/bt.h"

namespace {

enum : uint8_t { H4_CMD = 1, H4_ACL = 2, H4_SCO = 3, H4_EVT = 4 };

struct BtHostHci {
    BtHciInterface iface;
    int fd;
    uint8_t buffer[1028];
    int len;
};

struct BtVhci {
    int fd;
    BtHciInterface *hci;
    uint8_t buffer[4096];
    int len;
};

// Writes {type, packet} at once, retrying what the descriptor was not ready for.
void bt_h4_write(int fd, uint8_t type, const uint8_t *data, int len)
{
    static uint8_t packet[1 + 4 + 4092];   // the largest packet a controller produces
    if (len > int(sizeof packet) - 1)
        len = int(sizeof packet) - 1;
    packet[0] = type;
    memcpy(packet + 1, data, size_t(len));
    for (;;) {
        if (write(fd, packet, size_t(len) + 1) >= 0)
            return;
        if (errno != EINTR && errno != EAGAIN) {
            fprintf(stderr, "orva: error %i writing bluetooth packet.\n", errno);
            return;
        }
    }
}

void bt_host_writev(BtHciInterface *iface, uint8_t type, const uint8_t *data, int len)
{
    auto *s = reinterpret_cast<BtHostHci *>(iface);
    iovec iov[2] = {{&type, 1}, {const_cast<uint8_t *>(data), size_t(len)}};
    for (;;) {
        if (writev(s->fd, iov, 2) >= 0)
            return;
        if (errno != EINTR && errno != EAGAIN) {
            fprintf(stderr, "orva: error %i writing bluetooth packet.\n", errno);
            return;
        }
    }
}

void bt_host_cmd(BtHciInterface *iface, const uint8_t *data, int len) { bt_host_writev(iface, H4_CMD, data, len); }
void bt_host_acl(BtHciInterface *iface, const uint8_t *data, int len) { bt_host_writev(iface, H4_ACL, data, len); }
void bt_host_sco(BtHciInterface *iface, const uint8_t *data, int len) { bt_host_writev(iface, H4_SCO, data, len); }

// The host adapter's address is its own.
int bt_host_bdaddr_set(BtHciInterface *, const uint8_t *) { return -95; }

int bt_host_read_poll(void *opaque) { return static_cast<BtHostHci *>(opaque)->iface.evt_recv != nullptr; }

void bt_vhci_out_evt(void *opaque, const uint8_t *data, int len)
{
    bt_h4_write(static_cast<BtVhci *>(opaque)->fd, H4_EVT, data, len);
}

void bt_vhci_out_acl(void *opaque, const uint8_t *data, int len)
{
    bt_h4_write(static_cast<BtVhci *>(opaque)->fd, H4_ACL, data, len);
}

// The size of the packet of this type at p (after its type byte) with left bytes there, cut to
// them; 0 when the type is not one taken here or its header is incomplete.
int bt_h4_size(uint8_t type, const uint8_t *p, int left, bool from_host)
{
    int size;
    if (type == H4_EVT && !from_host && left >= 2)
        size = 2 + p[1];
    else if (type == H4_CMD && from_host && left >= 3)
        size = 3 + p[2];
    else if (type == H4_ACL && left >= 4)
        size = 4 + (p[2] | p[3] << 8);
    else if (type == H4_SCO && left >= 3)
        size = 3 + p[2];
    else
        return 0;
    return size < left ? size : left;
}

// Splits what one read brought into packets, each cut to the bytes there (a packet split across
// two reads is delivered in two pieces), and hands each to deliver; a type byte the reading side
// does not take is reported and the next byte read as a type.
template <typename Deliver>
void bt_h4_parse(const uint8_t *p, int len, bool from_host, Deliver deliver)
{
    while (len > 0) {
        uint8_t type = *p++;
        len--;
        int size = bt_h4_size(type, p, len, from_host);
        if (!size) {
            fprintf(stderr, "orva: bad HCI packet type %02x\n", type);
            continue;
        }
        deliver(type, p, size);
        p += size;
        len -= size;
    }
}

}  // namespace

void bt_host_hci_read(void *opaque)
{
    auto *s = static_cast<BtHostHci *>(opaque);
    ssize_t n = read(s->fd, s->buffer, sizeof s->buffer);
    if (n < 0) {
        fprintf(stderr, "orva: error %i reading HCI frame\n", errno);
        return;
    }
    s->len = int(n);
    bt_h4_parse(s->buffer, s->len, false, [s](uint8_t type, const uint8_t *p, int size) {
        if (type == H4_EVT && s->iface.evt_recv)
            s->iface.evt_recv(s->iface.opaque, p, size);
        else if (type == H4_ACL && s->iface.acl_recv)
            s->iface.acl_recv(s->iface.opaque, p, size);
    });   // SCO data is dropped
    s->len = 0;
}

void bt_vhci_read(void *opaque)
{
    auto *s = static_cast<BtVhci *>(opaque);
    ssize_t n = read(s->fd, s->buffer, sizeof s->buffer);
    if (n < 0) {
        fprintf(stderr, "orva: error %i reading the PDU\n", errno);
        return;
    }
    s->len = int(n);
    BtHciInterface *hci = s->hci;
    bt_h4_parse(s->buffer, s->len, true, [hci](uint8_t type, const uint8_t *p, int size) {
        if (type == H4_CMD)
            hci->cmd_send(hci, p, size);
        else if (type == H4_ACL)
            hci->acl_send(hci, p, size);
        else
            hci->sco_send(hci, p, size);
    });
    s->len = 0;
}

BtHciInterface *bt_host_hci_from_fd(int fd)
{
    auto *s = mem_new_zeroed<BtHostHci>();
    s->fd = fd;
    s->iface.bdaddr_set = bt_host_bdaddr_set;
    s->iface.cmd_send = bt_host_cmd;
    s->iface.acl_send = bt_host_acl;
    s->iface.sco_send = bt_host_sco;
    fd_handler_set_polled(fd, bt_host_read_poll, bt_host_hci_read, nullptr, s);
    return &s->iface;
}

BtHciInterface *bt_host_hci_open(const char *id)
{
    int dev_id = hci_devid(id);
    if (dev_id < 0) {
        fprintf(stderr, "orva: `%s' not available\n", id);
        return nullptr;
    }
    int fd = hci_open_dev(dev_id);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "orva: Can't open `%s': %s (%i)\n", id, strerror(err), err);
        return nullptr;
    }
    // Every packet type and every event passes.
    hci_filter flt;
    memset(&flt, 0, sizeof flt);
    flt.type_mask = 0xffffffff;
    flt.event_mask[0] = flt.event_mask[1] = 0xffffffff;
    if (setsockopt(fd, SOL_HCI, HCI_FILTER, &flt, sizeof flt) < 0) {
        fprintf(stderr, "orva: Can't set HCI filter on socket (%i)\n", errno);
        close(fd);
        return nullptr;
    }
    return bt_host_hci_from_fd(fd);
}

void *bt_vhci_attach_fd(BtHciInterface *hci, int fd)
{
    auto *s = mem_new_zeroed<BtVhci>();
    s->fd = fd;
    s->hci = hci;
    hci->opaque = s;
    hci->evt_recv = bt_vhci_out_evt;
    hci->acl_recv = bt_vhci_out_acl;
    fd_handler_set(fd, bt_vhci_read, nullptr, s);
    return s;
}

void bt_vhci_attach(BtHciInterface *hci)
{
    static const char *const names[] = {"/dev/vhci", "/dev/hci_vhci"};
    int errs[2];
    for (int i = 0; i < 2; i++) {
        int fd = open(names[i], O_RDWR);
        if (fd >= 0) {
            bt_vhci_attach_fd(hci, fd);
            return;
        }
        errs[i] = errno;
    }
    for (int i = 0; i < 2; i++)
        fprintf(stderr, "orva: Can't open `%s': %s (%i)\n", names[i], strerror(errs[i]), errs[i]);
    exit(-1);
}
