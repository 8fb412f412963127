// "usb-net": a USB network card with two configurations, CDC Ethernet (raw frames on the bulk
// endpoints) and RNDIS (frames wrapped in packet messages, control messages through the CDC
// encapsulated-command requests), joined to the network as a NIC client.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "core/module.h"
#include "core/option.h"
#include "hw/usb/usb.h"
#include "net/net.h"

namespace {

// Size of both staging buffers. It bounds one frame from the network, with its RNDIS header if
// there is one, and one message or frame being collected from the host.
constexpr int NET_BUF = 2048;
constexpr int PACKET_HEADER = 44;   // the RNDIS packet message before its frame
// Responses the host has not fetched yet; a host that never asks cannot grow the queue.
constexpr size_t RNDIS_RESPONSES_MAX = 32;

enum RndisMessage : uint32_t {
    RNDIS_PACKET_MSG = 1,
    RNDIS_INITIALIZE_MSG = 2,
    RNDIS_HALT_MSG = 3,
    RNDIS_QUERY_MSG = 4,
    RNDIS_SET_MSG = 5,
    RNDIS_RESET_MSG = 6,
    RNDIS_KEEPALIVE_MSG = 8,
};
// Set in the type of each reply: a query of type 4 is answered with type 0x80000004.
constexpr uint32_t RNDIS_COMPLETION = 0x80000000;
constexpr uint32_t RNDIS_STATUS_SUCCESS = 0;
constexpr uint32_t RNDIS_STATUS_NOT_SUPPORTED = 0xc00000bb;

enum RndisState : int { RNDIS_UNINITIALIZED = 0, RNDIS_INITIALIZED = 1, RNDIS_DATA_INITIALIZED = 2 };

// Class requests as bmRequestType << 8 | bRequest.
constexpr int SEND_ENCAPSULATED_COMMAND = 0x2100;
constexpr int GET_ENCAPSULATED_RESPONSE = 0xa101;

enum Oid : uint32_t {
    OID_GEN_SUPPORTED_LIST = 0x00010101,
    OID_GEN_HARDWARE_STATUS = 0x00010102,
    OID_GEN_MEDIA_SUPPORTED = 0x00010103,
    OID_GEN_MEDIA_IN_USE = 0x00010104,
    OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106,
    OID_GEN_LINK_SPEED = 0x00010107,
    OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010a,
    OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010b,
    OID_GEN_VENDOR_ID = 0x0001010c,
    OID_GEN_VENDOR_DESCRIPTION = 0x0001010d,
    OID_GEN_CURRENT_PACKET_FILTER = 0x0001010e,
    OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111,
    OID_GEN_MAC_OPTIONS = 0x00010113,
    OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114,
    OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116,
    OID_GEN_PHYSICAL_MEDIUM = 0x00010202,
    OID_GEN_XMIT_OK = 0x00020101,
    OID_GEN_RCV_OK = 0x00020102,
    OID_GEN_XMIT_ERROR = 0x00020103,
    OID_GEN_RCV_ERROR = 0x00020104,
    OID_GEN_RCV_NO_BUFFER = 0x00020105,
    OID_802_3_PERMANENT_ADDRESS = 0x01010101,
    OID_802_3_CURRENT_ADDRESS = 0x01010102,
    OID_802_3_MULTICAST_LIST = 0x01010103,
    OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104,
    OID_802_3_MAC_OPTIONS = 0x01010105,
    OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101,
    OID_802_3_XMIT_ONE_COLLISION = 0x01020102,
    OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103,
};

constexpr uint32_t supported_oids[] = {
    OID_GEN_SUPPORTED_LIST, OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_SUPPORTED, OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_LINK_SPEED, OID_GEN_TRANSMIT_BLOCK_SIZE, OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID, OID_GEN_VENDOR_DESCRIPTION, OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_PHYSICAL_MEDIUM, OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK, OID_GEN_XMIT_ERROR, OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER, OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS, OID_802_3_MULTICAST_LIST, OID_802_3_MAC_OPTIONS, OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION, OID_802_3_XMIT_MORE_COLLISIONS,
};
// rndis_query sizes its value buffer from this table, 28 * 4 = 112 bytes, which is also the
// longest answer rndis_query_oid writes.
static_assert(std::size(supported_oids) == 28);

// Frames for the host wait in in_buf and bytes from the host gather in out_buf, one frame or
// message at a time each way. The rndis flag decides how both are framed, and control replies
// queue separately in rndis_resp.
struct UsbNetState {
    USBDeviceState dev;
    // Nonzero for RNDIS, zero for CDC. SET_CONFIGURATION changes it, and the bulk and
    // encapsulated-command paths test it.
    int rndis;
    int rndis_state;
    uint32_t medium;
    uint32_t speed;
    uint32_t media_state;
    uint16_t filter;
    uint32_t vendorid;
    // Number of bytes collected in out_buf. It never exceeds NET_BUF, so the room left, NET_BUF -
    // out_ptr, cannot wrap.
    unsigned out_ptr;
    uint8_t out_buf[NET_BUF];
    // in_len is the size of the frame held for the host, with 0 meaning the buffer is free, and
    // in_ptr is how much of it has been read.
    unsigned in_ptr, in_len;
    uint8_t in_buf[NET_BUF];
    // Twelve hex digits and the terminator, served as string 3.
    char usbstring_mac[13];
    // Null once the network side has dropped the client, so release and destroy test it first.
    NICState *nic;
    NicProperties conf;
    // Created in usbnet_init and deleted in usbnet_destroy.
    std::deque<std::vector<uint8_t>> *rndis_resp;   // oldest first
};
ODEV_CHECK_EMBEDDED(UsbNetState, dev);

UsbNetState *usbnet_of(USBDeviceState *dev) { return odev_outer<UsbNetState>(&dev->odev); }
// The cast from the client to its NICState holds only while nc is the first member of NICState.
// The opaque pointer is the state that usbnet_init handed to orva_new_nic.
UsbNetState *usbnet_of(VLANClientState *nc) { return static_cast<UsbNetState *>(reinterpret_cast<NICState *>(nc)->opaque); }

constexpr uint8_t usbnet_device_descriptor[] = {
    0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x25, 0x05, 0xa2, 0xa4, 0x00, 0x00, 0x01, 0x02, 0x0a, 0x02,
};

constexpr uint8_t rndis_config_descriptor[] = {
    0x09, 0x02, 0x43, 0x00, 0x02, 0x02, 0x09, 0xc0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0xff, 0x06,
    0x05, 0x24, 0x00, 0x10, 0x01,
    0x05, 0x24, 0x01, 0x00, 0x01,
    0x04, 0x24, 0x02, 0x00,
    0x05, 0x24, 0x06, 0x00, 0x01,
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x20,
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0a, 0x00, 0x00, 0x04,
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};
// The host receives a configuration as one block with its interfaces and endpoints, and the total
// length stated inside must match the array. The assertion catches a byte added or dropped by
// mistake.
static_assert(sizeof(rndis_config_descriptor) == 67);

constexpr uint8_t cdc_config_descriptor[] = {
    0x09, 0x02, 0x50, 0x00, 0x02, 0x01, 0x07, 0xc0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x06, 0x00, 0x05,
    0x05, 0x24, 0x00, 0x10, 0x01,
    0x05, 0x24, 0x06, 0x00, 0x01,
    0x0d, 0x24, 0x0f, 0x03, 0x00, 0x00, 0x00, 0x00, 0xea, 0x05, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x20,
    0x09, 0x04, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00,
    0x09, 0x04, 0x01, 0x01, 0x02, 0x0a, 0x00, 0x00, 0x04,
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};
static_assert(sizeof(cdc_config_descriptor) == 80);

// A response of `len` bytes queued for GET_ENCAPSULATED_RESPONSE; the oldest goes when the
// queue is full.
uint8_t *rndis_queue_response(UsbNetState *s, size_t len)
{
    // Trimming before the append keeps the queue at 32 entries at most.
    if (s->rndis_resp->size() >= RNDIS_RESPONSES_MAX)
        s->rndis_resp->pop_front();
    // The bytes start at zero and the caller fills them through the returned pointer, which must
    // not be used once this entry has left the queue.
    s->rndis_resp->emplace_back(len, 0);
    return s->rndis_resp->back().data();
}

// Stores the words little-endian, one after another. The caller provides four bytes for each: the
// 13 words of the initialize reply need 52.
void rndis_put_words(uint8_t *p, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        usb_put_le32(p, w);
        p += 4;
    }
}

// The value of a QUERY into out (at least 112 bytes); its length, or -1 for an unknown OID.
int rndis_query_oid(UsbNetState *s, uint32_t oid, uint8_t *out)
{
    auto word = [out](uint32_t v) {
        usb_put_le32(out, v);
        return 4;
    };
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST:
        for (size_t i = 0; i < std::size(supported_oids); i++)
            usb_put_le32(out + 4 * i, supported_oids[i]);
        return int(sizeof supported_oids);
    case OID_GEN_HARDWARE_STATUS: case OID_GEN_PHYSICAL_MEDIUM: case OID_GEN_XMIT_OK: case OID_GEN_RCV_OK:
    case OID_GEN_XMIT_ERROR: case OID_GEN_RCV_ERROR: case OID_GEN_RCV_NO_BUFFER:
    case OID_802_3_RCV_ERROR_ALIGNMENT: case OID_802_3_XMIT_ONE_COLLISION: case OID_802_3_XMIT_MORE_COLLISIONS:
        return word(0);
    case OID_GEN_MEDIA_SUPPORTED: case OID_GEN_MEDIA_IN_USE:
        return word(s->medium);
    case OID_GEN_MAXIMUM_FRAME_SIZE: case OID_GEN_TRANSMIT_BLOCK_SIZE: case OID_GEN_RECEIVE_BLOCK_SIZE:
        return word(1514);
    case OID_GEN_LINK_SPEED:
        return word(s->speed);
    case OID_GEN_VENDOR_ID:
        return word(s->vendorid);
    case OID_GEN_VENDOR_DESCRIPTION: {
        static constexpr char text[] = "ORVA USB RNDIS Net";
        // The terminating zero is copied and counted, giving 19 bytes.
        memcpy(out, text, sizeof text);
        return int(sizeof text);
    }
    case OID_GEN_CURRENT_PACKET_FILTER:
        return word(s->filter);
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        // The largest frame with its packet header: 1514 + 44 = 1558.
        return word(1558);
    case OID_GEN_MAC_OPTIONS:
        return word(18);   // receive serialized, full duplex
    case OID_GEN_MEDIA_CONNECT_STATUS:
        return word(s->media_state);
    case OID_GEN_VENDOR_DRIVER_VERSION: case OID_802_3_MAXIMUM_LIST_SIZE:
        return word(1);
    case OID_802_3_PERMANENT_ADDRESS: case OID_802_3_CURRENT_ADDRESS:
        memcpy(out, s->conf.macaddr, 6);
        return 6;
    case OID_802_3_MULTICAST_LIST:
        return word(0xe0000000);
    case OID_802_3_MAC_OPTIONS:
        return 0;
    default:
        fprintf(stderr, "usbnet: unknown OID 0x%08x\n", oid);
        // Zero keeps the length usable: rndis_query adds it to the 24-byte header and sends a
        // success reply with no value.
        return 0;
    }
}

// The information buffer (offset from byte 8, length) lies within the len bytes received.
bool rndis_buffer_within(const uint8_t *msg, int len)
{
    // The sum is done in 64 bits, as two 32-bit fields near their maximum would wrap and pass the
    // test. Offset 20 with length 4 needs 20 + 8 + 4 = 32 received bytes. Reading the fields takes
    // 24 bytes, so callers check len first.
    uint64_t buf_len = usb_get_le32(msg + 16);
    uint64_t buf_off = usb_get_le32(msg + 20);
    return buf_off + 8 + buf_len <= uint64_t(len);
}

// Builds the reply as six header words followed by the value. The value is fetched into a local
// buffer first, because its length decides the size of the queued reply.
int rndis_query(UsbNetState *s, const uint8_t *msg, int len)
{
    if (len < 28 || !rndis_buffer_within(msg, len))
        return USB_RET_STALL;
    uint8_t value[sizeof supported_oids];
    int n = rndis_query_oid(s, usb_get_le32(msg + 12), value);
    uint8_t *r = rndis_queue_response(s, 24 + size_t(n));
    // Offsets in these messages count from byte 8, so 16 points at byte 24, right after the
    // header. Without a value both length and offset are 0.
    rndis_put_words(r, {RNDIS_QUERY_MSG | RNDIS_COMPLETION, uint32_t(24 + n), usb_get_le32(msg + 8),
                        RNDIS_STATUS_SUCCESS, uint32_t(n), n > 0 ? 16u : 0u});
    memcpy(r + 24, value, size_t(n));
    return 0;
}

int rndis_set(UsbNetState *s, const uint8_t *msg, int len)
{
    uint8_t *r = rndis_queue_response(s, 16);
    if (len < 28 || !rndis_buffer_within(msg, len))
        return USB_RET_STALL;
    uint32_t oid = usb_get_le32(msg + 12);
    uint32_t buf_len = usb_get_le32(msg + 16);
    // The range was checked above, so the buffer lies inside the message; the four bytes read from
    // it also need buf_len to be at least 4.
    const uint8_t *value = msg + 8 + usb_get_le32(msg + 20);
    uint32_t status = RNDIS_STATUS_SUCCESS;
    // A filter value shorter than four bytes falls to the next branch and is answered as not
    // supported. A multicast list is acknowledged without being stored.
    if (oid == OID_GEN_CURRENT_PACKET_FILTER && buf_len >= 4) {
        s->filter = uint16_t(usb_get_le32(value));
        s->rndis_state = s->filter ? RNDIS_DATA_INITIALIZED : RNDIS_INITIALIZED;
    } else if (oid != OID_802_3_MULTICAST_LIST) {
        status = RNDIS_STATUS_NOT_SUPPORTED;
    }
    rndis_put_words(r, {RNDIS_SET_MSG | RNDIS_COMPLETION, 16, usb_get_le32(msg + 8), status});
    return 0;
}

// Frees in_buf for the next frame. The counters are cleared before the flush because the flush can
// call usbnet_receive at once, and that refuses a frame while in_len is nonzero.
void usbnet_in_release(UsbNetState *s)
{
    s->in_ptr = s->in_len = 0;
    // The frame the network kept while this one was read comes now.
    if (s->nic)
        net_flush_queued_packets(&s->nic->nc);
}

// Handles one control message from SEND_ENCAPSULATED_COMMAND. Replies are only queued here; the
// host learns of them on endpoint 1 and collects them with GET_ENCAPSULATED_RESPONSE.
int rndis_parse(UsbNetState *s, const uint8_t *msg, int len)
{
    // Twelve bytes cover the type, the length and the request id that most replies echo from byte
    // 8. Query and set check for their longer headers themselves.
    if (len < 12)
        return USB_RET_STALL;
    switch (usb_get_le32(msg)) {
    case RNDIS_INITIALIZE_MSG: {
        s->rndis_state = RNDIS_INITIALIZED;
        uint8_t *r = rndis_queue_response(s, 52);
        rndis_put_words(r, {RNDIS_INITIALIZE_MSG | RNDIS_COMPLETION, 52, usb_get_le32(msg + 8), RNDIS_STATUS_SUCCESS,
                            1, 0, 1, 0, 1, 1580, 0, 0, 0});
        return 0;
    }
    case RNDIS_HALT_MSG:
        s->rndis_state = RNDIS_UNINITIALIZED;
        return 0;
    case RNDIS_QUERY_MSG:
        return rndis_query(s, msg, len);
    case RNDIS_SET_MSG:
        return rndis_set(s, msg, len);
    case RNDIS_RESET_MSG: {
        // Earlier replies, a half-collected message and the frame being read are all discarded
        // first, so the reset reply is then the only one queued. Unlike the others, it carries no
        // request id.
        s->rndis_resp->clear();
        s->out_ptr = 0;
        usbnet_in_release(s);
        uint8_t *r = rndis_queue_response(s, 16);
        rndis_put_words(r, {RNDIS_RESET_MSG | RNDIS_COMPLETION, 16, RNDIS_STATUS_SUCCESS, 1});
        return 0;
    }
    case RNDIS_KEEPALIVE_MSG: {
        uint8_t *r = rndis_queue_response(s, 16);
        rndis_put_words(r, {RNDIS_KEEPALIVE_MSG | RNDIS_COMPLETION, 16, usb_get_le32(msg + 8), RNDIS_STATUS_SUCCESS});
        return 0;
    }
    default:
        return USB_RET_STALL;
    }
}

int usbnet_descriptor(UsbNetState *s, int value, uint8_t *data)
{
    switch (value >> 8) {
    case USB_DT_DEVICE:
        return usb_descriptor_copy(data, usbnet_device_descriptor);
    case USB_DT_CONFIG:
        // This is the descriptor's index, not the value used to select it: index 0 is the RNDIS
        // configuration, selected with value 2, and index 1 is the CDC one, selected with value 1.
        switch (value & 0xff) {
        case 0: return usb_descriptor_copy(data, rndis_config_descriptor);
        case 1: return usb_descriptor_copy(data, cdc_config_descriptor);
        default: return USB_RET_STALL;
        }
    case USB_DT_STRING: {
        // Built on each call because entry 3 is the address string of this particular device.
        const char *strings[] = {"", "ORVA", "RNDIS/ORVA USB Network Device", s->usbstring_mac,
                                 "ORVA USB Net Data Interface", "ORVA USB Net Control Interface",
                                 "ORVA USB Net RNDIS Control Interface", "ORVA USB Net CDC", "ORVA USB Net Subset",
                                 "ORVA USB Net RNDIS", "1"};
        return usb_string_from_table(data, strings, value & 0xff);
    }
    default:
        return USB_RET_STALL;
    }
}

// A case that returns has handled its request, while one that breaks ends in the log line and a
// stall. Only four requests go to the shared helper; configuration and interface requests are
// answered here, since the configuration chooses the framing.
int usbnet_handle_control(USBDeviceState *dev, int request, int value, int index, int length, uint8_t *data)
{
    UsbNetState *s = usbnet_of(dev);
    switch (request) {
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_STATUS:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_CLEAR_FEATURE:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_FEATURE:
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_ADDRESS: {
        bool standard;
        return usb_standard_request(dev, request, value, data, &standard);
    }
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_CONFIGURATION:
        if (value != 1 && value != 2)
            break;
        s->rndis = value == 2;
        return 0;
    case USB_DEVICE_REQUEST_OUT | USB_REQ_SET_INTERFACE:
    case (0x01 << 8) | USB_REQ_SET_INTERFACE:
        return 0;
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_DESCRIPTOR: {
        int ret = usbnet_descriptor(s, value, data);
        if (ret != USB_RET_STALL)
            return ret;
        break;
    }
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_CONFIGURATION:
        data[0] = s->rndis ? 2 : 1;
        return 1;
    case USB_DEVICE_REQUEST_IN | USB_REQ_GET_INTERFACE:
    case USB_INTERFACE_REQUEST_IN | USB_REQ_GET_INTERFACE:
        data[0] = 0;
        return 1;
    case SEND_ENCAPSULATED_COMMAND:
        // Encapsulated messages are accepted only in the RNDIS configuration, with value and index
        // both 0.
        if (!s->rndis || value || index)
            break;
        return rndis_parse(s, data, length);
    case GET_ENCAPSULATED_RESPONSE: {
        if (!s->rndis || value || index)
            break;
        // With nothing queued the host gets a single zero byte and no stall.
        if (s->rndis_resp->empty() || s->rndis_resp->front().empty()) {
            if (!s->rndis_resp->empty())
                s->rndis_resp->pop_front();
            data[0] = 0;
            return 1;
        }
        // Moved out before the pop, which would otherwise destroy the bytes still to be copied.
        std::vector<uint8_t> r = std::move(s->rndis_resp->front());
        s->rndis_resp->pop_front();
        int n = int(std::min(r.size(), size_t(USB_DATA_BUF_SIZE)));
        memcpy(data, r.data(), size_t(n));
        return n;
    }
    default:
        break;
    }
    fprintf(stderr, "usbnet: failed control transaction: request 0x%x value 0x%x index 0x%x length 0x%x\n",
            request, value, index, length);
    return USB_RET_STALL;
}

// Hands out the held frame piece by piece and answers NAK while there is none. The frame stays in
// in_buf until its last piece is taken, which holds back the network meanwhile.
int usbnet_bulk_in(UsbNetState *s, USBRequestPacket *p)
{
    if (s->in_ptr > s->in_len) {
        s->in_ptr = s->in_len = 0;
        return USB_RET_NAK;
    }
    if (s->in_len == 0)
        return USB_RET_NAK;
    int n = int(std::min(unsigned(std::max(p->len, 0)), s->in_len - s->in_ptr));
    memcpy(p->data, s->in_buf + s->in_ptr, size_t(n));
    s->in_ptr += unsigned(n);
    // CDC ends a frame of whole packets with one of zero length.
    if (s->in_ptr >= s->in_len && (s->rndis || s->in_len % 64 || n == 0))
        usbnet_in_release(s);
    return n;
}

// Takes at most one complete message from the front of out_buf per call. Until the length field
// and then the whole message have arrived, the bytes stay for the next bulk packet.
void usbnet_rndis_out(UsbNetState *s)
{
    if (s->out_ptr < 8)
        return;
    uint32_t msg_len = usb_get_le32(s->out_buf + 4);
    if (msg_len < 8 || msg_len > NET_BUF) {
        // Nothing could ever complete such a message: what was collected is dropped.
        s->out_ptr = 0;
        return;
    }
    if (s->out_ptr < msg_len)
        return;
    if (usb_get_le32(s->out_buf) == RNDIS_PACKET_MSG && msg_len >= 16) {
        // The data offset counts from byte 8, and 64-bit arithmetic keeps the sum from wrapping.
        // Offset 36 with length 60 gives 44 + 60 = 104, which fits a message of 104 bytes. A frame
        // reaching past its message is not sent.
        uint64_t off = uint64_t(usb_get_le32(s->out_buf + 8)) + 8;
        uint64_t len = usb_get_le32(s->out_buf + 12);
        if (off + len <= msg_len)
            net_send_packet(&s->nic->nc, s->out_buf + off, int(len));
    }
    // Bytes after the message already belong to the next one, so they move to the front. A
    // complete message of another type is removed in the same way without being sent.
    s->out_ptr -= msg_len;
    memmove(s->out_buf, s->out_buf + msg_len, s->out_ptr);
}

int usbnet_bulk_out(UsbNetState *s, USBRequestPacket *p)
{
    int len = std::max(p->len, 0);
    unsigned n = std::min(unsigned(len), NET_BUF - s->out_ptr);
    memcpy(s->out_buf + s->out_ptr, p->data, n);
    s->out_ptr += n;
    if (!s->rndis) {
        // In CDC mode a packet under 64 bytes ends the frame: 150 bytes arrive as 64, 64 and 22,
        // and 128 bytes as 64, 64 and an empty packet. A full packet leaves the frame open.
        if (len < 64) {
            net_send_packet(&s->nic->nc, s->out_buf, int(s->out_ptr));
            s->out_ptr = 0;
        }
        return len;
    }
    usbnet_rndis_out(s);
    return len;
}

int usbnet_handle_data(USBDeviceState *dev, USBRequestPacket *p)
{
    UsbNetState *s = usbnet_of(dev);
    if (p->pid == USB_TOKEN_IN && p->devep == 1) {
        if (p->len < 8)
            return USB_RET_STALL;
        static constexpr uint8_t response_available[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        memcpy(p->data, response_available, 8);
        // The notice repeats on each poll until the host has fetched every queued reply.
        return s->rndis_resp->empty() ? USB_RET_NAK : 8;
    }
    if (p->pid == USB_TOKEN_IN && p->devep == 2)
        return usbnet_bulk_in(s, p);
    if (p->pid == USB_TOKEN_OUT && p->devep == 2)
        return usbnet_bulk_out(s, p);
    fprintf(stderr, "usbnet: failed data transaction: pid 0x%x ep 0x%x len 0x%x\n", p->pid, p->devep, p->len);
    return USB_RET_STALL;
}

// Takes one frame from the network into in_buf, from where usbnet_bulk_in serves it. Returning 0
// asks the network to hold the frame until usbnet_in_release flushes it, and -1 refuses one that
// does not fit.
ssize_t usbnet_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    UsbNetState *s = usbnet_of(nc);
    // The host is still reading the last frame: the network keeps this one until it is done.
    if (s->in_len)
        return 0;
    if (s->rndis) {
        // With the 44-byte header, the largest frame accepted is 2048 - 44 = 2004 bytes.
        if (size + PACKET_HEADER > NET_BUF)
            return -1;
        memset(s->in_buf, 0, PACKET_HEADER);
        // Only the first four header words are written; the memset before has zeroed the rest. The
        // offset 36, counted from byte 8, leads to byte 44, where the frame begins.
        rndis_put_words(s->in_buf, {RNDIS_PACKET_MSG, uint32_t(size + PACKET_HEADER), 36, uint32_t(size)});
        memcpy(s->in_buf + PACKET_HEADER, buf, size);
        s->in_len = unsigned(size + PACKET_HEADER);
    } else {
        if (size > NET_BUF)
            return -1;
        memcpy(s->in_buf, buf, size);
        s->in_len = unsigned(size);
    }
    s->in_ptr = 0;
    return ssize_t(size);
}

int usbnet_can_receive(VLANClientState *nc) { return usbnet_of(nc)->in_len == 0; }

// Runs when the network drops the client. With nic cleared, usbnet_destroy does not delete it
// again.
void usbnet_cleanup(VLANClientState *nc) { usbnet_of(nc)->nic = nullptr; }

NetClientKind usbnet_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = usbnet_receive,
    .can_receive = usbnet_can_receive,
    .cleanup = usbnet_cleanup,
};

void usbnet_handle_reset(USBDeviceState *) {}

// Reply queue first, then the network client, if it still exists.
void usbnet_destroy(USBDeviceState *dev)
{
    UsbNetState *s = usbnet_of(dev);
    delete s->rndis_resp;
    s->rndis_resp = nullptr;
    if (s->nic)
        net_delete_client(&s->nic->nc);
}

int usbnet_init(USBDeviceState *dev)
{
    UsbNetState *s = usbnet_of(dev);
    dev->speed = USB_SPEED_FULL;
    s->rndis = 1;
    s->rndis_state = RNDIS_UNINITIALIZED;
    s->rndis_resp = new std::deque<std::vector<uint8_t>>;
    s->medium = 0;
    s->speed = 1000000;
    s->media_state = 0;
    s->filter = 0;
    s->vendorid = 0x1234;
    // Must come before the NIC is created and the address string is built, as both use the
    // address.
    net_set_default_macaddr(s->conf.macaddr);
    s->nic = orva_new_nic(&usbnet_client_kind, &s->conf, dev->info->odev.name, dev->odev.id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
    const uint8_t *m = s->conf.macaddr;
    // The first byte of the address is replaced by 40: for 52:54:00:12:34:56 the string is
    // "405400123456". The CDC string thus differs from the address that RNDIS queries return,
    // which is the configured one unchanged.
    snprintf(s->usbstring_mac, sizeof s->usbstring_mac, "40%02x%02x%02x%02x%02x", m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

// Parses the text after "net:" as network options, forces type and model, and registers the result
// as a NIC entry. The index returned picks the entry in nd_table whose settings are applied to the
// device before it is initialized.
USBDeviceState *usbnet_legacy_init(const char *params)
{
    OptionSet *opts = orva_opts_parse(&orva_net_opts, params, nullptr);
    if (!opts)
        return nullptr;
    orva_opt_set(opts, "type", "nic");
    orva_opt_set(opts, "model", "usb");
    int idx = net_init_client_from_opts(nullptr, opts, 0);
    if (idx == -1)
        return nullptr;
    USBDeviceState *dev = usb_create(nullptr, "usb-net");
    if (!dev)
        return nullptr;
    odev_apply_nic_config(&dev->odev, &nd_table[idx]);
    odev_init_or_exit(&dev->odev);
    return dev;
}

const DeviceProperty usbnet_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, UsbNetState, conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, UsbNetState, conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, UsbNetState, conf.peer, nullptr),
    ODEV_PROP_END,
};

USBDeviceKind usbnet_kind = {
    .odev = {.name = "usb-net", .size = sizeof(UsbNetState), .props = usbnet_props},
    .init = usbnet_init,
    .handle_packet = usb_generic_handle_packet,
    .handle_destroy = usbnet_destroy,
    .handle_reset = usbnet_handle_reset,
    .handle_control = usbnet_handle_control,
    .handle_data = usbnet_handle_data,
    .product_desc = "ORVA USB Network Interface",
    .usbdevice_name = "net",
    .usbdevice_init = usbnet_legacy_init,
};

void usbnet_register() { usb_device_kind_register(&usbnet_kind); }

__attribute__((constructor)) void usbnet_module() { module_init_add(usbnet_register, MODULE_INIT_DEVICE); }

}  // namespace
