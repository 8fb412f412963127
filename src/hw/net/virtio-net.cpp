// The virtio network device: receive with filtering and mergeable buffers, transmit at each
// notification with the back-end's flow control, the control queue, link state and the
// "virtio-net" saved state (versions 2 to 11).
#include "hw/net/virtio-net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sys/uio.h>

#include "core/checksum.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "hw/core/odev.h"
#include "hw/virtio/virtio.h"
#include "net/net.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

// Shared by the unicast and multicast addresses; what does not fit is recorded in the overflow
// flags instead of being stored.
constexpr int MAC_TABLE_ENTRIES = 64;
constexpr int MAX_VLAN = 1 << 12;
// Nanoseconds, so 150 microseconds; used when a loaded state says the transmit timer was running.
constexpr int64_t TX_TIMER_NS = 150000;

// Feature bits.
enum : unsigned {
    F_CSUM = 0, F_GUEST_CSUM = 1, F_MAC = 5, F_GUEST_TSO4 = 7, F_GUEST_TSO6 = 8, F_GUEST_ECN = 9,
    F_GUEST_UFO = 10, F_HOST_TSO4 = 11, F_HOST_TSO6 = 12, F_HOST_ECN = 13, F_HOST_UFO = 14, F_MRG_RXBUF = 15,
    F_STATUS = 16, F_CTRL_VQ = 17, F_CTRL_RX = 18, F_CTRL_VLAN = 19, F_CTRL_RX_EXTRA = 20,
};
constexpr uint32_t bit(unsigned n) { return 1u << n; }

constexpr uint8_t HDR_F_NEEDS_CSUM = 1;
// The mergeable header is the 10-byte one followed by the two-byte num_buffers, which is why
// HDR_LEN also serves as the offset of that field.
constexpr unsigned HDR_LEN = 10, MRG_HDR_LEN = 12;
constexpr uint8_t CTRL_OK = 0, CTRL_ERR = 1;
enum : uint8_t { CTRL_RX_MODE = 0, CTRL_MAC = 1, CTRL_VLAN = 2 };

// The device record. vdev must stay the first member, because net_of() casts a VirtioDeviceState
// pointer straight to this type and virtio_net_create allocates the whole record through
// virtio_device_new.
struct VirtioNetDevice {
    VirtioDeviceState vdev;
    uint8_t mac[6];
    // Bit 0 is link up; the guest reads this field as configuration bytes 6 and 7.
    uint16_t status;
    VirtioQueueState *rx_vq, *tx_vq, *ctrl_vq;
    // Becomes null when the network client is cleaned up, so code that can run after that tests it
    // first.
    NICState *nic;
    NicProperties conf;
    ClockTimer *tx_timer;
    int tx_timer_armed;
    // Set once probe_peer finds a tap back-end that carries the 10-byte header in front of its
    // frames; from then on both directions expect that header on the back-end side.
    uint32_t has_vnet_hdr;
    uint8_t has_ufo;
    int merge_rx_buffers;
    uint8_t promisc, allmulti, alluni, nomulti, nouni, nobcast;
    int table_used;
    // Splits the table: entries below this index are unicast, entries from here to table_used are
    // multicast. receive_filter searches only the half that matches the frame.
    int first_group_entry;
    uint8_t group_overflow, individual_overflow;
    uint8_t table[MAC_TABLE_ENTRIES * 6];
    // One bit for each VLAN id, 32 ids to a word: id 100 is bit 4 of word 3.
    uint32_t vlan_bitmap[MAX_VLAN / 32];
    VirtioRequest pending_tx;     // waiting for the back-end when its out_count is non-zero
    unsigned pending_len;
    // The requests being handled, kept here rather than on the stack. Receive has its own: a peer
    // that answers from inside the send (the user-mode stack does) is received in the middle of
    // the transmit loop.
    VirtioRequest request;        // transmit and control
    VirtioRequest rx_request;
    struct iovec iov[VIRTIO_REQUEST_MAX_BUFFERS];
};

VirtioNetDevice *net_of(VirtioDeviceState *d) { return reinterpret_cast<VirtioNetDevice *>(d); }
VirtioNetDevice *net_of(VLANClientState *nc)
{
    return static_cast<VirtioNetDevice *>(reinterpret_cast<NICState *>(nc)->opaque);
}

// A malformed request: the message, and the device ignores its queues until the guest resets it.
void net_broken(VirtioNetDevice *n, const char *message)
{
    fputs(message, stderr);
    n->vdev.broken = true;
}

// Null unless the card is connected to a peer of the tap type, so callers can use the result as
// the test for offload support.
VLANClientState *vnet_tap_peer(VirtioNetDevice *n)
{
    VLANClientState *peer = n->nic ? n->nic->nc.peer : nullptr;
    return peer && peer->info->type == NET_CLIENT_TYPE_TAP ? peer : nullptr;
}

// Switches a capable tap to frames with a header and records what it can do. It is called from the
// feature hooks and from the load, as the answer depends on the peer the card has at that time.
void probe_peer(VirtioNetDevice *n)
{
    VLANClientState *tap = vnet_tap_peer(n);
    if (!tap || !tap_has_vnet_hdr(tap))
        return;
    tap_using_vnet_hdr(tap, 1);
    n->has_vnet_hdr = 1;
    n->has_ufo = uint8_t(tap_has_ufo(tap));
}

uint32_t vnet_get_features(VirtioDeviceState *d)
{
    VirtioNetDevice *n = net_of(d);
    uint32_t f = bit(F_MAC) | bit(F_MRG_RXBUF) | bit(F_STATUS) | bit(F_CTRL_VQ) | bit(F_CTRL_RX) |
                 bit(F_CTRL_VLAN) | bit(F_CTRL_RX_EXTRA);
    // Must come before the test of has_vnet_hdr, which it may set. Checksum and segmentation
    // offloads are offered only when the back-end can take the header that describes them.
    probe_peer(n);
    if (n->has_vnet_hdr) {
        f |= bit(F_CSUM) | bit(F_GUEST_CSUM) | bit(F_GUEST_TSO4) | bit(F_GUEST_TSO6) | bit(F_GUEST_ECN) |
             bit(F_HOST_TSO4) | bit(F_HOST_TSO6) | bit(F_HOST_ECN);
        if (n->has_ufo)
            f |= bit(F_GUEST_UFO) | bit(F_HOST_UFO);
    }
    return f;
}

// A smaller set than vnet_get_features gives: the MAC address and, with a capable tap, the
// offloads for frames the guest sends. Mergeable buffers, the control queue and the receive
// offloads are left out.
uint32_t vnet_bad_features(VirtioDeviceState *d)
{
    VirtioNetDevice *n = net_of(d);
    probe_peer(n);
    uint32_t f = bit(F_MAC);
    if (n->has_vnet_hdr)
        f |= bit(F_CSUM) | bit(F_HOST_TSO4) | bit(F_HOST_TSO6) | bit(F_HOST_ECN);
    return f;
}

// Tells the tap which unfinished frames the guest accepts on receive: each argument is one
// F_GUEST_ bit reduced to 0 or 1. It does nothing for other back-ends.
void set_tap_offloads(VirtioNetDevice *n, uint32_t features)
{
    if (VLANClientState *tap = vnet_tap_peer(n))
        tap_set_offload(tap, (features >> F_GUEST_CSUM) & 1, (features >> F_GUEST_TSO4) & 1,
                        (features >> F_GUEST_TSO6) & 1, (features >> F_GUEST_ECN) & 1, (features >> F_GUEST_UFO) & 1);
}

void vnet_set_features(VirtioDeviceState *d, uint32_t features)
{
    VirtioNetDevice *n = net_of(d);
    // This choice also sets the header length for both directions: header_len gives 12 with the
    // feature and 10 without it.
    n->merge_rx_buffers = (features >> F_MRG_RXBUF) & 1;
    if (n->has_vnet_hdr)
        set_tap_offloads(n, features);
}

void vnet_get_config(VirtioDeviceState *d, uint8_t *config)
{
    VirtioNetDevice *n = net_of(d);
    memcpy(config, n->mac, 6);
    // Low byte first, whatever the host's byte order.
    config[6] = uint8_t(n->status);
    config[7] = uint8_t(n->status >> 8);
}

void vnet_set_config(VirtioDeviceState *d, const uint8_t *config)
{
    VirtioNetDevice *n = net_of(d);
    // Only the MAC address is taken from the guest's write; the status bytes are ignored. The
    // information string is rebuilt only when the address really changes.
    if (memcmp(config, n->mac, 6)) {
        memcpy(n->mac, config, 6);
        if (n->nic)
            net_format_nic_info_str(&n->nic->nc, n->mac);
    }
}

void clear_filters(VirtioNetDevice *n)
{
    // Promiscuous is the starting state, so a guest that never uses the control queue still
    // receives every frame. The empty address table and VLAN bitmap matter only once the guest
    // turns this off.
    n->promisc = 1;
    n->allmulti = n->alluni = n->nomulti = n->nouni = n->nobcast = 0;
    n->table_used = n->first_group_entry = 0;
    n->group_overflow = n->individual_overflow = 0;
    memset(n->table, 0, sizeof(n->table));
    memset(n->vlan_bitmap, 0, sizeof(n->vlan_bitmap));
}

void vnet_reset(VirtioDeviceState *d) { clear_filters(net_of(d)); }

// ---- receive ----

unsigned header_len(VirtioNetDevice *n) { return n->merge_rx_buffers ? MRG_HDR_LEN : HDR_LEN; }

int vnet_can_receive(VLANClientState *nc)
{
    VirtioNetDevice *n = net_of(nc);
    return virtio_queue_has_ring(n->rx_vq) && (n->vdev.status & VIRTIO_STATUS_DRIVER_OK) && !n->vdev.broken;
}

// Tells whether a frame can be stored now and leaves guest notifications matching the answer: on
// when it returns false, so that the guest's next buffers lead to vnet_rx_kick, and off when it
// returns true. With mergeable buffers the available bytes must cover the size; otherwise a
// non-empty queue is enough.
bool has_buffers(VirtioNetDevice *n, size_t size)
{
    if (virtio_queue_is_empty(n->rx_vq) ||
        (n->merge_rx_buffers && !virtio_queue_avail_bytes(n->rx_vq, unsigned(size), 0))) {
        virtio_queue_notify_enable(n->rx_vq, 1);
        // The guest may have added buffers between the test and the enable.
        if (virtio_queue_is_empty(n->rx_vq) ||
            (n->merge_rx_buffers && !virtio_queue_avail_bytes(n->rx_vq, unsigned(size), 0)))
            return false;
    }
    virtio_queue_notify_enable(n->rx_vq, 0);
    return true;
}

// Decides whether the guest wants a frame, given without its virtio header. The order matters:
// promiscuous mode bypasses everything, including the VLAN check, and a tagged frame must pass the
// VLAN check before its address is considered.
bool receive_filter(VirtioNetDevice *n, const uint8_t *buf, size_t size)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (n->promisc)
        return true;
    // The Ethernet header is 14 bytes, and the tests below read its type field at bytes 12 and 13.
    if (size < 14)
        return false;
    if (buf[12] == 0x81 && buf[13] == 0x00) {
        if (size < 16)
            return false;
        // The tag is big-endian and its top four bits are not part of the id: bytes 0x60 0x64 give
        // id 100, looked up as bit 4 of word 3.
        unsigned vid = unsigned(buf[14] << 8 | buf[15]) & 0xfff;
        if (!(n->vlan_bitmap[vid >> 5] & (1u << (vid & 31))))
            return false;
    }
    // The low bit of the first address byte marks a group address. Broadcast is one too, so it is
    // settled first and depends on nobcast alone, not on nomulti or allmulti.
    if (buf[0] & 1) {
        if (!memcmp(buf, bcast, 6))
            return !n->nobcast;
        if (n->nomulti)
            return false;
        // After an overflow the table does not hold the multicast list, so all multicast frames
        // are let through rather than losing ones the guest asked for.
        if (n->allmulti || n->group_overflow)
            return true;
        for (int i = n->first_group_entry; i < n->table_used; i++)
            if (!memcmp(buf, &n->table[i * 6], 6))
                return true;
        return false;
    }
    if (n->nouni)
        return false;
    // The card's own address needs no table entry; individual_overflow opens the filter for
    // unicast as group_overflow does for multicast.
    if (n->alluni || n->individual_overflow || !memcmp(buf, n->mac, 6))
        return true;
    for (int i = 0; i < n->first_group_entry; i++)
        if (!memcmp(buf, &n->table[i * 6], 6))
            return true;
    return false;
}

// A DHCP reply from a host stack that left its UDP checksum to the card: the guest's client
// would drop it, so its checksum is filled in here.
void fill_dhcp_checksum(uint8_t *hdr, uint8_t *frame, size_t size)
{
    // The offsets are those of an untagged frame with a 20-byte IPv4 header: type 0x0800 at 12,
    // protocol 17 (UDP) at 23, and the source port at 14 + 20 = 34, where 67 is the DHCP server's.
    if ((hdr[0] & HDR_F_NEEDS_CSUM) && size > 27 && size < 1500 && frame[12] == 0x08 && frame[13] == 0x00 &&
        frame[23] == 17 && frame[34] == 0 && frame[35] == 67) {
        net_checksum_calculate(frame, int(size));
        // The checksum is now complete, so the guest must not be told that it is still to be
        // finished.
        hdr[0] &= uint8_t(~HDR_F_NEEDS_CSUM);
    }
}

// Delivers one frame from the back-end into one or more guest requests. It returns the full size
// both for a delivered frame and for one dropped by the filter, 0 when the guest has no room yet,
// and -1 when the device is not ready or the queue is unusable.
ssize_t vnet_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    VirtioNetDevice *n = net_of(nc);
    if (!vnet_can_receive(nc))
        return -1;
    // Zero means not taken yet: has_buffers has left notifications on, and vnet_rx_kick flushes
    // the queued packets when the guest adds buffers.
    if (!has_buffers(n, size))
        return 0;
    const uint8_t *frame = buf;
    size_t frame_size = size;
    // The back-end's header comes first in buf; the filter and the copy loop work on the frame
    // after it, while the header itself is copied separately below.
    if (n->has_vnet_hdr) {
        if (size < HDR_LEN)
            return ssize_t(size);
        frame += HDR_LEN;
        frame_size -= HDR_LEN;
    }
    if (!receive_filter(n, frame, frame_size))
        return ssize_t(size);

    unsigned hdr_len = header_len(n);
    // Points into the guest's first buffer once known. The count can be written there only after
    // the loop, when the number of requests used is settled.
    uint8_t *num_buffers = nullptr;
    size_t offset = 0;
    unsigned i = 0;
    // The first request's copy of the frame, where the DHCP checksum may be filled in.
    uint8_t local[1500];
    // Each turn fills one guest request. The i == 0 part makes sure that at least one request is
    // taken to carry the header. For example, a 3000-byte frame with mergeable 1526-byte buffers
    // puts 12 + 1514 bytes in the first and 1486 in the second, and num_buffers becomes 2.
    while (offset < frame_size || i == 0) {
        VirtioRequest *r = &n->rx_request;
        // Without mergeable buffers a frame must fit in one request, so needing a second one is an
        // error. Finding none for the first is not: nothing has been used yet.
        if ((i != 0 && !n->merge_rx_buffers) || !virtio_queue_pop(n->rx_vq, r)) {
            if (i == 0)
                return -1;
            net_broken(n, "virtio-net truncating packet\n");
            return -1;
        }
        if (r->in_count < 1) {
            net_broken(n, "virtio-net receive queue contains no in buffers\n");
            return -1;
        }
        // The header goes whole into the first element.
        if ((!n->merge_rx_buffers && r->in_buffers[0].len != hdr_len) || (i == 0 && r->in_buffers[0].len < hdr_len)) {
            net_broken(n, "virtio-net header not in first element\n");
            return -1;
        }
        unsigned total = 0;
        unsigned first = 0;
        size_t skip = 0;   // bytes of the first element already used by the header
        if (i == 0) {
            uint8_t *hdr = static_cast<uint8_t *>(r->in_buffers[0].base);
            // Without a back-end header the guest gets zeros, meaning no checksum or segmentation
            // work is left for it.
            memset(hdr, 0, hdr_len);
            if (n->has_vnet_hdr) {
                memcpy(hdr, buf, HDR_LEN);
                // buf is const, so the checksum is filled in on a copy. Longer frames are outside
                // the DHCP case and are copied to the guest straight from buf.
                if (frame_size <= sizeof(local)) {
                    memcpy(local, frame, frame_size);
                    fill_dhcp_checksum(hdr, local, frame_size);
                    frame = local;
                }
            }
            if (n->merge_rx_buffers)
                num_buffers = hdr + HDR_LEN;
            skip = hdr_len;
            total = hdr_len;
        }
        for (unsigned k = first; k < r->in_count && offset < frame_size; k++) {
            // Only the first element of the first request loses room to the header; skip is zero
            // for later requests.
            size_t room = r->in_buffers[k].len - (k == 0 ? skip : 0);
            size_t chunk = frame_size - offset < room ? frame_size - offset : room;
            memcpy(static_cast<uint8_t *>(r->in_buffers[k].base) + (k == 0 ? skip : 0), frame + offset, chunk);
            offset += chunk;
            total += unsigned(chunk);
        }
        // The requests are numbered from 0 within this frame and are handed over together by the
        // flush after the loop, so the guest sees a complete set with num_buffers already written.
        virtio_queue_fill(n->rx_vq, r, total, i);
        i++;
    }
    if (num_buffers) {
        num_buffers[0] = uint8_t(i);
        num_buffers[1] = uint8_t(i >> 8);
    }
    virtio_queue_flush(n->rx_vq, i);
    virtio_queue_interrupt(&n->vdev, n->rx_vq);
    return ssize_t(size);
}

// The guest added receive buffers, so frames held back while has_buffers returned false are tried
// again.
void vnet_rx_kick(VirtioDeviceState *d, VirtioQueueState *)
{
    VirtioNetDevice *n = net_of(d);
    if (n->nic)
        net_flush_queued_packets(&n->nic->nc);
    main_loop_kick_cpu();
}

// ---- transmit ----

void flush_tx(VirtioNetDevice *n);

// The back-end has finished the send that flush_tx left pending. The request goes back to the
// guest, and out_count must be zero before flush_tx is called, since flush_tx stops at once while
// a send is pending.
void tx_complete(VLANClientState *nc, ssize_t)
{
    VirtioNetDevice *n = net_of(nc);
    virtio_queue_push(n->tx_vq, &n->pending_tx, n->pending_len);
    virtio_queue_interrupt(&n->vdev, n->tx_vq);
    n->pending_tx.out_count = 0;
    virtio_queue_notify_enable(n->tx_vq, 1);
    flush_tx(n);
}

// Sends queued requests in order until the queue is empty, the back-end defers one or a request is
// malformed. At most one send is pending at a time; tx_complete restarts the loop.
void flush_tx(VirtioNetDevice *n)
{
    if (!(n->vdev.status & VIRTIO_STATUS_DRIVER_OK) || n->vdev.broken || !n->nic)
        return;
    // The back-end is still busy with an earlier frame, so notifications are turned off;
    // tx_complete turns them on again.
    if (n->pending_tx.out_count) {
        virtio_queue_notify_enable(n->tx_vq, 0);
        return;
    }
    unsigned hdr_len = header_len(n);
    VirtioRequest *r = &n->request;
    while (!n->vdev.broken && virtio_queue_pop(n->tx_vq, r)) {
        if (r->out_count < 1 || r->out_buffers[0].len != hdr_len) {
            net_broken(n, "virtio-net header not in first element\n");
            return;
        }
        // len is the part of the request that the back-end's byte count leaves out. With no
        // back-end header, the guest's header element is skipped and len is its whole length. With
        // a mergeable header passed on, only the two num_buffers bytes are missing: a 60-byte
        // frame is sent as 70 bytes and reported as 72.
        unsigned len = 0, first = 0, count = 0;
        if (!n->has_vnet_hdr) {
            len = hdr_len;
            first = 1;
        } else if (n->merge_rx_buffers) {
            len = 2;   // the back-end takes the 10-byte header without num_buffers
        }
        for (unsigned k = first; k < r->out_count; k++, count++)
            n->iov[count] = {r->out_buffers[k].base, r->out_buffers[k].len};
        // Cuts the guest's 12-byte header element to the 10 bytes the tap expects.
        if (n->has_vnet_hdr && n->merge_rx_buffers)
            n->iov[0].iov_len = HDR_LEN;
        ssize_t sent = net_sendv_packet_async(&n->nic->nc, n->iov, int(count), tx_complete);
        // Zero means the back-end kept the frame and will call tx_complete. The request is copied
        // to pending_tx because n->request is reused by later transmit and control work.
        if (sent == 0) {
            virtio_queue_notify_enable(n->tx_vq, 0);
            n->pending_tx = *r;
            n->pending_len = len;
            return;
        }
        // A negative result counts as no bytes sent, but the request is still returned: the frame
        // is dropped and the guest gets its buffers back.
        virtio_queue_push(n->tx_vq, r, len + unsigned(sent > 0 ? sent : 0));
        virtio_queue_interrupt(&n->vdev, n->tx_vq);
    }
}

// Every notification sends what the guest queued at once, and notifications stay on. Holding
// them off for a mitigation time saved little here, where a notification is one port write
// handled in place, and cost a host timer signal each time: the guest then queued a handful of
// frames in the meantime, which waited for the signal. The timer is left for a saved state
// taken while it was running: it sends what waits when it expires.
void vnet_tx_kick(VirtioDeviceState *d, VirtioQueueState *q)
{
    VirtioNetDevice *n = net_of(d);
    // A timer restored from a saved state is no longer needed, since this kick sends everything
    // now.
    if (n->tx_timer_armed) {
        timer_cancel(n->tx_timer);
        n->tx_timer_armed = 0;
        virtio_queue_notify_enable(q, 1);
    }
    flush_tx(n);
}

void vnet_tx_timer(void *opaque)
{
    auto *n = static_cast<VirtioNetDevice *>(opaque);
    // Cleared before the driver check, as the timer has expired whether or not anything can be
    // sent.
    n->tx_timer_armed = 0;
    if (!(n->vdev.status & VIRTIO_STATUS_DRIVER_OK))
        return;
    virtio_queue_notify_enable(n->tx_vq, 1);
    flush_tx(n);
}

// ---- control queue ----

uint8_t ctrl_rx_mode(VirtioNetDevice *n, uint8_t cmd, VirtioRequest *r)
{
    if (r->out_count != 2 || r->out_buffers[1].len != 1) {
        net_broken(n, "virtio-net ctrl invalid rx mode command\n");
        return CTRL_ERR;
    }
    uint8_t on = *static_cast<uint8_t *>(r->out_buffers[1].base);
    uint8_t *modes[] = {&n->promisc, &n->allmulti, &n->alluni, &n->nomulti, &n->nouni, &n->nobcast};
    if (cmd >= std::size(modes))
        return CTRL_ERR;
    *modes[cmd] = on;
    return CTRL_OK;
}

uint32_t le32_at(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    // The top byte is widened to unsigned before the shift, since shifting a value of 128 or more
    // by 24 would not fit in an int.
    return uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
}

// Counts are checked in 64 bits: 4 + 6 * count must not wrap past the buffer's length.
uint8_t ctrl_mac(VirtioNetDevice *n, uint8_t cmd, VirtioRequest *r)
{
    // The request has three device-readable parts: the command header, the unicast list and the
    // multicast list. Each list is a 32-bit little-endian count followed by that many 6-byte
    // addresses.
    if (cmd != 0 || r->out_count != 3 || r->out_buffers[1].len < 4 || r->out_buffers[2].len < 4)
        return CTRL_ERR;
    // Both lists are replaced as a whole, so the old ones are gone from here on, even if a length
    // check below refuses the command.
    n->table_used = n->first_group_entry = 0;
    n->group_overflow = n->individual_overflow = 0;
    memset(n->table, 0, sizeof(n->table));

    const VirtioBuffer &uni = r->out_buffers[1];
    uint64_t count = le32_at(uni.base);
    // With a count of 715827883, 6 * count is 4294967298, which would be 2 in 32 bits and pass for
    // a tiny list; in 64 bits it is refused.
    if (uni.len < 4 + 6 * count)
        return CTRL_ERR;
    if (count <= MAC_TABLE_ENTRIES) {
        memcpy(n->table, static_cast<uint8_t *>(uni.base) + 4, size_t(count) * 6);
        n->table_used += int(count);
    } else {
        n->individual_overflow = 1;
    }
    // The multicast entries start where the unicast ones end; after a unicast overflow that is
    // index 0, and multicast has the whole table.
    n->first_group_entry = n->table_used;

    const VirtioBuffer &multi = r->out_buffers[2];
    count = le32_at(multi.base);
    if (multi.len < 4 + 6 * count)
        return CTRL_ERR;
    // The table has 64 places for both lists: with 40 unicast addresses, 24 multicast ones still
    // fit, while 30 set group_overflow and none of them is stored.
    if (uint64_t(n->table_used) + count <= MAC_TABLE_ENTRIES) {
        memcpy(n->table + n->table_used * 6, static_cast<uint8_t *>(multi.base) + 4, size_t(count) * 6);
        n->table_used += int(count);
    } else {
        n->group_overflow = 1;
    }
    return CTRL_OK;
}

// Command 0 adds a VLAN id to the filter and command 1 removes it. A wrong shape is answered with
// an error and the device keeps working, unlike in ctrl_rx_mode.
uint8_t ctrl_vlan(uint8_t cmd, VirtioNetDevice *n, VirtioRequest *r)
{
    if (r->out_count != 2 || r->out_buffers[1].len != 2) {
        fprintf(stderr, "virtio-net ctrl invalid vlan command\n");
        return CTRL_ERR;
    }
    const auto *b = static_cast<const uint8_t *>(r->out_buffers[1].base);
    unsigned vid = unsigned(b[0] | b[1] << 8);
    if (vid >= MAX_VLAN)
        return CTRL_ERR;
    if (cmd == 0)
        n->vlan_bitmap[vid >> 5] |= 1u << (vid & 31);
    else if (cmd == 1)
        n->vlan_bitmap[vid >> 5] &= ~(1u << (vid & 31));
    else
        return CTRL_ERR;
    return CTRL_OK;
}

// Handles the queued commands one by one. The first two bytes of the first device-readable buffer
// select the class and the command; the result goes into the first byte of the last writable
// buffer.
void vnet_ctrl_kick(VirtioDeviceState *d, VirtioQueueState *q)
{
    VirtioNetDevice *n = net_of(d);
    VirtioRequest *r = &n->request;
    while (!n->vdev.broken && virtio_queue_pop(q, r)) {
        if (r->in_count < 1 || r->out_count < 1) {
            net_broken(n, "virtio-net ctrl missing headers\n");
            return;
        }
        if (r->out_buffers[0].len < 2 || r->in_buffers[r->in_count - 1].len < 1) {
            net_broken(n, "virtio-net ctrl header not in correct element\n");
            return;
        }
        const auto *ctrl = static_cast<const uint8_t *>(r->out_buffers[0].base);
        // An unknown class keeps this value, so the guest is told that the command failed.
        uint8_t status = CTRL_ERR;
        switch (ctrl[0]) {
        case CTRL_RX_MODE: status = ctrl_rx_mode(n, ctrl[1], r); break;
        case CTRL_MAC: status = ctrl_mac(n, ctrl[1], r); break;
        case CTRL_VLAN: status = ctrl_vlan(ctrl[1], n, r); break;
        default: break;
        }
        // A handler that marked the device broken ends the loop, and its request is not returned
        // to the guest.
        if (n->vdev.broken)
            return;
        *static_cast<uint8_t *>(r->in_buffers[r->in_count - 1].base) = status;
        virtio_queue_push(q, r, 1);
        virtio_queue_interrupt(d, q);
    }
}

// ---- client kind ----

void vnet_cleanup(VLANClientState *nc) { net_of(nc)->nic = nullptr; }

void vnet_link_status_changed(VLANClientState *nc)
{
    VirtioNetDevice *n = net_of(nc);
    uint16_t old = n->status;
    if (nc->link_down)
        n->status &= uint16_t(~1u);
    else
        n->status |= 1;
    // The guest is told only of a real change, so a repeated report of the same link state raises
    // nothing.
    if (n->status != old)
        virtio_config_changed(&n->vdev);
}

NetClientKind vnet_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = vnet_receive,
    .can_receive = vnet_can_receive,
    .cleanup = vnet_cleanup,
    .link_status_changed = vnet_link_status_changed,
};

// ---- saved state ----

void vnet_save(StateStream *f, void *opaque)
{
    auto *n = static_cast<VirtioNetDevice *>(opaque);
    virtio_state_save(&n->vdev, f);
    stream_put_bytes(f, n->mac, 6);
    stream_put_be32(f, unsigned(n->tx_timer_armed));
    stream_put_be32(f, unsigned(n->merge_rx_buffers));
    stream_put_be16(f, n->status);
    stream_put_u8(f, n->promisc);
    stream_put_u8(f, n->allmulti);
    stream_put_be32(f, unsigned(n->table_used));
    stream_put_bytes(f, n->table, n->table_used * 6);
    for (uint32_t w : n->vlan_bitmap) {
        // Each bitmap word is written low byte first, so the image does not depend on the host's
        // byte order.
        uint8_t le[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
        stream_put_bytes(f, le, 4);
    }
    stream_put_be32(f, n->has_vnet_hdr);
    for (uint8_t v : {n->group_overflow, n->individual_overflow, n->alluni, n->nomulti, n->nouni, n->nobcast,
                      n->has_ufo})
        stream_put_u8(f, v);
}

// Reads the fields in the order vnet_save writes them, each group only from the version that
// introduced it. Fields an older image lacks keep the values they had.
int vnet_load(StateStream *f, void *opaque, int version_id)
{
    auto *n = static_cast<VirtioNetDevice *>(opaque);
    if (version_id < 2 || version_id > 11)
        return -EINVAL;
    if (int ret = virtio_state_load(&n->vdev, f))
        return ret;
    stream_get_bytes(f, n->mac, 6);
    n->tx_timer_armed = int(stream_get_be32(f));
    n->merge_rx_buffers = int(stream_get_be32(f));
    if (version_id >= 3)
        n->status = uint16_t(stream_get_be16(f));
    if (version_id >= 4) {
        // Before version 8 these two flags took 32 bits each; reading the wrong width would shift
        // everything after them.
        if (version_id < 8) {
            n->promisc = uint8_t(stream_get_be32(f));
            n->allmulti = uint8_t(stream_get_be32(f));
        } else {
            n->promisc = uint8_t(stream_get_u8(f));
            n->allmulti = uint8_t(stream_get_u8(f));
        }
    }
    if (version_id >= 5) {
        uint32_t count = stream_get_be32(f);
        if (count <= MAC_TABLE_ENTRIES) {
            n->table_used = int(count);
            stream_get_bytes(f, n->table, int(count * 6));
        } else {
            // A larger table than ours: its entries are dropped, and a count that runs past
            // the stream's end fails the load there.
            if (stream_skip(f, uint64_t(count) * 6) != uint64_t(count) * 6)
                return -EINVAL;
            n->table_used = 0;
            n->group_overflow = n->individual_overflow = 1;
        }
    }
    if (version_id >= 6) {
        for (uint32_t &w : n->vlan_bitmap) {
            uint8_t le[4];
            stream_get_bytes(f, le, 4);
            w = le32_at(le);
        }
    }
    if (version_id >= 7) {
        // The guest was using header offloads, so the tap here must support them too. The offload
        // settings live in the tap and not in the image, so they are applied again from the loaded
        // driver features.
        if (stream_get_be32(f)) {
            probe_peer(n);
            if (!n->has_vnet_hdr) {
                fprintf(stderr, "virtio-net: saved image requires vnet_hdr=on\n");
                return -1;
            }
            set_tap_offloads(n, n->vdev.driver_features);
        }
    }
    if (version_id >= 9) {
        n->group_overflow = uint8_t(stream_get_u8(f));
        n->individual_overflow = uint8_t(stream_get_u8(f));
    }
    if (version_id >= 10) {
        n->alluni = uint8_t(stream_get_u8(f));
        n->nomulti = uint8_t(stream_get_u8(f));
        n->nouni = uint8_t(stream_get_u8(f));
        n->nobcast = uint8_t(stream_get_u8(f));
    }
    if (version_id >= 11) {
        if (stream_get_u8(f) && !n->has_ufo) {
            fprintf(stderr, "virtio-net: saved image requires TUN_F_UFO support\n");
            return -1;
        }
    }
    // Finds the split between the two lists again from the group bit. With two unicast addresses
    // followed by a multicast one the result is 2; with no group address it stays at table_used.
    n->first_group_entry = n->table_used;
    for (int i = 0; i < n->table_used; i++)
        if (n->table[i * 6] & 1) {
            n->first_group_entry = i;
            break;
        }
    // The flag alone does not run the timer, so it is armed again with a full period from the
    // current virtual time.
    if (n->tx_timer_armed)
        timer_arm(n->tx_timer, clock_read(vm_clock) + TX_TIMER_NS);
    return 0;
}

// Gives each card's saved-state section its own number. It is not lowered when a card is
// destroyed, so a number is not used twice in one run.
int vnet_instances = 0;

}  // namespace

VirtioDeviceState *virtio_net_create(DeviceState *dev, VirtioNicConf *conf)
{
    // The 8 configuration bytes are the six of the MAC address and the two of the status, as
    // vnet_get_config fills them.
    VirtioDeviceState *d = virtio_device_new("virtio-net", VIRTIO_ID_NET, 8, sizeof(VirtioNetDevice));
    VirtioNetDevice *n = net_of(d);
    d->get_config_hook = vnet_get_config;
    d->set_config_hook = vnet_set_config;
    d->get_features_hook = vnet_get_features;
    d->bad_features_hook = vnet_bad_features;
    d->set_features_hook = vnet_set_features;
    d->reset_hook = vnet_reset;
    // The order of these three calls fixes the queue numbers the guest uses: receive, transmit,
    // control.
    n->rx_vq = virtio_queue_add(d, 256, vnet_rx_kick);
    n->tx_vq = virtio_queue_add(d, 256, vnet_tx_kick);
    n->ctrl_vq = virtio_queue_add(d, 64, vnet_ctrl_kick);
    // Done before the address is copied, so that the device record and the client's properties
    // both get the final one.
    net_set_default_macaddr(conf->mac);
    memcpy(n->mac, conf->mac, 6);
    n->status = 1;
    memcpy(n->conf.macaddr, conf->mac, 6);
    n->conf.vlan = conf->vlan;
    n->conf.peer = conf->netdev;
    n->nic = orva_new_nic(&vnet_client_kind, &n->conf, dev->info->name, dev->id, n);
    net_format_nic_info_str(&n->nic->nc, n->mac);
    n->tx_timer = timer_alloc(vm_clock, vnet_tx_timer, n);
    clear_filters(n);
    savevm_register_section("virtio-net", vnet_instances++, 11, vnet_save, vnet_load, n);
    return d;
}

// Takes the card apart while its record still exists: the saved-state section and the timer both
// hold a pointer to it, so they go before virtio_device_free.
void virtio_net_destroy(VirtioDeviceState *d)
{
    VirtioNetDevice *n = net_of(d);
    if (n->nic)
        net_purge_queued_packets(&n->nic->nc);
    savevm_unregister_section("virtio-net", n);
    timer_cancel(n->tx_timer);
    timer_release(n->tx_timer);
    // The client goes first: its cleanup writes into the device record.
    if (n->nic)
        net_delete_client(&n->nic->nc);
    virtio_device_free(d);
}
