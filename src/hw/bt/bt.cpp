// Bluetooth devices and links: device setup with the default address, removal from the
// scatternet, and the link-manager callbacks a device kind does not override.
#include "hw/bt/bt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"

namespace {

// Links devices into a scatternet's list with default callbacks, so a device kind replaces just
// those it handles itself. bt_device_setup must run before the kind fills in its own members,
// because it wipes the whole record, and bt_device_done later unlinks through the net pointer
// stored there. The low 16 bits of this counter go into the address, so setup number 65537 repeats
// the first one.
int bt_next_default_address;   // counts every device setup

void bt_dummy_lmp_connection_request(BtLink *req)
{
    // Accepts with a separate record instead of keeping req. The default lmp_disconnect_slave
    // frees it.
    auto *link = mem_new_zeroed<BtLink>();
    link->slave = req->slave;
    link->host = req->host;
    req->host->reject_reason = 0;
    req->host->lmp_connection_complete(link);
}

void bt_dummy_lmp_connection_complete(BtLink *link)
{
    if (link->slave->reject_reason)
        fprintf(stderr, "%s: stray LMP_not_accepted received, fixme\n", "bt_dummy_lmp_connection_complete");
    else
        fprintf(stderr, "%s: stray LMP_accepted received, fixme\n", "bt_dummy_lmp_connection_complete");
    exit(-1);
}

void bt_dummy_lmp_disconnect_master(BtLink *)
{
    fprintf(stderr, "%s: stray LMP_detach received, fixme\n", "bt_dummy_lmp_disconnect_master");
    exit(-1);
}

void bt_dummy_lmp_disconnect_slave(BtLink *link) { mem_free(link); }

void bt_dummy_lmp_acl_resp(BtLink *, const uint8_t *, int, int)
{
    fprintf(stderr, "%s: stray ACL response PDU, fixme\n", "bt_dummy_lmp_acl_resp");
    exit(-1);
}

void bt_dummy_lmp_mode_change(BtLink *) {}

void bt_dummy_destroy(BtDevice *device)
{
    // Unlink before freeing, or the scatternet's list would keep a dangling pointer.
    bt_device_done(device);
    mem_free(device);
}

}  // namespace

void bt_device_setup(BtDevice *device, BtScatternet *net)
{
    memset(device, 0, sizeof(*device));
    device->inquiry_scan = 1;
    device->page_scan = 1;
    int n = bt_next_default_address++;
    // For n = 0x0102 the bytes are 02 01 d0 ba be ba, that is ba:be:ba:d0:01:02.
    const uint8_t addr[6] = {uint8_t(n), uint8_t(n >> 8), 0xd0, 0xba, 0xbe, 0xba};
    memcpy(device->bd_addr, addr, 6);
    device->lmp_connection_request = bt_dummy_lmp_connection_request;
    device->lmp_connection_complete = bt_dummy_lmp_connection_complete;
    device->lmp_disconnect_master = bt_dummy_lmp_disconnect_master;
    device->lmp_disconnect_slave = bt_dummy_lmp_disconnect_slave;
    device->lmp_acl_resp = bt_dummy_lmp_acl_resp;
    device->lmp_mode_change = bt_dummy_lmp_mode_change;
    device->handle_destroy = bt_dummy_destroy;
    device->net = net;
    device->next = net->slaves;
    net->slaves = device;
}

void bt_device_done(BtDevice *device)
{
    // p points at the link that leads to the device, so removing the head needs no special case.
    for (BtDevice **p = &device->net->slaves; *p; p = &(*p)->next) {
        if (*p == device) {
            *p = device->next;
            return;
        }
    }
    fprintf(stderr, "%s: bad bt device \"%s\"\n", "bt_device_done", device->lmp_name ? device->lmp_name : "(null)");
    exit(-1);
}

BtDevice *bt_scatternet_find_slave(BtScatternet *net, const uint8_t *addr)
{
    for (BtDevice *d = net->slaves; d; d = d->next)
        if (d->page_scan && !memcmp(d->bd_addr, addr, 6))
            return d;
    return nullptr;
}
